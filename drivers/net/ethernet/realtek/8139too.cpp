// The RTL8139/RTL8129 driver ("8139too"): PCI binding and probe, chip
// identification and wake-up, the serial EEPROM, the internal and the
// bit-banged MII PHY, the receive filter, the station address,
// wake-on-LAN, the ethtool operations, the parameters and the media
// thread.  The buffers and the frame path are in 8139too_rings.cpp.
#include "nolvo/bitrev.h"
#include "nolvo/kernel.h"
#include "nolvo/crc32.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/jiffies.h"
#include "nolvo/mii.h"
#include "nolvo/moduleparam.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/rtnetlink.h"
#include "8139too.h"

#define MODULE_PARAM_PREFIX "8139too."

using namespace rtl8139;

namespace {
constexpr const char *DRV_NAME = "8139too";
constexpr const char *DRV_VERSION = "0.9.28";
constexpr int MAX_UNITS = 8;
constexpr u32 RTL8139_DEF_MSG_ENABLE = NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_LINK;

// A negative value selects the default message set, 32 or more selects all messages, and a value
// between sets that many low bits: 3 gives mask 7.
int debug = -1;
// With more multicast addresses than this, the filter stops hashing and accepts all multicast
// frames.
int multicast_filter_limit = 32;
// One entry per probed board, in probe order; entries of 0 or below leave the board alone. Bit
// 0x20 selects 100 Mbps, 0x10 full duplex, and a nonzero low digit forces the medium: 0x31 means
// 100 Mbps full duplex, forced.
int media[MAX_UNITS] = {-1, -1, -1, -1, -1, -1, -1, -1};
int full_duplex[MAX_UNITS] = {-1, -1, -1, -1, -1, -1, -1, -1};
}  // namespace

// Chooses port I/O or the memory BAR for all boards together. Probe can turn it on, when the
// memory mapping fails or for one particular subsystem, and it then stays on for boards probed
// later.
bool rtl8139_use_io = true;
// When set, probe also accepts chips of revision 0x20 and above, which it otherwise leaves to
// 8139cp.
bool rtl8139_take_enhanced;
// Delay between runs of the media thread, shared by all boards: 3 seconds at first, 60 once a
// duplex check has been made.
unsigned long rtl8139_next_tick = 3 * HZ;

module_param(debug, int, 0);
module_param(multicast_filter_limit, int, 0);
module_param_named(use_io, rtl8139_use_io, bool, 0);
module_param_array(media, int, nullptr, 0);
module_param_array(full_duplex, int, nullptr, 0);

namespace {
// These values are stored in the PCI ID table and index board_info, so the two must keep the same
// order.
enum board_t { RTL8139 = 0, RTL8129 = 1 };

struct board_info {
  const char *name;
  u32 hw_flags;
};
const struct board_info board_info[] = {
    {"RealTek RTL8139", HAS_CHIP_XCVR | HAS_LNK_CHNG},
    {"RealTek RTL8129", HAS_MII_XCVR},
};
}  // namespace

// Probe compares the version bits of TxConfig with this table and stores the index as chipset.
// Code elsewhere tests chipset >= CH_8139B, so the order of the rows carries meaning and must
// agree with the CH_ constants.
const struct rtl8139_chip_info rtl_chip_info[CHIP_COUNT] = {
    {"RTL-8139", 0x40000000, HasHltClk},
    {"RTL-8139 rev K", 0x60000000, HasHltClk},
    {"RTL-8139A", 0x70000000, HasHltClk},
    {"RTL-8139A rev G", 0x70800000, HasHltClk},
    {"RTL-8139B", 0x78000000, HasLWake},
    {"RTL-8130", 0x7c000000, HasLWake},
    {"RTL-8139C", 0x74000000, HasLWake},
    {"RTL-8100", 0x78800000, HasLWake},
    {"RTL-8100B/8139D", 0x74400000, HasHltClk | HasLWake},
    {"RTL-8101", 0x74c00000, HasLWake},
};

// ---- the serial EEPROM -----------------------------------------------------------------------------

static inline void eeprom_delay(struct rtl8139_adapter *tp) { (void)rtl_r8(tp, Cfg9346); }

// Clocks a read command into the EEPROM bit by bit and shifts a 16-bit word back, highest bit
// first. addr_len is the number of address bits of the part, 6 or 8, and a wrong value puts the
// opcode in the wrong place.
int rtl8139_eeprom_read(struct rtl8139_adapter *tp, int location, int addr_len) {
  constexpr int EE_READ_CMD = 6;
  // The three opcode bits 110 sit just above the address: location 7 with 6 address bits gives
  // 0x187. The loop starts at bit 4 + addr_len, so two zero bits go out ahead of the opcode.
  int read_cmd = location | (EE_READ_CMD << addr_len);
  int retval = 0;
  rtl_w8(tp, Cfg9346, EE_PROGRAM);
  // Chip select is first low and then high, since its rising edge starts a command. The register
  // read after each step forces the posted write out to the chip and spaces the clock edges.
  rtl_w8(tp, Cfg9346, EE_PROGRAM | EE_CS);
  eeprom_delay(tp);
  for (int i = 4 + addr_len; i >= 0; i--) {
    u8 dataval = (read_cmd & (1 << i)) ? EE_DATA_WRITE : 0;
    rtl_w8(tp, Cfg9346, (u8)(EE_PROGRAM | EE_CS | dataval));
    eeprom_delay(tp);
    rtl_w8(tp, Cfg9346, (u8)(EE_PROGRAM | EE_CS | dataval | EE_SHIFT_CLK));
    eeprom_delay(tp);
  }
  rtl_w8(tp, Cfg9346, EE_PROGRAM | EE_CS);
  eeprom_delay(tp);
  for (int i = 16; i > 0; i--) {
    rtl_w8(tp, Cfg9346, EE_PROGRAM | EE_CS | EE_SHIFT_CLK);
    eeprom_delay(tp);
    retval = (retval << 1) | ((rtl_r8(tp, Cfg9346) & EE_DATA_READ) ? 1 : 0);
    rtl_w8(tp, Cfg9346, EE_PROGRAM | EE_CS);
    eeprom_delay(tp);
  }
  // Drops chip select and leaves programming mode, which ends the command and lets the next read
  // begin from a known state.
  rtl_w8(tp, Cfg9346, 0);
  eeprom_delay(tp);
  return retval;
}

