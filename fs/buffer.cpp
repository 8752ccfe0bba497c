// The buffer cache: buffer heads and the rings of a page, the 16-entry
// list of recently looked-up buffers in front of the device's page cache,
// creation of missing blocks, single-block reads and writes with their
// completion handlers, dirtying, the per-inode lists of associated
// buffers, the release of a page's buffers and the obsolete bdflush call.
//
// One processor, no kernel preemption: the lookup list has no lock (it is
// only touched in task context with interrupts on, and emptied with them
// off); the mapping's private lock costs nothing here but keeps its order
// (page lock, then private lock).  Page-level completions decide with
// interrupts off whether they handle the last buffer of their page.
#include "nolvo/buffer_head.h"

#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/errseq.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait_bit.h"
#include "nolvo/writeback.h"
#include "nolvo/x86/ptrace.h"
#include "../mm/internal.h"
#include "../startup/boot_services.h"

// Both lookup and installation scan the whole list in the worst case, so a larger value lengthens
// each miss.
#define BH_LRU_SIZE 16

struct buffer_head_counts buffer_head_count;
unsigned int buffer_heads_max;
// Recomputed only now and then by recalc_bh_state, so it can lag behind the live count.
int buffer_heads_over_max;

namespace {

// Created by buffer_head_cache_setup, which must run before the first alloc_buffer_head.
struct kmem_cache *bh_cachep;
// Slot 0 the most recently looked-up buffer; each holds a reference.
struct buffer_head *bh_lru[BH_LRU_SIZE];

void recalc_bh_state(void) {
  // The old value is compared, so 4096 calls return early and the next one, which sees 4096, does
  // the comparison. Allocations and frees both count as calls.
  if (buffer_head_count.ops_since_check++ <= 4095) return;
  buffer_head_count.ops_since_check = 0;
  buffer_heads_over_max = buffer_head_count.live > buffer_heads_max;
}

// Works for both forms that set_bh_page stores: the low bits of a lowmem address and the bare
// offset of a highmem page are the same offset within the page.
inline unsigned long bh_offset(const struct buffer_head *bh) { return (unsigned long)bh->b_bytes & ~PAGE_MASK; }

DEFINE_RATELIMIT_RECORD(buffer_io_error_rs, 5 * HZ, 10);

void buffer_io_error(struct buffer_head *bh, const char *msg) {
  // The quiet bit is set by bh_bio_end_io before the completion handler runs, which is how a quiet
  // bio suppresses this message.
  if (test_bit(BH_Quiet, &bh->b_state)) return;
  if (__ratelimit(&buffer_io_error_rs))
    printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_device,
           (unsigned long long)bh->b_blocknr, msg);
}

// Counterpart of attach_page_buffers: the final put_page returns the reference taken there. The
// records themselves are not freed here.
void detach_page_buffers(struct page *page) {
  ClearPagePrivate(page);
  page->private_data = 0;
  put_page(page);
}

} // namespace

// ---- records and rings -------------------------------------------------------------------------

struct buffer_head *alloc_buffer_head(gfp_t gfp) {
  auto *bh = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp);
  if (bh) {
    // Needed although the record is zeroed: an empty list head points to itself, and
    // free_buffer_head insists on list_empty.
    INIT_LIST_HEAD(&bh->b_assoc_link);
    buffer_head_count.live++;
    recalc_bh_state();
  }
  return bh;
}

void free_buffer_head(struct buffer_head *bh) {
  // A record freed while still on an inode's list would leave that list pointing into freed
  // memory.
  BUG_ON(!list_empty(&bh->b_assoc_link));
  kmem_cache_free(bh_cachep, bh);
  buffer_head_count.live--;
  recalc_bh_state();
}

// Stores where the data lies. A highmem page has no permanent kernel address, so b_bytes then
// holds just the offset and must not be dereferenced.
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset) {
  bh->b_host_page = page;
  BUG_ON(offset >= PAGE_SIZE);
  if (PageHighMem(page))
    bh->b_bytes = (char *)offset;
  else
    bh->b_bytes = (char *)lowmem_page_address(page) + offset;
}

// Returns a chain ended by null, not a ring; callers join the ends before attaching it. With retry
// set, the allocation flags forbid failure, and the callers here rely on that by not testing for
// null.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry) {
  gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
  if (retry) gfp |= __GFP_NOFAIL;
  struct buffer_head *head = nullptr;
  long offset = (long)PAGE_SIZE;
  // Runs from the end of the page down, so the chain comes out in ascending order. Example with
  // 4096-byte pages and size 1024: offsets 3072, 2048, 1024 and 0 are each put in front, leaving
  // offset 0 as head. The offset is signed so that the next step, -1024, ends the loop.
  while ((offset -= (long)size) >= 0) {
    struct buffer_head *bh = alloc_buffer_head(gfp);
    if (!bh) goto no_grow;
    bh->b_page_next = head;
    // All ones marks a number not assigned yet.
    bh->b_blocknr = ~0ull;
    head = bh;
    bh->b_size = (u32)size;
    set_bh_page(bh, page, (unsigned long)offset);
  }
  return head;
no_grow:
  while (head) {
    struct buffer_head *bh = head;
    head = head->b_page_next;
    free_buffer_head(bh);
  }
  return nullptr;
}

void attach_page_buffers(struct page *page, struct buffer_head *head) {
  // The buffers pin their page; detach_page_buffers lets it go.
  get_page(page);
  page->private_data = (unsigned long)head;
  SetPagePrivate(page);
}

