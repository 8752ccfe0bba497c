// Tasks-trace RCU: grace periods that wait for readers which may block.
// One kernel thread takes the queued callbacks, scans every thread, and
// waits: a task found inside a reader is marked to report when it leaves,
// one that could not be looked at is kept on a holdout list and polled
// with a growing interval, and long waits are reported as stalls.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/init.h"
#include "nolvo/irq_work.h"
#include "nolvo/jiffies.h"
#include "nolvo/kthread.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate_trace.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/wait.h"
#include "../../startup/boot_services.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

// In ticks. Zero or a negative value turns stall reports off: the polling loop stops asking for
// them and trace_postgp waits without a time limit.
int rcu_task_stall_timeout = 600 * HZ;
module_param(rcu_task_stall_timeout, int, 0644);
// Ticks that must pass after period_start before trace_check_one_reader calls trace_reader_ipi on
// a running task. With period_start 1000 and a delay of 50, that starts at jiffies 1050; the
// default 0 allows it at once.
int rcu_task_ipi_delay;
module_param(rcu_task_ipi_delay, int, 0644);

// One flavour: its callback list, its thread and its grace-period steps.
struct rcu_tasks_desc {
  struct rcu_entry *cbs_head;
  // Address of the last entry's next field, or of cbs_head when the queue is empty, so appending
  // needs no special case for an empty queue.
  struct rcu_entry **cbs_tail;
  struct wait_queue_head cbs_wq;
  unsigned long batch_sleep;    // ticks slept after each batch
  int poll_fraction;            // the first polling interval is 100 / this ticks
  unsigned long period_start;   // jiffies when the grace period began
  struct task_struct *kthread;
  void (*gp_func)(struct rcu_tasks_desc *rtp);
  void (*pregp)(void);
  void (*pertask)(struct task_struct *t, struct list_head *holdouts);
  void (*postscan)(struct list_head *holdouts);
  void (*holdouts_check)(struct list_head *holdouts, bool needreport, bool *firstreport);
  void (*postgp)(struct rcu_tasks_desc *rtp);
  call_rcu_func_t call_func;
  const char *name;
  const char *kname;
};

static void rcu_tasks_scan_gp(struct rcu_tasks_desc *rtp);
static void trace_pregp(void);
static void trace_pertask(struct task_struct *t, struct list_head *holdouts);
static void trace_postscan(struct list_head *holdouts);
static void trace_check_holdouts(struct list_head *holdouts, bool needreport, bool *firstreport);
static void trace_postgp(struct rcu_tasks_desc *rtp);

static struct rcu_tasks_desc rcu_tasks_trace = {
    .cbs_head = nullptr,
    .cbs_tail = &rcu_tasks_trace.cbs_head,
    .cbs_wq = WAIT_QUEUE_HEAD_INITIALIZER(rcu_tasks_trace.cbs_wq),
    .batch_sleep = 1,
    .poll_fraction = 20,
    .period_start = 0,
    .kthread = nullptr,
    .gp_func = rcu_tasks_scan_gp,
    .pregp = trace_pregp,
    .pertask = trace_pertask,
    .postscan = trace_postscan,
    .holdouts_check = trace_check_holdouts,
    .postgp = trace_postgp,
    .call_func = call_rcu_tasks_trace,
    .name = "RCU Tasks Trace",
    .kname = "rcu_tasks_trace",
};

// Readers marked to report, plus one while the scan runs.
static atomic_t trace_readers_to_end = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(trace_wait);
static bool trace_ipi_pending;   // the one processor's outstanding reader check

static void trace_unlock_irq_work(struct irq_work *work) { wake_up(&trace_wait); }
static struct irq_work trace_unlock_work = IRQ_WORK_INIT(trace_unlock_irq_work);

// ---- the read side and the queue -----------------------------------------------------------

void rcu_read_unlock_trace_special(struct task_struct *t, int nesting) {
  // Slow path for a reader the grace period has marked: it owes one decrement of
  // trace_readers_to_end. The mark and the nesting are updated before that decrement, because the
  // grace period may end as soon as the count reaches zero.
  if (READ_ONCE(t->trace_need_qs)) {
    WRITE_ONCE(t->trace_need_qs, 0);
    WRITE_ONCE(t->trace_nesting, nesting);
    // The wake-up is deferred: the reader may hold any lock.
    if (atomic_dec_and_test(&trace_readers_to_end)) irq_work_queue(&trace_unlock_work);
    return;
  }
  WRITE_ONCE(t->trace_nesting, nesting);
}

