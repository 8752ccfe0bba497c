// The thermal core: zones and cooling devices of the class "thermal", their
// bindings per trip point, trip evaluation on every temperature reading
// (policies for passive and active trips, the driver and an orderly
// power-off for hot and critical ones), polling on
// "events_freezable_power_efficient" and the policy registry.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/reboot.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "thermal_core.h"

// The zone and cooling device lists are walked and changed under thermal_list_lock. The policy
// list and default_thermal_policy belong to thermal_policy_lock.
LIST_HEAD(thermal_zone_list);
LIST_HEAD(cooling_device_list);
LIST_HEAD(thermal_policy_list);
// Locks nest in one order: thermal_policy_lock, then thermal_list_lock, then a zone's lock, then a
// cooling device's lock. Registering a policy takes the first two together, so code that holds
// thermal_list_lock must not go on to take thermal_policy_lock, or the two paths can deadlock.
DEFINE_MUTEX(thermal_list_lock);
DEFINE_MUTEX(thermal_policy_lock);
DEFINE_MUTEX(poweroff_lock);
struct thermal_policy *default_thermal_policy;
// Set once the power-off has been requested and not cleared here, so several critical trips, or
// repeated readings of one, ask for a single shutdown. Guarded by poweroff_lock.
bool poweroff_triggered;

static DEFINE_IDA(thermal_tz_ida);
static DEFINE_IDA(thermal_cdev_ida);

static void thermal_release(struct device *dev);
// Both zones and cooling devices belong to this class, so its one release callback has to tell
// them apart, which it does by device name.
static struct device_class thermal_class = {.name = "thermal", .device_release = thermal_release};

// ---- policies ---------------------------------------------------------------------------------

static struct thermal_policy *policy_by_name(const char *name) {
  struct thermal_policy *pos;
  list_for_each_entry(pos, &thermal_policy_list, node) {
    if (!strncasecmp(name, pos->name, THERMAL_NAME_LENGTH)) return pos;
  }
  return nullptr;
}

// Unlike policy_by_name, a null or empty name yields the default policy, which may itself be null.
// An unknown name yields null. The caller holds thermal_policy_lock.
static struct thermal_policy *find_policy_locked(const char *name) {
  if (!name || !name[0]) return default_thermal_policy;
  struct thermal_policy *pos;
  list_for_each_entry(pos, &thermal_policy_list, node) {
    if (!strncasecmp(name, pos->name, THERMAL_NAME_LENGTH)) return pos;
  }
  return nullptr;
}

// Takes no lock itself, so the caller must hold thermal_policy_lock for the search, and for as
// long as the result must stay registered.
struct thermal_policy *thermal_find_policy(const char *name) { return find_policy_locked(name); }

// Called when a new policy refused the zone after the old one had already been unbound. tz->policy
// still points to the old policy at this point, so a successful rebind needs no assignment, and
// only a second failure clears it.
static int bind_previous_policy(struct thermal_zone_device *tz, struct thermal_policy *failed,
                                struct thermal_policy *old) {
  if (old && old->bind_to_zone) {
    int err = old->bind_to_zone(tz);
    if (err) {
      dev_err(&tz->dev,
              "governor %s failed to bind and the previous one (%s) failed to bind again, thermal zone %s has no governor\n",
              failed->name, old->name, tz->type);
      tz->policy = nullptr;
    }
  }
  return 0;
}

// Detaches the old policy before attaching the new one, so the new bind_to_zone never runs while
// the old one is still attached. A null policy just detaches. If the new policy fails to bind, its
// error is returned even when the old one was bound again.
static int thermal_set_policy(struct thermal_zone_device *tz, struct thermal_policy *policy) {
  struct thermal_policy *old = tz->policy;
  if (old && old->unbind_from_zone) old->unbind_from_zone(tz);
  if (policy && policy->bind_to_zone) {
    int err = policy->bind_to_zone(tz);
    if (err) {
      bind_previous_policy(tz, policy, old);
      return err;
    }
  }
  tz->policy = policy;
  return 0;
}

int thermal_register_policy(struct thermal_policy *policy) {
  if (!policy) return -EINVAL;
  mutex_guard g(&thermal_policy_lock);
  int err = -EBUSY;
  if (!policy_by_name(policy->name)) {
    err = 0;
    list_add(&policy->node, &thermal_policy_list);
    // The default is picked by exact, case-sensitive name, though policy lookups ignore case.
    // Until a policy called "step_wise" registers, there is no default.
    if (!default_thermal_policy && !strncmp(policy->name, "step_wise", THERMAL_NAME_LENGTH))
      default_thermal_policy = policy;
  }
  // Zones may have been registered before the policy their configuration names. Such a zone has a
  // null policy and is given this one now. Zones without a configuration are passed over, since
  // thermal_handle_trip falls back to the default policy for them.
  mutex_guard lg(&thermal_list_lock);
  struct thermal_zone_device *pos;
  list_for_each_entry(pos, &thermal_zone_list, node) {
    if (pos->policy || !pos->config) continue;
    if (strncasecmp(policy->name, pos->config->policy_name, THERMAL_NAME_LENGTH)) continue;
    int ret = thermal_set_policy(pos, policy);
    if (ret) pr_err("Failed to set governor %s for thermal zone %s: %d\n", policy->name, pos->type, ret);
  }
  return err;
}

