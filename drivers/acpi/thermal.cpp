// ACPI thermal zones ("KRVTHERM" objects), registered with the thermal
// core as zones of type "acpitz": their trips (critical, hot, passive and
// up to ten active levels, firmware values in tenths of a kelvin), the
// cooling devices each trip lists, the firmware's notifications and the
// start-up parameters and machine quirks.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/atomic.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/thermal.h"
#include "nolvo/acpi_thermal.h"
#include "nolvo/workqueue.h"

// Drives a firmware-described thermal zone: ACPI methods supply temperatures and thresholds, and
// callbacks hand them to the thermal core in millidegrees Celsius. acpi_thermal_add builds one
// acpi_thermal_zone per device, fills its trips, takes a first reading and registers it; from then
// on the core pulls data through acpi_thermal_zone_ops. Firmware notifications take the other
// path: they refresh trips or device lists, then queue a check that makes the core re-evaluate the
// zone. Trip numbers are not stored but counted from the valid flags, in the order critical, hot,
// passive, active. Start-up must apply the machine quirks and create the workqueue before the
// driver is registered, because adding a zone and queueing a check depend on them.
#define MODULE_PARAM_PREFIX "thermal."

// The first three codes are handled in acpi_thermal_notify. The last two travel the other way:
// acpi_thermal_trip_notify puts them in the netlink events it sends for critical and hot trips.
#define ACPI_THERMAL_NOTIFY_TEMPERATURE 0x80
#define ACPI_THERMAL_NOTIFY_THRESHOLDS 0x81
#define ACPI_THERMAL_NOTIFY_DEVICES 0x82
#define ACPI_THERMAL_NOTIFY_CRITICAL 0xF0
#define ACPI_THERMAL_NOTIFY_HOT 0xF1

// For act, crt and psv, 0 keeps the firmware's value, -1 disables that kind of trip and a positive
// number is a replacement in degrees Celsius. They are read inside acpi_thermal_trips_update, so a
// value written at run time has no effect until a later update evaluates that kind of trip.
int act;
module_param(act, int, 0644);
int crt;
module_param(crt, int, 0644);
// Polling interval in tenths of a second; a nonzero value takes precedence over the firmware's
// _TZP.
int tzp;
module_param(tzp, int, 0444);
static int off;
module_param(off, int, 0);
int psv;
module_param(psv, int, 0644);
static int nocrt;
module_param(nocrt, int, 0);

static struct workqueue *acpi_thermal_pm_queue;

// Degrees Celsius to tenths of a kelvin, halves away from zero.
long celsius_to_deci_kelvin(long c) {
  // Works in millidegrees so that 273.15 stays exact. The two constants are 273150 plus or minus
  // 50, half of the divisor, because integer division truncates toward zero. 50 C gives (50000 +
  // 273200) / 100 = 3232; -274 C gives (-274000 + 273100) / 100 = -9.
  long m = c * 1000;
  return m + 273150 >= 0 ? (m + 273200) / 100 : (m + 273100) / 100;
}

// The offset is the zone's own, from acpi_thermal_kelvin_offset, so that whole-degree firmware
// values come out as whole degrees. With 273200, a reading of 3000 becomes 300000 - 273200 =
// 26800.
static int deci_kelvin_to_millicelsius_with_offset(unsigned long t, int offset) {
  return (int)((long)t * 100 - offset);
}

// Whole degrees, halves away from zero.
static long deci_kelvin_to_celsius(unsigned long t) {
  // Uses the exact 273.15 rather than the zone's offset, as the result is only printed. 3000 gives
  // 26850, then 27350 / 1000 = 27.
  long v = (long)t * 100 - 273150;
  return v >= 0 ? (v + 500) / 1000 : (v - 500) / 1000;
}

struct acpi_thermal_zone *acpi_thermal_zone_of(struct acpi_device *device) {
  return (struct acpi_thermal_zone *)acpi_driver_data(device);
}

// Silent during a full update, where the first fill of a zeroed zone would otherwise count as a
// change.
static void report_changed(int flag, const char *what) {
  if (flag == ACPI_TRIPS_UPDATE_ALL) return;
  acpi_exception("thermal", __LINE__, AE_ERROR,
                 "ACPI thermal trip point %s changed\n"
                 "Please send a dump of the ACPI tables (acpidump) to acpi-devel@lists.nolvo.org",
                 what);
}

