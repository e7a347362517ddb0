// Read-write locks: creation, destruction, the read and write locks and
// unlock.
#include "rwlock/rwlock.h"
#include "check/check.h"
#include "frame/static_word.h"

#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "mutex/lock_word.h"
#include "park/park.h"

#include <errno.h>
#include <stdlib.h>

// Keeps uncontended locking to a compare-exchange on state and uses queue_lock only where a writer
// waits. The locking calls choose a mode and clock for quorv_rwlock_read or quorv_rwlock_write,
// which find the record through resolve. Readers that must wait park on state and compete again
// when woken, while a waiting writer parks on its own quorv_waiter and is handed ownership before
// it wakes. pthread_rwlock_unlock tells readers from a writer by the reader count, then calls
// grant_drainer or release_write where needed.
static_assert(sizeof(pthread_rwlock_t) == sizeof(void *), "read-write lock word");

namespace {

quorv_rwlock_record *const STATIC_WORD = PTHREAD_RWLOCK_INITIALIZER;

quorv_rwlock_record *load_word(pthread_rwlock_t *lock) {
    return __atomic_load_n(lock, __ATOMIC_ACQUIRE);
}

LONG cas(volatile LONG *word, LONG from, LONG to) {
    // The Win32 call takes the new value before the expected one and returns what it found, so a
    // result equal to from means success.
    return InterlockedCompareExchange(word, to, from);
}

// The usable record behind the word, creating a static lock on first use.
__attribute__((always_inline)) inline int resolve(pthread_rwlock_t *lock, quorv_rwlock_record **out) {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        int rc = quorv_rwlock_static_init(lock);
        if (rc != 0) {
            return rc;
        }
        record = load_word(lock);
    }
    if (record == nullptr || record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    *out = record;
    return 0;
}

// REQUIRES: queue_lock. Clears WRITERS_QUEUED once the queue is empty.
void note_queue_emptied(quorv_rwlock_record *record) {
    // The bit must follow the queue exactly. Left set, it makes the compare-exchange in
    // release_write fail for no reason; cleared too early, it lets that exchange succeed and
    // strands a queued writer.
    if (record->writers.head == nullptr) {
        InterlockedAnd(&record->state, ~QUORV_RW_WRITERS_QUEUED);
    }
}

// The last reader before a drainer grants it the lock (WRITER stays set).
void grant_drainer(quorv_rwlock_record *record) {
    volatile LONG *word = nullptr;
    // A writer sets WRITER first and records itself as drainer afterwards, both under queue_lock.
    // Taking the lock here therefore waits until the pointer is filled in.
    quorv_lock_word_acquire(&record->queue_lock);
    quorv_waiter *drainer = record->drainer;
    if (drainer != nullptr) {
        record->drainer = nullptr;
        // The waiter lives on the writer's stack and can vanish once the grant is seen, so only
        // the returned address is kept for the wake-up after the unlock.
        word = quorv_waiter_grant(drainer, QUORV_WAKE_GRANTED);
    }
    quorv_lock_word_release(&record->queue_lock);
    if (word != nullptr) {
        quorv_unpark_one(word);
    }
}

// The reader kind's release: with no reader inside and no writer holding,
// grants the lock to the oldest queued writer. Does nothing while a reader
// is inside (its exit hands over), a writer holds (its release does) or
// nobody is queued. The word to wake, or null. REQUIRES: queue_lock.
volatile LONG *grant_queued_writer(quorv_rwlock_record *record) {
    LONG seen = record->state;
    while (record->writers.head != nullptr && (seen & (QUORV_RW_READERS | QUORV_RW_WRITER)) == 0) {
        LONG found = cas(&record->state, seen, seen | QUORV_RW_WRITER);
        if (found == seen) {
            quorv_waiter *next = quorv_waiter_pop(&record->writers);
            note_queue_emptied(record);
            return quorv_waiter_grant(next, QUORV_WAKE_GRANTED);
        }
        seen = found;
    }
    return nullptr;
}

// The reader kind's read release. The last reader out with writers queued
// leaves and grants the oldest of them in one compare-exchange, under
// queue_lock: a writer that gives up meanwhile is then either still queued
// (and granted) or gone (and nobody is), and a destroy, which takes
// queue_lock, waits until the reader is done with the record.
void release_read_to_writers(quorv_rwlock_record *record) {
    LONG seen = record->state;
    for (;;) {
        if ((seen & QUORV_RW_READERS) != 1 || (seen & QUORV_RW_WRITERS_QUEUED) == 0) {
            LONG found = cas(&record->state, seen, seen - 1);
            if (found == seen) {
                return;
            }
            seen = found;
            continue;
        }
        volatile LONG *word = nullptr;
        quorv_lock_word_acquire(&record->queue_lock);
        // WRITERS_QUEUED cannot change under queue_lock; entering readers
        // still may.
        seen = record->state;
        while ((seen & QUORV_RW_READERS) == 1 && (seen & QUORV_RW_WRITERS_QUEUED) != 0) {
            LONG found = cas(&record->state, seen, (seen - 1) | QUORV_RW_WRITER);
            if (found == seen) {
                quorv_waiter *next = quorv_waiter_pop(&record->writers);
                note_queue_emptied(record);
                word = quorv_waiter_grant(next, QUORV_WAKE_GRANTED);
                break;
            }
            seen = found;
        }
        quorv_lock_word_release(&record->queue_lock);
        if (word != nullptr) {
            quorv_unpark_one(word);
            return;
        }
        // Not the last reader any more: the plain release.
    }
}

// The reader kind's release of the write lock: readers counted as waiting
// come first; the last of them to leave hands over to a queued writer.
void release_write_to_readers(quorv_rwlock_record *record) {
    volatile LONG *next_word = nullptr;
    LONG before = 0;
    quorv_lock_word_acquire(&record->queue_lock);
    if (record->writers.head != nullptr && record->readers_waiting == 0) {
        quorv_waiter *next = quorv_waiter_pop(&record->writers);
        note_queue_emptied(record);
        next_word = quorv_waiter_grant(next, QUORV_WAKE_GRANTED);  // WRITER stays
    } else {
        before = InterlockedAnd(&record->state, ~(QUORV_RW_WRITER | QUORV_RW_READERS_PARKED));
        // Read after WRITER cleared: the readers counted before have
        // either seen it clear and will enter, or have left the count.
        if (record->readers_waiting == 0) {
            next_word = grant_queued_writer(record);
        }
    }
    quorv_lock_word_release(&record->queue_lock);
    // From here only addresses are used.
    if ((before & QUORV_RW_READERS_PARKED) != 0) {
        quorv_unpark_all(&record->state);
    }
    if (next_word != nullptr) {
        quorv_unpark_one(next_word);
    }
}

// The release of the write lock. REQUIRES: the caller holds it.
void release_write(quorv_rwlock_record *record) {
    if (cas(&record->state, QUORV_RW_WRITER, 0) == QUORV_RW_WRITER) {
        return;  // nobody waits
    }
    if (record->prefer_readers) {
        release_write_to_readers(record);
        return;
    }
    volatile LONG *next_word = nullptr;
    LONG before = 0;
    quorv_lock_word_acquire(&record->queue_lock);
    quorv_waiter *next = quorv_waiter_pop(&record->writers);
    if (next != nullptr) {
        note_queue_emptied(record);
        next_word = quorv_waiter_grant(next, QUORV_WAKE_GRANTED);
    } else {
        before = InterlockedAnd(&record->state, ~(QUORV_RW_WRITER | QUORV_RW_READERS_PARKED |
                                                  QUORV_RW_WRITERS_QUEUED));
    }
    quorv_lock_word_release(&record->queue_lock);
    // From here only addresses are used.
    if (next_word != nullptr) {
        quorv_unpark_one(next_word);
    } else if ((before & QUORV_RW_READERS_PARKED) != 0) {
        quorv_unpark_all(&record->state);
    }
}

// A writer that gave up (time-out or cancellation) leaves its place. true
// when it turned out to own the lock after all (granted meanwhile).
bool writer_withdraw(quorv_rwlock_record *record, quorv_waiter *w) {
    quorv_lock_word_acquire(&record->queue_lock);
    // Grants are made under queue_lock, so the answer cannot change while it is held, and a grant
    // that crossed the time-out or cancellation is seen here.
    if (quorv_waiter_granted(w)) {
        quorv_lock_word_release(&record->queue_lock);
        return true;
    }
    if (record->drainer != w) {
        quorv_waiter_remove(&record->writers, w);
        note_queue_emptied(record);
        quorv_lock_word_release(&record->queue_lock);
        return false;
    }
    for (;;) {
        LONG seen = record->state;
        if ((seen & QUORV_RW_READERS) == 0) {
            // The last reader has left and will grant us under queue_lock:
            // wait for that grant rather than leave it to nobody, whatever
            // the deadline or a cancel request says.
            quorv_lock_word_release(&record->queue_lock);
            quorv_waiter_park(w, nullptr, false);
            return true;
        }
        // If the last reader leaves after seen was read, its grant_drainer call blocks on
        // queue_lock and then finds the writer promoted here.
        if (record->writers.head != nullptr) {
            // The next writer drains instead; WRITER stays set.
            record->drainer = quorv_waiter_pop(&record->writers);
            note_queue_emptied(record);
            quorv_lock_word_release(&record->queue_lock);
            return false;
        }
        // No writer is left, so readers may enter again: 0x30000002 becomes 2. If a reader leaves
        // in between, the exchange fails and the loop looks again.
        LONG cleared = seen & ~(QUORV_RW_WRITER | QUORV_RW_READERS_PARKED);
        if (cas(&record->state, seen, cleared) == seen) {
            record->drainer = nullptr;
            quorv_lock_word_release(&record->queue_lock);
            if ((seen & QUORV_RW_READERS_PARKED) != 0) {
                quorv_unpark_all(&record->state);
            }
            return false;
        }
    }
}

}  // namespace

