// Recovery of journals the host's debugfs wrote (tools/make-jbd2-images.py):
// on IDE disk 0 an image without checksums, on disk 1 one with journal
// checksum version 3.  Each log holds a transaction writing blocks N, M and
// E (E's new contents begin with the journal magic, so the log holds it
// escaped) and a second revoking M.  The filesystem is mounted read-only
// with "noload" to reach its journal inode; the journal is then loaded
// over that inode: N and E get their new contents, M keeps its old ones,
// and the journal ends up clean with its tids moved past the log's.  A
// read-only mount without "noload" replays the journal by itself.
#include "../../ext4/ext4.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/fs_super.h"
#include "nolvo/jbd2.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/namei_dir.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "../../tests/toyfs.h"
#include "../../tests/vfs_fixture.h"

namespace {

using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

constexpr u32 N = 7000, M = 7001, E = 7002;
constexpr u32 BS = 1024;

// The host script's patterns: "old %05u " or "new %05u " repeated over the block.
void pattern(u8 *buf, const char *kind, u32 b) {
  char text[16];
  int len = snprintf(text, sizeof(text), "%s %05u ", kind, b);
  for (u32 i = 0; i < BS; i++) buf[i] = (u8)text[i % (u32)len];
  if (b == E && kind[0] == 'n') {
    u32 magic = jbd2_be32(JBD2_MAGIC);
    memcpy(buf, &magic, 4);
  }
}

bool block_is(struct super_block *sb, u32 b, const char *kind) {
  static u8 want[BS];
  pattern(want, kind, b);
  struct buffer_head *bh = sb_bread(sb, b);
  if (!bh) return false;
  bool same = !memcmp(bh->b_bytes, want, BS) && !buffer_dirty(bh);
  brelse(bh);
  return same;
}

struct mount *mount_ro(struct ktest *t, unsigned int disk, const char *node, const char *options) {
  struct fs_type *type = get_fs_type("ext4");
  if (!KT_EXPECT_TRUE(t, type != nullptr)) return nullptr;
  init_unlink(node);
  if (!KT_EXPECT_EQ(t, init_mknod(node, S_IFBLK | 0600, MKDEV(8, 16 * disk)), 0)) return nullptr;
  static char opts[8];
  struct mount *m = nullptr;
  // The IDE disk may still be probing when the suite starts.
  for (int tries = 0; tries < 100; tries++) {
    strscpy(opts, options, sizeof(opts));
    m = vfs_kern_mount(type, SB_RDONLY, node, opts);
    if (!IS_ERR(m)) break;
    msleep(100);
  }
  if (!KT_EXPECT_FALSE(t, IS_ERR(m))) return nullptr;
  return m;
}

u32 journal_super_word(struct super_block *sb, u64 block, u32 offset) {
  struct buffer_head *bh = sb_bread(sb, block);
  if (!bh) return 0xFFFFFFFFu;
  u32 v;
  memcpy(&v, bh->b_bytes + offset, 4);
  brelse(bh);
  return jbd2_be32(v);
}

struct image_case {
  unsigned int disk;
  const char *node;
  const char *thread;
  bool checksums;
};

void t_replay_debugfs_log(struct ktest *t) {
  static const image_case cases[] = {
      {0, "jrec0", "jbd2/sda-8", false},
      {1, "jrec1", "jbd2/sdb-8", true},
  };
  for (const auto &c : cases) {
    struct mount *m = mount_ro(t, c.disk, c.node, "noload");
    if (!m) return;
    struct super_block *sb = m->mnt_sb;
    KT_EXPECT_TRUE(t, block_is(sb, N, "old") && block_is(sb, M, "old") && block_is(sb, E, "old"));
    struct inode *ji = ext4_iget(sb, EXT4_SB(sb)->s_disk_super->s_journal_inode, EXT4_IGET_SPECIAL);
    KT_ASSERT_TRUE(t, !IS_ERR(ji));
    journal_t *j = jbd2_journal_init_inode(ji);
    KT_ASSERT_TRUE(t, j != nullptr);
    u64 super_block = j->j_super_block_nr;
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 28), 1u);   // log_start: recovery needed
    KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
    KT_EXPECT_EQ(t, jbd2_journal_has_csum_v2or3(j), c.checksums);
    // Transactions 1 and 2 were complete: new ones start after 3.
    KT_EXPECT_EQ(t, j->j_next_tid, 4u);
    KT_EXPECT_EQ(t, j->j_tail_tid, 4u);
    KT_ASSERT_TRUE(t, j->j_thread != nullptr);
    KT_EXPECT_STREQ(t, j->j_thread->comm, c.thread);
    KT_EXPECT_STREQ(t, j->j_dev_name, c.thread + 5);
    KT_EXPECT_TRUE(t, block_is(sb, N, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, E, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, M, "old"));
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 24), 4u);
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 28), 0u);   // clean
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 24), 5u);
    // Loaded again, the clean journal skips recovery.
    ji = ext4_iget(sb, EXT4_SB(sb)->s_disk_super->s_journal_inode, EXT4_IGET_SPECIAL);
    KT_ASSERT_TRUE(t, !IS_ERR(ji));
    j = jbd2_journal_init_inode(ji);
    KT_ASSERT_TRUE(t, j != nullptr);
    KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
    KT_EXPECT_EQ(t, j->j_next_tid, 6u);
    KT_EXPECT_TRUE(t, j->j_state_flags & JF_FLUSHED);
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
    mntput(m);
    toyfs::let_releases_run();
    init_unlink(c.node);
  }
}

// A read-only mount replays the journal itself (disk 2 holds another copy of
// the image without checksums) and clears the recovery flag.
void t_readonly_mount_replays(struct ktest *t) {
  u64 mark = log_mark();
  struct mount *m = mount_ro(t, 2, "jrec2", "");
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  KT_EXPECT_TRUE(t, log_has_since(mark, "EXT4-fs (sdc): INFO: recovery required on readonly filesystem"));
  KT_EXPECT_TRUE(t, log_has_since(mark, "EXT4-fs (sdc): write access will be enabled during recovery"));
  KT_EXPECT_TRUE(t, log_has_since(mark, "EXT4-fs (sdc): recovery complete"));
  KT_EXPECT_TRUE(t, block_is(sb, N, "new"));
  KT_EXPECT_TRUE(t, block_is(sb, E, "new"));
  KT_EXPECT_TRUE(t, block_is(sb, M, "old"));
  KT_EXPECT_FALSE(t, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_RECOVER));
  mntput(m);
  toyfs::let_releases_run();
  // Mounted again, nothing is left to recover.
  mark = log_mark();
  m = mount_ro(t, 2, "jrec2", "");
  if (!m) return;
  KT_EXPECT_FALSE(t, log_has_since(mark, "recovery required"));
  KT_EXPECT_TRUE(t, block_is(m->mnt_sb, N, "new"));
  mntput(m);
  toyfs::let_releases_run();
  init_unlink("jrec2");
}

const struct ktest_case jbd2_recovery_cases[] = {
    KTEST_CASE(t_replay_debugfs_log),
    KTEST_CASE(t_readonly_mount_replays),
};

}  // namespace

KTEST_SUITE_CONFIGURED(jbd2_recovery, jbd2_recovery_cases);
KTEST_CONFIG(jbd2_recovery, "ide",
             "-m 256M -drive file=@BUILD@/user/jbd2-images/rec.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/jbd2-images/rec3.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/jbd2-images/rec.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
