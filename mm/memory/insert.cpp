// Page-table operations outside the fault paths: drivers insert pages and
// raw device frames into their areas, a callback is applied to every entry
// of a range, present entries are looked up, and the memory of another
// address space is read or written page by page.
#include "nolvo/user_pages.h"

#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/io.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/fault.h"
#include "nolvo/x86/pgtable.h"
#include "fault_internal.h"

namespace {

inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The first insert into an area that is not yet a mixed map: the map lock
// is held for writing and the area maps no raw frames.
void mixed_map_take(struct vm_area_struct *area) {
  if (area->flags & VM_MIXEDMAP) return;
  struct rwsem *lock = &area->owner_mm->mmap_lock;
  BUG_ON(!(atomic_long_read(&lock->count) & RWSEM_WRITER_LOCKED));
  BUG_ON(area->flags & VM_PFNMAP);
  area->flags |= VM_MIXEDMAP;
}

// Pages that may not be mapped: anonymous, slab and typed pages.
int page_insert_check(struct page *page) {
  if (!page_count(page)) return -EINVAL;
  if (PageAnon(page) || PageSlab(page) || atomic_read(&page->_mapcount) < -128) return -EINVAL;
  return 0;
}

// The directory entry of addr with a table under it, or null (-ENOMEM).
pgd_t *table_for(struct mm_struct *mm, unsigned long addr) {
  pgd_t *dir = mm_dir_entry(mm, addr);
  if (!READ_ONCE(*dir) && pte_table_alloc(mm, dir)) return nullptr;
  return dir;
}

// Places one page at a mapped entry: 0 or -EBUSY.
int page_place(struct mm_struct *mm, pte_t *pte, struct page *page, u32 prot) {
  if (READ_ONCE(*pte)) return -EBUSY;
  get_page(page);
  add_mm_counter(mm, PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
  page_add_file_map(page);
  WRITE_ONCE(*pte, page_entry(page, prot));
  return 0;
}

unsigned int frame_insert(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, u32 prot,
                          bool mkwrite) {
  struct mm_struct *mm = area->owner_mm;
  pgd_t *dir = table_for(mm, addr);
  if (!dir) return VM_FAULT_OOM;
  pte_t *pte = table_map_entry(*dir, addr);
  pte_t old = READ_ONCE(*pte);
  pte_t writable = _PAGE_ACCESSED | _PAGE_DIRTY | ((area->flags & VM_WRITE) ? _PAGE_RW : 0);
  if (old) {
    if (mkwrite) {
      if (entry_frame(old) == pfn)
        x86_pte_update_access_flags(area, addr, pte, old | writable, 1);
      else
        WARN_ON_ONCE(entry_frame(old) != zero_frame());
    }
  } else {
    pte_t e = frame_entry(pfn, prot) | PTE_SPECIAL;
    if (mkwrite) e |= writable;
    WRITE_ONCE(*pte, e);
  }
  table_unmap_entry(pte);
  return VM_FAULT_ENTRY_SET;
}

unsigned int mixed_insert(struct vm_area_struct *area, unsigned long addr, u64 pfn, u32 prot, bool mkwrite) {
  unsigned long frame = (unsigned long)(pfn & ~PFN_FLAGS_MASK);
  BUG_ON(!(area->flags & VM_MIXEDMAP) && !(pfn & PFN_SPECIAL_FLAG) && frame != zero_frame());
  if (addr < area->start || addr >= area->end) return VM_FAULT_BUS_ERROR;
  pat_pfn_insert_prot(area, &prot, frame);
  return frame_insert(area, addr, frame, prot, mkwrite);
}

} // namespace

// ---- pages ----------------------------------------------------------------------------------

int vm_insert_page(struct vm_area_struct *area, unsigned long addr, struct page *page) {
  if (addr < area->start || addr >= area->end) return -EFAULT;
  if (!page_count(page)) return -EINVAL;
  mixed_map_take(area);
  int err = page_insert_check(page);
  if (err) return err;
  struct mm_struct *mm = area->owner_mm;
  pgd_t *dir = table_for(mm, addr);
  if (!dir) return -ENOMEM;
  pte_t *pte = table_map_entry(*dir, addr);
  spin_lock(&mm->page_table_lock);
  err = page_place(mm, pte, page, area->page_prot);
  spin_unlock(&mm->page_table_lock);
  table_unmap_entry(pte);
  return err;
}

int vm_insert_pages(struct vm_area_struct *area, unsigned long addr, struct page **pages, unsigned long *num) {
  unsigned long total = *num;
  // Compared in pages, so that a count whose byte length wraps cannot pass.
  if (addr < area->start || addr >= area->end || total > (area->end - addr) / PAGE_SIZE) return -EFAULT;
  mixed_map_take(area);
  struct mm_struct *mm = area->owner_mm;
  unsigned long done = 0;
  int ret = 0;
  while (done < total) {
    pgd_t *dir = table_for(mm, addr);
    if (!dir) {
      ret = -ENOMEM;
      break;
    }
    unsigned long in_table = min(total - done, (unsigned long)(PTRS_PER_PTE - pte_index(addr)));
    // The table is mapped at most 8 entries at a time.
    while (in_table && !ret) {
      unsigned long batch = min(in_table, 8UL);
      pte_t *first = table_map_entry(*dir, addr), *pte = first;
      spin_lock(&mm->page_table_lock);
      for (unsigned long i = 0; i < batch; i++, pte++) {
        ret = page_insert_check(pages[done]);
        if (!ret) ret = page_place(mm, pte, pages[done], area->page_prot);
        if (ret) break;
        addr += PAGE_SIZE;
        done++;
        in_table--;
      }
      spin_unlock(&mm->page_table_lock);
      table_unmap_entry(first);
    }
    if (ret) break;
  }
  *num = total - done;
  return ret;
}

namespace {
int map_pages_from(struct vm_area_struct *area, struct page **pages, unsigned long num, unsigned long offset) {
  unsigned long count = vma_pages(area), uaddr = area->start;
  if (offset >= num) return -ENXIO;
  if (count > num - offset) return -ENXIO;
  for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE) {
    int ret = vm_insert_page(area, uaddr, pages[offset + i]);
    if (ret < 0) return ret;
  }
  return 0;
}
} // namespace

