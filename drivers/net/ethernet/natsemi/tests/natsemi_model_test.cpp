// natsemi on a DP8381x register model: a made-up PCI function whose
// registers (BAR 1), serial EEPROM, internal PHY (with its page-1
// tuning registers), bit-banged MII line with an optional external PHY,
// receive filter memory, descriptor rings and interrupt behave as the
// chip's.  The cases: the probe and the chip reset's survivors, the
// EEPROM dump, the MII line, the receive filter, wake-on-LAN, the
// ethtool link settings and link supervision, the dspcfg_workaround
// attribute, the boards with external ports; then the frame path: open,
// receive through the interrupt and the poll, ring wrap, bad descriptors,
// a spanning frame, MTU changes, transmit and the queue limit, underruns,
// the media timer's DSPCFG watch and close with wake-on-LAN.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mii.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "../natsemi.h"
#include "../../realtek/tests/rtl_frames.h"
#include "../../../../pci/tests/fake_nic.h"

using namespace natsemi;

namespace {

constexpr u32 IO_BASE = 0x5200, MEM_BASE = 0xe8100000u;
const u8 model_mac[6] = {0x00, 0x40, 0xf4, 0x38, 0x15, 0x7b};

// ---- the model ---------------------------------------------------------------------------------------

struct ns_model {
  struct fake_device fd;
  u32 regs[64];     // page 0 of 0x00-0x7c
  u16 iphy[32];     // 0x80-0xfc: the internal PHY's registers (page 0)
  u16 page1[8];     // 0xe0-0xfc on page 1
  u16 filter[512];  // filter memory words, by byte address / 2
  u16 eeprom[64];
  u32 srr;
  u32 intr;  // pending events
  u32 rx_desc, tx_desc;
  bool tx_hold;
  u32 tx_status;  // the status a transmit ends with (0: sent)
  int resets, rx_resets, tx_frames, dspcfg_writes;
  u32 last_tx_len;
  // After this many more writes of the line register, link supervision cuts
  // in as the media timer or the poll would, when interrupts allow.
  int cut_after, cuts, cuts_deferred;
  struct fake_eeprom_line ee;  // the serial EEPROM
  // MII line and the external PHY (address 0: none)
  struct fake_phy ephy;
  struct fake_mdio_line mii;
  struct wheel_timer irq_timer;
} m;

u32 reg(u32 off) { return m.regs[off / 4]; }
bool page1() { return m.iphy[(PGSEL - 0x80) / 4] & 1; }
u16 dspcfg_reg() { return m.page1[(DSPCFG - 0xe0) / 4]; }

struct natsemi_desc *desc_at(u32 bus) { return (struct natsemi_desc *)fake_device_dma(&m.fd, bus, 16); }

void model_raise() {
  if ((reg(IntrEnable) & 1) && (m.intr & reg(IntrMask))) fake_device_raise(&m.fd);
}
void irq_timer_fn(struct wheel_timer *) { model_raise(); }

void run_tx() {
  if (m.tx_hold || !m.tx_desc) return;
  int sent = 0;
  for (struct natsemi_desc *d = desc_at(m.tx_desc); d && (d->cmd_status & DescOwn); d = desc_at(m.tx_desc)) {
    m.last_tx_len = d->cmd_status & DescSizeMask;
    d->cmd_status = (m.tx_status ? m.tx_status : DescPktOK) | m.last_tx_len;
    m.tx_desc = d->next_desc;
    m.tx_frames++;
    sent++;
  }
  if (sent) {
    m.intr |= IntrTxDone | IntrTxIdle;
    mod_timer(&m.irq_timer, jiffies);
  }
}

void chip_reset() {
  m.resets++;
  m.regs[ChipConfig / 4] &= ~CFG_RESET_SAVE;
  m.regs[WOLCmd / 4] &= ~WOL_RESET_SAVE;
  m.regs[RxFilterAddr / 4] = 0;
  for (int i = 0; i < 8; i++) m.filter[i] = 0;
  m.regs[IntrMask / 4] = m.regs[IntrEnable / 4] = 0;
  m.regs[ChipCmd / 4] = 0;
  m.rx_desc = m.tx_desc = 0;
}

u32 model_read(struct fake_device *, int bar, unsigned long off, unsigned int width) {
  if (bar != 1 || off + width > 0x100) return 0xffffffffu;
  u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  if (off >= 0x80) {
    if (off >= 0xe0 && page1()) return m.page1[(off - 0xe0) / 4];
    return m.iphy[(off - 0x80) / 4];
  }
  switch (off) {
    case EECtrl: {
      u32 v = reg(EECtrl) & ~(EE_Read | MII_Data);
      if (fake_eeprom_data(&m.ee)) v |= EE_Read;
      if (fake_mdio_data(&m.mii)) v |= MII_Data;
      return v & mask;
    }
    case IntrStatus: {
      u32 v = m.intr;
      m.intr = 0;
      return v;
    }
    case RxFilterData: return m.filter[(reg(RxFilterAddr) & RFCR_ADDR_MASK) / 2];
    case SiliconRev: return m.srr;
    default: return reg((u32)off) & mask;
  }
}

void model_cut_in();

void model_write(struct fake_device *, int bar, unsigned long off, u32 val, unsigned int width) {
  if (bar != 1 || off + width > 0x100) return;
  if (off >= 0x80) {
    if (off >= 0xe0 && page1()) {
      if (off == DSPCFG) m.dspcfg_writes++;
      m.page1[(off - 0xe0) / 4] = (u16)val;
      return;
    }
    if (off == BasicControl) val &= ~(u32)BMCR_RESET;  // the PHY's reset is done at once
    m.iphy[(off - 0x80) / 4] = (u16)val;
    return;
  }
  switch (off) {
    case ChipCmd:
      if (val & ChipReset) {
        chip_reset();
        return;
      }
      if (val & RxReset) {
        m.rx_resets++;
        m.intr |= RxResetDone;
      }
      if (val & TxOff) m.regs[0] &= ~TxOn;
      if (val & RxOff) m.regs[0] &= ~RxOn;
      if (val & RxOn) m.regs[0] |= RxOn;
      if (val & TxOn) {
        m.regs[0] |= TxOn;
        run_tx();
      }
      return;
    case EECtrl:
      m.regs[EECtrl / 4] = val;
      // the EEPROM takes six address bits
      fake_eeprom_lines(&m.ee, val & EE_ChipSelect, val & EE_ShiftClk, val & EE_Write, m.eeprom, 6);
      fake_mdio_lines(&m.mii, val & MII_ShiftClk, val & MII_Write, val & MII_Data, &m.ephy);
      if (m.cut_after && --m.cut_after == 0) model_cut_in();
      return;
    case PCIBusCfg: m.regs[PCIBusCfg / 4] = val & ~EepromReload; return;
    case RxFilterData: m.filter[(reg(RxFilterAddr) & RFCR_ADDR_MASK) / 2] = (u16)val; return;
    case RxRingPtr: m.rx_desc = val; break;
    case TxRingPtr: m.tx_desc = val; break;
    default: break;
  }
  m.regs[off / 4] = val;
}

// A frame of `payload` bytes to the model's address (payload counting up
// from `seed`) with its CRC, stored from the chip's current receive
// descriptor on, spanning descriptors when it does not fit one.
bool store_frame(unsigned int payload, u8 seed) {
  static u8 f[4200];
  unsigned int len = 14 + payload + 4;
  memcpy(f, model_mac, 6);
  memcpy(f + 6, "\x02\x00\x00\x00\x00\x09", 6);
  rtl_frames::put16(f + 12, FAKE_NIC_ETH_P);
  for (unsigned int i = 0; i < payload; i++) f[14 + i] = (u8)(seed + i);
  memset(f + 14 + payload, 0, 4);
  for (unsigned int done = 0; done < len;) {
    struct natsemi_desc *d = desc_at(m.rx_desc);
    if (!d || (d->cmd_status & DescOwn)) return false;
    unsigned int size = d->cmd_status & DescSizeMask, n = len - done < size ? len - done : size;
    memcpy(fake_device_dma(&m.fd, d->addr, n), f + done, n);
    done += n;
    d->cmd_status = DescOwn | (done < len ? DescMore | n : DescPktOK | len);
    m.rx_desc = d->next_desc;
  }
  m.intr |= IntrRxDone;
  return true;
}

// A descriptor with a status of the test's choosing.
void store_status(u32 status) {
  struct natsemi_desc *d = desc_at(m.rx_desc);
  d->cmd_status = status;
  m.rx_desc = d->next_desc;
  m.intr |= IntrRxDone;
}

// The station address as the chip's EEPROM holds it: words 6-9 as the
// driver reads them (first bit received as bit 0), stored bit-reversed.
u16 rev16(u16 x) {
  u16 r = 0;
  for (int i = 0; i < 16; i++, x = (u16)(x >> 1)) r = (u16)(r << 1 | (x & 1));
  return r;
}
void eeprom_with_mac(const u8 *mac) {
  for (int i = 0; i < 64; i++) m.eeprom[i] = (u16)(0x1111 * (i & 7) + i);
  u16 w[4];
  w[0] = (u16)((mac[0] & 1) << 15);
  for (int i = 0; i < 3; i++)
    w[i + 1] = (u16)((mac[2 * i] >> 1) | mac[2 * i + 1] << 7 | (i < 2 ? (mac[2 * i + 2] & 1) << 15 : 0));
  for (int i = 0; i < 4; i++) m.eeprom[6 + i] = rev16(w[i]);
}

void model_setup(u32 srr) {
  memset(&m, 0, sizeof(m));
  init_timer_key(&m.irq_timer, irq_timer_fn, 0, "natsemi model", nullptr);
  m.fd.read = model_read;
  m.fd.write = model_write;
  m.srr = srr;
  eeprom_with_mac(model_mac);
  m.iphy[MII_BMCR] = BMCR_ANENABLE;
  m.iphy[MII_BMSR] = 0x7829;  // no link yet
  m.iphy[MII_PHYSID1] = 0x2000;
  m.iphy[MII_PHYSID2] = 0x5c21;
  m.iphy[MII_ADVERTISE] = 0x01e1;
  m.page1[(DSPCFG - 0xe0) / 4] = 0x0520;
  m.regs[ChipConfig / 4] = 0x00fde000;     // the survivors of a reset
  m.regs[WOLCmd / 4] = 0x0018;
}

// ---- the fixture -------------------------------------------------------------------------------------

struct fake_pci fk;
struct pci_dev *pdev;
struct net_device *ndev;
ktest_capture_buffer<16384> cap;

struct fake_nic_frames got;
struct fake_nic_listener model_listener;

struct natsemi_private *np() { return ns_of(ndev); }

// A softirq runs only where interrupts are on; with them off it waits.
void model_cut_in() {
  if (irqs_disabled()) {
    m.cuts_deferred++;
    return;
  }
  m.cuts++;
  unsigned long flags;
  spin_lock_irqsave(&np()->lock, flags);
  natsemi_check_link(ndev);
  spin_unlock_irqrestore(&np()->lock, flags);
}

// Probes a model function at slot `slot`; the subsystem ids when non-zero.
struct net_device *probe_model(struct ktest *t, int slot, u32 subsystem) {
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(slot, 0), 0x100b, 0x0020, 0x020000, 0);
  if (!KT_EXPECT_TRUE(t, fn != nullptr)) return nullptr;
  if (subsystem) fake_write32(fn, PCI_SUBSYSTEM_VENDOR_ID, subsystem);
  fake_write32(fn, 0x44, 0x00000003);  // power state D3hot
  fake_set_wmask(fn, 0x44, 0xffffffffu);
  pdev = fake_nic_function(&fk, &m.fd, fn, IO_BASE, MEM_BASE, 256);
  if (!KT_EXPECT_TRUE(t, pdev != nullptr)) return nullptr;
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  KT_EXPECT_EQ(t, fake_read32(fn, 0x44) & 3, 0u);
  return (struct net_device *)dev_get_drvdata(&pdev->dev);
}

