// The parking table.
#include "park/table.h"

#include <errno.h>
#include <stdint.h>

namespace {

constexpr unsigned BUCKET_BITS = 8;
constexpr unsigned BUCKET_COUNT = 1u << BUCKET_BITS;
// A bucket lock is held for a few list steps: spin a little before sleeping.
constexpr DWORD BUCKET_SPIN = 400;

struct node {
    const volatile void *address;
    HANDLE event;
    node *next;
    bool woken;  // REQUIRES: the bucket lock
};

// Each bucket on a cache line of its own, so that hot addresses hashed
// apart do not share one.
struct alignas(64) bucket {
    CRITICAL_SECTION lock;
    node *head;  // REQUIRES: lock
    node *tail;  // REQUIRES: lock
};

bucket buckets[BUCKET_COUNT];
bool table_ready = false;

bucket &bucket_of(const volatile void *address) {
    // Fibonacci hashing: the high bits of the product spread nearby
    // addresses (the words of one object) over different buckets.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) * 0x9E3779B97F4A7C15ull;
    return buckets[h >> (64 - BUCKET_BITS)];
}

// REQUIRES: b.lock held and n queued on it.
void unlink(bucket &b, node *n) {
    node **link = &b.head;
    node *prev = nullptr;
    while (*link != n) {
        prev = *link;
        link = &(*link)->next;
    }
    *link = n->next;
    if (b.tail == n) {
        b.tail = prev;
    }
    n->next = nullptr;
}

}  // namespace

void quorv_table_setup() {
    if (!table_ready) {
        for (bucket &b : buckets) {
            InitializeCriticalSectionAndSpinCount(&b.lock, BUCKET_SPIN);
            b.head = nullptr;
            b.tail = nullptr;
        }
        table_ready = true;
    }
}

void quorv_table_teardown() {
    if (table_ready) {
        table_ready = false;
        for (bucket &b : buckets) {
            DeleteCriticalSection(&b.lock);
        }
    }
}

int quorv_table_park(volatile LONG *word, LONG expected, const quorv_deadline *deadline, HANDLE event) {
    bool own_event = event == nullptr;
    if (own_event) {
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            // Nothing to block on: a short sleep and a spurious return, so the
            // caller still waits, by polling.
            Sleep(1);
            return 0;
        }
    }
    bucket &b = bucket_of(word);
    node self = {word, event, nullptr, false};
    EnterCriticalSection(&b.lock);
    if (*word != expected) {
        LeaveCriticalSection(&b.lock);
        if (own_event) {
            CloseHandle(event);
        }
        return 0;
    }
    if (b.tail != nullptr) {
        b.tail->next = &self;
    } else {
        b.head = &self;
    }
    b.tail = &self;
    LeaveCriticalSection(&b.lock);

    int result = 0;
    for (;;) {
        DWORD ms = INFINITE;
        bool due = deadline != nullptr && !quorv_deadline_left(deadline, &ms);
        DWORD rc = due ? WAIT_TIMEOUT : WaitForSingleObject(event, ms);
        if (rc == WAIT_OBJECT_0) {
            break;  // only a waker that unlinked us sets the event
        }
        if (rc == WAIT_TIMEOUT && !due && deadline != nullptr) {
            continue;  // the system ended the wait early: wait for what is left
        }
        // Timed out (or the wait failed): leave the queue, unless a waker
        // has already taken us off it.
        EnterCriticalSection(&b.lock);
        bool woken = self.woken;
        if (!woken) {
            unlink(b, &self);
        }
        LeaveCriticalSection(&b.lock);
        if (woken) {
            WaitForSingleObject(event, INFINITE);  // its set is on the way
        } else if (rc == WAIT_TIMEOUT && deadline != nullptr) {
            result = ETIMEDOUT;
        }
        break;
    }
    if (own_event) {
        CloseHandle(event);
    }
    return result;
}

void quorv_table_unpark(const volatile void *word, bool all) {
    if (!table_ready) {
        return;
    }
    bucket &b = bucket_of(word);
    node *woken = nullptr;  // private list of the unlinked nodes
    node **tail = &woken;
    EnterCriticalSection(&b.lock);
    node **link = &b.head;
    node *prev = nullptr;
    while (*link != nullptr) {
        node *n = *link;
        if (n->address != word) {
            prev = n;
            link = &n->next;
            continue;
        }
        *link = n->next;
        if (b.tail == n) {
            b.tail = prev;
        }
        n->next = nullptr;
        n->woken = true;
        *tail = n;
        tail = &n->next;
        if (!all) {
            break;
        }
    }
    LeaveCriticalSection(&b.lock);
    // A woken node's owner stays blocked until its event is set, so the
    // node may be read up to that set, and not after it.
    while (woken != nullptr) {
        node *next = woken->next;
        SetEvent(woken->event);
        woken = next;
    }
}
