// The NatSemi DP8381x driver ("natsemi"): the adapter record, the register
// map and the routines its two files and its tests share.
#pragma once

#include "nolvo/iomap.h"
#include "nolvo/spinlock.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/timer.h"
#include "net/napi.h"
#include "net/ethtool.h"
#include "net/netdevice.h"

// Lays down the register offsets, bit values, ring sizes and adapter record that the chip-control
// routines and the frame path both work from. The record sits in the network device's private
// area, so ns_of gets from one to the other, and the small accessors below turn an offset into a
// mapped register access. Both descriptor rings share one coherent block whose layout is fixed
// here and relied on wherever a ring address is computed.
struct pci_dev;
struct pci_id_entry;
struct skbuff;
struct device_attribute_file;

namespace natsemi {

// Registers (offsets in BAR 1).
inline constexpr u32 ChipCmd = 0x00, ChipConfig = 0x04, EECtrl = 0x08, PCIBusCfg = 0x0c, IntrStatus = 0x10,
  IntrMask = 0x14, IntrEnable = 0x18, TxRingPtr = 0x20, TxConfig = 0x24, RxRingPtr = 0x30, RxConfig = 0x34,
  ClkRun = 0x3c, WOLCmd = 0x40, RxFilterAddr = 0x48, RxFilterData = 0x4c, SiliconRev = 0x58, StatsCtrl = 0x5c,
  RxPktErrs = 0x64, RxMissed = 0x68, BasicControl = 0x80, PhyCtrl = 0xc4, MICRStatus = 0xc8, PGSEL = 0xcc,
  PMDCSR = 0xe4, PHYADDR = 0xe4, DSPCFG = 0xf4, SDCFG = 0xf8, TSTDAT = 0xfc;

// chip_command.
inline constexpr u32 TxOn = 0x0001, TxOff = 0x0002, RxOn = 0x0004, RxOff = 0x0008, RxReset = 0x0020,
  ChipReset = 0x0100;
// chip_config.
inline constexpr u32 CfgExtPhy = 0x1000, CfgPhyDis = 0x0200, CfgSpeed100 = 0x40000000u, CFG_RESET_SAVE = 0x00fde000;
// eeprom_access.
inline constexpr u32 EE_Write = 0x01, EE_Read = 0x02, EE_ShiftClk = 0x04, EE_ChipSelect = 0x08, MII_Data = 0x10,
  MII_Write = 0x20, MII_ShiftClk = 0x40;
inline constexpr u32 EepromReload = 0x04;
// clkrun_pme.
inline constexpr u32 PMEEnable = 0x0100, PMEStatus = 0x8000;
// wol_command.
inline constexpr u32 WakePhy = 0x001, WakeUnicast = 0x002, WakeMulticast = 0x004, WakeBroadcast = 0x008,
  WakeArp = 0x010, WakeMagic = 0x200, WakeMagicSecure = 0x400, WakeOptsSummary = 0x7ff, WOL_RESET_SAVE = 0x061f;
// rx_filter_ctrl.
inline constexpr u32 RxFilterEnable = 0x80000000u, AcceptBroadcast = 0x40000000, AcceptAllMulticast = 0x20000000,
  AcceptAllPhys = 0x10000000, AcceptMyPhys = 0x08000000, MulticastHashEnable = 0x00200000,
  RFCR_RESET_SAVE = 0xf8500000u, RFCR_ADDR_MASK = 0x3ff;
// stats_control.
inline constexpr u32 StatsFreeze = 0x2, StatsClear = 0x4;
// tx_config and rx_config.
inline constexpr u32 TX_CONFIG_INIT = 0x10f01002, TxDrthMask = 0x3f, TX_DRTH_RAISE_MAX = 45, TxCarrierIgn = 0x80000000u,
  TxHeartIgn = 0x40000000, RX_CONFIG_INIT = 0x00700010, RxAcceptLong = 0x08000000, RxAcceptTx = 0x10000000;
// Interrupt events.
inline constexpr u32 IntrRxDone = 0x1, IntrRxIntr = 0x2, IntrRxErr = 0x4, IntrRxOverrun = 0x20, IntrTxDone = 0x40,
  IntrTxIntr = 0x80, IntrTxErr = 0x100, IntrTxIdle = 0x200, IntrTxUnderrun = 0x400, StatsMax = 0x800,
  WOLPkt = 0x2000, LinkChange = 0x4000, IntrHighBits = 0x8000, RxStatusFIFOOver = 0x10000,
  IntrPCIErr = 0x00f00000, RxResetDone = 0x01000000, IntrNormalSummary = 0x000003c0 | 0x00010027,
  IntrAbnormalSummary = 0x0000cd20, DEFAULT_INTR = 0x00f1cd65, RX_EVENTS = 0x00010027, TX_EVENTS = 0x000003c0;
// phy_intr_control; DSPCFG bits.
inline constexpr u16 PhyIntrEnable = 0x0002, DSPCFG_LOCK = 0x1000, DSPCFG_COEF = 0x0020, PMDCSR_VAL = 0x189c,
  SDCFG_VAL = 0x008c, TSTDAT_FIXED = 0x00e8, DSPCFG_VAL_OLD = 0x5040;
// Silicon revisions.
inline constexpr u32 SRR_DP83815_C = 0x302, SRR_DP83815_D = 0x403, SRR_DP83816_A5 = 0x505;

// Descriptor command/status bits.
inline constexpr u32 DescOwn = 0x80000000u, DescMore = 0x40000000, DescPktOK = 0x08000000, DescSizeMask = 0xfff,
  DescTxAbort = 0x04000000, DescTxFIFO = 0x02000000, DescTxCarrier = 0x01000000, DescTxOOWCol = 0x00200000,
  DescTxExcColl = 0x00100000, DescRxAbort = 0x04000000, DescRxOver = 0x02000000, DescRxLong = 0x00400000,
  DescRxRunt = 0x00200000, DescRxInvalid = 0x00100000, DescRxCRC = 0x00080000, DescRxAlign = 0x00040000,
  DescRxDest = 0x01800000, DESC_RX_CHECK = 0x48400000;

// Message-level classes.
inline constexpr u32 MSG_DRV = 0x0001, MSG_PROBE = 0x0002, MSG_LINK = 0x0004, MSG_TIMER = 0x0008,
  MSG_IFDOWN = 0x0010, MSG_IFUP = 0x0020, MSG_RX_ERR = 0x0040, MSG_TX_ERR = 0x0080, MSG_TX_QUEUED = 0x0100,
  MSG_INTR = 0x0200, MSG_TX_DONE = 0x0400, MSG_RX_STATUS = 0x0800, MSG_PKTDATA = 0x1000, MSG_HW = 0x2000,
  MSG_WOL = 0x4000, NATSEMI_DEF_MSG = 0x40c5;

// MII registers and link-partner bits beyond the MII library's.
inline constexpr int MII_PHYSID1 = 2, MII_PHYSID2 = 3;
inline constexpr u16 LPA_10HALF = 0x0020, LPA_10FULL = 0x0040, LPA_100HALF = 0x0080, LPA_100FULL = 0x0100,
  LPA_100BASE4 = 0x0200;

// Port types.
inline constexpr u8 PORT_TP = 0, PORT_FIBRE = 3;  // PORT_MII is ethtool's

// Rings and sizes.
inline constexpr unsigned int RX_RING_SIZE = 32, TX_RING_SIZE = 16, TX_QUEUE_LEN = 10, TX_QUEUE_STOP = 9,
  TX_QUEUE_WAKE = 6, RING_BYTES = (RX_RING_SIZE + TX_RING_SIZE) * 16, TX_RING_OFFSET = RX_RING_SIZE * 16,
  NATSEMI_HEADERS = 22, NATSEMI_RX_LIMIT = 2046, RX_BUF_DEFAULT = 1522, MIN_MTU = 64, MAX_MTU = 2024,
  NAPI_WEIGHT = 64, REGS_LEN = 304, REGS_WORDS = 76, MEDIA_PERIOD = 5 * 100, MEDIA_SOON = 100,
  TX_TIMEOUT = 200, PHY_ADDR_NONE = 32, PHY_ADDR_INTERNAL = 1, MULTICAST_LIMIT = 100;
// Receive takes 32 * 16 = 512 bytes and transmit 16 * 16 = 256, so the transmit ring starts at
// byte 512, which is TX_RING_OFFSET.
static_assert(RING_BYTES == 768, "one block for both rings");

}  // namespace natsemi

