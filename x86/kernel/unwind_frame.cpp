// The frame-pointer unwinder: follows the EBP chain across the task,
// interrupt and entry stacks and steps through the entry frames that the
// entry code leaves, recognised by their encoded frame pointer.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/sched.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/unwind.h"

// An ordinary frame: the saved EBP and the return address.
constexpr size_t frame_header_size = 2 * sizeof(long);

static bool on_stack(const struct stack_info *info, const void *addr, size_t len) {
  if (info->type == STACK_TYPE_UNKNOWN) return false;
  unsigned long begin = (unsigned long)info->begin, end = (unsigned long)info->end;
  unsigned long a = (unsigned long)addr;
  return begin <= a && a < end && a + len > a && a + len <= end;
}

// An entry frame's address is stored with bit 31 cleared; kernel addresses
// have it set.
static struct saved_regs *decode_frame_pointer(unsigned long *bp) {
  unsigned long v = (unsigned long)bp;
  if (v & 0x80000000ul) return nullptr;
  return (struct saved_regs *)(v | 0x80000000ul);
}

unsigned long *x86_unwind_return_address_slot(const struct frame_walk_state *state) {
  if (unwind_done(state)) return nullptr;
  return state->regs ? &state->regs->ip : state->bp + 1;
}

unsigned long unwind_get_return_address(const struct frame_walk_state *state) {
  if (unwind_done(state)) return 0;
  return kernel_text_or_init_address(state->ip) ? state->ip : 0;
}
EXPORT_SYMBOL_GPL(unwind_get_return_address);

// The outermost frame of a task lies just below the user frame at the top
// of its stack; a prologue that realigned the stack puts it three words
// lower, recognisable by the copied return address.
static bool is_last_task_frame(const struct frame_walk_state *state) {
  if (!state->bp || !state->task->stack) return false;
  unsigned long *top = (unsigned long *)task_pt_regs(state->task);
  unsigned long *last_bp = top - 2;
  unsigned long *aligned_bp = top - 5;
  if (state->bp == aligned_bp && READ_ONCE(top[-1]) == READ_ONCE(top[-4])) return true;
  return state->bp == last_bp;
}

// Moves onto the frame at next_bp: false when it lies on no known stack or
// does not lie above the previous frame.
static bool update_stack_state(struct frame_walk_state *state, unsigned long *next_bp) {
  struct stack_info *info = &state->stack_info;
  enum stack_type prev_type = info->type;
  unsigned long *prev_frame_end = nullptr;
  if (state->regs)
    prev_frame_end = (unsigned long *)(state->regs + 1);
  else if (state->bp)
    prev_frame_end = (unsigned long *)((char *)state->bp + frame_header_size);

  struct saved_regs *regs = decode_frame_pointer(next_bp);
  unsigned long *frame = regs ? (unsigned long *)regs : next_bp;
  size_t len = regs ? sizeof(*regs) : frame_header_size;

  // The frame may lie on a later stack; empty stacks are passed over.
  while (!on_stack(info, frame, len))
    if (x86_get_stack_info(info->next_sp, state->task, info, &state->stack_mask)) return false;

  // Only upwards: a frame overlapping the previous one means a loop.
  if (state->orig_sp && info->type == prev_type && frame < prev_frame_end) return false;

  if (regs) {
    state->regs = regs;
    state->bp = nullptr;
    state->entry_frame_met = true;
  } else {
    state->bp = next_bp;
    state->regs = nullptr;
  }
  if (state->regs && frame_from_user(state->regs))
    state->ip = 0;
  else
    state->ip = READ_ONCE(*x86_unwind_return_address_slot(state));
  if (!state->orig_sp) state->orig_sp = frame;
  return true;
}

static void unwind_finish(struct frame_walk_state *state) {
  state->stack_info.type = STACK_TYPE_UNKNOWN;
}

bool unwind_next_frame(struct frame_walk_state *state) {
  if (unwind_done(state)) return false;
  if (state->regs && frame_from_user(state->regs)) {
    unwind_finish(state);
    return false;
  }
  if (is_last_task_frame(state)) {
    // What remains is the user frame at the top of the stack; a kernel
    // thread's partial frame there holds nothing useful.
    struct saved_regs *top = task_pt_regs(state->task);
    if (!frame_from_user(top)) {
      unwind_finish(state);
      return false;
    }
    state->regs = top;
    state->bp = nullptr;
    state->ip = 0;
    return true;
  }

  unsigned long *next_bp;
  if (state->next_bp) {
    next_bp = state->next_bp;
    state->next_bp = nullptr;
  } else if (state->regs) {
    next_bp = (unsigned long *)state->regs->bp;
  } else {
    next_bp = (unsigned long *)READ_ONCE(*state->bp);
  }
  // The chain reached the frame at the top of the stack from a frame the
  // rule above does not place (the first function of a kernel thread sits
  // one word lower, below its pushed argument): the same end applies.
  if (state->task->stack && decode_frame_pointer(next_bp) == task_pt_regs(state->task) &&
      !frame_from_user(task_pt_regs(state->task))) {
    unwind_finish(state);
    return false;
  }
  if (!update_stack_state(state, next_bp)) {
    state->error = true;
    unwind_finish(state);
    return false;
  }
  return true;
}
EXPORT_SYMBOL_GPL(unwind_next_frame);

// Where the current frame lies: the entry frame or the ordinary frame.
static unsigned long *current_frame(const struct frame_walk_state *state) {
  return state->regs ? (unsigned long *)state->regs : state->bp;
}

noinline void __unwind_start(struct frame_walk_state *state, struct task_struct *task,
                             struct saved_regs *frame, unsigned long *skip_below) {
  *state = {};
  state->task = task;
  state->entry_frame_met = frame != nullptr;

  // Nothing of a user frame lies on a kernel stack.
  if (frame && frame_from_user(frame)) {
    unwind_finish(state);
    return;
  }

  unsigned long *bp;
  if (frame) {
    bp = (unsigned long *)frame->bp;
    // A call through a null pointer: the return address is on top of the
    // interrupted stack, the caller's frame pointer still in EBP.
    if (frame->ip == 0 && (unsigned long *)frame->sp >= skip_below) {
      state->next_bp = bp;
      bp = (unsigned long *)frame->sp - 1;
    }
  } else if (task == current_task) {
    bp = (unsigned long *)__builtin_frame_address(0);
  } else {
    // A blocked task: its switch frame holds EFLAGS, ESI, EDI, EBX, then
    // the saved EBP and the return address.
    bp = (unsigned long *)(task->thread.switch_stack_pointer + 16);
  }

  x86_get_stack_info(bp, task, &state->stack_info, &state->stack_mask);
  if (!update_stack_state(state, bp)) {
    unwind_finish(state);
    return;
  }

  if (!skip_below) return;
  while (!unwind_done(state) &&
         (!on_stack(&state->stack_info, skip_below, sizeof(long)) ||
          (!state->next_bp && current_frame(state) < skip_below)))
    unwind_next_frame(state);
}
EXPORT_SYMBOL_GPL(__unwind_start);
