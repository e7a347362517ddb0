// The cleanup handler stack: frames in the callers' storage, linked through
// outer_frame; the thread's top frame is its value of
// quorv_handler_stack_key.
#include "frame/frame.h"

#include <stddef.h>

// The frame is part of the ABI: the header declares it in the caller's block.
static_assert(sizeof(quorv_cleanup_frame) == 3 * sizeof(void *), "cleanup frame is three words");
static_assert(offsetof(quorv_cleanup_frame, handler) == 0, "handler first");
static_assert(offsetof(quorv_cleanup_frame, handler_arg) == sizeof(void *), "argument second");
static_assert(offsetof(quorv_cleanup_frame, outer_frame) == 2 * sizeof(void *), "outer frame third");

extern "C" {

// A thread the library did not create gets its adopted record here, on its
// first push (pthread_setspecific needs the caller's record). When the new
// top cannot be stored the frame is not on the stack.
int QUORV_CALL quorv_push_cleanup(quorv_cleanup_frame *frame, void (*handler)(void *),
                                  void *handler_arg) noexcept {
    frame->handler = handler;
    frame->handler_arg = handler_arg;
    frame->outer_frame =
        static_cast<quorv_cleanup_frame *>(pthread_getspecific(quorv_handler_stack_key));
    return pthread_setspecific(quorv_handler_stack_key, frame);
}

// The frame is unlinked before its handler runs: a handler that ends the
// thread (pthread_exit, or acting on a cancel request) then leaves the
// unwinder only the outer frames, so no handler ever runs twice. Frames the
// handler pushes and pops itself sit on the outer frame meanwhile.
quorv_cleanup_frame *QUORV_CALL quorv_pop_cleanup(int execute) {
    auto *frame = static_cast<quorv_cleanup_frame *>(pthread_getspecific(quorv_handler_stack_key));
    if (frame == nullptr) {
        return nullptr;
    }
    pthread_setspecific(quorv_handler_stack_key, frame->outer_frame);
    if (execute != 0 && frame->handler != nullptr) {
        frame->handler(frame->handler_arg);
    }
    return frame;
}

}  // extern "C"
