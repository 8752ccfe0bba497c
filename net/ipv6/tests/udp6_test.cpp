// UDP over IPv6 on a test device: the address hashes shared with IPv4, a
// multicast datagram's copies (with few sockets on the port and with more
// than the port chain scan takes), the socket equal scores choose, the
// reference a datagram's attached socket holds, the flow hash a socket keeps,
// ICMPv6 errors that UDP tunnels claim, sends cut into segments, and a
// coalesced datagram read with its segment size or cut up for a tunnel.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "../udp6_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/checksum.h"
#include "net/ip6_route.h"
#include "net/ip_tunnels.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/scm.h"
#include "net/socket.h"
#include "net/udp.h"
#include "net/ipv6_netns.h"
#include "nolvo/jhash.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;

// A UDP datagram from src:40000 to dst:port on dev, with a good checksum.
struct skbuff *datagram(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst, u16 port) {
  constexpr unsigned int payload = 12;
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, src, dst, 17, payload);
  if (!skb) return nullptr;
  u8 *h = skb->data;
  u8 *u = h + 40;
  u[0] = 40000 >> 8;
  u[1] = 40000 & 0xff;
  u[2] = (u8)(port >> 8);
  u[3] = (u8)port;
  u[5] = payload;
  memcpy(u + 8, "mc!!", 4);
  __sum16 sum = csum_ipv6_magic(src.s6_addr, dst.s6_addr, payload, 17, csum_partial(u, payload, 0));
  memcpy(u + 6, &sum, 2);
  return skb;
}

// A kernel UDPv6 socket bound to addr:port with address reuse, or null.
struct socket *bound(struct ktest *t, const struct in6_addr &addr, u16 port) {
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock), 0);
  if (!sock) return nullptr;
  sock->sk->common.reuse = 1;
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = (__be16)__builtin_bswap16(port);
  sin6.sin6_addr = addr;
  KT_EXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&sin6, (int)sizeof(sin6)), 0);
  return sock;
}

unsigned int queued(struct socket *sock) {
  struct sock *sk = sock->sk;
  return skb_queue_len(&sk->receive_queue) + skb_queue_len(&udp_sk(sk)->reading_queue);
}

void t_hashes_meet_ipv4(struct ktest *t) {
  struct in6_addr any = {}, mapped = a6(0, 0, 0xffff, 0x0a01, 0x0203), plain = a6(0x2001, 0xdb8, 0, 0, 7);
  __be32 v4 = __builtin_bswap32(0x0a010203);
  KT_EXPECT_EQ(t, udp6_addr_port_hash(&init_net, &any, 53), udp_address_hash(&init_net, 0) ^ 53u);
  KT_EXPECT_EQ(t, udp6_addr_port_hash(&init_net, &mapped, 53), udp_address_hash(&init_net, v4) ^ 53u);
  KT_EXPECT_TRUE(t, udp6_addr_port_hash(&init_net, &plain, 53) != udp6_addr_port_hash(&init_net, &any, 53));
}

// Reuse-group members are picked by a hash of the ports as the header
// carries them: the remote port in network order.
void t_flow_hash(struct ktest *t) {
  struct in6_addr l = a6(0x2001, 0xdb8, 0, 0, 1), r = a6(0x2001, 0xdb8, 0x11, 0x22, 2);
  const struct { u16 lport, rport; } cases[] = {{53, 0x1234}, {7040, 5000}};
  for (const auto &c : cases) {
    __be16 rport = __builtin_bswap16(c.rport);
    u32 h = udp6_flow_hash(&init_net, &l, c.lport, &r, rport);
    u32 rwords[3] = {r.s6_addr32[0] ^ r.s6_addr32[1], r.s6_addr32[2], r.s6_addr32[3]};
    u32 words[3] = {l.s6_addr32[3], jhash2(rwords, 3, udp6_remote_secret), ((u32)c.lport << 16) | (u32)rport};
    KT_EXPECT_EQ(t, h, jhash2(words, 3, udp6_flow_secret + init_net.hash_mix));
  }
}

