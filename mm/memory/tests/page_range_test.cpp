// Tests of copying, zapping and freeing page ranges on spaces that real
// faults filled: copy-on-write fork (both sides lose the write bit, the
// child the accessed bit, each side's writes stay its own, a sole owner
// reuses its page; do-not-copy, wipe-on-fork and locked areas, private
// file areas, a pinned page), the fork sequence count, the TLB gather's
// slots, zaps bigger than the gather, page tables kept for neighbours,
// the reverse-map walks over faulted pages, and the teardown that leaves
// no page or table behind.
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmu_gather.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/swapops.h"
#include "nolvo/vmscan.h"
#include "nolvo/vmstat.h"
#include "../../tests/page_cache_testfs.h"
#include "../fault_internal.h"
#include "fault_space.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace fault_space;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long X = 0x10000000UL;  // private anonymous, written
constexpr unsigned long F = 0x11000000UL;  // private file, read only
constexpr unsigned long D = 0x12000000UL;  // do-not-copy
constexpr unsigned long W = 0x13000000UL;  // wipe-on-fork
constexpr unsigned long L = 0x14000000UL;  // locked
constexpr unsigned long S = 0x15000000UL;  // the fork-sequence spy

testfs::tfile tf;

long rss(struct mm_struct *mm, int counter) { return atomic_long_read(&mm->rss_stat[counter]); }

// The fork sequence count as a special entry's lookup saw it during the copy.
u32 seen_fork_seq;
struct page *spy_special(struct vm_area_struct *area, unsigned long addr) {
  seen_fork_seq = area->owner_mm->fork_seq;
  return nullptr;
}
const struct vm_operations_struct spy_ops = {.find_special_page = spy_special};

} // namespace

// ---- fork ---------------------------------------------------------------------------------

