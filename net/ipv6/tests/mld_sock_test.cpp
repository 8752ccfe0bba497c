// Multicast memberships of IPv6 sockets on a test device: the join and
// leave refusals (a second join, a group not joined, a missing interface,
// a unicast group), the device group's users following its sockets,
// exclude- and include-mode source changes and what the socket and the
// device then accept, the source limit and the list's growth, whole
// filters set and read back, what a source list is charged, and closing a socket dropping its groups.
#include "../../core/tests/dev_fixture.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net/socket.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "../mcast_internal.h"

namespace {

using in6_addr_fixture::a6;

struct in6_addr group_addr() { return a6(0xff05, 0, 0, 1, 3); }

struct socket *udp6_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock)) return nullptr;
  return sock;
}

int join(struct socket *s, int ifindex, const struct in6_addr &g, unsigned int mode = MCAST_EXCLUDE) {
  rtnl_lock();
  int err = ipv6_sock_mc_join_with_mode(s->sk, ifindex, &g, mode);
  rtnl_unlock();
  return err;
}
int drop(struct socket *s, int ifindex, const struct in6_addr &g) {
  rtnl_lock();
  int err = ipv6_sock_mc_drop(s->sk, ifindex, &g);
  rtnl_unlock();
  return err;
}
int source(struct socket *s, bool add, unsigned int mode, int ifindex, const struct in6_addr &g,
           const struct in6_addr &src) {
  struct ipv6_group_source_req req = {ifindex, g, src};
  rtnl_lock();
  int err = ipv6_sock_source_change(add, mode, s->sk, &req);
  rtnl_unlock();
  return err;
}

// The users of dev's record of g, 0 without one.
int users(struct net_device *dev, const struct in6_addr &g) {
  struct mld_group *mc = mld_group_lookup(__in6_dev_get(dev), &g);
  return mc ? mc->users : 0;
}

struct in6_addr src_n(unsigned int n) { return a6(0xfd00, 0, 0, 0x55, (u16)n); }

void t_join_leave(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr group = group_addr();
  struct socket *s = udp6_socket(), *s2 = udp6_socket();
  KT_ASSERT_TRUE(t, s && s2);
  int ix = dev->ifindex;
  KT_EXPECT_EQ(t, join(s, ix, group), 0);
  KT_EXPECT_EQ(t, users(dev, group), 1);
  const struct in6_addr any_src = src_n(1);
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(s->sk, &group, &any_src));

  struct {
    int (*op)(struct socket *, int, const struct in6_addr &);
    int ifindex;
    struct in6_addr g;
    int rc;
  } rows[] = {
      {[](struct socket *k, int i, const struct in6_addr &g) { return join(k, i, g); }, ix, group, -EADDRINUSE},
      // Interface 0 clashes with the membership on any interface.
      {[](struct socket *k, int i, const struct in6_addr &g) { return join(k, i, g); }, 0, group, -EADDRINUSE},
      {[](struct socket *k, int i, const struct in6_addr &g) { return join(k, i, g); }, ix, a6(0xfd00, 0, 0, 0, 9),
       -EINVAL},
      {[](struct socket *k, int i, const struct in6_addr &g) { return join(k, i, g); }, 0x7ffffff0,
       a6(0xff05, 0, 0, 1, 4), -ENODEV},
      {drop, ix, a6(0xff05, 0, 0, 1, 9), -EADDRNOTAVAIL},
      {drop, ix, a6(0xfd00, 0, 0, 0, 9), -EINVAL},
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, r.op(s, r.ifindex, r.g), r.rc);
  KT_EXPECT_EQ(t, users(dev, group), 1);

  // A second socket is a second user of the same device record.
  KT_EXPECT_EQ(t, join(s2, ix, group), 0);
  KT_EXPECT_EQ(t, users(dev, group), 2);
  KT_EXPECT_EQ(t, drop(s2, 0, group), 0);
  KT_EXPECT_EQ(t, drop(s2, 0, group), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, users(dev, group), 1);

  // Closing a socket drops every group it holds.
  const struct in6_addr other = a6(0xff05, 0, 0, 1, 5);
  KT_EXPECT_EQ(t, join(s, ix, other), 0);
  KT_EXPECT_EQ(t, users(dev, other), 1);
  sock_release(s);
  KT_EXPECT_EQ(t, users(dev, group), 0);
  KT_EXPECT_EQ(t, users(dev, other), 0);
  sock_release(s2);
  dev_test::tst_destroy(dev);
}

