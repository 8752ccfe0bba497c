// The page cache: the page index of a mapping, insertion and removal, the
// sleeping page lock and the waits on a page's bits, write-back error
// recording, and the read, write, read-ahead, truncation and writeback
// operations built on them.
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/fs.h"
#include "nolvo/mm.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/wait.h"

struct pagevec;
struct writeback_request;
struct mm_struct;


static inline gfp_t mapping_gfp_mask(const struct address_space *mapping) {
  return mapping->page_alloc_flags;
}
static inline gfp_t mapping_gfp_constraint(const struct address_space *mapping, gfp_t mask) {
  return mapping->page_alloc_flags & mask;
}
static inline void mapping_set_gfp_mask(struct address_space *mapping, gfp_t mask) {
  mapping->page_alloc_flags = mask;
}

// The page number of a byte offset, clamped to the largest index.
static inline unsigned long pagecache_index_of(u64 pos) {
  u64 index = pos >> PAGE_SHIFT;
  return index > 0xFFFFFFFFull ? 0xFFFFFFFFul : (unsigned long)index;
}

// The byte offset of a page-cache page.
static inline loff_t page_offset(const struct page *page) { return (loff_t)page->index << PAGE_SHIFT; }

// ---- the page lock and the page waits ------------------------------------------

// Entry flags of a page waiter beyond the wait queue's own.
#define WQ_FLAG_HANDOFF 0x08u  // the waker sets the bit on the waiter's behalf
#define WQ_FLAG_DONE 0x10u     // the waiter owns the bit

// One waiter on a page's bucket: the page and the bit it waits for.
struct page_waiter {
  struct wait_entry entry;
  struct page *page;
  int bit_nr;
};

// What a waker passes: the page, the bit, and whether some waiter matched the page.
struct page_wake_key {
  struct page *page;
  int bit_nr;
  int page_match;
};

// Lock waiters may lose the lock this many times before the waker hands it over.
extern int page_lock_unfairness;
// Sets page_lock_unfairness: 0, or -EINVAL for a negative value.
int page_lock_unfairness_set(int value);

// The 256 wait queues every page wait sleeps on, set up at start.
void page_cache_wait_setup(void);
// The bucket of a page (top 8 bits of its record address times 0x61C88647).
struct wait_queue_head *page_waitqueue(struct page *page);

// Takes a page's lock without waiting: true when taken.
static inline bool trylock_page(struct page *page) {
  return !test_and_set_bit(PG_locked, &compound_head(page)->flags);
}
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
// 0 with the lock, or -EIOCBQUEUED with the caller's waiter queued.
int page_lock_async(struct page *page, struct page_waiter *waiter);
static inline void lock_page(struct page *page) {
  if (!trylock_page(page)) __lock_page(page);
}
static inline int lock_page_killable(struct page *page) {
  return trylock_page(page) ? 0 : __lock_page_killable(page);
}
// Releases a page's lock and wakes its waiters.
void unlock_page(struct page *page);

void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
int page_wait_locked_async(struct page *page, struct page_waiter *waiter);
static inline void wait_on_page_locked(struct page *page) {
  if (PageLocked(compound_head(page))) wait_on_page_bit(compound_head(page), PG_locked);
}
static inline int wait_on_page_locked_killable(struct page *page) {
  if (!PageLocked(compound_head(page))) return 0;
  return wait_on_page_bit_killable(compound_head(page), PG_locked);
}
// Queues on the page, drops the caller's reference, then waits for unlock.
void put_page_and_wait_unlocked(struct page *page);
// Adds a custom waiter at the tail of the page's bucket.
void add_page_wait_queue(struct page *page, struct wait_entry *entry);
// The fault path's page lock: 1 locked, 0 when the map lock was dropped (retry).
int page_lock_or_retry(struct page *page, struct mm_struct *mm, unsigned int fault_flags);

void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);

// ---- write-back errors ------------------------------------------------------------

