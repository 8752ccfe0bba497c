// The AC adapter driver ("ac", for "ACPI0003" devices): the mains adapter
// as a power supply whose one property is whether it is on line, read from
// _PSR again on each notification and on battery status events.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/acpi_event.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kobject.h"
#include "nolvo/notifier.h"
#include "nolvo/power_supply.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#define ACPI_AC_CLASS "ac_adapter"
#define ACPI_AC_DEVICE_NAME "AC Adapter"
#define ACPI_AC_STATUS_OFFLINE 0x00
#define ACPI_AC_STATUS_ONLINE 0x01
#define ACPI_AC_STATUS_UNKNOWN 0xFF
#define ACPI_BATTERY_NOTIFY_STATUS 0x80

namespace {

bool ac_check_pmic = true;
bool ac_only;
int ac_sleep_before_read_ms;

struct acpi_ac {
  struct power_supply *charger;
  struct power_supply_desc charger_desc;
  struct acpi_device *device;
  unsigned long long state;
  struct notifier_block battery_nb;
};

int acpi_ac_get_state(struct acpi_ac *ac) {
  if (ac_only) {
    ac->state = 1;
    return 0;
  }
  u64 state;
  acpi_status status = acpi_evaluate_integer(ac->device->handle, "_PSR", nullptr, &state);
  if (ACPI_FAILURE(status)) {
    pr_err("ACPI Exception: %s, Error reading AC Adapter state\n", acpi_format_exception(status));
    ac->state = ACPI_AC_STATUS_UNKNOWN;
    return -ENODEV;
  }
  ac->state = state;
  return 0;
}

int get_property(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val) {
  struct acpi_ac *ac = (struct acpi_ac *)power_supply_get_drvdata(psy);
  if (!ac) return -ENODEV;
  if (acpi_ac_get_state(ac)) return -ENODEV;
  switch (psp) {
  case POWER_SUPPLY_PROP_ONLINE: val->intval = (int)ac->state; return 0;
  default: return -EINVAL;
  }
}

const enum power_supply_property ac_props[] = {POWER_SUPPLY_PROP_ONLINE};

void acpi_ac_notify(struct acpi_device *device, u32 event) {
  struct acpi_ac *ac = (struct acpi_ac *)acpi_driver_data(device);
  if (!ac) return;
  // Some machines need a moment before _PSR is current.
  if (ac_sleep_before_read_ms > 0) msleep((unsigned int)ac_sleep_before_read_ms);
  acpi_ac_get_state(ac);
  acpi_bus_generate_netlink_event(device->pnp.device_class, dev_name(&device->dev), (u8)event, (u32)ac->state);
  acpi_notifier_call_chain(device, (u8)event, (u32)ac->state);
  kobject_uevent(&ac->charger->dev.kobj, KOBJ_CHANGE);
}

// Some machines only signal the battery when the adapter comes or goes.
int acpi_ac_battery_notify(struct notifier_block *nb, unsigned long, void *data) {
  struct acpi_ac *ac = container_of(nb, struct acpi_ac, battery_nb);
  struct acpi_bus_event *event = (struct acpi_bus_event *)data;
  if (!strcmp(event->device_class, "battery") && event->type == ACPI_BATTERY_NOTIFY_STATUS) acpi_ac_get_state(ac);
  return NOTIFY_OK;
}

int acpi_ac_add(struct acpi_device *device) {
  if (!device) return -EINVAL;
  struct acpi_ac *ac = (struct acpi_ac *)kzalloc(sizeof(*ac), GFP_KERNEL);
  if (!ac) return -ENOMEM;
  ac->device = device;
  strscpy(device->pnp.device_name, ACPI_AC_DEVICE_NAME, sizeof(device->pnp.device_name));
  strscpy(device->pnp.device_class, ACPI_AC_CLASS, sizeof(device->pnp.device_class));
  device->driver_data = ac;
  int result = acpi_ac_get_state(ac);
  if (result) goto err;
  {
    struct power_supply_config psy_cfg = {};
    psy_cfg.drv_data = ac;
    ac->charger_desc.name = acpi_device_bid(device);
    ac->charger_desc.type = POWER_SUPPLY_TYPE_MAINS;
    ac->charger_desc.properties = ac_props;
    ac->charger_desc.num_properties = sizeof(ac_props) / sizeof(ac_props[0]);
    ac->charger_desc.get_property = get_property;
    ac->charger = power_supply_register(&ac->device->dev, &ac->charger_desc, &psy_cfg);
    if (IS_ERR(ac->charger)) {
      result = (int)PTR_ERR(ac->charger);
      ac->charger = nullptr;
      goto err;
    }
  }
  pr_info("%s [%s] (%s)\n", device->pnp.device_name, acpi_device_bid(device), ac->state ? "on-line" : "off-line");
  ac->battery_nb.notifier_call = acpi_ac_battery_notify;
  register_acpi_notifier(&ac->battery_nb);
  return 0;
err:
  device->driver_data = nullptr;
  kfree(ac);
  return result;
}

void acpi_ac_remove(struct acpi_device *device) {
  struct acpi_ac *ac = device ? (struct acpi_ac *)acpi_driver_data(device) : nullptr;
  if (!ac) return;
  power_supply_unregister(ac->charger);
  unregister_acpi_notifier(&ac->battery_nb);
  device->driver_data = nullptr;
  kfree(ac);
}

int thinkpad_e530_quirk(const struct dmi_system_id *) {
  ac_sleep_before_read_ms = 1000;
  return 0;
}

int ac_do_not_check_pmic_quirk(const struct dmi_system_id *) {
  ac_check_pmic = false;
  return 0;
}

int ac_only_quirk(const struct dmi_system_id *) {
  ac_only = true;
  return 0;
}

const struct dmi_system_id ac_dmi_table[] = {
    {ac_do_not_check_pmic_quirk, "ECS EF20EA", {DMI_MATCH(DMI_PRODUCT_NAME, "EF20EA")}, nullptr},
    {ac_do_not_check_pmic_quirk, "Lenovo Ideapad Miix 320",
     {DMI_EXACT_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_EXACT_MATCH(DMI_PRODUCT_NAME, "80XF"),
      DMI_EXACT_MATCH(DMI_PRODUCT_VERSION, "Lenovo MIIX 320-10ICR")},
     nullptr},
    {ac_only_quirk, "Kodlix GK45 returning incorrect state", {DMI_MATCH(DMI_PRODUCT_NAME, "GK45")}, nullptr},
    {thinkpad_e530_quirk, "Lenovo Thinkpad e530",
     {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_NAME, "32597CG")},
     nullptr},
    {},
};

