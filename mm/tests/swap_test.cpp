// Swap on the test RAM disk: the header checks in both byte orders with
// their messages, thirty areas and automatic priorities, cluster order on
// a solid-state area, slot counts with continuation pages, the available
// list and the slot cache, the read-ahead windows, anonymous and tmpfs
// pages written out, read back by faults and brought back by swap-off, and
// a tmpfs removal that waits on a page while pages move to and from swap.
#include "nolvo/backing-dev.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/namei_dir.h"
#include "nolvo/pagemap.h"
#include "nolvo/read_write.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/page-flags.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/processor.h"
#include "../../block/tests/test_disk.h"
#include "../../fs/tests/call_scene.h"
#include "../memory/tests/fault_space.h"
#include "swap_fixture.h"
#include "../../kernel/tasks/tests/task_test_util.h"

extern "C" long sys_madvise(struct saved_regs *regs);

using namespace swap_fixture;

namespace {

constexpr unsigned long P = PAGE_SIZE;

// The area the last swapon took (the highest record in use).
struct swap_info *area_named(const char *) {
  for (int type = (int)swap_area_count - 1; type >= 0; type--) {
    struct swap_info *si = swap_info_table[type];
    if (si->flags & SWP_LIVE) return si;
  }
  return nullptr;
}

struct header_case {
  const char *name;
  unsigned int disk_pages;
  header_spec h;
  int result;
  const char *message;      // expected in the log, or null
  u32 slot_limit, usable;   // on success
};

void t_header_table(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static const header_case cases[] = {
      {"plain", 64, {63, 0, {}}, 0, "Adding 252k swap on h0.  Priority:-1 extents:1 across:252k ", 64, 63},
      {"other byte order", 64, {63, 2, {5, 9}, true}, 0, nullptr, 64, 61},
      {"ten of sixty-four", 64, {9, 0, {}}, 0, nullptr, 10, 9},
      {"ten of ten", 10, {9, 0, {}}, 0, nullptr, 10, 9},
      {"shorter than the header", 9, {9, 0, {}}, -EINVAL, "Swap area shorter than signature indicates", 0, 0},
      {"no signature", 64, {63, 0, {}, false, 1, false}, -EINVAL, "Unable to find swap-space signature", 0, 0},
      {"version 2", 64, {63, 0, {}, false, 2}, -EINVAL, "Unable to handle swap header version 2", 0, 0},
      {"empty", 64, {0, 0, {}}, -EINVAL, "Empty swap-file", 0, 0},
      {"bad page 0", 64, {63, 1, {0}}, -EINVAL, nullptr, 0, 0},
      {"bad page past the end", 64, {63, 1, {64}}, -EINVAL, nullptr, 0, 0},
      {"reversed bad count over 637", 64, {63, 638, {}, true}, -EINVAL, nullptr, 0, 0},
      {"only the header is good", 2, {1, 1, {1}}, -EINVAL, "Empty swap-file", 0, 0},
  };
  int k = 0;
  char name[12];
  for (const header_case &c : cases) {
    case_disks d;
    KT_ASSERT_TRUE(t, d);
    snprintf(name, sizeof(name), "h%d", k++);
    if (d.make(t, name, c.disk_pages, c.h)) return;
    static ktest_capture_buffer<2048> log;
    log.start();
    int ret = swapon_path(name, 0);
    log.stop();
    KT_EXPECT_EQ(t, ret, c.result);
    if (c.message && !log.has(c.message)) KT_FAIL(t, "%s: no \"%s\" in: %s", c.name, c.message, log.buf);
    if (!ret) {
      struct swap_info *si = area_named(name);
      KT_ASSERT_TRUE(t, si);
      KT_EXPECT_EQ(t, si->slot_limit, c.slot_limit);
      KT_EXPECT_EQ(t, si->usable_pages, c.usable);
      KT_EXPECT_EQ(t, si->usage_map[0], SLOT_BAD);
      for (u32 i = 0; i < c.h.bad_count && i < 3; i++) KT_EXPECT_EQ(t, si->usage_map[c.h.bad[i]], SLOT_BAD);
      unsigned long total, free;
      swap_info_totals(&total, &free);
      KT_EXPECT_EQ(t, total, (unsigned long)c.usable);
      KT_EXPECT_EQ(t, free, (unsigned long)c.usable);
      KT_EXPECT_EQ(t, swapon_path(name, 0), -EBUSY);  // already an area
      KT_EXPECT_EQ(t, swapoff_path(name), 0);
      swap_info_totals(&total, &free);
      KT_EXPECT_EQ(t, total, 0ul);
    }
  }
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "plain", 16, {15, 0, {}})) return;
  KT_EXPECT_EQ(t, swapon_path("plain", 0x80000), -EINVAL);
  KT_EXPECT_EQ(t, swapoff_path("plain"), -EINVAL);  // not an area
  KT_EXPECT_EQ(t, swapon_path("none", 0), -ENOENT);
}

