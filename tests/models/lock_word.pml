/*
 * The lock word (src/mutex/lock_word.h, lock_word.cpp) under the mutex's
 * lock, timed lock and unlock: barging, counted waiters, the hand-over a
 * starving waiter asks for (HANDOFF) and the release that grants it
 * (GRANTED), and the timed waiter's withdrawal.
 *
 * Three threads lock and unlock twice each; thread 1 uses the timed lock
 * and may time out at any moment. Any waiter may become starving whenever
 * the code would let it (the wake count and the clock only ever grow) and
 * then asks for the hand-over. A thread that finds the lock granted waits,
 * uncounted, for the word to change (the code yields meanwhile). park.pml
 * gives the parking layer: parks compare and block in one step, a wake
 * reaches any parked thread, a park may return spuriously.
 *
 * Checked: mutual exclusion; after every change of the word, its waiter
 * count is the number of threads counted, HANDOFF only while HELD with a
 * counted waiter, GRANTED only while HELD, and HELD without GRANTED exactly
 * while a thread owns the lock; a grant is taken by a thread that was
 * counted when it was made; no thread parked for ever (an invalid end
 * state); the word 0 when everyone is done.
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   NO_WAKE          release does not wake: invalid end state.
 *   KEEP_HANDOFF     last timed waiter leaves HANDOFF set: HANDOFF invariant.
 *   FREE_ON_HANDOFF  release frees while HANDOFF is set: HANDOFF invariant.
 *   TIMEOUT_FIRST    timed-out waiter leaves before taking a grant: invalid
 *                    end state.
 *   PARK_ON_GRANT    counts itself on a granted word and parks on it (the
 *                    code as it came): a newcomer takes the grant, and
 *                    without that check every waiter sleeps on a word
 *                    granted to nobody (invalid end state).
 *   TAKE_ANY_GRANT   counts itself on a granted word and takes the grant
 *                    at once: a newcomer takes the hand-over.
 */
#define THREADS 3
#include "park.pml"

#define HELD 1
#define HANDOFF 2
#define GRANTED 4
#define FLAGS 7
#define WAITER 8
#define WORD 1           /* the address of the word */

#define ROUNDS 2

int word = 0;
short holders = 0;       /* threads that own the lock */
short counted = 0;       /* threads counted in the word */
byte counted_set = 0;    /* which threads they are, a bit each */
byte eligible = 0;       /* those counted when the lock was last granted */
byte in_section = 0;

inline check_word() {
    assert(word / WAITER == counted);
    assert((word & HANDOFF) == 0 || ((word & HELD) != 0 && counted > 0));
    assert((word & GRANTED) == 0 || (word & HELD) != 0);
    assert(((word & (HELD | GRANTED)) == HELD) == (holders == 1));
    assert(holders <= 1)
}

/* The compare-exchange of from to to; with it, dh more owners and dc more
 * counted waiters (the caller counted or uncounted). */
inline cas(from, to, dh, dc, ok) {
    atomic {
        if
        :: word == from ->
            word = to; holders = holders + dh; counted = counted + dc;
            if
            :: dc > 0 -> counted_set = counted_set | (1 << me)
            :: dc < 0 -> counted_set = counted_set & ~(1 << me)
            :: else
            fi;
            ok = 1; check_word()
        :: else -> ok = 0
        fi
    }
}

