// The xHCI root hubs: the USB 2 hub of the primary instance and the USB 3
// hub of the shared one, answered from the PORTSC registers.
#include "xhci.h"

#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/usb.h"
#include "nolvo/usb_hcd.h"
#include "nolvo/usb_hub.h"

// Every PORTSC write starts from this, so that no change bit is cleared
// and the port is not disabled by accident.
u32 xhci_port_state_to_neutral(u32 state) { return state & 0x4e00ffe9u; }

// Takes `link_state` already in PORTSC position: U3 is 3 << 5 = 0x60, not 3. The old link field is
// masked out first, since OR-ing onto it would mix two states, and the controller takes the new
// field only when the strobe bit is written with it.
void xhci_port_set_link_state(struct xhci_root_port *port, u32 link_state) {
  u32 portsc = xhci_readl(port->portsc);
  portsc = (xhci_port_state_to_neutral(portsc) & ~PORT_PLS_MASK) | link_state | PORT_LINK_STROBE;
  xhci_writel(portsc, port->portsc);
}

// Change bits are cleared by writing 1. The neutral mask has dropped those that were read as set,
// so only `change_bit` is acknowledged and the others stay pending.
void xhci_port_clear_change(struct xhci_root_port *port, u32 change_bit) {
  u32 portsc = xhci_readl(port->portsc);
  xhci_writel(xhci_port_state_to_neutral(portsc) | change_bit, port->portsc);
}

namespace {

// Hub-class requests (bmRequestType << 8 | bRequest) and port features.
constexpr u16 GetHubStatus = 0xa000, GetHubDescriptor = 0xa006, GetDeviceDescriptor = 0x8006,
              GetPortStatus = 0xa300, SetPortFeature = 0x2303, ClearPortFeature = 0x2301;
constexpr u16 FEAT_ENABLE = 1, FEAT_SUSPEND = 2, FEAT_RESET = 4, FEAT_LINK_STATE = 5, FEAT_POWER = 8,
              FEAT_C_CONNECTION = 16, FEAT_C_ENABLE = 17, FEAT_C_SUSPEND = 18, FEAT_C_OVER_CURRENT = 19,
              FEAT_C_RESET = 20, FEAT_TEST = 21, FEAT_U1_TIMEOUT = 23, FEAT_U2_TIMEOUT = 24,
              FEAT_C_PORT_LINK_STATE = 25, FEAT_C_PORT_CONFIG_ERROR = 26, FEAT_REMOTE_WAKE_MASK = 27,
              FEAT_BH_PORT_RESET = 28, FEAT_C_BH_PORT_RESET = 29;
// The port status word.
constexpr u32 PS_CONNECTION = 0x1, PS_ENABLE = 0x2, PS_SUSPEND = 0x4, PS_OVERCURRENT = 0x8, PS_RESET = 0x10,
              PS_L1 = 0x20, PS_POWER = 0x100, PS_LOW_SPEED = 0x200, PS_HIGH_SPEED = 0x400, PS_SS_POWER = 0x200;
// The change half of the word: wPortChange travels in the upper 16 bits of the same 32-bit reply,
// so change bit n sits at 16 + n.
constexpr u32 PS_C_CONNECTION = 1u << 16, PS_C_ENABLE = 1u << 17, PS_C_SUSPEND = 1u << 18,
              PS_C_OVERCURRENT = 1u << 19, PS_C_RESET = 1u << 20, PS_C_BH_RESET = 1u << 21,
              PS_C_LINK_STATE = 1u << 22, PS_C_CONFIG_ERROR = 1u << 23;
// Returned by port_status and usb2_resume in place of a status word; xhci_hub_control turns it
// into -EPIPE.
constexpr u32 STATUS_INVALID = 0xffffffffu;
// HCCPARAMS1 bits 3 (port power control) and 6 (latency tolerance); HCCPARAMS2 bit 3 (compliance).
constexpr u32 HCC_PPC = 1u << 3, HCC_LTC = 1u << 6, HCC2_CTC = 1u << 3;

// A non-primary hcd counts as USB 3. The primary one does too when it is registered as `usb3_hcd`
// and not also as `usb2_hcd`.
bool is_usb3(struct xhci_controller *xhci, struct usb_hcd *hcd) {
  return !usb_hcd_is_primary_hcd(hcd) || (xhci->usb3_hcd == hcd && xhci->usb2_hcd != hcd);
}

struct xhci_root_hub *rhub_of(struct xhci_controller *xhci, struct usb_hcd *hcd) {
  return is_usb3(xhci, hcd) ? &xhci->usb3_rhub : &xhci->usb2_rhub;
}

// Both values report over-current per port (bit 3). The low bits say how power is switched: 01 for
// each port on its own when the controller has port power control, 10 for no switching.
u16 hub_characteristics(const struct xhci_controller *xhci) {
  return (xhci->hcc_params1 & HCC_PPC) ? 0x0009 : 0x000a;
}

// Two port bitmaps follow the 7 fixed bytes. Bit 0 of each is reserved, so 4 ports need 1 byte per
// map (length 9) and 8 ports need 2 (length 11). The 15-byte buffer has room for two 4-byte maps,
// enough for 31 ports. A shorter request gets a truncated copy.
int usb2_hub_descriptor(struct xhci_controller *xhci, struct xhci_root_hub *rhub, u8 *buf, u16 len) {
  unsigned int ports = rhub->num_ports;
  u8 d[15] = {};
  unsigned int bytes = (ports + 8) / 8;
  unsigned int length = 9 + 2 * (ports / 8);
  u16 chars = hub_characteristics(xhci);
  d[0] = (u8)length;
  d[1] = 0x29;
  d[2] = (u8)ports;
  d[3] = (u8)chars;
  d[4] = (u8)(chars >> 8);
  // Power-on to power-good time in units of 2 ms, so 20 ms.
  d[5] = 10;
  d[6] = 0;
  // Port numbers start at 1 and bit 0 is reserved, so index 7 (port 8) lands in bit 0 of the
  // second map byte.
  for (unsigned int i = 0; i < ports; i++)
    if (xhci_readl(rhub->ports[i]->portsc) & PORT_DEV_REMOVE) d[7 + (i + 1) / 8] |= (u8)(1u << ((i + 1) % 8));
  // The second map, the old port power control mask, has to be all ones in a USB 2 hub descriptor.
  memset(d + 7 + bytes, 0xff, bytes);
  unsigned int n = length < len ? length : len;
  if (n < 15 && len >= 15) n = length;
  memcpy(buf, d, n);
  return (int)n;
}

// Copies a fixed 12 bytes without looking at the request length; xhci_hub_control rejects anything
// shorter before it calls this. The removable map is one 16-bit field with bit 0 reserved, hence
// the limit of 15 ports.
int usb3_hub_descriptor(struct xhci_controller *xhci, struct xhci_root_hub *rhub, u8 *buf) {
  u8 d[12] = {};
  u16 chars = hub_characteristics(xhci);
  u16 removable = 0;
  for (unsigned int i = 0; i < rhub->num_ports && i < 15; i++)
    if (xhci_readl(rhub->ports[i]->portsc) & PORT_DEV_REMOVE) removable |= (u16)(1u << (i + 1));
  d[0] = 12;
  d[1] = 0x2a;
  d[2] = (u8)rhub->num_ports;
  d[3] = (u8)chars;
  d[4] = (u8)(chars >> 8);
  // In units of 2 ms, so 100 ms.
  d[5] = 50;
  d[10] = (u8)removable;
  d[11] = (u8)(removable >> 8);
  memcpy(buf, d, 12);
  return 12;
}

// The header counts only the first capability, with a total length of 15.
// xhci_create_usb3_bos_desc raises the count and the length when the SuperSpeedPlus part is sent
// too, which makes 15 + 28 = 43 bytes.
const u8 bos_template[43] = {
    0x05, 0x0f, 0x0f, 0x00, 0x01,                                // BOS header, one capability
    0x0a, 0x10, 0x03, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00,  // SuperSpeed USB capability
    0x1c, 0x10, 0x0a, 0x00, 0x23, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // SuperSpeedPlus
    0x34, 0x00, 0x05, 0x00, 0xb4, 0x00, 0x05, 0x00, 0x35, 0x40, 0x0a, 0x00, 0xb5, 0x40, 0x0a, 0x00,
};

// Stores byte by byte, so the result is little-endian on any host and `p` needs no alignment.
void put_le32(u8 *p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}

}  // namespace

