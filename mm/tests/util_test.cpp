// Tests of the small memory utilities and the overcommit policy.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mmzone.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"
#include "../memory/tests/fault_space.h"

namespace {

// Checks the small memory helpers by calling them directly and comparing results with fixed values
// or tables of cases. Each test stands alone and runs through the suite table at the end. Some
// tests build their own input, such as page structs on the stack, a zeroed mm or a user page at
// this address. Others change live state, namely the current task's flags, a resource limit or the
// overcommit settings, and put it back before they finish, since later code reads the same state.
// Many tables hold boundary pairs, the last value accepted next to the first one refused.
constexpr unsigned long user_page = 0x10000000UL;  // one mapped page, nothing around it

// ---- strings and buffers --------------------------------------------------------

void t_kernel_dups(struct ktest *t) {
  static const char literal[] = "constant";
  const char *c = kstrdup_const(literal, GFP_KERNEL);
  KT_EXPECT_TRUE(t, c == literal);
  kfree_const(c);  // must not reach kfree
  KT_EXPECT_STREQ(t, literal, "constant");

  char *heap = kstrdup(literal, GFP_KERNEL);
  // The source now lies on the heap and may be freed at any time, so sharing the pointer as for
  // the literal would be wrong. Both strings are freed separately below.
  const char *copy = kstrdup_const(heap, GFP_KERNEL);
  KT_EXPECT_TRUE(t, copy != heap);
  KT_EXPECT_STREQ(t, copy, "constant");
  kfree_const(copy);
  kfree(heap);

  KT_EXPECT_TRUE(t, kstrdup(nullptr, GFP_KERNEL) == nullptr);
  KT_EXPECT_TRUE(t, kmemdup_nul(nullptr, 3, GFP_KERNEL) == nullptr);
  char *n = kstrndup("abcdef", 3, GFP_KERNEL);
  KT_EXPECT_STREQ(t, n, "abc");
  kfree(n);
  // The length rules here, not the first NUL: all five bytes are copied and one terminator is
  // added, hence the comparison over six bytes.
  char *m = (char *)kmemdup_nul("ab\0cd", 5, GFP_KERNEL);
  KT_EXPECT_MEMEQ(t, m, "ab\0cd\0", 6);
  kfree(m);
}

// The page is written through the kernel pointer k and read back through its user address, with
// unmapped pages on both sides to provoke faults.
void t_user_dups(struct ktest *t) {
  char *k = (char *)ktest_user_map(user_page, 1);
  KT_ASSERT_TRUE(t, k != nullptr);
  memcpy(k, "hello", 6);
  memset(k + 4096 - 8, 'x', 8);  // no terminator before the unmapped page

  // Six bytes include the string's own terminator, so a plain copy is already a string. The next
  // call takes three bytes and depends on the helper to add one.
  char *p = (char *)memdup_user((const void __user *)user_page, 6);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(p));
  KT_EXPECT_STREQ(t, p, "hello");
  kfree(p);
  p = memdup_user_nul((const void __user *)user_page, 3);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(p));
  KT_EXPECT_STREQ(t, p, "hel");
  kfree(p);
  // The copy ends at the last mapped byte, so reading even one byte more would fault. The result
  // goes to kvfree because this variant may return vmalloc memory.
  p = (char *)vmemdup_user((const void __user *)user_page, 4096);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(p));
  KT_EXPECT_MEMEQ(t, p, k, 4096);
  kvfree(p);

  struct bad_case {
    unsigned long addr;
    size_t len;
  };
  // The first row starts at 0x10000ffc: four bytes can be read and four cannot, and such a partial
  // copy must count as a failure. The last row's range would end at 0x90000000, below the kernel
  // address above it, so its length alone has to get it refused.
  static const bad_case bad[] = {
      {user_page + 4096 - 4, 8},  // runs into the unmapped page
      {user_page - 4096, 1},      // unmapped
      {0xc1000000UL, 4},          // kernel memory
      {user_page, 0x80000000UL},  // longer than any user copy
  };
  // On failure each helper returns the error encoded in the pointer, so there is nothing to free.
  for (const auto &b : bad) {
    KT_EXPECT_EQ(t, PTR_ERR(memdup_user((const void __user *)b.addr, b.len)), (long)-EFAULT);
    KT_EXPECT_EQ(t, PTR_ERR(memdup_user_nul((const void __user *)b.addr, b.len)), (long)-EFAULT);
    KT_EXPECT_EQ(t, PTR_ERR(vmemdup_user((const void __user *)b.addr, b.len)), (long)-EFAULT);
  }

  struct strndup_case {
    unsigned long addr;
    // The limit counts the terminator: "hello" needs 6, and 5 is refused rather than cut short.
    long n;
    long err;  // 0: success
  };
  // A limit of 100 succeeds at the start of the page because the scan stops at the NUL. Eight
  // bytes before the page's end the same limit meets only 'x' bytes and then the hole, so it
  // faults.
  static const strndup_case sc[] = {
      {user_page, 6, 0},                // exactly n bytes with the terminator
      {user_page, 5, -EINVAL},          // one byte too long
      {user_page, 100, 0},
      {user_page + 4096 - 8, 100, -EFAULT},  // no terminator before the hole
      {user_page - 16, 10, -EFAULT},
  };
  for (const auto &c : sc) {
    char *s = strndup_user((const char __user *)c.addr, c.n);
    if (c.err) {
      KT_EXPECT_EQ(t, PTR_ERR(s), c.err);
    } else if (KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(s))) {
      KT_EXPECT_STREQ(t, s, "hello");
      kfree(s);
    }
  }
  ktest_user_unmap(user_page, 1);
}

