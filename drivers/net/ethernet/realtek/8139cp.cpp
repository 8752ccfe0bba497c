// The RTL-8139C+ in its descriptor mode ("8139cp"): PCI binding and
// probe, chip reset, stop and start, the receive filter, the station
// address, the serial EEPROM, wake-on-LAN, the statistics dump and the
// other settings operations.  The rings and the frame path are in
// 8139cp_rings.cpp.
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
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/packet_type.h"
#include "net/skb_vlan.h"
#include "8139cp.h"

// Binds the chip to the network stack: cp_probe maps the registers, quiets the chip, takes the
// station address from the EEPROM and registers the device, after which the stack calls in through
// the operation tables. cp_init_chip brings the chip up in a fixed order: reset, address, rings
// and enables, filter, configuration registers. Settings that must outlive a reset stay in memory
// (cpcmd, the device address, flags and multicast list) and are written again on bring-up. Cfg9346
// is both the configuration write lock and the EEPROM's serial port, so sequences that touch it
// from a running device are serialized by cp->lock.
#define MODULE_PARAM_PREFIX "8139cp."

using namespace cp;

namespace {
// A negative value selects CP_DEF_MSG_ENABLE in cp_probe; any other value is used directly as the
// message bit mask, so 3 means bits 0 and 1.
int debug = -1;
// Above this many multicast addresses the filter accepts all multicast instead of hashing them;
// exactly 32 are still hashed.
int multicast_filter_limit = 32;
module_param(debug, int, 0);
module_param(multicast_filter_limit, int, 0);
constexpr u32 CP_DEF_MSG_ENABLE = NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_LINK;
constexpr const char *DRV_NAME = "8139cp";
constexpr const char *DRV_VERSION = "1.3";
}  // namespace

static inline struct cp_adapter *cp_of(struct net_device *dev) { return (struct cp_adapter *)netdev_priv(dev); }

// ---- the internal PHY ----------------------------------------------------------------------------

// MII registers 0, 1, 4, 5 and 6 appear as chip registers; the rest read 0.
static const u8 mii_2_8139_map[8] = {BasicModeCtrl, BasicModeStatus, 0, 0, NWayAdvert, NWayLPAR, NWayExpansion, 0};

// The PHY is inside the chip, so the phy number is ignored. Register 4, for example, reads
// NWayAdvert at 0x66, while a location that is out of range or unmapped reads 0.
static int cp_phy_read(struct net_device *dev, int phy, int location) {
  struct cp_adapter *cp = cp_of(dev);
  if (location < 0 || location >= 8 || !mii_2_8139_map[location]) return 0;
  return cpr16(cp, mii_2_8139_map[location]);
}

static void cp_phy_write(struct net_device *dev, int phy, int location, int value) {
  struct cp_adapter *cp = cp_of(dev);
  if (location < 0 || location >= 8 || !mii_2_8139_map[location]) return;
  // Register 0 is BasicModeCtrl, which sits behind the Cfg9346 write lock; the other mapped
  // registers are written without unlocking.
  if (location == 0) {
    cpw8(cp, Cfg9346, Cfg9346_Unlock);
    cpw16(cp, BasicModeCtrl, (u16)value);
    cpw8(cp, Cfg9346, Cfg9346_Lock);
  } else {
    cpw16(cp, mii_2_8139_map[location], (u16)value);
  }
}

// ---- chip control --------------------------------------------------------------------------------

void cp_stop_chip(struct cp_adapter *cp) {
  cpw16(cp, IntrStatus, (u16)~cpr16(cp, IntrStatus));
  // Masked with a read-back first, so the chip stops raising interrupts before the receiver and
  // transmitter are switched off.
  cpw16_f(cp, IntrMask, 0);
  cpw8(cp, Cmd, 0);
  cpw16_f(cp, CpCmd, 0);
  cpw16_f(cp, IntrStatus, (u16)~cpr16(cp, IntrStatus));
  // Only the indices go back to 0; the socket buffers in the rings are not freed here, so that
  // stays with the caller. They must restart at 0 because cp_start_chip gives the chip the ring
  // bases again.
  cp->rx_tail = 0;
  cp->tx_head = cp->tx_tail = 0;
  // Clears the queue's byte accounting, since frames still pending at the stop will never be
  // reported as completed.
  netdev_tx_reset_queue(netdev_get_tx_queue(cp->netdev, 0));
}

static void cp_reset_chip(struct cp_adapter *cp) {
  cpw8(cp, Cmd, CmdReset);
  // The reset bit clears itself when the chip is done. The wait sleeps 10 jiffies per poll, up to
  // 1000 polls, so no spinlock may be held here or in cp_init_chip.
  for (int work = 1000; work > 0; work--) {
    if (!(cpr8(cp, Cmd) & CmdReset)) return;
    schedule_timeout_uninterruptible(10);
  }
  // A timeout is logged but not returned, so cp_init_chip carries on with the bring-up.
  netdev_err(cp->netdev, "hardware reset timeout\n");
}