void thermal_unregister_policy(struct thermal_policy *policy) {
  if (!policy) return;
  mutex_guard g(&thermal_policy_lock);
  struct thermal_policy *pos;
  // The list is searched for the pointer itself, not the name, so unregistering a policy that was
  // never added changes nothing, even if another one bears its name.
  bool listed = false;
  list_for_each_entry(pos, &thermal_policy_list, node) {
    if (pos == policy) listed = true;
  }
  if (!listed) return;
  {
    // Each zone using the policy must let go of it before it leaves the list. Otherwise tz->policy
    // would keep pointing to it and the next trip evaluation would call its throttle.
    mutex_guard lg(&thermal_list_lock);
    struct thermal_zone_device *tz;
    list_for_each_entry(tz, &thermal_zone_list, node) {
      if (tz->policy && !strncasecmp(tz->policy->name, policy->name, THERMAL_NAME_LENGTH))
        thermal_set_policy(tz, nullptr);
    }
  }
  if (default_thermal_policy == policy) default_thermal_policy = nullptr;
  list_del(&policy->node);
}

int thermal_zone_set_policy(struct thermal_zone_device *tz, const char *name) {
  char buf[THERMAL_NAME_LENGTH];
  // The name is copied because strim writes into its argument. Trimming also drops the newline
  // that a shell's echo adds, so "step_wise\n" finds "step_wise".
  strscpy(buf, name, sizeof(buf));
  char *wanted = strim(buf);
  mutex_guard g(&thermal_policy_lock);
  mutex_guard zl(&tz->lock);
  // An empty name is refused here with -EINVAL, because find_policy_locked would quietly turn it
  // into the default policy.
  struct thermal_policy *policy = wanted[0] ? find_policy_locked(wanted) : nullptr;
  if (!policy) return -EINVAL;
  return thermal_set_policy(tz, policy);
}

// ---- temperatures, trends, polling -------------------------------------------------------------

int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp) {
  // Takes the zone's lock around the driver call, so callers must not already hold it. Both null
  // and error pointers are accepted and give -EINVAL, which lets a caller pass on an unchecked
  // lookup result.
  if (!tz || IS_ERR(tz) || !tz->ops->get_temp) return -EINVAL;
  mutex_guard g(&tz->lock);
  return tz->ops->get_temp(tz, temp);
}
EXPORT_SYMBOL(thermal_zone_get_temp);

int get_tz_trend(struct thermal_zone_device *tz, int trip) {
  enum thermal_trend trend;
  // The driver's own trend wins if it can give one. Otherwise the last two readings are compared.
  // With both at 65000 the fallback says stable, whereas the test zone's get_trend still says
  // raising for its 60000 trip, because it compares with the trip and not with the past.
  if (tz->ops->get_trend && !tz->ops->get_trend(tz, trip, &trend)) return trend;
  if (tz->temperature > tz->last_temperature) return THERMAL_TREND_RAISING;
  if (tz->temperature < tz->last_temperature) return THERMAL_TREND_DROPPING;
  return THERMAL_TREND_STABLE;
}
EXPORT_SYMBOL(get_tz_trend);

unsigned long thermal_poll_delay(int delay_ms) {
  // Only delays above one second are rounded to whole seconds, which lets timers expire together
  // and saves wakeups. A delay of exactly 1000 ms is kept as it is.
  unsigned long delay = __msecs_to_jiffies((unsigned int)delay_ms);
  // Rounded as a delay: taken as an expiry time, it would come back as it
  // is once the uptime has passed its value.
  return delay_ms > 1000 ? round_jiffies_relative(delay) : delay;
}

// A positive delay replaces the expiry of work already queued, so repeated calls leave one pending
// poll. Stopping uses the cancel that does not wait: this can run from within the poll work
// itself, and waiting there would be waiting for itself.
static void thermal_zone_set_polling(struct thermal_zone_device *tz, int delay_ms) {
  if (delay_ms > 0)
    mod_delayed_work(system_freezable_power_efficient_wq, &tz->poll_work, thermal_poll_delay(delay_ms));
  else
    cancel_delayed_work(&tz->poll_work);
}

// Chooses the next poll from the zone's state. A nonzero passive count selects the passive delay,
// otherwise the ordinary delay applies, and zero stops polling. The test zone has 1000 and 0, so
// it is polled each second while passive is above zero and otherwise is read again only when
// something triggers an update.
static void thermal_monitor_zone(struct thermal_zone_device *tz) {
  mutex_guard g(&tz->lock);
  bool enabled = tz->mode == THERMAL_DEVICE_ENABLED;
  if (enabled && tz->passive)
    thermal_zone_set_polling(tz, tz->passive_delay_ms);
  else if (enabled && tz->polling_delay_ms)
    thermal_zone_set_polling(tz, tz->polling_delay_ms);
  else
    thermal_zone_set_polling(tz, 0);
}

// Computes the nearest thresholds around the current temperature and hands them to the driver, so
// that it can report a crossing without being polled. With trips at 60000 (hysteresis 2000) and
// 90000 (hysteresis 0) and a reading of 65000, the window is 58000 to 90000.
void thermal_zone_set_trip_window(struct thermal_zone_device *tz) {
  if (!tz->ops->set_trips || !tz->ops->get_trip_hyst) return;
  mutex_guard g(&tz->lock);
  // These limits mean that no trip bounds that side. Registration stores the same two values as
  // the previous window, so a zone with no bounding trip does not call set_trips at all.
  int low = -INT_MAX, high = INT_MAX;
  for (int i = 0; i < tz->trip_count; i++) {
    int temp = 0, hyst = 0;
    tz->ops->get_trip_temp(tz, i, &temp);
    tz->ops->get_trip_hyst(tz, i, &hyst);
    int trip_low = temp - hyst;
    if (trip_low < tz->temperature && trip_low > low) low = trip_low;
    if (temp > tz->temperature && temp < high) high = temp;
  }
  // The driver is called only when the window has moved. Most readings stay between the same two
  // trips.
  if (tz->prev_low_trip == low && tz->prev_high_trip == high) return;
  tz->prev_low_trip = low;
  tz->prev_high_trip = high;
  int ret = tz->ops->set_trips(tz, low, high);
  if (ret) dev_err(&tz->dev, "Failed to set trips: %d\n", ret);
}

