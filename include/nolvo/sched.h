// The task record and the running task.
//
// A task is one thread of execution and the unit the scheduler runs; a
// process is a thread group sharing one signal group.  Every task is made
// by copying the running one (include/nolvo/sched/task.h): a new record
// starts as a byte copy of its creator's, so a field not reset by creation
// is inherited unchanged.
#pragma once

#include "nolvo/types.h"
#include "nolvo/bitops.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/page_frag.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/timerqueue.h"
#include "nolvo/hrtimer.h"
#include "nolvo/timer.h"
#include "nolvo/task_work.h"
#include "nolvo/cputime.h"
#include "nolvo/refcount.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/thread_state.h"

#define TASK_COMM_LEN 16
// The lowest word of every kernel stack; found changed once the stack overflowed.
#define STACK_END_MAGIC 0x57ac6e9du

// Thread-flag bits (the per-thread work word shared with the entry code).
#define TIF_SYSCALL_TRACE 0
#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_SINGLESTEP 4
#define TIF_SSBD 5            // speculative store bypass disabled
#define TIF_SYSCALL_EMU 6
#define TIF_SYSCALL_AUDIT 7
#define TIF_SECCOMP 8
#define TIF_SPEC_IB 9         // indirect-branch speculation restricted
#define TIF_SPEC_FORCE_UPDATE 10
#define TIF_SPEC_L1D_FLUSH 11
#define TIF_UPROBE 12
#define TIF_PATCH_PENDING 13
#define TIF_NEED_FPU_LOAD 14
#define TIF_NOCPUID 15
#define TIF_NOTSC 16
#define TIF_SLD 18            // split-lock detection off for this task
#define TIF_MEMDIE 20         // an out-of-memory victim: may use the memory reserves
#define TIF_POLLING_NRFLAG 21 // the idle task watches need-resched without an interrupt
#define TIF_IO_BITMAP 22
#define TIF_FORCED_TF 24
#define TIF_BLOCKSTEP 25
#define TIF_SYSCALL_TRACEPOINT 28

// Process flags (`flags`).
#define PF_IDLE 0x00000002u
#define PF_EXITING 0x00000004u
#define PF_IO_WORKER 0x00000010u
#define PF_WQ_WORKER 0x00000020u
#define PF_FORKNOEXEC 0x00000040u
#define PF_SUPERPRIV 0x00000100u
#define PF_DUMPCORE 0x00000200u    // dumped core
#define PF_SIGNALED 0x00000400u    // killed by a signal
#define PF_MEMALLOC 0x00000800u   // the task is itself freeing memory (may use the reserves)
#define PF_NPROC_EXCEEDED 0x00001000u
#define PF_NOFREEZE 0x00008000u
#define PF_MEMALLOC_NOFS 0x00040000u  // allocate without filesystem re-entry
#define PF_MEMALLOC_NOIO 0x00080000u  // allocate without starting I/O
#define PF_LOCAL_THROTTLE 0x00100000u  // throttled by its own device's dirty pages only
#define PF_KTHREAD 0x00200000u
#define PF_NO_SETAFFINITY 0x04000000u  // the CPU affinity is fixed

// Run states (bits of `state`).
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_STOPPED 0x0004
#define TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Pid types: the task itself, its thread group, process group and session.
#define PIDTYPE_PID 0
#define PIDTYPE_TGID 1
#define PIDTYPE_PGID 2
#define PIDTYPE_SID 3
#define PIDTYPE_MAX 4

struct mm_struct;
struct sfilter;
struct vm_area_struct;
struct reclaim_credit;
struct mem_cgroup;
struct pid;
struct cred;
struct files_table;
struct ring_task_ctx;
struct task_fs;
struct walk_state;
struct nsproxy;
struct io_ctx;
struct bio_fifo;
struct task_plug;
struct sem_undo_owner;
struct cgroup_state_set;
struct sighand;
struct signal_group;
struct completion;
struct sched_class_ops;
struct kthread_record;
struct task_work_item;
struct bdi;
struct signal_info;

