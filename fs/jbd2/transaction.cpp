// Transactions and handles: a handle reserves credits (log blocks) in the
// running transaction, which every handle starting while it is open joins;
// starting, extending, restarting and stopping handles, reserved handles,
// the update barrier, synchronous stops with commit batching and triggers.
#include "jbd2_internal.h"

#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"

namespace {

// Counts the log blocks that tasks may use in one shared running transaction. A start builds a
// handle, and attach_handle loops until the handle is counted in, installing a transaction when
// there is none and sleeping while the current one is closed or full, the log is short of space or
// a barrier is up. Joining happens with the state lock held for reading; installing a transaction
// needs it for writing. Stop and restart both go through detach_handle, which returns unused
// credits and wakes those waiting for the last handle to leave. Reserved credits are charged up
// front, so their handle can join later without asking for room.
int revoke_blocks(const journal_t *journal, int revokes) {
  int rr = journal->j_revokes_per_block > 0 ? journal->j_revokes_per_block : 1;
  return revokes > 0 ? (revokes + rr - 1) / rr : 0;
}

// The commit block plus the descriptor blocks a full transaction needs.
int descriptor_reserve(const journal_t *journal) {
  // Rounds up: with j_max_tx_blocks at 1000 and 100 tags to a block this gives 1 + 1099 / 100 =
  // 11. A tag count below one is raised to one to keep the division valid.
  int tags = jbd2_tags_per_block(journal);
  if (tags < 1) tags = 1;
  return 1 + (journal->j_max_tx_blocks + tags - 1) / tags;
}

// The zeroed record starts without transaction or reserve and with its flags clear. h_nesting
// starts at 1, so a stop without nested starts ends the handle. Callers must check for null.
handle_t *new_handle(int credits) {
  handle_t *handle = (handle_t *)kmem_cache_zalloc(jbd2_handle_cache, GFP_NOFS);
  if (!handle) return nullptr;
  handle->h_credits = credits;
  handle->h_nesting = 1;
  return handle;
}

void free_handle(handle_t *handle) { kmem_cache_free(jbd2_handle_cache, handle); }

// A handle without a transaction, as a failed restart leaves it, counts as aborted. Testing h_tx
// first also keeps the last test from reading through a null pointer.
bool handle_or_journal_aborted(const handle_t *handle) {
  return handle->h_is_aborted || !handle->h_tx || is_journal_aborted(handle->h_tx->tx_journal);
}

// While the flag is set, the task's allocations do not re-enter the filesystem, which could end up
// waiting for the transaction this handle holds open. The earlier state of the flag is kept, so a
// task that already had it set still has it after the handle ends.
void save_nofs(handle_t *handle) {
  struct task_struct *task = current_task;
  handle->h_saved_nofs = task->flags & PF_MEMALLOC_NOFS;
  task->flags |= PF_MEMALLOC_NOFS;
}

// Changes this one bit and leaves the other task flags as they are now. A second call gives the
// same result, which jbd2_journal_stop needs after a failed restart, where detach_handle has
// already restored the flag.
void restore_nofs(const handle_t *handle) {
  struct task_struct *task = current_task;
  task->flags = (task->flags & ~PF_MEMALLOC_NOFS) | (handle->h_saved_nofs & PF_MEMALLOC_NOFS);
}

// Installs a new running transaction (state lock held as writer).
void install_transaction(journal_t *journal, struct jbd2_transaction *tx) {
  unsigned long now = jiffies;
  tx->tx_journal = journal;
  tx->tx_state = TXS_OPEN;
  tx->tx_start_time_ns = ktime_get();
  tx->tx_tid = journal->j_next_tid++;
  tx->tx_expiry_tick = (u32)(now + journal->j_commit_interval_ticks);
  spin_lock_init(&tx->tx_handle_guard);
  atomic_set(&tx->tx_active_handles, 0);
  // The count does not begin at zero: descriptor blocks and the credits of handles still in
  // reserve are charged at once. With 11 descriptor blocks and 40 reserved credits a new
  // transaction opens at 51.
  atomic_set(&tx->tx_credits_outstanding, descriptor_reserve(journal) + atomic_read(&journal->j_reserved_credit_count));
  atomic_set(&tx->tx_revokes_outstanding, 0);
  atomic_set(&tx->tx_handle_total, 0);
  INIT_LIST_HEAD(&tx->tx_inodes);
  INIT_LIST_HEAD(&tx->tx_private);
  tx->tx_longest_wait = 0;
  tx->tx_start_tick = (u32)now;
  tx->tx_request_tick = 0;
  journal->j_running_transaction = tx;
  if (journal->j_commit_timer_rec.callback)
    mod_timer(&journal->j_commit_timer_rec, round_jiffies_up(tx->tx_expiry_tick));
}

// Sleeps once until the closing transaction unlocks, asking for its commit
// first; drops the state lock held for reading.
void wait_transaction_locked(journal_t *journal) {
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  // The task queues itself before it drops the state lock, so a wake-up that comes between the
  // unlock and schedule() is not lost.
  prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
  struct jbd2_transaction *tx = journal->j_running_transaction;
  tid_t tid = tx ? tx->tx_tid : 0;
  // A commit is requested here just when no request for this id or a later one is recorded. The id
  // is copied under the lock because tx must not be used once the lock is gone.
  bool request = tx && tid_gt(tid, journal->j_requested_tid);
  up_read(&journal->j_state_guard);
  if (request) jbd2_log_start_commit(journal, tid);
  schedule();
  finish_wait(&journal->j_wait_transaction_locked, &wait);
}

// Adds the handle's credits (and its reserve's) to the running transaction,
// state lock held for reading.  1: it had to wait, the lock is dropped and
// the caller starts over; 0: added, the lock still held.
int add_credits(journal_t *journal, handle_t *handle, int rsv) {
  struct jbd2_transaction *tx = journal->j_running_transaction;
  int max = journal->j_max_tx_blocks;
  int total = handle->h_credits + rsv;
  if (tx->tx_state != TXS_OPEN) {
    WARN_ON_ONCE(tx->tx_state >= TXS_FLUSHING_DATA);
    wait_transaction_locked(journal);
    return 1;
  }
  // Adds first and takes back on overflow, so tasks joining in parallel cannot both claim the last
  // room. With max 1000 and 950 outstanding, a total of 60 gives 1010 and is undone.
  if (atomic_add_return(total, &tx->tx_credits_outstanding) > max) {
    atomic_sub(total, &tx->tx_credits_outstanding);
    // Reserved credits waiting for their handles count into every transaction.
    if (atomic_read(&journal->j_reserved_credit_count) + total > max) {
      // Here the reserve alone leaves too little room, so a fresh transaction would be just as
      // full and a commit would not help. The task waits for reserved credits to be used or given
      // back instead.
      up_read(&journal->j_state_guard);
      wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credit_count) + total <= max);
      return 1;
    }
    wait_transaction_locked(journal);
    return 1;
  }
  // The transaction may grow to max blocks, so the log must have room for that many and not just
  // for this handle. The read lock has to be dropped to take the write lock, and the space is
  // tested again because another task may have made room in between.
  if (jbd2_log_space_left(journal) < max) {
    atomic_sub(total, &tx->tx_credits_outstanding);
    up_read(&journal->j_state_guard);
    down_write(&journal->j_state_guard);
    if (jbd2_log_space_left(journal) < max) __jbd2_log_wait_for_space(journal);
    up_write(&journal->j_state_guard);
    return 1;
  }
  // Reserves may take up at most half a transaction. With max 1000 and 480 already reserved,
  // another 30 gives 510, which is over 500, so both counts are put back and the task waits.
  if (rsv > 0 && atomic_add_return(rsv, &journal->j_reserved_credit_count) > max / 2) {
    atomic_sub(rsv, &journal->j_reserved_credit_count);
    atomic_sub(total, &tx->tx_credits_outstanding);
    // A waiter may have read the count during the short overshoot and gone back to sleep, so it is
    // woken to look again.
    wake_up(&journal->j_wait_reserved);
    up_read(&journal->j_state_guard);
    wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credit_count) + rsv <= max / 2);
    return 1;
  }
  return 0;
}

