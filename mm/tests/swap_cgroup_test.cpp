// Tests of the slot-owner table: records across a table page, exchange,
// lookups past the table and after the area went, and "swapaccount=".
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/ktest.h"
#include "nolvo/memcontrol.h"
#include "nolvo/string.h"
#include "nolvo/swap_cgroup.h"

namespace {

// An area type no test fixture enables.
constexpr unsigned int kType = 28;

void t_records(struct ktest *t) {
  // IDs are two bytes wide, so a 4096-byte table page holds 2048 of them; 5000 slots round up to
  // three pages with room for 6144, and offset 6200 below lies beyond even that.
  KT_ASSERT_EQ(t, swap_cgroup_swapon(kType, 5000), 0);   // three table pages
  // The run of four at 2046 covers 2046 to 2049, so it crosses into the second table page at 2048.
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
  // 2049 is the end of the run on the second table page, so clearing must have crossed the
  // boundary too.
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 2049)), 0);
  // Exchange only replaces the expected owner.
  KT_EXPECT_EQ(t, swap_cgroup_exchange(swp_entry(kType, 0), 8, 5), 0);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 7);
  // The arguments are the expected owner, then the new one. A match returns the old owner, here 7;
  // the mismatch above returned 0.
  KT_EXPECT_EQ(t, swap_cgroup_exchange(swp_entry(kType, 0), 7, 5), 7);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 5);
  swap_cgroup_swapoff(kType);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(swp_entry(kType, 0)), 0);
  swap_cgroup_swapoff(kType);   // twice is harmless
}

void t_swapaccount_word(struct ktest *t) {
  struct word_case {
    const char *value;
    // The starting value is chosen per word so that a word that changes nothing shows: "yes"
    // begins and ends with accounting off.
    bool start_off, want_off;
  } cases[] = {{"0", false, true}, {"1", true, false}, {"yes", true, true}, {"", false, false}};
  bool saved = swap_accounting_off, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_on_dfl_key = false;
  for (const auto &c : cases) {
    swap_accounting_off = c.start_off;
    KT_EXPECT_EQ(t, swap_account_parse(c.value), 1);
    // The flag and memcg_memsw_account() must be opposites: for "0" the flag is true and the
    // function false.
    if (swap_accounting_off != c.want_off || memcg_memsw_account() == c.want_off)
      KT_FAIL(t, "\"%s\": accounting off %d", c.value, swap_accounting_off);
  }
  swap_accounting_off = saved;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

struct test_group {
  struct mem_cgroup memcg;
  struct memcg_node_info node;
};

void group_init(struct test_group *g) {
  // Must come first, since it wipes the links and counters set below; the callers' groups are
  // static and would otherwise keep old counts.
  memset(g, 0, sizeof(*g));
  struct mem_cgroup *m = &g->memcg;
  css_init(&m->css, &memcg_root.css);
  m->use_hierarchy = true;
  charge_counter_init(&m->memory, &memcg_root.memory);
  charge_counter_init(&m->swap, &memcg_root.swap);
  charge_counter_init(&m->kmem, &memcg_root.kmem);
  charge_counter_init(&m->kmem_tcp, &memcg_root.kmem_tcp);
  INIT_LIST_HEAD(&m->objcg_list);
  lru_set_init(&g->node.lru);
  g->node.lru.node = NODE_DATA(0);
  g->node.memcg = m;
  m->nodeinfo[0] = &g->node;
}

// Sets both controller keys for the length of a scope. The initialiser list copies the old values
// before the body overwrites them, and the destructor restores them, also on an early return.
class controller_on {
public:
  controller_on(bool dfl) : saved_(memory_cgrp_subsys_enabled_key), saved_dfl_(memory_cgrp_subsys_on_dfl_key) {
    memory_cgrp_subsys_enabled_key = true;
    memory_cgrp_subsys_on_dfl_key = dfl;
  }
  ~controller_on() {
    memory_cgrp_subsys_enabled_key = saved_;
    memory_cgrp_subsys_on_dfl_key = saved_dfl_;
  }

private:
  bool saved_, saved_dfl_;
};

// First hierarchy: the page's memory charge goes, its memory+swap charge
// stays with the slot until the slot is freed.
void t_swap_out_and_free(struct ktest *t) {
  static struct test_group g;
  controller_on on(false);
  group_init(&g);
  KT_ASSERT_EQ(t, memcg_id_register(&g.memcg), 0);
  css_get(&g.memcg.css);   // the ID's reference
  KT_ASSERT_EQ(t, swap_cgroup_swapon(kType, 100), 0);
  struct page *page = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, page);
  // Builds the state of a charged page by hand: one page in each counter, a css reference for it
  // and its owner pointer, which memcg_swap_out expects to find.
  charge_counter_charge(&g.memcg.memory, 1);
  charge_counter_charge(&g.memcg.swap, 1);
  css_get(&g.memcg.css);
  page->mem_cgroup = (unsigned long)&g.memcg;
  swp_entry_t entry = swp_entry(kType, 42);
  memcg_swap_out(page, entry);
  KT_EXPECT_EQ(t, page->mem_cgroup, 0ul);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(entry), g.memcg.id);
  KT_EXPECT_EQ(t, charge_counter_read(&g.memcg.memory), 0ul);
  KT_EXPECT_EQ(t, charge_counter_read(&g.memcg.swap), 1ul);
  // One ID reference dates from memcg_id_register and one belongs to the recorded slot, so the
  // count falls to 1 once the slot is uncharged.
  KT_EXPECT_EQ(t, atomic_read(&g.memcg.id_refs), 2);
  memcg_uncharge_swap(entry, 1);
  KT_EXPECT_EQ(t, swap_cgroup_lookup(entry), 0);
  KT_EXPECT_EQ(t, charge_counter_read(&g.memcg.swap), 0ul);
  KT_EXPECT_EQ(t, atomic_read(&g.memcg.id_refs), 1);
  __free_page(page);
  swap_cgroup_swapoff(kType);
  memcg_id_put_many(&g.memcg, 1);
  css_unlink(&g.memcg.css);
}

