// The step-wise thermal policy "step_wise", the built-in default: per trip,
// every bound cooling device goes one state up while the zone is at or
// above the trip, one down while below, and to its range limits on a
// full-rise or full-drop trend; each device then takes the deepest state
// any of its bindings wants.
#include "nolvo/kernel.h"
#include "thermal_core.h"

// Works out the state one binding wants, starting from the device's actual state, which a binding
// of another zone may have set. A binding not yet evaluated ignores the trend: with state 0 and
// range 0 to 3 it gets 1 when throttled, otherwise no target.
static unsigned long get_target_state(struct thermal_instance *instance, int trend, bool throttle) {
  struct thermal_cooling_device *cdev = instance->cdev;
  unsigned long cur_state = 0;
  cdev->ops->get_cur_state(cdev, &cur_state);
  unsigned long next = cur_state + 1;
  if (!instance->initialized) {
    if (!throttle) return THERMAL_NO_TARGET;
    if (next >= instance->upper) return instance->upper;
    if (next < instance->lower) return instance->lower;
    return next;
  }
  // A stable trend, or a rise below the trip, keeps this earlier target.
  unsigned long target = instance->target;
  switch (trend) {
    case THERMAL_TREND_RAISING:
      if (throttle) {
        target = cur_state < instance->upper ? (next < instance->upper ? next : instance->upper) : instance->upper;
        if (target < instance->lower) target = instance->lower;
      }
      break;
    case THERMAL_TREND_RAISE_FULL:
      if (throttle) target = instance->upper;
      break;
    case THERMAL_TREND_DROPPING:
      // Nothing is left to lower here, so the binding withdraws. From state 1 with lower 0, the
      // first drop gives 0 and the second no target.
      if (cur_state <= instance->lower) {
        if (!throttle) target = THERMAL_NO_TARGET;
      } else if (!throttle) {
        target = cur_state - 1;
        // Another binding can hold the device above this range: state 3 with upper 1 gives 2, cut
        // to 1.
        if (target > instance->upper) target = instance->upper;
      }
      break;
    case THERMAL_TREND_DROP_FULL:
      if (cur_state == instance->lower) {
        if (!throttle) target = THERMAL_NO_TARGET;
      } else {
        // A full drop goes to the lower limit first, even while throttled; only a later pass below
        // the trip withdraws the target.
        target = instance->lower;
      }
      break;
    default:
      break;
  }
  return target;
}

static void step_wise_update_trip(struct thermal_zone_device *tz, int trip) {
  int trip_temp;
  int trip_type;
  // The forced passive trip has no index in the zone's tables, so its threshold comes from the
  // zone itself.
  if (trip == THERMAL_TRIPS_NONE) {
    trip_temp = (int)tz->forced_passive;
    trip_type = THERMAL_TRIPS_NONE;
  } else {
    enum thermal_trip_type type = THERMAL_TRIP_ACTIVE;
    trip_temp = 0;
    tz->ops->get_trip_temp(tz, trip, &trip_temp);
    tz->ops->get_trip_type(tz, trip, &type);
    trip_type = type;
  }
  int trend = get_tz_trend(tz, trip);
  bool throttle = tz->temperature >= trip_temp;
  bool counts = trip_type == THERMAL_TRIP_PASSIVE || trip_type == THERMAL_TRIPS_NONE;

  mutex_guard g(&tz->lock);
  struct thermal_instance *instance;
  list_for_each_entry(instance, &tz->instances, tz_node) {
    if (instance->trip != trip) continue;
    unsigned long old_target = instance->target;
    instance->target = get_target_state(instance, trend, throttle);
    // A binding's first pass goes on even without a change, so that it gets marked as initialized.
    if (instance->initialized && old_target == instance->target) continue;
    // The count follows bindings gaining or losing a target; going from 1 to 2 leaves it alone.
    if (counts) {
      if (old_target == THERMAL_NO_TARGET && instance->target != THERMAL_NO_TARGET)
        tz->passive++;
      else if (old_target != THERMAL_NO_TARGET && instance->target == THERMAL_NO_TARGET)
        tz->passive--;
    }
    instance->initialized = true;
    // Cooling devices are shared between zones, hence their own lock, taken inside the zone's.
    mutex_guard cl(&instance->cdev->lock);
    instance->cdev->updated = false;
  }
}

// Targets for both trips are settled before any device is set. The zone lock is taken after
// step_wise_update_trip returns, as that takes it too.
static int step_wise_throttle(struct thermal_zone_device *tz, int trip) {
  step_wise_update_trip(tz, trip);
  if (tz->forced_passive) step_wise_update_trip(tz, THERMAL_TRIPS_NONE);
  mutex_guard g(&tz->lock);
  struct thermal_instance *instance;
  list_for_each_entry(instance, &tz->instances, tz_node) thermal_cdev_update(instance->cdev);
  return 0;
}

struct thermal_policy thermal_policy_step_wise = {
    .name = "step_wise",
    .bind_to_zone = nullptr,
    .unbind_from_zone = nullptr,
    .throttle = step_wise_throttle,
    .node = {},
};