// Attaches the handle to the running transaction, making one when none
// runs: 0, -EROFS for an aborted journal or an unacknowledged error,
// -ENOSPC for a request that can never fit, -ENOMEM.
int attach_handle(journal_t *journal, handle_t *handle, gfp_t gfp) {
  int rsv = handle->h_reserve ? handle->h_reserve->h_credits : 0;
  int max = journal->j_max_tx_blocks;
  // These limits must be checked before the loop: a request above them would fail the same tests
  // in add_credits on each pass and wait without end.
  if (rsv > max / 2 || handle->h_credits + rsv > max) {
    printk(KERN_ERR "JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current_task->comm,
           handle->h_credits, rsv, max);
    WARN_ON(1);
    return -ENOSPC;
  }
  struct jbd2_transaction *new_tx = nullptr;
  for (;;) {
    // Allocates before taking the lock, since the allocation may sleep. The spare is kept from
    // pass to pass and freed at the end if another task installed its own first.
    if (!journal->j_running_transaction && !new_tx) {
      // Without a way back into the filesystem the allocation may not fail.
      gfp_t mode = (gfp & __GFP_FS) ? gfp : gfp | __GFP_NOFAIL;
      new_tx = (struct jbd2_transaction *)kmem_cache_zalloc(jbd2_transaction_cache, mode);
      if (!new_tx) return -ENOMEM;
    }
    down_read(&journal->j_state_guard);
    if (is_journal_aborted(journal) || (journal->j_error && !(journal->j_state_flags & JF_ERROR_ACKED))) {
      up_read(&journal->j_state_guard);
      if (new_tx) kmem_cache_free(jbd2_transaction_cache, new_tx);
      return -EROFS;
    }
    // Reserved handles pass the barrier. jbd2_journal_lock_updates waits for the reserve to drain,
    // so holding them back here would leave both sides waiting for each other.
    if (!handle->h_is_reserved && journal->j_barrier_depth) {
      up_read(&journal->j_state_guard);
      wait_event(journal->j_wait_transaction_locked, !READ_ONCE(journal->j_barrier_depth));
      continue;
    }
    if (!journal->j_running_transaction) {
      up_read(&journal->j_state_guard);
      if (!new_tx) continue;
      down_write(&journal->j_state_guard);
      // Both conditions are tested again because the lock was free for a moment: another task may
      // have installed a transaction or raised the barrier. Either way the loop starts over and
      // joins through the normal checks.
      if (!journal->j_running_transaction && (handle->h_is_reserved || !journal->j_barrier_depth)) {
        install_transaction(journal, new_tx);
        new_tx = nullptr;
      }
      up_write(&journal->j_state_guard);
      continue;
    }
    struct jbd2_transaction *tx = journal->j_running_transaction;
    if (!handle->h_is_reserved) {
      // A nonzero result means that the lock is gone, so the abort, barrier and transaction checks
      // must all be repeated.
      if (add_credits(journal, handle, rsv)) continue;
    } else {
      // A reserved handle's credits are in the transaction already, unless it is being switched out.
      if (tx->tx_state == TXS_SWITCHING) {
        struct wait_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
        up_read(&journal->j_state_guard);
        schedule();
        finish_wait(&journal->j_wait_transaction_locked, &wait);
        continue;
      }
      // The credits leave the journal-wide reserve but stay in the transaction's count, which has
      // included them since they were reserved or since the transaction was installed.
      atomic_sub(handle->h_credits, &journal->j_reserved_credit_count);
      wake_up(&journal->j_wait_reserved);
      handle->h_is_reserved = 0;
    }
    handle->h_tx = tx;
    handle->h_asked_credits = (u32)handle->h_credits;
    handle->h_revokes_asked = handle->h_revokes_left;
    handle->h_start_tick = (u32)jiffies;
    // Counted before the state lock is let go. jbd2_journal_lock_updates depends on this: once it
    // has raised the barrier under the write lock, an unreserved handle either shows in this count
    // or will meet the barrier.
    atomic_inc(&tx->tx_active_handles);
    atomic_inc(&tx->tx_handle_total);
    current_task->journal_info = handle;
    save_nofs(handle);
    up_read(&journal->j_state_guard);
    break;
  }
  if (new_tx) kmem_cache_free(jbd2_transaction_cache, new_tx);
  return 0;
}

