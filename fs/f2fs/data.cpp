// f2fs: I/O requests: one-page bios, writes merged into one bio per page
// type and temperature while their addresses follow each other, filler
// pages up to the I/O size, the flush of a page type, and write completion
// with its error propagation and the checkpoint stop for lost metadata.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bdev.h"
#include "nolvo/mempool.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swap.h"
#include "nolvo/writeback.h"

namespace {

// Marks the padding pages of f2fs_submit_bio_padded, in page->private_data with PagePrivate set.
// f2fs_write_bio_end tells them by the two together and gives them back to the pool.
constexpr unsigned long FILLER_MARK = (unsigned long)-2;
struct kmem_cache *bio_entry_cache;  // entries of in-place bios on the DATA slots' lists
void (*submit_hook)(struct bio *bio, page_type type);

#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

u32 nr_slots(page_type t) { return t == META ? 1u : (u32)NR_TEMP_TYPE; }
// Types from META upwards, such as META_FLUSH, share the META slot. Code that treats META_FLUSH
// differently must test the type before it is folded here.
page_type slot_type(page_type t) { return t >= META ? META : t; }

f2fs_write_slot *slot_of(f2fs_instance *fs, page_type t, temp_type temp) {
  page_type s = slot_type(t);
  return &fs->write_io[s][s == META ? 0u : (u32)temp];
}

u32 io_size(f2fs_instance *fs) { return 1u << fs->opts.io_bits; }
bool aligned_io(f2fs_instance *fs, page_type t) { return fs->opts.io_bits && (t == DATA || t == NODE); }

}  // namespace

// Pages whose loss a checkpoint must not commit.
bool f2fs_is_checkpoint_bound_page(f2fs_instance *fs, struct page *page) {
  if (!page->mapping) return false;
  // Node pages live in the node manager's own mapping, which has no host; every one of them must be
  // on disk before a checkpoint commits. Their PG_owner_priv_1 is the inline-pending marker, not the
  // cold-data mark, and may change while the page is under write-back.
  if (fs->nm && page->mapping == fs->nm->node_mapping) return true;
  struct inode *inode = page->mapping->host;
  if (!inode) return false;
  if (inode->i_ino == fs->meta_ino || inode->i_ino == fs->node_ino) return true;
  // An atomic file's pages commit together with the checkpoint that records them.
  if (S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_ATOMIC_FILE)) return true;
  return S_ISDIR(inode->i_mode) || page_flag_test(page, PG_owner_priv_1);
}

namespace {

// The pages of a bio in order: the block layer joins physically adjacent pages into one vector.
template <typename F> void for_each_bio_page(struct bio *bio, F fn) {
  for (unsigned int i = 0; i < bio->vec_count; i++) {
    const struct bio_vec *v = &bio->vecs[i];
    // With 4096-byte blocks, a vector of 8192 bytes at offset 0 yields the page of bv_page and the
    // one after it, so fn runs per block and not per vector.
    for (unsigned int off = 0; off < v->bv_len; off += BLKSIZE)
      fn(pfn_to_page(page_to_pfn(v->bv_page) + ((v->bv_offset + off) >> PAGE_SHIFT)));
  }
}

u32 bio_blocks(const struct bio *bio) {
  u32 bytes = 0;
  for (unsigned int i = 0; i < bio->vec_count; i++) bytes += bio->vecs[i].bv_len;
  return bytes / BLKSIZE;
}

}  // namespace

