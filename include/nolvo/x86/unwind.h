// The frame-pointer unwinder and the stack reports built on it.
//
// The kernel keeps frame pointers: every frame starts with the caller's EBP
// and the return address above it.  The entry code stores the address of
// the frame it built with bit 31 cleared in EBP, so the unwinder tells an
// entry frame (a saved_regs) from an ordinary frame (kernel addresses have
// bit 31 set).
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/hw_irq.h"

struct task_struct;
struct saved_regs;

struct frame_walk_state {
  struct stack_info stack_info;   // the stack the current frame lies on
  unsigned long stack_mask;       // stack types visited
  struct task_struct *task;
  bool error;                     // a broken chain ended the walk
  bool entry_frame_met;           // the walk started from, or met, an entry frame
  unsigned long *bp;              // the current ordinary frame, or null
  unsigned long *orig_sp;         // the first frame found
  unsigned long ip;               // the current frame's return address
  unsigned long *next_bp;         // a pending next frame pointer (used once)
  struct saved_regs *regs;        // the current entry frame, or null
};

// Starts a walk of `task`'s stacks at `frame` (an entry frame, or null for
// the caller's frame of the current task or a blocked task's switch frame)
// and skips frames below `skip_below` (null: none).
void __unwind_start(struct frame_walk_state *state, struct task_struct *task,
                    struct saved_regs *frame, unsigned long *skip_below);
// Moves to the next frame; false when the walk is finished.
bool unwind_next_frame(struct frame_walk_state *state);
static inline bool unwind_done(const struct frame_walk_state *state) {
  return state->stack_info.type == STACK_TYPE_UNKNOWN;
}
// The current return address when it is kernel text, else 0.
unsigned long unwind_get_return_address(const struct frame_walk_state *state);
// Where the current return address is stored; null when finished.
unsigned long *x86_unwind_return_address_slot(const struct frame_walk_state *state);

// Stack reports.  A null task is the current task.
void x86_show_trace(struct task_struct *task, struct saved_regs *frame, unsigned long *stack,
                    const char *log_level);
void x86_show_stack(struct task_struct *task, unsigned long *stack, const char *log_level);
void x86_show_trace_for(struct saved_regs *frame);
// Banner, register dump and (kernel frames) the call trace.
void x86_show_registers(struct saved_regs *frame);
void x86_show_ip(struct saved_regs *frame, const char *log_level);
void x86_show_opcodes(struct saved_regs *frame, const char *log_level);

// Resets the stack to the top of the current task's stack and ends the
// task with `signal`.
void __noreturn rewind_stack_and_exit(int signal);

// 1 when the address lies in kernel text (start-up text included).
int kernel_text_or_init_address(unsigned long addr);