// ---- trips --------------------------------------------------------------------------------------

static void handle_critical_trips(struct thermal_zone_device *tz, int trip, enum thermal_trip_type type) {
  // Starting from 0 matters: if the driver fails and leaves the value alone, the test below takes
  // the trip as unset and ignores it, rather than comparing with garbage.
  int trip_temp = 0;
  tz->ops->get_trip_temp(tz, trip, &trip_temp);
  if (trip_temp <= 0 || tz->temperature < trip_temp) return;
  // The driver is told about hot and critical trips alike. Only a critical one goes on to the
  // shutdown.
  if (tz->ops->notify_trip) tz->ops->notify_trip(tz, trip, type);
  if (type != THERMAL_TRIP_CRITICAL) return;
  // The logged value is cut to whole degrees, so 91500 is shown as 91.
  dev_emerg(&tz->dev, "critical temperature reached (%d C), shutting down\n", tz->temperature / 1000);
  mutex_guard g(&poweroff_lock);
  if (!poweroff_triggered) {
    orderly_poweroff(true);
    poweroff_triggered = true;
  }
}

// Evaluates one trip against the temperature already stored in the zone. Hot and critical trips
// are handled here in the core, and all others go to the zone's policy, or to the default if it
// has none.
static void thermal_handle_trip(struct thermal_zone_device *tz, int trip) {
  // Trips that registration could not read, or whose temperature was 0, have their bit set here
  // and are skipped.
  if (tz->disabled_trips & (1u << trip)) return;
  // If get_trip_type fails without writing a value, the trip is treated as active. It then goes to
  // the policy and cannot cause a shutdown.
  enum thermal_trip_type type = THERMAL_TRIP_ACTIVE;
  int trip_temp = 0, hyst = 0;
  tz->ops->get_trip_temp(tz, trip, &trip_temp);
  tz->ops->get_trip_type(tz, trip, &type);
  if (tz->ops->get_trip_hyst) tz->ops->get_trip_hyst(tz, trip, &hyst);
  if (type == THERMAL_TRIP_HOT || type == THERMAL_TRIP_CRITICAL) {
    handle_critical_trips(tz, trip, type);
  } else {
    struct thermal_policy *policy = tz->policy ? tz->policy : default_thermal_policy;
    if (policy) policy->throttle(tz, trip);
  }
  // Polling is chosen again after each trip because throttling may have changed the passive count.
  // The zone's lock must not be held here, since thermal_monitor_zone takes it.
  thermal_monitor_zone(tz);
}

// The central path: read the temperature, shift the previous one into last_temperature, reprogram
// the driver's window, then evaluate each trip in index order. Polling, mode changes, new bindings
// and drivers all come through here. A disabled zone returns before anything is read.
void thermal_zone_device_update(struct thermal_zone_device *tz, enum thermal_notify_event event) {
  {
    // The lock is released again before the reading because thermal_zone_get_temp takes it itself.
    mutex_guard g(&tz->lock);
    if (tz->mode != THERMAL_DEVICE_ENABLED) return;
  }
  if (!tz->ops->get_temp) return;
  int temp = 0;
  int ret = thermal_zone_get_temp(tz, &temp);
  if (!ret) {
    mutex_guard g(&tz->lock);
    tz->last_temperature = tz->temperature;
    tz->temperature = temp;
  } else if (ret != -EAGAIN) {
    dev_warn(&tz->dev, "failed to read out thermal zone (%d)\n", ret);
  }
  thermal_zone_set_trip_window(tz);
  tz->notify_event = event;
  for (int i = 0; i < tz->trip_count; i++) thermal_handle_trip(tz, i);
}
EXPORT_SYMBOL(thermal_zone_device_update);

void thermal_notify_framework(struct thermal_zone_device *tz, int trip) {
  // Unlike thermal_zone_device_update, this takes no new reading: a single trip is evaluated
  // against the last stored temperature.
  if (trip < 0 || trip >= tz->trip_count) return;
  thermal_handle_trip(tz, trip);
}
EXPORT_SYMBOL(thermal_notify_framework);

static void thermal_zone_check_work(struct work_item *work) {
  // The work item is embedded in the zone, so the zone must not be freed while a poll is queued or
  // running. Unregistration waits for it for that reason.
  struct thermal_zone_device *tz = container_of(to_delayed_work(work), struct thermal_zone_device, poll_work);
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
}

int thermal_zone_set_mode(struct thermal_zone_device *tz, enum thermal_device_mode mode) {
  int ret = 0;
  {
    mutex_guard g(&tz->lock);
    if (tz->mode == mode) return 0;
    // The driver can veto the change: on an error the old mode is kept and the error is returned
    // after the update below.
    if (tz->ops->change_mode) ret = tz->ops->change_mode(tz, mode);
    if (!ret) tz->mode = mode;
  }
  // Enabling gives an immediate first evaluation, which also starts the polling. After disabling,
  // the update returns at once, and a poll still queued runs one time, finds the zone disabled and
  // does not queue itself again.
  thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  return ret;
}

int thermal_zone_device_enable(struct thermal_zone_device *tz) { return thermal_zone_set_mode(tz, THERMAL_DEVICE_ENABLED); }
EXPORT_SYMBOL(thermal_zone_device_enable);
int thermal_zone_device_disable(struct thermal_zone_device *tz) {
  return thermal_zone_set_mode(tz, THERMAL_DEVICE_DISABLED);
}
EXPORT_SYMBOL(thermal_zone_device_disable);

