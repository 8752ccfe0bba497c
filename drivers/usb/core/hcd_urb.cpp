// The URB path of the host-controller framework: linking URBs to their
// endpoints, DMA mapping, submission and unlinking, give-back (at once or
// through the two per-controller tasklet queues), endpoint flush, disable
// and reset, bandwidth checks, and the software root hub: its standard
// requests answered from constant descriptors, its status URB and polling.
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/scatterlist.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/utsname.h"
#include "nolvo/version.h"
#include "nolvo/vmalloc.h"
#include "usb_internal.h"

#ifndef NOLVO_USB_RH_VENDOR
#define NOLVO_USB_RH_VENDOR USB_ROOT_HUB_VENDOR_ID
#endif

// ---- root-hub descriptors -------------------------------------------------------------------------

#define KERNEL_REL ((NOLVO_VERSION_CODE >> 16) & 0xff)
#define KERNEL_VER ((NOLVO_VERSION_CODE >> 8) & 0xff)
#define BCD(v) ((((v) / 10) << 4) | ((v) % 10))
#define RH_VENDOR_LO (NOLVO_USB_RH_VENDOR & 0xff)
#define RH_VENDOR_HI ((NOLVO_USB_RH_VENDOR >> 8) & 0xff)

#define RH_DEVICE_DESCRIPTOR(usb_lo, usb_hi, protocol, maxp0, product)                                    \
  {18, USB_DT_DEVICE, usb_lo, usb_hi, USB_CLASS_HUB, 0, protocol, maxp0, RH_VENDOR_LO, RH_VENDOR_HI, product, \
   0x00, BCD(KERNEL_VER), BCD(KERNEL_REL), 3, 2, 1, 1}

static const u8 usb11_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x10, 0x01, 0, 64, 1);
static const u8 usb2_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x00, 0x02, 0, 64, 2);
static const u8 usb25_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x50, 0x02, 0, 0xff, 2);
static const u8 usb3_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x00, 0x03, 3, 9, 3);
static const u8 usb31_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x10, 0x03, 3, 9, 3);

#define RH_CONFIG(total, maxp, interval)                                                               \
  /* configuration */ 9, USB_DT_CONFIG, total, 0, 1, 1, 0, 0xc0, 0, /* interface */ 9, USB_DT_INTERFACE, \
      0, 0, 1, USB_CLASS_HUB, 0, 0, 0, /* endpoint 0x81 */ 7, USB_DT_ENDPOINT, 0x81, 3, maxp, 0, interval

static const u8 fs_rh_config_descriptor[25] = {RH_CONFIG(25, 2, 255)};
static const u8 hs_rh_config_descriptor[25] = {RH_CONFIG(25, 4, 12)};
static const u8 ss_rh_config_descriptor[31] = {RH_CONFIG(31, 4, 12), /* companion */ 6, USB_DT_SS_ENDPOINT_COMP,
                                               0, 0, 2, 0};
static const u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};

unsigned int ascii2desc(const char *s, u8 *buf, unsigned int len) {
  unsigned int t = 2 + 2 * (unsigned int)strlen(s);
  if (t > 254) t = 254;
  if (len > t) len = t;
  for (unsigned int i = 0; i < len; i++) {
    if (i == 0)
      buf[i] = (u8)t;
    else if (i == 1)
      buf[i] = USB_DT_STRING;
    else
      buf[i] = (i & 1) ? 0 : (u8)s[(i - 2) / 2];
  }
  return len;
}

static unsigned int rh_string(int id, struct usb_hcd *hcd, u8 *data, unsigned int len) {
  char buf[128];  // a string descriptor holds at most 126 characters
  const char *s;
  switch (id) {
    case 0:
      if (len > 4) len = 4;
      memcpy(data, langids, len);
      return len;
    case 1:
      s = hcd->self.bus_name;
      break;
    case 2:
      s = hcd->product_desc;
      break;
    case 3:
      snprintf(buf, sizeof(buf), "%s %s %s", "Nolvo", UTS_RELEASE, hcd->driver->description);
      s = buf;
      break;
    default:
      return 0;  // a stall
  }
  return ascii2desc(s ? s : "", data, len);
}

bool usb_rh_may_wake(struct usb_hcd *hcd) {
  struct usb_device *rh = hcd->self.root_hub;
  return rh && rh->dev.power.can_wakeup && rh->dev.power.should_wakeup;
}

