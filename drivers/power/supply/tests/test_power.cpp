// The test build's battery "BAT0" and mains "test_ac", present only when
// booted with "test_power.enable=1", under the platform device
// "test_power".  What they report follows the parameters under
// /sys/module/test_power/parameters: ac_online (0/1), battery_status (the
// status number: 1 charging, 2 discharging, 4 full), battery_capacity
// (percent) and battery_temp (tenths of a degree); each write announces a
// change of the supply it belongs to.  The battery's charge-control limit
// (0-3) is writable, so its cooling device can be set.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/power_supply.h"
#include "nolvo/printk.h"

#define MODULE_PARAM_PREFIX "test_power."

namespace {

int enable;
module_param(enable, int, 0444);

int ac_online = 1;
int battery_status = POWER_SUPPLY_STATUS_DISCHARGING;
int battery_capacity = 50;
int battery_temp = 260;
int charge_limit;

constexpr int CHARGE_FULL_UAH = 4000000;

struct power_supply *ac_psy, *battery_psy;

int ac_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val) {
  if (psp != POWER_SUPPLY_PROP_ONLINE) return -EINVAL;
  val->intval = READ_ONCE(ac_online);
  return 0;
}

int battery_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val) {
  int capacity = READ_ONCE(battery_capacity);
  switch (psp) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = READ_ONCE(battery_status); break;
    case POWER_SUPPLY_PROP_HEALTH: val->intval = POWER_SUPPLY_HEALTH_GOOD; break;
    case POWER_SUPPLY_PROP_PRESENT: val->intval = 1; break;
    case POWER_SUPPLY_PROP_TECHNOLOGY: val->intval = POWER_SUPPLY_TECHNOLOGY_LION; break;
    case POWER_SUPPLY_PROP_VOLTAGE_NOW: val->intval = 3800000; break;
    case POWER_SUPPLY_PROP_CURRENT_NOW: val->intval = 1000000; break;
    case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN:
    case POWER_SUPPLY_PROP_CHARGE_FULL: val->intval = CHARGE_FULL_UAH; break;
    case POWER_SUPPLY_PROP_CHARGE_NOW: val->intval = CHARGE_FULL_UAH / 100 * capacity; break;
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = capacity; break;
    case POWER_SUPPLY_PROP_TEMP: val->intval = READ_ONCE(battery_temp); break;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT: val->intval = READ_ONCE(charge_limit); break;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX: val->intval = 3; break;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "Test battery"; break;
    case POWER_SUPPLY_PROP_MANUFACTURER: val->strval = "Nolvo"; break;
    case POWER_SUPPLY_PROP_SERIAL_NUMBER: val->strval = "0001"; break;
    default: return -EINVAL;
  }
  return 0;
}

int battery_set(struct power_supply *psy, enum power_supply_property psp, const union power_supply_propval *val) {
  if (psp != POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT || val->intval < 0 || val->intval > 3) return -EINVAL;
  WRITE_ONCE(charge_limit, val->intval);
  power_supply_changed(psy);
  return 0;
}

int battery_writeable(struct power_supply *, enum power_supply_property psp) {
  return psp == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT;
}

const enum power_supply_property ac_props[] = {POWER_SUPPLY_PROP_ONLINE};
const enum power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_STATUS,        POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,       POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_VOLTAGE_NOW,   POWER_SUPPLY_PROP_CURRENT_NOW,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN, POWER_SUPPLY_PROP_CHARGE_FULL,
    POWER_SUPPLY_PROP_CHARGE_NOW,    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_TEMP,          POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, POWER_SUPPLY_PROP_MODEL_NAME,
    POWER_SUPPLY_PROP_MANUFACTURER,  POWER_SUPPLY_PROP_SERIAL_NUMBER,
};

char *ac_supplicants[] = {(char *)"BAT0"};

const struct power_supply_desc ac_desc = {
    .name = "test_ac", .type = POWER_SUPPLY_TYPE_MAINS, .usb_types = nullptr, .num_usb_types = 0,
    .properties = ac_props, .num_properties = ARRAY_SIZE(ac_props), .get_property = ac_get,
    .set_property = nullptr, .property_is_writeable = nullptr, .external_power_changed = nullptr,
    .set_charged = nullptr, .no_thermal = true, .use_for_apm = 0};
const struct power_supply_desc battery_desc = {
    .name = "BAT0", .type = POWER_SUPPLY_TYPE_BATTERY, .usb_types = nullptr, .num_usb_types = 0,
    .properties = battery_props, .num_properties = ARRAY_SIZE(battery_props), .get_property = battery_get,
    .set_property = battery_set, .property_is_writeable = battery_writeable, .external_power_changed = nullptr,
    .set_charged = nullptr, .no_thermal = false, .use_for_apm = 1};

// A parameter write announces a change of the supply it belongs to.
int set_and_announce(const char *val, const struct kernel_param *kp) {
  int ret = param_set_int(val, kp);
  if (ret < 0) return ret;
  struct power_supply *psy = kp->arg == &ac_online ? ac_psy : battery_psy;
  if (psy) power_supply_changed(psy);
  return 0;
}

const struct param_ops_table announce_ops = {.flags = 0, .set = set_and_announce, .get = param_get_int,
                                             .free = nullptr};
module_param_cb(ac_online, &announce_ops, &ac_online, 0644);
module_param_cb(battery_status, &announce_ops, &battery_status, 0644);
module_param_cb(battery_capacity, &announce_ops, &battery_capacity, 0644);
module_param_cb(battery_temp, &announce_ops, &battery_temp, 0644);

int __init test_power_start(void) {
  if (enable != 1) return 0;
  struct platform_device *pdev = platform_device_register_simple("test_power", -1, nullptr, 0);
  if (IS_ERR(pdev)) return (int)PTR_ERR(pdev);
  struct power_supply_config ac_cfg = {};
  ac_cfg.supplied_to = ac_supplicants;
  ac_cfg.num_supplicants = ARRAY_SIZE(ac_supplicants);
  struct power_supply *ac = power_supply_register(&pdev->dev, &ac_desc, &ac_cfg);
  if (IS_ERR(ac)) {
    pr_err("test_power: test_ac is not registered (%ld)\n", PTR_ERR(ac));
    return (int)PTR_ERR(ac);
  }
  struct power_supply *battery = power_supply_register(&pdev->dev, &battery_desc, nullptr);
  if (IS_ERR(battery)) {
    pr_err("test_power: BAT0 is not registered (%ld)\n", PTR_ERR(battery));
    power_supply_unregister(ac);
    return (int)PTR_ERR(battery);
  }
  ac_psy = ac;
  battery_psy = battery;
  return 0;
}
device_initcall(test_power_start);

} // namespace
