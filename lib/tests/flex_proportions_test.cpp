// Flexible proportions: fractions of sources, decay by periods, the capped count.
#include "nolvo/flex_proportions.h"
#include "nolvo/ktest.h"

namespace {

void t_fractions_and_decay(struct ktest *t) {
  struct prop_global g;
  struct prop_counter_percpu a, b;
  prop_global_init(&g, 0);
  prop_counter_percpu_init(&a, 0);
  prop_counter_percpu_init(&b, 0);
  // Nothing but the initial event: no new period starts.
  KT_EXPECT_FALSE(t, prop_new_period(&g, 1));
  for (int i = 0; i < 100; i++) prop_counter_percpu_inc(&g, &a);
  unsigned long num, den;
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 100ul);
  KT_EXPECT_EQ(t, den, 101ul);
  prop_counter_percpu_fraction(&g, &b, &num, &den);
  KT_EXPECT_EQ(t, num, 0ul);
  KT_EXPECT_EQ(t, den, 101ul);
  // Two periods later the counts are a quarter, caught up on first use.
  KT_EXPECT_TRUE(t, prop_new_period(&g, 2));
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 25ul);
  KT_EXPECT_EQ(t, den, 25ul);
  KT_EXPECT_EQ(t, a.period, 2u);
  // 64 periods or more clear everything; a local counter 32 periods behind is 0.
  KT_EXPECT_TRUE(t, prop_new_period(&g, 40));
  KT_EXPECT_EQ(t, g.events, 0ull);
  prop_counter_percpu_inc(&g, &b);
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 0ul);
  struct prop_counter_single s;
  prop_counter_single_init(&s);
  prop_counter_single_inc(&g, &s);
  prop_counter_single_fraction(&g, &s, &num, &den);
  KT_EXPECT_EQ(t, num, 1ul);
  KT_EXPECT_EQ(t, den, 2ul);
}

void t_capped_count(struct ktest *t) {
  struct prop_global g;
  struct prop_counter_percpu a, b;
  prop_global_init(&g, 0);
  prop_counter_percpu_init(&a, 0);
  prop_counter_percpu_init(&b, 0);
  for (int i = 0; i < 10; i++) prop_counter_percpu_inc_capped(&g, &a, 512);
  // Counted while at most half (0 of 1, 1 of 2); holding 2 of 3 it is no longer counted.
  unsigned long num, den;
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 2ul);
  KT_EXPECT_EQ(t, den, 3ul);
  prop_counter_percpu_inc(&g, &b);
  prop_counter_percpu_inc(&g, &b);
  // 2 of 5 again: counted.
  prop_counter_percpu_inc_capped(&g, &a, 512);
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 3ul);
  // Without a cap (1024) every event counts.
  for (int i = 0; i < 5; i++) prop_counter_percpu_inc_capped(&g, &a, 1024);
  prop_counter_percpu_fraction(&g, &a, &num, &den);
  KT_EXPECT_EQ(t, num, 8ul);
}

const struct ktest_case flex_proportions_cases[] = {
    KTEST_CASE(t_fractions_and_decay),
    KTEST_CASE(t_capped_count),
};

}  // namespace

KTEST_SUITE(flex_proportions, flex_proportions_cases);
