// The power-supply files and uevent variables: one file per listed
// property (its name in lower case) plus "type", enumerations shown and
// taken as words, and "POWER_SUPPLY_%s=%s" variables in a supply's uevents.
#include "nolvo/kernel.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kobject.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "power_supply.h"

namespace {

// The longest name in the table, CHARGE_CONTROL_START_THRESHOLD, has exactly 30 characters; a
// longer property needs a larger limit or its initializer will not compile.
constexpr size_t MAX_PROP_NAME_LEN = 30;

// One row per property, holding both spellings of its name, its file and, for enumerations, its
// words.
struct power_supply_attr {
  const char *prop_name;
  // A writable copy, since power_supply_init_attrs lowers its case in place, while prop_name keeps
  // the capitals for uevents.
  char attr_name[MAX_PROP_NAME_LEN + 1];
  // Embedded by value so that prop_of can get from the file back to its row.
  struct device_attribute_file dev_attr;
  const char *const *text_values;
  int text_values_len;
};

// In this and the following word lists the position is the enum value: 4 is "Full" here. A new
// word must go where its enum value falls, or both reads and writes shift.
const char *const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const char *const charge_type_text[] = {"Unknown", "N/A",      "Trickle", "Fast",
                                        "Standard", "Adaptive", "Custom",  "Long Life"};
const char *const health_text[] = {"Unknown",      "Good",          "Overheat",
                                   "Dead",         "Over voltage",  "Unspecified failure",
                                   "Cold",         "Watchdog timer expire", "Safety timer expire",
                                   "Over current", "Calibration required", "Warm",
                                   "Cool",         "Hot"};
const char *const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
const char *const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
const char *const type_text[] = {"Unknown", "Battery", "UPS",    "Mains",      "USB",     "USB_DCP", "USB_CDP",
                                 "USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
const char *const scope_text[] = {"Unknown", "System", "Device"};
// Used by show_usb_type and not tied to the USB_TYPE row, since that file lists several types at
// once.
const char *const usb_type_text[] = {"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID"};

#define PROP(name) {#name, #name, {}, nullptr, 0}
// The length stored beside the words is what marks a row as an enumeration; PROP leaves it 0.
#define ENUM_PROP(name, words) {#name, #name, {}, words, (int)ARRAY_SIZE(words)}

// Rows must stand in the order of enum power_supply_property, because the code indexes this table
// by property and prop_of derives the property from a row's position.
power_supply_attr power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {
    ENUM_PROP(STATUS, status_text),
    ENUM_PROP(CHARGE_TYPE, charge_type_text),
    ENUM_PROP(HEALTH, health_text),
    PROP(PRESENT),
    PROP(ONLINE),
    PROP(AUTHENTIC),
    ENUM_PROP(TECHNOLOGY, technology_text),
    PROP(CYCLE_COUNT),
    PROP(VOLTAGE_MAX),
    PROP(VOLTAGE_MIN),
    PROP(VOLTAGE_MAX_DESIGN),
    PROP(VOLTAGE_MIN_DESIGN),
    PROP(VOLTAGE_NOW),
    PROP(VOLTAGE_AVG),
    PROP(VOLTAGE_OCV),
    PROP(VOLTAGE_BOOT),
    PROP(CURRENT_MAX),
    PROP(CURRENT_NOW),
    PROP(CURRENT_AVG),
    PROP(CURRENT_BOOT),
    PROP(POWER_NOW),
    PROP(POWER_AVG),
    PROP(CHARGE_FULL_DESIGN),
    PROP(CHARGE_EMPTY_DESIGN),
    PROP(CHARGE_FULL),
    PROP(CHARGE_EMPTY),
    PROP(CHARGE_NOW),
    PROP(CHARGE_AVG),
    PROP(CHARGE_COUNTER),
    PROP(CONSTANT_CHARGE_CURRENT),
    PROP(CONSTANT_CHARGE_CURRENT_MAX),
    PROP(CONSTANT_CHARGE_VOLTAGE),
    PROP(CONSTANT_CHARGE_VOLTAGE_MAX),
    PROP(CHARGE_CONTROL_LIMIT),
    PROP(CHARGE_CONTROL_LIMIT_MAX),
    PROP(CHARGE_CONTROL_START_THRESHOLD),
    PROP(CHARGE_CONTROL_END_THRESHOLD),
    PROP(INPUT_CURRENT_LIMIT),
    PROP(INPUT_VOLTAGE_LIMIT),
    PROP(INPUT_POWER_LIMIT),
    PROP(ENERGY_FULL_DESIGN),
    PROP(ENERGY_EMPTY_DESIGN),
    PROP(ENERGY_FULL),
    PROP(ENERGY_EMPTY),
    PROP(ENERGY_NOW),
    PROP(ENERGY_AVG),
    PROP(CAPACITY),
    PROP(CAPACITY_ALERT_MIN),
    PROP(CAPACITY_ALERT_MAX),
    PROP(CAPACITY_ERROR_MARGIN),
    ENUM_PROP(CAPACITY_LEVEL, capacity_level_text),
    PROP(TEMP),
    PROP(TEMP_MAX),
    PROP(TEMP_MIN),
    PROP(TEMP_ALERT_MIN),
    PROP(TEMP_ALERT_MAX),
    PROP(TEMP_AMBIENT),
    PROP(TEMP_AMBIENT_ALERT_MIN),
    PROP(TEMP_AMBIENT_ALERT_MAX),
    PROP(TIME_TO_EMPTY_NOW),
    PROP(TIME_TO_EMPTY_AVG),
    PROP(TIME_TO_FULL_NOW),
    PROP(TIME_TO_FULL_AVG),
    ENUM_PROP(TYPE, type_text),
    PROP(USB_TYPE),
    ENUM_PROP(SCOPE, scope_text),
    PROP(PRECHARGE_CURRENT),
    PROP(CHARGE_TERM_CURRENT),
    PROP(CALIBRATE),
    PROP(MANUFACTURE_YEAR),
    PROP(MANUFACTURE_MONTH),
    PROP(MANUFACTURE_DAY),
    PROP(MODEL_NAME),
    PROP(MANUFACTURER),
    PROP(SERIAL_NUMBER),
};

// The extra last element stays null and ends the list for sysfs.
struct sysfs_attribute *power_supply_attr_ptrs[POWER_SUPPLY_PROP_COUNT + 1];

// Steps from the embedded file to its row, then takes the row's distance from the table start: the
// fifth row, ONLINE, gives 4.
enum power_supply_property prop_of(const struct device_attribute_file *attr) {
  const power_supply_attr *a = container_of(attr, const power_supply_attr, dev_attr);
  return (enum power_supply_property)(a - power_supply_attrs);
}

// These properties arrive in strval; every other one is read from intval.
bool is_text_property(enum power_supply_property psp) {
  return psp == POWER_SUPPLY_PROP_MODEL_NAME || psp == POWER_SUPPLY_PROP_MANUFACTURER ||
         psp == POWER_SUPPLY_PROP_SERIAL_NUMBER;
}

// Lists the types the description supports and brackets the current one. With SDP, DCP and C
// supported and DCP current, the pieces "SDP ", "[DCP] " and "C " make 12 characters, and the last
// space becomes the newline.
ssize_t show_usb_type(struct device *dev, const struct power_supply_desc *desc, int value, char *buf) {
  ssize_t count = 0;
  bool match = false;
  for (size_t i = 0; i < desc->num_usb_types; i++) {
    int t = desc->usb_types[i];
    // The range check keeps a type value beyond the word list from reading past its end.
    const char *word = (t >= 0 && t < (int)ARRAY_SIZE(usb_type_text)) ? usb_type_text[t] : "Unknown";
    if (t == value) {
      count += sysfs_emit_at(buf, (int)count, "[%s] ", word);
      match = true;
    } else {
      count += sysfs_emit_at(buf, (int)count, "%s ", word);
    }
  }
  // Text already written to buf is dropped, because the negative return is what the reader gets.
  if (!match) {
    dev_warn(dev, "driver reporting unsupported connected type\n");
    return -EINVAL;
  }
  // The check on count guards the index: with nothing written, count - 1 would lie before the
  // buffer.
  if (count) buf[count - 1] = '\n';
  return count;
}

DEFINE_RATELIMIT_RECORD(report_ratelimit, 5 * 100, 10);

ssize_t power_supply_show_property(struct device *dev, struct device_attribute_file *attr, char *buf) {
  return power_supply_format_property(to_power_supply(dev), prop_of(attr), buf);
}

// Turns the text into a number and hands it to the driver. For charge_type, "Fast" and "3" both
// give 3.
ssize_t power_supply_store_property(struct device *dev, struct device_attribute_file *attr, const char *buf,
                                    size_t count) {
  struct power_supply *psy = to_power_supply(dev);
  enum power_supply_property psp = prop_of(attr);
  const power_supply_attr *pa = &power_supply_attrs[psp];
  int ret = -EINVAL;
  // Words are tried first; a failed match leaves ret negative, just as for a row without words,
  // and both go on to the number.
  if (pa->text_values_len > 0) ret = __sysfs_match_string(pa->text_values, (size_t)pa->text_values_len, buf);
  if (ret < 0) {
    int value;
    // Parsed into a separate variable so that a legal negative number such as -1 is not mistaken
    // for an error code.
    ret = kstrtoint(buf, 10, &value);
    if (ret < 0) return ret;
    ret = value;
  }
  union power_supply_propval val;
  val.intval = ret;
  ret = power_supply_set_property(psy, psp, &val);
  if (ret < 0) return ret;
  // Returning the full count tells the writer that everything was consumed, the trailing newline
  // included.
  return (ssize_t)count;
}

// Gives the mode of one file for one supply. The index is a property number because
// power_supply_attr_ptrs is filled in table order.
u16 power_supply_attr_is_visible(struct kobject *kobj, struct sysfs_attribute *, int index) {
  struct device *dev = kobj_to_dev(kobj);
  struct power_supply *psy = to_power_supply(dev);
  // The type comes from the description, so its file exists even when the driver does not list it,
  // and is read-only.
  if (index == POWER_SUPPLY_PROP_TYPE) return 0444;
  for (size_t i = 0; i < psy->desc->num_properties; i++) {
    if ((int)psy->desc->properties[i] != index) continue;
    // Asked while the files are made, before the supply's life begins: the driver answers.
    if (psy->desc->property_is_writeable &&
        psy->desc->property_is_writeable(psy, (enum power_supply_property)index) > 0)
      return 0644;
    return 0444;
  }
  // Mode 0 means no file is made for a property the supply does not list.
  return 0;
}

struct sysfs_attribute_group power_supply_attr_group = {nullptr, power_supply_attr_is_visible, nullptr,
                                                        power_supply_attr_ptrs, nullptr};
const struct sysfs_attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

// Adds one variable; a property that is gone (-19) or has no data (-61) is left out.
int add_prop_uevent(struct power_supply *psy, struct uevent_env *env, enum power_supply_property psp, char *page) {
  // The same formatter serves files and uevents, so both show the same words and numbers.
  ssize_t ret = power_supply_format_property(psy, psp, page);
  if (ret == -ENODEV || ret == -ENODATA) return 0;
  if (ret < 0) return (int)ret;
  // The formatted text ends in a newline, which must not get into the variable: "Full\n" becomes
  // POWER_SUPPLY_STATUS=Full.
  char *line = strchr(page, '\n');
  if (line) *line = 0;
  return add_uevent_var(env, "POWER_SUPPLY_%s=%s", power_supply_attrs[psp].prop_name, page);
}

} // namespace

ssize_t power_supply_format_property(struct power_supply *psy, enum power_supply_property psp, char *buf) {
  union power_supply_propval value;
  ssize_t ret;
  // Answered without asking the driver, so the type is still reported when every property read
  // fails.
  if (psp == POWER_SUPPLY_PROP_TYPE) {
    value.intval = psy->desc->type;
  } else {
    ret = power_supply_get_property(psy, psp, &value);
    if (ret < 0) {
      // Absent device, no data and not ready yet are ordinary answers and stay silent; other
      // errors are logged through the rate limit, so a polling reader cannot flood the log.
      if (ret != -ENODATA && ret != -ENODEV && ret != -EAGAIN && __ratelimit(&report_ratelimit))
        dev_err(&psy->dev, "driver failed to report `%s' property: %zd\n", power_supply_attrs[psp].attr_name, ret);
      return ret;
    }
  }
  const power_supply_attr *pa = &power_supply_attrs[psp];
  // A value without a word falls through and is printed as a number: status 7 shows as "7".
  if (pa->text_values_len > 0 && value.intval >= 0 && value.intval < pa->text_values_len)
    return sysfs_emit(buf, "%s\n", pa->text_values[value.intval]);
  if (psp == POWER_SUPPLY_PROP_USB_TYPE) return show_usb_type(&psy->dev, psy->desc, value.intval, buf);
  // The string is read after the driver's call has returned, so it must still be valid then.
  if (is_text_property(psp)) return sysfs_emit(buf, "%s\n", value.strval);
  return sysfs_emit(buf, "%d\n", value.intval);
}

// Completes the static table and must run before a supply of this type is added, since the names,
// handlers and pointer list are empty until then. Running it again gives the same result.
void power_supply_init_attrs(struct device_type *type) {
  type->groups = power_supply_attr_groups;
  for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
    power_supply_attr *a = &power_supply_attrs[i];
    for (char *c = a->attr_name; *c; c++) *c = (char)tolower(*c);
    a->dev_attr.attr.name = a->attr_name;
    // Only a starting mode; power_supply_attr_is_visible decides the real one for each supply.
    a->dev_attr.attr.mode = 0644;
    a->dev_attr.show = power_supply_show_property;
    a->dev_attr.store = power_supply_store_property;
    power_supply_attr_ptrs[i] = &a->dev_attr.attr;
  }
}

int power_supply_uevent(struct device *dev, struct uevent_env *env) {
  struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
  // A device without a supply behind it still gets its uevent, merely without these variables.
  if (!psy || !psy->desc) return 0;
  int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
  if (ret) return ret;
  // sysfs_emit expects a page-aligned buffer of a whole page, so a small stack array would not do.
  // The one page is reused for every property.
  char *page = (char *)get_zeroed_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  ret = add_prop_uevent(psy, env, POWER_SUPPLY_PROP_TYPE, page);
  // Stops at the first real error; the page is freed on that path too, and the error is returned.
  for (size_t i = 0; !ret && i < psy->desc->num_properties; i++)
    ret = add_prop_uevent(psy, env, psy->desc->properties[i], page);
  free_page((unsigned long)page);
  return ret;
}
