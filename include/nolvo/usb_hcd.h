// Host controllers: the bus record, the controller instance with the bus at
// its head, the table of operations a controller driver fills, and the URB
// path and root-hub emulation calls controller drivers use.
#pragma once

#include "nolvo/idr.h"
#include "nolvo/interrupt.h"
#include "nolvo/rwsem.h"
#include "nolvo/softirq.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"

struct usb_transceiver;
struct usb_phy_roothub;
struct dma_block_pool;
struct gen_pool;
struct platform_device;

struct usb_mon_operations {
  void (*urb_submit)(struct usb_bus *bus, struct urb *urb);
  void (*urb_submit_error)(struct usb_bus *bus, struct urb *urb, int err);
  void (*urb_complete)(struct usb_bus *bus, struct urb *urb, int status);
};

struct usb_bus {
  struct device *controller;
  struct device *sysdev;
  int busnum;
  const char *bus_name;
  u8 uses_pio_for_control;
  u8 otg_port;
  unsigned is_b_host : 1;
  unsigned b_hnp_enable : 1;
  unsigned no_stop_on_short : 1;
  unsigned no_sg_constraint : 1;
  unsigned int sg_tablesize;
  int devnum_next;
  struct mutex devnum_next_mutex;
  unsigned long devmap[128 / (8 * sizeof(unsigned long))];
  struct usb_device *root_hub;
  struct usb_bus *hs_companion;
  int bandwidth_allocated;
  int bandwidth_int_reqs;
  int bandwidth_isoc_reqs;
  unsigned int resuming_ports;
  const struct usb_mon_operations *mon;
  int monitored;
};

struct giveback_queue {
  bool running;
  bool high_prio;
  spinlock_t lock;
  struct list_head head;
  struct tasklet bh;
  struct usb_endpoint_entry *completing_ep;
};

struct usb_host_driver_ops;

// Flag bits of usb_hcd.flags.
#define HCD_FLAG_HW_ACCESSIBLE 0
#define HCD_FLAG_POLL_RH 2
#define HCD_FLAG_POLL_PENDING 3
#define HCD_FLAG_WAKEUP_PENDING 4
#define HCD_FLAG_RH_RUNNING 5
#define HCD_FLAG_DEAD 6
#define HCD_FLAG_INTF_AUTHORIZED 7
#define HCD_FLAG_DEFER_RH_REGISTER 8

// Controller states.
#define HC_STATE_HALT 0
#define HC_STATE_RUNNING 0x1
#define HC_STATE_QUIESCING 0x85
#define HC_IS_RUNNING(state) ((state) & HC_STATE_RUNNING)

// Device authorisation policies.
#define USB_DEVICE_AUTHORIZE_NONE 0
#define USB_DEVICE_AUTHORIZE_ALL 1
#define USB_DEVICE_AUTHORIZE_INTERNAL 2

struct usb_hcd {
  struct usb_bus self;
  int kref;
  const char *product_desc;
  int speed;
  char irq_descr[24];
  struct wheel_timer rh_timer;
  struct urb *status_urb;
  struct work_item died_work;
  const struct usb_host_driver_ops *driver;
  struct usb_transceiver *usb_phy;
  struct usb_phy_roothub *phy_roothub;
  unsigned long flags;
  int dev_policy;
  unsigned rh_registered : 1;
  unsigned rh_pollable : 1;
  unsigned msix_enabled : 1;
  unsigned msi_enabled : 1;
  unsigned skip_phy_initialization : 1;
  unsigned uses_new_polling : 1;
  unsigned wireless : 1;
  unsigned has_tt : 1;
  unsigned amd_resume_bug : 1;
  unsigned can_do_streams : 1;
  unsigned tpl_support : 1;
  unsigned cant_recv_wakeups : 1;
  unsigned int irq;
  void *regs;
  u64 rsrc_start;
  u64 rsrc_len;
  unsigned int power_budget;
  struct giveback_queue high_prio_bh;
  struct giveback_queue low_prio_bh;
  struct mutex *address0_mutex;
  struct mutex *bandwidth_mutex;
  struct usb_hcd *shared_hcd;
  struct usb_hcd *primary_hcd;
  struct dma_block_pool *pool[4];
  int state;
  struct gen_pool *localmem_pool;
  unsigned long hcd_priv[] __aligned(8);
};

