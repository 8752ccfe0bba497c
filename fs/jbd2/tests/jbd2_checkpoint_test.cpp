// Checkpoints on a journal over a RAM disk: committed buffers written home
// and the tail moved past them; a transaction whose buffers a later one
// logged again waits for that commit; a home write failing aborts the
// journal; pruning stops at the first transaction it cannot free; the tail
// arithmetic across the log's end; a log filled by transactions that only
// checkpoints can make room for, and one where nothing can.
#include "nolvo/jbd2.h"

#include "nolvo/buffer_head.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "../jbd2_internal.h"
#include "../../tests/vfs_fixture.h"
#include "jbd2_rig.h"

namespace {

using namespace jbd2_test;
using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

u8 *home(jrig *r, u32 n) { return test_disk_data(&r->td, (u64)(FS + n) * (BS / 512)); }

bool filled(const u8 *p, u8 v) {
  for (u32 i = 0; i < BS; i++)
    if (p[i] != v) return false;
  return true;
}

// Blocks first..first+n-1 set to v under one handle; `commit`: then committed.
int log_blocks(struct ktest *t, jrig *r, u32 first, u32 n, u8 v, bool commit = true) {
  handle_t *h = jbd2_journal_start(r->j, (int)n);
  if (!KT_EXPECT_FALSE(t, IS_ERR(h))) return (int)PTR_ERR(h);
  for (u32 i = 0; i < n; i++) {
    struct buffer_head *bh = r->buffer(first + i, 0);
    if (!KT_EXPECT_TRUE(t, bh != nullptr)) break;
    KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
    memset(bh->b_bytes, v, BS);
    KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
    brelse(bh);
  }
  int err = jbd2_journal_stop(h);
  if (err || !commit) return err;
  return jbd2_journal_force_commit(r->j);
}

int checkpoint(journal_t *j) {
  mutex_lock(&j->j_checkpoint_mutex);
  int err = jbd2_checkpoint_oldest(j);
  mutex_unlock(&j->j_checkpoint_mutex);
  return err;
}

u32 super_start(jrig *r) { return get32(test_disk_data(&r->td, 0) + 28); }

// A committed transaction sits on the ring until its buffers are home;
// the checkpoint writes them, frees it and moves the tail to the log head.
void t_checkpoint_writes_home(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  tid_t tid = j->j_next_tid;
  KT_ASSERT_EQ(t, log_blocks(t, &r, 1, 3, 0x5a), 0);
  struct jbd2_transaction *tx = j->j_checkpoint_ring;
  KT_ASSERT_TRUE(t, tx != nullptr);
  KT_EXPECT_EQ(t, tx->tx_tid, tid);
  KT_EXPECT_EQ(t, tx->tx_state, (u32)TXS_DONE);
  KT_EXPECT_TRUE(t, tx->tx_checkpoint_bufs != nullptr && !tx->tx_checkpoint_io_bufs);
  KT_EXPECT_FALSE(t, filled(home(&r, 1), 0x5a));
  // The log is in use from the first block on: a crash would replay it.
  KT_EXPECT_EQ(t, super_start(&r), 1u);

  KT_EXPECT_EQ(t, checkpoint(j), 0);
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
  for (u32 n = 1; n <= 3; n++) KT_EXPECT_TRUE(t, filled(home(&r, n), 0x5a));
  // Descriptor, three blocks and the commit block: the tail follows the head.
  KT_EXPECT_EQ(t, j->j_log_head, 6u);
  KT_EXPECT_EQ(t, j->j_log_tail, 6u);
  KT_EXPECT_EQ(t, j->j_tail_tid, tid + 1);
  KT_EXPECT_EQ(t, super_start(&r), 6u);
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 0) + 24), tid + 1);
  KT_EXPECT_EQ(t, j->j_log_free, JLEN - 1);
  // Nothing more to do: another checkpoint changes nothing.
  KT_EXPECT_EQ(t, checkpoint(j), 0);
  KT_EXPECT_EQ(t, j->j_log_tail, 6u);
  r.exit();
}

