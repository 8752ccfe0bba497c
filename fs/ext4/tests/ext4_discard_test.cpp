// Discards the host sees as holes: tools/ext4-discard-test.sh boots this
// suite with three fully written copies of alloc4k (tools/make-ext4-
// images.py) on IDE disks 0 to 2 that pass discards through to the image
// files, then compares the files' allocated sizes and runs e2fsck.  Disk 0
// frees a run under "-o discard" in ordered mode (discarded at the commit),
// disk 1 in writeback mode (discarded at once), disk 2 trims all its free
// space twice and checks the trim request's limits.
#include "ext4_test_image.h"

#include "../mballoc.h"
#include "nolvo/bdev.h"
#include "nolvo/blkdev.h"
#include "nolvo/gendisk.h"
#include "../../tests/vfs_fixture.h"

namespace {

using ext4_image::file_inode_named;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

struct mount *mount_disk(struct ktest *t, unsigned int disk, const char *options) {
  return ext4_image::mount_disk_rw(t, "e4dc", disk, options);
}

void unmount_disk(struct mount *m) {
  mntput(m);
  toyfs::let_releases_run();
}

// Frees a run of about 3 MiB taken under a handle; under "-o discard" its
// blocks are discarded at the commit (ordered) or at once (writeback).
void t_free_with_discard(struct ktest *t) {
  static const struct {
    unsigned int disk;
    const char *options;
    bool deferred;
  } cases[] = {{0, "discard", true}, {1, "discard,data=writeback", false}};
  for (const auto &c : cases) {
    struct mount *m = mount_disk(t, c.disk, c.options);
    if (!m) continue;
    struct super_block *sb = m->mnt_sb;
    struct ext4_fs_info *sbi = EXT4_SB(sb);
    struct request_queue *q = sb->s_bdev->bd_gendisk->queue;
    KT_EXPECT_TRUE(t, blk_queue_flag_test(q, QUEUE_FLAG_CAN_DISCARD));
    KT_EXPECT_TRUE(t, test_opt(sb, EXT4_MOUNT_DISCARD));
    struct inode *inode = file_inode_named(t, sb, "empty2");
    handle_t *h = inode ? ext4_start_journal_handle(sb, 1, 16) : (handle_t *)ERR_PTR(-EINVAL);
    if (KT_EXPECT_FALSE(t, IS_ERR(h))) {
      u64 mark = log_mark();
      u32 total = 0;
      // Three runs of up to 1024 clusters: more than one group's worth.
      for (int i = 0; i < 3; i++) {
        struct ext4_alloc_request ar;
        memset(&ar, 0, sizeof(ar));
        ar.ar_inode = inode;
        ar.ar_goal = ext4_group_first_block(sb, 1 + (u32)i);
        ar.ar_len = 1024;
        int err = 1;
        u64 block = ext4_mb_allocate_blocks(h, &ar, &err);
        KT_EXPECT_EQ(t, err, 0);
        if (err) break;
        ext4_free_blocks(h, inode, nullptr, block, ar.ar_len, 0);
        total += ar.ar_len;
      }
      KT_EXPECT_GE(t, total, 768u);
      KT_EXPECT_EQ(t, sbi->s_pending_free, c.deferred ? total : 0u);
      KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
      KT_EXPECT_EQ(t, ext4_force_commit(sb), 0);
      KT_EXPECT_EQ(t, sbi->s_pending_free, 0u);
      KT_EXPECT_FALSE(t, log_has_since(mark, "discard request"));
      ktest_note("disk %u: %u clusters freed with discard", c.disk, total);
    }
    if (inode) iput(inode);
    unmount_disk(m);
  }
}

// Trimming all free space, then again with nothing freed in between; the
// request's limits.
void t_trim(struct ktest *t) {
  struct mount *m = mount_disk(t, 2, "");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  struct request_queue *q = sb->s_bdev->bd_gendisk->queue;
  // The IDE disk discards 512-byte sectors; a granularity of one block
  // raises a minimum of 0 to one cluster.
  KT_EXPECT_EQ(t, q->limits.discard_grain, 512u);
  u32 grain = q->limits.discard_grain;
  q->limits.discard_grain = 4096;
  u64 bytes = ext4_blocks_count(sb) << sb->s_blocksize_bits;
  struct ext4_trim_range r = {0, ~0ull, 0};
  KT_EXPECT_EQ(t, ext4_trim_free_space(sb, &r), 0);
  // Every free cluster, in runs of at least one 4096-byte block.
  KT_EXPECT_EQ(t, sbi->s_last_trim_minlen, 1u);
  KT_EXPECT_EQ(t, r.len, (u64)sbi->s_free_clusters_counter << sb->s_blocksize_bits);
  KT_EXPECT_GT(t, r.len, 16ull << 20);
  for (u32 g = 0; g < sbi->s_group_count; g++)
    KT_EXPECT_TRUE(t, test_bit(EXT4_GI_TRIMMED, &ext4_get_group_info(sb, g)->gi_state));
  struct ext4_trim_range again = {0, ~0ull, 0};
  KT_EXPECT_EQ(t, ext4_trim_free_space(sb, &again), 0);
  KT_EXPECT_EQ(t, again.len, 0ull);
  q->limits.discard_grain = grain;
  static const struct {
    u64 start, len, minlen;
    int err;
  } bad[] = {
      {0, 4095, 0, -EINVAL},                               // shorter than a block
      {0, ~0ull, (u64)(sbi->s_clusters_per_group + 1) << 12, -EINVAL},  // longer than a group
      {bytes, 4096, 0, -EINVAL},                           // beyond the end
  };
  for (const auto &b : bad) {
    struct ext4_trim_range x = {b.start, b.len, b.minlen};
    if (!KT_EXPECT_EQ(t, ext4_trim_free_space(sb, &x), b.err)) ktest_note("trim %llu+%llu", b.start, b.len);
  }
  unmount_disk(m);
}

const struct ktest_case ext4_discard_cases[] = {
    KTEST_CASE(t_free_with_discard),
    KTEST_CASE(t_trim),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_discard, ext4_discard_cases);
