// Named semaphores: sem_open, sem_close and sem_unlink over the session's
// directory (semaphore/named.h), and the process's table of the names it
// has open.
//
// A name lives until it is unlinked, or until every process that opened it
// has ended (Win32 keeps an object only while a handle to it is open): a
// process keeps the object of a name it opened even after its last
// sem_close, for as long as the name is that object's, so that closing and
// reopening finds the same semaphore with its count. An unlink anywhere
// lets each process give its handle back at its next open, close or unlink.
#include "semaphore/named.h"
#include "mutex/lock_word.h"
#include "cancel/defer.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The process's named semaphores: those open, and those closed whose name
// still holds them. Each appears once, whatever the number of opens.
// A lock word: it needs no making, so no failure can leave the table
// without its lock.
volatile LONG table_lock = 0;
quorv_named_sem *table = nullptr;  // REQUIRES: table_lock

// What an open of an existing semaphore needs of its mode: the owner's
// read and write (every process of the session counts as its owner).
constexpr ULONG owner_read_write = 0600;

// A name as POSIX makes it portable: one leading '/', no other, and 1 to
// SEM_NAME_MAX bytes after it. 0, EINVAL or ENAMETOOLONG.
int check_name(const char *name) {
    if (name == nullptr || name[0] != '/') {
        return EINVAL;
    }
    size_t length = 0;
    for (const char *c = name + 1; *c != '\0'; ++c) {
        if (*c == '/') {
            return EINVAL;
        }
        if (++length > SEM_NAME_MAX) {
            return ENAMETOOLONG;
        }
    }
    return length == 0 ? EINVAL : 0;
}

bool linked(ULONG tag) {
    return (tag & QUORV_SEM_LINKED) != 0;
}

ULONG read_tag(const quorv_sem_slot &slot) {
    return __atomic_load_n(&slot.tag, __ATOMIC_ACQUIRE);
}

// Every change to a slot is committed by this one store: what it wrote
// before (name, mode) is read only once the tag says linked.
// REQUIRES: the directory lock.
void commit(quorv_sem_slot &slot, ULONG tag) {
    __atomic_store_n(&slot.tag, tag, __ATOMIC_RELEASE);
}

// The slot's next generation, free: what an unlink leaves.
ULONG retired(ULONG tag) {
    return ((tag >> 1) + 1) << 1;
}

// Whether the entry's name still holds its object. A slot never takes a
// tag again once it has left it, so this needs no directory lock.
bool name_holds(const quorv_named_sem *entry) {
    return read_tag(quorv_sem_directory_view()->slots[entry->slot]) == entry->tag;
}

// Gives back the objects that no sem_open of the process holds and whose
// name has gone. REQUIRES: table_lock.
void sweep() {
    quorv_named_sem **link = &table;
    while (*link != nullptr) {
        quorv_named_sem *entry = *link;
        if (entry->opens == 0 && !name_holds(entry)) {
            *link = entry->next;
            CloseHandle(entry->record.sem_handle);
            free(entry);
        } else {
            link = &entry->next;
        }
    }
}

// REQUIRES: table_lock.
quorv_named_sem *table_find(unsigned slot, ULONG tag) {
    for (quorv_named_sem *entry = table; entry != nullptr; entry = entry->next) {
        if (entry->slot == slot && entry->tag == tag) {
            return entry;
        }
    }
    return nullptr;
}

// REQUIRES: table_lock.
void table_add(quorv_named_sem *entry, unsigned slot, ULONG tag, HANDLE handle) {
    entry->word = &entry->record;
    entry->record.sem_handle = handle;
    entry->record.named = entry;
    entry->slot = slot;
    entry->tag = tag;
    entry->opens = 0;
    entry->next = table;
    table = entry;
}

// The linked slot that holds name (without its '/'), or -1. The name is at
// most SEM_NAME_MAX bytes, so the bounded compare ends at its NUL whatever
// the slot holds. REQUIRES: the directory lock.
int find_slot(const quorv_sem_directory *d, const char *name) {
    for (unsigned s = 0; s < QUORV_SEM_SLOTS; ++s) {
        if (linked(read_tag(d->slots[s])) &&
            strncmp(d->slots[s].name, name, sizeof d->slots[s].name) == 0) {
            return static_cast<int>(s);
        }
    }
    return -1;
}

