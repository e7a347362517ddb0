// The waits of the threads the mode knows, and what they show: a condition
// variable waited on with two mutexes at once, joins that wait for each
// other in a cycle, and the moment when every thread the mode knows sleeps
// in a wait without a deadline, which nothing inside the process can end.
//
// Known threads: every thread quorv started (from its start), the main
// thread (from the library's load with the program), and any other thread
// from its first lock or wait, until its detach: the registry of
// check/held.cpp. A thread that never calls quorv is not known, and may
// well be what would end the waits (it could post a semaphore): it is not
// counted, and a picture may then be drawn that it would have made false.
//
// Every thread's wait is on its record of the mode (waiting_on and the
// rest), set before it sleeps and cleared once it is back. A wait with a
// deadline, or one that another process can end (a named semaphore), is
// recorded for the checks of objects in use but never counts as asleep.
//
// The picture: a thread that begins an untimed wait looks whether every
// known thread is in one; if so it wakes the watcher, a thread of the
// mode's own (made on first need, not counted by the census, so it never
// holds back the end of the process; it holds its library loaded while it
// runs, until it has drawn the picture). The watcher draws the picture only
// once the waits have held still for some hundreds of milliseconds: a wake
// already given but not yet seen by its sleeper (a post just before its
// poster sleeps) changes them within that time. Drawn once per process.
#include "check/check.h"

#include "frame/census.h"
#include "frame/frame.h"

namespace {

// Raised by every change of a wait or of the known threads; REQUIRES: the
// lock.
unsigned long long changes = 0;
bool pictured = false;  // REQUIRES: the lock
// Threads pthread_create has made, or is making, that have not yet begun:
// awake, though not yet known. REQUIRES: the lock.
unsigned starting = 0;
// Known threads in a wait without a deadline. REQUIRES: the lock.
unsigned asleep = 0;
// The watcher has been woken and is looking. REQUIRES: the lock.
bool watcher_busy = false;
// Set once a thread could not be known (the table of threads is full):
// the picture would leave out a thread that may well be awake, and is
// never drawn from then on. REQUIRES: the lock.
bool unknowable = false;

// 0: no watcher; 1: being made; 2: running, suspect_event made; -1: none
// could be made (the picture is then never drawn).
volatile LONG watcher_state = 0;
HANDLE suspect_event = nullptr;
// The image the watcher runs in, held while it runs: a library unloaded
// under it would take its code away.
HMODULE watcher_image = nullptr;

constexpr DWORD STILL_FOR_MS = 200;
constexpr int STILL_LOOKS = 3;

bool asleep_for_ever(const quorv_check_thread *t) {
    return t->waiting_on != nullptr && !t->waiting_timed;
}

// Counted, for the check at every wait; walked, for the watcher's.
// REQUIRES: the lock.
bool all_asleep() {
    return starting == 0 && !unknowable && asleep != 0 && asleep == quorv_check_known();
}

// Whether the watcher must be woken now: every thread asleep, no picture
// drawn, and the watcher not already looking. REQUIRES: the lock.
bool suspected() {
    if (watcher_busy || pictured || !all_asleep()) {
        return false;
    }
    watcher_busy = true;
    return true;
}

bool all_asleep_walked() {
    quorv_check_thread *t = quorv_check_threads();
    if (t == nullptr || starting != 0 || unknowable) {
        return false;
    }
    for (; t != nullptr; t = t->next) {
        if (!asleep_for_ever(t)) {
            return false;
        }
    }
    return true;
}

// The known thread whose record is thread, or null. REQUIRES: the lock.
quorv_check_thread *known_thread(const void *thread) {
    auto *record = static_cast<const quorv_thread_record *>(thread);
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        if (t->record == record && record->generation == t->record_generation) {
            return t;
        }
    }
    return nullptr;
}

void report_thread_of(quorv_check_report *r, const void *thread) {
    quorv_check_thread *t = known_thread(thread);
    if (t != nullptr) {
        quorv_check_report_thread(r, t);
    } else {
        quorv_check_report_text(r, "thread ");
        quorv_check_report_number(r, static_cast<const quorv_thread_record *>(thread)->thread_id);
    }
}

// The wait of t as the reports show it: "waits for: <what>" and "since:
// <site>", the details of a field "thread".
void report_wait(quorv_check_report *r, const quorv_check_thread *t) {
    quorv_check_report_field(r, 4, "waits for");
    if (t->waiting_kind == QUORV_CHECK_THREAD) {
        quorv_check_report_text(r, "the end of thread ");
        report_thread_of(r, t->waiting_on);
    } else {
        quorv_check_report_object(r, t->waiting_kind, t->waiting_on);
        if (t->waiting_with != nullptr) {
            quorv_check_report_text(r, " with ");
            quorv_check_report_object(r, QUORV_CHECK_MUTEX, t->waiting_with);
        }
    }
    quorv_check_report_field(r, 4, "since");
    quorv_check_report_site(r, t->waiting_site);
}

