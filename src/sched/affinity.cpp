// Processor affinity of threads, in cpu_set_t form.
//
// Processors are numbered across the system's processor groups: group g's
// processor k is number base(g) + k, where base(g) adds up the most
// processors each group before it can hold, so a number never moves while
// the system runs. A Win32 thread runs in one group at a time: a set that
// names processors of two groups is refused (EINVAL), never narrowed to
// one of them. Where the system has no groups (before Windows 7), all its
// processors are group 0.
#include "sched/sched.h"
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct group_functions {
    WORD(WINAPI *group_count)();
    DWORD(WINAPI *group_size)(WORD group);
    BOOL(WINAPI *set_thread_group)(HANDLE thread, const GROUP_AFFINITY *affinity,
                                   GROUP_AFFINITY *previous);
    BOOL(WINAPI *get_thread_group)(HANDLE thread, GROUP_AFFINITY *affinity);
    void(WINAPI *current_number_ex)(PROCESSOR_NUMBER *number);
    DWORD(WINAPI *current_number)();
};

template <typename Fn>
void look_up(HMODULE kernel, const char *name, Fn *entry) {
    *entry = reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(kernel, name)));
}

// Windows 7 and later have the group functions (Vista the processor
// number); looked up on first use, so that the DLL loads without them.
// Two threads that look them up at once store the same values.
const group_functions &groups() {
    static group_functions entries;
    static volatile LONG looked_up = 0;
    if (!looked_up) {
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        if (kernel != nullptr) {
            look_up(kernel, "GetActiveProcessorGroupCount", &entries.group_count);
            look_up(kernel, "GetMaximumProcessorCount", &entries.group_size);
            look_up(kernel, "SetThreadGroupAffinity", &entries.set_thread_group);
            look_up(kernel, "GetThreadGroupAffinity", &entries.get_thread_group);
            look_up(kernel, "GetCurrentProcessorNumberEx", &entries.current_number_ex);
            look_up(kernel, "GetCurrentProcessorNumber", &entries.current_number);
        }
        MemoryBarrier();
        looked_up = 1;
    }
    return entries;
}

bool has_groups() {
    const group_functions &g = groups();
    return g.group_count != nullptr && g.group_size != nullptr && g.set_thread_group != nullptr &&
           g.get_thread_group != nullptr;
}

constexpr size_t affinity_bits = 8 * sizeof(KAFFINITY);

WORD group_count() {
    return has_groups() ? groups().group_count() : 1;
}

// How many numbers group holds.
size_t group_size(WORD group) {
    if (!has_groups()) {
        return affinity_bits;
    }
    size_t size = groups().group_size(group);
    return size < affinity_bits ? size : affinity_bits;
}

size_t group_base(WORD group) {
    size_t base = 0;
    for (WORD g = 0; g < group; ++g) {
        base += group_size(g);
    }
    return base;
}

// The processors a thread of the process may run on in group: the process
// mask in the only group, every active processor where there are several.
KAFFINITY group_allowed(WORD group) {
    if (group_count() == 1) {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
            return 0;
        }
        return process_mask;
    }
    size_t size = group_size(group);
    return size >= affinity_bits ? ~KAFFINITY(0) : (KAFFINITY(1) << size) - 1;
}

size_t set_words(size_t setsize) {
    return setsize / sizeof(unsigned long);
}

const unsigned long *words_of(const cpu_set_t *set) {
    return reinterpret_cast<const unsigned long *>(set);
}

unsigned long *words_of(cpu_set_t *set) {
    return reinterpret_cast<unsigned long *>(set);
}

bool is_set(const cpu_set_t *set, size_t cpu) {
    return (words_of(set)[cpu / QUORV_CPU_BITS] >> (cpu % QUORV_CPU_BITS)) & 1UL;
}

}  // namespace

