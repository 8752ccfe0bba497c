// The OHCI root hub: its port registers already hold the hub class's port
// status, so requests mostly copy them; the change bitmap re-enables the
// level-triggered RHSC interrupt only once the ports are quiet, and a port
// reset is stretched over 50 ms of 10 ms pulses.
#include "ohci.h"

#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace ohci {

constexpr u32 RH_HS_OCIC = 1u << 17, RH_HS_CRWE = 1u << 31;
constexpr u32 RH_PS_POCI = 1u << 3, RH_PS_PRS = 1u << 4, RH_PS_PPS = 1u << 8, RH_PS_LSDA = 1u << 9,
              RH_PS_CSC = 1u << 16, RH_PS_PRSC = 1u << 20;
constexpr u32 RH_PS_CHANGES = 0x1f0000u;

static u32 roothub_a(struct ohci_hcd *o) {
  u32 v = ohci_readl(o, HC_RH_A);
  if (o->flags & OHCI_QUIRK_AMD756)
    for (int i = 0; i < 10 && v != ~0u && (v & 0xfc0fe000u); i++) v = ohci_readl(o, HC_RH_A);
  if (v == ~0u) o->rh_state = OHCI_RH_HALTED;
  return v;
}

static u32 roothub_portstatus(struct ohci_hcd *o, unsigned i) {
  u32 v = ohci_readl(o, HC_RH_PORTSTATUS + 4 * i);
  if (o->flags & OHCI_QUIRK_AMD756)
    for (int n = 0; n < 10 && v != ~0u && (v & 0xffe0fce0u); n++) v = ohci_readl(o, HC_RH_PORTSTATUS + 4 * i);
  if (v == ~0u) o->rh_state = OHCI_RH_HALTED;
  return v;
}

