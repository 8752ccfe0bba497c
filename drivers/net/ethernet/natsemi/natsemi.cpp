// The NatSemi DP8381x driver ("natsemi"): the serial EEPROM, the MII
// management line and the internal PHY, chip reset and engine stop, the
// PHY fix-ups, link supervision, then the PCI binding and probe, the
// parameters, the dspcfg_workaround attribute, the receive filter, the
// register initialisation, the counters, wake-on-LAN, the ethtool
// operations and the MII ioctls.  The rings and the frame path are in
// natsemi_rings.cpp.
#include "nolvo/bitrev.h"
#include "nolvo/kernel.h"
#include "nolvo/crc32.h"
#include "nolvo/delay.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/spinlock.h"
#include "nolvo/mii.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "natsemi.h"

#define MODULE_PARAM_PREFIX "natsemi."

using namespace natsemi;

namespace {
constexpr const char *DRV_NAME = "natsemi";
constexpr const char *DRV_VERSION = "2.1";
constexpr int MAX_UNITS = 8;

// A negative value selects NATSEMI_DEF_MSG; otherwise it is the number of low message bits the
// probe turns on.
int debug = -1;
int mtu;
// Only the starting value. The probe copies it into each card, and the sysfs attribute then
// changes that card's copy.
int dspcfg_workaround = 1;
// Both arrays are indexed by find_cnt, the order in which cards are probed. Cards from the ninth
// on get no per-card setting.
int options[MAX_UNITS];
int full_duplex[MAX_UNITS];
}  // namespace

int natsemi_rx_copybreak;

// Permission 0 keeps these parameters out of sysfs, so they are given at load time or on the
// command line.
module_param(debug, int, 0);
module_param(mtu, int, 0);
module_param_named(rx_copybreak, natsemi_rx_copybreak, int, 0);
module_param(dspcfg_workaround, int, 0);
module_param_array(options, int, nullptr, 0);
module_param_array(full_duplex, int, nullptr, 0);

namespace {
struct board_info {
  const char *name;
  int flags;
  int eeprom_size;
};
constexpr int NATSEMI_FLAG_IGNORE_PHY = 1;
// The last field of each natsemi_pci_tbl entry is an index into this array, so the two orders must
// stay in step. The sizes are in bytes: 24 makes natsemi_get_eeprom read 12 words.
const struct board_info natsemi_pci_info[] = {
    {"Aculab E1/T1 PMXc cPCI carrier card", NATSEMI_FLAG_IGNORE_PHY, 128},
    {"NatSemi DP8381[56]", 0, 24},
};
}  // namespace

#define NS_MSG(np, cls) ((np)->msg_enable & (cls))

// ---- the serial EEPROM -------------------------------------------------------------------------------

// Every read-back of the line register is only a delay.
static inline void eeprom_delay(void *ea) { (void)ioread32(ea); }

// Bit-bangs one 16-bit word out of the EEPROM. The first bit received lands in bit 0, so the
// result is in reversed bit order: natsemi_get_eeprom turns it round with bitrev16, while the
// probe picks the station address out of the words as they are. The lines are shared with the MII
// management functions, so the two must not interleave.
u16 natsemi_eeprom_read(void *addr, int location) {
  void *ee_addr = (u8 *)addr + EECtrl;
  u32 read_cmd = (u32)(location & 0x3f) | 0x180;
  u16 retval = 0;
  iowrite32(EE_ChipSelect, ee_addr);
  // Sends eleven bits, highest first. Location 6 makes the command 0x186, which goes out as
  // 00110000110. Each bit is put on the line with the clock low and then held while the clock
  // rises.
  for (int i = 10; i >= 0; i--) {
    u32 dataval = (read_cmd & (1u << i)) ? EE_Write : 0;
    iowrite32(EE_ChipSelect | dataval, ee_addr);
    eeprom_delay(ee_addr);
    iowrite32(EE_ChipSelect | EE_ShiftClk | dataval, ee_addr);
    eeprom_delay(ee_addr);
  }
  iowrite32(EE_ChipSelect, ee_addr);
  eeprom_delay(ee_addr);
  for (int i = 0; i < 16; i++) {
    iowrite32(EE_ChipSelect | EE_ShiftClk, ee_addr);
    eeprom_delay(ee_addr);
    // Sampled while the clock is high, before it is lowered for the next bit.
    if (ioread32(ee_addr) & EE_Read) retval = (u16)(retval | (1u << i));
    iowrite32(EE_ChipSelect, ee_addr);
    eeprom_delay(ee_addr);
  }
  iowrite32(EE_ChipSelect, ee_addr);
  // Dropping the chip select ends the command, so that the next call starts a fresh one.
  iowrite32(0, ee_addr);
  return retval;
}

// ---- the MII management line ---------------------------------------------------------------------------

static void mii_send_bits(void *ea, u32 data, int len) {
  // Highest bit first. The data is set up with the clock low and repeated with the clock high, so
  // it is stable across the rising edge. MII_Write stays set throughout, which keeps the line
  // driven from this side.
  for (int i = len - 1; i >= 0; i--) {
    u32 mdio_val = (data & (1u << i)) ? (MII_Write | MII_Data) : MII_Write;
    iowrite32(mdio_val, ea);
    eeprom_delay(ea);
    iowrite32(mdio_val | MII_ShiftClk, ea);
    eeprom_delay(ea);
  }
}

// Clocks out 32 ones, the preamble with which a management frame begins, so that a PHY can find
// the start of the frame.
static void mii_preamble(void *ea) {
  for (int i = 0; i < 32; i++) {
    iowrite32(MII_Write | MII_Data, ea);
    eeprom_delay(ea);
    iowrite32(MII_Write | MII_Data | MII_ShiftClk, ea);
    eeprom_delay(ea);
  }
}

// One clock pulse with MII_Write clear, which leaves the data line to the PHY. The register is
// read while the clock is high, and the caller picks MII_Data out of the result.
static u32 mii_clock_in(void *ea) {
  iowrite32(MII_ShiftClk, ea);
  u32 v = ioread32(ea);
  iowrite32(0, ea);
  eeprom_delay(ea);
  return v;
}

// Reads a register of a PHY on the management line. An absent PHY yields 0, not an error, which is
// why the scan in the probe treats a status of 0 as nobody there.
u16 natsemi_mdio_read(struct net_device *dev, int phy_id, int reg) {
  struct natsemi_private *np = ns_of(dev);
  void *ea = (u8 *)np->ioaddr + EECtrl;
  // The 14 bits are start 01, read 10, five bits of PHY address and five of register: PHY 1,
  // register 1 gives 0x1821. The turnaround that follows is clocked separately, because the line
  // changes direction there.
  u32 cmd = 0x1800u | ((u32)(phy_id & 0x1f) << 5) | (u32)(reg & 0x1f);
  mii_preamble(ea);
  mii_send_bits(ea, cmd, 14);
  iowrite32(0, ea);
  eeprom_delay(ea);
  // Turnaround: a PHY that is there drives the line low.
  if (mii_clock_in(ea) & MII_Data) return 0;
  u16 retval = 0;
  // The data comes highest bit first, so each new bit is shifted in from below. One more clock
  // after the loop ends the frame.
  for (int i = 0; i < 16; i++) retval = (u16)(retval << 1 | ((mii_clock_in(ea) & MII_Data) ? 1 : 0));
  (void)mii_clock_in(ea);
  return retval;
}

