// Cancel requests: when they take effect, for deferred and asynchronous
// threads, enabled and disabled, and what pthread_cancel reports.
#include "fault.h"
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>
#include <stdint.h>

namespace {

// Turns a small number into a thread's return value. The scenario bodies use distinct ones, so a
// join that does not yield PTHREAD_CANCELED also tells which path returned.
void *status(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

// ---------------------------------------------------------------- scenarios

// A worker pushes a cleanup handler, runs before(), reports ready, waits
// (without a cancellation point) until the main thread has sent its
// cancel requests, then runs body(). Steps record how far it got.
struct scenario {
    const char *name;
    void (*before)(qc::progress *);
    void *(*body)(qc::progress *);
    int cancels;           // requests sent by the main thread
    LONG expect_reached;   // last step passed
    // Value the join must yield. It also decides the cleanup check: PTHREAD_CANCELED means the
    // handler ran once, anything else means it did not run.
    void *expect_status;
};

// State shared by the test and one worker. The worker raises ready and the test raises go; the
// struct sits on the test's stack, so the worker has to be joined before it goes out of scope.
struct scenario_run {
    const scenario *s;
    qc::progress p;
    qt::signal ready, go;
};

void *scenario_worker(void *arg) {
    auto *run = static_cast<scenario_run *>(arg);
    // Declared ahead of the push because the push and pop macros may open and close a block of
    // their own, and the value is still needed after the pop.
    void *result = nullptr;
    pthread_cleanup_push(qc::count_cleanup, &run->p);
    if (run->s->before != nullptr) {
        run->s->before(&run->p);
    }
    // Raised only after before() has set the cancel state and type, so no request from the test
    // can meet the thread in its default state by accident.
    run->ready.raise();
    run->go.wait();
    result = run->s->body(&run->p);
    // Removes the handler without running it: cleanup_runs stays 0 for a body that returns.
    pthread_cleanup_pop(0);
    return result;
}

void nothing_before(qc::progress *) {}
void disable_before(qc::progress *) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}
// Between the two calls the thread is asynchronous and enabled. That is harmless here, because the
// test sends nothing until ready is raised after this function.
void async_disabled_before(qc::progress *) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

// Expected to stop at step 2: the request is already pending when the loop starts, the loop must
// still finish, and testcancel must not return, so step 3 is never recorded.
void *deferred_body(qc::progress *p) {
    p->reached = 1;
    // Volatile keeps the compiler from dropping the loop, which has to be real work done with a
    // request pending.
    volatile int sum = 0;
    for (int i = 0; i < 100000; ++i) {
        sum = sum + i;  // no cancellation point: the request waits
    }
    p->reached = 2;
    pthread_testcancel();
    p->reached = 3;
    return status(3);
}

void *reenable_body(qc::progress *p) {
    pthread_testcancel();  // disabled: returns
    p->reached = 1;
    int old = -1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);  // deferred: returns
    // Kept for the test, which expects the previous state to be PTHREAD_CANCEL_DISABLE as set by
    // disable_before.
    p->result = old;
    p->reached = 2;
    pthread_testcancel();
    p->reached = 3;
    return status(3);
}

// The request was sent while the thread was disabled but already asynchronous, so enabling is the
// moment it acts. Step 1 is the last one recorded.
void *enable_async_body(qc::progress *p) {
    p->reached = 1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);  // does not return
    p->reached = 2;
    return status(2);
}

void *switch_to_async_body(qc::progress *p) {
    p->reached = 1;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);  // does not return
    p->reached = 2;
    return status(2);
}

void *returning_body(qc::progress *p) {
    p->reached = 1;
    return status(7);  // the request is never acted on
}

// The main thread sends nothing for this row. Step 1 shows that pthread_cancel returned to its
// caller, and the 0 saved in result shows that it accepted the request.
void *self_deferred_body(qc::progress *p) {
    p->result = pthread_cancel(pthread_self());
    p->reached = 1;
    pthread_testcancel();
    p->reached = 2;
    return status(2);
}

void *self_async_body(qc::progress *p) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    // Recorded before the cancel, since nothing after that call may run; a 2 would mean that the
    // request did not act at once.
    p->reached = 1;
    pthread_cancel(pthread_self());  // does not return
    p->reached = 2;
    return status(2);
}

