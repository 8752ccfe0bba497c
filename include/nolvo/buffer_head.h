// Buffer heads: single blocks of a block device cached inside the pages of
// the device's page cache, the rings of buffers of a page, their lookup,
// creation, reads and writes with completion handlers, dirtying and the
// per-inode lists of associated buffers; page I/O through buffers for
// block-mapped filesystems; multi-page I/O.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bitops.h"
#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/types.h"

struct bdev;
struct address_space;
struct inode;
struct page;
struct file;
struct writeback_request;
struct readahead_request;
struct vm_area_struct;
struct fault_desc;
struct iomap;

// A block of a device inside a page, or the mapping record a filesystem's
// block mapper fills.
struct buffer_head {
  unsigned long b_state;              // BH_* (32 bits)
  struct buffer_head *b_page_next;    // the page's ring
  struct page *b_host_page;
  u64 b_blocknr;                      // in units of b_size; all ones while unmapped
  u32 b_size;
  char *b_bytes;                      // the bytes; the offset in the page for a high-memory page
  struct bdev *b_device;
  void (*b_done)(struct buffer_head *bh, int uptodate);
  void *b_owner_data;
  struct list_head b_assoc_link;
  struct address_space *b_assoc_mapping;
  atomic_t b_refs;
};
static_assert(sizeof(unsigned long) == 4);

// Bit numbers of `b_state`.
enum bh_state_bit : int {
  BH_Uptodate = 0,
  BH_Dirty = 1,
  BH_Lock = 2,
  BH_Req = 3,
  BH_Mapped = 4,
  BH_New = 5,
  BH_Async_Read = 6,
  BH_Async_Write = 7,
  BH_Delay = 8,
  BH_Boundary = 9,
  BH_Write_EIO = 10,
  BH_Unwritten = 11,
  BH_Quiet = 12,
  BH_Meta = 13,
  BH_Prio = 14,
  BH_Defer_Completion = 15,
  BH_PrivateStart = 16,  // free for the owning filesystem or journal
};

// The same as values.
#define BH_UPTODATE 0x1u
#define BH_DIRTY 0x2u
#define BH_LOCKED 0x4u
#define BH_REQUESTED 0x8u
#define BH_MAPPED 0x10u
#define BH_NEW 0x20u
#define BH_ASYNC_READ 0x40u
#define BH_ASYNC_WRITE 0x80u
#define BH_DELAYED 0x100u
#define BH_BOUNDARY 0x200u
#define BH_WRITE_IO_ERROR 0x400u
#define BH_UNWRITTEN 0x800u
#define BH_QUIET 0x1000u
#define BH_META 0x2000u
#define BH_PRIO 0x4000u
#define BH_COMPLETE_IN_WORKER 0x8000u

#define BUFFER_FNS(bit, name)                                                                         \
  static inline bool buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); } \
  static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); }   \
  static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                                       \
  static inline bool test_set_buffer_##name(struct buffer_head *bh) {                   \
    return test_and_set_bit(BH_##bit, &bh->b_state);                                    \
  }                                                                                      \
  static inline bool test_clear_buffer_##name(struct buffer_head *bh) {                 \
    return test_and_clear_bit(BH_##bit, &bh->b_state);                                  \
  }
BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)
#undef BUFFER_FNS
#undef TAS_BUFFER_FNS

// log2 of a block size (a power of two).
static inline unsigned int blksize_bits(unsigned int size) { return (unsigned int)fls(size) - 1; }

// The block-mapping callback of a filesystem: 0 or an error.
typedef int (*get_block_fn)(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create);

// The ring of a page (its buffer at offset 0); the page must carry one.
static inline bool page_has_buffers(const struct page *page) { return PagePrivate(page); }
static inline struct buffer_head *page_buffers(struct page *page) {
  return (struct buffer_head *)page->private_data;
}

// The live records and the allocations and frees since the limit was last
// compared; the limit, and whether the live records exceed it (read by reclaim).
struct buffer_head_counts {
  unsigned int live;
  unsigned int ops_since_check;
};
extern struct buffer_head_counts buffer_head_count;
extern unsigned int buffer_heads_max;
extern int buffer_heads_over_max;

// The processor-removal state of the lookup list.
#define CPUHP_FS_BUFF_DEAD 25

// Start-up: the "buffer_head" cache, the limit and the processor-removal step.
void buffer_head_cache_setup(void);

// ---- records and rings -------------------------------------------------------------------------

struct buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(struct buffer_head *bh);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
// Attaches a ring (its first buffer) to a page: a page reference, the private word and flag.
void attach_page_buffers(struct page *page, struct buffer_head *head);

// ---- locking and references --------------------------------------------------------------------

