// The processor-idle core: the one driver and the CPU's device, the idle
// loop's entry points (availability, the governor's choice, the entry of a
// state with its usage statistics, the broadcast tick around states that
// stop the local timer) and the built-in polling state.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/sched_clock.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/tick.h"
#include "nolvo/x86/idle.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/tlbflush.h"
#include "cpuidle_internal.h"

// Prefixes the parameters below, so they are written cpuidle.off and cpuidle.governor on the
// kernel command line.
#define MODULE_PARAM_PREFIX "cpuidle."

struct cpuidle_driver *cpuidle_curr_driver;
struct cpuidle_governor *cpuidle_curr_governor;
struct cpuidle_governor *cpuidle_prev_governor;
LIST_HEAD(cpuidle_governors);
LIST_HEAD(cpuidle_detected_devices);
DEFINE_MUTEX(cpuidle_lock);
// Bit 0 stands for CPU 0, the one CPU handled here; a driver without a mask of its own gets this
// one.
const unsigned long cpuidle_possible_mask[1] = {1ul};

static struct cpuidle_device *cpu0_idle_device;  // published by registration
static struct cpuidle_device cpuidle_dev_static; // cpuidle_register's
// Counts successful enables less disables. While it is zero, installing or uninstalling the idle
// handler does nothing.
static int enabled_devices;
// Gate for the idle loop: until it is true, cpuidle_not_available turns the loop away even if a
// driver and an enabled device exist.
static bool initialized;

int cpuidle_disabled_flag;
module_param_named(off, cpuidle_disabled_flag, int, 0444);
char param_governor[CPUIDLE_NAME_LEN];
module_param_string(governor, param_governor, CPUIDLE_NAME_LEN, 0444);

bool cpuidle_disabled(void) { return READ_ONCE(cpuidle_disabled_flag) != 0; }
void disable_cpuidle(void) { WRITE_ONCE(cpuidle_disabled_flag, 1); }

static inline u64 idle_clock(void) { return sched_clock_cpu(0); }
static inline bool resched_wanted(void) { return test_task_thread_flag(current_task, TIF_NEED_RESCHED); }

// The disable field is a bit mask with separate bits for the driver and the user, so a state is
// usable when neither has switched it off.
static bool state_usable(const struct cpuidle_device *dev, int i) { return dev->states_usage[i].disable == 0; }

// ---- the idle loop's entry points ----

struct cpuidle_device *cpuidle_get_cpu_device(void) { return READ_ONCE(cpu0_idle_device); }
struct cpuidle_driver *cpuidle_get_driver(void) { return READ_ONCE(cpuidle_curr_driver); }
EXPORT_SYMBOL(cpuidle_get_driver);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev) {
  return dev ? READ_ONCE(cpuidle_curr_driver) : nullptr;
}
EXPORT_SYMBOL(cpuidle_get_cpu_driver);

bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev) {
  return cpuidle_disabled() || !READ_ONCE(initialized) || !drv || !dev || !dev->enabled;
}

// Picks the usable state with the largest exit latency within the limit, not the highest index.
// With latencies 2000, 10000 and 50000 ns in states 1 to 3 and a limit of 20000, the result is 2.
// On a tie the lower index stays, and 0 means that nothing fitted.
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns) {
  int ret = 0;
  s64 latency_req = (s64)latency_limit_ns;
  // Starting below zero lets a state with an exit latency of 0 qualify.
  s64 best = -1;
  for (int i = 1; i < drv->state_count; i++) {
    const struct cpuidle_state *s = &drv->states[i];
    if (!state_usable(dev, i) || s->exit_latency_ns <= best || s->exit_latency_ns > latency_req) continue;
    best = s->exit_latency_ns;
    ret = i;
  }
  return ret;
}

void cpuidle_use_deepest_state(u64 latency_limit_ns) {
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  if (dev) dev->forced_idle_latency_limit_ns = latency_limit_ns;
}

int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick) {
  struct cpuidle_governor *gov = READ_ONCE(cpuidle_curr_governor);
  // Without a governor the choice is state 0, and stop_tick keeps the value the caller gave it.
  if (!gov) return 0;
  return gov->select(drv, dev, stop_tick);
}

void cpuidle_reflect(struct cpuidle_device *dev, int index) {
  struct cpuidle_governor *gov = READ_ONCE(cpuidle_curr_governor);
  // A negative index is the error from a failed entry, so there is no sleep for the governor to
  // learn from.
  if (gov && gov->reflect && index >= 0) gov->reflect(dev, index);
}

