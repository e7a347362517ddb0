// Shared by the test programs: threads made directly with the C runtime,
// and lock-step handshakes between the main thread and workers.
// Workers record what they saw; only the main thread asserts.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <windows.h>
#include <process.h>

namespace qt {

// Starts fn(arg) on a thread made with _beginthreadex (not pthread_create),
// so the thread gets an adopted record when it first needs one.
inline HANDLE start_raw(unsigned(__stdcall *fn)(void *), void *arg) {
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, arg, 0, nullptr));
}

// Waits for a raw thread and closes its handle; false on a hang.
inline bool join_raw(HANDLE h, DWORD ms = 30000) {
    DWORD rc = WaitForSingleObject(h, ms);
    CloseHandle(h);
    return rc == WAIT_OBJECT_0;
}

// An auto-reset event used as a one-way signal between two threads.
struct signal {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ~signal() { CloseHandle(event); }
    void raise() { SetEvent(event); }
    bool wait(DWORD ms = 30000) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }
};

// Milliseconds on the performance counter. Not GetTickCount64: Wine serves
// the tick count from a page its server refreshes, which under load lags
// behind by tens of milliseconds, so an interval measured with it can come
// out far shorter than the wait that filled it.
inline unsigned long long now_ms() {
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    unsigned long long f = static_cast<unsigned long long>(frequency.QuadPart);
    unsigned long long c = static_cast<unsigned long long>(count.QuadPart);
    return c / f * 1000 + c % f * 1000 / f;
}

// Makes *mutex a mutex of the given kind: 0 or the first error met.
inline int init_mutex(pthread_mutex_t *mutex, int kind) {
    pthread_mutexattr_t attr = nullptr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, kind);
        if (rc == 0) {
            rc = pthread_mutex_init(mutex, &attr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    return rc;
}

}  // namespace qt
