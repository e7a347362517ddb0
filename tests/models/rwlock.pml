/*
 * The read-write lock (src/rwlock/rwlock.cpp): the state word, the drainer
 * and the writer queue under the queue lock, the grant by the last reader
 * (grant_drainer), release_write's hand-over to the next writer, and
 * writer_withdraw with its promotion of the next writer; with
 * quorv_waiter_park and the cancel request's wake (src/cancel/cancel.cpp).
 *
 * Two readers and two writers take the lock once each; reader 1 and
 * writer 1 have deadlines and may time out at any moment. With -DWITH_CANCEL
 * (a second run: one reader, to keep it small) writer 1 may also be
 * cancelled at any moment: it withdraws, gives the lock back if it was
 * granted meanwhile, and acts. Writer 0, once it has unlocked and everyone
 * else's last operation has taken effect, destroys the lock, as POSIX lets
 * it although the others may still be inside their calls. The queue lock
 * is a plain lock: lock_word.pml checks the lock word.
 *
 * Checked: no reader with a writer, one writer at most; no reader enters
 * while a writer is queued or draining; after every change, READERS_PARKED,
 * WRITERS_QUEUED and a drainer only with WRITER, queued writers only with
 * WRITERS_QUEUED, and the reader count is the number of readers inside;
 * nobody waits for ever (invalid end states); writer 1 never parks in its
 * cancellable wait once a request has been posted to it; nothing touches
 * the record once destroy has freed it; destroy finds the state 0, no
 * drainer and no queued writer.
 *
 * With -DREADER_KIND (the reader-preferring kind, alone and with
 * -DWITH_CANCEL): readers enter whenever no writer holds the lock, writers
 * queue while readers are inside, the last reader out with writers queued
 * grants the oldest (release_read_to_writers), readers waiting count themselves in
 * waiting, and a writer's release hands over to a queued writer only when
 * none are counted, else after clearing WRITER and reading the count again
 * (release_write_to_readers). The last reader leaves and grants in one
 * step under the queue lock, so a queued writer that gives up meanwhile is
 * either granted or gone, and nobody touches the record after destroy. Reader 0 takes its read lock a second time
 * while holding the first, whatever the writers do. Checked besides: no
 * drainer ever, WRITER never with a reader inside, queued writers only with
 * WRITERS_QUEUED, nobody waits for ever (the second read lock included),
 * and the count is 0 once everyone is through.
 *
 * Mutations (-D switches of this file), each reported by spin in both runs
 * unless said:
 *   NO_GRANT          last reader does not grant the drainer: invalid end state.
 *   ANY_READER_GRANTS any leaving reader grants: writer enters with a reader
 *                     inside (two readers: the first run only).
 *   NO_PROMOTION      withdrawing drainer ignores queued writers: QUEUED
 *                     without WRITER.
 *   NO_READERS_WOKEN  withdrawing drainer does not wake the readers parked
 *                     behind it: invalid end state (the first run only: the
 *                     second has one reader, inside or parked).
 *   GRANT_UNLOCKED    last reader reads the drainer unlocked: it grants one
 *                     that withdrew and clears the promoted one: invalid end
 *                     state.
 *   NO_CANCEL_BIT, CHECK_FIRST (waiter.pml, with -DWITH_CANCEL): parks
 *                     through a request.
 *   REREAD            drainer waiting for the grant parks on a second read
 *                     of its word (the code before its mending): invalid end
 *                     state.
 * With -DREADER_KIND:
 *   COUNT_FIRST       the release reads the count only before clearing
 *                     WRITER: it leaves the lock to a reader that has just
 *                     given up, and a queued writer waits for ever:
 *                     invalid end state.
 *   NO_READERS_GONE   the last reader out grants nobody: invalid end state.
 * (Readers that do not count themselves at all still leave everyone their
 * turn, and the model holds: the count only gives waiting readers the lock
 * before queued writers at a writer's release.)
 *   DRAIN             writers drain as in the writer kind: the second read
 *                     lock waits for ever behind the writer.
 */
