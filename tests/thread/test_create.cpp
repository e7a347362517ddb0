// Thread creation: results, the caller's word, attributes that reach the
// new thread (detach state, stack size, floating-point environment) and
// failures that give everything back.
#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"

#include <errno.h>
#include <stdint.h>

#include <initializer_list>

namespace {

// Until join exists: wait on the OS handle and read the exit code.
bool wait_thread(pthread_t t, DWORD *code) {
    HANDLE h = static_cast<HANDLE>(pthread_getw32threadhandle_np(t));
    if (h == nullptr || WaitForSingleObject(h, 30000) != WAIT_OBJECT_0) {
        return false;
    }
    return GetExitCodeThread(h, code) != 0;
}

void *return_arg(void *arg) {
    return arg;
}

pthread_t creator_word;
struct word_probe {
    pthread_t seen;
    pthread_t self;
};

void *read_creator_word(void *arg) {
    auto *p = static_cast<word_probe *>(arg);
    p->seen = creator_word;
    p->self = pthread_self();
    return nullptr;
}

unsigned short x87_control() {
    unsigned short cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

void set_x87_control(unsigned short cw) {
    __asm__ __volatile__("fldcw %0" : : "m"(cw));
}

unsigned mxcsr() {
    unsigned v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}

void set_mxcsr(unsigned v) {
    __asm__ __volatile__("ldmxcsr %0" : : "m"(v));
}

struct fp_seen {
    unsigned short x87;
    unsigned sse;
};

void *read_fp(void *arg) {
    auto *p = static_cast<fp_seen *>(arg);
    p->x87 = x87_control();
    p->sse = mxcsr();
    return nullptr;
}

unsigned __stdcall read_fp_raw(void *arg) {
    read_fp(arg);
    return 0;
}

// Size of the stack reservation of the calling thread.
size_t stack_reservation() {
    MEMORY_BASIC_INFORMATION info;
    int local = 0;
    VirtualQuery(&local, &info, sizeof info);
    // The thread block starts with the NT_TIB, whose StackBase is the top.
    // It is reached through a segment register, which the compiler takes
    // for an access out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    auto *stack_base = static_cast<char *>(reinterpret_cast<NT_TIB *>(NtCurrentTeb())->StackBase);
#pragma GCC diagnostic pop
    return stack_base - static_cast<char *>(info.AllocationBase);
}

void *report_stack(void *) {
    return reinterpret_cast<void *>(stack_reservation());
}

}  // namespace

TEST_CASE("a created thread's routine result is its exit code") {
    for (uintptr_t v : {uintptr_t(0), uintptr_t(42), uintptr_t(0x7fffffff), uintptr_t(0xfffffffe)}) {
        pthread_t t = nullptr;
        REQUIRE(pthread_create(&t, nullptr, return_arg, reinterpret_cast<void *>(v)) == 0);
        REQUIRE(t != nullptr);
        DWORD code = 0;
        REQUIRE(wait_thread(t, &code));
        CHECK(code == static_cast<DWORD>(v));
        CHECK(t->exit_status == reinterpret_cast<void *>(v));
        CHECK((t->flags & QUORV_RECORD_ADOPTED) == 0);
    }
}

TEST_CASE("the creator's pthread_t word holds the new thread before it runs") {
    for (int i = 0; i < 50; ++i) {
        word_probe p{};
        creator_word = nullptr;
        REQUIRE(pthread_create(&creator_word, nullptr, read_creator_word, &p) == 0);
        DWORD code;
        REQUIRE(wait_thread(creator_word, &code));
        CHECK(p.seen == p.self);
        CHECK(p.seen == creator_word);
    }
}

TEST_CASE("null thread word or null routine is EINVAL and starts nothing") {
    pthread_t t = reinterpret_cast<pthread_t>(&t);
    CHECK(pthread_create(&t, nullptr, nullptr, nullptr) == EINVAL);
    CHECK(t == nullptr);
    CHECK(pthread_create(nullptr, nullptr, return_arg, nullptr) == EINVAL);
}

TEST_CASE("an attribute word of 0 acts as no attribute object") {
    pthread_attr_t none = nullptr;
    pthread_t t;
    REQUIRE(pthread_create(&t, &none, return_arg, reinterpret_cast<void *>(9)) == 0);
    DWORD code;
    REQUIRE(wait_thread(t, &code));
    CHECK(code == 9);
    CHECK((t->detach_state & PTHREAD_CREATE_DETACHED) == 0);
    CHECK(t->priority == 0);
}

TEST_CASE("the attribute's stack size reaches the OS thread") {
    pthread_attr_t attr;
    REQUIRE(pthread_attr_init(&attr) == 0);
    const size_t big = 8u << 20;
    REQUIRE(pthread_attr_setstacksize(&attr, big) == 0);
    pthread_t with, without;
    REQUIRE(pthread_create(&with, &attr, report_stack, nullptr) == 0);
    REQUIRE(pthread_create(&without, nullptr, report_stack, nullptr) == 0);
    pthread_attr_destroy(&attr);  // not kept by pthread_create
    DWORD big_stack = 0, default_stack = 0;
    REQUIRE(wait_thread(with, &big_stack));
    REQUIRE(wait_thread(without, &default_stack));
    CHECK(big_stack >= big);
    CHECK(default_stack < big);
}

// Sizes no thread can be started with. On x86, 3 GB cannot be reserved in
// a 2 GB address space (0xfffff000 would do on Windows, but crashes the
// Wine loader outright). On x86-64 the runtime's thread start takes the size
// as 32 bits: 4 GiB and more must be refused, not cut to the low bits, which
// here would read as the default size and as 64 KiB.
TEST_CASE("an impossible stack size fails with EAGAIN and stores 0") {
#if defined(_WIN64)
    const size_t impossible[] = {size_t(1) << 32, (size_t(1) << 32) + (64u << 10),
                                 ~size_t(0) - 0xfff};
#else
    const size_t impossible[] = {0xc0000000u};
#endif
    for (size_t size : impossible) {
        INFO("stack size ", size);
        pthread_attr_t attr;
        REQUIRE(pthread_attr_init(&attr) == 0);
        REQUIRE(pthread_attr_setstacksize(&attr, size) == 0);
        pthread_t t = reinterpret_cast<pthread_t>(&t);
        CHECK(pthread_create(&t, &attr, return_arg, nullptr) == EAGAIN);
        CHECK(t == nullptr);
        pthread_t next;
        REQUIRE(pthread_create(&next, nullptr, return_arg, reinterpret_cast<void *>(3)) == 0);
        DWORD code = 0;
        REQUIRE(wait_thread(next, &code));
        CHECK(code == 3);
        pthread_attr_destroy(&attr);
    }
}

TEST_CASE("a new thread inherits its creator's floating-point environment") {
    // This runtime's main thread runs the x87 unit at 64-bit precision; a
    // bare OS thread starts at the system default.
    CHECK(x87_control() == 0x037f);
    fp_seen bare{}, created{};
    REQUIRE(qt::join_raw(qt::start_raw(read_fp_raw, &bare)));
    CHECK(bare.x87 == 0x027f);

    pthread_t t;
    DWORD code;
    REQUIRE(pthread_create(&t, nullptr, read_fp, &created) == 0);
    REQUIRE(wait_thread(t, &code));
    CHECK(created.x87 == 0x037f);
    CHECK(created.sse == mxcsr());

    // Changed settings travel too: single precision, round toward zero,
    // SSE round down with flush-to-zero.
    unsigned short old_cw = x87_control();
    unsigned old_sse = mxcsr();
    set_x87_control(0x0c7f);
    set_mxcsr((old_sse & ~0x6000u) | 0x2000u | 0x8000u);
    fp_seen changed{};
    int rc = pthread_create(&t, nullptr, read_fp, &changed);
    unsigned short want_cw = x87_control();
    unsigned want_sse = mxcsr();
    set_x87_control(old_cw);
    set_mxcsr(old_sse);
    REQUIRE(rc == 0);
    REQUIRE(wait_thread(t, &code));
    CHECK(changed.x87 == want_cw);
    CHECK(changed.sse == want_sse);
}
