// The USB core: devices and interfaces, their parsed descriptors, request
// blocks (URBs) and anchors, synchronous messages, interface and
// whole-device drivers, minors of major 180 and the small helpers drivers
// call.  Host controllers are nolvo/usb_hcd.h's.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/completion.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/spinlock.h"
#include "nolvo/types.h"
#include "nolvo/usb_ch9.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct usb_bus;
struct usb_hcd;
struct usb_tt;
struct urb;
struct scatterlist;
struct file_ops;
struct inode;
struct file;

// ---- speeds and states ----------------------------------------------------------------------------

enum usb_device_speed : int {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW = 1,
  USB_SPEED_FULL = 2,
  USB_SPEED_HIGH = 3,
  USB_SPEED_WIRELESS = 4,
  USB_SPEED_SUPER = 5,
  USB_SPEED_SUPER_PLUS = 6,
};

enum usb_device_state : int {
  USB_STATE_NOTATTACHED = 0,
  USB_STATE_ATTACHED = 1,
  USB_STATE_POWERED = 2,
  USB_STATE_RECONNECTING = 3,
  USB_STATE_UNAUTHENTICATED = 4,
  USB_STATE_DEFAULT = 5,
  USB_STATE_ADDRESS = 6,
  USB_STATE_CONFIGURED = 7,
  USB_STATE_SUSPENDED = 8,
};

const char *usb_ep_type_string(int ep_type);
const char *usb_speed_string(int speed);
const char *usb_state_string(int state);
const char *usb_otg_state_string(int state);

// ---- limits ---------------------------------------------------------------------------------------

#define USB_MAXCONFIG 8
#define USB_MAXINTERFACES 32
#define USB_MAXALTSETTING 128
#define USB_MAXENDPOINTS 30
#define USB_MAXIADS 16
#define USB_MAXCHILDREN 31

// ---- parsed descriptors ---------------------------------------------------------------------------

struct usb_endpoint_entry {
  struct usb_endpoint_descriptor desc;
  struct usb_ss_ep_comp_descriptor ss_ep_comp;
  struct usb_ssp_isoc_ep_comp_descriptor ssp_isoc_ep_comp;
  struct list_head urb_list;  // URBs queued on the endpoint (hcd_urb_list_lock)
  void *hcpriv;
  struct device *ep_dev;
  const u8 *extra;
  int extralen;
  int enabled;
  int streams;
};

struct usb_altsetting {
  struct usb_interface_descriptor desc;
  int extralen;
  const u8 *extra;
  struct usb_endpoint_entry *endpoint;
  char *string;
};

struct usb_altsetting_set {
  unsigned int num_altsetting;
  int ref;
  struct usb_altsetting *altsetting;
};

struct usb_interface;
struct usb_config_entry {
  struct usb_config_descriptor desc;
  char *string;
  struct usb_interface_assoc_descriptor *intf_assoc[USB_MAXIADS];
  struct usb_interface *interface[USB_MAXINTERFACES];
  struct usb_altsetting_set *intf_cache[USB_MAXINTERFACES];
  const u8 *extra;
  int extralen;
};

struct usb_bos_set {
  struct usb_bos_descriptor *desc;
  const u8 *ext_cap;
  const u8 *ss_cap;
  const u8 *ssp_cap;
  const u8 *ss_id;
  const u8 *ptm_cap;
};

// ---- devices and interfaces -----------------------------------------------------------------------

struct usb_lpm_params {
  unsigned int mel, pel, sel;  // nanoseconds: exit latencies of up to 2 ms do not fit 16 bits
  int timeout;
};