void unprobe_model() {
  while (try_to_del_timer_sync(&m.irq_timer) < 0) msleep(1);
  fake_pci_end(&fk);
  fake_device_end(&m.fd);
  ndev = nullptr;
}

// The hash bit of an address: the top 9 bits of the Ethernet CRC, computed
// bit by bit here.
unsigned int hash_bit(const u8 *addr) {
  u32 crc = 0xffffffffu;
  for (int i = 0; i < 6; i++) {
    u8 b = addr[i];
    for (int j = 0; j < 8; j++, b >>= 1) crc = ((crc >> 31) ^ (b & 1)) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc >> 23;
}
bool hash_set(unsigned int h) { return m.filter[(0x200 + (h >> 4) * 2) / 2] & (1u << (h & 15)); }

// ---- cases: registers, EEPROM, PHY, probe, filters and ethtool -----------------------------------------

// Probe of a plain board: the station address from the EEPROM, the chip
// reset keeping its survivors, the internal PHY's settings and tuning.
void t_probe(struct ktest *t) {
  model_setup(0x403);
  m.filter[0] = 0x4000;  // station words the reset clears and the driver puts back
  m.filter[5] = 0xa5a5;  // a password word
  m.regs[RxFilterAddr / 4] = 0x08000000;
  ndev = probe_model(t, 4, 0);
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_MEMEQ(t, ndev->address, model_mac, 6);
  KT_EXPECT_TRUE(t, cap.has("natsemi dp8381x driver, version 2.1, Sept 11, 2006"));
  KT_EXPECT_TRUE(t, cap.has("NatSemi DP8381[56] at 0xe8100000 ("));
  KT_EXPECT_TRUE(t, cap.has("00:40:f4:38:15:7b, IRQ"));
  KT_EXPECT_TRUE(t, cap.has(", port TP."));
  KT_EXPECT_TRUE(t, cap.has("Transceiver status 0x7829 advertising 0x1e1."));
  KT_EXPECT_GE(t, m.resets, 1);
  KT_EXPECT_EQ(t, reg(ChipConfig) & CFG_RESET_SAVE, CFG_RESET_SAVE);
  KT_EXPECT_EQ(t, reg(ChipConfig) & (CfgExtPhy | CfgPhyDis), 0u);
  KT_EXPECT_EQ(t, reg(WOLCmd), 0x0018u);
  KT_EXPECT_EQ(t, m.filter[0], 0x4000);
  KT_EXPECT_EQ(t, m.filter[5], 0xa5a5);
  KT_EXPECT_EQ(t, reg(RxFilterAddr) & RFCR_RESET_SAVE, 0x08000000u);
  KT_EXPECT_EQ(t, (int)ndev->if_port, (int)PORT_TP);
  KT_EXPECT_EQ(t, np()->phy_addr_external, 1);
  KT_EXPECT_EQ(t, np()->srr, 0x403u);
  KT_EXPECT_EQ(t, (int)np()->autoneg, (int)AUTONEG_ENABLE);
  KT_EXPECT_EQ(t, (int)np()->speed, 10);
  KT_EXPECT_EQ(t, (int)np()->advertising, 0x01e1);
  KT_EXPECT_EQ(t, np()->eeprom_size, 24);
  KT_EXPECT_EQ(t, np()->msg_enable, 0x7u);  // natsemi.debug=3
  KT_EXPECT_FALSE(t, netif_carrier_ok(ndev));
  KT_EXPECT_EQ(t, ndev->mtu_min, 64u);
  KT_EXPECT_EQ(t, ndev->mtu_max, 2024u);
  KT_EXPECT_EQ(t, ndev->watchdog_timeo, 200);
  KT_EXPECT_EQ(t, ndev->mtu, 1500u);  // natsemi.mtu=5000 (@big-mtu) is past the limit and ignored
  // The PHY fix-up after reading the revision: DSPCFG tuned, the PHY's interrupt on.
  natsemi_phy_fixup(ndev);
  KT_EXPECT_EQ(t, np()->dspcfg, 0x1520);
  KT_EXPECT_EQ(t, dspcfg_reg(), 0x1520);
  KT_EXPECT_EQ(t, m.page1[(PMDCSR - 0xe0) / 4], PMDCSR_VAL);
  KT_EXPECT_EQ(t, m.page1[(SDCFG - 0xe0) / 4], SDCFG_VAL);
  KT_EXPECT_EQ(t, m.iphy[(PhyCtrl - 0x80) / 4], PhyIntrEnable);
  KT_EXPECT_FALSE(t, page1());
  np()->srr = 0x302;  // older silicon expects the fixed value
  natsemi_phy_fixup(ndev);
  KT_EXPECT_EQ(t, dspcfg_reg(), DSPCFG_VAL_OLD);
  np()->srr = 0x403;
  fake_nic_listen(&model_listener, &got, ndev, 0);
}

// The EEPROM dump: the magic, and each word as the EEPROM stores it
// (the driver's reads come in bit-reversed); a range of it.
void t_eeprom_dump(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  const struct ethtool_ops *ops = ndev->ethtool_ops;
  KT_EXPECT_EQ(t, ops->get_eeprom_len(ndev), 24);
  KT_EXPECT_EQ(t, natsemi_eeprom_read(np()->ioaddr, 7), rev16(m.eeprom[7]));
  struct {
    u32 offset, len;
  } ranges[] = {{0, 24}, {12, 6}, {23, 1}};
  for (const auto &r : ranges) {
    u8 buf[24];
    memset(buf, 0xee, sizeof(buf));
    struct eeprom_record ee = {};
    ee.offset = r.offset;
    ee.len = r.len;
    KT_EXPECT_EQ(t, ops->get_eeprom(ndev, &ee, buf), 0);
    KT_EXPECT_EQ(t, ee.magic, 0x20100bu);
    for (u32 i = 0; i < r.len; i++) {
      u32 b = r.offset + i;
      u8 want = (u8)(m.eeprom[b / 2] >> (8 * (b & 1)));
      if (!KT_EXPECT_EQ(t, buf[i], want)) break;
    }
    KT_EXPECT_EQ(t, buf[r.len < 24 ? r.len : 23], r.len < 24 ? 0xee : (u8)(m.eeprom[11] >> 8));
  }
}

// The bit-banged MII line, and moving the internal PHY off an address.
void t_mii_line(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  m.ephy.addr = 3;
  m.ephy.regs[MII_BMSR] = 0x786d;
  m.ephy.regs[MII_PHYSID1] = 0x0022;
  KT_EXPECT_EQ(t, natsemi_mdio_read(ndev, 3, MII_BMSR), 0x786d);
  KT_EXPECT_EQ(t, natsemi_mdio_read(ndev, 3, MII_PHYSID1), 0x0022);
  KT_EXPECT_EQ(t, natsemi_mdio_read(ndev, 4, MII_BMSR), 0);  // nobody drove the turnaround
  natsemi_mdio_write(ndev, 3, MII_ADVERTISE, 0x0061);
  KT_EXPECT_EQ(t, m.ephy.regs[MII_ADVERTISE], 0x0061);
  natsemi_mdio_write(ndev, 5, MII_ADVERTISE, 0x01e1);
  KT_EXPECT_EQ(t, m.ephy.regs[MII_ADVERTISE], 0x0061);
  m.ephy.addr = 0;
  struct {
    int candidate, external;
    u16 want;
  } moves[] = {{31, 30, 29}, {31, 1, 30}, {5, 1, 31}, {5, 31, 30}};
  int saved = np()->phy_addr_external;
  for (const auto &mv : moves) {
    np()->phy_addr_external = mv.external;
    natsemi_move_internal_phy(ndev, mv.candidate);
    KT_EXPECT_EQ(t, m.iphy[(PHYADDR - 0x80) / 4], mv.want);
  }
  np()->phy_addr_external = saved;
}

void mc_addr(u8 *a, int i) {
  a[0] = 0x01;
  a[1] = 0x00;
  a[2] = 0x5e;
  a[3] = (u8)(i >> 8);
  a[4] = (u8)i;
  a[5] = 0x17;
}

// The receive filter: the hash table for a few groups, all-multicast past
// 100 groups (the table left alone), promiscuous mode.  The interface is
// down, so the filter is written here rather than by the core.
void t_rx_filter(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  rtnl_lock();
  int base = netdev_mc_count(ndev);
  u8 a[6];
  for (int i = 0; i < 3; i++) {
    mc_addr(a, i * 37);
    dev_mc_add(ndev, a);
  }
  natsemi_set_rx_mode(ndev);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  KT_EXPECT_EQ(t, np()->cur_rx_mode, 0xc8200000u);
  int bits = 0;
  for (unsigned int h = 0; h < 512; h++) bits += hash_set(h);
  KT_EXPECT_LE(t, bits, base + 3);
  KT_EXPECT_GE(t, bits, 1);
  for (int i = 0; i < 3; i++) {
    mc_addr(a, i * 37);
    KT_EXPECT_TRUE(t, hash_set(hash_bit(a)));
  }
  u16 table[32];
  int added = 3;
  for (; netdev_mc_count(ndev) < 100; added++) {
    mc_addr(a, added * 37);
    dev_mc_add(ndev, a);
  }
  natsemi_set_rx_mode(ndev);  // exactly 100: still the hash table
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  memcpy(table, &m.filter[0x100], sizeof(table));
  mc_addr(a, added++ * 37);
  dev_mc_add(ndev, a);
  KT_EXPECT_EQ(t, netdev_mc_count(ndev), 101);
  natsemi_set_rx_mode(ndev);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xe8000000u);
  KT_EXPECT_MEMEQ(t, &m.filter[0x100], table, sizeof(table));
  dev_set_promiscuity(ndev, 1);
  natsemi_set_rx_mode(ndev);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xf8000000u);
  dev_set_promiscuity(ndev, -1);
  for (int i = 0; i < added; i++) {
    mc_addr(a, i * 37);
    dev_mc_del(ndev, a);
  }
  KT_EXPECT_EQ(t, netdev_mc_count(ndev), base);
  natsemi_set_rx_mode(ndev);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  bits = 0;
  for (unsigned int h = 0; h < 512; h++) bits += hash_set(h);
  KT_EXPECT_LE(t, bits, base);
  // Untouched while the chip is handed off.
  np()->hands_off = 1;
  dev_set_promiscuity(ndev, 1);
  natsemi_set_rx_mode(ndev);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  np()->hands_off = 0;
  dev_set_promiscuity(ndev, -1);
  rtnl_unlock();
}

