// Lock cases: mutexes of each kind, trylock and timed lock, contended
// mutexes, read-write locks and spin locks, against critical sections, SRW
// locks, a kernel mutex and a bare compare-exchange loop.
#include "bench.h"

#include <algorithm>

#include <intrin.h>

namespace {

// --------------------------------------------------------------- the objects

pthread_mutex_t mutex_of_kind[3];
// The native sections and the kernel mutex are made by setup_mutexes and released by
// teardown_mutexes, so the rows that use them must be registered with that pair or with a pair
// that calls it.
CRITICAL_SECTION section;
// Initialised statically and needs no destruction, which is why the read-write rows can use it as
// their native side although their setup never mentions it.
SRWLOCK srw = SRWLOCK_INIT;
// Unnamed, so it is private to the process. It serves the timed-lock row whose native side is a
// wait with a timeout.
HANDLE kernel_mutex;
pthread_rwlock_t rwlock;
pthread_spinlock_t spin;
// The hand-written lock's whole state: 0 is free, 1 is held.
volatile LONG spin_word;
// An absolute time, not a duration, so it has to be computed afresh in each setup.
struct timespec far_deadline;

// Written only under the lock being measured; a lost update shows that the
// lock let two threads in.
volatile LONG shared_counter;

// Makes all three kinds whichever row is about to run. The index doubles as the type passed to
// settype: 0 is the row list's normal, 1 its recursive and 2 its errorcheck, so the template
// argument Kind picks the matching mutex.
void setup_mutexes() {
    for (int kind = 0; kind < 3; ++kind) {
        pthread_mutexattr_t attr;
        // Results are ORed, so rc is nonzero when at least one of the four calls failed. The
        // combined value is no longer a particular error code and is only good for a test against
        // 0.
        int rc = q.pthread_mutexattr_init(&attr);
        rc |= q.pthread_mutexattr_settype(&attr, kind);
        rc |= q.pthread_mutex_init(&mutex_of_kind[kind], &attr);
        rc |= q.pthread_mutexattr_destroy(&attr);
        if (rc != 0) {
            bench_fail("could not make the mutexes");
        }
    }
    InitializeCriticalSection(&section);
    // FALSE leaves the mutex unowned, so the first timed wait acquires it rather than adding to a
    // hold left over from setup.
    kernel_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    // An hour ahead, so that the timed calls take a free lock and do not run into the deadline.
    // The kernel mutex row waits with the same limit.
    far_deadline = bench_deadline_in(3600);
    shared_counter = 0;
    bench_thread_errors = 0;
}

void teardown_mutexes() {
    for (pthread_mutex_t &m : mutex_of_kind) {
        if (q.pthread_mutex_destroy(&m) != 0) {
            bench_fail("pthread_mutex_destroy failed");
        }
    }
    DeleteCriticalSection(&section);
    CloseHandle(kernel_mutex);
}

// Rows with more threads than processors: the process keeps to two of its
// processors for the row (its threads, and those it starts, follow the
// process's mask).
DWORD_PTR mask_before;

// Narrows the process mask to the two lowest processors it already has. The mutexes come from the
// ordinary setup, so the row differs from the plain 8-thread one only in where its threads may
// run.
void setup_mutexes_on_two() {
    setup_mutexes();
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        bench_fail("GetProcessAffinityMask failed");
        return;
    }
    // Must be saved before the mask is narrowed, because the teardown puts this value back.
    mask_before = process;
    DWORD_PTR two = 0;
    int found = 0;
    // Walks up from bit 0 and keeps the first two set bits. A process mask of binary 1101 gives
    // 0101: bit 0 is taken, bit 1 is skipped, bit 2 is taken and the loop ends. With fewer than
    // two bits set, the shift finally drops the bit off the top, bit becomes 0 and the loop ends
    // with found below 2.
    for (DWORD_PTR bit = 1; bit != 0 && found < 2; bit <<= 1) {
        if ((process & bit) != 0) {
            two |= bit;
            ++found;
        }
    }
    // A process confined to one processor fails the row, since a figure labelled as two processors
    // would mean something else there.
    if (found < 2 || !SetProcessAffinityMask(GetCurrentProcess(), two)) {
        bench_fail("could not keep the process to two processors");
    }
}

