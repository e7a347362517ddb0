// Scheduling: the POSIX-to-Win32 priority table, priorities given at
// creation (explicit, inherited, none), the policy rules, the process-level
// sched_ functions, the concurrency level and the processor count.
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"
#include "fault.h"

#include <errno.h>
#include <stdint.h>

#include <initializer_list>

namespace {

struct mapping {
    int posix;
    int win32;
};

// The rows sit at the edges of the bands: -15 alone is idle, -14 to -2 lowest, -1, 0 and 1 have a
// level each, 2 to 14 are highest, and 15 alone is time critical. Three tests walk this table:
// setting a running thread's priority with either call, and creating a thread with it.
const mapping table[] = {
    {-15, THREAD_PRIORITY_IDLE},   {-14, THREAD_PRIORITY_LOWEST}, {-10, THREAD_PRIORITY_LOWEST},
    {-3, THREAD_PRIORITY_LOWEST},  {-2, THREAD_PRIORITY_LOWEST},  {-1, THREAD_PRIORITY_BELOW_NORMAL},
    {0, THREAD_PRIORITY_NORMAL},   {1, THREAD_PRIORITY_ABOVE_NORMAL}, {2, THREAD_PRIORITY_HIGHEST},
    {3, THREAD_PRIORITY_HIGHEST},  {9, THREAD_PRIORITY_HIGHEST},  {14, THREAD_PRIORITY_HIGHEST},
    {15, THREAD_PRIORITY_TIME_CRITICAL},
};

// A created thread that waits until told to end, and first notes the OS
// priority it started with.
struct parked {
    qt::signal release;
    // 99 means not noted yet: start_with polls until it changes. It is none of the priorities in
    // the table.
    int os_priority_at_start = 99;
};

// The parked object belongs to the creator and is used until release has been raised, so it has to
// outlive the wait.
void *park(void *arg) {
    auto *p = static_cast<parked *>(arg);
    p->os_priority_at_start = GetThreadPriority(GetCurrentThread());
    p->release.wait();
    return nullptr;
}

HANDLE handle_of(pthread_t t) {
    return static_cast<HANDLE>(pthread_getw32threadhandle_np(t));
}

// Lets the thread go and waits on its OS handle, so that p can leave the caller's scope. This is
// not a join: the pthread_t can still be joined afterwards, which the pthread_setschedprio test
// does.
void finish(pthread_t t, parked &p) {
    p.release.raise();
    WaitForSingleObject(handle_of(t), 30000);
}

// Returns -99 when the call fails or the policy is not SCHED_OTHER. That lies outside -15 to 15,
// so it cannot match an expected priority.
int read_priority(pthread_t t) {
    int policy = -1;
    sched_param param{-99};
    if (pthread_getschedparam(t, &policy, &param) != 0 || policy != SCHED_OTHER) {
        return -99;
    }
    return param.sched_priority;
}

// Creates a parked thread from the creator's attribute; returns the OS
// priority it started with and the priority it reads back.
struct started {
    // The two can differ, because several POSIX priorities share one Win32 level: 5 starts as
    // THREAD_PRIORITY_HIGHEST and is recorded as 5. The recorded value therefore cannot be worked
    // out from this one.
    int os;
    int recorded;
};

// Both values are taken while the thread is still parked, and finish runs only after that. A
// failed creation gives -100, distinct from the -99 of read_priority, so a failed check shows
// which step went wrong.
started start_with(const pthread_attr_t *attr) {
    parked p;
    pthread_t t;
    if (pthread_create(&t, attr, park, &p) != 0) {
        return {-100, -100};
    }
    // The thread noted its priority as its first act; wait for that.
    while (p.os_priority_at_start == 99) {
        Sleep(1);
    }
    started s{p.os_priority_at_start, read_priority(t)};
    finish(t, p);
    return s;
}

// Carries the attribute to the creator thread and the result back. attr may be null, which creates
// the thread without an attribute.
struct inherit_case {
    pthread_attr_t *attr;
    started result;
};

// start_with has to run on this thread and not on the test's own, because inheritance takes the
// priority of whichever thread calls pthread_create.
void *create_from_creator(void *arg) {
    auto *c = static_cast<inherit_case *>(arg);
    c->result = start_with(c->attr);
    return nullptr;
}

}  // namespace

