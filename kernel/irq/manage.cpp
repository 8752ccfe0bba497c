// Registering and freeing handlers, enable/disable nesting, wake-up
// settings, waiting for handlers, and the chip-state queries.
#include "nolvo/kernel.h"
#include "nolvo/module.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/bottom_half.h"
#include "nolvo/kthread.h"
#include "nolvo/sched/task.h"
#include "nolvo/task_work.h"
#include "nolvo/wait.h"

// The primary handler of a request that gave only a thread function.
static irqreturn_t irq_default_primary(int irq, void *dev_id) { return IRQ_WAKE_THREAD; }

// The primary of a nested-thread line: its handlers run from the parent's
// thread, never from hard-interrupt context.
static irqreturn_t irq_nested_primary(int irq, void *dev_id) {
  WARN(1, "Primary handler called for nested irq %d\n", irq);
  return IRQ_UNCLAIMED;
}

// Primary handler of the secondary action that forced threading splits off. That action is reached
// only through action->secondary, never through desc->action. The function's address also serves
// as a mark that irq_thread_oneshot_done compares against.
static irqreturn_t irq_forced_secondary(int irq, void *dev_id) {
  WARN(1, "Secondary action handler called for irq %d\n", irq);
  return IRQ_UNCLAIMED;
}

static inline bool in_hardirq_or_softirq(void) { return in_interrupt(); }

// On a line in use, IRQ_REQ_SHARED must be set both in flags and in the first action. Looking at
// the first is enough, because irq_setup_action_held refuses to mix shared and unshared actions on
// a line.
bool irq_can_request(unsigned int irq, unsigned long flags) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || (desc->status & IRQ_NOREQUEST)) return false;
  if (!desc->action) return true;
  return (desc->action->flags & flags & IRQ_REQ_SHARED) != 0;
}

// Programs the trigger type into the chip, then brings the copies in irq_common_data.state and
// desc->status into line with it. A chip without chip_set_type counts as success and leaves both
// copies as they were.
int irq_set_trigger(struct irq_desc *desc, unsigned long type) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (!chip || !chip->chip_set_type) return 0;
  bool unmask = false;
  if (chip->flags & CHIPF_MASK_ON_TYPE) {
    if (!irq_desc_masked(desc)) irq_line_mask(desc);
    if (!irq_desc_disabled(desc)) unmask = true;
  }
  type &= IRQ_TYPE_SENSE_MASK;
  int ret = chip->chip_set_type(&desc->irq_data, (unsigned int)type);
  u32 *state = &desc->irq_common_data.state;
  // On 0 or 2 the new type is stored in state here; on 1 state is taken as it stands and
  // desc->status is refreshed from it. These three become 0 for the caller, and other values are
  // passed back as errors with both copies unchanged.
  switch (ret) {
  case 0:
  case 2:
    *state = (*state & ~IRQL_TRIGGER_MASK) | (u32)type;
    // fall through
  case 1:
    desc->status = (desc->status & ~IRQ_TYPE_SENSE_MASK) | (*state & IRQL_TRIGGER_MASK);
    // The level marks are derived afresh from the stored type, so that a change from level to edge
    // clears a mark left by the earlier setting.
    desc->status &= ~IRQ_LEVEL;
    *state &= ~IRQL_LEVEL;
    if (*state & IRQ_TYPE_LEVEL_MASK) {
      desc->status |= IRQ_LEVEL;
      *state |= IRQL_LEVEL;
    }
    ret = 0;
    break;
  default:
    printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type,
           desc->irq_data.irq, (void *)chip->chip_set_type);
  }
  // Reached on the failure path as well, so that a rejected type does not leave an enabled line
  // masked.
  if (unmask) irq_line_unmask(desc);
  return ret;
}

// ---------------------------------------------------------------------------
// Registration.

static void irq_release_resources(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_release_resources) chip->chip_release_resources(&desc->irq_data);
}

// The bus lock is taken before the descriptor lock, and irq_bus_sync_unlock is called only after
// the descriptor lock has been dropped.
static void irq_bus_lock(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_lock_bus) chip->chip_lock_bus(&desc->irq_data);
}

static void irq_bus_sync_unlock(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_sync_unlock_bus) chip->chip_sync_unlock_bus(&desc->irq_data);
}

// ---------------------------------------------------------------------------
// Handler threads.

void irq_wake_thread_for_action(struct irq_desc *desc, struct irq_action *action);

