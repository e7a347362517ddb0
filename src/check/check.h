// The checking mode: with QUORV_CHECK=1 in the environment when the library
// is loaded, every lock and unlock of a mutex, read-write lock or spin lock
// is recorded beside the primitive - what each thread holds, and in which
// order locks are taken - and a fault the records show (an order that can
// deadlock, a misuse) is reported in the program's own run. Off, a lock path
// pays one predictable branch on quorv_check_enabled.
//
// Records (all in memory of the mode's own, reserved when it is switched
// on, so that no C runtime heap is used on a lock path and the memory is
// bounded; a full table is said once in the report and then degrades to
// "not everything kept", never to a failure of the program's call):
//   quorv_check_thread   one per thread that has used a lock since the mode
//                        was on, quorv's threads or not; on the registry
//                        from its first hook until the thread's detach
//   quorv_check_held     an entry of a thread's held set: one object the
//                        thread holds now, with its count of holds
//   nodes and edges      the lock-order graph (check/order.cpp)
//
// Lock order: quorv_check_enter's lock is a leaf among the library's locks.
// Nothing of the library is locked under it except quorv_spare_lock (a
// thread's name, copied for a report); no hook is ever called with it held.
//
// Hooks are called by the primitives only when QUORV_CHECK_ON, outside the
// primitive's own protocol: before a lock attempt (so that an edge is in
// the graph before the thread can block), after it, before an unlock
// gives an object back, and around a destroy. An object is named by the
// address of the program's word (pthread_mutex_t and so on), which is
// what the program knows it by; a destroy ends the object's node, and the
// next object made at the address is another node.
#pragma once

#include <windows.h>
#include <stddef.h>

struct quorv_thread_record;
struct quorv_check_thread;

// 1 when the mode is on. Written once, at the library's process attach,
// before any thread can use a lock; read unlocked everywhere after.
extern int quorv_check_enabled;

#define QUORV_CHECK_ON (__builtin_expect(quorv_check_enabled != 0, 0))

// The call site of an exported function: its return address, in the
// program's code. Valid only in the exported function itself.
#define QUORV_CHECK_SITE (__builtin_return_address(0))

// What kind of object, and for a read-write lock which side. The locks
// come first; the others are only waited on or destroyed. A thread's
// object is its pthread_t (a join waits for it).
enum quorv_check_kind : unsigned char {
    QUORV_CHECK_MUTEX = 1,
    QUORV_CHECK_RWLOCK_WRITE = 2,
    QUORV_CHECK_RWLOCK_READ = 3,
    QUORV_CHECK_SPIN = 4,
    QUORV_CHECK_COND = 5,
    QUORV_CHECK_SEMAPHORE = 6,
    QUORV_CHECK_BARRIER = 7,
    QUORV_CHECK_THREAD = 8,
};

// How a lock is attempted. A trylock never waits, so it adds no edge into
// the object it tries (it cannot be what closes a deadlock); once it has
// taken the object, the object is held like any other, and edges out of
// it count. A timed lock counts as a blocking one: the order is as wrong,
// only the deadlock ends with the deadline.
enum quorv_check_how : unsigned char {
    QUORV_CHECK_BLOCKING = 0,
    QUORV_CHECK_ATTEMPT = 1,
    QUORV_CHECK_TIMED = 2,
};

// Reads the switch and, when on, reserves the mode's memory. Called at
// every process attach; only the first call after a teardown reads
// anything.
void quorv_check_setup();
// At process detach, before the detaching thread's own release, when no
// other thread runs in the library any more (or the exit has ended them,
// perhaps inside a hook): the mode is switched off and gives back its
// slot, its memory and its file.
void quorv_check_teardown();

// ---------------------------------------------------------------- hooks
// object: the program's word. site: the call site in the program (see
// QUORV_CHECK_SITE); a site inside the library itself (a C11 function
// over a POSIX one) is replaced, in the DLL, by the first caller outside.

// Before an attempt to take object: the edges from everything the caller
// holds to object (not for a trylock, nor when the caller holds object
// already: a recursive or read re-entry adds no edge).
void quorv_check_lock_begin(const void *object, quorv_check_kind kind, quorv_check_how how,
                            void *site);
// After the attempt: taken says whether the caller now holds object (a
// robust mutex's EOWNERDEAD is taken). A hold already listed is counted.
void quorv_check_lock_end(const void *object, quorv_check_kind kind, quorv_check_how how,
                          void *site, bool taken);
