// The EHCI root hub: the port-change bitmap, the hub-class requests
// answered from PORTSC with reset and resume deadlines, hand-over of full-
// and low-speed devices to the companion controllers, port power and the
// "companion" attribute.
#include "ehci.h"

#include "nolvo/bitops.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"

namespace ehci {

namespace {

// Hub-class request codes (bmRequestType << 8 | bRequest) and features.
constexpr u16 ClearHubFeature = 0x2001, SetHubFeature = 0x2003, GetHubStatus = 0xa000, GetHubDescriptor = 0xa006,
              GetPortStatus = 0xa300, ClearPortFeature = 0x2301, SetPortFeature = 0x2303;
constexpr u16 C_HUB_LOCAL_POWER = 0, C_HUB_OVER_CURRENT = 1;
constexpr u16 PORT_FEAT_ENABLE = 1, PORT_FEAT_SUSPEND = 2, PORT_FEAT_RESET = 4, PORT_FEAT_POWER = 8,
              PORT_FEAT_TEST = 21, PORT_FEAT_C_CONNECTION = 16, PORT_FEAT_C_ENABLE = 17, PORT_FEAT_C_SUSPEND = 18,
              PORT_FEAT_C_OVER_CURRENT = 19, PORT_FEAT_C_RESET = 20;
// The port status word.
constexpr u32 PS_CONNECTION = 0x1, PS_ENABLE = 0x2, PS_SUSPEND = 0x4, PS_OVERCURRENT = 0x8, PS_RESET = 0x10,
              PS_POWER = 0x100, PS_LOW_SPEED = 0x200, PS_HIGH_SPEED = 0x400, PS_C_CONNECTION = 0x10000,
              PS_C_ENABLE = 0x20000, PS_C_SUSPEND = 0x40000, PS_C_OVERCURRENT = 0x80000, PS_C_RESET = 0x100000;
constexpr u32 DBGP_ENABLED = 1u << 28;

// Ports count from 0 here and in the per-port bitmaps, four bytes of register space each, so port
// index 2 is at PORTSC0 + 8. Hub requests and the companion attribute count from 1, and one is
// subtracted before these helpers are called.
void *portsc(struct ehci_hcd *e, unsigned p) { return ehci_op(e, PORTSC0 + 4 * p); }
void *hostpc(struct ehci_hcd *e, unsigned p) { return ehci_op(e, HOSTPC0 + 4 * p); }
unsigned nports(const struct ehci_hcd *e) { return HCS_N_PORTS(e->hcs_params); }
// Either flag is enough. The change bitmap and Get Port Status both have to ask here: a change
// shown in the bitmap but hidden in the status would call the hub driver for nothing.
bool oc_ignored(const struct ehci_hcd *e) { return ignore_oc || e->spurious_oc; }

// The speed of a connected port of a controller with an integrated translator (0 full, 1 low, 2 high).
unsigned port_speed(struct ehci_hcd *e, unsigned p, u32 status) {
  // With a HOSTPC register the speed is in its bits 25 and 26; otherwise it is in bits 26 and 27
  // of the PORTSC value the caller has read.
  if (e->has_hostpc) return (ehci_readl(e, hostpc(e, p)) >> 25) & 3;
  return (status >> 26) & 3;
}

}  // namespace

// Switches a port's power; the glue hears of every change.
void ehci_port_power(struct ehci_hcd *e, int portnum, bool enable) {
  void *reg = portsc(e, (unsigned)portnum);
  // The bits in PORT_RWC_BITS are cleared by writing a one. Writing back the value just read would
  // acknowledge changes that nobody has reported yet, so they are masked out before the write, as
  // in the other functions that change PORTSC.
  u32 temp = ehci_readl(e, reg) & ~PORT_RWC_BITS;
  ehci_writel(e, enable ? temp | PORT_POWER : temp & ~PORT_POWER, reg);
  struct usb_hcd *hcd = ehci_to_hcd(e);
  if (hcd->driver->port_power) hcd->driver->port_power(hcd, portnum, enable);
}

// Moves a port between this controller and its companion; a controller does
// not change the owner of an enabled port, so one try may only disable it.
static void set_owner(struct ehci_hcd *e, unsigned p, u32 new_owner) {
  void *reg = portsc(e, p);
  // Up to four tries with 5 ms between them; the last does not sleep, so a port that will not move
  // costs about 15 ms. Each try reads the port again to see whether the one before worked. Because
  // of msleep the caller must be able to sleep and must not hold the lock.
  for (int tries = 4; tries-- > 0;) {
    unsigned long flags;
    spin_lock_irqsave(&e->lock, flags);
    u32 status = ehci_readl(e, reg);
    // An empty port that this controller owns is left alone even when the companion is wanted.
    // get_port_status hands it over once a device is connected, if its companion_ports bit is set.
    if ((status & PORT_OWNER) == new_owner || (status & (PORT_OWNER | PORT_CONNECT)) == 0) tries = 0;
    else {
      status ^= PORT_OWNER;
      status &= ~(PORT_PE | PORT_RWC_BITS);
      ehci_writel(e, status, reg);
    }
    spin_unlock_irqrestore(&e->lock, flags);
    if (tries > 0) msleep(5);
  }
}

// Bit 0 of the bitmap stands for the hub itself and stays zero, so port index i sets bit i + 1.
// Seven ports fit in one byte; with eight, index 7 goes to bit 0 of buf[1] and the length is 2.
int ehci_hub_status_data(struct usb_hcd *hcd, char *buf) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned ports = nports(e);
  int retval = ports > 7 ? 2 : 1;
  buf[0] = 0;
  if (retval > 1) buf[1] = 0;
  u32 mask = PORT_CSC | PORT_PEC | (oc_ignored(e) ? 0 : PORT_OCC);
  // All ones makes the loop read every port. A controller with per-port change bits replaces this
  // with the upper half of USBSTS, and ports without a change there are skipped.
  u32 ppcd = ~0u;
  bool changed = false;
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  if (e->has_ppcd) ppcd = ehci_op_read(e, USBSTS) >> 16;
  for (unsigned i = 0; i < ports; i++) {
    if (!(ppcd & (1u << i))) continue;
    u32 temp = ehci_readl(e, portsc(e, i));
    // Software can have news too: a finished resume in port_c_suspend, or a deadline that has
    // passed. The latter brings the hub driver to Get Port Status, which is where the deadline is
    // acted on. A reset_done of 0 means that none is set.
    if ((temp & mask) || test_bit((int)i, &e->port_c_suspend) ||
        (e->reset_done[i] && time_after_eq(jiffies, e->reset_done[i]))) {
      if (i < 7)
        buf[0] = (char)(buf[0] | (1 << (i + 1)));
      else
        buf[1] = (char)(buf[1] | (1 << (i - 7)));
      changed = true;
    }
  }
  // While a port resumes, the root hub is polled again after 25 ms, and the length is returned
  // even if the bitmap is empty.
  if (e->resuming_ports) mod_timer(&hcd->rh_timer, jiffies + __msecs_to_jiffies(25));
  spin_unlock_irqrestore(&e->lock, flags);
  return (changed || e->resuming_ports) ? retval : 0;
}