int ohci_hub_status_data(struct usb_hcd *hcd, char *buf) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  unsigned long flags;
  int length = 0;
  spin_lock_irqsave(&o->lock, flags);
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) goto done;

  if (o->flags & OHCI_QUIRK_AMD756) {
    u32 a = roothub_a(o);
    if (a == ~0u || (a & RH_A_NDP) > 15) {
      dev_warn(hcd->self.controller, "bogus NDP, rereads as NDP=%d\n", (int)(ohci_readl(o, HC_RH_A) & RH_A_NDP));
      goto done;  // the next poll tries again
    }
  }
  {
    int ports = o->num_ports;
    bool changed = false;
    buf[0] = (ohci_readl(o, HC_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
    if (ports > 7) {
      buf[1] = 0;
      length = 2;
    } else {
      length = 1;
    }
    if (buf[0]) changed = true;
    // Acknowledge RHSC; a level-triggered controller raises it again at once.
    ohci_writel(o, OHCI_INTR_RHSC, HC_INTRSTATUS);
    bool rhsc_status = ohci_readl(o, HC_INTRSTATUS) & OHCI_INTR_RHSC;
    for (int i = 0; i < ports && i < 15; i++) {
      u32 status = roothub_portstatus(o, (unsigned)i);
      if (status & RH_PS_CHANGES) {
        changed = true;
        if (i < 7)
          buf[0] = (char)(buf[0] | (1 << (i + 1)));
        else
          buf[1] = (char)(buf[1] | (1 << (i - 7)));
      }
    }
    bool rhsc_enable = ohci_readl(o, HC_INTRENABLE) & OHCI_INTR_RHSC;
    if (rhsc_enable) {
      clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else if (changed || rhsc_status) {
      set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    } else {
      // Quiet ports: the interrupt may come back.
      ohci_writel(o, OHCI_INTR_RHSC, HC_INTRENABLE);
      clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    }
    if (!changed) length = 0;
  }
done:
  spin_unlock_irqrestore(&o->lock, flags);
  return length;
}

// Room for the descriptor of the most ports num_ports can hold (255: a
// controller gone at set-up, or a board's count): 7 + 2 x 32 bytes.
constexpr unsigned HUB_DESC_MAX = 7 + 2 * (1 + 255 / 8);

static void hub_descriptor(struct ohci_hcd *o, u8 *desc) {
  u32 rh = roothub_a(o);
  unsigned ports = (unsigned)o->num_ports;
  if (ports > 255) ports = 255;  // bNbrPorts holds no more
  desc[0] = (u8)(7 + 2 * (1 + ports / 8));
  desc[1] = 0x29;
  desc[2] = (u8)ports;
  desc[3] = 0;
  desc[4] = 0;
  desc[5] = (u8)(rh >> 24);  // POTPGT
  desc[6] = 0;
  u16 temp = 0;
  if (rh & RH_A_NPS) temp |= 0x0002;
  if (rh & RH_A_PSM) temp |= 0x0001;
  if (rh & RH_A_NOCP)
    temp |= 0x0010;
  else if (rh & RH_A_OCPM)
    temp |= 0x0008;
  desc[3] = (u8)temp;
  desc[4] = (u8)(temp >> 8);
  u32 b = ohci_readl(o, HC_RH_B);
  memset(desc + 7, 0xff, desc[0] - 7u);
  desc[7] = (u8)b;
  if (ports > 7) {
    desc[8] = (u8)(b >> 8);
    desc[9] = 0xff;
    desc[10] = 0xff;
  } else {
    desc[8] = 0xff;
  }
}

static bool tick_before(u16 t1, u16 t2) { return (s16)(t1 - t2) < 0; }

// A 50 ms reset made of 10 ms pulses; the hub driver sees the reset change afterwards.
static int root_port_reset(struct ohci_hcd *o, unsigned port) {
  unsigned reg = HC_RH_PORTSTATUS + 4 * (port - 1);
  u16 now = (u16)ohci_readl(o, HC_FMNUMBER);
  u16 reset_done = (u16)(now + 50);
  for (int pulses = 0; pulses < 6; pulses++) {
    u32 temp = 0;
    int limit;
    for (limit = 0; limit < 20; limit++) {
      temp = ohci_readl(o, reg);
      if (temp == ~0u) return -ESHUTDOWN;
      if (!(temp & RH_PS_PRS)) break;
      __udelay(500);
    }
    if (temp & RH_PS_PRS) break;  // a reset that does not end: the hub driver retries
    if (!(temp & RH_PS_CCS)) break;  // the device went away
    if (temp & RH_PS_PRSC) ohci_writel(o, RH_PS_PRSC, reg);
    ohci_writel(o, RH_PS_PRS, reg);
    msleep(10);
    now = (u16)ohci_readl(o, HC_FMNUMBER);
    if (!tick_before(now, reset_done)) break;
  }
  return 0;
}

int ohci_hub_control(struct usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16 wLength) {
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  int ports = o->num_ports;
  u32 temp;
  if (!hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) return -ESHUTDOWN;
  auto port_ok = [&]() { return wIndex >= 1 && wIndex <= ports; };
  switch (typeReq) {
    case 0x2001:  // Clear Hub Feature
      switch (wValue) {
        case 0:  // local power change
          return 0;
        case 1:  // over-current change
          ohci_writel(o, RH_HS_OCIC, HC_RH_STATUS);
          return 0;
        default:
          return -EPIPE;
      }
    case 0x2003:  // Set Hub Feature
      return (wValue == 0 || wValue == 1) ? 0 : -EPIPE;
    case 0xa000:  // Get Hub Status
      if (wLength < 4) return -EPIPE;
      temp = ohci_readl(o, HC_RH_STATUS) & ~(RH_HS_CRWE | RH_HS_DRWE);
      buf[0] = (char)temp, buf[1] = (char)(temp >> 8), buf[2] = (char)(temp >> 16), buf[3] = (char)(temp >> 24);
      return 0;
    case 0xa006: {  // Get Hub Descriptor
      u8 desc[HUB_DESC_MAX];
      hub_descriptor(o, desc);
      unsigned n = desc[0] < wLength ? desc[0] : wLength;
      memcpy(buf, desc, n);
      return 0;
    }
    case 0xa300:  // Get Port Status
      if (!port_ok() || wLength < 4) return -EPIPE;
      temp = roothub_portstatus(o, wIndex - 1u);
      buf[0] = (char)temp, buf[1] = (char)(temp >> 8), buf[2] = (char)(temp >> 16), buf[3] = (char)(temp >> 24);
      return 0;
    case 0x2301: {  // Clear Port Feature
      if (!port_ok()) return -EPIPE;
      switch (wValue) {
        case 1:
          temp = RH_PS_CCS;  // clears the enable
          break;
        case 2:
          temp = RH_PS_POCI;  // starts the resume
          break;
        case 8:
          temp = RH_PS_LSDA;  // clears the power
          break;
        case 16:
          temp = RH_PS_CSC;
          break;
        case 17:
          temp = 1u << 17;
          break;
        case 18:
          temp = 1u << 18;
          break;
        case 19:
          temp = 1u << 19;
          break;
        case 20:
          temp = RH_PS_PRSC;
          break;
        default:
          return -EPIPE;
      }
      ohci_writel(o, temp, HC_RH_PORTSTATUS + 4 * (wIndex - 1u));
      return 0;
    }
    case 0x2303:  // Set Port Feature
      if (!port_ok()) return -EPIPE;
      switch (wValue) {
        case 2:
          ohci_writel(o, RH_PS_PSS, HC_RH_PORTSTATUS + 4 * (wIndex - 1u));
          return 0;
        case 8:
          ohci_writel(o, RH_PS_PPS, HC_RH_PORTSTATUS + 4 * (wIndex - 1u));
          return 0;
        case 4:
          return root_port_reset(o, wIndex);
        default:
          return -EPIPE;
      }
    default:
      return -EPIPE;
  }
}

}  // namespace ohci
