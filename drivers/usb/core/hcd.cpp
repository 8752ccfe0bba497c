// The host-controller framework: creating controllers (lone, or primary and
// shared pairs), bus numbers, adding a controller with its root hub and the
// exact unwinding of a failure, removal, controller death, the interrupt
// entry, bus time, bulk streams, the monitor hook and controller-local
// memory.
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/genalloc.h"
#include "nolvo/interrupt.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/kobject.h"
#include "nolvo/moduleparam.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/usb_hub.h"
#include "usb_internal.h"

#undef MODULE_PARAM_PREFIX
// Carries a host controller through its whole life. __usb_create_hcd allocates it, alone or tied
// to a primary, and usb_add_hcd brings up the PHYs, buffers, bus number, root hub, interrupt and
// driver in that order, undoing them in reverse through its error labels. usb_remove_hcd takes a
// running controller down, and usb_put_hcd frees the memory with the last reference. A controller
// that dies is flagged by usb_hc_died, after which usb_hcd_irq stops calling its driver and the
// hub code is woken to clean up. Paired controllers share their mutexes and are marked dead
// together when the primary dies.
#define MODULE_PARAM_PREFIX "usbcore."

DEFINE_IDR(usb_bus_idr);
// Covers more than the number table: it is also held while a root hub is registered or
// disconnected. Where both are needed, hcd_root_hub_lock is taken inside it, as register_root_hub
// does.
DEFINE_MUTEX(usb_bus_idr_lock);
// Guards the links between a primary and its shared controller, and changes to the root_hub
// pointer of a bus.
DEFINE_MUTEX(usb_port_peer_mutex);
// Makes rh_registered and the dead flag change as one step, so that a death and the registration
// or removal of a root hub cannot miss each other. It is taken with interrupts disabled.
DEFINE_SPINLOCK(hcd_root_hub_lock);
DEFINE_SPINLOCK(hcd_urb_list_lock);

#define USB_MAXBUS 64

int usbcore_authorized_default = -1;
unsigned long usb_hcds_loaded;
DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
// Mode 0644 lets root change the value at run time. It is read once per usb_add_hcd, so a change
// affects controllers added later and not those already running.
module_param_named(authorized_default, usbcore_authorized_default, int, 0644);

static const struct usb_mon_operations *mon_ops;

// ---- monitor --------------------------------------------------------------------------------------

int usb_mon_register(const struct usb_mon_operations *ops) {
  // There is room for one monitor: a second registration gets -EBUSY until the first is withdrawn.
  if (mon_ops) return -EBUSY;
  mon_ops = ops;
  __sync_synchronize();
  return 0;
}

void usb_mon_deregister(void) {
  if (!mon_ops) {
    pr_err("USB: monitor was not registered\n");
    return;
  }
  mon_ops = nullptr;
  __sync_synchronize();
}

// The registered monitor, for the URB path (null when none or the bus is not monitored).
const struct usb_mon_operations *usb_bus_monitor(struct usb_bus *bus) {
  // The pointer is read once, so the caller works with one snapshot and has to test it for null
  // instead of reading mon_ops again.
  return bus->monitored ? READ_ONCE(mon_ops) : nullptr;
}

// ---- port resume bits -----------------------------------------------------------------------------

void usb_hcd_start_port_resume(struct usb_bus *bus, int portnum) {
  // Each port owns the bit of its own number, so port 3 uses 0x8, and portnum has to stay below
  // 32. Starting twice or ending twice changes nothing further.
  unsigned int bit = 1u << portnum;
  if (!(bus->resuming_ports & bit)) bus->resuming_ports |= bit;
}

void usb_hcd_end_port_resume(struct usb_bus *bus, int portnum) {
  unsigned int bit = 1u << portnum;
  if (bus->resuming_ports & bit) bus->resuming_ports &= ~bit;
}

