// clock_settime: only the system time can be set, and only by a caller
// whose token holds the privilege to set it.
//
// Windows keeps that privilege disabled even where it is held, so it is
// enabled for the call and put back as it was. The token is the thread's
// when it impersonates, else the process's. advapi32.dll, which has the
// token calls, is loaded for the call: the library imports nothing but
// kernel32 and the C runtime.
#include "clock/clock.h"
#include "clock/timespec.h"
#include "frame/frame.h"
#include "cancel/defer.h"

#include <errno.h>

namespace {

using open_process_token_fn = BOOL(WINAPI *)(HANDLE, DWORD, PHANDLE);
using open_thread_token_fn = BOOL(WINAPI *)(HANDLE, DWORD, BOOL, PHANDLE);
using lookup_privilege_fn = BOOL(WINAPI *)(LPCSTR, LPCSTR, PLUID);
using adjust_privileges_fn = BOOL(WINAPI *)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD,
                                            PTOKEN_PRIVILEGES, PDWORD);

struct token_calls {
    open_process_token_fn open_process_token;
    open_thread_token_fn open_thread_token;
    lookup_privilege_fn lookup_privilege;
    adjust_privileges_fn adjust_privileges;
};

template <typename F>
F look_up(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

bool load_token_calls(HMODULE advapi, token_calls *calls) {
    calls->open_process_token = look_up<open_process_token_fn>(advapi, "OpenProcessToken");
    calls->open_thread_token = look_up<open_thread_token_fn>(advapi, "OpenThreadToken");
    calls->lookup_privilege = look_up<lookup_privilege_fn>(advapi, "LookupPrivilegeValueA");
    calls->adjust_privileges = look_up<adjust_privileges_fn>(advapi, "AdjustTokenPrivileges");
    return calls->open_process_token != nullptr && calls->open_thread_token != nullptr &&
           calls->lookup_privilege != nullptr && calls->adjust_privileges != nullptr;
}

// Two callers at once would each put back what the other enabled.
pthread_mutex_t privilege_lock = PTHREAD_MUTEX_INITIALIZER;

// Sets the system time with the privilege enabled: 0, or EPERM when the
// token does not hold it (the time is then not touched) or Windows refuses.
int set_with_privilege_held(const SYSTEMTIME &utc) {
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    token_calls calls;
    if (advapi == nullptr || !load_token_calls(advapi, &calls)) {
        if (advapi != nullptr) {
            FreeLibrary(advapi);
        }
        return EPERM;
    }
    constexpr DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
    HANDLE token = nullptr;
    if (!calls.open_thread_token(GetCurrentThread(), access, TRUE, &token) &&
        !calls.open_process_token(GetCurrentProcess(), access, &token)) {
        FreeLibrary(advapi);
        return EPERM;
    }
    int rc = EPERM;
    TOKEN_PRIVILEGES enable = {};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (calls.lookup_privilege(nullptr, "SeSystemtimePrivilege", &enable.Privileges[0].Luid)) {
        pthread_mutex_lock(&privilege_lock);
        TOKEN_PRIVILEGES before = {};
        DWORD before_size = 0;
        // Succeeds also when the token lacks the privilege; only the last
        // error tells.
        SetLastError(ERROR_SUCCESS);
        if (calls.adjust_privileges(token, FALSE, &enable, sizeof before, &before, &before_size) &&
            GetLastError() == ERROR_SUCCESS) {
            rc = SetSystemTime(&utc) ? 0 : EPERM;
            calls.adjust_privileges(token, FALSE, &before, 0, nullptr, nullptr);
        }
        pthread_mutex_unlock(&privilege_lock);
    }
    CloseHandle(token);
    FreeLibrary(advapi);
    return rc;
}

// The loader's lock, the privilege lock and the token's privileges are the
// process's: all in one stretch (cancel/defer.h).
int set_with_privilege(const SYSTEMTIME &utc) {
    quorv_thread_record *held = quorv_defer_begin();
    int rc = set_with_privilege_held(utc);
    quorv_defer_end(held);
    return rc;
}

// The system keeps the time in milliseconds: what is finer is dropped.
// Seconds past the system's last time (the year 30827) are refused before
// they are counted in 100 ns, which they would wrap.
int set_time(clockid_t clock_id, const quorv_time *tp) {
    constexpr long long LAST_SECOND = (0x7FFFFFFFFFFFFFFFLL - QUORV_FILETIME_EPOCH) / 10000000;
    if (clock_id != CLOCK_REALTIME || tp == nullptr || tp->sec < 0 || tp->sec > LAST_SECOND ||
        tp->nsec < 0 || tp->nsec >= 1000000000L) {
        return quorv_fail_errno(EINVAL);
    }
    unsigned long long intervals = static_cast<unsigned long long>(tp->sec) * 10000000ULL +
                                   static_cast<unsigned long long>(tp->nsec) / 100 +
                                   static_cast<unsigned long long>(QUORV_FILETIME_EPOCH);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(intervals);
    ft.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    SYSTEMTIME utc;
    if (!FileTimeToSystemTime(&ft, &utc)) {
        return quorv_fail_errno(EINVAL);
    }
    int rc = set_with_privilege(utc);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // namespace

void quorv_clock_teardown() {
    pthread_mutex_destroy(&privilege_lock);
    privilege_lock = PTHREAD_MUTEX_INITIALIZER;
}

extern "C" {

int QUORV_CALL clock_settime(clockid_t clock_id, const timespec *tp) noexcept {
    quorv_time t;
    return set_time(clock_id, quorv_time_in(tp, &t));
}

int QUORV_CALL clock_settime64(clockid_t clock_id, const _timespec64 *tp) noexcept {
    quorv_time t;
    return set_time(clock_id, quorv_time_in(tp, &t));
}

}  // extern "C"