struct usb_device {
  int devnum;
  char devpath[16];
  u32 route;
  int state;
  int speed;
  unsigned int rx_lanes, tx_lanes;
  struct usb_tt *tt;
  int ttport;
  unsigned int toggle[2];
  struct usb_device *parent;
  struct usb_bus *bus;
  struct usb_endpoint_entry ep0;
  struct device dev;
  struct usb_device_descriptor descriptor;
  struct usb_bos_set *bos;
  struct usb_config_entry *config;
  struct usb_config_entry *actconfig;
  struct usb_endpoint_entry *ep_in[16];
  struct usb_endpoint_entry *ep_out[16];
  char **rawdescriptors;
  u16 bus_mA;
  u8 portnum;
  u8 level;
  u8 devaddr;
  unsigned can_submit : 1;
  unsigned persist_enabled : 1;
  unsigned reset_in_progress : 1;
  unsigned have_langid : 1;
  unsigned authorized : 1;
  unsigned authenticated : 1;
  unsigned wusb : 1;
  unsigned lpm_capable : 1;
  unsigned usb2_hw_lpm_capable : 1;
  unsigned usb2_hw_lpm_besl_capable : 1;
  unsigned usb2_hw_lpm_enabled : 1;
  unsigned usb2_hw_lpm_allowed : 1;
  unsigned usb3_lpm_u1_enabled : 1;
  unsigned usb3_lpm_u2_enabled : 1;
  unsigned use_generic_driver : 1;
  int string_langid;
  char *product, *manufacturer, *serial;
  struct list_head filelist;
  int maxchild;
  u32 quirks;
  atomic_t urbnum;
  int slot_id;
  int removable;
  struct usb_lpm_params l1_params, u1_params, u2_params;
  unsigned int lpm_disable_count;
  u16 hub_delay;
  unsigned long active_duration;  // ticks out of the suspended state: the sum while suspended, the sum less jiffies while active
};

static inline struct usb_device *to_usb_device(struct device *d) { return container_of(d, struct usb_device, dev); }

enum usb_interface_condition : int {
  USB_INTERFACE_UNBOUND = 0,
  USB_INTERFACE_BINDING = 1,
  USB_INTERFACE_BOUND = 2,
  USB_INTERFACE_UNBINDING = 3,
};

struct usb_interface {
  struct usb_altsetting *altsetting;
  struct usb_altsetting *cur_altsetting;
  unsigned int num_altsetting;
  struct usb_interface_assoc_descriptor *intf_assoc;
  int minor;
  int condition;
  unsigned sysfs_files_created : 1;
  unsigned ep_devs_created : 1;
  unsigned unregistering : 1;
  unsigned needs_remote_wakeup : 1;
  unsigned needs_altsetting0 : 1;
  unsigned needs_binding : 1;
  unsigned resetting_device : 1;
  unsigned authorized : 1;
  struct device dev;
  struct device *usb_dev;  // the class device of its minor
  struct work_item reset_ws;
  struct usb_altsetting_set *altsetting_set;  // where altsetting comes from (a reference)
};

