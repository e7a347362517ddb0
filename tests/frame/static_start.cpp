// The static library, linked into this program (in every configuration):
// process attach through the image's TLS callback before any constructor,
// the end of threads the library did not create, keys, and process detach;
// and, in static_host.dll, a DLL of a user's own that carries the library
// beside its own DllMain.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"

#include <errno.h>

extern "C" const PIMAGE_TLS_CALLBACK quorv_tls_notification;

namespace {

// A destructor's calls: the value and the thread it ran in.
struct destructor_log {
    static constexpr LONG capacity = 16;
    void *values[capacity] = {};
    DWORD threads[capacity] = {};
    volatile LONG count = 0;
    void add(void *value) {
        LONG i = InterlockedIncrement(&count) - 1;
        if (i < capacity) {
            values[i] = value;
            threads[i] = GetCurrentThreadId();
        }
    }
};

destructor_log LOG;
void log_destructor(void *value) {
    LOG.add(value);
}

// What the library gave a constructor that runs before main.
struct early_use {
    int ready = -1;
    pthread_t self = nullptr;
    int lock = -1, unlock = -1;
    int key = -1;
} early;

pthread_mutex_t early_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t early_key;

struct early_user {
    early_user() {
        early.ready = quorv_library_ready;
        early.self = pthread_self();
        early.lock = pthread_mutex_lock(&early_mutex);
        early.unlock = pthread_mutex_unlock(&early_mutex);
        early.key = pthread_key_create(&early_key, log_destructor);
    }
} early_user_instance;

// A thread made with CreateThread: not by pthread_create, and not by the C
// runtime either. It stores a value, keeps its record and thread id, and
// ends.
struct foreign_thread {
    pthread_key_t key;
    int value = 0;
    pthread_t self = nullptr;
    DWORD id = 0;
    int store = -1;
    void *read_back = nullptr;
    void *other_thread_sees = reinterpret_cast<void *>(1);

