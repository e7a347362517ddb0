// The process's signal state, the live threads and their masks'
// blockers, pthread_kill of a signal, and the console's events.
#include "signal/signal.h"
#include "park/park.h"

#include <errno.h>
#include <signal.h>

quorv_signal_process quorv_signals = {PTHREAD_MUTEX_INITIALIZER, 0, {nullptr, nullptr}, 0, 0, 0, 0};

namespace {

void count_blockers(sigset_t mask, LONG step) {
    if ((mask & quorv_signal_bit(SIGINT)) != 0) {
        quorv_signals.blocking_int += step;
    }
    if ((mask & quorv_signal_bit(SIGBREAK)) != 0) {
        quorv_signals.blocking_break += step;
    }
    if ((mask & quorv_signal_bit(SIGTERM)) != 0) {
        quorv_signals.blocking_term += step;
    }
}

LONG blockers_of(int sig) {
    switch (sig) {
    case SIGINT:
        return quorv_signals.blocking_int;
    case SIGBREAK:
        return quorv_signals.blocking_break;
    default:
        return quorv_signals.blocking_term;
    }
}

// REQUIRES: signal_lock; the waiter still queued.
void grant(quorv_waiter *w) {
    quorv_unpark_one(quorv_waiter_grant(w, QUORV_WAKE_GRANTED));
}

// 0: none registered; 1: being registered; 2: registered.
volatile LONG console_state = 0;

int signal_of_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return SIGINT;
    case CTRL_BREAK_EVENT:
        return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return SIGTERM;
    default:
        return 0;
    }
}

// Runs on a thread the system starts for the event. Taken (TRUE) when a
// thread waits for the signal or every live thread blocks it; otherwise
// passed on (FALSE) to the console's next handler: the C runtime's, or the
// system's, which ends the process.
BOOL WINAPI console_event(DWORD event) {
    int sig = signal_of_event(event);
    if (sig == 0) {
        return FALSE;
    }
    const sigset_t bit = quorv_signal_bit(sig);
    quorv_thread_record *held = quorv_signal_lock();
    bool waited = false;
    for (quorv_waiter *w = quorv_signals.waiters.head; w != nullptr; w = w->next) {
        if ((w->thread->signal_waiting & bit) != 0) {
            waited = true;
        }
    }
    bool taken = waited || (quorv_signals.live > 0 && blockers_of(sig) == quorv_signals.live);
    if (taken) {
        quorv_signals.pending |= bit;
        // Every waiter for it looks; one takes it. The wake words are in
        // records, which are never freed, so waking under the lock is safe.
        for (quorv_waiter *w = quorv_signals.waiters.head; w != nullptr; w = w->next) {
            if ((w->thread->signal_waiting & bit) != 0) {
                grant(w);
            }
        }
    }
    quorv_signal_unlock(held);
    if (taken && sig == SIGTERM) {
        // The system ends the process as soon as the handler returns from
        // a close, logoff or shutdown: the program gets the time the system
        // allows (5 s for a close) to act on SIGTERM and exit.
        Sleep(INFINITE);
    }
    return taken ? TRUE : FALSE;
}

}  // namespace

void quorv_signal_set_mask(quorv_thread_record *record, sigset_t mask) {
    mask &= ~QUORV_SIGNAL_UNBLOCKABLE;
    if (record->signal_live) {
        count_blockers(record->signal_mask, -1);
        count_blockers(mask, 1);
    }
    record->signal_mask = mask;
}

int quorv_signal_take(quorv_thread_record *self, sigset_t wanted, bool *from_console) {
    sigset_t own = self->signal_pending & wanted;
    sigset_t any = own | (quorv_signals.pending & wanted);
    if (any == 0) {
        return 0;
    }
    int sig = __builtin_ctzll(static_cast<unsigned long long>(any)) + 1;
    const sigset_t bit = quorv_signal_bit(sig);
    *from_console = (own & bit) == 0;
    if (*from_console) {
        quorv_signals.pending &= ~bit;
    } else {
        self->signal_pending &= ~bit;
    }
    return sig;
}

