// Key storage: one TLS slot per key.
#include "tsd/tsd.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdlib.h>

// On NT the WinSock last error is the thread's Win32 last error, so saving
// GetLastError keeps both, without loading a networking DLL into every
// process that uses threads.
void *quorv_key_value_saving(DWORD tls_index) {
    DWORD last_error = GetLastError();
    void *value = TlsGetValue(tls_index);
    SetLastError(last_error);
    return value;
}

namespace {

// Every store but the common one: the record's own key, a thread that has
// no record yet, a store that needs a binding, a slot past the 64th.
__attribute__((noinline)) int store_slow(pthread_key_t key, const void *value) {
    quorv_thread_record *self;
    if (key != nullptr && key == quorv_record_key) {
        // The call that installs the record: it must not go through
        // pthread_self, which would recurse.
        self = quorv_current_record();
        if (self == nullptr) {
            self = static_cast<quorv_thread_record *>(const_cast<void *>(value));
        }
    } else {
        // pthread_self, with its common case (the record already bound)
        // read inline.
        self = static_cast<quorv_thread_record *>(quorv_key_value(quorv_record_key));
        if (self == nullptr) {
            self = pthread_self();
        }
        if (self == nullptr) {
            return ENOENT;
        }
    }
    if (key == nullptr) {
        return 0;
    }
    // A thread has a binding with every key whose slot holds a value of its
    // (a fresh key's slot is empty in every thread), so only a store into an
    // empty slot can need one.
    if (self != nullptr && key->destructor != nullptr && value != nullptr &&
        quorv_key_value(key) == nullptr) {
        int rc = quorv_key_bind_thread(self, key);
        if (rc != 0) {
            return rc;
        }
    }
    if (!quorv_key_store(key, const_cast<void *>(value))) {
        return EAGAIN;
    }
    return 0;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) noexcept {
    auto *record = static_cast<quorv_key_record *>(quorv_calloc(1, sizeof(quorv_key_record)));
    if (record == nullptr) {
        *key = nullptr;
        return ENOMEM;
    }
    // The system's slots are the process's: taken and given back in a
    // stretch (cancel/defer.h).
    quorv_thread_record *held = quorv_defer_begin();
    record->tls_index = TlsAlloc();
    quorv_defer_end(held);
    if (record->tls_index == TLS_OUT_OF_INDEXES) {
        quorv_free(record);
        *key = nullptr;
        return EAGAIN;
    }
    if (destructor != nullptr) {
        record->destructor = destructor;
        record->key_guard = PTHREAD_MUTEX_INITIALIZER;
    }
    *key = record;
    return 0;
}

int QUORV_CALL pthread_key_delete(pthread_key_t key) noexcept {
    if (key == nullptr) {
        return 0;
    }
    if (key->destructor != nullptr) {
        quorv_key_detach_bindings(key);
    }
    quorv_thread_record *held = quorv_defer_begin();
    TlsFree(key->tls_index);
    quorv_defer_end(held);
    if (key->destructor != nullptr) {
        quorv_key_guard_destroy(key);
    }
    quorv_free(key);
    return 0;
}


int QUORV_CALL pthread_setspecific(pthread_key_t key, const void *value) noexcept {
    // The common case inline: a thread with its record, slots in its own
    // block, and no binding to make (no destructor, a null value, or a slot
    // that already holds one of its values, whose binding exists).
    if (key != nullptr && key != quorv_record_key &&
        (key->tls_index | quorv_record_key->tls_index) < TLS_MINIMUM_AVAILABLE) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        PVOID *slots = NtCurrentTeb()->TlsSlots;
        if (slots[quorv_record_key->tls_index] != nullptr &&
            (key->destructor == nullptr || value == nullptr || slots[key->tls_index] != nullptr)) {
            slots[key->tls_index] = const_cast<void *>(value);
            return 0;
        }
#pragma GCC diagnostic pop
    }
    return store_slow(key, value);
}

void *QUORV_CALL pthread_getspecific(pthread_key_t key) noexcept {
    return quorv_key_value(key);
}

}  // extern "C"
