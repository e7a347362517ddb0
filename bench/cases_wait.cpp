// Cases that wait or hand over: condition variables, semaphores, barriers,
// thread create+join, once, identity and thread-specific data.
#include "bench.h"

#include <process.h>

namespace {

// ------------------------------------------------------ condition variables

pthread_cond_t cond;
// Guards turn in the ping-pong row and round_number, checked_in and step_sum in the broadcast row.
// The native bodies guard the same variables with native_lock; the two locks do not clash because
// each run has ended its threads before the next one starts.
pthread_mutex_t cond_mutex;
CONDITION_VARIABLE native_cond = CONDITION_VARIABLE_INIT;
SRWLOCK native_lock = SRWLOCK_INIT;
volatile int turn;

void setup_cond() {
    if (q.pthread_cond_init(&cond, nullptr) != 0 ||
        q.pthread_mutex_init(&cond_mutex, nullptr) != 0) {
        bench_fail("could not make the condition variable");
    }
    bench_thread_errors = 0;
}

void teardown_cond() {
    if (q.pthread_cond_destroy(&cond) != 0 || q.pthread_mutex_destroy(&cond_mutex) != 0) {
        bench_fail("could not destroy the condition variable");
    }
}

int64_t quorv_signal(uint32_t ops) {
    return bench_time(ops, "pthread_cond_signal failed",
                      [](uint32_t) { return q.pthread_cond_signal(&cond); });
}

int64_t native_wake(uint32_t ops) {
    return bench_time(ops, "", [](uint32_t) {
        WakeConditionVariable(&native_cond);
        return 0;
    });
}

int64_t quorv_broadcast(uint32_t ops) {
    return bench_time(ops, "pthread_cond_broadcast failed",
                      [](uint32_t) { return q.pthread_cond_broadcast(&cond); });
}

int64_t native_wake_all(uint32_t ops) {
    return bench_time(ops, "", [](uint32_t) {
        WakeAllConditionVariable(&native_cond);
        return 0;
    });
}

// Two threads take turns under one lock: each waits for its turn, passes
// the turn to the other and signals. One op is one hand-over.
void quorv_ping_pong_body(int index, uint32_t rounds) {
    // The mutex stays held for the whole loop except inside pthread_cond_wait. The partner can
    // therefore change turn only while this thread waits, and no signal can slip in between the
    // test of turn and the wait.
    int rc = q.pthread_mutex_lock(&cond_mutex);
    for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
        while (turn != index && rc == 0) {
            rc |= q.pthread_cond_wait(&cond, &cond_mutex);
        }
        // Gives 1 for index 0 and 0 for index 1. With turn set under the mutex, a signal sent
        // before the partner waits does no harm: the partner sees its turn and skips the wait.
        turn = 1 - index;
        rc |= q.pthread_cond_signal(&cond);
    }
    rc |= q.pthread_mutex_unlock(&cond_mutex);
    bench_note_thread_error(rc);
}

void native_ping_pong_body(int index, uint32_t rounds) {
    int rc = 0;
    AcquireSRWLockExclusive(&native_lock);
    for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
        while (turn != index && rc == 0) {
            // SleepConditionVariableSRW returns zero on failure, so the ! maps success to 0 and
            // failure to 1, the same sense as a pthread result. Flags of 0 mean that the lock is
            // held, and taken back, in exclusive mode.
            rc |= !SleepConditionVariableSRW(&native_cond, &native_lock, INFINITE, 0);
        }
        turn = 1 - index;
        WakeConditionVariable(&native_cond);
    }
    ReleaseSRWLockExclusive(&native_lock);
    bench_note_thread_error(rc);
}