// A set of pending signals: queued entries and the bit set (bit n - 1:
// signal n).
struct pending_set {
  struct list_head list;
  u64 signal;
};

// CPU-time timers of a thread or a process: one base per clock kind (0
// profiling = user + system, 1 virtual = user, 2 scheduler run time), each
// with its queue ordered by expiry and the earliest expiry (all ones: none).
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define CPU_TIMER_NONE (~0ULL)
struct cpu_timer_base {
  u64 next_expiry;
  struct timerqueue_head queue;
};
struct cpu_timer_lists {
  struct cpu_timer_base bases[CPUCLOCK_MAX];
  u32 active_flag;   // process only: the process totals are kept up to date
  u32 expiring_now;  // process only: a thread is handling the process timers
};
#define CPU_TIMER_LISTS_INIT(name)                                                            \
  {                                                                                          \
    {{CPU_TIMER_NONE, TIMERQUEUE_HEAD_INIT}, {CPU_TIMER_NONE, TIMERQUEUE_HEAD_INIT},            \
     {CPU_TIMER_NONE, TIMERQUEUE_HEAD_INIT}},                                                   \
        0, 0                                                                                 \
  }
void cpu_timer_lists_init(struct cpu_timer_lists *lists);

// A fair task's load weight and 2^32 divided by it.
struct weight_pair {
  u32 weight;
  u32 inv_weight;
};

// A task's (or a task group's) place in a fair queue.  `virtual_runtime`
// is absolute while the entity is queued and relative to its queue's
// minimum while it is off the queue.
struct fair_queue;
struct task_group;
struct fair_entity {
  struct weight_pair weight;
  struct rb_tree_node timeline_node;
  u32 queued;                // on its queue (the current entity counts)
  u64 run_start;             // task clock of the last accounting
  u64 total_runtime;         // ns of CPU time
  u64 virtual_runtime;       // ns of weighted run time
  u64 slice_start_runtime;   // total_runtime when it last became current
  u32 depth;                 // 0 in the root queue
  struct fair_entity *parent;
  struct fair_queue *queue;  // the queue it is queued on
  struct fair_queue *own_queue;  // a group's queue below it; null for a task
};
// A task's (or a task group's) place in a real-time queue: linked in the
// list of its priority while it is queued.
struct rt_queue;
struct rt_entity {
  struct list_head run_link;     // in one priority list of its queue
  unsigned long rt_ticks;        // ticks run as a real-time task since it last slept
  unsigned long rt_ticks_stamp;  // the tick count rt_ticks was last advanced at
  u32 rr_slice;                  // ticks left of a round-robin slice
  u16 queued;                    // counts in its queue
  u16 listed;                    // linked in a priority list
  struct rt_entity *unwind;      // the path taken off top-down
  struct rt_entity *parent;      // the group entity above, null at the top
  struct rt_queue *queue;        // the queue it belongs to
  struct rt_queue *own_queue;    // a group's queue below it; null for a task
};

// A deadline task's reservation and its state: `budget` ns of CPU time in
// every `period_len`, to be used before `rel_deadline`; fractions have 20
// fraction bits (1 << 20 is 1.0).
struct dl_entity {
  struct rb_tree_node tree_node;  // in the deadline tree; empty while not queued
  u64 budget, rel_deadline, period_len;
  u64 utilisation;                // budget / period_len
  u64 density;                    // budget / rel_deadline
  s64 budget_left;                // ns left in the current instance
  u64 abs_deadline;               // on the run-queue clock
  u32 param_flags;                // the attribute flags it was set with
  u8 budget_exhausted : 1;        // waiting for the replenishment timer
  u8 yielded : 1;
  u8 non_contending : 1;          // asleep, its bandwidth counting until the zero-lag time
  u8 overrun_seen : 1;            // an overrun the task asked to be told of
  struct hrtimer replenish_timer;
  struct hrtimer zero_lag_timer;
  struct dl_entity *param_source; // whose parameters replenish it (a donor's while boosted)
};