// Wake-on-LAN options and the password, by silicon revision.
void t_wol(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  const struct ethtool_ops *ops = ndev->ethtool_ops;
  struct {
    u32 srr, supported, ask, wolcmd, reported;
    bool password;
  } cases[] = {
      {0x403, 0x7f, WAKE_MAGICSECURE | WAKE_ARP | WAKE_PHY, 0x411, WAKE_MAGICSECURE | WAKE_ARP | WAKE_PHY, true},
      {0x403, 0x7f, WAKE_MAGIC | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST, 0x20e, WAKE_MAGIC | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST, true},
      {0x302, 0x3f, WAKE_MAGICSECURE | WAKE_MAGIC, 0x200, WAKE_MAGIC, false},
  };
  const u8 pass[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  for (const auto &c : cases) {
    np()->srr = c.srr;
    memset(&m.filter[5], 0, 6);
    m.regs[WOLCmd / 4] = 0x7ff | 0x800;
    m.regs[RxFilterAddr / 4] = 0xc8200000u;
    struct wol_record w = {};
    w.wolopts = c.ask;
    memcpy(w.sopass, pass, 6);
    KT_EXPECT_EQ(t, ops->set_wol(ndev, &w), 0);
    KT_EXPECT_EQ(t, reg(WOLCmd), 0x800u | c.wolcmd);
    struct wol_record g = {};
    ops->get_wol(ndev, &g);
    KT_EXPECT_EQ(t, g.supported, c.supported);
    KT_EXPECT_EQ(t, g.wolopts, c.reported);
    if (c.password) {
      KT_EXPECT_EQ(t, m.filter[5], 0x2211);
      KT_EXPECT_EQ(t, m.filter[7], 0x6655);
      KT_EXPECT_MEMEQ(t, g.sopass, pass, 6);
      KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);  // enabled again, word address cleared
    } else {
      KT_EXPECT_EQ(t, m.filter[5], 0);
      const u8 zero[6] = {};
      KT_EXPECT_MEMEQ(t, g.sopass, zero, 6);
    }
  }
  np()->srr = 0x403;
  struct wol_record off = {};
  KT_EXPECT_EQ(t, ops->set_wol(ndev, &off), 0);
  KT_EXPECT_EQ(t, reg(WOLCmd), 0x800u);
  m.regs[WOLCmd / 4] = 0;
}