// ---- slab or vmalloc ------------------------------------------------------------

void t_kvmalloc(struct ktest *t) {
  struct kv_case {
    size_t size;
    gfp_t flags;
    // True demands a vmalloc address. False allows either a slab address or null, and null only
    // for sizes above 4096.
    bool vmalloc;
  };
  static const kv_case cases[] = {
      {4096, GFP_KERNEL, false},
      {4097, GFP_ATOMIC, false},           // may not sleep: the slab allocator only
      {5u << 20, GFP_KERNEL, true},        // beyond the largest contiguous block
      {5u << 20, GFP_ATOMIC, false},       // fails rather than falling back
  };
  for (const auto &c : cases) {
    // Some rows may fail by design, so the allocation warning is switched off.
    u8 *p = (u8 *)kvmalloc_node(c.size, c.flags | __GFP_NOWARN, -1);
    if (c.vmalloc) {
      KT_ASSERT_TRUE(t, p != nullptr);
      KT_EXPECT_TRUE(t, is_vmalloc_addr(p));
    } else if (p) {
      KT_EXPECT_FALSE(t, is_vmalloc_addr(p));
    } else {
      KT_EXPECT_GT(t, c.size, 4096u);
    }
    if (p) {
      // Touching both ends shows that the whole size is usable. For 4097 bytes the last byte is
      // the only one on the second page.
      p[0] = 1;
      p[c.size - 1] = 2;
    }
    kvfree(p);
  }

  u8 *z = (u8 *)kvzalloc(5u << 20, GFP_KERNEL);
  KT_ASSERT_TRUE(t, z != nullptr);
  // memchr_inv returns null when no byte differs from the given value, so null means all 5 MiB are
  // zero.
  KT_EXPECT_TRUE(t, memchr_inv(z, 0, 5u << 20) == nullptr);
  kvfree_sensitive(z, 5u << 20);
  // Neither pointer has memory behind it, so the length of 100 must not lead to a wipe.
  kvfree_sensitive(nullptr, 100);
  kvfree_sensitive(ZERO_SIZE_PTR, 100);

  char *r = (char *)kvmalloc(100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, r != nullptr);
  memcpy(r, "keep", 5);
  // Shrinking keeps the block in place. Growing to 8 MiB then moves the contents to vmalloc, and r
  // is not freed here because kvrealloc has taken it over.
  KT_EXPECT_TRUE(t, kvrealloc(r, 100, 50, GFP_KERNEL) == r);
  char *g = (char *)kvrealloc(r, 100, 1u << 23, GFP_KERNEL);
  KT_ASSERT_TRUE(t, g != nullptr);
  KT_EXPECT_TRUE(t, is_vmalloc_addr(g));
  KT_EXPECT_STREQ(t, g, "keep");
  kvfree(g);
}

