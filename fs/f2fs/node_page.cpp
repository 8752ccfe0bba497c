// f2fs node pages: node blocks cached one page per node, indexed by node id
// (the block address changes on every write), read with their checks,
// read ahead, created for new nodes, marked dirty and clean; a node
// segment's summary rebuilt from the footers of its blocks.
#include "f2fs.h"
#include "nolvo/bio.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/blkdev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fs.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/mm_types.h"
#include "nolvo/page-flags.h"
#include "nolvo/pagemap.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Siblings read ahead after a missed child. f2fs_readahead_child_nodes stops at the node's end, so
// a miss in slot 1000 brings in 1001 to 1017.
constexpr u32 CHILD_READAHEAD = 128;

f2fs_instance *fs_of(struct page *page) { return (f2fs_instance *)page->mapping->private_data; }

int node_mark_dirty_slot(struct page *page) { return f2fs_node_page_mark_dirty(page); }

}  // namespace

const struct aops f2fs_node_aops = {
    .writepage = f2fs_node_writepage,
    .writepages = f2fs_node_writepages,
    .mark_dirty = node_mark_dirty_slot,
    .invalidatepage = f2fs_invalidate_cached_page,
    .releasepage = f2fs_release_cached_page,
    .migratepage = f2fs_migrate_cached_page,
};

namespace {

void report_foreign_footer(f2fs_instance *fs, u32 nid, const f2fs_disk_node_block *n) {
  f2fs_sb_printk(fs, KERN_WARNING "inconsistent node block, nid:%lu, node_footer[nid:%u,ino:%u,ofs:%u,cpver:%llu,blkaddr:%u]",
                 (unsigned long)nid, n->footer.nid, n->footer.ino, f2fs_footer_offset(n),
                 (unsigned long long)n->footer.cpver, n->footer.next_blkaddr);
  f2fs_set_need_fsck(fs);
}

// Reserved blocks may be used by the reserved user or group, with the reserve_root option on.  This
// filesystem keeps no quota files here, so none has the quota file's exemption.
bool may_use_reserved_blocks(f2fs_instance *fs) {
  if (!f2fs_test_opt(fs, OPT_RESERVE_ROOT)) return false;
  const struct cred *cred = current_cred();
  if (cred->fsuid == fs->opts.reserve_uid) return true;
  // A reserve_gid of 0 means no group, so members of group 0 gain nothing here.
  return fs->opts.reserve_gid && in_group_p(fs->opts.reserve_gid);
}

// Counts one more node block, unless the user blocks or the node ids are used up: -ENOSPC.
int count_new_node(f2fs_instance *fs, struct inode *inode, bool is_inode) {
  // The check and the increments of both totals share one hold of stat_lock, so two tasks cannot
  // both take the last block. With 1000 user blocks, 10 held for root and nothing else set aside,
  // an ordinary caller succeeds at 989 in use and fails at 990.
  spin_lock(&fs->stat_lock);
  u64 wanted = (u64)fs->blocks_in_use + fs->current_reserved_blocks + 1;
  if (!may_use_reserved_blocks(fs)) wanted += fs->opts.root_reserve;
  if (fs->opts.io_bits) wanted += (u64)fs->sm->additional_reserved_segments * BLOCKS_PER_SEG;
  u64 limit = fs->user_block_count;
  // min keeps the unsigned limit from wrapping below zero.
  if (f2fs_is_state(fs, SBI_CP_DISABLED)) limit -= min((u64)fs->unusable_blocks, limit);
  if (wanted > limit || fs->nodes_in_use + 1 > fs->node_capacity) {
    spin_unlock(&fs->stat_lock);
    return -ENOSPC;
  }
  fs->nodes_in_use++;
  fs->blocks_in_use++;
  spin_unlock(&fs->stat_lock);
  f2fs_mem_inode *fi = F2FS_I(inode);
  // Roll-forward recovery may rebuild the inode when this change reaches disk only by fsync; the
  // mark is set after dirtying, which clears it.
  const bool recover = !f2fs_inode_has_state(inode, FI_DIRTY_INODE) || f2fs_inode_has_state(inode, FI_AUTO_RECOVER);
  // i_blocks counts 512-byte units; the inode's own block is left out.
  if (!is_inode) inode->i_blocks += BLKSIZE >> 9;
  f2fs_note_inode_dirty(inode, true);
  if (!is_inode && recover) fi->state_bits |= 1ul << FI_AUTO_RECOVER;
  fs->blocks_allocated_since_cp++;
  return 0;
}

}  // namespace

// GFP_NOFS asks for no high memory, so a node page has a permanent kernel address and needs no
// temporary mapping.
f2fs_disk_node_block *f2fs_node_of(struct page *page) { return (f2fs_disk_node_block *)lowmem_page_address(page); }

void f2fs_node_mapping_destroy(f2fs_instance *fs) {
  // The pages go with the node inode; only the node manager's reference to its mapping is dropped.
  if (fs->nm) fs->nm->node_mapping = nullptr;
}