// Link supervision: carrier and the duplex from the partner's abilities;
// the link settings ethtool reports and the ones it refuses.
void t_link(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  // The partner's abilities under our advertisement, in the order 100 full,
  // 100BASE-T4 or 100 half (half), 10 full: 10 full beside 10 half is full.
  struct {
    u16 bmsr, lpa, adv;
    bool carrier;
    bool full;
  } steps[] = {
      {0x782d, 0x0080, 0x01e1, true, false},  // 100 half only
      {0x782d, 0x0060, 0x01e1, true, true},   // 10 full and 10 half
      {0x782d, 0x0240, 0x03e1, true, false},  // 100BASE-T4 above 10 full
      {0x782d, 0x0040, 0x01e1, true, true},   // 10 full only
      {0x780d, 0x0040, 0x01e1, true, false},  // no autonegotiation result: BMCR's duplex (half)
      {0x782d, 0x01e0, 0x01e1, true, true},
      {0x7829, 0x0080, 0x01e1, false, true},  // link down: duplex untouched
  };
  unsigned long flags;
  for (const auto &s : steps) {
    m.iphy[MII_BMSR] = s.bmsr;
    m.iphy[MII_LPA] = s.lpa;
    np()->advertising = s.adv;
    spin_lock_irqsave(&np()->lock, flags);
    natsemi_check_link(ndev);
    spin_unlock_irqrestore(&np()->lock, flags);
    KT_EXPECT_EQ(t, netif_carrier_ok(ndev), s.carrier);
    if (!KT_EXPECT_EQ(t, (reg(RxConfig) & RxAcceptTx) != 0, s.full)) ktest_note("partner %#x", s.lpa);
    KT_EXPECT_EQ(t, (reg(TxConfig) & 0xc0000000u) == 0xc0000000u, s.full);
  }
  np()->advertising = 0x01e1;
  // The cable fix-up at 100 Mb/s on this revision: on when the link comes
  // up with a weak test value, off again when it goes down, whatever speed
  // the chip shows by then.
  struct {
    u16 bmsr, tstdat_before, tstdat_after;
    bool speed100, coef;
  } cable[] = {{0x782d, 0x0040, TSTDAT_FIXED, true, true},   {0x7829, TSTDAT_FIXED, TSTDAT_FIXED, true, false},
               {0x782d, 0x00a0, 0x00a0, true, false},         {0x7829, 0x00a0, 0x00a0, true, false},
               {0x782d, 0x00d8, TSTDAT_FIXED, true, true},   {0x7829, TSTDAT_FIXED, TSTDAT_FIXED, true, false},
               {0x782d, 0x0040, TSTDAT_FIXED, true, true},   {0x7829, TSTDAT_FIXED, TSTDAT_FIXED, false, false},
               {0x782d, 0x0040, 0x0040, false, false}};
  for (const auto &c : cable) {
    m.iphy[MII_BMSR] = c.bmsr;
    m.page1[(TSTDAT - 0xe0) / 4] = c.tstdat_before;
    if (c.speed100)
      m.regs[ChipConfig / 4] |= CfgSpeed100;
    else
      m.regs[ChipConfig / 4] &= ~CfgSpeed100;
    spin_lock_irqsave(&np()->lock, flags);
    natsemi_check_link(ndev);
    spin_unlock_irqrestore(&np()->lock, flags);
    KT_EXPECT_EQ(t, m.page1[(TSTDAT - 0xe0) / 4], c.tstdat_after);
    KT_EXPECT_EQ(t, (dspcfg_reg() & DSPCFG_COEF) != 0, c.coef);
    KT_EXPECT_EQ(t, np()->dspcfg, dspcfg_reg());
    KT_EXPECT_FALSE(t, page1());
  }
  m.regs[ChipConfig / 4] &= ~CfgSpeed100;

  const struct ethtool_ops *ops = ndev->ethtool_ops;
  struct {
    u16 lpa;
    u32 speed;
    u8 duplex;
  } reported[] = {{0x0100, 100, DUPLEX_FULL}, {0x0080, 100, DUPLEX_HALF}, {0x0040, 10, DUPLEX_FULL},
                  {0x0020, 10, DUPLEX_HALF}, {0x00a0, 100, DUPLEX_HALF}, {0x0000, 10, DUPLEX_HALF}};
  for (const auto &r : reported) {
    m.iphy[MII_LPA] = r.lpa;
    struct link_settings_record ls = {};
    KT_EXPECT_EQ(t, ops->get_link_ksettings(ndev, &ls), 0);
    KT_EXPECT_EQ(t, ls.base.speed, r.speed);
    KT_EXPECT_EQ(t, ls.base.duplex, r.duplex);
    KT_EXPECT_EQ(t, (int)ls.base.port, (int)PORT_TP);
    KT_EXPECT_EQ(t, (int)ls.base.phy_address, 1);
    KT_EXPECT_EQ(t, ls.link_modes.supported[0], 0x6cfu);
    KT_EXPECT_EQ(t, ls.link_modes.advertising[0], 0xfu | 1u << LINK_MODE_TP | 1u << LINK_MODE_Autoneg);
  }
  struct {
    u8 port, autoneg, duplex;
    u32 speed, adv;
  } refused[] = {{1, AUTONEG_ENABLE, 0, 0, 0xf},  {PORT_TP, AUTONEG_ENABLE, 0, 0, 1u << LINK_MODE_TP},
                 {PORT_TP, AUTONEG_DISABLE, DUPLEX_FULL, 1000, 0}, {PORT_TP, AUTONEG_DISABLE, 2, 100, 0},
                 {PORT_TP, 2, 0, 0, 0xf}};
  for (const auto &r : refused) {
    struct link_settings_record ls = {};
    ls.base.port = r.port;
    ls.base.autoneg = r.autoneg;
    ls.base.duplex = r.duplex;
    ls.base.speed = r.speed;
    ls.link_modes.advertising[0] = r.adv;
    KT_EXPECT_EQ(t, ops->set_link_ksettings(ndev, &ls), -EINVAL);
  }
  // Forced 100 half: the PHY's control register, and the forced full duplex cleared.
  np()->full_duplex = 1;
  struct link_settings_record ls = {};
  ls.base.port = PORT_TP;
  ls.base.autoneg = AUTONEG_DISABLE;
  ls.base.speed = 100;
  ls.base.duplex = DUPLEX_HALF;
  ls.base.phy_address = 0x21;
  KT_EXPECT_EQ(t, ops->set_link_ksettings(ndev, &ls), 0);
  KT_EXPECT_EQ(t, m.iphy[MII_BMCR], BMCR_SPEED100);
  KT_EXPECT_EQ(t, np()->full_duplex, 0u);
  KT_EXPECT_EQ(t, np()->phy_addr_external, 1);
  KT_EXPECT_EQ(t, ops->nway_reset(ndev), -EINVAL);
  // Autonegotiation of 10 full and 100 full only.
  ls.base.autoneg = AUTONEG_ENABLE;
  ls.link_modes.advertising[0] = 0x2 | 0x8;
  KT_EXPECT_EQ(t, ops->set_link_ksettings(ndev, &ls), 0);
  KT_EXPECT_EQ(t, (int)np()->advertising, 0x0141);
  KT_EXPECT_EQ(t, m.iphy[MII_ADVERTISE], 0x0141);
  KT_EXPECT_EQ(t, m.iphy[MII_BMCR] & (BMCR_ANENABLE | BMCR_ANRESTART), BMCR_ANENABLE | BMCR_ANRESTART);
  KT_EXPECT_EQ(t, ops->nway_reset(ndev), 0);
  ls.link_modes.advertising[0] = 0xf;
  KT_EXPECT_EQ(t, ops->set_link_ksettings(ndev, &ls), 0);
  KT_EXPECT_EQ(t, (int)np()->advertising, 0x01e1);
  // The link as ethtool asks: register 1's link bit.
  m.iphy[MII_BMSR] = 0x782d;
  KT_EXPECT_EQ(t, ops->get_link(ndev), 1u);
  m.iphy[MII_BMSR] = 0x7829;
  KT_EXPECT_EQ(t, ops->get_link(ndev), 0u);
}