void t_multicast_copies(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdb8, 0, 0, 0x61), peer = a6(0x2001, 0xdb8, 0, 0, 0x62), any = {},
                  group = a6(0xff02, 0, 0, 0, 1);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const unsigned int counts[] = {3, 12};
  u16 port = 7100;
  for (unsigned int count : counts) {
    struct socket *socks[12] = {};
    for (unsigned int i = 0; i < count; i++) socks[i] = bound(t, any, port);
    // Bound to the unicast address: not a receiver of the group's datagrams.
    struct socket *other = bound(t, local, port);
    unsigned long ignored = udp6_mib(&init_net, false)[UDP_MIB_IGNOREDMULTI];
    ip6_dev_fixture::receive(dev, datagram(dev, peer, group, port));
    for (unsigned int i = 0; i < count; i++) KT_EXPECT_EQ(t, socks[i] ? queued(socks[i]) : 99u, 1u);
    KT_EXPECT_EQ(t, other ? queued(other) : 99u, 0u);
    KT_EXPECT_EQ(t, udp6_mib(&init_net, false)[UDP_MIB_IGNOREDMULTI], ignored);
    for (unsigned int i = 0; i < count; i++)
      if (socks[i]) sock_release(socks[i]);
    if (other) sock_release(other);
    port++;
  }
  // Nobody on the port: ignored, and counted so.
  unsigned long ignored = udp6_mib(&init_net, false)[UDP_MIB_IGNOREDMULTI];
  ip6_dev_fixture::receive(dev, datagram(dev, peer, group, port));
  KT_EXPECT_EQ(t, udp6_mib(&init_net, false)[UDP_MIB_IGNOREDMULTI], ignored + 1);
  dev_test::tst_destroy(dev);
}

void t_equal_scores(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdb9, 0, 0, 0x71), peer = a6(0x2001, 0xdb9, 0, 0, 0x72), any = {};
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Both unconnected on the wildcard: the later one heads the chain and takes the datagram.
  struct socket *first = bound(t, any, 7200), *second = bound(t, any, 7200);
  ip6_dev_fixture::receive(dev, datagram(dev, peer, local, 7200));
  KT_EXPECT_EQ(t, first ? queued(first) : 99u, 0u);
  KT_EXPECT_EQ(t, second ? queued(second) : 99u, 1u);
  // A socket bound to the address scores in its own chain, ahead of the wildcard ones.
  struct socket *exact = bound(t, local, 7200);
  ip6_dev_fixture::receive(dev, datagram(dev, peer, local, 7200));
  KT_EXPECT_EQ(t, exact ? queued(exact) : 99u, 1u);
  KT_EXPECT_EQ(t, second ? queued(second) : 99u, 1u);
  struct socket *all[] = {first, second, exact};
  for (struct socket *s : all)
    if (s) sock_release(s);
  dev_test::tst_destroy(dev);
}

// A kernel UDPv6 socket bound to local:port and connected to peer:40000 (the
// source of datagram()), or null.
struct socket *connected(struct ktest *t, const struct in6_addr &local, const struct in6_addr &peer, u16 port) {
  struct socket *sock = bound(t, local, port);
  if (!sock) return nullptr;
  struct sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_port = (__be16)__builtin_bswap16(40000);
  to.sin6_addr = peer;
  KT_EXPECT_EQ(t, kernel_connect(sock, (struct sockaddr *)&to, (int)sizeof(to), 0), 0);
  return sock;
}

// A datagram that already carries its socket: one early demultiplexing
// attached holds a reference that receive drops; one a classifier program
// lent (a socket freed only after a grace period) holds none, and receive
// leaves the socket's count as it was.
void t_attached_socket_references(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdc1, 0, 0, 0xd1), peer = a6(0x2001, 0xdc1, 0, 0, 0xd2);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = connected(t, local, peer, 7700);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  const bool lent[] = {false, true};
  unsigned int n = 0;
  for (bool l : lent) {
    unsigned int refs = refcount_read(&sk->common.refcnt);
    struct skbuff *skb = datagram(dev, peer, local, 7700);
    KT_ASSERT_TRUE(t, skb != nullptr);
    if (l) {
      skb->sk = sk;
      skb->destructor = sock_pfree;
    }
    ip6_dev_fixture::receive(dev, skb);
    KT_EXPECT_EQ(t, queued(sock), ++n);
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
  }
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// Each datagram a connected socket takes leaves its flow hash with the
// socket; an unconnected socket keeps the first one it saw.
void t_flow_hash_recorded(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdc2, 0, 0, 0xe1), peer = a6(0x2001, 0xdc2, 0, 0, 0xe2), any = {};
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *conn = connected(t, local, peer, 7800), *open = bound(t, any, 7801);
  KT_ASSERT_TRUE(t, conn != nullptr && open != nullptr);
  const struct {
    struct socket *sock;
    u16 port;
    u32 first, second, kept;
  } cases[] = {{conn, 7800, 0x1111, 0x2222, 0x2222}, {open, 7801, 0x3333, 0x4444, 0x3333}};
  for (const auto &c : cases) {
    const u32 hashes[] = {c.first, c.second};
    for (u32 h : hashes) {
      struct skbuff *skb = datagram(dev, peer, local, c.port);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb->hash = h;
      ip6_dev_fixture::receive(dev, skb);
    }
    KT_EXPECT_EQ(t, queued(c.sock), 2u);
    KT_EXPECT_EQ(t, c.sock->sk->rx_hash, c.kept);
  }
  sock_release(conn);
  sock_release(open);
  dev_test::tst_destroy(dev);
}

