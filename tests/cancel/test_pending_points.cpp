// A request already pending when a cancellation point is called is acted on
// at its entry: also when what the call waits for is already there, and
// then the call takes nothing (no unit, no lock, no joined thread, no
// signalled object, no signal). On x86 this program is also built with the
// other width of time_t, so that the timed calls go through the other set
// of entry points.
#include "test_cancel_util.h"
#include "test_clock.h"

#include <doctest.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <threads.h>
#include <time.h>

namespace {

// What the calls wait for, made ready before the request is sent.
struct fixture {
    sem_t sem = nullptr;                   // one unit
    sem_t *named = nullptr;                // a named semaphore, one unit
    pthread_t ended = nullptr;             // joinable, already ended
    HANDLE event = nullptr;                // auto-reset, signalled
    pthread_rwlock_t rwlock = nullptr;     // free
    pthread_rwlock_t readers = nullptr;    // free, of the reader-preferring kind
    pthread_mutex_t mutex = nullptr;       // locked by the call itself
    pthread_cond_t cond = nullptr;
    // The signal calls: SIGUSR1, blocked and pending on the calling thread
    // before the call; whether it was still pending as the cleanup ran.
    sigset_t usr1 = 0;
    volatile LONG still_pending = 0;
};

// The signal rows' preparation and their cleanup, which sees what the
// thread's pending set holds once the call has acted on the request.
void pend_usr1(fixture &f) {
    sigemptyset(&f.usr1);
    sigaddset(&f.usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &f.usr1, nullptr);
    pthread_kill(pthread_self(), SIGUSR1);
}
void note_pending(void *arg) {
    auto *f = static_cast<fixture *>(arg);
    sigset_t pending = 0;
    f->still_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1;
}
int usr1_sigwait(fixture &f) {
    int sig = 0;
    return sigwait(&f.usr1, &sig);
}
int usr1_sigwaitinfo(fixture &f) {
    return sigwaitinfo(&f.usr1, nullptr);
}
int usr1_sigtimedwait(fixture &f) {
    timespec zero = {0, 0};
    return sigtimedwait(&f.usr1, nullptr, &zero);
}
template <int (*wait)(fixture &)>
int signal_call(fixture &f) {
    int rc = -1;
    pend_usr1(f);
    pthread_cleanup_push(note_pending, &f);
    rc = wait(f);
    pthread_cleanup_pop(0);
    return rc;
}

void *return_at_once(void *) {
    return nullptr;
}

struct point_case {
    const char *name;
    int (*call)(fixture &f);
    // After the cancelled thread's join: what the call would have taken is
    // still there (the main thread takes it now).
    bool (*untouched)(fixture &f);
};

timespec past() {
    return qt::deadline_in_ms(-1000);
}
timespec ahead() {
    return qt::deadline_in_ms(60000);
}

bool unit_still_there(fixture &f) {
    return sem_trywait(&f.sem) == 0;
}
bool still_joinable(fixture &f) {
    return pthread_join(f.ended, nullptr) == 0;
}
bool still_signalled(fixture &f) {
    return WaitForSingleObject(f.event, 0) == WAIT_OBJECT_0;
}
bool lock_still_free(fixture &f) {
    return pthread_rwlock_trywrlock(&f.rwlock) == 0 && pthread_rwlock_unlock(&f.rwlock) == 0;
}
bool readers_lock_still_free(fixture &f) {
    return pthread_rwlock_trywrlock(&f.readers) == 0 && pthread_rwlock_unlock(&f.readers) == 0;
}
bool named_unit_still_there(fixture &f) {
    return sem_trywait(f.named) == 0;
}
bool signal_still_pending(fixture &f) {
    return f.still_pending == 1;
}
// A cancelled condition waiter leaves holding the mutex.
bool mutex_left_held(fixture &f) {
    return pthread_mutex_trylock(&f.mutex) == EBUSY && pthread_mutex_unlock(&f.mutex) == 0;
}
bool nothing(fixture &) {
    return true;
}

const point_case cases[] = {
    {"sem_wait with a unit", [](fixture &f) { return sem_wait(&f.sem); }, unit_still_there},
    {"sem_timedwait with a unit",
     [](fixture &f) {
         timespec t = ahead();
         return sem_timedwait(&f.sem, &t);
     },
     unit_still_there},
    {"sem_timedwait with a unit and a deadline passed",
     [](fixture &f) {
         timespec t = past();
         return sem_timedwait(&f.sem, &t);
     },
     unit_still_there},
    {"sem_clockwait with a unit",
     [](fixture &f) {
         timespec t = {0, 0};
         return sem_clockwait(&f.sem, CLOCK_MONOTONIC, &t);
     },
     unit_still_there},
    {"sem_wait of a named semaphore with a unit", [](fixture &f) { return sem_wait(f.named); },
     named_unit_still_there},
    {"sem_timedwait of a named semaphore with a unit",
     [](fixture &f) {
         timespec t = ahead();
         return sem_timedwait(f.named, &t);
     },
     named_unit_still_there},
    {"pthread_join of a thread that has ended",
     [](fixture &f) { return pthread_join(f.ended, nullptr); }, still_joinable},
    {"pthread_tryjoin_np of a thread that has ended",
     [](fixture &f) { return pthread_tryjoin_np(f.ended, nullptr); }, still_joinable},
    {"pthread_timedjoin_np of a thread that has ended",
     [](fixture &f) {
         timespec t = ahead();
         return pthread_timedjoin_np(f.ended, nullptr, &t);
     },
     still_joinable},
    {"pthread_clockjoin_np of a thread that has ended, a deadline passed",
     [](fixture &f) {
         timespec t = {0, 0};
         return pthread_clockjoin_np(f.ended, nullptr, CLOCK_MONOTONIC, &t);
     },
     still_joinable},
    {"thrd_join of a thread that has ended", [](fixture &f) { return thrd_join(f.ended, nullptr); },
     still_joinable},
    {"pthreadCancelableWait on a signalled event",
     [](fixture &f) { return pthreadCancelableWait(f.event); }, still_signalled},
    {"pthreadCancelableTimedWait on a signalled event, timeout 0",
     [](fixture &f) { return pthreadCancelableTimedWait(f.event, 0); }, still_signalled},
    {"pthread_rwlock_wrlock of a free lock",
     [](fixture &f) { return pthread_rwlock_wrlock(&f.rwlock); }, lock_still_free},
    {"pthread_rwlock_timedwrlock of a free lock",
     [](fixture &f) {
         timespec t = ahead();
         return pthread_rwlock_timedwrlock(&f.rwlock, &t);
     },
     lock_still_free},
    {"pthread_rwlock_clockwrlock of a free lock",
     [](fixture &f) {
         timespec t = {0, 0};
         return pthread_rwlock_clockwrlock(&f.rwlock, CLOCK_MONOTONIC, &t);
     },
     lock_still_free},
    {"pthread_rwlock_wrlock of a free reader-preferring lock",
     [](fixture &f) { return pthread_rwlock_wrlock(&f.readers); }, readers_lock_still_free},
    {"pthread_rwlock_timedwrlock of a free reader-preferring lock",
     [](fixture &f) {
         timespec t = ahead();
         return pthread_rwlock_timedwrlock(&f.readers, &t);
     },
     readers_lock_still_free},
    {"pthread_cond_timedwait with a deadline passed",
     [](fixture &f) {
         pthread_mutex_lock(&f.mutex);
         timespec t = past();
         return pthread_cond_timedwait(&f.cond, &f.mutex, &t);
     },
     mutex_left_held},
    {"pthread_cond_clockwait with a deadline passed",
     [](fixture &f) {
         pthread_mutex_lock(&f.mutex);
         timespec t = {0, 0};
         return pthread_cond_clockwait(&f.cond, &f.mutex, CLOCK_MONOTONIC, &t);
     },
     mutex_left_held},
    {"cnd_timedwait with a deadline passed",
     [](fixture &f) {
         pthread_mutex_lock(&f.mutex);
         timespec t = past();
         return cnd_timedwait(&f.cond, &f.mutex, &t);
     },
     mutex_left_held},
    {"sigwait with the signal pending", signal_call<usr1_sigwait>, signal_still_pending},
    {"sigwaitinfo with the signal pending", signal_call<usr1_sigwaitinfo>, signal_still_pending},
    {"sigtimedwait with the signal pending, timeout 0", signal_call<usr1_sigtimedwait>,
     signal_still_pending},
    {"pthread_delay_np with a malformed interval",
     [](fixture &) {
         timespec t = {-1, 0};
         return pthread_delay_np(&t);
     },
     nothing},
    {"nanosleep with a malformed interval",
     [](fixture &) {
         timespec t = {0, -1};
         return nanosleep(&t, nullptr);
     },
     nothing},
    {"clock_nanosleep to a time passed",
     [](fixture &) {
         timespec t = {0, 0};
         return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
     },
     nothing},
    {"thrd_sleep of a malformed duration",
     [](fixture &) {
         timespec t = {0, -1};
         return thrd_sleep(&t, nullptr);
     },
     nothing},
};

struct point_call : qc::cancelable_call {
    fixture *f = nullptr;
    const point_case *c = nullptr;
    point_call() {
        wait_for_go = true;  // the request is pending when the call starts
        call = [](qc::cancelable_call *self) {
            auto *p = static_cast<point_call *>(self);
            return p->c->call(*p->f);
        };
    }
};

}  // namespace