// Body is a template argument, so that each instantiation has the plain shape of a run function,
// ops in and elapsed time out. Quorv tells bench_run_threads whether its workers call
// q.pthread_self before the clock starts.
template <bool Quorv, void (*Body)(int, uint32_t)>
int64_t ping_pong(uint32_t ops) {
    turn = 0;
    bench_thread_errors = 0;
    // Each thread makes one hand-over per round, so the rounds are half the ops: 8 ops give 4
    // rounds in each of 2 threads, 8 hand-overs in all. Counts from round_ops are even, so the
    // division loses nothing.
    return bench_threads_failed(bench_run_threads(2, Quorv, ops / 2, Body),
                                "a wait or signal failed in a thread");
}

// Broadcast with many waiters: one thread starts a round under the mutex
// and broadcasts; every waiter wakes, takes the mutex back, does a short
// step under it and checks in; the last to check in signals the
// broadcaster, which waits for that on a second condition variable before
// the next round. One op is one round: a broadcast and every waiter's
// wake-up, re-lock and step.
constexpr int broadcast_waiters = 8;
// Separate from cond so that the last waiter's signal reaches the broadcaster. On a shared
// condition variable it could wake a waiter that already waits for the next round instead, and the
// broadcaster would sleep on.
pthread_cond_t round_done;
CONDITION_VARIABLE native_round_done = CONDITION_VARIABLE_INIT;
volatile unsigned round_number;
volatile int checked_in;
volatile unsigned step_sum;

void setup_broadcast() {
    setup_cond();
    if (q.pthread_cond_init(&round_done, nullptr) != 0) {
        bench_fail("could not make the condition variable");
    }
}

void teardown_broadcast() {
    teardown_cond();
    if (q.pthread_cond_destroy(&round_done) != 0) {
        bench_fail("could not destroy the condition variable");
    }
}

// The waiter's work under the mutex once it has it back.
void short_step(int index) {
    for (int k = 0; k < 16; ++k) {
        // step_sum is volatile, so the 16 reads and writes stay in the compiled loop. Index 1 adds
        // 1 + 2 + ... + 16 = 136 per call. The sum is unsigned, so it may wrap.
        step_sum = step_sum + unsigned(index + k);
    }
}

void quorv_broadcast_body(int index, uint32_t rounds) {
    int rc = q.pthread_mutex_lock(&cond_mutex);
    if (index == 0) {
        for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
            // Index 0 is the broadcaster. It clears the count before it publishes the new number,
            // both under the mutex, and waiters cannot check in until the wait below gives the
            // mutex up, so no check-in is wiped out.
            checked_in = 0;
            round_number = round_number + 1;
            rc |= q.pthread_cond_broadcast(&cond);
            while (checked_in < broadcast_waiters && rc == 0) {
                rc |= q.pthread_cond_wait(&round_done, &cond_mutex);
            }
        }
    } else {
        // Matches the 0 that broadcast_rounds puts into round_number. A waiter that first gets the
        // mutex after round 1 was announced finds 1 instead of 0 and joins in, without waiting for
        // a broadcast that it missed.
        unsigned seen = 0;
        for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
            while (round_number == seen && rc == 0) {
                rc |= q.pthread_cond_wait(&cond, &cond_mutex);
            }
            seen = round_number;
            short_step(index);
            // The increment happens under the mutex, so just one waiter per round sees 8 and
            // signals. The others return to the top, find round_number equal to seen and sleep
            // until the next round.
            if (++checked_in == broadcast_waiters) {
                rc |= q.pthread_cond_signal(&round_done);
            }
        }
    }
    rc |= q.pthread_mutex_unlock(&cond_mutex);
    bench_note_thread_error(rc);
}

void native_broadcast_body(int index, uint32_t rounds) {
    int rc = 0;
    AcquireSRWLockExclusive(&native_lock);
    if (index == 0) {
        for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
            checked_in = 0;
            round_number = round_number + 1;
            WakeAllConditionVariable(&native_cond);
            while (checked_in < broadcast_waiters && rc == 0) {
                rc |= !SleepConditionVariableSRW(&native_round_done, &native_lock, INFINITE, 0);
            }
        }
    } else {
        unsigned seen = 0;
        for (uint32_t i = 0; i < rounds && rc == 0; ++i) {
            while (round_number == seen && rc == 0) {
                rc |= !SleepConditionVariableSRW(&native_cond, &native_lock, INFINITE, 0);
            }
            seen = round_number;
            short_step(index);
            if (++checked_in == broadcast_waiters) {
                WakeConditionVariable(&native_round_done);
            }
        }
    }
    ReleaseSRWLockExclusive(&native_lock);
    bench_note_thread_error(rc);
}

