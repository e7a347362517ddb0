// An asynchronous cancel that comes while the thread holds one of the
// library's locks shared by unrelated objects (the record list, a setup
// lock, the condition-variable registry, the parking table's buckets)
// leaves no lock held: the thread acts on the request once it has let go.
// The release of every such lock (a critical section) is slowed down for
// the victim through the library's own import table, and the request is
// sent just then. (pthread_cancel takes the record list's lock itself, so
// its request comes only once the victim has let that one go.)
#include "fault.h"
#include "frame/frame.h"
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>
#include <signal.h>

namespace {

using leave_fn = VOID(WINAPI *)(LPCRITICAL_SECTION);
leave_fn real_leave = nullptr;
volatile DWORD slowed_thread = 0;   // the victim's id while its releases are slowed
HANDLE in_release = nullptr;        // set by the victim inside a slowed release
volatile LONG released = 0;         // the slowed release is over

// Holds the lock until the request is pending (a redirect there would
// stop the victim before it saw it), for a bounded time: the canceller may
// need this very lock (pthread_cancel's validity test takes the record
// list's) and then sends the request only once it is let go.
VOID WINAPI slow_leave(LPCRITICAL_SECTION lock) {
    if (slowed_thread == GetCurrentThreadId()) {
        slowed_thread = 0;
        SetEvent(in_release);
        pthread_t self = pthread_self();
        for (int ms = 0; ms < 200 && self->cancel_pending == 0; ++ms) {
            Sleep(1);
        }
        real_leave(lock);
        released = 1;
        return;
    }
    real_leave(lock);
}

// Who parks on the contended mutex below: the victim, while a second
// thread holds it, or the second thread, which the victim's unlock wakes.
enum class contention { none, victim_parks, victim_wakes };

struct shared_case {
    const char *name;
    void (*step)();  // one operation that takes such a lock
    contention contended;
};

pthread_t main_thread;
pthread_mutex_t contended = nullptr;  // made again for every round

const shared_case cases[] = {
    // The record list, through the validity test.
    {"pthread_kill", [] { pthread_kill(main_thread, 0); }, contention::none},
    {"pthread_getname_np",
     [] {
         char name[16];
         pthread_getname_np(main_thread, name, sizeof name);
     },
     contention::none},
    // A setup lock, creating the object of a static initialiser.
    {"the first lock of a static mutex",
     [] {
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         pthread_mutex_lock(&m);
         pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
     },
     contention::none},
    // The registry of condition variables.
    {"pthread_cond_init and destroy",
     [] {
         pthread_cond_t c;
         if (pthread_cond_init(&c, nullptr) == 0) {
             pthread_cond_destroy(&c);
         }
     },
     contention::none},
    // The parking table's buckets, where the table is used: a mutex that a
    // second thread keeps contended, so that the victim parks, or wakes.
    {"a contended mutex, the victim parking",
     [] {
         pthread_mutex_lock(&contended);
         pthread_mutex_unlock(&contended);
     },
     contention::victim_parks},
    {"a contended mutex, the victim waking",
     [] {
         pthread_mutex_lock(&contended);
         Sleep(1);
         pthread_mutex_unlock(&contended);
     },
     contention::victim_wakes},
};

struct victim_run {
    const shared_case *c;
    qt::signal ready;
    volatile LONG stop = 0;
    qc::progress p;
};

void *victim(void *arg) {
    auto *v = static_cast<victim_run *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &v->p);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    v->ready.raise();
    slowed_thread = GetCurrentThreadId();
    // Steps until one of them has held a lock through the request, then
    // only computes: a request that the stretch left pending for the step's
    // end is acted on there, and one that comes later (the canceller kept
    // out by the slowed lock) lands here, never in the middle of a call
    // whose own object it would break.
    while (v->stop == 0 && released == 0) {
        v->c->step();
    }
    while (v->stop == 0) {
    }
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_pop(0);
    return nullptr;
}

volatile LONG contender_stop = 0;
void *contender(void *arg) {
    bool holds_long = *static_cast<const contention *>(arg) == contention::victim_parks;
    while (contender_stop == 0) {
        pthread_mutex_lock(&contended);
        if (holds_long) {
            Sleep(1);
        }
        pthread_mutex_unlock(&contended);
    }
    return nullptr;
}

