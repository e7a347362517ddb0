// Failure paths of the shipped DLL: each platform call an operation makes
// is failed in turn through the DLL's import table. The operation must
// report the documented error, leave its output as documented, leak no
// memory or handle, and the library must work normally afterwards.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "mutex/mutex.h"
#include "spin/spin.h"
#include "tsd/tsd.h"

#include <errno.h>
#include <stdio.h>
#include <vector>

namespace {

// A result that no operation returns: the output was not left as documented.
constexpr int output_not_as_documented = -1000;

struct operation {
    const char *name;
    int (*attempt)();   // the call; on failure also checks its output
    void (*undo)();     // gives back what a successful attempt made
};

struct row {
    const char *op;
    int target;
    // What the operation reports when the nth call of target fails: the
    // nth entry, or the last one for every later call. The sweep ends at
    // an entry of end_of_sweep.
    std::vector<int> expected;
};

constexpr int end_of_sweep = -2000;

// A value no creation would store: the word is untouched when it still holds it.
template <typename T>
T marker() {
    return reinterpret_cast<T>(static_cast<size_t>(0x5eed0));
}

// Keeps what f does out of the injection: its calls are neither failed
// nor counted.
struct uncounted {
    LONG armed = fault::S().armed;
    LONG fail_at = fault::S().fail_at;
    LONG calls[fault::t_count];
    uncounted() {
        for (int t = 0; t < fault::t_count; ++t) {
            calls[t] = fault::S().calls[t];
        }
        fault::S().armed = -1;
    }
    ~uncounted() {
        for (int t = 0; t < fault::t_count; ++t) {
            fault::S().calls[t] = calls[t];
        }
        fault::S().fail_at = fail_at;
        fault::S().armed = armed;
    }
};

template <typename F>
void unarmed(F f) {
    uncounted scope;
    f();
}

// Records are recycled: a thread's first call (and pthread_create) needs
// memory only when no spare record is left. Holders take the spare records
// first, each with its first calloc failing, so that the last one finds
// none (and makes none) and the call under test starts with an empty spare
// list. What the holders call is not counted.
struct holder {
    qt::signal ready, go;
    pthread_t self = nullptr;
    HANDLE thread = nullptr;
};

unsigned __stdcall hold_spare_record(void *arg) {
    auto *h = static_cast<holder *>(arg);
    h->self = pthread_self();
    h->ready.raise();
    if (h->self != nullptr) {
        h->go.wait();
    }
    return 0;
}

constexpr int holder_count = 64;
holder holders[holder_count];
int held = 0;

// Only a failing calloc needs the list empty; the other failures happen
// with a spare record as well.
void drain_spares() {
    held = 0;
    if (fault::S().armed != fault::t_calloc) {
        return;
    }
    uncounted scope;
    for (; held < holder_count; ++held) {
        holders[held].self = nullptr;
        fault::S().fail_at = fault::S().calls[fault::t_calloc] + 1;
        fault::S().armed = fault::t_calloc;
        holders[held].thread = qt::start_raw(hold_spare_record, &holders[held]);
        holders[held].ready.wait();
        fault::S().armed = -1;
        if (holders[held].self == nullptr) {
            qt::join_raw(holders[held].thread);
            return;
        }
    }
    FAIL("more spare records than holders");
}

// Ends one holder, so that a retry finds a spare record, as it would once
// any other thread had ended: the retry then needs no new memory.
void hand_back_one_record() {
    if (held > 0) {
        uncounted scope;
        --held;
        holders[held].go.raise();
        qt::join_raw(holders[held].thread);
    }
}

void return_spares() {
    while (held > 0) {
        hand_back_one_record();
    }
}

// Runs a call on a fresh thread made with _beginthreadex, so that the
// thread has no record yet.
int (*fresh_body)();
int fresh_result;

unsigned __stdcall run_fresh_body(void *) {
    fresh_result = fresh_body();
    return 0;
}

int on_fresh_thread(int (*fn)()) {
    drain_spares();
    fresh_body = fn;
    qt::join_raw(qt::start_raw(run_fresh_body, nullptr));
    return_spares();
    return fresh_result;
}

// In a fresh thread whose record could not be made: rc must be expected,
// and once a record can be had, retry must succeed.
int without_record(int rc, int expected, int (*retry)()) {
    if (rc == 0) {
        return 0;  // the injected failure did not touch the record
    }
    if (rc != expected) {
        return rc;
    }
    hand_back_one_record();
    return retry() == 0 ? rc : output_not_as_documented;
}

void *return_arg(void *arg) {
    return arg;
}

// Waits for the test's go-ahead on a raw event, outside the library.
// Every thread the table starts says when it runs its routine: what its
// start made (its locks, on first use) is then not counted against the
// call under test.
HANDLE release_event;
HANDLE running_event;
void *wait_for_release(void *) {
    SetEvent(running_event);
    WaitForSingleObject(release_event, INFINITE);
    return nullptr;
}

// Waits at a cancellation point until cancelled or released. A release
// that comes with the request pending wins the wait; the request is then
// acted on at the next point.
void *wait_for_cancel(void *) {
    SetEvent(running_event);
    pthreadCancelableWait(release_event);
    pthread_testcancel();
    return nullptr;
}

// A thread that waits for release_event, first reset.
pthread_t start_waiter(void *(*fn)(void *)) {
    ResetEvent(release_event);
    ResetEvent(running_event);
    pthread_t t = nullptr;
    unarmed([&] {
        REQUIRE(pthread_create(&t, nullptr, fn, nullptr) == 0);
        REQUIRE(WaitForSingleObject(running_event, 30000) == WAIT_OBJECT_0);
    });
    return t;
}

// Releases the waiter (cancelled or not) and joins it; its exit status.
// What the thread does from its release on (its end makes its cancel
// guard) is not counted either.
void *release_and_join(pthread_t t) {
    void *status = nullptr;
    unarmed([&] {
        SetEvent(release_event);
        CHECK(pthread_join(t, &status) == 0);
    });
    return status;
}

// A joinable thread that has already ended, all but its join.
pthread_t ended_thread() {
    pthread_t t = nullptr;
    unarmed([&] {
        REQUIRE(pthread_create(&t, nullptr, return_arg, nullptr) == 0);
        REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(t), 30000) == WAIT_OBJECT_0);
    });
    return t;
}


