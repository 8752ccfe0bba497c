// The RTL-8139C+ driver on QEMU's rtl8139 with user networking: eth0 comes
// up with its queueing discipline, frames go out and slirp's answers come
// back, the bytes in flight are counted (and the count restarts when the
// interface closes), offloaded frames reach the wire (a host script reads QEMU's dump
// of them), and the driver's ring, filter, EEPROM, wake-on-LAN, MTU and
// watchdog paths (the qdisc holds frames while the queue is stopped and
// sends them at the wake), the doorbell rung for every frame, the length
// check of the receive poll, and the refusal of a plain RTL8139.
#include "net/addrconf.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/mcast6.h"
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm_types.h"
#include "nolvo/pci.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/etherdevice.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "../8139cp.h"
#include "rtl_frames.h"

using namespace cp;
using namespace rtl_frames;

namespace {

ktest_capture_buffer<16384> cap;
struct cp_adapter *adapter() { return (struct cp_adapter *)netdev_priv(eth0()); }

unsigned long tx_goal;
bool tx_reached() { return eth0()->legacy_stats.tx_packets >= tx_goal; }

// ---- cases ------------------------------------------------------------------------------------------

void t_probe_and_up(struct ktest *t) {
  struct net_device *dev = eth0();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_EXPECT_MEMEQ(t, dev->address, our_mac, 6);
  struct cp_adapter *cp = adapter();
  KT_EXPECT_EQ(t, cp->rx_buf_size, 1536u);
  KT_EXPECT_EQ(t, dev->watchdog_timeo, 600);
  KT_EXPECT_EQ(t, (u32)cpr16(cp, IntrMask), 0u);  // stopped until opened
  rtnl_lock();
  int rc = dev_open(dev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_EXPECT_TRUE(t, netif_running(dev));
  KT_EXPECT_TRUE(t, netif_carrier_ok(dev));
  KT_EXPECT_STREQ(t, dev->qdisc->ops->id, "fq_codel");
  KT_EXPECT_EQ(t, (u32)cpr16(cp, IntrMask), (u32)cp_intr_mask);
  KT_EXPECT_EQ(t, (u32)cpr8(cp, Cmd) & (RxOn | TxOn), RxOn | TxOn);
  KT_EXPECT_EQ(t, cpr32(cp, RxRingAddr), cp->ring_dma);
  KT_EXPECT_EQ(t, cpr32(cp, TxRingAddr), cp->ring_dma + 1024);
  KT_EXPECT_TRUE(t, cp->rx_ring[RING_SIZE - 1].opts1 & RingEnd);
  KT_EXPECT_TRUE(t, cp->tx_ring[RING_SIZE - 1].opts1 & RingEnd);
  listen_on(dev);
}

void t_arp_and_dhcp(struct ktest *t) {
  if (!arp_and_dhcp(t, 0x4e4f4c56)) return;
  KT_EXPECT_GT(t, eth0()->legacy_stats.rx_packets, 1ul);
}

struct tx_queue *txq0() { return netdev_get_tx_queue(eth0(), 0); }
unsigned int inflight() { return txq0()->dql.queued - txq0()->dql.completed; }
bool nothing_in_flight() { return inflight() == 0; }

// Every frame's bytes are counted in flight when sent and out when the
// chip is done with it: after the burst none are left, and the queue runs.
void t_burst(struct ktest *t) {
  struct net_device *dev = eth0();
  tx_goal = dev->legacy_stats.tx_packets + 200;
  unsigned int queued = txq0()->dql.queued;
  char text[32];
  for (int i = 0; i < 200; i++) {
    scnprintf(text, sizeof(text), "NOLVO-BURST-%03d", i);
    KT_EXPECT_EQ(t, xmit(udp_marked(text)), 0);
  }
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
  KT_EXPECT_EQ(t, dev->legacy_stats.tx_errors, 0ul);
  KT_EXPECT_GE(t, txq0()->dql.queued - queued, 200u * 60);
  KT_EXPECT_TRUE(t, wait_for(nothing_in_flight));
  KT_EXPECT_GT(t, txq0()->dql.limit, 0u);
  KT_EXPECT_FALSE(t, netif_xmit_stopped(txq0()));
}

// Frames the halted chip holds are in flight; closing the interface drops
// them and restarts the count, and the queue comes back unstopped.
void t_byte_count_reset(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  cpw8(cp, Cmd, RxOn);
  for (int i = 0; i < 4; i++) xmit(udp_marked("NOLVO-IN-FLIGHT"));
  KT_EXPECT_GE(t, inflight(), 60u);
  unsigned long dropped = dev->legacy_stats.tx_dropped;
  rtnl_lock();
  dev_close(dev);
  KT_EXPECT_EQ(t, inflight(), 0u);
  KT_EXPECT_EQ(t, txq0()->dql.queued, 0u);
  KT_EXPECT_GE(t, dev->legacy_stats.tx_dropped - dropped, 1ul);
  KT_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, test_bit(QUEUE_STATE_STACK_XOFF, &txq0()->queue_state));
  KT_EXPECT_TRUE(t, arp_round_trip());
  KT_EXPECT_TRUE(t, wait_for(nothing_in_flight));
}

// Every frame rings the doorbell, one the core says another follows at
// once too: the chip sends each as soon as it is queued.  Interrupts stay
// off, so no reclaim runs in between.
void t_doorbell_per_frame(struct ktest *t) {
  struct cp_adapter *cp = adapter();
  struct net_device *dev = eth0();
  tx_goal = dev->legacy_stats.tx_packets + 3;
  struct skbuff *skbs[3] = {udp_marked("NOLVO-BELL-0"), udp_marked("NOLVO-BELL-1"), udp_marked("NOLVO-BELL-2")};
  const u8 more[3] = {1, 1, 0};
  bool owned[3];
  unsigned long flags;
  local_irq_save(flags);
  unsigned int first = cp->tx_head;
  for (int i = 0; i < 3; i++) {
    softnet_state.xmit_more_hint = more[i];
    KT_EXPECT_EQ(t, cp_xmit(skbs[i], dev), NETDEV_TX_OK);
    owned[i] = READ_ONCE(cp->tx_ring[(first + (unsigned int)i) % RING_SIZE].opts1) & DescOwn;
  }
  softnet_state.xmit_more_hint = 0;
  local_irq_restore(flags);
  for (int i = 0; i < 3; i++)
    if (!KT_EXPECT_FALSE(t, owned[i])) ktest_note("frame %d still the chip's after its transmit call", i);
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
  KT_EXPECT_EQ(t, dev->legacy_stats.tx_errors, 0ul);
}

void t_offloads(struct ktest *t) {
  struct net_device *dev = eth0();
  tx_goal = dev->legacy_stats.tx_packets + 3;
  // UDP checksum filled by the chip.
  const char *text = "NOLVO-CSUM-OFFLOAD";
  struct skbuff *skb = udp_marked(text);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)(skb->network_off + 20);
  skb->csum_field_off = 6;
  KT_EXPECT_EQ(t, xmit(skb), 0);
  // One 3000-byte TCP frame cut into 1000-byte segments.
  unsigned int payload = 3000;
  skb = frame(slirp_mac, ETH_P_IP, 20 + 20 + payload);
  u8 *ip = skb_network_header(skb);
  ip[0] = 0x45;
  put16(ip + 2, (u16)(40 + payload));
  ip[8] = 64;
  ip[9] = 6;
  put32(ip + 12, OUR_IP);
  put32(ip + 16, GW_IP);
  u8 *tcp = ip + 20;
  put16(tcp, 4001);
  put16(tcp + 2, 9);
  put32(tcp + 4, 1000);
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;  // PSH, ACK
  put16(tcp + 14, 8192);
  for (unsigned int i = 0; i < payload; i++) tcp[20 + i] = (u8)("NOLVO-TSO-"[i % 10]);
  skb_set_transport_header(skb, ETH_HLEN + 20);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)skb->transport_off;
  skb->csum_field_off = 16;
  skb_shinfo(skb)->gso_size = 1000;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  skb_shinfo(skb)->gso_segs = 3;
  KT_EXPECT_EQ(t, xmit(skb), 0);
  // A VLAN tag inserted by the chip.
  skb = udp_marked("NOLVO-VLAN-TAG");
  skb->vlan_tpid = eth_proto(ETH_P_8021Q);
  skb->vlan_tag = 5;
  skb->vlan_tag_present = 1;
  KT_EXPECT_EQ(t, xmit(skb), 0);
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
}

