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
