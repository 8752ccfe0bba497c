// The system work list: queued work runs when a caller asks for it.
#include "nolvo/kernel.h"
#include "nolvo/spinlock.h"
#include "nolvo/workqueue.h"

namespace {
// Holds queued work on one list until a caller runs it; work_lock guards the list and the items'
// pending flags. schedule_work refuses an item that is still pending, so an item is queued at most
// once. Work functions are called with the lock released.
DEFINE_SPINLOCK(work_lock);
LIST_HEAD(pending_work);

// Takes the work off the list; true when it was queued.
bool take_work(struct work_struct *work) {
  unsigned long flags;
  spin_lock_irqsave(&work_lock, flags);
  bool was = work->pending;
  if (was) {
    list_del_init(&work->entry);
    work->pending = false;
  }
  spin_unlock_irqrestore(&work_lock, flags);
  return was;
}
} // namespace

bool schedule_work(struct work_struct *work) {
  unsigned long flags;
  spin_lock_irqsave(&work_lock, flags);
  bool queued = !work->pending;
  if (queued) {
    work->pending = true;
    list_add_tail(&work->entry, &pending_work);
  }
  spin_unlock_irqrestore(&work_lock, flags);
  return queued;
}

bool cancel_work_sync(struct work_struct *work) { return take_work(work); }

bool flush_work(struct work_struct *work) {
  if (!take_work(work)) return false;
  work->func(work);
  return true;
}

unsigned int workqueue_run_pending(void) {
  unsigned long flags;
  LIST_HEAD(batch);
  spin_lock_irqsave(&work_lock, flags);
  list_splice_init(&pending_work, &batch);
  spin_unlock_irqrestore(&work_lock, flags);

  unsigned int ran = 0;
  for (;;) {
    spin_lock_irqsave(&work_lock, flags);
    struct work_struct *work = list_first_entry_or_null(&batch, struct work_struct, entry);
    if (work) {
      // Unlinked and no longer pending before its function runs, so the function may queue itself
      // again; it then waits on pending_work for the next call. Work still in the batch can be
      // cancelled.
      list_del_init(&work->entry);
      work->pending = false;
    }
    spin_unlock_irqrestore(&work_lock, flags);
    if (!work) break;
    work->func(work);
    ran++;
  }
  return ran;
}
