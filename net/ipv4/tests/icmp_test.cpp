// ICMP: which packets an error may be sent about (no error about an error,
// later fragments, other hosts' packets, broadcasts), the source an error
// leaves from, the global bucket and the per-destination limit under the
// rate mask, the receive table (broadcast rules, short and bad messages,
// echo and timestamp replies) and the RFC 4884 extension check.
#include "ipv4_fixture.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/netfilter.h"
#include "net/nf_conntrack.h"
#include "net/socket.h"
#include "nolvo/uio.h"
#include "net/ip_fib.h"
#include "net/rtnetlink.h"
#include "net/xfrm.h"
#include "../../xfrm/tests/xfrm_test_util.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"

namespace {

using ipv4_test::ip;

struct net_namespace *net() { return &init_net; }
unsigned long sent(u8 type) { return icmp_type_count(net(), 256 + type); }
unsigned long icmp_counter(unsigned int field) { return inet_net_defaults(net())->mib.icmp[field]; }

// Room in the global bucket for every message of a case.
struct bucket_guard {
  int burst = sysctl_icmp_msgs_burst;
  bucket_guard() {
    sysctl_icmp_msgs_burst = 100000;
    icmp_global_bucket.credit = 100000;
    icmp_global_bucket.stamp = (u32)jiffies;
  }
  ~bucket_guard() {
    sysctl_icmp_msgs_burst = burst;
    icmp_global_bucket.credit = (u32)burst;
  }
};

// A received packet routed on dev, its data at the transport header; null if routing failed.
// A looped-back one keeps the output route it was sent with.
struct skbuff *received(struct net_device *dev, const ipv4_test::packet_shape &p, const u8 *payload = nullptr,
                        unsigned int plen = 0, bool looped = false) {
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  if (payload) memcpy(skb->data + 20, payload, plen);
  if (looped) {
    struct ipv4_flow_key fl = {};
    fl.destination = p.daddr;
    fl.source = p.saddr;
    struct ipv4_route *rt = ip_route_output_key_hash(net(), &fl, nullptr);
    if (IS_ERR(rt)) {
      kfree_skb(skb);
      return nullptr;
    }
    skb_dst_set(skb, &rt->dst);
  } else if (ip_route_input_noref(skb, p.daddr, p.saddr, p.tos, dev)) {
    kfree_skb(skb);
    return nullptr;
  }
  skb->transport_off = (u16)(skb->network_off + 20);
  __skb_pull(skb, 20);
  return skb;
}

void t_error_rules(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  const u8 echo_request[8] = {8, 0, 0, 0, 0, 1, 0, 1}, unreachable[8] = {3, 3}, unknown_type[8] = {40, 0},
           advertisement[8] = {9, 0}, timestamp[8] = {13, 0};
  const struct {
    const char *name;
    u8 protocol;
    const u8 *inner;
    u16 frag_off;
    u8 pkttype;
    __be32 daddr;
    u8 type;
    bool sent;
  } cases[] = {
      {"udp", 17, nullptr, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, true},
      {"about an echo request", 1, echo_request, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, true},
      {"about an error", 1, unreachable, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, false},
      {"about type 40", 1, unknown_type, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, false},
      // The receive table's error column decides: a router advertisement counts as an error.
      {"about a router advertisement", 1, advertisement, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, false},
      {"about a timestamp request", 1, timestamp, 0, PACKET_HOST, ip(10, 1, 1, 1), 3, true},
      {"a reply about an error", 1, unreachable, 0, PACKET_HOST, ip(10, 1, 1, 1), 0, true},
      {"later fragment", 17, nullptr, 1, PACKET_HOST, ip(10, 1, 1, 1), 3, false},
      {"first fragment", 17, nullptr, IP_MF, PACKET_HOST, ip(10, 1, 1, 1), 3, true},
      {"another host's", 17, nullptr, 0, PACKET_OTHERHOST, ip(10, 1, 1, 1), 3, false},
      {"to a broadcast", 17, nullptr, 0, PACKET_HOST, ip(10, 1, 1, 255), 3, false},
  };
  u32 n = 0;
  for (const auto &c : cases) {
    ipv4_test::packet_shape p = {ip(10, 1, 1, (u32)(20 + n++)), c.daddr, c.protocol, 16, 0, c.frag_off};
    struct skbuff *skb = received(dev, p, c.inner, c.inner ? 8 : 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->pkttype = c.pkttype;
    unsigned long before = sent(c.type);
    icmp_send(skb, c.type, 3, 0);
    if (sent(c.type) - before != (c.sent ? 1u : 0u)) KT_FAIL(t, "%s: sent %lu", c.name, sent(c.type) - before);
    kfree_skb(skb);
  }
  dev_test::tst_destroy(dev);
}

void t_error_source(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, ipv4_test::add_address(dev, ip(10, 1, 1, 50), 24), 0);
  bucket_guard g;
  // An error about a packet for us leaves from the address the packet was sent to.
  const __be32 targets[] = {ip(10, 1, 1, 1), ip(10, 1, 1, 50)};
  u32 n = 0;
  for (__be32 daddr : targets) {
    ipv4_test::packet_shape p = {ip(10, 1, 1, (u32)(40 + n++)), daddr, 17, 16};
    struct skbuff *skb = received(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned int before = dev_test::tst(dev)->xmit_count;
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    KT_ASSERT_EQ(t, dev_test::tst(dev)->xmit_count, before + 1);
    const u8 *h = dev_test::tst(dev)->last_head;  // the IP header's first 16 bytes: this device has no link header
    __be32 saddr;
    memcpy(&saddr, h + 12, 4);
    KT_EXPECT_EQ(t, saddr, daddr);
    KT_EXPECT_EQ(t, h[1], 0xc0);  // internetwork control
    KT_EXPECT_EQ(t, h[9], 1);
    // The quoted packet fits: 20 + 8 + 20 + 16.
    KT_EXPECT_EQ(t, dev_test::tst(dev)->last_len, 64u);
  }
  dev_test::tst_destroy(dev);
}

// An error about a packet not for us, when no address of a fitting scope
// exists for the reply, leaves from the dummy address 192.0.0.8.
void t_dummy_source(struct ktest *t) {
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  KT_ASSERT_EQ(t, dev_test::tst_open(dev), 0);
  struct fib_route_config c = ipv4_test::main_route_config(RTN_UNICAST, RT_SCOPE_LINK);
  c.oif = dev->ifindex;
  int err = ipv4_test::add_main_route(c, ip(10, 0, 0, 0), 8);
  KT_ASSERT_EQ(t, err, 0);
  bucket_guard g;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, {ip(10, 77, 0, 5), ip(10, 78, 0, 1), 17, 16});
  KT_ASSERT_TRUE(t, skb != nullptr);
  // Not forwarded: the input route is an unreachable one, and not local.
  ip_route_input_noref(skb, ip(10, 78, 0, 1), ip(10, 77, 0, 5), 0, dev);
  KT_ASSERT_TRUE(t, skb_rtable(skb) != nullptr);
  KT_EXPECT_FALSE(t, skb_rtable(skb)->route_flags & RTCF_LOCAL);
  skb->transport_off = (u16)(skb->network_off + 20);
  __skb_pull(skb, 20);
  unsigned int frames = dev_test::tst(dev)->xmit_count;
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
  kfree_skb(skb);
  KT_ASSERT_EQ(t, dev_test::tst(dev)->xmit_count, frames + 1);
  __be32 saddr;
  memcpy(&saddr, dev_test::tst(dev)->last_head + 12, 4);
  KT_EXPECT_EQ(t, saddr, ip(192, 0, 0, 8));
  dev_test::tst_destroy(dev);
}

void t_global_bucket(struct ktest *t) {
  int burst = sysctl_icmp_msgs_burst;
  sysctl_icmp_msgs_burst = 50;
  // Empty and refilled just now: refused, and the bucket is left as it was.
  icmp_global_bucket.credit = 0;
  icmp_global_bucket.stamp = (u32)jiffies;
  u32 stamp = icmp_global_bucket.stamp;
  KT_EXPECT_FALSE(t, icmp_global_allow());
  KT_EXPECT_EQ(t, icmp_global_bucket.stamp, stamp);
  // A second ago: refilled to the burst of 50, each message taking 0 to 2.
  icmp_global_bucket.stamp = (u32)jiffies - 100;
  int allowed = 0;
  while (icmp_global_allow() && allowed < 1000) allowed++;
  KT_EXPECT_GE(t, allowed, 25);
  KT_EXPECT_LE(t, allowed, 200);
  KT_EXPECT_EQ(t, icmp_global_bucket.credit, 0u);
  // Ten seconds ago: still no more than the burst.
  icmp_global_bucket.stamp = (u32)jiffies - 1000;
  KT_EXPECT_TRUE(t, icmp_global_allow());
  KT_EXPECT_LE(t, icmp_global_bucket.credit, 50u);
  KT_EXPECT_GE(t, icmp_global_bucket.credit, 48u);
  sysctl_icmp_msgs_burst = burst;
  icmp_global_bucket.credit = (u32)burst;
}

void t_exempt_types(struct ktest *t) {
  const struct { int type, code; bool exempt; } cases[] = {
      {0, 0, true},  {3, 3, false}, {3, 4, true},  {4, 0, false}, {5, 0, true},
      {8, 0, true},  {11, 0, false}, {12, 0, false}, {13, 0, true}, {19, 0, true}, {40, 0, true},
  };
  for (const auto &c : cases)
    if (icmp_type_exempt(net(), c.type, c.code) != c.exempt) KT_FAIL(t, "type %d code %d", c.type, c.code);
}

void t_destination_limit(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  struct icmp_net_settings *s = icmp_settings(net());
  int mask = s->ratemask;
  // Under 0x1818 a destination gets a burst of six unreachables; with type 3
  // out of the mask all ten go; echo replies are never limited.
  const struct { int ratemask; u8 type; u8 code; unsigned long want; } cases[] = {
      {0x1818, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 6},
      {0x1810, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 10},
      {0x1818, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 10},
      {0x1818, ICMP_TIME_EXCEEDED, 0, 6},
      {0x1818, ICMP_ECHOREPLY, 0, 10},
  };
  u32 n = 0;
  for (const auto &c : cases) {
    s->ratemask = c.ratemask;
    __be32 peer = ip(10, 1, 1, (u32)(100 + n++));
    unsigned long before = sent(c.type);
    for (int i = 0; i < 10; i++) {
      ipv4_test::packet_shape p = {peer, ip(10, 1, 1, 1), 17, 16};
      struct skbuff *skb = received(dev, p);
      KT_ASSERT_TRUE(t, skb != nullptr);
      icmp_send(skb, c.type, c.code, 0);
      kfree_skb(skb);
    }
    if (sent(c.type) - before != c.want)
      KT_FAIL(t, "mask %x type %u code %u: %lu sent", c.ratemask, c.type, c.code, sent(c.type) - before);
  }
  s->ratemask = mask;
  dev_test::tst_destroy(dev);
}

// An ICMP message of `len` bytes (type, code, then `body`), summed unless told otherwise.
struct skbuff *icmp_message(struct net_device *dev, __be32 saddr, __be32 daddr, u8 type, unsigned int len,
                            bool good_sum = true, bool looped = false) {
  u8 msg[64] = {type, 0};
  for (unsigned int i = 4; i < len; i++) msg[i] = (u8)i;
  u32 sum = 0;
  for (unsigned int i = 0; i + 1 < len; i += 2) sum += (u32)(msg[i] << 8 | msg[i + 1]);
  if (len & 1) sum += (u32)(msg[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  u16 c = (u16)~sum;
  if (!good_sum) c ^= 0x0101;
  msg[2] = (u8)(c >> 8);
  msg[3] = (u8)c;
  ipv4_test::packet_shape p = {saddr, daddr, 1, len};
  return received(dev, p, msg, len, looped);
}

void t_receive_table(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  struct icmp_net_settings *s = icmp_settings(net());
  const struct inet_protocol_handler *h = inet_protos[1];
  KT_ASSERT_TRUE(t, h != nullptr);
  const __be32 bcast = ip(255, 255, 255, 255), us = ip(10, 1, 1, 1);
  const struct {
    const char *name;
    __be32 daddr;
    u8 type;
    unsigned int len;
    bool good_sum;
    int ignore_broadcasts, ignore_all;
    unsigned long in_errors, csum_errors;
    u8 reply;  // the type answered, 255: none
    int result;
  } cases[] = {
      {"echo", us, 8, 16, true, 1, 0, 0, 0, 0, 0},
      {"echo, ignore all", us, 8, 16, true, 1, 1, 0, 0, 255, 0},
      {"echo to broadcast", bcast, 8, 16, true, 1, 0, 1, 0, 255, 1},
      {"echo to broadcast, answered", bcast, 8, 16, true, 0, 0, 0, 0, 0, 0},
      {"router advertisement to broadcast", bcast, 9, 16, true, 1, 0, 1, 0, 255, 1},
      {"address mask request to broadcast", bcast, 17, 16, true, 1, 0, 0, 0, 255, 0},
      {"timestamp", us, 13, 20, true, 1, 0, 0, 0, 14, 0},
      {"timestamp of 3 bytes", us, 13, 11, true, 1, 0, 1, 0, 255, 1},
      {"bad sum", us, 8, 16, false, 1, 0, 1, 1, 255, 1},
      {"type 19", us, 19, 16, true, 1, 0, 1, 0, 255, 1},
      {"header cut short", us, 8, 6, true, 1, 0, 1, 0, 255, 1},
  };
  int old_b = s->echo_ignore_broadcasts, old_a = s->echo_ignore_all;
  u32 n = 0;
  for (const auto &c : cases) {
    s->echo_ignore_broadcasts = c.ignore_broadcasts;
    s->echo_ignore_all = c.ignore_all;
    struct skbuff *skb = icmp_message(dev, ip(10, 1, 1, (u32)(150 + n++)), c.daddr, c.type, c.len, c.good_sum);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long in_errors = icmp_counter(ICMP_MIB_INERRORS), csum = icmp_counter(ICMP_MIB_CSUMERRORS);
    unsigned long replies[2] = {sent(0), sent(14)};
    unsigned int frames = dev_test::tst(dev)->xmit_count;
    int result = h->handler(skb);
    KT_EXPECT_EQ(t, result, c.result);
    if (icmp_counter(ICMP_MIB_INERRORS) - in_errors != c.in_errors) KT_FAIL(t, "%s: InErrors", c.name);
    if (icmp_counter(ICMP_MIB_CSUMERRORS) - csum != c.csum_errors) KT_FAIL(t, "%s: InCsumErrors", c.name);
    unsigned long echo = sent(0) - replies[0], stamp = sent(14) - replies[1];
    bool want_echo = c.reply == 0, want_stamp = c.reply == 14;
    if (echo != (want_echo ? 1u : 0u) || stamp != (want_stamp ? 1u : 0u))
      KT_FAIL(t, "%s: replies %lu %lu", c.name, echo, stamp);
    if (c.reply != 255) {
      KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, frames + 1);
      // A reply quotes what came: the echo's 8 payload bytes; a timestamp reply is 20 bytes.
      KT_EXPECT_EQ(t, dev_test::tst(dev)->last_len, c.reply == 0 ? 36u : 40u);
    }
  }
  s->echo_ignore_broadcasts = old_b;
  s->echo_ignore_all = old_a;
  dev_test::tst_destroy(dev);
}

// Replies answer to the global bucket as the rate mask says, also for
// requests that came in through lo: only errors about those are exempt.
void t_loopback_reply_limit(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct net_device *lo = init_net.loopback_dev;
  bucket_guard g;
  struct icmp_net_settings *s = icmp_settings(net());
  const struct inet_protocol_handler *h = inet_protos[1];
  const __be32 LO = ip(127, 0, 0, 1);
  int mask = s->ratemask;
  // No refill however many ticks a loaded host lets pass before the request is handled.
  const int per_sec = sysctl_icmp_msgs_per_sec;
  sysctl_icmp_msgs_per_sec = 0;
  const struct { int ratemask; unsigned long replies; } cases[] = {{mask | 1, 0}, {mask & ~1, 1}};
  for (const auto &c : cases) {
    s->ratemask = c.ratemask;
    // An empty bucket, refilled just now.
    icmp_global_bucket.credit = 0;
    icmp_global_bucket.stamp = (u32)jiffies;
    struct skbuff *skb = icmp_message(lo, LO, LO, 8, 16, true, true);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long before = sent(0);
    h->handler(skb);
    if (sent(0) - before != c.replies) KT_FAIL(t, "mask %x: %lu replies", c.ratemask, sent(0) - before);
    dev_test::tst_drain();
  }
  s->ratemask = mask;
  sysctl_icmp_msgs_per_sec = per_sec;
  ipv4_test::loopback_restore(was_up);
}

// With "icmp_ignore_bogus_error_responses" off, an error about a datagram
// sent to a broadcast address of the receiving device (its subnet's
// broadcast or network address) is ignored; one about a unicast datagram
// reaches the sender.
void t_bogus_error_responses(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  struct icmp_net_settings *s = icmp_settings(net());
  int old = s->ignore_bogus_error_responses;
  s->ignore_bogus_error_responses = 0;
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
  ip_sock_set_recverr(sock->sk);
  struct sockaddr_in me = {AF_INET, __builtin_bswap16(7200), {ip(10, 1, 1, 1)}, {}};
  KT_ASSERT_EQ(t, kernel_bind(sock, (struct sockaddr *)&me, sizeof(me)), 0);
  const struct {
    __be32 quoted_dst;
    bool delivered;
  } cases[] = {{ip(10, 1, 1, 7), true}, {ip(10, 1, 1, 255), false}, {ip(10, 1, 1, 0), false}};
  for (const auto &c : cases) {
    u8 msg[36] = {3, 3};
    u8 *q = msg + 8;
    q[0] = 0x45;
    q[9] = 17;
    memcpy(q + 12, &me.sin_addr.s_addr, 4);
    memcpy(q + 16, &c.quoted_dst, 4);
    q[20] = 7200 >> 8, q[21] = 7200 & 0xff, q[22] = 0, q[23] = 53;
    u32 sum = 0;
    for (unsigned int i = 0; i < sizeof(msg); i += 2) sum += (u32)(msg[i] << 8 | msg[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    msg[2] = (u8)(~sum >> 8);
    msg[3] = (u8)~sum;
    struct skbuff *skb = received(dev, {ip(10, 1, 1, 2), ip(10, 1, 1, 1), 1, sizeof(msg)}, msg, sizeof(msg));
    KT_ASSERT_TRUE(t, skb != nullptr);
    inet_protos[1]->handler(skb);
    struct skbuff *err = skb_dequeue(&sock->sk->error_queue);
    if ((err != nullptr) != c.delivered) KT_FAIL(t, "quoted destination %pI4: delivered %d", &c.quoted_dst, !!err);
    kfree_skb(err);
  }
  sock_release(sock);
  s->ignore_bogus_error_responses = old;
  dev_test::tst_destroy(dev);
}

// A quoted datagram as an error's receiver sees it: the 8-byte ICMP header,
// a 20-byte IP header and 8 bytes of UDP header, then `data`; the data is
// what is left after the pull.
struct skbuff *quoted(const u8 *data, unsigned int len) {
  struct skbuff *skb = alloc_skb(36 + len + 16, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, 36 + len);
  memset(p, 0, 36);
  memcpy(p + 36, data, len);
  skb_reset_transport_header(skb);
  __skb_pull(skb, 36);
  return skb;
}

void t_rfc4884(struct ktest *t) {
  // Extensions start at byte 128 of the quoted datagram: 100 bytes after the 28 headers.
  u8 good[112] = {};
  good[100] = 0x20;  // version 2, checksum 0
  good[104] = 0;
  good[105] = 8;  // one object of 8 bytes
  good[106] = 1;
  good[107] = 1;
  u8 bad_version[112];
  memcpy(bad_version, good, sizeof(good));
  bad_version[100] = 0x10;
  u8 short_object[112];
  memcpy(short_object, good, sizeof(good));
  short_object[105] = 2;
  u8 bad_sum[112];
  memcpy(bad_sum, good, sizeof(good));
  bad_sum[102] = 0x12;
  bad_sum[103] = 0x34;
  u8 good_sum[112];
  memcpy(good_sum, good, sizeof(good));
  {
    u32 sum = 0;
    for (int i = 100; i < 112; i += 2) sum += (u32)(good_sum[i] << 8 | good_sum[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    good_sum[102] = (u8)(~sum >> 8);
    good_sum[103] = (u8)~sum;
  }
  const struct { const char *name; const u8 *data; int off; u16 len, flags; } cases[] = {
      {"valid", good, 128, 100, 0},
      {"valid with its sum", good_sum, 128, 100, 0},
      {"offset 127", good, 127, 0xeeee, 0xeeee},
      {"past the end", good, 128 + 12, 0xeeee, 0xeeee},
      {"version 1", bad_version, 128, 100, SO_EE_RFC4884_FLAG_INVALID},
      {"object of 2 bytes", short_object, 128, 100, SO_EE_RFC4884_FLAG_INVALID},
      {"wrong sum", bad_sum, 128, 100, SO_EE_RFC4884_FLAG_INVALID},
  };
  for (const auto &c : cases) {
    struct skbuff *skb = quoted(c.data, 112);
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct sock_ee_data_rfc4884 out = {0xeeee, 0xeeee};
    if (c.len != 0xeeee) out = {0, 0};
    ip_icmp_error_rfc4884(skb, &out, 8, c.off);
    if (out.len != c.len || out.flags != c.flags) KT_FAIL(t, "%s: len %u flags %u", c.name, out.len, out.flags);
    kfree_skb(skb);
  }
}

// Sends too big for the route: refused with -90, and with IP_RECVERR a
// local error naming the destination and the MTU waits on the error queue.
void t_local_errors(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  static u8 data[1600];
  const struct { int protocol; bool recverr; } cases[] = {{253, true}, {255, true}, {253, false}};
  for (const auto &c : cases) {
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, c.protocol, &sock), 0);
    struct sock *sk = sock->sk;
    if (c.recverr) ip_sock_set_recverr(sk);
    KT_EXPECT_EQ(t, ip_sock_set_mtu_discover(sk, 2), 0);  // don't fragment
    KT_EXPECT_EQ(t, ip_sock_set_mtu_discover(sk, 6), -EINVAL);
    struct sockaddr_in to = {AF_INET, 0, {ip(10, 1, 1, 2)}, {}};
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = sizeof(to);
    memset(data, 0x45, sizeof(data));  // a header of 20 bytes for the included case
    struct kvec v = {data, sizeof(data)};
    KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &v, 1, sizeof(data)), -EMSGSIZE);
    struct skbuff *err = skb_peek(&sk->error_queue);
    if (!c.recverr) {
      KT_EXPECT_TRUE(t, err == nullptr);
    } else if (KT_EXPECT_TRUE(t, err != nullptr)) {
      const struct skb_err_cb *serr = skb_err(err);
      KT_EXPECT_EQ(t, serr->ee.ee_errno, (u32)EMSGSIZE);
      KT_EXPECT_EQ(t, serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
      KT_EXPECT_EQ(t, serr->ee.ee_info, 1500u);
      __be32 addr;
      memcpy(&addr, skb_network_header(err) + serr->addr_offset, 4);
      KT_EXPECT_EQ(t, addr, ip(10, 1, 1, 2));
    }
    sock_release(sock);
  }
  dev_test::tst_destroy(dev);
}

__be32 error_dst;
int errors_seen;

unsigned int record_error(void *, struct skbuff *skb, const struct nf_hook_state *) {
  u8 h[20];
  if (!skb_copy_bits(skb, skb_network_offset(skb), h, 20) && h[9] == 1) {
    memcpy(&error_dst, h + 16, 4);
    errors_seen++;
  }
  return NF_ACCEPT;
}

// A driver's error about a packet whose source connection tracking
// translated goes to (and quotes) the sender's own address; the packet
// keeps its translated source.
void t_ndo_send(struct ktest *t) {
  alignas(8) static struct nf_conntrack ct;
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  struct nf_hook_ops ops = {};
  ops.hook = record_error;
  ops.pf = NFPROTO_IPV4;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  constexpr __be32 TRANSLATED = ip(10, 1, 1, 2), ORIG = ip(10, 1, 1, 9);
  const struct {
    bool tracked, translated, shared;
    __be32 to;
  } cases[] = {
      {false, false, false, TRANSLATED},
      {true, false, false, TRANSLATED},
      {true, true, false, ORIG},
      {true, true, true, ORIG},
  };
  int i = 0;
  for (auto &c : cases) {
    int failures = t->failures;
    atomic_set(&ct.use, 1);
    ct.status = c.translated ? IPS_SRC_NAT : 0;
    memset(&ct.orig_src, 0, sizeof(ct.orig_src));
    memcpy(&ct.orig_src, &ORIG, 4);
    struct skbuff *skb = received(dev, {TRANSLATED, ip(10, 1, 1, 1), 17, 16});
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (c.tracked) skb->conntrack = (unsigned long)&ct;
    if (c.shared) skb_get(skb);
    errors_seen = 0;
    icmp_ndo_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    KT_EXPECT_EQ(t, errors_seen, 1);
    KT_EXPECT_EQ(t, error_dst, c.to);
    KT_EXPECT_EQ(t, ip_hdr(skb)->saddr, TRANSLATED);
    if (c.shared) {
      KT_EXPECT_EQ(t, refcount_read(&skb->refs), 2u);
      kfree_skb(skb);
    }
    skb->conntrack = 0;
    kfree_skb(skb);
    if (t->failures != failures) ktest_note("the case above: table row %d", i);
    i++;
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  dev_test::tst_destroy(dev);
}

// An output policy that blocks traffic to a host blocks the errors sent to
// it as well (the error's own flow, and the offending packet's flow back).
void t_error_blocked_by_policy(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bucket_guard g;
  constexpr __be32 PEER = ip(10, 1, 1, 2);
  xfrm_address to = {}, any = {};
  to.a4 = PEER;
  xfrm_policy *p = xfrm_test::policy4(xfrm_test::sel4(to, 32, any, 0), 1);
  KT_ASSERT_TRUE(t, p != nullptr);
  p->action = XFRM_POLICY_BLOCK;
  KT_ASSERT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, false), 0);
  xfrm_pol_put(p);
  struct skbuff *skb = received(dev, {PEER, ip(10, 1, 1, 1), 17, 16});
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int before = dev_test::tst(dev)->xmit_count;
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, before);
  xfrm_policy_flush(&init_net, 0, false);
  // Without the policy the error leaves.
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
  KT_EXPECT_EQ(t, dev_test::tst(dev)->xmit_count, before + 1);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// A raw ICMP send reads the type and code first: fewer than two bytes is a fault.
void t_raw_icmp_short_send(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, 1, &sock), 0);
  struct sockaddr_in to = {AF_INET, 0, {ip(10, 1, 1, 2)}, {}};
  u8 data[8] = {8, 0};
  const unsigned int lens[] = {0, 1};
  for (unsigned int len : lens) {
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = sizeof(to);
    struct kvec v = {data, len};
    KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &v, 1, len), -EFAULT);
  }
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_error_rules),    KTEST_CASE(t_error_source), KTEST_CASE(t_dummy_source), KTEST_CASE(t_global_bucket),
    KTEST_CASE(t_exempt_types),   KTEST_CASE(t_destination_limit), KTEST_CASE(t_receive_table),
    KTEST_CASE(t_rfc4884),        KTEST_CASE(t_local_errors), KTEST_CASE(t_raw_icmp_short_send),
    KTEST_CASE(t_ndo_send),       KTEST_CASE(t_error_blocked_by_policy),
    KTEST_CASE(t_bogus_error_responses), KTEST_CASE(t_loopback_reply_limit),
};

} // namespace

KTEST_SUITE(icmp, cases);
