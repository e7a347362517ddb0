// Shared by the signal tests: sets written as lists, and the wait for a
// thread to be parked in a signal wait.
#pragma once

#include "quorv_test.h"
#include "frame/frame.h"

#include <signal.h>

#include <initializer_list>

namespace st {

inline sigset_t set_of(std::initializer_list<int> signals) {
    sigset_t s;
    sigemptyset(&s);
    for (int n : signals) {
        sigaddset(&s, n);
    }
    return s;
}

// Waits until t is parked in a sigwait (its record says what it waits for).
inline bool wait_until_waiting(pthread_t t) {
    for (int i = 0; i < 20000; ++i) {
        if (*static_cast<volatile sigset_t *>(&t->signal_waiting) != 0) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

}  // namespace st
