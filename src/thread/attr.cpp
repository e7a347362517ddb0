// Thread attribute objects: stack size, detach state and contention scope.
// The scheduling fields of the same record are handled with the
// scheduling operations.
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdlib.h>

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
        if (detachstate != nullptr) {
            *detachstate = PTHREAD_CREATE_DETACHED;
        }
        return EINVAL;
    }
    *detachstate = (*attr)->detach_state;
    return 0;
}

int QUORV_CALL pthread_attr_setdetachstate(pthread_attr_t *attr, int detachstate) noexcept {
    if (quorv_attr_check(attr) != 0 ||
        (detachstate != PTHREAD_CREATE_JOINABLE && detachstate != PTHREAD_CREATE_DETACHED)) {
        return EINVAL;
    }
    (*attr)->detach_state = detachstate;
    return 0;
}

int QUORV_CALL pthread_attr_getstacksize(const pthread_attr_t *attr, size_t *stacksize) noexcept {
    if (quorv_attr_check(attr) != 0 || stacksize == nullptr) {
        return EINVAL;
    }
    *stacksize = (*attr)->stack_size;
    return 0;
}

// No minimum, maximum or alignment: the C runtime's thread start judges
// the size, and pthread_create reports what it refuses.
int QUORV_CALL pthread_attr_setstacksize(pthread_attr_t *attr, size_t stacksize) noexcept {
    if (quorv_attr_check(attr) != 0) {
        return EINVAL;
    }
    (*attr)->stack_size = stacksize;
    return 0;
}

int QUORV_CALL pthread_attr_getstackaddr(const pthread_attr_t *, void **) noexcept {
    return ENOSYS;
}

int QUORV_CALL pthread_attr_setstackaddr(pthread_attr_t *, void *) noexcept {
    return ENOSYS;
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
