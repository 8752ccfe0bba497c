// A journal on an IDE disk behind QEMU's blkdebug driver, which fails the
// first write of one block's sectors and every write of another's: the
// commit logs the block, and its checkpoint's home write fails.  The disk's
// error handling retries it: once failed, the checkpoint completes with the
// tail moved past the transaction; always failed, the write error reaches
// the checkpoint, which aborts the journal with -EIO.  The disk is a
// scratch image written in place (blkdebug sees no write under a
// snapshot); every run formats its journal afresh.
#include "nolvo/jbd2.h"

#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/timer.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "../jbd2_internal.h"
#include "jbd2_rig.h"
#include "../../tests/vfs_fixture.h"

namespace {

using namespace jbd2_test;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

constexpr u32 FAILING = 7;  // the block at FS + 7: sectors 6014-6015, whose first write blkdebug fails
constexpr u32 BROKEN = 9;   // the block at FS + 9: sectors 6018-6019, whose every write blkdebug fails
constexpr unsigned int MODE = BDEV_MODE_READ | BDEV_MODE_WRITE;

// Commit one transaction logging the block at FS + `block` and checkpoint
// it: what the checkpoint returns.
void checkpoint_on_ide(struct ktest *t, u32 block, int want) {
  struct bdev *bdev = nullptr;
  // The IDE disk may still be probing when the suite starts.
  for (int tries = 0; tries < 100; tries++) {
    bdev = blkdev_get_by_dev(MKDEV(8, 0), MODE, nullptr);
    if (!IS_ERR(bdev)) break;
    msleep(100);
  }
  KT_ASSERT_TRUE(t, !IS_ERR(bdev));
  KT_ASSERT_EQ(t, set_blocksize(bdev, BS), 0);
  struct buffer_head *sbh = __getblk_gfp(bdev, 0, BS, GFP_KERNEL);
  KT_ASSERT_TRUE(t, sbh != nullptr);
  KT_ASSERT_TRUE(t, format_journal(t, (u8 *)sbh->b_bytes, JBD2_FEATURE_INCOMPAT_REVOKE, JLEN));
  set_buffer_uptodate(sbh);
  mark_buffer_dirty(sbh);
  KT_ASSERT_EQ(t, sync_dirty_buffer(sbh), 0);
  brelse(sbh);
  journal_t *j = jbd2_journal_init_dev(bdev, bdev, 0, JLEN, BS);
  KT_ASSERT_TRUE(t, j != nullptr);
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);

  handle_t *h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  struct buffer_head *bh = __getblk_gfp(bdev, FS + block, BS, GFP_KERNEL);
  KT_ASSERT_TRUE(t, bh != nullptr);
  memset(bh->b_bytes, 0x77, BS);
  set_buffer_uptodate(bh);
  KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
  brelse(bh);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring != nullptr);

  u64 mark = log_mark();
  mutex_lock(&j->j_checkpoint_mutex);
  KT_EXPECT_EQ(t, jbd2_checkpoint_oldest(j), want);
  mutex_unlock(&j->j_checkpoint_mutex);
  KT_EXPECT_TRUE(t, log_has_since(mark, "ata1: EH complete"));
  if (want) {
    KT_EXPECT_TRUE(t, log_has_since(mark, "Buffer I/O error"));
    KT_EXPECT_TRUE(t, is_journal_aborted(j));
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), -EIO);
  } else {
    KT_EXPECT_FALSE(t, is_journal_aborted(j));
    KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
    // Descriptor, the block and the commit block: the tail is past them.
    KT_EXPECT_EQ(t, jbd2_be32(j->j_super->s_start), 4u);
    KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  }
  invalidate_bdev(bdev);
  blkdev_put(bdev, MODE);
}

void t_checkpoint_write_retried_on_ide(struct ktest *t) { checkpoint_on_ide(t, FAILING, 0); }
void t_checkpoint_write_error_aborts_on_ide(struct ktest *t) { checkpoint_on_ide(t, BROKEN, -EIO); }

const struct ktest_case jbd2_ide_cases[] = {
    KTEST_CASE(t_checkpoint_write_retried_on_ide),
    KTEST_CASE(t_checkpoint_write_error_aborts_on_ide),
};

}  // namespace

KTEST_SUITE_CONFIGURED(jbd2_ide, jbd2_ide_cases);
KTEST_CONFIG(jbd2_ide, "blkdebug",
             "-m 256M -drive file=blkdebug:@BUILD@/user/jbd2-images/write-error.conf:@BUILD@/user/jbd2-images/blank4m.img,"
             "format=raw,if=ide,index=0",
             "ata_generic.all_generic_ide=1");
