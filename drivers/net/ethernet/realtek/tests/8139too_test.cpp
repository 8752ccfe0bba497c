// The RTL8139 driver on QEMU's rtl8139 with user networking.  QEMU's chip
// is an enhanced one (revision 0x20), 8139cp's: the test build's switch
// "rtl8139too_takes_cplus" on the command line hands it to 8139too and keeps
// 8139cp off.  eth0 comes up, slirp answers, a burst goes out, the
// transmit buffers' bounds, padding and four slots hold, the settings
// operations answer, the receive filter follows the groups and modes, and
// through the memory BAR the registers are dumped.
// Without the switch, 8139cp keeps the chip and 8139too refuses it.
#include "net/addrconf.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/mcast6.h"
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "net/dev_ioctl.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "../8139too.h"
#include "rtl_frames.h"

using namespace rtl8139;
using namespace rtl_frames;

// ---- the test build's switch -----------------------------------------------------------------------

namespace {
bool takes_cplus;
int takes_cplus_switch(char *) {
  takes_cplus = true;
  return 1;
}
}  // namespace
__setup("rtl8139too_takes_cplus", takes_cplus_switch);

// After the buses are scanned and before the drivers register: QEMU's
// chips are named for 8139too alone, which then takes them.
static int takes_cplus_apply(void) {
  if (!takes_cplus) return 0;
  rtl8139_take_enhanced = true;
  for (struct pci_dev *pdev = nullptr; (pdev = pci_get_device(0x10ec, 0x8139, pdev));)
    pci_set_driver_override(pdev, "8139too");
  return 0;
}
rootfs_initcall(takes_cplus_apply);

