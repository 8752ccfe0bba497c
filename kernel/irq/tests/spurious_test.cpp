// Stuck lines: a software line whose handler stops claiming is disabled at
// the unclaimed share the detector allows, then polled; a thread's verdict
// waits one interrupt.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/timer.h"
#include "nolvo/interrupt.h"
#include "nolvo/irq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"

extern bool noirqdebug;
void irq_note_result(struct irq_desc *desc, unsigned int result);

namespace {

struct irq_chip stuck_chip = {.name = "ktest-stuck"};

struct stuck_dev {
  int claim_left;  // interrupts still claimed
  int calls;
};

irqreturn_t stuck_handler(int, void *dev_id) {
  auto *d = (struct stuck_dev *)dev_id;
  d->calls++;
  if (d->claim_left > 0) {
    d->claim_left--;
    return IRQ_CLAIMED;
  }
  return IRQ_UNCLAIMED;
}

char cap_buf[8192];

void t_stuck_line_threshold(struct ktest *t) {
  static const struct {
    int claimed;  // of 100,000 interrupts
    bool no_debug;
    bool disabled;
  } rows[] = {
      {99, false, true},    // 99,901 unclaimed
      {100, false, false},  // 99,900 unclaimed
      {0, true, false},     // detection switched off
  };
  for (const auto &r : rows) {
    int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
    KT_ASSERT_TRUE(t, irq > 0);
    irq_set_chip_and_handler((unsigned int)irq, &stuck_chip, handle_simple_irq);
    struct stuck_dev dev = {r.claimed, 0};
    KT_ASSERT_TRUE(t, request_irq((unsigned int)irq, stuck_handler, IRQ_REQ_SHARED, "kt-stuck", &dev) == 0);
    struct irq_desc *desc = irq_to_desc((unsigned int)irq);
    bool saved = noirqdebug;
    noirqdebug = r.no_debug;
    struct ktest_capture cap;
    ktest_capture_begin(&cap, cap_buf, sizeof(cap_buf));
    // Interrupts stay off: the whole burst falls within one tick.  The
    // calls are counted before they come back on: a burst that a loaded
    // host stretched past the poll interval lets the poll timer run at once.
    unsigned long flags = arch_local_irq_save();
    for (int i = 0; i < 100000; i++) generic_handle_irq((unsigned int)irq);
    int burst_calls = dev.calls;
    arch_local_irq_restore(flags);
    ktest_capture_end(&cap);
    noirqdebug = saved;
    char line[40];
    snprintf(line, sizeof(line), "Disabling IRQ #%d\n", irq);
    KT_EXPECT_EQ(t, (desc->istate & IRQS_SPURIOUS_OFF) != 0, r.disabled);
    KT_EXPECT_EQ(t, strstr(cap_buf, line) != nullptr, r.disabled);
    KT_EXPECT_EQ(t, burst_calls, 100000);
    if (r.disabled) {
      char cared[80];
      snprintf(cared, sizeof(cared), "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
      KT_EXPECT_TRUE(t, strstr(cap_buf, cared) != nullptr);
      KT_EXPECT_TRUE(t, strstr(cap_buf, "handlers:\n") != nullptr);
      KT_EXPECT_EQ(t, desc->depth, 1u);
      // The poll timer runs the disabled line's handler.
      for (int i = 0; i < 500 && dev.calls == burst_calls; i++) msleep(10);
      KT_EXPECT_GT(t, dev.calls, burst_calls);
    }
    free_irq((unsigned int)irq, &dev);
    irq_free_descs((unsigned int)irq, 1);
  }
}

// A woken thread: the first wake-only result defers, the next counts as
// unclaimed unless the thread's handled counter moved meanwhile.
void t_thread_verdict_deferred(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  KT_ASSERT_TRUE(t, irq > 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  unsigned long flags = arch_local_irq_save();
  irq_note_result(desc, IRQ_WAKE_THREAD);
  KT_EXPECT_EQ(t, desc->irqs_unhandled, 0u);
  irq_note_result(desc, IRQ_WAKE_THREAD);
  KT_EXPECT_EQ(t, desc->irqs_unhandled, 1u);
  atomic_inc(&desc->threads_handled);
  irq_note_result(desc, IRQ_WAKE_THREAD);
  KT_EXPECT_EQ(t, desc->irqs_unhandled, 1u);  // the thread handled one
  irq_note_result(desc, IRQ_CLAIMED | IRQ_WAKE_THREAD);
  KT_EXPECT_EQ(t, (u32)desc->threads_handled_last & 0x80000000u, 0u);
  arch_local_irq_restore(flags);
  irq_free_descs((unsigned int)irq, 1);
}

// Through the flow handler: a primary that only wakes its thread, whose
// thread handles nothing, must reach the detector as a wake-only result so
// the verdict is deferred and then counts as unclaimed.
irqreturn_t wake_only_primary(int, void *) { return IRQ_WAKE_THREAD; }

irqreturn_t idle_thread_fn(int, void *dev_id) {
  ((struct stuck_dev *)dev_id)->calls++;
  return IRQ_UNCLAIMED;
}

void t_idle_thread_unclaimed(struct ktest *t) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  KT_ASSERT_TRUE(t, irq > 0);
  irq_set_chip_and_handler((unsigned int)irq, &stuck_chip, handle_simple_irq);
  struct stuck_dev dev = {0, 0};
  KT_ASSERT_TRUE(t, request_threaded_irq((unsigned int)irq, wake_only_primary, idle_thread_fn, 0, "kt-idle", &dev) ==
                        0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  bool saved = noirqdebug;
  noirqdebug = false;
  // Interrupts stay off: the thread cannot run between the two interrupts.
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq((unsigned int)irq);
  u32 marker = (u32)desc->threads_handled_last & 0x80000000u;
  unsigned int after_first = desc->irqs_unhandled;
  generic_handle_irq((unsigned int)irq);
  unsigned int after_second = desc->irqs_unhandled;
  arch_local_irq_restore(flags);
  noirqdebug = saved;
  synchronize_irq((unsigned int)irq);
  KT_EXPECT_EQ(t, marker, 0x80000000u);
  KT_EXPECT_EQ(t, after_first, 0u);
  KT_EXPECT_EQ(t, after_second, 1u);
  free_irq((unsigned int)irq, &dev);
  irq_free_descs((unsigned int)irq, 1);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_stuck_line_threshold),
    KTEST_CASE(t_thread_verdict_deferred),
    KTEST_CASE(t_idle_thread_unclaimed),
};

}  // namespace

KTEST_SUITE(irq_spurious, cases);