// What the tunnel hooks were asked and answer.
struct tunnel_probe {
  int lookup_result, encap_result;
  int lookups, encaps;
  u8 encap_type;
  bool positioned;  // the lookup hook saw the quoted headers as network and transport header
  struct in6_addr peer;
} probe;

int probe_err_lookup(struct sock *, struct skbuff *skb) {
  probe.lookups++;
  const u8 *ip6 = skb_network_header(skb), *uh = skb_transport_header(skb);
  probe.positioned = ip6[6] == 17 && !memcmp(ip6 + 24, &probe.peer, 16) && uh[2] == 7777 >> 8 && uh[3] == (7777 & 0xff);
  return probe.lookup_result;
}
int probe_encap_err(struct skbuff *, void *, u8 type, u8, int, __be32) {
  probe.encaps++;
  probe.encap_type = type;
  return probe.encap_result;
}
const struct ip6_tunnel_encap_ops probe_encap = {probe_encap_err};

// An ICMPv6 error of type and code received on dev, quoting a datagram
// local:7050 -> peer:7777, as ICMPv6 hands it to UDP: the data at the
// quoted IPv6 header.
int udp6_error_about(struct net_device *dev, const struct in6_addr &local, const struct in6_addr &peer, u8 type,
                     u8 code, u32 info) {
  struct skbuff *skb = alloc_skb(128 + 48, GFP_KERNEL);
  if (!skb) return -ENOMEM;
  skb_reserve(skb, 128);
  skb->dev = dev;
  u8 *h = (u8 *)skb_put_zero(skb, 48);
  h[0] = 0x60;
  h[5] = 8;
  h[6] = 17;
  h[7] = 64;
  memcpy(h + 8, &local, 16);
  memcpy(h + 24, &peer, 16);
  h[40] = 7050 >> 8, h[41] = 7050 & 0xff, h[42] = 7777 >> 8, h[43] = 7777 & 0xff, h[45] = 8;
  ((struct ipv6_skb_cb *)skb->control_block)->iif = dev->ifindex;
  int ret = ipv6_protocol_table[17]->err_handler(skb, nullptr, type, code, 40, (__be32)__builtin_bswap32(info));
  kfree_skb(skb);
  return ret;
}

unsigned int route_mtu(const struct in6_addr &to) {
  struct flowi6 fl6 = {};
  fl6.daddr = to;
  struct route_dst *dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  unsigned int mtu = dst->error ? 0 : dst->ops->mtu(dst);
  dst_release(dst);
  return mtu;
}

