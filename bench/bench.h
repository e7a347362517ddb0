// The benchmark: each operation is timed for quorv and for the closest
// native Win32 primitive in the same run, interleaved, and reported as
// medians with their spread.
#pragma once

#include <windows.h>
#include <pthread.h>
#include <semaphore.h>

#include <stdint.h>
#include <string>
#include <vector>

// ------------------------------------------------------------ quorv's entries
//
// quorv.dll is loaded at run time and every entry the benchmark calls is
// looked up by name, so the program runs against any build of the DLL: a
// row whose functions the DLL lacks is reported as n/a. A call through one
// of these pointers costs what a call through the import table costs.
#define QUORV_BENCH_ENTRIES(X)                                                \
    X(pthread_self) X(pthread_create) X(pthread_join)                         \
    X(pthread_once) X(pthread_key_create) X(pthread_key_delete)               \
    X(pthread_getspecific) X(pthread_setspecific)                             \
    X(pthread_mutexattr_init) X(pthread_mutexattr_settype)                    \
    X(pthread_mutexattr_destroy) X(pthread_mutex_init)                        \
    X(pthread_mutex_destroy) X(pthread_mutex_lock) X(pthread_mutex_trylock)   \
    X(pthread_mutex_timedlock) X(pthread_mutex_unlock)                        \
    X(pthread_cond_init) X(pthread_cond_destroy) X(pthread_cond_wait)         \
    X(pthread_cond_signal) X(pthread_cond_broadcast)                          \
    X(sem_init) X(sem_destroy) X(sem_post) X(sem_trywait) X(sem_wait)         \
    X(pthread_rwlock_init) X(pthread_rwlock_destroy)                          \
    X(pthread_rwlock_rdlock) X(pthread_rwlock_wrlock)                         \
    X(pthread_rwlock_unlock) X(pthread_rwlockattr_init)                      \
    X(pthread_rwlockattr_setkind_np) X(pthread_rwlockattr_destroy)           \
    X(pthread_barrier_init)                                                   \
    X(pthread_barrier_destroy) X(pthread_barrier_wait) X(pthread_spin_init)   \
    X(pthread_spin_destroy) X(pthread_spin_lock) X(pthread_spin_unlock)

struct quorv_entries {
#define QUORV_BENCH_POINTER(name) decltype(&::name) name;
    QUORV_BENCH_ENTRIES(QUORV_BENCH_POINTER)
#undef QUORV_BENCH_POINTER
};

extern quorv_entries q;

// Loads quorv.dll (beside the program) and fills q. False when the DLL
// cannot be loaded; missing entries stay null.
bool bench_load_quorv(std::string *error);

// A second copy of the same DLL, under another name so that it is loaded
// as a library of its own, with the checking mode switched on
// (QUORV_CHECK=1 while it loads): the rows "checking on" call it through
// qc. False, with the reason, when it cannot be made or loaded.
extern quorv_entries qc;
bool bench_load_checked(std::string *error);
bool bench_checked_available(std::string *why);

// ----------------------------------------------------------------- the cases

// One side of a case: performs `ops` operations and returns the elapsed
// QueryPerformanceCounter ticks of the timed part. It adds what the
// operations returned to bench_sink, so nothing can be left out, and sets
// bench_failure when an operation failed or a check on the shared state
// does not hold.
using bench_run_fn = int64_t (*)(uint32_t ops);

struct bench_case {
    const char *group;        // "mutex", "rwlock", ...
    const char *operation;    // what one op is, for quorv
    const char *native;       // the native counterpart
    double target;            // the ratio to meet, 0 when none is set
    bool multi_threaded;      // longer samples, fewer of them
    // Entries of q the quorv side needs (space-separated), checked before
    // the case runs. A case may also need a native entry that only newer
    // systems have: native_available says so and why not.
    const char *needs;
    bool (*native_available)(std::string *why);
    bench_run_fn run_quorv;
    bench_run_fn run_native;
    void (*setup)();          // both sides' objects, outside the timing
    void (*teardown)();
    // The ratio to meet when quorv parks on its own table (a build with
    // QUORV_PARK_FALLBACK_ONLY, or a system without WaitOnAddress); 0: target.
    double fallback_target = 0;
    // The row records the longest time a thread waited for the lock.
    bool worst_wait = false;
};

void bench_add_lock_cases(std::vector<bench_case> *cases);
void bench_add_wait_cases(std::vector<bench_case> *cases);

// -------------------------------------------------------------- run helpers

// Set by --parking table: the DLL under test parks on its own table, and the
// rows' fallback targets apply.
extern bool bench_parking_table;

extern volatile uintptr_t bench_sink;
extern volatile LONG bench_failure;
extern const char *volatile bench_failure_text;

inline int64_t bench_now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Records the first failure of a run (what failed); later ones are dropped.
void bench_fail(const char *what);

// Threads of a threaded case count their failed calls here; the case
// resets it before a run and checks it after (bench_threads_failed).
extern volatile LONG bench_thread_errors;

