// The scheduler core's own records: the run queue and the class table.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/list.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"
#include "nolvo/hrtimer.h"
#include "nolvo/cgroup.h"
#include "nolvo/rcupdate.h"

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

// A fair queue: the run queue's root queue, and one per task group.
// Queued entities other than the current one sit in the timeline, ordered
// by virtual run time; the leftmost runs next.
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
  struct task_group *owner_group;
  // Bandwidth: the grant left, and the throttled state.
  int bandwidth_enabled;
  s64 runtime_left;
  u64 throttled_since;             // run-queue clock
  u64 throttled_task_clock;
  u64 throttled_task_time;
  int throttled;
  int throttle_depth;              // throttled queues at or above this one
  struct list_head throttled_link;
};

// A real-time bandwidth: `runtime` ns of every `period` (all ones:
// unlimited), refilled by the period timer.
struct rt_limit {
  u64 period;
  u64 runtime;
  struct hrtimer refill_timer;
  int refill_active;
};
#define RT_RUNTIME_UNLIMITED (~0ULL)
#define RT_PRIO_LISTS 100

// A real-time queue: one list per priority, first come first served
// within a list, and the bitmap of the non-empty lists (bit 100 stays set
// as the end marker of a search).
struct rt_queue {
  unsigned long prio_bitmap[4];
  struct list_head prio_lists[RT_PRIO_LISTS];
  u32 task_count;                  // tasks at or below this queue
  u32 rr_task_count;               // round-robin tasks among them
  int top_prio;                    // the most important queued priority; 100 when empty
  int on_top;                      // root only: its tasks count in runnable_count
  int throttled;
  u64 used_time;                   // ns used in the current period
  u64 allowed_time;                // ns allowed per period; all ones: unlimited
  u32 boosted_count;               // entities queued through priority inheritance
  struct run_queue *owner_rq;
  struct task_group *owner_group;
  struct rt_limit *owner_limit;    // the owner group's bandwidth
};

// The admission record of the deadline class: the global limit as a
// fraction (all ones: none) and the admitted tasks' sum.
struct dl_admission {
  u64 limit;
  u64 admitted;
};

// The deadline queue: queued entities ordered by absolute deadline.
struct dl_queue {
  struct rb_tree_root_cached tree;
  unsigned long dl_task_count;
  struct dl_admission admission;
  u64 active_bw;                   // tasks running, runnable or not yet past their zero-lag time
  u64 assigned_bw;                 // all deadline tasks of this processor
  u64 spare_bw;                    // not admitted to any task; reclaiming tasks may use it
  u64 inverse_limit;               // 1 / the global limit, 8 fraction bits
};

struct cpuidle_state;

struct run_queue {
  u32 runnable_count;
  u64 switch_count;
  struct fair_queue fair_queue;
  struct rt_queue rt_queue;
  struct dl_queue dl_queue;
  u32 uninterruptible_count;
  struct task_struct *running;
  struct task_struct *idle_task_ref;
  struct mm_struct *handover_mm;
  u32 clock_flags;                 // bit 0 skip requested, bit 1 skip active
  u64 clock;
  u64 task_clock;
  u32 iowait_count;
  u32 barrier_state;               // the running address space's memory-barrier registrations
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

// ---- the real-time class -------------------------------------------------------------

// Settings (the "kernel" sysctls) and the round-robin slice in ticks.
extern int sched_rt_period_us;
extern int sched_rt_runtime_us;
extern int sched_rr_timeslice_ms;
extern unsigned int rr_timeslice_ticks;
// The default bandwidth and the root group's.
extern struct rt_limit default_rt_limit;
extern struct rt_limit root_rt_limit;
// The settings' table in the "kernel" directory (with the deadline period bounds).
struct sysctl_table;
extern struct sysctl_table sched_rt_sysctls[];

void rt_bandwidth_init(struct rt_limit *limit, u64 period, u64 runtime);
void rt_queue_init(struct rt_queue *q, struct run_queue *rq, struct rt_limit *limit);
bool rt_bandwidth_accountable(struct rt_queue *q);
// The global real-time limit as a fraction with 20 fraction bits, from the settings.
u64 rt_global_ratio(void);
// runtime / period with 20 fraction bits; an unlimited runtime is 1.0, a zero period 0.
u64 bandwidth_to_ratio(u64 period, u64 runtime);

void rt_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void rt_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void rt_yield_task(struct run_queue *rq);
void rt_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *rt_pick_next_task(struct run_queue *rq);
void rt_put_prev_task(struct run_queue *rq, struct task_struct *p);
void rt_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void rt_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void rt_switched_to(struct run_queue *rq, struct task_struct *p);
void rt_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio);
unsigned int rt_rr_interval(struct run_queue *rq, struct task_struct *p);
void rt_update_curr(struct run_queue *rq);
// A task's entity as a new task starts it.
void rt_entity_clear(struct rt_entity *rt);
// A task group's real-time queue, entity and bandwidth (runtime 0 at first).
void rt_group_alloc(struct task_group *tg, struct task_group *parent);
void rt_group_free(struct task_group *tg);
void rt_task_change_group(struct task_struct *p);
int rt_group_set_runtime(struct task_group *tg, s64 runtime_us);
int rt_group_set_period(struct task_group *tg, u64 period_us);
s64 rt_group_runtime(struct task_group *tg);
u64 rt_group_period(struct task_group *tg);
// False when a real-time task may not join the group (its runtime is 0).
bool rt_group_can_attach(struct task_group *tg, struct task_struct *p);
struct rt_limit *rt_group_limit(struct task_group *tg);

