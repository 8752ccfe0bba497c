// f2fs freeing of file blocks and nodes: the data addresses of a direct node
// released with the block counts, one node freed (its block, counts, NAT entry
// and cached page), and the walks that free a node tree beyond a file index,
// the xattr node and the inode block itself.
#include "dir.h"
#include "nolvo/highmem.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"

namespace {

// What f2fs_drop_node_subtree returns when the whole subtree went: NIDS_PER_BLOCK child slots plus
// the node itself. A partial walk returns NIDS_PER_BLOCK - first with first > 0, so the two cannot
// be confused.
constexpr u32 SUBTREE_GONE = NIDS_PER_BLOCK + 1;

// Dirty for the next sync; roll-forward may rebuild the inode when it was clean or already could.
void mark_dirty_for_sync(struct inode *inode) {
  // Sampled before the inode is noted dirty, so it reflects the state the caller found. An inode
  // already dirty without FI_AUTO_RECOVER does not gain the flag here.
  const bool recover = !f2fs_inode_has_state(inode, FI_DIRTY_INODE) || f2fs_inode_has_state(inode, FI_AUTO_RECOVER);
  f2fs_note_inode_dirty(inode, true);
  if (recover) F2FS_I(inode)->state_bits |= 1ul << FI_AUTO_RECOVER;
}

bool valid_data_address(u32 a) { return a != NULL_ADDR && a != NEW_ADDR && a != COMPRESS_ADDR; }

// Stores `a` in address slot `ofs` of the handle's node.
void set_slot(f2fs_dnode_handle *dn, u32 ofs, u32 a) {
  f2fs_disk_node_block *n = f2fs_node_of(dn->node_page);
  // The inode block keeps its addresses from first_slot on, a direct node from 0. With first_slot
  // 9, ofs 5 lands in inode.addr[14] but in addr[5] of a direct node.
  if (dn->node_page == dn->inode_page) n->inode.addr[dn->geometry.first_slot + ofs] = a;
  else n->addr[ofs] = a;
}

u32 slots_in_node(const f2fs_dnode_handle *dn) {
  return dn->node_page == dn->inode_page ? dn->geometry.addrs_per_inode : dn->geometry.addrs_per_block;
}

// Stores 0 in slot i of an indirect node (or the inode's node-id area) and dirties it.
void clear_child_slot(f2fs_dnode_handle *dn, struct page *parent, u32 i, bool is_inode) {
  // The slot must not change under a write of this page that is still in flight.
  wait_on_page_writeback(parent);
  f2fs_disk_node_block *n = f2fs_node_of(parent);
  // For the inode, i is a path slot counted from NODE_ID_SLOT_BASE, not an array index.
  if (is_inode) n->inode.nid[i - NODE_ID_SLOT_BASE] = 0;
  else n->nid[i] = 0;
  if (f2fs_node_page_mark_dirty(parent)) dn->node_changed = true;
}

void release_page(struct page *page) { f2fs_put_node_page(page, true); }

}  // namespace

// Takes `count` blocks off both the instance's and the inode's totals. Only the instance counters
// are covered by stat_lock; i_blocks is changed after it is dropped.
void f2fs_release_valid_blocks(f2fs_instance *fs, struct inode *inode, u32 count) {
  spin_lock(&fs->stat_lock);
  // The counter is unsigned, so a larger count would wrap; it is pinned at 0 and the image flagged
  // for fsck instead.
  if (WARN_ON(fs->blocks_in_use < count)) {
    f2fs_set_need_fsck(fs);
    fs->blocks_in_use = 0;
  } else {
    fs->blocks_in_use -= count;
  }
  // Freed blocks refill the reserve up to its target: target 100, current 95 and count 8 give 100,
  // not 103.
  if (fs->reserved_blocks && fs->current_reserved_blocks < fs->reserved_blocks)
    fs->current_reserved_blocks = min(fs->reserved_blocks, fs->current_reserved_blocks + count);
  spin_unlock(&fs->stat_lock);
  // i_blocks is in 512-byte sectors; with LOG_BLKSIZE 12, 3 blocks are 24 sectors. Widening before
  // the shift keeps a large count from overflowing 32 bits.
  const u64 sectors = (u64)count << (LOG_BLKSIZE - 9);
  // On a mismatch i_blocks stays as it is and the inode is not dirtied, though the instance count
  // has already been lowered.
  if (inode->i_blocks < sectors) {
    f2fs_sb_printk(fs, KERN_WARNING "Inconsistent i_blocks, ino:%lu, iblocks:%llu, sectors:%llu", inode->i_ino,
                   (unsigned long long)inode->i_blocks, (unsigned long long)sectors);
    f2fs_set_need_fsck(fs);
    return;
  }
  inode->i_blocks -= sectors;
  mark_dirty_for_sync(inode);
}

