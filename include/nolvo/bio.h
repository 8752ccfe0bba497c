// Bios: one block I/O operation each (disk and partition, operation,
// starting sector, the pages that hold the data), allocated from bio sets
// that keep a reserve so that writeback can progress when memory is short.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/bvec.h"
#include "nolvo/compiler.h"
#include "nolvo/gfp.h"
#include "nolvo/mempool.h"
#include "nolvo/workqueue.h"

struct bio;
struct bio_set;
struct blkg;
struct gendisk;
struct iov_iter;
struct request_queue;

#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512u

// ---- operations and flags ---------------------------------------------------------------

// Bits 0-7 of op_flags; an odd operation writes.
enum blk_op : u8 {
  REQ_OP_READ = 0,
  REQ_OP_WRITE = 1,
  REQ_OP_FLUSH = 2,
  REQ_OP_DISCARD = 3,
  REQ_OP_SECURE_ERASE = 5,
  REQ_OP_WRITE_SAME = 7,
  REQ_OP_WRITE_ZEROES = 9,
  REQ_OP_ZONE_OPEN = 10,
  REQ_OP_ZONE_CLOSE = 11,
  REQ_OP_ZONE_FINISH = 12,
  REQ_OP_ZONE_APPEND = 13,
  REQ_OP_ZONE_RESET = 15,
  REQ_OP_ZONE_RESET_ALL = 17,
  REQ_OP_SCSI_IN = 32,
  REQ_OP_SCSI_OUT = 33,
  REQ_OP_DRV_IN = 34,
  REQ_OP_DRV_OUT = 35,
  REQ_OP_LAST = 36,
};
#define REQ_OP_MASK 0xffu

// Request flags (bits 8-31 of op_flags).
#define REQ_FAILFAST_DEV (1u << 8)
#define REQ_FAILFAST_TRANSPORT (1u << 9)
#define REQ_FAILFAST_DRIVER (1u << 10)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_SYNC_IO (1u << 11)
#define REQ_META_IO (1u << 12)
#define REQ_PRIO_IO (1u << 13)
#define REQ_NO_MERGE_OP (1u << 14)
#define REQ_IDLE_IO (1u << 15)
#define REQ_FUA_WRITE (1u << 17)
#define REQ_PREFLUSH (1u << 18)
#define REQ_READAHEAD (1u << 19)
#define REQ_BACKGROUND_IO (1u << 20)
#define REQ_NO_WAIT (1u << 21)
#define REQ_CGROUP_PUNT (1u << 22)
#define REQ_NO_UNMAP (1u << 23)
#define REQ_POLLED (1u << 24)
#define REQ_DRIVER_FLAG (1u << 25)
#define REQ_SWAP_IO (1u << 26)

static inline unsigned int op_of(u32 op_flags) { return op_flags & REQ_OP_MASK; }
static inline bool op_is_write(unsigned int op) { return op & 1; }
static inline bool op_is_passthrough(unsigned int op) { return op >= REQ_OP_SCSI_IN && op <= REQ_OP_DRV_OUT; }
static inline bool op_is_discard(unsigned int op) {
  return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE;
}
// Operations whose cursor never walks the biovecs.
static inline bool op_has_no_data_walk(unsigned int op) {
  return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
         op == REQ_OP_WRITE_ZEROES;
}

// state_flags bits; bits 13-15 hold the biovec pool index.
enum bio_state_bit : unsigned int {
  BIO_NO_PAGE_REFS = 0,
  BIO_CLONED = 1,
  BIO_BOUNCED = 2,
  BIO_WORKINGSET_PAGE = 3,
  BIO_QUIET = 4,
  BIO_CHAINED = 5,
  BIO_REFCOUNTED = 6,
  BIO_THROTTLED = 7,
  BIO_TRACE_COMPLETION = 8,
  BIO_CGROUP_COUNTED = 9,
  BIO_QOS_TRACKED = 10,
};
#define BVEC_POOL_SHIFT 13
#define BVEC_POOL_BITS 0xe000u
#define BVEC_POOL_RESERVE 6
#define BVEC_POOL_INVALID 7

// Inline entries of a bio from a set; the largest array a set hands out;
// the most entries of a plainly allocated bio.
#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256
#define BIO_PLAIN_MAX_VECS 1024

// ---- records ------------------------------------------------------------------------------

// A position in a bio: sector, bytes still to do, current biovec and the
// bytes of it already consumed.
struct biovec_cursor {
  u64 sector;
  u32 bytes_left;
  u32 index;
  u32 done_in_vec;
};