void __filemap_set_wb_err(struct address_space *mapping, int err);
// Records a write-back error on a mapping: sequence, superblock and flag bits.
void mapping_set_error(struct address_space *mapping, int err);
int filemap_check_errors(struct address_space *mapping);
int file_check_and_advance_wb_err(struct file *file);

// ---- lookup -----------------------------------------------------------------------------

#define FIND_ACCESSED 0x01u
#define FIND_LOCK 0x02u
#define FIND_CREATE 0x04u
#define FIND_WRITE 0x08u
#define FIND_NOFS 0x10u
#define FIND_NOWAIT 0x20u
#define FIND_FOR_MMAP 0x40u

void *page_cache_lookup_entry(struct address_space *mapping, unsigned long index);
void *page_cache_lookup_locked_entry(struct address_space *mapping, unsigned long index);
struct page *pagecache_get_page(struct address_space *mapping, unsigned long index,
                                unsigned int find_flags, gfp_t alloc_flags);
static inline struct page *find_get_page(struct address_space *mapping, unsigned long index) {
  return pagecache_get_page(mapping, index, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, unsigned long index) {
  return pagecache_get_page(mapping, index, FIND_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, unsigned long index,
                                               gfp_t alloc_flags) {
  return pagecache_get_page(mapping, index, FIND_LOCK | FIND_ACCESSED | FIND_CREATE, alloc_flags);
}
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index,
                                         unsigned int aop_flags);
unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long index,
                                   unsigned int nr, struct page **pages);
unsigned int page_cache_gather_pages(struct address_space *mapping, unsigned long *start,
                                     unsigned long end, unsigned int nr, struct page **pages);
unsigned int find_get_pages_range_tag(struct address_space *mapping, unsigned long *index,
                                      unsigned long end, xa_mark_t tag, unsigned int nr,
                                      struct page **pages);
unsigned int page_cache_gather_entries(struct address_space *mapping, unsigned long start,
                                       unsigned int nr, void **entries, unsigned long *indices);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
                                   unsigned long max_scan);
unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
                                   unsigned long max_scan);

// ---- insertion and removal -------------------------------------------------------------

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long index,
                             gfp_t alloc_flags);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
                          gfp_t alloc_flags);
void delete_from_page_cache(struct page *page);
void page_cache_remove_locked(struct page *page, void *shadow);
void page_cache_remove_batch(struct address_space *mapping, struct pagevec *pvec);
int replace_page_cache_page(struct page *old, struct page *page);
int try_to_release_page(struct page *page, gfp_t gfp);
// A new page for a mapping's cache.
struct page *page_cache_alloc(gfp_t gfp);

// ---- reading ------------------------------------------------------------------------------

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_buffered_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
typedef int (*filler_t)(void *data, struct page *page);
struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t filler,
                             void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);

// ---- writing and range syncing ------------------------------------------------------------

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *from, loff_t pos);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                          unsigned int len, unsigned int flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                        unsigned int len, unsigned int copied, struct page *page, void *fsdata);
void dio_warn_stale_pagecache(struct file *file);

int filemap_writeback_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
void filemap_wait_writeback_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start, loff_t end);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
int file_write_and_wait_range(struct file *file, loff_t start, loff_t end);

// ---- dirty and writeback state --------------------------------------------------------------

// Marks a page dirty: 1 when it was clean.
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int page_mark_dirty_only(struct page *page);
int redirty_page_for_writepage(struct writeback_request *wbc, struct page *page);
void account_page_redirty(struct page *page);
void page_dirty_account(struct page *page, struct address_space *mapping);
void page_dirty_unaccount(struct page *page, struct address_space *mapping, struct bdi_wb *wb);
int clear_page_dirty_for_io(struct page *page);
void __cancel_dirty_page(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
static inline int set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }
int page_writeback_test_clear(struct page *page);
void wait_on_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);
void wb_writeout_inc(struct bdi_wb *wb);

// ---- truncation and invalidation -------------------------------------------------------------

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int truncate_one_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
int invalidate_one_page(struct page *page);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end);
unsigned long invalidate_mapping_pages_counted(struct address_space *mapping, unsigned long start,
                                               unsigned long end, unsigned long *count);
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
                                  unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