namespace {

// A compressed cluster walked to its end: the blocks it saved are no longer the file's to keep.
void settle_cluster(struct inode *inode, bool compressed, u32 valid) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!compressed || !fi->i_compr_blocks) return;
  // A cluster of 4 slots holding the marker, two data blocks and an empty slot has valid = 2, so 2
  // saved blocks are taken off. Both subtractions stop at 0.
  const u64 saved = fi->cluster_size > valid ? fi->cluster_size - valid : 0;
  fi->i_compr_blocks = fi->i_compr_blocks > saved ? fi->i_compr_blocks - saved : 0;
  f2fs_note_inode_dirty(inode, true);  // the instance's compressed-block count follows
}

}  // namespace

// Empties `count` slots from dn->ofs_in_node on, which must all lie within the node. Addresses are
// freed one by one, while the extent cache and block counts are updated once at the end. The page
// stays with the handle, and the node itself is not freed.
void f2fs_release_dnode_blocks(f2fs_dnode_handle *dn, u32 count) {
  f2fs_instance *fs = dn->fs;
  const u32 first = dn->ofs_in_node;
  const bool in_inode = dn->node_page == dn->inode_page;
  struct inode *inode = dn->inode;
  // The clusters of a compressed file: the saved blocks of each compressed one are settled at its end,
  // and the marker of a released file (saved count 0) was charged to no one.
  const bool clusters = inode && S_ISREG(inode->i_mode) && f2fs_inode_has_state(inode, FI_COMPRESSED_FILE) &&
                        F2FS_I(inode)->cluster_size;
  // Read once before the loop, because settle_cluster lowers i_compr_blocks as it goes. Tested
  // later, a count that had just reached 0 would make the remaining markers look uncharged.
  const bool released = clusters && !F2FS_I(inode)->i_compr_blocks;
  bool compressed = false;
  u32 valid = 0, freed = 0;
  for (u32 ofs = first; ofs < first + count; ofs++) {
    const u32 a = f2fs_node_slot_address(f2fs_node_of(dn->node_page), in_inode, dn->geometry, ofs);
    // The mask works because cluster_size is a power of two. Boundaries are counted from `first`,
    // not from slot 0, so the range is taken to start on a cluster boundary.
    if (clusters && !((ofs - first) & (F2FS_I(inode)->cluster_size - 1))) {
      // Closes the previous cluster before its state is overwritten. On the first pass
      // `compressed` is still false and nothing is settled.
      settle_cluster(inode, compressed, valid);
      compressed = a == COMPRESS_ADDR;
      valid = 0;
    }
    // Tested after the cluster step, so an empty slot can still open a new cluster.
    if (a == NULL_ADDR) continue;
    wait_on_page_writeback(dn->node_page);
    set_slot(dn, ofs, NULL_ADDR);
    f2fs_node_page_mark_dirty(dn->node_page);
    if (valid_data_address(a)) {
      // The slot is already empty at this point, so an address that fails the check disappears
      // from the node without being freed or counted.
      if (!f2fs_check_block_address(fs, a, DATA_GENERIC_ENHANCE)) continue;
      if (compressed) valid++;
    }
    // Slot 0 of the inode block is the file's first block, so the flag cannot outlive it.
    if (in_inode && ofs == 0 && inode) F2FS_I(inode)->state_bits &= ~(1ul << FI_FIRST_BLOCK_WRITTEN);
    f2fs_free_block_address(fs, a);
    // A NEW_ADDR slot counts too, although it has no block on disk yet.
    if (!released || a != COMPRESS_ADDR) freed++;
  }
  // The last cluster has no following boundary to close it.
  if (clusters) settle_cluster(inode, compressed, valid);
  if (freed && dn->inode) {
    const u32 node_ofs = in_inode ? 0 : f2fs_footer_offset(f2fs_node_of(dn->node_page));
    // The node's first file index plus the slot: a node starting at block 2000 with first = 10
    // gives 2010. The range cleared from the extent cache spans all `count` slots, holes included.
    const u64 fofs = f2fs_dnode_first_block_index(node_ofs, dn->geometry) + first;
    f2fs_extent_cache_set_range(dn, (u32)fofs, NULL_ADDR, count);
    f2fs_release_valid_blocks(fs, dn->inode, freed);
  }
  dn->ofs_in_node = first;
  f2fs_note_event_time(fs, f2fs_event::request);
}

