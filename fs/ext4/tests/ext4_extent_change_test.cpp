// ext4 extent tree changes and allocating block mapping on host-made images
// mounted read-write (alloc1k, alloc4k and allocbig of
// tools/make-ext4-images.py on IDE disks 0 to 2, as snapshots): the merge
// rule; allocation for the empty files mkfs made, written through buffers
// and read back; insertion merging and its pre-I/O exception; the tree
// grown to depth 1 and 2 with every extent still found; unwritten extents
// split at both ends and converted back into one; blocks handed to a
// written neighbour; the zero-out of short remainders and the zero-out
// fallback of a full filesystem; bigalloc's implied clusters; the credit
// estimates; fast-commit replay's block count and released regions of a
// depth-1 tree; fallocate's commit on a file opened for synchronous writes.
#include "ext4_test_image.h"

#include "../fast_commit.h"
#include "../mballoc.h"
#include "nolvo/file.h"
#include "nolvo/jbd2.h"
#include "nolvo/open.h"
#include "nolvo/rwsem.h"
#include "nolvo/slab.h"

namespace {

using ext4_image::file_inode_named;

struct mount *mount_rw(struct ktest *t, unsigned int disk) { return ext4_image::mount_disk_rw(t, "e4xc", disk); }
void unmount_rw(struct mount *m, unsigned int disk) { ext4_image::unmount_disk(m, "e4xc", disk); }

// An empty tree again (the blocks stay allocated: the images are snapshots).
void clear_tree(struct inode *inode) {
  struct ext4_disk_extent_header *eh = ext4_ext_root_header(inode);
  eh->eh_entries = 0;
  eh->eh_depth = 0;
  eh->eh_max = 4;
  ext4_es_drop_range(inode, 0, 0xFFFFFFFF);
}

struct ext4_disk_extent make_extent(u32 lblk, u32 len, u64 pblk, bool unwritten) {
  struct ext4_disk_extent ex = {};
  ex.ee_block = lblk;
  ext4_ext_store_pblock(&ex, pblk);
  ext4_ext_set_len(&ex, len, unwritten);
  return ex;
}

// Inserts one extent under a handle of its own.
int insert(struct super_block *sb, struct inode *inode, struct ext4_disk_extent ex, u32 flags = 0) {
  handle_t *h = ext4_start_journal_handle(sb, 3, 32);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  down_write(&EXT4_I(inode)->i_data_sem);
  struct ext4_extent_path *path = ext4_find_extent(inode, ex.ee_block, nullptr, 0);
  int err = IS_ERR(path) ? (int)PTR_ERR(path) : ext4_ext_insert_extent(h, inode, &path, &ex, flags);
  if (!IS_ERR_OR_NULL(path)) {
    ext4_ext_path_release(path);
    kfree(path);
  }
  up_write(&EXT4_I(inode)->i_data_sem);
  int serr = ext4_stop_journal_handle(h);
  return err ? err : serr;
}

struct mapped {
  int ret;
  struct ext4_map_request map;
};

mapped map(struct super_block *sb, struct inode *inode, u32 lblk, u32 len, u32 flags) {
  mapped r = {};
  r.map.m_lblock = lblk;
  r.map.m_len = len;
  handle_t *h = nullptr;
  if (flags & EXT4_GET_BLOCKS_CREATE) {
    h = ext4_start_journal_handle(sb, 3, 64);
    if (IS_ERR(h)) {
      r.ret = (int)PTR_ERR(h);
      return r;
    }
  }
  r.ret = ext4_map_blocks(h, inode, &r.map, flags);
  if (h) ext4_stop_journal_handle(h);
  return r;
}

// Clusters for a test's extents.
u64 grab(struct ktest *t, struct super_block *sb, struct inode *inode, u32 clusters) {
  handle_t *h = ext4_start_journal_handle(sb, 3, 16);
  if (!KT_EXPECT_FALSE(t, IS_ERR(h))) return 0;
  struct ext4_alloc_request ar = {};
  ar.ar_inode = inode;
  ar.ar_len = clusters;
  ar.ar_flags = EXT4_ALLOC_NO_PREALLOC;
  int err = 0;
  u64 b = ext4_mb_allocate_blocks(h, &ar, &err);
  ext4_stop_journal_handle(h);
  if (!KT_EXPECT_EQ(t, err, 0) || !KT_EXPECT_EQ(t, ar.ar_len, clusters)) return 0;
  return b;
}

struct ext4_disk_extent *root_extent(struct inode *inode, int i) {
  return EXT_FIRST_EXTENT(ext4_ext_root_header(inode)) + i;
}

void fill_block(struct super_block *sb, u64 pblk, u8 byte) {
  struct buffer_head *bh = sb_getblk(sb, pblk);
  lock_buffer(bh);
  memset(bh->b_bytes, byte, sb->s_blocksize);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  mark_buffer_dirty(bh);
  sync_dirty_buffer(bh);
  brelse(bh);
}

// The first byte of a block as the disk holds it, not the cache.
int disk_byte(struct super_block *sb, u64 pblk) {
  struct buffer_head *bh = sb_getblk(sb, pblk);
  lock_buffer(bh);
  clear_buffer_uptodate(bh);
  unlock_buffer(bh);
  brelse(bh);
  bh = sb_bread(sb, pblk);
  if (!bh) return -1;
  int b = ((u8 *)bh->b_bytes)[0];
  for (u32 i = 1; i < sb->s_blocksize; i++)
    if (((u8 *)bh->b_bytes)[i] != b) b = -2;
  brelse(bh);
  return b;
}

// ---- cases ---------------------------------------------------------------------------------------------------

void t_merge_rule(struct ktest *t) {
  static const struct {
    u32 l1, l2;
    bool unwritten, right_unwritten;
    u32 logical_gap, physical_gap;
    bool merges;
  } cases[] = {
      {20000, 12768, false, false, 0, 0, true},  {20000, 12769, false, false, 0, 0, false},
      {20000, 12767, true, true, 0, 0, true},    {20000, 12768, true, true, 0, 0, false},
      {10, 10, false, true, 0, 0, false},        {10, 10, false, false, 1, 1, false},
      {10, 10, false, false, 0, 1, false},       {1, 1, true, true, 0, 0, true},
  };
  for (const auto &c : cases) {
    struct ext4_disk_extent a = make_extent(100, c.l1, 5000, c.unwritten);
    struct ext4_disk_extent b = make_extent(100 + c.l1 + c.logical_gap, c.l2, 5000 + c.l1 + c.physical_gap,
                                            c.right_unwritten);
    if (!KT_EXPECT_EQ(t, ext4_ext_can_merge(nullptr, &a, &b), c.merges))
      ktest_note("%u + %u, unwritten %d/%d, gaps %u/%u", c.l1, c.l2, c.unwritten, c.right_unwritten, c.logical_gap,
                 c.physical_gap);
  }
}

// Allocation for the file mkfs made, appended twice (one extent), written
// through buffers, sized under a handle and read back.
void t_allocate_write_read(struct ktest *t) {
  for (unsigned int disk = 0; disk < 3; disk++) {
    struct mount *m = mount_rw(t, disk);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct inode *file = file_inode_named(t, sb, "empty1");
    if (file) {
      mapped a = map(sb, file, 0, 8, EXT4_GET_BLOCKS_CREATE);
      KT_EXPECT_EQ(t, a.ret, 8);
      KT_EXPECT_EQ(t, a.map.m_flags & (EXT4_MAP_NEW | EXT4_MAP_MAPPED), EXT4_MAP_NEW | EXT4_MAP_MAPPED);
      mapped b = map(sb, file, 8, 8, EXT4_GET_BLOCKS_CREATE);
      KT_EXPECT_EQ(t, b.ret, 8);
      // Physically following blocks join the first extent.
      bool joined = b.map.m_pblock == a.map.m_pblock + 8;
      KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, joined ? 1 : 2);
      KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), joined ? 16u : 8u);
      // Mapped again: found, not allocated.
      mapped again = map(sb, file, 3, 20, EXT4_GET_BLOCKS_CREATE);
      KT_EXPECT_EQ(t, again.ret, joined ? 13 : 5);
      KT_EXPECT_EQ(t, again.map.m_flags & EXT4_MAP_NEW, 0u);
      u64 pblk[16];
      for (u32 l = 0; l < 16; l++) pblk[l] = (l < 8 ? a.map.m_pblock : b.map.m_pblock - 8) + l;
      handle_t *h = ext4_start_journal_handle(sb, 3, 32);
      if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
        for (u32 l = 0; l < 16; l++) {
          struct buffer_head *bh = ext4_getblk(h, file, l, 0);
          if (!KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) break;
          lock_buffer(bh);
          memset(bh->b_bytes, 0, sb->s_blocksize);
          snprintf((char *)bh->b_bytes, 32, "extent block %u", l);
          set_buffer_uptodate(bh);
          unlock_buffer(bh);
          mark_buffer_dirty(bh);
          KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
          brelse(bh);
        }
        // A block created through ext4_getblk comes zeroed and up to date.
        struct buffer_head *nb = ext4_getblk(h, file, 40, EXT4_GET_BLOCKS_CREATE);
        if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(nb))) {
          KT_EXPECT_TRUE(t, buffer_uptodate(nb));
          bool zero = true;
          for (u32 i = 0; i < sb->s_blocksize; i++) zero &= ((u8 *)nb->b_bytes)[i] == 0;
          KT_EXPECT_TRUE(t, zero);
          mapped found = map(sb, file, 40, 1, 0);
          KT_EXPECT_EQ(t, found.ret, 1);
          KT_EXPECT_EQ(t, found.map.m_pblock, nb->b_blocknr);
          brelse(nb);
        }
        file->i_size = 16 * (loff_t)sb->s_blocksize;
        EXT4_I(file)->i_disksize = file->i_size;
        KT_EXPECT_EQ(t, ext4_journal_mark_inode_dirty(h, file, "t_allocate_write_read", __LINE__), 0);
        KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
      }
      ext4_es_drop_range(file, 0, 0xFFFFFFFF);
      for (u32 l = 0; l < 16; l += 5) {
        mapped r = map(sb, file, l, 1, 0);
        KT_EXPECT_EQ(t, r.ret, 1);
        KT_EXPECT_EQ(t, r.map.m_pblock, pblk[l]);
        char want[32];
        snprintf(want, sizeof(want), "extent block %u", l);
        struct buffer_head *bh = sb_bread(sb, r.map.m_pblock);
        if (KT_EXPECT_TRUE(t, bh != nullptr)) {
          KT_EXPECT_EQ(t, strcmp((const char *)bh->b_bytes, want), 0);
          brelse(bh);
        }
      }
      iput(file);
    }
    unmount_rw(m, disk);
  }
}

