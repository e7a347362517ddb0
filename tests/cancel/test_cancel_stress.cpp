// Bounded stress: threads of every kind cancelled at random moments -
// deferred ones at their cancellation points, asynchronous ones only in
// pure computation - and joined. Nothing hangs, every join yields
// PTHREAD_CANCELED or the thread's own value, every cancelled thread ran
// its cleanup handler once, and every record comes back.
#include "test_cancel_util.h"

#include <doctest.h>
#include <stdint.h>

#include <set>

namespace {

enum kind : int { testcancel_loop, timed_wait_loop, delay_loop, async_compute, kinds };

struct job {
    int index = 0;
    int kind = 0;
    int rounds = 0;
    // A thread to be cancelled works until its request comes, whenever the
    // loaded machine lets the main thread send it; this bounds it all the
    // same.
    unsigned long long give_up_at = 0;
    qc::never *object = nullptr;
    volatile LONG cleanup_runs = 0;
    volatile unsigned sink = 0;
};

void job_cleanup(void *arg) {
    InterlockedIncrement(&static_cast<job *>(arg)->cleanup_runs);
}

void *run_job(void *arg) {
    auto *j = static_cast<job *>(arg);
    pthread_cleanup_push(job_cleanup, j);
    const timespec ms1 = {0, 1000000};
    for (int r = 0; r < j->rounds || (j->give_up_at != 0 && qt::now_ms() < j->give_up_at); ++r) {
        switch (j->kind) {
        case testcancel_loop:
            for (int i = 0; i < 2000; ++i) {
                j->sink = j->sink + i;
            }
            pthread_testcancel();
            break;
        case timed_wait_loop:
            pthreadCancelableTimedWait(j->object->event, 1);
            break;
        case delay_loop:
            pthread_delay_np(&ms1);
            break;
        default:
            pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
            for (int i = 0; i < 200000; ++i) {
                j->sink = j->sink * 33 + i;
            }
            pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
            break;
        }
    }
    pthread_cleanup_pop(0);
    return reinterpret_cast<void *>(static_cast<intptr_t>(j->index + 1));
}

struct rng {
    unsigned state;
    unsigned next(unsigned bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

}  // namespace

TEST_CASE("threads cancelled at random moments all end, report, and give their records back") {
    constexpr int batches = 25;
    constexpr int batch = 12;
    rng random{12345};
    qc::never object;
    std::set<pthread_t> seen;
    int cancelled = 0, finished = 0;
    int cancelled_by_kind[kinds] = {};
    unsigned long long start = qt::now_ms();
    for (int b = 0; b < batches; ++b) {
        job jobs[batch];
        pthread_t threads[batch];
        bool cancel[batch];
        for (int i = 0; i < batch; ++i) {
            jobs[i].index = b * batch + i;
            jobs[i].kind = static_cast<int>(random.next(kinds));
            // Threads to be cancelled run until the request finds them, at
            // any point of their work.
            cancel[i] = random.next(4) != 0;
            jobs[i].rounds = cancel[i] ? 0 : 1 + static_cast<int>(random.next(30));
            jobs[i].give_up_at = cancel[i] ? qt::now_ms() + 15000 : 0;
            jobs[i].object = &object;
            REQUIRE(pthread_create(&threads[i], nullptr, run_job, &jobs[i]) == 0);
            seen.insert(threads[i]);
        }
        for (int i = 0; i < batch; ++i) {
            unsigned pause = random.next(4);
            if (pause > 0) {
                Sleep(pause - 1);
            }
            if (cancel[i]) {
                int rc = pthread_cancel(threads[i]);
                // 0; or ESRCH once the thread is already acting on it.
                CHECK((rc == 0 || rc == ESRCH));
            }
        }
        for (int i = 0; i < batch; ++i) {
            CAPTURE(jobs[i].index);
            CAPTURE(jobs[i].kind);
            void *value = nullptr;
            REQUIRE(qc::join_within(threads[i], &value) == 0);
            CHECK(cancel[i] == (value == PTHREAD_CANCELED));
            if (value == PTHREAD_CANCELED) {
                ++cancelled;
                ++cancelled_by_kind[jobs[i].kind];
                CHECK(jobs[i].cleanup_runs == 1);
            } else {
                ++finished;
                CHECK(value == reinterpret_cast<void *>(static_cast<intptr_t>(jobs[i].index + 1)));
                CHECK(jobs[i].cleanup_runs == 0);
            }
        }
    }
    MESSAGE(cancelled, " cancelled, ", finished, " finished, ", seen.size(), " records, ",
            qt::now_ms() - start, " ms");
    for (int k = 0; k < kinds; ++k) {
        CAPTURE(k);
        CHECK(cancelled_by_kind[k] > 0);
    }
    qc::check_records_came_back(seen);
}