void cp_start_chip(struct cp_adapter *cp) {
  // The C+ enable bits in cpcmd go in before the ring addresses, because the chip may lose a
  // TxRingAddr written while C+ transmit is still off.
  cpw16(cp, CpCmd, cp->cpcmd);
  cpw32_f(cp, HiTxRingAddr, 0);
  cpw32_f(cp, HiTxRingAddr + 4, 0);
  // ring_dma must already hold the ring block's bus address. The upper halves are written as 0,
  // which holds because cp_probe limits DMA to 32 bits.
  cpw32_f(cp, RxRingAddr, cp->ring_dma);
  cpw32_f(cp, RxRingAddr + 4, 0);
  // The transmit ring follows the receive ring in the same block, 64 * 16 = 1024 bytes in.
  cpw32_f(cp, TxRingAddr, cp->ring_dma + RING_SIZE * sizeof(struct cp_desc));
  cpw32_f(cp, TxRingAddr + 4, 0);
  // Receive and transmit are enabled last, once both rings are known to the chip.
  cpw8(cp, Cmd, RxOn | TxOn);
  netdev_tx_reset_queue(netdev_get_tx_queue(cp->netdev, 0));
}

// The caller must have unlocked Cfg9346. Bytes are packed lowest first: 00:11:22:33:44:55 is
// written as 0x33221100 and then 0x5544.
static void cp_write_mac(struct cp_adapter *cp, const u8 *a) {
  cpw32_f(cp, MAC0, (u32)a[0] | (u32)a[1] << 8 | (u32)a[2] << 16 | (u32)a[3] << 24);
  cpw32_f(cp, MAC0 + 4, (u32)a[4] | (u32)a[5] << 8);
}

void cp_init_chip(struct cp_adapter *cp) {
  struct net_device *dev = cp->netdev;
  cp_reset_chip(cp);
  cpw8_f(cp, Cfg9346, Cfg9346_Unlock);
  // The reset drops the chip's address, so the current one is written back, including one set
  // through cp_set_mac_address.
  cp_write_mac(cp, dev->address);
  cp_start_chip(cp);
  cpw8(cp, TxThresh, 0x06);
  // The filter and TxConfig follow cp_start_chip because this chip family takes its receive and
  // transmit configuration only once RxOn and TxOn are set.
  cp_write_rx_filter(cp);
  cpw32_f(cp, TxConfig, TxConfigValue);
  cpw8(cp, Config1, cpr8(cp, Config1) | DriverLoaded | PMEnable);
  // This value has neither LinkUp (0x10) nor MagicPacket (0x20) set, so both wake sources are off
  // and wol_enabled is cleared to match.
  cpw8(cp, Config3, 0x40);
  cp->wol_enabled = false;
  // Keeps bit 0 and clears the unicast, broadcast and multicast wake bits, which cp_get_wol would
  // otherwise find still set.
  cpw8(cp, Config5, cpr8(cp, Config5) & PMEStatus);
  cpw16(cp, MultiIntr, 0);
  cpw8_f(cp, Cfg9346, Cfg9346_Lock);
}

// ---- receive filter --------------------------------------------------------------------------------

// The top 6 bits of the Ethernet CRC of an address (most significant bit first).
static unsigned int mc_hash_bit(const u8 *addr) { return bitrev32(crc32_le(~0u, addr, ETH_ALEN)) >> 26; }

// Takes no lock itself; cp_set_rx_mode wraps it in cp->lock. Promiscuous mode is tested first, so
// it wins over the multicast cases.
void cp_write_rx_filter(struct cp_adapter *cp) {
  struct net_device *dev = cp->netdev;
  u32 mc_filter[2];
  u32 mode;
  if (dev->flags & IFF_PROMISC) {
    mode = AcceptBroadcast | AcceptMulticast | AcceptMyPhys | AcceptAllPhys;
    // The hash table still applies in promiscuous mode, so all 64 bits are set to let every
    // multicast group through.
    mc_filter[0] = mc_filter[1] = 0xffffffffu;
  } else if (netdev_mc_count(dev) > multicast_filter_limit || (dev->flags & IFF_ALLMULTI)) {
    mode = AcceptBroadcast | AcceptMulticast | AcceptMyPhys;
    mc_filter[0] = mc_filter[1] = 0xffffffffu;
  } else {
    mode = AcceptBroadcast | AcceptMyPhys;
    mc_filter[0] = mc_filter[1] = 0;
    struct hw_addr_entry *ha;
    netdev_hw_addr_list_for_each(ha, &dev->mc) {
      // The 6-bit hash picks one of 64 table bits: 37 gives word 37 >> 5 = 1 and bit 37 & 31 = 5.
      // Addresses may share a bit, so the filter can pass groups that were not asked for.
      unsigned int bit = mc_hash_bit(ha->addr);
      mc_filter[bit >> 5] |= 1u << (bit & 31);
      // Set inside the loop, so with an empty list multicast reception stays off: the mode is then
      // 0x0a and RxConfig gets 0xa40a.
      mode |= AcceptMulticast;
    }
  }
  cp->rx_config = RxConfigBase | mode;
  cpw32_f(cp, RxConfig, cp->rx_config);
  cpw32_f(cp, MAR0, mc_filter[0]);
  cpw32_f(cp, MAR0 + 4, mc_filter[1]);
}