// The features a frame may use: a segment size past the descriptor's field
// loses segmentation, and a frame with two VLAN tags (accelerated outer tag
// of either kind, or both tags in the frame) keeps only what the core's
// tag-stacking rule allows, both tag insertions among them.
void t_features_check(struct ktest *t) {
  struct net_device *dev = eth0();
  const netdev_features_t all = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HIGHDMA |
                                NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
  const netdev_features_t stacked = NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
  struct {
    u16 proto;       // the frame's type
    u16 accel_tpid;  // an accelerated tag's type, 0 for none
    u16 inner;       // the type behind a tag in the frame, 0 for none
    unsigned int gso_size;
    netdev_features_t want;
  } cases[] = {
      {ETH_P_IP, 0, 0, 0, all},
      {ETH_P_IP, 0, 0, 2047, all},
      {ETH_P_IP, 0, 0, 2048, all & ~NETIF_F_TSO},
      {ETH_P_IP, ETH_P_8021Q, 0, 0, all},                // one tag
      {ETH_P_8021Q, 0, ETH_P_IP, 0, all},                // one tag in the frame
      {ETH_P_8021Q, ETH_P_8021Q, 0, 0, stacked},
      {ETH_P_8021Q, ETH_P_8021AD, 0, 0, stacked},
      {ETH_P_8021AD, ETH_P_8021AD, 0, 0, stacked},
      {ETH_P_8021Q, 0, ETH_P_8021Q, 0, stacked},         // both tags in the frame
      {ETH_P_8021AD, 0, ETH_P_8021Q, 0, stacked},
  };
  for (const auto &c : cases) {
    struct skbuff *skb = frame(slirp_mac, c.proto, 100);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (c.inner) put16(skb->data + 16, c.inner);
    if (c.accel_tpid) {
      skb->vlan_tpid = eth_proto(c.accel_tpid);
      skb->vlan_tag = 7;
      skb->vlan_tag_present = 1;
    }
    skb_shinfo(skb)->gso_size = (u16)c.gso_size;
    netdev_features_t got = cp_features_check(skb, dev, all);
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
    if (!KT_EXPECT_EQ(t, got, c.want))
      ktest_note("type %#x, accelerated tag %#x, inner %#x, segment %u", c.proto, c.accel_tpid, c.inner, c.gso_size);
  }
}

