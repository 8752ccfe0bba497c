// Process creation: the records a task shares or copies (signal group,
// handler table, credentials, descriptor table, filesystem context,
// namespaces, pids), the clone request and the creation paths.
#pragma once

#include "nolvo/err.h"
#include "nolvo/fdtable.h"
#include "nolvo/list.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/path.h"
#include "nolvo/idr.h"
#include "nolvo/rcupdate.h"
#include "nolvo/signal.h"
#include "nolvo/wait.h"
#include "nolvo/time.h"
#include "nolvo/cred.h"
#include "nolvo/nsproxy.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/hrtimer.h"

// ---------------------------------------------------------------------------
// Clone flags.  The low 32 bits are shared by clone, fork, vfork,
// spawn_kernel_task and unshare; clone3 adds bits 32 and 33.  For clone and
// spawn_kernel_task the low byte carries the exit signal.

#define CSIGNAL 0x000000ffULL
#define CLONE_NEW_TIME_NS 0x00000080ULL
#define CLONE_SHARE_VM 0x00000100ULL
#define CLONE_SHARE_FS 0x00000200ULL
#define CLONE_SHARE_FILES 0x00000400ULL
#define CLONE_SHARE_SIGHAND 0x00000800ULL
#define CLONE_RETURN_PIDFD 0x00001000ULL
#define CLONE_KEEP_TRACE 0x00002000ULL
#define CLONE_VFORK_WAIT 0x00004000ULL
#define CLONE_SAME_PARENT 0x00008000ULL
#define CLONE_SAME_GROUP 0x00010000ULL
#define CLONE_NEW_MNT_NS 0x00020000ULL
#define CLONE_SHARE_SEMUNDO 0x00040000ULL
#define CLONE_SET_TLS 0x00080000ULL
#define CLONE_PARENT_SET_TID 0x00100000ULL
#define CLONE_CHILD_CLEAR_TID 0x00200000ULL
#define CLONE_DETACHED_OLD 0x00400000ULL
#define CLONE_NO_TRACE 0x00800000ULL
#define CLONE_CHILD_SET_TID 0x01000000ULL
#define CLONE_NEW_CGROUP_NS 0x02000000ULL
#define CLONE_NEW_UTS_NS 0x04000000ULL
#define CLONE_NEW_IPC_NS 0x08000000ULL
#define CLONE_NEW_USER_NS 0x10000000ULL
#define CLONE_NEW_PID_NS 0x20000000ULL
#define CLONE_NEW_NET_NS 0x40000000ULL
#define CLONE_SHARE_IO 0x80000000ULL
#define CLONE_CLEAR_HANDLERS (1ULL << 32)
#define CLONE_START_IN_CGROUP (1ULL << 33)

#define CLONE_NEW_NS_MASK                                                                  \
  (CLONE_NEW_MNT_NS | CLONE_NEW_CGROUP_NS | CLONE_NEW_UTS_NS | CLONE_NEW_IPC_NS | \
   CLONE_NEW_USER_NS | CLONE_NEW_PID_NS | CLONE_NEW_NET_NS)

// Tracing events reported at creation.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_EXIT 6
#define PT_TRACED 0x1u
#define PT_TRACE_SYSGOOD 0x8u
#define PT_SEIZED 0x10000u
// Stops the current task for its tracer with the event code; the tracer
// reads the message.
void tracer_event_report(int code, unsigned long message);
// The tracer's system-call stop with `message` (1 entry, 2 exit): a signal
// the tracer resumed with is sent, and the event message cleared after.
void syscall_trace_report(unsigned long message);

// ---------------------------------------------------------------------------
// Credentials and namespace sets: include/nolvo/cred.h and nolvo/nsproxy.h.

// ---------------------------------------------------------------------------
// Signal handlers and the signal group.

#define _NSIG 64