pthread_key_t key_word;
// Made past the 64th TLS slot (the fixture holds the slots below): stores
// into the thread's own block are plain writes that cannot fail, so only
// such a key's store goes through TlsSetValue and can be made to fail.
pthread_key_t plain_key;
pthread_key_t destructor_key;
int slot_value;
pthread_t created;
pthread_attr_t attr_word;
pthread_condattr_t condattr_word;
pthread_rwlockattr_t rwlockattr_word;
pthread_barrierattr_t barrierattr_word;
pthread_cond_t cond_word;
pthread_rwlock_t rwlock_word;
pthread_barrier_t barrier_word;
pthread_spinlock_t spin_word;
pthread_mutex_t held_mutex;        // locked by the main thread
pthread_mutex_t errorcheck_mutex;  // free
pthread_t join_target;
sem_t sem_word;

// The named semaphore of this process's sem_open rows.
const char *fault_sem_name() {
    static char name[64];
    snprintf(name, sizeof name, "/quorv-faults-%lu", GetCurrentProcessId());
    return name;
}

void destructor(void *) {}
quorv_cleanup_frame cleanup_frame;

// The word of an attribute init on failure: 0 for most, untouched for
// thread attributes.
template <typename T>
int attr_init(T *word, int (*init)(T *), T on_failure) {
    *word = marker<T>();
    int rc = init(word);
    return rc != 0 && *word != on_failure ? output_not_as_documented : rc;
}

// A static word's first use that fails leaves the word 0 (cond, rwlock);
// later uses then report EINVAL.
template <typename T>
int first_use(T *word, int (*use)(T *)) {
    *word = reinterpret_cast<T>(static_cast<size_t>(-1));
    int rc = use(word);
    if (rc != 0 && (*word != nullptr || use(word) != EINVAL)) {
        return output_not_as_documented;
    }
    return rc;
}

int timedwait_past(pthread_cond_t *cond) {
    timespec past{1, 0};
    int rc = pthread_cond_timedwait(cond, &held_mutex, &past);
    return rc == ETIMEDOUT ? 0 : rc;
}

