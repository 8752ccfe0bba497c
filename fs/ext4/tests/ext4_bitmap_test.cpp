// ext4 block bitmaps and file handles on host-made images (mkfs.ext4,
// debugfs, dd; tools/make-ext4-images.py) on IDE disks: sda holds one
// fault per group (bad bitmap checksum, the group's own block bitmap,
// inode bitmap and an inode-table block left free, a never-initialised
// group, an intact group) and known root and lost+found generations; sdb
// has group 0's block bitmap on the superblock.
#include "../ext4.h"
#include "ext4_test_image.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fs_super.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/libfs.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"

namespace {

// Holds the messages printed between start() and stop(). The checks that a text is absent rely on
// start() dropping the earlier capture: a faulty group's first read logs the very words its second
// read must not.
ktest_capture_buffer<8192> log;

// Mounts disk `index` read-only under a device node of its own.
struct mount *mount_disk(struct ktest *t, unsigned int index, const char *options) {
  char node[8];
  snprintf(node, sizeof(node), "e4bm%u", index);
  return ext4_image::mount_node(t, node, index, SB_RDONLY, options);
}

void unmount_disk(struct mount *m, unsigned int index) { ext4_image::unmount_disk(m, "e4bm", index); }

// The fault planted in a group, which decides the message and error code expected; none means the
// read must succeed.
enum class bad : u8 { none, checksum, block_bitmap, inode_bitmap, inode_table };

void t_block_bitmaps(struct ktest *t) {
  struct mount *m = mount_disk(t, 0, nullptr);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // The table below has one row per group, so the total compared at the end is complete only with
  // exactly six groups.
  KT_ASSERT_EQ(t, sbi->s_group_count, 6u);
  static const struct {
    u32 group;
    bad fault;
  } cases[] = {
      {0, bad::checksum},     {1, bad::block_bitmap}, {2, bad::inode_bitmap},
      {3, bad::inode_table},  {4, bad::none},         {5, bad::none},
  };
  u64 healthy_free = 0;
  for (const auto &c : cases) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, c.group, nullptr);
    struct ext4_groupinfo *grp = ext4_get_group_info(sb, c.group);
    KT_ASSERT_TRUE(t, gd && grp);
    // Taken before the read because refusing a bitmap lowers this counter as a side effect.
    s64 free_before = sbi->s_free_clusters_counter;
    log.start();
    struct buffer_head *bh = ext4_read_block_bitmap(sb, c.group);
    log.stop();
    if (c.fault == bad::none) {
      if (!KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(bh))) continue;
      // Read or computed, the bitmap agrees with the descriptor and marks the group's own bitmap.
      KT_EXPECT_EQ(t, ext4_bitmap_count_free(bh->b_bytes, sbi->s_clusters_per_group / 8),
                   ext4_gd_free_clusters(sb, gd));
      KT_EXPECT_EQ(t, (u32)grp->gi_free, ext4_gd_free_clusters(sb, gd));
      // Bit numbers count from the group's first block: a bitmap at block 32770 in a group
      // starting at 32768 is bit 2. This works only while a cluster is one block and the bitmap
      // lies inside its own group.
      u64 own = ext4_gd_block_bitmap_location(sb, gd) - ext4_group_first_block(sb, c.group);
      KT_EXPECT_TRUE(t, test_bit((unsigned int)own, (const unsigned long *)bh->b_bytes));
      KT_EXPECT_TRUE(t, test_bit(BH_BITMAP_VERIFIED, &bh->b_state));
      // A bitmap computed for a group flagged EXT4_BG_BLOCK_UNINIT need not match the descriptor's
      // checksum, so the flag excuses a mismatch.
      KT_EXPECT_TRUE(t, ext4_block_bitmap_csum_verify(sb, c.group, gd, bh) ||
                            (gd->gd_flags & EXT4_BG_BLOCK_UNINIT));
      KT_EXPECT_FALSE(t, ext4_group_bbitmap_corrupt(grp));
      KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before);
      healthy_free += ext4_gd_free_clusters(sb, gd);
      brelse(bh);
      continue;
    }
    char msg[96];
    int want = -EFSCORRUPTED;
    if (c.fault == bad::checksum) {
      snprintf(msg, sizeof(msg), "bg %u: bad block bitmap checksum", c.group);
      want = -EFSBADCRC;
    } else {
      // The expected message names the structure whose bit is clear; for the inode table it
      // carries the table's first block.
      u64 where = c.fault == bad::block_bitmap   ? ext4_gd_block_bitmap_location(sb, gd)
                  : c.fault == bad::inode_bitmap ? ext4_gd_inode_bitmap_location(sb, gd)
                                                 : ext4_gd_inode_table_location(sb, gd);
      snprintf(msg, sizeof(msg), "bg %u: block %llu: invalid block bitmap", c.group, (unsigned long long)where);
    }
    KT_EXPECT_EQ(t, PTR_ERR(bh), (long)want);
    KT_EXPECT_TRUE(t, log.has(msg));
    KT_EXPECT_TRUE(t, ext4_group_bbitmap_corrupt(grp));
    // The flagged group's free clusters leave the total: with 5000 free overall and gi_free 300,
    // 4700 remain, and the second read below has to leave it at 4700.
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before - grp->gi_free);
    // A flagged group fails at once, without a second report or a second subtraction.
    log.start();
    bh = ext4_read_block_bitmap(sb, c.group);
    log.stop();
    // The repeat gives -EFSCORRUPTED even for the group whose first read gave -EFSBADCRC, because
    // the flag is now what refuses it.
    KT_EXPECT_EQ(t, PTR_ERR(bh), (long)-EFSCORRUPTED);
    KT_EXPECT_FALSE(t, log.has("invalid block bitmap") || log.has("checksum"));
    KT_EXPECT_EQ(t, sbi->s_free_clusters_counter, free_before - grp->gi_free);
  }
  // The totals leave the flagged groups out.
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), healthy_free);
  unmount_disk(m, 0);
}