// A processor that lowers the slots a page-table entry may name (a cache
// of 14 address bits under the L1 terminal fault mitigation: 2 pages)
// truncates the area to that limit.
void t_processor_limit(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "lim", 16, {15, 0, {}})) return;
  bool had_bug = boot_cpu_has_bug(X86_BUG_L1TF);
  u8 bits = boot_cpu_data.cache_bits;
  int mode = l1tf_mode;
  set_cpu_bug(&boot_cpu_data, X86_BUG_L1TF);
  boot_cpu_data.cache_bits = 14;
  l1tf_mode = L1TF_MITIGATION_FLUSH;
  static ktest_capture_buffer<2048> log;
  log.start();
  int ret = swapon_path("lim", 0);
  log.stop();
  if (!had_bug) clear_cpu_cap(&boot_cpu_data, X86_BUG_L1TF);
  boot_cpu_data.cache_bits = bits;
  l1tf_mode = mode;
  KT_ASSERT_EQ(t, ret, 0);
  if (!log.has("Truncating oversized swap area, only using 8k out of 60k"))
    KT_FAIL(t, "no truncation in: %s", log.buf);
  struct swap_info *si = area_named("lim");
  KT_ASSERT_TRUE(t, si);
  KT_EXPECT_EQ(t, si->slot_limit, 2u);
  KT_EXPECT_EQ(t, si->usable_pages, 1u);
  KT_EXPECT_EQ(t, swapoff_path("lim"), 0);
}

// Thirty areas take the automatic priorities -1 .. -30; the thirty-first
// has no record; switching the first off moves the others up by one.
void t_thirty_areas(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks disks(MAX_SWAPFILES + 1);
  KT_ASSERT_TRUE(t, disks);
  char name[12];
  for (int i = 0; i <= MAX_SWAPFILES; i++) {
    snprintf(name, sizeof(name), "a%d", i);
    if (disk_make(t, disks[i], name, 16, {15, 0, {}})) return;
  }
  for (int i = 0; i < MAX_SWAPFILES; i++) {
    snprintf(name, sizeof(name), "a%d", i);
    KT_EXPECT_EQ(t, swapon_path(name, 0), 0);
    KT_EXPECT_EQ(t, swap_info_table[i]->priority, -1 - i);
  }
  KT_EXPECT_EQ(t, swapon_path("a30", 0), -EPERM);
  KT_EXPECT_EQ(t, swapoff_path("a0"), 0);
  for (int i = 1; i < MAX_SWAPFILES; i++) KT_EXPECT_EQ(t, swap_info_table[i]->priority, -i);
  // The freed record is taken again, with the next automatic priority.
  KT_EXPECT_EQ(t, swapon_path("a30", 0), 0);
  KT_EXPECT_EQ(t, swap_info_table[0]->priority, -30);
  KT_EXPECT_EQ(t, swapon_path("a0", SWAPON_PREFER | 5), -EPERM);
  KT_EXPECT_EQ(t, swapoff_path("a30"), 0);
  KT_EXPECT_EQ(t, swapon_path("a0", SWAPON_PREFER | 5), 0);
  KT_EXPECT_EQ(t, swap_info_table[0]->priority, 5);
  // The preferred area is used first.
  swp_entry_t e;
  KT_EXPECT_EQ(t, swap_alloc_slots(1, &e), 1);
  KT_EXPECT_EQ(t, swp_type(e), 0u);
  swap_slots_free_batch(&e, 1);
  KT_EXPECT_EQ(t, swapoff_path("a0"), 0);
  for (int i = 1; i < MAX_SWAPFILES; i++) {
    snprintf(name, sizeof(name), "a%d", i);
    KT_EXPECT_EQ(t, swapoff_path(name), 0);
  }
}

// A solid-state area hands out the slots of one cluster before the next,
// and the free clusters are queued in 64 interleaved columns: 0, 64, 1, 2, ...
void t_cluster_order(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  const unsigned int pages = 65 * SWAP_CLUSTER_SLOTS;
  if (d.make(t, "ssd", pages, {pages - 1, 0, {}}, true)) return;
  static ktest_capture_buffer<1024> log;
  log.start();
  KT_ASSERT_EQ(t, swapon_path("ssd", SWAPON_DISCARD), 0);
  log.stop();
  if (!log.has("extents:1 across:66556k SSDsc\n")) KT_FAIL(t, "no flags in: %s", log.buf);
  struct swap_info *si = area_named("ssd");
  KT_ASSERT_TRUE(t, si && (si->flags & SWP_NONROTATING));
  static swp_entry_t e[SWAP_BATCH];
  // Cluster 0 holds the header and is not free: 64 comes first, then 1, 2.
  static const struct {
    int count;
    unsigned long first, last;
  } runs[] = {{SWAP_CLUSTER_SLOTS, 64 * 256, 64 * 256 + 255}, {SWAP_CLUSTER_SLOTS, 256, 511}, {1, 512, 512}};
  static swp_entry_t all[3 * SWAP_CLUSTER_SLOTS];
  int n = 0;
  for (const auto &r : runs) {
    int got = 0;
    unsigned long lo = ~0ul, hi = 0;
    while (got < r.count) {
      int k = swap_alloc_slots(min(SWAP_BATCH, r.count - got), e);
      if (k <= 0) break;
      for (int i = 0; i < k; i++) {
        lo = min(lo, swp_offset(e[i]));
        hi = max(hi, swp_offset(e[i]));
        all[n++] = e[i];
      }
      got += k;
    }
    KT_EXPECT_EQ(t, got, r.count);
    KT_EXPECT_EQ(t, lo, r.first);
    KT_EXPECT_EQ(t, hi, r.last);
  }
  // The whole area was discarded at swapon; clusters that became free are
  // discarded before they are handed out again.
  unsigned int discards = test_mq_seen_ops(&d[0]->td.md, REQ_OP_DISCARD);
  KT_EXPECT_GE(t, discards, 1u);
  swap_slots_free_batch(all, n);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  flush_work(&si->discard_job);
  KT_EXPECT_EQ(t, test_mq_seen_ops(&d[0]->td.md, REQ_OP_DISCARD), discards + 3);  // clusters 64, 1 and 2
  KT_EXPECT_EQ(t, si->usage_map[300], 0);
  KT_EXPECT_EQ(t, swap_alloc_slots(1, e), 1);
  swap_slots_free_batch(e, 1);
  KT_EXPECT_EQ(t, swapoff_path("ssd"), 0);
}