// What an interrupted call needs to go on where it stopped (run by the
// restart call): its function and, for the timed sleeps, the clock, where
// and how the remaining time is written, and the absolute expiry.
struct restart_record {
  long (*fn)(struct restart_record *restart);
  s32 restart_clock;
  u32 restart_remaining_kind;     // 0 none, 1 64-bit timespec, 2 old 32-bit timespec
  void *restart_remaining;        // user address of the remaining time
  s64 restart_expiry;
  // An interrupted poll: its records, their count and its end time (the
  // seconds kept as 32 bits).
  struct {
    void *ufds;
    unsigned int nfds;
    bool has_timeout;
    u32 tv_sec;
    s32 tv_nsec;
  } restart_poll;
  // An interrupted timed futex wait: its word, value, bitset and flags (the expiry above).
  struct {
    u32 *uaddr;
    u32 val;
    u32 bitset;
    unsigned int flags;
  } restart_futex;
};
#define RESTART_REMAINING_NONE 0u
#define RESTART_REMAINING_TIMESPEC64 1u
#define RESTART_REMAINING_TIMESPEC32 2u

struct pi_waiter;

struct task_io_accounting {
  u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes, cancelled_write_bytes;
};

struct task_struct {
  // The switch routine (x86/entry/switch_to.S) finds `canary` at a fixed
  // offset: keep these four first.
  unsigned long thread_flags;
  long state;
  union {
    unsigned long *kernel_stack;  // two pages; the lowest word holds STACK_END_MAGIC
    unsigned long *stack;
  };
  u32 canary;

  refcount_t ref_count;     // the record; the last put frees it
  refcount_t visible_refs;  // the reaper's and the scheduler's; both gone: ref_count drops once
  refcount_t stack_refs;    // pins on the kernel stack

  unsigned int flags;       // PF_*
  unsigned int traced_flags;
  unsigned int job_control;
  int exit_phase;
  int exit_status;
  int exit_notify_signal;   // -1 for a thread that is not a group leader
  int parent_death_signal;
  unsigned int task_attr_flags;  // bit 0: no new privileges; bits 3-7: speculation controls (x86/bugs.h)

  // Scheduling.
  int queued_state;         // 0 not queued, 1 queued, 2 being moved
  int active_prio, nice_prio, base_prio, rt_user_prio;
  unsigned int policy;
  bool reset_on_fork;
  bool in_execve;           // a program execution is in progress
  unsigned int personality; // execution domain (low byte) and behaviour bits; inherited
  bool counted_uninterruptible;
  bool io_waiting;
  unsigned long voluntary_switches, involuntary_switches;
  struct task_struct *boost_donor;
  const struct sched_class_ops *class_ops;  // the task's scheduling class
  struct fair_entity fair;                  // its weight is the task's load weight
  struct rt_entity rt;
  struct task_group *task_group_ref;        // the CPU controller's group; null: the root group
  struct dl_entity dl;
  struct task_struct *wake_queue_next;      // null: on no wake queue; WAKE_QUEUE_TAIL ends a list

  // Identity.
  union {
    s32 thread_id;          // the task's id in the initial pid namespace
    s32 pid;
  };
  s32 process_id;           // the leader's thread_id
  struct pid *pid_ref;
  struct list_head pid_list_links[PIDTYPE_MAX];
  struct task_struct *process_leader;
  char comm[TASK_COMM_LEN];

  // Relatives and lists.
  struct task_struct *natural_parent;
  struct task_struct *notify_parent;
  struct list_head child_list;
  struct list_head sibling_link;
  struct list_head tracees;
  struct list_head tracee_link;
  const struct cred *tracer_cred;
  u32 trace_message;                  // the last event's message for the tracer
  struct signal_info *trace_siginfo;  // the record of the current trace stop, or null
  struct list_head group_threads_link;
  struct list_head signal_thread_link;
  struct list_head all_tasks_link;
  u64 parent_exec_seq, self_exec_seq;

