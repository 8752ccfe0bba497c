// IRQ work: claiming, running once for two requests, re-queueing from the
// item's own function, lazy items and, with no local APIC in use, raised
// items run from the tick.
#include "nolvo/kernel.h"
#include "nolvo/irq_work.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/startup.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/hw_irq.h"

namespace {

struct counted_work {
  struct irq_work work;
  int runs;
  int requeue;        // times the function queues its own item again
  bool requeued_ok;
  bool irqs_were_off;
  u32 flags_seen;
};

void count_run(struct irq_work *work) {
  auto *c = container_of(work, struct counted_work, work);
  c->runs++;
  c->irqs_were_off = irqs_disabled();
  c->flags_seen = (u32)atomic_read(&work->flags);
  if (c->requeue > 0) {
    c->requeue--;
    c->requeued_ok = irq_work_queue(work);
  }
}

void wait_ticks(unsigned long n) {
  unsigned long j0 = jiffies;
  while (jiffies - j0 < n) cpu_relax();
}

} // namespace

// Two requests before a run: true then false, one run; while it runs the
// item is busy but no longer pending; afterwards it is free.
static void t_queue_twice_runs_once(struct ktest *t) {
  static struct counted_work c;
  c = {IRQ_WORK_INIT(count_run), 0, 0, false, false, 0};
  unsigned long flags;
  local_irq_save(flags);
  bool first = irq_work_queue(&c.work);
  bool second = irq_work_queue(&c.work);
  u32 queued_flags = (u32)atomic_read(&c.work.flags);
  irq_work_run();
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, first);
  KT_EXPECT_FALSE(t, second);
  KT_EXPECT_EQ(t, queued_flags, 0x23u);
  KT_EXPECT_EQ(t, c.runs, 1);
  KT_EXPECT_TRUE(t, c.irqs_were_off);
  KT_EXPECT_EQ(t, c.flags_seen, (u32)(IRQ_WORK_BUSY | IRQ_WORK_TYPE));
  KT_EXPECT_FALSE(t, irq_work_is_busy(&c.work));
  irq_work_sync(&c.work);  // not busy: returns at once
}

// Queued again from its own function, the item is accepted and runs again.
static void t_requeue_from_function(struct ktest *t) {
  static struct counted_work c;
  c = {IRQ_WORK_INIT(count_run), 0, 1, false, false, 0};
  unsigned long flags;
  local_irq_save(flags);
  KT_EXPECT_TRUE(t, irq_work_queue(&c.work));
  irq_work_run();
  int after_first = c.runs;
  bool busy = irq_work_is_busy(&c.work);
  irq_work_run();
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, after_first, 1);
  KT_EXPECT_TRUE(t, c.requeued_ok);
  KT_EXPECT_TRUE(t, busy);
  KT_EXPECT_EQ(t, c.runs, 2);
  KT_EXPECT_FALSE(t, irq_work_is_busy(&c.work));
}

// A lazy item waits for the tick; with no local APIC in use so does a
// raised one, and the tick runs both.  With the local APIC in use the
// raised one runs from its self-interrupt instead.
static void t_tick_runs_items(struct ktest *t) {
  KT_EXPECT_EQ(t, x86_local_apic_in_use(), strstr(saved_cmdline, "nolapic") == nullptr);
  static struct counted_work lazy, raised;
  lazy = {IRQ_WORK_INIT_LAZY(count_run), 0, 0, false, false, 0};
  raised = {IRQ_WORK_INIT(count_run), 0, 0, false, false, 0};
  unsigned long flags;
  local_irq_save(flags);
  KT_EXPECT_FALSE(t, irq_work_pending_for_tick());
  KT_EXPECT_TRUE(t, irq_work_queue(&lazy.work));
  bool lazy_waits = irq_work_pending_for_tick();
  KT_EXPECT_TRUE(t, irq_work_queue(&raised.work));
  local_irq_restore(flags);
  KT_EXPECT_TRUE(t, lazy_waits);
  wait_ticks(2);
  KT_EXPECT_EQ(t, lazy.runs, 1);
  KT_EXPECT_EQ(t, raised.runs, 1);
  KT_EXPECT_TRUE(t, lazy.irqs_were_off);
  KT_EXPECT_FALSE(t, irq_work_pending_for_tick());
  // The raised list alone, run by the IRQ-work interrupt's body.
  raised.runs = 0;
  local_irq_save(flags);
  irq_work_queue(&raised.work);
  irq_work_queue(&lazy.work);
  irq_work_run();
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, raised.runs, 1);
  KT_EXPECT_EQ(t, lazy.runs, 2);
}

static const struct ktest_case irq_work_cases[] = {
    KTEST_CASE(t_queue_twice_runs_once),
    KTEST_CASE(t_requeue_from_function),
    KTEST_CASE(t_tick_runs_items),
};
KTEST_SUITE(irq_work, irq_work_cases);
KTEST_CONFIG(irq_work, "nolapic", "", "nolapic");