// ---- cooling states -----------------------------------------------------------------------------

void thermal_cdev_update(struct thermal_cooling_device *cdev) {
  // Several trips and zones may share one cooling device, and the highest request wins. Targets of
  // 1, 3 and THERMAL_NO_TARGET give state 3. With no requests at all the state becomes 0.
  mutex_guard g(&cdev->lock);
  // While updated is set, calls do nothing. Whoever changes an instance's target must clear the
  // flag before calling here, or the new target does not reach the device.
  if (cdev->updated) return;
  unsigned long target = 0;
  struct thermal_instance *inst;
  list_for_each_entry(inst, &cdev->instances, cdev_node) {
    if (inst->target != THERMAL_NO_TARGET && inst->target > target) target = inst->target;
  }
  cdev->ops->set_cur_state(cdev, target);
  cdev->updated = true;
}
EXPORT_SYMBOL(thermal_cdev_update);

// ---- bindings -----------------------------------------------------------------------------------

static bool zone_listed(struct thermal_zone_device *tz) {
  struct thermal_zone_device *pos;
  list_for_each_entry(pos, &thermal_zone_list, node) {
    if (pos == tz) return true;
  }
  return false;
}

static bool cdev_listed(struct thermal_cooling_device *cdev) {
  struct thermal_cooling_device *pos;
  list_for_each_entry(pos, &cooling_device_list, node) {
    if (pos == cdev) return true;
  }
  return false;
}

int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev,
                                     unsigned long upper, unsigned long lower, unsigned int weight) {
  // THERMAL_TRIPS_NONE is accepted as well as real trip indexes. It marks a binding that belongs
  // to no trip, such as those thermal_bind_cdevs_by_type makes.
  if (!tz || !cdev || trip < THERMAL_TRIPS_NONE || trip >= tz->trip_count) return -EINVAL;
  // Both sides must already be on their lists, which is why the register functions list a new
  // object before binding it. The lists are walked without locking here, so the caller holds
  // thermal_list_lock.
  if (!zone_listed(tz) || !cdev_listed(cdev)) return -EINVAL;
  unsigned long max_state = 0;
  int ret = cdev->ops->get_max_state(cdev, &max_state);
  if (ret) return ret;
  // Limits left open span the device's whole range. The test cooling device reports a maximum of
  // 3, so binding it with THERMAL_NO_LIMIT twice gives 0 to 3.
  if (lower == THERMAL_NO_LIMIT) lower = 0;
  if (upper == THERMAL_NO_LIMIT) upper = max_state;
  if (lower > upper || upper > max_state) return -EINVAL;

  struct thermal_instance *dev = (struct thermal_instance *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return -ENOMEM;
  dev->tz = tz;
  dev->cdev = cdev;
  dev->trip = trip;
  dev->upper = upper;
  dev->lower = lower;
  dev->target = THERMAL_NO_TARGET;
  dev->weight = (int)weight;
  // The id is unique within the zone and names the link and both files, for example "cdev0",
  // "cdev0_trip_point" and "cdev0_weight", so two bindings cannot clash in sysfs.
  ret = ida_alloc(&tz->instance_ids, GFP_KERNEL);
  if (ret < 0) {
    kfree(dev);
    return ret;
  }
  dev->id = ret;
  snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
  ret = sysfs_create_link(&tz->dev.kobj, &cdev->dev.kobj, dev->name);
  if (ret) goto free_id;
  snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
  // The attribute keeps a pointer to the name stored inside the instance, so the instance has to
  // outlive the file. Unbinding removes the files before freeing it.
  dev->attr = {{dev->attr_name, 0444}, trip_point_show, nullptr};
  ret = device_create_file(&tz->dev, &dev->attr);
  if (ret) goto remove_link;
  snprintf(dev->weight_attr_name, sizeof(dev->weight_attr_name), "cdev%d_weight", dev->id);
  dev->weight_attr = {{dev->weight_attr_name, 0644}, weight_show, weight_store};
  ret = device_create_file(&tz->dev, &dev->weight_attr);
  if (ret) goto remove_trip_file;

  {
    // The search for a duplicate and the insertion happen under the same locks, so two callers
    // cannot both add the same zone, trip and device. The loser gets -EEXIST and falls through the
    // labels below, which undo the sysfs entries in reverse order.
    mutex_guard zl(&tz->lock);
    mutex_guard cl(&cdev->lock);
    struct thermal_instance *pos;
    ret = 0;
    list_for_each_entry(pos, &tz->instances, tz_node) {
      if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
        ret = -EEXIST;
        break;
      }
    }
    if (!ret) {
      list_add_tail(&dev->tz_node, &tz->instances);
      list_add_tail(&dev->cdev_node, &cdev->instances);
      // Marks the zone for a fresh evaluation, so that the new device gets a state that suits the
      // present temperature. The flag is consumed by update_pending_zones or at the end of zone
      // registration.
      atomic_set(&tz->need_update, 1);
    }
  }
  if (!ret) return 0;
  device_remove_file(&tz->dev, &dev->weight_attr);
remove_trip_file:
  device_remove_file(&tz->dev, &dev->attr);
remove_link:
  sysfs_remove_link(&tz->dev.kobj, dev->name);
free_id:
  ida_free(&tz->instance_ids, (unsigned int)dev->id);
  kfree(dev);
  return ret;
}
EXPORT_SYMBOL(thermal_zone_bind_cooling_device);