// Gives a reserved handle's credits back to the journal (and to the
// running transaction, which counted them).
void release_reserve(journal_t *journal, handle_t *rsv) {
  atomic_sub(rsv->h_credits, &journal->j_reserved_credit_count);
  wake_up(&journal->j_wait_reserved);
}

// Takes the handle out of its transaction: unused credits go back, revoke
// blocks the handle added stay accounted.
void detach_handle(handle_t *handle) {
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  int revokes = handle->h_revokes_asked - handle->h_revokes_left;
  // Charges revoke blocks by the transaction's running total, so handles share partly filled
  // blocks. With 100 records to a block, 50 recorded before and 120 used by this handle, the total
  // goes from 50 to 170, or from 1 block to 2. One credit is held back from the refund below and
  // stays charged to the transaction.
  if (revokes > 0) {
    WARN_ON_ONCE(revoke_blocks(journal, revokes) > handle->h_credits);
    int total = atomic_add_return(revokes, &tx->tx_revokes_outstanding);
    handle->h_credits -= revoke_blocks(journal, total) - revoke_blocks(journal, total - revokes);
  }
  atomic_sub(handle->h_credits, &tx->tx_credits_outstanding);
  // A reserve still hanging on the handle is given back along with it. A caller that wants to
  // start it later must have taken it off h_reserve before the stop.
  if (handle->h_reserve) {
    release_reserve(journal, handle->h_reserve);
    atomic_sub(handle->h_reserve->h_credits, &tx->tx_credits_outstanding);
  }
  if (atomic_dec_and_test(&tx->tx_active_handles)) wake_up(&journal->j_wait_updates);
  current_task->journal_info = nullptr;
  restore_nofs(handle);
}