static int rh_call_control(struct usb_hcd *hcd, struct urb *urb) {
  struct usb_ctrlrequest *cmd = (struct usb_ctrlrequest *)urb->setup_packet;
  u16 typeReq, wValue, wIndex, wLength;
  u8 *ubuf = (u8 *)urb->transfer_buffer;
  unsigned int len = 0;
  int status;
  u8 patch_wakeup = 0, patch_protocol = 0;
  u16 tbuf_size;
  u8 *tbuf = nullptr;
  const u8 *bufp;

  unsigned long flags;
  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  status = usb_hcd_link_urb_to_ep(hcd, urb);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  if (status) return status;
  urb->hcpriv = hcd;  // marks it active

  typeReq = (u16)((cmd->bRequestType << 8) | cmd->bRequest);
  wValue = cmd->wValue;
  wIndex = cmd->wIndex;
  wLength = cmd->wLength;

  if (wLength > urb->transfer_buffer_length) goto error;

  tbuf_size = wLength > 15 ? wLength : 15;
  tbuf = (u8 *)kzalloc(tbuf_size, GFP_ATOMIC);
  if (!tbuf) {
    status = -ENOMEM;
    goto err_alloc;
  }
  bufp = tbuf;

  urb->actual_length = 0;
  switch (typeReq) {
    case 0x8000:  // device GET_STATUS
      tbuf[0] = (u8)((usb_rh_may_wake(hcd) ? 1 << USB_DEVICE_REMOTE_WAKEUP : 0) | 1);
      tbuf[1] = 0;
      len = 2;
      break;
    case 0x0001:  // device CLEAR_FEATURE
      if (wValue == USB_DEVICE_REMOTE_WAKEUP)
        hcd->self.root_hub->dev.power.should_wakeup = false;
      else
        goto error;
      break;
    case 0x0003:  // device SET_FEATURE
      if (device_can_wakeup(&hcd->self.root_hub->dev.power) && wValue == USB_DEVICE_REMOTE_WAKEUP)
        hcd->self.root_hub->dev.power.should_wakeup = true;
      else
        goto error;
      break;
    case 0x8008:  // GET_CONFIGURATION
      tbuf[0] = 1;
      len = 1;
      [[fallthrough]];
    case 0x0009:  // SET_CONFIGURATION
    case 0x0005:  // SET_ADDRESS
    case 0x000b:  // SET_INTERFACE
      break;
    case 0x8006:  // GET_DESCRIPTOR
      switch (wValue & 0xff00) {
        case USB_DT_DEVICE << 8:
          switch (hcd->speed) {
            case HCD_USB32:
            case HCD_USB31:
              bufp = usb31_rh_dev_descriptor;
              break;
            case HCD_USB3:
              bufp = usb3_rh_dev_descriptor;
              break;
            case HCD_USB25:
              bufp = usb25_rh_dev_descriptor;
              break;
            case HCD_USB2:
              bufp = usb2_rh_dev_descriptor;
              break;
            case HCD_USB11:
              bufp = usb11_rh_dev_descriptor;
              break;
            default:
              goto error;
          }
          len = 18;
          if (hcd->has_tt) patch_protocol = 1;
          break;
        case USB_DT_CONFIG << 8:
          switch (hcd->speed) {
            case HCD_USB32:
            case HCD_USB31:
            case HCD_USB3:
              bufp = ss_rh_config_descriptor;
              len = sizeof(ss_rh_config_descriptor);
              break;
            case HCD_USB25:
            case HCD_USB2:
              bufp = hs_rh_config_descriptor;
              len = sizeof(hs_rh_config_descriptor);
              break;
            case HCD_USB11:
              bufp = fs_rh_config_descriptor;
              len = sizeof(fs_rh_config_descriptor);
              break;
            default:
              goto error;
          }
          if (device_can_wakeup(&hcd->self.root_hub->dev.power)) patch_wakeup = 1;
          break;
        case USB_DT_STRING << 8:
          if ((wValue & 0xff) < 4)
            len = rh_string(wValue & 0xff, hcd, tbuf, wLength);
          else
            goto error;
          break;
        case USB_DT_BOS << 8:
          goto nongeneric;
        default:
          goto error;
      }
      break;
    case 0x800a:  // GET_INTERFACE
      tbuf[0] = 0;
      len = 1;
      [[fallthrough]];
    case 0x0201:  // endpoint CLEAR_FEATURE
    case 0x0203:  // endpoint SET_FEATURE
      break;
    case 0x8200:  // endpoint GET_STATUS
      tbuf[0] = 0;
      tbuf[1] = 0;
      len = 2;
      break;
    default:
    nongeneric:
      switch (typeReq) {
        case 0xa000:  // GetHubStatus
          len = 4;
          break;
        case 0xa300:  // GetPortStatus
          len = wValue == 0 ? 4 : 8;
          break;
        case 0xa006:  // GetHubDescriptor
          len = wLength;
          break;
        default:
          break;
      }
      status = hcd->driver->hub_control ? hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, (char *)tbuf, wLength)
                                        : -EPIPE;
      if (typeReq == 0xa006 && status >= 0) usb_hub_adjust_deviceremovable(hcd->self.root_hub, tbuf);
      break;
    error:
      status = -EPIPE;
  }

  if (status < 0) {
    len = 0;
  } else {
    if (status > 0) {
      len = (unsigned int)status;
      status = 0;
    }
    if (len > tbuf_size && bufp == tbuf) len = tbuf_size;  // a driver never answers past its buffer
    if (len) {
      // A device never returns more than it was asked for.
      if (len > wLength) len = wLength;
      if (urb->transfer_buffer_length < len) len = urb->transfer_buffer_length;
      urb->actual_length = len;
      memcpy(ubuf, bufp, len);
      if (patch_wakeup && len > 7) ubuf[7] |= USB_CONFIG_ATT_WAKEUP;
      if (patch_protocol && len > 6) ubuf[6] = 1;  // one transaction translator
    }
  }
  kfree(tbuf);
