// The census of running threads and the end of the main thread.
#include "frame/census.h"

#include <stdlib.h>

namespace {

// A thread's value in counted_slot is non-null while it is counted, so a
// detach without an attach (a thread older than the library) changes
// nothing. TLS_OUT_OF_INDEXES: no census (a library loaded late, or no
// slot), and no main thread.
DWORD counted_slot = TLS_OUT_OF_INDEXES;
DWORD main_thread_id = 0;

// Counted threads plus starts under way, and main_waits once the main
// thread waits: one word, so that whoever takes the count to 0 learns in
// the same step whether the main thread waits for that. Invariant: the
// count never goes below 0.
constexpr LONG main_waits = 0x40000000;
constexpr LONG count_mask = main_waits - 1;
volatile LONG running = 0;

// Made before main_waits is set. Whoever takes the count to 0 while the
// main thread waits leaves its own handle in last_thread, then sets the
// event (nothing else does), so that the main thread also waits out the
// rest of that thread's end (the notifications after ours) before exit.
HANDLE volatile idle_event = nullptr;
HANDLE volatile last_thread = nullptr;

void leave() {
    if (InterlockedDecrement(&running) != main_waits) {
        return;
    }
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                        SYNCHRONIZE, FALSE, 0)) {
        // Only after a thread the census does not see has started a counted
        // one can the count come to 0 twice: the earlier handle is dropped.
        HANDLE earlier = __atomic_exchange_n(&last_thread, self, __ATOMIC_SEQ_CST);
        if (earlier != nullptr) {
            CloseHandle(earlier);
        }
    }
    SetEvent(__atomic_load_n(&idle_event, __ATOMIC_ACQUIRE));
}

}  // namespace

void quorv_census_note(DWORD reason, bool at_start) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // Attached as the program starts: in its first thread, before any
        // other thread of the program runs.
        if (at_start) {
            counted_slot = TlsAlloc();
            main_thread_id = GetCurrentThreadId();
        }
        break;
    case DLL_THREAD_ATTACH:
        if (counted_slot != TLS_OUT_OF_INDEXES &&
            TlsSetValue(counted_slot, reinterpret_cast<void *>(1))) {
            InterlockedIncrement(&running);
        }
        break;
    case DLL_THREAD_DETACH:
        if (counted_slot != TLS_OUT_OF_INDEXES && TlsGetValue(counted_slot) != nullptr) {
            TlsSetValue(counted_slot, nullptr);
            leave();
        }
        // The main thread ended some other way (ExitThread): its id may now
        // be given to a new thread, which is not the main one.
        if (GetCurrentThreadId() == main_thread_id) {
            main_thread_id = 0;
        }
        break;
    case DLL_PROCESS_DETACH:
        if (counted_slot != TLS_OUT_OF_INDEXES) {
            TlsFree(counted_slot);
            counted_slot = TLS_OUT_OF_INDEXES;
        }
        main_thread_id = 0;
        break;
    default:
        break;
    }
}

void quorv_census_add_start() {
    InterlockedIncrement(&running);
}

void quorv_census_drop_start() {
    leave();
}

// Not a thread's end: its handle is not left for the main thread to wait
// on (it runs on), but a main thread that waits for the count to fall to 0
// is told as it is by any other.
void quorv_census_forget_self() {
    if (counted_slot != TLS_OUT_OF_INDEXES && TlsGetValue(counted_slot) != nullptr) {
        TlsSetValue(counted_slot, nullptr);
        if (InterlockedDecrement(&running) == main_waits) {
            SetEvent(__atomic_load_n(&idle_event, __ATOMIC_ACQUIRE));
        }
    }
}

bool quorv_census_is_main_thread() {
    return counted_slot != TLS_OUT_OF_INDEXES && GetCurrentThreadId() == main_thread_id;
}

void quorv_census_end_main() {
    HANDLE idle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (idle == nullptr) {
        // No event to sleep on, so no mark either: look until none runs.
        while ((__atomic_load_n(&running, __ATOMIC_SEQ_CST) & count_mask) != 0) {
            Sleep(1);
        }
        exit(0);
    }
    __atomic_store_n(&idle_event, idle, __ATOMIC_RELEASE);
    // Counted threads left when the mark is set: the one that takes the
    // count to 0 will set the event once its handle is in last_thread.
    if ((InterlockedExchangeAdd(&running, main_waits) & count_mask) != 0) {
        for (;;) {
            WaitForSingleObject(idle, INFINITE);
            HANDLE last = __atomic_exchange_n(&last_thread, nullptr, __ATOMIC_SEQ_CST);
            if (last != nullptr) {
                WaitForSingleObject(last, INFINITE);
                CloseHandle(last);
            }
            // A thread that last one started just before it ended may have
            // been counted meanwhile.
            if ((__atomic_load_n(&running, __ATOMIC_SEQ_CST) & count_mask) == 0) {
                break;
            }
        }
    }
    exit(0);
}