// The deepest usable state after POLL that keeps the local timer and exits
// no slower than state `index`, or 0.
static int fallback_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index) {
  // The last match wins, so "deepest" relies on the driver listing its states from shallow to
  // deep.
  s64 limit = drv->states[index].exit_latency_ns;
  int ret = 0;
  for (int i = 1; i < drv->state_count; i++) {
    const struct cpuidle_state *s = &drv->states[i];
    if (!state_usable(dev, i) || (s->flags & CPUIDLE_FLAG_TIMER_STOP) || s->exit_latency_ns > limit) continue;
    ret = i;
  }
  return ret;
}

int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index) {
  struct cpuidle_state *target = &drv->states[index];
  bool broadcast = (target->flags & CPUIDLE_FLAG_TIMER_STOP) != 0;
  // A nonzero result means the broadcast tick can't stand in for the local timer. Entering the
  // state anyway could leave the CPU with no timer to wake it, so a state that keeps the timer is
  // used. Clearing broadcast also keeps the exit call below from running without a matching enter.
  if (broadcast && tick_broadcast_oneshot_control(BC_IDLE_ENTER)) {
    index = fallback_state(drv, dev, index);
    target = &drv->states[index];
    broadcast = false;
  }
  // Tested after the fallback, so the flag belongs to the state that is really entered.
  if (target->flags & CPUIDLE_FLAG_TLB_FLUSHED) leave_mm((int)dev->cpu);

  // The runqueue points at the state just for the time of the enter call and is reset to null
  // afterwards.
  runqueue_idle_state_set(target);
  u64 start = idle_clock();
  int entered = target->enter(dev, drv, index);
  // Must come before the second clock reading, since the scheduler clock may have to catch up
  // after a deep sleep.
  sched_clock_idle_wakeup_event();
  u64 end = idle_clock();
  runqueue_idle_state_set(nullptr);

  if (broadcast) {
    WARN_ON_ONCE(!irqs_disabled());
    tick_broadcast_oneshot_control(BC_IDLE_EXIT);
  }
  local_irq_enable();

  // The driver may return another state than the one asked for; time and usage are charged to the
  // state it reports.
  if (entered >= 0 && entered < drv->state_count) {
    u64 diff = end > start ? end - start : 0;
    dev->last_residency_ns = diff;
    struct cpuidle_state_usage *u = &dev->states_usage[entered];
    u->time_ns += diff;
    u->usage++;
    const struct cpuidle_state *s = &drv->states[entered];
    // Woken before the target residency: the state was too deep, which counts as "above" if some
    // shallower state was usable. With a target of 100000 ns and a sleep of 30000, above goes up
    // by one.
    if ((s64)diff < s->target_residency_ns) {
      for (int i = entered - 1; i >= 0; i--) {
        if (state_usable(dev, i)) {
          u->above++;
          break;
        }
      }
    } else if ((s64)diff > s->exit_latency_ns) {
      // Time left after the exit latency is compared with the nearest usable deeper state alone. A
      // sleep of 500000 ns with a latency of 20000 leaves 480000; if that deeper state needs
      // 400000, below goes up by one.
      s64 left = (s64)diff - s->exit_latency_ns;
      for (int i = entered + 1; i < drv->state_count; i++) {
        if (!state_usable(dev, i)) continue;
        if (left >= drv->states[i].target_residency_ns) u->below++;
        break;
      }
    }
  } else {
    dev->last_residency_ns = 0;
    // The refusal is charged to the state that was tried, which after a fallback is the
    // replacement.
    dev->states_usage[index].rejected++;
    if (entered >= 0) entered = -EINVAL;  // a driver's index out of range
  }
  return entered;
}

// Returns with interrupts enabled on each path, so the bad-index branch has to enable them itself.
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index) {
  if (index < 0 || index >= drv->state_count) {
    local_irq_enable();
    return -EINVAL;
  }
  // An estimate of the next timer event, one tick from now; it is nonzero just while a state is
  // being entered.
  WRITE_ONCE(dev->next_hrtimer, ktime_get() + (s64)CPUIDLE_TICK_NSEC);
  int ret = cpuidle_enter_state(dev, drv, index);
  WRITE_ONCE(dev->next_hrtimer, 0);
  return ret;
}

int cpuidle_play_dead(void) {
  struct cpuidle_driver *drv = cpuidle_get_driver();
  struct cpuidle_device *dev = cpuidle_get_cpu_device();
  if (!drv) return -ENODEV;
  // Searches from the deepest state upwards and hands over to the first one with an enter_dead
  // method, whose result is returned as it is.
  for (int i = drv->state_count - 1; i >= 0; i--)
    if (drv->states[i].enter_dead) return drv->states[i].enter_dead(dev, i);
  return -ENODEV;
}

