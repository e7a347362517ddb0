// A mutex's priority ceiling. No mutex follows a priority protocol
// (mutexattr.cpp refuses both), so the ceiling is a value the mutex keeps
// for its users: read as made, changed under the mutex as POSIX has it.
#include "mutex/mutex.h"

#include <errno.h>

bool quorv_mutex_ceiling_valid(int ceiling) {
    return ceiling >= sched_get_priority_min(SCHED_FIFO) && ceiling <= sched_get_priority_max(SCHED_FIFO);
}

extern "C" {

// A static initialiser word (of any kind) is a mutex made without an
// attribute, whose ceiling is 0; it is not made for this.
int QUORV_CALL pthread_mutex_getprioceiling(const pthread_mutex_t *mutex, int *prioceiling) noexcept {
    if (mutex == nullptr || *mutex == nullptr || prioceiling == nullptr) {
        return EINVAL;
    }
    *prioceiling = quorv_mutex_static_kind(*mutex) >= 0 ? 0 : (*mutex)->prioceiling;
    return 0;
}

// Locks as pthread_mutex_lock does (and fails as it fails), changes the
// ceiling, unlocks.
int QUORV_CALL pthread_mutex_setprioceiling(pthread_mutex_t *mutex, int prioceiling,
                                            int *old_ceiling) noexcept {
    if (!quorv_mutex_ceiling_valid(prioceiling)) {
        return EINVAL;
    }
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0) {
        return rc;
    }
    quorv_mutex_record *m = *mutex;
    if (old_ceiling != nullptr) {
        *old_ceiling = m->prioceiling;
    }
    m->prioceiling = prioceiling;
    pthread_mutex_unlock(mutex);
    return 0;
}

}  // extern "C"
