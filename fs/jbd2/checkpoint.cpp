// Checkpoints: committed transactions whose buffers still have to reach
// their home blocks before the log space they use can be reused.  The
// ring of such transactions (oldest first), the two buffer rings of each,
// the log tail computed from the ring and stored in the superblock, writing
// the oldest transaction home, waiting for log space, and pruning buffers
// that already went home.
#include "jbd2_internal.h"

#include "nolvo/blk_mq.h"
#include "nolvo/blkdev.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"

namespace {

// The buffer rings are kept by their first head, linked through b_cp_next/b_cp_prev.
void cp_ring_insert(struct jbd2_journal_head **ring, struct jbd2_journal_head *jh) {
  // The new entry is linked between the old head and the ring's last entry, then becomes the head.
  // A ring A, B turns into N, A, B, so walks that begin at the head meet the newest buffer first.
  struct jbd2_journal_head *first = *ring;
  if (!first) {
    jh->b_cp_next = jh->b_cp_prev = jh;
  } else {
    jh->b_cp_next = first;
    jh->b_cp_prev = first->b_cp_prev;
    first->b_cp_prev->b_cp_next = jh;
    first->b_cp_prev = jh;
  }
  *ring = jh;
}

// Works for either of the two rings without being told which one holds jh: only a head equal to jh
// has to move, to the next entry or to null if jh was alone. The heads are settled before the
// links are cleared, because the test for a lone entry reads b_cp_next.
void cp_ring_unlink(struct jbd2_transaction *tx, struct jbd2_journal_head *jh) {
  struct jbd2_journal_head **rings[] = {&tx->tx_checkpoint_bufs, &tx->tx_checkpoint_io_bufs};
  for (struct jbd2_journal_head **ring : rings)
    if (*ring == jh) *ring = jh->b_cp_next == jh ? nullptr : jh->b_cp_next;
  jh->b_cp_prev->b_cp_next = jh->b_cp_next;
  jh->b_cp_next->b_cp_prev = jh->b_cp_prev;
  jh->b_cp_next = jh->b_cp_prev = nullptr;
}

// Writes every buffer of the batch that is still dirty, then lets them go.
void flush_batch(journal_t *journal, int *count) {
  struct task_plug plug;
  // Submitting can sleep, so callers give up j_lists_guard before coming here. The plug lets the
  // block layer gather and merge the batch.
  blk_start_plug(&plug);
  for (int i = 0; i < *count; i++) write_dirty_buffer(journal->j_checkpoint_batch[i], REQ_SYNC_IO);
  blk_finish_plug(&plug);
  for (int i = 0; i < *count; i++) {
    // Gives back the reference taken when the buffer entered the batch. The write may still be
    // running; jbd2_checkpoint_oldest waits for it through the I/O ring.
    __brelse(journal->j_checkpoint_batch[i]);
    journal->j_checkpoint_batch[i] = nullptr;
  }
  *count = 0;
}

// Same transaction still the oldest of the ring.
bool still_oldest(journal_t *journal, struct jbd2_transaction *tx, tid_t tid) {
  // The pointer test comes first: tx may have been freed while the guard was dropped, and it is
  // read only if it is still the head. The tid then catches a newer transaction allocated at the
  // same address.
  return journal->j_checkpoint_ring == tx && tx->tx_tid == tid;
}

// A reschedule is pending: long ring walks give the processor up.
bool should_yield(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// Blocks between the tail and a new tail at `block`, with wrap-around.
u32 blocks_freed(const journal_t *journal, u32 block) {
  // With j_log_first 1, j_log_end 1024, a tail of 1000 and a new tail of 10, the unsigned
  // difference wraps to -990, and adding 1023 gives 33: blocks 1000 to 1023 plus 1 to 9.
  u32 freed = block - journal->j_log_tail;
  if (block < journal->j_log_tail) freed += journal->j_log_end - journal->j_log_first;
  return freed;
}

}  // namespace

void jbd2_add_to_checkpoint(struct jbd2_journal_head *jh, struct jbd2_transaction *tx) {
  struct buffer_head *bh = jh->b_buffer;
  WARN_ON(!buffer_dirty(bh) && !buffer_jbddirty(bh));
  // A buffer sits in at most one checkpoint, as there is a single pair of ring links; it must
  // leave an older one before it is added here.
  BUG_ON(jh->b_checkpoint_tx);
  jh->b_refcount++;
  jh->b_checkpoint_tx = tx;
  cp_ring_insert(&tx->tx_checkpoint_bufs, jh);
}

// Takes tx off the checkpoint ring, if it is on one, and checks that nothing refers to it any
// more. The memory is left to the caller to free.
void jbd2_drop_tx(journal_t *journal, struct jbd2_transaction *tx) {
  if (tx->tx_cp_next) {
    if (journal->j_checkpoint_ring == tx) journal->j_checkpoint_ring = tx->tx_cp_next == tx ? nullptr : tx->tx_cp_next;
    tx->tx_cp_prev->tx_cp_next = tx->tx_cp_next;
    tx->tx_cp_next->tx_cp_prev = tx->tx_cp_prev;
    tx->tx_cp_next = tx->tx_cp_prev = nullptr;
  }
  WARN_ON(tx->tx_state != TXS_DONE);
  WARN_ON(tx->tx_metadata_bufs || tx->tx_forget_bufs || tx->tx_shadow_bufs || tx->tx_checkpoint_bufs ||
          tx->tx_checkpoint_io_bufs);
  WARN_ON(atomic_read(&tx->tx_active_handles));
  WARN_ON(journal->j_running_transaction == tx || journal->j_commit_transaction == tx);
}

void jbd2_append_checkpoint_tx(journal_t *journal, struct jbd2_transaction *tx) {
  struct jbd2_transaction *oldest = journal->j_checkpoint_ring;
  if (!oldest) {
    tx->tx_cp_next = tx->tx_cp_prev = tx;
    journal->j_checkpoint_ring = tx;
    return;
  }
  // The place before the head of a circular ring is its end, so the head stays the oldest
  // transaction, which jbd2_find_log_tail relies on.
  tx->tx_cp_next = oldest;
  tx->tx_cp_prev = oldest->tx_cp_prev;
  oldest->tx_cp_prev->tx_cp_next = tx;
  oldest->tx_cp_prev = tx;
}

// Returns 1 if this was the last buffer and tx has been freed, so a caller walking the rings of tx
// must stop at once. Returns 0 if tx lives on or the buffer was in no checkpoint.
int jbd2_remove_from_checkpoint(struct jbd2_journal_head *jh) {
  struct jbd2_transaction *tx = jh->b_checkpoint_tx;
  if (!tx) return 0;
  journal_t *journal = tx->tx_journal;
  cp_ring_unlink(tx, jh);
  jh->b_checkpoint_tx = nullptr;
  // Drops the reference taken by jbd2_add_to_checkpoint. It may have been the last one, so jh is
  // not used below.
  jbd2_journal_put_journal_head(jh);
  // A transaction whose commit has not reached TXS_DONE stays even with empty rings;
  // jbd2_commit_finish looks at the rings itself when it sets that state.
  if (tx->tx_checkpoint_bufs || tx->tx_checkpoint_io_bufs || tx->tx_state != TXS_DONE) return 0;
  // Until now the field held the tick at which checkpointing began; here it becomes the elapsed
  // time.
  if (tx->tx_checkpoint_stats.cs_chp_time)
    tx->tx_checkpoint_stats.cs_chp_time = jbd2_time_diff(tx->tx_checkpoint_stats.cs_chp_time, (u32)jiffies);
  jbd2_drop_tx(journal, tx);
  kmem_cache_free(jbd2_transaction_cache, tx);
  return 1;
}

// Finds the oldest transaction the log must still keep: the head of the checkpoint ring, else the
// committing one, else the running one. The last has no log blocks yet, so its start is the
// current head. Both outputs are filled in either case; the result says whether they lie beyond
// the recorded tail.
bool jbd2_find_log_tail(journal_t *journal, tid_t *tid, u32 *block) {
  down_read(&journal->j_state_guard);
  spin_lock(&journal->j_lists_guard);
  struct jbd2_transaction *tx;
  if ((tx = journal->j_checkpoint_ring)) {
    *tid = tx->tx_tid;
    *block = tx->tx_log_start;
  } else if ((tx = journal->j_commit_transaction)) {
    *tid = tx->tx_tid;
    *block = tx->tx_log_start;
  } else if ((tx = journal->j_running_transaction)) {
    *tid = tx->tx_tid;
    *block = journal->j_log_head;
  } else {
    *tid = journal->j_next_tid;
    *block = journal->j_log_head;
  }
  spin_unlock(&journal->j_lists_guard);
  bool advance = tid_gt(*tid, journal->j_tail_tid);
  up_read(&journal->j_state_guard);
  return advance;
}

int jbd2_advance_log_tail(journal_t *journal, tid_t tid, u32 block) {
  // The superblock goes first: once the tail moves, new transactions may
  // overwrite the log blocks it frees.
  int err = jbd2_store_log_tail(journal, tid, block, REQ_SYNC_IO | REQ_FUA_WRITE);
  if (err) return err;
  down_write(&journal->j_state_guard);
  // Has to come before j_log_tail changes, since blocks_freed measures from the old tail.
  journal->j_log_free += blocks_freed(journal, block);
  journal->j_tail_tid = tid;
  journal->j_log_tail = block;
  up_write(&journal->j_state_guard);
  return 0;
}

int jbd2_move_log_tail(journal_t *journal, tid_t tid, u32 block) {
  mutex_lock(&journal->j_checkpoint_mutex);
  int err = 0;
  // The caller worked out its numbers before taking the mutex, and another thread may have moved
  // the tail further since. A stale pair is then ignored and 0 returned.
  if (tid_gt(tid, journal->j_tail_tid)) err = jbd2_advance_log_tail(journal, tid, block);
  mutex_unlock(&journal->j_checkpoint_mutex);
  return err;
}

u32 jbd2_log_tail_gain(journal_t *journal, u32 block) { return blocks_freed(journal, block); }

// Returns 0 when the tail moved, 1 when there was nothing to free, or a negative error.
int jbd2_trim_log_tail(journal_t *journal) {
  if (is_journal_aborted(journal)) return -EIO;
  tid_t tid;
  u32 block;
  if (!jbd2_find_log_tail(journal, &tid, &block)) return 1;
  if (WARN_ON(block == 0)) return 1;
  // Blocks written home by earlier checkpoints are durable before the log forgets them.
  if (journal->j_state_flags & JF_BARRIER) blkdev_issue_flush(journal->j_fs_device, GFP_NOFS);
  return jbd2_advance_log_tail(journal, tid, block);
}

// Runs with j_checkpoint_mutex held, though it may drop it for a while. The first loop submits
// dirty buffers and shifts them to the I/O ring, the second waits for them there and removes them.
// After each stretch without j_lists_guard the walk starts over, because the rings may have
// changed.
int jbd2_checkpoint_oldest(journal_t *journal) {
  int result = jbd2_trim_log_tail(journal);
  if (result <= 0) return result;
  result = 0;
  int batch = 0;
  spin_lock(&journal->j_lists_guard);
  struct jbd2_transaction *tx = journal->j_checkpoint_ring;
  tid_t tid = 0;
  if (!tx) goto out;
  tid = tx->tx_tid;
  if (!tx->tx_checkpoint_stats.cs_chp_time) tx->tx_checkpoint_stats.cs_chp_time = (u32)jiffies;

restart:
  if (!still_oldest(journal, tx, tid)) goto out;
  while (tx->tx_checkpoint_bufs) {
    struct jbd2_journal_head *jh = tx->tx_checkpoint_bufs;
    struct buffer_head *bh = jh->b_buffer;
    if (buffer_locked(bh)) {
      get_bh(bh);
      spin_unlock(&journal->j_lists_guard);
      wait_on_buffer(bh);
      __brelse(bh);
      if (batch) flush_batch(journal, &batch);
      spin_lock(&journal->j_lists_guard);
      goto restart;
    }
    if (jh->b_transaction) {
      // A later transaction logged the buffer again: its commit completes this checkpoint.
      tid_t owner = jh->b_transaction->tx_tid;
      tx->tx_checkpoint_stats.cs_forced_to_close++;
      spin_unlock(&journal->j_lists_guard);
      if (journal->j_state_flags & JF_UNMOUNTING)
        printk(KERN_ERR "JBD2: %s: Waiting for Godot: block %llu\n", journal->j_dev_name,
               (unsigned long long)bh->b_blocknr);
      // The batch array belongs to the journal and is covered by the mutex, so it has to be
      // emptied before the mutex is released below.
      if (batch) flush_batch(journal, &batch);
      jbd2_log_start_commit(journal, owner);
      // The commit being waited for may need this mutex itself, in jbd2_move_log_tail or for a
      // JF_FLUSHED log; keeping it here would deadlock.
      mutex_unlock(&journal->j_checkpoint_mutex);
      jbd2_log_wait_commit(journal, owner);
      mutex_lock(&journal->j_checkpoint_mutex);
      spin_lock(&journal->j_lists_guard);
      goto restart;
    }
    // A clean buffer has already been written by someone else, so only the outcome of that write
    // is left to check.
    if (!buffer_dirty(bh)) {
      if (buffer_write_io_error(bh) && !result) result = -EIO;
      if (jbd2_remove_from_checkpoint(jh)) goto out;
      continue;
    }
    get_bh(bh);
    WARN_ON(buffer_jwrite(bh));
    journal->j_checkpoint_batch[batch++] = bh;
    // The move happens before the guard is dropped, so a restarted walk does not meet this buffer
    // again and the second loop will find it.
    cp_ring_unlink(tx, jh);
    cp_ring_insert(&tx->tx_checkpoint_io_bufs, jh);
    tx->tx_checkpoint_stats.cs_written++;
    if (batch == JBD2_NR_BATCH || should_yield()) {
      spin_unlock(&journal->j_lists_guard);
      flush_batch(journal, &batch);
      _cond_resched();
      spin_lock(&journal->j_lists_guard);
      goto restart;
    }
  }
  if (batch) {
    spin_unlock(&journal->j_lists_guard);
    flush_batch(journal, &batch);
    spin_lock(&journal->j_lists_guard);
    goto restart;
  }

restart_io:
  if (!still_oldest(journal, tx, tid)) goto out;
  while (tx->tx_checkpoint_io_bufs) {
    struct jbd2_journal_head *jh = tx->tx_checkpoint_io_bufs;
    struct buffer_head *bh = jh->b_buffer;
    if (buffer_locked(bh)) {
      get_bh(bh);
      spin_unlock(&journal->j_lists_guard);
      wait_on_buffer(bh);
      __brelse(bh);
      spin_lock(&journal->j_lists_guard);
      goto restart_io;
    }
    if (buffer_write_io_error(bh) && !result) result = -EIO;
    if (jbd2_remove_from_checkpoint(jh)) break;
  }

out:
  spin_unlock(&journal->j_lists_guard);
  if (result < 0) {
    // After a failed home write the log may hold the only good copy, so the tail stays where it
    // is.
    jbd2_journal_abort(journal, result);
  } else {
    result = jbd2_trim_log_tail(journal);
  }
  return result < 0 ? result : 0;
}

// Entered and left with j_state_guard held for writing. It returns once a transaction of the
// largest size fits, or when the journal is aborted.
void __jbd2_log_wait_for_space(journal_t *journal) {
  int needed = journal->j_max_tx_blocks;
  while (jbd2_log_space_left(journal) < needed) {
    // jbd2_advance_log_tail takes j_state_guard with the mutex held, so the guard is released
    // before waiting for the mutex and the space is then measured again.
    up_write(&journal->j_state_guard);
    mutex_lock(&journal->j_checkpoint_mutex);
    down_write(&journal->j_state_guard);
    if (is_journal_aborted(journal)) {
      mutex_unlock(&journal->j_checkpoint_mutex);
      return;
    }
    spin_lock(&journal->j_lists_guard);
    int space = jbd2_log_space_left(journal);
    if (space >= needed) {
      spin_unlock(&journal->j_lists_guard);
      mutex_unlock(&journal->j_checkpoint_mutex);
      continue;
    }
    bool checkpoints = journal->j_checkpoint_ring != nullptr;
    tid_t committing = journal->j_commit_transaction ? journal->j_commit_transaction->tx_tid : 0;
    spin_unlock(&journal->j_lists_guard);
    up_write(&journal->j_state_guard);
    if (checkpoints) {
      jbd2_checkpoint_oldest(journal);
    } else if (jbd2_trim_log_tail(journal) == 0) {
      // The tail moved: there is room again.
    } else if (committing) {
      // As in jbd2_checkpoint_oldest, the commit may want the mutex, so it is not held across the
      // wait.
      mutex_unlock(&journal->j_checkpoint_mutex);
      jbd2_log_wait_commit(journal, committing);
      down_write(&journal->j_state_guard);
      continue;
    } else {
      printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space", needed,
             space);
      printk(KERN_ERR "%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space",
             journal->j_dev_name);
      WARN_ON(1);
      jbd2_journal_abort(journal, -EIO);
    }
    down_write(&journal->j_state_guard);
    mutex_unlock(&journal->j_checkpoint_mutex);
  }
}

