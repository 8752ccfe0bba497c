// Writeback of extent-mapped files: every valid block of a dirty page is
// mapped by the filesystem and added to an ioend, a bio (with chained bios
// when it fills) plus the file range it covers, which grows while blocks
// follow each other in the file and on the device with the same extent
// type and sharing.  The ioend's last bio to end finishes writeback of
// every page it covers.  Filesystems that finish ioends themselves can
// sort completed ones and merge neighbours.
#include "nolvo/fs_iomap.h"
#include "iomap_internal.h"
#include "nolvo/bdev.h"
#include "nolvo/bio.h"
#include "nolvo/blk-cgroup.h"
#include "nolvo/blkdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/sort.h"
#include "nolvo/vmscan.h"
#include "nolvo/writeback.h"

namespace {

struct bio_set ioend_bioset;
DEFINE_RATELIMIT_RECORD(finish_ioend_limit, 5 * HZ, 10);

struct iomap_ioend *ioend_of(struct bio *bio) { return container_of(bio, struct iomap_ioend, io_inline_bio); }

void finish_page_writeback(struct inode *inode, struct page *page, int error, unsigned int len) {
  struct iomap_page_state *st = iomap_page_state_of(page);
  if (error) {
    SetPageError(page);
    mapping_set_error(inode->i_mapping, error);
  }
  WARN_ON_ONCE((PAGE_SIZE >> inode->i_blkbits) > 1 && !st);
  WARN_ON_ONCE(st && atomic_read(&st->write_bytes_pending) <= 0);
  if (!st || atomic_sub_and_test((int)len, &st->write_bytes_pending)) end_page_writeback(page);
}

void finish_ioend(struct iomap_ioend *ioend, int error) {
  struct inode *inode = ioend->io_inode;
  struct bio *bio = &ioend->io_inline_bio;
  struct bio *last = ioend->io_bio;
  // The device's completion moves the cursor over what it finished: the
  // start is where the cursor stands less what it has passed.
  u32 bytes = 0;
  for (unsigned int i = 0; i < bio->vec_count; i++) bytes += bio->vecs[i].bv_len;
  u64 start = bio->cursor.sector - ((bytes - bio->cursor.bytes_left) >> SECTOR_SHIFT);
  loff_t offset = ioend->io_offset;
  bool quiet = bio_flagged(bio, BIO_QUIET);
  for (struct bio *next; bio; bio = next) {
    // A chained bio's private pointer names the bio after it; the last
    // bio's is the ioend.
    next = bio == last ? nullptr : static_cast<struct bio *>(bio->owner_data);
    bio_for_each_page_range(bio, [&](struct page *page, unsigned int, unsigned int len) {
      finish_page_writeback(inode, page, error, len);
    });
    bio_put(bio);
  }
  if (unlikely(error && !quiet && ___ratelimit(&finish_ioend_limit, "iomap_finish_ioend")))
    pr_err("%s: writeback error on inode %lu, offset %lld, sector %llu\n", inode->i_sb->s_id, inode->i_ino,
           offset, start);
}

bool can_add_to_ioend(const struct iomap_writepage_ctx *wpc, loff_t offset, u64 sector) {
  const struct iomap_ioend *ioend = wpc->ioend;
  if ((wpc->iomap.flags & IOMAP_F_SHARED) != (ioend->io_flags & IOMAP_F_SHARED)) return false;
  if (wpc->iomap.type != ioend->io_type) return false;
  if (offset != ioend->io_offset + (loff_t)ioend->io_size) return false;
  return sector == bio_end_sector(ioend->io_bio);
}

void set_bio_device(struct bio *bio, struct bdev *bdev) {
  bio->disk = bdev->bd_gendisk;
  bio->partition_no = bdev->bd_part_number;
}

struct iomap_ioend *alloc_ioend(struct inode *inode, struct iomap_writepage_ctx *wpc, loff_t offset, u64 sector,
                                struct writeback_request *wbc) {
  struct bio *bio = bio_alloc_bioset(GFP_NOFS | __GFP_NOFAIL, BIO_MAX_VECS, &ioend_bioset);
  set_bio_device(bio, wpc->iomap.bdev);
  bio->cursor.sector = sector;
  bio->op_flags = REQ_OP_WRITE | wbc_to_write_flags(wbc);
  bio->lifetime_hint = inode->i_write_hint;
  wbc_init_bio(wbc, bio);
  struct iomap_ioend *ioend = ioend_of(bio);
  INIT_LIST_HEAD(&ioend->io_list);
  ioend->io_type = wpc->iomap.type;
  ioend->io_flags = wpc->iomap.flags;
  ioend->io_inode = inode;
  ioend->io_size = 0;
  ioend->io_offset = offset;
  ioend->io_private = nullptr;
  ioend->io_bio = bio;
  return ioend;
}

// A full bio continues in a new one that ends only after it: the old one
// is submitted, and kept (an extra reference) for the completion walk.
struct bio *chain_bio(struct bio *prev) {
  struct bio *n = bio_alloc(GFP_NOFS | __GFP_NOFAIL, BIO_MAX_VECS);
  n->disk = prev->disk;
  n->partition_no = prev->partition_no;
  n->op_flags = prev->op_flags;
  n->lifetime_hint = prev->lifetime_hint;
  bio_clone_blkg_association(n, prev);
  n->cursor.sector = bio_end_sector(prev);
  bio_chain(prev, n);
  bio_get(prev);
  submit_bio(prev);
  return n;
}

void add_to_ioend(struct inode *inode, loff_t offset, struct page *page, struct iomap_page_state *st,
                  struct iomap_writepage_ctx *wpc, struct writeback_request *wbc, struct list_head *submit_list) {
  u64 sector = iomap_sector(&wpc->iomap, offset);
  unsigned int len = 1u << inode->i_blkbits;
  unsigned int poff = (unsigned int)(offset & (PAGE_SIZE - 1));
  bool same_page = false;
  if (!wpc->ioend || !can_add_to_ioend(wpc, offset, sector)) {
    if (wpc->ioend) list_add(&wpc->ioend->io_list, submit_list);
    wpc->ioend = alloc_ioend(inode, wpc, offset, sector, wbc);
  }
  struct iomap_ioend *ioend = wpc->ioend;
  if (!__bio_try_merge_page(ioend->io_bio, page, len, poff, &same_page)) {
    if (ioend->io_bio->vec_count == ioend->io_bio->vec_capacity) ioend->io_bio = chain_bio(ioend->io_bio);
    bio_add_page(ioend->io_bio, page, len, poff);
  }
  if (st) atomic_add((int)len, &st->write_bytes_pending);
  ioend->io_size += len;
  wbc_account_cgroup_owner(wbc, page, len);
}

int submit_ioend(struct iomap_writepage_ctx *wpc, struct iomap_ioend *ioend, int error) {
  ioend->io_bio->owner_data = ioend;
  ioend->io_bio->on_complete = iomap_writeback_done;
  if (wpc->ops->prepare_ioend) error = wpc->ops->prepare_ioend(ioend, error);
  if (error) {
    // Nothing goes out: the bio ends at once, ending writeback of its
    // pages with the error.
    ioend->io_bio->status = errno_to_blk_status(error);
    bio_endio(ioend->io_bio);
    return error;
  }
  submit_bio(ioend->io_bio);
  return 0;
}

int writeback_map(struct iomap_writepage_ctx *wpc, struct writeback_request *wbc, struct inode *inode,
                  struct page *page, loff_t end) {
  struct iomap_page_state *st = iomap_page_state_of(page);
  unsigned int block_size = 1u << inode->i_blkbits;
  unsigned int nblocks = (unsigned int)(PAGE_SIZE >> inode->i_blkbits);
  loff_t file_offset = page_offset(page);
  int error = 0, count = 0;
  LIST_HEAD(submit_list);
  WARN_ON_ONCE(nblocks > 1 && !st);
  WARN_ON_ONCE(st && atomic_read(&st->write_bytes_pending) != 0);
  for (unsigned int i = 0; i < nblocks && file_offset < end; i++, file_offset += block_size) {
    if (st && !(st->uptodate[i / 32] & (1u << (i % 32)))) continue;
    error = wpc->ops->map_blocks(wpc, inode, file_offset);
    if (error) break;
    if (WARN_ON_ONCE(wpc->iomap.type == IOMAP_INLINE)) continue;
    if (wpc->iomap.type == IOMAP_HOLE) continue;
    add_to_ioend(inode, file_offset, page, st, wpc, wbc, &submit_list);
    count++;
  }
  WARN_ON_ONCE(!wpc->ioend && !list_empty(&submit_list));
  WARN_ON_ONCE(!PageLocked(page));
  WARN_ON_ONCE(PageWriteback(page));
  WARN_ON_ONCE(PageDirty(page));
  if (unlikely(error)) {
    if (wpc->ops->discard_page) wpc->ops->discard_page(page, file_offset);
    if (!count) {
      ClearPageUptodate(page);
      unlock_page(page);
      goto done;
    }
  }
  set_page_writeback(page);
  unlock_page(page);
  {
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &submit_list) {
      struct iomap_ioend *ioend = list_entry(pos, struct iomap_ioend, io_list);
      list_del_init(&ioend->io_list);
      int err = submit_ioend(wpc, ioend, error);
      if (err && !error) error = err;
    }
  }
  // Nothing was added (a truncation raced with us): writeback ends now.
  if (!count) end_page_writeback(page);
done:
  mapping_set_error(inode->i_mapping, error);
  return error;
}

