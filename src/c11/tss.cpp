// C11 thread-specific storage: keys, whose destructors run at a thread's
// end as the POSIX ones do (TSS_DTOR_ITERATIONS rounds).
#include "c11/c11.h"

#include <pthread.h>

extern "C" {

int QUORV_CALL tss_create(tss_t *key, tss_dtor_t dtor) noexcept {
    if (key == nullptr) {
        return thrd_error;
    }
    return quorv_c11_done(pthread_key_create(key, dtor));
}

void *QUORV_CALL tss_get(tss_t key) noexcept {
    return pthread_getspecific(key);
}

int QUORV_CALL tss_set(tss_t key, void *val) noexcept {
    return quorv_c11_done(pthread_setspecific(key, val));
}

void QUORV_CALL tss_delete(tss_t key) noexcept {
    pthread_key_delete(key);
}

}  // extern "C"