// ---- page identity --------------------------------------------------------------

void t_page_identity(struct ktest *t) {
  struct page pages[4];
  memset(pages, 0, sizeof(pages));
  // The counter stores the number of mappings minus one, so the zeros left by memset would read as
  // one mapping.
  for (auto &p : pages) page_mapcount_reset(&p);
  // The alignment keeps the low address bits clear. The tests add the mapping tags there, and an
  // unaligned address would be mistaken for a tagged one.
  alignas(8) static char file_space[16], anon_record[16];

  struct page *pg = &pages[0];
  pg->mapping = (struct address_space *)file_space;
  KT_EXPECT_TRUE(t, page_mapping(pg) == (struct address_space *)file_space);
  KT_EXPECT_TRUE(t, page_anon_vma_of(pg) == nullptr);
  KT_EXPECT_FALSE(t, page_mapped(pg));
  KT_EXPECT_EQ(t, __page_mapcount(pg), 0);
  // A stored 1 stands for two mappings.
  atomic_set(&pg->_mapcount, 1);
  KT_EXPECT_TRUE(t, page_mapped(pg));
  KT_EXPECT_EQ(t, __page_mapcount(pg), 2);

  // With the anonymous tag the same field no longer names a file mapping: page_mapping gives null,
  // while the other two lookups return the address with the tag removed.
  pg->mapping = (struct address_space *)(anon_record + PAGE_MAPPING_ANON);
  KT_EXPECT_TRUE(t, page_mapping(pg) == nullptr);
  KT_EXPECT_TRUE(t, page_anon_vma_of(pg) == (struct anon_vma *)anon_record);
  KT_EXPECT_TRUE(t, page_rmap_target(pg) == anon_record);
  // The movable tag must not pass for the anonymous one, yet it too is removed from the
  // reverse-mapping target.
  pg->mapping = (struct address_space *)(file_space + PAGE_MAPPING_MOVABLE);
  KT_EXPECT_TRUE(t, page_anon_vma_of(pg) == nullptr);
  KT_EXPECT_TRUE(t, page_rmap_target(pg) == file_space);

  // An anonymous compound page of order 2 mapped once as a whole: a tail
  // answers for its head and counts the whole-page mapping.
  struct page *head = &pages[0];
  // Clears the two mappings left by the first half of the test, which would otherwise add to the
  // counts below.
  page_mapcount_reset(head);
  head->flags = PG_head_mask;
  head->mapping = (struct address_space *)(anon_record + PAGE_MAPPING_ANON);
  // A tail page stores its head's address plus one; the low bit marks it as a tail.
  pages[1].compound_head = (unsigned long)head + 1;
  // The order and the whole-page counter live in the first tail page, not in the head. That
  // counter also starts at -1 for no mappings.
  pages[1].compound_order = 2;
  atomic_set(&pages[1].compound_mapcount, -1);
  pages[2].compound_head = (unsigned long)head + 1;
  pages[3].compound_head = (unsigned long)head + 1;
  KT_EXPECT_FALSE(t, page_mapped(&pages[2]));
  atomic_set(&pages[1].compound_mapcount, 0);
  KT_EXPECT_TRUE(t, page_mapped(&pages[3]));
  KT_EXPECT_TRUE(t, page_anon_vma_of(&pages[3]) == (struct anon_vma *)anon_record);
  KT_EXPECT_EQ(t, __page_mapcount(head), 1);
  // The tail gets one mapping of its own besides the whole-page one: (0 + 1) + (0 + 1) = 2.
  atomic_set(&pages[2]._mapcount, 0);
  KT_EXPECT_EQ(t, __page_mapcount(&pages[2]), 2);

  // Slab pages have no address space.
  void *obj = kmalloc(32, GFP_KERNEL);
  KT_EXPECT_TRUE(t, page_mapping(virt_to_page(obj)) == nullptr);
  kfree(obj);
}

