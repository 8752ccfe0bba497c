// Small memory utilities: duplicating kernel and user buffers and strings,
// slab allocation with a vmalloc fallback, page identity helpers, random
// placement, the command line of a process, locked-page accounting and the
// overcommit policy.
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/limits.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/swap.h"
#include "nolvo/mman.h"
#include "nolvo/mmzone.h"
#include "nolvo/user_pages.h"
#include "nolvo/random.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/pgtable.h"

bool is_kernel_rodata(const void *p) {
  return (const char *)p >= __start_rodata && (const char *)p < _sdata;
}

namespace {

constexpr unsigned long stack_random_pages_mask = 0x7ff;

} // namespace

// ---- strings and buffers --------------------------------------------------------

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = __kmalloc(len, gfp);
  if (!ZERO_OR_NULL_PTR(p)) memcpy(p, src, len);
  return p;
}

extern "C" void *kmemdup_nul(const char *s, size_t len, gfp_t gfp) {
  if (!s || len == SIZE_MAX) return nullptr;
  char *p = (char *)__kmalloc(len + 1, gfp);
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  char *p = (char *)__kmalloc(len + 1, gfp);
  if (p) {
    memcpy(p, s, len);
    p[len] = 0;
  }
  return p;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  char *p = (char *)__kmalloc(len, gfp);
  if (p) memcpy(p, s, len);
  return p;
}

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s)) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *p) {
  if (!is_kernel_rodata(p)) kfree(p);
}

// A length the user copies refuse: a warning, and the copy fails as if it
// had faulted.
static bool user_len_bad(size_t len) { return WARN_ON_ONCE(len > (size_t)INT_MAX); }

