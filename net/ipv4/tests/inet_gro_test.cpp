// Receive coalescing through a polling instance of a test device: UDP
// datagrams of one flow to a socket that asked for coalescing merge into
// one packet until a shorter datagram, a header difference, the 64-datagram
// or the 64-KiB limit ends the train; TCP segments merge until a PSH or a
// header difference; the buckets' overflow and aging, a lone packet, a
// device without receive offload, held packets delivered when the poll
// completes, page-fragment frames, TCP behind an 802.1Q tag, the tunnel
// socket a datagram is offered to; a chain of whole datagrams translated
// after coalescing, over IPv4 and IPv6, split with the head's addresses and
// ports; UDP segmentation splitting a large datagram back into checksummed
// datagrams; and the nesting limit of receive callbacks.
#include "ipv4_fixture.h"
#include "net/checksum.h"
#include "net/etherdevice.h"
#include "net/gro.h"
#include "net/napi.h"
#include "net/skb_ext.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/err.h"
#include "nolvo/gfp.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/uio.h"

namespace {

using ipv4_test::ip;

constexpr __be32 LOCAL = ip(10, 1, 1, 1), PEER = ip(10, 1, 1, 2);
constexpr u16 GRO_PORT = 7300, PLAIN_PORT = 7301, TUNNEL_PORT = 7302;

__be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }
u16 host16(__be16 v) { return __builtin_bswap16(v); }

enum class sum { right, zero, wrong };

struct dgram {
  unsigned int payload = 1000;
  u16 sport = 5000;
  u16 dport = GRO_PORT;
  u8 tos = 0;
  u8 ttl = 64;
  sum check = sum::right;
  u32 hash = 1;
  u8 fill = 0;
};

int poll_nothing(struct napi_instance *, int) { return 0; }

// A received frame as a driver hands it to receive coalescing: the
// Ethernet header pulled, the data at the IPv4 header.
struct skbuff *frame(struct net_device *dev, const dgram &d) {
  unsigned int l4 = 8 + d.payload, len = 14 + 20 + l4;
  struct skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, len);
  if (dev->address) memcpy(p, dev->address, 6);
  else memset(p, 0, 6);
  const u8 peer[6] = {2, 0, 0, 0, 0, 2};
  memcpy(p + 6, peer, 6);
  p[12] = 0x08;
  p[13] = 0x00;
  skb->dev = dev;
  skb_reset_mac_header(skb);
  __skb_pull(skb, 14);
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb->data;
  memset(iph, 0, 20);
  iph->ver_ihl = 0x45;
  iph->tos = d.tos;
  iph->tot_len = be16((u16)(20 + l4));
  iph->frag_off = be16(IP_DF);
  iph->ttl = d.ttl;
  iph->protocol = IPPROTO_UDP_NUM;
  iph->saddr = PEER;
  iph->daddr = LOCAL;
  ip_send_check(iph);
  auto *uh = (struct udp_header *)(iph + 1);
  uh->source = be16(d.sport);
  uh->dest = be16(d.dport);
  uh->len = be16((u16)l4);
  uh->check = 0;
  u8 *data = (u8 *)(uh + 1);
  for (unsigned int i = 0; i < d.payload; i++) data[i] = (u8)(i * 7 + d.fill);
  __sum16 s = csum_tcpudp_magic(PEER, LOCAL, l4, IPPROTO_UDP_NUM, csum_partial(uh, (int)l4, 0));
  if (!s) s = (__sum16)0xffff;
  if (d.check == sum::right) uh->check = s;
  if (d.check == sum::wrong) uh->check = (__sum16)(s ^ 0x0101);
  skb->hash = d.hash;
  return skb;
}

struct seg {
  u32 seq;
  unsigned int payload = 1448;
  u8 flags = 0x10;  // ACK
  u8 tos = 0;
  u16 id = 0;
};

// A TCP segment from PEER:6000 to LOCAL:80 (bucket 5), ids counting up with the segments.
struct skbuff *tcp_frame(struct net_device *dev, const seg &g) {
  dgram shape;
  shape.payload = g.payload + 12;  // room: a TCP header is 12 bytes longer than a UDP one
  shape.tos = g.tos;
  shape.hash = 5;
  struct skbuff *skb = frame(dev, shape);
  if (!skb) return nullptr;
  auto *iph = (struct ipv4_header *)skb->data;
  iph->protocol = 6;
  iph->id = be16(g.id);
  ip_send_check(iph);
  auto *th = (struct tcp_header *)(iph + 1);
  memset(th, 0, sizeof(*th));
  th->source = be16(6000);
  th->dest = be16(80);
  th->seq = __builtin_bswap32(1000 + g.seq);
  th->ack_seq = __builtin_bswap32(77);
  th->doff_res = 5 << 4;
  th->flags = g.flags;
  th->window = be16(1000);
  u8 *data = (u8 *)(th + 1);
  for (unsigned int i = 0; i < g.payload; i++) data[i] = (u8)(g.seq + i);
  unsigned int l4 = 20 + g.payload;
  th->check = csum_tcpudp_magic(PEER, LOCAL, l4, 6, csum_partial(th, (int)l4, 0));
  return skb;
}

// A device with receive offload, a polling instance whose completed
// packets stay on its batch, and a UDP socket that asked for coalescing.
struct rig {
  struct net_device *dev = nullptr;
  struct napi_instance napi = {};
  struct socket *gro_sock = nullptr, *plain_sock = nullptr;
  int saved_batch = 0;

  bool up() {
    dev = ipv4_test::device_with_address(LOCAL, 24);
    if (!dev) return false;
    dev->features |= NETIF_F_GRO;
    netif_napi_add(dev, &napi, poll_nothing, 64);
    saved_batch = gro_normal_batch;
    gro_normal_batch = 1000;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &gro_sock)) return false;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &plain_sock)) return false;
    if (bind_to(gro_sock, GRO_PORT) || bind_to(plain_sock, PLAIN_PORT)) return false;
    int one = 1;
    struct sockopt_value v = {};
    v.kernel = &one;
    v.is_kernel = true;
    return udp_lib_setsockopt(gro_sock->sk, SOL_UDP_LEVEL, 104, v, sizeof(one), udp_push_pending_frames) == 0;
  }
  static int bind_to(struct socket *sock, u16 port) {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = LOCAL;
    sin.sin_port = be16(port);
    return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
  }
  int rx(const dgram &d) { return rx_skb(frame(dev, d)); }
  int rx(const seg &g) { return rx_skb(tcp_frame(dev, g)); }
  int rx_skb(struct skbuff *skb) {
    if (!skb) return -1;
    local_bh_disable();
    int r = napi_gro_receive(&napi, skb);
    local_bh_enable();
    return r;
  }
  // Takes the completed packets off the batch (at most max), oldest first.
  unsigned int take(struct skbuff **out, unsigned int max) {
    unsigned int n = 0;
    struct skbuff *skb, *tmp;
    list_for_each_entry_safe(skb, tmp, &napi.rx_batch, list_link) {
      list_del(&skb->list_link);
      skb->next = skb->prev = nullptr;
      if (n < max) out[n++] = skb;
      else kfree_skb(skb);
    }
    napi.rx_batch_count = 0;
    return n;
  }
  void drop_all() {
    struct skbuff *skb, *tmp;
    list_for_each_entry_safe(skb, tmp, &napi.rx_batch, list_link) {
      list_del(&skb->list_link);
      kfree_skb(skb);
    }
    napi.rx_batch_count = 0;
  }
  ~rig() {
    if (dev) {
      local_bh_disable();
      napi_gro_flush(&napi, false);
      local_bh_enable();
      drop_all();
      __netif_napi_del(&napi);
      gro_normal_batch = saved_batch;
    }
    if (gro_sock) sock_release(gro_sock);
    if (plain_sock) sock_release(plain_sock);
    if (dev) dev_test::tst_destroy(dev);
  }
};