void quorv_signal_watch_console() {
    if (console_state == 0 && InterlockedCompareExchange(&console_state, 1, 0) == 0) {
        // The console's list of handlers has a lock of the system's: in a
        // stretch, and the state left "being registered" by nobody either.
        quorv_thread_record *held = quorv_defer_begin();
        InterlockedExchange(&console_state, SetConsoleCtrlHandler(console_event, TRUE) ? 2 : 0);
        quorv_defer_end(held);
    }
}

bool quorv_signal_runtime_knows(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGILL:
    case SIGABRT_COMPAT:
    case SIGFPE:
    case SIGSEGV:
    case SIGTERM:
    case SIGBREAK:
    case SIGABRT:
        return true;
    default:
        return false;
    }
}

void quorv_signal_record_begin(quorv_thread_record *record) {
    quorv_thread_record *held = quorv_signal_lock();
    record->signal_live = 1;
    ++quorv_signals.live;
    quorv_signal_unlock(held);
}

void quorv_signal_thread_end(quorv_thread_record *record) {
    quorv_thread_record *held = quorv_signal_lock();
    if (record->signal_live) {
        count_blockers(record->signal_mask, -1);
        record->signal_live = 0;
        --quorv_signals.live;
    }
    record->signal_pending = 0;
    quorv_signal_unlock(held);
}

void quorv_signal_inherit(quorv_thread_record *record, const quorv_thread_record *creator) {
    if (creator == nullptr) {
        return;
    }
    quorv_thread_record *held = quorv_signal_lock();
    quorv_signal_set_mask(record, creator->signal_mask);
    quorv_signal_unlock(held);
    if ((record->signal_mask & QUORV_SIGNAL_CONSOLE) != 0) {
        quorv_signal_watch_console();
    }
}

int quorv_signal_send(quorv_thread_record *target, int sig) {
    if (!quorv_signal_valid(sig)) {
        return EINVAL;
    }
    const sigset_t bit = quorv_signal_bit(sig);
    quorv_thread_record *held = quorv_signal_lock();
    // Judged and pended under the spare lock too, so the record is not
    // cleared for another thread in between. The wake comes after it: the
    // spare lock is a leaf, and the waiter cannot leave while signal_lock
    // is held.
    EnterCriticalSection(&quorv_spare_lock);
    const bool valid = quorv_thread_valid(target);
    const bool pended = valid && ((target->signal_mask | target->signal_waiting) & bit) != 0;
    quorv_waiter *waiting = nullptr;
    if (pended) {
        target->signal_pending |= bit;
        if ((target->signal_waiting & bit) != 0) {
            waiting = target->signal_waiter;
        }
    }
    LeaveCriticalSection(&quorv_spare_lock);
    if (waiting != nullptr) {
        grant(waiting);
    }
    quorv_signal_unlock(held);
    if (!valid) {
        return ESRCH;
    }
    if (pended) {
        return 0;
    }
    // Neither blocked nor waited for: the calling thread's own signal goes
    // to the runtime, which runs its handler or its default at once, as a
    // delivery would. Another thread's cannot be delivered.
    if (target == quorv_current_record() && quorv_signal_runtime_knows(sig)) {
        return raise(sig) == 0 ? 0 : EINVAL;
    }
    return EINVAL;
}

void quorv_signal_teardown() {
    if (console_state == 2) {
        SetConsoleCtrlHandler(console_event, FALSE);
        console_state = 0;
    }
    // The lock's record is made on first use; an attach that follows
    // starts from nothing again.
    pthread_mutex_destroy(&quorv_signals.lock);
    quorv_signals = {PTHREAD_MUTEX_INITIALIZER, 0, {nullptr, nullptr}, 0, 0, 0, 0};
}
