// The USB device files of major 189: the records programs pass with the
// ioctls of drivers/usb/core/devio.cpp (32-bit layout, pointers 4 bytes),
// the command numbers, the URB flags and the capability bits.
#pragma once

#include "nolvo/types.h"

struct usb_device;

struct usbfs_ctrl_transfer {
  u8 bRequestType;
  u8 bRequest;
  u16 wValue;
  u16 wIndex;
  u16 wLength;
  u32 timeout;  // milliseconds
  void __user *data;
};
static_assert(sizeof(usbfs_ctrl_transfer) == 16);
static_assert(__builtin_offsetof(usbfs_ctrl_transfer, timeout) == 8);
static_assert(__builtin_offsetof(usbfs_ctrl_transfer, data) == 12);

struct usbfs_bulk_transfer {
  u32 ep;
  u32 len;
  u32 timeout;  // milliseconds
  void __user *data;
};
static_assert(sizeof(usbfs_bulk_transfer) == 16);

struct usbfs_set_interface {
  u32 interface;
  u32 altsetting;
};
static_assert(sizeof(usbfs_set_interface) == 8);

struct usbfs_disc_signal {
  u32 signr;
  void __user *context;
};
static_assert(sizeof(usbfs_disc_signal) == 8);

#define USBFS_MAXDRIVERNAME 255

struct usbfs_get_driver {
  u32 interface;
  char driver[USBFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbfs_get_driver) == 260);

struct usbfs_connect_info {
  u32 devnum;
  u8 slow;
  u8 pad[3];
};
static_assert(sizeof(usbfs_connect_info) == 8);

struct usbfs_connect_info_full {
  u32 size;
  u32 busnum;
  u32 devnum;
  u32 speed;
  u8 num_ports;
  u8 ports[7];
};
static_assert(sizeof(usbfs_connect_info_full) == 24);
static_assert(__builtin_offsetof(usbfs_connect_info_full, ports) == 17);

struct usbfs_driver_ioctl {
  int ifno;
  int ioctl_code;
  void __user *data;
};
static_assert(sizeof(usbfs_driver_ioctl) == 12);

struct usbfs_iso_packet {
  u32 length;
  u32 actual_length;
  u32 status;
};
static_assert(sizeof(usbfs_iso_packet) == 12);

#define USBFS_URB_TYPE_ISO 0
#define USBFS_URB_TYPE_INTERRUPT 1
#define USBFS_URB_TYPE_CONTROL 2
#define USBFS_URB_TYPE_BULK 3

struct usbfs_urb {
  u8 type;
  u8 endpoint;
  u8 pad[2];
  int status;
  u32 flags;
  void __user *buffer;
  int buffer_length;
  int actual_length;
  int start_frame;
  int number_of_packets;  // the stream id of a bulk URB
  int error_count;
  u32 signr;
  void __user *usercontext;
  struct usbfs_iso_packet iso_frame_desc[];
};
static_assert(sizeof(usbfs_urb) == 44);
static_assert(__builtin_offsetof(usbfs_urb, status) == 4);
static_assert(__builtin_offsetof(usbfs_urb, buffer) == 12);
static_assert(__builtin_offsetof(usbfs_urb, number_of_packets) == 28);
static_assert(__builtin_offsetof(usbfs_urb, usercontext) == 40);

struct usbfs_detach_claim {
  u32 interface;
  u32 flags;
  char driver[USBFS_MAXDRIVERNAME + 1];
};
static_assert(sizeof(usbfs_detach_claim) == 264);
#define USBFS_CLAIM_IF_DRIVER 0x01
#define USBFS_CLAIM_EXCEPT_DRIVER 0x02

struct usbfs_streams {
  u32 num_streams;
  u32 num_eps;
  u8 eps[];
};
static_assert(sizeof(usbfs_streams) == 8);

// URB flags as programs give them.
#define USBDEVFS_URB_SHORT_NOT_OK 0x01
#define USBDEVFS_URB_ISO_ASAP 0x02
#define USBDEVFS_URB_BULK_CONTINUATION 0x04
#define USBDEVFS_URB_IGNORED 0x20
#define USBDEVFS_URB_ZERO_PACKET 0x40
#define USBDEVFS_URB_NO_INTERRUPT 0x80

// Capability bits of GETCAPS.
#define USBDEVFS_CAP_ZERO_PACKET 0x01
#define USBDEVFS_CAP_BULK_CONTINUATION 0x02
#define USBDEVFS_CAP_NO_PACKET_SIZE_LIMIT 0x04
#define USBDEVFS_CAP_BULK_SG 0x08
#define USBDEVFS_CAP_REAP_AFTER_DISCONNECT 0x10
#define USBDEVFS_CAP_MMAP 0x20
#define USBDEVFS_CAP_LIMIT_RIGHTS 0x40
#define USBDEVFS_CAP_CONNECTINFO_FULL 0x80

// Command numbers: direction, size, type 'U' and a sequence number.
#define USBDEVFS_CONTROL 0xc0105500u
#define USBDEVFS_BULK 0xc0105502u
#define USBDEVFS_RESETEP 0x80045503u
#define USBDEVFS_SETINTERFACE 0x80085504u
#define USBDEVFS_SETCONFIGURATION 0x80045505u
#define USBDEVFS_GETDRIVER 0x41045508u
#define USBDEVFS_SUBMITURB 0x802c550au
#define USBDEVFS_DISCARDURB 0x550bu
#define USBDEVFS_REAPURB 0x4004550cu
#define USBDEVFS_REAPURBNDELAY 0x4004550du
#define USBDEVFS_DISCSIGNAL 0x8008550eu
#define USBDEVFS_CLAIMINTERFACE 0x8004550fu
#define USBDEVFS_RELEASEINTERFACE 0x80045510u
#define USBDEVFS_CONNECTINFO 0x40085511u
#define USBDEVFS_IOCTL 0xc00c5512u
#define USBDEVFS_RESET 0x5514u
#define USBDEVFS_CLEAR_HALT 0x80045515u
#define USBDEVFS_DETACH_DRIVER 0x5516u
#define USBDEVFS_ATTACH_DRIVER 0x5517u
#define USBDEVFS_CLAIM_PORT 0x80045518u
#define USBDEVFS_RELEASE_PORT 0x80045519u
#define USBDEVFS_GETCAPS 0x8004551au
#define USBDEVFS_DETACH_AND_CLAIM 0x8108551bu
#define USBDEVFS_STREAMS_ALLOC 0x8008551cu
#define USBDEVFS_STREAMS_FREE 0x8008551du
#define USBDEVFS_LIMIT_RIGHTS 0x4004551eu
#define USBDEVFS_GETSPEED 0x551fu
#define USBDEVFS_NR_CONNECTINFO_FULL 0x20u
#define USBDEVFS_NO_SUSPEND 0x5521u
#define USBDEVFS_MAY_SUSPEND 0x5522u
#define USBDEVFS_AWAIT_RESUME 0x5523u

// Start-up of the device files (usb.cpp's start-up step) and their undoing.
int usb_devio_init(void);
void usb_devio_cleanup(void);
// The interface driver a program's claim binds.
extern struct usb_driver usbfs_driver;
// A resume of the device wakes the programs waiting for it.
void usbfs_notify_resume(struct usb_device *udev);