// Compares the whole structure, including unused slots, so callers must zero a list before filling
// it; otherwise leftover stack bytes would look like a change.
static bool lists_differ(const struct acpi_handle_list *a, const struct acpi_handle_list *b) {
  return memcmp(a, b, sizeof(*a)) != 0;
}

// Re-evaluates the parts selected by flag and records them in tz->trips. Only a full update can
// turn on a passive or active trip that is off: the partial paths look at trips that are already
// valid, so one that fails during a refresh stays off. Failures are recorded in the valid flags;
// the return value is 0 in every case.
int acpi_thermal_trips_update(struct acpi_thermal_zone *tz, int flag) {
  acpi_status status;
  u64 tmp = 0;
  struct acpi_handle_list devices;
  bool valid = false;

  // Critical.
  if (flag & ACPI_TRIPS_UPDATE_CRITICAL) {
    // The temperature is stored before the status is checked, so it means nothing unless the valid
    // flag is set. 2732 is 0 C in tenths of a kelvin, and a critical threshold at or below it is
    // rejected.
    status = acpi_evaluate_integer(tz->device->handle, "_CRT", nullptr, &tmp);
    tz->trips.critical.temperature = (unsigned long)(u32)tmp;
    if (ACPI_FAILURE(status)) {
      tz->trips.critical.valid = false;
    } else if (tmp <= 2732) {
      pr_warn("[Firmware Bug]: Invalid critical threshold (%llu)\n", (unsigned long long)tmp);
      tz->trips.critical.valid = false;
    } else {
      tz->trips.critical.valid = true;
    }
    if (tz->trips.critical.valid) {
      // The override applies only to a critical trip the firmware supplied; it cannot create one.
      // crt = 90 becomes 3632. Raising the threshold above the firmware's value is allowed but
      // logged.
      if (crt == -1) {
        tz->trips.critical.valid = false;
      } else if (crt > 0) {
        unsigned long crt_k = (unsigned long)celsius_to_deci_kelvin(crt);
        if (crt_k > tz->trips.critical.temperature) pr_warn("ACPI: Critical threshold %d C\n", crt);
        tz->trips.critical.temperature = crt_k;
      }
    }
  }

  // Hot.
  if (flag & ACPI_TRIPS_UPDATE_HOT) {
    status = acpi_evaluate_integer(tz->device->handle, "_HOT", nullptr, &tmp);
    tz->trips.hot.valid = !ACPI_FAILURE(status);
    if (tz->trips.hot.valid) tz->trips.hot.temperature = (unsigned long)(u32)tmp;
  }

  // Passive.
  valid = tz->trips.passive.valid;
  // The psv parameter goes through the same status variable as the firmware call: AE_SUPPORT makes
  // -1 look like a missing _PSV, and AE_OK lets a converted positive value pass as if it had been
  // read.
  if (((flag & ACPI_TRIPS_UPDATE_PASSIVE) && tz->trips.passive.valid) || flag == ACPI_TRIPS_UPDATE_ALL) {
    if (psv == -1) {
      status = AE_SUPPORT;
    } else if (psv > 0) {
      tmp = (u64)celsius_to_deci_kelvin(psv);
      status = AE_OK;
    } else {
      status = acpi_evaluate_integer(tz->device->handle, "_PSV", nullptr, &tmp);
    }
    if (ACPI_FAILURE(status)) {
      tz->trips.passive.valid = false;
    } else {
      tz->trips.passive.temperature = (unsigned long)(u32)tmp;
      tz->trips.passive.valid = true;
      // The two trend coefficients and the sampling period are read only on a full update. All
      // three are required: if one is missing, the passive trip is dropped even though its
      // temperature was read.
      if (flag == ACPI_TRIPS_UPDATE_ALL) {
        status = acpi_evaluate_integer(tz->device->handle, "_TC1", nullptr, &tmp);
        if (ACPI_FAILURE(status)) tz->trips.passive.valid = false;
        else tz->trips.passive.tc1 = (unsigned long)tmp;
        status = acpi_evaluate_integer(tz->device->handle, "_TC2", nullptr, &tmp);
        if (ACPI_FAILURE(status)) tz->trips.passive.valid = false;
        else tz->trips.passive.tc2 = (unsigned long)tmp;
        status = acpi_evaluate_integer(tz->device->handle, "_TSP", nullptr, &tmp);
        if (ACPI_FAILURE(status)) tz->trips.passive.valid = false;
        else tz->trips.passive.tsp = (unsigned long)tmp;
      }
    }
  }
  // Runs after the temperature step and only if that left the trip valid. A passive trip without a
  // readable _PSL has nothing to throttle and is switched off. The new list is stored even after a
  // failure, so the next comparison is against what was last seen.
  if (((flag & ACPI_TRIPS_UPDATE_DEVICES) || flag == ACPI_TRIPS_UPDATE_ALL) && tz->trips.passive.valid) {
    memset(&devices, 0, sizeof(devices));
    status = acpi_evaluate_reference(tz->device->handle, "_PSL", nullptr, &devices);
    if (ACPI_FAILURE(status)) {
      pr_warn("ACPI: Invalid passive threshold\n");
      tz->trips.passive.valid = false;
    } else {
      tz->trips.passive.valid = true;
    }
    if (lists_differ(&tz->trips.passive.devices, &devices)) {
      memcpy(&tz->trips.passive.devices, &devices, sizeof(devices));
      report_changed(flag, "device");
    }
  }
  // The saved flag dates from before both passive steps, so a trip lost in either one is reported
  // once here.
  if ((flag & (ACPI_TRIPS_UPDATE_PASSIVE | ACPI_TRIPS_UPDATE_DEVICES)) && valid != tz->trips.passive.valid)
    report_changed(flag, "state");

  // Active levels.
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE; i++) {
    char name[5] = {'_', 'A', 'C', (char)('0' + i), '\0'};
    // Leaves before touching any level, so a newly allocated zone ends up with no active trips.
    if (act == -1) break;
    valid = tz->trips.active[i].valid;
    bool lists = (flag & ACPI_TRIPS_UPDATE_DEVICES) || flag == ACPI_TRIPS_UPDATE_ALL;
    // Levels are probed from _AC0 upward and the first missing one ends the list. Readers rely on
    // this: trip_at, trip_count and cooling_device_cb all stop at the first invalid level.
    if (flag == ACPI_TRIPS_UPDATE_ALL || ((flag & ACPI_TRIPS_UPDATE_ACTIVE) && tz->trips.active[i].valid)) {
      status = acpi_evaluate_integer(tz->device->handle, name, nullptr, &tmp);
      if (ACPI_FAILURE(status)) {
        tz->trips.active[i].valid = false;
        // The act override replaces the last level found, which is known only once the next one
        // turns out to be missing. With _AC0 = 3432, _AC1 = 3332 and no _AC2, act = 50 sets level
        // 1 to 3232, while act = 75 (3482) is capped at level 0's 3432.
        if (i >= 1 && act > 0) {
          unsigned long t = (unsigned long)celsius_to_deci_kelvin(act);
          // The coolest level stays no hotter than the one above it.
          if (i >= 2 && tz->trips.active[i - 2].temperature < t) t = tz->trips.active[i - 2].temperature;
          tz->trips.active[i - 1].temperature = t;
        }
        break;
      }
      tz->trips.active[i].temperature = (unsigned long)(u32)tmp;
      tz->trips.active[i].valid = true;
      // A thresholds-only refresh is finished with this level here; the device list below is left
      // as it was.
      if (!lists) {
        if (!valid) report_changed(flag, "state");
        continue;
      }
    } else if (!lists) {
      if (tz->trips.active[i].valid) continue;
      break;
    } else if (!tz->trips.active[i].valid) {
      break;
    }
    // Turns the threshold's name into that of its device list, so _AC3 becomes _AL3. A level whose
    // list cannot be read is invalidated and ends the loop, as a missing threshold does.
    name[2] = 'L';
    memset(&devices, 0, sizeof(devices));
    status = acpi_evaluate_reference(tz->device->handle, name, nullptr, &devices);
    if (ACPI_FAILURE(status)) {
      pr_warn("ACPI: Invalid active%d threshold\n", i);
      tz->trips.active[i].valid = false;
    } else {
      tz->trips.active[i].valid = true;
    }
    if (lists_differ(&tz->trips.active[i].devices, &devices)) {
      memcpy(&tz->trips.active[i].devices, &devices, sizeof(devices));
      report_changed(flag, "device");
    }
    if (valid != tz->trips.active[i].valid) report_changed(flag, "state");
    if (!tz->trips.active[i].valid) break;
  }

  // Zone devices.
  if ((flag & ACPI_TRIPS_UPDATE_DEVICES) || flag == ACPI_TRIPS_UPDATE_ALL) {
    memset(&devices, 0, sizeof(devices));
    status = acpi_evaluate_reference(tz->device->handle, "_TZD", nullptr, &devices);
    // These devices belong to the zone rather than to a trip, so a failed _TZD keeps the previous
    // list and invalidates nothing.
    if (ACPI_SUCCESS(status) && lists_differ(&tz->devices, &devices)) {
      memcpy(&tz->devices, &devices, sizeof(devices));
      report_changed(flag, "device");
    }
  }
  return 0;
}