// Parks a thread on the contended mutex and wakes it: the word's bucket.
void *lock_and_unlock(void *) {
    pthread_mutex_lock(&contended);
    pthread_mutex_unlock(&contended);
    return nullptr;
}
void park_on_contended() {
    pthread_mutex_lock(&contended);
    pthread_t t;
    if (pthread_create(&t, nullptr, lock_and_unlock, nullptr) == 0) {
        Sleep(20);
        pthread_mutex_unlock(&contended);
        pthread_join(t, nullptr);
    } else {
        pthread_mutex_unlock(&contended);
    }
}

// Every kind of shared lock again, from a fresh thread: none was left held.
unsigned __stdcall use_every_shared_lock(void *) {
    for (const shared_case &c : cases) {
        if (c.contended == contention::none) {
            c.step();
        }
    }
    park_on_contended();
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
        pthread_join(t, nullptr);
    }
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_cond_signal(&c);
    pthread_cond_destroy(&c);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_BLOCK, &none, nullptr);
    return 0;
}

}  // namespace

TEST_CASE("an asynchronous cancel while a shared lock of the library is held leaves it free") {
    main_thread = pthread_self();
    in_release = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    REQUIRE(fault::patch_import(fault::library_module(), "KERNEL32.dll", "LeaveCriticalSection",
                                reinterpret_cast<void *>(slow_leave),
                                reinterpret_cast<void **>(&real_leave)));
    for (const shared_case &c : cases) {
        for (int round = 0; round < 3; ++round) {
            doctest::String name(c.name);
            CAPTURE(name);
            CAPTURE(round);
            REQUIRE(pthread_mutex_init(&contended, nullptr) == 0);
            pthread_t other = nullptr;
            contender_stop = 0;
            if (c.contended != contention::none) {
                REQUIRE(pthread_create(&other, nullptr, contender,
                                       const_cast<contention *>(&c.contended)) == 0);
            }
            ResetEvent(in_release);
            released = 0;
            victim_run v;
            v.c = &c;
            pthread_t t;
            REQUIRE(pthread_create(&t, nullptr, victim, &v) == 0);
            REQUIRE(v.ready.wait());
            bool contend = c.contended != contention::none;
            bool slowed = WaitForSingleObject(in_release, contend ? 2000 : 20000) == WAIT_OBJECT_0;
            if (!slowed) {
                // This build parks on the system's address waits: there is
                // no bucket, and a cancel now could land anywhere in the
                // mutex's own calls. Stopped instead, and not tried again.
                REQUIRE(contend);
                MESSAGE("no critical section taken by ", name);
                slowed_thread = 0;
                v.stop = 1;
            } else {
                CHECK(pthread_cancel(t) == 0);
            }
            HANDLE victim_handle = pthread_getw32threadhandle_np(t);
            bool ended = WaitForSingleObject(victim_handle, 10000) == WAIT_OBJECT_0;
            if (!ended) {
                v.stop = 1;  // not cancelled: let it end so the test can report
                ended = WaitForSingleObject(victim_handle, 20000) == WAIT_OBJECT_0;
            }
            REQUIRE(ended);
            if (contend) {
                // The victim may have been cancelled holding the mutex (the
                // request acted on as its lock returned): the contender gets
                // through once it is given back.
                contender_stop = 1;
                HANDLE h = pthread_getw32threadhandle_np(other);
                if (WaitForSingleObject(h, 2000) != WAIT_OBJECT_0) {
                    CHECK(pthread_mutex_unlock(&contended) == 0);
                }
                CHECK(qc::join_within(other, nullptr) == 0);
            }
            // Before anything here takes such a lock again.
            HANDLE checker = qt::start_raw(use_every_shared_lock, nullptr);
            REQUIRE(checker != nullptr);
            bool done = qt::join_raw(checker, 10000);
            CHECK(done);
            REQUIRE(done);  // a lock left held: nothing further can work
            void *status = nullptr;
            CHECK(qc::join_within(t, &status) == 0);
            CHECK(status == (slowed ? PTHREAD_CANCELED : nullptr));
            CHECK(pthread_mutex_destroy(&contended) == 0);
            if (!slowed) {
                break;
            }
        }
    }
    void *unused = nullptr;
    fault::patch_import(fault::library_module(), "KERNEL32.dll", "LeaveCriticalSection",
                        reinterpret_cast<void *>(real_leave), &unused);
    CloseHandle(in_release);
}
