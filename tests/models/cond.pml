/*
 * The condition variable (src/cond/): the FIFO of waiters under the queue
 * lock, grants on each waiter's own word, leave_ungranted with its pass-on,
 * the count `queued` that a wake reads without the lock to find nobody to
 * wake, `inside` and destroy; with quorv_waiter_park and the cancel
 * request's wake (mark_request and wake_parked, src/cancel/cancel.cpp).
 *
 * Two consumers take a token each under the mutex, waiting while there is
 * none. Consumer 0 waits without limit. Consumer 1 waits with a deadline
 * and may time out at any moment (it then takes a token if one is there,
 * else gives up), and a canceller may cancel it at any moment (the wait
 * then leaves the queue, takes the mutex back and acts; the cleanup handler
 * unlocks the mutex). The producer adds a token at a time, each followed by
 * a signal or a broadcast, made while it holds the mutex or after
 * unlocking it, as many tokens as the consumers will take: one fewer once
 * consumer 1 has left without one. Then it destroys the condition variable
 * (EBUSY while waiters are queued). The mutex and the queue lock are plain
 * locks: lock_word.pml checks the lock word.
 *
 * No consumer ever waits for a token that will not come, so one asleep for
 * ever (an invalid end state), or one that only its deadline gets out (see
 * park.pml), is a lost wake-up. Checked besides: consumer 1 never parks
 * once a cancel request has been posted to it; nothing touches the record
 * once destroy has freed it; a leaving waiter finds itself queued; at the
 * end nobody is queued, `inside` counts nobody, and consumer 0 has its
 * token.
 *
 * A broadcast names in each queued waiter the next one, grants them from
 * the last to the first and wakes only the first; each waiter it granted, whichever way it leaves,
 * wakes the next after a try of the mutex (before it waits for it, when
 * the try fails).
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   NO_PASS_ON      chosen waiter leaves without passing on: invalid end state.
 *   LATE_QUEUE      waiter queues after unlocking the mutex: record touched
 *                   after destroy (the wake read `queued` 0 and went away).
 *   GRANT_UNLOCKED  signal grants after releasing the queue lock: a leaving
 *                   waiter is not on the queue.
 *   EARLY_LEAVE     leaver lowers `inside` before releasing the queue lock:
 *                   record touched after destroy.
 *   NO_CHAIN        a broadcast waiter leaves without waking the next:
 *                   invalid end state.
 *   GRANT_FORWARD   a broadcast grants from the first to the last: a waiter
 *                   wakes the next before its grant (invalid end state).
 *   NO_CANCEL_BIT, CHECK_FIRST (waiter.pml): parks through a request.
 * With ASYNC_CANCEL (waiter.pml) the victim's request wins over a signal
 * that came with it, and the pass-on must keep that signal.
 */
#define THREADS 4
#define CONSUMERS 2
#define VICTIM 1           /* the consumer that times out or is cancelled */
#define PRODUCER 2
#define CANCELLER 3
#include "waiter.pml"

#define BROADCAST 4        /* on a waiter's word, with GRANTED */
#define INSIDE 1           /* the address of `inside` */
#define DESTROYING 64

bit m = 0;                 /* the caller's mutex */
byte tokens = 0;
byte needed = CONSUMERS;   /* tokens the consumers will take */
bit first_served = 0;

bit qlock = 0;
byte q[CONSUMERS];         /* the waiters, oldest first */
byte qlen = 0;
byte queued = 0;
byte inside = 0;
bit freed = 0;
byte next_of[THREADS];     /* a broadcast waiter's node: the next one + 1, or 0 */

#define touch() assert(!freed)

/* REQUIRES: qlock. t queued. */
inline queue_remove(t, i) {
    i = 0;
    do
    :: i < qlen && q[i] == t -> break
    :: i < qlen && q[i] != t -> i++
    :: else -> assert(i < qlen)
    od;
    do
    :: i + 1 < qlen -> q[i] = q[i + 1]; i++
    :: else -> break
    od;
    qlen--;
    q[qlen] = 0;
    i = 0
}

/* A waiter's last access to the record. */
inline leave_record() {
    atomic { touch(); inside--; last = (inside == DESTROYING) };
    if :: last -> unpark_all(INSIDE, i); last = 0 :: else fi
}

inline leave_ungranted() {
    atomic {
        TAKE(qlock);
        touch();
        seen = wake[me];
        if
        :: (seen & GRANTED) == 0 -> queue_remove(me, i); queued--
#ifndef NO_PASS_ON
        :: (seen & (GRANTED | BROADCAST)) == GRANTED && qlen > 0 ->
            passed = q[0] + 1; queue_remove(passed - 1, i); queued--
#endif
        :: else
        fi;
        seen = 0
    }
#ifdef EARLY_LEAVE
    if :: passed != 0 -> wake[passed - 1] = wake[passed - 1] | GRANTED :: else fi;
    leave_record();
    atomic { touch(); drop(qlock) };
#else
    atomic {
        if :: passed != 0 -> wake[passed - 1] = wake[passed - 1] | GRANTED :: else fi;
        touch();
        drop(qlock)
    }
    leave_record();
#endif
    if :: passed != 0 -> unpark_one(WAKE(passed - 1), i, k); passed = 0 :: else fi
}

inline enqueue() {
    atomic { TAKE(qlock); touch(); q[qlen] = me; qlen++; queued++; inside++; drop(qlock) }
}