// Unmasks a one-shot line once the last woken thread of it has finished.
static void irq_thread_oneshot_done(struct irq_desc *desc, struct irq_action *action) {
  // A forced secondary action is skipped because it has no bit in threads_oneshot to clear:
  // irq_setup_action_held gives a thread_mask to the main action only.
  if (!(desc->istate & IRQS_KEEP_MASKED) || action->handler == irq_forced_secondary) return;
  for (;;) {
    irq_bus_lock(desc);
    unsigned long flags = irq_desc_lock(desc);
    // An unmask while the primary handler runs could lose the line.
    if (desc->irq_common_data.state & IRQL_RUNNING) {
      // Both locks are given up before the next try, so that this loop does not shut out the code
      // that clears IRQL_RUNNING.
      irq_desc_unlock(desc, flags);
      irq_bus_sync_unlock(desc);
      cpu_relax();
      continue;
    }
    // If THR_RUN is set again, another run is due and will come back here, so the bit stays.
    // Example: threads with masks 1 and 2 are both pending, so threads_oneshot is 3. The first to
    // finish leaves 2 and the line stays masked; the second leaves 0 and unmasks it, unless the
    // line has been disabled.
    if (!test_bit(THR_RUN, &action->thread_flags)) {
      desc->threads_oneshot &= ~action->thread_mask;
      if (!desc->threads_oneshot && !irq_desc_disabled(desc) && irq_desc_masked(desc))
        irq_line_unmask_after_thread(desc);
    }
    irq_desc_unlock(desc, flags);
    irq_bus_sync_unlock(desc);
    return;
  }
}

// One call belongs to each wake. synchronize_irq sleeps until the count is 0, so a missing call
// would block it for good and an extra one would let it return too early.
static void irq_thread_finished(struct irq_desc *desc) {
  if (atomic_dec_and_test(&desc->threads_active)) wake_up_all(&desc->wait_for_threads);
}

// The one-shot step follows thread_fn, since unmasking earlier would let a level line that the
// device still asserts fire again at once.
static irqreturn_t irq_thread_run(struct irq_desc *desc, struct irq_action *action) {
  irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
  if (ret == IRQ_CLAIMED) atomic_inc(&desc->threads_handled);
  irq_thread_oneshot_done(desc, action);
  return ret;
}

// Forced threading: the handler still sees the conditions of hard-interrupt
// context it was written for.
static irqreturn_t irq_forced_thread_run(struct irq_desc *desc, struct irq_action *action) {
  // Bottom halves go off first and come back last, so that softirqs raised by the handler run only
  // after interrupts are enabled again.
  local_bh_disable();
  local_irq_disable();
  irqreturn_t ret = irq_thread_run(desc, action);
  local_irq_enable();
  local_bh_enable();
  return ret;
}

// True when the thread has a run to do; false when it is to stop.
static bool irq_wait_for_work(struct irq_action *action) {
  for (;;) {
    // The state is set before the two tests. A wake that arrives between a test and schedule()
    // then makes the task runnable again instead of being slept through.
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      // A run still pending at stop time is handed out first, so that its wake is counted as
      // finished. The next call finds THR_RUN clear and returns false.
      bool run = test_and_clear_bit(THR_RUN, &action->thread_flags);
      __set_current_state(TASK_RUNNING);
      return run;
    }
    if (test_and_clear_bit(THR_RUN, &action->thread_flags)) {
      __set_current_state(TASK_RUNNING);
      return true;
    }
    schedule();
  }
}

// Lives on the stack of irq_thread_main and leads the exit callback to its action, so the thread
// has to cancel the work before it returns normally.
struct irq_thread_hook {
  struct task_work_item work;
  struct irq_action *action;
  // A run was taken off THR_RUN and has not been counted as finished: the
  // thread is inside the handler, which is where it dies of an oops.
  bool in_run;
};

// Runs when a handler thread exits without being stopped: a dead thread
// must not keep the line masked or the active count raised.  Each wake
// raised the count once, so the run it died in and a wake still pending
// on THR_RUN are each counted as finished.
static void irq_thread_exit_hook(struct task_work_item *item) {
  struct irq_thread_hook *hook = container_of(item, struct irq_thread_hook, work);
  struct irq_action *action = hook->action;
  if (WARN_ON_ONCE(!(current_task->flags & PF_EXITING))) return;
  printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", current_task->comm,
         (int)current_task->pid, action->irq);
  struct irq_desc *desc = irq_to_desc(action->irq);
  if (!desc) return;
  // If the handler died while another wake was pending, this action accounts for 2 in
  // threads_active, and the two steps here take off one each.
  if (hook->in_run) {
    hook->in_run = false;
    irq_thread_finished(desc);
  }
  if (test_and_clear_bit(THR_RUN, &action->thread_flags)) irq_thread_finished(desc);
  // Must come after THR_RUN is cleared: with the bit still set, irq_thread_oneshot_done would keep
  // this action's bit in threads_oneshot and the line would stay masked.
  irq_thread_oneshot_done(desc, action);
}