namespace {

// The read lock's loop. A caller that waits does so in a stretch
// (cancel/defer.h), opened into *held before it first counts itself as
// waiting or parks, so that an asynchronous cancel is acted on once the
// lock is taken (or the wait has failed) rather than lost, and never
// leaves the reader kind's count of waiting readers one too high.
__attribute__((always_inline)) inline int read_loop(quorv_rwlock_record *record, quorv_rw_mode mode,
                                                    int clock, const quorv_time *abstime,
                                                    quorv_thread_record **held) {
    quorv_deadline deadline;
    bool have_deadline = false;
    bool timed_out = false;
    bool counted = false;  // in readers_waiting (the reader kind)
    LONG seen = record->state;
    for (;;) {
        if ((seen & QUORV_RW_WRITER) == 0) {
            if ((seen & QUORV_RW_READERS) == QUORV_RW_READERS) {
                if (counted) {
                    InterlockedDecrement(&record->readers_waiting);
                }
                return EAGAIN;
            }
            LONG found = cas(&record->state, seen, seen + 1);
            if (found == seen) {
                if (counted) {
                    InterlockedDecrement(&record->readers_waiting);
                }
                return 0;
            }
            seen = found;
            continue;
        }
        if (mode == quorv_rw_mode::attempt) {
            return EBUSY;
        }
        if (timed_out) {
            return ETIMEDOUT;
        }
        if (*held == nullptr) {
            *held = quorv_defer_begin();
        }
        if (record->prefer_readers && !counted) {
            // Counted before WRITER is read again, so that a release that
            // clears it next sees the count.
            InterlockedIncrement(&record->readers_waiting);
            counted = true;
            seen = record->state;
            continue;
        }
        if (mode == quorv_rw_mode::until && !have_deadline) {
            if (quorv_deadline_set(&deadline, clock, abstime) != 0) {
                return EINVAL;
            }
            have_deadline = true;
        }
        if ((seen & QUORV_RW_READERS_PARKED) == 0) {
            LONG found = cas(&record->state, seen, seen | QUORV_RW_READERS_PARKED);
            if (found != seen) {
                seen = found;
                continue;
            }
            seen |= QUORV_RW_READERS_PARKED;
        }
        timed_out = quorv_park(&record->state, seen, have_deadline ? &deadline : nullptr) == ETIMEDOUT;
        if (timed_out && counted) {
            // Out of the count before state is read: a reader that still
            // finds WRITER clear enters after all.
            InterlockedDecrement(&record->readers_waiting);
            counted = false;
        }
        seen = record->state;
    }
}

// The write lock once the fast path has failed: queued, or the drainer.
// 0 once the caller holds the lock, ETIMEDOUT; does not return when the
// caller acts on a cancel request.
int write_contended(quorv_rwlock_record *record, const quorv_deadline *deadline,
                    quorv_thread_record *self) {
    for (;;) {
        quorv_waiter w;
        quorv_waiter_init(&w, self);
        quorv_lock_word_acquire(&record->queue_lock);
        LONG seen = record->state;
        for (;;) {
            // The reader kind takes only a lock nobody holds; with readers
            // inside it queues, and the last of them grants it.
            if ((seen & QUORV_RW_WRITER) == 0 &&
                (!record->prefer_readers || (seen & QUORV_RW_READERS) == 0)) {
                LONG found = cas(&record->state, seen, seen | QUORV_RW_WRITER);
                if (found != seen) {
                    seen = found;
                    continue;
                }
                if ((seen & QUORV_RW_READERS) == 0) {
                    quorv_lock_word_release(&record->queue_lock);
                    return 0;
                }
                record->drainer = &w;
                break;
            }
            if ((seen & QUORV_RW_WRITERS_QUEUED) == 0) {
                LONG found = cas(&record->state, seen, seen | QUORV_RW_WRITERS_QUEUED);
                if (found != seen) {
                    seen = found;
                    continue;
                }
            }
            quorv_waiter_push(&record->writers, &w);
            break;
        }
        quorv_lock_word_release(&record->queue_lock);

        int parked = quorv_waiter_park(&w, deadline, true);
        if (parked == QUORV_WAITER_GRANTED) {
            return 0;
        }
        bool owner = writer_withdraw(record, &w);
        if (parked == ETIMEDOUT) {
            return owner ? 0 : ETIMEDOUT;
        }
        // Cancelled: the claim is withdrawn (or the lock, granted as the
        // request came, given back) before the thread acts on it.
        if (owner) {
            release_write(record);
        }
        quorv_cancel_seen(self);
        // The request was already being acted on: wait again.
    }
}

// Inline in quorv_rwlock_read and _write, beside the checking mode's branch.
__attribute__((always_inline)) inline int read_lock(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                                                    const quorv_time *abstime) {
    quorv_rwlock_record *record;
    int rc = resolve(lock, &record);
    if (rc != 0) {
        return rc;
    }
    quorv_thread_record *held = nullptr;
    rc = read_loop(record, mode, clock, abstime, &held);
    quorv_defer_end(held);
    return rc;
}

__attribute__((always_inline)) inline int write_lock(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                                                     const quorv_time *abstime) {
    // The waiting write locks are cancellation points: a request pending
    // at the call is acted on before a free lock is taken.
    quorv_thread_record *self = nullptr;
    if (mode != quorv_rw_mode::attempt) {
        self = quorv_current_record();
        quorv_cancel_point(self);
    }
    quorv_rwlock_record *record;
    int rc = resolve(lock, &record);
    if (rc != 0) {
        return rc;
    }
    if (cas(&record->state, 0, QUORV_RW_WRITER) == 0) {
        return 0;
    }
    if (mode == quorv_rw_mode::attempt) {
        return EBUSY;
    }
    quorv_deadline deadline;
    if (mode == quorv_rw_mode::until && quorv_deadline_set(&deadline, clock, abstime) != 0) {
        return EINVAL;
    }
    // Not redirected from the queueing to the return: the node in this
    // frame would stay queued. An asynchronous request ends the park (and
    // wins over a grant that came with it, which is given back), or is
    // acted on once the lock is held.
    quorv_thread_record *held = quorv_defer_begin_as(self);
    rc = write_contended(record, mode == quorv_rw_mode::until ? &deadline : nullptr, self);
    quorv_defer_end(held);
    return rc;
}

quorv_check_how how_of(quorv_rw_mode mode) {
    return mode == quorv_rw_mode::blocking  ? QUORV_CHECK_BLOCKING
           : mode == quorv_rw_mode::attempt ? QUORV_CHECK_ATTEMPT
                                            : QUORV_CHECK_TIMED;
}

__attribute__((noinline)) int checked(pthread_rwlock_t *lock, quorv_check_kind kind,
                                      quorv_rw_mode mode, int clock, const quorv_time *abstime,
                                      void *site) {
    quorv_check_lock_begin(lock, kind, how_of(mode), site);
    // A lock that would wait now shows in the picture of waits (read
    // unlocked: one that finds the lock free after all is there a moment).
    quorv_rwlock_record *record = mode == quorv_rw_mode::attempt || lock == nullptr ? nullptr : load_word(lock);
    bool waits = false;
    if (record != nullptr && record != STATIC_WORD) {
        LONG seen = record->state;
        waits = kind == QUORV_CHECK_RWLOCK_READ ? (seen & QUORV_RW_WRITER) != 0 : seen != 0;
    }
    if (waits) {
        quorv_check_wait_begin(lock, kind, site, nullptr, mode == quorv_rw_mode::until);
    }
    int rc = kind == QUORV_CHECK_RWLOCK_READ ? read_lock(lock, mode, clock, abstime)
                                              : write_lock(lock, mode, clock, abstime);
    if (waits) {
        quorv_check_wait_end();
    }
    quorv_check_lock_end(lock, kind, how_of(mode), site, rc == 0);
    return rc;
}

__attribute__((noinline)) int checked_unlock(pthread_rwlock_t *lock, void *site);
__attribute__((noinline)) int checked_destroy(pthread_rwlock_t *lock, void *site);

}  // namespace

