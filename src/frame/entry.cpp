// Process-wide state, the DLL entry point and process attach.
#include "frame/frame.h"

#include "clock/clock.h"
#include "tsd/tsd.h"

int quorv_library_ready = 0;
pthread_key_t quorv_record_key = nullptr;
pthread_key_t quorv_handler_stack_key = nullptr;
quorv_thread_record *quorv_spare_top = QUORV_SPARE_END;
quorv_cond_record *quorv_cond_registry_first = nullptr;
quorv_cond_record *quorv_cond_registry_last = nullptr;
int quorv_concurrency_level = 0;

CRITICAL_SECTION quorv_spare_lock;
CRITICAL_SECTION quorv_mutex_setup_lock;
CRITICAL_SECTION quorv_cond_registry_lock;
CRITICAL_SECTION quorv_cond_setup_lock;
CRITICAL_SECTION quorv_rwlock_setup_lock;
CRITICAL_SECTION quorv_spin_setup_lock;

int quorv_library_setup() {
    if (quorv_library_ready) {
        return 1;
    }
    quorv_library_ready = 1;

    int rc = pthread_key_create(&quorv_record_key, nullptr);
    if (rc == 0) {
        rc = pthread_key_create(&quorv_handler_stack_key, nullptr);
    }
    if (rc != 0) {
        if (quorv_record_key != nullptr) {
            pthread_key_delete(quorv_record_key);
            quorv_record_key = nullptr;
        }
        quorv_handler_stack_key = nullptr;
        quorv_library_ready = 0;
        return 0;
    }

    InitializeCriticalSection(&quorv_spare_lock);
    InitializeCriticalSection(&quorv_mutex_setup_lock);
    InitializeCriticalSection(&quorv_cond_registry_lock);
    InitializeCriticalSection(&quorv_cond_setup_lock);
    InitializeCriticalSection(&quorv_rwlock_setup_lock);
    InitializeCriticalSection(&quorv_spin_setup_lock);
    return 1;
}

extern "C" {

int QUORV_CALL pthread_win32_process_attach_np() noexcept {
    int result = quorv_library_setup();
    // Also after a failed setup.
    quorv_compare_exchange_resolve();
    quorv_clock_setup();
    return result;
}

int QUORV_CALL pthread_win32_thread_attach_np() noexcept {
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return pthread_win32_process_attach_np() ? TRUE : FALSE;
    case DLL_THREAD_ATTACH:
        pthread_win32_thread_attach_np();
        return TRUE;
    case DLL_THREAD_DETACH:
        pthread_win32_thread_detach_np();
        return TRUE;
    case DLL_PROCESS_DETACH:
        pthread_win32_thread_detach_np();
        pthread_win32_process_detach_np();
        return TRUE;
    default:
        return TRUE;
    }
}

}  // extern "C"
