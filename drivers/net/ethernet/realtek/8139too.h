// The RTL8139/RTL8129 driver ("8139too"): the adapter record, the register
// map and the routines its two files and its tests share.
#pragma once

#include "nolvo/iomap.h"
#include "nolvo/mii.h"
#include "nolvo/spinlock.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/workqueue.h"
#include "net/napi.h"
#include "net/netdevice.h"

// Names the chip's register offsets and bits and keeps one adapter record per net_device, reached
// through rtl_of. Register traffic goes through the rtl_r and rtl_w helpers, which add an offset
// to the record's mmio_addr. Transmit state is a pair of running counters over four fixed buffers;
// receive state is a running byte offset into one ring buffer. The interrupt handler and the poll
// both change the interrupt mask under lock, while rx_lock keeps the poll and the timeout recovery
// apart.
struct pci_dev;
struct pci_id_entry;

namespace rtl8139 {

// Registers.
inline constexpr u32 MAC0 = 0x00, MAR0 = 0x08, TxStatus0 = 0x10, TxAddr0 = 0x20, RxBuf = 0x30, ChipCmd = 0x37,
  RxBufPtr = 0x38, IntrMask = 0x3c, IntrStatus = 0x3e, TxConfig = 0x40, RxConfig = 0x44, RxMissed = 0x4c,
  Cfg9346 = 0x50, Config1 = 0x52, Config3 = 0x59, Config4 = 0x5a, HltClk = 0x5b, MultiIntr = 0x5c,
  BasicModeCtrl = 0x62, BasicModeStatus = 0x64, NWayAdvert = 0x66, NWayLPAR = 0x68, NWayExpansion = 0x6a,
  CSCR = 0x74, Config5 = 0xd8;

// Command, configuration and line bits.
inline constexpr u8 CmdReset = 0x10, CmdRxEnb = 0x08, CmdTxEnb = 0x04, RxBufEmpty = 0x01,
  Cfg9346_Lock = 0x00, Cfg9346_Unlock = 0xc0,
  EE_PROGRAM = 0x80, EE_CS = 0x08, EE_SHIFT_CLK = 0x04, EE_DATA_WRITE = 0x02, EE_DATA_READ = 0x01,
  Cfg1_PM_Enable = 0x01, LWAKE = 0x10, Cfg1_Sleep = 0x02, Cfg3_LinkUp = 0x10, Cfg3_Magic = 0x20,
  LWPTN = 0x04, MDIO_DIR = 0x80, MDIO_DATA_OUT = 0x04, MDIO_DATA_IN = 0x02, MDIO_CLK = 0x01,
  Cfg5_UWF = 0x10, Cfg5_MWF = 0x20, Cfg5_BWF = 0x40, HltClk_Run = 0x52, HltClk_Halt = 0x48;
inline constexpr u16 CSCR_LinkChangeBit = 0x0800;

// Receive configuration.
inline constexpr u32 AcceptAllPhys = 0x01, AcceptMyPhys = 0x02, AcceptMulticast = 0x04, AcceptBroadcast = 0x08,
  AcceptRunt = 0x10, AcceptErr = 0x20, rtl8139_rx_config = 0xf780, TxConfigValue = 0x03000680,
  TxConfigClearAbort = 1, HwVersionMask = 0x7cc00000;

// Interrupt bits and masks.
inline constexpr u16 RxOK = 0x0001, RxErr = 0x0002, TxOK = 0x0004, TxErr = 0x0008, RxOverflow = 0x0010,
  RxUnderrun = 0x0020, RxFIFOOver = 0x0040, PCSTimeout = 0x4000, PCIErr = 0x8000,
  rtl8139_intr_mask = 0xc07f, rtl8139_norx_intr_mask = 0xc02e, RxAckBits = 0x0051;

// Transmit status bits.
inline constexpr u32 TxCarrierLost = 0x80000000u, TxAborted = 0x40000000u, TxOutOfWindow = 0x20000000u,
  TxStatOK = 0x8000, TxUnderrun = 0x4000, TX_FIFO_THRESH_START = 0x80000, TX_FIFO_THRESH_STEP = 0x20000,
  TX_FIFO_THRESH_MAX = 0x300000;

// Receive status bits of a record's header.
inline constexpr u16 RxStatusOK = 0x0001, RxBadAlign = 0x0002, RxCRCErr = 0x0004, RxTooLong = 0x0008,
  RxRunt = 0x0010, RxBadSymbol = 0x0020, RX_EARLY_LEN = 0xfff0;

// The buffers.
inline constexpr unsigned int RX_BUF_LEN = 32768, RX_BUF_PAD = 16, RX_BUF_SLACK = 2048,
  RX_BUF_TOT_LEN = RX_BUF_LEN + RX_BUF_PAD + RX_BUF_SLACK, NUM_TX_DESC = 4, TX_BUF_SIZE = 1792,
  TX_BUF_TOT_LEN = TX_BUF_SIZE * NUM_TX_DESC, ETH_ZLEN_PAD = 60, RX_MIN_LEN = 8, RX_MAX_LEN = 1796,
  MAX_MTU = 1770, REGS_MIN = 128, RX_WEIGHT = 64;
// The tail lets a record that starts near the end of the 32768 bytes run on in a straight line.
// The last 4-byte aligned start, 32764, plus a 4-byte header and 1796 bytes ends at 34564, inside
// the allocation.
static_assert(RX_BUF_TOT_LEN == 34832, "ring buffer with its slack");
static_assert(TX_BUF_TOT_LEN == 7168, "transmit block");

// Chip table flags and board flags.
inline constexpr u32 HasHltClk = 1, HasLWake = 2;
// HAS_LNK_CHNG is tested against the adapter's drv_flags, while HasHltClk is tested against
// rtl_chip_info[chipset].flags, so the two sets are not interchangeable.
inline constexpr u32 HAS_MII_XCVR = 0x10000, HAS_CHIP_XCVR = 0x20000, HAS_LNK_CHNG = 0x40000;

// Indices into rtl_chip_info, held in the adapter's chipset field; the table's order has to follow
// these numbers, and CHIP_COUNT gives its size.
inline constexpr int CH_8139 = 0, CH_8139_K = 1, CH_8139A = 2, CH_8139A_G = 3, CH_8139B = 4, CH_8130 = 5,
  CH_8139C = 6, CH_8100 = 7, CH_8100B_8139D = 8, CH_8101 = 9, CHIP_COUNT = 10;

}  // namespace rtl8139

