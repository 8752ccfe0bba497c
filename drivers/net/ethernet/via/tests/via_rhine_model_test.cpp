// via-rhine on a register model: a made-up PCI function whose window
// (the same registers through BAR 0's ports and BAR 1's memory), EEPROM
// reload, MII port with a PHY at address 1, address and VLAN CAMs and
// descriptor rings behave as the chip's, with an interrupt line of its own.
// The cases: the revision table, the probe of a management adapter, a
// too-short BAR 1, a Rhine I with a zero EEPROM, wake-on-LAN, receive
// through the interrupt and the poll, bad and spanning descriptors and the
// length mend, a removed VLAN tag with and without copy-break, ring wrap, transmit with padding and the queue limit, the
// underrun threshold, a FIFO error's retry, and the multicast filters.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/dev_ioctl.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skb_vlan.h"
#include "net/skbuff.h"
#include "../via-rhine.h"
#include "../../../../pci/tests/fake_nic.h"

using namespace rhine;

namespace {

constexpr u32 IO_BASE = 0x5200, MEM_BASE = 0xe8100000u;
constexpr int PHY_ADDR = 1;
const u8 model_mac[6] = {0x00, 0x40, 0x63, 0x95, 0x01, 0x02};

struct rhine_model {
  struct fake_device fd;
  u8 regs[256];
  u8 eeprom_mac[6];
  u8 eeprom_cfga;      // configuration A as the EEPROM loads it
  bool reset_sticks;   // the software reset bit stays until the forced reset
  int resets, forced_resets, reloads, cam_writes;
  u8 cam[32][6];
  u16 vcam[32];
  u32 cam_mask, vcam_mask;
  bool vlan_selected;  // the CAM chosen while access was enabled
  struct fake_phy phy;  // at PHY_ADDR, behind the MII port
} m;

u16 r16(unsigned int off) { return (u16)(m.regs[off] | m.regs[off + 1] << 8); }
u32 r32(unsigned int off) { return (u32)r16(off) | (u32)r16(off + 2) << 16; }

u32 model_read(struct fake_device *, int, unsigned long off, unsigned int width) {
  if (off + width > sizeof(m.regs)) return 0xffffffffu;
  u32 v = 0;
  for (unsigned int i = 0; i < width; i++) v |= (u32)m.regs[off + i] << (8 * i);
  if (off <= MIIRegAddr && off + width > MIIRegAddr) v |= 0xa0u << (8 * (MIIRegAddr - off));  // polling stopped and started
  return v;
}

void model_write(struct fake_device *, int, unsigned long off, u32 val, unsigned int width) {
  if (off + width > sizeof(m.regs)) return;
  if (off == IntrStatus) {
    u16 keep = (u16)(r16(IntrStatus) & ~val);
    m.regs[IntrStatus] = (u8)keep;
    m.regs[IntrStatus + 1] = (u8)(keep >> 8);
    return;
  }
  if (off == IntrStatus2) {
    m.regs[IntrStatus2] &= (u8)~val;
    return;
  }
  for (unsigned int i = 0; i < width; i++) m.regs[off + i] = (u8)(val >> (8 * i));
  if (off == ChipCmd1 || (off == ChipCmd && width == 2)) {
    if (m.regs[ChipCmd1] & Cmd1Reset) {
      m.resets++;
      if (!m.reset_sticks) m.regs[ChipCmd1] &= (u8)~Cmd1Reset;
    }
  }
  if (off == PwrcsrClr) m.regs[PwrcsrSet] &= (u8)~val;
  if (off == MiscCmd && (val & 0x40)) {
    m.forced_resets++;
    m.regs[ChipCmd1] &= (u8)~Cmd1Reset;
  }
  if (off == MACRegEEcsr && (val & 0x20)) {
    m.reloads++;
    memcpy(m.regs, m.eeprom_mac, 6);
    m.regs[ConfigA] = m.eeprom_cfga;
    m.regs[ConfigB] = m.regs[ConfigC] = m.regs[ConfigD] = 0;
    m.regs[MACRegEEcsr] = 0;
  }
  if (off == MIICmd) {
    int reg = m.regs[MIIRegAddr] & 0x1f;
    if (val & 0x40) {
      u16 d = fake_phy_read(&m.phy, m.regs[MIIPhyAddr], reg);
      m.regs[MIIData] = (u8)d;
      m.regs[MIIData + 1] = (u8)(d >> 8);
    } else if (val & 0x20) {
      fake_phy_write(&m.phy, m.regs[MIIPhyAddr], reg, r16(MIIData));
    }
    m.regs[MIICmd] &= (u8)~0x60;
  }
  if (off == CamCon && (val & 0x01) && !(val & 0x04)) m.vlan_selected = val & 0x02;
  if (off == CamCon && (val & 0x04)) {
    unsigned int idx = m.regs[CamAddr] & 31;
    m.cam_writes++;
    if (m.vlan_selected)
      m.vcam[idx] = r16(MulticastFilter0 + 6);
    else
      memcpy(m.cam[idx], &m.regs[MulticastFilter0], 6);
  }
  if (off == CamMask) {
    if (m.regs[CamCon] & 0x02)
      m.vcam_mask = val;
    else if (m.regs[CamCon] & 0x01)
      m.cam_mask = val;
  }
}

// ---- the fixture ---------------------------------------------------------------------------------

struct fake_pci fk;
struct pci_dev *pdev;
struct net_device *ndev;
ktest_capture_buffer<8192> cap;
struct fake_nic_frames got;
struct fake_nic_listener model_listener;

struct rhine_adapter *rp() { return rhine_of(ndev); }

// A function of revision `rev` with BAR 1 of `bar1` bytes; scanned, not yet bound.
struct pci_dev *model_function(struct ktest *t, u8 rev, u16 device, u32 bar1) {
  m.fd.read = model_read;
  m.fd.write = model_write;
  m.phy.addr = PHY_ADDR;
  m.phy.regs[MII_BMCR] = 0x1400;  // isolated until the probe
  m.phy.regs[MII_BMSR] = 0x782d;
  m.phy.regs[MII_ADVERTISE] = 0x01e1;
  m.phy.regs[MII_LPA] = 0x45e1;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(4, 0), 0x1106, device, 0x020000, 0);
  if (!KT_EXPECT_TRUE(t, fn != nullptr)) return nullptr;
  fake_poke(fn, PCI_CLASS_REVISION, 1, rev);
  struct pci_dev *d = fake_nic_function(&fk, &m.fd, fn, IO_BASE, MEM_BASE, bar1);
  KT_EXPECT_TRUE(t, d != nullptr);
  return d;
}

