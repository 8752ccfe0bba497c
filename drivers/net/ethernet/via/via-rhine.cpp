// The VIA Rhine driver ("via-rhine"): the revision table, PCI binding and
// probe, the chip reset and EEPROM reload, MMIO through the I/O window,
// the PHY behind the chip's MII port, link bookkeeping, wake-on-LAN and
// power, the ethtool operations, the MII ioctl and the parameters.  The
// rings and the frame path are in via-rhine_rings.cpp.
#include "nolvo/kernel.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/spinlock.h"
#include "nolvo/mii.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "via-rhine.h"

// Binds VIA Rhine network chips on the PCI bus and runs everything around their frame path. Probe
// maps two windows onto the same registers, port I/O and MMIO. It turns MMIO on through the port
// window, proves that both agree, and from then on works mostly through MMIO. The PCI revision is
// turned into quirk bits once, and the later code branches on those bits, kept in the adapter,
// rather than on the revision. PHY access stops the chip's own link polling, runs one command and
// starts polling again. Wake-on-LAN choices are only stored when ethtool sets them and reach the
// chip at shutdown.
#define MODULE_PARAM_PREFIX "via_rhine."

using namespace rhine;

namespace {
constexpr const char *DRV_NAME = "via-rhine";
int debug = 0;
}  // namespace

bool rhine_avoid_D3;
int rhine_rx_copybreak;

// The code reads this at shutdown, and rhine_init can force it to true whatever was passed in.
module_param_named(avoid_D3, rhine_avoid_D3, bool, 0);
module_param_named(rx_copybreak, rhine_rx_copybreak, int, 0);
module_param(debug, int, 0);

// ---- the revision table ------------------------------------------------------------------------------

u32 rhine_quirks_for(u8 revision) {
  // The tests run in ascending order, so each line covers only what the earlier ones let through.
  // Revision 0x7c fails the first two tests and passes the third, while 0x85 falls through to the
  // fifth and gains rq6patterns. Reordering the lines would give chips the wrong quirks.
  if (revision < 0x20) return rqRhineI | rqNeedEnMMIO;                                    // 0x0900
  if (revision < 0x40) return rqNeedEnMMIO;                                               // 0x0800
  if (revision < 0x80) return rqWOL | rqForceReset | rqStatusWBRace | rqNeedEnMMIO;        // 0x0883
  if (revision < 0x83) return rqWOL | rqForceReset | rqIntPHY | rqNeedEnMMIO;              // 0x0a03
  if (revision < 0x90) return rqWOL | rqForceReset | rq6patterns | rqIntPHY | rqNeedEnMMIO;  // 0x0a43
  return rqWOL | rqForceReset | rq6patterns | rqIntPHY | rqMgmt | rqNeedEnMMIO;            // 0x0e43
}

// Probe uses this size both as the minimum length of the two PCI regions and as the length it
// maps, so revision 0x1f needs 128 bytes and revision 0x20 needs 256.
unsigned int rhine_window_for(u8 revision) { return revision < 0x20 ? 128 : 256; }

const char *rhine_name_for(u32 quirks) {
  // The three tested bits are each set by a single branch of rhine_quirks_for, so the order of the
  // tests does not affect the result.
  if (quirks & rqRhineI) return "Rhine";
  if (quirks & rqStatusWBRace) return "Rhine II";
  if (quirks & rqMgmt) return "Rhine III (Management Adapter)";
  return "Rhine III";
}

// ---- chip control ------------------------------------------------------------------------------------

void rhine_enable_mmio(struct rhine_adapter *rp) {
  // This goes through port I/O because the MMIO window may not respond until the bit is set. It
  // runs in probe before the first MMIO access, and again after each EEPROM reload, which rewrites
  // the configuration registers holding the bit.
  if (!(rp->quirks & rqNeedEnMMIO)) return;
  if (rp->quirks & rqRhineI)
    rh_pio_w8(rp, ConfigA, rh_pio_r8(rp, ConfigA) | 0x20);
  else
    rh_pio_w8(rp, ConfigD, rh_pio_r8(rp, ConfigD) | 0x80);
}

