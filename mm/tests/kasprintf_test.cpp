// Formatted allocation: the string is exactly as long as its text.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

static char *call_kvasprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(GFP_KERNEL, fmt, ap);
  va_end(ap);
  return p;
}

static void t_kasprintf(struct ktest *t) {
  char *s = kasprintf(GFP_KERNEL, "%s-%d", "slab", 42);
  KT_ASSERT_TRUE(t, s != nullptr);
  KT_EXPECT_STREQ(t, s, "slab-42");
  kfree(s);
  char *e = kasprintf(GFP_KERNEL, "%s", "");
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_EXPECT_EQ(t, e[0], '\0');
  kfree(e);
  static char longer[300];
  memset(longer, 'x', sizeof(longer) - 1);
  char *l = call_kvasprintf("<%s>", longer);
  KT_ASSERT_TRUE(t, l != nullptr);
  KT_EXPECT_EQ(t, strlen(l), sizeof(longer) + 1);
  KT_EXPECT_EQ(t, l[sizeof(longer)], '>');
  kfree(l);
}

static const struct ktest_case kasprintf_cases[] = {KTEST_CASE(t_kasprintf)};
KTEST_SUITE(kasprintf, kasprintf_cases);
