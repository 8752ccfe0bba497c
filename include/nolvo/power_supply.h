// The power-supply class "power_supply": batteries, mains adapters, USB
// chargers and other sources registered by their drivers with a list of
// properties and a getter; the class publishes the properties as files and
// uevent variables, tracks which supply feeds which, announces changes in
// one deferred round (supplicants, LED triggers, a notifier event, a
// "change" uevent), and can expose the temperature as a thermal zone and
// the charge-control limit as a cooling device.
#pragma once

#include "nolvo/types.h"
#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/notifier.h"
#include "nolvo/workqueue.h"

// Property numbers (the order of the property table).
enum power_supply_property : int {
  POWER_SUPPLY_PROP_STATUS = 0,
  POWER_SUPPLY_PROP_CHARGE_TYPE,
  POWER_SUPPLY_PROP_HEALTH,
  POWER_SUPPLY_PROP_PRESENT,
  POWER_SUPPLY_PROP_ONLINE,
  POWER_SUPPLY_PROP_AUTHENTIC,
  POWER_SUPPLY_PROP_TECHNOLOGY,
  POWER_SUPPLY_PROP_CYCLE_COUNT,
  POWER_SUPPLY_PROP_VOLTAGE_MAX,
  POWER_SUPPLY_PROP_VOLTAGE_MIN,
  POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
  POWER_SUPPLY_PROP_VOLTAGE_NOW,
  POWER_SUPPLY_PROP_VOLTAGE_AVG,
  POWER_SUPPLY_PROP_VOLTAGE_OCV,
  POWER_SUPPLY_PROP_VOLTAGE_BOOT,
  POWER_SUPPLY_PROP_CURRENT_MAX,
  POWER_SUPPLY_PROP_CURRENT_NOW,
  POWER_SUPPLY_PROP_CURRENT_AVG,
  POWER_SUPPLY_PROP_CURRENT_BOOT,
  POWER_SUPPLY_PROP_POWER_NOW,
  POWER_SUPPLY_PROP_POWER_AVG,
  POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
  POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
  POWER_SUPPLY_PROP_CHARGE_FULL,
  POWER_SUPPLY_PROP_CHARGE_EMPTY,
  POWER_SUPPLY_PROP_CHARGE_NOW,
  POWER_SUPPLY_PROP_CHARGE_AVG,
  POWER_SUPPLY_PROP_CHARGE_COUNTER,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
  POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
  POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
  POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
  POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
  POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
  POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
  POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
  POWER_SUPPLY_PROP_ENERGY_FULL,
  POWER_SUPPLY_PROP_ENERGY_EMPTY,
  POWER_SUPPLY_PROP_ENERGY_NOW,
  POWER_SUPPLY_PROP_ENERGY_AVG,
  POWER_SUPPLY_PROP_CAPACITY,
  POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
  POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
  POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
  POWER_SUPPLY_PROP_CAPACITY_LEVEL,
  POWER_SUPPLY_PROP_TEMP,
  POWER_SUPPLY_PROP_TEMP_MAX,
  POWER_SUPPLY_PROP_TEMP_MIN,
  POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
  POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
  POWER_SUPPLY_PROP_TEMP_AMBIENT,
  POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
  POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
  POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
  POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
  POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
  POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
  POWER_SUPPLY_PROP_TYPE,
  POWER_SUPPLY_PROP_USB_TYPE,
  POWER_SUPPLY_PROP_SCOPE,
  POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
  POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
  POWER_SUPPLY_PROP_CALIBRATE,
  POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
  POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
  POWER_SUPPLY_PROP_MANUFACTURE_DAY,
  POWER_SUPPLY_PROP_MODEL_NAME,
  POWER_SUPPLY_PROP_MANUFACTURER,
  POWER_SUPPLY_PROP_SERIAL_NUMBER,
  POWER_SUPPLY_PROP_COUNT,
};
static_assert(POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT == 33 && POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT == 37 &&
                  POWER_SUPPLY_PROP_TEMP == 51 && POWER_SUPPLY_PROP_TYPE == 63 && POWER_SUPPLY_PROP_MODEL_NAME == 72 &&
                  POWER_SUPPLY_PROP_COUNT == 75,
              "property numbers");

