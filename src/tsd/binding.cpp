// Thread-key bindings and the destructor pass.
//
// A binding has two links, thread and key. The destructor pass clears the
// first, key deletion the second, each under the binding's lock; whoever
// clears the second frees the binding, so that the two never both free it.
// Neither waits for the other side for ever: a thread binding again lets
// go of its bindings to deleted keys, and a key getting a new binding lets
// go of its bindings to ended threads.
//
// Invariant: a binding's thread is null or a record that has not been
// released, and only that record's thread changes a binding that names it.
// The pass keeps this by letting go of every binding of the record,
// including those its own destructors made, before release recycles it.
#include "tsd/tsd.h"
#include "cancel/defer.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

namespace {

// The links are read without the binding's lock where only a word-sized
// look is needed: by the binding step, and by key deletion to recognise
// the caller's own bindings.
quorv_key_record *key_of(const quorv_key_binding *binding) {
    return __atomic_load_n(&binding->key, __ATOMIC_ACQUIRE);
}

quorv_thread_record *thread_of(const quorv_key_binding *binding) {
    return __atomic_load_n(&binding->thread, __ATOMIC_ACQUIRE);
}

// Takes a binding or key lock that already exists as a mutex (creation
// makes both before the binding is reachable); locking such a mutex cannot
// fail. Returns false only for a word that is no mutex at all, which the
// walks then treat as unlocked rather than stop.
bool take(pthread_mutex_t *lock) {
    if (pthread_mutex_lock(lock) == 0) {
        return true;
    }
    assert(!"thread-key lock is not a mutex");
    return false;
}

// The thread side lets go of a binding: clears its thread link, and frees
// it when its key has already gone.
// REQUIRES: the binding's lock held when locked; the caller is the only
// one to walk the thread's list.
void let_go_of_thread(quorv_key_binding *binding, bool locked) {
    __atomic_store_n(&binding->thread, nullptr, __ATOMIC_RELEASE);
    bool key_gone = binding->key == nullptr;
    if (locked) {
        pthread_mutex_unlock(&binding->binding_lock);
    }
    if (key_gone) {
        quorv_key_binding_free(binding);
    }
}

// Frees the key's bindings whose thread has ended: without this a key that
// lives long would keep one binding (and its lock's semaphore) for every
// thread that ever stored a value under it. A binding whose lock is busy
// (a pass just letting go of it) is left for the next time.
// REQUIRES: key->key_guard held.
void let_go_of_ended_threads(quorv_key_record *key) {
    quorv_key_binding **link = &key->binding_head;
    while (*link != nullptr) {
        quorv_key_binding *b = *link;
        if (thread_of(b) != nullptr || pthread_mutex_trylock(&b->binding_lock) != 0) {
            link = &b->next_in_key;
            continue;
        }
        *link = b->next_in_key;
        b->next_in_key = nullptr;
        __atomic_store_n(&b->key, nullptr, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&b->binding_lock);
        quorv_key_binding_free(b);
    }
}

// The first binding of a key turns its key_guard into a mutex, so that
// deletion later only ever takes an existing lock. Made here rather than by
// the first lock: a failed creation then leaves the word as it was, and the
// next store under the key tries again instead of finding no lock at all.
int make_key_guard(quorv_key_record *key) {
    if (key->key_guard != PTHREAD_MUTEX_INITIALIZER) {
        return 0;
    }
    int rc = 0;
    quorv_thread_record *held = quorv_shared_lock(&quorv_mutex_setup_lock);
    if (key->key_guard == PTHREAD_MUTEX_INITIALIZER) {
        pthread_mutex_t made;
        rc = pthread_mutex_init(&made, nullptr);
        if (rc == 0) {
            key->key_guard = made;
        }
    }
    quorv_shared_unlock(&quorv_mutex_setup_lock, held);
    return rc;
}

}  // namespace

int quorv_key_binding_create(quorv_key_binding **out, quorv_thread_record *thread,
                             quorv_key_record *key) {
    auto *binding = static_cast<quorv_key_binding *>(quorv_calloc(1, sizeof(quorv_key_binding)));
    if (binding == nullptr) {
        return ENOMEM;
    }
    // Made a mutex here rather than on first use: the pass and key deletion
    // must take it and have nobody to report a failure to, while this
    // caller can still refuse to store the value.
    int rc = pthread_mutex_init(&binding->binding_lock, nullptr);
    if (rc != 0) {
        quorv_free(binding);
        return rc;
    }
    binding->thread = thread;
    binding->key = key;

    // The key's lists are every thread's: not redirected while they change.
    quorv_thread_record *held = quorv_defer_begin();
    rc = make_key_guard(key);
    if (rc == 0) {
        rc = pthread_mutex_lock(&key->key_guard);
    }
    if (rc != 0) {
        quorv_key_binding_free(binding);
        quorv_defer_end(held);
        return rc;
    }
    let_go_of_ended_threads(key);
    binding->next_in_key = key->binding_head;
    key->binding_head = binding;
    pthread_mutex_unlock(&key->key_guard);

    // Linked to the thread in the same stretch: a binding on the key's
    // list that the thread's pass does not know would name its record
    // after the record is recycled.
    binding->next_in_thread = thread->key_binding_head;
    thread->key_binding_head = binding;
    *out = binding;
    quorv_defer_end(held);
    return 0;
}

