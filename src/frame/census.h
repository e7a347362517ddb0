// The census of running threads, for the end of the main thread: when it
// calls pthread_exit (or is cancelled), the process ends as exit(0) ends it
// - atexit handlers, streams flushed, status 0 - once no other thread runs.
//
// Counted: every thread from its thread-attach notification to its
// thread-detach notification, and a thread that pthread_create is starting
// from before the OS thread exists until it runs (its attach may come after
// its creator has ended). Not counted: the main thread, and threads that get
// no notifications (those running before the library was attached, and the
// system's own that skip them). A thread started with CreateThread or
// _beginthreadex counts only once it runs: one started by the last other
// thread just as that thread ends can be missed.
//
// The main thread is the one that attached the library as the program
// started (its first thread). A library loaded later has none: every thread
// that calls pthread_exit then just ends.
#pragma once

#include <windows.h>

// The one entry for the loader's notifications (DllMain) and for the TLS
// callbacks of a static build: reason as those receive it; at_start tells,
// for DLL_PROCESS_ATTACH, whether the library is attached as the program
// starts (for DllMain: its reserved argument is not null).
// REQUIRES: called from within the notification, by the thread it concerns.
void quorv_census_note(DWORD reason, bool at_start);

// pthread_create's part: before it creates the OS thread, one more thread
// is on its way; the new thread, once it runs (or the creator, when the
// start failed), takes that back.
void quorv_census_add_start();
void quorv_census_drop_start();

// A thread of the library's own that must not hold back the main thread's
// end (the checking mode's watcher): no longer counted from here on.
void quorv_census_forget_self();

// Whether the calling thread is the main thread.
bool quorv_census_is_main_thread();

// The end of the main thread, after its cleanup handlers and key
// destructors: waits until no counted thread runs, then exit(0) here, in
// an ordinary thread. A thread that ends the process meanwhile (exit,
// ExitProcess) decides its status; this one is then simply terminated.
// REQUIRES: the calling thread is the main thread and holds no library lock.
[[noreturn]] void quorv_census_end_main();