void page_invalidate_range(struct page *page, unsigned int offset, unsigned int length);
// Removes a clean, locked page nobody else holds: 1, leaving it with one reference; else 0.
int mapping_remove_page(struct address_space *mapping, struct page *page);

// ---- neighbours ----------------------------------------------------------------------------

// A mapping of the shared-memory filesystem (it handles its own shadow entries).
bool shmem_mapping(struct address_space *mapping);
// Removing user mappings of file pages: a byte range (a length that runs
// past the largest page index reaches the end; 0 removes nothing), a page
// range (count 0: nothing), one locked page.  `even_cows` removes private
// copies too.
void unmap_mapping_range(struct address_space *mapping, loff_t start, loff_t len, int even_cows);
void mapping_unmap_pages(struct address_space *mapping, unsigned long first, unsigned long count,
                         bool even_cows);
void page_unmap_from_file_mappings(struct page *page);

// ---- file-mapping faults ----------------------------------------------------------------

// The page of one faulting address; with VM_FAULT_PAGE_LOCKED it is in
// desc->page, locked, with one reference.
unsigned int filemap_fault(struct fault_desc *desc);
// Maps the cached pages [start, end] around a read fault without waiting.
unsigned int filemap_map_pages(struct fault_desc *desc, unsigned long start, unsigned long end);
// Prepares a shared page for its first write: VM_FAULT_PAGE_LOCKED with the
// page locked and dirty, or VM_FAULT_ENTRY_SET when it was truncated.
unsigned int filemap_page_mkwrite(struct fault_desc *desc);
extern const struct vm_operations_struct filemap_vm_ops;
// Installs filemap_vm_ops on a new mapping area: 0, or -ENOEXEC without a
// readpage operation; the read-only form refuses shared writable areas (-EINVAL).
int generic_file_mmap(struct file *file, struct vm_area_struct *area);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *area);

// ---- read-ahead and access advice -----------------------------------------------------------

// One read-ahead run, on the caller's stack.
struct readahead_request {
  struct file *file;          // may be null
  struct address_space *mapping;
  unsigned long index;        // next page to submit
  unsigned int nr_pages;      // allocated and not yet submitted, from index on
  unsigned int batch_count;   // taken by the last step of the page iterator
};

void file_ra_state_init(struct readahead_window *ra, struct address_space *mapping);
void page_cache_sync_ra(struct readahead_request *request, struct readahead_window *ra,
                        unsigned long req_count);
void page_cache_async_ra(struct readahead_request *request, struct readahead_window *ra,
                         struct page *page, unsigned long req_count);
void page_cache_ra_unbounded(struct readahead_request *request, unsigned long nr_to_read,
                             unsigned long lookahead_size);
void readahead_clamped(struct readahead_request *request, unsigned long nr_to_read,
                       unsigned long lookahead_size);
void readahead_forced(struct readahead_request *request, struct readahead_window *ra,
                      unsigned long nr_to_read);
int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t filler,
                     void *data);
// The next page of a `readahead` operation's request, locked and referenced
// (the operation unlocks it when read and drops the reference), or null.
struct page *readahead_page(struct readahead_request *request);

// Advice values.
#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5
int generic_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);
// The readahead call on an open file: -EBADF unless open for reading,
// -EINVAL unless a regular file with page operations.
long readahead_file_range(struct file *file, loff_t offset, size_t count);
// The advice calls (250, 272) and the readahead call (225) on a descriptor.
extern "C" long fadvise_fd_range(int fd, loff_t offset, loff_t len, int advice);
extern "C" long readahead_fd_range(int fd, loff_t offset, size_t count);

// Window sizes for an effective maximum `max`: the first window of a
// request of n pages, and the window after one of s pages.
unsigned long ra_initial_size(unsigned long n, unsigned long max);
unsigned long ra_next_size(unsigned long s, unsigned long max);
