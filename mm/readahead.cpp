// Read-ahead and access advice.
//
// Read-ahead brings file pages into the cache before they are asked for,
// in windows that grow while access stays sequential.  A read that misses
// the cache starts the synchronous entry; one that meets the page carrying
// the read-ahead mark (the `reclaim` bit of a page not under writeback)
// starts the asynchronous one, so the next window is read while the
// current one is still being used.  New pages enter the cache locked and
// go to the filesystem in batches under one block plug.
#include "nolvo/pagemap.h"

#include "nolvo/backing-dev.h"
#include "nolvo/blkdev.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kernel.h"
#include "nolvo/limits.h"
#include "nolvo/lru.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/writeback.h"

// Forced read-ahead works in chunks of 2 MiB.
#define RA_FORCED_CHUNK_PAGES 512u

static inline gfp_t readahead_gfp(const struct address_space *mapping) {
  return mapping->page_alloc_flags | __GFP_NORETRY | __GFP_NOWARN;
}

void file_ra_state_init(struct readahead_window *ra, struct address_space *mapping) {
  ra->max_pages = inode_to_bdi(mapping->host)->readahead_pages;
  ra->last_pos = -1;
}

unsigned long ra_initial_size(unsigned long n, unsigned long max) {
  unsigned long r = n <= 1 ? 1 : 1UL << fls((unsigned int)(n - 1));
  if (r <= max / 32) return r * 4;
  if (r <= max / 4) return r * 2;
  return max;
}

unsigned long ra_next_size(unsigned long s, unsigned long max) {
  if (s < max / 16) return s * 4;
  if (s <= max / 2) return s * 2;
  return max;
}

// ---- submitting pages -----------------------------------------------------------------------

struct page *readahead_page(struct readahead_request *request) {
  BUG_ON(request->batch_count > request->nr_pages);
  request->nr_pages -= request->batch_count;
  request->index += request->batch_count;
  if (!request->nr_pages) {
    request->batch_count = 0;
    return nullptr;
  }
  struct page *page = (struct page *)xa_load(&request->mapping->pages, (u32)request->index);
  BUG_ON(!page || xa_is_value(page) || !PageLocked(page));
  request->batch_count = 1;
  return page;
}

// Hands the pending pages to the filesystem; `skip` steps over the page
// after them (one that was already cached or could not be inserted).
static void readahead_submit(struct readahead_request *request, struct list_head *pool, bool skip) {
  const struct aops *aops = request->mapping->aops;
  if (request->nr_pages) {
    struct task_plug plug;
    blk_start_plug(&plug);
    struct page *page;
    if (aops->readahead) {
      aops->readahead(request);
      // What the filesystem did not take is left for whoever needs it.
      while ((page = readahead_page(request))) {
        unlock_page(page);
        put_page(page);
      }
    } else if (aops->readpages) {
      aops->readpages(request->file, request->mapping, pool, request->nr_pages);
      put_pages_list(pool);
      request->index += request->nr_pages;
      request->nr_pages = 0;
    } else {
      while ((page = readahead_page(request))) {
        aops->readpage(request->file, page);
        put_page(page);
      }
    }
    blk_finish_plug(&plug);
    BUG_ON(!list_empty(pool));
    BUG_ON(request->nr_pages);
  }
  if (skip) request->index++;
}

void page_cache_ra_unbounded(struct readahead_request *request, unsigned long nr_to_read,
                             unsigned long lookahead_size) {
  struct address_space *mapping = request->mapping;
  unsigned long index = request->index;
  struct list_head pool;
  INIT_LIST_HEAD(&pool);
  gfp_t gfp = readahead_gfp(mapping);
  // The filesystem may be what we are reading for: no re-entry from reclaim.
  unsigned int saved_nofs = current_task->flags & PF_MEMALLOC_NOFS;
  current_task->flags |= PF_MEMALLOC_NOFS;

  for (unsigned long i = 0; i < nr_to_read; i++) {
    void *entry = xa_load(&mapping->pages, (u32)(index + i));
    if (entry && !xa_is_value(entry)) {
      // A cached page splits the window.
      readahead_submit(request, &pool, true);
      continue;
    }
    struct page *page = page_cache_alloc(gfp);
    if (!page) break;
    if (mapping->aops->readpages) {
      page->index = index + i;
      list_add(&page->lru, &pool);
    } else if (add_to_page_cache_lru(page, mapping, index + i, gfp) < 0) {
      put_page(page);
      readahead_submit(request, &pool, true);
      continue;
    }
    if (i == nr_to_read - lookahead_size) SetPageReclaim(page);
    request->nr_pages++;
  }
  readahead_submit(request, &pool, false);
  current_task->flags = (current_task->flags & ~PF_MEMALLOC_NOFS) | saved_nofs;
}

