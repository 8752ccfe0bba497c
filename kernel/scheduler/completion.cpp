// Completions in their smallest form: one task, so a waiter spins with
// interrupts enabled until an interrupt handler or an earlier step has
// completed the record.  The wait-queue form replaces it with the scheduler.
#include <nolvo/completion.h>
#include <nolvo/x86/processor.h>

__weak void complete(struct completion *x) {
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count++;
}

__weak void complete_all(struct completion *x) { x->done_count = COMPLETION_DONE_ALL; }

__weak void wait_for_completion(struct completion *x) {
  while (!READ_ONCE(x->done_count)) cpu_relax();
  if (x->done_count != COMPLETION_DONE_ALL) x->done_count--;
}