// Use counts in the byte and in continuation pages, the cache mark, and
// entries that name no slot.
void t_slot_counts(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "cnt", 16, {15, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("cnt", 0), 0);
  struct swap_info *si = area_named("cnt");
  KT_ASSERT_TRUE(t, si);
  swp_entry_t e, f;
  KT_ASSERT_EQ(t, swap_alloc_slots(1, &e), 1);
  u8 *b = &si->usage_map[swp_offset(e)];
  KT_EXPECT_EQ(t, *b, SLOT_CACHED);
  for (int i = 1; i <= SLOT_COUNT_MAX; i++) KT_ASSERT_EQ(t, swap_slot_dup(e, 1), 0);
  KT_EXPECT_EQ(t, *b, SLOT_CACHED | SLOT_COUNT_MAX);
  // The 63rd use needs a continuation page.
  KT_EXPECT_EQ(t, swap_slot_dup(e, 1), -ENOMEM);
  KT_EXPECT_EQ(t, swap_entry_duplicate(e), 0);
  KT_EXPECT_EQ(t, *b, SLOT_CACHED | SLOT_CONTINUED);
  KT_EXPECT_EQ(t, swap_entry_full_count(e), 63);
  KT_EXPECT_TRUE(t, si->flags & SWP_HAS_CONTINUATIONS);
  KT_EXPECT_EQ(t, swap_entry_duplicate(e), 0);
  KT_EXPECT_EQ(t, *b, SLOT_CACHED | SLOT_CONTINUED | 1);
  KT_EXPECT_EQ(t, swap_entry_full_count(e), 64);
  // Far beyond one digit: 63 + 63 * 127 + ..., the count stays exact.
  for (int i = 0; i < 63 * 130; i++) KT_ASSERT_EQ(t, swap_entry_duplicate(e), 0);
  KT_EXPECT_EQ(t, swap_entry_full_count(e), 64 + 63 * 130);
  for (int i = 0; i < 63 * 130; i++) swap_slot_put(e);
  KT_EXPECT_EQ(t, swap_entry_full_count(e), 64);
  swap_slot_put(e);
  KT_EXPECT_EQ(t, *b, SLOT_CACHED | SLOT_CONTINUED);
  swap_slot_put(e);  // borrows the digit back
  KT_EXPECT_EQ(t, *b, SLOT_CACHED | SLOT_COUNT_MAX);
  for (int i = 0; i < SLOT_COUNT_MAX; i++) swap_slot_put(e);
  KT_EXPECT_EQ(t, *b, SLOT_CACHED);  // only the cache holds it
  // The cache mark: taken once, refused while held, refused on a free slot.
  KT_ASSERT_EQ(t, swap_alloc_slots(1, &f), 1);
  KT_EXPECT_EQ(t, swap_slot_dup(f, 1), 0);
  KT_EXPECT_EQ(t, swap_slot_dup(f, 1), 0);
  swap_slot_release_cache(nullptr, f);
  KT_EXPECT_EQ(t, si->usage_map[swp_offset(f)], 2);
  KT_EXPECT_EQ(t, swap_slot_claim_cache(f), 0);
  KT_EXPECT_EQ(t, swap_slot_claim_cache(f), -EEXIST);
  swap_slot_put(f);
  swap_slot_put(f);
  swap_slot_release_cache(nullptr, f);
  KT_EXPECT_EQ(t, si->usage_map[swp_offset(f)], 0);
  KT_EXPECT_EQ(t, swap_slot_claim_cache(f), -ENOENT);
  // A count running on through two pages whose digits are full takes a
  // third page: 62 + 63 * (127 + 128 * 127) uses, then one more.
  swp_entry_t g;
  KT_ASSERT_EQ(t, swap_alloc_slots(1, &g), 1);
  unsigned long go = swp_offset(g);
  u8 *gb = &si->usage_map[go];
  for (int i = 0; i < 63 * 128; i++) KT_ASSERT_EQ(t, swap_entry_duplicate(g), 0);
  KT_ASSERT_EQ(t, swap_entry_full_count(g), 63 * 128);
  struct list_head *cl = &si->cont_lists[go >> PAGE_SHIFT];
  struct page *c1 = list_first_entry(cl, struct page, lru), *c2 = list_next_entry(c1, lru);
  KT_ASSERT_TRUE(t, c2->lru.next == cl);
  auto set_digit = [&](struct page *pg, u8 v) {
    u8 *m = (u8 *)kmap_atomic(pg);
    m[go & (PAGE_SIZE - 1)] = v;
    kunmap_atomic(m);
  };
  set_digit(c1, CONT_DIGIT_CONTINUED | CONT_DIGIT_MAX);
  set_digit(c2, CONT_DIGIT_MAX);
  *gb = SLOT_CACHED | SLOT_CONTINUED | SLOT_COUNT_MAX;
  constexpr int two_pages_full = 62 + 63 * (127 + 128 * 127);
  KT_EXPECT_EQ(t, swap_entry_full_count(g), two_pages_full);
  KT_EXPECT_EQ(t, swap_entry_duplicate(g), 0);
  KT_EXPECT_EQ(t, *gb, SLOT_CACHED | SLOT_CONTINUED);
  KT_EXPECT_EQ(t, swap_entry_full_count(g), two_pages_full + 1);
  KT_EXPECT_TRUE(t, list_next_entry(c2, lru)->lru.next == cl);
  swap_slot_put(g);
  KT_EXPECT_EQ(t, *gb, SLOT_CACHED | SLOT_CONTINUED | SLOT_COUNT_MAX);
  KT_EXPECT_EQ(t, swap_entry_full_count(g), two_pages_full);
  *gb = SLOT_CACHED;
  swap_slot_release_cache(nullptr, g);
  KT_EXPECT_EQ(t, *gb, 0);
  // Special entries hold no slot.
  KT_EXPECT_EQ(t, swap_entry_free_and_reclaim(make_migration_entry(5, true)), 1);
  KT_EXPECT_EQ(t, swap_entry_free_and_reclaim(swp_entry(SWP_MIGRATION_READ, 7)), 1);
  KT_EXPECT_EQ(t, swap_slot_dup(swp_entry(29, 1), 1), -EINVAL);
  swap_slot_release_cache(nullptr, e);
  KT_EXPECT_EQ(t, *b, 0);
  KT_EXPECT_EQ(t, swapoff_path("cnt"), 0);
}

