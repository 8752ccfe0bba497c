// f2fs: block allocation and write-out: every page leaving memory for the
// main area takes the next block of its log (its summary recorded, the SIT
// moved from the old block to the new one, the log switched when its
// segment is full), or is rewritten in place; metadata blocks go to their
// fixed addresses; the waits on pages under write-back (and on the copies
// of post-processed files' blocks in the metadata pages), the per-device
// dirty marks for cache flushes and the balancing of free space.
#include "f2fs.h"
#include "dir.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mutex.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"

namespace {


#define F2FS_BUG_ON(fs, cond)                  \
  do {                                         \
    if (WARN_ON(cond)) f2fs_set_need_fsck(fs); \
  } while (0)

bool is_node_log(u32 type) { return type >= CURSEG_HOT_NODE && type <= CURSEG_COLD_NODE; }
bool is_data_type(u32 type) { return type <= CURSEG_COLD_DATA; }

u32 log_block(f2fs_instance *fs, const f2fs_curseg *c) {
  return fs->sm->main_blkaddr + (c->segno << LOG_BLOCKS_PER_SEG) + c->next_blkoff;
}

// A main-area block cached in the metadata pages (read there by recovery or summary rebuilds) is
// stale once the block is given up.
void drop_cached_block(f2fs_instance *fs, u32 blkaddr) { f2fs_drop_meta_cache_block(fs, blkaddr); }

// The log's segment is used up: the next one, by the log's own rule.
void switch_full_log(f2fs_instance *fs, u32 type, u32 old_type, u64 old_age) {
  if (type == CURSEG_ALL_DATA_ATGC) f2fs_atgc_get_segment(fs, type, old_type, AT_SSR, old_age);
  else fs->sm->ops->allocate_segment(fs, type, false);
}

}  // namespace

u64 f2fs_footer_cp_version(f2fs_instance *fs) {
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  u64 v = cp->cp_version;
  if (cp->cp_flags & CP_CRC_RECOVERY) {
    u32 crc = 0;
    if (cp->crc_offset <= CP_CHKSUM_OFFSET) memcpy(&crc, (const u8 *)cp + cp->crc_offset, sizeof(crc));
    v |= (u64)crc << 32;
  }
  return v;
}

namespace {

void queue_request(f2fs_instance *fs, f2fs_io_request *req) {
  const bool meta = req->type >= META;
  f2fs_write_slot *s = &fs->write_io[meta ? (u32)META : (u32)req->type][meta ? 0u : (u32)req->temp];
  if (fs->opts.io_bits) req->retry_alloc = false;
  INIT_LIST_HEAD(&req->queue_link);
  req->queued = true;
  spin_lock(&s->pending_lock);
  list_add_tail(&req->queue_link, &s->pending);
  spin_unlock(&s->pending_lock);
}

}  // namespace

