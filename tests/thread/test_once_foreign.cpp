// pthread_once with threads the library did not create, and under load.
// A thread started with _beginthreadex or CreateThread that leaves a once
// routine by pthread_exit or by cancellation leaves the control not done:
// a thread blocked on the same control runs the routine then, exactly one
// run completes, and every call returns. And many threads racing on fresh
// controls, round after round, all return only once the routine is done.
#include "stress.h"
#include "test_cancel_util.h"

#include <initializer_list>
#include <stdint.h>

namespace {

constexpr int WAITERS = 3;            // blocked on the control meanwhile
constexpr DWORD ROW_BOUND_MS = 5000;  // for all the waits of one row

// The first attempt blocks until released, then leaves without returning;
// any later attempt completes.
struct once_plan {
    pthread_once_t control = PTHREAD_ONCE_INIT;
    bool by_exit = true;          // else cancelled at a cancellation point
    volatile LONG attempts = 0;
    volatile LONG completions = 0;
    qt::signal first_inside, release_first;
    pthread_t runner = nullptr;   // the first caller, as it sees itself
    qt::signal runner_known;
};
once_plan *plan = nullptr;

void abandoned_once() {
    once_plan *p = plan;
    if (InterlockedIncrement(&p->attempts) == 1) {
        p->first_inside.raise();
        p->release_first.wait();
        if (p->by_exit) {
            pthread_exit(reinterpret_cast<void *>(7));
        }
        for (;;) {
            pthread_testcancel();
            Sleep(1);
        }
    }
    Sleep(20);  // the others must wait for this run
    InterlockedIncrement(&p->completions);
}

unsigned call_as_runner(once_plan *p) {
    p->runner = pthread_self();
    p->runner_known.raise();
    pthread_once(&p->control, abandoned_once);
    return 0xBAD;  // the routine never returns to it
}

unsigned __stdcall runner_beginthreadex(void *arg) {
    return call_as_runner(static_cast<once_plan *>(arg));
}

DWORD WINAPI runner_createthread(void *arg) {
    return call_as_runner(static_cast<once_plan *>(arg));
}

struct waiter {
    once_plan *p = nullptr;
    qt::signal started;
    volatile LONG rc = -1;
    volatile LONG saw_completions = -1;   // at its return
    volatile LONG returned = 0;

    void call() {
        started.raise();
        rc = pthread_once(&p->control, abandoned_once);
        saw_completions = p->completions;
        InterlockedExchange(&returned, 1);
    }
    static void *created(void *arg) {
        static_cast<waiter *>(arg)->call();
        return nullptr;
    }
    static unsigned __stdcall raw(void *arg) {
        static_cast<waiter *>(arg)->call();
        return 0;
    }
};

}  // namespace

TEST_CASE("a foreign thread that leaves a once routine by exit or cancel: a waiter runs it") {
    for (bool by_exit : {true, false}) {
        for (bool createthread : {false, true}) {
            CAPTURE(by_exit);
            CAPTURE(createthread);
            qs::budget time(ROW_BOUND_MS);
            // Never freed: after a failure, waiters may stay blocked on it.
            auto *p = new once_plan;
            p->by_exit = by_exit;
            plan = p;
            HANDLE runner = createthread
                                ? CreateThread(nullptr, 0, runner_createthread, p, 0, nullptr)
                                : qt::start_raw(runner_beginthreadex, p);
            REQUIRE(runner != nullptr);
            REQUIRE(p->first_inside.wait());
            REQUIRE(p->runner_known.wait());

            auto *w = new waiter[WAITERS];
            pthread_t created[WAITERS] = {};
            HANDLE handles[WAITERS] = {};
            for (int i = 0; i < WAITERS; ++i) {
                w[i].p = p;
                if (i == 0) {
                    handles[i] = qt::start_raw(waiter::raw, &w[i]);
                } else {
                    REQUIRE(pthread_create(&created[i], nullptr, waiter::created, &w[i]) == 0);
                    handles[i] = pthread_getw32threadhandle_np(created[i]);
                }
                REQUIRE(w[i].started.wait());
            }
            Sleep(100);  // all of them inside pthread_once now
            for (int i = 0; i < WAITERS; ++i) {
                CHECK(w[i].returned == 0);
            }

            if (!by_exit) {
                CHECK(pthread_cancel(p->runner) == 0);
            }
            p->release_first.raise();
            DWORD code = qc::raw_exit_code(runner, time.left());
            const auto cancelled = static_cast<DWORD>(reinterpret_cast<uintptr_t>(PTHREAD_CANCELED));
            CHECK(code == (by_exit ? 7u : cancelled));

            bool all_returned = true;
            for (int i = 0; i < WAITERS; ++i) {
                bool ended = WaitForSingleObject(handles[i], time.left()) == WAIT_OBJECT_0;
                CHECK_MESSAGE(ended, "a waiter is still blocked in pthread_once");
                all_returned = all_returned && ended;
                CHECK(w[i].rc == 0);
                CHECK(w[i].saw_completions == 1);
            }
            CHECK(p->attempts == 2);
            CHECK(p->completions == 1);
            if (all_returned) {
                CloseHandle(handles[0]);
                for (int i = 1; i < WAITERS; ++i) {
                    pthread_join(created[i], nullptr);
                }
                // Done now: a later call returns at once and runs nothing.
                CHECK(pthread_once(&p->control, abandoned_once) == 0);
                CHECK(p->attempts == 2);
                delete[] w;
            }
        }
    }
}

namespace {

constexpr int RACE_ROUNDS = 300;
constexpr int RACERS = 6;

struct fresh_control {
    pthread_once_t control = PTHREAD_ONCE_INIT;
    volatile LONG runs = 0;
    volatile LONG finished = 0;
};
fresh_control *current = nullptr;

void slow_once() {
    fresh_control *c = current;
    InterlockedIncrement(&c->runs);
    qs::pause_us(300);  // long enough that the others arrive meanwhile
    InterlockedExchange(&c->finished, 1);
}

// Every racer calls pthread_once on the round's fresh control at once.
struct race_game : qs::game {
    static constexpr int MEMBERS = RACERS;
    fresh_control *control = nullptr;
    volatile LONG early = 0;   // returned before the routine had finished
    volatile LONG bad_rc = 0;

    void setup(int) {
        control = new fresh_control;
        current = control;
        early = 0;
        bad_rc = 0;
    }
    void play(int, int) {
        fresh_control *c = control;
        if (pthread_once(&c->control, slow_once) != 0) {
            InterlockedIncrement(&bad_rc);
        }
        if (c->finished == 0) {
            InterlockedIncrement(&early);
        }
    }
    void check(int round) {
        if (control->runs != 1 || early != 0 || bad_rc != 0) {
            faults.note("round %d: %ld runs, %ld callers returned early, %ld failed calls", round,
                        static_cast<long>(control->runs), static_cast<long>(early),
                        static_cast<long>(bad_rc));
        }
        delete control;
    }
};

}  // namespace

TEST_CASE("threads racing on fresh once controls run each routine once and return after it") {
    qs::run_crews<race_game, 1>("the once rounds", RACE_ROUNDS, 60000);
}
