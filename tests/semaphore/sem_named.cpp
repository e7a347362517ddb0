// Named semaphores: names, opens and closes in one process, and the
// sharing between processes, with a second copy of this program started
// in a role (--child <role> <names...>); a child's exit code is 0, or the
// step at which it found something other than expected.
#define DOCTEST_CONFIG_IMPLEMENT
#include "doctest.h"
#include "quorv_test.h"
#include "test_cancel_util.h"
#include "test_clock.h"
#include "semaphore/named.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Names of this run only: the suite's programs share a session.
std::string unique(const char *what) {
    return "/quorv-test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

sem_t *create(const std::string &name, unsigned value, unsigned mode = 0600) {
    return sem_open(name.c_str(), O_CREAT | O_EXCL, mode, value);
}

int value_of(sem_t *sem) {
    int v = -12345;
    return sem_getvalue(sem, &v) == 0 ? v : -12345;
}

// 0, or -1 with errno, as the semaphore functions report.
int timed_wait_ms(sem_t *sem, long long ms) {
    timespec t = qt::deadline_in_ms(ms);
    return sem_timedwait(sem, &t);
}

// Opens a name that must fail: the errno it failed with, or 0 if it did not.
int open_error(const char *name, int oflag, unsigned mode = 0600, unsigned value = 0) {
    errno = 0;
    sem_t *sem = sem_open(name, oflag, mode, value);
    if (sem != SEM_FAILED) {
        sem_close(sem);
        return 0;
    }
    return errno;
}

int unlink_error(const char *name) {
    errno = 0;
    return sem_unlink(name) == 0 ? 0 : errno;
}

// A second copy of this program, in a role.
struct child {
    PROCESS_INFORMATION process = {};
    bool started = false;

    child(const char *role, std::initializer_list<std::string> names) {
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        REQUIRE((n > 0 && n < sizeof path));
        std::string command = "\"" + std::string(path) + "\" --child " + role;
        for (const std::string &name : names) {
            command += " " + name;
        }
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        started = CreateProcessA(path, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &process) != 0;
        REQUIRE(started);
    }
    // Its exit code; 0xDEAD when it did not end in time (it is then ended).
    DWORD finish() {
        DWORD code = 0xDEAD;
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process.hProcess, &code)) {
            TerminateProcess(process.hProcess, 0xDEAD);
            code = 0xDEAD;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        started = false;
        return code;
    }
    ~child() {
        if (started) {
            finish();
        }
    }
};

// --- The children's roles. Each returns 0, or the step that failed. ---

#define STEP(n, condition) \
    do {                   \
        if (!(condition)) { \
            return n;      \
        }                  \
    } while (0)

// Waits for a unit of the first name, posted by the parent, and answers
// on the second.
int role_wait(char **names) {
    sem_t *work = sem_open(names[0], 0);
    sem_t *done = sem_open(names[1], 0);
    STEP(1, work != SEM_FAILED && done != SEM_FAILED);
    STEP(2, timed_wait_ms(work, 30000) == 0);
    STEP(3, value_of(work) == 0);
    STEP(4, sem_post(done) == 0);
    STEP(5, sem_close(work) == 0 && sem_close(done) == 0);
    return 0;
}

// The name exists (made by the parent with the count 3).
int role_exclusive(char **names) {
    errno = 0;
    STEP(1, sem_open(names[0], O_CREAT | O_EXCL, 0600, 0u) == SEM_FAILED);
    STEP(2, errno == EEXIST);
    sem_t *sem = sem_open(names[0], O_CREAT, 0600, 5u);  // O_CREAT alone: the existing one
    STEP(3, sem != SEM_FAILED);
    STEP(4, value_of(sem) == 3);
    STEP(5, sem_close(sem) == 0);
    return 0;
}

