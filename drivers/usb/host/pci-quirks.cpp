// USB PCI quirks: every USB controller is taken from the firmware and
// silenced by a final PCI fix-up before a driver binds; chipset services
// for the host-controller drivers (AMD southbridge PLL and prefetch
// workarounds, Intel EHCI/xHCI port switching, ASMedia flow control and
// the UHCI reset).
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/pci.h"
#include "nolvo/pci_regs.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/timer.h"
#include "nolvo/usb_pci_quirks.h"

#ifndef dev_dbg
// Used only when the headers supply no dev_dbg; the message is then always compiled in and printed
// at debug level.
#define dev_dbg(dev, ...) dev_printk(KERN_DEBUG, (dev), __VA_ARGS__)
#endif

namespace {

// Full 24-bit class codes: the upper 16 bits, 0x0c03, are shared by all USB controllers, and the
// last byte tells the register interface.
enum : u32 {
  CLASS_UHCI = 0x0c0300,
  CLASS_OHCI = 0x0c0310,
  CLASS_EHCI = 0x0c0320,
  CLASS_XHCI = 0x0c0330,
};

// ---- the AMD chipset record --------------------------------------------------------------------

enum amd_chipset_gen : int {
  // Must stay zero: a cleared record, as usb_amd_dev_put leaves it, then reads as no AMD chipset,
  // and the quirk code touches no hardware.
  NOT_AMD_CHIPSET = 0,
  AMD_CHIPSET_SB600,
  AMD_CHIPSET_SB700,
  AMD_CHIPSET_SB800,
  AMD_CHIPSET_HUDSON2,
  AMD_CHIPSET_BOLTON,
  AMD_CHIPSET_YANGTZE,
  AMD_CHIPSET_TAISHAN,
  AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_type {
  enum amd_chipset_gen gen;
  u8 rev;
};

struct usb_amd_chipset {
  // Both device pointers are counted references owned by the record. They are kept only when the
  // PLL workaround is needed and are dropped by the last usb_amd_dev_put.
  struct pci_dev *nb_dev;
  struct pci_dev *smbus_dev;
  int nb_type;
  struct amd_chipset_type sb_type;
  // Number of callers that currently want the PLL feature off. The hardware is written only when
  // the count goes from 0 to 1 or back to 0.
  int isoc_reqs;
  // Number of usb_amd_find_chipset_info calls not yet given back; zero means the record is empty
  // and the next call probes again.
  int probe_count;
  bool need_pll_quirk;
};

// Guards the shared record and its two counters. It also keeps the index/data register sequences
// in usb_amd_quirk_pll whole, since an interleaved index write would redirect the data access.
DEFINE_SPINLOCK(amd_lock);
struct usb_amd_chipset amd_chipset;

// Identifies the southbridge from its SMBus function; false when it is not AMD.
bool amd_chipset_sb_type_init(struct usb_amd_chipset *pinfo) {
  // Remains in place when an SMBus function is found but its revision falls in none of the ranges:
  // 0x20, for instance, returns true with an unknown generation.
  pinfo->sb_type.gen = AMD_CHIPSET_UNKNOWN;
  pinfo->smbus_dev = pci_get_device(0x1002, 0x4385, nullptr);
  if (pinfo->smbus_dev) {
    u8 rev = pinfo->smbus_dev->revision;
    if (rev >= 0x10 && rev <= 0x1f) pinfo->sb_type.gen = AMD_CHIPSET_SB600;
    else if (rev >= 0x30 && rev <= 0x3f) pinfo->sb_type.gen = AMD_CHIPSET_SB700;
    else if (rev >= 0x40 && rev <= 0x4f) pinfo->sb_type.gen = AMD_CHIPSET_SB800;
  } else {
    pinfo->smbus_dev = pci_get_device(0x1022, 0x780b, nullptr);
    if (pinfo->smbus_dev) {
      u8 rev = pinfo->smbus_dev->revision;
      if (rev >= 0x11 && rev <= 0x14) pinfo->sb_type.gen = AMD_CHIPSET_HUDSON2;
      else if (rev >= 0x15 && rev <= 0x18) pinfo->sb_type.gen = AMD_CHIPSET_BOLTON;
      else if (rev >= 0x39 && rev <= 0x3a) pinfo->sb_type.gen = AMD_CHIPSET_YANGTZE;
    } else {
      pinfo->smbus_dev = pci_get_device(0x1022, 0x145c, nullptr);
      if (!pinfo->smbus_dev) {
        pinfo->sb_type.gen = NOT_AMD_CHIPSET;
        return false;
      }
      // This device ID alone settles the generation, so the revision is only recorded, not tested.
      pinfo->sb_type.gen = AMD_CHIPSET_TAISHAN;
    }
  }
  pinfo->sb_type.rev = pinfo->smbus_dev->revision;
  return true;
}

// Each call takes one reference on the shared result, even when no AMD chipset is found, and must
// be paired with usb_amd_dev_put. The PCI search runs without the lock and fills a local record,
// so the count is checked again before the result is published.
void usb_amd_find_chipset_info(void) {
  unsigned long flags;
  struct usb_amd_chipset info = {};

  spin_lock_irqsave(&amd_lock, flags);
  if (amd_chipset.probe_count > 0) {
    amd_chipset.probe_count++;
    spin_unlock_irqrestore(&amd_lock, flags);
    return;
  }
  spin_unlock_irqrestore(&amd_lock, flags);

  if (amd_chipset_sb_type_init(&info)) {
    switch (info.sb_type.gen) {
    // The SB700 range covers 0x30 to 0x3f, but only 0x30 to 0x3b need the PLL workaround.
    case AMD_CHIPSET_SB700: info.need_pll_quirk = info.sb_type.rev <= 0x3b; break;
    case AMD_CHIPSET_SB800:
    case AMD_CHIPSET_HUDSON2:
    case AMD_CHIPSET_BOLTON: info.need_pll_quirk = true; break;
    default: info.need_pll_quirk = false; break;
    }
    // The SMBus device is needed later only for the PLL sequence, so its reference is dropped
    // here. Generation and revision stay in the record for the other quirk checks.
    if (!info.need_pll_quirk) {
      pci_dev_put(info.smbus_dev);
      info.smbus_dev = nullptr;
    } else {
      // If none of the three northbridges is present, nb_dev stays null, and usb_amd_quirk_pll
      // stops after the southbridge step.
      info.nb_dev = pci_get_device(0x1022, 0x9601, nullptr);
      if (info.nb_dev) {
        info.nb_type = 1;
      } else if ((info.nb_dev = pci_get_device(0x1022, 0x1510, nullptr))) {
        info.nb_type = 2;
      } else if ((info.nb_dev = pci_get_device(0x1022, 0x9600, nullptr))) {
        info.nb_type = 3;
      }
      printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
    }
  }

  spin_lock_irqsave(&amd_lock, flags);
  if (amd_chipset.probe_count > 0) {
    // Another caller probed meanwhile: its result stays.
    amd_chipset.probe_count++;
    spin_unlock_irqrestore(&amd_lock, flags);
    // The references of the losing probe belong to this call alone and would leak if they were not
    // dropped.
    pci_dev_put(info.nb_dev);
    pci_dev_put(info.smbus_dev);
    return;
  }
  info.probe_count = 1;
  // The plain copy moves the ownership of both device references into the shared record, so the
  // local one needs no release.
  amd_chipset = info;
  spin_unlock_irqrestore(&amd_lock, flags);
}

// Paused port accesses of the power-management index/data pair.
void outb_pause(u8 v, u16 port) {
  // The extra write to port 0x80, the customary PC delay port, gives the device time before the
  // next access.
  outb(v, port);
  outb(0, 0x80);
}
u8 inb_pause(u16 port) {
  u8 v = inb(port);
  outb(0, 0x80);
  return v;
}

// Switches the PLL power saving off (disable) or back on. Calls nest: with two disables
// outstanding, the first enable only lowers the count, and the second restores the registers. The
// lock is held with interrupts off throughout, because several index/data pairs are used one after
// another.
void usb_amd_quirk_pll(bool disable) {
  unsigned long flags;
  u32 addr = 0, val, bit = disable ? 0 : 1;

  spin_lock_irqsave(&amd_lock, flags);
  if (disable) {
    if (++amd_chipset.isoc_reqs > 1) goto out;
  } else {
    if (--amd_chipset.isoc_reqs > 0) goto out;
  }

  if (amd_chipset.sb_type.gen == AMD_CHIPSET_SB800 || amd_chipset.sb_type.gen == AMD_CHIPSET_HUDSON2 ||
      amd_chipset.sb_type.gen == AMD_CHIPSET_BOLTON) {
    // The register block's I/O base is read in two halves through the index port 0xcd6 and data
    // port 0xcd7: a low byte of 0x20 and a high byte of 0x0b give 0xb20.
    outb_pause(0xe0, 0xcd6);
    u32 lo = inb_pause(0xcd7);
    outb_pause(0xe1, 0xcd6);
    u32 hi = inb_pause(0xcd7);
    addr = hi << 8 | lo;
  } else if (amd_chipset.sb_type.gen == AMD_CHIPSET_SB700 && amd_chipset.sb_type.rev <= 0x3b) {
    // On this generation the same base comes from the SMBus function's configuration space, so
    // smbus_dev must still be held here.
    pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &addr);
  } else {
    goto out;
  }
  outl(0x30, (u16)addr);
  outl(0x40, (u16)(addr + 4));
  // The port at addr selects a register and the one at addr + 4 carries its data. Index 0x34 stays
  // selected, so the read below and the later write of val reach the same register.
  outl(0x34, (u16)addr);
  val = inl((u16)(addr + 4));
  // The two directions are exact opposites: disabling clears bit 3 and sets bits 4 and 9, enabling
  // does the reverse, and the other bits keep their values.
  if (disable) {
    val &= ~0x08u;
    val |= (1u << 4) | (1u << 9);
  } else {
    val |= 0x08u;
    val &= ~((1u << 4) | (1u << 9));
  }
  outl(val, (u16)(addr + 4));

