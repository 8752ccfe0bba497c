// The framework's own checks: expected traps are caught and resumed.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"

static void do_ud2(void *) { __asm__ __volatile__("ud2"); }
static void do_int3(void *) { __asm__ __volatile__("int3"); }
// The volatile access keeps the load in place although its value is discarded; without it the
// compiler could drop the read and no fault would occur.
static void do_read(void *p) { (void)*(volatile unsigned long *)p; }
static void do_nothing(void *) {}
static void do_divide(void *p) {
  // Read through a volatile pointer, so the zero divisor reaches the instruction at run time. The
  // divide is then 0:1 by 0, which raises vector 0.
  unsigned int zero = *(volatile unsigned int *)p;
  unsigned int r;
  __asm__ __volatile__("divl %2" : "=a"(r) : "a"(1u), "r"(zero), "d"(0u));
  (void)r;
}

static void t_expected_traps(struct ktest *t) {
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, do_ud2, nullptr, &info));
  KT_EXPECT_EQ(t, info.vector, 6);
  // The saved address is that of the ud2 itself, which may sit a few bytes past the function's
  // entry, hence a 16-byte window instead of an exact match.
  KT_EXPECT_GE(t, info.ip, (unsigned long)do_ud2);
  KT_EXPECT_LT(t, info.ip, (unsigned long)do_ud2 + 16);
  KT_EXPECT_TRUE(t, ktest_expect_trap(3, do_int3, nullptr, &info));
  unsigned int zero = 0;
  KT_EXPECT_TRUE(t, ktest_expect_trap(0, do_divide, &zero, &info));
  KT_EXPECT_EQ(t, info.vector, 0);
}

static void t_page_fault_reports_address(struct ktest *t) {
  struct ktest_trap_info info;
  void *unmapped = (void *)0xe0001234;
  KT_ASSERT_TRUE(t, ktest_expect_trap(14, do_read, unmapped, &info));
  // CR2 holds the full faulting address, offset 0x234 included; a value rounded down to the page,
  // 0xe0001000, would fail here.
  KT_EXPECT_EQ(t, info.cr2, 0xe0001234ul);
  KT_EXPECT_EQ(t, info.error_code & 1ul, 0ul);  // not present
}

static void t_no_trap(struct ktest *t) {
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, do_nothing, nullptr, nullptr));
  // Registers and the stack survive a resumed trap.
  volatile int canary = 0x5a5a;
  // With -1 no particular vector is named, so the invalid opcode counts although 6 is not given.
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, do_ud2, nullptr, nullptr));
  KT_EXPECT_EQ(t, canary, 0x5a5a);
}

// The suite's set-up runs once, before the first case; its tear-down only
// after the last.
static int setup_runs, teardown_runs;
static int selftest_init(void) {
  setup_runs++;
  return 0;
}
static void selftest_exit(void) { teardown_runs++; }

static void t_setup_runs_once_before_cases(struct ktest *t) {
  KT_EXPECT_EQ(t, setup_runs, 1);
  KT_EXPECT_EQ(t, teardown_runs, 0);
}

static const struct ktest_case ktest_selftest_cases[] = {
    KTEST_CASE(t_expected_traps),
    KTEST_CASE(t_page_fault_reports_address),
    KTEST_CASE(t_no_trap),
    KTEST_CASE(t_setup_runs_once_before_cases),
};
KTEST_SUITE_SETUP(ktest_selftest, ktest_selftest_cases, selftest_init, selftest_exit);
