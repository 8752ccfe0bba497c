// Node blocks and the node tree: the slot counts of one inode, the path from a file block index
// through the inode block, direct, indirect and double-indirect nodes, node offsets and the first
// file block each node addresses; the walk from an inode to the direct node of a file block.
#include "f2fs.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/pagemap.h"
#include "nolvo/stat.h"

namespace {

// File blocks under one indirect node: 1018 ids times 1018 addresses, 1036324.
constexpr u64 INDIRECT_SPAN = (u64)ADDRS_PER_BLOCK * NIDS_PER_BLOCK;

bool extra_attr(const f2fs_disk_inode *ri) { return ri->inline_flags & EXTRA_ATTR; }

}  // namespace

// Both builders end here, so equal inputs give equal slots. extra_isize is in bytes and an address
// takes four: 24 bytes put the first address in slot 6, and inline xattr words shorten the array
// at its end.
f2fs_node_geometry f2fs_make_node_geometry(u32 extra_isize, u32 inline_xattr_words, u32 log_cluster) {
  f2fs_node_geometry g;
  g.first_slot = extra_isize / 4;
  u32 reserved = g.first_slot + inline_xattr_words;
  // A damaged inode may claim more than its whole address area: it then has no usable slot.
  g.addrs_per_inode = reserved >= ADDRS_PER_INODE ? 0 : ADDRS_PER_INODE - reserved;
  g.addrs_per_block = ADDRS_PER_BLOCK;
  // Rounding down keeps a compressed cluster within one node: log 2 means clusters of 4 and cuts
  // 1018 to 1016. The cap keeps the shift defined; from log 10 on the direct-node count is 0.
  if (log_cluster) {
    u32 cluster = 1u << (log_cluster < 16 ? log_cluster : 16);
    g.addrs_per_inode &= ~(cluster - 1);
    g.addrs_per_block &= ~(cluster - 1);
  }
  return g;
}

f2fs_node_geometry f2fs_node_geometry_of_block(const f2fs_instance *fs, const f2fs_disk_node_block *block) {
  const f2fs_disk_inode *ri = &block->inode;
  u32 extra = extra_attr(ri) ? ri->extra.i_extra_isize : 0;
  u32 xattr = 0;
  // With the flexible feature and an extra area the inode states its own xattr size, or reserves
  // none. Otherwise the default size is set aside, for inline dentries too.
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && extra_attr(ri)) {
    if (ri->inline_flags & INLINE_XATTR) xattr = ri->extra.i_inline_xattr_size;
  } else if (ri->inline_flags & (INLINE_XATTR | INLINE_DENTRY)) {
    xattr = DEF_INLINE_XATTR_SIZE;
  }
  u32 log_cluster = 0;
  // The cluster size counts only when the extra area is long enough to contain it.
  constexpr u32 cluster_field_end = __builtin_offsetof(f2fs_disk_inode, extra.log_cluster_size) + 1 - 360;
  if (f2fs_has_feature(fs, FEAT_COMPRESSION) && (ri->mode & 0170000) == 0100000 &&
      (ri->file_flags & FILE_COMPRESSED_FL) && extra >= cluster_field_end)
    log_cluster = ri->extra.log_cluster_size;
  return f2fs_make_node_geometry(extra, xattr, log_cluster);
}

// Must follow the same rules as f2fs_node_geometry_of_block, or the two would place a file block
// in different slots.
f2fs_node_geometry f2fs_node_geometry_of_inode(const struct inode *inode) {
  const f2fs_mem_inode *fi = F2FS_I((struct inode *)inode);
  const f2fs_instance *fs = F2FS_SB(inode->i_sb);
  auto has = [fi](f2fs_inode_state bit) { return (fi->state_bits & (1ul << bit)) != 0; };
  const u32 extra = has(FI_EXTRA_ATTR) ? fi->i_extra_isize : 0;
  u32 xattr = 0;
  if (f2fs_has_feature(fs, FEAT_FLEXIBLE_INLINE_XATTR) && has(FI_EXTRA_ATTR)) {
    if (has(FI_INLINE_XATTR)) xattr = fi->i_inline_xattr_size;
  } else if (has(FI_INLINE_XATTR) || has(FI_INLINE_DENTRY)) {
    xattr = DEF_INLINE_XATTR_SIZE;
  }
  const u32 log_cluster = has(FI_COMPRESSED_FILE) && S_ISREG(inode->i_mode) ? fi->log_cluster_size : 0;
  return f2fs_make_node_geometry(extra, xattr, log_cluster);
}