#ifdef WITH_CANCEL
#define THREADS 5
#else
#define THREADS 4
#endif
#define W1 3               /* the writer that times out or is cancelled */
#ifdef WITH_CANCEL
#define OTHERS 2           /* the threads besides writer 0 that use the lock */
#else
#define OTHERS 3
#endif
#define CANCELLER 4
#define VICTIM W1
#include "waiter.pml"

#define READERS 15
#define WRITER 16
#define PARKED 32
#define QUEUED 64

#define STATE 1            /* the address of the state word */

#ifdef READER_KIND
#define PREFER_READERS 1
#else
#define PREFER_READERS 0
#endif
#ifdef NO_READERS_GONE
#define NO_HANDOVER 1
#else
#define NO_HANDOVER 0
#endif
#ifdef DRAIN
#define DRAINS 1
#else
#define DRAINS (!PREFER_READERS)
#endif

byte state = 0;
bit qlock = 0;
byte wq[2];                /* the queued writers, oldest first */
byte wqlen = 0;
byte drainer = 0;          /* the draining writer's id + 1; 0: none */
bit freed = 0;

byte readers_in = 0;       /* readers holding the lock */
byte reading = 0;          /* readers in their critical section */
byte writing = 0;
byte final_ops = 0;        /* others whose last operation took effect */
byte waiting = 0;          /* readers_waiting (the reader kind) */

inline check_state() {
    assert(!freed);
    assert((state & PARKED) == 0 || (state & WRITER) != 0);
#ifdef READER_KIND
#ifndef DRAIN
    assert(drainer == 0);
    assert((state & WRITER) == 0 || (state & READERS) == 0);
#endif
#else
    assert((state & QUEUED) == 0 || (state & WRITER) != 0);
#endif
    assert(drainer == 0 || (state & WRITER) != 0);
    assert(wqlen == 0 || (state & QUEUED) != 0);
    assert((state & READERS) == readers_in)
}

#define touch() assert(!freed)

/* found: the word before; the compare-exchange happened if found == from. */
inline cas(from, to, found) {
    atomic {
        touch();
        found = state;
        if :: found == from -> state = to; check_state() :: else fi
    }
}

/* REQUIRES: qlock. */
inline note_queue_emptied() {
    if :: wqlen == 0 -> state = state & ~QUEUED; check_state() :: else fi
}

/* REQUIRES: qlock; t queued. */
inline wq_remove(t) {
    if
    :: wq[0] == t -> wq[0] = wq[1]; wq[1] = 0
    :: wq[0] != t -> assert(wqlen == 2 && wq[1] == t); wq[1] = 0
    fi;
    wqlen--
}

inline grant_drainer() {
#ifdef GRANT_UNLOCKED
    chosen = drainer;
#endif
    atomic {
        TAKE(qlock);
        touch();
#ifndef GRANT_UNLOCKED
        chosen = drainer;
#endif
        drainer = 0;
        if :: chosen != 0 -> wake[chosen - 1] = wake[chosen - 1] | GRANTED :: else fi;
        drop(qlock)
    }
    if :: chosen != 0 -> unpark_one(WAKE(chosen - 1), i, k); chosen = 0 :: else fi
}

/* The reader kind: with nobody inside and no writer holding, the oldest
 * queued writer gets the lock (the compare-exchange that sets WRITER,
 * retried until it holds or the test fails, is one step here). chosen:
 * its id + 1, or 0. REQUIRES: qlock. */
inline grant_queued_writer() {
    atomic {
        touch();
        if
        :: wqlen > 0 && (state & (READERS | WRITER)) == 0 ->
            state = state | WRITER;
            chosen = wq[0] + 1;
            wq_remove(wq[0]);
            note_queue_emptied();
            check_state()
        :: else
        fi
    }
}