// Gives a page a full ring of buffers whose flags agree with the page's own.
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state) {
  struct buffer_head *head = alloc_page_buffers(page, blocksize, true);
  struct buffer_head *bh = head, *tail = nullptr;
  do {
    bh->b_state |= b_state;
    tail = bh;
    bh = bh->b_page_next;
  } while (bh);
  // Closes the chain into the ring that the walks over a page's buffers depend on.
  tail->b_page_next = head;
  struct address_space *mapping = page->mapping;
  // Held from copying the page's flags until the ring is attached, so __set_page_dirty_buffers,
  // which takes the same lock, cannot dirty the page in between and miss these buffers.
  if (mapping) spin_lock(&mapping->private_lock);
  if (PageUptodate(page) || PageDirty(page)) {
    bh = head;
    do {
      if (PageDirty(page)) set_buffer_dirty(bh);
      if (PageUptodate(page)) set_buffer_uptodate(bh);
      bh = bh->b_page_next;
    } while (bh != head);
  }
  attach_page_buffers(page, head);
  if (mapping) spin_unlock(&mapping->private_lock);
}

// ---- locking and references --------------------------------------------------------------------

void __lock_buffer(struct buffer_head *bh) {
  out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh) {
  clear_bit(BH_Lock, &bh->b_state);
  // The cleared bit must be visible before the wake-up looks for sleepers; otherwise a task just
  // going to sleep could be missed.
  smp_mb__after_atomic();
  wake_up_bit(&bh->b_state, BH_Lock);
}