// Shifts the current reading into last_temperature first, since thermal_get_trend needs the
// difference between two readings. If _TMP fails, the old temperature stays and both fields are
// equal.
static int get_temperature(struct acpi_thermal_zone *tz) {
  u64 tmp = 0;
  tz->last_temperature = tz->temperature;
  acpi_status status = acpi_evaluate_integer(tz->device->handle, "_TMP", nullptr, &tmp);
  if (ACPI_FAILURE(status)) return -ENODEV;
  tz->temperature = (unsigned long)tmp;
  return 0;
}

// ---- zone callbacks ---------------------------------------------------------------------------------

static int thermal_get_temp(struct thermal_zone_device *thermal, int *temp) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz) return -EINVAL;
  int result = get_temperature(tz);
  if (result) return result;
  *temp = deci_kelvin_to_millicelsius_with_offset(tz->temperature, tz->kelvin_offset);
  return 0;
}

// The trip with the thermal core's index: its type and temperature.
static int trip_at(struct acpi_thermal_zone *tz, int trip, enum thermal_trip_type *type, unsigned long *temp) {
  // Walks the valid trips, counting the index down to zero. With critical and passive valid but no
  // hot trip, index 0 is critical, 1 is passive and 2 is active level 0. trip_count and
  // cooling_device_cb must number trips in the same order, or the core would pair devices with the
  // wrong trip.
  if (trip < 0) return -EINVAL;
  if (tz->trips.critical.valid) {
    if (!trip) {
      *type = THERMAL_TRIP_CRITICAL;
      *temp = tz->trips.critical.temperature;
      return 0;
    }
    trip--;
  }
  if (tz->trips.hot.valid) {
    if (!trip) {
      *type = THERMAL_TRIP_HOT;
      *temp = tz->trips.hot.temperature;
      return 0;
    }
    trip--;
  }
  if (tz->trips.passive.valid) {
    if (!trip) {
      *type = THERMAL_TRIP_PASSIVE;
      *temp = tz->trips.passive.temperature;
      return 0;
    }
    trip--;
  }
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE && tz->trips.active[i].valid; i++) {
    if (!trip) {
      *type = THERMAL_TRIP_ACTIVE;
      *temp = tz->trips.active[i].temperature;
      return 0;
    }
    trip--;
  }
  return -EINVAL;
}