int cond_and_mutex_intact() {
    return held_mutex->owner == pthread_self() ? 0 : output_not_as_documented;
}

const operation operations[] = {
    {"pthread_key_create",
     [] {
         key_word = marker<pthread_key_t>();
         int rc = pthread_key_create(&key_word, nullptr);
         return rc != 0 && key_word != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_key_delete(key_word); }},
    {"pthread_setspecific",
     [] {
         int rc = pthread_setspecific(plain_key, &slot_value);
         return rc != 0 && pthread_getspecific(plain_key) != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_setspecific(plain_key, nullptr); }},
    // A fresh key each time: its first binding also makes its key_guard.
    {"pthread_setspecific (key with a destructor)",
     [] {
         unarmed([] { REQUIRE(pthread_key_create(&destructor_key, destructor) == 0); });
         int rc = pthread_setspecific(destructor_key, &slot_value);
         if (rc != 0 && pthread_getspecific(destructor_key) != nullptr) {
             rc = output_not_as_documented;
         }
         unarmed([] { pthread_key_delete(destructor_key); });
         return rc;
     },
     [] {}},
    {"pthread_self (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             pthread_t self = pthread_self();
             if (self != nullptr) {
                 return 0;
             }
             // The thread stays without a record, and a later call tries again.
             return without_record(ENOMEM, ENOMEM, [] { return pthread_self() != nullptr ? 0 : -1; });
         });
     },
     [] {}},
    {"pthread_setspecific (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             int rc = pthread_setspecific(plain_key, &slot_value);
             return without_record(rc, ENOENT, [] { return pthread_setspecific(plain_key, &slot_value); });
         });
     },
     [] {}},
    // A recursive or errorcheck mutex names its holder by the record.
    {"pthread_mutex_lock on an errorcheck mutex (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             int rc = pthread_mutex_lock(&errorcheck_mutex);
             if (rc == 0) {
                 return pthread_mutex_unlock(&errorcheck_mutex);
             }
             if (errorcheck_mutex->state != 0) {
                 return output_not_as_documented;  // left claimed
             }
             return without_record(rc, ENOMEM, [] {
                 int again = pthread_mutex_lock(&errorcheck_mutex);
                 return again != 0 ? again : pthread_mutex_unlock(&errorcheck_mutex);
             });
         });
     },
     [] {}},
    {"pthread_join (first call in a thread)",
     [] {
         join_target = ended_thread();
         int rc = on_fresh_thread([] {
             int rc = pthread_join(join_target, nullptr);
             return without_record(rc, ENOENT, [] { return pthread_join(join_target, nullptr); });
         });
         if (rc == 0) {
             join_target = nullptr;  // joined by the fresh thread
         }
         return rc;
     },
     [] {}},
    {"pthread_cancel (first call in a thread)",
     [] {
         join_target = start_waiter(wait_for_cancel);
         int rc = on_fresh_thread([] {
             int rc = pthread_cancel(join_target);
             return without_record(rc, ENOMEM, [] { return pthread_cancel(join_target); });
         });
         void *status = release_and_join(join_target);
         return rc == 0 && status != PTHREAD_CANCELED ? output_not_as_documented : rc;
     },
     [] {}},
    {"pthread_delay_np (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             timespec shortest{0, 1};
             int rc = pthread_delay_np(&shortest);
             return without_record(rc, ENOMEM, [] {
                 timespec shortest{0, 1};
                 return pthread_delay_np(&shortest);
             });
         });
     },
     [] {}},
    {"pthread_setcancelstate (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             int old = 77;
             int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
             if (rc != 0 && old != 77) {
                 return output_not_as_documented;
             }
             return without_record(rc, EINVAL, [] { return pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr); });
         });
     },
     [] {}},
    {"pthread_create",
     [] {
         drain_spares();
         created = marker<pthread_t>();
         ResetEvent(release_event);
         int rc = pthread_create(&created, nullptr, wait_for_release, nullptr);
         return_spares();
         return rc != 0 && created != nullptr ? output_not_as_documented : rc;
     },
     [] { release_and_join(created); }},
    // A refused priority is not reported: the thread is made all the same.
    {"pthread_create with a priority",
     [] {
         int rc = 0;
         unarmed([&] {
             REQUIRE(pthread_attr_init(&attr_word) == 0);
             sched_param p{1};
             REQUIRE(pthread_attr_setinheritsched(&attr_word, PTHREAD_EXPLICIT_SCHED) == 0);
             REQUIRE(pthread_attr_setschedparam(&attr_word, &p) == 0);
         });
         ResetEvent(release_event);
         rc = pthread_create(&created, &attr_word, wait_for_release, nullptr);
         unarmed([] { pthread_attr_destroy(&attr_word); });
         return rc;
     },
     [] { release_and_join(created); }},
    {"pthread_join",
     [] {
         join_target = ended_thread();
         void *status = marker<void *>();
         int rc = pthread_join(join_target, &status);
         if (rc != 0) {
             // Not released: the thread can still be joined.
             unarmed([&] {
                 if (pthread_join(join_target, &status) != 0 || status != nullptr) {
                     rc = output_not_as_documented;
                 }
             });
         }
         return rc;
     },
     [] {}},
    {"pthread_cancel",
     [] {
         join_target = start_waiter(wait_for_cancel);
         int rc = pthread_cancel(join_target);
         // The request was not made: a second one works.
         unarmed([&] {
             if (rc != 0 && pthread_cancel(join_target) != 0) {
                 rc = output_not_as_documented;
             }
         });
         return release_and_join(join_target) == PTHREAD_CANCELED ? rc : output_not_as_documented;
     },
     [] {}},
    {"pthread_kill", [] { return pthread_kill(pthread_self(), 0); }, [] {}},
    // A frame that cannot be pushed (the thread can get no record) is not on
    // the stack.
    {"quorv_push_cleanup (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             int rc = quorv_push_cleanup(&cleanup_frame, destructor, nullptr);
             if (rc == 0) {
                 quorv_pop_cleanup(0);
                 return 0;
             }
             if (quorv_pop_cleanup(0) != nullptr) {
                 return output_not_as_documented;
             }
             return without_record(rc, ENOENT, [] {
                 int again = quorv_push_cleanup(&cleanup_frame, destructor, nullptr);
                 return again != 0 ? again : (quorv_pop_cleanup(0), 0);
             });
         });
     },
     [] {}},
    // A fresh thread each time: its priority_lock is made on first use.
    {"pthread_setschedparam",
     [] {
         join_target = start_waiter(wait_for_release);
         sched_param p{2};
         int rc = pthread_setschedparam(join_target, SCHED_OTHER, &p);
         unarmed([&] {
             int policy = -1;
             sched_param now{-99};
             pthread_getschedparam(join_target, &policy, &now);
             if (now.sched_priority != (rc == 0 ? 2 : 0)) {
                 rc = output_not_as_documented;
             }
         });
         release_and_join(join_target);
         return rc;
     },
     [] {}},
    {"pthread_attr_init",
     [] { return attr_init<pthread_attr_t>(&attr_word, pthread_attr_init, marker<pthread_attr_t>()); },
     [] { pthread_attr_destroy(&attr_word); }},
    {"pthread_condattr_init",
     [] { return attr_init<pthread_condattr_t>(&condattr_word, pthread_condattr_init, nullptr); },
     [] { pthread_condattr_destroy(&condattr_word); }},
    {"pthread_rwlockattr_init",
     [] { return attr_init<pthread_rwlockattr_t>(&rwlockattr_word, pthread_rwlockattr_init, nullptr); },
     [] { pthread_rwlockattr_destroy(&rwlockattr_word); }},
    {"pthread_barrierattr_init",
     [] { return attr_init<pthread_barrierattr_t>(&barrierattr_word, pthread_barrierattr_init, nullptr); },
     [] { pthread_barrierattr_destroy(&barrierattr_word); }},
    {"pthread_cond_init",
     [] {
         cond_word = marker<pthread_cond_t>();
         int rc = pthread_cond_init(&cond_word, nullptr);
         return rc != 0 && cond_word != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_cond_destroy(&cond_word); }},
    {"first wait on a static condition variable",
     [] {
         int rc = first_use<pthread_cond_t>(&cond_word, timedwait_past);
         return rc == 0 ? cond_and_mutex_intact() : rc;
     },
     [] { pthread_cond_destroy(&cond_word); }},
    {"pthread_rwlock_init",
     [] {
         rwlock_word = marker<pthread_rwlock_t>();
         int rc = pthread_rwlock_init(&rwlock_word, nullptr);
         return rc != 0 && rwlock_word != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_rwlock_destroy(&rwlock_word); }},
    {"first read lock of a static read-write lock",
     [] { return first_use<pthread_rwlock_t>(&rwlock_word, pthread_rwlock_rdlock); },
     [] {
         pthread_rwlock_unlock(&rwlock_word);
         pthread_rwlock_destroy(&rwlock_word);
     }},
    // A failed barrier creation leaves the word as it was.
    {"pthread_barrier_init",
     [] {
         barrier_word = marker<pthread_barrier_t>();
         int rc = pthread_barrier_init(&barrier_word, nullptr, 2);
         return rc != 0 && barrier_word != marker<pthread_barrier_t>() ? output_not_as_documented : rc;
     },
     [] { pthread_barrier_destroy(&barrier_word); }},
    {"pthread_spin_init",
     [] {
         spin_word = marker<pthread_spinlock_t>();
         int rc = pthread_spin_init(&spin_word, PTHREAD_PROCESS_PRIVATE);
         return rc != 0 && spin_word != marker<pthread_spinlock_t>() ? output_not_as_documented : rc;
     },
     [] { pthread_spin_destroy(&spin_word); }},
    // On one processor a spin lock is a mutex: its record, then the
    // mutex's attribute and the mutex itself. A failure after the record
    // leaves the word 0.
    {"pthread_spin_init on one processor",
     [] {
         spin_word = marker<pthread_spinlock_t>();
         fault::S().one_processor = 1;
         int rc = pthread_spin_init(&spin_word, PTHREAD_PROCESS_PRIVATE);
         fault::S().one_processor = 0;
         bool word_ok = rc == 0 || spin_word == nullptr || spin_word == marker<pthread_spinlock_t>();
         if (rc == 0 && (spin_word->lock_state != QUORV_SPIN_BY_MUTEX || pthread_spin_lock(&spin_word) != 0 ||
                         pthread_spin_unlock(&spin_word) != 0)) {
             word_ok = false;
         }
         return word_ok ? rc : output_not_as_documented;
     },
     [] { pthread_spin_destroy(&spin_word); }},
    // The word keeps the static initialiser when its record could not be
    // allocated, so the next lock tries again.
    {"first lock of a static spin lock",
     [] {
         spin_word = PTHREAD_SPINLOCK_INITIALIZER;
         int rc = pthread_spin_lock(&spin_word);
         return rc != 0 && spin_word != PTHREAD_SPINLOCK_INITIALIZER ? output_not_as_documented : rc;
     },
     [] {
         pthread_spin_unlock(&spin_word);
         pthread_spin_destroy(&spin_word);
     }},
    // A named semaphore that could not be made leaves its name free.
    {"sem_open with O_CREAT",
     [] {
         errno = 0;
         sem_t *sem = sem_open(fault_sem_name(), O_CREAT | O_EXCL, 0600, 1u);
         if (sem != SEM_FAILED) {
             return 0;
         }
         int rc = errno;
         bool name_free = false;
         unarmed([&] { name_free = sem_open(fault_sem_name(), 0) == SEM_FAILED && errno == ENOENT; });
         return name_free ? rc : output_not_as_documented;
     },
     [] {
         sem_t *sem = sem_open(fault_sem_name(), 0);
         sem_unlink(fault_sem_name());
         sem_close(sem);  // the open above
         sem_close(sem);  // the attempt's
     }},
    // The count is unchanged when the post fails.
    {"sem_post",
     [] {
         unarmed([] { REQUIRE(sem_init(&sem_word, 0, 0) == 0); });
         errno = 0;
         int rc = sem_post(&sem_word) == 0 ? 0 : errno;
         int value = -1;
         unarmed([&] {
             sem_getvalue(&sem_word, &value);
             sem_destroy(&sem_word);
         });
         return value == (rc == 0 ? 1 : 0) ? rc : output_not_as_documented;
     },
     [] {}},
};