void cp_set_rx_mode(struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  cp_write_rx_filter(cp);
  spin_unlock_irqrestore(&cp->lock, flags);
}

int cp_set_mac_address(struct net_device *dev, void *p) {
  struct cp_adapter *cp = cp_of(dev);
  struct sockaddr_hw *addr = (struct sockaddr_hw *)p;
  // Rejects multicast and all-zero addresses before anything has changed.
  if (!is_valid_ether_addr((const u8 *)addr->sa_data)) return -EADDRNOTAVAIL;
  memcpy(dev->address, addr->sa_data, ETH_ALEN);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // The address registers take writes only while Cfg9346 is unlocked; the lock held here keeps an
  // EEPROM access from relocking it halfway.
  cpw8_f(cp, Cfg9346, Cfg9346_Unlock);
  cp_write_mac(cp, dev->address);
  cpw8_f(cp, Cfg9346, Cfg9346_Lock);
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

struct net_device_stats *cp_get_stats(struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // The registers are left alone when the interface is down or the device is gone; the totals
  // gathered so far are still returned.
  if (netif_running(dev) && netif_device_present(dev)) {
    // The counter is 24 bits wide. Clearing it after the read makes each call add just the new
    // misses: reads of 5 and then 3 total 8.
    dev->legacy_stats.rx_missed_errors += cpr32(cp, RxMissed) & 0xffffff;
    cpw32(cp, RxMissed, 0);
  }
  spin_unlock_irqrestore(&cp->lock, flags);
  return &dev->legacy_stats;
}

// ---- the serial EEPROM -----------------------------------------------------------------------------

namespace {
// Each opcode is three bits with the serial start bit on top: 110 reads, 101 writes, and 100
// introduces an extended command whose sub-opcode sits in the top two address bits.
constexpr int EE_READ_CMD = 6, EE_WRITE_CMD = 5, EE_EXTEND_CMD = 4;
constexpr int EE_EWEN_ADDR = 3, EE_EWDS_ADDR = 0;  // the 2-bit sub-opcodes of the extended command
}  // namespace

// The read pushes the preceding write out to the chip and provides the settling time between edges
// on the serial lines.
static inline void eeprom_delay(struct cp_adapter *cp) { (void)cpr8(cp, Cfg9346); }

// Chip select goes from low to high, which is what makes the EEPROM expect a new start bit.
static void eeprom_cmd_start(struct cp_adapter *cp) {
  cpw8(cp, Cfg9346, EE_PROGRAM);
  cpw8(cp, Cfg9346, EE_PROGRAM | EE_CS);
  eeprom_delay(cp);
}

// Shifts out the low cmd_len bits, highest first. Data is set up with the clock low and held
// through the rising edge, where the EEPROM samples it.
static void eeprom_cmd(struct cp_adapter *cp, int cmd, int cmd_len) {
  for (int i = cmd_len - 1; i >= 0; i--) {
    u8 dataval = (cmd & (1 << i)) ? EE_DATA_WRITE : 0;
    cpw8(cp, Cfg9346, (u8)(EE_PROGRAM | EE_CS | dataval));
    eeprom_delay(cp);
    cpw8(cp, Cfg9346, (u8)(EE_PROGRAM | EE_CS | dataval | EE_SHIFT_CLK));
    eeprom_delay(cp);
  }
  // Ends with the clock low and the part still selected, so more bits can follow in the same
  // transaction; cp_eeprom_write sends its 16 data bits this way.
  cpw8(cp, Cfg9346, EE_PROGRAM | EE_CS);
  eeprom_delay(cp);
}

static void eeprom_cmd_end(struct cp_adapter *cp) {
  cpw8(cp, Cfg9346, EE_PROGRAM | EE_CS);
  eeprom_delay(cp);
  // Deselects the part and leaves programming mode. Zero is also Cfg9346_Lock, so any EEPROM
  // access leaves the configuration registers locked.
  cpw8(cp, Cfg9346, 0);
  eeprom_delay(cp);
}

static void eeprom_extend_cmd(struct cp_adapter *cp, int extend_cmd, int addr_len) {
  // With 6 address bits, write enable is (4 << 6) | (3 << 4) = 0x130, sent as the 9 bits
  // 100110000.
  int cmd = (EE_EXTEND_CMD << addr_len) | (extend_cmd << (addr_len - 2));
  eeprom_cmd_start(cp);
  eeprom_cmd(cp, cmd, 3 + addr_len);
  eeprom_cmd_end(cp);
}

// Returns one 16-bit word; location counts words, not bytes. Reading word 7 with 6 address bits
// sends 7 | (6 << 6) = 0x187 in 9 bits. The caller serializes access to Cfg9346.
int cp_eeprom_read(struct cp_adapter *cp, int location, int addr_len) {
  int retval = 0;
  int read_cmd = location | (EE_READ_CMD << addr_len);
  eeprom_cmd_start(cp);
  eeprom_cmd(cp, read_cmd, 3 + addr_len);
  for (int i = 16; i > 0; i--) {
    cpw8(cp, Cfg9346, EE_PROGRAM | EE_CS | EE_SHIFT_CLK);
    eeprom_delay(cp);
    // Sampled while the clock is high; the word arrives highest bit first.
    retval = (retval << 1) | ((cpr8(cp, Cfg9346) & EE_DATA_READ) ? 1 : 0);
    cpw8(cp, Cfg9346, EE_PROGRAM | EE_CS);
    eeprom_delay(cp);
  }
  cpw8(cp, Cfg9346, 0);
  eeprom_delay(cp);
  return retval;
}

void cp_eeprom_write(struct cp_adapter *cp, int location, u16 val, int addr_len) {
  // The part ignores writes until this enable command; the matching disable at the end protects
  // the contents again.
  eeprom_extend_cmd(cp, EE_EWEN_ADDR, addr_len);
  int cmd = (EE_WRITE_CMD << addr_len) | location;
  eeprom_cmd_start(cp);
  eeprom_cmd(cp, cmd, 3 + addr_len);
  eeprom_cmd(cp, val, 16);
  eeprom_cmd_end(cp);
  // Selecting the part again makes its data line report progress: low while the word is being
  // programmed, high when done.
  eeprom_cmd_start(cp);
  // The poll is bounded, so a part that never answers cannot hang the caller; running out is not
  // reported.
  for (int i = 0; i < 20000; i++)
    if (cpr8(cp, Cfg9346) & EE_DATA_READ) break;
  eeprom_cmd_end(cp);
  eeprom_extend_cmd(cp, EE_EWDS_ADDR, addr_len);
}

// Word 0 holds the signature 0x8129. If it reads back correctly with 8 address bits the part is
// the larger one, otherwise 6 bits are assumed.
static int cp_eeprom_addr_len(struct cp_adapter *cp) { return cp_eeprom_read(cp, 0, 8) == 0x8129 ? 8 : 6; }

int cp_get_eeprom_len(struct net_device *dev) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // The size is in bytes: 128 is 64 words of 16 bits, as reached by 6 address bits.
  int size = cp_eeprom_read(cp, 0, 8) == 0x8129 ? 256 : 128;
  spin_unlock_irqrestore(&cp->lock, flags);
  return size;
}

