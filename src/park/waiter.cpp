// Granted waiters.
#include "park/waiter.h"
#include "park/park.h"
#include "cancel/cancel.h"

#include <errno.h>

void quorv_waiter_init(quorv_waiter *w, quorv_thread_record *self) {
    w->next = nullptr;
    w->prev = nullptr;
    w->thread = self;
    w->own_word = 0;
    w->next_word = nullptr;
    w->word = self != nullptr ? &self->wake_word : &w->own_word;
    // A cancel bit left from an earlier request is cleared here; the request
    // itself is still seen through the record.
    InterlockedExchange(w->word, 0);
}

int quorv_waiter_park(quorv_waiter *w, const quorv_deadline *deadline, bool cancelable) {
    // A grant that comes at once (a hand-over between two threads) is
    // caught before parking.
    quorv_spin_while(w->word, 0);
    for (;;) {
        LONG seen = __atomic_load_n(w->word, __ATOMIC_ACQUIRE);
        // Read after the word: a request made after this read also sets the
        // cancel bit, so the park below does not sleep through it. A thread
        // that must act at once (asynchronous) does so even when a grant
        // came too: the caller passes the grant on or gives it back.
        bool cancel = cancelable && w->thread != nullptr;
        if (cancel && quorv_cancel_must_act_at_once(w->thread)) {
            return QUORV_WAITER_CANCELLED;
        }
        if ((seen & QUORV_WAKE_GRANTED) != 0) {
            return QUORV_WAITER_GRANTED;
        }
        if (cancel && quorv_cancel_must_act(w->thread)) {
            return QUORV_WAITER_CANCELLED;
        }
        if (quorv_park(w->word, seen, deadline) == ETIMEDOUT) {
            return quorv_waiter_granted(w) ? QUORV_WAITER_GRANTED : ETIMEDOUT;
        }
    }
}

void quorv_waiter_push(quorv_waiter_queue *q, quorv_waiter *w) {
    w->next = nullptr;
    w->prev = q->tail;
    if (q->tail != nullptr) {
        q->tail->next = w;
    } else {
        q->head = w;
    }
    q->tail = w;
}

quorv_waiter *quorv_waiter_pop(quorv_waiter_queue *q) {
    quorv_waiter *w = q->head;
    if (w != nullptr) {
        quorv_waiter_remove(q, w);
    }
    return w;
}

void quorv_waiter_remove(quorv_waiter_queue *q, quorv_waiter *w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        q->head = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        q->tail = w->prev;
    }
    w->next = nullptr;
    w->prev = nullptr;
}
