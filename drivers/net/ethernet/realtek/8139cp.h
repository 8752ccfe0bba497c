// The RTL-8139C+ driver's adapter record, registers and descriptors, for
// the driver's files and its tests.
#pragma once

#include "nolvo/mii.h"
#include "nolvo/spinlock.h"
#include "nolvo/dma-mapping.h"
#include "net/napi.h"
#include "net/netdevice.h"

// Defines what the chip and the driver share, namely the register offsets, the bit values, the
// 16-byte descriptor and the statistics block, together with cp_adapter, the per-device state
// behind both source files. Registers are reached through the cpr and cpw helpers on the mapped
// base in cp->regs, where the _f forms are for writes that must arrive before the next step. The
// two rings share one DMA block, receive first, and the head and tail indices in cp_adapter track
// them.
struct pci_dev;
struct skbuff;

namespace cp {

// Registers (BAR 1).
inline constexpr u32 MAC0 = 0x00, MAR0 = 0x08, StatsAddr = 0x10, TxRingAddr = 0x20, HiTxRingAddr = 0x28, Cmd = 0x37,
  IntrMask = 0x3c, IntrStatus = 0x3e, TxConfig = 0x40, RxConfig = 0x44, RxMissed = 0x4c, Cfg9346 = 0x50,
  Config1 = 0x52, Config3 = 0x59, MultiIntr = 0x5c, BasicModeCtrl = 0x62, BasicModeStatus = 0x64,
  NWayAdvert = 0x66, NWayLPAR = 0x68, NWayExpansion = 0x6a, Config5 = 0xd8, TxPoll = 0xd9, CpCmd = 0xe0,
  RxRingAddr = 0xe4, TxThresh = 0xec;

// Command and configuration bits.
inline constexpr u32 CmdReset = 0x10, RxOn = 0x08, TxOn = 0x04,
  Cfg9346_Lock = 0x00, Cfg9346_Unlock = 0xc0,
  EE_PROGRAM = 0x80, EE_CS = 0x08, EE_SHIFT_CLK = 0x04, EE_DATA_WRITE = 0x02, EE_DATA_READ = 0x01,
  DriverLoaded = 0x20, PMEnable = 0x01, LinkUp = 0x10, MagicPacket = 0x20, PMEStatus = 0x01,
  UWF = 0x10, BWF = 0x40, MWF = 0x20, NormalTxPoll = 0x40,
  RxVlanOn = 0x0040, RxChkSum = 0x0020, PCIMulRW = 0x0008, CpRxOn = 0x0002, CpTxOn = 0x0001,
  AcceptAllPhys = 0x01, AcceptMyPhys = 0x02, AcceptMulticast = 0x04, AcceptBroadcast = 0x08,
  RxConfigBase = 0xa400, TxConfigValue = 0x03000600, DumpStats = 0x8;

// Interrupt bits and masks.
inline constexpr u16 RxOK = 0x0001, RxErr = 0x0002, TxOK = 0x0004, TxErr = 0x0008, RxEmpty = 0x0010, LinkChg = 0x0020,
  RxFIFOOvr = 0x0040, TxEmpty = 0x0080, SWInt = 0x0100, PciErr = 0x8000,
  cp_intr_mask = 0x80ff, cp_norx_intr_mask = 0x80ac, cp_rx_intr_mask = 0x0053, cp_tx_intr_mask = 0x018c;

// Descriptor command and status bits.
inline constexpr u32 DescOwn = 0x80000000u, RingEnd = 0x40000000u, FirstFrag = 0x20000000u, LastFrag = 0x10000000u,
  LargeSend = 0x08000000u, MSSShift = 16, MSSMask = 0x7ff, IPCS = 0x00040000u, UDPCS = 0x00020000u,
  TCPCS = 0x00010000u, TxVlanTag = 0x00020000u, RxVlanTagged = 0x00010000u,
  TxError = 0x00800000u, TxFIFOUnder = 0x02000000u, TxOWC = 0x00400000u, TxLinkFail = 0x00200000u,
  TxMaxCol = 0x00100000u, TxColCntShift = 16, TxColCntMask = 0xf,
  RxError = 0x00100000u, RxErrFrame = 0x08000000u, RxErrCRC = 0x00040000u, RxErrRunt = 0x00080000u,
  RxErrLong = 0x00200000u, RxErrFIFO = 0x00400000u, RxProtoMask = 0x00030000u, RxProtoTCP = 1, RxProtoUDP = 2,
  RxProtoIP = 3, UDPFail = 0x00004000u, TCPFail = 0x00002000u, RxLengthMask = 0x1fff;

// Applies to both rings and sizes the per-slot arrays in cp_adapter; cp_start_chip also derives
// the transmit ring's address from it.
inline constexpr unsigned int RING_SIZE = 64;
inline constexpr unsigned int RING_BYTES = RING_SIZE * 16 * 2 + 64;  // the ring block: 2112 bytes
inline constexpr unsigned int TX_WAKE_THRESH = RING_SIZE / 4 + 2;   // 18
inline constexpr unsigned int RX_BUF_DEFAULT = 1536;
// 13 counters from the chip's dump plus the driver's rx_frags; stats_names needs one name for
// each.
inline constexpr unsigned int STATS_COUNT = 14;

}  // namespace cp