// Expects ofs_in_node to be 0, since the count is the node's full capacity.
void f2fs_release_whole_dnode(f2fs_dnode_handle *dn) { f2fs_release_dnode_blocks(dn, slots_in_node(dn)); }

// Frees the node in dn->node_page, whose id is dn->nid. On success the page is unlocked and put
// and the handle's pointer cleared. The only failure is the lookup, before anything has changed,
// and then the page still belongs to the caller.
int f2fs_free_node(f2fs_dnode_handle *dn) {
  f2fs_instance *fs = dn->fs;
  struct page *page = dn->node_page;
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, dn->nid, &ni);
  if (err) return err;
  f2fs_free_block_address(fs, ni.blkaddr);
  spin_lock(&fs->stat_lock);
  if (!fs->blocks_in_use || !fs->nodes_in_use) {
    spin_unlock(&fs->stat_lock);
    f2fs_sb_printk(fs, KERN_WARNING "dec_valid_node_count: inconsistent block counts, total_valid_block:%u, "
                   "total_valid_node:%u", fs->blocks_in_use, fs->nodes_in_use);
    f2fs_set_need_fsck(fs);
  } else {
    fs->blocks_in_use--;
    fs->nodes_in_use--;
    if (fs->reserved_blocks && fs->current_reserved_blocks < fs->reserved_blocks) fs->current_reserved_blocks++;
    spin_unlock(&fs->stat_lock);
  }
  struct inode *inode = dn->inode;
  // The inode's own block is not taken off i_blocks here, which is why f2fs_remove_inode_page
  // accepts one block's worth remaining.
  const bool is_inode = dn->nid == dn->ino;
  if (!is_inode && inode) {
    if (!inode->i_blocks) {
      f2fs_sb_printk(fs, KERN_WARNING "dec_valid_node_count: inconsistent i_blocks, ino:%lu, iblocks:%llu",
                     inode->i_ino, (unsigned long long)inode->i_blocks);
      f2fs_set_need_fsck(fs);
    } else {
      inode->i_blocks -= BLKSIZE >> 9;
      mark_dirty_for_sync(inode);
    }
  }
  f2fs_set_node_blkaddr(fs, &ni, NULL_ADDR, false);
  if (is_inode) {
    f2fs_orphan_list_remove(fs, dn->ino);
    spin_lock(&fs->stat_lock);
    if (fs->inodes_in_use) fs->inodes_in_use--;
    spin_unlock(&fs->stat_lock);
    if (inode) f2fs_clear_inode_dirty_state(inode);
  }
  // A freed node must not be written back.
  f2fs_node_page_clear_dirty(page);
  f2fs_set_state(fs, SBI_IS_DIRTY);
  // Saved now, because the page may be gone once its reference is put.
  struct address_space *mapping = page->mapping;
  unlock_page(page);
  put_page(page);
  // Comes after the unlock and the put, since invalidation skips pages that are locked or still
  // referenced.
  invalidate_mapping_pages(mapping, dn->nid, dn->nid);
  if (dn->inode_page == page) dn->inode_page = nullptr;
  dn->node_page = nullptr;
  return 0;
}