// The level outlives the test case, so the first check depends on nothing in the process having
// set it earlier, and the last call puts 0 back. A refused -1 leaves the stored level alone.
TEST_CASE("before any call the concurrency level is 0; it is stored and read back") {
    CHECK(pthread_getconcurrency() == 0);
    CHECK(pthread_setconcurrency(-1) == EINVAL);
    CHECK(pthread_getconcurrency() == 0);
    CHECK(pthread_setconcurrency(4) == 0);
    CHECK(pthread_getconcurrency() == 4);
    CHECK(pthread_setconcurrency(0) == 0);
}

TEST_CASE("a POSIX priority maps onto a Win32 priority and reads back unchanged") {
    parked p;
    pthread_t t;
    // One thread goes through the whole table. It stays blocked meanwhile, so its priority is
    // changed from outside, by this thread.
    REQUIRE(pthread_create(&t, nullptr, park, &p) == 0);
    for (const mapping &m : table) {
        INFO("POSIX priority ", m.posix);
        sched_param param{m.posix};
        CHECK(pthread_setschedparam(t, SCHED_OTHER, &param) == 0);
        CHECK(GetThreadPriority(handle_of(t)) == m.win32);
        CHECK(read_priority(t) == m.posix);
    }
    finish(t, p);
}

TEST_CASE("an attribute's explicit priority is applied before the thread runs") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    for (const mapping &m : table) {
        INFO("POSIX priority ", m.posix);
        sched_param param{m.posix};
        REQUIRE(pthread_attr_setschedparam(&attr, &param) == 0);
        // A new thread for each row: the priority under test is the one it finds on starting, not
        // one set later.
        started s = start_with(&attr);
        CHECK(s.os == m.win32);
        CHECK(s.recorded == m.posix);
    }
    pthread_attr_destroy(&attr);
}

TEST_CASE("inherit takes the creator's recorded priority; explicit the attribute's; none sets nothing") {
    pthread_attr_t inherit, explicit_attr;
    REQUIRE(pthread_attr_init(&inherit) == 0);
    REQUIRE(pthread_attr_init(&explicit_attr) == 0);
    REQUIRE(pthread_attr_setinheritsched(&inherit, PTHREAD_INHERIT_SCHED) == 0);
    // A decoy: an inheriting attribute must not use its own priority. If it did, the first row
    // would show THREAD_PRIORITY_LOWEST and -7 in place of the creator's values.
    sched_param ignored{-7};
    REQUIRE(pthread_attr_setschedparam(&inherit, &ignored) == 0);
    // Nothing sets the inherit mode of this attribute, so the second row also shows that a fresh
    // attribute is explicit by default.
    sched_param chosen{-1};
    REQUIRE(pthread_attr_setschedparam(&explicit_attr, &chosen) == 0);

    // The creator is a created thread running at POSIX priority 5.
    pthread_attr_t creator_attr;
    REQUIRE(pthread_attr_init(&creator_attr) == 0);
    sched_param five{5};
    REQUIRE(pthread_attr_setschedparam(&creator_attr, &five) == 0);

    // The first row tells the recorded priority from the OS one: the creator runs at
    // THREAD_PRIORITY_HIGHEST, which 2 to 14 share, yet the new thread must read exactly 5. The
    // last row shows that without an attribute the creator's 5 is not passed on.
    struct row {
        pthread_attr_t *attr;
        int os;
        int recorded;
    } const rows[] = {
        {&inherit, THREAD_PRIORITY_HIGHEST, 5},
        {&explicit_attr, THREAD_PRIORITY_BELOW_NORMAL, -1},
        {nullptr, THREAD_PRIORITY_NORMAL, 0},
    };
    for (const row &r : rows) {
        // Starts from the failure values, so a creator that stored nothing cannot pass a row.
        inherit_case c{r.attr, {-100, -100}};
        pthread_t creator;
        REQUIRE(pthread_create(&creator, &creator_attr, create_from_creator, &c) == 0);
        // The creator writes into c, which lives in this loop body, so it must have ended before c
        // is read or goes away.
        REQUIRE(WaitForSingleObject(handle_of(creator), 30000) == WAIT_OBJECT_0);
        CHECK(c.result.os == r.os);
        CHECK(c.result.recorded == r.recorded);
    }
    pthread_attr_destroy(&inherit);
    pthread_attr_destroy(&explicit_attr);
    pthread_attr_destroy(&creator_attr);
}