// The USB 3 root hub's BOS descriptor for a request of `len` bytes; the
// return is the bytes written.
int xhci_create_usb3_bos_desc(struct xhci_controller *xhci, char *out, u16 len) {
  // Sized for the largest case: 15 bytes of header and SuperSpeed capability, 12 of SuperSpeedPlus
  // header, and 32 speed attributes of 4 bytes. The clamp on `ssa_count` below must stay in step
  // with it.
  u8 d[15 + 12 + 4 * 2 * 16] = {};
  memcpy(d, bos_template, sizeof(bos_template));
  // The first USB 3 protocol capability with a non-zero minor revision decides whether
  // SuperSpeedPlus is announced. With none found, only the first 15 bytes of the template are
  // used.
  struct xhci_port_protocol *ssp = nullptr;
  for (unsigned int i = 0; i < xhci->num_port_caps; i++) {
    if (xhci->port_caps[i].major == 3 && xhci->port_caps[i].minor) {
      ssp = &xhci->port_caps[i];
      break;
    }
  }
  unsigned int desc_size = 15, ssp_cap_size = 0, ssa_count = 0;
  if (ssp) {
    if (ssp->psi_count) {
      // Each speed ID needs a receive and a transmit attribute. With 2 IDs that gives 4
      // attributes, a capability of 12 + 16 = 28 bytes and a total of 43.
      ssa_count = 2u * ssp->psi_uid_count;
      if (ssa_count > 32) ssa_count = 32;
      ssp_cap_size = 12 + 4 * ssa_count;
      desc_size = 15 + ssp_cap_size;
      memset(d + 27, 0, sizeof(d) - 27);  // the default attributes are dropped
    } else {
      ssp_cap_size = 28;
      desc_size = 43;
    }
    // Patched before any copy, so that a host which first reads just the 5-byte header learns the
    // full length to ask for next.
    d[4]++;
    d[2] = (u8)desc_size;
    d[3] = (u8)(desc_size >> 8);
  }
  unsigned int written = desc_size < len ? desc_size : len;
  // Too short for the SuperSpeed capability to be complete, so the bytes go out without the
  // controller-specific values filled in below.
  if (len < 15) {
    memcpy(out, d, len);
    return len;
  }
  // Byte 8 is the attribute byte of the SuperSpeed capability, and bit 1 announces latency
  // tolerance messages.
  if (xhci->hcc_params1 & HCC_LTC) d[8] |= 1u << 1;
  // The exit latencies come from HCSPARAMS3: U1 in its low byte, U2 in its upper 16 bits. Without
  // the quirk they keep the template's zeros.
  if (xhci->quirks & XHCI_LPM_SUPPORT_QUIRK) {
    d[12] = (u8)xhci->hcs_params3;
    d[13] = (u8)(xhci->hcs_params3 >> 16);
    d[14] = (u8)(xhci->hcs_params3 >> 24);
  }
  // Speed attributes are filled in only when the whole descriptor fits. A shorter request still
  // gets correct lengths and counts, but zeros in place of the attributes.
  bool all = len >= desc_size;
  if (ssp && ssp->psi_count && len >= 15 + 12) {
    d[15] = (u8)ssp_cap_size;
    // Both counts are stored minus one: attributes in bits 0-4, speed IDs from bit 5. With 4
    // attributes and 2 IDs this is 3 | 1 << 5 = 0x23.
    put_le32(d + 19, (ssa_count - 1) | ((u32)(ssp->psi_uid_count - 1) << 5));
    if (all) {
      unsigned int off = 27;
      for (unsigned int i = 0; i < ssp->psi_count && off < desc_size; i++) {
        u32 psi = ssp->psi[i];
        // A PSI entry and a speed attribute share most of their layout, so the entry is reused
        // with bits 8 to 13 cleared, which are reserved in an attribute.
        u32 attr = psi & ~(0x3fu << 8);
        // Brings the mantissa to Gb/s: the exponent in bits 4-5 is 3 for Gb/s, and each step below
        // it divides by 1000. Mantissa 10000 with exponent 2 (Mb/s) gives 10, so bit 14 marks
        // SuperSpeedPlus; mantissa 5 with exponent 3 stays 5 and leaves it clear.
        u32 rate = psi >> 16;
        for (u32 e = (psi >> 4) & 3; e < 3; e++) rate /= 1000;
        if (rate >= 10) attr |= 1u << 14;
        switch ((psi >> 6) & 3) {
          case 0:  // symmetric: receive, then transmit
            put_le32(d + off, attr);
            off += 4;
            if (off < desc_size) {
              put_le32(d + off, attr | (1u << 7));
              off += 4;
            }
            break;
          case 2:  // asymmetric receive
            // In the PSI type 2 means asymmetric receive, while an attribute has bit 6 for
            // asymmetric and bit 7 for transmit. The XOR turns binary 10 into 01. Type 3,
            // asymmetric transmit, already reads 11 and takes the default branch unchanged.
            put_le32(d + off, attr ^ (3u << 6));
            off += 4;
            break;
          default:
            put_le32(d + off, attr);
            off += 4;
            break;
        }
      }
    }
  }
  memcpy(out, d, written);
  return all ? (int)desc_size : (int)len;
}