/* REQUIRES: the caller holds the write lock. */
#ifdef READER_KIND
inline release_write() {
    cas(WRITER, 0, found);
    if
    :: found != WRITER ->
        atomic { TAKE(qlock); touch(); seen = waiting };
        if
        :: wqlen > 0 && seen == 0 ->
            /* straight to the next writer: WRITER stays */
            atomic { chosen = wq[0] + 1; wq_remove(wq[0]); note_queue_emptied(); check_state() }
        :: else ->
            atomic {
                touch();
                before = state;
                state = state & ~(WRITER | PARKED);
                check_state()
            }
#ifndef COUNT_FIRST
            atomic { touch(); seen = waiting };
#endif
            if :: seen == 0 -> grant_queued_writer() :: else fi
        fi;
        atomic {
            if :: chosen != 0 -> wake[chosen - 1] = wake[chosen - 1] | GRANTED :: else fi;
            drop(qlock)
        }
        if :: (before & PARKED) != 0 -> unpark_all(STATE, i) :: else fi;
        if :: chosen != 0 -> unpark_one(WAKE(chosen - 1), i, k) :: else fi;
        chosen = 0;
        before = 0;
        seen = 0
    :: else
    fi;
    found = 0
}
#else
inline release_write() {
    cas(WRITER, 0, found);
    if
    :: found != WRITER ->
        atomic {
            TAKE(qlock);
            touch();
            if
            :: wqlen > 0 -> chosen = wq[0] + 1; wq_remove(wq[0]); note_queue_emptied()
            :: else
            fi
        }
        if
        :: chosen != 0 ->
            atomic { wake[chosen - 1] = wake[chosen - 1] | GRANTED; drop(qlock) };
            unpark_one(WAKE(chosen - 1), i, k);
            chosen = 0
        :: else ->
            atomic {
                before = state;
                state = state & ~(WRITER | PARKED | QUEUED);
                check_state();
                drop(qlock)
            }
            if :: (before & PARKED) != 0 -> unpark_all(STATE, i) :: else fi;
            before = 0
        fi
    :: else
    fi;
    found = 0
}
#endif

#ifdef NO_PROMOTION
#define PROMOTE 0
#else
#define PROMOTE 1
#endif

/* owner: 1 when the writer turned out to own the lock after all. */
inline writer_withdraw(owner) {
    atomic {
        TAKE(qlock);
        touch();
        owner = (wake[me] & GRANTED) != 0;
        if
        :: owner -> drop(qlock)
        :: !owner && drainer != me + 1 ->
            wq_remove(me); note_queue_emptied(); drop(qlock)
        :: else
        fi
    }
    if
    :: !owner && drainer == me + 1 ->
        do
        :: atomic {
               touch();
               seen = state;
               if :: (seen & READERS) == 0 -> drop(qlock) :: else fi
           }
           if
           :: (seen & READERS) == 0 ->
               /* The last reader has left and grants under the queue lock.
                * Parks on the value it tested: a grant between two reads
                * may have spent its wake already. */
               do
#ifdef REREAD
               :: (wake[me] & GRANTED) != 0 -> break
               :: else -> before = wake[me]; park(WAKE(me), wake[me], before, 0, rc)
#else
               :: before = wake[me];
                  if
                  :: (before & GRANTED) != 0 -> break
                  :: else -> park(WAKE(me), wake[me], before, 0, rc)
                  fi
#endif
               od;
               before = 0;
               rc = 0;
               owner = 1;
               break
           :: (seen & READERS) != 0 && wqlen > 0 && PROMOTE ->
               /* the next writer drains instead; WRITER stays */
               atomic {
                   drainer = wq[0] + 1;
                   wq_remove(wq[0]);
                   note_queue_emptied();
                   check_state();
                   drop(qlock)
               }
               break
           :: (seen & READERS) != 0 && (wqlen == 0 || !PROMOTE) ->
               atomic {
                   touch();
                   found = state;
                   if
                   :: found == seen ->
                       state = seen & ~(WRITER | PARKED);
                       drainer = 0;
                       check_state();
                       drop(qlock)
                   :: else
                   fi
               }
               if
               :: found == seen ->
#ifndef NO_READERS_WOKEN
                   if :: (seen & PARKED) != 0 -> unpark_all(STATE, i) :: else fi;
#endif
                   break
               :: else
               fi
           fi
        od
    :: else
    fi;
    seen = 0;
    found = 0
}