TEST_CASE("pthread_setschedparam: validity, then policy, then priority") {
    parked p;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, park, &p) == 0);
    // A known priority other than the default. After each refusal both the recorded and the OS
    // priority must still show it, so a call that changed one of them before failing is noticed.
    sched_param param{1};
    REQUIRE(pthread_setschedparam(t, SCHED_OTHER, &param) == 0);

    // Each row's policy and parameter lead to one expected error. 16 and -16 lie one step outside
    // the range, and priority plays no part when null_param is set.
    struct row {
        int policy;
        int priority;
        bool null_param;
        int expected;
    } const rows[] = {
        {SCHED_FIFO, 0, false, ENOTSUP}, {SCHED_RR, 0, false, ENOTSUP}, {3, 0, false, EINVAL},
        {-1, 0, false, EINVAL},          {SCHED_OTHER, 16, false, EINVAL},
        {SCHED_OTHER, -16, false, EINVAL}, {SCHED_OTHER, 0, true, EINVAL},
        {SCHED_FIFO, 0, true, ENOTSUP},  // the policy is judged before param
    };
    for (const row &r : rows) {
        INFO("policy ", r.policy, " priority ", r.priority);
        sched_param bad{r.priority};
        CHECK(pthread_setschedparam(t, r.policy, r.null_param ? nullptr : &bad) == r.expected);
        CHECK(read_priority(t) == 1);
        CHECK(GetThreadPriority(handle_of(t)) == THREAD_PRIORITY_ABOVE_NORMAL);
    }
    int policy = -1;
    sched_param out{};
    // Null and the two addresses just above it must be refused by value: no int can be stored
    // there, and writing through them would fault.
    for (uintptr_t address : {uintptr_t(0), uintptr_t(1), uintptr_t(2)}) {
        CHECK(pthread_getschedparam(t, reinterpret_cast<int *>(address), &out) == EINVAL);
    }
    CHECK(pthread_getschedparam(t, &policy, nullptr) == EINVAL);

    // A thread that is not valid: ESRCH before anything else is looked at.
    CHECK(pthread_setschedparam(nullptr, 3, nullptr) == ESRCH);
    CHECK(pthread_getschedparam(nullptr, &policy, &out) == ESRCH);
    finish(t, p);
}

namespace {
// The thread's results are left in this global because change_own_priority ignores its argument.
// The starting values match none of the expected ones.
struct own_change {
    int set = -1;
    int os = 99;
    int read = 99;
} own;

// Runs on a raw thread that ends right after, so the idle priority does not stay behind on the
// thread that runs the tests.
unsigned __stdcall change_own_priority(void *) {
    sched_param param{-15};
    own.set = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    own.os = GetThreadPriority(GetCurrentThread());
    own.read = read_priority(pthread_self());
    return 0;
}
}  // namespace

TEST_CASE("a thread the library did not create may change its own priority") {
    // own may be read only once the raw thread has ended, so the join is required and not merely
    // checked.
    REQUIRE(qt::join_raw(qt::start_raw(change_own_priority, nullptr)));
    CHECK(own.set == 0);
    CHECK(own.os == THREAD_PRIORITY_IDLE);
    CHECK(own.read == -15);
}

TEST_CASE("priority range and policies of the sched_ functions") {
    for (int policy : {SCHED_OTHER, SCHED_FIFO, SCHED_RR}) {
        CHECK(sched_get_priority_min(policy) == -15);
        CHECK(sched_get_priority_max(policy) == 15);
    }
    for (int policy : {3, -1}) {
        // -1 is the error return but also a number inside the priority range, so errno has to
        // confirm the error. It is cleared first for that reason.
        errno = 0;
        CHECK(sched_get_priority_min(policy) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sched_get_priority_max(policy) == -1);
        CHECK(errno == EINVAL);
    }
    CHECK(sched_yield() == 0);
}

