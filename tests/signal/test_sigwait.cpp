// Signals within the process: a signal-handling thread that takes what
// workers send, signals pending while blocked, the timed and informed
// waits, cancellation of a waiting thread, what happens to a signal that
// nobody blocks or waits for, and bad input.
#include "doctest.h"
#include "quorv_test.h"
#include "test_signal_support.h"
#include "test_cancel_util.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

namespace {

sigset_t pending_now() {
    sigset_t s;
    // Starts full, so a sigpending that succeeded without storing would not pass for an empty set.
    sigfillset(&s);
    REQUIRE(sigpending(&s) == 0);
    return s;
}

// Blocks set in the calling thread for the scope of a test case, and puts
// the mask back (also taking what was left pending, so the next case starts
// clean).
struct blocked {
    sigset_t old;
    sigset_t set;
    // SIG_BLOCK adds to the mask the thread already has, and old keeps the whole earlier mask.
    // Threads created while this object lives inherit the block.
    explicit blocked(sigset_t s) : set(s) { pthread_sigmask(SIG_BLOCK, &set, &old); }
    ~blocked() {
        timespec zero = {0, 0};
        // With a zero timeout each call takes one pending signal and returns its number, until -1
        // says that none is left. This has to come before the mask is put back, because unblocking
        // a signal that is still pending would deliver it.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

long long monotonic_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345. Rounding both ends of an
    // interval down cannot make a wait of a whole number of milliseconds look short: from 10.9 to
    // 210.9 is still 210 - 10 = 200.
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The handler thread of a server: takes SIGUSR1 and SIGHUP until SIGUSR2.
struct handler_state {
    // What the handler thread waits for. It is filled in before the thread is created and not
    // changed afterwards.
    sigset_t set;
    volatile LONG usr1 = 0;
    volatile LONG hup = 0;
    volatile LONG failures = 0;
    qt::signal taken;  // raised after each signal it took
};

void *handle_signals(void *arg) {
    auto *h = static_cast<handler_state *>(arg);
    for (;;) {
        int sig = 0;
        // sigwait returns an error number and stores the signal through its second argument. A
        // failure ends the thread, since repeating a bad call would spin forever.
        if (sigwait(&h->set, &sig) != 0) {
            InterlockedIncrement(&h->failures);
            return nullptr;
        }
        // The stop signal does not raise taken, so whoever sends it waits by joining the thread.
        if (sig == SIGUSR2) {
            return nullptr;
        }
        // A signal that is neither of the two expected ones counts as a failure.
        InterlockedIncrement(sig == SIGUSR1 ? &h->usr1 : sig == SIGHUP ? &h->hup : &h->failures);
        // Raised after the count is updated, so a sender that wakes up finds its signal already
        // counted.
        h->taken.raise();
    }
}

// One worker's orders, and the number of rounds that went wrong. The test reads failures after
// joining the worker.
struct sender {
    pthread_t handler;
    handler_state *state;
    int sig;
    int times;
    int failures = 0;
};

// A worker that inherited the block: it sends, then waits for the handler
// to have taken it before sending again (a signal is pending once at most).
void *send_signals(void *arg) {
    auto *s = static_cast<sender *>(arg);
    for (int i = 0; i < s->times; ++i) {
        // If the send fails, the wait is skipped, as no raise would follow it. Without the wait,
        // two quick sends could merge into one pending signal, and the handler would count fewer
        // than were sent.
        if (pthread_kill(s->handler, s->sig) != 0 || !s->state->taken.wait()) {
            ++s->failures;
        }
    }
    return nullptr;
}

}  // namespace

TEST_CASE("a signal-handling thread takes what a worker sends while every thread blocks it") {
    handler_state h;
    h.set = st::set_of({SIGUSR1, SIGUSR2, SIGHUP});
    // Has to come before both threads are created: they start with this mask, so the signals are
    // blocked in every thread from its first instruction.
    blocked block(h.set);
    pthread_t handler;
    REQUIRE(pthread_create(&handler, nullptr, handle_signals, &h) == 0);

    sender worker{handler, &h, SIGUSR1, 50};
    pthread_t w;
    REQUIRE(pthread_create(&w, nullptr, send_signals, &worker) == 0);
    REQUIRE(qc::join_within(w, nullptr) == 0);
    CHECK(worker.failures == 0);
    CHECK(h.usr1 == 50);

    // From this thread too, while the handler is known to be waiting.
    REQUIRE(st::wait_until_waiting(handler));
    CHECK(pthread_kill(handler, SIGHUP) == 0);
    REQUIRE(h.taken.wait());
    CHECK(h.hup == 1);

    // Ends the handler's loop. Its failure count is read after the join, when it can no longer
    // change.
    CHECK(pthread_kill(handler, SIGUSR2) == 0);
    CHECK(qc::join_within(handler, nullptr) == 0);
    CHECK(h.failures == 0);
    // Nothing was left pending on the sender's side.
    CHECK(pending_now() == st::set_of({}));
}

TEST_CASE("a blocked signal stays pending on its thread until a wait takes it") {
    blocked block(st::set_of({SIGUSR1, SIGUSR2, SIGTERM}));
    CHECK(pthread_kill(pthread_self(), SIGUSR1) == 0);
    CHECK(pthread_kill(pthread_self(), SIGTERM) == 0);
    // Not queued: a second one while it is pending is the same one.
    CHECK(pthread_kill(pthread_self(), SIGUSR1) == 0);
    CHECK(pending_now() == st::set_of({SIGUSR1, SIGTERM}));

    // The lowest number first, each taken once.
    sigset_t wanted = st::set_of({SIGUSR1, SIGUSR2, SIGTERM});
    int sig = 0;
    // SIGUSR1 was sent first, yet SIGTERM comes out first: the order goes by number, not by
    // arrival.
    CHECK(sigwait(&wanted, &sig) == 0);
    CHECK(sig == SIGTERM);
    siginfo_t info;
    // Filled with a pattern so that a field the wait leaves unset would show, above all si_value,
    // which has to come back null.
    memset(&info, 0x55, sizeof info);
    CHECK(sigwaitinfo(&wanted, &info) == SIGUSR1);
    CHECK(info.si_signo == SIGUSR1);
    CHECK(info.si_code == SI_USER);
    CHECK(info.si_pid == static_cast<pid_t>(GetCurrentProcessId()));
    CHECK(info.si_value.sival_ptr == nullptr);
    CHECK(pending_now() == st::set_of({}));

    // A wait takes only what it asks for.
    CHECK(pthread_kill(pthread_self(), SIGUSR2) == 0);
    sigset_t only_usr1 = st::set_of({SIGUSR1});
    timespec zero = {0, 0};
    errno = 0;
    // SIGUSR2 is pending but not in the set asked for, so the wait finds nothing and its zero
    // timeout runs out at once.
    CHECK(sigtimedwait(&only_usr1, nullptr, &zero) == -1);
    CHECK(errno == EAGAIN);
    // Left pending on purpose: the destructor of block takes it before it restores the mask.
    CHECK(pending_now() == st::set_of({SIGUSR2}));
}

namespace {
struct pend_on_other {
    sigset_t pending;
    qt::signal ready, done;
};

void *block_and_report(void *arg) {
    auto *p = static_cast<pend_on_other *>(arg);
    sigset_t usr1 = st::set_of({SIGUSR1});
    // The block has to be in place before ready is raised. A signal sent to a thread that neither
    // blocks nor waits for it is refused with EINVAL.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    p->ready.raise();
    p->done.wait();
    // Read before the sigwait below, which takes the signal and would leave the set empty.
    sigpending(&p->pending);
    int sig = 0;
    sigwait(&usr1, &sig);
    return nullptr;
}
}  // namespace

TEST_CASE("a signal sent to another thread is pending there, not on the sender") {
    pend_on_other p;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, block_and_report, &p) == 0);
    REQUIRE(p.ready.wait());
    CHECK(pthread_kill(t, SIGUSR1) == 0);
    // Blocked here only after t was created, so t's own call is what blocks the signal there. The
    // set read next then shows that the sender did not get the signal as well.
    blocked block(st::set_of({SIGUSR1}));
    CHECK(pending_now() == st::set_of({}));
    // Held back until the sender's pending set has been checked, so the signal is still waiting on
    // t during that check.
    p.done.raise();
    REQUIRE(qc::join_within(t, nullptr) == 0);
    CHECK(p.pending == st::set_of({SIGUSR1}));
}