err_alloc:
  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  usb_hcd_unlink_urb_from_ep(hcd, urb);
  usb_hcd_giveback_urb(hcd, urb, status);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  return 0;
}

// ---- root-hub status ------------------------------------------------------------------------------

static unsigned long rh_poll_grid(void) { return (jiffies / (HZ / 4) + 1) * (HZ / 4); }

void usb_hcd_poll_rh_status(struct usb_hcd *hcd) {
  struct urb *urb;
  int length = 0;
  char buffer[6];  // a driver reports at most 6 bytes

  if (unlikely(!hcd->rh_pollable)) return;
  if (!hcd->uses_new_polling && !hcd->status_urb) return;

  if (hcd->driver->hub_status_data) length = hcd->driver->hub_status_data(hcd, buffer);
  if (length > (int)sizeof(buffer)) length = sizeof(buffer);
  if (length > 0) {
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    urb = hcd->status_urb;
    if (urb) {
      int status = 0;
      clear_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
      hcd->status_urb = nullptr;
      if (urb->transfer_buffer_length < (u32)length) {
        length = (int)urb->transfer_buffer_length;
        status = -EOVERFLOW;
      }
      urb->actual_length = (u32)length;
      memcpy(urb->transfer_buffer, buffer, (size_t)length);
      usb_hcd_unlink_urb_from_ep(hcd, urb);
      usb_hcd_giveback_urb(hcd, urb, status);
    } else {
      length = 0;
      set_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
    }
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  }

  if (hcd->uses_new_polling ? hcd_flag(hcd, HCD_FLAG_POLL_RH) : (length == 0 && hcd->status_urb != nullptr))
    mod_timer(&hcd->rh_timer, rh_poll_grid());
}

void rh_timer_func(struct wheel_timer *t) {
  struct usb_hcd *hcd = container_of(t, struct usb_hcd, rh_timer);
  usb_hcd_poll_rh_status(hcd);
}

static int rh_queue_status(struct usb_hcd *hcd, struct urb *urb) {
  int retval;
  unsigned long flags;
  unsigned int len = 1 + (unsigned int)(urb->dev->maxchild / 8);

  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  if (hcd->status_urb || urb->transfer_buffer_length < len) {
    dev_dbg(hcd->self.controller, "not queuing rh status urb\n");
    retval = -EINVAL;
    goto done;
  }
  retval = usb_hcd_link_urb_to_ep(hcd, urb);
  if (retval) goto done;
  hcd->status_urb = urb;
  urb->hcpriv = hcd;
  if (!hcd->uses_new_polling)
    mod_timer(&hcd->rh_timer, rh_poll_grid());
  else if (hcd_flag(hcd, HCD_FLAG_POLL_PENDING))
    mod_timer(&hcd->rh_timer, jiffies);
  retval = 0;
done:
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  return retval;
}

