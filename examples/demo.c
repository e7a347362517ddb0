/*
 * quorv demo: count the primes below LIMIT with a segmented sieve spread
 * over a pool of worker threads.
 *
 *  - A feeder thread cuts the range into chunks and feeds them to the pool
 *    through a bounded queue (a mutex and two condition variables), while
 *    the main thread reports progress.
 *  - Each worker sieves its chunk with a scratch buffer of its own, kept
 *    under a thread-specific key whose destructor frees it when the worker
 *    ends; the small table of base primes is built once (pthread_once).
 *  - Results go into a table guarded by a read-write lock: workers write a
 *    row per chunk, the main thread reads it to report progress, and in the
 *    second phase every worker reads it to find the prime gaps that cross
 *    chunk borders. A barrier separates the two phases.
 *  - Running totals sit behind a spin lock (tiny critical sections); a
 *    semaphore counts finished chunks for the main thread.
 *  - A backup thread re-counts the primes by plain trial division, as a
 *    slow cross-check; when the sieve has finished first, it is cancelled,
 *    its cleanup handler runs and it is joined like every other thread.
 * The counts are checked against the known values; the exit code is 0
 * when they match.
 */
#include <pthread.h>
#include <semaphore.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define LIMIT 500000000u         /* count primes below this */
#define CHUNK 250000u            /* numbers per chunk */
#define CHUNKS (LIMIT / CHUNK)
#define QUEUE_CAPACITY 8
#define MAX_WORKERS 8

/* Known values below 500,000,000. */
#define EXPECTED_PRIMES 26355867u
#define EXPECTED_GAP 282u
#define EXPECTED_GAP_AFTER 436273009u