// The function bound to the driver, its messages in cap: the interface, or null.
struct net_device *model_bind() {
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  return (struct net_device *)dev_get_drvdata(&pdev->dev);
}

void model_end() {
  fake_pci_end(&fk);
  fake_device_end(&m.fd);
  ndev = nullptr;
  pdev = nullptr;
}

// ---- cases -----------------------------------------------------------------------------------------

void t_revisions(struct ktest *t) {
  struct {
    u8 rev;
    u32 quirks;
    unsigned int window;
    const char *name;
  } cases[] = {
      {0x10, 0x0900, 128, "Rhine"},     {0x20, 0x0800, 256, "Rhine III"},
      {0x43, 0x0883, 256, "Rhine II"},  {0x80, 0x0a03, 256, "Rhine III"},
      {0x8a, 0x0a43, 256, "Rhine III"}, {0x95, 0x0e43, 256, "Rhine III (Management Adapter)"},
  };
  for (const auto &c : cases) {
    KT_EXPECT_EQ(t, rhine_quirks_for(c.rev), c.quirks);
    KT_EXPECT_EQ(t, rhine_window_for(c.rev), c.window);
    KT_EXPECT_STREQ(t, rhine_name_for(c.quirks), c.name);
  }
}

// A BAR 1 shorter than the 256-byte window: refused before any region is requested.
void t_short_bar1(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  pdev = model_function(t, 0x95, 0x3106, 128);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  cap.start();
  int rc = rhine_init_one_pci(pdev, nullptr);
  cap.stop();
  KT_EXPECT_EQ(t, rc, -EIO);
  KT_EXPECT_TRUE(t, cap.has("Insufficient PCI resources, aborting"));
  KT_EXPECT_EQ(t, m.resets, 0);
  KT_EXPECT_TRUE(t, dev_get_drvdata(&pdev->dev) == nullptr);
  // The regions are free: requesting them succeeds.
  KT_EXPECT_EQ(t, pci_request_regions(pdev, "test"), 0);
  pci_release_regions(pdev);
  model_end();
}

// A Rhine I whose EEPROM holds no address: a random locally administered
// one, the 128-byte window, MMIO through configuration A.
void t_zero_eeprom(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  pdev = model_function(t, 0x10, 0x3043, 128);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  ndev = model_bind();
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("Invalid MAC address: 00:00:00:00:00:00"));
  KT_EXPECT_TRUE(t, cap.has("Using random MAC address: "));
  KT_EXPECT_TRUE(t, cap.has("VIA Rhine at "));
  KT_EXPECT_TRUE(t, is_valid_ether_addr(ndev->address));
  KT_EXPECT_EQ(t, ndev->address[0] & 0x03, 0x02);
  KT_EXPECT_EQ(t, ndev->addr_assign_type, NET_ADDR_RANDOM);
  KT_EXPECT_EQ(t, m.regs[ConfigA] & 0x20, 0x20);
  KT_EXPECT_EQ(t, m.reloads, 1);
  KT_EXPECT_EQ(t, rp()->quirks, 0x0900u);
  // The PHY address from register 0x6c is 0, where no PHY answers: left alone.
  KT_EXPECT_EQ(t, rp()->mii.phy_address, 0);
  KT_EXPECT_FALSE(t, cap.has("MII PHY found"));
  struct ifreq_record req = {};
  KT_EXPECT_EQ(t, ndev->driver_ops->ndo_do_ioctl(ndev, &req, SIOCGMIIPHY), -EINVAL);  // not running
  KT_EXPECT_TRUE(t, (ndev->features & (NETIF_F_SG | NETIF_F_HW_CSUM)) == (NETIF_F_SG | NETIF_F_HW_CSUM));
  // No wake-on-LAN registers: nothing to get, nothing to set.
  struct wol_record wol = {};
  ndev->ethtool_ops->get_wol(ndev, &wol);
  KT_EXPECT_EQ(t, wol.supported, 0u);
  wol.wolopts = WAKE_MAGIC;
  KT_EXPECT_EQ(t, ndev->ethtool_ops->set_wol(ndev, &wol), -EINVAL);
  model_end();
}

