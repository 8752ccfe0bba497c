// File-mapping faults: the memory-area operations that give mappings of
// page-cache files their pages.  filemap_fault supplies the page of one
// faulting address (reading around it), filemap_map_pages maps the cached
// neighbours of a read fault without waiting, filemap_page_mkwrite
// prepares a shared page for its first write.  Waits for I/O and for page
// locks happen with the map lock released when the fault may be retried;
// a file reference keeps the mapping alive meanwhile.
#include "nolvo/pagemap.h"

#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/vmstat.h"

#define MMAP_MISS_LIMIT 100
#define MMAP_MISS_CEILING 1000

namespace {

// The read-ahead mark: `reclaim` on a page not under writeback.
inline bool page_readahead_marked(const struct page *page) { return PageReclaim(page) && !PageWriteback(page); }

inline unsigned long size_in_pages(const struct inode *inode) {
  return (unsigned long)(((u64)i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

inline bool first_try_may_retry(unsigned int flags) {
  return (flags & FAULT_MAY_RETRY) && !(flags & FAULT_SECOND_TRY);
}

// Releases the map lock for I/O when the fault may be retried; the file
// reference taken then (or null) keeps the mapping alive meanwhile.
struct file *release_for_io(struct fault_desc *desc, struct file *pinned) {
  if (pinned || !first_try_may_retry(desc->flags) || (desc->flags & FAULT_NO_WAIT)) return pinned;
  pinned = get_file(desc->area->file);
  up_read(&desc->area->owner_mm->mmap_lock);
  return pinned;
}

// Read-around after a miss; returns the file reference if the lock went.
struct file *read_around_sync(struct fault_desc *desc, struct file *pinned) {
  struct vm_area_struct *area = desc->area;
  struct file *file = area->file;
  struct readahead_window *ra = &file->f_ra;
  struct address_space *mapping = file->f_mapping;
  unsigned long offset = desc->file_index;
  if ((area->flags & VM_RAND_READ) || !ra->max_pages) return pinned;
  if (area->flags & VM_SEQ_READ) {
    pinned = release_for_io(desc, pinned);
    struct readahead_request request = {file, mapping, offset, 0, 0};
    page_cache_sync_ra(&request, ra, ra->max_pages);
    return pinned;
  }
  if (ra->mmap_misses < MMAP_MISS_CEILING) ra->mmap_misses++;
  if (ra->mmap_misses > MMAP_MISS_LIMIT) return pinned;
  pinned = release_for_io(desc, pinned);
  ra->start = offset > ra->max_pages / 2 ? offset - ra->max_pages / 2 : 0;
  ra->size = ra->max_pages;
  ra->lookahead = ra->max_pages / 4;
  struct readahead_request request = {file, mapping, ra->start, 0, 0};
  readahead_clamped(&request, ra->size, ra->lookahead);
  return pinned;
}

// Read-ahead on a cached page; returns the file reference if the lock went.
struct file *read_around_async(struct fault_desc *desc, struct page *page, struct file *pinned) {
  struct vm_area_struct *area = desc->area;
  struct file *file = area->file;
  struct readahead_window *ra = &file->f_ra;
  if ((area->flags & VM_RAND_READ) || !ra->max_pages) return pinned;
  if (ra->mmap_misses) ra->mmap_misses--;
  if (page_readahead_marked(page)) {
    pinned = release_for_io(desc, pinned);
    struct readahead_request request = {file, file->f_mapping, desc->file_index, 0, 0};
    page_cache_async_ra(&request, ra, page, ra->max_pages);
  }
  return pinned;
}

// Locks the page, or gives up: false with the page dropped and the
// map lock in the state *pinned says.
bool lock_page_for_fault(struct fault_desc *desc, struct page *page, struct file **pinned) {
  if (trylock_page(page)) return true;
  if (desc->flags & FAULT_NO_WAIT) {
    put_page(page);
    return false;
  }
  *pinned = release_for_io(desc, *pinned);
  if (desc->flags & FAULT_KILLABLE) {
    if (lock_page_killable(page)) {
      // A fatal signal: the caller retries, with the map lock gone either way.
      if (!*pinned) up_read(&desc->area->owner_mm->mmap_lock);
      put_page(page);
      return false;
    }
  } else {
    lock_page(page);
  }
  return true;
}

} // namespace

unsigned int filemap_fault(struct fault_desc *desc) {
  struct file *file = desc->area->file;
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  struct readahead_window *ra = &file->f_ra;
  unsigned long offset = desc->file_index;
  struct file *pinned = nullptr;
  unsigned int ret = 0;

  if (offset >= size_in_pages(inode)) return VM_FAULT_BUS_ERROR;

  struct page *page = find_get_page(mapping, offset);
  if (page && !(desc->flags & FAULT_SECOND_TRY)) {
    pinned = read_around_async(desc, page, pinned);
  } else if (!page) {
    count_vm_event(PGMAJFAULT);
    memcg_event_count_mm(desc->area->owner_mm, PGMAJFAULT);
    ret = VM_FAULT_DID_IO;
    pinned = read_around_sync(desc, pinned);
  }

  for (;;) {
    if (!page) {
      page = pagecache_get_page(mapping, offset, FIND_CREATE | FIND_FOR_MMAP, desc->alloc_flags);
      if (!page) {
        if (pinned) {
          fput(pinned);
          return ret | VM_FAULT_MUST_RETRY;
        }
        return VM_FAULT_OOM;
      }
    }
    if (!lock_page_for_fault(desc, page, &pinned)) {
      if (pinned) fput(pinned);
      return ret | VM_FAULT_MUST_RETRY;
    }
    if (unlikely(page->mapping != mapping)) {
      // Truncated while we looked: find or create it again.
      unlock_page(page);
      put_page(page);
      page = nullptr;
      continue;
    }
    if (PageUptodate(page)) break;

    // Read it once, synchronously.
    ClearPageError(page);
    pinned = release_for_io(desc, pinned);
    int error = mapping->aops->readpage(file, page);
    if (!error) {
      wait_on_page_locked(page);
      if (!PageUptodate(page)) error = -EIO;
    }
    put_page(page);
    page = nullptr;
    if (pinned) {
      fput(pinned);
      return ret | VM_FAULT_MUST_RETRY;
    }
    if (!error || error == AOP_TRUNCATED_PAGE) continue;
    ra->max_pages /= 4;
    return VM_FAULT_BUS_ERROR;
  }

  if (pinned) {
    // The page stays cached for the retry.
    unlock_page(page);
    put_page(page);
    fput(pinned);
    return ret | VM_FAULT_MUST_RETRY;
  }
  // The size again, under the page lock.
  if (offset >= size_in_pages(inode)) {
    unlock_page(page);
    put_page(page);
    return VM_FAULT_BUS_ERROR;
  }
  desc->page = page;
  return ret | VM_FAULT_PAGE_LOCKED;
}

unsigned int filemap_map_pages(struct fault_desc *desc, unsigned long start, unsigned long end) {
  struct file *file = desc->area->file;
  struct address_space *mapping = file->f_mapping;
  unsigned long first_address = desc->address, first_index = start;
  unsigned int misses = file->f_ra.mmap_misses;
  struct page *pages[16];

  unsigned long index = start;
  while (index <= end) {
    unsigned int n = page_cache_gather_pages(mapping, &index, end, ARRAY_SIZE(pages), pages);
    for (unsigned int i = 0; i < n; i++) {
      struct page *page = pages[i];
      if (PageLocked(page) || !PageUptodate(page) || page_readahead_marked(page) || !trylock_page(page)) {
        put_page(page);
        continue;
      }
      if (page->mapping != mapping || !PageUptodate(page) || page->index >= size_in_pages(mapping->host)) {
        unlock_page(page);
        put_page(page);
        continue;
      }
      if (misses) misses--;
      desc->address = first_address + ((page->index - first_index) << PAGE_SHIFT);
      if (desc->entry_ptr) desc->entry_ptr = (pte_t *)((unsigned long)desc->entry_ptr & PAGE_MASK) + pte_index(desc->address);
      unsigned int r = fault_set_entry(desc, page);
      unlock_page(page);
      if (r) put_page(page);
    }
    if (!n || index == 0) break;
  }
  WRITE_ONCE(file->f_ra.mmap_misses, misses);
  return 0;
}

unsigned int filemap_page_mkwrite(struct fault_desc *desc) {
  struct page *page = desc->page;
  struct file *file = desc->area->file;
  struct inode *inode = file->f_mapping->host;
  unsigned int ret = VM_FAULT_PAGE_LOCKED;
  sb_start_pagefault(inode->i_sb);
  file_update_time(file);
  lock_page(page);
  if (page->mapping != inode->i_mapping) {
    unlock_page(page);
    ret = VM_FAULT_ENTRY_SET;
  } else {
    set_page_dirty(page);
    wait_for_stable_page(page);
  }
  sb_end_pagefault(inode->i_sb);
  return ret;
}

const struct vm_operations_struct filemap_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *area) {
  if (!file->f_mapping->aops || !file->f_mapping->aops->readpage) return -ENOEXEC;
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  area->ops = &filemap_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *area) {
  if ((area->flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(file, area);
}
