// A thread with asynchronous cancellation asleep in a wait gets a request,
// and the event it waits for comes right after: the request still ends the
// thread, at the latest as the wait returns, never later in the code that
// follows. A condition waiter that loses the signal this way passes it on.
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>
#include <semaphore.h>
#include <signal.h>

namespace {

struct shared_objects {
    pthread_mutex_t mutex = nullptr;
    pthread_cond_t cond = nullptr;
    pthread_rwlock_t rwlock = nullptr;
    pthread_rwlock_t readers = nullptr;   // of the reader-preferring kind
    pthread_barrier_t barrier = nullptr;  // of two: the victim and the main thread
    sem_t sem = nullptr;                  // no unit
    pthread_t victim = nullptr;           // for the signal sent to it
    pthread_once_t once = PTHREAD_ONCE_INIT;
    HANDLE once_release = nullptr;  // ends the once routine
};

shared_objects *objects = nullptr;

void once_routine() {
    WaitForSingleObject(objects->once_release, 30000);
}

struct wait_case {
    const char *name;
    void (*hold)(shared_objects &o);     // main: makes the victim's wait block
    int (*wait)(shared_objects &o);      // the victim's wait
    void (*release)(shared_objects &o);  // main: lets the wait end
    void (*cleanup)(void *o);            // the victim's handler: gives back what the wait took
    bool once_runner;  // another thread runs the once routine meanwhile
    bool bystander;    // a second condition waiter queues behind the victim
};

void unlock_mutex(void *o) {
    pthread_mutex_unlock(&static_cast<shared_objects *>(o)->mutex);
}
void unlock_rwlock(void *o) {
    pthread_rwlock_unlock(&static_cast<shared_objects *>(o)->rwlock);
}
void unlock_readers(void *o) {
    pthread_rwlock_unlock(&static_cast<shared_objects *>(o)->readers);
}
void no_cleanup(void *) {}

const wait_case cases[] = {
    {"pthread_cond_wait, then a signal",
     [](shared_objects &) {},
     [](shared_objects &o) {
         pthread_mutex_lock(&o.mutex);
         return pthread_cond_wait(&o.cond, &o.mutex);
     },
     [](shared_objects &o) {
         pthread_mutex_lock(&o.mutex);
         pthread_cond_signal(&o.cond);
         pthread_mutex_unlock(&o.mutex);
     },
     unlock_mutex, false, true},
    {"pthread_rwlock_wrlock, then the writer's unlock",
     [](shared_objects &o) { pthread_rwlock_wrlock(&o.rwlock); },
     [](shared_objects &o) { return pthread_rwlock_wrlock(&o.rwlock); },
     [](shared_objects &o) { pthread_rwlock_unlock(&o.rwlock); }, unlock_rwlock, false, false},
    {"pthread_rwlock_rdlock, then the writer's unlock",
     [](shared_objects &o) { pthread_rwlock_wrlock(&o.rwlock); },
     [](shared_objects &o) { return pthread_rwlock_rdlock(&o.rwlock); },
     [](shared_objects &o) { pthread_rwlock_unlock(&o.rwlock); }, unlock_rwlock, false, false},
    {"pthread_rwlock_wrlock of the reader kind, then the last reader's unlock",
     [](shared_objects &o) { pthread_rwlock_rdlock(&o.readers); },
     [](shared_objects &o) { return pthread_rwlock_wrlock(&o.readers); },
     [](shared_objects &o) { pthread_rwlock_unlock(&o.readers); }, unlock_readers, false, false},
    {"pthread_rwlock_rdlock of the reader kind, then the writer's unlock",
     [](shared_objects &o) { pthread_rwlock_wrlock(&o.readers); },
     [](shared_objects &o) { return pthread_rwlock_rdlock(&o.readers); },
     [](shared_objects &o) { pthread_rwlock_unlock(&o.readers); }, unlock_readers, false, false},
    {"pthread_mutex_lock, then the holder's unlock",
     [](shared_objects &o) { pthread_mutex_lock(&o.mutex); },
     [](shared_objects &o) { return pthread_mutex_lock(&o.mutex); },
     [](shared_objects &o) { pthread_mutex_unlock(&o.mutex); }, unlock_mutex, false, false},
    {"pthread_mutex_timedlock, then the holder's unlock",
     [](shared_objects &o) { pthread_mutex_lock(&o.mutex); },
     [](shared_objects &o) {
         timespec t;
         clock_gettime(CLOCK_REALTIME, &t);
         t.tv_sec += 60;
         return pthread_mutex_timedlock(&o.mutex, &t);
     },
     [](shared_objects &o) { pthread_mutex_unlock(&o.mutex); }, unlock_mutex, false, false},
    {"sem_wait, then a post",
     [](shared_objects &) {},
     [](shared_objects &o) { return sem_wait(&o.sem); },
     [](shared_objects &o) { sem_post(&o.sem); }, no_cleanup, false, false},
    {"sigwait, then the signal",
     [](shared_objects &) {},
     [](shared_objects &) {
         sigset_t usr1;
         sigemptyset(&usr1);
         sigaddset(&usr1, SIGUSR1);
         pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
         int sig = 0;
         return sigwait(&usr1, &sig);
     },
     [](shared_objects &o) { pthread_kill(o.victim, SIGUSR1); }, no_cleanup, false, false},
    {"pthread_barrier_wait, then the last arrival",
     [](shared_objects &) {},
     [](shared_objects &o) { return pthread_barrier_wait(&o.barrier); },
     [](shared_objects &o) { pthread_barrier_wait(&o.barrier); }, no_cleanup, false, false},
    {"pthread_once while another thread runs the routine, then its end",
     [](shared_objects &o) { ResetEvent(o.once_release); },
     [](shared_objects &o) { return pthread_once(&o.once, once_routine); },
     [](shared_objects &o) { SetEvent(o.once_release); }, no_cleanup, true, false},
};

struct victim_run {
    const wait_case *c;
    shared_objects *o;
    qt::signal ready;
    qc::progress p;
};

void *victim(void *arg) {
    auto *v = static_cast<victim_run *>(arg);
    void *result = nullptr;
    pthread_cleanup_push(qc::count_cleanup, &v->p);
    pthread_cleanup_push(v->c->cleanup, v->o);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    v->ready.raise();
    v->p.result = v->c->wait(*v->o);
    v->p.reached = 1;
    // Computation with the request pending and asynchronous cancellation
    // still on: it must not get to its end.
    unsigned long long until = qt::now_ms() + 300;
    while (qt::now_ms() < until) {
    }
    v->p.reached = 2;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    result = reinterpret_cast<void *>(1);
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(0);
    return result;
}

void *run_once_routine(void *) {
    pthread_once(&objects->once, once_routine);
    return nullptr;
}

// A second condition waiter: woken only by the signal the victim passes on.
struct bystander {
    shared_objects *o;
    qt::signal queued;
    volatile LONG woken = 0;
};

void *bystander_wait(void *arg) {
    auto *b = static_cast<bystander *>(arg);
    pthread_mutex_lock(&b->o->mutex);
    b->queued.raise();
    pthread_cond_wait(&b->o->cond, &b->o->mutex);
    b->woken = 1;
    pthread_mutex_unlock(&b->o->mutex);
    return nullptr;
}

}  // namespace