// Maps a byte range onto 16-bit words whose low byte comes first. Offset 3 with length 4 takes the
// high byte of word 1, both bytes of word 2 and the low byte of word 3. The range is not checked
// here, so it must lie within cp_get_eeprom_len.
int cp_get_eeprom(struct net_device *dev, u32 *magic, u32 offset, u32 len, u8 *data) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  *magic = 0x8139;
  spin_lock_irqsave(&cp->lock, flags);
  int addr_len = cp_eeprom_addr_len(cp);
  u32 i = 0, addr = offset >> 1;
  if (offset & 1) {
    u16 val = (u16)cp_eeprom_read(cp, (int)addr, addr_len);
    data[i++] = (u8)(val >> 8);
    addr++;
  }
  while (i + 1 < len) {
    u16 val = (u16)cp_eeprom_read(cp, (int)addr, addr_len);
    data[i++] = (u8)val;
    data[i++] = (u8)(val >> 8);
    addr++;
  }
  if (i < len) data[i] = (u8)cp_eeprom_read(cp, (int)addr, addr_len);
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

int cp_set_eeprom(struct net_device *dev, u32 magic, u32 offset, u32 len, const u8 *data) {
  struct cp_adapter *cp = cp_of(dev);
  // The magic must be the one cp_get_eeprom hands out, which stops an image meant for another
  // device before anything is written.
  if (magic != 0x8139) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  int addr_len = cp_eeprom_addr_len(cp);
  u32 i = 0, addr = offset >> 1;
  if (offset & 1) {
    // The EEPROM writes whole words, so a lone byte needs its neighbour read first: low byte 0x34
    // with new data 0xAB writes 0xAB34.
    u16 val = (u16)(cp_eeprom_read(cp, (int)addr, addr_len) & 0xff);
    val |= (u16)(data[i++] << 8);
    cp_eeprom_write(cp, (int)addr, val, addr_len);
    addr++;
  }
  while (i + 1 < len) {
    u16 val = (u16)(data[i] | data[i + 1] << 8);
    i += 2;
    cp_eeprom_write(cp, (int)addr, val, addr_len);
    addr++;
  }
  if (i < len) {
    // The same merge at the tail, this time keeping the high byte.
    u16 val = (u16)(cp_eeprom_read(cp, (int)addr, addr_len) & 0xff00);
    val |= data[i];
    cp_eeprom_write(cp, (int)addr, val, addr_len);
  }
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

// ---- wake-on-LAN -----------------------------------------------------------------------------------

void cp_get_wol(struct net_device *dev, struct wol_record *wol) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  wol->supported = WAKE_PHY | WAKE_BCAST | WAKE_MAGIC | WAKE_MCAST | WAKE_UCAST;
  wol->wolopts = 0;
  // The chip's wake bits count only while wol_enabled is set; otherwise no option is reported,
  // whatever Config3 and Config5 hold.
  if (cp->wol_enabled) {
    u8 options = cpr8(cp, Config3);
    if (options & LinkUp) wol->wolopts |= WAKE_PHY;
    if (options & MagicPacket) wol->wolopts |= WAKE_MAGIC;
    options = cpr8(cp, Config5);
    if (options & UWF) wol->wolopts |= WAKE_UCAST;
    if (options & BWF) wol->wolopts |= WAKE_BCAST;
    if (options & MWF) wol->wolopts |= WAKE_MCAST;
  }
  spin_unlock_irqrestore(&cp->lock, flags);
}