enum power_supply_type : int {
  POWER_SUPPLY_TYPE_UNKNOWN = 0,
  POWER_SUPPLY_TYPE_BATTERY,
  POWER_SUPPLY_TYPE_UPS,
  POWER_SUPPLY_TYPE_MAINS,
  POWER_SUPPLY_TYPE_USB,
  POWER_SUPPLY_TYPE_USB_DCP,
  POWER_SUPPLY_TYPE_USB_CDP,
  POWER_SUPPLY_TYPE_USB_ACA,
  POWER_SUPPLY_TYPE_USB_TYPE_C,
  POWER_SUPPLY_TYPE_USB_PD,
  POWER_SUPPLY_TYPE_USB_PD_DRP,
  POWER_SUPPLY_TYPE_APPLE_BRICK_ID,
  POWER_SUPPLY_TYPE_WIRELESS,
};

enum power_supply_usb_type : int {
  POWER_SUPPLY_USB_TYPE_UNKNOWN = 0,
  POWER_SUPPLY_USB_TYPE_SDP,
  POWER_SUPPLY_USB_TYPE_DCP,
  POWER_SUPPLY_USB_TYPE_CDP,
  POWER_SUPPLY_USB_TYPE_ACA,
  POWER_SUPPLY_USB_TYPE_C,
  POWER_SUPPLY_USB_TYPE_PD,
  POWER_SUPPLY_USB_TYPE_PD_DRP,
  POWER_SUPPLY_USB_TYPE_PD_PPS,
  POWER_SUPPLY_USB_TYPE_APPLE_BRICK_ID,
};

enum : int {
  POWER_SUPPLY_STATUS_UNKNOWN = 0,
  POWER_SUPPLY_STATUS_CHARGING,
  POWER_SUPPLY_STATUS_DISCHARGING,
  POWER_SUPPLY_STATUS_NOT_CHARGING,
  POWER_SUPPLY_STATUS_FULL,
};

enum : int {
  POWER_SUPPLY_CHARGE_TYPE_UNKNOWN = 0,
  POWER_SUPPLY_CHARGE_TYPE_NONE,
  POWER_SUPPLY_CHARGE_TYPE_TRICKLE,
  POWER_SUPPLY_CHARGE_TYPE_FAST,
  POWER_SUPPLY_CHARGE_TYPE_STANDARD,
  POWER_SUPPLY_CHARGE_TYPE_ADAPTIVE,
  POWER_SUPPLY_CHARGE_TYPE_CUSTOM,
  POWER_SUPPLY_CHARGE_TYPE_LONGLIFE,
};

enum : int {
  POWER_SUPPLY_HEALTH_UNKNOWN = 0,
  POWER_SUPPLY_HEALTH_GOOD,
  POWER_SUPPLY_HEALTH_OVERHEAT,
  POWER_SUPPLY_HEALTH_DEAD,
};

enum : int {
  POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0,
  POWER_SUPPLY_TECHNOLOGY_NiMH,
  POWER_SUPPLY_TECHNOLOGY_LION,
  POWER_SUPPLY_TECHNOLOGY_LIPO,
  POWER_SUPPLY_TECHNOLOGY_LiFe,
  POWER_SUPPLY_TECHNOLOGY_NiCd,
  POWER_SUPPLY_TECHNOLOGY_LiMn,
};

enum : int {
  POWER_SUPPLY_CAPACITY_LEVEL_UNKNOWN = 0,
  POWER_SUPPLY_CAPACITY_LEVEL_CRITICAL,
  POWER_SUPPLY_CAPACITY_LEVEL_LOW,
  POWER_SUPPLY_CAPACITY_LEVEL_NORMAL,
  POWER_SUPPLY_CAPACITY_LEVEL_HIGH,
  POWER_SUPPLY_CAPACITY_LEVEL_FULL,
};

enum : int {
  POWER_SUPPLY_SCOPE_UNKNOWN = 0,
  POWER_SUPPLY_SCOPE_SYSTEM,
  POWER_SUPPLY_SCOPE_DEVICE,
};

// The notifier event: the supply's properties changed (data: the supply).
enum : unsigned long { PSY_EVENT_PROP_CHANGED = 0 };

union power_supply_propval {
  int intval;
  const char *strval;
};

struct power_supply;
struct led_trigger;
struct thermal_zone_device;
struct thermal_cooling_device;

struct power_supply_desc {
  const char *name;
  enum power_supply_type type;
  const enum power_supply_usb_type *usb_types;
  size_t num_usb_types;
  const enum power_supply_property *properties;
  size_t num_properties;
  int (*get_property)(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val);
  int (*set_property)(struct power_supply *psy, enum power_supply_property psp,
                      const union power_supply_propval *val);
  int (*property_is_writeable)(struct power_supply *psy, enum power_supply_property psp);
  void (*external_power_changed)(struct power_supply *psy);
  void (*set_charged)(struct power_supply *psy);
  bool no_thermal;
  int use_for_apm;
};