// ---- the PHY -----------------------------------------------------------------------------------------

// MII registers 0, 1, 4, 5 and 6 of the internal PHY appear as chip registers.
static const u8 rtl8139_mii_map[8] = {BasicModeCtrl, BasicModeStatus, 0, 0, NWayAdvert, NWayLPAR, NWayExpansion, 0};

// The RTL8129's MII management lines in config4, clocked by hand.
static inline void mdio_delay(struct rtl8139_adapter *tp) { (void)rtl_r8(tp, Config4); }

static void mdio_sync(struct rtl8139_adapter *tp) {
  // Counts from 32 down to 0, so 33 clocks go out with the data line high; the MII standard asks
  // for a preamble of at least 32 ones.
  for (int i = 32; i >= 0; i--) {
    rtl_w8(tp, Config4, MDIO_DIR | MDIO_DATA_OUT);
    mdio_delay(tp);
    rtl_w8(tp, Config4, MDIO_DIR | MDIO_DATA_OUT | MDIO_CLK);
    mdio_delay(tp);
  }
}

// A phy_id above 31 cannot exist on the MII bus and stands for the internal PHY, whose registers
// are read through rtl8139_mii_map; a register without a map entry reads as 0. Lower ids are
// clocked out through Config4, so callers must not interleave two such transfers.
int rtl8139_mdio_read(struct net_device *dev, int phy_id, int location) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  if (phy_id > 31) return location >= 0 && location < 8 && rtl8139_mii_map[location] ?
                              rtl_r16(tp, rtl8139_mii_map[location]) : 0;
  // Sixteen bits are sent: two more ones, start 01, read opcode 10, five PHY bits and five
  // register bits. PHY 1, register 5 goes out as 0xd825; the bits of 0xf6 above bit 15 are not
  // sent.
  int mii_cmd = (0xf6 << 10) | ((phy_id & 0x1f) << 5) | (location & 0x1f);
  int retval = 0;
  mdio_sync(tp);
  for (int i = 15; i >= 0; i--) {
    u8 dataval = (mii_cmd & (1 << i)) ? MDIO_DATA_OUT : 0;
    rtl_w8(tp, Config4, (u8)(MDIO_DIR | dataval));
    mdio_delay(tp);
    rtl_w8(tp, Config4, (u8)(MDIO_DIR | dataval | MDIO_CLK));
    mdio_delay(tp);
  }
  // Nineteen bits are sampled with the driver's side of the line released. The final shift
  // discards the last one and the mask the first two, which leaves the 16 data bits.
  for (int i = 19; i > 0; i--) {
    rtl_w8(tp, Config4, 0);
    mdio_delay(tp);
    retval = (retval << 1) | ((rtl_r8(tp, Config4) & MDIO_DATA_IN) ? 1 : 0);
    rtl_w8(tp, Config4, MDIO_CLK);
    mdio_delay(tp);
  }
  return (retval >> 1) & 0xffff;
}

void rtl8139_mdio_write(struct net_device *dev, int phy_id, int location, int value) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  if (phy_id > 31) {
    if (location == 0) {
      // In the internal PHY's map, the control register is the one written with the configuration
      // registers unlocked; the others are written directly.
      rtl_w8(tp, Cfg9346, Cfg9346_Unlock);
      rtl_w16(tp, BasicModeCtrl, (u16)value);
      rtl_w8(tp, Cfg9346, Cfg9346_Lock);
    } else if (location > 0 && location < 8 && rtl8139_mii_map[location]) {
      rtl_w16(tp, rtl8139_mii_map[location], (u16)value);
    }
    return;
  }
  // The constant holds start 01, write opcode 01 and the turnaround bits 10; PHY, register and
  // value fill the rest. PHY 1, register 0, value 0x2100 gives 0x50822100.
  u32 mii_cmd = 0x50020000u | ((u32)(phy_id & 0x1f) << 23) | ((u32)(location & 0x1f) << 18) | (u32)(value & 0xffff);
  mdio_sync(tp);
  for (int i = 31; i >= 0; i--) {
    u8 dataval = (mii_cmd & (1u << i)) ? MDIO_DATA_OUT : 0;
    rtl_w8(tp, Config4, (u8)(MDIO_DIR | dataval));
    mdio_delay(tp);
    rtl_w8(tp, Config4, (u8)(MDIO_DIR | dataval | MDIO_CLK));
    mdio_delay(tp);
  }
  // Two clocks with the output off release the data line after the write.
  for (int i = 2; i > 0; i--) {
    rtl_w8(tp, Config4, 0);
    mdio_delay(tp);
    rtl_w8(tp, Config4, MDIO_CLK);
    mdio_delay(tp);
  }
}

// ---- chip control ------------------------------------------------------------------------------------

