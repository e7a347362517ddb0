// Condition variables when the platform fails: every creation step failed in
// turn, a gate that cannot be released after enrolment, and a cleanup frame
// that cannot be pushed.
#include "test_cond_support.h"
#include "fault.h"
#include "semaphore/semaphore.h"

using ct::counts;
using ct::fixture;

namespace {

// Fails the next release of one semaphore made from inside quorv.dll.
namespace failing_post {
BOOL(WINAPI *original)(HANDLE, LONG, LPLONG) = nullptr;
HANDLE target = nullptr;

BOOL WINAPI hook(HANDLE h, LONG n, LPLONG previous) {
    if (target != nullptr && h == target) {
        target = nullptr;
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return original(h, n, previous);
}

void arm(sem_t sem) {
    if (original == nullptr) {
        REQUIRE(fault::patch_import(GetModuleHandleA("quorv.dll"), "kernel32.dll", "ReleaseSemaphore",
                                    reinterpret_cast<void *>(hook), reinterpret_cast<void **>(&original)));
    }
    target = sem->sem_handle;
}
}  // namespace failing_post

int outer_runs = 0;
void outer_handler(void *) {
    ++outer_runs;
}

}  // namespace

TEST_CASE("every failed creation step: the word is 0, nothing leaks, the next init works") {
    fault::install_once();
    for (int target : {fault::t_calloc, fault::t_CreateSemaphoreA}) {
        for (int n = 1;; ++n) {
            CAPTURE(fault::target_name(target));
            CAPTURE(n);
            pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
            int rc = -1;
            fault::snapshot before = fault::live();
            bool injected = fault::with_failure(target, n, [&] { rc = pthread_cond_init(&cond, nullptr); });
            if (!injected) {
                CHECK(rc == 0);
                CHECK(pthread_cond_destroy(&cond) == 0);
                CHECK(n > 2);  // the record and both semaphores were reached
                break;
            }
            if (target == fault::t_calloc && n == 1) {
                CHECK(rc == ENOMEM);
            }
            CHECK((rc == ENOMEM || rc == ENOSPC || rc == EAGAIN));
            CHECK(cond == nullptr);
            CHECK(fault::live() == before);
        }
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
    CHECK(m->claim_count == 0);  // still held by the caller throughout
    CHECK(pthread_mutex_unlock(&m) == 0);
    CHECK(pthread_mutex_destroy(&m) == 0);
}

TEST_CASE("a gate that cannot be released after enrolment: the count is undone") {
    fixture f;
    REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    failing_post::arm(f.cv()->gate_sem);
    timespec deadline = ct::deadline_in(60000);
    CHECK(pthread_cond_timedwait(&f.cond, &f.mutex, &deadline) == EINVAL);
    CHECK(f.cv()->enrolled_count == 0);
    CHECK(f.mutex->owner == pthread_self());  // never released
    // Nothing is counted, so a wake-up finds nobody to select.
    CHECK(f.cv()->abandoned_count == 0);
    CHECK(f.cv()->selected_count == 0);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
    CHECK(sem_post(&f.cv()->gate_sem) == 0);  // give the lost unit back
    CHECK(pthread_cond_signal(&f.cond) == 0);
    CHECK(f.units() == 0);
}

TEST_CASE("a cleanup frame that cannot be pushed: error, mutex held, older frames untouched") {
    fault::install_once();
    fixture f;
    REQUIRE(pthread_mutex_lock(&f.mutex) == 0);
    timespec deadline = ct::deadline_in(60000);
    quorv_cleanup_frame outer;
    REQUIRE(quorv_push_cleanup(&outer, outer_handler, nullptr) == 0);
    outer_runs = 0;
    int rc = -1;
    REQUIRE(fault::with_failure(fault::t_TlsSetValue, 1,
                                [&] { rc = pthread_cond_timedwait(&f.cond, &f.mutex, &deadline); }));
    CHECK(rc == EAGAIN);
    CHECK(f.mutex->owner == pthread_self());
    CHECK(f.now() == counts{1, 1, 0});
    CHECK(outer_runs == 0);
    CHECK(quorv_pop_cleanup(0) == &outer);
    CHECK(pthread_mutex_unlock(&f.mutex) == 0);
}

TEST_CASE("the time-change handler stops at the first broadcast that fails, with EAGAIN") {
    fixture a, b;  // a before b in the registry
    ct::waiter wa, wb;
    wa.start(a);
    wb.start(b);
    REQUIRE(ct::eventually([&] { return a.asleep(1) && b.asleep(1); }));
    failing_post::arm(a.cv()->sleep_sem);
    CHECK(pthread_timechange_handler_np(nullptr) == EAGAIN);
    CHECK(a.now() == counts{0, 0, 1});  // selected, but its unit was never posted
    CHECK(b.now() == counts{1, 0, 0});  // not visited
    CHECK(sem_post(&a.cv()->sleep_sem) == 0);  // hand the lost unit over
    REQUIRE(wa.join());
    CHECK(wa.rc == 0);
    CHECK(pthread_cond_signal(&b.cond) == 0);
    REQUIRE(wb.join());
    CHECK(wb.rc == 0);
}
