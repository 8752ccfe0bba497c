// Task command names.
#include "nolvo/kernel.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

// Smallest form: no performance event watches name changes yet, so the name is only stored.
void task_set_command_name(struct task_struct *task, const char *name, bool exec) {
  unsigned long flags;
  local_irq_save(flags);
  strscpy_pad(task->comm, name, sizeof(task->comm));
  local_irq_restore(flags);
}