  // Parts, each shared or copied at creation.
  const struct cred *subjective_cred;
  const struct cred *objective_cred;
  unsigned int uid;         // the objective credentials' real user id, for fault reports
  struct files_table *files;
  struct task_fs *fs;
  struct walk_state *path_walk;  // the innermost path walk, null outside one
  struct nsproxy *nsproxy;
  struct io_ctx *block_io_context;
  struct bio_fifo *pending_bios;   // a pair of bio lists while inside bio submission
  struct task_plug *plug;          // the outermost block plug, or null
  struct request_queue *blkcg_delay_queue;  // a block-group delay to serve at return to user mode (a reference)
  bool blkcg_use_memdelay;                  // that delay counts as memory pressure
  struct sem_undo_owner *sysvsem_undo;  // System V semaphore undo records, or null
  struct list_head sysvshm_created;     // System V segments it created (task lock)
  struct cgroup_state_set *cgroup_states;  // its control-group state set (RCU)
  struct list_head cgroup_link;            // in that set's task lists; empty while unlinked
  bool frozen;                             // counted as frozen by its group's freezer
  bool no_cgroup_migration;                // never moved between groups
  struct pipe_info *splice_pipe;   // the internal pipe of direct splicing, made on first use
  struct page_frag task_frag;      // page-fragment cache of the socket sends it makes
  struct ring_task_ctx *io_uring;  // the rings it used and its outstanding requests, or null
  struct sighand *sighand;
  struct signal_group *signal_group_ref;
  struct mm_struct *mm;            // null for kernel threads
  struct mm_struct *active_space;  // the address space loaded while the task runs
  union {
    struct pending_set private_pending;
    struct {
      struct list_head __private_pending_list;
      u64 pending_signals;
    };
  };
  u64 blocked_set;
  u64 saved_blocked;        // the mask a timed signal wait widened; 0 otherwise
  u64 restore_mask;         // put back after a handler frame or a mask-replacing wait
  bool restore_sigmask;     // restore_mask is to be put back
  unsigned long altstack_base;
  size_t altstack_size;
  unsigned int altstack_flags;
  struct restart_record restart;
  union {
    u32 *child_tid_set_addr;        // user address
    struct kthread_record *kthread_record; // a kernel thread (PF_KTHREAD) keeps its record here
  };
  u32 *child_tid_clear_addr;        // user address
  struct completion *vfork_completion;
  struct task_work_item *task_work_head;  // a stack; the closed marker once exit ran it
  struct rcu_entry rcu;     // the record's release after a grace period
  struct {
    int mode;                       // 0 off, 1 strict, 2 filter
    int filter_count;
    struct sfilter *filter;         // the newest attached filter
  } seccomp;
  // Futexes.
  void *robust_head;
  struct list_head owned_pi_states;
  void *spare_pi_state;
  unsigned int futex_exit_state;
  struct mutex futex_exit_lock;  // "&tsk->futex_exit_mutex"
  // Priority-inheriting locks.
  struct rb_tree_root_cached owned_lock_waiters;  // the top waiters of the locks it owns
  struct pi_waiter *blocked_on_waiter;             // its queued lock waiter, or null
  // Tasks-trace RCU readers.
  int trace_nesting;
  int trace_ipi_cpu;
  union {
    u32 trace_need_qs_word;
    u8 trace_need_qs;
  };
  bool trace_checked;
  struct list_head trace_holdout_link;

  // Times and accounting.
  u64 user_time, system_time, guest_time;
  struct prev_cputime prev_times;  // changed with interrupts off
  s64 start_time_ns;
  s64 start_boottime_ns;
  struct cpu_timer_lists cpu_timers;
  struct task_work_item cpu_timer_work;  // the expiry pass, queued from the tick
  bool cpu_timer_work_scheduled;
  struct task_io_accounting io_accounting;
  u64 timer_slack_ns;
  u64 default_timer_slack_ns;
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;
  struct bdi *backing_dev;  // the device a page-cache write of this task goes to, or null
  void *journal_info;       // the filesystem journal's handle the task is inside, or null

  int pagefault_disabled;   // sections that disabled page faults
  // Faults resolved for the task: without and with waiting for I/O; set
  // while a fault taken from user mode is being handled.
  unsigned long min_flt, maj_flt;
  bool in_user_fault;