// ---- bus time -------------------------------------------------------------------------------------

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount) {
  unsigned long tmp;
  // The division truncates before the value is scaled. For 8 bytes, 448 / 6 gives 74; a low-speed
  // input transfer then yields 67667 * 771 / 1000 + 65726 = 117897. For 512 bytes bit_time is
  // 4778, and a high-speed bulk transfer yields 10875 + 5 = 10880.
  long bit_time = (56L * bytecount) / 6;
  switch (speed) {
    case USB_SPEED_LOW:
      if (is_input) return (67667L * (31L + 10L * bit_time)) / 1000L + 65726L;
      return (66700L * (31L + 10L * bit_time)) / 1000L + 65773L;
    case USB_SPEED_FULL:
      if (isoc) {
        tmp = (unsigned long)((8354L * (31L + 10L * bit_time)) / 1000L);
        return (long)(tmp + (is_input ? 8268UL : 7265UL));
      }
      tmp = (unsigned long)((8354L * (31L + 10L * bit_time)) / 1000L);
      return (long)(tmp + 10107UL);
    case USB_SPEED_HIGH:
      if (isoc)
        tmp = (38UL * 8UL * 2083UL + 2083UL * (3UL + (unsigned long)bit_time)) / 1000UL + 5UL;
      else
        tmp = (55UL * 8UL * 2083UL + 2083UL * (3UL + (unsigned long)bit_time)) / 1000UL + 5UL;
      return (long)tmp;
    default:
      // Speeds without a formula, SuperSpeed among them, give -1, so a caller must test for a
      // negative result before adding it to a total.
      return -1;
  }
}

// ---- bus numbers ----------------------------------------------------------------------------------

static int usb_register_bus(struct usb_bus *bus) {
  mutex_lock(&usb_bus_idr_lock);
  // Numbering starts at 1, and busnum keeps its initial -1 until a number is granted. Whatever the
  // reason for a failure, the caller sees -E2BIG.
  int busnum = idr_alloc(&usb_bus_idr, bus, 1, USB_MAXBUS, GFP_KERNEL);
  if (busnum < 0) {
    pr_err("%s: failed to get bus number\n", "usbcore");
    mutex_unlock(&usb_bus_idr_lock);
    return -E2BIG;
  }
  bus->busnum = busnum;
  mutex_unlock(&usb_bus_idr_lock);
  usb_notify_bus_added(bus);
  dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", bus->busnum);
  return 0;
}

static void usb_deregister_bus(struct usb_bus *bus) {
  dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
  mutex_lock(&usb_bus_idr_lock);
  idr_remove(&usb_bus_idr, (u32)bus->busnum);
  mutex_unlock(&usb_bus_idr_lock);
  usb_notify_bus_removed(bus);
}

// ---- creation and references ----------------------------------------------------------------------

static void hcd_died_work(struct work_item *work) {
  // Runs from the work queue because usb_hc_died holds a spinlock with interrupts off, where
  // sending a uevent, which may sleep, is not allowed. It reads root_hub, so usb_remove_hcd
  // cancels it before that device can go.
  struct usb_hcd *hcd = container_of(work, struct usb_hcd, died_work);
  static char died_env[] = "ERROR=DEAD";
  char *env[] = {died_env, nullptr};
  kobject_uevent_env(&hcd->self.root_hub->dev.kobj, KOBJ_OFFLINE, env);
}