static int thermal_get_trip_type(struct thermal_zone_device *thermal, int trip, enum thermal_trip_type *type) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz) return -EINVAL;
  unsigned long t;
  return trip_at(tz, trip, type, &t);
}

static int thermal_get_trip_temp(struct thermal_zone_device *thermal, int trip, int *temp) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz) return -EINVAL;
  enum thermal_trip_type type;
  unsigned long t;
  int ret = trip_at(tz, trip, &type, &t);
  if (ret) return ret;
  *temp = deci_kelvin_to_millicelsius_with_offset(t, tz->kelvin_offset);
  return 0;
}

static int thermal_get_crit_temp(struct thermal_zone_device *thermal, int *temperature) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz || !tz->trips.critical.valid) return -EINVAL;
  *temperature = deci_kelvin_to_millicelsius_with_offset(tz->trips.critical.temperature, tz->kelvin_offset);
  return 0;
}

// Active trips report a rise while the zone is above the trip. Other types use tc1 times the
// change since the last reading plus tc2 times the distance from the passive threshold. With tc1 =
// 4, tc2 = 3, readings 3290 then 3300 and a threshold of 3350, that is 40 - 150 = -110, so the
// trend is dropping.
static int thermal_get_trend(struct thermal_zone_device *thermal, int trip, enum thermal_trend *trend) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz) return -EINVAL;
  enum thermal_trip_type type;
  if (thermal_get_trip_type(thermal, trip, &type)) return -EINVAL;
  if (type == THERMAL_TRIP_ACTIVE) {
    int trip_temp;
    int temp = deci_kelvin_to_millicelsius_with_offset(tz->temperature, tz->kelvin_offset);
    if (thermal_get_trip_temp(thermal, trip, &trip_temp)) return -EINVAL;
    if (temp > trip_temp) {
      *trend = THERMAL_TREND_RAISING;
      return 0;
    }
    return -EINVAL;  // the thermal core's own default
  }
  // Passive cooling's formula, in tenths of a kelvin.
  long i = (long)tz->trips.passive.tc1 * ((long)tz->temperature - (long)tz->last_temperature) +
           (long)tz->trips.passive.tc2 * ((long)tz->temperature - (long)tz->trips.passive.temperature);
  *trend = i > 0 ? THERMAL_TREND_RAISING : i < 0 ? THERMAL_TREND_DROPPING : THERMAL_TREND_STABLE;
  return 0;
}

