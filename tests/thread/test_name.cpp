// Thread names: set from another thread and read back on both sides, given
// to the system as UTF-8, the length limit both ways, no name on a new or
// recycled record, and threads that are not valid.
#include "doctest.h"
#include "quorv_test.h"

#include <errno.h>
#include <string.h>
#include <wchar.h>

#include <string>

namespace {

// The three signals fix the order between a test and its thread: the name is set, the thread has
// read it, the thread may end. seen is larger than the longest name, so a read into it is never
// refused for lack of room.
struct named {
    qt::signal named_now, read_back, may_end;
    char seen[QUORV_THREAD_NAME_MAX + 8];
    int rc = -1;
};

void *read_own_name(void *arg) {
    auto *n = static_cast<named *>(arg);
    n->named_now.wait();
    n->rc = pthread_getname_np(pthread_self(), n->seen, sizeof n->seen);
    n->read_back.raise();
    // Alive until the system's description has been read: Wine keeps none
    // for a thread that has ended.
    n->may_end.wait();
    return nullptr;
}

// The system's description of a thread, where the system keeps one.
bool system_description(HANDLE thread, std::wstring *out) {
    using get_fn = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    // Looked up at run time, so the program also starts on a system without the function. The
    // pointer is then null and the caller is told that there is no description.
    auto get = reinterpret_cast<get_fn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernelbase.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (get == nullptr || FAILED(get(thread, &text))) {
        return false;
    }
    *out = text;
    // The system allocates the text for the caller, so it is freed here once it has been copied
    // into *out.
    LocalFree(text);
    return true;
}

// The buffer is filled with 'x' first, so bytes that the call did not write cannot pass for the
// end of a name.
std::string name_of(pthread_t t) {
    char buf[QUORV_THREAD_NAME_MAX];
    memset(buf, 'x', sizeof buf);
    REQUIRE(pthread_getname_np(t, buf, sizeof buf) == 0);
    return buf;
}

void *noop(void *) {
    return nullptr;
}

}  // namespace

TEST_CASE("a name given from another thread reads back in the thread, here, and in the system") {
    struct row {
        const char *name;
        const wchar_t *description;
    };
    // The second name has 11 bytes but 8 characters: C3 B6 is one character and E2 82 AC is
    // another. Widening it byte by byte would give a description of 11 characters and fail.
    const row rows[] = {
        {"worker-7", L"worker-7"},
        {"w\xc3\xb6rker \xe2\x82\xac", L"w\u00f6rker \u20ac"},  // bytes as UTF-8
        {"", L""},
    };
    for (const row &r : rows) {
        INFO(r.name);
        named n;
        pthread_t t;
        REQUIRE(pthread_create(&t, nullptr, read_own_name, &n) == 0);
        // Named before named_now is raised, so the thread cannot read its name too early.
        CHECK(pthread_setname_np(t, r.name) == 0);
        n.named_now.raise();
        REQUIRE(n.read_back.wait());
        CHECK(n.rc == 0);
        CHECK(std::string(n.seen) == r.name);
        CHECK(name_of(t) == r.name);
        std::wstring description;
        if (system_description(pthread_getw32threadhandle_np(t), &description)) {
            CHECK((description == r.description));
        } else {
            MESSAGE("the system keeps no thread descriptions");
        }
        // Must come before the join, because the thread does not return until it is raised.
        n.may_end.raise();
        REQUIRE(pthread_join(t, nullptr) == 0);
    }
}