// Registers 0x06, 0x07, 0x0e and configuration A to D read the same both ways.
static int rhine_check_mmio(struct pci_dev *pdev, struct rhine_adapter *rp) {
  // Reads each register through both windows and stops at the first difference. A mismatch makes
  // probe fail with -EIO before a net device is allocated, since the rest of the driver depends on
  // MMIO.
  static const u8 mmio_verify_registers[] = {RxConfig, TxConfig, IntrEnable, ConfigA, ConfigB, ConfigC, ConfigD};
  for (u8 reg : mmio_verify_registers) {
    u8 a = rh_pio_r8(rp, reg), b = rh_r8(rp, reg);
    if (a != b) {
      dev_err(&pdev->dev, "MMIO do not match PIO [%02x] (%02x != %02x)\n", reg, a, b);
      return -EIO;
    }
  }
  return 0;
}

void rhine_chip_reset(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // The read that follows pushes the posted write out to the chip, so the test after it sees the
  // reset bit as the chip holds it.
  rh_w8(rp, ChipCmd1, Cmd1Reset);
  (void)rh_r8(rp, StationAddr);
  // The bit clears itself when the reset is done. If it is still set, chips with rqForceReset get
  // an extra forced reset, then the bit is polled every 10 microseconds for at most
  // RHINE_POLL_COUNT rounds. The function returns nothing, so a timeout shows up only in the log,
  // and only with NETIF_MSG_HW set.
  if (rh_r8(rp, ChipCmd1) & Cmd1Reset) {
    netdev_info(dev, "Reset not complete yet. Trying harder.\n");
    if (rp->quirks & rqForceReset) rh_w8(rp, MiscCmd, 0x40);
    for (unsigned int i = 0; i < RHINE_POLL_COUNT && (rh_r8(rp, ChipCmd1) & Cmd1Reset); i++) __udelay(10);
  }
  if (rp->msg_enable & NETIF_MSG_HW)
    netdev_info(dev, "Reset %s\n", (rh_r8(rp, ChipCmd1) & Cmd1Reset) ? "failed" : "succeeded");
}

// The EEPROM reload rewrites the station address and configuration A to D.
static void rhine_reload_eeprom(struct rhine_adapter *rp) {
  // Bit 0x20 starts the reload and reads back as set until it finishes. Port I/O is used because
  // the reload can switch MMIO off, which is why rhine_enable_mmio must come before the next MMIO
  // access.
  rh_pio_w8(rp, MACRegEEcsr, 0x20);
  int count = 0;
  while (count < 1024 && (rh_pio_r8(rp, MACRegEEcsr) & 0x20)) count++;
  // The wait gives up after 1024 reads without returning an error; a reload that needs more than
  // half of that is logged.
  if (count > 512) printk(KERN_INFO "via_rhine: %4d cycles used @ %s:%d\n", count, "rhine_reload_eeprom", 712);
  rhine_enable_mmio(rp);
  // Clears the two low bits that rhine_shutdown_chip sets in ConfigA for magic packet wake, since
  // the reload has just rewritten that register.
  if (rp->quirks & rqWOL) rh_w8(rp, ConfigA, rh_r8(rp, ConfigA) & 0xfc);
}

