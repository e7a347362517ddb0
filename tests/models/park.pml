/*
 * The parking layer (src/park/park.h), shared by the models: park on an
 * address while a word holds an expected value, wake one or every thread
 * parked on an address. Included after the model defines THREADS (the
 * number of its proctypes).
 *
 * Faithful to the layer's contract, not its mechanics, and stronger than
 * both of its back ends:
 *   - the compare with the expected value and the parking are one step;
 *   - unpark_one wakes an arbitrary thread parked on the address (the
 *     system's address waits and the table wake the longest parked first);
 *   - a park may return spuriously, at most SPURIOUS times in all, and only
 *     while some other thread still runs: a spurious return never rescues a
 *     system in which everybody waits, so a lost wake-up stays an invalid
 *     end state;
 *   - a timed park may return ETIMEDOUT without parking, after it was
 *     woken (the wake met the time-out), or while parked as long as some
 *     other thread still runs: the models give every timed waiter what it
 *     waits for in the end, so a timed waiter that only its deadline gets
 *     out is a lost wake-up too.
 *
 * A model may define PARK_CHECK, a statement made as a thread parks.
 * Each proctype keeps its own id in a local named me (0 .. THREADS-1).
 * Threads blocked on a plain lock of the model count as blocked, so that
 * "some other thread runs" means one that can take a step.
 */
#ifndef SPURIOUS
#define SPURIOUS 1
#endif

#ifndef PARK_CHECK
#define PARK_CHECK skip
#endif

#define TIMEDOUT 1

byte parked[THREADS];   /* the address a thread is parked on; 0: none */
byte nparked = 0;
byte nblocked = 0;      /* threads blocked on a plain lock */
byte ndone = 0;         /* threads that have finished */
byte spurious = SPURIOUS;

#define others_running (THREADS - nparked - nblocked - ndone > 0)

/* rc: 0 (woken, the word moved on, or spuriously) or TIMEDOUT. */
inline park(a, w, expected, timed, rc) {
    atomic {
        rc = 0;
        if
        :: timed -> rc = TIMEDOUT      /* the deadline had passed already */
        :: w == expected -> PARK_CHECK; parked[me] = a; nparked++
        :: w != expected
        fi
    }
    if
    :: atomic { parked[me] == 0 ->     /* woken, or never parked */
                if :: timed && rc == 0 -> rc = TIMEDOUT :: true fi }
    :: atomic { parked[me] != 0 && timed && others_running ->
                parked[me] = 0; nparked--; rc = TIMEDOUT }
    :: atomic { parked[me] != 0 && spurious > 0 && others_running ->
                parked[me] = 0; nparked--; spurious-- }
    fi
}

/* Wakes one of the threads parked on a, any of them. i, k: the caller's
 * scratch bytes, left 0. */
inline unpark_one(a, i, k) {
    atomic {
        i = 0;
        k = 0;
        do
        :: i < THREADS -> if :: parked[i] == a -> k++ :: else fi; i++
        :: else -> break
        od;
        i = 0;
        do
        :: i < THREADS && parked[i] == a -> parked[i] = 0; nparked--; break
        :: i < THREADS && parked[i] == a && k > 1 -> k--; i++
        :: i < THREADS && parked[i] != a -> i++
        :: i == THREADS -> break
        od;
        i = 0;
        k = 0
    }
}

inline unpark_all(a, i) {
    atomic {
        i = 0;
        do
        :: i < THREADS -> if :: parked[i] == a -> parked[i] = 0; nparked-- :: else fi; i++
        :: else -> break
        od;
        i = 0
    }
}

/* A plain lock, for the locks whose protocol another model checks.
 * TAKE(l) begins an atomic sequence: the rest of the sequence runs under l
 * in the step that takes it. The models merge the taking of a lock, steps
 * under it and its release into one step where at most one of the merged
 * steps is seen by threads that do not hold the lock: taking a lock
 * commutes with other threads' steps after it, releasing it with those
 * before it, and a step on what the lock guards with any step of a thread
 * outside it (Lipton's reduction), so no behaviour is lost. */
#define TAKE(l) nblocked++; l == 0 -> l = 1; nblocked--

inline take(l) {
    atomic { TAKE(l) }
}

inline drop(l) {
    l = 0
}

inline finish() {
    ndone++
}
