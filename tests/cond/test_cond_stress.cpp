// A bounded queue under load: producers and consumers on two condition
// variables with signals and broadcasts, some consumers cancelled midway.
// One round waits without time limits only, so a lost wake-up stalls it for
// good and shows as a thread that does not end within the budget; the other
// mixes in timed waits, whose time-outs race with the wake-ups.
#include "test_cond_support.h"

#include <vector>

namespace {

constexpr int CAPACITY = 4;
constexpr int PRODUCERS = 3;
constexpr int ITEMS_EACH = 1500;
constexpr int STEADY_CONSUMERS = 4;
constexpr int DOOMED_CONSUMERS = 2;
constexpr int TOTAL = PRODUCERS * ITEMS_EACH;

#include <stdio.h>

struct queue {
    pthread_mutex_t lock = nullptr;
    pthread_cond_t not_empty = nullptr;
    pthread_cond_t not_full = nullptr;
    int items[CAPACITY] = {};
    int head = 0;
    int count = 0;
    bool closed = false;
    int consumed[TOTAL] = {};  // REQUIRES: lock
    volatile LONG taken = 0;   // written under lock, read without
    volatile LONG handler_runs = 0;
    volatile LONG handler_held = 0;
};

queue q;
bool timed_round = false;

timespec soon(int ms) {
    return ct::deadline_in(ms);
}

struct producer_arg {
    int first;
};

void *produce(void *arg) {
    int first = static_cast<producer_arg *>(arg)->first;
    for (int i = 0; i < ITEMS_EACH; ++i) {
        pthread_mutex_lock(&q.lock);
        while (q.count == CAPACITY) {
            if (timed_round && i % 3 == 0) {
                timespec t = soon(5);
                pthread_cond_timedwait(&q.not_full, &q.lock, &t);
            } else {
                pthread_cond_wait(&q.not_full, &q.lock);
            }
        }
        q.items[(q.head + q.count) % CAPACITY] = first + i;
        q.count++;
        bool broadcast = i % 7 == 0;
        bool after_unlock = i % 2 == 0;
        if (!after_unlock) {
            broadcast ? pthread_cond_broadcast(&q.not_empty) : pthread_cond_signal(&q.not_empty);
        }
        pthread_mutex_unlock(&q.lock);
        if (after_unlock) {
            broadcast ? pthread_cond_broadcast(&q.not_empty) : pthread_cond_signal(&q.not_empty);
        }
    }
    return nullptr;
}

// Takes one item; false once the queue is closed and empty.
bool take_one(int style, int round) {
    pthread_mutex_lock(&q.lock);
    while (q.count == 0 && !q.closed) {
        if (timed_round && (style == 1 || (style == 2 && round % 2 == 0))) {
            timespec t = soon(3);
            pthread_cond_timedwait(&q.not_empty, &q.lock, &t);
        } else {
            pthread_cond_wait(&q.not_empty, &q.lock);
        }
    }
    if (q.count == 0) {
        pthread_mutex_unlock(&q.lock);
        return false;
    }
    int id = q.items[q.head];
    q.head = (q.head + 1) % CAPACITY;
    q.count--;
    q.consumed[id]++;
    q.taken++;
    pthread_mutex_unlock(&q.lock);
    round % 5 == 0 ? pthread_cond_broadcast(&q.not_full) : pthread_cond_signal(&q.not_full);
    return true;
}

// style 0: untimed waits only; 1: timed only; 2: both (in the timed round).
void *consume(void *arg) {
    int style = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int round = 0; take_one(style, round); ++round) {
    }
    return nullptr;
}

void unlock_on_cancel(void *) {
    if (q.lock->owner == pthread_self()) {
        InterlockedIncrement(&q.handler_held);
    }
    pthread_mutex_unlock(&q.lock);
    InterlockedIncrement(&q.handler_runs);
}

void *consume_until_cancelled(void *arg) {
    pthread_cleanup_push(unlock_on_cancel, nullptr);
    consume(arg);
    pthread_cleanup_pop(0);
    return nullptr;
}

// What is left of the round's time budget; a lost wake-up uses it up.
DWORD budget_left(ULONGLONG start) {
    constexpr ULONGLONG budget = 30000;
    ULONGLONG spent = qt::now_ms() - start;
    return spent >= budget ? 0 : static_cast<DWORD>(budget - spent);
}

