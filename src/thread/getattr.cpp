// pthread_getattr_np: the attributes a running thread has now, its stack
// above all, for garbage collectors and stack checkers that scan it.
//
// A thread's stack is what its thread information block says: StackBase
// is the top, and the whole reservation lies below it, down to the bottom
// the block records (the guard page and the part not yet committed
// included). The block is found through the system's thread query and read
// with ReadProcessMemory, which fails rather than faults should the thread
// end and its block go meanwhile.
#include "thread/thread.h"

#include <errno.h>
#include <stdlib.h>

namespace {

using query_thread_fn = LONG(WINAPI *)(HANDLE thread, int information_class, void *information,
                                       ULONG length, ULONG *returned);

struct basic_information {
    LONG exit_status;
    void *teb;
    void *client_process;
    void *client_thread;
    KAFFINITY affinity;
    LONG priority;
    LONG base_priority;
};

constexpr int thread_basic_information = 0;

query_thread_fn query_thread() {
    static query_thread_fn entry = nullptr;
    static volatile LONG looked_up = 0;
    if (!looked_up) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (ntdll != nullptr) {
            entry = reinterpret_cast<query_thread_fn>(
                reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationThread")));
        }
        MemoryBarrier();
        looked_up = 1;
    }
    return entry;
}

// The stack of the thread behind handle: lowest address and size. false
// when it cannot be read (the thread has ended, or the system will not say).
bool stack_of(HANDLE handle, void **low, size_t *size) {
    query_thread_fn query = query_thread();
    basic_information info = {};
    NT_TIB tib;
    char *bottom = nullptr;
    if (WaitForSingleObject(handle, 0) != WAIT_TIMEOUT || query == nullptr ||
        query(handle, thread_basic_information, &info, sizeof info, nullptr) < 0 ||
        info.teb == nullptr ||
        !ReadProcessMemory(GetCurrentProcess(), info.teb, &tib, sizeof tib, nullptr) ||
        !ReadProcessMemory(GetCurrentProcess(),
                           static_cast<char *>(info.teb) + QUORV_TEB_DEALLOCATION_STACK, &bottom,
                           sizeof bottom, nullptr)) {
        return false;
    }
    char *top = static_cast<char *>(tib.StackBase);
    if (bottom == nullptr || bottom >= top) {
        return false;
    }
    *low = bottom;
    *size = static_cast<size_t>(top - bottom);
    return true;
}

}  // namespace

extern "C" {

// attr is made anew, as pthread_attr_init makes it (a word that held an
// attribute object is overwritten); destroy it when done.
int QUORV_CALL pthread_getattr_np(pthread_t thread, pthread_attr_t *attr) noexcept {
    if (attr == nullptr) {
        return EINVAL;
    }
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    quorv_affinity affinity;
    rc = quorv_affinity_read(thread->thread_handle, &affinity);
    if (rc != 0) {
        return rc;
    }
    pthread_attr_t made = nullptr;
    rc = pthread_attr_init(&made);
    if (rc != 0) {
        return rc;
    }
    void *low = nullptr;
    size_t size = 0;
    if (stack_of(thread->thread_handle, &low, &size)) {
        made->stack_address = low;
        made->stack_size = size;
        made->stack_reported = 1;
    }
    made->detach_state = (thread->detach_state & PTHREAD_CREATE_DETACHED) != 0
                             ? PTHREAD_CREATE_DETACHED
                             : PTHREAD_CREATE_JOINABLE;
    made->priority.sched_priority = thread->priority;
    made->has_affinity = 1;
    made->affinity = affinity;
    *attr = made;
    return 0;
}

}  // extern "C"