int quorv_rwlock_read(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                      const quorv_time *abstime, void *site) {
    if (QUORV_CHECK_ON) {
        return checked(lock, QUORV_CHECK_RWLOCK_READ, mode, clock, abstime, site);
    }
    return read_lock(lock, mode, clock, abstime);
}

int quorv_rwlock_write(pthread_rwlock_t *lock, quorv_rw_mode mode, int clock,
                       const quorv_time *abstime, void *site) {
    if (QUORV_CHECK_ON) {
        return checked(lock, QUORV_CHECK_RWLOCK_WRITE, mode, clock, abstime, site);
    }
    return write_lock(lock, mode, clock, abstime);
}

int quorv_rwlock_static_init(pthread_rwlock_t *lock) {
    return quorv_static_word_create(lock, &quorv_rwlock_setup_lock,
                                    [](pthread_rwlock_t *word) { return quorv_rwlock_make(word, nullptr); });
}

namespace {

// The clock-taking locks: an unknown clock is refused before anything else.
int clock_lock(pthread_rwlock_t *lock,
               int (*body)(pthread_rwlock_t *, quorv_rw_mode, int, const quorv_time *, void *),
               clockid_t clock_id, const quorv_time *abstime, void *site) {
    int clock;
    if (!quorv_deadline_clock_of(clock_id, &clock)) {
        return EINVAL;
    }
    return body(lock, quorv_rw_mode::until, clock, abstime, site);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr) noexcept {
    if (lock != nullptr && QUORV_CHECK_ON) {
        quorv_check_made(lock);
    }
    return quorv_rwlock_make(lock, attr);
}

}  // extern "C"

