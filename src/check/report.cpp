// The report writer: one block per finding, built on the caller's stack and
// written in one WriteFile, so that reports of several threads never mix
// and nothing the program may have locked (the C runtime's stdio, its heap)
// is touched.
#include "check/check.h"

#include "frame/frame.h"

#include <psapi.h>

namespace {

// The findings reported so far, by key: open addressing, never emptied.
constexpr unsigned REPORTED_MAX = 4096;
unsigned long long *reported = nullptr;
unsigned reported_count = 0;
LONG reported_full_noted = 0;

void append(quorv_check_report *r, const char *text, size_t n) {
    // The last bytes are kept for the truncation mark and the newline.
    size_t room = QUORV_CHECK_REPORT_MAX - 8 - r->length;
    if (n > room) {
        n = room;
        r->truncated = true;
    }
    for (size_t i = 0; i < n; ++i) {
        r->text[r->length + i] = text[i];
    }
    r->length += n;
}

void append(quorv_check_report *r, const char *text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    append(r, text, n);
}

void append_hex(quorv_check_report *r, unsigned long long value, int min_digits) {
    char digits[2 + 16];
    int n = 0;
    char reversed[16];
    do {
        reversed[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0 || n < min_digits);
    digits[0] = '0';
    digits[1] = 'x';
    for (int i = 0; i < n; ++i) {
        digits[2 + i] = reversed[n - 1 - i];
    }
    append(r, digits, static_cast<size_t>(2 + n));
}

// The base name of the image at base, or null. Asked of the memory
// manager, not the loader: a thread inside the loader (a DLL's attach or
// detach) may wait on a lock whose hook waits for the mode's lock, which
// this caller holds.
const char *image_name(const void *base, char *buffer, DWORD size) {
    DWORD n = K32GetMappedFileNameA(GetCurrentProcess(), const_cast<void *>(base), buffer, size);
    if (n == 0 || n >= size) {
        return nullptr;
    }
    const char *name = buffer;
    for (DWORD i = 0; i < n; ++i) {
        if (buffer[i] == '\\' || buffer[i] == '/') {
            name = buffer + i + 1;
        }
    }
    return name;
}

}  // namespace

bool quorv_check_first_time(unsigned long long key) {
    if (reported == nullptr) {
        reported = static_cast<unsigned long long *>(quorv_check_memory(REPORTED_MAX * sizeof *reported));
        if (reported == nullptr) {
            return true;
        }
    }
    key |= 1;  // 0 marks a free slot
    unsigned i = static_cast<unsigned>(key ^ (key >> 29)) % REPORTED_MAX;
    for (unsigned probes = 0; probes < REPORTED_MAX; ++probes) {
        if (reported[i] == key) {
            return false;
        }
        if (reported[i] == 0) {
            // Kept at three quarters: past that, every finding is new.
            if (reported_count < REPORTED_MAX / 4 * 3) {
                reported[i] = key;
                ++reported_count;
            } else {
                quorv_check_note_once(&reported_full_noted, "table full",
                                      "findings past this one may be reported more than once");
            }
            return true;
        }
        i = (i + 1) % REPORTED_MAX;
    }
    return true;
}

void quorv_check_report_begin(quorv_check_report *r, const char *title) {
    r->length = 0;
    r->truncated = false;
    append(r, "quorv check: ");
    append(r, title);
}

void quorv_check_report_field(quorv_check_report *r, unsigned indent, const char *name) {
    append(r, "\n");
    static const char spaces[] = "        ";
    append(r, spaces, indent < sizeof spaces - 1 ? indent : sizeof spaces - 1);
    append(r, name);
    append(r, ": ");
}

void quorv_check_report_text(quorv_check_report *r, const char *text) {
    append(r, text);
}

void quorv_check_report_number(quorv_check_report *r, unsigned long long value) {
    char reversed[20];
    char digits[20];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i) {
        digits[i] = reversed[n - 1 - i];
    }
    append(r, digits, static_cast<size_t>(n));
}

void quorv_check_report_hex(quorv_check_report *r, unsigned long long value) {
    append_hex(r, value, 1);
}

