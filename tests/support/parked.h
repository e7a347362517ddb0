// Shared by the tests that stage a race around a thread asleep in the
// library: telling that it is asleep, and stopping it there, so that what
// must happen while it cannot run happens in the order the test chooses,
// on any number of processors.
#pragma once

#include "doctest.h"
#include "quorv_test.h"
#include "frame/frame.h"

namespace qt {

// Polls pred every millisecond; false when it did not hold within ms.
template <typename Pred>
bool eventually(Pred pred, DWORD ms = 20000) {
    ULONGLONG end = now_ms() + ms;
    while (!pred()) {
        if (now_ms() > end) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// Returns once the thread of record has been parked for a while: it is
// then blocked inside the system's wait (which compared its word on the way
// in), not in the few instructions before or around it.
inline void wait_asleep(pthread_t record) {
    REQUIRE(eventually([&] { return record->parked != 0; }));
    Sleep(20);
}

// Stops a thread that waits in a park, so that what happens to it can be
// done while it cannot run. Only once it is asleep: stopped in the few
// instructions around the wait that hold the wait's own short locks
// (Wine's address waits spin on one), it would stop every other park and
// wake with it. The context read makes sure it has stopped.
inline void suspend_parked(HANDLE thread, pthread_t record) {
    wait_asleep(record);
    REQUIRE(SuspendThread(thread) != static_cast<DWORD>(-1));
    CONTEXT c;
    c.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(thread, &c);
}

}  // namespace qt
