// POSIX clocks and timers: the clock-id dispatch table, per-process timer
// records with their ids, CPU-time clocks and timers with the CPU-time
// limits, and the classic interval timers.
#pragma once

#include "nolvo/alarmtimer.h"

#include "nolvo/compiler.h"
#include "nolvo/hrtimer.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/time.h"
#include "nolvo/timerqueue.h"

struct task_struct;
struct signal_group;
struct cpu_timer_lists;
struct sigqueue;
struct signal_info;
struct pid;

#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define MAX_CLOCKS 12
#define TIMER_ABSTIME 1

// Negative ids: CPU-time clocks, (~pid << 3) | per-thread bit | kind; kind
// 3 without the thread bit names a descriptor clock.
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_CLOCK_MASK 3
#define CLOCKFD 3
#define CLOCKFD_MASK (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
static inline int cpuclock_which(s32 id) { return id & CPUCLOCK_CLOCK_MASK; }
static inline bool cpuclock_perthread(s32 id) { return id & CPUCLOCK_PERTHREAD_MASK; }
static inline int cpuclock_pid(s32 id) { return ~(id >> 3); }
static inline s32 make_process_cpuclock(int pid, int kind) { return (s32)((~(u32)pid << 3) | (u32)kind); }
static inline s32 make_thread_cpuclock(int tid, int kind) {
  return (s32)((~(u32)tid << 3) | CPUCLOCK_PERTHREAD_MASK | (u32)kind);
}

// Notification kinds of a sigevent.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// The user sigevent: value, signal, kind, thread id, then padding to 64 bytes.
struct user_sigevent {
  u32 value;
  s32 signo;
  s32 notify;
  s32 thread_id;
  u8 pad[48];
};
static_assert(sizeof(user_sigevent) == 64);

// A CPU timer inside a timer record.
struct cpu_timer_node {
  struct timerqueue_node node;
  struct timerqueue_head *head;  // the queue it is on, null when not queued
  struct pid *pid;
  struct list_head firing_link;
  int firing;                    // 1 collected for firing, -1 collided with a re-arm
};

struct clock_kind_ops;

// A POSIX timer ("posix_timers_cache").
struct posix_timer_rec {
  struct list_head list;        // the process's timers
  struct hlist_node hash_link;
  const struct clock_kind_ops *kind;
  s32 clock_id;
  int timer_id;
  int active;
  s64 overrun;                  // -1 while idle
  s64 last_overrun;             // reported with the last signal
  int requeue_marker;           // bit 0: requeue pending; the rest a sequence
  int notify;
  s64 interval;
  struct signal_group *group;   // null once deleted
  union {
    struct pid *target_pid;
    struct task_struct *sleeper;  // internal sleeps: no signal entry
  };
  struct sigqueue *sigq;
  union {
    struct hrtimer real;
    struct cpu_timer_node cpu;
    struct alarm_timer alarm;
  };
  struct rcu_entry rcu;
};

// What a clock id can do; any slot may be empty.
struct clock_kind_ops {
  int (*op_getres)(s32 id, struct sec_nsec64 *ts);
  int (*op_settime)(s32 id, const struct sec_nsec64 *ts);
  int (*op_gettime)(s32 id, struct sec_nsec64 *ts);
  s64 (*op_get_ns)(s32 id);
  int (*op_adjtime)(s32 id, void *tx);
  int (*op_timer_create)(struct posix_timer_rec *timer);
  int (*op_nanosleep)(s32 id, int flags, const struct sec_nsec64 *ts);
  int (*op_timer_set)(struct posix_timer_rec *timer, int flags, struct interval_spec64 *next,
                      struct interval_spec64 *old);
  int (*op_timer_del)(struct posix_timer_rec *timer);
  void (*op_timer_get)(struct posix_timer_rec *timer, struct interval_spec64 *cur);
  void (*op_timer_rearm)(struct posix_timer_rec *timer);
  s64 (*op_timer_forward)(struct posix_timer_rec *timer, s64 now);
  s64 (*op_timer_remaining)(struct posix_timer_rec *timer, s64 now);
  int (*op_timer_try_cancel)(struct posix_timer_rec *timer);
  void (*op_timer_arm)(struct posix_timer_rec *timer, s64 expiry, bool absolute, bool no_signal);
  void (*op_timer_wait)(struct posix_timer_rec *timer);
};

extern const struct clock_kind_ops cpu_clock_ops;
extern const struct clock_kind_ops process_clock_ops;
extern const struct clock_kind_ops thread_clock_ops;

// The table of a clock id, or null (every call then answers -EINVAL).
const struct clock_kind_ops *clock_ops_for_id(s32 id);
// Queues the timer's signal with the private word: true when it was not
// queued (ignored, or no target).
bool posix_timer_send_signal(struct posix_timer_rec *timer, int private_word);
// Signal dequeue of a timer signal: re-arms a periodic timer and adds its overruns.
void posix_timer_rearm_on_dequeue(struct signal_info *info);
// Deletes every timer of the process (exit and exec).
void posix_timers_delete_all(struct signal_group *group);

// ---- CPU-time clocks -------------------------------------------------------------

void cpu_timers_tick(void);
// The task's limits are checked at its next tick (the real-time run-time watchdog's request).
void cpu_timers_check_now(struct task_struct *task);
void cpu_timers_init_for_process(struct cpu_timer_lists *lists, unsigned long cpu_limit_seconds);
void cpu_timer_apply_rlimit(struct task_struct *task, unsigned long seconds);
// Interval timers: *newval becomes absolute, *oldval (when given) relative.
void process_cpu_timer_set(struct task_struct *task, int kind, u64 *newval, u64 *oldval);
void cpu_timers_detach_task(struct task_struct *task);
void cpu_timers_detach_process(struct task_struct *task);
void cpu_timers_init_task_work(struct task_struct *task);
// The process samples (profiling, virtual, run time), accounting not started.
void process_cputime_sample(struct task_struct *task, u64 *samples);

// ---- interval timers --------------------------------------------------------------

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
struct itimer_setting {
  s64 interval, value;  // nanoseconds
};
enum hrtimer_restart itimer_real_expired(struct hrtimer *timer);
int itimer_set_common(int which, const struct itimer_setting *next, struct itimer_setting *old);
int itimer_get_common(int which, struct itimer_setting *cur);
// Signal dequeue of the real timer's SIGALRM: a periodic timer moves on and restarts.
void itimer_real_rearm_on_dequeue(void);
void itimer_real_rearm_on_dequeue_group(struct signal_group *sig);
// Cancels the real timer of an exiting process.
void itimer_real_cancel(struct signal_group *group);
