// Fault injection on the shipped DLL (QUORV_TEST_DLL): the entries of its import table
// are pointed at hooks that can fail the Nth call of one platform function
// and that keep count of live allocations and kernel handles the DLL made.
#pragma once

#include <windows.h>
#include <process.h>
#include <stdlib.h>

#include <string.h>
#include <unordered_set>

namespace fault {

// The image whose import table the library's own platform calls go
// through: the DLL, or the program itself when the library is linked
// into it. Hooks that act only on one object or one thread of the
// library's (a semaphore's handle, an armed thread) can be put there
// either way.
inline HMODULE library_module() {
#ifdef QUORV_STATIC
    return GetModuleHandleA(nullptr);
#else
    return GetModuleHandleA(QUORV_TEST_DLL);
#endif
}

// Counting and failing calls (install, live, with_failure) needs a table
// that only the library uses. Linked into the program, the library shares
// the program's: the counts would take in the program's own calls, and the
// hooks' own bookkeeping would allocate through them. Cases built on them
// are skipped there (doctest::skip(!fault::available)).
#ifdef QUORV_STATIC
constexpr bool available = false;
#else
constexpr bool available = true;
#endif

// Points the DLL's import of dll!name at hook; stores the old entry.
inline bool patch_import(HMODULE module, const char *dll, const char *name, void *hook,
                         void **original) {
    auto *base = reinterpret_cast<unsigned char *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto *desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
    for (; desc->Name != 0; ++desc) {
        if (_stricmp(reinterpret_cast<char *>(base + desc->Name), dll) != 0) {
            continue;
        }
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + desc->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto *by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char *>(by_name->Name), name) != 0) {
                continue;
            }
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
            *original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
            return true;
        }
    }
    return false;
}

// The platform functions that can be made to fail.
enum target : int {
    t_calloc,
    t_malloc,
    t_CreateEventA,
    t_CreateSemaphoreA,
    t_TlsAlloc,
    t_TlsSetValue,
    t_beginthreadex,
    t_DuplicateHandle,
    t_SetEvent,
    t_WaitForMultipleObjects,
    t_SetThreadPriority,
    t_GetThreadPriority,
    t_ReleaseSemaphore,
    t_count
};

inline const char *target_name(int t) {
    static const char *const names[t_count] = {"calloc",   "malloc",      "CreateEventA",
                                                "CreateSemaphoreA", "TlsAlloc", "TlsSetValue",
                                                "_beginthreadex", "DuplicateHandle", "SetEvent",
                                                "WaitForMultipleObjects",
                                                "SetThreadPriority", "GetThreadPriority",
                                                "ReleaseSemaphore"};
    return names[t];
}

struct state {
    CRITICAL_SECTION lock;
    volatile LONG armed = -1;      // target whose Nth call fails, -1 for none
    volatile LONG fail_at = 0;
    volatile LONG calls[t_count] = {};
    volatile LONG one_processor = 0;  // the DLL then sees a one-processor mask
    std::unordered_set<void *> blocks;    // REQUIRES: lock
    std::unordered_set<HANDLE> handles;   // REQUIRES: lock
};

// Never destroyed: quorv.dll frees through the hooks at process detach,
// after the program's own statics are gone.
inline state &S() {
    static state &s = *new state;
    return s;
}

// True when this call of t is the one to fail.
inline bool hit(int t) {
    LONG n = InterlockedIncrement(&S().calls[t]);
    return S().armed == t && n == S().fail_at;
}

template <typename Set, typename T>
void track(Set &set, T item, bool add) {
    EnterCriticalSection(&S().lock);
    if (add) {
        set.insert(item);
    } else {
        set.erase(item);
    }
    LeaveCriticalSection(&S().lock);
}

struct originals {
    void *(__cdecl *calloc_)(size_t, size_t);
    void *(__cdecl *malloc_)(size_t);
    void *(__cdecl *realloc_)(void *, size_t);
    void(__cdecl *free_)(void *);
    HANDLE(WINAPI *CreateEventA_)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    HANDLE(WINAPI *CreateSemaphoreA_)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR);
    DWORD(WINAPI *TlsAlloc_)();
    BOOL(WINAPI *TlsSetValue_)(DWORD, LPVOID);
    BOOL(WINAPI *DuplicateHandle_)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
    BOOL(WINAPI *CloseHandle_)(HANDLE);
    BOOL(WINAPI *SetEvent_)(HANDLE);
    DWORD(WINAPI *WaitForMultipleObjects_)(DWORD, const HANDLE *, BOOL, DWORD);
    BOOL(WINAPI *SetThreadPriority_)(HANDLE, int);
    int(WINAPI *GetThreadPriority_)(HANDLE);
    BOOL(WINAPI *ReleaseSemaphore_)(HANDLE, LONG, LPLONG);
    BOOL(WINAPI *GetProcessAffinityMask_)(HANDLE, PDWORD_PTR, PDWORD_PTR);
    uintptr_t(__cdecl *beginthreadex_)(void *, unsigned, unsigned(__stdcall *)(void *), void *,
                                       unsigned, unsigned *);
};