// ---- placement ------------------------------------------------------------------

void t_random_placement(struct ktest *t) {
  struct range_case {
    unsigned long start, range;
    unsigned long lo, hi;  // the answer lies in [lo, hi]
  };
  // In the first row 0x100 pages fit, so the last possible start is 0x100ff000. In the second,
  // rounding 0x10000010 up uses 0xff0 of the 0x1000 bytes and leaves 0x10, less than a page, so
  // the rounded start is the only answer. In the last, start plus range would wrap in 32 bits, and
  // the cut leaves the 16 page starts up to 0xfffff000.
  static const range_case cases[] = {
      {0x10000000, 0x100000, 0x10000000, 0x100ff000},
      {0x10000010, 0x1000, 0x10001000, 0x10001000},     // rounded up: no whole page left
      {0x10000010, 0x8, 0x10001000, 0x10001000},        // the range ends before the boundary
      {0x10000000, 0xfff, 0x10000000, 0x10000000},      // below one page
      {0xffff0000, 0x100000, 0xffff0000, 0xfffff000},   // cut at the top of the address space
  };
  for (const auto &c : cases)
    for (int i = 0; i < 32; i++) {
      unsigned long a = random_page_in_range(c.start, c.range);
      KT_EXPECT_EQ(t, a & 0xfff, 0ul);
      KT_EXPECT_GE(t, a, c.lo);
      KT_EXPECT_LE(t, a, c.hi);
    }

  // Randomization follows a flag of the running task, so the flags are saved and both settings are
  // tried.
  unsigned int saved = current_task->flags;
  current_task->flags &= ~PF_RANDOMIZE;
  // Without randomization the top is only rounded up to a page boundary.
  KT_EXPECT_EQ(t, stack_top_randomize(0xbffff123UL), 0xc0000000UL);
  current_task->flags |= PF_RANDOMIZE;
  bool moved = false;
  for (int i = 0; i < 16; i++) {
    unsigned long top = stack_top_randomize(0xbffff123UL);
    KT_EXPECT_EQ(t, top & 0xfff, 0ul);
    KT_EXPECT_LE(t, top, 0xc0000000UL);
    // The shift goes downwards by at most 2047 pages, which makes 0xbf801000 the lowest result.
    KT_EXPECT_GE(t, top, 0xc0000000UL - (2047ul << 12));
    // One draw may well give a shift of zero, so only some movement over the 16 draws is required.
    moved |= top != 0xc0000000UL;
  }
  KT_EXPECT_TRUE(t, moved);
  current_task->flags = saved;
}

// ---- the command line -----------------------------------------------------------

