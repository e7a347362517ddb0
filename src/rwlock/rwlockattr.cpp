// Read-write lock attributes: only the process-shared setting, always
// private.
#include "rwlock/rwlock.h"
#include "frame/pshared_attr.h"

extern "C" {

// Passes each attribute call straight to the common pshared helpers and returns their result
// unchanged, with no checks of its own; pthread_rwlock_init later reads the stored pshared value
// and refuses anything but private.
int QUORV_CALL pthread_rwlockattr_init(pthread_rwlockattr_t *attr) noexcept {
    return quorv_pshared_attr_init(attr);
}

int QUORV_CALL pthread_rwlockattr_destroy(pthread_rwlockattr_t *attr) noexcept {
    return quorv_pshared_attr_destroy(attr);
}

int QUORV_CALL pthread_rwlockattr_getpshared(const pthread_rwlockattr_t *attr, int *pshared) noexcept {
    return quorv_pshared_attr_get(attr, pshared);
}

int QUORV_CALL pthread_rwlockattr_setpshared(pthread_rwlockattr_t *attr, int pshared) noexcept {
    return quorv_pshared_attr_set(attr, pshared);
}

}  // extern "C"
