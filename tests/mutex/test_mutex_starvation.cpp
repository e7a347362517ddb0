// Threads that relock a mutex in a tight loop (lock, a few instructions,
// unlock, lock again at once) cannot keep another thread waiting in
// pthread_mutex_lock or pthread_mutex_timedlock beyond a generous bound:
// a mutex may let a running thread barge in ahead of a woken one, but only
// so often. The bound is seconds, far beyond any scheduling delay, so a
// slow or busy machine passes and only a waiter kept out for good fails.
// test_mutex_handover.cpp measures the promise behind it in relocks.
#include "stress.h"

namespace {

constexpr int ACQUISITIONS = 400;       // by the measured waiter, per row
constexpr double BOUND_MS = 2000;       // the longest single wait allowed
constexpr int MAX_HOGS = 3;

struct arena {
    pthread_mutex_t mutex = nullptr;
    volatile LONG stop = 0;
    long inside = 0;                    // REQUIRES: mutex
    volatile LONG overlaps = 0;         // two threads inside at once
};

struct contender {
    arena *a = nullptr;
    bool timed = false;
    double longest_ms = 0;              // the waiter's longest single wait
    volatile LONG failures = 0;         // a lock or unlock that did not give 0
    volatile LONG done = 0;
    volatile long passes = 0;           // a hog's relocks; written by it alone
    volatile DWORD waiting_since = 0;   // tick count (odd) inside a lock call, else 0
};

int take(contender *c) {
    if (c->timed) {
        timespec until = qs::deadline_in(60000);
        return pthread_mutex_timedlock(&c->a->mutex, &until);
    }
    return pthread_mutex_lock(&c->a->mutex);
}

// One acquisition by the waiter, its wait measured.
void pass(contender *c) {
    long long from = qs::ticks();
    c->waiting_since = GetTickCount() | 1;
    int rc = take(c);
    long long to = qs::ticks();
    c->waiting_since = 0;
    double ms = qs::ms_between(from, to);
    if (ms > c->longest_ms) {
        c->longest_ms = ms;
    }
    if (rc != 0) {
        InterlockedIncrement(&c->failures);
        return;
    }
    if (++c->a->inside != 1) {
        InterlockedIncrement(&c->a->overlaps);
    }
    --c->a->inside;
    if (pthread_mutex_unlock(&c->a->mutex) != 0) {
        InterlockedIncrement(&c->failures);
    }
}

// Lock, a few instructions, unlock, lock again at once: nothing between
// the release and the next claim gives a woken waiter time to come in.
void *hog(void *arg) {
    auto *c = static_cast<contender *>(arg);
    arena *a = c->a;
    while (a->stop == 0) {
        if (pthread_mutex_lock(&a->mutex) != 0) {
            InterlockedIncrement(&c->failures);
            continue;
        }
        if (++a->inside != 1) {
            InterlockedIncrement(&a->overlaps);
        }
        --a->inside;
        if (pthread_mutex_unlock(&a->mutex) != 0) {
            InterlockedIncrement(&c->failures);
        }
        c->passes = c->passes + 1;
    }
    return nullptr;
}

unsigned __stdcall waiter(void *arg) {
    auto *c = static_cast<contender *>(arg);
    for (int i = 0; i < ACQUISITIONS; ++i) {
        pass(c);
        qs::pause_us(50);  // not a hog itself
    }
    InterlockedExchange(&c->done, 1);
    return 0;
}

}  // namespace

TEST_CASE("relocking threads cannot keep a waiter out of a mutex beyond a generous bound") {
    struct row {
        int hogs;
        bool timed;
    } rows[] = {{1, false}, {1, true}, {MAX_HOGS, false}, {MAX_HOGS, true}};
    for (const row &r : rows) {
        CAPTURE(r.hogs);
        CAPTURE(r.timed);
        arena a;
        REQUIRE(pthread_mutex_init(&a.mutex, nullptr) == 0);
        contender hogs[MAX_HOGS];
        pthread_t hog_threads[MAX_HOGS];
        for (int i = 0; i < r.hogs; ++i) {
            hogs[i].a = &a;
            REQUIRE(pthread_create(&hog_threads[i], nullptr, hog, &hogs[i]) == 0);
        }
        while (hogs[0].passes < 1000) {  // relocking at full speed
            Sleep(1);
        }
        contender w;
        w.a = &a;
        w.timed = r.timed;
        HANDLE wt = qt::start_raw(waiter, &w);

        // A waiter kept out beyond the bound has failed; stopping the hogs
        // then lets it finish, so the row ends either way.
        bool starved = false;
        while (w.done == 0 && !starved) {
            Sleep(10);
            DWORD since = w.waiting_since;
            starved = since != 0 && static_cast<LONG>(GetTickCount() - since) > BOUND_MS;
        }
        InterlockedExchange(&a.stop, 1);
        CHECK(qt::join_raw(wt, 60000));
        long relocks = 0;
        for (int i = 0; i < r.hogs; ++i) {
            CHECK(WaitForSingleObject(pthread_getw32threadhandle_np(hog_threads[i]), 60000) ==
                  WAIT_OBJECT_0);
            pthread_join(hog_threads[i], nullptr);
            relocks += hogs[i].passes;
        }
        MESSAGE(r.hogs, " relocking, ", doctest::String(r.timed ? "timed lock" : "lock"),
                ": longest wait ", w.longest_ms, " ms over ", ACQUISITIONS,
                " acquisitions, against ", relocks, " relocks");
        CHECK_FALSE(starved);
        CHECK(w.longest_ms < BOUND_MS);
        CHECK(w.failures == 0);
        for (int i = 0; i < r.hogs; ++i) {
            CHECK(hogs[i].failures == 0);
        }
        CHECK(a.overlaps == 0);
        CHECK(pthread_mutex_destroy(&a.mutex) == 0);
    }
}