void readahead_clamped(struct readahead_request *request, unsigned long nr_to_read,
                       unsigned long lookahead_size) {
  struct inode *inode = request->mapping->host;
  if (!inode) return;
  loff_t isize = i_size_read(inode);
  if (isize <= 0) return;
  unsigned long end_index = (unsigned long)((u64)(isize - 1) >> PAGE_SHIFT);
  if (request->index > end_index) return;
  if (nr_to_read > end_index - request->index) nr_to_read = end_index - request->index + 1;
  page_cache_ra_unbounded(request, nr_to_read, lookahead_size);
}

void readahead_forced(struct readahead_request *request, struct readahead_window *ra,
                      unsigned long nr_to_read) {
  struct address_space *mapping = request->mapping;
  const struct aops *aops = mapping->aops;
  if (!aops->readpage && !aops->readpages && !aops->readahead) return;
  struct bdi *bdi = inode_to_bdi(mapping->host);
  unsigned long max_pages = max((unsigned long)bdi->optimal_io_pages, (unsigned long)ra->max_pages);
  nr_to_read = min(nr_to_read, max_pages);
  unsigned long index = request->index;
  while (nr_to_read) {
    unsigned long chunk = min(nr_to_read, (unsigned long)RA_FORCED_CHUNK_PAGES);
    request->index = index;
    readahead_clamped(request, chunk, 0);
    index += chunk;
    nr_to_read -= chunk;
  }
}

// ---- the window --------------------------------------------------------------------------------

static void readahead_on_demand(struct readahead_request *request, struct readahead_window *ra,
                                bool hit_marker, unsigned long req_count) {
  struct bdi *bdi = inode_to_bdi(request->mapping->host);
  unsigned long max = ra->max_pages;
  unsigned long index = request->index;
  if (req_count > max && bdi->optimal_io_pages > max) max = min(req_count, (unsigned long)bdi->optimal_io_pages);

  if (!index) goto initial;
  // Sequential: the marked page of the window or the page just after it.
  if (index == ra->start + ra->size - ra->lookahead || index == ra->start + ra->size) {
    ra->start += ra->size;
    ra->size = (unsigned int)ra_next_size(ra->size, max);
    ra->lookahead = ra->size;
    goto readit;
  }
  // A mark of a window this state no longer describes (interleaved readers):
  // continue after the cached run that follows.
  if (hit_marker) {
    unsigned long start = page_cache_next_miss(request->mapping, index + 1, max);
    if (!start || start - index > max) return;
    ra->start = start;
    ra->size = (unsigned int)ra_next_size(start - index + req_count, max);
    ra->lookahead = ra->size;
    goto readit;
  }
  if (req_count > max) goto initial;
  if (index - (unsigned long)(ra->last_pos >> PAGE_SHIFT) <= 1UL) goto initial;
  {
    // Context read-ahead: as many pages as are cached just before.
    unsigned long h = page_cache_prev_miss(request->mapping, index - 1, max);
    unsigned long history = index - 1 - h;
    if (history <= req_count) {
      readahead_clamped(request, req_count, 0);
      return;
    }
    if (history >= index) history *= 2;  // the history reaches the start of the file
    ra->start = index;
    ra->size = (unsigned int)min(history + req_count, max);
    ra->lookahead = 1;
    goto readit;
  }

initial:
  ra->start = index;
  ra->size = (unsigned int)ra_initial_size(req_count, max);
  ra->lookahead = ra->size > req_count ? (unsigned int)(ra->size - req_count) : ra->size;

readit:
  // A window whose mark is its first page would be hit at once: merge the next one in.
  if (index == ra->start && ra->size == ra->lookahead) {
    unsigned long add = ra_next_size(ra->size, max);
    if (ra->size + add <= max) {
      ra->lookahead = (unsigned int)add;
      ra->size += (unsigned int)add;
    } else {
      ra->size = (unsigned int)max;
      ra->lookahead = (unsigned int)(max / 2);
    }
  }
  request->index = ra->start;
  readahead_clamped(request, ra->size, ra->lookahead);
}

void page_cache_sync_ra(struct readahead_request *request, struct readahead_window *ra,
                        unsigned long req_count) {
  bool forced = request->file && (request->file->f_mode & FM_RANDOM);
  if (!ra->max_pages || blk_cgroup_congested()) {
    if (!request->file) return;
    req_count = 1;
    forced = true;
  }
  if (forced) {
    readahead_forced(request, ra, req_count);
    return;
  }
  readahead_on_demand(request, ra, false, req_count);
}

void page_cache_async_ra(struct readahead_request *request, struct readahead_window *ra,
                         struct page *page, unsigned long req_count) {
  if (!ra->max_pages) return;
  // On a page under writeback the bit means reclaim-when-written.
  if (PageWriteback(page)) return;
  ClearPageReclaim(page);
  if (inode_congested(request->mapping->host, WB_SYNC_CONGESTED)) return;
  if (blk_cgroup_congested()) return;
  readahead_on_demand(request, ra, true, req_count);
}

// ---- filesystems that fill their own list ------------------------------------------------------