void natsemi_mdio_write(struct net_device *dev, int phy_id, int reg, u16 data) {
  struct natsemi_private *np = ns_of(dev);
  void *ea = (u8 *)np->ioaddr + EECtrl;
  // Here the whole frame fits in one word: start 01, write 01, PHY address at bit 23, register at
  // bit 18, turnaround 10, then the data. PHY 1, register 4, data 0x01e1 gives 0x509201e1.
  u32 cmd = 0x50020000u | ((u32)(phy_id & 0x1f) << 23) | ((u32)(reg & 0x1f) << 18) | data;
  mii_preamble(ea);
  mii_send_bits(ea, cmd, 32);
  iowrite32(0, ea);
  eeprom_delay(ea);
  (void)mii_clock_in(ea);
}

// The port decides the path. With PORT_TP the internal PHY's registers are mapped into the chip
// four bytes apart, so register 4 is at BasicControl + 0x10. Other ports go over the management
// line to phy_addr_external, which takes many slow register accesses.
u16 natsemi_phy_read(struct net_device *dev, int reg) {
  struct natsemi_private *np = ns_of(dev);
  if (dev->if_port == PORT_TP) return ns_r16(np, BasicControl + ((unsigned int)(reg & 0x1f) << 2));
  return natsemi_mdio_read(dev, np->phy_addr_external, reg);
}

void natsemi_phy_write(struct net_device *dev, int reg, u16 data) {
  struct natsemi_private *np = ns_of(dev);
  if (dev->if_port == PORT_TP)
    ns_w16(np, BasicControl + ((unsigned int)(reg & 0x1f) << 2), data);
  else
    natsemi_mdio_write(dev, np->phy_addr_external, reg, data);
}

// Keeps the internal PHY off the address being probed on the external line.
void natsemi_move_internal_phy(struct net_device *dev, int addr) {
  struct natsemi_private *np = ns_of(dev);
  int target = 31;
  if (target == addr) target--;
  if (target == np->phy_addr_external) target--;
  // The read-back that follows pushes a posted write out to the chip, so the delay starts only
  // once the new address has arrived.
  ns_w16(np, PHYADDR, (u16)target);
  (void)ns_r16(np, PHYADDR);
  __udelay(1);
}

// ---- chip reset and engine stop ------------------------------------------------------------------------

void natsemi_chip_reset(struct net_device *dev) {
  // Resets the chip while carrying over the settings that must survive: the bits in the three save
  // masks and six words of filter memory. They are read before the reset and written back after
  // it. dev->if_port must already be set, since it decides which transceiver is enabled
  // afterwards.
  struct natsemi_private *np = ns_of(dev);
  // Offsets in filter memory. 0x00a, 0x00c and 0x00e are the words that the wake-on-LAN functions
  // use for the password.
  static const u16 saved_words[6] = {0x000, 0x002, 0x004, 0x00a, 0x00c, 0x00e};
  u16 sopass_mac[6];
  u32 cfg = ns_r32(np, ChipConfig) & CFG_RESET_SAVE;
  u32 wcsr = ns_r32(np, WOLCmd) & WOL_RESET_SAVE;
  u32 rfcr = ns_r32(np, RxFilterAddr) & RFCR_RESET_SAVE;
  for (int i = 0; i < 6; i++) {
    ns_w32(np, RxFilterAddr, saved_words[i]);
    sopass_mac[i] = ns_r16(np, RxFilterData);
  }
  ns_w32(np, ChipCmd, ChipReset);
  int i;
  // Waits up to 400 * 5 = 2000 microseconds. On a timeout it only warns and goes on to restore the
  // settings.
  for (i = 0; i < 400; i++) {
    if (!(ns_r32(np, ChipCmd) & ChipReset)) break;
    __udelay(5);
  }
  if (i == 400)
    printk(KERN_WARNING "%s: reset did not complete in %d usec.\n", dev->name, i * 5);
  else if (NS_MSG(np, MSG_HW))
    printk(KERN_DEBUG "%s: reset completed in %d usec.\n", dev->name, i * 5);
  // Saved bits come from before the reset, the remaining ones from the chip's fresh state. The
  // transceiver bits are then forced to match if_port, whatever either source held.
  cfg |= ns_r32(np, ChipConfig) & ~CFG_RESET_SAVE;
  if (dev->if_port == PORT_TP)
    cfg &= ~(CfgExtPhy | CfgPhyDis);
  else
    cfg |= CfgExtPhy | CfgPhyDis;
  ns_w32(np, ChipConfig, cfg);
  wcsr |= ns_r32(np, WOLCmd) & ~WOL_RESET_SAVE;
  ns_w32(np, WOLCmd, wcsr);
  rfcr |= ns_r32(np, RxFilterAddr) & ~RFCR_RESET_SAVE;
  for (i = 0; i < 6; i++) {
    ns_w32(np, RxFilterAddr, saved_words[i]);
    ns_w32(np, RxFilterData, sopass_mac[i]);
  }
  // Written last: the loop above used this register as the address of the filter memory, so an
  // earlier value would have been overwritten.
  ns_w32(np, RxFilterAddr, rfcr);
}

// Asks both engines to stop and polls until neither reports being on, for at most 2000
// microseconds. It returns nothing, so a caller learns of a timeout only from the log.
void natsemi_stop_engines(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  ns_w32(np, ChipCmd, RxOff | TxOff);
  int i;
  for (i = 0; i < 400; i++) {
    if (!(ns_r32(np, ChipCmd) & (TxOn | RxOn))) break;
    __udelay(5);
  }
  if (i == 400)
    printk(KERN_WARNING "%s: Tx/Rx process did not stop in %d usec.\n", dev->name, i * 5);
  else if (NS_MSG(np, MSG_HW))
    printk(KERN_DEBUG "%s: Tx/Rx process stopped in %d usec.\n", dev->name, i * 5);
}

// ---- PHY fix-ups ---------------------------------------------------------------------------------------

u16 natsemi_read_dspcfg(struct natsemi_private *np) {
  // DSPCFG is reached through the page selected here. Page 0 has to be back before the function
  // returns, because the ordinary PHY accesses do not select a page themselves.
  ns_w16(np, PGSEL, 1);
  u16 v = ns_r16(np, DSPCFG);
  ns_w16(np, PGSEL, 0);
  return v;
}

