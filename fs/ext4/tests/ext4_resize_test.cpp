// ext4 online resize on the host-made grow.img, growmeta.img and growretry.img
// (tools/make-ext4-images.py: 32 MiB filesystems with 1 KiB blocks on
// 256 MiB disks, with and without the resize inode, and one with a single
// reserved descriptor block on a 512 MiB disk, and growplain.img, 4 KiB blocks
// without flex groups or descriptor checksums) on IDE disks 0 to 3:
// the refusals of a resize (one at a time, no shrinking, the checks of a
// described group as a table); a last group too small for its metadata
// left out; growing each to the whole disk (the partial
// last group completed, new flex groups added, a descriptor block taken
// from the reservation or the filesystem converted to meta_bg, or both in
// turn when the reservation runs out on the way), with the
// counters matching the descriptors and the filesystem mounting again.
// boot.ext4_resize_fsck runs this suite on writable copies and checks the
// results with the host's e2fsck and dumpe2fs.
#include "ext4_test_image.h"

namespace {

constexpr u64 DISK_BLOCKS = 256 * 1024;  // 256 MiB of 1 KiB blocks
constexpr u32 RESIZE_INODE_FEATURE = 0x0010;

struct mount *mount_disk(struct ktest *t, unsigned int disk) { return ext4_image::mount_disk_rw(t, "e4rs", disk); }
void unmount_disk(struct mount *m, unsigned int disk) { ext4_image::unmount_disk(m, "e4rs", disk); }

void t_resize_refusals(struct ktest *t) {
  struct mount *m = mount_disk(t, 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u64 blocks = ext4_blocks_count(sb);
  KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0);
  KT_EXPECT_EQ(t, ext4_resize_begin(sb), -EBUSY);
  ext4_resize_finish(sb);
  KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0);
  ext4_resize_finish(sb);
  KT_EXPECT_EQ(t, ext4_resize_fs(sb, blocks - 1), -EINVAL);
  KT_EXPECT_EQ(t, ext4_group_extend(sb, sbi->s_disk_super, blocks - 1), -EINVAL);
  KT_EXPECT_EQ(t, ext4_resize_fs(sb, DISK_BLOCKS + 1), -ENOSPC);
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), blocks);
  // A recorded error stops every resize.
  sbi->s_mount_state |= EXT4_ERROR_FS;
  KT_EXPECT_EQ(t, ext4_resize_begin(sb), -EPERM);
  sbi->s_mount_state &= (u16)~EXT4_ERROR_FS;

  // Described groups: the last group is not full yet, so first finish it.
  KT_EXPECT_EQ(t, ext4_group_extend(sb, sbi->s_disk_super, blocks + 1), 0);
  u64 start = ext4_blocks_count(sb);
  KT_EXPECT_EQ(t, start, blocks + 1);
  u32 group = sbi->s_group_count;
  // Group 4 has no superblock copy: its metadata may start at its first block.
  static const struct {
    const char *what;
    int group_delta;
    u32 bb, ib, it;  // offsets from the group's first block
    u32 blocks;
    u16 reserved;
  } cases[] = {
      {"group beyond the count", 1, 0, 1, 2, 8192, 0},
      {"reserved above a fifth", 0, 0, 1, 2, 8192, 8192 / 5 + 1},
      {"bitmaps the same block", 0, 0, 0, 2, 8192, 0},
      {"block bitmap outside", 0, 9000, 1, 2, 8192, 0},
      {"inode table crossing the end", 0, 0, 1, 8000, 8192, 0},
      {"block bitmap in the inode table", 0, 3, 1, 2, 8192, 0},
      {"blocks count too small", 0, 0, 1, 2, 100, 0},
  };
  for (const auto &c : cases) {
    struct ext4_new_group_input in = {};
    in.group = group + c.group_delta;
    in.block_bitmap = start + c.bb;
    in.inode_bitmap = start + c.ib;
    in.inode_table = start + c.it;
    in.blocks_count = c.blocks;
    in.reserved_blocks = c.reserved;
    if (!KT_EXPECT_EQ(t, ext4_group_add(sb, &in), -EINVAL)) ktest_note("case: %s", c.what);
  }
  KT_EXPECT_EQ(t, sbi->s_group_count, group);
  // A well-formed one is added.
  struct ext4_new_group_input ok = {group, start, start + 1, start + 2, 8192, 0};
  KT_EXPECT_EQ(t, ext4_group_add(sb, &ok), 0);
  KT_EXPECT_EQ(t, sbi->s_group_count, group + 1);
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), start + 8192);
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), (u64)sbi->s_free_clusters_counter);
  // A last group of 100 blocks cannot hold its bitmaps and inode table: the growth stops before it.
  u64 full = ext4_blocks_count(sb) + 8192;
  KT_EXPECT_EQ(t, ext4_resize_fs(sb, full + 100), 0);
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), full);
  KT_EXPECT_EQ(t, sbi->s_group_count, group + 2);
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), (u64)sbi->s_free_clusters_counter);
  unmount_disk(m, 0);
}

