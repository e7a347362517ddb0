// The session's directory of semaphore names (semaphore/named.h): its
// mapping, its lock and the names of the objects it points to.
#include "semaphore/named.h"

#include <errno.h>
#include <string.h>

namespace {

HANDLE directory_mapping = nullptr;
HANDLE directory_lock = nullptr;
quorv_sem_directory *directory = nullptr;

int error_of_last_call() {
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOMEM;
}

}  // namespace

int quorv_sem_directory_attach() {
    if (directory != nullptr) {
        return 0;
    }
    // Made by the first process, opened by the others: a new mapping of
    // the paging file is zero-filled, and zero is an empty directory.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(quorv_sem_directory), QUORV_SEM_DIRECTORY_NAME);
    if (mapping == nullptr) {
        return error_of_last_call();
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(quorv_sem_directory));
    if (view == nullptr) {
        int err = error_of_last_call();
        CloseHandle(mapping);
        return err;
    }
    HANDLE lock = CreateMutexA(nullptr, FALSE, QUORV_SEM_LOCK_NAME);
    if (lock == nullptr) {
        int err = error_of_last_call();
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return err;
    }
    directory_mapping = mapping;
    directory_lock = lock;
    directory = static_cast<quorv_sem_directory *>(view);
    return 0;
}

quorv_sem_directory *quorv_sem_directory_view() {
    return directory;
}

int quorv_sem_directory_lock() {
    switch (WaitForSingleObject(directory_lock, INFINITE)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        // Abandoned: its holder died between two commits, or after its
        // last; either way the directory is whole (see named.h).
        return 0;
    default:
        return EINVAL;
    }
}

void quorv_sem_directory_unlock() {
    ReleaseMutex(directory_lock);
}

namespace {

// Appends value in decimal at *at.
void append_decimal(char *&at, unsigned long value) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *at++ = digits[--n];
    }
}

}  // namespace

void quorv_sem_object_name(char (&out)[64], unsigned slot, ULONG tag) {
    memcpy(out, QUORV_SEM_OBJECT_PREFIX, sizeof QUORV_SEM_OBJECT_PREFIX - 1);
    char *at = out + sizeof QUORV_SEM_OBJECT_PREFIX - 1;
    append_decimal(at, slot);
    *at++ = '-';
    append_decimal(at, tag >> 1);
    *at = '\0';
}

void quorv_sem_directory_detach() {
    if (directory == nullptr) {
        return;
    }
    UnmapViewOfFile(directory);
    CloseHandle(directory_lock);
    CloseHandle(directory_mapping);
    directory = nullptr;
    directory_lock = nullptr;
    directory_mapping = nullptr;
}
