// Condition-variable attributes: only the process-shared flag, and only
// PTHREAD_PROCESS_PRIVATE is ever stored.
#include "cond/cond.h"

#include <stdlib.h>

extern "C" {

int QUORV_CALL pthread_condattr_init(pthread_condattr_t *attr) noexcept {
    if (attr == nullptr) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_condattr_record *>(calloc(1, sizeof(quorv_condattr_record)));
    *attr = record;
    return record == nullptr ? ENOMEM : 0;
}

int QUORV_CALL pthread_condattr_destroy(pthread_condattr_t *attr) noexcept {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    free(*attr);
    *attr = nullptr;
    return 0;
}

int QUORV_CALL pthread_condattr_getpshared(const pthread_condattr_t *attr, int *pshared) noexcept {
    if (attr == nullptr || *attr == nullptr || pshared == nullptr) {
        return EINVAL;
    }
    *pshared = (*attr)->pshared;
    return 0;
}

int QUORV_CALL pthread_condattr_setpshared(pthread_condattr_t *attr, int pshared) noexcept {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    if (pshared != PTHREAD_PROCESS_PRIVATE && pshared != PTHREAD_PROCESS_SHARED) {
        return EINVAL;
    }
    // No object is ever shared between processes.
    (*attr)->pshared = PTHREAD_PROCESS_PRIVATE;
    return pshared == PTHREAD_PROCESS_SHARED ? ENOSYS : 0;
}

}  // extern "C"
