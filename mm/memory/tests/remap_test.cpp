// Tests of protection changes, remapping, syncing and the page-table
// walker on test address spaces a kernel thread adopts: a hole in the
// range, missing may-bits, splitting and merging, in-place growth and
// moves (whole directory entries too, into the neighbours on both sides,
// of driver pages), duplicates of private mappings,
// syncing over holes, and the walker's holes and skipped areas.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "../../tests/page_cache_testfs.h"
#include "fault_space.h"

using namespace fault_space;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = 0x10000000UL;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
constexpr unsigned long PROT_RW = PROT_READ | PROT_WRITE;

testfs::tfile tf;

long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_RW, unsigned long flags = ANON,
         struct file *file = nullptr) {
  return (long)vm_mmap(file, addr, len, prot, flags, 0);
}
struct vm_area_struct *area_at(unsigned long addr) {
  struct vm_area_struct *a = find_vma(current_task->mm, addr);
  return a && a->start <= addr ? a : nullptr;
}

} // namespace

// ---- protection changes -------------------------------------------------------------------------

static void t_protection_changes(struct ktest *t) {
  case_file f(t, tf, 4 * P, 4, 5);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    struct arg_case {
      unsigned long start, len, prot;
      long result;
    };
    static const arg_case bad[] = {
        {A + 1, P, PROT_READ, -EINVAL},
        {A, 0, PROT_READ, 0},
        {A, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {A, P, PROT_READ | 0x10, -EINVAL},
        {0xfffff000UL, 2 * P, PROT_READ, -ENOMEM},  // the end wraps
        {A + 64 * P, P, PROT_READ, -ENOMEM},        // nothing there
    };
    for (const auto &c : bad) KT_EXPECT_EQ(t, mprotect_call(c.start, c.len, c.prot), c.result);

    // Split and merged again; the entries follow the protection.
    KT_ASSERT_EQ(t, map(A, 3 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 1, 3 * P));
    KT_EXPECT_EQ(t, mprotect_call(A + P, P, PROT_READ), 0L);
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT_EQ(t, entry_of(mm, A + P) & (_PAGE_RW | _PAGE_PRESENT), (pte_t)_PAGE_PRESENT);
    KT_EXPECT_EQ(t, entry_of(mm, A) & _PAGE_RW, (pte_t)_PAGE_RW);
    KT_EXPECT_EQ(t, mprotect_call(A + P, P, PROT_NONE), 0L);
    KT_EXPECT_EQ(t, entry_of(mm, A + P) & (_PAGE_PRESENT | _PAGE_PROTNONE), (pte_t)_PAGE_PROTNONE);
    KT_EXPECT_EQ(t, mprotect_call(A + P, P, PROT_RW), 0L);
    KT_EXPECT_EQ(t, mm->area_count, 1);
    // Private writable entries stay read-only (copy on write) after the change.
    KT_EXPECT_EQ(t, entry_of(mm, A + P) & (_PAGE_RW | _PAGE_PRESENT), (pte_t)_PAGE_PRESENT);
    KT_EXPECT_TRUE(t, user_fill(A + P, 2, 1));

    // A read-only private area made writable is charged then.
    KT_ASSERT_EQ(t, map(A + 4 * P, P, PROT_READ), (long)(A + 4 * P));
    s64 committed = committed_pages;
    KT_EXPECT_EQ(t, mprotect_call(A + 4 * P, P, PROT_RW), 0L);
    KT_EXPECT_EQ(t, committed_pages - committed, (s64)1);
    KT_EXPECT_TRUE(t, area_at(A + 4 * P)->flags & VM_ACCOUNT);

    // Across the hole at A + 3P: the part before it changed, then -ENOMEM.
    KT_EXPECT_EQ(t, mprotect_call(A, 5 * P, PROT_READ), (long)-ENOMEM);
    KT_EXPECT_EQ(t, area_at(A)->flags & VM_ACCESS_FLAGS, VM_READ);
    KT_EXPECT_EQ(t, area_at(A + 4 * P)->flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);

    // A shared mapping of a file opened read-only has no maywrite.
    unsigned int mode = tf.file.f_mode;
    tf.file.f_mode = FM_READ;
    KT_EXPECT_EQ(t, map(A + 8 * P, 2 * P, PROT_READ, MAP_SHARED | MAP_FIXED, &tf.file), (long)(A + 8 * P));
    tf.file.f_mode = mode;
    KT_EXPECT_EQ(t, mprotect_call(A + 8 * P, 2 * P, PROT_RW), (long)-EACCES);
    KT_EXPECT_EQ(t, mprotect_call(A + 8 * P, 2 * P, PROT_NONE), 0L);

    // Grows-down: the change extends to the area's start.
    KT_ASSERT_EQ(t, map(A + 16 * P, 4 * P, PROT_RW, ANON | MAP_GROWSDOWN), (long)(A + 16 * P));
    KT_EXPECT_EQ(t, mprotect_call(A + 18 * P, P, PROT_READ | PROT_GROWSDOWN), 0L);
    KT_EXPECT_EQ(t, area_at(A + 16 * P)->end, A + 19 * P);
    KT_EXPECT_EQ(t, area_at(A + 16 * P)->flags & VM_ACCESS_FLAGS, VM_READ);
    KT_EXPECT_EQ(t, mprotect_call(A + 4 * P, P, PROT_READ | PROT_GROWSDOWN), (long)-EINVAL);
    KT_EXPECT_EQ(t, mprotect_call(A + 4 * P, P, PROT_READ | PROT_GROWSUP), (long)-EINVAL);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- remapping ---------------------------------------------------------------------------------

static void t_remapping(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  static char log[4096];
  static struct ktest_capture cap;
  auto body = [&] {
    long before = page_balance();
    struct arg_case {
      unsigned long addr, old_len, new_len, flags, new_addr;
      long result;
    };
    static const arg_case bad[] = {
        {A, P, P, 0x8, 0, -EINVAL},
        {A, P, P, MREMAP_FIXED, A + 8 * P, -EINVAL},                       // fixed without may-move
        {A, P, 2 * P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0, -EINVAL},      // lengths differ
        {A + 1, P, P, 0, 0, -EINVAL},
        {A, P, 0, 0, 0, -EINVAL},
        {A, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, A + P / 2, -EINVAL},    // unaligned target
        {A + 40 * P, P, 2 * P, MREMAP_MAYMOVE, 0, -EFAULT},               // nothing there
    };
    for (const auto &c : bad)
      KT_EXPECT_EQ(t, (long)mremap_call(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.result);

    KT_ASSERT_EQ(t, map(A, 4 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 0x31, 4 * P));
    struct page *first = page_of(mm, A);
    // Shrinking unmaps the tail.
    KT_EXPECT_EQ(t, mremap_call(A, 4 * P, 2 * P, 0, 0), A);
    KT_EXPECT_EQ(t, area_at(A)->end, A + 2 * P);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 2UL);
    // In place while the gap above is free.
    KT_EXPECT_EQ(t, mremap_call(A, 2 * P, 3 * P, 0, 0), A);
    KT_EXPECT_EQ(t, area_at(A)->end, A + 3 * P);
    KT_ASSERT_EQ(t, map(A + 3 * P, P, PROT_READ), (long)(A + 3 * P));
    KT_EXPECT_EQ(t, mremap_call(A, 3 * P, 4 * P, 0, 0), (unsigned long)-ENOMEM);
    // Moving takes the entries along: the same page at the new address.
    unsigned long moved = mremap_call(A, 3 * P, 4 * P, MREMAP_MAYMOVE, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(moved) && moved != A);
    KT_EXPECT_TRUE(t, page_of(mm, moved) == first);
    KT_EXPECT_TRUE(t, area_at(A) == nullptr);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(moved + P, &b, 1) && b == 0x31);
    KT_EXPECT_EQ(t, mm->total_pages, 5UL);
    // To a fixed address, replacing what is there; overlapping ranges are refused.
    KT_EXPECT_EQ(t, mremap_call(moved, 4 * P, 4 * P, MREMAP_MAYMOVE | MREMAP_FIXED, moved + 2 * P),
                 (unsigned long)-EINVAL);
    KT_EXPECT_EQ(t, mremap_call(moved, 4 * P, 4 * P, MREMAP_MAYMOVE | MREMAP_FIXED, A), A);
    KT_EXPECT_TRUE(t, page_of(mm, A) == first);
    KT_EXPECT_TRUE(t, area_at(A + 3 * P) && area_at(A + 3 * P)->start == A);
    // Keeping the old range: it stays mapped and empty.
    unsigned long kept = mremap_call(A, P, P, MREMAP_MAYMOVE | MREMAP_DONTUNMAP, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(kept));
    KT_EXPECT_TRUE(t, page_of(mm, kept) == first);
    KT_EXPECT_TRUE(t, area_at(A) != nullptr);
    KT_EXPECT_EQ(t, entry_of(mm, A), 0u);
    KT_EXPECT_TRUE(t, user_read(A, &b, 1) && b == 0);

    // A private mapping cannot be duplicated; the warning comes once.
    mremap_private_dup_warned = false;
    ktest_capture_begin(&cap, log, sizeof(log));
    KT_EXPECT_EQ(t, mremap_call(A + P, 0, P, MREMAP_MAYMOVE, 0), (unsigned long)-EINVAL);
    KT_EXPECT_EQ(t, mremap_call(A + P, 0, P, MREMAP_MAYMOVE, 0), (unsigned long)-EINVAL);
    ktest_capture_end(&cap);
    const char *warn = "attempted to duplicate a private mapping with mremap.  This is not supported.\n";
    const char *one = strstr(log, warn);
    KT_EXPECT_TRUE(t, one && !strstr(one + 1, warn));
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Whole 4 MiB tables move as directory entries; exec's shift moves entries
// within one area.
static void t_moving_tables(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  constexpr unsigned long M = PGDIR_SIZE, B = 0x20000000UL;
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(B, M), (long)B);
    KT_ASSERT_TRUE(t, user_fill(B, 7, 8));
    KT_ASSERT_TRUE(t, user_fill(B + M - 8, 8, 8));
    pgd_t table = mm->pgd[B >> 22];
    KT_EXPECT_EQ(t, mremap_call(B, M, M, MREMAP_MAYMOVE | MREMAP_FIXED, B + 2 * M), B + 2 * M);
    KT_EXPECT_EQ(t, mm->pgd[(B + 2 * M) >> 22], table);
    KT_EXPECT_EQ(t, mm->pgd[B >> 22], 0u);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(B + 3 * M - 1, &b, 1) && b == 8);

    // The argument shift of exec: entries of [C + 4P, C + 6P) move down to C.
    constexpr unsigned long C = 0x30000000UL;
    KT_ASSERT_EQ(t, map(C, 6 * P), (long)C);
    KT_ASSERT_TRUE(t, user_fill(C + 4 * P, 0x44, 2 * P));
    struct page *p = page_of(mm, C + 5 * P);
    struct vm_area_struct *a = area_at(C);
    down_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, page_tables_move(a, C + 4 * P, a, C, 2 * P, false), 2 * P);
    KT_EXPECT_EQ(t, page_tables_move(a, C, a, C, 0, false), 0UL);
    up_write(&mm->mmap_lock);
    KT_EXPECT_TRUE(t, page_of(mm, C + P) == p);
    KT_EXPECT_EQ(t, entry_of(mm, C + 5 * P), 0u);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Moves whose new copy is not made the plain way: a destination that joins
// the areas on both of its sides (the source among them), and an area of
// driver pages, which finds its pages by its offset wherever it is moved.
static void t_moving_into_neighbours(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct page *p0 = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0), *p1 = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
  KT_ASSERT_TRUE(t, p0 && p1);
  memset(lowmem_page_address(p1), 0x42, P);
  static struct page *pages[3];
  pages[0] = p0;
  pages[1] = p1;
  pages[2] = nullptr;
  static const struct page_array_spec spec = {"[vdso]", pages, nullptr, nullptr};
  auto body = [&] {
    long before = page_balance();
    // Never touched: moving [A + 2P, A + 3P) into the hole at A + P joins
    // the area below, the hole and the source itself into one area.
    KT_ASSERT_EQ(t, map(A, 3 * P), (long)A);
    KT_ASSERT_EQ(t, vm_munmap(A + P, P), 0);
    s64 committed = committed_pages;
    KT_EXPECT_EQ(t, mremap_call(A + 2 * P, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, A + P), A + P);
    KT_EXPECT_EQ(t, mm->area_count, 1);
    struct vm_area_struct *a = area_at(A);
    KT_EXPECT_TRUE(t, a && a->end == A + 2 * P && (a->flags & VM_ACCOUNT));
    KT_EXPECT_TRUE(t, area_at(A + 2 * P) == nullptr);
    KT_EXPECT_EQ(t, committed_pages - committed, (s64)0);
    KT_EXPECT_TRUE(t, user_fill(A, 0x21, 2 * P));

    // The driver pages follow their area: offset 1 is still the second page.
    down_write(&mm->mmap_lock);
    struct vm_area_struct *d = page_array_area_install(mm, A + 8 * P, 2 * P, VM_READ | VM_MAYREAD, &spec);
    up_write(&mm->mmap_lock);
    KT_ASSERT_TRUE(t, !IS_ERR(d));
    KT_EXPECT_EQ(t, mremap_call(A + 8 * P, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, A + 16 * P), A + 16 * P);
    d = area_at(A + 16 * P);
    KT_EXPECT_TRUE(t, d && page_array_area_is(d, &spec) && d->file_pgoff == 0);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + 17 * P + 7, &b, 1) && b == 0x42);
    KT_EXPECT_TRUE(t, page_of(mm, A + 17 * P) == p1);
    space_clear_check(t, before);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, page_ref_count(p1), 1);
  __free_pages(p0, 0);
  __free_pages(p1, 0);
}