int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip,
                                       struct thermal_cooling_device *cdev) {
  // A passive binding that goes with a target no longer counts in the
  // zone's passive count, which picks its polling delay.
  bool counts = trip == THERMAL_TRIPS_NONE;
  if (!counts && tz->ops->get_trip_type) {
    enum thermal_trip_type type;
    counts = !tz->ops->get_trip_type(tz, trip, &type) && type == THERMAL_TRIP_PASSIVE;
  }
  struct thermal_instance *found = nullptr;
  {
    mutex_guard zl(&tz->lock);
    mutex_guard cl(&cdev->lock);
    struct thermal_instance *pos;
    list_for_each_entry(pos, &tz->instances, tz_node) {
      if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
        found = pos;
        break;
      }
    }
    if (found) {
      // The instance leaves both lists under both locks first, so no walker can reach it any more.
      // Its files, link, id and memory follow once the locks are released.
      list_del(&found->tz_node);
      list_del(&found->cdev_node);
      if (counts && found->target != THERMAL_NO_TARGET && tz->passive > 0) tz->passive--;
    }
  }
  if (!found) return -ENODEV;
  device_remove_file(&tz->dev, &found->weight_attr);
  device_remove_file(&tz->dev, &found->attr);
  sysfs_remove_link(&tz->dev.kobj, found->name);
  ida_free(&tz->instance_ids, (unsigned int)found->id);
  kfree(found);
  return 0;
}
EXPORT_SYMBOL(thermal_zone_unbind_cooling_device);

// The instance is returned after both locks are released and nothing pins it. Unbinding frees it,
// so a caller must keep that from happening while it uses the pointer.
struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
                                              int trip) {
  mutex_guard zl(&tz->lock);
  mutex_guard cl(&cdev->lock);
  struct thermal_instance *pos;
  list_for_each_entry(pos, &tz->instances, tz_node) {
    if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) return pos;
  }
  return nullptr;
}
EXPORT_SYMBOL(get_thermal_instance);

static void print_bind_err(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev, int ret) {
  dev_err(&tz->dev, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, ret);
}

static void bind_by_mask(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
                         struct thermal_bind_rule *rule) {
  for (int i = 0; i < tz->trip_count; i++) {
    // Each set bit selects a trip, and its limits are stored as lower and upper pairs. A mask of 5
    // in a zone with three trips binds trips 0 and 2, with limits from entries 0 and 1, and 4 and
    // 5. A failure is logged and the remaining trips are still tried.
    if (!(rule->trip_mask & (1u << i))) continue;
    unsigned long upper = THERMAL_NO_LIMIT, lower = THERMAL_NO_LIMIT;
    if (rule->binding_limits) {
      lower = rule->binding_limits[2 * i];
      upper = rule->binding_limits[2 * i + 1];
    }
    int ret = thermal_zone_bind_cooling_device(tz, i, cdev, upper, lower, (unsigned int)rule->weight);
    if (ret) print_bind_err(tz, cdev, ret);
  }
}

static void unbind_by_mask(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
                           struct thermal_bind_rule *rule) {
  for (int i = 0; i < tz->trip_count; i++)
    if (rule->trip_mask & (1u << i)) thermal_zone_unbind_cooling_device(tz, i, cdev);
}

// Binds one zone and one cooling device, through the zone's bind operation
// or its configuration's rules.  Called with thermal_list_lock held.
static void bind_pair(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev) {
  // A bind operation replaces the configuration's rules entirely: when it exists, the rules are
  // not looked at.
  if (tz->ops->bind) {
    int ret = tz->ops->bind(tz, cdev);
    if (ret) print_bind_err(tz, cdev, ret);
    return;
  }
  if (!tz->config || !tz->config->bind_rules) return;
  for (int i = 0; i < tz->config->bind_rule_count; i++) {
    struct thermal_bind_rule *rule = &tz->config->bind_rules[i];
    // A rule serves one cooling device at a time, and match returns 0 when the device fits. Two
    // like devices therefore need two rules. unbind_pair clears rule->cdev, which makes the rule
    // free for another device.
    if (rule->cdev || !rule->match || rule->match(tz, cdev)) continue;
    rule->cdev = cdev;
    bind_by_mask(tz, cdev, rule);
  }
}

static void unbind_pair(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev) {
  if (tz->ops->unbind) {
    tz->ops->unbind(tz, cdev);
    return;
  }
  if (!tz->config || !tz->config->bind_rules) return;
  for (int i = 0; i < tz->config->bind_rule_count; i++) {
    struct thermal_bind_rule *rule = &tz->config->bind_rules[i];
    if (rule->cdev != cdev) continue;
    unbind_by_mask(tz, cdev, rule);
    rule->cdev = nullptr;
  }
}

// Bindings made outside the zone's bind operation and rules (the forced
// passive trip's, a driver's own calls) would outlive the zone or the
// device they name: they go with it.  Called with thermal_list_lock held.
static void unbind_zone_leftovers(struct thermal_zone_device *tz) {
  for (;;) {
    int trip;
    struct thermal_cooling_device *cdev;
    {
      // The lock covers only the peek at the first instance, because the unbind call takes the
      // same lock. Each successful unbind shortens the list by one, and stopping at an error keeps
      // the loop from spinning on an entry that will not go.
      mutex_guard g(&tz->lock);
      if (list_empty(&tz->instances)) break;
      struct thermal_instance *inst = list_first_entry(&tz->instances, struct thermal_instance, tz_node);
      trip = inst->trip;
      cdev = inst->cdev;
    }
    if (thermal_zone_unbind_cooling_device(tz, trip, cdev)) break;
  }
}