void free_all(struct skbuff **skbs, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) kfree_skb(skbs[i]);
}

void flush(rig &r) {
  local_bh_disable();
  napi_gro_flush(&r.napi, false);
  local_bh_enable();
}

// 1000, 1000 and 600 bytes make one packet of three segments; the next 1000 starts another.
void t_short_datagram_ends_train(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  const unsigned int sizes[] = {1000, 1000, 600, 1000};
  // Linear heads join the held packet's chain: the buffers stay in use.
  const int results[] = {GRO_HELD, GRO_MERGED, GRO_MERGED, GRO_HELD};
  for (unsigned int i = 0; i < 4; i++) {
    dgram d;
    d.payload = sizes[i];
    d.fill = (u8)i;
    KT_EXPECT_EQ(t, r.rx(d), results[i]);
  }
  // The short datagram completed its packet at once; the fourth is still held.
  struct skbuff *got[4];
  KT_EXPECT_EQ(t, r.take(got, 4), 1u);
  flush(r);
  KT_EXPECT_EQ(t, r.take(got + 1, 3), 1u);
  struct skbuff *big = got[0], *lone = got[1];
  KT_EXPECT_EQ(t, big->len, 20u + 8 + 2600);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(big)->gso_size, 1000u);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(big)->gso_segs, 3u);
  KT_EXPECT_TRUE(t, (skb_shinfo(big)->gso_type & SKB_GSO_UDP_L4) != 0);
  auto *iph = (const struct ipv4_header *)big->data;
  KT_EXPECT_EQ(t, (u32)host16(iph->tot_len), 20u + 8 + 2600);
  KT_EXPECT_EQ(t, (u32)ip_header_sum(iph, 5), 0u);
  auto *uh = (const struct udp_header *)(big->data + 20);
  KT_EXPECT_EQ(t, (u32)host16(uh->len), 8u + 2600);
  KT_EXPECT_EQ(t, big->ip_summed, CHECKSUM_PARTIAL);
  // The payload bytes follow each other in datagram order.
  u8 b[3];
  KT_ASSERT_EQ(t, skb_copy_bits(big, 28 + 999, b, 2), 0);
  KT_EXPECT_EQ(t, b[0], (u8)(999 * 7 + 0));
  KT_EXPECT_EQ(t, b[1], (u8)(0 * 7 + 1));
  KT_ASSERT_EQ(t, skb_copy_bits(big, 28 + 2000, b, 1), 0);
  KT_EXPECT_EQ(t, b[0], (u8)2);
  // A lone packet goes out as it came.
  KT_EXPECT_EQ(t, lone->len, 20u + 8 + 1000);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(lone)->gso_size, 0u);
  free_all(got, 2);
}

// What a second datagram of the flow differs in decides whether it merges.
void t_flush_rules(struct ktest *t) {
  const struct {
    const char *what;
    dgram second;
    unsigned int packets;  // packets the two datagrams leave as
  } rows[] = {
      {"same flow", {}, 1},
      {"different TOS", {1000, 5000, GRO_PORT, 0x10}, 2},
      {"different TTL", {1000, 5000, GRO_PORT, 0, 63}, 2},
      {"other source port", {1000, 5001}, 2},
      {"zero checksum", {1000, 5000, GRO_PORT, 0, 64, sum::zero}, 2},
      {"bad checksum", {1000, 5000, GRO_PORT, 0, 64, sum::wrong}, 2},
      {"longer datagram", {1200}, 2},
      {"socket did not ask", {1000, 5000, PLAIN_PORT}, 2},
  };
  for (auto &row : rows) {
    int failures = t->failures;
    rig r;
    KT_ASSERT_TRUE(t, r.up());
    dgram first;
    first.dport = row.second.dport;
    KT_EXPECT_TRUE(t, r.rx(first) >= 0);
    KT_EXPECT_TRUE(t, r.rx(row.second) >= 0);
    flush(r);
    struct skbuff *got[4];
    unsigned int n = r.take(got, 4);
    KT_EXPECT_EQ(t, n, row.packets);
    unsigned int segs = 0;
    for (unsigned int i = 0; i < n; i++) segs += skb_shinfo(got[i])->gso_segs ? skb_shinfo(got[i])->gso_segs : 1;
    KT_EXPECT_EQ(t, segs, 2u);
    free_all(got, n);
    if (t->failures != failures) ktest_note("the case above: %s", row.what);
  }
}

// Trains end at 64 datagrams, and before a packet would reach 64 KiB.
void t_train_limits(struct ktest *t) {
  const struct {
    unsigned int payload, count;
    unsigned int first_segs;
  } rows[] = {
      {100, 70, 64},
      {1400, 50, 46},  // 28 + 46 x 1400 = 64428; one more would pass 65535
  };
  for (auto &row : rows) {
    rig r;
    KT_ASSERT_TRUE(t, r.up());
    for (unsigned int i = 0; i < row.count; i++) {
      dgram d;
      d.payload = row.payload;
      r.rx(d);
    }
    flush(r);
    struct skbuff *got[4];
    unsigned int n = r.take(got, 4);
    KT_ASSERT_EQ(t, n, 2u);
    KT_EXPECT_EQ(t, (u32)skb_shinfo(got[0])->gso_segs, row.first_segs);
    KT_EXPECT_EQ(t, got[0]->len, 28 + row.first_segs * row.payload);
    KT_EXPECT_TRUE(t, got[0]->len < 65536u);
    u32 rest = row.count - row.first_segs;
    KT_EXPECT_EQ(t, skb_shinfo(got[1])->gso_segs ? (u32)skb_shinfo(got[1])->gso_segs : 1u, rest);
    free_all(got, n);
  }
}

// A ninth flow in one bucket pushes out the oldest held packet; the bucket still counts 8.
void t_bucket_overflow(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  for (u16 i = 0; i < 9; i++) {
    dgram d;
    d.sport = (u16)(6000 + i);
    d.hash = 3 + 8u * i;  // bucket 3, nine hashes
    KT_EXPECT_EQ(t, r.rx(d), GRO_HELD);
  }
  KT_EXPECT_EQ(t, r.napi.gro_buckets[3].count, 8u);
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 1ul << 3);
  struct skbuff *got[10];
  KT_ASSERT_EQ(t, r.take(got, 10), 1u);
  KT_EXPECT_EQ(t, (u32)host16(((const struct udp_header *)(got[0]->data + 20))->source), 6000u);
  free_all(got, 1);
  flush(r);
  KT_EXPECT_EQ(t, r.take(got, 10), 8u);
  free_all(got, 8);
  KT_EXPECT_EQ(t, r.napi.gro_buckets[3].count, 0u);
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 0ul);
}