unsigned long long mix(unsigned long long k, const void *p) {
    return ((k ^ reinterpret_cast<size_t>(p)) * 0x100000001b3ull) * 0x9e3779b97f4a7c15ull;
}

// A condition variable's waiters are meant to share one mutex: whichever
// a signaller holds, the other waiters' predicate is not under it.
void check_cond_mutexes(quorv_check_thread *self) {
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        if (t == self || t->waiting_on != self->waiting_on || t->waiting_kind != QUORV_CHECK_COND ||
            t->waiting_with == self->waiting_with) {
            continue;
        }
        const void *a = t->waiting_with < self->waiting_with ? t->waiting_with : self->waiting_with;
        const void *b = t->waiting_with < self->waiting_with ? self->waiting_with : t->waiting_with;
        if (quorv_check_first_time(mix(mix(mix(6, self->waiting_on), a), b))) {
            quorv_check_report r;
            quorv_check_report_begin(&r, "condition variable waited on with two mutexes at once");
            quorv_check_report_field(&r, 2, "object");
            quorv_check_report_object(&r, QUORV_CHECK_COND, self->waiting_on);
            const quorv_check_thread *pair[2] = {t, self};
            for (const quorv_check_thread *w : pair) {
                quorv_check_report_field(&r, 2, "thread");
                quorv_check_report_thread(&r, w);
                report_wait(&r, w);
            }
            quorv_check_report_end(&r);
        }
        return;
    }
}

// A join closes a cycle when the thread it waits for waits, through joins,
// for the caller. The steps are bounded by the threads known, so a cycle
// that does not pass through the caller ends the walk too.
void check_join_cycle(quorv_check_thread *self) {
    if (self->record == nullptr) {
        return;
    }
    unsigned known = 0;
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        ++known;
    }
    const void *target = self->waiting_on;
    unsigned long long key = mix(7, self->waiting_site);
    for (unsigned step = 0; step < known; ++step) {
        if (target == self->record) {
            break;
        }
        quorv_check_thread *t = known_thread(target);
        if (t == nullptr || t->waiting_kind != QUORV_CHECK_THREAD || t->waiting_on == nullptr) {
            return;
        }
        key = mix(key, t->waiting_site);
        target = t->waiting_on;
    }
    if (target != self->record || !quorv_check_first_time(key)) {
        return;
    }
    quorv_check_report r;
    quorv_check_report_begin(&r, "threads join each other: none of the joins can end");
    const quorv_check_thread *t = self;
    for (unsigned step = 0; step < known && t != nullptr; ++step) {
        quorv_check_report_field(&r, 2, "thread");
        quorv_check_report_thread(&r, t);
        report_wait(&r, t);
        t = known_thread(t->waiting_on);
        if (t == self) {
            break;
        }
    }
    quorv_check_report_end(&r);
}

// Who holds object, as far as the held sets tell: details of a field
// "thread" of the picture.
void report_holders(quorv_check_report *r, const void *object) {
    bool any = false;
    for (quorv_check_thread *t = quorv_check_threads(); t != nullptr; t = t->next) {
        quorv_check_held *h = quorv_check_holds(t, object);
        if (h != nullptr) {
            any = true;
            quorv_check_report_field(r, 4, h->kind == QUORV_CHECK_RWLOCK_READ ? "read lock held by"
                                                                              : "held by");
            quorv_check_report_thread(r, t);
            quorv_check_report_field(r, 6, "taken at");
            quorv_check_report_site(r, h->site);
        }
    }
    if (!any) {
        quorv_check_report_field(r, 4, "held by");
        quorv_check_report_text(r, "no thread the check knows of");
    }
}

// The picture, oldest known thread first. REQUIRES: the lock; all_asleep().
void draw_picture() {
    quorv_check_report r;
    quorv_check_report_begin(&r, "every thread waits, and none of the waits can end");
    quorv_check_thread *oldest = quorv_check_threads();
    while (oldest->next != nullptr) {
        oldest = oldest->next;
    }
    for (quorv_check_thread *t = oldest; t != nullptr; t = t->prev) {
        quorv_check_report_field(&r, 2, "thread");
        quorv_check_report_thread(&r, t);
        report_wait(&r, t);
        switch (t->waiting_kind) {
        case QUORV_CHECK_MUTEX:
        case QUORV_CHECK_RWLOCK_READ:
        case QUORV_CHECK_RWLOCK_WRITE:
        case QUORV_CHECK_SPIN:
            report_holders(&r, t->waiting_on);
            break;
        case QUORV_CHECK_THREAD:
            break;  // that thread's own wait is in the picture
        default:
            // A condition variable, a semaphore, a barrier: any thread
            // could end the wait, and every thread known waits.
            quorv_check_report_field(&r, 4, "woken by");
            quorv_check_report_text(&r, "nobody: every thread the check knows waits");
            break;
        }
    }
    quorv_check_report_end(&r);
}

