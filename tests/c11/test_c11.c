/*
 * C11 threads as a C11 program uses them: <threads.h>, <time.h> and the
 * standard library, compiled as C11, with a small harness of its own
 * (checks are made on the main thread only; workers record what they
 * saw). Exits 0 when every check held.
 */
#include <threads.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* These counters are plain ints with no lock around them, so CHECK must stay out of the thread
   routines; workers put results in shared structs or return values, which main checks after
   joining. */
static int checks;
static int failures;

/* The condition is evaluated once and reduced to 0 or 1, and its source text is kept for the
   message. A failed check does not leave the case, so the statements after it still run. */
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

static void check(int ok, const char *what, int line) {
    ++checks;
    if (!ok) {
        ++failures;
        fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, line, what);
    }
}

/* A realtime deadline ms from now, as a C11 program builds it on a
   runtime without timespec_get. */
static struct timespec deadline_in(long ms) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    /* One carry is enough, because both addends are below one second. With ms = 30 and a clock at
       990000000 ns the sum is 1020000000, which becomes one more second and 20000000 ns. */
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

/* ------------------------------------------------------------ threads */

static int return_arg(void *arg) {
    /* Reads through the pointer in the new thread, so the caller's int must outlive the read; the
       callers here join before their variable goes out of scope. */
    return *(const int *)arg;
}

/* thrd_exit from frames below the routine's. */
static void exit_below(int res) {
    thrd_exit(res);
}

static void exit_further_below(int res) {
    exit_below(res);
}

static int exit_arg(void *arg) {
    exit_further_below(*(const int *)arg);
    return 0; /* never reached */
}

/* The int a routine returns, or gives thrd_exit, comes back whole. */
static void case_results_come_back_whole(void) {
    static const int values[] = {0, 1, -1, 42, -42, INT_MAX, INT_MIN, 0x7F000001, -0x7F000001};
    size_t i;
    int by_exit;
    for (by_exit = 0; by_exit < 2; ++by_exit) {
        for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
            thrd_t t;
            int value = values[i];
            /* Starts res at something other than the expected value (1 when value is 0, otherwise
               0), so a join that never stores a result fails the check below. */
            int res = value == 0 ? 1 : 0;
            CHECK(thrd_create(&t, by_exit ? exit_arg : return_arg, &value) == thrd_success);
            CHECK(thrd_join(t, &res) == thrd_success);
            CHECK(res == value);
        }
    }
    {
        /* A null result address is allowed. */
        thrd_t t;
        int value = 5;
        CHECK(thrd_create(&t, return_arg, &value) == thrd_success);
        CHECK(thrd_join(t, NULL) == thrd_success);
    }
}

/* Filled in by the new thread and read by the main thread only after the join, which is what makes
   the unlocked fields readable. */
struct identity {
    thrd_t seen;
    int equal_self;
};

static int note_identity(void *arg) {
    struct identity *id = (struct identity *)arg;
    id->seen = thrd_current();
    id->equal_self = thrd_equal(id->seen, thrd_current());
    thrd_yield();
    return 0;
}

static void case_identity(void) {
    struct identity id;
    thrd_t t;
    memset(&id, 0, sizeof id);
    CHECK(thrd_create(&t, note_identity, &id) == thrd_success);
    CHECK(thrd_join(t, NULL) == thrd_success);
    CHECK(thrd_equal(t, id.seen) != 0);
    CHECK(id.equal_self != 0);
    CHECK(thrd_equal(thrd_current(), t) == 0);
    CHECK(thrd_equal(thrd_current(), thrd_current()) != 0);
}

static mtx_t detach_lock;
static cnd_t detach_done;
static int detached_ran;

static int detached_routine(void *arg) {
    (void)arg;
    mtx_lock(&detach_lock);
    detached_ran = 1;
    cnd_signal(&detach_done);
    mtx_unlock(&detach_lock);
    return 0;
}

static void case_detach(void) {
    thrd_t t;
    CHECK(mtx_init(&detach_lock, mtx_plain) == thrd_success);
    CHECK(cnd_init(&detach_done) == thrd_success);
    /* Taken before the thread exists, so the routine blocks on the lock and cannot set
       detached_ran until cnd_wait releases it. The thread is therefore still running when it is
       detached, and the wait below is really entered. */
    CHECK(mtx_lock(&detach_lock) == thrd_success);
    CHECK(thrd_create(&t, detached_routine, NULL) == thrd_success);
    CHECK(thrd_detach(t) == thrd_success);
    /* The flag decides, not the wakeup: cnd_wait may return without a signal, and the loop then
       waits again. */
    while (!detached_ran) {
        CHECK(cnd_wait(&detach_done, &detach_lock) == thrd_success);
    }
    CHECK(mtx_unlock(&detach_lock) == thrd_success);
    /* Joined or detached already: an error, not a second release. */
    CHECK(thrd_detach(thrd_current()) == thrd_error);
    cnd_destroy(&detach_done);
    mtx_destroy(&detach_lock);
}

