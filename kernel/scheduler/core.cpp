// Scheduler core: the run queue, the class table and its walk, wake-ups,
// the need-resched request, the tick entry, the fork and exit hooks, and the
// switch routine with its entry points.
#include "nolvo/kernel.h"
#include "nolvo/perf_event.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/blkdev.h"
#include "nolvo/mm.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rtmutex.h"
#include "nolvo/jiffies.h"
#include "nolvo/loadavg.h"
#include "nolvo/sched_clock.h"
#include "nolvo/dump_stack.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/signal.h"
#include "nolvo/uaccess.h"
#include "nolvo/wait_bit.h"
#include "nolvo/workqueue.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/switch_to.h"
#include "nolvo/x86/tlbflush.h"
#include "../../startup/boot_services.h"
#include "sched_internal.h"

// Drives one run queue for one processor: a task is made runnable through its class's enqueue
// call, may trigger a request to reschedule, and is later chosen and switched to by
// schedule_pick_and_switch. Turning interrupts off is what guards this state, so the entry points
// save and disable them before touching the queue. Sleeping and waking are two halves of one
// protocol: the sleep path removes the task and adjusts the counters, and try_wake_up undoes
// exactly that. The code after the stack switch runs as the next task, so task_switch_finish
// cleans up on behalf of the one that left.
constinit struct run_queue runqueue = {};

// ---- the classes ---------------------------------------------------------------------

constinit const struct sched_class_ops sched_class_table[4] = {
    // idle
    {nullptr, idle_dequeue, nullptr, nullptr, idle_check_preempt, idle_pick_next, idle_put_prev, idle_set_next,
     idle_tick, nullptr, nullptr, nullptr, idle_joined_class, idle_priority_changed, nullptr, idle_update_runtime,
     nullptr},
    // fair
    {fair_enqueue_task, fair_dequeue_task, fair_yield_task, fair_yield_to_task, fair_check_preempt_wakeup,
     fair_pick_next_task_simple, fair_put_prev_task, fair_set_next_task, fair_task_tick, fair_task_fork, nullptr,
     fair_switched_from, fair_switched_to, fair_prio_changed, fair_rr_interval, fair_update_curr_task,
     fair_task_change_group},
    // real-time
    {rt_enqueue_task, rt_dequeue_task, rt_yield_task, nullptr, rt_check_preempt, rt_pick_next_task,
     rt_put_prev_task, rt_set_next_task, rt_task_tick, nullptr, nullptr, nullptr, rt_switched_to, rt_prio_changed,
     rt_rr_interval, rt_update_curr, nullptr},
    // deadline
    {dl_enqueue_task, dl_dequeue_task, dl_yield_task, nullptr, dl_check_preempt, dl_pick_next_task,
     dl_put_prev_task, dl_set_next_task, dl_task_tick, dl_task_fork, nullptr, dl_switched_from, dl_switched_to,
     dl_prio_changed, nullptr, dl_update_curr, nullptr},
};

// ---- run-queue operations ------------------------------------------------------------

void runqueue_clock_update(struct run_queue *rq) {
  // Bit 2 is set while a switch is under way whose clock was already brought up to date by a
  // wake-up; see the shift in schedule_pick_and_switch.
  if (rq->clock_flags & 2) return;
  s64 delta = (s64)(sched_clock_cpu(0) - rq->clock);
  // The clock must not run backwards: with the clock at 1000 and a reading of 990 the signed
  // difference is -10 and both clocks stay as they are.
  if (delta < 0) return;
  rq->clock += (u64)delta;
  rq->task_clock += (u64)delta;
}

// Records the request twice: as a thread flag, which the scheduling loops test, and in the preempt
// count, where the bit is inverted. A cleared bit means a request is pending, so the whole count
// reads zero just when a switch is both wanted and allowed, which _cond_resched tests with one
// comparison.
void resched_current(struct run_queue *rq) {
  struct task_struct *cur = rq->running ? rq->running : current_task;
  if (test_task_thread_flag(cur, TIF_NEED_RESCHED)) return;
  set_task_thread_flag(cur, TIF_NEED_RESCHED);
  __preempt_count &= ~PREEMPT_NEED_RESCHED;
}

void resched_cpu_request(int cpu) {
  if (cpu != 0) return;
  unsigned long flags;
  local_irq_save(flags);
  resched_current(&runqueue);
  local_irq_restore(flags);
}

// Decides whether the newly runnable p should displace the running task. Within one class the
// class decides; across classes the higher table position wins, so a waking real-time task
// preempts a fair one, while a fair task waking under a real-time one does nothing here.
void preempt_check(struct run_queue *rq, struct task_struct *p, int wake_flags) {
  struct task_struct *cur = rq->running;
  if (!cur) return;  // before the scheduler is set up nothing runs but the boot task
  if (p->class_ops == cur->class_ops) {
    if (cur->class_ops->check_preempt) cur->class_ops->check_preempt(rq, p, wake_flags);
  } else if (p->class_ops > cur->class_ops) {
    resched_current(rq);
  }
  // The caller has just updated the clock, so bit 1 asks the coming switch to skip its own update.
  // It is set only while the running task is still queued and a request is pending.
  if (cur->queued_state == 1 && test_task_thread_flag(cur, TIF_NEED_RESCHED)) rq->clock_flags |= 1;
}

