// Key destructors and thread-key bindings: the order and values of the
// calls at a thread's end, what destructors may do during the pass, key
// deletion before and after the threads end, and deletion racing the pass.
//
// Bindings are counted white-box through the library's import table: every
// block the binding allocator makes is tracked until it is freed, and a
// second free of one is caught (and not passed on). Every other way to get
// a block forgets that its address was freed before: linked statically,
// the library shares the table with the program, whose own blocks pass
// through the same hooks.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "tsd/tsd.h"

#include <set>
#include <vector>

namespace {

// ---------------------------------------------------------------- bindings

// The bookkeeping's own nodes come from the system heap, never through the
// hooks it serves: a hook that allocated through itself would change a set
// in the middle of changing it.
template <typename T>
struct system_heap {
    using value_type = T;
    system_heap() = default;
    template <typename U>
    system_heap(const system_heap<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(HeapAlloc(GetProcessHeap(), 0, n * sizeof(T))); }
    void deallocate(T *p, size_t) { HeapFree(GetProcessHeap(), 0, p); }
    template <typename U>
    bool operator==(const system_heap<U> &) const { return true; }
    template <typename U>
    bool operator!=(const system_heap<U> &) const { return false; }
};
using block_set = std::set<void *, std::less<void *>, system_heap<void *>>;

struct binding_heap {
    CRITICAL_SECTION lock;
    void *site = nullptr;           // the return address of the binding's calloc
    bool learning = false;
    block_set live, dead;           // REQUIRES: lock
    LONG made = 0, freed = 0, freed_twice = 0;
    void *(__cdecl *calloc_)(size_t, size_t) = nullptr;
    void *(__cdecl *realloc_)(void *, size_t) = nullptr;
    void *(__cdecl *malloc_)(size_t) = nullptr;
    void(__cdecl *free_)(void *) = nullptr;
};

// Never destroyed: the library frees through the hooks at process detach,
// after this program's statics are gone.
binding_heap &H = *new binding_heap;

__attribute__((noinline)) void *__cdecl hook_calloc(size_t n, size_t size) {
    void *site = __builtin_return_address(0);
    void *p = H.calloc_(n, size);
    if (p == nullptr) {
        return p;
    }
    EnterCriticalSection(&H.lock);
    if (H.learning && H.site == nullptr) {
        H.site = site;
    }
    H.dead.erase(p);
    if (site == H.site) {
        H.live.insert(p);
        ++H.made;
    }
    LeaveCriticalSection(&H.lock);
    return p;
}

void forget_freed(void *p) {
    EnterCriticalSection(&H.lock);
    H.dead.erase(p);
    LeaveCriticalSection(&H.lock);
}

void *__cdecl hook_realloc(void *old, size_t size) {
    void *p = H.realloc_(old, size);
    forget_freed(p);
    return p;
}

void *__cdecl hook_malloc(size_t size) {
    void *p = H.malloc_(size);
    forget_freed(p);
    return p;
}

void __cdecl hook_free(void *p) {
    EnterCriticalSection(&H.lock);
    if (H.live.erase(p) != 0) {
        H.dead.insert(p);
        ++H.freed;
    } else if (H.dead.count(p) != 0) {
        ++H.freed_twice;
        LeaveCriticalSection(&H.lock);
        return;
    }
    LeaveCriticalSection(&H.lock);
    H.free_(p);
}

size_t live_bindings() {
    EnterCriticalSection(&H.lock);
    size_t n = H.live.size();
    LeaveCriticalSection(&H.lock);
    return n;
}

// ---------------------------------------------------------------- calls

struct call {
    void *value;
    DWORD thread;
};

struct call_log {
    call calls[4096];
    volatile LONG count = 0;
    void add(void *value) {
        LONG i = InterlockedIncrement(&count) - 1;
        if (i < 4096) {
            calls[i] = {value, GetCurrentThreadId()};
        }
    }
    std::vector<void *> values() const {
        std::vector<void *> v;
        for (LONG i = 0; i < count && i < 4096; ++i) {
            v.push_back(calls[i].value);
        }
        return v;
    }
    LONG calls_with(const void *value) const {
        LONG n = 0;
        for (LONG i = 0; i < count && i < 4096; ++i) {
            n += calls[i].value == value;
        }
        return n;
    }
};

call_log LOG;

void log_call(void *value) {
    LOG.add(value);
}

struct fixture {
    fixture() {
        static bool installed = false;
        if (!installed) {
            InitializeCriticalSection(&H.lock);
            HMODULE dll = fault::library_module();
            REQUIRE(fault::patch_import(dll, QUORV_TEST_CRT_DLL, "calloc",
                                        reinterpret_cast<void *>(hook_calloc),
                                        reinterpret_cast<void **>(&H.calloc_)));
            REQUIRE(fault::patch_import(dll, QUORV_TEST_CRT_DLL, "free",
                                        reinterpret_cast<void *>(hook_free),
                                        reinterpret_cast<void **>(&H.free_)));
            fault::patch_import(dll, QUORV_TEST_CRT_DLL, "realloc",
                                reinterpret_cast<void *>(hook_realloc),
                                reinterpret_cast<void **>(&H.realloc_));
            fault::patch_import(dll, QUORV_TEST_CRT_DLL, "malloc",
                                reinterpret_cast<void *>(hook_malloc),
                                reinterpret_cast<void **>(&H.malloc_));
            // The first allocation of a first non-null store under a key with
            // a destructor, by a thread that has its record, is the binding.
            pthread_self();
            pthread_key_t k;
            REQUIRE(pthread_key_create(&k, log_call) == 0);
            H.learning = true;
            int v;
            REQUIRE(pthread_setspecific(k, &v) == 0);
            H.learning = false;
            REQUIRE(H.site != nullptr);
            pthread_setspecific(k, nullptr);
            pthread_key_delete(k);
            installed = true;
        }
        LOG.count = 0;
        baseline = live_bindings();
    }
    size_t baseline = 0;
};

// A raw thread that runs a body, then parks until told to end.
struct worker {
    void (*body)(worker *) = nullptr;
    void *arg = nullptr;
    qt::signal done, finish;
    bool park = false;
    HANDLE thread = nullptr;
    DWORD id = 0;
    pthread_t self = nullptr;
    // What the worker saw, for the main thread to check.
    std::vector<void *> seen;

