// The VIA Rhine driver ("via-rhine"): the adapter record, the register map,
// the quirk bits and the routines its two files and its tests share.
#pragma once

#include "nolvo/iomap.h"
#include "nolvo/mii.h"
#include "nolvo/mutex.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/workqueue.h"
#include "net/napi.h"
#include "net/netdevice.h"

// Fixes what the driver's parts must agree on: register offsets and bit masks, the two descriptor
// formats the chip reads, one adapter record per device and small inline accessors. The record
// lives in the private area of the net_device, so rhine_of leads from a device to the state that
// transmit, poll, tasks and management share. Accessors add a register offset to the memory window
// or, for the rh_pio_ pair, to the I/O-port cookie. Frames pass between processor and chip through
// the descriptors, whose DescOwn bit tells which side may use an entry.
struct pci_dev;
struct pci_id_entry;

namespace rhine {

// Registers (offsets into the window reached through BAR 0 and BAR 1).
inline constexpr u32 StationAddr = 0x00, RxConfig = 0x06, TxConfig = 0x07, ChipCmd = 0x08, ChipCmd1 = 0x09,
  TQWake = 0x0a, IntrStatus = 0x0c, IntrEnable = 0x0e, MulticastFilter0 = 0x10, MulticastFilter1 = 0x14,
  RxRingPtr = 0x18, TxRingPtr = 0x1c, MIIPhyAddr = 0x6c, PCIBusConfig = 0x6e, PCIBusConfig1 = 0x6f,
  MIICmd = 0x70, MIIRegAddr = 0x71, MIIData = 0x72, MACRegEEcsr = 0x74, ConfigA = 0x78, ConfigB = 0x79,
  ConfigC = 0x7a, ConfigD = 0x7b, RxMissed = 0x7c, RxCRCErrs = 0x7e, MiscCmd = 0x81, StickyHW = 0x83,
  IntrStatus2 = 0x84, CamMask = 0x88, CamCon = 0x92, CamAddr = 0x93, WOLcrSet = 0xa0, PwcfgSet = 0xa1,
  WOLcgSet = 0xa3, WOLcrClr = 0xa4, WOLcrClr1 = 0xa6, WOLcgClr = 0xa7, PwrcsrSet = 0xa8, PwrcsrSet1 = 0xa9,
  PwrcsrClr = 0xac, PwrcsrClr1 = 0xad;

// Command bits (ChipCmd and ChipCmd1).
inline constexpr u8 CmdInit = 0x01, CmdStart = 0x02, CmdStop = 0x04, CmdRxOn = 0x08, CmdTxOn = 0x10,
  Cmd1TxDemand = 0x20, Cmd1NoTxPoll = 0x08, Cmd1FDuplex = 0x04, Cmd1Reset = 0x80;
// A 16-bit write at ChipCmd reaches ChipCmd1 as well: the low byte 0x1a is CmdStart 0x02, CmdRxOn
// 0x08 and CmdTxOn 0x10, the high byte 0x08 is Cmd1NoTxPoll. With polling off, the driver has to
// announce new frames through Cmd1TxDemand.
inline constexpr u16 CmdStartAll = 0x081a;  // start, receiver and transmitter on, no automatic polling

// Quirk bits.
inline constexpr u32 rqWOL = 0x0001, rqForceReset = 0x0002, rq6patterns = 0x0040, rqStatusWBRace = 0x0080,
  rqRhineI = 0x0100, rqIntPHY = 0x0200, rqMgmt = 0x0400, rqNeedEnMMIO = 0x0800;

// Interrupt events (bit 19 comes from bit 3 of interrupt status 2).
inline constexpr u32 IntrRxDone = 0x0001, IntrTxDone = 0x0002, IntrTxError = 0x0008, IntrPCIErr = 0x0040,
  IntrStatsMax = 0x0080, IntrTxAborted = 0x2000, IntrLinkChange = 0x4000, IntrTxUnderrun = 0x0210,
  IntrTxDescRace = 0x80000, IntrRxAll = 0x9c25, IntrTxAll = 0x8221a, IntrTxErrSummary = 0x82218,
  IntrSlow = 0x4040, IntrNormal = 0xfeff, IntrNapiMask = 0x8feff, IntrWicked = 0xfff70140;

// Descriptor words.
inline constexpr u32 DescOwn = 0x80000000u, RxWhole = 0x0300, RxErrBits = 0x008f, RxErrLength = 0x0030,
  RxErrFIFO = 0x0048, RxErrFrame = 0x0004, RxErrCRC = 0x0002, RxVlanTagged = 0x10000,
  TxErrSummary = 0x8000, TxErrCarrier = 0x0400, TxErrWindow = 0x0200, TxErrAbort = 0x0100,
  TxErrHeartbeat = 0x0080, TxErrFIFO = 0x1800, TxErrFIFORhineI = 0x0002, TxCtrlFlags = 0x00e08000,
  TxVlanInsert = 0x20000, BadAddress = 0xbadf00d0u;

// The rings.
inline constexpr unsigned int RX_RING_SIZE = 64, TX_RING_SIZE = 64, TX_QUEUE_LEN = 58, PKT_BUF_SZ = 1536,
  ETH_ZLEN_PAD = 60, RHINE_WEIGHT = 64, TX_TIMEOUT_TICKS = 200, RHINE_POLL_COUNT = 1024;

}  // namespace rhine

