// Ways out of a thread: returning, pthread_exit from nested calls, a
// cleanup handler that itself exits, adopted threads and threads without
// a record. Order at the end: cleanup handlers innermost first, then key
// destructors, then the record's release (detached threads).
#include "doctest.h"
#include "test_cancel_util.h"
#include "frame/frame.h"

#include <stdint.h>
#include <string.h>

namespace {

// What happened in a thread, in order, as one letter per event.
struct event_log {
    // Holds up to 63 letters and a terminating zero; letters beyond that are counted in length but
    // not stored.
    char text[64];
    volatile LONG length;
    // The interlocked increment gives each event its own slot, and i is the length before this
    // event. With i = 62 the letter goes to text[62] and the zero to text[63]; from i = 63 on only
    // length grows.
    void add(char c) {
        LONG i = InterlockedIncrement(&length) - 1;
        if (i < static_cast<LONG>(sizeof text) - 1) {
            text[i] = c;
            text[i + 1] = 0;
        }
    }
    // These are plain stores, so it belongs where no thread is logging: the tests clear before
    // they create their threads.
    void clear() {
        memset(text, 0, sizeof text);
        length = 0;
    }
};

event_log events;

// A cleanup handler whose argument is the letter itself, packed into the pointer by letter(). It
// is never dereferenced.
void note(void *letter) {
    events.add(static_cast<char>(reinterpret_cast<uintptr_t>(letter)));
}

void *letter(char c) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(c));
}

// Waits on the thread's own handle instead of joining, so a joinable thread's record stays in
// place and its exit_status can still be read afterwards. The handle belongs to the record and is
// not closed here. A null handle, a timeout after 30 seconds or a failed query gives false, and
// then code may be unset.
bool wait_thread(pthread_t t, DWORD *code) {
    HANDLE h = static_cast<HANDLE>(pthread_getw32threadhandle_np(t));
    if (h == nullptr || WaitForSingleObject(h, 30000) != WAIT_OBJECT_0) {
        return false;
    }
    return GetExitCodeThread(h, code) != 0;
}

// Two keys whose destructors log 'x' and 'y'; the thread stores under x
// first, so y's destructor runs first.
pthread_key_t key_x, key_y;

void destroy_x(void *) {
    events.add('x');
}
void destroy_y(void *) {
    events.add('y');
}

// Gives each user an empty log and two fresh keys. pthread_key_delete runs no destructors, so a
// thread must have ended before the fixture goes for its 'y' and 'x' to be logged.
struct keys_fixture {
    keys_fixture() {
        events.clear();
        REQUIRE(pthread_key_create(&key_x, destroy_x) == 0);
        REQUIRE(pthread_key_create(&key_y, destroy_y) == 0);
    }
    ~keys_fixture() {
        pthread_key_delete(key_x);
        pthread_key_delete(key_y);
    }
};

// Both values must be non-null, because a key's destructor is called only for a non-null value.
// Keep this order of stores, which the expected "yx" depends on.
void store_values() {
    pthread_setspecific(key_x, letter('X'));
    pthread_setspecific(key_y, letter('Y'));
}

// Called through a variable, so the compiler sees a way out of nested().
void (*volatile exit_thread)(void *) = pthread_exit;

// What the innermost of nested() does: exit, or reach a cancellation point
// with a request pending.
volatile LONG cancel_at_bottom = 0;

// Each level pushes its own letter before going deeper: 'a' at depth 0, 'b' at 1 and 'c' at 2. The
// way out is taken at depth 2 with all three handlers in place, so the handlers log "cba".
void nested(int depth) {
    pthread_cleanup_push(note, letter(static_cast<char>('a' + depth)));
    if (depth < 2) {
        nested(depth + 1);
    } else if (cancel_at_bottom != 0) {
        // Returns if no request is pending; the calls would then unwind normally and
        // exit_from_nested_calls would log '!'.
        pthread_testcancel();
    } else {
        exit_thread(reinterpret_cast<void *>(0x1234));
    }
    // Push and pop have to be paired in the same block. This one is reached only if the innermost
    // call comes back, and it then drops the handler without running it.
    pthread_cleanup_pop(0);
}

void *exit_from_nested_calls(void *) {
    store_values();
    nested(0);
    events.add('!');  // not reached
    return nullptr;
}

// The handler is popped with 0 before the return, so an 'h' in the log would mean that it ran
// although it was already removed.
void *return_after_storing(void *) {
    store_values();
    pthread_cleanup_push(note, letter('h'));
    pthread_cleanup_pop(0);
    return reinterpret_cast<void *>(5);
}