void free_handle_and_reserve(handle_t *handle) {
  if (handle->h_reserve) free_handle(handle->h_reserve);
  free_handle(handle);
}

}  // namespace

// Space counts as free only after 32 blocks and the credits of the committing transaction are set
// aside. With 1000 blocks free and 300 credits still committing, 668 are left; a negative result
// is reported as 0.
int jbd2_log_space_left(journal_t *journal) {
  long left = (long)journal->j_log_free - 32;
  if (journal->j_commit_transaction) left -= atomic_read(&journal->j_commit_transaction->tx_credits_outstanding);
  return left > 0 ? (int)left : 0;
}

// Leaves out the credits set aside for revoke blocks, so the result is what remains for ordinary
// buffers. The handle must be attached, since h_tx is read without a test.
int jbd2_handle_buffer_credits(const handle_t *handle) {
  return handle->h_credits - revoke_blocks(handle->h_tx->tx_journal, handle->h_revokes_asked);
}

handle_t *journal_current_handle(void) { return (handle_t *)current_task->journal_info; }

bool is_handle_aborted(const handle_t *handle) { return handle_or_journal_aborted(handle); }

// A task that already has a handle gets the same one back with its nesting raised. The sizes asked
// for are ignored then, so the outermost start must ask for enough, and each start needs its own
// stop. Failures come back as error pointers, not as null.
handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp,
                              unsigned int type, unsigned int line_no) {
  if (!journal) return (handle_t *)ERR_PTR(-EROFS);
  handle_t *handle = journal_current_handle();
  if (handle) {
    WARN_ON(handle->h_tx && handle->h_tx->tx_journal != journal);
    handle->h_nesting++;
    return handle;
  }
  handle = new_handle(nblocks + revoke_blocks(journal, revoke_records));
  if (!handle) return (handle_t *)ERR_PTR(-ENOMEM);
  handle->h_revokes_left = handle->h_revokes_asked = revoke_records;
  if (rsv_blocks > 0) {
    handle_t *rsv = new_handle(rsv_blocks);
    if (!rsv) {
      free_handle(handle);
      return (handle_t *)ERR_PTR(-ENOMEM);
    }
    rsv->h_is_reserved = 1;
    rsv->h_journal = journal;
    handle->h_reserve = rsv;
  }
  int err = attach_handle(journal, handle, gfp);
  if (err) {
    // attach_handle has undone its counting by the time it reports an error, so freeing the two
    // records is enough.
    free_handle_and_reserve(handle);
    return (handle_t *)ERR_PTR(err);
  }
  handle->h_type = type & 0xff;
  handle->h_line_no = line_no & 0xffff;
  return handle;
}