// Buffers logged again by the running transaction: the checkpoint of the
// old one asks for and waits for that commit, whose forget processing
// takes them off the old rings and frees the old transaction.
void t_checkpoint_waits_for_later_commit(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  tid_t first = j->j_next_tid;
  KT_ASSERT_EQ(t, log_blocks(t, &r, 1, 2, 0x11), 0);
  KT_ASSERT_EQ(t, log_blocks(t, &r, 1, 2, 0x22, false), 0);
  KT_EXPECT_TRUE(t, j->j_running_transaction != nullptr);
  KT_EXPECT_EQ(t, checkpoint(j), 0);
  KT_EXPECT_EQ(t, j->j_committed_tid, first + 1);
  // The old transaction is gone; the new one waits with the buffers.
  struct jbd2_transaction *tx = j->j_checkpoint_ring;
  KT_ASSERT_TRUE(t, tx != nullptr);
  KT_EXPECT_EQ(t, tx->tx_tid, first + 1);
  KT_EXPECT_TRUE(t, tx->tx_cp_next == tx);
  KT_EXPECT_EQ(t, checkpoint(j), 0);
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
  KT_EXPECT_TRUE(t, filled(home(&r, 1), 0x22) && filled(home(&r, 2), 0x22));
  r.exit();
}

// A home write that fails leaves a clean buffer with a write error: the
// checkpoint returns -EIO and aborts the journal.
void t_checkpoint_write_error_aborts(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  KT_ASSERT_EQ(t, log_blocks(t, &r, 7, 1, 0x77), 0);
  r.td.md.b.error_sector = (u64)(FS + 7) * (BS / 512);
  r.td.md.b.error_status = BLK_STS_IOERR;
  KT_EXPECT_EQ(t, checkpoint(j), -EIO);
  r.td.md.b.error_sector = ~0ull;
  KT_EXPECT_TRUE(t, is_journal_aborted(j));
  KT_EXPECT_EQ(t, j->j_error, -EIO);
  KT_EXPECT_EQ(t, (s32)get32(test_disk_data(&r.td, 0) + 32), -EIO);
  // The log still names the transaction: the next mount replays it.
  KT_EXPECT_EQ(t, super_start(&r), 1u);
  // Destroy after the abort drops the rings without writing.
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), -EIO);
  r.j = nullptr;
  KT_EXPECT_EQ(t, super_start(&r), 1u);
  r.exit();
}

// Pruning frees transactions from the oldest on while all their buffers
// are clean, and stops at the first one it cannot free.
void t_prune_stops_at_busy_transaction(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  tid_t first = j->j_next_tid;
  KT_ASSERT_EQ(t, log_blocks(t, &r, 1, 1, 0xa1), 0);
  KT_ASSERT_EQ(t, log_blocks(t, &r, 2, 1, 0xb2), 0);
  KT_ASSERT_EQ(t, log_blocks(t, &r, 3, 1, 0xc3), 0);
  // The second and third go home by ordinary writeback; the first not.
  for (u32 n = 2; n <= 3; n++) {
    struct buffer_head *bh = r.buffer(n, 0);
    memset(bh->b_bytes, (u8)(n == 2 ? 0xb2 : 0xc3), BS);
    KT_EXPECT_EQ(t, __sync_dirty_buffer(bh, REQ_SYNC_IO), 0);
    brelse(bh);
  }
  spin_lock(&j->j_lists_guard);
  jbd2_prune_checkpoints(j, false);
  spin_unlock(&j->j_lists_guard);
  struct jbd2_transaction *tx = j->j_checkpoint_ring;
  KT_ASSERT_TRUE(t, tx != nullptr);
  KT_EXPECT_EQ(t, tx->tx_tid, first);
  KT_EXPECT_EQ(t, tx->tx_cp_prev->tx_tid, first + 2);

  // Once the first is home too, pruning frees all three.  A pruning pass
  // gives up early when the processor should be yielded (a tick on a
  // loaded host can ask for that at any moment), so passes are repeated,
  // yielding between them, for as long as each frees something.
  struct buffer_head *bh = r.buffer(1, 0);
  memset(bh->b_bytes, 0xa1, BS);
  KT_EXPECT_EQ(t, __sync_dirty_buffer(bh, REQ_SYNC_IO), 0);
  brelse(bh);
  for (;;) {
    struct jbd2_transaction *before = j->j_checkpoint_ring;
    spin_lock(&j->j_lists_guard);
    jbd2_prune_checkpoints(j, false);
    spin_unlock(&j->j_lists_guard);
    if (!j->j_checkpoint_ring || j->j_checkpoint_ring == before) break;
    _cond_resched();
  }
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
  // The tail is not moved by pruning; the next trim moves it.
  KT_EXPECT_EQ(t, j->j_log_tail, 1u);
  mutex_lock(&j->j_checkpoint_mutex);
  KT_EXPECT_EQ(t, jbd2_trim_log_tail(j), 0);
  KT_EXPECT_EQ(t, jbd2_trim_log_tail(j), 1);
  mutex_unlock(&j->j_checkpoint_mutex);
  KT_EXPECT_EQ(t, j->j_log_tail, j->j_log_head);
  r.exit();
}