// Starts a second exit from inside a handler. Its 77 has to replace the 5 of the exit that may
// already be under way.
void exit_again(void *) {
    events.add('B');
    pthread_exit(reinterpret_cast<void *>(77));
}

// pthread_exit(5) runs 'C' first, then exit_again, which logs 'B' and exits with 77. The second
// exit must go on with the handler that is left, 'A', and not begin again at 'C'. No values are
// stored under the keys, so no destructor letters follow.
void *handler_exits_during_unwind(void *) {
    pthread_cleanup_push(note, letter('A'));
    pthread_cleanup_push(exit_again, nullptr);
    pthread_cleanup_push(note, letter('C'));
    pthread_exit(reinterpret_cast<void *>(5));
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    return nullptr;
}

// pthread_cleanup_pop(1) takes exit_again off the list and runs it. Its pthread_exit then finds
// only 'A' left, which gives "BA".
void *handler_exits_during_pop(void *) {
    pthread_cleanup_push(note, letter('A'));
    pthread_cleanup_push(exit_again, nullptr);
    pthread_cleanup_pop(1);
    events.add('!');  // not reached
    pthread_cleanup_pop(0);
    return nullptr;
}

// Keep pthread_exit as the first library call in here, since others, such as pthread_self, can
// give a foreign thread a record.
unsigned __stdcall exit_without_record(void *) {
    pthread_exit(reinterpret_cast<void *>(123));
    events.add('!');
    return 0;
}

// Runs a routine once the main thread has had its chance to cancel the
// thread, in a thread made by pthread_create or by _beginthreadex.
struct handshake_run {
    void *(*routine)(void *);
    volatile pthread_t self = nullptr;
    qt::signal ready, go;
};

// self is stored before ready is raised, so the main thread can cancel it as soon as ready.wait()
// returns. The wait for go then holds the thread back until the request is pending, and it must
// not be a cancellation point itself, or the thread would end before the routine has pushed its
// handlers.
void *run_after_handshake(void *arg) {
    auto *run = static_cast<handshake_run *>(arg);
    run->self = pthread_self();
    run->ready.raise();
    run->go.wait();
    run->routine(nullptr);
    events.add('!');  // not reached by the routines below
    return nullptr;
}

struct gate {
    qt::signal go;
};

// The wait keeps the detached thread, and with it the record, alive while the test looks at
// detach_state and duplicates the handle.
void *wait_at_gate(void *arg) {
    static_cast<gate *>(arg)->go.wait();
    store_values();
    return reinterpret_cast<void *>(8);
}

}  // namespace

TEST_CASE_FIXTURE(keys_fixture, "pthread_exit from nested calls runs every handler innermost first, then the destructors") {
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, exit_from_nested_calls, nullptr) == 0);
    DWORD code = 0;
    REQUIRE(wait_thread(t, &code));
    CHECK(code == 0x1234);
    // The thread has ended but was neither joined nor detached, so its record still holds the full
    // pointer, while the exit code holds 32 bits.
    CHECK(t->exit_status == reinterpret_cast<void *>(0x1234));
    CHECK(doctest::String(events.text) == "cbayx");
}

TEST_CASE_FIXTURE(keys_fixture, "a routine that returns runs no handler, then the destructors") {
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, return_after_storing, nullptr) == 0);
    DWORD code = 0;
    REQUIRE(wait_thread(t, &code));
    CHECK(code == 5);
    CHECK(doctest::String(events.text) == "yx");
}

// doctest runs the case once for each SUBCASE, each time with a new fixture, so both start with an
// empty log and share the final check of the code.
TEST_CASE_FIXTURE(keys_fixture, "a handler that calls pthread_exit makes no handler run twice") {
    pthread_t t;
    DWORD code = 0;
    SUBCASE("during the unwind") {
        REQUIRE(pthread_create(&t, nullptr, handler_exits_during_unwind, nullptr) == 0);
        REQUIRE(wait_thread(t, &code));
        CHECK(doctest::String(events.text) == "CBA");
    }
    SUBCASE("from pthread_cleanup_pop") {
        REQUIRE(pthread_create(&t, nullptr, handler_exits_during_pop, nullptr) == 0);
        REQUIRE(wait_thread(t, &code));
        CHECK(doctest::String(events.text) == "BA");
    }
    // The last pthread_exit gives the status.
    CHECK(code == 77);
}

