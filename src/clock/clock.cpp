// The library's clocks: realtime, monotonic, the CPU-time counts, and
// what each can resolve.
#include "clock/clock.h"

namespace {

using precise_time_fn = VOID(WINAPI *)(LPFILETIME);

// Null until quorv_clock_setup finds the entry, and for good where kernel32 lacks it; readers test
// it before each call.
precise_time_fn precise_time = nullptr;
using process_of_thread_fn = DWORD(WINAPI *)(HANDLE);
process_of_thread_fn process_of_thread = nullptr;
// 0 means not read yet. Threads that race to fill it store the same value, so no lock is needed.
volatile long long counter_frequency = 0;

unsigned long long as_intervals(const FILETIME &ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Kernel plus user time, each a count of 100 ns, in ns.
long long cpu_ns(const FILETIME &kernel, const FILETIME &user) {
    return static_cast<long long>(as_intervals(kernel) + as_intervals(user)) * 100;
}

}  // namespace

void quorv_clock_setup() {
    // Takes no reference on the module; kernel32 stays loaded as long as the process, so the
    // looked-up pointers stay valid.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel != nullptr) {
        precise_time = reinterpret_cast<precise_time_fn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime")));
        process_of_thread = reinterpret_cast<process_of_thread_fn>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "GetProcessIdOfThread")));
    }
    quorv_clock_counter_frequency();
}

long long quorv_clock_counter_frequency() {
    long long f = counter_frequency;
    if (f == 0) {
        LARGE_INTEGER li;
        // Never fails from XP on; 1 keeps the division defined regardless.
        f = QueryPerformanceFrequency(&li) && li.QuadPart > 0 ? li.QuadPart : 1;
        counter_frequency = f;
    }
    return f;
}

long long quorv_clock_realtime_ns() {
    FILETIME ft;
    if (precise_time != nullptr) {
        precise_time(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    return quorv_filetime_to_unix_ns(as_intervals(ft));
}

long long quorv_clock_monotonic_ns() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    long long f = quorv_clock_counter_frequency();
    // With f = 10000000 and ticks = 25000003, the whole part gives 2 s and the remainder 5000003
    // gives 500000300 ns. Multiplying all the ticks at once would overflow after about 15 minutes
    // at that rate.
    long long ticks = now.QuadPart;
    // Split so that the product cannot overflow for any counter value.
    return ticks / f * QUORV_NSEC_PER_SEC_LL + ticks % f * QUORV_NSEC_PER_SEC_LL / f;
}

long long quorv_clock_realtime_resolution_ns() {
    return precise_time != nullptr ? 100 : quorv_clock_tick_ns();
}

long long quorv_clock_monotonic_resolution_ns() {
    long long f = quorv_clock_counter_frequency();
    // Adding f - 1 rounds up: 3579545 ticks a second give 280, not 279, and a counter faster than
    // 1 GHz gives 1 rather than 0.
    return (QUORV_NSEC_PER_SEC_LL + f - 1) / f;
}

long long quorv_clock_tick_ns() {
    DWORD adjustment, increment;
    BOOL disabled;
    if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment != 0) {
        // The increment is in 100 ns units: 156250 becomes 15625000 ns.
        return static_cast<long long>(increment) * 100;
    }
    return 15625000;  // the PC's default tick, 64 a second
}

bool quorv_clock_process_times_ns(HANDLE process, long long *ns) {
    FILETIME creation, exit, kernel, user;
    // On failure *ns is left unwritten, so callers must check the result first.
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return false;
    }
    *ns = cpu_ns(kernel, user);
    return true;
}

bool quorv_clock_thread_times_ns(HANDLE thread, long long *ns) {
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        return false;
    }
    *ns = cpu_ns(kernel, user);
    return true;
}

// True says only that the entry exists: when the query itself fails *pid is 0, which
// of_this_process then takes as another process.
bool quorv_clock_process_of_thread(HANDLE thread, DWORD *pid) {
    if (process_of_thread == nullptr) {
        return false;
    }
    *pid = process_of_thread(thread);
    return true;
}

bool quorv_clock_process_cpu_ns(long long *ns) {
    return quorv_clock_process_times_ns(GetCurrentProcess(), ns);
}

bool quorv_clock_thread_cpu_ns(long long *ns) {
    // The pseudo handle means whichever thread runs this, and needs no closing.
    return quorv_clock_thread_times_ns(GetCurrentThread(), ns);
}