int f2fs_allocate_block_for_write(f2fs_instance *fs, struct page *page, u32 old_blkaddr, u32 *new_blkaddr,
                                  const f2fs_disk_summary *sum, u32 type, f2fs_io_request *req) {
  f2fs_segment_manager *sm = fs->sm;
  f2fs_sit_table *sit = sm->sit;
  f2fs_curseg *c = &sm->cursegs[type];
  down_read(&sm->curseg_lock);
  mutex_lock(&c->curseg_mutex);
  down_write(&sit->sentry_lock);

  const u32 old_segno = f2fs_get_segno(fs, old_blkaddr);
  const bool old_in_main = old_segno != NULL_SEGNO && old_segno < sm->main_segments;
  u32 old_type = CURSEG_COLD_DATA;
  u64 old_age = 0;
  if (type == CURSEG_ALL_DATA_ATGC) {
    F2FS_BUG_ON(fs, !old_in_main);
    if (old_in_main) {
      old_type = sit->sentries[old_segno].type;
      old_age = sit->sentries[old_segno].modified_age;
      F2FS_BUG_ON(fs, !is_data_type(old_type));
      if (!is_data_type(old_type)) old_type = CURSEG_COLD_DATA;
    }
  }
  // The log is switched as soon as its segment fills; one still full here found no segment to go to.
  if (c->segno >= sm->main_segments || c->next_blkoff >= BLOCKS_PER_SEG) {
    F2FS_BUG_ON(fs, c->segno >= sm->main_segments);
    if (c->segno < sm->main_segments) switch_full_log(fs, type, old_type, old_age);
    if (c->segno >= sm->main_segments || c->next_blkoff >= BLOCKS_PER_SEG) {
      up_write(&sit->sentry_lock);
      mutex_unlock(&c->curseg_mutex);
      up_read(&sm->curseg_lock);
      *new_blkaddr = NULL_ADDR;
      return -ENOSPC;
    }
  }
  const u32 blkaddr = log_block(fs, c);
  *new_blkaddr = blkaddr;
  // A discard still queued for the block would wipe what is written now.
  f2fs_discard_wait_block(fs, blkaddr);

  f2fs_curseg_add_summary(fs, type, sum);
  if (c->alloc_type == LFS) c->next_blkoff++;
  else f2fs_next_free_offset(fs, type, c->next_blkoff + 1u);
  sm->allocated_blocks[c->alloc_type == LFS ? 0 : 1]++;

  if (type == CURSEG_ALL_DATA_ATGC) {
    f2fs_sit_update_age(fs, blkaddr, old_age);
  } else {
    if (old_in_main) f2fs_sit_update_age(fs, old_blkaddr, 0);
    f2fs_sit_update_age(fs, blkaddr, 0);
  }
  // The SIT moves before a possible switch so that hole reuse sees the current counts.
  f2fs_sit_adjust_block(fs, blkaddr, +1);
  if (old_in_main) f2fs_sit_adjust_block(fs, old_blkaddr, -1);

  if (c->next_blkoff >= BLOCKS_PER_SEG) switch_full_log(fs, type, old_type, old_age);
  // After the switch, so that a closed segment is classified once, as full.
  if (old_in_main) f2fs_segment_refresh_dirty(fs, old_segno);
  f2fs_segment_refresh_dirty(fs, f2fs_get_segno(fs, blkaddr));
  up_write(&sit->sentry_lock);

  if (page && is_node_log(type)) {
    f2fs_disk_node_block *n = f2fs_node_of(page);
    n->footer.next_blkaddr = c->segno < sm->main_segments ? log_block(fs, c) : NULL_ADDR;
    n->footer.cpver = f2fs_footer_cp_version(fs);
    f2fs_set_inode_page_checksum(fs, page);
  }
  if (req) queue_request(fs, req);
  mutex_unlock(&c->curseg_mutex);
  up_read(&sm->curseg_lock);
  return 0;
}

int f2fs_write_page_to_log(const f2fs_disk_summary *sum, f2fs_io_request *req, const f2fs_page_placement &p) {
  f2fs_instance *fs = req->fs;
  const u32 type = f2fs_choose_log(req, p);
  const bool ordered = fs->opts.mode == FS_MODE_LFS && type == CURSEG_COLD_DATA;
  int err = 0;
  if (ordered) down_read(&fs->io_order_lock);
  for (;;) {
    const u32 old = req->old_blkaddr;
    err = f2fs_allocate_block_for_write(fs, req->page, old, &req->new_blkaddr, sum, type, req);
    if (err) break;
    if (f2fs_get_segno(fs, old) != NULL_SEGNO) drop_cached_block(fs, old);
    f2fs_queue_page_in_merged_bio(req);
    if (!req->retry_alloc) break;
    req->old_blkaddr = req->new_blkaddr;
  }
  if (ordered) up_read(&fs->io_order_lock);
  if (!err) f2fs_note_device_dirty(req);
  return err;
}

void f2fs_write_meta_page(f2fs_instance *fs, struct page *page, u32 io_type) {
  const u32 addr = (u32)page->index;
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = META;
  req.temp = HOT;
  req.op = REQ_OP_WRITE;
  req.op_flags = REQ_SYNC_IO | REQ_META_IO | REQ_PRIO_IO;
  if (addr >= fs->sm->main_blkaddr) req.op_flags &= ~REQ_META_IO;
  req.old_blkaddr = req.new_blkaddr = addr;
  req.page = page;
  req.io_kind = io_type;
  set_page_writeback(page);
  ClearPageError(page);
  f2fs_queue_page_in_merged_bio(&req);
  const f2fs_disk_super *raw = fs->super_record;
  const u32 area = addr < raw->sit_blkaddr ? 0 : addr < raw->nat_blkaddr ? 1 : addr < raw->ssa_blkaddr ? 2 : 3;
  if (addr < fs->sm->main_blkaddr) fs->meta_blocks_written[area]++;
  f2fs_iostat_account(fs, io_type, BLKSIZE);
}