// The last free slot takes the area off the available list, a freed one
// puts it back; with more than 320 free slots the slot cache fills 64 at a
// time, and it drains below 128.
void t_available_list_and_slot_cache(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  {
    case_disks d;
    KT_ASSERT_TRUE(t, d);
    if (d.make(t, "full", 16, {15, 0, {}})) return;
    KT_ASSERT_EQ(t, swapon_path("full", 0), 0);
    struct swap_info *si = area_named("full");
    KT_ASSERT_TRUE(t, si);
    swp_entry_t e[16];
    KT_EXPECT_EQ(t, swap_alloc_slots(16, e), 15);
    KT_EXPECT_TRUE(t, prio_list_node_unlinked(&si->avail_node));
    KT_EXPECT_EQ(t, si->highest_bit, 0u);
    swp_entry_t more;
    KT_EXPECT_EQ(t, swap_alloc_slots(1, &more), 0);
    swap_slots_free_batch(&e[7], 1);
    KT_EXPECT_FALSE(t, prio_list_node_unlinked(&si->avail_node));
    KT_EXPECT_EQ(t, swap_alloc_slots(1, &more), 1);
    KT_EXPECT_EQ(t, swp_offset(more), swp_offset(e[7]));
    e[7] = more;
    swap_slots_free_batch(e, 15);
    KT_EXPECT_EQ(t, swapoff_path("full"), 0);
  }
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "cache", 400, {399, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("cache", 0), 0);
  struct swap_info *si = area_named("cache");
  KT_ASSERT_TRUE(t, si);
  KT_EXPECT_TRUE(t, slot_cache_enabled);
  // The cache's arrays come from its processor-hotplug state, named once.
  int named = 0;
  for (int st = CPUHP_AP_ONLINE_DYN; st <= CPUHP_AP_ONLINE_DYN_END; st++) {
    const char *nm = cpuhp_state_name(st);
    if (nm && !strcmp(nm, "swap_slots_cache")) named++;
  }
  KT_EXPECT_EQ(t, named, 1);
  static swp_entry_t taken[400];
  int n = 0;
  taken[n++] = swap_alloc_for_page(nullptr);
  KT_EXPECT_TRUE(t, slot_cache_active);
  KT_EXPECT_EQ(t, slot_cache_alloc_count(), SWAP_BATCH - 1);
  KT_EXPECT_EQ(t, si->used_pages, (u32)SWAP_BATCH);
  while (n < 300) {
    swp_entry_t e = swap_alloc_for_page(nullptr);
    if (!e.val) break;
    taken[n++] = e;
  }
  KT_EXPECT_EQ(t, n, 300);
  KT_EXPECT_FALSE(t, slot_cache_active);  // fewer than 128 free
  KT_EXPECT_EQ(t, slot_cache_alloc_count(), 0);
  KT_EXPECT_EQ(t, si->used_pages, 300u);
  for (int i = 0; i < n; i++) swap_slot_release_cache(nullptr, taken[i]);
  slot_cache_disable();
  slot_cache_reenable();
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  KT_EXPECT_EQ(t, swapoff_path("cache"), 0);
}

struct window_case {
  int page_cluster;
  unsigned int hits;
  u32 last_offset, last_window;
  unsigned long offset;
  unsigned int window;
};

struct area_window_case {
  unsigned long word, addr;
  unsigned int max, window;
};

void t_readahead_windows(struct ktest *t) {
  static const window_case cluster[] = {
      {0, 5, 0, 0, 9, 1},    // page-cluster 0: no read-ahead
      {3, 0, 8, 0, 9, 2},    // next to the last fault
      {3, 0, 8, 0, 7, 2},
      {3, 0, 8, 0, 20, 1},   // elsewhere
      {3, 0, 8, 8, 20, 4},   // but not below half the last window
      {3, 1, 8, 0, 20, 4},
      {3, 6, 8, 0, 20, 8},
      {3, 40, 8, 0, 20, 8},  // capped at 2^page-cluster
      {2, 6, 8, 0, 20, 4},
      {5, 40, 8, 0, 20, 32},
  };
  int saved = page_cluster;
  for (const window_case &c : cluster) {
    page_cluster = c.page_cluster;
    atomic_set(&cluster_ra_hits, (int)c.hits);
    cluster_ra_last_offset = c.last_offset;
    cluster_ra_last_window = c.last_window;
    KT_EXPECT_EQ(t, swapin_window(c.offset), c.window);
  }
  page_cluster = saved;
  const unsigned long A = 0x20000000;
  static const area_window_case areas[] = {
      {0, A, 8, 8},                                  // first fault in the area
      {0, A, 4, 4},
      {A | 4 << 6, A + P, 8, 2},                     // moving up
      {(A + P) | 4 << 6, A, 8, 2},                   // moving down
      {A | 1 << 6, A + 9 * P, 8, 1},                 // elsewhere
      {A | 8 << 6, A + 9 * P, 8, 4},                 // half the last window
      {A | 4 << 6 | 3, A + 9 * P, 8, 8},             // hits
      {A | 4 << 6 | 1, A + 9 * P, 8, 4},
  };
  for (const area_window_case &c : areas) {
    struct vm_area_struct area = {};
    area.swap_ra_word = c.word;
    KT_EXPECT_EQ(t, swap_vma_window(&area, c.addr, c.max), c.window);
    KT_EXPECT_EQ(t, area.swap_ra_word, (c.addr & PAGE_MASK) | (unsigned long)c.window << 6);
  }
}

