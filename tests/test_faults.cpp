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

// Records are recycled: a thread's first call needs memory only when no
// spare record is left. Holders take the spare records first, each with its
// first calloc failing, so that the last one finds none (and makes none)
// and the thread under test starts with an empty spare list. What the
// holders call is not counted.
struct holder {
    qt::signal ready, go;
    pthread_t self = nullptr;
    HANDLE thread = nullptr;
};

unsigned __stdcall hold_spare_record(void *arg) {
    auto *h = static_cast<holder *>(arg);
    h->self = pthread_self();
    h->ready.raise();
    if (h->self != nullptr) {
        h->go.wait();
    }
    return 0;
}

struct uncounted {
    LONG armed = fault::S().armed;
    LONG fail_at = fault::S().fail_at;
    LONG calls[fault::t_count];
    uncounted() {
        for (int t = 0; t < fault::t_count; ++t) {
            calls[t] = fault::S().calls[t];
        }
    }
    ~uncounted() {
        for (int t = 0; t < fault::t_count; ++t) {
            fault::S().calls[t] = calls[t];
        }
        fault::S().fail_at = fail_at;
        fault::S().armed = armed;
    }
};

holder holders[8];
int held = 0;

// Ends one holder, so that a retry finds a spare record, as it would once
// any other thread had ended: the retry then needs no new memory.
void hand_back_one_record() {
    if (held > 0) {
        uncounted scope;
        fault::S().armed = -1;
        --held;
        holders[held].go.raise();
        qt::join_raw(holders[held].thread);
    }
}

int on_fresh_thread(int (*fn)()) {
    for (holder &h : holders) {
        h.self = nullptr;
    }
    held = 0;
    {
        uncounted scope;
        // Only a failing calloc needs the list empty; the other failures
        // happen with a spare record as well.
        int wanted = fault::S().armed == fault::t_calloc ? 8 : 0;
        for (; held < wanted; ++held) {
            fault::S().armed = -1;
            fault::S().fail_at = fault::S().calls[fault::t_calloc] + 1;
            fault::S().armed = fault::t_calloc;
            holders[held].thread = qt::start_raw(hold_spare_record, &holders[held]);
            holders[held].ready.wait();
            if (holders[held].self == nullptr) {
                qt::join_raw(holders[held].thread);
                break;
            }
        }
        fault::S().armed = -1;
    }
    fresh_body = fn;
    qt::join_raw(qt::start_raw(run_fresh_body, nullptr));
    {
        uncounted scope;
        fault::S().armed = -1;
        while (held > 0) {
            --held;
            holders[held].go.raise();
            qt::join_raw(holders[held].thread);
        }
    }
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
             hand_back_one_record();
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