// Expects j_lists_guard to be held. It only reclaims what is ready and may stop early for a
// reschedule; with destroy set, buffers leave whatever their state.
void jbd2_prune_checkpoints(journal_t *journal, bool destroy) {
  struct jbd2_transaction *tx = journal->j_checkpoint_ring;
  if (!tx) return;
  struct jbd2_transaction *last = tx->tx_cp_prev;
  for (;;) {
    // The next one is taken first: a freed transaction is gone.
    struct jbd2_transaction *next = tx->tx_cp_next;
    bool is_last = tx == last;
    bool freed = false;
    struct jbd2_journal_head **rings[] = {&tx->tx_checkpoint_bufs, &tx->tx_checkpoint_io_bufs};
    for (struct jbd2_journal_head **ring : rings) {
      struct jbd2_journal_head *jh = *ring;
      if (!jh) continue;
      // The end is remembered up front, as removals move the ring's head during the walk.
      struct jbd2_journal_head *stop = jh->b_cp_prev;
      for (;;) {
        struct jbd2_journal_head *following = jh->b_cp_next;
        bool at_end = jh == stop;
        struct buffer_head *bh = jh->b_buffer;
        // The first buffer still in use ends the walk of this ring. One with a write error stays
        // too, so that jbd2_checkpoint_oldest can report it.
        if (!destroy && (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh) || buffer_write_io_error(bh)))
          break;
        if (jbd2_remove_from_checkpoint(jh)) {
          freed = true;
          break;
        }
        if (should_yield()) return;
        if (at_end) break;
        jh = following;
      }
      if (freed) break;
    }
    // If this transaction could not be freed, the log tail cannot pass it, and scanning newer ones
    // is not worth the time.
    if (!freed || is_last || should_yield()) return;
    tx = next;
  }
}

// Repeats because a pass may stop early when a reschedule is due; the guard is released between
// passes.
void jbd2_drop_all_checkpoints(journal_t *journal) {
  for (;;) {
    spin_lock(&journal->j_lists_guard);
    jbd2_prune_checkpoints(journal, true);
    bool empty = journal->j_checkpoint_ring == nullptr;
    spin_unlock(&journal->j_lists_guard);
    if (empty) return;
    _cond_resched();
  }
}