static void hub_descriptor(struct ehci_hcd *e, u8 *d) {
  unsigned ports = nports(e);
  // One bit for the hub and one for each port: 7 ports need one byte, 8 need two. With two the
  // descriptor is 7 + 4 = 11 bytes long, just the size of the caller's array.
  unsigned bytes = 1 + ports / 8;
  d[0] = (u8)(7 + 2 * bytes);
  d[1] = 0x29;
  d[2] = (u8)ports;
  u16 ch = 0x0008 | (HCS_PPC(e->hcs_params) ? 0x0001 : 0x0002);
  d[3] = (u8)ch;
  d[4] = (u8)(ch >> 8);
  d[5] = 10;  // 20 ms from power on to power good
  d[6] = 0;
  memset(&d[7], 0, bytes);           // no removable-device bits
  memset(&d[7 + bytes], 0xff, bytes);  // port power control mask
}

// Get Port Status, with the lock held; may finish a reset or resume whose deadline passed.
static int get_port_status(struct ehci_hcd *e, unsigned p, u32 *out, unsigned long *flags) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  void *reg = portsc(e, p);
  u32 status = 0, temp = ehci_readl(e, reg);
  if (temp & PORT_CSC) status |= PS_C_CONNECTION;
  if (temp & PORT_PEC) status |= PS_C_ENABLE;
  if ((temp & PORT_OCC) && !oc_ignored(e)) {
    status |= PS_C_OVERCURRENT;
    // A port in over-current is switched off if its power can be controlled. The lock is released
    // around ehci_port_power, which calls the glue's hook, so the port is read again afterwards.
    if (((temp & PORT_OC) || e->need_oc_pp_cycle) && HCS_PPC(e->hcs_params)) {
      spin_unlock_irqrestore(&e->lock, *flags);
      ehci_port_power(e, (int)p, false);
      spin_lock_irqsave(&e->lock, *flags);
      temp = ehci_readl(e, reg);
    }
  }

  // Resets and resumes started elsewhere in the file end here, and not before somebody asks for
  // the status. Both use the same deadline field; the bit in resuming_ports tells which of them it
  // was.
  if (e->reset_done[p] && !time_before(jiffies, e->reset_done[p])) {
    if (test_bit((int)p, &e->resuming_ports)) {
      // The resume is over.
      clear_bit((int)p, &e->suspended_ports);
      set_bit((int)p, &e->port_c_suspend);
      e->reset_done[p] = 0;
      usb_hcd_end_port_resume(&hcd->self, (int)p);
      temp &= ~(PORT_RWC_BITS | PORT_SUSPEND | PORT_RESUME);
      ehci_writel(e, temp, reg);
      clear_bit((int)p, &e->resuming_ports);
      // The status must not be built before the controller has dropped the bit itself, so the code
      // waits for that and reads the port afresh. On a timeout the request fails and *out is not
      // written.
      int r = ehci_handshake(e, reg, PORT_RESUME, 0, 2000);
      if (r) {
        dev_err(hcd->self.controller, "port %d resume error %d\n", p + 1, r);
        return -EPIPE;
      }
      temp = ehci_readl(e, reg);
    } else {
      // The reset is over.
      e->reset_done[p] = 0;
      // The reset change exists only in this reply. It is stored nowhere, and the deadline is
      // already gone, so the next request does not report it again.
      status |= PS_C_RESET;
      ehci_writel(e, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
      int r = ehci_handshake(e, reg, PORT_RESET, 0, 1000);
      if (r) {
        dev_err(hcd->self.controller, "port %d reset error %d\n", p + 1, r);
        return -EPIPE;
      }
      temp = ehci_readl(e, reg);
      // Connected but not enabled: a full-speed device, for the companion.
      if ((temp & (PORT_CONNECT | PORT_PE)) == PORT_CONNECT && !hcd->has_tt) {
        temp |= PORT_OWNER;
        ehci_writel(e, temp & ~PORT_RWC_BITS, reg);
        temp = ehci_readl(e, reg);
      }
    }
  } else if (!e->reset_done[p] && (temp & PORT_RESUME)) {
    // Remote wake-up signalled by the device.
    e->reset_done[p] = jiffies + __msecs_to_jiffies(20);
    // From here on this resume looks like one asked for by the host: a later call finds the
    // deadline passed and the bit set, ends the signalling and reports the suspend change.
    usb_hcd_start_port_resume(&hcd->self, (int)p);
    set_bit((int)p, &e->resuming_ports);
    mod_timer(&hcd->rh_timer, e->reset_done[p]);
  }

  if (temp & PORT_CONNECT) {
    if (test_bit((int)p, &e->companion_ports)) {
      // The second read matters. Once the companion owns the port it may show no connection here,
      // and then none is reported.
      ehci_writel(e, (temp & ~PORT_RWC_BITS) | PORT_OWNER, reg);
      temp = ehci_readl(e, reg);
    }
    if (temp & PORT_CONNECT) {
      status |= PS_CONNECTION;
      if (hcd->has_tt) {
        unsigned speed = port_speed(e, p, temp);
        // Full speed is expressed by setting neither bit.
        if (speed == 1) status |= PS_LOW_SPEED;
        else if (speed >= 2) status |= PS_HIGH_SPEED;
      } else {
        status |= PS_HIGH_SPEED;
      }
    }
  }
  if (temp & PORT_PE) status |= PS_ENABLE;
  if (temp & (PORT_SUSPEND | PORT_RESUME)) {
    status |= PS_SUSPEND;
  } else if (test_bit((int)p, &e->suspended_ports)) {
    // Resumed behind the driver's back.
    clear_bit((int)p, &e->suspended_ports);
    clear_bit((int)p, &e->resuming_ports);
    e->reset_done[p] = 0;
    // The suspend change is reported only for a port that is still enabled; a disabled one just
    // loses its records.
    if (temp & PORT_PE) set_bit((int)p, &e->port_c_suspend);
    usb_hcd_end_port_resume(&hcd->self, (int)p);
  }
  if (temp & PORT_OC) status |= PS_OVERCURRENT;
  if (temp & PORT_RESET) status |= PS_RESET;
  if (temp & PORT_POWER) status |= PS_POWER;
  if (test_bit((int)p, &e->port_c_suspend)) status |= PS_C_SUSPEND;
  *out = status;
  return 0;
}