// With unlock set the caller gives up lock and reference, otherwise the reference alone.
void f2fs_put_node_page(struct page *page, bool unlock) {
  // A page released as locked that is not is a broken invariant: reported, marked for fsck, and the
  // release goes on.
  if (unlock && WARN_ON(!PageLocked(page))) {
    if (page->mapping && page->mapping->host) f2fs_set_need_fsck(F2FS_SB(page->mapping->host->i_sb));
  } else if (unlock) {
    unlock_page(page);
  }
  put_page(page);
}

// Returns 1 for a page already up to date, or a negative error, both with the page still locked.
// On 0 a read was submitted and the lock belongs to it: callers must not unlock, and must lock
// again to see the result.
int f2fs_read_node_block(f2fs_instance *fs, struct page *page, u32 op_flags) {
  if (PageUptodate(page)) {
    if (!f2fs_verify_inode_page_checksum(fs, page)) {
      ClearPageUptodate(page);
      return -EBADMSG;
    }
    return 1;
  }
  f2fs_node_info ni;
  int err = f2fs_lookup_node_info(fs, (u32)page->index, &ni);
  if (err) return err;
  // No address means a free node id; both cases look like a hole to the tree walk.
  if (ni.blkaddr == NULL_ADDR || f2fs_is_state(fs, SBI_IS_SHUTDOWN)) {
    ClearPageUptodate(page);
    return -ENOENT;
  }
  f2fs_io_request req = {};
  req.fs = fs;
  req.type = NODE;
  req.temp = HOT;
  req.op = REQ_OP_READ;
  req.op_flags = op_flags;
  req.page = page;
  req.new_blkaddr = req.old_blkaddr = ni.blkaddr;
  err = f2fs_submit_one_page_bio(&req);
  if (!err) f2fs_iostat_account(fs, FS_NODE_READ_IO, BLKSIZE);
  return err;
}

// Returns the page locked, referenced and with a footer that names nid. Id 0, a hole in the tree,
// gives -ENOENT, which f2fs_find_dnode_for_index relies on.
struct page *f2fs_fetch_node_page(f2fs_instance *fs, u32 nid, struct page *parent, u32 slot) {
  if (!nid) return (struct page *)ERR_PTR(-ENOENT);
  if (f2fs_check_nid_range(fs, nid)) return (struct page *)ERR_PTR(-EINVAL);
  struct address_space *mapping = fs->nm->node_mapping;
  for (;;) {
    struct page *page = find_or_create_page(mapping, nid, GFP_NOFS);
    if (!page) return (struct page *)ERR_PTR(-ENOMEM);
    int err = f2fs_read_node_block(fs, page, 0);
    if (err < 0) {
      f2fs_put_node_page(page, true);
      return (struct page *)ERR_PTR(err);
    }
    if (err == 1) {
      // Up to date already, perhaps by a read-ahead, which checks nothing: its footer is checked below.
      err = 0;
    } else {
      // Sent after the wanted block and before waiting for it, so the siblings are read during the
      // wait.
      if (parent) f2fs_readahead_child_nodes(fs, parent, slot + 1, CHILD_READAHEAD);
      lock_page(page);
      // The page was unlocked during the read and may have left the mapping; the lookup then
      // starts over.
      if (page->mapping != mapping) {
        f2fs_put_node_page(page, true);
        continue;
      }
      if (!PageUptodate(page)) err = -EIO;
      else if (!f2fs_verify_inode_page_checksum(fs, page)) err = -EBADMSG;
    }
    if (!err && f2fs_node_of(page)->footer.nid != nid) {
      report_foreign_footer(fs, nid, f2fs_node_of(page));
      err = -EINVAL;
    }
    if (err < 0) {
      // Without this the rejected contents would count as up to date for the next reader.
      ClearPageUptodate(page);
      f2fs_put_node_page(page, true);
      return (struct page *)ERR_PTR(err);
    }
    return page;
  }
}

struct page *f2fs_read_node_page(f2fs_instance *fs, u32 nid) { return f2fs_fetch_node_page(fs, nid, nullptr, 0); }

struct page *f2fs_read_child_node_page(f2fs_instance *fs, struct page *parent, u32 slot) {
  // The parent must be an indirect node: an inode block keeps its ids in another place.
  if (slot >= NIDS_PER_BLOCK) return (struct page *)ERR_PTR(-EINVAL);
  return f2fs_fetch_node_page(fs, f2fs_node_of(parent)->nid[slot], parent, slot);
}

void f2fs_readahead_node_page(f2fs_instance *fs, u32 nid) {
  if (!nid || f2fs_check_nid_range(fs, nid)) return;
  struct address_space *mapping = fs->nm->node_mapping;
  struct page *page = find_get_page(mapping, nid);
  if (page) {
    put_page(page);
    return;
  }
  page = find_or_create_page(mapping, nid, GFP_NOFS);
  if (!page) return;
  int err = f2fs_read_node_block(fs, page, REQ_READAHEAD);
  // Result 0 left the lock to the read; 1 and errors left it here. Errors are dropped, and a later
  // fetch tries again.
  f2fs_put_node_page(page, err != 0);
}

