// Extent mappings: a filesystem describes each file as a run of extents
// (a file range and where its bytes live) through a begin/end pair of
// callbacks, and shared code walks a range by mapping one extent at a time.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bio.h"
#include "nolvo/list.h"
#include "nolvo/gfp.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"

struct bdev;
struct inode;
struct page;
struct file;
struct address_space;
struct fiemap_extent_info;
struct swap_info;

// Kinds of extent (`type`); a zeroed record is a hole.
#define IOMAP_HOLE 0
#define IOMAP_DELALLOC 1
#define IOMAP_MAPPED 2
#define IOMAP_UNWRITTEN 3
#define IOMAP_INLINE 4
// Bits of `flags`.
#define IOMAP_F_NEW 0x01
#define IOMAP_F_DIRTY 0x02
#define IOMAP_F_SHARED 0x04
#define IOMAP_F_MERGED 0x08
#define IOMAP_F_BUFFER_HEAD 0x10
#define IOMAP_F_SIZE_CHANGED 0x100
// `addr` of an extent with no place on a device.
#define IOMAP_NULL_ADDR (~0ULL)

// What a request asks (passed to iomap_begin and iomap_end).
#define IOMAP_WRITE 0x01
#define IOMAP_ZERO 0x02
#define IOMAP_REPORT 0x04
#define IOMAP_FAULT 0x08
#define IOMAP_DIRECT 0x10
#define IOMAP_NOWAIT 0x20

struct iomap_page_ops;

struct iomap {
  u64 addr;          // disk address in bytes, IOMAP_NULL_ADDR when none
  loff_t offset;     // file offset in bytes
  u64 length;        // bytes
  u16 type;          // IOMAP_*
  u16 flags;         // IOMAP_F_*
  struct bdev *bdev;
  void *dax_dev;     // carried, not used
  void *inline_data; // IOMAP_INLINE: the bytes, within one page
  void *priv;        // the filesystem's own
  const struct iomap_page_ops *page_ops;
};

struct iomap_ops {
  // Maps the extent holding pos (it may be shorter than length); srcmap is
  // filled for copy-on-write, where old data is read from.
  int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
                     struct iomap *srcmap);
  // Ends a step of `written` bytes (never negative); may be null.
  int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, s32 written, unsigned int flags,
                   struct iomap *iomap);
};

struct iomap_page_ops {
  int (*page_prepare)(struct inode *inode, loff_t pos, unsigned int len, struct iomap *iomap);
  void (*page_done)(struct inode *inode, loff_t pos, unsigned int copied, struct page *page, struct iomap *iomap);
};

// One step of an operation over an extent: bytes processed (> 0), 0 to
// stop, or a negative error.
typedef loff_t (*iomap_actor_t)(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap,
                                struct iomap *srcmap);

// The device sector of a file position inside an extent.
static inline u64 iomap_sector(const struct iomap *iomap, loff_t pos) {
  return (iomap->addr + (u64)(pos - iomap->offset)) >> 9;
}

// Maps the next extent of [pos, pos + length) and runs the actor on the
// part of it inside the range.  Callers advance by the result while it is > 0.
loff_t iomap_apply(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, const struct iomap_ops *ops,
                   void *data, iomap_actor_t actor);

// ---- read-only walks --------------------------------------------------------------------------------

int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len,
                 const struct iomap_ops *ops);
// The device block of a file block; 0 for none or on error.
u64 iomap_bmap(struct address_space *mapping, u64 block, const struct iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t offset, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t offset, const struct iomap_ops *ops);
// Adds the page-aligned device extents of a swap file to the area: the
// number of extents added, or a negative error.
int iomap_swapfile_activate(struct swap_info *sis, struct file *swap_file, u64 *pagespan,
                            const struct iomap_ops *ops);

// ---- page cache reads and per-page block state ------------------------------------------------------

// Which blocks of a page holding several blocks are valid, and the bytes of
// it still under I/O; the page's private data.
struct iomap_page_state {
  atomic_t read_bytes_pending;   // the page is unlocked when this drops to 0
  atomic_t write_bytes_pending;
  spinlock_t uptodate_lock;      // taken with interrupts off: read ends run in interrupt context
  u32 uptodate[];                // one bit per block
};

struct iomap_page_state *iomap_page_state_create(struct inode *inode, struct page *page);
void iomap_page_state_release(struct page *page);
void iomap_set_range_uptodate(struct page *page, unsigned int off, unsigned int len);
int iomap_readpage(struct page *page, const struct iomap_ops *ops);
struct readahead_request;
void iomap_readahead(struct readahead_request *rac, const struct iomap_ops *ops);
// Moves a page-cache page and its block state: 0 or the error of moving the entry.
int iomap_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
int iomap_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
int iomap_releasepage(struct page *page, gfp_t gfp);
void iomap_invalidatepage(struct page *page, unsigned int offset, unsigned int len);

