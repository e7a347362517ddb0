// Threads on a caller's stack: they run on that memory (locals, deep
// frames with stack probes, exceptions, the runtime), leave it by every
// way out, give it back intact for the next thread, and the attribute
// functions refuse what no thread could run on.
#include "doctest.h"
#include "quorv_test.h"

#include <errno.h>
#include <process.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

struct stack_memory {
    char *low = nullptr;
    size_t size = 0;
    explicit stack_memory(size_t bytes) : size(bytes) {
        low = static_cast<char *>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        REQUIRE(low != nullptr);
    }
    ~stack_memory() { VirtualFree(low, 0, MEM_RELEASE); }
    char *high() const { return low + size; }
    bool holds(uintptr_t p) const {
        return p >= reinterpret_cast<uintptr_t>(low) && p < reinterpret_cast<uintptr_t>(high());
    }
    // Still the caller's: committed, read-write, not freed with the thread.
    bool intact() const {
        MEMORY_BASIC_INFORMATION region;
        return VirtualQuery(low, &region, sizeof region) == sizeof region && region.State == MEM_COMMIT &&
               region.Protect == PAGE_READWRITE && region.RegionSize >= size;
    }
};

enum class way { returns, exits, cancelled };

// What the thread saw, for the main thread to check.
struct seen {
    way how = way::returns;
    int depth = 0;               // frames of the recursion
    uintptr_t local = 0;          // addresses seen there
    uintptr_t deepest = 0;
    const void *tib_base = nullptr;
    const void *tib_limit = nullptr;
    int raised = 0;              // exceptions dispatched to a handler on this stack
    int caught = 0;              // C++ exceptions caught
    char text[64] = {};
};

constexpr DWORD QUORV_TEST_EXCEPTION = 0xE0515201;

#if defined(__i386__)
// x86: a frame-based handler registered on this stack, which the
// dispatcher accepts only within the thread block's bounds.
struct registration {
    registration *next;
    void *handler;
};

EXCEPTION_DISPOSITION __cdecl count_and_continue(EXCEPTION_RECORD *record, void *, CONTEXT *, void *) {
    return record->ExceptionCode == QUORV_TEST_EXCEPTION ? ExceptionContinueExecution
                                                         : ExceptionContinueSearch;
}

int raise_through_own_handler() {
    registration reg;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(reg.next));
    reg.handler = reinterpret_cast<void *>(&count_and_continue);
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(&reg) : "memory");
    RaiseException(QUORV_TEST_EXCEPTION, 0, 0, nullptr);
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(reg.next) : "memory");
    return 1;
}
#else
// x86-64: the frames' unwind data; a C++ throw below is dispatched the
// same way, through the system's unwinder and its bounds checks.
int raise_through_own_handler() {
    return 0;
}
#endif

int thrower(int n) {
    if (n > 3) {
        throw n;
    }
    return n;
}

__attribute__((noinline)) void deep(seen *s, int depth) {
    // Large frames: each needs a stack probe.
    volatile char frame[6000];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = static_cast<char>(depth);
    if (depth == 0) {
        s->deepest = reinterpret_cast<uintptr_t>(&frame[0]);
        if (s->how == way::exits) {
            pthread_exit(reinterpret_cast<void *>(7));
        }
        if (s->how == way::cancelled) {
            pthread_cancel(pthread_self());
            pthread_testcancel();
        }
        return;
    }
    deep(s, depth - 1);
    s->depth += frame[0] == static_cast<char>(depth) ? 1 : 0;
}

void *on_given_stack(void *arg) {
    auto *s = static_cast<seen *>(arg);
    int local = 0;
    s->local = reinterpret_cast<uintptr_t>(&local);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    auto *tib = reinterpret_cast<NT_TIB *>(NtCurrentTeb());
#pragma GCC diagnostic pop
    s->tib_base = tib->StackBase;
    s->tib_limit = tib->StackLimit;
    snprintf(s->text, sizeof s->text, "%s %d %.2f", "runtime", 42, 1.5);
    s->raised = raise_through_own_handler();
    try {
        thrower(9);
    } catch (int n) {
        s->caught = n;
    }
    deep(s, 24);
    return reinterpret_cast<void *>(5);
}

