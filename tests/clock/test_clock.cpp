// clock_gettime and clock_getres: every clock reads a valid time at the
// resolution it reports, the monotonic clock is the performance counter,
// the realtime clock is the system time, and the CPU-time clocks count
// computing, not waiting.
#include "doctest.h"
#include "quorv_test.h"
#include "test_clock.h"

#include <errno.h>
#include <time.h>

#include <initializer_list>

namespace {

using qt::now_ns;
using qt::ns_of;

long long counter_ns() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<long long>(static_cast<double>(c.QuadPart) * 1e9 / static_cast<double>(f.QuadPart));
}

long long system_time_ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return qt::filetime_ns(ft);
}

// The system timer's tick, at which the coarse time and CPU times advance.
long long tick_ns() {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled;
    GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    return static_cast<long long>(increment) * 100;
}

bool has_precise_time() {
    return GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime") != nullptr;
}

}  // namespace

TEST_CASE("each clock reads a valid time and reports what it resolves") {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const long long counter_tick = (1000000000LL + f.QuadPart - 1) / f.QuadPart;
    struct row {
        clockid_t clock_id;
        const char *name;
        long long resolution_ns;
    };
    const row rows[] = {
        {CLOCK_REALTIME, "realtime", has_precise_time() ? 100 : tick_ns()},
        {CLOCK_MONOTONIC, "monotonic", counter_tick},
        {CLOCK_PROCESS_CPUTIME_ID, "process CPU time", tick_ns()},
        {CLOCK_THREAD_CPUTIME_ID, "thread CPU time", tick_ns()},
    };
    for (const row &r : rows) {
        INFO(r.name);
        timespec now = {0, -1};
        CHECK(clock_gettime(r.clock_id, &now) == 0);
        CHECK(now.tv_sec >= 0);
        CHECK((now.tv_nsec >= 0 && now.tv_nsec < 1000000000L));
        timespec res = {-1, -1};
        CHECK(clock_getres(r.clock_id, &res) == 0);
        CHECK(ns_of(res) == r.resolution_ns);
        CHECK((res.tv_nsec >= 0 && res.tv_nsec < 1000000000L));
        CHECK(clock_getres(r.clock_id, nullptr) == 0);
    }
}

TEST_CASE("unknown clocks and a null result give -1 and EINVAL") {
    for (clockid_t clock_id : {-1, 4, 1000}) {
        CAPTURE(clock_id);
        timespec ts = {7, 7};
        errno = 0;
        CHECK(clock_gettime(clock_id, &ts) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(clock_getres(clock_id, &ts) == -1);
        CHECK(errno == EINVAL);
        CHECK((ts.tv_sec == 7 && ts.tv_nsec == 7));
    }
    errno = 0;
    CHECK(clock_gettime(CLOCK_MONOTONIC, nullptr) == -1);
    CHECK(errno == EINVAL);
}

TEST_CASE("CLOCK_MONOTONIC is the performance counter and never goes back") {
    // Each reading lies between two readings of the counter around it
    // (give or take the rounding of the conversion here).
    for (int i = 0; i < 100; ++i) {
        long long before = counter_ns();
        long long mono = now_ns(CLOCK_MONOTONIC);
        long long after = counter_ns();
        CHECK(before - 1000 <= mono);
        CHECK(mono <= after + 1000);
    }
    long long last = now_ns(CLOCK_MONOTONIC);
    int went_back = 0, failed = 0;
    for (int i = 0; i < 100000; ++i) {
        timespec ts;
        failed += clock_gettime(CLOCK_MONOTONIC, &ts) != 0 ? 1 : 0;
        went_back += ns_of(ts) < last ? 1 : 0;
        last = ns_of(ts);
    }
    CHECK(failed == 0);
    CHECK(went_back == 0);
}

TEST_CASE("CLOCK_REALTIME is the system time") {
    // The coarse system time lags the precise one by up to a tick.
    long long coarse_before = system_time_ns();
    long long real = now_ns(CLOCK_REALTIME);
    long long coarse_after = system_time_ns();
    CHECK(real >= coarse_before - 1000000);
    CHECK(real <= coarse_after + tick_ns() + 1000000);
    time_t seconds = time(nullptr);
    timespec ts;
    REQUIRE(clock_gettime(CLOCK_REALTIME, &ts) == 0);
    CHECK(ts.tv_sec >= seconds);
    CHECK(ts.tv_sec <= seconds + 2);
}

TEST_CASE("the CPU-time clocks count computing, not waiting") {
    long long thread_start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    long long process_start = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    unsigned long long give_up = qt::now_ms() + 20000;
    volatile unsigned long long sink = 0;
    long long spent = 0;
    while (spent < 100000000LL && qt::now_ms() < give_up) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<unsigned long long>(i);
        }
        spent = now_ns(CLOCK_THREAD_CPUTIME_ID) - thread_start;
    }
    CHECK(spent >= 100000000LL);
    // The process's count includes this thread's (the two are sampled by
    // the system at its tick, so allow one either way).
    long long process_spent = now_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    CHECK(process_spent + 2 * tick_ns() >= spent);

    long long before_wait = now_ns(CLOCK_THREAD_CPUTIME_ID);
    Sleep(300);
    CHECK(now_ns(CLOCK_THREAD_CPUTIME_ID) - before_wait < 150000000LL);
}