static int clear_port_feature(struct ehci_hcd *e, unsigned p, u16 feature, unsigned long *flags) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  void *reg = portsc(e, p);
  u32 temp = ehci_readl(e, reg) & ~PORT_RWC_BITS;
  switch (feature) {
    case PORT_FEAT_ENABLE:
      ehci_writel(e, temp & ~PORT_PE, reg);
      return 0;
    case PORT_FEAT_SUSPEND:
      if (temp & PORT_RESET) return -EPIPE;
      // set_port_feature ignores suspend requests under no_selective_suspend, so there is nothing
      // to resume. A port that is not suspended succeeds in the same way.
      if (e->no_selective_suspend || !(temp & PORT_SUSPEND)) return 0;
      if (!(temp & PORT_PE)) return -EPIPE;
      if (e->has_tdi_phy_lpm) {
        void *hreg = hostpc(e, p);
        // The PHY clock was stopped at suspend and has to run again before the resume is
        // signalled. It gets 5 ms with the lock released, hence the second read of the port.
        ehci_writel(e, ehci_readl(e, hreg) & ~HOSTPC_PHCD, hreg);
        spin_unlock_irqrestore(&e->lock, *flags);
        msleep(5);
        spin_lock_irqsave(&e->lock, *flags);
        temp = ehci_readl(e, reg) & ~PORT_RWC_BITS;
      }
      ehci_writel(e, (temp & ~PORT_WAKE_BITS) | PORT_RESUME, reg);
      // The resume is only started here; the first Get Port Status after 40 ms ends it.
      e->reset_done[p] = jiffies + __msecs_to_jiffies(40);
      set_bit((int)p, &e->resuming_ports);
      usb_hcd_start_port_resume(&hcd->self, (int)p);
      return 0;
    case PORT_FEAT_C_SUSPEND:
      clear_bit((int)p, &e->port_c_suspend);
      return 0;
    case PORT_FEAT_POWER:
      if (HCS_PPC(e->hcs_params)) {
        spin_unlock_irqrestore(&e->lock, *flags);
        ehci_port_power(e, (int)p, false);
        spin_lock_irqsave(&e->lock, *flags);
      }
      return 0;
    case PORT_FEAT_C_CONNECTION:
      // temp has its change bits masked out, so this write acknowledges one change and leaves the
      // others pending.
      ehci_writel(e, temp | PORT_CSC, reg);
      return 0;
    case PORT_FEAT_C_ENABLE:
      ehci_writel(e, temp | PORT_PEC, reg);
      return 0;
    case PORT_FEAT_C_OVER_CURRENT:
      ehci_writel(e, temp | PORT_OCC, reg);
      return 0;
    case PORT_FEAT_C_RESET:
      return 0;  // Get Port Status cleared it already
    default:
      return -EPIPE;
  }
}