// Columns follow the fields of scenario. The second row, for example, sends 2 requests, expects
// step 2 as the last one, and still expects a single cleanup run.
const scenario scenarios[] = {
    {"deferred: pending until a cancellation point", nothing_before, deferred_body, 1, 2,
     PTHREAD_CANCELED},
    {"deferred: two requests before the cancellation point", nothing_before, deferred_body, 2, 2,
     PTHREAD_CANCELED},
    {"disabled, enabled again as deferred: waits for testcancel", disable_before, reenable_body, 1,
     2, PTHREAD_CANCELED},
    {"asynchronous and disabled: enabling acts at once", async_disabled_before, enable_async_body,
     1, 1, PTHREAD_CANCELED},
    {"deferred with a request pending: switching to asynchronous acts", nothing_before,
     switch_to_async_body, 1, 1, PTHREAD_CANCELED},
    {"a request never reached: the routine's value", nothing_before, returning_body, 1, 1,
     status(7)},
    {"cancel of self, deferred: at the next cancellation point", nothing_before,
     self_deferred_body, 0, 1, PTHREAD_CANCELED},
    {"cancel of self, asynchronous: at once", nothing_before, self_async_body, 0, 1,
     PTHREAD_CANCELED},
};

}  // namespace

TEST_CASE("a cancel request takes effect where the cancel state and type allow") {
    for (const scenario &s : scenarios) {
        CAPTURE(s.name);
        scenario_run run;
        run.s = &s;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, scenario_worker, &run) == 0);
        REQUIRE(run.ready.wait());
        // Requests go out before go is raised, so body() starts with them pending. With two, both
        // calls must return 0: a request that is only pending does not make the next one fail,
        // unlike one already being acted on.
        for (int i = 0; i < s.cancels; ++i) {
            CHECK(pthread_cancel(t) == 0);
        }
        run.go.raise();
        void *value = nullptr;
        // The worker writes to run.p until it ends, so the checks below are valid only after this
        // join.
        REQUIRE(qc::join_within(t, &value) == 0);
        CHECK(value == s.expect_status);
        CHECK(run.p.reached == s.expect_reached);
        CHECK(run.p.cleanup_runs == (s.expect_status == PTHREAD_CANCELED ? 1 : 0));
        // Only two of the bodies store something in result, so the body pointer selects the rows
        // where it is checked.
        if (s.body == reenable_body) {
            CHECK(run.p.result == PTHREAD_CANCEL_DISABLE);
        }
        if (s.body == self_deferred_body) {
            CHECK(run.p.result == 0);
        }
    }
}

TEST_CASE("the setters refuse values other than 0 and 1 and accept a null old value") {
    int old = 42;
    CHECK(pthread_setcancelstate(2, &old) == EINVAL);
    CHECK(pthread_setcanceltype(-1, &old) == EINVAL);
    // Still the starting 42: a refused call must leave the old value unwritten.
    CHECK(old == 42);
    CHECK(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr) == 0);
    // Reports the state set one line above and also enables cancellation again, which matters
    // because these calls change the test's own thread.
    CHECK(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old) == 0);
    CHECK(old == PTHREAD_CANCEL_DISABLE);
    CHECK(pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old) == 0);
    CHECK(old == PTHREAD_CANCEL_DEFERRED);
    CHECK(pthread_cancel(nullptr) == ESRCH);
}

// ------------------------------------------------------------- asynchronous

