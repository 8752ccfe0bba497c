// The node address table: for every node id the block that holds the node, its owner and a
// version. Lookups answer from the cache, then from the hot-data log's NAT journal, then from
// the current copy of the NAT block; answers read from disk are cached as clean entries.
#include "f2fs.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

constexpr u32 CURSEG_HOT_DATA_LOG = 0;

// Bits of the NAT copy bitmap count from the most significant bit of each byte.
bool copy_bit(const u8 *bitmap, u32 b) { return bitmap[b / 8] & (0x80u >> (b % 8)); }

void clean_list_touch(f2fs_node_manager *nm, f2fs_nat_entry *e) {
  spin_lock(&nm->clean_list_lock);
  if (!(e->flags & NAT_DIRTY) && !list_empty(&e->list)) list_move_tail(&e->list, &nm->clean_nat_list);
  spin_unlock(&nm->clean_list_lock);
}

f2fs_nat_entry *cache_lookup(f2fs_node_manager *nm, u32 nid) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, nid);
  if (e) clean_list_touch(nm, e);
  return e;
}

// Caller holds nat_tree_lock for writing; false when the index could not take the entry.
bool cache_insert(f2fs_node_manager *nm, f2fs_nat_entry *e, const f2fs_disk_nat_entry *raw) {
  void *old = xa_store(&nm->nat_cache_tree, e->ni.nid, e, GFP_NOFS);
  if (xa_is_err(old)) return false;
  if (raw) {
    e->ni.ino = raw->ino;
    e->ni.blkaddr = raw->block_addr;
    e->ni.version = raw->version;
  }
  spin_lock(&nm->clean_list_lock);
  list_add_tail(&e->list, &nm->clean_nat_list);
  spin_unlock(&nm->clean_list_lock);
  nm->nat_cached_count++;
  nm->nat_clean_count++;
  return true;
}

f2fs_nat_entry *entry_alloc(u32 nid) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)kmem_cache_zalloc(f2fs_nat_entry_cache, GFP_NOFS);
  if (!e) return nullptr;
  INIT_LIST_HEAD(&e->list);
  e->ni.nid = nid;
  e->flags = NAT_IN_CHECKPOINT | NAT_FSYNC_DONE;
  return e;
}

void cache_remove(f2fs_node_manager *nm, f2fs_nat_entry *e) {
  xa_erase(&nm->nat_cache_tree, e->ni.nid);
  spin_lock(&nm->clean_list_lock);
  list_del_init(&e->list);
  spin_unlock(&nm->clean_list_lock);
  nm->nat_cached_count--;
  if (e->flags & NAT_DIRTY) nm->nat_dirty_count--;
  else nm->nat_clean_count--;
  kmem_cache_free(f2fs_nat_entry_cache, e);
}

bool journal_lookup(f2fs_instance *fs, u32 nid, f2fs_disk_nat_entry *out) {
  f2fs_curseg *c = &fs->sm->cursegs[CURSEG_HOT_DATA_LOG];
  bool found = false;
  down_read(&c->journal_rwsem);
  int i = f2fs_journal_find_slot(c->journal, 0, nid, false);
  if (i >= 0) {
    *out = c->journal->nat.entries[i].ne;
    found = true;
  }
  up_read(&c->journal_rwsem);
  return found;
}

}  // namespace

int f2fs_check_nid_range(f2fs_instance *fs, u32 nid) {
  if (nid < fs->root_ino || nid >= fs->nm->nid_limit) {
    f2fs_set_need_fsck(fs);
    f2fs_sb_printk(fs, KERN_WARNING "%s: out-of-range nid=%x, run fsck to fix.", "f2fs_check_nid_range", nid);
    return -EUCLEAN;
  }
  return 0;
}

u32 f2fs_nat_block_address(const f2fs_node_manager *nm, u32 block) {
  u32 seg = block >> LOG_BLOCKS_PER_SEG;
  u32 addr = nm->nat_blkaddr + (seg << (LOG_BLOCKS_PER_SEG + 1)) + (block & (BLOCKS_PER_SEG - 1));
  if (copy_bit(nm->nat_copy_bitmap, block)) addr += BLOCKS_PER_SEG;
  return addr;
}

