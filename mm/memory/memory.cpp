// The page-fault entry for user addresses: the fault record, the dispatch
// on the state of one page-table entry, faults on present entries and
// anonymous faults (the zero page for reads, a fresh zeroed page for
// writes), the page an entry maps, page-table installation, the
// rate-limited report of bad entries and the fault-around window.
//
// Page tables may lie in high memory: they are only touched through
// table_map_entry, with page faults disabled while one is mapped.  Every
// store re-reads the entry under the table lock (empty on this build) and
// gives up when another fault changed it meanwhile.
#include "nolvo/errno.h"
#include "nolvo/debugfs.h"
#include "nolvo/dump_stack.h"
#include "nolvo/init.h"
#include "nolvo/libfs.h"
#include "nolvo/read_write.h"
#include "nolvo/file.h"
#include "nolvo/fs_struct.h"
#include "nolvo/rwsem.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/swap.h"
#include "nolvo/vmstat.h"
#include "nolvo/x86/fixmap.h"
#include "fault_internal.h"

#include "nolvo/perf_event.h"

// ---- tables -------------------------------------------------------------------------

pte_t *table_map_entry(pgd_t dir_entry, unsigned long address) {
  struct page *table = pfn_to_page(dir_entry >> PAGE_SHIFT);
  // Goes before the mapping is made, because nothing may sleep in a page fault while an atomic
  // mapping is held. table_unmap_entry undoes the two steps in reverse order.
  pagefault_disable();
  pte_t *base;
  // Pages of the higher zones have no lasting kernel address and get a temporary slot; the others
  // are reached through their direct address.
  if (page_zonenum(table) >= 2)
    base = (pte_t *)kmap_atomic_high_prot(table, PAGE_KERNEL & __default_kernel_pte_mask);
  else
    base = (pte_t *)lowmem_page_address(table);
  return base + pte_index(address);
}

void table_unmap_entry(pte_t *entry) {
  // The pointer may be to an entry in the middle of the table, so it is rounded down to the page
  // that was mapped.
  kunmap_atomic_high((void *)((unsigned long)entry & PAGE_MASK));  // a direct address is no slot: ignored
  pagefault_enable();
}

// Takes back the page-table mark and the NR_PAGETABLE count before the page is freed. The table
// must not have been put into a directory, since it is freed at once.
void table_page_free_unused(struct page *table) {
  __ClearPageTable(table);
  dec_zone_page_state(table, NR_PAGETABLE);
  __free_pages(table, 0);
}

bool table_install(struct mm_struct *mm, pgd_t *dir_entry, struct page *table) {
  spin_lock(&mm->page_table_lock);
  // The callers looked at the directory entry without the lock, so another fault may have filled
  // it since. Only the winner stores its table and adds to pgtables_bytes; on false the caller
  // still owns the page.
  bool installed = !READ_ONCE(*dir_entry);
  if (installed) {
    atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
    WRITE_ONCE(*dir_entry, table_dir_entry(table));
  }
  spin_unlock(&mm->page_table_lock);
  return installed;
}

// Returns 0 also when another fault installed its table first: either way the directory entry is
// filled afterwards, and the spare page is freed.
int pte_table_alloc(struct mm_struct *mm, pgd_t *dir_entry) {
  struct page *table = x86_pte_page_alloc(mm);
  if (!table) return -ENOMEM;
  if (!table_install(mm, dir_entry, table)) table_page_free_unused(table);
  return 0;
}

// ---- the page an entry maps ---------------------------------------------------------

