// Thread names. The name is kept in the thread record (so it reads back as
// it was given, and goes with the record when it is recycled) and, where
// the system keeps thread descriptions, given to the system as well, for
// debuggers and crash dumps.
//
// The record's name is written, read and handed to the system under
// quorv_spare_lock, the lock of pthread_kill's validity test: a thread that
// is found valid there cannot be released, its record cleared or its handle
// closed until the lock is left, and two namings of one thread cannot leave
// the record and the system with different names.
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <string.h>

namespace {

using set_description_fn = HRESULT(WINAPI *)(HANDLE thread, PCWSTR description);

// Windows 10 1607 and later; in KernelBase only, on its first releases.
// Looked up on first use, so that the DLL loads where it is missing. Two
// threads that look it up at once store the same value.
set_description_fn set_description() {
    static set_description_fn entry = nullptr;
    static volatile LONG looked_up = 0;
    if (!looked_up) {
        const char *const modules[] = {"kernel32.dll", "kernelbase.dll"};
        for (const char *module : modules) {
            HMODULE m = GetModuleHandleA(module);
            if (m != nullptr && entry == nullptr) {
                entry = reinterpret_cast<set_description_fn>(
                    reinterpret_cast<void *>(GetProcAddress(m, "SetThreadDescription")));
            }
        }
        MemoryBarrier();
        looked_up = 1;
    }
    return entry;
}

}  // namespace

extern "C" {

// Names are bytes; the system gets their UTF-8 reading (bytes that are not
// UTF-8 become U+FFFD there, and stay as given in the record).
int QUORV_CALL pthread_setname_np(pthread_t thread, const char *name) noexcept {
    if (name == nullptr) {
        return EINVAL;
    }
    size_t length = strlen(name);
    if (length >= QUORV_THREAD_NAME_MAX) {
        return ERANGE;
    }
    // One UTF-16 unit at most for each byte.
    wchar_t wide[QUORV_THREAD_NAME_MAX];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, QUORV_THREAD_NAME_MAX) == 0) {
        wide[0] = L'\0';
    }
    set_description_fn describe = set_description();

    quorv_thread_record *held = quorv_shared_lock(&quorv_spare_lock);
    bool valid = quorv_thread_valid(thread);
    if (valid) {
        memcpy(thread->name, name, length + 1);
        if (describe != nullptr) {
            // Not reported: the name is kept whatever the system does.
            describe(thread->thread_handle, wide);
        }
    }
    quorv_shared_unlock(&quorv_spare_lock, held);
    return valid ? 0 : ESRCH;
}

int QUORV_CALL pthread_getname_np(pthread_t thread, char *name, size_t len) noexcept {
    if (name == nullptr) {
        return EINVAL;
    }
    int rc = 0;
    quorv_thread_record *held = quorv_shared_lock(&quorv_spare_lock);
    if (!quorv_thread_valid(thread)) {
        rc = ESRCH;
    } else {
        size_t length = strlen(thread->name);
        if (length >= len) {
            rc = ERANGE;
        } else {
            memcpy(name, thread->name, length);
            name[length] = '\0';
        }
    }
    quorv_shared_unlock(&quorv_spare_lock, held);
    return rc;
}

}  // extern "C"