// The handler table shared by threads ("sighand_cache", type-stable under
// RCU: a lookup locks it and checks that it is still the task's).
struct sighand {
  refcount_t ref_count;
  struct wait_queue_head signalfd_wqh;  // woken whenever a signal is queued for a user of the table
  spinlock_t siglock;
  struct sigaction_entry action[_NSIG];
};

struct rlimit {
  unsigned long rlim_cur;  // soft
  unsigned long rlim_max;  // hard
};
#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_SIGPENDING 11
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)

struct tty;

// A process interval timer on CPU time: expiry in process CPU time (0: off)
// and its increment.
struct cpu_interval_timer {
  u64 expiry, increment;
};

// What the threads of a process used, kept for the threads that are gone
// and for the reaped children.
struct task_usage_totals {
  u64 user_time, system_time, guest_time;
  unsigned long voluntary_switches, involuntary_switches;
  struct task_io_accounting io_accounting;
  u64 run_time;
  unsigned long min_flt, maj_flt;
};

// The signal and accounting state of a process ("signal_cache").
struct signal_group {
  refcount_t ref_count;
  atomic_t live_threads;         // threads that have not begun to exit
  int thread_count;
  struct list_head threads;      // signal_thread_link of every thread
  struct wait_queue_head wait_chldexit;  // the wait calls of the process sleep here
  struct task_struct *next_target;
  struct pending_set process_pending;
  int group_exit_status;         // the status of a group exit; the stop signal while stopped
  int stop_pending_count;        // threads still to stop for a group stop
  struct task_struct *exit_waiter;  // a task waiting for the other threads to go (exec)
  int exit_wait_count;           // > 0: threads it waits for; < 0: the leader's notification
  u32 stats_seq;                 // sequence counter of the totals
  struct task_usage_totals dead_threads, reaped_children;
  unsigned long maxrss, children_maxrss;
  struct list_head forking_list; // fork records of creations in progress
  struct list_head posix_timers;  // the process's POSIX timers, under the handler lock
  int next_posix_timer_id;
  struct cpu_timer_lists cpu_timers;
  u64 cputime_totals[CPUCLOCK_MAX];  // profiling, virtual and run-time totals while cpu_timers is active
  struct cpu_interval_timer itimers[2];  // profiling (0) and virtual (1) interval timers
  struct hrtimer real_timer;         // ITIMER_REAL
  s64 real_timer_interval;
  struct prev_cputime prev_times;    // the last scaled report of the process
  struct rlimit rlimits[RLIM_NLIMITS];
  s16 oom_score_adj, oom_score_adj_min;
  u8 oom_origin;                 // this process asked to be the OOM killer's first choice
  struct mm_struct *oom_victim_mm;  // set once the process became a victim, with a record reference
  unsigned int flags;            // SIGNAL_*
  bool has_child_subreaper;
  bool is_child_subreaper;
  struct pid *pids[PIDTYPE_MAX]; // thread group, process group, session (slot 0 unused)
  struct tty *tty;                // controlling terminal, one reference held
  bool session_leader;            // the process leads its session
  struct pid *tty_old_pgrp;       // foreground group remembered at hangup, one reference
  struct mutex cred_guard_mutex;         // "&sig->cred_guard_mutex"
  struct rwsem exec_update_lock;  // "&sig->exec_update_lock"
};

// The current process's soft limit of a resource (RLIMIT_*).
static inline unsigned long current_rlimit(unsigned int limit) {
  return READ_ONCE(current_task->signal_group_ref->rlimits[limit].rlim_cur);
}

// A creation in progress: group signals that arrive during it are
// collected here and re-posted to the new process.
struct fork_record {
  u64 signal;
  struct list_head link;
};

// ---------------------------------------------------------------------------
// The descriptor table is nolvo/fdtable.h's, the filesystem context
// nolvo/fs_struct.h's, the I/O context nolvo/iocontext.h's.

struct task_fs;

extern struct task_fs init_fs;

