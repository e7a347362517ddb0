// call_once is pthread_once: a once_flag is a pthread_once_t.
#include "c11/c11.h"

#include <pthread.h>

extern "C" {

void QUORV_CALL call_once(once_flag *flag, void (*func)(void)) {
    pthread_once(flag, func);
}

}  // extern "C"