void f2fs_readahead_child_nodes(f2fs_instance *fs, struct page *parent, u32 first, u32 count) {
  const f2fs_disk_node_block *n = f2fs_node_of(parent);
  u32 end = min(first + count, NIDS_PER_BLOCK);
  struct task_plug plug;
  blk_start_plug(&plug);
  for (u32 i = first; i < end; i++) f2fs_readahead_node_page(fs, n->nid[i]);
  blk_finish_plug(&plug);
}

// Expects dn->inode and a reserved id in dn->nid; returns the page locked, zeroed, up to date and
// dirty. ofs goes into the footer as the node's place in the tree, 0 for the inode.
struct page *f2fs_create_node_page(f2fs_dnode_handle *dn, u32 ofs) {
  f2fs_instance *fs = dn->fs;
  struct inode *inode = dn->inode;
  if (f2fs_inode_has_state(inode, FI_NO_ALLOC)) return (struct page *)ERR_PTR(-EPERM);
  struct page *page = find_or_create_page(fs->nm->node_mapping, dn->nid, GFP_NOFS);
  if (!page) return (struct page *)ERR_PTR(-ENOMEM);
  // Counting comes first, so a full filesystem is noticed before the id gets an address.
  int err = count_new_node(fs, inode, ofs == 0);
  if (err) {
    f2fs_node_page_clear_dirty(page);
    f2fs_put_node_page(page, true);
    return (struct page *)ERR_PTR(err);
  }
  const f2fs_node_info ni = {dn->nid, (u32)inode->i_ino, NULL_ADDR, 0};
  // NEW_ADDR marks a node that has no disk block yet; f2fs_write_node_page accepts it as the old
  // address of the first write.
  f2fs_set_node_blkaddr(fs, &ni, NEW_ADDR, false);
  // The id may be a reused one whose old page is still being written.
  wait_on_page_writeback(page);
  f2fs_disk_node_block *n = f2fs_node_of(page);
  memset(n, 0, BLKSIZE);
  n->footer.nid = dn->nid;
  n->footer.ino = (u32)inode->i_ino;
  // The offset sits above the mark bits. Nodes of anything but a directory are cold, which later
  // selects the direct ones for fsync and for the last write-back pass.
  n->footer.flag = (ofs << NODE_OFFSET_SHIFT) | (S_ISDIR(inode->i_mode) ? 0 : NODE_COLD_MARK);
  SetPageUptodate(page);
  if (f2fs_node_page_mark_dirty(page)) dn->node_changed = true;
  if (ofs == XATTR_NODE_OFFSET) {
    F2FS_I(inode)->xattr_nid = dn->nid;
    f2fs_note_inode_dirty(inode, true);
  } else if (ofs == 0) {
    spin_lock(&fs->stat_lock);
    fs->inodes_in_use++;
    spin_unlock(&fs->stat_lock);
  }
  return page;
}

struct page *f2fs_create_inode_page(struct inode *inode) {
  f2fs_dnode_handle dn;
  f2fs_dnode_handle_init(&dn, F2FS_SB(inode->i_sb), (u32)inode->i_ino, nullptr, nullptr, (u32)inode->i_ino);
  dn.inode = inode;
  return f2fs_create_node_page(&dn, 0);
}

int f2fs_node_page_mark_dirty(struct page *page) { return f2fs_mark_mapping_page_dirty(page, F2FS_DIRTY_NODES); }

// Discards the changes in a page. The dirty count drops only for a dirty page, or it would fall
// below the true number.
void f2fs_node_page_clear_dirty(struct page *page) {
  if (PageDirty(page)) {
    f2fs_untag_dirty_page(page);
    clear_page_dirty_for_io(page);
    f2fs_dec_page_count(fs_of(page), F2FS_DIRTY_NODES);
  }
  ClearPageUptodate(page);
}

// Entry i gets the node id in the footer of block i. An error returns at once and leaves the rest
// unfilled.
int f2fs_rebuild_node_summary(f2fs_instance *fs, u32 segno, f2fs_disk_summary_block *sum) {
  u32 addr = fs->sm->main_blkaddr + segno * BLOCKS_PER_SEG;
  u32 entry = 0;
  for (u32 done = 0; done < BLOCKS_PER_SEG;) {
    u32 chunk = min(BLOCKS_PER_SEG - done, 256u);
    f2fs_readahead_meta_pages(fs, addr, (int)chunk, META_POR, true);
    const u32 first = addr;
    for (u32 i = 0; i < chunk; i++, addr++, entry++) {
      struct page *mp = f2fs_read_recovery_page(fs, addr);
      if (IS_ERR(mp)) return (int)PTR_ERR(mp);
      sum->entries[entry].nid = ((const f2fs_disk_node_block *)f2fs_meta_bytes(mp))->footer.nid;
      sum->entries[entry].version = 0;
      sum->entries[entry].ofs_in_node = 0;
      f2fs_put_meta_page(mp);
    }
    // addr has moved past the chunk, so the inclusive range ends at addr - 1: 256 blocks from 1000
    // give 1000 to 1255. These copies are cached by block address and would go stale once the
    // blocks are rewritten.
    invalidate_mapping_pages(fs->meta_mapping, first, addr - 1);
    done += chunk;
  }
  return 0;
}