TEST_CASE("sigtimedwait times out with EAGAIN, never early; a null timeout is no limit") {
    blocked block(st::set_of({SIGUSR1}));
    sigset_t wanted = st::set_of({SIGUSR1});
    struct row {
        timespec timeout;
        long long at_least_ms;
    } const rows[] = {{{0, 0}, 0}, {{0, 200000000}, 200}, {{1, 0}, 1000}};
    for (const row &r : rows) {
        CAPTURE(r.at_least_ms);
        long long start = monotonic_ms();
        errno = 0;
        CHECK(sigtimedwait(&wanted, nullptr, &r.timeout) == -1);
        CHECK(errno == EAGAIN);
        // A lower bound and no upper one, since a busy machine may wake the thread late.
        CHECK(monotonic_ms() - start >= r.at_least_ms);
    }
    // Pending already: taken at once, whatever the timeout.
    REQUIRE(pthread_kill(pthread_self(), SIGUSR1) == 0);
    timespec zero = {0, 0};
    siginfo_t info;
    CHECK(sigtimedwait(&wanted, &info, &zero) == SIGUSR1);
    CHECK(info.si_signo == SIGUSR1);
    REQUIRE(pthread_kill(pthread_self(), SIGUSR1) == 0);
    // Without a limit this would block for good if nothing were pending, so the signal is sent
    // first.
    CHECK(sigtimedwait(&wanted, nullptr, nullptr) == SIGUSR1);
}