// Waits for the bit to clear without taking it, so the buffer may be locked again by the time this
// returns.
void __wait_on_buffer(struct buffer_head *bh) {
  out_of_line_wait_on_bit(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void touch_buffer(struct buffer_head *bh) { mark_page_accessed(bh->b_host_page); }

void __brelse(struct buffer_head *bh) {
  // A count of 0 is left alone with a warning, as decreasing it would wrap the count and keep the
  // buffer busy.
  if (atomic_read(&bh->b_refs)) {
    put_bh(bh);
    return;
  }
  WARN(true, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

namespace {

void remove_assoc_queue(struct buffer_head *bh) {
  // Leaves the link as an empty list, so it can be tested, added again or freed. The list and
  // b_assoc_mapping change together: the pointer is null exactly when the buffer is on no list.
  list_del_init(&bh->b_assoc_link);
  WARN_ON(!bh->b_assoc_mapping);
  bh->b_assoc_mapping = nullptr;
}

} // namespace

// Drops a reference and discards the contents as well: with the dirty bit cleared, the buffer is
// no longer due for writing, and the inode's list stops tracking it.
void __bforget(struct buffer_head *bh) {
  clear_buffer_dirty(bh);
  if (bh->b_assoc_mapping) {
    struct address_space *buffer_mapping = bh->b_host_page->mapping;
    spin_lock(&buffer_mapping->private_lock);
    list_del_init(&bh->b_assoc_link);
    bh->b_assoc_mapping = nullptr;
    spin_unlock(&buffer_mapping->private_lock);
  }
  __brelse(bh);
}

// ---- the lookup list ------------------------------------------------------------------------------

namespace {

// Carries the buffer into slot 0, each displaced entry one slot down; the
// entry pushed off the end loses the list's reference.
void bh_lru_install(struct buffer_head *bh) {
  // The scan is not protected against interrupts, and the list is emptied with them off, so
  // callers must come with interrupts on.
  BUG_ON(irqs_disabled());
  struct buffer_head *evictee = bh;
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    struct buffer_head *tmp = bh_lru[i];
    bh_lru[i] = evictee;
    evictee = tmp;
    // The buffer was listed already and has only moved. Example: installing C into A, B, C puts C
    // in slot 0, A in slot 1 and B in slot 2, then meets C again and stops; the list's existing
    // reference still covers it.
    if (evictee == bh) return;
  }
  // Newly listed, so the list takes its own reference. The evictee is null while the list still
  // has room.
  get_bh(bh);
  brelse(evictee);
}

// A hit moves to slot 0 and the entries before it shift down by one. The caller gets a reference
// of its own besides the one the list keeps.
struct buffer_head *lookup_bh_lru(struct bdev *bdev, u64 block, unsigned int size) {
  BUG_ON(irqs_disabled());
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    struct buffer_head *bh = bh_lru[i];
    if (bh && bh->b_blocknr == block && bh->b_device == bdev && bh->b_size == size) {
      // Example: a hit in slot 3 moves slots 2, 1 and 0 into 3, 2 and 1, overwriting just the slot
      // that bh came from.
      for (; i; i--) bh_lru[i] = bh_lru[i - 1];
      bh_lru[0] = bh;
      get_bh(bh);
      return bh;
    }
  }
  return nullptr;
}

struct ratelimit_record slow_lookup_rs = RATELIMIT_RECORD_INIT_FLAGS(HZ, 1, RATELIMIT_MSG_ON_RELEASE);

// The device's page of the block, searched by block number alone.
struct buffer_head *find_get_block_slow(struct bdev *bdev, u64 block) {
  struct inode *bd_inode = bdev->bd_host_inode;
  struct address_space *bd_mapping = bd_inode->i_mapping;
  // Uses the device's own block size, not the caller's. Example: with 4096-byte pages and
  // 1024-byte blocks the shift is 2, so block 13 lies in page 3.
  u64 index64 = block >> (PAGE_SHIFT - bd_inode->i_blkbits);
  // Page indexes have 32 bits here; a larger one would be cut off by the cast and find the wrong
  // page.
  if (index64 > 0xffffffffull) return nullptr;
  struct page *page = pagecache_get_page(bd_mapping, (unsigned long)index64, FIND_ACCESSED, 0);
  if (!page) return nullptr;
  struct buffer_head *ret = nullptr;
  // The page is not locked, so this lock is what keeps try_to_free_buffers from taking the ring
  // apart during the walk. The reference is taken before it is released.
  spin_lock(&bd_mapping->private_lock);
  if (page_has_buffers(page)) {
    struct buffer_head *head = page_buffers(page), *bh = head;
    bool all_mapped = true;
    do {
      if (!buffer_mapped(bh)) {
        all_mapped = false;
      } else if (bh->b_blocknr == block) {
        ret = bh;
        get_bh(bh);
        break;
      }
      bh = bh->b_page_next;
    } while (bh != head);
    // An unmapped buffer explains a miss, so the message appears only if the page's buffers are
    // all mapped and none has the number.
    if (!ret && all_mapped && __ratelimit(&slow_lookup_rs))
      printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, b_size=%zu, device %pg "
             "blocksize: %d\n",
             (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state, (size_t)head->b_size,
             bdev, 1 << bd_inode->i_blkbits);
  }
  spin_unlock(&bd_mapping->private_lock);
  put_page(page);
  return ret;
}

} // namespace

// Returns a referenced buffer or null and never creates one. A miss in the list goes to the page
// cache, and what is found there is installed for the next lookup.
struct buffer_head *__find_get_block(struct bdev *bdev, u64 block, unsigned int size) {
  struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
  if (!bh) {
    bh = find_get_block_slow(bdev, block);
    if (bh) bh_lru_install(bh);
  } else {
    // Needed only on a list hit: the slow path already marks the page accessed through
    // FIND_ACCESSED.
    touch_buffer(bh);
  }
  return bh;
}

void invalidate_bh_lrus(void) {
  unsigned long flags;
  // Interrupts stay off for the whole sweep, so a release and the clearing of its slot are never
  // seen half done.
  local_irq_save(flags);
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    brelse(bh_lru[i]);
    bh_lru[i] = nullptr;
  }
  local_irq_restore(flags);
}

unsigned int bh_lru_count(void) {
  unsigned int n = 0;
  for (int i = 0; i < BH_LRU_SIZE; i++) n += bh_lru[i] != nullptr;
  return n;
}

// Takes no reference; the answer holds only until the next lookup or installation reorders the
// list.
int bh_lru_slot_of(struct buffer_head *bh) {
  for (int i = 0; i < BH_LRU_SIZE; i++)
    if (bh_lru[i] == bh) return i;
  return -1;
}

// ---- creation -------------------------------------------------------------------------------------

namespace {

// The first block past the device end at this size: all ones for a device of size 0.
u64 blkdev_max_block(struct bdev *bdev, unsigned int size) {
  loff_t sz = i_size_read(bdev->bd_host_inode);
  // An empty size gives no limit, so the range checks that use this value let block numbers pass.
  if (!sz) return ~0ull;
  // Rounds down, so a partial block at the end is out of range. Example: 10000 bytes at size 4096
  // give 2, and blocks 0 and 1 are valid.
  return (u64)sz >> blksize_bits(size);
}

// Gives the unmapped buffers of a device page their device and numbers.
u64 init_page_buffers(struct page *page, struct bdev *bdev, u64 block, unsigned int size) {
  struct buffer_head *head = page_buffers(page), *bh = head;
  bool uptodate = PageUptodate(page);
  u64 end_block = blkdev_max_block(bdev, size);
  do {
    // Buffers already mapped keep their state, which may include data in flight, but the number
    // still advances past them.
    if (!buffer_mapped(bh)) {
      bh->b_done = nullptr;
      bh->b_owner_data = nullptr;
      bh->b_device = bdev;
      bh->b_blocknr = block;
      if (uptodate) set_buffer_uptodate(bh);
      // A page can reach past the end of the device; its buffers beyond the end stay unmapped, and
      // the page search then skips them.
      if (block < end_block) set_buffer_mapped(bh);
    }
    block++;
    bh = bh->b_page_next;
  } while (bh != head);
  return end_block;
}

// 1 when the block's page now has buffers of this size, 0 to retry
// (buffers of another size are still busy), -ENXIO past the end.
int grow_dev_page(struct bdev *bdev, u64 block, unsigned long index, unsigned int size, unsigned int sizebits,
                  gfp_t gfp) {
  struct inode *inode = bdev->bd_host_inode;
  // Without __GFP_FS, memory reclaim cannot call back into a file system that may hold locks while
  // it asks for this block.
  gfp_t gfp_mask = mapping_gfp_constraint(inode->i_mapping, ~__GFP_FS) | gfp | __GFP_NOFAIL;
  struct page *page = find_or_create_page(inode->i_mapping, index, gfp_mask);
  if (!page) return -ENOMEM;
  BUG_ON(!PageLocked(page));
  int ret = 0;
  u64 end_block;
  if (page_has_buffers(page)) {
    struct buffer_head *bh = page_buffers(page);
    if (bh->b_size == size) {
      // The widening comes before the shift, since the block number may need more than the 32 bits
      // of the index.
      end_block = init_page_buffers(page, bdev, (u64)index << sizebits, size);
      goto done;
    }
    // The ring has another block size and has to go first. If one of its buffers is in use, ret is
    // still 0 and the caller tries again later.
    if (!try_to_free_buffers(page)) goto failed;
  }
  {
    struct buffer_head *head = alloc_page_buffers(page, size, true), *bh = head, *tail = nullptr;
    do {
      tail = bh;
      bh = bh->b_page_next;
    } while (bh);
    tail->b_page_next = head;
    // Attaching and numbering happen under one hold of the lock, so a search that takes it never
    // sees the new ring without its block numbers.
    spin_lock(&inode->i_mapping->private_lock);
    attach_page_buffers(page, head);
    end_block = init_page_buffers(page, bdev, (u64)index << sizebits, size);
    spin_unlock(&inode->i_mapping->private_lock);
  }
done:
  ret = block < end_block ? 1 : -ENXIO;
failed:
  unlock_page(page);
  put_page(page);
  return ret;
}

// Finds the page for the block from the caller's size. Example: size 1024 with 4096-byte pages
// gives sizebits 2, so block 13 goes to page 3, whose first block is 12.
int grow_buffers(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp) {
  unsigned int sizebits = 0;
  while ((size << sizebits) < PAGE_SIZE) sizebits++;
  u64 index = block >> sizebits;
  if (index > 0xffffffffull) {
    printk(KERN_ERR "%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
           (unsigned long long)block, bdev);
    return -EIO;
  }
  return grow_dev_page(bdev, block, (unsigned long)index, size, sizebits, gfp);
}

// How often creation grows the device cache before it gives up: buffers of
// another size that stay busy keep the page (creation waits a tick for
// them each time), and a size that differs from the device's block size
// lets the page search miss the buffers it just made.
constexpr int GROW_RETRIES = 100;

struct buffer_head *getblk_slow(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp) {
  unsigned int lbs = bdev_logical_block_size(bdev);
  // Blocks smaller than 512 bytes or larger than a page are refused, as is a size that is not a
  // multiple of the logical block size.
  if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
    printk(KERN_ERR "getblk(): invalid block size %d requested\n", (int)size);
    printk(KERN_ERR "logical block size: %d\n", (int)lbs);
    dump_stack();
    return nullptr;
  }
  // Each round looks the block up first and grows the cache only on a miss. That makes up to 100
  // growths and one last lookup before the warning.
  for (int tries = 0;; tries++) {
    struct buffer_head *bh = __find_get_block(bdev, block, size);
    if (bh) return bh;
    if (tries >= GROW_RETRIES) {
      WARN(1, "getblk(): block %llu of %pg stays out of reach (buffers of another size in its page)\n",
                (unsigned long long)block, bdev);
      return nullptr;
    }
    int ret = grow_buffers(bdev, block, size, gfp);
    // Out of range or out of memory: another round would not help.
    if (ret < 0) return nullptr;
    // The page holds busy buffers of another size: give their users a moment.
    if (ret == 0) schedule_timeout_uninterruptible(1);
  }
}

} // namespace