int vm_map_pages(struct vm_area_struct *area, struct page **pages, unsigned long num) {
  return map_pages_from(area, pages, num, area->file_pgoff);
}
int vm_map_pages_zero(struct vm_area_struct *area, struct page **pages, unsigned long num) {
  return map_pages_from(area, pages, num, 0);
}

// ---- raw frames ---------------------------------------------------------------------------------

unsigned int vmf_insert_pfn_prot(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, u32 prot) {
  unsigned long kinds = area->flags & (VM_PFNMAP | VM_MIXEDMAP);
  BUG_ON(!kinds || kinds == (VM_PFNMAP | VM_MIXEDMAP));
  BUG_ON((area->flags & VM_PFNMAP) && is_cow_mapping(area->flags));
  BUG_ON((area->flags & VM_MIXEDMAP) && pfn_valid(pfn));
  if (addr < area->start || addr >= area->end) return VM_FAULT_BUS_ERROR;
  pat_pfn_insert_prot(area, &prot, pfn);
  return frame_insert(area, addr, pfn, prot, false);
}

unsigned int vmf_insert_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long pfn) {
  return vmf_insert_pfn_prot(area, addr, pfn, area->page_prot);
}

unsigned int vmf_insert_mixed_prot(struct vm_area_struct *area, unsigned long addr, u64 pfn, u32 prot) {
  return mixed_insert(area, addr, pfn, prot, false);
}
unsigned int vmf_insert_mixed(struct vm_area_struct *area, unsigned long addr, u64 pfn) {
  return mixed_insert(area, addr, pfn, area->page_prot, false);
}
unsigned int vmf_insert_mixed_mkwrite(struct vm_area_struct *area, unsigned long addr, u64 pfn) {
  return mixed_insert(area, addr, pfn, area->page_prot, true);
}