#if defined(READER_KIND) && !defined(NO_COUNT)
#define COUNTS 1
#else
#define COUNTS 0
#endif

/* pthread_rwlock_rdlock and timedrdlock: ok 1 holding a read lock, 0 timed
 * out. */
inline read_lock(timed, ok) {
    timed_out = 0;
    atomic { touch(); seen = state };
    do
    :: (seen & WRITER) == 0 ->
        atomic {
            touch();
            found = state;
            if
            :: found == seen ->
                state = seen + 1; readers_in++; check_state();
                assert(PREFER_READERS || (wqlen == 0 && drainer == 0))    /* writers come first */
            :: else
            fi
        }
        if
        :: found == seen ->
            if :: counted -> atomic { touch(); waiting-- }; counted = 0 :: else fi;
            ok = 1;
            break
        :: else -> seen = found
        fi
    :: (seen & WRITER) != 0 && timed_out -> ok = 0; break
    :: (seen & WRITER) != 0 && !timed_out && COUNTS && !counted ->
        atomic { touch(); waiting++ };
        counted = 1;
        atomic { touch(); seen = state }
    :: (seen & WRITER) != 0 && !timed_out && (counted || !COUNTS) && (seen & PARKED) == 0 ->
        cas(seen, seen | PARKED, found);
        if :: found == seen -> seen = seen | PARKED :: else -> seen = found fi
    :: (seen & WRITER) != 0 && !timed_out && (counted || !COUNTS) && (seen & PARKED) != 0 ->
        park(STATE, state, seen, timed, rc);
        timed_out = rc == TIMEDOUT;
        if :: timed_out && counted -> atomic { touch(); waiting-- }; counted = 0 :: else fi;
        atomic { touch(); seen = state }
    od;
    seen = 0; found = 0; rc = 0
}

/* pthread_rwlock_unlock of a read lock; last: the caller's last operation. */
#ifdef READER_KIND
/* The last reader out with writers queued leaves and grants the oldest of
 * them in one compare-exchange under the queue lock (the code retries it
 * while only entering readers move the word, one step here); any other
 * reader leaves with a compare-exchange. */
inline read_unlock(last) {
    atomic { touch(); seen = state };
    do
    :: (seen & READERS) != 1 || (seen & QUEUED) == 0 || NO_HANDOVER ->
        atomic {
            touch();
            found = state;
            if
            :: found == seen ->
                state = seen - 1; readers_in--;
                if :: last -> final_ops++ :: else fi;
                check_state()
            :: else
            fi
        }
        if :: found == seen -> break :: else -> seen = found fi
    :: (seen & READERS) == 1 && (seen & QUEUED) != 0 && !NO_HANDOVER ->
        atomic {
            TAKE(qlock);
            touch();
            seen = state;
            if
            :: (seen & READERS) == 1 && (seen & QUEUED) != 0 ->
                state = (seen - 1) | WRITER; readers_in--;
                if :: last -> final_ops++ :: else fi;
                chosen = wq[0] + 1;
                wq_remove(wq[0]);
                note_queue_emptied();
                wake[chosen - 1] = wake[chosen - 1] | GRANTED;
                check_state()
            :: else
            fi;
            drop(qlock)
        }
        if :: chosen != 0 -> unpark_one(WAKE(chosen - 1), i, k); chosen = 0; break :: else fi
    od;
    seen = 0;
    found = 0
}
#else
inline read_unlock(last) {
    atomic {
        touch();
        found = state;
        state = state - 1;
        readers_in--;
        if :: last -> final_ops++ :: else fi;
        check_state()
    }
#if defined(ANY_READER_GRANTS)
    if :: (found & WRITER) != 0 -> grant_drainer() :: else fi;
#elif !defined(NO_GRANT)
    if :: (found & WRITER) != 0 && (found & READERS) == 1 -> grant_drainer() :: else fi;
#endif
    found = 0
}
#endif

