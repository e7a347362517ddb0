// The cleanup handler stack of one thread: push, pop with and without
// running the handler, null handlers, nesting, and a foreign thread's
// first push.
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"
#include "fault.h"

#include <stdint.h>

namespace {

// How often count ran for each slot. The cases share it, so each must start from zeros: the
// fixture sees to that, and the foreign thread case clears it by hand.
int runs[4];

// The argument is an index packed into a pointer and is never dereferenced. It must be 0 to 3, the
// size of runs.
void count(void *slot) {
    ++runs[reinterpret_cast<uintptr_t>(slot)];
}

void *slot(int i) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(i));
}

// Built anew before each case that names it, and again for every pass through a case with
// subcases.
struct clean_counts {
    clean_counts() {
        for (int &r : runs) {
            r = 0;
        }
        REQUIRE(quorv_pop_cleanup(0) == nullptr);  // every case starts empty
    }
};

// The starting values are ones a passing run cannot leave behind. For example,
// popped_after_failure starts non-null because null is the expected answer.
struct foreign_result {
    int first_push = -1;
    quorv_cleanup_frame *popped_after_failure = reinterpret_cast<quorv_cleanup_frame *>(1);
    int second_push = -1;
    bool adopted = false;
    quorv_cleanup_frame *popped = nullptr;
    quorv_cleanup_frame *frame_address = nullptr;
};

// Only records what happened; the test thread does the checking after the join. The frame is a
// local, so it has to be popped before the routine returns.
unsigned __stdcall foreign_push(void *arg) {
    auto *r = static_cast<foreign_result *>(arg);
    quorv_cleanup_frame frame;
    // Without a record (none can be made), the frame is not pushed.
    fault::with_failure(fault::t_DuplicateHandle, 1,
                        [&] { r->first_push = quorv_push_cleanup(&frame, count, slot(0)); });
    // Asks for the handler to run: had the failed push linked the frame after all, runs[0] would
    // become 1 and the frame would be returned.
    r->popped_after_failure = quorv_pop_cleanup(1);
    // The first push that works gives the thread its adopted record.
    r->second_push = quorv_push_cleanup(&frame, count, slot(1));
    pthread_t self = pthread_self();
    r->adopted = self != nullptr && (self->flags & QUORV_RECORD_ADOPTED) != 0;
    r->frame_address = &frame;
    r->popped = quorv_pop_cleanup(1);
    return 0;
}

}  // namespace

TEST_CASE_FIXTURE(clean_counts, "pop on an empty stack returns null and runs nothing") {
    CHECK(quorv_pop_cleanup(1) == nullptr);
    CHECK(quorv_pop_cleanup(0) == nullptr);
    CHECK(runs[0] == 0);
}

TEST_CASE_FIXTURE(clean_counts, "a pushed frame is filled and popped with or without its handler") {
    quorv_cleanup_frame frame;
    REQUIRE(quorv_push_cleanup(&frame, count, slot(1)) == 0);
    bool handler_stored = frame.handler == count;
    CHECK(handler_stored);
    CHECK(frame.handler_arg == slot(1));
    CHECK(frame.outer_frame == nullptr);
    SUBCASE("without execution") {
        CHECK(quorv_pop_cleanup(0) == &frame);
        CHECK(runs[1] == 0);
    }
    SUBCASE("with execution") {
        CHECK(quorv_pop_cleanup(1) == &frame);
        CHECK(runs[1] == 1);
    }
    // Runs after either subcase, showing that the frame left the stack whether or not its handler
    // was executed.
    CHECK(quorv_pop_cleanup(1) == nullptr);
}

TEST_CASE_FIXTURE(clean_counts, "a frame with a null handler is removed and runs nothing") {
    quorv_cleanup_frame outer, inner;
    REQUIRE(quorv_push_cleanup(&outer, count, slot(1)) == 0);
    REQUIRE(quorv_push_cleanup(&inner, nullptr, slot(2)) == 0);
    CHECK(quorv_pop_cleanup(1) == &inner);
    // Popped without execution, so runs[1] stays 0 and the case sees only what the null handler
    // does.
    CHECK(quorv_pop_cleanup(0) == &outer);
    CHECK(runs[1] == 0);
    CHECK(runs[2] == 0);
}

TEST_CASE_FIXTURE(clean_counts, "nested pushes pop innermost first and leave the stack empty") {
    quorv_cleanup_frame outer, inner;
    REQUIRE(quorv_push_cleanup(&outer, count, slot(1)) == 0);
    REQUIRE(quorv_push_cleanup(&inner, count, slot(2)) == 0);
    CHECK(inner.outer_frame == &outer);
    CHECK(quorv_pop_cleanup(1) == &inner);
    CHECK(runs[2] == 1);
    CHECK(runs[1] == 0);
    CHECK(quorv_pop_cleanup(1) == &outer);
    CHECK(runs[1] == 1);
    CHECK(quorv_pop_cleanup(1) == nullptr);
}

TEST_CASE_FIXTURE(clean_counts, "the header macros pair up in nested blocks") {
    pthread_cleanup_push(count, slot(1));
    pthread_cleanup_push(count, slot(2));
    pthread_cleanup_push(count, slot(3));
    // Each pop belongs to the innermost open push: this one runs slot 3, the next drops slot 2
    // unrun, the last runs slot 1.
    pthread_cleanup_pop(1);
    CHECK(runs[3] == 1);
    pthread_cleanup_pop(0);
    CHECK(runs[2] == 0);
    pthread_cleanup_pop(1);
    CHECK(runs[1] == 1);
}

namespace {
// Not a local of the handler, because the test reads its outer_frame after the handler has
// returned.
quorv_cleanup_frame handler_frame;
void push_and_pop_inside(void *) {
    // A handler may use the stack itself; it sits on the outer frame.
    quorv_push_cleanup(&handler_frame, count, slot(3));
    quorv_pop_cleanup(1);
}
}  // namespace

TEST_CASE_FIXTURE(clean_counts, "a frame is unlinked before its handler runs") {
    quorv_cleanup_frame outer, inner;
    REQUIRE(quorv_push_cleanup(&outer, count, slot(1)) == 0);
    REQUIRE(quorv_push_cleanup(&inner, push_and_pop_inside, nullptr) == 0);
    CHECK(quorv_pop_cleanup(1) == &inner);
    // Had inner still been linked while its handler ran, the new frame would have pointed to
    // &inner instead.
    CHECK(handler_frame.outer_frame == &outer);
    CHECK(runs[3] == 1);
    CHECK(quorv_pop_cleanup(0) == &outer);
    CHECK(quorv_pop_cleanup(0) == nullptr);
}

TEST_CASE("the first push in a foreign thread gives it an adopted record" *
          doctest::skip(!fault::available)) {
    // Needed before the thread starts, since foreign_push makes its first push under an injected
    // DuplicateHandle failure.
    fault::install();
    for (int &r : runs) {
        r = 0;
    }
    foreign_result r;
    REQUIRE(qt::join_raw(qt::start_raw(foreign_push, &r)));
    // The injected failure comes back as an error code and leaves nothing on the stack; the second
    // push, with the same frame, then succeeds.
    CHECK(r.first_push == ENOENT);
    CHECK(r.popped_after_failure == nullptr);
    CHECK(runs[0] == 0);
    CHECK(r.second_push == 0);
    CHECK(r.adopted);
    CHECK(r.popped == r.frame_address);
    CHECK(runs[1] == 1);
}
