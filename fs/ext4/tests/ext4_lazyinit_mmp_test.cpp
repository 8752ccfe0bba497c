// The lazy-init thread and multiple-mount protection against images the
// host's mkfs.ext4 made; the host's e2fsprogs judge the disks afterwards.
//
// ext4_lazyinit (tools/ext4-lazyinit-test.sh): three copies of a 32-group
// image made with lazy_itable_init=1, none of whose inode tables is zeroed.
// Disk 0 is mounted with init_itable=1 and left until the thread has zeroed
// every group and ended; disk 1 is unmounted while the thread works on it;
// disk 2 is mounted read-only (no request), then with only the bitmap
// prefetch (the request ends after it, nothing zeroed), then remounted
// with init_itable=20 (a request) and read-only (none).
//
// ext4_mmp_hold and ext4_mmp_refuse (tools/ext4-mmp-test.sh): two guests
// on one image made with -O mmp.  The first mounts it, says so on a small
// control disk (at byte 4096) and keeps it until the host writes "go" at
// the control disk's start; the second, booted meanwhile, must be refused.
#include "ext4_test_image.h"

#include "nolvo/bdev.h"
#include "nolvo/ktest_capture.h"

namespace {

constexpr long POLL_MS = 200;

u32 groups_zeroed(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  u32 n = 0;
  for (u32 g = 0; g < sbi->s_group_count; g++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd && (gd->gd_flags & EXT4_BG_INODE_ZEROED)) n++;
  }
  return n;
}

// Waits (at most `seconds`) until the lazy-init thread has ended.
bool thread_ends(unsigned int seconds) {
  for (long waited = 0; waited < (long)seconds * 1000; waited += POLL_MS) {
    if (!ext4_lazyinit_thread_running()) return true;
    msleep(POLL_MS);
  }
  return !ext4_lazyinit_thread_running();
}

void t_thread_zeroes_every_group(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4li0", 0, 0, "init_itable=1");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  KT_EXPECT_EQ(t, sbi->s_group_count, 32u);
  KT_EXPECT_EQ(t, sbi->s_lazyinit_wait_mult, 1u);
  KT_EXPECT_TRUE(t, sbi->s_lazyinit_request != nullptr);
  KT_EXPECT_TRUE(t, ext4_lazyinit_thread_running());
  // Generous: the thread paces itself by the device's speed, which under
  // load may be slow; the request ends when every group is done.
  for (long waited = 0; waited < 400 * 1000 && READ_ONCE(sbi->s_lazyinit_request); waited += POLL_MS)
    msleep(POLL_MS);
  KT_EXPECT_TRUE(t, READ_ONCE(sbi->s_lazyinit_request) == nullptr);
  KT_EXPECT_EQ(t, groups_zeroed(sb), sbi->s_group_count);
  KT_EXPECT_TRUE(t, thread_ends(300));
  ext4_image::unmount_node(m, "e4li0");
}

void t_unmount_while_working(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4li1", 1, 0, "");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_TRUE(t, EXT4_SB(sb)->s_lazyinit_request != nullptr);
  // The first table is zeroed within the 5 s start spread; whether more
  // follow before the unmount does not matter.
  for (long waited = 0; waited < 120 * 1000 && groups_zeroed(sb) == 0; waited += POLL_MS) msleep(POLL_MS);
  KT_EXPECT_GE(t, groups_zeroed(sb), 1u);
  ext4_image::unmount_node(m, "e4li1");
  // The unmount removed the request; with none left the thread ends.
  KT_EXPECT_TRUE(t, thread_ends(300));
}

void t_read_only_and_prefetch(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4li2", 2, SB_RDONLY, "");
  if (!m) return;
  KT_EXPECT_TRUE(t, EXT4_SB(m->mnt_sb)->s_lazyinit_request == nullptr);
  KT_EXPECT_FALSE(t, ext4_lazyinit_thread_running());
  ext4_image::unmount_node(m, "e4li2");
  m = ext4_image::mount_node(t, "e4li2", 2, 0, "prefetch_block_bitmaps,noinit_itable");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_TRUE(t, EXT4_SB(sb)->s_lazyinit_request != nullptr);
  for (long waited = 0; waited < 120 * 1000 && READ_ONCE(EXT4_SB(sb)->s_lazyinit_request); waited += POLL_MS)
    msleep(POLL_MS);
  KT_EXPECT_TRUE(t, READ_ONCE(EXT4_SB(sb)->s_lazyinit_request) == nullptr);
  KT_EXPECT_EQ(t, groups_zeroed(sb), 0u);
  KT_EXPECT_TRUE(t, thread_ends(300));
  ext4_image::unmount_node(m, "e4li2");
}

// Remounting: read-write with init_itable=20 registers a request with that pace; read-only removes it.
int remount(struct super_block *sb, int flags, const char *options) {
  static char data[32];
  snprintf(data, sizeof(data), "%s", options);
  down_write(&sb->s_umount);
  int err = ext4_remount(sb, &flags, data);
  up_write(&sb->s_umount);
  return err;
}

void t_remount(struct ktest *t) {
  struct mount *m = ext4_image::mount_node(t, "e4li2", 2, 0, "noinit_itable");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  KT_EXPECT_TRUE(t, sbi->s_lazyinit_request == nullptr);
  KT_EXPECT_EQ(t, remount(sb, 0, "init_itable=20"), 0);
  KT_EXPECT_EQ(t, sbi->s_lazyinit_wait_mult, 20u);
  KT_EXPECT_TRUE(t, READ_ONCE(sbi->s_lazyinit_request) != nullptr);
  KT_EXPECT_EQ(t, remount(sb, SB_RDONLY, ""), 0);
  KT_EXPECT_TRUE(t, sb_rdonly(sb));
  KT_EXPECT_TRUE(t, sbi->s_lazyinit_request == nullptr);
  KT_EXPECT_TRUE(t, thread_ends(300));
  ext4_image::unmount_node(m, "e4li2");
}