typedef void (*bio_end_fn)(struct bio *bio);

struct bio {
  struct bio *list_next;        // in a bio_fifo or a request's chain; empty when submitted
  struct gendisk *disk;
  u32 op_flags;                 // operation | request flags
  u16 state_flags;              // BIO_* bits, pool index in bits 13-15
  u16 io_priority;              // class in bits 13-15
  u16 lifetime_hint;
  u8 status;                    // block status, 0 success
  u8 partition_no;              // 0 = the whole disk
  atomic_t pending_parts;       // completions awaited while chained; starts at 1
  struct biovec_cursor cursor;
  bio_end_fn on_complete;
  void *owner_data;             // the submitter's; a chained child's parent
  struct blkg *cgroup_link;     // charge target (counted)
  u64 issue_stamp;              // bits 0-50 issue time in ns, 51-62 size in sectors
  u16 vec_count;
  u16 vec_capacity;
  atomic_t ref_count;           // consulted only when refcounted
  struct bio_vec *vecs;
  struct bio_set *from_set;
  struct bio_vec inline_vecs[];
};

// Singly linked first-in first-out lists of bios through list_next.
struct bio_fifo {
  struct bio *head;
  struct bio *tail;
};

struct bio_set {
  struct kmem_cache *bio_cache;  // shared by every set with the same element size
  unsigned int lead_room;        // owner's bytes in front of each bio
  struct mempool bio_reserve;
  struct mempool vec_reserve;    // 256-entry arrays; present when asked for
  struct bio_fifo rescue_list;
  struct work_item rescue_work;
  struct workqueue *rescue_queue;  // "bioset", when asked for
};

#define BIOSET_NEED_BVECS 0x1u
#define BIOSET_NEED_RESCUER 0x2u

extern struct bio_set fs_bio_set;

// ---- small accessors -------------------------------------------------------------------------

static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return bio->state_flags & (1u << bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->state_flags |= (u16)(1u << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->state_flags &= (u16)~(1u << bit); }
static inline unsigned int bio_op(const struct bio *bio) { return op_of(bio->op_flags); }
static inline unsigned int bio_pool_index(const struct bio *bio) { return bio->state_flags >> BVEC_POOL_SHIFT; }
static inline unsigned int bio_sectors(const struct bio *bio) { return bio->cursor.bytes_left >> SECTOR_SHIFT; }
static inline u64 bio_end_sector(const struct bio *bio) { return bio->cursor.sector + bio_sectors(bio); }
static inline bool bio_has_data(const struct bio *bio) {
  unsigned int op = bio_op(bio);
  return bio->cursor.bytes_left && op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE &&
         op != REQ_OP_WRITE_ZEROES;
}
static inline bool bio_no_advance_iter(const struct bio *bio) { return op_has_no_data_walk(bio_op(bio)); }
// Takes a reference; the bio is then freed by its last bio_put.
static inline void bio_get(struct bio *bio) {
  bio_set_flag(bio, BIO_REFCOUNTED);
  atomic_inc(&bio->ref_count);
}

static inline void bio_fifo_init(struct bio_fifo *l) { l->head = l->tail = nullptr; }
static inline bool bio_fifo_empty(const struct bio_fifo *l) { return !l->head; }
static inline void bio_fifo_add(struct bio_fifo *l, struct bio *bio) {
  bio->list_next = nullptr;
  if (l->tail)
    l->tail->list_next = bio;
  else
    l->head = bio;
  l->tail = bio;
}
static inline void bio_fifo_merge(struct bio_fifo *l, struct bio_fifo *add) {
  if (!add->head) return;
  if (l->tail)
    l->tail->list_next = add->head;
  else
    l->head = add->head;
  l->tail = add->tail;
}
static inline struct bio *bio_fifo_pop(struct bio_fifo *l) {
  struct bio *bio = l->head;
  if (bio) {
    l->head = bio->list_next;
    if (!l->head) l->tail = nullptr;
    bio->list_next = nullptr;
  }
  return bio;
}

// ---- the current segment -----------------------------------------------------------------------

// The single-page segment at a cursor: page, offset within it and length.
struct bio_page_seg {
  struct page *page;
  unsigned int offset;
  unsigned int len;
};
struct bio_page_seg cursor_page_seg(const struct bio_vec *vecs, const struct biovec_cursor *c);
// The whole (possibly multi-page) rest of the current biovec.
struct bio_vec cursor_mp_seg(const struct bio_vec *vecs, const struct biovec_cursor *c);
// Advances a cursor by n bytes: false (and the warning once) when n
// exceeds what is left.
bool cursor_advance(const struct bio_vec *vecs, struct biovec_cursor *c, unsigned int n);
// The same after the operation's no-data-walk rule.
void bio_cursor_advance(const struct bio *bio, struct biovec_cursor *c, unsigned int n);

// Walks the single-page segments of a bio from its cursor.
#define bio_for_each_page_seg(seg, bio, cur)                                                    \
  for (cur = (bio)->cursor; cur.bytes_left && ((seg) = cursor_page_seg((bio)->vecs, &cur), 1); \
       bio_cursor_advance((bio), &cur, (seg).len))

// ---- allocation and lifetime (bio sets) ----------------------------------------------------------

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
struct bio *bio_alloc_bioset(gfp_t flags, unsigned int nr_vecs, struct bio_set *bs);
static inline struct bio *bio_alloc(gfp_t flags, unsigned int nr_vecs) {
  return bio_alloc_bioset(flags, nr_vecs, &fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t flags, unsigned int nr_vecs) {
  return bio_alloc_bioset(flags, nr_vecs, nullptr);
}
void bio_uninit(struct bio *bio);
void bio_reset(struct bio *bio);
void bio_put(struct bio *bio);
void bio_release_memory(struct bio *bio);
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int lead_room, unsigned int flags);
int bioset_init_from_src(struct bio_set *bs, struct bio_set *src);
void bioset_exit(struct bio_set *bs);
int biovec_pool_init(struct mempool *pool, int pool_entries);
unsigned int biovec_pool_capacity(unsigned int idx);

// ---- building ------------------------------------------------------------------------------------

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
bool __bio_try_merge_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off,
                          bool *same_page);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset);
