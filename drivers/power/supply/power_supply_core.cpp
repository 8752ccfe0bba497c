// The power-supply class core: registration and unregistration, property
// access within a supply's life, the supplied-to/supplied-from relation,
// the deferred changed round, the thermal zone and cooling device of a
// supply, battery information and the OCV and resistance tables.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/fwnode.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kobject.h"
#include "nolvo/limits.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/thermal.h"
#include "nolvo/timer.h"
#include "power_supply.h"

// Registers power supplies as devices of one class, guards access to their properties and spreads
// news of their changes. A supply counts as live while use_cnt is above zero: registration takes
// the first count, power_supply_get_by_name() adds more, and unregistration expects to drop the
// last. power_supply_changed() sets a flag and queues work, which tells the supplied devices, the
// LEDs, the notifier chain and user space in that order. Questions about suppliers are answered by
// walking the class and testing each device with power_supply_is_supplied_by(). The class must be
// set up before a supply is registered, since the new device points to it.
struct device_class *power_supply_class;
EXPORT_SYMBOL(power_supply_class);
// An atomic chain: its callbacks must not sleep, even though the changed round calls it from a
// work item.
ATOMIC_NOTIFIER_HEAD(power_supply_notifier);
EXPORT_SYMBOL(power_supply_notifier);

// Each registered supply points to this one type, so its attributes have to be built in class
// set-up, before the first registration.
struct device_type power_supply_dev_type;

// ---- the supplied-by relation ----

bool power_supply_is_supplied_by(struct power_supply *supplier, struct power_supply *psy) {
  // The relation can be declared from either end. If psy has a supplied_from list, that list alone
  // decides and the supplier's supplied_to is ignored: when psy names only "ac", a supplier "usb"
  // that lists psy still gives false.
  if (!psy->supplied_from && !supplier->supplied_to) return false;
  if (psy->supplied_from) {
    if (!supplier->desc->name) return false;
    for (size_t i = 0; i < psy->num_supplies; i++)
      if (psy->supplied_from[i] && !strcmp(supplier->desc->name, psy->supplied_from[i])) return true;
  } else {
    if (!psy->desc->name) return false;
    for (size_t i = 0; i < supplier->num_supplicants; i++)
      if (supplier->supplied_to[i] && !strcmp(supplier->supplied_to[i], psy->desc->name)) return true;
  }
  return false;
}

// ---- the changed round ----

static int changed_supplicant(struct device *dev, void *data) {
  // data is the supply that changed and dev is the candidate being visited. Returning 0 keeps the
  // class walk going, so one supplier can inform several supplicants.
  struct power_supply *psy = (struct power_supply *)data;
  struct power_supply *pst = (struct power_supply *)dev_get_drvdata(dev);
  if (pst && power_supply_is_supplied_by(psy, pst) && pst->desc->external_power_changed)
    pst->desc->external_power_changed(pst);
  return 0;
}

static void power_supply_changed_work(struct work_item *work) {
  struct power_supply *psy = container_of(work, struct power_supply, changed_work);
  unsigned long flags;
  spin_lock_irqsave(&psy->changed_lock, flags);
  // A run may find nothing to do. If a second power_supply_changed() comes after this work has
  // started but before the lock is taken, the work is queued again, yet the first run already
  // covers both calls and the second run stops here.
  if (!psy->changed) {
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    return;
  }
  // Cleared before the round, not after it. A change reported while the round is under way sets
  // the flag again and queues another run; clearing it at the end would lose that change.
  psy->changed = false;
  spin_unlock_irqrestore(&psy->changed_lock, flags);
  class_for_each_device(power_supply_class, nullptr, psy, changed_supplicant);
  power_supply_update_leds(psy);
  atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
  kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
}