// Read and written by the chip, so neither the field order nor the size may change.
struct cp_desc {
  u32 opts1;
  u32 opts2;
  u64 addr;
};
// cp_start_chip multiplies this size by RING_SIZE to place the transmit ring, so a padded struct
// would point the chip at the wrong memory.
static_assert(sizeof(cp_desc) == 16, "hardware descriptor");

// Filled by the chip through DMA. The fields must stay in this order without padding: 24 + 4 + 4 +
// 8 + 16 + 4 + 4 = 64 bytes.
struct cp_dma_stats {
  u64 tx_ok, rx_ok, tx_err;
  u32 rx_err;
  u16 rx_fifo, frame_align;
  u32 tx_ok_1col, tx_ok_mcol;
  u64 rx_ok_phys, rx_ok_bcast;
  u32 rx_ok_mcast;
  u16 tx_abort, tx_underrun;
} __attribute__((packed));
static_assert(sizeof(cp_dma_stats) == 64, "hardware dump block");

struct cp_adapter {
  u8 *regs;
  struct net_device *netdev;
  // Serializes multi-step register sequences, above all those on Cfg9346, and changes to cpcmd. It
  // is taken with interrupts disabled.
  spinlock_t lock;
  u32 msg_enable;
  struct napi_instance napi;
  struct pci_dev *pdev;
  // The value last written to RxConfig, stored by cp_write_rx_filter.
  u32 rx_config;
  // The wanted CpCmd value. cp_stop_chip zeroes the register but not this copy, so the next start
  // restores it.
  u16 cpcmd;
  u32 rx_frags;
  unsigned int rx_tail;
  struct cp_desc *rx_ring;
  struct skbuff *rx_skb[cp::RING_SIZE];
  dma_address rx_dma[cp::RING_SIZE];
  // tx_head is the next slot to fill and tx_tail the oldest one still in use; equal values mean an
  // empty ring.
  unsigned int tx_head, tx_tail;
  struct cp_desc *tx_ring;
  struct skbuff *tx_skb[cp::RING_SIZE];
  u32 tx_opts[cp::RING_SIZE];
  unsigned int rx_buf_size;
  bool wol_enabled;
  // Bus address of the block holding both rings; it must be valid before cp_start_chip runs.
  dma_address ring_dma;
  // Links the generic MII library to cp_phy_read and cp_phy_write.
  struct mii_interface mii;
};