void *run_on(stack_memory &stack, seen &s, size_t size = 0) {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setstack(&attr, stack.low, size != 0 ? size : stack.size) == 0);
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, &attr, on_given_stack, &s) == 0);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
    void *status = nullptr;
    REQUIRE(pthread_join(t, &status) == 0);
    return status;
}

void *how_deep(void *arg) {
    auto *s = static_cast<seen *>(arg);
    int local = 0;
    s->local = reinterpret_cast<uintptr_t>(&local);
    snprintf(s->text, sizeof s->text, "%d", 1);
    s->raised = raise_through_own_handler();
    try {
        thrower(8);
    } catch (int n) {
        s->caught = n;
    }
    return nullptr;
}

// A thread made with attr runs how_deep and is joined: what pthread_create said.
int run_how_deep(const pthread_attr_t *attr, seen *s) {
    pthread_t t = reinterpret_cast<pthread_t>(&t);
    int rc = pthread_create(&t, attr, how_deep, s);
    if (rc == 0) {
        REQUIRE(pthread_join(t, nullptr) == 0);
    } else {
        CHECK(t == nullptr);
    }
    return rc;
}

}  // namespace

TEST_CASE("a thread on a caller's stack runs there, by every way out, and the memory serves again") {
    stack_memory stack(512 * 1024);
    struct {
        way how;
        void *status;
        int depth;
    } cases[] = {
        {way::returns, reinterpret_cast<void *>(5), 24},
        {way::exits, reinterpret_cast<void *>(7), 0},
        {way::cancelled, PTHREAD_CANCELED, 0},
        {way::returns, reinterpret_cast<void *>(5), 24},  // once more, on the same memory
    };
    for (auto &c : cases) {
        CAPTURE(static_cast<int>(c.how));
        memset(stack.low, 0xcc, stack.size);
        seen s;
        s.how = c.how;
        CHECK(run_on(stack, s) == c.status);
        CHECK(stack.holds(s.local));
        CHECK(stack.holds(s.deepest));
        CHECK(s.deepest < s.local - 24 * 6000);
        CHECK(s.tib_base == stack.high());
        CHECK(s.tib_limit == stack.low);
        CHECK(s.depth == c.depth);
        CHECK(strcmp(s.text, "runtime 42 1.50") == 0);
#if defined(__i386__)
        CHECK(s.raised == 1);
#endif
        CHECK(s.caught == 9);
        // The system did not take the memory with the thread's own stack.
        CHECK(stack.intact());
        CHECK(stack.low[0] == static_cast<char>(0xcc));  // nothing below the bottom was touched
    }
}

namespace {

void *end_past_quorv(void *arg) {
    if (arg != nullptr) {
        ExitThread(3);
    }
    _endthreadex(4);
    return nullptr;
}

}  // namespace

TEST_CASE("a thread that ends on a caller's stack past quorv leaves the memory to the caller") {
    stack_memory stack(512 * 1024);
    for (void *arg : {static_cast<void *>(&stack), static_cast<void *>(nullptr)}) {
        pthread_attr_t attr;
        REQUIRE(pthread_attr_init(&attr) == 0);
        REQUIRE(pthread_attr_setstack(&attr, stack.low, stack.size) == 0);
        pthread_t t = nullptr;
        REQUIRE(pthread_create(&t, &attr, end_past_quorv, arg) == 0);
        REQUIRE(pthread_attr_destroy(&attr) == 0);
        void *status = &status;
        CHECK(pthread_join(t, &status) == 0);
        CHECK(status == nullptr);  // ended past quorv: no status kept
        CHECK(stack.intact());     // the system freed its own stack, not this
        seen s;
        CHECK(run_on(stack, s) == reinterpret_cast<void *>(5));  // and it serves again
        CHECK(stack.holds(s.local));
    }
}

TEST_CASE("a heap buffer, not page-aligned, of the smallest size accepted") {
    size_t size = PTHREAD_STACK_MIN;
    char *buffer = static_cast<char *>(malloc(size + 64));
    REQUIRE(buffer != nullptr);
    char *low = buffer + 24;  // any alignment
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setstack(&attr, low, size) == 0);
    for (int round = 0; round < 3; ++round) {
        seen s;
        REQUIRE(run_how_deep(&attr, &s) == 0);
        CHECK(s.local >= reinterpret_cast<uintptr_t>(low));
        CHECK(s.local < reinterpret_cast<uintptr_t>(low + size));
        CHECK(strcmp(s.text, "1") == 0);
        CHECK(s.caught == 8);
    }
    REQUIRE(pthread_attr_destroy(&attr) == 0);
    free(buffer);
}