TEST_CASE("sched_setscheduler and sched_getscheduler for this process and for no process") {
    sched_param param{0};
    const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
    for (pid_t pid : {pid_t(0), self}) {
        INFO("pid ", pid);
        // A marker that would be overwritten if a successful call touched errno.
        errno = 1234;
        CHECK(sched_setscheduler(pid, SCHED_OTHER, &param) == SCHED_OTHER);
        CHECK(sched_getscheduler(pid) == SCHED_OTHER);
        CHECK(errno == 1234);  // untouched on success
    }

    // Process ids are multiples of 4 and far below the first. On x86-64 a
    // pid_t has room for more than a process id, and none of the wider
    // values names a process: cut to 32 bits, the last would name this one.
    const pid_t no_process[] = {
        0x7ffffffc,
#if defined(_WIN64)
        pid_t(0x7ffffffc) + (pid_t(1) << 32), pid_t(1) << 32, self + (pid_t(1) << 32),
#endif
    };
    // The wide values catch a cut to 32 bits: 1 << 32 would become 0, which names the calling
    // process, and self + (1 << 32) would become self. Either would then succeed where ESRCH is
    // due.
    for (pid_t gone : no_process) {
        INFO("pid ", gone);
        errno = 0;
        CHECK(sched_setscheduler(gone, SCHED_OTHER, &param) == -1);
        CHECK(errno == ESRCH);
        errno = 0;
        CHECK(sched_getscheduler(gone) == -1);
        CHECK(errno == ESRCH);
        // The process is judged before the policy and the parameter.
        errno = 0;
        CHECK(sched_setscheduler(gone, SCHED_FIFO, &param) == -1);
        CHECK(errno == ESRCH);
        errno = 0;
        // A null parameter is EINVAL for a process that exists, as the next test case shows, so
        // ESRCH here proves that the process was looked at first.
        CHECK(sched_setscheduler(gone, 7, nullptr) == -1);
        CHECK(errno == ESRCH);
    }
}

TEST_CASE("sched_setscheduler: a malformed request is EINVAL, a valid one for FIFO or RR ENOSYS") {
    // After the process: the policy must be valid, the parameter present
    // and its priority within the policy's range; only then is a policy
    // other than SCHED_OTHER refused as not provided.
    static const sched_param lowest{-15}, highest{15}, below{-16}, above{16}, normal{0};
    struct row {
        const char *name;
        int policy;
        const sched_param *param;
        int error;  // 0: accepted
    };
    // The order differs from pthread_setschedparam, which refuses SCHED_FIFO with ENOTSUP before
    // looking at the parameter. Here SCHED_FIFO with a null or out-of-range parameter is EINVAL,
    // and only a well-formed request reaches ENOSYS.
    const row rows[] = {
        {"SCHED_OTHER, 0", SCHED_OTHER, &normal, 0},
        {"SCHED_OTHER, -15", SCHED_OTHER, &lowest, 0},
        {"SCHED_OTHER, 15", SCHED_OTHER, &highest, 0},
        {"SCHED_OTHER, no parameter", SCHED_OTHER, nullptr, EINVAL},
        {"SCHED_OTHER, -16", SCHED_OTHER, &below, EINVAL},
        {"SCHED_OTHER, 16", SCHED_OTHER, &above, EINVAL},
        {"SCHED_FIFO, 0", SCHED_FIFO, &normal, ENOSYS},
        {"SCHED_RR, 15", SCHED_RR, &highest, ENOSYS},
        {"SCHED_FIFO, no parameter", SCHED_FIFO, nullptr, EINVAL},
        {"SCHED_RR, 16", SCHED_RR, &above, EINVAL},
        {"SCHED_FIFO, -16", SCHED_FIFO, &below, EINVAL},
        {"policy 3, 0", 3, &normal, EINVAL},
        {"policy -1, no parameter", -1, nullptr, EINVAL},
    };
    const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
    for (pid_t pid : {pid_t(0), self}) {
        for (const row &r : rows) {
            CAPTURE(pid);
            CAPTURE(doctest::String(r.name));
            errno = 1234;
            int rc = sched_setscheduler(pid, r.policy, r.param);
            if (r.error == 0) {
                // A successful call returns the former policy, which is SCHED_OTHER since the
                // other policies are refused.
                CHECK(rc == SCHED_OTHER);
                CHECK(errno == 1234);
            } else {
                CHECK(rc == -1);
                CHECK(errno == r.error);
            }
        }
    }
}

