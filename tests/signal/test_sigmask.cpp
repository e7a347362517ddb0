// Signal sets and per-thread masks: the set helpers over every signal
// number, pthread_sigmask's three ways and its refusals, and the mask a
// thread starts with (its creator's, or empty for a thread the library did
// not create, and never a previous owner's of a recycled record).
#include "doctest.h"
#include "quorv_test.h"
#include "test_signal_support.h"

#include <errno.h>
#include <signal.h>

#include <initializer_list>

namespace {

sigset_t current_mask() {
    sigset_t s;
    sigfillset(&s);
    REQUIRE(pthread_sigmask(SIG_SETMASK, nullptr, &s) == 0);
    return s;
}

}  // namespace

TEST_CASE("signal sets hold every number from 1 to the width of the set") {
    CHECK(QUORV_SIGSET_BITS == static_cast<int>(8 * sizeof(sigset_t)));
    sigset_t empty, full;
    REQUIRE(sigemptyset(&empty) == 0);
    REQUIRE(sigfillset(&full) == 0);
    for (int n = 1; n <= QUORV_SIGSET_BITS; ++n) {
        CAPTURE(n);
        CHECK(sigismember(&empty, n) == 0);
        CHECK(sigismember(&full, n) == 1);
        sigset_t one = empty;
        CHECK(sigaddset(&one, n) == 0);
        CHECK(sigismember(&one, n) == 1);
        CHECK(sigismember(&one, n == 1 ? 2 : n - 1) == 0);
        CHECK(sigdelset(&one, n) == 0);
        CHECK(one == empty);
    }
    for (int bad : {0, -1, QUORV_SIGSET_BITS + 1, 1000}) {
        CAPTURE(bad);
        sigset_t s = full;
        errno = 0;
        CHECK(sigaddset(&s, bad) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sigdelset(&s, bad) == -1);
        CHECK(errno == EINVAL);
        errno = 0;
        CHECK(sigismember(&s, bad) == -1);
        CHECK(errno == EINVAL);
        CHECK(s == full);
    }
    struct call {
        const char *name;
        int (*run)();
    };
    const call nulls[] = {
        {"sigemptyset", [] { return sigemptyset(nullptr); }},
        {"sigfillset", [] { return sigfillset(nullptr); }},
        {"sigaddset", [] { return sigaddset(nullptr, SIGINT); }},
        {"sigdelset", [] { return sigdelset(nullptr, SIGINT); }},
        {"sigismember", [] { return sigismember(nullptr, SIGINT); }},
    };
    for (const call &c : nulls) {
        INFO(c.name);
        errno = 0;
        CHECK(c.run() == -1);
        CHECK(errno == EINVAL);
    }
}

