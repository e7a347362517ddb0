// pthread_atfork. The process never forks, so the handlers are only
// recorded: a program that registers them (and a build probe that links
// the call) works as it would elsewhere, and none of them is ever called.
#include "thread/thread.h"

#include <errno.h>
#include <stdlib.h>

namespace {

struct quorv_fork_handlers {
    void (*prepare)(void);
    void (*parent)(void);
    void (*child)(void);
    quorv_fork_handlers *next;   // registered earlier
};

// The last registered; the list only grows until process detach. A push
// links its record after the exchange: no one walks the list meanwhile,
// since only the teardown does, when no other thread is in the library.
quorv_fork_handlers *volatile fork_handlers = nullptr;

}  // namespace

void quorv_atfork_teardown() {
    quorv_fork_handlers *entry = fork_handlers;
    fork_handlers = nullptr;
    while (entry != nullptr) {
        quorv_fork_handlers *next = entry->next;
        free(entry);
        entry = next;
    }
}

extern "C" {

int QUORV_CALL pthread_atfork(void (*prepare)(void), void (*parent)(void),
                              void (*child)(void)) noexcept {
    auto *entry = static_cast<quorv_fork_handlers *>(malloc(sizeof(quorv_fork_handlers)));
    if (entry == nullptr) {
        return ENOMEM;
    }
    entry->prepare = prepare;
    entry->parent = parent;
    entry->child = child;
    entry->next = static_cast<quorv_fork_handlers *>(
        InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&fork_handlers), entry));
    return 0;
}

}  // extern "C"
