// External-connector devices: the cable table, registration as
// /sys/class/extcon/extconN with a "cable.N" group per cable, attached
// states with mutual exclusion, cable properties and capabilities, the
// per-cable and device-wide notifier chains and the change uevent with
// NAME= and STATE=.
#include "nolvo/kernel.h"
#include "nolvo/extcon.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Cable types.
constexpr u8 T_USB = 0x01, T_CHG = 0x02, T_JACK = 0x04, T_DISP = 0x08, T_MISC = 0x10;

// type is a set of bits, since a cable can be of several types: DP is both display and USB, so
// check_property lets it carry properties of either.
struct cable_kind {
  u8 type;
  const char *name;
};

// The ids have gaps, such as 2 followed by 5, so a row carries its id and cable_table spreads the
// rows into an array.
struct cable_row {
  unsigned int id;
  struct cable_kind kind;
};
constexpr struct cable_row cable_rows[] = {
    {0, {T_MISC, "NONE"}},
    {1, {T_USB, "USB"}},
    {2, {T_USB, "USB-HOST"}},
    {5, {T_USB | T_CHG, "SDP"}},
    {6, {T_USB | T_CHG, "DCP"}},
    {7, {T_USB | T_CHG, "CDP"}},
    {8, {T_USB | T_CHG, "ACA"}},
    {9, {T_USB | T_CHG, "FAST-CHARGER"}},
    {10, {T_USB | T_CHG, "SLOW-CHARGER"}},
    {11, {T_CHG, "WPT"}},
    {12, {T_USB | T_CHG, "PD"}},
    {20, {T_JACK, "MICROPHONE"}},
    {21, {T_JACK, "HEADPHONE"}},
    {22, {T_JACK, "LINE-IN"}},
    {23, {T_JACK, "LINE-OUT"}},
    {24, {T_JACK, "VIDEO-IN"}},
    {25, {T_JACK, "VIDEO-OUT"}},
    {26, {T_JACK, "SPDIF-IN"}},
    {27, {T_JACK, "SPDIF-OUT"}},
    {40, {T_DISP, "HDMI"}},
    {41, {T_DISP, "MHL"}},
    {42, {T_DISP, "DVI"}},
    {43, {T_DISP, "VGA"}},
    {44, {T_DISP | T_USB, "DP"}},
    {45, {T_DISP | T_USB, "HMD"}},
    {60, {T_MISC, "DOCK"}},
    {61, {T_MISC, "JIG"}},
    {62, {T_MISC, "MECHANICAL"}},
};

// Indexed by cable id; ids not listed, and ids past the table that a
// provider's list may hold, have no name and no type.
struct cable_table {
  struct cable_kind k[EXTCON_NUM];
  struct cable_kind undefined;
  // Each id in cable_rows must be below EXTCON_NUM. The table is built at compile time, so a
  // larger one stops the build.
  constexpr cable_table() : k{}, undefined{} {
    for (const auto &r : cable_rows) k[r.id] = r.kind;
  }
  constexpr const struct cable_kind &operator[](unsigned int id) const { return id < EXTCON_NUM ? k[id] : undefined; }
};
constexpr cable_table extcon_cable_table;

// Each cable has one bit in edev->state, and 1u << index offers 32 of them.
constexpr int MAX_CABLES = 32;
// The end byte is included, so snprintf keeps at most 119 characters, key and equals sign among
// them.
constexpr size_t ENV_TEXT = 120;

} // namespace

// The per-cable part of a registered device, kept in edev->cables in the order of supported_cable.
// The attribute files are embedded so that a show function can get from the attribute to the
// record. Values are split by type, and bit n of a type's bits says that the provider has declared
// value n usable.
struct extcon_cable_record {
  struct extcon_device *edev;
  int cable_index;
  struct sysfs_attribute_group attr_g;
  struct device_attribute_file attr_name;
  struct device_attribute_file attr_state;
  struct sysfs_attribute *attrs[3];
  union extcon_property_value usb_propval[3];
  union extcon_property_value chg_propval[1];
  union extcon_property_value jack_propval[1];
  union extcon_property_value disp_propval[2];
  unsigned long usb_bits, chg_bits, jack_bits, disp_bits;
};

// Guards extcon_dev_list; cable states and notifier chains are under the lock of their own device.
static DEFINE_MUTEX(extcon_dev_list_lock);
static LIST_HEAD(extcon_dev_list);
static struct device_class *extcon_class;
// Taken before the steps that can still fail, so the N in extconN can have gaps.
static unsigned long extcon_edev_no;

