// The console's events as signals. The library registers its handler with
// the console the first time a thread blocks or waits for SIGINT, SIGBREAK
// or SIGTERM; the registration is caught here (through the library's import
// of SetConsoleCtrlHandler) and the handler called as the console would,
// so no real event is sent to this or any other process.
#include "doctest.h"
#include "quorv_test.h"
#include "test_signal_support.h"
#include "test_cancel_util.h"
#include "fault.h"

#include <errno.h>
#include <signal.h>

#include <initializer_list>

namespace {

using handler_fn = BOOL(WINAPI *)(DWORD);
handler_fn registered = nullptr;
volatile LONG registrations = 0;

BOOL WINAPI catch_registration(handler_fn handler, BOOL add) {
    if (add) {
        registered = handler;
        InterlockedIncrement(&registrations);
    }
    return TRUE;
}

struct unblocking_thread {
    qt::signal ready, done;
    int waited_for = 0;
    int taken = 0;
    int code = 0;
};

// A thread that blocks nothing, then waits for SIGBREAK.
void *wait_unblocked(void *arg) {
    auto *u = static_cast<unblocking_thread *>(arg);
    sigset_t none = st::set_of({});
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    u->ready.raise();
    u->done.wait();
    sigset_t wanted = st::set_of({u->waited_for});
    siginfo_t info;
    u->taken = sigwaitinfo(&wanted, &info);
    u->code = info.si_code;
    return nullptr;
}

volatile LONG interrupts = 0;
void on_interrupt(int) {
    InterlockedIncrement(&interrupts);
    signal(SIGINT, on_interrupt);
}

}  // namespace

TEST_CASE("console events go to a thread that waits for them, or stay pending while every thread blocks them") {
    HMODULE dll = fault::library_module();
    void *original = nullptr;
    REQUIRE(fault::patch_import(dll, "kernel32.dll", "SetConsoleCtrlHandler",
                                reinterpret_cast<void *>(catch_registration), &original));
    // Nothing registered while no thread cares for the console's signals.
    sigset_t others = st::set_of({SIGUSR1});
    sigset_t start;
    REQUIRE(pthread_sigmask(SIG_SETMASK, &others, &start) == 0);
    CHECK(registrations == 0);

    // Blocking SIGINT registers the handler, once.
    const sigset_t interrupt = st::set_of({SIGINT});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) == 0);
    REQUIRE(registrations == 1);
    REQUIRE((registered != nullptr));
    const sigset_t term = st::set_of({SIGTERM});
    REQUIRE(pthread_sigmask(SIG_BLOCK, &term, nullptr) == 0);
    CHECK(registrations == 1);

    // Every live thread (this one) blocks SIGINT: Ctrl-C is kept for the
    // process, and a wait takes it as the console's.
    CHECK(registered(CTRL_C_EVENT) == TRUE);
    sigset_t pending;
    REQUIRE(sigpending(&pending) == 0);
    CHECK(pending == interrupt);
    siginfo_t info;
    timespec zero = {0, 0};
    CHECK(sigtimedwait(&interrupt, &info, &zero) == SIGINT);
    CHECK(info.si_code == SI_KERNEL);
    REQUIRE(sigpending(&pending) == 0);
    CHECK(pending == st::set_of({}));

    // Not an event the library turns into a signal: passed on.
    CHECK(registered(7) == FALSE);

    // A thread that blocks nothing: Ctrl-C goes where it went before
    // (passed on, to the runtime's handler or the system's), until that
    // thread waits for it.
    unblocking_thread u;
    u.waited_for = SIGBREAK;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, wait_unblocked, &u) == 0);
    REQUIRE(u.ready.wait());
    CHECK(registered(CTRL_C_EVENT) == FALSE);
    CHECK(registered(CTRL_BREAK_EVENT) == FALSE);
    u.done.raise();
    REQUIRE(st::wait_until_waiting(t));
    CHECK(registered(CTRL_BREAK_EVENT) == TRUE);
    REQUIRE(qc::join_within(t, nullptr) == 0);
    CHECK(u.taken == SIGBREAK);
    CHECK(u.code == SI_KERNEL);

    // Pending for the process when this thread unblocks it: delivered to
    // the runtime's handler before pthread_sigmask returns.
    interrupts = 0;
    REQUIRE((signal(SIGINT, on_interrupt) != SIG_ERR));
    CHECK(registered(CTRL_C_EVENT) == TRUE);
    CHECK(interrupts == 0);
    REQUIRE(pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr) == 0);
    CHECK(interrupts == 1);
    signal(SIGINT, SIG_DFL);
    REQUIRE(sigpending(&pending) == 0);
    CHECK(pending == st::set_of({}));

    REQUIRE(pthread_sigmask(SIG_SETMASK, &start, nullptr) == 0);
    void *ignored = nullptr;
    fault::patch_import(dll, "kernel32.dll", "SetConsoleCtrlHandler", original, &ignored);
}