// Cluster read-ahead around slot 5 with a window of 8 reads slots 1..7:
// the header slot is never read, and the faulting one gets no mark.
void t_cluster_readahead(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "ra", 32, {31, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("ra", 0), 0);
  struct swap_info *si = area_named("ra");
  KT_ASSERT_TRUE(t, si);
  swp_entry_t e[16];
  KT_ASSERT_EQ(t, swap_alloc_slots(16, e), 16);
  for (swp_entry_t x : e) {
    swap_slot_dup(x, 1);
    swap_slot_release_cache(nullptr, x);
  }
  int saved = page_cluster;
  page_cluster = 3;
  atomic_set(&cluster_ra_hits, 6);
  cluster_ra_last_window = 0;
  unsigned long ra_before = vm_event_states.event[SWAP_RA];
  struct page *page = swap_readahead_cluster(swp_entry((unsigned int)si->type, 5), GFP_HIGHUSER_MOVABLE, nullptr, 0);
  page_cluster = saved;
  KT_ASSERT_TRUE(t, page);
  KT_EXPECT_EQ(t, page->private_data, swp_entry((unsigned int)si->type, 5).val);
  put_page(page);
  KT_EXPECT_EQ(t, vm_event_states.event[SWAP_RA] - ra_before, 6ul);
  struct address_space *space = swap_cache_space_of(e[0].val);
  for (unsigned long off = 0; off < 17; off++) {
    struct page *p = find_get_page(space, off);
    KT_EXPECT_EQ(t, p != nullptr, off >= 1 && off <= 7);
    if (!p) continue;
    lock_page(p);  // the read is over
    KT_EXPECT_TRUE(t, PageUptodate(p));
    KT_EXPECT_EQ(t, PageReclaim(p), off != 5);
    unlock_page(p);
    put_page(p);
  }
  // A lookup that finds the mark counts one hit and clears it.
  unsigned long hits_before = vm_event_states.event[SWAP_RA_HIT];
  struct page *p = swap_cache_lookup(swp_entry((unsigned int)si->type, 6), nullptr, 0);
  KT_ASSERT_TRUE(t, p);
  put_page(p);
  p = swap_cache_lookup(swp_entry((unsigned int)si->type, 6), nullptr, 0);
  put_page(p);
  KT_EXPECT_EQ(t, vm_event_states.event[SWAP_RA_HIT] - hits_before, 1ul);
  KT_EXPECT_EQ(t, atomic_read(&cluster_ra_hits), 1);
  // A device congested with reads gets the faulting slot alone, read at once.
  struct bdi *bdi = inode_to_bdi(si->file->f_mapping->host);
  set_bdi_congested(bdi, 1);
  page_cluster = 3;
  atomic_set(&cluster_ra_hits, 6);
  ra_before = vm_event_states.event[SWAP_RA];
  page = swap_readahead_cluster(swp_entry((unsigned int)si->type, 13), GFP_HIGHUSER_MOVABLE, nullptr, 0);
  page_cluster = saved;
  clear_bdi_congested(bdi, 1);
  KT_ASSERT_TRUE(t, page);
  KT_EXPECT_TRUE(t, PageUptodate(page));
  put_page(page);
  KT_EXPECT_EQ(t, vm_event_states.event[SWAP_RA] - ra_before, 0ul);
  for (unsigned long off = 8; off < 17; off++) {
    struct page *q = find_get_page(space, off);
    KT_EXPECT_EQ(t, q != nullptr, off == 13);
    if (q) put_page(q);
  }
  for (swp_entry_t x : e) swap_entry_free_and_reclaim(x);
  KT_EXPECT_EQ(t, swap_unuse_area((unsigned int)si->type, false, 0), 0);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  KT_EXPECT_EQ(t, swapoff_path("ra"), 0);
}

// ---- pages out and back ----------------------------------------------------------------------