  if (!amd_chipset.nb_dev) goto out;
  if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
    addr = 0x10040;
    pci_write_config_dword(amd_chipset.nb_dev, 0xe0, addr);
    pci_read_config_dword(amd_chipset.nb_dev, 0xe4, &val);
    // All five bits are cleared first, so the result does not depend on the earlier state.
    // Enabling (bit 1) then sets 0x1009 and disabling (bit 0) sets 0x210.
    val &= ~(1u | (1u << 3) | (1u << 4) | (1u << 9) | (1u << 12));
    val |= bit | (bit << 3) | (bit << 12);
    val |= ((!bit) << 4) | ((!bit) << 9);
    pci_write_config_dword(amd_chipset.nb_dev, 0xe4, val);

    addr = 0x10002;
    pci_write_config_dword(amd_chipset.nb_dev, 0xe0, addr);
    pci_read_config_dword(amd_chipset.nb_dev, 0xe4, &val);
    val &= ~(1u << 8);
    val |= bit << 8;
    pci_write_config_dword(amd_chipset.nb_dev, 0xe4, val);
  } else if (amd_chipset.nb_type == 2) {
    static const u32 indexes[] = {0x1100012u, 0x1100013u};
    // The same six-bit field, bits 7 to 12, is changed in both registers; the index has to be
    // written again before each read.
    for (u32 index : indexes) {
      pci_write_config_dword(amd_chipset.nb_dev, 0xe0, index);
      pci_read_config_dword(amd_chipset.nb_dev, 0xe4, &val);
      if (disable) val &= ~0x1f80u;
      else val |= 0x1f80u;
      pci_write_config_dword(amd_chipset.nb_dev, 0xe4, val);
    }
  }
out:
  spin_unlock_irqrestore(&amd_lock, flags);
}

} // namespace

