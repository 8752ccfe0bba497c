// Handler threads on a software one-shot line: their names and policy, one
// run for interrupts that came before the thread ran, the line masked until
// the thread finished, the thread stopped with its action, and a thread
// that dies inside its handler leaving the line usable.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"

namespace {

int masks, unmasks;
void c_mask(struct irq_data *) { masks++; }
void c_unmask(struct irq_data *) { unmasks++; }
struct irq_chip thread_chip = {.name = "ktest-thread", .chip_mask = c_mask, .chip_unmask = c_unmask};

struct thread_dev {
  int runs;
  bool line_masked_in_thread;
  struct irq_desc *desc;
};

irqreturn_t thread_fn(int, void *dev_id) {
  auto *d = (struct thread_dev *)dev_id;
  d->runs++;
  d->line_masked_in_thread = irq_desc_masked(d->desc);
  return IRQ_CLAIMED;
}

void t_oneshot_thread(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  KT_ASSERT_TRUE(t, irq > 0);
  irq_set_chip_and_handler((unsigned int)irq, &thread_chip, handle_level_irq);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  struct thread_dev dev = {0, false, desc};
  KT_ASSERT_TRUE(t, request_threaded_irq((unsigned int)irq, nullptr, thread_fn, IRQ_REQ_ONESHOT, "kt-thr", &dev) == 0);
  struct task_struct *thread = desc->action->thread;
  KT_ASSERT_TRUE(t, thread != nullptr);
  char name[32];
  snprintf(name, sizeof(name), "irq/%d-kt-thr", irq);
  KT_EXPECT_STREQ(t, thread->comm, name);
  KT_EXPECT_EQ(t, thread->policy, (unsigned int)SCHED_FIFO);
  KT_EXPECT_EQ(t, thread->rt_user_prio, 50);

  // Two interrupts before the thread can run: one run, one unmask.
  masks = unmasks = 0;
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  generic_handle_irq((unsigned int)irq);
  arch_local_irq_restore(flags);
  synchronize_irq((unsigned int)irq);
  for (int i = 0; i < 50 && dev.runs < 1; i++) msleep(10);
  KT_EXPECT_EQ(t, dev.runs, 1);
  KT_EXPECT_TRUE(t, dev.line_masked_in_thread);
  KT_EXPECT_FALSE(t, irq_desc_masked(desc));
  KT_EXPECT_EQ(t, atomic_read(&desc->threads_active), 0);
  KT_EXPECT_GE(t, masks, 1);
  KT_EXPECT_EQ(t, unmasks, 1);

  // A request that only asks for a thread on a line that is not one-shot
  // is refused, and no thread is left behind.
  KT_EXPECT_EQ(t, request_threaded_irq((unsigned int)irq, nullptr, thread_fn, IRQ_REQ_SHARED, "kt-thr2", &masks),
               -EBUSY);
  free_irq((unsigned int)irq, &dev);
  KT_EXPECT_TRUE(t, desc->action == nullptr);
  irq_free_descs((unsigned int)irq, 1);
}

struct dying_dev {
  int runs;
  bool wake_again;  // a new interrupt asks for the thread before it dies
};

// Dies in the middle of its run, as an oops in a threaded handler would.
irqreturn_t dying_thread_fn(int irq, void *dev_id) {
  auto *d = (struct dying_dev *)dev_id;
  d->runs++;
  if (d->wake_again) irq_wake_thread((unsigned int)irq, dev_id);
  do_exit(0);
}

// The exit hook counts the run it died in (and a wake still pending) as
// finished and unmasks the line, so that disable_irq, which waits for the
// line's threads, returns.
void t_thread_dies_in_handler(struct ktest *t) {
  const bool rows[] = {false, true};  // wake_again
  for (bool wake_again : rows) {
    int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
    KT_ASSERT_TRUE(t, irq > 0);
    irq_set_chip_and_handler((unsigned int)irq, &thread_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc((unsigned int)irq);
    struct dying_dev dev = {0, wake_again};
    KT_ASSERT_TRUE(t, request_threaded_irq((unsigned int)irq, nullptr, dying_thread_fn, IRQ_REQ_ONESHOT, "kt-die",
                                           &dev) == 0);
    struct task_struct *thread = desc->action->thread;
    masks = unmasks = 0;
    ktest_capture_buffer<2048> log;
    log.start();
    unsigned long flags = arch_local_irq_save();
    generic_handle_irq((unsigned int)irq);
    arch_local_irq_restore(flags);
    // The thread runs first-in-first-out: it has died by the time this
    // thread is back from its first sleep.
    for (int i = 0; i < 100 && !thread->exit_phase; i++) msleep(10);
    log.stop();
    KT_EXPECT_TRUE(t, thread->exit_phase != 0);
    KT_EXPECT_EQ(t, dev.runs, 1);
    KT_EXPECT_EQ(t, log.count("is an active IRQ thread"), 1u);
    KT_EXPECT_FALSE(t, irq_desc_masked(desc));
    KT_EXPECT_EQ(t, unmasks, 1);
    int active = atomic_read(&desc->threads_active);
    KT_EXPECT_EQ(t, active, 0);
    // Left raised, it would keep disable_irq and free_irq waiting for good.
    if (active) atomic_set(&desc->threads_active, 0);
    disable_irq((unsigned int)irq);
    KT_EXPECT_TRUE(t, irq_desc_disabled(desc));
    enable_irq((unsigned int)irq);
    free_irq((unsigned int)irq, &dev);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
    irq_free_descs((unsigned int)irq, 1);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_oneshot_thread),
    KTEST_CASE(t_thread_dies_in_handler),
};

}  // namespace

KTEST_SUITE(irq_threads, cases);
