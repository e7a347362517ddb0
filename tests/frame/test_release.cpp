// Record release and thread detach: a thread's end gives its record back
// with its destructors run and its record slot cleared; records are
// recycled, a stale pthread_t is invalid until its record is reused, and a
// steady stream of threads makes no new records, locks or handles.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "tsd/tsd.h"

#include <errno.h>
#include <set>

namespace {

volatile LONG calls = 0;
volatile DWORD called_in = 0;
void count_call(void *) {
    InterlockedIncrement(&calls);
    called_in = GetCurrentThreadId();
}

// The record key's slot, found white-box as the one slot that holds the
// calling thread's record.
DWORD record_slot(pthread_t self) {
    DWORD found = TLS_OUT_OF_INDEXES;
    DWORD last_error = GetLastError();
    for (DWORD i = 0; i < 64 + 1024; ++i) {
        if (TlsGetValue(i) == self) {
            found = found == TLS_OUT_OF_INDEXES ? i : TLS_OUT_OF_INDEXES - 1;
        }
    }
    SetLastError(last_error);
    return found;
}

bool on_spare_list(pthread_t record) {
    return record->spare_next != nullptr && record->thread_handle == nullptr &&
           record->key_binding_head == nullptr;
}

pthread_key_t key;
int value;

struct fixture {
    fixture() {
        static bool installed = false;
        if (!installed) {
            fault::install();
            installed = true;
        }
        pthread_self();
        calls = 0;
        called_in = 0;
        REQUIRE(pthread_key_create(&key, count_call) == 0);
    }
    ~fixture() { pthread_key_delete(key); }
};

struct detach_probe {
    pthread_t self = nullptr;
    DWORD id = 0;
    DWORD slot = TLS_OUT_OF_INDEXES;
    LONG calls_before = -1, calls_after = -1;
    void *slot_after = reinterpret_cast<void *>(1);
    bool released = false;
    int detach_result = 0;
    pthread_t again = nullptr;
    // joinable case
    bool kept = false;
};

unsigned __stdcall detach_early(void *arg) {
    auto *p = static_cast<detach_probe *>(arg);
    p->id = GetCurrentThreadId();
    p->self = pthread_self();
    pthread_setspecific(key, &value);
    p->slot = record_slot(p->self);
    p->calls_before = calls;
    p->detach_result = pthread_win32_thread_detach_np();
    p->calls_after = calls;
    p->slot_after = p->slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(p->slot);
    p->released = on_spare_list(p->self);
    // A later call adopts the thread afresh, with nothing bound.
    p->again = pthread_self();
    return 0;
}

unsigned __stdcall detach_while_joinable(void *arg) {
    auto *p = static_cast<detach_probe *>(arg);
    p->id = GetCurrentThreadId();
    p->self = pthread_self();
    pthread_setspecific(key, &value);
    p->slot = record_slot(p->self);
    // As a thread made joinable by pthread_create would be.
    p->self->detach_state = PTHREAD_CREATE_JOINABLE;
    pthread_win32_thread_detach_np();
    p->kept = calls == 0 && p->self->spare_next == nullptr && p->self->key_binding_head != nullptr &&
              TlsGetValue(p->slot) == p->self && p->self->state != QUORV_THREAD_ENDING;
    p->self->detach_state = PTHREAD_CREATE_DETACHED;
    return 0;
}

unsigned __stdcall use_library(void *arg) {
    auto *p = static_cast<detach_probe *>(arg);
    p->id = GetCurrentThreadId();
    p->self = pthread_self();
    pthread_setspecific(key, &value);
    return 0;
}

unsigned __stdcall never_call_library(void *) {
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "thread detach releases the record, runs the destructors in the thread and clears its slot") {
    detach_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(detach_early, &p)));
    REQUIRE(p.self != nullptr);
    CHECK(p.slot < TLS_OUT_OF_INDEXES - 1);
    CHECK(p.detach_result == 1);
    CHECK(p.calls_before == 0);
    CHECK(p.calls_after == 1);
    CHECK(called_in == p.id);
    CHECK(p.slot_after == nullptr);
    CHECK(p.released);
    // The fresh record had no binding: its release at the thread's end
    // called nothing more.
    CHECK(p.again != nullptr);
    CHECK(calls == 1);
}

TEST_CASE_FIXTURE(fixture, "the loader's thread detach releases an adopted record; a joinable one is left for its joiner") {
    detach_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(use_library, &p)));
    CHECK(calls == 1);
    CHECK(called_in == p.id);
    CHECK(on_spare_list(p.self));

    calls = 0;
    detach_probe j;
    REQUIRE(qt::join_raw(qt::start_raw(detach_while_joinable, &j)));
    CHECK(j.kept);
    CHECK(calls == 1);   // released at its end, once it was detached again
}