int cp_set_wol(struct net_device *dev, const struct wol_record *wol) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // Just the two wake bits are replaced and the rest of Config3 is kept: 0x40 with WAKE_MAGIC
  // becomes 0x60.
  u8 options = cpr8(cp, Config3) & (u8)~(LinkUp | MagicPacket);
  if (wol->wolopts & WAKE_PHY) options |= LinkUp;
  if (wol->wolopts & WAKE_MAGIC) options |= MagicPacket;
  cpw8(cp, Cfg9346, Cfg9346_Unlock);
  cpw8(cp, Config3, options);
  cpw8(cp, Cfg9346, Cfg9346_Lock);
  options = cpr8(cp, Config5) & (u8)~(UWF | MWF | BWF);
  if (wol->wolopts & WAKE_UCAST) options |= UWF;
  if (wol->wolopts & WAKE_BCAST) options |= BWF;
  if (wol->wolopts & WAKE_MCAST) options |= MWF;
  cpw8(cp, Config5, options);
  // Gates what cp_get_wol reports and tells cp_remove to bring the device back to full power;
  // cp_init_chip clears it.
  cp->wol_enabled = wol->wolopts != 0;
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

// ---- statistics ------------------------------------------------------------------------------------

static const char stats_names[STATS_COUNT][ETH_GSTRING_LEN] = {
    "tx_ok",       "rx_ok",       "tx_err",      "rx_err",   "rx_fifo",  "frame_align", "tx_ok_1col",
    "tx_ok_mcol",  "rx_ok_phys",  "rx_ok_bcast", "rx_ok_mcast", "tx_abort", "tx_underrun", "rx_frags",
};

// The count must match both stats_names and the number of values cp_get_ethtool_stats stores;
// other string sets are refused.
int cp_get_sset_count(struct net_device *dev, int set) { return set == ETH_SS_STATS ? (int)STATS_COUNT : -EOPNOTSUPP; }

void cp_get_strings(struct net_device *dev, int set, u8 *buf) {
  if (set == ETH_SS_STATS) memcpy(buf, stats_names, sizeof(stats_names));
}

// Has the chip write its counters into a temporary DMA block and copies them out. The GFP_KERNEL
// allocation may sleep, so no spinlock may be held.
void cp_get_ethtool_stats(struct net_device *dev, u64 *values) {
  struct cp_adapter *cp = cp_of(dev);
  dma_address dma;
  struct cp_dma_stats *nic =
      (struct cp_dma_stats *)dma_alloc_coherent(&cp->pdev->dev, sizeof(*nic), &dma, GFP_KERNEL);
  if (!nic) return;
  cpw32(cp, StatsAddr + 4, 0);
  // Writing the low half starts the dump, so the high half goes first. The block's alignment
  // leaves the low address bits free for the command: 0x12345000 is written as 0x12345008.
  cpw32_f(cp, StatsAddr, dma | DumpStats);
  // The chip clears DumpStats when the block is filled; the wait is limited to about 1000 * 10 us
  // = 10 ms.
  for (int i = 0; i < 1000; i++) {
    if (!(cpr32(cp, StatsAddr) & DumpStats)) break;
    __udelay(10);
  }
  // Takes the block's address away from the chip before the memory is freed.
  cpw32(cp, StatsAddr, 0);
  cpw32_f(cp, StatsAddr + 4, 0);
  int i = 0;
  // The order must follow stats_names, since the reader pairs names and values by position alone.
  values[i++] = nic->tx_ok;
  values[i++] = nic->rx_ok;
  values[i++] = nic->tx_err;
  values[i++] = nic->rx_err;
  values[i++] = nic->rx_fifo;
  values[i++] = nic->frame_align;
  values[i++] = nic->tx_ok_1col;
  values[i++] = nic->tx_ok_mcol;
  values[i++] = nic->rx_ok_phys;
  values[i++] = nic->rx_ok_bcast;
  values[i++] = nic->rx_ok_mcast;
  values[i++] = nic->tx_abort;
  values[i++] = nic->tx_underrun;
  // The one value that comes from the driver's own count and not from the dump.
  values[i++] = cp->rx_frags;
  dma_free_coherent(&cp->pdev->dev, sizeof(*nic), nic, dma);
}

