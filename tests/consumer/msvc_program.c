/* A program as MSVC builds it: compiled in MSVC mode against quorv's
   headers and Microsoft's runtime headers (here the fixture of their
   declarations, tests/headers/msvc_runtime), with time_t as the runtime
   makes it (64 bits on x86 unless _USE_32BIT_TIME_T), and linked by an
   MSVC-style linker against quorv.lib and an import library of the C
   runtime it names as its default library, with no start-up code of a
   runtime (its entry is program_start). It checks that deadlines, sleeps
   and clocks come out right in its own layout of struct timespec, also
   past 2038 where time_t is 64-bit, that the cleanup macros and
   cancellation work, and that its errno stays its own runtime's: with
   QUORV_SHARES_ERRNO (a quorv of the program's runtime) it also sees the
   errno quorv sets. Exit code: a bit for each check that failed. */
#pragma comment(lib, "quorv_test_crt.lib")
#include <pthread.h>
#include <semaphore.h>
#include <errno.h>
#include <time.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
typedef struct {
    unsigned long low, high;
} file_time;
__declspec(dllimport) void __stdcall GetSystemTimeAsFileTime(file_time *ft);

#define NS_PER_SEC 1000000000LL
#define NS_PER_MS 1000000LL

static long long ns_of(const struct timespec *t) {
    return (long long)t->tv_sec * NS_PER_SEC + t->tv_nsec;
}

static struct timespec timespec_of(long long ns) {
    struct timespec t;
    t.tv_sec = (time_t)(ns / NS_PER_SEC);
    t.tv_nsec = (long)(ns % NS_PER_SEC);
    return t;
}

static long long now_ns(clockid_t clock) {
    struct timespec t = {0, -1};
    if (clock_gettime(clock, &t) != 0) {
        return -1;
    }
    return ns_of(&t);
}

/* The system time as the kernel keeps it, in ns since 1970. */
static long long system_ns(void) {
    file_time ft;
    GetSystemTimeAsFileTime(&ft);
    return (((long long)ft.high << 32 | ft.low) - 116444736000000000LL) * 100;
}

struct shared {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int signalled;
    int cleaned_up;
};

/* Signals the condition variable after 200 ms, and again until the
   waiter has seen it. */
static void *signaller(void *arg) {
    struct shared *s = (struct shared *)arg;
    struct timespec pause = {0, 200 * NS_PER_MS};
    nanosleep(&pause, NULL);
    pthread_mutex_lock(&s->mutex);
    s->signalled = 1;
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return NULL;
}

static void note_cleanup(void *arg) {
    ((struct shared *)arg)->cleaned_up = 1;
}

static void unlock(void *mutex) {
    pthread_mutex_unlock((pthread_mutex_t *)mutex);
}

/* Waits for ever in a cleanup frame, until cancelled. */
static void *cancelled_waiter(void *arg) {
    struct shared *s = (struct shared *)arg;
    pthread_mutex_lock(&s->mutex);
    pthread_cleanup_push(note_cleanup, s);
    pthread_cleanup_push(unlock, &s->mutex);
    for (;;) {
        pthread_cond_wait(&s->cond, &s->mutex);
    }
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(1);
    return NULL;
}

typedef char time_t_is_as_built[sizeof(time_t) == QUORV_TIME_BITS / 8 ? 1 : -1];

