// The x86 stack walkers of call chains: kernel frames through the
// frame-pointer unwinder, user frames by following the saved frame
// pointers of user code (each frame the next frame pointer and the return
// address).
#include "nolvo/perf_event.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/unwind.h"

namespace {

// A user frame's 8 bytes must lie entirely below the 3-GiB user limit.
constexpr unsigned long USER_FRAME_END = 0xBFFFFFF9ul;

struct user_frame {
  u32 next_fp;
  u32 return_address;
};
static_assert(sizeof(user_frame) == 8);

}  // namespace

void perf_callchain_kernel(struct perf_chain_state *state, struct saved_regs *regs) {
  if (perf_chain_push(state, regs->ip)) return;
  struct frame_walk_state walk;
  // Real hardware registers carry the always-set flags bit 1; a snapshot
  // taken by software has only its stack pointer to start from.
  if (regs->flags & 2)
    __unwind_start(&walk, current_task, regs, nullptr);
  else
    __unwind_start(&walk, current_task, nullptr, (unsigned long *)regs->sp);
  for (; !unwind_done(&walk); unwind_next_frame(&walk)) {
    unsigned long address = unwind_get_return_address(&walk);
    if (!address || perf_chain_push(state, address)) break;
  }
}

void perf_callchain_user(struct perf_chain_state *state, struct saved_regs *regs) {
  if (regs->flags & 0x20000ul) return;  // virtual-8086 mode
  if (perf_chain_push(state, regs->ip)) return;
  unsigned long fp = regs->bp;
  // Page faults stay disabled: a frame that cannot be read ends the walk.
  while (fp < USER_FRAME_END) {
    struct user_frame frame;
    if (copy_from_user_nofault(&frame, (const void __user *)fp, sizeof(frame))) break;
    if (perf_chain_push(state, frame.return_address)) break;
    fp = frame.next_fp;
  }
}
