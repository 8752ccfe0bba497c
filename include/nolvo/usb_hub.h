// The hub driver's records: a bound hub, its ports (devices of kind
// "usb_port") and the transaction translator of a high-speed hub, with
// the calls the core, the controller drivers and the device files use.
#pragma once

#include "nolvo/usb_hcd.h"

#define USB_MAXCHILDREN_SS 15
#define USB_HUB_MAX_DEPTH 6

// Hub descriptor (type 0x29, or 0x2a for a SuperSpeed hub).
struct usb_hub_descriptor {
  u8 bDescLength;
  u8 bDescriptorType;
  u8 bNbrPorts;
  u16 wHubCharacteristics;
  u8 bPwrOn2PwrGood;
  u8 bHubContrCurrent;
  union {
    struct {
      u8 DeviceRemovable[(USB_MAXCHILDREN + 1 + 7) / 8];
      u8 PortPwrCtrlMask[(USB_MAXCHILDREN + 1 + 7) / 8];
    } __packed hs;
    struct {
      u8 bHubHdrDecLat;
      u16 wHubDelay;
      u16 DeviceRemovable;
    } __packed ss;
  } __packed u;
} __packed;
static_assert(sizeof(usb_hub_descriptor) == 15);

#define USB_DT_HUB 0x29
#define USB_DT_SS_HUB 0x2a
#define HUB_CHAR_LPSM 0x0003
#define HUB_CHAR_NO_LPSM 0x0002
#define HUB_CHAR_COMPOUND 0x0004
#define HUB_CHAR_TTTT 0x0060
#define HUB_CHAR_PORTIND 0x0080

// Port status and change bits.
#define USB_PORT_STAT_CONNECTION 0x0001
#define USB_PORT_STAT_ENABLE 0x0002
#define USB_PORT_STAT_SUSPEND 0x0004
#define USB_PORT_STAT_OVERCURRENT 0x0008
#define USB_PORT_STAT_RESET 0x0010
#define USB_PORT_STAT_L1 0x0020
#define USB_PORT_STAT_POWER 0x0100
#define USB_PORT_STAT_LOW_SPEED 0x0200
#define USB_PORT_STAT_HIGH_SPEED 0x0400
#define USB_PORT_STAT_INDICATOR 0x1000
#define USB_SS_PORT_STAT_POWER 0x0200
#define USB_PORT_STAT_LINK_STATE 0x01e0
#define USB_SS_PORT_LS_POLLING 0x00e0
#define USB_SS_PORT_LS_SS_INACTIVE 0x00c0
#define USB_SS_PORT_LS_COMP_MOD 0x0140
#define USB_SS_PORT_LS_U0 0x0000
#define USB_PORT_STAT_C_CONNECTION 0x0001
#define USB_PORT_STAT_C_ENABLE 0x0002
#define USB_PORT_STAT_C_SUSPEND 0x0004
#define USB_PORT_STAT_C_OVERCURRENT 0x0008
#define USB_PORT_STAT_C_RESET 0x0010
#define USB_PORT_STAT_C_BH_RESET 0x0020
#define USB_PORT_STAT_C_LINK_STATE 0x0040
#define USB_PORT_STAT_C_CONFIG_ERROR 0x0080
// Hub status bits.
#define HUB_STATUS_LOCAL_POWER 0x0001
#define HUB_STATUS_OVERCURRENT 0x0002
#define HUB_CHANGE_LOCAL_POWER 0x0001
#define HUB_CHANGE_OVERCURRENT 0x0002

// Port features.
#define USB_PORT_FEAT_CONNECTION 0
#define USB_PORT_FEAT_ENABLE 1
#define USB_PORT_FEAT_SUSPEND 2
#define USB_PORT_FEAT_OVER_CURRENT 3
#define USB_PORT_FEAT_RESET 4
#define USB_PORT_FEAT_LINK_STATE 5
#define USB_PORT_FEAT_POWER 8
#define USB_PORT_FEAT_C_CONNECTION 16
#define USB_PORT_FEAT_C_ENABLE 17
#define USB_PORT_FEAT_C_SUSPEND 18
#define USB_PORT_FEAT_C_OVER_CURRENT 19
#define USB_PORT_FEAT_C_RESET 20
#define USB_PORT_FEAT_INDICATOR 22
#define USB_PORT_FEAT_C_PORT_LINK_STATE 25
#define USB_PORT_FEAT_C_PORT_CONFIG_ERROR 26
#define USB_PORT_FEAT_BH_PORT_RESET 28
#define USB_PORT_FEAT_C_BH_PORT_RESET 29
#define C_HUB_LOCAL_POWER 0
#define C_HUB_OVER_CURRENT 1

// Hub-class requests.
#define HUB_CLEAR_TT_BUFFER 8
#define HUB_SET_DEPTH 12
#define USB_RT_HUB (USB_TYPE_CLASS | USB_RECIP_DEVICE)
#define USB_RT_PORT (USB_TYPE_CLASS | USB_RECIP_OTHER)