TEST_CASE("a request pending at a cancellation point is acted on before the event is taken") {
    for (const point_case &c : cases) {
        doctest::String name(c.name);
        CAPTURE(name);
        fixture f;
        REQUIRE(sem_init(&f.sem, 0, 1) == 0);
        char sem_name[64];
        snprintf(sem_name, sizeof sem_name, "/quorv-pending-%lu", GetCurrentProcessId());
        f.named = sem_open(sem_name, O_CREAT | O_EXCL, 0600, 1u);
        REQUIRE(f.named != SEM_FAILED);
        CHECK(sem_unlink(sem_name) == 0);
        REQUIRE(pthread_create(&f.ended, nullptr, return_at_once, nullptr) == 0);
        REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(f.ended), 20000) == WAIT_OBJECT_0);
        f.event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        REQUIRE(pthread_rwlock_init(&f.rwlock, nullptr) == 0);
        pthread_rwlockattr_t kind;
        REQUIRE(pthread_rwlockattr_init(&kind) == 0);
        REQUIRE(pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_READER_NP) == 0);
        REQUIRE(pthread_rwlock_init(&f.readers, &kind) == 0);
        REQUIRE(pthread_rwlockattr_destroy(&kind) == 0);
        REQUIRE(pthread_mutex_init(&f.mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&f.cond, nullptr) == 0);

        point_call call;
        call.f = &f;
        call.c = &c;
        void *status = qc::run_and_cancel(call);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(call.p.reached == 0);  // the call did not return
        CHECK(call.p.cleanup_runs == 1);
        CHECK(c.untouched(f));

        // Whatever the call left (a thread not joined by it) is taken here.
        if (c.untouched != still_joinable) {
            CHECK(pthread_join(f.ended, nullptr) == 0);
        }
        CHECK(pthread_cond_destroy(&f.cond) == 0);
        CHECK(pthread_mutex_destroy(&f.mutex) == 0);
        CHECK(pthread_rwlock_destroy(&f.rwlock) == 0);
        CHECK(pthread_rwlock_destroy(&f.readers) == 0);
        CHECK(sem_close(f.named) == 0);
        CloseHandle(f.event);
        CHECK(sem_destroy(&f.sem) == 0);
    }
}