TEST_CASE("pthread_sigmask blocks, unblocks and sets the caller's mask, and refuses other ways") {
    const sigset_t start = current_mask();
    struct row {
        int how;
        sigset_t set;
        sigset_t after;
    };
    const sigset_t initial = st::set_of({SIGINT});
    REQUIRE(pthread_sigmask(SIG_SETMASK, &initial, nullptr) == 0);
    const row rows[] = {
        {SIG_BLOCK, st::set_of({SIGTERM, SIGINT}), st::set_of({SIGINT, SIGTERM})},
        {SIG_BLOCK, st::set_of({}), st::set_of({SIGINT, SIGTERM})},
        {SIG_UNBLOCK, st::set_of({SIGINT, SIGSEGV}), st::set_of({SIGTERM})},
        {SIG_SETMASK, st::set_of({SIGSEGV, QUORV_SIGSET_BITS}), st::set_of({SIGSEGV, QUORV_SIGSET_BITS})},
        {SIG_UNBLOCK, st::set_of({SIGSEGV, QUORV_SIGSET_BITS}), st::set_of({})},
        {SIG_SETMASK, st::set_of({SIGABRT}), st::set_of({SIGABRT})},
    };
    sigset_t before = initial;
    for (const row &r : rows) {
        CAPTURE(r.how);
        sigset_t old;
        sigemptyset(&old);
        CHECK(pthread_sigmask(r.how, &r.set, &old) == 0);
        CHECK(old == before);
        CHECK(current_mask() == r.after);
        before = r.after;
    }

    // The set and the old set may be one variable: the old mask is read
    // before it is written.
    sigset_t both = st::set_of({SIGFPE});
    CHECK(pthread_sigmask(SIG_BLOCK, &both, &both) == 0);
    CHECK(both == st::set_of({SIGABRT}));
    CHECK(current_mask() == st::set_of({SIGABRT, SIGFPE}));

    // A refused how changes and stores nothing; without a set, how is not
    // looked at.
    for (int how : {-1, 3, 100}) {
        CAPTURE(how);
        sigset_t set = st::set_of({SIGTERM});
        sigset_t old = st::set_of({SIGILL});
        CHECK(pthread_sigmask(how, &set, &old) == EINVAL);
        CHECK(old == st::set_of({SIGILL}));
        CHECK(pthread_sigmask(how, nullptr, &old) == 0);
        CHECK(old == st::set_of({SIGABRT, SIGFPE}));
    }
    CHECK(pthread_sigmask(SIG_BLOCK, nullptr, nullptr) == 0);
    CHECK(current_mask() == st::set_of({SIGABRT, SIGFPE}));
    REQUIRE(pthread_sigmask(SIG_SETMASK, &start, nullptr) == 0);
}

namespace {

struct probe {
    sigset_t seen;
    sigset_t set_to;
    bool change = false;
    pthread_t child = nullptr;       // created from a raw thread
    sigset_t child_seen;
};

void *report_mask(void *arg) {
    auto *p = static_cast<probe *>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &p->seen);
    if (p->change) {
        pthread_sigmask(SIG_SETMASK, &p->set_to, nullptr);
    }
    return nullptr;
}

// A thread the library did not create: its mask starts empty; a thread it
// creates starts with the mask it set.
unsigned __stdcall raw_thread(void *arg) {
    auto *p = static_cast<probe *>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &p->seen);
    pthread_sigmask(SIG_SETMASK, &p->set_to, nullptr);
    probe inner;
    if (pthread_create(&p->child, nullptr, report_mask, &inner) == 0) {
        pthread_join(p->child, nullptr);
        p->child_seen = inner.seen;
    }
    return 0;
}

}  // namespace

TEST_CASE("a created thread starts with its creator's mask, any other thread with an empty one") {
    const sigset_t start = current_mask();
    const sigset_t mine = st::set_of({SIGINT, SIGTERM, 30});
    REQUIRE(pthread_sigmask(SIG_SETMASK, &mine, nullptr) == 0);

    probe first;
    first.change = true;
    first.set_to = st::set_of({SIGSEGV});
    pthread_t t1;
    REQUIRE(pthread_create(&t1, nullptr, report_mask, &first) == 0);
    REQUIRE(pthread_join(t1, nullptr) == 0);
    CHECK(first.seen == mine);
    // Its change was its own.
    CHECK(current_mask() == mine);

    // The next thread takes the first one's record, cleared: it starts
    // with the creator's mask, not with what the first one left.
    probe second;
    pthread_t t2;
    REQUIRE(pthread_create(&t2, nullptr, report_mask, &second) == 0);
    REQUIRE(pthread_join(t2, nullptr) == 0);
    CHECK(t2 == t1);
    CHECK(second.seen == mine);

    probe raw;
    sigfillset(&raw.seen);
    raw.set_to = st::set_of({SIGILL, 2});
    REQUIRE(qt::join_raw(qt::start_raw(raw_thread, &raw)));
    CHECK(raw.seen == st::set_of({}));
    CHECK(raw.child != nullptr);
    CHECK(raw.child_seen == st::set_of({SIGILL, 2}));

    REQUIRE(pthread_sigmask(SIG_SETMASK, &start, nullptr) == 0);
}