static void t_fork_copies_on_write(struct ktest *t) {
  case_file file(t, tf, 2 * P, 0, 11);
  if (!file) return;
  struct mm_struct *parent = space_new();
  KT_ASSERT_TRUE(t, parent != nullptr);
  struct vm_area_struct *spy = nullptr;
  KT_ASSERT_TRUE(t, area_add(parent, X, X + 8 * P, RW));
  KT_ASSERT_TRUE(t, area_add(parent, F, F + 2 * P, RW, PROT_READ_ONLY, &tf.file, 0));
  KT_ASSERT_TRUE(t, area_add(parent, D, D + P, RW | VM_DONTCOPY));
  KT_ASSERT_TRUE(t, area_add(parent, W, W + P, RW | VM_WIPEONFORK));
  KT_ASSERT_TRUE(t, area_add(parent, L, L + P, RW | VM_LOCKED));
  KT_ASSERT_TRUE(t, (spy = area_add(parent, S, S + 2 * P, RW)));
  struct page *before[8];
  auto fill = [&] {
    for (unsigned long i = 0; i < 8; i++) KT_EXPECT_TRUE(t, user_fill(X + i * P, (u8)('a' + i), P));
    u8 c;
    KT_EXPECT_TRUE(t, user_read(F, &c, 1));
    KT_EXPECT_TRUE(t, user_fill(D, 'd', 1) && user_fill(W, 'w', 1) && user_fill(L, 'l', 1));
    KT_EXPECT_TRUE(t, user_fill(S + P, 's', 1) && user_read(S, &c, 1));  // a zero-page entry at S
  };
  run_in(parent, fill);
  for (unsigned long i = 0; i < 8; i++) before[i] = page_of(parent, X + i * P);
  spy->ops = &spy_ops;

  seen_fork_seq = 0;
  u32 seq = parent->fork_seq;
  struct mm_struct *child = mm_duplicate(current_task, parent);
  KT_ASSERT_TRUE(t, child != nullptr);
  spy->ops = nullptr;
  find_vma(child, S)->ops = nullptr;
  KT_EXPECT_EQ(t, seen_fork_seq & 1, 1u);  // odd while the area was copied
  KT_EXPECT_EQ(t, parent->fork_seq & 1, 0u);
  KT_EXPECT_EQ(t, parent->fork_seq - seq, 6u);  // three copy-on-write areas had an anon_vma

  // The do-not-copy area is gone from the child and from its totals.
  KT_EXPECT_EQ(t, child->area_count, parent->area_count - 1);
  struct vm_area_struct *d = find_vma(child, D);
  KT_EXPECT_TRUE(t, !d || d->start > D);
  KT_EXPECT_EQ(t, child->total_pages, parent->total_pages - 1);
  KT_EXPECT_FALSE(t, find_vma(child, L)->flags & VM_LOCKED);
  KT_EXPECT_TRUE(t, find_vma(parent, L)->flags & VM_LOCKED);

  // Shared pages: both sides read-only, the child's entries not accessed.
  bool shared = true;
  for (unsigned long i = 0; i < 8; i++) {
    pte_t pe = entry_of(parent, X + i * P), ce = entry_of(child, X + i * P);
    shared &= (pe >> PAGE_SHIFT) == (ce >> PAGE_SHIFT) && !(pe & _PAGE_RW) && !(ce & (_PAGE_RW | _PAGE_ACCESSED));
    shared &= __page_mapcount(before[i]) == 2 && page_count(before[i]) >= 2;
  }
  KT_EXPECT_TRUE(t, shared);
  KT_EXPECT_EQ(t, entry_of(child, F), 0u);  // never written: faulted in again
  KT_EXPECT_TRUE(t, entry_of(parent, F) != 0);
  KT_EXPECT_EQ(t, entry_of(child, W), 0u);
  KT_EXPECT_EQ(t, rss(child, MM_ANONPAGES), 8L + 1 + 1);  // X, L and S's page
  KT_EXPECT_EQ(t, rss(child, MM_FILEPAGES), 0L);

  // Each side writes page 0: the parent copies (two mappings), the child,
  // then the sole owner, reuses the original page.
  auto parent_writes = [&] { KT_EXPECT_TRUE(t, user_fill(X, 'P', 16)); };
  run_in(parent, parent_writes);
  KT_EXPECT_TRUE(t, page_of(parent, X) != before[0]);
  KT_EXPECT_EQ(t, __page_mapcount(before[0]), 1);
  lru_drain_local_batches();
  unsigned long reused = vm_event_states.event[PGREUSE];
  auto child_writes = [&] {
    KT_EXPECT_TRUE(t, user_fill(X, 'C', 16));
    u8 c = 0;
    KT_EXPECT_TRUE(t, user_read(W, &c, 1));  // wiped: zero
    KT_EXPECT_EQ(t, c, 0);
    KT_EXPECT_TRUE(t, user_read(F, &c, 1));
    KT_EXPECT_EQ(t, c, testfs::pattern(11, 0));
  };
  run_in(child, child_writes);
  KT_EXPECT_TRUE(t, page_of(child, X) == before[0]);
  KT_EXPECT_EQ(t, vm_event_states.event[PGREUSE], reused + 1);
  KT_EXPECT_EQ(t, rss(child, MM_FILEPAGES), 2L);  // the page and its window

  // Each reads back only its own data; the untouched pages stay shared.
  auto check = [&](struct mm_struct *mm, u8 mine) {
    auto body = [&] {
      u8 buf[17];
      KT_EXPECT_TRUE(t, user_read(X, buf, 17));
      bool own = buf[16] == 'a';
      for (int i = 0; i < 16; i++) own &= buf[i] == mine;
      KT_EXPECT_TRUE(t, own);
      KT_EXPECT_TRUE(t, user_read(X + 3 * P + 9, buf, 1));
      KT_EXPECT_EQ(t, buf[0], (u8)'d');
    };
    run_in(mm, body);
  };
  check(parent, 'P');
  check(child, 'C');
  KT_EXPECT_TRUE(t, page_of(parent, X + 3 * P) == page_of(child, X + 3 * P));

  space_put(child);
  space_put(parent);
  bool freed = true;
  for (auto *p : before) freed &= page_ref_count(p) == 0;
  KT_EXPECT_TRUE(t, freed);
}

