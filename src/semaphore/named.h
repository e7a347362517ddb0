// Named semaphores: a name shared by the processes of one session, over a
// named Win32 semaphore that is a semaphore like any other (the same record
// and the same waits).
//
// The session's directory. Win32 cannot take a name off a live object, so
// a POSIX name is not the object's name: the directory maps each name to a
// slot, and the object of slot s in generation g is "Local\quorv-sem-1-s-g".
// Unlinking moves the slot to its next generation, so the name is free at
// once, while the processes that have the old object open keep it (it lives
// until its last handle is closed). The directory is a named file mapping
// that every process which uses a named semaphore keeps mapped until it
// ends, so it outlives every object named after it; it starts zero-filled,
// which is an empty directory.
//
// Lock order: the process's table lock (named.cpp) before the directory
// lock, a named Win32 mutex. A process that dies holding the directory lock
// leaves it abandoned; the next locker takes it as it would a free one,
// since every change is committed by one aligned store of a slot's tag, so
// the directory is always as it was before or after that change.
//
// The layout is shared by both machines (a 32-bit and a 64-bit process of a
// session see the same directory): fixed-width fields only.
#pragma once

#include "semaphore/semaphore.h"

constexpr unsigned QUORV_SEM_SLOTS = 1024;

// The session's objects. The 1 is the layout's version: a directory of
// another layout is another object, never misread.
constexpr char QUORV_SEM_DIRECTORY_NAME[] = "Local\\quorv-sem-1-directory";
constexpr char QUORV_SEM_LOCK_NAME[] = "Local\\quorv-sem-1-lock";
constexpr char QUORV_SEM_OBJECT_PREFIX[] = "Local\\quorv-sem-1-";  // then slot-generation

// Slot tag: generation << 1, plus QUORV_SEM_LINKED while a name holds it.
// A generation only ever grows, so a slot never again holds the tag it had
// before an unlink: "the name is still this object's" is one comparison,
// safe without the lock.
constexpr ULONG QUORV_SEM_LINKED = 1u;

struct quorv_sem_slot {
    volatile ULONG tag;
    ULONG mode;                   // as given at creation; read while linked
    char name[SEM_NAME_MAX + 1];  // without the '/', NUL-terminated; read while linked
};

struct quorv_sem_directory {
    quorv_sem_slot slots[QUORV_SEM_SLOTS];
};

static_assert(sizeof(quorv_sem_slot) == 8 + SEM_NAME_MAX + 1, "one layout on both machines");

// Maps the directory and opens its lock, once per process: 0, or EACCES,
// ENOMEM. REQUIRES: the table lock.
int quorv_sem_directory_attach();
quorv_sem_directory *quorv_sem_directory_view();  // after a successful attach

// The directory lock, between processes. 0, or EINVAL when the wait fails.
int quorv_sem_directory_lock();
void quorv_sem_directory_unlock();

// Win32 name of the object of slot in the generation of tag.
void quorv_sem_object_name(char (&out)[64], unsigned slot, ULONG tag);

// Unmaps the directory and closes its lock. Process detach only, after
// every named semaphore of the process is closed.
void quorv_sem_directory_detach();

// The process's open named semaphore: sem_open's result is &word.
struct quorv_named_sem {
    sem_t word;                // holds &record
    quorv_sem_record record;   // record.named is this
    quorv_named_sem *next;     // the process's table; REQUIRES: the table lock
    LONG opens;                // sem_open calls not yet closed; REQUIRES: the table lock
    unsigned slot;
    ULONG tag;                 // the slot's linked tag while the name is this object's
};

// Closes every open named semaphore of the process. Process detach only.
void quorv_named_sem_teardown();