struct page *pte_normal_page(struct vm_area_struct *area, unsigned long address, pte_t entry) {
  unsigned long pfn = entry_frame(entry);
  if (entry & PTE_SPECIAL) {
    // The area's own lookup comes before the flag tests, so it can name a page even for a special
    // entry.
    if (area->ops && area->ops->find_special_page) return area->ops->find_special_page(area, address);
    if (area->flags & (VM_PFNMAP | VM_MIXEDMAP)) return nullptr;
    // The zero page is mapped as a special entry by fault_anonymous and has no page to report
    // here, so it gives null quietly. Other special frames in an ordinary area are reported.
    if (pfn != zero_frame()) report_bad_pte(area, address, entry, nullptr);
    return nullptr;
  }
  // pfn_to_page gives a usable page only for a frame that has one, so this test must stay in front
  // of it.
  if (!pfn_valid(pfn)) {
    report_bad_pte(area, address, entry, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

// ---- the bad-entry report -------------------------------------------------------------

#define BAD_PTE_BATCH 60
#define BAD_PTE_WINDOW 6000

struct bad_pte_ratelimit bad_pte_ratelimit;

void report_bad_pte_at(struct vm_area_struct *area, unsigned long address, pte_t entry, struct page *page,
                       unsigned long now) {
  struct bad_pte_ratelimit *rl = &bad_pte_ratelimit;
  // Up to 60 reports are printed per window. If the first comes at tick 1000, resume is 7000;
  // report 61 at tick 3000 is only counted, and the first one from tick 7000 on prints the
  // suppressed count and opens a new window.
  if (rl->printed == BAD_PTE_BATCH) {
    // The signed difference keeps the comparison right when the tick counter wraps.
    if ((long)(now - rl->resume) < 0) {
      rl->suppressed++;
      return;
    }
    if (rl->suppressed) {
      printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", rl->suppressed);
      rl->suppressed = 0;
    }
    rl->printed = 0;
  }
  // Only the first report of a batch sets the end of the window; later ones do not push it out.
  if (rl->printed++ == 0) rl->resume = now + BAD_PTE_WINDOW;

  struct mm_struct *mm = area->owner_mm;
  pgd_t dir = *mm_dir_entry(mm, address);
  // Areas without a file have no mapping, and the prints below test each pointer before they
  // follow it.
  struct address_space *mapping = area->file ? area->file->f_mapping : nullptr;
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current_task->comm,
         (unsigned long long)entry, (unsigned long long)dir);
  if (page) dump_page(page, "bad pte");
  printk(KERN_ALERT "addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)address,
         area->flags, area->anon_root, mapping, linear_page_index(area, address));
  printk(KERN_ALERT "file:%pD fault:%ps mmap:%ps readpage:%ps\n", area->file,
         area->ops ? (void *)area->ops->fault : nullptr,
         area->file && area->file->f_op ? (void *)area->file->f_op->mmap : nullptr,
         mapping && mapping->aops ? (void *)mapping->aops->readpage : nullptr);
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void report_bad_pte(struct vm_area_struct *area, unsigned long address, pte_t entry, struct page *page) {
  report_bad_pte_at(area, address, entry, page, jiffies);
}

// ---- fault-around window --------------------------------------------------------------

unsigned long fault_around_bytes = 65536;

int fault_around_bytes_set(u64 value) {
  // Divides the full 64-bit value before it is narrowed, so a huge input is refused and not cut
  // down to a small one. The window may not exceed the pages of one table.
  if (value / PAGE_SIZE > PTRS_PER_PTE) return -EINVAL;
  unsigned long v = (unsigned long)value;
  // Rounds down to a power of two: 70000 becomes 65536. Values up to one page, 0 included, give
  // PAGE_SIZE, which also keeps 0 away from __builtin_clzl, where it is undefined.
  fault_around_bytes = v > PAGE_SIZE ? 1UL << (31 - __builtin_clzl(v)) : PAGE_SIZE;
  return 0;
}

int fault_around_bytes_show(char *buf, size_t size) {
  return scnprintf(buf, size, "%llu\n", (unsigned long long)fault_around_bytes);
}

static int fault_around_bytes_get(void *, u64 *val) {
  *val = fault_around_bytes;
  return 0;
}
static int fault_around_bytes_store(void *, u64 val) { return fault_around_bytes_set(val); }
static int fault_around_bytes_open(struct inode *inode, struct file *file) {
  return simple_attr_open(inode, file, fault_around_bytes_get, fault_around_bytes_store, "%llu\n");
}
// The debugfs_attr handlers guard themselves against removal of the file, which the unsafe create
// call below leaves to the operations. Open and release pair up as simple_attr_open and
// simple_attr_release.
static const struct file_ops fault_around_bytes_fops = {.llseek = no_llseek,
                                                        .read = debugfs_attr_read,
                                                        .write = debugfs_attr_write,
                                                        .open = fault_around_bytes_open,
                                                        .release = simple_attr_release};

static int fault_around_debugfs(void) {
  debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops);
  return 0;
}
late_initcall(fault_around_debugfs);

// ---- anonymous faults ---------------------------------------------------------------------

static unsigned int fault_anonymous(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct mm_struct *mm = area->owner_mm;
  // A shared area without operations has nothing that could supply its pages, so the fault fails.
  if (area->flags & VM_SHARED) return VM_FAULT_BUS_ERROR;
  // The table is allocated before any entry is mapped, because the allocation may sleep.
  if (!READ_ONCE(*desc->dir_entry) && pte_table_alloc(mm, desc->dir_entry)) return VM_FAULT_OOM;

  if (!(desc->flags & FAULT_ON_WRITE)) {
    // A read costs no memory: it maps the common zero page, marked special so that pte_normal_page
    // does not treat it as a page of the area.
    pte_t entry = frame_entry(zero_frame(), area->page_prot) | PTE_SPECIAL;
    pte_t *ptr = table_map_entry(*desc->dir_entry, desc->address);
    unsigned int ret = 0;
    // An entry filled in the meantime is left alone and the fault still succeeds with 0; the
    // access is simply tried again.
    if (!*ptr) {
      if (mm_unstable(mm))
        ret = VM_FAULT_BUS_ERROR;
      else
        WRITE_ONCE(*ptr, entry);
    }
    table_unmap_entry(ptr);
    return ret;
  }

  // The area needs its reverse-mapping root before page_add_new_anon_map can attach a page to it.
  // All steps that may sleep or fail come before the entry is mapped.
  if (area_anon_ready(area)) return VM_FAULT_OOM;
  struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0);
  if (!page) return VM_FAULT_OOM;
  if (memcg_page_charge(page, mm, GFP_KERNEL)) {
    put_page(page);
    return VM_FAULT_OOM;
  }
  swap_rate_throttle_for_cgroup(page, GFP_KERNEL);
  SetPageUptodate(page);
  pte_t entry = page_entry(page, area->page_prot);
  // The entry is made writable and dirty at once, which spares the write a second fault.
  if (area->flags & VM_WRITE) entry |= _PAGE_DIRTY | _PAGE_RW;

  pte_t *ptr = table_map_entry(*desc->dir_entry, desc->address);
  unsigned int ret = 0;
  // The entry is looked at again because the allocations above could sleep. If it is taken, the
  // new page is dropped and the result stays 0.
  if (*ptr) {
    put_page(page);
  } else if (mm_unstable(mm)) {
    put_page(page);
    ret = VM_FAULT_BUS_ERROR;
  } else {
    // Counter, reverse map and LRU are set up first and the entry is stored last, so the page is
    // fully accounted for once the entry shows it.
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_map(page, area, desc->address);
    lru_cache_add_for_vma(page, area);
    WRITE_ONCE(*ptr, entry);
  }
  table_unmap_entry(ptr);
  return ret;
}

// ---- the dispatch ------------------------------------------------------------------------------

static unsigned int fault_dispatch(struct fault_desc *desc) {
  pgd_t dir = READ_ONCE(*desc->dir_entry);
  if (dir) {
    desc->entry_ptr = table_map_entry(dir, desc->address);
    desc->orig_entry = READ_ONCE(*desc->entry_ptr);
    // An empty entry is treated like a missing table: it is unmapped and entry_ptr goes back to
    // null, so the handlers chosen below can allocate without holding a mapping.
    if (!desc->orig_entry) {
      table_unmap_entry(desc->entry_ptr);
      desc->entry_ptr = nullptr;
    }
  }
  if (!desc->entry_ptr) return desc->area->ops ? fault_file(desc) : fault_anonymous(desc);
  // A filled entry that is not present goes to the swap path with entry_ptr still mapped.
  if (!pte_present(desc->orig_entry)) return fault_swap_in(desc);

  struct mm_struct *mm = desc->area->owner_mm;
  desc->table_lock = &mm->page_table_lock;
  spin_lock(desc->table_lock);
  pte_t entry = READ_ONCE(*desc->entry_ptr);
  // The first read was made without the lock. If the entry changed since, nothing is stored and 0
  // is returned, so the access faults again if it still has to.
  if (entry == desc->orig_entry) {
    bool write = desc->flags & FAULT_ON_WRITE;
    if (write) {
      // Leaves with the table lock held and the entry mapped; this function releases neither on
      // that path, so fault_write_protected has to take over both.
      if (!(entry & _PAGE_RW)) return fault_write_protected(desc);
      entry |= _PAGE_DIRTY;
    }
    entry |= _PAGE_ACCESSED;
    x86_pte_update_access_flags(desc->area, desc->address, desc->entry_ptr, entry, write);
  }
  spin_unlock(desc->table_lock);
  table_unmap_entry(desc->entry_ptr);
  desc->entry_ptr = nullptr;
  return 0;
}

unsigned int handle_mm_fault(struct vm_area_struct *area, unsigned long address, unsigned int flags,
                             struct saved_regs *regs) {
  struct task_struct *tsk = current_task;
  struct mm_struct *mm = area->owner_mm;
  __set_current_state(TASK_RUNNING);
  count_vm_event(PGFAULT);
  memcg_event_count_mm(mm, PGFAULT);

