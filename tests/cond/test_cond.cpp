// Condition variables: attributes, creation and the registry, static words,
// who a signal and a broadcast wake, timed waits, destroy, and the
// time-change handler.
#include "test_cond_support.h"

using ct::eventually;
using ct::fixture;
using ct::waiter;
using ct::caller;

namespace {

// The waiters are read one after another while they may still be finishing, so the count can be
// out of date at once. Callers poll it through eventually, or sleep first.
int finished_count(waiter *w, int n) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
        k += w[i].finished() ? 1 : 0;
    }
    return k;
}

}  // namespace

TEST_CASE("attributes: only the private value is ever stored") {
    pthread_condattr_t attr = nullptr;
    REQUIRE(pthread_condattr_init(&attr) == 0);
    int v = -1;
    CHECK(pthread_condattr_getpshared(&attr, &v) == 0);
    CHECK(v == PTHREAD_PROCESS_PRIVATE);
    // Each row is a value to set and the code expected back. The shared value is a known one that
    // is not supported, hence ENOSYS, while 2 and -1 are no values at all, hence EINVAL. Reading
    // the attribute back after each row shows that a refused set changes nothing.
    struct {
        int pshared;
        int rc;
    } cases[] = {{PTHREAD_PROCESS_SHARED, ENOSYS}, {PTHREAD_PROCESS_PRIVATE, 0}, {2, EINVAL}, {-1, EINVAL}};
    for (auto &c : cases) {
        CAPTURE(c.pshared);
        CHECK(pthread_condattr_setpshared(&attr, c.pshared) == c.rc);
        CHECK(pthread_condattr_getpshared(&attr, &v) == 0);
        CHECK(v == PTHREAD_PROCESS_PRIVATE);
    }
    CHECK(pthread_condattr_getpshared(&attr, nullptr) == EINVAL);

    // A record holding the shared value (written behind the setters' back)
    // is refused, and the condition variable's word is cleared.
    attr->pshared = PTHREAD_PROCESS_SHARED;
    // Starts as the static initializer, which is not null, so the null check after the refused
    // init proves that the failure itself wrote the word.
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    CHECK(pthread_cond_init(&cond, &attr) == ENOSYS);
    CHECK(cond == nullptr);
    attr->pshared = PTHREAD_PROCESS_PRIVATE;
    CHECK(pthread_cond_init(&cond, &attr) == 0);
    CHECK(pthread_cond_destroy(&cond) == 0);
    pthread_condattr_t empty = nullptr;
    CHECK(pthread_cond_init(&cond, &empty) == 0);  // an empty word means defaults
    CHECK(pthread_cond_destroy(&cond) == 0);

    CHECK(pthread_condattr_destroy(&attr) == 0);
    CHECK(attr == nullptr);
    // The destroy above left attr null, so the loop covers both a null address and the address of
    // an empty word.
    for (pthread_condattr_t *a : {static_cast<pthread_condattr_t *>(nullptr), &attr}) {
        CHECK(pthread_condattr_destroy(a) == EINVAL);
        CHECK(pthread_condattr_getpshared(a, &v) == EINVAL);
        CHECK(pthread_condattr_setpshared(a, 0) == EINVAL);
    }
    CHECK(pthread_condattr_init(nullptr) == EINVAL);
    CHECK(pthread_cond_init(nullptr, nullptr) == EINVAL);
}