static void unbind_cdev_leftovers(struct thermal_cooling_device *cdev) {
  for (;;) {
    int trip;
    struct thermal_zone_device *tz;
    {
      // The same loop as for zones, seen from the device: its instances may belong to different
      // zones, so the zone is read from each one.
      mutex_guard g(&cdev->lock);
      if (list_empty(&cdev->instances)) break;
      struct thermal_instance *inst = list_first_entry(&cdev->instances, struct thermal_instance, cdev_node);
      trip = inst->trip;
      tz = inst->tz;
    }
    if (thermal_zone_unbind_cooling_device(tz, trip, cdev)) break;
  }
}

// Every device of the type is bound, whatever befalls the others; the
// first failure is returned.
int thermal_bind_cdevs_by_type(struct thermal_zone_device *tz, const char *type) {
  mutex_guard g(&thermal_list_lock);
  int err = 0;
  struct thermal_cooling_device *cdev;
  list_for_each_entry(cdev, &cooling_device_list, node) {
    if (strcmp(cdev->type, type)) continue;
    int ret = thermal_zone_bind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0);
    if (ret && !err) err = ret;
  }
  return err;
}

int thermal_unbind_cdevs_by_type(struct thermal_zone_device *tz, const char *type) {
  mutex_guard g(&thermal_list_lock);
  struct thermal_cooling_device *cdev;
  list_for_each_entry(cdev, &cooling_device_list, node) {
    if (strcmp(cdev->type, type)) continue;
    thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
  }
  return 0;
}

static void update_pending_zones(void) {
  // Holding the list lock keeps the zones registered while they are evaluated. The exchange clears
  // the flag and tests it in one step, so a request is acted on by just one caller.
  mutex_guard g(&thermal_list_lock);
  struct thermal_zone_device *tz;
  list_for_each_entry(tz, &thermal_zone_list, node) {
    if (atomic_cmpxchg(&tz->need_update, 1, 0) == 1) thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  }
}

// ---- zones --------------------------------------------------------------------------------------

struct thermal_zone_device *thermal_zone_device_register(const char *type, int trip_count, int writable_mask,
                                                         void *devdata, const struct thermal_zone_ops *ops,
                                                         struct thermal_zone_config *config,
                                                         int passive_delay_ms, int polling_delay_ms) {
  if (!type || !type[0]) {
    pr_err("thermal_sys: Error: No thermal zone type defined\n");
    return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
  }
  if (strlen(type) >= (size_t)THERMAL_NAME_LENGTH) {
    pr_err("thermal_sys: Error: Thermal zone name (%s) too long, should be under %d chars\n", type,
           THERMAL_NAME_LENGTH);
    return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
  }
  // The unsigned comparison also rejects a negative count, and does so before the count is used as
  // a shift. The mask may have bits only for existing trips: with two trips, 3 passes and 4 is
  // refused.
  if ((unsigned int)trip_count > (unsigned int)THERMAL_MAX_TRIPS ||
      ((unsigned int)writable_mask >> trip_count) != 0) {
    pr_err("thermal_sys: Error: Incorrect number of thermal trips\n");
    return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
  }
  if (!ops) {
    pr_err("thermal_sys: Error: Thermal zone device ops not defined\n");
    return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
  }
  if (trip_count > 0 && (!ops->get_trip_type || !ops->get_trip_temp))
    return (struct thermal_zone_device *)ERR_PTR(-EINVAL);

  struct thermal_zone_device *tz = (struct thermal_zone_device *)kzalloc(sizeof(*tz), GFP_KERNEL);
  if (!tz) return (struct thermal_zone_device *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&tz->instances);
  ida_init(&tz->instance_ids);
  mutex_init(&tz->lock);
  int id = ida_alloc(&thermal_tz_ida, GFP_KERNEL);
  if (id < 0) {
    kfree(tz);
    return (struct thermal_zone_device *)ERR_PTR(id);
  }
  tz->id = id;
  strscpy(tz->type, type, sizeof(tz->type));
  tz->dev.class_ = &thermal_class;
  tz->ops = ops;
  tz->config = config;
  tz->devdata = devdata;
  tz->trip_count = trip_count;
  tz->passive_delay_ms = passive_delay_ms;
  tz->polling_delay_ms = polling_delay_ms;
  INIT_DELAYED_WORK(&tz->poll_work, thermal_zone_check_work);

  int ret = thermal_zone_create_groups(tz);
  if (ret) {
    ida_free(&thermal_tz_ida, (unsigned int)id);
    kfree(tz);
    return (struct thermal_zone_device *)ERR_PTR(ret);
  }
  // Requests the first evaluation. Once the zone is listed, a cooling device registering at the
  // same time may carry it out, in which case the exchange at the end finds the flag cleared.
  atomic_set(&tz->need_update, 1);
  dev_set_name(&tz->dev, "thermal_zone%d", tz->id);
  ret = device_register(&tz->dev);
  if (ret) {
    ida_free(&thermal_tz_ida, (unsigned int)id);
    put_device(&tz->dev);  // the class release frees the groups and the zone
    return (struct thermal_zone_device *)ERR_PTR(ret);
  }

  for (int i = 0; i < trip_count; i++) {
    enum thermal_trip_type trip_type;
    int trip_temp;
    // A trip that cannot be read, or that reads 0, is ignored for the zone's lifetime. This is
    // decided once, here, so a temperature the driver supplies later does not bring the trip back.
    if (ops->get_trip_type(tz, i, &trip_type) || ops->get_trip_temp(tz, i, &trip_temp) || !trip_temp)
      tz->disabled_trips |= 1u << i;
  }

  {
    mutex_guard g(&thermal_policy_lock);
    // If the configuration names a policy that is not registered yet, the lookup gives null and
    // the zone starts without one. thermal_register_policy attaches it when it arrives.
    ret = thermal_set_policy(tz, config ? find_policy_locked(config->policy_name) : default_thermal_policy);
  }
  if (ret) goto unregister;
  if (!config || !config->no_hwmon) {
    ret = thermal_add_hwmon_sysfs(tz);
    if (ret) goto unregister;
  }

  {
    mutex_guard g(&thermal_list_lock);
    list_add_tail(&tz->node, &thermal_zone_list);
  }
  if (config || ops->bind) {
    mutex_guard g(&thermal_list_lock);
    struct thermal_cooling_device *cdev;
    // Covers the cooling devices that were registered before this zone. Later ones find the zone
    // in the list and bind from their own side, so the order of registration does not matter.
    list_for_each_entry(cdev, &cooling_device_list, node) bind_pair(tz, cdev);
  }

  tz->passive = 0;
  tz->temperature = THERMAL_TEMP_INVALID;
  tz->prev_low_trip = -INT_MAX;
  tz->prev_high_trip = INT_MAX;
  {
    struct thermal_instance *pos;
    list_for_each_entry(pos, &tz->instances, tz_node) pos->initialized = false;
  }
  if (atomic_cmpxchg(&tz->need_update, 1, 0) == 1) thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
  return tz;

unregister:
  ida_free(&thermal_tz_ida, (unsigned int)id);
  device_unregister(&tz->dev);
  return (struct thermal_zone_device *)ERR_PTR(ret);
}
EXPORT_SYMBOL(thermal_zone_device_register);