struct usb_hcd *__usb_create_hcd(const struct usb_host_driver_ops *driver, struct device *sysdev, struct device *dev,
                                 const char *bus_name, struct usb_hcd *primary_hcd) {
  // The driver's private area follows the structure in the same zeroed block, so a single kfree
  // releases both, and flags and pointers not set below start as zero.
  struct usb_hcd *hcd = (struct usb_hcd *)kzalloc(sizeof(*hcd) + driver->hcd_priv_size, GFP_KERNEL);
  if (!hcd) return nullptr;
  if (primary_hcd == nullptr) {
    hcd->address0_mutex = (struct mutex *)kmalloc(sizeof(struct mutex), GFP_KERNEL);
    if (!hcd->address0_mutex) {
      kfree(hcd);
      return nullptr;
    }
    mutex_init(hcd->address0_mutex);
    hcd->bandwidth_mutex = (struct mutex *)kmalloc(sizeof(struct mutex), GFP_KERNEL);
    if (!hcd->bandwidth_mutex) {
      kfree(hcd->address0_mutex);
      kfree(hcd);
      return nullptr;
    }
    mutex_init(hcd->bandwidth_mutex);
    // Only a primary or lone controller becomes the device's driver data. A shared one leaves it
    // alone, so usb_hcd_platform_shutdown reaches the primary.
    dev_set_drvdata(dev, hcd);
  } else {
    // A shared controller borrows both mutexes instead of allocating its own, which serialises the
    // pair on the same locks. The primary is also made to point to itself, so both halves name the
    // same primary_hcd; a lone controller keeps null there.
    mutex_lock(&usb_port_peer_mutex);
    hcd->address0_mutex = primary_hcd->address0_mutex;
    hcd->bandwidth_mutex = primary_hcd->bandwidth_mutex;
    hcd->primary_hcd = primary_hcd;
    primary_hcd->primary_hcd = primary_hcd;
    hcd->shared_hcd = primary_hcd;
    primary_hcd->shared_hcd = hcd;
    mutex_unlock(&usb_port_peer_mutex);
  }

  hcd->kref = 1;
  struct usb_bus *bus = &hcd->self;
  bus->devnum_next = 1;
  memset(bus->devmap, 0, sizeof(bus->devmap));
  bus->root_hub = nullptr;
  bus->busnum = -1;
  bus->bandwidth_allocated = 0;
  bus->bandwidth_int_reqs = 0;
  bus->bandwidth_isoc_reqs = 0;
  mutex_init(&bus->devnum_next_mutex);
  bus->controller = dev;
  bus->sysdev = sysdev;
  bus->bus_name = bus_name;

  init_timer_key(&hcd->rh_timer, rh_timer_func, 0, "hcd->rh_timer", nullptr);
  INIT_WORK(&hcd->died_work, hcd_died_work);
  hcd->driver = driver;
  // The masked flags give the bus generation that usb_add_hcd later turns into the root hub's
  // speed.
  hcd->speed = driver->flags & HCD_MASK;
  hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
  return hcd;
}

struct usb_hcd *usb_create_hcd(const struct usb_host_driver_ops *driver, struct device *dev, const char *bus_name) {
  return __usb_create_hcd(driver, dev, dev, bus_name, nullptr);
}

struct usb_hcd *usb_create_shared_hcd(const struct usb_host_driver_ops *driver, struct device *dev,
                                      const char *bus_name, struct usb_hcd *primary_hcd) {
  return __usb_create_hcd(driver, dev, dev, bus_name, primary_hcd);
}

struct usb_hcd *usb_get_hcd(struct usb_hcd *hcd) {
  if (hcd) __atomic_add_fetch(&hcd->kref, 1, __ATOMIC_SEQ_CST);
  return hcd;
}

void usb_put_hcd(struct usb_hcd *hcd) {
  // Null is accepted, and only the caller that drops the count to zero goes on to free.
  if (!hcd || __atomic_sub_fetch(&hcd->kref, 1, __ATOMIC_SEQ_CST) != 0) return;
  mutex_lock(&usb_port_peer_mutex);
  // Whichever half of a pair goes first only unlinks itself and leaves the mutexes to its peer.
  // The survivor then has no shared_hcd, counts as primary, and frees them when its own last
  // reference is dropped.
  if (hcd->shared_hcd) {
    struct usb_hcd *peer = hcd->shared_hcd;
    peer->shared_hcd = nullptr;
    peer->primary_hcd = nullptr;
  } else {
    kfree(hcd->address0_mutex);
    kfree(hcd->bandwidth_mutex);
  }
  mutex_unlock(&usb_port_peer_mutex);
  kfree(hcd);
}

bool usb_hcd_is_primary_hcd(struct usb_hcd *hcd) {
  // Null means the controller was never paired or has outlived its peer; either way it acts as its
  // own primary.
  if (!hcd->primary_hcd) return true;
  return hcd == hcd->primary_hcd;
}

// ---- the root hub ---------------------------------------------------------------------------------