// Flushing only old packets keeps those held during the current tick.
void t_flush_only_old(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  dgram a, b;
  b.sport = 5001;
  b.hash = 2;
  KT_EXPECT_EQ(t, r.rx(a), GRO_HELD);
  KT_EXPECT_EQ(t, r.rx(b), GRO_HELD);
  // The first one was held a tick ago, the second in this tick.
  struct skbuff *old = list_first_entry(&r.napi.gro_buckets[1].list, struct skbuff, list_link);
  struct skbuff *now_held = list_first_entry(&r.napi.gro_buckets[2].list, struct skbuff, list_link);
  local_bh_disable();
  unsigned long now = jiffies;
  gro_cb_of(old)->held_since = (u32)now - 1;
  gro_cb_of(now_held)->held_since = (u32)now;
  napi_gro_flush(&r.napi, true);
  bool same_tick = jiffies == now;
  local_bh_enable();
  struct skbuff *got[4];
  unsigned int n = r.take(got, 4);
  if (same_tick) {
    KT_EXPECT_EQ(t, n, 1u);
    KT_EXPECT_TRUE(t, n == 1 && got[0] == old);
    KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 1ul << 2);
  }
  free_all(got, n);
  flush(r);
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 0ul);
  r.drop_all();
}

// Without receive offload every frame is delivered unmerged, in batches.
void t_device_without_gro(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  r.dev->features &= ~NETIF_F_GRO;
  for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, r.rx(dgram{}), GRO_NORMAL);
  KT_EXPECT_EQ(t, r.napi.rx_batch_count, 5);
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 0ul);
  r.drop_all();
  // At the batch size the batch goes up the stack (to the coalescing socket).
  gro_normal_batch = 4;
  for (int i = 0; i < 4; i++) r.rx(dgram{});
  KT_EXPECT_EQ(t, r.napi.rx_batch_count, 0);
  KT_EXPECT_TRUE(t, list_empty(&r.napi.rx_batch));
  gro_normal_batch = 1000;
  char buf[1100];
  int got = 0;
  for (int i = 0; i < 6; i++) {
    struct sock_msg msg = {};
    struct kvec vec = {buf, sizeof(buf)};
    if (kernel_recvmsg(r.gro_sock, &msg, &vec, 1, sizeof(buf), 0x40) == 1000) got++;
  }
  KT_EXPECT_EQ(t, got, 4);
}

// A coalesced packet reaches the coalescing socket whole with its segment
// size; a socket that did not ask reads the datagrams one by one.
void t_delivery_to_sockets(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  for (int i = 0; i < 3; i++) r.rx(dgram{});
  flush(r);
  local_bh_disable();
  napi_deliver_rx_batch(&r.napi);
  local_bh_enable();
  static char buf[4000];
  char control[64] = {};
  struct sock_msg msg = {};
  msg.control = control;
  msg.controllen = sizeof(control);
  struct kvec vec = {buf, sizeof(buf)};
  KT_EXPECT_EQ(t, kernel_recvmsg(r.gro_sock, &msg, &vec, 1, sizeof(buf), 0x40), 3000);
  struct {
    size_t len;
    int level, type;
    int value;
  } cm;
  memcpy(&cm, control, sizeof(cm));
  KT_EXPECT_EQ(t, cm.level, SOL_UDP_LEVEL);
  KT_EXPECT_EQ(t, cm.type, UDP_GRO_CMSG);
  KT_EXPECT_EQ(t, cm.value, 1000);

  // The socket turns coalescing off: what was coalesced for it is split again.
  for (int i = 0; i < 3; i++) r.rx(dgram{});
  flush(r);
  int zero = 0;
  struct sockopt_value v = {};
  v.kernel = &zero;
  v.is_kernel = true;
  KT_EXPECT_EQ(t, udp_lib_setsockopt(r.gro_sock->sk, SOL_UDP_LEVEL, 104, v, sizeof(zero), udp_push_pending_frames), 0);
  local_bh_disable();
  napi_deliver_rx_batch(&r.napi);
  local_bh_enable();
  int reads[4];
  for (int &n : reads) {
    struct sock_msg m = {};
    struct kvec iv = {buf, sizeof(buf)};
    n = kernel_recvmsg(r.gro_sock, &m, &iv, 1, sizeof(buf), 0x40);
  }
  KT_EXPECT_EQ(t, reads[0], 1000);
  KT_EXPECT_EQ(t, reads[1], 1000);
  KT_EXPECT_EQ(t, reads[2], 1000);
  KT_EXPECT_EQ(t, reads[3], -11);
  KT_EXPECT_EQ(t, (u8)buf[5], (u8)(5 * 7));
}

// TCP segments of one flow merge; a PSH is merged and sends the packet up at
// once; a different TOS or a gap in the sequence starts another packet.
void t_tcp_flush_rules(struct ktest *t) {
  const struct {
    const char *what;
    seg second;
    unsigned int at_once;  // packets completed by the second segment itself
    unsigned int packets;  // packets after the flush
    unsigned int first_segs;
  } rows[] = {
      {"same flow", {1448, 1448, 0x10, 0, 1}, 0, 1, 2},
      {"PSH", {1448, 1448, 0x18, 0, 1}, 1, 1, 2},
      {"different TOS", {1448, 1448, 0x10, 0x10, 1}, 1, 2, 1},
      {"sequence gap", {2000, 1448, 0x10, 0, 1}, 1, 2, 1},
      {"longer segment", {1448, 1460, 0x10, 0, 1}, 1, 2, 1},
  };
  for (auto &row : rows) {
    int failures = t->failures;
    rig r;
    KT_ASSERT_TRUE(t, r.up());
    seg first = {0};
    KT_EXPECT_EQ(t, r.rx(first), GRO_HELD);
    KT_EXPECT_TRUE(t, r.rx(row.second) >= 0);
    KT_EXPECT_EQ(t, (unsigned int)r.napi.rx_batch_count != 0 ? 1u : 0u, row.at_once);
    flush(r);
    struct skbuff *got[4];
    unsigned int n = r.take(got, 4);
    KT_EXPECT_EQ(t, n, row.packets);
    if (n) {
      u32 segs = skb_shinfo(got[0])->gso_segs ? skb_shinfo(got[0])->gso_segs : 1;
      KT_EXPECT_EQ(t, segs, row.first_segs);
      if (row.first_segs == 2) {
        auto *iph = (const struct ipv4_header *)got[0]->data;
        KT_EXPECT_EQ(t, (u32)host16(iph->tot_len), got[0]->len);
        KT_EXPECT_EQ(t, (u32)ip_header_sum(iph, 5), 0u);
        KT_EXPECT_EQ(t, (u32)skb_shinfo(got[0])->gso_size, 1448u);
        KT_EXPECT_TRUE(t, (skb_shinfo(got[0])->gso_type & SKB_GSO_TCPV4) != 0);
      }
    }
    free_all(got, n);
    if (t->failures != failures) ktest_note("the case above: %s", row.what);
  }
}