  // Memory areas: the lookup cache of the last areas found (slot by 4 MiB
  // region) with the area_seq they were found under, and the batched unmap
  // flush bytes (never set on one processor).
  u64 area_cache_seq;
  struct vm_area_struct *area_cache[4];
  u8 unmap_flush_required;
  u8 unmap_flush_writable;

  // Reclaim and the out-of-memory killer: the credit of a reclaim run in
  // progress, and a victim's place on the reaper's list with its delay.
  struct reclaim_credit *reclaim_credit;
  // Pages charged above a memory group's high limit, reclaimed on the way back to user mode.
  unsigned int memcg_nr_pages_over_high;
  // When set, kernel memory this task allocates is charged to this group.
  struct mem_cgroup *active_memcg;
  // A memory-group OOM postponed to the end of the page fault: the group
  // (with a reference), the allocation flags and order.
  struct mem_cgroup *memcg_in_oom;
  unsigned int memcg_oom_gfp_mask;
  int memcg_oom_order;
  struct task_struct *oom_reaper_next;
  struct wheel_timer oom_reaper_timer;

  // Performance events: the task's contexts (hardware, software), the
  // mutex over them and over the list of events it created.
  struct perf_ctx *perf_ctxs[2];
  struct mutex perf_event_mutex;  // "&p->perf_event_mutex"
  struct list_head perf_owned_events;

  // The architecture part ends the record: its last member is the FPU
  // register image, whose size is known only at boot.  Records are
  // allocated with x86_task_struct_size bytes, not sizeof; never copy a
  // task record by assignment.
  struct x86_thread_state thread;
};

extern struct task_struct init_task;
extern struct task_struct *current_task;

static inline bool test_task_thread_flag(const struct task_struct *t, int bit) {
  return (t->thread_flags >> bit) & 1;
}
// Interrupts set bits of the running task (a signal's pending bit, a
// reschedule request): every change is one instruction, never a load and
// a later store that would put back a word the interrupt changed.
static inline void set_task_thread_flag(struct task_struct *t, int bit) { set_bit((unsigned int)bit, &t->thread_flags); }
static inline void clear_task_thread_flag(struct task_struct *t, int bit) {
  clear_bit((unsigned int)bit, &t->thread_flags);
}
static inline bool task_signal_pending(const struct task_struct *t) {
  return test_task_thread_flag(t, TIF_SIGPENDING);
}
static inline bool task_sigkill_pending(const struct task_struct *t) {
  return (t->pending_signals >> (9 - 1)) & 1;
}
// A fatal signal is pending: SIGKILL in the private set with the pending bit set.
static inline bool task_fatal_signal_pending(const struct task_struct *t) {
  return task_signal_pending(t) && task_sigkill_pending(t);
}
// A pending signal ends a sleep in `state`: any signal an interruptible
// sleep, the kill signal a killable one.
static inline bool signal_pending_state(long state, const struct task_struct *t) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !task_signal_pending(t)) return false;
  return (state & TASK_INTERRUPTIBLE) || task_sigkill_pending(t);
}
static inline bool task_stack_end_corrupted(const struct task_struct *t) {
  return t->stack && *t->stack != STACK_END_MAGIC;
}
// A group leader has an exit signal (0 or more); other threads have -1.
static inline bool task_is_group_leader(const struct task_struct *t) { return t->exit_notify_signal >= 0; }

// Page-fault disabling: while the count is nonzero a fault on a user page
// fails at once instead of sleeping.
static inline void pagefault_disable(void) {
  current_task->pagefault_disabled++;
  __asm__ __volatile__("" ::: "memory");
}
static inline void pagefault_enable(void) {
  __asm__ __volatile__("" ::: "memory");
  current_task->pagefault_disabled--;
}
static inline bool pagefault_disabled(void) { return current_task->pagefault_disabled != 0; }

