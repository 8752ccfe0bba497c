// The hardware-monitoring class: one "hwmon%d" class device per sensor
// chip, with sysfs files generated from the chip's description and routed
// to the driver's hooks.
#pragma once

#include "nolvo/types.h"

struct device;
struct sysfs_attribute_group;

// Sensor types.
enum hwmon_sensor_types : u32 {
  hwmon_chip = 0,
  hwmon_temp = 1,
  hwmon_in = 2,
  hwmon_curr = 3,
  hwmon_power = 4,
  hwmon_energy = 5,
  hwmon_humidity = 6,
  hwmon_fan = 7,
  hwmon_pwm = 8,
  hwmon_intrusion = 9,
  hwmon_max = 10,
};

// Chip attributes.
enum : u32 {
  hwmon_chip_temp_reset_history = 0,
  hwmon_chip_in_reset_history,
  hwmon_chip_curr_reset_history,
  hwmon_chip_power_reset_history,
  hwmon_chip_register_tz,
  hwmon_chip_update_interval,
  hwmon_chip_alarms,
  hwmon_chip_samples,
  hwmon_chip_curr_samples,
  hwmon_chip_in_samples,
  hwmon_chip_power_samples,
  hwmon_chip_temp_samples,
};
#define HWMON_C_REGISTER_TZ (1u << hwmon_chip_register_tz)
#define HWMON_C_UPDATE_INTERVAL (1u << hwmon_chip_update_interval)
#define HWMON_C_ALARMS (1u << hwmon_chip_alarms)

// Temperature attributes.
enum : u32 {
  hwmon_temp_enable = 0,
  hwmon_temp_input,
  hwmon_temp_type,
  hwmon_temp_lcrit,
  hwmon_temp_lcrit_hyst,
  hwmon_temp_min,
  hwmon_temp_min_hyst,
  hwmon_temp_max,
  hwmon_temp_max_hyst,
  hwmon_temp_crit,
  hwmon_temp_crit_hyst,
  hwmon_temp_emergency,
  hwmon_temp_emergency_hyst,
  hwmon_temp_alarm,
  hwmon_temp_lcrit_alarm,
  hwmon_temp_min_alarm,
  hwmon_temp_max_alarm,
  hwmon_temp_crit_alarm,
  hwmon_temp_emergency_alarm,
  hwmon_temp_fault,
  hwmon_temp_offset,
  hwmon_temp_label,
  hwmon_temp_lowest,
  hwmon_temp_highest,
  hwmon_temp_reset_history,
  hwmon_temp_rated_min,
  hwmon_temp_rated_max,
};
#define HWMON_T_INPUT (1u << hwmon_temp_input)
#define HWMON_T_MIN (1u << hwmon_temp_min)
#define HWMON_T_MAX (1u << hwmon_temp_max)
#define HWMON_T_CRIT (1u << hwmon_temp_crit)
#define HWMON_T_CRIT_HYST (1u << hwmon_temp_crit_hyst)
#define HWMON_T_LABEL (1u << hwmon_temp_label)

// Voltage attributes (current uses the same numbers).
enum : u32 {
  hwmon_in_enable = 0,
  hwmon_in_input,
  hwmon_in_min,
  hwmon_in_max,
  hwmon_in_lcrit,
  hwmon_in_crit,
  hwmon_in_average,
  hwmon_in_lowest,
  hwmon_in_highest,
  hwmon_in_reset_history,
  hwmon_in_label,
  hwmon_in_alarm,
  hwmon_in_min_alarm,
  hwmon_in_max_alarm,
  hwmon_in_lcrit_alarm,
  hwmon_in_crit_alarm,
  hwmon_in_rated_min,
  hwmon_in_rated_max,
};
#define HWMON_I_INPUT (1u << hwmon_in_input)
#define HWMON_I_MAX (1u << hwmon_in_max)
#define HWMON_I_LABEL (1u << hwmon_in_label)

enum : u32 { hwmon_intrusion_alarm = 0, hwmon_intrusion_beep };
#define HWMON_INTRUSION_ALARM (1u << hwmon_intrusion_alarm)

struct hwmon_ops {
  u16 (*is_visible)(const void *drvdata, u32 type, u32 attr, int channel);
  int (*read)(struct device *dev, u32 type, u32 attr, int channel, long *val);
  int (*read_string)(struct device *dev, u32 type, u32 attr, int channel, const char **str);
  int (*write)(struct device *dev, u32 type, u32 attr, int channel, long val);
};

struct hwmon_channel_info {
  u32 type;
  const u32 *config;  // one mask per channel, ended by 0
};

struct hwmon_chip_info {
  const struct hwmon_ops *ops;
  const struct hwmon_channel_info *const *info;  // null-terminated
};

struct device *hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                               const struct hwmon_chip_info *chip,
                                               const struct sysfs_attribute_group **extra_groups);
struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                 const struct sysfs_attribute_group **groups);
struct device *hwmon_device_register(struct device *dev);
struct device *devm_hwmon_device_register_with_info(struct device *dev, const char *name, void *drvdata,
                                                    const struct hwmon_chip_info *chip,
                                                    const struct sysfs_attribute_group **extra_groups);
struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
                                                      const struct sysfs_attribute_group **groups);
void hwmon_device_unregister(struct device *dev);
void devm_hwmon_device_unregister(struct device *dev, struct device *hwdev);
int hwmon_notify_event(struct device *dev, u32 type, u32 attr, int channel);
