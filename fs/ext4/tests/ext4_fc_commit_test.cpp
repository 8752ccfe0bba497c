// Fast commits on a mounted filesystem (fc.img of tools/make-ext4-images.py,
// a journal with a fast-commit area, mounted read-write as a snapshot): an
// fsync's fast commit that waits for an inode still being updated gives way
// to a full commit that the updater waits for, instead of the three waiting
// on each other.
#include "ext4_test_image.h"

#include "nolvo/completion.h"
#include "nolvo/timer.h"
#include "nolvo/file.h"
#include "nolvo/jbd2.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/wait.h"

namespace {

struct fsync_job {
  struct file *file;
  int result;
  struct completion done;
};

int fsync_thread(void *data) {
  auto *job = (struct fsync_job *)data;
  job->result = vfs_fsync(job->file, 0);
  complete(&job->done);
  return 0;
}

// Opens (creating) a file of the root and writes `n` bytes at `pos`.
struct file *write_file(struct ktest *t, struct mount *m, const char *name, loff_t pos, size_t n) {
  struct file *f = file_open_root(m->mnt_root, m, name, O_RDWR | O_CREAT, 0644);
  if (!KT_EXPECT_FALSE(t, IS_ERR(f))) return nullptr;
  static char bytes[128];
  memset(bytes, 'f', sizeof(bytes));
  if (!KT_EXPECT_EQ(t, kernel_write(f, bytes, n, &pos), (ssize_t)n)) {
    fput(f);
    return nullptr;
  }
  return f;
}

}  // namespace

// While an update of file b is running, an fsync of file a starts a fast
// commit, which waits for b; the updater then asks for a full commit and
// waits for it (as a handle finding its transaction full does).  The full
// commit completes while the update is still held, and the fsync succeeds.
void t_fast_commit_gives_way(struct ktest *t) {
  struct mount *m = ext4_image::mount_disk_rw(t, "e4fcc", 0);
  if (!m) return;
  struct super_block *sb = m->mnt_sb;
  journal_t *journal = EXT4_SB(sb)->s_journal;
  struct file *a = nullptr, *b = nullptr;
  if (!KT_EXPECT_TRUE(t, journal && test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT))) goto out;
  a = write_file(t, m, "a", 0, 100);
  b = write_file(t, m, "b", 0, 100);
  if (!a || !b) goto out;
  // Fast commits follow a full one; then both files change again and are queued.
  KT_EXPECT_EQ(t, ext4_force_commit(sb), 0);
  {
    loff_t pos = 100;
    KT_EXPECT_EQ(t, kernel_write(a, "more", 4, &pos), (ssize_t)4);
    pos = 100;
    KT_EXPECT_EQ(t, kernel_write(b, "more", 4, &pos), (ssize_t)4);
  }
  {
    struct inode *ib = file_inode(b);
    struct ext4_incore_inode *eb = EXT4_I(ib);
    if (!KT_EXPECT_FALSE(t, list_empty(&eb->i_fc.i_fc_link))) goto out;
    ext4_fc_begin_inode_update(ib);
    static struct fsync_job job;
    job.file = a;
    job.result = 1;
    init_completion(&job.done);
    struct task_struct *k = kthread_run(fsync_thread, &job, "e4fc-fsync");
    if (!KT_EXPECT_FALSE(t, IS_ERR(k))) {
      ext4_fc_end_inode_update(ib);
      goto out;
    }
    // The fast commit reaches b and waits for its update.
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; i++) {
      waiting = (READ_ONCE(journal->j_state_flags) & JF_FAST_COMMIT_RUNNING) &&
                (READ_ONCE(eb->i_state_bits) & EXT4_STATE_FC_COMMITTING);
      if (!waiting) msleep(10);
    }
    KT_EXPECT_TRUE(t, waiting);
    tid_t tid = journal->j_running_transaction ? journal->j_running_transaction->tx_tid : 0;
    if (tid) {
      jbd2_log_start_commit(journal, tid);
      // The bound only ends a failing case: a full commit that waits for the
      // fast commit, which waits for this update, would never finish.
      long left = wait_event_timeout(journal->j_wait_done_commit, !tid_gt(tid, READ_ONCE(journal->j_committed_tid)),
                                     60 * HZ);
      KT_EXPECT_TRUE(t, left > 0);
    }
    ext4_fc_end_inode_update(ib);
    wait_for_completion(&job.done);
    KT_EXPECT_EQ(t, job.result, 0);
  }
out:
  if (a) fput(a);
  if (b) fput(b);
  toyfs::let_releases_run();
  ext4_image::unmount_disk(m, "e4fcc", 0);
}

namespace {

const struct ktest_case ext4_fc_commit_cases[] = {
    KTEST_CASE(t_fast_commit_gives_way),

};

}  // namespace

KTEST_SUITE_CONFIGURED(ext4_fc_commit, ext4_fc_commit_cases);
KTEST_CONFIG(ext4_fc_commit, "ide",
             "-m 256M -drive file=@BUILD@/user/ext4-images/fc.img,format=raw,if=ide,index=0,snapshot=on",
             "ata_generic.all_generic_ide=1");