TEST_CASE("init: an empty queue, and the registry in order of creation") {
    pthread_cond_t c[3] = {};
    for (auto &word : c) {
        REQUIRE(pthread_cond_init(&word, nullptr) == 0);
    }
    // A condition variable's word is the pointer to its record. Destroy clears the word, so the
    // neighbours are checked through these copies, and each copy is read only while its own record
    // is still alive.
    quorv_cond_record *r0 = c[0], *r1 = c[1], *r2 = c[2];
    CHECK(r0->queued == 0);
    CHECK(r0->waiters.head == nullptr);
    CHECK(r0->waiters.tail == nullptr);
    CHECK(r0->inside == 0);
    CHECK(r0->queue_lock == 0);

    CHECK(r0->next_cond == r1);
    CHECK(r1->prev_cond == r0);
    CHECK(r1->next_cond == r2);
    CHECK(r2->prev_cond == r1);
    // The record created last has no successor: creation appends at the tail.
    CHECK(r2->next_cond == nullptr);

    // Removing the middle record must join its two neighbours in both directions, which the next
    // checks read from either side.
    CHECK(pthread_cond_destroy(&c[1]) == 0);  // from the middle
    CHECK(c[1] == nullptr);
    CHECK(r0->next_cond == r2);
    CHECK(r2->prev_cond == r0);
    CHECK(pthread_cond_destroy(&c[2]) == 0);  // the tail
    CHECK(r0->next_cond == nullptr);
    CHECK(pthread_cond_destroy(&c[0]) == 0);
    // The list is still whole: a new record is appended after a live one.
    pthread_cond_t d[2] = {};
    REQUIRE(pthread_cond_init(&d[0], nullptr) == 0);
    REQUIRE(pthread_cond_init(&d[1], nullptr) == 0);
    CHECK(d[0]->next_cond == d[1]);
    CHECK(d[1]->prev_cond == d[0]);
    CHECK(pthread_cond_destroy(&d[0]) == 0);
    // This holds only if no condition variable created earlier in the process is still registered,
    // so a test case run before this one that leaves one behind makes it fail.
    CHECK(d[1]->prev_cond == nullptr);  // everyone before it is gone too
    CHECK(pthread_cond_destroy(&d[1]) == 0);
}

TEST_CASE("empty words, null addresses and static words") {
    pthread_cond_t empty = nullptr;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    timespec ts = ct::deadline_in(0);
    for (pthread_cond_t *c : {static_cast<pthread_cond_t *>(nullptr), &empty}) {
        // The mutex is usable but not held by this thread. EINVAL here is about the condition
        // variable's word, which is refused before any sleep; a wait that got through would have
        // nobody to wake it.
        CHECK(pthread_cond_wait(c, &m) == EINVAL);
        CHECK(pthread_cond_timedwait(c, &m, &ts) == EINVAL);
        CHECK(pthread_cond_signal(c) == EINVAL);
        CHECK(pthread_cond_broadcast(c) == EINVAL);
        CHECK(pthread_cond_destroy(c) == EINVAL);
    }

    pthread_cond_t s = PTHREAD_COND_INITIALIZER;
    CHECK(pthread_cond_signal(&s) == 0);
    CHECK(pthread_cond_broadcast(&s) == 0);
    CHECK(s == PTHREAD_COND_INITIALIZER);  // not created by a wake-up
    // Nothing was created for this word, so destroy has no record to release and only turns the
    // initializer into null. The second destroy then meets an empty word.
    CHECK(pthread_cond_destroy(&s) == 0);
    CHECK(s == nullptr);
    CHECK(pthread_cond_destroy(&s) == EINVAL);

    // The first wait creates the record.
    s = PTHREAD_COND_INITIALIZER;
    REQUIRE(pthread_mutex_lock(&m) == 0);
    timespec past = ct::deadline_in(-1000);
    CHECK(pthread_cond_timedwait(&s, &m, &past) == ETIMEDOUT);
    // The initializer is a marker and not a record, and null would mean that the creation failed.
    // Both must be ruled out before s is dereferenced below.
    REQUIRE(s != PTHREAD_COND_INITIALIZER);
    REQUIRE(s != nullptr);
    CHECK(s->queued == 0);  // it queued there and left again
    CHECK(s->inside == 0);
    CHECK(pthread_mutex_unlock(&m) == 0);
    CHECK(pthread_cond_destroy(&s) == 0);
    CHECK(pthread_mutex_destroy(&m) == 0);
}

