// Bounded soak: many threads doing a random mix of every family for a given
// time, checking invariants as they go. Ends by itself; a watchdog fails it
// on a hang. Usage: soak [seconds] (default 3).
#include <pthread.h>
#include <semaphore.h>
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// Eight workers pick random operations on shared locks, queue, table, semaphore, thread-specific
// data and once routines, while a barrier group and a relay ring run beside them. Meanwhile main
// starts one victim thread at a time and cancels it in the middle of its waits. Checks made during
// the run add to the failure count without stopping the thread that found them. Once time is up
// main raises the stop flags, waits for the threads to end, and only then compares the private
// tallies with the shared counters. The exit code is 0 when nothing broke, 1 for broken invariants
// and 3 for a hang.
volatile LONG failures = 0;
// Raised once, when main's timed loop ends. Workers, queue waits and the barrier's serial thread
// poll it; the relay has a flag of its own, kept under its lock.
volatile LONG stop = 0;

// The condition is evaluated exactly once, so calls that must happen, such as unlocks and
// interlocked counts, can stand inside it. A failure is recorded and the thread carries on; a
// non-zero count also ends main's cancelling loop early.
#define EXPECT(cond)                                                           \
    do {                                                                       \
        if (!(cond)) {                                                         \
            InterlockedIncrement(&failures);                                   \
            fprintf(stderr, "soak: broken invariant at line %d: %s\n", __LINE__, #cond); \
        }                                                                      \
    } while (0)

// Small xorshift per thread: no shared state, no runtime rand().
unsigned next_random(unsigned *state) {
    // The state must not be zero, since shifts and xors of zero give zero for ever. From state 1
    // the three steps give 8193, 8193 and 270369.
    unsigned x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

// Builds the absolute deadline that the timed waits take. With ms at 0 the deadline is the current
// moment, so a busy lock times out almost at once.
void deadline_in(struct timespec *ts, int ms) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601, while timespec counts from 1970. At 10,000 ticks per
    // millisecond, 5 ms adds 50,000; a remainder of 1,234,567 ticks becomes 123,456,700 ns.
    t -= 116444736000000000ULL;
    t += static_cast<unsigned long long>(ms) * 10000ULL;
    ts->tv_sec = static_cast<time_t>(t / 10000000ULL);
    ts->tv_nsec = static_cast<long>((t % 10000000ULL) * 100);
}

// ---------------------------------------------------------------- counters
// One counter per mutex kind, changed only under its mutex; every thread
// keeps its own tally, and the sums must match at the end.
const int kinds[3] = {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK};
// These three arrays share the index of kinds.
pthread_mutex_t kind_mutex[3];
// A plain long on purpose of the check: two holders at once could lose an increment, and the total
// would then fall short of the workers' tallies.
long kind_counter[3];
volatile LONG kind_inside[3];
pthread_spinlock_t spin;
long spin_counter;
volatile LONG spin_inside;

// ------------------------------------------------------------------- queue
// A bounded queue of numbered items; each must be consumed exactly once.
const int queue_size = 8;
// Bounds both the item numbers and the size of the consumed array. Once next_item reaches it,
// produce adds nothing more.
const int item_limit = 1 << 20;
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t not_empty = PTHREAD_COND_INITIALIZER;
pthread_cond_t not_full = PTHREAD_COND_INITIALIZER;
int queue_items[queue_size];
// Guarded by queue_lock. The tail is not stored: it is head plus count, modulo the queue size.
int queue_head, queue_count, next_item;
unsigned char *consumed;   // one byte per item
volatile LONG produced_total, consumed_total;

// ---------------------------------------------------------- read-write pair
pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;
// The two values are equal whenever no writer holds table_lock; inside a write table_a runs one
// ahead.
volatile long table_a, table_b;
volatile LONG writers_inside, readers_inside;

// --------------------------------------------------------------- semaphore
const int pool_tokens = 3;
sem_t pool;
volatile LONG tokens_out;

// -------------------------------------------------------------- keys, once
pthread_key_t scratch_key;
// Each block made must be destroyed by the time its thread has been joined, so the two counts are
// equal at the end.
volatile LONG scratch_made, scratch_destroyed;
pthread_once_t onces[16];
volatile LONG once_runs[16];

// The owner's number is kept in the block, so a value that reached the wrong thread shows up as a
// mismatch.
struct scratch {
    int thread_no;
    char bytes[64];
};

// Runs as a thread that bound a block ends, whether it returned or was cancelled.
void scratch_destructor(void *p) {
    InterlockedIncrement(&scratch_destroyed);
    free(p);
}

// A once routine takes no argument, so each counter needs a function of its own.
#define ONCE_ROUTINE(n) \
    void once_##n() { InterlockedIncrement(&once_runs[n]); }
ONCE_ROUTINE(0) ONCE_ROUTINE(1) ONCE_ROUTINE(2) ONCE_ROUTINE(3) ONCE_ROUTINE(4) ONCE_ROUTINE(5)
ONCE_ROUTINE(6) ONCE_ROUTINE(7) ONCE_ROUTINE(8) ONCE_ROUTINE(9) ONCE_ROUTINE(10) ONCE_ROUTINE(11)
ONCE_ROUTINE(12) ONCE_ROUTINE(13) ONCE_ROUTINE(14) ONCE_ROUTINE(15)
void (*const once_routines[16])() = {once_0, once_1, once_2,  once_3,  once_4,  once_5,
                                     once_6, once_7, once_8,  once_9,  once_10, once_11,
                                     once_12, once_13, once_14, once_15};

// Each worker writes only its own tally, without locking; main reads it after joining that worker.
struct tally {
    long kind[3];
    long spin;
    long ops[10];
};

// Takes a random mutex by a blocking, trying or timed lock. Not getting it is a normal outcome for
// the last two, and then nothing is counted.
void use_mutex(unsigned *rng, tally *t) {
    int k = static_cast<int>(next_random(rng) % 3);
    pthread_mutex_t *m = &kind_mutex[k];
    int rc;
    switch (next_random(rng) % 3) {
    case 0:
        rc = pthread_mutex_lock(m);
        break;
    case 1:
        rc = pthread_mutex_trylock(m);
        break;
    default: {
        struct timespec ts;
        deadline_in(&ts, static_cast<int>(next_random(rng) % 3));
        rc = pthread_mutex_timedlock(m, &ts);
        EXPECT(rc == 0 || rc == ETIMEDOUT);
        break;
    }
    }
    if (rc != 0) {
        EXPECT(rc == EBUSY || rc == ETIMEDOUT);
        return;
    }
    // The count goes up only after the lock is held, so any result other than 1 means a second
    // thread is inside.
    EXPECT(InterlockedIncrement(&kind_inside[k]) == 1);
    // The second lock raises the depth to two, and the inner unlock must leave the mutex held,
    // since the code below still relies on it.
    if (kinds[k] == PTHREAD_MUTEX_RECURSIVE) {
        EXPECT(pthread_mutex_lock(m) == 0);
        ++kind_counter[k];
        EXPECT(pthread_mutex_unlock(m) == 0);
    } else {
        ++kind_counter[k];
    }
    // Relocking must be refused without changing the hold, so the single unlock at the end is
    // still enough.
    if (kinds[k] == PTHREAD_MUTEX_ERRORCHECK) {
        EXPECT(pthread_mutex_lock(m) == EDEADLK);
    }
    ++t->kind[k];
    // Must come before the unlock; otherwise the next owner could count itself in first and read
    // 2.
    InterlockedDecrement(&kind_inside[k]);
    EXPECT(pthread_mutex_unlock(m) == 0);
}

void use_spin(tally *t) {
    EXPECT(pthread_spin_lock(&spin) == 0);
    EXPECT(InterlockedIncrement(&spin_inside) == 1);
    ++spin_counter;
    ++t->spin;
    InterlockedDecrement(&spin_inside);
    EXPECT(pthread_spin_unlock(&spin) == 0);
}

// A cancelled condition wait takes the mutex again before cleanup handlers run, so the handler
// always finds it held by its own thread.
void unlock_queue(void *) {
    pthread_mutex_unlock(&queue_lock);
}

// May be cancelled while it waits: the handler gives the mutex back.
void produce(unsigned *rng) {
    pthread_mutex_lock(&queue_lock);
    // Push and pop are a lexical pair, so the code between them must not return. The pop with 1
    // runs the handler on the normal path too, which makes it the one place that unlocks.
    pthread_cleanup_push(unlock_queue, nullptr);
    // The wait is cut into 5 ms pieces so that stop is noticed even if no signal comes.
    while (queue_count == queue_size && !stop) {
        struct timespec ts;
        deadline_in(&ts, 5);
        pthread_cond_timedwait(&not_full, &queue_lock, &ts);
    }
    // Tested again because the loop also ends on stop, when the queue may still be full.
    if (queue_count < queue_size && next_item < item_limit) {
        // With head 6 and count 3 the new item goes to slot (6 + 3) % 8 = 1.
        queue_items[(queue_head + queue_count) % queue_size] = next_item++;
        ++queue_count;
        InterlockedIncrement(&produced_total);
        // About one time in four all waiters are woken for a single item. Those that find the
        // queue empty again go round their loop or give up.
        if (next_random(rng) % 4 == 0) {
            pthread_cond_broadcast(&not_empty);
        } else {
            pthread_cond_signal(&not_empty);
        }
    }
    pthread_cleanup_pop(1);
}

// Workers pass false and wait at most once; victims pass true and may sleep in an untimed wait,
// where cancellation has to reach them.
void consume(unsigned *rng, bool may_block) {
    pthread_mutex_lock(&queue_lock);
    pthread_cleanup_push(unlock_queue, nullptr);
    while (queue_count == 0 && !stop) {
        if (may_block && next_random(rng) % 2 == 0) {
            pthread_cond_wait(&not_empty, &queue_lock);
        } else {
            struct timespec ts;
            deadline_in(&ts, 5);
            pthread_cond_timedwait(&not_empty, &queue_lock, &ts);
            // A worker must go back to its own loop: if all of them stayed here, none would be
            // left to produce.
            if (!may_block) {
                break;
            }
        }
    }
    if (queue_count > 0) {
        int item = queue_items[queue_head];
        queue_head = (queue_head + 1) % queue_size;
        --queue_count;
        // The range is tested first, so consumed is not indexed out of bounds within this check. A
        // byte already set means the item was handed out twice.
        EXPECT(item >= 0 && item < item_limit && consumed[item] == 0);
        consumed[item] = 1;
        InterlockedIncrement(&consumed_total);
        pthread_cond_signal(&not_full);
    }
    pthread_cleanup_pop(1);
}

void use_table(unsigned *rng) {
    // One call in eight writes, the rest read. Only the timed and trying forms may fail, with
    // ETIMEDOUT and EBUSY.
    if (next_random(rng) % 8 == 0) {
        int rc;
        if (next_random(rng) % 2) {
            rc = pthread_rwlock_wrlock(&table_lock);
        } else {
            struct timespec ts;
            deadline_in(&ts, 2);
            rc = pthread_rwlock_timedwrlock(&table_lock, &ts);
        }
        if (rc != 0) {
            EXPECT(rc == ETIMEDOUT);
            return;
        }
        EXPECT(InterlockedIncrement(&writers_inside) == 1);
        EXPECT(readers_inside == 0);
        long v = table_a + 1;
        table_a = v;
        // Yields while the pair is uneven, which gives a wrongly admitted reader or writer more
        // chance to be seen.
        Sleep(0);
        table_b = v;
        InterlockedDecrement(&writers_inside);
        EXPECT(pthread_rwlock_unlock(&table_lock) == 0);
    } else {
        int rc = next_random(rng) % 4 ? pthread_rwlock_rdlock(&table_lock)
                                      : pthread_rwlock_tryrdlock(&table_lock);
        if (rc != 0) {
            EXPECT(rc == EBUSY);
            return;
        }
        // Readers may overlap, so this count has no upper check; a writer expects it to be 0. It
        // drops before the unlock for the writer's sake.
        InterlockedIncrement(&readers_inside);
        EXPECT(writers_inside == 0);
        EXPECT(table_a == table_b);
        InterlockedDecrement(&readers_inside);
        EXPECT(pthread_rwlock_unlock(&table_lock) == 0);
    }
}

void use_pool(unsigned *rng) {
    int rc;
    // Semaphore calls report failure through errno rather than the return value, unlike the
    // pthread calls.
    if (next_random(rng) % 2) {
        rc = sem_trywait(&pool);
        if (rc != 0) {
            EXPECT(errno == EAGAIN);
            return;
        }
    } else {
        struct timespec ts;
        deadline_in(&ts, 3);
        rc = sem_timedwait(&pool, &ts);
        if (rc != 0) {
            EXPECT(errno == ETIMEDOUT);
            return;
        }
    }
    EXPECT(InterlockedIncrement(&tokens_out) <= pool_tokens);
    // Counted back before the post: in the other order a new taker could make the count 4 while
    // only three tokens exist.
    InterlockedDecrement(&tokens_out);
    EXPECT(sem_post(&pool) == 0);
}

// Makes the calling thread's block on first use and finds the same one later, so a thread makes at
// most one however often it comes here.
void use_scratch(int thread_no) {
    auto *s = static_cast<scratch *>(pthread_getspecific(scratch_key));
    if (s == nullptr) {
        s = static_cast<scratch *>(calloc(1, sizeof *s));
        s->thread_no = thread_no;
        InterlockedIncrement(&scratch_made);
        EXPECT(pthread_setspecific(scratch_key, s) == 0);
    }
    EXPECT(s->thread_no == thread_no);
}

void use_once(unsigned *rng) {
    int n = static_cast<int>(next_random(rng) % 16);
    EXPECT(pthread_once(&onces[n], once_routines[n]) == 0);
    // pthread_once returns only after the routine has finished, even to a thread that lost the
    // race, so the count must already be exactly 1.
    EXPECT(once_runs[n] == 1);
}

struct worker_args {
    int thread_no;
    tally t;
};

void *worker(void *arg) {
    auto *w = static_cast<worker_args *>(arg);
    // Gives each worker its own non-zero sequence: the thread number changes only low bits, as
    // with 15839 for thread 2.
    unsigned rng = 2463534242u ^ static_cast<unsigned>(w->thread_no * 7919 + 1);
    while (!stop) {
        unsigned op = next_random(&rng) % 9;
        ++w->t.ops[op];
        switch (op) {
        // Two of the nine values lead here, so mutexes get twice the share of any other family.
        case 0: case 1: use_mutex(&rng, &w->t); break;
        case 2: use_spin(&w->t); break;
        case 3: produce(&rng); break;
        case 4: consume(&rng, false); break;
        case 5: use_table(&rng); break;
        case 6: use_pool(&rng); break;
        case 7: use_scratch(w->thread_no); break;
        default: use_once(&rng); break;
        }
    }
    return w;
}

// Consumers that block in cond and semaphore waits and are cancelled there.
void *victim(void *arg) {
    // Setting the low bit keeps the generator's state from being zero.
    unsigned rng = static_cast<unsigned>(reinterpret_cast<size_t>(arg)) | 1u;
    // Binds a block before the loop's first wait, so cancelling the victim there also exercises
    // the key's destructor.
    use_scratch(-1);
    for (;;) {
        switch (next_random(&rng) % 3) {
        case 0: consume(&rng, true); break;
        case 1: {
            struct timespec d = {0, 1000000};
            pthread_delay_np(&d);
            break;
        }
        default:
            // A wait that is cancelled must not use up a token, because main expects the full pool
            // back at the end.
            if (sem_wait(&pool) == 0) {
                EXPECT(InterlockedIncrement(&tokens_out) <= pool_tokens);
                InterlockedDecrement(&tokens_out);
                sem_post(&pool);
            }
            break;
        }
        // Consume may find an item at once and never wait, so this gives each round a cancellation
        // point.
        pthread_testcancel();
    }
    return nullptr;
}

// Barrier group: each cycle has exactly one serial thread.
const int barrier_threads = 3;
pthread_barrier_t barrier;
volatile LONG serial_count;

// Written by the serial thread between the two waits of a cycle and read by the members after the
// second.
volatile LONG barrier_leave;

// The serial thread of each cycle decides whether the group stops; a
// second wait lets every member see the same decision.
void *barrier_member(void *) {
    long cycles = 0;
    for (;;) {
        int rc = pthread_barrier_wait(&barrier);
        EXPECT(rc == 0 || rc == PTHREAD_BARRIER_SERIAL_THREAD);
        if (rc == PTHREAD_BARRIER_SERIAL_THREAD) {
            InterlockedIncrement(&serial_count);
            // If members read stop for themselves, one could see 0 and another 1; the one that
            // stayed would wait for a group of three that never fills.
            barrier_leave = stop;
        }
        // Counted before the decision is read, so the last cycle is included and all members
        // return the same number.
        ++cycles;
        rc = pthread_barrier_wait(&barrier);
        EXPECT(rc == 0 || rc == PTHREAD_BARRIER_SERIAL_THREAD);
        if (barrier_leave) {
            break;
        }
    }
    return reinterpret_cast<void *>(cycles);
}

// Relay: a token passed round a ring of threads, each sleeping in an
// untimed condition wait on a variable of its own until its turn. A lost
// wake-up stops the ring for good, and the watchdog reports the hang.
const int relay_threads = 3;
pthread_mutex_t relay_lock = PTHREAD_MUTEX_INITIALIZER;
// With one variable per member, a signal can only go to the thread whose turn it is.
pthread_cond_t relay_turn[relay_threads] = {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                            PTHREAD_COND_INITIALIZER};
// Guarded by relay_lock, like the stop flag and the pass count. It starts at 0, so member 0 runs
// without being woken first.
int relay_holder;
bool relay_stop;
long relay_passes;

void *relay_member(void *arg) {
    int me = static_cast<int>(reinterpret_cast<size_t>(arg));
    long passes = 0;
    pthread_mutex_lock(&relay_lock);
    for (;;) {
        // The turn is tested under the lock before sleeping, so a signal sent before this member
        // began to wait is not missed.
        while (relay_holder != me && !relay_stop) {
            EXPECT(pthread_cond_wait(&relay_turn[me], &relay_lock) == 0);
        }
        if (relay_stop) {
            break;
        }
        ++passes;
        ++relay_passes;
        // The holder changes before the signal, and both happen under the lock, so the woken
        // member finds its turn set. Member 2 hands on to (2 + 1) % 3 = 0.
        relay_holder = (me + 1) % relay_threads;
        EXPECT(pthread_cond_signal(&relay_turn[relay_holder]) == 0);
    }
    pthread_mutex_unlock(&relay_lock);
    return reinterpret_cast<void *>(passes);
}

DWORD watchdog_ms;

// Ends the whole process from outside the library's own waits, skipping normal exit handling that
// a stuck thread might block. A run that finishes first takes this thread down with it.
DWORD WINAPI watchdog(void *) {
    Sleep(watchdog_ms);
    fprintf(stderr, "soak: HANG: the run did not end in time\n");
    fflush(stderr);
    _exit(3);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Text that is not a number gives 0 and so falls back to the default, as negative values do.
    int seconds = argc > 1 ? atoi(argv[1]) : 3;
    if (seconds <= 0) {
        seconds = 3;
    }
    const int workers = 8;
    // Must be set before the thread starts. A 3 s run gets 93,000 ms, which leaves room for the
    // 60,000 ms wait for the threads after the run.
    watchdog_ms = static_cast<DWORD>(seconds) * 1000 + 90000;
    // Closing the handle does not stop the thread; it is simply never waited for.
    CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));

    consumed = static_cast<unsigned char *>(calloc(item_limit, 1));
    for (int k = 0; k < 3; ++k) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, kinds[k]);
        EXPECT(pthread_mutex_init(&kind_mutex[k], &a) == 0);
        pthread_mutexattr_destroy(&a);
    }
    EXPECT(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE) == 0);
    EXPECT(sem_init(&pool, 0, pool_tokens) == 0);
    EXPECT(pthread_key_create(&scratch_key, scratch_destructor) == 0);
    // Has to be done before any worker starts, since resetting a word in use could let its routine
    // run again.
    for (pthread_once_t &o : onces) {
        o = PTHREAD_ONCE_INIT;
    }
    EXPECT(pthread_barrier_init(&barrier, nullptr, barrier_threads) == 0);

    worker_args args[workers];
    pthread_t threads[workers];
    // Clears the tallies before the threads that add to them exist.
    memset(args, 0, sizeof args);
    for (int i = 0; i < workers; ++i) {
        args[i].thread_no = i;
        EXPECT(pthread_create(&threads[i], nullptr, worker, &args[i]) == 0);
    }
    pthread_t members[barrier_threads];
    for (pthread_t &m : members) {
        EXPECT(pthread_create(&m, nullptr, barrier_member, nullptr) == 0);
    }

    pthread_t relay[relay_threads];
    for (int i = 0; i < relay_threads; ++i) {
        EXPECT(pthread_create(&relay[i], nullptr, relay_member, reinterpret_cast<void *>(static_cast<size_t>(i))) == 0);
    }

    // Cancel blocked consumers at random moments while the others run.
    unsigned rng = 88172645u;
    long victims = 0, cancelled = 0;
    // One victim lives at a time, for 0 to 19 ms before the cancel, so that the cancel lands at
    // varied points.
    ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (GetTickCount64() < end && failures == 0) {
        pthread_t v;
        EXPECT(pthread_create(&v, nullptr, victim, reinterpret_cast<void *>(static_cast<size_t>(victims + 1))) == 0);
        ++victims;
        Sleep(next_random(&rng) % 20);
        EXPECT(pthread_cancel(v) == 0);
        void *status = nullptr;
        EXPECT(pthread_join(v, &status) == 0);
        // A victim's loop has no exit of its own, so any other status is an error.
        EXPECT(status == PTHREAD_CANCELED);
        if (status == PTHREAD_CANCELED) {
            ++cancelled;
        }
    }
    // Set before the broadcasts so that woken threads see it. It is not under queue_lock, but the
    // workers' queue waits are timed, so a missed wake-up costs them only about 5 ms.
    stop = 1;
    pthread_cond_broadcast(&not_empty);
    pthread_cond_broadcast(&not_full);
    // The relay waits are untimed, so the flag must change under their lock: otherwise a member
    // could test it, miss the broadcast and then sleep for good.
    pthread_mutex_lock(&relay_lock);
    relay_stop = true;
    for (pthread_cond_t &c : relay_turn) {
        pthread_cond_broadcast(&c);
    }
    pthread_mutex_unlock(&relay_lock);

    // Watchdog: everything must end well within a few seconds.
    const int all = workers + barrier_threads + relay_threads;
    // Here 8 + 3 + 3 = 14 handles, within the 64 that one wait accepts. They are fetched before
    // the joins, while the thread records are still valid.
    HANDLE handles[all];
    for (int i = 0; i < workers; ++i) {
        handles[i] = pthread_getw32threadhandle_np(threads[i]);
    }
    for (int i = 0; i < barrier_threads; ++i) {
        handles[workers + i] = pthread_getw32threadhandle_np(members[i]);
    }
    for (int i = 0; i < relay_threads; ++i) {
        handles[workers + barrier_threads + i] = pthread_getw32threadhandle_np(relay[i]);
    }
    // Bounds the time for all threads together, which the joins below could not do by themselves.
    if (WaitForMultipleObjects(all, handles, TRUE, 60000) != WAIT_OBJECT_0) {
        fprintf(stderr, "soak: HANG: threads did not end after the run\n");
        fflush(stderr);
        _exit(3);
    }

    tally sum{};
    for (int i = 0; i < workers; ++i) {
        void *status = nullptr;
        EXPECT(pthread_join(threads[i], &status) == 0);
        EXPECT(status == &args[i]);
        for (int k = 0; k < 3; ++k) {
            sum.kind[k] += args[i].t.kind[k];
        }
        sum.spin += args[i].t.spin;
        for (int o = 0; o < 10; ++o) {
            sum.ops[o] += args[i].t.ops[o];
        }
    }
    // The token went round in order: no member is more than one pass
    // ahead of another, and the passes add up.
    long relay_sum = 0, relay_min = 0, relay_max = 0;
    for (int i = 0; i < relay_threads; ++i) {
        void *status = nullptr;
        EXPECT(pthread_join(relay[i], &status) == 0);
        long passes = static_cast<long>(reinterpret_cast<size_t>(status));
        relay_sum += passes;
        // The first member sets both limits, so the starting zeros do not count as passes.
        relay_min = i == 0 || passes < relay_min ? passes : relay_min;
        relay_max = i == 0 || passes > relay_max ? passes : relay_max;
    }
    EXPECT(relay_sum == relay_passes);
    // Passing starts at member 0, so 14 passes would split as 5, 5 and 4.
    EXPECT(relay_max - relay_min <= 1);
    EXPECT(relay_passes > 0);

    long members_cycles[barrier_threads];
    for (int i = 0; i < barrier_threads; ++i) {
        void *status = nullptr;
        EXPECT(pthread_join(members[i], &status) == 0);
        members_cycles[i] = static_cast<long>(reinterpret_cast<size_t>(status));
    }
    for (int i = 1; i < barrier_threads; ++i) {
        EXPECT(members_cycles[i] == members_cycles[0]);
    }
    // Only the first wait of a cycle adds to the serial count, so it must equal the cycles, not
    // twice their number.
    EXPECT(serial_count == members_cycles[0]);

    for (int k = 0; k < 3; ++k) {
        EXPECT(kind_counter[k] == sum.kind[k]);
    }
    EXPECT(spin_counter == sum.spin);
    // What is still queued was produced but not consumed; nothing twice.
    EXPECT(produced_total == consumed_total + queue_count);
    for (int n = 0; n < 16; ++n) {
        // Zero is allowed here, as a short run may never have picked this routine.
        EXPECT(once_runs[n] <= 1);
    }
    EXPECT(scratch_made == scratch_destroyed);
    int value = -1;
    // With all users joined, every token must be back, including those that passed through
    // cancelled victims.
    EXPECT(sem_getvalue(&pool, &value) == 0 && value == pool_tokens);
    EXPECT(table_a == table_b);

    // Each write adds one to table_a, so its value is the number of writes.
    printf("soak: %d s, %d workers: mutex ops %ld/%ld/%ld, spin %ld, queue %ld items "
           "(%ld produced), table writes %ld, %ld victims cancelled of %ld, "
           "%ld barrier cycles, %ld relay passes, %ld scratch blocks\n",
           seconds, workers, sum.kind[0], sum.kind[1], sum.kind[2], sum.spin,
           static_cast<long>(consumed_total), static_cast<long>(produced_total), table_a,
           cancelled, victims, members_cycles[0], relay_passes, static_cast<long>(scratch_made));

    // These calls check as well as clean up: each must succeed now that the threads using the
    // objects have been joined.
    for (int k = 0; k < 3; ++k) {
        EXPECT(pthread_mutex_destroy(&kind_mutex[k]) == 0);
    }
    EXPECT(pthread_spin_destroy(&spin) == 0);
    EXPECT(sem_destroy(&pool) == 0);
    EXPECT(pthread_barrier_destroy(&barrier) == 0);
    EXPECT(pthread_cond_destroy(&not_empty) == 0);
    EXPECT(pthread_cond_destroy(&not_full) == 0);
    EXPECT(pthread_mutex_destroy(&queue_lock) == 0);
    EXPECT(pthread_rwlock_destroy(&table_lock) == 0);
    for (pthread_cond_t &c : relay_turn) {
        EXPECT(pthread_cond_destroy(&c) == 0);
    }
    EXPECT(pthread_mutex_destroy(&relay_lock) == 0);
    // Deleting a key runs no destructors, so this waits until the threads that bound blocks have
    // ended.
    pthread_key_delete(scratch_key);
    free(consumed);

    if (failures != 0) {
        printf("soak: %ld broken invariant(s)\n", static_cast<long>(failures));
        return 1;
    }
    printf("soak: all invariants held\n");
    return 0;
}