TEST_CASE("names of up to 15 bytes fit; a buffer must hold the name and its NUL") {
    pthread_t self = pthread_self();
    // QUORV_THREAD_NAME_MAX counts the NUL too: 15 letters and the NUL fill the 16 bytes of the
    // buffer in name_of exactly.
    const std::string longest(QUORV_THREAD_NAME_MAX - 1, 'n');
    REQUIRE(pthread_setname_np(self, longest.c_str()) == 0);
    CHECK(name_of(self) == longest);

    // Too long: refused, and the name stays as it was.
    for (size_t length : {size_t(QUORV_THREAD_NAME_MAX), size_t(QUORV_THREAD_NAME_MAX + 1), size_t(200)}) {
        CAPTURE(length);
        CHECK(pthread_setname_np(self, std::string(length, 'x').c_str()) == ERANGE);
        CHECK(name_of(self) == longest);
    }

    REQUIRE(pthread_setname_np(self, "main") == 0);
    struct row {
        size_t len;
        int expected;
    };
    // "main" needs 5 bytes with its NUL. A length of 4 would hold the letters but not the NUL, so
    // it is refused, and 5 is the first that works.
    const row rows[] = {{0, ERANGE}, {1, ERANGE}, {4, ERANGE}, {5, 0}, {64, 0}};
    for (const row &r : rows) {
        CAPTURE(r.len);
        char buf[64];
        memset(buf, 'x', sizeof buf);
        CHECK(pthread_getname_np(self, buf, r.len) == r.expected);
        if (r.expected == 0) {
            CHECK(strcmp(buf, "main") == 0);
        } else {
            // A refused read leaves the buffer alone and does not store a shortened name.
            CHECK(buf[0] == 'x');
        }
    }
    REQUIRE(pthread_setname_np(self, "") == 0);
    // Even an empty name needs one byte for its NUL, so length 1 works and length 0 is still
    // refused.
    char one[1] = {'x'};
    CHECK(pthread_getname_np(self, one, 1) == 0);
    CHECK(one[0] == '\0');
    CHECK(pthread_getname_np(self, one, 0) == ERANGE);
}

TEST_CASE("a new thread has no name, also when it takes a named thread's record") {
    named n;
    pthread_t t1;
    REQUIRE(pthread_create(&t1, nullptr, read_own_name, &n) == 0);
    CHECK(pthread_setname_np(t1, "first") == 0);
    n.named_now.raise();
    // Raised before the thread waits for it, as nothing has to be checked while this thread is
    // alive. The signal must stay raised until then.
    n.may_end.raise();
    REQUIRE(pthread_join(t1, nullptr) == 0);

    named fresh;
    pthread_t t2;
    REQUIRE(pthread_create(&t2, nullptr, read_own_name, &fresh) == 0);
    // Without this the empty name below would prove nothing: the second thread has to hold the
    // very record that was named "first".
    CHECK(t2 == t1);
    fresh.named_now.raise();
    fresh.may_end.raise();
    REQUIRE(pthread_join(t2, nullptr) == 0);
    CHECK(fresh.rc == 0);
    CHECK(std::string(fresh.seen).empty());
}

namespace {

struct raw_probe {
    int set_rc = -1, get_rc = -1;
    char seen[QUORV_THREAD_NAME_MAX];
};

// The thread was not made by pthread_create, so it names itself through the record that
// pthread_self gives it.
unsigned __stdcall name_itself(void *arg) {
    auto *p = static_cast<raw_probe *>(arg);
    p->set_rc = pthread_setname_np(pthread_self(), "raw");
    p->get_rc = pthread_getname_np(pthread_self(), p->seen, sizeof p->seen);
    return 0;
}

}  // namespace

TEST_CASE("a thread the library did not create names itself; invalid threads and arguments") {
    raw_probe p;
    // The results in p may be read only after the thread has ended.
    REQUIRE(qt::join_raw(qt::start_raw(name_itself, &p)));
    CHECK(p.set_rc == 0);
    CHECK(p.get_rc == 0);
    CHECK(std::string(p.seen) == "raw");

    pthread_t joined;
    REQUIRE(pthread_create(&joined, nullptr, noop, nullptr) == 0);
    REQUIRE(pthread_join(joined, nullptr) == 0);
    char buf[QUORV_THREAD_NAME_MAX];
    // After the join, the pthread_t names no thread until its record is used again, and no thread
    // is created in between.
    CHECK(pthread_setname_np(joined, "gone") == ESRCH);
    CHECK(pthread_getname_np(joined, buf, sizeof buf) == ESRCH);
    CHECK(pthread_setname_np(nullptr, "none") == ESRCH);
    CHECK(pthread_getname_np(nullptr, buf, sizeof buf) == ESRCH);
    // With a valid thread, a null name or buffer is the caller's mistake and gives EINVAL; a bad
    // thread gives ESRCH.
    CHECK(pthread_setname_np(pthread_self(), nullptr) == EINVAL);
    CHECK(pthread_getname_np(pthread_self(), nullptr, 16) == EINVAL);
}