void t_fragments_take_descriptors(struct ktest *t) {
  struct cp_adapter *cp = adapter();
  struct net_device *dev = eth0();
  struct skbuff *skb = udp_marked("NOLVO-FRAGS-HEAD");
  unsigned int headlen = skb_headlen(skb);
  struct page *pages[3];
  for (int i = 0; i < 3; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, pages[i] != nullptr);
    memset(page_address(pages[i]), 'A' + i, 100);
    skb_add_rx_frag(skb, i, pages[i], 0, 100, 4096);
  }
  // The IP and UDP lengths cover the fragments too.
  u8 *ip = skb_network_header(skb);
  put16(ip + 2, (u16)(get16(ip + 2) + 300));
  put16(ip + 10, 0);
  put16(ip + 10, ip_csum(ip, 20));
  put16(ip + 24, (u16)(get16(ip + 24) + 300));
  tx_goal = dev->legacy_stats.tx_packets + 1;
  unsigned long flags;
  local_irq_save(flags);
  unsigned int head = cp->tx_head;
  KT_EXPECT_EQ(t, cp_xmit(skb, dev), NETDEV_TX_OK);
  unsigned int after = cp->tx_head;
  u32 o[4];
  for (unsigned int i = 0; i < 4; i++) o[i] = cp->tx_opts[(head + i) % RING_SIZE];
  local_irq_restore(flags);
  KT_EXPECT_EQ(t, (after - head) % RING_SIZE, 4u);
  KT_EXPECT_TRUE(t, (o[0] & FirstFrag) && !(o[0] & LastFrag));
  KT_EXPECT_EQ(t, o[0] & 0xffff, headlen);
  KT_EXPECT_TRUE(t, !(o[1] & (FirstFrag | LastFrag)) && !(o[2] & (FirstFrag | LastFrag)));
  KT_EXPECT_TRUE(t, o[3] & LastFrag);
  KT_EXPECT_EQ(t, o[3] & 0xffff, 100u);
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
}

