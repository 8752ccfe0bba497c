// Sequential-file printing: text is appended whole or the buffer is marked
// overflowed; the platform's /proc rows reach the file.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/seq_file.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/set_memory.h"

int x86_format_interrupt_counts(char *buf, size_t size, int precision);

namespace {

void t_append_or_overflow(struct ktest *t) {
  // An 8-byte buffer: text fits only with a byte to spare.
  struct append_case {
    u32 count;  // before
    const char *text;
    u32 after;
    int result;
  };
  static const append_case cases[] = {
      {0, "abc", 3, 0},  {3, "abcd", 7, 0}, {0, "abcdefg", 7, 0}, {7, "x", 8, -1},
      {0, "abcdefgh", 8, -1}, {4, "", 4, 0}, {8, "", 8, -1},  // overflowed stays so
  };
  for (const append_case &c : cases) {
    char buf[9] = "--------";
    struct seq_file m = {};
    m.buf = buf;
    m.size = 8;
    m.count = c.count;
    int r = seq_write(&m, c.text, strlen(c.text));
    if (m.count != c.after || r != c.result)
      KT_FAIL(t, "count %u + \"%s\": count %u, result %d; expected %u, %d", c.count, c.text, m.count, r, c.after,
              c.result);
    if (!r) KT_EXPECT_EQ(t, memcmp(buf + c.count, c.text, strlen(c.text)), 0);
    KT_EXPECT_EQ(t, buf[8], '\0');  // nothing written past the buffer
    // seq_puts follows the same rule.
    memcpy(buf, "--------", 8);
    m.count = c.count;
    seq_puts(&m, c.text);
    KT_EXPECT_EQ(t, m.count, c.after);
    KT_EXPECT_EQ(t, seq_has_overflowed(&m), c.result != 0);
  }
}

// The platform's rows of /proc/meminfo and /proc/interrupts go into the file.
void t_platform_rows(struct ktest *t) {
  static char buf[4096], want[4096];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  x86_meminfo_direct_map(&m);
  int n = x86_meminfo_direct_map_format(want, sizeof(want));
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_EQ(t, m.count, (u32)n);
  KT_EXPECT_EQ(t, memcmp(buf, want, (size_t)n), 0);

  m.count = 0;
  unsigned long flags = arch_local_irq_save();  // the counts hold still
  KT_EXPECT_EQ(t, x86_show_interrupt_counts(&m, 3), 0);
  n = x86_format_interrupt_counts(want, sizeof(want), 3);
  arch_local_irq_restore(flags);
  KT_ASSERT_GE(t, n, 1);
  KT_EXPECT_EQ(t, m.count, (u32)n);
  KT_EXPECT_EQ(t, memcmp(buf, want, (size_t)n), 0);
}

const struct ktest_case seq_file_cases[] = {
    KTEST_CASE(t_append_or_overflow),
    KTEST_CASE(t_platform_rows),
};

} // namespace

KTEST_SUITE(seq_file, seq_file_cases);
