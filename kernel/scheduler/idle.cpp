// The idle class and the idle loop: the boot task becomes the idle task,
// which runs whenever nothing else is runnable and puts the processor in a
// low-power state until an interrupt makes a task runnable.
#include "nolvo/kernel.h"
#include "nolvo/cpuidle.h"
#include "nolvo/dump_stack.h"
#include "nolvo/hrtimer.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/x86/idle.h"
#include "../../startup/boot_services.h"
#include "sched_internal.h"

// ---- the class ----------------------------------------------------------------------

void idle_dequeue(struct run_queue *rq, struct task_struct *p, int flags) {
  local_irq_enable();
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  dump_stack();
  local_irq_disable();
}
void idle_check_preempt(struct run_queue *rq, struct task_struct *p, int wake_flags) { resched_current(rq); }
struct task_struct *idle_pick_next(struct run_queue *rq) { return rq->idle_task_ref; }
void idle_put_prev(struct run_queue *rq, struct task_struct *p) {}
void idle_set_next(struct run_queue *rq, struct task_struct *p, bool first) {}
void idle_tick(struct run_queue *rq, struct task_struct *p, int queued) {}
void idle_joined_class(struct run_queue *rq, struct task_struct *p) { BUG(); }
void idle_priority_changed(struct run_queue *rq, struct task_struct *p, int old_prio) { BUG(); }
void idle_update_runtime(struct run_queue *rq) {}

// ---- the loop -------------------------------------------------------------------------

int idle_poll_count;

void idle_poll_control(bool enable) {
  if (enable) {
    idle_poll_count++;
  } else {
    idle_poll_count--;
    WARN_ON_ONCE(idle_poll_count < 0);
  }
}

void runqueue_idle_state_set(struct cpuidle_state *state) { runqueue.current_idle_state = state; }

static inline bool need_resched_now(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }
static inline void polling_set(void) { set_task_thread_flag(current_task, TIF_POLLING_NRFLAG); }
static inline void polling_clear(void) { clear_task_thread_flag(current_task, TIF_POLLING_NRFLAG); }

static bool poll_wanted(void) { return READ_ONCE(idle_poll_count) > 0 || tick_broadcast_expired_check(); }

// Enters state `index`, or skips it (-EBUSY, residency 0) when a wake-up
// came after the caller's test.
static int idle_enter_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index) {
  polling_clear();
  if (need_resched_now()) {
    dev->last_residency_ns = 0;
    local_irq_enable();
    return -EBUSY;
  }
  return cpuidle_enter_selected(drv, dev, index);
}

// Interrupts disabled on entry; enabled on return.
static void idle_state_path(void) {
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
  if (need_resched_now()) {
    local_irq_enable();
    return;
  }
  if (cpuidle_unusable(drv, dev)) {
    x86_default_idle_call();
    return;
  }
  if (dev->forced_idle_latency_limit_ns) {
    // Idle injection: the governor is neither asked nor told.
    idle_enter_state(drv, dev, cpuidle_deepest_state_find(drv, dev, dev->forced_idle_latency_limit_ns));
    return;
  }
  bool stop_tick = true;
  int index = cpuidle_governor_select(drv, dev, &stop_tick);
  int entered = idle_enter_state(drv, dev, index);
  cpuidle_governor_reflect(dev, entered);
}

void idle_loop_step(void) {
  polling_set();
  while (!need_resched_now()) {
    __sync_synchronize();
    local_irq_disable();
    x86_idle_enter_hook();
    if (poll_wanted())
      idle_poll_routine(poll_wanted);
    else
      idle_state_path();
    polling_set();
    if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
    // The architecture's idle-exit hook is empty on this architecture.
  }
  // The counter, too, shows that a reschedule is wanted.
  __preempt_count &= ~PREEMPT_NEED_RESCHED;
  polling_clear();
  schedule_from_idle();
}

void __noreturn idle_loop_enter(int hotplug_state) {
  // The architecture's preparation hook is empty on this architecture.
  for (;;) idle_loop_step();
}

// ---- idle injection -----------------------------------------------------------------

#define PF_NO_SETAFFINITY 0x04000000u

struct idle_timer {
  struct hrtimer timer;
  int done;
};

static enum hrtimer_restart idle_inject_timer_fn(struct hrtimer *timer) {
  struct idle_timer *it = container_of(timer, struct idle_timer, timer);
  WRITE_ONCE(it->done, 1);
  resched_current(&runqueue);
  return HRT_NORESTART;
}

void play_idle_precise(u64 duration_ns, u64 latency_ns) {
  struct task_struct *cur = current_task;
  // The caller is a real-time kernel thread bound to this processor (with
  // one processor, every task is).
  WARN_ON_ONCE(cur->policy != SCHED_FIFO);
  WARN_ON_ONCE(!(cur->flags & PF_KTHREAD));
  WARN_ON_ONCE(!(cur->flags & PF_NO_SETAFFINITY));
  WARN_ON_ONCE(!duration_ns);

  cur->flags |= PF_IDLE;
  cpuidle_force_deepest(latency_ns);
  struct idle_timer it;
  it.done = 0;
  hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  it.timer.callback = idle_inject_timer_fn;
  hrtimer_start(&it.timer, (s64)duration_ns, HRT_REL | HRT_PINNED | HRT_HARD);
  while (!READ_ONCE(it.done)) idle_loop_step();
  cpuidle_force_deepest(0);
  cur->flags &= ~PF_IDLE;
  if (test_task_thread_flag(cur, TIF_NEED_RESCHED)) __preempt_count &= ~PREEMPT_NEED_RESCHED;
}

extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];

bool address_in_idle_text(unsigned long addr) {
  return addr >= (unsigned long)__cpuidle_text_start && addr < (unsigned long)__cpuidle_text_end;
}
