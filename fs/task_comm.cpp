// Task command names.
#include "nolvo/kernel.h"
#include "nolvo/perf_event.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

// A longer name is cut to fit task->comm with its terminator; perf_record_comm runs after the
// interrupt state is restored.
void task_set_command_name(struct task_struct *task, const char *name, bool exec) {
  unsigned long flags;
  local_irq_save(flags);
  strscpy_pad(task->comm, name, sizeof(task->comm));
  local_irq_restore(flags);
  perf_record_comm(task, exec);
}
