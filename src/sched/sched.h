// Scheduling: POSIX priorities mapped onto Win32 thread priorities.
#pragma once

#include "frame/frame.h"

// Applies POSIX priority to the thread under its priority_lock and keeps
// it in the record. 0, EINVAL, or the error of taking priority_lock.
int quorv_apply_priority(quorv_thread_record *record, int policy, int priority);

// The number of processors the process may run on: 0, or EAGAIN.
int quorv_processor_count(int *count);