handle_t *jbd2_journal_start(journal_t *journal, int nblocks) {
  return jbd2__journal_start(journal, nblocks, 0, 0, GFP_NOFS, 0, 0);
}

// Gives up a reserved handle that was not started. Its credits are taken from the journal-wide
// reserve and from the running transaction, if there is one, and the record is freed.
void jbd2_journal_free_reserved(handle_t *handle) {
  journal_t *journal = handle->h_journal;
  release_reserve(journal, handle);
  down_read(&journal->j_state_guard);
  if (journal->j_running_transaction)
    atomic_sub(handle->h_credits, &journal->j_running_transaction->tx_credits_outstanding);
  up_read(&journal->j_state_guard);
  free_handle(handle);
}

// Turns a reserved handle into an ordinary open one. The task must not have another handle open.
// If that rule is broken or attaching fails, the reserve is given back and the record freed, so
// the caller must not use the handle again.
int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no) {
  journal_t *journal = handle->h_journal;
  if (WARN_ON(!handle->h_is_reserved)) {
    jbd2_journal_stop(handle);
    return -EIO;
  }
  if (WARN_ON(journal_current_handle())) {
    jbd2_journal_free_reserved(handle);
    return -EIO;
  }
  handle->h_tx = nullptr;
  int err = attach_handle(journal, handle, GFP_NOFS);
  if (err) {
    handle->h_journal = journal;
    jbd2_journal_free_reserved(handle);
    return err;
  }
  handle->h_type = type & 0xff;
  handle->h_line_no = line_no & 0xffff;
  return 0;
}

// Returns 0 when the credits were added, 1 when the transaction is closed or full, and -EROFS
// after an abort. It does not wait for room, because the caller's own open handle holds up the
// commit that would make it. After a 1 the caller can restart instead.
int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records) {
  if (handle_or_journal_aborted(handle)) return -EROFS;
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  down_read(&journal->j_state_guard);
  int result = 1;
  if (tx->tx_state == TXS_OPEN) {
    // Adds just the revoke blocks that the larger request newly needs. With 100 records to a block
    // and 150 asked for, 40 more still fit in 2 blocks and cost nothing, while 60 more make it 3
    // and cost one credit.
    nblocks += revoke_blocks(journal, handle->h_revokes_asked + revoke_records) -
               revoke_blocks(journal, handle->h_revokes_asked);
    if (atomic_add_return(nblocks, &tx->tx_credits_outstanding) > journal->j_max_tx_blocks) {
      atomic_sub(nblocks, &tx->tx_credits_outstanding);
    } else {
      handle->h_credits += nblocks;
      handle->h_asked_credits += (u32)nblocks;
      handle->h_revokes_left += revoke_records;
      handle->h_revokes_asked += revoke_records;
      result = 0;
    }
  }
  up_read(&journal->j_state_guard);
  return result;
}

// Moves the handle to a transaction with fresh credits, so work done before and after the call may
// commit separately. An aborted handle returns 0 unchanged. If attaching fails, h_tx stays null
// and the caller must still stop the handle. A reserve is given back by detach_handle and counted
// again by attach_handle.
int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp) {
  if (handle_or_journal_aborted(handle)) return 0;
  struct jbd2_transaction *tx = handle->h_tx;
  journal_t *journal = tx->tx_journal;
  tid_t tid = tx->tx_tid;
  detach_handle(handle);
  handle->h_tx = nullptr;
  if (tid_gt(tid, READ_ONCE(journal->j_requested_tid))) jbd2_log_start_commit(journal, tid);
  handle->h_credits = nblocks + revoke_blocks(journal, revoke_records);
  handle->h_revokes_left = revoke_records;
  return attach_handle(journal, handle, gfp);
}

int jbd2_journal_restart(handle_t *handle, int nblocks) { return jbd2__journal_restart(handle, nblocks, 0, GFP_NOFS); }

