// Packet sockets against "tst" devices with Ethernet headers: a version-2
// ring slot clamped to its frame size with the copy threshold's second
// delivery, looped-back frames that no socket sees, a bound device that
// goes away, the version-3 retire timeout derived from the link speed,
// fanout rollover away from a full ring and group sizes, programs that
// find the control buffer's scratch words zeroed, and the
// virtual-network header on the rings and the plain send.
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/net_prog_fixture.h"
#include "../internal.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/filter.h"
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

// Delivers an Ethernet frame of len bytes to the host on dev (marked as a
// datagram segmented by gso_size when that is given).
// scratch0 is left in the first program scratch word of the control buffer,
// as an earlier layer could leave it.
void deliver(struct net_device *dev, unsigned int len, u8 pkttype_override = 0xff, u16 gso_size = 0,
             u32 scratch0 = 0) {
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
  if (gso_size) {
    skb_shinfo(skb)->gso_size = gso_size;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  }
  bpf_pkt_cb_of(skb)->scratch[0] = scratch0;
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

// Sends len bytes of buf (none for a ring send) without waiting.
int send_now(struct socket *sock, void *buf, size_t len) {
  struct sock_msg msg = {};
  msg.flags = MSG_DONTWAIT;
  struct kvec v = {buf, len};
  int rc = kernel_sendmsg(sock, &msg, &v, len ? 1 : 0, len);
  tst_drain();
  return rc;
}

// An Ethernet frame of 60 bytes from dev to everyone, of the given type.
void eth_frame(u8 *p, const struct net_device *dev, u16 type) {
  memset(p, 0x44, 60);
  memset(p, 0xff, 6);
  memcpy(p + 6, dev->address, 6);
  p[12] = (u8)(type >> 8);
  p[13] = (u8)type;
}

// With the virtual-network header on, a transmit-ring slot starts with that
// header: the device gets the frame behind it, and a slot too short to hold
// it is a wrong format.
void t_tx_ring_vnet_header(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = raw_socket(dev, ETH_P_IP);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct packet_socket *po = pkt_sk(sock->sk);
  int one = 1;
  KT_EXPECT_EQ(t, setopt(sock, 15, &one, 4), 0);
  KT_EXPECT_EQ(t, setopt(sock, 10, &one, 4), 0);
  struct tpacket_ring_request req = {4096, 1, 2048, 2, 0, 0, 0};
  KT_ASSERT_EQ(t, setopt(sock, 13, &req, 16), 0);
  u8 *slot = po->tx_ring.block_vector[0];
  auto *f = (struct tpacket_frame_v2 *)(void *)slot;
  memset(slot + 32, 0, sizeof(struct vnet_header));  // no checksum to fill, no segmentation
  u8 *eth = slot + 32 + sizeof(struct vnet_header);
  eth_frame(eth, dev, 0x0800);
  f->len = 70;
  f->status = TPACKET_ST_SEND_REQUEST;
  unsigned int sent = tst(dev)->xmit_count;
  KT_EXPECT_EQ(t, send_now(sock, nullptr, 0), 60);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, sent + 1);
  KT_EXPECT_EQ(t, tst(dev)->last_len, 60u);
  KT_EXPECT_EQ(t, memcmp(tst(dev)->last_head, eth, 14), 0);
  KT_EXPECT_EQ(t, pkt_frame_status(po, slot), TPACKET_ST_AVAILABLE);
  f = (struct tpacket_frame_v2 *)(void *)(slot + 2048);
  f->len = 8;
  f->status = TPACKET_ST_SEND_REQUEST;
  KT_EXPECT_EQ(t, send_now(sock, nullptr, 0), -EINVAL);
  KT_EXPECT_EQ(t, f->status, TPACKET_ST_WRONG_FORMAT);
  KT_EXPECT_EQ(t, tst(dev)->xmit_count, sent + 1);
  sock_release(sock);
  tst_destroy(dev);
}

