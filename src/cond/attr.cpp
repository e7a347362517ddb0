// Condition-variable attributes: only the process-shared setting, always
// private.
#include "cond/cond.h"
#include "frame/pshared_attr.h"

extern "C" {

int QUORV_CALL pthread_condattr_init(pthread_condattr_t *attr) noexcept {
    return quorv_pshared_attr_init(attr);
}

int QUORV_CALL pthread_condattr_destroy(pthread_condattr_t *attr) noexcept {
    return quorv_pshared_attr_destroy(attr);
}

int QUORV_CALL pthread_condattr_getpshared(const pthread_condattr_t *attr, int *pshared) noexcept {
    return quorv_pshared_attr_get(attr, pshared);
}

int QUORV_CALL pthread_condattr_setpshared(pthread_condattr_t *attr, int pshared) noexcept {
    return quorv_pshared_attr_set(attr, pshared);
}

}  // extern "C"
