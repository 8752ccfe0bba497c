// The commit of the running transaction to the log: closing it to new
// handles, draining its handles and switching it out so that new handles
// make the next transaction; then what the commit does with its buffers.
#include "jbd2_internal.h"

#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/wait.h"

struct jbd2_transaction *jbd2_commit_switch(journal_t *journal) {
  // A fast commit never overlaps a full one.
  down_write(&journal->j_state_guard);
  journal->j_state_flags |= JF_FULL_COMMIT_RUNNING;
  while (journal->j_state_flags & JF_FAST_COMMIT_RUNNING) {
    struct wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(&journal->j_fc_wait, &w, TASK_UNINTERRUPTIBLE);
    up_write(&journal->j_state_guard);
    schedule();
    finish_wait(&journal->j_fc_wait, &w);
    down_write(&journal->j_state_guard);
  }
  struct jbd2_transaction *tx = journal->j_running_transaction;
  if (!tx) {
    up_write(&journal->j_state_guard);
    return nullptr;
  }
  BUG_ON(journal->j_commit_transaction);
  journal->j_fc_next = 0;
  BUG_ON(tx->tx_state != TXS_OPEN);
  tx->tx_state = TXS_CLOSING;
  // Every handle of the transaction stops before it is switched out.
  while (atomic_read(&tx->tx_active_handles)) {
    struct wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(&journal->j_wait_updates, &w, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&tx->tx_active_handles)) {
      up_write(&journal->j_state_guard);
      schedule();
      down_write(&journal->j_state_guard);
    }
    finish_wait(&journal->j_wait_updates, &w);
  }
  tx->tx_state = TXS_SWITCHING;
  WARN_ON(atomic_read(&tx->tx_credits_outstanding) > journal->j_max_tx_blocks);
  up_write(&journal->j_state_guard);

  // Buffers given write access but never dirtied go on to the next owner, or off.
  while (tx->tx_reserved_bufs) {
    struct jbd2_journal_head *jh = tx->tx_reserved_bufs;
    if (jh->b_committed_data) {
      jbd2_free_copy(jh->b_committed_data, jh->b_buffer->b_size);
      jh->b_committed_data = nullptr;
    }
    jbd2_refile_and_release(journal, jh);
  }
  jbd2_clear_revoked_flags(journal);
  jbd2_switch_revoke_table(journal);

  down_write(&journal->j_state_guard);
  // Credits of reserved handles move to the next transaction.
  atomic_sub(atomic_read(&journal->j_reserved_credit_count), &tx->tx_credits_outstanding);
  tx->tx_state = TXS_FLUSHING_DATA;
  journal->j_commit_transaction = tx;
  journal->j_running_transaction = nullptr;
  tx->tx_log_start = journal->j_log_head;
  up_write(&journal->j_state_guard);
  wake_up(&journal->j_wait_transaction_locked);
  return tx;
}

// The end of a committed buffer's life in the transaction: its copies, a
// freed block forgotten, and on to the next owner or off the journal.
static void release_committed_buffer(journal_t *journal, struct jbd2_journal_head *jh) {
  struct buffer_head *bh = jh->b_buffer;
  spin_lock(&jh->b_state_guard);
  if (jh->b_committed_data) {
    jbd2_free_copy(jh->b_committed_data, bh->b_size);
    jh->b_committed_data = nullptr;
    if (jh->b_frozen_data) {
      jh->b_committed_data = jh->b_frozen_data;
      jh->b_frozen_data = nullptr;
      jh->b_frozen_trigger_set = nullptr;
    }
  } else if (jh->b_frozen_data) {
    jbd2_free_copy(jh->b_frozen_data, bh->b_size);
    jh->b_frozen_data = nullptr;
    jh->b_frozen_trigger_set = nullptr;
  }
  if (buffer_freed(bh) && !jh->b_next_transaction) {
    clear_buffer_freed(bh);
    clear_buffer_jbddirty(bh);
  }
  spin_unlock(&jh->b_state_guard);
  jbd2_refile_and_release(journal, jh);
}

void jbd2_commit_finish(journal_t *journal, struct jbd2_transaction *tx) {
  // Smallest form: nothing is written to the log; the transaction's buffers go home by ordinary writeback, so recovery has nothing to replay (the logging, checkpoint and statistics phases of the commit bring the rest).
  jbd2_commit_submit_data(journal, tx);
  tx->tx_state = TXS_LOGGING;
  jbd2_commit_wait_data(journal, tx);
  while (tx->tx_metadata_bufs) release_committed_buffer(journal, tx->tx_metadata_bufs);
  while (tx->tx_forget_bufs) release_committed_buffer(journal, tx->tx_forget_bufs);
  WARN_ON(tx->tx_shadow_bufs || tx->tx_reserved_bufs);
  down_write(&journal->j_state_guard);
  tx->tx_state = TXS_CALLBACKS;
  journal->j_committed_tid = tx->tx_tid;
  journal->j_commit_transaction = nullptr;
  if (journal->j_on_commit_done) journal->j_on_commit_done(journal, tx);
  journal->j_state_flags &= ~(JF_FULL_COMMIT_RUNNING | JF_FAST_COMMIT_RUNNING);
  tx->tx_state = TXS_DONE;
  up_write(&journal->j_state_guard);
  kmem_cache_free(jbd2_transaction_cache, tx);
  wake_up_all(&journal->j_wait_done_commit);
  wake_up_all(&journal->j_fc_wait);
}

void jbd2_journal_commit_transaction(journal_t *journal) {
  struct jbd2_transaction *tx = jbd2_commit_switch(journal);
  if (tx) {
    jbd2_commit_finish(journal, tx);
    return;
  }
  // Nothing runs: the request is complete.
  down_write(&journal->j_state_guard);
  journal->j_state_flags &= ~JF_FULL_COMMIT_RUNNING;
  journal->j_committed_tid = journal->j_requested_tid;
  up_write(&journal->j_state_guard);
  wake_up_all(&journal->j_wait_done_commit);
}