int f2fs_lookup_node_info(f2fs_instance *fs, u32 nid, f2fs_node_info *ni) {
  f2fs_node_manager *nm = fs->nm;
  ni->nid = nid;
  down_read(&nm->nat_tree_lock);
  f2fs_nat_entry *e = cache_lookup(nm, nid);
  if (e) {
    ni->ino = e->ni.ino;
    ni->blkaddr = e->ni.blkaddr;
    ni->version = e->ni.version;
    up_read(&nm->nat_tree_lock);
    return 0;
  }
  f2fs_disk_nat_entry raw;
  if (!journal_lookup(fs, nid, &raw)) {
    // A node id past the table would read another area's block: refuse it here.
    if (nid >= nm->nid_limit) {
      up_read(&nm->nat_tree_lock);
      return f2fs_check_nid_range(fs, nid);
    }
    u32 addr = f2fs_nat_block_address(nm, nid / NAT_ENTRY_PER_BLOCK);
    up_read(&nm->nat_tree_lock);
    struct buffer_head *bh = f2fs_read_meta_page(fs, addr);
    if (IS_ERR(bh)) return (int)PTR_ERR(bh);
    memcpy(&raw, bh->b_bytes + (nid % NAT_ENTRY_PER_BLOCK) * sizeof(raw), sizeof(raw));
    f2fs_put_meta_page(bh);
  } else {
    up_read(&nm->nat_tree_lock);
  }
  ni->ino = raw.ino;
  ni->blkaddr = raw.block_addr;
  ni->version = raw.version;
  if (ni->blkaddr != NULL_ADDR && ni->blkaddr != NEW_ADDR &&
      !f2fs_check_block_address(fs, ni->blkaddr, DATA_GENERIC_ENHANCE))
    return -EFAULT;

  // Cache the answer; without memory the answer still stands.
  f2fs_nat_entry *fresh = entry_alloc(nid);
  if (!fresh) return 0;
  down_write(&nm->nat_tree_lock);
  e = (f2fs_nat_entry *)xa_load(&nm->nat_cache_tree, nid);
  if (!e) {
    if (cache_insert(nm, fresh, &raw)) fresh = nullptr;
  } else if (e->ni.ino != ni->ino || e->ni.blkaddr != ni->blkaddr || e->ni.version != ni->version) {
    WARN_ON(1);
    f2fs_set_need_fsck(fs);
  }
  up_write(&nm->nat_tree_lock);
  if (fresh) kmem_cache_free(f2fs_nat_entry_cache, fresh);
  return 0;
}

u32 f2fs_shed_clean_nats(f2fs_instance *fs, u32 count) {
  f2fs_node_manager *nm = fs->nm;
  u32 freed = 0;
  if (!down_write_trylock(&nm->nat_tree_lock)) return 0;
  while (freed < count) {
    spin_lock(&nm->clean_list_lock);
    if (list_empty(&nm->clean_nat_list)) {
      spin_unlock(&nm->clean_list_lock);
      break;
    }
    f2fs_nat_entry *e = list_first_entry(&nm->clean_nat_list, f2fs_nat_entry, list);
    spin_unlock(&nm->clean_list_lock);
    cache_remove(nm, e);
    freed++;
  }
  up_write(&nm->nat_tree_lock);
  return freed;
}

int f2fs_node_manager_setup(f2fs_instance *fs) {
  const f2fs_disk_super *sb = fs->super_record;
  const f2fs_disk_checkpoint *cp = fs->cp_image;
  f2fs_node_manager *nm = (f2fs_node_manager *)kzalloc(sizeof(*nm), GFP_KERNEL);
  if (!nm) return -ENOMEM;
  fs->nm = nm;
  nm->nat_blkaddr = sb->nat_blkaddr;
  nm->nat_block_count = (sb->nat_segment_count / 2) << LOG_BLOCKS_PER_SEG;
  nm->nid_limit = nm->nat_block_count * NAT_ENTRY_PER_BLOCK;
  u32 reserved = cp->valid_node_count + 3;
  nm->unused_nid_count = nm->nid_limit > reserved ? nm->nid_limit - reserved : 0;
  nm->ram_thresh = 1;
  nm->ra_nid_pages = 0;
  nm->dirty_nats_ratio = 10;
  xa_init(&nm->nat_cache_tree);
  init_rwsem(&nm->nat_tree_lock);
  INIT_LIST_HEAD(&nm->clean_nat_list);
  spin_lock_init(&nm->clean_list_lock);
  nm->scan_cursor_nid = cp->free_nid_hint;
  nm->nat_copy_bitmap_size = cp->nat_bitmap_bytes;
  // The bitmap must cover every NAT block of a copy, else lookups would read past it.
  if (nm->nat_copy_bitmap_size < (nm->nat_block_count + 7) / 8) return -EUCLEAN;
  nm->nat_copy_bitmap = (u8 *)kmemdup(f2fs_nat_bitmap_ptr(fs), nm->nat_copy_bitmap_size, GFP_KERNEL);
  if (!nm->nat_copy_bitmap) return -ENOMEM;
  int err = f2fs_node_mapping_init(fs);
  if (!err) err = f2fs_free_nids_setup(fs);
  return err;
}

bool f2fs_nat_cache_claims(f2fs_instance *fs, u32 nid) {
  f2fs_nat_entry *e = (f2fs_nat_entry *)xa_load(&fs->nm->nat_cache_tree, nid);
  return e && (!(e->flags & NAT_IN_CHECKPOINT) || e->ni.blkaddr != NULL_ADDR);
}

void f2fs_node_manager_teardown(f2fs_instance *fs) {
  f2fs_node_manager *nm = fs->nm;
  if (!nm) return;
  f2fs_node_mapping_destroy(fs);
  f2fs_free_nids_teardown(fs);
  down_write(&nm->nat_tree_lock);
  u32 index = 0;
  f2fs_nat_entry *e;
  while ((e = (f2fs_nat_entry *)xa_find(&nm->nat_cache_tree, &index, ~0u, XA_PRESENT)) != nullptr)
    cache_remove(nm, e);
  WARN_ON(nm->nat_cached_count);
  up_write(&nm->nat_tree_lock);
  xa_destroy(&nm->nat_cache_tree);
  kfree(nm->nat_copy_bitmap);
  fs->nm = nullptr;
  kfree(nm);
}
