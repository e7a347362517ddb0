// Thread lifecycle: attributes, creation, the start routine, exit.
#pragma once

#include "frame/frame.h"

constexpr DWORD QUORV_ATTR_MAGIC = 0xc4c0ffee;

struct quorv_thread_attr_record {
    DWORD magic;                 // QUORV_ATTR_MAGIC while valid
    void *stack_address;         // never used: stack addresses are not supported
    size_t stack_size;           // 0: the default
    int detach_state;
    struct sched_param priority;
    int sched_inherit;           // PTHREAD_EXPLICIT_SCHED or PTHREAD_INHERIT_SCHED
    int contention_scope;        // always PTHREAD_SCOPE_SYSTEM
};

// 0 when attr is a valid attribute word, 1 otherwise.
int quorv_attr_check(const pthread_attr_t *attr);

struct quorv_start_params {
    quorv_thread_record *record;
    void *(*start_routine)(void *);
    void *start_arg;
};

enum : int {
    QUORV_UNWIND_EXIT = 1,
    QUORV_UNWIND_CANCEL = 2,
};

unsigned __stdcall quorv_thread_entry(void *params);
[[noreturn]] void quorv_unwind(int code);
void quorv_drain_cleanup(int execute);
