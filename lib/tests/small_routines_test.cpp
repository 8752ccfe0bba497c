// Pointer-array concatenation and the node-mask step.
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/small_routines.h"

// Joins null-terminated pointer arrays into a newly allocated one, which the test frees, and steps
// through a node mask held in one word.
static void t_memcat_p(struct ktest *t) {
  int x, y;
  void *empty[] = {nullptr};
  void *two[] = {&x, &y, nullptr};
  void **cat = __memcat_p(empty, two);
  KT_ASSERT_TRUE(t, cat != nullptr);
  KT_EXPECT_EQ(t, cat[0], (void *)&x);
  KT_EXPECT_EQ(t, cat[1], (void *)&y);
  KT_EXPECT_EQ(t, cat[2], (void *)nullptr);
  kfree(cat);
  cat = __memcat_p(two, two);
  KT_ASSERT_TRUE(t, cat != nullptr);
  // The first array's terminator is dropped, so the second copy starts at index 2.
  KT_EXPECT_EQ(t, cat[2], (void *)&x);
  KT_EXPECT_EQ(t, cat[4], (void *)nullptr);
  kfree(cat);
}

static void t_next_node_in(struct ktest *t) {
  unsigned long mask = 1;
  // Node 0 is the only one set, so the step wraps round to it.
  KT_EXPECT_EQ(t, __next_node_in(0, &mask), 0);
  mask = 0;
  KT_EXPECT_EQ(t, __next_node_in(0, &mask), 1);
}

static const struct ktest_case small_routines_cases[] = {
    KTEST_CASE(t_memcat_p), KTEST_CASE(t_next_node_in)};
KTEST_SUITE(small_routines, small_routines_cases);
