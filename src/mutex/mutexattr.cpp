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

quorv_mutexattr_record *attr_of(const pthread_mutexattr_t *attr) {
    return attr == nullptr ? nullptr : *attr;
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

int QUORV_CALL pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    // Taken as unsigned, every negative value is out of range too. The
    // adaptive kind is kept as asked for, and makes a normal mutex.
    if (a == nullptr || static_cast<unsigned>(type) > PTHREAD_MUTEX_ADAPTIVE_NP) {
        return EINVAL;
    }
    a->kind = type;
    return 0;
}

int QUORV_CALL pthread_mutexattr_gettype(const pthread_mutexattr_t *attr, int *type) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || type == nullptr) {
        return EINVAL;
    }
    *type = a->kind;
    return 0;
}

// Windows raises no thread's priority for the sake of a lock it holds, so
// neither inheritance nor ceilings can be provided: asked for, they are
// refused as unsupported rather than accepted and ignored.
int QUORV_CALL pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr) {
        return EINVAL;
    }
    if (protocol == PTHREAD_PRIO_INHERIT || protocol == PTHREAD_PRIO_PROTECT) {
        return ENOTSUP;
    }
    if (protocol != PTHREAD_PRIO_NONE) {
        return EINVAL;
    }
    a->protocol = protocol;
    return 0;
}

int QUORV_CALL pthread_mutexattr_getprotocol(const pthread_mutexattr_t *attr, int *protocol) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || protocol == nullptr) {
        return EINVAL;
    }
    *protocol = a->protocol;
    return 0;
}

int QUORV_CALL pthread_mutexattr_setprioceiling(pthread_mutexattr_t *attr, int prioceiling) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || !quorv_mutex_ceiling_valid(prioceiling)) {
        return EINVAL;
    }
    a->prioceiling = prioceiling;
    return 0;
}

int QUORV_CALL pthread_mutexattr_getprioceiling(const pthread_mutexattr_t *attr, int *prioceiling) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || prioceiling == nullptr) {
        return EINVAL;
    }
    *prioceiling = a->prioceiling;
    return 0;
}

int QUORV_CALL pthread_mutexattr_setrobust(pthread_mutexattr_t *attr, int robust) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || (robust != PTHREAD_MUTEX_STALLED && robust != PTHREAD_MUTEX_ROBUST)) {
        return EINVAL;
    }
    a->robust = robust;
    return 0;
}

int QUORV_CALL pthread_mutexattr_getrobust(const pthread_mutexattr_t *attr, int *robust) noexcept {
    quorv_mutexattr_record *a = attr_of(attr);
    if (a == nullptr || robust == nullptr) {
        return EINVAL;
    }
    *robust = a->robust;
    return 0;
}

int QUORV_CALL pthread_mutexattr_setkind_np(pthread_mutexattr_t *attr, int kind) noexcept {
    return pthread_mutexattr_settype(attr, kind);
}

int QUORV_CALL pthread_mutexattr_getkind_np(pthread_mutexattr_t *attr, int *kind) noexcept {
    return pthread_mutexattr_gettype(attr, kind);
}

}  // extern "C"
