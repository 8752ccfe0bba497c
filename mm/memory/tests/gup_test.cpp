// Tests of getting and pinning user pages, page and frame insertion and
// remote access, on test address spaces a kernel thread adopts: the
// lockless pin path (checked against the map lock's state), copy-on-write
// breaks, a fork in progress, raw-frame areas, partial results, a pinned
// page copied at fork, the insertion checks and access to a forked child.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"
#include "../fault_internal.h"
#include "../../../kernel/tasks/tests/task_test_util.h"
#include "fault_space.h"

using namespace fault_space;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = 0x10000000UL;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
constexpr unsigned long PROT_RW = PROT_READ | PROT_WRITE;

long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_RW, unsigned long flags = ANON) {
  return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
}
struct vm_area_struct *area_at(unsigned long addr) {
  struct vm_area_struct *a = find_vma(current_task->mm, addr);
  return a && a->start <= addr ? a : nullptr;
}
// Nobody took the map lock since the owner word was cleared.
bool map_lock_untouched(struct mm_struct *mm) {
  return atomic_long_read(&mm->mmap_lock.owner) == 0 && atomic_long_read(&mm->mmap_lock.count) == 0;
}

// An area with operations, as a driver's mmap operation leaves it.
const struct vm_operations_struct driver_ops = {};

} // namespace

// ---- pinning --------------------------------------------------------------------------------

static void t_fast_pins(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 4 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 1, 4 * P));
    struct page *pages[4];
    int refs[4];
    for (int i = 0; i < 4; i++) refs[i] = page_ref_count(page_of(mm, A + i * P));
    unsigned long acquired = node_page_state(NODE_DATA(0), NR_FOLL_PIN_ACQUIRED);
    atomic_long_set(&mm->mmap_lock.owner, 0);
    KT_EXPECT_EQ(t, pin_user_pages_fast(A + 5, 4, GET_WRITE, pages), 4);
    KT_EXPECT_TRUE(t, map_lock_untouched(mm));
    KT_EXPECT_EQ(t, atomic_read(&mm->has_pinned), 1);
    KT_EXPECT_EQ(t, node_page_state(NODE_DATA(0), NR_FOLL_PIN_ACQUIRED) - acquired, 4UL);
    for (int i = 0; i < 4; i++) {
      KT_EXPECT_TRUE(t, pages[i] == page_of(mm, A + i * P));
      KT_EXPECT_EQ(t, page_ref_count(pages[i]), refs[i] + GUP_PIN_BIAS);
    }
    unpin_user_pages(pages, 4);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, page_ref_count(pages[i]), refs[i]);

    // A fork copying the space (odd sequence) sends pins to the slow path.
    mm->fork_seq++;
    atomic_long_set(&mm->mmap_lock.owner, 0);
    KT_EXPECT_EQ(t, pin_user_pages_fast(A, 2, 0, pages), 2);
    KT_EXPECT_FALSE(t, map_lock_untouched(mm));
    mm->fork_seq++;
    unpin_user_pages(pages, 2);
    // A missing page is faulted in by the slow path; read-only entries for writes too.
    // The page after the area is missing: the one before it comes.
    KT_EXPECT_EQ(t, get_user_pages_fast(A + 3 * P, 2, 0, pages), 1);
    put_page(pages[0]);
    struct flag_case {
      unsigned int flags;
      int result;
    };
    static const flag_case refused[] = {
        {GET_PIN, -EINVAL}, {GET_LONGTERM, -EINVAL}, {GET_TOUCH, -EINVAL},
    };
    for (const auto &c : refused) KT_EXPECT_EQ(t, get_user_pages_fast(A, 1, c.flags, pages), c.result);
    KT_EXPECT_EQ(t, pin_user_pages_fast(A, 1, GET_REF, pages), -EINVAL);
    KT_EXPECT_EQ(t, pin_user_pages_fast_only(A, 1, GET_REF, pages), 0);
    KT_EXPECT_EQ(t, get_user_pages_fast(0xbffff000UL, 2, 0, pages), -EFAULT);
    KT_EXPECT_EQ(t, get_user_pages_fast(A, 0, 0, pages), 0);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// The slow path: copy-on-write breaks, forced writes, holes and raw frames.
