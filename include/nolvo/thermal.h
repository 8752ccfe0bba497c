// Thermal zones (temperature sensors with trip points), cooling devices,
// their bindings and the thermal policies that move cooling states.
// Temperatures are signed millidegrees Celsius; cooling states run from 0
// (no cooling) to a device's maximum state.
#pragma once
#include "nolvo/types.h"
#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/idr.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/workqueue.h"

constexpr int THERMAL_NAME_LENGTH = 20;
constexpr int THERMAL_MAX_TRIPS = 12;
constexpr int THERMAL_TEMP_INVALID = -274000;
constexpr unsigned long THERMAL_NO_LIMIT = ~0ul;
constexpr unsigned long THERMAL_NO_TARGET = ~0ul;
constexpr int THERMAL_TRIPS_NONE = -1;  // the forced passive trip

enum thermal_trip_type : int {
  THERMAL_TRIP_ACTIVE = 0,
  THERMAL_TRIP_PASSIVE = 1,
  THERMAL_TRIP_HOT = 2,
  THERMAL_TRIP_CRITICAL = 3,
};

enum thermal_trend : int {
  THERMAL_TREND_STABLE = 0,
  THERMAL_TREND_RAISING = 1,
  THERMAL_TREND_DROPPING = 2,
  THERMAL_TREND_RAISE_FULL = 3,
  THERMAL_TREND_DROP_FULL = 4,
};

enum thermal_device_mode : int {
  THERMAL_DEVICE_DISABLED = 0,
  THERMAL_DEVICE_ENABLED = 1,
};

enum thermal_notify_event : int {
  THERMAL_EVENT_UNSPECIFIED = 0,
};

struct thermal_zone_device;
struct thermal_cooling_device;

