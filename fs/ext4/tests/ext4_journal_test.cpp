// ext4's journal layer on a superblock built in memory, over a journal on
// a RAM disk: handles counted in the task's slot without a journal (and
// during fast-commit replay), the start check, credits topped up, the data
// mode of each kind of inode, and a freed data block forgotten where a
// metadata block is revoked.  Journalled mounts are the boot test's.
#include "../ext4.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/ktest.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "../../jbd2/tests/jbd2_rig.h"
#include "../../tests/vfs_fixture.h"

namespace {

using namespace jbd2_test;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

struct fake_fs {
  struct fs_type type;
  struct super_block sb;
  struct ext4_fs_info sbi;
  struct ext4_disk_super es;
  struct ext4_incore_inode ei;
};
fake_fs fx;

struct super_block *fake_sb(journal_t *journal, u32 mount_opt = EXT4_MOUNT_ORDERED_DATA | EXT4_MOUNT_DELALLOC) {
  memset(&fx, 0, sizeof(fx));
  fx.type.name = "ext4";
  fx.sb.s_type = &fx.type;
  fx.sb.s_blocksize = BS;
  fx.sb.s_blocksize_bits = 10;
  strcpy(fx.sb.s_id, "fake");
  fx.sb.s_fs_private = &fx.sbi;
  fx.sbi.s_sb = &fx.sb;
  fx.sbi.s_disk_super = &fx.es;
  fx.sbi.s_journal = journal;
  fx.sbi.s_mount_opt = mount_opt;
  if (journal) journal->j_owner = &fx.sb;
  fx.ei.vfs_inode.i_sb = &fx.sb;
  return &fx.sb;
}

// Without a journal a start is the task's nesting count, 1, 2, 3 ...;
// stops count back down; a read-only or shut-down filesystem refuses.
void t_no_journal_handles(struct ktest *t) {
  struct super_block *sb = fake_sb(nullptr);
  void *saved = current_task->journal_info;
  current_task->journal_info = nullptr;
  handle_t *h[3];
  for (int i = 0; i < 3; i++) {
    h[i] = ext4_start_journal_handle(sb, 1, 4);
    KT_EXPECT_EQ(t, (unsigned long)h[i], (unsigned long)(i + 1));
    KT_EXPECT_FALSE(t, ext4_handle_valid(h[i]));
  }
  // Nothing to journal: credits are always enough.
  KT_EXPECT_EQ(t, ext4_handle_top_up_credits(h[2], 100, 100, 100), 0);
  for (int i = 2; i >= 0; i--) {
    KT_EXPECT_EQ(t, ext4_stop_journal_handle(h[i]), 0);
    KT_EXPECT_EQ(t, (unsigned long)current_task->journal_info, (unsigned long)i);
  }
  sb->s_flags |= SB_RDONLY;
  KT_EXPECT_EQ(t, PTR_ERR(ext4_start_journal_handle(sb, 1, 4)), -EROFS);
  sb->s_flags &= ~SB_RDONLY;
  fx.sbi.s_ext4_flags |= EXT4_FLAGS_SHUTDOWN;
  KT_EXPECT_EQ(t, PTR_ERR(ext4_start_journal_handle(sb, 1, 4)), -EIO);
  current_task->journal_info = saved;
}

// With a journal: real handles, except during fast-commit replay; credits
// topped up by extending; an aborted journal is reported and refuses.
void t_journal_handles(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  struct super_block *sb = fake_sb(r.j);
  fx.sb.s_bdev = r.bdev;
  fx.sbi.s_mount_state = EXT4_FC_REPLAY;
  handle_t *h = ext4_start_journal_handle(sb, 1, 4);
  KT_EXPECT_EQ(t, (unsigned long)h, 1ul);
  KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
  fx.sbi.s_mount_state = 0;

  h = ext4_start_journal_handle(sb, 1, 4);
  KT_ASSERT_TRUE(t, !IS_ERR(h) && ext4_handle_valid(h));
  KT_EXPECT_TRUE(t, h->h_tx == r.j->j_running_transaction);
  KT_EXPECT_EQ(t, ext4_handle_top_up_credits(h, 4, 8, 0), 0);
  KT_EXPECT_EQ(t, jbd2_handle_buffer_credits(h), 4);
  KT_EXPECT_EQ(t, ext4_handle_top_up_credits(h, 10, 12, 0), 0);
  KT_EXPECT_EQ(t, jbd2_handle_buffer_credits(h), 12);
  KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);

  init_timer_key(&fx.sbi.s_error_report_timer, ext4_error_report_timer_fn, 0, "test", nullptr);
  ratelimit_record_init(&fx.sbi.s_error_ratelimit, 5 * HZ, 10);
  jbd2_journal_abort(r.j, -EIO);
  u64 mark = log_mark();
  KT_EXPECT_EQ(t, PTR_ERR(ext4_start_journal_handle(sb, 1, 4)), -EROFS);
  KT_EXPECT_TRUE(t, log_has_since(mark, "ext4_journal_check_start:83: Detected aborted journal"));
  KT_EXPECT_TRUE(t, log_has_since(mark, "EXT4-fs (fake): Remounting filesystem read-only"));
  KT_EXPECT_TRUE(t, (sb->s_flags & SB_RDONLY) && (fx.sbi.s_mount_flags & EXT4_MF_FS_ABORTED));
  del_timer(&fx.sbi.s_error_report_timer);
  r.exit();
}

