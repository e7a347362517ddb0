// Misuse the held sets and the waits show at the moment it happens: an
// unlock of a normal mutex by a thread that does not hold it, a relock that
// can only wait for itself, a thread that ends holding locks, a destroy of
// an object in use, a join of the caller itself. Each is reported once (by
// what, the object and the site), and the call then goes on as it would
// without the mode: the check names the fault, it does not mend it.
#include "check/check.h"

#include "frame/frame.h"
#include "mutex/mutex.h"

namespace {

constexpr int SEMAPHORE_LOOKS = 50;

enum finding : unsigned {
    UNLOCK_NOT_HELD = 1,
    RELOCK = 2,
    END_HOLDING = 3,
    DESTROY_IN_USE = 4,
    JOIN_SELF = 5,
};

unsigned long long key_of(finding what, const void *object, const void *site) {
    unsigned long long k = what;
    k = (k * 0x100000001b3ull) ^ reinterpret_cast<size_t>(object);
    k = (k * 0x100000001b3ull) ^ reinterpret_cast<size_t>(site);
    return k * 0x9e3779b97f4a7c15ull;
}

// The record behind a mutex word the program still uses, or null.
const quorv_mutex_record *mutex_record(const void *object) {
    if (object == nullptr) {
        return nullptr;
    }
    const quorv_mutex_record *m = *static_cast<const quorv_mutex_record *const *>(object);
    return m != nullptr && quorv_mutex_static_kind(m) < 0 ? m : nullptr;
}

// Robust mutexes are made to be left by a thread that ends: the next
// locker is told, which is what the program asked for.
bool robust(const quorv_check_held &h) {
    if (h.kind != QUORV_CHECK_MUTEX) {
        return false;
    }
    const quorv_mutex_record *m = mutex_record(h.object);
    return m != nullptr && (m->kind & QUORV_MUTEX_ROBUST) != 0;
}

// "<field>: <thread>", and below it "<how>: <site>".
void thread_at(quorv_check_report *r, const char *field, const quorv_check_thread *thread,
               const char *how, void *site) {
    quorv_check_report_field(r, 2, field);
    quorv_check_report_thread(r, thread);
    quorv_check_report_field(r, 4, how);
    quorv_check_report_site(r, site);
}

// Every thread's holds of object but skip's, and every thread's wait for
// it: the fields "held by" and "waited on by". Whether there was any.
bool users(quorv_check_report *r, const void *object, const quorv_check_thread *skip) {
    bool any = false;
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        quorv_check_held *h = t == skip ? nullptr : quorv_check_holds(t, object);
        if (h != nullptr) {
            any = true;
            if (r != nullptr) {
                thread_at(r, "held by", t,
                          h->kind == QUORV_CHECK_RWLOCK_READ ? "read lock taken at" : "taken at",
                          h->site);
            }
        }
    }
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        if (t->waiting_on == object) {
            any = true;
            if (r != nullptr) {
                thread_at(r, "waited on by", t, "since", t->waiting_site);
            }
        }
    }
    return any;
}

}  // namespace

void quorv_check_unlock_not_held(quorv_check_thread *self, const void *object, void *site) {
    // Only the plain normal kind gives back a mutex its caller does not
    // hold: the others refuse with EPERM, and a free one refuses too.
    const quorv_mutex_record *m = mutex_record(object);
    if (m == nullptr || m->kind != PTHREAD_MUTEX_NORMAL || m->owner == nullptr) {
        return;
    }
    // Holds past the table's size are not kept: the caller may be one.
    if (self->held_count == QUORV_CHECK_HELD_MAX) {
        return;
    }
    site = quorv_check_outer_site(site);
    quorv_check_thread *holder = nullptr;
    quorv_check_held *held = nullptr;
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr && held == nullptr;
         t = t->next) {
        if (t != self) {
            held = quorv_check_holds(t, object);
            holder = t;
        }
    }
    if (quorv_check_first_time(key_of(UNLOCK_NOT_HELD, object, site))) {
        quorv_check_report r;
        quorv_check_report_begin(&r, "unlock of a mutex the thread does not hold");
        quorv_check_report_field(&r, 2, "object");
        quorv_check_report_object(&r, QUORV_CHECK_MUTEX, object);
        thread_at(&r, "thread", self, "unlocked at", site);
        if (held != nullptr) {
            thread_at(&r, "held by", holder, "taken at", held->site);
        } else {
            quorv_check_report_field(&r, 2, "held by");
            quorv_check_report_text(&r, "no thread the check knows of");
        }
        quorv_check_report_end(&r);
    }
    // The mutex is free once the unlock is done: the holder no longer
    // holds it, whatever its set said, and must not be told it ended
    // holding it, nor that its next lock is a relock.
    if (held != nullptr) {
        unsigned i = static_cast<unsigned>(held - holder->held);
        for (; i + 1 < holder->held_count; ++i) {
            holder->held[i] = holder->held[i + 1];
        }
        --holder->held_count;
    }
}

