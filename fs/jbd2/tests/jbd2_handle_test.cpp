// Handles and buffer access on a journal over a RAM disk: starting and
// stopping handles with their credits, nesting, the credit limits, revoke
// blocks kept by stopped handles, extending and restarting, reserved
// handles, the update barrier; write, undo and create access moving
// buffers between a transaction's lists, dirtying and forgetting them,
// and the frozen copy of a buffer the committing transaction logs.
#include "nolvo/jbd2.h"

#include "nolvo/bdev.h"
#include "nolvo/buffer_head.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/wait_bit.h"
#include "../jbd2_internal.h"
#include "jbd2_rig.h"
#include "../../tests/vfs_fixture.h"

namespace {

using namespace jbd2_test;

using vfs_fixture::log_has_since;
using vfs_fixture::log_mark;

int outstanding(journal_t *j) {
  return j->j_running_transaction ? atomic_read(&j->j_running_transaction->tx_credits_outstanding) : -1;
}

// ---- handles -------------------------------------------------------------------------------------

void t_start_stop_nested(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  KT_EXPECT_TRUE(t, journal_current_handle() == nullptr);
  handle_t *h = jbd2_journal_start(j, 20);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct jbd2_transaction *tx = j->j_running_transaction;
  KT_ASSERT_TRUE(t, tx != nullptr);
  KT_EXPECT_EQ(t, tx->tx_tid, 11u);
  KT_EXPECT_EQ(t, j->j_next_tid, 12u);
  KT_EXPECT_TRUE(t, h->h_tx == tx);
  KT_EXPECT_EQ(t, h->h_credits, 20);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve() + 20);
  KT_EXPECT_EQ(t, atomic_read(&tx->tx_active_handles), 1);
  KT_EXPECT_TRUE(t, journal_current_handle() == h);
  KT_EXPECT_TRUE(t, current_task->flags & PF_MEMALLOC_NOFS);
  // A start inside the handle is the same handle; only the last stop detaches it.
  handle_t *inner = jbd2_journal_start(j, 5);
  KT_EXPECT_TRUE(t, inner == h);
  KT_EXPECT_EQ(t, h->h_nesting, 2);
  KT_EXPECT_EQ(t, h->h_credits, 20);
  KT_EXPECT_EQ(t, jbd2_journal_stop(inner), 0);
  KT_EXPECT_TRUE(t, journal_current_handle() == h);
  KT_EXPECT_EQ(t, atomic_read(&tx->tx_active_handles), 1);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_TRUE(t, journal_current_handle() == nullptr);
  KT_EXPECT_FALSE(t, current_task->flags & PF_MEMALLOC_NOFS);
  KT_EXPECT_EQ(t, atomic_read(&tx->tx_active_handles), 0);
  KT_EXPECT_EQ(t, atomic_read(&tx->tx_handle_total), 1);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve());   // unused credits went back
  // A second handle joins the open transaction.
  h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  KT_EXPECT_TRUE(t, h->h_tx == tx);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  // No journal, or an aborted one, gives no handle.
  KT_EXPECT_EQ(t, PTR_ERR(jbd2_journal_start(nullptr, 1)), -EROFS);
  r.exit();
}

