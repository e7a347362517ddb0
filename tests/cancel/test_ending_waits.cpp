// Waits made while a thread ends: inside its cleanup handlers and its key
// destructors, after it was cancelled, called pthread_exit or returned from
// its routine, also with a cancel request still pending, in threads made by
// pthread_create and by _beginthreadex. Once a thread is on its way out no
// request is acted on any more, so every such wait is an ordinary one: it
// blocks until the main thread releases it, then succeeds.
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>
#include <semaphore.h>
#include <stdint.h>
#include <time.h>

namespace {

// Everything a wait kind may use, made afresh for every row. The main
// thread's holds are undone at the end if the row never got to release.
struct objects {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    volatile LONG flag = 0;
    sem_t sem;
    pthread_rwlock_t rwlock;
    pthread_barrier_t barrier;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pthread_t other = nullptr;       // the thread a join waits for
    volatile LONG joined = 0;
    bool main_holds_mutex = false;
    bool main_holds_read = false;

    objects() {
        REQUIRE(pthread_mutex_init(&mutex, nullptr) == 0);
        REQUIRE(pthread_cond_init(&cond, nullptr) == 0);
        REQUIRE(sem_init(&sem, 0, 0) == 0);
        REQUIRE(pthread_rwlock_init(&rwlock, nullptr) == 0);
        REQUIRE(pthread_barrier_init(&barrier, nullptr, 2) == 0);
    }
    ~objects() {
        if (main_holds_mutex) {
            pthread_mutex_unlock(&mutex);
        }
        if (main_holds_read) {
            pthread_rwlock_unlock(&rwlock);
        }
        SetEvent(event);
        if (other != nullptr && joined == 0) {
            qc::join_within(other, nullptr);
        }
        pthread_barrier_destroy(&barrier);
        pthread_rwlock_destroy(&rwlock);
        sem_destroy(&sem);
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
        CloseHandle(event);
    }
};

timespec a_minute_from_now() {
    timespec deadline;
    deadline.tv_sec = time(nullptr) + 60;
    deadline.tv_nsec = 0;
    return deadline;
}

int errno_of(int rc) {
    return rc == 0 ? 0 : errno;
}

// ------------------------------------------------------------ wait kinds

struct wait_kind {
    const char *name;
    void (*prepare)(objects &);  // main thread, before the ending thread starts
    int (*wait)(objects &);      // the ending thread; 0 when it succeeded
    void (*release)(objects &);  // main thread, while the wait blocks
    bool ends_by_itself;         // a delay: nothing to release
};

void nothing(objects &) {}

void hold_mutex(objects &o) {
    REQUIRE(pthread_mutex_lock(&o.mutex) == 0);
    o.main_holds_mutex = true;
}
void give_mutex(objects &o) {
    o.main_holds_mutex = false;
    pthread_mutex_unlock(&o.mutex);
}
int lock_mutex(objects &o) {
    int rc = pthread_mutex_lock(&o.mutex);
    if (rc == 0) {
        pthread_mutex_unlock(&o.mutex);
    }
    return rc;
}

// The predicate loop of every correct condition wait: a spurious wake-up
// waits again, a failure ends it. The mutex is held on every way out.
int wait_for_flag(objects &o, const timespec *deadline) {
    int rc = pthread_mutex_lock(&o.mutex);
    if (rc != 0) {
        return rc;
    }
    while (rc == 0 && o.flag == 0) {
        rc = deadline == nullptr ? pthread_cond_wait(&o.cond, &o.mutex)
                                 : pthread_cond_timedwait(&o.cond, &o.mutex, deadline);
    }
    pthread_mutex_unlock(&o.mutex);
    return rc;
}
int cond_wait(objects &o) {
    return wait_for_flag(o, nullptr);
}
int cond_timedwait(objects &o) {
    timespec deadline = a_minute_from_now();
    return wait_for_flag(o, &deadline);
}
void raise_flag(objects &o) {
    pthread_mutex_lock(&o.mutex);
    o.flag = 1;
    pthread_cond_broadcast(&o.cond);
    pthread_mutex_unlock(&o.mutex);
}

int sem_wait_once(objects &o) {
    return errno_of(sem_wait(&o.sem));
}
int sem_timedwait_once(objects &o) {
    timespec deadline = a_minute_from_now();
    return errno_of(sem_timedwait(&o.sem, &deadline));
}
void post(objects &o) {
    sem_post(&o.sem);
}

void start_other(objects &o) {
    REQUIRE(pthread_create(&o.other, nullptr, qc::hold_until, o.event) == 0);
}
int join_other(objects &o) {
    int rc = pthread_join(o.other, nullptr);
    o.joined = rc == 0;
    return rc;
}
void set_event(objects &o) {
    SetEvent(o.event);
}
int cancelable_wait(objects &o) {
    return pthreadCancelableWait(o.event);
}

void hold_read(objects &o) {
    REQUIRE(pthread_rwlock_rdlock(&o.rwlock) == 0);
    o.main_holds_read = true;
}
void give_read(objects &o) {
    o.main_holds_read = false;
    pthread_rwlock_unlock(&o.rwlock);
}
int write_lock(objects &o) {
    int rc = pthread_rwlock_wrlock(&o.rwlock);
    if (rc == 0) {
        pthread_rwlock_unlock(&o.rwlock);
    }
    return rc;
}

int barrier_wait(objects &o) {
    int rc = pthread_barrier_wait(&o.barrier);
    return rc == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : rc;
}
void arrive(objects &o) {
    pthread_barrier_wait(&o.barrier);
}

// A delay is released by the clock: it must last its interval (less one
// clock tick) and report success.
int delay(objects &) {
    const timespec interval = {0, 60000000};
    unsigned long long start = qt::now_ms();
    int rc = pthread_delay_np(&interval);
    if (rc == 0 && qt::now_ms() - start + 16 < 60) {
        rc = -2;  // cut short
    }
    return rc;
}

const wait_kind kinds[] = {
    {"mutex lock", hold_mutex, lock_mutex, give_mutex, false},
    {"condition wait", nothing, cond_wait, raise_flag, false},
    {"condition timed wait", nothing, cond_timedwait, raise_flag, false},
    {"sem_wait", nothing, sem_wait_once, post, false},
    {"sem_timedwait", nothing, sem_timedwait_once, post, false},
    {"pthread_join", start_other, join_other, set_event, false},
    {"pthreadCancelableWait", nothing, cancelable_wait, set_event, false},
    {"write lock", hold_read, write_lock, give_read, false},
    {"barrier", nothing, barrier_wait, arrive, false},
    {"pthread_delay_np", nothing, delay, nothing, true},
};

// --------------------------------------------------------- ways of ending

enum class way { cancelled, cancelled_async, exits, returns };

struct ending {
    const char *name;
    way how;
    bool adopted;   // a _beginthreadex thread rather than a pthread_create one
    bool reenable;  // the handler or destructor enables cancellation before it waits
};

const ending endings[] = {
    {"cancelled", way::cancelled, false, false},
    {"cancelled, then enabling cancellation again", way::cancelled, false, true},
    {"cancelled asynchronously", way::cancelled_async, false, false},
    {"pthread_exit with a request pending", way::exits, false, false},
    {"returned with a request pending", way::returns, false, false},
    {"_beginthreadex thread, cancelled", way::cancelled, true, false},
    {"_beginthreadex thread, pthread_exit with a request pending", way::exits, true, false},
};

enum class place { handler, destructor };

struct row {
    const wait_kind *kind;
    const ending *end;
    place where;
    objects *obj;
    qt::signal ready, go;
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile pthread_t self = nullptr;
    volatile LONG stop = 0;
    volatile LONG rc = -12345;
    volatile LONG returned = 0;
    ~row() { CloseHandle(entered); }
};

pthread_key_t row_key;

void wait_while_ending(row *r) {
    if (r->end->reenable) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    }
    SetEvent(r->entered);
    r->rc = r->kind->wait(*r->obj);
    r->returned = 1;
}