void rtl8139_chip_reset(struct rtl8139_adapter *tp) {
  rtl_w8(tp, ChipCmd, CmdReset);
  // Waits at most about 10 ms, in steps of 10 microseconds, and leaves as soon as the chip clears
  // CmdReset.
  for (int i = 1000; i > 0; i--) {
    if (!(rtl_r8(tp, ChipCmd) & CmdReset)) break;
    __udelay(10);
  }
}

// The address goes in as two little-endian words: 00:11:22:33:44:55 becomes 0x33221100 and
// 0x00005544. Both callers unlock the configuration registers around this.
static void rtl8139_write_mac(struct rtl8139_adapter *tp, const u8 *a) {
  rtl_w32_f(tp, MAC0, (u32)a[0] | (u32)a[1] << 8 | (u32)a[2] << 16 | (u32)a[3] << 24);
  rtl_w32_f(tp, MAC0 + 4, (u32)a[4] | (u32)a[5] << 8);
}

// Brings the chip from any state to running, with the receive and transmit buffers already
// allocated. It must be called without tp->lock, because rtl8139_set_rx_mode takes that lock.
void rtl8139_hw_start(struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  // Probe halts the clock of these chips when it is done, so it has to run again before the reset.
  if (rtl_chip_info[tp->chipset].flags & HasHltClk) rtl_w8(tp, HltClk, HltClk_Run);
  rtl8139_chip_reset(tp);
  rtl_w8_f(tp, Cfg9346, Cfg9346_Unlock);
  rtl8139_write_mac(tp, dev->address);
  // After the reset the chip writes from the start of the receive buffer, and the driver's read
  // position has to agree.
  tp->cur_rx = 0;
  rtl_w32_f(tp, RxBuf, (u32)tp->rx_ring_dma);
  rtl_w8(tp, ChipCmd, CmdRxEnb | CmdTxEnb);
  // rx_config mirrors the register, so the filter code can tell whether a write is needed.
  tp->rx_config = rtl8139_rx_config | AcceptBroadcast | AcceptMyPhys;
  rtl_w32(tp, RxConfig, tp->rx_config);
  rtl_w32(tp, TxConfig, TxConfigValue);
  if (tp->phys[0] >= 0) mii_check_media(&tp->mii, tp->msg_enable & NETIF_MSG_LINK, 1);
  // Magic-packet wake-up is switched off while the interface runs; Config3 is writable here
  // because the configuration registers are still unlocked.
  if (tp->chipset >= CH_8139B) rtl_w8(tp, Config3, rtl_r8(tp, Config3) & (u8)~Cfg3_Magic);
  rtl_w8(tp, Cfg9346, Cfg9346_Lock);
  for (unsigned int i = 0; i < NUM_TX_DESC; i++)
    rtl_w32_f(tp, TxAddr0 + i * 4, (u32)(tp->tx_bufs_dma + i * TX_BUF_SIZE));
  rtl_w32(tp, RxMissed, 0);
  rtl8139_set_rx_mode(dev);
  rtl_w16(tp, MultiIntr, rtl_r16(tp, MultiIntr) & 0xf000);
  if ((rtl_r8(tp, ChipCmd) & (CmdRxEnb | CmdTxEnb)) != (CmdRxEnb | CmdTxEnb))
    rtl_w8(tp, ChipCmd, CmdRxEnb | CmdTxEnb);
  // Interrupts are enabled last, once buffers, filter and both engines are set up.
  rtl_w16(tp, IntrMask, rtl8139_intr_mask);
}

// ---- receive filter ----------------------------------------------------------------------------------

// Called with `lock` held.
void rtl8139_write_rx_filter(struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  u32 mc_filter[2];
  u32 rx_mode;
  // Promiscuous mode takes everything, too many groups or IFF_ALLMULTI take all multicast, and
  // otherwise a 64-bit hash picks the groups. The all-ones hash in the first two cases keeps the
  // hash from rejecting any multicast frame.
  if (dev->flags & IFF_PROMISC) {
    rx_mode = AcceptBroadcast | AcceptMulticast | AcceptMyPhys | AcceptAllPhys;
    mc_filter[0] = mc_filter[1] = 0xffffffffu;
  } else if (netdev_mc_count(dev) > multicast_filter_limit || (dev->flags & IFF_ALLMULTI)) {
    rx_mode = AcceptBroadcast | AcceptMulticast | AcceptMyPhys;
    mc_filter[0] = mc_filter[1] = 0xffffffffu;
  } else {
    rx_mode = AcceptBroadcast | AcceptMyPhys;
    mc_filter[0] = mc_filter[1] = 0;
    struct hw_addr_entry *ha;
    netdev_hw_addr_list_for_each(ha, &dev->mc) {
      // The top six bits of the bit-reversed CRC choose one of 64 filter bits: 37 sets bit 5 of
      // the second word. Different addresses can share a bit, so frames of other groups may pass.
      unsigned int bit = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN)) >> 26;
      mc_filter[bit >> 5] |= 1u << (bit & 31);
      // Set inside the loop, so that with an empty list multicast stays off altogether.
      rx_mode |= AcceptMulticast;
    }
  }
  if (dev->features & NETIF_F_RXALL) rx_mode |= AcceptErr | AcceptRunt;
  u32 tmp = rtl8139_rx_config | rx_mode;
  // RxConfig is written only when it changes, whereas the hash words below are written each time,
  // since the group list can change with the mode staying the same.
  if (tp->rx_config != tmp) {
    rtl_w32_f(tp, RxConfig, tmp);
    tp->rx_config = tmp;
  }
  rtl_w32_f(tp, MAR0, mc_filter[0]);
  rtl_w32_f(tp, MAR0 + 4, mc_filter[1]);
}