// The segment g inside an IPv4-in-IPv4 packet from PEER to LOCAL (outer id 0, DF).
struct skbuff *ipip_frame(struct net_device *dev, const seg &g) {
  struct skbuff *inner = tcp_frame(dev, g);
  if (!inner) return nullptr;
  unsigned int ilen = inner->len, len = 14 + 20 + ilen;
  struct skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
  if (skb) {
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, len);
    memcpy(p, skb_mac_header(inner), 14);
    skb->dev = dev;
    skb_reset_mac_header(skb);
    __skb_pull(skb, 14);
    skb->protocol = eth_proto(ETH_P_IP);
    skb_reset_network_header(skb);
    auto *outer = (struct ipv4_header *)skb->data;
    memset(outer, 0, 20);
    outer->ver_ihl = 0x45;
    outer->tot_len = be16((u16)(20 + ilen));
    outer->frag_off = be16(IP_DF);
    outer->ttl = 64;
    outer->protocol = 4;
    outer->saddr = PEER;
    outer->daddr = LOCAL;
    ip_send_check(outer);
    memcpy(outer + 1, inner->data, ilen);
    skb->hash = 5;
    skb->iif = dev->ifindex;
  }
  kfree_skb(inner);
  return skb;
}

// Two segments of one TCP flow inside IPv4-in-IPv4 packets of one outer
// flow aggregate into one packet marked as IPv4-in-IPv4 segmentation.
void t_ipip_aggregation(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  seg first = {0}, second = {1448, 1448, 0x10, 0, 1};
  KT_EXPECT_EQ(t, r.rx_skb(ipip_frame(r.dev, first)), GRO_HELD);
  KT_EXPECT_TRUE(t, r.rx_skb(ipip_frame(r.dev, second)) >= 0);
  flush(r);
  struct skbuff *got[4];
  unsigned int n = r.take(got, 4);
  KT_EXPECT_EQ(t, n, 1u);
  if (n) {
    KT_EXPECT_EQ(t, (u32)skb_shinfo(got[0])->gso_segs, 2u);
    KT_EXPECT_TRUE(t, (skb_shinfo(got[0])->gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_TCPV4)) ==
                          (SKB_GSO_IPXIP4 | SKB_GSO_TCPV4));
    KT_EXPECT_TRUE(t, got[0]->encapsulated);
    auto *outer = (const struct ipv4_header *)got[0]->data;
    KT_EXPECT_EQ(t, (u32)host16(outer->tot_len), got[0]->len);
    KT_EXPECT_EQ(t, (u32)host16(((const struct ipv4_header *)(outer + 1))->tot_len), got[0]->len - 20);
  }
  free_all(got, n);
}

// The segment g behind an 802.1Q tag that is still in the data (tag
// control tci), as from a device that does not strip tags.
struct skbuff *tagged_tcp_frame(struct net_device *dev, const seg &g, u16 tci) {
  struct skbuff *inner = tcp_frame(dev, g);
  if (!inner) return nullptr;
  unsigned int ilen = inner->len, len = 14 + 4 + ilen;
  struct skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
  if (skb) {
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, len);
    memcpy(p, skb_mac_header(inner), 12);
    const u8 tag[6] = {0x81, 0x00, (u8)(tci >> 8), (u8)tci, 0x08, 0x00};
    memcpy(p + 12, tag, sizeof(tag));
    memcpy(p + 18, inner->data, ilen);
    skb->dev = dev;
    skb_reset_mac_header(skb);
    __skb_pull(skb, 14);
    skb->protocol = eth_proto(ETH_P_8021Q);
    skb_reset_network_header(skb);
    skb->hash = 5;
    skb->iif = dev->ifindex;
  }
  kfree_skb(inner);
  return skb;
}

// Segments of one TCP flow behind one 802.1Q tag aggregate; behind another
// tag they are another flow.
void t_vlan_aggregation(struct ktest *t) {
  const struct {
    u16 second_tci;
    unsigned int packets, first_segs;
  } rows[] = {{5, 1, 2}, {6, 2, 1}};
  for (auto &row : rows) {
    rig r;
    KT_ASSERT_TRUE(t, r.up());
    seg first = {0}, second = {1448, 1448, 0x10, 0, 1};
    KT_EXPECT_EQ(t, r.rx_skb(tagged_tcp_frame(r.dev, first, 5)), GRO_HELD);
    KT_EXPECT_TRUE(t, r.rx_skb(tagged_tcp_frame(r.dev, second, row.second_tci)) >= 0);
    flush(r);
    struct skbuff *got[4];
    unsigned int n = r.take(got, 4);
    KT_EXPECT_EQ(t, n, row.packets);
    if (n) {
      u32 segs = skb_shinfo(got[0])->gso_segs ? skb_shinfo(got[0])->gso_segs : 1;
      KT_EXPECT_EQ(t, segs, row.first_segs);
    }
    free_all(got, n);
  }
}

// Completing the poll finishes every held packet and hands the batch up.
void t_poll_end_delivers(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  for (int i = 0; i < 3; i++) r.rx(dgram{});
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 1ul << 1);
  r.dev->gro_flush_timeout = 0;
  r.dev->napi_defer_hard_irqs = 0;
  napi_enable(&r.napi);
  KT_ASSERT_TRUE(t, napi_schedule_prep(&r.napi));
  local_bh_disable();
  napi_complete_done(&r.napi, 3);
  local_bh_enable();
  KT_EXPECT_EQ(t, r.napi.gro_bucket_mask, 0ul);
  KT_EXPECT_TRUE(t, list_empty(&r.napi.rx_batch));
  static char buf[4000];
  struct sock_msg msg = {};
  struct kvec vec = {buf, sizeof(buf)};
  KT_EXPECT_EQ(t, kernel_recvmsg(r.gro_sock, &msg, &vec, 1, sizeof(buf), 0x40), 3000);
  napi_disable(&r.napi);
}

// A frame the driver gives as a page fragment with napi_get_frags' buffer.
struct skbuff *frags_frame(rig &r, const dgram &d, unsigned int cut = 0) {
  struct skbuff *tmpl = frame(r.dev, d);
  struct skbuff *skb = napi_get_frags(&r.napi);
  struct page *page = alloc_page(GFP_KERNEL);
  if (!tmpl || !skb || !page) return nullptr;
  unsigned int len = tmpl->len + 14 - cut;
  memcpy(page_address(page), skb_mac_header(tmpl), len);
  kfree_skb(tmpl);
  skb_fill_frag(skb, 0, page, 0, len);
  skb_shinfo(skb)->nr_frags = 1;
  skb->len += len;
  skb->paged_len += len;
  skb->true_size += 4096;
  skb->dev = r.dev;
  skb->hash = d.hash;
  return skb;
}

