// A DLL of a user's own that links the static library and has its own
// DllMain: the library must be ready by the time DllMain runs, and must
// not add to what the DLL exports. Used by static_start.
#include <pthread.h>
#include <windows.h>

#include "frame/frame.h"

namespace {

int ready_at_dll_main = 0;
pthread_key_t key;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        ready_at_dll_main = quorv_library_ready == 1 && pthread_self() != nullptr &&
                            pthread_mutex_lock(&m) == 0 && pthread_mutex_unlock(&m) == 0 &&
                            pthread_mutex_destroy(&m) == 0;
    }
    return TRUE;
}

extern "C" __declspec(dllexport) int host_ready_at_dll_main() {
    return ready_at_dll_main;
}

extern "C" __declspec(dllexport) int host_key_create(void (*destructor)(void *)) {
    return pthread_key_create(&key, destructor);
}

extern "C" __declspec(dllexport) int host_store(void *value) {
    return pthread_setspecific(key, value);
}
