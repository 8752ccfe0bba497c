// The journal's commit thread "jbd2/%s" with its commit timer, and the
// calls that request, force and wait for commits.
#include "jbd2_internal.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"

// Runs one commit thread per journal and lets other tasks request, force and await commits by
// transaction id. Requesters set j_requested_tid under j_state_guard and wake j_wait_commit; the
// thread commits while that differs from j_committed_tid, and waiters sleep on j_wait_done_commit.
// The same queue announces the thread's start and exit through j_thread. The timer must be
// initialised before the thread starts, because the thread deletes it.
u32 jbd2_time_diff(u32 a, u32 b) { return b >= a ? b - a : b + (0x3FFFFFFEu - a); }

static void commit_timeout(struct wheel_timer *timer) {
  journal_t *journal = container_of(timer, journal_t, j_commit_timer_rec);
  // The timer only wakes the thread, which decides for itself, under the state lock, whether the
  // transaction has expired.
  if (journal->j_thread) wake_up_process(journal->j_thread);
}

void jbd2_commit_timer_init(journal_t *journal) {
  init_timer_key(&journal->j_commit_timer_rec, commit_timeout, 0, "jbd2_commit_timer", nullptr);
}

static bool running_expired(const journal_t *journal) {
  const struct jbd2_transaction *tx = journal->j_running_transaction;
  return tx && time_after_eq(jiffies, (unsigned long)tx->tx_expiry_tick);
}

static int jbd2_commit_thread(void *data) {
  journal_t *journal = (journal_t *)data;
  // Memory reclaim for this task must not re-enter the filesystem, where it could wait for the
  // commit this thread has to finish.
  current_task->flags |= PF_MEMALLOC_NOFS;
  journal->j_thread = current_task;
  wake_up_all(&journal->j_wait_done_commit);
  down_write(&journal->j_state_guard);
  while (!(journal->j_state_flags & JF_UNMOUNTING)) {
    // The lock is dropped for the commit and both ids are read again afterwards, so a request made
    // meanwhile is served before sleeping.
    if (journal->j_committed_tid != journal->j_requested_tid) {
      up_write(&journal->j_state_guard);
      del_timer(&journal->j_commit_timer_rec);
      jbd2_journal_commit_transaction(journal);
      down_write(&journal->j_state_guard);
      continue;
    }
    wake_up_all(&journal->j_wait_done_commit);
    struct wait_entry w;
    init_wait_entry(&w, 0);
    // Queueing comes before the last check, so a wake-up sent after that check makes the task
    // runnable again instead of being lost.
    prepare_to_wait(&journal->j_wait_commit, &w, TASK_INTERRUPTIBLE);
    bool sleep = journal->j_committed_tid == journal->j_requested_tid && !running_expired(journal) &&
                 !(journal->j_state_flags & JF_UNMOUNTING);
    up_write(&journal->j_state_guard);
    if (sleep) schedule();
    finish_wait(&journal->j_wait_commit, &w);
    down_write(&journal->j_state_guard);
    // Turns expiry into an ordinary request: with 7 committed and requested and transaction 8
    // expired, requested becomes 8 and the next pass commits.
    if (running_expired(journal)) journal->j_requested_tid = journal->j_running_transaction->tx_tid;
  }
  up_write(&journal->j_state_guard);
  del_timer(&journal->j_commit_timer_rec);
  journal->j_thread = nullptr;
  wake_up_all(&journal->j_wait_done_commit);
  return 0;
}

int jbd2_start_commit_thread(journal_t *journal) {
  struct task_struct *t = kthread_run(jbd2_commit_thread, journal, "jbd2/%s", journal->j_dev_name);
  if (IS_ERR(t)) return (int)PTR_ERR(t);
  // Without this wait, a stop right after the start could find j_thread null and return while the
  // thread still runs.
  wait_event(journal->j_wait_done_commit, journal->j_thread != nullptr);
  return 0;
}

void jbd2_stop_commit_thread(journal_t *journal) {
  down_write(&journal->j_state_guard);
  journal->j_state_flags |= JF_UNMOUNTING;
  while (journal->j_thread) {
    wake_up(&journal->j_wait_commit);
    // The thread needs this lock as writer to leave its loop, so keeping it across the wait would
    // deadlock.
    up_write(&journal->j_state_guard);
    wait_event(journal->j_wait_done_commit, journal->j_thread == nullptr);
    down_write(&journal->j_state_guard);
  }
  up_write(&journal->j_state_guard);
}

// Under the state lock as writer.
static int log_start_commit_locked(journal_t *journal, tid_t target) {
  // Only a new request returns 1. With 7 requested and 8 running, target 8 is stored and returns
  // 1, and a repeat returns 0; target 6 is older and quietly returns 0; target 9 matches nothing
  // and warns, once for all journals.
  if (journal->j_requested_tid == target) return 0;
  struct jbd2_transaction *tx = journal->j_running_transaction;
  if (tx && tx->tx_tid == target) {
    journal->j_requested_tid = target;
    tx->tx_request_tick = (u32)jiffies;
    wake_up(&journal->j_wait_commit);
    return 1;
  }
  if (!tid_geq(journal->j_requested_tid, target)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "JBD2: bad log_start_commit: %u %u %u %u\n", journal->j_requested_tid,
             journal->j_committed_tid, target, tx ? tx->tx_tid : 0);
    }
  }
  return 0;
}