// The register dump, the MII ioctls and the dspcfg_workaround attribute.
void t_dump_ioctl_attr(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  const struct ethtool_ops *ops = ndev->ethtool_ops;
  KT_EXPECT_EQ(t, ops->get_regs_len(ndev), 304);
  static u32 words[76];
  struct regs_record rr = {};
  m.regs[RxFilterAddr / 4] = 0xc8200000u;
  m.filter[1] = 0xbeef;
  ops->get_regs(ndev, &rr, words);
  KT_EXPECT_EQ(t, rr.version, 1u);
  KT_EXPECT_EQ(t, words[1], reg(ChipConfig));
  KT_EXPECT_EQ(t, words[32 + MII_ADVERTISE], 0x01e1u);
  KT_EXPECT_EQ(t, words[66], (u32)dspcfg_reg());
  KT_EXPECT_EQ(t, words[69], 0xbeefu);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  KT_EXPECT_FALSE(t, page1());

  struct {
    u8 head[16];
    struct mii_ioctl_data mii;
    u8 pad[8];
  } req = {};
  KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCGMIIPHY), 0);
  KT_EXPECT_EQ(t, req.mii.phy_id, 1);
  req.mii.reg_num = MII_BMSR;
  KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCGMIIREG), 0);
  KT_EXPECT_EQ(t, req.mii.val_out, m.iphy[MII_BMSR]);
  req.mii.phy_id = 7;
  KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCGMIIREG), 0);
  KT_EXPECT_EQ(t, req.mii.val_out, 0);
  req.mii.phy_id = 0x21;  // masked to 1
  req.mii.reg_num = MII_ADVERTISE;
  req.mii.val_in = 0x0061;
  KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCSMIIREG), 0);
  KT_EXPECT_EQ(t, m.iphy[MII_ADVERTISE], 0x0061);
  KT_EXPECT_EQ(t, (int)np()->advertising, 0x0061);
  req.mii.val_in = 0x01e1;
  natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCSMIIREG);
  KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, 0x89f0), -EOPNOTSUPP);

  struct {
    const char *text;
    int after;
  } writes[] = {{"0\n", 0}, {"1\n", 1}, {"off\n", 0}, {"yes\n", 0}, {"on\n", 1}, {"of\n", 1}, {"on", 1}};
  for (const auto &w : writes) {
    size_t n = strlen(w.text);
    KT_EXPECT_EQ(t, natsemi_dspcfg_attr.store(&pdev->dev, &natsemi_dspcfg_attr, w.text, n),
                 (ssize_t)n);
    KT_EXPECT_EQ(t, np()->dspcfg_workaround, w.after);
  }
  char buf[16] = {};
  KT_EXPECT_EQ(t, natsemi_dspcfg_attr.show(&pdev->dev, &natsemi_dspcfg_attr, buf), (ssize_t)3);
  KT_EXPECT_STREQ(t, buf, "on\n");
}

// ---- cases: the frame path ---------------------------------------------------------------------------


int direct_rx() {
  local_bh_disable();
  int n = natsemi_rx(ndev, 64);
  local_bh_enable();
  return n;
}

// Open: the rings, the registers and the station address in the filter;
// frames through the interrupt and the poll, a full-size one among them.
void t_open_and_receive(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  np()->msg_enable |= NATSEMI_DEF_MSG;
  m.iphy[MII_BMSR] = 0x782d;
  m.iphy[MII_LPA] = 0x45e1;
  // No IPv6 on it: its neighbour and listener messages, sent from timers at
  // random times, would land between a case's steps and move cur_tx.
  if (struct inet6_device *idev = __in6_dev_get(ndev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  int rc = dev_open(ndev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_EXPECT_EQ(t, reg(RxRingPtr), np()->ring_dma);
  KT_EXPECT_EQ(t, reg(TxRingPtr), np()->ring_dma + 512);
  KT_EXPECT_EQ(t, reg(IntrMask), 0x00f1cd65u);
  KT_EXPECT_EQ(t, reg(IntrEnable), 1u);
  KT_EXPECT_EQ(t, reg(ChipCmd), RxOn | TxOn);
  KT_EXPECT_EQ(t, reg(TxConfig), TX_CONFIG_INIT | 0xc0000000u);  // full duplex from the partner
  KT_EXPECT_EQ(t, reg(RxConfig), RX_CONFIG_INIT | RxAcceptLong | RxAcceptTx);
  KT_EXPECT_EQ(t, reg(StatsCtrl), StatsClear);
  KT_EXPECT_EQ(t, m.filter[0], 0x4000);
  KT_EXPECT_EQ(t, m.filter[1], 0x38f4);
  KT_EXPECT_EQ(t, m.filter[2], 0x7b15);
  KT_EXPECT_EQ(t, reg(RxFilterAddr), 0xc8200000u);
  KT_EXPECT_TRUE(t, netif_carrier_ok(ndev));
  KT_EXPECT_TRUE(t, timer_pending(&np()->media_timer));
  KT_EXPECT_EQ(t, np()->rx_buf_size, 1522u);
  KT_EXPECT_EQ(t, np()->cur_rx, 32u);
  KT_EXPECT_EQ(t, np()->dirty_rx, 32u);
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) {
    KT_EXPECT_EQ(t, np()->rx_ring[i].cmd_status, 1522u);
    if (!KT_EXPECT_EQ(t, np()->rx_ring[i].next_desc, np()->ring_dma + 16 * ((i + 1) % 32))) break;
  }
  KT_EXPECT_EQ(t, np()->tx_ring[15].next_desc, np()->ring_dma + 512);
  memset(&got, 0, sizeof(got));
  KT_ASSERT_TRUE(t, store_frame(100, 1));
  KT_ASSERT_TRUE(t, store_frame(1500, 2));  // length field 1518
  KT_ASSERT_TRUE(t, store_frame(46, 3));
  model_raise();
  KT_EXPECT_TRUE(t, fake_nic_wait_frames(&got, 3));
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, got.last_len, 46u);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_packets, 3ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_bytes, (unsigned long)(114 + 1514 + 60));
  KT_EXPECT_EQ(t, np()->cur_rx, 35u);
  KT_EXPECT_EQ(t, np()->dirty_rx, 35u);
  KT_EXPECT_EQ(t, reg(IntrEnable), 1u);  // back on once the poll is done
}