// ---------------------------------------------------------------------------
// Pids.

struct upid {
  int nr;
  struct pid_namespace *ns;
};

// One number in every namespace from the one it was made in up to the
// initial one ("pid" records; entry i of `numbers` belongs to the
// namespace at depth i, and a record holds level + 1 entries).
struct pid {
  refcount_t ref_count;
  unsigned int level;
  struct list_head tasks[PIDTYPE_MAX];  // users of the number, one list per role
  struct list_head inodes;              // /proc inodes showing it
  struct wait_queue_head exit_wait;     // pidfd pollers, woken when the process dies
  struct rcu_entry rcu;
  struct upid numbers[1];
};

extern struct pid init_struct_pid;  // number 0: the idle task
extern int pid_max;
#define PID_MAX_DEFAULT 32768
#define RESERVED_PIDS 300

struct pid *pid_alloc(struct pid_namespace *ns, const int *requested, unsigned int count);
void pid_free(struct pid *pid);
// sysctl "pid_max": reads or writes pid_max in 301..32768; 0 or -EINVAL.
int pid_max_sysctl(bool write, int *value);
struct pid *get_pid(struct pid *pid);
void put_pid(struct pid *pid);
struct task_struct *pid_task(struct pid *pid, int type);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
struct pid_namespace *task_active_pid_ns(struct task_struct *task);
struct pid *task_pid_ptr(struct task_struct *task, int type);
int __task_pid_nr_ns(struct task_struct *task, int type, struct pid_namespace *ns);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *get_task_pid(struct task_struct *task, int type);
struct task_struct *task_lookup_in_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *task_lookup_in_own_ns(int nr);
struct task_struct *task_lookup_in_own_ns_get(int nr);
struct task_struct *get_pid_task(struct pid *pid, int type);
struct pid *find_get_pid(int nr);
// The registered pid with the smallest number >= *nr (stored there), or null.
struct pid *pid_find_next_at_or_above(int *nr, struct pid_namespace *ns);
static inline bool pid_has_task(struct pid *pid, int type) { return !list_empty(&pid->tasks[type]); }
// Attachment, in the task-list section (interrupts off).
void pid_attach_task(struct task_struct *task, int type);
void pid_detach_task(struct task_struct *task, int type);
void pid_change_task(struct task_struct *task, int type, struct pid *pid);
void task_ids_swap(struct task_struct *a, struct task_struct *b);
void task_pid_link_transfer(struct task_struct *old, struct task_struct *n, int type);
// Ids of a task as the current namespace sees them.
static inline int task_pid_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
static inline int task_tgid_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
static inline int task_tgid_nr_ns(struct task_struct *t, struct pid_namespace *ns) {
  return __task_pid_nr_ns(t, PIDTYPE_TGID, ns);
}
// The pid behind a pidfd, with a reference, and the file's open flags.
struct pid *pidfd_to_pid_ref(int fd, unsigned int *file_flags);

// ---------------------------------------------------------------------------
// Exit and wait.

// Ends the whole thread group with code (a group exit already under way
// wins with its own); never returns.
void __noreturn group_exit(int code);
void __noreturn complete_and_exit(struct completion *done, long code);
// Releases a reaped or self-reaping task (and a zombie leader its last
// thread lets go).
void task_release_dead(struct task_struct *task);
// Exec in a process with other threads: kills them, waits for them and,
// from a thread that is not the leader, takes over the leader's identity.
// 0, or -EAGAIN when the group is already exiting or the caller is killed.
int exec_dethread(void);
// A private copy of a handler table (one reference), or null.
struct sighand *sighand_copy(struct sighand *from);
void sighand_put(struct sighand *sighand);
// True when no task uses the pid, or its task has exited and has no other threads.
bool thread_group_exited(struct pid *pid);
// True when the caller's process group is orphaned (Interrupts off).
bool current_process_group_orphaned(void);