void runqueue_activate_task(struct run_queue *rq, struct task_struct *p, int flags) {
  if (!(flags & ENQUEUE_CLOCK_DONE)) runqueue_clock_update(rq);
  p->class_ops->enqueue(rq, p, flags);
  // Set after the class has the task, since a value of 1 tells try_wake_up and
  // rt_mutex_priority_set that it is on a queue.
  p->queued_state = 1;
}

void runqueue_deactivate_task(struct run_queue *rq, struct task_struct *p, int flags) {
  // 0 means asleep and off the queue; 2 means in transit, to be followed by an activation that
  // sets 1. The value is stored before the dequeue, so wait_while_moving holds others back for the
  // whole move.
  p->queued_state = (flags & DEQUEUE_SLEEP) ? 0 : 2;
  if (!(flags & ENQUEUE_CLOCK_DONE)) runqueue_clock_update(rq);
  p->class_ops->dequeue(rq, p, flags);
}

static void wait_while_moving(struct task_struct *p) {
  while (READ_ONCE(p->queued_state) == 2) cpu_relax();
}

// Wakes p if its state matches the mask and returns 1, or returns 0 with nothing changed. There
// are three cases: p is the caller itself, p is still queued, or p is truly asleep and has to be
// enqueued.
int try_wake_up(struct task_struct *p, unsigned int state, int wake_flags) {
  struct run_queue *rq = &runqueue;
  // A task waking itself is running and therefore queued, so resetting its state is enough to
  // cancel the sleep it was preparing.
  if (p == current_task) {
    if (!(p->state & state)) return 0;
    WRITE_ONCE(p->state, TASK_RUNNING);
    return 1;
  }
  unsigned long flags;
  local_irq_save(flags);
  if (!(p->state & state)) {
    local_irq_restore(flags);
    return 0;
  }
  // The task has set a sleeping state but has not been dequeued, for instance because it was
  // preempted before it reached schedule(). It needs no enqueue, and the sleep counters must stay
  // untouched because they were not raised.
  if (p->queued_state) {
    wait_while_moving(p);
    if (p->queued_state == 1) {
      runqueue_clock_update(rq);
      preempt_check(rq, p, wake_flags);
      WRITE_ONCE(p->state, TASK_RUNNING);
      local_irq_restore(flags);
      return 1;
    }
  }
  runqueue_clock_update(rq);
  // Reverses the counts that schedule_pick_and_switch took when p went to sleep. The flags stay as
  // they are and are evaluated anew at the next sleep.
  if (p->counted_uninterruptible) rq->uninterruptible_count--;
  if (p->io_waiting) rq->iowait_count--;
  p->class_ops->enqueue(rq, p, ENQUEUE_WAKEUP | ENQUEUE_CLOCK_DONE);
  p->queued_state = 1;
  preempt_check(rq, p, wake_flags);
  WRITE_ONCE(p->state, TASK_RUNNING);
  local_irq_restore(flags);
  return 1;
}

