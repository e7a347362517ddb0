// The start routine of every created thread, pthread_exit and the
// unwinder. Exit and cancellation leave frames with longjmp back to the
// resume point armed here; no frame they cross may hold a lock or an
// object with a destructor.
#include "thread/thread.h"
#include "thread/join.h"
#include "cancel/cancel.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "frame/census.h"
#include "mutex/mutex.h"
#include "signal/signal.h"
#include "tsd/tsd.h"

#include <process.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

[[noreturn]] void end_os_thread(void *status) {
    _endthreadex(static_cast<unsigned>(reinterpret_cast<uintptr_t>(status)));
    __builtin_unreachable();
}

// The end of a thread the library did not create, once its handlers and
// destructors have run. The main thread's end is the process's, as if by
// exit(0), once no other thread runs; status is then not used.
[[noreturn]] void end_foreign_thread(void *status) {
    if (quorv_census_is_main_thread()) {
        quorv_census_end_main();
    }
    end_os_thread(status);
}

}  // namespace

namespace {

// What the body of a thread needs, and what it leaves for the end.
struct thread_body {
    quorv_thread_record *record;
    void *(*start_routine)(void *);
    void *start_arg;
    void *status;
};

// From the resume point to the record's handing over: all of it on the
// thread's stack, the caller's one when it gave one.
void run_body(void *block) {
    auto *body = static_cast<thread_body *>(block);
    quorv_thread_record *const record = body->record;

    // The status is kept whole in the record, where pthread_join takes it:
    // the OS thread's exit code holds only its low 32 bits.
    int code = QUORV_ARM_RESUME_POINT(record->resume_point);
    if (code == 0) {
        record->exit_status = body->start_routine(body->start_arg);
    } else if (code != QUORV_UNWIND_EXIT) {
        record->exit_status = PTHREAD_CANCELED;
    }
    body->status = record->exit_status;
    // Left the routine: from here the thread comes back from a caller's
    // stack by returning (and may no longer have a record by then).
    record->system_stack_bottom = nullptr;

    // Left the routine: no cancel request is acted on any more. A
    // cancellation point inside a key destructor would jump back to the
    // resume point and start the destructor pass again, while the
    // abandoned destructor's frame still holds its binding's lock.
    quorv_cancel_close(record);
    // Its mask no longer blocks anything for the process, and nothing more
    // is sent to it.
    quorv_signal_thread_end(record);

    // The destructors run here for every thread; a detached thread's
    // release then finds its binding list empty. Whether it is detached is
    // decided once, after the routine has been left, against a concurrent
    // pthread_detach or pthread_join.
    quorv_run_key_destructors(record);
    // Held by a thread that has ended: the next locker is told.
    quorv_robust_abandon(record);
    if (quorv_thread_end_handoff(record) != 0) {
        pthread_win32_thread_detach_np();
    }
}

}  // namespace

// Order at the end, whatever the way out: cleanup handlers (run by the
// unwinder before it jumps here), key destructors, the record's release
// (detached threads), the end of the OS thread. A thread on a caller's
// stack is back on its own before the OS thread ends, so that the
// system's notifications of its end, and the freeing of its stack, find
// the stack the system made.
unsigned __stdcall quorv_thread_entry(void *params_block) {
    auto *params = static_cast<quorv_start_params *>(params_block);
    thread_body body{params->record, params->start_routine, params->start_arg, nullptr};
    quorv_fp_environment fp_environment = params->fp_environment;
    char *const stack_low = params->stack_low;
    char *const stack_usable_low = params->stack_usable_low;
    char *const stack_high = params->stack_high;
    quorv_free(params);
    quorv_fp_load(&fp_environment);
    // Counted by its own attach by now: the start pthread_create counted
    // is over.
    quorv_census_drop_start();

    pthread_setspecific(quorv_record_key, body.record);
    body.record->state = QUORV_THREAD_RUNNING;
    // Known to the checking mode from its start, locks or not: a thread
    // that computes is awake, whatever the others wait for.
    if (QUORV_CHECK_ON) {
        quorv_check_thread_begin();
    }

    if (stack_low != nullptr) {
        quorv_stack_run(body.record, stack_low, stack_usable_low, stack_high, run_body, &body);
    } else {
        run_body(&body);
    }
    end_os_thread(body.status);
}

void quorv_drain_cleanup(int execute) {
    while (quorv_pop_cleanup(execute) != nullptr) {
    }
}

// Every thread runs its cleanup handlers here, innermost first, while the
// frames that pushed them are still below on the stack. A created thread
// then jumps back to its resume point. A thread the library did not create
// never armed one: it runs its key destructors through the release of its
// (detached) record and ends here.
void quorv_unwind(int code) {
    quorv_thread_record *self = quorv_current_record();
    if (code != QUORV_UNWIND_EXIT && code != QUORV_UNWIND_CANCEL) {
        exit(1);
    }
    // A cancellation acted on inside a wait leaves it by this jump.
    if (QUORV_CHECK_ON) {
        quorv_check_wait_end();
    }
    quorv_drain_cleanup(1);
    if (self == nullptr || (self->flags & QUORV_RECORD_ADOPTED) != 0) {
        void *status = (self != nullptr && code == QUORV_UNWIND_EXIT) ? self->exit_status
                                                                       : PTHREAD_CANCELED;
        pthread_win32_thread_detach_np();
        end_foreign_thread(status);
    }
    longjmp(self->resume_point, code);
}

extern "C" {

void QUORV_CALL pthread_exit(void *value_ptr) {
    quorv_thread_record *self = quorv_current_record();
    if (self == nullptr) {
        // No record: nothing was pushed that the library knows of and no
        // key holds a value it could destroy.
        end_foreign_thread(value_ptr);
    }
    self->exit_status = value_ptr;
    // Exiting: no cancel may restart the unwind or change the status.
    quorv_cancel_close(self);
    quorv_unwind(QUORV_UNWIND_EXIT);
}

// Exit and cancellation use setjmp/longjmp, not exceptions.
int QUORV_CALL quorv_get_exception_services_code() noexcept {
    return 0;
}

}  // extern "C"
