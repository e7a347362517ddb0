// Record release, thread detach and process detach.
// (Placeholder until release is built.)
#include "frame/frame.h"

void quorv_record_release(quorv_thread_record *) {}

void quorv_library_teardown() {}

extern "C" {

int QUORV_CALL pthread_win32_thread_detach_np() noexcept {
    return 1;
}

int QUORV_CALL pthread_win32_process_detach_np() noexcept {
    return 1;
}

}  // extern "C"