// Stalled threads still use the queue, so nothing can be torn down: report
// and end the process at once.
void stalled(const char *who) {
    fprintf(stderr, "stalled: %s did not end within the budget (a lost wake-up)\n", who);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
}

// Ends a round that stalls where the main thread itself blocks.
unsigned __stdcall watchdog(void *done) {
    if (WaitForSingleObject(static_cast<HANDLE>(done), 45000) != WAIT_OBJECT_0) {
        stalled("the round");
    }
    return 0;
}

void join_or_stall(pthread_t t, void **status, ULONGLONG start, const char *who) {
    if (ct::join_within(t, status, budget_left(start)) != 0) {
        stalled(who);
    }
}

void run_round() {
    q = queue();
    pthread_mutexattr_t attr = nullptr;
    REQUIRE(pthread_mutexattr_init(&attr) == 0);
    REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
    REQUIRE(pthread_mutex_init(&q.lock, &attr) == 0);
    REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
    REQUIRE(pthread_cond_init(&q.not_empty, nullptr) == 0);
    REQUIRE(pthread_cond_init(&q.not_full, nullptr) == 0);
    ULONGLONG start = qt::now_ms();
    qt::signal round_done;
    HANDLE dog = qt::start_raw(watchdog, round_done.event);

    std::vector<pthread_t> steady, doomed, producers;
    for (int i = 0; i < STEADY_CONSUMERS; ++i) {
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, consume, reinterpret_cast<void *>(intptr_t(i % 3))) == 0);
        steady.push_back(t);
    }
    for (int i = 0; i < DOOMED_CONSUMERS; ++i) {
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, consume_until_cancelled,
                               reinterpret_cast<void *>(intptr_t(i % 2 == 0 ? 0 : 2))) == 0);
        doomed.push_back(t);
    }
    producer_arg args[PRODUCERS];
    for (int p = 0; p < PRODUCERS; ++p) {
        args[p].first = p * ITEMS_EACH;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, produce, &args[p]) == 0);
        producers.push_back(t);
    }

    // Midway, cancel the doomed consumers wherever they wait.
    // Not under the lock: with the gate stuck closed, waiters would block
    // there holding it.
    if (!ct::eventually([] { return q.taken >= TOTAL / 2; }, budget_left(start))) {
        stalled("the first half of the queue");
    }
    for (pthread_t t : doomed) {
        CHECK(pthread_cancel(t) == 0);
    }
    int doomed_cancelled = 0;
    for (pthread_t t : doomed) {
        void *status = nullptr;
        join_or_stall(t, &status, start, "a cancelled consumer");
        doomed_cancelled += status == PTHREAD_CANCELED ? 1 : 0;
    }
    CHECK(doomed_cancelled == DOOMED_CONSUMERS);
    CHECK(q.handler_runs == DOOMED_CONSUMERS);
    CHECK(q.handler_held == DOOMED_CONSUMERS);

    for (pthread_t t : producers) {
        join_or_stall(t, nullptr, start, "a producer");
    }
    pthread_mutex_lock(&q.lock);
    q.closed = true;
    pthread_cond_broadcast(&q.not_empty);
    pthread_mutex_unlock(&q.lock);
    for (pthread_t t : steady) {
        join_or_stall(t, nullptr, start, "a consumer");
    }
    round_done.raise();
    qt::join_raw(dog);
    MESSAGE("queue of ", TOTAL, " items took ", qt::now_ms() - start, " ms");

    CHECK(q.taken == TOTAL);
    int wrong = 0;
    for (int id = 0; id < TOTAL; ++id) {
        wrong += q.consumed[id] == 1 ? 0 : 1;
    }
    CHECK(wrong == 0);
    CHECK(pthread_cond_destroy(&q.not_empty) == 0);
    CHECK(pthread_cond_destroy(&q.not_full) == 0);
    CHECK(pthread_mutex_destroy(&q.lock) == 0);
}

}  // namespace

TEST_CASE("bounded queue: every item consumed exactly once, nothing stalls") {
    for (bool timed : {false, true}) {
        CAPTURE(timed);
        timed_round = timed;
        run_round();
    }
}