// ---- ioctls and features ---------------------------------------------------------------------------

int cp_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd) {
  struct cp_adapter *cp = cp_of(dev);
  // The MII registers are reached through ioctls only while the interface is up.
  if (!netif_running(dev)) return -EINVAL;
  // The MII record sits in the request's union, as every MII ioctl caller lays it out.
  struct mii_ioctl_data *data = (struct mii_ioctl_data *)((u8 *)rq + 16);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  // The library calls back into cp_phy_read and cp_phy_write, which take no lock themselves, so it
  // is held here.
  int rc = generic_mii_ioctl(&cp->mii, data, cmd, nullptr);
  spin_unlock_irqrestore(&cp->lock, flags);
  return rc;
}

netdev_features_t cp_features_check(struct skbuff *skb, struct net_device *dev, netdev_features_t features) {
  // The segment size field in a descriptor is 11 bits wide. A packet with a gso_size of 2048 or
  // more loses TSO, so the stack segments it in software; other packets are unaffected.
  if (skb_shinfo(skb)->gso_size > MSSMask) features &= ~NETIF_F_TSO;
  return netdev_vlan_features_limit(skb, features);
}

int cp_set_features(struct net_device *dev, netdev_features_t features) {
  struct cp_adapter *cp = cp_of(dev);
  // The XOR leaves just the bits that differ, so a change to other features never touches the
  // chip.
  if (!((dev->features ^ features) & (NETIF_F_RXCSUM | NETIF_F_HW_VLAN_CTAG_RX))) return 0;
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  if (features & NETIF_F_RXCSUM)
    cp->cpcmd |= RxChkSum;
  else
    cp->cpcmd &= (u16)~RxChkSum;
  if (features & NETIF_F_HW_VLAN_CTAG_RX)
    cp->cpcmd |= RxVlanOn;
  else
    cp->cpcmd &= (u16)~RxVlanOn;
  // cpcmd keeps the new setting as well, so cp_start_chip applies it again after a reset.
  cpw16_f(cp, CpCmd, cp->cpcmd);
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

// ---- ethtool operations ----------------------------------------------------------------------------

static constexpr unsigned int CP_REGS_SIZE = 256;

static void cp_get_drvinfo(struct net_device *dev, struct driver_info_record *info) {
  struct cp_adapter *cp = cp_of(dev);
  strscpy(info->driver, DRV_NAME, sizeof(info->driver));
  strscpy(info->version, DRV_VERSION, sizeof(info->version));
  strscpy(info->bus_info, pci_name(cp->pdev), sizeof(info->bus_info));
}

static int cp_get_regs_len(struct net_device *) { return (int)CP_REGS_SIZE; }

static void cp_get_regs(struct net_device *dev, struct regs_record *regs, void *p) {
  struct cp_adapter *cp = cp_of(dev);
  // A buffer shorter than the 256-byte register window is left untouched.
  if (regs->len < CP_REGS_SIZE) return;
  regs->version = 1;
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  memcpy_fromio(p, cp->regs, CP_REGS_SIZE);
  spin_unlock_irqrestore(&cp->lock, flags);
}

static u32 cp_get_msglevel(struct net_device *dev) { return cp_of(dev)->msg_enable; }
static void cp_set_msglevel(struct net_device *dev, u32 level) { cp_of(dev)->msg_enable = level; }

static int cp_nway_reset(struct net_device *dev) { return mii_nway_restart(&cp_of(dev)->mii); }

static int cp_et_get_eeprom(struct net_device *dev, struct eeprom_record *ee, u8 *data) {
  return cp_get_eeprom(dev, &ee->magic, ee->offset, ee->len, data);
}
static int cp_et_set_eeprom(struct net_device *dev, struct eeprom_record *ee, u8 *data) {
  return cp_set_eeprom(dev, ee->magic, ee->offset, ee->len, data);
}

// The ring size is a compile-time constant, so the current and maximum values are the same 64.
static void cp_get_ringparam(struct net_device *, struct ring_record *ring) {
  ring->rx_max_pending = RING_SIZE;
  ring->tx_max_pending = RING_SIZE;
  ring->rx_pending = RING_SIZE;
  ring->tx_pending = RING_SIZE;
}

static void cp_et_get_strings(struct net_device *dev, u32 set, u8 *buf) { cp_get_strings(dev, (int)set, buf); }
static void cp_et_get_stats(struct net_device *dev, struct stats_record *, u64 *values) {
  cp_get_ethtool_stats(dev, values);
}

static int cp_get_link_ksettings(struct net_device *dev, struct link_settings_record *cmd) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  // Held because the MII helper reads the PHY through several register accesses that must not mix
  // with other users.
  spin_lock_irqsave(&cp->lock, flags);
  mii_ethtool_get_link_ksettings(&cp->mii, cmd);
  spin_unlock_irqrestore(&cp->lock, flags);
  return 0;
}