// Register access, with the read-back that makes a write reach the chip.
static inline u8 cpr8(struct cp_adapter *cp, unsigned int r) { return *(volatile u8 *)(cp->regs + r); }
static inline u16 cpr16(struct cp_adapter *cp, unsigned int r) { return *(volatile u16 *)(cp->regs + r); }
static inline u32 cpr32(struct cp_adapter *cp, unsigned int r) { return *(volatile u32 *)(cp->regs + r); }
// Volatile keeps the compiler from dropping or merging accesses, but the bus may still delay the
// write until a later read.
static inline void cpw8(struct cp_adapter *cp, unsigned int r, u8 v) { *(volatile u8 *)(cp->regs + r) = v; }
static inline void cpw16(struct cp_adapter *cp, unsigned int r, u16 v) { *(volatile u16 *)(cp->regs + r) = v; }
static inline void cpw32(struct cp_adapter *cp, unsigned int r, u32 v) { *(volatile u32 *)(cp->regs + r) = v; }
// The read-back has the same width and register as the write, so use it only where reading has no
// side effect.
static inline void cpw8_f(struct cp_adapter *cp, unsigned int r, u8 v) { cpw8(cp, r, v); (void)cpr8(cp, r); }
static inline void cpw16_f(struct cp_adapter *cp, unsigned int r, u16 v) { cpw16(cp, r, v); (void)cpr16(cp, r); }
static inline void cpw32_f(struct cp_adapter *cp, unsigned int r, u32 v) { cpw32(cp, r, v); (void)cpr32(cp, r); }

// One slot always stays unused so that a full ring differs from an empty one. Head 0 and tail 0
// give 63 free; head 10 and tail 60 give 60 - 10 - 1 = 49; head 5 and tail 6 give 0.
static inline unsigned int cp_tx_free(const struct cp_adapter *cp) {
  return cp->tx_tail <= cp->tx_head ? cp->tx_tail + cp::RING_SIZE - 1 - cp->tx_head : cp->tx_tail - cp->tx_head - 1;
}

// The chip and its configuration.
void cp_stop_chip(struct cp_adapter *cp);
void cp_start_chip(struct cp_adapter *cp);
// Sleeps while waiting for the reset, so call it from process context without cp->lock.
void cp_init_chip(struct cp_adapter *cp);
void cp_write_rx_filter(struct cp_adapter *cp);
void cp_set_rx_mode(struct net_device *dev);
int cp_set_mac_address(struct net_device *dev, void *p);
// Works in 16-bit words and takes no lock; addr_len is 6 or 8 depending on the part. The
// cp_get_eeprom and cp_set_eeprom calls below work in bytes and take cp->lock themselves.
int cp_eeprom_read(struct cp_adapter *cp, int location, int addr_len);
void cp_eeprom_write(struct cp_adapter *cp, int location, u16 val, int addr_len);
int cp_get_eeprom_len(struct net_device *dev);
int cp_get_eeprom(struct net_device *dev, u32 *magic, u32 offset, u32 len, u8 *data);
int cp_set_eeprom(struct net_device *dev, u32 magic, u32 offset, u32 len, const u8 *data);
void cp_get_wol(struct net_device *dev, struct wol_record *wol);
int cp_set_wol(struct net_device *dev, const struct wol_record *wol);
// Stores STATS_COUNT values, so the array needs room for 14. May sleep.
void cp_get_ethtool_stats(struct net_device *dev, u64 *values);
void cp_get_strings(struct net_device *dev, int set, u8 *buf);
int cp_get_sset_count(struct net_device *dev, int set);
int cp_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd);
int cp_set_features(struct net_device *dev, netdev_features_t features);
netdev_features_t cp_features_check(struct skbuff *skb, struct net_device *dev, netdev_features_t features);
struct net_device_stats *cp_get_stats(struct net_device *dev);

// The rings and the frame path.
extern const struct netdev_driver_ops cp_netdev_ops;
int cp_open(struct net_device *dev);
int cp_close(struct net_device *dev);
int cp_xmit(struct skbuff *skb, struct net_device *dev);
int cp_change_mtu(struct net_device *dev, int new_mtu);
void cp_tx_timeout(struct net_device *dev, unsigned int txqueue);
int cp_interrupt(int irq, void *dev_instance);
// Registered by cp_probe as the NAPI poll function with a weight of 16.
int cp_poll(struct napi_instance *napi, int budget);
// Delivers up to `budget` received frames; *empty says whether the ring ran dry.
int cp_rx_walk(struct cp_adapter *cp, int budget, bool *empty);
void cp_tx_reclaim(struct cp_adapter *cp);
// cp_probe uses this to set rx_buf_size from the device's initial MTU.
unsigned int cp_rx_buf_size_for(unsigned int mtu);
