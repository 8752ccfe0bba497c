// Allocations and frees the host's e2fsck then checks: tools/ext4-mballoc-
// fsck-test.sh boots this suite with writable copies of alloc1k, alloc4k and
// allocbig (tools/make-ext4-images.py) on IDE disks 0 to 2.  On each, eight
// clusters are allocated under a handle for "empty1" and mapped by one
// extent written into its root; three clusters allocated for "empty2" are
// freed again in the same transaction, so that they return at its commit.
#include "ext4_test_image.h"

#include "../mballoc.h"

namespace {

using ext4_image::file_inode_named;

struct mount *mount_disk(struct ktest *t, unsigned int disk) {
  static char node[8];
  snprintf(node, sizeof(node), "e4fk%u", disk);
  struct fs_type *type = get_fs_type("ext4");
  if (!KT_EXPECT_TRUE(t, type != nullptr)) return nullptr;
  init_unlink(node);
  if (!KT_EXPECT_EQ(t, init_mknod(node, S_IFBLK | 0600, MKDEV(8, 16 * disk)), 0)) return nullptr;
  struct mount *m = nullptr;
  for (int tries = 0; tries < 100; tries++) {
    m = vfs_kern_mount(type, 0, node, (void *)"");
    if (!IS_ERR(m)) break;
    msleep(100);
  }
  if (!KT_EXPECT_FALSE(t, IS_ERR(m))) return nullptr;
  return m;
}

void t_allocate_map_and_free(struct ktest *t) {
  for (unsigned int disk = 0; disk < 3; disk++) {
    struct mount *m = mount_disk(t, disk);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    struct inode *file = file_inode_named(t, sb, "empty1");
    struct inode *scratch = file_inode_named(t, sb, "empty2");
    handle_t *h = ext4_start_journal_handle(sb, 1, 16);
    if (file && scratch && KT_EXPECT_FALSE(t, IS_ERR(h))) {
      struct ext4_alloc_request ar;
      memset(&ar, 0, sizeof(ar));
      ar.ar_inode = file;
      ar.ar_len = 8;
      int err = 1;
      u64 block = ext4_mb_allocate_blocks(h, &ar, &err);
      KT_EXPECT_EQ(t, err, 0);
      KT_EXPECT_EQ(t, ar.ar_len, 8u);
      struct ext4_incore_inode *ei = EXT4_I(file);
      KT_EXPECT_TRUE(t, ei->i_flags & EXT4_EXTENTS_FL);
      auto *eh = ext4_ext_root_header(file);
      KT_EXPECT_EQ(t, eh->eh_magic, EXT4_EXT_MAGIC);
      eh->eh_entries = 1;
      eh->eh_depth = 0;
      struct ext4_disk_extent *ex = EXT_FIRST_EXTENT(eh);
      ex->ee_block = 0;
      ex->ee_len = (u16)(8 * sbi->s_cluster_ratio);
      ex->ee_pblk_lo = (u32)block;
      ex->ee_pblk_hi = (u16)(block >> 32);
      file->i_size = (loff_t)ex->ee_len << sb->s_blocksize_bits;
      ei->i_disksize = file->i_size;
      // The extent and the size go into the record as the extent-tree
      // service will store them; writing the inode stores its block count.
      struct ext4_inode_loc loc;
      if (KT_EXPECT_EQ(t, ext4_reserve_inode_write(h, file, &loc), 0)) {
        struct ext4_disk_inode *raw = ext4_raw_inode(&loc);
        memcpy(raw->i_block_area, ei->i_block_area, sizeof(raw->i_block_area));
        raw->i_size_low = (u32)file->i_size;
        raw->i_size_high = 0;
        KT_EXPECT_EQ(t, ext4_do_update_inode(h, file, &loc), 0);
      }

      ar.ar_inode = scratch;
      ar.ar_len = 3;
      u64 freed = ext4_mb_allocate_blocks(h, &ar, &err);
      KT_EXPECT_EQ(t, err, 0);
      ext4_free_blocks(h, scratch, nullptr, freed, 3 * sbi->s_cluster_ratio, 0);
      KT_EXPECT_EQ(t, scratch->i_blocks, 0ull);
      KT_EXPECT_EQ(t, sbi->s_pending_free, 3u);
      ktest_note("disk %u: blocks %llu-%llu", disk, (unsigned long long)block,
                 (unsigned long long)(block + ex->ee_len - 1));
    }
    if (!IS_ERR(h)) KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
    if (file) iput(file);
    if (scratch) iput(scratch);
    mntput(m);
    toyfs::let_releases_run();
  }
}

const struct ktest_case ext4_mballoc_fsck_cases[] = {
    KTEST_CASE(t_allocate_map_and_free),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_mballoc_fsck, ext4_mballoc_fsck_cases);