// Brings the PHY into line with autoneg, advertising, speed and duplex, then tunes the internal
// PHY and enables its interrupt. It runs after each port switch, when settings change and at
// register initialisation, so it is written to be repeatable.
void natsemi_phy_fixup(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  u16 tmp = natsemi_phy_read(dev, MII_BMCR);
  if (np->autoneg == AUTONEG_ENABLE) {
    // Negotiation restarts only if it was off or the advertised abilities differ. A repeated call
    // with nothing changed writes back the control value it read and leaves an established link
    // alone.
    if (!(tmp & BMCR_ANENABLE) || np->advertising != natsemi_phy_read(dev, MII_ADVERTISE)) {
      natsemi_phy_write(dev, MII_ADVERTISE, np->advertising);
      tmp |= BMCR_ANENABLE | BMCR_ANRESTART;
    }
  } else {
    // The old speed and duplex bits go first; otherwise a change from 100 to 10 Mbit, or from full
    // to half duplex, would have no effect.
    tmp &= (u16)~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX);
    if (np->speed == SPEED_100) tmp |= BMCR_SPEED100;
    if (np->duplex == DUPLEX_FULL) tmp |= BMCR_FULLDPLX;
  }
  natsemi_phy_write(dev, MII_BMCR, tmp);
  (void)ns_r32(np, ChipConfig);
  __udelay(1);
  np->phy_id = (u32)natsemi_phy_read(dev, MII_PHYSID1) << 16 | natsemi_phy_read(dev, MII_PHYSID2);
  // An external PHY with this identifier selects its medium in register 0x15.
  if (np->phy_id == 0x0022561b) {
    u16 v = natsemi_phy_read(dev, 0x15);
    v &= (u16)~0x5;
    v |= dev->if_port == PORT_FIBRE ? 0x1 : 0x4;
    natsemi_phy_write(dev, 0x15, v);
  }
  // What follows uses the internal PHY's own registers, so it is skipped while an external one is
  // selected.
  if (ns_r32(np, ChipConfig) & CfgExtPhy) return;

  // The internal PHY's tuning, until DSPCFG holds what was written.
  int i;
  for (i = 0; i < 400; i++) {
    ns_w16(np, PGSEL, 1);
    ns_w16(np, PMDCSR, PMDCSR_VAL);
    ns_w16(np, TSTDAT, 0);
    // Revisions up to SRR_DP83815_C get a fixed value; later ones keep what the register holds and
    // add the lock bit. np->dspcfg remembers the value, which the check at the end of the loop
    // compares with the register.
    np->dspcfg = np->srr <= SRR_DP83815_C ? DSPCFG_VAL_OLD : (u16)(ns_r16(np, DSPCFG) | DSPCFG_LOCK);
    ns_w16(np, DSPCFG, np->dspcfg);
    ns_w16(np, SDCFG, SDCFG_VAL);
    ns_w16(np, PGSEL, 0);
    (void)ns_r32(np, ChipConfig);
    __udelay(10);
    // Read back through a fresh page selection. Up to 400 tries are made, each with a 10
    // microsecond delay, so success on the first one is reported as 10 usec. After the last
    // failure the function still goes on to enable the PHY interrupt.
    if (natsemi_read_dspcfg(np) == np->dspcfg) break;
  }
  if (NS_MSG(np, MSG_LINK)) {
    if (i == 400)
      printk(KERN_INFO "%s: DSPCFG mismatch after retrying for %d usec.\n", dev->name, i * 10);
    else
      printk(KERN_INFO "%s: DSPCFG accepted after %d usec.\n", dev->name, (i + 1) * 10);
  }
  (void)ns_r16(np, MICRStatus);
  ns_w16(np, PhyCtrl, PhyIntrEnable);
}

// Runs when the link comes up. It applies only to the internal PHY at 100 Mbit on revisions below
// SRR_DP83816_A5, and natsemi_cable_unfix reverses the coefficient setting when the link goes
// down.
static void natsemi_cable_fixup(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  if (dev->if_port != PORT_TP || np->srr > SRR_DP83816_A5 - 1 || !(ns_r32(np, ChipConfig) & CfgSpeed100)) return;
  ns_w16(np, PGSEL, 1);
  u16 data = ns_r16(np, TSTDAT) & 0xff;
  // Readings from 0x80 to 0xd7 are left alone. 0x7f lacks bit 7 and 0xd8 reaches the upper limit,
  // so both get the fixed values.
  if (!(data & 0x80) || data >= 0xd8) {
    ns_w16(np, TSTDAT, TSTDAT_FIXED);
    // np->dspcfg is updated along with the register, so the remembered value still matches what
    // the chip holds.
    np->dspcfg = (u16)(ns_r16(np, DSPCFG) | DSPCFG_COEF);
    ns_w16(np, DSPCFG, np->dspcfg);
  }
  ns_w16(np, PGSEL, 0);
}

// Whatever the speed the link went down from.
static void natsemi_cable_unfix(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  if (dev->if_port != PORT_TP || np->srr > SRR_DP83816_A5 - 1) return;
  ns_w16(np, PGSEL, 1);
  // Clears just the coefficient bit and keeps the rest of DSPCFG, again recording the result in
  // np->dspcfg.
  np->dspcfg = (u16)(ns_r16(np, DSPCFG) & ~DSPCFG_COEF);
  ns_w16(np, DSPCFG, np->dspcfg);
  ns_w16(np, PGSEL, 0);
}

// ---- ports ---------------------------------------------------------------------------------------------

int natsemi_use_external_port(struct net_device *dev) {
  // Returns 1 if it had to switch and 0 if the external port was already selected. The probe uses
  // the answer to put the internal port back after its scan.
  struct natsemi_private *np = ns_of(dev);
  u32 cfg = ns_r32(np, ChipConfig);
  if (cfg & CfgExtPhy) return 0;
  if (NS_MSG(np, MSG_LINK)) printk(KERN_INFO "%s: switching to external transceiver.\n", dev->name);
  ns_w32(np, ChipConfig, cfg | CfgExtPhy | CfgPhyDis);
  (void)ns_r32(np, ChipConfig);
  __udelay(1);
  // The internal PHY has to leave the external address before natsemi_phy_fixup talks to that
  // address, or both could answer on the line.
  natsemi_move_internal_phy(dev, np->phy_addr_external);
  __udelay(1);
  natsemi_phy_fixup(dev);
  return 1;
}

void natsemi_use_internal_port(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  u32 cfg = ns_r32(np, ChipConfig);
  if (!(cfg & CfgExtPhy)) return;
  if (NS_MSG(np, MSG_LINK)) printk(KERN_INFO "%s: switching to internal transceiver.\n", dev->name);
  ns_w32(np, ChipConfig, cfg & ~(CfgExtPhy | CfgPhyDis));
  (void)ns_r32(np, ChipConfig);
  __udelay(1);
  // The reset bit clears itself when the PHY is done, which the loop awaits for up to 4000
  // microseconds. A PHY reset returns its registers to their defaults, so natsemi_phy_fixup has to
  // follow and not precede it.
  ns_w16(np, BasicControl, (u16)(ns_r16(np, BasicControl) | BMCR_RESET));
  (void)ns_r32(np, ChipConfig);
  __udelay(10);
  int i;
  for (i = 0; i < 400; i++) {
    if (!(ns_r16(np, BasicControl) & BMCR_RESET)) break;
    __udelay(10);
  }
  if (i == 400 && NS_MSG(np, MSG_LINK))
    printk(KERN_INFO "%s: phy reset did not complete in %d usec.\n", dev->name, i * 10);
  natsemi_phy_fixup(dev);
}

// ---- link supervision ------------------------------------------------------------------------------------

