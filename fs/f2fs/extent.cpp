// f2fs extent cache: per regular file the largest run of consecutive file blocks at consecutive block
// addresses, loaded from the inode record and asked before the node tree.
#include "f2fs.h"
#include "nolvo/slab.h"

// Smallest form: each tree holds only the stored largest run; the extent cache's ordered tree of runs,
// its updates, LRU list, zombie trees and shrinking come with the extent cache itself.

namespace {

bool cache_allowed(struct inode *inode) {
  f2fs_instance *fs = F2FS_SB(inode->i_sb);
  return f2fs_test_opt(fs, OPT_EXTENT_CACHE) && S_ISREG(inode->i_mode) &&
         !(F2FS_I(inode)->file_flags & FILE_COMPRESSED_FL) && !list_empty(&fs->fs_list);
}

}  // namespace

void f2fs_init_extent_tree(struct inode *inode, const f2fs_disk_extent *stored) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  if (!cache_allowed(inode)) return;
  f2fs_extent_tree *et = (f2fs_extent_tree *)kzalloc(sizeof(*et), GFP_NOFS);
  if (!et) return;
  et->ino = (u32)inode->i_ino;
  if (stored && stored->len) et->largest = {stored->fofs, stored->len, stored->blk};
  fi->extent_tree = et;
}

bool f2fs_extent_cache_find(struct inode *inode, u32 index, f2fs_extent_info *out) {
  f2fs_extent_tree *et = F2FS_I(inode)->extent_tree;
  if (!et || !et->largest.len) return false;
  const f2fs_extent_info &l = et->largest;
  if (index < l.start_index || index - l.start_index >= l.len) return false;
  *out = l;
  return true;
}

void f2fs_destroy_extent_tree(struct inode *inode) {
  f2fs_mem_inode *fi = F2FS_I(inode);
  kfree(fi->extent_tree);
  fi->extent_tree = nullptr;
}
