// The x86 stack walkers of call chains: kernel frames through the
// frame-pointer unwinder, user frames by following the saved frame
// pointers of user code (each frame the next frame pointer and the return
// address).
#include "nolvo/perf_event.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/unwind.h"
#include "pmu_internal.h"

namespace {

// While a guest runs the sample is the guest's: no host frames go in.
bool running_guest(void) {
  struct perf_guest_info_callbacks *cbs = perf_guest_callbacks();
  return cbs && cbs->is_in_guest && cbs->is_in_guest();
}

// A user frame's 8 bytes must lie entirely below the 3-GiB user limit.
constexpr unsigned long USER_FRAME_END = 0xBFFFFFF9ul;

struct user_frame {
  u32 next_fp;
  u32 return_address;
};
static_assert(sizeof(user_frame) == 8);

}  // namespace

void perf_callchain_kernel(struct perf_chain_state *state, struct saved_regs *regs) {
  if (running_guest()) return;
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
  // Nothing from a guest or from virtual-8086 mode (the flags' VM bit, or
  // bit 5, the mark of a snapshot taken there).
  if (running_guest() || (regs->flags & (0x20000ul | 0x20ul))) return;
  if (perf_chain_push(state, regs->ip)) return;
  // Another address space than the current task's may be loaded (an NMI in
  // the middle of a switch): its user addresses name someone else's memory.
  if (!x86_nmi_user_access_ok()) return;
  unsigned long fp = regs->bp;
  // Page faults stay disabled: a frame that cannot be read ends the walk.
  while (fp < USER_FRAME_END) {
    struct user_frame frame;
    if (copy_from_user_nofault(&frame, (const void __user *)fp, sizeof(frame))) break;
    if (perf_chain_push(state, frame.return_address)) break;
    fp = frame.next_fp;
  }
}