static int set_port_feature(struct ehci_hcd *e, unsigned p, u16 feature, unsigned selector, unsigned long *flags) {
  struct usb_hcd *hcd = ehci_to_hcd(e);
  void *reg = portsc(e, p);
  // The port of a debug port in use is not ours to change.
  if (e->debug && p + 1 == HCS_DEBUG_PORT(e->hcs_params) && (ehci_readl(e, e->debug) & DBGP_ENABLED))
    return -ENODEV;
  u32 temp = ehci_readl(e, reg);
  if (temp & PORT_OWNER) return 0;
  temp &= ~PORT_RWC_BITS;
  switch (feature) {
    case PORT_FEAT_SUSPEND:
      if (e->no_selective_suspend) return 0;
      if (!(temp & PORT_PE) || (temp & PORT_RESET)) return -EPIPE;
      // Something is connected to a port being suspended, so waking on a connection is turned off,
      // while disconnection and over-current may still wake the system.
      temp &= ~PORT_WKCONN_E;
      temp |= PORT_WKDISC_E | PORT_WKOC_E;
      ehci_writel(e, temp | PORT_SUSPEND, reg);
      if (e->has_tdi_phy_lpm) {
        spin_unlock_irqrestore(&e->lock, *flags);
        msleep(5);
        spin_lock_irqsave(&e->lock, *flags);
        void *hreg = hostpc(e, p);
        ehci_writel(e, ehci_readl(e, hreg) | HOSTPC_PHCD, hreg);
      }
      // get_port_status compares this bit with the register to notice a port that has resumed
      // without a request.
      set_bit((int)p, &e->suspended_ports);
      return 0;
    case PORT_FEAT_RESET:
      if (temp & (PORT_SUSPEND | PORT_RESUME)) return -EPIPE;
      // A low-speed device (line status K) goes to the companion without a reset.
      if (!hcd->has_tt && (temp & (PORT_CONNECT | PORT_PE)) == PORT_CONNECT &&
          PORT_LINE_STATUS(temp) == PORT_LS_K) {
        temp |= PORT_OWNER;
      } else {
        // Nothing waits here for the reset to end. PORTSC keeps PORT_RESET set until a Get Port
        // Status after the 50 ms clears it.
        temp |= PORT_RESET;
        temp &= ~PORT_PE;
        e->reset_done[p] = jiffies + __msecs_to_jiffies(50);
      }
      ehci_writel(e, temp, reg);
      return 0;
    case PORT_FEAT_POWER:
      if (HCS_PPC(e->hcs_params)) {
        spin_unlock_irqrestore(&e->lock, *flags);
        ehci_port_power(e, (int)p, true);
        spin_lock_irqsave(&e->lock, *flags);
      }
      return 0;
    case PORT_FEAT_TEST: {
      // Modes 1 to 5 go to bit 16 and up of PORTSC, so selector 4 writes 0x40000. Before that the
      // schedules are quiesced, the enabled ports suspended and the controller halted, in this
      // order. The lock is released for the two calls, so the port is read again for the last
      // write.
      if (selector == 0 || selector > 5) return -EPIPE;
      spin_unlock_irqrestore(&e->lock, *flags);
      ehci_quiesce(e);
      spin_lock_irqsave(&e->lock, *flags);
      for (unsigned i = 0; i < nports(e); i++) {
        u32 t = ehci_readl(e, portsc(e, i));
        if (t & PORT_PE) ehci_writel(e, (t & ~PORT_RWC_BITS) | PORT_SUSPEND, portsc(e, i));
      }
      spin_unlock_irqrestore(&e->lock, *flags);
      ehci_halt(e);
      spin_lock_irqsave(&e->lock, *flags);
      temp = ehci_readl(e, reg) & ~PORT_RWC_BITS;
      ehci_writel(e, temp | (selector << 16), reg);
      return 0;
    }
    default:
      return -EPIPE;
  }
}