// The entry belongs to the queue until func is called, so the caller must keep it valid until
// then. Interrupts stay off while the head and tail change, so that an interrupt queueing here
// cannot see them half updated.
void call_rcu_tasks_trace(struct rcu_entry *head, rcu_callback_t func) {
  struct rcu_tasks_desc *rtp = &rcu_tasks_trace;
  head->next = nullptr;
  head->func = func;
  unsigned long flags;
  local_irq_save(flags);
  bool was_empty = !rtp->cbs_head;
  *rtp->cbs_tail = head;
  rtp->cbs_tail = &head->next;
  local_irq_restore(flags);
  // Only the step from empty to non-empty needs a wake-up, since the thread looks at the queue
  // again before it sleeps. Entries queued before the thread exists stay there for its first pass.
  if (was_empty && READ_ONCE(rtp->kthread)) wake_up(&rtp->cbs_wq);
}

// Waits for a callback of its own to run. Calling this inside a trace reader, or from one of these
// callbacks, would deadlock: the grace period would wait for the caller, or the callback thread
// for itself.
static void rcu_tasks_wait(void) {
  WARN_ONCE(READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE, "synchronize_rcu_tasks called too soon");
  call_rcu_func_t crcu = rcu_tasks_trace.call_func;
  struct rcu_wait_record rs;
  __wait_rcu_gp(false, 1, &crcu, &rs);
}

void synchronize_rcu_tasks_trace(void) { rcu_tasks_wait(); }

// Callbacks run in order: once a new one ran, every earlier one has.
void rcu_barrier_tasks_trace(void) { rcu_tasks_wait(); }

// Setting trace_checked lets the next trace_check_holdouts drop an exiting task. If the task is
// still marked, its report is made here, as otherwise the count would stay raised and the grace
// period would not end.
void trace_exit_finish(struct task_struct *t) {
  WRITE_ONCE(t->trace_checked, true);
  if (WARN_ON_ONCE(READ_ONCE(t->trace_nesting))) WRITE_ONCE(t->trace_nesting, 0);
  if (WARN_ON_ONCE(READ_ONCE(t->trace_need_qs))) rcu_read_unlock_trace_special(t, 0);
}

// ---- checking one task ---------------------------------------------------------------------

// The task cannot run meanwhile: it is inside a reader or not.
static bool trace_inspect_reader(struct task_struct *t, void *arg) {
  WRITE_ONCE(t->trace_checked, true);
  if (!READ_ONCE(t->trace_nesting)) return true;
  // Counted before it is marked, so that the decrement made at the unlock has a matching
  // increment.
  atomic_inc(&trace_readers_to_end);
  WARN_ON_ONCE(READ_ONCE(t->trace_need_qs));
  WRITE_ONCE(t->trace_need_qs, 1);
  return true;
}

// Gives back the count trace_check_one_reader took in advance, when no report will come. Zero is
// unexpected here because the scan's own count is held until trace_postgp, which runs after the
// last check.
static void trace_ipi_done(void) {
  if (atomic_dec_and_test(&trace_readers_to_end)) {
    WARN_ON_ONCE(1);
    wake_up(&trace_wait);
  }
}

// The check of a task the processor is running, made on that processor.
static void trace_reader_ipi(struct task_struct *t) {
  // The count taken by the caller is kept in one case only, a positive nesting, where the reader
  // drops it at its unlock. If another task is current or the nesting is negative, trace_checked
  // stays false and the next poll looks at the task again.
  int nesting = READ_ONCE(t->trace_nesting);
  if (current_task != t) {
    trace_ipi_done();
  } else if (!nesting) {
    trace_ipi_done();
    WRITE_ONCE(t->trace_checked, true);
  } else if (nesting < 0) {
    // An unlock is in progress: the reader is leaving.
    trace_ipi_done();
  } else {
    WRITE_ONCE(t->trace_checked, true);
    WARN_ON_ONCE(READ_ONCE(t->trace_need_qs));
    WRITE_ONCE(t->trace_need_qs, 1);
  }
  trace_ipi_pending = false;
  // -1 means that no check is outstanding; with any other value the task is passed over by
  // trace_check_one_reader.
  WRITE_ONCE(t->trace_ipi_cpu, -1);
}

static void trace_add_holdout(struct task_struct *t, struct list_head *holdouts) {
  // A task polled again may already be on the list. Adding it twice would corrupt the list and
  // take a second reference that nobody drops.
  if (!list_empty(&t->trace_holdout_link)) return;
  task_ref_get(t);
  list_add(&t->trace_holdout_link, holdouts);
}

