// The 8237 resume hook: registered at start-up (the emulated controllers
// answer), and a resume zeroes the page and address registers it covers.
#include "nolvo/ktest.h"
#include "nolvo/list.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/x86/i8237.h"
#include "nolvo/x86/io.h"

static void t_i8237_resume(struct ktest *t) {
  bool registered = false;
  struct syscore_ops *ops;
  list_for_each_entry(ops, &syscore_ops_list, node) registered |= ops->resume == dma8237_resume;
  KT_EXPECT_TRUE(t, registered);
  outb(0x5a, 0x82);  // channel 3's page
  outb(0x33, 0x8b);  // channel 5's page
  outb(0, 0x0c);     // flip-flop to the low byte
  outb(0x12, 0x06);  // channel 3's address
  outb(0x34, 0x06);
  KT_ASSERT_EQ(t, inb(0x82), 0x5a);
  dma8237_resume();
  KT_EXPECT_EQ(t, inb(0x82), 0);
  KT_EXPECT_EQ(t, inb(0x8b), 0);
  outb(0, 0x0c);
  u8 lo = inb(0x06), hi = inb(0x06);
  KT_EXPECT_EQ(t, lo, 0);
  KT_EXPECT_EQ(t, hi, 0);
}

static const struct ktest_case i8237_cases[] = {KTEST_CASE(t_i8237_resume)};
KTEST_SUITE(i8237, i8237_cases);
