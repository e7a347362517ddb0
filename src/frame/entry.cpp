// Process-wide state, the DLL entry point and process attach.
#include "frame/frame.h"

#include "check/check.h"
#include "clock/clock.h"
#include "frame/census.h"
#include "park/park.h"
#include "semaphore/semaphore.h"
#include "tsd/tsd.h"

int quorv_library_ready = 0;
pthread_key_t quorv_record_key = nullptr;
pthread_key_t quorv_handler_stack_key = nullptr;
quorv_thread_record *quorv_spare_top = QUORV_SPARE_END;
quorv_cond_record *quorv_cond_registry_first = nullptr;
quorv_cond_record *quorv_cond_registry_last = nullptr;
int quorv_concurrency_level = 0;
quorv_fork_handlers *volatile quorv_fork_handlers_head = nullptr;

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
    // The checking mode's switch, before any thread but this one can use a
    // lock: it is read unlocked ever after. Only for a library that loads,
    // since a refused load gets no detach to give back the mode's slot.
    if (result) {
        quorv_check_setup();
    }
    // Also after a failed setup.
    quorv_compare_exchange_resolve();
    quorv_clock_setup();
    quorv_park_setup();
    quorv_semaphore_setup();
    return result;
}

int QUORV_CALL pthread_win32_thread_attach_np() noexcept {
    return 1;
}

}  // extern "C"

namespace {

// The loader's four notifications, however they reach the library.
// at_start: the library came with the program, not by a later load. A thread
// is counted in the census from before anything of it runs here until after
// its record is released, key destructors included.
BOOL deliver(DWORD reason, bool at_start) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (!pthread_win32_process_attach_np()) {
            return FALSE;
        }
        quorv_census_note(reason, at_start);
        // The program's first thread is known to the checking mode from
        // the start, as every thread quorv starts is from its own.
        if (QUORV_CHECK_ON && at_start) {
            quorv_check_thread_begin();
        }
        return TRUE;
    case DLL_THREAD_ATTACH:
        quorv_census_note(reason, at_start);
        pthread_win32_thread_attach_np();
        return TRUE;
    case DLL_THREAD_DETACH:
        pthread_win32_thread_detach_np();
        quorv_census_note(reason, at_start);
        return TRUE;
    case DLL_PROCESS_DETACH:
        // The checking mode is off before any of the detach: the process
        // ends (a thread's end now is the process's, no finding), and a
        // thread the exit ended may have held the mode's lock.
        quorv_check_teardown();
        pthread_win32_thread_detach_np();
        pthread_win32_process_detach_np();
        quorv_census_note(reason, at_start);
        return TRUE;
    default:
        return TRUE;
    }
}

}  // namespace

#ifndef QUORV_STATIC

// The loader passes a non-null reserved with the attach of a DLL that the
// program was linked with, null with one loaded later.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    return deliver(reason, reserved != nullptr);
}

#else

// Linked into a program, the library has no entry point of its own: the
// image's TLS callbacks bring the same notifications, process attach before
// the image's own entry point (and so before any constructor or main), and
// thread detach for every thread that ends, whoever made it. The callback
// lives in this object, which holds the process-wide state, so the linker
// brings it along with every function that relies on that state (attribute
// objects need none). Its section sorts between the runtime's list ends
// (.CRT$XLA, .CRT$XLZ), after the runtime's own callbacks (.CRT$XLC,
// .CRT$XLD).
//
// A failed attach cannot refuse the load here; the library then stays
// uninitialised, as after a failed DLL attach called by hand.
//
// Wine calls a program's TLS callbacks for thread detach but not for
// process detach (Windows does both), so there the teardown at exit is
// left to the end of the process.
namespace {

// In a program the library always comes at the start; in a user's DLL that
// carries it, the loader tells, as it does a DLL's entry point.
void NTAPI tls_notification(PVOID image, DWORD reason, PVOID reserved) {
    bool in_program = image == static_cast<PVOID>(GetModuleHandleA(nullptr));
    deliver(reason, in_program || reserved != nullptr);
}

}  // namespace

// The runtime's TLS directory: named so that the image has one even when
// nothing else in it uses thread-local storage.
extern "C" const IMAGE_TLS_DIRECTORY _tls_used;

extern "C" __attribute__((section(".CRT$XLQ"), used))
const PIMAGE_TLS_CALLBACK quorv_tls_notification = tls_notification;
extern "C" const void *const quorv_tls_directory = &_tls_used;

#endif