// Revision 0x8a: "Rhine III" with six wake-up patterns and the integrated
// PHY at address 1; at power-off the chip goes to D3 unless avoid_D3 is set.
void t_rhine_iii_power_off(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  memcpy(m.eeprom_mac, model_mac, 6);
  pdev = model_function(t, 0x8a, 0x3065, 256);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  ndev = model_bind();
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("VIA Rhine III at "));
  KT_EXPECT_FALSE(t, cap.has("Management Adapter"));
  KT_EXPECT_EQ(t, rp()->quirks, 0x0a43u);
  KT_EXPECT_EQ(t, rp()->mii.phy_address, PHY_ADDR);
  KT_EXPECT_EQ(t, m.regs[ConfigD] & 0x80, 0x80);
  struct wol_record wol = {};
  wol.wolopts = WAKE_PHY | WAKE_BCAST;
  KT_EXPECT_EQ(t, ndev->ethtool_ops->set_wol(ndev, &wol), 0);
  bool saved = rhine_avoid_D3;
  rhine_avoid_D3 = true;
  rhine_shutdown_chip(rp(), true);
  KT_EXPECT_EQ(t, m.regs[StickyHW] & 0x07, 0x04);  // wake armed, still D0
  KT_EXPECT_EQ(t, m.regs[WOLcrSet], 0xc0);
  KT_EXPECT_EQ(t, m.regs[WOLcgSet], 0x30);
  KT_EXPECT_EQ(t, m.regs[WOLcgClr], 0x04);  // six-pattern chips
  rhine_avoid_D3 = false;
  rhine_shutdown_chip(rp(), true);
  KT_EXPECT_EQ(t, m.regs[StickyHW] & 0x07, 0x07);  // D3
  rhine_avoid_D3 = saved;
  model_end();
}

// A management adapter (revision 0x95): the probe line, MMIO through
// configuration D, the EEPROM reload with its wake-up bits cleared, the
// PHY at address 1 with the isolate bit cleared, carrier from its status.
void t_probe_mgmt(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  memcpy(m.eeprom_mac, model_mac, 6);
  m.eeprom_cfga = 0x03;
  m.reset_sticks = true;
  m.regs[PwrcsrSet] = 0x20;  // woken by a magic packet
  pdev = model_function(t, 0x95, 0x3106, 256);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  ndev = model_bind();
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("VIA Rhine III (Management Adapter) at "));
  KT_EXPECT_TRUE(t, cap.has("MII PHY found at address 1, status 0x782d advertising 01e1 Link 45e1"));
  KT_EXPECT_TRUE(t, cap.has("Reset not complete yet. Trying harder."));
  KT_EXPECT_TRUE(t, cap.has("Woke system up. Reason: Magic packet"));
  KT_EXPECT_EQ(t, m.regs[PwrcsrSet], 0);
  KT_EXPECT_EQ(t, m.forced_resets, 1);
  KT_EXPECT_MEMEQ(t, ndev->address, model_mac, 6);
  KT_EXPECT_EQ(t, rp()->quirks, 0x0e43u);
  KT_EXPECT_EQ(t, m.regs[ConfigD] & 0x80, 0x80);
  KT_EXPECT_EQ(t, m.regs[ConfigA] & 0x03, 0);
  KT_EXPECT_EQ(t, m.phy.regs[MII_BMCR] & 0x0400, 0);
  KT_EXPECT_EQ(t, rp()->mii.phy_address, PHY_ADDR);
  KT_EXPECT_EQ(t, rp()->mii.advertising, 0x01e1);
  KT_EXPECT_TRUE(t, netif_carrier_ok(ndev));
  KT_EXPECT_TRUE(t, (ndev->features & NETIF_F_HW_VLAN_CTAG_FILTER) != 0);
  struct driver_info_record info = {};
  ndev->ethtool_ops->get_drvinfo(ndev, &info);
  KT_EXPECT_STREQ(t, info.driver, "via-rhine");
  KT_EXPECT_STREQ(t, info.bus_info, "0099:00:04.0");
  // Wake-on-LAN: ARP wake is refused, the rest kept.
  struct wol_record wol = {};
  ndev->ethtool_ops->get_wol(ndev, &wol);
  KT_EXPECT_EQ(t, wol.supported, 0x2fu);
  wol.wolopts = WAKE_ARP;
  KT_EXPECT_EQ(t, ndev->ethtool_ops->set_wol(ndev, &wol), -EINVAL);
  wol.wolopts = WAKE_MAGIC | WAKE_UCAST;
  KT_EXPECT_EQ(t, ndev->ethtool_ops->set_wol(ndev, &wol), 0);
  struct wol_record back = {};
  ndev->ethtool_ops->get_wol(ndev, &back);
  KT_EXPECT_EQ(t, back.wolopts, WAKE_MAGIC | WAKE_UCAST);
  // Shutdown (not powering off) arms the wake-up events.
  rhine_shutdown_chip(rp(), false);
  KT_EXPECT_EQ(t, m.regs[WOLcrSet], 0x10);
  KT_EXPECT_EQ(t, m.regs[PwcfgSet], 0x01);
  KT_EXPECT_EQ(t, m.regs[StickyHW] & 0x07, 0x04);
  KT_EXPECT_EQ(t, m.regs[ConfigA] & 0x03, 0x03);
  fake_nic_listen(&model_listener, &got, ndev, 0);
}

struct rx_desc *rxd(unsigned int i) { return &rp()->rx_ring[i % RX_RING_SIZE]; }

// The chip fills descriptor `i` with a frame of `payload` bytes, or with a
// status of its own.
void fill_rx(unsigned int i, unsigned int payload, u8 seed) {
  struct rx_desc *d = rxd(i);
  u8 *buf = (u8 *)fake_device_dma(&m.fd, d->addr, rp()->rx_buf_size);
  memcpy(buf, model_mac, 6);
  memcpy(buf + 6, "\x02\x00\x00\x00\x00\x09", 6);
  buf[12] = FAKE_NIC_ETH_P >> 8;
  buf[13] = FAKE_NIC_ETH_P & 0xff;
  for (unsigned int k = 0; k < payload; k++) buf[14 + k] = (u8)(seed + k);
  d->rx_status = (14 + payload + 4) << 16 | RxWhole;
}

