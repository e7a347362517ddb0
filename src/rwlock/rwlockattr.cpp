// Read-write lock attributes: the process-shared setting, always private,
// and the kind (which of readers and writers a lock lets in first).
#include "rwlock/rwlock.h"
#include "frame/pshared_attr.h"

#include <errno.h>

extern "C" {

int QUORV_CALL pthread_rwlockattr_init(pthread_rwlockattr_t *attr) noexcept {
    int rc = quorv_pshared_attr_init(attr);
    // The kind is written only after the shared init succeeds, because *attr is dereferenced here;
    // on failure the error number goes back with no kind stored.
    if (rc == 0) {
        (*attr)->kind = PTHREAD_RWLOCK_DEFAULT_NP;
    }
    return rc;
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

int QUORV_CALL pthread_rwlockattr_setkind_np(pthread_rwlockattr_t *attr, int pref) noexcept {
    // attr is tested before *attr so that a null pointer is never followed. The range check relies
    // on the kinds being consecutive numbers between these two constants.
    if (attr == nullptr || *attr == nullptr || pref < PTHREAD_RWLOCK_PREFER_READER_NP ||
        pref > PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) {
        return EINVAL;
    }
    (*attr)->kind = pref;
    return 0;
}

// Gives back the kind exactly as stored: PREFER_WRITER_NP reads back as itself, although
// quorv_rwlock_kind_prefers_readers groups it with PREFER_READER_NP.
int QUORV_CALL pthread_rwlockattr_getkind_np(const pthread_rwlockattr_t *attr, int *pref) noexcept {
    if (attr == nullptr || *attr == nullptr || pref == nullptr) {
        return EINVAL;
    }
    *pref = (*attr)->kind;
    return 0;
}

}  // extern "C"