static void t_slow_path(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct page *frames = alloc_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, frames != nullptr);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 2 * P), (long)A);
    u8 b;
    KT_ASSERT_TRUE(t, user_read(A, &b, 1));
    KT_EXPECT_EQ(t, entry_of(mm, A) >> PAGE_SHIFT, zero_frame());
    struct page *pages[5];
    // A write pin of a read-only private page gets the page's own copy.
    KT_EXPECT_EQ(t, pin_user_pages_unlocked(A, 1, pages, GET_WRITE), 1L);
    KT_EXPECT_TRUE(t, pages[0] == page_of(mm, A) && PageAnon(pages[0]));
    lru_drain_local_batches();
    KT_EXPECT_EQ(t, page_ref_count(pages[0]), 1 + GUP_PIN_BIAS);
    unpin_user_page(pages[0]);

    // Forced writes to an area without write but with maywrite copy too.
    KT_ASSERT_EQ(t, map(A + 4 * P, P, PROT_READ), (long)(A + 4 * P));
    KT_ASSERT_TRUE(t, user_read(A + 4 * P, &b, 1));
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, get_user_pages(A + 4 * P, 1, GET_WRITE, pages, nullptr), (long)-EFAULT);
    KT_EXPECT_EQ(t, get_user_pages(A + 4 * P, 1, GET_WRITE | GET_FORCE, pages, nullptr), 1L);
    up_read(&mm->mmap_lock);
    KT_EXPECT_TRUE(t, PageAnon(pages[0]) && pages[0] == page_of(mm, A + 4 * P));
    KT_EXPECT_EQ(t, entry_of(mm, A + 4 * P) & _PAGE_RW, 0u);
    put_page(pages[0]);

    // Five asked, the third missing: two got.
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, get_user_pages(A, 5, 0, pages, nullptr), 2L);
    put_page(pages[0]);
    put_page(pages[1]);
    KT_EXPECT_EQ(t, get_user_pages(A, 1, GET_PIN, pages, nullptr), (long)-EINVAL);
    KT_EXPECT_EQ(t, get_user_pages(A + 2 * P, 1, 0, pages, nullptr), (long)-EFAULT);
    up_read(&mm->mmap_lock);

    // Raw frames: no pages to get, but their frames are recorded.
    KT_ASSERT_EQ(t, map(A + 8 * P, 2 * P, PROT_READ), (long)(A + 8 * P));
    struct vm_area_struct *raw = area_at(A + 8 * P);
    raw->flags = (raw->flags | VM_SHARED | VM_MAYSHARE) & ~VM_MAYWRITE;
    down_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, remap_pfn_range(raw, A + 8 * P, page_to_pfn(frames), 2 * P, raw->page_prot), 0);
    up_write(&mm->mmap_lock);
    KT_EXPECT_TRUE(t, raw->flags & VM_PFNMAP);
    down_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, get_user_pages(A + 8 * P, 1, 0, pages, nullptr), (long)-EFAULT);
    up_read(&mm->mmap_lock);
    struct frame_vector *vec = frame_vector_create(4);
    KT_ASSERT_TRUE(t, vec != nullptr);
    KT_EXPECT_EQ(t, get_vaddr_frames(A + 8 * P, 4, 0, vec), 2);
    KT_EXPECT_FALSE(t, vec->got_ref);
    KT_EXPECT_TRUE(t, vec->is_pfns && frame_vector_pfns(vec)[1] == page_to_pfn(frames) + 1);
    put_vaddr_frames(vec);
    // Ordinary pages are pinned.
    KT_EXPECT_EQ(t, get_vaddr_frames(A, 1, GET_WRITE, vec), 1);
    KT_EXPECT_TRUE(t, vec->got_ref && !vec->is_pfns);
    put_vaddr_frames(vec);
    frame_vector_destroy(vec);
    KT_EXPECT_TRUE(t, frame_vector_create(0) == nullptr);
    space_clear_check(t, before);
  };
  run_in(mm, body);
  __free_pages(frames, 1);
}