// The execution-context word: bits 0-7 preemption depth, 8-15 softirq,
// 16-19 hard interrupt, 20-23 NMI, bit 31 the inverted need-resched bit.
extern "C" u32 __preempt_count;
#define PREEMPT_NEED_RESCHED 0x80000000u
#define HARDIRQ_OFFSET 0x10000u
#define NMI_OFFSET 0x100000u
#define NMI_MASK 0xf00000u
#define INTERRUPT_MASK 0xffff00u
static inline bool in_interrupt(void) { return (__preempt_count & INTERRUPT_MASK) != 0; }
// The context word without the need-resched bit, and putting such a value
// back with the current need-resched bit: callers that run a function
// check that it left the nesting as it found it, and repair it.
static inline u32 preempt_count_nesting(void) { return __preempt_count & ~PREEMPT_NEED_RESCHED; }
static inline void preempt_count_nesting_restore(u32 nesting) {
  __preempt_count = nesting | (__preempt_count & PREEMPT_NEED_RESCHED);
}
// Nesting of preemption-disabled sections and interrupts, without the
// need-resched bit.
static inline bool faulthandler_disabled(void) {
  return pagefault_disabled() || (__preempt_count & ~PREEMPT_NEED_RESCHED) != 0;
}

// ---------------------------------------------------------------------------
// Scheduler entry points.

// Gives up the processor to the next runnable task; returns when this task
// is picked again.  Called with interrupts enabled or disabled; returns with
// them enabled.
void schedule(void);
// Reschedules when a reschedule is pending; 1 when it did.
int _cond_resched(void);
// Makes a sleeping task runnable; 1 when it woke it.
int wake_up_process(struct task_struct *task);
int wake_up_state(struct task_struct *task, unsigned int state);
// Sets the current task's run state (a sleep begins at the next schedule()).
static inline void set_current_state(long state) {
  WRITE_ONCE(current_task->state, state);
  __asm__ __volatile__("" ::: "memory");
}
static inline void __set_current_state(long state) { WRITE_ONCE(current_task->state, state); }

// Sleeps after the caller set its run state, for at most `timeout` ticks:
// the ticks left (0 when the time ran out).  MAX_SCHEDULE_TIMEOUT sleeps
// until woken.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
long io_schedule_timeout(long timeout);
void io_schedule(void);
// The exiting task's last call.
void __noreturn task_final_schedule(void);
// First code of a new task after its first switch-in: finishes the switch.
extern "C" void new_task_first_schedule_finish(struct task_struct *prev);
// Tail of every switch, in the context of the task switched to.
void task_switch_finish(struct task_struct *prev);
// True when the address lies in the scheduler's own code (wait-channel walks skip it).
bool address_in_scheduler_text(unsigned long addr);
// Run-queue queries.
bool single_task_running(void);
unsigned int runqueue_running_count(void);
u64 context_switch_count_total(void);
unsigned int runqueue_iowait_count(void);
bool cpu_is_idle(int cpu);
struct task_struct *cpu_idle_task(int cpu);
bool task_is_running_now(const struct task_struct *t);
int task_priority_user_view(const struct task_struct *t);
// Gives up the rest of the turn to the task's peers; yield_to hands it to one task.
void yield(void);
int yield_to(struct task_struct *p, bool preempt);
// The entry of start-up and kernel-thread creation while preemption is nominally off.
void schedule_preempt_off(void);
// Reschedules when nothing is nested and a reschedule is pending; 1 when it did.
int __cond_resched_lock(void *lock);
bool cpu_is_idle_available(int cpu);
// True when the task may set this nice value: within its nice limit or privileged.
bool task_can_nice(const struct task_struct *p, int nice);
// Marks the current task as waiting for I/O; the token restores the mark.
int iowait_section_begin(void);
void iowait_section_end(int token);
// Sets the task's load weight from its policy and nice_prio.
void task_set_load_weight(struct task_struct *p);
// Scheduling policies and their parameter record.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
struct sched_param {
  int sched_priority;
};
// The old-style calls' request for reset-on-fork, in the policy argument.
#define SCHED_RESET_ON_FORK 0x40000000
// The record of the attribute calls (user ABI, little-endian): 48 bytes in
// its first version, 56 now.
struct sched_attributes {
  u32 size;
  u32 policy;     // (u32)-1 inside the kernel: keep the task's policy
  u64 flags;      // SCHED_FLAG_*
  s32 nice;       // policies 0 and 3
  u32 priority;   // 1-99 for policies 1 and 2, else 0
  u64 runtime;    // deadline reservation, ns
  u64 deadline;
  u64 period;     // 0: the deadline
  u32 util_min;   // utilisation clamps: not supported
  u32 util_max;
};
static_assert(sizeof(struct sched_attributes) == 56);
static_assert(__builtin_offsetof(struct sched_attributes, flags) == 8 &&
              __builtin_offsetof(struct sched_attributes, nice) == 16 &&
              __builtin_offsetof(struct sched_attributes, runtime) == 24 &&
              __builtin_offsetof(struct sched_attributes, period) == 40 &&
              __builtin_offsetof(struct sched_attributes, util_min) == 48);