inline originals &O() {
    static originals o;
    return o;
}

inline void *__cdecl hook_calloc(size_t n, size_t size) {
    if (hit(t_calloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = O().calloc_(n, size);
    if (p) {
        track(S().blocks, p, true);
    }
    return p;
}

inline void *__cdecl hook_malloc(size_t size) {
    if (hit(t_malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = O().malloc_(size);
    if (p) {
        track(S().blocks, p, true);
    }
    return p;
}

inline void *__cdecl hook_realloc(void *old, size_t size) {
    void *p = O().realloc_(old, size);
    if (p) {
        track(S().blocks, old, false);
        track(S().blocks, p, true);
    }
    return p;
}

inline void __cdecl hook_free(void *p) {
    if (p) {
        track(S().blocks, p, false);
    }
    O().free_(p);
}

inline HANDLE WINAPI hook_CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial,
                                       LPCSTR name) {
    if (hit(t_CreateEventA)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = O().CreateEventA_(sa, manual, initial, name);
    if (h) {
        track(S().handles, h, true);
    }
    return h;
}

inline HANDLE WINAPI hook_CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                           LPCSTR name) {
    if (hit(t_CreateSemaphoreA)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = O().CreateSemaphoreA_(sa, initial, maximum, name);
    if (h) {
        track(S().handles, h, true);
    }
    return h;
}

inline DWORD WINAPI hook_TlsAlloc() {
    if (hit(t_TlsAlloc)) {
        return TLS_OUT_OF_INDEXES;
    }
    return O().TlsAlloc_();
}

inline BOOL WINAPI hook_TlsSetValue(DWORD index, LPVOID value) {
    if (hit(t_TlsSetValue)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return O().TlsSetValue_(index, value);
}

inline BOOL WINAPI hook_DuplicateHandle(HANDLE sp, HANDLE s, HANDLE tp, LPHANDLE out, DWORD access,
                                        BOOL inherit, DWORD options) {
    if (hit(t_DuplicateHandle)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BOOL ok = O().DuplicateHandle_(sp, s, tp, out, access, inherit, options);
    if (ok && out) {
        track(S().handles, *out, true);
    }
    return ok;
}

inline BOOL WINAPI hook_CloseHandle(HANDLE h) {
    track(S().handles, h, false);
    return O().CloseHandle_(h);
}

// Calls that only fail: nothing to count when they succeed.
inline BOOL WINAPI hook_SetEvent(HANDLE h) {
    if (hit(t_SetEvent)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return O().SetEvent_(h);
}

inline DWORD WINAPI hook_WaitForMultipleObjects(DWORD n, const HANDLE *handles, BOOL all,
                                                DWORD ms) {
    if (hit(t_WaitForMultipleObjects)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return O().WaitForMultipleObjects_(n, handles, all, ms);
}

inline BOOL WINAPI hook_SetThreadPriority(HANDLE h, int priority) {
    if (hit(t_SetThreadPriority)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return O().SetThreadPriority_(h, priority);
}

inline int WINAPI hook_GetThreadPriority(HANDLE h) {
    if (hit(t_GetThreadPriority)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return O().GetThreadPriority_(h);
}

inline BOOL WINAPI hook_ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
    if (hit(t_ReleaseSemaphore)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return O().ReleaseSemaphore_(h, n, previous);
}

// Not a failure: lets a test see the library as it runs on one processor.
inline BOOL WINAPI hook_GetProcessAffinityMask(HANDLE process, PDWORD_PTR mask, PDWORD_PTR system) {
    if (S().one_processor) {
        *mask = 1;
        *system = 1;
        return TRUE;
    }
    return O().GetProcessAffinityMask_(process, mask, system);
}

inline uintptr_t __cdecl hook_beginthreadex(void *security, unsigned stack,
                                            unsigned(__stdcall *entry)(void *), void *arg,
                                            unsigned flags, unsigned *id) {
    if (hit(t_beginthreadex)) {
        errno = EAGAIN;
        return 0;
    }
    uintptr_t h = O().beginthreadex_(security, stack, entry, arg, flags, id);
    if (h != 0 && h != static_cast<uintptr_t>(-1)) {
        track(S().handles, reinterpret_cast<HANDLE>(h), true);
    }
    return h;
}

// Hooks every import of quorv.dll that has a failure path, plus the ones
// needed to keep count (free, realloc, CloseHandle). Imports the DLL does
// not have are skipped: not every build calls every function.
// Callable again after quorv.dll has been loaded anew (its import table
// is then fresh); the bookkeeping stays.
inline void install() {
    static bool initialised = (InitializeCriticalSection(&S().lock), true);
    (void)initialised;
    if (!available) {
        return;
    }
    HMODULE dll = library_module();
    auto patch = [dll](const char *from, const char *name, void *hook, void *original_slot) {
        patch_import(dll, from, name, hook, static_cast<void **>(original_slot));
    };
    patch(QUORV_TEST_CRT_DLL, "calloc", reinterpret_cast<void *>(hook_calloc), &O().calloc_);
    patch(QUORV_TEST_CRT_DLL, "malloc", reinterpret_cast<void *>(hook_malloc), &O().malloc_);
    patch(QUORV_TEST_CRT_DLL, "realloc", reinterpret_cast<void *>(hook_realloc), &O().realloc_);
    patch(QUORV_TEST_CRT_DLL, "free", reinterpret_cast<void *>(hook_free), &O().free_);
    patch(QUORV_TEST_CRT_DLL, "_beginthreadex", reinterpret_cast<void *>(hook_beginthreadex),
          &O().beginthreadex_);
    patch("kernel32.dll", "CreateEventA", reinterpret_cast<void *>(hook_CreateEventA),
          &O().CreateEventA_);
    patch("kernel32.dll", "CreateSemaphoreA", reinterpret_cast<void *>(hook_CreateSemaphoreA),
          &O().CreateSemaphoreA_);
    patch("kernel32.dll", "TlsAlloc", reinterpret_cast<void *>(hook_TlsAlloc), &O().TlsAlloc_);
    patch("kernel32.dll", "TlsSetValue", reinterpret_cast<void *>(hook_TlsSetValue),
          &O().TlsSetValue_);
    patch("kernel32.dll", "DuplicateHandle", reinterpret_cast<void *>(hook_DuplicateHandle),
          &O().DuplicateHandle_);
    patch("kernel32.dll", "CloseHandle", reinterpret_cast<void *>(hook_CloseHandle),
          &O().CloseHandle_);
    patch("kernel32.dll", "SetEvent", reinterpret_cast<void *>(hook_SetEvent), &O().SetEvent_);
    patch("kernel32.dll", "WaitForMultipleObjects",
          reinterpret_cast<void *>(hook_WaitForMultipleObjects), &O().WaitForMultipleObjects_);
    patch("kernel32.dll", "SetThreadPriority", reinterpret_cast<void *>(hook_SetThreadPriority),
          &O().SetThreadPriority_);
    patch("kernel32.dll", "GetThreadPriority", reinterpret_cast<void *>(hook_GetThreadPriority),
          &O().GetThreadPriority_);
    patch("kernel32.dll", "ReleaseSemaphore", reinterpret_cast<void *>(hook_ReleaseSemaphore),
          &O().ReleaseSemaphore_);
    patch("kernel32.dll", "GetProcessAffinityMask",
          reinterpret_cast<void *>(hook_GetProcessAffinityMask), &O().GetProcessAffinityMask_);
}

// Installs the hooks the first time a test program asks.
inline void install_once() {
    static bool installed = false;
    if (!installed) {
        install();
        installed = true;
    }
}

// What the DLL holds right now.
struct snapshot {
    size_t blocks;
    size_t handles;
    bool operator==(const snapshot &o) const { return blocks == o.blocks && handles == o.handles; }
};

inline snapshot live() {
    EnterCriticalSection(&S().lock);
    snapshot s{S().blocks.size(), S().handles.size()};
    LeaveCriticalSection(&S().lock);
    return s;
}

// Runs op with the nth call of t failing. Returns false when op made
// fewer than n calls of t (nothing was injected).
template <typename Op>
bool with_failure(int t, int n, Op op) {
    LONG before = S().calls[t];
    S().fail_at = before + n;
    S().armed = t;
    op();
    S().armed = -1;
    return S().calls[t] - before >= n;
}

}  // namespace fault