// The answer comes from the shared record, so this also takes a probe reference, whether it
// returns true or false, as do the three checks below. The caller gives it back with
// usb_amd_dev_put.
bool usb_amd_quirk_pll_check(void) {
  usb_amd_find_chipset_info();
  return amd_chipset.need_pll_quirk;
}

bool usb_amd_hang_symptom_quirk(void) {
  usb_amd_find_chipset_info();
  u8 rev = amd_chipset.sb_type.rev;
  return amd_chipset.sb_type.gen == AMD_CHIPSET_SB600 ||
         (amd_chipset.sb_type.gen == AMD_CHIPSET_SB700 && (rev == 0x3a || rev == 0x3b));
}

bool usb_amd_prefetch_quirk(void) {
  usb_amd_find_chipset_info();
  return amd_chipset.sb_type.gen == AMD_CHIPSET_SB800;
}

bool usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *) {
  usb_amd_find_chipset_info();
  return amd_chipset.sb_type.gen == AMD_CHIPSET_YANGTZE || amd_chipset.sb_type.gen == AMD_CHIPSET_TAISHAN;
}

// Must be balanced by usb_amd_quirk_pll_enable, as both work on one count shared by all
// controllers.
void usb_amd_quirk_pll_disable(void) { usb_amd_quirk_pll(true); }
void usb_amd_quirk_pll_enable(void) { usb_amd_quirk_pll(false); }

// Gives back one probe reference. The last one empties the record under the lock and releases the
// devices after unlocking, so nobody can pick up a pointer that is about to go. The clearing also
// zeroes isoc_reqs, so outstanding PLL disables have to be ended first.
void usb_amd_dev_put(void) {
  unsigned long flags;
  spin_lock_irqsave(&amd_lock, flags);
  if (--amd_chipset.probe_count > 0) {
    spin_unlock_irqrestore(&amd_lock, flags);
    return;
  }
  struct pci_dev *nb = amd_chipset.nb_dev, *smbus = amd_chipset.smbus_dev;
  amd_chipset = {};
  spin_unlock_irqrestore(&amd_lock, flags);
  pci_dev_put(nb);
  pci_dev_put(smbus);
}

// Only bits 8 and 9 of the word at 0x50 change; the read beforehand preserves the rest.
void sb800_prefetch(struct pci_dev *pdev, bool on) {
  u16 misc;
  pci_read_config_word(pdev, 0x50, &misc);
  if (on) pci_write_config_word(pdev, 0x50, misc | 0x0300);
  else pci_write_config_word(pdev, 0x50, misc & 0xfcff);
}

