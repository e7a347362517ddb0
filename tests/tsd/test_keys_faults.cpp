// Failures around thread-key bindings, through quorv.dll's import table:
// a first store that cannot make its binding or the key's lock; and the
// destructor pass and key deletion when a lock they need is held.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"
#include "tsd/tsd.h"

#include <errno.h>

namespace {

volatile LONG calls = 0;
void count_call(void *) {
    InterlockedIncrement(&calls);
}

struct fixture {
    fixture() {
        fault::install_once();
        pthread_self();
        calls = 0;
    }
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "a first store that cannot make its binding fails, stores nothing, leaks nothing, and may be retried") {
    struct row {
        int target;
        int nth;
        int expected;
        const char *what;
    };
    const row rows[] = {
        {fault::t_calloc, 1, ENOMEM, "the binding"},
        {fault::t_calloc, 2, ENOMEM, "the binding's lock"},
        {fault::t_calloc, 3, ENOMEM, "the key's lock"},
    };
    pthread_t self = pthread_self();
    int value = 1;
    for (const row &r : rows) {
        INFO(doctest::String(r.what), ": ", doctest::String(fault::target_name(r.target)),
             " failing at call ", r.nth);
        pthread_key_t key;
        REQUIRE(pthread_key_create(&key, count_call) == 0);
        quorv_key_binding *head = self->key_binding_head;
        fault::snapshot before = fault::live();
        int rc = 0;
        bool reached =
            fault::with_failure(r.target, r.nth, [&] { rc = pthread_setspecific(key, &value); });
        CHECK(reached);
        CHECK(rc == r.expected);
        CHECK(pthread_getspecific(key) == nullptr);
        CHECK(self->key_binding_head == head);
        CHECK(key->binding_head == nullptr);
        CHECK(fault::live() == before);
        // The same key works at once: nothing was left half made.
        CHECK(pthread_setspecific(key, &value) == 0);
        CHECK(pthread_getspecific(key) == &value);
        pthread_setspecific(key, nullptr);
        pthread_key_delete(key);
    }
    // Every allocation the first store makes is in the table.
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, count_call) == 0);
    int rc = 0;
    CHECK_FALSE(fault::with_failure(fault::t_calloc, 4, [&] { rc = pthread_setspecific(key, &value); }));
    CHECK(rc == 0);
    pthread_setspecific(key, nullptr);
    pthread_key_delete(key);
    CHECK(calls == 0);
}

namespace {

pthread_key_t K;
int ended_value, parked_value;

struct worker {
    int *value;
    qt::signal stored, finish;
    bool park;
    HANDLE thread = nullptr;
    pthread_t self = nullptr;
};

unsigned __stdcall store_then_end(void *arg) {
    auto *w = static_cast<worker *>(arg);
    w->self = pthread_self();
    pthread_setspecific(K, w->value);
    w->stored.raise();
    if (w->park) {
        w->finish.wait();
    }
    return 0;
}

unsigned __stdcall delete_K(void *) {
    pthread_key_delete(K);
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(fixture, "the pass and key deletion wait out a held lock, and free each binding once") {
    enum lock_held { parked_binding, ended_binding, key_guard };
    enum actor { parked_thread_ends, deleter };
    struct row {
        lock_held held;
        actor who;
        const char *what;
    };
    const row rows[] = {
        {parked_binding, parked_thread_ends, "the pass, at its binding's lock"},
        {ended_binding, deleter, "key deletion, at a binding's lock"},
        {parked_binding, deleter, "key deletion, at a running thread's binding's lock"},
        {key_guard, deleter, "key deletion, at the key's lock"},
    };
    // Warm up, two threads at once as below: the records these threads
    // use are then spare ones.
    for (int i = 0; i < 2; ++i) {
        worker p{&parked_value, {}, {}, true};
        p.thread = qt::start_raw(store_then_end, &p);
        REQUIRE(p.stored.wait());
        worker w{&ended_value, {}, {}, false};
        REQUIRE(qt::join_raw(qt::start_raw(store_then_end, &w)));
        p.finish.raise();
        REQUIRE(qt::join_raw(p.thread));
    }
    for (const row &r : rows) {
        INFO(doctest::String(r.what));
        calls = 0;
        fault::snapshot before = fault::live();
        REQUIRE(pthread_key_create(&K, count_call) == 0);
        // The ended thread binds last: a new binding lets go of those of
        // threads that had already ended.
        worker parked{&parked_value, {}, {}, true};
        parked.thread = qt::start_raw(store_then_end, &parked);
        REQUIRE(parked.stored.wait());
        worker ended{&ended_value, {}, {}, false};
        REQUIRE(qt::join_raw(qt::start_raw(store_then_end, &ended)));
        REQUIRE(calls == 1);

        // Newest first: the ended thread's binding heads the key's list.
        quorv_key_binding *ended_b = K->binding_head;
        REQUIRE(ended_b != nullptr);
        REQUIRE(ended_b->thread == nullptr);
        quorv_key_binding *parked_b = ended_b->next_in_key;
        REQUIRE(parked_b != nullptr);
        REQUIRE(parked_b->thread == parked.self);

        pthread_mutex_t *held = r.held == key_guard ? &K->key_guard
                                : r.held == parked_binding ? &parked_b->binding_lock
                                                           : &ended_b->binding_lock;
        REQUIRE(pthread_mutex_lock(held) == 0);
        HANDLE actor_thread;
        if (r.who == parked_thread_ends) {
            actor_thread = parked.thread;
            parked.finish.raise();
        } else {
            actor_thread = qt::start_raw(delete_K, nullptr);
        }
        // It cannot get past the lock while it is held.
        CHECK(WaitForSingleObject(actor_thread, 500) == WAIT_TIMEOUT);
        CHECK(pthread_mutex_unlock(held) == 0);
        CHECK(qt::join_raw(actor_thread));

        if (r.who == parked_thread_ends) {
            CHECK(calls == 2);               // the parked thread's value
            pthread_key_delete(K);
        } else {
            parked.finish.raise();
            CHECK(qt::join_raw(parked.thread));
            CHECK(calls == 1);               // deleted first: no call at its end
        }
        // Every binding and lock is gone; the records are spare again.
        CHECK(fault::live() == before);
    }
}