void __cdecl program_start(void) {
    unsigned int failed = 0;
    struct shared s;
    struct timespec deadline, interval;
    long long start, elapsed;
    sem_t sem;
    pthread_t thread;
    void *status = NULL;
    int rc;

    s.mutex = PTHREAD_MUTEX_INITIALIZER;
    s.cond = PTHREAD_COND_INITIALIZER;
    s.signalled = 0;
    s.cleaned_up = 0;

    /* 1: the realtime clock is the system time, in this layout. */
    rc = clock_gettime(CLOCK_REALTIME, &deadline);
    elapsed = ns_of(&deadline) - system_ns();
    if (rc != 0 || deadline.tv_nsec < 0 || deadline.tv_nsec >= NS_PER_SEC ||
        elapsed < -2 * NS_PER_SEC || elapsed > 2 * NS_PER_SEC) {
        failed |= 1u << 0;
    }

    /* 2: a condition wait 600 ms ahead times out then, not at once. */
    start = now_ns(CLOCK_MONOTONIC);
    deadline = timespec_of(now_ns(CLOCK_REALTIME) + 600 * NS_PER_MS);
    pthread_mutex_lock(&s.mutex);
    rc = pthread_cond_timedwait(&s.cond, &s.mutex, &deadline);
    pthread_mutex_unlock(&s.mutex);
    elapsed = now_ns(CLOCK_MONOTONIC) - start;
    if (rc != ETIMEDOUT || elapsed < 590 * NS_PER_MS || now_ns(CLOCK_REALTIME) < ns_of(&deadline)) {
        failed |= 1u << 1;
    }

    /* 3: a semaphore wait 300 ms ahead, and the errno it reports. */
    if (sem_init(&sem, 0, 0) != 0) {
        failed |= 1u << 2;
    }
    start = now_ns(CLOCK_MONOTONIC);
    deadline = timespec_of(now_ns(CLOCK_REALTIME) + 300 * NS_PER_MS);
    errno = 0;
    rc = sem_timedwait(&sem, &deadline);
    elapsed = now_ns(CLOCK_MONOTONIC) - start;
    if (rc != -1 || elapsed < 290 * NS_PER_MS) {
        failed |= 1u << 2;
    }
#ifdef QUORV_SHARES_ERRNO
    if (errno != ETIMEDOUT) {
        failed |= 1u << 3;
    }
#else
    if (errno != 0) {  /* quorv's errno is another runtime's */
        failed |= 1u << 3;
    }
#endif
    sem_destroy(&sem);

    /* 4: a sleep counts its nanoseconds; an absolute one ends on time. */
    interval.tv_sec = 0;
    interval.tv_nsec = 250 * NS_PER_MS;
    start = now_ns(CLOCK_MONOTONIC);
    if (nanosleep(&interval, NULL) != 0 || now_ns(CLOCK_MONOTONIC) - start < 250 * NS_PER_MS) {
        failed |= 1u << 4;
    }
    deadline = timespec_of(now_ns(CLOCK_REALTIME) + 100 * NS_PER_MS);
    if (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, NULL) != 0 ||
        now_ns(CLOCK_REALTIME) < ns_of(&deadline)) {
        failed |= 1u << 5;
    }

    /* 5: a deadline past 2038 (with a 64-bit time_t; else the last second
       a 32-bit one holds) is waited for until the signal comes. */
    if (sizeof(time_t) == 8) {
        deadline.tv_sec = (time_t)(1LL << 32);
    } else {
        deadline.tv_sec = (time_t)0x7FFFFFFF;
    }
    deadline.tv_nsec = 0;
    start = now_ns(CLOCK_MONOTONIC);
    if (pthread_create(&thread, NULL, signaller, &s) != 0) {
        failed |= 1u << 6;
    } else {
        pthread_mutex_lock(&s.mutex);
        rc = 0;
        while (!s.signalled && rc == 0) {
            rc = pthread_cond_timedwait(&s.cond, &s.mutex, &deadline);
        }
        pthread_mutex_unlock(&s.mutex);
        if (rc != 0 || now_ns(CLOCK_MONOTONIC) - start < 190 * NS_PER_MS ||
            pthread_join(thread, NULL) != 0) {
            failed |= 1u << 6;
        }
    }

    /* 6: cancellation runs the cleanup handlers the macros pushed. */
    if (pthread_create(&thread, NULL, cancelled_waiter, &s) != 0) {
        failed |= 1u << 7;
    } else {
        interval.tv_nsec = 50 * NS_PER_MS;
        nanosleep(&interval, NULL);
        if (pthread_cancel(thread) != 0 || pthread_join(thread, &status) != 0 ||
            status != PTHREAD_CANCELED || !s.cleaned_up ||
            pthread_mutex_trylock(&s.mutex) != 0) {
            failed |= 1u << 7;
        } else {
            pthread_mutex_unlock(&s.mutex);
        }
    }

    /* 7: a bad deadline is EINVAL in this layout too. */
    deadline.tv_sec = 0;
    deadline.tv_nsec = 1000000000L;
    pthread_mutex_lock(&s.mutex);
    if (pthread_cond_timedwait(&s.cond, &s.mutex, &deadline) != EINVAL) {
        failed |= 1u << 8;
    }
    pthread_mutex_unlock(&s.mutex);

    pthread_cond_destroy(&s.cond);
    pthread_mutex_destroy(&s.mutex);
    ExitProcess(failed);
}