void rhine_power_init(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // Returns the chip to full power and disarms wake-up. Probe calls it to report what woke the
  // machine, and rhine_shutdown_chip calls it to start from a clean state before arming new
  // events. Chips without rqWOL are left alone.
  if (!(rp->quirks & rqWOL)) return;
  // Undoes the 0x03 that rhine_shutdown_chip sets in StickyHW when powering off.
  rh_w8(rp, StickyHW, rh_r8(rp, StickyHW) & 0xfc);
  rh_w8(rp, WOLcgClr, 0x80);
  rh_w8(rp, WOLcrClr, 0xff);
  if (rp->quirks & rq6patterns) rh_w8(rp, WOLcrClr1, 0x03);
  // The status has to be read before the clearing writes below, or the wake reason would be lost.
  u16 wolstat = rh_r8(rp, PwrcsrSet);
  // The two extra pattern bits land in bits 8 and 9, so a status of 0x01 in PwrcsrSet1 becomes
  // 0x0100 and is reported as unknown.
  if (rp->quirks & rq6patterns) wolstat |= (u16)((rh_r8(rp, PwrcsrSet1) & 0x03) << 8);
  rh_w8(rp, PwrcsrClr, 0xff);
  if (rp->quirks & rq6patterns) rh_w8(rp, PwrcsrClr1, 0x03);
  if (!wolstat) return;
  const char *reason;
  // The whole value is compared, not single bits. 0x20 alone is a magic packet, but 0x60, with two
  // events recorded at once, matches no case and prints "Unknown".
  switch (wolstat) {
    case 0x10: reason = "Unicast packet"; break;
    case 0x20: reason = "Magic packet"; break;
    case 0x30: reason = "Multicast/broadcast packet"; break;
    case 0x40: reason = "Link went up"; break;
    case 0x80: reason = "Link went down"; break;
    default: reason = "Unknown"; break;
  }
  netdev_info(dev, "Woke system up. Reason: %s\n", reason);
}

// ---- the PHY -----------------------------------------------------------------------------------------

static void rhine_wait_bit(struct rhine_adapter *rp, unsigned int reg, u8 mask, bool set) {
  // Waits until the masked bits are set or clear, at most RHINE_POLL_COUNT rounds of 10
  // microseconds. A timeout is not reported, so callers carry on either way.
  for (unsigned int i = 0; i < RHINE_POLL_COUNT; i++) {
    bool has = rh_r8(rp, reg) & mask;
    if (has == set) return;
    __udelay(10);
  }
}

// The chip polls PHY register 1 by itself; that stops around every access.
static void rhine_disable_linkmon(struct rhine_adapter *rp) {
  rh_w8(rp, MIICmd, 0);
  // The first generation needs a full polling cycle run by hand: select register 1, start polling,
  // wait for 0x20, then stop. Later chips only have to raise 0x80 once the command register is
  // zero.
  if (rp->quirks & rqRhineI) {
    rh_w8(rp, MIIRegAddr, 0x01);
    __udelay(1000);
    rh_w8(rp, MIICmd, 0x80);
    rhine_wait_bit(rp, MIIRegAddr, 0x20, true);
    rh_w8(rp, MIICmd, 0);
  } else {
    rhine_wait_bit(rp, MIIRegAddr, 0x80, true);
  }
}

static void rhine_enable_linkmon(struct rhine_adapter *rp) {
  rh_w8(rp, MIICmd, 0);
  // Register 1 is the PHY's status register, which carries the link bit. Polling is started on it,
  // and 0x41 is written only after the chip has raised 0x20.
  rh_w8(rp, MIIRegAddr, 0x01);
  rh_w8(rp, MIICmd, 0x80);
  rhine_wait_bit(rp, MIIRegAddr, 0x20, true);
  rh_w8(rp, MIIRegAddr, 0x41);
}

int rhine_mdio_read(struct net_device *dev, int phy_id, int regnum) {
  struct rhine_adapter *rp = rhine_of(dev);
  // Polling uses the same address and command registers as a manual access, so it has to be off
  // before they are loaded and is turned back on afterwards.
  rhine_disable_linkmon(rp);
  rh_w8(rp, MIIPhyAddr, (u8)phy_id);
  rh_w8(rp, MIIRegAddr, (u8)regnum);
  rh_w8(rp, MIICmd, 0x40);
  // The chip clears 0x40 when the data is ready. After a timeout the result is whatever MIIData
  // holds at that moment.
  rhine_wait_bit(rp, MIICmd, 0x40, false);
  int result = rh_r16(rp, MIIData);
  rhine_enable_linkmon(rp);
  return result;
}

void rhine_mdio_write(struct net_device *dev, int phy_id, int regnum, int value) {
  struct rhine_adapter *rp = rhine_of(dev);
  rhine_disable_linkmon(rp);
  rh_w8(rp, MIIPhyAddr, (u8)phy_id);
  rh_w8(rp, MIIRegAddr, (u8)regnum);
  // The data must be in place before the command bit 0x20 starts the write.
  rh_w16(rp, MIIData, (u16)value);
  rh_w8(rp, MIICmd, 0x20);
  rhine_wait_bit(rp, MIICmd, 0x20, false);
  rhine_enable_linkmon(rp);
}