// Page-fragment frames merge without copying their payload, and the
// buffer is kept for the next frame; a fragment too short for an Ethernet
// header is dropped and its buffer recycled.
void t_fragment_frames(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  KT_ASSERT_TRUE(t, frags_frame(r, dgram{}) != nullptr);
  local_bh_disable();
  int first = napi_gro_frags(&r.napi);
  local_bh_enable();
  KT_EXPECT_EQ(t, first, GRO_HELD);
  KT_EXPECT_TRUE(t, r.napi.frag_skb == nullptr);
  KT_ASSERT_TRUE(t, frags_frame(r, dgram{}) != nullptr);
  local_bh_disable();
  int second = napi_gro_frags(&r.napi);
  local_bh_enable();
  KT_EXPECT_EQ(t, second, GRO_MERGED_FREE);
  struct skbuff *kept = r.napi.frag_skb;
  KT_EXPECT_TRUE(t, kept != nullptr);
  if (kept) {
    KT_EXPECT_EQ(t, kept->len, 0u);
    KT_EXPECT_EQ(t, (u32)skb_shinfo(kept)->nr_frags, 0u);
  }
  flush(r);
  struct skbuff *got[2];
  KT_ASSERT_EQ(t, r.take(got, 2), 1u);
  KT_EXPECT_EQ(t, got[0]->len, 28u + 2000);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(got[0])->gso_segs, 2u);
  KT_EXPECT_EQ(t, got[0]->protocol, eth_proto(ETH_P_IP));
  u8 b;
  KT_ASSERT_EQ(t, skb_copy_bits(got[0], 28 + 1000 + 3, &b, 1), 0);
  KT_EXPECT_EQ(t, b, (u8)21);
  free_all(got, 1);
  // Ten bytes: no room for the link header. Its buffer carries a stale
  // extension pointer with no extension active: recycling leaves it alone.
  struct skbuff *tiny = frags_frame(r, dgram{}, 14 + 20 + 8 + 1000 - 10);
  KT_ASSERT_TRUE(t, tiny != nullptr);
  struct skb_ext_block stale = {};
  refcount_set(&stale.refs, 1);
  tiny->ext_active = 0;
  tiny->ext = &stale;
  local_bh_disable();
  int dropped = napi_gro_frags(&r.napi);
  local_bh_enable();
  KT_EXPECT_EQ(t, dropped, GRO_DROP);
  KT_EXPECT_TRUE(t, r.napi.frag_skb == tiny);
  KT_EXPECT_EQ(t, tiny->len, 0u);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(tiny)->nr_frags, 0u);
  KT_EXPECT_TRUE(t, tiny->ext == nullptr);
  KT_EXPECT_EQ(t, refcount_read(&stale.refs), 1u);
}

// A tunnel's hooks on its UDP socket, counting what they are offered; the
// receive hook merges what follows the UDP header into the held packet of
// the flow, or holds the packet as the first.
struct {
  unsigned int receives, completes;
} tunnel;
struct skbuff *tunnel_receive(struct sock *, struct list_head *head, struct skbuff *skb) {
  tunnel.receives++;
  struct skbuff *p;
  list_for_each_entry(p, head, list_link) {
    if (!gro_cb_of(p)->maybe_same_flow) continue;
    if (skb_gro_merge(p, skb)) gro_cb_of(skb)->no_merge = 1;
    break;
  }
  return nullptr;
}
int tunnel_complete(struct sock *, struct skbuff *, int) {
  tunnel.completes++;
  return 0;
}

// Coalescing finds the tunnel socket by the packet's input interface, which
// a frame straight from a driver does not have yet: a socket bound to the
// device is offered only a packet that has its input index (one coming
// back after decapsulation), and the frame goes up as it is.  A
// page-fragment frame's addresses are read in its fragment, and its
// record's stale IP control block does not make it an L3 slave's packet.
void t_tunnel_socket_lookup(struct ktest *t) {
  const struct {
    const char *what;
    bool bound, has_iif, fragment;
    bool offered;
  } rows[] = {
      {"unbound socket, driver frame", false, false, false, true},
      {"socket bound to the device, driver frame", true, false, false, false},
      {"socket bound to the device, packet with its input index", true, true, false, true},
      {"unbound socket, page-fragment frames marked L3 slave", false, false, true, true},
  };
  udp_encap_enable();
  for (auto &row : rows) {
    int failures = t->failures;
    rig r;
    KT_ASSERT_TRUE(t, r.up());
    struct socket *tun = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &tun), 0);
    if (row.bound) tun->sk->common.bound_ifindex = r.dev->ifindex;
    KT_EXPECT_EQ(t, rig::bind_to(tun, TUNNEL_PORT), 0);
    udp_sk(tun->sk)->gro_receive_hook = tunnel_receive;
    udp_sk(tun->sk)->gro_complete_hook = tunnel_complete;
    tunnel = {};
    dgram d;
    d.dport = TUNNEL_PORT;
    int ret[2] = {-1, -1};
    for (int &res : ret) {
      if (row.fragment) {
        struct skbuff *skb = frags_frame(r, d);
        if (!skb) continue;
        IPCB(skb)->cb_flags = IPCB_L3_SLAVE;
        local_bh_disable();
        res = napi_gro_frags(&r.napi);
        local_bh_enable();
      } else {
        struct skbuff *skb = frame(r.dev, d);
        if (skb && row.has_iif) skb->iif = r.dev->ifindex;
        res = r.rx_skb(skb);
      }
    }
    KT_EXPECT_EQ(t, ret[0], row.offered ? GRO_HELD : GRO_NORMAL);
    if (row.offered)
      KT_EXPECT_TRUE(t, ret[1] == GRO_MERGED || ret[1] == GRO_MERGED_FREE);
    else
      KT_EXPECT_EQ(t, ret[1], GRO_NORMAL);
    flush(r);
    // The held packet is completed through the same lookup.
    KT_EXPECT_EQ(t, tunnel.receives, row.offered ? 2u : 0u);
    KT_EXPECT_EQ(t, tunnel.completes, row.offered ? 1u : 0u);
    struct skbuff *got[3];
    unsigned int n = r.take(got, 3);
    KT_EXPECT_EQ(t, n, row.offered ? 1u : 2u);
    if (n && row.offered) KT_EXPECT_TRUE(t, (skb_shinfo(got[0])->gso_type & SKB_GSO_UDP_TUNNEL_CSUM) != 0);
    free_all(got, n);
    sock_release(tun);
    if (t->failures != failures) ktest_note("the case above: %s", row.what);
  }
}

// The new checksum field after a 16- or 32-bit word changed from `from` to `to`.
__sum16 sum_replace(__sum16 check, u32 from, u32 to) {
  __wsum w = (u16)~check;
  w = csum_add(csum_add(w, ~from), to);
  return csum_fold(w);
}