void t_source_changes(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr group = group_addr();
  struct socket *a = udp6_socket(), *b = udp6_socket();
  KT_ASSERT_TRUE(t, a && b);
  int ix = dev->ifindex;
  const struct in6_addr s1 = src_n(1), s2 = src_n(2);

  // Exclude mode: a blocks s1.
  KT_EXPECT_EQ(t, join(a, ix, group), 0);
  KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, s1), 0);
  KT_EXPECT_FALSE(t, ipv6_sock_mc_accepts(a->sk, &group, &s1));
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(a->sk, &group, &s2));
  KT_EXPECT_FALSE(t, ipv6_dev_group_accepts(dev, &group, &s1));
  KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &group, &s2));
  // A user without a filter: not every exclude user excludes s1 any more.
  KT_EXPECT_EQ(t, join(b, ix, group), 0);
  KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &group, &s1));
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(b->sk, &group, &s1));
  KT_EXPECT_EQ(t, drop(b, ix, group), 0);
  KT_EXPECT_FALSE(t, ipv6_dev_group_accepts(dev, &group, &s1));

  struct {
    bool add;
    unsigned int mode;
    int ifindex;
    struct in6_addr g, src;
    int rc;
  } rows[] = {
      {true, MCAST_EXCLUDE, ix, group, s1, -EADDRNOTAVAIL},           // already listed
      {true, MCAST_INCLUDE, ix, group, s2, -EINVAL},                  // a list of the other mode
      {false, MCAST_EXCLUDE, ix, group, s2, -EADDRNOTAVAIL},          // not listed
      {true, MCAST_EXCLUDE, ix, a6(0xff05, 0, 0, 0, 7), s2, -EINVAL},  // no membership
      {true, MCAST_EXCLUDE, ix, a6(0xfd00, 0, 0, 0, 7), s2, -EINVAL},  // not a group
      {true, MCAST_EXCLUDE, 0x7ffffff0, group, s2, -ENODEV},
  };
  for (auto &r : rows) KT_EXPECT_EQ(t, source(a, r.add, r.mode, r.ifindex, r.g, r.src), r.rc);
  KT_EXPECT_EQ(t, source(a, false, MCAST_EXCLUDE, ix, group, s1), 0);
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(a->sk, &group, &s1));
  KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &group, &s1));
  KT_EXPECT_EQ(t, drop(a, ix, group), 0);

  // Include mode: only the listed source passes; removing the last source leaves the group.
  KT_EXPECT_EQ(t, join(a, ix, group, MCAST_INCLUDE), 0);
  KT_EXPECT_EQ(t, source(a, true, MCAST_INCLUDE, ix, group, s1), 0);
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(a->sk, &group, &s1));
  KT_EXPECT_FALSE(t, ipv6_sock_mc_accepts(a->sk, &group, &s2));
  KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &group, &s1));
  KT_EXPECT_FALSE(t, ipv6_dev_group_accepts(dev, &group, &s2));
  KT_EXPECT_EQ(t, users(dev, group), 1);
  KT_EXPECT_EQ(t, source(a, false, MCAST_INCLUDE, ix, group, s1), 0);
  KT_EXPECT_EQ(t, users(dev, group), 0);
  KT_EXPECT_EQ(t, drop(a, ix, group), -EADDRNOTAVAIL);

  // The source limit (64 by default); the list grows ten entries at a time.
  KT_EXPECT_EQ(t, join(a, ix, group), 0);
  for (unsigned int i = 0; i < 11; i++) KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(100 + i)), 0);
  KT_EXPECT_EQ(t, inet6_sk(a->sk)->mc_groups->sflist->capacity, 20u);
  for (unsigned int i = 11; i < (unsigned int)sysctl_mld_max_msf; i++)
    KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(100 + i)), 0);
  KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(999)), -ENOBUFS);
  KT_EXPECT_EQ(t, inet6_sk(a->sk)->mc_groups->sflist->count, (u32)sysctl_mld_max_msf);
  KT_EXPECT_EQ(t, source(a, false, MCAST_EXCLUDE, ix, group, src_n(100)), 0);
  const struct in6_addr second = src_n(101);
  KT_EXPECT_TRUE(t, ipv6_addr_equal(&inet6_sk(a->sk)->mc_groups->sflist->addrs[0], &second));  // the order is kept
  sock_release(a);
  sock_release(b);
  KT_EXPECT_EQ(t, users(dev, group), 0);
  dev_test::tst_destroy(dev);
}

// A source list is charged as its capacity and count words and its addresses; a full list grows
// before a source already listed is refused, so a growth over the option memory limit is ENOBUFS.
void t_source_list_memory(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr group = group_addr();
  struct socket *a = udp6_socket();
  KT_ASSERT_TRUE(t, a != nullptr);
  int ix = dev->ifindex;
  KT_EXPECT_EQ(t, join(a, ix, group), 0);
  const int base = atomic_read(&a->sk->option_mem);
  for (unsigned int i = 0; i < 10; i++) KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(i)), 0);
  KT_EXPECT_EQ(t, atomic_read(&a->sk->option_mem) - base, 8 + 16 * 10);

  const int saved = sysctl_optmem_max;
  sysctl_optmem_max = base + (8 + 16 * 10) + (8 + 16 * 20);  // the old list and the grown one: one byte short
  KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(3)), -ENOBUFS);
  sysctl_optmem_max = saved;
  KT_EXPECT_EQ(t, inet6_sk(a->sk)->mc_groups->sflist->capacity, 10u);
  KT_EXPECT_EQ(t, source(a, true, MCAST_EXCLUDE, ix, group, src_n(3)), -EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, inet6_sk(a->sk)->mc_groups->sflist->capacity, 20u);
  KT_EXPECT_EQ(t, inet6_sk(a->sk)->mc_groups->sflist->count, 10u);
  KT_EXPECT_EQ(t, atomic_read(&a->sk->option_mem) - base, 8 + 16 * 20);
  KT_EXPECT_EQ(t, drop(a, ix, group), 0);
  KT_EXPECT_EQ(t, atomic_read(&a->sk->option_mem), base - (int)sizeof(struct ipv6_sock_membership));
  sock_release(a);
  dev_test::tst_destroy(dev);
}