struct rtl8139_chip_info {
  const char *name;
  u32 version;
  u32 flags;
};
extern const struct rtl8139_chip_info rtl_chip_info[rtl8139::CHIP_COUNT];

struct rtl_counter {
  u64 packets, bytes;
};

struct rtl8139_adapter {
  void *mmio_addr;
  int drv_flags;
  struct pci_dev *pci_dev;
  u32 msg_enable;
  struct napi_instance napi;
  struct net_device *netdev;
  // Allocated by rtl8139_open and freed by rtl8139_close, which leaves it null; the same holds for
  // tx_bufs.
  u8 *rx_ring;
  // Running byte offset, not reduced at the end of the ring: the reader takes it modulo
  // RX_BUF_LEN. It goes back to 0 at open and after a receiver restart.
  unsigned int cur_rx;
  struct rtl_counter rx_stats;
  dma_address rx_ring_dma;
  // Threshold bits that are combined with the frame length in each transmit command. Underruns
  // raise them, and the next open sets them back to the start value.
  unsigned int tx_flag;
  // Free-running counts of frames queued and frames completed. The difference is the number in
  // flight, 0 to 4, and a count modulo 4 gives the buffer, so count 6 uses buffer 2.
  unsigned long cur_tx, dirty_tx;
  struct rtl_counter tx_stats;
  // Pointers into the tx_bufs block, not allocations of their own.
  u8 *tx_buf[rtl8139::NUM_TX_DESC];
  u8 *tx_bufs;
  dma_address tx_bufs_dma;
  // A negative first entry means there is no transceiver whose link can be checked.
  s8 phys[4];
  unsigned int watchdog_fired : 1;
  unsigned int default_port : 4;
  // Set while the media work is started at open. Where it is 0, a transmit timeout has to schedule
  // that work itself.
  unsigned int have_thread : 1;
  // Guards the transmit counters and the interrupt mask between process, poll and interrupt
  // context. Code that needs both locks takes rx_lock first and this one inside it.
  spinlock_t lock;
  spinlock_t rx_lock;
  int chipset;
  // The value written back to RxConfig when the receiver is restarted after an error.
  u32 rx_config;
  u32 early_rx, tx_buf_mapped, tx_timeouts, rx_lost_in_ring;
  struct delayed_work_item thread;
  struct mii_interface mii;
  unsigned int regs_len;
  // Deadline in jiffies for a frame the chip is still copying; 0 means that no wait is in
  // progress.
  unsigned long fifo_copy_timeout;
};