// A device that chains whole datagrams coalesces for a socket that did not
// ask; translated and forwarded afterwards (only the head's header, as
// address translation and the forwarding step do), splitting along the
// chain gives every datagram the new addresses and time to live back with
// checksums that hold.
void t_chained_datagrams_translated(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  r.dev->features |= NETIF_F_GRO_FRAGLIST;
  for (int i = 0; i < 3; i++) {
    dgram d;
    d.dport = PLAIN_PORT;
    d.fill = (u8)(i * 50);
    KT_EXPECT_TRUE(t, r.rx(d) >= 0);
  }
  flush(r);
  struct skbuff *got[2];
  KT_ASSERT_EQ(t, r.take(got, 2), 1u);
  struct skbuff *pkt = got[0];
  KT_EXPECT_TRUE(t, (skb_shinfo(pkt)->gso_type & SKB_GSO_FRAGLIST) != 0);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(pkt)->gso_segs, 3u);
  KT_EXPECT_TRUE(t, skb_has_chain(pkt));
  // Destination translation of the head.
  constexpr __be32 NEW_DST = ip(10, 9, 9, 9);
  auto *iph = (struct ipv4_header *)pkt->data;
  auto *uh = (struct udp_header *)(pkt->data + 20);
  uh->check = sum_replace(uh->check, iph->daddr & 0xffff, NEW_DST & 0xffff);
  uh->check = sum_replace(uh->check, iph->daddr >> 16, NEW_DST >> 16);
  uh->check = sum_replace(uh->check, uh->dest, be16(9999));
  iph->daddr = NEW_DST;
  uh->dest = be16(9999);
  iph->ttl--;  // forwarded: only the head's time to live is lowered
  ip_send_check(iph);
  __skb_push(pkt, 14);
  struct skbuff *segs = __skb_gso_segment(pkt, NETIF_F_SG | NETIF_F_FRAGLIST, false);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  unsigned int n = 0;
  for (struct skbuff *s = segs; s; s = s->next, n++) {
    const struct ipv4_header *h = ip_hdr(s);
    const struct udp_header *u = udp_hdr(s);
    KT_EXPECT_EQ(t, h->daddr, NEW_DST);
    KT_EXPECT_EQ(t, (u32)h->ttl, 63u);
    KT_EXPECT_EQ(t, (u32)host16(u->dest), 9999u);
    KT_EXPECT_EQ(t, (u32)host16(u->len), 1008u);
    KT_EXPECT_EQ(t, (u32)ip_header_sum(h, 5), 0u);
    int off = (int)((const u8 *)u - s->data);
    __wsum c = skb_checksum(s, off, 1008, 0);
    KT_EXPECT_EQ(t, (u32)csum_tcpudp_magic(h->saddr, h->daddr, 1008, IPPROTO_UDP_NUM, c), 0u);
    u8 first;
    KT_ASSERT_EQ(t, skb_copy_bits(s, off + 8, &first, 1), 0);
    KT_EXPECT_EQ(t, first, (u8)(n * 50));
  }
  KT_EXPECT_EQ(t, n, 3u);
  kfree_skb_list(segs);
  kfree_skb(pkt);
}

const u8 PEER6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 LOCAL6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The IPv6 form of frame(): a UDP datagram from PEER6 to LOCAL6, data at the IPv6 header.
struct skbuff *frame6(struct net_device *dev, const dgram &d) {
  unsigned int l4 = 8 + d.payload, len = 14 + 40 + l4;
  struct skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, len);
  if (dev->address) memcpy(p, dev->address, 6);
  else memset(p, 0, 6);
  const u8 peer[6] = {2, 0, 0, 0, 0, 2};
  memcpy(p + 6, peer, 6);
  p[12] = 0x86;
  p[13] = 0xdd;
  skb->dev = dev;
  skb_reset_mac_header(skb);
  __skb_pull(skb, 14);
  skb->protocol = eth_proto(ETH_P_IPV6);
  skb_reset_network_header(skb);
  u8 *ip6 = skb->data;
  memset(ip6, 0, 40);
  ip6[0] = 0x60;
  ip6[4] = (u8)(l4 >> 8);
  ip6[5] = (u8)l4;
  ip6[6] = IPPROTO_UDP_NUM;
  ip6[7] = 64;
  memcpy(ip6 + 8, PEER6, 16);
  memcpy(ip6 + 24, LOCAL6, 16);
  auto *uh = (struct udp_header *)(ip6 + 40);
  uh->source = be16(d.sport);
  uh->dest = be16(d.dport);
  uh->len = be16((u16)l4);
  uh->check = 0;
  u8 *data = (u8 *)(uh + 1);
  for (unsigned int i = 0; i < d.payload; i++) data[i] = (u8)(i * 7 + d.fill);
  __sum16 s = csum_ipv6_magic(PEER6, LOCAL6, l4, IPPROTO_UDP_NUM, csum_partial(uh, (int)l4, 0));
  uh->check = s ? s : (__sum16)0xffff;
  skb->hash = d.hash;
  return skb;
}

// The same over IPv6, where no header checksum changes: the chain's later
// datagrams take the head's translated destination and port, and their UDP
// checksums hold over the new pseudo-header.
void t_chained_datagrams6_translated(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r.up());
  r.dev->features |= NETIF_F_GRO_FRAGLIST;
  for (int i = 0; i < 3; i++) {
    dgram d;
    d.dport = PLAIN_PORT;
    d.fill = (u8)(i * 50);
    KT_EXPECT_TRUE(t, r.rx_skb(frame6(r.dev, d)) >= 0);
  }
  flush(r);
  struct skbuff *got[2];
  KT_ASSERT_EQ(t, r.take(got, 2), 1u);
  struct skbuff *pkt = got[0];
  KT_EXPECT_TRUE(t, (skb_shinfo(pkt)->gso_type & SKB_GSO_FRAGLIST) != 0);
  KT_EXPECT_EQ(t, (u32)skb_shinfo(pkt)->gso_segs, 3u);
  // Destination translation of the head: 2001:db8::1 port 7301 becomes 2001:db8::9 port 9999.
  u8 *ip6 = skb_network_header(pkt);
  auto *uh = (struct udp_header *)(ip6 + 40);
  __be16 old_word, new_word = be16(9);
  memcpy(&old_word, ip6 + 38, 2);
  uh->check = sum_replace(uh->check, old_word, new_word);
  uh->check = sum_replace(uh->check, uh->dest, be16(9999));
  memcpy(ip6 + 38, &new_word, 2);
  uh->dest = be16(9999);
  ip6[7]--;  // forwarded: only the head's hop limit is lowered
  u8 new_dst[16];
  memcpy(new_dst, ip6 + 24, 16);
  __skb_push(pkt, (unsigned int)(pkt->data - skb_mac_header(pkt)));
  struct skbuff *segs = __skb_gso_segment(pkt, NETIF_F_SG | NETIF_F_FRAGLIST, false);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  unsigned int n = 0;
  for (struct skbuff *s = segs; s; s = s->next, n++) {
    const u8 *h = skb_network_header(s);
    const struct udp_header *u = udp_hdr(s);
    KT_EXPECT_EQ(t, memcmp(h + 24, new_dst, 16), 0);
    KT_EXPECT_EQ(t, (u32)h[7], 63u);
    KT_EXPECT_EQ(t, (u32)host16(u->dest), 9999u);
    KT_EXPECT_EQ(t, (u32)host16(u->len), 1008u);
    int off = (int)((const u8 *)u - s->data);
    __wsum c = skb_checksum(s, off, 1008, 0);
    KT_EXPECT_EQ(t, (u32)csum_ipv6_magic(h + 8, h + 24, 1008, IPPROTO_UDP_NUM, c), 0u);
    u8 first;
    KT_ASSERT_EQ(t, skb_copy_bits(s, off + 8, &first, 1), 0);
    KT_EXPECT_EQ(t, first, (u8)(n * 50));
  }
  KT_EXPECT_EQ(t, n, 3u);
  kfree_skb_list(segs);
  kfree_skb(pkt);
}