int rh_urb_enqueue(struct usb_hcd *hcd, struct urb *urb) {
  if (usb_endpoint_xfer_int(&urb->ep->desc)) return rh_queue_status(hcd, urb);
  if (usb_endpoint_xfer_control(&urb->ep->desc)) return rh_call_control(hcd, urb);
  return -EINVAL;
}

int usb_rh_urb_dequeue(struct usb_hcd *hcd, struct urb *urb, int status) {
  unsigned long flags;
  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  int rc = usb_hcd_check_unlink_urb(hcd, urb, status);
  if (rc) goto done;
  if (usb_endpoint_num(&urb->ep->desc) == 0) {
    // The control request completes by itself.
  } else {
    if (!hcd->uses_new_polling) del_timer(&hcd->rh_timer);
    if (urb == hcd->status_urb) {
      hcd->status_urb = nullptr;
      usb_hcd_unlink_urb_from_ep(hcd, urb);
      usb_hcd_giveback_urb(hcd, urb, status);
    }
  }
done:
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
  return rc;
}

// ---- endpoint queues ------------------------------------------------------------------------------

int usb_hcd_link_urb_to_ep(struct usb_hcd *hcd, struct urb *urb) {
  int rc = 0;
  spin_lock(&hcd_urb_list_lock);
  if (unlikely(atomic_read(&urb->reject))) {
    rc = -EPERM;
  } else if (unlikely(!urb->ep->enabled)) {
    rc = -ENOENT;
  } else if (unlikely(!urb->dev->can_submit)) {
    rc = -EHOSTUNREACH;
  } else if (hcd_flag(hcd, HCD_FLAG_RH_RUNNING)) {
    urb->unlinked = 0;
    list_add_tail(&urb->urb_list, &urb->ep->urb_list);
  } else {
    rc = -ESHUTDOWN;
  }
  spin_unlock(&hcd_urb_list_lock);
  return rc;
}

int usb_hcd_check_unlink_urb(struct usb_hcd *, struct urb *urb, int status) {
  struct list_head *tmp;
  int rc = 0;
  spin_lock(&hcd_urb_list_lock);
  list_for_each(tmp, &urb->ep->urb_list) {
    if (tmp == &urb->urb_list) break;
  }
  if (tmp != &urb->urb_list)
    rc = -EIDRM;
  else if (urb->unlinked)
    rc = -EBUSY;
  else
    urb->unlinked = status;
  spin_unlock(&hcd_urb_list_lock);
  return rc;
}

void usb_hcd_unlink_urb_from_ep(struct usb_hcd *, struct urb *urb) {
  spin_lock(&hcd_urb_list_lock);
  list_del_init(&urb->urb_list);
  spin_unlock(&hcd_urb_list_lock);
}

// ---- DMA mapping ----------------------------------------------------------------------------------

static bool on_task_stack(const void *p) {
  unsigned long base = (unsigned long)current_task->stack;
  return base && (unsigned long)p - base < 8192;
}

static int hcd_alloc_coherent(struct usb_bus *bus, gfp_t mem_flags, dma_address *dma_handle, void **vaddr_handle,
                              size_t size, enum dma_direction dir) {
  if (!*vaddr_handle) {
    WARN_ON_ONCE(1);
    return -EFAULT;
  }
  u8 *vaddr = (u8 *)usb_pool_buffer_alloc(bus, size + sizeof(void *), mem_flags, dma_handle);
  if (!vaddr) return -ENOMEM;
  memcpy(vaddr + size, vaddr_handle, sizeof(void *));  // the caller's buffer, after the data
  if (dir == DMA_TO_DEVICE) memcpy(vaddr, *vaddr_handle, size);
  *vaddr_handle = vaddr;
  return 0;
}

static void hcd_free_coherent(struct usb_bus *bus, dma_address *dma_handle, void **vaddr_handle, size_t size,
                              enum dma_direction dir) {
  u8 *vaddr = (u8 *)*vaddr_handle;
  void *orig;
  memcpy(&orig, vaddr + size, sizeof(void *));
  if (dir == DMA_FROM_DEVICE) memcpy(orig, vaddr, size);
  usb_pool_buffer_free(bus, size + sizeof(void *), vaddr, *dma_handle);
  *vaddr_handle = orig;
  *dma_handle = 0;
}