// A page that may be pinned for DMA is copied into the child at once; the
// parent keeps its writable entry.
static void t_fork_copies_a_pinned_page(struct ktest *t) {
  case_space parent(t);
  KT_ASSERT_TRUE(t, parent);
  KT_ASSERT_TRUE(t, area_add(parent, X, X + 2 * P, RW));
  auto fill = [&] { KT_EXPECT_TRUE(t, user_fill(X, 'q', 2 * P)); };
  run_in(parent, fill);
  struct page *pinned = page_of(parent, X), *plain = page_of(parent, X + P);
  atomic_set(&parent->has_pinned, 1);
  page_ref_add(pinned, 1024);
  struct mm_struct *child = mm_duplicate(current_task, parent);
  page_ref_sub(pinned, 1024);
  KT_ASSERT_TRUE(t, child != nullptr);
  struct page *copy = page_of(child, X);
  KT_EXPECT_TRUE(t, copy && copy != pinned);
  KT_EXPECT_EQ(t, entry_of(child, X) & (_PAGE_RW | _PAGE_DIRTY), (pte_t)(_PAGE_RW | _PAGE_DIRTY));
  KT_EXPECT_TRUE(t, entry_of(parent, X) & _PAGE_RW);
  KT_EXPECT_TRUE(t, testfs::page_bytes_are(copy, 0, P, 'q'));
  KT_EXPECT_TRUE(t, page_of(child, X + P) == plain);  // an unpinned page is shared
  space_put(child);
}

// The real fork road: a shared space gains a user, a copy belongs to its
// new task until the creation is undone.
static void t_fork_road_shares_or_duplicates(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, X, X + P, RW));
  static u8 record[8192] __attribute__((aligned(64)));  // stands in for the new task
  static_assert(sizeof(struct task_struct) <= sizeof(record));
  struct task_struct *child = (struct task_struct *)record;
  auto body = [&] {
    KT_EXPECT_TRUE(t, user_fill(X, 1, 1));
    memset(record, 0, sizeof(record));
    child->min_flt = 5;
    KT_EXPECT_EQ(t, mm_copy_for_fork(CLONE_SHARE_VM, child), 0);
    KT_EXPECT_TRUE(t, child->mm == mm && child->active_space == mm);
    KT_EXPECT_EQ(t, atomic_read(&mm->user_count), 2);
    KT_EXPECT_EQ(t, child->min_flt, 0UL);
    mm_fork_undo(child);
    KT_EXPECT_EQ(t, atomic_read(&mm->user_count), 1);
    KT_EXPECT_EQ(t, mm_copy_for_fork(0, child), 0);
    struct mm_struct *copy = child->mm;
    KT_EXPECT_TRUE(t, copy && copy != mm && copy->owner == child);
    KT_EXPECT_EQ(t, rss(copy, MM_ANONPAGES), 1L);
    mm_fork_undo(child);
    KT_EXPECT_TRUE(t, child->mm == nullptr);
  };
  run_in(mm, body);
}

namespace {
struct fork_child {
  struct mm_struct *mm;
  bool own, shared;
  long anon;
};
int fork_child_body(void *arg) {
  auto *c = (struct fork_child *)arg;
  c->mm = current_task->mm;
  u8 buf[17];
  c->own = user_fill(X, 'C', 16) && user_read(X, buf, 17);
  for (int i = 0; i < 16; i++) c->own &= buf[i] == 'C';
  c->own &= buf[16] == 'a';
  c->shared = user_read(X + P, buf, 1) && buf[0] == 'b';
  c->anon = rss(c->mm, MM_ANONPAGES);
  return 0;
}
} // namespace