// Grows a disk's filesystem to the whole disk and checks what it became, then that it mounts again.
void grow(struct ktest *t, unsigned int disk, bool resize_inode) {
  struct mount *m = mount_disk(t, disk);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  KT_EXPECT_EQ(t, (sbi->s_disk_super->s_compat_features & RESIZE_INODE_FEATURE) != 0, resize_inode);
  u16 reserved = sbi->s_disk_super->s_reserved_desc_blocks;
  u32 inodes = sbi->s_disk_super->s_inode_count, ipg = sbi->s_inodes_per_group;
  if (KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0)) {
    KT_EXPECT_EQ(t, ext4_resize_fs(sb, DISK_BLOCKS), 0);
    ext4_resize_finish(sb);
  }
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), DISK_BLOCKS);
  u32 groups = (u32)((DISK_BLOCKS - 1 + 8191) / 8192);
  KT_EXPECT_EQ(t, sbi->s_group_count, groups);
  KT_EXPECT_EQ(t, sbi->s_desc_block_count, 2u);
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_inode_count, groups * ipg);
  KT_EXPECT_GT(t, sbi->s_disk_super->s_inode_count, inodes);
  if (resize_inode) {
    KT_EXPECT_EQ(t, sbi->s_disk_super->s_reserved_desc_blocks, (u16)(reserved - 1));
  } else {
    KT_EXPECT_TRUE(t, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG));
    KT_EXPECT_EQ(t, sbi->s_disk_super->s_first_meta_group, 1u);
  }
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), (u64)sbi->s_free_clusters_counter);
  u64 free_blocks = sbi->s_free_clusters_counter;
  unmount_disk(m, disk);
  m = mount_disk(t, disk);
  if (!m) return;
  KT_EXPECT_EQ(t, ext4_blocks_count(m->mnt_sb), DISK_BLOCKS);
  KT_EXPECT_EQ(t, EXT4_SB(m->mnt_sb)->s_group_count, groups);
  KT_EXPECT_EQ(t, (u64)EXT4_SB(m->mnt_sb)->s_free_clusters_counter, free_blocks);
  unmount_disk(m, disk);
}

void t_grow_reserved_descriptors(struct ktest *t) { grow(t, 0, true); }
void t_grow_converting_to_meta_bg(struct ktest *t) { grow(t, 1, false); }