DWORD WINAPI watch(void *) {
    // The mode's own thread is no thread of the program's: the main
    // thread's end does not wait for it.
    quorv_census_forget_self();
    quorv_check_guard guard;
    for (;;) {
        WaitForSingleObject(suspect_event, INFINITE);
        // Busy from the wake until it finds a thread awake: the threads
        // that find every thread asleep meanwhile need not wake it again.
        quorv_check_enter(&guard);
        for (;;) {
            unsigned long long seen = changes;
            if (pictured || !all_asleep_walked()) {
                watcher_busy = false;
                break;
            }
            bool still = true;
            for (int look = 0; still && look < STILL_LOOKS; ++look) {
                quorv_check_leave(&guard);
                Sleep(STILL_FOR_MS);
                quorv_check_enter(&guard);
                still = changes == seen && all_asleep_walked();
            }
            if (still) {
                pictured = true;
                draw_picture();
                quorv_check_leave(&guard);
                FreeLibraryAndExitThread(watcher_image, 0);
            }
        }
        quorv_check_leave(&guard);
    }
}

// Outside the lock: making a thread is no step to take under it.
void wake_watcher() {
    if (watcher_state == 0 && InterlockedCompareExchange(&watcher_state, 1, 0) == 0) {
        suspect_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE thread = nullptr;
        if (suspect_event != nullptr &&
            GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<const char *>(&watch), &watcher_image)) {
            thread = CreateThread(nullptr, 64 * 1024, watch, nullptr,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (thread == nullptr) {
                FreeLibrary(watcher_image);
            }
        }
        if (thread == nullptr) {
            InterlockedExchange(&watcher_state, -1);
            return;
        }
        CloseHandle(thread);
        InterlockedExchange(&watcher_state, 2);
    }
    // One being made looks for itself as it starts.
    if (watcher_state == 2) {
        SetEvent(suspect_event);
    }
}

}  // namespace

void quorv_check_thread_starting() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    ++starting;
    ++changes;
    quorv_check_leave(&guard);
}

void quorv_check_thread_start_failed() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    --starting;
    ++changes;
    quorv_check_leave(&guard);
}

// Also for the main thread at load, which no pthread_create counted.
void quorv_check_thread_begin() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_remember_record(self, guard.record);
    }
    if (guard.record != nullptr && (guard.record->flags & QUORV_RECORD_ADOPTED) == 0 &&
        starting != 0) {
        --starting;
    }
    ++changes;
    quorv_check_leave(&guard);
}

void quorv_check_thread_gone() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    ++changes;
    bool suspect = suspected();
    quorv_check_leave(&guard);
    if (suspect) {
        wake_watcher();
    }
}

void quorv_check_wait_begin(const void *object, quorv_check_kind kind, void *site,
                            const void *with, bool timed) {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    bool suspect = false;
    quorv_check_thread *self = quorv_check_self();
    if (self != nullptr) {
        quorv_check_remember_record(self, guard.record);
        quorv_check_wait_forget(self);
        asleep += timed ? 0 : 1;
        self->waiting_on = object;
        self->waiting_kind = kind;
        self->waiting_site = quorv_check_outer_site(site);
        self->waiting_with = with;
        self->waiting_timed = timed;
        ++changes;
        if (kind == QUORV_CHECK_COND) {
            check_cond_mutexes(self);
        } else if (kind == QUORV_CHECK_THREAD) {
            check_join_cycle(self);
        }
        suspect = !timed && suspected();
    }
    quorv_check_leave(&guard);
    if (suspect) {
        wake_watcher();
    }
}

void quorv_check_wait_end() {
    quorv_check_guard guard;
    quorv_check_enter(&guard);
    auto *self = static_cast<quorv_check_thread *>(TlsGetValue(quorv_check_tls));
    if (self != nullptr) {
        quorv_check_wait_forget(self);
    }
    quorv_check_leave(&guard);
}

void quorv_check_wait_forget(quorv_check_thread *self) {
    if (self->waiting_on == nullptr) {
        return;
    }
    asleep -= self->waiting_timed ? 0 : 1;
    self->waiting_on = nullptr;
    self->waiting_with = nullptr;
    ++changes;
}

void quorv_check_thread_unknown() {
    unknowable = true;
}

void quorv_check_forget_waits() {
    unknowable = false;
    watcher_busy = false;
    changes = 0;
    pictured = false;
    starting = 0;
    asleep = 0;
}