void t_multicast_filter(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  u8 addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
  rtnl_lock();
  // The counts below are of this case's groups alone: IPv6's and IPv4's own leave the filter meanwhile.
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) ipv6_mc_device_unmap(idev);
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (in_dev) igmp_dev_unmap(in_dev);
  for (int i = 1; i <= 33; i++) {
    addr[5] = (u8)i;
    dev_mc_add(dev, addr);
    u32 mode = cp->rx_config & 0xff;
    u32 h0 = cpr32(cp, MAR0), h1 = cpr32(cp, MAR0 + 4);
    if (i == 32) {
      KT_EXPECT_EQ(t, mode, AcceptBroadcast | AcceptMyPhys | AcceptMulticast);
      KT_EXPECT_FALSE(t, h0 == 0xffffffffu && h1 == 0xffffffffu);
      KT_EXPECT_NE(t, h0 | h1, 0u);
    } else if (i == 33) {
      KT_EXPECT_EQ(t, mode, AcceptBroadcast | AcceptMyPhys | AcceptMulticast);
      KT_EXPECT_EQ(t, h0 & h1, 0xffffffffu);
    }
  }
  // 01:00:5e:00:00:01 alone: one hash bit, the top six bits of its CRC.
  for (int i = 1; i <= 33; i++) {
    addr[5] = (u8)i;
    dev_mc_del(dev, addr);
  }
  addr[5] = 1;
  dev_mc_add(dev, addr);
  u64 hash = (u64)cpr32(cp, MAR0 + 4) << 32 | cpr32(cp, MAR0);
  int bits = 0;
  for (; hash; hash &= hash - 1) bits++;
  KT_EXPECT_EQ(t, bits, 1);
  dev_mc_del(dev, addr);
  KT_EXPECT_EQ(t, cp->rx_config & 0xff, AcceptBroadcast | AcceptMyPhys);
  dev_set_promiscuity(dev, 1);
  KT_EXPECT_EQ(t, cp->rx_config & 0xff, 0x0fu);
  dev_set_promiscuity(dev, -1);
  if (in_dev) igmp_dev_remap(in_dev);
  if (idev) ipv6_mc_device_remap(idev);
  rtnl_unlock();
}