// A raw send whose virtual-network header asks for no segmentation and
// whose socket has protocol 0 takes its protocol from the link-layer
// header, whatever the frame carries.
void t_vnet_send_protocol(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = raw_socket(dev, 0);
  KT_ASSERT_TRUE(t, sock != nullptr);
  int one = 1;
  KT_EXPECT_EQ(t, setopt(sock, 15, &one, 4), 0);
  const u16 types[] = {0x86DD, 0x0800, 0x0806};
  for (u16 type : types) {
    u8 buf[70] = {};
    eth_frame(buf + 10, dev, type);
    KT_EXPECT_EQ(t, send_now(sock, buf, sizeof(buf)), 70);
    KT_EXPECT_EQ(t, tst(dev)->last_len, 60u);
    KT_EXPECT_EQ(t, tst(dev)->last_protocol, eth_proto(type));
  }
  // Segmentation asked for without a checksum position: the transport
  // header is found by dissecting the frame, and must be the one the
  // segmentation type names.
  const u8 ip_protos[] = {6, 17};
  for (u8 ip_proto : ip_protos) {
    u8 buf[10 + 74] = {};
    struct vnet_header vh = {0, 1, 54, 400, 0, 0};  // TCP over IPv4, shorter than one segment
    memcpy(buf, &vh, sizeof(vh));
    u8 *eth = buf + 10;
    eth_frame(eth, dev, 0x0800);
    memset(eth + 14, 0, 60);
    eth[14] = 0x45;
    eth[17] = 60;  // total length
    eth[22] = 64;
    eth[23] = ip_proto;
    eth[26] = 10;  // 10.0.0.1 to 10.0.0.2
    eth[29] = 1;
    eth[30] = 10;
    eth[33] = 2;
    eth[46] = 5 << 4;  // TCP header length
    KT_EXPECT_EQ(t, send_now(sock, buf, sizeof(buf)), ip_proto == 6 ? (int)sizeof(buf) : -EINVAL);
  }
  sock_release(sock);
  tst_destroy(dev);
}

// A raw send of a page or more goes out whole, its link-layer header in
// the linear part and the rest in page fragments.
void t_large_send(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  dev->mtu = 9000;
  struct socket *sock = raw_socket(dev, ETH_P_IP);
  KT_ASSERT_TRUE(t, sock != nullptr);
  static u8 buf[6000];
  eth_frame(buf, dev, 0x0800);
  for (unsigned int i = 60; i < sizeof(buf); i++) buf[i] = (u8)i;
  KT_EXPECT_EQ(t, send_now(sock, buf, sizeof(buf)), (int)sizeof(buf));
  KT_EXPECT_EQ(t, tst(dev)->last_len, (u32)sizeof(buf));
  KT_EXPECT_EQ(t, memcmp(tst(dev)->last_head, buf, 14), 0);
  sock_release(sock);
  tst_destroy(dev);
}

// The maximum member count of option 18 is a 32-bit word: above 65536 is
// refused, 65536 itself is the largest group.
void t_fanout_max_members(struct ktest *t) {
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct {
    u32 max;
    int rc;
    u32 group_max;
  } rows[] = {{70000, -EINVAL, 0}, {65537, -EINVAL, 0}, {65536, 0, 65536}, {0, 0, 256}, {2, 0, 2}};
  u16 id = 90;
  for (auto &r : rows) {
    struct socket *sock = raw_socket(dev, ETH_P_IP);
    KT_ASSERT_TRUE(t, sock != nullptr);
    u32 words[2] = {(u32)id++ | (u32)PKT_FANOUT_LB << 16, r.max};
    KT_EXPECT_EQ(t, setopt(sock, 18, words, 8), r.rc);
    struct pkt_fanout *f = pkt_sk(sock->sk)->fanout_group;
    KT_EXPECT_EQ(t, f ? f->max_members : 0u, r.group_max);
    sock_release(sock);
  }
  tst_destroy(dev);
}