// Redirties a page that must not be written now and unlocks it.
int keep_for_later(struct page *page, struct writeback_request *wbc) {
  redirty_page_for_writepage(wbc, page);
  unlock_page(page);
  return 0;
}

int writeback_page(struct page *page, struct writeback_request *wbc, void *data) {
  auto *wpc = static_cast<struct iomap_writepage_ctx *>(data);
  struct inode *inode = page->mapping->host;
  // Direct reclaim would recurse into the filesystem from arbitrary depth.
  if (WARN_ON_ONCE((current_task->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC))
    return keep_for_later(page, wbc);
  loff_t size = i_size_read(inode);
  unsigned long end_index = (unsigned long)(size >> PAGE_SHIFT);
  loff_t end_offset;
  if (page->index < end_index) {
    end_offset = page_offset(page) + PAGE_SIZE;
  } else {
    unsigned int poff = (unsigned int)(size & (PAGE_SIZE - 1));
    // Wholly past the end of file: a truncation is under way.
    if (page->index > end_index || !poff) return keep_for_later(page, wbc);
    // The part past the end may be mapped into a process: zero it, so
    // that the device never gets what was written there.
    zero_page_segments(page, poff, PAGE_SIZE);
    end_offset = size;
  }
  return writeback_map(wpc, wbc, inode, page, end_offset);
}

bool ioend_can_merge(const struct iomap_ioend *ioend, const struct iomap_ioend *next) {
  if (ioend->io_inline_bio.status != next->io_inline_bio.status) return false;
  if ((ioend->io_flags & IOMAP_F_SHARED) != (next->io_flags & IOMAP_F_SHARED)) return false;
  if ((ioend->io_type == IOMAP_UNWRITTEN) != (next->io_type == IOMAP_UNWRITTEN)) return false;
  return ioend->io_offset + (loff_t)ioend->io_size == next->io_offset;
}

int ioend_compare(void *, const struct list_head *a, const struct list_head *b) {
  const struct iomap_ioend *ia = container_of(a, struct iomap_ioend, io_list);
  const struct iomap_ioend *ib = container_of(b, struct iomap_ioend, io_list);
  if (ia->io_offset < ib->io_offset) return -1;
  return ia->io_offset > ib->io_offset ? 1 : 0;
}

int ioend_bioset_init(void) {
  return bioset_init(&ioend_bioset, 4 * (PAGE_SIZE / 512), __builtin_offsetof(struct iomap_ioend, io_inline_bio),
                     BIOSET_NEED_BVECS);
}

} // namespace