// Eighty frames in batches take the ring round more than twice.
void t_ring_wrap(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  memset(&got, 0, sizeof(got));
  for (int batch = 0; batch < 80; batch += 20) {
    for (int i = 0; i < 20; i++) KT_ASSERT_TRUE(t, store_frame(200 + (unsigned int)(batch + i), (u8)i));
    model_raise();
    KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, batch + 20));
  }
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, got.last_len, 279u);
  KT_EXPECT_EQ(t, np()->cur_rx, 115u);
  KT_EXPECT_EQ(t, np()->dirty_rx, 115u);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors, 0ul);
}

// Descriptors with errors or impossible sizes: counted, delivered never,
// and handed back to the chip with their buffers.
void t_bad_descriptors(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct {
    u32 status;
    unsigned long errors, length, crc, over, frame;
  } cases[] = {
      {DescOwn | DescPktOK | 3, 1, 1, 0, 0, 0},  // below the CRC's length
      {DescOwn | DescPktOK | 0, 1, 1, 0, 0, 0},
      {DescOwn | DescPktOK | 1527, 0, 0, 0, 0, 0},  // past the buffer: dropped uncounted
      {DescOwn | DescPktOK | 0xfff, 0, 0, 0, 0, 0},
      {DescOwn | DescRxCRC | 64, 1, 0, 1, 0, 0},
      {DescOwn | DescRxRunt | 40, 1, 1, 0, 0, 0},
      {DescOwn | DescPktOK | DescRxLong | 1500, 1, 1, 0, 0, 0},
      {DescOwn | DescRxOver | 64, 1, 0, 0, 1, 0},
      {DescOwn | DescRxAlign | DescRxInvalid | 64, 1, 0, 0, 0, 1},
  };
  for (const auto &c : cases) {
    struct net_device_stats before = ndev->legacy_stats;
    int frames = got.frames;
    unsigned int slot = np()->cur_rx % RX_RING_SIZE;
    struct skbuff *buf = np()->rx_skb[slot];
    dma_address addr = np()->rx_ring[slot].addr;
    store_status(c.status);
    KT_EXPECT_EQ(t, direct_rx(), 1);
    KT_EXPECT_EQ(t, got.frames, frames);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors - before.rx_errors, c.errors);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_length_errors - before.rx_length_errors, c.length);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_crc_errors - before.rx_crc_errors, c.crc);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_over_errors - before.rx_over_errors, c.over);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_frame_errors - before.rx_frame_errors, c.frame);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_packets, before.rx_packets);
    KT_EXPECT_TRUE(t, np()->rx_skb[slot] == buf);
    KT_EXPECT_EQ(t, np()->rx_ring[slot].addr, addr);
    if (!KT_EXPECT_EQ(t, np()->rx_ring[slot].cmd_status, 1522u)) break;
  }
  KT_EXPECT_EQ(t, np()->dirty_rx, np()->cur_rx);
  int frames = got.frames;
  KT_ASSERT_TRUE(t, store_frame(300, 9));
  KT_EXPECT_EQ(t, direct_rx(), 1);
  KT_EXPECT_EQ(t, got.frames, frames + 1);
  KT_EXPECT_EQ(t, got.last_len, 300u);
  // Below natsemi.rx_copybreak the frame is copied and the ring buffer stays.
  natsemi_rx_copybreak = 400;
  unsigned int slot = np()->cur_rx % RX_RING_SIZE;
  struct skbuff *buf = np()->rx_skb[slot];
  KT_ASSERT_TRUE(t, store_frame(300, 10));
  KT_EXPECT_EQ(t, direct_rx(), 1);
  natsemi_rx_copybreak = 0;
  KT_EXPECT_EQ(t, got.frames, frames + 2);
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_TRUE(t, np()->rx_skb[slot] == buf);
}

// A frame spanning buffers: the receive engine is reset and the ring
// starts over at descriptor 0, where the next frame is received.
void t_spanning_frame(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct net_device_stats before = ndev->legacy_stats;
  int resets = m.rx_resets;
  KT_ASSERT_TRUE(t, store_frame(2000, 5));
  cap.start();
  direct_rx();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Oversized(?) Ethernet frame spanned multiple buffers"));
  KT_EXPECT_EQ(t, m.rx_resets, resets + 1);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_length_errors - before.rx_length_errors, 1ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_packets, before.rx_packets);
  KT_EXPECT_EQ(t, np()->cur_rx, 32u);
  KT_EXPECT_EQ(t, np()->dirty_rx, 32u);
  KT_EXPECT_TRUE(t, np()->rx_head_desc == &np()->rx_ring[0]);
  KT_EXPECT_EQ(t, reg(RxRingPtr), np()->ring_dma);
  KT_EXPECT_EQ(t, m.rx_desc, np()->ring_dma);
  for (unsigned int i = 0; i < RX_RING_SIZE; i++)
    if (!KT_EXPECT_EQ(t, np()->rx_ring[i].cmd_status, 1522u)) break;
  int frames = got.frames;
  KT_ASSERT_TRUE(t, store_frame(64, 7));
  model_raise();
  KT_EXPECT_TRUE(t, fake_nic_wait_frames(&got, frames + 1));
  KT_EXPECT_EQ(t, got.last_len, 64u);
  KT_EXPECT_EQ(t, np()->cur_rx, 33u);
}

// MTU changes while running: the receive buffers are rebuilt for the new
// size and a frame of the new size is received.
void t_mtu_change(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct {
    int mtu;
    int rc;
    u32 buf_size;
  } steps[] = {{2000, 0, 2022}, {2025, -EINVAL, 2022}, {1600, 0, 1622}, {63, -EINVAL, 1622}, {1500, 0, 1522}};
  for (const auto &s : steps) {
    rtnl_lock();
    int rc = dev_set_mtu(ndev, s.mtu);
    rtnl_unlock();
    KT_EXPECT_EQ(t, rc, s.rc);
    KT_EXPECT_EQ(t, np()->rx_buf_size, s.buf_size);
    if (s.rc) continue;
    KT_EXPECT_EQ(t, np()->cur_rx, 32u);
    KT_EXPECT_EQ(t, reg(ChipCmd), RxOn | TxOn);
    KT_EXPECT_EQ(t, m.rx_desc, np()->ring_dma);
    KT_EXPECT_EQ(t, np()->rx_ring[31].cmd_status, s.buf_size);
    int frames = got.frames;
    KT_ASSERT_TRUE(t, store_frame((unsigned int)s.mtu, 0x21));
    model_raise();
    KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, frames + 1));
    KT_EXPECT_EQ(t, got.last_len, (unsigned int)s.mtu);
  }
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_length_errors, 1ul + 1 + 1 + 1 + 1);  // the earlier cases only
}

struct skbuff *model_skb(unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = (u8 *)skb_put(skb, len);
  memset(p, 0x33, len);
  memcpy(p, model_mac, 6);
  skb->dev = ndev;
  return skb;
}

// Called with bottom halves off, so that the stack's own frames (sent
// from timers and work items) stay out of the counts.
void xmit(unsigned int len) { natsemi_start_xmit(model_skb(len), ndev); }