namespace {

// Shared by spin_worker and toggle_worker. Only outer_handler writes order_ok, so the toggle test
// does not look at it.
struct spinner {
    qc::progress p;
    qt::signal ready;
    volatile LONG stop = 0;       // the main thread's way out if cancel fails
    volatile LONG order_ok = 1;   // inner handler ran before the outer one
    volatile unsigned long long spins = 0;
};

// Pushed first, so it must run last. It expects the inner handler to have raised cleanup_runs to 1
// already; any other count clears order_ok. Its own increment brings the total to 2.
void outer_handler(void *arg) {
    auto *s = static_cast<spinner *>(arg);
    if (s->p.cleanup_runs != 1) {
        s->order_ok = 0;
    }
    InterlockedIncrement(&s->p.cleanup_runs);
}

void *spin_worker(void *arg) {
    auto *s = static_cast<spinner *>(arg);
    pthread_cleanup_push(outer_handler, s);
    pthread_cleanup_push(qc::count_cleanup, &s->p);
    // Comes after both pushes, so a request cannot strike while the handler stack is still being
    // built.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    s->ready.raise();
    while (s->stop == 0) {
        s->spins = s->spins + 1;  // pure computation, no cancellation point
    }
    // Reached only through stop. Going back to deferred keeps a late request from landing in the
    // middle of the pops.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return status(1);
}

// Cancels a spinning asynchronous thread a moment (round % 3 ms) after it
// is ready, so that rounds land at different points of its loop; it must
// end cancelled, both handlers run, inner first. just_before runs right
// before the request.
void cancel_spinner(int round, void (*just_before)() = nullptr) {
    spinner s;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, spin_worker, &s) == 0);
    REQUIRE(s.ready.wait());
    Sleep(round % 3);
    if (just_before != nullptr) {
        just_before();
    }
    CHECK(pthread_cancel(t) == 0);
    void *value = nullptr;
    int rc = qc::join_within(t, &value, 10000);
    if (rc == -1) {
        s.stop = 1;  // not cancelled: let it end so the test can report
        rc = qc::join_within(t, &value);
    }
    CHECK(rc == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(s.p.cleanup_runs == 2);
    CHECK(s.order_ok == 1);
}

}  // namespace

TEST_CASE("asynchronous cancel ends a thread spinning without cancellation points") {
    for (int round = 0; round < 20; ++round) {
        CAPTURE(round);
        cancel_spinner(round);
    }
}

namespace {

// A thread stopped inside a system call may be resumed by a return from
// the call's stub, on the stack pointer the canceller gave it but not at
// its instruction pointer: Wine does so when the stop lands between the
// last two steps of its system-call return (rare, and more likely on a
// loaded machine). This hook on the library's SetThreadContext resumes the
// thread that way, by a bare return on the new stack, whatever it was
// doing: it must still end cancelled, not jump to whatever that stack held.
extern "C" void cancel_test_bare_return();
#define CANCEL_TEST_STR_(x) #x
#define CANCEL_TEST_STR(x) CANCEL_TEST_STR_(x)
#define CANCEL_TEST_SYMBOL CANCEL_TEST_STR(__USER_LABEL_PREFIX__) "cancel_test_bare_return"
__asm__(".text\n.globl " CANCEL_TEST_SYMBOL "\n" CANCEL_TEST_SYMBOL ":\n\tret\n");

struct stub_return {
    static BOOL(WINAPI *original)(HANDLE, const CONTEXT *);
    static volatile LONG armed;
    static volatile LONG calls;
    static volatile LONG redirect_on_stack;  // the new stack's top word is the new instruction pointer

    static BOOL WINAPI hook(HANDLE thread, const CONTEXT *context) {
        if (InterlockedExchange(&armed, 0) == 0) {
            return original(thread, context);
        }
        InterlockedIncrement(&calls);
        CONTEXT resumed = *context;
#if defined(__x86_64__)
        DWORD64 &sp = resumed.Rsp, &ip = resumed.Rip;
#else
        DWORD &sp = resumed.Esp, &ip = resumed.Eip;
#endif
        // Read before the return is faked: without that word on the stack
        // the thread would jump into the unknown, and the check below
        // reports it instead.
        redirect_on_stack = *reinterpret_cast<const uintptr_t *>(static_cast<uintptr_t>(sp)) == ip;
        if (redirect_on_stack) {
            ip = reinterpret_cast<uintptr_t>(&cancel_test_bare_return);
        }
        return original(thread, &resumed);
    }
};
BOOL(WINAPI *stub_return::original)(HANDLE, const CONTEXT *) = nullptr;
volatile LONG stub_return::armed = 0;
volatile LONG stub_return::calls = 0;
volatile LONG stub_return::redirect_on_stack = 0;

}  // namespace