void raise(u16 bits) {
  u16 v = (u16)(r16(IntrStatus) | bits);
  m.regs[IntrStatus] = (u8)v;
  m.regs[IntrStatus + 1] = (u8)(v >> 8);
  fake_device_raise(&m.fd);
}


int direct_rx(int limit) {
  local_bh_disable();
  int n = rhine_rx(ndev, limit);
  local_bh_enable();
  return n;
}

// Open sets the rings up and starts the chip; frames come in through the
// interrupt and the poll, and the ring wraps.
void t_open_and_receive(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  // No IPv6 on it: its neighbour and listener frames, sent from timers at
  // random times, would move the transmit ring between a case's steps.
  if (struct inet6_device *idev = __in6_dev_get(ndev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  int rc = dev_open(ndev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_EXPECT_EQ(t, r32(RxRingPtr), (u32)rp()->rx_ring_bus);
  KT_EXPECT_EQ(t, r32(TxRingPtr), (u32)rp()->tx_ring_bus);
  KT_EXPECT_EQ(t, (u32)rp()->tx_ring_bus - (u32)rp()->rx_ring_bus, 1024u);
  KT_EXPECT_EQ(t, r16(IntrEnable), 0xfeff);
  // A frame the stack sends once the link is up (a router solicitation) may have rung the transmit demand already.
  KT_EXPECT_EQ(t, r16(ChipCmd) & ~((Cmd1FDuplex | Cmd1TxDemand) << 8), 0x081a);
  KT_EXPECT_EQ(t, r16(ChipCmd) & (Cmd1FDuplex << 8), Cmd1FDuplex << 8);  // the link partner's full duplex
  KT_EXPECT_EQ(t, m.regs[PCIBusConfig], 0x06);
  KT_EXPECT_EQ(t, m.regs[TxConfig], 0x21);  // threshold 0x20, VLAN tagging on
  KT_EXPECT_EQ(t, rp()->rx_buf_size, 1536u);
  KT_EXPECT_EQ(t, rxd(63)->next_desc, (u32)rp()->rx_ring_bus);
  KT_EXPECT_EQ(t, rxd(0)->rx_status, DescOwn);
  memset(&got, 0, sizeof(got));
  // 70 frames in batches of 10: the ring wraps past descriptor 63.
  for (int batch = 0; batch < 70; batch += 10) {
    for (int i = batch; i < batch + 10; i++) fill_rx((unsigned int)i, 100 + (unsigned int)i, (u8)i);
    raise(IntrRxDone);
    KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, batch + 10));
  }
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, got.last_len, 169u);  // past the Ethernet header
  KT_EXPECT_EQ(t, rp()->cur_rx, 70u);
  KT_EXPECT_EQ(t, rp()->rx_packets, 70ull);
  KT_EXPECT_EQ(t, rxd(69)->rx_status, DescOwn);
  for (int i = 0; i < 100 && r16(IntrEnable) != 0xfeff; i++) msleep(1);
  KT_EXPECT_EQ(t, r16(IntrEnable), 0xfeff);
  KT_EXPECT_EQ(t, r16(IntrStatus) & IntrRxDone, 0);
}

// Bad descriptors: each is counted and handed back; a length field below 4
// or above the buffer is a length error, not an overrun.
void t_bad_descriptors(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct {
    u32 status;
    unsigned long errors, length, crc, fifo, frame;
  } cases[] = {
      {64u << 16 | 0x0100, 0, 1, 0, 0, 0},          // first buffer of a spanning frame
      {64u << 16 | 0x0200, 0, 1, 0, 0, 0},          // its last buffer
      {64u << 16 | RxWhole | 0x02, 1, 0, 1, 0, 0},  // CRC
      {64u << 16 | RxWhole | 0x21, 1, 1, 0, 0, 0},  // length
      {64u << 16 | RxWhole | 0x08, 1, 0, 0, 1, 0},  // FIFO
      {64u << 16 | RxWhole | 0x04, 1, 0, 0, 0, 1},  // frame
      {3u << 16 | RxWhole, 1, 1, 0, 0, 0},          // length field below 4
      {0u << 16 | RxWhole, 1, 1, 0, 0, 0},
      {1537u << 16 | RxWhole, 1, 1, 0, 0, 0},        // beyond the 1536-byte buffer
      {0x7fffu << 16 | RxWhole, 1, 1, 0, 0, 0},
  };
  napi_disable(&rp()->napi);  // the cases walk the ring themselves
  for (const auto &c : cases) {
    struct net_device_stats before = ndev->legacy_stats;
    ktest_note("status %08x", c.status);
    int frames = got.frames;
    u32 cur = rp()->cur_rx;
    struct skbuff *buf = rp()->rx_skbs[cur % RX_RING_SIZE];
    rxd(cur)->rx_status = c.status;
    KT_EXPECT_EQ(t, direct_rx(64), 1);
    KT_EXPECT_EQ(t, rp()->cur_rx, cur + 1);
    KT_EXPECT_EQ(t, rxd(cur)->rx_status, DescOwn);
    KT_EXPECT_TRUE(t, rp()->rx_skbs[cur % RX_RING_SIZE] == buf);  // the ring keeps its buffer
    KT_EXPECT_EQ(t, got.frames, frames);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors - before.rx_errors, c.errors);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_length_errors - before.rx_length_errors, c.length);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_crc_errors - before.rx_crc_errors, c.crc);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_fifo_errors - before.rx_fifo_errors, c.fifo);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_frame_errors - before.rx_frame_errors, c.frame);
  }
  // The largest good field and a budget that ends the walk.
  u32 cur = rp()->cur_rx;
  fill_rx(cur, 1536 - 18, 7);
  KT_EXPECT_EQ(t, direct_rx(64), 1);
  KT_EXPECT_EQ(t, got.last_len, 1536u - 18);
  fill_rx(cur + 1, 50, 9);
  fill_rx(cur + 2, 51, 11);
  KT_EXPECT_EQ(t, direct_rx(1), 1);
  KT_EXPECT_EQ(t, got.last_len, 50u);
  KT_EXPECT_EQ(t, direct_rx(64), 1);
  KT_EXPECT_EQ(t, got.last_len, 51u);
  KT_EXPECT_EQ(t, got.bad, 0);
  napi_enable(&rp()->napi);
}