// After receive, rx_status holds DescOwn in bit 31, the frame length in bits 16-30 and the result
// bits below. Handing the entry back overwrites the whole word, so read it first.
struct rx_desc {
  u32 rx_status;
  // Set to the buffer size by the driver; the receive path tests RxVlanTagged in it once the chip
  // is done.
  u32 desc_length;
  u32 addr;
  u32 next_desc;
};
// tx_status carries the VLAN tag and DescOwn on the way out and the chip's result on the way back,
// so the tag must be rebuilt if a frame is sent again.
struct tx_desc {
  u32 tx_status;
  u32 desc_length;
  u32 addr;
  u32 next_desc;
};
// The next_desc links and the restart address in rhine_tx_err step by sizeof, so padding or a new
// field would change the layout the chip walks.
static_assert(sizeof(struct rx_desc) == 16 && sizeof(struct tx_desc) == 16, "descriptor layout");
static_assert(rhine::RX_RING_SIZE * sizeof(struct rx_desc) + rhine::TX_RING_SIZE * sizeof(struct tx_desc) == 2048,
              "ring area");

struct rhine_adapter {
  // One bit per VLAN id, 4096 in all; with 64-bit longs, id 100 is bit 36 of word 1.
  unsigned long active_vlans[4096 / (8 * sizeof(unsigned long))];
  // Start of the single coherent block; tx_ring points 1024 bytes further into it and is never
  // freed by itself.
  struct rx_desc *rx_ring;
  struct tx_desc *tx_ring;
  dma_address rx_ring_bus, tx_ring_bus;
  struct skbuff *rx_skbs[rhine::RX_RING_SIZE];
  dma_address rx_skb_bus[rhine::RX_RING_SIZE];
  struct skbuff *tx_skbs[rhine::TX_RING_SIZE];
  // Zero means the frame went out through a bounce buffer and has no mapping to undo.
  dma_address tx_skb_bus[rhine::TX_RING_SIZE];
  u8 *tx_bounce[rhine::TX_RING_SIZE];
  // Non-null only on rqRhineI adapters while the rings are allocated; tx_bounce holds 1536-byte
  // slices of it.
  u8 *tx_bounce_area;
  dma_address tx_bounce_area_bus;
  int irq;
  unsigned long port_base;
  struct net_device *netdev;
  struct napi_instance napi;
  struct mutex task_lock;
  // Read and written under task_lock. Once it is false, both work tasks return without touching
  // the chip.
  bool task_enable;
  struct work_item slow_event_task;
  struct work_item reset_task;
  u32 msg_enable;
  u32 quirks;
  // Runs freely and is reduced modulo 64 to find the entry.
  u32 cur_rx;
  // Both run freely, so cur_tx - dirty_tx is the number of frames in flight even after the
  // counters wrap: 70 - 10 gives 60. Transmit advances cur_tx, reclaim advances dirty_tx.
  u32 cur_tx, dirty_tx;
  // Every map, sync and unmap of a receive buffer uses this length, so it must not change while
  // buffers are mapped.
  u32 rx_buf_size;
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
  u8 wolopts;
  // Threshold in the top three bits of TxConfig, from 0x20 to 0xe0 in steps of 0x20.
  u8 tx_thresh;
  struct mii_interface mii;
  void *mmio_base;
  void *port_io;  // the I/O-port cookie of BAR 0
  struct device *parent;
  u16 timeout_status;  // the interrupt status the watchdog saw, for the reset task's report
};

