// Cross-calls, in their smallest form until range lists, ISA DMA channels and cross-calls are built.
#include "nolvo/kernel.h"
#include "nolvo/smp.h"
#include "nolvo/spinlock.h"

// Smallest form: on_each_cpu_mask alone, for the one processor; the other cross-calls come with that service.
void on_each_cpu_mask(unsigned long mask, void (*fn)(void *arg), void *arg, bool wait) {
  if (!(mask & 1)) return;
  unsigned long flags;
  local_irq_save(flags);
  fn(arg);
  local_irq_restore(flags);
}
