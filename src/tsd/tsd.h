// Thread-specific data: keys and the thread-key bindings that let the
// destructors of a key run when a thread ends.
//
// Lock order: key_guard before binding_lock. A destructor runs with its
// binding's binding_lock held; key deletion takes no binding_lock of the
// calling thread's own bindings (nobody else changes them), so that a
// destructor may delete any key, its own included. quorv_mutex_setup_lock
// is held only while a key's first binding makes its key_guard.
#pragma once

#include "frame/frame.h"

#include <winternl.h>

struct quorv_key_binding;

struct quorv_key_record {
    DWORD tls_index;
    void (*destructor)(void *);
    pthread_mutex_t key_guard;          // -1 with a destructor, 0 (no lock) without
    quorv_key_binding *binding_head;    // REQUIRES: key_guard
};

// One (thread, key) pair of a key with a destructor, on both lists.
// Freed by whichever side clears the second of thread and key. Its
// binding_lock and its key's key_guard are mutexes from the moment it
// exists, so that the pass and deletion never have to make one.
struct quorv_key_binding {
    pthread_mutex_t binding_lock;       // guards thread, key, next_in_key
    quorv_thread_record *thread;
    quorv_key_record *key;
    quorv_key_binding *next_in_thread;
    quorv_key_binding *next_in_key;
};

// The calling thread's value under key; the last error comes out as it
// went in (pthread_getspecific, and pthread_self on nearly every call).
// The first TLS_MINIMUM_AVAILABLE slots live in the thread's own block,
// where a plain read (what TlsGetValue itself does for them) touches no
// error code. The others go through TlsGetValue, which clears the last
// error, so quorv_key_value_saving saves and restores it around the call.
void *quorv_key_value_saving(DWORD tls_index);

inline void *quorv_key_value(const quorv_key_record *key) {
    DWORD index = key->tls_index;
    if (index < TLS_MINIMUM_AVAILABLE) {
        // The thread block is reached through a segment register at a
        // fixed offset, which the compiler takes for an access out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        return NtCurrentTeb()->TlsSlots[index];
#pragma GCC diagnostic pop
    }
    return quorv_key_value_saving(index);
}

// Stores the calling thread's value under key: a plain write for the slots in
// the thread's own block (what TlsSetValue itself does for them, minus the
// call), TlsSetValue for the others. false only when that fails.
inline bool quorv_key_store(const quorv_key_record *key, void *value) {
    DWORD index = key->tls_index;
    if (index < TLS_MINIMUM_AVAILABLE) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        NtCurrentTeb()->TlsSlots[index] = value;
#pragma GCC diagnostic pop
        return true;
    }
    return TlsSetValue(index, value) != 0;
}

// The binding step of pthread_setspecific: makes sure record has a
// binding with key. Returns 0 or an error number.
int quorv_key_bind_thread(quorv_thread_record *record, quorv_key_record *key);
int quorv_key_binding_create(quorv_key_binding **out, quorv_thread_record *thread,
                             quorv_key_record *key);
void quorv_key_binding_free(quorv_key_binding *binding);

// pthread_key_delete's extra steps for a key with a destructor.
void quorv_key_detach_bindings(quorv_key_record *key);  // before TlsFree
void quorv_key_guard_destroy(quorv_key_record *key);    // after TlsFree

void quorv_run_key_destructors(quorv_thread_record *record);