#define SCHED_ATTR_SIZE_VER0 48
#define SCHED_ATTR_SIZE_VER1 56
#define SCHED_POLICY_KEEP 0xffffffffu
#define SCHED_FLAG_RESET_ON_FORK 0x01u
#define SCHED_FLAG_RECLAIM 0x02u
#define SCHED_FLAG_DL_OVERRUN 0x04u
#define SCHED_FLAG_KEEP_POLICY 0x08u
#define SCHED_FLAG_KEEP_PARAMS 0x10u
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20u
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40u
#define SCHED_FLAG_UTIL_CLAMP (SCHED_FLAG_UTIL_CLAMP_MIN | SCHED_FLAG_UTIL_CLAMP_MAX)
#define SCHED_FLAG_ALL 0x7fu
// Reserved for a frequency governor's own threads; user requests with it fail.
#define SCHED_FLAG_GOVERNOR 0x10000000u
// Every change of policy or priority: validates the request, checks the
// caller's rights when `user` is set, admits deadline reservations and
// moves the task between classes; with `pi` a priority-inheritance boost
// is kept.  0 or a negative error; nothing changes on an error.
int sched_policy_change(struct task_struct *p, const struct sched_attributes *attr, bool user, bool pi);
// Policy and priority with and without the permission checks (the policy
// may carry SCHED_RESET_ON_FORK): 0 or a negative error.
int sched_setscheduler_checked(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_unchecked(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr_checked(struct task_struct *p, const struct sched_attributes *attr);
int sched_setattr_unchecked(struct task_struct *p, const struct sched_attributes *attr);
// For kernel threads: FIFO at priority 50 or 1, or normal at a nice value;
// a failure warns once.
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
// A deadline task (or one boosted into the deadline range).
static inline bool task_is_deadline(const struct task_struct *p) { return p->active_prio < 0; }
// The task's real-time run time as the run-time limit counts it, in µs.
static inline unsigned long task_rt_runtime_us(const struct task_struct *p) { return p->rt.rt_ticks * 10000ul; }
// Sets the task's 16-byte command name (cut to 15 characters); `exec`: the change comes from an exec.
void task_set_command_name(struct task_struct *task, const char *name, bool exec);
// Calls fn(task, arg) with interrupts off when the task is settled (queued,
// or not queued with a non-zero state) and answers its result; false
// without calling otherwise.
bool task_call_locked_down(struct task_struct *p, bool (*fn)(struct task_struct *, void *), void *arg);
// Whether the task is the one the processor runs now.
bool task_curr(const struct task_struct *p);
// Prints one task: command, state letter, ids, flags and its call trace.
void sched_show_task(struct task_struct *p);
// Reports every thread whose state shares a bit with the filter (0: all;
// with TASK_UNINTERRUPTIBLE the idle sleep is left out).
void task_states_dump(unsigned long filter);
// SysRq's nice-all: every thread that is not a kernel thread starts its
// run time afresh; a real-time or deadline one (or one boosted into that
// range) becomes a normal task with nice 0, any other with a negative nice
// gets nice 0.
void realtime_tasks_demote_all(void);
// Reschedules CPU 0 (any other number is ignored).
void resched_cpu_request(int cpu);
// CPU time the task used, brought up to date for the running task.
u64 task_runtime_now(struct task_struct *p);
// Sets the task's nice value (-20 to 19) and load weight.
void set_user_nice(struct task_struct *p, long nice);
// Priority inheritance: the task runs at the donor's priority when that is
// better than its own base priority; a null donor ends the boost.
void rt_mutex_priority_set(struct task_struct *task, struct task_struct *donor);

// When non-zero a forked child runs before its parent ("sched_child_runs_first").
extern unsigned int sched_child_runs_first;

// The idle loop.  While idle_poll_count is above 0 the processor polls
// instead of entering a low-power state.
extern int idle_poll_count;
void idle_poll_control(bool enable);
// One pass of the idle loop, ending in the scheduler (the idle task's).
void idle_loop_step(void);
struct cpuidle_state;
void runqueue_idle_state_set(struct cpuidle_state *state);
// Runs the idle loop in the calling thread for `duration_ns`, in the
// deepest idle state within `latency_ns` (a real-time kernel thread's call).
void play_idle_precise(u64 duration_ns, u64 latency_ns);
bool address_in_idle_text(unsigned long addr);
void schedule_from_idle(void);

// Wake queues: tasks collected under a lock and woken after it is dropped.
// A task is on at most one queue; the list ends with WAKE_QUEUE_TAIL.
#define WAKE_QUEUE_TAIL ((struct task_struct *)1)
struct wake_queue_list {
  struct task_struct *first;
  struct task_struct **lastp;
};
#define WAKE_QUEUE_INIT(name) {WAKE_QUEUE_TAIL, &(name).first}
#define DEFINE_WAKE_QUEUE(name) struct wake_queue_list name = WAKE_QUEUE_INIT(name)
// Queues the task unless it is queued already, taking a reference when it queues.
void wake_queue_add(struct wake_queue_list *head, struct task_struct *task);
// The same, with the caller's reference handed over (dropped when already queued).
void wake_queue_add_safe(struct wake_queue_list *head, struct task_struct *task);
// Wakes every queued task in order and drops the references.
void wake_queue_run(struct wake_queue_list *head);
// The scheduler's tick entry, called by the periodic tick.
void scheduler_periodic_tick(void);
// Process creation's scheduler hooks.
int sched_prepare_forked_task(struct task_struct *task);
struct clone_request;
void sched_fork_attach_group(struct task_struct *task, const struct clone_request *req);
void sched_start_new_task(struct task_struct *task);
// Ends the current task.
void __noreturn do_exit(long code);

// The entry code's work around system calls and before each return to
// user mode: bits of `thread_flags` that ask for it.
#define SYSCALL_ENTRY_WORK_BITS                                                                  \
  ((1u << TIF_SYSCALL_TRACE) | (1u << TIF_SYSCALL_EMU) | (1u << TIF_SYSCALL_AUDIT) | (1u << TIF_SECCOMP) | \
   (1u << TIF_SYSCALL_TRACEPOINT))
#define USER_RETURN_WORK_BITS                                                                  \
  ((1u << TIF_NOTIFY_RESUME) | (1u << TIF_SIGPENDING) | (1u << TIF_NEED_RESCHED) | (1u << TIF_UPROBE) | \
   (1u << TIF_PATCH_PENDING))
struct saved_regs;
// The call number to run, or -1 to skip the call.
long syscall_entry_work_check(struct saved_regs *regs, unsigned long nr);
long syscall_entry_work_slow(struct saved_regs *regs, unsigned long flags);
// Entered and left with interrupts disabled: runs the work while a work
// bit is set, rereading the bits before it leaves.
void user_return_work_loop(struct saved_regs *regs, unsigned long flags);
// The whole way out: the loop when work is pending, then the lazily
// installed I/O permission map and FPU registers.
void user_return_work(struct saved_regs *regs);
// The frame code's part of delivery: asks for the next signal to handle,
// builds its frame and settles an interrupted call's restart.
void x86_deliver_pending_signal(struct saved_regs *regs);