// Body of main and secondary handler threads alike. After announcing itself through THR_READY, it
// turns each THR_RUN it takes into one call of the thread function and one irq_thread_finished,
// until it is stopped.
static int irq_thread_main(void *data) {
  struct irq_action *action = (struct irq_action *)data;
  struct irq_desc *desc = irq_to_desc(action->irq);
  set_bit(THR_READY, &action->thread_flags);
  wake_up_all(&desc->wait_for_threads);
  // THR_FORCED is set on the main action only, so a split-off secondary runs its function in
  // ordinary thread context.
  bool forced = force_irqthreads && test_bit(THR_FORCED, &action->thread_flags);
  struct irq_thread_hook hook = {{nullptr, irq_thread_exit_hook}, action, false};
  task_work_queue(current_task, &hook.work, TASK_WORK_NOTIFY_NONE);
  while (irq_wait_for_work(action)) {
    hook.in_run = true;
    irqreturn_t ret = forced ? irq_forced_thread_run(desc, action) : irq_thread_run(desc, action);
    // A forced handler was written as a primary and may still ask for its thread. That thread now
    // belongs to the secondary action, which is woken under the descriptor lock.
    if (ret == IRQ_WAKE_THREAD) {
      unsigned long flags = irq_desc_lock(desc);
      if (WARN_ON_ONCE(!action->secondary))
        ;
      else
        irq_wake_thread_for_action(desc, action->secondary);
      irq_desc_unlock(desc, flags);
    }
    hook.in_run = false;
    // Comes after the secondary has been woken. That wake raises threads_active too, so the count
    // does not touch 0 in between and synchronize_irq waits for the secondary as well.
    irq_thread_finished(desc);
  }
  task_work_cancel_by_func(current_task, irq_thread_exit_hook);
  return 0;
}

// The thread is created but not started; irq_wake_and_wait_ready does that once the action is
// linked. On failure action->thread stays null, which irq_thread_release takes as nothing to stop.
int irq_setup_irq_thread(struct irq_action *action, bool secondary) {
  struct task_struct *t;
  if (secondary)
    t = kthread_create_on_node(irq_thread_main, action, -1, "irq/%d-s-%s", action->irq, action->name);
  else
    t = kthread_create_on_node(irq_thread_main, action, -1, "irq/%d-%s", action->irq, action->name);
  if (IS_ERR(t)) return (int)PTR_ERR(t);
  sched_set_fifo(t);
  // This reference keeps the task structure valid for irq_thread_release even if the thread has
  // died on its own by then.
  task_ref_get(t);
  action->thread = t;
  set_bit(THR_AFFINITY, &action->thread_flags);
  return 0;
}

// Starts a new handler thread and waits until it runs its loop.
static void irq_wake_and_wait_ready(struct irq_desc *desc, struct irq_action *action) {
  if (!action || !action->thread) return;
  wake_up_process(action->thread);
  wait_event(desc->wait_for_threads, test_bit(THR_READY, &action->thread_flags));
}

static void irq_thread_release(struct irq_action *action) {
  if (!action || !action->thread) return;
  // kthread_stop returns only when the thread has exited, so the caller may free the action
  // afterwards.
  kthread_stop(action->thread);
  task_ref_put(action->thread);
  action->thread = nullptr;
}

static int irq_setup_action_held(unsigned int irq, struct irq_desc *desc, struct irq_action *action);

// The line's owner module is held while the action is installed.
static int irq_setup_action(unsigned int irq, struct irq_desc *desc, struct irq_action *action) {
  if (desc->irq_data.chip == &irq_chip_none) return -ENOSYS;
  if (!try_module_get(desc->owner)) return -ENODEV;
  int ret = irq_setup_action_held(irq, desc, action);
  // On success the module reference is kept for as long as the action is installed; free_irq and
  // free_percpu_irq drop it.
  if (ret) module_put(desc->owner);
  return ret;
}