int f2fs_write_node_page_to_log(u32 nid, f2fs_io_request *req) {
  const f2fs_disk_summary sum = {nid, 0, 0};
  f2fs_page_placement p = {};
  p.footer_flag = f2fs_node_of(req->page)->footer.flag;
  const int err = f2fs_write_page_to_log(&sum, req, p);
  if (!err) f2fs_iostat_account(req->fs, req->io_kind, BLKSIZE);
  return err;
}

int f2fs_write_data_to_new_block(f2fs_dnode_handle *dn, f2fs_io_request *req, const f2fs_page_placement &p) {
  f2fs_instance *fs = req->fs;
  F2FS_BUG_ON(fs, dn->data_blkaddr == NULL_ADDR);
  const f2fs_disk_summary sum = {dn->nid, req->node_version, (u16)dn->ofs_in_node};
  int err = f2fs_write_page_to_log(&sum, req, p);
  if (err) return err;
  f2fs_dnode_update_blkaddr(dn, req->new_blkaddr);
  f2fs_iostat_account(fs, req->io_kind, BLKSIZE);
  return 0;
}

int f2fs_write_data_in_place(f2fs_io_request *req, const f2fs_page_placement &p) {
  f2fs_instance *fs = req->fs;
  req->new_blkaddr = req->old_blkaddr;
  f2fs_choose_log(req, p);  // only for the request's temperature
  const u32 segno = f2fs_get_segno(fs, req->new_blkaddr);
  if (segno == NULL_SEGNO || segno >= fs->sm->main_segments || !is_data_type(fs->sm->sit->sentries[segno].type)) {
    f2fs_set_need_fsck(fs);
    f2fs_sb_printk(fs, KERN_WARNING "%s: incorrect segment(%u) type, run fsck to fix.", "f2fs_inplace_write_data",
                   segno);
    return -EUCLEAN;
  }
  fs->inplace_writes++;
  int err;
  if (req->ipu_bio && !(fs->sm->ipu_policy & (1u << 6))) err = f2fs_merge_ipu_page(req);
  else err = f2fs_submit_one_page_bio(req);
  if (!err) {
    f2fs_note_device_dirty(req);
    f2fs_iostat_account(fs, req->io_kind, BLKSIZE);
  }
  return err;
}

void f2fs_swap_block_address(f2fs_instance *fs, const f2fs_disk_summary *sum, u32 old_blkaddr, u32 new_blkaddr,
                             bool recover_log, bool recover_new, bool from_gc) {
  f2fs_segment_manager *sm = fs->sm;
  f2fs_sit_table *sit = sm->sit;
  const u32 segno = f2fs_get_segno(fs, new_blkaddr);
  if (segno == NULL_SEGNO || segno >= sm->main_segments) {
    F2FS_BUG_ON(fs, true);
    return;
  }
  down_write(&sm->curseg_lock);
  int owner = -1;
  for (u32 i = 0; i < NR_CURSEG; i++)
    if (sm->cursegs[i].segno == segno) owner = (int)i;
  u32 type = sit->sentries[segno].type;
  if (!recover_log) {
    if (!sit->sentries[segno].valid_blocks && owner < 0) type = old_blkaddr == NULL_ADDR ? CURSEG_COLD_DATA : CURSEG_WARM_DATA;
  } else {
    type = owner >= 0 ? (u32)owner : CURSEG_WARM_DATA;
  }
  if (!is_data_type(type)) {
    // Only data logs take replaced blocks; a node segment here is damage.
    F2FS_BUG_ON(fs, true);
    up_write(&sm->curseg_lock);
    return;
  }
  f2fs_curseg *c = &sm->cursegs[type];
  mutex_lock(&c->curseg_mutex);
  down_write(&sit->sentry_lock);
  const u32 old_cursegno = c->segno;
  const u16 old_blkoff = c->next_blkoff;
  if (segno != c->segno) {
    c->next_segno = segno;
    f2fs_switch_to_ssr(fs, type);
  }
  c->next_blkoff = (u16)((new_blkaddr - sm->main_blkaddr) & (BLOCKS_PER_SEG - 1));
  f2fs_curseg_add_summary(fs, type, sum);
  if (!recover_log || recover_new) {
    if (!from_gc) f2fs_sit_update_age(fs, new_blkaddr, 0);
    f2fs_sit_adjust_block(fs, new_blkaddr, +1);
  }
  const u32 old_segno = f2fs_get_segno(fs, old_blkaddr);
  if (old_segno != NULL_SEGNO && old_segno < sm->main_segments) {
    drop_cached_block(fs, old_blkaddr);
    if (!from_gc) f2fs_sit_update_age(fs, old_blkaddr, 0);
    f2fs_sit_adjust_block(fs, old_blkaddr, -1);
    f2fs_segment_refresh_dirty(fs, old_segno);
  }
  f2fs_segment_refresh_dirty(fs, segno);
  f2fs_segment_refresh_dirty(fs, old_cursegno);
  if (recover_log) {
    if (old_cursegno != c->segno) {
      c->next_segno = old_cursegno;
      f2fs_switch_to_ssr(fs, type);
    }
    c->next_blkoff = old_blkoff;
  }
  up_write(&sit->sentry_lock);
  mutex_unlock(&c->curseg_mutex);
  up_write(&sm->curseg_lock);
}