// Every frame the interface hands up, with the tag the driver attached.
struct {
  int frames;
  bool tagged;
  u16 tci;
  unsigned int len;
} tapped;

int tap_frame(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *, struct net_device *) {
  tapped.frames++;
  tapped.tagged = skb->vlan_tag_present;
  tapped.tci = skb->vlan_tag;
  tapped.len = skb->len;
  kfree_skb(skb);
  return 0;
}

// A management adapter's removed VLAN tag, stored after the frame in the
// ring buffer, reaches the stack whether the frame is swapped out of the
// ring or copied out of it (copy-break).
void t_rx_vlan_tag(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct rx_protocol_handler tap = {};
  tap.proto_type = eth_proto(ETH_P_ALL);
  tap.skip_outgoing = true;
  tap.bound_dev = ndev;
  tap.receive_fn = tap_frame;
  dev_add_pack(&tap);
  struct {
    int copybreak;
    unsigned int payload;
    u16 tci;
  } cases[] = {
      {0, 47, 0x6123},    // swapped; the tag 2 bytes past the next 4-byte boundary
      {200, 47, 0xa07b},  // copied
      {200, 100, 0x0005},
  };
  int saved = rhine_rx_copybreak;
  napi_disable(&rp()->napi);
  for (const auto &c : cases) {
    ktest_note("copybreak %d payload %u", c.copybreak, c.payload);
    rhine_rx_copybreak = c.copybreak;
    u32 cur = rp()->cur_rx;
    struct skbuff *ring_buf = rp()->rx_skbs[cur % RX_RING_SIZE];
    fill_rx(cur, c.payload, 3);
    u32 data_size = 14 + c.payload + 4;
    u8 *buf = (u8 *)fake_device_dma(&m.fd, rxd(cur)->addr, rp()->rx_buf_size);
    unsigned int off = ((data_size + 3) & ~3u) + 2;
    buf[off] = (u8)(c.tci >> 8);
    buf[off + 1] = (u8)c.tci;
    rxd(cur)->desc_length |= RxVlanTagged;
    tapped = {};
    KT_EXPECT_EQ(t, direct_rx(64), 1);
    rxd(cur)->desc_length &= ~RxVlanTagged;  // the chip's bit, for this frame only
    KT_EXPECT_EQ(t, tapped.frames, 1);
    KT_EXPECT_TRUE(t, tapped.tagged);
    KT_EXPECT_EQ(t, tapped.tci, c.tci);
    KT_EXPECT_EQ(t, tapped.len, c.payload);  // past the Ethernet header
    KT_EXPECT_EQ(t, rp()->rx_skbs[cur % RX_RING_SIZE] == ring_buf, c.copybreak > 0);
  }
  rhine_rx_copybreak = saved;
  napi_enable(&rp()->napi);
  dev_remove_pack(&tap);
}

// A link change is a slow event: the poll leaves it (and the PCI error) to
// the task, with those two masked until the task has checked the media.
void t_link_change(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_ASSERT_TRUE(t, netif_carrier_ok(ndev));
  struct {
    u16 bmsr;
    bool carrier;
  } steps[] = {{0x7809, false}, {0x782d, true}};
  for (const auto &st : steps) {
    m.phy.regs[MII_BMSR] = st.bmsr;
    raise(IntrLinkChange);
    for (int i = 0; i < 100 && netif_carrier_ok(ndev) != st.carrier; i++) msleep(10);
    KT_EXPECT_EQ(t, netif_carrier_ok(ndev), st.carrier);
    for (int i = 0; i < 100 && r16(IntrEnable) != 0xfeff; i++) msleep(1);
    KT_EXPECT_EQ(t, r16(IntrEnable), 0xfeff);
    KT_EXPECT_EQ(t, r16(IntrStatus) & IntrLinkChange, 0);
  }
}

struct skbuff *model_skb(unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = (u8 *)skb_put(skb, len);
  memset(p, 0x33, len);
  memcpy(p, model_mac, 6);
  skb->dev = ndev;
  return skb;
}

// The chip sends descriptor `i` with the given status.
void complete_tx(u32 i, u32 status) { rp()->tx_ring[i % TX_RING_SIZE].tx_status = status; }

void direct_tx() {
  local_bh_disable();
  rhine_tx(ndev);
  local_bh_enable();
}

// Without carrier the stack sends nothing more once the link watch has
// run (within a second); what it sent is completed.
void quiet_stack() {
  netif_carrier_off(ndev);
  msleep(1100);
  for (u32 i = rp()->dirty_tx; i != rp()->cur_tx; i++) complete_tx(i, 0);
  direct_tx();
}

