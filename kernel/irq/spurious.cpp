// Stuck and misrouted interrupts: the unclaimed interrupts of every line
// are counted, a line that keeps interrupting with nobody claiming it is
// disabled and polled from a timer, and with "irqfixup"/"irqpoll" the
// handlers of other shared lines are tried for interrupts that arrived on
// the wrong line.
#include "nolvo/kernel.h"
#include "nolvo/atomic.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/jiffies.h"
#include "nolvo/setup.h"
#include "nolvo/startup.h"
#include "nolvo/timer.h"

// 0 off, 1 "irqfixup" (misrouted recovery for unhandled interrupts),
// 2 "irqpoll" (also on every timer interrupt and lines asking for polls).
int irqfixup;
// Set by the boot word "noirqdebug": no spurious-interrupt detection.
bool noirqdebug;

static atomic_t poll_active;
static int poll_cpu;
static int bogus_reports_left = 100;
static struct wheel_timer spurious_poll_timer;
static bool poll_timer_ready;

static constexpr unsigned long POLL_INTERVAL = 10;  // jiffies
static constexpr u32 DEFERRED_MARK = 0x80000000u;

static void report_handlers(struct irq_desc *desc, unsigned int result) {
  unsigned int irq = desc->irq_data.irq;
  if (result > 3)
    pr_err("irq event %d: bogus return value %x\n", irq, result);
  else
    pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  dump_stack();
  pr_err("handlers:\n");
  for (struct irq_action *a = desc->action; a; a = a->next) {
    printk(KERN_ERR "[<%p>] %ps", (void *)a->handler, (void *)a->handler);
    if (a->thread_fn) pr_cont(" threaded [<%p>] %ps", (void *)a->thread_fn, (void *)a->thread_fn);
    pr_cont("\n");
  }
}

// Runs the handlers of one line for an interrupt that may have been its;
// 1 when one of them claimed it.  The descriptor lock is held.
static int irq_poll_one_line(struct irq_desc *desc, bool force) {
  if (desc->status & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED)) return 0;
  if (irq_desc_disabled(desc) && !force) return 0;
  struct irq_action *action = desc->action;
  if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER)) return 0;
  if (desc->irq_common_data.state & IRQL_RUNNING) {
    desc->istate |= IRQS_PENDING;
    return 0;
  }
  int ok = 0;
  desc->istate |= IRQS_POLLING;
  do {
    if (irq_handle_event(desc) == IRQ_CLAIMED) ok = 1;
  } while ((desc->istate & IRQS_PENDING) && desc->action);
  desc->istate &= ~IRQS_POLLING;
  return ok;
}

static int irq_misrouted_poll(unsigned int irq) {
  int ok = 0;
  if (atomic_inc_return(&poll_active) != 1) goto out;
  poll_cpu = 0;
  for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
    if (i == irq) continue;
    struct irq_desc *desc = irq_to_desc(i);
    if (!desc) continue;
    unsigned long flags = irq_desc_lock(desc);
    if (irq_poll_one_line(desc, false)) ok = 1;
    irq_desc_unlock(desc, flags);
  }
out:
  atomic_dec(&poll_active);
  return ok;
}

static void spurious_poll_fn(struct wheel_timer *) {
  if (atomic_inc_return(&poll_active) == 1) {
    for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
      struct irq_desc *desc = irq_to_desc(i);
      if (!desc || !(READ_ONCE(desc->istate) & IRQS_SPURIOUS_OFF)) continue;
      unsigned long flags = irq_desc_lock(desc);
      irq_poll_one_line(desc, true);
      irq_desc_unlock(desc, flags);
    }
  }
  atomic_dec(&poll_active);
  mod_timer(&spurious_poll_timer, jiffies + POLL_INTERVAL);
}

static bool try_misrouted(struct irq_desc *desc, unsigned int result) {
  if (!irqfixup) return false;
  if (result == IRQ_UNCLAIMED) return true;
  if (irqfixup < 2) return false;
  return desc->irq_data.irq == 0 || (desc->action && (desc->action->flags & IRQ_REQ_POLL));
}

void irq_note_result(struct irq_desc *desc, unsigned int result) {
  if ((desc->istate & IRQS_POLLING) || (desc->status & IRQ_POLLED)) return;
  if (result > 3) {
    if (bogus_reports_left > 0) {
      bogus_reports_left--;
      report_handlers(desc, result);
    }
    return;
  }
  if (result & IRQ_WAKE_THREAD) {
    if (result == IRQ_WAKE_THREAD) {
      // A thread was woken and nothing else claimed the interrupt: the
      // verdict waits for the next interrupt, when the thread has run.
      if (!((u32)desc->threads_handled_last & DEFERRED_MARK)) {
        desc->threads_handled_last = (int)((u32)desc->threads_handled_last | DEFERRED_MARK);
        return;
      }
      int handled = (int)((u32)atomic_read(&desc->threads_handled) | DEFERRED_MARK);
      if (handled != desc->threads_handled_last) {
        desc->threads_handled_last = handled;
        result = IRQ_CLAIMED;
      } else {
        result = IRQ_UNCLAIMED;
      }
    } else {
      desc->threads_handled_last = (int)((u32)desc->threads_handled_last & ~DEFERRED_MARK);
      result = IRQ_CLAIMED;
    }
  }
  if (result == IRQ_UNCLAIMED) {
    // Stray interrupts far apart never add up.
    if (time_after(jiffies, desc->last_unhandled + POLL_INTERVAL))
      desc->irqs_unhandled = 1;
    else
      desc->irqs_unhandled++;
    desc->last_unhandled = jiffies;
  }
  if (try_misrouted(desc, result)) {
    int ok = irq_misrouted_poll(desc->irq_data.irq);
    if (result == IRQ_UNCLAIMED && ok && desc->irqs_unhandled) desc->irqs_unhandled--;
  }
  if (++desc->irq_count < 100000) return;
  desc->irq_count = 0;
  if (desc->irqs_unhandled > 99900) {
    report_handlers(desc, result);
    pr_emerg("Disabling IRQ #%d\n", desc->irq_data.irq);
    desc->istate |= IRQS_SPURIOUS_OFF;
    desc->depth++;
    irq_line_disable(desc);
    if (poll_timer_ready) mod_timer(&spurious_poll_timer, jiffies + POLL_INTERVAL);
  }
  desc->irqs_unhandled = 0;
}

static int __init spurious_poll_setup(void) {
  init_timer_key(&spurious_poll_timer, spurious_poll_fn, 0, "spurious_poll_timer", nullptr);
  poll_timer_ready = true;
  return 0;
}
early_initcall(spurious_poll_setup);

static int __init irqfixup_setup(char *) {
  irqfixup = 1;
  pr_warn("Misrouted IRQ fixup support enabled.\n");
  pr_warn("This may impact system performance.\n");
  return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *) {
  irqfixup = 2;
  pr_warn("Misrouted IRQ fixup and polling support enabled\n");
  pr_warn("This may significantly impact system performance\n");
  return 1;
}
__setup("irqpoll", irqpoll_setup);

static int __init noirqdebug_setup(char *) {
  noirqdebug = true;
  pr_info("IRQ lockup detection disabled\n");
  return 1;
}
__setup("noirqdebug", noirqdebug_setup);