// Sends the event to user space whether or not nocrt is set; nocrt changes only the return value
// for a critical trip.
int acpi_thermal_trip_notify(struct acpi_thermal_zone *tz, enum thermal_trip_type type) {
  if (type == THERMAL_TRIP_CRITICAL) {
    acpi_bus_generate_netlink_event(tz->device->pnp.device_class, dev_name(&tz->device->dev),
                                    ACPI_THERMAL_NOTIFY_CRITICAL, 1);
    return nocrt ? 1 : 0;
  }
  if (type == THERMAL_TRIP_HOT)
    acpi_bus_generate_netlink_event(tz->device->pnp.device_class, dev_name(&tz->device->dev),
                                    ACPI_THERMAL_NOTIFY_HOT, 1);
  return 0;
}

static void thermal_notify_trip(struct thermal_zone_device *thermal, int, enum thermal_trip_type type) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (tz) acpi_thermal_trip_notify(tz, type);
}

static int bind_list(struct thermal_zone_device *thermal, struct thermal_cooling_device *cdev,
                     const struct acpi_handle_list *list, int trip, bool bind) {
  for (u32 i = 0; i < list->count && i < ACPI_MAX_HANDLES; i++) {
    struct acpi_device *dev;
    // A cooling device is recognised by its devdata, which is compared with the ACPI device behind
    // each handle. Handles that do not resolve, or belong to another device, are skipped.
    if (acpi_bus_get_device(list->handles[i], &dev) || dev != cdev->devdata) continue;
    int result = bind ? thermal_zone_bind_cooling_device(thermal, trip, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0)
                      : thermal_zone_unbind_cooling_device(thermal, trip, cdev);
    if (result) return result;
  }
  return 0;
}

static int cooling_device_cb(struct thermal_zone_device *thermal, struct thermal_cooling_device *cdev, bool bind) {
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)thermal->devdata;
  if (!tz) return -EINVAL;
  // Starts at -1 so that the first valid trip becomes 0. Critical and hot trips only advance the
  // number, because they have no device lists.
  int trip = -1, result;
  if (tz->trips.critical.valid) trip++;
  if (tz->trips.hot.valid) trip++;
  if (tz->trips.passive.valid) {
    trip++;
    result = bind_list(thermal, cdev, &tz->trips.passive.devices, trip, bind);
    if (result) return result;
  }
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE; i++) {
    if (!tz->trips.active[i].valid) break;
    trip++;
    result = bind_list(thermal, cdev, &tz->trips.active[i].devices, trip, bind);
    if (result) return result;
  }
  // The zone's own devices are bound with index -1, outside the numbered trips.
  return bind_list(thermal, cdev, &tz->devices, -1, bind);
}

static int thermal_bind(struct thermal_zone_device *thermal, struct thermal_cooling_device *cdev) {
  return cooling_device_cb(thermal, cdev, true);
}

static int thermal_unbind(struct thermal_zone_device *thermal, struct thermal_cooling_device *cdev) {
  return cooling_device_cb(thermal, cdev, false);
}

static const struct thermal_zone_ops acpi_thermal_zone_ops = {
    .bind = thermal_bind,
    .unbind = thermal_unbind,
    .get_temp = thermal_get_temp,
    .set_trips = nullptr,
    .change_mode = nullptr,
    .get_trip_type = thermal_get_trip_type,
    .get_trip_temp = thermal_get_trip_temp,
    .set_trip_temp = nullptr,
    .get_trip_hyst = nullptr,
    .set_trip_hyst = nullptr,
    .get_crit_temp = thermal_get_crit_temp,
    .set_emulated_temp = nullptr,
    .get_trend = thermal_get_trend,
    .notify_trip = thermal_notify_trip,
};

const struct thermal_zone_ops *acpi_thermal_ops(void) { return &acpi_thermal_zone_ops; }

// ---- checks and notifications -------------------------------------------------------------------------