static inline struct usb_hcd *bus_to_hcd(struct usb_bus *bus) { return container_of(bus, struct usb_hcd, self); }
static inline struct usb_bus *hcd_to_bus(struct usb_hcd *hcd) { return &hcd->self; }
static inline void *hcd_priv(struct usb_hcd *hcd) { return hcd->hcd_priv; }
static inline bool hcd_flag(const struct usb_hcd *hcd, int bit) { return (READ_ONCE(hcd->flags) >> bit) & 1; }

// Driver flags (slot 4).
#define HCD_MEMORY 0x0001
#define HCD_DMA 0x0002
#define HCD_SHARED 0x0004
#define HCD_USB11 0x0010
#define HCD_USB2 0x0020
#define HCD_USB25 0x0030
#define HCD_USB3 0x0040
#define HCD_USB31 0x0050
#define HCD_USB32 0x0060
#define HCD_MASK 0x0070
#define HCD_BH 0x0100

struct usb_host_driver_ops {
  const char *description;
  const char *product_desc;
  size_t hcd_priv_size;
  irqreturn_t (*irq)(struct usb_hcd *hcd);
  int flags;
  int (*reset)(struct usb_hcd *hcd);
  int (*start)(struct usb_hcd *hcd);
  int (*pci_suspend)(struct usb_hcd *hcd, bool do_wakeup);
  int (*pci_resume)(struct usb_hcd *hcd, bool hibernated);
  void (*stop)(struct usb_hcd *hcd);
  void (*shutdown)(struct usb_hcd *hcd);
  int (*get_frame_number)(struct usb_hcd *hcd);
  int (*urb_enqueue)(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
  int (*urb_dequeue)(struct usb_hcd *hcd, struct urb *urb, int status);
  int (*map_urb_for_dma)(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
  void (*unmap_urb_for_dma)(struct usb_hcd *hcd, struct urb *urb);
  void (*endpoint_disable)(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
  void (*endpoint_reset)(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
  int (*hub_status_data)(struct usb_hcd *hcd, char *buf);
  int (*hub_control)(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength);
  int (*bus_suspend)(struct usb_hcd *hcd);
  int (*bus_resume)(struct usb_hcd *hcd);
  int (*start_port_reset)(struct usb_hcd *hcd, unsigned int port_num);
  unsigned long (*get_resuming_ports)(struct usb_hcd *hcd);
  void (*relinquish_port)(struct usb_hcd *hcd, int port);
  int (*port_handed_over)(struct usb_hcd *hcd, int port);
  void (*clear_tt_buffer_complete)(struct usb_hcd *hcd, struct usb_endpoint_entry *ep);
  int (*alloc_dev)(struct usb_hcd *hcd, struct usb_device *udev);
  void (*free_dev)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*alloc_streams)(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                       unsigned int num_eps, unsigned int num_streams, gfp_t mem_flags);
  int (*free_streams)(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry **eps,
                      unsigned int num_eps, gfp_t mem_flags);
  int (*add_endpoint)(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep);
  int (*drop_endpoint)(struct usb_hcd *hcd, struct usb_device *udev, struct usb_endpoint_entry *ep);
  int (*check_bandwidth)(struct usb_hcd *hcd, struct usb_device *udev);
  void (*reset_bandwidth)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*address_device)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*enable_device)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*update_hub_device)(struct usb_hcd *hcd, struct usb_device *hdev, struct usb_tt *tt, gfp_t mem_flags);
  int (*reset_device)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*update_device)(struct usb_hcd *hcd, struct usb_device *udev);
  int (*set_usb2_hw_lpm)(struct usb_hcd *hcd, struct usb_device *udev, int enable);
  int (*enable_usb3_lpm_timeout)(struct usb_hcd *hcd, struct usb_device *udev, int state);
  int (*disable_usb3_lpm_timeout)(struct usb_hcd *hcd, struct usb_device *udev, int state);
  int (*find_raw_port_number)(struct usb_hcd *hcd, int port1);
  int (*port_power)(struct usb_hcd *hcd, int portnum, bool enable);
};