TEST_CASE("the processor count is the number of processors in the affinity mask") {
    DWORD_PTR process_mask = 0, system_mask = 0;
    REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    // Counts set bits: m & (m - 1) clears the lowest one, so the loop runs once per set bit. 0xD
    // goes to 0xC, 0x8 and 0, which gives 3.
    auto bits = [](DWORD_PTR m) {
        int n = 0;
        for (; m != 0; m &= m - 1) {
            ++n;
        }
        return n;
    };
    CHECK(pthread_num_processors_np() == bits(process_mask));

    // Restrict this process to every other processor it may use (0x5 on a
    // machine with three or more), then to one.
    DWORD_PTR alternate = 0;
    int seen = 0;
    // The loop ends when the bit is shifted out of the top and becomes 0. The && keeps seen from
    // counting processors outside the mask, so it is every other permitted processor that is
    // taken, not every other bit: 0xF gives 0x5, and 0x36 gives 0x12.
    for (DWORD_PTR bit = 1; bit != 0; bit <<= 1) {
        if ((process_mask & bit) != 0 && (seen++ % 2) == 0) {
            alternate |= bit;
        }
    }
    // Adding 1 to the complement negates the mask, and the & keeps its lowest set bit: 0x6 gives
    // 0x2.
    DWORD_PTR lowest = process_mask & (~process_mask + 1);
    // On a machine with one or two permitted processors both masks are the same, and the second
    // pass repeats the first.
    for (DWORD_PTR mask : {alternate, lowest}) {
        INFO("mask ", static_cast<unsigned>(mask));
        REQUIRE(SetProcessAffinityMask(GetCurrentProcess(), mask));
        DWORD_PTR now = 0;
        REQUIRE(GetProcessAffinityMask(GetCurrentProcess(), &now, &system_mask));
        // Makes sure the system took the mask before the library is asked. The count must follow
        // the mask in force now, not one remembered from the first call.
        REQUIRE(now == mask);
        CHECK(pthread_num_processors_np() == bits(mask));
    }
    // The mask applies to the whole process, so the tests that follow would otherwise run on one
    // processor.
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
}

namespace {
// Takes the place of GetProcessAffinityMask, so it must keep that signature and calling
// convention. It fails without writing to either mask, as a caller must not count on them after
// FALSE.
BOOL WINAPI refuse_affinity(HANDLE, PDWORD_PTR, PDWORD_PTR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
}  // namespace

TEST_CASE("an affinity mask that cannot be read counts as one processor") {
    HMODULE dll = fault::library_module();
    void *original = nullptr;
    REQUIRE(fault::patch_import(dll, "kernel32.dll", "GetProcessAffinityMask",
                                reinterpret_cast<void *>(refuse_affinity), &original));
    // The count is kept and checked after the original function is back in place, so the import is
    // replaced for this one call only.
    int count = pthread_num_processors_np();
    void *ignored = nullptr;
    fault::patch_import(dll, "kernel32.dll", "GetProcessAffinityMask", original, &ignored);
    CHECK(count == 1);
}

TEST_CASE("pthread_setschedprio changes the priority alone, with the thread priorities' table") {
    parked p;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, park, &p) == 0);
    for (const mapping &m : table) {
        INFO("POSIX priority ", m.posix);
        CHECK(pthread_setschedprio(t, m.posix) == 0);
        CHECK(GetThreadPriority(handle_of(t)) == m.win32);
        CHECK(read_priority(t) == m.posix);
    }
    // Sets a known priority, so that a refused 16 or -16 which still changed something would show
    // in the two reads below.
    REQUIRE(pthread_setschedprio(t, 1) == 0);
    for (int bad : {16, -16}) {
        INFO("priority ", bad);
        CHECK(pthread_setschedprio(t, bad) == EINVAL);
        CHECK(read_priority(t) == 1);
        CHECK(GetThreadPriority(handle_of(t)) == THREAD_PRIORITY_ABOVE_NORMAL);
    }
    finish(t, p);
    REQUIRE(pthread_join(t, nullptr) == 0);
    // finish ended the thread but left it joinable. It is the join that makes t invalid, so ESRCH
    // is expected only after it.
    CHECK(pthread_setschedprio(t, 0) == ESRCH);
}