TEST_CASE("an asynchronously cancelled thread resumed by a return on its new stack still ends cancelled") {
    HMODULE library = fault::library_module();
    void *original = nullptr;
    REQUIRE(fault::patch_import(library, "kernel32.dll", "SetThreadContext",
                                reinterpret_cast<void *>(&stub_return::hook), &original));
    stub_return::original = reinterpret_cast<BOOL(WINAPI *)(HANDLE, const CONTEXT *)>(original);
    for (int round = 0; round < 5; ++round) {
        CAPTURE(round);
        stub_return::calls = 0;
        stub_return::redirect_on_stack = 0;
        cancel_spinner(round, [] { stub_return::armed = 1; });
        stub_return::armed = 0;
        CHECK(stub_return::calls == 1);
        CHECK(stub_return::redirect_on_stack == 1);
    }
    void *hook = nullptr;
    fault::patch_import(library, "kernel32.dll", "SetThreadContext", original, &hook);
}

namespace {

// Flips between the types in a loop: the canceller's suspend then often
// lands inside the library, which must not be abandoned half-way.
void *toggle_worker(void *arg) {
    auto *s = static_cast<spinner *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &s->p);
    s->ready.raise();
    while (s->stop == 0) {
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        // A short stretch of plain computation while asynchronous, so that some requests land
        // outside the library calls too.
        for (int i = 0; i < 50; ++i) {
            s->spins = s->spins + 1;
        }
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
        int old;
        // The thread is deferred here, so a request arriving during this pair stays pending. It is
        // acted on when the next pass switches to asynchronous, as in the scenario that does so
        // once.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        pthread_setcancelstate(old, nullptr);
    }
    pthread_cleanup_pop(0);
    return status(1);
}

}  // namespace

TEST_CASE("asynchronous cancel landing inside the cancel-safe calls neither hangs nor is lost") {
    for (int round = 0; round < 40; ++round) {
        CAPTURE(round);
        spinner s;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, toggle_worker, &s) == 0);
        REQUIRE(s.ready.wait());
        Sleep(round % 4);
        CHECK(pthread_cancel(t) == 0);
        void *value = nullptr;
        int rc = qc::join_within(t, &value, 10000);
        if (rc == -1) {
            s.stop = 1;
            rc = qc::join_within(t, &value);
        }
        CHECK(rc == 0);
        // A lost request would leave the worker looping until stop is raised, and the value would
        // then be status(1).
        CHECK(value == PTHREAD_CANCELED);
        CHECK(s.p.cleanup_runs == 1);
    }
}

namespace {

struct blocked {
    qc::progress p;
    qt::signal ready;
    qc::never object;
    DWORD sleep_ms = 0;  // 0: a cancelable wait; else a plain Sleep
};

void *blocked_worker(void *arg) {
    auto *b = static_cast<blocked *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &b->p);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    b->ready.raise();
    if (b->sleep_ms == 0) {
        // Reached by the default sleep_ms of 0. The result is stored only if the wait returns,
        // which a cancelled thread must not see.
        b->p.result = pthreadCancelableWait(b->object.event);
    } else {
        Sleep(b->sleep_ms);
        // Marks that code after Sleep ran; the system call test requires this to stay 0.
        b->p.reached = 1;
    }
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_pop(0);
    return status(1);
}

}  // namespace

TEST_CASE("asynchronous cancel of a thread blocked in a cancelable wait ends the wait") {
    blocked b;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, blocked_worker, &b) == 0);
    REQUIRE(b.ready.wait());
    Sleep(50);  // let it block
    CHECK(pthread_cancel(t) == 0);
    void *value = nullptr;
    int rc = qc::join_within(t, &value, 10000);
    // If the cancel did not end the wait, setting the event does, so the thread can be joined
    // before b goes away.
    if (rc == -1) {
        SetEvent(b.object.event);
        rc = qc::join_within(t, &value);
    }
    CHECK(rc == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(b.p.cleanup_runs == 1);
}

// A thread suspended inside a system call takes its new instruction
// pointer when the call returns to user mode (Windows); the system may
// also end the call early. Either way the thread ends cancelled and never
// runs the code after the call.
TEST_CASE("asynchronous cancel of a thread inside a system call takes effect by its return") {
    blocked b;
    // Any nonzero value selects the plain Sleep branch. At 1500 ms the call is still running when
    // the request is sent about 100 ms in.
    b.sleep_ms = 1500;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, blocked_worker, &b) == 0);
    REQUIRE(b.ready.wait());
    Sleep(100);
    unsigned long long start = qt::now_ms();
    CHECK(pthread_cancel(t) == 0);
    void *value = nullptr;
    CHECK(qc::join_within(t, &value) == 0);
    // The time is reported and not checked, since both an early end and a full sleep are allowed.
    MESSAGE("async cancel inside Sleep(1500) took effect after ", qt::now_ms() - start, " ms");
    CHECK(value == PTHREAD_CANCELED);
    CHECK(b.p.reached == 0);
    CHECK(b.p.cleanup_runs == 1);
}