/* quorv_lock_word_wait: got is 1 when the caller ends holding the lock. */
inline wait(timed, got) {
    got = 0;
    starving = 0;
    /* The spin before parking is left out: its attempts are the free
     * branch below, taken before the caller counts itself. Counted from
     * then until the lock is ours or the wait is given up. */
    seen = word;
    do
    :: (seen & FLAGS) == 0 ->
        cas(seen, seen | HELD, 1, 0, ok);
        if :: ok -> got = 1; goto waited :: else fi;
        seen = word
#if defined(PARK_ON_GRANT) || defined(TAKE_ANY_GRANT)
    :: (seen & FLAGS) != 0 ->
#else
    :: (seen & GRANTED) != 0 ->
        /* Granted to the waiters counted before: not counted, the caller
         * waits (yielding) for the word to change, or its deadline. */
        if
        :: timed -> goto waited
        :: atomic { nblocked++; word != seen -> nblocked-- }
        fi;
        seen = word
    :: (seen & FLAGS) != 0 && (seen & GRANTED) == 0 ->
#endif
        cas(seen, seen + WAITER, 0, 1, ok);
        if :: ok -> seen = seen + WAITER; break :: else fi;
        seen = word
    od;
    do
    :: /* Parks only on a word held without a grant (the counted waiters
        * that a grant is for never see it otherwise). */
#ifdef TAKE_ANY_GRANT
       if
       :: (seen & GRANTED) != 0 -> rc = 0
       :: else -> park(WORD, word, seen, timed, rc)
       fi;
#else
       park(WORD, word, seen, timed, rc);
#endif
       do
       :: seen = word;
          if
#ifdef TIMEOUT_FIRST
          :: (seen & HELD) != 0 && rc == TIMEDOUT ->
              next = seen - WAITER;
              if :: next / WAITER == 0 -> next = next & ~HANDOFF :: else fi;
              cas(seen, next, 0, -1, ok);
              if :: ok -> goto waited :: else fi
          :: (seen & GRANTED) != 0 && rc != TIMEDOUT ->
#else
          :: (seen & GRANTED) != 0 ->
#endif
              /* the hand-over reaches a waiter that waited for it */
              assert((eligible & (1 << me)) != 0);
              cas(seen, (seen & ~GRANTED) - WAITER, 1, -1, ok);
              if :: ok -> got = 1; goto waited :: else fi
          :: (seen & (GRANTED | HELD)) == 0 ->
              cas(seen, (seen | HELD) - WAITER, 1, -1, ok);
              if :: ok -> got = 1; goto waited :: else fi
          :: (seen & (GRANTED | HELD)) == HELD && rc == TIMEDOUT ->
              /* Leave; the last waiter takes a hand-over request with it. */
              next = seen - WAITER;
#ifndef KEEP_HANDOFF
              if :: next / WAITER == 0 -> next = next & ~HANDOFF :: else fi;
#endif
              cas(seen, next, 0, -1, ok);
              if :: ok -> goto waited :: else fi
          :: (seen & (GRANTED | HELD)) == HELD && rc != TIMEDOUT ->
              if :: !starving -> starving = 1 :: true fi;
              if
              :: starving && (seen & HANDOFF) == 0 ->
                  cas(seen, seen | HANDOFF, 0, 0, ok);
                  if :: ok -> seen = seen | HANDOFF; break :: else fi
              :: else -> break
              fi
          fi
       od
    od;
waited:
    starving = 0;
    next = 0;
    seen = 0
}

/* The timed lock tries the word as it is; the lock, a free word. */
inline lock(timed, got) {
    if
    :: timed ->
        seen = word;
        if
        :: (seen & FLAGS) == 0 -> cas(seen, seen | HELD, 1, 0, ok)
        :: else -> ok = 0
        fi
    :: else -> cas(0, HELD, 1, 0, ok)
    fi;
    if :: ok -> got = 1 :: else -> wait(timed, got) fi;
    seen = 0
}

inline unlock() {
    cas(HELD, 0, -1, 0, ok);
    if
    :: !ok ->
        seen = word;
        do
        :: atomic {
#ifdef FREE_ON_HANDOFF
            next = seen & ~HELD;
#else
            if
            :: (seen & HANDOFF) != 0 -> next = (seen & ~HANDOFF) | GRANTED
            :: else -> next = seen & ~HELD
            fi;
#endif
            found = word;
            if
            :: found == seen ->
                word = next; holders--; check_word();
                if :: (next & GRANTED) != 0 -> eligible = counted_set :: else fi
            :: else
            fi
           }
           if :: found == seen -> break :: else -> seen = found fi
        od;
        /* Only the address from here. */
#ifndef NO_WAKE
        if :: seen / WAITER > 0 -> unpark_one(WORD, i, k) :: else fi;
#endif
        seen = 0;
        next = 0;
        found = 0
    :: else
    fi
}

proctype thread(byte me; bool timed) {
    byte seen, next, found;
    bit ok, starving, got;
    byte rc, i, k, round;
    for (round : 1 .. ROUNDS) {
        lock(timed, got);
        if
        :: got ->
            in_section++;
            assert(in_section == 1);
            in_section--;
            unlock()
        :: else
        fi;
        got = 0;
        rc = 0
    }
    finish()
}

init {
    atomic {
        run thread(0, 0);
        run thread(1, 1);
        run thread(2, 0)
    }
    ndone == THREADS;
    assert(word == 0 && holders == 0 && counted == 0)
}
