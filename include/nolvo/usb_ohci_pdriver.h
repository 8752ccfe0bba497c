// What a board gives the generic platform OHCI driver: descriptor and
// register byte order, the port count and its power hooks.
#pragma once

#include "nolvo/types.h"

struct platform_device;

#define OHCI_PLATFORM_BIG_ENDIAN_DESC (1u << 0)
#define OHCI_PLATFORM_BIG_ENDIAN_MMIO (1u << 1)
#define OHCI_PLATFORM_NO_BIG_FRAME_NO (1u << 2)

struct usb_ohci_pdata {
  unsigned flags;
  unsigned num_ports;  // 0: read from the hardware
  int (*power_on)(struct platform_device *pdev);
  void (*power_off)(struct platform_device *pdev);
  void (*power_suspend)(struct platform_device *pdev);
};