void rtl8139_set_rx_mode(struct net_device *dev) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  rtl8139_write_rx_filter(dev);
  spin_unlock_irqrestore(&tp->lock, flags);
}

int rtl8139_set_features(struct net_device *dev, netdev_features_t features) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  // dev->features still holds the old set at this point, so the difference shows whether RXALL
  // changes. For the same reason the new bits are taken from the argument and not through
  // rtl8139_write_rx_filter, which reads dev->features.
  if (!((dev->features ^ features) & NETIF_F_RXALL)) return 0;
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  if (features & NETIF_F_RXALL)
    tp->rx_config |= AcceptErr | AcceptRunt;
  else
    tp->rx_config &= ~(AcceptErr | AcceptRunt);
  rtl_w32_f(tp, RxConfig, tp->rx_config | rtl8139_rx_config);
  spin_unlock_irqrestore(&tp->lock, flags);
  return 0;
}

int rtl8139_set_mac_address(struct net_device *dev, void *p) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  struct sockaddr_hw *addr = (struct sockaddr_hw *)p;
  // An invalid address is refused before anything changes, so device and chip keep the old one.
  if (!is_valid_ether_addr((const u8 *)addr->sa_data)) return -EADDRNOTAVAIL;
  memcpy(dev->address, addr->sa_data, ETH_ALEN);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  rtl_w8_f(tp, Cfg9346, Cfg9346_Unlock);
  rtl8139_write_mac(tp, dev->address);
  rtl_w8_f(tp, Cfg9346, Cfg9346_Lock);
  spin_unlock_irqrestore(&tp->lock, flags);
  return 0;
}

// ---- statistics and ioctls ---------------------------------------------------------------------------

void rtl8139_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  unsigned long flags;
  if (netif_running(dev)) {
    spin_lock_irqsave(&tp->lock, flags);
    // The chip's counter is added and then zeroed, so each call adds only the frames missed since
    // the last one.
    dev->legacy_stats.rx_missed_errors += rtl_r32(tp, RxMissed);
    rtl_w32(tp, RxMissed, 0);
    spin_unlock_irqrestore(&tp->lock, flags);
  }
  netdev_stats_to_stats64(stats, &dev->legacy_stats);
  spin_lock_irqsave(&tp->lock, flags);
  // These must follow the conversion above, which fills the record from the legacy counters;
  // packets and bytes are counted in tp instead.
  stats->rx_packets = tp->rx_stats.packets;
  stats->rx_bytes = tp->rx_stats.bytes;
  stats->tx_packets = tp->tx_stats.packets;
  stats->tx_bytes = tp->tx_stats.bytes;
  spin_unlock_irqrestore(&tp->lock, flags);
}

int rtl8139_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  if (!netif_running(dev)) return -EINVAL;
  // The MII record sits in the request's union, as every MII ioctl caller lays it out.
  struct mii_ioctl_data *data = (struct mii_ioctl_data *)((u8 *)rq + 16);
  unsigned long flags;
  // The MII access may be a long clocked sequence on Config4, and the lock keeps another locked
  // access from breaking into it.
  spin_lock_irqsave(&tp->lock, flags);
  int rc = generic_mii_ioctl(&tp->mii, data, cmd, nullptr);
  spin_unlock_irqrestore(&tp->lock, flags);
  return rc;
}

// ---- ethtool operations ------------------------------------------------------------------------------

static void rtl8139_get_drvinfo(struct net_device *dev, struct driver_info_record *info) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  strscpy(info->driver, DRV_NAME, sizeof(info->driver));
  strscpy(info->version, DRV_VERSION, sizeof(info->version));
  strscpy(info->bus_info, pci_name(tp->pci_dev), sizeof(info->bus_info));
}

// With port I/O the length is 0, so no register dump is offered; the copy in rtl8139_get_regs
// works on a memory mapping.
static int rtl8139_get_regs_len(struct net_device *dev) { return rtl8139_use_io ? 0 : (int)rtl_of(dev)->regs_len; }

static void rtl8139_get_regs(struct net_device *dev, struct regs_record *regs, void *p) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  if (rtl8139_use_io) return;
  // The copy is limited by both the caller's buffer and the mapped region, and the length really
  // used is reported back.
  u32 len = regs->len < tp->regs_len ? regs->len : tp->regs_len;
  regs->version = 1;
  regs->len = len;
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  memcpy_fromio(p, tp->mmio_addr, len);
  spin_unlock_irqrestore(&tp->lock, flags);
}

static void rtl8139_get_wol(struct net_device *dev, struct wol_record *wol) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  wol->supported = 0;
  wol->wolopts = 0;
  if (rtl_chip_info[tp->chipset].flags & HasLWake) {
    u8 cfg3 = rtl_r8(tp, Config3), cfg5 = rtl_r8(tp, Config5);
    wol->supported = WAKE_PHY | WAKE_MAGIC | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST;
    if (cfg3 & Cfg3_LinkUp) wol->wolopts |= WAKE_PHY;
    if (cfg3 & Cfg3_Magic) wol->wolopts |= WAKE_MAGIC;
    if (cfg5 & Cfg5_UWF) wol->wolopts |= WAKE_UCAST;
    if (cfg5 & Cfg5_MWF) wol->wolopts |= WAKE_MCAST;
    if (cfg5 & Cfg5_BWF) wol->wolopts |= WAKE_BCAST;
  }
  spin_unlock_irqrestore(&tp->lock, flags);
}