static int cp_set_link_ksettings(struct net_device *dev, const struct link_settings_record *cmd) {
  struct cp_adapter *cp = cp_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  int rc = mii_ethtool_set_link_ksettings(&cp->mii, cmd);
  spin_unlock_irqrestore(&cp->lock, flags);
  return rc;
}

// The cp_et_ wrappers exist to unpack the request records into the plain arguments that the
// functions declared in 8139cp.h take.
static const struct ethtool_ops cp_ethtool_ops = {
    .get_drvinfo = cp_get_drvinfo,
    .get_regs_len = cp_get_regs_len,
    .get_regs = cp_get_regs,
    .get_wol = cp_get_wol,
    .set_wol = cp_set_wol,
    .get_msglevel = cp_get_msglevel,
    .set_msglevel = cp_set_msglevel,
    .nway_reset = cp_nway_reset,
    .get_link = ethtool_op_get_link,
    .get_eeprom_len = cp_get_eeprom_len,
    .get_eeprom = cp_et_get_eeprom,
    .set_eeprom = cp_et_set_eeprom,
    .get_ringparam = cp_get_ringparam,
    .get_strings = cp_et_get_strings,
    .get_ethtool_stats = cp_et_get_stats,
    .get_sset_count = cp_get_sset_count,
    .get_link_ksettings = cp_get_link_ksettings,
    .set_link_ksettings = cp_set_link_ksettings,
};

// ---- probe and remove ------------------------------------------------------------------------------

