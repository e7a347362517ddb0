/*
 * Granted waiters (src/park/waiter.h, waiter.cpp) and the cancel request's
 * wake (mark_request and wake_parked, src/cancel/cancel.cpp), shared by the
 * models of the condition variable and the read-write lock. Included in
 * place of park.pml, after the model defines THREADS, VICTIM (the one
 * thread that may be cancelled) and CANCELLER (the canceller's id).
 *
 * Every proctype that parks keeps a local bit cancelable_wait: checked as
 * any thread parks, the victim never parks in a cancellable wait once a
 * request has been posted to it (the request set and the wake made).
 *
 * ASYNC_CANCEL: the victim's cancellation is asynchronous, so a request it
 * must act on wins over a grant seen in the same look (the caller then
 * passes the grant on, or gives it back).
 *
 * Mutations of the shared code, switched from each model:
 *   NO_CANCEL_BIT   the cancel wakes the waiter without setting the bit.
 *   CHECK_FIRST     the waiter reads its request before its word.
 */
#define PARK_CHECK assert(!cancelable_wait || me != VICTIM || !cancel_posted || cancelling)
#include "park.pml"

/* Addresses below 8 are the model's own. */
#define WAKE(t) (8 + (t))

/* The waiter's word. */
#define GRANTED 1
#define CANCEL 2

#define WAITER_GRANTED 0
#define WAITER_TIMEDOUT 1
#define WAITER_CANCELLED 2

byte wake[THREADS];        /* each thread's wake word, in its record */
bit cancel_pending = 0;    /* the victim's request */
bit cancel_posted = 0;     /* the canceller has marked and woken it */
bit cancelling = 0;        /* the victim has acted on it */

#define must_act(cancelable) (cancelable && cancel_pending && !cancelling)

/* quorv_waiter_park: outcome is one of WAITER_*. Uses seen and rc. */
inline waiter_park(timed, cancelable, outcome) {
    cancelable_wait = cancelable;
    do
    ::
#ifdef CHECK_FIRST
       if :: must_act(cancelable) -> outcome = WAITER_CANCELLED; break :: else fi;
#endif
       seen = wake[me];
#ifdef ASYNC_CANCEL
       if :: must_act(cancelable) -> outcome = WAITER_CANCELLED; break :: else fi;
#endif
       if :: (seen & GRANTED) != 0 -> outcome = WAITER_GRANTED; break :: else fi;
#ifndef CHECK_FIRST
       /* read after the word: a request made after that read set the bit */
       if :: must_act(cancelable) -> outcome = WAITER_CANCELLED; break :: else fi;
#endif
       park(WAKE(me), wake[me], seen, timed, rc);
       if
       :: rc == TIMEDOUT ->
           if
           :: (wake[me] & GRANTED) != 0 -> outcome = WAITER_GRANTED
           :: else -> outcome = WAITER_TIMEDOUT
           fi;
           break
       :: else
       fi
    od;
    cancelable_wait = 0;
    seen = 0;
    rc = 0
}

/* pthread_cancel of the victim, at any moment, or never. */
proctype canceller() {
    byte me = CANCELLER;
    byte i, k;
    if
    :: skip
    :: /* mark_request and wake_parked's bit in one step: the waiter reads
        * its word before its request, so what lies between the two changes
        * nothing it can find */
       atomic {
           cancel_pending = 1;
#ifndef NO_CANCEL_BIT
           wake[VICTIM] = wake[VICTIM] | CANCEL
#endif
       }
       unpark_one(WAKE(VICTIM), i, k);
       cancel_posted = 1
    fi;
    finish()
}
