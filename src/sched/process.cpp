// The scheduling parameters of a process: its Win32 priority class, read
// and set as a POSIX priority on the -15..15 scale of thread priorities,
// and the length of its time slice.
//
// The classes map the way the thread priorities of the same names do:
// idle is -15 as THREAD_PRIORITY_IDLE is, below and above normal -1 and 1,
// high 2 as THREAD_PRIORITY_HIGHEST, realtime 15 as time critical. Values
// between fall to the nearest class towards normal, as thread priorities
// fall to the nearest of the seven.
#include "sched/sched.h"
#include "clock/clock.h"
#include "clock/timespec.h"

#include <errno.h>

namespace {

struct class_step {
    int posix;  // the value a class reads as
    DWORD win32;
};

constexpr class_step classes[] = {
    {-15, IDLE_PRIORITY_CLASS},  {-1, BELOW_NORMAL_PRIORITY_CLASS}, {0, NORMAL_PRIORITY_CLASS},
    {1, ABOVE_NORMAL_PRIORITY_CLASS}, {2, HIGH_PRIORITY_CLASS},       {15, REALTIME_PRIORITY_CLASS},
};

DWORD class_of(int priority) {
    if (priority <= -15) {
        return IDLE_PRIORITY_CLASS;
    }
    if (priority >= 15) {
        return REALTIME_PRIORITY_CLASS;
    }
    if (priority < 0) {
        return BELOW_NORMAL_PRIORITY_CLASS;
    }
    if (priority > 2) {
        return HIGH_PRIORITY_CLASS;
    }
    return classes[priority + 2].win32;
}

// A class the table does not know (none other exists today) reads as normal.
int priority_of(DWORD priority_class) {
    for (const class_step &c : classes) {
        if (c.win32 == priority_class) {
            return c.posix;
        }
    }
    return 0;
}

// The priority this process last set for itself, so that it reads back as
// set (5 runs in the high class and still reads 5) while the class is still
// the one it maps to. One aligned word: a reader sees the old or the new.
volatile LONG own_priority = 0;

bool is_own(HANDLE process) {
    return process == GetCurrentProcess();
}

// Windows gives a thread a quantum of two timer ticks on client systems
// (31.25 ms at the default tick of 64 a second); the foreground process
// may get up to three times that and server systems six. The client
// figure is the one every process can count on.
template <class Timespec>
int time_slice(pid_t pid, Timespec *interval) {
    HANDLE process;
    if (quorv_process_open(pid, PROCESS_QUERY_INFORMATION, &process) != 0) {
        return -1;
    }
    quorv_process_close(process);
    if (interval == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    quorv_time_out(2 * quorv_clock_tick_ns(), interval);
    return 0;
}

}  // namespace

int quorv_process_open(pid_t pid, DWORD access, HANDLE *process) {
    DWORD id = static_cast<DWORD>(pid);
    // Process ids are 32-bit; x86-64's pid_t is wider, and a value cut to
    // its low bits could name this process or another one.
    if (static_cast<pid_t>(id) != pid) {
        return quorv_fail_errno(ESRCH);
    }
    if (pid == 0 || id == GetCurrentProcessId()) {
        *process = GetCurrentProcess();
        return 0;
    }
    HANDLE opened = OpenProcess(access, FALSE, id);
    if (opened == nullptr) {
        return quorv_fail_errno(GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH);
    }
    *process = opened;
    return 0;
}

void quorv_process_close(HANDLE process) {
    if (!is_own(process)) {
        CloseHandle(process);
    }
}

extern "C" {

int QUORV_CALL sched_getparam(pid_t pid, struct sched_param *param) noexcept {
    if (param == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    HANDLE process;
    if (quorv_process_open(pid, PROCESS_QUERY_INFORMATION, &process) != 0) {
        return -1;
    }
    DWORD priority_class = GetPriorityClass(process);
    DWORD error = GetLastError();
    quorv_process_close(process);
    if (priority_class == 0) {
        return quorv_fail_errno(error == ERROR_ACCESS_DENIED ? EPERM : ESRCH);
    }
    int priority = priority_of(priority_class);
    if (is_own(process)) {
        int set = static_cast<int>(own_priority);
        if (class_of(set) == priority_class) {
            priority = set;
        }
    }
    param->sched_priority = priority;
    return 0;
}

// The realtime class needs a privilege that Windows does not report
// missing: without it the process silently gets the high class. That is
// refused here (EPERM) and the class the process had is put back.
int QUORV_CALL sched_setparam(pid_t pid, const struct sched_param *param) noexcept {
    if (param == nullptr || param->sched_priority < sched_get_priority_min(SCHED_OTHER) ||
        param->sched_priority > sched_get_priority_max(SCHED_OTHER)) {
        return quorv_fail_errno(EINVAL);
    }
    HANDLE process;
    if (quorv_process_open(pid, PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, &process) != 0) {
        return -1;
    }
    const DWORD wanted = class_of(param->sched_priority);
    const DWORD before = GetPriorityClass(process);
    int rc = 0;
    if (!SetPriorityClass(process, wanted)) {
        rc = EPERM;
    } else if (GetPriorityClass(process) != wanted) {
        if (before != 0) {
            SetPriorityClass(process, before);
        }
        rc = EPERM;
    } else if (is_own(process)) {
        own_priority = param->sched_priority;
    }
    quorv_process_close(process);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int QUORV_CALL sched_rr_get_interval(pid_t pid, timespec *interval) noexcept {
    return time_slice(pid, interval);
}

int QUORV_CALL sched_rr_get_interval64(pid_t pid, _timespec64 *interval) noexcept {
    return time_slice(pid, interval);
}

}  // extern "C"
