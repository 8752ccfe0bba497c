// Allocations, frees and extent trees the host's e2fsck then checks:
// tools/ext4-mballoc-fsck-test.sh boots this suite with writable copies of
// alloc1k, alloc4k and allocbig (tools/make-ext4-images.py) on IDE disks 0
// to 2.  On each, eight clusters are mapped for "empty1" through the extent
// code, written through buffers and the size set under a handle; three
// clusters allocated for "empty2" are freed again in the same transaction,
// so that they return at its commit.  Then "empty2" gets 337 separated
// one-block extents on alloc1k (a tree of depth 2) and, on alloc4k, an
// unwritten extent whose middle is written and converted.  Every group's
// inode table is then zeroed beyond its used part (each ends marked
// zeroed), and, on alloc4k, replay's marking of an inode as used is
// checked on a never-used group and undone again.
#include "ext4_test_image.h"

#include "../mballoc.h"

namespace {

using ext4_image::file_inode_named;

struct mount *mount_disk(struct ktest *t, unsigned int disk) {
  char node[8];
  snprintf(node, sizeof(node), "e4fk%u", disk);
  // The inode tables are zeroed by t_inode_tables, not by the lazy-init thread.
  return ext4_image::mount_node(t, node, disk, 0, "noinit_itable");
}

int map_under_handle(struct super_block *sb, struct inode *inode, u32 lblk, u32 len, u32 flags) {
  handle_t *h = ext4_start_journal_handle(sb, 3, 32);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  struct ext4_map_request map = {};
  map.m_lblock = lblk;
  map.m_len = len;
  int ret = ext4_map_blocks(h, inode, &map, flags);
  int err = ext4_journal_mark_inode_dirty(h, inode, "map_under_handle", __LINE__);
  int serr = ext4_stop_journal_handle(h);
  return ret < 0 ? ret : err ? err : serr ? serr : ret;
}

int set_size(struct super_block *sb, struct inode *inode, u32 blocks) {
  handle_t *h = ext4_start_journal_handle(sb, 3, 4);
  if (IS_ERR(h)) return (int)PTR_ERR(h);
  inode->i_size = (loff_t)blocks << sb->s_blocksize_bits;
  EXT4_I(inode)->i_disksize = inode->i_size;
  int err = ext4_journal_mark_inode_dirty(h, inode, "set_size", __LINE__);
  int serr = ext4_stop_journal_handle(h);
  return err ? err : serr;
}

// 337 one-block extents with holes between them: four full leaves of 84
// under a full root, then one more.
void deep_tree(struct ktest *t, struct super_block *sb, struct inode *inode) {
  for (u32 i = 0; i < 337; i++)
    if (!KT_EXPECT_EQ(t, map_under_handle(sb, inode, 2 * i, 1, EXT4_GET_BLOCKS_CREATE), 1)) return;
  KT_EXPECT_EQ(t, ext4_ext_root_header(inode)->eh_depth, 2);
  KT_EXPECT_EQ(t, set_size(sb, inode, 2 * 337), 0);
}

// Unwritten [0, 12), its middle [4, 8) prepared for a write and converted
// after it: unwritten, written, unwritten.
void unwritten_middle(struct ktest *t, struct super_block *sb, struct inode *inode) {
  KT_EXPECT_EQ(t, map_under_handle(sb, inode, 0, 12, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT), 12);
  KT_EXPECT_EQ(t, set_size(sb, inode, 12), 0);
  KT_EXPECT_EQ(t, map_under_handle(sb, inode, 4, 4,
                                   EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_PRE_IO),
               4);
  KT_EXPECT_EQ(t, ext4_convert_unwritten_extents(nullptr, inode, 4 * (loff_t)sb->s_blocksize,
                                                 4 * (loff_t)sb->s_blocksize),
               0);
  KT_EXPECT_EQ(t, ext4_ext_root_header(inode)->eh_entries, 3);
}

void t_allocate_map_and_free(struct ktest *t) {
  for (unsigned int disk = 0; disk < 3; disk++) {
    struct mount *m = mount_disk(t, disk);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    struct inode *file = file_inode_named(t, sb, "empty1");
    struct inode *scratch = file_inode_named(t, sb, "empty2");
    handle_t *h = ext4_start_journal_handle(sb, 1, 64);
    if (file && scratch && KT_EXPECT_FALSE(t, IS_ERR(h))) {
      struct ext4_incore_inode *ei = EXT4_I(file);
      KT_EXPECT_TRUE(t, ei->i_flags & EXT4_EXTENTS_FL);
      u32 want = 8 * sbi->s_cluster_ratio, done = 0;
      u64 first = 0;
      while (done < want) {
        struct ext4_map_request map = {};
        map.m_lblock = done;
        map.m_len = want - done;
        int got = ext4_map_blocks(h, file, &map, EXT4_GET_BLOCKS_CREATE);
        if (!KT_EXPECT_GT(t, got, 0)) break;
        if (!done) first = map.m_pblock;
        done += (u32)got;
      }
      for (u32 l = 0; l < done; l++) {
        struct buffer_head *bh = ext4_getblk(h, file, l, 0);
        if (!KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) break;
        lock_buffer(bh);
        memset(bh->b_bytes, 0, sb->s_blocksize);
        snprintf((char *)bh->b_bytes, 32, "extent block %u\n", l);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        mark_buffer_dirty(bh);
        KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
        brelse(bh);
      }
      file->i_size = (loff_t)done << sb->s_blocksize_bits;
      ei->i_disksize = file->i_size;
      KT_EXPECT_EQ(t, ext4_journal_mark_inode_dirty(h, file, "t_allocate_map_and_free", __LINE__), 0);

      struct ext4_alloc_request ar;
      memset(&ar, 0, sizeof(ar));
      int err = 1;
      ar.ar_inode = scratch;
      ar.ar_len = 3;
      u64 freed = ext4_mb_allocate_blocks(h, &ar, &err);
      KT_EXPECT_EQ(t, err, 0);
      ext4_free_blocks(h, scratch, nullptr, freed, 3 * sbi->s_cluster_ratio, 0);
      KT_EXPECT_EQ(t, scratch->i_blocks, 0ull);
      KT_EXPECT_EQ(t, sbi->s_pending_free, 3u);
      ktest_note("disk %u: %u blocks from %llu", disk, done, (unsigned long long)first);
    }
    if (!IS_ERR(h)) KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
    if (scratch && disk == 0) deep_tree(t, sb, scratch);
    if (scratch && disk == 1) unwritten_middle(t, sb, scratch);
    if (file) iput(file);
    if (scratch) iput(scratch);
    mntput(m);
    toyfs::let_releases_run();
  }
}

// Marks one inode of a never-used group as replay would, checks the bit
// and the descriptor, and puts the group back as it was.
void mark_used_and_undo(struct ktest *t, struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u32 ipg = sbi->s_inodes_per_group;
  u32 group = 0;
  struct ext4_disk_group_desc *gd = nullptr;
  struct buffer_head *gd_bh = nullptr;
  for (u32 g = 1; g < sbi->s_group_count && !gd; g++) {
    struct ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, &gd_bh);
    if (d && (d->gd_flags & EXT4_BG_INODE_UNINIT)) {
      gd = d;
      group = g;
    }
  }
  if (!KT_EXPECT_TRUE(t, gd != nullptr)) return;
  u8 saved[64];
  memcpy(saved, gd, sbi->s_desc_size);
  const u32 free_before = ext4_gd_free_inodes(sb, gd);
  const unsigned long ino = (unsigned long)group * ipg + 5;
  static const struct {
    unsigned long ino;
    int want;
  } refused[] = {
      {1, -EFSCORRUPTED},
      {10, -EFSCORRUPTED},
      {0x7fffffff, -EFSCORRUPTED},
  };
  for (const auto &c : refused) KT_EXPECT_EQ(t, ext4_mark_inode_used(sb, c.ino), c.want);
  // Lost+found is in use already: nothing changes.
  struct ext4_disk_group_desc *gd0 = ext4_get_group_desc(sb, 0, nullptr);
  const u32 free0 = ext4_gd_free_inodes(sb, gd0);
  KT_EXPECT_EQ(t, ext4_mark_inode_used(sb, 11), 0);
  KT_EXPECT_EQ(t, ext4_gd_free_inodes(sb, gd0), free0);