namespace {

// A created thread that computes until told to stop, or sleeps.
struct worker {
    volatile LONG stop = 0;
    bool spin = true;
};

void *work(void *arg) {
    auto *w = static_cast<worker *>(arg);
    volatile unsigned long long sink = 0;
    while (w->stop == 0) {
        if (w->spin) {
            for (int i = 0; i < 10000; ++i) {
                sink = sink + static_cast<unsigned long long>(i);
            }
        } else {
            Sleep(5);
        }
    }
    return nullptr;
}

// Reads clock_id until it has advanced by at least ns, or 20 s have gone.
long long advance_of(clockid_t clock_id, long long ns) {
    long long start = now_ns(clock_id);
    unsigned long long give_up = qt::now_ms() + 20000;
    long long seen = 0;
    while (seen < ns && qt::now_ms() < give_up) {
        Sleep(10);
        seen = now_ns(clock_id) - start;
    }
    return seen;
}

}  // namespace

TEST_CASE("a thread's CPU-time clock id reads that thread from any other") {
    worker busy, idle;
    idle.spin = false;
    pthread_t busy_thread, idle_thread;
    REQUIRE(pthread_create(&busy_thread, nullptr, work, &busy) == 0);
    REQUIRE(pthread_create(&idle_thread, nullptr, work, &idle) == 0);
    clockid_t busy_clock = 0, idle_clock = 0, own_clock = 0;
    REQUIRE(pthread_getcpuclockid(busy_thread, &busy_clock) == 0);
    REQUIRE(pthread_getcpuclockid(idle_thread, &idle_clock) == 0);
    REQUIRE(pthread_getcpuclockid(pthread_self(), &own_clock) == 0);
    // Ids of their own, none of the four named clocks.
    for (clockid_t c : {busy_clock, idle_clock, own_clock}) {
        CHECK(c < 0);
    }
    CHECK(busy_clock != idle_clock);
    CHECK(busy_clock != own_clock);
    timespec res;
    REQUIRE(clock_getres(busy_clock, &res) == 0);
    CHECK(ns_of(res) == tick_ns());

    // The busy thread's clock advances while this one waits; the idle
    // thread's does not keep up with the time that passes.
    long long own_before = now_ns(own_clock);
    long long wall_before = counter_ns();
    CHECK(advance_of(busy_clock, 100000000LL) >= 100000000LL);
    long long idle_start = now_ns(idle_clock);
    Sleep(300);
    CHECK(now_ns(idle_clock) - idle_start < 150000000LL);
    long long own_spent = now_ns(own_clock) - own_before;
    CHECK(own_spent < counter_ns() - wall_before);

    // The calling thread's own id reads what CLOCK_THREAD_CPUTIME_ID reads.
    long long named = now_ns(CLOCK_THREAD_CPUTIME_ID);
    long long by_id = now_ns(own_clock);
    CHECK(by_id >= named);
    CHECK(by_id - named <= 2 * tick_ns());

    // Sleeping on one: EINVAL for the calling thread's, ENOTSUP for another's.
    timespec tiny = {0, 1};
    CHECK(clock_nanosleep(own_clock, 0, &tiny, nullptr) == EINVAL);
    CHECK(clock_nanosleep(busy_clock, 0, &tiny, nullptr) == ENOTSUP);

    busy.stop = idle.stop = 1;
    REQUIRE(pthread_join(busy_thread, nullptr) == 0);
    REQUIRE(pthread_join(idle_thread, nullptr) == 0);
    clockid_t unchanged = 7;
    CHECK(pthread_getcpuclockid(busy_thread, &unchanged) == ESRCH);
    CHECK(pthread_getcpuclockid(nullptr, &unchanged) == ESRCH);
    CHECK(unchanged == 7);
    CHECK(pthread_getcpuclockid(pthread_self(), nullptr) == EINVAL);
}

