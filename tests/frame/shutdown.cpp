// Shutdown, in a program that loads quorv.dll itself: process detach and
// attach called directly, then FreeLibrary and LoadLibrary. Each time the
// library must work afterwards, start with an empty spare list, and leave
// nothing behind: what it allocates and the kernel objects it makes are
// counted through its import table (and the process's handle count, where
// the system keeps one).
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"

namespace {

template <typename Fn>
Fn entry(HMODULE dll, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

// The library, reached by name only.
struct library {
    HMODULE dll = nullptr;
    int(__cdecl *process_attach)();
    int(__cdecl *process_detach)();
    int(__cdecl *thread_detach)();
    pthread_t(__cdecl *self)();
    int(__cdecl *key_create)(pthread_key_t *, void (*)(void *));
    int(__cdecl *key_delete)(pthread_key_t);
    int(__cdecl *set)(pthread_key_t, const void *);
    void *(__cdecl *get)(pthread_key_t);
    int(__cdecl *lock)(pthread_mutex_t *);
    int(__cdecl *unlock)(pthread_mutex_t *);
    int(__cdecl *destroy)(pthread_mutex_t *);
    int(__cdecl *atfork)(void (*)(), void (*)(), void (*)());

    bool load() {
        dll = LoadLibraryA(QUORV_TEST_DLL);
        if (dll == nullptr) {
            return false;
        }
        fault::install();   // a fresh import table each time it is loaded
        process_attach = entry<decltype(process_attach)>(dll, "pthread_win32_process_attach_np");
        process_detach = entry<decltype(process_detach)>(dll, "pthread_win32_process_detach_np");
        thread_detach = entry<decltype(thread_detach)>(dll, "pthread_win32_thread_detach_np");
        self = entry<decltype(self)>(dll, "pthread_self");
        key_create = entry<decltype(key_create)>(dll, "pthread_key_create");
        key_delete = entry<decltype(key_delete)>(dll, "pthread_key_delete");
        set = entry<decltype(set)>(dll, "pthread_setspecific");
        get = entry<decltype(get)>(dll, "pthread_getspecific");
        lock = entry<decltype(lock)>(dll, "pthread_mutex_lock");
        unlock = entry<decltype(unlock)>(dll, "pthread_mutex_unlock");
        destroy = entry<decltype(destroy)>(dll, "pthread_mutex_destroy");
        atfork = entry<decltype(atfork)>(dll, "pthread_atfork");
        return process_attach && process_detach && thread_detach && self && key_create &&
               key_delete && set && get && lock && unlock && destroy && atfork;
    }
};

library L;
volatile LONG calls = 0;
void count_call(void *) {
    InterlockedIncrement(&calls);
}

pthread_key_t key;
int value;

struct first_call {
    LONG record_allocations = -1;   // callocs made by the thread's first call
    bool value_kept = false;
};

// A thread that uses the library and ends; reports whether its record had
// to be allocated (no spare one was left).
unsigned __stdcall use_library(void *arg) {
    auto *f = static_cast<first_call *>(arg);
    LONG before = fault::S().calls[fault::t_calloc];
    L.self();
    f->record_allocations = fault::S().calls[fault::t_calloc] - before;
    f->value_kept = key != nullptr && L.set(key, &value) == 0 && L.get(key) == &value;
    return 0;
}

first_call run_thread() {
    first_call f;
    qt::join_raw(qt::start_raw(use_library, &f));
    return f;
}

void fork_handler() {}

// What a working library must do: keys, values, destructors at a thread's
// end, a static mutex word, records taken from the spare list, and fork
// handlers kept until the library goes.
void check_works() {
    calls = 0;
    REQUIRE(L.key_create(&key, count_call) == 0);
    first_call a = run_thread();
    first_call b = run_thread();
    CHECK(a.value_kept);
    CHECK(b.value_kept);
    CHECK(b.record_allocations == 0);   // a's record, recycled
    CHECK(calls == 2);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    CHECK(L.lock(&m) == 0);
    CHECK(L.unlock(&m) == 0);
    CHECK(L.destroy(&m) == 0);
    CHECK(L.atfork(fork_handler, nullptr, fork_handler) == 0);
    CHECK(L.key_delete(key) == 0);
    key = nullptr;
}

DWORD process_handles() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
}

}  // namespace

