// Condition-variable attributes: the process-shared setting, always
// private, and the clock that pthread_cond_timedwait measures against.
#include "cond/cond.h"
#include "frame/pshared_attr.h"

extern "C" {

int QUORV_CALL pthread_condattr_init(pthread_condattr_t *attr) noexcept {
    return quorv_pshared_attr_init(attr);
}

int QUORV_CALL pthread_condattr_destroy(pthread_condattr_t *attr) noexcept {
    return quorv_pshared_attr_destroy(attr);
}

int QUORV_CALL pthread_condattr_getpshared(const pthread_condattr_t *attr, int *pshared) noexcept {
    return quorv_pshared_attr_get(attr, pshared);
}

int QUORV_CALL pthread_condattr_setpshared(pthread_condattr_t *attr, int pshared) noexcept {
    return quorv_pshared_attr_set(attr, pshared);
}

int QUORV_CALL pthread_condattr_getclock(const pthread_condattr_t *attr, clockid_t *clock_id) noexcept {
    if (attr == nullptr || *attr == nullptr || clock_id == nullptr) {
        return EINVAL;
    }
    *clock_id = (*attr)->clock == QUORV_DEADLINE_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME;
    return 0;
}

// Only the clocks a wait can measure against; a CPU-time clock is EINVAL.
int QUORV_CALL pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock_id) noexcept {
    int clock;
    if (attr == nullptr || *attr == nullptr || !quorv_deadline_clock_of(clock_id, &clock)) {
        return EINVAL;
    }
    (*attr)->clock = clock;
    return 0;
}

}  // extern "C"