// Offsets number the tree depth first: 0 the inode, 1 and 2 direct nodes, 3 an indirect node with
// children 4 to 1021, 1022 the next, 2041 the double-indirect node, then indirect nodes 1019
// apart: 2042, 3061 and so on.
bool f2fs_is_dnode_offset(u32 ofs) {
  if (ofs == 3 || ofs == 1022 || ofs == 2041) return false;
  if (ofs >= 2042 && (ofs - 2042) % (NIDS_PER_BLOCK + 1) == 0) return false;
  return true;
}

// Returns the depth, 0 to 3. slot[i - 1] is the place in the parent that holds the id of node i,
// slot[level] the data address slot. With 900 inode slots, index 4000 leaves 1064 past the inode
// and both direct nodes: level 2, slot[1] 1, offset[2] 5, slot[2] 46.
int f2fs_node_path(const f2fs_node_geometry &g, u64 index, f2fs_node_path_result *p) {
  const u64 d = g.addrs_per_inode, a = g.addrs_per_block, n = NIDS_PER_BLOCK;
  const u64 ind = a * n, dind = ind * n;
  for (int i = 0; i < 4; i++) p->slot[i] = p->offset[i] = 0;
  p->level = 0;
  if (index < d) {
    p->slot[0] = (u32)index;
    return 0;
  }
  // Each range is subtracted before the next is tested, so the order matters. A zero direct-node
  // count makes the later spans zero, and no division is reached.
  index -= d;
  for (u32 k = 0; k < 2; k++) {
    if (index < a) {
      p->level = 1;
      p->slot[0] = NODE_ID_SLOT_BASE + k;
      p->offset[1] = 1 + k;
      p->slot[1] = (u32)index;
      return 1;
    }
    index -= a;
  }
  for (u32 k = 0; k < 2; k++) {
    if (index < ind) {
      p->level = 2;
      p->slot[0] = NODE_ID_SLOT_BASE + 2 + k;
      p->offset[1] = 3 + k * (n + 1);
      p->slot[1] = (u32)(index / a);
      p->offset[2] = 4 + k * (n + 1) + p->slot[1];
      p->slot[2] = (u32)(index % a);
      return 2;
    }
    index -= ind;
  }
  // With 1038365 left, the lower slots are 1, 2 and 5, and the two lower nodes have offsets 3061
  // and 3064.
  if (index < dind) {
    p->level = 3;
    p->slot[0] = NODE_ID_SLOT_BASE + 4;
    p->offset[1] = 5 + 2 * n;
    p->slot[1] = (u32)(index / ind);
    p->offset[2] = 6 + 2 * n + p->slot[1] * (n + 1);
    p->slot[2] = (u32)((index / a) % n);
    p->offset[3] = 7 + 2 * n + p->slot[1] * (n + 1) + p->slot[2];
    p->slot[3] = (u32)(index % a);
    return 3;
  }
  p->level = -E2BIG;
  return -E2BIG;
}

// The inverse of f2fs_node_path for direct nodes: b counts the direct nodes before this one by
// taking the indirect nodes out of the offset. Offset 1023 gives 1021 - 1 = 1020: two plain ones
// and 1018 under the first indirect node.
u64 f2fs_dnode_first_block_index(u32 ofs, const f2fs_node_geometry &g) {
  if (ofs == 0) return 0;
  u64 b;
  // The divisions truncate towards zero: the indirect nodes' offsets 3, 2041 and 2042, which a
  // damaged footer may carry, stay inside the file instead of wrapping.
  if (ofs <= 2) b = ofs - 1;
  else if (ofs <= 2040) b = ofs - 2 - (ofs >= 4 ? (ofs - 4) / (NIDS_PER_BLOCK + 1) : 0);
  else b = ofs - 5 - (ofs >= 2043 ? (ofs - 2043) / (NIDS_PER_BLOCK + 1) : 0);
  return b * g.addrs_per_block + g.addrs_per_inode;
}

// Finds where to resume after a missing node. unit is the number of blocks under a node at
// cur_level, base the first index of depth max_level; an index below base would wrap. With 900
// inode slots, index 4000 and max_level 2, a missing direct node leads to 4972, a missing indirect
// node to 1039260.
u64 f2fs_next_dnode_page_offset(const f2fs_node_geometry &g, u64 index, u32 max_level, u32 cur_level) {
  if (max_level == 0) return index + 1;
  const u64 a = g.addrs_per_block;
  u64 unit = a;
  for (u32 l = cur_level; l < max_level; l++) unit *= NIDS_PER_BLOCK;
  u64 base = g.addrs_per_inode;
  if (max_level >= 2) base += 2 * a;
  if (max_level >= 3) base += 2 * a * NIDS_PER_BLOCK;
  return ((index - base) / unit + 1) * unit + base;
}