// ---- the deadline class --------------------------------------------------------------

#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)
#define DL_NO_LIMIT (~0ULL)

extern int sched_deadline_period_max_us;
extern int sched_deadline_period_min_us;

void dl_queue_init(struct dl_queue *q);
// A task's entity as a new task starts it: off the tree, timers ready, no reservation.
void dl_entity_init(struct task_struct *p);
bool dl_params_valid(const struct sched_attributes *attr);
int dl_admission(struct task_struct *p, int policy, const struct sched_attributes *attr);
void dl_params_set(struct task_struct *p, const struct sched_attributes *attr);
void dl_params_get(struct task_struct *p, struct sched_attributes *attr);
bool dl_params_changed(struct task_struct *p, const struct sched_attributes *attr);
void dl_params_clear(struct task_struct *p);
int dl_global_validate(void);
void dl_global_apply(void);

void dl_enqueue_task(struct run_queue *rq, struct task_struct *p, int flags);
void dl_dequeue_task(struct run_queue *rq, struct task_struct *p, int flags);
void dl_yield_task(struct run_queue *rq);
void dl_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags);
struct task_struct *dl_pick_next_task(struct run_queue *rq);
void dl_put_prev_task(struct run_queue *rq, struct task_struct *p);
void dl_set_next_task(struct run_queue *rq, struct task_struct *p, bool first);
void dl_task_tick(struct run_queue *rq, struct task_struct *p, int queued);
void dl_task_fork(struct task_struct *p);
void dl_switched_from(struct run_queue *rq, struct task_struct *p);
void dl_switched_to(struct run_queue *rq, struct task_struct *p);
void dl_prio_changed(struct run_queue *rq, struct task_struct *p, int old_prio);
void dl_update_curr(struct run_queue *rq);

// The class a priority belongs to: negative deadline, below 100 real-time, else fair.
static inline const struct sched_class_ops *class_for_prio(int prio) {
  return prio < 0 ? &deadline_class : prio < 100 ? &realtime_class : &fair_class;
}

// ---- task groups and fair bandwidth -------------------------------------------------------

#define FAIR_QUOTA_UNLIMITED (~0ULL)

// A group's quota of fair run time per period, its pool for the current
// period, and the queues waiting for the next refill.
struct fair_bandwidth {
  u64 period;
  u64 quota;
  u64 runtime_pool;
  s64 hier_quota_ratio;
  u8 idle_period, refill_active, slack_armed;
  struct hrtimer refill_timer;
  struct hrtimer slack_return_timer;
  struct list_head throttled_queues;
  int period_count, throttled_count;
  u64 throttled_time;
};

struct task_group {
  struct cgroup_css controller_state;
  struct fair_entity *fair_entities;
  struct fair_queue *fair_queues;
  unsigned long weight;
  struct rcu_entry rcu_link;
  struct list_head list_link;
  struct task_group *parent;
  struct list_head sibling_link, child_list;
  struct fair_bandwidth bandwidth;
  struct fair_entity entity_slot;
  struct fair_queue queue_slot;
  // The real-time side: the group's entity in its parent's queue, its own
  // queue and its bandwidth (the root group's are the run queue's and
  // root_rt_limit).
  struct rt_entity *rt_entities;
  struct rt_queue *rt_queues;
  struct rt_limit rt_limit;
  struct rt_entity rt_entity_slot;
  struct rt_queue rt_queue_slot;
};

extern struct task_group root_group;
extern unsigned int sched_cfs_bandwidth_slice_us;

static inline struct task_group *task_group_of(const struct task_struct *p) {
  return p->task_group_ref ? p->task_group_ref : &root_group;
}
int task_group_tree_walk(struct task_group *from, int (*down)(struct task_group *, void *),
                         int (*up)(struct task_group *, void *), void *data);
int task_group_walk_nop(struct task_group *tg, void *data);
void task_group_root_init(struct run_queue *rq);
void task_move_group(struct task_struct *p);
int cpu_group_set_weight(struct task_group *tg, unsigned long weight);
int fair_group_set_bandwidth(struct task_group *tg, u64 period, u64 quota);

void fair_bandwidth_init(struct fair_bandwidth *bw);
void fair_bandwidth_refill(struct fair_bandwidth *bw);
void fair_bandwidth_start(struct fair_bandwidth *bw);
void fair_runtime_charge(struct fair_queue *q, u64 delta);
bool fair_throttle_queue(struct fair_queue *q);
void fair_unthrottle_queue(struct fair_queue *q);
void fair_return_runtime(struct fair_queue *q);
void fair_distribute_runtime(struct fair_bandwidth *bw);
// A queue whose grant ran out at a put-back or pick: throttled now (true
// when it is throttled).
bool fair_check_runtime(struct fair_queue *q);
// Queue-level steps the bandwidth code shares with the class.
void fair_enqueue_entity(struct fair_queue *q, struct fair_entity *se, int flags);
void fair_dequeue_entity(struct fair_queue *q, struct fair_entity *se, int flags);
// A group's entity and queue as it comes online, and its entity off its parent.
void fair_group_init(struct task_group *tg, struct task_group *parent);
void fair_group_reweight(struct task_group *tg);
void fair_group_online(struct task_group *tg);
// Nice -20 to 19.
extern const u32 *const sched_nice_weights;
void cpufreq_update_util(struct run_queue *rq, unsigned int flags);