// Turns a cable id into its position, by which the state bits, cables and nh are indexed. With
// supported_cable {1, 5, 41, EXTCON_NONE}, id 5 gives 1. max_supported is 0 until registration, so
// a new device answers -EINVAL. Of an id listed twice, the first position wins.
static int find_cable_index_by_id(struct extcon_device *edev, unsigned int id) {
  for (int i = 0; i < edev->max_supported; i++)
    if (edev->supported_cable[i] == id) return i;
  return -EINVAL;
}

// The property's type bit, or 0 for an id that is no property.
static u8 property_type(unsigned int prop) {
  if (prop <= EXTCON_PROP_USB_SS) return T_USB;
  if (prop == EXTCON_PROP_CHG_MIN) return T_CHG;
  if (prop == EXTCON_PROP_JACK_MIN) return T_JACK;
  if (prop == EXTCON_PROP_DISP_HPD || prop == EXTCON_PROP_DISP_ROTATION) return T_DISP;
  return 0;
}

// The property's value slot and capability bit set in the cable record.
static union extcon_property_value *property_slot(struct extcon_cable_record *cable, unsigned int prop,
                                                  unsigned long **bits, unsigned int *bit) {
  // prop must have passed check_property: a number that is no property would land in the default
  // case and index past the display values.
  switch (property_type(prop)) {
    case T_USB:
      *bits = &cable->usb_bits;
      *bit = prop - EXTCON_PROP_USB_VBUS;
      // The distance from the first property of the type is both the index of the value and the
      // number of the capability bit.
      return &cable->usb_propval[*bit];
    case T_CHG:
      *bits = &cable->chg_bits;
      *bit = 0;
      return &cable->chg_propval[0];
    case T_JACK:
      *bits = &cable->jack_bits;
      *bit = 0;
      return &cable->jack_propval[0];
    default:
      *bits = &cable->disp_bits;
      *bit = prop - EXTCON_PROP_DISP_HPD;
      return &cable->disp_propval[*bit];
  }
}

// The cable index of id when it supports prop by type, else -22.
static int check_property(struct extcon_device *edev, unsigned int id, unsigned int prop) {
  if (!edev) return -EINVAL;
  u8 type = property_type(prop);
  // A property fits when the cable shares its type: WPT accepts the charger property but no USB
  // one. The last step then checks that this device has the cable at all.
  if (!type || id >= EXTCON_NUM || !(extcon_cable_table[id].type & type)) return -EINVAL;
  return find_cable_index_by_id(edev, id);
}

// Callers hold edev->lock, here and for is_extcon_changed, so that the bit cannot change between
// test and use.
static bool is_extcon_attached(struct extcon_device *edev, int index) { return edev->state & (1u << index); }

static bool is_extcon_changed(struct extcon_device *edev, int index, bool new_state) {
  return is_extcon_attached(edev, index) != new_state;
}

// ---- files ----------------------------------------------------------------------------------------

static ssize_t state_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  // Takes no lock, because extcon_sync calls this with edev->lock held and a second attempt would
  // deadlock.
  struct extcon_device *edev = (struct extcon_device *)dev_get_drvdata(dev);
  // Without cables there are no names to print, so the raw mask is shown as a number.
  if (edev->max_supported == 0) return sysfs_emit(buf, "%u\n", edev->state);
  int count = 0;
  // One line per cable in list order: for USB and SDP with state 0x2 the text is USB=0, then
  // SDP=1.
  for (int i = 0; i < edev->max_supported; i++)
    count += sysfs_emit_at(buf, count, "%s=%d\n", extcon_cable_table[edev->supported_cable[i]].name,
                           !!(edev->state & (1u << i)));
  return count;
}

static ssize_t name_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct extcon_device *edev = (struct extcon_device *)dev_get_drvdata(dev);
  return sysfs_emit(buf, "%s\n", edev->name);
}

static struct device_attribute_file dev_attr_state = {{"state", 0444}, state_show, nullptr};
static struct device_attribute_file dev_attr_name = {{"name", 0444}, name_show, nullptr};
static struct sysfs_attribute *extcon_attrs[] = {&dev_attr_state.attr, &dev_attr_name.attr, nullptr};
static const struct sysfs_attribute_group extcon_group = {.attrs = extcon_attrs};
static const struct sysfs_attribute_group *extcon_groups[] = {&extcon_group, nullptr};