int remap_pfn_range(struct vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size,
                    u32 prot) {
  if (WARN_ON_ONCE(addr & ~PAGE_MASK)) return -EINVAL;
  size = (size + PAGE_SIZE - 1) & PAGE_MASK;
  unsigned long end = addr + size;
  if (is_cow_mapping(area->flags)) {
    // A private raw-frame area must be mapped whole; its offset names the first frame.
    if (addr != area->start || end != area->end) return -EINVAL;
    area->file_pgoff = pfn;
  }
  if (pat_pfn_remap_track(area, &prot, pfn, addr, size)) return -EINVAL;
  area->flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  BUG_ON(addr >= end);

  struct mm_struct *mm = area->owner_mm;
  unsigned long first_pfn = pfn;
  int err = 0;
  for (unsigned long a = addr, next; a != end && !err; a = next) {
    next = pgd_range_end(a, end);
    pgd_t *dir = table_for(mm, a);
    if (!dir) {
      err = -ENOMEM;
      break;
    }
    pte_t *first = table_map_entry(*dir, a), *pte = first;
    for (; a != next; a += PAGE_SIZE, pte++, pfn++) {
      BUG_ON(READ_ONCE(*pte));
      if (!x86_pfn_prot_change_ok(pfn, prot)) {
        err = -EACCES;
        break;
      }
      WRITE_ONCE(*pte, frame_entry(pfn, prot) | PTE_SPECIAL);
    }
    table_unmap_entry(first);
  }
  if (err) pat_pfn_range_untrack(area, first_pfn, size);
  return err;
}

int vm_iomap_memory(struct vm_area_struct *area, phys_addr_t start, unsigned long len) {
  if (start + len < start) return -EINVAL;
  len += start & ~PAGE_MASK;
  unsigned long pfn = start >> PAGE_SHIFT;
  unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (pfn + pages < pfn) return -EINVAL;
  if (area->file_pgoff > pages) return -EINVAL;
  pfn += area->file_pgoff;
  pages -= area->file_pgoff;
  unsigned long area_len = area->end - area->start;
  if ((area_len >> PAGE_SHIFT) > pages) return -EINVAL;
  return remap_pfn_range(area, area->start, pfn, area_len, area->page_prot);
}

// ---- applying a callback ------------------------------------------------------------------------

int kernel_pte_table_alloc(pgd_t *dir_entry) {
  struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
  if (!page) return -ENOMEM;
  if (!READ_ONCE(*dir_entry))
    WRITE_ONCE(*dir_entry, (pgd_t)__pa(lowmem_page_address(page)) | 0x67);
  else
    __free_pages(page, 0);
  return 0;
}

namespace {

int apply_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data, bool create) {
  unsigned long start = addr, end = addr + size;
  if (WARN_ON_ONCE(addr >= end)) return -EINVAL;
  bool kernel = mm == &init_mm, synced = false;
  int err = 0;
  for (unsigned long next; addr != end && !err; addr = next) {
    next = pgd_range_end(addr, end);
    pgd_t *dir = mm_dir_entry(mm, addr);
    if (!READ_ONCE(*dir)) {
      if (!create) continue;
      // A failure still ends the walk through the synchronisation below,
      // so tables created for earlier directory entries reach every
      // process directory.
      if (kernel) {
        if (kernel_pte_table_alloc(dir)) {
          err = -ENOMEM;
          break;
        }
        synced = true;
      } else if (pte_table_alloc(mm, dir)) {
        err = -ENOMEM;
        break;
      }
    } else if (!pde_names_table(*dir)) {
      if (!create) {
        bad_dir_entry_clear(dir);
        continue;
      }
      err = -EINVAL;
      break;
    }
    pte_t *first = kernel ? pde_table(*dir) + pte_index(addr) : table_map_entry(*dir, addr), *pte = first;
    for (; addr != next; addr += PAGE_SIZE, pte++) {
      if (!create && !READ_ONCE(*pte)) continue;
      err = fn(pte, addr, data);
      if (err) break;
    }
    if (!kernel) table_unmap_entry(first);
  }
  if (synced) x86_sync_kernel_pgd_range(start);
  return err;
}

} // namespace

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data) {
  return apply_range(mm, addr, size, fn, data, true);
}
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                                 void *data) {
  return apply_range(mm, addr, size, fn, data, false);
}

// ---- lookups ---------------------------------------------------------------------------------------