static int rtl8139_set_wol(struct net_device *dev, const struct wol_record *wol) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  u32 support = 0;
  if (rtl_chip_info[tp->chipset].flags & HasLWake)
    support = WAKE_PHY | WAKE_MAGIC | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST;
  // Unsupported options are refused before any register is touched; on a chip without HasLWake
  // this means any option at all.
  if (wol->wolopts & ~support) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  // The wake bits are cleared first and then set from the request, so a request of 0 turns wake-up
  // off while the other bits of the register survive.
  u8 cfg3 = rtl_r8(tp, Config3) & (u8)~(Cfg3_LinkUp | Cfg3_Magic);
  if (wol->wolopts & WAKE_PHY) cfg3 |= Cfg3_LinkUp;
  if (wol->wolopts & WAKE_MAGIC) cfg3 |= Cfg3_Magic;
  // Config3 is written between unlock and lock; Config5 further down is written without unlocking.
  rtl_w8(tp, Cfg9346, Cfg9346_Unlock);
  rtl_w8(tp, Config3, cfg3);
  rtl_w8(tp, Cfg9346, Cfg9346_Lock);
  u8 cfg5 = rtl_r8(tp, Config5) & (u8)~(Cfg5_UWF | Cfg5_MWF | Cfg5_BWF);
  if (wol->wolopts & WAKE_UCAST) cfg5 |= Cfg5_UWF;
  if (wol->wolopts & WAKE_MCAST) cfg5 |= Cfg5_MWF;
  if (wol->wolopts & WAKE_BCAST) cfg5 |= Cfg5_BWF;
  rtl_w8(tp, Config5, cfg5);
  spin_unlock_irqrestore(&tp->lock, flags);
  return 0;
}

static u32 rtl8139_get_msglevel(struct net_device *dev) { return rtl_of(dev)->msg_enable; }
static void rtl8139_set_msglevel(struct net_device *dev, u32 level) { rtl_of(dev)->msg_enable = level; }
static int rtl8139_nway_reset(struct net_device *dev) { return mii_nway_restart(&rtl_of(dev)->mii); }
static u32 rtl8139_get_link(struct net_device *dev) { return (u32)mii_link_ok(&rtl_of(dev)->mii); }

// The order of the names must match the values stored by rtl8139_get_ethtool_stats, and their
// number the count in rtl8139_get_sset_count.
static const char ethtool_stats_keys[4][ETH_GSTRING_LEN] = {"early_rx", "tx_buf_mapped", "tx_timeouts",
                                                             "rx_lost_in_ring"};

static int rtl8139_get_sset_count(struct net_device *, int sset) { return sset == ETH_SS_STATS ? 4 : -EOPNOTSUPP; }

static void rtl8139_get_strings(struct net_device *, u32 sset, u8 *buf) {
  if (sset == ETH_SS_STATS) memcpy(buf, ethtool_stats_keys, sizeof(ethtool_stats_keys));
}

static void rtl8139_get_ethtool_stats(struct net_device *dev, struct stats_record *, u64 *data) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  data[0] = tp->early_rx;
  data[1] = tp->tx_buf_mapped;
  data[2] = tp->tx_timeouts;
  data[3] = tp->rx_lost_in_ring;
}

static int rtl8139_get_link_ksettings(struct net_device *dev, struct link_settings_record *cmd) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  mii_ethtool_get_link_ksettings(&tp->mii, cmd);
  spin_unlock_irqrestore(&tp->lock, flags);
  return 0;
}

static int rtl8139_set_link_ksettings(struct net_device *dev, const struct link_settings_record *cmd) {
  struct rtl8139_adapter *tp = rtl_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  int rc = mii_ethtool_set_link_ksettings(&tp->mii, cmd);
  spin_unlock_irqrestore(&tp->lock, flags);
  return rc;
}

const struct ethtool_ops rtl8139_ethtool_ops = {
    .get_drvinfo = rtl8139_get_drvinfo,
    .get_regs_len = rtl8139_get_regs_len,
    .get_regs = rtl8139_get_regs,
    .get_wol = rtl8139_get_wol,
    .set_wol = rtl8139_set_wol,
    .get_msglevel = rtl8139_get_msglevel,
    .set_msglevel = rtl8139_set_msglevel,
    .nway_reset = rtl8139_nway_reset,
    .get_link = rtl8139_get_link,
    .get_strings = rtl8139_get_strings,
    .get_ethtool_stats = rtl8139_get_ethtool_stats,
    .get_sset_count = rtl8139_get_sset_count,
    .get_link_ksettings = rtl8139_get_link_ksettings,
    .set_link_ksettings = rtl8139_set_link_ksettings,
};

// ---- the media thread --------------------------------------------------------------------------------

static void rtl8139_check_duplex(struct net_device *dev, struct rtl8139_adapter *tp) {
  int mii_lpa = rtl8139_mdio_read(dev, tp->phys[0], MII_LPA);
  // Forced media is left as configured, and 0xffff means that no PHY answered.
  if (!tp->mii.force_media && mii_lpa != 0xffff) {
    // Full duplex holds if the partner offers 100 Mbps full, or 10 Mbps full without any 100 Mbps
    // mode. An ability of 0x0061 gives full duplex, but 0x00e1 gives half, because 100 Mbps half
    // outranks 10 Mbps full.
    unsigned int duplex = (mii_lpa & 0x0100) || (mii_lpa & 0x01c0) == 0x0040;
    if (tp->mii.full_duplex != duplex) {
      tp->mii.full_duplex = duplex;
      if (mii_lpa)
        netdev_info(dev, "Setting %s-duplex based on MII #%d link partner ability of %04x\n",
                    duplex ? "full" : "half", tp->phys[0], mii_lpa);
      else
        netdev_info(dev, "media is unconnected, link down, or incompatible connection\n");
    }
  }
  rtl8139_next_tick = 60 * HZ;
}

