// An asynchronous cancel that comes while the thread holds one of the
// library's locks shared by unrelated objects (here the record list, a
// setup lock and the condition-variable registry) leaves no lock held: the thread acts on the request once it has let go.
// The release of every such lock (a critical section) is slowed down for
// the victim through the library's own import table, and the request is
// sent just then.
#include "fault.h"
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>

namespace {

using leave_fn = VOID(WINAPI *)(LPCRITICAL_SECTION);
leave_fn real_leave = nullptr;
volatile DWORD slowed_thread = 0;   // the victim's id while its releases are slowed
HANDLE in_release = nullptr;        // set by the victim inside a slowed release

VOID WINAPI slow_leave(LPCRITICAL_SECTION lock) {
    if (slowed_thread == GetCurrentThreadId()) {
        slowed_thread = 0;
        SetEvent(in_release);
        Sleep(50);  // the request comes now, the lock still held
    }
    real_leave(lock);
}

struct shared_case {
    const char *name;
    void (*step)(void *arg);  // one operation that takes such a lock
};

pthread_t main_thread;

const shared_case cases[] = {
    // The record list, through the validity test.
    {"pthread_kill", [](void *) { pthread_kill(main_thread, 0); }},
    {"pthread_getname_np",
     [](void *) {
         char name[16];
         pthread_getname_np(main_thread, name, sizeof name);
     }},
    // A setup lock, creating the object of a static initialiser.
    {"the first lock of a static mutex",
     [](void *) {
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         pthread_mutex_lock(&m);
         pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
     }},
    // The registry of condition variables.
    {"pthread_cond_init and destroy",
     [](void *) {
         pthread_cond_t c;
         if (pthread_cond_init(&c, nullptr) == 0) {
             pthread_cond_destroy(&c);
         }
     }},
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
    while (v->stop == 0) {
        v->c->step(nullptr);
    }
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_pop(0);
    return nullptr;
}

// Every kind of shared lock again, from a fresh thread: none was left held.
unsigned __stdcall use_every_shared_lock(void *) {
    for (const shared_case &c : cases) {
        c.step(nullptr);
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
        pthread_join(t, nullptr);
    }
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_cond_signal(&c);
    pthread_cond_destroy(&c);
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
            ResetEvent(in_release);
            victim_run v;
            v.c = &c;
            pthread_t t;
            REQUIRE(pthread_create(&t, nullptr, victim, &v) == 0);
            REQUIRE(v.ready.wait());
            REQUIRE(WaitForSingleObject(in_release, 20000) == WAIT_OBJECT_0);
            CHECK(pthread_cancel(t) == 0);
            HANDLE victim_handle = pthread_getw32threadhandle_np(t);
            bool ended = WaitForSingleObject(victim_handle, 10000) == WAIT_OBJECT_0;
            if (!ended) {
                v.stop = 1;  // not cancelled: let it end so the test can report
                ended = WaitForSingleObject(victim_handle, 20000) == WAIT_OBJECT_0;
            }
            REQUIRE(ended);
            // Before anything here takes such a lock again.
            HANDLE checker = qt::start_raw(use_every_shared_lock, nullptr);
            REQUIRE(checker != nullptr);
            bool done = qt::join_raw(checker, 10000);
            CHECK(done);
            REQUIRE(done);  // a lock left held: nothing further can work
            void *status = nullptr;
            CHECK(qc::join_within(t, &status) == 0);
            CHECK(status == PTHREAD_CANCELED);
        }
    }
    void *unused = nullptr;
    fault::patch_import(fault::library_module(), "KERNEL32.dll", "LeaveCriticalSection",
                        reinterpret_cast<void *>(real_leave), &unused);
    CloseHandle(in_release);
}