// Wait options.
#define WNOHANG 0x1u
#define WSTOPPED 0x2u   // also WUNTRACED
#define WEXITED 0x4u
#define WCONTINUED 0x8u
#define WNOWAIT 0x1000000u
#define WAIT_OWN_CHILDREN_ONLY 0x20000000u  // not those of the caller's other threads
#define WAIT_ALL_CHILDREN 0x40000000u       // whatever their exit signal
#define WAIT_CLONE_CHILDREN 0x80000000u     // only those whose exit signal is not SIGCHLD
// waitid's id types.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3
#define O_NONBLOCK_FLAG 0x800u

// What a wait call reports of a child.
struct wait_result {
  s32 pid, uid, status, cause;
};
// The resource-usage record of the wait calls (18 32-bit words).
struct rusage32 {
  struct old_timeval32 utime, stime;
  s32 maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw,
      nivcsw;
};
static_assert(sizeof(rusage32) == 72);
// wait4 and waitid without the user copies: the child's id, 0, or an error.
long kernel_wait4(int upid, int *status, unsigned int options, struct rusage32 *usage);
long kernel_waitid(int which, int upid, struct wait_result *info, unsigned int options, struct rusage32 *usage);
// Waits for the given child to exit (whatever its exit signal) and stores
// its status word when non-zero.
long wait_for_child_exit(int nr, int *status);

// ---------------------------------------------------------------------------
// Creation.

// The request every creation path hands to clone_new_task.
struct cgroup_state_set;
struct cgroup;
struct clone_request {
  u64 flags;
  u32 *pidfd;          // user address
  u32 *child_tid;      // user address
  u32 *parent_tid;     // user address
  int exit_notify_signal;
  unsigned long stack;       // a kernel thread: its function
  unsigned long stack_size;  // a kernel thread: its argument
  unsigned long tls;
  int *set_tid;              // kernel array of requested ids
  size_t set_tid_size;
  int cgroup;
  // Control-group admission, from cgroup_fork_check to its commit or cancel.
  struct cgroup_state_set *cgroup_set;
  struct cgroup *cgroup_target;
  bool cgroup_tree_locked;
};

// The clone3 argument record (user ABI, little-endian, 64-bit fields).
struct clone3_args {
  u64 flags;
  u64 pidfd;
  u64 child_tid;
  u64 parent_tid;
  u64 exit_signal;
  u64 stack;
  u64 stack_size;
  u64 tls;
  u64 set_tid;
  u64 set_tid_size;
  u64 cgroup;
};
static_assert(sizeof(clone3_args) == 88);
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88
#define MAX_PID_NS_LEVEL 32

// clone3's kernel copy of the arguments and of the requested ids.
struct clone3_kernel_args {
  struct clone_request req;
  int set_tid_array[MAX_PID_NS_LEVEL];
};

// Creates, starts and reports a task: the child's id in the caller's pid
// namespace, or a negative error.
long clone_new_task(struct clone_request *req);
// Builds a task without starting it: the task or an error pointer.  pid is
// null for an ordinary creation or &init_struct_pid for an idle task.
struct task_struct *task_copy_for_clone(struct pid *pid, int trace_event, int node,
                                        struct clone_request *req);
// Creates a kernel thread running fn(arg): the child's id or an error.
long spawn_kernel_task(int (*fn)(void *), void *arg, unsigned long flags);
// clone3: copies and checks the user arguments into *kargs.
int clone3_args_fetch(struct clone3_kernel_args *kargs, const struct clone3_args *uargs, size_t size);
int clone3_request_check(struct clone_request *req);

// The task lock (guards the parts others read, such as the namespace set):
// on this single processor without preemption it keeps the compiler from
// moving accesses across it, nothing more.
static inline void task_lock(struct task_struct *) { barrier(); }
static inline void task_unlock(struct task_struct *) { barrier(); }