TEST_CASE("three waiters: a signal wakes one, a broadcast the rest, not a later waiter") {
    fixture f;
    waiter w[3];
    for (auto &x : w) {
        x.start(f);
    }
    // All three must be asleep before the signal, since a wake-up that finds nobody is not kept.
    REQUIRE(eventually([&] { return f.asleep(3); }));

    CHECK(pthread_cond_signal(&f.cond) == 0);
    REQUIRE(eventually([&] { return finished_count(w, 3) == 1; }));
    CHECK(f.queued() == 2);
    // The poll above stops as soon as the count reaches 1. The pause gives a wrongly woken second
    // waiter time to show itself.
    Sleep(100);
    CHECK(finished_count(w, 3) == 1);  // nothing left over for the other two

    CHECK(pthread_cond_broadcast(&f.cond) == 0);
    // Started only after the broadcast has returned, so it queues too late to belong to it. Once
    // the three older waiters are joined, the one thread found asleep can only be this one.
    waiter late;
    late.start(f);
    for (auto &x : w) {
        REQUIRE(x.join());
        CHECK(x.rc == 0);
        CHECK(x.held_after);
    }
    REQUIRE(eventually([&] { return f.asleep(1); }));
    Sleep(100);
    CHECK_FALSE(late.finished());

    // Lets the late waiter end, and shows that the earlier broadcast left it able to be woken.
    CHECK(pthread_cond_signal(&f.cond) == 0);
    REQUIRE(late.join());
    CHECK(late.rc == 0);
    CHECK(f.quiet());
}

// A broadcast wakes its waiters one after another, each the next; a waiter
// that cannot have its mutex back at once wakes the next before it waits
// for it, so nobody waits behind a mutex it does not use.
TEST_CASE("a broadcast's waiters are not held up by a mutex one of them waits for") {
    fixture fa, fb;
    waiter first, second;
    first.start(fa);                 // the oldest: the broadcast wakes it first
    REQUIRE(eventually([&] { return fa.asleep(1); }));
    // Set up by hand because it mixes two fixtures: it waits on fa's condition variable but with
    // fb's mutex. Holding fa's mutex therefore blocks the first waiter and not this one.
    second.f = &fb;
    second.cond = &fa.cond;
    second.thread = qt::start_raw(waiter::run, &second);
    // The queue count alone does not show that the second waiter has let go of its mutex, so fb's
    // mutex must be seen free as well.
    REQUIRE(eventually([&] { return fa.queued() == 2 && fb.mutex_free(); }));

    // Held across the broadcast, so the first waiter is woken but cannot return. If it kept the
    // next wake-up to itself until it had the mutex, the join of the second would fail.
    REQUIRE(pthread_mutex_lock(&fa.mutex) == 0);
    CHECK(pthread_cond_broadcast(&fa.cond) == 0);
    REQUIRE(second.join());          // while the first waits for fa's mutex
    CHECK(second.rc == 0);
    CHECK(second.held_after);
    CHECK_FALSE(first.finished());
    REQUIRE(pthread_mutex_unlock(&fa.mutex) == 0);
    REQUIRE(first.join());
    CHECK(first.rc == 0);
    CHECK(first.held_after);
    CHECK(fa.quiet());
}

TEST_CASE("a wake-up with nobody waiting is not kept for a later waiter") {
    fixture f;
    CHECK(pthread_cond_signal(&f.cond) == 0);
    CHECK(pthread_cond_broadcast(&f.cond) == 0);
    CHECK(f.quiet());

    // Everyone who waited has already left: still nothing to do.
    REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    timespec past = ct::deadline_in(-1);
    CHECK(pthread_cond_timedwait(&f.cond, &f.mutex, &past) == ETIMEDOUT);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(pthread_cond_signal(&f.cond) == 0);
    CHECK(f.quiet());

    // So the next waiter waits.
    waiter w;
    // A stored wake-up would end this wait early with 0, so ETIMEDOUT is the proof that none was
    // kept.
    w.start_timed(f, 200);
    REQUIRE(w.join());
    CHECK(w.rc == ETIMEDOUT);
    CHECK(w.held_after);
}

