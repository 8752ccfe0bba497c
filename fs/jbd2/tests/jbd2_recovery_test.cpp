// Recovery of journals the host's debugfs wrote (tools/make-jbd2-images.py):
// on IDE disk 0 an image without checksums, on disk 1 one with journal
// checksum version 3, on disk 2 one with the version 1 commit checksum
// (there the log holds the first transaction alone, so M is new too).  Each log holds a transaction writing blocks N, M and
// E (E's new contents begin with the journal magic, so the log holds it
// escaped) and a second revoking M.  The filesystem is mounted read-only
// with "noload" to reach its journal inode; the journal is then loaded
// over that inode: N and E get their new contents, M keeps its old ones,
// and the journal ends up clean with its tids moved past the log's.
#include "jbd2_images.h"
#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/jbd2.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"

namespace {

using namespace jbd2_images;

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
  bool crc32;
};

void t_replay_debugfs_log(struct ktest *t) {
  static const image_case cases[] = {
      {0, "jrec0", "jbd2/sda-8", false, false},
      {1, "jrec1", "jbd2/sdb-8", true, false},
      {2, "jrec2", "jbd2/sdc-8", false, true},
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
    KT_EXPECT_EQ(t, jbd2_has_feature_compat(j, JBD2_FEATURE_COMPAT_CHECKSUM), c.crc32);
    // Transactions 1 and 2 (1 alone on disk 2) were complete: new ones
    // start after the first tid not found.
    const tid_t next_tid = c.crc32 ? 3 : 4;
    KT_EXPECT_EQ(t, j->j_next_tid, next_tid);
    KT_EXPECT_EQ(t, j->j_tail_tid, next_tid);
    KT_ASSERT_TRUE(t, j->j_thread != nullptr);
    KT_EXPECT_STREQ(t, j->j_thread->comm, c.thread);
    KT_EXPECT_STREQ(t, j->j_dev_name, c.thread + 5);
    KT_EXPECT_TRUE(t, block_is(sb, N, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, E, "new"));
    KT_EXPECT_TRUE(t, block_is(sb, M, c.crc32 ? "new" : "old"));
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 24), next_tid);
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 28), 0u);   // clean
    KT_EXPECT_EQ(t, journal_super_word(sb, super_block, 24), next_tid + 1);
    // Loaded again, the clean journal skips recovery.
    ji = ext4_iget(sb, EXT4_SB(sb)->s_disk_super->s_journal_inode, EXT4_IGET_SPECIAL);
    KT_ASSERT_TRUE(t, !IS_ERR(ji));
    j = jbd2_journal_init_inode(ji);
    KT_ASSERT_TRUE(t, j != nullptr);
    KT_EXPECT_EQ(t, jbd2_journal_load(j), 0);
    KT_EXPECT_EQ(t, j->j_next_tid, next_tid + 2);
    KT_EXPECT_TRUE(t, j->j_state_flags & JF_FLUSHED);
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
    mntput(m);
    toyfs::let_releases_run();
    init_unlink(c.node);
  }
}

const struct ktest_case jbd2_recovery_cases[] = {
    KTEST_CASE(t_replay_debugfs_log),
};

}  // namespace

KTEST_SUITE_CONFIGURED(jbd2_recovery, jbd2_recovery_cases);
KTEST_CONFIG(jbd2_recovery, "ide",
             "-m 256M -drive file=@BUILD@/user/jbd2-images/rec.img,format=raw,if=ide,index=0,snapshot=on "
             "-drive file=@BUILD@/user/jbd2-images/rec3.img,format=raw,if=ide,index=1,snapshot=on "
             "-drive file=@BUILD@/user/jbd2-images/rec1.img,format=raw,if=ide,index=2,snapshot=on",
             "ata_generic.all_generic_ide=1");