// A kernel task that runs in a space forks: the child gets a copy through
// the fork road, writes its copy-on-write page and reads back only its own
// data; its exit tears the copy down, and the parent then owns its pages
// alone again.
static void t_fork_of_a_task_in_its_space(struct ktest *t) {
  case_space parent(t);
  KT_ASSERT_TRUE(t, parent);
  KT_ASSERT_TRUE(t, area_add(parent, X, X + 2 * P, RW));
  static struct fork_child c;
  c = {};
  auto body = [&] {
    KT_EXPECT_TRUE(t, user_fill(X, 'a', P) && user_fill(X + P, 'b', P));
    struct page *original = page_of(parent, X);
    struct task_struct *p = task_test::build(0, fork_child_body, &c);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, task_test::start_to_status(p), 0);
    task_ref_put(p);
    KT_EXPECT_TRUE(t, c.mm && c.mm != parent);
    KT_EXPECT_TRUE(t, c.own && c.shared);
    KT_EXPECT_EQ(t, c.anon, 2L);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(X, &b, 1));
    KT_EXPECT_EQ(t, b, (u8)'a');
    KT_EXPECT_EQ(t, __page_mapcount(original), 1);  // the child's copy is gone
    lru_drain_local_batches();
    KT_EXPECT_TRUE(t, user_fill(X, 'P', 1));
    KT_EXPECT_TRUE(t, page_of(parent, X) == original);  // sole owner again: reused
  };
  run_in(parent, body);
}

// ---- the gather, zaps and tables ------------------------------------------------------------------

static void t_gather_slots(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct page *page = alloc_pages(GFP_KERNEL, 0);
  KT_ASSERT_TRUE(t, page != nullptr);
  constexpr unsigned int slots = GATHER_LOCAL_PAGES + GATHER_MAX_EXTRA_BATCHES * GATHER_EXTRA_PAGES;
  static_assert(slots == 8 + 9 * 1021);
  page_ref_add(page, (int)slots + 1);
  struct tlb_gather tlb;
  tlb_gather_begin(&tlb, mm, X, X + P);
  KT_EXPECT_EQ(t, atomic_read(&mm->pending_flushes), 1);
  unsigned int early_full = 0;
  for (unsigned int i = 0; i + 1 < slots; i++) early_full += tlb_gather_add_page(&tlb, page);
  KT_EXPECT_EQ(t, early_full, 0u);
  KT_EXPECT_TRUE(t, tlb_gather_add_page(&tlb, page));  // the last slot: flush before more
  KT_EXPECT_EQ(t, tlb.extra_batches, (unsigned int)GATHER_MAX_EXTRA_BATCHES);
  KT_EXPECT_EQ(t, page_ref_count(page), (int)slots + 2);
  tlb_gather_flush(&tlb);
  KT_EXPECT_EQ(t, page_ref_count(page), 2);
  KT_EXPECT_TRUE(t, tlb.active == &tlb.local);
  KT_EXPECT_FALSE(t, tlb_gather_add_page(&tlb, page));  // the batches are reused
  tlb_gather_end(&tlb);
  KT_EXPECT_EQ(t, page_ref_count(page), 1);
  KT_EXPECT_EQ(t, tlb.extra_batches, 0u);
  KT_EXPECT_EQ(t, atomic_read(&mm->pending_flushes), 0);
  put_page(page);
}

