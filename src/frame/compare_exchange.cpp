// The compare-exchange entry and the system module that provides it.
#include "frame/frame.h"

HMODULE quorv_kernel_module = nullptr;

#if defined(__i386__)

quorv_compare_exchange_fn quorv_compare_exchange = nullptr;

// Used only where the system offers no compare-exchange of its own. A
// locked cmpxchg is one atomic step and a full barrier on every x86.
LONG WINAPI quorv_fallback_compare_exchange(LONG volatile *destination, LONG exchange,
                                            LONG comparand) {
    return __sync_val_compare_and_swap(destination, comparand, exchange);
}

void quorv_compare_exchange_resolve() {
    quorv_kernel_module = LoadLibraryA("KERNEL32.DLL");
    quorv_compare_exchange = nullptr;
    if (quorv_kernel_module != nullptr) {
        quorv_compare_exchange = reinterpret_cast<quorv_compare_exchange_fn>(
            reinterpret_cast<void *>(GetProcAddress(quorv_kernel_module, "InterlockedCompareExchange")));
    }
    if (quorv_compare_exchange == nullptr) {
        quorv_compare_exchange = quorv_fallback_compare_exchange;
        if (quorv_kernel_module != nullptr) {
            FreeLibrary(quorv_kernel_module);
        }
        quorv_kernel_module = nullptr;
    }
}

void quorv_compare_exchange_release() {
    if (quorv_kernel_module != nullptr) {
        FreeLibrary(quorv_kernel_module);
    }
}

#else  // x86-64: the entry is the compiler's intrinsic (frame.h).

void quorv_compare_exchange_resolve() {}
void quorv_compare_exchange_release() {}

#endif
