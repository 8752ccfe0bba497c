// Wait queues and simple wait queues.  Every list change runs with
// interrupts disabled, which is the queue lock on one processor.
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/wait.h"
#include "sched_internal.h"

// Puts tasks to sleep on a queue and wakes them through a callback stored in each entry. A waiter
// links its entry and sets its task state with a prepare function, tests its condition, sleeps,
// and ends with the matching finish function. A waker walks the list and lets the callbacks decide
// whether a wake counts. The add and prepare functions put non-exclusive entries at the head and
// exclusive ones at the tail, so a limited wake reaches the former first. The simple queues have
// no callbacks or flags and wake in arrival order.
void __init_waitqueue_head(struct wait_queue_head *wq, const char *name, void *key) { INIT_LIST_HEAD(&wq->head); }

int default_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  return try_wake_up((struct task_struct *)entry->waiter, mode, wake_flags);
}

int autoremove_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  int ret = default_wake_function(entry, mode, wake_flags, key);
  // Unlinks only after a successful wake. On 0 the entry stays queued for a later wake, and
  // wake_walk does not count it against its exclusive limit.
  if (ret) list_del_init(&entry->link);
  return ret;
}

int woken_wake_function(struct wait_entry *entry, unsigned int mode, int wake_flags, void *key) {
  // Works with the barrier in wait_woken's set_current_state: either the waiter sees WOKEN and
  // skips its sleep, or try_wake_up sees the sleeping state. The flag must therefore be set before
  // the wake.
  __sync_synchronize();
  entry->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(entry, mode, wake_flags, key);
}

void init_wait_entry(struct wait_entry *entry, unsigned int flags) {
  entry->flags = flags;
  entry->waiter = current_task;
  entry->wake_fn = autoremove_wake_function;
  // A self-linked entry means "not queued"; the prepare functions and finish_wait rely on this.
  INIT_LIST_HEAD(&entry->link);
}