static dma_address map_single(struct device *dev, void *ptr, size_t size, enum dma_direction dir) {
  return dma_map_page_attrs(dev, virt_to_page(ptr), (unsigned long)ptr & ~PAGE_MASK, size, dir, 0);
}

void usb_hcd_unmap_urb_setup_for_dma(struct usb_hcd *hcd, struct urb *urb) {
  if (urb->transfer_flags & URB_SETUP_MAP_SINGLE)
    dma_unmap_page_attrs(hcd->self.sysdev, urb->setup_dma, sizeof(struct usb_ctrlrequest), DMA_TO_DEVICE, 0);
  else if (urb->transfer_flags & URB_SETUP_MAP_LOCAL)
    hcd_free_coherent(urb->dev->bus, &urb->setup_dma, (void **)&urb->setup_packet, sizeof(struct usb_ctrlrequest),
                      DMA_TO_DEVICE);
  urb->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}

void usb_hcd_unmap_urb_for_dma(struct usb_hcd *hcd, struct urb *urb) {
  usb_hcd_unmap_urb_setup_for_dma(hcd, urb);
  enum dma_direction dir = usb_urb_dir_in(urb) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
  if (urb->transfer_flags & URB_DMA_MAP_SG)
    dma_unmap_sg_attrs(hcd->self.sysdev, urb->sg, urb->num_sgs, dir, 0);
  else if (urb->transfer_flags & (URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE))
    dma_unmap_page_attrs(hcd->self.sysdev, urb->transfer_dma, urb->transfer_buffer_length, dir, 0);
  else if (urb->transfer_flags & URB_MAP_LOCAL)
    hcd_free_coherent(urb->dev->bus, &urb->transfer_dma, &urb->transfer_buffer, urb->transfer_buffer_length, dir);
  urb->transfer_flags &= ~(URB_DMA_MAP_SG | URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE | URB_MAP_LOCAL);
}

static bool warned_setup_stack, warned_buffer_stack, warned_vmalloc;

int usb_hcd_map_urb_for_dma(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  int ret = 0;
  bool uses_dma = hcd->driver->flags & HCD_DMA;

  if (usb_endpoint_xfer_control(&urb->ep->desc)) {
    if (hcd->self.uses_pio_for_control) return ret;
    if (hcd->localmem_pool) {
      ret = hcd_alloc_coherent(urb->dev->bus, mem_flags, &urb->setup_dma, (void **)&urb->setup_packet,
                               sizeof(struct usb_ctrlrequest), DMA_TO_DEVICE);
      if (ret) return ret;
      urb->transfer_flags |= URB_SETUP_MAP_LOCAL;
    } else if (uses_dma) {
      if (on_task_stack(urb->setup_packet)) {
        if (!warned_setup_stack) {
          warned_setup_stack = true;
          WARN(1, "setup packet is on stack\n");
        }
        return -EAGAIN;
      }
      urb->setup_dma = map_single(hcd->self.sysdev, urb->setup_packet, sizeof(struct usb_ctrlrequest),
                                  DMA_TO_DEVICE);
      if (urb->setup_dma == DMA_MAP_FAILED) return -EAGAIN;
      urb->transfer_flags |= URB_SETUP_MAP_SINGLE;
    }
  }

  enum dma_direction dir = usb_urb_dir_in(urb) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
  if (urb->transfer_buffer_length != 0 && !(urb->transfer_flags & URB_NO_TRANSFER_DMA_MAP)) {
    if (hcd->localmem_pool) {
      ret = hcd_alloc_coherent(urb->dev->bus, mem_flags, &urb->transfer_dma, &urb->transfer_buffer,
                               urb->transfer_buffer_length, dir);
      if (ret == 0) urb->transfer_flags |= URB_MAP_LOCAL;
    } else if (uses_dma) {
      if (urb->num_sgs) {
        if (usb_endpoint_xfer_isoc(&urb->ep->desc)) {
          WARN_ON(1);
          return -EINVAL;
        }
        int n = dma_map_sg_attrs(hcd->self.sysdev, urb->sg, urb->num_sgs, dir, 0);
        if (n <= 0) {
          ret = -EAGAIN;
        } else {
          urb->transfer_flags |= URB_DMA_MAP_SG;
          urb->num_mapped_sgs = n;
          if (n != urb->num_sgs) urb->transfer_flags |= URB_DMA_SG_COMBINED;
        }
      } else if (urb->sg) {
        struct scatterlist *sg = urb->sg;
        urb->transfer_dma =
            dma_map_page_attrs(hcd->self.sysdev, sg_page(sg), sg->offset, urb->transfer_buffer_length, dir, 0);
        if (urb->transfer_dma == DMA_MAP_FAILED)
          ret = -EAGAIN;
        else
          urb->transfer_flags |= URB_DMA_MAP_PAGE;
      } else if (on_task_stack(urb->transfer_buffer)) {
        if (!warned_buffer_stack) {
          warned_buffer_stack = true;
          WARN(1, "transfer buffer is on stack\n");
        }
        ret = -EAGAIN;
      } else if (is_vmalloc_addr(urb->transfer_buffer)) {
        if (!warned_vmalloc) {
          warned_vmalloc = true;
          WARN(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(&urb->dev->dev),
               dev_name(&urb->dev->dev));
        }
        ret = -EAGAIN;
      } else {
        urb->transfer_dma = map_single(hcd->self.sysdev, urb->transfer_buffer, urb->transfer_buffer_length, dir);
        if (urb->transfer_dma == DMA_MAP_FAILED)
          ret = -EAGAIN;
        else
          urb->transfer_flags |= URB_DMA_MAP_SINGLE;
      }
    }
    if (ret && (urb->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL)))
      usb_hcd_unmap_urb_for_dma(hcd, urb);
  }
  return ret;
}