// A short frame is padded to 60; 58 in flight stop the queue and one
// reclaimed wakes it; the byte-queue accounting follows.
void t_transmit(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct tx_queue *txq = netdev_get_tx_queue(ndev, 0);
  quiet_stack();
  KT_ASSERT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  u64 sent_before = rp()->tx_packets;
  local_bh_disable();
  u32 entry = rp()->cur_tx;
  rhine_start_tx(model_skb(42), ndev);
  local_bh_enable();
  struct tx_desc *d = &rp()->tx_ring[entry % TX_RING_SIZE];
  KT_EXPECT_EQ(t, d->desc_length, TxCtrlFlags | 60);
  KT_EXPECT_EQ(t, d->tx_status, DescOwn);
  KT_EXPECT_EQ(t, m.regs[ChipCmd1] & Cmd1TxDemand, Cmd1TxDemand);
  u8 *sent = (u8 *)fake_device_dma(&m.fd, d->addr, 60);
  KT_ASSERT_TRUE(t, sent != nullptr);
  bool zero = true;
  for (unsigned int i = 42; i < 60; i++) zero = zero && sent[i] == 0;
  KT_EXPECT_TRUE(t, zero);
  KT_EXPECT_EQ(t, txq->dql.queued - txq->dql.completed, 42u);
  complete_tx(entry, 0x0003);  // three collisions
  unsigned long coll = ndev->legacy_stats.collisions;
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  KT_EXPECT_EQ(t, rp()->tx_packets - sent_before, 1ull);
  KT_EXPECT_EQ(t, ndev->legacy_stats.collisions - coll, 3ul);
  KT_EXPECT_EQ(t, txq->dql.queued, txq->dql.completed);

  // 58 in flight.
  u32 first = rp()->cur_tx;
  local_bh_disable();
  for (int i = 0; i < 58; i++) rhine_start_tx(model_skb(100), ndev);
  local_bh_enable();
  KT_EXPECT_EQ(t, rp()->cur_tx - rp()->dirty_tx, 58u);
  KT_EXPECT_TRUE(t, netif_queue_stopped(ndev));
  complete_tx(first, 0);
  direct_tx();
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
  for (u32 i = first + 1; i < first + 58; i++) complete_tx(i, 0);
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  KT_EXPECT_EQ(t, rp()->tx_packets - sent_before, 59ull);
}

// Underruns raise the threshold 0x20 to 0xe0 and no further; a FIFO error
// leaves the frame in the ring and restarts the transmitter at it.
void t_transmit_errors(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  rp()->msg_enable |= NETIF_MSG_TX_ERR;
  u8 thresholds[] = {0x40, 0x60, 0x80, 0xa0, 0xc0, 0xe0, 0xe0};
  for (u8 want : thresholds) {
    cap.start();
    rhine_tx_err(rp(), IntrTxUnderrun);
    cap.stop();
    KT_EXPECT_EQ(t, rp()->tx_thresh, want);
    KT_EXPECT_EQ(t, m.regs[TxConfig] & 0xe0, want);
    KT_EXPECT_EQ(t, m.regs[TxConfig] & 0x01, 0x01);
    KT_EXPECT_TRUE(t, cap.has("Transmitter underrun, Tx threshold now"));
  }
  KT_EXPECT_TRUE(t, cap.has("Tx threshold now e0"));

  struct net_device_stats before = ndev->legacy_stats;
  u32 entry = rp()->cur_tx;
  local_bh_disable();
  rhine_start_tx(model_skb(200), ndev);
  local_bh_enable();
  complete_tx(entry, TxErrSummary | 0x0800);
  m.regs[ChipCmd] &= (u8)~CmdTxOn;
  m.regs[TxRingPtr] = 0;
  direct_tx();
  rhine_tx_err(rp(), IntrTxError);
  KT_EXPECT_EQ(t, rp()->dirty_tx, entry);
  KT_EXPECT_EQ(t, rp()->tx_ring[entry % TX_RING_SIZE].tx_status, DescOwn);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - before.tx_errors, 1ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_fifo_errors - before.tx_fifo_errors, 1ul);
  KT_EXPECT_EQ(t, r32(TxRingPtr), (u32)(rp()->tx_ring_bus + (entry % TX_RING_SIZE) * 16));
  KT_EXPECT_EQ(t, m.regs[ChipCmd] & CmdTxOn, CmdTxOn);
  // Sent again: counted once, as sent.
  complete_tx(entry, 0);
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - before.tx_errors, 1ul);
  // A tagged frame goes out again with its own tag, and the restart wakes the tagged queue.
  entry = rp()->cur_tx;
  struct skbuff *tagged = model_skb(200);
  KT_ASSERT_TRUE(t, tagged != nullptr);
  __vlan_hwaccel_put_tag(tagged, eth_proto(ETH_P_8021Q), 0x6123);
  local_bh_disable();
  rhine_start_tx(tagged, ndev);
  local_bh_enable();
  struct tx_desc *td = &rp()->tx_ring[entry % TX_RING_SIZE];
  KT_EXPECT_EQ(t, td->tx_status, DescOwn | 0x31230000u);  // id 0x123, priority 3
  KT_EXPECT_EQ(t, td->desc_length & TxVlanInsert, TxVlanInsert);
  complete_tx(entry, TxErrSummary | 0x1000);
  m.regs[TQWake] = 0;
  direct_tx();
  rhine_tx_err(rp(), IntrTxError);
  KT_EXPECT_EQ(t, rp()->dirty_tx, entry);
  KT_EXPECT_EQ(t, td->tx_status, DescOwn | 0x31230000u);
  KT_EXPECT_EQ(t, m.regs[TQWake] & 0x80, 0x80);
  complete_tx(entry, 0);
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  rp()->msg_enable &= ~NETIF_MSG_TX_ERR;
}