// One page through the swap cache to its slot and back: a page whose slot
// nobody uses is not written; a used one is written to the slot's sectors
// and read back; device errors are reported and leave the page marked.
void t_page_io(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "pio", 32, {31, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("pio", 0), 0);
  struct swap_info *si = area_named("pio");
  KT_ASSERT_TRUE(t, si);
  struct test_disk *td = &d[0]->td;
  struct writeback_request wbc = {};
  wbc.mode = SYNC_NO_WAIT;
  wbc.from_reclaim = 1;
  auto new_page = [&](u8 fill) {
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!page) return page;
    u8 *p = (u8 *)kmap(page);
    memset(p, fill, P);
    kunmap(page);
    __SetPageLocked(page);
    __SetPageSwapBacked(page);
    SetPageUptodate(page);
    return page;
  };
  unsigned long out0 = vm_event_states.event[PSWPOUT];
  // Nobody uses the slot: the copy goes instead of being written.
  struct page *page = new_page(0x11);
  KT_ASSERT_TRUE(t, page);
  KT_ASSERT_TRUE(t, swap_add_page(page));
  swp_entry_t e = {page->private_data};
  KT_EXPECT_TRUE(t, PageDirty(page));
  KT_EXPECT_EQ(t, swap_page_writeout(page, &wbc), 0);
  KT_EXPECT_FALSE(t, PageLocked(page));
  KT_EXPECT_FALSE(t, page_flag_test(page, PG_swapcache));
  KT_EXPECT_EQ(t, vm_event_states.event[PSWPOUT], out0);
  KT_EXPECT_EQ(t, si->usage_map[swp_offset(e)], 0);
  put_page(page);
  // A used slot is written where its extent puts it.
  page = new_page(0x5c);
  KT_ASSERT_TRUE(t, page);
  KT_ASSERT_TRUE(t, swap_add_page(page));
  e = {page->private_data};
  KT_EXPECT_EQ(t, swap_slot_dup(e, 1), 0);
  ClearPageDirty(page);
  KT_EXPECT_EQ(t, swap_page_writeout(page, &wbc), 0);
  wait_on_page_writeback(page);
  KT_EXPECT_EQ(t, vm_event_states.event[PSWPOUT], out0 + 1);
  u8 *disk = test_disk_data(td, swp_offset(e) * 8);
  KT_EXPECT_TRUE(t, disk[0] == 0x5c && disk[P - 1] == 0x5c);
  // The device fails the slot: the write leaves the page dirty with its error.
  td->md.b.error_sector = swp_offset(e) * 8;
  td->md.b.error_status = BLK_STS_IOERR;
  static ktest_capture_buffer<2048> log;
  log.start();
  lock_page(page);
  KT_EXPECT_EQ(t, swap_page_writeout(page, &wbc), 0);
  wait_on_page_writeback(page);
  KT_EXPECT_TRUE(t, PageDirty(page) && PageError(page));
  // And a read of it ends without uptodate.
  struct page *back = new_page(0);
  KT_ASSERT_TRUE(t, back);
  back->private_data = e.val;
  ClearPageUptodate(back);
  KT_EXPECT_EQ(t, swap_page_read(back, true), 0);
  log.stop();
  KT_EXPECT_FALSE(t, PageLocked(back));
  KT_EXPECT_TRUE(t, !PageUptodate(back) && PageError(back));
  KT_EXPECT_TRUE(t, log.has("Write-error on swap-device ("));
  KT_EXPECT_TRUE(t, log.has("Read-error on swap-device ("));
  td->md.b.error_sector = ~0ull;
  // Without the error the slot reads back.
  __SetPageLocked(back);
  ClearPageError(back);
  KT_EXPECT_EQ(t, swap_page_read(back, true), 0);
  u8 *b = (u8 *)kmap(back);
  KT_EXPECT_TRUE(t, PageUptodate(back) && b[0] == 0x5c && b[P - 1] == 0x5c);
  kunmap(back);
  back->private_data = 0;
  put_page(back);
  lock_page(page);
  swap_slot_put(e);
  KT_EXPECT_EQ(t, swap_cache_try_free_page(page), 1);
  unlock_page(page);
  put_page(page);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  KT_EXPECT_EQ(t, swapoff_path("pio"), 0);
}

inline u8 pattern(unsigned long page, unsigned long i) { return (u8)(page * 131 + i * 7 + 3); }

void t_anon_pages_out_and_back(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "anon", 128, {127, 0, {}}, true)) return;
  KT_ASSERT_EQ(t, swapon_path("anon", 0), 0);
  struct swap_info *si = area_named("anon");
  KT_ASSERT_TRUE(t, si);
  using namespace fault_space;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  const unsigned long A = 0x30000000, N = 32;
  KT_ASSERT_TRUE(t, area_add(mm, A, A + N * P, RW, PROT_WRITABLE) != nullptr);
  static u8 buf[PAGE_SIZE];
  auto fill = [&] {
    for (unsigned long pg = 0; pg < N; pg++) {
      for (unsigned long i = 0; i < P; i++) buf[i] = pattern(pg, i);
      KT_ASSERT_TRUE(t, user_write(A + pg * P, buf, P));
    }
  };
  auto check = [&](const char *when) {
    unsigned long bad = 0;
    for (unsigned long pg = 0; pg < N; pg++) {
      if (!user_read(A + pg * P, buf, P)) bad++;
      for (unsigned long i = 0; i < P; i++)
        if (buf[i] != pattern(pg, i)) {
          bad++;
          break;
        }
    }
    if (bad) KT_FAIL(t, "%s: %lu pages differ", when, bad);
  };
  auto page_out = [&] { KT_EXPECT_EQ(t, call(sys_madvise, A, N * P, 21), 0L); };
  unsigned long in_before = vm_event_states.event[PSWPIN];
  auto body = [&] {
    fill();
    page_out();
    KT_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat[MM_SWAPENTS]), (long)N);
    KT_EXPECT_EQ(t, si->used_pages, (u32)N);
    drop_swap_cache(si);
    KT_EXPECT_EQ(t, swap_cache_page_count(), 0ul);
    check("after swap-in");
    KT_EXPECT_GE(t, vm_event_states.event[PSWPIN] - in_before, N);
    KT_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat[MM_SWAPENTS]), 0L);
    // Out again; swap-off brings every page back.
    page_out();
    drop_swap_cache(si);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat[MM_SWAPENTS]), (long)N);
  KT_EXPECT_EQ(t, swapoff_path("anon"), 0);
  KT_EXPECT_EQ(t, atomic_long_read(&mm->rss_stat[MM_SWAPENTS]), 0L);
  for (unsigned long pg = 0; pg < N; pg++) KT_EXPECT_TRUE(t, entry_of(mm, A + pg * P) & _PAGE_PRESENT);
  auto after = [&] { check("after swap-off"); };
  run_in(mm, after);
}