void power_supply_changed(struct power_supply *psy) {
  unsigned long flags;
  spin_lock_irqsave(&psy->changed_lock, flags);
  // The flag has to be set before the work is queued, or the work could run, see false and drop
  // the change. Several calls before the work runs merge into one round.
  psy->changed = true;
  spin_unlock_irqrestore(&psy->changed_lock, flags);
  schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL(power_supply_changed);

// The first announcement: polls the parent's lock so that it never blocks
// against a probe holding it.
static void power_supply_deferred_register_work(struct work_item *work) {
  struct power_supply *psy = container_of(to_delayed_work(work), struct power_supply, deferred_register_work);
  struct device *parent = psy->dev.parent;
  if (parent) {
    // power_supply_unregister() waits for this work, possibly with the parent's lock held by its
    // caller. Blocking on the lock here would then deadlock, so the loop retries every 10 ms and
    // gives up once removing is set.
    while (!mutex_trylock(&parent->mutex)) {
      if (READ_ONCE(psy->removing)) return;
      msleep(10);
    }
  }
  power_supply_changed(psy);
  if (parent) mutex_unlock(&parent->mutex);
}

// ---- property access ----

int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
                              union power_supply_propval *val) {
  // A count of zero has two meanings. Before registration finishes, initialized is still false and
  // the caller gets -EAGAIN, for instance a read that arrives during device_add(). After
  // unregistration it gets -ENODEV.
  if (atomic_read(&psy->use_cnt) <= 0) return psy->initialized ? -ENODEV : -EAGAIN;
  return psy->desc->get_property(psy, psp, val);
}
EXPORT_SYMBOL(power_supply_get_property);

int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
                              const union power_supply_propval *val) {
  if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->set_property) return -ENODEV;
  return psy->desc->set_property(psy, psp, val);
}
EXPORT_SYMBOL(power_supply_set_property);

int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp) {
  if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->property_is_writeable) return -ENODEV;
  return psy->desc->property_is_writeable(psy, psp);
}
EXPORT_SYMBOL(power_supply_property_is_writeable);

void power_supply_external_power_changed(struct power_supply *psy) {
  if (atomic_read(&psy->use_cnt) <= 0 || !psy->desc->external_power_changed) return;
  psy->desc->external_power_changed(psy);
}
EXPORT_SYMBOL(power_supply_external_power_changed);

int power_supply_set_battery_charged(struct power_supply *psy) {
  if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY && psy->desc->set_charged) {
    psy->desc->set_charged(psy);
    return 0;
  }
  return -EINVAL;
}
EXPORT_SYMBOL(power_supply_set_battery_charged);

static int match_name(struct device *dev, const void *data) {
  struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
  return psy && psy->desc->name && !strcmp(psy->desc->name, (const char *)data);
}

// A successful lookup holds two things: the device reference from class_find_device(), which keeps
// the memory, and a use count, which keeps property access open. Both are given back by
// power_supply_put(), and that must happen before the supply is unregistered, or the count does
// not reach zero there and the warning fires.
struct power_supply *power_supply_get_by_name(const char *name) {
  struct device *dev = class_find_device(power_supply_class, nullptr, name, match_name);
  if (!dev) return nullptr;
  struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
  atomic_inc(&psy->use_cnt);
  return psy;
}
EXPORT_SYMBOL(power_supply_get_by_name);

void power_supply_put(struct power_supply *psy) {
  // The count goes down first because put_device() may drop the last reference and free psy.
  atomic_dec(&psy->use_cnt);
  put_device(&psy->dev);
}
EXPORT_SYMBOL(power_supply_put);

void *power_supply_get_drvdata(struct power_supply *psy) { return psy->drv_data; }
EXPORT_SYMBOL(power_supply_get_drvdata);

int power_supply_powers(struct power_supply *psy, struct device *dev) {
  return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL(power_supply_powers);

int power_supply_reg_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_register(&power_supply_notifier, nb);
}
EXPORT_SYMBOL(power_supply_reg_notifier);

void power_supply_unreg_notifier(struct notifier_block *nb) {
  atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}
