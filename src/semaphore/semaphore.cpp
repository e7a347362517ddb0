// Semaphore objects. Each sem_t owns one Win32 semaphore (unnamed, or named
// for sem_open's), which alone keeps the count; nothing here takes a lock or
// needs a thread record.
//
// The count is read with ntdll's NtQuerySemaphore, which every Windows NT
// has: Win32 offers no read, and the other ways - taking a unit and reading
// the count as it goes back, or a count kept beside the handle - change
// what concurrent waits and tries see, or cannot follow the waits that
// take units from the system object directly. ntdll is in every process,
// so a lookup needs no import.
#include "semaphore/semaphore.h"
#include "cancel/defer.h"
#include "check/check.h"

#include <errno.h>
#include <stdlib.h>

static_assert(sizeof(sem_t) == sizeof(void *), "a semaphore is one word");
static_assert(QUORV_SEM_MAX_COUNT == SEM_VALUE_MAX, "the count's limit is public");

namespace {

// SEMAPHORE_BASIC_INFORMATION, class 0 of the query.
struct semaphore_basic_information {
    LONG current_count;
    LONG maximum_count;
};
constexpr int SEMAPHORE_BASIC_INFORMATION_CLASS = 0;

using query_semaphore_fn = LONG(NTAPI *)(HANDLE semaphore, int information_class, PVOID information,
                                         ULONG length, PULONG returned);

query_semaphore_fn query_semaphore = nullptr;

// The record behind a word, or null for a null address or an empty word.
quorv_sem_record *sem_of(sem_t *sem) {
    return sem == nullptr ? nullptr : *sem;
}

}  // namespace

void quorv_semaphore_setup() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr) {
        query_semaphore = reinterpret_cast<query_semaphore_fn>(
            reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQuerySemaphore")));
    }
}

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
    if (QUORV_CHECK_ON) {
        quorv_check_destroy_begin(sem, QUORV_CHECK_SEMAPHORE, QUORV_CHECK_SITE);
    }
    quorv_sem_record *record = sem_of(sem);
    // A named semaphore is given back with sem_close, never destroyed.
    if (record == nullptr || record->named != nullptr) {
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
    if (query_semaphore == nullptr) {
        return quorv_fail_errno(ENOSYS);  // a system without the query
    }
    semaphore_basic_information info;
    if (query_semaphore(record->sem_handle, SEMAPHORE_BASIC_INFORMATION_CLASS, &info, sizeof info,
                        nullptr) < 0) {
        // No count to report (a handle that no longer works); an invented
        // one would pass for the truth.
        return quorv_fail_errno(EINVAL);
    }
    *sval = static_cast<int>(info.current_count);
    return 0;
}

}  // extern "C"