// Keeps the first name open while the parent unlinks it and makes a new
// one under the same name; the second and third are the hand-shakes.
int role_keep(char **names) {
    sem_t *old = sem_open(names[0], 0);
    sem_t *ack = sem_open(names[1], 0);
    sem_t *go = sem_open(names[2], 0);
    STEP(1, old != SEM_FAILED && ack != SEM_FAILED && go != SEM_FAILED);
    STEP(2, sem_post(ack) == 0);
    STEP(3, timed_wait_ms(go, 30000) == 0);  // the parent has unlinked it
    errno = 0;
    STEP(4, sem_open(names[0], 0) == SEM_FAILED && errno == ENOENT);
    errno = 0;
    STEP(5, sem_unlink(names[0]) == -1 && errno == ENOENT);
    STEP(6, sem_post(ack) == 0);
    STEP(7, timed_wait_ms(go, 30000) == 0);  // made anew, the old one posted
    STEP(8, timed_wait_ms(old, 30000) == 0);
    sem_t *fresh = sem_open(names[0], 0);
    STEP(9, fresh != SEM_FAILED && fresh != old);
    STEP(10, value_of(fresh) == 7);
    STEP(11, sem_post(ack) == 0);
    return 0;  // ends with everything open: the process's end closes it
}

// Makes the first name with the count 4, says so on the second, and ends
// when told on the third, without closing it.
int role_make_and_end(char **names) {
    sem_t *ack = sem_open(names[1], 0);
    sem_t *go = sem_open(names[2], 0);
    STEP(1, ack != SEM_FAILED && go != SEM_FAILED);
    STEP(2, sem_open(names[0], O_CREAT | O_EXCL, 0600, 4u) != SEM_FAILED);
    STEP(3, sem_post(ack) == 0);
    STEP(4, timed_wait_ms(go, 30000) == 0);
    return 0;
}

// Dies holding the directory's lock, as a crash would leave it.
int role_die_locked(char **names) {
    sem_t *ack = sem_open(names[0], 0);
    STEP(1, ack != SEM_FAILED);
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, QUORV_SEM_LOCK_NAME);
    STEP(2, lock != nullptr);
    STEP(3, WaitForSingleObject(lock, 30000) == WAIT_OBJECT_0);
    STEP(4, sem_post(ack) == 0);  // a post needs no lock
    TerminateProcess(GetCurrentProcess(), 0);
    return 5;
}

int run_role(const char *role, char **names) {
    struct {
        const char *name;
        int (*run)(char **);
    } const roles[] = {
        {"wait", role_wait},
        {"exclusive", role_exclusive},
        {"keep", role_keep},
        {"make-and-end", role_make_and_end},
        {"die-locked", role_die_locked},
    };
    for (const auto &r : roles) {
        if (strcmp(r.name, role) == 0) {
            return r.run(names);
        }
    }
    return 100;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        return run_role(argv[2], argv + 3);
    }
    doctest::Context context(argc, argv);
    return context.run();
}

// --- One process ---

TEST_CASE("names: one leading '/', no other, 1 to SEM_NAME_MAX bytes after it") {
    std::string longest = unique("") + std::string(SEM_NAME_MAX - unique("").size() + 1, 'n');
    REQUIRE(longest.size() == SEM_NAME_MAX + 1);
    std::string too_long = longest + "n";
    struct {
        const char *name;
        int err;
    } const refused[] = {
        {nullptr, EINVAL}, {"", EINVAL},  {"plain", EINVAL},         {"/", EINVAL},
        {"//a", EINVAL},   {"/a/b", EINVAL}, {"/a/", EINVAL},
        {too_long.c_str(), ENAMETOOLONG},
    };
    for (const auto &r : refused) {
        CAPTURE(r.name == nullptr ? "(null)" : r.name);
        CHECK(open_error(r.name, O_CREAT) == r.err);
        CHECK(open_error(r.name, 0) == r.err);
        CHECK(unlink_error(r.name) == r.err);
    }

    // The longest name, and every byte but '/' and NUL, are names.
    std::string odd = unique("odd \\ \x01\xff:*?");
    for (const std::string &name : {longest, odd}) {
        CAPTURE(name);
        sem_t *sem = create(name, 2);
        REQUIRE(sem != SEM_FAILED);
        CHECK(value_of(sem) == 2);
        CHECK(sem_unlink(name.c_str()) == 0);
        CHECK(sem_close(sem) == 0);
    }
    // Names differ by every byte, case included.
    std::string lower = unique("case"), upper = unique("CASE");
    sem_t *a = create(lower, 1);
    sem_t *b = create(upper, 2);
    REQUIRE((a != SEM_FAILED && b != SEM_FAILED));
    CHECK(a != b);
    CHECK(value_of(a) == 1);
    CHECK(value_of(b) == 2);
    CHECK((sem_unlink(lower.c_str()) == 0 && sem_unlink(upper.c_str()) == 0));
    CHECK((sem_close(a) == 0 && sem_close(b) == 0));
}