static inline struct usb_interface *to_usb_interface(struct device *d) {
  return container_of(d, struct usb_interface, dev);
}
static inline struct usb_device *interface_to_usbdev(struct usb_interface *intf) {
  return to_usb_device(intf->dev.parent);
}
static inline void *usb_get_intfdata(struct usb_interface *intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(struct usb_interface *intf, void *data) { dev_set_drvdata(&intf->dev, data); }

extern struct bus_type usb_bus_type;
extern const struct device_type usb_device_type;
extern const struct device_type usb_if_device_type;

static inline bool is_usb_device(const struct device *dev) { return dev->type == &usb_device_type; }
static inline bool is_usb_interface(const struct device *dev) { return dev->type == &usb_if_device_type; }

struct usb_device *usb_alloc_dev(struct usb_device *parent, struct usb_bus *bus, unsigned int port1);
struct usb_device *usb_get_dev(struct usb_device *dev);
void usb_put_dev(struct usb_device *dev);
struct usb_interface *usb_get_intf(struct usb_interface *intf);
void usb_put_intf(struct usb_interface *intf);
int usb_for_each_dev(void *data, int (*fn)(struct usb_device *, void *));
struct usb_driver;
struct usb_interface *usb_find_interface(struct usb_driver *drv, int minor);
struct usb_interface *usb_ifnum_to_if(const struct usb_device *dev, unsigned int ifnum);
struct usb_altsetting *usb_altnum_to_altsetting(const struct usb_interface *intf, unsigned int altnum);
struct usb_altsetting *usb_find_alt_setting(struct usb_config_entry *config, unsigned int iface_num,
                                            unsigned int alt_num);
int __usb_get_extra_descriptor(const u8 *buffer, unsigned int size, unsigned char type, void **ptr, size_t minsize);
int usb_find_common_endpoints(struct usb_altsetting *alt, struct usb_endpoint_descriptor **bulk_in,
                              struct usb_endpoint_descriptor **bulk_out, struct usb_endpoint_descriptor **int_in,
                              struct usb_endpoint_descriptor **int_out);
int usb_find_common_endpoints_reverse(struct usb_altsetting *alt, struct usb_endpoint_descriptor **bulk_in,
                                      struct usb_endpoint_descriptor **bulk_out,
                                      struct usb_endpoint_descriptor **int_in,
                                      struct usb_endpoint_descriptor **int_out);
unsigned int usb_decode_interval(const struct usb_endpoint_descriptor *epd, int speed);
int usb_get_maximum_speed(struct device *dev);
int usb_get_maximum_ssp_rate(struct device *dev);
int usb_get_dr_mode(struct device *dev);
bool usb_disabled(void);
struct device *usb_intf_get_dma_device(struct usb_interface *intf);
int usb_lock_device_for_reset(struct usb_device *udev, const struct usb_interface *iface);
int usb_get_current_frame_number(struct usb_device *dev);
void *usb_alloc_coherent(struct usb_device *dev, size_t size, gfp_t mem_flags, dma_address *dma);
void usb_free_coherent(struct usb_device *dev, size_t size, void *addr, dma_address dma);

static inline void usb_lock_device(struct usb_device *udev) { mutex_lock(&udev->dev.mutex); }
static inline void usb_unlock_device(struct usb_device *udev) { mutex_unlock(&udev->dev.mutex); }

// Dual-role modes and SuperSpeed Plus rates the firmware may name.
enum usb_dr_mode : int { USB_DR_MODE_UNKNOWN = 0, USB_DR_MODE_HOST = 1, USB_DR_MODE_PERIPHERAL = 2, USB_DR_MODE_OTG = 3 };
enum usb_ssp_rate : int { USB_SSP_GEN_UNKNOWN = 0, USB_SSP_GEN_2x1 = 1, USB_SSP_GEN_1x2 = 2, USB_SSP_GEN_2x2 = 3 };

// ---- pipes ----------------------------------------------------------------------------------------

#define PIPE_ISOCHRONOUS 0
#define PIPE_INTERRUPT 1
#define PIPE_CONTROL 2
#define PIPE_BULK 3

static inline unsigned int usb_pipein(unsigned int pipe) { return pipe & USB_DIR_IN; }
static inline unsigned int usb_pipeout(unsigned int pipe) { return !usb_pipein(pipe); }
static inline unsigned int usb_pipedevice(unsigned int pipe) { return (pipe >> 8) & 0x7f; }
static inline unsigned int usb_pipeendpoint(unsigned int pipe) { return (pipe >> 15) & 0xf; }
static inline unsigned int usb_pipetype(unsigned int pipe) { return (pipe >> 30) & 3; }
static inline bool usb_pipeisoc(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }
static inline bool usb_pipeint(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
static inline bool usb_pipecontrol(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
static inline bool usb_pipebulk(unsigned int pipe) { return usb_pipetype(pipe) == PIPE_BULK; }

static inline unsigned int __create_pipe(const struct usb_device *dev, unsigned int endpoint) {
  return ((unsigned int)dev->devnum << 8) | (endpoint << 15);
}
#define usb_sndctrlpipe(dev, ep) ((PIPE_CONTROL << 30) | __create_pipe(dev, ep))
#define usb_rcvctrlpipe(dev, ep) ((PIPE_CONTROL << 30) | __create_pipe(dev, ep) | USB_DIR_IN)
#define usb_sndisocpipe(dev, ep) ((PIPE_ISOCHRONOUS << 30) | __create_pipe(dev, ep))
#define usb_rcvisocpipe(dev, ep) ((PIPE_ISOCHRONOUS << 30) | __create_pipe(dev, ep) | USB_DIR_IN)
#define usb_sndbulkpipe(dev, ep) ((PIPE_BULK << 30) | __create_pipe(dev, ep))
#define usb_rcvbulkpipe(dev, ep) ((PIPE_BULK << 30) | __create_pipe(dev, ep) | USB_DIR_IN)
#define usb_sndintpipe(dev, ep) ((PIPE_INTERRUPT << 30) | __create_pipe(dev, ep))
#define usb_rcvintpipe(dev, ep) ((PIPE_INTERRUPT << 30) | __create_pipe(dev, ep) | USB_DIR_IN)

static inline struct usb_endpoint_entry *usb_pipe_endpoint(const struct usb_device *dev, unsigned int pipe) {
  struct usb_endpoint_entry *const *eps = usb_pipein(pipe) ? dev->ep_in : dev->ep_out;
  return eps[usb_pipeendpoint(pipe)];
}

// Data toggles: bit ep of word out (0 IN, 1 OUT).
#define usb_gettoggle(dev, ep, out) (((dev)->toggle[out] >> (ep)) & 1)
#define usb_settoggle(dev, ep, out, bit) \
  ((dev)->toggle[out] = ((dev)->toggle[out] & ~(1u << (ep))) | ((unsigned int)(bit) << (ep)))

// ---- URBs -----------------------------------------------------------------------------------------

#define URB_SHORT_NOT_OK 0x0001
#define URB_ISO_ASAP 0x0002
#define URB_NO_TRANSFER_DMA_MAP 0x0004
#define URB_ZERO_PACKET 0x0040
#define URB_NO_INTERRUPT 0x0080
#define URB_FREE_BUFFER 0x0100
#define URB_DIR_IN 0x0200
#define URB_DIR_OUT 0
#define URB_DIR_MASK URB_DIR_IN
#define URB_DMA_MAP_SINGLE 0x00010000
#define URB_DMA_MAP_PAGE 0x00020000
#define URB_DMA_MAP_SG 0x00040000
#define URB_MAP_LOCAL 0x00080000
#define URB_SETUP_MAP_SINGLE 0x00100000
#define URB_SETUP_MAP_LOCAL 0x00200000
#define URB_DMA_SG_COMBINED 0x00400000
#define URB_ALIGNED_TEMP_BUFFER 0x00800000

struct usb_iso_packet_descriptor {
  unsigned int offset;
  unsigned int length;
  unsigned int actual_length;
  int status;
};
static_assert(sizeof(usb_iso_packet_descriptor) == 16);

struct usb_anchor {
  struct list_head urb_list;
  struct wait_queue_head wait;
  spinlock_t lock;
  atomic_t suspend_wakeups;
  unsigned int poisoned : 1;
};

void init_usb_anchor(struct usb_anchor *anchor);

typedef void (*usb_complete_t)(struct urb *);

struct urb {
  int kref;
  int unlinked;
  void *hcpriv;
  atomic_t use_count;
  atomic_t reject;
  struct list_head urb_list;
  struct list_head anchor_list;
  struct usb_anchor *anchor;
  struct usb_device *dev;
  struct usb_endpoint_entry *ep;
  unsigned int pipe;
  unsigned int stream_id;
  int status;
  unsigned int transfer_flags;
  void *transfer_buffer;
  dma_address transfer_dma;
  struct scatterlist *sg;
  int num_mapped_sgs;
  int num_sgs;
  u32 transfer_buffer_length;
  u32 actual_length;
  unsigned char *setup_packet;
  dma_address setup_dma;
  int start_frame;
  int number_of_packets;
  int interval;
  int error_count;
  void *context;
  usb_complete_t complete;
  struct usb_iso_packet_descriptor iso_frame_desc[];
};

struct urb *usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_init_urb(struct urb *urb);
struct urb *usb_get_urb(struct urb *urb);
void usb_free_urb(struct urb *urb);
int usb_submit_urb(struct urb *urb, gfp_t mem_flags);
int usb_unlink_urb(struct urb *urb);
void usb_kill_urb(struct urb *urb);
void usb_poison_urb(struct urb *urb);
void usb_unpoison_urb(struct urb *urb);
void usb_block_urb(struct urb *urb);
int usb_pipe_type_check(struct usb_device *dev, unsigned int pipe);
int usb_urb_ep_type_check(const struct urb *urb);
void usb_anchor_urb(struct urb *urb, struct usb_anchor *anchor);
void usb_unanchor_urb(struct urb *urb);
struct urb *usb_get_from_anchor(struct usb_anchor *anchor);
void usb_kill_anchored_urbs(struct usb_anchor *anchor);
void usb_poison_anchored_urbs(struct usb_anchor *anchor);
void usb_unpoison_anchored_urbs(struct usb_anchor *anchor);
void usb_unlink_anchored_urbs(struct usb_anchor *anchor);
void usb_scuttle_anchored_urbs(struct usb_anchor *anchor);
void usb_anchor_suspend_wakeups(struct usb_anchor *anchor);
void usb_anchor_resume_wakeups(struct usb_anchor *anchor);
bool usb_anchor_empty(struct usb_anchor *anchor);
int usb_wait_anchor_empty_timeout(struct usb_anchor *anchor, unsigned int timeout);
// The wait queue killers sleep on.
extern struct wait_queue_head usb_kill_urb_queue;

static inline void usb_fill_control_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe,
                                        unsigned char *setup_packet, void *transfer_buffer, int buffer_length,
                                        usb_complete_t complete_fn, void *context) {
  urb->dev = dev;
  urb->pipe = pipe;
  urb->setup_packet = setup_packet;
  urb->transfer_buffer = transfer_buffer;
  urb->transfer_buffer_length = (u32)buffer_length;
  urb->complete = complete_fn;
  urb->context = context;
}
static inline void usb_fill_bulk_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe,
                                     void *transfer_buffer, int buffer_length, usb_complete_t complete_fn,
                                     void *context) {
  urb->dev = dev;
  urb->pipe = pipe;
  urb->transfer_buffer = transfer_buffer;
  urb->transfer_buffer_length = (u32)buffer_length;
  urb->complete = complete_fn;
  urb->context = context;
}
// The interval is given as bInterval: 2^(interval-1) microframes at high
// speed and above, frames below.
static inline void usb_fill_int_urb(struct urb *urb, struct usb_device *dev, unsigned int pipe,
                                    void *transfer_buffer, int buffer_length, usb_complete_t complete_fn,
                                    void *context, int interval) {
  urb->dev = dev;
  urb->pipe = pipe;
  urb->transfer_buffer = transfer_buffer;
  urb->transfer_buffer_length = (u32)buffer_length;
  urb->complete = complete_fn;
  urb->context = context;
  if (dev->speed == USB_SPEED_HIGH || dev->speed >= USB_SPEED_SUPER) {
    if (interval < 1) interval = 1;
    if (interval > 16) interval = 16;
    urb->interval = 1 << (interval - 1);
  } else {
    urb->interval = interval;
  }
  urb->start_frame = -1;
}

static inline bool usb_urb_dir_in(const struct urb *urb) { return (urb->transfer_flags & URB_DIR_MASK) == URB_DIR_IN; }
static inline bool usb_urb_dir_out(const struct urb *urb) { return !usb_urb_dir_in(urb); }

// ---- synchronous messages -------------------------------------------------------------------------

#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

int usb_control_msg(struct usb_device *dev, unsigned int pipe, u8 request, u8 requesttype, u16 value, u16 index,
                    void *data, u16 size, int timeout);
int usb_control_msg_send(struct usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void *data, u16 size, int timeout, gfp_t memflags);
int usb_control_msg_recv(struct usb_device *dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void *data, u16 size, int timeout, gfp_t memflags);
int usb_bulk_msg(struct usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length, int timeout);
int usb_interrupt_msg(struct usb_device *dev, unsigned int pipe, void *data, int len, int *actual_length,
                      int timeout);
int usb_get_descriptor(struct usb_device *dev, u8 desctype, u8 descindex, void *buf, int size);
int usb_get_status(struct usb_device *dev, int recip, int type, int target, void *data);
int usb_string(struct usb_device *dev, int index, char *buf, size_t size);
char *usb_dup_string(struct usb_device *dev, int index);
int usb_read_device_descriptor(struct usb_device *dev, unsigned int size);
int usb_send_isoch_delay(struct usb_device *dev);
int usb_clear_halt(struct usb_device *dev, unsigned int pipe);
void usb_reset_endpoint(struct usb_device *dev, unsigned int epaddr);
// Puts an endpoint into the device's tables and enables it.
void usb_start_endpoint(struct usb_device *dev, struct usb_endpoint_entry *ep, bool reset_ep);

struct usb_sg_batch {
  int status;
  size_t bytes;
  struct usb_device *dev;
  unsigned int pipe;
  int entries;
  struct urb **urbs;
  int count;
  struct completion complete;
  spinlock_t lock;
};
int usb_sg_init(struct usb_sg_batch *io, struct usb_device *dev, unsigned int pipe, unsigned int period,
                struct scatterlist *sg, int nents, size_t length, gfp_t mem_flags);
void usb_sg_wait(struct usb_sg_batch *io);
void usb_sg_cancel(struct usb_sg_batch *io);

struct usb_cdc_header_set {
  const u8 *usb_cdc_union_desc;
  const u8 *usb_cdc_header_desc;
  const u8 *usb_cdc_call_mgmt_descriptor;
  const u8 *usb_cdc_acm_descriptor;
  const u8 *usb_cdc_country_functional_desc;
  const u8 *usb_cdc_ether_desc;
  const u8 *usb_cdc_dmm_desc;
  const u8 *usb_cdc_mdlm_desc;
  const u8 *usb_cdc_mdlm_detail_desc;
  const u8 *usb_cdc_ncm_desc;
  const u8 *usb_cdc_mbim_desc;
  const u8 *usb_cdc_mbim_extended_desc;
  bool phonet_magic_present;
};
int cdc_parse_cdc_header(struct usb_cdc_header_set *hdr, struct usb_interface *intf, const u8 *buffer, int buflen);

// ---- descriptor parsing ---------------------------------------------------------------------------

int usb_fetch_configurations(struct usb_device *dev);
void usb_free_configurations(struct usb_device *dev);
int usb_fetch_bos(struct usb_device *dev);
void usb_free_bos(struct usb_device *dev);

// ---- drivers --------------------------------------------------------------------------------------

#define USB_DEVICE_ID_MATCH_VENDOR 0x0001
#define USB_DEVICE_ID_MATCH_PRODUCT 0x0002
#define USB_DEVICE_ID_MATCH_DEV_LO 0x0004
#define USB_DEVICE_ID_MATCH_DEV_HI 0x0008
#define USB_DEVICE_ID_MATCH_DEV_CLASS 0x0010
#define USB_DEVICE_ID_MATCH_DEV_SUBCLASS 0x0020
#define USB_DEVICE_ID_MATCH_DEV_PROTOCOL 0x0040
#define USB_DEVICE_ID_MATCH_INT_CLASS 0x0080
#define USB_DEVICE_ID_MATCH_INT_SUBCLASS 0x0100
#define USB_DEVICE_ID_MATCH_INT_PROTOCOL 0x0200
#define USB_DEVICE_ID_MATCH_INT_NUMBER 0x0400
#define USB_DEVICE_ID_MATCH_DEVICE (USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT)
#define USB_DEVICE_ID_MATCH_INT_INFO \
  (USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL)

struct usb_id_entry {
  u16 match_flags;
  u16 idVendor;
  u16 idProduct;
  u16 bcdDevice_lo;
  u16 bcdDevice_hi;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 bInterfaceNumber;
  u32 driver_info;
};

struct usb_dynamic_id {
  struct list_head node;
  struct usb_id_entry id;
};

struct usb_dynids {
  spinlock_t lock;
  struct list_head list;
};

// The driver-model driver inside both kinds of USB driver.
struct usb_driver_base {
  struct device_driver driver;
  int for_devices;
};

struct usb_driver {
  const char *name;
  int (*probe)(struct usb_interface *intf, const struct usb_id_entry *id);
  void (*disconnect)(struct usb_interface *intf);
  int (*unlocked_ioctl)(struct usb_interface *intf, unsigned int code, void *buf);
  int (*suspend)(struct usb_interface *intf, int message);
  int (*resume)(struct usb_interface *intf);
  int (*reset_resume)(struct usb_interface *intf);
  int (*pre_reset)(struct usb_interface *intf);
  int (*post_reset)(struct usb_interface *intf);
  const struct usb_id_entry *id_table;
  const struct sysfs_attribute_group **dev_groups;
  struct usb_dynids dynids;
  struct usb_driver_base drvwrap;
  unsigned int no_dynamic_id : 1;
  unsigned int supports_autosuspend : 1;
  unsigned int disable_hub_initiated_lpm : 1;
  unsigned int soft_unbind : 1;
};

struct usb_whole_device_driver {
  const char *name;
  bool (*match)(struct usb_device *udev);
  int (*probe)(struct usb_device *udev);
  void (*disconnect)(struct usb_device *udev);
  int (*suspend)(struct usb_device *udev, int message);
  int (*resume)(struct usb_device *udev, int message);
  const struct sysfs_attribute_group **dev_groups;
  struct usb_driver_base drvwrap;
  const struct usb_id_entry *id_table;
  unsigned int supports_autosuspend : 1;
  unsigned int generic_subclass : 1;
};

static inline bool is_usb_device_driver(struct device_driver *drv) {
  return container_of(drv, struct usb_driver_base, driver)->for_devices;
}
static inline struct usb_driver *to_usb_driver(struct device_driver *drv) {
  return container_of(drv, struct usb_driver, drvwrap.driver);
}
static inline struct usb_whole_device_driver *to_usb_whole_device_driver(struct device_driver *drv) {
  return container_of(drv, struct usb_whole_device_driver, drvwrap.driver);
}

int usb_register_driver(struct usb_driver *drv, struct module *owner, const char *mod_name);
#define usb_register(drv) usb_register_driver((drv), nullptr, nullptr)
void usb_deregister(struct usb_driver *drv);
int usb_register_device_driver(struct usb_whole_device_driver *drv, struct module *owner);
void usb_deregister_device_driver(struct usb_whole_device_driver *drv);
int usb_match_one_id(struct usb_interface *intf, const struct usb_id_entry *id);
const struct usb_id_entry *usb_match_id(struct usb_interface *intf, const struct usb_id_entry *id);
const struct usb_id_entry *usb_device_id_lookup(struct usb_device *udev, const struct usb_id_entry *id);
int usb_driver_claim_interface(struct usb_driver *drv, struct usb_interface *intf, void *data);
void usb_driver_release_interface(struct usb_driver *drv, struct usb_interface *intf);
ssize_t usb_show_dynids(struct usb_dynids *dynids, char *buf);
ssize_t usb_store_new_id(struct usb_dynids *dynids, const struct usb_id_entry *id_table, struct device_driver *drv,
                         const char *buf, size_t count);
void usb_force_unbind_interface(struct usb_interface *intf);
void usb_rebind_marked_interfaces(struct usb_device *udev);
void usb_altsetting_set_release(struct usb_altsetting_set *set);

// ---- minors of major 180 --------------------------------------------------------------------------

#define USB_MAJOR 180
#define USB_DEVICE_MAJOR 189

struct usb_minor_driver {
  const char *name;
  char *(*devnode)(struct device *dev, u16 *mode);
  const struct file_ops *fops;
  int minor_base;
};

int usb_register_dev(struct usb_interface *intf, struct usb_minor_driver *class_driver);
void usb_deregister_dev(struct usb_interface *intf, struct usb_minor_driver *class_driver);
int usb_major_open(struct inode *inode, struct file *file);
int usb_major_init(void);
void usb_major_cleanup(void);