void t_credit_limits(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  int max = j->j_max_tx_blocks;
  KT_ASSERT_EQ(t, max, (int)(JLEN / 4));
  static const struct {
    int blocks, rsv;
    bool fits;
  } cases[] = {
      {max - 20, 30, false},   // together above the transaction's limit
      {max - 60, 30, true},
      {10, max / 2 + 1, false},  // the reserve above half of it
      {10, max / 2, true},
  };
  for (auto &c : cases) {
    u64 mark = log_mark();
    handle_t *h = jbd2__journal_start(j, c.blocks, c.rsv, 0, GFP_NOFS, 0, 0);
    if (!c.fits) {
      KT_EXPECT_EQ(t, PTR_ERR(h), -ENOSPC);
      char want[96];
      snprintf(want, sizeof(want), "wants too many credits credits:%d rsv_credits:%d max:%d", c.blocks, c.rsv, max);
      KT_EXPECT_TRUE(t, log_has_since(mark, want));
      KT_EXPECT_TRUE(t, journal_current_handle() == nullptr);
      continue;
    }
    KT_ASSERT_TRUE(t, !(IS_ERR(h)));
    KT_EXPECT_EQ(t, atomic_read(&j->j_reserved_credit_count), c.rsv);
    KT_EXPECT_EQ(t, outstanding(j), r.reserve() + c.blocks + c.rsv);
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    KT_EXPECT_EQ(t, atomic_read(&j->j_reserved_credit_count), 0);
    KT_EXPECT_EQ(t, outstanding(j), r.reserve());
  }
  r.exit();
}

// The revoke blocks stopped handles add stay accounted in the transaction:
// the first revocations take a block, later ones that fit into it none.
void t_revoke_credits(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  int rr = j->j_revokes_per_block;
  KT_ASSERT_TRUE(t, rr > 8);
  static const struct {
    int asked, used, kept;
  } cases[] = {{10, 3, 1}, {10, 5, 0}, {0, 0, 0}};
  int base = -1;
  for (auto &c : cases) {
    handle_t *h = jbd2__journal_start(j, 4, 0, c.asked, GFP_NOFS, 0, 0);
    KT_ASSERT_TRUE(t, !(IS_ERR(h)));
    if (base < 0) base = r.reserve();
    KT_EXPECT_EQ(t, h->h_credits, 4 + (c.asked ? 1 : 0));
    KT_EXPECT_EQ(t, jbd2_handle_buffer_credits(h), 4);
    h->h_revokes_left -= c.used;   // as the revoke calls count them
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    base += c.kept;
    KT_EXPECT_EQ(t, outstanding(j), base);
  }
  KT_EXPECT_EQ(t, atomic_read(&j->j_running_transaction->tx_revokes_outstanding), 8);
  r.exit();
}

void t_extend_restart(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  handle_t *h = jbd2_journal_start(j, 10);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct jbd2_transaction *tx = h->h_tx;
  KT_EXPECT_EQ(t, jbd2_journal_extend(h, 5, 0), 0);
  KT_EXPECT_EQ(t, h->h_credits, 15);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve() + 15);
  // Beyond the transaction's limit, or in a closing transaction: restart instead.
  KT_EXPECT_EQ(t, jbd2_journal_extend(h, j->j_max_tx_blocks, 0), 1);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve() + 15);
  tx->tx_state = TXS_CLOSING;
  KT_EXPECT_EQ(t, jbd2_journal_extend(h, 1, 0), 1);
  tx->tx_state = TXS_OPEN;
  // Extra revoke records bring the revoke block with them.
  KT_EXPECT_EQ(t, jbd2_journal_extend(h, 0, 2), 0);
  KT_EXPECT_EQ(t, h->h_credits, 16);
  KT_EXPECT_EQ(t, h->h_revokes_asked, 2);
  // A restart gives the credits back, asks for the commit of the old
  // transaction and attaches again with the new credits.
  KT_EXPECT_EQ(t, jbd2_journal_restart(h, 7), 0);
  KT_EXPECT_EQ(t, j->j_requested_tid, tx->tx_tid);
  KT_ASSERT_TRUE(t, h->h_tx != nullptr);
  KT_EXPECT_EQ(t, h->h_credits, 7);
  KT_EXPECT_EQ(t, atomic_read(&h->h_tx->tx_credits_outstanding), r.reserve() + 7);
  KT_EXPECT_TRUE(t, journal_current_handle() == h);
  tx = h->h_tx;
  // An aborted handle is neither extended nor restarted; its stop says so.
  h->h_is_aborted = 1;
  KT_EXPECT_EQ(t, jbd2_journal_extend(h, 1, 0), -EROFS);
  KT_EXPECT_EQ(t, jbd2_journal_restart(h, 3), 0);
  KT_EXPECT_EQ(t, h->h_credits, 7);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), -EIO);
  KT_EXPECT_EQ(t, atomic_read(&tx->tx_active_handles), 0);
  r.exit();
}