// Undoes, page by page, what queuing set up: the write-back counter, the cold-data mark and the
// write-back state. It then drops the reference that went with the submission; the writer of an
// in-place bio may still hold another.
void f2fs_write_bio_end(struct bio *bio) {
  f2fs_instance *fs = (f2fs_instance *)bio->owner_data;
  int err = bio->status ? blk_status_to_errno(bio->status) : 0;
  for_each_bio_page(bio, [&](struct page *page) {
    // Fillers are sorted out first: they belong to no mapping and were never counted, so the
    // counter and write-back steps below must not see them.
    if (PagePrivate(page) && page->private_data == FILLER_MARK) {
      page->private_data = 0;
      ClearPagePrivate(page);
      unlock_page(page);
      mempool_free(page, fs->io_align_pool);
      if (err) f2fs_halt_checkpoints(fs, true);
      return;
    }
    // Taken before the cold-data mark is cleared further down. That mark can be what makes the
    // page checkpoint-bound, and asking later would lower F2FS_WB_DATA for a page counted in
    // F2FS_WB_CP_DATA.
    bool cp_bound = f2fs_is_checkpoint_bound_page(fs, page);
    if (err) {
      if (page->mapping) mapping_set_error(page->mapping, -EIO);
      if (cp_bound) f2fs_halt_checkpoints(fs, true);
    }
    const bool node = fs->nm && page->mapping == fs->nm->node_mapping;
    // A node page sits in the node cache at its node id.
    if (node) F2FS_BUG_ON(fs, page->index != f2fs_node_of(page)->footer.nid);
    f2fs_dec_page_count(fs, cp_bound ? F2FS_WB_CP_DATA : F2FS_WB_DATA);
    if (node) {
      // On node pages the flag is the inline-pending marker: it stays.
      if (f2fs_is_fsync_dnode_page(fs, page)) f2fs_del_fsync_node_entry(fs, page);
    } else {
      page_flag_clear(page, PG_owner_priv_1);  // the cold-data mark
    }
    // The last use of the page: once write-back has ended, others may truncate, rewrite or free
    // it, so the counter and flag work has to be done by now.
    if (PageWriteback(page)) end_page_writeback(page);
  });
  if (!atomic_read(&fs->page_counts[F2FS_WB_CP_DATA]) && waitqueue_active(&fs->cp_wait)) wake_up(&fs->cp_wait);
  bio_put(bio);
}

namespace {

// The read counter of a page's class: node pages, metadata pages, file data (a swap-cache page
// belongs to its swap file).
count_type read_count_kind(f2fs_instance *fs, struct page *page) {
  // The kind must come out the same when a read is counted and when it completes, or the counters
  // drift apart. A page without a mapping falls to F2FS_RD_DATA.
  struct address_space *mapping =
      PageSwapBacked(page) && page_flag_test(page, PG_swapcache) ? __page_file_mapping(page) : page->mapping;
  struct inode *host = mapping ? mapping->host : nullptr;
  const bool node = mapping && fs->nm && mapping == fs->nm->node_mapping;
  if (node || (host && host->i_ino == fs->node_ino)) return F2FS_RD_NODE;
  return host && host->i_ino == fs->meta_ino ? F2FS_RD_META : F2FS_RD_DATA;
}

}  // namespace

// A finished read: its pages up to date, or left to be read again by the next reader.
void f2fs_read_bio_end(struct bio *bio) {
  WARN_ON(bio_flagged(bio, BIO_CLONED));
  f2fs_finish_read_pages(bio);
  bio_put(bio);
}

void f2fs_finish_read_pages(struct bio *bio) {
  f2fs_instance *fs = (f2fs_instance *)bio->owner_data;
  const bool failed = bio->status != 0;
  for_each_bio_page(bio, [&](struct page *page) {
    if (failed || PageError(page)) {
      ClearPageUptodate(page);
      // Dropped so that it does not make a repeated read look failed. Waiters see the failure as
      // an unlocked page that is not up to date.
      ClearPageError(page);
    } else {
      SetPageUptodate(page);
    }
    // Done while the page is still locked. After the unlock it can be truncated and lose its
    // mapping, and read_count_kind could then choose the wrong counter.
    f2fs_dec_page_count(fs, read_count_kind(fs, page));
    unlock_page(page);
  });
}