// Every waiter sees every round: a round starts only once all have checked
// in, and a waiter that starts late finds the round already there.
template <bool Quorv, void (*Body)(int, uint32_t)>
int64_t broadcast_rounds(uint32_t ops) {
    // Has to be 0 before the threads start, since each waiter begins with seen = 0. A number left
    // over from the last run would look like a new round before the broadcaster had announced one.
    round_number = 0;
    checked_in = 0;
    bench_thread_errors = 0;
    // The ninth thread is the broadcaster. ops is not divided, because all nine threads share each
    // round: 8 ops mean 8 broadcasts and 64 check-ins.
    return bench_threads_failed(bench_run_threads(broadcast_waiters + 1, Quorv, ops, Body),
                                "a wait, signal or broadcast failed in a thread");
}

// --------------------------------------------------------------- semaphores

sem_t sem_pair[2];
HANDLE native_sem_pair[2];

void setup_sem() {
    for (int i = 0; i < 2; ++i) {
        if (q.sem_init(&sem_pair[i], 0, 0) != 0) {
            bench_fail("sem_init failed");
        }
        // Both kinds of semaphore start with no units, so a wait in the ping-pong blocks until the
        // partner has posted.
        native_sem_pair[i] = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr);
    }
    bench_thread_errors = 0;
}

void teardown_sem() {
    for (int i = 0; i < 2; ++i) {
        if (q.sem_destroy(&sem_pair[i]) != 0) {
            bench_fail("sem_destroy failed");
        }
        CloseHandle(native_sem_pair[i]);
    }
}

int64_t quorv_post_trywait(uint32_t ops) {
    return bench_time(ops, "sem_post or sem_trywait failed", [](uint32_t) {
        // The count goes from 0 to 1 and back to 0 in each op, so the trywait finds the unit just
        // posted and the next op starts from the same state. No second thread takes part.
        int rc = q.sem_post(&sem_pair[0]);
        return rc | q.sem_trywait(&sem_pair[0]);
    });
}

int64_t native_release_poll(uint32_t ops) {
    return bench_time(ops, "ReleaseSemaphore or the zero wait failed", [](uint32_t) {
        int failed = !ReleaseSemaphore(native_sem_pair[0], 1, nullptr);
        return failed | (WaitForSingleObject(native_sem_pair[0], 0) != WAIT_OBJECT_0);
    });
}

// Thread 0 posts to 1 and waits on 0; thread 1 waits on 1 and posts to 0.
void quorv_sem_ping_pong_body(int index, uint32_t rounds) {
    // Thread 0 posts first and thread 1 waits first; if both began by waiting, with both counts at
    // 0, neither could go on. A failed call does not end the loop, because the partner's remaining
    // waits need the posts of the remaining rounds.
    int rc = 0;
    for (uint32_t i = 0; i < rounds; ++i) {
        if (index == 0) {
            rc |= q.sem_post(&sem_pair[1]);
            rc |= q.sem_wait(&sem_pair[0]);
        } else {
            rc |= q.sem_wait(&sem_pair[1]);
            rc |= q.sem_post(&sem_pair[0]);
        }
    }
    bench_note_thread_error(rc);
}