// The multicast filter of the management adapter: up to 32 addresses in
// the CAM; 33 set the hash to all ones and leave the CAM alone.
void t_multicast(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  u8 addr[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x00};
  int base = netdev_mc_count(ndev);  // the stack's own groups
  KT_ASSERT_LT(t, base, 31);
  rtnl_lock();
  for (int i = 0; i < 2; i++) {
    addr[5] = (u8)(i + 1);
    dev_mc_add(ndev, addr);
  }
  rtnl_unlock();
  int n = netdev_mc_count(ndev);
  KT_EXPECT_EQ(t, n, base + 2);
  KT_EXPECT_EQ(t, m.cam_mask, (1u << n) - 1);
  KT_EXPECT_EQ(t, m.cam[n - 1][5], 2);
  KT_EXPECT_EQ(t, m.regs[RxConfig] & 0x1c, 0x0c);
  KT_EXPECT_EQ(t, m.regs[PCIBusConfig1] & 0x80, 0x80);
  rtnl_lock();
  for (int i = 2; netdev_mc_count(ndev) < 32; i++) {
    addr[5] = (u8)(i + 1);
    dev_mc_add(ndev, addr);
  }
  rtnl_unlock();
  KT_EXPECT_EQ(t, m.cam_mask, 0xffffffffu);
  int writes = m.cam_writes;
  addr[5] = 0xfe;
  rtnl_lock();
  dev_mc_add(ndev, addr);
  rtnl_unlock();
  KT_EXPECT_EQ(t, netdev_mc_count(ndev), 33);
  KT_EXPECT_EQ(t, m.cam_writes, writes);
  KT_EXPECT_EQ(t, m.cam_mask, 0xffffffffu);
  KT_EXPECT_EQ(t, r32(MulticastFilter0), 0xffffffffu);
  KT_EXPECT_EQ(t, r32(MulticastFilter1), 0xffffffffu);
  KT_EXPECT_EQ(t, m.regs[RxConfig] & 0x1c, 0x0c);
  // Promiscuous and back: the all-unicast bit and the VLAN filter follow.
  rtnl_lock();
  dev_set_promiscuity(ndev, 1);
  KT_EXPECT_EQ(t, m.regs[RxConfig] & 0x1c, 0x1c);
  KT_EXPECT_EQ(t, m.regs[PCIBusConfig1] & 0x80, 0);
  dev_set_promiscuity(ndev, -1);
  rtnl_unlock();
  KT_EXPECT_EQ(t, m.regs[RxConfig] & 0x1c, 0x0c);
  KT_EXPECT_EQ(t, m.regs[PCIBusConfig1] & 0x80, 0x80);
  // The VLAN CAM: ids in ascending order (the stack's VLAN 0 first).
  ndev->driver_ops->ndo_vlan_rx_add_vid(ndev, eth_proto(ETH_P_8021Q), 300);
  ndev->driver_ops->ndo_vlan_rx_add_vid(ndev, eth_proto(ETH_P_8021Q), 5);
  KT_EXPECT_EQ(t, m.vcam_mask, 0x7u);
  KT_EXPECT_EQ(t, m.vcam[0], 0);
  KT_EXPECT_EQ(t, m.vcam[1], 5);
  KT_EXPECT_EQ(t, m.vcam[2], 300);
  ndev->driver_ops->ndo_vlan_rx_kill_vid(ndev, eth_proto(ETH_P_8021Q), 5);
  KT_EXPECT_EQ(t, m.vcam_mask, 0x3u);
  KT_EXPECT_EQ(t, m.vcam[1], 300);
}

// A poll whose budget the filled descriptors use up returns the budget and
// leaves the chip's interrupts off (the core polls again).
void t_poll_budget(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  napi_disable(&rp()->napi);
  rh_w16(rp(), IntrEnable, 0);  // as the handler leaves it
  for (u32 i = rp()->cur_rx; i < rp()->cur_rx + 64; i++) fill_rx(i, 60, (u8)i);
  m.regs[IntrStatus] |= IntrRxDone;
  int frames = got.frames;
  local_bh_disable();
  int work = rhine_napipoll(&rp()->napi, 64);
  local_bh_enable();
  KT_EXPECT_EQ(t, work, 64);
  KT_EXPECT_EQ(t, r16(IntrEnable), 0);
  KT_EXPECT_EQ(t, got.frames, frames + 64);
  KT_EXPECT_EQ(t, r16(IntrStatus) & IntrRxDone, 0);
  napi_enable(&rp()->napi);
  rh_w16(rp(), IntrEnable, (u16)IntrNormal);
}

// The watchdog's reset task: the transmit ring rebuilt, the receive ring
// handed back from its start, the chip reset and restarted, one error counted.
void t_reset_task(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  local_bh_disable();
  for (int i = 0; i < 3; i++) rhine_start_tx(model_skb(80), ndev);
  local_bh_enable();
  KT_EXPECT_EQ(t, rp()->cur_tx - rp()->dirty_tx, 3u);
  int resets = m.resets;
  unsigned long errors = ndev->legacy_stats.tx_errors;
  m.reset_sticks = false;
  cap.start();
  rhine_tx_timeout(ndev, 0);
  flush_work(&rp()->reset_task);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Transmit timed out, status "));
  KT_EXPECT_TRUE(t, cap.has("PHY status 782d, resetting..."));
  KT_EXPECT_EQ(t, m.resets, resets + 1);
  KT_EXPECT_EQ(t, rp()->cur_tx, 0u);
  KT_EXPECT_EQ(t, rp()->dirty_tx, 0u);
  KT_EXPECT_TRUE(t, rp()->tx_skbs[0] == nullptr);
  KT_EXPECT_EQ(t, rp()->cur_rx, 0u);
  bool all_owned = true;
  for (unsigned int i = 0; i < RX_RING_SIZE; i++) all_owned = all_owned && rxd(i)->rx_status == DescOwn;
  KT_EXPECT_TRUE(t, all_owned);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - errors, 1ul);
  KT_EXPECT_EQ(t, r16(IntrEnable), 0xfeff);
  KT_EXPECT_EQ(t, r32(TxRingPtr), (u32)rp()->tx_ring_bus);
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
}

