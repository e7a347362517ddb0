/*
 * What the programs of the checking mode's suite share. A fault that leaves
 * threads asleep for ever has the process ended, once its report is
 * written, by a thread the library never sees.
 */
#ifndef FAULT_PROGRAM_H
#define FAULT_PROGRAM_H

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* The reports in the report file so far. */
static inline int fault_reports_written(void) {
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QUORV_CHECK_FILE", path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        return 0;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    static char text[1 << 16];
    DWORD got = 0;
    ReadFile(file, text, sizeof text - 1, &got, NULL);
    CloseHandle(file);
    text[got] = '\0';
    int reports = 0;
    for (const char *at = text; (at = strstr(at, "quorv check: ")) != NULL; ++at) {
        reports += at == text || at[-1] == '\n';
    }
    return reports;
}

static volatile LONG fault_reports_awaited;

/* A thread the library never sees (no call of quorv's), so that it is not
   one of the threads the check counts: it ends the process once the
   reports awaited are written, or with status 4 when they do not come. */
static DWORD WINAPI fault_ender(void *arg) {
    (void)arg;
    for (int i = 0; i < 600; ++i) {
        Sleep(100);
        /* Terminated, not exited: no handler of the program's runs, nor
           the library's detach, while its threads sleep where they are. */
        if (fault_reports_written() >= fault_reports_awaited) {
            TerminateProcess(GetCurrentProcess(), 0);
        }
    }
    TerminateProcess(GetCurrentProcess(), 4);
    return 0;
}

static inline void fault_end_after_reports(int reports) {
    fault_reports_awaited = reports;
    HANDLE h = CreateThread(NULL, 0, fault_ender, NULL, 0, NULL);
    if (h == NULL) {
        ExitProcess(5);
    }
    CloseHandle(h);
}

static inline pthread_t fault_start(void *(*routine)(void *), void *arg) {
    pthread_t t;
    if (pthread_create(&t, NULL, routine, arg) != 0) {
        fprintf(stderr, "pthread_create failed\n");
        exit(2);
    }
    return t;
}


#endif