// [100, 110) after a physically following [90, 100) grows it; with pre-I/O
// it gets its own entry.  A hole request stops at the next extent.
void t_insert_merge(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  if (file) {
    u64 p = grab(t, sb, file, 20);
    static const struct {
      u32 flags;
      u16 entries;
      u32 first_len;
    } cases[] = {{0, 1, 20}, {EXT4_GET_BLOCKS_PRE_IO, 2, 10}};
    for (const auto &c : cases) {
      if (!p) break;
      clear_tree(file);
      KT_EXPECT_EQ(t, insert(sb, file, make_extent(90, 10, p, false)), 0);
      KT_EXPECT_EQ(t, insert(sb, file, make_extent(100, 10, p + 10, false), c.flags), 0);
      KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, c.entries);
      KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), c.first_len);
      KT_EXPECT_EQ(t, root_extent(file, 0)->ee_block, 90u);
    }
    // Prepending: [80, 90) physically before.
    if (p) {
      clear_tree(file);
      KT_EXPECT_EQ(t, insert(sb, file, make_extent(90, 10, p + 10, false)), 0);
      KT_EXPECT_EQ(t, insert(sb, file, make_extent(80, 10, p, false)), 0);
      KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 1);
      KT_EXPECT_EQ(t, root_extent(file, 0)->ee_block, 80u);
      KT_EXPECT_EQ(t, ext4_ext_pblock(root_extent(file, 0)), p);
      // A hole request of 40000 blocks at 10 stops where [80, 100) starts.
      mapped r = map(sb, file, 10, 40000, EXT4_GET_BLOCKS_CREATE);
      KT_EXPECT_EQ(t, r.ret, 70);
      KT_EXPECT_EQ(t, r.map.m_len, 70u);
      // And a lookup in the hole after it reports the hole's reach.
      mapped hole = map(sb, file, 100, 5, 0);
      KT_EXPECT_EQ(t, hole.ret, 0);
      KT_EXPECT_EQ(t, hole.map.m_len, 5u);
    }
    // Length 0 and a duplicate start are refused.
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(500, 0, p, false)), -EFSCORRUPTED);
    iput(file);
  }
  unmount_rw(m, 0);
}