int ehci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned ports = nports(e);
  // The port is all of wIndex, except for Set Port Feature, whose high byte is the test selector.
  unsigned port1 = typeReq == SetPortFeature ? wIndex & 0xff : wIndex;
  // A Set Port Feature with wIndex 0x0402 means port 2 and selector 4. In the other port requests
  // a nonzero high byte makes port1 larger than the port count, and the range check refuses it.
  unsigned selector = wIndex >> 8;
  int retval = 0;
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  switch (typeReq) {
    case GetHubStatus:
      memset(buf, 0, 4);
      break;
    case ClearHubFeature:
    case SetHubFeature:
      if (wValue != C_HUB_LOCAL_POWER && wValue != C_HUB_OVER_CURRENT) retval = -EPIPE;
      break;
    case GetHubDescriptor: {
      u8 d[11];
      hub_descriptor(e, d);
      memcpy(buf, d, wLength < d[0] ? wLength : d[0]);
      break;
    }
    case GetPortStatus: {
      if (port1 == 0 || port1 > ports || wLength < 4) {
        retval = -EPIPE;
        break;
      }
      u32 status = 0;
      // The helpers take &flags because they may release the lock and take it again, so nothing
      // read before the call can be relied on after it.
      retval = get_port_status(e, port1 - 1, &status, &flags);
      if (retval == 0) {
        u8 le[4] = {(u8)status, (u8)(status >> 8), (u8)(status >> 16), (u8)(status >> 24)};
        memcpy(buf, le, 4);
      }
      break;
    }
    case ClearPortFeature:
      if (port1 == 0 || port1 > ports)
        retval = -EPIPE;
      else
        retval = clear_port_feature(e, port1 - 1, wValue, &flags);
      break;
    case SetPortFeature:
      if (port1 == 0 || port1 > ports)
        retval = -EPIPE;
      else
        retval = set_port_feature(e, port1 - 1, wValue, selector, &flags);
      break;
    default:
      retval = -EPIPE;
  }
  spin_unlock_irqrestore(&e->lock, flags);
  return retval;
}

