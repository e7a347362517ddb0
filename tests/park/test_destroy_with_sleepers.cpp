// A destroy is refused (EBUSY) while a thread is asleep on the object, as
// each family's reference says, and not only while the object is held: also
// once the main thread has let it go and the sleeper, woken or timed out,
// has still to come back for it. The sleeper is stopped inside its wait for
// that moment, so the object is free and the sleeper only counted, on any
// number of processors. A destroy that took that for an unused object would
// free the record under the sleeper.
//
// Barriers and unnamed semaphores promise no such refusal (a barrier that
// threads still wait at, or a semaphore in use, must not be destroyed), so
// they have no row.
#include "parked.h"
#include "test_cancel_util.h"
#include "test_clock.h"
#include "cond/cond.h"
#include "mutex/mutex.h"
#include "rwlock/rwlock.h"
#include "spin/spin.h"

#include <errno.h>

namespace {

// The objects of one row; each row uses what it needs.
struct subject {
    pthread_mutex_t mutex = nullptr;
    pthread_cond_t cond = nullptr;
    pthread_rwlock_t rwlock = nullptr;
    pthread_spinlock_t spin = nullptr;
    timespec deadline{};  // the condition waiter's
};

struct row {
    const char *name;
    int (*make)(subject &);
    int (*hold)(subject &);      // by the main thread, so that the sleeper must wait
    int (*sleep)(subject &);     // the sleeper's call, which blocks; it lets go after it
    int sleep_rc;                // what that call gives in the end
    int (*let_go)(subject &);    // by the main thread, the sleeper still stopped
    int (*destroy)(subject &);
};

int none(subject &) {
    return 0;
}

int make_mutex(subject &s, int kind) {
    return qt::init_mutex(&s.mutex, kind);
}

int mutex_sleep(subject &s) {
    int rc = pthread_mutex_lock(&s.mutex);
    if (rc == 0) {
        pthread_mutex_unlock(&s.mutex);
    }
    return rc;
}

// A spin lock made while the process may run on one processor only is a
// sleeping lock for its whole life.
int make_sleeping_spin(subject &s) {
    DWORD_PTR process = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    if (!SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1))) {
        return -1;
    }
    int rc = pthread_spin_init(&s.spin, PTHREAD_PROCESS_PRIVATE);
    SetProcessAffinityMask(GetCurrentProcess(), process);
    if (rc == 0 && s.spin->lock_state != QUORV_SPIN_BY_MUTEX) {
        return -2;
    }
    return rc;
}

int spin_sleep(subject &s) {
    int rc = pthread_spin_lock(&s.spin);
    if (rc == 0) {
        pthread_spin_unlock(&s.spin);
    }
    return rc;
}

constexpr long long COND_DEADLINE_MS = 200;

int make_cond(subject &s) {
    int rc = qt::init_mutex(&s.mutex, PTHREAD_MUTEX_NORMAL);
    return rc != 0 ? rc : pthread_cond_init(&s.cond, nullptr);
}

int cond_sleep(subject &s) {
    pthread_mutex_lock(&s.mutex);
    s.deadline = qt::deadline_in_ms(COND_DEADLINE_MS);
    int rc = pthread_cond_timedwait(&s.cond, &s.mutex, &s.deadline);
    pthread_mutex_unlock(&s.mutex);
    return rc;
}

// The deadline passes while the waiter cannot run: its time is out, and it
// has not left the queue.
int cond_time_out(subject &s) {
    while (qt::ns_past(s.deadline) < 50 * qt::NS_PER_MS) {
        Sleep(10);
    }
    return 0;
}

int cond_destroy(subject &s) {
    int rc = pthread_cond_destroy(&s.cond);
    if (rc == 0) {
        pthread_mutex_destroy(&s.mutex);
    }
    return rc;
}

int rwlock_sleep(subject &s) {
    int rc = pthread_rwlock_wrlock(&s.rwlock);
    if (rc == 0) {
        pthread_rwlock_unlock(&s.rwlock);
    }
    return rc;
}

const row rows[] = {
    {"mutex, normal", [](subject &s) { return make_mutex(s, PTHREAD_MUTEX_NORMAL); },
     [](subject &s) { return pthread_mutex_lock(&s.mutex); }, mutex_sleep, 0,
     [](subject &s) { return pthread_mutex_unlock(&s.mutex); },
     [](subject &s) { return pthread_mutex_destroy(&s.mutex); }},
    {"mutex, recursive", [](subject &s) { return make_mutex(s, PTHREAD_MUTEX_RECURSIVE); },
     [](subject &s) { return pthread_mutex_lock(&s.mutex); }, mutex_sleep, 0,
     [](subject &s) { return pthread_mutex_unlock(&s.mutex); },
     [](subject &s) { return pthread_mutex_destroy(&s.mutex); }},
    {"mutex, errorcheck", [](subject &s) { return make_mutex(s, PTHREAD_MUTEX_ERRORCHECK); },
     [](subject &s) { return pthread_mutex_lock(&s.mutex); }, mutex_sleep, 0,
     [](subject &s) { return pthread_mutex_unlock(&s.mutex); },
     [](subject &s) { return pthread_mutex_destroy(&s.mutex); }},
    {"spin lock, sleeping", make_sleeping_spin, [](subject &s) { return pthread_spin_lock(&s.spin); },
     spin_sleep, 0, [](subject &s) { return pthread_spin_unlock(&s.spin); },
     [](subject &s) { return pthread_spin_destroy(&s.spin); }},
    {"condition variable, a waiter timed out", make_cond, none, cond_sleep, ETIMEDOUT,
     cond_time_out, cond_destroy},
    {"read-write lock, a writer waiting for a reader",
     [](subject &s) { return pthread_rwlock_init(&s.rwlock, nullptr); },
     [](subject &s) { return pthread_rwlock_rdlock(&s.rwlock); }, rwlock_sleep, 0,
     [](subject &s) { return pthread_rwlock_unlock(&s.rwlock); },
     [](subject &s) { return pthread_rwlock_destroy(&s.rwlock); }},
};

struct sleeper {
    const row *r;
    subject *s;
    int rc = -1;
    pthread_t thread = nullptr;
    static void *run(void *arg) {
        auto *z = static_cast<sleeper *>(arg);
        z->rc = z->r->sleep(*z->s);
        return nullptr;
    }
};

}  // namespace

TEST_CASE("destroy with a thread asleep on the object is refused, also once the object is free again") {
    for (const row &r : rows) {
        CAPTURE(r.name);
        // Never freed: after a wrong success the sleeper is left stopped on
        // what the destroy freed, and must not find this gone as well.
        auto *s = new subject;
        REQUIRE(r.make(*s) == 0);
        REQUIRE(r.hold(*s) == 0);
        auto *z = new sleeper{&r, s};
        REQUIRE(pthread_create(&z->thread, nullptr, sleeper::run, z) == 0);
        HANDLE h = pthread_getw32threadhandle_np(z->thread);
        qt::suspend_parked(h, z->thread);
        CHECK(r.destroy(*s) == EBUSY);

        REQUIRE(r.let_go(*s) == 0);
        int rc = r.destroy(*s);
        CHECK(rc == EBUSY);
        if (rc == 0) {
            continue;  // the record is gone: the sleeper stays stopped
        }
        ResumeThread(h);
        REQUIRE(qc::join_within(z->thread, nullptr) == 0);
        CHECK(z->rc == r.sleep_rc);
        CHECK(r.destroy(*s) == 0);
        delete z;
        delete s;
    }
}
