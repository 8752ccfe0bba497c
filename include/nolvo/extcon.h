// External connectors: a provider reports which cables are plugged into a
// port; consumers look the device up by name and follow changes through
// notifier chains.  Devices show as /sys/class/extcon/extconN.
#pragma once

#include "nolvo/device.h"
#include "nolvo/notifier.h"
#include "nolvo/spinlock.h"

// Cable ids.
inline constexpr unsigned int EXTCON_NONE = 0;
// Real ids start above 0 because EXTCON_NONE ends a cable list. They are sparse, so an id is not a
// cable index.
inline constexpr unsigned int EXTCON_USB = 1;
inline constexpr unsigned int EXTCON_USB_HOST = 2;
inline constexpr unsigned int EXTCON_CHG_USB_SDP = 5;
inline constexpr unsigned int EXTCON_CHG_USB_DCP = 6;
inline constexpr unsigned int EXTCON_CHG_USB_CDP = 7;
inline constexpr unsigned int EXTCON_CHG_USB_ACA = 8;
inline constexpr unsigned int EXTCON_JACK_HEADPHONE = 21;
inline constexpr unsigned int EXTCON_DISP_HDMI = 40;
inline constexpr unsigned int EXTCON_DISP_DP = 44;
inline constexpr unsigned int EXTCON_DOCK = 60;
inline constexpr unsigned int EXTCON_NUM = 63;

// Property ids.
inline constexpr unsigned int EXTCON_PROP_USB_VBUS = 0;
inline constexpr unsigned int EXTCON_PROP_USB_TYPEC_POLARITY = 1;
inline constexpr unsigned int EXTCON_PROP_USB_SS = 2;
// Property ids come in blocks of fifty: USB from 0, charger from 50, jack from 100, display from
// 150. Taking off the block's start gives the place within it, so 151 is display entry 1.
inline constexpr unsigned int EXTCON_PROP_CHG_MIN = 50;
inline constexpr unsigned int EXTCON_PROP_JACK_MIN = 100;
inline constexpr unsigned int EXTCON_PROP_DISP_HPD = 150;
inline constexpr unsigned int EXTCON_PROP_DISP_ROTATION = 151;

union extcon_property_value {
  int intval;
};

struct extcon_cable_record;

struct extcon_device {
  const char *name;
  // An id's position here is its cable index: in {EXTCON_USB, EXTCON_DISP_HDMI, EXTCON_NONE}, USB
  // is 0 and HDMI is 1.
  const unsigned int *supported_cable;  // ended by EXTCON_NONE
  // A mask names cables that must not be attached together: 0x3 bars indexes 0 and 1 from both
  // being present. A zero mask would bar nothing, which frees 0 to be the end mark.
  const u32 *mutually_exclusive;        // masks over cable indexes, ended by 0
  struct device dev;
  int max_supported;
  // Bits follow cable indexes, not ids; EXTCON_DOCK (60) would not fit in 32 bits as an id. The
  // masks above therefore apply directly: going from 0x1 to 0x3 leaves two bits under mask 0x3, a
  // conflict.
  u32 state;
  spinlock_t lock;
  // Raw chains do no locking of their own, so registration, removal and calls must be serialised
  // by their users.
  struct raw_notifier_head *nh;  // one per cable
  struct raw_notifier_head nh_all;
  struct extcon_cable_record *cables;
  const struct sysfs_attribute_group **extcon_dev_type_groups;
  struct sysfs_attribute_group attr_g_muex;
  struct sysfs_attribute **attrs_muex;
  struct device_attribute_file *d_attrs_muex;
  struct list_head entry;
};

struct extcon_device *extcon_dev_allocate_core(const unsigned int *supported_cable);
void extcon_dev_free(struct extcon_device *edev);
struct extcon_device *devm_extcon_dev_allocate(struct device *dev, const unsigned int *supported_cable);
void devm_extcon_dev_free(struct device *dev, struct extcon_device *edev);
// Allocation takes only the cable list, so other settings such as mutually_exclusive belong
// between allocation and this call.
int extcon_dev_register(struct extcon_device *edev);
void extcon_dev_unregister(struct extcon_device *edev);
// Managed calls tie the undo step to dev's lifetime. Pair them with their managed counterparts, or
// the undo would run twice.
int devm_extcon_dev_register(struct device *dev, struct extcon_device *edev);
void devm_extcon_dev_unregister(struct device *dev, struct extcon_device *edev);
struct extcon_device *extcon_get_extcon_dev(const char *extcon_name);
const char *extcon_get_edev_name(struct extcon_device *edev);
struct extcon_device *extcon_find_edev_by_node(struct fwnode_handle *node);
struct extcon_device *extcon_get_edev_by_phandle(struct device *dev, int index);

int extcon_get_state(struct extcon_device *edev, unsigned int id);
int extcon_set_state(struct extcon_device *edev, unsigned int id, bool state);
int extcon_set_state_sync(struct extcon_device *edev, unsigned int id, bool state);
// Takes no state argument, so it works from what earlier set calls stored; a provider can update
// state and properties first, then announce them together.
int extcon_sync(struct extcon_device *edev, unsigned int id);
int extcon_get_property(struct extcon_device *edev, unsigned int id, unsigned int prop,
                        union extcon_property_value *prop_val);
int extcon_set_property(struct extcon_device *edev, unsigned int id, unsigned int prop,
                        union extcon_property_value prop_val);
int extcon_set_property_sync(struct extcon_device *edev, unsigned int id, unsigned int prop,
                             union extcon_property_value prop_val);
int extcon_get_property_capability(struct extcon_device *edev, unsigned int id, unsigned int prop);
int extcon_set_property_capability(struct extcon_device *edev, unsigned int id, unsigned int prop);

// Callbacks get the cable's new state (0 or 1) and the device.
int extcon_register_notifier(struct extcon_device *edev, unsigned int id, struct notifier_block *nb);
int extcon_unregister_notifier(struct extcon_device *edev, unsigned int id, struct notifier_block *nb);
// The callback's arguments carry no cable id, so a listener that needs to know which cable changed
// has to query the device.
int extcon_register_notifier_all(struct extcon_device *edev, struct notifier_block *nb);
int extcon_unregister_notifier_all(struct extcon_device *edev, struct notifier_block *nb);
int devm_extcon_register_notifier(struct device *dev, struct extcon_device *edev, unsigned int id,
                                  struct notifier_block *nb);
// Needs the same dev, edev, id and nb as the registration. The caller owns nb, which must stay
// valid while it is on the chain.
void devm_extcon_unregister_notifier(struct device *dev, struct extcon_device *edev, unsigned int id,
                                     struct notifier_block *nb);
int devm_extcon_register_notifier_all(struct device *dev, struct extcon_device *edev, struct notifier_block *nb);
void devm_extcon_unregister_notifier_all(struct device *dev, struct extcon_device *edev, struct notifier_block *nb);
