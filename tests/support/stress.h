// Shared by the tests that race the end of an object's life against the
// threads still leaving their calls on it. They use the public interface
// only, so they hold whatever the waiting inside the library looks like.
//
//   watchdog   turns a hang into a failed run within a bound, instead of
//              a test that holds CI for its whole timeout;
//   preemptor  suspends chosen threads for short random spells, so every
//              window between two steps of a call is sometimes long;
//   scribbler  takes freed memory back at once, fills it with a pattern
//              and later reports whether anyone wrote to it meanwhile;
//   crew       runs rounds of a game on persistent threads, one fresh
//              object per round, the round's start and end signalled
//              with Win32 events (nothing of the library's own).
//
// Workers record what they saw (faults); only the main thread asserts.
#pragma once

#include "quorv_test.h"
#include "test_clock.h"

#include <doctest.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qs {

// Small xorshift: no shared state, no runtime rand().
inline unsigned next_random(unsigned *state) {
    unsigned x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

inline long long ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline long long ticks_per_second() {
    static const long long f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return q.QuadPart;
    }();
    return f;
}

inline double ms_between(long long from, long long to) {
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(ticks_per_second());
}

// Busy for about us microseconds, yielding the processor as it goes.
inline void pause_us(unsigned us) {
    long long end = ticks() + static_cast<long long>(us) * ticks_per_second() / 1000000;
    while (ticks() < end) {
        SwitchToThread();
    }
}

// An absolute deadline ms from now on the system clock (negative: past).
inline timespec deadline_in(long long ms) {
    return qt::deadline_in_ms(ms);
}

// Milliseconds from now to an absolute deadline (negative once past).
inline long long ms_until(const timespec &deadline) {
    return -qt::ns_past(deadline) / qt::NS_PER_MS;
}

// A time bound shared by several waits in a row: each may use what is
// left, so a row that fails fails once, not once per wait.
class budget {
public:
    explicit budget(DWORD ms) : end_(GetTickCount64() + ms) {}
    DWORD left() const {
        ULONGLONG now = GetTickCount64();
        return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
    }

private:
    ULONGLONG end_;
};

// What went wrong in worker threads: a count, and the first description.
struct faults {
    volatile LONG count = 0;
    volatile LONG described = 0;
    char first[200] = {};

    void note(const char *format, ...) {
        InterlockedIncrement(&count);
        if (InterlockedExchange(&described, 1) == 0) {
            va_list args;
            va_start(args, format);
            vsnprintf(first, sizeof first, format, args);
            va_end(args);
        }
    }
    // For CHECK_MESSAGE on the main thread.
    const char *what() const { return count == 0 ? "" : first; }
};

// Ends the process with exit code 3 when not disarmed within the bound.
// Threads stuck inside the library still use the objects of the run, so
// nothing can be torn down in order: the message is the report.
class watchdog {
public:
    volatile LONG progress = 0;  // rounds done, for the message