namespace {

ktest_capture_buffer<8192> cap;

struct rtl8139_adapter *adapter() { return rtl_of(eth0()); }

u64 tx_goal;
bool tx_reached() { return adapter()->tx_stats.packets >= tx_goal; }
bool tx_idle() { return adapter()->cur_tx == adapter()->dirty_tx; }

// ---- cases ------------------------------------------------------------------------------------------

void t_probe_and_up(struct ktest *t) {
  struct net_device *dev = eth0();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_TRUE(t, dev->driver_ops == &rtl8139_netdev_ops);
  struct rtl8139_adapter *tp = adapter();
  KT_EXPECT_MEMEQ(t, dev->address, our_mac, 6);
  // At probe QEMU's chip reads 0x74800000, the enhanced chip's version,
  // which the table lacks: it is driven as an "RTL-8139".
  KT_EXPECT_EQ(t, tp->chipset, CH_8139);
  KT_EXPECT_STREQ(t, rtl_chip_info[tp->chipset].name, "RTL-8139");
  KT_EXPECT_EQ(t, (u32)tp->drv_flags, HAS_CHIP_XCVR | HAS_LNK_CHNG);
  KT_EXPECT_EQ(t, (int)tp->phys[0], 32);
  KT_EXPECT_EQ(t, dev->mtu_max, 1770u);
  KT_EXPECT_EQ(t, dev->watchdog_timeo, 600);
  // No IPv6 on it: its neighbour and listener frames, sent from timers at
  // random times, would be counted in a case's transmitted bytes.
  if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  int rc = dev_open(dev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_EXPECT_TRUE(t, netif_carrier_ok(dev));
  KT_EXPECT_EQ(t, (u32)rtl_r16(tp, IntrMask), (u32)rtl8139_intr_mask);
  KT_EXPECT_EQ(t, rtl_r32(tp, RxBuf), (u32)tp->rx_ring_dma);
  for (unsigned int i = 0; i < NUM_TX_DESC; i++)
    KT_EXPECT_EQ(t, rtl_r32(tp, TxAddr0 + 4 * i), (u32)(tp->tx_bufs_dma + i * TX_BUF_SIZE));
  KT_EXPECT_EQ(t, tp->rx_config & rtl8139_rx_config, rtl8139_rx_config);
  KT_EXPECT_EQ(t, tp->rx_config & (AcceptBroadcast | AcceptMyPhys), AcceptBroadcast | AcceptMyPhys);
  KT_EXPECT_EQ(t, tp->tx_flag, TX_FIFO_THRESH_START);
  // The chip signals link changes: no media thread.
  KT_EXPECT_EQ(t, (int)tp->have_thread, 0);
  listen_on(dev);
}

void t_arp_and_dhcp(struct ktest *t) {
  if (!arp_and_dhcp(t, 0x4e4f4c57)) return;
  struct rtnl_link_stats64 st;
  dev_get_stats(eth0(), &st);
  KT_EXPECT_GE(t, st.rx_packets, 2ull);
  KT_EXPECT_EQ(t, st.rx_packets, adapter()->rx_stats.packets);
  KT_EXPECT_EQ(t, st.rx_errors, 0ull);
}

// 200 frames through four slots: every one completes, none in error.
void t_burst(struct ktest *t) {
  struct net_device *dev = eth0();
  tx_goal = adapter()->tx_stats.packets + 200;
  char text[32];
  for (int i = 0; i < 200; i++) {
    scnprintf(text, sizeof(text), "NOLVO-BURST-%03d", i);
    KT_EXPECT_EQ(t, xmit(udp_marked(text)), 0);
  }
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
  KT_EXPECT_EQ(t, dev->legacy_stats.tx_errors, 0ul);
  KT_EXPECT_TRUE(t, wait_for(tx_idle));
  KT_EXPECT_FALSE(t, netif_queue_stopped(dev));
}

// A frame of `len` bytes straight to the driver, its bytes after the header set to 0xee.
struct skbuff *raw_frame(unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = (u8 *)skb_put(skb, len);
  memset(p, 0xee, len);
  memcpy(p, slirp_mac, 6);
  memcpy(p + 6, our_mac, 6);
  put16(p + 12, 0x88b5);  // the local experimental EtherType
  skb->dev = eth0();
  return skb;
}

// The transmit buffers' bounds and the padding of short frames, each sent
// straight to the driver with transmits of the core held off.
void t_frame_lengths(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  KT_ASSERT_TRUE(t, wait_for(tx_idle));
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1770), 0);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1771), -EINVAL);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
  rtnl_unlock();
  struct {
    unsigned int len;
    bool sent;
    unsigned int on_wire;
  } cases[] = {{1791, true, 1791}, {1792, false, 0}, {1800, false, 0}, {42, true, 60}, {60, true, 60}};
  for (const auto &c : cases) {
    KT_ASSERT_TRUE(t, wait_for(tx_idle));
    struct skbuff *skb = raw_frame(c.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long dropped = dev->legacy_stats.tx_dropped;
    u64 bytes = tp->tx_stats.bytes;
    local_bh_disable();
    unsigned int slot = (unsigned int)(tp->cur_tx % NUM_TX_DESC);
    unsigned long cur = tp->cur_tx;
    memset(tp->tx_buf[slot], 0x55, TX_BUF_SIZE);
    KT_EXPECT_EQ(t, rtl8139_start_xmit(skb, dev), NETDEV_TX_OK);
    bool sent = tp->cur_tx == cur + 1;
    bool padded = true;
    for (unsigned int i = c.len; i < c.on_wire; i++) padded &= tp->tx_buf[slot][i] == 0;
    local_bh_enable();
    KT_EXPECT_EQ(t, sent, c.sent);
    KT_EXPECT_EQ(t, dev->legacy_stats.tx_dropped - dropped, c.sent ? 0ul : 1ul);
    if (!c.sent) continue;
    KT_EXPECT_TRUE(t, padded);
    KT_EXPECT_TRUE(t, wait_for(tx_idle));
    KT_EXPECT_EQ(t, tp->tx_stats.bytes - bytes, (u64)c.on_wire);
    KT_EXPECT_EQ(t, rtl_r32(tp, TxStatus0 + 4 * slot) & 0x7ff, c.on_wire);
  }
  KT_EXPECT_EQ(t, dev->legacy_stats.tx_errors, 0ul);
}

// With the interrupt held off no completion runs: the fourth frame in
// flight stops the queue, and a completion wakes it.
void t_four_in_flight(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  KT_ASSERT_TRUE(t, wait_for(tx_idle));
  disable_irq(tp->pci_dev->irq);
  local_bh_disable();
  bool stopped[NUM_TX_DESC];
  for (unsigned int i = 0; i < NUM_TX_DESC; i++) {
    rtl8139_start_xmit(raw_frame(100), dev);
    stopped[i] = netif_queue_stopped(dev);
  }
  unsigned long in_flight = tp->cur_tx - tp->dirty_tx;
  unsigned long flags;
  spin_lock_irqsave(&tp->lock, flags);
  rtl8139_tx_interrupt(dev, tp);
  spin_unlock_irqrestore(&tp->lock, flags);
  bool woken = !netif_queue_stopped(dev);
  local_bh_enable();
  enable_irq(tp->pci_dev->irq);
  KT_EXPECT_FALSE(t, stopped[0]);
  KT_EXPECT_FALSE(t, stopped[2]);
  KT_EXPECT_TRUE(t, stopped[3]);
  KT_EXPECT_EQ(t, in_flight, 4ul);
  KT_EXPECT_TRUE(t, woken);
  KT_EXPECT_TRUE(t, tx_idle());
  KT_EXPECT_TRUE(t, arp_round_trip());
}

