// pthread_atfork. The process never forks, so the handlers are only
// recorded: a program that registers them (and a build probe that links
// the call) works as it would elsewhere, and none of them is ever called.
#include "thread/thread.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdlib.h>

struct quorv_fork_handlers {
    void (*prepare)(void);
    void (*parent)(void);
    void (*child)(void);
    quorv_fork_handlers *next;   // registered earlier
};

void quorv_atfork_teardown() {
    quorv_fork_handlers *entry = quorv_fork_handlers_head;
    quorv_fork_handlers_head = nullptr;
    while (entry != nullptr) {
        quorv_fork_handlers *next = entry->next;
        quorv_free(entry);
        entry = next;
    }
}

extern "C" {

int QUORV_CALL pthread_atfork(void (*prepare)(void), void (*parent)(void),
                              void (*child)(void)) noexcept {
    auto *entry = static_cast<quorv_fork_handlers *>(quorv_malloc(sizeof(quorv_fork_handlers)));
    if (entry == nullptr) {
        return ENOMEM;
    }
    entry->prepare = prepare;
    entry->parent = parent;
    entry->child = child;
    entry->next = static_cast<quorv_fork_handlers *>(
        InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&quorv_fork_handlers_head), entry));
    return 0;
}

}  // extern "C"