// The data mode of each kind of inode.
void t_data_modes(struct ktest *t) {
  static journal_t journal;  // only its presence is looked at
  static const struct {
    const char *what;
    bool journal;
    unsigned short mode;
    u32 mount_opt, flags;
    int want;
  } cases[] = {
      {"no journal", false, S_IFREG, EXT4_MOUNT_ORDERED_DATA, 0, EXT4_INODE_WRITEBACK_DATA_MODE},
      {"directory", true, S_IFDIR, EXT4_MOUNT_WRITEBACK_DATA, 0, EXT4_INODE_JOURNAL_DATA_MODE},
      {"symlink", true, S_IFLNK, EXT4_MOUNT_ORDERED_DATA, 0, EXT4_INODE_JOURNAL_DATA_MODE},
      {"ordered", true, S_IFREG, EXT4_MOUNT_ORDERED_DATA | EXT4_MOUNT_DELALLOC, 0, EXT4_INODE_ORDERED_DATA_MODE},
      {"writeback", true, S_IFREG, EXT4_MOUNT_WRITEBACK_DATA, 0, EXT4_INODE_WRITEBACK_DATA_MODE},
      {"data=journal", true, S_IFREG, EXT4_MOUNT_JOURNAL_DATA, 0, EXT4_INODE_JOURNAL_DATA_MODE},
      {"data=journal, encrypted", true, S_IFREG, EXT4_MOUNT_JOURNAL_DATA, EXT4_ENCRYPT_FL,
       EXT4_INODE_ORDERED_DATA_MODE},
      {"journal-data flag", true, S_IFREG, EXT4_MOUNT_ORDERED_DATA, EXT4_JOURNAL_DATA_FL, EXT4_INODE_JOURNAL_DATA_MODE},
      {"journal-data flag, delalloc", true, S_IFREG, EXT4_MOUNT_ORDERED_DATA | EXT4_MOUNT_DELALLOC,
       EXT4_JOURNAL_DATA_FL, EXT4_INODE_ORDERED_DATA_MODE},
      {"attribute inode", true, S_IFREG, EXT4_MOUNT_WRITEBACK_DATA, EXT4_EA_INODE_FL, EXT4_INODE_JOURNAL_DATA_MODE},
  };
  for (const auto &c : cases) {
    fake_sb(c.journal ? &journal : nullptr, c.mount_opt);
    fx.sbi.s_journal = c.journal ? &journal : nullptr;
    fx.ei.vfs_inode.i_mode = c.mode;
    fx.ei.i_flags = c.flags;
    if (!KT_EXPECT_EQ(t, ext4_inode_data_journal_mode(&fx.ei.vfs_inode), c.want)) ktest_note("case: %s", c.what);
  }
}

// Freeing a data block of an ordered-mode file forgets its buffer and
// revokes nothing; freeing a metadata block revokes it.
void t_forget_or_revoke(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  fake_sb(r.j);
  fx.sb.s_bdev = r.bdev;
  fx.ei.vfs_inode.i_mode = S_IFREG;
  struct inode *inode = &fx.ei.vfs_inode;
  handle_t *h = __ext4_journal_start_sb(&fx.sb, __LINE__, 1, 4, 0, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(h) && ext4_handle_valid(h));
  struct buffer_head *data = r.buffer(1, 0xd1), *meta = r.buffer(2, 0xe2);
  KT_ASSERT_TRUE(t, data && meta);
  KT_EXPECT_EQ(t, __ext4_forget(__func__, __LINE__, h, 0, inode, data, FS + 1), 0);
  KT_EXPECT_TRUE(t, jbd2_find_revoke_record(r.j, FS + 1) == nullptr);
  KT_EXPECT_EQ(t, h->h_revokes_left, 2);
  KT_EXPECT_EQ(t, __ext4_forget(__func__, __LINE__, h, 1, inode, meta, FS + 2), 0);
  KT_EXPECT_TRUE(t, jbd2_find_revoke_record(r.j, FS + 2) != nullptr);
  KT_EXPECT_EQ(t, h->h_revokes_left, 1);
  KT_EXPECT_EQ(t, ext4_stop_journal_handle(h), 0);
  r.exit();
}

const struct ktest_case ext4_journal_cases[] = {
    KTEST_CASE(t_no_journal_handles),
    KTEST_CASE(t_journal_handles),
    KTEST_CASE(t_data_modes),
    KTEST_CASE(t_forget_or_revoke),
};

}  // namespace

KTEST_SUITE(ext4_journal, ext4_journal_cases);