int quorv_affinity_from_set(size_t setsize, const cpu_set_t *set, quorv_affinity *out) {
    if (set == nullptr) {
        return EFAULT;
    }
    WORD groups_found = 0;
    bool found = false;
    quorv_affinity result = {0, 0};
    WORD count = group_count();
    size_t bits = set_words(setsize) * QUORV_CPU_BITS;
    size_t base = 0;
    for (WORD g = 0; g < count && base < bits; ++g) {
        size_t size = group_size(g);
        KAFFINITY mask = 0;
        for (size_t k = 0; k < size && base + k < bits; ++k) {
            if (is_set(set, base + k)) {
                mask |= KAFFINITY(1) << k;
            }
        }
        if (mask != 0) {
            if (found) {
                return EINVAL;  // a thread runs in one group at a time
            }
            found = true;
            groups_found = g;
            result.mask = mask;
        }
        base += size;
    }
    // Numbers beyond every group name no processor and are left out, as
    // processors the process may not use are; nothing left is an error.
    result.group = groups_found;
    result.mask &= group_allowed(groups_found);
    if (result.mask == 0) {
        return EINVAL;
    }
    *out = result;
    return 0;
}

int quorv_affinity_to_set(const quorv_affinity *affinity, size_t setsize, cpu_set_t *set) {
    if (set == nullptr) {
        return EFAULT;
    }
    size_t bits = set_words(setsize) * QUORV_CPU_BITS;
    size_t base = group_base(affinity->group);
    for (size_t k = 0; k < affinity_bits; ++k) {
        if (((affinity->mask >> k) & 1) != 0 && base + k >= bits) {
            return EINVAL;  // the set is too small to hold the thread's processors
        }
    }
    memset(set, 0, set_words(setsize) * sizeof(unsigned long));
    for (size_t k = 0; k < affinity_bits; ++k) {
        if (((affinity->mask >> k) & 1) != 0) {
            words_of(set)[(base + k) / QUORV_CPU_BITS] |= 1UL << ((base + k) % QUORV_CPU_BITS);
        }
    }
    return 0;
}

int quorv_affinity_apply(HANDLE thread, const quorv_affinity *affinity) {
    if (has_groups()) {
        GROUP_AFFINITY wanted = {};
        wanted.Mask = affinity->mask;
        wanted.Group = affinity->group;
        return groups().set_thread_group(thread, &wanted, nullptr) ? 0 : EINVAL;
    }
    return SetThreadAffinityMask(thread, affinity->mask) != 0 ? 0 : EINVAL;
}

int quorv_affinity_read(HANDLE thread, quorv_affinity *out) {
    if (has_groups()) {
        GROUP_AFFINITY current = {};
        if (!groups().get_thread_group(thread, &current)) {
            return ESRCH;
        }
        out->group = current.Group;
        out->mask = current.Mask;
        return 0;
    }
    // Without the group functions the system has no getter: the setter
    // returns the mask it replaces, which is put straight back.
    KAFFINITY all = group_allowed(0);
    DWORD_PTR previous = SetThreadAffinityMask(thread, all);
    if (previous == 0) {
        return ESRCH;
    }
    SetThreadAffinityMask(thread, previous);
    out->group = 0;
    out->mask = previous;
    return 0;
}

int quorv_affinity_default(quorv_affinity *out) {
    out->group = 0;
    if (has_groups()) {
        GROUP_AFFINITY current = {};
        if (groups().get_thread_group(GetCurrentThread(), &current)) {
            out->group = current.Group;
        }
    }
    out->mask = group_allowed(out->group);
    return out->mask != 0 ? 0 : EINVAL;
}

namespace {

// sched_setaffinity and sched_getaffinity name a thread by a process id:
// 0, or this process's own, is the calling thread.
bool names_caller(pid_t pid) {
    return pid == 0 || pid == static_cast<pid_t>(GetCurrentProcessId());
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_setaffinity_np(pthread_t thread, size_t cpusetsize,
                                      const cpu_set_t *cpuset) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    quorv_affinity affinity;
    rc = quorv_affinity_from_set(cpusetsize, cpuset, &affinity);
    return rc != 0 ? rc : quorv_affinity_apply(thread->thread_handle, &affinity);
}

int QUORV_CALL pthread_getaffinity_np(pthread_t thread, size_t cpusetsize,
                                      cpu_set_t *cpuset) noexcept {
    int rc = pthread_kill(thread, 0);
    if (rc != 0) {
        return rc;
    }
    quorv_affinity affinity;
    rc = quorv_affinity_read(thread->thread_handle, &affinity);
    return rc != 0 ? rc : quorv_affinity_to_set(&affinity, cpusetsize, cpuset);
}

// A null set, or one of no bytes, takes the affinity off the attribute:
// the new thread then runs where the system puts it.
int QUORV_CALL pthread_attr_setaffinity_np(pthread_attr_t *attr, size_t cpusetsize,
                                           const cpu_set_t *cpuset) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    if (cpuset == nullptr || cpusetsize == 0) {
        (*attr)->has_affinity = 0;
        return 0;
    }
    quorv_affinity affinity;
    int rc = quorv_affinity_from_set(cpusetsize, cpuset, &affinity);
    if (rc != 0) {
        return rc;
    }
    (*attr)->affinity = affinity;
    (*attr)->has_affinity = 1;
    return 0;
}