int bio_add_page_bounded(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                         unsigned int offset, unsigned int max_sectors, bool *same_page);
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter);
void bio_release_pages(struct bio *bio, bool mark_dirty);
void bio_free_pages(struct bio *bio);
void bio_dirty_all_pages(struct bio *bio);
void bio_redirty_pages_and_put(struct bio *bio);

// ---- cloning, splitting, position -------------------------------------------------------------------

void __bio_clone_fast(struct bio *bio, struct bio *src);
struct bio *bio_clone_fast(struct bio *src, gfp_t flags, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t flags, struct bio_set *bs);
void bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, int offset, int size);
void bio_cut_to_size(struct bio *bio, unsigned int new_size);
void bio_shorten(struct bio *bio, unsigned int new_size);
void bio_clip_to_device_end(struct bio *bio);
void zero_fill_bio_iter(struct bio *bio, struct biovec_cursor cursor);
static inline void zero_fill_bio(struct bio *bio) { zero_fill_bio_iter(bio, bio->cursor); }
void bio_copy_data_iter(struct bio *dst, struct biovec_cursor *dst_iter, struct bio *src,
                        struct biovec_cursor *src_iter);
void bio_copy_data(struct bio *dst, struct bio *src);
void bio_list_copy_data(struct bio *dst, struct bio *src);
// Renews the issue stamp from the current time and the bio's size.
void bio_issue_stamp_renew(struct bio *bio);

// ---- completion -------------------------------------------------------------------------------------

void bio_endio(struct bio *bio);
void bio_chain_done(struct bio *bio);
void bio_chain(struct bio *bio, struct bio *parent);
int submit_bio_wait(struct bio *bio);
// "NAME" or "NAMEpN"; the buffer holds at least BDEVNAME_SIZE bytes.
#define BDEVNAME_SIZE 32
const char *bio_devname(struct bio *bio, char *buf);

static inline void bio_io_error(struct bio *bio) {
  bio->status = 10;
  bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio) {
  bio_set_flag(bio, BIO_QUIET);
  bio->status = 12;
  bio_endio(bio);
}

// Calls fn(page, offset in page, length) for every page range of an ended
// bio: a vector may span several physically contiguous pages.
template <typename Fn> void bio_for_each_page_range(struct bio *bio, Fn fn) {
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    const struct bio_vec &bv = bio->vecs[i];
    unsigned int off = bv.bv_offset, left = bv.bv_len;
    while (left) {
      struct page *page = bv.bv_page + (off >> PAGE_SHIFT);
      unsigned int poff = off & (PAGE_SIZE - 1);
      unsigned int n = left < PAGE_SIZE - poff ? left : (unsigned int)(PAGE_SIZE - poff);
      fn(page, poff, n);
      off += n;
      left -= n;
    }
  }
}