void t_eeprom_and_wol(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  KT_EXPECT_EQ(t, cp_eeprom_read(cp, 0, 8) == 0x8129 ? 256 : 128, cp_get_eeprom_len(dev));
  int al = cp_eeprom_read(cp, 0, 8) == 0x8129 ? 8 : 6;
  u16 w0 = (u16)cp_eeprom_read(cp, 0, al), w1 = (u16)cp_eeprom_read(cp, 1, al);
  u8 buf[8] = {};
  u32 magic = 0;
  KT_EXPECT_EQ(t, cp_get_eeprom(dev, &magic, 1, 3, buf), 0);
  KT_EXPECT_EQ(t, magic, 0x8139u);
  KT_EXPECT_EQ(t, buf[0], (u8)(w0 >> 8));
  KT_EXPECT_EQ(t, buf[1], (u8)w1);
  KT_EXPECT_EQ(t, buf[2], (u8)(w1 >> 8));
  // The station address lives in words 7-9.
  KT_EXPECT_EQ(t, cp_get_eeprom(dev, &magic, 14, 6, buf), 0);
  KT_EXPECT_MEMEQ(t, buf, our_mac, 4);
  // QEMU's EEPROM ignores writes, so only the refusal is seen here.
  u8 b = 0xa5;
  KT_EXPECT_EQ(t, cp_set_eeprom(dev, 0x1234, 0, 1, &b), -EINVAL);

  struct wol_record wol = {};
  cp_get_wol(dev, &wol);
  KT_EXPECT_EQ(t, wol.supported, 0x2fu);
  KT_EXPECT_EQ(t, wol.wolopts, 0u);
  wol.wolopts = WAKE_MAGIC | WAKE_UCAST | WAKE_PHY;
  KT_EXPECT_EQ(t, cp_set_wol(dev, &wol), 0);
  struct wol_record got = {};
  cp_get_wol(dev, &got);
  KT_EXPECT_EQ(t, got.wolopts, WAKE_MAGIC | WAKE_UCAST | WAKE_PHY);
  KT_EXPECT_EQ(t, (u32)cpr8(cp, Cfg9346), Cfg9346_Lock);
  wol.wolopts = 0;
  cp_set_wol(dev, &wol);
  cp_get_wol(dev, &got);
  KT_EXPECT_EQ(t, got.wolopts, 0u);
  KT_EXPECT_FALSE(t, cp->wol_enabled);

  // The statistics dump counts what went out.
  u64 v[STATS_COUNT];
  cp_get_ethtool_stats(dev, v);
  KT_EXPECT_GE(t, v[0], 200u);
  KT_EXPECT_EQ(t, cp_get_sset_count(dev, ETH_SS_STATS), 14);
  KT_EXPECT_EQ(t, cp_get_sset_count(dev, 0), -EOPNOTSUPP);
  // Only VLAN extraction toggled: cp_command follows.
  rtnl_lock();
  u16 cmd = cpr16(cp, CpCmd);
  KT_EXPECT_EQ(t, cp_set_features(dev, dev->features & ~NETIF_F_HW_VLAN_CTAG_RX), 0);
  KT_EXPECT_EQ(t, (u32)cpr16(cp, CpCmd), (u32)(cmd & ~RxVlanOn));
  cp_set_features(dev, dev->features);
  KT_EXPECT_EQ(t, cpr16(cp, CpCmd), cmd);
  rtnl_unlock();
}

void t_mtu(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 4000), 0);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 4097), -EINVAL);
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 59), -EINVAL);
  rtnl_unlock();
  KT_EXPECT_EQ(t, dev->mtu, 4000u);
  KT_EXPECT_EQ(t, cp->rx_buf_size, 4022u);
  // Every descriptor the chip still owns offers the new size, and the last
  // still ends the ring.  Replies to the earlier cases' frames may still be
  // arriving (slirp can hand over a hundred port-unreachable errors at once,
  // the answers to the burst's datagrams to the gateway's closed discard
  // port), so any slot, the last too, may already hold a frame the poll has
  // not yet taken, and the first ARP reply may be lost to a full ring.
  unsigned int wrong = 0;
  for (unsigned int i = 0; i < RING_SIZE; i++) {
    u32 opts1 = READ_ONCE(cp->rx_ring[i].opts1);
    if ((opts1 & DescOwn) && (opts1 & 0x1fff) != 4022u) wrong++;
  }
  KT_EXPECT_EQ(t, wrong, 0u);
  KT_EXPECT_TRUE(t, cp->rx_ring[RING_SIZE - 1].opts1 & RingEnd);
  KT_EXPECT_TRUE(t, netif_running(dev));
  KT_EXPECT_TRUE(t, arp_round_trip());
  rtnl_lock();
  KT_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, cp->rx_buf_size, 1536u);
}