void t_close_and_remove(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  rtnl_lock();
  dev_close(ndev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r16(IntrEnable), 0);
  KT_EXPECT_EQ(t, m.regs[ChipCmd], CmdStop);
  KT_EXPECT_TRUE(t, rp()->rx_ring == nullptr);
  fake_nic_unlisten(&model_listener);
  model_end();
  KT_EXPECT_TRUE(t, dev_get_by_name(&init_net, "eth0") == nullptr);
}


// A Rhine I: unaligned frames go through the bounce buffers, zero-filled
// to 60 bytes; one longer than a bounce buffer is dropped and counted.
void t_rhine_one_bounce(struct ktest *t) {
  memset(&m, 0, sizeof(m));
  memcpy(m.eeprom_mac, model_mac, 6);
  pdev = model_function(t, 0x10, 0x3043, 128);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  pci_bus_add_devices(fk.root);
  ndev = (struct net_device *)dev_get_drvdata(&pdev->dev);
  KT_ASSERT_TRUE(t, ndev != nullptr);
  rtnl_lock();
  int rc = dev_open(ndev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_ASSERT_TRUE(t, rp()->tx_bounce_area != nullptr);
  // No CAM here: 01:00:5e:7f:00:fe hashes to bit 30 of the filter's low word.
  const u8 group[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0xfe};
  KT_EXPECT_EQ(t, r32(MulticastFilter0) & (1u << 30), 0u);
  rtnl_lock();
  dev_mc_add(ndev, group);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r32(MulticastFilter0) & (1u << 30), 1u << 30);
  KT_EXPECT_EQ(t, m.cam_writes, 0);
  rtnl_lock();
  dev_mc_del(ndev, group);
  rtnl_unlock();
  KT_EXPECT_EQ(t, r32(MulticastFilter0) & (1u << 30), 0u);
  quiet_stack();
  memset(rp()->tx_bounce_area, 0xff, PKT_BUF_SZ * TX_RING_SIZE);
  u32 entry = rp()->cur_tx;
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 33);  // not 4-byte aligned
  memset(skb_put(skb, 42), 0x5a, 42);
  local_bh_disable();
  rhine_start_tx(skb, ndev);
  local_bh_enable();
  unsigned int e = entry % TX_RING_SIZE;
  KT_EXPECT_EQ(t, rp()->tx_skb_bus[e], (dma_address)0);
  KT_EXPECT_EQ(t, rp()->tx_ring[e].addr, (u32)(rp()->tx_bounce_area_bus + e * PKT_BUF_SZ));
  KT_EXPECT_EQ(t, rp()->tx_ring[e].desc_length, TxCtrlFlags | 60);
  u8 *b = rp()->tx_bounce[e];
  bool ok = true;
  for (unsigned int i = 0; i < 60; i++) ok = ok && b[i] == (i < 42 ? 0x5a : 0);
  KT_EXPECT_TRUE(t, ok);
  // An aligned frame is mapped where it is.
  local_bh_disable();
  rhine_start_tx(model_skb(100), ndev);
  local_bh_enable();
  KT_EXPECT_NE(t, rp()->tx_skb_bus[(entry + 1) % TX_RING_SIZE], (dma_address)0);
  // 2000 bytes that need the copy.
  unsigned long dropped = ndev->legacy_stats.tx_dropped;
  skb = alloc_skb(2100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 34);
  memset(skb_put(skb, 2000), 0x11, 2000);
  local_bh_disable();
  rhine_start_tx(skb, ndev);
  local_bh_enable();
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_dropped - dropped, 1ul);
  KT_EXPECT_EQ(t, rp()->cur_tx, entry + 2);
  KT_EXPECT_TRUE(t, rp()->tx_skbs[(entry + 2) % TX_RING_SIZE] == nullptr);
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
  // On Rhine I status bit 0x0002 is a FIFO error: the frame stays for the retry.
  complete_tx(entry, TxErrSummary | TxErrFIFORhineI);
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, entry);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_fifo_errors, 1ul);
  complete_tx(entry, 2u << 3);  // sent, two collisions in bits 3-6
  complete_tx(entry + 1, 0);
  direct_tx();
  KT_EXPECT_EQ(t, rp()->dirty_tx, rp()->cur_tx);
  KT_EXPECT_EQ(t, ndev->legacy_stats.collisions, 2ul);
  rtnl_lock();
  dev_close(ndev);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, rp()->tx_bounce_area == nullptr);
  model_end();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_revisions),       KTEST_CASE(t_short_bar1),     KTEST_CASE(t_zero_eeprom),
    KTEST_CASE(t_rhine_iii_power_off),
    KTEST_CASE(t_probe_mgmt),      KTEST_CASE(t_open_and_receive), KTEST_CASE(t_bad_descriptors),
    KTEST_CASE(t_rx_vlan_tag),     KTEST_CASE(t_link_change),
    KTEST_CASE(t_transmit),        KTEST_CASE(t_transmit_errors), KTEST_CASE(t_multicast),
    KTEST_CASE(t_poll_budget),     KTEST_CASE(t_reset_task),      KTEST_CASE(t_close_and_remove),
    KTEST_CASE(t_rhine_one_bounce),
};

}  // namespace

KTEST_SUITE_CONFIGURED(via_rhine_model, cases);
KTEST_CONFIG(via_rhine_model, "no-nic", "-nic none", "");