    static unsigned __stdcall run(void *p) {
        auto *w = static_cast<worker *>(p);
        w->id = GetCurrentThreadId();
        w->self = pthread_self();
        w->body(w);
        w->done.raise();
        if (w->park) {
            w->finish.wait();
        }
        return 0;
    }
    void start(void (*fn)(worker *), void *a = nullptr, bool parked = false) {
        body = fn;
        arg = a;
        park = parked;
        thread = qt::start_raw(run, this);
    }
    bool end() {
        finish.raise();
        return qt::join_raw(thread);
    }
};

// Counts the thread's bindings and lists their keys, newest first.
std::vector<quorv_key_record *> keys_bound(pthread_t self) {
    std::vector<quorv_key_record *> keys;
    for (quorv_key_binding *b = self->key_binding_head; b != nullptr; b = b->next_in_thread) {
        keys.push_back(b->key);
    }
    return keys;
}

}  // namespace

// ---------------------------------------------------------------- order

namespace {

pthread_key_t A, B, C, D, E, F;
int a1, b1, b2, c1, d1, e1;

void store_three_and_more(worker *w) {
    pthread_setspecific(A, &a1);
    pthread_setspecific(B, &b1);
    pthread_setspecific(C, &c1);
    pthread_setspecific(B, &b2);        // same binding, later value
    pthread_setspecific(D, &d1);
    pthread_setspecific(D, nullptr);    // bound, but null at the end
    pthread_setspecific(F, nullptr);    // never non-null: no binding
    size_t made = H.made;
    pthread_setspecific(E, &e1);        // no destructor
    w->seen.push_back(reinterpret_cast<void *>(H.made - made));
    for (quorv_key_record *k : keys_bound(w->self)) {
        w->seen.push_back(k);
    }
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "destructors run newest binding first, once each, with the values held at the end") {
    for (pthread_key_t *k : {&A, &B, &C, &D, &F}) {
        REQUIRE(pthread_key_create(k, log_call) == 0);
    }
    REQUIRE(pthread_key_create(&E, nullptr) == 0);

    worker w;
    w.start(store_three_and_more);
    REQUIRE(qt::join_raw(w.thread));

    // The key without destructor made no binding and its guard is no lock.
    REQUIRE(w.seen.size() == 5);
    CHECK(w.seen[0] == nullptr);
    CHECK(E->key_guard == nullptr);
    CHECK(E->binding_head == nullptr);
    // One binding per key that ever held a non-null value, newest first.
    CHECK(w.seen[1] == D);
    CHECK(w.seen[2] == C);
    CHECK(w.seen[3] == B);
    CHECK(w.seen[4] == A);
    CHECK(F->binding_head == nullptr);

    CHECK(LOG.values() == std::vector<void *>{&c1, &b2, &a1});
    for (LONG i = 0; i < LOG.count; ++i) {
        CHECK(LOG.calls[i].thread == w.id);
    }
    // The thread's side let go; the bindings wait in their keys' lists.
    CHECK(live_bindings() == baseline + 4);
    CHECK(A->binding_head != nullptr);
    CHECK(A->binding_head->thread == nullptr);
    for (pthread_key_t k : {A, B, C, D, E, F}) {
        pthread_key_delete(k);
    }
    CHECK(live_bindings() == baseline);
    CHECK(H.freed_twice == 0);
}

// ------------------------------------------------- what destructors may do

namespace {

pthread_key_t own_key, other_key, later_key;
int own_value, other_value, later_value, again_value;

// Stores again under its own key, and for the first time under another
// key with a destructor: neither is destroyed in turn.
void store_during_pass(void *value) {
    LOG.add(value);
    pthread_setspecific(own_key, &again_value);
    pthread_setspecific(later_key, &later_value);
}

void store_own(worker *) {
    pthread_setspecific(own_key, &own_value);
}

// Deletes the very key whose destructor it is, while its own pass holds
// that binding's lock.
void delete_own_key(void *value) {
    LOG.add(value);
    pthread_key_delete(own_key);
}

void store_own_then_other(worker *) {
    pthread_setspecific(other_key, &other_value);
    pthread_setspecific(own_key, &own_value);
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "a destructor's own stores are not destroyed and the bindings they make are let go") {
    REQUIRE(pthread_key_create(&own_key, store_during_pass) == 0);
    REQUIRE(pthread_key_create(&later_key, log_call) == 0);
    worker w;
    w.start(store_own, nullptr, true);
    REQUIRE(w.done.wait());
    pthread_t old_record = w.self;
    REQUIRE(w.end());

    CHECK(LOG.values() == std::vector<void *>{&own_value});
    // The binding made during the pass names no thread: the record it would
    // name is back on the spare list, to be handed out again.
    REQUIRE(later_key->binding_head != nullptr);
    CHECK(later_key->binding_head->thread == nullptr);
    CHECK(later_key->binding_head->next_in_key == nullptr);

    // The recycled record carries none of the old bindings.
    worker next;
    next.start([](worker *) {}, nullptr, true);
    REQUIRE(next.done.wait());
    CHECK(next.self == old_record);
    CHECK(next.self->key_binding_head == nullptr);
    REQUIRE(next.end());

    CHECK(live_bindings() == baseline + 2);
    pthread_key_delete(own_key);
    pthread_key_delete(later_key);
    CHECK(live_bindings() == baseline);
    CHECK(H.freed_twice == 0);
}

TEST_CASE_FIXTURE(fixture, "a destructor that deletes its own key: no deadlock, no further call, every binding freed") {
    REQUIRE(pthread_key_create(&own_key, delete_own_key) == 0);
    REQUIRE(pthread_key_create(&other_key, log_call) == 0);
    // Another thread holds a value under the same key and ends later.
    worker holder;
    holder.start(store_own, nullptr, true);
    REQUIRE(holder.done.wait());

    worker w;
    w.start(store_own_then_other);
    REQUIRE(qt::join_raw(w.thread));
    // own_key (newest) first: it deleted itself; other_key still ran.
    CHECK(LOG.values() == std::vector<void *>{&own_value, &other_value});
    CHECK(LOG.calls[0].thread == w.id);

    REQUIRE(holder.end());
    CHECK(LOG.count == 2);   // the holder's value went with the key
    pthread_key_delete(other_key);
    CHECK(live_bindings() == baseline);
    CHECK(H.freed_twice == 0);
}

// ---------------------------------------------------------------- deletion

namespace {

pthread_key_t doomed;
int held_value[8];

void store_held(worker *w) {
    pthread_setspecific(doomed, w->arg);
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "a key deleted while a thread holds a value: no call then or later, freed at the thread's end") {
    REQUIRE(pthread_key_create(&doomed, log_call) == 0);
    worker w;
    w.start(store_held, &held_value[0], true);
    REQUIRE(w.done.wait());
    CHECK(live_bindings() == baseline + 1);
    CHECK(pthread_key_delete(doomed) == 0);
    CHECK(LOG.count == 0);
    // Still in the thread's list, without its key.
    CHECK(live_bindings() == baseline + 1);
    REQUIRE(w.self->key_binding_head != nullptr);
    CHECK(w.self->key_binding_head->key == nullptr);
    REQUIRE(w.end());
    CHECK(LOG.count == 0);
    CHECK(live_bindings() == baseline);
    CHECK(H.freed_twice == 0);
}

TEST_CASE_FIXTURE(fixture, "a key deleted after its threads ended frees their bindings") {
    REQUIRE(pthread_key_create(&doomed, log_call) == 0);
    worker w[3];
    for (int i = 0; i < 3; ++i) {
        w[i].start(store_held, &held_value[i]);
        REQUIRE(qt::join_raw(w[i].thread));
    }
    CHECK(LOG.count == 3);
    for (int i = 0; i < 3; ++i) {
        CHECK(LOG.calls_with(&held_value[i]) == 1);
    }
    // Each new binding of the key let go of the one before, whose thread
    // had ended.
    CHECK(live_bindings() == baseline + 1);
    pthread_key_delete(doomed);
    CHECK(live_bindings() == baseline);
    CHECK(LOG.count == 3);
    CHECK(H.freed_twice == 0);
}

namespace {

qt::signal in_destructor, leave_destructor;

void wait_in_destructor(void *value) {
    LOG.add(value);
    in_destructor.raise();
    leave_destructor.wait();
}

DWORD WINAPI delete_doomed(void *) {
    pthread_key_delete(doomed);
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "a deletion in another thread waits until a running destructor of the key returns") {
    REQUIRE(pthread_key_create(&doomed, wait_in_destructor) == 0);
    worker w;
    w.start(store_held, &held_value[0]);
    REQUIRE(in_destructor.wait());
    // The destructor runs in the worker's detach notification, under the
    // loader's lock. The UCRT's _beginthreadex takes that lock to keep the
    // thread routine's module loaded, so it would wait for the destructor
    // here; CreateThread does not.
    HANDLE deleter = CreateThread(nullptr, 0, delete_doomed, nullptr, 0, nullptr);
    CHECK(WaitForSingleObject(deleter, 300) == WAIT_TIMEOUT);
    leave_destructor.raise();
    CHECK(qt::join_raw(deleter));
    CHECK(qt::join_raw(w.thread));
    CHECK(LOG.count == 1);
    CHECK(live_bindings() == baseline);
    CHECK(H.freed_twice == 0);
}

// ------------------------------------------------------------- the race

namespace {

struct racer {
    HANDLE ready;
    HANDLE go;
    int *value;
};

unsigned __stdcall store_and_end(void *arg) {
    auto *r = static_cast<racer *>(arg);
    pthread_setspecific(doomed, r->value);
    SetEvent(r->ready);
    WaitForSingleObject(r->go, INFINITE);
    return 0;   // the pass runs now, as the key is being deleted
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "a deletion racing the threads' passes frees each binding exactly once") {
    constexpr int threads = 3;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready[threads];
    for (HANDLE &h : ready) {
        h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    LONG made_before = H.made, freed_before = H.freed;
    int rounds = 0;
    long total_calls = 0;
    bool all_ended = true;
    bool calls_ok = true;
    unsigned long long until = qt::now_ms() + 3000;
    for (; rounds < 400 && qt::now_ms() < until; ++rounds) {
        REQUIRE(pthread_key_create(&doomed, log_call) == 0);
        LOG.count = 0;
        ResetEvent(go);
        racer r[threads];
        HANDLE t[threads];
        for (int i = 0; i < threads; ++i) {
            r[i] = {ready[i], go, &held_value[i]};
            t[i] = qt::start_raw(store_and_end, &r[i]);
        }
        WaitForMultipleObjects(threads, ready, TRUE, INFINITE);
        SetEvent(go);
        if (rounds % 2 == 1) {
            SwitchToThread();   // vary who gets there first
        }
        pthread_key_delete(doomed);
        for (HANDLE h : t) {
            all_ended = qt::join_raw(h) && all_ended;
        }
        // A thread whose pass came first got its call; none got two.
        for (int i = 0; i < threads; ++i) {
            calls_ok = calls_ok && LOG.calls_with(&held_value[i]) <= 1;
        }
        calls_ok = calls_ok && LOG.count <= threads;
        total_calls += LOG.count;
        if (live_bindings() != baseline) {
            break;
        }
    }
    // Both orders occur: some passes run first (a call), others come after
    // the deletion (none).
    INFO("rounds: ", rounds, ", destructor calls: ", total_calls);
    CHECK(all_ended);
    CHECK(calls_ok);
    CHECK(live_bindings() == baseline);
    CHECK(H.made - made_before == rounds * threads);
    CHECK(H.freed - freed_before == rounds * threads);
    CHECK(H.freed_twice == 0);
    CloseHandle(go);
    for (HANDLE h : ready) {
        CloseHandle(h);
    }
}