// An ICMPv6 error about a datagram no socket sent: the UDP tunnel socket on
// its destination port may claim it through its lookup hook, else an IPv6
// tunnel encapsulation's handler; a claimed error acts on the tunnel's route
// (a learned MTU) but is reported to nobody; an unclaimed one counts an
// ICMPv6 input error.
void t_tunnel_errors(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdba, 0, 0, 0x81), any = {};
  probe = {};
  probe.peer = a6(0x2001, 0xdba, 0, 0, 0x82);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *tun = bound(t, any, 7777);
  KT_ASSERT_TRUE(t, tun != nullptr);
  udp_sk(tun->sk)->encap_err_lookup_hook = probe_err_lookup;
  ip6tun_encaps[0] = &probe_encap;
  // The IPv4 switch alone (an IPv4 tunnel's) does not open the IPv6 hooks;
  // an IPv6 tunnel socket raises both.
  udp_encap_enable();
  const struct {
    bool v6_switch;
    int lookup_result, encap_result;
    u8 type, code;
    u32 info;
    int ret, lookups, encaps;
    unsigned long in_errors;
    unsigned int mtu;
  } cases[] = {
      {false, 0, 0, 1, 4, 0, -ENOENT, 0, 0, 1, 1500},          // nobody is asked
      {true, 0, -ENOENT, 1, 4, 0, 0, 1, 0, 0, 1500},           // the tunnel socket claims it
      {true, -ENOENT, 0, 1, 4, 0, 0, 1, 1, 0, 1500},           // an encapsulation does
      {true, -ENOENT, -ENOENT, 1, 4, 0, -ENOENT, 1, 1, 1, 1500},  // nobody does
      {true, 0, -ENOENT, 2, 0, 1300, 0, 1, 0, 0, 1300},        // the tunnel's route learns
  };
  unsigned long *mib = ipv6_net(&init_net)->mib.icmpv6;
  bool v6_on = false;
  for (auto &c : cases) {
    if (c.v6_switch && !v6_on) udpv6_encap_enable();
    v6_on = c.v6_switch;
    probe.lookup_result = c.lookup_result;
    probe.encap_result = c.encap_result;
    probe.lookups = probe.encaps = 0;
    probe.positioned = false;
    unsigned long before = mib[2];
    KT_EXPECT_EQ(t, udp6_error_about(dev, local, probe.peer, c.type, c.code, c.info), c.ret);
    KT_EXPECT_EQ(t, probe.lookups, c.lookups);
    if (c.lookups) KT_EXPECT_TRUE(t, probe.positioned);
    KT_EXPECT_EQ(t, probe.encaps, c.encaps);
    if (c.encaps) KT_EXPECT_EQ(t, probe.encap_type, c.type);
    KT_EXPECT_EQ(t, mib[2] - before, c.in_errors);
    KT_EXPECT_EQ(t, tun->sk->pending_error, 0);
    KT_EXPECT_EQ(t, route_mtu(probe.peer), c.mtu);
  }
  ip6tun_encaps[0] = nullptr;
  if (v6_on) udpv6_encap_disable();
  udp_encap_disable();
  sock_release(tun);
  dev_test::tst_destroy(dev);
}

struct skbuff *captured[8];
unsigned int ncaptured;

int capture_xmit(struct skbuff *skb, struct net_device *) {
  if (ncaptured < 8 && !ip6_dev_fixture::own_chatter(skb))
    captured[ncaptured++] = skb;
  else
    kfree_skb(skb);
  return NETDEV_TX_OK;
}

// A captured datagram's UDP length, and whether its checksum holds once the
// device has completed it (when left to the device).
bool datagram_sum_ok(struct skbuff *skb, unsigned int *udp_len) {
  static u8 buf[1600];
  unsigned int off = (unsigned int)skb_network_offset(skb), len = skb->len - off;
  if (len > sizeof(buf) || len < 48 || skb_copy_bits(skb, (int)off, buf, (int)len)) return false;
  u8 *u = buf + 40;
  unsigned int ulen = len - 40;
  *udp_len = (unsigned int)(u[4] << 8 | u[5]);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    __sum16 c = csum_fold(csum_partial(u, (int)ulen, 0));
    memcpy(u + 6, &c, 2);
  }
  return csum_ipv6_magic(buf + 8, buf + 24, ulen, 17, csum_partial(u, (int)ulen, 0)) == 0;
}

