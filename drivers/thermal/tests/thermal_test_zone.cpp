// The test build's thermal zone, present only when booted with
// "thermal_test.zone=1": the zone "test_zone" (or the type
// "thermal_test.type=" gives) with a passive trip at 60 °C
// and a critical trip at 90 °C, polled every second while the passive trip
// is active, whose temperature is what was last written to
// /sys/module/thermal_test/parameters/temp (millidegrees Celsius; each write
// re-reads the zone), and the 3-state cooling device "test_cooling" bound to
// the passive trip.  Above the passive trip the zone reports a raising
// trend, below it a dropping one, so the device climbs and falls one state
// per evaluation.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "../thermal_core.h"

#define MODULE_PARAM_PREFIX "thermal_test."

namespace {

constexpr int PASSIVE_TEMP = 60000, CRITICAL_TEMP = 90000;
constexpr unsigned long MAX_STATE = 3;

int zone;
module_param(zone, int, 0444);
// The zone's type: "acpitz", the type of ACPI's zones, is the one Debian's
// acpi reports.
char type[THERMAL_NAME_LENGTH] = "test_zone";
module_param_string(type, type, sizeof(type), 0444);

int temp = 40000;
struct thermal_zone_device *test_zone;
unsigned long cooling_state;

int temp_set(const char *val, const struct kernel_param *kp) {
  int ret = param_set_int(val, kp);
  if (ret < 0) return ret;
  if (test_zone) thermal_zone_device_update(test_zone, THERMAL_EVENT_UNSPECIFIED);
  return 0;
}

const struct param_ops_table temp_ops = {.flags = 0, .set = temp_set, .get = param_get_int, .free = nullptr};
module_param_cb(temp, &temp_ops, &temp, 0644);

int get_temp(struct thermal_zone_device *, int *t) {
  *t = READ_ONCE(temp);
  return 0;
}

int get_trip_type(struct thermal_zone_device *, int trip, enum thermal_trip_type *type) {
  if (trip < 0 || trip > 1) return -EINVAL;
  *type = trip ? THERMAL_TRIP_CRITICAL : THERMAL_TRIP_PASSIVE;
  return 0;
}

int get_trip_temp(struct thermal_zone_device *, int trip, int *t) {
  if (trip < 0 || trip > 1) return -EINVAL;
  *t = trip ? CRITICAL_TEMP : PASSIVE_TEMP;
  return 0;
}

int get_crit_temp(struct thermal_zone_device *, int *t) {
  *t = CRITICAL_TEMP;
  return 0;
}

int get_trend(struct thermal_zone_device *tz, int trip, enum thermal_trend *trend) {
  int trip_temp;
  if (get_trip_temp(tz, trip, &trip_temp)) return -EINVAL;
  *trend = tz->temperature >= trip_temp ? THERMAL_TREND_RAISING : THERMAL_TREND_DROPPING;
  return 0;
}

int bind(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev) {
  if (strcmp(cdev->type, "test_cooling")) return 0;
  return thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0);
}

int unbind(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev) {
  if (strcmp(cdev->type, "test_cooling")) return 0;
  return thermal_zone_unbind_cooling_device(tz, 0, cdev);
}

const struct thermal_zone_ops zone_ops = {
    .bind = bind,
    .unbind = unbind,
    .get_temp = get_temp,
    .get_trip_type = get_trip_type,
    .get_trip_temp = get_trip_temp,
    .get_crit_temp = get_crit_temp,
    .get_trend = get_trend,
};

int get_max_state(struct thermal_cooling_device *, unsigned long *state) {
  *state = MAX_STATE;
  return 0;
}

int get_cur_state(struct thermal_cooling_device *, unsigned long *state) {
  *state = cooling_state;
  return 0;
}

int set_cur_state(struct thermal_cooling_device *, unsigned long state) {
  if (state > MAX_STATE) return -EINVAL;
  cooling_state = state;
  return 0;
}

const struct thermal_cooling_device_ops cooling_ops = {
    .get_max_state = get_max_state, .get_cur_state = get_cur_state, .set_cur_state = set_cur_state};

int __init thermal_test_zone_start(void) {
  if (zone != 1) return 0;
  struct thermal_zone_device *tz =
      thermal_zone_device_register(type, 2, 0, nullptr, &zone_ops, nullptr, 1000, 0);
  if (IS_ERR(tz)) {
    pr_err("thermal_test: the test zone is not registered (%ld)\n", PTR_ERR(tz));
    return (int)PTR_ERR(tz);
  }
  struct thermal_cooling_device *cdev = thermal_cooling_device_register("test_cooling", nullptr, &cooling_ops);
  if (IS_ERR(cdev)) {
    pr_err("thermal_test: the test cooling device is not registered (%ld)\n", PTR_ERR(cdev));
    thermal_zone_device_unregister(tz);
    return (int)PTR_ERR(cdev);
  }
  test_zone = tz;
  return thermal_zone_device_enable(tz);
}
late_initcall(thermal_test_zone_start);

} // namespace