TEST_CASE("an asynchronous request that comes just before the awaited event ends the thread") {
    for (const wait_case &c : cases) {
        for (int round = 0; round < 5; ++round) {
            doctest::String name(c.name);
            CAPTURE(name);
            CAPTURE(round);
            shared_objects o;
            objects = &o;
            REQUIRE(pthread_mutex_init(&o.mutex, nullptr) == 0);
            REQUIRE(pthread_cond_init(&o.cond, nullptr) == 0);
            REQUIRE(pthread_rwlock_init(&o.rwlock, nullptr) == 0);
            pthread_rwlockattr_t kind;
            REQUIRE(pthread_rwlockattr_init(&kind) == 0);
            REQUIRE(pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_READER_NP) == 0);
            REQUIRE(pthread_rwlock_init(&o.readers, &kind) == 0);
            REQUIRE(pthread_rwlockattr_destroy(&kind) == 0);
            REQUIRE(sem_init(&o.sem, 0, 0) == 0);
            REQUIRE(pthread_barrier_init(&o.barrier, nullptr, 2) == 0);
            o.once_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            c.hold(o);
            pthread_t runner = nullptr;
            if (c.once_runner) {
                REQUIRE(pthread_create(&runner, nullptr, run_once_routine, nullptr) == 0);
                Sleep(20);  // the runner is inside the routine
            }

            victim_run v;
            v.c = &c;
            v.o = &o;
            pthread_t t;
            REQUIRE(pthread_create(&t, nullptr, victim, &v) == 0);
            o.victim = t;
            REQUIRE(v.ready.wait());
            bystander b;
            b.o = &o;
            pthread_t by = nullptr;
            if (c.bystander) {
                // Queued behind the victim: the victim's queueing released
                // the mutex before the bystander could take it.
                REQUIRE(pthread_create(&by, nullptr, bystander_wait, &b) == 0);
                REQUIRE(b.queued.wait());
            }
            Sleep(50);  // both asleep in their waits
            CHECK(pthread_cancel(t) == 0);
            c.release(o);

            void *status = nullptr;
            REQUIRE(qc::join_within(t, &status) == 0);
            CHECK(status == PTHREAD_CANCELED);
            CHECK(v.p.reached == 0);  // acted on as the wait returned, at the latest
            CHECK(v.p.cleanup_runs == 1);
            if (c.bystander) {
                unsigned long long until = qt::now_ms() + 10000;
                while (b.woken == 0 && qt::now_ms() < until) {
                    Sleep(1);
                }
                CHECK(b.woken == 1);  // the signal was not lost with the victim
                pthread_mutex_lock(&o.mutex);
                pthread_cond_broadcast(&o.cond);  // frees it if it was
                pthread_mutex_unlock(&o.mutex);
                CHECK(qc::join_within(by, nullptr) == 0);
            }
            if (runner != nullptr) {
                CHECK(qc::join_within(runner, nullptr) == 0);
            }
            // The objects are as the victim's handler left them: free.
            CHECK(pthread_mutex_trylock(&o.mutex) == 0);
            CHECK(pthread_mutex_unlock(&o.mutex) == 0);
            CHECK(pthread_rwlock_trywrlock(&o.rwlock) == 0);
            CHECK(pthread_rwlock_unlock(&o.rwlock) == 0);
            CHECK(pthread_rwlock_destroy(&o.rwlock) == 0);
            CHECK(pthread_rwlock_trywrlock(&o.readers) == 0);
            CHECK(pthread_rwlock_unlock(&o.readers) == 0);
            CHECK(pthread_rwlock_destroy(&o.readers) == 0);
            CHECK(sem_destroy(&o.sem) == 0);
            CHECK(pthread_barrier_destroy(&o.barrier) == 0);
            CHECK(pthread_cond_destroy(&o.cond) == 0);
            CHECK(pthread_mutex_destroy(&o.mutex) == 0);
            CloseHandle(o.once_release);
        }
    }
}