fs_initcall(ioend_bioset_init);

void iomap_writeback_done(struct bio *bio) {
  auto *ioend = static_cast<struct iomap_ioend *>(bio->owner_data);
  finish_ioend(ioend, blk_status_to_errno(bio->status));
}

void iomap_finish_ioends(struct iomap_ioend *ioend, int error) {
  LIST_HEAD(tmp);
  list_splice_init(&ioend->io_list, &tmp);
  finish_ioend(ioend, error);
  while (!list_empty(&tmp)) {
    struct iomap_ioend *next = list_first_entry(&tmp, struct iomap_ioend, io_list);
    list_del_init(&next->io_list);
    finish_ioend(next, error);
  }
}

void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more,
                           void (*merge_private)(struct iomap_ioend *ioend, struct iomap_ioend *next)) {
  INIT_LIST_HEAD(&ioend->io_list);
  while (!list_empty(more)) {
    struct iomap_ioend *next = list_first_entry(more, struct iomap_ioend, io_list);
    if (!ioend_can_merge(ioend, next)) break;
    list_move_tail(&next->io_list, &ioend->io_list);
    ioend->io_size += next->io_size;
    if (next->io_private && merge_private) merge_private(ioend, next);
  }
}

void iomap_sort_ioends(struct list_head *ioend_list) { list_sort(nullptr, ioend_list, ioend_compare); }

int iomap_writepage(struct page *page, struct writeback_request *wbc, struct iomap_writepage_ctx *wpc,
                    const struct iomap_writeback_ops *ops) {
  wpc->ops = ops;
  int ret = writeback_page(page, wbc, wpc);
  if (!wpc->ioend) return ret;
  int err = submit_ioend(wpc, wpc->ioend, ret);
  wpc->ioend = nullptr;
  return err;
}

int iomap_writepages(struct address_space *mapping, struct writeback_request *wbc,
                     struct iomap_writepage_ctx *wpc, const struct iomap_writeback_ops *ops) {
  wpc->ops = ops;
  int ret = write_cache_pages(mapping, wbc, writeback_page, wpc);
  if (!wpc->ioend) return ret;
  int err = submit_ioend(wpc, wpc->ioend, ret);
  wpc->ioend = nullptr;
  return err;
}