// ---- syncing --------------------------------------------------------------------------------

static void t_syncing(struct ktest *t) {
  case_file f(t, tf, 8 * P, 8, 9);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    struct arg_case {
      unsigned long start, len, flags;
      long result;
    };
    static const arg_case bad[] = {
        {A, P, 0x8, -EINVAL},           {A + 1, P, MS_SYNC, -EINVAL}, {A, P, MS_ASYNC | MS_SYNC, -EINVAL},
        {A, 0, MS_SYNC, 0},             {0xfffff000UL, 2 * P, MS_SYNC, -ENOMEM},
        {A, P, MS_SYNC, -ENOMEM},       // nothing mapped
    };
    for (const auto &c : bad) KT_EXPECT_EQ(t, msync_call(c.start, c.len, c.flags), c.result);

    // Two shared file areas around a hole and an anonymous area after them.
    KT_ASSERT_EQ(t, map(A, 2 * P, PROT_RW, MAP_SHARED | MAP_FIXED, &tf.file), (long)A);
    KT_ASSERT_EQ(t, map(A + 3 * P, 2 * P, PROT_RW, MAP_SHARED | MAP_FIXED, &tf.file), (long)(A + 3 * P));
    KT_ASSERT_EQ(t, map(A + 5 * P, P), (long)(A + 5 * P));
    KT_ASSERT_TRUE(t, user_fill(A, 1, 2 * P) && user_fill(A + 3 * P, 2, 2 * P));
    unsigned int syncs = tf.fsyncs;
    KT_EXPECT_EQ(t, msync_call(A, 6 * P, MS_SYNC), (long)-ENOMEM);
    KT_EXPECT_EQ(t, tf.fsyncs, syncs + 2);
    KT_EXPECT_EQ(t, msync_call(A, 2 * P, MS_SYNC), 0L);
    KT_EXPECT_EQ(t, msync_call(A, 6 * P, MS_ASYNC), (long)-ENOMEM);
    KT_EXPECT_EQ(t, tf.fsyncs, syncs + 3);
    area_at(A + 3 * P)->flags |= VM_LOCKED;
    KT_EXPECT_EQ(t, msync_call(A + 3 * P, P, MS_INVALIDATE), (long)-EBUSY);
    area_at(A + 3 * P)->flags &= ~VM_LOCKED;
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- the walker --------------------------------------------------------------------------------

namespace {
struct walk_log {
  int holes, outside_holes, tables, entries, tests;
  unsigned long hole_start[8];
};
int log_hole(unsigned long addr, unsigned long, int depth, struct page_walk *w) {
  auto *l = (walk_log *)w->walk_data;
  if (depth < 0 && l->outside_holes < 8) l->hole_start[l->outside_holes] = addr;
  if (depth < 0) l->outside_holes++;
  l->holes++;
  return 0;
}
int log_middle(pgd_t *, unsigned long, unsigned long, struct page_walk *w) {
  ((walk_log *)w->walk_data)->tables++;
  return 0;
}
int log_entry(pte_t *pte, unsigned long, unsigned long, struct page_walk *w) {
  if (*pte) ((walk_log *)w->walk_data)->entries++;
  return 0;
}
int skip_all(unsigned long, unsigned long, struct page_walk *w) {
  ((walk_log *)w->walk_data)->tests++;
  return 1;
}
} // namespace

static void t_page_walker(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  static const struct page_walk_ops all = {log_middle, log_entry, log_hole, nullptr};
  static const struct page_walk_ops skipping = {log_middle, log_entry, log_hole, skip_all};
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 2 * P), (long)A);
    KT_ASSERT_EQ(t, map(A + 4 * P, 2 * P, PROT_READ), (long)(A + 4 * P));
    KT_ASSERT_TRUE(t, user_fill(A, 1, P));
    down_read(&mm->mmap_lock);
    walk_log l = {};
    KT_EXPECT_EQ(t, page_range_walk(mm, A - P, A + 8 * P, &all, &l), 0);
    KT_EXPECT_EQ(t, l.outside_holes, 3);  // before, between and after the areas
    KT_EXPECT_EQ(t, l.hole_start[1], A + 2 * P);
    KT_EXPECT_EQ(t, l.tables, 2);  // one directory entry seen from each area
    KT_EXPECT_EQ(t, l.entries, 1);
    l = {};
    KT_EXPECT_EQ(t, page_range_walk(mm, A, A + 8 * P, &skipping, &l), 0);
    KT_EXPECT_EQ(t, l.tests, 2);
    KT_EXPECT_EQ(t, l.tables + l.entries, 0);
    l = {};
    KT_EXPECT_EQ(t, page_range_walk(mm, A + 2 * P, A + 4 * P, &all, &l), 0);
    KT_EXPECT_EQ(t, l.holes, 1);
    KT_EXPECT_EQ(t, l.outside_holes, 1);
    KT_EXPECT_EQ(t, page_range_walk(mm, A, A, &all, &l), -EINVAL);
    // A raw-frame area is reported as a hole and not descended into.
    area_at(A)->flags |= VM_PFNMAP;
    l = {};
    KT_EXPECT_EQ(t, page_range_walk(mm, A, A + 2 * P, &all, &l), 0);
    KT_EXPECT_EQ(t, l.outside_holes, 1);
    KT_EXPECT_EQ(t, l.tables + l.entries, 0);
    area_at(A)->flags &= ~VM_PFNMAP;
    up_read(&mm->mmap_lock);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

static const struct ktest_case remap_cases[] = {
    KTEST_CASE(t_protection_changes),
    KTEST_CASE(t_remapping),
    KTEST_CASE(t_moving_tables),
    KTEST_CASE(t_moving_into_neighbours),
    KTEST_CASE(t_syncing),
    KTEST_CASE(t_page_walker),
};
KTEST_SUITE(mm_remap, remap_cases);
KTEST_CONFIG(mm_remap, "1G", "-m 1G", "");
KTEST_CONFIG(mm_remap, "init_on_free", "", "init_on_free=1");