// Runs as delayed work under the RTNL lock, so the interface cannot be opened or closed during a
// check or a recovery. On a stopped interface it returns without scheduling itself again.
void rtl8139_thread(struct work_item *work) {
  struct rtl8139_adapter *tp = container_of(work, struct rtl8139_adapter, thread.work);
  struct net_device *dev = tp->netdev;
  rtnl_lock();
  // Read before rtl8139_check_duplex raises the tick, so the run after the first check still comes
  // 3 seconds later and the 60-second spacing starts after that.
  unsigned long thr_delay = rtl8139_next_tick;
  if (!netif_running(dev)) {
    rtnl_unlock();
    return;
  }
  // A transmit timeout is recovered here, in process context; that run skips the duplex check.
  if (tp->watchdog_fired) {
    tp->watchdog_fired = 0;
    rtl8139_tx_timeout_task(tp);
  } else {
    rtl8139_check_duplex(dev, tp);
  }
  if (tp->have_thread) schedule_delayed_work(&tp->thread, thr_delay);
  rtnl_unlock();
}

// ---- probe and remove --------------------------------------------------------------------------------

static int board_idx = -1;

static void rtl8139_cleanup_dev(struct net_device *dev, bool disable) {
  if (!dev) {
    printk(KERN_ERR "8139too: Assertion failed! %s,%s,%s,line=%d\n", "dev != NULL", __FILE__, __func__, __LINE__);
    return;
  }
  struct rtl8139_adapter *tp = rtl_of(dev);
  // The private data is part of dev, so pdev is copied out before free_netdev releases both. A
  // null mmio_addr means the mapping was never made.
  struct pci_dev *pdev = tp->pci_dev;
  if (tp->mmio_addr) pci_iounmap(pdev, tp->mmio_addr);
  pci_release_regions(pdev);
  free_netdev(dev);
  if (disable) pci_disable_device(pdev);
}

static int rtl8139_map_bar(struct pci_dev *pdev, struct rtl8139_adapter *tp) {
  // Runs at most twice: if the memory BAR cannot be mapped, the driver switches to port I/O and
  // checks BAR 0 in the same way. A wrong resource type or too small a region ends the attempt at
  // once.
  for (;;) {
    int bar = rtl8139_use_io ? 0 : 1;
    const char *kind = rtl8139_use_io ? "PIO" : "MMIO";
    unsigned long want = rtl8139_use_io ? IORESOURCE_IO : IORESOURCE_MEM;
    if (!(pci_resource_flags(pdev, bar) & want)) {
      dev_err(&pdev->dev, "region #%d not a %s resource, aborting\n", bar, kind);
      return -ENODEV;
    }
    if (pci_resource_len(pdev, bar) < REGS_MIN) {
      dev_err(&pdev->dev, "Invalid PCI %s region size(s), aborting\n", kind);
      return -ENODEV;
    }
    void *ioaddr = pci_iomap(pdev, bar, 0);
    if (ioaddr) {
      tp->mmio_addr = ioaddr;
      tp->regs_len = (unsigned int)pci_resource_len(pdev, bar);
      return 0;
    }
    dev_err(&pdev->dev, "cannot map %s\n", kind);
    if (rtl8139_use_io) return -ENODEV;
    rtl8139_use_io = true;
  }
}

static int rtl8139_init_board(struct pci_dev *pdev, struct net_device **dev_out) {
  *dev_out = nullptr;
  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct rtl8139_adapter), 1, 1);
  if (!dev) return -ENOMEM;
  SET_NETDEV_DEV(dev, &pdev->dev);
  struct rtl8139_adapter *tp = rtl_of(dev);
  tp->pci_dev = pdev;
  // Nothing but the interface is held yet: a function that cannot be
  // enabled keeps its regions and their holders untouched.
  int rc = pci_enable_device(pdev);
  if (rc) {
    free_netdev(dev);
    return rc;
  }
  rc = pci_request_regions(pdev, DRV_NAME);
  // The regions are not held here, so this exit must not go through rtl8139_cleanup_dev, which
  // releases them.
  if (rc) goto err_out_noregions;
  pci_set_master(pdev);
  rc = rtl8139_map_bar(pdev, tp);
  if (rc) goto err_out;
  // The clock may be halted, so it is started before the chip is asked for its version.
  rtl_w8(tp, HltClk, HltClk_Run);
  // A PCI read that no device answers returns all ones.
  if (rtl_r32(tp, TxConfig) == 0xffffffffu) {
    dev_err(&pdev->dev, "Chip not responding, ignoring board\n");
    rc = -EIO;
    goto err_out;
  }
  {
    u32 version = rtl_r32(tp, TxConfig) & HwVersionMask;
    // A version that is not in the table is treated as the plain CH_8139.
    tp->chipset = CH_8139;
    for (int i = 0; i < CHIP_COUNT; i++)
      if (version == rtl_chip_info[i].version) {
        tp->chipset = i;
        break;
      }
  }
  // From the 8139B on, power management is enabled and the wake-pin bits are cleared, with a write
  // only if something changes. Older chips have the sleep and power-management bits cleared
  // instead.
  if (tp->chipset >= CH_8139B) {
    u8 cfg1 = rtl_r8(tp, Config1), new_tmp8 = cfg1;
    if (rtl_chip_info[tp->chipset].flags & HasLWake) new_tmp8 &= (u8)~LWAKE;
    new_tmp8 |= Cfg1_PM_Enable;
    if (new_tmp8 != cfg1) {
      rtl_w8(tp, Cfg9346, Cfg9346_Unlock);
      rtl_w8(tp, Config1, new_tmp8);
      rtl_w8(tp, Cfg9346, Cfg9346_Lock);
    }
    if (rtl_chip_info[tp->chipset].flags & HasLWake) {
      u8 cfg4 = rtl_r8(tp, Config4);
      if (cfg4 & LWPTN) {
        rtl_w8(tp, Cfg9346, Cfg9346_Unlock);
        rtl_w8(tp, Config4, cfg4 & (u8)~LWPTN);
        rtl_w8(tp, Cfg9346, Cfg9346_Lock);
      }
    }
  } else {
    rtl_w8(tp, Config1, rtl_r8(tp, Config1) & (u8)~(Cfg1_Sleep | Cfg1_PM_Enable));
  }
  rtl8139_chip_reset(tp);
  *dev_out = dev;
  return 0;