// Tells whether the chip's status bit for a zero-based port is clear. Registers are reached by
// writing an index to 0xe8 and reading a byte at 0xe4. The four signature bytes must match first,
// because otherwise the port registers would mean nothing; a mismatch, an unlisted device or an
// impossible port gives false.
bool usb_amd_pt_check_port(struct pci_dev *pdev, int port) {
  static const struct {
    u16 index;
    u8 value;
  } signature[] = {{0xa520, 0x78}, {0xa521, 0x56}, {0xa522, 0x34}, {0xa523, 0x12}};
  u8 value;
  for (const auto &s : signature) {
    pci_write_config_word(pdev, 0xe8, s.index);
    pci_read_config_byte(pdev, 0xe4, &value);
    if (value != s.value) return false;
  }
  u16 reg;
  int bit;
  switch (pdev->device) {
  case 0x43b9:
  case 0x43ba:
    // Ports run on across two registers: port 6 is bit 7 of 0xb521 and port 7 is bit 0 of 0xb522.
    if (port < 7) reg = 0xb521, bit = port + 1;
    else reg = 0xb522, bit = port - 7;
    break;
  case 0x43bb:
    // Here the first register holds three ports, so port 2 is bit 7 of 0xd520 and port 3 is bit 0
    // of 0xd521.
    if (port < 3) reg = 0xd520, bit = port + 5;
    else reg = 0xd521, bit = port - 3;
    break;
  case 0x43bc:
    // Four ports fit before the change of register: port 3 is bit 7 of 0xd522 and port 4 is bit 0
    // of 0xd523.
    if (port < 4) reg = 0xd522, bit = port + 4;
    else reg = 0xd523, bit = port - 4;
    break;
  default: return false;
  }
  if (bit < 0 || bit > 7) return false;  // a port the chip does not have
  pci_write_config_word(pdev, 0xe8, reg);
  pci_read_config_byte(pdev, 0xe4, &value);
  return !(value & (1u << bit));
}

// ---- UHCI -------------------------------------------------------------------------------------

namespace {
// Adding PIO_OFFSET turns a port number into the form that ioread16 and iowrite16 recognise as
// port I/O, so nothing has to be mapped.
void *uhci_port(unsigned long base, int reg) { return (void *)(base + (unsigned long)reg + PIO_OFFSET); }
} // namespace

