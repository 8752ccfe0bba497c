// Tests of mapping creation, unmapping, the program break and stack growth
// on test address spaces that a kernel thread adopts (with the layout exec
// installs): request checks and hints, fixed and fixed-no-replace
// requests, the area-count limit, charging, file mappings on the test
// filesystem, page-array areas, and one sequence through the system calls.
// Every body ends with everything unmapped and no page or table left.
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
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/syscalls.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "../../tests/page_cache_testfs.h"
#include "fault_space.h"

using namespace fault_space;

extern "C" long sys_old_mmap(struct saved_regs *regs);
extern "C" long sys_mmap_pgoff(struct saved_regs *regs);
extern "C" long sys_munmap(struct saved_regs *regs);
extern "C" long sys_brk(struct saved_regs *regs);
extern "C" long sys_mprotect(struct saved_regs *regs);
extern "C" long sys_mremap(struct saved_regs *regs);
extern "C" long sys_msync(struct saved_regs *regs);
extern "C" long sys_remap_file_pages(struct saved_regs *regs);

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long A = 0x10000000UL;
constexpr unsigned long TOP = 0xb8000000UL;  // the top-down base of a task without randomisation
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long PROT_RW = PROT_READ | PROT_WRITE;

testfs::tfile tf;

long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_RW, unsigned long flags = ANON,
         struct file *file = nullptr, unsigned long off = 0) {
  return (long)vm_mmap(file, addr, len, prot, flags, off);
}

struct vm_area_struct *area_at(unsigned long addr) {
  struct vm_area_struct *a = find_vma(current_task->mm, addr);
  return a && a->start <= addr ? a : nullptr;
}

// A setting changed for the length of a scope.
template <typename T> struct keep {
  T &ref;
  T saved;
  keep(T &r, T v) : ref(r), saved(r) { ref = v; }
  ~keep() { ref = saved; }
};

struct rlimit *limit_of(unsigned int resource) { return &current_task->signal_group_ref->rlimits[resource]; }

} // namespace

// ---- the protection table and request checks -------------------------------------------------------

static void t_protection_table(struct ktest *t) {
  static const u32 want[16] = {0x120, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25,
                               0x120, 0x25, 0x27, 0x27, 0x25, 0x25, 0x27, 0x27};
  for (unsigned long i = 0; i < 16; i++) KT_EXPECT_EQ(t, vm_get_page_prot(i | VM_MAYREAD), want[i]);
}