static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_refs); }
static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->b_refs); }
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
static inline bool trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }
static inline void lock_buffer(struct buffer_head *bh) {
  if (!trylock_buffer(bh)) __lock_buffer(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh) {
  if (buffer_locked(bh)) __wait_on_buffer(bh);
}
void touch_buffer(struct buffer_head *bh);
void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);
static inline void brelse(struct buffer_head *bh) {
  if (bh) __brelse(bh);
}
static inline void bforget(struct buffer_head *bh) {
  if (bh) __bforget(bh);
}

// ---- lookup and creation -------------------------------------------------------------------------

struct buffer_head *__find_get_block(struct bdev *bdev, u64 block, unsigned int size);
struct buffer_head *__getblk_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp);
struct buffer_head *__bread_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp);
void __breadahead(struct bdev *bdev, u64 block, unsigned int size);
void __breadahead_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp);
int bh_uptodate_or_lock(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
// The blocks of the superblock's device, at its block size.
struct super_block;
struct buffer_head *sb_bread(struct super_block *sb, u64 block);
struct buffer_head *sb_getblk(struct super_block *sb, u64 block);
struct buffer_head *sb_find_get_block(struct super_block *sb, u64 block);
void invalidate_bh_lrus(void);
// How many slots of the lookup list hold a buffer (tests and reports).
unsigned int bh_lru_count(void);
// Whether the lookup list holds this buffer, and where (-1: not listed).
int bh_lru_slot_of(struct buffer_head *bh);

// ---- submission and completion ---------------------------------------------------------------------

int submit_bh(unsigned int op, unsigned int op_flags, struct buffer_head *bh);
int submit_bh_wbc(unsigned int op, unsigned int op_flags, struct buffer_head *bh, u16 write_hint,
                  struct writeback_request *wbc);
void ll_rw_block(unsigned int op, unsigned int op_flags, int nr, struct buffer_head *bhs[]);
void write_dirty_buffer(struct buffer_head *bh, unsigned int op_flags);
int __sync_dirty_buffer(struct buffer_head *bh, unsigned int op_flags);
int sync_dirty_buffer(struct buffer_head *bh);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_read_unattached(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void end_buffer_page_read(struct buffer_head *bh, int uptodate);
void mark_buffer_async_write(struct buffer_head *bh);
void mark_buffer_write_io_error(struct buffer_head *bh);

// ---- dirtying and associated lists -------------------------------------------------------------------

void mark_buffer_dirty(struct buffer_head *bh);
int __set_page_dirty_buffers(struct page *page);
void __set_page_dirty(struct page *page, struct address_space *mapping, int warn);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
bool inode_has_buffer_list(struct inode *inode);
bool inode_drop_clean_buffer_list(struct inode *inode);

// ---- release and coherence -------------------------------------------------------------------------

int try_to_free_buffers(struct page *page);
void clean_bdev_aliases(struct bdev *bdev, u64 block, u64 len);

// The request flags of a writeback request's writes.
unsigned int wbc_to_write_flags(struct writeback_request *wbc);

// ---- page I/O through buffers ------------------------------------------------------------------------

struct buffer_head *page_buffers_ensure(struct page *page, struct inode *inode, unsigned long b_state);
int block_read_full_page(struct page *page, get_block_fn get_block);
int __block_write_full_page(struct inode *inode, struct page *page, get_block_fn get_block,
                            struct writeback_request *wbc, void (*handler)(struct buffer_head *, int));
int block_write_full_page(struct page *page, get_block_fn get_block, struct writeback_request *wbc);
int nobh_writepage(struct page *page, get_block_fn get_block, struct writeback_request *wbc);
int block_write_begin_common(struct page *page, loff_t pos, unsigned int len, get_block_fn get_block,
                             struct iomap *iomap);
int __block_write_begin(struct page *page, loff_t pos, unsigned int len, get_block_fn get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                      struct page **pagep, get_block_fn get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                    unsigned int copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                      unsigned int copied, struct page *page, void *fsdata);
int block_commit_write(struct page *page, unsigned int from, unsigned int to);
void page_zero_new_buffers(struct page *page, unsigned int from, unsigned int to);
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
                     struct page **pagep, void **fsdata, get_block_fn get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                   unsigned int copied, struct page *page, void *fsdata);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_fn get_block);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
                     unsigned int flags, struct page **pagep, void **fsdata, get_block_fn get_block,
                     loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_fn get_block);
int block_page_mkwrite(struct vm_area_struct *area, struct fault_desc *fault, get_block_fn get_block);
u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_fn get_block);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);

// ---- multi-page I/O ------------------------------------------------------------------------------------

int mpage_readpage(struct page *page, get_block_fn get_block);
void mpage_readahead(struct readahead_request *request, get_block_fn get_block);
int mpage_writepage(struct page *page, get_block_fn get_block, struct writeback_request *wbc);
int mpage_writepages(struct address_space *mapping, struct writeback_request *wbc, get_block_fn get_block);
void page_buffers_clean_all(struct page *page);
void write_next_boundary_block(struct bdev *bdev, u64 block, unsigned int size);