namespace {

struct self_report {
    int rc = -1;
    void *low = nullptr;
    size_t size = 0;
    int create_rc = -1;
};

void *report_self(void *arg) {
    auto *r = static_cast<self_report *>(arg);
    pthread_attr_t attr;
    r->rc = pthread_getattr_np(pthread_self(), &attr);
    if (r->rc == 0) {
        pthread_attr_getstack(&attr, &r->low, &r->size);
        // The stack reported is this thread's own, live: not one to give.
        pthread_t t = reinterpret_cast<pthread_t>(&t);
        r->create_rc = pthread_create(&t, &attr, report_self, nullptr);
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

}  // namespace

TEST_CASE("pthread_getattr_np of a thread on a caller's stack reports that memory") {
    const size_t size = 96 * 1024 + 40;
    char *buffer = static_cast<char *>(malloc(size + 64));
    REQUIRE(buffer != nullptr);
    char *low = buffer + 8;
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setstack(&attr, low, size) == 0);
    self_report r;
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, &attr, report_self, &r) == 0);
    REQUIRE(pthread_join(t, nullptr) == 0);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
    CHECK(r.rc == 0);
    CHECK(r.low == low);
    CHECK(r.size == size);
    CHECK(r.create_rc == EINVAL);
    free(buffer);
}