static void t_request_lengths_and_hints(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  KT_EXPECT_EQ(t, mm->map_base, TOP);
  struct request_case {
    unsigned long hint, len, flags;
    long result;
    unsigned long min_addr;
  };
  static const request_case cases[] = {
      {0, 0, ANON, -EINVAL, 4096},
      {0, 1, ANON, (long)(TOP - P), 4096},                    // one byte maps one page below the base
      {0, 0xfffff001UL, ANON, -ENOMEM, 4096},                 // rounds past 4 GiB
      {0, 0xc0000000UL, ANON, -ENOMEM, 4096},                 // longer than the space above the minimum
      {A + 0x123, P, ANON, (long)A, 4096},                    // a hint is rounded down to a page
      {4096, P, ANON, 65536, 65536},                          // a hint below the minimum becomes the minimum
      {A, 3 * P, ANON | MAP_FIXED, (long)A, 4096},
      {A + 0x123, P, ANON | MAP_FIXED, -EINVAL, 4096},        // a fixed address must be aligned
      {0xbffff000UL, 2 * P, ANON | MAP_FIXED, -ENOMEM, 4096}, // past the top
      {0, P, MAP_ANONYMOUS, -EINVAL, 4096},                   // no mapping type
      {0, P, MAP_ANONYMOUS | 0xf, -EINVAL, 4096},
      {0, P, MAP_ANONYMOUS | MAP_SHARED_VALIDATE, -EINVAL, 4096},  // no validated type without a file
      {0, P, ANON | MAP_GROWSDOWN, (long)(TOP - P), 4096},
  };
  auto body = [&] {
    long before = page_balance();
    for (const auto &c : cases) {
      keep<unsigned long> lowest(mmap_min_addr, c.min_addr);
      long r = map(c.hint, c.len, PROT_RW, c.flags);
      KT_EXPECT_EQ(t, r, c.result);
      if (IS_ERR_VALUE((unsigned long)r)) {
        KT_EXPECT_EQ(t, mm->area_count, 0);
        continue;
      }
      struct vm_area_struct *a = area_at((unsigned long)r);
      KT_ASSERT_TRUE(t, a != nullptr);
      KT_EXPECT_EQ(t, a->end - a->start, (c.len + P - 1) & PAGE_MASK);
      KT_EXPECT_EQ(t, a->flags & (VM_ACCOUNT | VM_READ | VM_WRITE | VM_GROWSDOWN),
                   VM_ACCOUNT | VM_READ | VM_WRITE | (c.flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0));
      KT_EXPECT_EQ(t, a->page_prot, 0x25u);  // private writable: copy on write
      KT_EXPECT_EQ(t, vm_munmap((unsigned long)r, c.len), 0);
    }
    // The huge-page flag is refused by the call.
    KT_EXPECT_EQ(t, call(sys_mmap_pgoff, 0, P, PROT_RW, ANON | MAP_HUGETLB, (unsigned long)-1, 0), (long)-EINVAL);
    KT_EXPECT_EQ(t, call(sys_mmap_pgoff, 0, P, PROT_RW, MAP_PRIVATE, 3, 0), (long)-EBADF);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Fixed-no-replace never touches what is there; plain fixed replaces it;
// a fixed request that fails after unmapping leaves the old range gone.
static void t_fixed_requests(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 4 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 0x77, 4 * P));
    static const unsigned long noreplace[][2] = {
        {A + P, P},       // inside the area
        {A - P, 2 * P},   // an area starting below the end
        {A + 3 * P, 4 * P},
    };
    for (const auto &c : noreplace)
      KT_EXPECT_EQ(t, map(c[0], c[1], PROT_RW, ANON | MAP_FIXED_NOREPLACE), (long)-EEXIST);
    KT_EXPECT_EQ(t, mm->area_count, 1);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + P, &b, 1) && b == 0x77);

    KT_EXPECT_EQ(t, map(A + P, P, PROT_READ, ANON | MAP_FIXED), (long)(A + P));
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT_TRUE(t, user_read(A + P, &b, 1) && b == 0);  // a fresh page
    KT_EXPECT_TRUE(t, user_read(A + 2 * P, &b, 1) && b == 0x77);

    {
      // Strict accounting with no room: the charge after the unmapping fails.
      keep<int> mode(sysctl_overcommit_memory, OVERCOMMIT_NEVER);
      keep<int> ratio(sysctl_overcommit_ratio, 0);
      KT_EXPECT_EQ(t, map(A + 2 * P, P, PROT_RW, ANON | MAP_FIXED), (long)-ENOMEM);
    }
    KT_EXPECT_TRUE(t, area_at(A + 2 * P) == nullptr);
    KT_EXPECT_EQ(t, mm->area_count, 3);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// With area_count equal to the limit one more mapping is still made;
