// The memory-barrier call: a process makes all its threads (or all
// processes that registered) observe a full memory barrier.  On one
// processor a barrier on the calling processor is enough; what remains is
// the registration state of the address space, mirrored in the run queue,
// and the core-synchronising variant.
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/smp.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/ptrace.h"
#include "sched_internal.h"

#define MEMBARRIER_CMD_QUERY 0
#define MEMBARRIER_CMD_GLOBAL 1
#define MEMBARRIER_CMD_GLOBAL_EXPEDITED 2
#define MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED 4
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED 8
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED 16
#define MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE 32
#define MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE 64
#define MEMBARRIER_COMMANDS 127

// Sets the registration's flags, mirrors them in the run queue, and only
// then the ready flag, so that the copy never shows it before the others.
static long membarrier_register(struct mm_struct *mm, u32 set, u32 ready) {
  if (mm->barrier_state & ready) return 0;
  unsigned long flags;
  local_irq_save(flags);
  mm->barrier_state |= set;
  runqueue.barrier_state = mm->barrier_state;
  mm->barrier_state |= ready;
  local_irq_restore(flags);
  return 0;
}

static void membarrier_sync_core(void *) { serialize_this_cpu(); }

void memory_barrier_state_reset_on_exec(struct mm_struct *mm) {
  mm->barrier_state = 0;
  runqueue.barrier_state = 0;
}

extern "C" long sys_membarrier(struct saved_regs *regs) {
  int cmd = (int)regs->bx;
  if (regs->cx) return -EINVAL;
  struct mm_struct *mm = current_task->mm;
  switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
      return MEMBARRIER_COMMANDS;
    case MEMBARRIER_CMD_GLOBAL:
    case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
      // One processor: nothing else runs meanwhile.
      __sync_synchronize();
      return 0;
  }
  if (!mm) return -EINVAL;
  switch (cmd) {
    case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
      return membarrier_register(mm, MEMBARRIER_STATE_GLOBAL_EXPEDITED, MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
      if (!(mm->barrier_state & MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY)) return -EPERM;
      __sync_synchronize();
      return 0;
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
      return membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED, MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE: {
      if (!(mm->barrier_state & MEMBARRIER_STATE_SYNC_CORE_READY)) return -EPERM;
      // The processors running this address space: the caller's.
      unsigned long cpus = runqueue.running->mm == mm ? 1ul : 0ul;
      on_each_cpu_mask(cpus, membarrier_sync_core, nullptr, true);
      return 0;
    }
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
      return membarrier_register(mm, MEMBARRIER_STATE_PRIVATE_EXPEDITED | MEMBARRIER_STATE_SYNC_CORE,
                                 MEMBARRIER_STATE_SYNC_CORE_READY);
  }
  return -EINVAL;
}