void quorv_key_binding_free(quorv_key_binding *binding) {
    pthread_mutex_destroy(&binding->binding_lock);
    quorv_free(binding);
}

int quorv_key_bind_thread(quorv_thread_record *record, quorv_key_record *key) {
    for (quorv_key_binding *b = record->key_binding_head; b != nullptr; b = b->next_in_thread) {
        // A deleted key's bindings read null here, so a new key that got
        // the same address never matches a stale binding.
        if (key_of(b) == key) {
            return 0;
        }
    }
    quorv_key_binding *binding;
    int rc = quorv_key_binding_create(&binding, record, key);
    if (rc != 0) {
        return rc;
    }
    // Key deletion leaves the caller's bindings to the caller: let go of
    // them here, or a long-lived thread that makes and deletes keys would
    // keep every binding until it ends. A binding whose lock is held (a
    // deleter still at it, or this thread's own destructor pass) is left
    // for a later call.
    quorv_key_binding **link = &binding->next_in_thread;
    while (*link != nullptr) {
        quorv_key_binding *b = *link;
        if (key_of(b) == nullptr && pthread_mutex_trylock(&b->binding_lock) == 0) {
            *link = b->next_in_thread;
            b->next_in_thread = nullptr;
            let_go_of_thread(b, true);
        } else {
            link = &b->next_in_thread;
        }
    }
    return 0;
}

void quorv_key_detach_bindings(quorv_key_record *key) {
    if (key->binding_head == nullptr) {
        return;
    }
    quorv_thread_record *held = quorv_defer_begin();
    bool guarded = take(&key->key_guard);
    // The caller's own bindings are changed by nobody else: not by its pass,
    // which is either over for them or is this very thread, running a
    // destructor with that binding's lock held (a destructor deleting its
    // own key). Their locks are therefore not taken.
    quorv_thread_record *self = quorv_current_record();
    quorv_key_binding *binding = key->binding_head;
    while (binding != nullptr) {
        bool mine = self != nullptr && thread_of(binding) == self;
        bool locked = !mine && take(&binding->binding_lock);
        __atomic_store_n(&binding->key, nullptr, __ATOMIC_RELEASE);
        quorv_key_binding *next = binding->next_in_key;
        binding->next_in_key = nullptr;
        bool thread_gone = binding->thread == nullptr;
        if (locked) {
            pthread_mutex_unlock(&binding->binding_lock);
        }
        if (thread_gone) {
            quorv_key_binding_free(binding);
        }
        binding = next;
    }
    if (guarded) {
        pthread_mutex_unlock(&key->key_guard);
    }
    quorv_defer_end(held);
}

void quorv_key_guard_destroy(quorv_key_record *key) {
    pthread_mutex_destroy(&key->key_guard);
}

void quorv_run_key_destructors(quorv_thread_record *record) {
    if (record == nullptr) {
        return;
    }
    // Values live in the ending thread's own slots. A pass made for it from
    // another thread (a join finding bindings made after the thread's own
    // pass) could only read that thread's values, so it calls nothing.
    bool own_values = record == quorv_current_record();
    quorv_key_binding *binding;
    while ((binding = record->key_binding_head) != nullptr) {
        bool locked = take(&binding->binding_lock);
        quorv_key_record *key = binding->key;
        if (key != nullptr && own_values) {
            void (*destructor)(void *) = key->destructor;
            void *value = pthread_getspecific(key);
            if (value != nullptr && destructor != nullptr) {
                // The key record may be freed during the call, by this
                // thread deleting the key: nothing of it is read afterwards.
                destructor(value);
            }
        }
        // Bindings the destructor made sit in front of this one. The pass
        // goes on with this one's successor and does not visit them (there
        // is no second pass), but it lets go of them too: left behind they
        // would name this record after it is recycled.
        quorv_key_binding *made_meanwhile = record->key_binding_head;
        if (made_meanwhile == binding) {
            made_meanwhile = nullptr;
        } else {
            quorv_key_binding *last = made_meanwhile;
            while (last->next_in_thread != binding) {
                last = last->next_in_thread;
            }
            last->next_in_thread = nullptr;
        }
        record->key_binding_head = binding->next_in_thread;
        let_go_of_thread(binding, locked);

        while (made_meanwhile != nullptr) {
            quorv_key_binding *next = made_meanwhile->next_in_thread;
            let_go_of_thread(made_meanwhile, take(&made_meanwhile->binding_lock));
            made_meanwhile = next;
        }
    }
}