TEST_CASE("sem_open's errors: no such name, an existing one with O_EXCL, a value too large") {
    std::string name = unique("errors");
    CHECK(open_error(name.c_str(), 0) == ENOENT);
    CHECK(open_error(name.c_str(), O_EXCL) == ENOENT);  // O_EXCL alone is not O_CREAT
    CHECK(unlink_error(name.c_str()) == ENOENT);
    CHECK(open_error(name.c_str(), O_CREAT, 0600, SEM_VALUE_MAX + 1u) == EINVAL);
    CHECK(open_error(name.c_str(), 0) == ENOENT);  // nothing was made

    sem_t *sem = create(name, SEM_VALUE_MAX);
    REQUIRE(sem != SEM_FAILED);
    CHECK(value_of(sem) == SEM_VALUE_MAX);
    CHECK(open_error(name.c_str(), O_CREAT | O_EXCL) == EEXIST);
    // O_CREAT with a value too large is refused also for an existing name.
    CHECK(open_error(name.c_str(), O_CREAT, 0600, 0xFFFFFFFFu) == EINVAL);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(unlink_error(name.c_str()) == ENOENT);
    CHECK(sem_close(sem) == 0);
}

TEST_CASE("one name opened twice is one semaphore, and every open needs its own close") {
    std::string name = unique("twice");
    sem_t *first = create(name, 1);
    REQUIRE(first != SEM_FAILED);
    sem_t *second = sem_open(name.c_str(), 0);
    sem_t *third = sem_open(name.c_str(), O_CREAT, 0600, 9u);  // exists: value ignored
    CHECK(second == first);
    CHECK(third == first);
    CHECK(value_of(first) == 1);

    CHECK(sem_close(first) == 0);
    CHECK(sem_close(first) == 0);
    CHECK(sem_post(first) == 0);  // one open left
    CHECK(value_of(first) == 2);
    CHECK(sem_close(first) == 0);
    errno = 0;
    CHECK(sem_close(first) == -1);  // more closes than opens
    CHECK(errno == EINVAL);

    // Closed but not unlinked: the name still holds the semaphore and its count.
    sem_t *again = sem_open(name.c_str(), 0);
    REQUIRE(again != SEM_FAILED);
    CHECK(value_of(again) == 2);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(again) == 0);
    CHECK(open_error(name.c_str(), 0) == ENOENT);

    // Words sem_open did not give, and destroy of one it did.
    sem_t unnamed = nullptr;
    REQUIRE(sem_init(&unnamed, 0, 0) == 0);
    sem_t copy = nullptr;
    for (sem_t *wrong : {static_cast<sem_t *>(nullptr), &unnamed, &copy}) {
        errno = 0;
        CHECK(sem_close(wrong) == -1);
        CHECK(errno == EINVAL);
    }
    CHECK(sem_destroy(&unnamed) == 0);
    sem_t *named = create(name, 0);
    REQUIRE(named != SEM_FAILED);
    copy = *named;
    errno = 0;
    CHECK(sem_close(&copy) == -1);  // a copy of the word is not the semaphore
    CHECK(errno == EINVAL);
    errno = 0;
    CHECK(sem_destroy(named) == -1);
    CHECK(errno == EINVAL);
    CHECK(sem_post(named) == 0);  // still there
    CHECK(value_of(named) == 1);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(named) == 0);
}

