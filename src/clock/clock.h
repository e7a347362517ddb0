// The library's clocks, read by every timed wait and by the exported clock
// functions.
//
// Realtime is UTC, nanoseconds since 1970-01-01, at the best resolution the
// system offers: GetSystemTimePreciseAsFileTime where it exists (looked up
// once, at process attach, so the DLL still loads where it does not),
// GetSystemTimeAsFileTime otherwise. Monotonic is the performance counter in
// nanoseconds: it never goes back and does not follow changes of the system
// time.
#pragma once

#include <windows.h>

constexpr long long QUORV_NSEC_PER_SEC_LL = 1000000000LL;
constexpr long long QUORV_FILETIME_EPOCH = 116444736000000000LL;  // 1601 to 1970, in 100 ns

// Process detach: lets go of what clock_settime made.
void quorv_clock_teardown();

// Looks the precise system-time entry up and reads the counter's frequency.
// Safe to call again; until it has run the clocks still work (coarse
// realtime, frequency read on demand).
void quorv_clock_setup();

long long quorv_clock_realtime_ns();
long long quorv_clock_monotonic_ns();

// The performance counter's ticks per second (never 0).
long long quorv_clock_counter_frequency();

// Resolutions, for clock_getres: what a reading can really tell apart.
// Realtime: 100 ns from the precise entry, the timer tick without it.
// Monotonic: one counter tick, rounded up to whole nanoseconds.
long long quorv_clock_realtime_resolution_ns();
long long quorv_clock_monotonic_resolution_ns();
// The system timer's interrupt interval, at which the coarse system time
// and the kernel's CPU-time accounting advance.
long long quorv_clock_tick_ns();

// CPU time, user and kernel, of the process and of the calling thread.
// False when the system refuses to say.
bool quorv_clock_process_cpu_ns(long long *ns);
bool quorv_clock_thread_cpu_ns(long long *ns);
// The same for a process or thread handle with query access.
bool quorv_clock_process_times_ns(HANDLE process, long long *ns);
bool quorv_clock_thread_times_ns(HANDLE thread, long long *ns);

// The id of the process a thread (a handle with query access) belongs to;
// false where the system cannot tell (before Vista: GetProcessIdOfThread,
// looked up with the precise time).
bool quorv_clock_process_of_thread(HANDLE thread, DWORD *pid);

// A FILETIME-style count of 100 ns intervals since 1601 as ns since 1970.
inline long long quorv_filetime_to_unix_ns(unsigned long long intervals) {
    return (static_cast<long long>(intervals) - QUORV_FILETIME_EPOCH) * 100;
}

// The CPU-time clock ids of named processes and threads (cpuclock.cpp):
// what a clock id is, as far as these are concerned.
enum : int {
    QUORV_CPUCLOCK_NONE = 0,          // not such a clock id
    QUORV_CPUCLOCK_PROCESS = 1,       // a process's (this one's or another's)
    QUORV_CPUCLOCK_OWN_THREAD = 2,    // the calling thread's
    QUORV_CPUCLOCK_THREAD_OTHER = 3,  // another thread's
};
int quorv_cpuclock_kind(int clock_id);
// Reads the clock; false when it is no such clock id, or what it names
// has ended or cannot be queried.
bool quorv_cpuclock_read(int clock_id, long long *ns);