// Returns the buffer with a reference, or null. Its contents may not be valid yet; __bread_gfp is
// the call that also reads them.
struct buffer_head *__getblk_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp) {
  struct buffer_head *bh = __find_get_block(bdev, block, size);
  if (!bh) bh = getblk_slow(bdev, block, size, gfp);
  return bh;
}

struct buffer_head *sb_getblk(struct super_block *sb, u64 block) {
  return __getblk_gfp(sb->s_bdev, block, (unsigned int)sb->s_blocksize, __GFP_MOVABLE);
}

struct buffer_head *sb_find_get_block(struct super_block *sb, u64 block) {
  return __find_get_block(sb->s_bdev, block, (unsigned int)sb->s_blocksize);
}

// ---- reading ---------------------------------------------------------------------------------------

struct buffer_head *__bread_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp) {
  struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
  if (!bh || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  // Checked again under the lock, because another reader may have finished the same block while
  // this one waited.
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return bh;
  }
  // This reference belongs to the I/O: end_buffer_read_sync drops it, and the caller's own stays.
  get_bh(bh);
  bh->b_done = end_buffer_read_sync;
  submit_bh(REQ_OP_READ, 0, bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh)) return bh;
  brelse(bh);
  return nullptr;
}

struct buffer_head *sb_bread(struct super_block *sb, u64 block) {
  return __bread_gfp(sb->s_bdev, block, (unsigned int)sb->s_blocksize, __GFP_MOVABLE);
}

// Starts a read and does not wait. The reference can go at once because ll_rw_block takes another
// for the I/O.
void __breadahead_gfp(struct bdev *bdev, u64 block, unsigned int size, gfp_t gfp) {
  struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
  if (!bh) return;
  ll_rw_block(REQ_OP_READ, REQ_READAHEAD, 1, &bh);
  brelse(bh);
}

void __breadahead(struct bdev *bdev, u64 block, unsigned int size) {
  __breadahead_gfp(bdev, block, size, __GFP_MOVABLE);
}

// Returns 1 with the buffer valid and unlocked, or 0 with the lock held, ready for bh_submit_read.
// The caller must unlock or submit in the second case.
int bh_uptodate_or_lock(struct buffer_head *bh) {
  if (!buffer_uptodate(bh)) {
    lock_buffer(bh);
    if (!buffer_uptodate(bh)) return 0;
    unlock_buffer(bh);
  }
  return 1;
}