static void acpi_thermal_check_fn(struct work_item *work) {
  // The count starts at 3 and each entry lowers it unless it is already 1. The first check takes
  // it to 2 and runs, a second takes it to 1 and waits on the mutex, and a third sees 1 and
  // returns. The waiting check has not read the temperature yet, so it covers the event behind the
  // one turned away.
  struct acpi_thermal_zone *tz = container_of(work, struct acpi_thermal_zone, thermal_check_work);
  // At most one check runs and one waits; a waiting one covers later ones.
  if (!atomic_add_unless(&tz->thermal_check_count, -1, 1)) return;
  mutex_lock(&tz->thermal_check_lock);
  thermal_zone_device_update(tz->thermal_zone, THERMAL_EVENT_UNSPECIFIED);
  atomic_inc(&tz->thermal_check_count);
  mutex_unlock(&tz->thermal_check_lock);
}

// Runs the check in the caller's context instead of through the workqueue, under the same count
// and mutex.
void acpi_thermal_run_check(struct acpi_thermal_zone *tz) { acpi_thermal_check_fn(&tz->thermal_check_work); }

static void queue_check(struct acpi_thermal_zone *tz) {
  if (!work_pending(&tz->thermal_check_work)) queue_work(acpi_thermal_pm_queue, &tz->thermal_check_work);
}

// Trips are refreshed before the check is queued, so that the check sees the new thresholds or
// devices. A plain temperature event sends no netlink message; the other two handled events do.
void acpi_thermal_notify(struct acpi_device *device, u32 event) {
  struct acpi_thermal_zone *tz = acpi_thermal_zone_of(device);
  if (!tz) return;
  switch (event) {
  case ACPI_THERMAL_NOTIFY_TEMPERATURE: queue_check(tz); break;
  case ACPI_THERMAL_NOTIFY_THRESHOLDS:
    acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_THRESHOLDS);
    queue_check(tz);
    acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event, 0);
    break;
  case ACPI_THERMAL_NOTIFY_DEVICES:
    acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_DEVICES);
    queue_check(tz);
    acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event, 0);
    break;
  default:
    break;
  }
}

struct workqueue *acpi_thermal_queue(void) { return acpi_thermal_pm_queue; }

// ---- add and remove ------------------------------------------------------------------------------------

int acpi_thermal_kelvin_offset(const struct acpi_thermal_zone *tz) {
  // Guesses from the critical trip how the firmware rounded 273.15. A threshold of 3731 leaves
  // remainder 1 and uses 273100, while 3732 leaves 2 and uses 273200; both then come out as
  // exactly 100000. Without a valid critical trip the offset is 273200.
  return tz->trips.critical.valid && tz->trips.critical.temperature % 5 == 1 ? 273100 : 273200;
}

static int trip_count(struct acpi_thermal_zone *tz) {
  int trips = 0;
  if (tz->trips.critical.valid) trips++;
  if (tz->trips.hot.valid) trips++;
  if (tz->trips.passive.valid) trips++;
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE && tz->trips.active[i].valid; i++) trips++;
  return trips;
}

static int register_thermal_zone(struct acpi_thermal_zone *tz) {
  int trips = trip_count(tz);
  // The sampling period and polling frequency are in tenths of a second, and the thermal core
  // takes milliseconds: a tsp of 50 becomes 5000. Without a passive trip the delay is 0.
  int passive_delay = tz->trips.passive.valid ? (int)tz->trips.passive.tsp * 100 : 0;
  tz->thermal_zone = thermal_zone_device_register("acpitz", trips, 0, tz, &acpi_thermal_zone_ops, nullptr,
                                                  passive_delay, (int)tz->polling_frequency * 100);
  if (IS_ERR(tz->thermal_zone)) {
    tz->thermal_zone = nullptr;
    return -ENODEV;
  }
  int result = sysfs_create_link(&tz->device->dev.kobj, &tz->thermal_zone->dev.kobj, "thermal_zone");
  if (result) goto unregister;
  result = sysfs_create_link(&tz->thermal_zone->dev.kobj, &tz->device->dev.kobj, "device");
  if (result) goto remove_tz_link;
  if (acpi_bus_attach_private_data(tz->device->handle, tz)) {
    result = -ENODEV;
    goto remove_dev_link;
  }
  // Enabling comes last, once both links and the private data are in place. The labels below undo
  // the steps in reverse order, each falling through to the next, and clear thermal_zone so that
  // no stale pointer remains.
  result = thermal_zone_device_enable(tz->thermal_zone);
  if (result) goto acpi_bus_detach;
  dev_info(&tz->device->dev, "registered as thermal_zone%d\n", tz->thermal_zone->id);
  return 0;
acpi_bus_detach:
  acpi_bus_detach_private_data(tz->device->handle);
remove_dev_link:
  sysfs_remove_link(&tz->thermal_zone->dev.kobj, "device");
remove_tz_link:
  sysfs_remove_link(&tz->device->dev.kobj, "thermal_zone");
unregister:
  thermal_zone_device_unregister(tz->thermal_zone);
  tz->thermal_zone = nullptr;
  return result;
}

