// Printk contexts: a message printed in NMI context waits in the NMI buffer
// and reaches the console after the flush; messages that do not fit are
// counted and reported; a printk inside a printk-safe section reaches the
// log by itself through the flush work.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/printk_safe.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"

namespace {

// The 16 KiB record is larger than a kernel stack: one static buffer serves
// the cases in turn.
ktest_capture_buffer<16384> cap;

struct fake_nmi {
  fake_nmi() { printk_safe_context += PRINTK_NMI_CONTEXT_OFFSET; }
  ~fake_nmi() { printk_safe_context -= PRINTK_NMI_CONTEXT_OFFSET; }
};

// The consoles are served by the deferred printing work.
template <typename F> bool wait_for(F cond) {
  unsigned long end = jiffies + 2 * HZ;
  while (!cond() && time_before(jiffies, end)) schedule();
  return cond();
}

}  // namespace

static void t_nmi_message_after_flush(struct ktest *t) {
  cap.start();
  bool early;
  {
    unsigned long flags = arch_local_irq_save();
    fake_nmi nmi;
    KT_EXPECT_EQ(t, printk("nmi: side buffer line\n"), 22);
    early = cap.has("nmi: side buffer line");
    arch_local_irq_restore(flags);
  }
  printk_safe_flush_buffers();
  bool seen = wait_for([&] { return cap.has("nmi: side buffer line\n"); });
  cap.stop();
  KT_EXPECT_FALSE(t, early);
  KT_EXPECT_TRUE(t, seen);
}

static void t_nmi_overflow_counts_lost(struct ktest *t) {
  cap.start();
  int stored = 0, refused = 0;
  {
    unsigned long flags = arch_local_irq_save();
    fake_nmi nmi;
    // 100 bytes a message: 82 start below 8171 bytes (the last one cut
    // short), the rest is lost.
    for (int i = 0; i < 90; i++) {
      int n = printk("nmi-%02d %0*d\n", i, 92, 0);
      (n ? stored : refused)++;
    }
    arch_local_irq_restore(flags);
  }
  printk_safe_flush_buffers();
  bool seen = wait_for([&] { return cap.has("Lost 8 message(s)!\n"); });
  cap.stop();
  KT_EXPECT_EQ(t, stored, 82);
  KT_EXPECT_EQ(t, refused, 8);
  KT_EXPECT_TRUE(t, seen);
  KT_EXPECT_TRUE(t, cap.has("nmi-81 "));
  KT_EXPECT_FALSE(t, cap.has("nmi-82 "));
}

static void t_safe_section_flushed_by_work(struct ktest *t) {
  cap.start();
  unsigned long flags = arch_local_irq_save();
  printk_safe_section_enter();
  printk("safe: a\n\0014safe: b");
  printk_safe_section_exit();
  arch_local_irq_restore(flags);
  bool seen = wait_for([&] { return cap.has("safe: a\nsafe: b\n"); });
  cap.stop();
  KT_EXPECT_TRUE(t, seen);
}

static const struct ktest_case printk_safe_cases[] = {
    KTEST_CASE(t_nmi_message_after_flush),
    KTEST_CASE(t_nmi_overflow_counts_lost),
    KTEST_CASE(t_safe_section_flushed_by_work),
};
KTEST_SUITE(printk_safe, printk_safe_cases);