void f2fs_dnode_replace_block(f2fs_dnode_handle *dn, u32 old_blkaddr, u32 new_blkaddr, u8 version, bool recover_log,
                              bool recover_new) {
  const f2fs_disk_summary sum = {dn->nid, version, (u16)dn->ofs_in_node};
  f2fs_swap_block_address(dn->fs, &sum, old_blkaddr, new_blkaddr, recover_log, recover_new, false);
  f2fs_dnode_update_blkaddr(dn, new_blkaddr);
}

void f2fs_wait_page_writeback_done(f2fs_instance *fs, struct page *page, page_type type, bool ordered, bool locked) {
  if (!PageWriteback(page)) return;
  f2fs_flush_merged_bio_if_holds(fs, nullptr, page, 0, type);
  f2fs_flush_ipu_bio(fs, nullptr, page);
  if (ordered) {
    wait_on_page_writeback(page);
    F2FS_BUG_ON(fs, locked && PageWriteback(page));
  } else {
    wait_for_stable_page(page);
  }
}

bool f2fs_reads_post_processed(struct inode *inode) {
  return S_ISREG(inode->i_mode) && (f2fs_inode_encrypted(inode) || f2fs_inode_has_state(inode, FI_COMPRESSED_FILE));
}

namespace {

// The wait for one valid address of a file whose reads are post-processed.
void wait_meta_copy(f2fs_instance *fs, u32 blkaddr) {
  if (blkaddr == NULL_ADDR || blkaddr == NEW_ADDR || blkaddr == COMPRESS_ADDR || !fs->meta_mapping) return;
  struct page *page = find_lock_page(fs->meta_mapping, blkaddr);
  if (!page) return;
  f2fs_wait_page_writeback_done(fs, page, DATA, true, true);
  unlock_page(page);
  put_page(page);
}

}  // namespace

void f2fs_wait_block_writeback(struct inode *inode, u32 blkaddr) {
  if (f2fs_reads_post_processed(inode)) wait_meta_copy(F2FS_SB(inode->i_sb), blkaddr);
}

void f2fs_wait_block_range_writeback(struct inode *inode, u32 blkaddr, u32 count) {
  if (!f2fs_reads_post_processed(inode)) return;
  for (u32 i = 0; i < count; i++) wait_meta_copy(F2FS_SB(inode->i_sb), blkaddr + i);
}

void f2fs_note_device_dirty(f2fs_io_request *req) {
  f2fs_instance *fs = req->fs;
  if (fs->device_count < 2) return;
  const int dev = f2fs_device_index_of(fs, req->new_blkaddr);
  f2fs_ino_list_mark_device(fs, req->ino, (u32)dev, FLUSH_INO);
  fs->devices_needing_flush |= 1ul << dev;
}

// A writer that finds free sections short cleans in the foreground before going on, whether or not it
// asks (need); one that asks first trims the caches when the node manager holds many NAT entries.
void f2fs_balance_free_space(f2fs_instance *fs, bool need) {
  if (need && fs->nm && fs->nm->nat_cached_count > 99999) f2fs_balance_background(fs, false);
  if (f2fs_is_state(fs, SBI_POR_DOING) || !fs->sm || !fs->vfs_super || sb_rdonly(fs->vfs_super)) return;
  if (f2fs_is_state(fs, SBI_CP_DISABLED) || !f2fs_lacks_free_sections(fs, 0, 0)) return;
  // The writer waits for a cleaning pass that is running: going on would spend the free sections that
  // pass needs to move blocks into, until neither can find a segment. A caller that holds gc_lock
  // itself (a cleaning pass or a checkpoint under it) makes room on its own.
  if (rwsem_write_held_by(&fs->gc_lock, current_task)) return;
  down_write(&fs->gc_lock);
  f2fs_run_gc(fs, false, false, false, NULL_SEGNO);
}