void reap() {
  unsigned long flags;
  spin_lock_irqsave(&np()->lock, flags);
  natsemi_reap_tx(ndev);
  spin_unlock_irqrestore(&np()->lock, flags);
}

bool tx_idle() { return np()->dirty_tx == np()->cur_tx; }

// Transmit: the descriptor words, the queue stopped at nine frames in
// flight and woken below six, the status words counted; underruns raise
// the drain threshold to 46.
void t_transmit(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_ASSERT_TRUE(t, rtl_frames::wait_for(tx_idle));
  local_bh_disable();
  struct net_device_stats before = ndev->legacy_stats;
  u32 first = np()->cur_tx;
  m.tx_hold = true;
  for (unsigned int i = 0; i < 9; i++) {
    KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
    xmit(100 + i);
  }
  KT_EXPECT_TRUE(t, netif_queue_stopped(ndev));
  KT_EXPECT_EQ(t, np()->cur_tx - np()->dirty_tx, 9u);
  KT_EXPECT_EQ(t, np()->tx_ring[first % 16].cmd_status, DescOwn | 100u);
  KT_EXPECT_EQ(t, np()->tx_ring[(first + 8) % 16].cmd_status, DescOwn | 108u);
  for (unsigned int i = 0; i < 4; i++) {
    np()->tx_ring[(first + i) % 16].cmd_status = DescPktOK | (100u + i);  // the chip sent one
    m.tx_desc = np()->tx_ring[(first + i) % 16].next_desc;
    reap();
    KT_EXPECT_EQ(t, netif_queue_stopped(ndev), i < 3);
  }
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_packets - before.tx_packets, 4ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_bytes - before.tx_bytes, 406ul);
  m.tx_hold = false;
  xmit(60);  // the model sends the five held frames and this one
  reap();
  KT_EXPECT_EQ(t, np()->cur_tx, np()->dirty_tx);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_packets - before.tx_packets, 10ul);
  struct {
    u32 status;
    unsigned long errors, aborted, fifo, carrier, window;
  } statuses[] = {{DescTxAbort, 1, 1, 0, 0, 0},   {DescTxExcColl, 1, 1, 0, 0, 0}, {DescTxFIFO, 1, 0, 1, 0, 0},
                  {DescTxCarrier | DescPktOK, 0, 0, 0, 0, 0}, {DescTxCarrier, 1, 0, 0, 1, 0},
                  {DescTxOOWCol, 1, 0, 0, 0, 1}};
  for (const auto &s : statuses) {
    before = ndev->legacy_stats;
    m.tx_status = s.status;
    xmit(70);
    reap();
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - before.tx_errors, s.errors);
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_aborted_errors - before.tx_aborted_errors, s.aborted);
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_fifo_errors - before.tx_fifo_errors, s.fifo);
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_carrier_errors - before.tx_carrier_errors, s.carrier);
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_window_errors - before.tx_window_errors, s.window);
    KT_EXPECT_EQ(t, ndev->legacy_stats.tx_packets - before.tx_packets, s.errors ? 0ul : 1ul);
  }
  m.tx_status = 0;
  KT_EXPECT_EQ(t, m.last_tx_len, 70u);
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
  // Through the interrupt: the poll reaps.
  xmit(80);
  local_bh_enable();
  KT_EXPECT_TRUE(t, rtl_frames::wait_for(tx_idle));

  // Underruns: 2, 4, ... 46, then only logged.
  KT_EXPECT_EQ(t, np()->tx_config & TxDrthMask, 2u);
  local_bh_disable();
  for (int i = 0; i < 30; i++) natsemi_error_events(ndev, IntrTxUnderrun);
  KT_EXPECT_EQ(t, np()->tx_config & TxDrthMask, 46u);
  KT_EXPECT_EQ(t, reg(TxConfig), np()->tx_config);
  // A PCI error and a status FIFO overrun.
  before = ndev->legacy_stats;
  natsemi_error_events(ndev, 0x00200000 | RxStatusFIFOOver);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors - before.rx_errors, 2ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_fifo_errors - before.rx_fifo_errors, 2ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - before.tx_errors, 1ul);
  local_bh_enable();
}

// The media timer: DSPCFG found changed re-initialises the chip, unless the
// queue is stopped, when the timer only comes back in a second; the
// watchdog resets chip and rings.
void t_media_timer_and_watchdog(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_EQ(t, np()->dspcfg_workaround, 1);
  m.page1[(DSPCFG - 0xe0) / 4] = 0x0011;  // the PHY lost its tuning
  netif_stop_queue(ndev);
  local_bh_disable();
  natsemi_media_timer(&np()->media_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, np()->media_next, (unsigned long)MEDIA_SOON);
  KT_EXPECT_EQ(t, dspcfg_reg(), 0x0011);
  netif_wake_queue(ndev);
  int writes = m.dspcfg_writes;
  cap.start();
  local_bh_disable();
  natsemi_media_timer(&np()->media_timer);
  local_bh_enable();
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("possible phy reset: re-initializing"));
  KT_EXPECT_GT(t, m.dspcfg_writes, writes);
  KT_EXPECT_EQ(t, dspcfg_reg(), np()->dspcfg);
  KT_EXPECT_EQ(t, np()->media_next, (unsigned long)MEDIA_PERIOD);
  KT_EXPECT_EQ(t, np()->cur_rx, 32u);
  KT_EXPECT_EQ(t, np()->cur_tx, 0u);
  KT_EXPECT_EQ(t, reg(IntrEnable), 1u);
  KT_EXPECT_TRUE(t, timer_pending(&np()->media_timer));
  // The same change with the check off: only link supervision.
  np()->dspcfg_workaround = 0;
  m.page1[(DSPCFG - 0xe0) / 4] = 0x0011;
  writes = m.dspcfg_writes;
  local_bh_disable();
  natsemi_media_timer(&np()->media_timer);
  local_bh_enable();
  KT_EXPECT_EQ(t, m.dspcfg_writes, writes);
  np()->dspcfg_workaround = 1;

  int resets = m.resets;
  unsigned long tx_errors = ndev->legacy_stats.tx_errors, tx_dropped = ndev->legacy_stats.tx_dropped;
  m.tx_hold = true;
  local_bh_disable();
  xmit(90);
  local_bh_enable();
  u32 in_flight = np()->cur_tx - np()->dirty_tx;
  natsemi_tx_timeout(ndev, 0);
  m.tx_hold = false;
  KT_EXPECT_EQ(t, m.resets, resets + 1);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors, tx_errors + 1);
  KT_EXPECT_GE(t, in_flight, 1u);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_dropped - tx_dropped, (unsigned long)in_flight);
  KT_EXPECT_EQ(t, np()->cur_tx, 0u);
  KT_EXPECT_TRUE(t, np()->tx_skb[0] == nullptr);
  KT_EXPECT_EQ(t, reg(RxRingPtr), np()->ring_dma);
  KT_EXPECT_EQ(t, reg(IntrEnable), 1u);
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
  int frames = got.frames;
  KT_ASSERT_TRUE(t, store_frame(128, 4));
  model_raise();
  KT_EXPECT_TRUE(t, fake_nic_wait_frames(&got, frames + 1));
}