// A large datagram split by UDP segmentation: n segments of S bytes (the
// last possibly short), each with its own length and a valid checksum.
void t_segmentation(struct ktest *t) {
  const struct {
    unsigned int mss, payload;
  } rows[] = {{1000, 4000}, {100, 6400}, {1000, 2600}, {1472, 1473}};
  struct net_device *dev = ipv4_test::device_with_address(LOCAL, 24);
  KT_ASSERT_TRUE(t, dev != nullptr);
  for (auto &row : rows) {
    int failures = t->failures;
    dgram d;
    d.payload = row.payload;
    struct skbuff *skb = frame(dev, d);
    KT_ASSERT_TRUE(t, skb != nullptr);
    // As the send path leaves it: the field holds the pseudo-header sum, hardware to finish.
    auto *uh = (struct udp_header *)(skb->data + 20);
    uh->check = (__sum16)~csum_tcpudp_magic(PEER, LOCAL, 8 + row.payload, IPPROTO_UDP_NUM, 0);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = (u16)((u8 *)uh - skb->head);
    skb->csum_field_off = 6;
    skb_set_transport_header(skb, 20);
    skb_shinfo(skb)->gso_size = (u16)row.mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    skb_shinfo(skb)->gso_segs = (u16)((row.payload + row.mss - 1) / row.mss);
    __skb_push(skb, 14);
    skb_reset_mac_header(skb);
    skb->link_hdr_len = 14;
    struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, false);
    KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
    unsigned int n = 0, bytes = 0;
    for (struct skbuff *s = segs; s; s = s->next, n++) {
      const struct ipv4_header *iph = ip_hdr(s);
      const struct udp_header *suh = udp_hdr(s);
      unsigned int ulen = host16(suh->len);
      unsigned int want = row.payload - bytes < row.mss ? row.payload - bytes : row.mss;
      KT_EXPECT_EQ(t, ulen, 8 + want);
      KT_EXPECT_EQ(t, (u32)host16(iph->tot_len), 20 + 8 + want);
      KT_EXPECT_EQ(t, (u32)ip_header_sum(iph, 5), 0u);
      int off = (int)((const u8 *)suh - s->data);
      __wsum c = skb_checksum(s, off, (int)ulen, 0);
      KT_EXPECT_EQ(t, (u32)csum_tcpudp_magic(iph->saddr, iph->daddr, ulen, IPPROTO_UDP_NUM, c), 0u);
      u8 first;
      KT_ASSERT_EQ(t, skb_copy_bits(s, off + 8, &first, 1), 0);
      KT_EXPECT_EQ(t, first, (u8)(bytes * 7));
      bytes += want;
    }
    KT_EXPECT_EQ(t, n, (row.payload + row.mss - 1) / row.mss);
    KT_EXPECT_EQ(t, bytes, row.payload);
    kfree_skb_list(segs);
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("the case above: %u x %u", row.payload, row.mss);
  }
  // Not larger than one segment: nothing to split.
  dgram d;
  d.payload = 1000;
  struct skbuff *skb = frame(dev, d);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_set_transport_header(skb, 20);
  skb_shinfo(skb)->gso_size = 1000;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  __skb_pull(skb, 20);
  KT_EXPECT_EQ(t, PTR_ERR(udp4_segment(skb, NETIF_F_SG)), (long)-EINVAL);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  KT_EXPECT_EQ(t, PTR_ERR(udp4_segment(skb, NETIF_F_SG)), (long)-EINVAL);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// A UDP tunnel packet (outer IPv4/UDP without checksum around an Ethernet