namespace {

struct writeback_request *wb_control_of(f2fs_io_request *req) { return (struct writeback_request *)req->wb_control; }

// The request's page (not its encrypted or packed copy) counts towards
// the group that dirtied it, for the write-back that asked for it.
void account_owner(f2fs_io_request *req) {
  if (req->wb_control) wbc_account_cgroup_owner(wb_control_of(req), req->page, PAGE_SIZE);
}

}  // namespace

// Bios come from the filesystem's own set, whose reserve keeps write-out going under memory pressure.
struct bio *f2fs_bio_alloc(f2fs_instance *fs, unsigned int npages, bool no_io) {
  (void)fs;
  return bio_alloc_bioset(no_io ? GFP_NOIO : GFP_KERNEL, npages, &f2fs_bioset);
}

// Fills in the device, sector, completion handler and owner, but neither op_flags nor pages. The
// flags have to be set before the bio goes out.
struct bio *f2fs_bio_alloc_for_request(f2fs_io_request *req, unsigned int npages, bool is_read) {
  f2fs_instance *fs = req->fs;
  struct bio *bio = f2fs_bio_alloc(fs, npages, true);
  f2fs_bio_target_device(fs, req->new_blkaddr, bio);
  if (is_read) {
    bio->on_complete = f2fs_read_bio_end;
    bio->owner_data = fs;
  } else {
    bio->on_complete = f2fs_write_bio_end;
    bio->owner_data = fs;
    bio->lifetime_hint = (u16)f2fs_log_to_hint(fs, req->type >= META ? META : req->type, req->temp);
  }
  if (req->wb_control) wbc_init_bio(wb_control_of(req), bio);
  return bio;
}


void f2fs_attach_io_flags(f2fs_io_request *req) {
  // The per-type masks of the data_io_flag and node_io_flag settings.
  u32 mask = req->type == DATA ? req->fs->data_io_flag : req->type == NODE ? req->fs->node_io_flag : 0;
  if (req->type != DATA && req->type != NODE) return;
  // Each mask has two groups of bits indexed by temperature: from bit 3 up for REQ_META_IO, from
  // bit 0 up for REQ_FUA_WRITE. For temperature 1 and mask 0x12, bits 4 and 1 are set and both
  // flags are added.
  if (mask & (1u << (3 + req->temp))) req->op_flags |= REQ_META_IO;
  if (mask & (1u << req->temp)) req->op_flags |= REQ_FUA_WRITE;
}

namespace {

void do_submit(f2fs_instance *, struct bio *bio, page_type type) {
  if (submit_hook) submit_hook(bio, type);
  submit_bio(bio);
}

}  // namespace

void f2fs_submit_bio_padded(f2fs_instance *fs, struct bio *bio, page_type type) {
  if (!op_is_write(bio_op(bio)) || (type != DATA && type != NODE)) {
    do_submit(fs, bio, type);
    return;
  }
  // In LFS mode the writes that the task's plug still holds back are pushed out first, so that
  // this bio does not overtake them.
  if (fs->opts.mode == FS_MODE_LFS && current_task->plug) blk_plug_flush_pending(current_task->plug, false);
  if (fs->opts.io_bits) {
    u32 size = io_size(fs);
    u32 filled = bio_blocks(bio) % size;
    // With 4-block units, a bio of 6 blocks gives 2 and the loop adds two fillers; one of 8 gives
    // 0 and goes out as it is.
    if (filled) {
      for (u32 i = filled; i < size; i++) {
        struct page *page = (struct page *)mempool_alloc(fs->io_align_pool, GFP_NOIO);
        clear_highpage(page);
        SetPagePrivate(page);
        page->private_data = FILLER_MARK;
        lock_page(page);
        if (bio_add_page(bio, page, BLKSIZE, 0) < (int)BLKSIZE) F2FS_BUG_ON(fs, true);
      }
      // Padding leaves filler blocks among the node blocks on disk; the state records that a
      // checkpoint is needed.
      if (type == NODE) f2fs_set_state(fs, SBI_NEED_CP);
    }
  }
  do_submit(fs, bio, type);
}