// A never-initialised group whose descriptor fails its checksum: the
// computed bitmap is refused, and so is every later read, not only the first.
void t_uninit_bitmap_refused(struct ktest *t) {
  struct mount *m = mount_disk(t, 0, nullptr);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  // One past the last group stands for "not found"; the assertion after the loop catches it before
  // gd is used.
  u32 group = sbi->s_group_count;
  struct ext4_disk_group_desc *gd = nullptr;
  for (u32 g = 1; g < sbi->s_group_count; g++) {
    gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd && (gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
      group = g;
      break;
    }
  }
  KT_ASSERT_TRUE(t, group < sbi->s_group_count);
  // Forget what an earlier mount computed into the device's buffer.
  struct buffer_head *bh = sb_getblk(sb, ext4_gd_block_bitmap_location(sb, gd));
  KT_ASSERT_TRUE(t, bh != nullptr);
  clear_bit(BH_Uptodate, &bh->b_state);
  clear_bit(BH_BITMAP_UPTODATE, &bh->b_state);
  clear_bit(BH_BITMAP_VERIFIED, &bh->b_state);
  brelse(bh);
  // Spoils the checksum in memory. The same XOR at the end restores it, as 0x1234 becomes 0x486e
  // and then 0x1234 again; that has to happen before the unmount, while gd still points into a
  // live mount.
  gd->gd_checksum ^= 0x5a5a;
  for (int pass = 0; pass < 2; pass++) {
    log.start();
    bh = ext4_read_block_bitmap(sb, group);
    log.stop();
    KT_EXPECT_TRUE(t, IS_ERR(bh));
    // The expectation above does not end the test, so a buffer returned by mistake is released
    // here.
    if (!IS_ERR_OR_NULL(bh)) brelse(bh);
    KT_EXPECT_TRUE(t, ext4_group_bbitmap_corrupt(ext4_get_group_info(sb, group)));
  }
  gd->gd_checksum ^= 0x5a5a;
  unmount_disk(m, 0);
}

// The host's inode-bitmap checksum covers inodes_per_group / 8 bytes.
void t_inode_bitmap_checksum(struct ktest *t) {
  struct mount *m = mount_disk(t, 0, nullptr);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, 0, nullptr);
  KT_ASSERT_TRUE(t, gd != nullptr);
  struct buffer_head *bh = __bread_gfp(sb->s_bdev, ext4_gd_inode_bitmap_location(sb, gd),
                                       (unsigned int)sb->s_blocksize, 0);
  KT_ASSERT_TRUE(t, bh != nullptr);
  // One bit per inode: 2048 inodes per group would give 256 bytes. The last flip below touches
  // b_bytes[size], so size has to be smaller than the block.
  u32 size = EXT4_SB(sb)->s_inodes_per_group / 8;
  KT_EXPECT_TRUE(t, ext4_inode_bitmap_csum_verify(sb, 0, gd, bh, size));
  // A flip in the last covered byte shows that the checksum reaches that far. It is undone at once
  // so that the next check starts from the host's bytes.
  bh->b_bytes[size - 1] ^= 1;
  KT_EXPECT_FALSE(t, ext4_inode_bitmap_csum_verify(sb, 0, gd, bh, size));
  bh->b_bytes[size - 1] ^= 1;
  bh->b_bytes[size] ^= 1;  // past the covered bytes
  KT_EXPECT_TRUE(t, ext4_inode_bitmap_csum_verify(sb, 0, gd, bh, size));
  bh->b_bytes[size] ^= 1;
  brelse(bh);
  unmount_disk(m, 0);
}

