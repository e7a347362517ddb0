// The benchmark's driver: loads quorv.dll, runs every case (calibration,
// warm-up, then quorv and native samples in turn), prints the table and
// writes the CSV files, a Markdown table and the SVG chart.
//
//   quorv_bench [--out DIR] [--quick] [--reps N] [--filter TEXT] [--list]
#include "bench.h"

#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

quorv_entries q;
// A second table with the same entries, filled from the copy that bench_load_checked loads with
// checking on. Its pointers are null until then, which is what bench_checked_available tests.
quorv_entries qc;
namespace {
std::string checked_error = "not loaded";
}
volatile uintptr_t bench_sink;
volatile LONG bench_failure;
const char *volatile bench_failure_text;
volatile LONG bench_thread_errors;
volatile int64_t bench_stop_at;
volatile LONG bench_ops_done;
volatile int64_t bench_worst_wait;
volatile int64_t bench_cpu_ns = -1;
double bench_cycles_per_ns = 1;
bool bench_parking_table = false;

void bench_note_worst_wait(int64_t cycles) {
    int64_t seen = bench_worst_wait;
    // Raises the maximum without a lock. If seen is 100 and this thread brings 300, another thread
    // may store 250 first; the exchange then returns 250, and the loop tries again with that. Had
    // the other stored 400, the loop would end and keep it.
    while (cycles > seen) {
        int64_t found = InterlockedCompareExchange64(&bench_worst_wait, cycles, seen);
        if (found == seen) {
            break;
        }
        seen = found;
    }
}

