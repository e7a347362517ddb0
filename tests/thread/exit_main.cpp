// The process's main thread calls pthread_exit after using the library
// (so it has an adopted record): its cleanup handlers and key destructors
// run, and the thread ends while the process goes on. A
// watcher thread checks that and ends the process with the verdict.
#include <pthread.h>
#include <windows.h>
#include <process.h>
#include <stdio.h>

namespace {

pthread_key_t key;
volatile LONG destructor_runs = 0;
volatile LONG destructor_value_ok = 0;
volatile LONG handler_runs = 0;
volatile LONG went_on = 0;
int value;

void destructor(void *v) {
    InterlockedIncrement(&destructor_runs);
    destructor_value_ok = v == &value;
}

void handler(void *) {
    InterlockedIncrement(&handler_runs);
}

unsigned __stdcall watcher(void *main_thread) {
    HANDLE h = static_cast<HANDLE>(main_thread);
    int failures = 0;
    if (WaitForSingleObject(h, 30000) != WAIT_OBJECT_0) {
        fprintf(stderr, "the main thread did not end\n");
        ExitProcess(100);
    }
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    if (code != 7) {
        fprintf(stderr, "exit code %lu, expected 7\n", code);
        ++failures;
    }
    if (destructor_runs != 1 || !destructor_value_ok) {
        fprintf(stderr, "destructor ran %ld times (value ok %ld), expected once\n",
                destructor_runs, destructor_value_ok);
        ++failures;
    }
    if (handler_runs != 1) {
        fprintf(stderr, "cleanup handler ran %ld times, expected once\n", handler_runs);
        ++failures;
    }
    if (went_on != 0) {
        fprintf(stderr, "pthread_exit returned\n");
        ++failures;
    }
    if (failures == 0) {
        printf("main thread pthread_exit: handlers and destructors ran, the thread ended\n");
    }
    fflush(stdout);
    ExitProcess(failures);
    return 0;
}

}  // namespace

int main() {
    if (pthread_key_create(&key, destructor) != 0) {
        return 101;
    }
    pthread_t self = pthread_self();
    if (self == nullptr || pthread_setspecific(key, &value) != 0) {
        return 102;
    }
    HANDLE main_thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
    HANDLE w = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, watcher, main_thread, 0, nullptr));
    if (w == nullptr) {
        return 103;
    }
    pthread_cleanup_push(handler, nullptr);
    pthread_exit(reinterpret_cast<void *>(7));
    went_on = 1;
    pthread_cleanup_pop(0);
    return 104;
}
