// pthread_join and pthread_detach: exit status, refusals, join as a
// cancellation point, concurrent joins, detach of an ended thread, and
// what becomes of the records.
#include "test_cancel_util.h"

#include <doctest.h>
#include <errno.h>
#include <process.h>
#include <stdint.h>

#include <vector>

namespace {

// Packs a number into a status. Negative values are sign-extended, so status(-7) has all the upper
// bits of the word set.
void *status(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

void *return_arg(void *arg) {
    return arg;
}

// Called with 5, it goes down through 4, 3, 2 and 1 and exits at 0, so pthread_exit has six frames
// of this function to leave behind. The return for negative depths is not taken from there.
void nested_exit(int depth, void *v) {
    if (depth < 0) {
        return;
    }
    if (depth == 0) {
        pthread_exit(v);
    }
    nested_exit(depth - 1, v);
}

void *exit_deep(void *arg) {
    nested_exit(5, arg);
    return nullptr;
}

// Ends the OS thread on the spot with exit code 3. Join must not report that 3 as a status, since
// the library's own ending never stored one.
void *end_os_thread_at_once(void *) {
    _endthreadex(3);
    return nullptr;
}

// The request stays pending until pthread_testcancel acts on it. A status of 1 would mean that the
// thread got past that point.
void *cancel_self(void *) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
    return status(1);
}

// Holds until its event is set, then returns 42.
struct gate {
    // A manual-reset event, closed at first. Once set it stays open, so a thread that reaches its
    // wait late still passes.
    HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~gate() { CloseHandle(open); }
};

// The result of the wait is not looked at: after 30 seconds the thread goes on and returns 42 even
// if nobody opened the gate.
void *wait_gate(void *arg) {
    WaitForSingleObject(static_cast<gate *>(arg)->open, 30000);
    return status(42);
}

}  // namespace

TEST_CASE("join yields the exit status however the thread ended") {
    struct row {
        const char *name;
        void *(*routine)(void *);
        void *arg;
        void *expect;
    };
    // Every bit of the word set in some row: on x86-64 the OS exit code
    // holds only the low half of a status.
    void *const wide = reinterpret_cast<void *>(~uintptr_t(0) / 3 * 2 + 1);  // 0xaa..ab
    // A status cut to its low 32 bits would come back as 0x00000000aaaaaaab on x86-64 instead of
    // 0xaaaaaaaaaaaaaaab, and fail both rows that use wide.
    const row rows[] = {
        {"returned", return_arg, status(1234), status(1234)},
        {"returned null", return_arg, nullptr, nullptr},
        {"returned a value filling the word", return_arg, wide, wide},
        {"pthread_exit from nested calls", exit_deep, status(-7), status(-7)},
        {"pthread_exit with a value filling the word", exit_deep, wide, wide},
        {"cancelled", cancel_self, nullptr, PTHREAD_CANCELED},
        // Nothing of the library's ran at its end: it left no status.
        {"ended by the runtime behind the library's back", end_os_thread_at_once, nullptr,
         nullptr},
    };
    for (const row &r : rows) {
        CAPTURE(r.name);
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, r.routine, r.arg) == 0);
        // Starts as 99 so that a join which succeeds without storing a status is noticed, also in
        // the rows that expect null.
        void *value = status(99);
        CHECK(qc::join_within(t, &value) == 0);
        CHECK(value == r.expect);
    }
}

namespace {

// rc starts at -1, which stands for a join that has not returned; the joins tested here give 0 or
// a positive error number.
struct joiner {
    pthread_t target = nullptr;
    qt::signal ready;
    volatile LONG rc = -1;
    void *value = nullptr;
};

// ready is raised just before the join, so it means "about to join". A test that needs the thread
// blocked inside has to allow some time after it.
void *join_target(void *arg) {
    auto *j = static_cast<joiner *>(arg);
    j->ready.raise();
    j->rc = pthread_join(j->target, &j->value);
    return nullptr;
}

void *join_self(void *arg) {
    auto *j = static_cast<joiner *>(arg);
    j->rc = pthread_join(pthread_self(), nullptr);
    return nullptr;
}

}  // namespace