static inline void task_ref_get(struct task_struct *t) { refcount_inc(&t->ref_count); }
void __put_task_struct(struct task_struct *t);
static inline void task_ref_put(struct task_struct *t) {
  if (refcount_dec_and_test(&t->ref_count)) __put_task_struct(t);
}
void free_task(struct task_struct *t);
// Drops a pin on the kernel stack; the last frees it.
void task_stack_ref_drop(struct task_struct *t);
// Drops one of the two visibility references (the reaper's or the
// scheduler's); the last drops ref_count after a grace period.
void task_visible_ref_drop(struct task_struct *t);
// Frees the record of a task that is gone, once readers are done with it.
void task_free_after_grace(struct task_struct *t);
int task_count_total(void);

// Counters (changed only in the task-list section, with interrupts off).
extern int task_total;
extern int task_limit;
extern unsigned long fork_total;
extern int leader_count;
// Sizes task_limit from the RAM (in 4 KiB pages) and sets the initial
// task's process-count and pending-signal limits.
void fork_limits_init(u64 ram_pages);
// sysctl "threads-max": reads (write false) or writes task_limit in
// 1..0x3fffffff; 0 or -EINVAL.
int threads_max_sysctl(bool write, int *value);

// The initial signal group and handler table.
extern struct signal_group init_signal_group;
extern struct sighand init_sighand;

// Pidfd files: the pid behind a pidfd, the poll mask and the fdinfo text.
struct file;
struct pid *pidfd_file_pid(struct file *file);
unsigned int pidfd_poll_mask(struct pid *pid);
int pidfd_fdinfo_format(struct pid *pid, struct pid_namespace *ns, char *buf, size_t size);
#define PIDFD_POLL_READABLE 0x41u

// A killable wait: 0 when completed, -ERESTARTSYS when a fatal signal came first.
int wait_for_completion_killable(struct completion *x);
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513

// ---------------------------------------------------------------------------
// Services of other parts that creation and release call (control groups,
// performance events).

void cgroup_fork_init(struct task_struct *child);
int cgroup_fork_check(struct task_struct *child, struct clone_request *req);
void cgroup_fork_cancel(struct task_struct *child, struct clone_request *req);
void cgroup_fork_commit(struct task_struct *child, struct clone_request *req);
void cgroup_task_free(struct task_struct *task);
void perf_event_fork(struct task_struct *child);
// Gives the child its address space (none, shared or duplicated): 0 or -ENOMEM.
int mm_copy_for_fork(u64 clone_flags, struct task_struct *child);
// Undoes mm_copy_for_fork for a creation that failed.
void mm_fork_undo(struct task_struct *child);
// Marks an address space as used by several processes (flag bit 27).
void mm_mark_multiprocess(struct mm_struct *mm);
// Whether the calling process (one live thread) is the only user of its
// address space.
bool current_is_sole_mm_user(void);
// Whether the caller may reach the task's memory in an access mode.
bool ptrace_access_allowed(struct task_struct *task, unsigned int mode);
// The futex clean-up of a task leaving its address space (exit or exec),
// and waking up to n waiters on a user word whose bitset meets `bitset`.
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu
void futex_exit_cleanup(struct task_struct *task);
void futex_exec_cleanup(struct task_struct *task);
int futex_wake_core(u32 *uaddr, unsigned int flags, int n, u32 bitset);
// Reports a creation event to the caller's tracer (event stop (event << 8) | 5).
void ptrace_event_pid_report(int event, struct pid *pid);
// A new thread joins a group stop in progress.
void task_group_stop_join(struct task_struct *child);
// Frees a kernel thread's kthread record.
void kthread_record_free(struct task_struct *task);
// The boot-based clock (monotonic time plus time spent suspended).
s64 ktime_get_boottime(void);
// The "[pidfd]" anonymous file over a pid (one pid reference taken for the file).
struct file *pidfd_file_create(struct pid *pid, unsigned int flags);