static int map_urb_for_dma(struct usb_hcd *hcd, struct urb *urb, gfp_t mem_flags) {
  if (hcd->driver->map_urb_for_dma) return hcd->driver->map_urb_for_dma(hcd, urb, mem_flags);
  return usb_hcd_map_urb_for_dma(hcd, urb, mem_flags);
}

static void unmap_urb_for_dma(struct usb_hcd *hcd, struct urb *urb) {
  if (hcd->driver->unmap_urb_for_dma)
    hcd->driver->unmap_urb_for_dma(hcd, urb);
  else
    usb_hcd_unmap_urb_for_dma(hcd, urb);
}

// ---- submission and unlinking ---------------------------------------------------------------------

int usb_hcd_submit_urb(struct urb *urb, gfp_t mem_flags) {
  int status;
  struct usb_hcd *hcd = bus_to_hcd(urb->dev->bus);

  usb_get_urb(urb);
  atomic_inc(&urb->use_count);
  atomic_inc(&urb->dev->urbnum);
  const struct usb_mon_operations *mon = usb_bus_monitor(&hcd->self);
  if (mon && mon->urb_submit) mon->urb_submit(&hcd->self, urb);

  if (usb_hcd_is_root_hub_urb(urb)) {
    status = rh_urb_enqueue(hcd, urb);
  } else {
    status = map_urb_for_dma(hcd, urb, mem_flags);
    if (likely(status == 0)) {
      status = hcd->driver->urb_enqueue(hcd, urb, mem_flags);
      if (unlikely(status)) unmap_urb_for_dma(hcd, urb);
    }
  }

  if (unlikely(status)) {
    mon = usb_bus_monitor(&hcd->self);
    if (mon && mon->urb_submit_error) mon->urb_submit_error(&hcd->self, urb, status);
    urb->hcpriv = nullptr;
    INIT_LIST_HEAD(&urb->urb_list);
    atomic_dec(&urb->use_count);
    atomic_dec(&urb->dev->urbnum);
    if (atomic_read(&urb->reject)) wake_up(&usb_kill_urb_queue);
    usb_free_urb(urb);
  }
  return status;
}

static int unlink1(struct usb_hcd *hcd, struct urb *urb, int status) {
  if (usb_hcd_is_root_hub_urb(urb)) return usb_rh_urb_dequeue(hcd, urb, status);
  return hcd->driver->urb_dequeue(hcd, urb, status);
}

int usb_hcd_unlink_urb(struct urb *urb, int status) {
  int retval = -EIDRM;
  unsigned long flags;
  local_irq_save(flags);
  if (atomic_read(&urb->use_count) > 0) {
    retval = 0;
    usb_get_dev(urb->dev);
  }
  local_irq_restore(flags);
  if (retval == 0) {
    struct usb_hcd *hcd = bus_to_hcd(urb->dev->bus);
    retval = unlink1(hcd, urb, status);
    if (retval == 0) retval = -EINPROGRESS;
    usb_put_dev(urb->dev);
  }
  return retval;
}

// ---- give-back ------------------------------------------------------------------------------------

