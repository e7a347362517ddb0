# Compiles quorv's public headers in many include orders, with each other
# and with the runtime's <errno.h>, <time.h>, <signal.h>, <sys/types.h> and
# <windows.h>, as one language standard with -Wall -Wextra -pedantic
# -Werror. Every translation unit also checks, at compile time, that the
# error numbers are quorv's (ETIMEDOUT 10060, ENOTSUP 48, ...) whatever was
# included first, and uses the macros and static initialisers of the
# headers it includes. The runtime's <time.h> and <signal.h> alone must
# declare quorv's clocks and signal masks (through the stand-ins they
# include), also with _POSIX, under which the runtime names sigset_t
# itself; with __XOPEN_OR_POSIX, which hides the clocks from <time.h>,
# quorv's own headers still declare them. An order may start with -D
# options.
# The types the headers share with the runtime (time_t, struct timespec,
# pid_t) must have the runtime's layout for the machine in every order, or
# a program and the library would disagree about a deadline.
# On x86 a program's time_t may be 64-bit as well (TIME_BITS 64, with the
# define in FLAGS that makes it so); the layouts checked follow it.
# With DIALECT msvc the compiler is clang in MSVC mode (its target and
# options in FLAGS) against MSVC_RUNTIME, a fixture of the declarations of
# Microsoft's runtime headers that quorv's headers meet: there the
# runtime's <time.h> and <signal.h> do not include quorv's, so the clocks
# come with quorv's headers only, and the signal masks with <pthread.h>.
# Run by ctest with: COMPILER STD (c89, c99, c++17 ...) INCLUDE_DIR WORK_DIR
# SIZEOF_VOID_P (4 or 8) [TIME_BITS (32 or 64; the machine's first by
# default)] [FLAGS (more compiler options, separated by spaces)] [DIALECT
# (gnu, the default, or msvc) MSVC_RUNTIME] [CC_FLAGS: what the toolchain adds
# for its C runtime]
cmake_minimum_required(VERSION 3.25)
separate_arguments(FLAGS UNIX_COMMAND "${FLAGS}")
separate_arguments(cc_flags UNIX_COMMAND "${CC_FLAGS}")

set(ours pthread.h semaphore.h sched.h)
if(DIALECT STREQUAL "msvc")
    set(msvc TRUE)
    set(system errno.h time.h signal.h sys/types.h)
    list(APPEND FLAGS -nostdinc -isystem ${MSVC_RUNTIME})
else()
    set(msvc FALSE)
    set(system errno.h time.h signal.h sys/types.h windows.h)
endif()

# The orders: each header alone; each of ours right before and right after
# each runtime header; every order of ours, alone, after all the runtime
# headers and before them.
set(orders)
foreach(h IN LISTS ours)
    list(APPEND orders "${h}")
    foreach(s IN LISTS system)
        list(APPEND orders "${s}|${h}" "${h}|${s}")
    endforeach()
endforeach()
list(JOIN system "|" sys_all)
foreach(a IN LISTS ours)
    foreach(b IN LISTS ours)
        foreach(c IN LISTS ours)
            if(a STREQUAL b OR a STREQUAL c OR b STREQUAL c)
                continue()
            endif()
            list(APPEND orders "${a}|${b}|${c}" "${sys_all}|${a}|${b}|${c}"
                               "${a}|${b}|${c}|${sys_all}")
        endforeach()
    endforeach()
endforeach()

# <threads.h> alone, with the runtime's headers and with ours.
list(APPEND orders "threads.h" "time.h|threads.h" "threads.h|time.h" "threads.h|pthread.h"
                   "pthread.h|threads.h" "${sys_all}|threads.h" "threads.h|${sys_all}"
                   "semaphore.h|threads.h|sched.h")
if(NOT msvc)
    list(APPEND orders "windows.h|threads.h"
                       "time.h" "signal.h" "sys/types.h|signal.h" "signal.h|sys/types.h"
                       "-D_POSIX|signal.h" "-D_POSIX|sys/types.h|signal.h"
                       "-D_POSIX|signal.h|sys/types.h" "-D_POSIX|signal.h|pthread.h"
                       "-D_POSIX|pthread.h|signal.h|sys/types.h"
                       "-D__XOPEN_OR_POSIX|time.h|pthread.h" "-D__XOPEN_OR_POSIX|semaphore.h|time.h")
endif()

set(error_numbers EPERM=1 ENOENT=2 ESRCH=3 EAGAIN=11 ENOMEM=12 EBUSY=16 EINVAL=22
                  ENOSPC=28 EDEADLK=36 ENOSYS=40 ETIMEDOUT=10060 ENOTSUP=48)
set(checks "/* The error numbers quorv reports, whatever was included first. */\n")
foreach(pair IN LISTS error_numbers)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    string(APPEND checks "typedef char quorv_check_${name}[(${name} == ${value}) ? 1 : -1];\n")
endforeach()
string(APPEND checks "int quorv_check_is_timeout(int rc);\n"
       "int quorv_check_is_timeout(int rc) { return rc == ETIMEDOUT; }\n")