const struct ktest_case ext4_lazyinit_cases[] = {
    KTEST_CASE(t_read_only_and_prefetch),
    KTEST_CASE(t_thread_zeroes_every_group),
    KTEST_CASE(t_unmount_while_working),
    KTEST_CASE(t_remount),
};

// ---- multiple-mount protection ----

// The control disk's words lie at byte offsets 0 (the host's) and 4096 (the guest's).
constexpr u32 HOST_WORD = 0, GUEST_WORD = 4096;

struct bdev *open_disk(unsigned int disk) {
  for (int tries = 0; tries < 100; tries++) {
    struct bdev *b = blkdev_get_by_dev(MKDEV(8, 16 * disk), BDEV_MODE_READ | BDEV_MODE_WRITE, nullptr);
    if (!IS_ERR(b)) return b;
    msleep(100);
  }
  return nullptr;
}

// The word at `offset` as the host last wrote it (the cached copy is dropped first).
bool control_says(struct bdev *b, u32 offset, const char *word) {
  const unsigned int size = block_size(b);
  struct buffer_head *bh = __getblk_gfp(b, offset / size, size, 0);
  if (!bh) return false;
  clear_buffer_uptodate(bh);
  lock_buffer(bh);
  bool ok = bh_submit_read(bh) == 0 && memcmp(bh->b_bytes + offset % size, word, strlen(word)) == 0;
  brelse(bh);
  return ok;
}

bool control_write(struct bdev *b, u32 offset, const char *word) {
  const unsigned int size = block_size(b);
  struct buffer_head *bh = __bread_gfp(b, offset / size, size, 0);
  if (!bh) return false;
  memcpy(bh->b_bytes + offset % size, word, strlen(word) + 1);
  mark_buffer_dirty(bh);
  int err = sync_dirty_buffer(bh);
  brelse(bh);
  return err == 0;
}

void t_hold(struct ktest *t) {
  struct bdev *control = open_disk(1);
  KT_ASSERT_TRUE(t, control != nullptr);
  struct mount *m = ext4_image::mount_node(t, "e4mmp", 0, 0, "");
  if (m) {
    struct ext4_fs_info *sbi = EXT4_SB(m->mnt_sb);
    KT_EXPECT_TRUE(t, sbi->s_mmp_thread != nullptr);
    struct buffer_head *bh = nullptr;
    KT_EXPECT_EQ(t, ext4_read_mmp_block(m->mnt_sb, &bh, sbi->s_disk_super->s_mmp_block), 0);
    if (bh) {
      auto *mmp = (const struct ext4_mmp_record *)bh->b_bytes;
      KT_EXPECT_LE(t, mmp->mmp_seq, EXT4_MMP_SEQ_MAX);
      KT_EXPECT_EQ(t, memcmp(mmp->mmp_bdevname, m->mnt_sb->s_id, strlen(m->mnt_sb->s_id)), 0);
      brelse(bh);
    }
  }
  KT_EXPECT_TRUE(t, control_write(control, GUEST_WORD, m ? "mounted" : "failed"));
  // The host runs the second guest and its own check meanwhile.
  bool go = false;
  for (long waited = 0; waited < 900 * 1000 && !(go = control_says(control, HOST_WORD, "go")); waited += 500) msleep(500);
  KT_EXPECT_TRUE(t, go);
  if (m) ext4_image::unmount_node(m, "e4mmp");
  blkdev_put(control, BDEV_MODE_READ | BDEV_MODE_WRITE);
}

ktest_capture_buffer<8192> mmp_log;

void t_refuse(struct ktest *t) {
  // The disk first (it may still be probing), then one mount: each refusal
  // takes the whole wait of the protocol.
  struct bdev *b = open_disk(0);
  KT_ASSERT_TRUE(t, b != nullptr);
  blkdev_put(b, BDEV_MODE_READ | BDEV_MODE_WRITE);
  struct fs_type *type = get_fs_type("ext4");
  KT_ASSERT_TRUE(t, type != nullptr);
  init_unlink("e4mmp");
  KT_ASSERT_EQ(t, init_mknod("e4mmp", S_IFBLK | 0600, MKDEV(8, 0)), 0);
  static char opts[8];
  mmp_log.start();
  struct mount *m = vfs_kern_mount(type, 0, "e4mmp", opts);
  mmp_log.stop();
  KT_EXPECT_TRUE(t, IS_ERR(m));
  if (IS_ERR(m)) KT_EXPECT_EQ(t, PTR_ERR(m), -EINVAL);
  else mntput(m);
  KT_EXPECT_TRUE(t, mmp_log.has("Device is already active on another node."));
  KT_EXPECT_TRUE(t, mmp_log.has("MMP failure info: last update time: "));
  init_unlink("e4mmp");
}

const struct ktest_case ext4_mmp_hold_cases[] = {
    KTEST_CASE(t_hold),
};
const struct ktest_case ext4_mmp_refuse_cases[] = {
    KTEST_CASE(t_refuse),
};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_lazyinit, ext4_lazyinit_cases);
KTEST_SUITE_CONFIGURED(ext4_mmp_hold, ext4_mmp_hold_cases);
KTEST_SUITE_CONFIGURED(ext4_mmp_refuse, ext4_mmp_refuse_cases);