EXPORT_SYMBOL(power_supply_unreg_notifier);

// ---- walks over the class ----

static int read_online(struct power_supply *psy) {
  union power_supply_propval ret = {0};
  // A driver that cannot report the property is treated as offline, so its error does not end the
  // walk or reach the caller.
  if (psy->desc->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret)) return 0;
  return ret.intval;
}

// The count separates two cases in which the walk itself returns 0: no supplier at all, and
// suppliers that are all offline.
struct supplied_walk {
  struct power_supply *psy;
  unsigned int count;
};

static int am_i_supplied(struct device *dev, void *data) {
  struct supplied_walk *w = (struct supplied_walk *)data;
  struct power_supply *epsy = (struct power_supply *)dev_get_drvdata(dev);
  if (!epsy || !power_supply_is_supplied_by(epsy, w->psy)) return 0;
  w->count++;
  // A nonzero value stops class_for_each_device() and becomes its result, so the first supplier
  // that is online settles the answer.
  return read_online(epsy);
}

// Gives -ENODEV if no supplier of psy was found, 0 if there are suppliers but none is online, and
// otherwise the online value of the first one that is.
int power_supply_am_i_supplied(struct power_supply *psy) {
  struct supplied_walk w = {psy, 0};
  int error = class_for_each_device(power_supply_class, nullptr, &w, am_i_supplied);
  if (!w.count) return -ENODEV;
  return error;
}
EXPORT_SYMBOL(power_supply_am_i_supplied);

static int is_system_supplied(struct device *dev, void *data) {
  unsigned int *count = (unsigned int *)data;
  struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
  if (!psy) return 0;
  (*count)++;
  // A battery is counted but not asked whether it is online. A system with only a battery
  // therefore ends with count 1 and result 0, not with the assumed mains of an empty class.
  if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) return 0;
  return read_online(psy);
}

int power_supply_is_system_supplied(void) {
  unsigned int count = 0;
  int error = class_for_each_device(power_supply_class, nullptr, &count, is_system_supplied);
  // No supply at all: assume mains.
  if (!count) return 1;
  return error;
}
EXPORT_SYMBOL(power_supply_is_system_supplied);

static int supplier_current_max(struct device *dev, void *data) {
  struct power_supply *psy = (struct power_supply *)data;
  struct power_supply *epsy = (struct power_supply *)dev_get_drvdata(dev);
  if (!epsy || !power_supply_is_supplied_by(epsy, psy)) return 0;
  union power_supply_propval ret = {0};
  if (epsy->desc->get_property(epsy, POWER_SUPPLY_PROP_CURRENT_MAX, &ret)) return 0;
  // Zero lets the walk go on and any other value ends it, so the limit comes from the first
  // supplier with a nonzero one, not from the largest. With suppliers reporting 0, 1500000 and
  // 3000000 in walk order, 1500000 is used.
  return ret.intval;
}

int power_supply_set_input_current_limit_from_supplier(struct power_supply *psy) {
  if (!psy->desc->set_property) return -EINVAL;
  int curr = class_for_each_device(power_supply_class, nullptr, psy, supplier_current_max);
  // Zero means that no supplier gave a usable limit. A negative value ended the walk like any
  // other nonzero one and is passed on as the error.
  if (curr <= 0) return curr == 0 ? -ENODEV : curr;
  union power_supply_propval val;
  val.intval = curr;
  return psy->desc->set_property(psy, POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT, &val);
}

// ---- battery information ----