// A zap of more pages than the gather holds flushes in between and removes
// every entry (here 9300 entries that all map one page).
static void t_zap_beyond_the_gather(struct ktest *t) {
  constexpr unsigned long n = 9300, R = 0x20000000UL;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *area = area_add(mm, R, R + n * P, RW);
  KT_ASSERT_TRUE(t, area != nullptr);
  auto body = [&] { KT_EXPECT_TRUE(t, user_fill(R, 3, 1)); };
  run_in(mm, body);
  struct page *page = page_of(mm, R);
  KT_ASSERT_TRUE(t, page != nullptr);
  lru_drain_local_batches();
  pte_t e = entry_of(mm, R);
  for (unsigned long i = 1; i < n; i++) {
    unsigned long addr = R + i * P;
    pgd_t *dir = mm_dir_entry(mm, addr);
    if (!*dir) KT_ASSERT_EQ(t, pte_table_alloc(mm, dir), 0);
    pte_t *ptr = table_map_entry(*dir, addr);
    *ptr = e;
    table_unmap_entry(ptr);
    get_page(page);
    atomic_inc(&page->_mapcount);
  }
  add_mm_counter(mm, MM_ANONPAGES, (long)n - 1);
  KT_EXPECT_EQ(t, page_ref_count(page), (int)n);
  areas_zap_range(area, R, n * P);
  KT_EXPECT_EQ(t, page_ref_count(page), 0);  // every mapping's reference went: freed
  KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 0L);
  KT_EXPECT_EQ(t, entry_of(mm, R) | entry_of(mm, R + (n - 1) * P), 0u);
  KT_EXPECT_EQ(t, tables_of(mm), 10u);  // the tables stay for the area
}

// Freeing tables spares the 4 MiB regions the neighbours below the floor
// and from the ceiling still use; zap_vma_ptes needs a raw-frame area.
static void t_tables_freed_between_floor_and_ceiling(struct ktest *t) {
  constexpr unsigned long R = 0x30000000UL, M = PGDIR_SIZE;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *area = area_add(mm, R, R + 4 * M, RW);
  KT_ASSERT_TRUE(t, area != nullptr);
  auto body = [&] {
    for (unsigned long i = 0; i < 4; i++) KT_EXPECT_TRUE(t, user_fill(R + i * M, 1, 1));
  };
  run_in(mm, body);
  zap_vma_ptes(area, R, P);
  KT_EXPECT_TRUE(t, entry_of(mm, R) != 0);
  areas_zap_range(area, R, 4 * M);
  KT_EXPECT_EQ(t, tables_of(mm), 4u);
  unsigned long tables = global_zone_page_state(NR_PAGETABLE);
  struct tlb_gather tlb;
  tlb_gather_begin(&tlb, mm, R, R + 4 * M);
  page_tables_free_range(&tlb, R + P, R + 3 * M + P, R + P, R + 3 * M + P);
  tlb_gather_end(&tlb);
  KT_EXPECT_TRUE(t, mm->pgd[R >> 22] && mm->pgd[(R + 3 * M) >> 22]);
  KT_EXPECT_EQ(t, mm->pgd[(R + M) >> 22] | mm->pgd[(R + 2 * M) >> 22], 0ul);
  KT_EXPECT_EQ(t, atomic_long_read(&mm->pgtables_bytes), (long)(2 * P));
  KT_EXPECT_EQ(t, global_zone_page_state(NR_PAGETABLE), tables - 2);
}

// A plain swap entry in a file area stays when only the file's pages are
// unmapped.
static void t_unmap_file_pages_spares_swap_entries(struct ktest *t) {
  case_file file(t, tf, 2 * P, 0, 12);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, F, F + 2 * P, RW, PROT_READ_ONLY, &tf.file, 0));
  auto body = [&] {
    u8 c;
    KT_EXPECT_TRUE(t, user_read(F, &c, 1));
    KT_EXPECT_TRUE(t, user_read(F + P, &c, 1));
  };
  run_in(mm, body);
  pte_t *ptr = table_map_entry(*mm_dir_entry(mm, F + P), F + P);
  pte_t old = *ptr;
  const pte_t swap = swp_entry_to_pte(swp_entry(1, 77));
  *ptr = swap;
  table_unmap_entry(ptr);
  unmap_mapping_range(tf.file.f_mapping, 0, 2 * P, 0);
  KT_EXPECT_EQ(t, entry_of(mm, F), 0u);
  KT_EXPECT_EQ(t, entry_of(mm, F + P), swap);
  // Back as it was, for the teardown.
  ptr = table_map_entry(*mm_dir_entry(mm, F + P), F + P);
  *ptr = old;
  table_unmap_entry(ptr);
}