// A driver with its own page operation: copies between the page and the
// RAM behind the disk, and can fail reads.
struct {
  struct test_disk *td;
  int reads, writes;
  bool fail_reads;
} ram_page_op;

int ram_rw_page(struct bdev *bdev, u64 sector, struct page *page, unsigned int op) {
  (void)bdev;
  u8 *disk = test_disk_data(ram_page_op.td, sector);
  u8 *p = (u8 *)kmap(page);
  if (op == REQ_OP_WRITE) {
    memcpy(disk, p, P);
    kunmap(page);
    ram_page_op.writes++;
    end_page_writeback(page);
    return 0;
  }
  if (ram_page_op.fail_reads) {
    kunmap(page);
    return -EIO;
  }
  memcpy(p, disk, P);
  kunmap(page);
  ram_page_op.reads++;
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

// On a device with a page operation a slot that one entry uses is read
// around the swap cache, synchronously; a failing page read falls back to
// a request.
void t_sync_io_device(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "sync", 64, {63, 0, {}})) return;
  ram_page_op = {&d[0]->td, 0, 0, false};
  d[0]->td.ops.rw_page = ram_rw_page;
  KT_ASSERT_EQ(t, swapon_path("sync", 0), 0);
  struct swap_info *si = area_named("sync");
  KT_ASSERT_TRUE(t, si && (si->flags & SWP_SYNC_IO));
  using namespace fault_space;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  const unsigned long A = 0x30000000, N = 8;
  KT_ASSERT_TRUE(t, area_add(mm, A, A + N * P, RW, PROT_WRITABLE) != nullptr);
  static u8 buf[PAGE_SIZE];
  unsigned long bad = 0;
  auto round = [&](bool fail_reads) {
    KT_EXPECT_EQ(t, call(sys_madvise, A, N * P, 21), 0L);
    drop_swap_cache(si);
    ram_page_op.fail_reads = fail_reads;
    for (unsigned long pg = 0; pg < N; pg++) {
      user_read(A + pg * P, buf, P);
      for (unsigned long i = 0; i < P; i++)
        if (buf[i] != pattern(pg + 7, i)) {
          bad++;
          break;
        }
    }
    ram_page_op.fail_reads = false;
  };
  auto body = [&] {
    for (unsigned long pg = 0; pg < N; pg++) {
      for (unsigned long i = 0; i < P; i++) buf[i] = pattern(pg + 7, i);
      user_write(A + pg * P, buf, P);
    }
    round(false);
    KT_EXPECT_EQ(t, ram_page_op.writes, (int)N);
    KT_EXPECT_EQ(t, ram_page_op.reads, (int)N);
    KT_EXPECT_EQ(t, swap_cache_page_count(), 0ul);  // read around the cache
    KT_EXPECT_EQ(t, si->used_pages, 0u);
    round(true);
    KT_EXPECT_EQ(t, ram_page_op.reads, (int)N);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, bad, 0ul);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  KT_EXPECT_EQ(t, swapoff_path("sync"), 0);
  d[0]->td.ops.rw_page = nullptr;
}

void t_tmpfs_pages_out_and_back(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "shm", 128, {127, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("shm", 0), 0);
  struct swap_info *si = area_named("shm");
  KT_ASSERT_TRUE(t, si);
  const unsigned long N = 24;
  struct file *f = shmem_file_setup("swap-test", (loff_t)(N * P), 0);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  static u8 buf[PAGE_SIZE];
  for (unsigned long pg = 0; pg < N; pg++) {
    for (unsigned long i = 0; i < P; i++) buf[i] = pattern(pg + 100, i);
    loff_t pos = (loff_t)(pg * P);
    KT_EXPECT_EQ(t, kernel_write(f, buf, P, &pos), (ssize_t)P);
  }
  struct address_space *mapping = f->f_mapping;
  struct shmem_inode *info = SHMEM_I(mapping->host);
  auto push_out = [&] {
    LIST_HEAD(list);
    lru_drain_local_batches();
    for (unsigned long pg = 0; pg < N; pg++) {
      struct page *page = find_get_page(mapping, pg);
      if (!page) continue;
      if (!isolate_lru_page(page)) list_add(&page->lru, &list);
      put_page(page);
    }
    lru_drain_local_batches();
    reclaim_page_batch(&list);
    drop_swap_cache(si);
  };
  auto check = [&](const char *when) {
    unsigned long bad = 0;
    for (unsigned long pg = 0; pg < N; pg++) {
      loff_t pos = (loff_t)(pg * P);
      if (kernel_read(f, buf, P, &pos) != (ssize_t)P) bad++;
      for (unsigned long i = 0; i < P; i++)
        if (buf[i] != pattern(pg + 100, i)) {
          bad++;
          break;
        }
    }
    if (bad) KT_FAIL(t, "%s: %lu pages differ", when, bad);
  };
  push_out();
  KT_EXPECT_EQ(t, info->pages_swapped, (u32)N);
  KT_EXPECT_EQ(t, mapping->nr_cached_pages, 0u);
  KT_EXPECT_EQ(t, si->used_pages, (u32)N);
  check("read back");
  KT_EXPECT_EQ(t, info->pages_swapped, 0u);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  push_out();
  KT_EXPECT_EQ(t, info->pages_swapped, (u32)N);
  KT_EXPECT_EQ(t, swapoff_path("shm"), 0);
  KT_EXPECT_EQ(t, info->pages_swapped, 0u);
  KT_EXPECT_EQ(t, mapping->nr_cached_pages, (u32)N);
  check("after swap-off");
  // Truncating a file whose pages are in swap frees their slots.
  KT_ASSERT_EQ(t, swapon_path("shm", 0), 0);
  si = area_named("shm");
  push_out();
  KT_EXPECT_EQ(t, si->used_pages, (u32)N);
  shmem_truncate_range(mapping->host, 0, -1);
  KT_EXPECT_EQ(t, info->pages_swapped, 0u);
  KT_EXPECT_EQ(t, si->used_pages, 0u);
  fput(f);
  KT_EXPECT_EQ(t, swapoff_path("shm"), 0);
}

