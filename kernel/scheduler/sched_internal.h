// The scheduler core's own records: the run queue and the class table.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"

struct run_queue;
struct mm_struct;

// One table of operations per scheduling class; a null slot means the class
// does not take part in that operation.
struct sched_class_ops {
  void (*enqueue)(struct run_queue *rq, struct task_struct *p, int flags);
  void (*dequeue)(struct run_queue *rq, struct task_struct *p, int flags);
  void (*yield_current)(struct run_queue *rq);
  bool (*yield_to)(struct run_queue *rq, struct task_struct *p);
  void (*check_preempt)(struct run_queue *rq, struct task_struct *p, int wake_flags);
  struct task_struct *(*pick_next)(struct run_queue *rq);
  void (*put_prev)(struct run_queue *rq, struct task_struct *p);
  void (*set_next)(struct run_queue *rq, struct task_struct *p, bool first);
  void (*tick)(struct run_queue *rq, struct task_struct *p, int queued);
  void (*fork_init)(struct task_struct *p);
  void (*dead)(struct task_struct *p);
  void (*left_class)(struct run_queue *rq, struct task_struct *p);
  void (*joined_class)(struct run_queue *rq, struct task_struct *p);
  void (*priority_changed)(struct run_queue *rq, struct task_struct *p, int old_prio);
  unsigned int (*rr_interval)(struct run_queue *rq, struct task_struct *p);
  void (*update_runtime)(struct run_queue *rq);
  void (*change_group)(struct task_struct *p, int kind);
};

#define PF_FROZEN 0x00010000u

// The scheduler clock of one processor, nanoseconds.
u64 sched_clock_cpu(int cpu);
// The per-tick fold of the run queue into the load average.
void load_average_fold_tick(struct run_queue *rq);

// Enqueue and dequeue flags.
#define ENQUEUE_WAKEUP 0x01
#define DEQUEUE_SLEEP 0x01
#define ENQUEUE_RESTORE 0x02
#define DEQUEUE_SAVE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_CLOCK_DONE 0x08
#define ENQUEUE_HEAD 0x10
#define ENQUEUE_REPLENISH 0x20
// Wake flags.
#define WF_SYNC 0x01
#define WF_FORK 0x02

// A fair queue: the run queue's root queue (task groups would add one per
// group).  Queued entities other than the current one sit in the timeline,
// ordered by virtual run time; the leftmost runs next.
struct fair_queue {
  struct weight_pair load;         // sum of the queued weights; inverse cleared on change
  u32 entity_count;                // queued entities, the current one included
  u32 group_runnable_count;        // tasks queued at or below this queue
  u32 idle_policy_count;           // of those, tasks of policy 5
  u64 min_virtual_runtime;         // only moves forward
  struct rb_tree_root_cached timeline;
  struct fair_entity *current_entity;
  struct fair_entity *next_buddy, *last_buddy, *skip_buddy;
  struct run_queue *owner_rq;
};

struct cpuidle_state;

struct run_queue {
  u32 runnable_count;
  u64 switch_count;
  struct fair_queue fair_queue;
  u32 uninterruptible_count;
  struct task_struct *running;
  struct task_struct *idle_task_ref;
  struct mm_struct *handover_mm;
  u32 clock_flags;                 // bit 0 skip requested, bit 1 skip active
  u64 clock;
  u64 task_clock;
  u32 iowait_count;
  unsigned long load_fold_due;     // tick of the next fold into the load average
  long load_active;                // the count folded last
  struct cpuidle_state *current_idle_state;
};

extern struct run_queue runqueue;

// The four class tables, lowest first; precedence is the position.
extern const struct sched_class_ops sched_class_table[4];
#define idle_class (sched_class_table[0])
#define fair_class (sched_class_table[1])
#define realtime_class (sched_class_table[2])
#define deadline_class (sched_class_table[3])