// ---- link bookkeeping --------------------------------------------------------------------------------

void rhine_check_media(struct net_device *dev, unsigned int init_media) {
  struct rhine_adapter *rp = rhine_of(dev);
  // With forced media the MII library is skipped, so mii.full_duplex keeps the value last set for
  // it. Otherwise the library refreshes the duplex and carrier state from the PHY first.
  if (!rp->mii.force_media) mii_check_media(&rp->mii, rp->msg_enable & NETIF_MSG_LINK, init_media);
  u8 cmd1 = rh_r8(rp, ChipCmd1);
  // Copies the duplex setting into the MAC so that both ends of the MII agree, changing only that
  // bit and leaving the other command bits as read.
  rh_w8(rp, ChipCmd1, rp->mii.full_duplex ? (u8)(cmd1 | Cmd1FDuplex) : (u8)(cmd1 & ~Cmd1FDuplex));
  if (rp->msg_enable & NETIF_MSG_LINK)
    netdev_info(dev, "force_media %d, carrier %d\n", (int)rp->mii.force_media, (int)netif_carrier_ok(dev));
}

void rhine_set_carrier(struct mii_interface *mii) {
  struct net_device *dev = mii->netdev;
  struct rhine_adapter *rp = rhine_of(dev);
  // rhine_check_media does not update the carrier when media is forced, so the carrier has to be
  // raised here or the interface could stay down.
  if (mii->force_media && !netif_carrier_ok(dev)) netif_carrier_on(dev);
  rhine_check_media(dev, 0);
  if (rp->msg_enable & NETIF_MSG_LINK)
    netdev_info(dev, "force_media %d, carrier %d\n", (int)mii->force_media, (int)netif_carrier_ok(dev));
}

// ---- shutdown and wake-on-LAN ------------------------------------------------------------------------

void rhine_shutdown_chip(struct rhine_adapter *rp, bool power_off) {
  struct net_device *dev = rp->netdev;
  if (!(rp->quirks & rqWOL)) return;
  // Wipes old wake settings and recorded events first, so that only the events chosen below are
  // armed.
  rhine_power_init(dev);
  if (rp->quirks & rq6patterns) rh_w8(rp, WOLcgClr, 0x04);
  unsigned long flags;
  local_irq_save(flags);
  u8 wolopts = rp->wolopts;
  local_irq_restore(flags);
  // The bits written to WOLcrSet match the status values rhine_power_init decodes: 0x20 for magic
  // packet, 0x10 for unicast, and 0xc0 for link up (0x40) together with link down (0x80).
  if (wolopts & WAKE_MAGIC) {
    rh_w8(rp, WOLcrSet, 0x20);
    rh_w8(rp, ConfigA, rh_r8(rp, ConfigA) | 0x03);
  }
  // Broadcast and multicast share one setting, so asking for either one arms the same bits.
  if (wolopts & (WAKE_BCAST | WAKE_MCAST)) rh_w8(rp, WOLcgSet, 0x30);
  if (wolopts & WAKE_PHY) rh_w8(rp, WOLcrSet, 0xc0);
  if (wolopts & WAKE_UCAST) rh_w8(rp, WOLcrSet, 0x10);
  if (wolopts) {
    rh_w8(rp, PwcfgSet, 0x01);
    rh_w8(rp, StickyHW, rh_r8(rp, StickyHW) | 0x04);
  }
  // The chip enters D3hot only for a real power-off and only if avoid_D3 is off. The register
  // writes must come before pci_set_power_state, because memory access stops working in D3hot.
  if (power_off && !rhine_avoid_D3) {
    rh_w8(rp, StickyHW, rh_r8(rp, StickyHW) | 0x03);
    struct pci_dev *pdev = to_pci_dev(rp->parent);
    pci_enable_wake(pdev, PCI_D3hot, true);
    pci_set_power_state(pdev, PCI_D3hot);
  }
}