int jbd2_log_start_commit(journal_t *journal, tid_t target) {
  down_write(&journal->j_state_guard);
  int ret = log_start_commit_locked(journal, target);
  up_write(&journal->j_state_guard);
  return ret;
}

// Makes no request itself: if none was made and the transaction has not expired, the thread woken
// here sleeps again.
int jbd2_log_wait_commit(journal_t *journal, tid_t tid) {
  down_read(&journal->j_state_guard);
  while (tid_gt(tid, journal->j_committed_tid)) {
    wake_up(&journal->j_wait_commit);
    up_read(&journal->j_state_guard);
    wait_event(journal->j_wait_done_commit, !tid_gt(tid, journal->j_committed_tid));
    down_read(&journal->j_state_guard);
  }
  up_read(&journal->j_state_guard);
  return is_journal_aborted(journal) ? -EIO : 0;
}

static bool task_holds_handle() { return journal_current_handle() != nullptr; }

// The transaction a forced commit waits for: the running one when the
// caller holds no handle (its commit requested), else the committing one.
static bool force_target(journal_t *journal, bool may_take_running, tid_t *tid) {
  down_write(&journal->j_state_guard);
  struct jbd2_transaction *tx = nullptr;
  // A commit first drains the transaction's handles, so a caller that holds one would be waiting
  // for itself.
  if (journal->j_running_transaction && may_take_running) {
    tx = journal->j_running_transaction;
    if (tid_gt(tx->tx_tid, journal->j_requested_tid)) log_start_commit_locked(journal, tx->tx_tid);
  } else if (journal->j_commit_transaction) {
    tx = journal->j_commit_transaction;
  }
  if (tx) *tid = tx->tx_tid;
  up_write(&journal->j_state_guard);
  return tx != nullptr;
}

int jbd2_journal_force_commit(journal_t *journal) {
  tid_t tid;
  if (!force_target(journal, !task_holds_handle(), &tid)) return 0;
  return jbd2_log_wait_commit(journal, tid);
}

int jbd2_journal_force_commit_nested(journal_t *journal) {
  tid_t tid;
  if (!force_target(journal, !task_holds_handle(), &tid)) return 0;
  // 1 means the wait ended with the journal not aborted; 0 covers both nothing to wait for and
  // -EIO.
  return jbd2_log_wait_commit(journal, tid) == 0;
}

int jbd2_complete_transaction(journal_t *journal, tid_t tid) {
  down_write(&journal->j_state_guard);
  bool wait = false;
  if (journal->j_running_transaction && journal->j_running_transaction->tx_tid == tid) {
    if (journal->j_requested_tid != tid) log_start_commit_locked(journal, tid);
    wait = true;
  } else if (journal->j_commit_transaction && journal->j_commit_transaction->tx_tid == tid) {
    wait = true;
  }
  up_write(&journal->j_state_guard);
  return wait ? jbd2_log_wait_commit(journal, tid) : 0;
}

int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid) {
  down_write(&journal->j_state_guard);
  int ret = 0;
  if (journal->j_running_transaction) {
    tid_t tid = journal->j_running_transaction->tx_tid;
    log_start_commit_locked(journal, tid);
    if (ptid) *ptid = tid;
    ret = 1;
  } else if (journal->j_commit_transaction) {
    if (ptid) *ptid = journal->j_commit_transaction->tx_tid;
    ret = 1;
  }
  up_write(&journal->j_state_guard);
  return ret;
}

int jbd2_transaction_committed(journal_t *journal, tid_t tid) {
  down_read(&journal->j_state_guard);
  // Answers by absence: any id neither running nor committing counts as committed, even one not
  // yet handed out.
  int ret = 1;
  if (journal->j_running_transaction && journal->j_running_transaction->tx_tid == tid) ret = 0;
  if (journal->j_commit_transaction && journal->j_commit_transaction->tx_tid == tid) ret = 0;
  up_read(&journal->j_state_guard);
  return ret;
}

int jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid) {
  if (!(journal->j_state_flags & JF_BARRIER)) return 0;
  down_read(&journal->j_state_guard);
  int ret = 0;
  if (tid_gt(tid, journal->j_committed_tid)) {
    struct jbd2_transaction *tx = journal->j_commit_transaction;
    if (!tx || tx->tx_tid != tid) {
      ret = 1;
    } else if (journal->j_fs_device != journal->j_device) {
      // The state comparisons rely on the TXS_ values rising in commit order; once the phase is
      // reached, no later flush can be counted on.
      ret = tx->tx_data_flush_needed && tx->tx_state < TXS_WAIT_DATA_FLUSH;
    } else {
      ret = tx->tx_state < TXS_WAIT_LOG_IO;
    }
  }
  up_read(&journal->j_state_guard);
  return ret;
}