bool bench_load_quorv(std::string *error) {
    HMODULE module = LoadLibraryA(QUORV_BENCH_DLL);
    if (module == nullptr) {
        *error = std::string(QUORV_BENCH_DLL) + " could not be loaded (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
// Expands to one lookup per entry, with #name as the exported name. An entry that the DLL lacks
// becomes null and does not fail the load; has_entries later skips just the rows that need it.
#define QUORV_BENCH_LOOKUP(name) \
    q.name = reinterpret_cast<decltype(q.name)>(reinterpret_cast<void *>(GetProcAddress(module, #name)));
    QUORV_BENCH_ENTRIES(QUORV_BENCH_LOOKUP)
#undef QUORV_BENCH_LOOKUP
    return true;
}

bool bench_load_checked(std::string *error) {
    // Finds the DLL that is already loaded, so bench_load_quorv has to run first. A copy under
    // another name is needed because loading the same file again would return the same module,
    // with the settings it read at its first load.
    HMODULE original = GetModuleHandleA(QUORV_BENCH_DLL);
    char path[MAX_PATH];
    DWORD n = original != nullptr ? GetModuleFileNameA(original, path, sizeof path) : 0;
    // GetModuleFileNameA returns 0 on failure and the full buffer size when the path was cut off,
    // so both cases end here.
    if (n == 0 || n >= sizeof path) {
        *error = "the DLL's path is unknown";
        return false;
    }
    std::string copy(path, n);
    // Keeps the directory and replaces what follows the last separator. Without a separator
    // find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is replaced.
    copy.replace(copy.find_last_of("\\/") + 1, std::string::npos, "quorv_bench_checked.dll");
    if (!CopyFileA(path, copy.c_str(), FALSE)) {
        *error = "no copy of the DLL (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Read once, at the copy's load; reports (there should be none) go
    // nowhere.
    SetEnvironmentVariableA("QUORV_CHECK", "1");
    SetEnvironmentVariableA("QUORV_CHECK_FILE", "NUL");
    HMODULE module = LoadLibraryA(copy.c_str());
    // Saved at once, because the SetEnvironmentVariableA calls below may change the thread's last
    // error before the message is built.
    DWORD load_error = GetLastError();
    SetEnvironmentVariableA("QUORV_CHECK", nullptr);
    SetEnvironmentVariableA("QUORV_CHECK_FILE", nullptr);
    if (module == nullptr) {
        *error = "the copy could not be loaded (error " + std::to_string(load_error) + ")";
        return false;
    }
#define QUORV_BENCH_LOOKUP(name) \
    qc.name = reinterpret_cast<decltype(qc.name)>(reinterpret_cast<void *>(GetProcAddress(module, #name)));
    QUORV_BENCH_ENTRIES(QUORV_BENCH_LOOKUP)
#undef QUORV_BENCH_LOOKUP
    return true;
}

bool bench_checked_available(std::string *why) {
    if (qc.pthread_mutex_lock == nullptr) {
        *why = checked_error;
        return false;
    }
    return true;
}

void bench_fail(const char *what) {
    // Just the first caller turns 0 into 1 and stores its text, so the row reports the first
    // failure and not one that followed from it. Threads may call this at the same time.
    if (InterlockedCompareExchange(&bench_failure, 1, 0) == 0) {
        bench_failure_text = what;
    }
}

int64_t bench_threads_failed(int64_t elapsed, const char *what) {
    if (bench_thread_errors != 0) {
        bench_fail(what);
    }
    return elapsed;
}

struct timespec bench_deadline_in(int seconds) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t since_1970 = ticks - 116444736000000000ull;  // 100 ns units
    struct timespec deadline;
    // The seconds are added to the whole part alone, so the nanoseconds stay in range: a remainder
    // of 2500000 ticks gives 250000000 ns, and the largest, 9999999, gives 999999900, still below
    // one second.
    deadline.tv_sec = static_cast<time_t>(since_1970 / 10000000u + uint64_t(seconds));
    deadline.tv_nsec = static_cast<long>((since_1970 % 10000000u) * 100u);
    return deadline;
}

// ------------------------------------------------------------ thread runner

namespace {

// Kernel plus user time of the whole process, in ns.
int64_t process_cpu_ns() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
        return -1;
    }
    auto ticks = [](const FILETIME &t) {
        return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100;
}

// Lives on the stack of bench_run_threads and is shared by all its workers, which is why that
// function may not return before every started thread has ended.
struct thread_plan {
    void (*body)(int index, uint32_t ops);
    uint32_t ops;
    bool quorv_side;
    HANDLE ready;          // semaphore: one unit per thread that is ready
    HANDLE go;             // manual-reset event: all start together
    HANDLE done;           // auto-reset event: the last body has returned
    volatile LONG running;
};

struct thread_start {
    thread_plan *plan;
    int index;
};

unsigned __stdcall bench_worker(void *param) {
    auto *start = static_cast<thread_start *>(param);
    thread_plan *plan = start->plan;
    if (plan->quorv_side) {
        // Makes the thread's quorv record now, before it reports ready, so that the first quorv
        // call in the body does not pay for it inside the timing.
        bench_sink += reinterpret_cast<uintptr_t>(q.pthread_self());
    }
    ReleaseSemaphore(plan->ready, 1, nullptr);
    WaitForSingleObject(plan->go, INFINITE);
    plan->body(start->index, plan->ops);
    // The thread's end (and for quorv, the release of its record) is not
    // part of the operation: the clock stops when the last body returns.
    if (InterlockedDecrement(&plan->running) == 0) {
        SetEvent(plan->done);
    }
    return 0;
}

}  // namespace

int64_t bench_run_threads(int threads, bool quorv_side, uint32_t ops_per_thread,
                          void (*body)(int index, uint32_t ops)) {
    constexpr int max_threads = 16;
    if (threads < 1 || threads > max_threads) {
        bench_fail("bad thread count");
        return 1;
    }
    thread_plan plan;
    plan.body = body;
    plan.ops = ops_per_thread;
    plan.quorv_side = quorv_side;
    plan.ready = CreateSemaphoreW(nullptr, 0, max_threads, nullptr);
    plan.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    plan.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    plan.running = threads;
    thread_start starts[max_threads];
    HANDLE handles[max_threads];
    int started = 0;
    for (int i = 0; i < threads; ++i) {
        starts[i].plan = &plan;
        starts[i].index = i;
        handles[i] = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, bench_worker, &starts[i], 0, nullptr));
        if (handles[i] == nullptr) {
            break;
        }
        ++started;
    }
    // Stays at 1 if the threads could not all be started, so that callers still get a positive
    // time; bench_failure is what marks the run as void.
    int64_t elapsed = 1;
    if (started == threads) {
        // Takes one unit per worker, so the clock starts after the last thread has been created
        // and has made its record. Creation costs stay out of the result.
        for (int i = 0; i < threads; ++i) {
            WaitForSingleObject(plan.ready, INFINITE);
        }
        // The CPU readings lie outside the two clock readings, so the time that GetProcessTimes
        // takes does not count in elapsed. If either reading failed, the CPU time becomes -1.
        int64_t cpu0 = process_cpu_ns();
        int64_t t0 = bench_now();
        SetEvent(plan.go);
        WaitForSingleObject(plan.done, INFINITE);
        elapsed = bench_now() - t0;
        int64_t cpu1 = process_cpu_ns();
        bench_cpu_ns = cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1;
    } else {
        bench_fail("could not start the threads");
        // The ones that did start run their share once released; the case's
        // own check then fails too, which is what the row will show.
        SetEvent(plan.go);
    }
    // Waits for the threads themselves, not just for their bodies: the last one still uses plan to
    // set done after its body has returned. Only then may the handles be closed and the stack data
    // go.
    WaitForMultipleObjects(static_cast<DWORD>(started), handles, TRUE, INFINITE);
    for (int i = 0; i < started; ++i) {
        CloseHandle(handles[i]);
    }
    CloseHandle(plan.ready);
    CloseHandle(plan.go);
    CloseHandle(plan.done);
    return elapsed;
}

// ------------------------------------------------------------- measurement

bench_stats bench_summarise(std::vector<double> samples) {
    bench_stats s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    auto quantile = [&](double p) {
        // Interpolates between neighbours. For the samples 1, 2, 3, 4 and p = 0.25, at is 0.75, so
        // the result is 1 * 0.25 + 2 * 0.75 = 1.75. The clamp on high keeps p = 1 or a single
        // sample within the vector.
        double at = p * double(samples.size() - 1);
        size_t low = static_cast<size_t>(at);
        size_t high = std::min(low + 1, samples.size() - 1);
        double frac = at - double(low);
        return samples[low] * (1 - frac) + samples[high] * frac;
    };
    s.min = samples.front();
    s.max = samples.back();
    s.q1 = quantile(0.25);
    s.median = quantile(0.5);
    s.q3 = quantile(0.75);
    return s;
}

namespace {

struct run_settings {
    int reps_single = 31;      // samples per side, single-threaded cases
    int reps_threaded = 15;    // samples per side, threaded cases
    double sample_single = 0.008;    // seconds per sample
    double sample_threaded = 0.040;
    double frequency = 0;
};

// Every count is a multiple of 8, so that it splits evenly over 1, 2, 4 or
// 8 threads and over the two sides of a ping-pong.
uint32_t round_ops(double ops) {
    if (ops < 8) {
        return 8;
    }
    // Both limits are tested before the cast, since converting a double that does not fit a
    // uint32_t is undefined. The cap is itself a multiple of 8.
    if (ops > 1e9) {
        return 1000000000u;
    }
    // Rounds up to a multiple of 8: 13 + 7 = 20, and clearing the low three bits leaves 16.
    return (static_cast<uint32_t>(ops) + 7u) & ~7u;
}

struct sample {
    int64_t ticks;
    uint32_t ops;   // the ops done: all asked for, or fewer when out of time
    int64_t worst;  // the longest lock wait, in cycles (rows that record it)
    int64_t cpu_ns; // the process's CPU time in the run (threaded rows), or -1
};

// One run of a side, with a budget of many samples' time.
sample take(bench_run_fn run, uint32_t ops, double sample_ticks) {
    // -1 means that the run did not report a count, and then all the ops are taken as done. These
    // globals are reset here so that a run which does not set them cannot pass on the values of
    // the one before.
    bench_ops_done = -1;
    bench_worst_wait = 0;
    bench_cpu_ns = -1;
    bench_stop_at = bench_now() + int64_t(sample_ticks * 10);
    int64_t ticks = run(ops);
    LONG done = bench_ops_done;
    sample s;
    s.worst = bench_worst_wait;
    s.cpu_ns = bench_cpu_ns;
    // At least 1, as calibrate divides by the ticks and a very short run may not move the counter.
    // The ops get the same lower limit for the divisions per op.
    s.ticks = ticks > 0 ? ticks : 1;
    s.ops = done < 0 ? ops : uint32_t(std::max<LONG>(done, 1));
    return s;
}

// Finds the number of ops that fills one sample; the runs it makes are the
// first part of the warm-up.
uint32_t calibrate(bench_run_fn run, double sample_ticks) {
    uint32_t ops = 8;
    for (;;) {
        sample s = take(run, ops, sample_ticks);
        if (bench_failure) {
            return ops;
        }
        // If the budget ran out after 100 of 400 ops in 50 ticks, this counts 200 ticks.
        double ticks = double(s.ticks) * ops / s.ops;  // as if all were done
        // Close enough to scale up in one step. The limit on ops ends the loop for operations so
        // cheap that even that many do not fill a quarter of a sample.
        if (ticks >= sample_ticks / 4 || ops >= 500000000u) {
            return round_ops(double(ops) * sample_ticks / ticks);
        }
        // Grow fast while far away, carefully near the target.
        double factor = std::min(16.0, std::max(2.0, sample_ticks / 2 / ticks));
        // With a target of 80000 ticks, 8 ops in 100 ticks call for a factor of 400, cut to 16, so
        // 128 ops follow; 1600 ticks then lead to 2048 ops. If those take 25600 ticks, the loop
        // ends with 2048 * 80000 / 25600 = 6400.
        ops = round_ops(double(ops) * factor);
    }
}

bool has_entries(const char *needs, std::string *missing) {
    std::string names = needs ? needs : "";
    size_t at = 0;
    while (at < names.size()) {
        size_t end = names.find(' ', at);
        if (end == std::string::npos) {
            end = names.size();
        }
        std::string name = names.substr(at, end - at);
        at = end + 1;
        if (name.empty()) {
            continue;
        }
        // The macro below compares name with each entry of the table. A name that is not in the
        // table leaves found false and so counts as missing, just like an entry whose pointer is
        // null. An empty list passes.
        bool found = false;
#define QUORV_BENCH_FIND(entry) \
    if (name == #entry) found = q.entry != nullptr;
        QUORV_BENCH_ENTRIES(QUORV_BENCH_FIND)
#undef QUORV_BENCH_FIND
        if (!found) {
            *missing = std::string(QUORV_BENCH_DLL) + " has no " + name;
            return false;
        }
    }
    return true;
}

bench_result run_case(const bench_case &c, const run_settings &settings) {
    bench_result r;
    // Points into the caller's vector of cases, so that vector must outlive the results and must
    // not grow any more; main adds all the rows before it runs the first.
    r.source = &c;
    std::string why;
    if (!has_entries(c.needs, &why)) {
        r.skipped = why;
        return r;
    }
    if (c.native_available && !c.native_available(&why)) {
        r.skipped = why;
        return r;
    }
    bench_failure = 0;
    bench_failure_text = nullptr;
    if (c.setup) {
        c.setup();
    }
    double sample_ticks = settings.frequency *
                          (c.multi_threaded ? settings.sample_threaded : settings.sample_single);
    int reps = c.multi_threaded ? settings.reps_threaded : settings.reps_single;
    double ns_per_tick = 1e9 / settings.frequency;
    // A failed setup skips the calibration and all samples, but the teardown below still runs.
    if (!bench_failure) {
        r.quorv_ops = calibrate(c.run_quorv, sample_ticks);
    }
    if (!bench_failure) {
        r.native_ops = calibrate(c.run_native, sample_ticks);
    }
    if (!bench_failure) {
        // The rest of the warm-up, at the final counts; the results are dropped.
        take(c.run_quorv, r.quorv_ops, sample_ticks);
        take(c.run_native, r.native_ops, sample_ticks);
    }
    for (int i = 0; i < reps && !bench_failure; ++i) {
        // The two sides take turns, so a slow change in clock speed or load touches both alike. A
        // failure ends the loop, and the samples pushed so far are thrown away below.
        sample sq = take(c.run_quorv, r.quorv_ops, sample_ticks);
        sample sn = take(c.run_native, r.native_ops, sample_ticks);
        // At 10 MHz a tick is 100 ns, so 80000 ticks for 6400 ops come to 1250 ns per op. The
        // division uses the ops done, which may be fewer than asked for.
        r.quorv_ns.push_back(double(sq.ticks) * ns_per_tick / sq.ops);
        r.native_ns.push_back(double(sn.ticks) * ns_per_tick / sn.ops);
        if (c.worst_wait) {
            // Cycles to nanoseconds to microseconds: at 3 cycles per ns, 3000000 cycles are 1000
            // us.
            r.quorv_worst_us.push_back(double(sq.worst) / bench_cycles_per_ns / 1000);
            r.native_worst_us.push_back(double(sn.worst) / bench_cycles_per_ns / 1000);
        }
        if (c.multi_threaded && sq.cpu_ns >= 0 && sn.cpu_ns >= 0) {
            // CPU time over elapsed time is the average number of busy processors: two threads
            // that spin throughout give about 2, two that mostly sleep give far less.
            r.quorv_cpu.push_back(double(sq.cpu_ns) / (double(sq.ticks) * ns_per_tick));
            r.native_cpu.push_back(double(sn.cpu_ns) / (double(sn.ticks) * ns_per_tick));
        }
    }
    if (c.teardown) {
        c.teardown();
    }
    // Tested after the teardown, so an object that cannot be destroyed also voids the row.
    if (bench_failure) {
        r.skipped = std::string("FAILED: ") +
                    (bench_failure_text ? bench_failure_text : "an operation failed");
        r.quorv_ns.clear();
        r.native_ns.clear();
        r.quorv_worst_us.clear();
        r.native_worst_us.clear();
        r.quorv_cpu.clear();
        r.native_cpu.clear();
        return r;
    }
    r.ran = true;
    r.quorv = bench_summarise(r.quorv_ns);
    r.native = bench_summarise(r.native_ns);
    r.ratio = r.quorv.median / r.native.median;
    std::vector<double> pairs;
    for (size_t i = 0; i < r.quorv_ns.size(); ++i) {
        // Sample i of one side ran right next to sample i of the other, so each quotient compares
        // like conditions. The quartiles come from these pairs but r.ratio from the two medians,
        // so it need not lie between them.
        pairs.push_back(r.quorv_ns[i] / r.native_ns[i]);
    }
    bench_stats p = bench_summarise(pairs);
    r.ratio_q1 = p.q1;
    r.ratio_q3 = p.q3;
    return r;
}

// The system and the machine this build runs as: quorv and the native
// primitives are measured as 32-bit or as 64-bit code alike.
std::string describe_system() {
#if defined(_WIN64)
    const char *const machine = ", x86-64";
#else
    const char *const machine = ", x86";
#endif
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using wine_version_fn = const char *(CDECL *)();
    // Wine's ntdll exports wine_get_version and that of Windows does not. It is asked first,
    // because RtlGetVersion exists under Wine too and would name the Windows version that Wine
    // presents.
    auto wine_version = reinterpret_cast<wine_version_fn>(
        reinterpret_cast<void *>(GetProcAddress(ntdll, "wine_get_version")));
    if (wine_version != nullptr) {
        return std::string("Wine ") + wine_version() + machine;
    }
    struct version_info {
        ULONG size, major, minor, build, platform;
        WCHAR service_pack[128];
    } info = {};
    // RtlGetVersion expects the caller to set the size before the call. It returns 0 for success.
    info.size = sizeof info;
    using rtl_version_fn = LONG(WINAPI *)(version_info *);
    auto rtl_version = reinterpret_cast<rtl_version_fn>(
        reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtl_version != nullptr && rtl_version(&info) == 0) {
        char text[64];
        snprintf(text, sizeof text, "Windows %lu.%lu.%lu%s", info.major, info.minor, info.build,
                 machine);
        return text;
    }
    return std::string("Windows") + machine;
}

// The time-stamp counter against the performance counter, over 50 ms.
double measure_cycles_per_ns(double frequency) {
    int64_t t0 = bench_now();
    int64_t c0 = bench_cycles();
    // Spins instead of sleeping, so the processor stays busy while both counters are read.
    // frequency / 20 is a twentieth of a second in ticks, 500000 at 10 MHz.
    while (bench_now() - t0 < int64_t(frequency / 20)) {
    }
    int64_t c1 = bench_cycles();
    int64_t t1 = bench_now();
    double ns = double(t1 - t0) * 1e9 / frequency;
    return ns > 0 && c1 > c0 ? double(c1 - c0) / ns : 1;
}

void usage() {
    printf("usage: quorv_bench [--out DIR] [--quick] [--reps N] [--filter TEXT] [--list]\n"
           "                   [--parking address|table]\n"
           "  --out DIR      where results.csv, samples.csv, results.md and ratios.svg go\n"
           "  --quick        fewer and shorter samples (a rough figure in a few seconds)\n"
           "  --reps N       samples per side for single-threaded rows (threaded: about half)\n"
           "  --filter TEXT  only rows whose group, operation or native name contains TEXT\n"
           "  --list         list the rows and exit\n"
           "  --parking P    how the DLL under test parks: address (WaitOnAddress, the\n"
           "                 default) or table (a build with QUORV_PARK_FALLBACK_ONLY); the\n"
           "                 table has targets of its own\n");
}

}  // namespace

int main(int argc, char **argv) {
    run_settings settings;
    std::string out_dir = ".";
    std::string filter;
    bool list_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the usage text, with exit code 2.
        if (arg == "--out" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (arg == "--quick") {
            settings.reps_single = 7;
            settings.reps_threaded = 5;
            settings.sample_single = 0.002;
            settings.sample_threaded = 0.010;
        } else if (arg == "--reps" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which the lower limit turns into 3. With
            // --reps 31 the threaded rows get 31 / 2 + 1 = 16. Options apply in order, so a later
            // --quick replaces these counts.
            settings.reps_single = std::max(3, atoi(argv[++i]));
            settings.reps_threaded = std::max(3, settings.reps_single / 2 + 1);
        } else if (arg == "--filter" && i + 1 < argc) {
            filter = argv[++i];
        } else if (arg == "--list") {
            list_only = true;
        } else if (arg == "--parking" && i + 1 < argc) {
            std::string how = argv[++i];
            if (how != "address" && how != "table") {
                usage();
                return 2;
            }
            bench_parking_table = how == "table";
        } else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    std::vector<bench_case> cases;
    bench_add_lock_cases(&cases);
    bench_add_wait_cases(&cases);
    if (list_only) {
        for (const bench_case &c : cases) {
            printf("%-8s %-44s vs %s\n", c.group, c.operation, c.native);
        }
        return 0;
    }

    std::string error;
    if (!bench_load_quorv(&error)) {
        fprintf(stderr, "quorv_bench: %s\n", error.c_str());
        return 1;
    }
    // Only when a row asks for it: the copy is a second library in the
    // process, which every thread's start and end then also visits.
    auto selected = [&filter](const bench_case &c) {
        // The three texts are joined by spaces, so a filter may span them: "sem post" matches the
        // group sem with the operation post+trywait. The search is case-sensitive.
        std::string text = std::string(c.group) + " " + c.operation + " " + c.native;
        return filter.empty() || text.find(filter) != std::string::npos;
    };
    bool wants_checked = false;
    for (const bench_case &c : cases) {
        // Rows that use the checked copy are recognised by their availability function.
        wants_checked = wants_checked || (selected(c) && c.native_available == bench_checked_available);
    }
    // A failure here does not end the program. The reason goes into checked_error, which
    // bench_checked_available then gives as the text for each skipped row.
    if (wants_checked && !bench_load_checked(&checked_error)) {
        fprintf(stderr, "quorv_bench: the rows with the checking mode on are left out: %s\n",
                checked_error.c_str());
    }

    bench_machine machine;
    machine.system = describe_system();
    SYSTEM_INFO system_info;
    GetSystemInfo(&system_info);
    machine.processors = static_cast<int>(system_info.dwNumberOfProcessors);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    machine.counter_frequency = frequency.QuadPart;
    settings.frequency = double(frequency.QuadPart);
    // Must be set before the first run_case, which divides the worst waits by it.
    bench_cycles_per_ns = measure_cycles_per_ns(settings.frequency);
    SYSTEMTIME now;
    GetSystemTime(&now);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u UTC", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute);
    machine.started_utc = stamp;

    printf("quorv benchmark: %s, %d processors, %zu rows; %d samples per side "
           "(%d for threaded rows)\n",
           machine.system.c_str(), machine.processors, cases.size(), settings.reps_single,
           settings.reps_threaded);
    // A quarter second of work first, so the processor is at its working
    // clock before the first row rather than during it.
    for (int64_t until = bench_now() + frequency.QuadPart / 4; bench_now() < until;) {
    }
    std::vector<bench_result> results;
    for (const bench_case &c : cases) {
        if (!selected(c)) {
            continue;
        }
        // Progress goes to stderr, so that redirected standard output holds just the header and
        // the table.
        fprintf(stderr, "  %-8s %-44s vs %s ...\n", c.group, c.operation, c.native);
        results.push_back(run_case(c, settings));
    }
    if (bench_sink == 0x5a5a5a5a) {  // keeps the sink observable
        printf(" ");
    }

    bench_print_table(machine, results);
    std::string written;
    if (!bench_write_results(out_dir, machine, results, &written)) {
        fprintf(stderr, "quorv_bench: could not write the results into %s\n", out_dir.c_str());
        return 1;
    }
    printf("\nwrote %s\n", written.c_str());
    return 0;
}