// A descriptor as the chip reads and writes it.
struct natsemi_desc {
  // Bus address of the following descriptor; the last one points back to the first, which closes
  // the ring.
  u32 next_desc;
  // DescOwn reads differently per ring. On transmit the driver sets it to hand a frame over, and
  // the slot is done once it is clear. On receive a set bit means the slot is the driver's, and
  // writing a plain buffer size gives it to the chip. The low 12 bits carry the length.
  u32 cmd_status;
  u32 addr;
  // Brings the record to the 16 bytes by which the ring links step.
  u32 software_use;
};
static_assert(sizeof(natsemi_desc) == 16, "hardware descriptor");

// The transmit counters move under lock. Receive state belongs to the poll; other paths that
// change it on a running device first disable the interrupt line.
struct natsemi_private {
  // Bus address of the whole block and so of receive slot 0, which is why it is what goes into
  // RxRingPtr.
  dma_address ring_dma;
  struct natsemi_desc *rx_ring;
  // Points into the block that rx_ring heads, 32 descriptors in; it must not be freed by itself.
  struct natsemi_desc *tx_ring;
  // A null entry tells the refill that the slot needs a new buffer; otherwise the buffer there is
  // used again.
  struct skbuff *rx_skb[natsemi::RX_RING_SIZE];
  dma_address rx_dma[natsemi::RX_RING_SIZE];
  struct skbuff *tx_skb[natsemi::TX_RING_SIZE];
  // Kept because unmapping needs the address that the mapping returned.
  dma_address tx_dma[natsemi::TX_RING_SIZE];
  struct net_device *netdev;
  void *ioaddr;
  struct napi_instance napi;
  struct wheel_timer media_timer;
  unsigned long media_next;  // the timer's next delay (0: the default period)
  struct pci_dev *pci_dev;
  // Follows cur_rx: the descriptor at cur_rx % RX_RING_SIZE.
  struct natsemi_desc *rx_head_desc;
  // Free-running counters; the remainder by 32 is the slot. cur_rx - dirty_rx is the number of
  // slots waiting to go back to the chip, so 32 and 0 mean that the whole ring has to be filled.
  // Unsigned subtraction keeps this right across a wrap.
  u32 cur_rx, dirty_rx;
  // cur_tx - dirty_tx is the number of frames handed over and not yet reaped.
  u32 cur_tx, dirty_tx;
  // The size told to the chip; each buffer is allocated and mapped 16 bytes larger. It must not
  // change while buffers mapped under the old value are in the ring.
  u32 rx_buf_size;
  // Set when a refill leaves all 32 slots without a buffer. The media timer then keeps retrying.
  int oom;
  // Carries the events from the interrupt handler to the poll, which works from this copy before
  // it reads the register again.
  u32 intr_status;
  // While nonzero, the interrupt handler, the transmit path and the watchdog leave the chip alone.
  int hands_off;
  int ignore_phy;
  u32 phy_id;
  int phy_addr_external;
  unsigned int full_duplex;
  u32 cur_rx_mode;
  // tx_config is the driver's running copy: an underrun raises its threshold and the whole value
  // is written again.
  u32 tx_config, rx_config;
  // Written back to ClkRun on close, with the PME bits added when wake-up stays armed.
  u32 saved_clkrun;
  u32 srr;
  // The value the media timer expects to read back; a difference makes it reinitialize the chip if
  // dspcfg_workaround is set.
  u16 dspcfg;
  int dspcfg_workaround;
  u16 speed;
  u8 duplex;
  u8 autoneg;
  u16 advertising;
  spinlock_t lock;
  u32 msg_enable;
  int eeprom_size;
};

