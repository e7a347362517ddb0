// pthread_create: a record, a suspended OS thread, the attribute's
// priority, then the thread may run.
#include "signal/signal.h"
#include "thread/thread.h"
#include "cancel/defer.h"
#include "check/check.h"
#include "frame/census.h"
#include "sched/sched.h"

#include <errno.h>
#include <process.h>
#include <stdint.h>
#include <stdlib.h>

static_assert(sizeof(((quorv_thread_record *)nullptr)->thread_id) == sizeof(unsigned),
              "_beginthreadex writes the thread id as an unsigned");

// A bare OS thread starts with the system's floating-point defaults (x87 at
// 53-bit precision, 0x027f), while this runtime's main thread runs at
// 64-bit precision (0x037f). POSIX has a new thread inherit its creator's
// environment, so the creator's settings travel in the start parameters.
void quorv_fp_capture(quorv_fp_environment *env) {
    __asm__ __volatile__("fnstcw %0" : "=m"(env->x87_control));
    env->has_sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) ? 1 : 0;
    env->sse_control = 0;
    if (env->has_sse) {
        __asm__ __volatile__("stmxcsr %0" : "=m"(env->sse_control));
    }
}

void quorv_fp_load(const quorv_fp_environment *env) {
    __asm__ __volatile__("fldcw %0" : : "m"(env->x87_control));
    if (env->has_sse) {
        __asm__ __volatile__("ldmxcsr %0" : : "m"(env->sse_control));
    }
}

namespace {

// The priority a PTHREAD_INHERIT_SCHED thread gets. A creator that has no
// record and cannot get one passes on its OS priority, which is what an
// adopted record would have held.
int creator_priority() {
    quorv_thread_record *self = pthread_self();
    if (self != nullptr) {
        return self->priority;
    }
    int priority = GetThreadPriority(GetCurrentThread());
    return priority == THREAD_PRIORITY_ERROR_RETURN ? THREAD_PRIORITY_NORMAL : priority;
}

// The routine of a thread whose attributes could not be applied.
void *quorv_refused_start(void *) {
    return nullptr;
}

// The attribute record is read without the validity test (a word of 0 is
// no attribute) and not kept: it may be destroyed once this returns.
int create_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*start_routine)(void *),
                  void *arg) {
    if (thread == nullptr || start_routine == nullptr) {
        if (thread != nullptr) {
            *thread = nullptr;
        }
        return EINVAL;
    }
    const quorv_thread_attr_record *attributes = attr != nullptr ? *attr : nullptr;
    // A caller's stack is judged before anything is taken: memory no thread
    // can run on, or an address without a size, is refused as invalid,
    // never replaced by a stack of the system's. So is the stack that
    // pthread_getattr_np reported, which another thread runs on.
    char *stack_low = nullptr;
    char *stack_usable = nullptr;
    if (attributes != nullptr && attributes->stack_address != nullptr) {
        stack_low = static_cast<char *>(attributes->stack_address);
        if (attributes->stack_reported ||
            !quorv_stack_usable(stack_low, attributes->stack_size, &stack_usable)) {
            *thread = nullptr;
            return EINVAL;
        }
    }
    quorv_start_params *params = nullptr;
    quorv_thread_record *record = quorv_record_acquire();
    if (record != nullptr) {
        params = static_cast<quorv_start_params *>(quorv_malloc(sizeof(quorv_start_params)));
    }
    if (params != nullptr) {
        params->record = record;
        params->start_routine = start_routine;
        params->start_arg = arg;
        quorv_fp_capture(&params->fp_environment);
        params->stack_low = stack_low;
        params->stack_high = stack_low != nullptr ? stack_low + attributes->stack_size : nullptr;
        params->stack_usable_low = stack_usable;

        unsigned stack_size = 0;
        bool stack_size_fits = true;
        int priority = record->priority;
        if (attributes != nullptr) {
            // The runtime's thread start takes the size as an unsigned:
            // a 64-bit size of 4 GiB or more would reach it cut to its low
            // bits (4 GiB exactly would read as "the default"), so it is
            // refused like any size the system cannot give.
            stack_size = static_cast<unsigned>(attributes->stack_size);
            stack_size_fits = stack_size == attributes->stack_size;
            if (stack_low != nullptr) {
                // The system's stack serves only the start and the end.
                stack_size = QUORV_STARTER_STACK;
                stack_size_fits = true;
            }
            record->detach_state = attributes->detach_state;
            priority = attributes->priority.sched_priority;
            if (attributes->sched_inherit == PTHREAD_INHERIT_SCHED) {
                priority = creator_priority();
            }
        }
        record->state = QUORV_THREAD_INITIAL;
        record->key_binding_head = nullptr;
        // The creator's signal mask; one without a record has an empty one,
        // as the new record already has.
        quorv_signal_inherit(record, quorv_current_record());

        // Counted before it exists: a creator that ends at once must not
        // leave the census empty before the new thread's attach is seen.
        quorv_census_add_start();
        if (QUORV_CHECK_ON) {
            quorv_check_thread_starting();
        }
        uintptr_t handle = 0;
        if (stack_size_fits) {
            unsigned flags = CREATE_SUSPENDED;
            if (stack_low != nullptr) {
                flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
            }
            handle = _beginthreadex(nullptr, stack_size, quorv_thread_entry, params, flags,
                                    reinterpret_cast<unsigned *>(&record->thread_id));
        }
        if (handle != 0 && handle != static_cast<uintptr_t>(-1)) {
            record->thread_handle = reinterpret_cast<HANDLE>(handle);
            if (attributes != nullptr) {
                // A refused priority is not reported: the thread still runs.
                quorv_apply_priority(record, SCHED_OTHER, priority);
                if (attributes->has_affinity &&
                    quorv_affinity_apply(record->thread_handle, &attributes->affinity) != 0) {
                    // The thread never ran: it is let go detached, to end at
                    // once without the caller's routine, and releases its own
                    // record and handle.
                    params->start_routine = quorv_refused_start;
                    record->detach_state = PTHREAD_CREATE_DETACHED;
                    *thread = nullptr;
                    ResumeThread(record->thread_handle);
                    return EINVAL;
                }
            }
            // Stored while the thread is still suspended: a new thread may
            // read its creator's word the moment it runs.
            *thread = record;
            ResumeThread(record->thread_handle);
            return 0;
        }
        quorv_census_drop_start();
        if (QUORV_CHECK_ON) {
            quorv_check_thread_start_failed();
        }
    }
    // Every failure is EAGAIN: nothing taken so far is kept.
    quorv_record_release(record);
    quorv_free(params);
    *thread = nullptr;
    return EAGAIN;
}

}  // namespace

extern "C" {

int QUORV_CALL pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *arg) noexcept {
    // One stretch (cancel/defer.h) from the record to the thread's start:
    // the runtime's thread start takes its own locks and heap, and a
    // creation cut short would leave the record and the census's count of
    // the thread on the way.
    quorv_thread_record *held = quorv_defer_begin();
    int rc = create_thread(thread, attr, start_routine, arg);
    quorv_defer_end(held);
    return rc;
}

}  // extern "C"