void t_cmdline(struct ktest *t) {
  fault_space::case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  KT_ASSERT_TRUE(t, fault_space::area_add(mm, user_page, user_page + 4096, fault_space::RW) != nullptr);
  auto body = [&] {
    // The reader looks at a process: the adopting thread stands in for one.
    struct task_struct *self = current_task;
    unsigned int flags = self->flags;
    // The saved flags return at the end of the body, so the thread counts as a kernel thread again
    // before run_in finishes.
    self->flags &= ~PF_KTHREAD;
    char buf[64];
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, sizeof(buf)), 0);  // not set up yet

    KT_EXPECT_TRUE(t, fault_space::user_write(user_page, "prog\0-v\0", 8));
    KT_EXPECT_TRUE(t, fault_space::user_write(user_page + 8, "HOME=/\0", 7));
    // The bounds are half-open and the environment follows the arguments directly: 8 bytes of
    // arguments, then 7 of environment. The rewritten cases below depend on this adjacency.
    mm->arg_start = user_page;
    mm->arg_end = user_page + 8;
    mm->env_start = user_page + 8;
    mm->env_end = user_page + 15;
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, sizeof(buf)), 8);
    KT_EXPECT_MEMEQ(t, buf, "prog\0-v\0", 8);
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, 5), 5);  // cut to the buffer
    // The reader gives back the user reference it took on the space.
    int users = atomic_read(&mm->user_count);
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, sizeof(buf)), 8);
    KT_EXPECT_EQ(t, atomic_read(&mm->user_count), users);

    // Rewritten: the arguments end early, or run on into the environment.
    KT_EXPECT_TRUE(t, fault_space::user_write(user_page, "ab\0defgh", 8));
    // The last argument byte is now 'h' instead of NUL, which marks the area as rewritten. The
    // text then ends at the first NUL, after "ab".
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, sizeof(buf)), 2);
    KT_EXPECT_TRUE(t, fault_space::user_write(user_page, "abcdefgh", 8));
    // With no NUL among the arguments, reading goes on into the environment up to its NUL: 8 + 6 =
    // 14 bytes, terminator not counted.
    KT_EXPECT_EQ(t, task_cmdline_read(self, buf, sizeof(buf)), 14);
    KT_EXPECT_MEMEQ(t, buf, "abcdefghHOME=/", 14);
    self->flags = flags;
  };
  fault_space::run_in(mm, body);
}

// ---- locked pages ---------------------------------------------------------------

void t_locked_pages(struct ktest *t) {
  struct mm_struct mm = {};
  struct rlimit *lim = &current_task->signal_group_ref->rlimits[8];
  struct rlimit saved = *lim;
  // The extra 100 bytes make up no whole page, so the limit is 8 pages.
  lim->rlim_cur = 8 * 4096 + 100;

  KT_EXPECT_EQ(t, __account_locked_vm(&mm, 8, true, current_task, false), 0);
  // A ninth page is refused and the count stays at 8. With the last argument true the limit is
  // ignored, which brings the count to 9 before 4 pages are taken off.
  KT_EXPECT_EQ(t, __account_locked_vm(&mm, 1, true, current_task, false), -ENOMEM);
  KT_EXPECT_EQ(t, mm.locked_pages, 8ul);
  KT_EXPECT_EQ(t, __account_locked_vm(&mm, 1, true, current_task, true), 0);
  KT_EXPECT_EQ(t, __account_locked_vm(&mm, 4, false, current_task, false), 0);
  KT_EXPECT_EQ(t, mm.locked_pages, 5ul);
  KT_EXPECT_EQ(t, __account_locked_vm(&mm, 6, false, current_task, false), 0);  // warns, stops at 0
  KT_EXPECT_EQ(t, mm.locked_pages, 0ul);

  // A null mm and a count of zero both succeed without accounting anything.
  KT_EXPECT_EQ(t, account_locked_vm(nullptr, 4, true), 0);
  KT_EXPECT_EQ(t, account_locked_vm(&mm, 0, true), 0);
  KT_EXPECT_EQ(t, account_locked_vm(&mm, 3, true), 0);
  KT_EXPECT_EQ(t, mm.locked_pages, 3ul);
  // account_locked_vm takes the lock by itself, and must have released it on return.
  KT_EXPECT_FALSE(t, rwsem_is_locked(&mm.mmap_lock));
  *lim = saved;
}

// ---- overcommit -----------------------------------------------------------------

