// Every exported function given the invalid input its contract names: the
// documented error, never a crash or a hang.
#include "doctest.h"
#include "quorv_test.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>
#include <unistd.h>

namespace {

// Semaphore and sched_ calls report -1 and errno: fold both into one value.
int posix_result(int rc) {
    // The sign keeps the two reporting styles apart. A call that returns -1 with errno EINVAL (22)
    // becomes -22, while one that returns 22 directly stays 22 and fails a row expecting -EINVAL.
    // The test loop clears errno before each row, so a -1 with no errno set folds to 0 and matches
    // no negative expectation. Pass the call straight in, so that nothing can change errno before
    // it is read here.
    return rc == -1 ? -errno : rc;
}

// sem_open's result folded the same way: -errno for SEM_FAILED.
int open_result(const char *name, int oflag, unsigned value = 0) {
    // The mode and value go in on every call, though they matter only when oflag contains O_CREAT.
    // That lets one helper serve both the lookup rows and the creating rows.
    sem_t *sem = sem_open(name, oflag, 0600, value);
    if (sem != SEM_FAILED) {
        // An open that should have failed is closed again before it is reported. The rows use -999
        // throughout for "the wrong thing happened", because it equals no expected value in the
        // table and so makes the CHECK fail.
        sem_close(sem);
        return -999;
    }
    // Nothing runs between the failed sem_open and this read apart from the comparison, so errno
    // still belongs to sem_open.
    return -errno;
}

// A name of this process that is never made.
const char *missing_name() {
    // The buffer is static because the caller uses the pointer after the return. Each call writes
    // the same text, for example "/quorv-bad-input-1234" in process 1234. The process id keeps
    // test programs running side by side from meeting on one name. The rows that look the name up
    // count on no row succeeding in creating it.
    static char name[64];
    snprintf(name, sizeof name, "/quorv-bad-input-%lu", GetCurrentProcessId());
    return name;
}

// Builds a name that is well formed except for its length, so ENAMETOOLONG cannot be confused with
// the EINVAL that a bad shape gives.
const char *too_long_name() {
    // The string is SEM_NAME_MAX + 2 characters long: the slash and SEM_NAME_MAX + 1 letters. With
    // a limit of 255, say, the array has 258 bytes, strlen gives 257 and 256 characters follow the
    // slash, so the name is too long whether or not the slash is counted.
    static char name[SEM_NAME_MAX + 3];
    // Fills all but the last byte. The next two stores then replace the first letter with the
    // slash and end the string.
    memset(name, 'n', sizeof name - 1);
    name[0] = '/';
    name[sizeof name - 1] = '\0';
    return name;
}

// One case of the table: a label for the failure message, a function that makes the call, and the
// value it must return. Rows hold plain function pointers, so their lambdas cannot capture
// anything. Whatever a row needs comes from its own locals or from the helpers above the table.
struct row {
    const char *call;
    // Makes its own objects, performs the call under test and releases what it made. It returns
    // the call's result, or -999 when a side condition such as an untouched output does not hold.
    int (*run)();
    int expected;   // an error number, or -errno for the -1/errno functions
};

// The thread running the table. Rows that pass it supply a valid live thread, so another argument,
// or the fact that a thread is naming itself, has to be the reason for the error.
pthread_t self() {
    return pthread_self();
}

// Words in each state a caller can hand in.
template <typename T>
T *zero_word() {
    // There is one static word for each type T, so two calls with the same T return the same
    // address. A row cannot use this to get two separate zero words of one type.
    static T word;
    // Cleared on every call, in case the function tested by an earlier row wrote to the word.
    word = T{};
    return &word;
}

// By default the word has every bit set. The rows expect the library to take that as a statically
// initialized object and not as garbage: unlocking it gives EPERM where a 0 word gives EINVAL, and
// signalling such a condition gives 0. Passing a value selects another static initializer, such as
// the recursive or errorcheck one, and T is then deduced from it.
template <typename T>
T *static_word(T value = reinterpret_cast<T>(static_cast<size_t>(-1))) {
    static T word;
    // Stored again on every call, because a call on a static word may replace it with a real
    // object and the next row needs the initializer back.
    word = value;
    return &word;
}

// Gives a freshly initialized attribute on each call, so a setting made by one row cannot reach
// the next. All callers share one object: a second call within a row would discard what the row
// had set, so keep the returned pointer instead.
pthread_attr_t *live_attr() {
    static pthread_attr_t attr;
    // The static word starts as null, so the first call has nothing to destroy. No row destroys
    // this attribute itself, so on later calls the word still holds the one made last time.
    if (attr != nullptr) {
        // Destroyed before the init below overwrites the word, which would otherwise lose the old
        // record.
        pthread_attr_destroy(&attr);
    }
    pthread_attr_init(&attr);
    return &attr;
}

// A thread attribute word pointing at a record that is not one.
pthread_attr_t *wrong_magic_attr() {
    // The junk is readable memory of 64 zero bytes, so the library can look into it without
    // faulting and has to reject it by its content. It is static because the attribute word still
    // points at it after the return.
    static unsigned junk[16];
    static pthread_attr_t attr;
    attr = reinterpret_cast<pthread_attr_t>(junk);
    return &attr;
}

// The mutex counterpart of live_attr, with the same sharing rule. Starting afresh also matters
// because one row writes directly into the record, and the next call throws that record away.
pthread_mutexattr_t *live_mutexattr() {
    static pthread_mutexattr_t attr;
    if (attr != nullptr) {
        pthread_mutexattr_destroy(&attr);
    }
    pthread_mutexattr_init(&attr);
    return &attr;
}

// Returns a handle value that was valid a moment ago. The row must use it at once and open nothing
// in between, since Windows may give the same value to a new object, and the wait would then act
// on that object instead of failing.
HANDLE closed_handle() {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(h);
    return h;
}

// Counts runs of once_routine. It is passed with a null control, which must be refused without
// calling the routine, and the test checks at the end that the count is still 0.
int once_routine_calls;
void once_routine() {
    ++once_routine_calls;
}

// A valid start routine that ends at once. It serves rows where another argument is the bad one,
// and supplies the short-lived thread in joined_thread.
void *noop(void *) {
    return nullptr;
}

// A setter called on a live attribute object of its family.
template <typename T>
int set_on_live(int (*init)(T *), int (*destroy)(T *), int (*set)(T *, int), int value) {
    // The object is local, so calls cannot affect each other. Init is assumed to succeed; its
    // result is not checked.
    T a;
    init(&a);
    // Kept before the destroy, so that the setter's result is what the row reports.
    int rc = set(&a, value);
    destroy(&a);
    return rc;
}

// A word that held an object which has since been destroyed.
template <typename T, typename Init, typename Destroy>
T *destroyed_word(Init init, Destroy destroy) {
    // Init and Destroy are deduced, so an init function with one parameter can be passed as it is,
    // and one with more is wrapped in a lambda that fixes the rest. The helper writes nothing
    // after the destroy, so the row sees exactly what the library's own destroy left in the word.
    static T word;
    word = T{};
    init(&word);
    destroy(&word);
    return &word;
}

// Makes and destroys a new mutex on each call, so a row gets a just-destroyed word even if the row
// before it changed the last one.
pthread_mutex_t *destroyed_mutex() {
    return destroyed_word<pthread_mutex_t>([](pthread_mutex_t *m) { pthread_mutex_init(m, nullptr); },
                                           pthread_mutex_destroy);
}

// A live thread created detached, parked until the table is done.
HANDLE parked_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
// Keeps the detached thread alive until the test sets the event. The event is manual-reset, so
// once set it stays set, and a thread that reaches the wait late still passes through.
void *park(void *) {
    WaitForSingleObject(parked_release, INFINITE);
    return nullptr;
}

// Creates the thread on first use and returns the same one afterwards, so all the detached-thread
// rows share it. It has to stay alive: those rows expect EINVAL for a thread that exists but
// cannot be joined, whereas a thread that is gone is reported as ESRCH.
pthread_t detached_thread() {
    static pthread_t t = nullptr;
    if (t == nullptr) {
        pthread_attr_t a;
        pthread_attr_init(&a);
        // Detached through the attribute at creation, so there is no moment when the thread is
        // joinable and no need for pthread_detach, which is itself under test.
        pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        pthread_create(&t, &a, park, nullptr);
        // The attribute is needed only while the thread is being created, so it can go while the
        // thread runs on.
        pthread_attr_destroy(&a);
    }
    return t;
}

// A thread that has been joined: its record is spare until a new thread
// takes it, and no thread is created while the table runs after this.
pthread_t joined_thread() {
    // Each call makes, joins and returns a new thread, and the row must use the id at once, before
    // another creation can reuse its record. The shared detached thread is first made by rows far
    // above those that call this, so it does not take the record either.
    pthread_t t = nullptr;
    pthread_create(&t, nullptr, noop, nullptr);
    pthread_join(t, nullptr);
    return t;
}

// The rows run from top to bottom, and some depend on it: the detached thread is created before
// the first joined thread is needed. A new row should have one bad argument and valid ones
// elsewhere, so that the error can be traced to it. Where an object or an output must survive the
// failure, the row checks that as well and returns -999 if it did not.
const row rows[] = {
    // thread attributes
    {"pthread_attr_init(null)", [] { return pthread_attr_init(nullptr); }, EINVAL},
    {"pthread_attr_destroy(null)", [] { return pthread_attr_destroy(nullptr); }, EINVAL},
    {"pthread_attr_destroy(0 word)", [] { return pthread_attr_destroy(zero_word<pthread_attr_t>()); }, EINVAL},
    {"pthread_attr_destroy(wrong record)", [] { return pthread_attr_destroy(wrong_magic_attr()); }, EINVAL},
    {"pthread_attr_getdetachstate(0 word)",
     [] {
         // Checks the output as well as the error: even when it fails, the getter must leave
         // PTHREAD_CREATE_DETACHED in v. A caller that ignores the error then reads a defined
         // state.
         int v = 0;
         int rc = pthread_attr_getdetachstate(zero_word<pthread_attr_t>(), &v);
         return v == PTHREAD_CREATE_DETACHED ? rc : -999;
     },
     EINVAL},
    {"pthread_attr_getdetachstate(null result)", [] { return pthread_attr_getdetachstate(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setdetachstate(2)", [] { return pthread_attr_setdetachstate(live_attr(), 2); }, EINVAL},
    {"pthread_attr_setdetachstate(-1)", [] { return pthread_attr_setdetachstate(live_attr(), -1); }, EINVAL},
    {"pthread_attr_setdetachstate(0 word)", [] { return pthread_attr_setdetachstate(zero_word<pthread_attr_t>(), 0); }, EINVAL},
    {"pthread_attr_getstacksize(0 word)",
     [] {
         // Only a valid place for the result. The call is expected to fail, so the value is not
         // read.
         size_t s;
         return pthread_attr_getstacksize(zero_word<pthread_attr_t>(), &s);
     },
     EINVAL},
    {"pthread_attr_getstacksize(null result)", [] { return pthread_attr_getstacksize(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setstacksize(0 word)", [] { return pthread_attr_setstacksize(zero_word<pthread_attr_t>(), 1); }, EINVAL},
    {"pthread_attr_setstacksize(below the minimum)", [] { return pthread_attr_setstacksize(live_attr(), PTHREAD_STACK_MIN - 1); }, EINVAL},
    {"pthread_attr_getstackaddr(null)", [] { return pthread_attr_getstackaddr(nullptr, nullptr); }, EINVAL},
    {"pthread_attr_getstackaddr(null result)", [] { return pthread_attr_getstackaddr(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setstackaddr(0 word)", [] { return pthread_attr_setstackaddr(zero_word<pthread_attr_t>(), nullptr); }, EINVAL},
    {"pthread_attr_setstack(0 word)",
     [] {
         // A stack of exactly the minimum size, so the address and the size are both acceptable
         // and the 0 word is the reason for the error. Being static, it takes no space on the
         // stack of the thread running the test.
         static char memory[PTHREAD_STACK_MIN];
         return pthread_attr_setstack(zero_word<pthread_attr_t>(), memory, sizeof memory);
     },
     EINVAL},
    {"pthread_attr_setstack(null address)", [] { return pthread_attr_setstack(live_attr(), nullptr, PTHREAD_STACK_MIN); }, EINVAL},
    {"pthread_attr_setstack(below the minimum)",
     [] {
         // The buffer really has the minimum size and only the size passed is one byte short, so
         // this tests the exact edge of the limit.
         static char memory[PTHREAD_STACK_MIN];
         return pthread_attr_setstack(live_attr(), memory, PTHREAD_STACK_MIN - 1);
     },
     EINVAL},
    {"pthread_attr_setstack(wrapping size)",
     [] {
         // SIZE_MAX passes a plain minimum check, but address plus size wraps: in 64 bits, A +
         // (2^64 - 1) comes out as A - 1. The setter has to notice that the range runs past the
         // end of the address space.
         static char memory[PTHREAD_STACK_MIN];
         return pthread_attr_setstack(live_attr(), memory, SIZE_MAX);
     },
     EINVAL},
    {"pthread_attr_setstack(read-only memory)",
     [] {
         // Committed but read-only pages: address and size are fine, yet a thread could not write
         // to its stack, hence EACCES. Should the allocation fail, memory is null and the row
         // above for a null address shows the answer to be EINVAL, so the row fails visibly. The
         // static makes the allocation happen once.
         static void *memory = VirtualAlloc(nullptr, PTHREAD_STACK_MIN, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
         return pthread_attr_setstack(live_attr(), memory, PTHREAD_STACK_MIN);
     },
     EACCES},
    {"pthread_attr_getstack(null results)", [] { return pthread_attr_getstack(live_attr(), nullptr, nullptr); }, EINVAL},
    {"pthread_attr_setguardsize(0 word)", [] { return pthread_attr_setguardsize(zero_word<pthread_attr_t>(), 0); }, EINVAL},
    {"pthread_attr_getguardsize(null result)", [] { return pthread_attr_getguardsize(live_attr(), nullptr); }, EINVAL},
    {"pthread_create(stack address without a size)",
     [] {
         static char memory[PTHREAD_STACK_MIN];
         // Fetched once and kept. Calling live_attr again for pthread_create would return a new
         // attribute without the stack address.
         pthread_attr_t *a = live_attr();
         // Sets an address and no size. The setter's result is not checked here, because the
         // combination is to be refused when a thread is created from it.
         pthread_attr_setstackaddr(a, memory);
         // The variable's own address serves as a starting value that is not null. The failed
         // create must replace it with null, so that a caller who ignores the error does not go on
         // with a stale id.
         pthread_t t = reinterpret_cast<pthread_t>(&t);
         int rc = pthread_create(&t, a, noop, nullptr);
         // Unlike the mutex, semaphore and barrier init rows, which require the word to be left
         // alone, this one requires it to be cleared.
         return t == nullptr ? rc : -999;
     },
     EINVAL},
    {"pthread_attr_getscope(0 word)",
     [] {
         int s;
         return pthread_attr_getscope(zero_word<pthread_attr_t>(), &s);
     },
     EINVAL},
    {"pthread_attr_getscope(null result)", [] { return pthread_attr_getscope(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setscope(process)", [] { return pthread_attr_setscope(live_attr(), PTHREAD_SCOPE_PROCESS); }, ENOTSUP},
    {"pthread_attr_setscope(2)", [] { return pthread_attr_setscope(live_attr(), 2); }, EINVAL},
    {"pthread_attr_setscope(-1)", [] { return pthread_attr_setscope(live_attr(), -1); }, EINVAL},
    {"pthread_attr_setschedpolicy(0 word)", [] { return pthread_attr_setschedpolicy(zero_word<pthread_attr_t>(), SCHED_OTHER); }, EINVAL},
    {"pthread_attr_setschedpolicy(fifo)", [] { return pthread_attr_setschedpolicy(live_attr(), SCHED_FIFO); }, ENOTSUP},
    {"pthread_attr_setschedpolicy(99)", [] { return pthread_attr_setschedpolicy(live_attr(), 99); }, EINVAL},
    {"pthread_attr_setschedpolicy(-1)", [] { return pthread_attr_setschedpolicy(live_attr(), -1); }, EINVAL},
    {"pthread_attr_setschedpolicy(rr)", [] { return pthread_attr_setschedpolicy(live_attr(), SCHED_RR); }, ENOTSUP},
    {"pthread_attr_getschedpolicy(null result)", [] { return pthread_attr_getschedpolicy(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_getschedpolicy(result address 2)",
     [] { return pthread_attr_getschedpolicy(live_attr(), reinterpret_cast<int *>(2)); }, EINVAL},
    {"pthread_attr_setschedparam(null)", [] { return pthread_attr_setschedparam(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setschedparam(16)",
     [] {
         // Windows thread priorities run from -15 to 15, so 16 is the first value above the range.
         // The next row uses -16, the first below it.
         sched_param p{16};
         return pthread_attr_setschedparam(live_attr(), &p);
     },
     EINVAL},
    {"pthread_attr_setschedparam(-16)",
     [] {
         sched_param p{-16};
         return pthread_attr_setschedparam(live_attr(), &p);
     },
     EINVAL},
    {"pthread_attr_getschedparam(null)", [] { return pthread_attr_getschedparam(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setinheritsched(2)", [] { return pthread_attr_setinheritsched(live_attr(), 2); }, EINVAL},
    {"pthread_attr_getinheritsched(null)", [] { return pthread_attr_getinheritsched(live_attr(), nullptr); }, EINVAL},
    {"pthread_attr_setdetachstate(destroyed)",
     [] {
         // The attribute init takes one parameter, so it is passed directly with no lambda. The
         // state set next is a valid one, which leaves the destroyed word as the cause of the
         // error.
         pthread_attr_t *a = destroyed_word<pthread_attr_t>(pthread_attr_init, pthread_attr_destroy);
         return pthread_attr_setdetachstate(a, PTHREAD_CREATE_DETACHED);
     },
     EINVAL},
    {"pthread_attr_setinheritsched(-1)", [] { return pthread_attr_setinheritsched(live_attr(), -1); }, EINVAL},
    {"pthread_attr_getschedparam(wrong record)",
     [] {
         // A valid output address, so the failure must come from the record the attribute points
         // at.
         sched_param p;
         return pthread_attr_getschedparam(wrong_magic_attr(), &p);
     },
     EINVAL},

    // threads, cancellation, waits
    {"pthread_create(null thread)", [] { return pthread_create(nullptr, nullptr, noop, nullptr); }, EINVAL},
    {"pthread_create(null routine)",
     [] {
         // Gives the call a valid place for the id, so the null routine is the one bad argument.
         pthread_t t;
         return pthread_create(&t, nullptr, nullptr, nullptr);
     },
     EINVAL},
    {"pthread_join(null)", [] { return pthread_join(nullptr, nullptr); }, ESRCH},
    {"pthread_join(self)", [] { return pthread_join(self(), nullptr); }, EDEADLK},
    {"pthread_detach(null)", [] { return pthread_detach(nullptr); }, ESRCH},
    {"pthread_join(detached thread)", [] { return pthread_join(detached_thread(), nullptr); }, EINVAL},
    {"pthread_detach(detached thread)", [] { return pthread_detach(detached_thread()); }, EINVAL},
    {"pthread_kill(live thread, signal 1)", [] { return pthread_kill(self(), 1); }, EINVAL},
    {"pthreadCancelableWait(null handle)", [] { return pthreadCancelableWait(nullptr); }, EINVAL},
    {"pthread_once(null control)", [] { return pthread_once(nullptr, once_routine); }, EINVAL},
    {"pthread_once(null routine)",
     [] {
         // An unused control with its proper initializer, so the null routine alone is at fault.
         // It must be rejected and not called.
         static pthread_once_t once = PTHREAD_ONCE_INIT;
         return pthread_once(&once, nullptr);
     },
     EINVAL},
    {"pthread_cancel(null)", [] { return pthread_cancel(nullptr); }, ESRCH},
    {"pthread_kill(null, 0)", [] { return pthread_kill(nullptr, 0); }, ESRCH},
    {"pthread_setcancelstate(2)",
     [] {
         // 77 is a marker that must still be there afterwards. A rejected state may not report an
         // old one, because nothing was changed and a caller might later "restore" whatever it
         // finds here.
         int old = 77;
         int rc = pthread_setcancelstate(2, &old);
         return old == 77 ? rc : -999;
     },
     EINVAL},
    {"pthread_setcanceltype(-1)",
     [] {
         // The same marker check for the cancel type.
         int old = 77;
         int rc = pthread_setcanceltype(-1, &old);
         return old == 77 ? rc : -999;
     },
     EINVAL},
    {"pthread_setcancelstate(-1)",
     [] {
         // A negative state must be refused in the same way as one above the range, with old
         // untouched.
         int old = 77;
         int rc = pthread_setcancelstate(-1, &old);
         return old == 77 ? rc : -999;
     },
     EINVAL},
    {"pthread_setcanceltype(2)",
     [] {
         int old = 77;
         int rc = pthread_setcanceltype(-1, &old);
         return old == 77 ? rc : -999;
     },
     EINVAL},
    {"pthreadCancelableWait(closed handle)", [] { return pthreadCancelableWait(closed_handle()); }, EINVAL},
    {"pthreadCancelableTimedWait(closed handle)", [] { return pthreadCancelableTimedWait(closed_handle(), 0); }, EINVAL},
    {"pthread_delay_np(null)", [] { return pthread_delay_np(nullptr); }, EINVAL},
    {"pthread_delay_np(-1 s)",
     [] {
         // A negative delay has to be caught before it is turned into a Windows wait. As an
         // unsigned count of milliseconds, -1000 would be 4294966296, a sleep of almost 50 days.
         timespec d{-1, 0};
         return pthread_delay_np(&d);
     },
     EINVAL},
    {"pthread_delay_np64(null)", [] { return pthread_delay_np64(nullptr); }, EINVAL},

    // keys
    {"pthread_key_delete(null)", [] { return pthread_key_delete(nullptr); }, 0},
    {"pthread_setspecific(null key)", [] { return pthread_setspecific(nullptr, &errno); }, 0},

    // mutexes
    {"pthread_mutex_init(null)", [] { return pthread_mutex_init(nullptr, nullptr); }, EINVAL},
    {"pthread_mutex_init(shared attribute record)",
     [] {
         // The pointer is kept, since the next line edits the very record that is then passed to
         // the init.
         pthread_mutexattr_t *a = live_mutexattr();
         // Writes the shared setting straight into the record, because the setter refuses it with
         // ENOSYS, as a later row checks. This relies on the attribute being a pointer to a record
         // that begins with that int, so a change to the record's layout must be followed here.
         reinterpret_cast<int *>(*a)[0] = PTHREAD_PROCESS_SHARED;
         // The word holds its own address as a marker, a value no initialized mutex would be
         // given. If it is unchanged afterwards, the failed init did not write to the caller's
         // variable.
         pthread_mutex_t m = reinterpret_cast<pthread_mutex_t>(&m);
         int rc = pthread_mutex_init(&m, a);
         return m == reinterpret_cast<pthread_mutex_t>(&m) ? rc : -999;
     },
     ENOSYS},
    {"pthread_mutex_lock(null)", [] { return pthread_mutex_lock(nullptr); }, EINVAL},
    {"pthread_mutex_lock(0 word)", [] { return pthread_mutex_lock(zero_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_trylock(null)", [] { return pthread_mutex_trylock(nullptr); }, EINVAL},
    {"pthread_mutex_trylock(0 word)", [] { return pthread_mutex_trylock(zero_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_timedlock(null)",
     [] {
         // A deadline of zero is the start of 1970 and long past. Should the null mutex get
         // through, the call has no reason to wait for long.
         timespec t{0, 0};
         return pthread_mutex_timedlock(nullptr, &t);
     },
     EINVAL},
    {"pthread_mutex_timedlock(0 word)",
     [] {
         timespec t{0, 0};
         return pthread_mutex_timedlock(zero_word<pthread_mutex_t>(), &t);
     },
     EINVAL},
    {"pthread_mutex_timedlock64(0 word)",
     [] {
         _timespec64 t{0, 0};
         return pthread_mutex_timedlock64(zero_word<pthread_mutex_t>(), &t);
     },
     EINVAL},
    {"pthread_mutex_clocklock64(unknown clock)",
     [] {
         // The mutex is free and the deadline valid, so the clock is the one bad argument. The row
         // shows that the clock is checked even when the lock could be taken at once, unlike the
         // deadline, which is read only when the call has to wait.
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         _timespec64 t{0, 0};
         return pthread_mutex_clocklock64(&m, CLOCK_THREAD_CPUTIME_ID, &t);
     },
     EINVAL},
    {"pthread_mutex_unlock(null)", [] { return pthread_mutex_unlock(nullptr); }, EINVAL},
    {"pthread_mutex_unlock(0 word)", [] { return pthread_mutex_unlock(zero_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_unlock(static word)", [] { return pthread_mutex_unlock(static_word<pthread_mutex_t>()); }, EPERM},
    {"pthread_mutex_unlock(recursive static word)",
     [] { return pthread_mutex_unlock(static_word(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)); }, EPERM},
    {"pthread_mutex_unlock(errorcheck static word)",
     [] { return pthread_mutex_unlock(static_word(PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP)); }, EPERM},
    {"pthread_mutex_unlock(free mutex)",
     [] {
         pthread_mutex_t m;
         pthread_mutex_init(&m, nullptr);
         // Nobody holds the mutex, so the caller is not its owner and gets EPERM. The result is
         // stored before the destroy that cleans up.
         int rc = pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
         return rc;
     },
     EPERM},
    {"pthread_mutex_destroy(null)", [] { return pthread_mutex_destroy(nullptr); }, EINVAL},
    {"pthread_mutex_destroy(0 word)", [] { return pthread_mutex_destroy(zero_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_lock(destroyed)", [] { return pthread_mutex_lock(destroyed_mutex()); }, EINVAL},
    {"pthread_mutex_unlock(destroyed)", [] { return pthread_mutex_unlock(destroyed_mutex()); }, EINVAL},
    {"pthread_mutex_destroy(destroyed)", [] { return pthread_mutex_destroy(destroyed_mutex()); }, EINVAL},
    {"pthread_mutex_destroy(held)",
     [] {
         pthread_mutex_t m;
         pthread_mutex_init(&m, nullptr);
         pthread_mutex_lock(&m);
         // Refused while the mutex is held. The refusal must also do no damage, so the mutex is
         // then unlocked and destroyed properly.
         int rc = pthread_mutex_destroy(&m);
         pthread_mutex_unlock(&m);
         // The second destroy has to succeed for the row to report the first one's result. If the
         // refused destroy had broken the mutex, this gives -999 in place of EBUSY.
         return pthread_mutex_destroy(&m) == 0 ? rc : -999;
     },
     EBUSY},
    // The deadline is only read when the mutex cannot be taken at once.
    {"pthread_mutex_timedlock(null deadline, mutex held)",
     [] {
         pthread_mutex_t m;
         pthread_mutex_init(&m, nullptr);
         pthread_mutex_lock(&m);
         // The thread already holds this ordinary mutex, so it cannot be taken at once and the
         // deadline has to be read. Being null, it must produce EINVAL, not a fault or an endless
         // wait on itself.
         int rc = pthread_mutex_timedlock(&m, nullptr);
         pthread_mutex_unlock(&m);
         // The claim was withdrawn: the mutex is free again.
         int again = pthread_mutex_trylock(&m);
         pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
         // EINVAL counts only if the trylock succeeded. A waiter still recorded from the failed
         // call could make a free mutex look taken.
         return again == 0 ? rc : -999;
     },
     EINVAL},
    {"pthread_mutexattr_settype(0 word)", [] { return pthread_mutexattr_settype(zero_word<pthread_mutexattr_t>(), 0); }, EINVAL},
    {"pthread_mutexattr_gettype(0 word)",
     [] {
         int t;
         return pthread_mutexattr_gettype(zero_word<pthread_mutexattr_t>(), &t);
     },
     EINVAL},
    {"pthread_mutexattr_setpshared(0 word)", [] { return pthread_mutexattr_setpshared(zero_word<pthread_mutexattr_t>(), 0); }, EINVAL},
    {"pthread_mutexattr_destroy(destroyed)",
     [] {
         // The first destroy happens inside the helper and the second is the one tested.
         return pthread_mutexattr_destroy(
             destroyed_word<pthread_mutexattr_t>(pthread_mutexattr_init, pthread_mutexattr_destroy));
     },
     EINVAL},
    {"pthread_mutexattr_destroy(null)", [] { return pthread_mutexattr_destroy(nullptr); }, EINVAL},
    {"pthread_mutexattr_destroy(0 word)", [] { return pthread_mutexattr_destroy(zero_word<pthread_mutexattr_t>()); }, EINVAL},
    {"pthread_mutexattr_getpshared(null result)", [] { return pthread_mutexattr_getpshared(live_mutexattr(), nullptr); }, EINVAL},
    {"pthread_mutexattr_setpshared(2)", [] { return pthread_mutexattr_setpshared(live_mutexattr(), 2); }, EINVAL},
    {"pthread_mutexattr_setpshared(shared)", [] { return pthread_mutexattr_setpshared(live_mutexattr(), PTHREAD_PROCESS_SHARED); }, ENOSYS},
    {"pthread_mutexattr_settype(4)", [] { return pthread_mutexattr_settype(live_mutexattr(), 4); }, EINVAL},
    {"pthread_mutexattr_settype(-1)", [] { return pthread_mutexattr_settype(live_mutexattr(), -1); }, EINVAL},
    {"pthread_mutexattr_gettype(null result)", [] { return pthread_mutexattr_gettype(live_mutexattr(), nullptr); }, EINVAL},
    {"pthread_mutexattr_setkind_np(0 word)", [] { return pthread_mutexattr_setkind_np(zero_word<pthread_mutexattr_t>(), 0); }, EINVAL},
    {"pthread_mutexattr_getkind_np(null result)", [] { return pthread_mutexattr_getkind_np(live_mutexattr(), nullptr); }, EINVAL},
    // robust mutexes
    {"pthread_mutexattr_setrobust(0 word)", [] { return pthread_mutexattr_setrobust(zero_word<pthread_mutexattr_t>(), PTHREAD_MUTEX_ROBUST); }, EINVAL},
    {"pthread_mutexattr_setrobust(2)", [] { return pthread_mutexattr_setrobust(live_mutexattr(), 2); }, EINVAL},
    {"pthread_mutexattr_getrobust(null result)", [] { return pthread_mutexattr_getrobust(live_mutexattr(), nullptr); }, EINVAL},
    {"pthread_mutex_consistent(null)", [] { return pthread_mutex_consistent(nullptr); }, EINVAL},
    {"pthread_mutex_consistent(0 word)", [] { return pthread_mutex_consistent(zero_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_consistent(static word)", [] { return pthread_mutex_consistent(static_word<pthread_mutex_t>()); }, EINVAL},
    {"pthread_mutex_consistent(destroyed)", [] { return pthread_mutex_consistent(destroyed_mutex()); }, EINVAL},
    {"pthread_mutex_consistent(not robust, held)",
     [] {
         // The caller owns this mutex, so ownership is not the problem. Marking a mutex consistent
         // applies to robust ones, and the default attributes do not make it robust.
         pthread_mutex_t m;
         pthread_mutex_init(&m, nullptr);
         pthread_mutex_lock(&m);
         int rc = pthread_mutex_consistent(&m);
         pthread_mutex_unlock(&m);
         pthread_mutex_destroy(&m);
         return rc;
     },
     EINVAL},
    // priority protocols and ceilings
    {"pthread_mutexattr_setprotocol(0 word)", [] { return pthread_mutexattr_setprotocol(zero_word<pthread_mutexattr_t>(), PTHREAD_PRIO_NONE); }, EINVAL},
    {"pthread_mutexattr_setprotocol(inherit)", [] { return pthread_mutexattr_setprotocol(live_mutexattr(), PTHREAD_PRIO_INHERIT); }, ENOTSUP},
    {"pthread_mutexattr_setprotocol(protect)", [] { return pthread_mutexattr_setprotocol(live_mutexattr(), PTHREAD_PRIO_PROTECT); }, ENOTSUP},
    {"pthread_mutexattr_setprotocol(3)", [] { return pthread_mutexattr_setprotocol(live_mutexattr(), 3); }, EINVAL},
    {"pthread_mutexattr_getprotocol(null result)", [] { return pthread_mutexattr_getprotocol(live_mutexattr(), nullptr); }, EINVAL},
    {"pthread_mutexattr_setprioceiling(0 word)", [] { return pthread_mutexattr_setprioceiling(zero_word<pthread_mutexattr_t>(), 0); }, EINVAL},
    {"pthread_mutexattr_setprioceiling(above the range)",
     [] { return pthread_mutexattr_setprioceiling(live_mutexattr(), sched_get_priority_max(SCHED_FIFO) + 1); }, EINVAL},
    {"pthread_mutexattr_setprioceiling(below the range)",
     [] { return pthread_mutexattr_setprioceiling(live_mutexattr(), sched_get_priority_min(SCHED_FIFO) - 1); }, EINVAL},
    {"pthread_mutexattr_getprioceiling(null result)", [] { return pthread_mutexattr_getprioceiling(live_mutexattr(), nullptr); }, EINVAL},
    {"pthread_mutex_getprioceiling(0 word)",
     [] {
         int c;
         return pthread_mutex_getprioceiling(zero_word<pthread_mutex_t>(), &c);
     },
     EINVAL},
    {"pthread_mutex_getprioceiling(null result)", [] { return pthread_mutex_getprioceiling(static_word<pthread_mutex_t>(), nullptr); }, EINVAL},
    {"pthread_mutex_setprioceiling(0 word)", [] { return pthread_mutex_setprioceiling(zero_word<pthread_mutex_t>(), 0, nullptr); }, EINVAL},
    {"pthread_mutex_setprioceiling(destroyed)", [] { return pthread_mutex_setprioceiling(destroyed_mutex(), 0, nullptr); }, EINVAL},
    {"pthread_mutex_setprioceiling(above the range)",
     [] { return pthread_mutex_setprioceiling(static_word<pthread_mutex_t>(), sched_get_priority_max(SCHED_FIFO) + 1, nullptr); }, EINVAL},

    // condition variables
    {"pthread_cond_init(null)", [] { return pthread_cond_init(nullptr, nullptr); }, EINVAL},
    {"pthread_cond_wait(0 word)",
     [] {
         // The mutex is valid but not locked. The condition word has to be refused without any
         // wait, so the row needs no lock and no cleanup.
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         return pthread_cond_wait(zero_word<pthread_cond_t>(), &m);
     },
     EINVAL},
    {"pthread_cond_timedwait(null deadline)",
     [] {
         // The 0 word and the null deadline both answer EINVAL, so the expected value is the same
         // whichever is looked at first.
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         return pthread_cond_timedwait(zero_word<pthread_cond_t>(), &m, nullptr);
     },
     EINVAL},
    {"pthread_cond_timedwait64(null deadline)",
     [] {
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         return pthread_cond_timedwait64(zero_word<pthread_cond_t>(), &m, nullptr);
     },
     EINVAL},
    {"pthread_cond_clockwait64(unknown clock)",
     [] {
         // As in the rows above, the condition word is 0 too, and it shares its error code with
         // the unknown clock.
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         _timespec64 t{0, 0};
         return pthread_cond_clockwait64(zero_word<pthread_cond_t>(), &m, 42, &t);
     },
     EINVAL},
    {"pthread_cond_signal(null)", [] { return pthread_cond_signal(nullptr); }, EINVAL},
    {"pthread_cond_signal(0 word)", [] { return pthread_cond_signal(zero_word<pthread_cond_t>()); }, EINVAL},
    {"pthread_cond_broadcast(0 word)", [] { return pthread_cond_broadcast(zero_word<pthread_cond_t>()); }, EINVAL},
    {"pthread_cond_signal(static word)", [] { return pthread_cond_signal(static_word<pthread_cond_t>()); }, 0},
    {"pthread_cond_destroy(null)", [] { return pthread_cond_destroy(nullptr); }, EINVAL},
    {"pthread_cond_destroy(0 word)", [] { return pthread_cond_destroy(zero_word<pthread_cond_t>()); }, EINVAL},
    {"pthread_condattr_destroy(0 word)", [] { return pthread_condattr_destroy(zero_word<pthread_condattr_t>()); }, EINVAL},
    {"pthread_condattr_getpshared(0 word)",
     [] {
         int v;
         return pthread_condattr_getpshared(zero_word<pthread_condattr_t>(), &v);
     },
     EINVAL},
    {"pthread_condattr_setpshared(0 word)", [] { return pthread_condattr_setpshared(zero_word<pthread_condattr_t>(), 0); }, EINVAL},
    {"pthread_condattr_setpshared(2)",
     [] {
         // 2 is neither the private nor the shared value, so it is malformed and gives EINVAL. A
         // real but unsupported request, PTHREAD_PROCESS_SHARED, gives ENOSYS instead.
         return set_on_live<pthread_condattr_t>(pthread_condattr_init, pthread_condattr_destroy,
                                              pthread_condattr_setpshared, 2);
     },
     EINVAL},
    {"pthread_cond_init(shared attribute)",
     [] {
         pthread_condattr_t a;
         pthread_condattr_init(&a);
         // The result is kept and checked at the end, since the row makes sense only if the setter
         // refused and left the attribute as it was.
         int set = pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
         // Starts as a non-null value that is not a condition. The init is expected to succeed
         // here, so it must overwrite this without reading it as an object.
         pthread_cond_t c = reinterpret_cast<pthread_cond_t>(&c);
         int rc = pthread_cond_init(&c, &a);
         pthread_condattr_destroy(&a);
         // The attribute refuses shared, so the record never holds it.
         return set == ENOSYS && pthread_cond_destroy(&c) == 0 ? rc : -999;
     },
     0},
    {"pthread_cond_signal(destroyed)",
     [] {
         // The lambda supplies the null attribute, because the helper calls init with the word
         // alone.
         pthread_cond_t *c = destroyed_word<pthread_cond_t>([](pthread_cond_t *w) { pthread_cond_init(w, nullptr); },
                                                            pthread_cond_destroy);
         return pthread_cond_signal(c);
     },
     EINVAL},
    {"pthread_cond_wait(static word destroyed before use)",
     [] {
         pthread_cond_t c = PTHREAD_COND_INITIALIZER;
         // The condition has not been used yet, so there may be no object behind the word, but the
         // destroy must still mark it as destroyed. If the word kept its static initializer, the
         // wait below could take it for a new condition and block with nobody to signal it.
         pthread_cond_destroy(&c);
         pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
         return pthread_cond_wait(&c, &m);
     },
     EINVAL},

    // semaphores: -1 and errno
    {"sem_init(null)", [] { return posix_result(sem_init(nullptr, 0, 0)); }, -EINVAL},
    {"sem_init(shared)",
     [] {
         // A marker again: a refused shared semaphore must leave the caller's word as it was.
         sem_t s = reinterpret_cast<sem_t>(&s);
         int rc = posix_result(sem_init(&s, 1, 0));
         return s == reinterpret_cast<sem_t>(&s) ? rc : -999;
     },
     -EPERM},
    {"sem_init(count above the maximum)",
     [] {
         sem_t s = nullptr;
         // 0x40000000 is 1073741824, more than a semaphore may start with. sem_init reports this
         // as ENOSPC, while sem_open reports its own value above the maximum as EINVAL, so the two
         // rows differ on purpose.
         return posix_result(sem_init(&s, 0, 0x40000000u));
     },
     -ENOSPC},
    {"sem_destroy(null)", [] { return posix_result(sem_destroy(nullptr)); }, -EINVAL},
    {"sem_destroy(0 word)", [] { return posix_result(sem_destroy(zero_word<sem_t>())); }, -EINVAL},
    {"sem_trywait(0 word)", [] { return posix_result(sem_trywait(zero_word<sem_t>())); }, -EINVAL},
    {"sem_wait(null)", [] { return posix_result(sem_wait(nullptr)); }, -EINVAL},
    {"sem_wait(0 word)", [] { return posix_result(sem_wait(zero_word<sem_t>())); }, -EINVAL},
    {"sem_timedwait(0 word)",
     [] {
         // A deadline already past, so the call cannot turn into a long wait even if the word were
         // accepted.
         timespec t{0, 0};
         return posix_result(sem_timedwait(zero_word<sem_t>(), &t));
     },
     -EINVAL},
    {"sem_timedwait64(0 word)",
     [] {
         _timespec64 t{0, 0};
         return posix_result(sem_timedwait64(zero_word<sem_t>(), &t));
     },
     -EINVAL},
    {"sem_clockwait64(unknown clock)",
     [] {
         // The clock -1 and the 0 word both lead to EINVAL, so this row fixes the error code and
         // not the order of the checks.
         _timespec64 t{0, 0};
         return posix_result(sem_clockwait64(zero_word<sem_t>(), -1, &t));
     },
     -EINVAL},
    {"sem_post(0 word)", [] { return posix_result(sem_post(zero_word<sem_t>())); }, -EINVAL},
    {"sem_post_multiple(0 word)", [] { return posix_result(sem_post_multiple(zero_word<sem_t>(), 1)); }, -EINVAL},
    {"sem_post_multiple(count 0)",
     [] {
         sem_t s;
         sem_init(&s, 0, 0);
         // posix_result reads errno here, before sem_destroy runs and has a chance to change it.
         // Posting zero units is an error, not a call that does nothing.
         int rc = posix_result(sem_post_multiple(&s, 0));
         sem_destroy(&s);
         return rc;
     },
     -EINVAL},
    {"sem_post_multiple(count -1)",
     [] {
         sem_t s;
         sem_init(&s, 0, 0);
         // The count is signed and has to be tested as such: read as unsigned, -1 would be a
         // request for 4294967295 units.
         int rc = posix_result(sem_post_multiple(&s, -1));
         sem_destroy(&s);
         return rc;
     },
     -EINVAL},
    {"sem_getvalue(null result)",
     [] {
         sem_t s;
         sem_init(&s, 0, 0);
         // The semaphore is live, so the null result pointer is the cause of the error.
         int rc = posix_result(sem_getvalue(&s, nullptr));
         sem_destroy(&s);
         return rc;
     },
     -EINVAL},
    {"sem_getvalue(0 word)",
     [] {
         int v;
         return posix_result(sem_getvalue(zero_word<sem_t>(), &v));
     },
     -EINVAL},
    {"sem_post(destroyed)",
     [] {
         // The lambda fixes the semaphore as private with a count of 0. The post must fail on the
         // destroyed word and not revive it.
         sem_t *s = destroyed_word<sem_t>([](sem_t *w) { sem_init(w, 0, 0); }, sem_destroy);
         return posix_result(sem_post(s));
     },
     -EINVAL},
    {"sem_destroy(destroyed)",
     [] {
         sem_t *s = destroyed_word<sem_t>([](sem_t *w) { sem_init(w, 0, 0); }, sem_destroy);
         return posix_result(sem_destroy(s));
     },
     -EINVAL},
    {"sem_timedwait(null)",
     [] {
         timespec t{0, 0};
         return posix_result(sem_timedwait(nullptr, &t));
     },
     -EINVAL},
    {"sem_open(null name)", [] { return open_result(nullptr, O_CREAT); }, -EINVAL},
    {"sem_open(name without '/')", [] { return open_result("x", O_CREAT); }, -EINVAL},
    {"sem_open('/' alone)", [] { return open_result("/", O_CREAT); }, -EINVAL},
    {"sem_open(a second '/')", [] { return open_result("/a/b", O_CREAT); }, -EINVAL},
    {"sem_open(name too long)", [] { return open_result(too_long_name(), O_CREAT); }, -ENAMETOOLONG},
    {"sem_open(no such name)", [] { return open_result(missing_name(), 0); }, -ENOENT},
    {"sem_open(value above the maximum)",
     [] { return open_result(missing_name(), O_CREAT, SEM_VALUE_MAX + 1u); }, -EINVAL},
    {"sem_close(null)", [] { return posix_result(sem_close(nullptr)); }, -EINVAL},
    {"sem_close(0 word)", [] { return posix_result(sem_close(zero_word<sem_t>())); }, -EINVAL},
    {"sem_close(unnamed)",
     [] {
         sem_t s;
         sem_init(&s, 0, 0);
         // sem_close is for semaphores that came from sem_open. This one is live but was made by
         // sem_init, so it must be refused and stays the caller's to destroy.
         int rc = posix_result(sem_close(&s));
         sem_destroy(&s);
         return rc;
     },
     -EINVAL},
    {"sem_unlink(null)", [] { return posix_result(sem_unlink(nullptr)); }, -EINVAL},
    {"sem_unlink(name without '/')", [] { return posix_result(sem_unlink("x")); }, -EINVAL},
    {"sem_unlink(name too long)", [] { return posix_result(sem_unlink(too_long_name())); }, -ENAMETOOLONG},
    {"sem_unlink(no such name)", [] { return posix_result(sem_unlink(missing_name())); }, -ENOENT},

    // read-write locks
    {"pthread_rwlock_init(null)", [] { return pthread_rwlock_init(nullptr, nullptr); }, EINVAL},
    {"pthread_rwlock_rdlock(0 word)", [] { return pthread_rwlock_rdlock(zero_word<pthread_rwlock_t>()); }, EINVAL},
    {"pthread_rwlock_tryrdlock(0 word)", [] { return pthread_rwlock_tryrdlock(zero_word<pthread_rwlock_t>()); }, EINVAL},
    {"pthread_rwlock_timedrdlock(0 word)",
     [] {
         timespec t{0, 0};
         return pthread_rwlock_timedrdlock(zero_word<pthread_rwlock_t>(), &t);
     },
     EINVAL},
    {"pthread_rwlock_wrlock(null)", [] { return pthread_rwlock_wrlock(nullptr); }, EINVAL},
    {"pthread_rwlock_trywrlock(0 word)", [] { return pthread_rwlock_trywrlock(zero_word<pthread_rwlock_t>()); }, EINVAL},
    {"pthread_rwlock_timedwrlock(0 word)",
     [] {
         timespec t{0, 0};
         return pthread_rwlock_timedwrlock(zero_word<pthread_rwlock_t>(), &t);
     },
     EINVAL},
    {"pthread_rwlock_timedrdlock64(0 word)",
     [] {
         _timespec64 t{0, 0};
         return pthread_rwlock_timedrdlock64(zero_word<pthread_rwlock_t>(), &t);
     },
     EINVAL},
    {"pthread_rwlock_timedwrlock64(0 word)",
     [] {
         _timespec64 t{0, 0};
         return pthread_rwlock_timedwrlock64(zero_word<pthread_rwlock_t>(), &t);
     },
     EINVAL},
    {"pthread_rwlock_clockrdlock64(unknown clock)",
     [] {
         // An unlocked lock and a valid deadline leave the clock as the bad argument. As for the
         // mutex, the clock is rejected even though the lock could be had at once.
         pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
         _timespec64 t{0, 0};
         return pthread_rwlock_clockrdlock64(&l, CLOCK_PROCESS_CPUTIME_ID, &t);
     },
     EINVAL},
    {"pthread_rwlock_clockwrlock64(unknown clock)",
     [] {
         // The writer's version of the row above, with a clock number that the call does not know.
         pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
         _timespec64 t{0, 0};
         return pthread_rwlock_clockwrlock64(&l, 4, &t);
     },
     EINVAL},
    {"pthread_rwlock_unlock(0 word)", [] { return pthread_rwlock_unlock(zero_word<pthread_rwlock_t>()); }, EINVAL},
    {"pthread_rwlock_unlock(static word)", [] { return pthread_rwlock_unlock(static_word<pthread_rwlock_t>()); }, EPERM},
    {"pthread_rwlock_destroy(0 word)", [] { return pthread_rwlock_destroy(zero_word<pthread_rwlock_t>()); }, EINVAL},
    {"pthread_rwlock_destroy(destroyed)",
     [] {
         pthread_rwlock_t l;
         pthread_rwlock_init(&l, nullptr);
         pthread_rwlock_destroy(&l);
         // The first destroy is the valid one, and this one meets the word it left behind.
         return pthread_rwlock_destroy(&l);
     },
     EINVAL},
    {"pthread_rwlockattr_destroy(0 word)", [] { return pthread_rwlockattr_destroy(zero_word<pthread_rwlockattr_t>()); }, EINVAL},
    {"pthread_rwlockattr_getpshared(0 word)",
     [] {
         int v;
         return pthread_rwlockattr_getpshared(zero_word<pthread_rwlockattr_t>(), &v);
     },
     EINVAL},
    {"pthread_rwlockattr_setpshared(0 word)", [] { return pthread_rwlockattr_setpshared(zero_word<pthread_rwlockattr_t>(), 0); }, EINVAL},
    {"pthread_rwlockattr_setpshared(2)",
     [] {
         return set_on_live<pthread_rwlockattr_t>(pthread_rwlockattr_init, pthread_rwlockattr_destroy,
                                              pthread_rwlockattr_setpshared, 2);
     },
     EINVAL},
    {"pthread_rwlockattr_setpshared(shared)",
     [] {
         // Shared is a valid value that the library does not offer, hence ENOSYS where the 2 in
         // the row above gives EINVAL.
         return set_on_live<pthread_rwlockattr_t>(pthread_rwlockattr_init, pthread_rwlockattr_destroy,
                                              pthread_rwlockattr_setpshared, PTHREAD_PROCESS_SHARED);
     },
     ENOSYS},
    {"pthread_rwlockattr_setkind_np(0 word)",
     [] { return pthread_rwlockattr_setkind_np(zero_word<pthread_rwlockattr_t>(), 0); }, EINVAL},
    {"pthread_rwlockattr_setkind_np(3)",
     [] {
         // The kind is checked from both sides: 3 here and -1 in the next row.
         return set_on_live<pthread_rwlockattr_t>(pthread_rwlockattr_init, pthread_rwlockattr_destroy,
                                              pthread_rwlockattr_setkind_np, 3);
     },
     EINVAL},
    {"pthread_rwlockattr_setkind_np(-1)",
     [] {
         return set_on_live<pthread_rwlockattr_t>(pthread_rwlockattr_init, pthread_rwlockattr_destroy,
                                              pthread_rwlockattr_setkind_np, -1);
     },
     EINVAL},
    {"pthread_rwlockattr_getkind_np(0 word)",
     [] {
         int v;
         return pthread_rwlockattr_getkind_np(zero_word<pthread_rwlockattr_t>(), &v);
     },
     EINVAL},
    {"pthread_rwlockattr_getkind_np(null result)",
     [] {
         pthread_rwlockattr_t a = nullptr;
         pthread_rwlockattr_init(&a);
         // The attribute is live, so the error comes from the null result alone. It is stored
         // before the attribute is destroyed.
         int rc = pthread_rwlockattr_getkind_np(&a, nullptr);
         pthread_rwlockattr_destroy(&a);
         return rc;
     },
     EINVAL},
    {"pthread_rwlock_wrlock(destroyed)",
     [] {
         // Wraps the init to supply its null attribute. Taking the write lock must fail at once,
         // not build a new lock in the destroyed word.
         pthread_rwlock_t *l = destroyed_word<pthread_rwlock_t>(
             [](pthread_rwlock_t *w) { pthread_rwlock_init(w, nullptr); }, pthread_rwlock_destroy);
         return pthread_rwlock_wrlock(l);
     },
     EINVAL},
    {"pthread_rwlock_destroy(held by a writer)",
     [] {
         pthread_rwlock_t l;
         pthread_rwlock_init(&l, nullptr);
         pthread_rwlock_wrlock(&l);
         // Tried while this thread holds the lock for writing. EBUSY must leave the lock working,
         // which the unlock and the second destroy then prove.
         int rc = pthread_rwlock_destroy(&l);
         pthread_rwlock_unlock(&l);
         return pthread_rwlock_destroy(&l) == 0 ? rc : -999;
     },
     EBUSY},
    {"pthread_rwlock_destroy(a reader inside)",
     [] {
         pthread_rwlock_t l;
         pthread_rwlock_init(&l, nullptr);
         pthread_rwlock_rdlock(&l);
         // The same check with a reader inside: a read lock has to hold off the destroy just as a
         // write lock does.
         int rc = pthread_rwlock_destroy(&l);
         pthread_rwlock_unlock(&l);
         return pthread_rwlock_destroy(&l) == 0 ? rc : -999;
     },
     EBUSY},

    // barriers
    {"pthread_barrier_init(null)", [] { return pthread_barrier_init(nullptr, nullptr, 2); }, EINVAL},
    {"pthread_barrier_init(count 0)",
     [] {
         pthread_barrier_t b = nullptr;
         // A barrier for no threads could not complete, so a count of 0 is refused at init and not
         // left for a later wait to discover.
         return pthread_barrier_init(&b, nullptr, 0);
     },
     EINVAL},
    {"pthread_barrier_wait(0 word)", [] { return pthread_barrier_wait(zero_word<pthread_barrier_t>()); }, EINVAL},
    {"pthread_barrier_destroy(0 word)", [] { return pthread_barrier_destroy(zero_word<pthread_barrier_t>()); }, EINVAL},
    {"pthread_barrierattr_destroy(0 word)", [] { return pthread_barrierattr_destroy(zero_word<pthread_barrierattr_t>()); }, EINVAL},
    {"pthread_barrierattr_getpshared(0 word)",
     [] {
         int v;
         return pthread_barrierattr_getpshared(zero_word<pthread_barrierattr_t>(), &v);
     },
     EINVAL},
    {"pthread_barrierattr_setpshared(0 word)", [] { return pthread_barrierattr_setpshared(zero_word<pthread_barrierattr_t>(), 0); }, EINVAL},
    {"pthread_barrierattr_setpshared(shared)",
     [] {
         return set_on_live<pthread_barrierattr_t>(pthread_barrierattr_init, pthread_barrierattr_destroy,
                                              pthread_barrierattr_setpshared, PTHREAD_PROCESS_SHARED);
     },
     ENOSYS},
    {"pthread_barrierattr_setpshared(-1)",
     [] {
         return set_on_live<pthread_barrierattr_t>(pthread_barrierattr_init, pthread_barrierattr_destroy,
                                              pthread_barrierattr_setpshared, -1);
     },
     EINVAL},
    // The last arrival posts count - 1 units at once: more than a
    // semaphore holds could never complete a cycle.
    {"pthread_barrier_init(count beyond a semaphore's maximum)",
     [] {
         // The word again carries its own address, to show that the refused init wrote nothing.
         // The count 0xFFFFFFFF would mean posting 4294967294 units at once, while a Windows
         // semaphore count is a signed 32-bit number of at most 2147483647.
         pthread_barrier_t b = reinterpret_cast<pthread_barrier_t>(&b);
         int rc = pthread_barrier_init(&b, nullptr, 0xFFFFFFFFu);
         return b == reinterpret_cast<pthread_barrier_t>(&b) ? rc : -999;
     },
     EINVAL},
    {"pthread_barrier_wait(destroyed)",
     [] {
         // A count of 1 keeps a failure from hanging: if the destroyed barrier were taken as live,
         // a single arrival would complete the cycle and return a wrong value instead of waiting
         // for a partner.
         pthread_barrier_t *b = destroyed_word<pthread_barrier_t>(
             [](pthread_barrier_t *w) { pthread_barrier_init(w, nullptr, 1); }, pthread_barrier_destroy);
         return pthread_barrier_wait(b);
     },
     EINVAL},

    // spin locks
    {"pthread_spin_init(null)", [] { return pthread_spin_init(nullptr, 0); }, EINVAL},
    {"pthread_spin_lock(0 word)", [] { return pthread_spin_lock(zero_word<pthread_spinlock_t>()); }, EINVAL},
    {"pthread_spin_trylock(0 word)", [] { return pthread_spin_trylock(zero_word<pthread_spinlock_t>()); }, EINVAL},
    {"pthread_spin_unlock(0 word)", [] { return pthread_spin_unlock(zero_word<pthread_spinlock_t>()); }, EINVAL},
    {"pthread_spin_unlock(static word)", [] { return pthread_spin_unlock(static_word<pthread_spinlock_t>()); }, EPERM},
    {"pthread_spin_unlock(free lock)",
     [] {
         pthread_spinlock_t s;
         pthread_spin_init(&s, 0);
         // The lock is initialized but not held, so the unlock is refused with EPERM, as it is for
         // a free mutex.
         int rc = pthread_spin_unlock(&s);
         pthread_spin_destroy(&s);
         return rc;
     },
     EPERM},
    {"pthread_spin_destroy(0 word)", [] { return pthread_spin_destroy(zero_word<pthread_spinlock_t>()); }, EINVAL},
    {"pthread_spin_lock(destroyed)",
     [] {
         // A destroyed word must be turned away before any spinning starts, since a lock that
         // looked held would keep this thread spinning for good.
         pthread_spinlock_t *l = destroyed_word<pthread_spinlock_t>(
             [](pthread_spinlock_t *w) { pthread_spin_init(w, PTHREAD_PROCESS_PRIVATE); }, pthread_spin_destroy);
         return pthread_spin_lock(l);
     },
     EINVAL},
    // Spinning mode (more than one processor): the word is not touched.
    {"pthread_spin_init(shared)",
     [] {
         pthread_spinlock_t l = reinterpret_cast<pthread_spinlock_t>(&l);
         int rc = pthread_spin_init(&l, PTHREAD_PROCESS_SHARED);
         // With two or more processors the word must still hold the marker. With one, that part is
         // waived and only the returned error counts.
         return pthread_num_processors_np() < 2 || l == reinterpret_cast<pthread_spinlock_t>(&l) ? rc : -999;
     },
     ENOSYS},
    {"pthread_spin_destroy(held)",
     [] {
         pthread_spinlock_t l;
         pthread_spin_init(&l, PTHREAD_PROCESS_PRIVATE);
         pthread_spin_lock(&l);
         // Tried while the lock is held. The error depends on the machine, so it is kept and
         // compared below.
         int rc = pthread_spin_destroy(&l);
         pthread_spin_unlock(&l);
         // With several processors the held word is answered with EINVAL. With one processor the
         // answer is EBUSY, as for a held mutex.
         int expected = pthread_num_processors_np() > 1 ? EINVAL : EBUSY;
         // The row does its own comparison and returns 0 for success, because the expected error
         // varies with the processor count. The lock must also be destroyable once released.
         return pthread_spin_destroy(&l) == 0 && rc == expected ? 0 : -999;
     },
     0},

    // scheduling
    {"pthread_setschedparam(null thread)",
     [] {
         // Policy and priority are valid here, so ESRCH can come only from the null thread.
         sched_param p{0};
         return pthread_setschedparam(nullptr, SCHED_OTHER, &p);
     },
     ESRCH},
    {"pthread_setschedparam(policy -1)",
     [] {
         sched_param p{0};
         return pthread_setschedparam(self(), -1, &p);
     },
     EINVAL},
    {"pthread_setschedparam(policy 3)",
     [] {
         sched_param p{0};
         return pthread_setschedparam(self(), 3, &p);
     },
     EINVAL},
    {"pthread_setschedparam(fifo)",
     [] {
         // The policy is a known one that is not supported, which gives ENOTSUP. The rows with -1
         // and 3 name no policy at all and give EINVAL.
         sched_param p{0};
         return pthread_setschedparam(self(), SCHED_FIFO, &p);
     },
     ENOTSUP},
    {"pthread_setschedparam(null param)", [] { return pthread_setschedparam(self(), SCHED_OTHER, nullptr); }, EINVAL},
    {"pthread_setschedparam(priority 16)",
     [] {
         // One above the highest Windows thread priority, checked here on a live thread as it was
         // on the attribute.
         sched_param p{16};
         return pthread_setschedparam(self(), SCHED_OTHER, &p);
     },
     EINVAL},
    {"pthread_getschedparam(null policy)",
     [] {
         sched_param p;
         return pthread_getschedparam(self(), nullptr, &p);
     },
     EINVAL},
    {"pthread_getschedparam(null param)",
     [] {
         int policy;
         return pthread_getschedparam(self(), &policy, nullptr);
     },
     EINVAL},
    {"pthread_getschedparam(null thread)",
     [] {
         int policy;
         sched_param p;
         return pthread_getschedparam(nullptr, &policy, &p);
     },
     ESRCH},
    // A policy that names none is malformed, as for the priority range.
    {"sched_setscheduler(policy -1)",
     [] {
         // Process 0 means the calling one, so the policy is what makes the call fail.
         sched_param p{0};
         return posix_result(sched_setscheduler(0, -1, &p));
     },
     -EINVAL},
    {"sched_setscheduler(null param)",
     [] { return posix_result(sched_setscheduler(0, SCHED_OTHER, nullptr)); }, -EINVAL},
    {"sched_get_priority_max(3)", [] { return posix_result(sched_get_priority_max(3)); }, -EINVAL},
    {"sched_get_priority_min(-1)", [] { return posix_result(sched_get_priority_min(-1)); }, -EINVAL},
    {"sched_setscheduler(fifo)",
     [] {
         // The same request that gives ENOTSUP for a thread gives ENOSYS for a process, reported
         // through errno.
         sched_param p{0};
         return posix_result(sched_setscheduler(0, SCHED_FIFO, &p));
     },
     -ENOSYS},
    {"pthread_getcpuclockid(null thread)",
     [] {
         clockid_t c;
         return pthread_getcpuclockid(nullptr, &c);
     },
     ESRCH},
    {"pthread_getcpuclockid(joined thread)",
     [] {
         // The thread did exist, so its id is not null, and the library has to recognize that the
         // record behind it is no longer in use.
         clockid_t c;
         return pthread_getcpuclockid(joined_thread(), &c);
     },
     ESRCH},
    {"pthread_getcpuclockid(null result)", [] { return pthread_getcpuclockid(self(), nullptr); }, EINVAL},
    {"pthread_setschedprio(null thread)", [] { return pthread_setschedprio(nullptr, 0); }, ESRCH},
    {"pthread_setschedprio(joined thread)", [] { return pthread_setschedprio(joined_thread(), 0); }, ESRCH},
    {"pthread_setschedprio(16)", [] { return pthread_setschedprio(self(), 16); }, EINVAL},
    {"pthread_setschedprio(-16)", [] { return pthread_setschedprio(self(), -16); }, EINVAL},
    {"sched_getparam(null)", [] { return posix_result(sched_getparam(0, nullptr)); }, -EINVAL},
    {"sched_getparam(no process)",
     [] {
         // 0x7ffffffc is 2147483644, a multiple of 4 like a real Windows process id, but far above
         // those in use. The library has to find out that the process does not exist.
         sched_param p{0};
         return posix_result(sched_getparam(0x7ffffffc, &p));
     },
     -ESRCH},
    {"sched_setparam(null)", [] { return posix_result(sched_setparam(0, nullptr)); }, -EINVAL},
    {"sched_setparam(16)",
     [] {
         // Directed at the calling process, so the priority outside the range is the reason for
         // the error.
         sched_param p{16};
         return posix_result(sched_setparam(0, &p));
     },
     -EINVAL},
    {"sched_setparam(no process)",
     [] {
         sched_param p{0};
         return posix_result(sched_setparam(0x7ffffffc, &p));
     },
     -ESRCH},
    {"sched_rr_get_interval64(null)", [] { return posix_result(sched_rr_get_interval64(0, nullptr)); }, -EINVAL},
    {"sched_rr_get_interval(null)", [] { return posix_result(sched_rr_get_interval(0, nullptr)); }, -EINVAL},
    {"sched_rr_get_interval(no process)",
     [] {
         // The output address is valid, so the process id is at fault.
         timespec t;
         return posix_result(sched_rr_get_interval(0x7ffffffc, &t));
     },
     -ESRCH},
    {"pthread_setconcurrency(-1)", [] { return pthread_setconcurrency(-1); }, EINVAL},

    // what ported programs expect beyond POSIX
    {"pthread_tryjoin_np(null)", [] { return pthread_tryjoin_np(nullptr, nullptr); }, ESRCH},
    {"pthread_tryjoin_np(self)", [] { return pthread_tryjoin_np(self(), nullptr); }, EDEADLK},
    {"pthread_tryjoin_np(detached thread)", [] { return pthread_tryjoin_np(detached_thread(), nullptr); }, EINVAL},
    {"pthread_timedjoin_np(joined thread)",
     [] {
         // With a deadline already past, the row also shows that an unknown thread is reported as
         // ESRCH and not as a timeout.
         timespec t{0, 0};
         return pthread_timedjoin_np(joined_thread(), nullptr, &t);
     },
     ESRCH},
    {"pthread_clockjoin_np(clock 9)",
     [] {
         // The thread names itself, which pthread_tryjoin_np answers with EDEADLK. Expecting
         // EINVAL here means the clock has to be checked before the self-join.
         timespec t{0, 0};
         return pthread_clockjoin_np(self(), nullptr, 9, &t);
     },
     EINVAL},
    {"pthread_timedjoin_np64(null thread)",
     [] {
         _timespec64 t{0, 0};
         return pthread_timedjoin_np64(nullptr, nullptr, &t);
     },
     ESRCH},
    {"pthread_clockjoin_np64(clock 42)",
     [] {
         // The same order of checks for the 64-bit form: the unknown clock is reported ahead of
         // the self-join.
         _timespec64 t{0, 0};
         return pthread_clockjoin_np64(self(), nullptr, 42, &t);
     },
     EINVAL},
    {"pthread_setaffinity_np(null set)", [] { return pthread_setaffinity_np(self(), sizeof(cpu_set_t), nullptr); }, EFAULT},
    {"pthread_setaffinity_np(empty set)",
     [] {
         cpu_set_t set;
         // Clearing is needed because the local set starts with undefined bits. A thread must be
         // allowed at least one processor, so the empty set is refused.
         CPU_ZERO(&set);
         return pthread_setaffinity_np(self(), sizeof set, &set);
     },
     EINVAL},
    {"pthread_getaffinity_np(null thread)",
     [] {
         cpu_set_t set;
         return pthread_getaffinity_np(nullptr, sizeof set, &set);
     },
     ESRCH},
    {"pthread_getaffinity_np(0-byte set)",
     [] {
         // The set itself is real and the size passed says it has no room, so the call must go by
         // the size and write nothing.
         cpu_set_t set;
         return pthread_getaffinity_np(self(), 0, &set);
     },
     EINVAL},
    {"pthread_attr_setaffinity_np(0 word)",
     [] {
         cpu_set_t set;
         CPU_ZERO(&set);
         // Processor 0 exists on every machine, so the set is a usable one and the 0 word is the
         // bad argument.
         CPU_SET(0, &set);
         return pthread_attr_setaffinity_np(zero_word<pthread_attr_t>(), sizeof set, &set);
     },
     EINVAL},
    {"pthread_attr_getaffinity_np(wrong record)",
     [] {
         // The set is only an output here and needs no clearing. The attribute's record must be
         // rejected before anything is copied from it.
         cpu_set_t set;
         return pthread_attr_getaffinity_np(wrong_magic_attr(), sizeof set, &set);
     },
     EINVAL},
    {"pthread_attr_getaffinity_np(null set)",
     [] { return pthread_attr_getaffinity_np(live_attr(), sizeof(cpu_set_t), nullptr); }, EFAULT},
    {"sched_setaffinity(other pid)",
     [] {
         // The id used below, 0x7FFFFFFD, leaves a remainder of 1 when divided by 4, so no Windows
         // process can have it. The set is valid, which leaves the process as the cause.
         cpu_set_t set;
         CPU_ZERO(&set);
         CPU_SET(0, &set);
         return posix_result(sched_setaffinity(0x7FFFFFFD, sizeof set, &set));
     },
     -ESRCH},
    {"sched_getaffinity(null set)", [] { return posix_result(sched_getaffinity(0, sizeof(cpu_set_t), nullptr)); }, -EFAULT},
    {"pthread_getattr_np(null attr)", [] { return pthread_getattr_np(self(), nullptr); }, EINVAL},
    {"pthread_getattr_np(joined thread)",
     [] {
         // Starts as null, so the call is given an empty word to fill. The joined thread must be
         // refused before there is anything to describe.
         pthread_attr_t attr = nullptr;
         return pthread_getattr_np(joined_thread(), &attr);
     },
     ESRCH},
    {"sysconf(unknown name)", [] { return static_cast<int>(sysconf(-5)) == -1 ? -errno : 0; }, -EINVAL},
    {"pthread_join(joined thread)", [] { return pthread_join(joined_thread(), nullptr); }, ESRCH},
    {"pthread_detach(joined thread)", [] { return pthread_detach(joined_thread()); }, ESRCH},
    {"pthread_cancel(joined thread)", [] { return pthread_cancel(joined_thread()); }, ESRCH},

    // C11 threads: results are thrd_*, sleeps -2; void functions must not fail.
    {"thrd_create(null thread)", [] { return thrd_create(nullptr, [](void *) { return 0; }, nullptr); }, thrd_error},
    {"thrd_create(null routine)",
     [] {
         // A valid place for the thread, leaving the null routine as the error. The C11 calls have
         // no separate code for bad arguments, so the result is thrd_error.
         thrd_t t;
         return thrd_create(&t, nullptr, nullptr);
     },
     thrd_error},
    {"thrd_join(joined thread)", [] { return thrd_join(joined_thread(), nullptr); }, thrd_error},
    {"thrd_join(self)", [] { return thrd_join(thrd_current(), nullptr); }, thrd_error},
    {"thrd_detach(joined thread)", [] { return thrd_detach(joined_thread()); }, thrd_error},
    {"thrd_sleep(null)", [] { return thrd_sleep(nullptr, nullptr); }, -2},
    {"thrd_sleep(tv_nsec 1000000000)",
     [] {
         // The nanoseconds may go up to 999999999, so this is the first value outside the range.
         // It must be refused and not carried over into a one-second sleep. The result is -2
         // because C11 keeps -1 for a sleep that was interrupted.
         timespec t{0, 1000000000L};
         return thrd_sleep(&t, nullptr);
     },
     -2},
    {"thrd_sleep(negative)",
     [] {
         timespec t{-1, 0};
         return thrd_sleep(&t, nullptr);
     },
     -2},
    {"thrd_sleep64(negative)",
     [] {
         // This is -4294967296, whose low 32 bits are all zero. If the seconds were cut down to 32
         // bits before the sign is checked, they would look like a valid sleep of 0 and the call
         // would succeed.
         _timespec64 t{-(1LL << 32), 0};
         return thrd_sleep64(&t, nullptr);
     },
     -2},
    {"mtx_init(null)", [] { return mtx_init(nullptr, mtx_plain); }, thrd_error},
    {"mtx_init(type 4)",
     [] {
         mtx_t m = nullptr;
         return mtx_init(&m, 4);
     },
     thrd_error},
    {"mtx_init(type -1)",
     [] {
         mtx_t m = nullptr;
         return mtx_init(&m, -1);
     },
     thrd_error},
    {"mtx_lock(null)", [] { return mtx_lock(nullptr); }, thrd_error},
    {"mtx_lock(0 word)", [] { return mtx_lock(zero_word<mtx_t>()); }, thrd_error},
    {"mtx_trylock(null)", [] { return mtx_trylock(nullptr); }, thrd_error},
    {"mtx_timedlock(null)",
     [] {
         timespec t{0, 0};
         return mtx_timedlock(nullptr, &t);
     },
     thrd_error},
    {"mtx_timedlock64(null)",
     [] {
         _timespec64 t{0, 0};
         return mtx_timedlock64(nullptr, &t);
     },
     thrd_error},
    {"cnd_timedwait64(null)",
     [] {
         // Condition and mutex are both null, so the call must stop before it uses either of them.
         // The deadline is valid but past.
         _timespec64 t{0, 0};
         return cnd_timedwait64(nullptr, nullptr, &t);
     },
     thrd_error},
    {"mtx_unlock(null)", [] { return mtx_unlock(nullptr); }, thrd_error},
    {"mtx_unlock(free mutex)",
     [] {
         mtx_t m = nullptr;
         mtx_init(&m, mtx_plain);
         // The C11 form of unlocking a free mutex. What is EPERM in the pthread rows becomes the
         // general thrd_error here.
         int rc = mtx_unlock(&m);
         mtx_destroy(&m);
         return rc;
     },
     thrd_error},
    {"mtx_destroy(null)",
     [] {
         // The function returns nothing, so there is no result to compare. The row passes simply
         // by getting back from the call with a null argument.
         mtx_destroy(nullptr);
         return 0;
     },
     0},
    {"cnd_init(null)", [] { return cnd_init(nullptr); }, thrd_error},
    {"cnd_signal(null)", [] { return cnd_signal(nullptr); }, thrd_error},
    {"cnd_broadcast(0 word)", [] { return cnd_broadcast(zero_word<cnd_t>()); }, thrd_error},
    {"cnd_wait(null)", [] { return cnd_wait(nullptr, nullptr); }, thrd_error},
    {"cnd_timedwait(null deadline)",
     [] {
         cnd_t c = nullptr;
         mtx_t m = nullptr;
         cnd_init(&c);
         mtx_init(&m, mtx_timed);
         // The wait needs its mutex held by the caller, so everything is set up properly and the
         // null deadline is the one mistake.
         mtx_lock(&m);
         int rc = cnd_timedwait(&c, &m, nullptr);
         // A wait that failed on its arguments leaves the mutex with the caller, so it is released
         // here before it is destroyed.
         mtx_unlock(&m);
         mtx_destroy(&m);
         cnd_destroy(&c);
         return rc;
     },
     thrd_error},
    {"cnd_destroy(null)",
     [] {
         cnd_destroy(nullptr);
         return 0;
     },
     0},
    {"tss_create(null)", [] { return tss_create(nullptr, nullptr); }, thrd_error},
    {"tss_delete(null key)",
     [] {
         // Deleting a null key has no way to report an error, so returning is the whole test.
         tss_delete(nullptr);
         return 0;
     },
     0},
    {"call_once(null flag)",
     [] {
         // The routine is valid and does nothing. Only the null flag is wrong, and the call has to
         // come back without a fault.
         call_once(nullptr, [] {});
         return 0;
     },
     0},
};

}  // namespace

// Runs the whole table on one thread. CHECK records a failure and goes on, so a failing row does
// not hide those after it, and the release of the parked thread at the end is still reached.
TEST_CASE("invalid input gives the documented error") {
    for (const row &r : rows) {
        // Adds the row's label to a failure message. All rows share a single CHECK, so without it
        // the report would not say which call went wrong.
        INFO(doctest::String(r.call));
        // Cleared for each row, so that an error left by an earlier row cannot pass for the one
        // this row expects.
        errno = 0;
        CHECK(r.run() == r.expected);
    }
    CHECK(once_routine_calls == 0);
    // Lets the detached thread finish. It must come after the loop, because the rows that use that
    // thread need it alive.
    SetEvent(parked_release);
}

// Kept out of the table because two errors are acceptable here and a row can hold only one
// expected value.
TEST_CASE("sched_getscheduler of a process that does not exist") {
    // Process ids are multiples of 4 on Windows; this one is never used.
    errno = 0;
    // 0x7FFFFFFD is 2147483645, which is 1 more than a multiple of 4.
    CHECK(sched_getscheduler(static_cast<pid_t>(0x7FFFFFFD)) == -1);
    // The inner parentheses are required: doctest takes a CHECK expression apart to print its
    // operands and does not accept a bare || at the top level.
    CHECK((errno == ESRCH || errno == EPERM));
}