err_out:
  rtl8139_cleanup_dev(dev, true);
  return rc;
err_out_noregions:
  free_netdev(dev);
  pci_disable_device(pdev);
  return rc;
}

// Sets up one board in stages: refuse chips meant for 8139cp, map and reset the chip, read the
// station address, fill in the device, register it, then find the PHY and apply the media
// parameters. Failures up to registration undo what was done.
int rtl8139_init_one(struct pci_dev *pdev, const struct pci_id_entry *ent) {
  static bool printed_version;
  if (!printed_version) {
    printk(KERN_INFO "%s", "8139too: 8139too Fast Ethernet driver 0.9.28\n");
    printed_version = true;
  }
  board_idx++;
  if (pdev->vendor == 0x10ec && pdev->device == 0x8139) {
    if (pdev->revision >= 0x20 && !rtl8139_take_enhanced) {
      dev_info(&pdev->dev, "This (id %04x:%04x rev %02x) is an enhanced 8139C+ chip, use 8139cp\n", pdev->vendor,
               pdev->device, pdev->revision);
      return -ENODEV;
    }
    if (pdev->revision < 0x20 && pdev->subsystem_vendor == 0x168c && pdev->subsystem_device == 0x8139) {
      printk(KERN_INFO "%s", "8139too: OQO Model 2 detected. Forcing PIO\n");
      rtl8139_use_io = true;
    }
  }
  struct net_device *dev;
  int rc = rtl8139_init_board(pdev, &dev);
  if (rc < 0) return rc;
  struct rtl8139_adapter *tp = rtl_of(dev);
  tp->netdev = dev;
  for (int i = 0; i < 3; i++) {
    // Word 0 is read with 8 address bits first; if it gives the signature 0x8129 the part is a
    // large one, otherwise 6 bits are used.
    int addr_len = rtl8139_eeprom_read(tp, 0, 8) == 0x8129 ? 8 : 6;
    u16 w = (u16)rtl8139_eeprom_read(tp, i + 7, addr_len);
    // Words 7 to 9 hold the address, low byte first: a word of 0x1100 gives the bytes 00 and 11.
    dev->address[2 * i] = (u8)w;
    dev->address[2 * i + 1] = (u8)(w >> 8);
  }
  dev->driver_ops = &rtl8139_netdev_ops;
  dev->ethtool_ops = &rtl8139_ethtool_ops;
  dev->watchdog_timeo = 6 * HZ;
  netif_napi_add(dev, &tp->napi, rtl8139_poll, RX_WEIGHT);
  // The copy into the transmit buffers does scatter-gather and checksums in software.
  dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA;
  dev->vlan_inherit_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA;
  // What the user may change: receiving frames with errors, and with their CRC.
  dev->hw_feature_mask |= NETIF_F_RXALL | NETIF_F_RXFCS;
  dev->mtu_min = 68;
  dev->mtu_max = MAX_MTU;
  dev->irq_line = (int)pdev->irq;
  tp->drv_flags = (int)board_info[ent->driver_value].hw_flags;
  tp->msg_enable = debug < 0 ? RTL8139_DEF_MSG_ENABLE : (debug >= 32 ? ~0u : (1u << debug) - 1);
  spin_lock_init(&tp->lock);
  spin_lock_init(&tp->rx_lock);
  INIT_DELAYED_WORK(&tp->thread, rtl8139_thread);
  tp->mii.netdev = dev;
  tp->mii.read_register = rtl8139_mdio_read;
  tp->mii.write_register = rtl8139_mdio_write;
  // Six bits are needed because the internal PHY has address 32; a five-bit mask would turn it
  // into 0.
  tp->mii.phy_address_mask = 0x3f;
  tp->mii.register_mask = 0x1f;

  // The stack may open the interface as soon as it is registered, so the operations, locks, poll
  // and work item are set up before this call.
  rc = register_netdev(dev);
  if (rc) {
    netif_napi_del(&tp->napi);
    rtl8139_cleanup_dev(dev, true);
    return rc;
  }
  dev_set_drvdata(&pdev->dev, dev);
  netdev_info(dev, "%s at 0x%p, %pM, IRQ %d\n", board_info[ent->driver_value].name, tp->mmio_addr, dev->address,
              (int)pdev->irq);

  if (tp->drv_flags & HAS_MII_XCVR) {
    int phy_idx = 0;
    for (int phy = 0; phy < 32 && phy_idx < (int)sizeof(tp->phys); phy++) {
      int mii_status = rtl8139_mdio_read(dev, phy, MII_BMSR);
      // All ones or all zeros in the status register mean that no PHY sits at this address.
      if (mii_status != 0xffff && mii_status != 0x0000) {
        u16 advertising = (u16)rtl8139_mdio_read(dev, phy, MII_ADVERTISE);
        tp->phys[phy_idx++] = (s8)phy;
        netdev_info(dev, "MII transceiver %d status 0x%04x advertising %04x\n", phy, mii_status, advertising);
      }
    }
    if (phy_idx == 0) {
      netdev_info(dev, "No MII transceivers found! Assuming SYM transceiver\n");
      // Address 32 makes the MDIO functions use the chip's own registers instead of the bus.
      tp->phys[0] = 32;
    }
  } else {
    tp->phys[0] = 32;
  }
  tp->mii.phy_address = tp->phys[0];

  if (board_idx < MAX_UNITS) {
    int option = media[board_idx];
    if (option > 0) {
      tp->mii.full_duplex = (option & 0x210) ? 1 : 0;
      tp->default_port = option & 0xf;
      if (tp->default_port) tp->mii.force_media = 1;
    }
    // A positive full_duplex entry overrides the duplex taken from media.
    if (full_duplex[board_idx] > 0) tp->mii.full_duplex = full_duplex[board_idx] & 1;
  }
  if (tp->mii.full_duplex) {
    netdev_info(dev, "Media type forced to Full Duplex\n");
    tp->mii.force_media = 1;
  }
  if (tp->default_port) {
    int option = media[board_idx];
    netdev_info(dev, "  Forcing %dMbps %s-duplex operation\n", (option & 0x20 ? 100 : 10),
                (option & 0x10 ? "full" : "half"));
    // Writes the control register with 0x2000 for 100 Mbps and 0x0100 for full duplex, and without
    // the autonegotiation bit: media 0x31 gives 0x2100.
    rtl8139_mdio_write(dev, tp->phys[0], 0, ((option & 0x20) ? 0x2000 : 0) | ((option & 0x10) ? 0x0100 : 0));
  }
  // The clock stays halted until rtl8139_hw_start starts it again.
  if (rtl_chip_info[tp->chipset].flags & HasHltClk) rtl_w8(tp, HltClk, HltClk_Halt);
  return 0;
}

