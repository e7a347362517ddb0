// Scheduling: POSIX priorities mapped onto Win32 thread priorities.
#pragma once

#include "frame/frame.h"

// Applies POSIX priority to the thread under its priority_lock and keeps
// it in the record. 0, EINVAL, or the error of taking priority_lock.
int quorv_apply_priority(quorv_thread_record *record, int policy, int priority);

// The number of processors the process may run on: 0, or EAGAIN.
int quorv_processor_count(int *count);

// The process pid names (0: the caller's) opened for access: 0 and
// *process (the caller's own pseudo handle for itself), or -1 with errno
// ESRCH (no such process, or a pid_t wider than a process id) or EPERM
// (access denied). Close it with quorv_process_close.
int quorv_process_open(pid_t pid, DWORD access, HANDLE *process);
void quorv_process_close(HANDLE process);