// frame with a large UDP datagram) splits into whole tunnel packets: outer
// lengths per segment, inner datagrams of the segment size with valid sums.
void t_tunnel_segmentation(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address(LOCAL, 24);
  KT_ASSERT_TRUE(t, dev != nullptr);
  constexpr unsigned int OUTER = 14 + 20 + 8, INNER = 14 + 20 + 8, PAYLOAD = 2500, MSS = 1000;
  constexpr __be32 IN_SRC = ip(192, 168, 1, 1), IN_DST = ip(192, 168, 1, 2);
  struct skbuff *skb = alloc_skb(64 + OUTER + INNER + PAYLOAD, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, OUTER + INNER + PAYLOAD);
  memset(p, 0, OUTER + INNER);
  p[12] = 0x08;
  auto *oip = (struct ipv4_header *)(p + 14);
  oip->ver_ihl = 0x45;
  oip->tot_len = be16((u16)(20 + 8 + INNER + PAYLOAD));
  oip->ttl = 64;
  oip->protocol = IPPROTO_UDP_NUM;
  oip->saddr = LOCAL;
  oip->daddr = PEER;
  ip_send_check(oip);
  auto *ouh = (struct udp_header *)(oip + 1);
  ouh->source = be16(4789);
  ouh->dest = be16(4789);
  ouh->len = be16((u16)(8 + INNER + PAYLOAD));
  u8 *ieth = (u8 *)(ouh + 1);
  ieth[12] = 0x08;
  auto *iip = (struct ipv4_header *)(ieth + 14);
  iip->ver_ihl = 0x45;
  iip->tot_len = be16((u16)(20 + 8 + PAYLOAD));
  iip->ttl = 64;
  iip->protocol = IPPROTO_UDP_NUM;
  iip->saddr = IN_SRC;
  iip->daddr = IN_DST;
  ip_send_check(iip);
  auto *iuh = (struct udp_header *)(iip + 1);
  iuh->source = be16(1111);
  iuh->dest = be16(2222);
  iuh->len = be16((u16)(8 + PAYLOAD));
  iuh->check = (__sum16)~csum_tcpudp_magic(IN_SRC, IN_DST, 8 + PAYLOAD, IPPROTO_UDP_NUM, 0);
  u8 *data = (u8 *)(iuh + 1);
  for (unsigned int i = 0; i < PAYLOAD; i++) data[i] = (u8)(i * 3);
  skb->dev = dev;
  skb->protocol = eth_proto(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->link_hdr_len = 14;
  skb->network_off = (u16)(skb->mac_off + 14);
  skb->transport_off = (u16)(skb->mac_off + 34);
  skb->encapsulated = 1;
  skb->inner_proto = eth_proto(ETH_P_TEB);
  skb->inner_mac_off = (u16)(skb->mac_off + OUTER);
  skb->inner_network_off = (u16)(skb->inner_mac_off + 14);
  skb->inner_transport_off = (u16)(skb->inner_mac_off + 34);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = skb->inner_transport_off;
  skb->csum_field_off = 6;
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4 | SKB_GSO_UDP_TUNNEL;
  skb_shinfo(skb)->gso_segs = 3;
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  unsigned int n = 0, bytes = 0;
  for (struct skbuff *s = segs; s; s = s->next, n++) {
    unsigned int want = PAYLOAD - bytes < MSS ? PAYLOAD - bytes : MSS;
    KT_ASSERT_EQ(t, s->len, OUTER + INNER + want);
    const u8 *f = s->data;
    auto *o = (const struct ipv4_header *)(f + 14);
    KT_EXPECT_EQ(t, (u32)host16(o->tot_len), 20 + 8 + INNER + want);
    KT_EXPECT_EQ(t, (u32)ip_header_sum(o, 5), 0u);
    auto *ou = (const struct udp_header *)(o + 1);
    KT_EXPECT_EQ(t, (u32)host16(ou->len), 8 + INNER + want);
    KT_EXPECT_EQ(t, (u32)ou->check, 0u);
    auto *ii = (const struct ipv4_header *)(f + OUTER + 14);
    KT_EXPECT_EQ(t, (u32)host16(ii->tot_len), 20 + 8 + want);
    KT_EXPECT_EQ(t, (u32)ip_header_sum(ii, 5), 0u);
    auto *iu = (const struct udp_header *)(ii + 1);
    KT_EXPECT_EQ(t, (u32)host16(iu->len), 8 + want);
    int off = (int)((const u8 *)iu - s->data);
    __wsum c = skb_checksum(s, off, (int)(8 + want), 0);
    if (s->ip_summed != CHECKSUM_PARTIAL)
      KT_EXPECT_EQ(t, (u32)csum_tcpudp_magic(IN_SRC, IN_DST, 8 + want, IPPROTO_UDP_NUM, c), 0u);
    u8 first;
    KT_ASSERT_EQ(t, skb_copy_bits(s, off + 8, &first, 1), 0);
    KT_EXPECT_EQ(t, first, (u8)(bytes * 3));
    bytes += want;
  }
  KT_EXPECT_EQ(t, n, 3u);
  kfree_skb_list(segs);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// The old fragmentation offload: one datagram becomes IP fragments of the
// segment size, the UDP checksum computed over the whole datagram.
void t_fragmentation_offload(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address(LOCAL, 24);
  KT_ASSERT_TRUE(t, dev != nullptr);
  dgram d;
  d.payload = 2960;
  struct skbuff *skb = frame(dev, d);
  KT_ASSERT_TRUE(t, skb != nullptr);
  auto *uh = (struct udp_header *)(skb->data + 20);
  uh->check = 0x1234;  // whatever the sender left: recomputed
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)((u8 *)uh - skb->head);
  skb->csum_field_off = 6;
  skb_shinfo(skb)->gso_size = 1480;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  __skb_push(skb, 14);
  skb_reset_mac_header(skb);
  struct skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(segs));
  static u8 whole[2968];
  unsigned int n = 0, at = 0;
  const u16 want_frag[] = {IP_MF | 0, IP_MF | 185, 370};
  for (struct skbuff *s = segs; s; s = s->next, n++) {
    const struct ipv4_header *h = ip_hdr(s);
    KT_ASSERT_TRUE(t, n < 3);
    KT_EXPECT_EQ(t, (u32)host16(h->frag_off), (u32)want_frag[n]);
    KT_EXPECT_EQ(t, (u32)ip_header_sum(h, 5), 0u);
    unsigned int plen = host16(h->tot_len) - 20u;
    KT_ASSERT_TRUE(t, at + plen <= sizeof(whole));
    KT_ASSERT_EQ(t, skb_copy_bits(s, (int)((const u8 *)h - s->data) + 20, whole + at, (int)plen), 0);
    at += plen;
  }
  KT_EXPECT_EQ(t, n, 3u);
  KT_EXPECT_EQ(t, at, 2968u);
  __wsum c = csum_partial(whole, (int)at, 0);
  KT_EXPECT_EQ(t, (u32)csum_tcpudp_magic(PEER, LOCAL, at, IPPROTO_UDP_NUM, c), 0u);
  kfree_skb_list(segs);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// The nesting counter of receive callbacks: the IPv4 level that raises it
// to 15 is flushed instead of being passed on to TCP.
void t_recursion_limit(struct ktest *t) {
  const struct {
    const char *what;
    unsigned int depth_before;
    bool flushed;
  } rows[] = {
      {"13 levels below: passed on", 13, false},
      {"14 levels below: the fifteenth is flushed", 14, true},
  };
  constexpr unsigned int PAYLOAD = 100, LEN = 20 + 20 + PAYLOAD;
  for (auto &row : rows) {
    int failures = t->failures;
    struct skbuff *skb = alloc_skb(64 + LEN, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, LEN);
    memset(p, 0, LEN);
    auto *iph = (struct ipv4_header *)p;
    iph->ver_ihl = 0x45;
    iph->tot_len = be16(LEN);
    iph->id = be16(7);
    iph->frag_off = be16(IP_DF);
    iph->ttl = 64;
    iph->protocol = 6;
    iph->saddr = PEER;
    iph->daddr = LOCAL;
    ip_send_check(iph);
    auto *th = (struct tcp_header *)(p + 20);
    th->source = be16(5000);
    th->dest = be16(80);
    th->seq = (__be32)__builtin_bswap32(1000);
    th->doff_res = 5 << 4;
    th->flags = 0x10;  // a plain ACK with data
    th->window = be16(1000);
    skb->mac_off = skb->network_off = (u16)(skb->data - skb->head);
    skb->protocol = eth_proto(ETH_P_IP);
    memset(skb->control_block, 0, sizeof(skb->control_block));
    struct gro_cb *cb = gro_cb_of(skb);
    cb->csum_units = 1;  // the device verified the TCP checksum
    cb->gro_depth = row.depth_before & 15;
    LIST_HEAD(held);
    KT_EXPECT_TRUE(t, inet_gro_receive(&held, skb) == nullptr);
    KT_EXPECT_EQ(t, cb->no_merge != 0, row.flushed);
    KT_EXPECT_EQ(t, (unsigned int)cb->gro_depth, row.depth_before + 1);
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("the case above: %s", row.what);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_short_datagram_ends_train), KTEST_CASE(t_flush_rules),       KTEST_CASE(t_train_limits),
    KTEST_CASE(t_bucket_overflow),           KTEST_CASE(t_flush_only_old),    KTEST_CASE(t_device_without_gro),
    KTEST_CASE(t_delivery_to_sockets),       KTEST_CASE(t_tcp_flush_rules),   KTEST_CASE(t_poll_end_delivers),
    KTEST_CASE(t_fragment_frames),           KTEST_CASE(t_chained_datagrams_translated), KTEST_CASE(t_chained_datagrams6_translated), KTEST_CASE(t_segmentation),
    KTEST_CASE(t_tunnel_segmentation),      KTEST_CASE(t_fragmentation_offload), KTEST_CASE(t_ipip_aggregation),
    KTEST_CASE(t_vlan_aggregation),          KTEST_CASE(t_recursion_limit),   KTEST_CASE(t_tunnel_socket_lookup),
};

} // namespace

KTEST_SUITE(inet_gro, cases);
