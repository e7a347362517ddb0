/*
 * The census of running threads and the end of the main thread, as in
 * src/frame/census.cpp. running holds the count of attached threads and
 * starts under way, and (as waits) the main thread's mark, set by one
 * locked add: the decrement that takes the count to 0 learns in the same
 * step whether the main thread waits. That thread then leaves its handle in
 * last and sets the auto-reset event idle, which nothing else sets. Workers
 * are made by pthread_create (the creator counts the start before the
 * thread exists); the first one starts another just before it ends, so its
 * detach may come before its child's attach.
 *
 * Checked: no deadlock (a lost wake-up would leave the main thread waiting
 * for ever once every worker has gone), and when the main thread calls
 * exit no worker is still counted or yet to attach, and every worker that
 * took the count to 0 while the main thread waited has ended altogether.
 * With -DNO_START_COUNT pthread_create does not count the start: the check
 * then fails (a thread not yet attached is missed).
 *
 * The second worker also starts a thread of the library's own (the checking
 * mode's watcher), which stops being counted as soon as it runs and then
 * runs on for ever: the main thread's end must not wait for it. Its attach
 * is seen before its creator's detach (its creator sleeps until then).
 * With -DFORGET_AS_LEAVE it stops as a thread's detach does, handing its
 * handle over: the main thread then waits for it for ever.
 */
#define WORKERS 3

byte running = 0;
bool waits = 0;
bool idle = 0;          /* the auto-reset event */
byte last = 255;        /* the handle left by the last one out; 255: none */
bool made[WORKERS];
bool detached[WORKERS];
bool handed[WORKERS + 1];
bool ended[WORKERS + 1];  /* the last: the watcher, which never ends */

inline leave(id) {
    bool emptied;
    atomic { running--; emptied = (running == 0 && waits) }
    if
    :: emptied ->
        handed[id] = 1;
        last = id;
        idle = 1
    :: else -> skip
    fi
}

inline start(id) {
#ifndef NO_START_COUNT
    running++;        /* quorv_census_add_start, before the OS thread exists */
#endif
    made[id] = 1;
    run worker(id)
}

proctype watcher() {
#ifdef FORGET_AS_LEAVE
    leave(WORKERS)
#else
    bool emptied;     /* quorv_census_forget_self: no handle, it does not end */
    atomic { running--; emptied = (running == 0 && waits) };
    if
    :: emptied -> idle = 1
    :: else -> skip
    fi
#endif
}

proctype worker(byte id) {
    running++;        /* its thread-attach notification */
#ifndef NO_START_COUNT
    leave(id);        /* quorv_census_drop_start, in quorv_thread_entry */
#endif
    if
    :: id == 0 -> start(2)   /* starts a thread and ends at once */
    :: id == 1 ->
        running++;           /* the watcher's thread-attach notification */
        run watcher()
    :: else -> skip
    fi;
    detached[id] = 1;
    leave(id);        /* its thread-detach notification */
    ended[id] = 1     /* the rest of its end: the OS thread is gone */
}

active proctype main_thread() {
    byte i;
    byte h;
    byte before;
    start(0);
    start(1);
    /* pthread_exit: handlers, destructors, then the census wait */
    atomic { before = running; waits = 1 };
    if
    :: before != 0 ->
        do
        :: atomic { idle -> idle = 0 };
           atomic { h = last; last = 255 };
           if
           :: h != 255 -> ended[h]   /* WaitForSingleObject on its handle */
           :: else -> skip
           fi;
           if
           :: running == 0 -> break
           :: else -> skip
           fi
        od
    :: else -> skip
    fi;
    /* exit(0) */
    assert(running == 0);
    i = 0;
    do
    :: i < WORKERS ->
        assert(!made[i] || detached[i]);
        assert(!handed[i] || ended[i]);
        i++
    :: else -> break
    od
}