// ---- the polling state ----

u64 cpuidle_poll_time(struct cpuidle_driver *drv, struct cpuidle_device *dev) {
  // A nonzero limit is kept and reused. Otherwise it is the target residency of the first usable
  // state after POLL, since a longer wait would have paid for that state: with state 1 disabled
  // and state 2 at 20000 ns, polling ends after about 20000 ns. With no such state, one tick is
  // the limit.
  if (dev->poll_limit_ns) return dev->poll_limit_ns;
  u64 limit = CPUIDLE_TICK_NSEC;
  for (int i = 1; i < drv->state_count; i++) {
    if (!state_usable(dev, i)) continue;
    limit = (u64)drv->states[i].target_residency_ns;
    break;
  }
  dev->poll_limit_ns = limit;
  return limit;
}

#define POLL_IDLE_RELAX_COUNT 200

static int __cpuidle poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index) {
  u64 start = idle_clock();
  dev->poll_time_limit = 0;
  // Interrupts must be on while polling, as their handlers may be what sets the reschedule flag.
  local_irq_enable();
  // Tells other CPUs that this task watches its reschedule flag, so setting the flag wakes it
  // without an interrupt.
  set_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
  if (!resched_wanted()) {
    u64 limit = cpuidle_poll_time(drv, dev);
    unsigned int loops = 0;
    while (!resched_wanted()) {
      cpu_relax();
      // Reading the clock costs more than a spin, so 200 rounds pass without it and the 201st
      // checks the time. The limit can thus be overrun by that many spins.
      if (loops++ < POLL_IDLE_RELAX_COUNT) continue;
      loops = 0;
      if (idle_clock() - start > limit) {
        dev->poll_time_limit = 1;
        break;
      }
    }
  }
  // Cleared before the last look at the reschedule flag, so a request made while the polling flag
  // was still visible is noticed below.
  clear_task_thread_flag(current_task, TIF_POLLING_NRFLAG);
  // The counter, too, shows that a reschedule is wanted.
  if (resched_wanted()) __preempt_count &= ~PREEMPT_NEED_RESCHED;
  return index;
}

// Overwrites slot 0 completely, so a driver must keep its own states from index 1 on.
void cpuidle_poll_state_init(struct cpuidle_driver *drv) {
  struct cpuidle_state *s = &drv->states[0];
  memset(s, 0, sizeof(*s));
  strscpy(s->name, "POLL", sizeof(s->name));
  strscpy(s->desc, "CPUIDLE CORE POLL IDLE", sizeof(s->desc));
  s->power_usage = -1;
  s->flags = CPUIDLE_FLAG_POLLING;
  s->enter = poll_idle;
}
EXPORT_SYMBOL(cpuidle_poll_state_init);

// ---- the idle handler ----

void cpuidle_install_idle_handler(void) {
  if (enabled_devices) WRITE_ONCE(initialized, true);
}

void cpuidle_uninstall_idle_handler(void) {
  if (enabled_devices) {
    WRITE_ONCE(initialized, false);
    // Waits for readers that saw the flag as true before it was cleared; after this the caller may
    // take devices apart.
    synchronize_rcu();
  }
}

// Keeps cpuidle_lock held on return, so it must be paired with cpuidle_resume_and_unlock, and
// nothing called in between may take that lock.
void cpuidle_pause_and_lock(void) {
  mutex_lock(&cpuidle_lock);
  cpuidle_uninstall_idle_handler();
}
EXPORT_SYMBOL(cpuidle_pause_and_lock);

void cpuidle_resume_and_unlock(void) {
  cpuidle_install_idle_handler();
  mutex_unlock(&cpuidle_lock);
}
EXPORT_SYMBOL(cpuidle_resume_and_unlock);

void cpuidle_pause(void) {
  mutex_lock(&cpuidle_lock);
  cpuidle_uninstall_idle_handler();
  mutex_unlock(&cpuidle_lock);
}

void cpuidle_resume(void) {
  mutex_lock(&cpuidle_lock);
  cpuidle_install_idle_handler();
  mutex_unlock(&cpuidle_lock);
}

// ---- drivers ----