// Mutexes, condition variables, read-write locks and barriers are records
// and nothing else: creating one can fail only in its allocation (ENOMEM),
// and so can each lock that an operation makes on first use (a binding's
// binding_lock, a key's key_guard, a thread's priority_lock). A thread
// record also makes its cancel request event, and, where waits park on the
// library's own table, its parking event: the sweeps over CreateEventA
// reach both.
const row rows[] = {
    {"pthread_key_create", fault::t_calloc, {ENOMEM}},
    {"pthread_key_create", fault::t_TlsAlloc, {EAGAIN}},
    {"pthread_setspecific", fault::t_TlsSetValue, {EAGAIN}},
    // Its record, its binding_lock, then (first binding of the key) the key's key_guard.
    {"pthread_setspecific (key with a destructor)", fault::t_calloc, {ENOMEM}},
    {"pthread_setspecific (key with a destructor)", fault::t_TlsSetValue, {EAGAIN}},
    {"pthread_self (first call in a thread)", fault::t_calloc, {ENOMEM}},
    {"pthread_self (first call in a thread)", fault::t_CreateEventA, {ENOMEM}},
    {"pthread_self (first call in a thread)", fault::t_DuplicateHandle, {ENOMEM}},
    {"pthread_setspecific (first call in a thread)", fault::t_calloc, {ENOENT}},
    {"pthread_setspecific (first call in a thread)", fault::t_DuplicateHandle, {ENOENT}},
    {"pthread_mutex_lock on an errorcheck mutex (first call in a thread)", fault::t_calloc, {ENOMEM}},
    {"pthread_mutex_lock on an errorcheck mutex (first call in a thread)", fault::t_CreateEventA, {ENOMEM}},
    {"pthread_join (first call in a thread)", fault::t_calloc, {ENOENT}},
    {"pthread_join (first call in a thread)", fault::t_DuplicateHandle, {ENOENT}},
    // The later callocs make the target's (or the caller's) cancel_guard.
    {"pthread_cancel (first call in a thread)", fault::t_calloc, {ENOMEM, end_of_sweep}},
    {"pthread_cancel (first call in a thread)", fault::t_CreateEventA, {ENOMEM}},
    {"pthread_delay_np (first call in a thread)", fault::t_DuplicateHandle, {ENOMEM}},
    {"pthread_setcancelstate (first call in a thread)", fault::t_calloc, {EINVAL, end_of_sweep}},
    {"pthread_create", fault::t_calloc, {EAGAIN}},
    {"pthread_create", fault::t_CreateEventA, {EAGAIN}},
    {"pthread_create", fault::t_malloc, {EAGAIN}},
    {"pthread_create", fault::t_beginthreadex, {EAGAIN}},
    {"pthread_create with a priority", fault::t_SetThreadPriority, {0}},
    {"pthread_join", fault::t_WaitForMultipleObjects, {ESRCH}},
    // Only the request's own event: where waits park on the library's
    // table, a later SetEvent is a wake of a parked thread, which a live
    // event never refuses and whose loss nothing could make up for.
    {"pthread_cancel", fault::t_SetEvent, {ESRCH, end_of_sweep}},
    {"pthread_kill", fault::t_GetThreadPriority, {ESRCH}},
    {"pthread_setschedparam", fault::t_SetThreadPriority, {EINVAL}},
    // The target's priority_lock is made on first use.
    {"pthread_setschedparam", fault::t_calloc, {ENOMEM}},
    {"quorv_push_cleanup (first call in a thread)", fault::t_calloc, {ENOENT}},
    {"pthread_attr_init", fault::t_malloc, {ENOMEM}},
    {"pthread_condattr_init", fault::t_calloc, {ENOMEM}},
    {"pthread_rwlockattr_init", fault::t_calloc, {ENOMEM}},
    {"pthread_barrierattr_init", fault::t_calloc, {ENOMEM}},
    {"pthread_cond_init", fault::t_calloc, {ENOMEM}},
    {"first wait on a static condition variable", fault::t_calloc, {ENOMEM}},
    {"pthread_rwlock_init", fault::t_calloc, {ENOMEM}},
    {"first read lock of a static read-write lock", fault::t_calloc, {ENOMEM}},
    {"pthread_barrier_init", fault::t_calloc, {ENOMEM}},
    {"pthread_spin_init", fault::t_calloc, {ENOMEM}},
    {"first lock of a static spin lock", fault::t_calloc, {ENOMEM}},
    // Its record, the mutex's attribute, the mutex.
    {"pthread_spin_init on one processor", fault::t_calloc, {ENOMEM}},
    {"sem_post", fault::t_ReleaseSemaphore, {EINVAL}},
    {"sem_open with O_CREAT", fault::t_calloc, {ENOMEM}},
    {"sem_open with O_CREAT", fault::t_CreateSemaphoreA, {ENOSPC}},
};

