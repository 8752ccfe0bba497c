// ACPI thermal zones: the zone record the "thermal" driver keeps for each
// "KRVTHERM" object, with its trips in tenths of a kelvin.
#pragma once
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/atomic.h"
#include "nolvo/mutex.h"
#include "nolvo/thermal.h"
#include "nolvo/workqueue.h"

#define ACPI_THERMAL_MAX_ACTIVE 10

// Which trips a refresh reads.
#define ACPI_TRIPS_UPDATE_CRITICAL 0x01
#define ACPI_TRIPS_UPDATE_HOT 0x02
#define ACPI_TRIPS_UPDATE_PASSIVE 0x04
#define ACPI_TRIPS_UPDATE_ACTIVE 0x08
#define ACPI_TRIPS_UPDATE_DEVICES 0x10
#define ACPI_TRIPS_UPDATE_THRESHOLDS (ACPI_TRIPS_UPDATE_PASSIVE | ACPI_TRIPS_UPDATE_ACTIVE)
#define ACPI_TRIPS_UPDATE_ALL 0x1F

struct acpi_thermal_trip {
  bool valid;
  unsigned long temperature;  // tenths of a kelvin
};
struct acpi_thermal_passive {
  bool valid;
  unsigned long temperature, tc1, tc2, tsp;
  struct acpi_handle_list devices;
};
struct acpi_thermal_active {
  bool valid;
  unsigned long temperature;
  struct acpi_handle_list devices;
};

struct acpi_thermal_zone {
  struct acpi_device *device;
  char name[5];
  unsigned long temperature, last_temperature;
  unsigned long polling_frequency;  // tenths of a second, 0: no polling
  struct {
    struct acpi_thermal_trip critical, hot;
    struct acpi_thermal_passive passive;
    struct acpi_thermal_active active[ACPI_THERMAL_MAX_ACTIVE];
  } trips;
  struct acpi_handle_list devices;
  struct thermal_zone_device *thermal_zone;
  int kelvin_offset;  // millidegrees
  struct work_item thermal_check_work;
  struct mutex thermal_check_lock;
  atomic_t thermal_check_count;
};

// The start-up parameters ("thermal.act", "crt", "psv", "tzp").
extern int act, crt, psv, tzp;
long celsius_to_deci_kelvin(long c);
int acpi_thermal_trips_update(struct acpi_thermal_zone *tz, int flag);
int acpi_thermal_add(struct acpi_device *device);
void acpi_thermal_remove(struct acpi_device *device);
void acpi_thermal_notify(struct acpi_device *device, u32 event);
struct acpi_thermal_zone *acpi_thermal_zone_of(struct acpi_device *device);
// The check work as the queue runs it.
void acpi_thermal_run_check(struct acpi_thermal_zone *tz);
int acpi_thermal_trip_notify(struct acpi_thermal_zone *tz, enum thermal_trip_type type);
const struct thermal_zone_ops *acpi_thermal_ops(void);
struct workqueue *acpi_thermal_queue(void);
// 273100 when the critical trip is valid and ends in 1 (modulo 5), else 273200.
int acpi_thermal_kelvin_offset(const struct acpi_thermal_zone *tz);
// The cooling device of a fan that "acpi-fan" bound, or null.
struct thermal_cooling_device *acpi_fan_cooling_device(struct acpi_device *adev);
