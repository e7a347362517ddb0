// Threads on a caller's stack: the check of the memory, and the move onto
// it and back (thread/thread.h says what moves with the stack).
#include "thread/thread.h"

#include <stdint.h>

// quorv_stack_call(top, fn, arg): calls fn(arg) with the stack pointer at
// top (16-byte aligned) and returns on the caller's stack. The x86-64
// version keeps the caller's stack pointer in its frame register, so that
// an unwind of the caller's stack can step out of it (it then finds the
// frames beyond outside the bounds, and stops there).
extern "C" void quorv_stack_call(void *top, void (*fn)(void *), void *arg);

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl quorv_stack_call\n"
    ".def quorv_stack_call; .scl 2; .type 32; .endef\n"
    ".seh_proc quorv_stack_call\n"
    "quorv_stack_call:\n"
    "    pushq %rbp\n"
    "    .seh_pushreg %rbp\n"
    "    movq %rsp, %rbp\n"
    "    .seh_setframe %rbp, 0\n"
    "    .seh_endprologue\n"
    "    movq %rcx, %rsp\n"
    "    subq $32, %rsp\n"  // the callee's home space
    "    movq %r8, %rcx\n"
    "    callq *%rdx\n"
    "    leaq 0(%rbp), %rsp\n"
    "    popq %rbp\n"
    "    retq\n"
    ".seh_endproc\n");
#elif defined(__i386__)
__asm__(
    ".text\n"
    ".globl _quorv_stack_call\n"
    ".def _quorv_stack_call; .scl 2; .type 32; .endef\n"
    "_quorv_stack_call:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    movl 8(%ebp), %eax\n"
    "    movl 12(%ebp), %ecx\n"
    "    movl 16(%ebp), %edx\n"
    "    movl %eax, %esp\n"
    "    subl $12, %esp\n"  // 16-byte aligned at the call
    "    pushl %edx\n"
    "    call *%ecx\n"
    "    movl %ebp, %esp\n"
    "    popl %ebp\n"
    "    ret\n");
#endif

namespace {

// The thread block is reached through a segment register at a fixed
// offset, which the compiler takes for an access out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
NT_TIB *thread_block() {
    return reinterpret_cast<NT_TIB *>(NtCurrentTeb());
}

void *volatile *deallocation_stack() {
    return reinterpret_cast<void *volatile *>(reinterpret_cast<char *>(NtCurrentTeb()) +
                                              QUORV_TEB_DEALLOCATION_STACK);
}
#pragma GCC diagnostic pop

#if defined(__i386__)
// The chain of exception registrations on a caller's stack: the dispatcher
// takes only records within the thread's bounds, in rising order, and where
// the system validates chains (SEHOP) the last must be the system's own
// final one. So the chain there is two records of its own: the first, in
// the layout the runtime's setjmp reads (a try level of -1: no scope), and
// a copy of the original chain's last.
struct registration {
    void *next;
    void *handler;
};

struct chain_start {
    registration top;
    void *scope_table;
    LONG try_level;
    registration end;
};

using raise_exception_fn = LONG(NTAPI *)(EXCEPTION_RECORD *, CONTEXT *, BOOLEAN);

// An exception that nothing on the caller's stack handled: unhandled, as
// where the dispatcher finds no handler at all (the debugger's second
// chance, else the end of the process); so the copied last record is never
// called with a frame that is not its own. Unwinds pass.
extern "C" EXCEPTION_DISPOSITION __cdecl quorv_stack_top_handler(EXCEPTION_RECORD *record, void *,
                                                                  CONTEXT *context, void *) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0) {
        auto raise = reinterpret_cast<raise_exception_fn>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtRaiseException")));
        if (raise != nullptr) {
            raise(record, context, FALSE);
        }
    }
    return ExceptionContinueSearch;
}

void *last_handler(EXCEPTION_REGISTRATION_RECORD *record) {
    void *handler = nullptr;
    for (; record != reinterpret_cast<EXCEPTION_REGISTRATION_RECORD *>(-1) && record != nullptr;
         record = record->Next) {
        handler = reinterpret_cast<void *>(record->Handler);
    }
    return handler;
}
#endif