// Frees a direct node and all its data blocks. Returns 1 when the node is gone, including when
// there was none (nid 0 or -ENOENT), so the parent may clear its slot; other failures are
// negative.
int f2fs_drop_dnode(f2fs_dnode_handle *dn) {
  if (!dn->nid) return 1;
  struct page *page = f2fs_read_node_page(dn->fs, dn->nid);
  if (IS_ERR(page)) {
    int err = (int)PTR_ERR(page);
    return err == -ENOENT ? 1 : err;
  }
  dn->node_page = page;
  dn->ofs_in_node = 0;
  f2fs_release_whole_dnode(dn);
  int err = f2fs_free_node(dn);
  if (err) {
    // f2fs_free_node leaves the page with its caller on failure.
    release_page(page);
    dn->node_page = nullptr;
    return err;
  }
  return 1;
}

// Frees the children of an indirect node from slot `first` on, and the node itself when first is
// 0. At depth 2 the children are direct nodes; at depth 3 they are indirect nodes, each walked
// whole at depth 2. Returns SUBTREE_GONE, a smaller count for a partial walk, or a negative error.
int f2fs_drop_node_subtree(f2fs_dnode_handle *dn, u32 first, int depth) {
  if (!dn->nid) return (int)SUBTREE_GONE;
  f2fs_instance *fs = dn->fs;
  struct page *page = f2fs_read_node_page(fs, dn->nid);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  f2fs_readahead_child_nodes(fs, page, first, NIDS_PER_BLOCK - first);
  const f2fs_disk_node_block *n = f2fs_node_of(page);
  for (u32 i = first; i < NIDS_PER_BLOCK; i++) {
    const u32 child = n->nid[i];
    if (!child) continue;
    // Each child works on a copy, so its nid and page do not overwrite this level's. The price is
    // that node_changed has to be carried back by hand.
    f2fs_dnode_handle sub = *dn;
    sub.nid = child;
    sub.node_page = nullptr;
    int r = depth == 2 ? f2fs_drop_dnode(&sub) : f2fs_drop_node_subtree(&sub, 0, 2);
    // A missing indirect child (-ENOENT) does not stop a depth 3 walk, but its slot is kept. For
    // direct nodes f2fs_drop_dnode has already turned that case into 1.
    if (depth == 2 ? r < 0 : (r < 0 && r != -ENOENT)) {
      release_page(page);
      return r;
    }
    if (depth == 2 || r == (int)SUBTREE_GONE) clear_child_slot(dn, page, i, false);
    if (sub.node_changed) dn->node_changed = true;
  }
  int count = (int)(NIDS_PER_BLOCK - first);
  // With first > 0 the earlier slots are still in use, so the node stays and only its page is
  // released.
  if (first == 0) {
    dn->node_page = page;
    int err = f2fs_free_node(dn);
    if (err) {
      release_page(page);
      dn->node_page = nullptr;
      return err;
    }
    count++;
  } else {
    release_page(page);
  }
  return count;
}

// Handles the indirect node that the cut runs through: frees its direct nodes from the last path
// slot on, then moves `slots` to the next sibling. At depth 3, {s, 4, 7} frees children 7 onward
// of child 4 and leaves {s, 5, 0}; at depth 2, {s, 7} becomes {s + 1, 0}. The caller resumes from
// there.
int f2fs_drop_partial_nodes(f2fs_dnode_handle *dn, const f2fs_disk_inode *ri, u32 *slots, int depth) {
  f2fs_instance *fs = dn->fs;
  struct page *pages[2] = {nullptr, nullptr};
  u32 nids[3];
  int idx = depth - 2;
  nids[0] = ri->nid[slots[0] - NODE_ID_SLOT_BASE];
  if (!nids[0]) return 0;
  int err = 0;
  for (int i = 0; i <= idx; i++) {
    pages[i] = f2fs_read_node_page(fs, nids[i]);
    if (IS_ERR(pages[i])) {
      err = (int)PTR_ERR(pages[i]);
      pages[i] = nullptr;
      // Only the pages read so far are released at `out`.
      idx = i - 1;
      goto out;
    }
    nids[i + 1] = f2fs_node_of(pages[i])->nid[slots[i + 1]];
  }
  {
    const u32 from = slots[idx + 1];
    f2fs_readahead_child_nodes(fs, pages[idx], from, NIDS_PER_BLOCK - from);
    const f2fs_disk_node_block *n = f2fs_node_of(pages[idx]);
    for (u32 i = from; i < NIDS_PER_BLOCK; i++) {
      const u32 child = n->nid[i];
      if (!child) continue;
      dn->nid = child;
      dn->node_page = nullptr;
      err = f2fs_drop_dnode(dn);
      if (err < 0) goto out;
      // f2fs_drop_dnode reports success as 1, which must not reach the caller as an error.
      err = 0;
      clear_child_slot(dn, pages[idx], i, false);
    }
    if (from == 0) {
      dn->node_page = pages[idx];
      dn->nid = nids[idx];
      err = f2fs_free_node(dn);
      if (err) goto out;
    } else {
      release_page(pages[idx]);
    }
    // This page has been released or freed, so the cleanup below must deal with its parent only.
    pages[idx] = nullptr;
    slots[idx]++;
    slots[idx + 1] = 0;
    idx--;
  }
out:
  for (int i = idx; i >= 0; i--)
    if (pages[i]) release_page(pages[i]);
  return err;
}