int power_supply_get_battery_info(struct power_supply *psy, struct power_supply_battery_info *info) {
  // Each field gets its "not known" value before any return, so info is defined even when the call
  // fails: -EINVAL for quantities and table sizes, null for tables, and the widest int range for
  // temperature limits, which then exclude nothing.
  info->energy_full_design_uwh = -EINVAL;
  info->charge_full_design_uah = -EINVAL;
  info->voltage_min_design_uv = -EINVAL;
  info->voltage_max_design_uv = -EINVAL;
  info->tricklecharge_current_ua = -EINVAL;
  info->precharge_current_ua = -EINVAL;
  info->precharge_voltage_max_uv = -EINVAL;
  info->charge_term_current_ua = -EINVAL;
  info->charge_restart_voltage_uv = -EINVAL;
  info->overvoltage_limit_uv = -EINVAL;
  info->constant_charge_current_max_ua = -EINVAL;
  info->constant_charge_voltage_max_uv = -EINVAL;
  info->factory_internal_resistance_uohm = -EINVAL;
  info->resist_table = nullptr;
  info->resist_table_size = -EINVAL;
  info->temp_ambient_alert_min = INT_MIN;
  info->temp_ambient_alert_max = INT_MAX;
  info->temp_alert_min = INT_MIN;
  info->temp_alert_max = INT_MAX;
  info->temp_min = INT_MIN;
  info->temp_max = INT_MAX;
  for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
    info->ocv_table[i] = nullptr;
    info->ocv_temp[i] = -EINVAL;
    info->ocv_table_size[i] = -EINVAL;
  }
  // Only a supply given a devicetree node has one to look in.
  if (psy->of_node) return -ENODEV;
  dev_warn(&psy->dev, "%s currently only supports devicetree\n", "power_supply_get_battery_info");
  return -ENXIO;
}

// The tables must have been allocated with devm on psy's own device, because they are freed
// against it. Null entries are skipped, so an info holding just the defaults is accepted. The
// pointers are not cleared, so info must not be put twice.
void power_supply_put_battery_info(struct power_supply *psy, struct power_supply_battery_info *info) {
  for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++)
    if (info->ocv_table[i]) devm_kfree(&psy->dev, info->ocv_table[i]);
  if (info->resist_table) devm_kfree(&psy->dev, info->resist_table);
}

// Picks the table whose temperature is nearest to temp. Tables must be packed from index 0, since
// the search ends at the first null one. For tables at 0 and 25 and a temp of 15 the distances are
// 15 and 10, so the second is chosen; on a tie the earlier one stays. table_len is written only
// when a table is returned.
struct power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(struct power_supply_battery_info *info,
                                                                       int temp, int *table_len) {
  if (!info->ocv_table[0]) return nullptr;
  int best = 0, best_delta = INT_MAX;
  for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX && info->ocv_table[i]; i++) {
    int delta = info->ocv_temp[i] - temp;
    if (delta < 0) delta = -delta;
    if (delta < best_delta) {
      best_delta = delta;
      best = i;
    }
  }
  *table_len = info->ocv_table_size[best];
  return info->ocv_table[best];
}

// The rows are in descending key order: interpolates between the first row
// whose key is below `key` and the row before it.
template <typename Row, int Row::*Key, int Row::*Value>
static int interpolate(const Row *table, int len, int key) {
  int i;
  for (i = 0; i < len; i++)
    if (key > table[i].*Key) break;
  // A key above the first row takes the first value and a key not above the last row's takes the
  // last, so results are not extrapolated beyond the table.
  if (len <= 0 || i == 0) return table[0].*Value;
  if (i == len) return table[len - 1].*Value;
  // With rows 4200000:100 and 4000000:80, key 4100000 stops at i = 1 and gives 80 + 20 * 100000 /
  // 200000 = 90. Multiplying before dividing keeps the fraction until the end. The divisor is
  // positive here, because key is above row i and not above row i - 1.
  return table[i].*Value + (table[i - 1].*Value - table[i].*Value) * (key - table[i].*Key) /
                               (table[i - 1].*Key - table[i].*Key);
}

int power_supply_ocv2cap_simple(const struct power_supply_battery_ocv_table *table, int table_len, int ocv) {
  return interpolate<power_supply_battery_ocv_table, &power_supply_battery_ocv_table::ocv,
                     &power_supply_battery_ocv_table::capacity>(table, table_len, ocv);
}