void native_sem_ping_pong_body(int index, uint32_t rounds) {
    int failed = 0;
    for (uint32_t i = 0; i < rounds; ++i) {
        if (index == 0) {
            failed |= !ReleaseSemaphore(native_sem_pair[1], 1, nullptr);
            failed |= WaitForSingleObject(native_sem_pair[0], INFINITE) != WAIT_OBJECT_0;
        } else {
            failed |= WaitForSingleObject(native_sem_pair[1], INFINITE) != WAIT_OBJECT_0;
            failed |= !ReleaseSemaphore(native_sem_pair[0], 1, nullptr);
        }
    }
    bench_note_thread_error(failed);
}

template <bool Quorv, void (*Body)(int, uint32_t)>
int64_t sem_ping_pong(uint32_t ops) {
    bench_thread_errors = 0;
    // A round is two hand-overs, one in each direction, so ops / 2 rounds make ops hand-overs. The
    // semaphores need no reset between runs: each got as many posts as waits and is back at 0.
    return bench_threads_failed(bench_run_threads(2, Quorv, ops / 2, Body),
                                "a semaphore call failed in a thread");
}

// ----------------------------------------------------------------- barriers

constexpr int barrier_threads = 4;
pthread_barrier_t barrier;
volatile LONG serial_count;

// Filled by native_barrier_available. setup_barrier and the timed body call through these pointers
// without testing them, so the availability check has to pass first; run_case makes it before the
// setup.
struct native_barrier_entries {
    BOOL(WINAPI *init)(SYNCHRONIZATION_BARRIER *, LONG, LONG);
    BOOL(WINAPI *enter)(SYNCHRONIZATION_BARRIER *, DWORD);
    BOOL(WINAPI *remove)(SYNCHRONIZATION_BARRIER *);
};
native_barrier_entries native_barrier_api;
SYNCHRONIZATION_BARRIER native_barrier;
DWORD native_barrier_flags;

// Windows 8 and later have synchronization barriers; they are looked up so
// that the program still starts where they are missing.
bool native_barrier_available(std::string *why) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto find = [&](const char *name) {
        return reinterpret_cast<void *>(GetProcAddress(kernel, name));
    };
    native_barrier_api.init = reinterpret_cast<decltype(native_barrier_api.init)>(
        find("InitializeSynchronizationBarrier"));
    native_barrier_api.enter = reinterpret_cast<decltype(native_barrier_api.enter)>(
        find("EnterSynchronizationBarrier"));
    native_barrier_api.remove = reinterpret_cast<decltype(native_barrier_api.remove)>(
        find("DeleteSynchronizationBarrier"));
    if (!native_barrier_api.init || !native_barrier_api.enter || !native_barrier_api.remove) {
        *why = "this system has no EnterSynchronizationBarrier";
        return false;
    }
    return true;
}

void setup_barrier() {
    if (q.pthread_barrier_init(&barrier, nullptr, barrier_threads) != 0) {
        bench_fail("pthread_barrier_init failed");
    }
    // A spin count of -1 leaves the number to the system. It matters for the row with flags of 0,
    // since the block-only flag makes waiters sleep without spinning.
    if (!native_barrier_api.init(&native_barrier, barrier_threads, -1)) {
        bench_fail("InitializeSynchronizationBarrier failed");
    }
    bench_thread_errors = 0;
}

void setup_barrier_blocking() {
    native_barrier_flags = SYNCHRONIZATION_BARRIER_FLAGS_BLOCK_ONLY;
    setup_barrier();
}

void setup_barrier_default() {
    native_barrier_flags = 0;
    setup_barrier();
}

void teardown_barrier() {
    if (q.pthread_barrier_destroy(&barrier) != 0) {
        bench_fail("pthread_barrier_destroy failed");
    }
    native_barrier_api.remove(&native_barrier);
}

// Where the system has no barrier of its own, the one a Win32 programmer
// writes: a generation count under an SRW lock, waited for on a condition
// variable; the last arrival starts the next generation and wakes all.
struct hand_made_barrier {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE turned = CONDITION_VARIABLE_INIT;
    int arrived = 0;
    unsigned generation = 0;
};
hand_made_barrier made_barrier;