void thermal_zone_device_unregister(struct thermal_zone_device *tz) {
  if (!tz) return;
  {
    mutex_guard g(&thermal_list_lock);
    if (!zone_listed(tz)) return;
    // Leaving the list comes first: from then on no new cooling device can bind to the zone and
    // update_pending_zones no longer sees it.
    list_del(&tz->node);
    struct thermal_cooling_device *cdev;
    list_for_each_entry(cdev, &cooling_device_list, node) unbind_pair(tz, cdev);
    unbind_zone_leftovers(tz);
  }
  // Waits for a running poll and keeps it from queuing itself again. This has to come before the
  // policy is detached and the zone released, because the poll uses both.
  cancel_delayed_work_sync(&tz->poll_work);
  {
    mutex_guard g(&thermal_policy_lock);
    thermal_set_policy(tz, nullptr);
  }
  thermal_remove_hwmon_sysfs(tz);
  ida_free(&thermal_tz_ida, (unsigned int)tz->id);
  ida_destroy(&tz->instance_ids);
  // Drops the registration's reference. The memory is freed in thermal_release once the last
  // reference is gone, so tz must not be used after this.
  device_unregister(&tz->dev);
}
EXPORT_SYMBOL(thermal_zone_device_unregister);

// Names are compared without regard to case and must be unique: no match gives -ENODEV and several
// give -EEXIST. Failures are error pointers, not null, and no reference is taken on the zone
// returned.
struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name) {
  if (!name) return (struct thermal_zone_device *)ERR_PTR(-EINVAL);
  mutex_guard g(&thermal_list_lock);
  struct thermal_zone_device *pos, *found = nullptr;
  int found_count = 0;
  list_for_each_entry(pos, &thermal_zone_list, node) {
    if (!strncasecmp(name, pos->type, THERMAL_NAME_LENGTH)) {
      found_count++;
      found = pos;
    }
  }
  if (!found_count) return (struct thermal_zone_device *)ERR_PTR(-ENODEV);
  if (found_count > 1) return (struct thermal_zone_device *)ERR_PTR(-EEXIST);
  return found;
}
EXPORT_SYMBOL(thermal_zone_get_zone_by_name);

// Without a configuration the slope is 1 and the offset below is 0, so a linear correction made
// from the two leaves a reading unchanged.
int thermal_zone_get_slope(struct thermal_zone_device *tz) {
  if (tz && !IS_ERR(tz) && tz->config) return tz->config->slope;
  return 1;
}
EXPORT_SYMBOL(thermal_zone_get_slope);

int thermal_zone_get_offset(struct thermal_zone_device *tz) {
  if (tz && !IS_ERR(tz) && tz->config) return tz->config->offset;
  return 0;
}
EXPORT_SYMBOL(thermal_zone_get_offset);

// ---- cooling devices ----------------------------------------------------------------------------