const operation &find(const char *name) {
    for (const operation &op : operations) {
        if (strcmp(op.name, name) == 0) {
            return op;
        }
    }
    FAIL("no operation " << name);
    return operations[0];
}

// TLS slots held so that the keys made meanwhile lie past the 64th.
DWORD low_slots[TLS_MINIMUM_AVAILABLE];
int low_slot_count = 0;

struct fixture {
    fixture() {
        fault::install_once();
        while (low_slot_count < TLS_MINIMUM_AVAILABLE) {
            DWORD slot = TlsAlloc();
            if (slot >= TLS_MINIMUM_AVAILABLE) {
                if (slot != TLS_OUT_OF_INDEXES) {
                    TlsFree(slot);  // the key takes it next
                }
                break;
            }
            low_slots[low_slot_count++] = slot;
        }
        REQUIRE(pthread_key_create(&plain_key, nullptr) == 0);
        REQUIRE(plain_key->tls_index >= TLS_MINIMUM_AVAILABLE);
        pthread_mutexattr_t attr = nullptr;
        REQUIRE(pthread_mutexattr_init(&attr) == 0);
        REQUIRE(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
        REQUIRE(pthread_mutex_init(&errorcheck_mutex, &attr) == 0);
        REQUIRE(pthread_mutex_init(&held_mutex, &attr) == 0);
        REQUIRE(pthread_mutexattr_destroy(&attr) == 0);
        REQUIRE(pthread_mutex_lock(&held_mutex) == 0);
        release_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        running_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        // Warm up what a first call makes once (this thread's record).
        pthread_self();
    }
    ~fixture() {
        pthread_mutex_unlock(&held_mutex);
        pthread_mutex_destroy(&held_mutex);
        pthread_mutex_destroy(&errorcheck_mutex);
        pthread_key_delete(plain_key);
        while (low_slot_count > 0) {
            TlsFree(low_slots[--low_slot_count]);
        }
        CloseHandle(release_event);
        CloseHandle(running_event);
    }
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "every failing platform call is reported, leaks nothing, and the library recovers") {
    for (const row &r : rows) {
        const operation &op = find(r.op);
        bool reached_once = false;
        for (int n = 1; n <= 16; ++n) {
            INFO(doctest::String(r.op), " with ", doctest::String(fault::target_name(r.target)),
                 " failing at call ", n);

            int expected = r.expected[std::min<size_t>(n, r.expected.size()) - 1];
            if (expected == end_of_sweep) {
                break;
            }
            int rc = 0;
            bool reached = fault::with_failure(r.target, n, [&] { rc = op.attempt(); });
            if (!reached) {
                if (rc == 0) {
                    op.undo();
                }
                break;
            }
            reached_once = true;
            CHECK(rc == expected);
            if (rc == 0) {
                op.undo();
                continue;
            }
            // Records are recycled rather than freed, so a first failure may
            // leave one on the spare list; from the second on, nothing grows.
            fault::snapshot before = fault::live();
            fault::with_failure(r.target, n, [&] { rc = op.attempt(); });
            fault::snapshot after = fault::live();
            CHECK(rc == expected);
            CHECK(after.blocks == before.blocks);
            CHECK(after.handles == before.handles);
            // Without the failure the same call works.
            int again = op.attempt();
            CHECK(again == 0);
            if (again == 0) {
                op.undo();
            }
        }
        INFO(doctest::String(r.op), " with ", doctest::String(fault::target_name(r.target)));
        CHECK_MESSAGE(reached_once, "the operation never made this call");
    }
}