namespace {

// The neutral mask keeps the power bit, so switching off has to clear it explicitly.
void port_power(struct xhci_root_port *port, bool on) {
  u32 portsc = xhci_port_state_to_neutral(xhci_readl(port->portsc));
  xhci_writel(on ? portsc | PORT_POWER : portsc & ~PORT_POWER, port->portsc);
}

// The power switch a root-hub port may have in the firmware, set with the
// lock released.
void port_power_acpi(struct xhci_controller *xhci, struct usb_hcd *hcd, unsigned int idx, bool on,
                     unsigned long *flags) {
  // Without a registered root hub device there is nothing to look the firmware switch up on.
  struct usb_device *rh = hcd->self.root_hub;
  if (!rh) return;
  spin_unlock_irqrestore(&xhci->lock, *flags);
  if (usb_acpi_power_manageable(rh, (int)idx)) usb_acpi_set_power_state(rh, (int)idx, on);
  spin_lock_irqsave(&xhci->lock, *flags);
}

// `flags` goes by pointer because each relock saves the interrupt state anew, and the final unlock
// in xhci_hub_control must restore the latest one. Port state read before an unlock may be stale
// after the relock.
void lock_again(struct xhci_controller *xhci, unsigned long *flags) { spin_lock_irqsave(&xhci->lock, *flags); }
void unlock(struct xhci_controller *xhci, unsigned long *flags) { spin_unlock_irqrestore(&xhci->lock, *flags); }

// The USB 2 resume procedure of a port whose link reads Resume.
u32 usb2_resume(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port,
                unsigned int idx, u32 raw, u32 status, unsigned long *flags) {
  // Runs in steps over several GetPortStatus requests: the first starts a deadline 4 jiffies away,
  // those before the deadline report the port as still suspended, and the first one after it moves
  // the link to U0.
  struct xhci_hub_state *bs = &port->rhub->bus_state;
  u32 bit = 1u << idx;
  if (!(raw & PORT_PE) || (raw & PORT_RESET)) return STATUS_INVALID;
  if (!bs->resume_done[idx]) {
    // The bit set without a deadline means that clear_port_feature is driving a resume itself and
    // sleeps with the lock released; a second resume must not be started over it.
    if (!(bs->resuming_ports & bit)) {
      bs->resuming_ports |= bit;
      bs->resume_done[idx] = jiffies + 4;
      // Has the root hub polled again at the deadline, when xhci_hub_status_data flags the port
      // and the next status request can finish the resume.
      mod_timer(&hcd->rh_timer, bs->resume_done[idx]);
      usb_hcd_start_port_resume(&hcd->self, (int)idx);
    }
    return status;
  }
  if (time_before(jiffies, bs->resume_done[idx])) return status | PS_SUSPEND | PS_POWER;
  bs->resume_done[idx] = 0;
  bs->resuming_ports &= ~bit;
  bs->rexit_ports |= bit;
  // Re-armed before the link write. The other way round, a completion arriving right after the
  // write would be wiped out and the wait below would time out.
  reinit_completion(&port->rexit_done);
  // The change bit left from entering Resume is cleared first, so that reaching U0 can raise it
  // again.
  if (raw & PORT_PLC) xhci_port_clear_change(port, PORT_PLC);
  xhci_port_set_link_state(port, XDEV_U0);
  unlock(xhci, flags);
  unsigned long left = wait_for_completion_timeout(&port->rexit_done, 2);
  lock_again(xhci, flags);
  // Non-zero means the completion came in time. Ports are indexed from 0 here, but slot lookup and
  // messages use the 1-based number, hence idx + 1. The endpoints' doorbells are rung because
  // their transfers were stopped for the suspend.
  if (left) {
    int slot = xhci_slot_on_port(xhci, hcd, idx + 1);
    if (!slot) return STATUS_INVALID;
    xhci_ring_slot_endpoints(xhci, (unsigned int)slot);
  } else {
    dev_warn(xhci->dev, "Port resume timed out, port %d-%d: 0x%x\n", hcd->self.busnum, idx + 1,
             xhci_readl(port->portsc));
    bs->rexit_ports &= ~bit;
    status |= PS_SUSPEND | PS_POWER;
  }
  usb_hcd_end_port_resume(&hcd->self, (int)idx);
  bs->port_c_suspend |= bit;
  bs->suspended_ports &= ~bit;
  return status;
}

// With the quirk set, records each USB 3 port that has reached U0 and stops the recovery timer
// once all have. For 4 ports the full mask is 0xf; 32 is handled apart because a shift by the full
// width is undefined.
void usb3_u0_seen(struct xhci_controller *xhci, unsigned int idx) {
  if (!(xhci->quirks & XHCI_COMP_MODE_QUIRK)) return;
  xhci->port_status_u0 |= 1u << idx;
  unsigned int n = xhci->usb3_rhub.num_ports;
  u32 all = n >= 32 ? ~0u : (1u << n) - 1;
  if ((xhci->port_status_u0 & all) == all) {
    del_timer(&xhci->comp_mode_recovery_timer);
    // trace: "All USB3 ports have entered U0 already!", "Compliance Mode Recovery Timer Deleted."
  }
}

// Translates PORTSC into the hub-class status word and also advances the resume bookkeeping, so a
// status request has side effects. For a USB 2 port in Resume it may release and retake the lock.
u32 port_status(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port,
                unsigned int idx, u32 raw, unsigned long *flags) {
  struct xhci_hub_state *bs = &port->rhub->bus_state;
  bool usb3 = is_usb3(xhci, hcd);
  u32 bit = 1u << idx;
  u32 link = raw & PORT_PLS_MASK;
  u32 status = 0;
  if (raw & PORT_CSC) status |= PS_C_CONNECTION;
  if (raw & PORT_PEC) status |= PS_C_ENABLE;
  if (raw & PORT_OCC) status |= PS_C_OVERCURRENT;
  if (raw & PORT_RC) status |= PS_C_RESET;
  if (usb3) {
    // The link change is held back while the link is in Resume, which is reported as U3 below; it
    // shows up once the link has moved on.
    if ((raw & PORT_PLC) && link != XDEV_RESUME) status |= PS_C_LINK_STATE;
    if (raw & PORT_WRC) status |= PS_C_BH_RESET;
    if (raw & PORT_CEC) status |= PS_C_CONFIG_ERROR;
  }
  if (raw & PORT_CONNECT) {
    status |= PS_CONNECTION;
    // Only USB 2 status has speed bits. Full speed is the case with neither set.
    if (!usb3) {
      if (DEV_PORT_SPEED(raw) == XDEV_LS) status |= PS_LOW_SPEED;
      if (DEV_PORT_SPEED(raw) == XDEV_HS) status |= PS_HIGH_SPEED;
    }
  }
  if (raw & PORT_PE) status |= PS_ENABLE;
  if (raw & PORT_OC) status |= PS_OVERCURRENT;
  if (raw & PORT_RESET) status |= PS_RESET;
  if (!usb3) {
    if (raw & PORT_POWER) {
      if (link == XDEV_U3) {
        status |= PS_SUSPEND | PS_POWER;
      } else if (link == XDEV_U2) {
        status |= PS_L1 | PS_POWER;
      } else if (link == XDEV_U0) {
        status |= PS_POWER;
        // The link has reached U0 with a resume still on record, so the record is closed here. A
        // port that had been suspended also gets its suspend change, which this same reply reports
        // at the end.
        if (bs->resume_done[idx] || (bs->resuming_ports & bit)) {
          bs->resume_done[idx] = 0;
          bs->resuming_ports &= ~bit;
          usb_hcd_end_port_resume(&hcd->self, (int)idx);
        }
        if (bs->suspended_ports & bit) {
          bs->suspended_ports &= ~bit;
          bs->port_c_suspend |= bit;
        }
      } else if (link == XDEV_RESUME) {
        status = usb2_resume(xhci, hcd, port, idx, raw, status, flags);
        if (status == STATUS_INVALID) return status;
        // usb2_resume may have moved the link and released the lock, so the register is read again
        // for the leftover check at the end.
        raw = xhci_readl(port->portsc);
        link = raw & PORT_PLS_MASK;
      } else {
        status |= PS_POWER;
      }
    }
  } else {
    // Bit 9 means power on a USB 3 hub but low speed on a USB 2 hub.
    if (raw & PORT_POWER) status |= PS_SS_POWER;
    // Cold attach: a device is present although the link was never brought up. It is reported as
    // connected, and any link state other than Inactive or Compliance is shown as Compliance, a
    // state that needs a warm reset to leave.
    if (raw & PORT_CAS) {
      if (link == XDEV_INACTIVE || link == XDEV_COMP_MODE)
        status |= link | PS_CONNECTION;
      else
        status |= XDEV_COMP_MODE | PS_CONNECTION;
    } else if (link == XDEV_RESUME) {
      status |= XDEV_U3;
    } else if ((xhci->quirks & XHCI_COMP_MODE_QUIRK) && link == XDEV_COMP_MODE) {
      status |= link | PS_CONNECTION;
    } else {
      // The link field has the same position, bits 5-8, in PORTSC and in the USB 3 status word, so
      // no shift is needed.
      status |= link;
    }
    if (link == XDEV_U0 && (bs->port_remote_wakeup & bit)) {
      bs->port_remote_wakeup &= ~bit;
      usb_hcd_end_port_resume(&hcd->self, (int)idx);
    }
    if (link == XDEV_U0) usb3_u0_seen(xhci, idx);
  }
  // Drops a resume whose port went elsewhere, for example after a disconnect. A leftover deadline
  // or bit would make xhci_hub_status_data report a change on every poll.
  if ((bs->resume_done[idx] || (bs->resuming_ports & bit)) && link != XDEV_U3 && link != XDEV_RESUME) {
    bs->resume_done[idx] = 0;
    bs->resuming_ports &= ~bit;
    usb_hcd_end_port_resume(&hcd->self, (int)idx);
  }
  if (bs->port_c_suspend & bit) status |= PS_C_SUSPEND;
  return status;
}

// Disables and frees every slot for a test mode, each through the slot
// disabling of the device code, which also takes the slot's debugfs
// directory away and gives its endpoint-context budget back.
void disable_all_slots(struct xhci_controller *xhci) {
  // Slot IDs start at 1. A slot is freed even when disabling it fails, since test mode is entered
  // regardless.
  for (int slot = 1; slot < (int)XHCI_MAX_SLOTS; slot++) {
    if (!xhci->devs[slot]) continue;
    int ret = xhci_slot_disable(xhci, slot);
    xhci_slot_device_free(xhci, slot);
    if (ret) dev_warn(xhci->dev, "Failed to disable slot %d, %d. Enter test mode anyway\n", slot, ret);
  }
}

// The order matters: slots are disabled first, then all ports of both hubs lose power, then the
// controller halts, and only then is the test selected.
int enter_test_mode(struct xhci_controller *xhci, struct xhci_root_port *port, u16 selector,
                    unsigned long *flags) {
  unlock(xhci, flags);
  disable_all_slots(xhci);
  lock_again(xhci, flags);
  struct xhci_root_hub *hubs[] = {&xhci->usb2_rhub, &xhci->usb3_rhub};
  for (struct xhci_root_hub *h : hubs)
    for (unsigned int i = 0; i < h->num_ports; i++) port_power(h->ports[i], false);
  int ret = xhci_controller_halt(xhci);
  if (ret) return ret;
  // The register after PORTSC is PORTPMSC, whose top 4 bits select the USB 2 test: selector 4
  // writes 0x40000000 there and keeps the other bits.
  volatile u32 *pmsc = port->portsc + 1;
  xhci_writel((xhci_readl(pmsc) & 0x0fffffffu) | ((u32)selector << 28), pmsc);
  xhci->test_mode = (u8)selector;
  // Test 5, force enable, needs a running controller; the others stay halted.
  if (selector == 5) ret = xhci_controller_start(xhci);
  return ret;
}

// Test mode ends with a controller reset, which requires a halted controller. Only test 5 left it
// running, so only that case halts it first.
int leave_test_mode(struct xhci_controller *xhci) {
  if (!xhci->test_mode) {
    dev_err(xhci->dev, "Not in test mode, do nothing.\n");
    return 0;
  }
  if (xhci->test_mode == 5 && !(xhci->run_state & XHCI_STATE_HALTED)) {
    int ret = xhci_controller_halt(xhci);
    if (ret) return ret;
  }
  xhci->test_mode = 0;
  return xhci_controller_reset(xhci, XHCI_RESET_SHORT_USEC);
}

int set_link_state_feature(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port,
                           unsigned int idx, u32 link_state, unsigned long *flags) {
  struct xhci_hub_state *bs = &port->rhub->bus_state;
  u32 raw = xhci_readl(port->portsc);
  if (link_state == XDEV_DISABLED) {
    // Bits 17 to 23 are the change bits, so this acknowledges them all while the 1 written to
    // PORT_PE disables the port.
    xhci_writel(xhci_port_state_to_neutral(raw) | 0xfe0000u | PORT_PE, port->portsc);
    return 0;
  }
  if (link_state == XDEV_RXDETECT) {
    xhci_port_set_link_state(port, XDEV_RXDETECT);
    return 0;
  }
  if (link_state == XDEV_COMP_MODE) {
    if (!(xhci->hcc_params2 & HCC2_CTC)) return 0;
    if (raw & PORT_CONNECT) {
      dev_warn(xhci->dev, "Can't set compliance mode when port is connected\n");
      return -EPIPE;
    }
    xhci_port_set_link_state(port, XDEV_COMP_MODE);
    return 0;
  }
  if (!(raw & PORT_PE)) return -ENODEV;
  // The states are ordered by their link field, so one comparison rejects everything past U3.
  if (link_state > XDEV_U3) {
    dev_warn(xhci->dev, "Cannot set port %d-%d link state %d\n", hcd->self.busnum, idx + 1, link_state);
    return -EPIPE;
  }
  u32 link = raw & PORT_PLS_MASK;
  if (link_state == XDEV_U3) {
    // The device's endpoints are stopped before the link goes to U3, so that no transfer is active
    // on a suspended link. The lock is released around the stop.
    int slot = xhci_slot_on_port(xhci, hcd, idx + 1);
    if (slot) {
      unlock(xhci, flags);
      xhci_slot_stop_all(xhci, slot, true);
      lock_again(xhci, flags);
    }
    xhci_port_set_link_state(port, XDEV_U3);
    // Polls at most 16 times with 4 to 8 ms between reads, so 64 ms or somewhat more at the
    // longest, with the lock free during each sleep.
    for (int i = 0; i < 16; i++) {
      unlock(xhci, flags);
      usleep_range(4000, 8000);
      lock_again(xhci, flags);
      if ((xhci_readl(port->portsc) & PORT_PLS_MASK) == XDEV_U3) break;
    }
    bs->suspended_ports |= 1u << idx;
    return 0;
  }
  if (link_state == XDEV_U0) {
    if (link == XDEV_U0) return 0;
    // Leaving these states takes time, so the completion is re-armed before the link write. From
    // Resume and Recovery the link is already on its way to U0, so nothing is written and only the
    // wait remains.
    bool wait = link == XDEV_U3 || link == XDEV_RESUME || link == XDEV_RECOVERY;
    if (wait) reinit_completion(&port->u3_exit_done);
    if (link == XDEV_U1 || link == XDEV_U2 || link == XDEV_U3) xhci_port_set_link_state(port, XDEV_U0);
    if (link > XDEV_U3 && !wait) return -EPIPE;
    if (wait) {
      unlock(xhci, flags);
      wait_for_completion_timeout(&port->u3_exit_done, 50);
      lock_again(xhci, flags);
    }
    return 0;
  }
  return 0;  // U1, U2: nothing
}

int suspend_port(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port, unsigned int idx,
                 unsigned long *flags) {
  u32 raw = xhci_readl(port->portsc);
  // Suspend starts from an active link, so any other state is first asked back to U0 and given 10
  // ms. The register is then read again, and U0 to U2 are accepted.
  if ((raw & PORT_PLS_MASK) != XDEV_U0) {
    xhci_port_set_link_state(port, XDEV_U0);
    unlock(xhci, flags);
    msleep(10);
    lock_again(xhci, flags);
    raw = xhci_readl(port->portsc);
  }
  u32 link = raw & PORT_PLS_MASK;
  if (!(raw & PORT_PE) || (raw & PORT_RESET) || link > XDEV_U2) {
    dev_warn(xhci->dev, "USB core suspending port %d-%d not in U0/U1/U2\n", hcd->self.busnum, idx + 1);
    return -EPIPE;
  }
  int slot = xhci_slot_on_port(xhci, hcd, idx + 1);
  if (!slot) {
    dev_warn(xhci->dev, "slot_id is zero\n");
    return -EPIPE;
  }
  unlock(xhci, flags);
  xhci_slot_stop_all(xhci, slot, true);
  lock_again(xhci, flags);
  xhci_port_set_link_state(port, XDEV_U3);
  unlock(xhci, flags);
  msleep(10);
  lock_again(xhci, flags);
  port->rhub->bus_state.suspended_ports |= 1u << idx;
  return 0;
}

// `selector` is the upper byte of wIndex, and its meaning depends on the feature: a link state, a
// wake mask, a timeout or a test number. Reset requests return at once; their end shows later in
// the change bits.
int set_port_feature(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port,
                     unsigned int idx, u16 feature, u16 selector, unsigned long *flags) {
  bool usb3 = is_usb3(xhci, hcd);
  u32 raw = xhci_readl(port->portsc);
  switch (feature) {
    case FEAT_POWER:
      port_power(port, true);
      port_power_acpi(xhci, hcd, idx, true, flags);
      return 0;
    case FEAT_RESET:
      xhci_writel(xhci_port_state_to_neutral(raw) | PORT_RESET, port->portsc);
      return 0;
    case FEAT_BH_PORT_RESET:
      xhci_writel(xhci_port_state_to_neutral(raw) | PORT_WR, port->portsc);
      return 0;
    case FEAT_SUSPEND:
      return suspend_port(xhci, hcd, port, idx, flags);
    case FEAT_LINK_STATE:
      return set_link_state_feature(xhci, hcd, port, idx, (u32)selector << 5, flags);
    case FEAT_REMOTE_WAKE_MASK: {
      // All three wake enables are taken from the request, so that one
      // set earlier can also be cleared.
      u32 v = xhci_port_state_to_neutral(raw) & ~(PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E);
      if (selector & 1) v |= PORT_WKCONN_E;
      if (selector & 2) v |= PORT_WKDISC_E;
      if (selector & 4) v |= PORT_WKOC_E;
      xhci_writel(v, port->portsc);
      return 0;
    }
    case FEAT_U1_TIMEOUT:
    case FEAT_U2_TIMEOUT: {
      if (!usb3) return -EPIPE;
      // For USB 3 ports PORTPMSC holds the U1 timeout in bits 0-7 and the U2 timeout in bits 8-15.
      // Each request replaces only its own byte: U2 with 0x20 writes 0x2000 and keeps U1.
      volatile u32 *pmsc = port->portsc + 1;
      u32 v = xhci_readl(pmsc);
      if (feature == FEAT_U1_TIMEOUT)
        v = (v & ~0xffu) | (selector & 0xff);
      else
        v = (v & ~0xff00u) | ((u32)(selector & 0xff) << 8);
      xhci_writel(v, pmsc);
      return 0;
    }
    case FEAT_TEST:
      if (usb3 || selector < 1 || selector > 5) return -EPIPE;
      return enter_test_mode(xhci, port, selector, flags);
    default:
      return -EPIPE;
  }
}

int clear_port_feature(struct xhci_controller *xhci, struct usb_hcd *hcd, struct xhci_root_port *port,
                       unsigned int idx, u16 feature, unsigned long *flags) {
  struct xhci_hub_state *bs = &port->rhub->bus_state;
  bool usb3 = is_usb3(xhci, hcd);
  u32 raw = xhci_readl(port->portsc);
  u32 bit = 0;
  switch (feature) {
    case FEAT_POWER:
      port_power(port, false);
      port_power_acpi(xhci, hcd, idx, false, flags);
      return 0;
    case FEAT_ENABLE:
      // Writing 1 to PORT_PE disables the port. On controllers with the quirk the write is left
      // out and the request still succeeds.
      if (!usb3 && !(xhci->quirks & XHCI_BROKEN_PORT_PED))
        xhci_writel(xhci_port_state_to_neutral(raw) | PORT_PE, port->portsc);
      return 0;
    case FEAT_SUSPEND: {
      if (raw & PORT_RESET) return -EPIPE;
      if ((raw & PORT_PLS_MASK) == XDEV_U3) {
        if (!(raw & PORT_PE)) return -EPIPE;
        // Set before the lock is released, so that a status request arriving during the sleep
        // finds the resume taken and usb2_resume does not start its own. The 40 ms keep resume
        // signalling above the 20 ms minimum of USB 2.
        bs->resuming_ports |= 1u << idx;
        usb_hcd_start_port_resume(&hcd->self, (int)idx);
        xhci_port_set_link_state(port, XDEV_RESUME);
        unlock(xhci, flags);
        msleep(40);
        lock_again(xhci, flags);
        xhci_port_set_link_state(port, XDEV_U0);
        bs->resuming_ports &= ~(1u << idx);
        usb_hcd_end_port_resume(&hcd->self, (int)idx);
      }
      bs->port_c_suspend |= 1u << idx;
      int slot = xhci_slot_on_port(xhci, hcd, idx + 1);
      if (!slot) return -EPIPE;
      xhci_ring_slot_endpoints(xhci, (unsigned int)slot);
      return 0;
    }
    case FEAT_C_SUSPEND:
      // The suspend change is kept in software, as PORTSC has no such bit; the link change bit
      // behind it is cleared along with it.
      bs->port_c_suspend &= ~(1u << idx);
      xhci_writel(xhci_port_state_to_neutral(raw) | PORT_PLC, port->portsc);
      return 0;
    case FEAT_C_CONNECTION: bit = PORT_CSC; break;
    case FEAT_C_ENABLE: bit = PORT_PEC; break;
    case FEAT_C_OVER_CURRENT: bit = PORT_OCC; break;
    case FEAT_C_RESET: bit = PORT_RC; break;
    case FEAT_C_PORT_LINK_STATE: bit = PORT_PLC; break;
    case FEAT_C_PORT_CONFIG_ERROR: bit = PORT_CEC; break;
    case FEAT_C_BH_PORT_RESET: bit = PORT_WRC; break;
    case FEAT_TEST:
      return leave_test_mode(xhci);
    default:
      return -EPIPE;
  }
  xhci_writel(xhci_port_state_to_neutral(raw) | bit, port->portsc);
  return 0;
}

}  // namespace