// Without an affinity of its own, the attribute reads as what a new thread
// gets: every processor the process may use.
int QUORV_CALL pthread_attr_getaffinity_np(const pthread_attr_t *attr, size_t cpusetsize,
                                           cpu_set_t *cpuset) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    quorv_affinity affinity = (*attr)->affinity;
    if (!(*attr)->has_affinity) {
        int rc = quorv_affinity_default(&affinity);
        if (rc != 0) {
            return rc;
        }
    }
    return quorv_affinity_to_set(&affinity, cpusetsize, cpuset);
}

int QUORV_CALL sched_setaffinity(pid_t pid, size_t cpusetsize, const cpu_set_t *cpuset) noexcept {
    if (!names_caller(pid)) {
        return quorv_fail_errno(ESRCH);
    }
    quorv_affinity affinity;
    int rc = quorv_affinity_from_set(cpusetsize, cpuset, &affinity);
    if (rc == 0) {
        rc = quorv_affinity_apply(GetCurrentThread(), &affinity);
    }
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int QUORV_CALL sched_getaffinity(pid_t pid, size_t cpusetsize, cpu_set_t *cpuset) noexcept {
    if (!names_caller(pid)) {
        return quorv_fail_errno(ESRCH);
    }
    quorv_affinity affinity;
    int rc = quorv_affinity_read(GetCurrentThread(), &affinity);
    if (rc == 0) {
        rc = quorv_affinity_to_set(&affinity, cpusetsize, cpuset);
    }
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int QUORV_CALL sched_getcpu() noexcept {
    const group_functions &g = groups();
    if (g.current_number_ex != nullptr && has_groups()) {
        PROCESSOR_NUMBER number = {};
        g.current_number_ex(&number);
        return static_cast<int>(group_base(number.Group) + number.Number);
    }
    if (g.current_number != nullptr) {
        return static_cast<int>(g.current_number());
    }
    return quorv_fail_errno(ENOSYS);
}

cpu_set_t *QUORV_CALL quorv_cpu_alloc(size_t count) noexcept {
    return static_cast<cpu_set_t *>(quorv_calloc(1, CPU_ALLOC_SIZE(count) + (count == 0)));
}

void QUORV_CALL quorv_cpu_free(cpu_set_t *set) noexcept {
    quorv_free(set);
}

void QUORV_CALL quorv_cpu_zero(size_t setsize, cpu_set_t *set) noexcept {
    memset(set, 0, setsize);
}

int QUORV_CALL quorv_cpu_count(size_t setsize, const cpu_set_t *set) noexcept {
    int count = 0;
    for (size_t i = 0; i < set_words(setsize); ++i) {
        for (unsigned long word = words_of(set)[i]; word != 0; word &= word - 1) {
            ++count;
        }
    }
    return count;
}

int QUORV_CALL quorv_cpu_compare(size_t setsize, const cpu_set_t *set1,
                                 const cpu_set_t *set2) noexcept {
    return memcmp(set1, set2, set_words(setsize) * sizeof(unsigned long)) == 0 ? 0 : 1;
}

void QUORV_CALL quorv_cpu_combine(size_t setsize, cpu_set_t *dest, const cpu_set_t *set1,
                                  const cpu_set_t *set2, int op) noexcept {
    for (size_t i = 0; i < set_words(setsize); ++i) {
        unsigned long a = words_of(set1)[i];
        unsigned long b = words_of(set2)[i];
        words_of(dest)[i] = op == 0 ? (a & b) : op == 1 ? (a | b) : (a ^ b);
    }
}

}  // extern "C"