// Register access through the port-or-memory cookie; the _f forms read the
// register back so that the write has reached the chip.
static inline u8 rtl_r8(struct rtl8139_adapter *tp, unsigned int r) { return ioread8((u8 *)tp->mmio_addr + r); }
static inline u16 rtl_r16(struct rtl8139_adapter *tp, unsigned int r) { return ioread16((u8 *)tp->mmio_addr + r); }
static inline u32 rtl_r32(struct rtl8139_adapter *tp, unsigned int r) { return ioread32((u8 *)tp->mmio_addr + r); }
// iowrite takes the value before the address, the reverse of the order used by these helpers.
static inline void rtl_w8(struct rtl8139_adapter *tp, unsigned int r, u8 v) { iowrite8(v, (u8 *)tp->mmio_addr + r); }
static inline void rtl_w16(struct rtl8139_adapter *tp, unsigned int r, u16 v) { iowrite16(v, (u8 *)tp->mmio_addr + r); }
static inline void rtl_w32(struct rtl8139_adapter *tp, unsigned int r, u32 v) { iowrite32(v, (u8 *)tp->mmio_addr + r); }
static inline void rtl_w8_f(struct rtl8139_adapter *tp, unsigned int r, u8 v) { rtl_w8(tp, r, v); (void)rtl_r8(tp, r); }
static inline void rtl_w16_f(struct rtl8139_adapter *tp, unsigned int r, u16 v) { rtl_w16(tp, r, v); (void)rtl_r16(tp, r); }
static inline void rtl_w32_f(struct rtl8139_adapter *tp, unsigned int r, u32 v) { rtl_w32(tp, r, v); (void)rtl_r32(tp, r); }

static inline struct rtl8139_adapter *rtl_of(struct net_device *dev) {
  return (struct rtl8139_adapter *)netdev_priv(dev);
}

// Set only by the test build's switch: the probe also takes the enhanced
// chips it otherwise leaves to 8139cp.
extern bool rtl8139_take_enhanced;
// Parameters the frame path reads.
extern bool rtl8139_use_io;
// The media thread's delay, driver-wide: 3 s until a first link-partner check, then 60 s.
extern unsigned long rtl8139_next_tick;

// Probe and configuration.
int rtl8139_init_one(struct pci_dev *pdev, const struct pci_id_entry *ent);
void rtl8139_remove_one(struct pci_dev *pdev);
void rtl8139_chip_reset(struct rtl8139_adapter *tp);
void rtl8139_hw_start(struct net_device *dev);
void rtl8139_write_rx_filter(struct net_device *dev);
void rtl8139_set_rx_mode(struct net_device *dev);
int rtl8139_set_mac_address(struct net_device *dev, void *p);
int rtl8139_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd);
void rtl8139_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats);
int rtl8139_set_features(struct net_device *dev, netdev_features_t features);
int rtl8139_eeprom_read(struct rtl8139_adapter *tp, int location, int addr_len);
int rtl8139_mdio_read(struct net_device *dev, int phy_id, int location);
void rtl8139_mdio_write(struct net_device *dev, int phy_id, int location, int value);
void rtl8139_thread(struct work_item *work);
extern const struct ethtool_ops rtl8139_ethtool_ops;

// The frame path.
extern const struct netdev_driver_ops rtl8139_netdev_ops;
int rtl8139_open(struct net_device *dev);
int rtl8139_close(struct net_device *dev);
int rtl8139_start_xmit(struct skbuff *skb, struct net_device *dev);
void rtl8139_tx_timeout(struct net_device *dev, unsigned int txqueue);
// Takes rx_lock and lock itself and sleeps while the poll drains, so the caller may hold neither.
void rtl8139_tx_timeout_task(struct rtl8139_adapter *tp);
int rtl8139_interrupt(int irq, void *dev_instance);
int rtl8139_poll(struct napi_instance *napi, int budget);
// Walks the ring buffer for up to `budget` frames (the poll's receive routine).
int rtl8139_rx(struct net_device *dev, struct rtl8139_adapter *tp, int budget);
void rtl8139_tx_interrupt(struct net_device *dev, struct rtl8139_adapter *tp);