// A send with a segment size (UDP_SEGMENT) leaves as datagrams of that size,
// the last one shorter, each with a good checksum; a segment that cannot fit
// the path, or more than 64 of them, refuse the send.
void t_segmented_send(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdbb, 0, 0, 0x91), peer = a6(0x2001, 0xdbb, 0, 0, 0x92);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const u8 mac[6] = {2, 0, 0, 0, 0, 0x92};
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(peer, dev, mac), 0);
  struct socket *sock = bound(t, local, 7300);
  KT_ASSERT_TRUE(t, sock != nullptr);
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = capture_xmit;
  dev->driver_ops = &ops;
  static u8 payload[6500];
  for (unsigned int i = 0; i < sizeof(payload); i++) payload[i] = (u8)(i * 7 + 3);
  const struct {
    int segment;
    unsigned int len;
    int ret;
    unsigned int frames, last_payload;
  } cases[] = {
      {100, 250, 250, 3, 50},
      {100, 100, 100, 1, 100},
      {0, 333, 333, 1, 333},
      {1500, 250, -EINVAL, 0, 0},  // headers and one segment exceed the MTU
      {100, 6500, -EINVAL, 0, 0},  // 65 segments
  };
  for (auto &c : cases) {
    int size = c.segment;
    struct sockopt_value v;
    v.kernel = &size;
    v.is_kernel = true;
    KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 17, 103, v, 4), 0);
    struct sockaddr_in6 to = {};
    to.sin6_family = AF_INET6;
    to.sin6_port = (__be16)__builtin_bswap16(9);
    to.sin6_addr = peer;
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = (int)sizeof(to);
    struct kvec vec = {payload, c.len};
    ncaptured = 0;
    KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &vec, 1, c.len), c.ret);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, ncaptured, c.frames);
    for (unsigned int i = 0; i < ncaptured; i++) {
      unsigned int ulen = 0;
      KT_EXPECT_TRUE(t, datagram_sum_ok(captured[i], &ulen));
      KT_EXPECT_EQ(t, ulen, 8 + (i + 1 == ncaptured ? c.last_payload : (unsigned int)c.segment));
      kfree_skb(captured[i]);
    }
  }
  dev->driver_ops = old_ops;
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// A reader that asked for coalescing (UDP_GRO) takes a coalesced datagram
// whole and is told its segment size (control message 17/104).
void t_coalesced_receive(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdbc, 0, 0, 0xa1), peer = a6(0x2001, 0xdbc, 0, 0, 0xa2);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = bound(t, local, 7400);
  KT_ASSERT_TRUE(t, sock != nullptr);
  int on = 1;
  struct sockopt_value v;
  v.kernel = &on;
  v.is_kernel = true;
  bool v6_switch_before = udpv6_encap_needed();
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 17, 104, v, 4), 0);  // UDP_GRO
  // Coalescing raises the IPv6 side of the encapsulation switch too, and the socket's end lowers it.
  KT_EXPECT_TRUE(t, udpv6_encap_needed());
  constexpr unsigned int payload = 8 + 300;
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, peer, local, 17, payload);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *u = skb->data + 40;
  u[0] = 40000 >> 8, u[1] = 40000 & 0xff, u[2] = 7400 >> 8, u[3] = 7400 & 0xff;
  u[4] = (u8)(payload >> 8), u[5] = (u8)payload, u[6] = 0x12, u[7] = 0x34;
  skb->ip_summed = CHECKSUM_UNNECESSARY;  // as receive coalescing leaves it
  skb_shinfo(skb)->gso_size = 100;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  skb_shinfo(skb)->gso_segs = 3;
  ip6_dev_fixture::receive(dev, skb);
  static u8 buf[400];
  alignas(4) u8 control[64] = {};
  struct sock_msg msg = {};
  msg.control = control;
  msg.controllen = sizeof(control);
  struct kvec vec = {buf, sizeof(buf)};
  KT_EXPECT_EQ(t, kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), 0x40), 300);
  struct cmsg_header h;
  memcpy(&h, control, sizeof(h));
  int size = 0;
  memcpy(&size, control + sizeof(h), sizeof(size));
  KT_EXPECT_EQ(t, h.level, 17);
  KT_EXPECT_EQ(t, h.type, 104);
  KT_EXPECT_EQ(t, size, 100);
  sock_release(sock);
  KT_EXPECT_EQ(t, udpv6_encap_needed(), v6_switch_before);
  dev_test::tst_destroy(dev);
}

int resubmit_as_253(struct sock *, struct skbuff *) { return -253; }