namespace {

// One side of the duel. Both sides wait on the same start event, and other is filled in before
// that event is set, so neither thread can read it too early.
struct duel {
    HANDLE start;
    volatile pthread_t other = nullptr;
    qt::signal ready;
    volatile LONG stop = 0;
    volatile unsigned long long spins = 0;
};

void *duelist(void *arg) {
    auto *d = static_cast<duel *>(arg);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    d->ready.raise();
    WaitForSingleObject(d->start, 30000);
    // The result is ignored: the other thread may be anywhere by now, even already acting on a
    // request.
    pthread_cancel(d->other);
    // Bounded: a thread cancelled before it sent its own request leaves
    // the other to end by itself.
    unsigned long long deadline = qt::now_ms() + 3000;
    while (d->stop == 0 && qt::now_ms() < deadline) {
        d->spins = d->spins + 1;
    }
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    return status(1);
}

}  // namespace

// Each also stops the other just as the other's wait for the start
// returns: a redirect there must still lead to the redirect routine.
TEST_CASE("two asynchronous threads cancelling each other at once do not hang") {
    for (int round = 0; round < 100; ++round) {
        CAPTURE(round);
        HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        duel a, b;
        a.start = b.start = start;
        pthread_t ta, tb;
        REQUIRE(pthread_create(&ta, nullptr, duelist, &a) == 0);
        REQUIRE(pthread_create(&tb, nullptr, duelist, &b) == 0);
        a.other = tb;
        b.other = ta;
        REQUIRE(a.ready.wait());
        REQUIRE(b.ready.wait());
        SetEvent(start);
        void *va = nullptr, *vb = nullptr;
        int ra = qc::join_within(ta, &va, 10000);
        int rb = qc::join_within(tb, &vb, 10000);
        if (ra == -1 || rb == -1) {
            a.stop = b.stop = 1;  // report instead of hanging
        }
        CHECK(ra == 0);
        CHECK(rb == 0);
        CHECK((va == PTHREAD_CANCELED || vb == PTHREAD_CANCELED));
        CHECK((va == PTHREAD_CANCELED || va == status(1)));
        CHECK((vb == PTHREAD_CANCELED || vb == status(1)));
        CloseHandle(start);
    }
}

// ------------------------------------------------------ cancelling, refused

namespace {

// Lets the test hold a thread inside its handler: in_handler says it has arrived, leave lets it go
// on. The pthread_exit test below uses it as well.
struct slow_cleanup {
    qt::signal in_handler, leave;
    qc::progress p;
};

void wait_in_handler(void *arg) {
    auto *s = static_cast<slow_cleanup *>(arg);
    s->in_handler.raise();
    s->leave.wait();
    // Cancellation is disabled while cancelling; enabling it again finds
    // no request: the one acted on has been consumed.
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    qc::never object;
    // Cancellation is enabled again here, so ETIMEDOUT shows that the wait ran its 10 ms and found
    // no request left.
    s->p.result = pthreadCancelableTimedWait(object.event, 10);
    // Comes last, so a count of 1 also proves that the handler got through the testcancel and the
    // timed wait.
    InterlockedIncrement(&s->p.cleanup_runs);
}

void *slow_cleanup_worker(void *arg) {
    auto *s = static_cast<slow_cleanup *>(arg);
    pthread_cleanup_push(wait_in_handler, s);
    for (;;) {
        pthread_testcancel();
        Sleep(1);
    }
    // Never reached; it closes the block opened by the push.
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a thread already acting on a cancel refuses another with ESRCH, and acts once") {
    slow_cleanup s;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, slow_cleanup_worker, &s) == 0);
    // No ready signal is needed: the thread is deferred and its first cancellation point comes
    // after the push, so even a very early request finds the handler in place.
    CHECK(pthread_cancel(t) == 0);
    REQUIRE(s.in_handler.wait());
    CHECK(pthread_cancel(t) == ESRCH);
    s.leave.raise();
    void *value = nullptr;
    REQUIRE(qc::join_within(t, &value) == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(s.p.cleanup_runs == 1);
    CHECK(s.p.result == ETIMEDOUT);
}