int cpuidle_register_driver(struct cpuidle_driver *drv) {
  if (!drv || drv->state_count <= 0 || drv->state_count > CPUIDLE_STATE_MAX) return -EINVAL;
  if (cpuidle_disabled()) return -ENODEV;
  if (!drv->cpumask) drv->cpumask = cpuidle_possible_mask;
  for (int i = 0; i < drv->state_count; i++) {
    struct cpuidle_state *s = &drv->states[i];
    if (s->flags & CPUIDLE_FLAG_TIMER_STOP) drv->bctimer = 1;
    // Microseconds become nanoseconds, 20 giving 20000. A zero leaves the nanosecond field as the
    // driver filled it.
    if (s->target_residency) s->target_residency_ns = (s64)(u32)(s->target_residency * 1000u);
    if (s->exit_latency) s->exit_latency_ns = (s64)(u32)(s->exit_latency * 1000u);
  }
  {
    mutex_guard g(&cpuidle_lock);
    // There is one driver slot; a second registration gets -EBUSY until the first driver is
    // unregistered.
    if (cpuidle_curr_driver) return -EBUSY;
    WRITE_ONCE(cpuidle_curr_driver, drv);
  }
  if (drv->bctimer) tick_broadcast_control(BC_ON);
  // A governor named on the command line wins over the driver's preference.
  if (!param_governor[0] && drv->governor) {
    struct cpuidle_governor *gov = nullptr;
    mutex_guard g(&cpuidle_lock);
    gov = cpuidle_find_governor(drv->governor);
    if (gov) {
      // Remembered so that cpuidle_unregister_driver can switch back; forgotten if the switch
      // fails, as there is then nothing to undo.
      cpuidle_prev_governor = cpuidle_curr_governor;
      if (cpuidle_switch_governor(gov) < 0) cpuidle_prev_governor = nullptr;
    }
  }
  return 0;
}
EXPORT_SYMBOL(cpuidle_register_driver);

void cpuidle_unregister_driver(struct cpuidle_driver *drv) {
  if (!drv) return;
  if (drv->bctimer) {
    drv->bctimer = 0;
    tick_broadcast_control(BC_OFF);
  }
  mutex_guard g(&cpuidle_lock);
  if (cpuidle_curr_driver != drv) return;
  WRITE_ONCE(cpuidle_curr_driver, nullptr);
  if (cpuidle_prev_governor && !cpuidle_switch_governor(cpuidle_prev_governor)) cpuidle_prev_governor = nullptr;
}
EXPORT_SYMBOL(cpuidle_unregister_driver);

void cpuidle_driver_state_disabled(struct cpuidle_driver *drv, int idx, bool disable) {
  if (idx < 0 || idx >= drv->state_count) return;
  mutex_guard g(&cpuidle_lock);
  // No mask yet means that registration hasn't supplied one. The mark is left on the state itself,
  // and cpuidle_register_device later turns it into the device's disable bit.
  if (!drv->cpumask) {
    drv->states[idx].flags |= CPUIDLE_FLAG_UNUSABLE;
    return;
  }
  struct cpuidle_device *dev = cpu0_idle_device;
  if (!dev || !(drv->cpumask[0] & 1ul)) return;
  // Touches the driver's bit alone, so a state the user disabled stays unusable after the driver
  // allows it again.
  if (disable)
    dev->states_usage[idx].disable |= CPUIDLE_STATE_DISABLED_BY_DRIVER;
  else
    dev->states_usage[idx].disable &= ~CPUIDLE_STATE_DISABLED_BY_DRIVER;
}

// ---- devices ----

int cpuidle_enable_device(struct cpuidle_device *dev) {
  if (!dev) return -EINVAL;
  if (dev->enabled) return 0;
  struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
  if (!drv || !cpuidle_curr_governor) return -EIO;
  if (!dev->registered) return -EINVAL;
  int ret = cpuidle_add_device_sysfs(dev);
  if (ret) return ret;
  if (cpuidle_curr_governor->enable) {
    ret = cpuidle_curr_governor->enable(drv, dev);
    // Undoes the sysfs step, so a failed enable leaves the device as it was and uncounted.
    if (ret) {
      cpuidle_remove_device_sysfs(dev);
      return ret;
    }
  }
  dev->enabled = 1;
  enabled_devices++;
  return 0;
}
EXPORT_SYMBOL(cpuidle_enable_device);

void cpuidle_disable_device(struct cpuidle_device *dev) {
  struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
  if (!dev || !dev->enabled || !drv || !cpuidle_curr_governor) return;
  // Cleared first, so cpuidle_not_available refuses the device before its governor data goes away.
  dev->enabled = 0;
  if (cpuidle_curr_governor->disable) cpuidle_curr_governor->disable(drv, dev);
  cpuidle_remove_device_sysfs(dev);
  enabled_devices--;
}
EXPORT_SYMBOL(cpuidle_disable_device);

