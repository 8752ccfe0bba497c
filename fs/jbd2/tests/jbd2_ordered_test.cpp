// Ordered file data and page release on a journal over a RAM disk: the
// ranges a transaction's commit writes and waits for, a file written
// again while its record commits, and pages invalidated or released while
// the journal still holds their buffers.
#include "nolvo/jbd2.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/pagemap.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../jbd2_internal.h"
#include "../../tests/vfs_fixture.h"
#include "jbd2_rig.h"

namespace {

using namespace jbd2_test;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

struct data_calls {
  int submitted, finished;
  loff_t start, end;
} calls;

int count_submit(struct jbd2_inode *ji) {
  calls.submitted++;
  calls.start = ji->ji_dirty_start;
  calls.end = ji->ji_dirty_end;
  return 0;
}

int count_finish(struct jbd2_inode *) {
  calls.finished++;
  return 0;
}

void t_ranges_and_commit(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  j->j_submit_inode_data = count_submit;
  j->j_finish_inode_data = count_finish;
  calls = {};
  static struct jbd2_inode ji, wait_only;
  jbd2_journal_init_jbd_inode(&ji, nullptr);
  jbd2_journal_init_jbd_inode(&wait_only, nullptr);
  handle_t *h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  struct jbd2_transaction *t1 = h->h_tx;
  KT_EXPECT_EQ(t, jbd2_journal_inode_ranged_write(h, &ji, 0, 4096), 0);
  KT_EXPECT_EQ(t, jbd2_journal_inode_ranged_write(h, &ji, 8192, 4096), 0);
  KT_EXPECT_EQ(t, ji.ji_dirty_start, 0);
  KT_EXPECT_EQ(t, ji.ji_dirty_end, 12287);
  KT_EXPECT_EQ(t, ji.ji_flags, JI_WRITE_DATA | JI_WAIT_DATA);
  KT_EXPECT_TRUE(t, ji.ji_tx == t1 && t1->tx_inodes.next == &ji.ji_link);
  KT_EXPECT_EQ(t, t1->tx_data_flush_needed, 1);
  KT_EXPECT_EQ(t, jbd2_journal_inode_ranged_wait(h, &wait_only, 100, 1), 0);
  KT_EXPECT_EQ(t, wait_only.ji_flags, JI_WAIT_DATA);
  KT_EXPECT_EQ(t, wait_only.ji_dirty_end, 100);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);

  // Written again while its record commits: the running transaction takes it next.
  struct jbd2_transaction *committing = jbd2_commit_switch(j);
  KT_ASSERT_TRUE(t, committing == t1);
  h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  struct jbd2_transaction *t2 = h->h_tx;
  KT_EXPECT_EQ(t, jbd2_journal_inode_ranged_write(h, &ji, 20000, 100), 0);
  KT_EXPECT_TRUE(t, ji.ji_tx == t1 && ji.ji_next_tx == t2);
  KT_EXPECT_EQ(t, ji.ji_dirty_end, 20099);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  jbd2_commit_finish(j, t1);
  // The commit wrote one file and waited for both.
  KT_EXPECT_EQ(t, calls.submitted, 1);
  KT_EXPECT_EQ(t, calls.finished, 2);
  KT_EXPECT_EQ(t, calls.end, 20099);
  KT_EXPECT_TRUE(t, ji.ji_tx == t2 && !ji.ji_next_tx && t2->tx_inodes.next == &ji.ji_link);
  KT_EXPECT_EQ(t, ji.ji_dirty_start, 0);
  KT_EXPECT_EQ(t, ji.ji_dirty_end, 20099);
  KT_EXPECT_TRUE(t, wait_only.ji_tx == nullptr && wait_only.ji_dirty_end == 0);
  // A file that goes away leaves its transaction.
  jbd2_journal_release_jbd_inode(j, &ji);
  KT_EXPECT_TRUE(t, ji.ji_tx == nullptr && list_empty(&t2->tx_inodes));
  jbd2_journal_release_jbd_inode(nullptr, &ji);
  r.exit();
}

// A page straddling the new end of a file cannot drop a buffer the
// committing transaction logs; after the commit it can.
void t_invalidate_committing(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  // Block FS + 5 is the second buffer of its page (four 1024-byte blocks a page).
  struct buffer_head *bh = r.buffer(5, 0x5a);
  KT_ASSERT_TRUE(t, bh != nullptr);
  handle_t *h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
  KT_ASSERT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  struct jbd2_transaction *t1 = jbd2_commit_switch(j);
  KT_ASSERT_TRUE(t, t1 != nullptr);
  struct page *page = bh->b_host_page;
  lock_page(page);
  KT_EXPECT_EQ(t, jbd2_journal_invalidatepage(j, page, 1024, 3072), -EBUSY);
  KT_EXPECT_TRUE(t, buffer_jbd(bh) && buffer_mapped(bh));
  unlock_page(page);
  jbd2_commit_finish(j, t1);
  lock_page(page);
  KT_EXPECT_EQ(t, jbd2_journal_invalidatepage(j, page, 1024, 3072), 0);
  KT_EXPECT_FALSE(t, buffer_jbd(bh));
  KT_EXPECT_FALSE(t, buffer_mapped(bh) || buffer_dirty(bh));
  KT_EXPECT_TRUE(t, page_has_buffers(page));  // only part of the page went
  unlock_page(page);
  brelse(bh);
  r.exit();
}