  if (flags & FAULT_FROM_USER) {
    // The mark must not nest: it is set for the length of one user fault and cleared again below.
    WARN_ON_ONCE(tsk->in_user_fault);
    tsk->in_user_fault = true;
  }

  struct fault_desc desc = {};
  desc.area = area;
  desc.flags = flags;
  // File pages are allocated with the mask of their mapping, widened by I/O and file-system
  // reclaim.
  desc.alloc_flags = area->file ? mapping_gfp_mask(area->file->f_mapping) | __GFP_IO | __GFP_FS : GFP_KERNEL;
  desc.file_index = linear_page_index(area, address);
  // The handlers get the page's start address, while the perf event below reports the exact one.
  desc.address = address & PAGE_MASK;
  desc.dir_entry = desc.upper_entry = mm_dir_entry(mm, address);
  unsigned int ret = fault_dispatch(&desc);

  if (flags & FAULT_FROM_USER) {
    WARN_ON_ONCE(!tsk->in_user_fault);
    tsk->in_user_fault = false;
    // The fault got its memory after all: a postponed group OOM is dropped.
    if (task_in_memcg_oom(tsk) && !(ret & VM_FAULT_OOM)) memcg_finish_pending_oom(false);
  }

  // Failed faults and those to be retried are left out, so a fault that takes two rounds counts
  // once for the task. PGFAULT above counts both rounds.
  if (!(ret & (VM_FAULT_ANY_ERROR | VM_FAULT_MUST_RETRY))) {
    // A second try counts as major even if it finds the page ready, since the first try had to
    // give up and wait.
    bool major = (ret & VM_FAULT_DID_IO) || (flags & FAULT_SECOND_TRY);
    if (major)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
    if (regs)
      perf_sw_event(major ? PERF_COUNT_SW_PAGE_FAULTS_MAJ : PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs,
                            address);
  }
  return ret;
}

// Names the file mapping that holds `ip` for a fault report, as a
// continuation: prefix, the file's base name, area start and length.  It
// never waits for the map lock or for memory.
void user_address_mapping_print(const char *prefix, unsigned long ip) {
  struct mm_struct *mm = current_task->mm;
  if (!mm || !down_read_trylock(&mm->mmap_lock)) return;
  struct vm_area_struct *area = find_vma(mm, ip);
  // find_vma returns the first area that ends above ip, which may begin after it, so the start is
  // checked too.
  if (area && area->start <= ip && area->file) {
    char *buf = (char *)__get_free_page(GFP_NOWAIT);
    if (buf) {
      // d_path returns a pointer into buf and not its start, so buf is what gets freed, and only
      // after the name is printed.
      const char *name = d_path(&area->file->f_path, buf, PAGE_SIZE);
      if (IS_ERR(name)) name = "?";
      const char *slash = strrchr(name, '/');
      if (slash) name = slash + 1;
      pr_cont("%s%s[%lx+%lx]", prefix, name, area->start, area->end - area->start);
      free_page((unsigned long)buf);
    }
  }
  up_read(&mm->mmap_lock);
}