static int register_root_hub(struct usb_hcd *hcd) {
  struct device *parent_dev = hcd->self.controller;
  struct usb_device *usb_dev = hcd->self.root_hub;
  const int devnum = 1;

  // A root hub has the fixed address 1. It is marked used in the map, the search for the next
  // address starts at 2, and the state goes straight to ADDRESS with no address request sent.
  usb_dev->devnum = devnum;
  usb_dev->bus->devnum_next = devnum + 1;
  set_bit(devnum, usb_dev->bus->devmap);
  usb_set_device_state(usb_dev, USB_STATE_ADDRESS);

  mutex_lock(&usb_bus_idr_lock);
  // The endpoint 0 packet size has to be set before the first descriptor read, which already uses
  // that endpoint.
  usb_dev->ep0.desc.wMaxPacketSize = 64;
  int retval = usb_get_descriptor(usb_dev, USB_DT_DEVICE, 0, &usb_dev->descriptor, USB_DT_DEVICE_SIZE);
  if (retval != (int)sizeof(usb_dev->descriptor)) {
    mutex_unlock(&usb_bus_idr_lock);
    dev_dbg(parent_dev, "can't read %s device descriptor %d\n", dev_name(&usb_dev->dev), retval);
    // A short read is an error too: a non-negative length that is not the full descriptor becomes
    // -EMSGSIZE, so the caller cannot take it for success.
    return retval < 0 ? retval : -EMSGSIZE;
  }

  // Only devices reporting USB 2.01 or later are asked for a BOS descriptor. A failed read is
  // tolerated below SuperSpeed, where the hub merely goes without the LPM check, but ends the
  // registration at SuperSpeed and above.
  if (usb_dev->descriptor.bcdUSB >= 0x0201) {
    retval = usb_fetch_bos(usb_dev);
    if (!retval) {
      usb_dev->lpm_capable = usb_device_supports_lpm(usb_dev);
    } else if (usb_dev->speed >= USB_SPEED_SUPER) {
      mutex_unlock(&usb_bus_idr_lock);
      dev_dbg(parent_dev, "can't read %s bos descriptor %d\n", dev_name(&usb_dev->dev), retval);
      return retval;
    }
  }

  retval = usb_new_device(usb_dev);
  if (retval) {
    dev_err(parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), retval);
  } else {
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    hcd->rh_registered = 1;
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    // A controller that died before rh_registered was set had its root hub skipped by usb_hc_died.
    // Calling it again now marks the hub as detached and wakes the hub work. The spinlock has to
    // be released first, as usb_hc_died takes it itself.
    if (hcd_flag(hcd, HCD_FLAG_DEAD)) usb_hc_died(hcd);
  }
  mutex_unlock(&usb_bus_idr_lock);
  return retval;
}

// ---- death and the interrupt entry ----------------------------------------------------------------

void usb_hc_died(struct usb_hcd *hcd) {
  dev_err(hcd->self.controller, "HC died; cleaning up\n");
  unsigned long flags;
  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
  set_bit(HCD_FLAG_DEAD, &hcd->flags);
  // An unregistered root hub is left alone here; the dead flag set above lets register_root_hub
  // catch up later.
  if (hcd->rh_registered) {
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
    usb_kick_hub_wq(hcd->self.root_hub);
  }
  // Death spreads from the primary to its shared peer but not the other way: when a shared
  // controller dies, the primary's flags stay as they were.
  if (usb_hcd_is_primary_hcd(hcd) && hcd->shared_hcd) {
    struct usb_hcd *peer = hcd->shared_hcd;
    clear_bit(HCD_FLAG_RH_RUNNING, &peer->flags);
    set_bit(HCD_FLAG_DEAD, &peer->flags);
    if (peer->rh_registered) {
      clear_bit(HCD_FLAG_POLL_RH, &peer->flags);
      usb_set_device_state(peer->self.root_hub, USB_STATE_NOTATTACHED);
      usb_kick_hub_wq(peer->self.root_hub);
    }
  }
  // The uevent is sent on the primary's root hub, once it is registered.
  struct usb_hcd *primary = hcd->primary_hcd ? hcd->primary_hcd : hcd;
  // Queued under the lock so that usb_remove_hcd, which clears rh_registered under the same lock
  // and then cancels the work, cannot have it queued again behind its back.
  if (primary->rh_registered) schedule_work(&primary->died_work);
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

irqreturn_t usb_hcd_irq(int, void *__hcd) {
  struct usb_hcd *hcd = (struct usb_hcd *)__hcd;
  // A dead controller or one whose registers are out of reach must not be touched, so the
  // interrupt is declined before the driver's handler runs.
  if (unlikely(hcd_flag(hcd, HCD_FLAG_DEAD) || !hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE))) return IRQ_UNCLAIMED;
  return hcd->driver->irq(hcd) ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

void usb_hcd_platform_shutdown(struct platform_device *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)platform_get_drvdata(dev);
  if (hcd && hcd->driver->shutdown) hcd->driver->shutdown(hcd);
}