// A length (or count) of 0 unmaps from the first page to the end of the
// file, as truncation and the removal of a mapped attribute file ask.
static void t_unmap_file_pages_to_the_end(struct ktest *t) {
  case_file file(t, tf, 3 * P, 0, 15);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, F, F + 3 * P, RW, PROT_READ_ONLY, &tf.file, 0));
  auto fill = [&] {
    u8 c;
    for (unsigned long i = 0; i < 3; i++) KT_EXPECT_TRUE(t, user_read(F + i * P, &c, 1));
  };
  run_in(mm, fill);
  KT_ASSERT_TRUE(t, entry_of(mm, F) && entry_of(mm, F + P) && entry_of(mm, F + 2 * P));
  unmap_mapping_range(tf.file.f_mapping, P, 0, 1);
  KT_EXPECT_TRUE(t, entry_of(mm, F) != 0);
  KT_EXPECT_EQ(t, entry_of(mm, F + P) | entry_of(mm, F + 2 * P), 0u);
  run_in(mm, fill);
  mapping_unmap_pages(tf.file.f_mapping, 2, 0, false);
  KT_EXPECT_TRUE(t, entry_of(mm, F) && entry_of(mm, F + P));
  KT_EXPECT_EQ(t, entry_of(mm, F + 2 * P), 0u);
  unmap_mapping_range(tf.file.f_mapping, 0, 0, 1);
  KT_EXPECT_EQ(t, entry_of(mm, F) | entry_of(mm, F + P) | entry_of(mm, F + 2 * P), 0u);
}

// ---- the reverse-map walks over faulted pages --------------------------------------------------

static void t_rmap_walks_over_faulted_file_pages(struct ktest *t) {
  case_file file(t, tf, 2 * P, 0, 13);
  if (!file) return;
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, area_add(mm, F, F + 2 * P, SHARED_RW, PROT_READ_ONLY, &tf.file, 0));
  KT_ASSERT_TRUE(t, area_add(mm, D, D + 2 * P, RW, PROT_READ_ONLY, &tf.file, 0));
  auto body = [&] {
    u8 c;
    KT_EXPECT_TRUE(t, user_fill(F, 5, 1));
    KT_EXPECT_TRUE(t, user_read(D, &c, 1));
  };
  run_in(mm, body);
  struct page *page = testfs::cached(&tf, 0);
  KT_ASSERT_TRUE(t, page && page_of(mm, F) == page && page_of(mm, D) == page);
  pte_t private_entry = entry_of(mm, D);

  // Cleaning touches the shared mapping only.
  lock_page(page);
  KT_EXPECT_EQ(t, page_mkclean(page), 1);
  KT_EXPECT_EQ(t, entry_of(mm, F) & (_PAGE_RW | _PAGE_DIRTY), 0u);
  KT_EXPECT_EQ(t, entry_of(mm, D), private_entry);

  // Unmapping removes every mapping.
  long mapped = rss(mm, MM_FILEPAGES);
  KT_EXPECT_TRUE(t, page_unmap_all_mappings(page, 0));
  KT_EXPECT_EQ(t, entry_of(mm, F) | entry_of(mm, D), 0u);
  KT_EXPECT_FALSE(t, page_mapped(page));
  KT_EXPECT_EQ(t, rss(mm, MM_FILEPAGES), mapped - 2);
  unlock_page(page);
  put_page(page);
}

