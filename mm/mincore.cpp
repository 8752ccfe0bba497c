// The residency call: one byte per page of a range, bit 0 set when the
// page is in memory.
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/rmap.h"
#include "nolvo/fs_perm.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/swapops.h"
#include "nolvo/swap.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

namespace {

// The page-cache state of one page of a file.
unsigned char cache_page_resident(struct address_space *mapping, unsigned long index) {
  // A swapped page of a shared-memory file counts when its swap-cache copy is there.
  struct page *page = incore_page_lookup(mapping, index);
  if (!page) return 0;
  unsigned char present = PageUptodate(page);
  put_page(page);
  return present;
}

void hole_residency(unsigned long addr, unsigned long end, struct vm_area_struct *area, unsigned char *vec) {
  unsigned long n = (end - addr) >> PAGE_SHIFT;
  if (!area || !area->file) {
    memset(vec, 0, n);
    return;
  }
  unsigned long pgoff = linear_page_index(area, addr);
  for (unsigned long i = 0; i < n; i++) vec[i] = cache_page_resident(area->file->f_mapping, pgoff + i);
}

struct residency_walk {
  unsigned long start;
  unsigned char *vec;
};

int residency_hole(unsigned long addr, unsigned long next, int depth, struct page_walk *walk) {
  (void)depth;
  auto *w = (struct residency_walk *)walk->walk_data;
  hole_residency(addr, next, walk->area, w->vec + ((addr - w->start) >> PAGE_SHIFT));
  return 0;
}

int residency_table(pgd_t *dir, unsigned long addr, unsigned long next, struct page_walk *walk) {
  auto *w = (struct residency_walk *)walk->walk_data;
  unsigned char *vec = w->vec + ((addr - w->start) >> PAGE_SHIFT);
  pte_t *ptes = table_map_entry(*dir, addr);
  for (unsigned long i = 0; addr + (i << PAGE_SHIFT) < next; i++) {
    pte_t e = ptes[i];
    unsigned long at = addr + (i << PAGE_SHIFT);
    if (pte_none(e)) {
      hole_residency(at, at + PAGE_SIZE, walk->area, vec + i);
    } else if (pte_present(e)) {
      vec[i] = 1;
    } else {
      // A migration entry is resident; a swap entry when the swap cache holds its page.
      swp_entry_t entry = pte_to_swp_entry(e);
      if (is_migration_entry(entry)) {
        vec[i] = 1;
      } else {
        struct address_space *space = swap_cache_space_of(entry.val);
        vec[i] = space ? cache_page_resident(space, swp_offset(entry)) : 0;
      }
    }
  }
  table_unmap_entry(ptes);
  return 0;
}

const struct page_walk_ops residency_ops = {
    .middle_entry = residency_table,
    .table_entry = nullptr,
    .hole = residency_hole,
    .test_area = nullptr,
};

// A file mapping reports its real residency only to those who could
// change the file anyway.
bool residency_visible(struct vm_area_struct *area) {
  if (vma_is_anonymous(area)) return true;
  // An area with operations but no file (the vvar pages, for one) has no
  // owner to ask: it reads as all resident.
  if (!area->file) return false;
  struct inode *inode = file_inode(area->file);
  return inode_owner_or_capable(inode) || inode_permission(inode, AM_WRITE) == 0;
}

// One batch: the pages done, or -ENOMEM at a hole.
long residency_batch(unsigned long addr, unsigned long pages, unsigned char *vec) {
  struct mm_struct *mm = current_task->mm;
  struct vm_area_struct *area = find_vma(mm, addr);
  if (!area || addr < area->start) return -ENOMEM;
  unsigned long end = min(area->end, addr + (pages << PAGE_SHIFT));
  unsigned long n = (end - addr) >> PAGE_SHIFT;
  if (!residency_visible(area)) {
    memset(vec, 1, n);
    return (long)n;
  }
  struct residency_walk w = {addr, vec};
  page_range_walk(mm, addr, end, &residency_ops, &w);
  return (long)n;
}

} // namespace

// start, length, vector.
extern "C" long sys_mincore(struct saved_regs *regs) {
  unsigned long start = regs->bx, len = regs->cx;
  unsigned char __user *vec = (unsigned char __user *)regs->dx;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (start > TASK_SIZE || len > TASK_SIZE - start) return -ENOMEM;
  unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
  if (!access_ok(vec, pages)) return -EFAULT;
  unsigned char *buf = (unsigned char *)__get_free_page(GFP_USER);
  if (!buf) return -EAGAIN;
  struct mm_struct *mm = current_task->mm;
  long ret = 0;
  while (pages) {
    down_read(&mm->mmap_lock);
    ret = residency_batch(start, min(pages, (unsigned long)PAGE_SIZE), buf);
    up_read(&mm->mmap_lock);
    if (ret <= 0) break;
    if (_copy_to_user(vec, buf, (unsigned long)ret)) {
      ret = -EFAULT;
      break;
    }
    pages -= (unsigned long)ret;
    vec += ret;
    start += (unsigned long)ret << PAGE_SHIFT;
    ret = 0;
  }
  free_page((unsigned long)buf);
  return ret;
}
