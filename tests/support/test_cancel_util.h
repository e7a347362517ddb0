// Shared by the cancellation, wait, delay, sleep, join and once tests: threads
// that report how far they got, and joins that cannot hang the suite.
#pragma once

#include "quorv_test.h"

#include <doctest.h>
#include <pthread.h>

#include <stdint.h>

#include <set>
#include <vector>

namespace qc {

// How far a worker got; written by the worker, read by the main thread
// after the join.
struct progress {
    volatile LONG reached = 0;       // last step the worker passed
    volatile LONG cleanup_runs = 0;  // cleanup handler calls
    volatile LONG result = -12345;   // a result the worker wants checked
};

inline void count_cleanup(void *arg) {
    InterlockedIncrement(&static_cast<progress *>(arg)->cleanup_runs);
}

// Waits for the thread's end with a bound first, so a thread that fails
// to end shows up as a failed check instead of a hung test. Returns the
// join's result; value gets the exit status.
inline int join_within(pthread_t t, void **value, DWORD ms = 20000) {
    if (WaitForSingleObject(pthread_getw32threadhandle_np(t), ms) != WAIT_OBJECT_0) {
        return -1;  // still running: leave it, the process ends it
    }
    return pthread_join(t, value);
}

// A thread that makes one call which may act on a cancel request, with a
// cleanup handler pushed around it. Derive from it and set call. After
// the join, reached is 0 when the call did not return, else 1 + the
// milliseconds it took; result is what it returned.
struct cancelable_call {
    qt::signal ready, go;
    progress p;
    bool disabled = false;     // cancellation disabled before the call
    bool wait_for_go = false;  // the call waits for go: a request can be made pending first
    int (*call)(cancelable_call *self) = nullptr;
};

// The start routine of such a thread; arg is the cancelable_call.
inline void *run_cancelable_call(void *arg) {
    auto *c = static_cast<cancelable_call *>(arg);
    pthread_cleanup_push(count_cleanup, &c->p);
    if (c->disabled) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
    c->ready.raise();
    if (c->wait_for_go) {
        c->go.wait();
    }
    unsigned long long start = qt::now_ms();
    c->p.result = c->call(c);
    c->p.reached = static_cast<LONG>(qt::now_ms() - start) + 1;
    pthread_cleanup_pop(0);
    return nullptr;
}

// Runs c on a new thread and cancels it: before the call when
// c.wait_for_go (the request is pending as the call starts), else while
// the call runs, once the thread is seen still running running_ms after
// it got ready. Returns the thread's exit status.
inline void *run_and_cancel(cancelable_call &c, DWORD running_ms = 0) {
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, run_cancelable_call, &c) == 0);
    REQUIRE(c.ready.wait());
    if (!c.wait_for_go && running_ms > 0) {
        CHECK(WaitForSingleObject(pthread_getw32threadhandle_np(t), running_ms) == WAIT_TIMEOUT);
    }
    CHECK(pthread_cancel(t) == 0);
    c.go.raise();
    void *value = nullptr;
    REQUIRE(join_within(t, &value) == 0);
    return value;
}

// Waits for a raw thread (bounded), closes its handle and gives its exit
// code; 0xDEAD when it did not end.
inline DWORD raw_exit_code(HANDLE h, DWORD ms = 20000) {
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0 || !GetExitCodeThread(h, &code)) {
        code = 0xDEAD;
    }
    CloseHandle(h);
    return code;
}

// A thread made by pthread_create or, when foreign, by _beginthreadex (it
// then gets an adopted record when it first needs one), running the same
// routine; the routine's result is its exit status either way.
class any_thread {
public:
    bool start(bool foreign, void *(*routine)(void *), void *arg) {
        if (!foreign) {
            return pthread_create(&created_, nullptr, routine, arg) == 0;
        }
        raw_ = qt::start_raw(run_raw, new raw_start{routine, arg});
        return raw_ != nullptr;
    }

    HANDLE handle() const { return raw_ != nullptr ? raw_ : pthread_getw32threadhandle_np(created_); }

    // Waits for the end (bounded, as join_within) and gives the exit status.
    // 0, -1 when the thread did not end, or what the join returned.
    int finish(void **value, DWORD ms = 20000) {
        if (raw_ == nullptr) {
            return join_within(created_, value, ms);
        }
        if (WaitForSingleObject(raw_, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        // A thread quorv did not create ends with its status as its Windows
        // exit code, which holds only 32 bits: widened back as a signed word,
        // PTHREAD_CANCELED (-1) and small statuses compare whole on x86-64 too.
        *value = reinterpret_cast<void *>(
            static_cast<intptr_t>(static_cast<int32_t>(raw_exit_code(raw_))));
        raw_ = nullptr;
        return 0;
    }

private:
    struct raw_start {
        void *(*routine)(void *);
        void *arg;
    };
    static unsigned __stdcall run_raw(void *p) {
        raw_start start = *static_cast<raw_start *>(p);
        delete static_cast<raw_start *>(p);
        return static_cast<unsigned>(reinterpret_cast<uintptr_t>(start.routine(start.arg)));
    }

    pthread_t created_ = nullptr;
    HANDLE raw_ = nullptr;
};

// A manual-reset event the tests use as an object that never comes.
struct never {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~never() { CloseHandle(event); }
};

inline void *hold_until(void *arg) {
    WaitForSingleObject(static_cast<HANDLE>(arg), 30000);
    return nullptr;
}

// Takes as many records at once as known holds (threads held on an event)
// and checks that they are distinct and all among known: nothing was
// released twice (it would be handed out twice) and nothing was lost (a
// new record would have been allocated). So the number of live records
// is what it was before those threads.
inline void check_records_came_back(const std::set<pthread_t> &known) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<pthread_t> taken;
    for (size_t i = 0; i < known.size(); ++i) {
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, hold_until, release) == 0);
        taken.push_back(t);
    }
    std::set<pthread_t> distinct(taken.begin(), taken.end());
    CHECK(distinct.size() == taken.size());
    size_t unknown = 0;
    for (pthread_t t : taken) {
        unknown += known.count(t) == 0 ? 1 : 0;
    }
    CHECK(unknown == 0);
    SetEvent(release);
    for (pthread_t t : taken) {
        CHECK(join_within(t, nullptr) == 0);
    }
    CloseHandle(release);
}

}  // namespace qc