    static DWORD WINAPI run(void *arg) {
        auto *t = static_cast<foreign_thread *>(arg);
        t->id = GetCurrentThreadId();
        t->self = pthread_self();
        t->store = pthread_setspecific(t->key, &t->value);
        t->read_back = pthread_getspecific(t->key);
        return 0;
    }
    bool run_to_end() {
        HANDLE h = CreateThread(nullptr, 0, run, this, 0, nullptr);
        return h != nullptr && qt::join_raw(h);
    }
};

void *store_detached(void *arg) {
    pthread_setspecific(early_key, arg);
    return nullptr;
}

template <typename Fn>
Fn entry(HMODULE dll, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

}  // namespace

TEST_CASE("process attach comes before the program's own constructors") {
    CHECK(early.ready == 1);
    CHECK(early.self != nullptr);
    CHECK(early.self == pthread_self());
    CHECK(early.lock == 0);
    CHECK(early.unlock == 0);
    CHECK(early.key == 0);
}

TEST_CASE("a thread the library did not create: destructors in it at its end, record released") {
    LOG.count = 0;
    foreign_thread t;
    REQUIRE(pthread_key_create(&t.key, log_destructor) == 0);
    int mine = 0;
    REQUIRE(pthread_setspecific(t.key, &mine) == 0);
    REQUIRE(t.run_to_end());

    CHECK(t.store == 0);
    CHECK(t.read_back == &t.value);
    REQUIRE(LOG.count == 1);
    CHECK(LOG.values[0] == &t.value);
    CHECK(LOG.threads[0] == t.id);
    // The record went back to the spare list when the thread ended.
    CHECK(pthread_kill(t.self, 0) == ESRCH);
    // The values are per thread: the main thread's is untouched.
    CHECK(pthread_getspecific(t.key) == &mine);
    CHECK(pthread_key_delete(t.key) == 0);
}

TEST_CASE("a detached thread of pthread_create runs its destructor once though the ending is told twice") {
    LOG.count = 0;
    int value = 0;
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    pthread_t t;
    REQUIRE(pthread_create(&t, &attr, store_detached, &value) == 0);
    pthread_attr_destroy(&attr);
    for (int i = 0; i < 30000 && pthread_kill(t, 0) == 0; ++i) {
        Sleep(1);
    }
    // The start routine releases the record before the thread ends; the
    // image's thread detach that follows finds nothing left to do.
    Sleep(50);
    CHECK(pthread_kill(t, 0) == ESRCH);
    REQUIRE(LOG.count == 1);
    CHECK(LOG.values[0] == &value);
}

TEST_CASE("process detach and attach through the image's callback") {
    LOG.count = 0;
    int value = 0;
    REQUIRE(pthread_setspecific(early_key, &value) == 0);

    quorv_tls_notification(nullptr, DLL_PROCESS_DETACH, nullptr);
    // The calling thread's destructors ran and the library is down.
    CHECK(LOG.count == 1);
    CHECK(LOG.values[0] == &value);
    CHECK(LOG.threads[0] == GetCurrentThreadId());
    CHECK(quorv_library_ready == 0);

    quorv_tls_notification(nullptr, DLL_PROCESS_ATTACH, nullptr);
    REQUIRE(quorv_library_ready == 1);
    // A fresh library: a new record for this thread, working keys and locks.
    pthread_t after = pthread_self();
    CHECK(after != nullptr);
    CHECK(after->thread_id == GetCurrentThreadId());
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    CHECK(pthread_setspecific(key, &value) == 0);
    CHECK(pthread_getspecific(key) == &value);
    CHECK(pthread_key_delete(key) == 0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    CHECK(pthread_mutex_lock(&m) == 0);
    CHECK(pthread_mutex_unlock(&m) == 0);
    CHECK(pthread_mutex_destroy(&m) == 0);
}

TEST_CASE("a DLL that carries the library: ready for its DllMain, destructors at thread end and unload") {
    HMODULE host = LoadLibraryA("static_host.dll");
    REQUIRE(host != nullptr);
    auto ready_at_dll_main = entry<int (*)()>(host, "host_ready_at_dll_main");
    auto key_create = entry<int (*)(void (*)(void *))>(host, "host_key_create");
    auto store = entry<int (*)(void *)>(host, "host_store");
    REQUIRE((ready_at_dll_main != nullptr && key_create != nullptr && store != nullptr));
    // Nothing but what the DLL itself exports.
    CHECK((GetProcAddress(host, "pthread_self") == nullptr));

    CHECK(ready_at_dll_main() == 1);
    LOG.count = 0;
    REQUIRE(key_create(log_destructor) == 0);

    struct storer {
        int (*store)(void *);
        int value = 0;
        int rc = -1;
        DWORD id = 0;
        static unsigned __stdcall run(void *arg) {
            auto *s = static_cast<storer *>(arg);
            s->id = GetCurrentThreadId();
            s->rc = s->store(&s->value);
            return 0;
        }
    } s{store};
    REQUIRE(qt::join_raw(qt::start_raw(storer::run, &s)));
    CHECK(s.rc == 0);
    REQUIRE(LOG.count == 1);
    CHECK(LOG.values[0] == &s.value);
    CHECK(LOG.threads[0] == s.id);

    int mine = 0;
    REQUIRE(store(&mine) == 0);
    CHECK(FreeLibrary(host));
    REQUIRE(LOG.count == 2);
    CHECK(LOG.values[1] == &mine);
    CHECK(LOG.threads[1] == GetCurrentThreadId());

    // Loaded again, it starts afresh.
    host = LoadLibraryA("static_host.dll");
    REQUIRE(host != nullptr);
    ready_at_dll_main = entry<int (*)()>(host, "host_ready_at_dll_main");
    REQUIRE((ready_at_dll_main != nullptr));
    CHECK(ready_at_dll_main() == 1);
    CHECK(FreeLibrary(host));
}