void rtl8139_remove_one(struct pci_dev *pdev) {
  struct net_device *dev = pdev ? (struct net_device *)dev_get_drvdata(&pdev->dev) : nullptr;
  if (!dev) {
    printk(KERN_ERR "8139too: Assertion failed! %s,%s,%s,line=%d\n", "dev != NULL", __FILE__, __func__, __LINE__);
    return;
  }
  struct rtl8139_adapter *tp = rtl_of(dev);
  // The work is cancelled and waited for first, since it uses tp, which the cleanup at the end
  // frees. The work takes the RTNL lock, so this function must not be called with that lock held.
  cancel_delayed_work_sync(&tp->thread);
  unregister_netdev(dev);
  netif_napi_del(&tp->napi);
  dev_set_drvdata(&pdev->dev, nullptr);
  rtl8139_cleanup_dev(dev, true);
}

// ---- the driver record -------------------------------------------------------------------------------

#define RTL_ID(v, d, b) {v, d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, b}
// Most entries match by vendor and device with any subsystem. The last three before the empty
// terminator accept any vendor with device 0x8139 and are told apart by their subsystem ids.
static const struct pci_id_entry rtl8139_pci_tbl[] = {
    RTL_ID(0x10ec, 0x8139, RTL8139), RTL_ID(0x10ec, 0x8138, RTL8139), RTL_ID(0x1113, 0x1211, RTL8139),
    RTL_ID(0x1500, 0x1360, RTL8139), RTL_ID(0x4033, 0x1360, RTL8139), RTL_ID(0x1186, 0x1300, RTL8139),
    RTL_ID(0x1186, 0x1340, RTL8139), RTL_ID(0x13d1, 0xab06, RTL8139), RTL_ID(0x1259, 0xa117, RTL8139),
    RTL_ID(0x1259, 0xa11e, RTL8139), RTL_ID(0x14ea, 0xab06, RTL8139), RTL_ID(0x14ea, 0xab07, RTL8139),
    RTL_ID(0x11db, 0x1234, RTL8139), RTL_ID(0x1432, 0x9130, RTL8139), RTL_ID(0x02ac, 0x1012, RTL8139),
    RTL_ID(0x018a, 0x0106, RTL8139), RTL_ID(0x126c, 0x1211, RTL8139), RTL_ID(0x1743, 0x8139, RTL8139),
    RTL_ID(0x021b, 0x8139, RTL8139), RTL_ID(0x16ec, 0xab06, RTL8139),
    RTL_ID(0x10ec, 0x8129, RTL8129),
    {PCI_ANY_ID, 0x8139, 0x10ec, 0x8139, 0, 0, RTL8139},
    {PCI_ANY_ID, 0x8139, 0x1186, 0x1300, 0, 0, RTL8139},
    {PCI_ANY_ID, 0x8139, 0x13d1, 0xab06, 0, 0, RTL8139},
    {},
};
#undef RTL_ID

static struct pci_driver_record rtl8139_pci_driver = {
    .name = DRV_NAME,
    .id_table = rtl8139_pci_tbl,
    .probe = rtl8139_init_one,
    .remove = rtl8139_remove_one,
};

static int __init rtl8139_init_module(void) { return __pci_register_driver(&rtl8139_pci_driver, nullptr, DRV_NAME); }
device_initcall(rtl8139_init_module);