struct stack_switch {
    quorv_thread_record *record;
    char *low;          // the bottom of the reservation
    char *usable_low;   // the lowest read-write byte
    char *high;
    void (*body)(void *);
    void *arg;
    // The thread's own, while it is away.
    void *base;
    void *limit;
    void *deallocation;
#if defined(__i386__)
    void *exception_list;
#endif
};

// Runs on the caller's stack. A probe of a large frame there finds the
// limit at the bottom of the read-write memory and touches nothing below.
__attribute__((noinline)) void on_caller_stack(void *block) {
    auto *sw = static_cast<stack_switch *>(block);
    NT_TIB *volatile tib = thread_block();
    sw->base = tib->StackBase;
    sw->limit = tib->StackLimit;
    sw->deallocation = *deallocation_stack();
    sw->record->system_stack_bottom = sw->deallocation;
    *deallocation_stack() = sw->low;
    tib->StackLimit = sw->usable_low;
    tib->StackBase = sw->high;
#if defined(__i386__)
    sw->exception_list = tib->ExceptionList;
    chain_start chain{};
    chain.top.next = &chain.end;
    chain.top.handler = reinterpret_cast<void *>(&quorv_stack_top_handler);
    chain.try_level = -1;
    chain.end.next = reinterpret_cast<void *>(-1);
    chain.end.handler = last_handler(tib->ExceptionList);
    tib->ExceptionList = reinterpret_cast<EXCEPTION_REGISTRATION_RECORD *>(&chain.top);
    __asm__ __volatile__("" ::: "memory");
#endif

    sw->body(sw->arg);

#if defined(__i386__)
    tib->ExceptionList = static_cast<EXCEPTION_REGISTRATION_RECORD *>(sw->exception_list);
#endif
    tib->StackBase = sw->base;
    tib->StackLimit = sw->limit;
    *deallocation_stack() = sw->deallocation;
}

}  // namespace

// The thread goes on running here to its end, on the caller's memory and
// within its bounds; only what the system frees changes.
void quorv_stack_ended_away(quorv_thread_record *record) {
    *deallocation_stack() = record->system_stack_bottom;
    record->system_stack_bottom = nullptr;
}

namespace {

bool read_write(const MEMORY_BASIC_INFORMATION &region) {
    const DWORD writable = PAGE_READWRITE | PAGE_EXECUTE_READWRITE | PAGE_WRITECOPY |
                           PAGE_EXECUTE_WRITECOPY;
    return region.State == MEM_COMMIT && (region.Protect & writable) != 0 &&
           (region.Protect & PAGE_GUARD) == 0;
}

}  // namespace

bool quorv_stack_usable(char *low, size_t size, char **usable_low) {
    if (low == nullptr || size < PTHREAD_STACK_MIN ||
        size > static_cast<size_t>(UINTPTR_MAX - reinterpret_cast<uintptr_t>(low))) {
        return false;
    }
    char *const high = low + size;
    char *first_writable = nullptr;
    for (char *at = low; at < high;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(at, &region, sizeof region) != sizeof region || region.State == MEM_FREE) {
            return false;  // not the caller's memory at all
        }
        if (read_write(region)) {
            if (first_writable == nullptr) {
                first_writable = at;
            }
        } else if (first_writable != nullptr) {
            return false;  // a hole above the bottom
        }
        char *end = static_cast<char *>(region.BaseAddress) + region.RegionSize;
        if (end <= at) {
            return false;
        }
        at = end;
    }
    if (first_writable == nullptr || static_cast<size_t>(high - first_writable) < PTHREAD_STACK_MIN) {
        return false;
    }
    *usable_low = first_writable;
    return true;
}

void quorv_stack_run(quorv_thread_record *record, char *low, char *usable_low, char *high,
                     void (*body)(void *), void *arg) {
    stack_switch sw{};
    sw.record = record;
    sw.low = low;
    sw.usable_low = usable_low;
    sw.high = high;
    sw.body = body;
    sw.arg = arg;
    auto top = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(high) & ~uintptr_t(15));
    quorv_stack_call(top, on_caller_stack, &sw);
}
