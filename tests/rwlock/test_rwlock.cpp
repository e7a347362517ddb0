// Read-write locks: attributes, static words, readers together, writers
// alone, writer preference, the reader-preferring kind, deadlines, a
// cancelled writer, destroy, the reader count's limit, and a bounded mix of
// readers and writers of both kinds.
#include "doctest.h"
#include "parked.h"
#include "quorv_test.h"
#include "test_clock.h"
#include "rwlock/rwlock.h"

#include <errno.h>
#include <initializer_list>

namespace {

using lock_op = int (*)(pthread_rwlock_t *);

// A thread made by pthread_create (so that it can be cancelled) that runs
// one lock operation at a time when told, and reports its result.
struct actor {
    // Address of the test's lock word, not of the record it points to, so an operation can also
    // meet a static or a null word.
    pthread_rwlock_t *lock;
    lock_op op = nullptr;   // null: leave
    // Written by the actor's thread before it raises done. Read it after finished() has returned
    // true; until then it still holds the previous operation's result, or -1 if there was none.
    volatile int rc = -1;
    // The handshake relies on a successful wait using up one raise. If go stayed raised, main_loop
    // would run the same operation again; if done stayed raised, the next finished() would report
    // an operation that is still blocked.
    qt::signal go, done;
    pthread_t thread = nullptr;
    // True while the thread still has to be joined. A test that joins the thread itself, after
    // cancelling it, must clear this, or the destructor would join it a second time.
    bool running = false;

