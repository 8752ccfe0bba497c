// Formatted allocation: the string is exactly as long as its text.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Formats short, empty and long texts through the allocating printf family and checks the text,
// its length or, for the const form, the pointer that comes back. The v-forms take a va_list,
// which needs a variadic caller, so two small wrappers open and close the list around one call
// each. Each test gives back what it was handed, with kfree() or kfree_const() to match the call.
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
  // 299 letters and two brackets make 301 characters, sizeof(longer) + 1: '<' is at index 0 and
  // '>' at 300.
  char *l = call_kvasprintf("<%s>", longer);
  KT_ASSERT_TRUE(t, l != nullptr);
  KT_EXPECT_EQ(t, strlen(l), sizeof(longer) + 1);
  KT_EXPECT_EQ(t, l[sizeof(longer)], '>');
  kfree(l);
}

static const char *call_kvasprintf_const(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = kvasprintf_const(GFP_KERNEL, fmt, ap);
  va_end(ap);
  return p;
}

// Read-only text with nothing to format is handed back as it is; anything
// else is a new copy, freed with kfree_const().
static void t_kvasprintf_const(struct ktest *t) {
  static const char fixed[] = "no directives here";
  static char writable[] = "in writable data";
  const char *a = call_kvasprintf_const(fixed);
  KT_EXPECT_TRUE(t, a == fixed);
  kfree_const(a);
  const char *b = call_kvasprintf_const("%s", fixed);
  KT_EXPECT_TRUE(t, b == fixed);
  kfree_const(b);
  // Same call as for b, but this text can change later, so the result has to be a copy.
  const char *c = call_kvasprintf_const("%s", writable);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, c != writable);
  KT_EXPECT_STREQ(t, c, "in writable data");
  kfree_const(c);
  const char *d = call_kvasprintf_const("%s.%d", fixed, 7);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_STREQ(t, d, "no directives here.7");
  kfree_const(d);
}

static const struct ktest_case kasprintf_cases[] = {KTEST_CASE(t_kasprintf),
                                                    KTEST_CASE(t_kvasprintf_const)};
KTEST_SUITE(kasprintf, kasprintf_cases);