// Unified hierarchy: a slot over the group's swap limit is refused.
void t_swap_limit(struct ktest *t) {
  static struct test_group g;
  controller_on on(true);
  group_init(&g);
  KT_ASSERT_EQ(t, memcg_id_register(&g.memcg), 0);
  css_get(&g.memcg.css);
  KT_ASSERT_EQ(t, swap_cgroup_swapon(kType, 100), 0);
  // Only a descriptor with its owner set; no memory stands behind it, so it must not be mapped or
  // freed.
  struct page page = {};
  page.mem_cgroup = (unsigned long)&g.memcg;
  // With a limit of 0 one page is already too much; with 1 it just fits. The table reads the
  // group's ID, so it must follow memcg_id_register.
  struct limit_case {
    unsigned long max;
    int want;
    unsigned short recorded;
  } cases[] = {{0, -ENOMEM, 0}, {1, 0, g.memcg.id}};
  for (const auto &c : cases) {
    g.memcg.swap.max = c.max;
    swp_entry_t entry = swp_entry(kType, 7);
    KT_EXPECT_EQ(t, memcg_try_charge_swap(&page, entry), c.want);
    KT_EXPECT_EQ(t, swap_cgroup_lookup(entry), c.recorded);
    // Room left is the limit minus the usage: 0 - 0 after the refusal and 1 - 1 after the success,
    // so neither round may report a free page.
    KT_EXPECT_EQ(t, memcg_nr_swap_pages(&g.memcg) <= (long)(c.max - charge_counter_read(&g.memcg.swap)), true);
    // Also runs after the refusal, where the slot has no owner and the counter must not drop;
    // after the success it empties slot 7.
    memcg_uncharge_swap(entry, 1);
  }
  // Only the round with limit 0 was refused, so both events stand at 1.
  KT_EXPECT_EQ(t, atomic_long_read(&g.memcg.memory_events[MEMCG_SWAP_MAX]), 1);
  KT_EXPECT_EQ(t, atomic_long_read(&g.memcg.memory_events[MEMCG_SWAP_FAIL]), 1);
  // No slot at all: only the failure is counted.
  KT_EXPECT_EQ(t, memcg_try_charge_swap(&page, swp_entry_t{0}), 0);
  KT_EXPECT_EQ(t, atomic_long_read(&g.memcg.memory_events[MEMCG_SWAP_FAIL]), 2);
  KT_EXPECT_EQ(t, charge_counter_read(&g.memcg.swap), 0ul);
  KT_EXPECT_EQ(t, atomic_read(&g.memcg.id_refs), 1);
  swap_cgroup_swapoff(kType);
  memcg_id_put_many(&g.memcg, 1);
  css_unlink(&g.memcg.css);
}

const struct ktest_case swap_cgroup_cases[] = {
    KTEST_CASE(t_swap_out_and_free),
    KTEST_CASE(t_swap_limit),
    KTEST_CASE(t_records),
    KTEST_CASE(t_swapaccount_word),
};

} // namespace

KTEST_SUITE(swap_cgroup, swap_cgroup_cases);