// Bytes the chip wrote to the ring that the driver has not taken yet.
unsigned int ring_unread(struct rtl8139_adapter *tp) {
  return (u16)(rtl_r16(tp, 0x3a) - (u16)(rtl_r16(tp, RxBufPtr) + 16)) % 32768u;
}

// More replies than one poll takes (its budget is 64) wait in the ring
// while the poll cannot run.  The poll that stops at its budget has
// acknowledged the receive bits frame by frame, those of the frames it
// left too; every frame is still taken, with no later one to raise the
// interrupt again.
void t_backlog_past_budget(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  KT_ASSERT_TRUE(t, wait_for(tx_idle));
  constexpr unsigned int N = 80, ARP_RECORD = 72;
  u64 before = tp->rx_stats.packets;
  unsigned long end = jiffies + 10 * HZ;
  local_bh_disable();
  for (unsigned int i = 0; i < N && time_before(jiffies, end); i++) {
    while (netif_queue_stopped(dev) && time_before(jiffies, end)) cpu_relax();
    rtl8139_start_xmit(arp_request(GW_IP), dev);
  }
  while (ring_unread(tp) < N * ARP_RECORD && time_before(jiffies, end)) cpu_relax();
  unsigned int waiting = ring_unread(tp);
  local_bh_enable();
  KT_EXPECT_GE(t, waiting, N * ARP_RECORD);
  // Frames of earlier cases a loaded host delivers late may come on top.
  for (int i = 0; i < 300 && (tp->rx_stats.packets - before < N || ring_unread(tp)); i++) msleep(10);
  KT_EXPECT_GE(t, tp->rx_stats.packets - before, (u64)N);
  KT_EXPECT_EQ(t, ring_unread(tp), 0u);
}

void t_settings(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  const struct ethtool_ops *ops = dev->ethtool_ops;
  struct driver_info_record info = {};
  ops->get_drvinfo(dev, &info);
  KT_EXPECT_STREQ(t, info.driver, "8139too");
  KT_EXPECT_STREQ(t, info.version, "0.9.28");
  KT_EXPECT_STREQ(t, info.bus_info, pci_name(tp->pci_dev));
  // Wake-on-LAN: an "RTL-8139" lacks the link-wake bits, so every option
  // is refused and the registers stay; clearing all is allowed.
  struct wol_record wol = {};
  wol.supported = wol.wolopts = 0xff;
  ops->get_wol(dev, &wol);
  KT_EXPECT_EQ(t, wol.supported, 0u);
  KT_EXPECT_EQ(t, wol.wolopts, 0u);
  u8 cfg3 = rtl_r8(tp, Config3), cfg5 = rtl_r8(tp, Config5);
  struct wol_record set = {};
  const u32 opts[] = {WAKE_MAGIC, WAKE_PHY, WAKE_UCAST, WAKE_ARP};
  for (u32 opt : opts) {
    set.wolopts = opt;
    KT_EXPECT_EQ(t, ops->set_wol(dev, &set), -EINVAL);
  }
  KT_EXPECT_EQ(t, rtl_r8(tp, Config3), cfg3);
  KT_EXPECT_EQ(t, rtl_r8(tp, Config5), cfg5);
  set.wolopts = 0;
  KT_EXPECT_EQ(t, ops->set_wol(dev, &set), 0);
  // Statistics names and the internal PHY through the MII ioctls.
  KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_STATS), 4);
  KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_TEST), -EOPNOTSUPP);
  u8 names[4 * ETH_GSTRING_LEN];
  ops->get_strings(dev, ETH_SS_STATS, names);
  KT_EXPECT_STREQ(t, (const char *)names + 3 * ETH_GSTRING_LEN, "rx_lost_in_ring");
  struct ifreq_record rq = {};
  struct mii_ioctl_data *mii = (struct mii_ioctl_data *)rq.data;
  KT_EXPECT_EQ(t, rtl8139_ioctl(dev, &rq, SIOCGMIIPHY), 0);
  KT_EXPECT_EQ(t, (int)mii->phy_id, 32);
  mii->reg_num = MII_BMSR;
  KT_EXPECT_EQ(t, rtl8139_ioctl(dev, &rq, SIOCGMIIREG), 0);
  KT_EXPECT_EQ(t, mii->val_out, rtl_r16(tp, BasicModeStatus));
  KT_EXPECT_TRUE(t, mii->val_out & BMSR_LSTATUS);
  KT_EXPECT_EQ(t, ops->get_link(dev), 1u);
  // Through the port BAR there is no register dump.
  KT_EXPECT_EQ(t, ops->get_regs_len(dev), rtl8139_use_io ? 0 : 256);
}