namespace {
struct raw_clock {
    int rc = -1;
    clockid_t clock_id = 0;
};

unsigned __stdcall clock_of_raw_thread(void *arg) {
    auto *r = static_cast<raw_clock *>(arg);
    r->rc = pthread_getcpuclockid(pthread_self(), &r->clock_id);
    return 0;
}
}  // namespace

TEST_CASE("a thread the library did not create has a CPU-time clock id too") {
    raw_clock r;
    REQUIRE(qt::join_raw(qt::start_raw(clock_of_raw_thread, &r)));
    CHECK(r.rc == 0);
    CHECK(r.clock_id < 0);
}

TEST_CASE("a process's CPU-time clock id: this process, another, none") {
    clockid_t zero = 0, own = 0;
    REQUIRE(clock_getcpuclockid(0, &zero) == 0);
    REQUIRE(clock_getcpuclockid(static_cast<pid_t>(GetCurrentProcessId()), &own) == 0);
    CHECK(zero == own);
    CHECK(own < 0);
    long long named = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    long long by_id = now_ns(own);
    CHECK(by_id >= named);
    CHECK(by_id - named <= 2 * tick_ns());
    timespec res;
    REQUIRE(clock_getres(own, &res) == 0);
    CHECK(ns_of(res) == tick_ns());
    timespec tiny = {0, 1};
    CHECK(clock_nanosleep(own, 0, &tiny, nullptr) == ENOTSUP);

    // Another process: a suspended copy of this program has used next to no
    // CPU time, and its clock reads it while it lives.
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    char command[] = "child --help";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    REQUIRE(CreateProcessA(program, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                           nullptr, &startup, &child));
    clockid_t child_clock = 0;
    CHECK(clock_getcpuclockid(static_cast<pid_t>(child.dwProcessId), &child_clock) == 0);
    CHECK(child_clock != own);
    timespec t = {-1, -1};
    CHECK(clock_gettime(child_clock, &t) == 0);
    CHECK(t.tv_sec >= 0);
    CHECK(ns_of(t) < 1000000000LL);
    TerminateProcess(child.hProcess, 0);
    WaitForSingleObject(child.hProcess, 30000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    clockid_t unchanged = 7;
    CHECK(clock_getcpuclockid(0x7ffffffc, &unchanged) == ESRCH);
#if defined(_WIN64)
    CHECK(clock_getcpuclockid(static_cast<pid_t>(GetCurrentProcessId()) + (pid_t(1) << 32),
                              &unchanged) == ESRCH);
#endif
    CHECK(unchanged == 7);
    CHECK(clock_getcpuclockid(0, nullptr) == EINVAL);
}

TEST_CASE("clock_settime: every clock but the realtime one, and every malformed time, is EINVAL") {
    clockid_t thread_clock = 0;
    REQUIRE(pthread_getcpuclockid(pthread_self(), &thread_clock) == 0);
    const timespec now = qt::timespec_of(qt::realtime_ns());
    struct row {
        const char *name;
        clockid_t clock_id;
        timespec t;
        bool null_time;
    } const rows[] = {
        {"monotonic", CLOCK_MONOTONIC, now, false},
        {"process CPU time", CLOCK_PROCESS_CPUTIME_ID, now, false},
        {"thread CPU time", CLOCK_THREAD_CPUTIME_ID, now, false},
        {"a thread's CPU-time id", thread_clock, now, false},
        {"unknown clock", 1000, now, false},
        {"null time", CLOCK_REALTIME, now, true},
        {"tv_nsec -1", CLOCK_REALTIME, {now.tv_sec, -1}, false},
        {"tv_nsec 1000000000", CLOCK_REALTIME, {now.tv_sec, 1000000000L}, false},
        {"before 1970", CLOCK_REALTIME, {-1, 0}, false},
    };
    for (const row &r : rows) {
        CAPTURE(doctest::String(r.name));
        errno = 0;
        CHECK(clock_settime(r.clock_id, r.null_time ? nullptr : &r.t) == -1);
        CHECK(errno == EINVAL);
    }
    // Past the system's last time (the year 30827), which 64-bit seconds
    // reach: refused, not wrapped into a time it could set.
    _timespec64 beyond[] = {{910692730086LL, 0}, {1LL << 62, 0}, {0x7FFFFFFFFFFFFFFFLL, 0}};
    for (const _timespec64 &t : beyond) {
        CAPTURE(t.tv_sec);
        errno = 0;
        CHECK(clock_settime64(CLOCK_REALTIME, &t) == -1);
        CHECK(errno == EINVAL);
        if (sizeof(time_t) == 8) {
            timespec same = {static_cast<time_t>(t.tv_sec), 0};
            errno = 0;
            CHECK(clock_settime(CLOCK_REALTIME, &same) == -1);
            CHECK(errno == EINVAL);
        }
    }
}

namespace {

// Impersonates, on the calling thread, this process's token with the
// privilege to set the time taken out. False where the system cannot make
// such a token.
bool impersonate_without_time_privilege() {
    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE,
                          &process_token)) {
        return false;
    }
    LUID_AND_ATTRIBUTES removed = {};
    HANDLE restricted = nullptr;
    BOOL made = LookupPrivilegeValueA(nullptr, "SeSystemtimePrivilege", &removed.Luid) &&
                CreateRestrictedToken(process_token, 0, 0, nullptr, 1, &removed, 0, nullptr,
                                      &restricted);
    CloseHandle(process_token);
    if (!made) {
        return false;
    }
    HANDLE impersonation = nullptr;
    made = DuplicateTokenEx(restricted, TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES,
                            nullptr, SecurityImpersonation, TokenImpersonation, &impersonation);
    CloseHandle(restricted);
    if (!made) {
        return false;
    }
    BOOL set = SetThreadToken(nullptr, impersonation);
    CloseHandle(impersonation);
    return set != 0;
}

}  // namespace

// The time given is always the time it is: whatever the outcome, the
// machine's clock is not moved.
TEST_CASE("clock_settime without the privilege to set the time is EPERM") {
    if (!impersonate_without_time_privilege()) {
        MESSAGE("no restricted token on this system: skipped");
        return;
    }
    timespec now = qt::timespec_of(qt::realtime_ns());
    errno = 0;
    int rc = clock_settime(CLOCK_REALTIME, &now);
    int error = errno;
    RevertToSelf();
    CHECK(rc == -1);
    CHECK(error == EPERM);
}

TEST_CASE("clock_settime to the time it is: set where the caller may, else EPERM") {
    timespec now = qt::timespec_of(qt::realtime_ns());
    errno = 0;
    int rc = clock_settime(CLOCK_REALTIME, &now);
    if (rc != 0) {
        CHECK(rc == -1);
        CHECK(errno == EPERM);
    }
    // Set or not, the clock is where it was, give or take the call.
    CHECK(qt::realtime_ns() - qt::ns_of(now) < 5000000000LL);
    CHECK(qt::realtime_ns() >= qt::ns_of(now) - 1000000LL);
}