void resched_current(struct run_queue *rq);
void runqueue_clock_update(struct run_queue *rq);
void preempt_check(struct run_queue *rq, struct task_struct *p, int wake_flags);
void runqueue_activate_task(struct run_queue *rq, struct task_struct *p, int flags);
void runqueue_deactivate_task(struct run_queue *rq, struct task_struct *p, int flags);
int try_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
// The switch core; entered with interrupts in any state, returns with them enabled.
void schedule_pick_and_switch(bool preempt);
// Disables interrupts (saving the flag) once the task is not being moved;
// the unlock restores the flag.
struct run_queue *task_runqueue_lock(struct task_struct *p, unsigned long *flags);
void task_runqueue_unlock(struct run_queue *rq, struct task_struct *p, unsigned long *flags);

// What the switch tells its neighbours (besides RCU's quiescent state): the
// workqueue (nolvo/workqueue.h) and I/O worker pools of a worker that
// stops or resumes running.
void io_worker_sleeping(struct task_struct *task);
void io_worker_running(struct task_struct *task);
// The letter of the task's state in reports ("RSDTtXZPI").
char task_state_letter(const struct task_struct *p);
// The scheduler clock's per-tick refresh.
void sched_clock_per_tick(void);

// Simple-wait-queue steps for callers that hold the queue lock (interrupts
// off): link at the tail unless queued; set the caller running and unlink
// unless unlinked; wake every waiter, first to last, without letting
// interrupts in.
void swait_link_locked(struct simple_wait_head *q, struct simple_wait_entry *entry);
void swait_unlink_locked(struct simple_wait_head *q, struct simple_wait_entry *entry);
void swake_up_all_locked(struct simple_wait_head *q);

// ---- the fair class ----------------------------------------------------------------


// Tunables (ns), set once by fair_granularity_init.
extern u64 fair_latency_target;
extern u64 fair_min_granularity;
extern u64 fair_wakeup_granularity;

void fair_queue_init(struct fair_queue *q, struct run_queue *rq);
// The full-loop pick and the fast path's pick with the previous task.
struct task_struct *fair_pick_next_task(struct run_queue *rq, struct task_struct *prev);
void fair_update_curr(struct fair_queue *q);
// A task's new nice weight, with the queue load kept right.
void fair_reweight_task(struct task_struct *p, const struct weight_pair *w);
// Kind 0: the entity takes the queue and parent of the task's group; kind
// 1: detached, moved and attached again.
void fair_task_change_group(struct task_struct *p, int kind);
// The slice of an entity (ns) and the wake-up preemption verdict.
u64 fair_slice(struct fair_queue *q, struct fair_entity *se);
int fair_wakeup_preempt(struct fair_entity *curr, struct fair_entity *se);
// Weighted delta: d * weight / lw->weight, through the cached inverse.
u64 fair_calc_delta(u64 delta, u32 weight, struct weight_pair *lw);

// ---- the idle class ----------------------------------------------------------------

void idle_dequeue(struct run_queue *rq, struct task_struct *p, int flags);
void idle_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *idle_pick_next(struct run_queue *rq);
void idle_put_prev(struct run_queue *rq, struct task_struct *p);
void idle_set_next(struct run_queue *rq, struct task_struct *p, bool first);
void idle_tick(struct run_queue *rq, struct task_struct *p, int queued);
void idle_joined_class(struct run_queue *rq, struct task_struct *p);
void idle_priority_changed(struct run_queue *rq, struct task_struct *p, int old_prio);
void idle_update_runtime(struct run_queue *rq);

// The fair class's slots.
void fair_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void fair_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void fair_yield_task(struct run_queue *rq);
bool fair_yield_to_task(struct run_queue *rq, struct task_struct *p);
void fair_check_preempt_wakeup(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *fair_pick_next_task_simple(struct run_queue *rq);
void fair_put_prev_task(struct run_queue *rq, struct task_struct *p);
void fair_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void fair_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void fair_task_fork(struct task_struct *p);
void fair_switched_from(struct run_queue *rq, struct task_struct *p);
void fair_switched_to(struct run_queue *rq, struct task_struct *p);
void fair_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio);
unsigned int fair_rr_interval(struct run_queue *rq, struct task_struct *p);
void fair_update_curr_task(struct run_queue *rq);