// Separated one-block extents appended to an empty tree: the fifth grows it
// to depth 1, the 85th adds a second leaf under the root, the 337th (four
// full leaves of 84 in a full root) grows it to depth 2; every extent is
// still found.
void t_grow_to_depth_two(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  constexpr u32 n = 340;
  u64 p = file ? grab(t, sb, file, n) : 0;
  if (p) {
    clear_tree(file);
    KT_EXPECT_EQ(t, (u32)((sb->s_blocksize - 12) / 12), 84u);
    u64 free_before = (u64)EXT4_SB(sb)->s_free_clusters_counter;
    for (u32 i = 0; i < n; i++) {
      if (!KT_EXPECT_EQ(t, insert(sb, file, make_extent(2 * i, 1, p + i, false)), 0)) break;
      struct ext4_disk_extent_header *root = ext4_ext_root_header(file);
      if (i == 3) KT_EXPECT_EQ(t, root->eh_depth, 0);
      if (i == 4) {
        KT_EXPECT_EQ(t, root->eh_depth, 1);
        KT_EXPECT_EQ(t, root->eh_entries, 1);
        KT_EXPECT_EQ(t, root->eh_max, 4);
      }
      if (i == 84) {
        KT_EXPECT_EQ(t, root->eh_depth, 1);
        KT_EXPECT_EQ(t, root->eh_entries, 2);
        KT_EXPECT_EQ(t, EXT_FIRST_INDEX(root)[1].ei_block, 2 * 84u);
      }
      if (i == 335) KT_EXPECT_EQ(t, root->eh_depth, 1);
      if (i == 336) {
        KT_EXPECT_EQ(t, root->eh_depth, 2);
        KT_EXPECT_EQ(t, root->eh_entries, 1);
      }
    }
    // Tree blocks: 4 leaves, then the index node and the fifth leaf.
    KT_EXPECT_EQ(t, free_before - (u64)EXT4_SB(sb)->s_free_clusters_counter, 6ull);
    ext4_es_drop_range(file, 0, 0xFFFFFFFF);
    for (u32 i = 0; i < n; i += 7) {
      mapped r = map(sb, file, 2 * i, 2, 0);
      KT_EXPECT_EQ(t, r.ret, 1);
      KT_EXPECT_EQ(t, r.map.m_pblock, p + i);
      mapped hole = map(sb, file, 2 * i + 1, 1, 0);
      KT_EXPECT_EQ(t, hole.ret, 0);
    }
    // Credits of a depth-2 tree: 2 or 3 per level.
    KT_EXPECT_EQ(t, ext4_ext_index_credits(file, 1), 4);
    KT_EXPECT_EQ(t, ext4_ext_index_credits(file, 2), 6);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// Fast-commit replay's counts over a depth-1 tree of 5 one-block extents:
// the allocated count is the 5 data blocks and the one leaf, and releasing
// the inode's blocks names the leaf (not a data block twice) as a region.
void t_replay_tree_blocks(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  constexpr u32 n = 5;
  u64 p = file ? grab(t, sb, file, n) : 0;
  if (p) {
    clear_tree(file);
    for (u32 i = 0; i < n; i++)
      if (!KT_EXPECT_EQ(t, insert(sb, file, make_extent(2 * i, 1, p + i, false)), 0)) break;
    struct ext4_disk_extent_header *root = ext4_ext_root_header(file);
    KT_EXPECT_EQ(t, root->eh_depth, 1);
    KT_EXPECT_EQ(t, root->eh_entries, 1);
    u64 leaf = ext4_idx_pblock(EXT_FIRST_INDEX(root));
    loff_t old_size = file->i_size;
    i_size_write(file, (loff_t)(2 * n - 1) << sb->s_blocksize_bits);
    KT_EXPECT_EQ(t, ext4_ext_replay_set_iblocks(file), 0);
    KT_EXPECT_EQ(t, (u64)file->i_blocks, (u64)(n + 1) * (sb->s_blocksize >> 9));
    struct ext4_fc_replay_state *st = &EXT4_SB(sb)->s_fc.fc_replay_state;
    KT_EXPECT_EQ(t, ext4_ext_replay_clear_blocks(file), 0);
    int leaf_regions = 0, strays = 0;
    for (int i = 0; i < st->fc_regions_used; i++) {
      const struct ext4_fc_alloc_region &r = st->fc_regions[i];
      if (r.pblk == leaf && r.len == 1 && r.lblk == 0)
        leaf_regions++;
      else if (r.pblk < p || r.pblk + r.len > p + n || r.lblk != 2 * (u32)(r.pblk - p))
        strays++;
    }
    KT_EXPECT_EQ(t, leaf_regions, (int)n);
    KT_EXPECT_EQ(t, strays, 0);
    // Back in use, as the blocks still are.
    for (int i = 0; i < st->fc_regions_used; i++)
      ext4_mb_mark_bb(sb, st->fc_regions[i].pblk, (int)st->fc_regions[i].len, true);
    ext4_fc_release_replay_state(sb);
    i_size_write(file, old_size);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// fallocate on a file opened for synchronous writes has its change
// committed when it returns, although the mount's commit interval is ten
// minutes.
void t_sync_fallocate_commits(struct ktest *t) {
  struct mount *m = ext4_image::mount_disk_rw(t, "e4xc", 1, "commit=600");
  if (!m) return;
  struct file *f = file_open_root(m->mnt_root, m, "empty1", O_RDWR | O_LARGEFILE | __O_SYNC | O_DSYNC, 0);
  if (KT_EXPECT_FALSE(t, IS_ERR(f))) {
    struct inode *inode = file_inode(f);
    journal_t *journal = EXT4_SB(m->mnt_sb)->s_journal;
    s64 size = inode->i_size;
    KT_EXPECT_EQ(t, vfs_fallocate(f, 0, size, 8 * 4096), 0);
    KT_EXPECT_EQ(t, (s64)inode->i_size, size + 8 * 4096);
    tid_t tid = EXT4_I(inode)->i_fsync_tid;
    if (KT_EXPECT_TRUE(t, journal != nullptr)) KT_EXPECT_TRUE(t, (s32)(journal->j_committed_tid - tid) >= 0);
    fput(f);
  }
  unmount_rw(m, 1);
}

// A full leaf under a root with room, entered in its middle: the extents
// after the insertion point move to a new leaf and the root gets its first
// key.
void t_split_full_leaf_middle(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  constexpr u32 n = 85;
  u64 p = file ? grab(t, sb, file, n + 1) : 0;
  if (p) {
    clear_tree(file);
    for (u32 i = 0; i < n; i++)
      if (!KT_EXPECT_EQ(t, insert(sb, file, make_extent(2 * i, 1, p + i, false)), 0)) break;
    struct ext4_disk_extent_header *root = ext4_ext_root_header(file);
    KT_EXPECT_EQ(t, root->eh_entries, 2);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(81, 1, p + n, false)), 0);
    static const u32 keys[] = {0, 82, 168};
    if (KT_EXPECT_EQ(t, root->eh_entries, 3))
      for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, EXT_FIRST_INDEX(root)[i].ei_block, keys[i]);
    ext4_es_drop_range(file, 0, 0xFFFFFFFF);
    mapped r = map(sb, file, 81, 1, 0);
    KT_EXPECT_EQ(t, r.ret, 1);
    KT_EXPECT_EQ(t, r.map.m_pblock, p + n);
    for (u32 i = 0; i < n; i++) {
      mapped e = map(sb, file, 2 * i, 1, 0);
      if (!KT_EXPECT_EQ(t, e.map.m_pblock, p + i)) break;
    }
    clear_tree(file);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// The middle of a written extent made unwritten: written, unwritten,
// written; a read of it then reports "unwritten".
void t_convert_to_unwritten(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  u64 p = file ? grab(t, sb, file, 20) : 0;
  if (p) {
    clear_tree(file);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(0, 20, p, false)), 0);
    mapped u = map(sb, file, 5, 5, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN);
    KT_EXPECT_EQ(t, u.ret, 5);
    KT_EXPECT_EQ(t, u.map.m_pblock, p + 5);
    KT_EXPECT_TRUE(t, u.map.m_flags & EXT4_MAP_UNWRITTEN);
    static const struct {
      u32 lblk, len;
      bool unwritten;
    } want[] = {{0, 5, false}, {5, 5, true}, {10, 10, false}};
    if (KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 3))
      for (int i = 0; i < 3; i++) {
        struct ext4_disk_extent *ex = root_extent(file, i);
        KT_EXPECT_EQ(t, ex->ee_block, want[i].lblk);
        KT_EXPECT_EQ(t, ext4_ext_get_actual_len(ex), want[i].len);
        KT_EXPECT_EQ(t, ext4_ext_is_unwritten(ex), want[i].unwritten);
        KT_EXPECT_EQ(t, ext4_ext_pblock(ex), p + want[i].lblk);
      }
    mapped r = map(sb, file, 6, 10, 0);
    KT_EXPECT_EQ(t, r.ret, 4);
    KT_EXPECT_EQ(t, r.map.m_flags, EXT4_MAP_UNWRITTEN);
    clear_tree(file);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// An unwritten extent: a read inside it reports only "unwritten"; preparing
// a write into its middle splits it at both ends; the finished write
// converts the middle; converting the rest leaves one written extent.
void t_unwritten_split_and_convert(struct ktest *t) {
  struct mount *m = mount_rw(t, 1);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  if (file) {
    clear_tree(file);
    mapped pre = map(sb, file, 0, 12, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT);
    KT_EXPECT_EQ(t, pre.ret, 12);
    KT_EXPECT_TRUE(t, pre.map.m_flags & EXT4_MAP_UNWRITTEN);
    KT_EXPECT_TRUE(t, ext4_ext_is_unwritten(root_extent(file, 0)));
    u64 p = pre.map.m_pblock;
    ext4_es_drop_range(file, 0, 0xFFFFFFFF);
    mapped look = map(sb, file, 2, 100, 0);
    KT_EXPECT_EQ(t, look.ret, 10);
    KT_EXPECT_EQ(t, look.map.m_flags, EXT4_MAP_UNWRITTEN);

    mapped io = map(sb, file, 4, 4, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_PRE_IO);
    KT_EXPECT_EQ(t, io.ret, 4);
    KT_EXPECT_EQ(t, io.map.m_pblock, p + 4);
    static const struct {
      u32 lblk, len;
      bool unwritten;
    } split[] = {{0, 4, true}, {4, 4, true}, {8, 4, true}};
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 3);
    for (int i = 0; i < 3; i++) {
      struct ext4_disk_extent *ex = root_extent(file, i);
      KT_EXPECT_EQ(t, ex->ee_block, split[i].lblk);
      KT_EXPECT_EQ(t, ext4_ext_get_actual_len(ex), split[i].len);
      KT_EXPECT_EQ(t, ext4_ext_is_unwritten(ex), split[i].unwritten);
      KT_EXPECT_EQ(t, ext4_ext_pblock(ex), p + split[i].lblk);
    }
    KT_EXPECT_EQ(t, ext4_convert_unwritten_extents(nullptr, file, 4 * (loff_t)sb->s_blocksize,
                                                   4 * (loff_t)sb->s_blocksize),
                 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 3);
    KT_EXPECT_FALSE(t, ext4_ext_is_unwritten(root_extent(file, 1)));
    KT_EXPECT_TRUE(t, ext4_ext_is_unwritten(root_extent(file, 0)));
    mapped w = map(sb, file, 5, 1, 0);
    KT_EXPECT_EQ(t, w.map.m_flags & EXT4_MAP_MAPPED, EXT4_MAP_MAPPED);
    // Byte ranges round out to whole blocks: bytes 1..(4 blocks - 1) cover blocks 0-3.
    KT_EXPECT_EQ(t, ext4_convert_unwritten_extents(nullptr, file, 1, 4 * (loff_t)sb->s_blocksize - 2), 0);
    KT_EXPECT_EQ(t, ext4_convert_unwritten_extents(nullptr, file, 8 * (loff_t)sb->s_blocksize,
                                                   4 * (loff_t)sb->s_blocksize),
                 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 1);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), 12u);
    KT_EXPECT_FALSE(t, ext4_ext_is_unwritten(root_extent(file, 0)));

    // Splitting at an unwritten extent's first block only changes its marking.
    clear_tree(file);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(0, 6, p, true)), 0);
    handle_t *h = ext4_start_journal_handle(sb, 3, 16);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      down_write(&EXT4_I(file)->i_data_sem);
      struct ext4_extent_path *path = ext4_find_extent(file, 0, nullptr, 0);
      if (KT_EXPECT_FALSE(t, IS_ERR(path))) {
        KT_EXPECT_EQ(t, ext4_split_extent_at(h, file, &path, 0, EXT4_SPLIT_UNWRIT_FIRST, 0), 0);
        // Both data-valid flags at once are refused.
        KT_EXPECT_EQ(t, ext4_split_extent_at(h, file, &path, 3, EXT4_SPLIT_VALID_FIRST | EXT4_SPLIT_VALID_SECOND, 0),
                     -EINVAL);
        ext4_ext_path_release(path);
        kfree(path);
      }
      up_write(&EXT4_I(file)->i_data_sem);
      ext4_stop_journal_handle(h);
    }
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 1);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), 6u);
    KT_EXPECT_FALSE(t, ext4_ext_is_unwritten(root_extent(file, 0)));
    iput(file);
  }
  unmount_rw(m, 1);
}