// The legacy register is written first: this acknowledges its write-1-to-clear status bits and, as
// all other bits are written as zero, turns off the firmware's SMI sources before the controller
// is reset. An unfinished reset is only reported; interrupts and the command register are zeroed
// in either case.
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base) {
  pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
  iowrite16(UHCI_USBCMD_HCRESET, uhci_port(base, UHCI_USBCMD));
  __udelay(5);
  if (ioread16(uhci_port(base, UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
    dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
  iowrite16(0, uhci_port(base, UHCI_USBINTR));
  iowrite16(0, uhci_port(base, UHCI_USBCMD));
}

// Resets the controller only if it does not look quiet, and returns 1 if it did so, otherwise 0.
// Each test runs only when the one before found nothing. Any legacy bit outside the read-only and
// status bits means that the firmware still has its emulation set up.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base) {
  u16 legsup;
  pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
  bool reset = (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) != 0;
  if (!reset) {
    u16 cmd = ioread16(uhci_port(base, UHCI_USBCMD));
    u16 mask = UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM;
    // Quiet means stopped, configured and in global suspend, all three at once. A set RUN bit or a
    // missing CONFIGURE or EGSM bit leads to a reset.
    reset = (cmd & mask) != (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM);
  }
  if (!reset) {
    u16 intr = ioread16(uhci_port(base, UHCI_USBINTR));
    reset = (intr & ~UHCI_USBINTR_RESUME) != 0;
  }
  if (!reset) return 0;
  uhci_reset_hc(pdev, base);
  return 1;
}

// ---- Intel port switching and ASMedia flow control ------------------------------------------

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev) {
  if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8) return;
  bool ehci_found = false;
  struct pci_dev *companion = nullptr;
  // The search hands the previous device back and returns the next one with a reference, so only a
  // device on which the loop is left early needs its own pci_dev_put.
  while ((companion = pci_get_class(CLASS_EHCI, companion))) {
    if (companion->vendor == 0x8086) {
      ehci_found = true;
      pci_dev_put(companion);
      break;
    }
  }
  // Without an Intel EHCI controller there is nothing to take ports from, and the routing
  // registers are left alone.
  if (!ehci_found) return;
  u32 ports;
  // 0xdc supplies the mask of ports that may be switched and 0xd8 takes the choice. The value is
  // read back so that the message shows what the chip accepted; 0xd4 and 0xd0 work the same way
  // for USB 2.0.
  pci_read_config_dword(xhci_pdev, 0xdc, &ports);
  pci_write_config_dword(xhci_pdev, 0xd8, ports);
  pci_read_config_dword(xhci_pdev, 0xd8, &ports);
  dev_dbg(&xhci_pdev->dev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n", ports);
  pci_read_config_dword(xhci_pdev, 0xd4, &ports);
  pci_write_config_dword(xhci_pdev, 0xd0, ports);
  pci_read_config_dword(xhci_pdev, 0xd0, &ports);
  dev_dbg(&xhci_pdev->dev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n", ports);
}

// Undoes usb_enable_intel_xhci_ports by clearing both of the registers that it fills, so no port
// remains selected for xHCI.
void usb_disable_xhci_ports(struct pci_dev *xhci_pdev) {
  pci_write_config_dword(xhci_pdev, 0xd8, 0);
  pci_write_config_dword(xhci_pdev, 0xd0, 0);
}

namespace {
// Waits until bit 1 at 0xe0 is clear, which allows the next write: up to 1000 polls 50
// microseconds apart, about 50 ms.
int usb_asmedia_wait_write(struct pci_dev *pdev) {
  for (int i = 0; i < 1000; i++) {
    u8 value;
    pci_read_config_byte(pdev, 0xe0, &value);
    // All ones is what an absent device returns. This test has to come before the one for bit 1,
    // which is also set in 0xff and would keep the loop running until the timeout.
    if (value == 0xff) {
      dev_err(&pdev->dev, "%s: check_ready ERROR", "usb_asmedia_wait_write");
      return -EIO;
    }
    if (!(value & 0x02)) return 0;
    __udelay(50);
  }
  dev_warn(&pdev->dev, "%s: check_write_ready timeout", "usb_asmedia_wait_write");
  return -ETIMEDOUT;
}
} // namespace

// Sends two address/data pairs. Each is placed in 0xf8 and 0xfc first and then submitted by
// writing 0x02 to 0xe0, so the wait has to precede each pair. If a wait fails, the remaining
// writes are skipped, and callers are not told.
void usb_asmedia_modifyflowcontrol(struct pci_dev *pdev) {
  if (usb_asmedia_wait_write(pdev)) return;
  pci_write_config_dword(pdev, 0xf8, 0x10423);
  pci_write_config_dword(pdev, 0xfc, 0xfa30);
  pci_write_config_byte(pdev, 0xe0, 0x02);
  if (usb_asmedia_wait_write(pdev)) return;
  pci_write_config_dword(pdev, 0xf8, 0xba);
  pci_write_config_dword(pdev, 0xfc, 0);
  pci_write_config_byte(pdev, 0xe0, 0x02);
}

// ---- the hand-off -----------------------------------------------------------------------------

namespace {

// A failed configuration read counts as disabled, so cmd is not looked at unless it was filled in.
bool io_type_enabled(struct pci_dev *pdev, u16 mask) {
  u16 cmd;
  return !pci_read_config_word(pdev, PCI_COMMAND, &cmd) && (cmd & mask);
}

bool mmio_resource_enabled(struct pci_dev *pdev, int idx) {
  return pci_resource_start(pdev, idx) && io_type_enabled(pdev, PCI_COMMAND_MEMORY);
}

// Acts on the first I/O BAR only, and only if port decoding was already on; otherwise the register
// accesses would not reach the controller.
void quirk_usb_handoff_uhci(struct pci_dev *pdev) {
  if (!io_type_enabled(pdev, PCI_COMMAND_IO)) return;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
      uhci_check_and_reset_hc(pdev, (unsigned long)pci_resource_start(pdev, i));
      break;
    }
  }
}

enum : int {
  OHCI_CONTROL = 0x04,
  OHCI_CMDSTATUS = 0x08,
  OHCI_INTRENABLE = 0x10,
  OHCI_INTRDISABLE = 0x14,
  OHCI_FMINTERVAL = 0x34,
};
enum : u32 {
  OHCI_CTRL_IR = 1u << 8,
  OHCI_CTRL_RWC = 1u << 9,
  OHCI_HCR = 1u << 0,
  OHCI_OCR = 1u << 3,
  OHCI_INTR_OC = 1u << 30,
};

void quirk_usb_handoff_ohci(struct pci_dev *pdev) {
  if (!mmio_resource_enabled(pdev, 0)) return;
  if (pci_resource_len(pdev, 0) < OHCI_FMINTERVAL + 4) return;  // not an OHCI register block
  u8 *base = (u8 *)pci_iomap(pdev, 0, 0);
  if (!base) return;
  // The ULi M5237 locks up when its frame interval is read.
  bool no_fminterval = pdev->vendor == 0x10b9 && pdev->device == 0x5237;

  u32 control = ioread32(base + OHCI_CONTROL);
  // IR set means that the controller's interrupts are routed to the firmware's SMI handler. The
  // ownership-change interrupt is enabled before the request is made, so that the request reaches
  // that handler. It then gets up to 50 polls of 10 ms to clear IR, and after that the takeover
  // goes on regardless.
  if (control & OHCI_CTRL_IR) {
    int wait_time = 500;  // ms
    iowrite32(OHCI_INTR_OC, base + OHCI_INTRENABLE);
    iowrite32(OHCI_OCR, base + OHCI_CMDSTATUS);
    while (wait_time > 0 && (ioread32(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
      wait_time -= 10;
      msleep(10);
    }
    control = ioread32(base + OHCI_CONTROL);
    if (control & OHCI_CTRL_IR) dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", control);
  }

  // All sources are masked before the state changes, so the reset cannot raise an interrupt while
  // no driver is there to handle it.
  iowrite32(0xffffffffu, base + OHCI_INTRDISABLE);
  // Only the remote-wakeup-connected bit set by the firmware is kept. The rest becomes zero, which
  // also puts the functional state field into USB reset.
  iowrite32(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
  // Reading back pushes the posted write out to the controller before going on.
  ioread32(base + OHCI_CONTROL);

  u32 fminterval = 0;
  // The controller reset puts the frame interval back to its default, so the firmware's value is
  // saved here and written again afterwards.
  if (!no_fminterval) fminterval = ioread32(base + OHCI_FMINTERVAL);
  iowrite32(OHCI_HCR, base + OHCI_CMDSTATUS);
  // HCR clears itself when the reset is done; the wait is limited to about 30 microseconds.
  for (int cnt = 30; cnt > 0; cnt--) {
    if (!(ioread32(base + OHCI_CMDSTATUS) & OHCI_HCR)) break;
    __udelay(1);
  }
  if (!no_fminterval) iowrite32(fminterval, base + OHCI_FMINTERVAL);
  pci_iounmap(pdev, base);
}

// An entry applies only if all of its DMI strings match; the empty entry ends the table.
const struct dmi_system_id ehci_dmi_nohandoff_table[] = {
    {nullptr, "Pegatron Lucid tablet", {DMI_MATCH(DMI_BOARD_NAME, "EXOPG06411"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-CE-133")}, nullptr},
    {nullptr, "Pegatron Lucid tablet", {DMI_MATCH(DMI_BOARD_NAME, "M11JB"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-")}, nullptr},
    {nullptr, "Pegatron Lucid tablet", {DMI_MATCH(DMI_BOARD_NAME, "Ordissimo"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-")}, nullptr},
    {nullptr, "HASEE E200", {DMI_MATCH(DMI_BOARD_VENDOR, "HASEE"), DMI_MATCH(DMI_BOARD_NAME, "E210"), DMI_MATCH(DMI_BIOS_VERSION, "6.00")}, nullptr},
    {},
};

enum : int {
  EHCI_USBCMD = 0,
  EHCI_USBSTS = 4,
  EHCI_USBINTR = 8,
  EHCI_CONFIGFLAG = 0x40,
};
enum : u32 {
  EHCI_USBCMD_RUN = 1u << 0,
  EHCI_USBSTS_HALTED = 1u << 12,
  EHCI_USBLEGSUP_BIOS = 1u << 16,
  EHCI_USBLEGSUP_OS = 1u << 24,
};

// Takes the controller over through the legacy capability at offset. The ownership flags are bit
// 16 (firmware) and bit 24 (system), so they are the lowest bits of the bytes at offset + 2 and
// offset + 3. Byte writes change one flag without touching the other.
void ehci_bios_handoff(struct pci_dev *pdev, u8 *op_reg_base, u32 cap, int offset) {
  bool try_handoff = true;
  if (pdev->vendor == 0x8086 && (pdev->device == 0x283a || pdev->device == 0x27cc) &&
      dmi_check_system(ehci_dmi_nohandoff_table))
    try_handoff = false;

  if (!try_handoff) {
    // On the listed machines the firmware is not asked; its ownership flag is simply cleared.
    if (cap & EHCI_USBLEGSUP_BIOS) pci_write_config_byte(pdev, offset + 2, 0);
  } else if (cap & EHCI_USBLEGSUP_BIOS) {
    pci_write_config_byte(pdev, offset + 3, 1);
    int msec = 1000;
    // The capability is read again after each 10 ms sleep, for at most 100 rounds or one second.
    while ((cap & EHCI_USBLEGSUP_BIOS) && msec > 0) {
      msleep(10);
      msec -= 10;
      pci_read_config_dword(pdev, offset, &cap);
    }
    if (cap & EHCI_USBLEGSUP_BIOS) {
      dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
      // The firmware did not let go in time, so its flag is cleared by force.
      pci_write_config_byte(pdev, offset + 2, 0);
    }
    // The ports go to the companion controllers.
    iowrite32(0, op_reg_base + EHCI_CONFIGFLAG);
  }
  // Every legacy SMI off.
  pci_write_config_dword(pdev, offset + 4, 0);
}

void quirk_usb_disable_ehci(struct pci_dev *pdev) {
  if (!mmio_resource_enabled(pdev, 0)) return;
  u8 *base = (u8 *)pci_iomap(pdev, 0, 0);
  if (!base) return;
  u8 caplength = ioread8(base);
  if ((resource_size_t)caplength + EHCI_CONFIGFLAG + 4 > pci_resource_len(pdev, 0)) {
    // Operational registers beyond the BAR: nothing of it is an EHCI controller.
    pci_iounmap(pdev, base);
    return;
  }
  u8 *op_reg_base = base + caplength;

  u32 hcc_params = ioread32(base + 8);
  // EHCI keeps its extended capabilities in PCI configuration space; this field gives the offset
  // of the first one, and zero means there are none.
  int offset = (hcc_params >> 8) & 0xff;
  int count = 64;
  // Visits at most 63 entries, so a list that points back at itself still ends. Because offset is
  // tested first, count reaches zero only when that limit stops the walk.
  while (offset && --count) {
    u32 cap;
    pci_read_config_dword(pdev, offset, &cap);
    u8 id = cap & 0xff;
    if (id == 1) {
      ehci_bios_handoff(pdev, op_reg_base, cap, offset);
    } else {
      dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", id);
      if (id == 0) break;
    }
    offset = (cap >> 8) & 0xff;
  }
  if (!count) dev_dbg(&pdev->dev, "EHCI: capability loop?\n");

  u32 val = ioread32(op_reg_base + EHCI_USBSTS);
  // A controller that still runs would keep doing DMA into memory the system now owns. Clearing
  // RUN does not stop it at once, so the halted bit is polled for up to 20 x 100 microseconds; all
  // ones means that the device is gone and ends the wait.
  if (!(val & EHCI_USBSTS_HALTED)) {
    val = ioread32(op_reg_base + EHCI_USBCMD);
    iowrite32(val & ~EHCI_USBCMD_RUN, op_reg_base + EHCI_USBCMD);
    for (int wait = 0; wait < 20; wait++) {
      iowrite32(0x3f, op_reg_base + EHCI_USBSTS);
      __udelay(100);
      val = ioread32(op_reg_base + EHCI_USBSTS);
      if (val == 0xffffffffu || (val & EHCI_USBSTS_HALTED)) break;
    }
  }
  // Interrupts are turned off before the status bits are acknowledged, so none that arrives later
  // can be signalled.
  iowrite32(0, op_reg_base + EHCI_USBINTR);
  iowrite32(0x3f, op_reg_base + EHCI_USBSTS);
  pci_iounmap(pdev, base);
}

enum : int {
  XHCI_HCC_PARAMS_OFFSET = 0x10,
  XHCI_LEGACY_CONTROL_OFFSET = 4,
  XHCI_EXT_CAPS_LEGACY = 1,
  XHCI_CMD_OFFSET = 0,
  XHCI_STS_OFFSET = 4,
};
enum : u32 {
  XHCI_HC_BIOS_OWNED = 1u << 16,
  XHCI_HC_OS_OWNED = 1u << 24,
  // Used as the mask of bits to keep: the SMI enables lie outside it and are cleared by the AND.
  // The parts are 0xe, 0x1fe0 and 0xe0000.
  XHCI_LEGACY_DISABLE_SMI = (0x7u << 1) + (0xffu << 5) + (0x7u << 17),
  // Status bits that are cleared by writing 1 to them.
  XHCI_LEGACY_SMI_EVENTS = 0x7u << 29,
  XHCI_STS_CNR = 1u << 11,
  XHCI_STS_HALT = 1u << 0,
  XHCI_CMD_RUN = 1u << 0,
  XHCI_CMD_EIE = 1u << 2,
  XHCI_CMD_HSEIE = 1u << 3,
  XHCI_CMD_EWE = 1u << 10,
  XHCI_IRQS = XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE,
};
static_assert(XHCI_LEGACY_DISABLE_SMI == 0xe1fee);
static_assert((XHCI_CMD_RUN | XHCI_IRQS) == 0x40d);

// Polls a register until (value & mask) == done, every `delay_us`, for at
// most `timeout_us` of the monotonic clock (the reads themselves may be
// slow): 0 or -110.  The register is read once more after the time ran out.
int handshake(u8 *ptr, u32 mask, u32 done, unsigned long timeout_us, unsigned long delay_us) {
  s64 deadline = ktime_get() + (s64)timeout_us * 1000;
  for (;;) {
    // The clock is sampled before the read, so a timeout is reported only on a value that was read
    // after the deadline. A long interruption between two polls therefore cannot cause a false
    // failure.
    bool late = ktime_get() > deadline;
    u32 result = ioread32(ptr);
    if ((result & mask) == done) return 0;
    if (late) return -ETIMEDOUT;
    __udelay(delay_us);
  }
}

// The offset of the first extended capability of `id` from `start`
// (0: the first one), or 0; the walk never leaves [0, len).  *beyond is
// set when a capability lies outside the mapping.
unsigned long xhci_find_legacy_cap(u8 *base, unsigned long len, bool *beyond) {
  *beyond = false;
  u32 hcc = ioread32(base + XHCI_HCC_PARAMS_OFFSET);
  if (hcc == 0xffffffffu) return 0;
  // The field counts 32-bit words: 0x200 stands for byte offset 0x800.
  unsigned long offset = (unsigned long)(hcc >> 16) << 2;
  if (!offset) return 0;
  // A capability list cannot hold more entries than the mapping has dwords.
  for (unsigned long steps = len / 4; steps; steps--) {
    // Eight bytes have to fit, since the caller also uses the control word after the capability.
    // len must be at least 8 or the subtraction wraps; quirk_usb_handoff_xhci refuses anything
    // below 0x20.
    if (offset > len - 8) {
      *beyond = true;
      return 0;
    }
    u32 val = ioread32(base + offset);
    if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY) return offset;
    // The link is relative to the current entry and again counted in words, unlike the absolute
    // offsets of the EHCI list.
    unsigned long next = ((val >> 8) & 0xff) << 2;
    if (!next) return 0;
    offset += next;
  }
  return 0;
}

// Takes ownership from the firmware, switches its SMIs off, routes Intel ports and then stops the
// controller. The order matters: while the firmware still owns the controller, its handler could
// touch the registers being changed.
void quirk_usb_handoff_xhci(struct pci_dev *pdev) {
  if (!mmio_resource_enabled(pdev, 0)) return;
  unsigned long len = (unsigned long)pci_resource_len(pdev, 0);
  if (len < 0x20) return;
  u8 *base = (u8 *)pci_iomap(pdev, 0, len);
  if (!base) return;

  bool beyond;
  unsigned long ext_cap_offset = xhci_find_legacy_cap(base, len, &beyond);
  if (beyond) {
    dev_warn(&pdev->dev, "xHCI controller failing to respond");
    pci_iounmap(pdev, base);
    return;
  }
  if (ext_cap_offset) {
    u32 val = ioread32(base + ext_cap_offset);
    // These two controllers skip the negotiation: both flags are written directly, and as val is
    // updated as well, the firmware-owned branch below is not taken.
    if ((pdev->vendor == 0x104c && pdev->device == 0x8241) || (pdev->vendor == 0x1912 && pdev->device == 0x0014)) {
      val = (val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED;
      iowrite32(val, base + ext_cap_offset);
    }
    if (val & XHCI_HC_BIOS_OWNED) {
      iowrite32(val | XHCI_HC_OS_OWNED, base + ext_cap_offset);
      // Polls every 10 microseconds for up to one second; after that the firmware's flag is
      // cleared by force.
      if (handshake(base + ext_cap_offset, XHCI_HC_BIOS_OWNED, 0, 1000000, 10)) {
        dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
        iowrite32(val & ~XHCI_HC_BIOS_OWNED, base + ext_cap_offset);
      }
    }
    // Turns off the SMI enables, keeps the bits in the mask and, by writing ones to the event
    // bits, acknowledges SMI events that are already pending.
    u32 ctl = ioread32(base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
    ctl &= XHCI_LEGACY_DISABLE_SMI;
    ctl |= XHCI_LEGACY_SMI_EVENTS;
    iowrite32(ctl, base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET);
  }

  if (pdev->vendor == 0x8086) usb_enable_intel_xhci_ports(pdev);

  u8 caplength = ioread8(base);
  if (caplength > len - 8) {
    // An operational block beyond the mapping: the controller is not there.
    dev_warn(&pdev->dev, "xHCI controller failing to respond");
    pci_iounmap(pdev, base);
    return;
  }
  u8 *op_reg_base = base + caplength;
  // xHCI forbids writing operational registers while the not-ready bit is set, so this wait must
  // come before the command write. After five seconds only a warning is given and the halt is
  // tried anyway.
  if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_CNR, 0, 5000000, 10))
    dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
             ioread32(op_reg_base + XHCI_STS_OFFSET));

  u32 cmd = ioread32(op_reg_base + XHCI_CMD_OFFSET);
  // Clears 0x40d: the run bit and the three interrupt and event enables.
  cmd &= ~(XHCI_CMD_RUN | XHCI_IRQS);
  iowrite32(cmd, op_reg_base + XHCI_CMD_OFFSET);

  // Clearing the run bit only requests the stop; the halted bit confirms it, polled every 125
  // microseconds for up to 32 ms.
  if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_HALT, 1, 32000, 125))
    dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", 32000,
             ioread32(op_reg_base + XHCI_STS_OFFSET));
  pci_iounmap(pdev, base);
}

} // namespace

// Entry point of the hand-off: filters by class, makes the device accessible, runs the routine for
// its interface and disables the device again. The handlers report trouble only through the log,
// so a failed hand-off does not keep a driver from binding.
void usb_early_handoff(struct pci_dev *pdev) {
  if (pdev->vendor == 0x184e) return;
  if (pdev->class_code != CLASS_UHCI && pdev->class_code != CLASS_OHCI && pdev->class_code != CLASS_EHCI &&
      pdev->class_code != CLASS_XHCI)
    return;
  // The handlers reach the controller through its BARs, so it has to be enabled first. The
  // pci_disable_device at the end balances this call on all paths out of the switch.
  if (pci_enable_device(pdev) < 0) {
    dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
    return;
  }
  switch (pdev->class_code) {
  case CLASS_UHCI: quirk_usb_handoff_uhci(pdev); break;
  case CLASS_OHCI: quirk_usb_handoff_ohci(pdev); break;
  case CLASS_EHCI: quirk_usb_disable_ehci(pdev); break;
  case CLASS_XHCI: quirk_usb_handoff_xhci(pdev); break;
  }
  pci_disable_device(pdev);
}
// The match ignores the last class byte: 0x0c0330 >> 8 is 0x0c03. It therefore also selects USB
// devices with other interfaces, which the exact class test in usb_early_handoff turns away.
DECLARE_PCI_FIXUP_CLASS(final, PCI_ANY_FIXUP_ID, PCI_ANY_FIXUP_ID, 0x0c03, 8, usb_early_handoff);
