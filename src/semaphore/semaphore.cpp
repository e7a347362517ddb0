// Semaphore objects. Each sem_t owns one unnamed Win32 semaphore, which
// alone keeps the count; nothing here takes a lock or needs a thread record.
#include "semaphore/semaphore.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdlib.h>

static_assert(sizeof(sem_t) == sizeof(void *), "a semaphore is one word");
static_assert(QUORV_SEM_MAX_COUNT == SEM_VALUE_MAX, "the count's limit is public");

namespace {

// The record behind a word, or null for a null address or an empty word.
quorv_sem_record *sem_of(sem_t *sem) {
    return sem == nullptr ? nullptr : *sem;
}

}  // namespace

extern "C" {

int QUORV_CALL sem_init(sem_t *sem, int pshared, unsigned int value) noexcept {
    if (sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    if (pshared != 0) {
        return quorv_fail_errno(EPERM);
    }
    // Refuse before allocating: the system would refuse the count anyway.
    if (value > static_cast<unsigned int>(QUORV_SEM_MAX_COUNT)) {
        return quorv_fail_errno(ENOSPC);
    }
    auto *record = static_cast<quorv_sem_record *>(quorv_calloc(1, sizeof(quorv_sem_record)));
    if (record == nullptr) {
        return quorv_fail_errno(ENOMEM);
    }
    record->sem_handle =
        CreateSemaphoreA(nullptr, static_cast<LONG>(value), QUORV_SEM_MAX_COUNT, nullptr);
    if (record->sem_handle == nullptr) {
        quorv_free(record);
        return quorv_fail_errno(ENOSPC);
    }
    *sem = record;
    return 0;
}

int QUORV_CALL sem_destroy(sem_t *sem) noexcept {
    quorv_sem_record *record = sem_of(sem);
    if (record == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    // Cleared first, so a call that starts from now on fails cleanly.
    *sem = nullptr;
    if (!CloseHandle(record->sem_handle)) {
        *sem = record;
        return quorv_fail_errno(EINVAL);
    }
    quorv_free(record);
    return 0;
}

int QUORV_CALL sem_trywait(sem_t *sem) noexcept {
    quorv_sem_record *record = sem_of(sem);
    if (record == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    switch (WaitForSingleObject(record->sem_handle, 0)) {
    case WAIT_OBJECT_0:
        return 0;
    case WAIT_TIMEOUT:
        return quorv_fail_errno(EAGAIN);
    default:
        // A wait that failed took no unit; the caller must not be told
        // otherwise.
        return quorv_fail_errno(EINVAL);
    }
}

int QUORV_CALL sem_post(sem_t *sem) noexcept {
    return sem_post_multiple(sem, 1);
}

int QUORV_CALL sem_post_multiple(sem_t *sem, int count) noexcept {
    quorv_sem_record *record = sem_of(sem);
    if (record == nullptr || count <= 0) {
        return quorv_fail_errno(EINVAL);
    }
    // The system adds nothing when the sum would pass the maximum.
    if (!ReleaseSemaphore(record->sem_handle, count, nullptr)) {
        return quorv_fail_errno(EINVAL);
    }
    return 0;
}

int QUORV_CALL sem_getvalue(sem_t *sem, int *sval) noexcept {
    quorv_sem_record *record = sem_of(sem);
    if (record == nullptr || sval == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    // The OS object has no query for its count: take one unit and read the
    // previous count while giving it back. Meanwhile others see one less.
    switch (WaitForSingleObject(record->sem_handle, 0)) {
    case WAIT_TIMEOUT:
        *sval = 0;
        return 0;
    case WAIT_OBJECT_0: {
        LONG previous = 0;
        if (!ReleaseSemaphore(record->sem_handle, 1, &previous)) {
            return quorv_fail_errno(EINVAL);
        }
        *sval = static_cast<int>(previous) + 1;
        return 0;
    }
    default:
        // No count to report; an invented one would pass for the truth.
        return quorv_fail_errno(EINVAL);
    }
}

sem_t *QUORV_CALL sem_open(const char *, int, ...) noexcept {
    quorv_fail_errno(ENOSYS);
    return SEM_FAILED;
}

int QUORV_CALL sem_close(sem_t *) noexcept {
    return quorv_fail_errno(ENOSYS);
}

int QUORV_CALL sem_unlink(const char *) noexcept {
    return quorv_fail_errno(ENOSYS);
}

}  // extern "C"