long remove_all_call(void *arg) {
  shmem_truncate_range((struct inode *)arg, 0, -1);
  return 0;
}

// A removal waiting on a page lock while the pages around it move between
// memory and swap: whatever moved is still removed, nothing stays behind.
void t_tmpfs_removal_while_pages_move(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  case_disks d;
  KT_ASSERT_TRUE(t, d);
  if (d.make(t, "shm", 128, {127, 0, {}})) return;
  KT_ASSERT_EQ(t, swapon_path("shm", 0), 0);
  struct swap_info *si = area_named("shm");
  KT_ASSERT_TRUE(t, si);
  // swap_in: page 1 is in swap and comes back while the removal waits on
  // page 0; otherwise page 0 goes to swap while the removal waits on it.
  static const struct {
    const char *name;
    bool swap_in;
  } cases[] = {{"swap entry became a page", true}, {"page became a swap entry", false}};
  for (const auto &c : cases) {
    struct file *f = shmem_file_setup("swap-race", (loff_t)(2 * P), 0);
    KT_ASSERT_TRUE(t, !IS_ERR(f));
    static u8 buf[PAGE_SIZE];
    for (unsigned long pg = 0; pg < 2; pg++) {
      memset(buf, 0x40 + (int)pg, P);
      loff_t pos = (loff_t)(pg * P);
      KT_EXPECT_EQ(t, kernel_write(f, buf, P, &pos), (ssize_t)P);
    }
    struct address_space *mapping = f->f_mapping;
    struct inode *inode = mapping->host;
    struct shmem_inode *info = SHMEM_I(inode);
    if (c.swap_in) {
      LIST_HEAD(list);
      lru_drain_local_batches();
      struct page *page = find_get_page(mapping, 1);
      KT_ASSERT_TRUE(t, page);
      if (!isolate_lru_page(page)) list_add(&page->lru, &list);
      put_page(page);
      lru_drain_local_batches();
      reclaim_page_batch(&list);
      drop_swap_cache(si);
      KT_EXPECT_EQ(t, info->pages_swapped, 1u);
    }
    struct page *held = find_get_page(mapping, 0);
    KT_ASSERT_TRUE(t, held);
    KT_ASSERT_TRUE(t, trylock_page(held));
    struct task_test::one_call call = {remove_all_call, inode, 0, false};
    struct task_struct *child = task_test::start_call(&call);
    KT_ASSERT_TRUE(t, !IS_ERR(child));
    KT_EXPECT_TRUE(t, task_test::wait_asleep(child, TASK_UNINTERRUPTIBLE));
    if (c.swap_in) {
      struct page *back = shmem_read_mapping_page_gfp(mapping, 1, mapping_gfp_mask(mapping));
      if (!IS_ERR(back)) put_page(back);
      unlock_page(held);
    } else {
      // Reclaim's write: the page leaves the file for swap and is unlocked when written.
      struct writeback_request wbc = {};
      wbc.mode = SYNC_NO_WAIT;
      wbc.pages_to_write = 1;
      wbc.from_reclaim = 1;
      SetPageDirty(held);
      KT_EXPECT_EQ(t, mapping->aops->writepage(held, &wbc), 0);
    }
    put_page(held);
    task_test::reap(child);
    KT_EXPECT_TRUE(t, call.done);
    // A page still being written holds its slot through the swap cache until it is dropped.
    drop_swap_cache(si);
    shmem_reconcile_counts(inode);
    if (mapping->nr_cached_pages || info->pages_swapped || info->pages_held || si->used_pages)
      KT_FAIL(t, "%s: %u pages, %u swapped, %u held, %u slots used after the removal", c.name,
              mapping->nr_cached_pages, info->pages_swapped, info->pages_held, si->used_pages);
    KT_EXPECT_TRUE(t, xa_load(&mapping->pages, 0) == nullptr && xa_load(&mapping->pages, 1) == nullptr);
    fput(f);
  }
  KT_EXPECT_EQ(t, swapoff_path("shm"), 0);
}

const struct ktest_case swap_cases[] = {
    KTEST_CASE(t_header_table),
    KTEST_CASE(t_thirty_areas),
    KTEST_CASE(t_processor_limit),
    KTEST_CASE(t_cluster_order),
    KTEST_CASE(t_slot_counts),
    KTEST_CASE(t_available_list_and_slot_cache),
    KTEST_CASE(t_readahead_windows),
    KTEST_CASE(t_cluster_readahead),
    KTEST_CASE(t_page_io),
    KTEST_CASE(t_anon_pages_out_and_back),
    KTEST_CASE(t_sync_io_device),
    KTEST_CASE(t_tmpfs_pages_out_and_back),
    KTEST_CASE(t_tmpfs_removal_while_pages_move),
};

} // namespace

// The solid-state area of the cluster case takes 65 MiB of RAM disk.
KTEST_SUITE_CONFIGURED(swap, swap_cases);
KTEST_CONFIG(swap, "512M", "-m 512M", "");