// Called with `lock` held.
void natsemi_check_link(struct net_device *dev) {
  // Brings the carrier state and the MACs' duplex bits into line with the PHY. With ignore_phy set
  // the PHY is not read at all: the carrier is left alone and np->duplex decides.
  struct natsemi_private *np = ns_of(dev);
  int duplex = np->duplex;
  if (!np->ignore_phy) {
    (void)natsemi_phy_read(dev, MII_BMSR);
    // The link bit in BMSR latches low, so the first read returns any past loss and this second
    // one the present state.
    u16 bmsr = natsemi_phy_read(dev, MII_BMSR);
    if (!(bmsr & BMSR_LSTATUS)) {
      if (netif_carrier_ok(dev)) {
        if (NS_MSG(np, MSG_LINK)) printk(KERN_NOTICE "%s: link down.\n", dev->name);
        netif_carrier_off(dev);
        natsemi_cable_unfix(dev);
      }
      // Without a link there is no duplex to derive, so the MAC configuration stays as it was.
      return;
    }
    if (!netif_carrier_ok(dev)) {
      if (NS_MSG(np, MSG_LINK)) printk(KERN_NOTICE "%s: link up.\n", dev->name);
      netif_carrier_on(dev);
      natsemi_cable_fixup(dev);
    }
    // A duplex forced to full by option or module parameter wins over whatever was negotiated.
    duplex = (int)np->full_duplex;
    if (!duplex) {
      if (bmsr & BMSR_ANEGCOMPLETE) {
        // Tested in order of priority among the abilities both ends share. With 0x01e1 advertised
        // and 0x00e1 from the partner, 100 half is found before 10 full, so the result is half
        // duplex. If no test matches, duplex stays 0.
        u16 r = np->advertising & natsemi_phy_read(dev, MII_LPA);
        if (r & LPA_100FULL)
          duplex = 1;
        else if (r & (LPA_100BASE4 | LPA_100HALF))
          duplex = 0;
        else if (r & LPA_10FULL)
          duplex = 1;
      } else if (natsemi_phy_read(dev, MII_BMCR) & BMCR_FULLDPLX) {
        duplex = 1;
      }
    }
  }
  // RxAcceptTx in rx_config doubles as the record of the current duplex, so the two configuration
  // registers are rewritten only when it changes.
  if (duplex != ((np->rx_config & RxAcceptTx) ? 1 : 0)) {
    if (NS_MSG(np, MSG_LINK))
      printk(KERN_INFO "%s: Setting %s-duplex based on negotiated link capability.\n", dev->name,
             duplex ? "full" : "half");
    if (duplex) {
      np->rx_config |= RxAcceptTx;
      np->tx_config |= TxCarrierIgn | TxHeartIgn;
    } else {
      np->rx_config &= ~RxAcceptTx;
      np->tx_config &= ~(TxCarrierIgn | TxHeartIgn);
    }
    ns_w32(np, TxConfig, np->tx_config);
    ns_w32(np, RxConfig, np->rx_config);
  }
}

// ---- the receive filter ----------------------------------------------------------------------------------

// Called with `lock` held.
void natsemi_write_rx_filter(struct net_device *dev) {
  // Picks one of three modes: everything, all multicast, or a hash of the multicast list.
  // np->cur_rx_mode records the mode that was written.
  struct natsemi_private *np = ns_of(dev);
  u32 rx_mode;
  if (dev->flags & IFF_PROMISC) {
    rx_mode = RxFilterEnable | AcceptBroadcast | AcceptAllMulticast | AcceptAllPhys | AcceptMyPhys;
  } else if (netdev_mc_count(dev) > (int)MULTICAST_LIMIT || (dev->flags & IFF_ALLMULTI)) {
    rx_mode = RxFilterEnable | AcceptBroadcast | AcceptAllMulticast | AcceptMyPhys;
  } else {
    u8 mc_filter[64] = {};
    struct hw_addr_entry *ha;
    netdev_hw_addr_list_for_each(ha, &dev->mc) {
      // The top nine bits of the bit-reversed CRC choose one of 512 table bits. A hash of 0x1a5
      // sets bit 5 of byte 0x34, which is written as part of the word at filter address 0x234.
      // Addresses that share a bit are let through together.
      unsigned int b = (bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN)) >> 23) & 0x1ff;
      mc_filter[b >> 3] = (u8)(mc_filter[b >> 3] | (1u << (b & 7)));
    }
    for (unsigned int i = 0; i < 64; i += 2) {
      ns_w32(np, RxFilterAddr, 0x200 + i);
      // The table is written 16 bits at a time, with the even byte in the low half.
      ns_w32(np, RxFilterData, (u32)mc_filter[i] | (u32)mc_filter[i + 1] << 8);
    }
    rx_mode = RxFilterEnable | AcceptBroadcast | MulticastHashEnable | AcceptMyPhys;
  }
  // Must come after the table, because RxFilterAddr serves both as the memory address and as the
  // mode register.
  ns_w32(np, RxFilterAddr, rx_mode);
  np->cur_rx_mode = rx_mode;
}

void natsemi_set_rx_mode(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  // While hands_off is set the registers are not touched, so the new list takes effect when the
  // filter is next written.
  if (!np->hands_off) natsemi_write_rx_filter(dev);
  spin_unlock_irqrestore(&np->lock, flags);
}

// ---- register initialisation and counters -----------------------------------------------------------------

// Called with `lock` held.
void natsemi_init_registers(struct net_device *dev) {
  // Programs the chip from the driver's state, in an order that matters: PHY first, then rings and
  // configuration, link and filter, interrupts, and the engines near the end, when all they use is
  // in place.
  struct natsemi_private *np = ns_of(dev);
  natsemi_phy_fixup(dev);
  (void)ns_r32(np, IntrStatus);
  ns_w32(np, RxRingPtr, np->ring_dma);
  // Both rings share one DMA block, with the transmit ring TX_RING_OFFSET bytes into it.
  ns_w32(np, TxRingPtr, np->ring_dma + TX_RING_OFFSET);
  np->tx_config = TX_CONFIG_INIT;
  ns_w32(np, TxConfig, np->tx_config);
  np->rx_config = RX_CONFIG_INIT;
  // A buffer of 1519 bytes or more is larger than a full standard frame of 1518 with its checksum,
  // so long frames are accepted only then.
  if (np->rx_buf_size >= 1519) np->rx_config |= RxAcceptLong;
  ns_w32(np, RxConfig, np->rx_config);
  // The value as found is kept in saved_clkrun, and wake-up signalling is turned off while the
  // chip is in use.
  np->saved_clkrun = ns_r32(np, ClkRun);
  ns_w32(np, ClkRun, np->saved_clkrun & ~PMEEnable);
  if ((np->saved_clkrun & PMEStatus) && NS_MSG(np, MSG_WOL))
    printk(KERN_NOTICE "%s: Wake-up event %#08x\n", dev->name, ns_r32(np, WOLCmd));
  // Has to follow the two assignments above, since it edits tx_config and rx_config and would
  // otherwise have its duplex bits overwritten.
  natsemi_check_link(dev);
  natsemi_write_rx_filter(dev);
  ns_w32(np, IntrMask, DEFAULT_INTR);
  ns_w32(np, IntrEnable, 1);
  (void)ns_r32(np, IntrEnable);
  ns_w32(np, ChipCmd, RxOn | TxOn);
  ns_w32(np, StatsCtrl, StatsClear);
}

void natsemi_fold_counters(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  // Added to the running totals, not stored, so the statistics survive each reading of the chip's
  // registers.
  dev->legacy_stats.rx_crc_errors += ns_r32(np, RxPktErrs);
  dev->legacy_stats.rx_missed_errors += ns_r32(np, RxMissed);
}

struct net_device_stats *natsemi_get_stats(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  // If the interface is down or the registers are off limits, the totals gathered so far are
  // returned without a new reading.
  if (netif_running(dev) && !np->hands_off) natsemi_fold_counters(dev);
  spin_unlock_irqrestore(&np->lock, flags);
  return &dev->legacy_stats;
}

// ---- wake-on-LAN ---------------------------------------------------------------------------------------

static u32 natsemi_wol_supported(struct natsemi_private *np) {
  u32 s = WAKE_PHY | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST | WAKE_ARP | WAKE_MAGIC;
  if (np->srr >= SRR_DP83815_D) s |= WAKE_MAGICSECURE;
  return s;
}