int power_supply_temp2resist_simple(const struct power_supply_resistance_temp_table *table, int table_len,
                                    int temp) {
  return interpolate<power_supply_resistance_temp_table, &power_supply_resistance_temp_table::temp,
                     &power_supply_resistance_temp_table::resistance>(table, table_len, temp);
}

int power_supply_batinfo_ocv2cap(struct power_supply_battery_info *info, int ocv, int temp) {
  int len;
  struct power_supply_battery_ocv_table *table = power_supply_find_ocv2cap_table(info, temp, &len);
  if (!table) return -EINVAL;
  return power_supply_ocv2cap_simple(table, len, ocv);
}

// ---- the thermal zone and the cooling device ----

static int psy_zone_get_temp(struct thermal_zone_device *tzd, int *temp) {
  struct power_supply *psy = (struct power_supply *)tzd->devdata;
  union power_supply_propval val;
  int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_TEMP, &val);
  // Tenths of a degree become millidegrees.
  if (!ret) *temp = val.intval * 100;
  return ret;
}

static const struct thermal_zone_ops psy_tzd_ops = {.get_temp = psy_zone_get_temp};

static int ps_get_max_charge_cntl_limit(struct thermal_cooling_device *tcd, unsigned long *state) {
  union power_supply_propval val;
  int ret = power_supply_get_property((struct power_supply *)tcd->devdata,
                                      POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, &val);
  if (!ret) *state = (unsigned long)val.intval;
  return ret;
}

static int ps_get_cur_charge_cntl_limit(struct thermal_cooling_device *tcd, unsigned long *state) {
  union power_supply_propval val;
  int ret =
      power_supply_get_property((struct power_supply *)tcd->devdata, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, &val);
  if (!ret) *state = (unsigned long)val.intval;
  return ret;
}

static int ps_set_cur_charge_cntl_limit(struct thermal_cooling_device *tcd, unsigned long state) {
  struct power_supply *psy = (struct power_supply *)tcd->devdata;
  // A driver without a setter lists the limit read-only.
  if (!psy->desc->set_property) return -ENODEV;
  union power_supply_propval val;
  val.intval = (int)state;
  return psy->desc->set_property(psy, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, &val);
}

static const struct thermal_cooling_device_ops psy_tcd_ops = {
    .get_max_state = ps_get_max_charge_cntl_limit,
    .get_cur_state = ps_get_cur_charge_cntl_limit,
    .set_cur_state = ps_set_cur_charge_cntl_limit,
};

static bool lists_property(const struct power_supply_desc *desc, enum power_supply_property psp) {
  for (size_t i = 0; i < desc->num_properties; i++)
    if (desc->properties[i] == psp) return true;
  return false;
}

// Gives the supply a thermal zone only if it lists a temperature and has not opted out; having
// none is success. On failure tzd ends as null, because later clean-up takes any non-null tzd for
// a registered zone.
static int psy_register_thermal(struct power_supply *psy) {
  if (psy->desc->no_thermal || !lists_property(psy->desc, POWER_SUPPLY_PROP_TEMP)) return 0;
  psy->tzd = thermal_zone_device_register(psy->desc->name, 0, 0, psy, &psy_tzd_ops, nullptr, 0, 0);
  if (IS_ERR(psy->tzd)) {
    int ret = (int)PTR_ERR(psy->tzd);
    psy->tzd = nullptr;
    return ret;
  }
  int ret = thermal_zone_device_enable(psy->tzd);
  if (ret) {
    // The zone is undone here because the caller's error path for this step starts after the
    // zone's own clean-up.
    thermal_zone_device_unregister(psy->tzd);
    psy->tzd = nullptr;
  }
  return ret;
}