TEST_CASE_FIXTURE(keys_fixture, "a detached thread releases its own record when it ends") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    gate g;
    pthread_t t;
    REQUIRE(pthread_create(&t, &attr, wait_at_gate, &g) == 0);
    pthread_attr_destroy(&attr);
    CHECK(t->detach_state == PTHREAD_CREATE_DETACHED);
    // The record's own handle goes with the release; keep one of ours.
    HANDLE h = nullptr;
    REQUIRE(DuplicateHandle(GetCurrentProcess(), pthread_getw32threadhandle_np(t),
                            GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS));
    g.go.raise();
    REQUIRE(WaitForSingleObject(h, 30000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    CHECK(code == 8);
    CHECK(doctest::String(events.text) == "yx");
    // Signal 0 sends nothing and only asks whether t names a thread. ESRCH shows that the record
    // was released by the ending thread, as nobody joined it.
    CHECK(pthread_kill(t, 0) == ESRCH);
    // Reads the record after its release, which relies on released records staying allocated for
    // reuse.
    CHECK(t->spare_next != nullptr);  // on the spare list
}

TEST_CASE("threads made or not by pthread_create end alike: handlers innermost first, each once, then destructors") {
    struct way_out {
        const char *name;
        void *(*routine)(void *);
        bool cancelled;  // a request is pending before the routine runs
        const char *events;
        uintptr_t status;
    };
    const way_out ways[] = {
        {"pthread_exit from nested calls", exit_from_nested_calls, false, "cbayx", 0x1234},
        {"cancelled at a cancellation point in nested calls", exit_from_nested_calls, true,
         "cbayx", reinterpret_cast<uintptr_t>(PTHREAD_CANCELED)},
        {"a handler that calls pthread_exit during the unwind", handler_exits_during_unwind,
         false, "CBA", 77},
    };
    // Two kinds of thread times three ways out make six runs, and both kinds must give the same
    // log and status.
    for (bool foreign : {false, true}) {
        for (const way_out &way : ways) {
            CAPTURE(foreign);
            CAPTURE(doctest::String(way.name));
            // Made anew in each run, so no letters carry over. Being declared before run and t, it
            // is destroyed after them.
            keys_fixture keys;
            // Set before the thread starts, so nested() finds its way out already chosen.
            cancel_at_bottom = way.cancelled ? 1 : 0;
            handshake_run run;
            run.routine = way.routine;
            qc::any_thread t;
            REQUIRE(t.start(foreign, run_after_handshake, &run));
            REQUIRE(run.ready.wait());
            if (way.cancelled) {
                // Sent between ready and go: the thread is known by now, and the request is
                // pending before the routine's first line.
                CHECK(pthread_cancel(run.self) == 0);
            }
            run.go.raise();
            void *value = nullptr;
            CHECK(t.finish(&value) == 0);
            CHECK(value == reinterpret_cast<void *>(way.status));
            CHECK(doctest::String(events.text) == way.events);
        }
    }
    // Leaves nested() on its pthread_exit path for the other cases that use it.
    cancel_at_bottom = 0;
}

namespace {
pthread_key_t testing_key;

// The 'e' is logged only if pthread_testcancel returns. A destructor that acted on the pending
// request would leave the log at "d".
void destroy_with_testcancel(void *) {
    events.add('d');
    pthread_testcancel();
    events.add('e');
}

void *return_with_request_pending(void *arg) {
    static_cast<gate *>(arg)->go.wait();  // not a cancellation point
    pthread_setspecific(testing_key, letter('v'));
    return reinterpret_cast<void *>(5);
}
}  // namespace

TEST_CASE("a request still pending when the routine returns is not acted on by a destructor") {
    events.clear();
    REQUIRE(pthread_key_create(&testing_key, destroy_with_testcancel) == 0);
    gate g;
    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, return_with_request_pending, &g) == 0);
    // Sent while the routine is held at the gate, so the request is certain to be pending when it
    // returns 5.
    REQUIRE(pthread_cancel(t) == 0);
    g.go.raise();
    HANDLE h = static_cast<HANDLE>(pthread_getw32threadhandle_np(t));
    REQUIRE(WaitForSingleObject(h, 20000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CHECK(code == 5);
    CHECK(doctest::String(events.text) == "de");
    pthread_key_delete(testing_key);
}

TEST_CASE("a thread without a record ends at once in pthread_exit") {
    events.clear();
    HANDLE h = qt::start_raw(exit_without_record, nullptr);
    REQUIRE(WaitForSingleObject(h, 30000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    CHECK(code == 123);
    // length also counts letters that did not fit, so 0 means that nothing was logged, neither by
    // a handler or destructor nor by the '!' after pthread_exit.
    CHECK(events.length == 0);
}

TEST_CASE("exit and cancellation use no exception services") {
    CHECK(quorv_get_exception_services_code() == 0);
}