// Pairs each chip bit with its ethtool flag. One table serves both directions, so reading and
// setting cannot disagree about a flag.
static const struct {
  u32 chip, wake;
} wol_map[] = {{WakePhy, WAKE_PHY},   {WakeUnicast, WAKE_UCAST}, {WakeMulticast, WAKE_MCAST},
               {WakeBroadcast, WAKE_BCAST}, {WakeArp, WAKE_ARP}, {WakeMagic, WAKE_MAGIC},
               {WakeMagicSecure, WAKE_MAGICSECURE}};

static void natsemi_get_wol(struct net_device *dev, struct wol_record *wol) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  wol->supported = natsemi_wol_supported(np);
  u32 regval = ns_r32(np, WOLCmd);
  wol->wolopts = 0;
  for (const auto &w : wol_map)
    if (regval & w.chip) wol->wolopts |= w.wake;
  memset(wol->sopass, 0, sizeof(wol->sopass));
  if (np->srr > SRR_DP83815_D - 1) {
    // Only the address field is replaced in the loop below. The mode bits stay set, and the last
    // write takes the address back to 0.
    u32 addr = ns_r32(np, RxFilterAddr) & ~RFCR_ADDR_MASK;
    for (int i = 0; i < 3; i++) {
      ns_w32(np, RxFilterAddr, addr | (0x00a + 2 * (u32)i));
      u16 v = ns_r16(np, RxFilterData);
      // Each word carries two password bytes, the lower one first: 0x2211 yields 0x11, then 0x22.
      wol->sopass[2 * i] = (u8)v;
      wol->sopass[2 * i + 1] = (u8)(v >> 8);
    }
    ns_w32(np, RxFilterAddr, addr);
  }
  spin_unlock_irqrestore(&np->lock, flags);
}

static int natsemi_set_wol(struct net_device *dev, const struct wol_record *wol) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  // Begins with the wake options cleared, so the request replaces the earlier choice and does not
  // add to it.
  u32 data = ns_r32(np, WOLCmd) & ~WakeOptsSummary;
  for (const auto &w : wol_map) {
    // On revisions without the secure option the flag is skipped silently, and the call still
    // returns 0.
    if (w.chip == WakeMagicSecure && np->srr <= SRR_DP83815_D - 1) continue;
    if (wol->wolopts & w.wake) data |= w.chip;
  }
  ns_w32(np, WOLCmd, data);
  if (np->srr > SRR_DP83815_D - 1) {
    // The password words are written with the filter off.
    u32 addr = ns_r32(np, RxFilterAddr) & 0x7ffffc00u;
    ns_w32(np, RxFilterAddr, addr);
    for (int i = 0; i < 3; i++) {
      ns_w32(np, RxFilterAddr, addr | (0x00a + 2 * (u32)i));
      ns_w32(np, RxFilterData, (u32)wol->sopass[2 * i] | (u32)wol->sopass[2 * i + 1] << 8);
    }
    ns_w32(np, RxFilterAddr, addr | RxFilterEnable);
  }
  spin_unlock_irqrestore(&np->lock, flags);
  return 0;
}

// ---- ethtool ---------------------------------------------------------------------------------------------

static void natsemi_get_drvinfo(struct net_device *dev, struct driver_info_record *info) {
  struct natsemi_private *np = ns_of(dev);
  strscpy(info->driver, DRV_NAME, sizeof(info->driver));
  strscpy(info->version, DRV_VERSION, sizeof(info->version));
  strscpy(info->bus_info, pci_name(np->pci_dev), sizeof(info->bus_info));
}

static int natsemi_get_regs_len(struct net_device *) { return (int)REGS_LEN; }

// Fills 76 words, so buf must hold 304 bytes: 32 chip registers, 32 PHY registers, 4 from page 1
// and 8 filter words. The order is what a reader of the dump relies on, so entries should not
// move.
static void natsemi_get_regs(struct net_device *dev, struct regs_record *regs, void *buf) {
  struct natsemi_private *np = ns_of(dev);
  u32 *rbuf = (u32 *)buf;
  regs->version = 1;
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  int j = 0;
  for (unsigned int i = 0; i < 0x80; i += 4) rbuf[j++] = ns_r32(np, i);
  for (int i = 0; i < 32; i++) rbuf[j++] = natsemi_phy_read(dev, i);
  ns_w16(np, PGSEL, 1);
  rbuf[j++] = ns_r16(np, PMDCSR);
  rbuf[j++] = ns_r16(np, TSTDAT);
  rbuf[j++] = ns_r16(np, DSPCFG);
  rbuf[j++] = ns_r16(np, SDCFG);
  ns_w16(np, PGSEL, 0);
  // Saved because the loop overwrites the mode with addresses; it is written back before the lock
  // is released.
  u32 rfcr = ns_r32(np, RxFilterAddr);
  for (u32 i = 0; i < 0x10; i += 2) {
    ns_w32(np, RxFilterAddr, i);
    rbuf[j++] = ns_r16(np, RxFilterData);
  }
  ns_w32(np, RxFilterAddr, rfcr);
  spin_unlock_irqrestore(&np->lock, flags);
  // Words 4 and 5 are the registers at 0x10 and 0x14. A bit set in both is reported, since the
  // dump has just read it outside the interrupt path.
  if (rbuf[4] & rbuf[5])
    printk(KERN_WARNING "%s: shoot, we dropped an interrupt (%#08x)\n", dev->name, rbuf[4] & rbuf[5]);
}

static u32 natsemi_get_msglevel(struct net_device *dev) { return ns_of(dev)->msg_enable; }
static void natsemi_set_msglevel(struct net_device *dev, u32 v) { ns_of(dev)->msg_enable = v; }

// The PHY accesses below take `lock`: on an external port they are
// sequences on the line the EEPROM shares, which link supervision (the
// media timer, the poll) must not cut into.
static int natsemi_nway_reset(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  spin_guard_irqsave guard(&np->lock);
  u16 r = natsemi_phy_read(dev, MII_BMCR);
  // There is nothing to restart when negotiation is off, so the request is refused and the PHY
  // left untouched.
  if (!(r & BMCR_ANENABLE)) return -EINVAL;
  natsemi_phy_write(dev, MII_BMCR, (u16)(r | BMCR_ANRESTART));
  return 0;
}