// Descriptors the chip could never write: with the chip stopped, lengths
// below the CRC and beyond the buffer are counted and their buffers kept.
void t_bad_lengths(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  napi_disable(&cp->napi);
  unsigned long flags;
  spin_lock_irqsave(&cp->lock, flags);
  cp_stop_chip(cp);
  spin_unlock_irqrestore(&cp->lock, flags);
  const u32 fields[] = {0, 1, 2, 3, cp->rx_buf_size + 1, 0x1fff};
  constexpr unsigned int N = sizeof(fields) / sizeof(fields[0]);
  struct skbuff *bufs[N];
  unsigned long errors = dev->legacy_stats.rx_errors, length = dev->legacy_stats.rx_length_errors;
  unsigned long packets = dev->legacy_stats.rx_packets;
  for (unsigned int i = 0; i < N; i++) {
    bufs[i] = cp->rx_skb[i];
    cp->rx_ring[i].opts1 = FirstFrag | LastFrag | fields[i];
  }
  bool empty;
  int rx = cp_rx_walk(cp, 16, &empty);
  KT_EXPECT_EQ(t, rx, 0);
  KT_EXPECT_TRUE(t, empty);
  KT_EXPECT_EQ(t, dev->legacy_stats.rx_errors - errors, (unsigned long)N);
  KT_EXPECT_EQ(t, dev->legacy_stats.rx_length_errors - length, (unsigned long)N);
  KT_EXPECT_EQ(t, dev->legacy_stats.rx_packets, packets);
  KT_EXPECT_EQ(t, cp->rx_tail, N);
  for (unsigned int i = 0; i < N; i++) {
    KT_EXPECT_TRUE(t, cp->rx_skb[i] == bufs[i]);
    KT_EXPECT_EQ(t, cp->rx_ring[i].opts1, DescOwn | cp->rx_buf_size);
    KT_EXPECT_EQ(t, bufs[i]->len, 0u);
  }
  napi_enable(&cp->napi);
  // Start afresh.
  rtnl_lock();
  dev_close(dev);
  KT_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, arp_round_trip());
}

bool watchdog_fired() { return cap.has("NETDEV WATCHDOG") && cap.has("Transmit timeout"); }
bool qdisc_drained() { return qdisc_qlen_sum(eth0()->qdisc) == 0; }

constexpr int HELD_FRAMES = 8;

void t_watchdog(struct ktest *t) {
  struct net_device *dev = eth0();
  struct cp_adapter *cp = adapter();
  cap.start();
  // Halt the transmitter: frames pile up in the ring until the queue stops.
  cpw8(cp, Cmd, RxOn);
  for (int i = 0; i < 60 && !netif_xmit_stopped(txq0()); i++) xmit(udp_marked("NOLVO-HALTED"));
  // Stopped by the driver (the ring is full) or by the byte limit first.
  KT_EXPECT_TRUE(t, netif_xmit_stopped(txq0()));
  // While the queue is stopped the default qdisc holds what is sent, in
  // order and without drops (small frames: CoDel never drops below one MTU).
  // Sending stops with the queue, so the held frames keep the backlog below
  // one MTU: they wait past CoDel's target, and the sending after the reset
  // may outlast its interval when the host holds the guest back.
  struct Qdisc *q = dev->qdisc;
  KT_EXPECT_STREQ(t, q->ops->id, "fq_codel");
  u32 drops = q->qstats.drops, waiting = qdisc_qlen_sum(q);
  char text[32];
  for (int i = 0; i < HELD_FRAMES; i++) {
    scnprintf(text, sizeof(text), "NOLVO-HELD-%d", i);
    KT_EXPECT_EQ(t, xmit(udp_marked(text)), 0);
  }
  // The stack's own frames (a neighbour probe, a group report whose timer
  // fires meanwhile) may join the held ones while the queue is stopped.
  u32 held = qdisc_qlen_sum(q);
  KT_EXPECT_GE(t, held, waiting + HELD_FRAMES);
  KT_EXPECT_LT(t, q->qstats.backlog, dev->mtu + dev->hard_header_len);
  // The ring's frames are dropped by the reset; every held one goes out.
  tx_goal = dev->legacy_stats.tx_packets + held;
  bool fired = wait_for(watchdog_fired, 1500);
  cap.stop();
  KT_EXPECT_TRUE(t, fired);
  KT_EXPECT_EQ(t, (u32)cpr8(cp, Cmd) & (RxOn | TxOn), RxOn | TxOn);
  KT_EXPECT_FALSE(t, netif_queue_stopped(dev));
  // The wake after the reset (which lifts a stop of the byte limit too) sends the held frames (the host script finds them on the wire).
  KT_EXPECT_TRUE(t, wait_for(qdisc_drained));
  KT_EXPECT_TRUE(t, wait_for(tx_reached));
  KT_EXPECT_EQ(t, q->qstats.drops, drops);
  KT_EXPECT_TRUE(t, arp_round_trip());
}