TEST_CASE("join refuses the caller itself, detached and adopted threads, and a second join") {
    // The main thread's record is also detached, yet the answer is EDEADLK and not EINVAL: joining
    // oneself is told apart first.
    CHECK(pthread_join(pthread_self(), nullptr) == EDEADLK);
    CHECK(pthread_join(nullptr, nullptr) == ESRCH);

    joiner self_joiner;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, join_self, &self_joiner) == 0);
    CHECK(qc::join_within(t, nullptr) == 0);
    CHECK(self_joiner.rc == EDEADLK);

    // The main thread's record was adopted: detached, so not joinable.
    joiner main_joiner;
    main_joiner.target = pthread_self();
    REQUIRE(pthread_create(&t, nullptr, join_target, &main_joiner) == 0);
    CHECK(qc::join_within(t, nullptr) == 0);
    CHECK(main_joiner.rc == EINVAL);

    gate g;
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    // The gate keeps the thread running, so both refusals below come from its detached state and
    // not from a released record.
    REQUIRE(pthread_create(&t, &attr, wait_gate, &g) == 0);
    pthread_attr_destroy(&attr);
    CHECK(pthread_join(t, nullptr) == EINVAL);
    CHECK(pthread_detach(t) == EINVAL);
    SetEvent(g.open);

    // Joined with a null value pointer: released all the same.
    REQUIRE(pthread_create(&t, nullptr, return_arg, nullptr) == 0);
    CHECK(qc::join_within(t, nullptr) == 0);
    // These checks must come before another pthread_create, which could take over the released
    // record and make t valid again.
    CHECK(pthread_kill(t, 0) == ESRCH);
    CHECK(pthread_join(t, nullptr) == ESRCH);
    CHECK(pthread_detach(t) == ESRCH);
    CHECK(pthread_cancel(t) == ESRCH);
}

TEST_CASE("a joined thread's record goes to the next thread created") {
    pthread_t first, second;
    REQUIRE(pthread_create(&first, nullptr, return_arg, nullptr) == 0);
    REQUIRE(qc::join_within(first, nullptr) == 0);
    CHECK(pthread_kill(first, 0) == ESRCH);
    // Created right after the join, so the record just released is the next one handed out.
    REQUIRE(pthread_create(&second, nullptr, return_arg, status(2)) == 0);
    CHECK(second == first);
    CHECK(pthread_kill(first, 0) == 0);  // the old pthread_t names the new thread
    void *value = nullptr;
    CHECK(qc::join_within(second, &value) == 0);
    // The first thread returned null, so 2 shows that the reused record carries the second
    // thread's status.
    CHECK(value == status(2));
}

TEST_CASE("join is a cancellation point; the target stays joinable") {
    gate g;
    pthread_t target, j;
    REQUIRE(pthread_create(&target, nullptr, wait_gate, &g) == 0);
    joiner jn;
    jn.target = target;
    REQUIRE(pthread_create(&j, nullptr, join_target, &jn) == 0);
    REQUIRE(jn.ready.wait());
    Sleep(20);  // let it block in the join
    // If j has not yet reached the join after the sleep, the request stays pending and is acted on
    // once it gets there, so the outcome is the same.
    CHECK(pthread_cancel(j) == 0);
    void *value = nullptr;
    REQUIRE(qc::join_within(j, &value) == 0);
    CHECK(value == PTHREAD_CANCELED);
    CHECK(jn.rc == -1);  // never returned
    SetEvent(g.open);
    // Works only if the cancelled join gave up its claim on the target; otherwise this one would
    // be refused with EINVAL.
    CHECK(qc::join_within(target, &value) == 0);
    CHECK(value == status(42));
}

namespace {

struct raw_joiner {
    pthread_t target = nullptr;
    volatile pthread_t self = nullptr;
    qt::signal ready;
};

// self is stored before ready is raised, because the test cancels through it. The return value 0
// marks a join that came back.
unsigned __stdcall raw_join(void *arg) {
    auto *j = static_cast<raw_joiner *>(arg);
    j->self = pthread_self();
    j->ready.raise();
    pthread_join(j->target, nullptr);
    return 0;
}

}  // namespace

// Such a thread runs no cleanup handlers when cancelled, so the join must
// give its claim back before it unwinds, not in a handler.
TEST_CASE("a join cancelled in a thread the library did not create leaves the target joinable") {
    gate g;
    pthread_t target;
    REQUIRE(pthread_create(&target, nullptr, wait_gate, &g) == 0);
    raw_joiner j;
    j.target = target;
    HANDLE h = qt::start_raw(raw_join, &j);
    REQUIRE(h != nullptr);
    REQUIRE(j.ready.wait());
    Sleep(20);
    CHECK(pthread_cancel(j.self) == 0);
    // raw_join would have ended with 0 if its join had returned, so 0xFFFFFFFF shows that the
    // cancellation ended the thread inside it.
    CHECK(qc::raw_exit_code(h) == 0xFFFFFFFFu);
    SetEvent(g.open);
    void *value = nullptr;
    CHECK(qc::join_within(target, &value) == 0);
    CHECK(value == status(42));
}