bool quorv_check_relock(quorv_check_thread *self, const quorv_check_held *held,
                        const void *object, quorv_check_kind kind, void *site) {
    switch (kind) {
    case QUORV_CHECK_MUTEX: {
        // A recursive mutex nests and an errorcheck one refuses; a normal
        // one, robust or not, waits for its own holder.
        const quorv_mutex_record *m = mutex_record(object);
        if (m == nullptr || quorv_mutex_type(m) != PTHREAD_MUTEX_NORMAL) {
            return false;
        }
        break;
    }
    case QUORV_CHECK_RWLOCK_READ:
        // A read lock taken again enters beside the caller's own (held
        // for reading); behind its own write lock it waits for ever.
        if (held->kind == QUORV_CHECK_RWLOCK_READ) {
            return false;
        }
        break;
    case QUORV_CHECK_RWLOCK_WRITE:
    case QUORV_CHECK_SPIN:
        break;
    default:
        return false;
    }
    site = quorv_check_outer_site(site);
    if (quorv_check_first_time(key_of(RELOCK, object, site))) {
        quorv_check_report r;
        quorv_check_report_begin(&r, "relock of a lock the thread holds: it waits for itself");
        quorv_check_report_field(&r, 2, "object");
        quorv_check_report_object(&r, kind, object);
        thread_at(&r, "thread", self, "locked again at", site);
        quorv_check_report_field(&r, 4, held->kind == QUORV_CHECK_RWLOCK_READ ? "read lock held since"
                                                                              : "held since");
        quorv_check_report_site(&r, held->site);
        quorv_check_report_end(&r);
    }
    return true;
}

void quorv_check_end_holding(quorv_check_thread *self) {
    unsigned kept = 0;
    for (unsigned i = 0; i < self->held_count; ++i) {
        kept += robust(self->held[i]) ? 0 : 1;
    }
    if (kept == 0) {
        return;
    }
    const quorv_check_held &first = self->held[0];
    if (!quorv_check_first_time(key_of(END_HOLDING, first.object, first.site) ^ self->thread_id)) {
        return;
    }
    quorv_check_report r;
    quorv_check_report_begin(&r, "thread ends holding locks");
    quorv_check_report_field(&r, 2, "thread");
    quorv_check_report_thread(&r, self);
    for (unsigned i = 0; i < self->held_count; ++i) {
        const quorv_check_held &h = self->held[i];
        if (robust(h)) {
            continue;
        }
        quorv_check_report_field(&r, 2, "holds");
        quorv_check_report_object(&r, h.kind, h.object);
        quorv_check_report_field(&r, 4, "taken at");
        quorv_check_report_site(&r, h.site);
    }
    quorv_check_report_end(&r);
}

void quorv_check_destroy_begin(const void *object, quorv_check_kind kind, void *site) {
    if (object == nullptr) {
        return;  // refused (EINVAL), and no thread's wait has a null object
    }
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    // Looked at first without a report: nearly every destroy finds none.
    // A semaphore's waiter that a post has released is still marked until
    // it is back from the system's wait; it is given a moment to get there
    // (the other kinds' callers only ask when some thread is still blocked).
    bool used = users(nullptr, object, nullptr);
    for (int look = 0; used && kind == QUORV_CHECK_SEMAPHORE && look < SEMAPHORE_LOOKS; ++look) {
        quorv_check_leave(&guard);
        Sleep(1);
        quorv_check_enter(&guard);
        used = users(nullptr, object, nullptr);
    }
    if (used) {
        site = quorv_check_outer_site(site);
        if (quorv_check_first_time(key_of(DESTROY_IN_USE, object, site))) {
            quorv_check_report r;
            quorv_check_report_begin(&r, "destroy of an object in use");
            quorv_check_report_field(&r, 2, "object");
            quorv_check_report_object(&r, kind, object);
            quorv_check_thread *self = quorv_check_self();
            if (self != nullptr) {
                quorv_check_remember_record(self, guard.record);
                thread_at(&r, "thread", self, "destroyed at", site);
            } else {
                quorv_check_report_field(&r, 2, "destroyed at");
                quorv_check_report_site(&r, site);
            }
            users(&r, object, nullptr);
            quorv_check_report_end(&r);
        }
    }
    quorv_check_leave(&guard);
}

void quorv_check_join_self(void *site) {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    site = quorv_check_outer_site(site);
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_remember_record(self, guard.record);
    }
    if (self != nullptr && quorv_check_first_time(key_of(JOIN_SELF, nullptr, site))) {
        quorv_check_report r;
        quorv_check_report_begin(&r, "join of the calling thread itself (refused: EDEADLK)");
        thread_at(&r, "thread", self, "joins at", site);
        quorv_check_report_end(&r);
    }
    quorv_check_leave(&guard);
}
