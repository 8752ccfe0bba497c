// Clock-event devices: registration, conversion between ns and device
// ticks, the state machine, programming with the minimum-delta retry,
// unbinding, frequency changes, suspend and resume, and the "clockevents"
// bus in /sys/devices/system.
#include "nolvo/kernel.h"
#include "nolvo/clockchips.h"
#include "nolvo/device.h"
#include "nolvo/init.h"
#include "nolvo/mm_types.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "tick-internal.h"

// Keeps the timer devices on a list and drives them through a common state machine and programming
// interface. A device registers as detached and is offered to the tick layer; clockevent_swap puts
// a displaced device on the released list, from which it is offered again. Expiry times in ns are
// clamped to the device's limits and turned into ticks with its mult and shift. Registration and
// unbinding run with interrupts disabled.
LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);

// Serialises unbinding and the sysfs files against each other.
static DEFINE_MUTEX(clockevents_mutex);

const unsigned long cpu_possible_mask_word[1] = {1ul};
// Registration recognises this mask by its address, not by its contents.
const unsigned long cpu_all_mask_word[1] = {~0ul};

// Limits of the minimum-delta retry.
constexpr int min_delta_attempts = 3;
constexpr u64 min_delta_floor_ns = 5000;
constexpr u64 min_delta_limit_ns = 10000000;  // one tick

void clockevent_noop_handler(struct clockevent_device *dev) {}

// ---- conversion ---------------------------------------------------------------

u64 clockevent_ticks_to_ns(u32 ticks, struct clockevent_device *dev, bool is_max) {
  // Inverts (ns * mult) >> shift, so the ticks are shifted up and mult divides. With mult 500,
  // shift 10 and 1001 ticks, 1025024 / 500 rounds up to 2051 ns, which converts back to 1001
  // ticks; 2050 ns would give only 1000.
  u64 clc = (u64)ticks << dev->shift;
  if (WARN_ON(!dev->mult)) dev->mult = 1;
  // Shifted out of 64 bits: as far as the conversion can go.
  if (dev->shift >= 64 || (clc >> dev->shift) != (u64)ticks) clc = ~0ull;
  // Round up, unless that overflows, or this is the maximum of a device
  // faster than 1 GHz, whose back-conversion would then exceed its limit.
  u64 rnd = (u64)dev->mult - 1;
  if (~0ull - clc > rnd && (!is_max || dev->shift >= 64 || dev->mult <= (1ull << dev->shift)))
    clc += rnd;
  clc /= dev->mult;
  return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(u32 ticks, struct clockevent_device *dev) {
  return clockevent_ticks_to_ns(ticks, dev, false);
}

// Conversion factors and delta limits of a one-shot device.
static void clockevent_configure(struct clockevent_device *dev, u32 freq_hz) {
  if (!(dev->caps & CE_ONESHOT)) return;
  // The whole seconds that the counter can span, from which mult and shift are chosen so that the
  // conversion does not overflow: 0x7fffffff ticks at 24 MHz give 89. freq_hz must not be zero.
  u32 maxsec = dev->max_ticks / freq_hz;
  if (!maxsec) maxsec = 1;
  clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000u, freq_hz, maxsec);
  dev->min_delta_ns = clockevent_ticks_to_ns(dev->min_ticks, dev, false);
  dev->max_delta_ns = clockevent_ticks_to_ns(dev->max_ticks, dev, true);
}

// ---- states -------------------------------------------------------------------------

int clockevent_set_state(struct clockevent_device *dev, ce_state state) {
  if (dev->state == state) return 0;
  // No callback runs for a dummy device; only the state is recorded.
  if (dev->caps & CE_DUMMY) {
    dev->state = state;
    return 0;
  }
  int rc = 0;
  switch (state) {
  case ce_state::detached:
  case ce_state::shutdown:
    if (dev->to_shutdown) rc = dev->to_shutdown(dev);
    break;
  case ce_state::periodic:
    if (!(dev->caps & CE_PERIODIC)) return -ENOSYS;
    if (dev->to_periodic) rc = dev->to_periodic(dev);
    break;
  case ce_state::oneshot:
    if (!(dev->caps & CE_ONESHOT)) return -ENOSYS;
    if (dev->to_oneshot) rc = dev->to_oneshot(dev);
    break;
  case ce_state::oneshot_stopped:
    // The stopped state is a pause of one-shot mode and can be entered from no other state.
    if (WARN_ONCE(dev->state != ce_state::oneshot, "Current state: %d\n", (int)dev->state))
      return -EINVAL;
    if (!dev->to_oneshot_stopped) return -ENOSYS;
    rc = dev->to_oneshot_stopped(dev);
    break;
  default:
    return -ENOSYS;
  }
  // A missing callback left rc at 0 and counts as success; a failing one leaves the old state
  // recorded.
  if (rc) return rc;
  dev->state = state;
  if (state == ce_state::oneshot && WARN_ON(!dev->mult)) dev->mult = 1;
  return 0;
}