// Frees all nodes from file index `index` on, which must be the first block of a direct node. A
// partly kept indirect node is trimmed first, then the inode's remaining node-id slots are walked
// in order.
int f2fs_truncate_node_tree_from(struct inode *inode, u64 index) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
  dn.inode = inode;
  struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
  if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  const f2fs_node_geometry g = f2fs_node_geometry_of_block(fs, f2fs_node_of(ipage));
  f2fs_node_path_result path;
  int level = f2fs_node_path(g, index, &path);
  if (level < 1 || path.slot[level]) {
    // Only whole direct nodes beyond the inode's own addresses are freed here; the caller releases
    // the addresses before the first.
    release_page(ipage);
    return level < 0 ? level : -EINVAL;
  }
  dn.inode_page = ipage;
  dn.geometry = g;
  // The reference keeps the page and `ri` in place; the lock is taken again just to clear a slot.
  unlock_page(ipage);
  f2fs_disk_inode *ri = &f2fs_node_of(ipage)->inode;
  u32 *s = path.slot;
  int err = 0;
  switch (level) {
    case 1:
      break;
    case 2:
      // With s[1] = 0 the whole indirect node goes, and the loop below does that itself.
      if (s[1]) err = f2fs_drop_partial_nodes(&dn, ri, s, 2);
      break;
    case 3:
      // With s[2] = 0 no indirect node is cut in the middle; a nonzero s[1] is then handed to
      // f2fs_drop_node_subtree as its first slot.
      if (s[2]) err = f2fs_drop_partial_nodes(&dn, ri, s, 3);
      break;
  }
  if (err == -ENOENT) err = 0;
  // The five node-id slots are two direct nodes, two indirect nodes and one double indirect node.
  while (!err && s[0] <= NODE_ID_SLOT_BASE + 4) {
    dn.nid = ri->nid[s[0] - NODE_ID_SLOT_BASE];
    dn.node_page = nullptr;
    int r;
    if (s[0] <= NODE_ID_SLOT_BASE + 1) r = f2fs_drop_dnode(&dn);
    else r = f2fs_drop_node_subtree(&dn, s[1], s[0] <= NODE_ID_SLOT_BASE + 3 ? 2 : 3);
    if (r < 0 && r != -ENOENT) {
      err = r;
      break;
    }
    // The inode's slot is cleared only if the walk began at child 0. With s[1] = 5 the top node
    // survives with children 0 to 4 and must stay linked.
    if (!s[1] && ri->nid[s[0] - NODE_ID_SLOT_BASE]) {
      lock_page(ipage);
      clear_child_slot(&dn, ipage, s[0], true);
      unlock_page(ipage);
    }
    // Later trees lie wholly beyond the cut.
    s[1] = 0;
    s[0]++;
  }
  put_page(ipage);
  return err;
}

int f2fs_drop_xattr_node(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_mem_inode *fi = F2FS_I(inode);
  const u32 nid = fi->xattr_nid;
  if (!nid) return 0;
  struct page *page = f2fs_read_node_page(fs, nid);
  if (IS_ERR(page)) return (int)PTR_ERR(page);
  f2fs_dnode_handle dn;
  // The handle's nid differs from its ino, so f2fs_free_node treats this as an ordinary node and
  // takes it off i_blocks.
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, page, nid);
  dn.inode = inode;
  int err = f2fs_free_node(&dn);
  if (err) {
    release_page(page);
    return err;
  }
  // Forgotten only after the free succeeded, so a failed call can be repeated.
  fi->xattr_nid = 0;
  mark_dirty_for_sync(inode);
  return 0;
}