// Before object is given back by an unlock (the condition wait's release
// too): one hold of the caller's, if it has any, is dropped.
void quorv_check_unlock(const void *object, quorv_check_kind kind, void *site);
// Before the program makes an object at object (an init): whatever was
// there before is gone, destroyed or not (memory freed and used again), so
// its node ends.
void quorv_check_made(const void *object);
// Around a destroy of object; destroyed says whether it succeeded, and
// then object's node ends.
void quorv_check_destroy_begin(const void *object, quorv_check_kind kind, void *site);
void quorv_check_destroy_end(const void *object, quorv_check_kind kind, bool destroyed);
// A lock's destroy between the two: destroy(object) gives 0 once it has
// destroyed it.
template <typename Object, typename Destroy>
int quorv_check_destroying(Object *object, quorv_check_kind kind, void *site, Destroy destroy) {
    quorv_check_destroy_begin(object, kind, site);
    int rc = destroy(object);
    quorv_check_destroy_end(object, kind, rc == 0);
    return rc;
}
// At the calling thread's detach, the last the library sees of it: a
// thread that ends holding locks is reported, and its record of the mode
// is dropped. A thread's end at process detach is the process's: the mode
// is off by then (quorv_check_teardown comes first).
void quorv_check_thread_end();

// A thread quorv starts is known from its start (pthread_create's part:
// thread_starting before the thread exists, thread_start_failed when it
// never will; the thread's own: thread_begin), and so is the main thread
// from the library's load with the program: a known thread that is not in
// a wait is awake, whatever it does.
void quorv_check_thread_starting();
void quorv_check_thread_start_failed();
void quorv_check_thread_begin();

// The calling thread begins, or ends, a wait on object that may sleep (a
// lock held elsewhere, a condition wait with the mutex `with`, a join, a
// semaphore, a barrier). timed: it has a deadline, or may be ended from
// outside the process; such a wait never makes the picture of waits that
// nothing can end (check/waits.cpp), but is seen by the checks of objects
// in use. Checks at the beginning: two mutexes on one condition variable,
// a cycle of joins.
void quorv_check_wait_begin(const void *object, quorv_check_kind kind, void *site,
                            const void *with, bool timed);
// wait_end is also called where a wait may not have begun (the unwinder).
void quorv_check_wait_end();
// A thread that ends, or leaves a wait by a jump (a cancellation acted on
// inside it), is in no wait any more. REQUIRES: the lock.
void quorv_check_wait_forget(quorv_check_thread *self);

// A join of the caller itself (refused with EDEADLK).
void quorv_check_join_self(void *site);

// ---------------------------------------------------------------- records
constexpr unsigned QUORV_CHECK_HELD_MAX = 32;
constexpr unsigned QUORV_CHECK_NO_NODE = 0xffffffffu;

struct quorv_check_held {
    const void *object;
    quorv_check_kind kind;    // for a read-write lock, the side held
    unsigned count;           // holds; a recursive mutex or read lock taken again
    unsigned node;            // its node in the graph, or QUORV_CHECK_NO_NODE
    unsigned node_generation; // the node's generation when it was taken
    void *site;               // where the first of the holds was taken
};

struct quorv_check_thread {
    quorv_check_thread *next;   // the registry (quorv_check_threads); REQUIRES: the lock
    quorv_check_thread *prev;
    DWORD thread_id;
    // The thread's record when it has one, for its name; a record names a
    // thread only together with its generation.
    quorv_thread_record *record;
    LONG record_generation;
    // The held set, the oldest first. Changed only by the thread itself;
    // REQUIRES: the lock for any change and for every reader but the
    // thread itself.
    quorv_check_held held[QUORV_CHECK_HELD_MAX];
    unsigned held_count;
    // Holds taken while the set was full, so not in it: as many unlocks
    // of objects not in the set are theirs, not misuse.
    unsigned held_unkept;
    // The wait the thread is in (quorv_check_wait_begin), or null; set
    // and cleared by the thread itself. REQUIRES: the lock.
    const void *waiting_on;
    quorv_check_kind waiting_kind;
    bool waiting_timed;
    const void *waiting_with;   // a condition wait's mutex
    void *waiting_site;
};

// ---------------------------------------------------------------- the lock
// The mode's one lock, around every record above. It is held in a stretch
// (cancel/defer.h): the thread is not moved by an asynchronous cancel, and
// a request that comes meanwhile is acted on as the lock is let go. The
// thread's last error is kept: the hooks run inside calls that must not
// change it. record: the caller's record while it may still be cancelled,
// else null.
struct quorv_check_guard {
    quorv_thread_record *record;
    DWORD last_error;
};
void quorv_check_enter(quorv_check_guard *guard);
void quorv_check_leave(quorv_check_guard *guard);

// The calling thread's record of the mode, made on first use; null only
// when the table of threads is full (said once). REQUIRES: the lock.
quorv_check_thread *quorv_check_self();
// The thread's record of quorv, for its name and its identity (a record
// names a thread together with its generation), once it has one.
// REQUIRES: the lock.
void quorv_check_remember_record(quorv_check_thread *self, quorv_thread_record *record);
// The registry of threads, for a walk, and its length. REQUIRES: the lock.
quorv_check_thread *quorv_check_threads();
unsigned quorv_check_known();
// The entry of thread's held set for object, or null.
// REQUIRES: the lock, or thread is the caller's own.
quorv_check_held *quorv_check_holds(quorv_check_thread *thread, const void *object);