// Holds the controller lock for the whole request, except where a helper releases it to sleep.
// Descriptor requests return the byte count, port requests 0, and failures a negative errno.
int xhci_hub_control(struct usb_hcd *hcd, u16 type_req, u16 w_value, u16 w_index, char *buf, u16 w_length) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_root_hub *rhub = rhub_of(xhci, hcd);
  bool usb3 = is_usb3(xhci, hcd);
  unsigned int port1 = w_index & 0xff;
  u16 selector = w_index >> 8;
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&xhci->lock, flags);
  switch (type_req) {
    case GetHubStatus:
      memset(buf, 0, 4);
      break;
    case GetHubDescriptor:
      if (usb3) {
        if (w_value != 0x2a00 || w_length < 12) {
          ret = -EPIPE;
          break;
        }
        ret = usb3_hub_descriptor(xhci, rhub, (u8 *)buf);
      } else {
        ret = usb2_hub_descriptor(xhci, rhub, (u8 *)buf, w_length);
      }
      break;
    case GetDeviceDescriptor:
      if (usb3 && (w_value >> 8) == 0x0f)
        ret = xhci_create_usb3_bos_desc(xhci, buf, w_length);
      else
        ret = -EPIPE;
      break;
    case GetPortStatus:
    case SetPortFeature:
    case ClearPortFeature: {
      if (port1 == 0 || port1 > rhub->num_ports) {
        ret = -EPIPE;
        break;
      }
      struct xhci_root_port *port = rhub->ports[port1 - 1];
      unsigned int idx = port1 - 1;
      u32 raw = xhci_readl(port->portsc);
      // All ones is what a read returns when the controller no longer answers, so it is declared
      // dead before any bit is interpreted.
      if (raw == 0xffffffffu) {
        xhci_declare_dead(xhci);
        ret = -ENODEV;
        break;
      }
      if (type_req == SetPortFeature) {
        ret = set_port_feature(xhci, hcd, port, idx, w_value, selector, &flags);
        break;
      }
      if (type_req == ClearPortFeature) {
        ret = clear_port_feature(xhci, hcd, port, idx, w_value, &flags);
        break;
      }
      // Value 2 asks for the extended status: the normal 4 bytes plus 4 more, so exactly 8 are
      // required and the hub must be at least USB 3.1.
      if (w_value == 2) {
        if (hcd->speed < HCD_USB31 || w_length != 8) {
          dev_err(xhci->dev, "get ext port status invalid parameter\n");
          ret = -EINVAL;
          break;
        }
      } else if (w_value != 0) {
        ret = -EPIPE;
        break;
      }
      u32 status = port_status(xhci, hcd, port, idx, raw, &flags);
      if (status == STATUS_INVALID) {
        ret = -EPIPE;
        break;
      }
      put_le32((u8 *)buf, status);
      if (w_value == 2) {
        // The speed ID fills both the receive and the transmit nibble, and the lane counts come
        // from bits 16-23 of the port link register. Speed 5 with lane byte 0x11 gives 0x1155.
        u32 speed = DEV_PORT_SPEED(xhci_readl(port->portsc));
        u32 li = xhci_readl(port->portsc + 2);
        put_le32((u8 *)buf + 4, speed | (speed << 4) | (((li >> 16) & 0xff) << 8));
      }
      break;
    }
    default:
      ret = -EPIPE;
      break;
  }
  spin_unlock_irqrestore(&xhci->lock, flags);
  return ret;
}