static void rhine_shutdown(struct pci_dev *pdev) {
  struct net_device *dev = (struct net_device *)dev_get_drvdata(&pdev->dev);
  if (!dev) return;
  // On a reboot or halt power_off is false, so the wake events are armed but the chip stays in its
  // current power state.
  rhine_shutdown_chip(rhine_of(dev), system_state == SYSTEM_POWER_OFF);
}

// ---- ethtool and the MII ioctl -----------------------------------------------------------------------

static void rhine_get_drvinfo(struct net_device *dev, struct driver_info_record *info) {
  strscpy(info->driver, DRV_NAME, sizeof(info->driver));
  strscpy(info->bus_info, dev_name(rhine_of(dev)->parent), sizeof(info->bus_info));
}

static void rhine_get_wol(struct net_device *dev, struct wol_record *wol) {
  struct rhine_adapter *rp = rhine_of(dev);
  // Without rqWOL the record is left as the caller filled it.
  if (!(rp->quirks & rqWOL)) return;
  unsigned long flags;
  local_irq_save(flags);
  wol->supported = WAKE_PHY | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST | WAKE_MAGIC;
  wol->wolopts = rp->wolopts;
  local_irq_restore(flags);
}

static int rhine_set_wol(struct net_device *dev, const struct wol_record *wol) {
  struct rhine_adapter *rp = rhine_of(dev);
  u32 support = WAKE_PHY | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST | WAKE_MAGIC;
  if (!(rp->quirks & rqWOL)) return -EINVAL;
  // Refusing unknown bits here also means the narrowing to u8 below loses nothing. The chip is not
  // touched; rhine_shutdown_chip applies the choice later.
  if (wol->wolopts & ~support) return -EINVAL;
  unsigned long flags;
  local_irq_save(flags);
  rp->wolopts = (u8)wol->wolopts;
  local_irq_restore(flags);
  return 0;
}

static u32 rhine_get_msglevel(struct net_device *dev) { return rhine_of(dev)->msg_enable; }
static void rhine_set_msglevel(struct net_device *dev, u32 level) { rhine_of(dev)->msg_enable = level; }
static int rhine_nway_reset(struct net_device *dev) { return mii_nway_restart(&rhine_of(dev)->mii); }
static u32 rhine_get_link(struct net_device *dev) { return (u32)mii_link_ok(&rhine_of(dev)->mii); }

static int rhine_get_link_ksettings(struct net_device *dev, struct link_settings_record *cmd) {
  struct rhine_adapter *rp = rhine_of(dev);
  // Reading the settings takes several PHY accesses, and task_lock keeps them from interleaving
  // with the ioctl or with a change of settings.
  mutex_lock(&rp->task_lock);
  mii_ethtool_get_link_ksettings(&rp->mii, cmd);
  mutex_unlock(&rp->task_lock);
  return 0;
}

static int rhine_set_link_ksettings(struct net_device *dev, const struct link_settings_record *cmd) {
  struct rhine_adapter *rp = rhine_of(dev);
  mutex_lock(&rp->task_lock);
  int rc = mii_ethtool_set_link_ksettings(&rp->mii, cmd);
  // Runs even when the library returned an error, so the carrier and the MAC duplex bit follow
  // whatever state mii now holds.
  rhine_set_carrier(&rp->mii);
  mutex_unlock(&rp->task_lock);
  return rc;
}

const struct ethtool_ops rhine_ethtool_ops = {
    .get_drvinfo = rhine_get_drvinfo,
    .get_wol = rhine_get_wol,
    .set_wol = rhine_set_wol,
    .get_msglevel = rhine_get_msglevel,
    .set_msglevel = rhine_set_msglevel,
    .nway_reset = rhine_nway_reset,
    .get_link = rhine_get_link,
    .get_link_ksettings = rhine_get_link_ksettings,
    .set_link_ksettings = rhine_set_link_ksettings,
};

int rhine_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd) {
  struct rhine_adapter *rp = rhine_of(dev);
  // A stopped interface is refused before the PHY is touched.
  if (!netif_running(dev)) return -EINVAL;
  // The MII record sits in the request's union, as every MII ioctl caller lays it out.
  struct mii_ioctl_data *data = (struct mii_ioctl_data *)((u8 *)rq + 16);
  mutex_lock(&rp->task_lock);
  int rc = generic_mii_ioctl(&rp->mii, data, cmd, nullptr);
  rhine_set_carrier(&rp->mii);
  mutex_unlock(&rp->task_lock);
  return rc;
}