void clockevent_stop(struct clockevent_device *dev) {
  clockevent_set_state(dev, ce_state::shutdown);
  dev->next_event = TIME_NEVER;
}

// ---- programming ----------------------------------------------------------------

// Programs min_delta_ns ahead; after every three refusals the minimum grows
// (5000 ns at least, then by half) up to one tick, where it gives up.
static int clockevent_program_minimum(struct clockevent_device *dev) {
  for (;;) {
    for (int i = 0; i < min_delta_attempts; i++) {
      // Computed anew on each try, because the clock has moved on since the refusal.
      dev->next_event = ktime_get() + (s64)dev->min_delta_ns;
      if (dev->state == ce_state::shutdown) return 0;
      dev->retries++;
      u64 clc = (dev->min_delta_ns * dev->mult) >> dev->shift;
      if (dev->set_next_event((u32)clc, dev) == 0) return 0;
    }
    // Checked after the three tries, so the limit itself is tried before giving up. A minimum of
    // 1000 ns grows to 5000, 7500, 11250 and so on, and the larger value stays with the device.
    if (dev->min_delta_ns >= min_delta_limit_ns) {
      printk_deferred_output(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
      dev->next_event = TIME_NEVER;
      return -ETIME;
    }
    if (dev->min_delta_ns < min_delta_floor_ns)
      dev->min_delta_ns = min_delta_floor_ns;
    else
      dev->min_delta_ns += dev->min_delta_ns >> 1;
    if (dev->min_delta_ns > min_delta_limit_ns) dev->min_delta_ns = min_delta_limit_ns;
    printk_deferred_output(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
                           dev->name ? dev->name : "?", (unsigned long long)dev->min_delta_ns);
  }
}

// Programs the next event for an absolute time. An expiry already passed gives -ETIME unless force
// is set, which then programs the shortest delay the device accepts; force also retries that way
// when the device refuses.
int clockevent_program(struct clockevent_device *dev, s64 expires, bool force) {
  if (WARN_ON_ONCE(expires < 0)) return -ETIME;
  dev->next_event = expires;
  // Only next_event is recorded for a device that is shut down; its hardware is not touched.
  if (dev->state == ce_state::shutdown) return 0;
  WARN_ONCE(dev->state != ce_state::oneshot, "Current state: %d\n", (int)dev->state);

  // Such a device gets the absolute time directly, without the limits, the conversion or the
  // forced retry below.
  if (dev->caps & CE_TAKES_TIME) return dev->set_next_time(expires, dev);

  s64 delta = expires - ktime_get();
  if (delta <= 0) return force ? clockevent_program_minimum(dev) : -ETIME;
  u64 d = (u64)delta;
  // A device that can wait 89 s at most fires early for an expiry 200 s away; next_event still
  // holds the full time.
  if (d > dev->max_delta_ns) d = dev->max_delta_ns;
  if (d < dev->min_delta_ns) d = dev->min_delta_ns;
  u64 clc = (d * dev->mult) >> dev->shift;
  int rc = dev->set_next_event((u32)clc, dev);
  return (rc && force) ? clockevent_program_minimum(dev) : rc;
}

// ---- registration ---------------------------------------------------------------

// Offers the released devices again, oldest release first.
static void clockevents_offer_released(void) {
  while (!list_empty(&clockevents_released)) {
    struct clockevent_device *dev =
        list_first_entry(&clockevents_released, struct clockevent_device, link);
    // Goes back on the main list before the offer. If the offer displaces another device,
    // clockevent_swap puts that one on the released list and this loop picks it up too.
    list_move(&dev->link, &clockevent_devices);
    tick_offer_device(dev);
  }
}

void clockevents_register_device(struct clockevent_device *dev) {
  dev->state = ce_state::detached;
  if (!dev->cpus) {
    dev->cpus = cpu_possible_mask_word;
  } else if (dev->cpus == cpu_all_mask_word) {
    printk(KERN_WARNING "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
    dev->cpus = cpu_possible_mask_word;
  }
  unsigned long flags = arch_local_irq_save();
  list_add(&dev->link, &clockevent_devices);
  tick_offer_device(dev);
  // The new device may have displaced another, which is now offered in turn.
  clockevents_offer_released();
  arch_local_irq_restore(flags);
}

void clockevents_config_and_register(struct clockevent_device *dev, u32 freq_hz, u32 min_ticks,
                                     u32 max_ticks) {
  dev->min_ticks = min_ticks;
  dev->max_ticks = max_ticks;
  clockevent_configure(dev, freq_hz);
  clockevents_register_device(dev);
}

// Hands over from old to fresh; either may be null. The old device gives up its module reference,
// is detached and waits on the released list; the fresh one must be detached and is left shut
// down.
void clockevent_swap(struct clockevent_device *old, struct clockevent_device *fresh) {
  if (old) {
    module_put(old->owner);
    clockevent_set_state(old, ce_state::detached);
    list_move(&old->link, &clockevents_released);
  }
  if (fresh) {
    BUG_ON(fresh->state != ce_state::detached);
    clockevent_stop(fresh);
  }
}

// ---- frequency changes --------------------------------------------------------------

int clockevent_update_freq(struct clockevent_device *dev, u32 freq_hz) {
  clockevent_configure(dev, freq_hz);
  // The ticks already loaded were counted for the old frequency, so the expiry, kept in ns, is
  // converted and programmed again.
  if (dev->state == ce_state::oneshot) return clockevent_program(dev, dev->next_event, false);
  // Calls to_periodic directly, since clockevent_set_state returns at once when the state is
  // unchanged.
  if (dev->state == ce_state::periodic && !(dev->caps & CE_DUMMY) && dev->to_periodic)
    return dev->to_periodic(dev);
  return 0;
}

int clockevents_change_frequency(struct clockevent_device *dev, u32 freq_hz) {
  unsigned long flags = arch_local_irq_save();
  int rc = bc_change_frequency(dev, freq_hz);
  if (rc == -ENODEV) rc = clockevent_update_freq(dev, freq_hz);
  arch_local_irq_restore(flags);
  return rc;
}

// ---- unbinding --------------------------------------------------------------------------

// Installs the best other detached device in place of the tick device
// `dev`: -EBUSY when there is none.
static int clockevent_replace(struct clockevent_device *dev) {
  struct clockevent_device *best = nullptr, *cand;
  list_for_each_entry(cand, &clockevent_devices, link) {
    if (cand == dev || cand->state != ce_state::detached) continue;
    if (!tick_device_better(best, cand)) continue;
    // The candidate's reference is taken before the previous best gives up its own. The chosen
    // device keeps one, which clockevent_swap drops when the device is replaced.
    if (!try_module_get(cand->owner)) continue;
    if (best) module_put(best->owner);
    best = cand;
  }
  if (!best) return -EBUSY;
  clockevent_swap(tick_slot_get()->device, best);
  tick_attach_device(best);
  if (best->caps & CE_ONESHOT) tick_request_mode_check();
  // The swap put dev on the released list; unlinking it keeps it from being offered again.
  list_del_init(&dev->link);
  return 0;
}

// Interrupts disabled.
static int clockevent_unbind_locked(struct clockevent_device *dev) {
  if (dev->state == ce_state::detached) {
    list_del_init(&dev->link);
    return 0;
  }
  // A device in use for something other than this processor's tick is not replaced here.
  if (dev != tick_slot_get()->device) return -EBUSY;
  return clockevent_replace(dev);
}

int clockevents_unbind_device(struct clockevent_device *dev, int cpu) {
  // The work runs on the named processor; processor 0 is the only one.
  if (cpu != 0) return -ENODEV;
  mutex_lock(&clockevents_mutex);
  unsigned long flags = arch_local_irq_save();
  int rc = clockevent_unbind_locked(dev);
  arch_local_irq_restore(flags);
  mutex_unlock(&clockevents_mutex);
  return rc;
}

long time_device_name_copy(char name[32], const char *buf, size_t len) {
  size_t n = len;
  // A trailing newline, as echo writes it, is not part of the name; at most 31 characters may
  // remain, so that the terminator fits.
  if (n && buf[n - 1] == '\n') n--;
  if (n < 1 || n >= 32) return -EINVAL;
  memcpy(name, buf, n);
  name[n] = '\0';
  return (long)n;
}

// Takes no mutex itself, because unbind_device_store already holds clockevents_mutex; calling
// clockevents_unbind_device from here would lock it twice.
long clockevents_unbind_by_name(const char *buf, size_t len) {
  char name[32];
  long n = time_device_name_copy(name, buf, len);
  if (n < 0) return n;

  unsigned long flags = arch_local_irq_save();
  int rc = -ENODEV;
  struct clockevent_device *dev;
  list_for_each_entry(dev, &clockevent_devices, link) {
    if (dev->name && !strcmp(dev->name, name)) {
      rc = clockevent_unbind_locked(dev);
      // The walk must end here: a successful unbind has taken the device off the list, so its link
      // no longer leads onwards.
      break;
    }
  }
  arch_local_irq_restore(flags);
  return rc ? rc : (long)len;
}

// ---- suspend and resume ---------------------------------------------------------------

void clockevents_suspend_all(void) {
  struct clockevent_device *dev;
  // Suspends in the reverse of the order in which clockevents_resume_all resumes.
  list_for_each_entry_reverse(dev, &clockevent_devices, link) {
    if (dev->on_suspend && dev->state != ce_state::detached) dev->on_suspend(dev);
  }
}

void clockevents_resume_all(void) {
  struct clockevent_device *dev;
  list_for_each_entry(dev, &clockevent_devices, link) {
    if (dev->on_resume && dev->state != ce_state::detached) dev->on_resume(dev);
  }
}

int clockevent_resume_tick(struct clockevent_device *dev) {
  return dev->on_tick_resume ? dev->on_tick_resume(dev) : 0;
}

// ---- the "clockevents" bus ---------------------------------------------------------------

// /sys/devices/system/clockevents: "clockevent0" (the processor's tick
// device, with current_device and unbind_device) and "broadcast" (the
// broadcast device, current_device only).
static struct bus_type clockevents_subsys = {
    .name = "clockevents",
    .device_name_prefix = "clockevent",
};
static struct device tick_sysfs_device;
static struct device broadcast_sysfs_device;

static ssize_t current_device_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct tick_slot *slot = dev == &broadcast_sysfs_device ? bc_get_device() : tick_slot_get();
  ssize_t count = 0;
  mutex_lock(&clockevents_mutex);
  unsigned long flags = arch_local_irq_save();
  // With interrupts off the device cannot be exchanged between the test and the print. Without a
  // device the file reads as empty.
  if (slot->device && slot->device->name) count = snprintf(buf, PAGE_SIZE, "%s\n", slot->device->name);
  arch_local_irq_restore(flags);
  mutex_unlock(&clockevents_mutex);
  return count;
}

static ssize_t unbind_device_store(struct device *, struct device_attribute_file *, const char *buf,
                                   size_t count) {
  mutex_lock(&clockevents_mutex);
  long rc = clockevents_unbind_by_name(buf, count);
  mutex_unlock(&clockevents_mutex);
  return rc;
}

static struct device_attribute_file dev_attr_current_device = {{"current_device", 0444}, current_device_show,
                                                               nullptr};
static struct device_attribute_file dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr,
                                                              unbind_device_store};