// Opens the object of a linked slot: 0 with *handle; ENOENT when it is gone
// (every process that had it open has ended), after which the slot is
// retired; EACCES when Windows refuses it; ENOSPC when it cannot be opened.
// REQUIRES: the directory lock.
int open_object(quorv_sem_directory *d, unsigned slot, ULONG tag, HANDLE *handle) {
    char object[64];
    quorv_sem_object_name(object, slot, tag);
    *handle = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, object);
    if (*handle != nullptr) {
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:  // the name is now an object of another kind: ours is gone
        commit(d->slots[slot], retired(tag));
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    default:
        return ENOSPC;
    }
}

// A slot for a new name: a free one, else one whose object is gone; -1
// when every slot holds a live name. REQUIRES: table_lock, the directory
// lock.
int free_slot(quorv_sem_directory *d) {
    for (unsigned s = 0; s < QUORV_SEM_SLOTS; ++s) {
        if (!linked(read_tag(d->slots[s]))) {
            return static_cast<int>(s);
        }
    }
    for (unsigned s = 0; s < QUORV_SEM_SLOTS; ++s) {
        ULONG tag = read_tag(d->slots[s]);
        if (table_find(s, tag) != nullptr) {
            continue;  // this process holds it
        }
        HANDLE probe = nullptr;
        int rc = open_object(d, s, tag, &probe);
        if (rc == ENOENT) {
            return static_cast<int>(s);
        }
        if (rc == 0) {
            CloseHandle(probe);
        }
    }
    return -1;
}

// Makes the object of a free slot, named after the slot's generation: 0
// with *handle and the linked tag to commit in *tag, or ENOSPC, EACCES.
// A name already taken (by an object of a generation that wrapped round,
// or of another program) moves the slot on to its next generation.
// REQUIRES: the directory lock.
int create_object(quorv_sem_directory *d, unsigned slot, unsigned value, HANDLE *handle,
                  ULONG *tag) {
    ULONG t = read_tag(d->slots[slot]);
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char object[64];
        quorv_sem_object_name(object, slot, t);
        SetLastError(ERROR_SUCCESS);
        HANDLE h = CreateSemaphoreA(nullptr, static_cast<LONG>(value), QUORV_SEM_MAX_COUNT, object);
        error = GetLastError();
        if (h != nullptr && error != ERROR_ALREADY_EXISTS) {
            *handle = h;
            *tag = t | QUORV_SEM_LINKED;
            return 0;
        }
        if (h != nullptr) {
            CloseHandle(h);
        } else if (error != ERROR_INVALID_HANDLE && error != ERROR_ACCESS_DENIED) {
            return ENOSPC;
        }
        t = retired(t);
        commit(d->slots[slot], t);
    }
    return error == ERROR_ACCESS_DENIED ? EACCES : ENOSPC;
}

// sem_open's work on the directory: 0 with *out, or the error to report.
// name is without its '/'. REQUIRES: table_lock, the directory lock.
int open_locked(const char *name, int oflag, ULONG mode, unsigned value, quorv_named_sem **out) {
    quorv_sem_directory *d = quorv_sem_directory_view();
    int s = find_slot(d, name);
    quorv_named_sem *entry = nullptr;
    HANDLE handle = nullptr;
    ULONG tag = 0;
    if (s >= 0) {
        tag = read_tag(d->slots[s]);
        entry = table_find(static_cast<unsigned>(s), tag);
        if (entry == nullptr) {
            int rc = open_object(d, static_cast<unsigned>(s), tag, &handle);
            if (rc == ENOENT) {
                s = -1;  // gone with its processes: as if unlinked
            } else if (rc != 0) {
                return rc;
            }
        }
    }

    if (s >= 0) {
        int rc = 0;
        if ((oflag & O_CREAT) != 0 && (oflag & O_EXCL) != 0) {
            rc = EEXIST;
        } else if ((d->slots[s].mode & owner_read_write) != owner_read_write) {
            rc = EACCES;
        } else if (entry == nullptr) {
            entry = static_cast<quorv_named_sem *>(quorv_calloc(1, sizeof(quorv_named_sem)));
            if (entry == nullptr) {
                rc = ENOMEM;
            } else {
                table_add(entry, static_cast<unsigned>(s), tag, handle);
            }
        }
        if (rc != 0) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
            return rc;
        }
        ++entry->opens;
        *out = entry;
        return 0;
    }

    if ((oflag & O_CREAT) == 0) {
        return ENOENT;
    }
    s = free_slot(d);
    if (s < 0) {
        return ENOSPC;
    }
    entry = static_cast<quorv_named_sem *>(quorv_calloc(1, sizeof(quorv_named_sem)));
    if (entry == nullptr) {
        return ENOMEM;
    }
    int rc = create_object(d, static_cast<unsigned>(s), value, &handle, &tag);
    if (rc != 0) {
        free(entry);
        return rc;
    }
    quorv_sem_slot &slot = d->slots[s];
    memcpy(slot.name, name, strlen(name) + 1);
    slot.mode = mode;
    commit(slot, tag);
    table_add(entry, static_cast<unsigned>(s), tag, handle);
    entry->opens = 1;
    *out = entry;
    return 0;
}

