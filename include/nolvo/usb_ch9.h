// USB descriptors and standard requests: the byte layouts the bus carries
// (all multi-byte fields little-endian), descriptor type codes, endpoint
// attribute helpers and the request codes the core issues.
#pragma once

#include "nolvo/types.h"

// Descriptor types.
#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_INTERFACE_ASSOCIATION 0x0b
#define USB_DT_BOS 0x0f
#define USB_DT_DEVICE_CAPABILITY 0x10
#define USB_DT_SS_ENDPOINT_COMP 0x30
#define USB_DT_SSP_ISOC_ENDPOINT_COMP 0x31
#define USB_DT_CS_INTERFACE 0x24

#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9
#define USB_DT_INTERFACE_ASSOCIATION_SIZE 8
#define USB_DT_SS_EP_COMP_SIZE 6
#define USB_DT_SSP_ISOC_EP_COMP_SIZE 8
#define USB_DT_BOS_SIZE 5

// Setup-packet request type bits.
#define USB_DIR_OUT 0x00
#define USB_DIR_IN 0x80
#define USB_TYPE_STANDARD 0x00
#define USB_TYPE_CLASS 0x20
#define USB_TYPE_VENDOR 0x40
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03

// Standard requests.
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0a
#define USB_REQ_SET_INTERFACE 0x0b
#define USB_REQ_SET_ISOCH_DELAY 0x31

#define USB_DEVICE_REMOTE_WAKEUP 1
#define USB_ENDPOINT_HALT 0

#define USB_STATUS_TYPE_STANDARD 0
#define USB_STATUS_TYPE_PTM 1

// Classes.
#define USB_CLASS_HUB 9
#define USB_CLASS_VENDOR_SPEC 0xff

// Endpoint address and attribute fields.
#define USB_ENDPOINT_NUMBER_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_ENDPOINT_XFERTYPE_MASK 0x03
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3
#define USB_ENDPOINT_MAXP_MASK 0x07ff
#define USB_EP_MAXP_MULT_SHIFT 11
#define USB_EP_MAXP_MULT_MASK (3 << USB_EP_MAXP_MULT_SHIFT)

// Configuration attributes.
#define USB_CONFIG_ATT_ONE 0x80
#define USB_CONFIG_ATT_SELFPOWER 0x40
#define USB_CONFIG_ATT_WAKEUP 0x20

struct __packed usb_ctrlrequest {
  u8 bRequestType;
  u8 bRequest;
  u16 wValue;
  u16 wIndex;
  u16 wLength;
};
static_assert(sizeof(usb_ctrlrequest) == 8);

struct __packed usb_descriptor_header {
  u8 bLength;
  u8 bDescriptorType;
};
static_assert(sizeof(usb_descriptor_header) == 2);

struct __packed usb_device_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 bcdUSB;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bMaxPacketSize0;
  u16 idVendor;
  u16 idProduct;
  u16 bcdDevice;
  u8 iManufacturer;
  u8 iProduct;
  u8 iSerialNumber;
  u8 bNumConfigurations;
};
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);

struct __packed usb_config_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wTotalLength;
  u8 bNumInterfaces;
  u8 bConfigurationValue;
  u8 iConfiguration;
  u8 bmAttributes;
  u8 bMaxPower;
};
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);

struct __packed usb_interface_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bInterfaceNumber;
  u8 bAlternateSetting;
  u8 bNumEndpoints;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 iInterface;
};
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);

// The endpoint descriptor in its 9-byte audio form; a 7-byte one leaves the
// last two bytes zero.
struct __packed usb_endpoint_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bEndpointAddress;
  u8 bmAttributes;
  u16 wMaxPacketSize;
  u8 bInterval;
  u8 bRefresh;
  u8 bSynchAddress;
};
static_assert(sizeof(usb_endpoint_descriptor) == USB_DT_ENDPOINT_AUDIO_SIZE);

struct __packed usb_interface_assoc_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bFirstInterface;
  u8 bInterfaceCount;
  u8 bFunctionClass;
  u8 bFunctionSubClass;
  u8 bFunctionProtocol;
  u8 iFunction;
};
static_assert(sizeof(usb_interface_assoc_descriptor) == USB_DT_INTERFACE_ASSOCIATION_SIZE);

struct __packed usb_ss_ep_comp_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bMaxBurst;
  u8 bmAttributes;
  u16 wBytesPerInterval;
};
static_assert(sizeof(usb_ss_ep_comp_descriptor) == USB_DT_SS_EP_COMP_SIZE);

struct __packed usb_ssp_isoc_ep_comp_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wReserved;
  u32 dwBytesPerInterval;
};
static_assert(sizeof(usb_ssp_isoc_ep_comp_descriptor) == USB_DT_SSP_ISOC_EP_COMP_SIZE);

struct __packed usb_bos_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wTotalLength;
  u8 bNumDeviceCaps;
};
static_assert(sizeof(usb_bos_descriptor) == USB_DT_BOS_SIZE);

struct __packed usb_dev_cap_header {
  u8 bLength;
  u8 bDescriptorType;
  u8 bDevCapabilityType;
};
static_assert(sizeof(usb_dev_cap_header) == 3);

// Device capability types and their shortest lengths.
#define USB_CAP_TYPE_WIRELESS_USB 1
#define USB_CAP_TYPE_EXT 2
#define USB_SS_CAP_TYPE 3
#define CONTAINER_ID_TYPE 4
#define USB_SSP_CAP_TYPE 0x0a
#define USB_PTM_CAP_TYPE 0x0b
#define USB_DT_USB_WIRELESS_CAP_SIZE 11
#define USB_DT_USB_EXT_CAP_SIZE 7
#define USB_DT_USB_SS_CAP_SIZE 10
#define USB_DT_USB_SS_CONTN_ID_SIZE 20
#define USB_DT_USB_SSP_CAP_SIZE(ssac) (12 + ((ssac) + 1) * 4)
#define USB_DT_USB_PTM_ID_SIZE 3
#define USB_SSP_SUBLINK_SPEED_ATTRIBS 0x1f

static inline int usb_endpoint_num(const struct usb_endpoint_descriptor *d) {
  return d->bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
}
static inline int usb_endpoint_type(const struct usb_endpoint_descriptor *d) {
  return d->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK;
}
static inline bool usb_endpoint_dir_in(const struct usb_endpoint_descriptor *d) {
  return (d->bEndpointAddress & USB_ENDPOINT_DIR_MASK) == USB_DIR_IN;
}
static inline bool usb_endpoint_dir_out(const struct usb_endpoint_descriptor *d) { return !usb_endpoint_dir_in(d); }
static inline bool usb_endpoint_xfer_control(const struct usb_endpoint_descriptor *d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_CONTROL;
}
static inline bool usb_endpoint_xfer_isoc(const struct usb_endpoint_descriptor *d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_ISOC;
}
static inline bool usb_endpoint_xfer_bulk(const struct usb_endpoint_descriptor *d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_BULK;
}
static inline bool usb_endpoint_xfer_int(const struct usb_endpoint_descriptor *d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_INT;
}
static inline int usb_endpoint_maxp(const struct usb_endpoint_descriptor *d) {
  return d->wMaxPacketSize & USB_ENDPOINT_MAXP_MASK;
}
static inline int usb_endpoint_maxp_mult(const struct usb_endpoint_descriptor *d) {
  return ((d->wMaxPacketSize >> USB_EP_MAXP_MULT_SHIFT) & 3) + 1;
}