void f2fs_submit_bio(f2fs_instance *fs, struct bio *bio, page_type type) { f2fs_submit_bio_padded(fs, bio, type); }

namespace {

bool block_in_io_unit_boundary(f2fs_instance *fs, f2fs_write_slot *s) {
  return bio_blocks(s->bio) % io_size(fs) == 0;
}

// The caller holds io_rwsem for writing. The flags come from the slot's template, which is how
// f2fs_flush_merged_bio can change them at the last moment. The slot is emptied because the
// submitted bio now belongs to its completion handler.
void submit_slot_bio(f2fs_write_slot *s) {
  if (!s->bio) return;
  f2fs_attach_io_flags(&s->tmpl);
  s->bio->op_flags = s->tmpl.op | s->tmpl.op_flags;
  f2fs_submit_bio_padded(s->fs, s->bio, s->tmpl.type);
  s->bio = nullptr;
}

}  // namespace

int f2fs_bio_entry_cache_create() {
  bio_entry_cache = kmem_cache_create("f2fs_bio_entry_slab", sizeof(f2fs_bio_entry), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return bio_entry_cache ? 0 : -ENOMEM;
}

void f2fs_bio_entry_cache_destroy() {
  if (bio_entry_cache) kmem_cache_destroy(bio_entry_cache);
  bio_entry_cache = nullptr;
}

void f2fs_bioset_teardown() { bioset_exit(&f2fs_bioset); }

// Both ends of a device's range are inclusive. An address that no range covers yields 0, the same
// answer as for the first device.
int f2fs_device_index_of(f2fs_instance *fs, u32 blkaddr) {
  for (u32 i = 0; i < fs->device_count; i++)
    if (blkaddr >= fs->devices[i].start_blk && blkaddr <= fs->devices[i].end_blk) return (int)i;
  return 0;
}

// With several devices, addresses are made relative to the one that holds them: if it starts at
// block 1000, block 1010 becomes 10 and sector 80. A null bio makes this a pure lookup, which the
// merge code uses to compare devices.
struct bdev *f2fs_bio_target_device(f2fs_instance *fs, u32 blkaddr, struct bio *bio, u32 *relative) {
  struct bdev *bdev = fs->bdev;
  if (fs->device_count > 1) {
    const f2fs_device_info *d = &fs->devices[f2fs_device_index_of(fs, blkaddr)];
    bdev = d->bdev;
    blkaddr -= d->start_blk;
  }
  if (bio) {
    bio->disk = bdev->bd_gendisk;
    bio->partition_no = bdev->bd_part_number;
    // Eight 512-byte sectors make a block. The cast comes before the shift because a 32-bit result
    // would wrap from block 2^29 on.
    bio->cursor.sector = (u64)blkaddr << 3;
  }
  if (relative) *relative = blkaddr;
  return bdev;
}

void f2fs_submit_read_bio(f2fs_instance *fs, struct bio *bio) { do_submit(fs, bio, DATA); }

void f2fs_set_submit_hook(void (*hook)(struct bio *bio, page_type type)) { submit_hook = hook; }

int f2fs_init_write_io(f2fs_instance *fs) {
  for (u32 t = DATA; t < NR_PAGE_TYPE; t++) {
    u32 n = nr_slots((page_type)t);
    // Zeroed memory leaves the slot's bio null, so flushing a slot that was never used does
    // nothing.
    fs->write_io[t] = (f2fs_write_slot *)kzalloc(sizeof(f2fs_write_slot) * n, GFP_KERNEL);
    if (!fs->write_io[t]) return -ENOMEM;
    for (u32 j = 0; j < n; j++) {
      f2fs_write_slot *s = &fs->write_io[t][j];
      s->fs = fs;
      init_rwsem(&s->io_rwsem);
      spin_lock_init(&s->pending_lock);
      INIT_LIST_HEAD(&s->pending);
      INIT_LIST_HEAD(&s->bio_list);
      init_rwsem(&s->bio_list_lock);
    }
  }
  return 0;
}

int f2fs_io_align_pool_setup(f2fs_instance *fs) {
  if (!fs->opts.io_bits) return 0;
  // One bio needs at most a unit less one block of padding. With io_bits 2 that is 3 pages, and
  // the reserve of 6 covers two such bios.
  fs->io_align_pool = mempool_create_page_pool(2 * (int)(io_size(fs) - 1), 0);
  return fs->io_align_pool ? 0 : -ENOMEM;
}

void f2fs_io_align_pool_teardown(f2fs_instance *fs) {
  if (fs->io_align_pool) mempool_destroy(fs->io_align_pool);
  fs->io_align_pool = nullptr;
}

// Frees the slots without sending what they hold, so the merged bios have to be flushed before.
void f2fs_destroy_write_io(f2fs_instance *fs) {
  for (u32 t = DATA; t < NR_PAGE_TYPE; t++) {
    kfree(fs->write_io[t]);
    fs->write_io[t] = nullptr;
  }
}

// Sends the page at once, past the merge slots. The error returns come before any counter is
// raised, so the caller has only its own page state to undo.
int f2fs_submit_one_page_bio(f2fs_io_request *req) {
  f2fs_instance *fs = req->fs;
  blkaddr_kind kind = req->for_recovery ? META_POR : req->type >= META ? META_GENERIC : DATA_GENERIC_ENHANCE;
  if (!f2fs_check_block_address(fs, req->new_blkaddr, kind)) return -EUCLEAN;
  bool is_read = !op_is_write(req->op);
  struct bio *bio = f2fs_bio_alloc_for_request(req, 1, is_read);
  struct page *page = req->cipher_page ? req->cipher_page : req->page;
  if (bio_add_page(bio, page, BLKSIZE, 0) < (int)BLKSIZE) {
    bio_put(bio);
    return -EFAULT;
  }
  f2fs_attach_io_flags(req);
  bio->op_flags = req->op | req->op_flags;
  if (is_read) {
    // Raised before the submission, as the completion handler may lower it before
    // f2fs_submit_bio_padded returns.
    f2fs_inc_page_count(fs, read_count_kind(fs, page));
  } else {
    account_owner(req);
    f2fs_inc_page_count(fs, f2fs_is_checkpoint_bound_page(fs, req->page) ? F2FS_WB_CP_DATA : F2FS_WB_DATA);
  }
  f2fs_submit_bio_padded(fs, bio, req->type);
  return 0;
}

// Adds pages to the slot's bio, sending that bio first when a page cannot follow on. A queued
// request only names the slot: the loop takes whatever is on the pending list, in order, and
// another caller may already have taken this one. io_rwsem is held throughout, so one thread at a
// time builds the bio.
void f2fs_queue_page_in_merged_bio(f2fs_io_request *req) {
  f2fs_instance *fs = req->fs;
  f2fs_write_slot *s = slot_of(fs, req->type, req->temp);
  F2FS_BUG_ON(fs, !op_is_write(req->op));
  down_write(&s->io_rwsem);
  f2fs_io_request *r = req;
  for (;;) {
    if (req->queued) {
      spin_lock(&s->pending_lock);
      r = list_empty(&s->pending) ? nullptr : list_first_entry(&s->pending, f2fs_io_request, queue_link);
      if (r) list_del(&r->queue_link);
      spin_unlock(&s->pending_lock);
      if (!r) break;
    }
    bool meta = r->type >= META;
    u32 old = r->old_blkaddr;
    if (old != NULL_ADDR && old != NEW_ADDR && old != COMPRESS_ADDR &&
        !f2fs_check_block_address(fs, old, meta ? META_GENERIC : DATA_GENERIC)) {
      f2fs_sb_printk(fs, KERN_ERR "invalid blkaddr: %u, type: %d, run fsck to fix.", old,
                     meta ? META_GENERIC : DATA_GENERIC);
      F2FS_BUG_ON(fs, true);
    }
    if (!f2fs_check_block_address(fs, r->new_blkaddr, meta ? META_GENERIC : DATA_GENERIC_ENHANCE)) {
      f2fs_sb_printk(fs, KERN_ERR "invalid blkaddr: %u, type: %d, run fsck to fix.", r->new_blkaddr,
                     meta ? META_GENERIC : DATA_GENERIC_ENHANCE);
      F2FS_BUG_ON(fs, true);
    }
    r->submitted = true;
    count_type c = f2fs_is_checkpoint_bound_page(fs, r->page) ? F2FS_WB_CP_DATA : F2FS_WB_DATA;
    f2fs_inc_page_count(fs, c);
    bool aligned = aligned_io(fs, r->type);
    if (s->bio) {
      // At a unit boundary the next page opens a new unit, which must fit whole, padding included.
      // With units of 4, a capacity of 256 and 254 vectors used, the 2 left are too few and the
      // bio is sent. Inside a unit the room was secured when the unit began.
      bool room = !aligned || !block_in_io_unit_boundary(fs, s) ||
                  (u32)(s->bio->vec_capacity - s->bio->vec_count) >= io_size(fs);
      bool same_dev = f2fs_bio_target_device(fs, r->new_blkaddr, nullptr) ==
                      f2fs_bio_target_device(fs, (u32)s->last_block_in_bio, nullptr);
      // A bio covers one unbroken range of one device with one set of flags: after block 5000 only
      // block 5001 can join.
      if (!room || r->new_blkaddr != s->last_block_in_bio + 1 || !same_dev || r->op != s->tmpl.op ||
          r->op_flags != s->tmpl.op_flags)
        submit_slot_bio(s);
    }
    bool added = false;
    while (!added) {
      if (!s->bio) {
        // A new bio has to begin on a unit boundary. With units of 4, block 1002 leaves 2, so the
        // page is not added and retry_alloc tells the caller that it needs another address; block
        // 1004 is accepted.
        if (aligned && r->new_blkaddr % io_size(fs)) {
          f2fs_dec_page_count(fs, c);
          r->retry_alloc = true;
          break;
        }
        s->bio = f2fs_bio_alloc_for_request(r, BIO_MAX_VECS, false);
        s->tmpl = *r;
      }
      struct page *page = r->cipher_page ? r->cipher_page : r->packed_page ? r->packed_page : r->page;
      if (bio_add_page(s->bio, page, BLKSIZE, 0) < (int)BLKSIZE) {
        submit_slot_bio(s);
        continue;
      }
      added = true;
      account_owner(r);
      s->last_block_in_bio = r->new_blkaddr;
    }
    if (!req->queued) break;
  }
  // A shut-down volume, or one without checkpoints running short of free sections, sends at once.
  if (f2fs_is_state(fs, SBI_IS_SHUTDOWN) ||
      (f2fs_is_state(fs, SBI_CP_DISABLED) && !f2fs_is_state(fs, SBI_POR_DOING) && fs->sm &&
       f2fs_lacks_free_sections(fs, 0, 0)))
    submit_slot_bio(s);
  up_write(&s->io_rwsem);
}

void f2fs_flush_merged_bio(f2fs_instance *fs, page_type type) {
  page_type st = slot_type(type);
  for (u32 t = 0; t < nr_slots(st); t++) {
    f2fs_write_slot *s = &fs->write_io[st][t];
    down_write(&s->io_rwsem);
    // The new flags reach the device only with a bio that is waiting in the slot. An empty slot
    // sends nothing, and so no cache flush either.
    if (type == META_FLUSH) {
      s->tmpl.type = META_FLUSH;
      s->tmpl.op = REQ_OP_WRITE;
      s->tmpl.op_flags = REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO;
      if (!f2fs_test_opt(fs, OPT_NOBARRIER)) s->tmpl.op_flags |= REQ_PREFLUSH | REQ_FUA_WRITE;
    }
    submit_slot_bio(s);
    up_write(&s->io_rwsem);
  }
}

void f2fs_flush_all_merged_bios(f2fs_instance *fs) {
  f2fs_flush_merged_bio(fs, DATA);
  f2fs_flush_merged_bio(fs, NODE);
  f2fs_flush_merged_bio(fs, META);
}

// ---- in-place rewrites ------------------------------------------------------------------------------


bool f2fs_bio_holds_page(struct bio *bio, struct page *want, struct inode *inode, u32 ino, f2fs_instance *fs) {
  // The tests are alternatives: a match by page, by owning inode or by the number in a node footer
  // is enough. The slot's lock must be held, or the bio could be submitted and freed during the
  // walk.
  bool found = false;
  for_each_bio_page(bio, [&](struct page *page) {
    if (found) return;
    if (want && page == want) found = true;
    else if (inode && page->mapping && page->mapping->host == inode) found = true;
    else if (ino && page->mapping &&
             ((fs->nm && page->mapping == fs->nm->node_mapping) ||
              (page->mapping->host && page->mapping->host->i_ino == fs->node_ino))) {
      // The node footer's inode number sits 20 bytes before the block's end.
      u32 footer_ino;
      memcpy(&footer_ino, (const u8 *)kmap(page) + BLKSIZE - 20, 4);
      kunmap(page);
      found = footer_ino == ino;
    }
  });
  return found;
}

namespace {

// Takes the entry of `bio` (or of the bio holding `page`) off the DATA slots' lists; the bio or none.
struct bio *take_ipu_entry(f2fs_instance *fs, struct bio *bio, struct page *page) {
  for (u32 t = HOT; t < NR_TEMP_TYPE; t++) {
    f2fs_write_slot *s = &fs->write_io[DATA][t];
    if (list_empty(&s->bio_list)) continue;
    struct bio *found = nullptr;
    down_read(&s->bio_list_lock);
    f2fs_bio_entry *e;
    list_for_each_entry(e, &s->bio_list, list) {
      if (bio ? e->bio == bio : f2fs_bio_holds_page(e->bio, page, nullptr, 0, fs)) {
        found = e->bio;
        break;
      }
    }
    up_read(&s->bio_list_lock);
    if (!found) continue;
    down_write(&s->bio_list_lock);
    list_for_each_entry(e, &s->bio_list, list) {
      if (e->bio == found) {
        list_del(&e->list);
        kmem_cache_free(bio_entry_cache, e);
        break;
      }
    }
    up_write(&s->bio_list_lock);
    return found;
  }
  return nullptr;
}

}  // namespace

// A listed bio has two references: one for its submission, dropped by f2fs_write_bio_end, and one
// for the writer that keeps it in *slot. The second is dropped here even if the bio was no longer
// listed.
void f2fs_flush_ipu_bio(f2fs_instance *fs, struct bio **slot, struct page *page) {
  struct bio *found = take_ipu_entry(fs, slot ? *slot : nullptr, page);
  if (found) f2fs_submit_bio_padded(fs, found, DATA);
  if (slot && *slot) {
    bio_put(*slot);
    *slot = nullptr;
  }
}

int f2fs_merge_ipu_page(f2fs_io_request *req) {
  f2fs_instance *fs = req->fs;
  struct bio *bio = *req->ipu_bio;
  struct page *page = req->page;
  if (!f2fs_check_block_address(fs, req->new_blkaddr, req->type >= META ? META_GENERIC : DATA_GENERIC))
    return -EUCLEAN;
  if (bio && (req->new_blkaddr != *req->ipu_last_block + 1 ||
              f2fs_bio_target_device(fs, req->new_blkaddr, nullptr) !=
                  f2fs_bio_target_device(fs, (u32)*req->ipu_last_block, nullptr))) {
    f2fs_flush_ipu_bio(fs, req->ipu_bio, nullptr);
    bio = nullptr;
  }
  for (;;) {
    if (!bio) {
      bio = f2fs_bio_alloc_for_request(req, BIO_MAX_VECS, false);
      f2fs_attach_io_flags(req);
      bio->op_flags = req->op | req->op_flags;
      // The second reference, for the pointer kept in *req->ipu_bio. Without it the bio could be
      // freed once another thread has submitted it.
      bio_get(bio);
      if (bio_add_page(bio, page, BLKSIZE, 0) < (int)BLKSIZE) F2FS_BUG_ON(fs, true);
      f2fs_bio_entry *e = (f2fs_bio_entry *)kmem_cache_alloc(bio_entry_cache, GFP_NOFS);
      if (!e) e = (f2fs_bio_entry *)kmem_cache_alloc(bio_entry_cache, GFP_NOFS | __GFP_NOFAIL);
      e->bio = bio;
      f2fs_write_slot *s = &fs->write_io[DATA][req->temp];
      down_write(&s->bio_list_lock);
      list_add_tail(&e->list, &s->bio_list);
      up_write(&s->bio_list_lock);
      break;
    }
    bool added = false;
    // The lists of all temperatures are searched, since the bio was listed under that of its first
    // page and this page may have another.
    for (u32 t = HOT; t < NR_TEMP_TYPE && !added; t++) {
      f2fs_write_slot *s = &fs->write_io[DATA][t];
      down_write(&s->bio_list_lock);
      f2fs_bio_entry *e, *found = nullptr;
      list_for_each_entry(e, &s->bio_list, list) {
        if (e->bio == bio) {
          found = e;
          break;
        }
      }
      if (found) {
        // Being on the list means the bio has not been sent. Adding the page under the list lock
        // keeps others from unlinking and submitting the bio meanwhile.
        if (bio_add_page(bio, page, BLKSIZE, 0) == (int)BLKSIZE) {
          added = true;
        } else {
          list_del(&found->list);
          kmem_cache_free(bio_entry_cache, found);
          up_write(&s->bio_list_lock);
          f2fs_submit_bio_padded(fs, bio, DATA);
          break;
        }
      }
      up_write(&s->bio_list_lock);
    }
    if (added) break;
    // Reached when the bio was full or was no longer listed. The writer's reference is dropped and
    // the next pass opens a new bio.
    bio_put(bio);
    *req->ipu_bio = nullptr;
    bio = nullptr;
  }
  account_owner(req);
  f2fs_inc_page_count(fs, f2fs_is_checkpoint_bound_page(fs, page) ? F2FS_WB_CP_DATA : F2FS_WB_DATA);
  *req->ipu_last_block = req->new_blkaddr;
  *req->ipu_bio = bio;
  return 0;
}

void f2fs_flush_merged_bio_if_holds(f2fs_instance *fs, struct inode *inode, struct page *page, u32 ino,
                                     page_type type) {
  page_type st = slot_type(type);
  for (u32 t = 0; t < nr_slots(st); t++) {
    f2fs_write_slot *s = &fs->write_io[st][t];
    // The look takes the lock shared and the submission takes it exclusively, so the bio may have
    // changed in between. That does no harm: submit_slot_bio ignores an empty slot, and a newer
    // bio merely goes out early.
    down_read(&s->io_rwsem);
    bool holds = s->bio && f2fs_bio_holds_page(s->bio, page, inode, ino, fs);
    up_read(&s->io_rwsem);
    if (!holds) continue;
    down_write(&s->io_rwsem);
    submit_slot_bio(s);
    up_write(&s->io_rwsem);
  }
}