TEST_CASE("every semaphore function works on a named semaphore") {
    std::string name = unique("functions");
    sem_t *sem = create(name, 0);
    REQUIRE(sem != SEM_FAILED);
    errno = 0;
    CHECK(sem_trywait(sem) == -1);
    CHECK(errno == EAGAIN);

    long long start = qt::realtime_ns();
    timespec soon = qt::deadline_in_ms(50);
    errno = 0;
    CHECK(sem_timedwait(sem, &soon) == -1);
    CHECK(errno == ETIMEDOUT);
    CHECK(qt::realtime_ns() >= qt::ns_of(soon));
    CHECK(qt::realtime_ns() - start >= 50 * qt::NS_PER_MS - qt::NS_PER_MS);

    timespec mono;
    REQUIRE(clock_gettime(CLOCK_MONOTONIC, &mono) == 0);
    mono = qt::timespec_of(qt::ns_of(mono) + 20 * qt::NS_PER_MS);
    errno = 0;
    CHECK(sem_clockwait(sem, CLOCK_MONOTONIC, &mono) == -1);
    CHECK(errno == ETIMEDOUT);

    CHECK(sem_post(sem) == 0);
    CHECK(sem_post_multiple(sem, 3) == 0);
    CHECK(value_of(sem) == 4);
    CHECK(sem_wait(sem) == 0);
    CHECK(sem_trywait(sem) == 0);
    CHECK(timed_wait_ms(sem, 1000) == 0);
    CHECK(sem_clockwait(sem, CLOCK_MONOTONIC, &mono) == 0);  // a unit there is taken
    CHECK(value_of(sem) == 0);

    CHECK(sem_post_multiple(sem, SEM_VALUE_MAX) == 0);
    errno = 0;
    CHECK(sem_post(sem) == -1);  // past the maximum: nothing added
    CHECK(errno == EINVAL);
    CHECK(value_of(sem) == SEM_VALUE_MAX);

    // A post from another thread wakes a waiter; a waiter is cancelled there.
    sem_t *drained = create(unique("drained"), 0);
    REQUIRE(drained != SEM_FAILED);
    struct sem_call : qc::cancelable_call {
        sem_t *sem = nullptr;
    } c;
    c.sem = drained;
    c.call = [](qc::cancelable_call *self) { return sem_wait(static_cast<sem_call *>(self)->sem); };
    CHECK(qc::run_and_cancel(c, 50) == PTHREAD_CANCELED);
    CHECK(c.p.reached == 0);
    CHECK(c.p.cleanup_runs == 1);
    CHECK(value_of(drained) == 0);

    CHECK(sem_unlink(unique("drained").c_str()) == 0);
    CHECK(sem_close(drained) == 0);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(sem) == 0);
}

TEST_CASE("unlink frees the name at once; the semaphore lives on for those that have it") {
    std::string name = unique("unlink");
    sem_t *old = create(name, 5);
    REQUIRE(old != SEM_FAILED);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(open_error(name.c_str(), 0) == ENOENT);
    sem_t *fresh = create(name, 1);  // O_EXCL: the name is free
    REQUIRE(fresh != SEM_FAILED);
    CHECK(fresh != old);
    CHECK(value_of(fresh) == 1);
    CHECK(sem_post(old) == 0);
    CHECK(value_of(old) == 6);
    CHECK(value_of(fresh) == 1);
    CHECK(sem_open(name.c_str(), 0) == fresh);
    CHECK(sem_close(fresh) == 0);
    CHECK(sem_close(old) == 0);  // its last close: gone with it
    CHECK(value_of(fresh) == 1);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(fresh) == 0);
}