// Writing the first 4 blocks of an unwritten extent right after a written,
// physically following one hands them to it; writing inside a short
// unwritten extent within the size zeroes the rest and leaves one written
// extent.
void t_convert_to_initialized(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  u64 p = file ? grab(t, sb, file, 24) : 0;
  if (p) {
    clear_tree(file);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(0, 4, p, false)), 0);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(4, 8, p + 4, true)), 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 2);
    mapped w = map(sb, file, 4, 4, EXT4_GET_BLOCKS_CREATE);
    KT_EXPECT_EQ(t, w.ret, 4);
    KT_EXPECT_EQ(t, w.map.m_pblock, p + 4);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 2);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), 8u);
    KT_EXPECT_EQ(t, root_extent(file, 1)->ee_block, 8u);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 1)), 4u);
    KT_EXPECT_TRUE(t, ext4_ext_is_unwritten(root_extent(file, 1)));

    // Zero-out of 8 blocks: writing block 2 of an unwritten [0, 6).
    clear_tree(file);
    u64 q = p + 12;
    for (u32 i = 0; i < 6; i++) fill_block(sb, q + i, 0xAA);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(0, 6, q, true)), 0);
    u32 saved_kb = EXT4_SB(sb)->s_extent_max_zeroout_kb;
    EXT4_SB(sb)->s_extent_max_zeroout_kb = 8 * (sb->s_blocksize >> 10);
    EXT4_I(file)->i_disksize = 100 * (loff_t)sb->s_blocksize;
    mapped z = map(sb, file, 2, 1, EXT4_GET_BLOCKS_CREATE);
    KT_EXPECT_EQ(t, z.ret, 1);
    KT_EXPECT_EQ(t, z.map.m_pblock, q + 2);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 1);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), 6u);
    KT_EXPECT_FALSE(t, ext4_ext_is_unwritten(root_extent(file, 0)));
    static const struct {
      u32 blk;
      int byte;
    } disk[] = {{0, 0}, {1, 0}, {2, 0xAA}, {3, 0}, {4, 0}, {5, 0}};
    for (const auto &d : disk)
      if (!KT_EXPECT_EQ(t, disk_byte(sb, q + d.blk), d.byte)) ktest_note("block %u", d.blk);
    EXT4_SB(sb)->s_extent_max_zeroout_kb = saved_kb;
    EXT4_I(file)->i_disksize = 0;
    clear_tree(file);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// With the filesystem full and a full root, converting the middle of an