struct overcommit_saved {
  // Copies of the global overcommit settings, taken on construction and written back on
  // destruction, so a test cannot leave its values behind however it returns.
  int mode, ratio;
  unsigned long kbytes, user_res, admin_res;
  long swap;
  overcommit_saved()
      : mode(sysctl_overcommit_memory), ratio(sysctl_overcommit_ratio), kbytes(sysctl_overcommit_kbytes),
        user_res(sysctl_user_reserve_kbytes), admin_res(sysctl_admin_reserve_kbytes), swap(swap_total_pages) {}
  ~overcommit_saved() {
    sysctl_overcommit_memory = mode;
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kbytes;
    sysctl_user_reserve_kbytes = user_res;
    sysctl_admin_reserve_kbytes = admin_res;
    swap_total_pages = swap;
  }
};

void t_overcommit_settings(struct ktest *t) {
  overcommit_saved saved;
  struct write_case {
    int (*write)(const char *);
    const char *text;
    int err;
    // The settings expected after the write, whether or not it succeeded.
    int mode, ratio;
    unsigned long kbytes;
  };
  sysctl_overcommit_memory = 0;
  sysctl_overcommit_ratio = 50;
  sysctl_overcommit_kbytes = 0;
  // Order matters: each row starts from the state the previous one left. A refused write changes
  // nothing, while setting kbytes clears the ratio and setting the ratio clears kbytes.
  static const write_case cases[] = {
      {overcommit_memory_write, "2\n", 0, 2, 50, 0},
      {overcommit_memory_write, "3", -EINVAL, 2, 50, 0},
      {overcommit_memory_write, "-1", -EINVAL, 2, 50, 0},
      {overcommit_memory_write, "", 0, 2, 50, 0},  // nothing parsed: unchanged
      {overcommit_memory_write, "x", -EINVAL, 2, 50, 0},
      {overcommit_kbytes_write, "40000", 0, 2, 0, 40000},
      {overcommit_ratio_write, "30", 0, 2, 30, 0},
      {overcommit_kbytes_write, "abc", -EINVAL, 2, 30, 0},
      {overcommit_memory_write, "1", 0, 1, 30, 0},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, c.write(c.text), c.err);
    KT_EXPECT_EQ(t, sysctl_overcommit_memory, c.mode);
    KT_EXPECT_EQ(t, sysctl_overcommit_ratio, c.ratio);
    KT_EXPECT_EQ(t, sysctl_overcommit_kbytes, c.kbytes);
  }
  KT_EXPECT_EQ(t, user_reserve_kbytes_write("1024"), 0);
  KT_EXPECT_EQ(t, sysctl_user_reserve_kbytes, 1024ul);

  // The limit: kbytes win over the ratio; swap is added.
  swap_total_pages = 100;
  sysctl_overcommit_kbytes = 40000;
  sysctl_overcommit_ratio = 30;
  // 40000 kB are 10000 pages, plus 100 pages of swap.
  KT_EXPECT_EQ(t, commit_limit_pages(), 10100ul);
  sysctl_overcommit_kbytes = 0;
  KT_EXPECT_EQ(t, commit_limit_pages(), totalram_pages() * 30 / 100 + 100);

  mm_reserves_init();
  unsigned long free_kb = nr_free_pages() * 4;
  // Each reserve is 1/32 of free memory up to its cap. With 1 GiB free that is 32768 kB for the
  // user reserve, while the admin reserve stops at 8192 kB.
  KT_EXPECT_EQ(t, sysctl_user_reserve_kbytes, min(free_kb / 32, 131072ul));
  KT_EXPECT_EQ(t, sysctl_admin_reserve_kbytes, min(free_kb / 32, 8192ul));
}