// Removes what is left of an inode: the xattr node, the block in slot 0, then the inode block.
// Other data and nodes must already have been freed by truncation.
int f2fs_remove_inode_page(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, (u32)inode->i_ino);
  dn.inode = inode;
  int err = f2fs_find_dnode_for_index(&dn, 0, DNODE_LOOKUP);
  if (err) return err;
  err = f2fs_drop_xattr_node(inode);
  if (err) {
    f2fs_dnode_handle_release(&dn);
    return err;
  }
  const umode_t mode = inode->i_mode;
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)) f2fs_release_dnode_blocks(&dn, 1);
  if (f2fs_checkpoint_error(fs)) {
    f2fs_dnode_handle_release(&dn);
    return -EIO;
  }
  // Only the inode block itself may still be counted, 8 sectors for 4096-byte blocks. Anything
  // else is flagged for fsck, but the removal goes on.
  if (inode->i_blocks && inode->i_blocks != BLKSIZE >> 9) {
    f2fs_sb_printk(fs, KERN_WARNING "f2fs_remove_inode_page: inconsistent i_blocks, ino:%lu, iblocks:%llu",
                   inode->i_ino, (unsigned long long)inode->i_blocks);
    f2fs_set_need_fsck(fs);
  }
  dn.nid = (u32)inode->i_ino;
  // On success f2fs_free_node has consumed the page, so only the error path releases the handle.
  err = f2fs_free_node(&dn);
  if (err) {
    f2fs_dnode_handle_release(&dn);
    return err;
  }
  return 0;
}

// Zeroes the page holding `from` from that byte to its end: with 4096-byte pages, 5000 clears
// bytes 904 to 4095 of page 1. An aligned `from` needs nothing, unless cache_only is set, when the
// whole page is cleared.
int f2fs_zero_partial_page(struct inode *inode, u64 from, bool cache_only) {
  const u32 offset = (u32)(from & (PAGE_SIZE - 1));
  if (!offset && !cache_only) return 0;
  const u32 index = (u32)(from >> PAGE_SHIFT);
  struct page *page;
  if (cache_only) {
    // Looks in the page cache without reading; a page that is absent or not up to date holds no
    // contents to clear.
    page = find_lock_page(inode->i_mapping, index);
    if (!page) return 0;
    if (!PageUptodate(page)) {
      unlock_page(page);
      put_page(page);
      return 0;
    }
  } else {
    page = f2fs_get_locked_data_page(inode, index, true);
    // A hole has nothing to zero; a block that cannot be read would keep its stale tail.
    if (IS_ERR(page)) return PTR_ERR(page) == -ENOENT ? 0 : (int)PTR_ERR(page);
  }
  f2fs_wait_page_writeback_done(F2FS_SB(inode->i_sb), page, DATA, true, true);
  zero_page_segments(page, offset, PAGE_SIZE, 0, 0);
  // In the cache_only case the inline data was already cut in the inode block, so this page is not
  // queued for writing.
  if (!cache_only) set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return 0;
}

// Frees the data blocks in [first, end), one node per round, and leaves the nodes themselves in
// place.
int f2fs_free_block_range(struct inode *inode, u64 first, u64 end) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  while (first < end) {
    f2fs_dnode_handle dn;
    f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
    dn.inode = inode;
    int err = f2fs_find_dnode_for_index(&dn, first, DNODE_LOOKUP);
    if (err == -ENOENT) {
      // Skips the whole range the missing node would cover; this may pass `end`, which ends the
      // loop.
      first = f2fs_next_dnode_page_offset(dn.geometry, first, dn.max_level, dn.cur_level);
      continue;
    }
    if (err) return err;
    const u32 slots = slots_in_node(&dn);
    u64 count = slots > dn.ofs_in_node ? slots - dn.ofs_in_node : 0;
    // With 1000 slots, offset 990 and 30 blocks to go, this round takes 10 and the next node the
    // other 20.
    if (end - first < count) count = end - first;
    // A count of 0 would never advance `first`, and the loop would not end.
    if (WARN_ON(!count || count > slots)) {
      f2fs_set_need_fsck(fs);
      f2fs_dnode_handle_release(&dn);
      return -EUCLEAN;
    }
    f2fs_release_dnode_blocks(&dn, (u32)count);
    f2fs_dnode_handle_release(&dn);
    first += count;
  }
  return 0;
}

