// ICMPv6 echo sockets over a test device whose transmit hook holds what it
// is given (so the sent buffers stay charged to the socket): the request on
// the wire, and the send memory a send may take.
#include "../../core/tests/dev_fixture.h"
#include "../../ipv4/af_inet_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/socket.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;

struct skbuff *held[64];
unsigned int nheld;

int hold_xmit(struct skbuff *skb, struct net_device *) {
  if (nheld < 64 && !ip6_dev_fixture::own_chatter(skb))
    held[nheld++] = skb;
  else
    kfree_skb(skb);
  return NETDEV_TX_OK;
}

void release_held() {
  for (unsigned int i = 0; i < nheld; i++) kfree_skb(held[i]);
  nheld = 0;
}

struct socket *echo_socket() {
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  const u32 saved[2] = {d->ping_group_range[0], d->ping_group_range[1]};
  d->ping_group_range[0] = d->ping_group_range[1] = 0;  // echo sockets for group 0
  struct socket *sock = nullptr;
  int err = sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 58, &sock);
  d->ping_group_range[0] = saved[0];
  d->ping_group_range[1] = saved[1];
  return err ? nullptr : sock;
}

// Each request leaves with the socket's identifier, the user's sequence and
// data and a checksum that holds.  The sends take their buffers without a
// blocking wait from up to twice the send buffer: held sends use it up and
// the next one is refused with -ENOBUFS.
void t_send_memory(struct ktest *t) {
  const struct in6_addr local = a6(0x2001, 0xdbc, 0, 0, 1), peer = a6(0x2001, 0xdbc, 0, 0, 2);
  struct net_device *dev = ip6_dev_fixture::up_device(local);
  KT_ASSERT_TRUE(t, dev != nullptr);
  const u8 mac[6] = {2, 0, 0, 0, 0, 2};
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(peer, dev, mac), 0);
  static struct netdev_driver_ops ops;
  const struct netdev_driver_ops *old_ops = dev->driver_ops;
  ops = *old_ops;
  ops.ndo_start_xmit = hold_xmit;
  dev->driver_ops = &ops;
  struct socket *sock = echo_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  sk->send_buf = 8192;
  static u8 req[1000];
  for (unsigned int i = 8; i < sizeof(req); i++) req[i] = (u8)(i * 5 + 1);
  req[0] = 128;
  req[4] = 0xaa;  // an identifier the kernel replaces
  req[5] = 0xbb;
  struct sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_addr = peer;
  nheld = 0;
  int sent = 0, err = 0;
  for (int seq = 1; seq <= 60 && !err; seq++) {
    req[7] = (u8)seq;
    struct sock_msg msg = {};
    msg.name = &to;
    msg.namelen = (int)sizeof(to);
    struct kvec vec = {req, sizeof(req)};
    int n = kernel_sendmsg(sock, &msg, &vec, 1, sizeof(req));
    if (n == (int)sizeof(req))
      sent++;
    else
      err = n;
    dev_test::tst_drain();
  }
  KT_EXPECT_EQ(t, err, -ENOBUFS);
  KT_EXPECT_TRUE(t, sent >= 2 && (unsigned int)sent == nheld);
  KT_EXPECT_TRUE(t, (unsigned int)sk_wmem_alloc_get(sk) > 8192u);
  if (KT_EXPECT_TRUE(t, nheld > 0)) {
    const u8 *ip = skb_network_header(held[0]);
    const u8 *icmp = ip + 40;
    const u16 ident = (u16)inet_num(sk);
    KT_EXPECT_EQ(t, ip[6], 58);
    KT_EXPECT_EQ(t, icmp[0], 128);
    KT_EXPECT_EQ(t, icmp[4] << 8 | icmp[5], ident);
    KT_EXPECT_EQ(t, icmp[7], 1);
    KT_EXPECT_EQ(t, memcmp(icmp + 8, req + 8, sizeof(req) - 8), 0);
    __wsum sum = csum_partial(icmp, (int)sizeof(req), 0);
    KT_EXPECT_EQ(t, (int)csum_ipv6_magic(ip + 8, ip + 24, sizeof(req), 58, sum), 0);
  }
  release_held();
  dev->driver_ops = old_ops;
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_send_memory),
};

} // namespace

KTEST_SUITE(ping6, cases);