// Port connect types.
enum usb_port_connect_type : int {
  USB_PORT_CONNECT_TYPE_UNKNOWN = 0,
  USB_PORT_CONNECT_TYPE_HOT_PLUG = 1,
  USB_PORT_CONNECT_TYPE_HARD_WIRED = 2,
  USB_PORT_NOT_USED = 3,
};
// Port quirks.
#define USB_PORT_QUIRK_OLD_SCHEME (1u << 0)
#define USB_PORT_QUIRK_FAST_ENUM (1u << 1)
// Removable states of a device.
enum : int { USB_DEVICE_REMOVABLE_UNKNOWN = 0, USB_DEVICE_REMOVABLE = 1, USB_DEVICE_FIXED = 2 };

// The transaction translator of a high-speed hub.
struct usb_tt {
  struct usb_device *hub;
  int multi;
  unsigned int think_time;
  void *hcpriv;
  spinlock_t lock;
  struct list_head clear_list;
  struct work_item clear_work;
};

// One pending Clear-TT-Buffer request.
struct usb_tt_clear {
  struct list_head clear_list;
  unsigned int tt;
  u16 devinfo;
  struct usb_hcd *hcd;
  struct usb_endpoint_entry *ep;
};

struct usb_port {
  struct device dev;
  struct usb_device *child;
  struct usb_port *peer;
  void *req;  // the power-management request record (released at once on hubs that switch port power)
  void *port_owner;
  int connect_type;
  u32 location;
  u32 quirks;
  unsigned int over_current_count;
  u8 portnum;
  unsigned is_superspeed : 1;
  unsigned usb3_lpm_u1_permit : 1;
  unsigned usb3_lpm_u2_permit : 1;
  struct mutex status_lock;
};
extern const struct device_type usb_port_device_type;
extern struct device_driver usb_port_driver;  // bound to every port device
static inline struct usb_port *to_usb_port(struct device *d) { return container_of(d, struct usb_port, dev); }

struct usb_hub {
  struct device *intfdev;
  struct usb_device *hdev;
  int kref;
  struct urb *urb;
  u8 (*buffer)[8];
  union {
    struct {
      u16 wHubStatus, wHubChange;
    } hub;
    struct {
      u16 wPortStatus, wPortChange;
      u32 dwExtPortStatus;
    } port;
  } *status;
  struct mutex status_mutex;
  int error;
  int nerrors;
  unsigned long event_bits[1];
  unsigned long change_bits[1];
  unsigned long removed_bits[1];
  unsigned long wakeup_bits[1];
  unsigned long power_bits[1];
  unsigned long child_usage_bits[1];
  unsigned long warm_reset_bits[1];
  struct usb_hub_descriptor *descriptor;
  struct usb_tt tt;
  unsigned int mA_per_port;
  unsigned limited_power : 1;
  unsigned quiescing : 1;
  unsigned disconnected : 1;
  unsigned in_reset : 1;
  unsigned quirk_disable_autosuspend : 1;
  unsigned quirk_check_port_auto_suspend : 1;
  unsigned has_indicators : 1;
  u8 indicator[USB_MAXCHILDREN];
  struct delayed_work_item leds;
  struct delayed_work_item init_work;
  struct work_item events;
  spinlock_t irq_urb_lock;
  struct wheel_timer irq_urb_retry;
  struct usb_port **ports;
};

struct usb_hub *usb_hub_to_struct_hub(struct usb_device *hdev);
struct usb_device *usb_hub_find_child(struct usb_device *hdev, int port1);
int usb_hub_claim_port(struct usb_device *hdev, unsigned int port1, void *owner);
int usb_hub_release_port(struct usb_device *hdev, unsigned int port1, void *owner);
void usb_hub_release_all_ports(struct usb_device *hdev, void *owner);
int usb_hub_create_port_device(struct usb_hub *hub, int port1);
void usb_hub_remove_port_device(struct usb_hub *hub, int port1);
int usb_hub_set_port_power(struct usb_device *hdev, struct usb_hub *hub, int port1, bool set);
int usb_hub_clear_tt_buffer(struct urb *urb);
void usb_wakeup_notification(struct usb_device *hdev, unsigned int portnum);
int usb_queue_reset_device(struct usb_interface *iface);
int usb_authorize_device(struct usb_device *udev);
int usb_deauthorize_device(struct usb_device *udev);
int usb_remove_device(struct usb_device *udev);
void usb_port_disable(struct usb_device *udev);
void usb_ep0_reinit(struct usb_device *udev);
int usb_device_supports_lpm(struct usb_device *udev);
// The ACPI glue: whether a port's power is ACPI-managed, and switching it (index from 0).
bool usb_acpi_power_manageable(struct usb_device *hdev, int index);
int usb_acpi_set_power_state(struct usb_device *hdev, int index, bool enable);
int usb_hub_init(void);
void usb_hub_cleanup(void);
extern bool usbcore_old_scheme_first, usbcore_use_both_schemes, usbcore_blinkenlights;
extern int usbcore_initial_descriptor_timeout;
extern struct mutex usb_port_peer_mutex;