void quorv_check_report_object(quorv_check_report *r, quorv_check_kind kind, const void *object) {
    switch (kind) {
    case QUORV_CHECK_MUTEX:
        append(r, "mutex ");
        break;
    case QUORV_CHECK_RWLOCK_WRITE:
    case QUORV_CHECK_RWLOCK_READ:
        append(r, "rwlock ");
        break;
    case QUORV_CHECK_SPIN:
        append(r, "spin lock ");
        break;
    case QUORV_CHECK_COND:
        append(r, "condition variable ");
        break;
    case QUORV_CHECK_SEMAPHORE:
        append(r, "semaphore ");
        break;
    case QUORV_CHECK_BARRIER:
        append(r, "barrier ");
        break;
    case QUORV_CHECK_THREAD:
        append(r, "thread ");
        break;
    }
    append_hex(r, reinterpret_cast<size_t>(object), static_cast<int>(2 * sizeof(void *)));
    if (kind == QUORV_CHECK_RWLOCK_WRITE) {
        append(r, " (write)");
    } else if (kind == QUORV_CHECK_RWLOCK_READ) {
        append(r, " (read)");
    }
}

void quorv_check_report_site(quorv_check_report *r, void *site) {
    if (site == nullptr) {
        append(r, "unknown");
        return;
    }
    // The call instruction ends where the return address points: one byte
    // back is inside it, so a line table names the call's own line.
    const char *at = static_cast<const char *>(site) - 1;
    MEMORY_BASIC_INFORMATION info;
    char path[MAX_PATH];
    const char *name = nullptr;
    if (VirtualQuery(at, &info, sizeof info) != 0 && info.AllocationBase != nullptr) {
        name = image_name(info.AllocationBase, path, sizeof path);
    }
    if (name == nullptr) {
        append_hex(r, reinterpret_cast<size_t>(at), 1);
        return;
    }
    append(r, name);
    append(r, "+");
    append_hex(r, static_cast<size_t>(at - static_cast<const char *>(info.AllocationBase)), 1);
}

void quorv_check_thread_name(const quorv_check_thread *thread, char *name) {
    name[0] = '\0';
    quorv_thread_record *record = thread->record;
    if (record == nullptr) {
        return;
    }
    // Only while the record is still the thread's: records are recycled.
    EnterCriticalSection(&quorv_spare_lock);
    if (record->generation == thread->record_generation && record->spare_next == nullptr) {
        for (size_t i = 0; i < QUORV_THREAD_NAME_MAX; ++i) {
            name[i] = record->name[i];
            if (name[i] == '\0') {
                break;
            }
        }
        name[QUORV_THREAD_NAME_MAX - 1] = '\0';
    }
    LeaveCriticalSection(&quorv_spare_lock);
}

void quorv_check_report_thread_as(quorv_check_report *r, DWORD thread_id, const char *name) {
    quorv_check_report_number(r, thread_id);
    if (name[0] != '\0') {
        append(r, " \"");
        append(r, name);
        append(r, "\"");
    }
}

void quorv_check_report_thread(quorv_check_report *r, const quorv_check_thread *thread) {
    char name[QUORV_THREAD_NAME_MAX];
    quorv_check_thread_name(thread, name);
    quorv_check_report_thread_as(r, thread->thread_id, name);
}

void quorv_check_report_end(quorv_check_report *r) {
    // A cut line goes whole: the mark follows the last complete one.
    if (r->truncated) {
        while (r->length > 0 && r->text[r->length - 1] != '\n') {
            --r->length;
        }
        if (r->length > 0) {
            --r->length;
        }
    }
    // Within the eight bytes that append keeps free.
    const char *end = r->truncated ? "\n  ...\n\n" : "\n\n";
    while (*end != '\0') {
        r->text[r->length++] = *end++;
    }
    DWORD written;
    WriteFile(quorv_check_output, r->text, static_cast<DWORD>(r->length), &written, nullptr);
    if (quorv_check_abort) {
        // At once, with the report written: no handler of the program and
        // no destructor runs, since any of them may wait on what the
        // finding is about. 3 is what abort ends a process with.
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

void quorv_check_note_once(LONG *flag, const char *title, const char *what) {
    if (*flag != 0) {
        return;
    }
    *flag = 1;
    quorv_check_report r;
    quorv_check_report_begin(&r, title);
    quorv_check_report_field(&r, 2, "note");
    quorv_check_report_text(&r, what);
    // A note is no finding: it never ends the process.
    int abort_on = quorv_check_abort;
    quorv_check_abort = 0;
    quorv_check_report_end(&r);
    quorv_check_abort = abort_on;
}

void quorv_check_forget_reports() {
    reported = nullptr;
    reported_count = 0;
    reported_full_noted = 0;
}