static void __usb_hcd_giveback_urb(struct urb *urb) {
  struct usb_hcd *hcd = bus_to_hcd(urb->dev->bus);
  struct usb_anchor *anchor = urb->anchor;
  int status = urb->unlinked;

  urb->hcpriv = nullptr;
  if (unlikely((urb->transfer_flags & URB_SHORT_NOT_OK) && urb->actual_length < urb->transfer_buffer_length &&
               !status))
    status = -EREMOTEIO;

  unmap_urb_for_dma(hcd, urb);
  const struct usb_mon_operations *mon = usb_bus_monitor(&hcd->self);
  if (mon && mon->urb_complete) mon->urb_complete(&hcd->self, urb, status);
  if (anchor) usb_anchor_suspend_wakeups(anchor);
  usb_unanchor_urb(urb);

  urb->status = status;
  urb->complete(urb);

  if (anchor) usb_anchor_resume_wakeups(anchor);
  atomic_dec(&urb->use_count);
  if (unlikely(atomic_read(&urb->reject))) wake_up(&usb_kill_urb_queue);
  usb_free_urb(urb);
}

static void usb_giveback_urb_bh(struct tasklet *t) {
  struct giveback_queue *bh = container_of(t, struct giveback_queue, bh);
  struct list_head local_list;

  spin_lock_irq(&bh->lock);
  bh->running = true;
  INIT_LIST_HEAD(&local_list);
  list_splice_init(&bh->head, &local_list);
  spin_unlock_irq(&bh->lock);

  while (!list_empty(&local_list)) {
    struct urb *urb = list_first_entry(&local_list, struct urb, urb_list);
    list_del_init(&urb->urb_list);
    bh->completing_ep = urb->ep;
    __usb_hcd_giveback_urb(urb);
    bh->completing_ep = nullptr;
  }

  spin_lock_irq(&bh->lock);
  if (!list_empty(&bh->head)) {
    if (bh->high_prio)
      tasklet_hi_schedule(&bh->bh);
    else
      tasklet_schedule(&bh->bh);
  }
  bh->running = false;
  spin_unlock_irq(&bh->lock);
}

void init_giveback_urb_bh(struct giveback_queue *bh) {
  bh->running = false;
  bh->high_prio = false;
  spin_lock_init(&bh->lock);
  INIT_LIST_HEAD(&bh->head);
  bh->completing_ep = nullptr;
  tasklet_setup(&bh->bh, usb_giveback_urb_bh);
}

void usb_hcd_giveback_urb(struct usb_hcd *hcd, struct urb *urb, int status) {
  if (likely(!urb->unlinked)) urb->unlinked = status;

  if (!(hcd->driver->flags & HCD_BH) && !usb_hcd_is_root_hub_urb(urb)) {
    __usb_hcd_giveback_urb(urb);
    return;
  }

  struct giveback_queue *bh =
      (usb_pipeisoc(urb->pipe) || usb_pipeint(urb->pipe)) ? &hcd->high_prio_bh : &hcd->low_prio_bh;
  unsigned long flags;
  spin_lock_irqsave(&bh->lock, flags);
  list_add_tail(&urb->urb_list, &bh->head);
  bool running = bh->running;
  spin_unlock_irqrestore(&bh->lock, flags);

  if (running)
    ;  // the pass in progress reschedules itself
  else if (bh->high_prio)
    tasklet_hi_schedule(&bh->bh);
  else
    tasklet_schedule(&bh->bh);
}

// ---- endpoints ------------------------------------------------------------------------------------

void usb_hcd_flush_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep) {
  if (!ep) return;
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  struct urb *urb;

  spin_lock_irq(&hcd_urb_list_lock);
rescan:
  list_for_each_entry_reverse(urb, &ep->urb_list, urb_list) {
    if (urb->unlinked) continue;
    usb_get_urb(urb);
    spin_unlock_irq(&hcd_urb_list_lock);
    unlink1(hcd, urb, -ESHUTDOWN);
    usb_free_urb(urb);
    spin_lock_irq(&hcd_urb_list_lock);
    goto rescan;
  }
  spin_unlock_irq(&hcd_urb_list_lock);

  while (!list_empty(&ep->urb_list)) {
    spin_lock_irq(&hcd_urb_list_lock);
    urb = nullptr;
    if (!list_empty(&ep->urb_list)) {
      urb = list_last_entry(&ep->urb_list, struct urb, urb_list);
      usb_get_urb(urb);
    }
    spin_unlock_irq(&hcd_urb_list_lock);
    if (urb) {
      usb_kill_urb(urb);
      usb_free_urb(urb);
    }
  }
}

