// The USB HID transport's per-interface record and what its two files share.
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/hid.h"
#include "nolvo/mutex.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

// Holds what the binding code and the I/O code share about one HID interface. Probe stores a
// usbhid_state in the hid_dev's driver_data, and usbhid_of() fetches it back when the HID core or
// the USB core calls in. The record ties together three URBs (interrupt IN, interrupt OUT and
// control), their buffers, the two report queues and a word of state flags. Start fills in the
// URBs and buffers and stop releases them, so outside that span those pointers are null.
inline constexpr unsigned int HID_OUTPUT_FIFO_SIZE = 64;
inline constexpr unsigned int HID_CONTROL_FIFO_SIZE = 256;
inline constexpr unsigned int HID_MIN_BUFFER_SIZE = 64;
inline constexpr u8 HID_DT_HID = 0x21, HID_DT_REPORT = 0x22;
inline constexpr u8 HID_REQ_SET_IDLE = 0x0a;
inline constexpr u8 USB_INTERFACE_CLASS_HID = 3;
inline constexpr u8 USB_INTERFACE_SUBCLASS_BOOT = 1;
inline constexpr u8 USB_INTERFACE_PROTOCOL_KEYBOARD = 1, USB_INTERFACE_PROTOCOL_MOUSE = 2;

// Flag bits of usbhid_state.flags.
enum : unsigned int {
  // These are bit numbers for set_bit(), clear_bit() and test_bit(), not masks: USBHID_OPENED = 12
  // stands for the value 1 << 12 = 4096, so or-ing the names into flags would set the wrong bits.
  USBHID_CTRL_RUNNING = 1,
  USBHID_OUT_RUNNING = 2,
  USBHID_IN_RUNNING = 3,
  USBHID_RESET_PENDING = 4,
  USBHID_CLEAR_HALT = 6,
  USBHID_DISCONNECTED = 7,
  USBHID_STARTED = 8,
  USBHID_NO_BANDWIDTH = 10,
  USBHID_RESUMING = 11,
  USBHID_OPENED = 12,
  USBHID_IN_POLLING = 14,
};

struct hid_control_fifo {
  u8 dir;  // USB_DIR_IN or USB_DIR_OUT
  struct hid_report *report;
  u8 *raw_report;
};

struct hid_output_fifo {
  struct hid_report *report;
  u8 *raw_report;
};

// The HID class descriptor.
struct __packed hid_class_descriptor {
  u8 bDescriptorType;
  u16 wDescriptorLength;
};
struct __packed hid_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 bcdHID;
  u8 bCountryCode;
  u8 bNumDescriptors;
  struct hid_class_descriptor desc[1];
};
// The struct is laid over raw descriptor bytes, so its size must be exact: 1 + 1 + 2 + 1 + 1 plus
// one 3-byte entry is 9. Without __packed the entry would be padded to 4 bytes.
static_assert(sizeof(struct hid_descriptor) == 9);

struct usbhid_state {
  struct hid_dev *hdev;
  struct usb_interface *intf;
  int ifnum;
  // Size of in_buf, out_buf and ctrl_buf alike. It must not change while they exist, because
  // usb_free_coherent() is given it again.
  unsigned int bufsize;
  struct urb *urb_in;
  u8 *in_buf;
  dma_address in_buf_dma;
  struct urb *urb_ctrl;
  struct usb_ctrlrequest *ctrl_setup;
  struct hid_control_fifo ctrl_fifo[HID_CONTROL_FIFO_SIZE];
  // A u8 index runs from 0 to 255, which is exactly the 256 slots of ctrl_fifo. out_fifo has 64
  // slots, so its indexes have to be wrapped explicitly.
  u8 ctrl_head, ctrl_tail;
  u8 *ctrl_buf;
  dma_address ctrl_buf_dma;
  unsigned long last_ctrl;
  struct urb *urb_out;
  struct hid_output_fifo out_fifo[HID_OUTPUT_FIFO_SIZE];
  u8 out_head, out_tail;
  u8 *out_buf;
  dma_address out_buf_dma;
  unsigned long last_out;
  struct mutex mutex;  // "&usbhid->mutex": start, stop, open and close
  unsigned long flags;
  struct wheel_timer retry_timer;
  unsigned long stop_retry;
  unsigned int retry_delay;
  struct work_item reset_work;
  struct wait_queue_head wait;  // "&usbhid->wait"
};

// Gives null until probe has set driver_data, and again after a failed probe has cleared it.
static inline struct usbhid_state *usbhid_of(struct hid_dev *hdev) { return (struct usbhid_state *)hdev->driver_data; }

extern struct hid_transport_ops usb_hid_driver;
extern struct usb_driver usbhid_driver;

#define HID_USB_SOURCE "drivers/hid/usbhid/hid-core"
// The format must begin with "%s", because HID_USB_SOURCE is passed ahead of the caller's
// arguments: in "%s: weird size of report descriptor (%u)\n" the single argument rsize fills the
// %u.
#define usbhid_dbg(fmt, ...)                                              \
  do {                                                                    \
    if (hid_debug) printk(KERN_DEBUG fmt, HID_USB_SOURCE, ##__VA_ARGS__); \
  } while (0)

// The I/O side (report URBs, queues, requests, recovery).
int usbhid_get_class_descriptor(struct usb_device *dev, int ifnum, u8 type, void *buf, int size);
int usbhid_set_idle(struct usb_device *dev, int ifnum, int report, int idle);
int hid_start_in(struct hid_dev *hdev);
void hid_io_error(struct hid_dev *hdev);
void hid_irq_in(struct urb *urb);
void hid_irq_out(struct urb *urb);
void hid_ctrl(struct urb *urb);
void hid_retry_timeout(struct wheel_timer *t);
void hid_reset_work(struct work_item *work);
bool usbhid_restart_out_queue(struct usbhid_state *usbhid);
bool usbhid_restart_ctrl_queue(struct usbhid_state *usbhid);
void usbhid_submit_report(struct hid_dev *hdev, struct hid_report *report, unsigned char dir);
void usbhid_init_reports(struct hid_dev *hdev);
void usbhid_drain_ctrl(struct usbhid_state *usbhid);
void usbhid_drain_out(struct usbhid_state *usbhid);
void usbhid_request(struct hid_dev *hdev, struct hid_report *report, int request);
int usbhid_wait_io(struct hid_dev *hdev);
int usbhid_raw_request(struct hid_dev *hdev, unsigned char reportnum, u8 *buf, size_t len, unsigned int kind,
                       int request);
int usbhid_output_report(struct hid_dev *hdev, u8 *buf, size_t len);
int usbhid_idle(struct hid_dev *hdev, int report, int idle, int request);

// hiddev's hooks, installed in every device of this transport.
int hiddev_connect(struct hid_dev *hdev, unsigned int force);
void hiddev_disconnect(struct hid_dev *hdev);
void hiddev_hid_event(struct hid_dev *hdev, struct hid_field *field, struct hid_usage *usage, s32 value);
void hiddev_report_event(struct hid_dev *hdev, struct hid_report *report);
