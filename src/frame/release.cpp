// Record release, thread detach, process detach and the teardown of the
// process-wide state.
#include "frame/frame.h"
#include "cancel/defer.h"

#include "check/check.h"
#include "mutex/mutex.h"
#include "park/park.h"
#include "semaphore/named.h"
#include "signal/signal.h"
#include "clock/clock.h"
#include "thread/thread.h"
#include "tsd/tsd.h"

#include <stdlib.h>

void quorv_record_release(quorv_thread_record *record) {
    if (record == nullptr) {
        return;
    }
    quorv_signal_thread_end(record);
    // A guard that was never made has no holder, and whoever makes it from
    // now on does so under the setup lock, after this store: it then finds
    // the record ending without a mutex being made here only to be
    // destroyed again at once.
    // Not redirected while the guard is held; the caller (a joiner, a
    // detacher) acts on a request as it leaves its own stretch, or after.
    quorv_thread_record *held = quorv_shared_lock(&quorv_mutex_setup_lock);
    bool guard_never_made = record->cancel_guard == PTHREAD_MUTEX_INITIALIZER;
    if (guard_never_made) {
        record->state = QUORV_THREAD_ENDING;
    }
    LeaveCriticalSection(&quorv_mutex_setup_lock);
    if (!guard_never_made) {
        if (pthread_mutex_lock(&record->cancel_guard) == 0) {
            record->state = QUORV_THREAD_ENDING;
            pthread_mutex_unlock(&record->cancel_guard);
        } else {
            // Even without the lock no cancel may start acting on a record
            // that is going away.
            InterlockedExchange(&record->state, QUORV_THREAD_ENDING);
        }
    }
    quorv_defer_end(held);

    quorv_run_key_destructors(record);
    // Normally the thread's own end has let them go already; a thread that
    // was killed has not, and nothing else will.
    quorv_robust_abandon(record);

    // Once on the spare list the record may be handed to a new thread at
    // any moment: what it owned is released from this copy.
    quorv_thread_record owned = *record;
    quorv_spare_put(record);

    if (owned.cancel_request_event != nullptr) {
        CloseHandle(owned.cancel_request_event);
    }
    if (owned.park_event != nullptr) {
        CloseHandle(owned.park_event);
    }
    pthread_mutex_destroy(&owned.cancel_guard);
    pthread_mutex_destroy(&owned.priority_lock);
    // The duplicated handle of an adopted record is the library's own as
    // much as a created thread's is: left open, every adopted thread that
    // ends would keep a thread object alive until the process exits.
    if (owned.thread_handle != nullptr) {
        CloseHandle(owned.thread_handle);
    }
}

namespace {

// The ending thread's part of a detach: a detached record (created
// detached, or adopted) is released here, and the thread's link to it
// cleared; a joinable one is left for pthread_join, but the robust mutexes
// it holds are let go now, while the thread still ends (it left its routine
// past quorv, or the record would not be found here).
void detach_calling_thread() {
    quorv_thread_record *self = quorv_current_record();
    if (self == nullptr) {
        return;
    }
    if (self->system_stack_bottom != nullptr) {
        quorv_stack_ended_away(self);
    }
    if (self->detach_state == PTHREAD_CREATE_DETACHED) {
        quorv_record_release(self);
        TlsSetValue(quorv_record_key->tls_index, nullptr);
    } else {
        quorv_robust_abandon(self);
    }
}

}  // namespace

void quorv_library_teardown() {
    if (!quorv_library_ready) {
        return;
    }
    if (quorv_record_key != nullptr) {
        pthread_key_delete(quorv_record_key);
        quorv_record_key = nullptr;
    }
    if (quorv_handler_stack_key != nullptr) {
        pthread_key_delete(quorv_handler_stack_key);
        quorv_handler_stack_key = nullptr;
    }

    // Records still in use (running or unjoined threads) are not ours to
    // free; only the spare ones are.
    EnterCriticalSection(&quorv_spare_lock);
    quorv_thread_record *record = quorv_spare_top;
    while (record != QUORV_SPARE_END) {
        quorv_thread_record *next = record->spare_next;
        quorv_free(record);
        record = next;
    }
    quorv_spare_top = QUORV_SPARE_END;
    LeaveCriticalSection(&quorv_spare_lock);
    quorv_atfork_teardown();
    quorv_named_sem_teardown();

    quorv_signal_teardown();
    quorv_clock_teardown();
    quorv_park_teardown();
    DeleteCriticalSection(&quorv_spin_setup_lock);
    DeleteCriticalSection(&quorv_rwlock_setup_lock);
    DeleteCriticalSection(&quorv_cond_setup_lock);
    DeleteCriticalSection(&quorv_cond_registry_lock);
    DeleteCriticalSection(&quorv_mutex_setup_lock);
    DeleteCriticalSection(&quorv_spare_lock);
    quorv_library_ready = 0;
}

extern "C" {

int QUORV_CALL pthread_win32_thread_detach_np() noexcept {
    if (quorv_library_ready) {
        detach_calling_thread();
    }
    if (QUORV_CHECK_ON) {
        quorv_check_thread_end();
    }
    return 1;
}

int QUORV_CALL pthread_win32_process_detach_np() noexcept {
    if (!quorv_library_ready) {
        return 1;
    }
    // The checking mode first: at the process's exit, a thread that the
    // exit ended may have held the mode's lock, which the hooks of this
    // thread's own release would wait for.
    quorv_check_teardown();
    detach_calling_thread();
    quorv_library_teardown();
    quorv_compare_exchange_release();
    return 1;
}

}  // extern "C"
