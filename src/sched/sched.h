// Scheduling: POSIX priorities mapped onto Win32 thread priorities.
#pragma once

#include "frame/frame.h"

// Applies POSIX priority to the thread under its priority_lock and keeps
// it in the record. 0, EINVAL, or the error of taking priority_lock.
int quorv_apply_priority(quorv_thread_record *record, int policy, int priority);

// The number of processors the process may run on: 0, or EAGAIN.
int quorv_processor_count(int *count);

// A thread's affinity as Win32 holds it: one processor group, and a mask
// of processors within it.
struct quorv_affinity {
    WORD group;
    KAFFINITY mask;
};

// The affinity a cpu_set_t of setsize bytes names, narrowed to the
// processors the process may use: 0, EFAULT (no set) or EINVAL (no usable
// processor, or processors of more than one group).
int quorv_affinity_from_set(size_t setsize, const cpu_set_t *set, quorv_affinity *out);
// Writes affinity into a set of setsize bytes: 0, EFAULT (no set) or
// EINVAL (the set cannot hold its processors' numbers).
int quorv_affinity_to_set(const quorv_affinity *affinity, size_t setsize, cpu_set_t *set);
// Sets or reads the affinity of a thread by handle: 0, EINVAL or ESRCH.
int quorv_affinity_apply(HANDLE thread, const quorv_affinity *affinity);
int quorv_affinity_read(HANDLE thread, quorv_affinity *out);
// What a new thread gets when nothing asks otherwise: every processor the
// process may use in the caller's group.
int quorv_affinity_default(quorv_affinity *out);

// The process pid names (0: the caller's) opened for access: 0 and
// *process (the caller's own pseudo handle for itself), or -1 with errno
// ESRCH (no such process, or a pid_t wider than a process id) or EPERM
// (access denied). Close it with quorv_process_close.
int quorv_process_open(pid_t pid, DWORD access, HANDLE *process);
void quorv_process_close(HANDLE process);