void setup_hand_made_barrier() {
    // A fresh object puts arrived and generation back to 0. An SRW lock and a condition variable
    // hold nothing that must be released, so the teardown deals with the pthread barrier alone.
    made_barrier = hand_made_barrier();
    if (q.pthread_barrier_init(&barrier, nullptr, barrier_threads) != 0) {
        bench_fail("pthread_barrier_init failed");
    }
    bench_thread_errors = 0;
}

void teardown_hand_made_barrier() {
    if (q.pthread_barrier_destroy(&barrier) != 0) {
        bench_fail("pthread_barrier_destroy failed");
    }
}

// True for the last arrival of a cycle.
bool enter_hand_made_barrier() {
    hand_made_barrier &b = made_barrier;
    AcquireSRWLockExclusive(&b.lock);
    unsigned generation = b.generation;
    // With four threads the first three get 1, 2 and 3 and wait; the fourth gets 4, clears
    // arrived, moves generation from 0 to 1 and returns true. The clearing must precede the
    // release of the lock, as a freed thread may come straight back for the next cycle.
    if (++b.arrived == barrier_threads) {
        b.arrived = 0;
        ++b.generation;
        ReleaseSRWLockExclusive(&b.lock);
        // Waking after the release spares the woken threads a wait for a lock that the waker still
        // holds. No wake is missed, because generation changed under the lock: a thread either
        // sees the new value or is already asleep.
        WakeAllConditionVariable(&b.turned);
        return true;
    }
    // Waits on generation and not on arrived, which may already count the next cycle when a slow
    // thread wakes. generation cannot run further ahead meanwhile, since the next cycle needs this
    // thread too.
    while (generation == b.generation) {
        SleepConditionVariableSRW(&b.turned, &b.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&b.lock);
    return false;
}

void hand_made_barrier_body(int, uint32_t cycles) {
    for (uint32_t i = 0; i < cycles; ++i) {
        if (enter_hand_made_barrier()) {
            InterlockedIncrement(&serial_count);
        }
    }
}

void quorv_barrier_body(int, uint32_t cycles) {
    int failed = 0;
    for (uint32_t i = 0; i < cycles; ++i) {
        int rc = q.pthread_barrier_wait(&barrier);
        // PTHREAD_BARRIER_SERIAL_THREAD is a nonzero success value that one thread per cycle gets,
        // so it must stay out of failed. For the other threads a nonzero result is an error.
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) {
            InterlockedIncrement(&serial_count);
        } else {
            failed |= rc;
        }
    }
    bench_note_thread_error(failed);
}

void native_barrier_body(int, uint32_t cycles) {
    for (uint32_t i = 0; i < cycles; ++i) {
        // TRUE goes to one thread per cycle, the counterpart of the serial value. FALSE is the
        // normal answer for the other three, so it is not noted as an error.
        if (native_barrier_api.enter(&native_barrier, native_barrier_flags)) {
            InterlockedIncrement(&serial_count);
        }
    }
}

// One op is one cycle: every thread arrives once.
template <bool Quorv, void (*Body)(int, uint32_t)>
int64_t barrier_cycles(uint32_t ops) {
    serial_count = 0;
    bench_thread_errors = 0;
    int64_t elapsed = bench_run_threads(barrier_threads, Quorv, ops, Body);
    // Checks the barrier's behaviour as well as its time. With ops = 8 the four threads arrive 32
    // times in all, and exactly 8 of those arrivals must have been told that they were the serial
    // one.
    if (uint32_t(serial_count) != ops) {
        bench_fail("not one serial thread per cycle");
    }
    return bench_threads_failed(elapsed, "pthread_barrier_wait failed");
}

// -------------------------------------------------------- thread create+join

void *quorv_thread_routine(void *arg) {
    return arg;
}

unsigned __stdcall native_thread_routine(void *arg) {
    // A thread's exit code has 32 bits. The numbers passed in run up to ops, itself a uint32_t, so
    // the cast keeps them whole even where pointers have 64 bits.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
}

