// A thread the library did not create (started with _beginthreadex or
// CreateThread) that is cancelled while it waits as a writer, readers
// holding the lock, withdraws its claim: readers get in again at once, and
// once the readers have gone a writer elsewhere gets the lock.
#include "stress.h"
#include "test_cancel_util.h"

#include <initializer_list>
#include <stdint.h>

namespace {

constexpr DWORD ROW_BOUND_MS = 5000;  // for all the waits of one row

// Never freed when a check fails: a thread may still be blocked on it.
struct shared_lock {
    pthread_rwlock_t lock = nullptr;
};

struct foreign_writer {
    shared_lock *s;
    bool timed;
    pthread_t self = nullptr;
    qt::signal known;
    volatile LONG returned = 0;   // it must never return from the wait

    foreign_writer(shared_lock *l, bool t) : s(l), timed(t) {}
    int wait() {
        self = pthread_self();
        known.raise();
        if (timed) {
            timespec until = qs::deadline_in(600000);
            pthread_rwlock_timedwrlock(&s->lock, &until);
        } else {
            pthread_rwlock_wrlock(&s->lock);
        }
        InterlockedExchange(&returned, 1);
        return 0;
    }
    static unsigned __stdcall beginthreadex_entry(void *arg) {
        return static_cast<unsigned>(static_cast<foreign_writer *>(arg)->wait());
    }
    static DWORD WINAPI createthread_entry(void *arg) {
        return static_cast<DWORD>(static_cast<foreign_writer *>(arg)->wait());
    }
};

// Holds a read lock on another thread until released.
struct reader {
    shared_lock *s;
    volatile LONG rc = -1;
    qt::signal holding, release;
    HANDLE thread = nullptr;

    explicit reader(shared_lock *l) : s(l) { thread = qt::start_raw(run, this); }
    static unsigned __stdcall run(void *arg) {
        auto *r = static_cast<reader *>(arg);
        r->rc = pthread_rwlock_rdlock(&r->s->lock);
        r->holding.raise();
        r->release.wait(INFINITE);
        if (r->rc == 0) {
            r->rc = pthread_rwlock_unlock(&r->s->lock);
        }
        return 0;
    }
};

// Runs one pthread_rwlock_wrlock and unlock on a fresh raw thread.
struct late_writer {
    shared_lock *s;
    volatile LONG rc = -1;
    explicit late_writer(shared_lock *l) : s(l) {}
    static unsigned __stdcall run(void *arg) {
        auto *w = static_cast<late_writer *>(arg);
        int rc = pthread_rwlock_wrlock(&w->s->lock);
        if (rc == 0) {
            rc = pthread_rwlock_unlock(&w->s->lock);
        }
        w->rc = rc;
        return 0;
    }
};

// A tryrdlock on the calling thread, given straight back if it got in.
int try_read(shared_lock *s) {
    int rc = pthread_rwlock_tryrdlock(&s->lock);
    if (rc == 0) {
        pthread_rwlock_unlock(&s->lock);
    }
    return rc;
}

// Polls until a tryrdlock gives want; false after ms. Try forms may fail
// for a moment while another thread is just entering or leaving.
bool try_read_gives(shared_lock *s, int want, const qs::budget &time) {
    while (try_read(s) != want) {
        if (time.left() == 0) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

}  // namespace

TEST_CASE("a foreign thread cancelled while waiting as a writer withdraws its claim") {
    for (bool createthread : {false, true}) {
        for (bool timed : {false, true}) {
            CAPTURE(createthread);
            CAPTURE(timed);
            qs::budget time(ROW_BOUND_MS);
            auto *s = new shared_lock;
            REQUIRE(pthread_rwlock_init(&s->lock, nullptr) == 0);
            // Two readers: the main thread and one more.
            REQUIRE(pthread_rwlock_rdlock(&s->lock) == 0);
            auto *r = new reader(s);
            REQUIRE(r->holding.wait());
            REQUIRE(r->rc == 0);

            auto *w = new foreign_writer(s, timed);
            HANDLE wt = createthread ? CreateThread(nullptr, 0, foreign_writer::createthread_entry,
                                                    w, 0, nullptr)
                                     : qt::start_raw(foreign_writer::beginthreadex_entry, w);
            REQUIRE(wt != nullptr);
            REQUIRE(w->known.wait());
            // Writers go first: once it waits, readers are kept out.
            REQUIRE(try_read_gives(s, EBUSY, time));
            Sleep(50);
            CHECK(pthread_cancel(w->self) == 0);
            DWORD code = qc::raw_exit_code(wt, time.left());
            bool ended = code != 0xDEAD;
            CHECK(ended);
            CHECK(code == static_cast<DWORD>(reinterpret_cast<uintptr_t>(PTHREAD_CANCELED)));
            CHECK(w->returned == 0);

            // Its claim is gone: readers get in beside the two still inside.
            CHECK_MESSAGE(try_read_gives(s, 0, time),
                          "readers are still kept out by a writer that has gone");
            r->release.raise();
            CHECK(qt::join_raw(r->thread, time.left()));
            CHECK(r->rc == 0);
            CHECK(pthread_rwlock_unlock(&s->lock) == 0);
            CHECK(try_read_gives(s, 0, time));

            // A writer elsewhere gets the lock now.
            auto *late = new late_writer(s);
            HANDLE lt = qt::start_raw(late_writer::run, late);
            bool got_it = qt::join_raw(lt, time.left());
            CHECK_MESSAGE(got_it, "a writer is still blocked by the cancelled writer's claim");
            CHECK(late->rc == 0);
            if (got_it && ended) {
                CHECK(pthread_rwlock_destroy(&s->lock) == 0);
                delete late;
                delete w;
                delete r;
                delete s;
            }
        }
    }
}