static int psy_register_cooler(struct power_supply *psy) {
  if (!lists_property(psy->desc, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT)) return 0;
  psy->tcd = thermal_cooling_device_register(psy->desc->name, psy, &psy_tcd_ops);
  if (IS_ERR(psy->tcd)) {
    int ret = (int)PTR_ERR(psy->tcd);
    psy->tcd = nullptr;
    return ret;
  }
  return 0;
}

// ---- registration ----

static void power_supply_dev_release(struct device *dev) { kfree(to_power_supply(dev)); }

static int read_supplied_from(struct power_supply *psy) {
  struct device *parent = psy->dev.parent;
  if (!parent) return 0;
  // The first call passes no buffer and only asks for the number of names. A missing or empty
  // property is not an error: the supply then relies on its suppliers' supplied_to lists.
  int n = device_property_read_string_array(parent, "supplied-from", nullptr, 0);
  if (n <= 0) return 0;
  if ((unsigned int)n > 0x3fffffffu) return -ENOMEM;
  char **names = (char **)devm_kmalloc(&psy->dev, sizeof(char *) * (size_t)n, GFP_KERNEL | __GFP_ZERO);
  if (!names) return -ENOMEM;
  int ret = device_property_read_string_array(parent, "supplied-from", (const char **)names, (size_t)n);
  if (ret < 0) return ret;
  // Published only after the names were read, so a failed read leaves no half-filled list for the
  // relation test.
  psy->supplied_from = names;
  psy->num_supplies = (size_t)n;
  return 0;
}

static struct power_supply *__power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                                    const struct power_supply_config *cfg, bool ws) {
  if (!parent)
    pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc ? desc->name : "");
  if (!desc || !desc->name || !desc->properties || !desc->num_properties) return (struct power_supply *)ERR_PTR(-EINVAL);
  // A supply that lists the USB type property must also say which types it can report.
  if (lists_property(desc, POWER_SUPPLY_PROP_USB_TYPE) && (!desc->usb_types || !desc->num_usb_types))
    return (struct power_supply *)ERR_PTR(-EINVAL);

  struct power_supply *psy = (struct power_supply *)kzalloc(sizeof(*psy), GFP_KERNEL);
  if (!psy) return (struct power_supply *)ERR_PTR(-ENOMEM);
  struct device *dev = &psy->dev;
  device_initialize(dev);
  dev->class_ = power_supply_class;
  dev->type = &power_supply_dev_type;
  dev->parent = parent;
  dev->release = power_supply_dev_release;
  dev_set_drvdata(dev, psy);
  psy->desc = desc;
  if (cfg) {
    dev->groups = cfg->attr_grp;
    psy->drv_data = cfg->drv_data;
    // A firmware node takes precedence over a devicetree node. With both given, of_node stays
    // null, and that is what power_supply_get_battery_info() looks at.
    psy->of_node = cfg->fwnode ? nullptr : cfg->of_node;
    if (cfg->fwnode) dev->fwnode = cfg->fwnode;
    psy->supplied_to = cfg->supplied_to;
    psy->num_supplicants = cfg->num_supplicants;
  }
  int rc = dev_set_name(dev, "%s", desc->name);
  if (rc) goto put;
  INIT_WORK(&psy->changed_work, power_supply_changed_work);
  INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
  spin_lock_init(&psy->changed_lock);

  // Has to come before device_add(): once the device is in the class, other supplies' walks can
  // reach it and test its supplied_from list.
  rc = read_supplied_from(psy);
  if (rc) {
    dev_info(dev, "Not all required supplies found, defer probe\n");
    goto put;
  }
  rc = device_add(dev);
  if (rc) goto put;
  dev->power.can_wakeup = ws;
  dev->power.should_wakeup = ws;

  rc = psy_register_thermal(psy);
  if (rc) goto del;
  rc = psy_register_cooler(psy);
  if (rc) goto unreg_thermal;
  rc = power_supply_create_triggers(psy);
  if (rc) goto unreg_cooler;

  // Opens property access only after every step that can fail. The announcement is queued after
  // that, so those it reaches can read the properties instead of getting -EAGAIN.
  atomic_inc(&psy->use_cnt);
  psy->initialized = true;
  queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 1);
  return psy;