struct power_supply_config {
  void *of_node;
  struct fwnode_handle *fwnode;
  void *drv_data;
  const struct sysfs_attribute_group **attr_grp;
  char **supplied_to;
  size_t num_supplicants;
};

struct power_supply {
  const struct power_supply_desc *desc;
  char **supplied_to;
  size_t num_supplicants;
  char **supplied_from;
  size_t num_supplies;
  void *of_node;
  void *drv_data;
  struct device dev;
  struct work_item changed_work;
  struct delayed_work_item deferred_register_work;
  spinlock_t changed_lock;
  bool changed;
  bool initialized;
  bool removing;
  atomic_t use_cnt;
  struct thermal_zone_device *tzd;
  struct thermal_cooling_device *tcd;
  struct led_trigger *charging_full_trig;
  char *charging_full_trig_name;
  struct led_trigger *charging_trig;
  char *charging_trig_name;
  struct led_trigger *full_trig;
  char *full_trig_name;
  struct led_trigger *online_trig;
  char *online_trig_name;
  struct led_trigger *charging_blink_full_solid_trig;
  char *charging_blink_full_solid_trig_name;
};

static inline struct power_supply *to_power_supply(struct device *dev) {
  return container_of(dev, struct power_supply, dev);
}

// Battery information (figures -22 when unknown).
constexpr int POWER_SUPPLY_OCV_TEMP_MAX = 20;
struct power_supply_battery_ocv_table {
  int ocv;  // microvolts
  int capacity;
};
struct power_supply_resistance_temp_table {
  int temp;
  int resistance;
};
struct power_supply_battery_info {
  int energy_full_design_uwh;
  int charge_full_design_uah;
  int voltage_min_design_uv;
  int voltage_max_design_uv;
  int tricklecharge_current_ua;
  int precharge_current_ua;
  int precharge_voltage_max_uv;
  int charge_term_current_ua;
  int charge_restart_voltage_uv;
  int overvoltage_limit_uv;
  int constant_charge_current_max_ua;
  int constant_charge_voltage_max_uv;
  int factory_internal_resistance_uohm;
  int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
  int temp_ambient_alert_min;
  int temp_ambient_alert_max;
  int temp_alert_min;
  int temp_alert_max;
  int temp_min;
  int temp_max;
  struct power_supply_battery_ocv_table *ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
  int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
  struct power_supply_resistance_temp_table *resist_table;
  int resist_table_size;
};

extern struct device_class *power_supply_class;
extern struct atomic_notifier_head power_supply_notifier;

struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                           const struct power_supply_config *cfg);
struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
                                                 const struct power_supply_config *cfg);
struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                                const struct power_supply_config *cfg);
struct power_supply *devm_power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
                                                      const struct power_supply_config *cfg);
void power_supply_unregister(struct power_supply *psy);
void power_supply_changed(struct power_supply *psy);
int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
                              union power_supply_propval *val);
int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
                              const union power_supply_propval *val);
int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp);
void power_supply_external_power_changed(struct power_supply *psy);
int power_supply_set_battery_charged(struct power_supply *psy);
struct power_supply *power_supply_get_by_name(const char *name);
void power_supply_put(struct power_supply *psy);
void *power_supply_get_drvdata(struct power_supply *psy);
int power_supply_powers(struct power_supply *psy, struct device *dev);
int power_supply_reg_notifier(struct notifier_block *nb);
void power_supply_unreg_notifier(struct notifier_block *nb);
int power_supply_am_i_supplied(struct power_supply *psy);
int power_supply_is_system_supplied(void);
int power_supply_set_input_current_limit_from_supplier(struct power_supply *psy);
int power_supply_get_battery_info(struct power_supply *psy, struct power_supply_battery_info *info);
void power_supply_put_battery_info(struct power_supply *psy, struct power_supply_battery_info *info);
struct power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(struct power_supply_battery_info *info,
                                                                       int temp, int *table_len);
int power_supply_ocv2cap_simple(const struct power_supply_battery_ocv_table *table, int table_len, int ocv);
int power_supply_temp2resist_simple(const struct power_supply_resistance_temp_table *table, int table_len,
                                    int temp);
int power_supply_batinfo_ocv2cap(struct power_supply_battery_info *info, int ocv, int temp);