// The tail moving across the end of the log frees the blocks up to the
// end and from the start: 20 - 900 + 1023 = 143.
void t_tail_wraps(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  u32 saved_end = j->j_log_end, saved_free = j->j_log_free;
  j->j_log_first = 1;
  j->j_log_end = 1024;
  j->j_log_tail = 900;
  j->j_log_free = 100;
  KT_EXPECT_EQ(t, jbd2_log_tail_gain(j, 20), 143u);
  KT_EXPECT_EQ(t, jbd2_log_tail_gain(j, 950), 50u);
  tid_t tid = j->j_tail_tid + 1;
  // A tid not after the stored one does not move the tail.
  KT_EXPECT_EQ(t, jbd2_move_log_tail(j, j->j_tail_tid, 20), 0);
  KT_EXPECT_EQ(t, j->j_log_tail, 900u);
  KT_EXPECT_EQ(t, jbd2_move_log_tail(j, tid, 20), 0);
  KT_EXPECT_EQ(t, j->j_log_free, 243u);
  KT_EXPECT_EQ(t, j->j_log_tail, 20u);
  KT_EXPECT_EQ(t, j->j_tail_tid, tid);
  KT_EXPECT_EQ(t, super_start(&r), 20u);
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 0) + 24), tid);
  j->j_log_end = saved_end;
  j->j_log_free = saved_free;
  j->j_log_tail = j->j_log_head;
  r.exit();
}

// A 1024-block log and transactions of 180 distinct blocks: the sixth
// finds too little log space and waits for checkpoints of the oldest; the
// log wraps and every block reaches home.
void t_full_log_checkpoints(struct ktest *t) {
  static jrig r;
  if (!r.init(t, JBD2_FEATURE_INCOMPAT_REVOKE, 1024)) return;
  journal_t *j = r.j;
  tid_t first = j->j_next_tid;
  constexpr u32 N = 180, ROUNDS = 6;
  for (u32 i = 0; i < ROUNDS; i++) KT_ASSERT_EQ(t, log_blocks(t, &r, i * N, N, (u8)(0x40 + i)), 0);
  KT_EXPECT_FALSE(t, is_journal_aborted(j));
  // The oldest were checkpointed to make room: the tail moved past them
  // and the head wrapped to the start.
  KT_EXPECT_TRUE(t, tid_gt(j->j_tail_tid, first));
  KT_EXPECT_LT(t, j->j_log_head, j->j_log_tail);
  KT_EXPECT_TRUE(t, filled(home(&r, 0), 0x40));
  KT_EXPECT_EQ(t, jbd2_journal_flush(j), 0);
  KT_EXPECT_TRUE(t, j->j_checkpoint_ring == nullptr);
  KT_EXPECT_EQ(t, j->j_log_tail, j->j_log_head);
  KT_EXPECT_EQ(t, j->j_tail_tid, j->j_next_tid);
  KT_EXPECT_EQ(t, super_start(&r), 0u);
  for (u32 i = 0; i < ROUNDS; i++) {
    KT_EXPECT_TRUE(t, filled(home(&r, i * N), (u8)(0x40 + i)));
    KT_EXPECT_TRUE(t, filled(home(&r, i * N + N - 1), (u8)(0x40 + i)));
  }
  r.exit();
}

// No transaction to checkpoint, none committing and a tail that cannot
// move: a handle waiting for space aborts the journal after two messages.
void t_no_way_to_get_space(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  u32 saved = j->j_log_free;
  j->j_log_free = 40;
  u64 mark = log_mark();
  handle_t *h = jbd2_journal_start(j, 1);
  KT_EXPECT_TRUE(t, IS_ERR(h) && PTR_ERR(h) == -EROFS);
  KT_EXPECT_TRUE(t, log_has_since(mark, "__jbd2_log_wait_for_space: needed 512 blocks and only had 8 space available"));
  KT_EXPECT_TRUE(t, log_has_since(mark, "__jbd2_log_wait_for_space: no way to get more journal space in "));
  KT_EXPECT_TRUE(t, is_journal_aborted(j));
  j->j_log_free = saved;
  r.exit();
}

const struct ktest_case jbd2_checkpoint_cases[] = {
    KTEST_CASE(t_checkpoint_writes_home),
    KTEST_CASE(t_checkpoint_waits_for_later_commit),
    KTEST_CASE(t_checkpoint_write_error_aborts),
    KTEST_CASE(t_prune_stops_at_busy_transaction),
    KTEST_CASE(t_tail_wraps),
    KTEST_CASE(t_full_log_checkpoints),
    KTEST_CASE(t_no_way_to_get_space),
};

}  // namespace

KTEST_SUITE(jbd2_checkpoint, jbd2_checkpoint_cases);