TEST_CASE_FIXTURE(fixture, "a thread that never calls the library gets no record" *
                           doctest::skip(!fault::available)) {
    LONG events = fault::S().calls[fault::t_CreateEventA];
    LONG duplicates = fault::S().calls[fault::t_DuplicateHandle];
    fault::snapshot before = fault::live();
    REQUIRE(qt::join_raw(qt::start_raw(never_call_library, nullptr)));
    CHECK(fault::S().calls[fault::t_CreateEventA] == events);
    CHECK(fault::S().calls[fault::t_DuplicateHandle] == duplicates);
    CHECK(fault::live() == before);
}

namespace {

struct parked {
    pthread_t self = nullptr;
    int kill_self = -1;
    qt::signal ready, finish;
};

unsigned __stdcall adopt_and_park(void *arg) {
    auto *p = static_cast<parked *>(arg);
    p->self = pthread_self();
    p->kill_self = pthread_kill(p->self, 0);
    p->ready.raise();
    p->finish.wait();
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "after release a pthread_t is invalid until its record names a new thread") {
    detach_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(use_library, &p)));
    pthread_t old = p.self;
    CHECK(pthread_kill(old, 0) == ESRCH);
    CHECK(pthread_kill(old, 9) == ESRCH);

    parked next;
    HANDLE t = qt::start_raw(adopt_and_park, &next);
    REQUIRE(next.ready.wait());
    CHECK(pthread_equal(next.self, old) == 1);   // the last record released is the first reused
    CHECK(next.kill_self == 0);
    CHECK(pthread_kill(old, 0) == 0);
    next.finish.raise();
    REQUIRE(qt::join_raw(t));
    CHECK(pthread_kill(old, 0) == ESRCH);
}

namespace {

struct churn {
    pthread_t self = nullptr;
    bool locks_made = false;
    HANDLE ready = nullptr;
    HANDLE go = nullptr;
};

// Uses the library the way a thread's life does: its record, a value with
// a destructor, and both of its record's locks made (as a priority change
// and a cancel would make them).
unsigned __stdcall live_a_little(void *arg) {
    auto *c = static_cast<churn *>(arg);
    c->self = pthread_self();
    pthread_setspecific(key, &value);
    c->locks_made = pthread_mutex_lock(&c->self->priority_lock) == 0 &&
                    pthread_mutex_unlock(&c->self->priority_lock) == 0 &&
                    pthread_mutex_lock(&c->self->cancel_guard) == 0 &&
                    pthread_mutex_unlock(&c->self->cancel_guard) == 0;
    // All of a round's threads live at once, so a round needs as many
    // records as it has threads, every time.
    SetEvent(c->ready);
    WaitForSingleObject(c->go, INFINITE);
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "records are recycled: a steady stream of threads makes no records, locks or handles" *
                           doctest::skip(!fault::available)) {
    constexpr int width = 4;
    HANDLE ready[width];
    for (HANDLE &h : ready) {
        h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto round = [&](std::set<pthread_t> &seen, bool &all_ok) {
        churn c[width];
        HANDLE t[width];
        ResetEvent(go);
        for (int i = 0; i < width; ++i) {
            c[i].ready = ready[i];
            c[i].go = go;
            t[i] = qt::start_raw(live_a_little, &c[i]);
        }
        all_ok = WaitForMultipleObjects(width, ready, TRUE, 30000) == WAIT_OBJECT_0 && all_ok;
        SetEvent(go);
        for (int i = 0; i < width; ++i) {
            all_ok = qt::join_raw(t[i]) && c[i].locks_made && all_ok;
            seen.insert(c[i].self);
        }
    };
    std::set<pthread_t> seen;
    bool all_ok = true;
    for (int i = 0; i < 3; ++i) {
        round(seen, all_ok);   // warm up: as many records as threads at once
    }
    // The key keeps one binding per ended thread until it is deleted: use a
    // fresh key for the measured rounds and delete it before comparing.
    pthread_key_delete(key);
    REQUIRE(pthread_key_create(&key, count_call) == 0);
    fault::snapshot before = fault::live();
    DWORD handles_before = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_before);
    size_t records_before = seen.size();
    calls = 0;

    constexpr int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        round(seen, all_ok);
    }
    pthread_key_delete(key);
    REQUIRE(pthread_key_create(&key, count_call) == 0);

    DWORD handles_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_after);
    fault::snapshot after = fault::live();
    CHECK(all_ok);
    CHECK(calls == rounds * width);
    CHECK(seen.size() == records_before);
    CHECK(records_before == width);
    CHECK(after.blocks == before.blocks);
    CHECK(after.handles == before.handles);
    CHECK(handles_after == handles_before);
    CloseHandle(go);
    for (HANDLE h : ready) {
        CloseHandle(h);
    }
}
