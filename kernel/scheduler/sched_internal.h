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

// The fair queue in the least form the core needs until the fair class comes.
struct fair_run_queue {
  struct list_head tasks;          // runnable fair tasks, first = next to run
  u32 group_runnable_count;
};

struct run_queue {
  u32 runnable_count;
  u64 switch_count;
  struct fair_run_queue fair_queue;
  u32 uninterruptible_count;
  struct task_struct *running;
  struct task_struct *idle_task_ref;
  struct mm_struct *handover_mm;
  u32 clock_flags;                 // bit 0 skip requested, bit 1 skip active
  u64 clock;
  u64 task_clock;
  u32 iowait_count;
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
// workqueue and I/O worker pools of a worker that stops or resumes running.
void workqueue_worker_sleeping(struct task_struct *task);
void workqueue_worker_running(struct task_struct *task);
void io_worker_sleeping(struct task_struct *task);
void io_worker_running(struct task_struct *task);
// The letter of the task's state in reports ("RSDTtXZPI").
char task_state_letter(const struct task_struct *p);
// The workqueue's description of a worker task, if it is one.
void worker_info_print(const char *log_lvl, struct task_struct *task);
// The scheduler clock's per-tick refresh.
void sched_clock_per_tick(void);

// Simple-wait-queue steps for callers that hold the queue lock (interrupts
// off): link at the tail unless queued; set the caller running and unlink
// unless unlinked; wake every waiter, first to last, without letting
// interrupts in.
void swait_link_locked(struct simple_wait_head *q, struct simple_wait_entry *entry);
void swait_unlink_locked(struct simple_wait_head *q, struct simple_wait_entry *entry);
void swake_up_all_locked(struct simple_wait_head *q);