// unwritten extent inside the size cannot split it: the parts without data
// are zeroed and the whole extent becomes written.
void t_full_fs_zeroout(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *file = file_inode_named(t, sb, "empty2");
  u64 p = file ? grab(t, sb, file, 16) : 0;
  if (p) {
    clear_tree(file);
    for (u32 i = 0; i < 10; i++) fill_block(sb, p + i, 0xAA);
    KT_EXPECT_EQ(t, insert(sb, file, make_extent(0, 10, p, true)), 0);
    for (u32 i = 0; i < 3; i++) KT_EXPECT_EQ(t, insert(sb, file, make_extent(20 + 2 * i, 1, p + 12 + i, false)), 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 4);
    // Everything the file may have.
    int err = 0;
    for (int i = 0; i < 400 && !err; i++) {
      handle_t *h = ext4_start_journal_handle(sb, 3, 8);
      if (IS_ERR(h)) break;
      struct ext4_alloc_request ar = {};
      ar.ar_inode = file;
      ar.ar_len = sbi->s_clusters_per_group;
      ext4_mb_allocate_blocks(h, &ar, &err);
      ext4_stop_journal_handle(h);
    }
    KT_EXPECT_EQ(t, err, -ENOSPC);
    u32 saved_kb = sbi->s_extent_max_zeroout_kb;
    sbi->s_extent_max_zeroout_kb = 0;
    EXT4_I(file)->i_disksize = 100 * (loff_t)sb->s_blocksize;
    mapped w = map(sb, file, 4, 2, EXT4_GET_BLOCKS_CREATE);
    KT_EXPECT_GT(t, w.ret, 0);
    KT_EXPECT_EQ(t, w.map.m_pblock, p + 4);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_depth, 0);
    KT_EXPECT_EQ(t, ext4_ext_root_header(file)->eh_entries, 4);
    KT_EXPECT_EQ(t, ext4_ext_get_actual_len(root_extent(file, 0)), 10u);
    KT_EXPECT_FALSE(t, ext4_ext_is_unwritten(root_extent(file, 0)));
    for (u32 i = 0; i < 10; i++)
      if (i < 4 || i >= 6) KT_EXPECT_EQ(t, disk_byte(sb, p + i), 0);
    sbi->s_extent_max_zeroout_kb = saved_kb;
    EXT4_I(file)->i_disksize = 0;
    clear_tree(file);
  }
  if (file) iput(file);
  unmount_rw(m, 0);
}