void t_old_chip_refused(struct ktest *t) {
  struct net_device *dev = eth0();
  struct pci_dev *pdev = to_pci_dev(dev->dev_node.parent);
  dev_remove_pack(&arp_handler);
  dev_remove_pack(&ip_handler);
  device_release_driver(&pdev->dev);
  KT_EXPECT_TRUE(t, eth0() == nullptr);
  u8 rev = pdev->revision;
  pdev->revision = 0x10;
  cap.start();
  device_attach(&pdev->dev);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("This (id 10ec:8139 rev 10) is not an 8139C+ compatible chip, use 8139too"));
  // The plain chip is 8139too's.
  KT_EXPECT_TRUE(t, pdev->dev.driver != nullptr && !strcmp(pdev->dev.driver->name, "8139too"));
  device_release_driver(&pdev->dev);
  pdev->revision = rev;
  device_attach(&pdev->dev);
  KT_EXPECT_TRUE(t, eth0() != nullptr);
  KT_EXPECT_TRUE(t, pdev->dev.driver != nullptr && !strcmp(pdev->dev.driver->name, "8139cp"));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe_and_up),
    KTEST_CASE(t_arp_and_dhcp),
    KTEST_CASE(t_burst),
    KTEST_CASE(t_doorbell_per_frame),
    KTEST_CASE(t_offloads),
    KTEST_CASE(t_features_check),
    KTEST_CASE(t_fragments_take_descriptors),
    KTEST_CASE(t_multicast_filter),
    KTEST_CASE(t_eeprom_and_wol),
    KTEST_CASE(t_mtu),
    KTEST_CASE(t_byte_count_reset),
    KTEST_CASE(t_bad_lengths),
    KTEST_CASE(t_watchdog),
    KTEST_CASE(t_old_chip_refused),
};

// Without ACPI the line comes from the 8259.
void t_legacy_line(struct ktest *t) {
  struct net_device *dev = eth0();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct pci_dev *pdev = to_pci_dev(dev->dev_node.parent);
  KT_EXPECT_LT(t, pdev->irq, 16u);
  KT_EXPECT_GT(t, pdev->irq, 0u);
  open_and_ask_gateway(t, dev);
}

const struct ktest_case legacy_cases[] = {
    KTEST_CASE(t_legacy_line),
};

}  // namespace

KTEST_SUITE_CONFIGURED(rtl8139cp, cases);
KTEST_CONFIG(rtl8139cp, "slirp", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0", "");
KTEST_SUITE_CONFIGURED(rtl8139cp_legacy, legacy_cases);
KTEST_CONFIG(rtl8139cp_legacy, "acpi-off", "-nic none -device rtl8139,netdev=n0 -netdev user,id=n0", "acpi=off");