int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptep, spinlock_t **ptl) {
  pgd_t pde = READ_ONCE(*mm_dir_entry(mm, address));
  if (!pde || !pde_names_table(pde)) return -EINVAL;
  pte_t *pte = table_map_entry(pde, address);
  if (!pte_present(READ_ONCE(*pte))) {
    table_unmap_entry(pte);
    return -EINVAL;
  }
  *ptep = pte;
  *ptl = &mm->page_table_lock;
  return 0;
}

namespace {
// The present entry of a raw-frame area's address: 0 or -EINVAL.
int raw_entry_of(struct vm_area_struct *area, unsigned long address, pte_t *entry) {
  if (!(area->flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  pte_t *pte;
  spinlock_t *ptl;
  int err = follow_pte(area->owner_mm, address, &pte, &ptl);
  if (err) return err;
  *entry = READ_ONCE(*pte);
  table_unmap_entry(pte);
  return 0;
}
} // namespace

int follow_pfn(struct vm_area_struct *area, unsigned long address, unsigned long *pfn) {
  pte_t e;
  int err = raw_entry_of(area, address, &e);
  if (!err) *pfn = entry_frame(e);
  return err;
}

int vma_pfnmap_lookup_phys(struct vm_area_struct *area, unsigned long address, unsigned int flags, u32 *prot,
                           phys_addr_t *phys) {
  pte_t e;
  int err = raw_entry_of(area, address, &e);
  if (err) return err;
  if ((flags & GET_WRITE) && !(e & _PAGE_RW)) return -EINVAL;
  *prot = e & PTE_FLAGS_MASK;
  *phys = (phys_addr_t)(e & PTE_FRAME_MASK);
  return 0;
}

int generic_access_phys(struct vm_area_struct *area, unsigned long addr, void *buf, int len, int write) {
  u32 prot;
  phys_addr_t phys;
  if (vma_pfnmap_lookup_phys(area, addr, write ? GET_WRITE : 0, &prot, &phys)) return -EINVAL;
  unsigned long offset = addr & ~PAGE_MASK;
  void *maddr = ioremap_prot(phys, ((unsigned long)len + offset + PAGE_SIZE - 1) & PAGE_MASK, prot);
  if (!maddr) return -ENOMEM;
  // I/O memory is reached with plain moves on this processor.
  if (write)
    memcpy((char *)maddr + offset, buf, (size_t)len);
  else
    memcpy(buf, (char *)maddr + offset, (size_t)len);
  iounmap(maddr);
  return len;
}

// ---- other address spaces -----------------------------------------------------------------------------

int remote_vm_access(struct task_struct *task, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                     unsigned int flags) {
  (void)task;
  bool write = flags & GET_WRITE;
  char *at = (char *)buf;
  if (down_read_killable(&mm->mmap_lock)) return 0;
  while (len > 0) {
    struct page *page;
    struct vm_area_struct *area;
    int bytes;
    long got = get_user_pages_remote(mm, addr, 1, flags, &page, &area, nullptr);
    if (got <= 0) {
      // No page: an I/O area may still reach its memory.
      area = find_vma(mm, addr);
      if (!area || area->start > addr || !area->ops || !area->ops->access) break;
      bytes = area->ops->access(area, addr, at, len, write);
      if (bytes <= 0) break;
    } else {
      unsigned long offset = addr & ~PAGE_MASK;
      bytes = (int)min((unsigned long)len, PAGE_SIZE - offset);
      char *maddr = (char *)kmap(page);
      if (write) {
        memcpy(maddr + offset, at, (size_t)bytes);
        set_page_dirty_lock(page);
      } else {
        memcpy(at, maddr + offset, (size_t)bytes);
      }
      kunmap(page);
      put_page(page);
    }
    len -= bytes;
    at += bytes;
    addr += (unsigned long)bytes;
  }
  up_read(&mm->mmap_lock);
  return (int)(at - (char *)buf);
}

int remote_vm_access_by_mm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int flags) {
  return remote_vm_access(nullptr, mm, addr, buf, len, flags);
}

int access_process_vm(struct task_struct *task, unsigned long addr, void *buf, int len, unsigned int flags) {
  struct mm_struct *mm = get_task_mm(task);
  if (!mm) return 0;
  int ret = remote_vm_access(task, mm, addr, buf, len, flags);
  mmput(mm);
  return ret;
}
