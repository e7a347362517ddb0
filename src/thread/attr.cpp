// Thread attribute objects: stack, guard size, detach state and contention
// scope. The scheduling fields of the same record are handled with the
// scheduling operations.
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// What Windows gives a thread whose creator names no size: the stack
// reservation in the program's image header.
size_t default_stack_size() {
    auto *image = reinterpret_cast<const char *>(GetModuleHandleA(nullptr));
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
    return static_cast<size_t>(nt->OptionalHeader.SizeOfStackReserve);
}

// The guard Windows keeps below the committed part of every stack it makes.
constexpr size_t SYSTEM_GUARD_SIZE = 4096;

}  // namespace

// Keeps the settings for a future thread in a heap record that the caller's attribute word points
// to. Init allocates and fills the record, the setters and getters work on it in place, and
// destroy frees it. The check below gates destroy and the calls that reach a field: it returns 1
// for a null pointer, a null word or a wrong magic, and callers turn that into EINVAL.
// pthread_create later reads the fields without this check.
int quorv_attr_check(const pthread_attr_t *attr) {
    if (attr == nullptr || *attr == nullptr || (*attr)->magic != QUORV_ATTR_MAGIC) {
        return 1;
    }
    return 0;
}

extern "C" {

int QUORV_CALL pthread_attr_init(pthread_attr_t *attr) noexcept {
    if (attr == nullptr) {
        return EINVAL;
    }
    auto *record = static_cast<quorv_thread_attr_record *>(quorv_malloc(sizeof(quorv_thread_attr_record)));
    if (record == nullptr) {
        return ENOMEM;
    }
    record->magic = QUORV_ATTR_MAGIC;
    record->stack_address = nullptr;
    record->stack_size = 0;
    record->detach_state = PTHREAD_CREATE_JOINABLE;
    record->priority.sched_priority = 0;
    record->sched_inherit = PTHREAD_EXPLICIT_SCHED;
    record->contention_scope = PTHREAD_SCOPE_SYSTEM;
    record->has_affinity = 0;
    record->affinity.group = 0;
    record->affinity.mask = 0;
    record->guard_size = SYSTEM_GUARD_SIZE;
    record->stack_reported = 0;
    *attr = record;
    return 0;
}

int QUORV_CALL pthread_attr_destroy(pthread_attr_t *attr) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    (*attr)->magic = 0;
    quorv_free(*attr);
    *attr = nullptr;
    return 0;
}

int QUORV_CALL pthread_attr_getdetachstate(const pthread_attr_t *attr, int *detachstate) noexcept {
    if (quorv_attr_check(attr) != 0 || detachstate == nullptr) {
        // Unlike the other getters, this one writes its output on failure too: an invalid
        // attribute reads as detached.
        if (detachstate != nullptr) {
            *detachstate = PTHREAD_CREATE_DETACHED;
        }
        return EINVAL;
    }
    *detachstate = (*attr)->detach_state;
    return 0;
}

int QUORV_CALL pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate) noexcept {
    // The value becomes the new record's detach_state, whose other bits carry join state: a stray
    // 4 would read as QUORV_DETACH_ENDED.
    if (quorv_attr_check(attr) != 0 ||
        (detachstate != PTHREAD_CREATE_JOINABLE && detachstate != PTHREAD_CREATE_DETACHED)) {
        return EINVAL;
    }
    (*attr)->detach_state = detachstate;
    return 0;
}

// An attribute that names no size reads the size a thread made with it
// gets, so that what is read can be set again.
int QUORV_CALL pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) noexcept {
    if (quorv_attr_check(attr) != 0 || stacksize == nullptr) {
        return EINVAL;
    }
    size_t size = (*attr)->stack_size;
    *stacksize = size != 0 ? size : default_stack_size();
    return 0;
}

// No maximum or alignment: the C runtime's thread start judges the size,
// and pthread_create reports what it refuses.
int QUORV_CALL pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) noexcept {
    if (quorv_attr_check(attr) != 0 || stacksize < PTHREAD_STACK_MIN) {
        return EINVAL;
    }
    (*attr)->stack_size = stacksize;
    return 0;
}

// The address is the lowest byte of the caller's stack, as for
// pthread_attr_setstack, and its size the attribute's stack size, which
// must be set too: pthread_create refuses a stack address without one.
// Null goes back to a stack of the system's.
int QUORV_CALL pthread_attr_setstackaddr(pthread_attr_t *attr, void *stackaddr) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    (*attr)->stack_address = stackaddr;
    (*attr)->stack_reported = 0;
    return 0;
}

int QUORV_CALL pthread_attr_getstackaddr(const pthread_attr_t *attr, void **stackaddr) noexcept {
    if (quorv_attr_check(attr) != 0 || stackaddr == nullptr) {
        return EINVAL;
    }
    *stackaddr = (*attr)->stack_address;
    return 0;
}

// EACCES for memory a thread could not run on (not committed, or not
// read-write above a guard at its bottom), judged now; pthread_create
// judges it again.
int QUORV_CALL pthread_attr_setstack(pthread_attr_t *attr, void *stackaddr, size_t stacksize) noexcept {
    if (quorv_attr_check(attr) != 0 || stackaddr == nullptr || stacksize < PTHREAD_STACK_MIN ||
        stacksize > SIZE_MAX - reinterpret_cast<size_t>(stackaddr)) {
        return EINVAL;
    }
    char *usable = nullptr;
    if (!quorv_stack_usable(static_cast<char *>(stackaddr), stacksize, &usable)) {
        return EACCES;
    }
    (*attr)->stack_address = stackaddr;
    (*attr)->stack_size = stacksize;
    (*attr)->stack_reported = 0;
    return 0;
}

int QUORV_CALL pthread_attr_getstack(const pthread_attr_t *attr, void **stackaddr, size_t *stacksize) noexcept {
    if (quorv_attr_check(attr) != 0 || stackaddr == nullptr || stacksize == nullptr) {
        return EINVAL;
    }
    *stackaddr = (*attr)->stack_address;
    return pthread_attr_getstacksize(attr, stacksize);
}

// Windows keeps a guard page of its own below the committed part of the
// stacks it makes, and grows them through it; it cannot be sized or taken
// away, so the guard size is only kept. A caller's stack has no guard but
// what the caller made, and POSIX ignores the guard size for it too.
int QUORV_CALL pthread_attr_setguardsize(pthread_attr_t *attr, size_t guardsize) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    (*attr)->guard_size = guardsize;
    return 0;
}

int QUORV_CALL pthread_attr_getguardsize(const pthread_attr_t *attr, size_t *guardsize) noexcept {
    if (quorv_attr_check(attr) != 0 || guardsize == nullptr) {
        return EINVAL;
    }
    *guardsize = (*attr)->guard_size;
    return 0;
}

int QUORV_CALL pthread_attr_getscope(const pthread_attr_t *attr, int *scope) noexcept {
    if (quorv_attr_check(attr) != 0 || scope == nullptr) {
        return EINVAL;
    }
    *scope = (*attr)->contention_scope;
    return 0;
}

// The value is judged before the object, so PTHREAD_SCOPE_PROCESS reads
// ENOTSUP whatever the attribute is.
int QUORV_CALL pthread_attr_setscope(pthread_attr_t *attr, int scope) noexcept {
    if (scope == PTHREAD_SCOPE_PROCESS) {
        return ENOTSUP;
    }
    if (scope != PTHREAD_SCOPE_SYSTEM || quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    (*attr)->contention_scope = scope;
    return 0;
}

}  // extern "C"