# Options the library does not provide must not be advertised: SCHED_FIFO and
# SCHED_RR are refused everywhere.
string(APPEND checks "#ifdef _POSIX_THREAD_PRIORITY_SCHEDULING\n"
       "#error \"_POSIX_THREAD_PRIORITY_SCHEDULING is advertised\"\n#endif\n")

# x86: 32-bit time_t, a timespec of two 32-bit words, an int pid_t; or
# with a 64-bit time_t a timespec of 16 bytes, as on x86-64.
# x86-64: 64-bit time_t and pid_t, a timespec of 16 bytes (a long is 32-bit).
if(NOT TIME_BITS)
    math(EXPR TIME_BITS "${SIZEOF_VOID_P} * 8")
endif()
if(TIME_BITS EQUAL 64)
    set(time_bytes 8)
    set(timespec_bytes 16)
else()
    set(time_bytes 4)
    set(timespec_bytes 8)
endif()
string(APPEND checks
    "/* The runtime's time types, for this machine. */\n"
    "typedef char quorv_check_time_t[(sizeof(time_t) == ${time_bytes}) ? 1 : -1];\n"
    "typedef char quorv_check_timespec[(sizeof(struct timespec) == ${timespec_bytes}) ? 1 : -1];\n"
    "typedef char quorv_check_tv_sec[(sizeof(((struct timespec *)0)->tv_sec) == ${time_bytes}) ? 1 : -1];\n"
    "typedef char quorv_check_tv_nsec[(sizeof(((struct timespec *)0)->tv_nsec) == 4) ? 1 : -1];\n")
set(use_pid "typedef char quorv_check_pid_t[(sizeof(pid_t) == ${SIZEOF_VOID_P}) ? 1 : -1];\n")

set(use_pthread [=[
static void quorv_check_handler(void *arg) { (void)arg; }
void quorv_check_pthread(void);
void quorv_check_pthread(void) {
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    static pthread_mutex_t kinds[3] = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP,
                                       PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP,
                                       PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};
    static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    static pthread_spinlock_t spin = PTHREAD_SPINLOCK_INITIALIZER;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    char name[QUORV_THREAD_NAME_MAX];
    struct timespec deadline;
    struct sched_param param;
    void *status = PTHREAD_CANCELED;
    deadline.tv_sec = 0;
    deadline.tv_nsec = 0;
    param.sched_priority = 0;
    pthread_cleanup_push(quorv_check_handler, &mutex);
    if (pthread_mutex_timedlock(&mutex, &deadline) == ETIMEDOUT) {
        (void)pthread_cond_broadcast(&cond);
    }
    (void)pthread_rwlock_rdlock(&rwlock);
    (void)pthread_spin_lock(&spin);
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    (void)pthread_atfork((void (*)(void))0, (void (*)(void))0, (void (*)(void))0);
    if (pthread_setname_np(pthread_self(), "main") == 0) {
        (void)pthread_getname_np(pthread_self(), name, sizeof name);
    }
    pthread_cleanup_pop(1);
    (void)pthread_mutex_lock(&kinds[PTHREAD_MUTEX_ADAPTIVE_NP - 3]);
    (void)once;
    (void)status;
}
]=])
set(use_semaphore [=[
void quorv_check_semaphore(void);
void quorv_check_semaphore(void) {
    sem_t sem;
    struct timespec deadline;
    deadline.tv_sec = 0;
    deadline.tv_nsec = 0;
    if (sem_init(&sem, 0, 1) == 0 && sem_timedwait(&sem, &deadline) != 0 && errno == ETIMEDOUT) {
        (void)sem_destroy(&sem);
    }
    {
        /* The named semaphores' flags and limit come with the header. */
        char name[SEM_NAME_MAX + 2] = "/x";
        sem_t *named = sem_open(name, O_CREAT | O_EXCL, 0600, 0u);
        if (named != SEM_FAILED) {
            (void)sem_close(named);
            (void)sem_unlink(name);
        }
    }
}
]=])
# thread_local only where the language lacks the keyword and has
# _Thread_local: C11 and C17.
set(use_threads [=[
static int quorv_check_routine(void *arg) { return arg != 0; }
static void quorv_check_once_routine(void) {}
static void quorv_check_dtor(void *value) { (void)value; }
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__cplusplus)
static thread_local int quorv_check_tls;
#endif
void quorv_check_threads(void);
void quorv_check_threads(void) {
    static once_flag once = ONCE_FLAG_INIT;
    thrd_t t;
    mtx_t m;
    cnd_t c;
    tss_t k;
    int res = 0;
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
    if (thrd_create(&t, quorv_check_routine, (void *)0) == thrd_success) {
        (void)thrd_join(t, &res);
    }
    if (mtx_init(&m, mtx_timed | mtx_recursive) == thrd_success && cnd_init(&c) == thrd_success) {
        if (mtx_timedlock(&m, &ts) == thrd_timedout || mtx_trylock(&m) == thrd_busy) {
            (void)cnd_timedwait(&c, &m, &ts);
        }
        (void)cnd_broadcast(&c);
        cnd_destroy(&c);
        mtx_destroy(&m);
    }
    if (tss_create(&k, quorv_check_dtor) == thrd_success) {
        (void)tss_set(k, tss_get(k));
        tss_delete(k);
    }
    call_once(&once, quorv_check_once_routine);
    (void)thrd_equal(thrd_current(), t);
    (void)thrd_sleep(&ts, (struct timespec *)0);
    thrd_yield();
    (void)(TSS_DTOR_ITERATIONS + thrd_error + thrd_nomem + mtx_plain);
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__cplusplus)
    quorv_check_tls = res;
#endif
}
]=])
set(use_sched [=[
void quorv_check_sched(void);
void quorv_check_sched(void) {
    struct sched_param param;
    param.sched_priority = sched_get_priority_min(SCHED_OTHER);
    (void)sched_setscheduler(0, SCHED_OTHER, &param);
    (void)sched_yield();
}
]=])