// ---- probe and remove --------------------------------------------------------------------------------

static void rhine_hw_init(struct net_device *dev) {
  struct rhine_adapter *rp = rhine_of(dev);
  // The reset comes first and the reload after it, so the station address that probe reads next is
  // the one from the EEPROM.
  rhine_chip_reset(dev);
  if (rp->quirks & rqRhineI) msleep(5);
  // Only devices on the PCI bus are reloaded.
  if (rp->parent && rp->parent->bus == &pci_bus_type) rhine_reload_eeprom(rp);
}

int rhine_init_one_pci(struct pci_dev *pdev, const struct pci_id_entry *) {
  unsigned int io_size = rhine_window_for(pdev->revision);
  int rc = pci_enable_device(pdev);
  if (rc) return rc;
  u32 quirks = rhine_quirks_for(pdev->revision);
  // Region 0 is the port window and region 1 the memory window; both must cover the registers used
  // for this revision.
  if (pci_resource_len(pdev, 0) < io_size || pci_resource_len(pdev, 1) < io_size) {
    dev_err(&pdev->dev, "Insufficient PCI resources, aborting\n");
    pci_disable_device(pdev);
    return -EIO;
  }
  pci_set_master(pdev);
  rc = pci_request_regions(pdev, DRV_NAME);
  if (rc) {
    pci_disable_device(pdev);
    return rc;
  }
  unsigned long pioaddr = (unsigned long)pci_resource_start(pdev, 0);
  void *port_io = ioport_map(pioaddr, io_size);
  void *ioaddr = pci_iomap(pdev, 1, io_size);
  struct net_device *dev = nullptr;
  struct rhine_adapter *rp;
  // A temporary adapter on the stack lets the register helpers run before the real one exists,
  // since that lives inside the net device allocated further down.
  struct rhine_adapter probe_view = {};
  // Either mapping may have failed, so this branch releases only what is non-null. The err_unmap
  // path assumes both succeeded.
  if (!ioaddr || !port_io) {
    dev_err(&pdev->dev, "ioremap failed for device %s, region 0x%X @ 0x%lX\n", pci_name(pdev), io_size,
            (unsigned long)pci_resource_start(pdev, 1));
    if (ioaddr) pci_iounmap(pdev, ioaddr);
    if (port_io) ioport_unmap(port_io);
    pci_release_regions(pdev);
    pci_disable_device(pdev);
    return -EIO;
  }
  // The MMIO enable and check need only the two windows and the quirks.
  probe_view.quirks = quirks;
  probe_view.mmio_base = ioaddr;
  probe_view.port_io = port_io;
  rhine_enable_mmio(&probe_view);
  rc = rhine_check_mmio(pdev, &probe_view);
  if (rc) goto err_unmap;
  rc = dma_set_mask(&pdev->dev, DMA_BIT_MASK(32));
  if (rc) {
    dev_err(&pdev->dev, "32-bit DMA addresses not supported by the card!?\n");
    goto err_unmap;
  }
  dev = alloc_etherdev_mqs(sizeof(struct rhine_adapter), 1, 1);
  if (!dev) {
    rc = -ENOMEM;
    goto err_unmap;
  }
  SET_NETDEV_DEV(dev, &pdev->dev);
  rp = rhine_of(dev);
  rp->netdev = dev;
  rp->parent = &pdev->dev;
  rp->quirks = quirks;
  rp->port_base = pioaddr;
  rp->port_io = port_io;
  rp->mmio_base = ioaddr;
  rp->irq = (int)pdev->irq;
  // Turns a level into a mask of that many low bits: debug=3 gives (1 << 3) - 1 = 7. Zero,
  // negative values and anything above 31 give 0, which also avoids an undefined shift.
  rp->msg_enable = debug >= 1 && debug <= 31 ? (1u << debug) - 1 : 0;
  {
    // The enclosing block holds the initialised locals, because C++ does not allow the earlier
    // jumps to err_unmap to skip over initialisations that are still in scope at the label.
    int phy_id = (quirks & rqIntPHY) ? 1 : 0;
    rhine_power_init(dev);
    rhine_hw_init(dev);
    for (unsigned int i = 0; i < ETH_ALEN; i++) dev->address[i] = rh_r8(rp, StationAddr + i);
    if (!is_valid_ether_addr(dev->address)) {
      netdev_err(dev, "Invalid MAC address: %pM\n", dev->address);
      get_random_bytes(dev->address, ETH_ALEN);
      // Clears the multicast bit and sets the locally administered bit, so a random first byte of
      // 0x35 becomes 0x34 and then 0x36. Without this the random address could be a multicast one,
      // which no interface may use as its own.
      dev->address[0] = (u8)((dev->address[0] & 0xfe) | 0x02);
      dev->addr_assign_type = NET_ADDR_RANDOM;
      netdev_info(dev, "Using random MAC address: %pM\n", dev->address);
    }
    memcpy(dev->permanent_addr, dev->address, ETH_ALEN);
    // Chips without an internal PHY report its address in this register. It must be read before
    // the first MDIO access, which overwrites the register.
    if (!phy_id) phy_id = rh_r8(rp, MIIPhyAddr);
    // The lock, work items, MII hooks and NAPI context are set up before register_netdev, because
    // the interface can be opened as soon as it is registered.
    mutex_init(&rp->task_lock);
    INIT_WORK(&rp->reset_task, rhine_reset_task);
    INIT_WORK(&rp->slow_event_task, rhine_slow_event_task);
    rp->mii.netdev = dev;
    rp->mii.read_register = rhine_mdio_read;
    rp->mii.write_register = rhine_mdio_write;
    rp->mii.phy_address_mask = 0x1f;
    rp->mii.register_mask = 0x1f;
    dev->driver_ops = &rhine_netdev_ops;
    dev->ethtool_ops = &rhine_ethtool_ops;
    dev->watchdog_timeo = TX_TIMEOUT_TICKS;
    netif_napi_add(dev, &rp->napi, rhine_napipoll, RHINE_WEIGHT);
    if (quirks & rqRhineI) dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM;
    if (quirks & rqMgmt)
      dev->features |= NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_CTAG_FILTER;
    dev->irq_line = (int)pdev->irq;
    rc = register_netdev(dev);
    // The adapter is freed together with dev, so err_unmap works from the local window pointers
    // and not from rp.
    if (rc) {
      netif_napi_del(&rp->napi);
      free_netdev(dev);
      goto err_unmap;
    }
    netdev_info(dev, "VIA %s at %p, %pM, IRQ %d\n", rhine_name_for(quirks), ioaddr, dev->address, rp->irq);
    dev_set_drvdata(&pdev->dev, dev);
    int mii_status = rhine_mdio_read(dev, phy_id, MII_BMSR);
    int mii_cmd = rhine_mdio_read(dev, phy_id, MII_BMCR) & ~0x0400;  // isolate off
    rhine_mdio_write(dev, phy_id, MII_BMCR, mii_cmd);
    // All ones or all zeros mean that no PHY answered. In that case the advertising value and the
    // carrier are left alone, and probe still succeeds.
    if (mii_status != 0xffff && mii_status != 0x0000) {
      rp->mii.advertising = rhine_mdio_read(dev, phy_id, MII_ADVERTISE);
      netdev_info(dev, "MII PHY found at address %d, status 0x%04x advertising %04x Link %04x\n", phy_id,
                  mii_status, rp->mii.advertising, rhine_mdio_read(dev, phy_id, MII_LPA));
      if (mii_status & BMSR_LSTATUS)
        netif_carrier_on(dev);
      else
        netif_carrier_off(dev);
    }
    rp->mii.phy_address = phy_id;
    if (rhine_avoid_D3 && (rp->msg_enable & NETIF_MSG_PROBE)) netdev_info(dev, "No D3 power state at shutdown\n");
  }
  return 0;

// Reached only with both windows mapped and the regions held; everything is released in the
// reverse order of probe.
err_unmap:
  pci_iounmap(pdev, ioaddr);
  ioport_unmap(port_io);
  pci_release_regions(pdev);
  pci_disable_device(pdev);
  return rc;
}

