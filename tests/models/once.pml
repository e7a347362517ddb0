/*
 * pthread_once (src/thread/once.cpp): the state word NOT_DONE (-1),
 * RUNNING (0), RUNNING_WAITED_ON (1), DONE (2), the word completed, parked
 * callers, and a runner that leaves its routine by exit or cancellation
 * (abandon_run puts the state back and wakes the waiters).
 *
 * Three callers race; whoever runs the routine may abandon it at any
 * moment (the thread is then gone) or complete it. Checked: one runner at
 * a time; the routine completes at most once; nobody returns before it has
 * completed; nobody waits for ever (invalid end states), also when every
 * runner before the last abandoned.
 *
 * Mutations (-D switches of this file), each reported by spin:
 *   NO_ABANDON_WAKE  abandoned run does not wake the waiters: invalid end state.
 *   PARK_ON_RUNNING  caller parks on RUNNING without marking it waited on:
 *                    invalid end state.
 *   EARLY_COMPLETED  completed set before the routine returns: a caller
 *                    returns before the completion.
 */
#define THREADS 3
#include "park.pml"

#define NOT_DONE (-1)
#define RUNNING 0
#define RUNNING_WAITED_ON 1
#define DONE 2
#define STATE 1

short state = NOT_DONE;
bit completed = 0;
byte running = 0;          /* callers inside the routine */
byte completions = 0;

/* Publishes the runner's outcome and wakes whoever waited for it. */
inline finish_run(outcome) {
    atomic { seen = state; state = outcome };
    if :: seen == RUNNING_WAITED_ON -> unpark_all(STATE, i) :: else fi
}

proctype caller(byte me) {
    short seen;
    byte rc, i;
    bit won;
    do
    :: completed -> break
    :: !completed ->
        seen = state;
        if
        :: seen == NOT_DONE ->
            atomic {
                if
                :: state == NOT_DONE -> state = RUNNING; won = 1; running++; assert(running == 1)
                :: else                       /* lost the race: look again */
                fi
            }
            if
            :: won ->
#ifdef EARLY_COMPLETED
                completed = 1;
#endif
                if
                :: atomic { running--; completions++; assert(completions == 1) };
                   completed = 1;
                   finish_run(DONE);
                   break
                :: running--;
                   /* exit or cancellation: the cleanup handler */
#ifdef NO_ABANDON_WAKE
                   state = NOT_DONE;
#else
                   finish_run(NOT_DONE);
#endif
                   goto gone
                fi
            :: else
            fi
        :: seen == RUNNING ->
#ifdef PARK_ON_RUNNING
            park(STATE, state, RUNNING, 0, rc)
#else
            atomic { if :: state == RUNNING -> state = RUNNING_WAITED_ON :: else fi }
#endif
        :: seen == RUNNING_WAITED_ON ->
            park(STATE, state, RUNNING_WAITED_ON, 0, rc)
        :: seen == DONE              /* completed is set already */
        fi;
        seen = 0
    od;
    assert(completions == 1);
gone:
    finish()
}

init {
    atomic {
        run caller(0);
        run caller(1);
        run caller(2)
    }
    ndone == THREADS;
    assert(completions <= 1 && running == 0)
}
