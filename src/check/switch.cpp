// The switch of the checking mode, read once when the library is loaded,
// and the mode's memory and lock.
#include "check/check.h"
#include "cancel/defer.h"

#include "frame/frame.h"

int quorv_check_enabled = 0;
HANDLE quorv_check_output = nullptr;
int quorv_check_abort = 0;
DWORD quorv_check_tls = TLS_OUT_OF_INDEXES;
const char *quorv_check_image_low = nullptr;
const char *quorv_check_image_high = nullptr;

namespace {

SRWLOCK check_lock = SRWLOCK_INIT;

// The mode's memory: one reservation, committed as it is handed out.
constexpr size_t MEMORY_RESERVED = 16u << 20;
char *memory_base = nullptr;
size_t memory_used = 0;
size_t memory_committed = 0;
bool setup_done = false;

// "1" (or any value that does not start with 0) switches a setting on.
bool variable_on(const char *name) {
    char value[8];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value && value[0] != '0';
}

HANDLE open_report_file() {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QUORV_CHECK_FILE", path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        return GetStdHandle(STD_ERROR_HANDLE);
    }
    // Appended to, also by other processes: each report is one write at
    // the file's end.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE ? file : GetStdHandle(STD_ERROR_HANDLE);
}

void find_own_image() {
#ifndef QUORV_STATIC
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(&quorv_check_setup), &info, sizeof info) == 0) {
        return;
    }
    const char *base = static_cast<const char *>(info.AllocationBase);
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    quorv_check_image_low = base;
    quorv_check_image_high = base + nt->OptionalHeader.SizeOfImage;
#endif
}

}  // namespace

void quorv_check_setup() {
    if (setup_done) {
        return;
    }
    setup_done = true;
    if (!variable_on("QUORV_CHECK")) {
        return;
    }
    memory_base = static_cast<char *>(VirtualAlloc(nullptr, MEMORY_RESERVED, MEM_RESERVE, PAGE_NOACCESS));
    quorv_check_tls = TlsAlloc();
    if (memory_base == nullptr || quorv_check_tls == TLS_OUT_OF_INDEXES) {
        // Without its records the mode cannot work: the program runs
        // unchecked, and says so.
        HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
        static const char note[] = "quorv check: not available (no memory for its records)\n";
        DWORD written;
        WriteFile(out, note, sizeof note - 1, &written, nullptr);
        return;
    }
    quorv_check_output = open_report_file();
    quorv_check_abort = variable_on("QUORV_CHECK_ABORT") ? 1 : 0;
    find_own_image();
    quorv_check_enabled = 1;
}

void quorv_check_teardown() {
    setup_done = false;
    if (!quorv_check_enabled) {
        return;
    }
    quorv_check_enabled = 0;
    quorv_check_forget_threads();
    quorv_check_forget_graph();
    quorv_check_forget_reports();
    TlsFree(quorv_check_tls);
    quorv_check_tls = TLS_OUT_OF_INDEXES;
    if (quorv_check_output != GetStdHandle(STD_ERROR_HANDLE)) {
        CloseHandle(quorv_check_output);
    }
    quorv_check_output = nullptr;
    VirtualFree(memory_base, 0, MEM_RELEASE);
    memory_base = nullptr;
    memory_used = 0;
    memory_committed = 0;
}

void *quorv_check_memory(size_t bytes) {
    bytes = (bytes + 15) & ~size_t{15};
    if (memory_base == nullptr || bytes > MEMORY_RESERVED - memory_used) {
        return nullptr;
    }
    size_t end = memory_used + bytes;
    if (end > memory_committed) {
        size_t commit = ((end - memory_committed) + 0xffff) & ~size_t{0xffff};
        if (commit > MEMORY_RESERVED - memory_committed) {
            commit = MEMORY_RESERVED - memory_committed;
        }
        if (VirtualAlloc(memory_base + memory_committed, commit, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
            return nullptr;
        }
        memory_committed += commit;
    }
    void *p = memory_base + memory_used;
    memory_used = end;
    return p;
}

void quorv_check_enter(quorv_check_guard *guard) {
    guard->last_error = GetLastError();
    // The mode's lock is held briefly, and a thread moved by an asynchronous
    // cancel while it held it would leave every other thread's hooks
    // waiting for ever: held in a stretch (cancel/defer.h), at whose end a
    // request that came meanwhile is acted on. Only a thread that can still
    // be moved opens one, by its own record: a thread that is ending is not
    // moved, and its record may be on its way to another thread.
    guard->record = quorv_defer_begin();
    AcquireSRWLockExclusive(&check_lock);
}

void quorv_check_leave(quorv_check_guard *guard) {
    ReleaseSRWLockExclusive(&check_lock);
    SetLastError(guard->last_error);
    quorv_defer_end(guard->record);
}