struct thermal_zone_ops {
  int (*bind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
  int (*unbind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
  int (*get_temp)(struct thermal_zone_device *tz, int *temp);
  int (*set_trips)(struct thermal_zone_device *tz, int low, int high);
  int (*change_mode)(struct thermal_zone_device *tz, enum thermal_device_mode mode);
  int (*get_trip_type)(struct thermal_zone_device *tz, int trip, enum thermal_trip_type *type);
  int (*get_trip_temp)(struct thermal_zone_device *tz, int trip, int *temp);
  int (*set_trip_temp)(struct thermal_zone_device *tz, int trip, int temp);
  int (*get_trip_hyst)(struct thermal_zone_device *tz, int trip, int *hyst);
  int (*set_trip_hyst)(struct thermal_zone_device *tz, int trip, int hyst);
  int (*get_crit_temp)(struct thermal_zone_device *tz, int *temp);
  int (*set_emulated_temp)(struct thermal_zone_device *tz, int temp);
  int (*get_trend)(struct thermal_zone_device *tz, int trip, enum thermal_trend *trend);
  void (*notify_trip)(struct thermal_zone_device *tz, int trip, enum thermal_trip_type type);
};

struct thermal_bind_rule {
  struct thermal_cooling_device *cdev;  // the matched device, else null
  int weight;
  u32 trip_mask;
  unsigned long *binding_limits;  // 2 x trip_count: lower, upper per trip; null = no limits
  int (*match)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
};

struct thermal_zone_config {
  char policy_name[THERMAL_NAME_LENGTH];
  bool no_hwmon;
  int bind_rule_count;
  struct thermal_bind_rule *bind_rules;
  u32 sustainable_power;
  s32 k_po, k_pu, k_i, k_d, integral_cutoff;
  int slope, offset;
};

struct thermal_attr {
  struct device_attribute_file attr;
  char name[THERMAL_NAME_LENGTH];
};

struct thermal_policy;

struct thermal_zone_device {
  int id;
  char type[THERMAL_NAME_LENGTH];
  struct device dev;
  struct sysfs_attribute_group trips_group;
  struct thermal_attr *trip_type_attrs, *trip_temp_attrs, *trip_hyst_attrs;
  enum thermal_device_mode mode;
  void *devdata;
  int trip_count;
  u32 disabled_trips;
  int passive_delay_ms;
  int polling_delay_ms;
  int temperature;
  int last_temperature;
  int passive;
  int prev_low_trip, prev_high_trip;
  unsigned int forced_passive;
  atomic_t need_update;
  const struct thermal_zone_ops *ops;
  struct thermal_zone_config *config;
  struct thermal_policy *policy;
  void *policy_data;
  struct list_head instances;
  struct ida instance_ids;
  struct mutex lock;  // "&tz->lock"
  struct list_head node;
  struct delayed_work_item poll_work;
  enum thermal_notify_event notify_event;
};

struct thermal_cooling_device_ops {
  int (*get_max_state)(struct thermal_cooling_device *cdev, unsigned long *state);
  int (*get_cur_state)(struct thermal_cooling_device *cdev, unsigned long *state);
  int (*set_cur_state)(struct thermal_cooling_device *cdev, unsigned long state);
  int (*get_requested_power)(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz, u32 *mw);
  int (*state2power)(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz, unsigned long state,
                     u32 *mw);
  int (*power2state)(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz, u32 mw,
                     unsigned long *state);
};

struct thermal_cooling_device {
  int id;
  const char *type;
  struct device dev;
  void *fw_node;
  void *devdata;
  const struct thermal_cooling_device_ops *ops;
  bool updated;
  struct mutex lock;  // "&cdev->lock"
  struct list_head instances;
  struct list_head node;
};

// One binding of a cooling device to one trip of one zone.
struct thermal_instance {
  int id;
  char name[THERMAL_NAME_LENGTH];
  struct thermal_zone_device *tz;
  struct thermal_cooling_device *cdev;
  int trip;
  bool initialized;
  unsigned long upper, lower;
  unsigned long target;
  char attr_name[THERMAL_NAME_LENGTH];
  struct device_attribute_file attr;
  char weight_attr_name[THERMAL_NAME_LENGTH];
  struct device_attribute_file weight_attr;
  struct list_head tz_node, cdev_node;
  int weight;
};

struct thermal_policy {
  char name[THERMAL_NAME_LENGTH];
  int (*bind_to_zone)(struct thermal_zone_device *tz);
  void (*unbind_from_zone)(struct thermal_zone_device *tz);
  int (*throttle)(struct thermal_zone_device *tz, int trip);
  struct list_head node;
};

struct thermal_zone_device *thermal_zone_device_register(const char *type, int trip_count, int writable_mask,
                                                         void *devdata, const struct thermal_zone_ops *ops,
                                                         struct thermal_zone_config *config,
                                                         int passive_delay_ms, int polling_delay_ms);
void thermal_zone_device_unregister(struct thermal_zone_device *tz);
int thermal_zone_device_enable(struct thermal_zone_device *tz);
int thermal_zone_device_disable(struct thermal_zone_device *tz);
void thermal_zone_device_update(struct thermal_zone_device *tz, enum thermal_notify_event event);
void thermal_notify_framework(struct thermal_zone_device *tz, int trip);

struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *devdata,
                                                               const struct thermal_cooling_device_ops *ops);
struct thermal_cooling_device *thermal_of_cooling_device_register(void *fw_node, const char *type, void *devdata,
                                                                  const struct thermal_cooling_device_ops *ops);
struct thermal_cooling_device *devm_thermal_of_cooling_device_register(struct device *dev, void *fw_node,
                                                                       const char *type, void *devdata,
                                                                       const struct thermal_cooling_device_ops *ops);
void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev);

int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev,
                                     unsigned long upper, unsigned long lower, unsigned int weight);
int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip,
                                       struct thermal_cooling_device *cdev);
int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp);
struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name);
int get_tz_trend(struct thermal_zone_device *tz, int trip);
struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
                                              int trip);
void thermal_cdev_update(struct thermal_cooling_device *cdev);
int thermal_zone_get_slope(struct thermal_zone_device *tz);
int thermal_zone_get_offset(struct thermal_zone_device *tz);

// The hwmon bridge: one hwmon device per zone type with tempN_input and
// tempN_crit.
int thermal_add_hwmon_sysfs(struct thermal_zone_device *tz);
int devm_thermal_add_hwmon_sysfs(struct thermal_zone_device *tz);
void thermal_remove_hwmon_sysfs(struct thermal_zone_device *tz);
