// What the thermal core shares with its policy, its sysfs files and its
// hwmon bridge.
#pragma once
#include "nolvo/thermal.h"

extern struct list_head thermal_zone_list, cooling_device_list, thermal_policy_list;
extern struct mutex thermal_list_lock, thermal_policy_lock;
extern struct thermal_policy *default_thermal_policy;
extern bool poweroff_triggered;
extern struct mutex poweroff_lock;

int thermal_register_policy(struct thermal_policy *policy);
void thermal_unregister_policy(struct thermal_policy *policy);
struct thermal_policy *thermal_find_policy(const char *name);
int thermal_zone_set_policy(struct thermal_zone_device *tz, const char *name);
void thermal_zone_set_trip_window(struct thermal_zone_device *tz);
int thermal_bind_cdevs_by_type(struct thermal_zone_device *tz, const char *type);
int thermal_unbind_cdevs_by_type(struct thermal_zone_device *tz, const char *type);
int thermal_zone_set_mode(struct thermal_zone_device *tz, enum thermal_device_mode mode);
// The jiffies a zone waits before its next reading, for a delay in ms;
// above a second the wait ends on a whole second.
unsigned long thermal_poll_delay(int delay_ms);

// sysfs files (thermal_sysfs.cpp)
int thermal_zone_create_groups(struct thermal_zone_device *tz);
void thermal_zone_destroy_groups(struct thermal_zone_device *tz);
extern const struct sysfs_attribute_group *cooling_device_attr_groups[];
ssize_t trip_point_show(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t weight_show(struct device *dev, struct device_attribute_file *attr, char *buf);
ssize_t weight_store(struct device *dev, struct device_attribute_file *attr, const char *buf, size_t count);

// the built-in policy (step_wise.cpp)
extern struct thermal_policy thermal_policy_step_wise;

static inline struct thermal_zone_device *to_thermal_zone(struct device *dev) {
  return container_of(dev, struct thermal_zone_device, dev);
}
static inline struct thermal_cooling_device *to_cooling_device(struct device *dev) {
  return container_of(dev, struct thermal_cooling_device, dev);
}
