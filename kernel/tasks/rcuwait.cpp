// The single-task wait slot's waking side.
#include "nolvo/rcuwait.h"
#include "nolvo/spinlock.h"

int rcuwait_wake_up(struct rcuwait *w) {
  // With interrupts off the slot's task cannot leave it and go away meanwhile.
  unsigned long flags;
  local_irq_save(flags);
  struct task_struct *task = READ_ONCE(w->task);
  int woke = task ? wake_up_process(task) : 0;
  local_irq_restore(flags);
  return woke;
}