set(use_time [=[
void quorv_check_time(void);
void quorv_check_time(void) {
    struct timespec ts;
    clockid_t clocks[4];
    clocks[0] = CLOCK_REALTIME;
    clocks[1] = CLOCK_MONOTONIC;
    clocks[2] = CLOCK_PROCESS_CPUTIME_ID;
    clocks[3] = CLOCK_THREAD_CPUTIME_ID;
    if (clock_gettime(clocks[1], &ts) == 0 && clock_getres(clocks[3], &ts) == 0) {
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, (struct timespec *)0);
        (void)nanosleep(&ts, &ts);
    }
    (void)clocks[0];
    (void)clocks[2];
}
]=])
set(use_signal [=[
typedef char quorv_check_sigset_bits[((int)(8 * sizeof(sigset_t)) == QUORV_SIGSET_BITS) ? 1 : -1];
void quorv_check_signal(void);
void quorv_check_signal(void) {
    sigset_t set, old;
    if (sigemptyset(&set) == 0 && sigaddset(&set, SIGINT) == 0 && sigismember(&set, SIGINT) == 1) {
        (void)pthread_sigmask(SIG_BLOCK, &set, &old);
        (void)pthread_sigmask(SIG_UNBLOCK, &set, (sigset_t *)0);
        (void)pthread_sigmask(SIG_SETMASK, &old, (sigset_t *)0);
    }
    (void)sigfillset(&set);
    (void)sigdelset(&set, SIGTERM);
}
]=])

if(STD MATCHES "\\+\\+")
    set(ext cpp)
else()
    set(ext c)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(n 0)
set(failed 0)
foreach(order IN LISTS orders)
    string(REPLACE "|" ";" items "${order}")
    set(headers)
    set(options)
    foreach(item IN LISTS items)
        if(item MATCHES "^-D")
            list(APPEND options ${item})
        else()
            list(APPEND headers ${item})
        endif()
    endforeach()
    set(text "/* ${order} */\n")
    foreach(h IN LISTS headers)
        string(APPEND text "#include <${h}>\n")
    endforeach()
    string(APPEND text "\n${checks}")
    # pid_t comes with <sched.h> (and <pthread.h>, which includes it), and
    # with MinGW-w64's <sys/types.h>.
    if(order MATCHES "sched.h|pthread.h" OR (NOT msvc AND order MATCHES "sys/types.h"))
        string(APPEND text "${use_pid}")
    endif()
    foreach(h IN ITEMS pthread semaphore sched threads)
        list(FIND headers ${h}.h at)
        if(NOT at EQUAL -1)
            string(APPEND text "${use_${h}}")
        endif()
    endforeach()
    # Every quorv header brings the clocks; <time.h> does unless hidden.
    set(clocks_visible FALSE)
    foreach(h IN ITEMS pthread.h semaphore.h threads.h time.h)
        list(FIND headers ${h} at)
        if(NOT at EQUAL -1 AND NOT (h STREQUAL "time.h" AND
                                    (msvc OR options MATCHES "__XOPEN_OR_POSIX")))
            set(clocks_visible TRUE)
        endif()
    endforeach()
    if(clocks_visible)
        string(APPEND text "${use_time}")
    endif()
    # The masks come with <signal.h>; with Microsoft's, with <pthread.h>
    # (and the signal numbers the check uses still with <signal.h>).
    list(FIND headers signal.h at)
    list(FIND headers pthread.h with_pthread)
    if(NOT at EQUAL -1 AND (NOT msvc OR NOT with_pthread EQUAL -1))
        string(APPEND text "${use_signal}")
    endif()
    math(EXPR n "${n} + 1")
    set(src ${WORK_DIR}/order_${n}.${ext})
    file(WRITE ${src} "${text}")
    execute_process(COMMAND ${COMPILER} ${cc_flags} -std=${STD} -Wall -Wextra -pedantic -Werror
                            ${FLAGS} ${options} -I${INCLUDE_DIR} -fsyntax-only ${src}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(SEND_ERROR "${STD}, order ${order} (${src}):\n${out}${err}")
        math(EXPR failed "${failed} + 1")
    endif()
endforeach()
if(failed GREATER 0)
    message(FATAL_ERROR "${failed} of ${n} include orders failed as ${STD}")
endif()
message(STATUS "${n} include orders compile cleanly as ${STD}")
