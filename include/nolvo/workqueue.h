// Deferred work, smallest form: there are no worker threads yet, so queued
// work waits on the system list until someone runs it explicitly
// (flush_work, workqueue_run_pending), always in the caller's task context.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
  struct list_head entry;
  work_func_t func;
  bool pending;
};

static inline void INIT_WORK(struct work_struct *work, work_func_t func) {
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
  work->pending = false;
}

// Queues the work on the system list; false when it was already queued.
// Any context.
bool schedule_work(struct work_struct *work);

// Takes the work off the list if it is queued; true when it was.  Work
// never runs concurrently with its queuer here, so nothing else waits.
bool cancel_work_sync(struct work_struct *work);

// Runs the work now if it is queued; true when it ran.
bool flush_work(struct work_struct *work);

// Runs every work item that is queued at the time of the call, once each,
// in queueing order; items queued while they run wait for the next call.
// Returns the number run.
unsigned int workqueue_run_pending(void);