void add_wait_queue(struct wait_queue_head *wq, struct wait_entry *entry) {
  unsigned long flags;
  local_irq_save(flags);
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  list_add(&entry->link, &wq->head);
  local_irq_restore(flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq, struct wait_entry *entry) {
  unsigned long flags;
  local_irq_save(flags);
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  list_add_tail(&entry->link, &wq->head);
  local_irq_restore(flags);
}

void remove_wait_queue(struct wait_queue_head *wq, struct wait_entry *entry) {
  unsigned long flags;
  local_irq_save(flags);
  // list_del does not leave the entry self-linked, so initialise the link again before passing the
  // entry to a prepare function.
  list_del(&entry->link);
  local_irq_restore(flags);
}

void prepare_to_wait(struct wait_queue_head *wq, struct wait_entry *entry, long state) {
  unsigned long flags;
  local_irq_save(flags);
  entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  // A waiter calls this again on each round of its loop. The test avoids linking an entry twice,
  // and links it again if autoremove_wake_function took it off.
  if (list_empty(&entry->link)) list_add(&entry->link, &wq->head);
  // Set after linking and before the caller tests its condition, so a wake that comes after that
  // test makes the task runnable again instead of being missed.
  set_current_state(state);
  local_irq_restore(flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq, struct wait_entry *entry, long state) {
  bool was_empty = false;
  unsigned long flags;
  local_irq_save(flags);
  entry->flags |= WQ_FLAG_EXCLUSIVE;
  if (list_empty(&entry->link)) {
    // True only when this call queues the entry as the first one; an entry that was already linked
    // gives false.
    was_empty = list_empty(&wq->head);
    list_add_tail(&entry->link, &wq->head);
  }
  set_current_state(state);
  local_irq_restore(flags);
  return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq, struct wait_entry *entry, long state) {
  long ret = 0;
  unsigned long flags;
  local_irq_save(flags);
  if (signal_pending_state(state, current_task)) {
    // Leaves the queue so that a later exclusive wake goes to another waiter, not to one that is
    // giving up. The task state is not changed on this path.
    list_del_init(&entry->link);
    ret = -ERESTARTSYS;
  } else {
    if (list_empty(&entry->link)) {
      if (entry->flags & WQ_FLAG_EXCLUSIVE)
        list_add_tail(&entry->link, &wq->head);
      else
        list_add(&entry->link, &wq->head);
    }
    set_current_state(state);
  }
  local_irq_restore(flags);
  return ret;
}

void finish_wait(struct wait_queue_head *wq, struct wait_entry *entry) {
  set_current_state(TASK_RUNNING);
  // Checks both pointers without disabling interrupts. If a callback has already unlinked the
  // entry, the queue need not be touched.
  if (!(entry->link.next == &entry->link && entry->link.prev == &entry->link)) {
    unsigned long flags;
    local_irq_save(flags);
    list_del_init(&entry->link);
    local_irq_restore(flags);
  }
}

// For callers that hold the queue lock.  The plain form's lock is empty on
// one processor, so the caller's interrupt state is kept across the sleep;
// the _irq form's lock is interrupts disabled: released for the sleep and
// taken again after it.
static int __sched wait_intr_locked(struct wait_queue_head *wq, struct wait_entry *entry, bool irqs_off_after) {
  if (list_empty(&entry->link)) list_add_tail(&entry->link, &wq->head);
  set_current_state(TASK_INTERRUPTIBLE);
  // Returns with the entry still linked and the state still TASK_INTERRUPTIBLE; the caller has to
  // undo both.
  if (task_signal_pending(current_task)) return -ERESTARTSYS;
  // Interrupts come on only after the entry is linked and the state set, so a wake from a handler
  // that runs before schedule() is not lost.
  local_irq_enable();
  schedule();
  if (irqs_off_after) local_irq_disable();
  return 0;
}

int __sched do_wait_intr(struct wait_queue_head *wq, struct wait_entry *entry) {
  return wait_intr_locked(wq, entry, irqs_disabled());
}

int __sched do_wait_intr_irq(struct wait_queue_head *wq, struct wait_entry *entry) { return wait_intr_locked(wq, entry, true); }

long __sched wait_woken(struct wait_entry *entry, unsigned int mode, long timeout) {
  struct task_struct *cur = current_task;
  set_current_state(mode);
  // A wake that came before this call left WOKEN set, so the sleep is skipped and timeout is
  // returned unchanged. Otherwise the ticks left come back: 10 ticks, woken after 4, gives 6.
  if (!(READ_ONCE(entry->flags) & WQ_FLAG_WOKEN) && !((cur->flags & PF_KTHREAD) && kthread_should_stop()))
    timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  // Cleared after the state is set, so a wake-up from now on is seen by the caller's next test.
  __sync_synchronize();
  entry->flags &= ~WQ_FLAG_WOKEN;
  __sync_synchronize();
  return timeout;
}

// Walks the queue from the bookmark (or the start), calling each entry's
// callback; with a bookmark, stops after 64 entries and parks the bookmark
// before the next one.  Returns the exclusive wakes still wanted.
static int wake_walk(struct wait_queue_head *wq, unsigned int mode, int nr, int wake_flags, void *key,
                     struct wait_entry *bookmark) {
  struct list_head *pos;
  int visited = 0;
  if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
    // Entries behind the bookmark may have gone while interrupts were on; pos is then the head and
    // the loop does not run.
    pos = bookmark->link.next;
    list_del(&bookmark->link);
    bookmark->flags = 0;
  } else {
    pos = wq->head.next;
  }
  while (pos != &wq->head) {
    // Read before the callback, which may unlink the entry and leave it pointing to itself.
    struct list_head *next = pos->next;
    struct wait_entry *e = container_of(pos, struct wait_entry, link);
    // Bookmarks of other walks can be in the list; their wake_fn is null and must not be called.
    if (!(e->flags & WQ_FLAG_BOOKMARK)) {
      unsigned int eflags = e->flags;
      int ret = e->wake_fn(e, mode, wake_flags, key);
      if (ret < 0) break;
      // Only successful exclusive wakes use up nr. With nr = 1 and the queue A, B (non-exclusive),
      // X, Y (exclusive), A, B and X are woken and Y stays. An nr of 0 sets no limit.
      if (ret && (eflags & WQ_FLAG_EXCLUSIVE) && nr && !--nr) break;
    }
    pos = next;
    // With 70 entries the first pass handles 65 and parks the bookmark before the 66th; the next
    // pass handles the other 5.
    if (bookmark && ++visited > 64 && pos != &wq->head) {
      bookmark->flags = WQ_FLAG_BOOKMARK;
      list_add_tail(&bookmark->link, pos);
      break;
    }
  }
  return nr;
}

// Splits a long walk into passes so that interrupts can run in between, carrying the remaining nr
// from one pass to the next. The bookmark lives on this stack, so the loop must go on until it is
// no longer parked in the queue.
static void wake_up_common_lock(struct wait_queue_head *wq, unsigned int mode, int nr, int wake_flags, void *key) {
  struct wait_entry bookmark;
  bookmark.flags = 0;
  bookmark.waiter = nullptr;
  bookmark.wake_fn = nullptr;
  INIT_LIST_HEAD(&bookmark.link);
  do {
    unsigned long flags;
    local_irq_save(flags);
    nr = wake_walk(wq, mode, nr, wake_flags, key, &bookmark);
    local_irq_restore(flags);
  } while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

void __wake_up(struct wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key) {
  wake_up_common_lock(wq, mode, nr_exclusive, 0, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq, unsigned int mode, void *key) {
  if (!wq) return;
  wake_up_common_lock(wq, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq, unsigned int mode) { __wake_up_sync_key(wq, mode, nullptr); }

void __wake_up_locked(struct wait_queue_head *wq, unsigned int mode, int nr) {
  // Without a bookmark the whole walk is one pass. The caller must already have interrupts
  // disabled.
  wake_walk(wq, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq, unsigned int mode, void *key) {
  wake_walk(wq, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq, unsigned int mode, void *key) {
  wake_walk(wq, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_locked_key_bookmark(struct wait_queue_head *wq, unsigned int mode, void *key,
                                   struct wait_entry *bookmark) {
  // The caller repeats the call while the bookmark has WQ_FLAG_BOOKMARK. Starting each pass with 1
  // is exact: the first counted exclusive wake ends the walk without parking, so a parked bookmark
  // means none was counted yet.
  wake_walk(wq, mode, 1, 0, key, bookmark);
}

void wait_queue_wake_pollfree(struct wait_queue_head *wq) {
  // An nr of 0 calls the callbacks of exclusive entries too, without a limit. They are expected to
  // unlink their entries, which the warning then checks.
  __wake_up(wq, 0x3, 0, (void *)(unsigned long)0x4010);
  WARN_ONCE(waitqueue_active(wq), "wait queue still in use while being freed\n");
}

// ---- simple wait queues --------------------------------------------------------------

void __init_swait_queue_head(struct simple_wait_head *q, const char *name, void *key) { INIT_LIST_HEAD(&q->task_list); }

void prepare_to_swait_exclusive(struct simple_wait_head *q, struct simple_wait_entry *entry, long state) {
  unsigned long flags;
  local_irq_save(flags);
  entry->task = current_task;
  if (list_empty(&entry->link)) list_add_tail(&entry->link, &q->task_list);
  set_current_state(state);
  local_irq_restore(flags);
}

long prepare_to_swait_event(struct simple_wait_head *q, struct simple_wait_entry *entry, long state) {
  long ret = 0;
  unsigned long flags;
  local_irq_save(flags);
  if (signal_pending_state(state, current_task)) {
    // As in prepare_to_wait_event, a waiter that is leaving must not use up a wake meant for
    // another.
    list_del_init(&entry->link);
    ret = -ERESTARTSYS;
  } else {
    entry->task = current_task;
    if (list_empty(&entry->link)) list_add_tail(&entry->link, &q->task_list);
    set_current_state(state);
  }
  local_irq_restore(flags);
  return ret;
}

void finish_swait(struct simple_wait_head *q, struct simple_wait_entry *entry) {
  set_current_state(TASK_RUNNING);
  if (!(entry->link.next == &entry->link && entry->link.prev == &entry->link)) {
    unsigned long flags;
    local_irq_save(flags);
    list_del_init(&entry->link);
    local_irq_restore(flags);
  }
}

// The completions' forms, for callers that already run with interrupts off.
void swait_link_locked(struct simple_wait_head *q, struct simple_wait_entry *entry) {
  if (list_empty(&entry->link)) list_add_tail(&entry->link, &q->task_list);
}

void swait_unlink_locked(struct simple_wait_head *q, struct simple_wait_entry *entry) {
  set_current_state(TASK_RUNNING);
  if (!list_empty(&entry->link)) list_del_init(&entry->link);
}

void swake_up_all_locked(struct simple_wait_head *q) {
  while (!list_empty(&q->task_list)) swake_up_locked(q);
}

void swake_up_locked(struct simple_wait_head *q) {
  // A wake on an empty queue leaves no trace here; a later waiter will not see it.
  if (list_empty(&q->task_list)) return;
  struct simple_wait_entry *e = list_first_entry(&q->task_list, struct simple_wait_entry, link);
  // The entry belongs to the waiter. With interrupts off on one processor, the woken task cannot
  // run and drop the entry before it is unlinked below.
  wake_up_process(e->task);
  list_del_init(&e->link);
}

void swake_up_one(struct simple_wait_head *q) {
  unsigned long flags;
  local_irq_save(flags);
  swake_up_locked(q);
  local_irq_restore(flags);
}

// Moves the waiters to a private list and wakes them one at a time,
// letting interrupts in between wake-ups.
void swake_up_all(struct simple_wait_head *q) {
  LIST_HEAD(tmp);
  unsigned long flags;
  local_irq_save(flags);
  // Tasks that queue themselves during the gaps land on q, not on tmp, so the loop ends even if
  // woken tasks wait again at once.
  list_splice_init(&q->task_list, &tmp);
  while (!list_empty(&tmp)) {
    struct simple_wait_entry *e = list_first_entry(&tmp, struct simple_wait_entry, link);
    wake_up_state(e->task, TASK_NORMAL);
    list_del_init(&e->link);
    if (list_empty(&tmp)) break;
    // In this gap a waiter may unlink its own entry from tmp with finish_swait, so the loop reads
    // the first entry afresh each time.
    local_irq_restore(flags);
    local_irq_save(flags);
  }
  local_irq_restore(flags);
}