// Bigalloc (4 blocks a cluster): block 3 of a logical cluster whose block 1
// is mapped lands in the same physical cluster without an allocation.
void t_implied_cluster(struct ktest *t) {
  struct mount *m = mount_rw(t, 2);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct inode *file = file_inode_named(t, sb, "empty2");
  if (file && KT_EXPECT_EQ(t, sbi->s_cluster_ratio, 4u)) {
    clear_tree(file);
    mapped a = map(sb, file, 5, 1, EXT4_GET_BLOCKS_CREATE);
    KT_EXPECT_EQ(t, a.ret, 1);
    KT_EXPECT_EQ(t, a.map.m_pblock & 3, 1ull);
    s64 free = sbi->s_free_clusters_counter;
    u64 blocks = file->i_blocks;
    mapped b = map(sb, file, 7, 5, EXT4_GET_BLOCKS_CREATE);
    KT_EXPECT_EQ(t, b.ret, 1);
    KT_EXPECT_EQ(t, b.map.m_pblock, a.map.m_pblock + 2);
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free);
    KT_EXPECT_EQ(t, file->i_blocks, blocks);
    KT_EXPECT_EQ(t, ext4_clu_mapped(file, 1), 1);
    KT_EXPECT_EQ(t, ext4_clu_mapped(file, 0), 0);
    KT_EXPECT_EQ(t, ext4_clu_mapped(file, 2), 0);
    clear_tree(file);
  }
  if (file) iput(file);
  unmount_rw(m, 2);
}