inline void bench_note_thread_error(int rc) {
    if (rc != 0) {
        InterlockedIncrement(&bench_thread_errors);
    }
}

// Fails the run with `what` when a thread counted an error; returns elapsed.
int64_t bench_threads_failed(int64_t elapsed, const char *what);

// Times `ops` calls of op(i), which does one operation and returns 0 or an
// error (native calls: nonzero when they failed). The results are ORed
// together and consumed; a nonzero one fails the run with `what`.
template <typename Op>
int64_t bench_time(uint32_t ops, const char *what, Op op) {
    int rc = 0;
    int64_t t0 = bench_now();
    for (uint32_t i = 0; i < ops; ++i) {
        rc |= op(i);
    }
    int64_t elapsed = bench_now() - t0;
    if (rc != 0) {
        bench_fail(what);
    }
    bench_sink += uintptr_t(rc);
    return elapsed;
}

// As bench_time for operations that return a value: the values are summed
// into the sink.
template <typename Op>
int64_t bench_time_values(uint32_t ops, Op op) {
    uintptr_t sum = 0;
    int64_t t0 = bench_now();
    for (uint32_t i = 0; i < ops; ++i) {
        sum += reinterpret_cast<uintptr_t>(op(i));
    }
    int64_t elapsed = bench_now() - t0;
    bench_sink += sum;
    return elapsed;
}

// Runs body(index, ops_per_thread) on `threads` native threads at once and
// returns the ticks from the moment they are released together until the
// last one has finished; starting and ending the threads is not timed. For
// quorv cases each thread first makes its thread record (pthread_self), so
// a thread's first library call is not inside the timing either.
int64_t bench_run_threads(int threads, bool quorv_side, uint32_t ops_per_thread,
                          void (*body)(int index, uint32_t ops));

// The process's CPU time (kernel and user, every thread) over the timed
// part of the last bench_run_threads, in ns; -1 before a run. Against the
// wall time it tells how many processors a row kept busy: a lock whose
// waiters spin or yield where they could sleep shows it there.
extern volatile int64_t bench_cpu_ns;

// Threaded cases whose threads work on their own (the contended locks)
// stop early when a sample runs far past its time: a lock that falls into
// a convoy after a quick calibration would otherwise take minutes. Every
// 256 ops a thread looks at the clock; the case sets bench_ops_done to 0
// before it starts its threads and each adds the ops it did. The runner
// sets bench_ops_done to -1 (all ops were done) and bench_stop_at before
// every run.
extern volatile int64_t bench_stop_at;
extern volatile LONG bench_ops_done;

inline bool bench_out_of_time(uint32_t i) {
    return (i & 255) == 255 && bench_now() > bench_stop_at;
}

// The longest wait for a lock in the current run, in time-stamp-counter
// cycles: rows with worst_wait read the counter around each acquisition (a
// few cycles, the same on both sides) and report their longest here.
extern volatile int64_t bench_worst_wait;

inline int64_t bench_cycles() {
    return static_cast<int64_t>(__builtin_ia32_rdtsc());
}

// Keeps the longer of a thread's longest wait and the run's.
void bench_note_worst_wait(int64_t cycles);

// Time-stamp-counter cycles per nanosecond, measured at start-up.
extern double bench_cycles_per_ns;

// An absolute deadline `seconds` from now, for the timed calls.
struct timespec bench_deadline_in(int seconds);

// ------------------------------------------------------------------ results

struct bench_stats {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;  // ns per op
};

struct bench_result {
    const bench_case *source = nullptr;
    bool ran = false;
    std::string skipped;       // why the row is n/a
    uint32_t quorv_ops = 0, native_ops = 0;  // ops per sample
    std::vector<double> quorv_ns, native_ns;  // ns per op, sample by sample
    // Rows with worst_wait: the longest wait of each sample, in µs.
    std::vector<double> quorv_worst_us, native_worst_us;
    // Threaded rows: processors kept busy in each sample (CPU time / wall time).
    std::vector<double> quorv_cpu, native_cpu;
    bench_stats quorv, native;
    double ratio = 0;           // quorv median / native median
    double ratio_q1 = 0, ratio_q3 = 0;  // quartiles of the paired ratios
};

bench_stats bench_summarise(std::vector<double> samples);

// The target that applies to a row in this run (its fallback target when
// the DLL parks on its own table).
double bench_target_of(const bench_case &c);

struct bench_machine {
    std::string system;        // "Windows 10.0.19045" or "Wine 8.0 on Linux"
    int processors = 0;
    int64_t counter_frequency = 0;
    std::string started_utc;
};

void bench_print_table(const bench_machine &machine, const std::vector<bench_result> &results);
// Writes results.csv (one row per operation), samples.csv (every sample),
// results.md (the table in Markdown) and ratios.svg (the chart) into dir.
// The names written are added to *written.
bool bench_write_results(const std::string &dir, const bench_machine &machine,
                         const std::vector<bench_result> &results, std::string *written);