static inline struct natsemi_private *ns_of(struct net_device *dev) {
  return (struct natsemi_private *)netdev_priv(dev);
}
// Offsets count bytes, hence the cast before the addition.
static inline u32 ns_r32(struct natsemi_private *np, unsigned int r) { return ioread32((u8 *)np->ioaddr + r); }
static inline u16 ns_r16(struct natsemi_private *np, unsigned int r) { return ioread16((u8 *)np->ioaddr + r); }
static inline void ns_w32(struct natsemi_private *np, unsigned int r, u32 v) { iowrite32(v, (u8 *)np->ioaddr + r); }
static inline void ns_w16(struct natsemi_private *np, unsigned int r, u16 v) { iowrite16(v, (u8 *)np->ioaddr + r); }

// Parameters the frame path reads.
extern int natsemi_rx_copybreak;

// Registers, EEPROM, PHY and link.
u16 natsemi_eeprom_read(void *ioaddr, int location);
u16 natsemi_mdio_read(struct net_device *dev, int phy_id, int reg);
void natsemi_mdio_write(struct net_device *dev, int phy_id, int reg, u16 data);
u16 natsemi_phy_read(struct net_device *dev, int reg);
void natsemi_phy_write(struct net_device *dev, int reg, u16 data);
void natsemi_move_internal_phy(struct net_device *dev, int addr);
void natsemi_chip_reset(struct net_device *dev);
void natsemi_stop_engines(struct net_device *dev);
void natsemi_phy_fixup(struct net_device *dev);
int natsemi_use_external_port(struct net_device *dev);
void natsemi_use_internal_port(struct net_device *dev);
void natsemi_check_link(struct net_device *dev);
u16 natsemi_read_dspcfg(struct natsemi_private *np);