// Cuts the blocks to the current i_size, so the new size has to be set beforehand. The times
// change only after the truncation succeeded.
int f2fs_truncate_to_size(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  if (f2fs_checkpoint_error(fs)) return -EIO;
  if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode) && !S_ISLNK(inode->i_mode)) return 0;
  // Inline data that the inode may no longer hold is moved to blocks first, so the truncation
  // below works on blocks.
  if (f2fs_inode_has_state(inode, FI_INLINE_DATA) && !f2fs_inline_data_allowed(inode)) {
    int err = f2fs_convert_inline_to_blocks(inode);
    if (err) return err;
  }
  int err = f2fs_truncate_file_blocks(inode, (u64)i_size_read(inode), true);
  if (err) return err;
  inode->i_mtime = inode->i_ctime = current_time(inode);
  f2fs_note_inode_dirty(inode, false);
  return 0;
}

void f2fs_set_file_size(struct inode *inode, loff_t size) {
  // An unchanged size leaves the inode clean.
  if (i_size_read(inode) == size) return;
  i_size_write(inode, size);
  mark_dirty_for_sync(inode);
}

int f2fs_truncate_file_blocks(struct inode *inode, u64 from, bool lock) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  // Rounded up, so the block containing `from` is kept and its tail zeroed at the end: with
  // 4096-byte blocks, 5000 gives first = 2 and block 1 stays.
  const u64 first = (from + BLKSIZE - 1) / BLKSIZE;
  int err = 0;
  bool cache_only = false;
  if (first < fs->file_block_limit) {
    // Held over the release of both addresses and nodes; with lock false, locking is left to the
    // caller.
    if (lock) down_read(&fs->cp_rwsem);
    struct page *ipage = f2fs_read_node_page(fs, (u32)inode->i_ino);
    if (IS_ERR(ipage)) {
      err = (int)PTR_ERR(ipage);
    } else if (f2fs_inode_has_state(inode, FI_INLINE_DATA)) {
      f2fs_truncate_inline_data(inode, ipage, from);
      f2fs_put_node_page(ipage, true);
      cache_only = true;
    } else {
      // Given back before the lookup, which starts from a handle without an inode page.
      f2fs_put_node_page(ipage, true);
      f2fs_dnode_handle dn;
      f2fs_dnode_handle_init(&dn, fs, (u32)inode->i_ino, nullptr, nullptr, 0);
      dn.inode = inode;
      u64 free_from = first;
      err = f2fs_find_dnode_for_index(&dn, first, DNODE_LOOKUP_RA);
      if (!err) {
        const u32 slots = slots_in_node(&dn);
        if (WARN_ON(dn.ofs_in_node > slots)) f2fs_set_need_fsck(fs);
        const u32 count = slots > dn.ofs_in_node ? slots - dn.ofs_in_node : 0;
        // A separate direct node cut at slot 0 goes entirely, so it is left to the tree walk,
        // which frees the node too. Otherwise the rest of the slots are emptied here: 1000 slots
        // with offset 300 release 700, and free_from lands on the next node's first block, as
        // f2fs_truncate_node_tree_from requires.
        if (dn.ofs_in_node || dn.node_page == dn.inode_page) {
          f2fs_release_dnode_blocks(&dn, count);
          free_from += count;
        }
        f2fs_dnode_handle_release(&dn);
      } else if (err == -ENOENT) {
        // A missing subtree holds nothing: freeing goes on after it.
        free_from = f2fs_next_dnode_page_offset(dn.geometry, first, dn.max_level, dn.cur_level);
        err = 0;
      }
      if (!err) err = f2fs_truncate_node_tree_from(inode, free_from);
      if (err == -ENOENT) err = 0;
    }
    if (lock) up_read(&fs->cp_rwsem);
  }
  // Runs even when `first` is at or past the block limit, since the last kept block may still have
  // a tail to zero.
  if (!err) err = f2fs_zero_partial_page(inode, from, cache_only);
  return err;
}