// Creates the threads before taking any lock, because that can sleep. The locks then nest as
// request_mutex, bus lock, descriptor lock. After an error the threads and the secondary are left
// for request_threaded_irq to clean up.
static int irq_setup_action_held(unsigned int irq, struct irq_desc *desc, struct irq_action *action) {
  struct irq_chip *chip = desc->irq_data.chip;
  action->irq = irq;
  if (!(action->flags & IRQ_REQ_TRIGGER_MASK))
    action->flags |= desc->irq_common_data.state & IRQL_TRIGGER_MASK;

  bool nested = (desc->status & IRQ_NESTED) != 0;
  if (nested) {
    // Without thread_fn a nested line would have nothing to run, because the given handler is
    // replaced in any case.
    if (!action->thread_fn) return -EINVAL;
    action->handler = irq_nested_primary;
  } else if (!(desc->status & IRQ_NOTHREAD) && force_irqthreads &&
             !(action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT)) &&
             action->handler != irq_default_primary) {
    // The handler is about to move into a thread, so the line has to stay masked until that thread
    // has finished.
    action->flags |= IRQ_REQ_ONESHOT;
    // With both functions given, two threads are needed. For handler h and thread function t, the
    // action ends up with irq_default_primary and h, and the secondary with irq_forced_secondary
    // and t. With h alone there is no secondary.
    if (action->handler && action->thread_fn) {
      struct irq_action *sec = (struct irq_action *)kzalloc(sizeof(*sec), GFP_KERNEL);
      if (!sec) return -ENOMEM;
      sec->handler = irq_forced_secondary;
      sec->thread_fn = action->thread_fn;
      sec->dev_id = action->dev_id;
      sec->irq = irq;
      sec->name = action->name;
      action->secondary = sec;
    }
    set_bit(THR_FORCED, &action->thread_flags);
    // The order matters: the secondary has already taken the old thread_fn, and handler is read
    // here before the next line replaces it.
    action->thread_fn = action->handler;
    action->handler = irq_default_primary;
  }

  int ret;
  if (action->thread_fn && !nested) {
    ret = irq_setup_irq_thread(action, false);
    if (ret) return ret;
    if (action->secondary) {
      ret = irq_setup_irq_thread(action->secondary, true);
      if (ret) return ret;
    }
  }

  // Dropping the flag here also means that the action gets no thread_mask bit and the line no
  // IRQS_KEEP_MASKED further down.
  if (chip->flags & CHIPF_ONESHOT_SAFE) action->flags &= ~IRQ_REQ_ONESHOT;

  mutex_lock(&desc->request_mutex);
  irq_bus_lock(desc);
  // Resources belong to the line, not to an action: the first action requests them, and they are
  // released when none is left.
  if (!desc->action && chip->chip_request_resources) {
    ret = chip->chip_request_resources(&desc->irq_data);
    if (ret) {
      printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", action->name,
             irq, chip->name);
      irq_bus_sync_unlock(desc);
      mutex_unlock(&desc->request_mutex);
      return ret;
    }
  }

  unsigned long flags = irq_desc_lock(desc);
  u32 *state = &desc->irq_common_data.state;
  struct irq_action **link = &desc->action;
  struct irq_action *old = *link;
  unsigned long thread_mask = 0;
  bool shared = old != nullptr;
  if (shared) {
    if (desc->istate & IRQS_AS_NMI) {
      printk(KERN_ERR "genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", action->name,
             irq, chip->name);
      ret = -EINVAL;
      goto out_unlock;
    }
    unsigned int oldtype;
    // A recorded type binds later sharers. If none is recorded, the new action's type is adopted,
    // so the type comparison below passes.
    if (*state & IRQL_TRIGGER_RECORDED) {
      oldtype = *state & IRQL_TRIGGER_MASK;
    } else {
      oldtype = action->flags & IRQ_REQ_TRIGGER_MASK;
      *state = (*state & ~IRQL_TRIGGER_MASK) | oldtype | IRQL_TRIGGER_RECORDED;
    }
    // The XOR keeps just the bits that differ: if the old action has IRQ_REQ_ONESHOT and the new
    // one lacks it, that bit survives and the request ends in -EBUSY.
    if (!((old->flags & action->flags) & IRQ_REQ_SHARED) ||
        (oldtype != (action->flags & IRQ_REQ_TRIGGER_MASK)) ||
        ((old->flags ^ action->flags) & (IRQ_REQ_ONESHOT | IRQ_REQ_PERCPU))) {
      if (!(action->flags & IRQ_REQ_PROBE_SHARED))
        printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, action->flags,
               action->name, old->flags, old->name);
      ret = -EBUSY;
      goto out_unlock;
    }
    // Collects the thread bits in use and leaves link at the last action's null next pointer,
    // where the new action is appended.
    do {
      thread_mask |= old->thread_mask;
      link = &old->next;
      old = *link;
    } while (old);
  }

  if (action->flags & IRQ_REQ_ONESHOT) {
    if (thread_mask == ~0UL) {
      ret = -EBUSY;
      goto out_unlock;
    }
    // Takes the lowest free bit: if the others hold binary 1011, the lowest set bit of the
    // complement is bit 2 and the new mask is 100. The check above keeps 0 away from
    // __builtin_ctzl, whose result would be undefined.
    action->thread_mask = 1UL << __builtin_ctzl(~thread_mask);
  } else if (action->handler == irq_default_primary && !(chip->flags & CHIPF_ONESHOT_SAFE)) {
    // The default primary does nothing to quiet the device, so a level line left unmasked would
    // fire again and again before the thread could run.
    printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
           action->name, irq);
    ret = -EINVAL;
    goto out_unlock;
  }

  if (!shared) {
    if (action->flags & IRQ_REQ_TRIGGER_MASK) {
      ret = irq_set_trigger(desc, action->flags & IRQ_REQ_TRIGGER_MASK);
      if (ret) goto out_unlock;
    }
    ret = irq_line_activate(desc);
    if (ret) goto out_unlock;
    // State left by an earlier user of the line, such as IRQS_KEEP_MASKED, must not carry over to
    // the new action.
    desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_KEEP_MASKED | IRQS_WAITING);
    *state &= ~IRQL_RUNNING;
    if (action->flags & IRQ_REQ_PERCPU) {
      *state |= IRQL_PERCPU;
      desc->status |= IRQ_PER_CPU;
    }
    if (action->flags & IRQ_REQ_ONESHOT) desc->istate |= IRQS_KEEP_MASKED;
    if (action->flags & IRQ_REQ_NOBALANCING) {
      desc->status |= IRQ_NOBALANCE;
      *state |= IRQL_NOBALANCE;
    }
    if (!(desc->status & IRQ_NOAUTOEN)) {
      irq_line_start(desc, true, false);
    } else {
      // A sharer may not expect the line to be off, hence the warning. Depth 1 makes the first
      // enable_irq reach the case that starts the line.
      WARN_ON_ONCE(action->flags & IRQ_REQ_SHARED);
      desc->depth = 1;
    }
  } else if ((action->flags & IRQ_REQ_TRIGGER_MASK) != (*state & IRQL_TRIGGER_MASK)) {
    printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq,
           *state & IRQL_TRIGGER_MASK, action->flags & IRQ_REQ_TRIGGER_MASK);
  }

  *link = action;
  // The counts describe the earlier set of handlers. The new one may claim what the others did
  // not, so counting starts over and a line turned off as spurious gets another try.
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
    desc->istate &= ~IRQS_SPURIOUS_OFF;
    irq_enable_nested(desc);
  }
  irq_desc_unlock(desc, flags);
  irq_bus_sync_unlock(desc);
  mutex_unlock(&desc->request_mutex);
  // Done after the locks are dropped, because wait_event sleeps.
  irq_wake_and_wait_ready(desc, action);
  irq_wake_and_wait_ready(desc, action->secondary);
  irq_proc_add_line(irq, desc);
  irq_proc_add_action(irq, action);
  return 0;