// Takes over the caller's lock: it is released here if the data is already valid, otherwise by the
// read's completion.
int bh_submit_read(struct buffer_head *bh) {
  BUG_ON(!buffer_locked(bh));
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  get_bh(bh);
  bh->b_done = end_buffer_read_sync;
  submit_bh(REQ_OP_READ, 0, bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

// ---- submission -----------------------------------------------------------------------------------

namespace {

void bh_bio_end_io(struct bio *bio) {
  auto *bh = (struct buffer_head *)bio->owner_data;
  // Has to come before the handler, which may print the error and may also drop the last reference
  // to bh.
  if (bio_flagged(bio, BIO_QUIET)) set_bit(BH_Quiet, &bh->b_state);
  bh->b_done(bh, !bio->status);
  bio_put(bio);
}

} // namespace

// The buffer must be locked, mapped and have its handler set; the handler unlocks it later. The
// return value is 0 throughout, and I/O errors arrive through b_done instead.
int submit_bh_wbc(unsigned int op, unsigned int op_flags, struct buffer_head *bh, u16 write_hint,
                  struct writeback_request *wbc) {
  BUG_ON(!buffer_locked(bh));
  BUG_ON(!buffer_mapped(bh));
  BUG_ON(!bh->b_done);
  BUG_ON(buffer_delay(bh));
  BUG_ON(buffer_unwritten(bh));
  // A new write wipes the error mark of an earlier one, so that the mark speaks for the latest
  // attempt. A buffer submitted for the first time has no earlier attempt to forget.
  if (test_set_buffer_req(bh) && op == REQ_OP_WRITE) clear_buffer_write_io_error(bh);
  // Called during writeback too, so the allocation must not start I/O of its own to find memory.
  struct bio *bio = bio_alloc(GFP_NOIO, 1);
  // Converts blocks to 512-byte sectors. Example: block 5 of size 4096 starts at sector 5 * 8 =
  // 40.
  bio->cursor.sector = bh->b_blocknr * (bh->b_size >> SECTOR_SHIFT);
  struct bdev *bdev = bh->b_device;
  // The throttling mark applies to one disk, so it is cleared when the bio is aimed at a different
  // one.
  if (bio->disk != bdev->bd_gendisk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
  bio->lifetime_hint = write_hint;
  bio_add_page(bio, bh->b_host_page, bh->b_size, (unsigned int)bh_offset(bh));
  BUG_ON(bio->cursor.bytes_left != bh->b_size);
  bio->on_complete = bh_bio_end_io;
  bio->owner_data = bh;
  if (wbc) {
    wbc_init_bio(wbc, bio);
    wbc_account_cgroup_owner(wbc, bh->b_host_page, bh->b_size);
  }
  if (buffer_meta(bh)) op_flags |= REQ_META_IO;
  if (buffer_prio(bh)) op_flags |= REQ_PRIO_IO;
  bio->op_flags = op | op_flags;
  // For a last block that straddles the end of the device; it needs the disk, the sector and the
  // length filled in above.
  bio_clip_to_device_end(bio);
  submit_bio(bio);
  return 0;
}

int submit_bh(unsigned int op, unsigned int op_flags, struct buffer_head *bh) {
  return submit_bh_wbc(op, op_flags, bh, 0, nullptr);
}

// Starts I/O on several buffers without waiting. A buffer locked by someone else is skipped, so
// the caller cannot conclude that its present contents were written.
void ll_rw_block(unsigned int op, unsigned int op_flags, int nr, struct buffer_head *bhs[]) {
  for (int i = 0; i < nr; i++) {
    struct buffer_head *bh = bhs[i];
    if (!trylock_buffer(bh)) continue;
    if (op == REQ_OP_WRITE) {
      if (test_clear_buffer_dirty(bh)) {
        bh->b_done = end_buffer_write_sync;
        get_bh(bh);
        submit_bh(op, op_flags, bh);
        continue;
      }
    } else if (!buffer_uptodate(bh)) {
      bh->b_done = end_buffer_read_sync;
      get_bh(bh);
      submit_bh(op, op_flags, bh);
      continue;
    }
    // Reached when there was nothing to do: a clean buffer for a write, a valid one for a read.
    // Submitted buffers are unlocked by their handlers.
    unlock_buffer(bh);
  }
}

// Unlike ll_rw_block, waits for the lock, so changes made during an earlier write are not passed
// over. It does not wait for its own write to end.
void write_dirty_buffer(struct buffer_head *bh, unsigned int op_flags) {
  lock_buffer(bh);
  // The dirty bit is cleared before submission, so a change made while the write runs sets it
  // again and leads to another write.
  if (!test_clear_buffer_dirty(bh)) {
    unlock_buffer(bh);
    return;
  }
  bh->b_done = end_buffer_write_sync;
  get_bh(bh);
  submit_bh(REQ_OP_WRITE, op_flags, bh);
}

// Writes the buffer and waits for the result. The caller needs a reference of its own, because the
// I/O's reference is gone once the write completes.
int __sync_dirty_buffer(struct buffer_head *bh, unsigned int op_flags) {
  WARN_ON(atomic_read(&bh->b_refs) < 1);
  lock_buffer(bh);
  if (!test_clear_buffer_dirty(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  // submit_bh_wbc would BUG on an unmapped buffer, so this is turned into an error first.
  if (!buffer_mapped(bh)) {
    unlock_buffer(bh);
    return -EIO;
  }
  get_bh(bh);
  bh->b_done = end_buffer_write_sync;
  int ret = submit_bh(REQ_OP_WRITE, op_flags, bh);
  wait_on_buffer(bh);
  // The handler reports a failure by clearing the uptodate bit, which is the only trace of it
  // visible here.
  if (!ret && !buffer_uptodate(bh)) ret = -EIO;
  return ret;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC_IO); }

// ---- completion -----------------------------------------------------------------------------------

void end_buffer_read_unattached(struct buffer_head *bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate) {
  end_buffer_read_unattached(bh, uptodate);
  // Last, because bh may be freed once this reference is gone.
  put_bh(bh);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost sync page write");
    // Records the error on the mappings and the super block too, since the buffer may be gone
    // before anyone asks.
    mark_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

// Completion of one buffer in a page-wide read. The last buffer to finish unlocks the page; the
// page becomes valid only if its buffers are all valid and no error was marked.
void end_buffer_page_read(struct buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_read(bh));
  struct page *page = bh->b_host_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    clear_buffer_uptodate(bh);
    buffer_io_error(bh, ", async page read");
    SetPageError(page);
  }
  bool page_uptodate = true;
  unsigned long flags;
  // Clearing this buffer's mark and scanning the others must be one step. Otherwise two
  // completions could both find themselves last and unlock the page twice. Example with four
  // buffers: the first three each still see a marked one and return, the fourth sees none.
  local_irq_save(flags);
  clear_buffer_async_read(bh);
  unlock_buffer(bh);
  struct buffer_head *tmp = bh;
  do {
    if (!buffer_uptodate(tmp)) page_uptodate = false;
    if (buffer_async_read(tmp)) {
      BUG_ON(!buffer_locked(tmp));
      local_irq_restore(flags);
      return;
    }
    tmp = tmp->b_page_next;
  } while (tmp != bh);
  local_irq_restore(flags);
  if (page_uptodate && !PageError(page)) SetPageUptodate(page);
  unlock_page(page);
}

// Write counterpart of end_buffer_page_read, with the same rule for the last buffer; that one ends
// the page's writeback instead of unlocking the page.
void end_buffer_async_write(struct buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_write(bh));
  struct page *page = bh->b_host_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost async page write");
    mark_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
    SetPageError(page);
  }
  unsigned long flags;
  local_irq_save(flags);
  clear_buffer_async_write(bh);
  unlock_buffer(bh);
  // Starts after bh, whose own mark was just cleared. A page with a single buffer skips the loop
  // and ends writeback directly.
  for (struct buffer_head *tmp = bh->b_page_next; tmp != bh; tmp = tmp->b_page_next) {
    if (buffer_async_write(tmp)) {
      BUG_ON(!buffer_locked(tmp));
      local_irq_restore(flags);
      return;
    }
  }
  local_irq_restore(flags);
  end_page_writeback(page);
}

// Sets the handler and the mark together, because end_buffer_async_write BUGs on a buffer without
// the mark.
void mark_buffer_async_write(struct buffer_head *bh) {
  bh->b_done = end_buffer_async_write;
  set_buffer_async_write(bh);
}

void mark_buffer_write_io_error(struct buffer_head *bh) {
  set_buffer_write_io_error(bh);
  if (bh->b_host_page && bh->b_host_page->mapping) mapping_set_error(bh->b_host_page->mapping, -EIO);
  // The second mapping belongs to the inode whose list holds the buffer, so a sync of that file
  // can learn of the error as well as the device can.
  if (bh->b_assoc_mapping) mapping_set_error(bh->b_assoc_mapping, -EIO);
  struct super_block *sb = bh->b_device ? READ_ONCE(bh->b_device->bd_mounted_sb) : nullptr;
  if (sb) errseq_set(&sb->s_wb_err, -EIO);
}

// ---- dirtying ---------------------------------------------------------------------------------------

void __set_page_dirty(struct page *page, struct address_space *mapping, int warn) {
  unsigned long flags;
  xa_lock_irqsave(&mapping->pages, flags);
  // A page truncated meanwhile has lost its mapping.
  if (page->mapping) {
    WARN_ON_ONCE(warn && !PageUptodate(page));
    page_dirty_account(page, mapping);
    __xa_set_mark(&mapping->pages, page->index, PAGECACHE_TAG_DIRTY);
  }
  xa_unlock_irqrestore(&mapping->pages, flags);
}

// Carries dirtiness upwards: buffer, page, page tree tag, inode. Each level is touched only if the
// one below was newly dirtied, so repeated calls are cheap.
void mark_buffer_dirty(struct buffer_head *bh) {
  WARN_ON_ONCE(!buffer_uptodate(bh));
  if (buffer_dirty(bh)) return;
  if (test_set_buffer_dirty(bh)) return;
  struct page *page = bh->b_host_page;
  struct address_space *mapping = nullptr;
  lock_page_memcg(page);
  if (!test_and_set_bit(PG_dirty, &page->flags)) {
    mapping = page_mapping(page);
    // Passes warn as 0, as a page can rightly be dirty through one valid buffer while its other
    // buffers were never read.
    if (mapping) __set_page_dirty(page, mapping, 0);
  }
  unlock_page_memcg(page);
  if (mapping && mapping->host) __mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
}

// Dirties from the page downwards, so its buffers all become dirty. Returns 1 if the page was
// clean before, else 0.
int __set_page_dirty_buffers(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (!mapping) return !test_and_set_bit(PG_dirty, &page->flags);
  // Buffers are dirtied before the page flag, so writeback does not meet a dirty page with clean
  // buffers. The lock is kept until the flag is set, which stops try_to_free_buffers from dropping
  // the ring in between.
  spin_lock(&mapping->private_lock);
  if (page_has_buffers(page)) {
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
      set_buffer_dirty(bh);
      bh = bh->b_page_next;
    } while (bh != head);
  }
  lock_page_memcg(page);
  int newly_dirty = !test_and_set_bit(PG_dirty, &page->flags);
  spin_unlock(&mapping->private_lock);
  if (newly_dirty) __set_page_dirty(page, mapping, 1);
  unlock_page_memcg(page);
  if (newly_dirty && mapping->host) __mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
  return newly_dirty;
}

