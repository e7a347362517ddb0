// Failure paths of the shipped DLL: each platform call an operation makes
// is failed in turn through the DLL's import table. The operation must
// report the documented error, leave its output as documented, leak no
// memory or handle, and the library must work normally afterwards.
#include "doctest.h"
#include "quorv_test.h"
#include "fault.h"

#include <errno.h>

namespace {

// A result that no operation returns: the output was not left as documented.
constexpr int output_not_as_documented = -1000;

struct operation {
    const char *name;
    int (*attempt)();   // the call; on failure also checks its output
    void (*undo)();     // gives back what a successful attempt made
};

struct row {
    const char *op;
    int target;
    int expected;       // what the operation reports when the call fails
};

pthread_key_t key_word;
pthread_key_t plain_key;
int slot_value;

// Runs a call on a fresh thread made with _beginthreadex, so that the
// thread has no record yet.
int (*fresh_body)();
int fresh_result;

unsigned __stdcall run_fresh_body(void *) {
    fresh_result = fresh_body();
    return 0;
}

int on_fresh_thread(int (*fn)()) {
    fresh_body = fn;
    qt::join_raw(qt::start_raw(run_fresh_body, nullptr));
    return fresh_result;
}

const operation operations[] = {
    {"pthread_key_create",
     [] {
         key_word = reinterpret_cast<pthread_key_t>(&key_word);
         int rc = pthread_key_create(&key_word, nullptr);
         return rc != 0 && key_word != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_key_delete(key_word); }},
    {"pthread_setspecific",
     [] {
         int rc = pthread_setspecific(plain_key, &slot_value);
         return rc != 0 && pthread_getspecific(plain_key) != nullptr ? output_not_as_documented : rc;
     },
     [] { pthread_setspecific(plain_key, nullptr); }},
    {"pthread_self (first call in a thread)",
     [] {
         return on_fresh_thread([] {
             pthread_t self = pthread_self();
             if (self != nullptr) {
                 return 0;
             }
             // The thread stays without a record, and a later call tries again.
             self = pthread_self();
             return self != nullptr ? ENOMEM : output_not_as_documented;
         });
     },
     [] {}},
};

const row rows[] = {
    {"pthread_key_create", fault::t_calloc, ENOMEM},
    {"pthread_key_create", fault::t_TlsAlloc, EAGAIN},
    {"pthread_setspecific", fault::t_TlsSetValue, EAGAIN},
    {"pthread_self (first call in a thread)", fault::t_calloc, ENOMEM},
    {"pthread_self (first call in a thread)", fault::t_CreateEventA, ENOMEM},
    {"pthread_self (first call in a thread)", fault::t_DuplicateHandle, ENOMEM},
};

const operation &find(const char *name) {
    for (const operation &op : operations) {
        if (strcmp(op.name, name) == 0) {
            return op;
        }
    }
    FAIL("no operation " << name);
    return operations[0];
}

struct fixture {
    fixture() {
        static bool installed = false;
        if (!installed) {
            fault::install();
            installed = true;
        }
        REQUIRE(pthread_key_create(&plain_key, nullptr) == 0);
        // Warm up what a first call makes once (this thread's record).
        pthread_self();
    }
    ~fixture() { pthread_key_delete(plain_key); }
};

}  // namespace

TEST_CASE_FIXTURE(fixture, "every failing platform call is reported, leaks nothing, and the library recovers") {
    for (const row &r : rows) {
        const operation &op = find(r.op);
        bool reached_once = false;
        for (int n = 1; n <= 16; ++n) {
            INFO(doctest::String(r.op), " with ", doctest::String(fault::target_name(r.target)),
                 " failing at call ", n);
            int rc = 0;
            bool reached = fault::with_failure(r.target, n, [&] { rc = op.attempt(); });
            if (!reached) {
                if (rc == 0) {
                    op.undo();
                }
                break;
            }
            reached_once = true;
            CHECK(rc == r.expected);
            if (rc == 0) {
                op.undo();
                continue;
            }
            // Records are recycled rather than freed, so a first failure may
            // leave one on the spare list; from the second on, nothing grows.
            fault::snapshot before = fault::live();
            fault::with_failure(r.target, n, [&] { rc = op.attempt(); });
            fault::snapshot after = fault::live();
            CHECK(rc == r.expected);
            CHECK(after.blocks == before.blocks);
            CHECK(after.handles == before.handles);
            // Without the failure the same call works.
            int again = op.attempt();
            CHECK(again == 0);
            if (again == 0) {
                op.undo();
            }
        }
        INFO(doctest::String(r.op), " with ", doctest::String(fault::target_name(r.target)));
        CHECK_MESSAGE(reached_once, "the operation never made this call");
    }
}
