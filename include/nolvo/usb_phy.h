// USB transceivers: a registry looked up by type, with references on the
// provider, managed variants and the charger model (type, state, current
// limits) announced to a notifier chain and as uevents.
#pragma once

#include "nolvo/device.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/workqueue.h"

struct extcon_device;

enum usb_phy_type : int { USB_PHY_TYPE_UNDEFINED = 0, USB_PHY_TYPE_USB2 = 1, USB_PHY_TYPE_USB3 = 2 };

enum usb_charger_type : int { UNKNOWN_TYPE = 0, SDP_TYPE = 1, DCP_TYPE = 2, CDP_TYPE = 3, ACA_TYPE = 4 };

enum usb_charger_state : int { USB_CHARGER_DEFAULT = 0, USB_CHARGER_PRESENT = 1, USB_CHARGER_ABSENT = 2 };

struct usb_charger_current {
  unsigned int sdp_min, sdp_max;
  unsigned int dcp_min, dcp_max;
  unsigned int cdp_min, cdp_max;
  unsigned int aca_min, aca_max;
};

#define DEFAULT_SDP_CUR_MIN 2
#define DEFAULT_SDP_CUR_MAX 500
#define DEFAULT_SDP_CUR_MAX_SS 900
#define DEFAULT_DCP_CUR_MIN 500
#define DEFAULT_DCP_CUR_MAX 5000
#define DEFAULT_CDP_CUR_MIN 1500
#define DEFAULT_CDP_CUR_MAX 5000
#define DEFAULT_ACA_CUR_MIN 1500
#define DEFAULT_ACA_CUR_MAX 5000

struct usb_transceiver {
  struct device *dev;
  const char *label;
  unsigned int flags;
  int type;  // enum usb_phy_type
  int last_event;
  struct notifier_block type_nb;  // a callback: the driver detects chargers through the external connector
  struct extcon_device *edev;     // the connector read for the charger type
  int chg_type;                   // enum usb_charger_type
  int chg_state;                  // enum usb_charger_state
  struct usb_charger_current chg_cur;
  struct work_item chg_work;
  struct atomic_notifier_head notifier;
  int (*charger_detect)(struct usb_transceiver *x);  // returns an enum usb_charger_type
  struct list_head head;
  struct module *owner;
  // Told by the hub driver when a device on a root port of the controller
  // comes (after it registered) and goes (before it is disconnected), with
  // the device's speed (enum usb_device_speed); either may be null.
  int (*notify_connect)(struct usb_transceiver *x, int speed);
  int (*notify_disconnect)(struct usb_transceiver *x, int speed);
};

static inline int usb_phy_notify_connect(struct usb_transceiver *x, int speed) {
  return x && x->notify_connect ? x->notify_connect(x, speed) : 0;
}
static inline int usb_phy_notify_disconnect(struct usb_transceiver *x, int speed) {
  return x && x->notify_disconnect ? x->notify_disconnect(x, speed) : 0;
}

int usb_add_phy(struct usb_transceiver *x, int type);
int usb_add_phy_dev(struct usb_transceiver *x);
void usb_remove_phy(struct usb_transceiver *x);
struct usb_transceiver *usb_get_phy(int type);
void usb_put_phy(struct usb_transceiver *x);
struct usb_transceiver *devm_usb_get_phy(struct device *dev, int type);
void devm_usb_put_phy(struct device *dev, struct usb_transceiver *x);
struct usb_transceiver *devm_usb_get_phy_by_phandle(struct device *dev, const char *phandle, u8 index);
struct usb_transceiver *devm_usb_get_phy_by_node(struct device *dev, void *node, struct notifier_block *nb);
void usb_phy_set_event(struct usb_transceiver *x, unsigned long event);
void usb_phy_set_charger_current(struct usb_transceiver *usb_phy, unsigned int mA);
void usb_phy_get_charger_current(struct usb_transceiver *usb_phy, unsigned int *min, unsigned int *max);
void usb_phy_set_charger_state(struct usb_transceiver *usb_phy, int state);
const char *usb_phy_type_string(int type);