static void t_rmap_walks_over_faulted_anon_pages(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct vm_area_struct *locked = area_add(mm, L, L + P, RW);
  KT_ASSERT_TRUE(t, locked && area_add(mm, X, X + 2 * P, RW));
  auto fill = [&] { KT_EXPECT_TRUE(t, user_fill(L, 1, 1) && user_fill(X, 2, 2 * P)); };
  run_in(mm, fill);
  lru_drain_local_batches();

  // The reference walk counts an accessed mapping once, clearing the bit,
  // and stops at a locked area without touching it.
  unsigned long flags;
  struct page *page = page_of(mm, X);
  KT_EXPECT_EQ(t, page_reference_count_walk(page, 0, nullptr, &flags), 1);
  KT_EXPECT_EQ(t, entry_of(mm, X) & _PAGE_ACCESSED, 0u);
  KT_EXPECT_EQ(t, page_reference_count_walk(page, 0, nullptr, &flags), 0);
  locked->flags |= VM_LOCKED;
  struct page *lpage = page_of(mm, L);
  KT_EXPECT_EQ(t, page_reference_count_walk(lpage, 0, nullptr, &flags), 0);
  KT_EXPECT_TRUE(t, flags & VM_LOCKED);
  KT_EXPECT_TRUE(t, entry_of(mm, L) & _PAGE_ACCESSED);
  locked->flags &= ~VM_LOCKED;

  // Lazily freed pages: a clean one goes, one written again stays.
  struct page *clean = page_of(mm, X), *written = page_of(mm, X + P);
  struct page *both[] = {clean, written};
  for (struct page *p : both) lru_mark_page_lazyfree(p);
  lru_drain_local_batches();
  KT_EXPECT_FALSE(t, PageSwapBacked(clean) || PageSwapBacked(written));
  const unsigned long addrs[] = {X, X + P};
  for (unsigned long addr : addrs) {
    pte_t *ptr = table_map_entry(*mm_dir_entry(mm, addr), addr);
    *ptr &= ~(pte_t)_PAGE_DIRTY;
    table_unmap_entry(ptr);
  }
  ClearPageDirty(clean);
  ClearPageDirty(written);
  __flush_tlb_all();
  auto write_again = [&] { KT_EXPECT_TRUE(t, user_fill(X + P + 9, 4, 1)); };
  run_in(mm, write_again);
  for (struct page *p : both) {
    // As reclaim isolates the page (with a reference): the walk may make it anon again.
    KT_EXPECT_EQ(t, isolate_lru_page(p), 0);
    lock_page(p);
  }
  KT_EXPECT_TRUE(t, page_unmap_all_mappings(clean, 0));
  KT_EXPECT_EQ(t, entry_of(mm, X), 0u);
  KT_EXPECT_FALSE(t, page_unmap_all_mappings(written, 0));
  KT_EXPECT_TRUE(t, entry_of(mm, X + P) != 0);
  KT_EXPECT_TRUE(t, PageSwapBacked(written));
  KT_EXPECT_EQ(t, rss(mm, MM_ANONPAGES), 2L);
  for (struct page *p : both) {
    unlock_page(p);
    lru_cache_add_and_put(p);  // back on the list its flags now name
  }
}

// ---- teardown --------------------------------------------------------------------------------

namespace {
unsigned int bug_lines;
void count_bugs(const char *text, unsigned int len) {
  for (const char *p = text; (p = strstr(p, "BUG:")) && p < text + len; p++) bug_lines++;
}
} // namespace