// A pinned anonymous page is copied for the child at fork at once.
static void t_pinned_page_copied_at_fork(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct page *pinned = nullptr;
  auto pin = [&] {
    KT_ASSERT_EQ(t, map(A, 2 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 0x66, 2 * P));
    KT_EXPECT_EQ(t, pin_user_pages_fast(A, 1, GET_WRITE, &pinned), 1);
  };
  run_in(mm, pin);
  KT_ASSERT_TRUE(t, pinned != nullptr);
  struct mm_struct *child = mm_duplicate(current_task, mm);
  KT_ASSERT_TRUE(t, child != nullptr);
  KT_EXPECT_TRUE(t, page_of(child, A) != pinned && page_of(child, A) != nullptr);
  KT_EXPECT_TRUE(t, page_of(child, A + P) == page_of(mm, A + P));  // unpinned: shared for copy on write
  KT_EXPECT_TRUE(t, entry_of(child, A) & _PAGE_RW);
  auto check = [&] {
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + 9, &b, 1) && b == 0x66);
  };
  run_in(child, check);
  space_put(child);
  unpin_user_page(pinned);
}

// ---- insertion ------------------------------------------------------------------------------

namespace {
int count_entries(pte_t *, unsigned long, void *data) {
  ++*(int *)data;
  return 0;
}
} // namespace

static void t_page_insertion(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct page *kp[3];
  for (auto &p : kp) {
    p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 3 * P, PROT_READ), (long)A);
    struct vm_area_struct *a = area_at(A);
    a->ops = &driver_ops;
    a->file_pgoff = 0;
    down_write(&mm->mmap_lock);
    int n = 0;
    KT_EXPECT_EQ(t, apply_to_existing_page_range(mm, A, 3 * P, count_entries, &n), 0);
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT_EQ(t, vm_insert_page(a, A + 3 * P, kp[0]), -EFAULT);
    KT_EXPECT_FALSE(t, a->flags & VM_MIXEDMAP);
    KT_EXPECT_EQ(t, vm_insert_page(a, A, kp[0]), 0);
    KT_EXPECT_TRUE(t, a->flags & VM_MIXEDMAP);
    KT_EXPECT_EQ(t, vm_insert_page(a, A, kp[1]), -EBUSY);
    // A count whose byte length wraps to one page is outside the area.
    unsigned long wrapping = 0x100001;
    KT_EXPECT_EQ(t, vm_insert_pages(a, A, kp, &wrapping), -EFAULT);
    KT_EXPECT_EQ(t, wrapping, 0x100001UL);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 1UL);
    KT_EXPECT_EQ(t, page_ref_count(kp[0]), 2);
    KT_EXPECT_EQ(t, vm_map_pages(a, kp, 2), -ENXIO);  // three pages of area, two in the array
    KT_EXPECT_EQ(t, apply_to_existing_page_range(mm, A, 3 * P, count_entries, &n), 0);
    KT_EXPECT_EQ(t, n, 1);
    unsigned long left = 2;
    KT_EXPECT_EQ(t, vm_insert_pages(a, A + P, kp + 1, &left), 0);
    KT_EXPECT_EQ(t, left, 0UL);
    up_write(&mm->mmap_lock);
    u8 b = 1;
    KT_EXPECT_TRUE(t, user_read(A + 2 * P, &b, 1) && b == 0);
    KT_EXPECT_TRUE(t, page_of(mm, A + 2 * P) == kp[2]);
    space_clear_check(t, before);
  };
  run_in(mm, body);
  for (auto p : kp) {
    KT_EXPECT_EQ(t, page_ref_count(p), 1);
    ClearPageReferenced(p);
    __free_pages(p, 0);
  }
}

