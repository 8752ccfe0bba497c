// Packet sockets against "tst" devices with Ethernet headers: a version-2
// ring slot clamped to its frame size with the copy threshold's second
// delivery, looped-back frames that no socket sees, a bound device that
// goes away, the version-3 retire timeout derived from the link speed and
// fanout rollover away from a full ring.
#include "../../core/tests/dev_fixture.h"
#include "../internal.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using namespace dev_test;

struct net_device *eth_tst() {
  struct net_device *dev = tst_create();
  if (!dev) return nullptr;
  dev->header_ops = &eth_header_ops;
  dev->hard_header_len = 14;
  dev->min_header_len = 14;
  // No IPv6 on it: its own neighbour and listener messages would reach the sockets of the cases.
  if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
  if (tst_open(dev)) {
    tst_destroy(dev);
    return nullptr;
  }
  return dev;
}

struct socket *raw_socket(struct net_device *dev, u16 proto) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_PACKET, 3, eth_proto(proto), &sock)) return nullptr;
  struct link_sockaddr a = {};
  a.family = AF_PACKET;
  a.protocol = eth_proto(proto);
  a.ifindex = dev->ifindex;
  if (kernel_bind(sock, (struct sockaddr *)&a, sizeof(a))) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

int setopt(struct socket *sock, int name, void *val, unsigned int len) {
  struct sockopt_value v = {};
  v.kernel = val;
  v.is_kernel = true;
  return sock->ops->setsockopt(sock, PKT_SOCKOPT_LEVEL, name, v, len);
}

// Delivers an Ethernet frame of len bytes to the host on dev.
void deliver(struct net_device *dev, unsigned int len, u8 pkttype_override = 0xff) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *p = (u8 *)skb_put(skb, len);
  memset(p, 0x33, len);
  memcpy(p, dev->address, 6);
  p[12] = 0x08;
  p[13] = 0x00;
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  if (pkttype_override != 0xff) skb->pkttype = pkttype_override;
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

void t_ring_clamp_and_copy(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = raw_socket(dev, ETH_P_IP);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct packet_socket *po = pkt_sk(sock->sk);
  int one = 1;
  KT_EXPECT_EQ(t, setopt(sock, 10, &one, 4), 0);
  int thresh = 1;
  KT_EXPECT_EQ(t, setopt(sock, 7, &thresh, 4), 0);
  struct tpacket_ring_request req = {4096, 1, 1024, 4, 0, 0, 0};
  KT_ASSERT_EQ(t, setopt(sock, 5, &req, 16), 0);
  deliver(dev, 1514);
  auto *f = (struct tpacket_frame_v2 *)(void *)po->rx_ring.block_vector[0];
  KT_EXPECT_EQ(t, f->status & (TPACKET_ST_USER | TPACKET_ST_COPY), TPACKET_ST_USER | TPACKET_ST_COPY);
  KT_EXPECT_EQ(t, f->len, 1514u);
  KT_EXPECT_EQ(t, f->snaplen, 958u);
  KT_EXPECT_EQ(t, f->net, 80);
  KT_EXPECT_EQ(t, f->mac, 66);
  // The whole frame also waits on the normal queue.
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), 1u);
  struct skbuff *copy = skb_peek(&sock->sk->receive_queue);
  KT_EXPECT_EQ(t, copy ? copy->len : 0u, 1514u);
  // Without the threshold the frame is only clamped.
  thresh = 0;
  KT_EXPECT_EQ(t, setopt(sock, 7, &thresh, 4), 0);
  deliver(dev, 1514);
  f = (struct tpacket_frame_v2 *)(void *)(po->rx_ring.block_vector[0] + 1024);
  KT_EXPECT_EQ(t, f->status & TPACKET_ST_COPY, 0u);
  KT_EXPECT_EQ(t, f->snaplen, 958u);
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), 1u);
  sock_release(sock);
  tst_destroy(dev);
}

void t_loopback_never_delivered(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = raw_socket(dev, ETH_P_ALL);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct {
    u8 pkttype;
    unsigned int queued;
  } rows[] = {{PACKET_LOOPBACK, 0}, {PACKET_HOST, 1}, {PACKET_OTHERHOST, 2}};
  for (auto &r : rows) {
    deliver(dev, 60, r.pkttype);
    KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), r.queued);
  }
  // Option 24 never admits looped-back frames; 0 admits nothing.
  u32 all = 0xffffffffu;
  KT_EXPECT_EQ(t, setopt(sock, 24, &all, 4), 0);
  KT_EXPECT_EQ(t, pkt_sk(sock->sk)->accepted_types, 0xffffffdfu);
  u32 none = 0;
  KT_EXPECT_EQ(t, setopt(sock, 24, &none, 4), 0);
  deliver(dev, 60, PACKET_HOST);
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), 2u);
  sock_release(sock);
  tst_destroy(dev);
}

