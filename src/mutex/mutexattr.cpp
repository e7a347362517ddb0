// Mutex attribute objects: the kind, a process-shared flag that only ever
// holds private (no object of the library is shared between processes),
// whether the mutex is robust, and the priority protocol and ceiling, which
// Windows cannot honour: no protocol but PTHREAD_PRIO_NONE is accepted, and
// a ceiling is only kept.
#include "mutex/mutex.h"
#include "frame/pshared_attr.h"

#include <errno.h>
#include <stdlib.h>

namespace {

using field = int quorv_mutexattr_record::*;

// A setter: EINVAL for a null or destroyed object, or a value it refuses.
int set(pthread_mutexattr_t *attr, field f, int value, bool valid) {
    quorv_mutexattr_record *a = attr == nullptr ? nullptr : *attr;
    if (a == nullptr || !valid) {
        return EINVAL;
    }
    a->*f = value;
    return 0;
}

// A getter: EINVAL for a null or destroyed object, or a null result.
int get(const pthread_mutexattr_t *attr, field f, int *value) {
    quorv_mutexattr_record *a = attr == nullptr ? nullptr : *attr;
    if (a == nullptr || value == nullptr) {
        return EINVAL;
    }
    *value = a->*f;
    return 0;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_mutexattr_init(pthread_mutexattr_t *attr) noexcept {
    return quorv_pshared_attr_init(attr);
}

int QUORV_CALL pthread_mutexattr_destroy(pthread_mutexattr_t *attr) noexcept {
    return quorv_pshared_attr_destroy(attr);
}

int QUORV_CALL pthread_mutexattr_getpshared(const pthread_mutexattr_t *attr, int *pshared) noexcept {
    return quorv_pshared_attr_get(attr, pshared);
}

int QUORV_CALL pthread_mutexattr_setpshared(pthread_mutexattr_t *attr, int pshared) noexcept {
    return quorv_pshared_attr_set(attr, pshared);
}

// Taken as unsigned, every negative kind is out of range too. The adaptive
// kind is kept as asked for, and makes a normal mutex.
int QUORV_CALL pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) noexcept {
    return set(attr, &quorv_mutexattr_record::kind, type,
               static_cast<unsigned>(type) <= PTHREAD_MUTEX_ADAPTIVE_NP);
}

int QUORV_CALL pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *type) noexcept {
    return get(attr, &quorv_mutexattr_record::kind, type);
}

// Windows raises no thread's priority for the sake of a lock it holds, so
// neither inheritance nor ceilings can be provided: asked for, they are
// refused as unsupported rather than accepted and ignored.
int QUORV_CALL pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol) noexcept {
    if (attr != nullptr && *attr != nullptr &&
        (protocol == PTHREAD_PRIO_INHERIT || protocol == PTHREAD_PRIO_PROTECT)) {
        return ENOTSUP;
    }
    return set(attr, &quorv_mutexattr_record::protocol, protocol, protocol == PTHREAD_PRIO_NONE);
}

int QUORV_CALL pthread_mutexattr_getprotocol(const pthread_mutexattr_t *attr, int *protocol) noexcept {
    return get(attr, &quorv_mutexattr_record::protocol, protocol);
}

int QUORV_CALL pthread_mutexattr_setprioceiling(pthread_mutexattr_t *attr, int prioceiling) noexcept {
    return set(attr, &quorv_mutexattr_record::prioceiling, prioceiling,
               quorv_mutex_ceiling_valid(prioceiling));
}

int QUORV_CALL pthread_mutexattr_getprioceiling(const pthread_mutexattr_t *attr, int *prioceiling) noexcept {
    return get(attr, &quorv_mutexattr_record::prioceiling, prioceiling);
}

int QUORV_CALL pthread_mutexattr_setrobust(pthread_mutexattr_t *attr, int robust) noexcept {
    return set(attr, &quorv_mutexattr_record::robust, robust,
               robust == PTHREAD_MUTEX_STALLED || robust == PTHREAD_MUTEX_ROBUST);
}

int QUORV_CALL pthread_mutexattr_getrobust(const pthread_mutexattr_t *attr, int *robust) noexcept {
    return get(attr, &quorv_mutexattr_record::robust, robust);
}

int QUORV_CALL pthread_mutexattr_setkind_np(pthread_mutexattr_t *attr, int kind) noexcept {
    return pthread_mutexattr_settype(attr, kind);
}

int QUORV_CALL pthread_mutexattr_getkind_np(pthread_mutexattr_t *attr, int *kind) noexcept {
    return pthread_mutexattr_gettype(attr, kind);
}

}  // extern "C"