// Pages that may not be mapped, and the raw-frame inserts.
static void t_insertion_refusals(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 2 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 3, 1));
    struct page *anon = page_of(mm, A);
    KT_ASSERT_EQ(t, map(A + 4 * P, 2 * P, PROT_READ), (long)(A + 4 * P));
    struct vm_area_struct *a = area_at(A + 4 * P);
    a->ops = &driver_ops;
    down_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, vm_insert_page(a, A + 4 * P, anon), -EINVAL);
    // The mixed make-writable insert leaves an entry of the zero frame alone.
    pte_t zero = frame_entry(zero_frame(), a->page_prot) | PTE_SPECIAL;
    pgd_t *dir = mm_dir_entry(mm, A + 4 * P);
    KT_ASSERT_EQ(t, *dir ? 0 : pte_table_alloc(mm, dir), 0);
    pte_t *pte = table_map_entry(*dir, A + 5 * P);
    *pte = zero;
    table_unmap_entry(pte);
    KT_EXPECT_EQ(t, vmf_insert_mixed_mkwrite(a, A + 5 * P, page_to_pfn(anon) | PFN_SPECIAL_FLAG),
                 VM_FAULT_ENTRY_SET);
    KT_EXPECT_EQ(t, entry_of(mm, A + 5 * P), zero);
    KT_EXPECT_EQ(t, vmf_insert_mixed(a, A + 6 * P, zero_frame()), VM_FAULT_BUS_ERROR);
    KT_EXPECT_EQ(t, remap_pfn_range(a, A + 4 * P + 1, zero_frame(), P, a->page_prot), -EINVAL);
    up_write(&mm->mmap_lock);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- remote access --------------------------------------------------------------------------

namespace {
struct child_access {
  struct ktest *t;
  char got[2 * PAGE_SIZE];
};
} // namespace

static void t_remote_access_to_forked_child(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    KT_ASSERT_EQ(t, map(A, 2 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 0x5c, 2 * P));
    struct task_struct *child = task_test::build(0);
    KT_ASSERT_TRUE(t, !IS_ERR(child));
    // The child is a process of its own with a copy of the space.
    unsigned int flags = child->flags;
    child->flags &= ~PF_KTHREAD;
    static char buf[3 * PAGE_SIZE];
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, access_process_vm(child, A + P - 10, buf, 20, 0), 20);
    KT_EXPECT_TRUE(t, buf[0] == 0x5c && buf[19] == 0x5c);
    // Writing reaches only the child's copy.
    memset(buf, 0x11, 16);
    KT_EXPECT_EQ(t, access_process_vm(child, A + 100, buf, 16, GET_WRITE | GET_FORCE), 16);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + 100, &b, 1) && b == 0x5c);
    memset(buf, 0, 16);
    KT_EXPECT_EQ(t, access_process_vm(child, A + 100, buf, 16, 0), 16);
    KT_EXPECT_EQ(t, buf[15], 0x11);
    // The second page past the end is not mapped: the bytes before it come.
    KT_EXPECT_EQ(t, access_process_vm(child, A + P, buf, 2 * (int)P, 0), (int)P);
    child->flags = flags;
    task_test::start_to_status(child);
    task_ref_put(child);
  };
  run_in(mm, body);
}

static const struct ktest_case gup_cases[] = {
    KTEST_CASE(t_fast_pins),
    KTEST_CASE(t_slow_path),
    KTEST_CASE(t_pinned_page_copied_at_fork),
    KTEST_CASE(t_page_insertion),
    KTEST_CASE(t_insertion_refusals),
    KTEST_CASE(t_remote_access_to_forked_child),
};
KTEST_SUITE(mm_gup, gup_cases);
KTEST_CONFIG(mm_gup, "1G", "-m 1G", "");