#define CHECK(call)                                                          \
    do {                                                                     \
        int check_rc_ = (call);                                              \
        if (check_rc_ != 0) {                                                \
            fprintf(stderr, "%s:%d: %s failed: %d\n", __FILE__, __LINE__,   \
                    #call, check_rc_);                                       \
            exit(2);                                                         \
        }                                                                    \
    } while (0)

/* ------------------------------------------------------------ work queue */

typedef struct {
    unsigned items[QUEUE_CAPACITY];
    unsigned head, count;
    int closed;
    pthread_mutex_t lock;
    pthread_cond_t not_empty, not_full;
} queue_t;

static queue_t queue = {{0}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                        PTHREAD_COND_INITIALIZER};

static void queue_put(unsigned chunk) {
    CHECK(pthread_mutex_lock(&queue.lock));
    while (queue.count == QUEUE_CAPACITY) {
        CHECK(pthread_cond_wait(&queue.not_full, &queue.lock));
    }
    queue.items[(queue.head + queue.count) % QUEUE_CAPACITY] = chunk;
    ++queue.count;
    CHECK(pthread_cond_signal(&queue.not_empty));
    CHECK(pthread_mutex_unlock(&queue.lock));
}

/* No more chunks: every worker still waiting wakes up and leaves. */
static void queue_close(void) {
    CHECK(pthread_mutex_lock(&queue.lock));
    queue.closed = 1;
    CHECK(pthread_cond_broadcast(&queue.not_empty));
    CHECK(pthread_mutex_unlock(&queue.lock));
}

/* 1 with a chunk in *chunk, or 0 when the queue is closed and empty. */
static int queue_take(unsigned *chunk) {
    int got = 0;
    CHECK(pthread_mutex_lock(&queue.lock));
    while (queue.count == 0 && !queue.closed) {
        CHECK(pthread_cond_wait(&queue.not_empty, &queue.lock));
    }
    if (queue.count > 0) {
        *chunk = queue.items[queue.head];
        queue.head = (queue.head + 1) % QUEUE_CAPACITY;
        --queue.count;
        got = 1;
        CHECK(pthread_cond_signal(&queue.not_full));
    }
    CHECK(pthread_mutex_unlock(&queue.lock));
    return got;
}

/* ---------------------------------------------------------- result table */

typedef struct {
    int done;
    unsigned primes;     /* primes in the chunk */
    unsigned first_prime, last_prime;
    unsigned gap, gap_after; /* largest gap between two primes of the chunk */
} chunk_result;

static chunk_result table[CHUNKS];
static pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;

/* Running totals, touched for a few instructions per chunk. */
static pthread_spinlock_t totals_lock = PTHREAD_SPINLOCK_INITIALIZER;
static unsigned total_primes, total_chunks;

static sem_t chunks_finished;
static pthread_barrier_t phase_barrier;

/* ------------------------------------------------------------ the sieve */

static unsigned base_primes[2600]; /* the primes below sqrt(LIMIT), 22361 */
static unsigned base_count;
static pthread_once_t base_once = PTHREAD_ONCE_INIT;

static void make_base_primes(void) {
    unsigned n, d;
    for (n = 2; n * n < LIMIT; ++n) {
        int prime = 1;
        for (d = 0; d < base_count && base_primes[d] * base_primes[d] <= n; ++d) {
            if (n % base_primes[d] == 0) {
                prime = 0;
                break;
            }
        }
        if (prime) {
            base_primes[base_count++] = n;
        }
    }
}

/* Per-thread scratch: one byte per number of a chunk. */
static pthread_key_t scratch_key;
static pthread_once_t scratch_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t scratch_count_lock = PTHREAD_MUTEX_INITIALIZER;
static int scratch_made, scratch_freed;

static void free_scratch(void *buffer) {
    free(buffer);
    CHECK(pthread_mutex_lock(&scratch_count_lock));
    ++scratch_freed;
    CHECK(pthread_mutex_unlock(&scratch_count_lock));
}

static void make_scratch_key(void) {
    CHECK(pthread_key_create(&scratch_key, free_scratch));
}

static unsigned char *scratch(void) {
    unsigned char *buffer;
    CHECK(pthread_once(&scratch_once, make_scratch_key));
    buffer = pthread_getspecific(scratch_key);
    if (buffer == NULL) {
        buffer = malloc(CHUNK);
        if (buffer == NULL) {
            fprintf(stderr, "out of memory\n");
            exit(2);
        }
        CHECK(pthread_setspecific(scratch_key, buffer));
        CHECK(pthread_mutex_lock(&scratch_count_lock));
        ++scratch_made;
        CHECK(pthread_mutex_unlock(&scratch_count_lock));
    }
    return buffer;
}

static void sieve_chunk(unsigned chunk, chunk_result *r) {
    unsigned lo = chunk * CHUNK, i, p, previous = 0;
    unsigned char *composite = scratch();

    CHECK(pthread_once(&base_once, make_base_primes));
    memset(composite, 0, CHUNK);
    for (p = 0; p < base_count; ++p) {
        unsigned q = base_primes[p];
        unsigned start = q * q;
        if (start < lo) {
            start = lo + (q - lo % q) % q;
        }
        for (i = start; i < lo + CHUNK; i += q) {
            composite[i - lo] = 1;
        }
    }
    memset(r, 0, sizeof *r);
    for (i = 0; i < CHUNK; ++i) {
        unsigned n = lo + i;
        if (n < 2 || composite[i]) {
            continue;
        }
        if (r->primes == 0) {
            r->first_prime = n;
        } else if (n - previous > r->gap) {
            r->gap = n - previous;
            r->gap_after = previous;
        }
        previous = n;
        ++r->primes;
    }
    r->last_prime = previous;
    r->done = 1;
}

/* ---------------------------------------------------------- the workers */

typedef struct {
    int index, workers;
    unsigned chunks_done;
    unsigned gap, gap_after; /* phase 2: the largest gap in this worker's share */
} worker_t;

static void *worker(void *arg) {
    worker_t *self = arg;
    unsigned chunk, c;
    chunk_result r;

    /* Phase 1: sieve chunks until the queue is closed and empty. */
    while (queue_take(&chunk)) {
        sieve_chunk(chunk, &r);
        CHECK(pthread_rwlock_wrlock(&table_lock));
        table[chunk] = r;
        CHECK(pthread_rwlock_unlock(&table_lock));
        CHECK(pthread_spin_lock(&totals_lock));
        total_primes += r.primes;
        ++total_chunks;
        CHECK(pthread_spin_unlock(&totals_lock));
        ++self->chunks_done;
        if (sem_post(&chunks_finished) != 0) {
            perror("sem_post");
            exit(2);
        }
    }

    /* Every chunk is in the table once all workers are here. */
    if (pthread_barrier_wait(&phase_barrier) == PTHREAD_BARRIER_SERIAL_THREAD) {
        printf("  all %d workers at the barrier: phase 2, gaps across chunk borders\n",
               self->workers);
    }

    /* Phase 2: readers side by side, each over its share of the table. */
    CHECK(pthread_rwlock_rdlock(&table_lock));
    for (c = (unsigned)self->index; c < CHUNKS; c += (unsigned)self->workers) {
        const chunk_result *t = &table[c];
        if (t->gap > self->gap) {
            self->gap = t->gap;
            self->gap_after = t->gap_after;
        }
        if (c > 0 && t->first_prime - table[c - 1].last_prime > self->gap) {
            self->gap = t->first_prime - table[c - 1].last_prime;
            self->gap_after = table[c - 1].last_prime;
        }
    }
    CHECK(pthread_rwlock_unlock(&table_lock));
    return self;
}

/* Puts every chunk on the queue, then closes it. */
static void *feeder(void *arg) {
    unsigned chunk;
    for (chunk = 0; chunk < CHUNKS; ++chunk) {
        queue_put(chunk);
    }
    queue_close();
    return arg;
}

/* ---------------------------------------------------- the backup counter */

typedef struct {
    unsigned checked, primes;
    int cleaned_up;
} backup_t;

static void backup_cleanup(void *arg) {
    ((backup_t *)arg)->cleaned_up = 1;
}

/* Counts the primes again by trial division: far slower than the sieve,
   and cancelled as soon as the sieve has the answer. */
static void *backup_counter(void *arg) {
    backup_t *b = arg;
    unsigned n, d;
    pthread_cleanup_push(backup_cleanup, b);
    CHECK(pthread_once(&base_once, make_base_primes));
    for (n = 2; n < LIMIT; ++n) {
        int prime = 1;
        for (d = 0; d < base_count && base_primes[d] * base_primes[d] <= n; ++d) {
            if (n % base_primes[d] == 0) {
                prime = 0;
                break;
            }
        }
        b->primes += (unsigned)prime;
        b->checked = n;
        if (n % 4096 == 0) {
            pthread_testcancel();
        }
    }
    pthread_cleanup_pop(0);
    return b;
}

/* ---------------------------------------------------------------- main */

static double seconds_since(LARGE_INTEGER start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}

/* An absolute deadline ms milliseconds from now, as the timed waits take it. */
static struct timespec deadline_in(unsigned ms) {
    FILETIME ft;
    ULARGE_INTEGER t;
    struct timespec ts;
    GetSystemTimeAsFileTime(&ft);
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    t.QuadPart = (t.QuadPart - 116444736000000000ULL) / 10000 + ms; /* ms since 1970 */
    ts.tv_sec = (time_t)(t.QuadPart / 1000);
    ts.tv_nsec = (long)(t.QuadPart % 1000) * 1000000L;
    return ts;
}

int main(void) {
    worker_t workers[MAX_WORKERS];
    pthread_t threads[MAX_WORKERS], backup_thread, feeder_thread;
    backup_t backup = {0, 0, 0};
    pthread_attr_t attr;
    double next_report;
    LARGE_INTEGER start;
    unsigned chunk, finished = 0, gap = 0, gap_after = 0, table_primes = 0;
    int nworkers, i, ok;
    void *status, *backup_status;

    setvbuf(stdout, NULL, _IONBF, 0);
    QueryPerformanceCounter(&start);
    nworkers = pthread_num_processors_np();
    nworkers = nworkers < 2 ? 2 : nworkers > MAX_WORKERS ? MAX_WORKERS : nworkers;
    printf("quorv %s demo: primes below %u, %u chunks, %d worker threads\n",
           QUORV_VERSION_STRING, LIMIT, CHUNKS, nworkers);

    if (sem_init(&chunks_finished, 0, 0) != 0) {
        perror("sem_init");
        return 2;
    }
    CHECK(pthread_barrier_init(&phase_barrier, NULL, (unsigned)nworkers));

    /* Workers get a modest stack of their own; the scratch is on the heap. */
    CHECK(pthread_attr_init(&attr));
    CHECK(pthread_attr_setstacksize(&attr, 256 * 1024));
    CHECK(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE));
    for (i = 0; i < nworkers; ++i) {
        memset(&workers[i], 0, sizeof workers[i]);
        workers[i].index = i;
        workers[i].workers = nworkers;
        CHECK(pthread_create(&threads[i], &attr, worker, &workers[i]));
    }
    /* The backup is only a cross-check: it runs below the workers. */
    {
        struct sched_param low;
        int policy;
        low.sched_priority = -1;
        CHECK(pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED));
        CHECK(pthread_attr_setschedparam(&attr, &low));
        CHECK(pthread_create(&backup_thread, &attr, backup_counter, &backup));
        CHECK(pthread_getschedparam(backup_thread, &policy, &low));
        printf("  backup thread runs at priority %d (workers at 0)\n", low.sched_priority);
    }
    CHECK(pthread_attr_destroy(&attr));

    /* A feeder thread fills the queue, which holds only a few chunks at a
       time, while this thread watches the progress. */
    CHECK(pthread_create(&feeder_thread, NULL, feeder, NULL));

    /* Count the chunks as they finish, and five times a second report
       progress from the table (the timed wait keeps the reports coming
       even when no chunk finishes for a while). */
    next_report = seconds_since(start) + 0.2;
    while (finished < CHUNKS) {
        struct timespec deadline = deadline_in(200);
        if (sem_timedwait(&chunks_finished, &deadline) == 0) {
            ++finished;
        } else if (errno != ETIMEDOUT) {
            perror("sem_timedwait");
            return 2;
        }
        if (finished < CHUNKS && seconds_since(start) >= next_report) {
            unsigned c, done = 0, primes = 0;
            CHECK(pthread_rwlock_rdlock(&table_lock));
            for (c = 0; c < CHUNKS; ++c) {
                done += (unsigned)table[c].done;
                primes += table[c].primes;
            }
            CHECK(pthread_rwlock_unlock(&table_lock));
            printf("  ... %u/%u chunks, %u primes so far\n", done, CHUNKS, primes);
            next_report += 0.2;
        }
    }
    printf("  %u chunks sieved in %.2f s\n", finished, seconds_since(start));
    CHECK(pthread_join(feeder_thread, NULL));

    /* The answer is in: the backup count is no longer needed. */
    CHECK(pthread_cancel(backup_thread));
    CHECK(pthread_join(backup_thread, &backup_status));
    printf("  backup trial-division count cancelled at %u (%u primes so far): %s, cleanup %s\n",
           backup.checked, backup.primes,
           backup_status == PTHREAD_CANCELED ? "PTHREAD_CANCELED" : "finished",
           backup.cleaned_up ? "ran" : "did NOT run");

    printf("  chunks per worker:");
    for (i = 0; i < nworkers; ++i) {
        worker_t *w;
        CHECK(pthread_join(threads[i], &status));
        w = status;
        printf(" %u", w->chunks_done);
        if (w->gap > gap) {
            gap = w->gap;
            gap_after = w->gap_after;
        }
    }
    printf("\n");
    for (chunk = 0; chunk < CHUNKS; ++chunk) {
        table_primes += table[chunk].primes;
    }

    ok = total_chunks == CHUNKS && total_primes == EXPECTED_PRIMES &&
         table_primes == EXPECTED_PRIMES && gap == EXPECTED_GAP &&
         gap_after == EXPECTED_GAP_AFTER && scratch_freed == scratch_made &&
         backup_status == PTHREAD_CANCELED && backup.cleaned_up;
    printf("  primes below %u: %u (table %u, expected %u)\n", LIMIT, total_primes, table_primes,
           EXPECTED_PRIMES);
    printf("  largest gap: %u after %u (expected %u after %u)\n", gap, gap_after, EXPECTED_GAP,
           EXPECTED_GAP_AFTER);
    printf("  scratch buffers: %d made, %d freed by the key destructor\n", scratch_made,
           scratch_freed);

    CHECK(pthread_barrier_destroy(&phase_barrier));
    CHECK(pthread_rwlock_destroy(&table_lock));
    CHECK(pthread_spin_destroy(&totals_lock));
    CHECK(pthread_cond_destroy(&queue.not_empty));
    CHECK(pthread_cond_destroy(&queue.not_full));
    CHECK(pthread_mutex_destroy(&queue.lock));
    CHECK(pthread_key_delete(scratch_key));
    if (sem_destroy(&chunks_finished) != 0) {
        perror("sem_destroy");
        return 2;
    }
    printf("%s in %.2f s\n", ok ? "done" : "MISMATCH", seconds_since(start));
    return ok ? 0 : 1;
}
