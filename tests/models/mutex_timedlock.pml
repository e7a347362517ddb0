/*
 * The mutex hand-over and the timed waiter's withdrawal, as in
 * pthread_mutex_lock, pthread_mutex_timedlock and pthread_mutex_unlock
 * (src/mutex/). claim is claim_count, sem the units on handoff_sem,
 * section handoff_section. A timed waiter may time out at any moment,
 * also while a release is handing it the mutex.
 *
 * Checked: mutual exclusion; no deadlock; when everyone is done the mutex
 * is free (claim -1) and no unit is left on the semaphore.
 * With -DFAST_UNLOCK the release first tries claim 0 -> -1 by
 * compare-exchange and skips the section when nobody else claims.
 */
int claim = -1;
byte sem = 0;
bool section = 0;
byte holders = 0;

inline enter_section() { atomic { section == 0 -> section = 1 } }
inline leave_section() { section = 0 }

inline own() {
    holders++;
    assert(holders == 1);
}

inline unlock() {
    int v;
    holders--;
#ifdef FAST_UNLOCK
    bool quick = 0;
    atomic { if :: claim == 0 -> claim = -1; quick = 1 :: else -> skip fi }
    if
    :: quick -> skip
    :: else ->
#endif
        enter_section();
        atomic { claim--; v = claim }
        if :: v >= 0 -> sem++ :: else -> skip fi;
        leave_section()
#ifdef FAST_UNLOCK
    fi
#endif
}

inline lock() {
    int v;
    atomic { claim++; v = claim }
    if
    :: v == 0 -> skip
    :: else -> atomic { sem > 0 -> sem-- }
    fi;
    own()
}

/* got: 1 when the caller ends holding the mutex. */
inline timedlock(got) {
    int v;
    got = 0;
    atomic { claim++; v = claim }
    if
    :: v == 0 -> got = 1
    :: else ->
        if
        :: atomic { sem > 0 -> sem--; got = 1 }          /* handed over in the wait */
        :: true ->                                         /* timed out */
            enter_section();
            if
            :: atomic { sem > 0 -> sem--; got = 1 }       /* a unit came meanwhile: keep it */
            :: atomic { sem == 0 -> claim-- }              /* withdraw the claim */
            fi;
            leave_section()
        :: true ->                                         /* deadline already passed: no wait */
            enter_section();
            if
            :: atomic { sem > 0 -> sem--; claim--; v = claim }
               /* handed over meanwhile, but the caller does not take it:
                  pass the unit on if others claim, else the mutex is free */
               if :: v >= 0 -> sem++ :: else -> skip fi
            :: atomic { sem == 0 -> claim-- }
            fi;
            leave_section()
        fi
    fi;
    if :: got -> own() :: else -> skip fi
}

proctype plain() {
    byte i;
    for (i : 1 .. 2) {
        lock();
        unlock()
    }
}

proctype timed() {
    byte i;
    bool got;
    for (i : 1 .. 2) {
        timedlock(got);
        if :: got -> unlock() :: else -> skip fi
    }
}

init {
    atomic {
        run plain();
        run timed();
        run timed()
    }
    (_nr_pr == 1) -> assert(claim == -1 && sem == 0 && holders == 0)
}