// Here the bitmap's location is refused, with a message different from the one t_block_bitmaps
// expects for bad contents. With 1 KiB blocks, block 1 holds the superblock, which starts at byte
// 1024.
void t_bitmap_outside_group(struct ktest *t) {
  struct mount *m = mount_disk(t, 1, "noblock_validity");
  if (!m) return;
  log.start();
  struct buffer_head *bh = ext4_read_block_bitmap(m->mnt_sb, 0);
  log.stop();
  KT_EXPECT_EQ(t, PTR_ERR(bh), (long)-EFSCORRUPTED);
  KT_EXPECT_TRUE(t, log.has("Invalid block bitmap block 1 in block_group 0"));
  KT_EXPECT_TRUE(t, ext4_group_bbitmap_corrupt(ext4_get_group_info(m->mnt_sb, 0)));
  unmount_disk(m, 1);
}

void t_file_handles(struct ktest *t) {
  struct mount *m = mount_disk(t, 0, nullptr);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  static const struct {
    // 64 bits wide so that (1 << 32) | 2 can be tried: cut to 32 bits it would be 2, the root, yet
    // it must be stale.
    u64 ino;
    // Zero accepts whatever generation the inode has, so {2, 0} finds the root while 0x5eed1e54,
    // one below the real value, is stale. Zero does not make a reserved number such as 1 or 8
    // usable.
    u32 gen;
    int err;
  } cases[] = {
      {2, 0x5eed1e55, 0},   {2, 0, 0},           {2, 0x5eed1e54, -ESTALE}, {11, 7, 0},
      {11, 8, -ESTALE},     {1, 0, -ESTALE},     {8, 0, -ESTALE},          {15, 0, -ESTALE},
      {0, 0, -ESTALE},      {0x7fffffff, 0, -ESTALE}, {(1ull << 32) | 2, 0, -ESTALE},
  };
  for (const auto &c : cases) {
    log.start();
    struct inode *inode = ext4_nfs_get_inode(sb, c.ino, c.gen);
    log.stop();
    if (c.err) {
      KT_EXPECT_EQ(t, PTR_ERR(inode), (long)c.err);
      if (!IS_ERR(inode)) iput(inode);
      // Stale handles are not filesystem errors.
      KT_EXPECT_FALSE(t, log.has("EXT4-fs error"));
      continue;
    }
    if (!KT_EXPECT_FALSE(t, IS_ERR(inode))) continue;
    KT_EXPECT_EQ(t, (u64)inode->i_ino, c.ino);
    iput(inode);
  }
  // Through the table: a handle with its parent decodes to both.
  const struct export_ops *ops = (const struct export_ops *)sb->s_export_op;
  KT_ASSERT_TRUE(t, ops && ops->fh_to_dentry && ops->fh_to_parent);
  struct fid fid = {};
  // Child number and generation, then the parent's: four 32-bit words, hence the length 4 passed
  // below. fh_to_dentry decodes the first pair and fh_to_parent the second.
  fid.i32 = {11, 7, 2, 0x5eed1e55};
  struct dentry *d = ops->fh_to_dentry(sb, &fid, 4, FILEID_INO32_GEN_PARENT);
  if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(d))) {
    KT_EXPECT_EQ(t, d->d_inode->i_ino, 11ul);
    dput(d);
  }
  d = ops->fh_to_parent(sb, &fid, 4, FILEID_INO32_GEN_PARENT);
  if (KT_EXPECT_FALSE(t, IS_ERR_OR_NULL(d))) {
    KT_EXPECT_EQ(t, d->d_inode->i_ino, 2ul);
    dput(d);
  }
  fid.i32.gen = 6;
  KT_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, &fid, 4, FILEID_INO32_GEN_PARENT)), (long)-ESTALE);
  unmount_disk(m, 0);
}

// Four of the five cases mount disk 0 in turn, and device buffers can outlive a mount, so a case
// that alters bytes in memory has to put them back.
const struct ktest_case ext4_bitmap_cases[] = {
    KTEST_CASE(t_block_bitmaps),
    KTEST_CASE(t_uninit_bitmap_refused),
    KTEST_CASE(t_inode_bitmap_checksum),
    KTEST_CASE(t_bitmap_outside_group),
    KTEST_CASE(t_file_handles),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_bitmap, ext4_bitmap_cases);
// The drives' index=0 and index=1 are the numbers mount_disk takes. With snapshot=on guest writes
// go to a temporary file, so the images stay as built between runs.
KTEST_CONFIG(ext4_bitmap, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/bmcases.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/bbsuper.img,format=raw,if=ide,index=1,snapshot=on",
             "ata_generic.all_generic_ide=1");