// ---- associated buffers ---------------------------------------------------------------------------

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode) {
  struct address_space *mapping = inode->i_mapping;
  struct address_space *buffer_mapping = bh->b_host_page->mapping;
  mark_buffer_dirty(bh);
  // Remembers whose private_lock guards the list. One inode's buffers must come from a single
  // mapping, since one lock covers the whole list.
  if (!mapping->private_data)
    mapping->private_data = buffer_mapping;
  else
    BUG_ON(mapping->private_data != buffer_mapping);
  // A buffer already on a list stays where it is, even if that list belongs to another inode.
  if (!bh->b_assoc_mapping) {
    spin_lock(&buffer_mapping->private_lock);
    list_move_tail(&bh->b_assoc_link, &mapping->private_list);
    bh->b_assoc_mapping = mapping;
    spin_unlock(&buffer_mapping->private_lock);
  }
}

namespace {

inline struct buffer_head *assoc_entry(struct list_head *link) {
  return container_of(link, struct buffer_head, b_assoc_link);
}

// Waits for every locked buffer left on the list: 0 or -EIO.
int wait_locked_assoc_buffers(spinlock_t *lock, struct list_head *list) {
  int err = 0;
  spin_lock(lock);
repeat:
  // Scans from the tail. After each wait the scan starts over, because the list may have changed
  // while the lock was released; it ends with a full pass that finds no locked buffer.
  for (struct list_head *p = list->prev; p != list; p = p->prev) {
    struct buffer_head *bh = assoc_entry(p);
    if (buffer_locked(bh)) {
      get_bh(bh);
      spin_unlock(lock);
      wait_on_buffer(bh);
      if (!buffer_uptodate(bh)) err = -EIO;
      brelse(bh);
      spin_lock(lock);
      goto repeat;
    }
  }
  spin_unlock(lock);
  return err;
}

// Works in two passes: the first starts the writes and moves the buffers to a private list, the
// second waits for them. New buffers dirtied on the inode meanwhile do not extend the wait.
int fsync_buffers_list(spinlock_t *lock, struct list_head *list) {
  LIST_HEAD(tmp);
  int err = 0;
  struct task_plug plug;
  blk_start_plug(&plug);
  spin_lock(lock);
  while (!list_empty(list)) {
    struct buffer_head *bh = assoc_entry(list->next);
    struct address_space *mapping = bh->b_assoc_mapping;
    remove_assoc_queue(bh);
    // A locked but clean buffer may still have a write in flight, so it is waited for too. A
    // clean, unlocked one simply leaves the list.
    if (buffer_dirty(bh) || buffer_locked(bh)) {
      list_add(&bh->b_assoc_link, &tmp);
      // Set again so that whoever else handles the buffer meanwhile, such as __bforget, still sees
      // it as listed and can unlink it.
      bh->b_assoc_mapping = mapping;
      if (buffer_dirty(bh)) {
        // The lock is dropped for the write, which can sleep, so a reference keeps the buffer from
        // being freed.
        get_bh(bh);
        spin_unlock(lock);
        write_dirty_buffer(bh, REQ_SYNC_IO);
        brelse(bh);
        spin_lock(lock);
      }
    }
  }
  spin_unlock(lock);
  // Sends off the requests held back by the plug before the second pass begins to wait for them.
  blk_finish_plug(&plug);
  spin_lock(lock);
  while (!list_empty(&tmp)) {
    // Entries were added at the head, so taking the tail waits in the order in which the writes
    // were started.
    struct buffer_head *bh = assoc_entry(tmp.prev);
    get_bh(bh);
    struct address_space *mapping = bh->b_assoc_mapping;
    remove_assoc_queue(bh);
    // Dirtied again meanwhile: it stays listed for the next sync.
    if (buffer_dirty(bh)) {
      list_add(&bh->b_assoc_link, &mapping->private_list);
      bh->b_assoc_mapping = mapping;
    }
    spin_unlock(lock);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    brelse(bh);
    spin_lock(lock);
  }
  spin_unlock(lock);
  // Covers buffers that are back on the inode's list with a write still running. An error from the
  // second pass takes precedence, though both waits are always done.
  int err2 = wait_locked_assoc_buffers(lock, list);
  return err ? err : err2;
}

} // namespace