// A station address: multicast and zero ones are refused, a good one reaches the chip.
void t_station_address(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  struct sockaddr_hw sa = {};
  const u8 bad[2][6] = {{0x01, 0x00, 0x5e, 0, 0, 1}, {0, 0, 0, 0, 0, 0}};
  for (const auto &b : bad) {
    memcpy(sa.sa_data, b, 6);
    KT_EXPECT_EQ(t, rtl8139_set_mac_address(dev, &sa), -EADDRNOTAVAIL);
  }
  const u8 other[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};
  memcpy(sa.sa_data, other, 6);
  rtnl_lock();
  KT_EXPECT_EQ(t, rtl8139_set_mac_address(dev, &sa), 0);
  KT_EXPECT_EQ(t, rtl_r32(tp, MAC0 + 4) & 0xffff, 0x9934u);
  memcpy(sa.sa_data, our_mac, 6);
  KT_EXPECT_EQ(t, rtl8139_set_mac_address(dev, &sa), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, arp_round_trip());
}

// The receive filter: up to 32 groups set their hash bits (the top six
// bits of the CRC), more accept every group, promiscuous mode everything;
// the receive-all feature adds the error and runt frames.
void t_receive_filter(struct ktest *t) {
  struct net_device *dev = eth0();
  struct rtl8139_adapter *tp = adapter();
  u8 addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
  rtnl_lock();
  // The counts below are of this case's groups alone: IPv6's and IPv4's own leave the filter meanwhile.
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) ipv6_mc_device_unmap(idev);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (in_dev) igmp_dev_unmap(in_dev);
  KT_EXPECT_EQ(t, tp->rx_config, rtl8139_rx_config | AcceptBroadcast | AcceptMyPhys);
  KT_EXPECT_EQ(t, rtl_r32(tp, MAR0) | rtl_r32(tp, MAR0 + 4), 0u);
  addr[5] = 1;
  dev_mc_add(dev, addr);
  u64 hash = (u64)rtl_r32(tp, MAR0 + 4) << 32 | rtl_r32(tp, MAR0);
  int bits = 0;
  for (u64 h = hash; h; h &= h - 1) bits++;
  KT_EXPECT_EQ(t, bits, 1);
  KT_EXPECT_EQ(t, tp->rx_config & 0x3f, AcceptBroadcast | AcceptMyPhys | AcceptMulticast);
  for (int i = 2; i <= 33; i++) {
    addr[5] = (u8)i;
    dev_mc_add(dev, addr);
    u32 h0 = rtl_r32(tp, MAR0), h1 = rtl_r32(tp, MAR0 + 4);
    if (i == 32) KT_EXPECT_FALSE(t, h0 == 0xffffffffu && h1 == 0xffffffffu);
    if (i == 33) KT_EXPECT_EQ(t, h0 & h1, 0xffffffffu);
  }
  KT_EXPECT_EQ(t, tp->rx_config & 0x3f, AcceptBroadcast | AcceptMyPhys | AcceptMulticast);
  for (int i = 1; i <= 33; i++) {
    addr[5] = (u8)i;
    dev_mc_del(dev, addr);
  }
  KT_EXPECT_EQ(t, tp->rx_config & 0x3f, AcceptBroadcast | AcceptMyPhys);
  dev_set_promiscuity(dev, 1);
  KT_EXPECT_EQ(t, tp->rx_config & 0x3f, 0x0fu);
  KT_EXPECT_EQ(t, rtl_r32(tp, RxConfig), tp->rx_config);
  dev_set_promiscuity(dev, -1);
  KT_EXPECT_EQ(t, rtl8139_set_features(dev, dev->features | NETIF_F_RXALL), 0);
  KT_EXPECT_EQ(t, rtl_r32(tp, RxConfig) & (AcceptErr | AcceptRunt), AcceptErr | AcceptRunt);
  dev->features |= NETIF_F_RXALL;
  dev_set_promiscuity(dev, 1);
  KT_EXPECT_EQ(t, tp->rx_config & 0x3f, 0x3fu);
  dev_set_promiscuity(dev, -1);
  KT_EXPECT_EQ(t, rtl8139_set_features(dev, dev->features & ~NETIF_F_RXALL), 0);
  dev->features &= ~NETIF_F_RXALL;
  KT_EXPECT_EQ(t, rtl_r32(tp, RxConfig) & (AcceptErr | AcceptRunt), 0u);
  rtl8139_set_rx_mode(dev);
  KT_EXPECT_EQ(t, tp->rx_config, rtl8139_rx_config | AcceptBroadcast | AcceptMyPhys);
  if (in_dev) igmp_dev_remap(in_dev);
  if (idev) ipv6_mc_device_remap(idev);
  rtnl_unlock();
  // QEMU's chip starts its ring over when rx_config is written while it
  // receives: the next record's header is found empty and the receiver
  // restarted, which may cost the frame then arriving.
  KT_EXPECT_TRUE(t, arp_round_trip() || arp_round_trip());
  KT_EXPECT_LE(t, dev->legacy_stats.rx_errors, 1ul);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe_and_up),   KTEST_CASE(t_arp_and_dhcp), KTEST_CASE(t_burst),
    KTEST_CASE(t_frame_lengths),  KTEST_CASE(t_four_in_flight), KTEST_CASE(t_backlog_past_budget),
    KTEST_CASE(t_settings),
    KTEST_CASE(t_station_address), KTEST_CASE(t_receive_filter),
};