// ---- adding and removing --------------------------------------------------------------------------

static int usb_hcd_request_irqs(struct usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags) {
  if (hcd->driver->irq) {
    // The name contains the bus number, so the bus has to be registered first; a driver described
    // as "xhci" on bus 2 gets "xhci:usb2".
    snprintf(hcd->irq_descr, sizeof(hcd->irq_descr), "%s:usb%d", hcd->driver->description, hcd->self.busnum);
    int retval = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
    if (retval) {
      dev_err(hcd->self.controller, "request interrupt %d failed\n", irqnum);
      return retval;
    }
    // Set only after the request succeeded, because the teardown paths take a value above zero as
    // proof that there is a handler to free.
    hcd->irq = irqnum;
    dev_info(hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum,
             (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base", (unsigned long long)hcd->rsrc_start);
  } else {
    hcd->irq = 0;
    if (hcd->rsrc_start)
      dev_info(hcd->self.controller, "%s 0x%08llx\n", (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base",
               (unsigned long long)hcd->rsrc_start);
  }
  return 0;
}

static void poll_now_if_new(struct usb_hcd *hcd) {
  if (hcd->uses_new_polling && hcd_flag(hcd, HCD_FLAG_POLL_RH)) usb_hcd_poll_rh_status(hcd);
}

int usb_add_hcd(struct usb_hcd *hcd, unsigned int irqnum, unsigned long irqflags) {
  struct usb_device *rhdev;
  struct usb_hcd *shared_hcd;
  int retval;

  // The PHYs belong to the primary of a pair, so a shared controller skips this step, as does one
  // that asks to.
  if (!hcd->skip_phy_initialization && usb_hcd_is_primary_hcd(hcd)) {
    hcd->phy_roothub = usb_phy_roothub_alloc(hcd->self.sysdev);
    if (IS_ERR(hcd->phy_roothub)) return (int)PTR_ERR(hcd->phy_roothub);
    retval = usb_phy_roothub_init(hcd->phy_roothub);
    if (retval) return retval;
    retval = usb_phy_roothub_set_mode(hcd->phy_roothub, PHY_MODE_USB_HOST_SS);
    // The SuperSpeed host mode is tried first, and plain host mode is the fallback. Only when both
    // are refused does the add fail, and the PHYs are then exited without a power-off, since they
    // were not powered on.
    if (retval) retval = usb_phy_roothub_set_mode(hcd->phy_roothub, PHY_MODE_USB_HOST);
    if (retval) goto err_usb_phy_roothub_power_on;
    retval = usb_phy_roothub_power_on(hcd->phy_roothub);
    if (retval) goto err_usb_phy_roothub_power_on;
  }

  dev_info(hcd->self.controller, "%s\n", hcd->product_desc);

  switch (usbcore_authorized_default) {
    case USB_DEVICE_AUTHORIZE_NONE:
      hcd->dev_policy = USB_DEVICE_AUTHORIZE_NONE;
      break;
    case USB_DEVICE_AUTHORIZE_ALL:
      hcd->dev_policy = USB_DEVICE_AUTHORIZE_ALL;
      break;
    case USB_DEVICE_AUTHORIZE_INTERNAL:
      hcd->dev_policy = USB_DEVICE_AUTHORIZE_INTERNAL;
      break;
    default:
      hcd->dev_policy = hcd->wireless ? USB_DEVICE_AUTHORIZE_NONE : USB_DEVICE_AUTHORIZE_ALL;
      break;
  }

  // Set before the interrupt is requested, because usb_hcd_irq turns down every interrupt while
  // this flag is clear.
  set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
  set_bit(HCD_FLAG_INTF_AUTHORIZED, &hcd->flags);

  retval = usb_buffer_pools_create(hcd);
  if (retval) {
    dev_dbg(hcd->self.sysdev, "pool alloc failed\n");
    goto err_create_buf;
  }

  retval = usb_register_bus(&hcd->self);
  if (retval < 0) goto err_register_bus;

  rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
  if (rhdev == nullptr) {
    dev_err(hcd->self.sysdev, "unable to allocate root hub\n");
    retval = -ENOMEM;
    goto err_allocate_root_hub;
  }
  mutex_lock(&usb_port_peer_mutex);
  hcd->self.root_hub = rhdev;
  mutex_unlock(&usb_port_peer_mutex);

  rhdev->rx_lanes = 1;
  rhdev->tx_lanes = 1;
  switch (hcd->speed) {
    case HCD_USB11:
      rhdev->speed = USB_SPEED_FULL;
      break;
    case HCD_USB2:
      rhdev->speed = USB_SPEED_HIGH;
      break;
    case HCD_USB25:
      rhdev->speed = USB_SPEED_WIRELESS;
      break;
    case HCD_USB3:
      rhdev->speed = USB_SPEED_SUPER;
      break;
    case HCD_USB31:
      rhdev->speed = USB_SPEED_SUPER_PLUS;
      break;
    // USB 3.1 and 3.2 report the same speed, and only the lane counts tell them apart: two each
    // way here, one in all the other cases.
    case HCD_USB32:
      rhdev->speed = USB_SPEED_SUPER_PLUS;
      rhdev->rx_lanes = 2;
      rhdev->tx_lanes = 2;
      break;
    default:
      retval = -EINVAL;
      goto err_set_rh_speed;
  }

  rhdev->dev.power.can_wakeup = true;
  set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);

  // The reset hook is optional and runs before the interrupt handler is installed and before root
  // hub polling is allowed. Only a negative result counts as failure.
  if (hcd->driver->reset) {
    retval = hcd->driver->reset(hcd);
    if (retval < 0) {
      dev_err(hcd->self.controller, "can't setup: %d\n", retval);
      goto err_hcd_driver_setup;
    }
  }
  hcd->rh_pollable = 1;

  retval = usb_phy_roothub_calibrate(hcd->phy_roothub);
  if (retval) goto err_hcd_driver_setup;

  // Both giveback queues have to be ready before the interrupt is requested and the driver
  // started, since from then on finished transfers may be handed to them.
  init_giveback_urb_bh(&hcd->high_prio_bh);
  hcd->high_prio_bh.high_prio = true;
  init_giveback_urb_bh(&hcd->low_prio_bh);

  // One handler, installed by the primary, serves the pair. An irqnum of 0 means no interrupt is
  // requested at all.
  if (usb_hcd_is_primary_hcd(hcd) && irqnum) {
    retval = usb_hcd_request_irqs(hcd, irqnum, irqflags);
    if (retval) goto err_request_irq;
  }

  hcd->state = HC_STATE_RUNNING;
  retval = hcd->driver->start(hcd);
  if (retval < 0) {
    dev_err(hcd->self.controller, "startup error %d\n", retval);
    goto err_hcd_driver_start;
  }

  shared_hcd = hcd->shared_hcd;
  // A primary may put off its root hub until its shared controller has started. That hub is then
  // registered here, ahead of the shared controller's own, so the primary's comes first.
  if (!usb_hcd_is_primary_hcd(hcd) && shared_hcd && hcd_flag(shared_hcd, HCD_FLAG_DEFER_RH_REGISTER)) {
    retval = register_root_hub(shared_hcd);
    if (retval != 0) goto err_register_root_hub;
    poll_now_if_new(shared_hcd);
  }

  if (!hcd_flag(hcd, HCD_FLAG_DEFER_RH_REGISTER)) {
    retval = register_root_hub(hcd);
    if (retval != 0) goto err_register_root_hub;
    poll_now_if_new(hcd);
  }
  return retval;

// Each label undoes the step before the one that failed and falls through to the older ones, so a
// new setup step needs its undo at the mirrored place. Root hub failures enter here because the
// driver has started and must be stopped.
err_register_root_hub:
  hcd->rh_pollable = 0;
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer(&hcd->rh_timer);
  hcd->driver->stop(hcd);
err_hcd_driver_start:
  // A failed start is not stopped, but whatever polling it armed is undone,
  // so that no root-hub poll outlives the controller it reads.
  hcd->rh_pollable = 0;
  hcd->state = HC_STATE_HALT;
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer(&hcd->rh_timer);
  if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0) free_irq(irqnum, hcd);
err_request_irq:
err_hcd_driver_setup:
  hcd->rh_pollable = 0;
err_set_rh_speed:
  mutex_lock(&usb_port_peer_mutex);
  usb_put_dev(hcd->self.root_hub);
  hcd->self.root_hub = nullptr;
  mutex_unlock(&usb_port_peer_mutex);
err_allocate_root_hub:
  usb_deregister_bus(&hcd->self);
err_register_bus:
  usb_buffer_pools_destroy(hcd);
err_create_buf:
  usb_phy_roothub_power_off(hcd->phy_roothub);
err_usb_phy_roothub_power_on:
  usb_phy_roothub_exit(hcd->phy_roothub);
  return retval;
}

void usb_remove_hcd(struct usb_hcd *hcd) {
  struct usb_device *rhdev = hcd->self.root_hub;
  dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
  // This extra reference keeps the root hub's memory valid after usb_disconnect has dropped the
  // first one; the driver's stop and the teardown below still run with root_hub set.
  usb_get_dev(rhdev);
  clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
  if (HC_IS_RUNNING(hcd->state)) hcd->state = HC_STATE_QUIESCING;

  dev_dbg(hcd->self.controller, "roothub graceful disconnect\n");
  unsigned long flags;
  spin_lock_irqsave(&hcd_root_hub_lock, flags);
  bool rh_registered = hcd->rh_registered;
  // The old value is saved and the flag cleared in one locked step, so a death arriving from now
  // on neither touches this root hub nor queues the uevent for it.
  hcd->rh_registered = 0;
  spin_unlock_irqrestore(&hcd_root_hub_lock, flags);

  // Has to follow the clearing of rh_registered, or the work could be queued again, and has to
  // precede the disconnect, as the work uses the root hub. It may sleep, so it stays outside the
  // spinlock.
  cancel_work_sync(&hcd->died_work);

  mutex_lock(&usb_bus_idr_lock);
  if (rh_registered) usb_disconnect(&rhdev);
  mutex_unlock(&usb_bus_idr_lock);
  // A root hub that never registered is not disconnected, which would have
  // dropped its first reference: drop it here so that it and the controller
  // reference it holds are not leaked.
  if (!rh_registered) usb_put_dev(rhdev);

  hcd->rh_pollable = 0;
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer(&hcd->rh_timer);

  hcd->driver->stop(hcd);
  hcd->state = HC_STATE_HALT;

  // Done a second time because the driver was still live until stop returned and may have armed
  // polling again in between.
  clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  del_timer(&hcd->rh_timer);

  if (usb_hcd_is_primary_hcd(hcd) && hcd->irq > 0) free_irq(hcd->irq, hcd);

  usb_deregister_bus(&hcd->self);
  usb_buffer_pools_destroy(hcd);

  usb_phy_roothub_power_off(hcd->phy_roothub);
  usb_phy_roothub_exit(hcd->phy_roothub);

  mutex_lock(&usb_port_peer_mutex);
  struct usb_device *root = hcd->self.root_hub;
  hcd->self.root_hub = nullptr;
  mutex_unlock(&usb_port_peer_mutex);
  usb_put_dev(root);  // the reference held above
  // Clearing every flag also drops the hardware-accessible one, so a later call of usb_hcd_irq
  // would decline instead of reaching the driver.
  hcd->flags = 0;
}

// ---- streams --------------------------------------------------------------------------------------

int usb_alloc_streams(struct usb_interface *interface, struct usb_endpoint_entry **eps, unsigned int num_eps,
                      unsigned int num_streams, gfp_t mem_flags) {
  struct usb_device *dev = interface_to_usbdev(interface);
  struct usb_hcd *hcd = bus_to_hcd(dev->bus);
  if (!hcd->driver->alloc_streams || !hcd->driver->free_streams) return -EINVAL;
  if (dev->speed < USB_SPEED_SUPER) return -EINVAL;
  if (dev->state < USB_STATE_CONFIGURED) return -ENODEV;
  // All endpoints are checked before the driver is called, so a bad one, not bulk or already
  // holding streams, leaves the whole group unchanged.
  for (unsigned int i = 0; i < num_eps; i++) {
    if (!usb_endpoint_xfer_bulk(&eps[i]->desc)) return -EINVAL;
    if (eps[i]->streams) return -EINVAL;
  }
  int ret = hcd->driver->alloc_streams(hcd, dev, eps, num_eps, num_streams, mem_flags);
  if (ret < 0) return ret;
  // The driver's answer is recorded, not the request: if 16 streams are asked for and it returns
  // 8, each endpoint stores 8. A nonzero value marks the endpoint as holding streams.
  for (unsigned int i = 0; i < num_eps; i++) eps[i]->streams = ret;
  return ret;
}

int usb_free_streams(struct usb_interface *interface, struct usb_endpoint_entry **eps, unsigned int num_eps,
                     gfp_t mem_flags) {
  struct usb_device *dev = interface_to_usbdev(interface);
  struct usb_hcd *hcd = bus_to_hcd(dev->bus);
  if (dev->speed < USB_SPEED_SUPER) return -EINVAL;
  for (unsigned int i = 0; i < num_eps; i++)
    if (!eps[i] || !eps[i]->streams) return -EINVAL;
  if (!hcd->driver->free_streams) return -EINVAL;
  int ret = hcd->driver->free_streams(hcd, dev, eps, num_eps, mem_flags);
  if (ret < 0) return ret;
  // Reached only on success. If the driver refuses, the counts stay, and the same endpoints can be
  // passed in again.
  for (unsigned int i = 0; i < num_eps; i++) eps[i]->streams = 0;
  return ret;
}

// ---- controller-local memory ----------------------------------------------------------------------

int usb_hcd_setup_local_mem(struct usb_hcd *hcd, u32 phys_addr, dma_address dma, size_t size) {
  // The order of 4 makes the pool hand out memory in units of 16 bytes. Pool and mapping are both
  // tied to sysdev, so the error paths below free nothing themselves.
  hcd->localmem_pool = devm_gen_pool_create(hcd->self.sysdev, 4, -1, dev_name(hcd->self.sysdev));
  if (IS_ERR(hcd->localmem_pool)) {
    int err = (int)PTR_ERR(hcd->localmem_pool);
    // Reset so that later users see no pool instead of an error value disguised as a pointer.
    hcd->localmem_pool = nullptr;
    return err;
  }
  void *local_mem = devm_ioremap_wc(hcd->self.sysdev, phys_addr, size);
  if (!local_mem) return -ENOMEM;
  // Adds the region under two addresses, the mapped one for the processor and dma for the
  // controller, so an allocation can be translated from one to the other.
  int err = gen_pool_add_virt(hcd->localmem_pool, (unsigned long)local_mem, dma, size, -1);
  if (err < 0) {
    dev_err(hcd->self.sysdev, "gen_pool_add_virt failed with %d\n", err);
    return err;
  }
  return 0;
}