void *memdup_user(const void __user *src, size_t len) {
  if (user_len_bad(len)) return ERR_PTR(-EFAULT);
  void *p = __kmalloc(len, GFP_USER | __GFP_NOWARN);
  if (!p) return ERR_PTR(-ENOMEM);
  if (_copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

char *memdup_user_nul(const void __user *src, size_t len) {
  if (user_len_bad(len)) return (char *)ERR_PTR(-EFAULT);
  char *p = (char *)__kmalloc(len + 1, GFP_KERNEL);
  if (!p) return (char *)ERR_PTR(-ENOMEM);
  if (_copy_from_user(p, src, len)) {
    kfree(p);
    return (char *)ERR_PTR(-EFAULT);
  }
  p[len] = 0;
  return p;
}

void *vmemdup_user(const void __user *src, size_t len) {
  if (user_len_bad(len)) return ERR_PTR(-EFAULT);
  void *p = kvmalloc_node(len, GFP_USER | __GFP_NOWARN, -1);
  if (!p) return ERR_PTR(-ENOMEM);
  if (_copy_from_user(p, src, len)) {
    kvfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

char *strndup_user(const char __user *s, long n) {
  long length = strnlen_user(s, n);
  if (!length) return (char *)ERR_PTR(-EFAULT);
  if (length > n) return (char *)ERR_PTR(-EINVAL);
  char *p = (char *)memdup_user(s, (size_t)length);
  if (IS_ERR(p)) return p;
  // The string may have changed since its length was taken.
  p[length - 1] = 0;
  return p;
}

// ---- slab or vmalloc ------------------------------------------------------------

void *kvmalloc_node(size_t size, gfp_t flags, int node) {
  // Only a sleeping allocation may fall back (vmalloc sleeps); a page or
  // less is always served well by the slab allocator.
  if ((flags & GFP_KERNEL) != GFP_KERNEL || size <= PAGE_SIZE) return __kmalloc(size, flags);

  // Do not push the page allocator hard for a large contiguous block:
  // vmalloc can do without one.
  gfp_t slab_flags = flags | __GFP_NOWARN;
  if (!(flags & __GFP_RETRY_MAYFAIL)) slab_flags |= __GFP_NORETRY;
  void *p = __kmalloc(size, slab_flags);
  if (p) return p;

  if (size > (size_t)INT_MAX) {
    WARN_ON_ONCE(!(flags & __GFP_NOWARN));
    return nullptr;
  }
  return __vmalloc(size, flags);
}

extern "C" void kvfree(const void *p) {
  if (is_vmalloc_addr(p))
    vfree(p);
  else
    kfree(p);
}

void kvfree_sensitive(const void *p, size_t len) {
  if (ZERO_OR_NULL_PTR(p)) return;
  memset((void *)p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
  kvfree(p);
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags) {
  if (oldsize >= newsize) return (void *)p;
  void *n = kvmalloc_node(newsize, flags, -1);
  if (!n) return nullptr;
  memcpy(n, p, oldsize);
  kvfree(p);
  return n;
}

// ---- page identity --------------------------------------------------------------

struct address_space *page_mapping(struct page *page) {
  page = compound_head(page);
  if (PageSlab(page)) return nullptr;
  if (PageSwapBacked(page) && page_flag_test(page, PG_swapcache)) return swap_cache_space_of(page->private_data);
  unsigned long mapping = (unsigned long)page->mapping;
  if (mapping & PAGE_MAPPING_ANON) return nullptr;
  return (struct address_space *)(mapping & ~PAGE_MAPPING_FLAGS);
}

void *page_rmap_target(struct page *page) {
  return (void *)((unsigned long)compound_head(page)->mapping & ~PAGE_MAPPING_FLAGS);
}

struct anon_vma *page_anon_vma_of(struct page *page) {
  unsigned long mapping = (unsigned long)compound_head(page)->mapping;
  if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON) return nullptr;
  return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

bool page_mapped(struct page *page) {
  if (!PageCompound(page)) return atomic_read(&page->_mapcount) >= 0;
  struct page *head = compound_head(page);
  if (atomic_read(&head[1].compound_mapcount) >= 0) return true;
  unsigned long nr = 1UL << compound_order(head);
  for (unsigned long i = 0; i < nr; i++)
    if (atomic_read(&head[i]._mapcount) >= 0) return true;
  return false;
}

int __page_mapcount(struct page *page) {
  int ret = atomic_read(&page->_mapcount) + 1;
  if (PageAnon(page) && PageCompound(page)) ret += atomic_read(&compound_head(page)[1].compound_mapcount) + 1;
  return ret;
}

// ---- placement ------------------------------------------------------------------

unsigned long stack_top_randomize(unsigned long stack_top) {
  unsigned long random_bytes = 0;
  if (current_task->flags & PF_RANDOMIZE) random_bytes = (get_random_u32() & stack_random_pages_mask) << PAGE_SHIFT;
  return ((stack_top + PAGE_SIZE - 1) & PAGE_MASK) - random_bytes;
}

unsigned long random_page_in_range(unsigned long start, unsigned long range) {
  if (start & ~PAGE_MASK) {
    unsigned long aligned = (start + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long skip = aligned - start;
    // A range that does not reach the next page boundary holds no page.
    range = range > skip ? range - skip : 0;
    start = aligned;
  }
  if (start > ULONG_MAX - range) range = ULONG_MAX - start;
  range >>= PAGE_SHIFT;
  if (!range) return start;
  return start + ((get_random_u32() % range) << PAGE_SHIFT);
}

// ---- the command line of a process ----------------------------------------------

static int cmdline_copy(struct task_struct *task, struct mm_struct *mm, char *buffer, int buflen) {
  unsigned long len = mm->arg_end - mm->arg_start;
  if (len > (unsigned long)buflen) len = (unsigned long)buflen;
  int res = access_process_vm(task, mm->arg_start, buffer, (int)len, GET_FORCE);

  // A program that rewrote its arguments may have run them on into the
  // environment area: the command line then ends at the first zero.
  if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
    len = strnlen(buffer, (size_t)res);
    if (len < (unsigned long)res) {
      res = (int)len;
    } else {
      len = mm->env_end - mm->env_start;
      if (len > (unsigned long)(buflen - res)) len = (unsigned long)(buflen - res);
      res += access_process_vm(task, mm->env_start, buffer + res, (int)len, GET_FORCE);
      res = (int)strnlen(buffer, (size_t)res);
    }
  }
  return res;
}

int task_cmdline_read(struct task_struct *task, char *buffer, int buflen) {
  // A user reference keeps the address space while the task may exit.
  if (buflen <= 0) return 0;
  struct mm_struct *mm = get_task_mm(task);
  if (!mm) return 0;
  int res = mm->arg_end ? cmdline_copy(task, mm, buffer, buflen) : 0;
  mmput(mm);
  return res;
}

// ---- locked pages ---------------------------------------------------------------

int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
                        bool bypass) {
  unsigned long locked = mm->locked_pages;
  if (inc) {
    if (!bypass) {
      unsigned long limit = RLIM_INFINITY;
      if (task && task->signal_group_ref) limit = task->signal_group_ref->rlimits[RLIMIT_MEMLOCK].rlim_cur;
      limit >>= PAGE_SHIFT;
      if ((u64)locked + pages > limit) return -ENOMEM;
    }
    mm->locked_pages = locked + pages;
  } else {
    if (WARN_ON_ONCE(pages > locked)) pages = locked;
    mm->locked_pages = locked - pages;
  }
  return 0;
}

int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc) {
  if (!pages || !mm) return 0;
  down_write(&mm->mmap_lock);
  int ret = __account_locked_vm(mm, pages, inc, current_task, capable(CAP_IPC_LOCK));
  up_write(&mm->mmap_lock);
  return ret;
}

// ---- overcommit -----------------------------------------------------------------

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
s64 committed_pages;

// Pages of all active swap areas (the swap areas keep it).
long swap_total_pages;

unsigned long vm_memory_committed(void) { return (unsigned long)committed_pages; }

unsigned long commit_limit_pages(void) {
  s64 limit;
  if (sysctl_overcommit_kbytes)
    limit = (s64)(sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10));
  else
    limit = (s64)totalram_pages() * sysctl_overcommit_ratio / 100;
  if (limit < 0) limit = 0;  // a negative ratio allows nothing beyond swap
  limit += swap_total_pages;
  return limit > (s64)ULONG_MAX ? ULONG_MAX : (unsigned long)limit;
}

int vm_commit_charge_check(struct mm_struct *mm, long pages, bool admin) {
  committed_pages += pages;
  int mode = READ_ONCE(sysctl_overcommit_memory);
  if (mode == OVERCOMMIT_ALWAYS) return 0;
  if (mode == OVERCOMMIT_GUESS) {
    if (pages <= (s64)totalram_pages() + swap_total_pages) return 0;
  } else {
    s64 allowed = (s64)commit_limit_pages();
    if (!admin) allowed -= (s64)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (mm) {
      unsigned long reserve = min(mm->total_pages / 32, sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
      allowed -= (s64)reserve;
    }
    if (committed_pages < allowed) return 0;
  }
  committed_pages -= pages;
  return -ENOMEM;
}

void vm_commit_uncharge(long pages) { committed_pages -= pages; }

// The sysctl writes.  An empty write changes nothing.

int overcommit_memory_write(const char *text) {
  int scratch = -1;
  if (text && *text) {
    int err = kstrtoint(text, 10, &scratch);
    if (err) return err;
    if (scratch < OVERCOMMIT_GUESS || scratch > OVERCOMMIT_NEVER) return -EINVAL;
  }
  if (scratch == -1) return 0;
  // Entering strict mode would first bring every processor's share of the
  // committed total into the global one; with one processor there are no
  // shares.
  WRITE_ONCE(sysctl_overcommit_memory, scratch);
  return 0;
}

int overcommit_ratio_write(const char *text) {
  int v;
  if (!text || !*text) return 0;
  int err = kstrtoint(text, 10, &v);
  if (err) return err;
  sysctl_overcommit_ratio = v;
  sysctl_overcommit_kbytes = 0;
  return 0;
}

static int ulong_setting_write(const char *text, unsigned long *setting) {
  unsigned long v;
  if (!text || !*text) return 0;
  int err = kstrtoul(text, 10, &v);
  if (err) return err;
  *setting = v;
  return 0;
}

int overcommit_kbytes_write(const char *text) {
  if (!text || !*text) return 0;
  int err = ulong_setting_write(text, &sysctl_overcommit_kbytes);
  if (!err) sysctl_overcommit_ratio = 0;
  return err;
}

int user_reserve_kbytes_write(const char *text) { return ulong_setting_write(text, &sysctl_user_reserve_kbytes); }
int admin_reserve_kbytes_write(const char *text) { return ulong_setting_write(text, &sysctl_admin_reserve_kbytes); }

// ---- the "vm" sysctl files of the overcommit settings ----------------------

namespace {

// The mode is parsed into a scratch value: a write that parses nothing
// changes nothing; entering strict mode would first bring every processor's
// share of the committed total into the global one (none on one processor).
int overcommit_memory_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  if (!write) return proc_dointvec_minmax(t, write, buf, lenp, ppos);
  int scratch = -1;
  struct sysctl_table tmp = *t;
  tmp.data = &scratch;
  int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
  if (ret || scratch == -1) return ret;
  WRITE_ONCE(sysctl_overcommit_memory, scratch);
  return 0;
}

int overcommit_ratio_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int ret = proc_dointvec(t, write, buf, lenp, ppos);
  if (!ret && write) sysctl_overcommit_kbytes = 0;
  return ret;
}

int overcommit_kbytes_handler(const struct sysctl_table *t, int write, void *buf, size_t *lenp, s64 *ppos) {
  int ret = proc_doulongvec_minmax(t, write, buf, lenp, ppos);
  if (!ret && write) sysctl_overcommit_ratio = 0;
  return ret;
}

const int overcommit_never = OVERCOMMIT_NEVER;

struct sysctl_table overcommit_sysctls[] = {
    {.name = "overcommit_memory", .data = &sysctl_overcommit_memory, .maxlen = sizeof(int), .mode = 0644,
     .handler = overcommit_memory_handler, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&overcommit_never},
    {.name = "overcommit_ratio", .data = &sysctl_overcommit_ratio, .maxlen = sizeof(int), .mode = 0644,
     .handler = overcommit_ratio_handler},
    {.name = "overcommit_kbytes", .data = &sysctl_overcommit_kbytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .handler = overcommit_kbytes_handler},
    {.name = "user_reserve_kbytes", .data = &sysctl_user_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .handler = proc_doulongvec_minmax},
    {.name = "admin_reserve_kbytes", .data = &sysctl_admin_reserve_kbytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .handler = proc_doulongvec_minmax},
    {},
};

int __init overcommit_sysctls_init(void) {
  register_sysctl("vm", overcommit_sysctls);
  return 0;
}
device_initcall(overcommit_sysctls_init);

} // namespace

void mm_reserves_init(void) {
  unsigned long free_kbytes = nr_free_pages() << (PAGE_SHIFT - 10);
  sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
  sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
}

static int __init mm_reserves_initcall(void) {
  mm_reserves_init();
  return 0;
}
subsys_initcall(mm_reserves_initcall);