void t_reserved_handles(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  handle_t *h = jbd2__journal_start(j, 4, 6, 0, GFP_NOFS, 0, 0);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  // The caller keeps the reserved handle for later.
  handle_t *rsv = h->h_reserve;
  h->h_reserve = nullptr;
  KT_ASSERT_TRUE(t, rsv && rsv->h_is_reserved);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, atomic_read(&j->j_reserved_credit_count), 6);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve() + 6);
  KT_EXPECT_EQ(t, jbd2_journal_start_reserved(rsv, 3, 77), 0);
  KT_EXPECT_FALSE(t, rsv->h_is_reserved);
  KT_EXPECT_TRUE(t, rsv->h_tx == j->j_running_transaction);
  KT_EXPECT_EQ(t, rsv->h_type, 3u);
  KT_EXPECT_EQ(t, atomic_read(&j->j_reserved_credit_count), 0);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve() + 6);   // counted since the first start
  KT_EXPECT_EQ(t, jbd2_journal_stop(rsv), 0);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve());
  // A handle that is not reserved is stopped.
  h = jbd2_journal_start(j, 2);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  KT_EXPECT_EQ(t, jbd2_journal_start_reserved(h, 0, 0), -EIO);
  KT_EXPECT_TRUE(t, journal_current_handle() == nullptr);
  // One given up unstarted returns its credits.
  h = jbd2__journal_start(j, 1, 5, 0, GFP_NOFS, 0, 0);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  rsv = h->h_reserve;
  h->h_reserve = nullptr;
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  jbd2_journal_free_reserved(rsv);
  KT_EXPECT_EQ(t, atomic_read(&j->j_reserved_credit_count), 0);
  KT_EXPECT_EQ(t, outstanding(j), r.reserve());
  r.exit();
}

struct barrier_writer {
  journal_t *j;
  bool started;
  struct completion done;
};

int barrier_writer_fn(void *data) {
  auto *w = (barrier_writer *)data;
  handle_t *h = jbd2_journal_start(w->j, 1);
  WRITE_ONCE(w->started, true);
  if (!IS_ERR(h)) jbd2_journal_stop(h);
  complete(&w->done);
  return 0;
}

// Under the update barrier a new handle waits until it comes down.
void t_update_barrier(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  jbd2_journal_lock_updates(j);
  KT_EXPECT_EQ(t, j->j_barrier_depth, 1);
  static barrier_writer w;
  w.j = j;
  w.started = false;
  init_completion(&w.done);
  struct task_struct *task = kthread_run(barrier_writer_fn, &w, "jbd2-barrier");
  KT_ASSERT_TRUE(t, !(IS_ERR(task)));
  schedule_timeout_uninterruptible(5);
  KT_EXPECT_FALSE(t, READ_ONCE(w.started));
  jbd2_journal_unlock_updates(j);
  wait_for_completion(&w.done);
  KT_EXPECT_TRUE(t, w.started);
  KT_EXPECT_EQ(t, j->j_barrier_depth, 0);
  // The wait is not counted anywhere: "waiting for transaction" stays 0.
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_EQ(t, j->j_run_stats.ts_tid, 1u);
  KT_EXPECT_EQ(t, j->j_run_stats.rs_wait, 0u);
  r.exit();
}