// Each thread returns its number; the sum shows every result was read.
int64_t check_sum(int64_t elapsed, uintptr_t sum, uint32_t ops) {
    // The sum of 1 to ops: for 8 threads, 8 * 9 / 2 = 36. It matches when the indexes given to the
    // lambda ran from 0 to ops - 1 and each result came back.
    uintptr_t expected = uintptr_t(ops) * (uintptr_t(ops) + 1) / 2;
    if (sum != expected) {
        bench_fail("a thread's result was lost");
    }
    bench_sink += sum;
    return elapsed;
}

int64_t quorv_create_join(uint32_t ops) {
    uintptr_t sum = 0;
    int64_t elapsed = bench_time(ops, "pthread_create or pthread_join failed", [&sum](uint32_t i) {
        pthread_t thread;
        void *result = nullptr;
        // The + 1 keeps the first thread's argument from being null, so a result that was not
        // delivered, which leaves null behind, shows in the sum for thread 0 too.
        int rc = q.pthread_create(&thread, nullptr, quorv_thread_routine,
                                  reinterpret_cast<void *>(uintptr_t(i) + 1));
        if (rc == 0) {
            rc = q.pthread_join(thread, &result);
        }
        sum += reinterpret_cast<uintptr_t>(result);
        return rc;
    });
    return check_sum(elapsed, sum, ops);
}

int64_t native_create_join(uint32_t ops) {
    uintptr_t sum = 0;
    int64_t elapsed = bench_time(ops, "_beginthreadex or the wait failed", [&sum](uint32_t i) {
        HANDLE thread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, native_thread_routine,
                           reinterpret_cast<void *>(uintptr_t(i) + 1), 0, nullptr));
        if (thread == nullptr) {
            return 1;
        }
        DWORD code = 0;
        // The wait comes first because GetExitCodeThread gives STILL_ACTIVE for a thread that
        // still runs. _beginthreadex leaves the handle to the caller, so each op closes its own.
        int failed = WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0;
        failed |= !GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        sum += code;
        return failed;
    });
    return check_sum(elapsed, sum, ops);
}

// ---------------------------------------------------------------------- once

pthread_once_t once = PTHREAD_ONCE_INIT;
// Neither control is put back to its initial state, so the routines run in the first call of the
// process and all later runs measure the path for a finished once.
INIT_ONCE native_once = INIT_ONCE_STATIC_INIT;
volatile LONG once_runs, native_once_runs;

void once_routine() {
    InterlockedIncrement(&once_runs);
}

BOOL CALLBACK native_once_routine(INIT_ONCE *, void *, void **) {
    InterlockedIncrement(&native_once_runs);
    return TRUE;
}

int64_t quorv_once_done(uint32_t ops) {
    if (q.pthread_once(&once, once_routine) != 0) {  // completes it, outside the timing
        bench_fail("pthread_once failed");
    }
    int64_t elapsed = bench_time(ops, "pthread_once failed",
                                 [](uint32_t) { return q.pthread_once(&once, once_routine); });
    // once_runs is not reset between runs, so this covers all the calls made so far: a second
    // execution in any run would make it 2.
    if (once_runs != 1) {
        bench_fail("the once routine ran more than once");
    }
    return elapsed;
}

int64_t native_once_done(uint32_t ops) {
    auto run_once = [](uint32_t) {
        return int(!InitOnceExecuteOnce(&native_once, native_once_routine, nullptr, nullptr));
    };
    if (run_once(0) != 0) {
        bench_fail("InitOnceExecuteOnce failed");
    }
    int64_t elapsed = bench_time(ops, "InitOnceExecuteOnce failed", run_once);
    if (native_once_runs != 1) {
        bench_fail("the native once routine ran more than once");
    }
    return elapsed;
}

// ------------------------------------------------ identity and thread data

pthread_key_t key_plain, key_with_destructor;
DWORD native_slot;
int value_a, value_b;