namespace {

// A suspended copy of this program, in the given class: another process
// whose class the test may change and which runs nothing meanwhile.
struct child_process {
    // The handles in here are valid only if CreateProcessA succeeded, which is why the destructor
    // looks at started first.
    PROCESS_INFORMATION info = {};
    bool started = false;

    explicit child_process(DWORD creation_class) {
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, MAX_PATH);
        char command[] = "child --help";
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        // The child's main thread is created suspended and is not resumed, so the command line is
        // not acted on.
        started = CreateProcessA(program, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                 nullptr, nullptr, &startup, &info) != 0;
        // Set apart: Wine does not apply a class given at creation.
        started = started && SetPriorityClass(info.hProcess, creation_class);
    }
    // A suspended child would not end by itself, so it is terminated. Its handles are closed last
    // because the wait still needs the process handle.
    ~child_process() {
        if (started) {
            TerminateProcess(info.hProcess, 0);
            WaitForSingleObject(info.hProcess, 30000);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
    }
    pid_t pid() const { return static_cast<pid_t>(info.dwProcessId); }
};

// Returns -99 on failure, since the -1 that sched_getparam returns is also a real priority.
int process_priority(pid_t pid) {
    sched_param param{-99};
    return sched_getparam(pid, &param) == 0 ? param.sched_priority : -99;
}

}  // namespace

TEST_CASE("a process's priority is its priority class, read back as set while the class holds") {
    const DWORD original = GetPriorityClass(GetCurrentProcess());
    // The checks at the end expect the original class to read as 0, which holds for the normal
    // class.
    REQUIRE(original == NORMAL_PRIORITY_CLASS);
    // The high and realtime classes are left to the child below: this
    // program runs on.
    struct row {
        int posix;
        DWORD win32;
    } const rows[] = {
        {-15, IDLE_PRIORITY_CLASS},         {-14, BELOW_NORMAL_PRIORITY_CLASS},
        {-1, BELOW_NORMAL_PRIORITY_CLASS},  {0, NORMAL_PRIORITY_CLASS},
        {1, ABOVE_NORMAL_PRIORITY_CLASS},
    };
    const pid_t self = static_cast<pid_t>(GetCurrentProcessId());
    for (const row &r : rows) {
        for (pid_t pid : {pid_t(0), self}) {
            CAPTURE(r.posix);
            CAPTURE(pid);
            errno = 1234;
            sched_param param{r.posix};
            CHECK(sched_setparam(pid, &param) == 0);
            CHECK(errno == 1234);
            CHECK(GetPriorityClass(GetCurrentProcess()) == r.win32);
            // Both names for this process must give the exact value set. -14 and -1 share one
            // class yet read back as themselves, so the value is remembered and not derived from
            // the class.
            CHECK(process_priority(0) == r.posix);
            CHECK(process_priority(self) == r.posix);
        }
    }
    // Changed past quorv, the class is what is read.
    REQUIRE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS));
    // The last value set was 1, for the above-normal class. That class no longer holds, so 1 is
    // dropped and the below-normal class reads as its own value, -1.
    CHECK(process_priority(0) == -1);
    REQUIRE(SetPriorityClass(GetCurrentProcess(), original));
    CHECK(process_priority(0) == 0);

    // Thread priorities stay as they were set: they are relative to the class.
    CHECK(read_priority(pthread_self()) == 0);
}

