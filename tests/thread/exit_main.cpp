// A program whose main thread ends with pthread_exit (or is cancelled)
// while other threads still run; test_exit_main runs it once per scenario
// (the first argument) and checks its output and exit status. What it
// writes goes to stdout unflushed, so only an orderly exit shows it.
//
// Scenarios:
//   created      a pthread_create thread outlives main, and eight detached
//                ones are created just before main's pthread_exit
//   burst        main, without a record, creates a thread and ends at once
//   foreign      the same with _beginthreadex threads
//   cancelled    main is cancelled instead of calling pthread_exit
//   exit         the outliving thread calls exit(3) while main waits
//   alone        no other thread
//   bare         main never used the library before its pthread_exit
#include <pthread.h>
#include <windows.h>
#include <process.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int extra_threads = 8;

const char *scenario = "";
pthread_key_t key;
int value;
HANDLE main_done;            // set by main's key destructor, its last act
HANDLE outliver_running;     // set once the outliving thread runs
HANDLE extra_running;        // semaphore: one unit per started extra thread
volatile LONG finished = 0;  // extra threads that got to their end
int extras_started = 0;

bool is(const char *name) {
    return strcmp(scenario, name) == 0;
}

void at_exit() {
    printf("atexit: %ld of %d extra threads finished\n", finished, extras_started);
}

void handler(void *) {
    printf("main's cleanup handler\n");
}

void destructor(void *v) {
    printf("main's key destructor%s\n", v == &value ? "" : " (wrong value)");
    SetEvent(main_done);
}

// Outlives main: ends only well after main has run its destructors.
void outlive() {
    SetEvent(outliver_running);
    WaitForSingleObject(main_done, 30000);
    Sleep(200);
    if (is("exit")) {
        printf("the last thread calls exit(3)\n");
        exit(3);
    }
    printf("the last thread ends\n");
}

void *outlive_created(void *) {
    outlive();
    return reinterpret_cast<void *>(5);
}

unsigned __stdcall outlive_foreign(void *) {
    outlive();
    return 5;
}

void extra_work() {
    ReleaseSemaphore(extra_running, 1, nullptr);
    Sleep(100);
    InterlockedIncrement(&finished);
}

void *extra_created(void *) {
    extra_work();
    return nullptr;
}

unsigned __stdcall extra_foreign(void *) {
    extra_work();
    return 0;
}

// A _beginthreadex thread counts once it runs: this waits for that.
bool start_foreign(unsigned(__stdcall *fn)(void *), HANDLE running) {
    uintptr_t thread = _beginthreadex(nullptr, 0, fn, nullptr, 0, nullptr);
    if (thread == 0) {
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return WaitForSingleObject(running, 30000) == WAIT_OBJECT_0;
}

int fail(const char *what) {
    printf("setup failed: %s\n", what);
    fflush(stdout);
    return 100;
}

}  // namespace

int main(int argc, char **argv) {
    scenario = argc > 1 ? argv[1] : "";
    main_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    outliver_running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    extra_running = CreateSemaphoreA(nullptr, 0, extra_threads, nullptr);
    if (atexit(at_exit) != 0) {
        return fail("atexit");
    }
    if (is("bare")) {
        // No record, so no handler and no destructor: the thread waits on
        // a thread it started (and saw running) itself.
        SetEvent(main_done);
        if (!start_foreign(outlive_foreign, outliver_running)) {
            return fail("thread");
        }
        pthread_exit(reinterpret_cast<void *>(7));
    }
    if (is("burst")) {
        // Straight from creation to the end: the thread may not have run
        // yet, and main has no record, so nothing delays its end.
        pthread_t t;
        if (pthread_create(&t, nullptr, extra_created, nullptr) != 0) {
            return fail("extra thread");
        }
        extras_started = 1;
        pthread_exit(reinterpret_cast<void *>(7));
    }
    if (pthread_key_create(&key, destructor) != 0 || pthread_setspecific(key, &value) != 0) {
        return fail("key");
    }
    pthread_t t;
    if (is("created") || is("cancelled") || is("exit")) {
        if (pthread_create(&t, nullptr, outlive_created, nullptr) != 0) {
            return fail("thread");
        }
    } else if (is("foreign")) {
        if (!start_foreign(outlive_foreign, outliver_running)) {
            return fail("thread");
        }
    } else if (!is("alone")) {
        return fail("no such scenario");
    }
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (int i = 0; i < extra_threads; ++i) {
        // Created just before the end: none may have run yet.
        if (is("created") && pthread_create(&t, &detached, extra_created, nullptr) != 0) {
            return fail("extra thread");
        }
        if (is("foreign") && !start_foreign(extra_foreign, extra_running)) {
            return fail("extra thread");
        }
        if (is("created") || is("foreign")) {
            ++extras_started;
        }
    }
    pthread_attr_destroy(&detached);

    pthread_cleanup_push(handler, nullptr);
    if (is("cancelled")) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    } else {
        pthread_exit(reinterpret_cast<void *>(7));
    }
    pthread_cleanup_pop(0);
    printf("main went on\n");
    return 101;
}