  KT_ASSERT_EQ(t, ext4_mark_inode_used(sb, ino), 0);
  KT_EXPECT_EQ(t, ext4_gd_free_inodes(sb, gd), free_before - 1);
  KT_EXPECT_FALSE(t, gd->gd_flags & EXT4_BG_INODE_UNINIT);
  KT_EXPECT_EQ(t, ext4_gd_itable_unused(sb, gd), ipg - 5);
  struct buffer_head *bitmap = ext4_read_inode_bitmap(sb, group);
  if (!KT_EXPECT_FALSE(t, IS_ERR(bitmap))) return;
  KT_EXPECT_TRUE(t, test_bit(4, (const unsigned long *)bitmap->b_bytes));
  // A second marking finds the bit set.
  KT_EXPECT_EQ(t, ext4_mark_inode_used(sb, ino), 0);
  KT_EXPECT_EQ(t, ext4_gd_free_inodes(sb, gd), free_before - 1);

  clear_bit(4, (unsigned long *)bitmap->b_bytes);
  ext4_group_lock(sb, group);
  memcpy(gd, saved, sbi->s_desc_size);
  ext4_inode_bitmap_csum_set(sb, group, gd, bitmap, ipg / 8);
  ext4_gd_update_checksum(sb, group, gd);
  ext4_group_unlock(sb, group);
  mark_buffer_dirty(bitmap);
  KT_EXPECT_EQ(t, sync_dirty_buffer(bitmap), 0);
  brelse(bitmap);
  mark_buffer_dirty(gd_bh);
  KT_EXPECT_EQ(t, sync_dirty_buffer(gd_bh), 0);
}

void t_inode_tables(struct ktest *t) {
  for (unsigned int disk = 0; disk < 3; disk++) {
    struct mount *m = mount_disk(t, disk);
    if (!m) return;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    if (disk == 1) mark_used_and_undo(t, sb);
    for (u32 g = 0; g < sbi->s_group_count; g++) {
      struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
      if (!KT_EXPECT_TRUE(t, gd != nullptr)) break;
      KT_EXPECT_FALSE(t, gd->gd_flags & EXT4_BG_INODE_ZEROED);
      KT_EXPECT_EQ(t, ext4_init_inode_table(sb, g, g == 0), 0);
      KT_EXPECT_TRUE(t, gd->gd_flags & EXT4_BG_INODE_ZEROED);
      // Done once: the second call has nothing to do.
      KT_EXPECT_EQ(t, ext4_init_inode_table(sb, g, false), 0);
    }
    mntput(m);
    toyfs::let_releases_run();
  }
}

const struct ktest_case ext4_mballoc_fsck_cases[] = {
    KTEST_CASE(t_allocate_map_and_free),
    KTEST_CASE(t_inode_tables),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_mballoc_fsck, ext4_mballoc_fsck_cases);
