// Thread attribute objects: defaults, setters that refuse bad values and
// keep the old one, and invalid objects (null word address, word 0, a
// destroyed record, a record that was never an attribute).
#include "doctest.h"
#include "thread/thread.h"

#include <errno.h>
#include <stdint.h>

#include <initializer_list>

namespace {

// Exercises attribute objects through the public calls, looking into the record itself only where
// a getter cannot show the state. Most cases take a fresh object from this fixture, which destroys
// it afterwards unless its word has become null. The invalid-object case instead runs one list of
// calls over four bad words, built from the static words below and an object it destroys first.
// Output variables are often preloaded with values that differ from the expected result, so a call
// that returns the right code without writing, or writes when it should not, is noticed.
struct attr_fixture {
    pthread_attr_t attr = nullptr;
    attr_fixture() { REQUIRE(pthread_attr_init(&attr) == 0); }
    ~attr_fixture() {
        if (attr != nullptr) {
            pthread_attr_destroy(&attr);
        }
    }
};

// A record that is not an attribute object: wrong validity word.
quorv_thread_attr_record make_stranger() {
    quorv_thread_attr_record record{};
    record.magic = 0x12345678;
    record.stack_size = 77;
    record.sched_inherit = 1;
    record.contention_scope = 1;
    return record;
}
quorv_thread_attr_record stranger = make_stranger();
pthread_attr_t stranger_word = &stranger;
pthread_attr_t zero_word = nullptr;

}  // namespace

TEST_CASE("pthread_attr_init refuses a null address") {
    CHECK(pthread_attr_init(nullptr) == EINVAL);
}

TEST_CASE_FIXTURE(attr_fixture, "a new attribute object reads back the defaults") {
    CHECK(attr->magic == QUORV_ATTR_MAGIC);
    int detach = -1, scope = -1, inherit = -1, policy = -1;
    size_t stack = 1;
    sched_param param{99};
    CHECK(pthread_attr_getdetachstate(&attr, &detach) == 0);
    CHECK(detach == PTHREAD_CREATE_JOINABLE);
    CHECK(pthread_attr_getstacksize(&attr, &stack) == 0);
    CHECK(stack >= 64 * 1024);  // what the system gives: the image's reservation
    CHECK(attr->stack_size == 0);  // which creation leaves to the system
    CHECK(pthread_attr_getscope(&attr, &scope) == 0);
    CHECK(scope == PTHREAD_SCOPE_SYSTEM);
    CHECK(pthread_attr_getinheritsched(&attr, &inherit) == 0);
    CHECK(inherit == PTHREAD_EXPLICIT_SCHED);
    CHECK(pthread_attr_getschedparam(&attr, &param) == 0);
    CHECK(param.sched_priority == 0);
    CHECK(pthread_attr_getschedpolicy(&attr, &policy) == 0);
    CHECK(policy == SCHED_OTHER);
}

TEST_CASE_FIXTURE(attr_fixture, "setters store accepted values and keep the old one on refusal") {
    int detach = -1;
    CHECK(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    CHECK(pthread_attr_setdetachstate(&attr, 2) == EINVAL);
    CHECK(pthread_attr_setdetachstate(&attr, -1) == EINVAL);
    CHECK(pthread_attr_getdetachstate(&attr, &detach) == 0);
    CHECK(detach == PTHREAD_CREATE_DETACHED);

    size_t stack = 0;
    CHECK(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN) == 0);
    CHECK(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN - 1) == EINVAL);
    CHECK(pthread_attr_setstacksize(&attr, 1) == EINVAL);
    CHECK(pthread_attr_getstacksize(&attr, &stack) == 0);
    CHECK(stack == PTHREAD_STACK_MIN);

    int scope = -1;
    CHECK(pthread_attr_setscope(&attr, PTHREAD_SCOPE_PROCESS) == ENOTSUP);
    CHECK(pthread_attr_setscope(&attr, 2) == EINVAL);
    CHECK(pthread_attr_setscope(&attr, -1) == EINVAL);
    CHECK(pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0);
    CHECK(pthread_attr_getscope(&attr, &scope) == 0);
    CHECK(scope == PTHREAD_SCOPE_SYSTEM);

    sched_param param{15};
    CHECK(pthread_attr_setschedparam(&attr, &param) == 0);
    sched_param bad{16};
    CHECK(pthread_attr_setschedparam(&attr, &bad) == EINVAL);
    bad.sched_priority = -16;
    CHECK(pthread_attr_setschedparam(&attr, &bad) == EINVAL);
    CHECK(pthread_attr_setschedparam(&attr, nullptr) == EINVAL);
    param.sched_priority = 0;
    CHECK(pthread_attr_getschedparam(&attr, &param) == 0);
    CHECK(param.sched_priority == 15);
    param.sched_priority = -15;
    CHECK(pthread_attr_setschedparam(&attr, &param) == 0);
    CHECK(pthread_attr_getschedparam(&attr, &param) == 0);
    CHECK(param.sched_priority == -15);

    int inherit = -1;
    CHECK(pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED) == 0);
    CHECK(pthread_attr_setinheritsched(&attr, 2) == EINVAL);
    CHECK(pthread_attr_getinheritsched(&attr, &inherit) == 0);
    CHECK(inherit == PTHREAD_INHERIT_SCHED);

    CHECK(pthread_attr_setschedpolicy(&attr, SCHED_OTHER) == 0);
    // Known but refused, against numbers that name no policy.
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        CHECK(pthread_attr_setschedpolicy(&attr, policy) == ENOTSUP);
    }
    for (int policy : {SCHED_MAX + 1, 7, -1}) {
        CHECK(pthread_attr_setschedpolicy(&attr, policy) == EINVAL);
    }
}