void t_whole_filter(struct ktest *t) {
  struct net_device *dev = ip6_dev_fixture::up_device(a6(0xfd00, 0, 0, 0, 1));
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct in6_addr group = group_addr();
  struct socket *s = udp6_socket();
  KT_ASSERT_TRUE(t, s != nullptr);
  int ix = dev->ifindex;
  struct in6_addr srcs[5];
  for (unsigned int i = 0; i < 5; i++) srcs[i] = src_n(i + 1);
  const struct in6_addr stranger = src_n(9);

  rtnl_lock();
  struct ipv6_group_filter gf = {ix, group, MCAST_INCLUDE, 5};
  KT_EXPECT_EQ(t, ipv6_sock_filter_set(s->sk, &gf, srcs), -EINVAL);  // no membership yet
  gf.fmode = 2;
  KT_EXPECT_EQ(t, ipv6_sock_filter_set(s->sk, &gf, srcs), -EINVAL);  // no such mode
  KT_EXPECT_EQ(t, ipv6_sock_mc_join(s->sk, ix, &group), 0);
  gf.fmode = MCAST_INCLUDE;
  KT_EXPECT_EQ(t, ipv6_sock_filter_set(s->sk, &gf, srcs), 0);
  rtnl_unlock();
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(s->sk, &group, &srcs[4]));
  KT_EXPECT_FALSE(t, ipv6_sock_mc_accepts(s->sk, &group, &stranger));
  KT_EXPECT_FALSE(t, ipv6_dev_group_accepts(dev, &group, &stranger));

  rtnl_lock();
  // Read back: mode and count (no room asked); a copy that fails is -EFAULT.
  struct ipv6_group_filter got = {ix, group, 7, 0};
  KT_EXPECT_EQ(t, ipv6_sock_filter_get(s->sk, &got, nullptr), 0);
  KT_EXPECT_EQ(t, got.fmode, MCAST_INCLUDE);
  KT_EXPECT_EQ(t, got.numsrc, 5u);
  got.numsrc = 2;
  KT_EXPECT_EQ(t, ipv6_sock_filter_get(s->sk, &got, nullptr), -EFAULT);
  struct ipv6_group_filter none = {0, group, 0, 0};
  KT_EXPECT_EQ(t, ipv6_sock_filter_get(s->sk, &none, nullptr), -EADDRNOTAVAIL);  // the interface must match
  // Back to exclude mode with one source: the old sources leave the device record.
  struct ipv6_group_filter ex = {ix, group, MCAST_EXCLUDE, 1};
  KT_EXPECT_EQ(t, ipv6_sock_filter_set(s->sk, &ex, &srcs[0]), 0);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, ipv6_sock_mc_accepts(s->sk, &group, &srcs[0]));
  KT_EXPECT_TRUE(t, ipv6_sock_mc_accepts(s->sk, &group, &stranger));
  KT_EXPECT_TRUE(t, ipv6_dev_group_accepts(dev, &group, &stranger));
  KT_EXPECT_FALSE(t, ipv6_dev_group_accepts(dev, &group, &srcs[0]));
  struct mld_group *mc = mld_group_lookup(__in6_dev_get(dev), &group);
  KT_ASSERT_TRUE(t, mc != nullptr);
  KT_EXPECT_EQ(t, mc->filter_count[MCAST_INCLUDE], 0ul);
  KT_EXPECT_EQ(t, mc->filter_count[MCAST_EXCLUDE], 1ul);
  KT_EXPECT_EQ(t, mc->filter_mode, MCAST_EXCLUDE);

  // An include filter without sources leaves the group.
  rtnl_lock();
  struct ipv6_group_filter empty = {ix, group, MCAST_INCLUDE, 0};
  KT_EXPECT_EQ(t, ipv6_sock_filter_set(s->sk, &empty, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, users(dev, group), 0);
  sock_release(s);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_join_leave),
    KTEST_CASE(t_source_changes),
    KTEST_CASE(t_whole_filter),
    KTEST_CASE(t_source_list_memory),
};

} // namespace

KTEST_SUITE(mld_sock, cases);