int acpi_thermal_add(struct acpi_device *device) {
  if (!device) return -EINVAL;
  struct acpi_thermal_zone *tz = (struct acpi_thermal_zone *)kzalloc(sizeof(*tz), GFP_KERNEL);
  if (!tz) return -ENOMEM;
  tz->device = device;
  strscpy(tz->name, device->pnp.bus_id, sizeof(tz->name));
  strscpy(device->pnp.device_name, "Thermal Zone", sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, "thermal_zone", sizeof(device->pnp.device_class));
  // Set early so that the zone can be found from the device; the failure path clears it again
  // before freeing the zone.
  device->driver_data = tz;

  // Some firmware sets its values up the first time they are read.
  u64 tmp = 0;
  // The results are discarded: this pass only triggers the firmware's set-up, and the full update
  // below reads the values again. The loop ends at the first level that does not exist, but
  // continues past other errors.
  acpi_evaluate_integer(device->handle, "_CRT", nullptr, &tmp);
  acpi_evaluate_integer(device->handle, "_HOT", nullptr, &tmp);
  acpi_evaluate_integer(device->handle, "_PSV", nullptr, &tmp);
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE; i++) {
    char name[5] = {'_', 'A', 'C', (char)('0' + i), '\0'};
    if (acpi_evaluate_integer(device->handle, name, nullptr, &tmp) == AE_NOT_FOUND) break;
  }
  acpi_evaluate_integer(device->handle, "_TMP", nullptr, &tmp);

  acpi_thermal_trips_update(tz, ACPI_TRIPS_UPDATE_ALL);
  int result;
  // A zone without a single valid trip is refused, since the core would have nothing to act on.
  bool any = tz->trips.critical.valid || tz->trips.hot.valid || tz->trips.passive.valid;
  for (int i = 0; i < ACPI_THERMAL_MAX_ACTIVE; i++) any = any || tz->trips.active[i].valid;
  if (!any) {
    pr_warn("[Firmware Bug]: No valid trip found\n");
    result = -ENODEV;
    goto free_memory;
  }
  result = get_temperature(tz);
  if (result) goto free_memory;
  acpi_execute_simple_method(device->handle, "_SCP", 0);  // prefer active cooling
  // If neither the parameter nor _TZP gives a value, the zeroed allocation leaves the polling
  // frequency at 0.
  if (tzp) {
    tz->polling_frequency = (unsigned long)tzp;
  } else if (ACPI_SUCCESS(acpi_evaluate_integer(device->handle, "_TZP", nullptr, &tmp))) {
    tz->polling_frequency = (unsigned long)tmp;
  }
  // Must follow the full trip update, because the offset is derived from the critical temperature,
  // including any crt override.
  tz->kelvin_offset = acpi_thermal_kelvin_offset(tz);

  atomic_set(&tz->thermal_check_count, 3);
  __mutex_init(&tz->thermal_check_lock, "&tz->thermal_check_lock", nullptr);
  INIT_WORK(&tz->thermal_check_work, acpi_thermal_check_fn);
  result = register_thermal_zone(tz);
  if (result) goto free_memory;
  pr_info("ACPI: %s [%s] (%ld C)\n", device->pnp.device_name, device->pnp.bus_id,
          deci_kelvin_to_celsius(tz->temperature));
  return 0;
free_memory:
  device->driver_data = nullptr;
  kfree(tz);
  return result;
}

void acpi_thermal_remove(struct acpi_device *device) {
  if (!device || !acpi_driver_data(device)) return;
  struct acpi_thermal_zone *tz = acpi_thermal_zone_of(device);
  // Queued checks use a work item embedded in tz, so they are waited for before the zone is
  // unregistered and freed. The links go before unregistering because removing them needs the
  // thermal zone's kobject.
  flush_workqueue(acpi_thermal_pm_queue);
  sysfs_remove_link(&device->dev.kobj, "thermal_zone");
  sysfs_remove_link(&tz->thermal_zone->dev.kobj, "device");
  thermal_zone_device_unregister(tz->thermal_zone);
  tz->thermal_zone = nullptr;
  acpi_bus_detach_private_data(device->handle);
  device->driver_data = nullptr;
  kfree(tz);
}