    explicit actor(pthread_rwlock_t *l) : lock(l) {
        running = pthread_create(&thread, nullptr, main_loop, this) == 0;
        REQUIRE(running);
    }
    // op is read after go has been waited for, so it is the value stored just before that raise.
    // While an operation blocks, the loop does not look at go, and a request to leave is seen once
    // the operation returns.
    static void *main_loop(void *arg) {
        auto *a = static_cast<actor *>(arg);
        for (;;) {
            a->go.wait(INFINITE);
            if (a->op == nullptr) {
                return nullptr;
            }
            a->rc = a->op(a->lock);
            a->done.raise();
        }
    }
    // Stores op before raising go, because the thread reads op as soon as it wakes. The previous
    // operation must have been seen to finish, since op and rc are single slots.
    void start(lock_op f) {
        op = f;
        go.raise();
    }
    // Whether the operation started last has returned within ms.
    bool finished(DWORD ms = 30000) { return done.wait(ms); }
    // Gives -1000 when the operation is still blocked after the default 30 s. That value differs
    // from the initial -1 and from the error codes the checks expect, so a hang is not mistaken
    // for a result.
    int run(lock_op f) {
        start(f);
        return finished() ? rc : -1000;
    }
    // Ends the loop with a null op and gives the thread's exit status; a second call finds running
    // false and gives null. The join has no time limit, so whatever the actor's last operation
    // waits for must be released first.
    void *stop() {
        void *status = nullptr;
        if (running) {
            op = nullptr;
            go.raise();
            pthread_join(thread, &status);
            running = false;
        }
        return status;
    }
    // Actors are declared after the fixture in each test and so are destroyed before it: their
    // threads have ended by the time the fixture destroys the lock.
    ~actor() { stop(); }
};

// Makes *lock of a kind (PTHREAD_RWLOCK_PREFER_*_NP), or without an
// attribute for -1.
int init_kind(pthread_rwlock_t *lock, int kind) {
    if (kind < 0) {
        return pthread_rwlock_init(lock, nullptr);
    }
    pthread_rwlockattr_t attr = nullptr;
    int rc = pthread_rwlockattr_init(&attr);
    // Each step runs only if the one before it gave 0, and the first error is what the caller
    // gets. The attribute object is destroyed on success and on a refused kind alike; the lock
    // does not need it once it is made.
    if (rc == 0) {
        rc = pthread_rwlockattr_setkind_np(&attr, kind);
        if (rc == 0) {
            rc = pthread_rwlock_init(lock, &attr);
        }
        pthread_rwlockattr_destroy(&attr);
    }
    return rc;
}

// A lock made with pthread_rwlock_init for one test case.
struct fixture {
    pthread_rwlock_t lock = nullptr;
    explicit fixture(int kind = -1) { REQUIRE(init_kind(&lock, kind) == 0); }
    // A test may have destroyed the lock itself, which leaves the word null; then there is nothing
    // to do here. The result is not checked, so a test that cares about the end state must check
    // quiet() itself.
    ~fixture() {
        if (lock != nullptr) {
            pthread_rwlock_destroy(&lock);
        }
    }
    quorv_rwlock_record *rec() const { return lock; }
    // Other threads change the word while a test polls it, so it is loaded atomically. The value
    // is a snapshot and may be out of date at once unless the test has brought those threads to
    // rest.
    LONG state() const { return __atomic_load_n(&lock->state, __ATOMIC_ACQUIRE); }
    LONG inside() const { return state() & QUORV_RW_READERS; }
    // A writer holds the lock, or waits for the readers inside to leave.
    bool writer_claims() const { return (state() & QUORV_RW_WRITER) != 0; }
    // The writer bit alone is not enough, as it is also set while a writer waits for readers to
    // leave. The two halves load state separately, so ask this when no other thread is moving the
    // lock.
    bool writer_holds() const { return writer_claims() && inside() == 0; }
    // Nobody holds or waits for the lock, and its queue lock is free.
    bool quiet() const {
        // Apart from state, these fields are read without synchronisation. Call it when the other
        // threads' operations have returned; it also shows that an operation which gave up left no
        // queue entry or count behind.
        return state() == 0 && lock->queue_lock == 0 && lock->drainer == nullptr &&
               lock->writers.head == nullptr && lock->readers_waiting == 0;
    }
    // The sign of a waiting writer on a reader-preferring lock, where the writer sits in the queue
    // and does not become the drainer while readers are inside.
    bool writers_queued() const { return (state() & QUORV_RW_WRITERS_QUEUED) != 0; }
};

// Polls pred for up to 30 s: for states that have no event of their own,
// such as a writer having counted the readers it waits for.
template <class Pred>
bool eventually(Pred pred) {
    // The loop limits the number of polls, not the time. Sleep(1) can last a whole timer tick, so
    // a condition that never comes true may take longer than 30 s to be reported.
    for (int i = 0; i < 30000; ++i) {
        if (pred()) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

// A negative ms gives a deadline already past. The tests use that to make a timed call answer at
// once instead of sleeping.
struct timespec from_now(int ms) {
    return qt::deadline_in_ms(ms);
}

// Shared by the main thread and the actors without a lock. Set it before starting a timed
// operation, and leave it alone until that operation has returned.
struct timespec deadline;   // read by the timed operations below

// These wrappers give the timed calls the one-argument shape of lock_op, so that actors and tables
// can run them like the plain operations.
int timed_rd(pthread_rwlock_t *l) { return pthread_rwlock_timedrdlock(l, &deadline); }
int timed_wr(pthread_rwlock_t *l) { return pthread_rwlock_timedwrlock(l, &deadline); }

}  // namespace

TEST_CASE("rwlock attributes carry only a private process-shared setting") {
    pthread_rwlockattr_t attr = nullptr;
    CHECK(pthread_rwlockattr_init(nullptr) == EINVAL);
    REQUIRE(pthread_rwlockattr_init(&attr) == 0);
    int pshared = -1;
    CHECK(pthread_rwlockattr_getpshared(&attr, &pshared) == 0);
    CHECK(pshared == PTHREAD_PROCESS_PRIVATE);

    // A refused value must leave the setting as it was. The local variable is reset to -1 before
    // each read back, so a getter that stored nothing would fail the check too.
    struct { int value; int rc; } cases[] = {
        {PTHREAD_PROCESS_PRIVATE, 0}, {PTHREAD_PROCESS_SHARED, ENOSYS}, {2, EINVAL}, {-1, EINVAL}};
    for (auto c : cases) {
        CAPTURE(c.value);
        CHECK(pthread_rwlockattr_setpshared(&attr, c.value) == c.rc);
        pshared = -1;
        CHECK(pthread_rwlockattr_getpshared(&attr, &pshared) == 0);
        CHECK(pshared == PTHREAD_PROCESS_PRIVATE);
    }
    CHECK(pthread_rwlockattr_getpshared(&attr, nullptr) == EINVAL);

    // The kind: writers first unless asked, and PREFER_WRITER_NP, which
    // promises read locks taken again, makes a reader-preferring lock.
    int kind = -1;
    CHECK(pthread_rwlockattr_getkind_np(&attr, &kind) == 0);
    CHECK(kind == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    // The refused kinds stand after the row that sets PREFER_WRITER_NONRECURSIVE_NP, so the value
    // expected after a refusal is also the last one accepted. A refused row placed after a
    // reader-preferring one would need another expectation.
    struct { int kind; int rc; bool prefer_readers; } kinds[] = {
        {PTHREAD_RWLOCK_PREFER_READER_NP, 0, true},
        {PTHREAD_RWLOCK_PREFER_WRITER_NP, 0, true},
        {PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP, 0, false},
        {3, EINVAL, false},
        {-1, EINVAL, false},
    };
    for (auto c : kinds) {
        CAPTURE(c.kind);
        CHECK(pthread_rwlockattr_setkind_np(&attr, c.kind) == c.rc);
        kind = -1;
        CHECK(pthread_rwlockattr_getkind_np(&attr, &kind) == 0);
        CHECK(kind == (c.rc == 0 ? c.kind : PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
        // A lock is made even after a refused kind, to show that the attribute object is still
        // usable and that its kind reaches the record.
        pthread_rwlock_t made = nullptr;
        REQUIRE(pthread_rwlock_init(&made, &attr) == 0);
        CHECK(made->prefer_readers == c.prefer_readers);
        CHECK(pthread_rwlock_destroy(&made) == 0);
    }
    CHECK(pthread_rwlockattr_getkind_np(&attr, nullptr) == EINVAL);

    // The ordinary sequence: an initialised attribute object is accepted.
    pthread_rwlock_t lock = nullptr;
    CHECK(pthread_rwlock_init(&lock, &attr) == 0);
    CHECK(pthread_rwlock_wrlock(&lock) == 0);
    CHECK(pthread_rwlock_unlock(&lock) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);

    CHECK(pthread_rwlockattr_destroy(&attr) == 0);
    // Destroy sets the word to null, and that is how the calls below recognise the object as gone
    // and answer EINVAL.
    CHECK(attr == nullptr);
    CHECK(pthread_rwlockattr_destroy(&attr) == EINVAL);
    CHECK(pthread_rwlockattr_setpshared(&attr, 0) == EINVAL);
    CHECK(pthread_rwlockattr_getpshared(&attr, &pshared) == EINVAL);
    CHECK(pthread_rwlockattr_setkind_np(&attr, 0) == EINVAL);
    CHECK(pthread_rwlockattr_getkind_np(&attr, &kind) == EINVAL);
    CHECK(pthread_rwlockattr_destroy(nullptr) == EINVAL);

    // A destroyed attribute word means the defaults.
    CHECK(pthread_rwlock_init(&lock, &attr) == 0);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
    CHECK(pthread_rwlock_init(nullptr, nullptr) == EINVAL);
}

// A static word is a marker that the first lock call replaces with a record. Unlock answers EPERM
// and leaves the marker, while destroy turns it into null without making a record. Null is not a
// marker: a lock call on it gives EINVAL and does not start again.
TEST_CASE("a static word is created by the first lock, never by unlock or destroy") {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    CHECK(pthread_rwlock_unlock(&lock) == EPERM);  // nobody holds it
    CHECK(lock == PTHREAD_RWLOCK_INITIALIZER);
    CHECK(pthread_rwlock_destroy(&lock) == 0);
    CHECK(lock == nullptr);
    CHECK(pthread_rwlock_rdlock(&lock) == EINVAL);

    lock_op first_ops[] = {pthread_rwlock_rdlock, pthread_rwlock_tryrdlock, pthread_rwlock_wrlock,
                           pthread_rwlock_trywrlock, timed_rd, timed_wr};
    // The deadline is already past, yet the timed operations must succeed: the lock is free, and a
    // deadline counts only for a call that has to wait.
    deadline = from_now(-1000);
    for (lock_op op : first_ops) {
        // The destroy at the end of the previous round left null, so the marker must be put back
        // for the next operation to be a first lock again.
        lock = PTHREAD_RWLOCK_INITIALIZER;
        CHECK(op(&lock) == 0);
        REQUIRE(lock != PTHREAD_RWLOCK_INITIALIZER);
        REQUIRE(lock != nullptr);
        CHECK(lock->validity == QUORV_RWLOCK_VALID);
        CHECK(pthread_rwlock_unlock(&lock) == 0);
        CHECK(pthread_rwlock_destroy(&lock) == 0);
    }
}

namespace {

// Shared by the eight racing threads. The event is manual-reset, so a single SetEvent lets them
// all through and a thread that reaches its wait late is not held up.
struct race {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG failures = 0;
    quorv_rwlock_record *seen[8] = {};
    volatile LONG next = 0;
    ~race() { CloseHandle(start); }
};

unsigned __stdcall race_first_lock(void *arg) {
    auto *r = static_cast<race *>(arg);
    // The increment returns the new value, so subtracting 1 gives the slots 0 to 7, one to each
    // thread. For example, the third thread to arrive gets 3 - 1 = 2. No two threads write the
    // same element of seen.
    LONG me = InterlockedIncrement(&r->next) - 1;
    WaitForSingleObject(r->start, INFINITE);
    if (pthread_rwlock_rdlock(&r->lock) != 0) {
        InterlockedIncrement(&r->failures);
        return 1;
    }
    // Read while this thread's read lock is held. A thread whose lock failed returned earlier and
    // leaves its slot null, which the comparison in the test would also catch.
    r->seen[me] = r->lock;
    return 0;
}

}  // namespace

TEST_CASE("threads racing to a static word's first lock share one lock") {
    race r;
    HANDLE threads[8];
    for (HANDLE &h : threads) {
        h = qt::start_raw(race_first_lock, &r);
    }
    SetEvent(r.start);
    for (HANDLE h : threads) {
        REQUIRE(qt::join_raw(h));
    }
    CHECK(r.failures == 0);
    for (quorv_rwlock_record *seen : r.seen) {
        CHECK(seen == r.lock);
    }
    // The threads ended without unlocking, so a count of 8 proves that each of them entered this
    // one record. If a thread had made and locked a record of its own, the count would be lower.
    CHECK((r.lock->state & QUORV_RW_READERS) == 8);
    // The main thread gives back the read locks of threads that have gone; a read lock is a count
    // in the record and is not tied to the thread that took it.
    for (int i = 0; i < 8; ++i) {
        CHECK(pthread_rwlock_unlock(&r.lock) == 0);
    }
    CHECK(pthread_rwlock_destroy(&r.lock) == 0);
}

TEST_CASE("readers share the lock; a writer waits for the last of them") {
    fixture f;
    actor r1(&f.lock), r2(&f.lock), w(&f.lock);
    REQUIRE(r1.run(pthread_rwlock_rdlock) == 0);
    REQUIRE(r2.run(pthread_rwlock_rdlock) == 0);
    CHECK(f.inside() == 2);
    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);
    CHECK(f.state() == 2);  // the refused try left no claim

    w.start(pthread_rwlock_wrlock);
    // start() returns before the writer has got anywhere, so the test waits for its claim. Without
    // this the next check could pass merely because the writer had not yet asked for the lock.
    REQUIRE(eventually([&] { return f.writer_claims(); }));
    // A short wait that must run out: false means that the operation is still blocked. It uses up
    // nothing, so finished() can be asked again later.
    CHECK_FALSE(w.finished(100));

    // A wake-up of every condition variable is not the readers leaving.
    CHECK(pthread_timechange_handler_np(nullptr) == 0);
    CHECK_FALSE(w.finished(200));
    CHECK(f.inside() == 2);

    // The first exit does not release the writer, the second does.
    CHECK(r1.run(pthread_rwlock_unlock) == 0);
    CHECK(f.inside() == 1);
    CHECK_FALSE(w.finished(200));
    CHECK(r2.run(pthread_rwlock_unlock) == 0);
    REQUIRE(w.finished());
    CHECK(w.rc == 0);
    CHECK(f.writer_holds());

    CHECK(pthread_rwlock_tryrdlock(&f.lock) == EBUSY);
    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
}

TEST_CASE("a waiting writer goes before readers that arrive after it") {
    fixture f;
    actor a(&f.lock), w(&f.lock), b(&f.lock);
    REQUIRE(a.run(pthread_rwlock_rdlock) == 0);
    w.start(pthread_rwlock_wrlock);
    REQUIRE(eventually([&] { return f.writer_claims(); }));

    b.start(pthread_rwlock_rdlock);
    CHECK_FALSE(b.finished(200));
    // Only a reader is inside, so it is the waiting writer's claim that turns these calls away.
    // The timed call has a past deadline and reports ETIMEDOUT instead of sleeping behind the
    // writer.
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == EBUSY);
    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);
    deadline = from_now(-1000);
    CHECK(pthread_rwlock_timedrdlock(&f.lock, &deadline) == ETIMEDOUT);

    CHECK(a.run(pthread_rwlock_unlock) == 0);
    REQUIRE(w.finished());
    CHECK(w.rc == 0);
    CHECK_FALSE(b.finished(200));   // the writer holds it now
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    REQUIRE(b.finished());
    CHECK(b.rc == 0);
    CHECK(b.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("a reader-preferring lock lets readers in while a writer waits") {
    fixture f(PTHREAD_RWLOCK_PREFER_READER_NP);
    actor a(&f.lock), w(&f.lock), b(&f.lock);
    REQUIRE(a.run(pthread_rwlock_rdlock) == 0);
    w.start(pthread_rwlock_wrlock);
    // Polls for the queued bit, not for a claim: on this kind of lock a waiting writer must not
    // shut readers out, and the null drainer below shows that it has not begun to.
    REQUIRE(eventually([&] { return f.writers_queued(); }));
    CHECK_FALSE(w.finished(100));
    CHECK(f.rec()->drainer == nullptr);

    // New readers, and a holder taking its read lock again, go first.
    CHECK(a.run(pthread_rwlock_rdlock) == 0);
    deadline = from_now(-1000);
    CHECK(pthread_rwlock_timedrdlock(&f.lock, &deadline) == 0);
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == 0);
    CHECK(b.run(pthread_rwlock_rdlock) == 0);
    // Five read locks: two of a's, two taken by the main thread (timed and try) and one of b's.
    // The unlocks below bring the count to 4, 3, 2, 1 and 0, and the writer must stay blocked
    // until the last.
    CHECK(f.inside() == 5);
    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);

    // The writer gets the lock from the last reader out.
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    CHECK(a.run(pthread_rwlock_unlock) == 0);
    CHECK_FALSE(w.finished(200));
    CHECK(a.run(pthread_rwlock_unlock) == 0);
    CHECK_FALSE(w.finished(200));
    CHECK(b.run(pthread_rwlock_unlock) == 0);
    REQUIRE(w.finished());
    CHECK(w.rc == 0);
    CHECK(f.writer_holds());

    // While it holds the lock, readers wait, and its release lets them in.
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == EBUSY);
    b.start(pthread_rwlock_rdlock);
    CHECK_FALSE(b.finished(200));
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    REQUIRE(b.finished());
    CHECK(b.rc == 0);
    CHECK(b.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("a reader-preferring lock: a writer's release lets waiting readers in before queued writers") {
    fixture f(PTHREAD_RWLOCK_PREFER_READER_NP);
    actor r(&f.lock), w(&f.lock);
    REQUIRE(pthread_rwlock_wrlock(&f.lock) == 0);
    r.start(pthread_rwlock_rdlock);
    // The reader must be counted as waiting before the writer starts, and the writer queued before
    // the release. Otherwise the release might find just one of them, and the order would show
    // nothing about preference.
    REQUIRE(eventually([&] { return f.rec()->readers_waiting == 1; }));
    w.start(pthread_rwlock_wrlock);
    REQUIRE(eventually([&] { return f.writers_queued(); }));

    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    REQUIRE(r.finished());
    CHECK(r.rc == 0);
    // The reader still holds the lock, so the queued writer must stay blocked; it gets its turn
    // when that reader unlocks.
    CHECK_FALSE(w.finished(200));
    CHECK(r.run(pthread_rwlock_unlock) == 0);
    REQUIRE(w.finished());
    CHECK(w.rc == 0);
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("a reader-preferring lock: readers and writers that gave up leave the others their turn") {
    fixture f(PTHREAD_RWLOCK_PREFER_READER_NP);
    actor r(&f.lock), w(&f.lock), late(&f.lock);
    // A reader that timed out while a writer held the lock is not waited
    // for: the release goes to the queued writer.
    REQUIRE(pthread_rwlock_wrlock(&f.lock) == 0);
    deadline = from_now(50);
    CHECK(r.run(timed_rd) == ETIMEDOUT);
    // The reader took itself out of the count when it timed out. Left at 1, the count would make
    // the release below favour a reader that no longer exists, and the queued writer could sleep
    // on.
    CHECK(f.rec()->readers_waiting == 0);
    w.start(pthread_rwlock_wrlock);
    REQUIRE(eventually([&] { return f.writers_queued(); }));
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    REQUIRE(w.finished());
    CHECK(w.rc == 0);
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());

    // A writer that timed out in the queue behind a reader leaves it; the
    // one behind it gets the lock from the reader.
    REQUIRE(r.run(pthread_rwlock_rdlock) == 0);
    // Only w reads this deadline, since late uses the untimed call. It must be long enough for w
    // to be seen in the queue before it gives up.
    deadline = from_now(100);
    w.start(timed_wr);
    REQUIRE(eventually([&] { return f.writers_queued(); }));
    late.start(pthread_rwlock_wrlock);
    REQUIRE(w.finished());
    CHECK(w.rc == ETIMEDOUT);
    CHECK(f.writers_queued());   // the late writer still waits
    CHECK(r.run(pthread_rwlock_unlock) == 0);
    REQUIRE(late.finished());
    CHECK(late.rc == 0);
    CHECK(late.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("a write lock may be released by another thread") {
    fixture f;
    actor other(&f.lock);
    REQUIRE(pthread_rwlock_wrlock(&f.lock) == 0);
    // The release works from the state of the lock and does not ask which thread took it, so the
    // lock is entirely free afterwards.
    CHECK(other.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
    CHECK(pthread_rwlock_trywrlock(&f.lock) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
}

TEST_CASE("timed locks give up at their deadline and leave the lock usable") {
    struct {
        const char *name;
        lock_op holder;   // what another thread holds meanwhile
        lock_op timed;
        int offset_ms;    // deadline relative to now
    } cases[] = {
        {"writer, reader inside, past", pthread_rwlock_rdlock, timed_wr, -1000},
        {"writer, reader inside, 300 ms", pthread_rwlock_rdlock, timed_wr, 300},
        {"writer, writer inside, past", pthread_rwlock_wrlock, timed_wr, -1000},
        {"writer, writer inside, 300 ms", pthread_rwlock_wrlock, timed_wr, 300},
        {"reader, writer inside, past", pthread_rwlock_wrlock, timed_rd, -1000},
        {"reader, writer inside, 300 ms", pthread_rwlock_wrlock, timed_rd, 300},
    };
    for (auto &c : cases) {
        CAPTURE(c.name);
        fixture f;
        actor holder(&f.lock);
        REQUIRE(holder.run(c.holder) == 0);
        deadline = from_now(c.offset_ms);
        // Taken after the deadline was computed, so the measured wait can come out a little
        // shorter than the offset even when the call kept to its deadline.
        unsigned long long t0 = qt::now_ms();
        CHECK(c.timed(&f.lock) == ETIMEDOUT);
        unsigned long long waited = qt::now_ms() - t0;
        if (c.offset_ms > 0) {
            // Allows 16 ms for that and for the clocks' steps: with an offset of 300, a measured
            // wait of 284 ms still passes. There is no upper limit, because a busy machine may
            // wake the thread late.
            CHECK(waited + 16 >= static_cast<unsigned long long>(c.offset_ms));
        }
        CHECK(holder.run(pthread_rwlock_unlock) == 0);
        // The holder has gone, so a claim, queue entry or reader count left by the timed-out call
        // would show here.
        CHECK(f.quiet());
        CHECK(pthread_rwlock_trywrlock(&f.lock) == 0);
        CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    }
}

TEST_CASE("a null deadline is refused only when the lock cannot be had at once") {
    fixture f;
    // The lock is free, so the call succeeds without looking at the deadline. The read lock taken
    // two lines below is kept on purpose: it is the reader inside for the next check.
    CHECK(pthread_rwlock_timedwrlock(&f.lock, nullptr) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    CHECK(pthread_rwlock_timedrdlock(&f.lock, nullptr) == 0);

    // A reader inside: the writer's wait fails and is undone.
    actor w(&f.lock);
    CHECK(w.run([](pthread_rwlock_t *l) { return pthread_rwlock_timedwrlock(l, nullptr); }) == EINVAL);
    CHECK(f.state() == 1);  // one reader, no writer's claim left behind
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);

    REQUIRE(w.run(pthread_rwlock_wrlock) == 0);
    CHECK(pthread_rwlock_timedrdlock(&f.lock, nullptr) == EINVAL);
    CHECK(pthread_rwlock_timedwrlock(&f.lock, nullptr) == EINVAL);
    CHECK(w.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

TEST_CASE("a timed writer gets the lock when the readers leave before its deadline") {
    fixture f;
    actor reader(&f.lock), writer(&f.lock);
    REQUIRE(reader.run(pthread_rwlock_rdlock) == 0);
    // Further off than the 30 s that finished() waits. A writer that missed the reader's exit
    // would fail the test there, and could not be rescued by its own deadline.
    deadline = from_now(60000);
    writer.start(timed_wr);
    REQUIRE(eventually([&] { return f.writer_claims(); }));
    CHECK(reader.run(pthread_rwlock_unlock) == 0);
    REQUIRE(writer.finished());
    CHECK(writer.rc == 0);
    CHECK(f.writer_holds());
    CHECK(writer.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

namespace {

// What a writer's own cleanup handler saw when the cancelled wait reached it.
struct {
    // Filled in by the cancelled thread and read by the main thread after joining it, so it needs
    // no lock.
    bool ran;
    LONG state;
    int tryrdlock;   // a reader coming in from the handler
} seen_by_handler;

// The handler's argument is the record, whose state it reads; the lock calls need the address of
// the word instead, which is passed here.
pthread_rwlock_t *handler_lock = nullptr;

void note_lock_state(void *arg) {
    auto *record = static_cast<quorv_rwlock_record *>(arg);
    seen_by_handler.ran = true;
    // Read before the tryrdlock, which would add a reader to the count. A read lock obtained here
    // is given back, so the state the test finds after the join is again that of the main thread's
    // one reader.
    seen_by_handler.state = record->state;
    seen_by_handler.tryrdlock = pthread_rwlock_tryrdlock(handler_lock);
    if (seen_by_handler.tryrdlock == 0) {
        pthread_rwlock_unlock(handler_lock);
    }
}

// The push and pop macros form one block, so rc is declared before it and returned after it. The
// pop with 0 drops the handler without running it: note_lock_state runs only if the thread is
// cancelled in between. The word must already point to a record, as its value is taken at the
// push.
int wrlock_under_handler(pthread_rwlock_t *l) {
    int rc;
    handler_lock = l;
    pthread_cleanup_push(note_lock_state, *l);
    rc = pthread_rwlock_wrlock(l);
    pthread_cleanup_pop(0);
    return rc;
}

}  // namespace

TEST_CASE("a writer cancelled while it waits for readers withdraws its claim before its handlers run") {
    fixture f;
    seen_by_handler = {};
    REQUIRE(pthread_rwlock_rdlock(&f.lock) == 0);
    actor w(&f.lock);
    w.start(wrlock_under_handler);
    // Cancelling before the claim is visible could catch the writer before it waits for readers,
    // and then there would be no claim to withdraw.
    REQUIRE(eventually([&] { return f.writer_claims(); }));
    REQUIRE(pthread_cancel(w.thread) == 0);
    void *status = nullptr;
    REQUIRE(pthread_join(w.thread, &status) == 0);
    // The join has been done here, so the actor's destructor must not repeat it.
    w.running = false;
    CHECK(status == PTHREAD_CANCELED);

    // By the time the writer's own handler runs, its claim is gone: readers
    // come in again, and nothing of the lock's is held.
    CHECK(seen_by_handler.ran);
    // Just the main thread's read lock: a count of 1 and no writer bit.
    CHECK(seen_by_handler.state == 1);
    CHECK(seen_by_handler.tryrdlock == 0);
    CHECK(f.state() == 1);
    CHECK(f.rec()->queue_lock == 0);

    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    // The cancelled actor's thread has ended, so a new one takes the write lock. It would hang if
    // the cancelled writer had left a claim or a place in the queue.
    actor later(&f.lock);
    CHECK(later.run(pthread_rwlock_wrlock) == 0);
    CHECK(later.run(pthread_rwlock_unlock) == 0);
    CHECK(f.quiet());
}

namespace {

constexpr int GIVING_UP_WRITER_DEADLINE_MS = 500;
// The parked reader's own deadline ends its wait only if nothing else
// does; long before it, the reader must be in.
constexpr int PARKED_READER_DEADLINE_MS = 10000;
// The order 500 < 5000 < 10000 ms matters. The writer gives up first; then the reader has 5 s to
// come in; its own deadline at 10 s comes too late to pass for a wake-up by the writer.
constexpr DWORD PARKED_READER_BOUND_MS = 5000;

// Separate from deadline, because the writer's timed wait may still be reading that one when the
// reader's is set.
struct timespec reader_deadline;

int timed_rd_far(pthread_rwlock_t *l) { return pthread_rwlock_timedrdlock(l, &reader_deadline); }

}  // namespace

TEST_CASE("readers parked behind a writer that gives up come in while the first reader still reads") {
    // The writer leaves in two ways, by its deadline and by cancellation, and each must wake the
    // readers parked behind it.
    for (bool cancelled : {false, true}) {
        CAPTURE(cancelled);
        fixture f;
        REQUIRE(pthread_rwlock_rdlock(&f.lock) == 0);  // the first reader, throughout
        actor writer(&f.lock), reader(&f.lock);
        HANDLE writer_handle = pthread_getw32threadhandle_np(writer.thread);
        deadline = from_now(GIVING_UP_WRITER_DEADLINE_MS);
        writer.start(cancelled ? pthread_rwlock_wrlock : timed_wr);
        REQUIRE(eventually([&] { return f.writer_claims(); }));
        if (!cancelled) {
            // Its deadline must not end its wait before the reader is
            // asleep behind it, however slowly that reader comes.
            qt::suspend_parked(writer_handle, writer.thread);
            // Checked again now that the writer is stopped: had its deadline passed before the
            // stop, its claim would be gone and the reader would have nothing to park behind.
            REQUIRE(f.writer_claims());
        }
        reader_deadline = from_now(PARKED_READER_DEADLINE_MS);
        reader.start(timed_rd_far);
        // The bit shows that the reader has announced itself, which it may do before it sleeps.
        // The call after it waits until the thread is really asleep, so that the writer's leaving
        // has to wake it.
        REQUIRE(eventually([&] { return (f.state() & QUORV_RW_READERS_PARKED) != 0; }));
        qt::wait_asleep(reader.thread);

        if (cancelled) {
            REQUIRE(pthread_cancel(writer.thread) == 0);
        } else {
            // The writer is still stopped while its deadline passes, with 50 ms to spare. Once
            // resumed, it finds its time out and takes the give-up path with the reader already
            // asleep.
            while (qt::ns_past(deadline) < 50 * qt::NS_PER_MS) {
                Sleep(10);
            }
            ResumeThread(writer_handle);
        }
        // Nothing but the writer's leaving wakes the reader: the first
        // reader stays, and nobody else comes.
        bool came_in = reader.finished(PARKED_READER_BOUND_MS);
        // A CHECK, not a REQUIRE, so that the test goes on and lets the reader's own deadline end
        // its wait. The 30 s of finished() below outlast that 10 s deadline.
        CHECK_MESSAGE(came_in, "the reader slept on behind a writer that had gone");
        if (!came_in) {
            REQUIRE(reader.finished());  // its own deadline
        }
        CHECK(reader.rc == 0);
        // The first reader and the one that was parked.
        CHECK(f.inside() == 2);
        CHECK_FALSE(f.writer_claims());
        if (cancelled) {
            void *status = nullptr;
            REQUIRE(pthread_join(writer.thread, &status) == 0);
            writer.running = false;
            CHECK(status == PTHREAD_CANCELED);
        } else {
            REQUIRE(writer.finished());
            CHECK(writer.rc == ETIMEDOUT);
        }
        CHECK(reader.run(pthread_rwlock_unlock) == 0);
        CHECK(pthread_rwlock_unlock(&f.lock) == 0);
        CHECK(f.quiet());
    }
}

TEST_CASE("destroy refuses a held lock and then ends it") {
    fixture f;
    actor other(&f.lock);

    REQUIRE(other.run(pthread_rwlock_rdlock) == 0);
    CHECK(pthread_rwlock_destroy(&f.lock) == EBUSY);
    CHECK(other.run(pthread_rwlock_unlock) == 0);

    REQUIRE(other.run(pthread_rwlock_wrlock) == 0);
    CHECK(pthread_rwlock_destroy(&f.lock) == EBUSY);
    CHECK(other.run(pthread_rwlock_unlock) == 0);

    // The writer itself: refused at once, not a thread blocked on itself.
    REQUIRE(pthread_rwlock_wrlock(&f.lock) == 0);
    CHECK(pthread_rwlock_destroy(&f.lock) == EBUSY);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);

    CHECK(f.lock != nullptr);
    CHECK(f.quiet());
    CHECK(pthread_rwlock_destroy(&f.lock) == 0);
    CHECK(f.lock == nullptr);
    // The successful destroy made the word null. A second one reports EINVAL, and the fixture's
    // destructor sees the null and leaves it alone.
    CHECK(pthread_rwlock_destroy(&f.lock) == EINVAL);

    lock_op ops[] = {pthread_rwlock_rdlock, pthread_rwlock_tryrdlock, pthread_rwlock_wrlock,
                     pthread_rwlock_trywrlock, pthread_rwlock_unlock, timed_rd, timed_wr};
    // Lies in the future, so the timed operations must refuse the null word itself; a past
    // deadline could have hidden that behind a timeout.
    deadline = from_now(1000);
    for (lock_op op : ops) {
        CHECK(op(&f.lock) == EINVAL);
        CHECK(op(nullptr) == EINVAL);
    }
    CHECK(pthread_rwlock_destroy(nullptr) == EINVAL);
}

TEST_CASE("a reader that would overflow the reader count is refused with EAGAIN") {
    fixture f;
    quorv_rwlock_record *r = f.rec();
    // As if all but one of the readers the count holds were inside.
    r->state = QUORV_RW_READERS - 1;
    deadline = from_now(-1000);
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == 0);  // the last one fits
    CHECK(f.inside() == QUORV_RW_READERS);
    lock_op entries[] = {pthread_rwlock_rdlock, pthread_rwlock_tryrdlock, timed_rd};
    for (lock_op op : entries) {
        // A full count is an error, not a reason to wait. The main thread makes these calls
        // itself, so one that slept would hang the test.
        CHECK(op(&f.lock) == EAGAIN);
        CHECK(f.inside() == QUORV_RW_READERS);  // nothing wrapped into the writer bit
    }
    CHECK(pthread_rwlock_trywrlock(&f.lock) == EBUSY);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    CHECK(pthread_rwlock_tryrdlock(&f.lock) == 0);  // room again
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
    // Removes the made-up readers. After the unlocks above, the count is back at QUORV_RW_READERS
    // - 1, and no thread will ever release those.
    r->state = 0;
    CHECK(f.quiet());
    CHECK(pthread_rwlock_trywrlock(&f.lock) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
}

namespace {

constexpr int WORDS = 16;
constexpr int READERS = 6;
constexpr int WRITERS = 3;
constexpr int ROUNDS = 20000;          // per thread, at most
// Each thread stops at 20000 rounds or after 3 s, whichever comes first, so a slow machine does
// fewer rounds but still ends in time.
constexpr unsigned long long BUDGET_MS = 3000;

struct shared_state {
    pthread_rwlock_t lock = nullptr;
    // Outside a write the words are equal, and each write adds 1 to them. They are volatile so
    // that each access really happens, but only the lock under test keeps them consistent.
    volatile LONG data[WORDS] = {};
    volatile LONG writers_inside = 0;
    volatile LONG readers_inside = 0;
    volatile LONG torn_reads = 0;
    volatile LONG overlaps = 0;
    volatile LONG unexpected = 0;
    volatile LONG reads = 0;
    volatile LONG writes = 0;
    // Set by the main thread before it sets start. The threads read it after waiting for that
    // event, so they see the final value.
    unsigned long long stop_at = 0;
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~shared_state() { CloseHandle(start); }
};

// Takes the lock the i-th way: blocking, try or timed. 0 when held.
int acquire(shared_state *s, int i, bool writer) {
    // Combines with i % 3 below so that the timed calls alternate: i = 2 is even and gets a
    // deadline of now, i = 5 is odd and gets one 5 ms ahead. The blocking and try calls ignore it.
    struct timespec until = from_now(i % 2 == 0 ? 0 : 5);
    int rc;
    switch (i % 3) {
    case 0:
        rc = writer ? pthread_rwlock_wrlock(&s->lock) : pthread_rwlock_rdlock(&s->lock);
        break;
    case 1:
        rc = writer ? pthread_rwlock_trywrlock(&s->lock) : pthread_rwlock_tryrdlock(&s->lock);
        // Being refused is a normal result for a try call, as a timeout is for a timed one. Both
        // return before the check at the end, so only other errors count as unexpected.
        if (rc == EBUSY) {
            return rc;
        }
        break;
    default:
        rc = writer ? pthread_rwlock_timedwrlock(&s->lock, &until)
                    : pthread_rwlock_timedrdlock(&s->lock, &until);
        if (rc == ETIMEDOUT) {
            return rc;
        }
        break;
    }
    if (rc != 0) {
        InterlockedIncrement(&s->unexpected);
    }
    return rc;
}

void release(shared_state *s) {
    if (pthread_rwlock_unlock(&s->lock) != 0) {
        InterlockedIncrement(&s->unexpected);
    }
}

unsigned __stdcall reader(void *arg) {
    auto *s = static_cast<shared_state *>(arg);
    WaitForSingleObject(s->start, INFINITE);
    for (int i = 0; i < ROUNDS && qt::now_ms() < s->stop_at; ++i) {
        if (acquire(s, i, false) != 0) {
            continue;
        }
        // The reader announces itself and then looks for writers, while the writer announces
        // itself and then looks for readers. If both were inside at once, at least one of them
        // would see the other.
        InterlockedIncrement(&s->readers_inside);
        if (s->writers_inside != 0) {
            InterlockedIncrement(&s->overlaps);
        }
        LONG first = s->data[0];
        for (int w = 1; w < WORDS; ++w) {
            if (s->data[w] != first) {
                InterlockedIncrement(&s->torn_reads);
                break;
            }
        }
        // Taken back before the unlock. After it, a writer that had rightly come in could still
        // see this reader counted and report an overlap that never was.
        InterlockedDecrement(&s->readers_inside);
        InterlockedIncrement(&s->reads);
        release(s);
    }
    return 0;
}

unsigned __stdcall writer(void *arg) {
    auto *s = static_cast<shared_state *>(arg);
    WaitForSingleObject(s->start, INFINITE);
    for (int i = 0; i < ROUNDS && qt::now_ms() < s->stop_at; ++i) {
        if (acquire(s, i, true) != 0) {
            continue;
        }
        // A result other than 1 means that a second writer is inside. The readers are looked at
        // after the increment, which mirrors the order in reader().
        if (InterlockedIncrement(&s->writers_inside) != 1 || s->readers_inside != 0) {
            InterlockedIncrement(&s->overlaps);
        }
        // Derived from the old value, so two writers that overlapped could store the same number
        // and lose an update; the test finds that by comparing data[0] with the number of writes.
        LONG value = s->data[0] + 1;
        for (int w = 0; w < WORDS; ++w) {
            s->data[w] = value;
            // WORDS / 2 is 8, so the thread yields when words 0 to 8 are new and 9 to 15 still
            // old. A reader let in here would find the words unequal.
            if (w == WORDS / 2) {
                SwitchToThread();   // invite a reader into the middle of the write
            }
        }
        InterlockedDecrement(&s->writers_inside);
        InterlockedIncrement(&s->writes);
        release(s);
    }
    return 0;
}

}  // namespace

TEST_CASE("readers never see a half-written value and writers never overlap") {
  for (int kind : {-1, PTHREAD_RWLOCK_PREFER_READER_NP}) {
    CAPTURE(kind);
    shared_state s;
    REQUIRE(init_kind(&s.lock, kind) == 0);
    HANDLE threads[READERS + WRITERS];
    for (int i = 0; i < READERS + WRITERS; ++i) {
        // Indexes 0 to 5 become readers and 6 to 8 writers. They wait on the start event, so none
        // reads stop_at before it is set below.
        threads[i] = qt::start_raw(i < READERS ? reader : writer, &s);
        REQUIRE(threads[i] != nullptr);
    }
    s.stop_at = qt::now_ms() + BUDGET_MS;
    SetEvent(s.start);
    for (HANDLE h : threads) {
        REQUIRE(qt::join_raw(h, 60000));
    }
    MESSAGE("reads " << s.reads << ", writes " << s.writes);
    CHECK(s.torn_reads == 0);
    CHECK(s.overlaps == 0);
    CHECK(s.unexpected == 0);
    CHECK(s.reads > 0);
    CHECK(s.writes > 0);
    // Holds because each write adds exactly 1 to a value that started at 0. A smaller value would
    // mean that two writers had read the same old one.
    CHECK(s.data[0] == s.writes);

    quorv_rwlock_record *r = s.lock;
    CHECK(r->state == 0);
    CHECK(r->queue_lock == 0);
    CHECK(r->drainer == nullptr);
    CHECK(r->writers.head == nullptr);
    CHECK(r->readers_waiting == 0);
    CHECK(pthread_rwlock_destroy(&s.lock) == 0);
  }
}

#include "fault.h"

namespace {

// The hooks are installed once in the process, however often this is called.
void install_fault_hooks() {
    static bool installed = false;
    if (!installed) {
        fault::install();
        installed = true;
    }
    pthread_self();   // this thread's record exists before anything is counted
}

}  // namespace

TEST_CASE("a read-write lock whose creation fails leaves nothing behind" *
          doctest::skip(!fault::available)) {
    install_fault_hooks();
    for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA, fault::t_CreateEventA}) {
        int failures = 0;
        // Makes the n-th call of the target fail, for rising n, until a creation gets through
        // without reaching call n. For calloc, n = 1 fails and n = 2 is never reached, so failures
        // ends at 1; the other targets break off at n = 1 with 0.
        for (int n = 1; n <= 32; ++n) {
            INFO(doctest::String(fault::target_name(target)), " failing at call ", n);
            fault::snapshot before = fault::live();
            // Starts as a value that is neither null nor the static marker, so the null found
            // after a failure must have been stored by the init itself.
            pthread_rwlock_t lock = reinterpret_cast<pthread_rwlock_t>(&lock);
            int rc = -1;
            if (!fault::with_failure(target, n, [&] { rc = pthread_rwlock_init(&lock, nullptr); })) {
                CHECK(rc == 0);
                CHECK(pthread_rwlock_destroy(&lock) == 0);
                break;
            }
            ++failures;
            CHECK(rc == ENOMEM);
            CHECK(lock == nullptr);
            // The live counts must match those taken before the call: whatever the failed creation
            // had obtained was given back.
            CHECK(fault::live() == before);

            // The same failure met by a static word's first lock.
            lock = PTHREAD_RWLOCK_INITIALIZER;
            // The first lock on a static word has to make the record, so it meets the same
            // failure. The word then becomes null instead of staying static.
            fault::with_failure(target, n, [&] { rc = pthread_rwlock_wrlock(&lock); });
            CHECK(rc != 0);
            CHECK(lock == nullptr);
            CHECK(fault::live() == before);
        }
        // The record is all a lock is made of: one allocation, no kernel object.
        CHECK(failures == (target == fault::t_calloc ? 1 : 0));
    }
    // After the injected failures, an ordinary lock can still be made and used.
    fixture f;
    CHECK(pthread_rwlock_wrlock(&f.lock) == 0);
    CHECK(pthread_rwlock_unlock(&f.lock) == 0);
}