// A coalesced datagram for a socket that takes datagrams one by one is cut
// into them first; each one its encapsulation hook hands back goes on to the
// IPv6 handler of the next header it names (here raw sockets of 253).
void t_segments_resubmitted(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdbd, 0, 0, 0xb1), peer = a6(0x2001, 0xdbd, 0, 0, 0xb2);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *tun = bound(t, local, 7500);
  KT_ASSERT_TRUE(t, tun != nullptr);
  struct socket *raw = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &raw), 0);
  udp_sk(tun->sk)->encapsulation_type = 1;
  udp_sk(tun->sk)->encap_receive_hook = resubmit_as_253;
  // Both sides of the switch, as an IPv6 socket's encapsulation option raises them.
  udp_encap_enable();
  udpv6_encap_enable();
  constexpr unsigned int payload = 8 + 300;
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, peer, local, 17, payload);
  KT_ASSERT_TRUE(t, skb != nullptr);
  u8 *u = skb->data + 40;
  u[0] = 40000 >> 8, u[1] = 40000 & 0xff, u[2] = 7500 >> 8, u[3] = 7500 & 0xff;
  u[4] = (u8)(payload >> 8), u[5] = (u8)payload, u[6] = 0x12, u[7] = 0x34;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  skb_shinfo(skb)->gso_size = 100;
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
  skb_shinfo(skb)->gso_segs = 3;
  ip6_dev_fixture::receive(dev, skb);
  KT_EXPECT_EQ(t, skb_queue_len(&raw->sk->receive_queue), 3u);
  KT_EXPECT_EQ(t, queued(tun), 0u);
  udpv6_encap_disable();
  udp_encap_disable();
  udp_sk(tun->sk)->encap_receive_hook = nullptr;
  udp_sk(tun->sk)->encapsulation_type = 0;
  sock_release(raw);
  sock_release(tun);
  dev_test::tst_destroy(dev);
}

// Behind a routing header the first segment is the datagram's next hop: a
// group as the final destination still leaves as a unicast send, with the
// unicast hop limit.
void t_routing_header_first_hop(struct ktest *t) {
  struct in6_addr local = a6(0x2001, 0xdbe, 0, 0, 0xc1), peer = a6(0x2001, 0xdbe, 0, 0, 0xc2),
                  group = a6(0xff05, 0, 0, 0, 0x77);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const u8 mac[6] = {2, 0, 0, 0, 0, 0xc2};
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(peer, dev, mac), 0);
  struct socket *sock = bound(t, local, 7600);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sockopt_value v;
  v.is_kernel = true;
  int hops = 50, mhops = 7;
  v.kernel = &hops;
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 41, 16, v, 4), 0);  // IPV6_UNICAST_HOPS
  v.kernel = &mhops;
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 41, 18, v, 4), 0);  // IPV6_MULTICAST_HOPS
  // A segment-routing header of two segments, the next one (segments left 1) the peer.
  u8 srh[40] = {17, 4, 4, 1, 1, 0, 0, 0};
  memcpy(srh + 8 + 16, &peer, 16);
  v.kernel = srh;
  KT_ASSERT_EQ(t, sock->ops->setsockopt(sock, 41, 57, v, sizeof(srh)), 0);  // IPV6_RTHDR
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = capture_xmit;
  dev->driver_ops = &ops;
  ncaptured = 0;
  struct sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_port = (__be16)__builtin_bswap16(9);
  to.sin6_addr = group;
  struct sock_msg msg = {};
  msg.name = &to;
  msg.namelen = (int)sizeof(to);
  u8 data[16] = {};
  struct kvec vec = {data, sizeof(data)};
  KT_EXPECT_EQ(t, kernel_sendmsg(sock, &msg, &vec, 1, sizeof(data)), (int)sizeof(data));
  dev_test::tst_drain();
  dev->driver_ops = old_ops;
  KT_ASSERT_EQ(t, ncaptured, 1u);
  u8 ip6[40];
  KT_ASSERT_EQ(t, skb_copy_bits(captured[0], skb_network_offset(captured[0]), ip6, 40), 0);
  KT_EXPECT_EQ(t, ip6[7], 50u);
  KT_EXPECT_EQ(t, memcmp(ip6 + 24, &peer, 16), 0);
  kfree_skb(captured[0]);
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

struct ktest_case cases[] = {
    KTEST_CASE(t_hashes_meet_ipv4),
    KTEST_CASE(t_flow_hash),
    KTEST_CASE(t_multicast_copies),
    KTEST_CASE(t_equal_scores),
    KTEST_CASE(t_attached_socket_references),
    KTEST_CASE(t_flow_hash_recorded),
    KTEST_CASE(t_tunnel_errors),
    KTEST_CASE(t_segmented_send),
    KTEST_CASE(t_coalesced_receive),
    KTEST_CASE(t_segments_resubmitted),
    KTEST_CASE(t_routing_header_first_hop),
};

} // namespace

KTEST_SUITE(udp6, cases);