void t_device_goes_away(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = raw_socket(dev, ETH_P_ALL);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct packet_socket *po = pkt_sk(sock->sk);
  KT_EXPECT_EQ(t, po->hooked, 1);
  struct link_sockaddr a = {};
  KT_EXPECT_EQ(t, kernel_getsockname(sock, (struct sockaddr *)&a), 18);
  tst_destroy(dev);
  memset(&a, 0x77, sizeof(a));
  KT_EXPECT_EQ(t, kernel_getsockname(sock, (struct sockaddr *)&a), 12);
  KT_EXPECT_EQ(t, a.ifindex, -1);
  KT_EXPECT_EQ(t, a.hatype, 0);
  KT_EXPECT_EQ(t, po->hooked, 0);
  KT_EXPECT_EQ(t, sock_error(sock->sk), -ENETDOWN);
  sock_release(sock);
}


u32 link_speed;
int tst_link_settings(struct net_device *, struct link_settings_record *s) {
  s->base.speed = link_speed;
  return 0;
}
struct ethtool_ops speed_ops;

// The version-3 retire timeout derived from the bound device's speed.
void t_derived_retire_timeout(struct ktest *t) {
  struct {
    u32 speed;
    u32 block_size;
    bool has_op;
    u16 want_ms;
  } rows[] = {
      {1000, 1u << 20, true, 9}, {10000, 1u << 20, true, 1}, {1000, 4096, true, 1},
      {100, 4096, true, 8},      {0xffffffffu, 4096, true, 8}, {1000, 4096, false, 8},
  };
  for (auto &r : rows) {
    struct net_device *dev = eth_tst();
    KT_ASSERT_TRUE(t, dev != nullptr);
    const struct ethtool_ops *saved = dev->ethtool_ops;
    speed_ops = saved ? *saved : ethtool_ops{};
    speed_ops.get_link_ksettings = r.has_op ? tst_link_settings : nullptr;
    dev->ethtool_ops = &speed_ops;
    link_speed = r.speed;
    struct socket *sock = raw_socket(dev, ETH_P_IP);
    KT_ASSERT_TRUE(t, sock != nullptr);
    int v3 = 2;
    KT_EXPECT_EQ(t, setopt(sock, 10, &v3, 4), 0);
    struct tpacket_ring_request req = {r.block_size, 1, 2048, r.block_size / 2048, 0, 0, 0};
    KT_EXPECT_EQ(t, setopt(sock, 5, &req, 28), 0);
    KT_EXPECT_EQ(t, pkt_sk(sock->sk)->rx_ring.bq.retire_timeout_ms, r.want_ms);
    sock_release(sock);
    dev->ethtool_ops = saved;
    tst_destroy(dev);
  }
}

// Rollover: the member a flow hashes to has a full ring, so its frames go
// to the other member and the first counts them.
void t_fanout_rollover(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *s[2];
  for (struct socket *&sock : s) {
    sock = raw_socket(dev, ETH_P_IP);
    KT_ASSERT_TRUE(t, sock != nullptr);
    int v2 = 1;
    KT_EXPECT_EQ(t, setopt(sock, 10, &v2, 4), 0);
    struct tpacket_ring_request req = {4096, 1, 2048, 2, 0, 0, 0};
    KT_EXPECT_EQ(t, setopt(sock, 5, &req, 16), 0);
    u32 word = 77 | (u32)PKT_FANOUT_HASH << 16 | 0x10000000u;
    KT_EXPECT_EQ(t, setopt(sock, 18, &word, 4), 0);
  }
  for (int i = 0; i < 4; i++) deliver(dev, 100);
  u32 rolled = 0, filled = 0;
  for (struct socket *sock : s) {
    struct packet_socket *po = pkt_sk(sock->sk);
    KT_ASSERT_TRUE(t, po->rollover_state != nullptr);
    rolled += (u32)atomic_read(&po->rollover_state->rolled_count);
    for (u32 i = 0; i < 2; i++) filled += (pkt_frame_status(po, po->rx_ring.block_vector[0] + i * 2048) & 1);
  }
  KT_EXPECT_EQ(t, filled, 4u);
  KT_EXPECT_EQ(t, rolled, 2u);
  for (struct socket *sock : s) sock_release(sock);
  tst_destroy(dev);
}

const struct ktest_case packet_cases[] = {
    KTEST_CASE(t_ring_clamp_and_copy),
    KTEST_CASE(t_loopback_never_delivered),
    KTEST_CASE(t_device_goes_away),
    KTEST_CASE(t_derived_retire_timeout),
    KTEST_CASE(t_fanout_rollover),
};
KTEST_SUITE(packet_sock, packet_cases);

} // namespace