out_unlock:
  irq_desc_unlock(desc, flags);
  // If other actions share the line, they still need its resources.
  if (!desc->action) irq_release_resources(desc);
  irq_bus_sync_unlock(desc);
  mutex_unlock(&desc->request_mutex);
  return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  // A shared action needs a dev_id because free_irq finds it by that value. IRQ_REQ_COND_SUSPEND
  // is accepted only for shared requests and excludes IRQ_REQ_NO_SUSPEND.
  if (((flags & IRQ_REQ_SHARED) && !dev_id) ||
      ((flags & IRQ_REQ_COND_SUSPEND) && !(flags & IRQ_REQ_SHARED)) ||
      ((flags & IRQ_REQ_NO_SUSPEND) && (flags & IRQ_REQ_COND_SUSPEND)))
    return -EINVAL;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || (desc->status & IRQ_NOREQUEST)) return -EINVAL;
  if (WARN_ON(irq_desc_is_percpu_devid(desc))) return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary;
  }
  struct irq_action *action = (struct irq_action *)kzalloc(sizeof(*action), GFP_KERNEL);
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = (unsigned int)flags;
  action->name = name;
  action->dev_id = dev_id;
  irq_chip_power_up(&desc->irq_data);
  int ret = irq_setup_action(irq, desc, action);
  if (ret) {
    irq_chip_power_down(&desc->irq_data);
    // Set-up may have failed with no, one or both threads created; irq_thread_release copes with
    // each case. The threads go before the memory, as they use the actions.
    irq_thread_release(action);
    irq_thread_release(action->secondary);
    kfree(action->secondary);
    kfree(action);
  }
  return ret;
}