void ehci_relinquish_port(struct usb_hcd *hcd, int portnum) {
  // With its own translator the controller has no companion to give the port to. Otherwise
  // set_owner may sleep, so the lock must not be held here.
  if (hcd->has_tt) return;
  set_owner(hcd_to_ehci(hcd), (unsigned)portnum - 1, PORT_OWNER);
}

int ehci_port_handed_over(struct usb_hcd *hcd, int portnum) {
  if (hcd->has_tt) return 0;
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  if (portnum < 1 || portnum > (int)nports(e)) return 0;
  return (ehci_readl(e, portsc(e, (unsigned)portnum - 1)) & PORT_OWNER) ? 1 : 0;
}

// Drops the record of the translator the device hangs off once no periodic endpoint uses it.
void ehci_free_dev(struct usb_hcd *hcd, struct usb_device *udev) {
  struct ehci_hcd *e = hcd_to_ehci(hcd);
  unsigned long flags;
  spin_lock_irqsave(&e->lock, flags);
  ehci_drop_tt(e, udev);
  spin_unlock_irqrestore(&e->lock, flags);
}

static ssize_t companion_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  int n = 0;
  for (unsigned i = 0; i < nports(e); i++)
    if (test_bit((int)i, &e->companion_ports)) n += sysfs_emit_at(buf, n, "%u\n", i + 1);
  return n;
}

// "n" gives port n to the companion for good, "-n" takes it back.
static ssize_t companion_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t count) {
  struct ehci_hcd *e = hcd_to_ehci((struct usb_hcd *)dev_get_drvdata(dev));
  int portnum;
  if (kstrtoint(buf, 10, &portnum) < 0) return -EINVAL;
  u32 new_owner = portnum < 0 ? 0 : PORT_OWNER;
  // The port's magnitude as unsigned: the most negative number has no positive int.
  unsigned port1 = portnum < 0 ? 0u - (unsigned)portnum : (unsigned)portnum;
  // "-3" gives port1 3, p 2 and owner 0. "0" is a valid number but no port, so it ends here.
  if (port1 == 0 || port1 > nports(e)) return -ENOENT;
  unsigned p = port1 - 1;
  if (new_owner)
    set_bit((int)p, &e->companion_ports);
  else
    clear_bit((int)p, &e->companion_ports);
  // The bitmap is changed before the port moves. With the old bit still set, a Get Port Status in
  // between would give a port that was just taken back to the companion again.
  set_owner(e, p, new_owner);
  return (ssize_t)count;
}

const struct device_attribute_file dev_attr_companion = {{"companion", 0644}, companion_show, companion_store};

}  // namespace ehci