static inline struct rhine_adapter *rhine_of(struct net_device *dev) {
  return (struct rhine_adapter *)netdev_priv(dev);
}

// Register access through the memory window, and through the I/O ports.
static inline u8 rh_r8(struct rhine_adapter *rp, unsigned int r) { return ioread8((u8 *)rp->mmio_base + r); }
static inline u16 rh_r16(struct rhine_adapter *rp, unsigned int r) { return ioread16((u8 *)rp->mmio_base + r); }
static inline u32 rh_r32(struct rhine_adapter *rp, unsigned int r) { return ioread32((u8 *)rp->mmio_base + r); }
static inline void rh_w8(struct rhine_adapter *rp, unsigned int r, u8 v) { iowrite8(v, (u8 *)rp->mmio_base + r); }
static inline void rh_w16(struct rhine_adapter *rp, unsigned int r, u16 v) { iowrite16(v, (u8 *)rp->mmio_base + r); }
static inline void rh_w32(struct rhine_adapter *rp, unsigned int r, u32 v) { iowrite32(v, (u8 *)rp->mmio_base + r); }
static inline u8 rh_pio_r8(struct rhine_adapter *rp, unsigned int r) { return ioread8((u8 *)rp->port_io + r); }
static inline void rh_pio_w8(struct rhine_adapter *rp, unsigned int r, u8 v) { iowrite8(v, (u8 *)rp->port_io + r); }

// Parameters.
extern bool rhine_avoid_D3;
// Frames shorter than this are copied into a small new buffer, and the mapped ring buffer stays in
// place.
extern int rhine_rx_copybreak;

// The quirks and the window size of a PCI revision; the name for a quirk set.
u32 rhine_quirks_for(u8 revision);
unsigned int rhine_window_for(u8 revision);
const char *rhine_name_for(u32 quirks);

// Probe and management (for the frame path).
int rhine_init_one_pci(struct pci_dev *pdev, const struct pci_id_entry *ent);
void rhine_remove_one_pci(struct pci_dev *pdev);
void rhine_chip_reset(struct net_device *dev);
void rhine_power_init(struct net_device *dev);
void rhine_enable_mmio(struct rhine_adapter *rp);
void rhine_check_media(struct net_device *dev, unsigned int init_media);
void rhine_set_carrier(struct mii_interface *mii);
int rhine_mdio_read(struct net_device *dev, int phy_id, int regnum);
void rhine_mdio_write(struct net_device *dev, int phy_id, int regnum, int value);
void rhine_shutdown_chip(struct rhine_adapter *rp, bool power_off);
int rhine_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd);
extern const struct ethtool_ops rhine_ethtool_ops;

// The frame path.
extern const struct netdev_driver_ops rhine_netdev_ops;
int rhine_open(struct net_device *dev);
int rhine_close(struct net_device *dev);
int rhine_start_tx(struct skbuff *skb, struct net_device *dev);
int rhine_interrupt(int irq, void *dev_instance);
int rhine_napipoll(struct napi_instance *napi, int budget);
// Returns the number of descriptors consumed, bad and dropped frames included, and never more than
// limit.
int rhine_rx(struct net_device *dev, int limit);
void rhine_tx(struct net_device *dev);
// Call after rhine_tx, which leaves dirty_tx at the frame where sending has to resume.
void rhine_tx_err(struct rhine_adapter *rp, u32 status);
u32 rhine_get_events(struct rhine_adapter *rp);
void rhine_set_rx_mode(struct net_device *dev);
void rhine_tx_timeout(struct net_device *dev, unsigned int txqueue);
void rhine_slow_event_task(struct work_item *work);
void rhine_reset_task(struct work_item *work);
void rhine_update_tally(struct rhine_adapter *rp);
