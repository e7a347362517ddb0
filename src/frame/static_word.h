// Mutex, condition-variable, read-write-lock and spin-lock words may hold
// a static initialiser (-1; a static mutex of another kind holds -2 or -3)
// until the first operation that needs the object creates it under the
// family's setup lock; destroying such a word before first use only clears
// it.
#pragma once

#include <windows.h>

#include "cancel/defer.h"
#include <errno.h>
#include <stddef.h>

template <typename Record>
Record *quorv_static_word(size_t value = static_cast<size_t>(-1)) {
    return reinterpret_cast<Record *>(value);
}

// Creates the object of a word that held initial, with create(word) under
// setup_lock. 0 when another thread created it first; EINVAL when the word
// was destroyed meanwhile; else the result of create.
template <typename Record, typename Create>
int quorv_static_word_create(Record **word, Record *initial, CRITICAL_SECTION *setup_lock,
                             Create create) {
    int rc = 0;
    quorv_thread_record *held = quorv_shared_lock(setup_lock);
    if (*word == initial) {
        rc = create(word);
    } else if (*word == nullptr) {
        rc = EINVAL;
    }
    quorv_shared_unlock(setup_lock, held);
    return rc;
}

template <typename Record, typename Create>
int quorv_static_word_create(Record **word, CRITICAL_SECTION *setup_lock, Create create) {
    return quorv_static_word_create(word, quorv_static_word<Record>(), setup_lock, create);
}

// Destroys a word that held initial: 0 when it still does (it becomes 0),
// EBUSY when another thread has just created or destroyed it.
template <typename Record>
int quorv_static_word_destroy(Record **word, CRITICAL_SECTION *setup_lock,
                              Record *initial = quorv_static_word<Record>()) {
    int rc = EBUSY;
    quorv_thread_record *held = quorv_shared_lock(setup_lock);
    if (*word == initial) {
        *word = nullptr;
        rc = 0;
    }
    quorv_shared_unlock(setup_lock, held);
    return rc;
}