// A buffer that the running transaction logs again while an older
// commit's checkpoint still holds it: invalidating its whole page takes it
// from both, so the running transaction's commit never writes the freed
// block home, and the buffer forgets its block at once.
void t_invalidate_relogged(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  struct buffer_head *bh = r.buffer(16, 0x16);  // the first buffer of its page
  KT_ASSERT_TRUE(t, bh != nullptr);
  for (int round = 0; round < 2; round++) {
    handle_t *h = jbd2_journal_start(j, 1);
    KT_ASSERT_TRUE(t, !IS_ERR(h));
    KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
    bh->b_bytes[0] = (char)round;
    KT_ASSERT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    if (round == 0) {
      struct jbd2_transaction *t1 = jbd2_commit_switch(j);
      KT_ASSERT_TRUE(t, t1 != nullptr);
      jbd2_commit_finish(j, t1);
      KT_ASSERT_TRUE(t, j->j_checkpoint_ring == t1 && bh2jh(bh)->b_checkpoint_tx == t1);
    }
  }
  struct jbd2_journal_head *jh = bh2jh(bh);
  struct jbd2_transaction *t2 = j->j_running_transaction;
  KT_ASSERT_TRUE(t, jh->b_transaction == t2 && buffer_jbddirty(bh));
  struct page *page = bh->b_host_page;
  lock_page(page);
  KT_EXPECT_EQ(t, jbd2_journal_invalidatepage(j, page, 0, 4096), 0);
  unlock_page(page);
  KT_EXPECT_TRUE(t, jh->b_transaction == t2 && jh->jlist == JL_FORGET);
  KT_EXPECT_FALSE(t, buffer_jbddirty(bh) || buffer_dirty(bh) || buffer_mapped(bh));
  struct jbd2_transaction *committing = jbd2_commit_switch(j);
  KT_ASSERT_TRUE(t, committing == t2);
  jbd2_commit_finish(j, t2);
  // Neither transaction has anything left to write home.
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
  KT_EXPECT_FALSE(t, buffer_jbd(bh));
  brelse(bh);
  r.exit();
}

void t_release_pages(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  // A page whose buffer a transaction still owns keeps its buffers.
  struct buffer_head *held = r.buffer(8, 0x80);
  KT_ASSERT_TRUE(t, held != nullptr);
  handle_t *h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(h));
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, held), 0);
  struct page *page = held->b_host_page;
  lock_page(page);
  KT_EXPECT_EQ(t, jbd2_journal_try_to_free_buffers(j, page), 0);
  KT_EXPECT_TRUE(t, page_has_buffers(page) && buffer_jbd(held));
  unlock_page(page);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);

  // A buffer that failed to go home, leaving a checkpoint ring at release,
  // is reported and aborts the journal.
  struct buffer_head *failed = r.buffer(12, 0xc0);
  KT_ASSERT_TRUE(t, failed != nullptr);
  static struct jbd2_transaction old;
  struct jbd2_journal_head *jh = jbd2_attach_journal_head(failed);   // the ring's reference
  jh->b_checkpoint_tx = &old;
  jh->b_cp_next = jh->b_cp_prev = jh;
  old.tx_checkpoint_bufs = jh;
  set_buffer_write_io_error(failed);
  page = failed->b_host_page;
  brelse(failed);
  lock_page(page);
  u64 mark = log_mark();
  jbd2_journal_try_to_free_buffers(j, page);
  char want[64];
  snprintf(want, sizeof(want), "JBD2: Error while async write back metadata bh %u.", FS + 12);
  KT_EXPECT_TRUE(t, log_has_since(mark, want));
  KT_EXPECT_TRUE(t, old.tx_checkpoint_bufs == nullptr);
  KT_EXPECT_TRUE(t, is_journal_aborted(j));
  KT_EXPECT_EQ(t, j->j_error, -EIO);
  unlock_page(page);
  brelse(held);
  r.exit();
}

const struct ktest_case jbd2_ordered_cases[] = {
    KTEST_CASE(t_ranges_and_commit),
    KTEST_CASE(t_invalidate_committing),
    KTEST_CASE(t_invalidate_relogged),
    KTEST_CASE(t_release_pages),
};

}  // namespace

KTEST_SUITE(jbd2_ordered, jbd2_ordered_cases);