u32 f2fs_node_slot_address(const f2fs_disk_node_block *n, bool is_inode, const f2fs_node_geometry &g,
                           u32 ofs_in_node) {
  if (is_inode) {
    u32 slot = g.first_slot + ofs_in_node;
    return slot < ADDRS_PER_INODE ? n->inode.addr[slot] : NULL_ADDR;
  }
  return ofs_in_node < ADDRS_PER_BLOCK ? n->addr[ofs_in_node] : NULL_ADDR;
}

// The literal offsets above, such as 1022 and 2041, hold only for 1018 ids per node; another block
// layout stops the build here.
static_assert(INDIRECT_SPAN == 1036324u);
static_assert(2ull * ADDRS_PER_BLOCK + 2 * INDIRECT_SPAN + INDIRECT_SPAN * NIDS_PER_BLOCK == FILE_BLOCK_LIMIT);

// ---- the walk to a direct node -------------------------------------------------------------------

void f2fs_dnode_handle_init(f2fs_dnode_handle *dn, f2fs_instance *fs, u32 ino, struct page *inode_page,
                            struct page *node_page, u32 nid) {
  *dn = f2fs_dnode_handle{};
  dn->fs = fs;
  dn->ino = ino;
  dn->inode_page = inode_page;
  dn->node_page = node_page;
  dn->nid = nid;
}

void f2fs_dnode_handle_init_inode(f2fs_dnode_handle *dn, struct inode *inode) {
  f2fs_dnode_handle_init(dn, F2FS_SB(inode->i_sb), (u32)inode->i_ino, nullptr, nullptr, 0);
  dn->inode = inode;
}

// Equal page pointers mean that the inode block itself holds the addresses. The geometry comes
// from the walk, so the walk must have run before.
u32 f2fs_dnode_slot_count(const f2fs_dnode_handle *dn) {
  return dn->node_page == dn->inode_page ? dn->geometry.addrs_per_inode : dn->geometry.addrs_per_block;
}

u32 f2fs_dnode_slot_address(const f2fs_dnode_handle *dn, u32 ofs) {
  return f2fs_node_slot_address(f2fs_node_of(dn->node_page), dn->node_page == dn->inode_page, dn->geometry, ofs);
}

// The node page is held locked; for a separate inode page inode_page_locked tells. At level 0 both
// are one page, put once. Clearing the pointers makes a second release do nothing.
void f2fs_dnode_handle_release(f2fs_dnode_handle *dn) {
  if (dn->node_page) f2fs_put_node_page(dn->node_page, true);
  if (dn->inode_page && dn->inode_page != dn->node_page) f2fs_put_node_page(dn->inode_page, dn->inode_page_locked);
  dn->node_page = dn->inode_page = nullptr;
  dn->inode_page_locked = false;
}

namespace {

// Stores a new child's id in its parent's slot: the inode's node-id area at the first level.
void set_child_nid(f2fs_dnode_handle *dn, struct page *parent, u32 slot, u32 nid, bool parent_is_inode) {
  wait_on_page_writeback(parent);
  f2fs_disk_node_block *n = f2fs_node_of(parent);
  if (parent_is_inode) n->inode.nid[slot - NODE_ID_SLOT_BASE] = nid;
  else n->nid[slot] = nid;
  if (f2fs_node_page_mark_dirty(parent)) dn->node_changed = true;
}

// A new node for a hole in the path: a reserved id, its page, the parent's slot; the id goes back to
// the pool when the page cannot be made.
struct page *grow_path(f2fs_dnode_handle *dn, struct page *parent, const f2fs_node_path_result &path, int i) {
  u32 nid;
  if (!f2fs_take_free_nid(dn->fs, &nid)) return (struct page *)ERR_PTR(-ENOSPC);
  dn->nid = nid;
  struct page *child = f2fs_create_node_page(dn, path.offset[i]);
  if (IS_ERR(child)) {
    f2fs_nid_alloc_abort(dn->fs, nid);
    return child;
  }
  // The parent points to the child before the id is committed.
  set_child_nid(dn, parent, path.slot[i - 1], nid, i == 1);
  f2fs_nid_alloc_commit(dn->fs, nid);
  return child;
}

}  // namespace

