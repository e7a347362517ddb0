// Attribute objects of the mutex, condition-variable, read-write-lock and
// barrier families all carry a process-shared setting. No object of the
// library is shared between processes, so only PTHREAD_PROCESS_PRIVATE is
// ever stored; asking for PTHREAD_PROCESS_SHARED is refused with ENOSYS.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <pthread.h>

#include "cancel/defer.h"

// Record: a zero-filled record is a valid default (pshared private).
template <typename Record>
int quorv_pshared_attr_init(Record **attr) {
    if (attr == nullptr) {
        return EINVAL;
    }
    auto *record = static_cast<Record *>(quorv_calloc(1, sizeof(Record)));
    *attr = record;
    return record == nullptr ? ENOMEM : 0;
}

template <typename Record>
int quorv_pshared_attr_destroy(Record **attr) {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    Record *record = *attr;
    *attr = nullptr;
    quorv_free(record);
    return 0;
}

template <typename Record>
int quorv_pshared_attr_get(Record *const *attr, int *pshared) {
    if (attr == nullptr || *attr == nullptr || pshared == nullptr) {
        return EINVAL;
    }
    *pshared = (*attr)->pshared;
    return 0;
}

template <typename Record>
int quorv_pshared_attr_set(Record **attr, int pshared) {
    if (attr == nullptr || *attr == nullptr) {
        return EINVAL;
    }
    if (pshared != PTHREAD_PROCESS_PRIVATE && pshared != PTHREAD_PROCESS_SHARED) {
        return EINVAL;
    }
    (*attr)->pshared = PTHREAD_PROCESS_PRIVATE;
    return pshared == PTHREAD_PROCESS_SHARED ? ENOSYS : 0;
}