namespace {
struct timed_waiter {
    sigset_t set;
    int result = 0;
    int error = 0;
    long long waited_ms = 0;
};

void *wait_long(void *arg) {
    auto *w = static_cast<timed_waiter *>(arg);
    timespec ten_s = {10, 0};
    long long start = monotonic_ms();
    w->result = sigtimedwait(&w->set, nullptr, &ten_s);
    // Copied at once, before the clock call on the next line has a chance to change errno.
    w->error = errno;
    w->waited_ms = monotonic_ms() - start;
    return nullptr;
}
}  // namespace

TEST_CASE("a signal sent to a thread waiting with a timeout ends its wait at once") {
    blocked block(st::set_of({SIGUSR2}));  // inherited by the waiter
    timed_waiter w;
    w.set = st::set_of({SIGUSR2});
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, wait_long, &w) == 0);
    // Makes sure that the signal ends a wait in progress and is not simply found pending when the
    // wait begins.
    REQUIRE(st::wait_until_waiting(t));
    CHECK(pthread_kill(t, SIGUSR2) == 0);
    REQUIRE(qc::join_within(t, nullptr) == 0);
    CHECK(w.result == SIGUSR2);
    // Well under the 10 seconds asked for, so the signal ended the wait and not the timeout.
    CHECK(w.waited_ms < 9000);
}

namespace {
struct cancel_in_wait {
    qc::progress progress;
    sigset_t set;
};

void *wait_to_be_cancelled(void *arg) {
    auto *c = static_cast<cancel_in_wait *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &c->progress);
    // reached marks the progress: 1 just before the wait and 2 after it. A thread cancelled inside
    // the wait leaves it at 1.
    c->progress.reached = 1;
    int sig = 0;
    sigwait(&c->set, &sig);
    c->progress.reached = 2;
    // The argument 0 removes the handler without running it, so cleanup_runs goes up on
    // cancellation and not on a normal return.
    pthread_cleanup_pop(0);
    return nullptr;
}

void *timed_wait_to_be_cancelled(void *arg) {
    auto *c = static_cast<cancel_in_wait *>(arg);
    pthread_cleanup_push(qc::count_cleanup, &c->progress);
    c->progress.reached = 1;
    timespec long_time = {60, 0};
    // The same steps as in wait_to_be_cancelled, with a limit of 60 seconds, so that both kinds of
    // wait are tried.
    sigtimedwait(&c->set, nullptr, &long_time);
    c->progress.reached = 2;
    pthread_cleanup_pop(0);
    return nullptr;
}