TEST_CASE("a guard of the caller's own at the bottom is accepted, and the limit is above it") {
    stack_memory stack(256 * 1024);
    DWORD old;
    REQUIRE(VirtualProtect(stack.low, 4096, PAGE_NOACCESS, &old));
    seen s;
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    REQUIRE(pthread_attr_setstack(&attr, stack.low, stack.size) == 0);
    pthread_t t = nullptr;
    REQUIRE(pthread_create(&t, &attr, on_given_stack, &s) == 0);
    REQUIRE(pthread_join(t, nullptr) == 0);
    CHECK(s.tib_limit == stack.low + 4096);
    CHECK(s.depth == 24);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE("pthread_attr_setstackaddr with a stack size runs the thread on that memory") {
    stack_memory stack(256 * 1024);
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    void *address = &address;
    CHECK(pthread_attr_getstackaddr(&attr, &address) == 0);
    CHECK(address == nullptr);
    CHECK(pthread_attr_setstackaddr(&attr, stack.low) == 0);
    CHECK(pthread_attr_getstackaddr(&attr, &address) == 0);
    CHECK(address == stack.low);
    // No size given: refused, never run elsewhere.
    seen s;
    CHECK(run_how_deep(&attr, &s) == EINVAL);
    CHECK(s.local == 0);
    REQUIRE(pthread_attr_setstacksize(&attr, stack.size) == 0);
    REQUIRE(run_how_deep(&attr, &s) == 0);
    CHECK(stack.holds(s.local));
    void *low = nullptr;
    size_t size = 0;
    CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);
    CHECK(low == stack.low);
    CHECK(size == stack.size);
    // Null goes back to a stack of the system's.
    CHECK(pthread_attr_setstackaddr(&attr, nullptr) == 0);
    REQUIRE(run_how_deep(&attr, &s) == 0);
    CHECK(!stack.holds(s.local));
    REQUIRE(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE("memory no thread could run on is refused") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    stack_memory good(128 * 1024);
    // Reserved but not committed, past the committed part, and freed.
    char *reserved = static_cast<char *>(VirtualAlloc(nullptr, 192 * 1024, MEM_RESERVE, PAGE_READWRITE));
    REQUIRE(reserved != nullptr);
    char *partly = reserved + 64 * 1024;
    REQUIRE(VirtualAlloc(partly, 64 * 1024, MEM_COMMIT, PAGE_READWRITE) == partly);
    // Read-only in the middle: no thread's stack has a hole above its bottom.
    stack_memory holed(128 * 1024);
    DWORD old;
    REQUIRE(VirtualProtect(holed.low + 64 * 1024, 4096, PAGE_READONLY, &old));
    char *freed = static_cast<char *>(VirtualAlloc(nullptr, 128 * 1024, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    REQUIRE(VirtualFree(freed, 0, MEM_RELEASE));

    struct {
        const char *what;
        void *low;
        size_t size;
        int rc;
    } cases[] = {
        {"null address", nullptr, good.size, EINVAL},
        {"below the minimum", good.low, PTHREAD_STACK_MIN - 1, EINVAL},
        {"past the end of the address space", good.low, SIZE_MAX - 4095, EINVAL},
        {"reserved only", reserved, 64 * 1024, EACCES},
        {"freed", freed, 128 * 1024, EACCES},
        {"read-only inside", holed.low, holed.size, EACCES},
        {"running past its committed part", partly, 128 * 1024, EACCES},
        {"the smallest accepted", good.low, PTHREAD_STACK_MIN, 0},
    };
    for (auto &c : cases) {
        CAPTURE(c.what);
        REQUIRE(pthread_attr_setstack(&attr, good.low, good.size) == 0);
        CHECK(pthread_attr_setstack(&attr, c.low, c.size) == c.rc);
        void *low = nullptr;
        size_t size = 0;
        CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);
        CHECK(low == (c.rc == 0 ? c.low : good.low));
        CHECK(size == (c.rc == 0 ? c.size : good.size));
    }
    // Memory that went away after it was given: pthread_create looks again.
    stack_memory gone(128 * 1024);
    REQUIRE(pthread_attr_setstack(&attr, gone.low, gone.size) == 0);
    REQUIRE(VirtualFree(gone.low, 0, MEM_RELEASE));
    seen s;
    CHECK(run_how_deep(&attr, &s) == EINVAL);
    gone.low = static_cast<char *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    VirtualFree(reserved, 0, MEM_RELEASE);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE("stack sizes: the real minimum, and the default read back") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    size_t size = 0;
    CHECK(pthread_attr_getstacksize(&attr, &size) == 0);
    CHECK(size >= 64 * 1024);  // the image's reservation, whatever the linker made it
    CHECK(pthread_attr_setstacksize(&attr, size) == 0);  // what is read can be set
    CHECK(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN - 1) == EINVAL);
    CHECK(pthread_attr_setstacksize(&attr, 0) == EINVAL);
    CHECK(pthread_attr_getstacksize(&attr, &size) == 0);
    CHECK(size >= 64 * 1024);
    CHECK(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN) == 0);
    CHECK(pthread_attr_getstacksize(&attr, &size) == 0);
    CHECK(size == PTHREAD_STACK_MIN);
    // A thread of the system's made with the smallest size runs.
    seen s;
    REQUIRE(run_how_deep(&attr, &s) == 0);
    CHECK(s.caught == 8);
    void *low = &low;
    CHECK(pthread_attr_getstack(&attr, &low, &size) == 0);  // no address: null, and the size
    CHECK(low == nullptr);
    CHECK(size == PTHREAD_STACK_MIN);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
}

TEST_CASE("the guard size is kept and read back") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    size_t guard = 0;
    CHECK(pthread_attr_getguardsize(&attr, &guard) == 0);
    CHECK(guard == 4096);  // the one page Windows keeps below a stack's committed part
    for (size_t g : {size_t(0), size_t(1), size_t(65536), SIZE_MAX}) {
        CHECK(pthread_attr_setguardsize(&attr, g) == 0);
        CHECK(pthread_attr_getguardsize(&attr, &guard) == 0);
        CHECK(guard == g);
    }
    CHECK(pthread_attr_getguardsize(&attr, nullptr) == EINVAL);
    REQUIRE(pthread_attr_destroy(&attr) == 0);
    CHECK(pthread_attr_setguardsize(&attr, 0) == EINVAL);
    CHECK(pthread_attr_getguardsize(&attr, &guard) == EINVAL);
    CHECK(pthread_attr_setstack(&attr, &guard, PTHREAD_STACK_MIN) == EINVAL);
    void *low;
    size_t size;
    CHECK(pthread_attr_getstack(&attr, &low, &size) == EINVAL);
    CHECK(pthread_attr_setstackaddr(&attr, &guard) == EINVAL);
    CHECK(pthread_attr_getstackaddr(&attr, &low) == EINVAL);
}