/* quorv_cond_wait_common, the caller holding m. */
/* pass_on_broadcast */
inline pass_on() {
#ifndef NO_CHAIN
    if
    :: (wake[me] & BROADCAST) != 0 && next_of[me] != 0 -> unpark_one(WAKE(next_of[me] - 1), i, k)
    :: else
    fi;
#endif
    next_of[me] = 0
}

inline cond_wait(timed, cancelable, outcome) {
    wake[me] = 0;              /* quorv_waiter_init */
    next_of[me] = 0;
#ifdef LATE_QUEUE
    drop(m);
    enqueue();
#else
    enqueue();
    drop(m);
#endif
    waiter_park(timed, cancelable, outcome);
    if
    :: outcome == WAITER_GRANTED -> leave_record()
    :: else -> leave_ungranted()
    fi;
    /* a try of the mutex, the pass-on, then the wait for it if the try failed */
    atomic { if :: m == 0 -> m = 1; got = 1 :: else -> got = 0 fi };
    pass_on();
    if :: !got -> take(m) :: else fi;
    got = 0
}

proctype consumer(byte me; bit timed; bit cancelable) {
    byte seen, rc, i, k, passed, outcome;
    bit last, cancelable_wait, got;
    take(m);
    do
    :: atomic {
        tokens > 0 ->
        tokens--;
        if :: me == 0 -> first_served = 1 :: else fi
       }
       break
    :: atomic { tokens == 0 && outcome == WAITER_TIMEDOUT -> needed-- };
       break
    :: tokens == 0 && outcome != WAITER_TIMEDOUT ->
        cond_wait(timed, cancelable, outcome);
        if
        :: outcome == WAITER_CANCELLED ->
            atomic { cancelling = 1; needed-- };
            break              /* acts; the cleanup handler unlocks m */
        :: else
        fi
    od;
    drop(m);
    finish()
}

/* quorv_cond_wake */
inline wake_waiters(all) {
    if
    :: queued == 0 -> skip     /* read without the lock */
    :: else ->
        if
        :: all ->
            atomic {
                TAKE(qlock);
                touch();
                n = qlen;
                i = 0;
                do
                :: i < n -> list[i] = q[i]; q[i] = 0; i++
                :: else -> break
                od;
                qlen = 0;
                queued = 0;
                i = 0
            }
            /* each told the next while none is granted yet; then granted
               from the last to the first, so that a waiter's next is granted
               before that waiter can go and wake it */
            do
            :: i + 1 < n -> next_of[list[i]] = list[i + 1] + 1; i++
            :: else -> break
            od;
#ifdef GRANT_FORWARD
            i = 0;
            do
            :: i < n -> wake[list[i]] = wake[list[i]] | GRANTED | BROADCAST; i++
            :: else -> break
            od;
#else
            i = n;
            do
            :: i > 0 -> i--; wake[list[i]] = wake[list[i]] | GRANTED | BROADCAST
            :: else -> break
            od;
#endif
            if :: n > 0 -> chosen = list[0] + 1 :: else fi;
            i = 0;
            do
            :: i < n -> list[i] = 0; i++
            :: else -> break
            od;
            i = 0;
            n = 0;
            atomic { touch(); drop(qlock) }
        :: else ->
            atomic {
                TAKE(qlock);
                touch();
                if
                :: qlen > 0 -> chosen = q[0] + 1; queue_remove(chosen - 1, i); queued--
                :: else
                fi
            }
#ifdef GRANT_UNLOCKED
            atomic { touch(); drop(qlock) };
            if :: chosen != 0 -> wake[chosen - 1] = wake[chosen - 1] | GRANTED :: else fi
#else
            atomic {
                if :: chosen != 0 -> wake[chosen - 1] = wake[chosen - 1] | GRANTED :: else fi;
                touch();
                drop(qlock)
            }
#endif
        fi;
        if :: chosen != 0 -> unpark_one(WAKE(chosen - 1), i, k); chosen = 0 :: else fi
    fi
}

proctype producer() {
    byte me = PRODUCER;
    byte i, j, k, n, chosen, left, rc, made;
    byte list[CONSUMERS];
    bit all, cancelable_wait, busy;
    do
    :: made < needed ->
        atomic { TAKE(m); tokens++; made++ };
        if :: all = 0 :: all = 1 fi;
        if
        :: wake_waiters(all); drop(m)
        :: drop(m); wake_waiters(all)
        fi;
        all = 0
    :: made >= needed -> break     /* needed falls only as the victim settles */
    od;
    /* pthread_cond_destroy: under the queue lock it finds nobody queued,
       then (quorv_inside_drain) marks the count and waits it out */
    atomic {
        TAKE(qlock);
        if
        :: queued != 0 -> busy = 1               /* EBUSY */
        :: else
        fi;
        drop(qlock)
    }
    if
    :: !busy ->
        inside = inside | DESTROYING;
        do
        :: left = inside;
           if
           :: left == DESTROYING -> break
           :: else -> park(INSIDE, inside, left, 0, rc)
           fi
        od;
        freed = 1
    :: else
    fi;
    finish()
}

init {
    atomic {
        run consumer(0, 0, 0);
        run consumer(VICTIM, 1, 1);
        run producer();
        run canceller()
    }
    ndone == THREADS;
    assert(queued == 0 && qlen == 0 && (inside & ~DESTROYING) == 0);
    assert(first_served)
}