void *disabled_then_wait(void *arg) {
    auto *c = static_cast<cancel_in_wait *>(arg);
    // Has to come first, so that the thread's request against itself stays pending instead of
    // acting in the sigwait below.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());
    pthread_kill(pthread_self(), SIGUSR1);
    int sig = 0;
    // Keeps the signal's number, or -1 if the wait failed, so one field tells the test both
    // things.
    c->progress.result = sigwait(&c->set, &sig) == 0 ? sig : -1;
    c->progress.reached = 2;
    return nullptr;
}
}  // namespace

TEST_CASE("the waits are cancellation points, and a cancelled wait takes nothing") {
    blocked block(st::set_of({SIGUSR1}));
    for (auto routine : {wait_to_be_cancelled, timed_wait_to_be_cancelled}) {
        cancel_in_wait c;
        c.set = st::set_of({SIGUSR1});
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, routine, &c) == 0);
        // The cancel request has to find the thread inside its wait. The case where the request
        // comes first is tested separately below.
        REQUIRE(st::wait_until_waiting(t));
        CHECK(pthread_cancel(t) == 0);
        void *status = nullptr;
        REQUIRE(qc::join_within(t, &status) == 0);
        CHECK(status == PTHREAD_CANCELED);
        CHECK(c.progress.reached == 1);
        CHECK(c.progress.cleanup_runs == 1);
    }

    // A request pending before the wait acts at its start, even with a
    // signal there to take; the signal stays.
    struct pending_first {
        static void *run(void *arg) {
            auto *c = static_cast<cancel_in_wait *>(arg);
            pthread_kill(pthread_self(), SIGUSR1);
            // Cancellation is deferred by default, so the thread runs on as far as sigwait. If
            // sigwait looked for signals before it looked for the request, it would take SIGUSR1
            // and reached would become 2.
            pthread_cancel(pthread_self());
            int sig = 0;
            sigwait(&c->set, &sig);
            c->progress.reached = 2;
            return nullptr;
        }
    };
    cancel_in_wait first;
    first.set = st::set_of({SIGUSR1});
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, pending_first::run, &first) == 0);
    void *status = nullptr;
    REQUIRE(qc::join_within(t, &status) == 0);
    CHECK(status == PTHREAD_CANCELED);
    // Still at its starting value, so the thread did not get past sigwait.
    CHECK(first.progress.reached == 0);

    // With cancellation disabled the wait is an ordinary one.
    cancel_in_wait disabled;
    disabled.set = st::set_of({SIGUSR1});
    REQUIRE(pthread_create(&t, nullptr, disabled_then_wait, &disabled) == 0);
    REQUIRE(qc::join_within(t, &status) == 0);
    // status held PTHREAD_CANCELED from the join before, so null shows that this thread returned
    // normally although a request was pending.
    CHECK(status == nullptr);
    CHECK(disabled.progress.result == SIGUSR1);
}

namespace {
volatile LONG term_handled = 0;
void on_term(int sig) {
    if (sig == SIGTERM) {
        InterlockedIncrement(&term_handled);
    }
    // The runtime sets the action back to the default before it calls a handler. Without
    // installing it again, the second SIGTERM of the test would meet the default action, which
    // ends the process.
    signal(SIGTERM, on_term);
}

struct unblocked_target {
    qt::signal ready, done;
};

void *idle_unblocked(void *arg) {
    auto *u = static_cast<unblocked_target *>(arg);
    sigset_t none = st::set_of({});
    // A new thread inherits its creator's mask, so it is emptied here whatever the creator blocks.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    u->ready.raise();
    u->done.wait();
    return nullptr;
}
}  // namespace

