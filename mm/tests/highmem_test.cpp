// Tests of the high-memory mappings: kmap reuse and counts, page_address
// and kmap_to_page, dropping unused slots, the sleep of kmap when every
// slot is held, nested atomic maps and the free-page total.  Runs with
// 1 GiB of memory so that high memory really exists.
#include "nolvo/ktest.h"
#include "nolvo/kernel.h"
#include "nolvo/highmem.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/vmstat.h"
#include "nolvo/wait.h"
#include "../../kernel/tasks/tests/task_test_util.h"

namespace {

struct page *high_page(struct ktest *t) {
  struct page *p = alloc_page(GFP_HIGHUSER);
  if (p && !PageHighMem(p)) {
    KT_FAIL(t, "GFP_HIGHUSER gave a low page with high memory present");
    __free_page(p);
    return nullptr;
  }
  return p;
}

unsigned int slot_of(void *addr) { return (unsigned int)(((unsigned long)addr - kmap_window_base()) >> 12); }

} // namespace

static void t_high_memory_exists(struct ktest *t) {
  KT_ASSERT_TRUE(t, highmem_free_pages() > 0);
  struct page *p = high_page(t);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_GE(t, page_zonenum(p), (unsigned int)ZONE_HIGHMEM);
  KT_EXPECT_GE(t, page_to_pfn(p), max_low_pfn);
  __free_page(p);
  unsigned long sum = 0;
  struct zone *zone;
  for_each_populated_zone(zone) if (is_highmem(zone)) sum += zone_page_state(zone, NR_FREE_PAGES);
  KT_EXPECT_EQ(t, highmem_free_pages(), sum);
}

// Two kmaps of one page give one slot with count 3; after both releases the
// slot stays mapped (count 1) until dropped.
static void t_kmap_twice_same_slot(struct ktest *t) {
  struct page *p = high_page(t);
  KT_ASSERT_TRUE(t, p != nullptr);
  kmap_drop_unused_mappings();
  KT_EXPECT_TRUE(t, page_address(p) == nullptr);
  char *a = (char *)kmap(p);
  char *b = (char *)kmap(p);
  KT_ASSERT_TRUE(t, a == b);
  KT_EXPECT_GE(t, (unsigned long)a, kmap_window_base());
  KT_EXPECT_LT(t, (unsigned long)a, kmap_window_end());
  unsigned int n = slot_of(a);
  KT_EXPECT_EQ(t, kmap_count[n], 3u);
  KT_EXPECT_TRUE(t, page_address(p) == a);
  KT_EXPECT_TRUE(t, kmap_to_page(a + 123) == p);
  strcpy(a, "high memory");
  kunmap(p);
  kunmap(p);
  KT_EXPECT_EQ(t, kmap_count[n], 1u);
  KT_EXPECT_TRUE(t, page_address(p) == a);  // still mapped until the drop
  // Mapping it again reuses the slot.
  KT_EXPECT_TRUE(t, kmap(p) == a);
  KT_EXPECT_EQ(t, kmap_count[n], 2u);
  kunmap(p);
  kmap_drop_unused_mappings();
  KT_EXPECT_EQ(t, kmap_count[n], 0u);
  KT_EXPECT_TRUE(t, page_address(p) == nullptr);
  KT_EXPECT_EQ(t, pkmap_page_table[n], 0u);
  // The contents are the page's, whatever maps it.
  char *c = (char *)kmap_atomic(p);
  KT_EXPECT_STREQ(t, c, "high memory");
  kunmap_atomic(c);
  __free_page(p);
}

// Low pages have their direct address; kmap_to_page follows it back.
static void t_low_pages(struct ktest *t) {
  struct page *p = alloc_page(GFP_KERNEL);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_FALSE(t, PageHighMem(p));
  void *direct = lowmem_page_address(p);
  KT_EXPECT_TRUE(t, kmap(p) == direct);
  KT_EXPECT_TRUE(t, page_address(p) == direct);
  KT_EXPECT_TRUE(t, kmap_to_page((char *)direct + 4095) == p);
  kunmap(p);
  unsigned int idx = kmap_atomic_idx;
  KT_EXPECT_TRUE(t, kmap_atomic(p) == direct);
  KT_EXPECT_EQ(t, kmap_atomic_idx, idx);  // no slot taken
  kunmap_atomic(direct);
  __free_page(p);
}