int sync_mapping_buffers(struct address_space *mapping) {
  auto *buffer_mapping = (struct address_space *)mapping->private_data;
  // Without private_data no buffer was ever tied to this mapping, so there is also no lock to
  // take.
  if (!buffer_mapping || list_empty(&mapping->private_list)) return 0;
  return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}

bool inode_has_buffer_list(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Only unlinks the buffers: nothing is written, and their dirty bits stay, so the device's own
// writeback still has them.
void invalidate_inode_buffers(struct inode *inode) {
  if (!inode_has_buffer_list(inode)) return;
  struct address_space *mapping = &inode->i_data;
  auto *buffer_mapping = (struct address_space *)mapping->private_data;
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(&mapping->private_list)) remove_assoc_queue(assoc_entry(mapping->private_list.next));
  spin_unlock(&buffer_mapping->private_lock);
}

// Returns true if the list ends up empty. It stops at the first dirty buffer; clean ones met
// before it have already left the list.
bool inode_drop_clean_buffer_list(struct inode *inode) {
  if (!inode_has_buffer_list(inode)) return true;
  bool ret = true;
  struct address_space *mapping = &inode->i_data;
  auto *buffer_mapping = (struct address_space *)mapping->private_data;
  spin_lock(&buffer_mapping->private_lock);
  while (!list_empty(&mapping->private_list)) {
    struct buffer_head *bh = assoc_entry(mapping->private_list.next);
    if (buffer_dirty(bh)) {
      ret = false;
      break;
    }
    remove_assoc_queue(bh);
  }
  spin_unlock(&buffer_mapping->private_lock);
  return ret;
}