// sem_unlink's work on the directory. REQUIRES: table_lock, the
// directory lock.
int unlink_locked(const char *name) {
    quorv_sem_directory *d = quorv_sem_directory_view();
    int s = find_slot(d, name);
    if (s < 0) {
        return ENOENT;
    }
    ULONG tag = read_tag(d->slots[s]);
    if (table_find(static_cast<unsigned>(s), tag) == nullptr) {
        // Held by no process any more? Then the name went with them. An
        // object Windows will not open for us still holds the name.
        HANDLE probe = nullptr;
        int rc = open_object(d, static_cast<unsigned>(s), tag, &probe);
        if (rc == ENOENT) {
            return ENOENT;
        }
        if (rc == 0) {
            CloseHandle(probe);
        }
    }
    commit(d->slots[s], retired(tag));
    return 0;
}

// Runs work (open_locked or unlink_locked) under both locks, then gives
// back what the process no longer needs. 0 or an error number.
template <typename Work>
int with_directory(Work work) {
    // The table and the directory are every named semaphore's: held in a
    // stretch (cancel/defer.h).
    quorv_thread_record *held = quorv_defer_begin();
    quorv_lock_word_acquire(&table_lock);
    int rc = quorv_sem_directory_attach();
    if (rc == 0) {
        rc = quorv_sem_directory_lock();
        if (rc == 0) {
            rc = work();
            quorv_sem_directory_unlock();
        }
        sweep();
    }
    quorv_lock_word_release(&table_lock);
    quorv_defer_end(held);
    return rc;
}

}  // namespace

void quorv_named_sem_teardown() {
    quorv_named_sem *entry = table;
    table = nullptr;
    while (entry != nullptr) {
        quorv_named_sem *next = entry->next;
        CloseHandle(entry->record.sem_handle);
        free(entry);
        entry = next;
    }
    quorv_sem_directory_detach();
}

extern "C" {

sem_t *QUORV_CALL sem_open(const char *name, int oflag, ...) noexcept {
    ULONG mode = 0;
    unsigned value = 0;
    if ((oflag & O_CREAT) != 0) {
        va_list rest;
        va_start(rest, oflag);
        mode = va_arg(rest, unsigned);  // a mode_t, promoted
        value = va_arg(rest, unsigned);
        va_end(rest);
    }
    int rc = check_name(name);
    if (rc == 0 && (oflag & O_CREAT) != 0 && value > static_cast<unsigned>(SEM_VALUE_MAX)) {
        rc = EINVAL;
    }
    quorv_named_sem *entry = nullptr;
    if (rc == 0) {
        rc = with_directory([&] { return open_locked(name + 1, oflag, mode, value, &entry); });
    }
    if (rc != 0) {
        quorv_fail_errno(rc);
        return SEM_FAILED;
    }
    return &entry->word;
}

int QUORV_CALL sem_close(sem_t *sem) noexcept {
    if (sem == nullptr) {
        return quorv_fail_errno(EINVAL);
    }
    int rc = 0;
    quorv_thread_record *held = quorv_defer_begin();
    quorv_lock_word_acquire(&table_lock);
    // Found in the table before anything is read through sem: a word that
    // sem_open did not give fails cleanly.
    quorv_named_sem *entry = table;
    while (entry != nullptr && &entry->word != sem) {
        entry = entry->next;
    }
    if (entry == nullptr || entry->opens == 0) {
        rc = EINVAL;
    } else {
        --entry->opens;
        sweep();
    }
    quorv_lock_word_release(&table_lock);
    quorv_defer_end(held);
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

int QUORV_CALL sem_unlink(const char *name) noexcept {
    int rc = check_name(name);
    if (rc == 0) {
        rc = with_directory([&] { return unlink_locked(name + 1); });
    }
    return rc == 0 ? 0 : quorv_fail_errno(rc);
}

}  // extern "C"