TEST_CASE("process detach and attach called directly, then unload and load: working, empty, nothing left") {
    // Warm up what the loader and the runtime make once per process.
    HMODULE warm = LoadLibraryA(QUORV_TEST_DLL);
    REQUIRE(warm != nullptr);
    FreeLibrary(warm);
    DWORD handles_at_start = process_handles();

    REQUIRE(L.load());
    check_works();
    // The main thread holds a value too: process detach releases its
    // record and runs its destructor.
    REQUIRE(L.key_create(&key, count_call) == 0);
    REQUIRE(L.set(key, &value) == 0);
    pthread_t main_record = L.self();
    REQUIRE(main_record != nullptr);
    calls = 0;

    CHECK(L.process_detach() == 1);
    CHECK(calls == 1);
    // Not initialised now: the detach functions touch nothing.
    fault::snapshot detached = fault::live();
    CHECK(L.thread_detach() == 1);
    CHECK(L.process_detach() == 1);
    CHECK(fault::live() == detached);

    CHECK(L.process_attach() == 1);
    // The spare list was emptied: the first thread needs a new record.
    REQUIRE(L.key_delete(key) == 0);
    REQUIRE(L.key_create(&key, count_call) == 0);
    first_call fresh = run_thread();
    CHECK(fresh.record_allocations > 0);
    CHECK(fresh.value_kept);
    CHECK(L.key_delete(key) == 0);
    key = nullptr;
    check_works();

    // Unloading runs the same detach through the entry point.
    FreeLibrary(L.dll);
    fault::snapshot unloaded = fault::live();
    CHECK(unloaded.blocks == 0);
    CHECK(unloaded.handles == 0);
    CHECK(process_handles() == handles_at_start);

    REQUIRE(L.load());
    check_works();
    CHECK(run_thread().record_allocations == 0);
    FreeLibrary(L.dll);
    CHECK(fault::live() == unloaded);
    CHECK(process_handles() == handles_at_start);
}

namespace {

FARPROC(WINAPI *real_get_proc)(HMODULE, LPCSTR) = nullptr;
BOOL(WINAPI *real_free_library)(HMODULE) = nullptr;
bool hide_compare_exchange = false;
volatile LONG compare_exchange_lookups = 0;
volatile LONG modules_freed = 0;

FARPROC WINAPI hook_get_proc(HMODULE module, LPCSTR name) {
    if (HIWORD(name) != 0 && strcmp(name, "InterlockedCompareExchange") == 0) {
        InterlockedIncrement(&compare_exchange_lookups);
        if (hide_compare_exchange) {
            return nullptr;
        }
    }
    return real_get_proc(module, name);
}

BOOL WINAPI hook_free_library(HMODULE module) {
    InterlockedIncrement(&modules_freed);
    return real_free_library(module);
}

}  // namespace

#if defined(__i386__)
TEST_CASE("process detach releases the system module only while it holds one") {
    REQUIRE(L.load());
    REQUIRE(fault::patch_import(L.dll, "kernel32.dll", "GetProcAddress",
                                reinterpret_cast<void *>(hook_get_proc),
                                reinterpret_cast<void **>(&real_get_proc)));
    REQUIRE(fault::patch_import(L.dll, "kernel32.dll", "FreeLibrary",
                                reinterpret_cast<void *>(hook_free_library),
                                reinterpret_cast<void **>(&real_free_library)));
    auto trylock = entry<int(__cdecl *)(pthread_mutex_t *)>(L.dll, "pthread_mutex_trylock");
    REQUIRE((trylock != nullptr));

    modules_freed = 0;
    CHECK(L.process_detach() == 1);
    CHECK(modules_freed == 1);

    // Without the system's compare-exchange the library's own stands in and
    // no module is held, so none is released.
    hide_compare_exchange = true;
    CHECK(L.process_attach() == 1);
    hide_compare_exchange = false;
    CHECK(modules_freed == 2);   // the attach gave back the module it found lacking
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    CHECK(trylock(&m) == 0);
    CHECK(trylock(&m) == EBUSY);
    CHECK(L.unlock(&m) == 0);
    CHECK(L.destroy(&m) == 0);
    CHECK(L.process_detach() == 1);
    CHECK(modules_freed == 2);

    CHECK(L.process_attach() == 1);
    check_works();
    FreeLibrary(L.dll);
    CHECK(modules_freed == 3);
}
#else
// x86-64 has no compare-exchange in the system module: the library never
// looks one up, holds no module and gives none back, and its own works.
TEST_CASE("the compare-exchange needs no system module") {
    REQUIRE(L.load());
    REQUIRE(fault::patch_import(L.dll, "kernel32.dll", "GetProcAddress",
                                reinterpret_cast<void *>(hook_get_proc),
                                reinterpret_cast<void **>(&real_get_proc)));
    // Imported only if some code could give a module back.
    fault::patch_import(L.dll, "kernel32.dll", "FreeLibrary",
                        reinterpret_cast<void *>(hook_free_library),
                        reinterpret_cast<void **>(&real_free_library));
    auto trylock = entry<int(__cdecl *)(pthread_mutex_t *)>(L.dll, "pthread_mutex_trylock");
    REQUIRE((trylock != nullptr));

    modules_freed = 0;
    compare_exchange_lookups = 0;
    CHECK(L.process_detach() == 1);
    CHECK(L.process_attach() == 1);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    CHECK(trylock(&m) == 0);
    CHECK(trylock(&m) == EBUSY);
    CHECK(L.unlock(&m) == 0);
    CHECK(L.destroy(&m) == 0);
    check_works();
    CHECK(L.process_detach() == 1);
    CHECK(L.process_attach() == 1);
    FreeLibrary(L.dll);
    CHECK(compare_exchange_lookups == 0);
    CHECK(modules_freed == 0);
}
#endif
