// Workqueues: deferred function calls (work items) run in process context
// by kernel threads called workers ("kworker/%s").  A work item is queued
// on a workqueue, which hands it to a worker pool through its pool
// workqueue: the per-CPU pools (normal and high priority) for bound
// workqueues, pools keyed by attributes for unbound ones.  An item runs
// once per queueing and never twice at once; queueing it again while it
// runs makes it run again afterwards.
//
// A CPU number given by callers is 0 or WORK_CPU_UNBOUND (no particular
// CPU); both mean the one CPU.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/timer.h"

struct task_struct;
struct workqueue;
struct work_item;
typedef void (*work_func_t)(struct work_item *work);

// The data word of a work item.  On a queue (WORK_ON_PWQ set) bits 8-31
// hold the pool workqueue's address; off queue bits 5-31 hold the id of
// the pool the item last ran on (WORK_NO_POOL: none).
#define WORK_PENDING 0x1ul        // queued, on a timer, or claimed
#define WORK_INACTIVE 0x2ul       // waits on its pool workqueue's inactive list
#define WORK_ON_PWQ 0x4ul         // the upper bits hold a pool workqueue
#define WORK_LINKED 0x8ul         // the next item on the list must run right after this one
#define WORK_CANCELLING 0x10ul    // off queue: being cancelled
#define WORK_COLOR_SHIFT 4
#define WORK_NR_COLORS 15         // flush colours 0-14
#define WORK_NO_COLOR 15          // flush barriers
#define WORK_POOL_SHIFT 5
#define WORK_NO_POOL 0x7ffffffu   // 134217727: all 27 pool bits set
#define WORK_PWQ_SHIFT 8          // pool workqueues are 256-byte aligned
#define WORK_DATA_IDLE ((unsigned long)WORK_NO_POOL << WORK_POOL_SHIFT)
static_assert(WORK_DATA_IDLE == 0xffffffe0ul);

#define WORK_CPU_UNBOUND 1

struct work_item {
  unsigned long data;     // the data word above
  struct list_head link;  // on a pool's list, an inactive list or a worker's next items
  work_func_t function;   // called with the item's address
};
static_assert(sizeof(struct work_item) == 16);

#define WORK_ITEM_INIT(name, fn) {WORK_DATA_IDLE, LIST_HEAD_INIT((name).link), (fn)}
#define DECLARE_WORK(name, fn) struct work_item name = WORK_ITEM_INIT(name, fn)

static inline void INIT_WORK(struct work_item *work, work_func_t fn) {
  work->data = WORK_DATA_IDLE;
  INIT_LIST_HEAD(&work->link);
  work->function = fn;
}

static inline bool work_pending(const struct work_item *work) { return READ_ONCE(work->data) & WORK_PENDING; }

// An item queued after a delay: its timer queues it.
struct delayed_work_item {
  struct work_item work;
  struct wheel_timer timer;  // its callback must be delayed_work_timer_fn
  struct workqueue *wq;      // target, stored when the timer is started
  int cpu;
};

void delayed_work_timer_fn(struct wheel_timer *timer);

static inline void INIT_DELAYED_WORK(struct delayed_work_item *dwork, work_func_t fn) {
  INIT_WORK(&dwork->work, fn);
  init_timer_key(&dwork->timer, delayed_work_timer_fn, WT_IRQSAFE, "delayed_work", nullptr);
  dwork->wq = nullptr;
  dwork->cpu = 0;
}
static inline struct delayed_work_item *to_delayed_work(struct work_item *work) {
  return container_of(work, struct delayed_work_item, work);
}
static inline bool delayed_work_pending(const struct delayed_work_item *dwork) { return work_pending(&dwork->work); }

// An item queued after an RCU grace period.
struct rcu_work_item {
  struct work_item work;
  struct rcu_entry rcu;
  struct workqueue *wq;
};

static inline void INIT_RCU_WORK(struct rcu_work_item *rwork, work_func_t fn) {
  INIT_WORK(&rwork->work, fn);
  rwork->wq = nullptr;
}
static inline struct rcu_work_item *to_rcu_work(struct work_item *work) {
  return container_of(work, struct rcu_work_item, work);
}

// The record execute_in_process_context queues when it cannot call at once.
struct execute_work {
  struct work_item work;
};