void in_handler(void *arg) {
    auto *r = static_cast<row *>(arg);
    if (r->where == place::handler) {
        wait_while_ending(r);
    }
}

void in_destructor(void *arg) {
    auto *r = static_cast<row *>(arg);
    if (r->where == place::destructor) {
        wait_while_ending(r);
    }
}

void run_and_end(row *r) {
    r->self = pthread_self();
    pthread_setspecific(row_key, r);
    pthread_cleanup_push(in_handler, r);
    if (r->end->how == way::cancelled_async) {
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        r->ready.raise();
        while (r->stop == 0) {
            // pure computation until the cancel lands
        }
    } else {
        r->ready.raise();
        r->go.wait();  // not a cancellation point: the request is pending after it
        if (r->end->how == way::cancelled) {
            pthread_testcancel();
        } else if (r->end->how == way::exits) {
            pthread_exit(reinterpret_cast<void *>(5));
        }
    }
    pthread_cleanup_pop(0);
}

void *ending_thread(void *arg) {
    run_and_end(static_cast<row *>(arg));
    return reinterpret_cast<void *>(5);
}

}  // namespace

TEST_CASE("every wait in the handlers and destructors of an ending thread blocks, then succeeds") {
    REQUIRE(pthread_key_create(&row_key, in_destructor) == 0);
    for (const ending &end : endings) {
        for (place where : {place::handler, place::destructor}) {
            if (where == place::handler && end.how == way::returns) {
                continue;  // a routine that returns runs no handler
            }
            for (const wait_kind &kind : kinds) {
                const doctest::String ending_name = end.name;
                const doctest::String wait_place =
                    where == place::handler ? "in a cleanup handler" : "in a key destructor";
                const doctest::String wait_name = kind.name;
                CAPTURE(ending_name);
                CAPTURE(wait_place);
                CAPTURE(wait_name);
                objects obj;
                kind.prepare(obj);
                row r;
                r.kind = &kind;
                r.end = &end;
                r.where = where;
                r.obj = &obj;

                qc::any_thread t;
                REQUIRE(t.start(end.adopted, ending_thread, &r));
                REQUIRE(r.ready.wait());
                CHECK(pthread_cancel(r.self) == 0);
                r.go.raise();

                // Either the wait starts or the thread ends without it.
                HANDLE either[2] = {r.entered, t.handle()};
                bool entered = WaitForMultipleObjects(2, either, FALSE, 20000) == WAIT_OBJECT_0;
                CHECK(entered);
                if (entered && !kind.ends_by_itself) {
                    Sleep(20);
                    CHECK(r.returned == 0);  // still waiting
                    kind.release(obj);
                }

                const bool cancelled = end.how == way::cancelled || end.how == way::cancelled_async;
                void *value = nullptr;
                int finished = t.finish(&value);
                if (finished == -1) {
                    r.stop = 1;  // an asynchronous cancel that never landed
                    finished = t.finish(&value);
                }
                CHECK(finished == 0);
                CHECK(value == (cancelled ? PTHREAD_CANCELED : reinterpret_cast<void *>(5)));
                CHECK(r.returned == 1);
                CHECK(r.rc == 0);
            }
        }
    }
    pthread_key_delete(row_key);
}