void teardown_mutexes_on_two() {
    // Restores the full mask so that the narrowing does not leak into the rows that follow.
    SetProcessAffinityMask(GetCurrentProcess(), mask_before);
    teardown_mutexes();
}

// Makes only the quorv side, with default attributes. The native side is the statically
// initialised srw.
void setup_rwlock() {
    if (q.pthread_rwlock_init(&rwlock, nullptr) != 0) {
        bench_fail("pthread_rwlock_init failed");
    }
    shared_counter = 0;
    bench_thread_errors = 0;
}

// A lock that lets readers in while writers wait.
void setup_rwlock_readers() {
    pthread_rwlockattr_t attr = nullptr;
    // The order matters: the kind is stored in the attribute object, which the lock's init then
    // reads. The first failing step ends the chain, so one message covers all three.
    if (q.pthread_rwlockattr_init(&attr) != 0 ||
        q.pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP) != 0 ||
        q.pthread_rwlock_init(&rwlock, &attr) != 0) {
        bench_fail("a reader-preferring pthread_rwlock_init failed");
    }
    q.pthread_rwlockattr_destroy(&attr);
    shared_counter = 0;
    bench_thread_errors = 0;
}

void teardown_rwlock() {
    if (q.pthread_rwlock_destroy(&rwlock) != 0) {
        bench_fail("pthread_rwlock_destroy failed");
    }
}

// Prepares both sides: quorv's lock through its init, the bare loop's by storing 0, its free
// state.
void setup_spin() {
    if (q.pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE) != 0) {
        bench_fail("pthread_spin_init failed");
    }
    spin_word = 0;
    shared_counter = 0;
    bench_thread_errors = 0;
}

void teardown_spin() {
    if (q.pthread_spin_destroy(&spin) != 0) {
        bench_fail("pthread_spin_destroy failed");
    }
}

// ------------------------------------------------------- uncontended mutexes

template <int Kind>
int64_t quorv_lock_unlock(uint32_t ops) {
    // The address is worked out once, outside the timing, and the lambda carries it by value, so
    // the loop does not index the array on each operation.
    pthread_mutex_t *m = &mutex_of_kind[Kind];
    return bench_time(ops, "pthread_mutex_lock or _unlock failed", [m](uint32_t) {
        // Lock and unlock are separate statements on purpose. In a single expression joined by |
        // the language would not fix which call runs first.
        int rc = q.pthread_mutex_lock(m);
        return rc | q.pthread_mutex_unlock(m);
    });
}

int64_t section_enter_leave(uint32_t ops) {
    // Entering and leaving return nothing, so the lambda yields 0 every time and the empty failure
    // text is never reported.
    return bench_time(ops, "", [](uint32_t) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
        return 0;
    });
}

int64_t srw_exclusive(uint32_t ops) {
    return bench_time(ops, "", [](uint32_t) {
        AcquireSRWLockExclusive(&srw);
        ReleaseSRWLockExclusive(&srw);
        return 0;
    });
}

int64_t quorv_trylock_unlock(uint32_t ops) {
    // The mutex constant serves as an array index here, so it relies on the type numbers being the
    // indices that setup_mutexes used.
    pthread_mutex_t *m = &mutex_of_kind[PTHREAD_MUTEX_NORMAL];
    return bench_time(ops, "pthread_mutex_trylock or _unlock failed", [m](uint32_t) {
        int rc = q.pthread_mutex_trylock(m);
        return rc | q.pthread_mutex_unlock(m);
    });
}

int64_t section_try_leave(uint32_t ops) {
    return bench_time(ops, "TryEnterCriticalSection failed", [](uint32_t) {
        // The native call returns nonzero on success, whereas bench_time takes nonzero as an
        // error, hence the negation.
        int failed = !TryEnterCriticalSection(&section);
        LeaveCriticalSection(&section);
        return failed;
    });
}

int64_t srw_try_exclusive(uint32_t ops) {
    return bench_time(ops, "TryAcquireSRWLockExclusive failed", [](uint32_t) {
        int failed = !TryAcquireSRWLockExclusive(&srw);
        ReleaseSRWLockExclusive(&srw);
        return failed;
    });
}

