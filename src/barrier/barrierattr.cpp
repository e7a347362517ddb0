// Barrier attributes: only the process-shared setting, always private.
#include "barrier/barrier.h"

#include <errno.h>
#include <stdlib.h>

extern "C" {

int QUORV_CALL pthread_barrierattr_init(pthread_barrierattr_t *attr) noexcept {
    if (attr == nullptr) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_barrierattr_record *>(calloc(1, sizeof(quorv_barrierattr_record)));
    if (record == nullptr) {
        *attr = nullptr;
        return ENOMEM;
    }
    record->pshared = PTHREAD_PROCESS_PRIVATE;
    *attr = record;
    return 0;
}

int QUORV_CALL pthread_barrierattr_destroy(pthread_barrierattr_t *attr) noexcept {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    quorv_barrierattr_record *record = *attr;
    *attr = nullptr;
    free(record);
    return 0;
}

int QUORV_CALL pthread_barrierattr_getpshared(const pthread_barrierattr_t *attr, int *pshared) noexcept {
    if (attr == nullptr || *attr == nullptr || pshared == nullptr) {
        return EINVAL;
    }
    *pshared = (*attr)->pshared;
    return 0;
}

int QUORV_CALL pthread_barrierattr_setpshared(pthread_barrierattr_t *attr, int pshared) noexcept {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    if (pshared != PTHREAD_PROCESS_PRIVATE && pshared != PTHREAD_PROCESS_SHARED) {
        return EINVAL;
    }
    (*attr)->pshared = PTHREAD_PROCESS_PRIVATE;   // no barrier is shared between processes
    return pshared == PTHREAD_PROCESS_SHARED ? ENOSYS : 0;
}

}  // extern "C"