// ---- the framework --------------------------------------------------------------------------------

extern struct idr usb_bus_idr;
extern struct mutex usb_bus_idr_lock;
extern struct mutex usb_port_peer_mutex;
extern spinlock_t hcd_root_hub_lock;
extern spinlock_t hcd_urb_list_lock;
extern int usbcore_authorized_default;

// Host-controller drivers loaded so far (bit numbers), so that EHCI can warn when a companion driver came first.
#define USB_UHCI_LOADED 0
#define USB_OHCI_LOADED 1
#define USB_EHCI_LOADED 2
extern unsigned long usb_hcds_loaded;
// Held for reading around port resets and for writing while EHCI moves ports between itself and its companions.
extern struct rwsem ehci_cf_port_reset_rwsem;

struct usb_hcd *__usb_create_hcd(const struct usb_host_driver_ops *driver, struct device *sysdev, struct device *dev,
                                 const char *bus_name, struct usb_hcd *primary_hcd);
struct usb_hcd *usb_create_hcd(const struct usb_host_driver_ops *driver, struct device *dev, const char *bus_name);
struct usb_hcd *usb_create_shared_hcd(const struct usb_host_driver_ops *driver, struct device *dev,
                                      const char *bus_name, struct usb_hcd *primary_hcd);
struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd);
void usb_put_hcd(struct usb_hcd *hcd);
bool usb_hcd_is_primary_hcd(struct usb_hcd *hcd);
int usb_add_hcd(struct usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags);
void usb_remove_hcd(struct usb_hcd *hcd);
void usb_hc_died(struct usb_hcd *hcd);
irqreturn_t usb_hcd_irq(int irq, void *__hcd);
void usb_hcd_platform_shutdown(struct platform_device *dev);
int usb_hcd_setup_local_mem(struct usb_hcd *hcd, u32 phys_addr, dma_address dma, size_t size);
int usb_mon_register(const struct usb_mon_operations *ops);
void usb_mon_deregister(void);
void usb_hcd_start_port_resume(struct usb_bus *bus, int portnum);
void usb_hcd_end_port_resume(struct usb_bus *bus, int portnum);
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);
int usb_alloc_streams(struct usb_interface *interface, struct usb_endpoint_entry **eps, unsigned int num_eps,
                      unsigned int num_streams, gfp_t mem_flags);
int usb_free_streams(struct usb_interface *interface, struct usb_endpoint_entry **eps, unsigned int num_eps,
                     gfp_t mem_flags);

// ---- PCI glue ------------------------------------------------------------------------------------

struct pci_dev;
struct pci_id_entry;
// The probe, remove and shutdown of a PCI controller driver: creates and adds
// the controller of `driver` on the function (0 or a negative error).
int usb_hcd_pci_probe(struct pci_dev *dev, const struct pci_id_entry *id, const struct usb_host_driver_ops *driver);
void usb_hcd_pci_remove(struct pci_dev *dev);
void usb_hcd_pci_shutdown(struct pci_dev *dev);

// ---- root-hub PHYs --------------------------------------------------------------------------------