TEST_CASE("a signal nobody blocks or waits for: the runtime's action for the caller's own, else EINVAL") {
    const sigset_t none = st::set_of({});
    sigset_t start;
    REQUIRE(pthread_sigmask(SIG_SETMASK, &none, &start) == 0);

    // The runtime runs its handler at once, in the caller, as a delivery would.
    term_handled = 0;
    REQUIRE((signal(SIGTERM, on_term) != SIG_ERR));
    CHECK(pthread_kill(pthread_self(), SIGTERM) == 0);
    // Checked straight after pthread_kill, so the handler must have run before that call returned.
    CHECK(term_handled == 1);

    // Blocked, it waits; unblocking delivers it before pthread_sigmask returns.
    const sigset_t term = st::set_of({SIGTERM});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0);
    CHECK(pthread_kill(pthread_self(), SIGTERM) == 0);
    // Unchanged: while the signal is blocked, the handler has not run for it.
    CHECK(term_handled == 1);
    CHECK(pending_now() == term);
    REQUIRE(pthread_sigmask(SIG_UNBLOCK, &term, nullptr) == 0);
    CHECK(term_handled == 2);
    CHECK(pending_now() == st::set_of({}));
    signal(SIGTERM, SIG_DFL);

    // A number the runtime has no action for has nothing to run: refused,
    // and one left pending when it is unblocked is dropped.
    CHECK(pthread_kill(pthread_self(), SIGUSR1) == EINVAL);
    const sigset_t usr1 = st::set_of({SIGUSR1});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &usr1, nullptr) == 0);
    CHECK(pthread_kill(pthread_self(), SIGUSR1) == 0);
    REQUIRE(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr) == 0);
    // Blocked once more so that a SIGUSR1 kept from before would show as pending. The empty set
    // proves that unblocking dropped it.
    REQUIRE(pthread_sigmask(SIG_BLOCK, &usr1, nullptr) == 0);
    CHECK(pending_now() == st::set_of({}));
    REQUIRE(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr) == 0);

    // Another thread that neither blocks nor waits cannot be interrupted.
    unblocked_target u;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, idle_unblocked, &u) == 0);
    REQUIRE(u.ready.wait());
    // The runtime runs an action in the thread that raises the signal, so it offers no way to run
    // one in t.
    CHECK(pthread_kill(t, SIGTERM) == EINVAL);
    CHECK(pthread_kill(t, SIGUSR1) == EINVAL);
    // Number 0 sends nothing and just asks whether the thread is there.
    CHECK(pthread_kill(t, 0) == 0);
    u.done.raise();
    REQUIRE(qc::join_within(t, nullptr) == 0);
    // After the join there is no such thread, and the answer changes from EINVAL to ESRCH.
    CHECK(pthread_kill(t, SIGUSR1) == ESRCH);

    REQUIRE(pthread_sigmask(SIG_SETMASK, &start, nullptr) == 0);
}

TEST_CASE("SIGKILL and SIGSTOP cannot be blocked, and sigprocmask is pthread_sigmask with errno") {
    sigset_t all, old, now;
    sigfillset(&all);
    // The full set is accepted, not refused: the two signals that cannot be blocked are quietly
    // left out of the mask.
    REQUIRE(sigprocmask(SIG_SETMASK, &all, &old) == 0);
    // Without a set the call changes nothing and reports the current mask, whatever how says.
    REQUIRE(sigprocmask(SIG_SETMASK, nullptr, &now) == 0);
    CHECK(sigismember(&now, SIGKILL) == 0);
    CHECK(sigismember(&now, SIGSTOP) == 0);
    CHECK(sigismember(&now, SIGUSR1) == 1);
    CHECK(sigismember(&now, QUORV_SIGSET_BITS) == 1);
    errno = 0;
    // 3 is none of the three ways. pthread_sigmask would return the error number; this function
    // returns -1 and puts it in errno.
    CHECK(sigprocmask(3, &all, nullptr) == -1);
    CHECK(errno == EINVAL);
    REQUIRE(sigprocmask(SIG_SETMASK, &old, nullptr) == 0);
}