// A forked pair over anonymous and file areas spread over several tables:
// their teardown gives back every page and every table.
static void t_teardown_returns_every_page_and_table(struct ktest *t) {
  case_file file(t, tf, 4 * P, 0, 14);
  if (!file) return;
  unsigned long tables = global_zone_page_state(NR_PAGETABLE);
  unsigned long anon = global_node_page_state(NR_ANON_MAPPED);
  unsigned long file_mapped = global_node_page_state(NR_FILE_MAPPED);
  static char buf[1024];
  static struct ktest_capture cap;
  bug_lines = 0;
  ktest_capture_begin(&cap, buf, sizeof(buf));
  cap.on_write = count_bugs;

  struct mm_struct *parent = space_new();
  KT_ASSERT_TRUE(t, parent != nullptr);
  KT_ASSERT_TRUE(t, area_add(parent, X, X + 3 * PGDIR_SIZE, RW));
  KT_ASSERT_TRUE(t, area_add(parent, F, F + 4 * P, SHARED_RW, PROT_READ_ONLY, &tf.file, 0));
  KT_ASSERT_TRUE(t, area_add(parent, D, D + 4 * P, RW, PROT_READ_ONLY, &tf.file, 0));
  auto fill = [&] {
    for (unsigned long i = 0; i < 3; i++) KT_EXPECT_TRUE(t, user_fill(X + i * PGDIR_SIZE, 1, 3 * P));
    KT_EXPECT_TRUE(t, user_fill(F, 2, 4 * P) && user_fill(D + P, 3, 1));
    u8 c;
    KT_EXPECT_TRUE(t, user_read(D, &c, 1));
  };
  run_in(parent, fill);
  struct mm_struct *child = mm_duplicate(current_task, parent);
  KT_ASSERT_TRUE(t, child != nullptr);
  auto child_writes = [&] { KT_EXPECT_TRUE(t, user_fill(X, 9, 2 * P) && user_fill(D + 2 * P, 4, 1)); };
  run_in(child, child_writes);
  struct page *pages[4] = {page_of(parent, X), page_of(child, X), page_of(parent, X + PGDIR_SIZE),
                           page_of(child, D + 2 * P)};
  KT_EXPECT_GT(t, global_zone_page_state(NR_PAGETABLE), tables + 6);

  struct mm_struct *spaces[] = {child, parent};
  for (struct mm_struct *mm : spaces) {
    mmgrab(mm);  // keep the record to look at
    space_put(mm);
    KT_EXPECT_TRUE(t, mm->first_area == nullptr);
    KT_EXPECT_EQ(t, atomic_long_read(&mm->pgtables_bytes), 0L);
    long left = 0;
    for (int i = 0; i < NR_MM_COUNTERS; i++) left |= rss(mm, i);
    KT_EXPECT_EQ(t, left, 0L);
    KT_EXPECT_EQ(t, tables_of(mm), 0u);
    KT_EXPECT_EQ(t, atomic_read(&mm->ref_count), 1);  // nobody else holds it: the drop frees it
    mmdrop(mm);
  }
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, bug_lines, 0u);
  KT_EXPECT_EQ(t, global_zone_page_state(NR_PAGETABLE), tables);
  KT_EXPECT_EQ(t, global_node_page_state(NR_ANON_MAPPED), anon);
  KT_EXPECT_EQ(t, global_node_page_state(NR_FILE_MAPPED), file_mapped);
  bool freed = true;
  for (auto *p : pages) freed &= p && page_ref_count(p) == 0;
  KT_EXPECT_TRUE(t, freed);
}

static const struct ktest_case page_range_cases[] = {
    KTEST_CASE(t_fork_copies_on_write),
    KTEST_CASE(t_fork_copies_a_pinned_page),
    KTEST_CASE(t_fork_road_shares_or_duplicates),
    KTEST_CASE(t_fork_of_a_task_in_its_space),
    KTEST_CASE(t_gather_slots),
    KTEST_CASE(t_zap_beyond_the_gather),
    KTEST_CASE(t_tables_freed_between_floor_and_ceiling),
    KTEST_CASE(t_unmap_file_pages_spares_swap_entries),
    KTEST_CASE(t_unmap_file_pages_to_the_end),
    KTEST_CASE(t_rmap_walks_over_faulted_file_pages),
    KTEST_CASE(t_rmap_walks_over_faulted_anon_pages),
    KTEST_CASE(t_teardown_returns_every_page_and_table),
};
KTEST_SUITE(page_range, page_range_cases);
KTEST_CONFIG(page_range, "1G", "-m 1G", "");
