// Running the handlers of a line: the actions in list order, the wake of
// handler threads, and the report of interrupts on lines without a real
// flow handler.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/random.h"
#include "nolvo/jiffies.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"

void ack_bad_irq(unsigned int irq);

extern bool noirqdebug;
void irq_note_result(struct irq_desc *desc, unsigned int result);

irqreturn_t no_action(int irq, void *dev_id) { return IRQ_UNCLAIMED; }

// A thread that is exiting never runs again: waking it would leave the
// active count raised and a one-shot line masked for good.
void irq_wake_thread_for_action(struct irq_desc *desc, struct irq_action *action) {
  if (!action->thread || (action->thread->flags & PF_EXITING)) return;
  if (test_and_set_bit(THR_RUN, &action->thread_flags)) return;
  desc->threads_oneshot |= action->thread_mask;
  atomic_inc(&desc->threads_active);
  wake_up_process(action->thread);
}

unsigned int irq_call_actions(struct irq_desc *desc, unsigned int *flags_out) {
  unsigned int result = IRQ_UNCLAIMED;
  unsigned int irq = desc->irq_data.irq;
  for (struct irq_action *action = desc->action; action; action = action->next) {
    irqreturn_t res = action->handler((int)irq, action->dev_id);
    if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
                  (void *)action->handler))
      local_irq_disable();
    if (res == IRQ_WAKE_THREAD) {
      if (!action->thread_fn) {
        if (!test_and_set_bit(THR_WARNED, &action->thread_flags))
          printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n",
                 irq, action->name);
        result |= (unsigned int)res;
        continue;
      }
      // The result stays wake-only: the stuck-line detector judges it
      // once the thread has run.
      irq_wake_thread_for_action(desc, action);
    }
    if (res & (IRQ_CLAIMED | IRQ_WAKE_THREAD)) *flags_out |= action->flags;
    result |= (unsigned int)res;
  }
  return result;
}

unsigned int irq_call_actions_noted(struct irq_desc *desc) {
  unsigned int flags = 0;
  unsigned int result = irq_call_actions(desc, &flags);
  add_interrupt_randomness((int)desc->irq_data.irq);
  if (!noirqdebug) irq_note_result(desc, result);
  return result;
}

// Called with the descriptor lock held (interrupts disabled).  The lock is
// dropped around the handlers; on one CPU interrupts stay disabled.
unsigned int irq_handle_event(struct irq_desc *desc) {
  desc->istate &= ~IRQS_PENDING;
  desc->irq_common_data.state |= IRQL_RUNNING;
  unsigned int ret = irq_call_actions_noted(desc);
  desc->irq_common_data.state &= ~IRQL_RUNNING;
  return ret;
}

// ---------------------------------------------------------------------------
// Interrupts on lines without a real flow handler.

static DEFINE_RATELIMIT_RECORD(print_irq_desc_rs, 500, 5);

void irq_report_bad(struct irq_desc *desc) {
  if (!___ratelimit(&print_irq_desc_rs, "print_irq_desc")) return;
  unsigned int irq = desc->irq_data.irq;
  printk(KERN_ERR "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
         desc->irq_count, desc->irqs_unhandled);
  printk(KERN_ERR "->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
  printk(KERN_ERR "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
  printk(KERN_ERR "->action(): %p\n", desc->action);
  if (desc->action)
    printk(KERN_ERR "->action->handler(): %p, %pS\n", (void *)desc->action->handler,
           (void *)desc->action->handler);
  static const struct {
    bool istate;
    u32 bit;
    const char *name;
  } flags[] = {
      {false, IRQ_LEVEL, "IRQ_LEVEL"},          {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
      {false, IRQ_NOPROBE, "IRQ_NOPROBE"},      {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
      {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},    {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
      {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
      {true, IRQS_WAITING, "IRQS_WAITING"},     {true, IRQS_PENDING, "IRQS_PENDING"},
  };
  for (const auto &f : flags)
    if ((f.istate ? desc->istate : desc->status) & f.bit) printk(KERN_ERR "%14s set\n", f.name);
}

void handle_bad_irq(struct irq_desc *desc) {
  irq_desc_count(desc);
  irq_report_bad(desc);
  ack_bad_irq(desc->irq_data.irq);
}