TEST_CASE("the mode: an open of an existing semaphore needs the owner's read and write") {
    std::string name = unique("mode");
    for (unsigned mode : {0000u, 0400u, 0200u, 0477u}) {
        CAPTURE(mode);
        sem_t *sem = create(name, 1, mode);
        REQUIRE(sem != SEM_FAILED);  // its creator has it whatever the mode
        CHECK(open_error(name.c_str(), 0) == EACCES);
        CHECK(open_error(name.c_str(), O_CREAT) == EACCES);
        CHECK(open_error(name.c_str(), O_CREAT | O_EXCL) == EEXIST);
        CHECK(sem_unlink(name.c_str()) == 0);  // unlink asks nothing of the mode
        CHECK(sem_close(sem) == 0);
    }
    for (unsigned mode : {0600u, 0666u, 0700u}) {
        CAPTURE(mode);
        sem_t *sem = create(name, 1, mode);
        REQUIRE(sem != SEM_FAILED);
        CHECK(sem_open(name.c_str(), 0) == sem);
        CHECK(sem_close(sem) == 0);
        CHECK(sem_unlink(name.c_str()) == 0);
        CHECK(sem_close(sem) == 0);
    }
}

TEST_CASE("a full directory gives ENOSPC, and unlinking makes room") {
    std::vector<std::string> names;
    std::vector<sem_t *> sems;
    int err = 0;
    for (unsigned i = 0; i <= QUORV_SEM_SLOTS && err == 0; ++i) {
        std::string name = unique(("fill-" + std::to_string(i)).c_str());
        errno = 0;
        sem_t *sem = create(name, 0);
        if (sem == SEM_FAILED) {
            err = errno;
        } else {
            names.push_back(name);
            sems.push_back(sem);
        }
    }
    CHECK(err == ENOSPC);
    CHECK(names.size() <= QUORV_SEM_SLOTS);
    REQUIRE(!names.empty());
    CHECK(sem_unlink(names.back().c_str()) == 0);
    std::string last = unique("fill-last");
    sem_t *room = create(last, 3);
    REQUIRE(room != SEM_FAILED);
    CHECK(value_of(room) == 3);
    CHECK(sem_unlink(last.c_str()) == 0);
    CHECK(sem_close(room) == 0);
    names.pop_back();
    for (const std::string &name : names) {
        CHECK(sem_unlink(name.c_str()) == 0);
    }
    for (sem_t *sem : sems) {
        CHECK(sem_close(sem) == 0);
    }
}

// --- Two processes ---

TEST_CASE("a post in one process wakes a wait in another") {
    std::string work = unique("work"), done = unique("done");
    sem_t *w = create(work, 0);
    sem_t *d = create(done, 0);
    REQUIRE((w != SEM_FAILED && d != SEM_FAILED));
    child other("wait", {work, done});
    Sleep(20);  // most likely waiting by now; a post before the wait counts the same
    CHECK(sem_post(w) == 0);
    CHECK(timed_wait_ms(d, 30000) == 0);
    CHECK(other.finish() == 0);
    CHECK(value_of(w) == 0);
    CHECK((sem_unlink(work.c_str()) == 0 && sem_unlink(done.c_str()) == 0));
    CHECK((sem_close(w) == 0 && sem_close(d) == 0));
}

TEST_CASE("O_EXCL across processes: the other finds the name taken") {
    std::string name = unique("exclusive");
    sem_t *sem = create(name, 3);
    REQUIRE(sem != SEM_FAILED);
    CHECK(child("exclusive", {name}).finish() == 0);
    CHECK(value_of(sem) == 3);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(sem) == 0);
}