void f2fs_balance_background(f2fs_instance *fs, bool from_bg) {
  if (f2fs_is_state(fs, SBI_POR_DOING) || !fs->nm) return;
  f2fs_node_manager *nm = fs->nm;
  if (!f2fs_memory_allows(fs, F2FS_MEM_EXTENT_CACHE)) f2fs_extent_cache_shrink(fs, 128);
  if (!f2fs_memory_allows(fs, F2FS_MEM_NAT_ENTRIES)) f2fs_shed_clean_nats(fs, 455);
  if (!f2fs_memory_allows(fs, F2FS_MEM_FREE_NIDS)) f2fs_shed_free_nids(fs, 3640);
  else f2fs_refill_free_nids(fs, false, false);
  const u64 dirty_limit = (u64)nm->nid_limit * nm->dirty_nats_ratio / 100;
  const int dirty_nodes = atomic_read(&fs->page_counts[F2FS_DIRTY_NODES]);
  const int prefree = fs->sm->dirty->nr_dirty[PRE];
  const bool excess = nm->nat_dirty_count >= dirty_limit || dirty_nodes >= (int)(8 * BLOCKS_PER_SEG) ||
                      prefree > (int)fs->sm->reclaim_segments;
  if (!excess) {
    // Nothing presses: the checkpoint waits for idle I/O, for the checkpoint interval or for the
    // NAT and inode-number caches to outgrow their memory.
    const bool req_idle = time_after(jiffies, fs->last_event_ticks[(u32)f2fs_event::request] + (unsigned long)fs->idle_interval * HZ);
    if (f2fs_io_in_flight(fs) || (!req_idle && mutex_is_locked(&fs->cp_mutex))) return;
    const bool cp_due = time_after(jiffies, fs->last_event_ticks[(u32)f2fs_event::checkpoint] + (unsigned long)fs->cp_interval * HZ);
    if (!cp_due && f2fs_memory_allows(fs, F2FS_MEM_NAT_ENTRIES) && f2fs_memory_allows(fs, F2FS_MEM_INODE_LISTS))
      return;
  }
  if (!fs->vfs_super) return;
  if (from_bg && f2fs_test_opt(fs, OPT_DATA_FLUSH)) {
    struct task_plug plug;
    mutex_lock(&fs->flush_lock);
    blk_start_plug(&plug);
    f2fs_flush_dirty_inode_list(fs, FILE_INODE, false);
    blk_finish_plug(&plug);
    mutex_unlock(&fs->flush_lock);
  }
  f2fs_sync_instance(fs->vfs_super, 1);
  if (fs->stat) fs->stat->bg_cp_count++;
}

// ---- slots of a direct node ---------------------------------------------------------------------------------

void f2fs_dnode_set_slot(f2fs_dnode_handle *dn) {
  f2fs_disk_node_block *n = f2fs_node_of(dn->node_page);
  if (dn->node_page == dn->inode_page) {
    const u32 slot = dn->geometry.first_slot + dn->ofs_in_node;
    if (slot < ADDRS_PER_INODE) n->inode.addr[slot] = dn->data_blkaddr;
  } else if (dn->ofs_in_node < ADDRS_PER_BLOCK) {
    n->addr[dn->ofs_in_node] = dn->data_blkaddr;
  }
}

void f2fs_dnode_store_blkaddr(f2fs_dnode_handle *dn) {
  f2fs_wait_page_writeback_done(dn->fs, dn->node_page, NODE, false, true);
  f2fs_dnode_set_slot(dn);
  if (f2fs_node_page_mark_dirty(dn->node_page)) dn->node_changed = true;
}

void f2fs_dnode_update_blkaddr(f2fs_dnode_handle *dn, u32 blkaddr) {
  dn->data_blkaddr = blkaddr;
  f2fs_dnode_store_blkaddr(dn);
  f2fs_extent_cache_note_dnode(dn);
}
