// The process-level sched_ functions, the concurrency level and the
// processor count. Only SCHED_OTHER is supported; nothing here changes how
// the process is scheduled.
#include "sched/sched.h"

#include <errno.h>

namespace {

bool valid_policy(int policy) {
    return policy >= SCHED_MIN && policy <= SCHED_MAX;
}

// Another process is only tested: it must exist and be openable with
// access. 0 when it can be, else -1 with EPERM or ESRCH in errno.
int check_process(pid_t pid, DWORD access) {
    HANDLE process;
    if (quorv_process_open(pid, access, &process) != 0) {
        return -1;
    }
    quorv_process_close(process);
    return 0;
}

}  // namespace

int quorv_processor_count(int *count) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        return EAGAIN;
    }
    int n = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
        ++n;
    }
    *count = n;
    return 0;
}

extern "C" {

int QUORV_CALL sched_yield() noexcept {
    Sleep(0);
    return 0;
}

int QUORV_CALL pthread_yield() noexcept {
    return sched_yield();
}

int QUORV_CALL sched_get_priority_min(int policy) noexcept {
    return valid_policy(policy) ? THREAD_PRIORITY_IDLE : quorv_fail_errno(EINVAL);
}

int QUORV_CALL sched_get_priority_max(int policy) noexcept {
    return valid_policy(policy) ? THREAD_PRIORITY_TIME_CRITICAL : quorv_fail_errno(EINVAL);
}

// The process first, then the request: a malformed one (no such policy, no
// parameter, a priority outside the policy's range) is EINVAL whatever the
// policy; only a well-formed request for a policy other than SCHED_OTHER is
// refused as not provided.
int QUORV_CALL sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) noexcept {
    if (check_process(pid, PROCESS_SET_INFORMATION) != 0) {
        return -1;
    }
    if (!valid_policy(policy) || param == nullptr ||
        param->sched_priority < sched_get_priority_min(policy) ||
        param->sched_priority > sched_get_priority_max(policy)) {
        return quorv_fail_errno(EINVAL);
    }
    if (policy != SCHED_OTHER) {
        return quorv_fail_errno(ENOSYS);
    }
    return SCHED_OTHER;
}

int QUORV_CALL sched_getscheduler(pid_t pid) noexcept {
    if (check_process(pid, PROCESS_QUERY_INFORMATION) != 0) {
        return -1;
    }
    return SCHED_OTHER;
}

// The level is a hint the system has no use for: stored and read back.
int QUORV_CALL pthread_setconcurrency(int level) noexcept {
    if (level < 0) {
        return EINVAL;
    }
    quorv_concurrency_level = level;
    return 0;
}

int QUORV_CALL pthread_getconcurrency() noexcept {
    return quorv_concurrency_level;
}

int QUORV_CALL pthread_num_processors_np() noexcept {
    int count = 0;
    return quorv_processor_count(&count) == 0 ? count : 1;
}

}  // extern "C"