int wake_up_process(struct task_struct *t) { return try_wake_up(t, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *t, unsigned int state) { return try_wake_up(t, state, 0); }

// ---- wake queues ---------------------------------------------------------------------

// Links the task unless it is on a queue already; true when it linked it.
static bool wake_queue_link(struct wake_queue_list *head, struct task_struct *task) {
  // A null link means the task is on no wake queue. Swapping in the non-null tail marker claims
  // the task atomically, and even the last entry of a queue then reads as queued, so a second add
  // fails.
  if (!__sync_bool_compare_and_swap(&task->wake_queue_next, nullptr, WAKE_QUEUE_TAIL)) return false;
  *head->lastp = task;
  // lastp points at the link to be filled next, which makes appending constant-time and needs no
  // special case for an empty queue, where it points at head->first.
  head->lastp = &task->wake_queue_next;
  return true;
}

// The queue holds one reference for each linked task, taken here and dropped by wake_queue_run. A
// task that is already queued gets no second one.
void wake_queue_add(struct wake_queue_list *head, struct task_struct *task) {
  if (wake_queue_link(head, task)) task_ref_get(task);
}

// Consumes a reference the caller already holds: it passes to the queue when the task is linked
// and is dropped when the task was queued before. The caller must not rely on it afterwards.
void wake_queue_add_safe(struct wake_queue_list *head, struct task_struct *task) {
  if (!wake_queue_link(head, task)) task_ref_put(task);
}

void wake_queue_run(struct wake_queue_list *head) {
  struct task_struct *task = head->first;
  while (task != WAKE_QUEUE_TAIL) {
    // Read before the link is cleared and the reference dropped, as the task may be queued
    // elsewhere or freed after that.
    struct task_struct *next = task->wake_queue_next;
    // Off the list before the wake-up, so that the task can be queued again at once.
    WRITE_ONCE(task->wake_queue_next, nullptr);
    wake_up_process(task);
    task_ref_put(task);
    task = next;
  }
  // Leaves the head empty and ready for use again.
  head->first = WAKE_QUEUE_TAIL;
  head->lastp = &head->first;
}

// ---- task locking --------------------------------------------------------------------

struct run_queue *task_runqueue_lock(struct task_struct *p, unsigned long *flags) {
  local_irq_save(*flags);
  wait_while_moving(p);
  return &runqueue;
}

void task_runqueue_unlock(struct run_queue *rq, struct task_struct *p, unsigned long *flags) {
  local_irq_restore(*flags);
}

// Calls fn with interrupts off, but only if p is queued or has a state bit other than TASK_WAKING.
// A dequeued task with state 0 or only TASK_WAKING is between states; the result is then false,
// which a caller cannot tell from fn returning false.
bool task_call_locked_down(struct task_struct *p, bool (*fn)(struct task_struct *, void *), void *arg) {
  unsigned long flags;
  local_irq_save(flags);
  bool settled = p->queued_state || (p->state & ~(long)TASK_WAKING) != 0;
  bool ret = settled ? fn(p, arg) : false;
  local_irq_restore(flags);
  return ret;
}

bool task_curr(const struct task_struct *p) { return runqueue.running == p; }

// ---- load weights --------------------------------------------------------------------

// Weights and their inverses (2^32 / weight) for nice -20 to 19: each step
// of nice changes the weight by about 1.25; 1024 is nice 0.
static constexpr u32 nice_weights[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,  335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
static constexpr u32 nice_inv_weights[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};
static_assert(nice_weights[20] == 1024 && nice_inv_weights[20] == 4194304);
const u32 *const sched_nice_weights = nice_weights;

// Maps nice_prio 100 to 139 onto table index 0 to 39, so 120 gives index 20 and weight 1024;
// values outside are clamped to the ends. SCHED_IDLE ignores nice and gets weight 3, whose inverse
// 0x55555555 is 2^32 / 3.
void task_set_load_weight(struct task_struct *p) {
  struct weight_pair w;
  if (p->policy == SCHED_IDLE) {
    w = {3, 0x55555555u};
  } else {
    int idx = p->nice_prio - 100;
    if (idx < 0) idx = 0;
    if (idx > 39) idx = 39;
    w = {nice_weights[idx], nice_inv_weights[idx]};
  }
  // A fair task that may be queued goes through the class, which keeps the
  // queue's load right.
  if (!(p->state & TASK_NEW) && p->class_ops == &fair_class)
    fair_reweight_task(p, &w);
  else
    p->fair.weight = w;
}

// ---- start-up ------------------------------------------------------------------------

// A fair entity as a new task starts it: off every queue, nothing run.
static void fair_entity_clear(struct fair_entity *se) {
  se->queued = 0;
  se->run_start = se->total_runtime = se->slice_start_runtime = se->virtual_runtime = 0;
  se->queue = nullptr;
  se->parent = nullptr;
  se->own_queue = nullptr;
  se->depth = 0;
  RB_CLEAR_NODE(&se->timeline_node);
}

// Turns the boot task into the idle task. It counts as queued from the start, so a wake-up takes
// the already-queued path and does not reach the idle class's missing enqueue.
static void idle_task_init(struct task_struct *t) {
  struct run_queue *rq = &runqueue;
  t->wake_queue_next = nullptr;
  t->state = TASK_RUNNING;
  fair_entity_clear(&t->fair);
  t->fair.run_start = sched_clock();
  rt_entity_clear(&t->rt);
  dl_entity_init(t);
  t->flags |= PF_IDLE;
  fair_task_change_group(t, 0);
  t->class_ops = &idle_class;
  t->queued_state = 1;
  rq->idle_task_ref = t;
  // From here on preempt_check acts on wake-ups; before this it returns early because nothing is
  // recorded as running.
  rq->running = t;
  // No nesting and, as the bit is inverted, no pending request.
  __preempt_count = PREEMPT_NEED_RESCHED;
}

void __init scheduler_init(void) {
  struct run_queue *rq = &runqueue;
  // Class pointers are compared with < and >, which gives priority order only if the four classes
  // lie next to each other in memory in this order.
  BUG_ON(&idle_class + 1 != &fair_class || &fair_class + 1 != &realtime_class ||
         &realtime_class + 1 != &deadline_class);
  bit_wait_table_init();
  rq->runnable_count = 0;
  load_average_start();
  rq->load_active = 0;
  // The real-time bandwidths from the settings; the deadline class's limit follows them.
  u64 rt_period = (u64)sched_rt_period_us * NSEC_PER_USEC;
  // A negative setting lifts the limit; otherwise microseconds become nanoseconds, for example
  // 950000 becomes 950000000.
  u64 rt_runtime = sched_rt_runtime_us < 0 ? RT_RUNTIME_UNLIMITED : (u64)sched_rt_runtime_us * NSEC_PER_USEC;
  rt_bandwidth_init(&default_rt_limit, rt_period, rt_runtime);
  rt_bandwidth_init(&root_rt_limit, rt_period, rt_runtime);
  fair_queue_init(&rq->fair_queue, rq);
  task_group_root_init(rq);
  rt_queue_init(&rq->rt_queue, rq, &root_rt_limit);
  dl_queue_init(&rq->dl_queue);
  rq->iowait_count = 0;
  task_set_load_weight(&init_task);
  // The boot task runs on the kernel's own address space, lazily.
  if (!init_task.active_space) init_task.active_space = &init_mm;
  x86_tlb_enter_lazy_mode(init_task.active_space, &init_task);
  // Comes last because it makes the run queue live by naming a running task; the class queues and
  // the root group must be set up by then.
  idle_task_init(&init_task);
}

// ---- the tick ------------------------------------------------------------------------

void scheduler_periodic_tick(void) {
  struct run_queue *rq = &runqueue;
  unsigned long flags;
  local_irq_save(flags);
  sched_clock_per_tick();
  runqueue_clock_update(rq);
  struct task_struct *cur = rq->running;
  if (cur && cur->class_ops && cur->class_ops->tick) cur->class_ops->tick(rq, cur, 0);
  load_average_fold_tick(rq);
  perf_tick();
  local_irq_restore(flags);
}

// ---- the switch ----------------------------------------------------------------------

// Nothing is added to an oops being printed.  Otherwise this is reported
// like a warning: the loaded modules, then a panic under panic_on_warn or
// the stack and the warning taint.
static void scheduling_while_atomic_report(struct task_struct *prev) {
  if (oops_in_progress) return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
         __preempt_count & ~PREEMPT_NEED_RESCHED);
  modules_print_loaded();
  if (panic_on_warn) panic("scheduling while atomic\n");
  dump_stack();
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// The address-space step of a switch.  A kernel thread borrows the space
// the processor has loaded (a reference on the record when it was the
// previous task's own; a borrower's reference passes on with it); a task
// with its own space switches to it, and a borrowed space left behind is
// handed over for release after the switch.
static void switch_address_space(struct run_queue *rq, struct task_struct *prev, struct task_struct *next) {
  // Example: user task A switches to kernel thread K, which borrows A's space and takes a
  // reference. K switches to kernel thread L, and the reference moves along without a count
  // change. L switches to user task B, and the space goes to handover_mm, whose reference
  // task_switch_finish drops.
  if (!next->mm) {
    x86_tlb_enter_lazy_mode(prev->active_space, next);
    next->active_space = prev->active_space;
    if (!prev->mm)
      prev->active_space = nullptr;
    else if (prev->active_space)
      mmgrab(prev->active_space);
    return;
  }
  x86_switch_address_space(prev->active_space, next->mm, next);
  next->active_space = next->mm;
  // The run queue mirrors the memory-barrier registrations of the space it runs.
  if (rq->barrier_state != next->mm->barrier_state) rq->barrier_state = next->mm->barrier_state;
  if (!prev->mm) {
    rq->handover_mm = prev->active_space;
    prev->active_space = nullptr;
  }
}

// When every runnable task is a fair one the fair class picks directly,
// with the previous task; otherwise the classes are walked from the
// highest down, and the idle class always offers its task.
static struct task_struct *pick_next_task(struct run_queue *rq, struct task_struct *prev) {
  struct task_struct *next;
  // Equal counts mean that no real-time or deadline task is runnable. With three runnable tasks of
  // which three are fair the shortcut applies; if one is real-time, it is 3 against 2 and the full
  // walk is needed.
  if (prev->class_ops <= &fair_class && rq->runnable_count == rq->fair_queue.group_runnable_count) {
    next = fair_pick_next_task(rq, prev);
    if (!next) {
      // On this path prev is put back here only when the fair class found nothing, since
      // fair_pick_next_task was given prev to deal with itself.
      if (prev->class_ops->put_prev) prev->class_ops->put_prev(rq, prev);
      next = idle_class.pick_next(rq);
    }
    return next;
  }
  // prev returns to its class before any class is asked, so that a prev that is still runnable
  // competes with the others and can be picked again.
  if (prev->class_ops->put_prev) prev->class_ops->put_prev(rq, prev);
  next = nullptr;
  for (int i = (int)ARRAY_SIZE(sched_class_table) - 1; i >= 0 && !next; i--) next = sched_class_table[i].pick_next(rq);
  BUG_ON(!next);
  return next;
}

// Performs one scheduling decision. With preempt true the current task stays queued whatever its
// state, because it was interrupted and may not have finished preparing to sleep; with false, a
// non-zero state means it really goes to sleep. It returns with interrupts enabled, and for a task
// that was switched out only once it is picked again.
void __sched schedule_pick_and_switch(bool preempt) {
  struct run_queue *rq = &runqueue;
  struct task_struct *prev = rq->running;

  if (__preempt_count & ~PREEMPT_NEED_RESCHED) {
    scheduling_while_atomic_report(prev);
    // The nesting is discarded after the report so that scheduling can go on; only the request bit
    // is kept.
    __preempt_count &= PREEMPT_NEED_RESCHED;
  }
  local_irq_disable();
  rcu_report_quiescent();
  if (!prev->trace_checked && !prev->trace_nesting) prev->trace_checked = true;
  // Moves a skip request from bit 1 to bit 2, where runqueue_clock_update honours it. Flags of 1
  // become 2 and the update is skipped; flags of 0 stay 0 and the clock is updated.
  rq->clock_flags <<= 1;
  if (!(rq->clock_flags & 2)) runqueue_clock_update(rq);

  bool voluntary = false;
  long state = prev->state;
  if (!preempt && state) {
    // A signal that the sleeping state admits cancels the sleep: the task stays queued and
    // runnable, though a switch away from it still counts as voluntary.
    if (signal_pending_state(state, prev)) {
      prev->state = TASK_RUNNING;
    } else {
      // Remembered in the task so that the wake-up lowers the count only if it was raised here.
      // TASK_NOLOAD sleepers and frozen tasks are left out.
      prev->counted_uninterruptible = (state & TASK_UNINTERRUPTIBLE) && !(state & TASK_NOLOAD) &&
                                      !(prev->flags & PF_FROZEN);
      if (prev->counted_uninterruptible) rq->uninterruptible_count++;
      prev->queued_state = 0;
      prev->class_ops->dequeue(rq, prev, DEQUEUE_SLEEP | ENQUEUE_CLOCK_DONE);
      if (prev->io_waiting) rq->iowait_count++;
    }
    voluntary = true;
  }

  struct task_struct *next = pick_next_task(rq, prev);

  // Cleared after the pick, which answers every request made up to now. Interrupts are off, so no
  // interrupt can add one in between.
  clear_task_thread_flag(prev, TIF_NEED_RESCHED);
  __preempt_count |= PREEMPT_NEED_RESCHED;
  if (next == prev) {
    // Both skip bits end with this decision; left set, they would freeze the run-queue clock.
    rq->clock_flags &= ~3u;
    local_irq_enable();
    return;
  }
  rq->switch_count++;
  rq->running = next;
  if (voluntary)
    prev->voluntary_switches++;
  else
    prev->involuntary_switches++;
  if (READ_ONCE(perf_sw_event_users[PERF_COUNT_SW_CONTEXT_SWITCHES])) {
    // The event gets a minimal register set describing this call site, as there is no interrupt
    // frame to take it from.
    struct saved_regs snapshot = {};
    snapshot.ip = (unsigned long)__builtin_return_address(0);
    snapshot.sp = (unsigned long)__builtin_frame_address(0);
    snapshot.cs = __KERNEL_CS;
    perf_sw_event_dispatch(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, &snapshot, 0);
  }
  if (READ_ONCE(perf_sched_gate)) perf_task_switch_out(prev, next);
  switch_address_space(rq, prev, next);
  // Done before the stack switch because a new task does not come back through this function.
  rq->clock_flags &= ~3u;
  // Returns on the next task's stack. If A switches to B and later C switches to A, A resumes here
  // with its own local prev still naming A, so the returned value, C, has to replace it.
  prev = x86_task_stack_switch(prev, next);
  task_switch_finish(prev);
}

// Runs in the context of the task just switched to, with interrupts still off, and finishes what
// the previous task could not do for itself. It is reached from schedule_pick_and_switch, or from
// new_task_first_schedule_finish when the task runs for the first time.
void task_switch_finish(struct task_struct *prev) {
  struct run_queue *rq = &runqueue;
  // The space a kernel thread borrowed last is released now that the
  // switch is done with it.
  struct mm_struct *handover = rq->handover_mm;
  rq->handover_mm = nullptr;
  // Read while interrupts are off. Once they are on, this task can be preempted and prev can run
  // and change its state, even to TASK_DEAD, and the references below would then be dropped for
  // the wrong switch.
  long prev_state = prev->state;
  if (__preempt_count & ~PREEMPT_NEED_RESCHED) {
    struct task_struct *cur = current_task;
    WARN_ONCE(1, "corrupted preempt_count: %s/%d/0x%x\n", cur->comm, cur->pid,
              __preempt_count & ~PREEMPT_NEED_RESCHED);
    __preempt_count &= PREEMPT_NEED_RESCHED;
  }
  if (READ_ONCE(perf_sched_gate)) perf_task_switch_in(prev, current_task);
  local_irq_enable();
  if (handover) {
    // The task's own space handed back: a registration for core-synchronising
    // barriers wants the instruction stream synchronised.
    if (handover == current_task->mm && (handover->barrier_state & MEMBARRIER_STATE_SYNC_CORE)) serialize_this_cpu();
    mmdrop(handover);
  }
  // A dead task cannot free the stack it runs on, so its successor drops the stack and the
  // scheduler's reference here.
  if (prev_state == TASK_DEAD) {
    if (prev->class_ops && prev->class_ops->dead) prev->class_ops->dead(prev);
    task_stack_ref_drop(prev);
    task_visible_ref_drop(prev);  // the scheduler's reference
  }
}

// The normal way to give up the processor. The work done before the loop applies only if the task
// is about to sleep, that is, its state is non-zero; the worker calls after it are made in either
// case.
void __sched schedule(void) {
  struct task_struct *cur = current_task;
  if (cur->state && (cur->flags & (PF_WQ_WORKER | PF_IO_WORKER))) {
    if (cur->flags & PF_WQ_WORKER)
      worker_note_sleeping(cur);
    else
      io_worker_sleeping(cur);
  }
  // Plugged block requests go out before the task sleeps, unless it is
  // blocked on a lock whose owner may need them.
  if (cur->state && cur->plug && !cur->blocked_on_waiter) blk_flush_plug_from_sleep(cur);
  // Another request may have arrived by the time this task runs again, so it repeats until none is
  // pending.
  do {
    schedule_pick_and_switch(false);
  } while (test_task_thread_flag(current_task, TIF_NEED_RESCHED));
  if (cur->flags & PF_WQ_WORKER)
    worker_note_running(cur);
  else if (cur->flags & PF_IO_WORKER)
    io_worker_running(cur);
}

int __sched _cond_resched(void) {
  // Zero means no nesting and, because of the inverted bit, a pending request. Any other value
  // makes this a cheap no-op that returns 0.
  if (__preempt_count != 0) return 0;
  do {
    schedule_pick_and_switch(true);
  } while (test_task_thread_flag(current_task, TIF_NEED_RESCHED));
  return 1;
}

int __sched __cond_resched_lock(void *lock) { return _cond_resched(); }

void __sched yield(void) {
  struct run_queue *rq = &runqueue;
  // A leftover sleeping state would make schedule() dequeue the task instead of merely letting
  // others run.
  current_task->state = TASK_RUNNING;
  local_irq_disable();
  if (current_task->class_ops->yield_current) current_task->class_ops->yield_current(rq);
  local_irq_enable();
  schedule();
}

// Tries to pass the processor to p. It returns -ESRCH if only one task is runnable, 0 if the
// hand-over is not possible or the class declines, and 1 after rescheduling. Both tasks must share
// a class that has the yield_to step, and p must be runnable but not running.
int __sched yield_to(struct task_struct *p, bool preempt) {
  struct run_queue *rq = &runqueue;
  struct task_struct *cur = current_task;
  unsigned long flags;
  local_irq_save(flags);
  if (rq->runnable_count == 1) {
    local_irq_restore(flags);
    return -ESRCH;
  }
  BUG_ON(!irqs_disabled());
  if (!cur->class_ops->yield_to || p->class_ops != cur->class_ops || p == rq->running || p->state) {
    local_irq_restore(flags);
    return 0;
  }
  bool yielded = cur->class_ops->yield_to(rq, p);
  local_irq_restore(flags);
  if (!yielded) return 0;
  schedule();
  return 1;
}

void schedule_from_idle(void) {
  // With any other state the call below would treat the idle task as going to sleep and dequeue
  // it.
  WARN_ONCE(current_task->state != TASK_RUNNING, "idle task state 0x%lx\n", (unsigned long)current_task->state);
  do {
    schedule_pick_and_switch(false);
  } while (test_task_thread_flag(current_task, TIF_NEED_RESCHED));
}

// Entered and left with interrupts off and no preempt nesting. They are turned off again before
// the flag is tested, so no request can slip in between the last test and the return to the
// interrupted code.
void __sched schedule_on_irq_return(void) {
  BUG_ON((__preempt_count & ~PREEMPT_NEED_RESCHED) || !irqs_disabled());
  do {
    local_irq_enable();
    schedule_pick_and_switch(true);
    local_irq_disable();
  } while (test_task_thread_flag(current_task, TIF_NEED_RESCHED));
}

void __sched schedule_preempt_off(void) { schedule(); }
void __sched schedule_once_preempt_off(void) { schedule(); }

void __noreturn task_final_schedule(void) {
  // Interrupts go off before the state changes. A preemption in between would leave the task
  // queued, yet task_switch_finish would see TASK_DEAD and drop its stack.
  local_irq_disable();
  current_task->state = TASK_DEAD;
  current_task->flags |= PF_NOFREEZE;
  schedule_pick_and_switch(false);
  // Reached only if a dead task was picked again.
  BUG();
  for (;;) native_halt();
}

// ---- fork hooks ----------------------------------------------------------------------

int sched_prepare_forked_task(struct task_struct *t) {
  t->queued_state = 0;
  t->wake_queue_next = nullptr;
  fair_entity_clear(&t->fair);
  dl_entity_init(t);
  rt_entity_clear(&t->rt);
  // Also makes task_set_load_weight store the weight directly instead of going through the fair
  // queue.
  t->state = TASK_NEW;
  // Taken from the parent's base priority, so a boost the parent holds through a lock is not
  // inherited.
  t->active_prio = current_task->base_prio;
  t->voluntary_switches = t->involuntary_switches = 0;
  t->boost_donor = nullptr;
  if (t->reset_on_fork) {
    if (t->policy == 1 || t->policy == 2 || t->policy == 6) {
      t->policy = 0;
      t->nice_prio = 120;
      t->rt_user_prio = 0;
    } else if (t->nice_prio < 120) {
      // Only a raised nice level is reset: 110 becomes 120, while 130 stays.
      t->nice_prio = 120;
    }
    t->base_prio = t->active_prio = t->nice_prio;
    task_set_load_weight(t);
    t->reset_on_fork = false;
  }
  // Deadline tasks cannot fork.
  if (t->active_prio < 0) return -EAGAIN;
  t->class_ops = t->active_prio < 100 ? &realtime_class : &fair_class;
  return 0;
}

void sched_fork_attach_group(struct task_struct *t, const struct clone_request *req) {
  unsigned long flags;
  local_irq_save(flags);
  // The parent's group until the controller's fork step names the child's own.
  fair_task_change_group(t, 0);
  if (t->class_ops->fork_init) t->class_ops->fork_init(t);
  local_irq_restore(flags);
}

// Used in place of try_wake_up for the first start. The task has not slept, so no sleep counters
// are lowered. Its class must already have been chosen.
void sched_start_new_task(struct task_struct *t) {
  struct run_queue *rq = &runqueue;
  unsigned long flags;
  local_irq_save(flags);
  t->state = TASK_RUNNING;
  wait_while_moving(t);
  runqueue_clock_update(rq);
  t->class_ops->enqueue(rq, t, ENQUEUE_CLOCK_DONE);
  t->queued_state = 1;
  preempt_check(rq, t, WF_FORK);
  local_irq_restore(flags);
}

// A new task has no earlier call to schedule_pick_and_switch to return into, so it completes the
// switch here. The write to user memory comes after that, when interrupts are on again.
extern "C" void new_task_first_schedule_finish(struct task_struct *prev) {
  task_switch_finish(prev);
  struct task_struct *cur = current_task;
  if (!(cur->flags & PF_KTHREAD) && cur->child_tid_set_addr)
    (void)put_user((u32)pid_vnr(cur->pid_ref), cur->child_tid_set_addr);
  sigpending_initial_calc();
}

// ---- queries -------------------------------------------------------------------------

bool single_task_running(void) { return runqueue.runnable_count == 1; }
unsigned int runqueue_running_count(void) { return runqueue.runnable_count; }
u64 context_switch_count_total(void) { return runqueue.switch_count; }
unsigned int runqueue_iowait_count(void) { return runqueue.iowait_count; }
// A task that has been woken but not yet switched to already makes this false, since it raises the
// runnable count.
bool cpu_is_idle(int cpu) { return runqueue.running == runqueue.idle_task_ref && runqueue.runnable_count == 0; }
bool cpu_is_idle_available(int cpu) { return cpu_is_idle(cpu); }
struct task_struct *cpu_idle_task(int cpu) { return runqueue.idle_task_ref; }
bool task_is_running_now(const struct task_struct *t) { return runqueue.running == t; }
// Shifts the scale so that nice 0 (120) shows as 20 and real-time priorities come out negative,
// for example 50 as -50.
int task_priority_user_view(const struct task_struct *t) { return t->active_prio - 100; }

#define RLIMIT_NICE 13
#define CAP_SYS_NICE 23

bool task_can_nice(const struct task_struct *p, int nice) {
  unsigned long limit = p->signal_group_ref ? READ_ONCE(p->signal_group_ref->rlimits[RLIMIT_NICE].rlim_cur) : 0;
  // The limit counts upwards as nice falls: nice -5 needs a limit of at least 25, and nice 19
  // needs 1. The capability is consulted only if the limit does not suffice.
  int want = 20 - nice;
  return want <= 0 || (unsigned long)want <= limit || capable(CAP_SYS_NICE);
}

// The task's plugged block requests are sent before the I/O wait begins.
int iowait_section_begin(void) {
  struct task_struct *cur = current_task;
  // The old value is returned so that sections nest: an inner section gets 1 and its end leaves
  // the flag set, while the outer one gets 0 and clears it.
  int token = cur->io_waiting;
  cur->io_waiting = true;
  if (cur->plug) blk_flush_plug_from_sleep(cur);
  return token;
}

void iowait_section_end(int token) { current_task->io_waiting = token != 0; }

extern "C" char __sched_text_start[], __sched_text_end[];
bool address_in_scheduler_text(unsigned long addr) {
  return addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end;
}

// ---- run time and nice ---------------------------------------------------------------

u64 task_runtime_now(struct task_struct *p) {
  struct run_queue *rq = &runqueue;
  unsigned long flags;
  local_irq_save(flags);
  // A running task's total lags behind by the time since its last accounting, so the class is made
  // to bring it up to date first. For other tasks the stored total is used as it is.
  if (rq->running == p && p->queued_state == 1) {
    runqueue_clock_update(rq);
    if (p->class_ops->update_runtime) p->class_ops->update_runtime(rq);
  }
  u64 t = p->fair.total_runtime;
  local_irq_restore(flags);
  return t;
}

// ---- priority inheritance ------------------------------------------------------------

void rt_mutex_priority_set(struct task_struct *p, struct task_struct *donor) {
  int prio = donor && donor->active_prio < p->base_prio ? donor->active_prio : p->base_prio;
  // Deadline priorities are excluded from this shortcut, because the deadline may differ even when
  // the priority number is the same.
  if (p->boost_donor == donor && prio == p->active_prio && prio >= 0) return;
  unsigned long flags;
  struct run_queue *rq = task_runqueue_lock(p, &flags);
  runqueue_clock_update(rq);
  p->boost_donor = donor;
  int old_prio = p->active_prio;
  if ((prio == old_prio && prio >= 0) || p == rq->idle_task_ref) {
    WARN_ON(p == rq->idle_task_ref && (p != rq->running || p->blocked_on_waiter));
    task_runqueue_unlock(rq, p, &flags);
    return;
  }
  int queue_flags = prio == old_prio ? DEQUEUE_SAVE | ENQUEUE_CLOCK_DONE : DEQUEUE_SAVE | ENQUEUE_MOVE | ENQUEUE_CLOCK_DONE;
  // Noted before anything changes, because the steps below have to be mirrored exactly afterwards.
  bool queued = p->queued_state == 1, running = rq->running == p;
  // Dequeue and put_prev must run while class_ops still names the old class; otherwise the new
  // class would remove a task it does not hold.
  if (queued) runqueue_deactivate_task(rq, p, queue_flags);
  if (running && p->class_ops->put_prev) p->class_ops->put_prev(rq, p);
  const struct sched_class_ops *prev_class = p->class_ops;
  if (prio < 0) {
    // The donor's reservation replenishes the task when it has none of its
    // own, or when the donor's deadline is earlier.
    if (donor && (p->base_prio >= 0 ||
                  (donor->active_prio < 0 && (s64)(donor->dl.abs_deadline - p->dl.abs_deadline) < 0))) {
      // Takes the donor's source rather than the donor itself, so in a chain of boosted tasks the
      // parameters come from the reservation at its start.
      p->dl.param_source = donor->dl.param_source;
      queue_flags |= ENQUEUE_REPLENISH;
    } else {
      p->dl.param_source = &p->dl;
    }
  } else if (prio < 100) {
    // A task whose priority drops, say from 10 to 50 when a boost ends, goes to the front of its
    // new level instead of waiting behind its equals.
    if (old_prio < prio) queue_flags |= ENQUEUE_HEAD;
    if (old_prio < 0) p->dl.param_source = &p->dl;
  } else {
    if (old_prio < 0) p->dl.param_source = &p->dl;
    if (old_prio < 100) p->rt.rt_ticks = 0;
  }
  p->class_ops = class_for_prio(prio);
  p->active_prio = prio;
  if (queued) runqueue_activate_task(rq, p, queue_flags);
  if (running && p->class_ops->set_next) p->class_ops->set_next(rq, p, false);
  // The class callbacks come last, when p is back on its queue and marked as running again if it
  // was. A change of class informs both classes; otherwise priority_changed gets the old priority.
  if (prev_class != p->class_ops) {
    if (prev_class->left_class) prev_class->left_class(rq, p);
    if (p->class_ops->joined_class) p->class_ops->joined_class(rq, p);
  } else if ((prio != old_prio || prio < 0) && p->class_ops->priority_changed) {
    p->class_ops->priority_changed(rq, p, old_prio);
  }
  task_runqueue_unlock(rq, p, &flags);
}