static int cp_probe(struct pci_dev *pdev, const struct pci_id_entry *ent) {
  // Static, so the banner appears once however many adapters are probed.
  static bool banner_shown;
  if (!banner_shown) {
    printk(KERN_INFO "8139cp: %s", "8139cp: 10/100 PCI Ethernet driver v1.3 (Mar 22, 2004)\n");
    banner_shown = true;
  }
  // The older 8139 shares this PCI ID and differs in revision: below 0x20 it has no C+ mode, so
  // -ENODEV leaves it for 8139too.
  if (pdev->vendor == 0x10ec && pdev->device == 0x8139 && pdev->revision < 0x20) {
    dev_info(&pdev->dev, "This (id %04x:%04x rev %02x) is not an 8139C+ compatible chip, use 8139too\n",
             pdev->vendor, pdev->device, pdev->revision);
    return -ENODEV;
  }
  // The adapter record is the device's private area, zeroed and freed together with it; one
  // transmit and one receive queue.
  struct net_device *dev = alloc_etherdev_mqs(sizeof(struct cp_adapter), 1, 1);
  if (!dev) return -ENOMEM;
  SET_NETDEV_DEV(dev, &pdev->dev);
  struct cp_adapter *cp = cp_of(dev);
  cp->pdev = pdev;
  cp->netdev = dev;
  cp->msg_enable = debug < 0 ? CP_DEF_MSG_ENABLE : (u32)debug;
  spin_lock_init(&cp->lock);
  cp->mii.netdev = dev;
  cp->mii.phy_address = 32;
  cp->mii.phy_address_mask = 0x1f;
  cp->mii.register_mask = 0x1f;
  cp->mii.read_register = cp_phy_read;
  cp->mii.write_register = cp_phy_write;
  cp->rx_buf_size = cp_rx_buf_size_for(dev->mtu);

  // From here each failure jumps to the label that undoes the steps already taken, so a new step
  // needs its undo in the matching place below.
  int rc = pci_enable_device(pdev);
  if (rc) goto err_out_free;
  rc = pci_set_mwi(pdev);
  if (rc) goto err_out_disable;
  rc = pci_request_regions(pdev, DRV_NAME);
  if (rc) goto err_out_mwi;
  {
    resource_size_t pciaddr = pci_resource_start(pdev, 1);
    if (!pciaddr || !(pci_resource_flags(pdev, 1) & IORESOURCE_MEM)) {
      rc = -EIO;
      dev_err(&pdev->dev, "no MMIO resource\n");
      goto err_out_res;
    }
    if (pci_resource_len(pdev, 1) < 256) {
      rc = -EIO;
      dev_err(&pdev->dev, "MMIO resource (%llx) too small\n", (unsigned long long)pci_resource_len(pdev, 1));
      goto err_out_res;
    }
    // Both masks are 32 bits because cp_start_chip and the statistics dump write the upper address
    // halves as 0.
    rc = dma_set_mask(&pdev->dev, DMA_BIT_MASK(32));
    if (rc) {
      dev_err(&pdev->dev, "No usable DMA configuration, aborting\n");
      goto err_out_res;
    }
    rc = dma_set_coherent_mask(&pdev->dev, DMA_BIT_MASK(32));
    if (rc) {
      dev_err(&pdev->dev, "No usable consistent DMA configuration, aborting\n");
      goto err_out_res;
    }
    // This is just the remembered value; cp_start_chip writes it to the chip later.
    cp->cpcmd = PCIMulRW | RxChkSum | CpRxOn | CpTxOn;
    dev->features |= NETIF_F_RXCSUM;
    dev->hw_feature_mask |= NETIF_F_RXCSUM;
    u8 *regs = (u8 *)ioremap(pciaddr, 256);
    if (!regs) {
      rc = -EIO;
      dev_err(&pdev->dev, "Cannot map PCI MMIO (%Lx@%Lx)\n", (unsigned long long)pci_resource_len(pdev, 1),
              (unsigned long long)pciaddr);
      goto err_out_res;
    }
    cp->regs = regs;
  }
  // Quiets whatever state the chip was left in, before the EEPROM is read and the device becomes
  // visible.
  cp_stop_chip(cp);
  {
    int addr_len = cp_eeprom_addr_len(cp);
    for (int i = 0; i < 3; i++) {
      // Words 7 to 9 hold the station address, low byte first: a word 7 of 0x1100 gives the
      // address bytes 00 and 11.
      u16 w = (u16)cp_eeprom_read(cp, 7 + i, addr_len);
      dev->address[2 * i] = (u8)w;
      dev->address[2 * i + 1] = (u8)(w >> 8);
    }
  }
  // The operation tables, NAPI and features must be in place before register_netdev, since the
  // interface can be opened as soon as it is registered.
  dev->driver_ops = &cp_netdev_ops;
  dev->ethtool_ops = &cp_ethtool_ops;
  netif_napi_add(dev, &cp->napi, cp_poll, 16);
  dev->watchdog_timeo = 6 * HZ;
  dev->features |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
  dev->hw_feature_mask |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
  dev->vlan_inherit_features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HIGHDMA;
  dev->mtu_min = 60;
  dev->mtu_max = 4096;
  dev->irq_line = (int)pdev->irq;
  rc = register_netdev(dev);
  if (rc) goto err_out_iomap;
  netdev_info(dev, "RTL-8139C+ at 0x%p, %pM, IRQ %d\n", cp->regs, dev->address, (int)pdev->irq);
  dev_set_drvdata(&pdev->dev, dev);
  pci_set_master(pdev);
  return 0;

// The labels fall through in reverse order of setup, and rc still carries the error of the step
// that failed.
err_out_iomap:
  netif_napi_del(&cp->napi);
  iounmap(cp->regs);
err_out_res:
  pci_release_regions(pdev);
err_out_mwi:
  pci_clear_mwi(pdev);
err_out_disable:
  pci_disable_device(pdev);
err_out_free:
  free_netdev(dev);
  return rc;
}

static void cp_remove(struct pci_dev *pdev) {
  struct net_device *dev = (struct net_device *)dev_get_drvdata(&pdev->dev);
  struct cp_adapter *cp = cp_of(dev);
  // Comes first, because unregistering closes a running interface, and that still needs the mapped
  // registers.
  unregister_netdev(dev);
  iounmap(cp->regs);
  if (cp->wol_enabled) pci_set_power_state(pdev, PCI_D0);
  pci_release_regions(pdev);
  pci_clear_mwi(pdev);
  pci_disable_device(pdev);
  dev_set_drvdata(&pdev->dev, nullptr);
  // Must be last: cp lies inside the memory freed here.
  free_netdev(dev);
}

// The revision test in cp_probe applies to the first entry only. The empty entry ends the table.
static const struct pci_id_entry cp_pci_tbl[] = {
    {0x10ec, 0x8139, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x0357, 0x000a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {},
};

static struct pci_driver_record cp_driver = {
    .name = DRV_NAME,
    .id_table = cp_pci_tbl,
    .probe = cp_probe,
    .remove = cp_remove,
};

static int __init cp_init(void) { return __pci_register_driver(&cp_driver, nullptr, DRV_NAME); }
// Runs cp_init at boot, in the device stage of the initcalls, when the PCI core is ready to accept
// drivers.
device_initcall(cp_init);