static const struct acpi_device_id thermal_device_ids[] = {{"KRVTHERM", 0, 0, 0}, {"", 0, 0, 0}};

static struct acpi_driver acpi_thermal_driver = {
    .name = "thermal",
    .cls = "thermal_zone",
    .ids = thermal_device_ids,
    .flags = 0,
    .add = acpi_thermal_add,
    .remove = acpi_thermal_remove,
    .notify = acpi_thermal_notify,
    .drv = {},
    .owner = nullptr,
};

// ---- start-up --------------------------------------------------------------------------------------------

static int thermal_act(const struct dmi_system_id *d) {
  // Acts only on the default 0, so a value given on the command line beats the quirk; the passive
  // and polling quirks follow the same rule. Returning 0 lets the table scan continue, which the
  // AOpen board needs because its three changes are separate entries.
  if (act == 0) {
    pr_notice("ACPI: %s detected: disabling all active thermal trip points\n", d->ident);
    act = -1;
  }
  return 0;
}

static int thermal_nocrt(const struct dmi_system_id *d) {
  pr_notice("ACPI: %s detected: disabling all critical thermal trip point actions.\n", d->ident);
  nocrt = 1;
  return 0;
}

static int thermal_tzp(const struct dmi_system_id *d, int tzp_value) {
  if (tzp == 0) {
    pr_notice("ACPI: %s detected: enabling thermal zone polling\n", d->ident);
    tzp = tzp_value;
  }
  return 0;
}

static int thermal_psv(const struct dmi_system_id *d) {
  if (psv == 0) {
    pr_notice("ACPI: %s detected: disabling all passive thermal trip points\n", d->ident);
    psv = -1;
  }
  return 0;
}

// The three AOpen entries each do one of the three changes, in this order.
static int aopen_act(const struct dmi_system_id *d) { return thermal_act(d); }
static int aopen_psv(const struct dmi_system_id *d) { return thermal_psv(d); }
// 300 tenths of a second, so the zone is polled every 30 seconds.
static int aopen_tzp(const struct dmi_system_id *d) { return thermal_tzp(d, 300); }

static const struct dmi_system_id thermal_dmi_table[] = {
    {aopen_act, "AOpen i915GMm-HFS",
     {DMI_MATCH(DMI_BOARD_VENDOR, "AOpen"), DMI_MATCH(DMI_BOARD_NAME, "i915GMm-HFS")}, nullptr},
    {aopen_psv, "AOpen i915GMm-HFS",
     {DMI_MATCH(DMI_BOARD_VENDOR, "AOpen"), DMI_MATCH(DMI_BOARD_NAME, "i915GMm-HFS")}, nullptr},
    {aopen_tzp, "AOpen i915GMm-HFS",
     {DMI_MATCH(DMI_BOARD_VENDOR, "AOpen"), DMI_MATCH(DMI_BOARD_NAME, "i915GMm-HFS")}, nullptr},
    {thermal_nocrt, "Gigabyte GA-7ZX",
     {DMI_MATCH(DMI_BOARD_VENDOR, "Gigabyte Technology Co., Ltd."), DMI_MATCH(DMI_BOARD_NAME, "7ZX")}, nullptr},
    {},
};

static int __init acpi_thermal_init(void) {
  if (acpi_disabled) return 0;
  // Quirks change the parameters, and registering the driver can add zones that read them at once,
  // so the scan has to come first.
  dmi_check_system(thermal_dmi_table);
  if (off) {
    pr_notice("ACPI: thermal control disabled\n");
    return -ENODEV;
  }
  // Created before the driver is registered, since a notification may queue a check as soon as a
  // zone exists, and destroyed again if registration fails.
  acpi_thermal_pm_queue = alloc_workqueue("acpi_thermal_pm", WQ_HIGH_PRIORITY | WQ_MEM_RECLAIM, 0);
  if (!acpi_thermal_pm_queue) return -ENODEV;
  if (acpi_bus_register_driver(&acpi_thermal_driver) < 0) {
    destroy_workqueue(acpi_thermal_pm_queue);
    acpi_thermal_pm_queue = nullptr;
    return -ENODEV;
  }
  return 0;
}

device_initcall(acpi_thermal_init);