    watchdog(const char *what, DWORD ms) : what_(what), ms_(ms) {
        disarm_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
    }
    ~watchdog() {
        SetEvent(disarm_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(disarm_);
    }
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;

private:
    static DWORD WINAPI run(void *arg) {
        auto *w = static_cast<watchdog *>(arg);
        if (WaitForSingleObject(w->disarm_, w->ms_) != WAIT_OBJECT_0) {
            fprintf(stderr, "HANG: %s did not finish within %lu s (%ld rounds done)\n", w->what_,
                    static_cast<unsigned long>(w->ms_ / 1000), static_cast<long>(w->progress));
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    const char *what_;
    DWORD ms_;
    HANDLE disarm_;
    HANDLE thread_;
};

// Suspends one of its threads at a random moment for a random spell of
// up to max_us, then lets it go, over and over. A suspension is only a
// long preemption, so a correct program cannot tell it from a busy
// machine; a thread caught between two steps of a call holds that window
// open while the others run on. Threads must outlive the preemptor.
class preemptor {
public:
    explicit preemptor(unsigned max_us = 1500) : max_us_(max_us) {}
    ~preemptor() {
        stop();
        for (LONG i = 0; i < count_; ++i) {
            CloseHandle(threads_[i]);
        }
    }
    preemptor(const preemptor &) = delete;
    preemptor &operator=(const preemptor &) = delete;

    // Called by each thread to be preempted, about itself.
    void enlist() {
        HANDLE h = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                             THREAD_SUSPEND_RESUME, FALSE, 0)) {
            return;
        }
        LONG slot = InterlockedIncrement(&reserved_) - 1;
        if (slot >= MAX_THREADS) {
            CloseHandle(h);
            return;
        }
        threads_[slot] = h;
        InterlockedIncrement(&count_);
    }
    void start() {
        if (thread_ == nullptr) {
            thread_ = CreateThread(nullptr, 0, run, this, 0, nullptr);
        }
    }
    void stop() {
        if (thread_ != nullptr) {
            InterlockedExchange(&stop_, 1);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
    }
    LONG pauses() const { return pauses_; }

private:
    static constexpr LONG MAX_THREADS = 64;

    // Between suspend and resume it calls nothing that takes a lock in
    // the process: the suspended thread may hold the heap's or stdio's.
    static DWORD WINAPI run(void *arg) {
        auto *p = static_cast<preemptor *>(arg);
        unsigned rng = 0x9E3779B9u;
        while (p->stop_ == 0) {
            LONG n = p->count_;
            if (n == 0) {
                Sleep(1);
                continue;
            }
            HANDLE victim = p->threads_[next_random(&rng) % static_cast<unsigned>(n)];
            if (SuspendThread(victim) != static_cast<DWORD>(-1)) {
                pause_us(next_random(&rng) % p->max_us_);
                ResumeThread(victim);
                InterlockedIncrement(&p->pauses_);
            }
            pause_us(next_random(&rng) % 200);
        }
        return 0;
    }

    unsigned max_us_;
    HANDLE threads_[MAX_THREADS] = {};
    volatile LONG reserved_ = 0;
    volatile LONG count_ = 0;
    volatile LONG stop_ = 0;
    volatile LONG pauses_ = 0;
    HANDLE thread_ = nullptr;
};

// The memory of objects just freed, taken back at once. The heap hands a
// block of the size just freed straight back, so blocks of every small
// size recapture whatever the library freed too, its records included.
// Each round fills them with one of three patterns: zero (a late
// compare-exchange expecting a fresh 0 succeeds and writes), 0xA5 (a late
// pointer or handle read from it is invalid) and all ones (the value -1,
// which several object words use). A thread that writes to an object
// after the step that let it be freed changes the pattern; one that
// follows a pointer out of it crashes.
class scribbler {
public:
    static constexpr int MAX_BLOCKS = 40;

    ~scribbler() { release(); }

    // Called by the thread that freed, at once. extra: the size of the
    // caller's own block, taken back too.
    void take_back(unsigned round, size_t extra) {
        pattern_ = PATTERNS[round % 3];
        n_ = 0;
        grab(extra);
        for (size_t size = 8; size <= 256 && n_ < MAX_BLOCKS; size += 8) {
            grab(size);
        }
    }
    // After every thread of the round has left its calls: the number of
    // blocks someone wrote to. The blocks are freed.
    int check() {
        int changed = 0;
        for (int i = 0; i < n_; ++i) {
            const unsigned char *p = static_cast<const unsigned char *>(blocks_[i]);
            for (size_t b = 0; b < sizes_[i]; ++b) {
                if (p[b] != pattern_) {
                    ++changed;
                    break;
                }
            }
        }
        release();
        return changed;
    }

private:
    static constexpr unsigned char PATTERNS[3] = {0x00, 0xA5, 0xFF};

    void grab(size_t size) {
        void *p = malloc(size);
        if (p == nullptr) {
            return;
        }
        memset(p, pattern_, size);
        blocks_[n_] = p;
        sizes_[n_] = size;
        ++n_;
    }
    void release() {
        for (int i = 0; i < n_; ++i) {
            free(blocks_[i]);
        }
        n_ = 0;
    }

    void *blocks_[MAX_BLOCKS] = {};
    size_t sizes_[MAX_BLOCKS] = {};
    int n_ = 0;
    unsigned char pattern_ = 0;
};

// What every crew's game keeps: the memory its rounds freed, and what went
// wrong. A game adds MEMBERS, setup(round) and play(member, round), and may
// replace check(round), calling check_freed from its own.
struct game {
    scribbler scribble;
    qs::faults faults;

    // REQUIRES: every member has left its calls of the round.
    void check_freed(int round) {
        if (int changed = scribble.check()) {
            faults.note("round %d: %d freed blocks were written after the free", round, changed);
        }
    }
    void check(int round) { check_freed(round); }
};

// Runs Game's rounds on MEMBERS persistent threads plus a leader. Per
// round the leader calls game.setup(round), lets every member run
// game.play(member, round) and waits until all of them have returned
// from it, then calls game.check(round). Members alternate between
// threads made by pthread_create and by _beginthreadex, and every member
// enlists with the preemptor, if one is given.
template <typename Game>
class crew {
public:
    static constexpr int MEMBERS = Game::MEMBERS;

    crew(Game &game, int rounds, preemptor *p, watchdog *dog)
        : game_(game), rounds_(rounds), preemptor_(p), dog_(dog) {
        done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (int i = 0; i < MEMBERS; ++i) {
            seats_[i].owner = this;
            seats_[i].member = i;
            seats_[i].go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            seats_[i].ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            bool started;
            if (i % 2 == 0) {
                pthread_t t;
                started = pthread_create(&t, nullptr, member_created, &seats_[i]) == 0;
                seats_[i].created = started;
                seats_[i].thread = started ? t : nullptr;
            } else {
                seats_[i].raw = qt::start_raw(member_raw, &seats_[i]);
                started = seats_[i].raw != nullptr;
            }
            REQUIRE(started);
            WaitForSingleObject(seats_[i].ready, INFINITE);
        }
        leader_ = qt::start_raw(lead, this);
    }
    ~crew() {
        for (auto &s : seats_) {
            CloseHandle(s.go);
            CloseHandle(s.ready);
        }
        CloseHandle(done_);
    }
    crew(const crew &) = delete;
    crew &operator=(const crew &) = delete;

    // Waits for the last round and the threads' end. Unbounded: the
    // watchdog ends a run that hangs, before anything is torn down under
    // threads that may still be inside the game.
    void finish() {
        qt::join_raw(leader_, INFINITE);
        for (auto &s : seats_) {
            if (s.created) {
                pthread_join(s.thread, nullptr);
            } else if (s.raw != nullptr) {
                qt::join_raw(s.raw, INFINITE);
            }
        }
    }
    int rounds_done() const { return done_rounds_; }

private:
    struct seat {
        crew *owner = nullptr;
        int member = 0;
        HANDLE go = nullptr;
        HANDLE ready = nullptr;
        bool created = false;
        pthread_t thread = nullptr;
        HANDLE raw = nullptr;
    };

    static void serve(seat *s) {
        crew *c = s->owner;
        if (c->preemptor_ != nullptr) {
            c->preemptor_->enlist();
        }
        SetEvent(s->ready);
        for (;;) {
            WaitForSingleObject(s->go, INFINITE);
            int round = c->round_;
            if (round < 0) {
                return;
            }
            c->game_.play(s->member, round);
            if (InterlockedIncrement(&c->finished_) == MEMBERS) {
                SetEvent(c->done_);
            }
        }
    }
    static void *member_created(void *arg) {
        serve(static_cast<seat *>(arg));
        return nullptr;
    }
    static unsigned __stdcall member_raw(void *arg) {
        serve(static_cast<seat *>(arg));
        return 0;
    }
    static unsigned __stdcall lead(void *arg) {
        auto *c = static_cast<crew *>(arg);
        for (int round = 0; round < c->rounds_; ++round) {
            c->game_.setup(round);
            c->finished_ = 0;
            c->round_ = round;
            for (auto &s : c->seats_) {
                SetEvent(s.go);
            }
            WaitForSingleObject(c->done_, INFINITE);
            c->game_.check(round);
            c->done_rounds_ = round + 1;
            if (c->dog_ != nullptr) {
                InterlockedIncrement(&c->dog_->progress);
            }
        }
        c->round_ = -1;
        for (auto &s : c->seats_) {
            SetEvent(s.go);
        }
        return 0;
    }

    Game &game_;
    int rounds_;
    preemptor *preemptor_;
    watchdog *dog_;
    seat seats_[MEMBERS];
    HANDLE done_ = nullptr;
    HANDLE leader_ = nullptr;
    volatile LONG finished_ = 0;
    volatile int round_ = 0;
    volatile int done_rounds_ = 0;
};

// Runs CREWS crews of Game for rounds rounds each under one preemptor and
// one watchdog of bound_ms, then checks on the main thread that every round
// was played and that no game noted a fault.
template <typename Game, int CREWS>
void run_crews(const char *what, int rounds, DWORD bound_ms) {
    watchdog dog(what, bound_ms);
    preemptor preempt;
    static Game games[CREWS];  // never freed: a stuck thread may still use one
    crew<Game> *crews[CREWS];
    for (int i = 0; i < CREWS; ++i) {
        crews[i] = new crew<Game>(games[i], rounds, &preempt, &dog);
    }
    preempt.start();
    long played = 0;
    for (auto *c : crews) {
        c->finish();
        played += c->rounds_done();
    }
    preempt.stop();
    MESSAGE(doctest::String(what), ": ", played, " rounds, ", preempt.pauses(), " preemptions");
    CHECK(played == long(CREWS) * rounds);
    for (auto &g : games) {
        CHECK_MESSAGE(g.faults.count == 0, doctest::String(g.faults.what()));
    }
    for (auto *c : crews) {
        delete c;
    }
}

}  // namespace qs