// Probe, filters, wake-on-LAN and ethtool.
int natsemi_probe(struct pci_dev *pdev, const struct pci_id_entry *ent);
void natsemi_remove(struct pci_dev *pdev);
// Call it with lock held and the rings already set up, as open and the reset paths do.
void natsemi_init_registers(struct net_device *dev);
void natsemi_write_rx_filter(struct net_device *dev);
void natsemi_set_rx_mode(struct net_device *dev);
void natsemi_fold_counters(struct net_device *dev);
struct net_device_stats *natsemi_get_stats(struct net_device *dev);
int natsemi_ioctl(struct net_device *dev, struct ifreq_record *rq, int cmd);
extern const struct ethtool_ops natsemi_ethtool_ops;
// The PCI device's dspcfg_workaround file.
extern struct device_attribute_file natsemi_dspcfg_attr;

// Rings, transmit, receive and interrupts.
extern const struct netdev_driver_ops natsemi_netdev_ops;
int natsemi_open(struct net_device *dev);
int natsemi_close(struct net_device *dev);
int natsemi_start_xmit(struct skbuff *skb, struct net_device *dev);
int natsemi_change_mtu(struct net_device *dev, int new_mtu);
void natsemi_tx_timeout(struct net_device *dev, unsigned int txqueue);
int natsemi_interrupt(int irq, void *dev_instance);
int natsemi_poll(struct napi_instance *napi, int budget);
void natsemi_media_timer(struct wheel_timer *t);
// The receive routine of the poll: frames delivered, at most `budget`.
int natsemi_rx(struct net_device *dev, int budget);
void natsemi_reap_tx(struct net_device *dev);
// Takes lock itself, so the caller must not hold it.
void natsemi_error_events(struct net_device *dev, u32 status);
void natsemi_refill_rx(struct net_device *dev);
// The largest MTU, 2024, gives 2024 + 22 = 2046, exactly NATSEMI_RX_LIMIT.
unsigned int natsemi_rx_buf_size_for(unsigned int mtu);