void t_overcommit_charge(struct ktest *t) {
  overcommit_saved saved;
  // Other charges already exist, so expected totals are relative to this value.
  s64 base = committed_pages;
  long ram = (long)totalram_pages();
  swap_total_pages = 0;
  sysctl_admin_reserve_kbytes = 8192;  // 2048 pages
  sysctl_user_reserve_kbytes = 131072; // 32768 pages
  struct mm_struct mm = {};
  // The process's own reserve is 1/32 of its size: 3200 / 32 = 100 pages.
  mm.total_pages = 3200;               // user reserve: min(100, 32768)

  // Modes 0 and 1.
  sysctl_overcommit_memory = 1;
  // Mode 1 grants even four times RAM, but still counts the charge, so it has to be given back.
  KT_EXPECT_EQ(t, vm_commit_charge_check(nullptr, ram * 4, false), 0);
  KT_EXPECT_EQ(t, committed_pages, base + ram * 4);
  vm_commit_uncharge(ram * 4);
  sysctl_overcommit_memory = 0;
  // Mode 0 refuses only a single request larger than RAM plus swap, here RAM alone. The refused
  // charge must not stay in the total.
  KT_EXPECT_EQ(t, vm_commit_charge_check(nullptr, ram + 1, true), -ENOMEM);  // more than RAM and swap
  KT_EXPECT_EQ(t, committed_pages, base);
  KT_EXPECT_EQ(t, vm_commit_charge_check(nullptr, ram, false), 0);
  vm_commit_uncharge(ram);

  // Mode 2 with neither ratio nor kbytes and no swap: nothing at all.
  sysctl_overcommit_memory = 2;
  sysctl_overcommit_ratio = 0;
  sysctl_overcommit_kbytes = 0;
  KT_EXPECT_EQ(t, vm_commit_charge_check(nullptr, 1, true), -ENOMEM);
  KT_EXPECT_EQ(t, vm_commit_charge_check(nullptr, 1, false), -ENOMEM);
  KT_EXPECT_EQ(t, committed_pages, base);

  // Mode 2 with a fixed limit: the admin reserve and the process's reserve
  // are kept back from the charge.
  sysctl_overcommit_kbytes = (unsigned long)(base + 10000) * 4;
  struct charge_case {
    struct mm_struct *mm;
    bool admin;
    // The total must stay below the limit, not reach it: with base + 10000 pages allowed, 9999 is
    // the most that fits before reserves are taken off.
    long fits;  // the largest charge allowed
  };
  // Admin callers skip the 2048-page admin reserve, and a null mm skips the process's 100 pages.
  // The limits come to 9999, 7951, 9899 and 7851.
  const charge_case cases[] = {
      {nullptr, true, 9999},
      {nullptr, false, 9999 - 2048},
      {&mm, true, 9999 - 100},
      {&mm, false, 9999 - 2048 - 100},
  };
  for (const auto &c : cases) {
    // The oversized charge goes first: if its refusal left anything in the total, the checks after
    // it would fail.
    KT_EXPECT_EQ(t, vm_commit_charge_check(c.mm, c.fits + 1, c.admin), -ENOMEM);
    KT_EXPECT_EQ(t, vm_commit_charge_check(c.mm, c.fits, c.admin), 0);
    KT_EXPECT_EQ(t, committed_pages, base + c.fits);
    vm_commit_uncharge(c.fits);
  }
  KT_EXPECT_EQ(t, vm_memory_committed(), (unsigned long)base);
}

// A test runs only if it is listed here.
const struct ktest_case util_cases[] = {
    KTEST_CASE(t_kernel_dups),     KTEST_CASE(t_user_dups),          KTEST_CASE(t_kvmalloc),
    KTEST_CASE(t_page_identity),   KTEST_CASE(t_random_placement),   KTEST_CASE(t_cmdline),
    KTEST_CASE(t_locked_pages),    KTEST_CASE(t_overcommit_settings), KTEST_CASE(t_overcommit_charge),
};

} // namespace

KTEST_SUITE(mm_util, util_cases);
