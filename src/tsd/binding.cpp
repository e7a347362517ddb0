// Thread-key bindings and the destructor pass.
// (Placeholder until destructors are built: no key records bindings yet.)
#include "tsd/tsd.h"

int quorv_key_bind_thread(quorv_thread_record *, quorv_key_record *) {
    return 0;
}

void quorv_key_detach_bindings(quorv_key_record *) {}

void quorv_key_guard_destroy(quorv_key_record *) {}

void quorv_run_key_destructors(quorv_thread_record *) {}