// cutting a hole into an area (one more area) is not.
static void t_area_count_limit(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    keep<int> limit(sysctl_max_map_count, 3);
    for (unsigned long i = 0; i < 3; i++) KT_ASSERT_EQ(t, map(A + i * 4 * P, 3 * P), (long)(A + i * 4 * P));
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT_EQ(t, vm_munmap(A + P, P), -ENOMEM);
    KT_EXPECT_EQ(t, mm->area_count, 3);
    KT_EXPECT_TRUE(t, area_at(A + P) != nullptr);
    KT_EXPECT_EQ(t, vm_munmap(A, P), 0);  // trimming an end needs no new area
    KT_EXPECT_EQ(t, map(A + 12 * P, P), (long)(A + 12 * P));
    KT_EXPECT_EQ(t, mm->area_count, 4);
    KT_EXPECT_EQ(t, map(A + 14 * P, P), (long)-ENOMEM);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Private writable mappings are charged unless no-reserve applies (modes 0
// and 1); read-only ones never; the data limit 0 with room under the hard
// limit still allows a data mapping.
static void t_charging_and_limits(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct charge_case {
    int mode;
    unsigned long prot, flags;
    long charged;
    unsigned long vm_flags;
  };
  static const charge_case cases[] = {
      {OVERCOMMIT_GUESS, PROT_RW, ANON, 8, VM_ACCOUNT},
      {OVERCOMMIT_GUESS, PROT_RW, ANON | MAP_NORESERVE, 0, VM_NORESERVE},
      {OVERCOMMIT_ALWAYS, PROT_RW, ANON | MAP_NORESERVE, 0, VM_NORESERVE},
      {OVERCOMMIT_NEVER, PROT_RW, ANON | MAP_NORESERVE, 8, VM_ACCOUNT},
      {OVERCOMMIT_GUESS, PROT_READ, ANON, 0, 0},
  };
  auto body = [&] {
    long before = page_balance();
    for (const auto &c : cases) {
      keep<int> mode(sysctl_overcommit_memory, c.mode);
      s64 committed = committed_pages;
      KT_ASSERT_EQ(t, map(A, 8 * P, c.prot, c.flags), (long)A);
      KT_EXPECT_EQ(t, committed_pages - committed, (s64)c.charged);
      KT_EXPECT_EQ(t, area_at(A)->flags & (VM_ACCOUNT | VM_NORESERVE), c.vm_flags);
      KT_EXPECT_EQ(t, vm_munmap(A, 8 * P), 0);
      KT_EXPECT_EQ(t, committed_pages, committed);
    }
    struct rlimit *data = limit_of(RLIMIT_DATA);
    struct rlimit saved = *data;
    *data = {0, RLIM_INFINITY};
    KT_EXPECT_EQ(t, map(A, 8 * P), (long)A);
    *data = {4 * P, 4 * P};
    keep<bool> quiet(data_limit_warned, true);
    KT_EXPECT_EQ(t, map(A + 16 * P, 8 * P), (long)-ENOMEM);
    KT_EXPECT_EQ(t, map(A + 16 * P, 8 * P, PROT_READ), (long)(A + 16 * P));  // not a data area
    *data = saved;
    KT_EXPECT_EQ(t, mm->data_pages, 8UL);
    KT_EXPECT_EQ(t, mm->total_pages, 16UL);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- unmapping, the break, stack growth ---------------------------------------------------------

static void t_unmapping(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(A, 6 * P), (long)A);
    KT_ASSERT_TRUE(t, user_fill(A, 1, 6 * P));
    struct page *third = page_of(mm, A + 2 * P);
    get_page(third);
    struct unmap_case {
      unsigned long start, len;
      int result;
    };
    static const unmap_case bad[] = {
        {A + 1, P, -EINVAL}, {A, 0, -EINVAL}, {0xc0001000UL, P, -EINVAL}, {0xbffff000UL, 2 * P, -EINVAL},
        {A + 64 * P, P, 0},  // nothing mapped there
    };
    for (const auto &c : bad) KT_EXPECT_EQ(t, vm_munmap(c.start, c.len), c.result);
    KT_EXPECT_EQ(t, mm->total_pages, 6UL);
    // From a hole into the area: only the part inside goes.
    KT_EXPECT_EQ(t, vm_munmap(A - 4 * P, 5 * P), 0);
    KT_EXPECT_EQ(t, area_at(A + P)->start, A + P);
    // The middle: two areas remain, the page is released.
    KT_EXPECT_EQ(t, vm_munmap(A + 2 * P, 2 * P - 1), 0);
    KT_EXPECT_EQ(t, mm->area_count, 2);
    KT_EXPECT_EQ(t, mm->total_pages, 3UL);
    KT_EXPECT_EQ(t, entry_of(mm, A + 2 * P), 0u);
    KT_EXPECT_EQ(t, page_ref_count(third), 1);  // only the test's reference is left
    put_page(third);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 3UL);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// The break: exact unaligned values, one free page kept below the next
// area, the data limit, and shrinking that unmaps whole pages only.
static void t_program_break(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  constexpr unsigned long H = 0x08100000UL;
  auto body = [&] {
    long before = page_balance();
    mm->heap_start = mm->heap_end = H;
    KT_ASSERT_EQ(t, map(H + 8 * P, P, PROT_READ, ANON | MAP_FIXED), (long)(H + 8 * P));
    struct brk_case {
      unsigned long request, result, area_end;
    };
    static const brk_case cases[] = {
        {H + 3 * P + 5, H + 3 * P + 5, H + 4 * P},
        {H + 4 * P, H + 4 * P, H + 4 * P},           // same page: only the value moves
        {H + P + 1, H + P + 1, H + 2 * P},           // shrinking unmaps whole pages above the value
        {H - 1, H + P + 1, H + 2 * P},               // below the start: refused
        {H + 7 * P, H + 7 * P, H + 7 * P},           // up to one page below the next area
        {H + 7 * P + 1, H + 7 * P, H + 7 * P},       // the page below the next area stays free
        {H, H, 0},
    };
    for (const auto &c : cases) {
      KT_EXPECT_EQ(t, call(sys_brk, c.request), (long)c.result);
      KT_EXPECT_EQ(t, mm->heap_end, c.result);
      struct vm_area_struct *a = area_at(H);
      KT_EXPECT_EQ(t, a ? a->end : 0, c.area_end);
    }
    KT_EXPECT_EQ(t, call(sys_brk, H + 2 * P), (long)(H + 2 * P));
    KT_EXPECT_TRUE(t, user_fill(H, 3, 2 * P));
    KT_EXPECT_EQ(t, mm->data_pages, 2UL);
    struct rlimit *data = limit_of(RLIMIT_DATA);
    struct rlimit saved = *data;
    *data = {3 * P, RLIM_INFINITY};
    KT_EXPECT_EQ(t, call(sys_brk, H + 4 * P), (long)(H + 2 * P));
    *data = saved;
    KT_EXPECT_EQ(t, vm_brk(H + 2 * P, 1), 0);  // the heap extension exec uses merges
    KT_EXPECT_EQ(t, area_at(H)->end, H + 3 * P);
    KT_EXPECT_EQ(t, mm->area_count, 2);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Stack areas grow down on a fault below them, never closer than the guard
// gap to an accessible area below, and never below the minimum address.
static void t_stack_growth(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  constexpr unsigned long S = 0x20000000UL;
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, map(S, 2 * P, PROT_RW, ANON | MAP_FIXED | MAP_GROWSDOWN), (long)S);
    struct vm_area_struct *stack = area_at(S);
    KT_ASSERT_TRUE(t, stack && (stack->flags & VM_GROWSDOWN));
    KT_EXPECT_EQ(t, mm->stack_pages, 2UL);
    // A fault one page below grows the area (the processor's handler runs).
    KT_EXPECT_TRUE(t, user_fill(S - 8, 5, 8));
    KT_EXPECT_EQ(t, stack->start, S - P);
    KT_EXPECT_EQ(t, mm->stack_pages, 3UL);
    down_read(&mm->mmap_lock);
    KT_EXPECT_TRUE(t, find_extend_vma(mm, S - 3 * P + 1) == stack);
    up_read(&mm->mmap_lock);
    KT_EXPECT_EQ(t, stack->start, S - 3 * P);

    // An accessible area below keeps the gap free.
    unsigned long below_end = S - 3 * P - stack_guard_gap - 2 * P;
    KT_ASSERT_EQ(t, map(below_end - P, P, PROT_READ, ANON | MAP_FIXED), (long)(below_end - P));
    down_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, vm_area_expand_down(stack, below_end + stack_guard_gap - P), -ENOMEM);
    KT_EXPECT_EQ(t, vm_area_expand_down(stack, below_end + stack_guard_gap), 0);
    KT_EXPECT_EQ(t, stack->start, below_end + stack_guard_gap);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, vm_munmap(below_end - P, P), 0);

    // 4095 is never a stack start with the minimum 4096.
    KT_ASSERT_EQ(t, map(3 * P, P, PROT_RW, ANON | MAP_FIXED | MAP_GROWSDOWN), (long)(3 * P));
    down_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, vm_area_expand_down(area_at(3 * P), 4095), -EPERM);
    KT_EXPECT_EQ(t, vm_area_expand_down(area_at(3 * P), 4096), 0);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(t, area_at(3 * P)->start, P);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- file mappings ---------------------------------------------------------------------------------

static void t_file_mappings(struct ktest *t) {
  case_file f(t, tf, 8 * P, 8, 31);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct file *file = &tf.file;
  struct file_case {
    unsigned int f_mode, i_flags;
    unsigned long prot, flags, pgoff;
    long result;
  };
  static const file_case cases[] = {
      {FM_READ | FM_WRITE, 0, PROT_RW, MAP_SHARED, 0, (long)A},
      {FM_READ | FM_WRITE, 0, PROT_RW, MAP_SHARED_VALIDATE | 0x800000, 0, -EOPNOTSUPP},
      {FM_READ, 0, PROT_RW, MAP_SHARED, 0, -EACCES},
      {FM_READ, 0, PROT_READ, MAP_SHARED, 0, (long)A},          // loses maywrite
      {FM_READ | FM_WRITE, IF_APPEND, PROT_RW, MAP_SHARED, 0, -EACCES},
      {FM_READ | FM_WRITE, IF_APPEND, PROT_READ, MAP_SHARED, 0, -EACCES},
      {FM_READ | FM_WRITE, IF_SWAPFILE, PROT_RW, MAP_SHARED, 0, -ETXTBSY},
      {FM_WRITE, 0, PROT_READ, MAP_PRIVATE, 0, -EACCES},
      {FM_READ, 0, PROT_RW, MAP_PRIVATE, 2, (long)A},
      {FM_READ, 0, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, 0, -EINVAL},
      {FM_READ, 0, PROT_READ, 0xf, 0, -EINVAL},
      {FM_READ, 0, PROT_READ, MAP_PRIVATE, 0xffffffffUL, -EOVERFLOW},  // offset plus pages wraps
  };
  auto body = [&] {
    long before = page_balance();
    for (const auto &c : cases) {
      keep<unsigned int> mode(file->f_mode, c.f_mode);
      keep<unsigned int> iflags(tf.inode.i_flags, c.i_flags);
      long r = (long)vm_mmap_core(file, A, 2 * P, c.prot, c.flags | MAP_FIXED, c.pgoff);
      KT_EXPECT_EQ(t, r, c.result);
      if (r < 0) {
        KT_EXPECT_TRUE(t, area_at(A) == nullptr);
        continue;
      }
      struct vm_area_struct *a = area_at(A);
      KT_EXPECT_EQ(t, a->file_pgoff, c.pgoff);
      bool shared = (c.flags & MAP_TYPE) == MAP_SHARED;
      bool writable = shared && (c.f_mode & FM_WRITE);
      KT_EXPECT_EQ(t, !!(a->flags & VM_MAYSHARE), shared);
      KT_EXPECT_EQ(t, !!(a->flags & VM_MAYWRITE), !shared || writable);
      KT_EXPECT_EQ(t, atomic_read(&tf.file.f_mapping->writable_map_count), writable ? 1 : 0);
      // Shared writable file pages are write-notified: mapped read-only first.
      KT_EXPECT_EQ(t, a->page_prot, 0x25u);
      u8 b = 0;
      KT_EXPECT_TRUE(t, user_read(A + 5, &b, 1) && b == testfs::pattern(31, (c.pgoff << PAGE_SHIFT) + 5));
      KT_EXPECT_EQ(t, vm_munmap(A, 2 * P), 0);
      KT_EXPECT_EQ(t, atomic_read(&tf.file.f_mapping->writable_map_count), 0);
    }
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// A driver whose mmap operation changes the area's flags: the counts taken
// for the request are the ones given back, whatever the area ends up with.
namespace {
const struct file_ops *testfs_ops;
struct file_ops unsharing_ops;
int unsharing_mmap(struct file *file, struct vm_area_struct *area) {
  int err = testfs_ops->mmap(file, area);
  area->flags &= ~(VM_SHARED | VM_MAYSHARE);
  return err;
}
} // namespace

static void t_driver_changed_flags(struct ktest *t) {
  case_file f(t, tf, 4 * P, 4, 23);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  testfs_ops = tf.file.f_op;
  unsharing_ops = *testfs_ops;
  unsharing_ops.mmap = unsharing_mmap;
  keep<const struct file_ops *> ops(tf.file.f_op, &unsharing_ops);
  keep<unsigned int> mode(tf.file.f_mode, FM_READ | FM_WRITE);
  auto body = [&] {
    long before = page_balance();
    atomic_t *writable = &tf.file.f_mapping->writable_map_count;
    KT_ASSERT_EQ(t, (long)vm_mmap(&tf.file, A, 2 * P, PROT_READ, MAP_SHARED | MAP_FIXED, 0), (long)A);
    KT_EXPECT_EQ(t, area_at(A)->flags & VM_SHARED, 0UL);
    KT_EXPECT_EQ(t, atomic_read(writable), 0);
    KT_EXPECT_EQ(t, vm_munmap(A, 2 * P), 0);
    KT_EXPECT_EQ(t, atomic_read(writable), 0);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// Call 257 over part of a locked shared mapping: the pages outside the
// range stay locked, and locked_pages counts what is locked.
static void t_remap_locked_part(struct ktest *t) {
  case_file f(t, tf, 4 * P, 4, 29);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  keep<unsigned int> mode(tf.file.f_mode, FM_READ | FM_WRITE);
  keep<bool> quiet(remap_file_pages_warned, true);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, (long)vm_mmap(&tf.file, A, 3 * P, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_LOCKED, 0),
                 (long)A);
    KT_EXPECT_EQ(t, mm->locked_pages, 3UL);
    KT_EXPECT_EQ(t, call(sys_remap_file_pages, A, P, 0, 3, 0), 0L);
    KT_EXPECT_EQ(t, mm->locked_pages, 3UL);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + 5, &b, 1) && b == testfs::pattern(29, 3 * P + 5));
    struct vm_area_struct *rest = area_at(A + P);
    KT_ASSERT_TRUE(t, rest != nullptr);
    KT_EXPECT_TRUE(t, rest->flags & VM_LOCKED);
    struct page *page = page_of(mm, A + 2 * P);
    KT_EXPECT_TRUE(t, page && PageMlocked(page));
    KT_EXPECT_EQ(t, vm_munmap(A, 3 * P), 0);
    KT_EXPECT_EQ(t, mm->locked_pages, 0UL);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// ---- page-array areas --------------------------------------------------------------------------------

static void t_page_array_area(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  struct page *p0 = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0), *p1 = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
  KT_ASSERT_TRUE(t, p0 && p1);
  memset(lowmem_page_address(p1), 0x42, P);
  static struct page *pages[3];
  pages[0] = p0;
  pages[1] = p1;
  pages[2] = nullptr;
  static const struct page_array_spec spec = {"[vdso]", pages, nullptr, nullptr};
  auto body = [&] {
    down_write(&mm->mmap_lock);
    struct vm_area_struct *a = page_array_area_install(mm, A, 3 * P, VM_READ | VM_MAYREAD, &spec);
    up_write(&mm->mmap_lock);
    KT_ASSERT_TRUE(t, !IS_ERR(a));
    KT_EXPECT_TRUE(t, page_array_area_is(a, &spec));
    KT_EXPECT_STREQ(t, a->ops->name(a), "[vdso]");
    KT_EXPECT_TRUE(t, a->flags & VM_DONTEXPAND);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read(A + P + 7, &b, 1) && b == 0x42);
    KT_EXPECT_TRUE(t, page_of(mm, A + P) == p1);
    KT_EXPECT_EQ(t, fault_at(A + 2 * P, 0), VM_FAULT_BUS_ERROR);  // past the array's end
    KT_EXPECT_EQ(t, mm->total_pages, 3UL);
  };
  run_in(mm, body);
  space_put(mm);
  KT_EXPECT_EQ(t, page_ref_count(p1), 1);
  __free_pages(p0, 0);
  __free_pages(p1, 0);
}

// ---- the calls -------------------------------------------------------------------------------------

// A space built, changed and torn down through the system calls alone.
static void t_calls_build_change_and_tear_down(struct ktest *t) {
  case_file f(t, tf, 4 * P, 4, 17);
  KT_ASSERT_TRUE(t, f);
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  constexpr unsigned long H = 0x08100000UL;
  auto body = [&] {
    long before = page_balance();
    mm->heap_start = mm->heap_end = H;
    // 192: an anonymous page for the argument block of 90.
    long args = call(sys_mmap_pgoff, 0, P, PROT_RW, ANON, (unsigned long)-1, 0);
    KT_ASSERT_EQ(t, args, (long)(TOP - P));
    u32 block[6] = {(u32)A, (u32)(4 * P), PROT_RW, (u32)(ANON | MAP_FIXED), (u32)-1, 0};
    KT_ASSERT_TRUE(t, user_write((unsigned long)args, block, sizeof(block)));
    KT_EXPECT_EQ(t, call(sys_old_mmap, (unsigned long)args), (long)A);
    block[5] = 5;
    KT_ASSERT_TRUE(t, user_write((unsigned long)args, block, sizeof(block)));
    KT_EXPECT_EQ(t, call(sys_old_mmap, (unsigned long)args), (long)-EINVAL);
    KT_EXPECT_EQ(t, call(sys_old_mmap, 0x1000), (long)-EFAULT);
    KT_EXPECT_TRUE(t, user_fill(A, 9, 4 * P));
    // 45: a heap of three pages.
    KT_EXPECT_EQ(t, call(sys_brk, H + 3 * P), (long)(H + 3 * P));
    KT_EXPECT_TRUE(t, user_fill(H, 1, 3 * P));
    // 125: the middle page read-only.
    KT_EXPECT_EQ(t, call(sys_mprotect, A + P, P, PROT_READ), 0L);
    KT_EXPECT_EQ(t, entry_of(mm, A + P) & _PAGE_RW, 0u);
    KT_EXPECT_EQ(t, mm->area_count, 5);
    // 163: the last page grown in place, the first blocked, then moved.
    KT_EXPECT_EQ(t, call(sys_mremap, A + 3 * P, P, 2 * P, 0, 0), (long)(A + 3 * P));
    KT_EXPECT_EQ(t, area_at(A + 2 * P)->end, A + 5 * P);
    KT_EXPECT_EQ(t, call(sys_mremap, A, P, 2 * P, 0, 0), (long)-ENOMEM);  // the read-only page is in the way
    long moved = call(sys_mremap, A, P, 2 * P, MREMAP_MAYMOVE, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE((unsigned long)moved) && (unsigned long)moved != A);
    u8 b = 0;
    KT_EXPECT_TRUE(t, user_read((unsigned long)moved, &b, 1) && b == 9);
    KT_EXPECT_TRUE(t, area_at(A) == nullptr);
    // 144: a shared file mapping synced.
    long fm = (long)vm_mmap(&tf.file, 0, 2 * P, PROT_RW, MAP_SHARED, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE((unsigned long)fm));
    KT_EXPECT_TRUE(t, user_fill((unsigned long)fm, 4, 10));
    unsigned int syncs = tf.fsyncs;
    KT_EXPECT_EQ(t, call(sys_msync, (unsigned long)fm, 2 * P, MS_SYNC), 0L);
    KT_EXPECT_EQ(t, tf.fsyncs, syncs + 1);
    // 91: everything goes again.
    KT_EXPECT_EQ(t, call(sys_munmap, (unsigned long)fm, 2 * P), 0L);
    KT_EXPECT_EQ(t, call(sys_munmap, (unsigned long)moved, 2 * P), 0L);
    KT_EXPECT_EQ(t, call(sys_munmap, A, 5 * P), 0L);
    KT_EXPECT_EQ(t, call(sys_munmap, (unsigned long)args, P), 0L);
    KT_EXPECT_EQ(t, call(sys_brk, H), (long)H);
    KT_EXPECT_EQ(t, mm->area_count, 0);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

static const struct ktest_case mmap_cases[] = {
    KTEST_CASE(t_protection_table),
    KTEST_CASE(t_request_lengths_and_hints),
    KTEST_CASE(t_fixed_requests),
    KTEST_CASE(t_area_count_limit),
    KTEST_CASE(t_charging_and_limits),
    KTEST_CASE(t_unmapping),
    KTEST_CASE(t_program_break),
    KTEST_CASE(t_stack_growth),
    KTEST_CASE(t_file_mappings),
    KTEST_CASE(t_driver_changed_flags),
    KTEST_CASE(t_remap_locked_part),
    KTEST_CASE(t_page_array_area),
    KTEST_CASE(t_calls_build_change_and_tear_down),
};
KTEST_SUITE(mm_mmap, mmap_cases);
KTEST_CONFIG(mm_mmap, "1G", "-m 1G", "");
