// Barrier attributes: only the process-shared setting, always private.
#include "barrier/barrier.h"
#include "frame/pshared_attr.h"

extern "C" {

// Each barrier attribute call passes its arguments unchanged to the matching quorv_pshared_attr
// helper and returns that helper's result as its own, so argument checks and error codes are
// decided there, not here.
int QUORV_CALL pthread_barrierattr_init(pthread_barrierattr_t *attr) noexcept {
    return quorv_pshared_attr_init(attr);
}

int QUORV_CALL pthread_barrierattr_destroy(pthread_barrierattr_t *attr) noexcept {
    return quorv_pshared_attr_destroy(attr);
}

int QUORV_CALL pthread_barrierattr_getpshared(const pthread_barrierattr_t *attr, int *pshared) noexcept {
    return quorv_pshared_attr_get(attr, pshared);
}

int QUORV_CALL pthread_barrierattr_setpshared(pthread_barrierattr_t *attr, int pshared) noexcept {
    return quorv_pshared_attr_set(attr, pshared);
}

}  // extern "C"
