// Thread records, the spare list, thread identity and the error number.
#include "frame/frame.h"
#include "cancel/defer.h"
#include "park/park.h"
#include "signal/signal.h"
#include "tsd/tsd.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

quorv_thread_record *quorv_spare_take() {
    quorv_thread_record *record = nullptr;
    quorv_thread_record *held = quorv_shared_lock(&quorv_spare_lock);
    if (quorv_spare_top != QUORV_SPARE_END) {
        record = quorv_spare_top;
        quorv_spare_top = record->spare_next;
        record->spare_next = nullptr;
    }
    quorv_shared_unlock(&quorv_spare_lock, held);
    return record;
}

void quorv_spare_put(quorv_thread_record *record) {
    // A thread that puts its own record here is ending, so it holds
    // nothing in it (quorv_defer_candidate): the record may be handed out
    // as soon as the lock is released.
    quorv_thread_record *held = quorv_shared_lock(&quorv_spare_lock);
    // Cleared under the lock, so pthread_kill never sees a half-cleared
    // record nor a handle that the releaser is about to close. Only the
    // generation survives, one higher.
    LONG generation = record->generation + 1;
    memset(record, 0, sizeof *record);
    record->generation = generation;
    record->spare_next = quorv_spare_top;
    quorv_spare_top = record;
    quorv_shared_unlock(&quorv_spare_lock, held);
}

quorv_thread_record *quorv_record_acquire() {
    quorv_thread_record *record = quorv_spare_take();
    if (record == nullptr) {
        record = static_cast<quorv_thread_record *>(quorv_calloc(1, sizeof *record));
        if (record == nullptr) {
            return nullptr;
        }
    }
    record->priority = THREAD_PRIORITY_NORMAL;
    record->detach_state = PTHREAD_CREATE_JOINABLE;
    record->cancel_state = PTHREAD_CANCEL_ENABLE;
    record->cancel_type = PTHREAD_CANCEL_DEFERRED;
    record->cancel_guard = PTHREAD_MUTEX_INITIALIZER;
    record->priority_lock = PTHREAD_MUTEX_INITIALIZER;
    record->cancel_request_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (record->cancel_request_event == nullptr) {
        quorv_spare_put(record);
        return nullptr;
    }
    // The parking table blocks each thread on an event of its own; the
    // system's address waits need none.
    if (!quorv_park_uses_address_wait()) {
        record->park_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (record->park_event == nullptr) {
            CloseHandle(record->cancel_request_event);
            quorv_spare_put(record);
            return nullptr;
        }
    }
    quorv_signal_record_begin(record);
    return record;
}

quorv_thread_record *quorv_current_record() {
    return static_cast<quorv_thread_record *>(quorv_key_value(quorv_record_key));
}

bool quorv_thread_valid(const quorv_thread_record *thread) {
    return thread != nullptr && thread->thread_handle != nullptr &&
           GetThreadPriority(thread->thread_handle) != THREAD_PRIORITY_ERROR_RETURN;
}

int quorv_fail_errno(int err) {
    errno = err;
    return -1;
}

namespace {

quorv_thread_record *adopt_calling_thread() {
    quorv_thread_record *self = quorv_record_acquire();
    if (self == nullptr) {
        return nullptr;
    }
    self->flags |= QUORV_RECORD_ADOPTED;
    self->detach_state = PTHREAD_CREATE_DETACHED;
    self->thread_id = GetCurrentThreadId();
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                         &self->thread_handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(self->cancel_request_event);
        if (self->park_event != nullptr) {
            CloseHandle(self->park_event);
        }
        quorv_spare_put(self);
        return nullptr;
    }
    self->priority = GetThreadPriority(self->thread_handle);
    pthread_setspecific(quorv_record_key, self);
    return self;
}

// Out of line, so that pthread_self's common case (the record exists) stays
// a read of the thread's slot. Any library call may be a thread's first;
// making its record must not disturb a last error the caller is about to
// read.
__attribute__((noinline)) quorv_thread_record *adopt_keeping_last_error() {
    DWORD last_error = GetLastError();
    quorv_thread_record *self = adopt_calling_thread();
    SetLastError(last_error);
    return self;
}

}  // namespace

extern "C" {

// Binaries linked against import libraries that offered _errno take their
// errno from here, so this must be the runtime's own cell: a private one
// would hide every runtime failure.
int *QUORV_CALL quorv_errno() {
    return _errno();
}


pthread_t QUORV_CALL pthread_self() noexcept {
    quorv_thread_record *self = quorv_current_record();
    return self != nullptr ? self : adopt_keeping_last_error();
}

int QUORV_CALL pthread_equal(pthread_t t1, pthread_t t2) noexcept {
    return t1 == t2 ? 1 : 0;
}

int QUORV_CALL pthread_kill(pthread_t thread, int sig) noexcept {
    if (sig != 0) {
        return quorv_signal_send(thread, sig);
    }
    quorv_thread_record *held = quorv_shared_lock(&quorv_spare_lock);
    bool valid = quorv_thread_valid(thread);
    quorv_shared_unlock(&quorv_spare_lock, held);
    return valid ? 0 : ESRCH;
}

void *QUORV_CALL pthread_getw32threadhandle_np(pthread_t thread) noexcept {
    return thread == nullptr ? nullptr : thread->thread_handle;
}

}  // extern "C"