// The geometry and the inline state come from the in-memory inode when there is one, else from the
// inode block (walks of inodes not read into memory: the probe, recovery's scans).
int f2fs_find_dnode_for_index(f2fs_dnode_handle *dn, u64 index, int mode) {
  f2fs_instance *fs = dn->fs;
  // New nodes are counted against their in-memory inode.
  if (mode == DNODE_ALLOC && !dn->inode) return -EINVAL;
  struct page *ipage = dn->inode_page;
  if (!ipage) {
    ipage = f2fs_read_node_page(fs, dn->ino);
    if (IS_ERR(ipage)) return (int)PTR_ERR(ipage);
  }
  const f2fs_disk_node_block *inode_block = f2fs_node_of(ipage);
  dn->geometry = dn->inode ? f2fs_node_geometry_of_inode(dn->inode) : f2fs_node_geometry_of_block(fs, inode_block);
  f2fs_node_path_result path;
  int level = f2fs_node_path(dn->geometry, index, &path);
  if (level < 0) {
    // The handle has not taken over the page yet, so one that the caller brought stays with the
    // caller; later failures release it in either case.
    if (!dn->inode_page) f2fs_put_node_page(ipage, true);
    return level;
  }
  const bool inline_data =
      dn->inode ? f2fs_inode_has_state(dn->inode, FI_INLINE_DATA) : (inode_block->inode.inline_flags & INLINE_DATA);
  // Inline data has no block past index 0. The path is reported as ending at level 0.
  if (inline_data && index) {
    f2fs_put_node_page(ipage, true);
    dn->inode_page = dn->node_page = nullptr;
    dn->cur_level = 0;
    dn->max_level = (u8)level;
    dn->ofs_in_node = path.slot[level];
    return -ENOENT;
  }
  struct page *parent = ipage, *child = nullptr;
  u32 nid = level ? inode_block->inode.nid[path.slot[0] - NODE_ID_SLOT_BASE] : dn->ino;
  dn->inode_page = ipage;
  dn->inode_page_locked = true;
  int err = 0;
  int i;
  // Each round enters with the parent locked and nid naming the child at level i. The parent is
  // let go before a plain read of the child, but stays locked while its slot is filled or its ids
  // serve read-ahead.
  for (i = 1; i <= level; i++) {
    bool have = false;
    if (!nid && mode == DNODE_ALLOC) {
      child = grow_path(dn, parent, path, i);
      have = true;
    } else if (mode == DNODE_LOOKUP_RA && i == level && level > 1) {
      child = f2fs_read_child_node_page(fs, parent, path.slot[i - 1]);
      have = true;
    }
    if (have && IS_ERR(child)) {
      err = (int)PTR_ERR(child);
      f2fs_put_node_page(parent, true);
      if (i > 1) f2fs_put_node_page(ipage, false);
      break;
    }
    if (i == 1) {
      unlock_page(ipage);
      dn->inode_page_locked = false;
    } else {
      f2fs_put_node_page(parent, true);
    }
    if (!have) {
      // In the lookup modes a hole has id 0, which this read turns into -ENOENT.
      child = f2fs_read_node_page(fs, nid);
      if (IS_ERR(child)) {
        err = (int)PTR_ERR(child);
        f2fs_put_node_page(ipage, false);
        break;
      }
    }
    if (i < level) {
      parent = child;
      nid = f2fs_node_of(child)->nid[path.slot[i]];
    }
  }
  if (err) {
    dn->inode_page = dn->node_page = nullptr;
    dn->inode_page_locked = false;
    // i and level are what f2fs_next_dnode_page_offset takes as cur_level and max_level to step
    // over the hole.
    if (err == -ENOENT) {
      dn->cur_level = (u8)i;
      dn->max_level = (u8)level;
      dn->ofs_in_node = path.slot[level];
    }
    return err;
  }
  dn->nid = level ? f2fs_node_of(child)->footer.nid : dn->ino;
  dn->ofs_in_node = path.slot[level];
  // At level 0 both pointers name one page, the sign by which f2fs_dnode_slot_count knows an
  // inode.
  dn->node_page = level ? child : ipage;
  dn->data_blkaddr = f2fs_node_slot_address(f2fs_node_of(dn->node_page), level == 0, dn->geometry, dn->ofs_in_node);
  return 0;
}