TEST_CASE("timed waits") {
    SUBCASE("a deadline already passed: ETIMEDOUT with the mutex held, off the queue") {
        fixture f;
        REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
        timespec past = ct::deadline_in(-5000);
        CHECK(pthread_cond_timedwait(&f.cond, &f.mutex, &past) == ETIMEDOUT);
        // A timed-out wait still has to own the mutex again when it returns, because the caller
        // goes on to unlock it.
        CHECK(f.mutex->owner == pthread_self());
        CHECK(f.quiet());
        CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    }
    SUBCASE("a waiter that timed out is not woken by a later signal; the next one is") {
        fixture f;
        waiter early, later;
        // Joined before the other waiter starts. Had its entry stayed on the queue, the single
        // signal below would be spent on it and the later waiter would sleep on.
        early.start_timed(f, 100);
        REQUIRE(early.join());
        CHECK(early.rc == ETIMEDOUT);
        CHECK(early.held_after);
        later.start(f);
        REQUIRE(eventually([&] { return f.asleep(1); }));
        CHECK(pthread_cond_signal(&f.cond) == 0);
        REQUIRE(later.join());
        CHECK(later.rc == 0);
        CHECK(f.quiet());
    }
    SUBCASE("a null deadline is EINVAL before anything else is looked at") {
        fixture f;
        pthread_cond_t empty = nullptr;
        // Only the deadline is wrong in the first call; the next two add an empty word and null
        // addresses. The quiet check then shows that no call left anything on the queue.
        CHECK(pthread_cond_timedwait(&f.cond, &f.mutex, nullptr) == EINVAL);
        CHECK(pthread_cond_timedwait(&empty, &f.mutex, nullptr) == EINVAL);
        CHECK(pthread_cond_timedwait(nullptr, nullptr, nullptr) == EINVAL);
        CHECK(f.quiet());
    }
}

namespace {

// The three waits, each with a deadline far enough ahead not to matter.
struct wait_kind {
    const char *name;
    int (*wait)(pthread_cond_t *, pthread_mutex_t *);
};

// The lambdas capture nothing, so they convert to plain function pointers and the three waits
// share one signature. The timed ones work out their deadline inside the call, so it does not age
// while the test loops.
const wait_kind all_waits[] = {
    {"pthread_cond_wait", [](pthread_cond_t *c, pthread_mutex_t *m) { return pthread_cond_wait(c, m); }},
    {"pthread_cond_timedwait",
     [](pthread_cond_t *c, pthread_mutex_t *m) {
         timespec t = ct::deadline_in(60000);
         return pthread_cond_timedwait(c, m, &t);
     }},
    {"pthread_cond_clockwait",
     [](pthread_cond_t *c, pthread_mutex_t *m) {
         timespec t;
         // The deadline must be read from the same clock that is passed to the wait, here the
         // monotonic one.
         clock_gettime(CLOCK_MONOTONIC, &t);
         t.tv_sec += 60;
         return pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, &t);
     }},
};

}  // namespace