int cpuidle_register_device(struct cpuidle_device *dev) {
  if (!dev) return -EINVAL;
  mutex_guard g(&cpuidle_lock);
  if (dev->registered) return -EBUSY;
  struct cpuidle_driver *drv = cpuidle_curr_driver;
  memset(dev->states_usage, 0, sizeof(dev->states_usage));
  dev->last_residency_ns = 0;
  dev->next_hrtimer = 0;
  if (!drv || dev->cpu != 0) return -EINVAL;
  // Pins the driver's module while the device is registered; the failure path below and
  // cpuidle_unregister_device give the reference back.
  if (drv->owner && !try_module_get(drv->owner)) return -EINVAL;
  for (int i = 0; i < drv->state_count; i++) {
    // Driver flags set the starting disable bits, after the memset above has cleared the old ones.
    if (drv->states[i].flags & CPUIDLE_FLAG_UNUSABLE)
      dev->states_usage[i].disable |= CPUIDLE_STATE_DISABLED_BY_DRIVER;
    if (drv->states[i].flags & CPUIDLE_FLAG_OFF) dev->states_usage[i].disable |= CPUIDLE_STATE_DISABLED_BY_USER;
  }
  // The idle loop can find the device from here on, but is held off until the device is enabled
  // and the handler installed.
  WRITE_ONCE(cpu0_idle_device, dev);
  list_add(&dev->device_list, &cpuidle_detected_devices);
  dev->registered = 1;
  int ret = cpuidle_add_sysfs(dev);
  if (!ret) {
    ret = cpuidle_enable_device(dev);
    if (ret) cpuidle_remove_sysfs(dev);
  }
  if (ret) {
    dev->registered = 0;
    list_del(&dev->device_list);
    WRITE_ONCE(cpu0_idle_device, nullptr);
    if (drv->owner) module_put(drv->owner);
    return ret;
  }
  // Comes last, because it has an effect only once the enable has raised enabled_devices.
  cpuidle_install_idle_handler();
  return 0;
}
EXPORT_SYMBOL(cpuidle_register_device);

void cpuidle_unregister_device(struct cpuidle_device *dev) {
  if (!dev || !dev->registered) return;
  struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);
  // The idle loop is stopped before anything is removed. If this was the last enabled device, the
  // count is 0 by the time of the resume, so the handler stays uninstalled.
  cpuidle_pause_and_lock();
  cpuidle_disable_device(dev);
  cpuidle_remove_sysfs(dev);
  list_del(&dev->device_list);
  if (cpu0_idle_device == dev) WRITE_ONCE(cpu0_idle_device, nullptr);
  if (drv && drv->owner) module_put(drv->owner);
  dev->registered = 0;
  cpuidle_resume_and_unlock();
}
EXPORT_SYMBOL(cpuidle_unregister_device);

int cpuidle_register(struct cpuidle_driver *drv, const unsigned long *coupled_cpus) {
  int ret = cpuidle_register_driver(drv);
  if (ret) {
    pr_err("failed to register cpuidle driver\n");
    return ret;
  }
  if (drv->cpumask[0] & 1ul) {
    struct cpuidle_device *dev = &cpuidle_dev_static;
    // The static device can be wiped here because a call made while a driver is registered has
    // already failed with -EBUSY.
    memset(dev, 0, sizeof(*dev));
    dev->cpu = 0;
    ret = cpuidle_register_device(dev);
    if (ret) {
      pr_err("Failed to register cpuidle device for cpu%d\n", 0);
      // The device never became registered, so its part of the unregistering returns at once and
      // just the driver is removed.
      cpuidle_unregister(drv);
    }
  }
  return ret;
}
EXPORT_SYMBOL(cpuidle_register);

// The device goes first: its teardown looks up the current driver to disable the governor and
// release the module, which fails once the slot is empty.
void cpuidle_unregister(struct cpuidle_driver *drv) {
  if (drv->cpumask && (drv->cpumask[0] & 1ul)) cpuidle_unregister_device(&cpuidle_dev_static);
  cpuidle_unregister_driver(drv);
}
EXPORT_SYMBOL(cpuidle_unregister);

static int cpuidle_init(void) {
  if (cpuidle_disabled()) return -ENODEV;
  return cpuidle_add_interface();
}
core_initcall(cpuidle_init);