// Atomic maps stack up and come off in reverse order.
static void t_kmap_atomic_nesting(struct ktest *t) {
  struct page *p[3];
  for (auto &q : p) {
    q = high_page(t);
    KT_ASSERT_TRUE(t, q != nullptr);
  }
  unsigned int idx = kmap_atomic_idx;
  unsigned int faults_off = current_task->pagefault_disabled;
  unsigned char *m[3];
  for (int i = 0; i < 3; i++) {
    m[i] = (unsigned char *)kmap_atomic(p[i]);
    memset(m[i], 0x40 + i, 4096);
    KT_EXPECT_EQ(t, kmap_atomic_idx, idx + i + 1);
  }
  KT_EXPECT_EQ(t, current_task->pagefault_disabled, faults_off + 3);
  KT_EXPECT_TRUE(t, m[0] != m[1] && m[1] != m[2]);
  KT_EXPECT_TRUE(t, page_address(p[0]) == nullptr);  // atomic maps are not in the table
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, m[i][4095], 0x40u + i);
  for (int i = 2; i >= 0; i--) {
    kunmap_atomic(m[i]);
    KT_EXPECT_EQ(t, kmap_atomic_idx, idx + i);
  }
  KT_EXPECT_EQ(t, current_task->pagefault_disabled, faults_off);
  // The same contents through the window.
  for (int i = 0; i < 3; i++) {
    unsigned char *k = (unsigned char *)kmap(p[i]);
    KT_EXPECT_EQ(t, k[17], 0x40u + i);
    kunmap(p[i]);
  }
  for (auto q : p) __free_page(q);
}

// ---- a full window -------------------------------------------------------------------

namespace {

struct full_window {
  struct page *pages[KMAP_SLOTS];
  struct page *extra;
  struct task_struct *sleeper;
  bool saw_sleeper;
  long sleeper_state;
  void *extra_addr;
};

// Runs once the main task sleeps in kmap: checks that it waits and
// releases one slot.
int releaser(void *arg) {
  auto *fw = (struct full_window *)arg;
  fw->saw_sleeper = waitqueue_active(&kmap_wait);
  fw->sleeper_state = READ_ONCE(fw->sleeper->state);
  kunmap(fw->pages[KMAP_SLOTS / 2]);
  do_exit(0);
}

} // namespace

static void t_kmap_sleeps_when_window_full(struct ktest *t) {
  static struct full_window fw;
  memset(&fw, 0, sizeof(fw));
  kmap_drop_unused_mappings();
  unsigned int got = 0;
  for (; got < KMAP_SLOTS; got++) {
    fw.pages[got] = high_page(t);
    if (!fw.pages[got]) break;
  }
  fw.extra = high_page(t);
  KT_ASSERT_EQ(t, got, (unsigned int)KMAP_SLOTS);
  KT_ASSERT_TRUE(t, fw.extra != nullptr);
  for (auto p : fw.pages) kmap(p);
  unsigned int held = 0;
  for (unsigned int i = 0; i < KMAP_SLOTS; i++) held += kmap_count[i] >= 2;
  KT_EXPECT_EQ(t, held, (unsigned int)KMAP_SLOTS);
  void *freed_slot = page_address(fw.pages[KMAP_SLOTS / 2]);

  fw.sleeper = current_task;
  struct task_struct *r = task_test::build(0, releaser, &fw);
  KT_ASSERT_TRUE(t, !IS_ERR(r));
  task_ref_get(r);
  sched_start_new_task(r);
  // No slot is free: this sleeps until the releaser lets one go.
  fw.extra_addr = kmap(fw.extra);
  KT_EXPECT_TRUE(t, fw.saw_sleeper);
  KT_EXPECT_EQ(t, fw.sleeper_state, (long)TASK_UNINTERRUPTIBLE);
  KT_EXPECT_TRUE(t, fw.extra_addr == freed_slot);
  KT_EXPECT_TRUE(t, page_address(fw.pages[KMAP_SLOTS / 2]) == nullptr);
  KT_EXPECT_TRUE(t, kmap_to_page(fw.extra_addr) == fw.extra);
  KT_EXPECT_FALSE(t, waitqueue_active(&kmap_wait));
  task_test::wait_dead(r);
  task_ref_put(r);

  kunmap(fw.extra);
  for (unsigned int i = 0; i < KMAP_SLOTS; i++)
    if (i != KMAP_SLOTS / 2) kunmap(fw.pages[i]);
  kmap_drop_unused_mappings();
  unsigned int busy = 0;
  for (unsigned int i = 0; i < KMAP_SLOTS; i++) busy += kmap_count[i] != 0;
  KT_EXPECT_EQ(t, busy, 0u);
  for (auto p : fw.pages) __free_page(p);
  __free_page(fw.extra);
}

static const struct ktest_case highmem_cases[] = {
    KTEST_CASE(t_high_memory_exists),
    KTEST_CASE(t_kmap_twice_same_slot),
    KTEST_CASE(t_low_pages),
    KTEST_CASE(t_kmap_atomic_nesting),
    KTEST_CASE(t_kmap_sleeps_when_window_full),
};
KTEST_SUITE_CONFIGURED(highmem, highmem_cases);
KTEST_CONFIG(highmem, "1G", "-m 1G", "");