// The superblock's CRC32C as stored on the disk matches its bytes.
bool disk_super_csum_ok(struct ktest *t, jrig *r) {
  static journal_t sum;   // only what the superblock checksum reads
  memset(&sum, 0, sizeof(sum));
  auto *sb = (struct jbd2_disk_super *)test_disk_data(&r->td, 0);
  sum.j_version = 2;
  sum.j_super = sb;
  sum.j_crc32c = crypto_alloc_shash("crc32c", 0, 0);
  if (!KT_EXPECT_FALSE(t, IS_ERR(sum.j_crc32c))) return false;
  bool ok = jbd2_be32(sb->s_checksum) == jbd2_superblock_csum(&sum, sb);
  crypto_free_shash(sum.j_crc32c);
  return ok;
}

// A journal made again over the device while its superblock buffer is
// still cached (and marked checked) by the first one takes its version,
// checksums and revoke records from it: its commits and superblock writes
// keep checksum version 3.
void t_reload_over_cached_superblock(struct ktest *t) {
  static jrig r;
  if (!r.init(t, JBD2_FEATURE_INCOMPAT_REVOKE | JBD2_FEATURE_INCOMPAT_CSUM_V3)) return;
  KT_EXPECT_EQ(t, jbd2_journal_destroy(r.j), 0);
  r.j = jbd2_journal_init_dev(r.bdev, r.bdev, 0, JLEN, BS);
  KT_ASSERT_TRUE(t, r.j != nullptr);
  journal_t *j = r.j;
  KT_ASSERT_EQ(t, jbd2_journal_load(j), 0);
  KT_EXPECT_EQ(t, j->j_version, 2);
  KT_EXPECT_TRUE(t, jbd2_journal_has_csum_v2or3(j));
  KT_EXPECT_EQ(t, jbd2_tag_size(j), 16);
  KT_EXPECT_EQ(t, j->j_revokes_per_block, (s32)((BS - 16 - 4) / 4));
  KT_EXPECT_EQ(t, jbd2_journal_check_used_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
  struct buffer_head *bh = r.buffer(1, 0x5a);
  KT_ASSERT_TRUE(t, bh != nullptr);
  handle_t *h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  // The commit stored the log tail: the superblock went out with its checksum.
  KT_EXPECT_NE(t, get32(test_disk_data(&r.td, 0) + 28), 0u);
  KT_EXPECT_TRUE(t, disk_super_csum_ok(t, &r));
  brelse(bh);
  KT_EXPECT_EQ(t, jbd2_journal_destroy(j), 0);
  r.j = nullptr;
  KT_EXPECT_EQ(t, get32(test_disk_data(&r.td, 0) + 28), 0u);
  KT_EXPECT_TRUE(t, disk_super_csum_ok(t, &r));
  r.exit();
}

struct late_writer {
  journal_t *j;
  int credits;
  struct jbd2_transaction *joined;
  struct completion done;
};

int late_writer_fn(void *data) {
  auto *w = (late_writer *)data;
  handle_t *h = jbd2_journal_start(w->j, w->credits);
  if (!IS_ERR(h)) {
    w->joined = h->h_tx;
    jbd2_journal_stop(h);
  }
  complete(&w->done);
  return 0;
}

// A handle that does not fit into the running transaction asks for its
// commit and joins the next one; a synchronous stop waits for the commit.
void t_full_transaction_and_sync_stop(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  handle_t *h = jbd2_journal_start(j, j->j_max_tx_blocks - r.reserve() - 4);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct jbd2_transaction *t1 = h->h_tx;
  static late_writer w;
  w.j = j;
  w.credits = 8;
  w.joined = nullptr;
  init_completion(&w.done);
  struct task_struct *task = kthread_run(late_writer_fn, &w, "jbd2-late");
  KT_ASSERT_TRUE(t, !(IS_ERR(task)));
  schedule_timeout_uninterruptible(3);
  // It waits; the commit it asked for waits for this handle.
  KT_EXPECT_TRUE(t, w.joined == nullptr);
  KT_EXPECT_EQ(t, j->j_requested_tid, t1->tx_tid);
  tid_t tid1 = t1->tx_tid;
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  wait_for_completion(&w.done);
  KT_EXPECT_TRUE(t, w.joined != nullptr);
  KT_EXPECT_EQ(t, jbd2_log_wait_commit(j, tid1), 0);
  KT_EXPECT_EQ(t, j->j_committed_tid, tid1);
  KT_ASSERT_TRUE(t, j->j_running_transaction != nullptr);
  tid_t tid2 = j->j_running_transaction->tx_tid;
  KT_EXPECT_EQ(t, tid2, tid1 + 1);

  h = jbd2_journal_start(j, 1);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  KT_EXPECT_EQ(t, h->h_tx->tx_tid, tid2);
  h->h_is_sync = 1;
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, j->j_committed_tid, tid2);
  KT_EXPECT_TRUE(t, j->j_running_transaction == nullptr);
  r.exit();
}