// PHY modes a root hub asks for.
#define PHY_MODE_USB_HOST 1
#define PHY_MODE_USB_HOST_SS 2
// The list of a controller's root-hub PHYs; none (null) is an empty list, which every call accepts.
struct usb_phy_roothub *usb_phy_roothub_alloc(struct device *dev);
int usb_phy_roothub_init(struct usb_phy_roothub *phy_roothub);
int usb_phy_roothub_exit(struct usb_phy_roothub *phy_roothub);
int usb_phy_roothub_set_mode(struct usb_phy_roothub *phy_roothub, int mode);
int usb_phy_roothub_calibrate(struct usb_phy_roothub *phy_roothub);
int usb_phy_roothub_power_on(struct usb_phy_roothub *phy_roothub);
void usb_phy_roothub_power_off(struct usb_phy_roothub *phy_roothub);
int usb_phy_roothub_suspend(struct device *controller_dev, struct usb_phy_roothub *phy_roothub);
int usb_phy_roothub_resume(struct device *controller_dev, struct usb_phy_roothub *phy_roothub);

// ---- the URB path ---------------------------------------------------------------------------------

int usb_hcd_submit_urb(struct urb *urb, gfp_t mem_flags);
int usb_hcd_unlink_urb(struct urb *urb, int status);
void usb_hcd_flush_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep);
void usb_hcd_disable_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep);
void usb_hcd_reset_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep);
int usb_hcd_alloc_bandwidth(struct usb_device *udev, struct usb_config_entry *new_config,
                            struct usb_altsetting *cur_alt, struct usb_altsetting *new_alt);
int usb_hcd_get_frame_number(struct usb_device *udev);
int usb_hcd_find_raw_port_number(struct usb_hcd *hcd, int port1);
int usb_hcd_link_urb_to_ep(struct usb_hcd *hcd, struct urb *urb);
int usb_hcd_check_unlink_urb(struct usb_hcd *hcd, struct urb *urb, int status);
void usb_hcd_unlink_urb_from_ep(struct usb_hcd *hcd, struct urb *urb);
void usb_hcd_giveback_urb(struct usb_hcd *hcd, struct urb *urb, int status);
int usb_hcd_map_urb_for_dma(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags);
void usb_hcd_unmap_urb_for_dma(struct usb_hcd *hcd, struct urb *urb);
void usb_hcd_unmap_urb_setup_for_dma(struct usb_hcd *hcd, struct urb *urb);
void usb_hcd_poll_rh_status(struct usb_hcd *hcd);
void init_giveback_urb_bh(struct giveback_queue *bh);
static inline bool usb_hcd_is_root_hub_urb(const struct urb *urb) { return urb->dev->parent == nullptr; }

// The root-hub vendor identifier (a fixed setting of the build).
#define USB_ROOT_HUB_VENDOR_ID 0x1d6b

// ---- buffer pools ---------------------------------------------------------------------------------

int usb_buffer_pools_create(struct usb_hcd *hcd);
void usb_buffer_pools_destroy(struct usb_hcd *hcd);
void *usb_pool_buffer_alloc(struct usb_bus *bus, size_t size, gfp_t mem_flags, dma_address *dma);
void usb_pool_buffer_free(struct usb_bus *bus, size_t size, void *addr, dma_address dma);

// ---- services of the hub driver and the device list -----------------------------------------------