void rhine_remove_one_pci(struct pci_dev *pdev) {
  struct net_device *dev = (struct net_device *)dev_get_drvdata(&pdev->dev);
  if (!dev) return;
  struct rhine_adapter *rp = rhine_of(dev);
  // Unregistering comes first so that the stack has stopped using the device before its registers
  // are unmapped. free_netdev must follow the unmapping, since rp and its window pointers live in
  // the memory it frees.
  unregister_netdev(dev);
  netif_napi_del(&rp->napi);
  dev_set_drvdata(&pdev->dev, nullptr);
  pci_iounmap(pdev, rp->mmio_base);
  ioport_unmap(rp->port_io);
  pci_release_regions(pdev);
  free_netdev(dev);
  pci_disable_device(pdev);
}

// ---- the driver records ------------------------------------------------------------------------------

static const struct pci_id_entry rhine_pci_tbl[] = {
    {0x1106, 0x3043, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x1106, 0x3065, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x1106, 0x3106, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x1106, 0x3053, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

static struct pci_driver_record rhine_driver_pci = {
    .name = DRV_NAME,
    .id_table = rhine_pci_tbl,
    .probe = rhine_init_one_pci,
    .remove = rhine_remove_one_pci,
    .shutdown = rhine_shutdown,
};

// Firmware-described Rhine devices are matched but not driven: the probe refuses them.
static const u32 vt8500_quirks = rqWOL | rqForceReset | rq6patterns;  // 0x0043
static const struct of_compatible_id rhine_of_tbl[] = {{"via,vt8500-rhine", &vt8500_quirks}, {nullptr, nullptr}};

static int rhine_init_one_platform(struct platform_device *) { return -EINVAL; }

static int rhine_remove_one_platform(struct platform_device *pdev) {
  struct net_device *dev = (struct net_device *)platform_get_drvdata(pdev);
  if (!dev) return 0;
  struct rhine_adapter *rp = rhine_of(dev);
  unregister_netdev(dev);
  iounmap(rp->mmio_base);
  free_netdev(dev);
  return 0;
}

// The driver name and match table are filled in by rhine_init before registration.
static struct platform_driver rhine_driver_platform = {
    .probe = rhine_init_one_platform,
    .remove = rhine_remove_one_platform,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
    .id_table = nullptr,
    .no_deferral = false,
};

// Both strings of an entry must match, and one matching entry is enough.
static const struct dmi_system_id rhine_dmi_table[] = {
    {nullptr, "Award BIOS 6.00 PG", {DMI_MATCH(DMI_BIOS_VENDOR, "Award Software International, Inc."),
                         DMI_MATCH(DMI_BIOS_VERSION, "6.00 PG")}, nullptr},
    {nullptr, "Phoenix BIOS 6.00 PG", {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD"),
                      DMI_MATCH(DMI_BIOS_VERSION, "6.00 PG")}, nullptr},
    {},
};

static int __init rhine_init(void) {
  // Settled before the drivers are registered, because registration can probe devices at once and
  // probe looks at rhine_avoid_D3. A match overrides the parameter.
  if (dmi_check_system(rhine_dmi_table)) {
    rhine_avoid_D3 = true;
    printk(KERN_WARNING "via_rhine: Broken BIOS detected, avoid_D3 enabled\n");
  } else if (rhine_avoid_D3) {
    printk(KERN_INFO "via_rhine: avoid_D3 set\n");
  }
  int ret_pci = __pci_register_driver(&rhine_driver_pci, nullptr, "via_rhine");
  rhine_driver_platform.driver.name = DRV_NAME;
  rhine_driver_platform.driver.of_match_table = rhine_of_tbl;
  int ret_platform = platform_driver_register(&rhine_driver_platform);
  // One working registration is enough. If PCI succeeds and the platform driver fails, the result
  // is 0; if both fail, the PCI error is returned.
  if (ret_pci && ret_platform) return ret_pci;
  return 0;
}
device_initcall(rhine_init);