// The labels undo the steps in reverse order and fall through, so each failure enters just below
// the clean-up of the step that failed.
unreg_cooler:
  if (psy->tcd) thermal_cooling_device_unregister(psy->tcd);
unreg_thermal:
  if (psy->tzd) thermal_zone_device_unregister(psy->tzd);
del:
  dev->power.can_wakeup = dev->power.should_wakeup = false;
  device_del(dev);
put:
  put_device(dev);
  return (struct power_supply *)ERR_PTR(rc);
}

struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                           const struct power_supply_config *cfg) {
  return __power_supply_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(power_supply_register);

struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
                                                 const struct power_supply_config *cfg) {
  return __power_supply_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(power_supply_register_no_ws);

void power_supply_unregister(struct power_supply *psy) {
  // The count from registration should be the last one. Anything left means a lookup was not
  // matched by power_supply_put(); this warns but does not stop the removal.
  if (!atomic_dec_and_test(&psy->use_cnt)) WARN_ON(1);
  // Must be set before the work is cancelled, since the deferred work may be polling for the
  // parent's lock and leaves its loop only on this flag or on getting the lock.
  WRITE_ONCE(psy->removing, true);
  cancel_work_sync(&psy->changed_work);
  cancel_delayed_work_sync(&psy->deferred_register_work);
  sysfs_remove_link(&psy->dev.kobj, "powers");
  power_supply_remove_triggers(psy);
  // The cooling device and the zone hold psy as their devdata, so they go before the device. psy
  // must not be used after device_unregister(), which may free it.
  if (psy->tcd) thermal_cooling_device_unregister(psy->tcd);
  if (psy->tzd) thermal_zone_device_unregister(psy->tzd);
  psy->tcd = nullptr;
  psy->tzd = nullptr;
  psy->dev.power.can_wakeup = psy->dev.power.should_wakeup = false;
  device_unregister(&psy->dev);
}
EXPORT_SYMBOL(power_supply_unregister);

static void devm_power_supply_release(struct device *, void *res) {
  power_supply_unregister(*(struct power_supply **)res);
}

static struct power_supply *devm_register(struct device *parent, const struct power_supply_desc *desc,
                                          const struct power_supply_config *cfg, bool ws) {
  // The record is allocated before registering, so once the supply exists nothing is left that can
  // fail and need it unregistered again. It is tied to parent, whose managed clean-up later
  // unregisters the supply, so parent must not be null.
  struct power_supply **ptr =
      (struct power_supply **)devres_alloc(devm_power_supply_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct power_supply *)ERR_PTR(-ENOMEM);
  struct power_supply *psy = __power_supply_register(parent, desc, cfg, ws);
  if (IS_ERR(psy)) {
    devres_free(ptr);
    return psy;
  }
  *ptr = psy;
  devres_add(parent, ptr);
  return psy;
}

struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
                                                const struct power_supply_config *cfg) {
  return devm_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(devm_power_supply_register);

struct power_supply *devm_power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
                                                      const struct power_supply_config *cfg) {
  return devm_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(devm_power_supply_register_no_ws);

// ---- the class ----

static int __init power_supply_class_init(void) {
  power_supply_class = class_create(nullptr, "power_supply");
  if (IS_ERR(power_supply_class)) {
    int ret = (int)PTR_ERR(power_supply_class);
    power_supply_class = nullptr;
    return ret;
  }
  power_supply_class->device_uevent = power_supply_uevent;
  power_supply_init_attrs(&power_supply_dev_type);
  return 0;
}
// Runs at subsystem level, ahead of ordinary device initcalls, so the class is there when built-in
// drivers register their supplies.
subsys_initcall(power_supply_class_init);