int quorv_rwlock_make(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr) {
    if (lock == nullptr) {
        return EINVAL;
    }
    if (attr != nullptr && *attr != nullptr && (*attr)->pshared != PTHREAD_PROCESS_PRIVATE) {
        *lock = nullptr;
        return EINVAL;
    }
    auto *record = static_cast<quorv_rwlock_record *>(quorv_calloc(1, sizeof(quorv_rwlock_record)));
    if (record == nullptr) {
        *lock = nullptr;
        return ENOMEM;
    }
    record->prefer_readers = attr != nullptr && *attr != nullptr &&
                             quorv_rwlock_kind_prefers_readers((*attr)->kind);
    record->validity = QUORV_RWLOCK_VALID;
    __atomic_store_n(lock, record, __ATOMIC_RELEASE);
    return 0;
}

namespace {

int destroy(pthread_rwlock_t *lock) {
    if (lock == nullptr || *lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == STATIC_WORD) {
        return quorv_static_word_destroy(lock, &quorv_rwlock_setup_lock);
    }
    if (record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    // Under queue_lock: a writer's release and a last reader's grant are
    // over once it is ours.
    quorv_lock_word_acquire(&record->queue_lock);
    if (record->state != 0 || record->drainer != nullptr || record->writers.head != nullptr ||
        record->readers_waiting != 0) {
        quorv_lock_word_release(&record->queue_lock);
        return EBUSY;
    }
    record->validity = 0;
    *lock = nullptr;
    quorv_lock_word_release(&record->queue_lock);
    quorv_free(record);
    return 0;
}

int checked_destroy(pthread_rwlock_t *lock, void *site) {
    return quorv_check_destroying(lock, QUORV_CHECK_RWLOCK_WRITE, site, destroy);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_rwlock_destroy(pthread_rwlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_destroy(lock, QUORV_CHECK_SITE);
    }
    return destroy(lock);
}

int QUORV_CALL pthread_rwlock_rdlock(pthread_rwlock_t *lock) noexcept {
    return quorv_rwlock_read(lock, quorv_rw_mode::blocking, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_tryrdlock(pthread_rwlock_t *lock) noexcept {
    return quorv_rwlock_read(lock, quorv_rw_mode::attempt, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_timedrdlock(pthread_rwlock_t *lock, const timespec *abstime) noexcept {
    quorv_time t;
    return quorv_rwlock_read(lock, quorv_rw_mode::until, QUORV_DEADLINE_REALTIME,
                             quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_timedrdlock64(pthread_rwlock_t *lock,
                                            const _timespec64 *abstime) noexcept {
    quorv_time t;
    return quorv_rwlock_read(lock, quorv_rw_mode::until, QUORV_DEADLINE_REALTIME,
                             quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
    return quorv_rwlock_write(lock, quorv_rw_mode::blocking, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_trywrlock(pthread_rwlock_t *lock) noexcept {
    return quorv_rwlock_write(lock, quorv_rw_mode::attempt, QUORV_DEADLINE_REALTIME, nullptr, QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_timedwrlock(pthread_rwlock_t *lock, const timespec *abstime) {
    quorv_time t;
    return quorv_rwlock_write(lock, quorv_rw_mode::until, QUORV_DEADLINE_REALTIME,
                              quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_timedwrlock64(pthread_rwlock_t *lock, const _timespec64 *abstime) {
    quorv_time t;
    return quorv_rwlock_write(lock, quorv_rw_mode::until, QUORV_DEADLINE_REALTIME,
                              quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock_id,
                                          const timespec *abstime) noexcept {
    quorv_time t;
    return clock_lock(lock, quorv_rwlock_read, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_clockrdlock64(pthread_rwlock_t *lock, clockid_t clock_id,
                                            const _timespec64 *abstime) noexcept {
    quorv_time t;
    return clock_lock(lock, quorv_rwlock_read, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock_id,
                                          const timespec *abstime) {
    quorv_time t;
    return clock_lock(lock, quorv_rwlock_write, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

int QUORV_CALL pthread_rwlock_clockwrlock64(pthread_rwlock_t *lock, clockid_t clock_id,
                                            const _timespec64 *abstime) {
    quorv_time t;
    return clock_lock(lock, quorv_rwlock_write, clock_id, quorv_time_in(abstime, &t), QUORV_CHECK_SITE);
}

}  // extern "C"

namespace {

__attribute__((always_inline)) inline int unlock(pthread_rwlock_t *lock) {
    if (lock == nullptr) {
        return EINVAL;
    }
    quorv_rwlock_record *record = load_word(lock);
    if (record == nullptr) {
        return EINVAL;
    }
    if (record == STATIC_WORD) {
        return EPERM;  // never used, so nobody holds it; nothing is created
    }
    if (record->validity != QUORV_RWLOCK_VALID) {
        return EINVAL;
    }
    LONG seen = record->state;
    if ((seen & QUORV_RW_READERS) == 0) {
        // With no reader inside, only a writer can hold the lock.
        if ((seen & QUORV_RW_WRITER) == 0) {
            return EPERM;
        }
        release_write(record);
        return 0;
    }
    if (record->prefer_readers) {
        release_read_to_writers(record);
        return 0;
    }
    // The reader's last access unless it is the last before a drainer.
    LONG before = InterlockedExchangeAdd(&record->state, -1);
    if ((before & QUORV_RW_WRITER) != 0 && (before & QUORV_RW_READERS) == 1) {
        grant_drainer(record);
    }
    return 0;
}

int checked_unlock(pthread_rwlock_t *lock, void *site) {
    quorv_check_unlock(lock, QUORV_CHECK_RWLOCK_WRITE, site);
    return unlock(lock);
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_rwlock_unlock(pthread_rwlock_t *lock) noexcept {
    if (QUORV_CHECK_ON) {
        return checked_unlock(lock, QUORV_CHECK_SITE);
    }
    return unlock(lock);
}

}  // extern "C"
