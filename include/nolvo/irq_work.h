// IRQ work: a function that code which may not take locks or wake tasks
// (NMIs, the scheduler's inner parts, event overflow handlers) asks to be
// run soon in hard-interrupt context.  A raised item runs from the IRQ-work
// self-interrupt, a lazy one from the next timer tick.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/llist.h"

#define IRQ_WORK_PENDING 0x1u  // queued, not yet started
#define IRQ_WORK_BUSY 0x2u     // queued or running
#define IRQ_WORK_LAZY 0x4u     // run from the tick, never raise the interrupt
#define IRQ_WORK_TYPE 0x20u    // the node's type tag
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY | IRQ_WORK_TYPE)
static_assert(IRQ_WORK_CLAIMED == 0x23);

struct irq_work {
  struct llist_node node;
  atomic_t flags;
  void (*func)(struct irq_work *work);
};
static_assert(__builtin_offsetof(irq_work, flags) == 4 && __builtin_offsetof(irq_work, func) == 8);

#define IRQ_WORK_INIT(fn) {{nullptr}, ATOMIC_INIT(0), (fn)}
#define IRQ_WORK_INIT_LAZY(fn) {{nullptr}, ATOMIC_INIT((int)IRQ_WORK_LAZY), (fn)}

static inline void init_irq_work(struct irq_work *work, void (*fn)(struct irq_work *)) {
  work->node.next = nullptr;
  atomic_set(&work->flags, 0);
  work->func = fn;
}
static inline bool irq_work_is_busy(struct irq_work *work) {
  return (atomic_read(&work->flags) & IRQ_WORK_BUSY) != 0;
}

// True if queued, false if it was pending already (it then runs once).
bool irq_work_queue(struct irq_work *work);
// The same; on one processor the target is this one.
bool irq_work_queue_targeted(struct irq_work *work, int cpu);
// The IRQ-work interrupt's body: the raised items, then the lazy ones.
void irq_work_run(void);
// The tick's hook (hard-interrupt context).
void irq_work_run_on_tick(void);
// Whether work waits that only the tick would run.
bool irq_work_pending_for_tick(void);
// Returns once the item is not busy.
void irq_work_sync(struct irq_work *work);