const struct acpi_device_id ac_device_ids[] = {{"ACPI0003", 0, 0, 0}, {"", 0, 0, 0}};

struct acpi_driver acpi_ac_driver = {
    .name = "ac",
    .cls = ACPI_AC_CLASS,
    .ids = ac_device_ids,
    .flags = ACPI_DRIVER_ALL_NOTIFY_EVENTS,
    .add = acpi_ac_add,
    .remove = acpi_ac_remove,
    .notify = acpi_ac_notify,
    .drv = {},
    .owner = nullptr,
};

// PMICs whose own driver reports the adapter.
const struct {
  const char *hid;
  const char *uid;
  s64 hrv;
  const char *name;
} acpi_ac_blacklist[] = {
    {"INT33F4", "1", -1, "X-Powers AXP288"},
    {"INT34D3", "1", 3, "Whiskey Cove"},
};

int __init acpi_ac_init(void) {
  if (acpi_disabled) return -ENODEV;
  dmi_check_system(ac_dmi_table);
  if (ac_check_pmic) {
    for (const auto &b : acpi_ac_blacklist) {
      if (acpi_dev_present(b.hid, b.uid, b.hrv)) {
        pr_info("ACPI: AC: found native %s PMIC, not loading\n", b.name);
        return -ENODEV;
      }
    }
  }
  if (acpi_bus_register_driver(&acpi_ac_driver) < 0) return -ENODEV;
  return 0;
}

}  // namespace

// For the tests: the machine quirk that reports the adapter on line
// without reading _PSR.
void acpi_ac_set_only(bool only) { ac_only = only; }

device_initcall(acpi_ac_init);