static void case_sleep(void) {
    struct timespec interval = {0, 20000000L};
    struct timespec remaining = {77, 77};
    struct timespec before, after;
    long long elapsed_ns;
    clock_gettime(CLOCK_MONOTONIC, &before);
    CHECK(thrd_sleep(&interval, &remaining) == 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    /* The nanosecond difference may be negative and the seconds make up for it: from 1 s 990000000
       ns to 2 s 10000000 ns gives 1000000000 - 980000000 = 20000000. */
    elapsed_ns = (long long)(after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    CHECK(elapsed_ns >= 20000000LL);
    CHECK(remaining.tv_sec == 77 && remaining.tv_nsec == 77); /* never interrupted */
    CHECK(thrd_sleep(&interval, NULL) == 0);
    {
        struct timespec zero = {0, 0};
        /* One past the largest valid nanosecond count, 999999999. */
        struct timespec bad_nsec = {0, 1000000000L};
        struct timespec negative = {-1, 0};
        CHECK(thrd_sleep(&zero, NULL) == 0);
        /* An invalid interval must give -2, which keeps it apart from the -1 that thrd_sleep
           returns when a signal interrupts it. The negative and null intervals below are held to
           the same value. */
        CHECK(thrd_sleep(&bad_nsec, NULL) == -2);
        CHECK(thrd_sleep(&negative, NULL) == -2);
        CHECK(thrd_sleep(NULL, NULL) == -2);
    }
}

/* ------------------------------------------------------------ mutexes */

struct peer_try {
    mtx_t *mtx;
    int trylock;
    int timedlock;
};

static int try_from_peer(void *arg) {
    struct peer_try *p = (struct peer_try *)arg;
    struct timespec soon = deadline_in(30);
    p->trylock = mtx_trylock(p->mtx);
    /* Each successful lock is paired with one unlock before the next attempt. Otherwise the timed
       lock would meet this thread's own hold, and the mutex would not be free for the main
       thread's last check. */
    if (p->trylock == thrd_success) {
        mtx_unlock(p->mtx);
    }
    p->timedlock = mtx_timedlock(p->mtx, &soon);
    if (p->timedlock == thrd_success) {
        mtx_unlock(p->mtx);
    }
    return 0;
}

static void case_mutex_types(void) {
    static const struct {
        int type;
        int recursive;
    } types[] = {
        {mtx_plain, 0},
        {mtx_timed, 0},
        {mtx_plain | mtx_recursive, 1},
        {mtx_timed | mtx_recursive, 1},
    };
    size_t i;
    for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
        mtx_t m;
        thrd_t t;
        struct peer_try peer;
        /* A deadline long gone. A recursive holder must still get the mutex at once, and a
           non-recursive one must time out instead of blocking on itself. */
        struct timespec past = {0, 0};
        CHECK(mtx_init(&m, types[i].type) == thrd_success);
        CHECK(mtx_lock(&m) == thrd_success);
        /* The holder again: a recursive mutex nests, a plain one is busy. */
        CHECK(mtx_trylock(&m) == (types[i].recursive ? thrd_success : thrd_busy));
        if (types[i].recursive) {
            /* Holds so far: the first lock, the trylock, this lock, then the timed lock, four in
               all. The three unlocks leave one, so the peer thread still finds the mutex busy. */
            CHECK(mtx_lock(&m) == thrd_success);
            CHECK(mtx_timedlock(&m, &past) == thrd_success);
            CHECK(mtx_unlock(&m) == thrd_success); /* the three nested holds */
            CHECK(mtx_unlock(&m) == thrd_success);
            CHECK(mtx_unlock(&m) == thrd_success);
        } else {
            CHECK(mtx_timedlock(&m, &past) == thrd_timedout);
        }
        /* Another thread: busy, and timed out at its deadline. */
        peer.mtx = &m;
        CHECK(thrd_create(&t, try_from_peer, &peer) == thrd_success);
        CHECK(thrd_join(t, NULL) == thrd_success);
        CHECK(peer.trylock == thrd_busy);
        CHECK(peer.timedlock == thrd_timedout);
        CHECK(mtx_unlock(&m) == thrd_success);
        /* Free now: the other thread gets it at once. */
        CHECK(thrd_create(&t, try_from_peer, &peer) == thrd_success);
        CHECK(thrd_join(t, NULL) == thrd_success);
        CHECK(peer.trylock == thrd_success);
        CHECK(peer.timedlock == thrd_success);
        CHECK(mtx_unlock(&m) == thrd_error); /* not locked */
        mtx_destroy(&m);
    }
    {
        mtx_t m;
        /* An unknown bit must be refused alone and also when combined with a valid type. No
           mtx_destroy follows, since none of these calls is expected to make a mutex. */
        CHECK(mtx_init(&m, 4) == thrd_error);
        CHECK(mtx_init(&m, mtx_timed | 4) == thrd_error);
        CHECK(mtx_init(&m, -1) == thrd_error);
    }
}

/* -------------------------------------------------- condition variables */

#define QUEUE_ITEMS 2000
#define CONSUMERS 3

/* A ring of eight ints guarded by lock. head is the oldest item and the next free place is (head +
   count) % 8, so the literal 8 in the code must match the size of items. closed goes from 0 to 1
   once, after the last item is queued. */
static struct {
    mtx_t lock;
    cnd_t not_empty;
    cnd_t not_full;
    int items[8];
    int count;
    int head;
    int closed;
} queue;

/* Each consumer writes only its own element, so the store needs no lock; the main thread reads it
   after joining that consumer. */
static long consumed_sum[CONSUMERS];

static int consume(void *arg) {
    int self = *(const int *)arg;
    long sum = 0;
    mtx_lock(&queue.lock);
    for (;;) {
        /* The wait ends when there is an item or the queue is closed. An empty queue after this
           loop therefore means closed, and items left at closing are still consumed before a
           consumer exits. */
        while (queue.count == 0 && !queue.closed) {
            cnd_wait(&queue.not_empty, &queue.lock);
        }
        if (queue.count == 0) {
            break;
        }
        sum += queue.items[queue.head];
        queue.head = (queue.head + 1) % 8;
        --queue.count;
        cnd_signal(&queue.not_full);
    }
    mtx_unlock(&queue.lock);
    consumed_sum[self] = sum;
    return (int)(sum % 1000);
}

static void case_producer_consumers(void) {
    thrd_t consumers[CONSUMERS];
    int ids[CONSUMERS];
    int i;
    long total = 0;
    CHECK(mtx_init(&queue.lock, mtx_plain) == thrd_success);
    CHECK(cnd_init(&queue.not_empty) == thrd_success);
    CHECK(cnd_init(&queue.not_full) == thrd_success);
    for (i = 0; i < CONSUMERS; ++i) {
        ids[i] = i;
        CHECK(thrd_create(&consumers[i], consume, &ids[i]) == thrd_success);
    }
    for (i = 1; i <= QUEUE_ITEMS; ++i) {
        mtx_lock(&queue.lock);
        while (queue.count == 8) {
            cnd_wait(&queue.not_full, &queue.lock);
        }
        /* With head 6 and count 3 the new item goes to (6 + 3) % 8 = 1. The wait above guarantees
           count is below 8, so no unread item is overwritten. */
        queue.items[(queue.head + queue.count) % 8] = i;
        ++queue.count;
        cnd_signal(&queue.not_empty);
        mtx_unlock(&queue.lock);
    }
    mtx_lock(&queue.lock);
    queue.closed = 1;
    /* A broadcast, because several consumers may be asleep on not_empty and each has to see
       closed. A single signal could leave the others waiting and the joins below would not return. */
    CHECK(cnd_broadcast(&queue.not_empty) == thrd_success);
    mtx_unlock(&queue.lock);
    for (i = 0; i < CONSUMERS; ++i) {
        int res = -1;
        CHECK(thrd_join(consumers[i], &res) == thrd_success);
        CHECK(res == (int)(consumed_sum[i] % 1000));
        total += consumed_sum[i];
    }
    /* The items are 1 to 2000, so the sums must add up to 2000 * 2001 / 2 = 2001000; a lost item
       makes the total smaller. */
    CHECK(total == (long)QUEUE_ITEMS * (QUEUE_ITEMS + 1) / 2);
    cnd_destroy(&queue.not_full);
    cnd_destroy(&queue.not_empty);
    mtx_destroy(&queue.lock);
}

static void case_timed_wait(void) {
    mtx_t m;
    cnd_t c;
    struct timespec soon = deadline_in(30);
    struct timespec now;
    CHECK(mtx_init(&m, mtx_timed) == thrd_success);
    CHECK(cnd_init(&c) == thrd_success);
    CHECK(mtx_lock(&m) == thrd_success);
    CHECK(cnd_timedwait(&c, &m, &soon) == thrd_timedout);
    clock_gettime(CLOCK_REALTIME, &now);
    /* Compares seconds first and nanoseconds only when they are equal, on the same realtime clock
       the deadline was built from, to show that the wait did not end early. */
    CHECK(now.tv_sec > soon.tv_sec || (now.tv_sec == soon.tv_sec && now.tv_nsec >= soon.tv_nsec));
    /* The wait returns holding the mutex. */
    CHECK(mtx_trylock(&m) == thrd_busy);
    CHECK(mtx_unlock(&m) == thrd_success);
    cnd_destroy(&c);
    mtx_destroy(&m);
}

/* ---------------------------------------------- thread-specific storage */

static tss_t slot;
static tss_t unused_slot;
static int destroyed_values[4];
static int destructor_calls;
/* Every thread starts with its own copy at 100, so the thread given 3 returns 103 and the main
   thread's copy stays at 100. */
static thread_local int per_thread = 100;

static void destroy_value(void *value) {
    int *v = (int *)value;
    destroyed_values[*v] = 1;
    ++destructor_calls;
}

static int set_value(void *arg) {
    int *v = (int *)arg;
    per_thread += *v;
    /* A new thread must see NULL before it stores anything. The -1 cannot be mistaken for a good
       result, which is 101 to 103 here. */
    if (tss_get(slot) != NULL || tss_set(slot, v) != thrd_success || tss_get(slot) != v) {
        return -1;
    }
    if (*v == 2) {
        thrd_exit(per_thread); /* destructors run on thrd_exit too */
    }
    return per_thread;
}

static void case_storage(void) {
    /* The threads store pointers into this array, and destroy_value reads through them after the
       routine has ended, so the array has to outlive the threads. */
    static int values[4] = {0, 1, 2, 3};
    thrd_t t[3];
    int i;
    CHECK(TSS_DTOR_ITERATIONS >= 1);
    CHECK(tss_create(&slot, destroy_value) == thrd_success);
    CHECK(tss_create(&unused_slot, NULL) == thrd_success);
    for (i = 1; i <= 3; ++i) {
        CHECK(thrd_create(&t[i - 1], set_value, &values[i]) == thrd_success);
    }
    for (i = 1; i <= 3; ++i) {
        int res = 0;
        CHECK(thrd_join(t[i - 1], &res) == thrd_success);
        CHECK(res == 100 + i); /* each thread's own thread_local */
        /* Checked right after the join, so the destructor must have run before thrd_join returned. */
        CHECK(destroyed_values[i] == 1);
    }
    CHECK(destructor_calls == 3);
    CHECK(per_thread == 100);
    /* The main thread's value: kept, and no destructor when deleted. */
    CHECK(tss_set(slot, &values[0]) == thrd_success);
    CHECK(tss_get(slot) == &values[0]);
    CHECK(tss_get(unused_slot) == NULL);
    tss_delete(slot);
    tss_delete(unused_slot);
    CHECK(destroyed_values[0] == 0);
    CHECK(destructor_calls == 3);
}

/* ---------------------------------------------------------- call_once */

static once_flag once = ONCE_FLAG_INIT;
static int once_runs;

static void run_once(void) {
    ++once_runs;
    thrd_sleep(&(struct timespec){0, 5000000L}, NULL); /* let the others arrive */
}

static int call_it(void *arg) {
    (void)arg;
    call_once(&once, run_once);
    /* A caller let through before the routine started would return 0, and a second run could show
       up as 2. */
    return once_runs;
}

static void case_call_once(void) {
    thrd_t t[6];
    int i;
    for (i = 0; i < 6; ++i) {
        CHECK(thrd_create(&t[i], call_it, NULL) == thrd_success);
    }
    for (i = 0; i < 6; ++i) {
        int res = 0;
        CHECK(thrd_join(t[i], &res) == thrd_success);
        CHECK(res == 1); /* every caller returns after the routine ran */
    }
    call_once(&once, run_once);
    CHECK(once_runs == 1);
}

/* Each case can run only once per process: case_storage counts destructor calls from zero, and the
   once flag is never reset. */
int main(void) {
    case_results_come_back_whole();
    case_identity();
    case_detach();
    case_sleep();
    case_mutex_types();
    case_producer_consumers();
    case_timed_wait();
    case_storage();
    case_call_once();
    printf("[c11] %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