static u32 natsemi_get_link(struct net_device *dev) {
  struct natsemi_private *np = ns_of(dev);
  spin_guard_irqsave guard(&np->lock);
  (void)natsemi_phy_read(dev, MII_BMSR);
  // As in natsemi_check_link, the read before this one only clears the latched link bit.
  return (natsemi_phy_read(dev, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}

static int natsemi_get_eeprom_len(struct net_device *dev) { return ns_of(dev)->eeprom_size; }

static int natsemi_get_eeprom(struct net_device *dev, struct eeprom_record *ee, u8 *data) {
  struct natsemi_private *np = ns_of(dev);
  ee->magic = 0x20100b;  // vendor 0x100b, device 0x0020
  u8 *eebuf = (u8 *)kmalloc((size_t)np->eeprom_size, GFP_KERNEL);
  if (!eebuf) return -ENOMEM;
  unsigned long flags;
  local_irq_save(flags);
  for (int i = 0; i < np->eeprom_size / 2; i++) {
    // The first bit from the EEPROM arrives in bit 0 and belongs in bit 15. A raw word of 0x0001
    // becomes 0x8000, stored as the bytes 0x00 and 0x80.
    u16 w = bitrev16(natsemi_eeprom_read(np->ioaddr, i));
    eebuf[2 * i] = (u8)w;
    eebuf[2 * i + 1] = (u8)(w >> 8);
  }
  local_irq_restore(flags);
  // The ethtool layer bounds the range by the length; checked again here.
  if (ee->offset <= (u32)np->eeprom_size && ee->len <= (u32)np->eeprom_size - ee->offset)
    memcpy(data, eebuf + ee->offset, ee->len);
  kfree(eebuf);
  return 0;
}

// Moves the four speed bits of the PHY register to bits 0 to 3 of ethtool's old mask, so 0x01e1
// gives 0xf.
static u32 natsemi_adv_to_legacy(u16 adv) {
  u32 r = 0;
  if (adv & ADVERTISE_10HALF) r |= 0x1;
  if (adv & ADVERTISE_10FULL) r |= 0x2;
  if (adv & ADVERTISE_100HALF) r |= 0x4;
  if (adv & ADVERTISE_100FULL) r |= 0x8;
  return r;
}

// Starts from the stored settings, which are the answer for a forced link, and replaces speed and
// duplex if negotiation is on.
static int natsemi_get_link_ksettings(struct net_device *dev, struct link_settings_record *ecmd) {
  struct natsemi_private *np = ns_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  ecmd->base.port = dev->if_port;
  ecmd->base.speed = np->speed;
  ecmd->base.duplex = np->duplex;
  ecmd->base.autoneg = np->autoneg;
  ecmd->base.phy_address = (u8)np->phy_addr_external;
  // 10/100 half and full, autonegotiation, TP, MII and fibre.
  u32 supported = 0x6cf;
  u32 advertising = natsemi_adv_to_legacy(np->advertising);
  if (ecmd->base.port == PORT_MII)
    advertising |= 1u << LINK_MODE_MII;
  else if (ecmd->base.port == PORT_FIBRE)
    advertising |= 1u << 10;
  else
    advertising |= 1u << LINK_MODE_TP;
  if (np->autoneg == AUTONEG_ENABLE) {
    advertising |= 1u << LINK_MODE_Autoneg;
    // What both ends advertise, worked out anew on each call; the stored np->speed and np->duplex
    // are not changed.
    u16 r = np->advertising & natsemi_phy_read(dev, MII_LPA);
    if (r & LPA_100FULL) {
      ecmd->base.speed = SPEED_100;
      ecmd->base.duplex = DUPLEX_FULL;
    } else if (r & ADVERTISE_100BASE4) {
      ecmd->base.speed = SPEED_10;
      ecmd->base.duplex = DUPLEX_HALF;
    } else if (r & LPA_100HALF) {
      ecmd->base.speed = SPEED_100;
      ecmd->base.duplex = DUPLEX_HALF;
    } else if (r & LPA_10FULL) {
      ecmd->base.speed = SPEED_10;
      ecmd->base.duplex = DUPLEX_FULL;
    } else {
      // Also the result when the partner has reported no abilities.
      ecmd->base.speed = SPEED_10;
      ecmd->base.duplex = DUPLEX_HALF;
    }
  }
  spin_unlock_irqrestore(&np->lock, flags);
  ethtool_convert_legacy_u32_to_link_mode(ecmd->link_modes.supported, supported);
  ethtool_convert_legacy_u32_to_link_mode(ecmd->link_modes.advertising, advertising);
  return 0;
}

// The request is checked in full before the lock is taken, so a refused one changes nothing. After
// that the settings are stored, the port is switched, and PHY and MAC are updated under one hold
// of the lock.
static int natsemi_set_link_ksettings(struct net_device *dev, const struct link_settings_record *ecmd) {
  struct natsemi_private *np = ns_of(dev);
  u32 advertising;
  ethtool_convert_link_mode_to_legacy_u32(&advertising, ecmd->link_modes.advertising);
  u8 port = ecmd->base.port;
  if (port != PORT_TP && port != PORT_MII && port != PORT_FIBRE) return -EINVAL;
  if (ecmd->base.autoneg == AUTONEG_ENABLE) {
    // At least one of the four 10/100 modes must be offered, or there would be nothing to
    // negotiate.
    if (!(advertising & 0xf)) return -EINVAL;
  } else if (ecmd->base.autoneg == AUTONEG_DISABLE) {
    if (ecmd->base.speed != SPEED_10 && ecmd->base.speed != SPEED_100) return -EINVAL;
    if (ecmd->base.duplex != DUPLEX_HALF && ecmd->base.duplex != DUPLEX_FULL) return -EINVAL;
  } else {
    return -EINVAL;
  }
  // A board that ignores the PHY keeps its forced external port.
  if (np->ignore_phy && (ecmd->base.autoneg == AUTONEG_ENABLE || port == PORT_TP)) return -EINVAL;

  unsigned long flags;
  spin_lock_irqsave(&np->lock, flags);
  dev->if_port = port;
  np->autoneg = ecmd->base.autoneg;
  np->phy_addr_external = ecmd->base.phy_address & 0x1f;
  if (np->autoneg == AUTONEG_ENABLE) {
    // Clears only the speed bits, so other bits of the advertisement, such as the selector, are
    // kept.
    np->advertising &= (u16)~(ADVERTISE_ALL | ADVERTISE_100BASE4);
    if (advertising & 0x1) np->advertising |= ADVERTISE_10HALF;
    if (advertising & 0x2) np->advertising |= ADVERTISE_10FULL;
    if (advertising & 0x4) np->advertising |= ADVERTISE_100HALF;
    if (advertising & 0x8) np->advertising |= ADVERTISE_100FULL;
  } else {
    np->speed = (u16)ecmd->base.speed;
    np->duplex = ecmd->base.duplex;
    // Otherwise natsemi_check_link would go on honouring an earlier full-duplex override.
    if (np->duplex == DUPLEX_HALF) np->full_duplex = 0;
  }
  if (dev->if_port == PORT_TP)
    natsemi_use_internal_port(dev);
  else
    natsemi_use_external_port(dev);
  // The port functions return early if the port is already selected, so the new settings are
  // applied here. After a real switch this is a second, harmless pass.
  natsemi_phy_fixup(dev);
  natsemi_check_link(dev);
  spin_unlock_irqrestore(&np->lock, flags);
  return 0;
}

const struct ethtool_ops natsemi_ethtool_ops = {
    .get_drvinfo = natsemi_get_drvinfo,
    .get_regs_len = natsemi_get_regs_len,
    .get_regs = natsemi_get_regs,
    .get_wol = natsemi_get_wol,
    .set_wol = natsemi_set_wol,
    .get_msglevel = natsemi_get_msglevel,
    .set_msglevel = natsemi_set_msglevel,
    .nway_reset = natsemi_nway_reset,
    .get_link = natsemi_get_link,
    .get_eeprom_len = natsemi_get_eeprom_len,
    .get_eeprom = natsemi_get_eeprom,
    .get_link_ksettings = natsemi_get_link_ksettings,
    .set_link_ksettings = natsemi_set_link_ksettings,
};

// ---- MII ioctls ----------------------------------------------------------------------------------------

int natsemi_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd) {
  struct natsemi_private *np = ns_of(dev);
  // The MII record sits in the request's union, as every MII ioctl caller lays it out.
  struct mii_ioctl_data *data = (struct mii_ioctl_data *)((u8 *)rq + 16);
  // Under `lock`, as the ethtool PHY accesses above.
  spin_guard_irqsave guard(&np->lock);
  switch (cmd) {
    case SIOCGMIIPHY:
      // Reports the PHY address and then falls through, so this request also returns the register
      // the caller named.
      data->phy_id = (u16)np->phy_addr_external;
      [[fallthrough]];
    case SIOCGMIIREG:
      if (dev->if_port == PORT_TP) {
        // With the internal PHY only its own address answers; other addresses read as 0.
        data->val_out = (data->phy_id & 0x1f) == np->phy_addr_external ? natsemi_phy_read(dev, data->reg_num & 0x1f) : 0;
      } else {
        // On an external port any address may be asked for, so the internal PHY is moved first to
        // keep it from answering in place of the one requested.
        natsemi_move_internal_phy(dev, data->phy_id & 0x1f);
        data->val_out = natsemi_mdio_read(dev, data->phy_id & 0x1f, data->reg_num & 0x1f);
      }
      return 0;
    case SIOCSMIIREG: {
      bool ours = (data->phy_id & 0x1f) == np->phy_addr_external;
      if (dev->if_port == PORT_TP) {
        if (ours) {
          // A write to the advertisement is remembered too. Without that, natsemi_phy_fixup would
          // see a difference from np->advertising and overwrite the caller's value.
          if ((data->reg_num & 0x1f) == MII_ADVERTISE) np->advertising = data->val_in;
          natsemi_phy_write(dev, data->reg_num & 0x1f, data->val_in);
        }
      } else {
        if (ours && (data->reg_num & 0x1f) == MII_ADVERTISE) np->advertising = data->val_in;
        natsemi_move_internal_phy(dev, data->phy_id & 0x1f);
        natsemi_mdio_write(dev, data->phy_id & 0x1f, data->reg_num & 0x1f, data->val_in);
      }
      return 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}

// ---- the dspcfg_workaround attribute ------------------------------------------------------------------------

static ssize_t dspcfg_workaround_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = (struct net_device *)dev_get_drvdata(d);
  return sprintf(buf, "%s\n", ns_of(dev)->dspcfg_workaround ? "on" : "off");
}

static ssize_t dspcfg_workaround_store(struct device *d, struct device_attribute_file *, const char *buf,
                                       size_t count) {
  // The driver data is the net_device stored by the probe, so the attribute must not outlive it.
  struct net_device *dev = (struct net_device *)dev_get_drvdata(d);
  struct natsemi_private *np = ns_of(dev);
  int value = -1;
  // Compared over the text without its trailing newline.
  size_t n = count ? count - 1 : 0;
  if ((n == 2 && !strncmp("on", buf, 2)) || (n == 1 && !strncmp("1", buf, 1)))
    value = 1;
  else if ((n == 3 && !strncmp("off", buf, 3)) || (n == 1 && !strncmp("0", buf, 1)))
    value = 0;
  // For "on" and a newline, count is 3 and n is 2. Unrecognised text leaves value at -1 and the
  // setting unchanged, and the input still counts as consumed.
  if (value >= 0) {
    unsigned long flags;
    spin_lock_irqsave(&np->lock, flags);
    np->dspcfg_workaround = value;
    spin_unlock_irqrestore(&np->lock, flags);
  }
  return (ssize_t)count;
}

struct device_attribute_file natsemi_dspcfg_attr = {
    {"dspcfg_workaround", 0644}, dspcfg_workaround_show, dspcfg_workaround_store};

// ---- probe and remove ----------------------------------------------------------------------------------

static int find_cnt = -1;

// Brings up one card: enable and map, read the station address, reload and reset, find the PHY,
// record its settings, then register. Registration comes near the end, because the interface can
// be opened from that moment on.
int natsemi_probe(struct pci_dev *pdev, const struct pci_id_entry *ent) {
  static bool printed_version;
  if (!printed_version) {
    printk(KERN_INFO "natsemi dp8381x driver, version 2.1, Sept 11, 2006\n"
                     "  for the DP83815/DP83816 10/100 PCI Ethernet controllers\n");
    printed_version = true;
  }
  int i = (int)ent->driver_value;
  int rc = pcim_enable_device(pdev);
  if (rc) return rc;
  u32 tmp;
  pci_read_config_dword(pdev, 0x44, &tmp);
  // Written only if one of the two low bits is set; the other bits are kept.
  if (tmp & 3) pci_write_config_dword(pdev, 0x44, tmp & ~3u);

  u32 iostart = (u32)pci_resource_start(pdev, 1);
  u32 iosize = (u32)pci_resource_len(pdev, 1);
  // Starts at -1, so the first card gets index 0. A card that fails later in the probe has still
  // used up its index.
  find_cnt++;
  unsigned int irq = pdev->irq;
  pci_set_master(pdev);

  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct natsemi_private), 1, 1);
  if (!dev) return -ENOMEM;
  SET_NETDEV_DEV(dev, &pdev->dev);
  rc = pci_request_regions(pdev, DRV_NAME);
  if (rc) {
    free_netdev(dev);
    return rc;
  }
  void *ioaddr = pci_iomap(pdev, 1, iosize);
  if (!ioaddr) {
    pci_release_regions(pdev);
    free_netdev(dev);
    return -ENOMEM;
  }
  // The station address, spread over EEPROM words 6 to 9.
  u16 prev_eedata = natsemi_eeprom_read(ioaddr, 6);
  for (int k = 0; k < 3; k++) {
    u16 eedata = natsemi_eeprom_read(ioaddr, k + 7);
    // The address begins at bit 15 of word 6 and runs to bit 14 of word 9, so each byte pair
    // straddles two words. Word 6 = 0x8000 and word 7 = 0x0180 give 0x01 for the first byte and
    // 0x03 for the second.
    dev->address[2 * k] = (u8)((eedata << 1) + (prev_eedata >> 15));
    dev->address[2 * k + 1] = (u8)(eedata >> 7);
    prev_eedata = eedata;
  }
  struct natsemi_private *np = ns_of(dev);
  np->ioaddr = ioaddr;
  netif_napi_add(dev, &np->napi, natsemi_poll, NAPI_WEIGHT);
  np->netdev = dev;
  np->pci_dev = pdev;
  dev_set_drvdata(&pdev->dev, dev);
  spin_lock_init(&np->lock);
  init_timer_key(&np->media_timer, natsemi_media_timer, 0, "natsemi media", nullptr);
  // A debug of 3 gives the mask 0x7. Values from 32 up are handled apart, because shifting a
  // 32-bit one that far is undefined.
  np->msg_enable = debug < 0 ? NATSEMI_DEF_MSG : (debug >= 32 ? ~0u : (1u << debug) - 1);
  np->hands_off = 0;
  np->intr_status = 0;
  np->eeprom_size = natsemi_pci_info[i].eeprom_size;
  np->ignore_phy = (natsemi_pci_info[i].flags & NATSEMI_FLAG_IGNORE_PHY) ? 1 : 0;
  np->dspcfg_workaround = dspcfg_workaround;
  // Decided before natsemi_chip_reset below, which uses if_port to choose the transceiver.
  if (np->ignore_phy || (ns_r32(np, ChipConfig) & CfgExtPhy))
    dev->if_port = PORT_MII;
  else
    dev->if_port = PORT_TP;

  // Reload the configuration from the EEPROM, then reset.
  ns_w32(np, PCIBusCfg, EepromReload);
  int k;
  // The delay comes before the test, so at least 50 microseconds pass. The limit is 400 * 50 =
  // 20000.
  for (k = 0; k < 400; k++) {
    __udelay(50);
    if (!(ns_r32(np, PCIBusCfg) & EepromReload)) break;
  }
  if (k == 400)
    printk(KERN_WARNING "natsemi %s: EEPROM did not reload in %d usec.\n", pci_name(pdev), k * 50);
  else if (NS_MSG(np, MSG_HW))
    printk(KERN_DEBUG "natsemi %s: EEPROM reloaded in %d usec.\n", pci_name(pdev), k * 50);
  natsemi_chip_reset(dev);

  if (dev->if_port != PORT_TP) {
    int switched = natsemi_use_external_port(dev);
    // Tries addresses 1 to 31 and stops at the first PHY whose status is neither all ones nor
    // zero. If none answers, k ends at 32.
    for (k = 1; k < 32; k++) {
      natsemi_move_internal_phy(dev, k);
      u16 mii = natsemi_mdio_read(dev, k, MII_BMSR);
      if (mii != 0xffff && mii != 0) {
        np->phy_id = (u32)natsemi_mdio_read(dev, k, MII_PHYSID1) << 16 | natsemi_mdio_read(dev, k, MII_PHYSID2);
        if (NS_MSG(np, MSG_PROBE))
          printk(KERN_INFO "natsemi %s: found external phy %08x at address %d.\n", pci_name(pdev), np->phy_id, k);
        break;
      }
    }
    if (switched) natsemi_use_internal_port(dev);
    np->phy_addr_external = k;
    if (k == 32 && !np->ignore_phy) {
      // Nothing was found outside, so the driver falls back to the internal PHY and its address.
      dev->if_port = PORT_TP;
      np->phy_addr_external = PHY_ADDR_INTERNAL;
    }
  } else {
    np->phy_addr_external = PHY_ADDR_INTERNAL;
  }

  int option = find_cnt < MAX_UNITS ? options[find_cnt] : 0;
  if (option) {
    // Bit 0x200 forces full duplex. The low four bits, a media type, are only reported as ignored.
    if (option & 0x200) np->full_duplex = 1;
    if (option & 15)
      printk(KERN_INFO "natsemi %s: ignoring user supplied media type %d\n", pci_name(pdev), option & 15);
  }
  if (find_cnt < MAX_UNITS && full_duplex[find_cnt]) np->full_duplex = 1;

  dev->driver_ops = &natsemi_netdev_ops;
  dev->watchdog_timeo = TX_TIMEOUT;
  dev->ethtool_ops = &natsemi_ethtool_ops;
  dev->mtu_min = MIN_MTU;
  dev->mtu_max = MAX_MTU;
  // Only an MTU the receive descriptors' size field can carry.
  if (mtu >= (int)MIN_MTU && mtu <= (int)MAX_MTU) dev->mtu = (unsigned int)mtu;
  dev->irq_line = (int)irq;

  // With ignore_phy the link check never changes the carrier, so it has to be turned on here.
  // Other cards start without one until a link is seen.
  if (np->ignore_phy)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);

  // The PHY's settings as the driver finds them.
  u16 bmcr = natsemi_phy_read(dev, MII_BMCR);
  np->speed = (bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
  np->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
  np->autoneg = (bmcr & BMCR_ANENABLE) ? AUTONEG_ENABLE : AUTONEG_DISABLE;
  np->advertising = natsemi_phy_read(dev, MII_ADVERTISE);
  if ((np->advertising & ADVERTISE_ALL) != ADVERTISE_ALL && NS_MSG(np, MSG_PROBE))
    printk(KERN_INFO "natsemi %s: Transceiver default autonegotiation %s 10%s %s duplex.\n", pci_name(pdev),
           (bmcr & BMCR_ANENABLE) ? "enabled, advertise" : "disabled, force",
           (np->advertising & (ADVERTISE_100FULL | ADVERTISE_100HALF)) ? "0" : "",
           (np->advertising & (ADVERTISE_100FULL | ADVERTISE_10FULL)) ? "full" : "half");
  if (NS_MSG(np, MSG_PROBE))
    printk(KERN_INFO "natsemi %s: Transceiver status %#04x advertising %#04x.\n", pci_name(pdev),
           natsemi_phy_read(dev, MII_BMSR), np->advertising);

  np->srr = ns_r32(np, SiliconRev);
  if (NS_MSG(np, MSG_HW)) printk(KERN_INFO "natsemi %s: silicon revision %#04x.\n", pci_name(pdev), np->srr);

  rc = register_netdev(dev);
  if (!rc) {
    rc = device_create_file(&pdev->dev, &natsemi_dspcfg_attr);
    // Undone here because the shared cleanup below assumes the device is not registered.
    if (rc) unregister_netdev(dev);
  }
  if (rc) {
    netif_napi_del(&np->napi);
    dev_set_drvdata(&pdev->dev, nullptr);
    // Must come before free_netdev, as np lives inside the net_device; the mapping and the regions
    // go in the reverse order of their setup.
    pci_iounmap(pdev, ioaddr);
    pci_release_regions(pdev);
    free_netdev(dev);
    return rc;
  }
  if (NS_MSG(np, MSG_DRV)) {
    printk(KERN_INFO "natsemi %s: %s at %#08llx (%s), %pM, IRQ %d", dev->name, natsemi_pci_info[i].name,
           (unsigned long long)iostart, pci_name(pdev), dev->address, (int)irq);
    if (dev->if_port == PORT_TP)
      printk(KERN_CONT ", port TP.\n");
    else if (np->ignore_phy)
      printk(KERN_CONT ", port MII, ignoring PHY\n");
    else
      printk(KERN_CONT ", port MII, phy ad %d.\n", np->phy_addr_external);
  }
  return 0;
}