TEST_CASE("unlinked while another process uses it: ENOENT there, the old one still shared") {
    std::string name = unique("shared"), ack = unique("ack"), go = unique("go");
    sem_t *old = create(name, 0);
    sem_t *a = create(ack, 0);
    sem_t *g = create(go, 0);
    REQUIRE((old != SEM_FAILED && a != SEM_FAILED && g != SEM_FAILED));
    child other("keep", {name, ack, go});
    REQUIRE(timed_wait_ms(a, 30000) == 0);  // it has the old one open
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(open_error(name.c_str(), 0) == ENOENT);
    CHECK(sem_post(g) == 0);
    REQUIRE(timed_wait_ms(a, 30000) == 0);  // it found the name gone
    sem_t *fresh = create(name, 7);
    REQUIRE(fresh != SEM_FAILED);
    CHECK(fresh != old);
    CHECK(sem_post(old) == 0);
    CHECK(sem_post(g) == 0);
    CHECK(timed_wait_ms(a, 30000) == 0);
    CHECK(other.finish() == 0);
    CHECK(value_of(old) == 0);  // the other took the unit
    CHECK(value_of(fresh) == 7);
    for (const std::string &n : {name, ack, go}) {
        CHECK(sem_unlink(n.c_str()) == 0);
    }
    for (sem_t *s : {old, fresh, a, g}) {
        CHECK(sem_close(s) == 0);
    }
}

TEST_CASE("a name lives while a process that opened it lives") {
    std::string seen = unique("seen"), unseen = unique("unseen"), ack = unique("ack2"),
                go = unique("go2");
    sem_t *a = create(ack, 0);
    sem_t *g = create(go, 0);
    REQUIRE((a != SEM_FAILED && g != SEM_FAILED));
    {
        child maker("make-and-end", {seen, ack, go});
        REQUIRE(timed_wait_ms(a, 30000) == 0);
        sem_t *sem = sem_open(seen.c_str(), 0);
        REQUIRE(sem != SEM_FAILED);
        CHECK(value_of(sem) == 4);
        CHECK(sem_close(sem) == 0);  // closed, yet this process keeps it
        CHECK(sem_post(g) == 0);
        CHECK(maker.finish() == 0);
    }
    sem_t *kept = sem_open(seen.c_str(), 0);
    REQUIRE(kept != SEM_FAILED);
    CHECK(value_of(kept) == 4);
    CHECK(sem_unlink(seen.c_str()) == 0);
    CHECK(sem_close(kept) == 0);

    // Made by a process that ended and opened by no other: gone with it.
    child maker("make-and-end", {unseen, ack, go});
    REQUIRE(timed_wait_ms(a, 30000) == 0);
    CHECK(sem_post(g) == 0);
    CHECK(maker.finish() == 0);
    CHECK(open_error(unseen.c_str(), 0) == ENOENT);
    CHECK(unlink_error(unseen.c_str()) == ENOENT);
    sem_t *again = create(unseen, 2);  // the name is free for a new one
    REQUIRE(again != SEM_FAILED);
    CHECK(value_of(again) == 2);
    CHECK(sem_unlink(unseen.c_str()) == 0);
    CHECK(sem_close(again) == 0);

    CHECK((sem_unlink(ack.c_str()) == 0 && sem_unlink(go.c_str()) == 0));
    CHECK((sem_close(a) == 0 && sem_close(g) == 0));
}

TEST_CASE("a process that dies holding the directory lock stops no one") {
    std::string ack = unique("ack3"), name = unique("after");
    sem_t *a = create(ack, 0);
    REQUIRE(a != SEM_FAILED);
    child dying("die-locked", {ack});
    REQUIRE(timed_wait_ms(a, 30000) == 0);
    CHECK(dying.finish() == 0);
    sem_t *sem = create(name, 1);  // takes the abandoned lock
    REQUIRE(sem != SEM_FAILED);
    CHECK(value_of(sem) == 1);
    CHECK(sem_unlink(name.c_str()) == 0);
    CHECK(sem_close(sem) == 0);
    CHECK(sem_unlink(ack.c_str()) == 0);
    CHECK(sem_close(a) == 0);
}