// --------------------------------------------------------- adopted threads

namespace {

struct adopted {
    qt::signal ready, go;
    volatile pthread_t self = nullptr;
    qc::progress p;
};

unsigned __stdcall adopted_worker(void *arg) {
    auto *a = static_cast<adopted *>(arg);
    // Stored before ready is raised, as the test has no other way to get a handle for this thread.
    a->self = pthread_self();
    a->ready.raise();
    a->go.wait();
    pthread_testcancel();
    a->p.reached = 1;
    return 5;
}

}  // namespace

TEST_CASE("a thread the library did not create ends with PTHREAD_CANCELED as its exit code") {
    adopted a;
    HANDLE h = qt::start_raw(adopted_worker, &a);
    REQUIRE(h != nullptr);
    REQUIRE(a.ready.wait());
    CHECK(pthread_cancel(a.self) == 0);
    a.go.raise();
    // A Windows exit code has 32 bits, so PTHREAD_CANCELED appears as 0xFFFFFFFF. A 5 would mean
    // that the routine returned normally.
    CHECK(qc::raw_exit_code(h) == 0xFFFFFFFFu);
    CHECK(a.p.reached == 0);
}

// ------------------------------------------------------- leaving threads

namespace {

pthread_key_t testcancel_key;
volatile LONG destructor_runs = 0;

void destructor_reaching_testcancel(void *) {
    // Counted before the testcancel, so the run shows even if that call were not to return.
    InterlockedIncrement(&destructor_runs);
    pthread_testcancel();
}

void *return_with_request_pending(void *) {
    // The value has to be non-null, because key destructors are skipped for null values.
    pthread_setspecific(testcancel_key, reinterpret_cast<void *>(1));
    // The thread is deferred and meets no cancellation point before it returns, so it leaves its
    // routine with the request still pending.
    pthread_cancel(pthread_self());
    return status(7);
}

void handler_during_exit(void *arg) {
    auto *e = static_cast<slow_cleanup *>(arg);
    e->in_handler.raise();
    e->leave.wait();
    pthread_testcancel();
    InterlockedIncrement(&e->p.cleanup_runs);
}

void *exit_asynchronous(void *arg) {
    pthread_cleanup_push(handler_during_exit, arg);
    // With this type a request would act at once if the exiting thread still accepted any, which
    // makes it the hardest case for pthread_exit.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    pthread_exit(status(5));
    pthread_cleanup_pop(0);
    return nullptr;
}

}  // namespace

TEST_CASE("a thread that has left its routine or is exiting acts on no cancel request") {
    // A key destructor reaching a cancellation point: the routine's value
    // stands and the destructor runs once.
    REQUIRE(pthread_key_create(&testcancel_key, destructor_reaching_testcancel) == 0);
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, return_with_request_pending, nullptr) == 0);
    // Waits on the native handle instead of joining, because t must still be valid for the
    // pthread_cancel that follows.
    REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(t), 20000) == WAIT_OBJECT_0);
    CHECK(pthread_cancel(t) == ESRCH);  // ended, not yet joined
    void *value = nullptr;
    CHECK(qc::join_within(t, &value) == 0);
    CHECK(value == status(7));
    CHECK(destructor_runs == 1);
    pthread_key_delete(testcancel_key);

    // An asynchronous thread inside pthread_exit's cleanup handlers.
    slow_cleanup e;
    REQUIRE(pthread_create(&t, nullptr, exit_asynchronous, &e) == 0);
    REQUIRE(e.in_handler.wait());
    CHECK(pthread_cancel(t) == ESRCH);
    e.leave.raise();
    CHECK(qc::join_within(t, &value) == 0);
    // The value given to pthread_exit survives both the refused request and the testcancel in the
    // handler.
    CHECK(value == status(5));
    CHECK(e.p.cleanup_runs == 1);
}