// ---- release -----------------------------------------------------------------------------------------

namespace {

inline bool buffer_busy(struct buffer_head *bh) {
  return atomic_read(&bh->b_refs) || (bh->b_state & (BH_DIRTY | BH_LOCKED));
}

// Two passes, so the result is all or nothing: the first only checks, and one busy buffer leaves
// the ring untouched. The caller frees the records.
bool drop_buffers(struct page *page, struct buffer_head **buffers_to_free) {
  struct buffer_head *head = page_buffers(page), *bh = head;
  do {
    if (buffer_busy(bh)) return false;
    bh = bh->b_page_next;
  } while (bh != head);
  do {
    struct buffer_head *next = bh->b_page_next;
    if (bh->b_assoc_mapping) remove_assoc_queue(bh);
    bh = next;
  } while (bh != head);
  *buffers_to_free = head;
  detach_page_buffers(page);
  return true;
}

} // namespace

// Returns 1 if the page has no buffers left, 0 if it is under writeback or a buffer is busy. The
// page lock keeps others from attaching a new ring meanwhile.
int try_to_free_buffers(struct page *page) {
  BUG_ON(!PageLocked(page));
  if (PageWriteback(page)) return 0;
  // Nothing to free on a page without buffers.
  if (!page_has_buffers(page)) return 1;
  struct address_space *const mapping = page->mapping;
  struct buffer_head *buffers_to_free = nullptr;
  bool ret;
  if (!mapping) {
    ret = drop_buffers(page, &buffers_to_free);
  } else {
    spin_lock(&mapping->private_lock);
    ret = drop_buffers(page, &buffers_to_free);
    // The buffers were clean, so the page holds nothing to write.
    if (ret && PageDirty(page)) __cancel_dirty_page(page);
    spin_unlock(&mapping->private_lock);
  }
  // Freed after the lock is released, as the ring is no longer reachable through the page. It
  // stays null when drop_buffers refused.
  if (buffers_to_free) {
    struct buffer_head *bh = buffers_to_free;
    do {
      // Read before the record is freed; the loop condition afterwards only compares pointers.
      struct buffer_head *next = bh->b_page_next;
      free_buffer_head(bh);
      bh = next;
    } while (bh != buffers_to_free);
  }
  return ret;
}

// Makes the device cache forget old copies of blocks that are to be used in another way, so that
// no late write from here lands on top of the new data.
void clean_bdev_aliases(struct bdev *bdev, u64 block, u64 len) {
  struct inode *bd_inode = bdev->bd_host_inode;
  struct address_space *bd_mapping = bd_inode->i_mapping;
  unsigned int shift = PAGE_SHIFT - bd_inode->i_blkbits;
  // Example: with shift 2, block 6 and len 4, pages 1 to 2 are searched. They hold blocks 4 to 11,
  // and the tests below pick out 6 to 9.
  unsigned long index = (unsigned long)(block >> shift);
  unsigned long end = (unsigned long)((block + len - 1) >> shift);
  struct page *pages[16];
  unsigned int count;
  while ((count = page_cache_gather_pages(bd_mapping, &index, end, ARRAY_SIZE(pages), pages))) {
    for (unsigned int i = 0; i < count; i++) {
      struct page *page = pages[i];
      if (!page_has_buffers(page)) continue;
      lock_page(page);
      // Checked again, because the buffers may have been freed before the page lock was obtained;
      // from here on the lock pins them.
      if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page), *bh = head;
        do {
          if (buffer_mapped(bh) && bh->b_blocknr >= block) {
            if (bh->b_blocknr >= block + len) break;
            // Cleared before the wait, so that no new write starts once the running one has ended.
            clear_buffer_dirty(bh);
            wait_on_buffer(bh);
            clear_buffer_req(bh);
          }
          bh = bh->b_page_next;
        } while (bh != head);
      }
      unlock_page(page);
    }
    // Returns the references that came with the gathered batch.
    for (unsigned int i = 0; i < count; i++) put_page(pages[i]);
    _cond_resched();
    // Past the end, or wrapped around.
    if (index > end || !index) break;
  }
}

// ---- start-up and the bdflush call -------------------------------------------------------------------

namespace {

// Never run here: one processor, which never goes away.
int buffer_exit_cpu_dead(unsigned int cpu) {
  invalidate_bh_lrus();
  return 0;
}

} // namespace

// The cache is created with SLAB_PANIC, so bh_cachep needs no test here or in alloc_buffer_head.
void __init buffer_head_cache_setup(void) {
  bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
                                nullptr);
  // At most 10 % of the pages usable for buffers filled with records.
  unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
  // Counts whole records per page. Example: 200000 usable pages allow 20000 pages of records,
  // times the records that fit in one page.
  buffer_heads_max = (unsigned int)(nrpages * (PAGE_SIZE / sizeof(struct buffer_head)));
  int ret = __cpuhp_setup_state(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", false, nullptr, buffer_exit_cpu_dead, false);
  WARN_ON(ret < 0);
}

// Does no flushing. The capability check comes first, so an unprivileged caller cannot use up the
// messages.
extern "C" long sys_bdflush(struct saved_regs *regs) {
  static int msg_count;
  int func = (int)regs->bx;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // The counter is shared by all processes: five warnings in total, not five for each.
  if (msg_count < 5) {
    msg_count++;
    printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current_task->comm);
    printk(KERN_INFO "Fix your initscripts?\n");
  }
  // Function 1 ends the calling process and does not return; other values simply report success.
  if (func == 1) do_exit(0);
  return 0;
}
