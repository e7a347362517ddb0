// The release of a mutex that nobody else claims skips the hand-over
// section; a release that finds a claimant (waiting, or withdrawing from a
// timed wait) still hands over, or lets the withdrawal finish, inside it.
// The main thread holds handoff_section to park whoever needs it.
#include "test_mutex_support.h"

namespace {

timespec in_ms(long long ms) {
    timespec t;
    quorv_clock_now(&t);
    long long ns = static_cast<long long>(t.tv_nsec) + ms * 1000000LL;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// Polls until the claim counter reaches n; false after 10 s.
bool await_claims(quorv_mutex_record *m, LONG n) {
    for (int i = 0; i < 10000 && m->claim_count != n; ++i) {
        Sleep(1);
    }
    return m->claim_count == n;
}

}  // namespace

TEST_CASE("a release that nobody else claims is the short one: no unit, no hand-over section") {
    // Nobody else ever claimed, or a timed claimant came and withdrew.
    for (bool withdrawn_claimant : {false, true}) {
        for (int kind : kinds) {
            CAPTURE(withdrawn_claimant);
            CAPTURE(kind);
            fixture f(kind);
            peer holder(&f.mutex), late(&f.mutex);
            REQUIRE(holder.call(pthread_mutex_lock) == 0);
            if (withdrawn_claimant) {
                const timespec deadline = in_ms(30);
                late.start_timed(&deadline);
                CHECK(late.finish() == ETIMEDOUT);
                CHECK(f.record()->claim_count == 0);
            }
            EnterCriticalSection(&f.record()->handoff_section);
            holder.start(pthread_mutex_unlock);
            bool finished = holder.done.wait(10000);
            LeaveCriticalSection(&f.record()->handoff_section);
            CHECK(finished);
            CHECK((finished ? holder.rc : holder.finish()) == 0);
            CHECK(f.record()->claim_count == -1);
            CHECK(f.record()->owner == nullptr);
            CHECK(f.units() == 0);
            // Free again: a second release is refused, a new lock works.
            CHECK(holder.call(pthread_mutex_unlock) == EPERM);
            CHECK(pthread_mutex_trylock(&f.mutex) == 0);
            CHECK(pthread_mutex_unlock(&f.mutex) == 0);
            CHECK(f.record()->claim_count == -1);
        }
    }
}

TEST_CASE("a release that finds a waiting claimant hands the mutex over inside the section") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        peer holder(&f.mutex), claimant(&f.mutex);
        REQUIRE(holder.call(pthread_mutex_lock) == 0);
        claimant.start(pthread_mutex_lock);
        REQUIRE(await_claims(f.record(), 1));
        EnterCriticalSection(&f.record()->handoff_section);
        holder.start(pthread_mutex_unlock);
        bool blocked = holder.still_blocked(300);  // it must wait for the section
        CHECK(blocked);
        CHECK(f.record()->claim_count == 1);  // nothing handed over yet
        LeaveCriticalSection(&f.record()->handoff_section);
        CHECK((blocked ? holder.finish() : holder.rc) == 0);
        CHECK(claimant.finish() == 0);
        CHECK(f.record()->claim_count == 0);
        CHECK(f.units() == 0);
        if (kind != PTHREAD_MUTEX_NORMAL) {
            CHECK(f.record()->owner == claimant.self);
        }
        CHECK(claimant.call(pthread_mutex_unlock) == 0);
        CHECK(f.record()->claim_count == -1);
        CHECK(f.units() == 0);
    }
}

TEST_CASE("a release meets a timed claimant withdrawing: it waits for the section, and one owner or a free mutex results") {
    for (int kind : kinds) {
        CAPTURE(kind);
        fixture f(kind);
        peer holder(&f.mutex), late(&f.mutex);
        REQUIRE(holder.call(pthread_mutex_lock) == 0);
        EnterCriticalSection(&f.record()->handoff_section);
        const timespec deadline = in_ms(50);
        late.start_timed(&deadline);
        REQUIRE(await_claims(f.record(), 1));
        Sleep(300);  // its wait has timed out; it waits for the section now
        holder.start(pthread_mutex_unlock);
        bool blocked = holder.still_blocked(300);
        CHECK(blocked);
        LeaveCriticalSection(&f.record()->handoff_section);
        CHECK((blocked ? holder.finish() : holder.rc) == 0);
        int rc = late.finish();
        CHECK(f.units() == 0);
        if (rc == 0) {
            // The release came first and handed it over.
            CHECK(f.record()->claim_count == 0);
            CHECK(late.call(pthread_mutex_unlock) == 0);
        } else {
            CHECK(rc == ETIMEDOUT);
        }
        CHECK(f.record()->claim_count == -1);
        CHECK(f.record()->owner == nullptr);
        CHECK(f.units() == 0);
    }
}