void no_op_destructor(void *) {
}

void setup_keys() {
    if (q.pthread_key_create(&key_plain, nullptr) != 0 ||
        q.pthread_key_create(&key_with_destructor, no_op_destructor) != 0 ||
        q.pthread_setspecific(key_plain, &value_a) != 0 ||
        q.pthread_setspecific(key_with_destructor, &value_a) != 0) {
        bench_fail("could not make the keys");
    }
    native_slot = TlsAlloc();
    TlsSetValue(native_slot, &value_a);
    q.pthread_self();  // the main thread's record exists before any timing
}

void teardown_keys() {
    // Clears this thread's values before the keys go, since deleting a key does not run its
    // destructor on values still stored.
    q.pthread_setspecific(key_plain, nullptr);
    q.pthread_setspecific(key_with_destructor, nullptr);
    if (q.pthread_key_delete(key_plain) != 0 || q.pthread_key_delete(key_with_destructor) != 0) {
        bench_fail("pthread_key_delete failed");
    }
    TlsFree(native_slot);
}

int64_t quorv_self(uint32_t ops) {
    return bench_time_values(ops, [](uint32_t) { return q.pthread_self(); });
}

int64_t native_tls_get(uint32_t ops) {
    return bench_time_values(ops, [](uint32_t) { return TlsGetValue(native_slot); });
}

int64_t quorv_get(uint32_t ops) {
    return bench_time_values(ops, [](uint32_t) { return q.pthread_getspecific(key_plain); });
}

// With the key as a template argument the lambda needs no capture, and one body serves both keys.
// It is the variable's address that is passed, because the key itself is not known until
// setup_keys has run.
template <pthread_key_t *Key>
int64_t quorv_set(uint32_t ops) {
    return bench_time(ops, "pthread_setspecific failed", [](uint32_t i) {
        // i = 0 stores &value_a and i = 1 stores &value_b, so each store in a run changes the
        // value left by the one before.
        return q.pthread_setspecific(*Key, (i & 1) ? &value_b : &value_a);
    });
}

int64_t native_tls_set(uint32_t ops) {
    return bench_time(ops, "TlsSetValue failed", [](uint32_t i) {
        return int(!TlsSetValue(native_slot, (i & 1) ? &value_b : &value_a));
    });
}

}  // namespace

