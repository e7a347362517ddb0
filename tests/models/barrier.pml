/*
 * The barrier (src/barrier/): one state word of a cycle number and the
 * arrivals counted in it, taken by compare-exchange and read as two halves
 * (the cycle first); the last arrival of a cycle closes it (arrivals =
 * count), counts the threads it releases in `leaving` and starts the next
 * cycle; waiters park on the cycle number; an arrival that finds the cycle
 * closed belongs to the next one and waits for it; `leaving` and destroy.
 *
 * THREADS threads share TOTAL arrivals (COUNT a cycle, CYCLES cycles), more
 * threads than the count, so arrivals of the next cycle race with the end
 * of the current one: three threads at a barrier of two for three cycles,
 * or with -DWIDE four at a barrier of three for two. The serial thread of the last cycle destroys the
 * barrier as soon as its wait returns (the other threads of that cycle may
 * still be on their way out) and frees it.
 *
 * Checked: each cycle returns 0 to exactly COUNT - 1 threads and the
 * serial result to one, and no thread returns from a cycle before its
 * COUNT arrivals have come; `leaving` never goes below 0; nothing touches
 * the barrier once it is freed; nobody waits for ever (invalid end states),
 * the destroy included.
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   ARRIVE_APART       an arrival reads the cycle, then counts itself in a
 *                      separate step, and the last re-arms the count with a
 *                      plain store (the fault this protocol mends): a thread
 *                      returns from a cycle it was not counted in.
 *   LEAVING_LATE       the last arrival counts the leaving threads after it
 *                      starts the next cycle: `leaving` below 0.
 *   ARRIVALS_FIRST     the state is read arrivals first: a thread waits for
 *                      the end of the cycle it has to make (invalid end state).
 */
#ifdef WIDE
#define THREADS 4
#define COUNT 3
#define CYCLES 2
#else
#define THREADS 3
#define COUNT 2
#define CYCLES 3
#endif
#define TOTAL (COUNT * CYCLES)

#define CYCLE 1            /* the address of the cycle's half */
#define LEAVING 2          /* the address of `leaving` */
#define DRAINING 64        /* a destroy waits on `leaving` */

bit freed = 0;
#define PARK_CHECK assert(!freed)
#include "park.pml"

byte cycle = 0;
byte arrivals = 0;
short leaving = 0;
bit draining = 0;
byte tickets = 0;          /* arrivals handed out to the threads */
byte entered[CYCLES + 1];  /* arrivals counted in each cycle */
byte zeros[CYCLES + 1];
byte serials[CYCLES + 1];

/* Counts an arrival in the cycle it took its place in, as it takes it. */
#define ENTER(c) assert(c < CYCLES); entered[c]++; assert(entered[c] <= COUNT)

/* Returns once the cycle is no longer c. */
inline wait_past(c) {
    do
    :: atomic { cycle != c -> assert(!freed) }; break
    :: atomic { cycle == c -> assert(!freed) }; park(CYCLE, cycle, c, 0, rc)
    od
}

/* The count without the destroy's mark never goes below 0. */
#define LEAVING_OK (leaving - draining * DRAINING >= 0)

inline leave() {
    atomic { assert(!freed); leaving--; assert(LEAVING_OK); seen = leaving };
    if :: seen == DRAINING -> unpark_all(LEAVING, i) :: else fi
}

inline destroy() {
    atomic { assert(!freed); leaving = leaving + DRAINING; draining = 1 };
    do
    :: atomic { leaving == DRAINING -> freed = 1 }; break
    :: atomic { leaving != DRAINING -> seen = leaving };
       park(LEAVING, leaving, seen, 0, rc)
    od
}

proctype member(byte me) {
    byte c, a, rc, i;
    short seen;
    bit won;
    do
    :: atomic { tickets < TOTAL -> tickets++ };
       do
       :: true ->
#ifdef ARRIVE_APART
          atomic { assert(!freed); c = cycle };
          atomic { assert(!freed); a = arrivals; arrivals++; ENTER(c) };
          won = 1;
          break
#else
#ifdef ARRIVALS_FIRST
          atomic { assert(!freed); a = arrivals };
          atomic { assert(!freed); c = cycle };
#else
          atomic { assert(!freed); c = cycle };
          atomic { assert(!freed); a = arrivals };
#endif
          if
          :: a == COUNT -> wait_past(c)     /* closed: the next cycle's */
          :: else ->
             atomic {
                 assert(!freed);
                 if
                 :: cycle == c && arrivals == a -> arrivals = a + 1; won = 1; ENTER(c)
                 :: else -> won = 0
                 fi
             };
             if :: won -> break :: else fi
          fi
#endif
       od;
       won = 0;
       if
       :: a + 1 != COUNT ->
          wait_past(c);
          atomic { assert(entered[c] == COUNT); zeros[c]++; assert(zeros[c] <= COUNT - 1) };
          leave()
       :: else ->
#ifndef LEAVING_LATE
          atomic { assert(!freed); leaving = leaving + COUNT - 1; assert(LEAVING_OK) };
#endif
#ifdef ARRIVE_APART
          atomic { assert(!freed); arrivals = 0 };
          atomic { assert(!freed); cycle++ };
#else
          atomic { assert(!freed); cycle++; arrivals = 0 };
#endif
#ifdef LEAVING_LATE
          atomic { assert(!freed); leaving = leaving + COUNT - 1; assert(LEAVING_OK) };
#endif
          unpark_all(CYCLE, i);
          atomic { assert(entered[c] == COUNT); serials[c]++; assert(serials[c] == 1) };
          if :: c == CYCLES - 1 -> destroy() :: else fi
       fi
    :: atomic { tickets == TOTAL -> break }
    od;
    finish()
}

init {
    byte k;
    atomic {
        run member(0);
        run member(1);
        run member(2);
#ifdef WIDE
        run member(3)
#endif
    }
    ndone == THREADS;
    do
    :: k < CYCLES -> assert(zeros[k] == COUNT - 1 && serials[k] == 1); k++
    :: else -> break
    od;
    assert(freed)
}