TEST_CASE_FIXTURE(attr_fixture, "result pointers that cannot be written are refused") {
    CHECK(pthread_attr_getdetachstate(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getstacksize(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getscope(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getschedparam(&attr, nullptr) == EINVAL);
    CHECK(pthread_attr_getinheritsched(&attr, nullptr) == EINVAL);
    // The policy getter must also refuse the small non-null addresses 1 and 2, so a plain null
    // test in it would not be enough; writing through them would crash the test.
    for (uintptr_t address : {uintptr_t(0), uintptr_t(1), uintptr_t(2)}) {
        CHECK(pthread_attr_getschedpolicy(&attr, reinterpret_cast<int *>(address)) == EINVAL);
    }
}

TEST_CASE("every operation but init refuses an invalid object") {
    pthread_attr_t destroyed;
    REQUIRE(pthread_attr_init(&destroyed) == 0);
    REQUIRE(pthread_attr_destroy(&destroyed) == 0);
    CHECK(destroyed == nullptr);
    CHECK(pthread_attr_destroy(&destroyed) == EINVAL);

    struct {
        const char *name;
        pthread_attr_t *word;
    } const invalid[] = {{"null address", nullptr},
                         {"word 0", &zero_word},
                         {"destroyed", &destroyed},
                         {"not an attribute", &stranger_word}};
    for (const auto &c : invalid) {
        INFO(c.name);
        int out = -1;
        size_t size = 5;
        sched_param param{3};
        CHECK(pthread_attr_destroy(c.word) == EINVAL);
        CHECK(pthread_attr_getdetachstate(c.word, &out) == EINVAL);
        CHECK(out == PTHREAD_CREATE_DETACHED);  // written even on refusal
        CHECK(pthread_attr_setdetachstate(c.word, PTHREAD_CREATE_JOINABLE) == EINVAL);
        CHECK(pthread_attr_getstacksize(c.word, &size) == EINVAL);
        CHECK(size == 5);
        CHECK(pthread_attr_setstacksize(c.word, PTHREAD_STACK_MIN) == EINVAL);
        void *address = &address;
        CHECK(pthread_attr_getstackaddr(c.word, &address) == EINVAL);
        CHECK(pthread_attr_setstackaddr(c.word, &address) == EINVAL);
        CHECK(pthread_attr_getstack(c.word, &address, &size) == EINVAL);
        CHECK(address == &address);
        CHECK(pthread_attr_getguardsize(c.word, &size) == EINVAL);
        CHECK(size == 5);
        CHECK(pthread_attr_setguardsize(c.word, 0) == EINVAL);
        out = -1;
        CHECK(pthread_attr_getscope(c.word, &out) == EINVAL);
        CHECK(out == -1);
        CHECK(pthread_attr_setscope(c.word, PTHREAD_SCOPE_SYSTEM) == EINVAL);
        CHECK(pthread_attr_setscope(c.word, PTHREAD_SCOPE_PROCESS) == ENOTSUP);
        CHECK(pthread_attr_getschedpolicy(c.word, &out) == EINVAL);
        CHECK(pthread_attr_setschedpolicy(c.word, SCHED_OTHER) == EINVAL);
        CHECK(pthread_attr_getschedparam(c.word, &param) == EINVAL);
        CHECK(pthread_attr_setschedparam(c.word, &param) == EINVAL);
        CHECK(pthread_attr_getinheritsched(c.word, &out) == EINVAL);
        CHECK(pthread_attr_setinheritsched(c.word, PTHREAD_EXPLICIT_SCHED) == EINVAL);
    }
    CHECK(stranger.stack_size == 77);  // untouched
    CHECK(stranger.magic == 0x12345678);
}