int64_t quorv_timedlock_unlock(uint32_t ops) {
    pthread_mutex_t *m = &mutex_of_kind[PTHREAD_MUTEX_NORMAL];
    return bench_time(ops, "pthread_mutex_timedlock or _unlock failed", [m](uint32_t) {
        // Each operation releases the mutex before the next one starts, so the lock is free when
        // asked for. A timeout would come back as a nonzero result and fail the run.
        int rc = q.pthread_mutex_timedlock(m, &far_deadline);
        return rc | q.pthread_mutex_unlock(m);
    });
}

int64_t kernel_mutex_wait_release(uint32_t ops) {
    return bench_time(ops, "kernel mutex wait or release failed", [](uint32_t) {
        // 3,600,000 ms, the same hour as far_deadline. Anything but WAIT_OBJECT_0 counts as a
        // failure, so a timeout or an abandoned mutex does too.
        int failed = WaitForSingleObject(kernel_mutex, 3600 * 1000) != WAIT_OBJECT_0;
        return failed | !ReleaseMutex(kernel_mutex);
    });
}

// --------------------------------------------------------- contended mutexes
//
// Every thread does its share of short critical sections (one increment
// of a shared counter) on the same lock; ns/op is the total time divided
// by all the critical sections of all threads: the inverse of throughput.
// Each acquisition is timed with the time-stamp counter on both sides, for
// the worst-wait column: what the throughput costs in fairness.

int64_t check_counter(int64_t elapsed, uint32_t expected, const char *what) {
    // expected is the number of increments the threads say they made, not the number asked for, so
    // a run cut short by the clock still balances.
    if (uint32_t(shared_counter) != expected) {
        bench_fail("lost updates: the lock let two threads in at once");
    }
    // Checked even after a lost update has been found. Since bench_fail keeps the first message
    // only, the lost update is the one reported.
    return bench_threads_failed(elapsed, what);
}