static void trace_check_one_reader(struct task_struct *t, struct list_head *holdouts) {
  if (READ_ONCE(t->trace_ipi_cpu) != -1) return;
  if (t == current_task) {
    WRITE_ONCE(t->trace_checked, true);
    WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
    return;
  }
  task_ref_get(t);
  bool inspected = task_call_locked_down(t, trace_inspect_reader, nullptr);
  task_ref_put(t);
  if (inspected) return;
  // Listed before the direct check below, so a task that check settles is still unlinked, and its
  // reference dropped, by the next trace_check_holdouts.
  trace_add_holdout(t, holdouts);
  if (task_curr(t) && time_after_eq(jiffies, rcu_tasks_trace.period_start + (unsigned long)rcu_task_ipi_delay) &&
      !trace_ipi_pending) {
    atomic_inc(&trace_readers_to_end);
    trace_ipi_pending = true;
    WRITE_ONCE(t->trace_ipi_cpu, 0);
    unsigned long flags;
    local_irq_save(flags);
    trace_reader_ipi(t);
    local_irq_restore(flags);
  }
}

// ---- the grace-period steps ----------------------------------------------------------------

static void trace_pregp(void) {
  // The extra one keeps early reports from reaching zero during the scan. With two readers marked
  // the count is 3; both leave and it is 1; trace_postgp then takes it to 0.
  atomic_set(&trace_readers_to_end, 1);
  WARN_ON_ONCE(trace_ipi_pending);
}

static void trace_pertask(struct task_struct *t, struct list_head *holdouts) {
  if (!t) return;
  // Clears what the last grace period left behind. A stale trace_checked would let a holdout be
  // dropped without having been looked at.
  WRITE_ONCE(t->trace_need_qs, 0);
  WRITE_ONCE(t->trace_checked, false);
  WRITE_ONCE(t->trace_ipi_cpu, -1);
  trace_check_one_reader(t, holdouts);
}

static void trace_postscan(struct list_head *holdouts) {
  trace_pertask(cpu_idle_task(0), holdouts);
  // Tasks exiting meanwhile have passed their exit hook after this.
  synchronize_rcu();
}

static void show_stalled_task_trace(struct task_struct *t, bool *firstreport) {
  if (*firstreport) {
    pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
    *firstreport = false;
  }
  int cpu = READ_ONCE(t->trace_ipi_cpu);
  // An N right after the nesting means the task is marked to report, so a marked reader of depth
  // one shows as "nesting: 1N".
  pr_alert("P%d: %c%c%c nesting: %d%c cpu: %d\n", t->pid, cpu > 0 ? 'I' : '.', (t->flags & PF_IDLE) ? 'i' : '.', '.',
           READ_ONCE(t->trace_nesting), READ_ONCE(t->trace_need_qs) ? 'N' : ' ', 0);
  sched_show_task(t);
}

static void show_stalled_ipi_trace(void) {
  if (trace_ipi_pending) pr_alert("\tIPI outstanding to CPU %d\n", 0);
}

static void trace_check_holdouts(struct list_head *holdouts, bool needreport, bool *firstreport) {
  struct task_struct *t, *g;
  // The safe form of the walk is needed because entries are unlinked on the way.
  list_for_each_entry_safe(t, g, holdouts, trace_holdout_link) {
    if (READ_ONCE(t->trace_ipi_cpu) == -1 && !READ_ONCE(t->trace_checked)) trace_check_one_reader(t, holdouts);
    if (READ_ONCE(t->trace_checked)) {
      // Reinitialising the link makes list_empty true again, which trace_add_holdout and
      // trace_postgp rely on. The reference goes last, as dropping it may free the task.
      list_del_init(&t->trace_holdout_link);
      task_ref_put(t);
    } else if (needreport) {
      show_stalled_task_trace(t, firstreport);
    }
  }
  if (needreport) {
    if (*firstreport) pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
    show_stalled_ipi_trace();
  }
}

// Must be used under rcu_read_lock. The walk uses init_task's link as the list head, so init_task
// itself is not visited. The empty if branch with its else lets a single statement or block follow
// safely, and a break leaves just the inner loop.
#define for_each_thread_of_all(g, t)                                            \
  list_for_each_entry((g), &init_task.all_tasks_link, all_tasks_link)           \
    if (!(g)->signal_group_ref) {} else                                        \
      list_for_each_entry((t), &(g)->signal_group_ref->threads, signal_thread_link)