TEST_CASE("a wait on a mutex the caller does not hold fails with EPERM at once and leaves it as it was") {
    // These are the two kinds for which an unlock by a thread that is not the owner is reported as
    // EPERM.
    for (int kind : {PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_RECURSIVE}) {
        for (const wait_kind &k : all_waits) {
            CAPTURE(kind);
            INFO(k.name);
            {
                INFO("nobody holds it: it stays free");
                fixture f(kind);
                CHECK(k.wait(&f.cond, &f.mutex) == EPERM);
                CHECK(f.mutex->owner == nullptr);
                CHECK(f.mutex->state == 0);
                CHECK(pthread_mutex_unlock(&f.mutex) == EPERM);
                CHECK(f.quiet());  // it took itself off the queue
            }
            {
                INFO("another thread holds it: no wait for the holder, who still holds it");
                fixture f(kind);
                // A thread that takes the mutex and keeps it until told to let go. It stores its
                // own identity before raising locked, so the test may read self once that wait
                // returns. unlock_rc stays -1 until the unlock has run, and 0 proves that the
                // thread was still the owner.
                struct lock_and_hold {
                    fixture *f;
                    qt::signal locked;
                    qt::signal release;
                    pthread_t self = nullptr;
                    int unlock_rc = -1;
                    static unsigned __stdcall run(void *arg) {
                        auto *h = static_cast<lock_and_hold *>(arg);
                        h->self = pthread_self();
                        pthread_mutex_lock(&h->f->mutex);
                        h->locked.raise();
                        // Not for ever: a wait that waited for this release
                        // would otherwise never return.
                        h->release.wait(3000);
                        h->unlock_rc = pthread_mutex_unlock(&h->f->mutex);
                        return 0;
                    }
                } h{&f, {}, {}};
                HANDLE t = qt::start_raw(lock_and_hold::run, &h);
                REQUIRE(h.locked.wait());
                CHECK(k.wait(&f.cond, &f.mutex) == EPERM);
                // Neither taken over nor waited for: the holder holds it.
                CHECK(f.mutex->owner == h.self);
                CHECK(f.mutex->state == QUORV_LOCK_HELD);
                // For the recursive kind this also shows that the caller did not become the owner,
                // since an owner's trylock would succeed.
                CHECK(pthread_mutex_trylock(&f.mutex) == EBUSY);
                h.release.raise();
                REQUIRE(qt::join_raw(t));
                CHECK(h.unlock_rc == 0);
                CHECK(f.mutex->state == 0);
                CHECK(f.quiet());
            }
        }
    }
    // No mutex at all: nothing to release or take back.
    fixture f;
    // An empty mutex word here, a null mutex address in the second call.
    pthread_mutex_t none = nullptr;
    CHECK(pthread_cond_wait(&f.cond, &none) == EINVAL);
    CHECK(pthread_cond_wait(&f.cond, nullptr) == EINVAL);
    CHECK(f.quiet());
}

TEST_CASE("destroy") {
    SUBCASE("EBUSY with a waiter asleep; success once it has timed out") {
        fixture f;
        waiter w;
        // The deadline leaves time to try destroy while the waiter sleeps, and then ends the wait
        // without any wake-up.
        w.start_timed(f, 1500);
        REQUIRE(eventually([&] { return f.asleep(1); }));
        CHECK(pthread_cond_destroy(&f.cond) == EBUSY);
        // A refused destroy must leave the word alone: the sleeping waiter and the checks below
        // still use the record.
        REQUIRE(f.cond != nullptr);
        REQUIRE(w.join());
        CHECK(w.rc == ETIMEDOUT);  // still fully usable
        CHECK(f.quiet());
        CHECK(pthread_cond_destroy(&f.cond) == 0);
        CHECK(f.cond == nullptr);
        CHECK(pthread_cond_destroy(&f.cond) == EINVAL);
    }
    SUBCASE("a woken waiter still on its way out is waited for, not reported") {
        fixture f;
        waiter w;
        w.start(f);
        REQUIRE(eventually([&] { return f.asleep(1); }));
        // Woken while it cannot run: it is no longer blocked in the POSIX
        // sense, so destroy must succeed, but only once it has left.
        ct::suspend_parked(w.thread, w.self);
        CHECK(pthread_cond_broadcast(&f.cond) == 0);
        // Run on a thread of its own because it is expected to block. The suspended waiter cannot
        // leave the wait, so destroy must still be unfinished after the pause, and the waiter has
        // to be resumed before either thread is joined.
        caller destroy(pthread_cond_destroy, &f.cond);
        Sleep(100);
        CHECK(destroy.done == 0);
        ResumeThread(w.thread);
        REQUIRE(destroy.join());
        REQUIRE(w.join());
        CHECK(destroy.rc == 0);
        CHECK(w.rc == 0);
        CHECK(w.held_after);
        CHECK(f.cond == nullptr);
    }
}