void bench_add_wait_cases(std::vector<bench_case> *cases) {
    auto add = [&](const char *group, const char *op, const char *native, double target,
                   bool threaded, const char *needs, bench_run_fn quorv_run,
                   bench_run_fn native_run, void (*setup)(), void (*teardown)(),
                   bool (*native_available)(std::string *) = nullptr) {
        // bench_case is filled by position, so this order must follow its fields. native_available
        // is the lambda's last parameter so that it can default to null, which run_case takes to
        // mean that the native side needs no check.
        cases->push_back(bench_case{group, op, native, target, threaded, needs, native_available,
                                    quorv_run, native_run, setup, teardown});
    };
    // has_entries splits this list at spaces, and run_case skips the row if an entry is missing.
    // Adjacent literals join with nothing between them, so each one but the last has to end in a
    // space.
    constexpr const char *cond_needs =
        "pthread_cond_init pthread_cond_destroy pthread_cond_signal pthread_cond_broadcast "
        "pthread_cond_wait pthread_mutex_init pthread_mutex_destroy pthread_mutex_lock "
        "pthread_mutex_unlock";
    add("cond", "signal, no waiter", "WakeConditionVariable", 1.5, false, cond_needs,
        quorv_signal, native_wake, setup_cond, teardown_cond);
    add("cond", "broadcast, no waiter", "WakeAllConditionVariable", 0, false, cond_needs,
        quorv_broadcast, native_wake_all, setup_cond, teardown_cond);
    add("cond", "mutex+cond ping-pong, per hand-over", "SRW lock+CONDITION_VARIABLE", 1.5, true,
        cond_needs, ping_pong<true, quorv_ping_pong_body>, ping_pong<false, native_ping_pong_body>,
        setup_cond, teardown_cond);
    // back() is the row added just before, so this line has to follow its add call directly.
    cases->back().fallback_target = 3;
    add("cond", "broadcast to 8 waiters, each re-locks and steps, per round",
        "SRW lock+CONDITION_VARIABLE", 1.5, true, cond_needs,
        broadcast_rounds<true, quorv_broadcast_body>, broadcast_rounds<false, native_broadcast_body>,
        setup_broadcast, teardown_broadcast);
    cases->back().fallback_target = 3;

    constexpr const char *sem_needs = "sem_init sem_destroy sem_post sem_trywait sem_wait";
    // Names its own entries rather than sem_needs, so the row still runs with a DLL that lacks
    // sem_wait.
    add("sem", "post+trywait", "ReleaseSemaphore+WaitForSingleObject(0)", 1.3, false,
        "sem_init sem_destroy sem_post sem_trywait",
        quorv_post_trywait, native_release_poll, setup_sem, teardown_sem);
    add("sem", "post/wait ping-pong, per hand-over", "ReleaseSemaphore/WaitForSingleObject", 1.3,
        true, sem_needs, sem_ping_pong<true, quorv_sem_ping_pong_body>,
        sem_ping_pong<false, native_sem_ping_pong_body>, setup_sem, teardown_sem);

    constexpr const char *barrier_needs =
        "pthread_barrier_init pthread_barrier_destroy pthread_barrier_wait";
    add("barrier", "cycle, 4 threads", "EnterSynchronizationBarrier, block only", 0, true,
        barrier_needs, barrier_cycles<true, quorv_barrier_body>,
        barrier_cycles<false, native_barrier_body>, setup_barrier_blocking, teardown_barrier,
        native_barrier_available);
    add("barrier", "cycle, 4 threads", "EnterSynchronizationBarrier, default spin", 0, true,
        barrier_needs, barrier_cycles<true, quorv_barrier_body>,
        barrier_cycles<false, native_barrier_body>, setup_barrier_default, teardown_barrier,
        native_barrier_available);

    // Needs no barrier from the system, so it passes no availability check and still runs where
    // the two rows above are skipped.
    add("barrier", "cycle, 4 threads", "SRW lock+CONDITION_VARIABLE, hand-made", 1.5, true,
        barrier_needs, barrier_cycles<true, quorv_barrier_body>,
        barrier_cycles<false, hand_made_barrier_body>, setup_hand_made_barrier,
        teardown_hand_made_barrier);

    // One thread does all the calling, so the row counts as single-threaded and gets the shorter
    // samples and the larger number of them.
    add("thread", "create+join", "_beginthreadex+WaitForSingleObject+CloseHandle", 1.3, false,
        "pthread_create pthread_join", quorv_create_join, native_create_join, nullptr, nullptr);
    add("once", "once, after completion", "InitOnceExecuteOnce", 1.5, false, "pthread_once",
        quorv_once_done, native_once_done, nullptr, nullptr);

    constexpr const char *key_needs =
        "pthread_self pthread_key_create pthread_key_delete pthread_getspecific "
        "pthread_setspecific";
    add("tls", "pthread_self", "TlsGetValue", 1.3, false, key_needs, quorv_self, native_tls_get,
        setup_keys, teardown_keys);
    add("tls", "getspecific", "TlsGetValue", 1.3, false, key_needs, quorv_get, native_tls_get,
        setup_keys, teardown_keys);
    add("tls", "setspecific", "TlsSetValue", 1.3, false, key_needs, quorv_set<&key_plain>,
        native_tls_set, setup_keys, teardown_keys);
    add("tls", "setspecific, key with destructor", "TlsSetValue", 1.3, false, key_needs,
        quorv_set<&key_with_destructor>, native_tls_set, setup_keys, teardown_keys);
}
