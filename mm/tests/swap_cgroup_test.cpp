// Tests of the slot-owner table: records across a table page, exchange,
// lookups past the table and after the area went, and "swapaccount=".
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/string.h"
#include "nolvo/swap_cgroup.h"

namespace {

// An area type no test fixture enables.
constexpr unsigned int kType = 28;

void t_records(struct ktest *t) {
  KT_ASSERT_EQ(t, swap_cgroup_swapon(kType, 5000), 0);   // three table pages
  struct record_case {
    unsigned long offset;
    unsigned int n;
    unsigned short id;
  } cases[] = {{0, 1, 7}, {2046, 4, 9}, {4999, 1, 65534}};
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, swap_cgroup_record(swp_entry(kType, c.offset), c.id, c.n), 0);
    for (unsigned int i = 0; i < c.n; i++)
      if (swap_cgroup_lookup(swp_entry(kType, c.offset + i)) != c.id)
        KT_FAIL(t, "offset %lu: %u", c.offset + i, swap_cgroup_lookup(swp_entry(kType, c.offset + i)));
  }
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 2045)), 0);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 2050)), 0);
  // Past the table: nothing recorded, nothing written.
  KT_EXPECT_EQ(t, swap_cgroup_record(swp_entry(kType, 6200), 3, 1), 0);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 6200)), 0);
  // Clearing returns the old owner.
  KT_EXPECT_EQ(t, swap_cgroup_record(swp_entry(kType, 2046), 0, 4), 9);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 2049)), 0);
  // Exchange only replaces the expected owner.
  KT_EXPECT_EQ(t, swap_cgroup_exchange(swp_entry(kType, 0), 8, 5), 0);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 7);
  KT_EXPECT_EQ(t, swap_cgroup_exchange(swp_entry(kType, 0), 7, 5), 7);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 5);
  swap_cgroup_swapoff(kType);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 0);
  swap_cgroup_swapoff(kType);   // twice is harmless
}

void t_swapaccount_word(struct ktest *t) {
  struct word_case {
    const char *value;
    bool start_off, want_off;
  } cases[] = {{"0", false, true}, {"1", true, false}, {"yes", true, true}, {"", false, false}};
  bool saved = swap_accounting_off, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_on_dfl_key = false;
  for (const auto &c : cases) {
    swap_accounting_off = c.start_off;
    KT_EXPECT_EQ(t, swap_account_parse(c.value), 1);
    if (swap_accounting_off != c.want_off || memcg_memsw_account() == c.want_off)
      KT_FAIL(t, "\"%s\": accounting off %d", c.value, swap_accounting_off);
  }
  swap_accounting_off = saved;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

const struct ktest_case swap_cgroup_cases[] = {
    KTEST_CASE(t_records),
    KTEST_CASE(t_swapaccount_word),
};

} // namespace

KTEST_SUITE(swap_cgroup, swap_cgroup_cases);
