// sysconf: the limits and options a POSIX program sizes its threads by.
// The options are those the headers advertise; the processor counts are
// the system's, across processor groups.
#include "sched/sched.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

namespace {

using processor_count_fn = DWORD(WINAPI *)(WORD group);
constexpr WORD all_groups = 0xFFFF;

// Windows 7 and later count the processors of every group; before that
// there is one group, which the system information describes.
long processors(const char *counter) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto count = kernel == nullptr ? nullptr
                                   : reinterpret_cast<processor_count_fn>(reinterpret_cast<void *>(
                                         GetProcAddress(kernel, counter)));
    if (count != nullptr) {
        DWORD n = count(all_groups);
        if (n != 0) {
            return static_cast<long>(n);
        }
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<long>(info.dwNumberOfProcessors);
}

long page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<long>(info.dwPageSize);
}

// Physical memory in pages, held at LONG_MAX where a long cannot count them.
long memory_pages(bool available) {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        return -1;
    }
    unsigned long long pages = (available ? status.ullAvailPhys : status.ullTotalPhys) /
                               static_cast<unsigned long long>(page_size());
    return pages > 0x7FFFFFFFull ? 0x7FFFFFFFL : static_cast<long>(pages);
}

#ifdef _POSIX_THREAD_ATTR_STACKADDR
constexpr long stack_address_option = _POSIX_THREAD_ATTR_STACKADDR;
#else
constexpr long stack_address_option = -1;
#endif
#ifdef _POSIX_CPUTIME
constexpr long cputime_option = _POSIX_CPUTIME;
#else
constexpr long cputime_option = -1;
#endif
#ifdef _POSIX_THREAD_CPUTIME
constexpr long thread_cputime_option = _POSIX_THREAD_CPUTIME;
#else
constexpr long thread_cputime_option = -1;
#endif

}  // namespace

extern "C" {

long QUORV_CALL sysconf(int name) noexcept {
    switch (name) {
    case _SC_NPROCESSORS_CONF:
        return processors("GetMaximumProcessorCount");
    case _SC_NPROCESSORS_ONLN:
        return processors("GetActiveProcessorCount");
    case _SC_PAGESIZE:
        return page_size();
    case _SC_PHYS_PAGES:
        return memory_pages(false);
    case _SC_AVPHYS_PAGES:
        return memory_pages(true);
    case _SC_CLK_TCK:
        return CLOCKS_PER_SEC;
    case _SC_VERSION:
    case _SC_THREADS:
    case _SC_THREAD_SAFE_FUNCTIONS:
    case _SC_THREAD_ATTR_STACKSIZE:
    case _SC_SEMAPHORES:
    case _SC_BARRIERS:
    case _SC_SPIN_LOCKS:
    case _SC_READER_WRITER_LOCKS:
    case _SC_TIMEOUTS:
    case _SC_CLOCK_SELECTION:
    case _SC_MONOTONIC_CLOCK:
        return 200809L;
    case _SC_THREAD_ATTR_STACKADDR:
        return stack_address_option;
    case _SC_CPUTIME:
        return cputime_option;
    case _SC_THREAD_CPUTIME:
        return thread_cputime_option;
    case _SC_THREAD_KEYS_MAX:
        return PTHREAD_KEYS_MAX;
    case _SC_THREAD_STACK_MIN:
        return PTHREAD_STACK_MIN;
    case _SC_THREAD_DESTRUCTOR_ITERATIONS:
        return PTHREAD_DESTRUCTOR_ITERATIONS;
    case _SC_THREAD_THREADS_MAX:
        return PTHREAD_THREADS_MAX;
    case _SC_SEM_VALUE_MAX:
        return SEM_VALUE_MAX;
    // Options not provided, and limits quorv does not set.
    case _SC_THREAD_PRIORITY_SCHEDULING:
    case _SC_THREAD_PRIO_INHERIT:
    case _SC_THREAD_PRIO_PROTECT:
    case _SC_THREAD_PROCESS_SHARED:
    case _SC_SEM_NSEMS_MAX:
        return -1;
    default:
        return quorv_fail_errno(EINVAL);
    }
}

}  // extern "C"