TEST_CASE("another process's priority: read and set through its class") {
    child_process child(IDLE_PRIORITY_CLASS);
    REQUIRE(child.started);
    CHECK(process_priority(child.pid()) == -15);
    struct row {
        int posix;
        DWORD win32;
        // What is read back for another process is the value standing for its class, not the one
        // set: -7 gives the below-normal class and reads as -1, and 5 gives the high class and
        // reads as 2.
        int reads;
    } const rows[] = {
        {1, ABOVE_NORMAL_PRIORITY_CLASS, 1},  {-7, BELOW_NORMAL_PRIORITY_CLASS, -1},
        {5, HIGH_PRIORITY_CLASS, 2},          {2, HIGH_PRIORITY_CLASS, 2},
        {0, NORMAL_PRIORITY_CLASS, 0},
    };
    // The order matters at the end: the last row leaves the child in the normal class, which the
    // refused realtime request below expects to find unchanged.
    for (const row &r : rows) {
        CAPTURE(r.posix);
        sched_param param{r.posix};
        CHECK(sched_setparam(child.pid(), &param) == 0);
        CHECK(GetPriorityClass(child.info.hProcess) == r.win32);
        CHECK(process_priority(child.pid()) == r.reads);
    }
    // The realtime class needs a privilege: with it the class is set,
    // without it the request is refused and the class left as it was.
    sched_param top{15};
    errno = 0;
    int rc = sched_setparam(child.pid(), &top);
    if (rc == 0) {
        CHECK(GetPriorityClass(child.info.hProcess) == REALTIME_PRIORITY_CLASS);
        CHECK(process_priority(child.pid()) == 15);
    } else {
        CHECK(rc == -1);
        CHECK(errno == EPERM);
        // Looking at the class as well rules out a request that was reported as refused but still
        // raised the child to a lower class such as high.
        CHECK(GetPriorityClass(child.info.hProcess) == NORMAL_PRIORITY_CLASS);
    }
}

TEST_CASE("sched_getparam, sched_setparam, sched_rr_get_interval: bad input and missing processes") {
    sched_param param{0};
    timespec interval{};
    const pid_t no_process[] = {
        0x7ffffffc,
#if defined(_WIN64)
        static_cast<pid_t>(GetCurrentProcessId()) + (pid_t(1) << 32),
#endif
    };
    // The wide value would become this process's own id if it were cut to 32 bits, and the calls
    // would then succeed.
    for (pid_t gone : no_process) {
        CAPTURE(gone);
        errno = 0;
        CHECK(sched_getparam(gone, &param) == -1);
        CHECK(errno == ESRCH);
        errno = 0;
        CHECK(sched_setparam(gone, &param) == -1);
        CHECK(errno == ESRCH);
        errno = 0;
        CHECK(sched_rr_get_interval(gone, &interval) == -1);
        CHECK(errno == ESRCH);
    }
    struct row {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. They use pid 0,
        // a process that exists, so the error comes from the argument.
        int (*call)();
        int error;
    } const rows[] = {
        {"sched_getparam(null)", [] { return sched_getparam(0, nullptr); }, EINVAL},
        {"sched_setparam(null)", [] { return sched_setparam(0, nullptr); }, EINVAL},
        {"sched_setparam(16)", [] { sched_param p{16}; return sched_setparam(0, &p); }, EINVAL},
        {"sched_setparam(-16)", [] { sched_param p{-16}; return sched_setparam(0, &p); }, EINVAL},
        {"sched_rr_get_interval(null)", [] { return sched_rr_get_interval(0, nullptr); }, EINVAL},
    };
    for (const row &r : rows) {
        CAPTURE(doctest::String(r.name));
        errno = 0;
        CHECK(r.call() == -1);
        CHECK(errno == r.error);
    }
    // The refused priorities must not have touched the class. This relies on the earlier test
    // having put the normal class back.
    CHECK(GetPriorityClass(GetCurrentProcess()) == NORMAL_PRIORITY_CLASS);
}

TEST_CASE("the round-robin interval is two ticks of the system timer, for any process") {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    REQUIRE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    // increment is in units of 100 nanoseconds. A tick of 156250 units, or 15.625 ms, gives
    // 31250000 ns for two.
    const long long expected = 2LL * increment * 100;
    child_process child(NORMAL_PRIORITY_CLASS);
    REQUIRE(child.started);
    for (pid_t pid : {pid_t(0), static_cast<pid_t>(GetCurrentProcessId()), child.pid()}) {
        CAPTURE(pid);
        // Starts from values no valid interval has, so a field left unwritten fails a check below.
        timespec interval{-1, -1};
        errno = 1234;
        CHECK(sched_rr_get_interval(pid, &interval) == 0);
        CHECK(errno == 1234);
        CHECK(static_cast<long long>(interval.tv_sec) * 1000000000LL + interval.tv_nsec == expected);
        // The sum alone would accept a badly split interval: -1 s and 1031250000 ns also add up to
        // 31250000 ns. The nanoseconds must therefore lie within one second too.
        CHECK(interval.tv_nsec >= 0);
        CHECK(interval.tv_nsec < 1000000000L);
    }
}