// Workqueue flags.  The low byte is given to alloc_workqueue; the rest is
// the workqueue's own state.
#define WQ_UNBOUND_POOLS 0x2u    // items run in unbound pools
#define WQ_FREEZE 0x4u           // freezable (no freezer: only re-applies the active limit)
#define WQ_MEM_RECLAIM 0x8u      // has a rescuer thread
#define WQ_HIGH_PRIORITY 0x10u   // the high-priority pool (nice -20)
#define WQ_CPU_HEAVY 0x20u       // running items do not count toward the pool's running count
#define WQ_IN_SYSFS 0x40u        // published on the workqueue bus
#define WQ_POWER_SAVING 0x80u    // unbound when workqueue.power_efficient is set
#define WQ_STATE_DRAINING 0x10000u
#define WQ_STATE_ORDERED 0x20000u   // at most one item active, in queueing order
#define WQ_LEGACY_QUEUE 0x40000u
#define WQ_EXPLICIT_ORDER 0x80000u  // ordered on request: the limit and attributes stay

#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE 256

// The system workqueues, created at early start-up.
extern struct workqueue *system_wq;                            // "events"
extern struct workqueue *system_highpri_wq;                    // "events_highpri"
extern struct workqueue *system_long_wq;                       // "events_long"
extern struct workqueue *system_unbound_wq;                    // "events_unbound"
extern struct workqueue *system_freezable_wq;                  // "events_freezable"
extern struct workqueue *system_power_efficient_wq;            // "events_power_efficient"
extern struct workqueue *system_freezable_power_efficient_wq;  // "events_freezable_power_efficient"
// The memory subsystem's, created by the first task's start-up.
extern struct workqueue *mm_percpu_wq;

// Creation: the workqueue, or null when memory ran out.  max_active 0
// means WQ_DFL_ACTIVE; values outside 1..WQ_MAX_ACTIVE are clamped with a
// warning.
struct workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) __printf(1, 4);
// One item at a time in queueing order, fixed for the workqueue's life.
#define alloc_ordered_workqueue(fmt, flags, ...) \
  alloc_workqueue(fmt, WQ_UNBOUND_POOLS | WQ_EXPLICIT_ORDER | (flags), 1, ##__VA_ARGS__)
// Drains and frees; a workqueue still busy afterwards is reported and kept.
void destroy_workqueue(struct workqueue *wq);
void workqueue_set_max_active(struct workqueue *wq, int max_active);

// Queueing: true when the item was queued now, false when it was pending
// (or was refused: queued from outside on a draining workqueue).
bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work);
bool queue_work_node(int node, struct workqueue *wq, struct work_item *work);
bool queue_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay);
// Queues the item `delay` ticks from now whatever its state: true when it
// had been pending.
bool mod_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue *wq, struct rcu_work_item *rwork);

static inline bool queue_work(struct workqueue *wq, struct work_item *work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue *wq, struct delayed_work_item *dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work(struct work_item *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work_item *dwork, unsigned long delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}

// Calls fn at once outside interrupt context (0); otherwise queues it on
// system_wq through `ew` (1).
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
// Runs fn on every online CPU from system_wq and waits: 0, or -ENOMEM.
int workqueue_run_on_every_cpu(work_func_t fn);

// Flushing: true when the call waited for something.
bool flush_work(struct work_item *work);
bool flush_delayed_work(struct delayed_work_item *dwork);
// flush_rcu_work: true when the item was pending (a running one is still waited for).
bool flush_rcu_work(struct rcu_work_item *rwork);
// Waits until every item queued before the call has finished.
void flush_workqueue(struct workqueue *wq);
// Flushes until nothing is queued; meanwhile only the workqueue's own items may queue on it.
void drain_workqueue(struct workqueue *wq);

// Cancelling: true when the item was pending.  The _sync forms also wait
// for a running instance; cancel_delayed_work does not.
bool cancel_work_sync(struct work_item *work);
bool cancel_delayed_work(struct delayed_work_item *dwork);
bool cancel_delayed_work_sync(struct delayed_work_item *dwork);

// Queries.  work_busy: WORK_BUSY_PENDING and WORK_BUSY_RUNNING.
#define WORK_BUSY_PENDING 0x1u
#define WORK_BUSY_RUNNING 0x2u
unsigned int work_busy(struct work_item *work);
bool workqueue_congested(int cpu, struct workqueue *wq);
// For a worker in task context: the item it runs, its description, whether it rescues.
struct work_item *current_work(void);
void set_worker_desc(const char *fmt, ...) __printf(1, 2);
bool current_worker_is_rescuer(void);

// Reports: a worker's current function, workqueue and description (task
// dumps); its command name with the description appended; every busy
// workqueue and pool.
void worker_info_print(const char *log_lvl, struct task_struct *task);
int task_comm_with_worker_desc(char *buf, size_t size, struct task_struct *task);
void workqueue_busy_state_print(void);

// The scheduler's notes for tasks with PF_WQ_WORKER: before one sleeps and
// when it runs again.
void worker_note_sleeping(struct task_struct *task);
void worker_note_running(struct task_struct *task);
work_func_t worker_last_function(struct task_struct *task);
