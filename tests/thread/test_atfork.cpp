// pthread_atfork: the handlers are recorded and never called (there is no
// fork); a record that cannot be allocated gives ENOMEM and leaks nothing.
// That the records are freed at process detach is checked by the shutdown
// program.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"

#include <errno.h>

namespace {

volatile LONG handler_calls = 0;
void count_call() {
    InterlockedIncrement(&handler_calls);
}

void *noop(void *) {
    return nullptr;
}

}  // namespace

// Counts and fails the DLL's own allocations: not in a static build.
TEST_CASE("fork handlers are recorded, never called, and ENOMEM when they cannot be" *
          doctest::skip(!fault::available)) {
    fault::install_once();
    const fault::snapshot before = fault::live();
    CHECK(pthread_atfork(count_call, count_call, count_call) == 0);
    CHECK(pthread_atfork(nullptr, nullptr, nullptr) == 0);
    CHECK(pthread_atfork(count_call, nullptr, nullptr) == 0);
    // Kept until the library is unloaded.
    CHECK(fault::live().blocks == before.blocks + 3);

    int rc = -1;
    const fault::snapshot kept = fault::live();
    CHECK(fault::with_failure(fault::t_malloc, 1,
                              [&] { rc = pthread_atfork(count_call, count_call, count_call); }));
    CHECK(rc == ENOMEM);
    CHECK(fault::live() == kept);

    pthread_t t;
    REQUIRE(pthread_create(&t, nullptr, noop, nullptr) == 0);
    REQUIRE(pthread_join(t, nullptr) == 0);
    CHECK(handler_calls == 0);
}