// Lets a driver pass one handler without knowing whether the line is nested, where it becomes the
// thread function. Success is then 1 instead of 0, so callers must test for negative values, not
// for non-zero.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char *name, void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (desc->status & IRQ_NESTED) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_irq(irq, handler, flags, name, dev_id);
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                         const char *devname, void *percpu_dev_id) {
  if (flags && flags != IRQ_REQ_PERCPU_TIMER) return -EINVAL;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_desc_is_percpu_devid(desc) || (desc->status & IRQ_NOREQUEST)) return -EINVAL;
  struct irq_action *action = (struct irq_action *)kzalloc(sizeof(*action), GFP_KERNEL);
  if (!action) return -ENOMEM;
  action->handler = handler;
  // IRQ_REQ_PERCPU also keeps the handler out of forced threading, so the error path below has no
  // threads or secondary to release.
  action->flags = (unsigned int)flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
  action->name = devname;
  action->percpu_dev_id = percpu_dev_id;
  irq_chip_power_up(&desc->irq_data);
  int ret = irq_setup_action(irq, desc, action);
  if (ret) {
    irq_chip_power_down(&desc->irq_data);
    kfree(action);
  }
  return ret;
}

// Waits until no primary handler of the line runs; with check_chip also
// until the chip no longer reports the line active.
static void irq_wait_hardirq_done(struct irq_desc *desc, bool check_chip) {
  for (;;) {
    while (desc->irq_common_data.state & IRQL_RUNNING) cpu_relax();
    // The unlocked spin is only a first wait; the flag read under the lock decides. If it was set
    // again in between, the outer loop starts over.
    unsigned long flags = irq_desc_lock(desc);
    bool inprogress = (desc->irq_common_data.state & IRQL_RUNNING) != 0;
    if (!inprogress && check_chip) {
      bool active = false;
      // Asks the first chip on the way up the hierarchy that can report state. The interrupt may
      // be active there before IRQL_RUNNING is set. If the query fails, the answer from the flag
      // stands.
      for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data) {
        if (d->chip && d->chip->chip_get_state) {
          if (!d->chip->chip_get_state(d, IRQCHIP_STATE_ACTIVE, &active)) inprogress = active;
          break;
        }
      }
    }
    irq_desc_unlock(desc, flags);
    if (!inprogress) return;
  }
}

// Returns the name given at request time, or null if nothing was removed. It waits for handlers
// and threads to finish, so calling it from the action's own handler would never return.
const char *free_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (WARN_ON(irq_desc_is_percpu_devid(desc))) return nullptr;
  WARN(in_hardirq_or_softirq(), "Trying to free IRQ %d from IRQ context!\n", irq);

  mutex_lock(&desc->request_mutex);
  irq_bus_lock(desc);
  unsigned long flags = irq_desc_lock(desc);
  struct irq_action **link = &desc->action;
  struct irq_action *action;
  for (;;) {
    action = *link;
    if (!action) {
      WARN(1, "Trying to free already-free IRQ %d\n", irq);
      irq_desc_unlock(desc, flags);
      irq_bus_sync_unlock(desc);
      mutex_unlock(&desc->request_mutex);
      return nullptr;
    }
    if (action->dev_id == dev_id) break;
    link = &action->next;
  }
  *link = action->next;
  if (!desc->action) {
    desc->status &= ~IRQ_EAGER_DISABLE;
    irq_line_stop(desc);
  }
  irq_desc_unlock(desc, flags);
  irq_bus_sync_unlock(desc);
  irq_proc_remove_action(irq, action);
  // The action is off the list, but a primary handler that found it earlier may still be running.
  // It could also still wake the thread, so it has to finish before the threads are stopped.
  irq_wait_hardirq_done(desc, true);
  irq_thread_release(action);
  irq_thread_release(action->secondary);
  // The line was stopped above but is deactivated only now, since a handler that was still running
  // might have needed it. With request_mutex held, no other call of irq_setup_action_held can
  // install an action in between.
  if (!desc->action) {
    irq_bus_lock(desc);
    flags = irq_desc_lock(desc);
    irq_domain_deactivate_line(&desc->irq_data);
    irq_desc_unlock(desc, flags);
    irq_release_resources(desc);
    irq_bus_sync_unlock(desc);
  }
  mutex_unlock(&desc->request_mutex);
  irq_chip_power_down(&desc->irq_data);
  module_put(desc->owner);
  const char *name = action->name;
  kfree(action->secondary);
  kfree(action);
  return name;
}