// Misuse the held sets show (check/misuse.cpp), from the hooks above.
// REQUIRES: the lock.
// An unlock of object by self, which holds none of it.
void quorv_check_unlock_not_held(quorv_check_thread *self, const void *object, void *site);
// A lock of object (kind: the side asked for) by self, which holds it
// already (held): whether that lock waits for self for ever, and is
// reported.
bool quorv_check_relock(quorv_check_thread *self, const quorv_check_held *held,
                        const void *object, quorv_check_kind kind, void *site);
// self ends: the locks it still holds.
void quorv_check_end_holding(quorv_check_thread *self);
// A known thread is gone: the others may now all be asleep for ever.
// Not under the lock.
void quorv_check_thread_gone();
// A thread the table of threads has no room for: since it cannot be known,
// no picture of waits is drawn from then on. REQUIRES: the lock.
void quorv_check_thread_unknown();

// The site to name for a call: site itself, or when it lies inside the
// library's own DLL the first return address on the stack outside it.
void *quorv_check_outer_site(void *site);

// ---------------------------------------------------------------- reports
// A report is one block, written in one WriteFile to the report file
// (QUORV_CHECK_FILE, appended to) or standard error:
//   quorv check: <title>
//     <field>: <value>
//     ...
// Fields are indented two spaces, a field's own details four. Each
// finding is reported once: quorv_check_first_time tells whether a key
// (made by the caller from what identifies the finding) is new. With
// QUORV_CHECK_ABORT=1, quorv_check_report_end ends the process after the
// report (exit code 3, as abort's): it does not return then.
// Built on the caller's stack; the C runtime is never called. REQUIRES:
// the lock, from begin to end.
constexpr size_t QUORV_CHECK_REPORT_MAX = 4096;
struct quorv_check_report {
    size_t length;
    bool truncated;
    char text[QUORV_CHECK_REPORT_MAX];
};

bool quorv_check_first_time(unsigned long long key);
void quorv_check_report_begin(quorv_check_report *r, const char *title);
// A line "<indent spaces><name>: " to which the appends below add.
void quorv_check_report_field(quorv_check_report *r, unsigned indent, const char *name);
void quorv_check_report_text(quorv_check_report *r, const char *text);
void quorv_check_report_number(quorv_check_report *r, unsigned long long value);
void quorv_check_report_hex(quorv_check_report *r, unsigned long long value);
// "mutex 0x0061fe1c", "rwlock 0x... (read)", "spin lock 0x...".
void quorv_check_report_object(quorv_check_report *r, quorv_check_kind kind, const void *object);
// "quorv.dll+0x1a2b" or "program.exe+0x1234": the image's base name and
// the offset from its base of the call instruction (the return address
// less one), or the bare address outside any image.
void quorv_check_report_site(quorv_check_report *r, void *site);
// '1234 "name"': the thread id, and its name where quorv knows one.
void quorv_check_report_thread(quorv_check_report *r, const quorv_check_thread *thread);
// The same from a copy: a thread named earlier may have ended since.
void quorv_check_report_thread_as(quorv_check_report *r, DWORD thread_id, const char *name);
// The thread's name now (empty when it has none), into name[QUORV_THREAD_NAME_MAX].
void quorv_check_thread_name(const quorv_check_thread *thread, char *name);
void quorv_check_report_end(quorv_check_report *r);
// A note said once per process, for a table that is full ("not all edges
// kept"): flag is the caller's own word, 0 until the note is written.
void quorv_check_note_once(LONG *flag, const char *title, const char *what);

// ---------------------------------------------------------------- the graph
// Lock-order graph (check/order.cpp). REQUIRES: the lock for all.
// The node of object's current incarnation, made when make and absent:
// QUORV_CHECK_NO_NODE when absent and not made (or the table is full).
unsigned quorv_check_node(const void *object, quorv_check_kind kind, bool make,
                          unsigned *generation);
// The edge "held from while taking to" by the calling thread; a new edge
// that closes a cycle is reported, once.
void quorv_check_order_edge(quorv_check_thread *self, const quorv_check_held *from,
                            unsigned to, unsigned to_generation, const void *to_object,
                            quorv_check_kind to_kind, void *to_site);
// object's node ends (a destroy): its edges go, and the address is free
// for a new node.
void quorv_check_node_end(const void *object);

// The mode's own memory: zeroed pages, bounded, given back only by the
// teardown. Null when the reservation failed. REQUIRES: the lock, or setup.
void *quorv_check_memory(size_t bytes);
// The teardown's part in each file: its tables, which lie in that memory,
// are forgotten.
void quorv_check_forget_threads();
void quorv_check_forget_graph();
void quorv_check_forget_reports();
void quorv_check_forget_waits();

// ---------------------------------------------------------------- the switch
// Set with quorv_check_enabled, once; read by the report writer.
extern HANDLE quorv_check_output;     // the report file, or standard error
extern int quorv_check_abort;         // QUORV_CHECK_ABORT=1
extern DWORD quorv_check_tls;         // the slot of the calling thread's quorv_check_thread
// The library's own image in the DLL build ([low, high)); empty when the
// library is linked into the program, whose code it cannot tell from its own.
extern const char *quorv_check_image_low;
extern const char *quorv_check_image_high;
