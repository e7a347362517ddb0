// The CPU-time clocks of other processes and threads: their clock ids, and
// reading them.
//
// A clock id is an int. Windows process and thread ids are multiples of 4
// below 2^32, so id / 4 takes 30 bits; with bit 31 set (the id negative,
// apart from the four named clocks) and bit 30 telling a thread from a
// process, the id carries whom it reads. The clock names the process or
// thread by its system id: once that has ended the clock reads nothing
// (EINVAL), and a thread clock never reads a thread of another process.
#include "clock/clock.h"
#include "frame/frame.h"

#include <errno.h>

namespace {

constexpr unsigned QUORV_CPUCLOCK_TAG = 0x80000000u;
constexpr unsigned QUORV_CPUCLOCK_THREAD = 0x40000000u;
constexpr unsigned QUORV_CPUCLOCK_ID = 0x3FFFFFFFu;

bool encode(DWORD id, unsigned kind, clockid_t *clock_id) {
    if ((id & 3) != 0) {
        return false;
    }
    *clock_id = static_cast<clockid_t>(QUORV_CPUCLOCK_TAG | kind | (id >> 2));
    return true;
}

DWORD id_of(clockid_t clock_id) {
    return (static_cast<unsigned>(clock_id) & QUORV_CPUCLOCK_ID) << 2;
}

bool process_cpu_ns(DWORD pid, long long *ns) {
    if (pid == GetCurrentProcessId()) {
        return quorv_clock_process_cpu_ns(ns);
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    bool read = quorv_clock_process_times_ns(process, ns);
    CloseHandle(process);
    return read;
}

// Vista and later say which process a thread belongs to; without it (XP)
// a thread id is trusted to be of this process.
bool of_this_process(HANDLE thread) {
    DWORD pid = 0;
    return !quorv_clock_process_of_thread(thread, &pid) || pid == GetCurrentProcessId();
}

bool thread_cpu_ns(DWORD tid, long long *ns) {
    if (tid == GetCurrentThreadId()) {
        return quorv_clock_thread_cpu_ns(ns);
    }
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid);
    if (thread == nullptr) {
        return false;
    }
    bool read = of_this_process(thread) && quorv_clock_thread_times_ns(thread, ns);
    CloseHandle(thread);
    return read;
}

}  // namespace

int quorv_cpuclock_kind(clockid_t clock_id) {
    if ((static_cast<unsigned>(clock_id) & QUORV_CPUCLOCK_TAG) == 0) {
        return QUORV_CPUCLOCK_NONE;
    }
    if ((static_cast<unsigned>(clock_id) & QUORV_CPUCLOCK_THREAD) == 0) {
        return QUORV_CPUCLOCK_PROCESS;
    }
    return id_of(clock_id) == GetCurrentThreadId() ? QUORV_CPUCLOCK_OWN_THREAD
                                                   : QUORV_CPUCLOCK_THREAD_OTHER;
}

bool quorv_cpuclock_read(clockid_t clock_id, long long *ns) {
    switch (quorv_cpuclock_kind(clock_id)) {
    case QUORV_CPUCLOCK_PROCESS:
        return process_cpu_ns(id_of(clock_id), ns);
    case QUORV_CPUCLOCK_OWN_THREAD:
    case QUORV_CPUCLOCK_THREAD_OTHER:
        return thread_cpu_ns(id_of(clock_id), ns);
    default:
        return false;
    }
}

extern "C" {

// pid 0 is the calling process. Another must exist and let itself be
// queried, as reading its clock will need.
int QUORV_CALL clock_getcpuclockid(pid_t pid, clockid_t *clock_id) noexcept {
    DWORD id = static_cast<DWORD>(pid);
    if (static_cast<pid_t>(id) != pid) {
        return ESRCH;
    }
    if (pid == 0) {
        id = GetCurrentProcessId();
    }
    if (id != GetCurrentProcessId()) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
        if (process == nullptr) {
            return GetLastError() == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
        }
        CloseHandle(process);
    }
    if (clock_id == nullptr) {
        return EINVAL;
    }
    return encode(id, 0, clock_id) ? 0 : ESRCH;
}

int QUORV_CALL pthread_getcpuclockid(pthread_t thread, clockid_t *clock_id) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    if (clock_id == nullptr) {
        return EINVAL;
    }
    return encode(thread->thread_id, QUORV_CPUCLOCK_THREAD, clock_id) ? 0 : ESRCH;
}

}  // extern "C"