// growretry.img: one reserved descriptor block, room for 32 groups, on a 512 MiB disk. The growth takes the
// reserved block, converts to meta_bg once none is left (the resize inode giving up its last block) and goes on
// to the requested size in meta groups.
void t_grow_past_the_reservation(struct ktest *t) {
  constexpr u64 disk_blocks = 512 * 1024;
  struct mount *m = mount_disk(t, 2);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_reserved_desc_blocks, (u16)1);
  KT_EXPECT_EQ(t, sbi->s_descs_per_block, 16u);
  if (KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0)) {
    KT_EXPECT_EQ(t, ext4_resize_fs(sb, disk_blocks), 0);
    ext4_resize_finish(sb);
  }
  u32 groups = (u32)((disk_blocks - 1 + 8191) / 8192);
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), disk_blocks);
  KT_EXPECT_EQ(t, sbi->s_group_count, groups);
  KT_EXPECT_EQ(t, sbi->s_desc_block_count, 4u);
  KT_EXPECT_TRUE(t, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG));
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_compat_features & RESIZE_INODE_FEATURE, 0u);
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_first_meta_group, 2u);
  KT_EXPECT_EQ(t, sbi->s_disk_super->s_reserved_desc_blocks, (u16)0);
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), (u64)sbi->s_free_clusters_counter);
  u64 free_blocks = sbi->s_free_clusters_counter;
  unmount_disk(m, 2);
  m = mount_disk(t, 2);
  if (!m) return;
  KT_EXPECT_EQ(t, ext4_blocks_count(m->mnt_sb), disk_blocks);
  KT_EXPECT_EQ(t, EXT4_SB(m->mnt_sb)->s_group_count, groups);
  KT_EXPECT_EQ(t, (u64)EXT4_SB(m->mnt_sb)->s_free_clusters_counter, free_blocks);
  unmount_disk(m, 2);
}

// growplain.img: 4 KiB blocks, no flex groups, no descriptor checksums, one partial group on a 512 MiB disk of
// four groups. Each new group gets its own bitmaps (the inode bitmap written too) and a zeroed inode table, the
// superblock copies of groups 1 and 3 a copy of the descriptor block, and no group is left uninitialised.
void t_grow_plain_4k(struct ktest *t) {
  constexpr u64 disk_blocks = 512 * 256;
  struct mount *m = mount_disk(t, 3);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  KT_EXPECT_FALSE(t, ext4_has_group_desc_csum(sb));
  KT_EXPECT_EQ(t, sbi->s_log_groups_per_flex, 0u);
  if (KT_EXPECT_EQ(t, ext4_resize_begin(sb), 0)) {
    KT_EXPECT_EQ(t, ext4_resize_fs(sb, disk_blocks), 0);
    ext4_resize_finish(sb);
  }
  KT_EXPECT_EQ(t, ext4_blocks_count(sb), disk_blocks);
  KT_EXPECT_EQ(t, sbi->s_group_count, 4u);
  for (u32 g = 1; g < sbi->s_group_count; g++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    if (KT_EXPECT_TRUE(t, gd)) {
      KT_EXPECT_EQ(t, gd->gd_flags & (EXT4_BG_INODE_UNINIT | EXT4_BG_BLOCK_UNINIT), 0);
      KT_EXPECT_EQ(t, ext4_gd_free_inodes(sb, gd), sbi->s_inodes_per_group);
    }
  }
  KT_EXPECT_EQ(t, ext4_sum_free_clusters(sb), (u64)sbi->s_free_clusters_counter);
  u64 free_blocks = sbi->s_free_clusters_counter;
  unmount_disk(m, 3);
  m = mount_disk(t, 3);
  if (!m) return;
  KT_EXPECT_EQ(t, ext4_blocks_count(m->mnt_sb), disk_blocks);
  KT_EXPECT_EQ(t, (u64)EXT4_SB(m->mnt_sb)->s_free_clusters_counter, free_blocks);
  unmount_disk(m, 3);
}

const struct ktest_case ext4_resize_cases[] = {
    KTEST_CASE(t_resize_refusals),
    KTEST_CASE(t_grow_reserved_descriptors),
    KTEST_CASE(t_grow_converting_to_meta_bg),
    KTEST_CASE(t_grow_past_the_reservation),
    KTEST_CASE(t_grow_plain_4k),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_resize, ext4_resize_cases);
KTEST_CONFIG(ext4_resize, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/grow.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/growmeta.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/growretry.img,format=raw,if=ide,index=2,snapshot=on "
             "-drive file=@BUILD@/user/ext4-images/growplain.img,format=raw,if=ide,index=3,snapshot=on",
             "ata_generic.all_generic_ide=1");