struct thermal_cooling_device *thermal_of_cooling_device_register(void *fw_node, const char *type, void *devdata,
                                                                  const struct thermal_cooling_device_ops *ops) {
  if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
    return (struct thermal_cooling_device *)ERR_PTR(-EINVAL);
  struct thermal_cooling_device *cdev = (struct thermal_cooling_device *)kzalloc(sizeof(*cdev), GFP_KERNEL);
  if (!cdev) return (struct thermal_cooling_device *)ERR_PTR(-ENOMEM);
  int id = ida_alloc(&thermal_cdev_ida, GFP_KERNEL);
  if (id < 0) {
    kfree(cdev);
    return (struct thermal_cooling_device *)ERR_PTR(id);
  }
  cdev->id = id;
  // The string is a copy owned by the device, and a null type becomes an empty string, so the
  // strcmp calls on cdev->type need no null check.
  cdev->type = kstrdup(type ? type : "", GFP_KERNEL);
  if (!cdev->type) {
    ida_free(&thermal_cdev_ida, (unsigned int)id);
    kfree(cdev);
    return (struct thermal_cooling_device *)ERR_PTR(-ENOMEM);
  }
  mutex_init(&cdev->lock);
  INIT_LIST_HEAD(&cdev->instances);
  cdev->fw_node = fw_node;
  cdev->ops = ops;
  cdev->devdata = devdata;
  cdev->updated = false;
  cdev->dev.class_ = &thermal_class;
  cdev->dev.groups = cooling_device_attr_groups;
  dev_set_name(&cdev->dev, "cooling_device%d", cdev->id);
  int ret = device_register(&cdev->dev);
  if (ret) {
    ida_free(&thermal_cdev_ida, (unsigned int)id);
    // thermal_release frees only the structure, so the type string has to be freed here, before
    // the reference is dropped.
    kfree(cdev->type);
    cdev->type = nullptr;
    put_device(&cdev->dev);
    return (struct thermal_cooling_device *)ERR_PTR(ret);
  }
  {
    mutex_guard g(&thermal_list_lock);
    // Listing the device and binding it to existing zones happen under one hold of the lock,
    // because binding requires the device to be listed.
    list_add(&cdev->node, &cooling_device_list);
    struct thermal_zone_device *tz;
    list_for_each_entry(tz, &thermal_zone_list, node) {
      if (!tz->config && !tz->ops->bind) continue;
      bind_pair(tz, cdev);
    }
  }
  // Called after the block has released thermal_list_lock, since it takes that lock itself. It
  // evaluates the zones that have just gained this device.
  update_pending_zones();
  return cdev;
}
EXPORT_SYMBOL(thermal_of_cooling_device_register);

struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *devdata,
                                                               const struct thermal_cooling_device_ops *ops) {
  return thermal_of_cooling_device_register(nullptr, type, devdata, ops);
}
EXPORT_SYMBOL(thermal_cooling_device_register);

static void thermal_cooling_device_release(struct device *dev, void *res) {
  thermal_cooling_device_unregister(*(struct thermal_cooling_device **)res);
}

struct thermal_cooling_device *devm_thermal_of_cooling_device_register(struct device *dev, void *fw_node,
                                                                       const char *type, void *devdata,
                                                                       const struct thermal_cooling_device_ops *ops) {
  // The tracking record is allocated before the device is registered, so running out of memory
  // leaves nothing to unregister. It is attached to dev last, once it holds a valid pointer, and
  // its release unregisters the cooling device when dev's resources are released.
  struct thermal_cooling_device **ptr = (struct thermal_cooling_device **)devres_alloc(
      thermal_cooling_device_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct thermal_cooling_device *)ERR_PTR(-ENOMEM);
  struct thermal_cooling_device *cdev = thermal_of_cooling_device_register(fw_node, type, devdata, ops);
  if (IS_ERR(cdev)) {
    devres_free(ptr);
    return cdev;
  }
  *ptr = cdev;
  devres_add(dev, ptr);
  return cdev;
}
EXPORT_SYMBOL(devm_thermal_of_cooling_device_register);

void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev) {
  if (!cdev) return;
  {
    mutex_guard g(&thermal_list_lock);
    if (!cdev_listed(cdev)) return;
    // Taken off the list first, so zones registered from now on do not bind it. Bindings made by
    // rules or bind operations go next, then whatever is left.
    list_del(&cdev->node);
    struct thermal_zone_device *tz;
    list_for_each_entry(tz, &thermal_zone_list, node) unbind_pair(tz, cdev);
    unbind_cdev_leftovers(cdev);
  }
  ida_free(&thermal_cdev_ida, (unsigned int)cdev->id);
  // device_del and put_device are called separately so that the type string can be freed between
  // them: after the device has left sysfs, but before the final reference may free the structure
  // that points to it.
  device_del(&cdev->dev);
  kfree(cdev->type);
  cdev->type = nullptr;
  put_device(&cdev->dev);
}
EXPORT_SYMBOL(thermal_cooling_device_unregister);

// ---- class and start-up -------------------------------------------------------------------------

static void thermal_release(struct device *dev) {
  const char *name = dev_name(dev);
  // The name's prefix decides which structure is freed, so these strings and lengths must agree
  // with the dev_set_name formats "thermal_zone%d" and "cooling_device%d". A device with any other
  // name would not be freed.
  if (!strncmp(name, "thermal_zone", 12)) {
    struct thermal_zone_device *tz = to_thermal_zone(dev);
    thermal_zone_destroy_groups(tz);
    kfree(tz);
  } else if (!strncmp(name, "cooling_device", 14)) {
    kfree(to_cooling_device(dev));
  }
}

static struct thermal_policy *const builtin_policies[] = {&thermal_policy_step_wise};

static int __init thermal_init(void) {
  size_t registered = 0;
  int ret = 0;
  // registered counts the successes, so the undo loop below removes exactly those, last one first.
  // A failure at index 1 leaves it at 1 and only index 0 is undone.
  for (; registered < ARRAY_SIZE(builtin_policies); registered++) {
    ret = thermal_register_policy(builtin_policies[registered]);
    if (ret) {
      pr_err("thermal_sys: Failed to register governor: '%s'", builtin_policies[registered]->name);
      break;
    }
    pr_info("thermal_sys: Registered thermal governor '%s'", builtin_policies[registered]->name);
  }
  if (!ret) {
    ret = class_register(&thermal_class);
    if (!ret) return 0;
  }
  while (registered--) thermal_unregister_policy(builtin_policies[registered]);
  ida_destroy(&thermal_tz_ida);
  ida_destroy(&thermal_cdev_ida);
  return ret;
}
// Postcore initcalls run before late ones, so the class and the default policy are in place when
// the test zone registers from its late_initcall.
postcore_initcall(thermal_init);