static struct sysfs_attribute *tick_sysfs_attrs[] = {&dev_attr_current_device.attr,
                                                     &dev_attr_unbind_device.attr, nullptr};
static const struct sysfs_attribute_group tick_sysfs_group = {.name = nullptr, .attrs = tick_sysfs_attrs};
static const struct sysfs_attribute_group *tick_sysfs_groups[] = {&tick_sysfs_group, nullptr};

static struct sysfs_attribute *broadcast_sysfs_attrs[] = {&dev_attr_current_device.attr, nullptr};
static const struct sysfs_attribute_group broadcast_sysfs_group = {.name = nullptr,
                                                                   .attrs = broadcast_sysfs_attrs};
static const struct sysfs_attribute_group *broadcast_sysfs_groups[] = {&broadcast_sysfs_group, nullptr};

// Nothing to free, as both devices are static, but the driver core expects a release function.
static void clockevents_sysfs_release(struct device *) {}

static int __init clockevents_sysfs_init(void) {
  int err = subsys_system_register(&clockevents_subsys, nullptr);
  if (err) return err;
  // With the bus prefix this gives the name clockevent0; the broadcast device has its name set
  // directly.
  tick_sysfs_device.id = 0;
  tick_sysfs_device.bus = &clockevents_subsys;
  tick_sysfs_device.release = clockevents_sysfs_release;
  tick_sysfs_device.groups = tick_sysfs_groups;
  err = device_register(&tick_sysfs_device);
  if (err) {
    // A failed device_register still leaves a reference to drop.
    put_device(&tick_sysfs_device);
    return err;
  }
  dev_set_name(&broadcast_sysfs_device, "broadcast");
  broadcast_sysfs_device.bus = &clockevents_subsys;
  broadcast_sysfs_device.release = clockevents_sysfs_release;
  broadcast_sysfs_device.groups = broadcast_sysfs_groups;
  err = device_register(&broadcast_sysfs_device);
  if (err) put_device(&broadcast_sysfs_device);
  return err;
}
device_initcall(clockevents_sysfs_init);