// Undoes the probe. The attribute goes first because its handlers use the net_device, and
// unregistering comes before the unmapping, since a running interface still uses the registers.
void natsemi_remove(struct pci_dev *pdev) {
  struct net_device *dev = (struct net_device *)dev_get_drvdata(&pdev->dev);
  // No driver data means there is nothing set up to take down.
  if (!dev) return;
  struct natsemi_private *np = ns_of(dev);
  device_remove_file(&pdev->dev, &natsemi_dspcfg_attr);
  unregister_netdev(dev);
  netif_napi_del(&np->napi);
  dev_set_drvdata(&pdev->dev, nullptr);
  // np->ioaddr is read here while np is still valid; free_netdev releases both.
  pci_iounmap(pdev, np->ioaddr);
  pci_release_regions(pdev);
  free_netdev(dev);
}

// ---- the driver record -------------------------------------------------------------------------------

static const struct pci_id_entry natsemi_pci_tbl[] = {
    {0x100b, 0x0020, 0x12d9, 0x000c, 0, 0, 0},
    {0x100b, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},
    {},
};

// In natsemi_pci_tbl the entry with a specific subsystem stands before the one that accepts any.
// The table is searched from the top, so swapping them would hide the first board's ignore flag
// and EEPROM size.
static struct pci_driver_record natsemi_driver = {
    .name = DRV_NAME,
    .id_table = natsemi_pci_tbl,
    .probe = natsemi_probe,
    .remove = natsemi_remove,
};

static int __init natsemi_init_mod(void) { return __pci_register_driver(&natsemi_driver, nullptr, DRV_NAME); }
device_initcall(natsemi_init_mod);