// Waits (idle) for the marked readers to report, reporting stalls each
// time the stall timeout passes.
static void trace_postgp(struct rcu_tasks_desc *rtp) {
  // Drops the scan's own count. If no reader is left, the first test below sees zero and no sleep
  // happens.
  atomic_dec(&trace_readers_to_end);
  for (;;) {
    long left = rcu_task_stall_timeout > 0 ? rcu_task_stall_timeout : MAX_SCHEDULE_TIMEOUT;
    struct wait_entry we;
    init_wait_entry(&we, 0);
    for (;;) {
      // Queued before the count is tested, so a wake-up between the test and the sleep is not
      // lost.
      prepare_to_wait_exclusive(&trace_wait, &we, TASK_IDLE);
      if (!atomic_read(&trace_readers_to_end) || left <= 0) break;
      // Returns the ticks that remain, so an early wake-up does not restart the stall interval.
      left = schedule_timeout(left);
    }
    finish_wait(&trace_wait, &we);
    if (!atomic_read(&trace_readers_to_end)) break;
    LIST_HEAD(holdouts);
    struct task_struct *g, *t;
    rcu_read_lock();
    for_each_thread_of_all(g, t) {
      // The holdout link is free for reuse here, since rcu_tasks_scan_gp calls this step once its
      // own list is empty.
      if (READ_ONCE(t->trace_need_qs) && list_empty(&t->trace_holdout_link)) {
        task_ref_get(t);
        list_add(&t->trace_holdout_link, &holdouts);
      }
    }
    rcu_read_unlock();
    bool firstreport = true;
    struct task_struct *tmp;
    list_for_each_entry_safe(t, tmp, &holdouts, trace_holdout_link) {
      // Tested again, because the reader may have reported since the walk.
      if (READ_ONCE(t->trace_need_qs)) show_stalled_task_trace(t, &firstreport);
      list_del_init(&t->trace_holdout_link);
      task_ref_put(t);
    }
    if (firstreport) pr_err("INFO: rcu_tasks_trace detected stalls? (Counter/taskslist mismatch?)\n");
    show_stalled_ipi_trace();
    pr_err("\t%d holdouts\n", atomic_read(&trace_readers_to_end));
  }
}

static void rcu_tasks_scan_gp(struct rcu_tasks_desc *rtp) {
  LIST_HEAD(holdouts);
  rtp->pregp();
  struct task_struct *g, *t;
  rcu_read_lock();
  for_each_thread_of_all(g, t) rtp->pertask(t, &holdouts);
  rcu_read_unlock();
  rtp->postscan(&holdouts);
  unsigned long lastreport = jiffies;
  // The interval is 100 / 20 = 5 ticks at first and reaches 100 when fract is down to 1. The cap
  // of 100 keeps the division from giving zero.
  int fract = min(rtp->poll_fraction, 100);
  while (!list_empty(&holdouts)) {
    // 5 ticks at first, growing to 100.
    schedule_timeout_idle(100 / fract);
    if (fract > 1) fract--;
    bool needreport = rcu_task_stall_timeout > 0 &&
                      time_after(jiffies, lastreport + (unsigned long)rcu_task_stall_timeout);
    // Restarts the interval, so the next report comes after another full timeout.
    if (needreport) lastreport = jiffies;
    bool firstreport = true;
    WARN_ON(task_signal_pending(current_task));
    rtp->holdouts_check(&holdouts, needreport, &firstreport);
  }
  rtp->postgp(rtp);
}

// ---- the thread ----------------------------------------------------------------------------

static int rcu_tasks_kthread(void *arg) {
  struct rcu_tasks_desc *rtp = (struct rcu_tasks_desc *)arg;
  WRITE_ONCE(rtp->kthread, current_task);
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    // Takes the whole queue at once. Callbacks queued from here on wait for the next round,
    // because this grace period need not cover readers that began before they were queued.
    struct rcu_entry *list = rtp->cbs_head;
    rtp->cbs_head = nullptr;
    rtp->cbs_tail = &rtp->cbs_head;
    local_irq_restore(flags);
    if (!list) {
      struct wait_entry we;
      init_wait_entry(&we, 0);
      prepare_to_wait(&rtp->cbs_wq, &we, TASK_INTERRUPTIBLE);
      // The queue is tested after prepare_to_wait, so a callback added just before the sleep is
      // still noticed.
      if (!READ_ONCE(rtp->cbs_head)) schedule();
      finish_wait(&rtp->cbs_wq, &we);
      if (!READ_ONCE(rtp->cbs_head)) {
        WARN_ON(task_signal_pending(current_task));
        schedule_timeout_idle(HZ / 10);
      }
      continue;
    }
    // Set before the scan, which measures rcu_task_ipi_delay from it.
    rtp->period_start = jiffies;
    rtp->gp_func(rtp);
    while (list) {
      // Read before the call, since the callback may free its own entry.
      struct rcu_entry *next = list->next;
      local_bh_disable();
      list->func(list);
      local_bh_enable();
      list = next;
      _cond_resched();
    }
    // The pause lets further callbacks gather and share the next grace period.
    schedule_timeout_idle((long)rtp->batch_sleep);
  }
  return 0;
}

void __init rcu_tasks_thread_start(void) {
  struct rcu_tasks_desc *rtp = &rcu_tasks_trace;
  struct task_struct *t = kthread_run(rcu_tasks_kthread, rtp, "%s_kthread", rtp->kname);
  // Without the thread, callbacks would pile up and their memory would not be released.
  if (IS_ERR(t))
    WARN_ONCE(1, "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
              "rcu_spawn_tasks_kthread_generic", rtp->name);
}