int usb_new_device(struct usb_device *udev);
void usb_disconnect(struct usb_device **pdev);
void usb_set_device_state(struct usb_device *udev, int new_state);
void usb_kick_hub_wq(struct usb_device *hdev);
// The USB notifier chain (notify.cpp): events with the device or the bus.
enum : unsigned long {
  USB_DEVICE_ADD = 1,
  USB_DEVICE_REMOVE = 2,
  USB_BUS_ADD = 3,
  USB_BUS_REMOVE = 4,
};
struct notifier_block;
void usb_register_notify(struct notifier_block *nb);
void usb_unregister_notify(struct notifier_block *nb);
void usb_notify_device_added(struct usb_device *udev);
void usb_notify_device_removed(struct usb_device *udev);
void usb_notify_bus_added(struct usb_bus *ubus);
void usb_notify_bus_removed(struct usb_bus *ubus);
void usb_hub_adjust_deviceremovable(struct usb_device *hdev, u8 *hub_descriptor);
bool usb_port_is_hardwired(struct usb_device *hub, int port1);
int usb_set_interface(struct usb_device *dev, int ifnum, int alternate);
int usb_set_configuration(struct usb_device *dev, int configuration);
// Queues a configuration change for contexts that cannot take the device lock: 0 or -ENOMEM.
int usb_driver_set_configuration(struct usb_device *udev, int config);
int usb_reset_configuration(struct usb_device *dev);
// Removes every interface and turns the endpoints off (endpoint 0 too unless skip_ep0).
void usb_unconfigure_device(struct usb_device *dev, int skip_ep0);
void usb_interface_authorize(struct usb_interface *intf);
void usb_interface_deauthorize(struct usb_interface *intf);
int usb_reset_device(struct usb_device *udev);
// Link power management and latency tolerance messages are never turned on
// here: the enables do nothing and the disables succeed.
int usb_disable_lpm(struct usb_device *udev);
void usb_enable_lpm(struct usb_device *udev);
int usb_disable_ltm(struct usb_device *udev);
void usb_enable_ltm(struct usb_device *udev);
void usb_stop_endpoint(struct usb_device *dev, unsigned int epaddr, bool reset_hardware);
void usb_stop_device_endpoints(struct usb_device *dev, int first);
void usb_stop_interface_endpoints(struct usb_device *dev, struct usb_interface *intf, bool reset_hardware);
void usb_start_interface_endpoints(struct usb_device *dev, struct usb_interface *intf, bool reset_eps);
bool usb_device_is_owned(struct usb_device *udev);
int usb_unlocked_disable_lpm(struct usb_device *udev);
void usb_unlocked_enable_lpm(struct usb_device *udev);
extern struct usb_whole_device_driver usb_generic_driver;
// The value of the configuration the generic driver installs, 0 for a
// device claimed through its hub port, -1 when none fits.
int usb_choose_configuration(struct usb_device *udev);
int usb_generic_driver_probe(struct usb_device *udev);
void usb_generic_driver_disconnect(struct usb_device *udev);
int usb_if_uevent(struct device *dev, struct uevent_env *env);
bool usb_quirk_endpoint_ignored(struct usb_device *udev, struct usb_interface_descriptor *intf,
                                struct usb_endpoint_descriptor *epd);

// Quirk detection (quirks.cpp): the device's quirk word from the tables
// and "usbcore.quirks" once its descriptor is read, the interface table's
// flags once its configurations are, and the parameter's entries freed.
void usb_apply_quirks(struct usb_device *udev);
void usb_apply_interface_quirks(struct usb_device *udev);
void usb_clear_quirk_param(void);

// Quirk bits (the "usbcore.quirks" letters 'a' to 'o' are bits 0 to 14).
#define USB_QUIRK_STRING_FETCH_255 (1u << 0)
#define USB_QUIRK_RESET_RESUME (1u << 1)
#define USB_QUIRK_NO_SET_INTF (1u << 2)
#define USB_QUIRK_CONFIG_INTF_STRINGS (1u << 3)
#define USB_QUIRK_RESET (1u << 4)
#define USB_QUIRK_HONOR_BNUMINTERFACES (1u << 5)
#define USB_QUIRK_DELAY_INIT (1u << 6)
#define USB_QUIRK_LINEAR_UFRAME_INTR_BINTERVAL (1u << 7)
#define USB_QUIRK_DEVICE_QUALIFIER (1u << 8)
#define USB_QUIRK_IGNORE_REMOTE_WAKEUP (1u << 9)
#define USB_QUIRK_NO_LPM (1u << 10)
#define USB_QUIRK_LINEAR_FRAME_INTR_BINTERVAL (1u << 11)
#define USB_QUIRK_DELAY_CTRL_MSG (1u << 13)
#define USB_QUIRK_HUB_SLOW_RESET (1u << 14)
#define USB_QUIRK_ENDPOINT_IGNORE (1u << 15)