// ---- buffer access -------------------------------------------------------------------------------

struct jbd2_journal_head *head_of(struct buffer_head *bh) { return buffer_jbd(bh) ? bh2jh(bh) : nullptr; }

void t_access_moves_lists(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  struct buffer_head *a = r.buffer(1, 0xa1), *b = r.buffer(2, 0xb2), *c = r.buffer(3, 0xc3);
  KT_ASSERT_TRUE(t, a && b && c);
  handle_t *h = jbd2_journal_start(j, 2);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct jbd2_transaction *tx = h->h_tx;

  // Without a head a buffer cannot be dirtied in a handle.
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, a), -EUCLEAN);
  // Write access files it as reserved; a second one changes nothing.
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, a), 0);
  struct jbd2_journal_head *ja = head_of(a);
  KT_ASSERT_TRUE(t, ja != nullptr);
  KT_EXPECT_TRUE(t, ja->b_transaction == tx);
  KT_EXPECT_EQ(t, ja->jlist, (u32)JL_RESERVED);
  KT_EXPECT_TRUE(t, tx->tx_reserved_bufs == ja);
  KT_EXPECT_EQ(t, jbd2_journal_get_write_access(h, a), 0);
  KT_EXPECT_EQ(t, h->h_credits, 2);
  // Dirtying moves it to the metadata list for one credit, once.
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, a), 0);
  KT_EXPECT_EQ(t, ja->jlist, (u32)JL_METADATA);
  KT_EXPECT_TRUE(t, tx->tx_reserved_bufs == nullptr && tx->tx_metadata_bufs == ja);
  KT_EXPECT_EQ(t, tx->tx_metadata_count, 1);
  KT_EXPECT_TRUE(t, buffer_jbddirty(a) && !buffer_dirty(a));
  KT_EXPECT_EQ(t, h->h_credits, 1);
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, a), 0);
  KT_EXPECT_EQ(t, h->h_credits, 1);

  // A buffer dirty before the journal saw it: to be written home only through the journal.
  mark_buffer_dirty(b);
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, b), 0);
  KT_EXPECT_TRUE(t, buffer_jbddirty(b) && !buffer_dirty(b));
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, b), 0);
  KT_EXPECT_EQ(t, tx->tx_metadata_count, 2);
  KT_EXPECT_TRUE(t, tx->tx_metadata_bufs == ja && ja->b_tx_next == head_of(b));
  // The credits are used up: the third buffer is not dirtied in the transaction.
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, c), 0);
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, c), -ENOSPC);
  KT_EXPECT_EQ(t, head_of(c)->b_dirtied_in_tx, 0u);
  KT_EXPECT_EQ(t, head_of(c)->jlist, (u32)JL_RESERVED);

  // Forgetting a buffer dirtied here gives its credit back and takes it off.
  get_bh(b);
  KT_EXPECT_EQ(t, jbd2_journal_forget(h, b), 0);
  KT_EXPECT_EQ(t, h->h_credits, 1);
  KT_EXPECT_FALSE(t, buffer_jbd(b));
  KT_EXPECT_FALSE(t, buffer_dirty(b) || buffer_jbddirty(b));
  KT_EXPECT_EQ(t, tx->tx_metadata_count, 1);

  // Undo access keeps the last committed contents; such a block is not freed.
  struct buffer_head *u = r.buffer(4, 0x44);
  KT_ASSERT_EQ(t, jbd2_journal_get_undo_access(h, u), 0);
  struct jbd2_journal_head *ju = head_of(u);
  KT_ASSERT_TRUE(t, ju && ju->b_committed_data);
  memset(u->b_bytes, 0x55, BS);
  KT_EXPECT_EQ(t, (u8)ju->b_committed_data[BS - 1], 0x44);
  u64 mark = log_mark();
  get_bh(u);
  KT_EXPECT_EQ(t, jbd2_journal_forget(h, u), -EIO);
  KT_EXPECT_TRUE(t, log_has_since(mark, "JBD2 unexpected failure: jbd2_journal_forget: !jh->b_committed_data;"));
  KT_EXPECT_TRUE(t, log_has_since(mark, "inconsistent data on disk"));

  // Create access on a new block: reserved, its dirty state dropped.
  struct buffer_head *n = r.buffer(5, 0);
  mark_buffer_dirty(n);
  lock_buffer(n);
  KT_EXPECT_EQ(t, jbd2_journal_get_create_access(h, n), 0);
  unlock_buffer(n);
  KT_EXPECT_FALSE(t, buffer_dirty(n));
  KT_EXPECT_EQ(t, head_of(n)->jlist, (u32)JL_RESERVED);

  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  // The commit takes the reserved buffers off; the dirtied one waits on
  // the checkpoint ring, dirty, until its checkpoint writes it home.
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  KT_EXPECT_TRUE(t, j->j_running_transaction == nullptr && j->j_commit_transaction == nullptr);
  struct buffer_head *off[] = {b, c, u, n};
  for (auto *bh : off) KT_EXPECT_FALSE(t, buffer_jbd(bh));
  KT_EXPECT_TRUE(t, buffer_jbd(a) && head_of(a)->b_checkpoint_tx == j->j_checkpoint_ring);
  KT_EXPECT_TRUE(t, buffer_dirty(a));
  KT_EXPECT_FALSE(t, buffer_dirty(c));
  KT_EXPECT_EQ(t, jbd2_journal_flush(j), 0);
  KT_EXPECT_FALSE(t, buffer_jbd(a) || buffer_dirty(a));
  struct buffer_head *all[] = {a, b, c, u, n};
  for (auto *bh : all) brelse(bh);
  r.exit();
}