static void read_cache_pages_discard(struct address_space *mapping, struct page *page) {
  if (PagePrivate(page) || PagePrivate2(page)) {
    if (!trylock_page(page)) BUG();
    page->mapping = mapping;
    page_invalidate_range(page, 0, PAGE_SIZE);
    page->mapping = nullptr;
    unlock_page(page);
  }
  put_page(page);
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t filler,
                     void *data) {
  int ret = 0;
  while (!list_empty(pages)) {
    struct page *page = list_last_entry(pages, struct page, lru);
    list_del(&page->lru);
    if (add_to_page_cache_lru(page, mapping, page->index, readahead_gfp(mapping))) {
      read_cache_pages_discard(mapping, page);
      continue;
    }
    put_page(page);
    ret = filler(data, page);
    if (unlikely(ret)) {
      while (!list_empty(pages)) {
        struct page *rest = list_last_entry(pages, struct page, lru);
        list_del(&rest->lru);
        read_cache_pages_discard(mapping, rest);
      }
      break;
    }
  }
  return ret;
}

// ---- access advice ------------------------------------------------------------------------------

int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice) {
  struct inode *inode = file->f_inode;
  if (inode && S_ISFIFO(inode->i_mode)) return -ESPIPE;
  struct address_space *mapping = file->f_mapping;
  if (!mapping || len < 0) return -EINVAL;
  struct bdi *bdi = inode_to_bdi(mapping->host);
  if (bdi == &noop_backing_dev_info) {
    if (advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE) return 0;
    return -EINVAL;
  }
  loff_t endbyte;
  if (len == 0 || offset > LLONG_MAX - len)
    endbyte = LLONG_MAX;  // the whole rest of the file
  else
    endbyte = offset + len - 1;

  switch (advice) {
  case POSIX_FADV_NORMAL:
    file->f_ra.max_pages = bdi->readahead_pages;
    file->f_mode &= ~FM_RANDOM;
    break;
  case POSIX_FADV_RANDOM:
    file->f_mode |= FM_RANDOM;
    break;
  case POSIX_FADV_SEQUENTIAL:
    file->f_ra.max_pages = bdi->readahead_pages * 2;
    file->f_mode &= ~FM_RANDOM;
    break;
  case POSIX_FADV_WILLNEED: {
    // The partial first and last pages are included.
    unsigned long start_index = pagecache_index_of((u64)offset);
    unsigned long end_index = pagecache_index_of((u64)endbyte);
    unsigned long nr = end_index - start_index + 1;
    if (!nr) nr = ULONG_MAX;
    struct readahead_request request = {file, mapping, start_index, 0, 0};
    readahead_forced(&request, &file->f_ra, nr);
    break;
  }
  case POSIX_FADV_NOREUSE:
    break;
  case POSIX_FADV_DONTNEED: {
    if (!inode_congested(mapping->host, WB_ASYNC_CONGESTED))
      filemap_writeback_range(mapping, offset, endbyte, SYNC_NO_WAIT);
    // Only whole pages go; a partial last page stays unless it ends the file.
    unsigned long start_index = pagecache_index_of((u64)offset + (loff_t)(PAGE_SIZE - 1));
    unsigned long end_index = pagecache_index_of((u64)endbyte);
    bool last_byte_of_page = (endbyte & (loff_t)(PAGE_SIZE - 1)) == (loff_t)(PAGE_SIZE - 1);
    bool last_byte_of_file = mapping->host && endbyte == i_size_read(mapping->host) - 1;
    if (!last_byte_of_page && !last_byte_of_file) {
      if (end_index == 0) break;
      end_index--;
    }
    if (end_index >= start_index) {
      unsigned long in_batches = 0;
      lru_drain_local_batches();
      invalidate_mapping_pages_counted(mapping, start_index, end_index, &in_batches);
      // Pages held in other processors' batches: drain them all and try once more.
      if (in_batches) {
        lru_drain_all_batches();
        invalidate_mapping_pages(mapping, start_index, end_index);
      }
    }
    break;
  }
  default:
    return -EINVAL;
  }
  return 0;
}

int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice) {
  if (file->f_op && file->f_op->fadvise) return file->f_op->fadvise(file, offset, len, advice);
  return generic_fadvise(file, offset, len, advice);
}

long readahead_file_range(struct file *file, loff_t offset, size_t count) {
  if (!(file->f_mode & FM_READ)) return -EBADF;
  if (!file->f_mapping || !file->f_mapping->aops || !file->f_inode || !S_ISREG(file->f_inode->i_mode))
    return -EINVAL;
  return vfs_fadvise(file, offset, (loff_t)count, POSIX_FADV_WILLNEED);
}

extern "C" long fadvise_fd_range(int fd, loff_t offset, loff_t len, int advice) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return -EBADF;
  long ret = vfs_fadvise(file, offset, len, advice);
  fput(file);
  return ret;
}

extern "C" long readahead_fd_range(int fd, loff_t offset, size_t count) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return -EBADF;
  long ret = readahead_file_range(file, offset, count);
  fput(file);
  return ret;
}