// Fills the hub's change bitmap, with bit 0 for the hub and bit n for port n, and returns its
// size, or 0 when there is nothing to report. For 4 ports that is 1 byte, for 8 ports 2.
int xhci_hub_status_data(struct usb_hcd *hcd, char *buf) {
  struct xhci_controller *xhci = hcd_to_xhci(hcd);
  struct xhci_root_hub *rhub = rhub_of(xhci, hcd);
  struct xhci_hub_state *bs = &rhub->bus_state;
  int retval = (int)(rhub->num_ports + 8) / 8;
  memset(buf, 0, (size_t)retval);
  unsigned long flags;
  spin_lock_irqsave(&xhci->lock, flags);
  bool changed = bs->resuming_ports != 0;
  bool reset_change = false;
  // Until the grace deadline the hub is reported as changed even with an empty bitmap, which keeps
  // it polled. Once past, the deadline is zeroed so that a later jiffies wrap cannot make it look
  // pending again.
  if (xhci->grace_deadline && time_before(jiffies, xhci->grace_deadline)) {
    changed = true;
    if (!rhub->num_ports) {
      spin_unlock_irqrestore(&xhci->lock, flags);
      return retval;
    }
  } else {
    xhci->grace_deadline = 0;
  }
  // PORT_RC is left out: a finished reset alone does not flag the port, it only keeps the polling
  // on.
  const u32 mask = PORT_CSC | PORT_PEC | PORT_WRC | PORT_OCC | PORT_PLC | PORT_CEC;
  for (unsigned int i = 0; i < rhub->num_ports; i++) {
    u32 raw = xhci_readl(rhub->ports[i]->portsc);
    if (raw == 0xffffffffu) {
      xhci_declare_dead(xhci);
      spin_unlock_irqrestore(&xhci->lock, flags);
      return -ENODEV;
    }
    // An expired resume deadline counts as a change, because the resume is finished by the
    // GetPortStatus request that follows.
    if ((raw & mask) || (bs->port_c_suspend & (1u << i)) ||
        (bs->resume_done[i] && time_after_eq(jiffies, bs->resume_done[i]))) {
      buf[(i + 1) / 8] |= (char)(1u << ((i + 1) % 8));
      changed = true;
    }
    if (raw & PORT_RC) reset_change = true;
    if (raw & PORT_OC) changed = true;
  }
  // Polling stops only when nothing is pending; a port still resuming or in over-current keeps it
  // going.
  if (!changed && !reset_change) clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  spin_unlock_irqrestore(&xhci->lock, flags);
  return changed ? retval : 0;
}