// Through the memory BAR: the registers are mapped memory and dumped.
void t_mmio_dump(struct ktest *t) {
  struct net_device *dev = eth0();
  KT_ASSERT_TRUE(t, dev != nullptr && dev->driver_ops == &rtl8139_netdev_ops);
  struct rtl8139_adapter *tp = adapter();
  KT_EXPECT_FALSE(t, rtl8139_use_io);
  KT_EXPECT_GE(t, (unsigned long)tp->mmio_addr, PIO_RESERVED);
  const struct ethtool_ops *ops = dev->ethtool_ops;
  KT_ASSERT_EQ(t, ops->get_regs_len(dev), 256);
  static u8 regs[256];
  struct regs_record rr = {};
  rr.len = 256;
  ops->get_regs(dev, &rr, regs);
  KT_EXPECT_EQ(t, rr.version, 1u);
  KT_EXPECT_MEMEQ(t, regs, our_mac, 6);
  u32 txc = (u32)regs[0x40] | (u32)regs[0x41] << 8 | (u32)regs[0x42] << 16 | (u32)regs[0x43] << 24;
  KT_EXPECT_EQ(t, txc, rtl_r32(tp, TxConfig));
  KT_EXPECT_EQ(t, (u32)(regs[0x3c] | regs[0x3d] << 8), 0u);  // interrupts masked until opened
  // A shorter request gets that much.
  rr.len = 8;
  memset(regs, 0, sizeof(regs));
  ops->get_regs(dev, &rr, regs);
  KT_EXPECT_EQ(t, rr.len, 8u);
  KT_EXPECT_EQ(t, regs[8], 0);
  open_and_ask_gateway(t, dev);
}

const struct ktest_case mmio_cases[] = {
    KTEST_CASE(t_mmio_dump),
};

// Without the switch 8139cp drives the chip, and 8139too offered it refuses.
void t_cplus_refused(struct ktest *t) {
  struct net_device *dev = eth0();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct pci_dev *pdev = to_pci_dev(dev->dev_node.parent);
  KT_EXPECT_TRUE(t, pdev->dev.driver != nullptr && !strcmp(pdev->dev.driver->name, "8139cp"));
  KT_EXPECT_FALSE(t, rtl8139_take_enhanced);
  const struct pci_id_entry ent = {0x10ec, 0x8139, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};
  cap.start();
  int rc = rtl8139_init_one(pdev, &ent);
  cap.stop();
  KT_EXPECT_EQ(t, rc, -ENODEV);
  char line[96];
  scnprintf(line, sizeof(line), "This (id 10ec:8139 rev %02x) is an enhanced 8139C+ chip, use 8139cp",
            pdev->revision);
  KT_EXPECT_TRUE(t, cap.has(line));
  KT_EXPECT_TRUE(t, eth0() == dev);
}

const struct ktest_case refusal_cases[] = {
    KTEST_CASE(t_cplus_refused),
};

}  // namespace

KTEST_SUITE_CONFIGURED(rtl8139too, cases);
KTEST_CONFIG(rtl8139too, "slirp", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0", "rtl8139too_takes_cplus");
KTEST_SUITE_CONFIGURED(rtl8139too_mmio, mmio_cases);
KTEST_CONFIG(rtl8139too_mmio, "mmio", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0",
             "rtl8139too_takes_cplus 8139too.use_io=0");
KTEST_SUITE_CONFIGURED(rtl8139too_refusal, refusal_cases);
KTEST_CONFIG(rtl8139too_refusal, "slirp", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0", "");