void quorv_contended_body(int, uint32_t ops) {
    pthread_mutex_t *m = &mutex_of_kind[PTHREAD_MUTEX_NORMAL];
    int rc = 0;
    uint32_t i = 0;
    int64_t worst = 0;
    // Both ways out leave i equal to the operations completed. When the clock stops the loop at i
    // = 255, operations 0 to 254 have run, which makes 255.
    for (; i < ops && !bench_out_of_time(i); ++i) {
        // Read just before the call, so the interval covers the whole acquisition, including its
        // fixed cost when the lock is free.
        int64_t asked = bench_cycles();
        rc |= q.pthread_mutex_lock(m);
        // Kept in a local variable, so the threads do not share a further cache line while the
        // lock is measured. The update happens with the lock held, as it does in the native
        // bodies, so both sides carry the same extra work.
        worst = std::max(worst, bench_cycles() - asked);
        // Deliberately a plain read, add and write, not an interlocked increment. If two threads
        // were inside together, both could read 41 and both store 42, and the total would end up
        // one short.
        shared_counter = shared_counter + 1;
        rc |= q.pthread_mutex_unlock(m);
    }
    // Only the quorv body reports errors: the native acquire and release calls in its counterparts
    // return nothing to check.
    bench_note_thread_error(rc);
    bench_note_worst_wait(worst);
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

void section_contended_body(int, uint32_t ops) {
    uint32_t i = 0;
    int64_t worst = 0;
    for (; i < ops && !bench_out_of_time(i); ++i) {
        int64_t asked = bench_cycles();
        EnterCriticalSection(&section);
        worst = std::max(worst, bench_cycles() - asked);
        shared_counter = shared_counter + 1;
        LeaveCriticalSection(&section);
    }
    bench_note_worst_wait(worst);
    // Added once after the loop, since an interlocked add per operation would itself be a
    // contended access. The total must be complete before contended compares it, which holds
    // because bench_run_threads returns after the last thread has finished.
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

void srw_contended_body(int, uint32_t ops) {
    uint32_t i = 0;
    int64_t worst = 0;
    for (; i < ops && !bench_out_of_time(i); ++i) {
        int64_t asked = bench_cycles();
        AcquireSRWLockExclusive(&srw);
        worst = std::max(worst, bench_cycles() - asked);
        shared_counter = shared_counter + 1;
        ReleaseSRWLockExclusive(&srw);
    }
    bench_note_worst_wait(worst);
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

// A bench_run_fn receives nothing but ops, so the thread count, the side and the body are fixed as
// template arguments, and each combination becomes a plain function the table can point to. Quorv
// must match Body: it makes each thread create its thread record before the timing starts.
template <int Threads, bool Quorv, void (*Body)(int, uint32_t)>
int64_t contended(uint32_t ops) {
    // Reset for every run, not just in setup: a count left from an earlier sample would make the
    // comparison fail. Setting bench_ops_done to 0 also replaces the runner's -1, which would mean
    // that all operations were done.
    shared_counter = 0;
    bench_thread_errors = 0;
    bench_ops_done = 0;
    // The division drops a remainder: 1003 operations on 8 threads give 125 each, 1000 in all. The
    // check still holds because bench_ops_done counts what really ran.
    int64_t elapsed = bench_run_threads(Threads, Quorv, ops / Threads, Body);
    return check_counter(elapsed, uint32_t(bench_ops_done), "a lock call failed in a thread");
}

// --------------------------------------------------------- read-write locks

int64_t quorv_read(uint32_t ops) {
    // One thread takes and releases the read lock with nobody competing, so this measures the bare
    // cost of the path and not how well readers share.
    return bench_time(ops, "pthread_rwlock_rdlock or _unlock failed", [](uint32_t) {
        int rc = q.pthread_rwlock_rdlock(&rwlock);
        return rc | q.pthread_rwlock_unlock(&rwlock);
    });
}

int64_t srw_shared(uint32_t ops) {
    return bench_time(ops, "", [](uint32_t) {
        AcquireSRWLockShared(&srw);
        ReleaseSRWLockShared(&srw);
        return 0;
    });
}

int64_t quorv_write(uint32_t ops) {
    return bench_time(ops, "pthread_rwlock_wrlock or _unlock failed", [](uint32_t) {
        int rc = q.pthread_rwlock_wrlock(&rwlock);
        return rc | q.pthread_rwlock_unlock(&rwlock);
    });
}

// One write in every 16 operations, the rest reads of the shared counter.
constexpr uint32_t write_every = 16;

uint32_t writes_in(uint32_t ops) {
    // Rounds up, because a thread writes at i = 0, 16, 32 and so on. For 100 operations that is
    // 115 / 16 = 7, the writes at 0 through 96; for 0 operations it is 15 / 16 = 0.
    return (ops + write_every - 1) / write_every;
}

volatile LONG expected_writes;  // the writes the threads made, all told

void quorv_mix_body(int, uint32_t ops) {
    int rc = 0;
    uintptr_t seen = 0;
    uint32_t i = 0;
    for (; i < ops && !bench_out_of_time(i); ++i) {
        // Each thread's first operation is a write, so the released threads begin by competing for
        // exclusive access.
        if (i % write_every == 0) {
            rc |= q.pthread_rwlock_wrlock(&rwlock);
            shared_counter = shared_counter + 1;
        } else {
            rc |= q.pthread_rwlock_rdlock(&rwlock);
            // Gives the reader real work on the data that writers change; the sum goes to
            // bench_sink so that the reads count as used.
            seen += uintptr_t(shared_counter);
        }
        rc |= q.pthread_rwlock_unlock(&rwlock);
    }
    bench_sink += seen;
    bench_note_thread_error(rc);
    // Derived from i after the loop, not counted inside it. This must stay in step with the test
    // that chooses writes, otherwise check_counter would report lost updates for a correct lock.
    InterlockedExchangeAdd(&expected_writes, LONG(writes_in(i)));
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

void srw_mix_body(int, uint32_t ops) {
    uintptr_t seen = 0;
    uint32_t i = 0;
    for (; i < ops && !bench_out_of_time(i); ++i) {
        if (i % write_every == 0) {
            AcquireSRWLockExclusive(&srw);
            shared_counter = shared_counter + 1;
            ReleaseSRWLockExclusive(&srw);
        } else {
            AcquireSRWLockShared(&srw);
            seen += uintptr_t(shared_counter);
            ReleaseSRWLockShared(&srw);
        }
    }
    bench_sink += seen;
    InterlockedExchangeAdd(&expected_writes, LONG(writes_in(i)));
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

template <bool Quorv, void (*Body)(int, uint32_t)>
int64_t read_mostly(uint32_t ops) {
    // 400 operations become 100 per thread, each making 7 writes, so the counter has to reach 28.
    constexpr int threads = 4;
    shared_counter = 0;
    bench_thread_errors = 0;
    bench_ops_done = 0;
    expected_writes = 0;
    int64_t elapsed = bench_run_threads(threads, Quorv, ops / threads, Body);
    // Compared with the writes rather than bench_ops_done, because reads leave the counter as it
    // was.
    return check_counter(elapsed, uint32_t(expected_writes),
                         "a read-write lock call failed in a thread");
}

// ---------------------------------------------------------------- spin locks
//
// The native side is the loop a programmer writes by hand: compare-exchange
// until it succeeds, without pause, and an interlocked store to release.

inline void bare_spin_lock() {
    // The call returns the value it found. 0 means this thread changed the word from 0 to 1 and
    // now owns the lock; 1 means another holder, and the loop tries again.
    while (InterlockedCompareExchange(&spin_word, 1, 0) != 0) {
    }
}

inline void bare_spin_unlock() {
    // An interlocked exchange is also a full memory barrier, so writes made under the lock are
    // visible before the word reads as free.
    InterlockedExchange(&spin_word, 0);
}

int64_t quorv_spin_lock_unlock(uint32_t ops) {
    return bench_time(ops, "pthread_spin_lock or _unlock failed", [](uint32_t) {
        int rc = q.pthread_spin_lock(&spin);
        return rc | q.pthread_spin_unlock(&spin);
    });
}

int64_t bare_spin_lock_unlock(uint32_t ops) {
    return bench_time(ops, "", [](uint32_t) {
        bare_spin_lock();
        bare_spin_unlock();
        return 0;
    });
}

void quorv_spin_body(int, uint32_t ops) {
    int rc = 0;
    uint32_t i = 0;
    // No cycle counts are taken here, unlike in the mutex bodies: the spin rows leave worst_wait
    // off and report throughput alone.
    for (; i < ops && !bench_out_of_time(i); ++i) {
        rc |= q.pthread_spin_lock(&spin);
        shared_counter = shared_counter + 1;
        rc |= q.pthread_spin_unlock(&spin);
    }
    bench_note_thread_error(rc);
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

void bare_spin_body(int, uint32_t ops) {
    uint32_t i = 0;
    for (; i < ops && !bench_out_of_time(i); ++i) {
        bare_spin_lock();
        shared_counter = shared_counter + 1;
        bare_spin_unlock();
    }
    InterlockedExchangeAdd(&bench_ops_done, LONG(i));
}

// ------------------------------------------- the same with the checking mode
//
// The objects of the copy loaded with the mode on (qc), beside the
// ordinary ones that the native side's setup makes.
pthread_mutex_t checked_mutex[2];
// These objects must be made, used and destroyed through qc alone. The second copy is a library of
// its own with its own data, so mixing in calls through q would cross from one to the other.
pthread_rwlock_t checked_rwlock;
pthread_spinlock_t checked_spin;

// Runs the ordinary setup first because the native side of these rows needs section. Only kinds 0
// and 1 are made for the checked copy, as no row measures the errorcheck kind with checking on.
void setup_checked() {
    setup_mutexes();
    for (int kind = 0; kind < 2; ++kind) {
        pthread_mutexattr_t attr;
        int rc = qc.pthread_mutexattr_init(&attr);
        rc |= qc.pthread_mutexattr_settype(&attr, kind);
        rc |= qc.pthread_mutex_init(&checked_mutex[kind], &attr);
        rc |= qc.pthread_mutexattr_destroy(&attr);
        if (rc != 0) {
            bench_fail("could not make the mutexes of the checked copy");
        }
    }
    // One message covers both locks; if the read-write lock cannot be made, the spin lock is not
    // attempted.
    if (qc.pthread_rwlock_init(&checked_rwlock, nullptr) != 0 ||
        qc.pthread_spin_init(&checked_spin, PTHREAD_PROCESS_PRIVATE) != 0) {
        bench_fail("could not make the locks of the checked copy");
    }
}

void teardown_checked() {
    teardown_mutexes();
    // The bitwise | makes both destroy calls run even when one fails, where || would stop at the
    // first error.
    int rc = qc.pthread_mutex_destroy(&checked_mutex[0]) | qc.pthread_mutex_destroy(&checked_mutex[1]);
    rc |= qc.pthread_rwlock_destroy(&checked_rwlock) | qc.pthread_spin_destroy(&checked_spin);
    if (rc != 0) {
        bench_fail("could not destroy the locks of the checked copy");
    }
}

template <int Kind>
int64_t checked_lock_unlock(uint32_t ops) {
    pthread_mutex_t *m = &checked_mutex[Kind];
    return bench_time(ops, "pthread_mutex_lock or _unlock failed (checking on)", [m](uint32_t) {
        int rc = qc.pthread_mutex_lock(m);
        return rc | qc.pthread_mutex_unlock(m);
    });
}

int64_t checked_write_unlock(uint32_t ops) {
    return bench_time(ops, "pthread_rwlock_wrlock or _unlock failed (checking on)", [](uint32_t) {
        int rc = qc.pthread_rwlock_wrlock(&checked_rwlock);
        return rc | qc.pthread_rwlock_unlock(&checked_rwlock);
    });
}

int64_t checked_spin_lock_unlock(uint32_t ops) {
    return bench_time(ops, "pthread_spin_lock or _unlock failed (checking on)", [](uint32_t) {
        int rc = qc.pthread_spin_lock(&checked_spin);
        return rc | qc.pthread_spin_unlock(&checked_spin);
    });
}

// A second mutex held while the first is taken: an order looked up in the
// graph on every lock.
int64_t checked_nested_lock_unlock(uint32_t ops) {
    // The order is the same each time, 0 then 1, and the release runs in reverse. Kind 0 is the
    // outer mutex and kind 1, the recursive one, the inner, so one operation here is two lock and
    // unlock pairs.
    return bench_time(ops, "nested pthread_mutex_lock or _unlock failed (checking on)", [](uint32_t) {
        int rc = qc.pthread_mutex_lock(&checked_mutex[0]);
        rc |= qc.pthread_mutex_lock(&checked_mutex[1]);
        rc |= qc.pthread_mutex_unlock(&checked_mutex[1]);
        return rc | qc.pthread_mutex_unlock(&checked_mutex[0]);
    });
}

int64_t section_nested_enter_leave(uint32_t ops) {
    // The shared setup makes only one section, so the inner one lives here and is kept between
    // runs.
    static CRITICAL_SECTION inner;
    // The comma expression runs the initialisation and yields true, and a static initialiser runs
    // once, on the first call. It stands ahead of bench_time, so its cost stays outside the
    // timing.
    static bool made = (InitializeCriticalSection(&inner), true);
    (void)made;
    return bench_time(ops, "", [](uint32_t) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&inner);
        LeaveCriticalSection(&inner);
        LeaveCriticalSection(&section);
        return 0;
    });
}

// ------------------------------------------------------------------ the list

constexpr const char *mutex_needs =
    "pthread_mutexattr_init pthread_mutexattr_settype pthread_mutexattr_destroy "
    "pthread_mutex_init pthread_mutex_destroy pthread_mutex_lock pthread_mutex_unlock";
// The needs lists name the entries that setup and teardown call as well as the timed ones. A
// missing entry is a null pointer in q, so one left off a list would be called through null
// instead of turning the row into n/a.
constexpr const char *rwlock_needs =
    "pthread_rwlock_init pthread_rwlock_destroy pthread_rwlock_rdlock pthread_rwlock_wrlock "
    "pthread_rwlock_unlock";
// Kept apart from the plain list so that a DLL without the attribute functions loses only the
// reader-preferring row.
constexpr const char *rwlock_readers_needs =
    "pthread_rwlock_init pthread_rwlock_destroy pthread_rwlock_rdlock pthread_rwlock_wrlock "
    "pthread_rwlock_unlock pthread_rwlockattr_init pthread_rwlockattr_setkind_np "
    "pthread_rwlockattr_destroy";
constexpr const char *spin_needs =
    "pthread_spin_init pthread_spin_destroy pthread_spin_lock pthread_spin_unlock";

}  // namespace

// Appends the rows in the order written here. Pairing the same quorv function with different
// native ones gives separate rows, each with its own ratio.
void bench_add_lock_cases(std::vector<bench_case> *cases) {
    constexpr const char *cs = "Enter+LeaveCriticalSection";
    constexpr const char *srw_x = "Acquire+ReleaseSRWLockExclusive";
    auto add = [&](const char *group, const char *op, const char *native, double target,
                   bool threaded, const char *needs, bench_run_fn quorv_run,
                   bench_run_fn native_run, void (*setup)(), void (*teardown)()) {
        // The nullptr is native_available: these rows make no availability check. The fields left
        // out keep their defaults, so fallback_target is 0 and worst_wait is false unless changed
        // afterwards.
        cases->push_back(bench_case{group, op, native, target, threaded, needs, nullptr,
                                    quorv_run, native_run, setup, teardown});
    };
    auto mutexes = [&](const char *op, const char *native, double target, bool threaded,
                       const char *needs, bench_run_fn quorv_run, bench_run_fn native_run) {
        add("mutex", op, native, target, threaded, needs, quorv_run, native_run, setup_mutexes,
            teardown_mutexes);
    };
    mutexes("lock+unlock, normal", cs, 1.5, false, mutex_needs, quorv_lock_unlock<0>,
            section_enter_leave);
    mutexes("lock+unlock, recursive", cs, 2, false, mutex_needs, quorv_lock_unlock<1>,
            section_enter_leave);
    mutexes("lock+unlock, errorcheck", cs, 2, false, mutex_needs, quorv_lock_unlock<2>,
            section_enter_leave);
    mutexes("lock+unlock, normal", srw_x, 0, false, mutex_needs, quorv_lock_unlock<0>,
            srw_exclusive);
    // The checking mode's cost: the same operations in a copy of the DLL
    // loaded with QUORV_CHECK=1 (no target: the mode is for finding faults).
    auto checked = [&](const char *op, bench_run_fn quorv_run, bench_run_fn native_run) {
        // The availability hook is used here for the quorv side: it tells whether the checked copy
        // could be loaded. mutex_needs still applies to q, because setup_checked also makes the
        // ordinary mutexes.
        cases->push_back(bench_case{"check", op, cs, 0, false, mutex_needs, bench_checked_available,
                                    quorv_run, native_run, setup_checked, teardown_checked});
    };
    checked("mutex lock+unlock, normal, checking on", checked_lock_unlock<0>, section_enter_leave);
    checked("mutex lock+unlock, recursive, checking on", checked_lock_unlock<1>, section_enter_leave);
    checked("rwlock write lock+unlock, checking on", checked_write_unlock, section_enter_leave);
    checked("spin lock+unlock, checking on", checked_spin_lock_unlock, section_enter_leave);
    // Set against nested sections, so that both sides do two pairs per operation and the ratio
    // stays comparable.
    checked("two nested mutexes lock+unlock, checking on", checked_nested_lock_unlock,
            section_nested_enter_leave);
    mutexes("lock+unlock, recursive", srw_x, 0, false, mutex_needs, quorv_lock_unlock<1>,
            srw_exclusive);
    mutexes("lock+unlock, errorcheck", srw_x, 0, false, mutex_needs, quorv_lock_unlock<2>,
            srw_exclusive);
    // Names trylock in place of lock, so a DLL lacking one of them loses only the rows that call
    // it.
    constexpr const char *try_needs =
        "pthread_mutexattr_init pthread_mutexattr_settype pthread_mutexattr_destroy "
        "pthread_mutex_init pthread_mutex_destroy pthread_mutex_trylock pthread_mutex_unlock";
    mutexes("trylock+unlock, normal", "TryEnterCriticalSection+Leave", 0, false, try_needs,
            quorv_trylock_unlock, section_try_leave);
    mutexes("trylock+unlock, normal", "TryAcquire+ReleaseSRWLockExclusive", 0, false, try_needs,
            quorv_trylock_unlock, srw_try_exclusive);
    constexpr const char *timed_needs =
        "pthread_mutexattr_init pthread_mutexattr_settype pthread_mutexattr_destroy "
        "pthread_mutex_init pthread_mutex_destroy pthread_mutex_timedlock pthread_mutex_unlock";
    mutexes("timedlock+unlock, normal", cs, 0, false, timed_needs, quorv_timedlock_unlock,
            section_enter_leave);
    mutexes("timedlock+unlock, normal", "WaitForSingleObject(timeout)+ReleaseMutex", 0,
            false, timed_needs, quorv_timedlock_unlock, kernel_mutex_wait_release);
    // Contended: at most 1.5 against either native lock, 3 on the parking table.
    auto contended_row = [&](const char *op, const char *native, bench_run_fn quorv_run,
                             bench_run_fn native_run) {
        mutexes(op, native, 1.5, true, mutex_needs, quorv_run, native_run);
        // back() is the row that mutexes has just appended, so these assignments must directly
        // follow that call.
        cases->back().fallback_target = 3;
        cases->back().worst_wait = true;
    };
    contended_row("contended, 2 threads", cs, contended<2, true, quorv_contended_body>,
                  contended<2, false, section_contended_body>);
    contended_row("contended, 4 threads", cs, contended<4, true, quorv_contended_body>,
                  contended<4, false, section_contended_body>);
    contended_row("contended, 8 threads", cs, contended<8, true, quorv_contended_body>,
                  contended<8, false, section_contended_body>);
    contended_row("contended, 2 threads", srw_x, contended<2, true, quorv_contended_body>,
                  contended<2, false, srw_contended_body>);
    contended_row("contended, 4 threads", srw_x, contended<4, true, quorv_contended_body>,
                  contended<4, false, srw_contended_body>);
    contended_row("contended, 8 threads", srw_x, contended<8, true, quorv_contended_body>,
                  contended<8, false, srw_contended_body>);
    // Four threads a processor: what waiting costs when the threads that
    // wait compete for processors with the ones that hold the lock.
    auto oversubscribed_row = [&](const char *native, bench_run_fn quorv_run,
                                  bench_run_fn native_run) {
        // Calls add directly because mutexes would install the ordinary setup, without the
        // narrowed processor mask.
        add("mutex", "contended, 8 threads on 2 processors", native, 1.5, true, mutex_needs,
            quorv_run, native_run, setup_mutexes_on_two, teardown_mutexes_on_two);
        cases->back().fallback_target = 3;
        cases->back().worst_wait = true;
    };
    oversubscribed_row(cs, contended<8, true, quorv_contended_body>,
                       contended<8, false, section_contended_body>);
    oversubscribed_row(srw_x, contended<8, true, quorv_contended_body>,
                       contended<8, false, srw_contended_body>);

    add("rwlock", "rdlock+unlock", "Acquire+ReleaseSRWLockShared", 2, false, rwlock_needs,
        quorv_read, srw_shared, setup_rwlock, teardown_rwlock);
    add("rwlock", "wrlock+unlock", srw_x, 2, false, rwlock_needs, quorv_write, srw_exclusive,
        setup_rwlock, teardown_rwlock);
    add("rwlock", "read-mostly (1 write in 16), 4 threads", "SRW lock shared/exclusive", 1.5, true,
        rwlock_needs, read_mostly<true, quorv_mix_body>, read_mostly<false, srw_mix_body>,
        setup_rwlock, teardown_rwlock);
    // Measured, not held to a target: every thread writes one time in
    // sixteen, and a writer of this kind waits until no reader is inside.
    add("rwlock", "read-mostly (1 write in 16), 4 threads, reader-preferring",
        "SRW lock shared/exclusive", 0, true, rwlock_readers_needs,
        read_mostly<true, quorv_mix_body>, read_mostly<false, srw_mix_body>, setup_rwlock_readers,
        teardown_rwlock);

    add("spin", "lock+unlock", "InterlockedCompareExchange loop", 0, false, spin_needs,
        quorv_spin_lock_unlock, bare_spin_lock_unlock, setup_spin, teardown_spin);
    // Reuses contended, so the spin lock also has to pass the lost-update check; setup_spin
    // supplies the objects for both sides.
    add("spin", "contended, 2 threads", "InterlockedCompareExchange loop", 0, true, spin_needs,
        contended<2, true, quorv_spin_body>, contended<2, false, bare_spin_body>, setup_spin,
        teardown_spin);
}
