/*
 * Signals within the process (src/signal/): a thread waiting in sigwait for
 * a signal it blocks, a thread that sends it with pthread_kill, and a
 * canceller. Everything the signal state holds (the target's pending set,
 * what it waits for and its waiter) is read and written under signal_lock;
 * the waiter parks on its own record's word with quorv_waiter_park, and the
 * sender grants it under the lock and wakes it (waiter.pml).
 *
 * The waiter waits without limit, or with a timeout that may end the wait
 * at any moment; it may be cancelled at any moment. The sender sends once.
 * Checked: a waiter asleep with the signal pending for it (an invalid end
 * state, or one that only its deadline gets out) is a lost wake-up; the
 * signal is taken at most once, and a cancelled or timed-out wait that did
 * not take it leaves it pending; a cancelled waiter never parks once the
 * request has been posted.
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   NO_WAKE        the sender grants but does not wake: invalid end state.
 *   MARK_UNLOCKED  the waiter says what it waits for after releasing the
 *                  lock: the signal sent in between is never granted.
 */
#define THREADS 3
#define VICTIM 0
#define SENDER 1
#define CANCELLER 2
#include "waiter.pml"

bit sl = 0;            /* signal_lock */
bit pending = 0;       /* the signal, pending on the waiter */
bit waiting = 0;       /* the waiter's signal_waiting: its waiter is queued */
bit taken = 0;
bit sent = 0;
bit gave_up = 0;

proctype waiter() {
    byte me = VICTIM;
    byte seen, rc, outcome;
    bit cancelable_wait = 0;
    bit timed;
    if :: timed = 0 :: timed = 1 fi;
    atomic { TAKE(sl) }
    do
    :: pending -> pending = 0; taken = 1; drop(sl); break
    :: else ->
        wake[me] = 0;                     /* quorv_waiter_init */
#ifdef MARK_UNLOCKED
        drop(sl);
        waiting = 1;
#else
        waiting = 1;
        drop(sl);
#endif
        waiter_park(timed, 1, outcome);
        atomic { TAKE(sl); waiting = 0 }
        if
        :: outcome == WAITER_CANCELLED ->
            drop(sl);
            cancelling = 1;               /* acts: unwinds, takes nothing */
            break
        :: else
        fi;
        if
        :: pending -> pending = 0; taken = 1; drop(sl); break
        :: !pending && outcome == WAITER_TIMEDOUT -> gave_up = 1; drop(sl); break
        :: else                           /* granted for nothing, or spurious: again */
        fi
    od;
    finish()
}

proctype sender() {
    byte me = SENDER;
    byte i, k;
    bit grant = 0;
    atomic {
        TAKE(sl);
        /* the target blocks the signal: pending whether it waits or not */
        pending = 1;
        sent = 1;
        if
        :: waiting -> wake[VICTIM] = wake[VICTIM] | GRANTED; grant = 1
        :: else
        fi
    }
    drop(sl);
#ifndef NO_WAKE
    if :: grant -> unpark_one(WAKE(VICTIM), i, k) :: else fi;
#endif
    finish()
}

/* At the end: sent once, taken at most once, and still pending unless taken. */
init {
    atomic {
        run waiter();
        run sender();
        run canceller()
    }
    ndone == THREADS;
    assert(sent && taken + pending == 1);
    assert(!gave_up || !taken)
}
