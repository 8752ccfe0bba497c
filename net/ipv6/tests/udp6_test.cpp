// UDP over IPv6 on a test device: the address hashes shared with IPv4, a
// multicast datagram's copies (with few sockets on the port and with more
// than the port chain scan takes), and the socket equal scores choose.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "../udp6_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/socket.h"
#include "net/udp.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;

// A UDP datagram from src:40000 to dst:port on dev, with a good checksum.
struct skbuff *datagram(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst, u16 port) {
  constexpr unsigned int payload = 12;
  struct skbuff *skb = dev_test::tst_frame(dev, 0x86dd, 40 + payload);
  if (!skb) return nullptr;
  skb_reset_network_header(skb);
  u8 *h = skb->data;
  memset(h, 0, 40 + payload);
  h[0] = 0x60;
  h[5] = payload;
  h[6] = 17;
  h[7] = 64;
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &dst, 16);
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

struct ktest_case cases[] = {
    KTEST_CASE(t_hashes_meet_ipv4),
    KTEST_CASE(t_multicast_copies),
    KTEST_CASE(t_equal_scores),
};

} // namespace

KTEST_SUITE(udp6, cases);