TEST_CASE("the signal numbers the runtime lacks are its free numbers, apart from its own") {
    const int runtime[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGBREAK, SIGABRT};
    const int added[] = {SIGHUP,  SIGQUIT, SIGTRAP, SIGKILL, SIGBUS,  SIGSYS,   SIGPIPE, SIGALRM,
                         SIGUSR1, SIGUSR2, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP,  SIGTTIN, SIGTTOU,
                         SIGURG,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH};
    sigset_t seen = st::set_of({});
    for (int r : runtime) {
        sigaddset(&seen, r);
    }
    for (int a : added) {
        CAPTURE(a);
        CHECK(a >= 1);
        CHECK(a <= 32);  // in a set on both machines
        // Tested before the number is added, so seen holds the runtime's numbers and the added
        // ones so far. That catches a clash with either group.
        CHECK(sigismember(&seen, a) == 0);
        sigaddset(&seen, a);
        CHECK((signal(a, SIG_DFL) == SIG_ERR));  // the runtime knows none of them
    }
    for (int a : {SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM}) {
        // Programs often size tables by NSIG and index them by signal number, so these six have to
        // lie below it.
        CHECK(a < NSIG);
    }
}

TEST_CASE("signal functions given bad input") {
    struct row {
        const char *call;
        // Lambdas without captures convert to this plain pointer type. That is why the set they
        // share is a static variable: they can use it without capturing it.
        int (*run)();
        int expected;  // an error number, or -errno for the -1/errno functions
    };
    static sigset_t s;
    s = st::set_of({SIGUSR1});
    // Functions that return the error itself give EINVAL, while those that return -1 and set errno
    // are turned into -EINVAL, so a function reporting in the wrong style fails its row. The last
    // two rows fix the order of checks: with a null thread, a good number gives ESRCH but a bad
    // one gives EINVAL, so the number is looked at first.
    const row rows[] = {
        {"sigwait(null set)", [] { int n; return sigwait(nullptr, &n); }, EINVAL},
        {"sigwait(null result)", [] { return sigwait(&s, nullptr); }, EINVAL},
        {"sigwaitinfo(null set)",
         [] { int rc = sigwaitinfo(nullptr, nullptr); return rc == -1 ? -errno : rc; }, -EINVAL},
        {"sigtimedwait(null set)",
         [] {
             // The timeout is a good one, so the null set is the sole reason to refuse.
             timespec t = {0, 0};
             int rc = sigtimedwait(nullptr, nullptr, &t);
             return rc == -1 ? -errno : rc;
         },
         -EINVAL},
        {"sigtimedwait(tv_nsec -1)",
         [] {
             timespec t = {0, -1};
             int rc = sigtimedwait(&s, nullptr, &t);
             return rc == -1 ? -errno : rc;
         },
         -EINVAL},
        {"sigtimedwait(tv_nsec 1000000000)",
         [] {
             // One more than 999999999, the largest count of nanoseconds that is valid.
             timespec t = {0, 1000000000L};
             int rc = sigtimedwait(&s, nullptr, &t);
             return rc == -1 ? -errno : rc;
         },
         -EINVAL},
        {"sigtimedwait(tv_sec -1)",
         [] {
             // The timeout is a length of time, so a negative one is malformed and gives EINVAL,
             // not the EAGAIN of a timeout that ran out.
             timespec t = {-1, 0};
             int rc = sigtimedwait(&s, nullptr, &t);
             return rc == -1 ? -errno : rc;
         },
         -EINVAL},
        {"sigpending(null)", [] { int rc = sigpending(nullptr); return rc == -1 ? -errno : rc; }, -EINVAL},
        {"sigprocmask(how 7)",
         [] { int rc = sigprocmask(7, &s, nullptr); return rc == -1 ? -errno : rc; }, -EINVAL},
        {"pthread_kill(self, -1)", [] { return pthread_kill(pthread_self(), -1); }, EINVAL},
        {"pthread_kill(self, past the set)",
         [] { return pthread_kill(pthread_self(), QUORV_SIGSET_BITS + 1); }, EINVAL},
        {"pthread_kill(null, SIGUSR1)", [] { return pthread_kill(nullptr, SIGUSR1); }, ESRCH},
        {"pthread_kill(null, past the set)", [] { return pthread_kill(nullptr, 1000); }, EINVAL},
    };
    for (const row &r : rows) {
        CAPTURE(doctest::String(r.call));
        // Cleared before each row, so a call that returned -1 without setting errno would give 0
        // and not match.
        errno = 0;
        CHECK(r.run() == r.expected);
    }
    // None of the refused calls left a signal behind on this thread.
    CHECK(pending_now() == st::set_of({}));
}