// Close with a wake-up option left on: the receiver stays on with no
// ring and PME enabled; then the function goes.
void t_close_wol_and_remove(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct wol_record w = {};
  w.wolopts = WAKE_MAGIC;
  KT_EXPECT_EQ(t, ndev->ethtool_ops->set_wol(ndev, &w), 0);
  m.regs[ClkRun / 4] = 0x1;
  // Frames still in flight are freed at close and counted as dropped.
  KT_ASSERT_TRUE(t, rtl_frames::wait_for(tx_idle));
  unsigned long tx_dropped = ndev->legacy_stats.tx_dropped;
  m.tx_hold = true;
  local_bh_disable();
  xmit(90);
  xmit(91);
  local_bh_enable();
  u32 in_flight = np()->cur_tx - np()->dirty_tx;
  rtnl_lock();
  dev_close(ndev);
  rtnl_unlock();
  m.tx_hold = false;
  KT_EXPECT_GE(t, in_flight, 2u);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_dropped - tx_dropped, (unsigned long)in_flight);
  KT_EXPECT_EQ(t, reg(RxRingPtr), 0u);
  KT_EXPECT_EQ(t, reg(ClkRun) & 0x8100u, 0x8100u);
  KT_EXPECT_EQ(t, reg(ChipCmd), RxOn);
  KT_EXPECT_EQ(t, reg(IntrEnable), 0u);
  KT_EXPECT_FALSE(t, timer_pending(&np()->media_timer));
  KT_EXPECT_TRUE(t, np()->rx_ring == nullptr);
  KT_EXPECT_FALSE(t, netif_carrier_ok(ndev));
  // Without wake-up options the clock-run register goes back as found.
  w.wolopts = 0;
  ndev->ethtool_ops->set_wol(ndev, &w);
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_open(ndev, nullptr), 0);
  np()->saved_clkrun = 0x1;
  dev_close(ndev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, reg(ClkRun), 0x1u);
  KT_EXPECT_EQ(t, reg(ChipCmd), 0u);
  fake_nic_unlisten(&model_listener);
  unprobe_model();
  KT_EXPECT_TRUE(t, dev_get_by_name(&init_net, "eth0") == nullptr);
}

// Boards with an external port: the carrier board ignoring its PHY, a
// plain board finding an external PHY, and one falling back to the
// internal PHY (board 1 also gets natsemi.options=0,0x201).
void t_boards(struct ktest *t) {
  struct {
    u32 subsystem;
    bool ext_cfg;
    int ephy_addr;
    u8 port;
    int phy_addr;
    bool carrier;
    const char *line;
  } boards[] = {
      {0x000c12d9u, false, 0, PORT_MII, 32, true, ", port MII, ignoring PHY"},
      {0, true, 3, PORT_MII, 3, false, ", port MII, phy ad 3."},
      {0, true, 0, PORT_TP, 1, false, ", port TP."},
  };
  for (const auto &b : boards) {
    model_setup(0x505);
    if (b.ext_cfg) m.regs[ChipConfig / 4] |= CfgExtPhy | CfgPhyDis;
    m.ephy.addr = b.ephy_addr;
    m.ephy.regs[MII_BMCR] = BMCR_ANENABLE;
    m.ephy.regs[MII_BMSR] = 0x7849;
    m.ephy.regs[MII_PHYSID1] = 0x0022;
    m.ephy.regs[MII_PHYSID2] = 0x561b;
    m.ephy.regs[MII_ADVERTISE] = 0x01e1;
    m.ephy.regs[0x15] = 0x0001;
    ndev = probe_model(t, 5, b.subsystem);
    KT_ASSERT_TRUE(t, ndev != nullptr);
    KT_EXPECT_TRUE(t, cap.has(b.line));
    KT_EXPECT_EQ(t, (int)ndev->if_port, (int)b.port);
    KT_EXPECT_EQ(t, np()->phy_addr_external, b.phy_addr);
    KT_EXPECT_EQ(t, netif_carrier_ok(ndev), b.carrier);
    if (b.ephy_addr) {
      KT_EXPECT_TRUE(t, cap.has("found external phy 0022561b at address 3."));
      KT_EXPECT_EQ(t, np()->phy_id, 0x0022561bu);
      KT_EXPECT_EQ(t, natsemi_phy_read(ndev, MII_BMSR), 0x7849);
      // The external PHY's media register: twisted pair.
      natsemi_phy_fixup(ndev);
      KT_EXPECT_EQ(t, m.ephy.regs[0x15], 0x0004);
      // The MII ioctls and ethtool's link query on the shared line are not
      // cut by link supervision in the middle of their sequence.
      struct {
        u8 head[16];
        struct mii_ioctl_data mii;
        u8 pad[8];
      } req = {};
      req.mii.phy_id = 3;
      req.mii.reg_num = MII_PHYSID2;
      m.cut_after = 70;  // inside the read command
      KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCGMIIREG), 0);
      KT_EXPECT_EQ(t, req.mii.val_out, 0x561b);
      req.mii.reg_num = MII_ADVERTISE;
      req.mii.val_in = 0x0061;
      m.cut_after = 100;  // inside the written value
      KT_EXPECT_EQ(t, natsemi_ioctl(ndev, (struct ifreq_record *)&req, SIOCSMIIREG), 0);
      KT_EXPECT_EQ(t, m.ephy.regs[MII_ADVERTISE], 0x0061);
      KT_EXPECT_EQ(t, (int)np()->advertising, 0x0061);
      m.ephy.regs[MII_BMSR] = 0x786d;  // link up
      m.cut_after = 129 + 70;  // inside the second of its two reads
      KT_EXPECT_EQ(t, ndev->ethtool_ops->get_link(ndev), 1u);
      KT_EXPECT_EQ(t, m.cuts + m.cuts_deferred, 3);
    }
    if (b.subsystem) {
      KT_EXPECT_TRUE(t, cap.has("Aculab E1/T1 PMXc cPCI carrier card"));
      KT_EXPECT_TRUE(t, cap.has("ignoring user supplied media type 1"));  // board 1's options
      KT_EXPECT_EQ(t, np()->full_duplex, 1u);
      KT_EXPECT_EQ(t, np()->eeprom_size, 128);
      struct link_settings_record ls = {};
      ls.base.port = PORT_TP;
      ls.base.autoneg = AUTONEG_DISABLE;
      ls.base.speed = 100;
      ls.base.duplex = DUPLEX_FULL;
      KT_EXPECT_EQ(t, ndev->ethtool_ops->set_link_ksettings(ndev, &ls), -EINVAL);
      ls.base.port = PORT_MII;
      ls.base.autoneg = AUTONEG_ENABLE;
      ls.link_modes.advertising[0] = 0xf;
      KT_EXPECT_EQ(t, ndev->ethtool_ops->set_link_ksettings(ndev, &ls), -EINVAL);
      ls.base.autoneg = AUTONEG_DISABLE;
      KT_EXPECT_EQ(t, ndev->ethtool_ops->set_link_ksettings(ndev, &ls), 0);
      KT_EXPECT_EQ(t, (int)np()->speed, 100);
    }
    unprobe_model();
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe),           KTEST_CASE(t_eeprom_dump),     KTEST_CASE(t_mii_line),
    KTEST_CASE(t_rx_filter),       KTEST_CASE(t_wol),             KTEST_CASE(t_link),
    KTEST_CASE(t_dump_ioctl_attr), KTEST_CASE(t_open_and_receive), KTEST_CASE(t_ring_wrap),
    KTEST_CASE(t_bad_descriptors), KTEST_CASE(t_spanning_frame),  KTEST_CASE(t_mtu_change),
    KTEST_CASE(t_transmit),        KTEST_CASE(t_media_timer_and_watchdog), KTEST_CASE(t_close_wol_and_remove),
    KTEST_CASE(t_boards),
};

}  // namespace

KTEST_SUITE_CONFIGURED(natsemi_model, cases);
KTEST_CONFIG(natsemi_model, "no-nic", "-nic none", "natsemi.debug=3 natsemi.options=0,0x201");
KTEST_CONFIG(natsemi_model, "big-mtu", "-nic none", "natsemi.debug=3 natsemi.options=0,0x201 natsemi.mtu=5000");
