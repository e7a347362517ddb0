// POSIX priorities -15..15 on Win32 thread priorities: the scheduling
// fields of thread attributes and the priority of a running thread.
// The record keeps the POSIX value asked for, so it reads back unchanged.
#include "sched/sched.h"
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdint.h>

namespace {

int map_to_win32(int priority) {
    if (priority <= THREAD_PRIORITY_IDLE) {
        return THREAD_PRIORITY_IDLE;
    }
    if (priority >= THREAD_PRIORITY_TIME_CRITICAL) {
        return THREAD_PRIORITY_TIME_CRITICAL;
    }
    if (priority < THREAD_PRIORITY_LOWEST) {
        return THREAD_PRIORITY_LOWEST;
    }
    if (priority > THREAD_PRIORITY_HIGHEST) {
        return THREAD_PRIORITY_HIGHEST;
    }
    return priority;
}

bool priority_in_range(int policy, int priority) {
    return priority >= sched_get_priority_min(policy) && priority <= sched_get_priority_max(policy);
}

// The policy result is refused at every address up to 2, not only null.
bool bad_policy_address(const int *policy) {
    return reinterpret_cast<uintptr_t>(policy) <= 2;
}

}  // namespace

int quorv_apply_priority(quorv_thread_record *record, int policy, int priority) {
    if (!priority_in_range(policy, priority)) {
        return EINVAL;
    }
    int mapped = map_to_win32(priority);
    // The thread's priority lock is every caller's: held in a stretch.
    quorv_thread_record *held = quorv_defer_begin();
    int rc = pthread_mutex_lock(&record->priority_lock);
    if (rc != 0) {
        quorv_defer_end(held);
        return rc;
    }
    // REQUIRES: priority_lock held, so the OS priority and the recorded
    // one change together.
    if (SetThreadPriority(record->thread_handle, mapped)) {
        record->priority = priority;
        rc = 0;
    } else {
        rc = EINVAL;
    }
    pthread_mutex_unlock(&record->priority_lock);
    quorv_defer_end(held);
    return rc;
}

extern "C" {

int QUORV_CALL pthread_attr_setschedpolicy(pthread_attr_t *attr, int policy) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    // A number that names no policy is malformed; SCHED_FIFO and SCHED_RR
    // are known and refused.
    if (policy < SCHED_MIN || policy > SCHED_MAX) {
        return EINVAL;
    }
    return policy == SCHED_OTHER ? 0 : ENOTSUP;
}

int QUORV_CALL pthread_attr_getschedpolicy(const pthread_attr_t *attr, int *policy) noexcept {
    if (quorv_attr_check(attr) != 0 || bad_policy_address(policy)) {
        return EINVAL;
    }
    *policy = SCHED_OTHER;
    return 0;
}

int QUORV_CALL pthread_attr_setschedparam(pthread_attr_t *attr, const struct sched_param *param) noexcept {
    if (quorv_attr_check(attr) != 0 || param == nullptr ||
        !priority_in_range(SCHED_OTHER, param->sched_priority)) {
        return EINVAL;
    }
    (*attr)->priority = *param;
    return 0;
}

int QUORV_CALL pthread_attr_getschedparam(const pthread_attr_t *attr, struct sched_param *param) noexcept {
    if (quorv_attr_check(attr) != 0 || param == nullptr) {
        return EINVAL;
    }
    *param = (*attr)->priority;
    return 0;
}

int QUORV_CALL pthread_attr_setinheritsched(pthread_attr_t *attr, int inheritsched) noexcept {
    if (quorv_attr_check(attr) != 0 ||
        (inheritsched != PTHREAD_INHERIT_SCHED && inheritsched != PTHREAD_EXPLICIT_SCHED)) {
        return EINVAL;
    }
    (*attr)->sched_inherit = inheritsched;
    return 0;
}

int QUORV_CALL pthread_attr_getinheritsched(const pthread_attr_t *attr, int *inheritsched) noexcept {
    if (quorv_attr_check(attr) != 0 || inheritsched == nullptr) {
        return EINVAL;
    }
    *inheritsched = (*attr)->sched_inherit;
    return 0;
}

int QUORV_CALL pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    if (policy < SCHED_MIN || policy > SCHED_MAX) {
        return EINVAL;
    }
    if (policy != SCHED_OTHER) {
        return ENOTSUP;
    }
    if (param == nullptr) {
        return EINVAL;
    }
    return quorv_apply_priority(thread, SCHED_OTHER, param->sched_priority);
}

// The policy stays SCHED_OTHER, the only one a thread can have.
int QUORV_CALL pthread_setschedprio(pthread_t thread, int priority) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    return quorv_apply_priority(thread, SCHED_OTHER, priority);
}

// Reads priority without priority_lock: one aligned word, and a reader
// racing a change sees the old or the new value.
int QUORV_CALL pthread_getschedparam(pthread_t thread, int *policy, struct sched_param *param) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    if (bad_policy_address(policy) || param == nullptr) {
        return EINVAL;
    }
    *policy = SCHED_OTHER;
    param->sched_priority = thread->priority;
    return 0;
}

}  // extern "C"
