// The held sets: per thread, what it holds now, kept by the hooks that
// every lock path calls while the mode is on.
#include "check/check.h"

#include "frame/frame.h"

namespace {

quorv_check_thread *registry = nullptr;   // REQUIRES: the lock
unsigned registered = 0;                  // its length; REQUIRES: the lock
quorv_check_thread *spare = nullptr;      // ended threads' records, through next
LONG threads_full_noted = 0;
LONG held_full_noted = 0;

void drop_hold(quorv_check_thread *self, quorv_check_held *h) {
    if (--h->count != 0) {
        return;
    }
    // The order is kept: the oldest hold first.
    unsigned i = static_cast<unsigned>(h - self->held);
    for (; i + 1 < self->held_count; ++i) {
        self->held[i] = self->held[i + 1];
    }
    --self->held_count;
}

// A write lock or a spin lock may be given back by a thread other than its
// holder: once it is, the holder holds it no more, and its next lock is no
// relock, nor its end an end holding it. Only a lone holder can be told
// from the caller: of several readers, the one released is not known.
void released_for_holder(quorv_check_thread *self, const void *object) {
    quorv_check_thread *holder = nullptr;
    quorv_check_held *held = nullptr;
    for (quorv_check_thread *t = registry; t != nullptr; t = t->next) {
        quorv_check_held *h = t == self ? nullptr : quorv_check_holds(t, object);
        if (h != nullptr) {
            if (held != nullptr) {
                return;
            }
            holder = t;
            held = h;
        }
    }
    if (held != nullptr) {
        drop_hold(holder, held);
    }
}

}  // namespace

void quorv_check_remember_record(quorv_check_thread *self, quorv_thread_record *record) {
    if (record != nullptr && record != self->record) {
        self->record = record;
        self->record_generation = record->generation;
    }
}

quorv_check_thread *quorv_check_self() {
    auto *self = static_cast<quorv_check_thread *>(TlsGetValue(quorv_check_tls));
    if (self != nullptr) {
        return self;
    }
    if (spare != nullptr) {
        self = spare;
        spare = spare->next;
    } else {
        self = static_cast<quorv_check_thread *>(quorv_check_memory(sizeof *self));
        if (self == nullptr) {
            quorv_check_note_once(&threads_full_noted, "table full",
                                  "threads past this one are not checked");
            quorv_check_thread_unknown();
            return nullptr;
        }
    }
    *self = quorv_check_thread{};
    self->thread_id = GetCurrentThreadId();
    self->next = registry;
    if (registry != nullptr) {
        registry->prev = self;
    }
    registry = self;
    ++registered;
    TlsSetValue(quorv_check_tls, self);
    return self;
}

quorv_check_thread *quorv_check_threads() {
    return registry;
}

unsigned quorv_check_known() {
    return registered;
}

quorv_check_held *quorv_check_holds(quorv_check_thread *thread, const void *object) {
    for (unsigned i = 0; i < thread->held_count; ++i) {
        if (thread->held[i].object == object) {
            return &thread->held[i];
        }
    }
    return nullptr;
}

void *quorv_check_outer_site(void *site) {
    const char *at = static_cast<const char *>(site);
    if (at < quorv_check_image_low || at >= quorv_check_image_high) {
        return site;
    }
    void *frames[32];
    USHORT n = RtlCaptureStackBackTrace(1, 32, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
        const char *frame = static_cast<const char *>(frames[i]);
        if (frame < quorv_check_image_low || frame >= quorv_check_image_high) {
            return frames[i];
        }
    }
    return site;
}

void quorv_check_lock_begin(const void *object, quorv_check_kind kind, quorv_check_how how,
                            void *site) {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_remember_record(self, guard.record);
        quorv_check_held *mine = quorv_check_holds(self, object);
        // Taken again: no new order; a relock that waits for its own
        // holder is said before it does.
        if (mine != nullptr && how != QUORV_CHECK_ATTEMPT) {
            quorv_check_held held = *mine;
            quorv_check_relock(self, &held, object, kind, site);
        }
        if (mine == nullptr && how != QUORV_CHECK_ATTEMPT && self->held_count != 0) {
            unsigned generation = 0;
            unsigned to = quorv_check_node(object, kind, true, &generation);
            if (to != QUORV_CHECK_NO_NODE) {
                site = quorv_check_outer_site(site);
                // Copied: a report may run, and it reads the set.
                unsigned count = self->held_count;
                for (unsigned i = 0; i < count; ++i) {
                    quorv_check_held from = self->held[i];
                    if (from.node != QUORV_CHECK_NO_NODE) {
                        quorv_check_order_edge(self, &from, to, generation, object, kind, site);
                    }
                }
            }
        }
    }
    quorv_check_leave(&guard);
}

void quorv_check_lock_end(const void *object, quorv_check_kind kind, quorv_check_how,
                          void *site, bool taken) {
    if (!taken) {
        return;
    }
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_remember_record(self, guard.record);
        quorv_check_held *h = quorv_check_holds(self, object);
        if (h != nullptr) {
            ++h->count;
        } else if (self->held_count < QUORV_CHECK_HELD_MAX) {
            h = &self->held[self->held_count++];
            h->object = object;
            h->kind = kind;
            h->count = 1;
            h->node = quorv_check_node(object, kind, true, &h->node_generation);
            h->site = quorv_check_outer_site(site);
        } else {
            ++self->held_unkept;
            quorv_check_note_once(&held_full_noted, "table full",
                                  "a thread holds more locks than are kept: the newest are not checked");
        }
    }
    quorv_check_leave(&guard);
}

void quorv_check_unlock(const void *object, quorv_check_kind kind, void *site) {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_held *h = quorv_check_holds(self, object);
        if (h != nullptr) {
            drop_hold(self, h);
        } else if (self->held_unkept != 0) {
            --self->held_unkept;
        } else if (kind == QUORV_CHECK_MUTEX) {
            quorv_check_unlock_not_held(self, object, site);
        } else {
            released_for_holder(self, object);
        }
    }
    quorv_check_leave(&guard);
}

void quorv_check_made(const void *object) {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_node_end(object);
    quorv_check_leave(&guard);
}

void quorv_check_destroy_end(const void *object, quorv_check_kind, bool destroyed) {
    if (!destroyed) {
        return;
    }
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_node_end(object);
    quorv_check_leave(&guard);
}

void quorv_check_thread_end() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    auto *self = static_cast<quorv_check_thread *>(TlsGetValue(quorv_check_tls));
    if (self != nullptr) {
        quorv_check_end_holding(self);
        quorv_check_wait_forget(self);
        --registered;
        if (self->prev != nullptr) {
            self->prev->next = self->next;
        } else {
            registry = self->next;
        }
        if (self->next != nullptr) {
            self->next->prev = self->prev;
        }
        self->next = spare;
        spare = self;
        TlsSetValue(quorv_check_tls, nullptr);
    }
    quorv_check_leave(&guard);
    if (self != nullptr) {
        quorv_check_thread_gone();
    }
}

void quorv_check_forget_threads() {
    registry = nullptr;
    registered = 0;
    quorv_check_forget_waits();
    spare = nullptr;
    threads_full_noted = 0;
    held_full_noted = 0;
}