// A frame the virtual-network header cannot describe (a segmented
// datagram) is a counted drop that leaves its ring slot to the next frame.
void t_ring_vnet_drop_keeps_slot(struct ktest *t) {
  const int versions[] = {1, 2};
  for (int version : versions) {
    struct net_device *dev = eth_tst();
    KT_ASSERT_TRUE(t, dev != nullptr);
    struct socket *sock = raw_socket(dev, ETH_P_IP);
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct packet_socket *po = pkt_sk(sock->sk);
    int one = 1;
    KT_EXPECT_EQ(t, setopt(sock, 15, &one, 4), 0);
    KT_EXPECT_EQ(t, setopt(sock, 10, &version, 4), 0);
    struct tpacket_ring_request req = {4096, 2, 2048, 4, 1000, 0, 0};
    KT_ASSERT_EQ(t, setopt(sock, 5, &req, version == 2 ? 28 : 16), 0);
    deliver(dev, 100, 0xff, 1000);
    KT_EXPECT_EQ(t, atomic_read(&po->drop_count), 1);
    deliver(dev, 100);
    KT_EXPECT_EQ(t, atomic_read(&po->drop_count), 1);
    if (version == 1) {
      KT_EXPECT_EQ(t, pkt_frame_status(po, po->rx_ring.block_vector[0]) & TPACKET_ST_USER, TPACKET_ST_USER);
      KT_EXPECT_EQ(t, po->rx_ring.head, 1u);
    } else {
      // The block holds the one frame that was taken.
      auto *b = (struct tpacket_block_header *)(void *)po->rx_ring.block_vector[0];
      KT_EXPECT_EQ(t, b->frame_count, 1u);
    }
    sock_release(sock);
    tst_destroy(dev);
  }
}

// A socket filter and a fanout group's program that read the control
// buffer's scratch words find them zeroed, whatever an earlier layer left
// there: the filter accepts only a zero first word, and the group program
// picks the member the word names.
void t_program_scratch_cleared(struct ktest *t) {
  using namespace net_prog;
  struct net_device *dev = eth_tst();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct bpf_insn zero_only[] = {I(LDX_W, 0, 1, 48), I(JNE_K, 0, 0, 2), I(MOV_K, 0, 0, 0, 0xffff), I(EXIT),
                                       I(MOV_K, 0, 0, 0, 0), I(EXIT)};
  struct bpf_prog *filter = make(BPF_PROG_TYPE_SOCKET_FILTER, zero_only, 6);
  KT_ASSERT_TRUE(t, !IS_ERR(filter));
  KT_EXPECT_TRUE(t, filter->cb_access);
  struct socket *sock = raw_socket(dev, ETH_P_IP);
  KT_ASSERT_TRUE(t, sock != nullptr);
  KT_EXPECT_EQ(t, sock_filter_install(filter, sock->sk), 0);
  deliver(dev, 60, 0xff, 0, 0x55);
  KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), 1u);
  sock_release(sock);

  const struct bpf_insn word[] = {I(LDX_W, 0, 1, 48), I(EXIT)};
  struct bpf_prog *pick = make(BPF_PROG_TYPE_SOCKET_FILTER, word, 2);
  KT_ASSERT_TRUE(t, !IS_ERR(pick));
  int fd = bpf_prog_open_fd(pick);
  KT_ASSERT_TRUE(t, fd >= 0);
  struct socket *s[2];
  for (struct socket *&m : s) {
    m = raw_socket(dev, ETH_P_IP);
    KT_ASSERT_TRUE(t, m != nullptr);
    u32 join = 78 | (u32)PKT_FANOUT_EBPF << 16;
    KT_EXPECT_EQ(t, setopt(m, 18, &join, 4), 0);
  }
  u32 ufd = (u32)fd;
  KT_EXPECT_EQ(t, setopt(s[0], 22, &ufd, 4), 0);
  __close_fd(current_task->files, (unsigned int)fd);
  deliver(dev, 60, 0xff, 0, 1);
  KT_EXPECT_EQ(t, skb_queue_len(&s[0]->sk->receive_queue), 1u);
  KT_EXPECT_EQ(t, skb_queue_len(&s[1]->sk->receive_queue), 0u);
  for (struct socket *m : s) sock_release(m);
  tst_destroy(dev);
}

const struct ktest_case packet_cases[] = {
    KTEST_CASE(t_tx_ring_vnet_header),
    KTEST_CASE(t_vnet_send_protocol),
    KTEST_CASE(t_fanout_max_members),
    KTEST_CASE(t_large_send),
    KTEST_CASE(t_ring_vnet_drop_keeps_slot),
    KTEST_CASE(t_ring_clamp_and_copy),
    KTEST_CASE(t_loopback_never_delivered),
    KTEST_CASE(t_device_goes_away),
    KTEST_CASE(t_derived_retire_timeout),
    KTEST_CASE(t_fanout_rollover),
    KTEST_CASE(t_program_scratch_cleared),
};
KTEST_SUITE(packet_sock, packet_cases);

} // namespace