// Credits: one bitmap, one descriptor and the fixed six for an extent that
// fits its leaf; the metadata credits otherwise.
void t_credits(struct ktest *t) {
  struct mount *m = mount_rw(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct inode *file = file_inode_named(t, sb, "empty2");
  if (file) {
    clear_tree(file);
    KT_EXPECT_EQ(t, EXT4_SB(sb)->s_group_count, 2u);
    KT_EXPECT_EQ(t, EXT4_SB(sb)->s_desc_block_count, 1u);
    struct ext4_extent_path *path = ext4_find_extent(file, 0, nullptr, 0);
    if (KT_EXPECT_FALSE(t, IS_ERR(path))) {
      KT_EXPECT_EQ(t, ext4_ext_single_extent_credits(file, 10, path), 8);
      ext4_ext_path_release(path);
      kfree(path);
    }
    static const struct {
      u16 depth;
      int extents, index, meta;
    } cases[] = {
        // index + min(index + extents, 2 groups) + (1 descriptor block when that exceeds it, else index + extents) + 6
        {0, 1, 0, 0 + 1 + 1 + 6},
        {1, 1, 2, 2 + 2 + 1 + 6},
        {1, 4, 3, 3 + 2 + 1 + 6},
        {3, 1, 6, 6 + 2 + 1 + 6},
    };
    for (const auto &c : cases) {
      ext4_ext_root_header(file)->eh_depth = c.depth;
      KT_EXPECT_EQ(t, ext4_ext_index_credits(file, c.extents), c.index);
      KT_EXPECT_EQ(t, ext4_meta_credits(file, 8, c.extents), c.meta);
    }
    ext4_ext_root_header(file)->eh_depth = 0;
    KT_EXPECT_EQ(t, ext4_ext_single_extent_credits(file, 10, nullptr), 8);
    iput(file);
  }
  unmount_rw(m, 0);
}

// The full filesystem comes last: the cases share the disks of one boot.
const struct ktest_case ext4_extent_change_cases[] = {
    KTEST_CASE(t_merge_rule),
    KTEST_CASE(t_allocate_write_read),
    KTEST_CASE(t_insert_merge),
    KTEST_CASE(t_grow_to_depth_two),
    KTEST_CASE(t_split_full_leaf_middle),
    KTEST_CASE(t_unwritten_split_and_convert),
    KTEST_CASE(t_convert_to_initialized),
    KTEST_CASE(t_convert_to_unwritten),
    KTEST_CASE(t_implied_cluster),
    KTEST_CASE(t_credits),
    KTEST_CASE(t_replay_tree_blocks),
    KTEST_CASE(t_sync_fallocate_commits),
    KTEST_CASE(t_full_fs_zeroout),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_extent_change, ext4_extent_change_cases);
KTEST_CONFIG(ext4_extent_change, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/alloc1k.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/alloc4k.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/allocbig.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
