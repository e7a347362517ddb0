// Condition variables when the platform fails: a creation whose allocation
// fails, for init and for a static word's first wait.
#include "test_cond_support.h"
#include "fault.h"

TEST_CASE("a failed creation: the word is 0, nothing leaks, the next init works") {
    fault::install_once();
    pthread_self();  // this thread's record, made once, is not counted below
    // A condition variable is its record alone: the allocation is the only
    // step that can fail, and it makes no kernel object.
    {
        pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
        int rc = -1;
        fault::snapshot before = fault::live();
        CHECK(fault::with_failure(fault::t_calloc, 1, [&] { rc = pthread_cond_init(&cond, nullptr); }));
        CHECK(rc == ENOMEM);
        CHECK(cond == nullptr);
        CHECK(fault::live() == before);
    }
    for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA, fault::t_CreateEventA}) {
        CAPTURE(fault::target_name(target));
        pthread_cond_t cond = nullptr;
        int rc = -1;
        int nth = target == fault::t_calloc ? 2 : 1;
        CHECK_FALSE(fault::with_failure(target, nth, [&] { rc = pthread_cond_init(&cond, nullptr); }));
        CHECK(rc == 0);
        CHECK(pthread_cond_destroy(&cond) == 0);
    }

    // A static word whose creation fails stays unusable, and says so.
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t m = nullptr;
    REQUIRE(pthread_mutex_init(&m, nullptr) == 0);
    REQUIRE(pthread_mutex_lock(&m) == 0);
    timespec past = ct::deadline_in(-1);
    int rc = -1;
    fault::with_failure(fault::t_calloc, 1, [&] { rc = pthread_cond_timedwait(&cond, &m, &past); });
    CHECK(rc == ENOMEM);
    CHECK(cond == nullptr);
    CHECK(pthread_cond_timedwait(&cond, &m, &past) == EINVAL);
    CHECK(pthread_mutex_trylock(&m) == EBUSY);  // still held by the caller throughout
    CHECK(pthread_mutex_unlock(&m) == 0);
    CHECK(pthread_mutex_destroy(&m) == 0);
}