struct shadow_clear {
  struct wheel_timer timer;
  struct buffer_head *bh;
  bool cleared;
} shadow;

void shadow_clear_fn(struct wheel_timer *) {
  shadow.cleared = true;
  clear_buffer_shadow(shadow.bh);
  wake_up_bit(&shadow.bh->b_state, BH_Shadow);
}

// The committing transaction logs what the buffer held at its commit, in
// a frozen copy, while the running one changes the buffer; a buffer whose
// log copy is being written is waited for first.
void t_frozen_copy_of_committing(struct ktest *t) {
  static jrig r;
  if (!r.init(t)) return;
  journal_t *j = r.j;
  struct buffer_head *x = r.buffer(6, 0x11), *y = r.buffer(7, 0x22), *z = r.buffer(8, 0x33);
  KT_ASSERT_TRUE(t, x && y && z);
  handle_t *h = jbd2_journal_start(j, 3);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct buffer_head *dirtied[] = {x, y};
  for (auto *bh : dirtied) {
    KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, bh), 0);
    KT_ASSERT_EQ(t, jbd2_journal_dirty_metadata(h, bh), 0);
  }
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, z), 0);  // reserved, never dirtied
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  struct jbd2_transaction *t1 = jbd2_commit_switch(j);
  KT_ASSERT_TRUE(t, t1 != nullptr);
  KT_EXPECT_TRUE(t, j->j_commit_transaction == t1 && j->j_running_transaction == nullptr);
  KT_EXPECT_EQ(t, t1->tx_state, (u32)TXS_FLUSHING_DATA);
  KT_EXPECT_FALSE(t, buffer_jbd(z));   // the reserved buffer left at the switch

  h = jbd2_journal_start(j, 3);
  KT_ASSERT_TRUE(t, !(IS_ERR(h)));
  struct jbd2_transaction *t2 = h->h_tx;
  KT_EXPECT_TRUE(t, t2 != t1 && t2 == j->j_running_transaction);
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, x), 0);
  struct jbd2_journal_head *jx = head_of(x);
  KT_ASSERT_TRUE(t, jx->b_frozen_data != nullptr);
  KT_EXPECT_TRUE(t, jx->b_transaction == t1 && jx->b_next_transaction == t2);
  memset(x->b_bytes, 0x99, BS);
  KT_EXPECT_EQ(t, (u8)jx->b_frozen_data[0], 0x11);
  KT_EXPECT_EQ(t, (u8)jx->b_frozen_data[BS - 1], 0x11);
  // Dirtying it now leaves it on the committing transaction's list.
  KT_EXPECT_EQ(t, jbd2_journal_dirty_metadata(h, x), 0);
  KT_EXPECT_EQ(t, jx->jlist, (u32)JL_METADATA);
  KT_EXPECT_TRUE(t, jx->b_transaction == t1);
  KT_EXPECT_EQ(t, h->h_credits, 2);

  // A log write in flight: write access waits until it completes.
  set_buffer_shadow(y);
  shadow.bh = y;
  shadow.cleared = false;
  init_timer_key(&shadow.timer, shadow_clear_fn, 0, "jbd2-shadow", nullptr);
  mod_timer(&shadow.timer, jiffies + 3);
  KT_ASSERT_EQ(t, jbd2_journal_get_write_access(h, y), 0);
  KT_EXPECT_TRUE(t, shadow.cleared);
  KT_EXPECT_TRUE(t, head_of(y)->b_next_transaction == t2);

  // The commit's end hands the buffers to the running transaction.
  jbd2_commit_finish(j, t1);
  KT_EXPECT_TRUE(t, j->j_commit_transaction == nullptr);
  KT_EXPECT_TRUE(t, jx->b_transaction == t2 && !jx->b_next_transaction);
  KT_EXPECT_EQ(t, jx->jlist, (u32)JL_METADATA);
  KT_EXPECT_TRUE(t, jx->b_frozen_data == nullptr);
  KT_EXPECT_EQ(t, head_of(y)->jlist, (u32)JL_RESERVED);
  KT_EXPECT_EQ(t, t2->tx_metadata_count, 1);
  KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
  KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
  // Written home by the checkpoints, no buffer keeps a head.
  KT_EXPECT_EQ(t, jbd2_journal_flush(j), 0);
  struct buffer_head *all[] = {x, y, z};
  for (auto *bh : all) {
    KT_EXPECT_FALSE(t, buffer_jbd(bh));
    brelse(bh);
  }
  r.exit();
}

const struct ktest_case jbd2_handle_cases[] = {
    KTEST_CASE(t_start_stop_nested),
    KTEST_CASE(t_credit_limits),
    KTEST_CASE(t_revoke_credits),
    KTEST_CASE(t_extend_restart),
    KTEST_CASE(t_reserved_handles),
    KTEST_CASE(t_update_barrier),
    KTEST_CASE(t_reload_over_cached_superblock),
    KTEST_CASE(t_full_transaction_and_sync_stop),
    KTEST_CASE(t_access_moves_lists),
    KTEST_CASE(t_frozen_copy_of_committing),
};

}  // namespace

KTEST_SUITE(jbd2_handle, jbd2_handle_cases);