int jbd2_journal_stop(handle_t *handle) {
  struct jbd2_transaction *tx = handle->h_tx;
  // An inner stop gives nothing back and just reports an abort; the credits stay with the handle
  // until the outermost stop.
  if (--handle->h_nesting > 0) return handle_or_journal_aborted(handle) ? -EIO : 0;
  if (!tx) {
    // A restart whose attach failed left the handle detached.
    restore_nofs(handle);
    free_handle_and_reserve(handle);
    return 0;
  }
  journal_t *journal = tx->tx_journal;
  int err = handle_or_journal_aborted(handle) ? -EIO : 0;
  // The id is copied now because the wait below runs after detach_handle, when this handle no
  // longer keeps the transaction in place.
  tid_t tid = tx->tx_tid;
  struct task_struct *task = current_task;

  // A synchronous stop waits a little for other tasks to join the commit,
  // unless the same task stops synchronous handles one after another.
  if (handle->h_is_sync && journal->j_last_sync_pid != task->thread_id && journal->j_max_batch_us) {
    journal->j_last_sync_pid = task->thread_id;
    u64 commit_ns = journal->j_avg_commit_ns;
    u64 lo = 1000ull * journal->j_min_batch_us, hi = 1000ull * journal->j_max_batch_us;
    // The average commit time, held between the two limits, sets both the age test and the length
    // of the sleep. With an average of 200 us and limits of 1000 and 15000 us it becomes 1 ms: a
    // transaction 0.4 ms old gets a sleep of 1 ms, one 2 ms old gets none.
    if (commit_ns < lo) commit_ns = lo;
    if (commit_ns > hi) commit_ns = hi;
    s64 now = ktime_get();
    if ((u64)(now - tx->tx_start_time_ns) < commit_ns) {
      s64 expires = now + (s64)commit_ns;
      // The state must be set before the call, since a task still marked running would return from
      // schedule_hrtimeout at once.
      __set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_hrtimeout(&expires, HRT_ABS);
    }
  }
  if (handle->h_is_sync) tx->tx_sync_commit = 1;
  bool wait_for_commit = false;
  if (handle->h_is_sync || time_after_eq(jiffies, (unsigned long)tx->tx_expiry_tick)) {
    jbd2_log_start_commit(journal, tid);
    // A task reclaiming memory must not wait for the commit it may be holding up.
    if (handle->h_is_sync && !(task->flags & PF_MEMALLOC)) wait_for_commit = true;
  }
  // Must come before the wait: the commit needs the active handles to finish, so a task waiting
  // while still counted would wait for itself.
  detach_handle(handle);
  if (wait_for_commit) err = jbd2_log_wait_commit(journal, tid);
  free_handle_and_reserve(handle);
  return err;
}

// Returns once no handle is active and new ones are held back. The caller must not have a handle
// open itself, as the wait for active handles would then not end.
void jbd2_journal_lock_updates(journal_t *journal) {
  down_write(&journal->j_state_guard);
  journal->j_barrier_depth++;
  up_write(&journal->j_state_guard);
  // The reserve has to drain before the active handles are counted, because a reserved handle may
  // still join after the barrier is up.
  wait_event(journal->j_wait_reserved, !atomic_read(&journal->j_reserved_credit_count));
  for (;;) {
    struct jbd2_transaction *tx = READ_ONCE(journal->j_running_transaction);
    if (!tx || !atomic_read(&tx->tx_active_handles)) break;
    // The wait also ends when the running transaction changes; the loop then picks up the current
    // one and checks its handles.
    wait_event(journal->j_wait_updates,
               journal->j_running_transaction != tx || !atomic_read(&tx->tx_active_handles));
  }
  mutex_lock(&journal->j_barrier);
}

// Lowers the depth before waking the tasks held in attach_handle, which test it again. If another
// barrier is still pending, the depth stays above zero and they sleep on.
void jbd2_journal_unlock_updates(journal_t *journal) {
  if (WARN_ON(journal->j_barrier_depth <= 0)) return;
  mutex_unlock(&journal->j_barrier);
  down_write(&journal->j_state_guard);
  journal->j_barrier_depth--;
  up_write(&journal->j_state_guard);
  wake_up(&journal->j_wait_transaction_locked);
}

// The set is stored by pointer, so it must stay valid for as long as the journal head may use it.
// The head is held just for the assignment.
void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_trigger_set *type) {
  struct jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
  if (WARN_ON(!jh)) return;
  jh->b_trigger_set = type;
  jbd2_journal_put_journal_head(jh);
}
