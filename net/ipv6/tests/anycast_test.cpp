// IPv6 anycast addresses on a test device: a socket's double join keeps one
// record with two users and its forwarding entry until the last leave; the
// joins refused (multicast, a unicast address of the host, outside the
// device's prefixes on a host) and the leave of an address never joined;
// closing a socket drops its memberships; device records count their
// users, and unregistration takes them all.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"

namespace {

using in6_addr_fixture::a6;

struct socket *udp6_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock)) return nullptr;
  return sock;
}

int join(struct socket *s, int ifindex, const struct in6_addr &a) {
  rtnl_lock();
  int err = ipv6_socket_anycast_join(s->sk, ifindex, &a);
  rtnl_unlock();
  return err;
}
int leave(struct socket *s, int ifindex, const struct in6_addr &a) {
  rtnl_lock();
  int err = ipv6_socket_anycast_leave(s->sk, ifindex, &a);
  rtnl_unlock();
  return err;
}

// The device's record of a, or none.
struct ipv6_anycast_entry *record(struct net_device *dev, const struct in6_addr &a) {
  for (auto *ac = (struct ipv6_anycast_entry *)__in6_dev_get(dev)->anycast_list; ac; ac = ac->next)
    if (ipv6_addr_equal(&ac->addr, &a)) return ac;
  return nullptr;
}

// The users of the device's record of a, or 0 without one.
int users(struct net_device *dev, const struct in6_addr &a) {
  struct ipv6_anycast_entry *ac = record(dev, a);
  return ac ? ac->users : 0;
}

// Whether the local table answers a with an anycast entry on dev.
bool anycast_route(struct net_device *dev, const struct in6_addr &a) {
  struct fib6_table *t = ipv6_net(&init_net)->fib6_local_tbl;
  struct flowi6 fl = {};
  fl.daddr = a;
  fl.oif = dev->ifindex;
  struct fib6_lookup_result res = {};
  rcu_read_lock();
  fib6_table_select(&init_net, t, dev->ifindex, &fl, &res, 0);
  bool hit = res.f6i && res.f6i != ipv6_net(&init_net)->fib6_null_entry && (res.f6i->flags & RTF6_ANYCAST) &&
             res.f6i->dst.plen == 128 && ipv6_addr_equal(&res.f6i->dst.addr, &a);
  rcu_read_unlock();
  return hit;
}

void t_socket_joins(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *s = udp6_socket();
  KT_ASSERT_TRUE(t, s != nullptr);
  const struct in6_addr ac = a6(0xfd00, 0, 0, 0, 0x99);

  // Two joins: one record, two users; the first leave keeps it and its entry.
  KT_EXPECT_EQ(t, join(s, dev->ifindex, ac), 0);
  KT_EXPECT_EQ(t, join(s, dev->ifindex, ac), 0);
  KT_EXPECT_EQ(t, users(dev, ac), 2);
  KT_EXPECT_TRUE(t, anycast_route(dev, ac));
  KT_EXPECT_TRUE(t, ipv6_anycast_lookup(&init_net, dev, &ac));
  KT_EXPECT_TRUE(t, ipv6_anycast_lookup(&init_net, nullptr, &ac));
  KT_EXPECT_FALSE(t, ipv6_anycast_lookup(&init_net, init_net.loopback_dev, &ac));
  KT_EXPECT_EQ(t, leave(s, dev->ifindex, ac), 0);
  KT_EXPECT_EQ(t, users(dev, ac), 1);
  KT_EXPECT_TRUE(t, anycast_route(dev, ac));
  KT_EXPECT_EQ(t, leave(s, 0, ac), 0);
  KT_EXPECT_EQ(t, users(dev, ac), 0);
  KT_EXPECT_FALSE(t, anycast_route(dev, ac));
  KT_EXPECT_FALSE(t, ipv6_anycast_lookup(&init_net, nullptr, &ac));

  // Refusals.
  struct {
    struct in6_addr addr;
    int rc;
  } rows[] = {
      {a6(0xff05, 0, 0, 0, 1), -EINVAL},            // a multicast address
      {a6(0xfd00, 0, 0, 0, 1), -EINVAL},            // the host's own unicast address
      {a6(0x2001, 0xdb8, 0, 0, 5), -EADDRNOTAVAIL},  // outside every prefix of the (host's) device
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, join(s, dev->ifindex, r.addr), r.rc);
  KT_EXPECT_EQ(t, leave(s, 0, a6(0xfd00, 0, 0, 0, 0x77)), -ENOENT);

  // Closing the socket drops what it still holds.
  KT_EXPECT_EQ(t, join(s, dev->ifindex, ac), 0);
  KT_EXPECT_EQ(t, users(dev, ac), 1);
  sock_release(s);
  KT_EXPECT_EQ(t, users(dev, ac), 0);
  KT_EXPECT_FALSE(t, anycast_route(dev, ac));
  dev_test::tst_destroy(dev);
}

void t_device_records(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  const struct in6_addr router = a6(0xfd00);
  // A host holds no subnet-router anycast address; the record a forwarding device would add counts users.
  KT_EXPECT_EQ(t, users(dev, router), 0);
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_anycast_add(idev, &router), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, users(dev, router), 1);
  // The removal deletes the forwarding entry (the table's reference) and the freed record
  // releases its own: the two references taken here are all that stay.
  struct ipv6_anycast_entry *rec = record(dev, router);
  KT_ASSERT_TRUE(t, rec != nullptr);
  struct fib6_info *f6i = rec->f6i;
  fib6_info_hold(f6i);
  fib6_info_hold(f6i);
  rtnl_lock();
  KT_EXPECT_EQ(t, ipv6_dev_anycast_remove(idev, &router), 0);
  KT_EXPECT_EQ(t, ipv6_dev_anycast_remove(idev, &router), -ENOENT);
  rtnl_unlock();
  rcu_barrier();
  KT_EXPECT_EQ(t, refcount_read(&f6i->refcount), 2u);
  fib6_info_release(f6i);
  fib6_info_release(f6i);
  rtnl_lock();
  // Unregistration takes every record, whatever its users.
  KT_EXPECT_EQ(t, ipv6_dev_anycast_add(idev, &router), 0);
  KT_EXPECT_EQ(t, ipv6_dev_anycast_add(idev, &router), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, users(dev, router), 2);
  dev_test::tst_destroy(dev);
  KT_EXPECT_FALSE(t, ipv6_anycast_lookup(&init_net, nullptr, &router));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_socket_joins),
    KTEST_CASE(t_device_records),
};

} // namespace

KTEST_SUITE(anycast6, cases);
