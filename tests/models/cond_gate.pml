/*
 * The condition variable's gate and counters, as in quorv_cond_wait_common,
 * quorv_cond_leave and quorv_cond_wake (src/cond/). gate and sleep are the
 * units on gate_sem and sleep_sem; count_lock and m are plain locks (m is
 * the caller's mutex). A waiter's sleep may end by a unit or, once per
 * waiter, by a time-out (which also stands for a cancellation: both leave
 * through the same cleanup).
 *
 * Waiters consume tokens that the signaller produces one at a time, each
 * announced by a signal or a broadcast. Checked: no deadlock, so no
 * wake-up is lost (a lost one leaves a waiter asleep for ever with a token
 * waiting); when everyone is done no cycle is open and the gate is open.
 * With -DFAST_WAKE a wake-up first reads enrolled without count_lock and
 * returns at once when it is 0.
 */
#define WAITERS 3

byte gate = 1;
byte sleep = 0;
bool count_lock = 0;
bool m = 0;
int enrolled = 0;
int abandoned = 0;
int selected = 0;
byte tokens = 0;

inline take(l) { atomic { l == 0 -> l = 1 } }
inline drop(l) { l = 0 }

inline cond_wait(timeouts) {
    int n;
    /* enrol */
    atomic { gate > 0 -> gate-- }
    enrolled++;
    gate++;
    drop(m);
    /* sleep */
    if
    :: atomic { sleep > 0 -> sleep-- }
    :: timeouts > 0 -> timeouts--
    fi;
    /* leave (the cleanup) */
    take(count_lock);
    n = selected;
    if
    :: n != 0 -> selected = n - 1
    :: else -> abandoned++
    fi;
    drop(count_lock);
    if :: n == 1 -> gate++ :: else -> skip fi;
    take(m)
}

inline cond_wake(all) {
    int n = 0;
#ifdef FAST_WAKE
    if
    :: enrolled == 0 -> goto woken
    :: else -> skip
    fi;
#endif
    take(count_lock);
    if
    :: selected != 0 ->
        if
        :: enrolled == 0 -> skip
        :: enrolled != 0 && all -> n = enrolled; selected = selected + n; enrolled = 0
        :: enrolled != 0 && !all -> n = 1; selected++; enrolled--
        fi
    :: else ->
        if
        :: enrolled <= abandoned -> skip
        :: else ->
            atomic { gate > 0 -> gate-- }
            enrolled = enrolled - abandoned;
            abandoned = 0;
            if
            :: all -> n = enrolled; selected = n; enrolled = 0
            :: !all -> n = 1; selected = 1; enrolled--
            fi
        fi
    fi;
    drop(count_lock);
    sleep = sleep + n;
woken:
    skip
}

proctype waiter() {
    byte timeouts = 1;
    take(m);
    do
    :: tokens == 0 -> cond_wait(timeouts)
    :: else -> break
    od;
    tokens--;
    drop(m)
}

proctype signaller() {
    byte i;
    for (i : 1 .. WAITERS) {
        take(m);
        tokens++;
        drop(m);
        if
        :: cond_wake(0)
        :: cond_wake(1)
        fi
    }
}

init {
    byte i;
    atomic {
        for (i : 1 .. WAITERS) { run waiter() }
        run signaller()
    }
    (_nr_pr == 1) -> assert(selected == 0 && gate == 1 && tokens == 0)
}