proctype reader(byte me; bit timed) {
    byte seen, found, rc, i, k, chosen;
    bit timed_out, cancelable_wait, counted, ok;
    read_lock(timed, ok);
    if :: !ok -> goto gave_up :: else fi;

    atomic { reading++; assert(writing == 0) };
#ifdef READER_KIND
    /* The holder takes its read lock again while writers may wait. */
    if
    :: me == 0 ->
        read_lock(0, ok);
        assert(ok);
        read_unlock(0)
    :: else
    fi;
#endif
    reading--;

    /* the reader's last access unless it grants a writer */
    read_unlock(1);
    goto out;
gave_up:
    final_ops++;
out:
    finish()
}

proctype writer(byte me; bit timed; bit cancelable) {
    byte seen, found, before, rc, i, k, chosen, outcome;
    bit owner, cancelable_wait;
    cas(0, WRITER, found);
    if
    :: found == 0 -> goto holds
    :: else
    fi;
    wake[me] = 0;              /* quorv_waiter_init */
    atomic { TAKE(qlock); touch(); seen = state };
    do
    :: (seen & WRITER) == 0 && (DRAINS || (seen & READERS) == 0) ->
        atomic {
            touch();
            found = state;
            if
            :: found == seen ->
                state = seen | WRITER;
                if
                :: (seen & READERS) == 0
                :: else -> drainer = me + 1
                fi;
                drop(qlock);
                check_state()
            :: else
            fi
        }
        if
        :: found == seen && (seen & READERS) == 0 -> goto holds
        :: found == seen && (seen & READERS) != 0 -> break
        :: else -> seen = found
        fi
    :: ((seen & WRITER) != 0 || (!DRAINS && (seen & READERS) != 0)) && (seen & QUEUED) == 0 ->
        cas(seen, seen | QUEUED, found);
        if :: found == seen -> seen = seen | QUEUED :: else -> seen = found fi
    :: ((seen & WRITER) != 0 || (!DRAINS && (seen & READERS) != 0)) && (seen & QUEUED) != 0 ->
        atomic { wq[wqlen] = me; wqlen++; check_state(); drop(qlock) };
        break
    od;
    seen = 0; found = 0;

    waiter_park(timed, cancelable, outcome);
    if
    :: outcome == WAITER_GRANTED -> goto holds
    :: else
    fi;
    writer_withdraw(owner);
    if
    :: outcome == WAITER_TIMEDOUT && owner -> goto holds
    :: outcome == WAITER_TIMEDOUT && !owner -> final_ops++; goto out
    :: outcome == WAITER_CANCELLED ->
        /* the claim withdrawn, or the lock granted meanwhile given back */
        if :: owner -> release_write() :: else fi;
        atomic { cancelling = 1; final_ops++ };
        goto out
    fi;

holds:
    atomic { writing++; assert(writing == 1 && reading == 0 && (state & READERS) == 0) };
    writing--;
    release_write();
    if
    :: me != 2 -> final_ops++
    :: me == 2 ->
        /* pthread_rwlock_destroy, once the others are through */
        atomic { nblocked++; final_ops == OTHERS -> nblocked-- };
        atomic {
            TAKE(qlock);
            assert(state == 0 && drainer == 0 && wqlen == 0 && waiting == 0);
            freed = 1;
            drop(qlock)
        }
    fi;
out:
    finish()
}

init {
    atomic {
        run reader(0, 0);
#ifdef WITH_CANCEL
        ndone++;               /* reader 1 stays out */
        run writer(2, 0, 0);
        run writer(W1, 1, 1);
        run canceller()
#else
        run reader(1, 1);
        run writer(2, 0, 0);
        run writer(W1, 1, 0)
#endif
    }
    ndone == THREADS;
    assert(wqlen == 0 && drainer == 0 && readers_in == 0 && waiting == 0);
    assert(freed && state == 0)
}