void free_percpu_irq(unsigned int irq, void *percpu_dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_desc_is_percpu_devid(desc)) return;
  WARN(in_hardirq_or_softirq(), "Trying to free IRQ %d from IRQ context!\n", irq);
  irq_chip_power_up(&desc->irq_data);
  unsigned long flags = irq_desc_lock(desc);
  struct irq_action *action = desc->action;
  // Per-CPU requests cannot pass IRQ_REQ_SHARED, so there is at most one action and no list to
  // walk.
  if (!action || action->percpu_dev_id != percpu_dev_id) {
    WARN(1, "Trying to free already-free IRQ %d\n", irq);
    irq_desc_unlock(desc, flags);
    return;
  }
  // The line has to be turned off with disable_percpu_irq first; otherwise the action stays
  // registered.
  if (desc->percpu_enabled && (*desc->percpu_enabled & 1)) {
    WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, 0);
    irq_desc_unlock(desc, flags);
    return;
  }
  desc->istate &= ~IRQS_AS_NMI;
  desc->action = nullptr;
  irq_desc_unlock(desc, flags);
  // The named directory goes with the handler: left behind it would keep
  // the name taken for the next request of the line.
  irq_proc_remove_action(irq, action);
  irq_chip_power_down(&desc->irq_data);
  module_put(desc->owner);
  kfree(action);
}

// ---------------------------------------------------------------------------
// Enable and disable.

void irq_disable_nested(struct irq_desc *desc) {
  if (!desc->depth++) irq_line_disable(desc);
}

// Undoes one irq_disable_nested. After two disables depth is 2: the first enable lowers it to 1,
// and the second starts the line. An enable at depth 0 has no disable to match and only warns.
void irq_enable_nested(struct irq_desc *desc) {
  switch (desc->depth) {
  case 0:
  err_out:
    WARN(1, "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
    break;
  case 1:
    // While IRQS_PARKED is set, an ordinary enable must not undo the last disable, so it is
    // treated as unbalanced.
    if (desc->istate & IRQS_PARKED) goto err_out;
    desc->status |= IRQ_NOPROBE;
    irq_line_start(desc, true, true);
    break;
  default:
    desc->depth--;
  }
}

static int irq_disable_nosync_checked(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return -EINVAL;
  irq_disable_nested(desc);
  irq_put_desc_busunlock(desc, flags);
  return 0;
}

void disable_irq_nosync(unsigned int irq) { irq_disable_nosync_checked(irq); }

// Sleeps until handlers and threads are done, so calling it from one of them, or while holding a
// lock they need, would deadlock. disable_irq_nosync does not wait.
void disable_irq(unsigned int irq) {
  if (!irq_disable_nosync_checked(irq)) synchronize_irq(irq);
}

// True means the line was disabled and no handler thread was active once the primary handler had
// finished; active threads are reported, not waited for.
bool disable_hardirq(unsigned int irq) {
  if (!irq_disable_nosync_checked(irq)) return synchronize_hardirq(irq);
  return false;
}

void enable_irq(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return;
  if (WARN(!desc->irq_data.chip, "enable_irq before setup/request_irq: irq %u\n", irq)) goto out;
  irq_enable_nested(desc);
out:
  irq_put_desc_busunlock(desc, flags);
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_desc_is_percpu_devid(desc)) return;
  unsigned long flags = irq_desc_lock(desc);
  type &= IRQ_TYPE_SENSE_MASK;
  // IRQ_TYPE_NONE asks for the type already recorded; if none is recorded either, the chip's
  // setting is left alone.
  if (type == IRQ_TYPE_NONE) type = desc->irq_common_data.state & IRQL_TRIGGER_MASK;
  if (type != IRQ_TYPE_NONE && irq_set_trigger(desc, type)) {
    WARN(1, "failed to set type for IRQ%d\n", irq);
    goto out;
  }
  {
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->chip_enable)
      chip->chip_enable(&desc->irq_data);
    else if (chip->chip_unmask)
      chip->chip_unmask(&desc->irq_data);
    *desc->percpu_enabled |= 1;
  }