TEST_CASE("pthread_timechange_handler_np wakes every waiter on every condition variable") {
    CHECK(pthread_timechange_handler_np(nullptr) == 0);  // nobody waiting anywhere

    fixture f1, f2;
    waiter w[4];
    // Each condition variable gets one plain and one timed waiter, so the single call has to reach
    // four threads across two records.
    w[0].start(f1);
    w[1].start_timed(f1, 60000);
    w[2].start(f2);
    w[3].start_timed(f2, 60000);
    REQUIRE(eventually([&] { return f1.asleep(2) && f2.asleep(2); }));
    CHECK(pthread_timechange_handler_np(nullptr) == 0);
    for (auto &x : w) {
        REQUIRE(x.join());
        // Timed waiters return 0 as well: to them it is a wake-up before the deadline, not
        // ETIMEDOUT.
        CHECK(x.rc == 0);
    }
    CHECK(f1.quiet());
    CHECK(f2.quiet());
}

namespace {

constexpr int RACERS = 8;
pthread_cond_t shared_static = PTHREAD_COND_INITIALIZER;
HANDLE start_together = nullptr;

// Each racer brings its own mutex. With a shared one, only one thread at a time could enter the
// wait holding it, and the first waits would no longer meet on the static word.
unsigned __stdcall first_wait(void *arg) {
    auto *rc = static_cast<int *>(arg);
    pthread_mutex_t own = nullptr;
    pthread_mutex_init(&own, nullptr);
    pthread_mutex_lock(&own);
    timespec later = ct::deadline_in(60000);
    WaitForSingleObject(start_together, 30000);
    *rc = pthread_cond_timedwait(&shared_static, &own, &later);
    pthread_mutex_unlock(&own);
    pthread_mutex_destroy(&own);
    return 0;
}

LONG queued_on_shared_static() {
    // The word is replaced by a racing thread while this is polled, so the pointer is loaded with
    // acquire order before the record behind it is read. The initializer and null are not records
    // and count as 0 queued.
    quorv_cond_record *r = __atomic_load_n(&shared_static, __ATOMIC_ACQUIRE);
    return r != PTHREAD_COND_INITIALIZER && r != nullptr ? r->queued : 0;
}

}  // namespace

TEST_CASE("first waits racing on a static word make one record") {
    // Manual reset, so one SetEvent releases all eight racers and stays set for any that arrive
    // late.
    start_together = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int rc[RACERS];
    HANDLE t[RACERS];
    for (int i = 0; i < RACERS; ++i) {
        rc[i] = -1;
        t[i] = qt::start_raw(first_wait, &rc[i]);
    }
    // Gives the racers time to reach the event so that they start close together. A slower one
    // still passes, and only the tightness of the race suffers.
    Sleep(50);
    SetEvent(start_together);
    // Every waiter queued on the same record, so one broadcast wakes them all.
    CHECK(eventually([] { return queued_on_shared_static() == RACERS; }));
    CHECK(pthread_cond_broadcast(&shared_static) == 0);
    for (int i = 0; i < RACERS; ++i) {
        REQUIRE(qt::join_raw(t[i]));
        CHECK(rc[i] == 0);
    }
    // Closed only after every racer has been joined, since they wait on this handle.
    CloseHandle(start_together);
    CHECK(shared_static->queued == 0);
    CHECK(pthread_cond_destroy(&shared_static) == 0);
}
