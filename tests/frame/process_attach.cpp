// Process attach when the library cannot get both of its keys: the loader
// must refuse the load and nothing may stay behind. Then a normal load, and
// a second attach through the exported function.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include "doctest.h"

#include <windows.h>

#include <vector>

namespace {

std::vector<DWORD> take_all_tls_slots() {
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) {
        taken.push_back(slot);
    }
    return taken;
}

void give_back(std::vector<DWORD> &slots, size_t count) {
    while (count-- > 0 && !slots.empty()) {
        TlsFree(slots.back());
        slots.pop_back();
    }
}

template <typename Fn>
Fn entry(HMODULE dll, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

}  // namespace

TEST_CASE("process attach: one slot short refuses the load; then loads, attaches twice, works") {
    // Warm up what the loader and the runtime allocate once per process, so
    // that handle counts compare like with like.
    HMODULE warm = LoadLibraryA(QUORV_TEST_DLL);
    REQUIRE(warm != nullptr);
    FreeLibrary(warm);

    DWORD handles_before = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_before);

    std::vector<DWORD> slots = take_all_tls_slots();
    REQUIRE(slots.size() >= 2);
    give_back(slots, 1);   // one slot for the first key, none for the second

    SetLastError(0);
    HMODULE dll = LoadLibraryA(QUORV_TEST_DLL);
    CHECK(dll == nullptr);
    if (dll != nullptr) {
        FreeLibrary(dll);
    }
    // The first key was given back: exactly one slot is free again.
    DWORD again = TlsAlloc();
    CHECK(again != TLS_OUT_OF_INDEXES);
    CHECK(TlsAlloc() == TLS_OUT_OF_INDEXES);
    if (again != TLS_OUT_OF_INDEXES) {
        TlsFree(again);
    }
    DWORD handles_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_after);
    CHECK(handles_after <= handles_before);

    give_back(slots, 1);   // now both keys fit
    dll = LoadLibraryA(QUORV_TEST_DLL);
    REQUIRE(dll != nullptr);

    using attach_fn = int(__cdecl *)();
    using key_create_fn = int(__cdecl *)(void **, void (*)(void *));
    using key_delete_fn = int(__cdecl *)(void *);
    using set_fn = int(__cdecl *)(void *, const void *);
    using get_fn = void *(__cdecl *)(void *);
    using self_fn = void *(__cdecl *)();
    auto process_attach = entry<attach_fn>(dll, "pthread_win32_process_attach_np");
    auto thread_attach = entry<attach_fn>(dll, "pthread_win32_thread_attach_np");
    auto key_create = entry<key_create_fn>(dll, "pthread_key_create");
    auto key_delete = entry<key_delete_fn>(dll, "pthread_key_delete");
    auto set = entry<set_fn>(dll, "pthread_setspecific");
    auto get = entry<get_fn>(dll, "pthread_getspecific");
    auto self = entry<self_fn>(dll, "pthread_self");
    REQUIRE((process_attach && thread_attach && key_create && key_delete && set && get && self));

    void *me = self();
    CHECK(me != nullptr);
    // No slot is left: a second attach must not need one.
    CHECK(process_attach() == 1);
    CHECK(thread_attach() == 1);
    CHECK(self() == me);

    give_back(slots, slots.size());
    void *key = nullptr;
    REQUIRE(key_create(&key, nullptr) == 0);
    int value = 5;
    CHECK(set(key, &value) == 0);
    CHECK(get(key) == &value);
    CHECK(key_delete(key) == 0);
    FreeLibrary(dll);
}