out:
  irq_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !irq_desc_is_percpu_devid(desc)) return;
  unsigned long flags = irq_desc_lock(desc);
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->chip_disable)
    chip->chip_disable(&desc->irq_data);
  else if (chip->chip_mask)
    chip->chip_mask(&desc->irq_data);
  *desc->percpu_enabled &= ~1UL;
  irq_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_enabled) return false;
  return (*desc->percpu_enabled & 1) != 0;
}

bool synchronize_hardirq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return true;
  irq_wait_hardirq_done(desc, false);
  return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  irq_wait_hardirq_done(desc, true);
  // Only conclusive after the wait above, because a primary handler that is still running could
  // wake another thread.
  wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// ---------------------------------------------------------------------------
// Wake-up and chip state.

static int irq_chip_set_wake(struct irq_desc *desc, unsigned int on) {
  struct irq_chip *chip = desc->irq_data.chip;
  // With this flag the chip needs no call, which counts as success; without the flag or a method
  // the request fails with -ENXIO.
  if (chip->flags & CHIPF_NO_WAKE_CALL) return 0;
  if (!chip->chip_set_wake) return -ENXIO;
  return chip->chip_set_wake(&desc->irq_data, on);
}

// Wake requests nest like disables, and the chip is called only on the steps from 0 to 1 and from
// 1 to 0. After three enables, the first two disables just lower wake_depth and the third reaches
// the chip.
int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return -EINVAL;
  int ret = 0;
  if (desc->istate & IRQS_AS_NMI) {
    ret = -EINVAL;
  } else if (on) {
    if (desc->wake_depth++ == 0) {
      ret = irq_chip_set_wake(desc, on);
      // On failure the count goes back to its value before the call, so that a later attempt
      // reaches the chip again.
      if (ret)
        desc->wake_depth = 0;
      else
        desc->irq_common_data.state |= IRQL_WAKE_SOURCE;
    }
  } else {
    if (desc->wake_depth == 0) {
      WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
    } else if (--desc->wake_depth == 0) {
      ret = irq_chip_set_wake(desc, on);
      if (ret)
        desc->wake_depth = 1;
      else
        desc->irq_common_data.state &= ~IRQL_WAKE_SOURCE;
    }
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

// The first chip from the line upwards that has the method gives the final answer, even if it is
// an error. If none has it, the result is -EINVAL and *state is not written.
int irq_get_irqchip_state(unsigned int irq, enum irqchip_state which, bool *state) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return -EINVAL;
  int ret = -EINVAL;
  for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data) {
    if (d->chip && d->chip->chip_get_state) {
      ret = d->chip->chip_get_state(d, which, state);
      break;
    }
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_state which, bool value) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, true);
  if (!desc) return -EINVAL;
  int ret = -EINVAL;
  for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data) {
    if (d->chip && d->chip->chip_set_state) {
      ret = d->chip->chip_set_state(d, which, value);
      break;
    }
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

int irq_set_vcpu_affinity(unsigned int irq, void *info) {
  unsigned long flags;
  struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, false);
  if (!desc) return -EINVAL;
  // Tells a hierarchy without the method (-ENOSYS) from a missing descriptor (-EINVAL).
  int ret = -ENOSYS;
  for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data) {
    if (d->chip && d->chip->chip_set_vcpu_affinity) {
      ret = d->chip->chip_set_vcpu_affinity(d, info);
      break;
    }
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

int irq_set_parent(unsigned int irq, unsigned int parent_irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  desc->parent_irq = parent_irq;
  return 0;
}

// Wakes a handler's thread from software, without an interrupt. The descriptor lock keeps the
// action list steady during the search; an unknown dev_id does nothing.
void irq_wake_thread(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc))) return;
  unsigned long flags = irq_desc_lock(desc);
  for (struct irq_action *action = desc->action; action; action = action->next) {
    if (action->dev_id == dev_id) {
      irq_wake_thread_for_action(desc, action);
      break;
    }
  }
  irq_desc_unlock(desc, flags);
}