// ---- page cache writes, zeroing and write faults -------------------------------------------------------

struct fault_desc;
struct kiocb;
struct iov_iter;

// Flag of iomap_write_begin: unshare a copy-on-write block (read it whole).
#define IOMAP_WRITE_F_UNSHARE 0x1u

// Bytes written or an error; the caller moves the request position.
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops);
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
// A fault result: VM_FAULT_PAGE_LOCKED with the page locked and dirty, or an error result.
unsigned int iomap_page_mkwrite(struct fault_desc *fault, const struct iomap_ops *ops);
// 1 when the page became dirty now.
int iomap_set_page_dirty(struct page *page);
// Prepares the locked page for a write of [pos, pos + len): 0 or an error.
int iomap_write_begin(struct inode *inode, loff_t pos, unsigned int len, unsigned int flags, struct page **pagep,
                      struct iomap *iomap, struct iomap *srcmap);
// Ends it: the bytes accepted (0 for a short copy into a page not valid throughout).
unsigned int iomap_write_end(struct inode *inode, loff_t pos, unsigned int len, unsigned int copied,
                             struct page *page, struct iomap *iomap, struct iomap *srcmap);

// ---- writeback -------------------------------------------------------------------------------------

struct writeback_request;

// A run of blocks written as one: contiguous in the file and on the
// device, of one extent type and sharing state.  Allocated in front of
// its first bio (io_inline_bio must stay last).
struct iomap_ioend {
  struct list_head io_list;  // the submit list, or a merged group after completion
  u16 io_type;
  u16 io_flags;
  struct inode *io_inode;
  u32 io_size;
  loff_t io_offset;
  void *io_private;
  struct bio *io_bio;        // the bio being filled: the inline one or the last chained one
  struct bio io_inline_bio;
};
static_assert(__builtin_offsetof(struct iomap_ioend, io_inline_bio) + sizeof(struct bio) ==
              sizeof(struct iomap_ioend));

struct iomap_writepage_ctx;

struct iomap_writeback_ops {
  // Makes ctx->iomap cover the block at offset (it may keep a valid one).
  int (*map_blocks)(struct iomap_writepage_ctx *wpc, struct inode *inode, loff_t offset);
  // Just before submission; may set another completion or the error.
  int (*prepare_ioend)(struct iomap_ioend *ioend, int status);
  // Mapping failed at offset.
  void (*discard_page)(struct page *page, loff_t offset);
};

struct iomap_writepage_ctx {
  struct iomap iomap;
  struct iomap_ioend *ioend;
  const struct iomap_writeback_ops *ops;
};

int iomap_writepage(struct page *page, struct writeback_request *wbc, struct iomap_writepage_ctx *wpc,
                    const struct iomap_writeback_ops *ops);
int iomap_writepages(struct address_space *mapping, struct writeback_request *wbc,
                     struct iomap_writepage_ctx *wpc, const struct iomap_writeback_ops *ops);
// Ends writeback of the ioend and of every ioend on its io_list.
void iomap_finish_ioends(struct iomap_ioend *ioend, int error);
// Moves the ioends at the head of `more` that continue this one onto its io_list.
void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more,
                           void (*merge_private)(struct iomap_ioend *ioend, struct iomap_ioend *next));
void iomap_sort_ioends(struct list_head *ioend_list);
// The completion every ioend bio gets (a prepare_ioend hook may chain to it).
void iomap_writeback_done(struct bio *bio);

// ---- direct I/O -------------------------------------------------------------------------------------

struct iomap_dio;

// Flags of a direct request (`iomap_dio::flags`).
#define IOMAP_DIO_UNWRITTEN 0x1u
#define IOMAP_DIO_COW 0x2u
#define IOMAP_DIO_WRITE_FUA 0x10000000u
#define IOMAP_DIO_NEED_SYNC 0x20000000u
#define IOMAP_DIO_WRITE 0x40000000u
#define IOMAP_DIO_DIRTY 0x80000000u

struct iomap_dio_ops {
  int (*end_io)(struct kiocb *iocb, ssize_t size, int error, unsigned int flags);
  u32 (*submit_io)(struct inode *inode, struct iomap *iomap, struct bio *bio, loff_t file_offset);
};

// Bytes done, -EIOCBQUEUED for a queued asynchronous request, or an error
// (-ENOTBLK: fall back to buffered I/O).
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
                     const struct iomap_dio_ops *dops, bool wait_for_completion);
// Polls the queue of a direct request's last bio (a file's poll_completions).
int iomap_dio_iopoll(struct kiocb *kiocb, bool spin);
