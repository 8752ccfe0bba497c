// Checkpoints: committed transactions whose buffers still have to reach
// their home blocks before the log space they use can be reused.
#include "jbd2_internal.h"

#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"

int jbd2_remove_from_checkpoint(struct jbd2_journal_head *jh) {
  // Smallest form: no commit files buffers for checkpointing yet, so a head only leaves its ring; transactions are not freed here until the checkpoint code exists.
  struct jbd2_transaction *tx = jh->b_checkpoint_tx;
  if (!tx) return 0;
  struct jbd2_journal_head **rings[] = {&tx->tx_checkpoint_bufs, &tx->tx_checkpoint_io_bufs};
  for (struct jbd2_journal_head **ring : rings) {
    if (*ring == jh) *ring = jh->b_cp_next == jh ? nullptr : jh->b_cp_next;
  }
  jh->b_cp_prev->b_cp_next = jh->b_cp_next;
  jh->b_cp_next->b_cp_prev = jh->b_cp_prev;
  jh->b_cp_next = jh->b_cp_prev = nullptr;
  jh->b_checkpoint_tx = nullptr;
  jbd2_journal_put_journal_head(jh);
  return 0;
}

void __jbd2_log_wait_for_space(journal_t *journal) {
  // Smallest form: without checkpointing only the committing transaction's end frees log space; with none the journal aborts as when no space can be won.
  int needed = journal->j_max_tx_blocks;
  while (jbd2_log_space_left(journal) < needed) {
    struct jbd2_transaction *committing = journal->j_commit_transaction;
    if (committing) {
      tid_t tid = committing->tx_tid;
      up_write(&journal->j_state_guard);
      jbd2_log_wait_commit(journal, tid);
      down_write(&journal->j_state_guard);
      if (is_journal_aborted(journal)) return;
      continue;
    }
    printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space", needed,
           jbd2_log_space_left(journal));
    printk(KERN_ERR "%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space",
           journal->j_dev_name);
    WARN_ON(1);
    up_write(&journal->j_state_guard);
    jbd2_journal_abort(journal, -EIO);
    down_write(&journal->j_state_guard);
    return;
  }
}