void usb_hcd_disable_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  if (hcd->driver->endpoint_disable) hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_reset_endpoint(struct usb_device *udev, struct usb_endpoint_entry *ep) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  if (hcd->driver->endpoint_reset) {
    hcd->driver->endpoint_reset(hcd, ep);
    return;
  }
  int epnum = usb_endpoint_num(&ep->desc);
  int is_out = usb_endpoint_dir_out(&ep->desc);
  int is_control = usb_endpoint_xfer_control(&ep->desc);
  usb_settoggle(udev, epnum, is_out, 0);
  if (is_control) usb_settoggle(udev, epnum, !is_out, 0);
}

static int drop_all_endpoints(struct usb_hcd *hcd, struct usb_device *udev) {
  for (int i = 1; i < 16; ++i) {
    struct usb_endpoint_entry *ep = udev->ep_out[i];
    if (ep) {
      int ret = hcd->driver->drop_endpoint(hcd, udev, ep);
      if (ret < 0) return ret;
    }
    ep = udev->ep_in[i];
    if (ep) {
      int ret = hcd->driver->drop_endpoint(hcd, udev, ep);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

int usb_hcd_alloc_bandwidth(struct usb_device *udev, struct usb_config_entry *new_config,
                            struct usb_altsetting *cur_alt, struct usb_altsetting *new_alt) {
  int ret = 0;
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  if (!hcd->driver->check_bandwidth) return 0;

  if (!new_config && !cur_alt) {
    ret = drop_all_endpoints(hcd, udev);
    if (ret < 0) goto reset;
  } else if (new_config) {
    ret = drop_all_endpoints(hcd, udev);
    if (ret < 0) goto reset;
    int num_intfs = new_config->desc.bNumInterfaces;
    for (int i = 0; i < num_intfs && i < USB_MAXINTERFACES; ++i) {
      struct usb_altsetting_set *set = new_config->intf_cache[i];
      if (!set || !set->num_altsetting) continue;
      struct usb_altsetting *first_alt = &set->altsetting[0];
      struct usb_altsetting *alt = nullptr;
      for (unsigned int k = 0; k < set->num_altsetting; k++)
        if (set->altsetting[k].desc.bAlternateSetting == 0) alt = &set->altsetting[k];
      if (!alt) alt = first_alt;
      for (int j = 0; j < alt->desc.bNumEndpoints; j++) {
        ret = hcd->driver->add_endpoint(hcd, udev, &alt->endpoint[j]);
        if (ret < 0) goto reset;
      }
    }
  }
  if (cur_alt && new_alt) {
    struct usb_interface *iface = usb_ifnum_to_if(udev, cur_alt->desc.bInterfaceNumber);
    if (!iface) return -EINVAL;
    if (iface->resetting_device) {
      cur_alt = usb_altnum_to_altsetting(iface, 0);
      if (!cur_alt) cur_alt = &iface->altsetting[0];
    }
    for (int i = 0; i < cur_alt->desc.bNumEndpoints; i++) {
      ret = hcd->driver->drop_endpoint(hcd, udev, &cur_alt->endpoint[i]);
      if (ret < 0) goto reset;
    }
    for (int i = 0; i < new_alt->desc.bNumEndpoints; i++) {
      ret = hcd->driver->add_endpoint(hcd, udev, &new_alt->endpoint[i]);
      if (ret < 0) goto reset;
    }
  }
  ret = hcd->driver->check_bandwidth(hcd, udev);
reset:
  if (ret < 0) hcd->driver->reset_bandwidth(hcd, udev);
  return ret;
}

int usb_hcd_get_frame_number(struct usb_device *udev) {
  struct usb_hcd *hcd = bus_to_hcd(udev->bus);
  if (!hcd_flag(hcd, HCD_FLAG_RH_RUNNING)) return -ESHUTDOWN;
  if (!hcd->driver->get_frame_number) return -ENOSYS;
  return hcd->driver->get_frame_number(hcd);
}

int usb_hcd_find_raw_port_number(struct usb_hcd *hcd, int port1) {
  if (!hcd->driver->find_raw_port_number) return port1;
  return hcd->driver->find_raw_port_number(hcd, port1);
}
