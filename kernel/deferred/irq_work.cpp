// IRQ work: two lock-free lists, the raised one run from the IRQ-work
// self-interrupt and the lazy one from the tick.  Without a local APIC in
// use there is no self-interrupt, and the tick runs both.
#include "nolvo/kernel.h"
#include "nolvo/irq_work.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/hw_irq.h"

static struct llist_head interrupt_list;
static struct llist_head tick_list;

bool irq_work_queue(struct irq_work *work) {
  // Claim it; an item still pending runs once for both requests.
  if (atomic_fetch_or((int)IRQ_WORK_CLAIMED, &work->flags) & IRQ_WORK_PENDING) return false;
  if (atomic_read(&work->flags) & IRQ_WORK_LAZY)
    llist_add(&work->node, &tick_list);
  else if (llist_add(&work->node, &interrupt_list))
    x86_raise_irq_work_interrupt();
  return true;
}

bool irq_work_queue_targeted(struct irq_work *work, int cpu) { return irq_work_queue(work); }

static void irq_work_run_one(struct irq_work *work) {
  // Pending ends before the call, so the function may queue its item again;
  // busy ends after it unless someone claimed the item meanwhile.
  int flags = atomic_fetch_and(~(int)IRQ_WORK_PENDING, &work->flags) & ~(int)IRQ_WORK_PENDING;
  work->func(work);
  atomic_cmpxchg(&work->flags, flags, flags & ~(int)IRQ_WORK_BUSY);
}

static void irq_work_run_list(struct llist_head *list) {
  BUG_ON(!irqs_disabled());
  if (llist_empty(list)) return;
  struct llist_node *node = llist_del_all(list);
  while (node) {
    struct irq_work *work = container_of(node, struct irq_work, node);
    node = node->next;  // the function may queue the item again
    irq_work_run_one(work);
  }
}

void irq_work_run(void) {
  irq_work_run_list(&interrupt_list);
  irq_work_run_list(&tick_list);
}

void irq_work_run_on_tick(void) {
  if (!llist_empty(&interrupt_list) && !x86_local_apic_in_use()) irq_work_run_list(&interrupt_list);
  irq_work_run_list(&tick_list);
}

bool irq_work_pending_for_tick(void) {
  if (!llist_empty(&interrupt_list) && !x86_local_apic_in_use()) return true;
  return !llist_empty(&tick_list);
}

void irq_work_sync(struct irq_work *work) {
  while (atomic_read(&work->flags) & IRQ_WORK_BUSY) cpu_relax();
}