TEST_CASE("two concurrent joins: one gets the status, the other an error") {
    for (int round = 0; round < 40; ++round) {
        CAPTURE(round);
        gate g;
        pthread_t target, a, b;
        REQUIRE(pthread_create(&target, nullptr, wait_gate, &g) == 0);
        joiner ja, jb;
        ja.target = jb.target = target;
        REQUIRE(pthread_create(&a, nullptr, join_target, &ja) == 0);
        REQUIRE(pthread_create(&b, nullptr, join_target, &jb) == 0);
        REQUIRE(ja.ready.wait());
        REQUIRE(jb.ready.wait());
        // Odd rounds give both joins 2 ms to reach the target while it is still running. Even
        // rounds open the gate at once, so a join may also arrive when the target has ended or is
        // already released.
        if (round % 2 != 0) {
            Sleep(2);
        }
        SetEvent(g.open);
        CHECK(qc::join_within(a, nullptr) == 0);
        CHECK(qc::join_within(b, nullptr) == 0);
        // If a did not get 0, b is taken as the winner and must prove it below. Two successes fail
        // as well, because the loser's rc would then be 0.
        joiner *winner = ja.rc == 0 ? &ja : &jb;
        joiner *loser = ja.rc == 0 ? &jb : &ja;
        CHECK(winner->rc == 0);
        CHECK(winner->value == status(42));
        // Refused while the other waits (EINVAL), or too late (ESRCH).
        CHECK((loser->rc == EINVAL || loser->rc == ESRCH));
        CHECK(pthread_kill(target, 0) == ESRCH);
    }
}

TEST_CASE("detach: twice on a running thread, and on a thread that has already ended") {
    gate g;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, wait_gate, &g) == 0);
    CHECK(pthread_detach(t) == 0);
    CHECK(pthread_detach(t) == EINVAL);
    CHECK(pthread_join(t, nullptr) == EINVAL);
    HANDLE h = nullptr;
    // The detached thread's own handle goes away with its record, so the wait for its end needs a
    // duplicate.
    REQUIRE(DuplicateHandle(GetCurrentProcess(), pthread_getw32threadhandle_np(t),
                            GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS));
    SetEvent(g.open);
    REQUIRE(WaitForSingleObject(h, 20000) == WAIT_OBJECT_0);
    CloseHandle(h);
    CHECK(pthread_kill(t, 0) == ESRCH);  // released itself

    // Ended as a joinable thread: detach releases record and handle.
    pthread_t ended;
    REQUIRE(pthread_create(&ended, nullptr, return_arg, nullptr) == 0);
    // Waiting on the handle does not join: the thread is over, but its record still waits for a
    // join or detach.
    REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(ended), 20000) == WAIT_OBJECT_0);
    CHECK(pthread_detach(ended) == 0);
    CHECK(pthread_kill(ended, 0) == ESRCH);
    pthread_t next;
    REQUIRE(pthread_create(&next, nullptr, return_arg, nullptr) == 0);
    // Getting the same record back shows that the detach released it for reuse.
    CHECK(next == ended);
    CHECK(qc::join_within(next, nullptr) == 0);

    // Ended by the runtime directly, never reaching the library's ending.
    REQUIRE(pthread_create(&ended, nullptr, end_os_thread_at_once, nullptr) == 0);
    REQUIRE(WaitForSingleObject(pthread_getw32threadhandle_np(ended), 20000) == WAIT_OBJECT_0);
    // The thread never ran the code that would store its end in the record, so the detach has to
    // find out that it is over and release the record itself.
    CHECK(pthread_detach(ended) == 0);
    CHECK(pthread_kill(ended, 0) == ESRCH);
}

TEST_CASE("detach racing the end of the thread releases every record exactly once") {
    // A set, because records are reused and the same pthread_t can turn up in many of the 200
    // rounds.
    std::set<pthread_t> seen;
    std::vector<HANDLE> ends;
    for (int i = 0; i < 200; ++i) {
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, return_arg, nullptr) == 0);
        HANDLE h = nullptr;
        REQUIRE(DuplicateHandle(GetCurrentProcess(), pthread_getw32threadhandle_np(t),
                                GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS));
        ends.push_back(h);
        seen.insert(t);
        // Shifts the race: i = 0 detaches at once, i = 1 gives up the time slice first, i = 2
        // sleeps for 1 ms. Either the detach finds a running thread, which then releases its own
        // record, or an ended one, which the detach releases. Both must return 0.
        if (i % 3 == 1) {
            Sleep(0);
        } else if (i % 3 == 2) {
            Sleep(1);
        }
        CHECK(pthread_detach(t) == 0);
    }
    // The records can be counted only after each thread has ended, since a thread detached while
    // running releases its record at its very end.
    for (HANDLE h : ends) {
        CHECK(WaitForSingleObject(h, 20000) == WAIT_OBJECT_0);
        CloseHandle(h);
    }
    qc::check_records_came_back(seen);
}