static ssize_t cable_name_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  // One function serves the name files of all cables: the attribute lies inside its cable's
  // record, so its address leads there.
  struct extcon_cable_record *cable = container_of(attr, struct extcon_cable_record, attr_name);
  return sysfs_emit(buf, "%s\n", extcon_cable_table[cable->edev->supported_cable[cable->cable_index]].name);
}

static ssize_t cable_state_show(struct device *dev, struct device_attribute_file *attr, char *buf) {
  struct extcon_cable_record *cable = container_of(attr, struct extcon_cable_record, attr_state);
  int i = cable->cable_index;
  // extcon_get_state reads the bit under the device's lock, which nobody holds when the file is
  // read.
  return sysfs_emit(buf, "%d\n", extcon_get_state(cable->edev, cable->edev->supported_cable[i]));
}

// ---- states and properties ------------------------------------------------------------------------

int extcon_get_state(struct extcon_device *edev, unsigned int id) {
  if (!edev) return -EINVAL;
  int index = find_cable_index_by_id(edev, id);
  // Errors are negative while the answers are 1 and 0, so the result must not be used as a plain
  // truth value.
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int state = is_extcon_attached(edev, index);
  spin_unlock_irqrestore(&edev->lock, flags);
  return state;
}

// Changes the bit without telling anyone; announcing is left to extcon_sync. Setting the state a
// cable already has succeeds and does nothing.
static int extcon_state_set_core(struct extcon_device *edev, unsigned int id, bool attached) {
  int index = find_cable_index_by_id(edev, id);
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int ret = 0;
  if (is_extcon_changed(edev, index, attached)) {
    // Worked out apart and stored at the end, so a refused change leaves the state and the
    // properties as they were.
    u32 new_state = attached ? edev->state | (1u << index) : edev->state & ~(1u << index);
    if (edev->mutually_exclusive) {
      // The masks are sets of cable positions, not ids, and a 0 ends their list. With mask 0x3 and
      // cable 0 attached, attaching cable 1 gives new_state 0x3, which has two bits of the mask
      // and so fails with -EPERM.
      for (const u32 *mask = edev->mutually_exclusive; *mask; mask++)
        if (__builtin_popcount(*mask & new_state) > 1) ret = -EPERM;
    }
    if (!ret) {
      if (!attached) {
        // A detached cable keeps no property values; its capabilities stay.
        struct extcon_cable_record *cable = &edev->cables[index];
        u8 type = extcon_cable_table[id].type;
        // The tests are independent, so a cable of two types, such as DP, has both sets of values
        // cleared.
        if (type & T_USB) memset(cable->usb_propval, 0, sizeof(cable->usb_propval));
        if (type & T_CHG) memset(cable->chg_propval, 0, sizeof(cable->chg_propval));
        if (type & T_JACK) memset(cable->jack_propval, 0, sizeof(cable->jack_propval));
        if (type & T_DISP) memset(cable->disp_propval, 0, sizeof(cable->disp_propval));
      }
      edev->state = new_state;
    }
  }
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// Listeners hear nothing of this until extcon_sync is called. Properties can be set in between, so
// that listeners find state and properties already in step.
int extcon_set_state(struct extcon_device *edev, unsigned int id, bool state) {
  if (!edev) return -EINVAL;
  return extcon_state_set_core(edev, id, state);
}

// "KEY=value" of the text, without its last newline, cut at ENV_TEXT bytes.
static void env_text(char *out, const char *key, char *text) {
  size_t len = strlen(text);
  // Newlines inside the text remain, so STATE for several cables spans several lines.
  if (len && text[len - 1] == '\n') text[len - 1] = 0;
  snprintf(out, ENV_TEXT, "%s=%s", key, text);
}

// Announces the cable's present state whether it changed or not: first to the cable's own chain,
// then to the device-wide one, then to user space as a uevent.
int extcon_sync(struct extcon_device *edev, unsigned int id) {
  if (!edev) return -EINVAL;
  int index = find_cable_index_by_id(edev, id);
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int state = is_extcon_attached(edev, index);
  spin_unlock_irqrestore(&edev->lock, flags);
  // Callbacks get the state as the event value and the device as data. They run without
  // edev->lock, so they can call extcon_get_state or extcon_get_property, which take it.
  raw_notifier_call_chain(&edev->nh[index], state, edev);
  raw_notifier_call_chain(&edev->nh_all, state, edev);

  spin_lock_irqsave(&edev->lock, flags);
  // GFP_ATOMIC because the spinlock is held with interrupts off. A whole page is needed since
  // sysfs_emit expects a page-aligned buffer.
  char *page = (char *)__get_free_page(GFP_ATOMIC);
  if (!page) {
    spin_unlock_irqrestore(&edev->lock, flags);
    dev_err(&edev->dev, "out of memory in extcon_set_state\n");
    // User space still learns that something changed, though without NAME and STATE.
    kobject_uevent(&edev->dev.kobj, KOBJ_CHANGE);
    return -ENOMEM;
  }
  char name_buf[ENV_TEXT], state_buf[ENV_TEXT];
  char *envp[3];
  int n = 0;
  int length = name_show(&edev->dev, nullptr, page);
  if (length > 0) {
    env_text(name_buf, "NAME", page);
    envp[n++] = name_buf;
  }
  // The page is used a second time, which works because env_text has already copied the name into
  // name_buf.
  length = state_show(&edev->dev, nullptr, page);
  if (length > 0) {
    env_text(state_buf, "STATE", page);
    envp[n++] = state_buf;
  }
  envp[n] = nullptr;
  spin_unlock_irqrestore(&edev->lock, flags);
  // Sent after the unlock, as sending an event may sleep.
  kobject_uevent_env(&edev->dev.kobj, KOBJ_CHANGE, envp);
  free_page((unsigned long)page);
  return 0;
}

// An unchanged state returns 0 with no notifier call and no uevent, whereas extcon_sync announces
// regardless.
int extcon_set_state_sync(struct extcon_device *edev, unsigned int id, bool state) {
  if (!edev) return -EINVAL;
  int index = find_cable_index_by_id(edev, id);
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  bool changed = is_extcon_changed(edev, index, state);
  spin_unlock_irqrestore(&edev->lock, flags);
  if (!changed) return 0;
  int ret = extcon_state_set_core(edev, id, state);
  // A change refused with -EPERM is not announced. An error can also come from extcon_sync itself,
  // and by then the new state is in force.
  if (!ret) ret = extcon_sync(edev, id);
  return ret;
}

int extcon_get_property(struct extcon_device *edev, unsigned int id, unsigned int prop,
                        union extcon_property_value *prop_val) {
  if (!prop_val) return -EINVAL;
  // Cleared first, so the caller reads 0 after a later error as well as for a detached cable.
  prop_val->intval = 0;
  int index = check_property(edev, id, prop);
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  unsigned long *bits;
  unsigned int bit;
  struct extcon_cable_record *cable = &edev->cables[index];
  union extcon_property_value *slot = property_slot(cable, prop, &bits, &bit);
  int ret = 0;
  // -EPERM means that the property was not declared with extcon_set_property_capability. A
  // detached cable is no error: the call returns 0 and leaves the cleared value.
  if (!(*bits & (1ul << bit)))
    ret = -EPERM;
  else if (is_extcon_attached(edev, index))
    *prop_val = *slot;
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// The value is stored for a detached cable too, but extcon_get_property does not show it until the
// cable is attached. A detach clears it, so it has to be set again for the next attachment.
int extcon_set_property(struct extcon_device *edev, unsigned int id, unsigned int prop,
                        union extcon_property_value prop_val) {
  int index = check_property(edev, id, prop);
  if (index < 0) return index;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  unsigned long *bits;
  unsigned int bit;
  union extcon_property_value *slot = property_slot(&edev->cables[index], prop, &bits, &bit);
  int ret = 0;
  if (!(*bits & (1ul << bit)))
    ret = -EPERM;
  else
    *slot = prop_val;
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// The announcement carries the cable's state, not the property, so listeners have to ask for the
// new value.
int extcon_set_property_sync(struct extcon_device *edev, unsigned int id, unsigned int prop,
                             union extcon_property_value prop_val) {
  int ret = extcon_set_property(edev, id, prop, prop_val);
  return ret ? ret : extcon_sync(edev, id);
}

// Gives 1 or 0 for a property that fits the cable; one of the wrong type gives -EINVAL rather than
// 0.
int extcon_get_property_capability(struct extcon_device *edev, unsigned int id, unsigned int prop) {
  int index = check_property(edev, id, prop);
  if (index < 0) return index;
  unsigned long *bits;
  unsigned int bit;
  property_slot(&edev->cables[index], prop, &bits, &bit);
  return !!(*bits & (1ul << bit));
}

// Comes after registration, which creates the cable records, and before the first
// extcon_set_property for prop. No call takes a capability back; it lasts as long as the records.
int extcon_set_property_capability(struct extcon_device *edev, unsigned int id, unsigned int prop) {
  int index = check_property(edev, id, prop);
  if (index < 0) return index;
  unsigned long *bits;
  unsigned int bit;
  property_slot(&edev->cables[index], prop, &bits, &bit);
  *bits |= 1ul << bit;
  return 0;
}

// ---- lookups and notifiers ------------------------------------------------------------------------

struct extcon_device *extcon_get_extcon_dev(const char *extcon_name) {
  // A null name gives an error pointer, while a name that is not found gives null, so callers have
  // to test for both.
  if (!extcon_name) return (struct extcon_device *)ERR_PTR(-EINVAL);
  struct extcon_device *sd, *found = nullptr;
  mutex_lock(&extcon_dev_list_lock);
  list_for_each_entry(sd, &extcon_dev_list, entry) {
    // For a device with a parent, name is the parent's name and not extconN. Two devices below one
    // parent share it, and the one registered last is found, since list_add puts it in front.
    if (!strcmp(sd->name, extcon_name)) {
      found = sd;
      break;
    }
  }
  mutex_unlock(&extcon_dev_list_lock);
  return found;
}

const char *extcon_get_edev_name(struct extcon_device *edev) { return edev ? edev->name : nullptr; }

// Devices are found by name only: no firmware description names extcon providers here.
struct extcon_device *extcon_find_edev_by_node(struct fwnode_handle *node) {
  return (struct extcon_device *)ERR_PTR(-ENOSYS);
}

struct extcon_device *extcon_get_edev_by_phandle(struct device *dev, int index) {
  return (struct extcon_device *)ERR_PTR(-ENOSYS);
}

// The chain belongs to one cable, so nb is called when that id is synced. nb itself is linked in,
// so it must stay in memory until it is unregistered and cannot sit on two chains at once.
int extcon_register_notifier(struct extcon_device *edev, unsigned int id, struct notifier_block *nb) {
  if (!edev || !nb) return -EINVAL;
  int idx = find_cable_index_by_id(edev, id);
  if (idx < 0) return idx;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int ret = raw_notifier_chain_register(&edev->nh[idx], nb);
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// id must be the one used to register, since another cable's chain does not hold nb.
int extcon_unregister_notifier(struct extcon_device *edev, unsigned int id, struct notifier_block *nb) {
  if (!edev || !nb) return -EINVAL;
  int idx = find_cable_index_by_id(edev, id);
  if (idx < 0) return idx;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int ret = raw_notifier_chain_unregister(&edev->nh[idx], nb);
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// nb is called for syncs of any cable on the device, and its arguments do not say which cable it
// was. The device must be registered already, because that sets up the lock and this chain.
int extcon_register_notifier_all(struct extcon_device *edev, struct notifier_block *nb) {
  if (!edev || !nb) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int ret = raw_notifier_chain_register(&edev->nh_all, nb);
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

int extcon_unregister_notifier_all(struct extcon_device *edev, struct notifier_block *nb) {
  if (!edev || !nb) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&edev->lock, flags);
  int ret = raw_notifier_chain_unregister(&edev->nh_all, nb);
  spin_unlock_irqrestore(&edev->lock, flags);
  return ret;
}

// ---- allocation and registration ------------------------------------------------------------------

struct extcon_device *extcon_dev_allocate_core(const unsigned int *supported_cable) {
  // The list is kept by pointer, so it must live as long as the device. It has to end with
  // EXTCON_NONE, by which extcon_dev_register counts it.
  if (!supported_cable) return (struct extcon_device *)ERR_PTR(-EINVAL);
  // Zeroing matters for failed registrations: extcon_free_parts hands pointers that were not yet
  // filled in to kfree.
  struct extcon_device *edev = (struct extcon_device *)kzalloc(sizeof(*edev), GFP_KERNEL);
  if (!edev) return (struct extcon_device *)ERR_PTR(-ENOMEM);
  edev->max_supported = 0;
  edev->supported_cable = supported_cable;
  return edev;
}

// Frees the record alone; a registered device has to go through extcon_dev_unregister first.
void extcon_dev_free(struct extcon_device *edev) { kfree(edev); }

// Empty because the device is embedded in the extcon_device, which extcon_dev_free frees
// separately. This is why edev can still be used after the last put_device.
static void dummy_sysfs_dev_release(struct device *dev) {}

static int extcon_class_setup(void) {
  // Registration calls this as well as the init hook, and the class must be created just once.
  if (extcon_class) return 0;
  struct device_class *cls = class_create(nullptr, "extcon");
  if (IS_ERR(cls)) return PTR_ERR(cls);
  cls->device_groups = extcon_groups;
  extcon_class = cls;
  return 0;
}

// The class is there from the filesystem init level on, before any
// provider registers.
static int extcon_class_init(void) { return extcon_class_setup(); }
fs_initcall(extcon_class_init);

// Frees what registration made beside the device record.
static void extcon_free_parts(struct extcon_device *edev) {
  // The device must be out of sysfs, or not yet in it, since the attribute groups it would read
  // are freed here. Pointers are cleared along the way, so a second call finds nothing to free.
  kfree(edev->nh);
  edev->nh = nullptr;
  if (edev->d_attrs_muex) {
    // The array has one zeroed element more than there are masks, so a null name ends the loop,
    // even when extcon_add_muex stopped halfway.
    for (int i = 0; edev->d_attrs_muex[i].attr.name; i++) kfree(edev->d_attrs_muex[i].attr.name);
  }
  kfree(edev->d_attrs_muex);
  kfree(edev->attrs_muex);
  edev->d_attrs_muex = nullptr;
  edev->attrs_muex = nullptr;
  if (edev->cables) {
    // The group names were allocated one by one and have to go before the array that points to
    // them.
    for (int i = 0; i < edev->max_supported; i++) kfree(edev->cables[i].attr_g.name);
  }
  kfree(edev->extcon_dev_type_groups);
  kfree(edev->cables);
  edev->extcon_dev_type_groups = nullptr;
  edev->cables = nullptr;
}

// Shows the masks as file names: a file is called after its mask, such as 0x3, and has mode 0 and
// nothing to read. On failure the partial result stays for extcon_free_parts, which the caller
// runs.
static int extcon_add_muex(struct extcon_device *edev) {
  int n = 0;
  while (edev->mutually_exclusive[n]) n++;
  edev->d_attrs_muex = (struct device_attribute_file *)kcalloc(n + 1, sizeof(*edev->d_attrs_muex), GFP_KERNEL);
  edev->attrs_muex = (struct sysfs_attribute **)kcalloc(n + 1, sizeof(*edev->attrs_muex), GFP_KERNEL);
  if (!edev->d_attrs_muex || !edev->attrs_muex) return -ENOMEM;
  for (int i = 0; i < n; i++) {
    char *name = kasprintf(GFP_KERNEL, "0x%x", edev->mutually_exclusive[i]);
    if (!name) return -ENOMEM;
    edev->d_attrs_muex[i].attr.name = name;
    edev->d_attrs_muex[i].attr.mode = 0;
    edev->attrs_muex[i] = &edev->d_attrs_muex[i].attr;
  }
  edev->attr_g_muex.name = "mutually_exclusive";
  edev->attr_g_muex.attrs = edev->attrs_muex;
  return 0;
}

// Prepares what the sysfs files need, adds the device and then lists it for lookup. The parent and
// mutually_exclusive are read here, so they have to be set before. Errors before device_initialize
// return directly; later ones go through err_put, as a reference exists by then.
int extcon_dev_register(struct extcon_device *edev) {
  int ret = extcon_class_setup();
  if (ret) return ret;
  if (!edev || !edev->supported_cable) return -EINVAL;
  int count = 0;
  while (edev->supported_cable[count] != EXTCON_NONE) {
    // 32 cables pass, while a 33rd makes count 33 and fails. This also bounds the walk through a
    // list that lacks its end mark.
    if (++count > MAX_CABLES) {
      dev_err(&edev->dev, "exceed the maximum number of supported cables\n");
      return -EINVAL;
    }
  }
  edev->max_supported = count;
  edev->dev.class_ = extcon_class;
  edev->dev.release = dummy_sysfs_dev_release;
  // Without a parent the device must already have a name of its own, because extconN is assigned
  // further down.
  edev->name = dev_name(edev->dev.parent ? edev->dev.parent : &edev->dev);
  if (!edev->name || !*edev->name) {
    dev_err(&edev->dev, "extcon device name is null\n");
    return -EINVAL;
  }
  unsigned long no = __atomic_fetch_add(&extcon_edev_no, 1, __ATOMIC_RELAXED);
  device_initialize(&edev->dev);
  ret = dev_set_name(&edev->dev, "extcon%lu", no);
  if (ret) goto err_put;

  // A device with an empty list gets no cable groups and no per-cable chains.
  if (count) {
    edev->cables = (struct extcon_cable_record *)kcalloc(count, sizeof(*edev->cables), GFP_KERNEL);
    if (!edev->cables) {
      ret = -ENOMEM;
      goto err_put;
    }
    for (int i = 0; i < count; i++) {
      struct extcon_cable_record *cable = &edev->cables[i];
      cable->edev = edev;
      cable->cable_index = i;
      char *name = kasprintf(GFP_KERNEL, "cable.%d", i);
      if (!name) {
        ret = -ENOMEM;
        goto err_put;
      }
      cable->attr_g.name = name;
      cable->attr_name = {{"name", 0444}, cable_name_show, nullptr};
      cable->attr_state = {{"state", 0444}, cable_state_show, nullptr};
      cable->attrs[0] = &cable->attr_name.attr;
      cable->attrs[1] = &cable->attr_state.attr;
      cable->attrs[2] = nullptr;
      cable->attr_g.attrs = cable->attrs;
    }
    if (edev->mutually_exclusive && edev->mutually_exclusive[0]) {
      ret = extcon_add_muex(edev);
      if (ret) goto err_put;
    }
    // With 3 cables and some masks, groups is 4, and the array gets a fifth element as the null
    // that ends it.
    int groups = count + (edev->attrs_muex ? 1 : 0);
    edev->extcon_dev_type_groups =
        (const struct sysfs_attribute_group **)kcalloc(groups + 1, sizeof(*edev->extcon_dev_type_groups), GFP_KERNEL);
    if (!edev->extcon_dev_type_groups) {
      ret = -ENOMEM;
      goto err_put;
    }
    for (int i = 0; i < count; i++) edev->extcon_dev_type_groups[i] = &edev->cables[i].attr_g;
    if (edev->attrs_muex) edev->extcon_dev_type_groups[count] = &edev->attr_g_muex;
    // Must be in place before device_add, which creates the files from it.
    edev->dev.groups = edev->extcon_dev_type_groups;
    edev->nh = (struct raw_notifier_head *)kcalloc(count, sizeof(*edev->nh), GFP_KERNEL);
    if (!edev->nh) {
      ret = -ENOMEM;
      goto err_put;
    }
    for (int i = 0; i < count; i++) raw_notifier_head_init(&edev->nh[i]);
  }
  // Lock, device-wide chain and driver data come before device_add, because the files can be read
  // as soon as they exist.
  spin_lock_init(&edev->lock);
  raw_notifier_head_init(&edev->nh_all);
  dev_set_drvdata(&edev->dev, edev);
  edev->state = 0;
  ret = device_add(&edev->dev);
  if (ret) goto err_put;
  mutex_lock(&extcon_dev_list_lock);
  // Added last, so that a lookup by name finds devices whose registration has succeeded.
  list_add(&edev->entry, &extcon_dev_list);
  mutex_unlock(&extcon_dev_list_lock);
  return 0;

err_put:
  // The release function is empty, so edev survives this and its parts can be freed next. The
  // record itself remains the caller's.
  put_device(&edev->dev);
  extcon_free_parts(edev);
  return ret;
}

void extcon_dev_unregister(struct extcon_device *edev) {
  if (!edev) return;
  mutex_lock(&extcon_dev_list_lock);
  // Taken off first, so that no new lookup finds a device that is being dismantled.
  list_del(&edev->entry);
  mutex_unlock(&extcon_dev_list_lock);
  if (!get_device(&edev->dev)) {
    dev_err(&edev->dev, "Failed to unregister extcon_dev (%s)\n", edev->name);
    return;
  }
  device_unregister(&edev->dev);
  // Comes after device_unregister, which needs the groups to remove the files. The extra reference
  // from get_device is held until the parts are gone.
  extcon_free_parts(edev);
  put_device(&edev->dev);
}

// ---- managed forms --------------------------------------------------------------------------------

static int devm_extcon_dev_match(struct device *dev, void *res, void *data) {
  return *(struct extcon_device **)res == data;
}

static void devm_extcon_dev_release(struct device *dev, void *res) { extcon_dev_free(*(struct extcon_device **)res); }

static void devm_extcon_dev_unreg(struct device *dev, void *res) {
  extcon_dev_unregister(*(struct extcon_device **)res);
}

// dev becomes the parent, and so its name is the one used for lookup. The devres record is
// allocated first, so that when it fails there is no extcon device to undo.
struct extcon_device *devm_extcon_dev_allocate(struct device *dev, const unsigned int *supported_cable) {
  struct extcon_device **ptr =
      (struct extcon_device **)devres_alloc(devm_extcon_dev_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return (struct extcon_device *)ERR_PTR(-ENOMEM);
  struct extcon_device *edev = extcon_dev_allocate_core(supported_cable);
  if (IS_ERR(edev)) {
    devres_free(ptr);
    return edev;
  }
  edev->dev.parent = dev;
  *ptr = edev;
  devres_add(dev, ptr);
  return edev;
}

// Frees edev at once and warns if dev has no such allocation. A managed registration must be ended
// before, or its record would still point to edev.
void devm_extcon_dev_free(struct device *dev, struct extcon_device *edev) {
  WARN_ON(devres_release(dev, devm_extcon_dev_release, devm_extcon_dev_match, edev));
}

// Comes after devm_extcon_dev_allocate on the same dev: devres undoes the newest record first, so
// the device is unregistered before its memory is freed.
int devm_extcon_dev_register(struct device *dev, struct extcon_device *edev) {
  struct extcon_device **ptr =
      (struct extcon_device **)devres_alloc(devm_extcon_dev_unreg, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = extcon_dev_register(edev);
  if (ret) {
    // The record is not on a list yet, so this frees it without running devm_extcon_dev_unreg on a
    // device that did not get registered.
    devres_free(ptr);
    return ret;
  }
  *ptr = edev;
  devres_add(dev, ptr);
  return 0;
}

// Ends the registration ahead of the unwind; the allocation has a record of its own and stays
// managed.
void devm_extcon_dev_unregister(struct device *dev, struct extcon_device *edev) {
  WARN_ON(devres_release(dev, devm_extcon_dev_unreg, devm_extcon_dev_match, edev));
}

// Keeps the arguments of one registration, since undoing it needs the same chain and the same nb.
// id has no meaning while all is true.
struct extcon_notifier_res {
  struct extcon_device *edev;
  unsigned int id;
  bool all;
  struct notifier_block *nb;
};

static void devm_extcon_notifier_release(struct device *dev, void *res) {
  struct extcon_notifier_res *r = (struct extcon_notifier_res *)res;
  if (r->all)
    extcon_unregister_notifier_all(r->edev, r->nb);
  else
    extcon_unregister_notifier(r->edev, r->id, r->nb);
}

static int devm_extcon_notifier_match(struct device *dev, void *res, void *data) {
  struct extcon_notifier_res *r = (struct extcon_notifier_res *)res, *want = (struct extcon_notifier_res *)data;
  // id counts for per-cable registrations alone; a device-wide one is known by edev, nb and the
  // flag.
  return r->edev == want->edev && r->nb == want->nb && r->all == want->all && (r->all || r->id == want->id);
}

// dev is the device whose unwind ends the registration; nothing ties it to the parent of edev. The
// record is allocated before the chain is touched, so on -ENOMEM there is nothing to unregister.
static int devm_notifier_add(struct device *dev, struct extcon_device *edev, unsigned int id, bool all,
                             struct notifier_block *nb) {
  struct extcon_notifier_res *r =
      (struct extcon_notifier_res *)devres_alloc(devm_extcon_notifier_release, sizeof(*r), GFP_KERNEL);
  if (!r) return -ENOMEM;
  int ret = all ? extcon_register_notifier_all(edev, nb) : extcon_register_notifier(edev, id, nb);
  if (ret) {
    devres_free(r);
    return ret;
  }
  *r = {edev, id, all, nb};
  devres_add(dev, r);
  return 0;
}

int devm_extcon_register_notifier(struct device *dev, struct extcon_device *edev, unsigned int id,
                                  struct notifier_block *nb) {
  return devm_notifier_add(dev, edev, id, false, nb);
}

void devm_extcon_unregister_notifier(struct device *dev, struct extcon_device *edev, unsigned int id,
                                     struct notifier_block *nb) {
  // A search key on the stack, needed just while devres_release looks for a record with equal
  // fields.
  struct extcon_notifier_res want = {edev, id, false, nb};
  WARN_ON(devres_release(dev, devm_extcon_notifier_release, devm_extcon_notifier_match, &want));
}

int devm_extcon_register_notifier_all(struct device *dev, struct extcon_device *edev, struct notifier_block *nb) {
  // The 0 stands in the place of a cable id and is ignored because all is true.
  return devm_notifier_add(dev, edev, 0, true, nb);
}

// Finds device-wide registrations alone: if nb was registered for a single cable, nothing matches
// and the warning appears.
void devm_extcon_unregister_notifier_all(struct device *dev, struct extcon_device *edev, struct notifier_block *nb) {
  struct extcon_notifier_res want = {edev, 0, true, nb};
  WARN_ON(devres_release(dev, devm_extcon_notifier_release, devm_extcon_notifier_match, &want));
}
