// Semaphores: one Win32 semaphore per sem_t; the OS object keeps the count.
#pragma once

#include "frame/frame.h"
#include <semaphore.h>

constexpr LONG QUORV_SEM_MAX_COUNT = 0x3FFFFFFF;

struct quorv_named_sem;

struct quorv_sem_record {
    HANDLE sem_handle;
    // The open name that owns this record (semaphore/named.h); null for one
    // made by sem_init. Set before the record is published, never changed.
    quorv_named_sem *named;
};

// Looks up the system's query of a semaphore's count. Called at process
// attach.
void quorv_semaphore_setup();
