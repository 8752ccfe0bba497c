// IPv6 with an L3 master: a slave's routes in the master's table and its
// addresses flushed when it joins, address checks and source choice kept to
// one L3 domain, the slave answering solicitations for its master's
// addresses, received packets (alone or listed) handed to the master,
// redirects of packets received through the master sent by the
// slave, socket options taking a slave of the bound master, raw sockets
// taking packets of a slave, echo sockets taking the replies of a slave,
// and route lookups through an l3mdev rule for flows leaving a slave.
#include "../../core/tests/dev_fixture.h"
#include "../../core/tests/rule_request.h"
#include "../../ipv4/af_inet_internal.h"
#include "in6_addr_fixture.h"
#include "ip6_dev_fixture.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/etherdevice.h"
#include "net/fib_rules.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/l3mdev.h"
#include "net/ndisc.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/ping.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/in6.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

using in6_addr_fixture::a6;
using ip6_dev_fixture::add_addr;

constexpr u32 MASTER_TABLE = 1001;
u32 master_table(const struct net_device *) { return MASTER_TABLE; }
const struct l3mdev_master_ops table_ops = {master_table, nullptr, nullptr, nullptr};
const struct l3mdev_master_ops no_table_ops = {nullptr, nullptr, nullptr, nullptr};

// A master, a slave linked under it (both opened, Ethernet-like), and a
// plain device outside the domain.
struct rig {
  struct net_device *master, *slave, *plain;
};

struct net_device *ether_device() {
  static u8 last = 0x10;
  struct net_device *dev = dev_test::tst_create();
  if (!dev) return nullptr;
  const u8 mac[6] = {0x52, 0x54, 0x00, 0x6d, 0x00, last++};
  memcpy(dev->address, mac, 6);
  memset(dev->broadcast, 0xff, 6);
  dev->header_ops = &eth_header_ops;
  dev->hard_header_len = 14;
  __in6_dev_get(dev)->cnf.accept_dad = 0;
  return dev;
}

int link_slave(struct net_device *slave, struct net_device *master) {
  slave->priv_flags |= IFF_L3MDEV_SLAVE;
  rtnl_lock();
  int err = netdev_master_upper_dev_link(slave, master, nullptr, nullptr, nullptr);
  rtnl_unlock();
  return err;
}

bool rig_make(struct ktest *t, rig *r, const struct l3mdev_master_ops *ops) {
  r->master = ether_device();
  r->slave = ether_device();
  r->plain = ether_device();
  if (!KT_EXPECT_TRUE(t, r->master && r->slave && r->plain)) return false;
  r->master->priv_flags |= IFF_L3MDEV_MASTER;
  r->master->l3mdev_ops = ops;
  if (!KT_EXPECT_EQ(t, link_slave(r->slave, r->master), 0)) return false;
  struct net_device *all[3] = {r->master, r->slave, r->plain};
  for (struct net_device *d : all)
    if (!KT_EXPECT_EQ(t, dev_test::tst_open(d), 0)) return false;
  return true;
}

void rig_free(rig *r) {
  if (r->slave && r->master) {
    rtnl_lock();
    netdev_upper_dev_unlink(r->slave, r->master);
    rtnl_unlock();
  }
  struct net_device *all[3] = {r->slave, r->plain, r->master};
  for (struct net_device *d : all) {
    if (!d) continue;
    d->priv_flags &= ~(IFF_L3MDEV_MASTER | IFF_L3MDEV_SLAVE);
    d->l3mdev_ops = nullptr;
    dev_test::tst_destroy(d);
  }
}

// Whether table id holds dst/plen through dev.
bool in_table(u32 id, const struct in6_addr &dst, int plen, const struct net_device *dev) {
  struct fib6_table *tb = fib6_get_table(&init_net, id);
  if (!tb) return false;
  bool found = false;
  rcu_read_lock();
  struct fib6_node *fn = fib6_find_exact(&tb->root, &dst, plen, nullptr, 0, true);
  for (struct fib6_info *rt = fn ? rcu_dereference(fn->routes) : nullptr; rt; rt = rcu_dereference(rt->next))
    found |= rt->nh[0].dev == dev;
  rcu_read_unlock();
  return found;
}

bool has_address(struct net_device *dev, const struct in6_addr &a) {
  struct inet6_address *ifp = ipv6_address_get(&init_net, &a, dev, 1);
  if (ifp) inet6_address_put(ifp);
  return ifp != nullptr;
}

// A slave's prefix, local and default-router routes go to its master's
// table; a device with an address loses it when it joins a master.
void t_routes_in_master_table(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &table_ops)) return rig_free(&r);
  const struct in6_addr addr = a6(0x2001, 0xdb8, 0x6d, 0, 1), prefix = a6(0x2001, 0xdb8, 0x6d, 0, 0),
                        router = a6(0xfe80, 0, 0, 0, 0x99);
  KT_ASSERT_EQ(t, add_addr(r.slave, addr), 0);
  const struct {
    u32 table;
    struct in6_addr dst;
    int plen;
    bool present;
  } rows[] = {
      {MASTER_TABLE, prefix, 64, true},  {RT6_TABLE_MAIN, prefix, 64, false},
      {MASTER_TABLE, addr, 128, true},   {RT6_TABLE_LOCAL, addr, 128, false},
  };
  for (auto &row : rows) KT_EXPECT_EQ(t, in_table(row.table, row.dst, row.plen, r.slave), row.present);
  struct fib6_info *rt = addrconf_prefix_route_find(&prefix, 64, r.slave, 0, 0, false);
  KT_EXPECT_TRUE(t, rt != nullptr);
  if (rt) fib6_info_release(rt);
  rt = rt6_default_router_add(&init_net, &router, r.slave, 0);
  KT_EXPECT_TRUE(t, rt != nullptr);
  if (rt) fib6_info_release(rt);
  KT_EXPECT_TRUE(t, in_table(MASTER_TABLE, in6addr_any, 0, r.slave));
  KT_EXPECT_FALSE(t, in_table(RT6_TABLE_MAIN, in6addr_any, 0, r.slave));

  // The plain device joins the master: its address and routes go.
  const struct in6_addr plain_addr = a6(0x2001, 0xdb8, 0x6e, 0, 1);
  KT_ASSERT_EQ(t, add_addr(r.plain, plain_addr), 0);
  KT_EXPECT_TRUE(t, has_address(r.plain, plain_addr));
  KT_ASSERT_EQ(t, link_slave(r.plain, r.master), 0);
  KT_EXPECT_FALSE(t, has_address(r.plain, plain_addr));
  KT_EXPECT_FALSE(t, in_table(RT6_TABLE_MAIN, a6(0x2001, 0xdb8, 0x6e, 0, 0), 64, r.plain));
  rtnl_lock();
  netdev_upper_dev_unlink(r.plain, r.master);
  rtnl_unlock();
  rig_free(&r);
}

// Address checks, the device lookup and source choice see one L3 domain: the master's, or the
// devices without a master.
void t_address_domain(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &no_table_ops)) return rig_free(&r);
  const struct in6_addr on_master = a6(0x2001, 0xdb8, 0x70, 0, 1), on_slave = a6(0x2001, 0xdb8, 0x71, 0, 1),
                        on_plain = a6(0x2001, 0xdb8, 0x72, 0, 1), toward_plain = a6(0x2001, 0xdb8, 0x72, 0, 0x99);
  KT_ASSERT_EQ(t, add_addr(r.master, on_master), 0);
  KT_ASSERT_EQ(t, add_addr(r.slave, on_slave), 0);
  KT_ASSERT_EQ(t, add_addr(r.plain, on_plain), 0);
  const struct {
    const char *what;
    const struct in6_addr *addr;
    struct net_device *dev;
    bool ours;
  } checks[] = {
      {"master's address from its slave", &on_master, r.slave, true},
      {"slave's address from its master", &on_slave, r.master, true},
      {"master's address from outside", &on_master, r.plain, false},
      {"master's address with no device", &on_master, nullptr, false},
      {"plain address with no device", &on_plain, nullptr, true},
      {"plain address from the slave", &on_plain, r.slave, false},
  };
  for (auto &c : checks)
    if (!KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, c.addr, c.dev, 0), c.ours)) ktest_note("%s", c.what);
  // The device lookup sees the same domain (and, given a device, only that device's addresses).
  const struct {
    const char *what;
    const struct in6_addr *addr;
    struct net_device *dev;
    struct net_device *want;
  } finds[] = {
      {"master's address with no device", &on_master, nullptr, nullptr},
      {"slave's address with no device", &on_slave, nullptr, nullptr},
      {"plain address with no device", &on_plain, nullptr, r.plain},
      {"slave's address on the slave", &on_slave, r.slave, r.slave},
      {"master's address on the slave", &on_master, r.slave, nullptr},
  };
  for (auto &f : finds)
    if (!KT_EXPECT_TRUE(t, ipv6_dev_find(&init_net, f.addr, f.dev) == f.want)) ktest_note("%s", f.what);
  // Toward the plain device's prefix: from the slave only the domain's addresses are candidates.
  const struct {
    struct net_device *dev;
    const struct in6_addr *want;
  } sources[] = {
      {r.slave, &on_slave},
      {r.plain, &on_plain},
      {nullptr, &on_plain},
  };
  for (auto &s : sources) {
    struct in6_addr got = {};
    KT_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, s.dev, &toward_plain, 0, &got), 0);
    KT_EXPECT_MEMEQ(t, &got, s.want, 16);
  }
  rig_free(&r);
}

// What post-routing saw: each packet's first bytes and the device it left on.
struct sent_log {
  struct {
    int ifindex;
    unsigned int len;
    u8 b[96];
  } p[6];
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (sent.count >= 6 || ip6_dev_fixture::listener_report(skb)) return NF_ACCEPT;
  auto &s = sent.p[sent.count++];
  s = {};
  s.ifindex = state->out ? state->out->ifindex : 0;
  int off = skb_network_offset(skb);
  s.len = skb->len - (unsigned int)off;
  skb_copy_bits(skb, off, s.b, s.len < sizeof(s.b) ? (int)s.len : (int)sizeof(s.b));
  return NF_ACCEPT;
}

int sent_of_type(u8 type) {
  for (int i = 0; i < sent.count; i++)
    if (sent.p[i].len > 40 && sent.p[i].b[6] == 58 && sent.p[i].b[40] == type) return i;
  return -1;
}

// A received ICMPv6 message of len bytes inside an IPv6 header with hop limit 255.
void receive_icmp(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr, const u8 *icmp,
                  unsigned int len) {
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(dev, saddr, daddr, 58, len, 255);
  if (!skb) return;
  u8 *h = skb->data;
  memcpy(h + 40, icmp, len);
  __sum16 sum = csum_ipv6_magic(saddr.s6_addr, daddr.s6_addr, len, 58, csum_partial(h + 40, (int)len, 0));
  memcpy(h + 42, &sum, 2);
  ip6_dev_fixture::receive(dev, skb);
}

// A slave answers a solicitation for its master's address (and not one for
// an address outside the domain); a packet received through the master is
// redirected by the slave it came in on.
void t_neighbour_discovery(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &no_table_ops)) return rig_free(&r);
  const struct in6_addr on_master = a6(0x2001, 0xdb8, 0x73, 0, 1), on_slave = a6(0x2001, 0xdb8, 0x73, 0, 2),
                        on_plain = a6(0x2001, 0xdb8, 0x74, 0, 1), peer = a6(0x2001, 0xdb8, 0x73, 0, 9),
                        far = a6(0x2001, 0xdb9, 0, 0, 5), better = a6(0xfe80, 0, 0, 0, 2);
  KT_ASSERT_EQ(t, add_addr(r.master, on_master), 0);
  KT_ASSERT_EQ(t, add_addr(r.slave, on_slave), 0);
  KT_ASSERT_EQ(t, add_addr(r.plain, on_plain), 0);
  struct nf_hook_ops ops = {};
  ops.hook = record_sent;
  ops.pf = NFPROTO_IPV6;
  ops.hooknum = NF_INET_POST_ROUTING;
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  const struct {
    const struct in6_addr *target;
    bool answered;
  } solicitations[] = {{&on_master, true}, {&on_slave, true}, {&on_plain, false}};
  for (auto &s : solicitations) {
    u8 msg[32] = {135};
    memcpy(msg + 8, s.target, 16);
    const u8 sllao[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x09};
    memcpy(msg + 24, sllao, 8);
    sent = {};
    receive_icmp(r.slave, peer, *s.target, msg, 32);
    int i = sent_of_type(136);
    KT_EXPECT_EQ(t, i >= 0, s.answered);
    if (i >= 0) {
      KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
      KT_EXPECT_MEMEQ(t, sent.p[i].b + 48, s.target, 16);
    }
  }

  // A packet from peer toward far that came in on the slave through the master.
  const u8 router_mac[6] = {0x52, 0x56, 0, 0, 0, 2};
  KT_ASSERT_EQ(t, ip6_dev_fixture::stale_neighbour(better, r.slave, router_mac), 0);
  struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.master, peer, far, 59, 60);
  KT_ASSERT_TRUE(t, skb != nullptr);
  ((struct ipv6_skb_cb *)skb->control_block)->iif = r.slave->ifindex;
  sent = {};
  ip6_dev_fixture::send_redirect(skb, better);
  kfree_skb(skb);
  int i = sent_of_type(137);
  KT_EXPECT_TRUE(t, i >= 0);
  if (i >= 0) {
    KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
    KT_EXPECT_EQ(t, sent.p[i].b[8], 0xfe);  // from the slave's link-local address
    KT_EXPECT_MEMEQ(t, sent.p[i].b + 24, &peer, 16);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_free(&r);
}

int set_opt(struct socket *sock, int name, void *val, unsigned int len) {
  struct sockopt_value v = {};
  v.kernel = val;
  v.is_kernel = true;
  return sock->ops->setsockopt(sock, SOL_IPV6, name, v, len);
}

// A socket bound to the master takes the master's slave as multicast and
// packet-information interface, but not a device outside the domain.
void t_socket_options(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &no_table_ops)) return rig_free(&r);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock), 0);
  sock->sk->common.bound_ifindex = r.master->ifindex;
  const struct {
    struct net_device *dev;
    int err;
  } rows[] = {{r.slave, 0}, {r.master, 0}, {r.plain, -EINVAL}};
  for (auto &row : rows) {
    int idx = row.dev->ifindex;
    KT_EXPECT_EQ(t, set_opt(sock, IPV6_MULTICAST_IF, &idx, sizeof(idx)), row.err);
    struct in6_pktinfo info = {};
    info.ipi6_ifindex = idx;
    KT_EXPECT_EQ(t, set_opt(sock, IPV6_PKTINFO, &info, sizeof(info)), row.err);
  }
  sock_release(sock);
  rig_free(&r);
}

// A TCP socket bound to the master connects to a link-local peer whose
// scope is a slave of that master, but not one of a device outside it.
void t_tcp_connect_scope(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &no_table_ops)) return rig_free(&r);
  const struct {
    struct net_device *dev;
    bool refused;
  } rows[] = {{r.slave, false}, {r.plain, true}};
  for (auto &row : rows) {
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, 6, &sock), 0);
    struct sock *sk = sock->sk;
    sk->common.bound_ifindex = r.master->ifindex;
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = __builtin_bswap16(80);
    sin6.sin6_addr = a6(0xfe80, 0, 0, 0, 1);
    sin6.sin6_scope_id = (u32)row.dev->ifindex;
    lock_sock(sk);
    int err = sk->common.proto->connect(sk, (struct sockaddr *)&sin6, (int)sizeof(sin6));
    release_sock(sk);
    if ((err == -EINVAL) != row.refused) KT_FAIL(t, "scope %s: connect gave %d", row.dev->name, err);
    if (!row.refused && !err) KT_EXPECT_EQ(t, sk->common.bound_ifindex, r.slave->ifindex);
    sock_release(sock);
  }
  rig_free(&r);
}

// The receive hook of an L3 master's driver: counts and consumes.
int rcv_taken;
struct skbuff *take_rcv(struct net_device *, struct skbuff *skb, u16 proto) {
  if (proto == ETH_P_IPV6) rcv_taken++;
  kfree_skb(skb);
  return nullptr;
}
const struct l3mdev_master_ops rcv_ops = {master_table, take_rcv, nullptr, nullptr};

// A checked packet, alone or in a received list, is offered to the master
// of its slave device, and to a device with an L3 receive handler itself;
// a packet of a device outside any domain is not.
void t_receive_hand_over(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &rcv_ops)) return rig_free(&r);
  struct net_device *handler = ether_device();
  KT_ASSERT_TRUE(t, handler != nullptr);
  handler->priv_flags |= IFF_L3MDEV_RX_HANDLER;
  handler->l3mdev_ops = &rcv_ops;
  KT_ASSERT_EQ(t, dev_test::tst_open(handler), 0);
  const struct in6_addr src = a6(0x2001, 0xdb8, 0x76, 0, 2), dst = a6(0x2001, 0xdb8, 0x76, 0, 1);
  const struct {
    const char *what;
    struct net_device *dev;
    int taken;
  } rows[] = {{"slave", r.slave, 1}, {"receive handler", handler, 1}, {"plain", r.plain, 0}};
  const bool forms[] = {false, true};
  for (auto &row : rows) {
    for (bool as_list : forms) {
      struct skbuff *skb = ip6_dev_fixture::ipv6_frame(row.dev, src, dst, 59, 0);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb->pkttype = PACKET_HOST;
      rcv_taken = 0;
      local_bh_disable();
      rcu_read_lock();
      if (as_list) {
        LIST_HEAD(head);
        list_add_tail(&skb->list_link, &head);
        ipv6_receive_list(&head, nullptr, row.dev);
      } else {
        ipv6_receive_entry(skb, row.dev, nullptr, row.dev);
      }
      rcu_read_unlock();
      local_bh_enable();
      dev_test::tst_drain();
      if (rcv_taken != row.taken) KT_FAIL(t, "%s%s: handed over %d", row.what, as_list ? ", listed" : "", rcv_taken);
    }
  }
  handler->priv_flags &= ~IFF_L3MDEV_RX_HANDLER;
  handler->l3mdev_ops = nullptr;
  dev_test::tst_destroy(handler);
  rig_free(&r);
}

// An unbound raw socket takes a packet that came in through an L3 master's
// slave only while the namespace's "raw_l3mdev_accept" is on; one bound to
// the master takes it either way.
void t_raw_through_master(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &table_ops)) return rig_free(&r);
  struct socket *unbound = nullptr, *bound = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &unbound), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 253, &bound), 0);
  bound->sk->common.bound_ifindex = r.master->ifindex;
  int *accept = &inet_net_defaults(&init_net)->raw_l3mdev_accept;
  int saved = *accept;
  const struct in6_addr src = a6(0x2001, 0xdb8, 0x77, 0, 2), dst = a6(0x2001, 0xdb8, 0x77, 0, 1);
  for (unsigned int on = 0; on < 2; on++) {
    *accept = (int)on;
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.slave, src, dst, 253, 8);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *cb = (struct ipv6_skb_cb *)skb->control_block;
    memset(cb, 0, sizeof(*cb));
    cb->flags = IP6SKB_L3SLAVE;  // as the master's receive hand-over leaves it
    cb->iif = r.slave->ifindex;
    skb->iif = r.master->ifindex;
    local_bh_disable();
    rcu_read_lock();
    KT_EXPECT_TRUE(t, raw6_deliver(skb, 253));
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
    KT_EXPECT_EQ(t, skb_queue_len(&unbound->sk->receive_queue), on);
    KT_EXPECT_EQ(t, skb_queue_len(&bound->sk->receive_queue), on + 1);
  }
  *accept = saved;
  sock_release(unbound);
  sock_release(bound);
  rig_free(&r);
}

// An ICMPv6 echo reply that came in through an L3 master's slave reaches
// the echo socket bound to the slave (or the master), not one bound to
// another device.
void t_ping_through_master(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &table_ops)) return rig_free(&r);
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  const u32 saved[2] = {d->ping_group_range[0], d->ping_group_range[1]};
  d->ping_group_range[0] = d->ping_group_range[1] = 0;  // the test's own group
  const struct in6_addr src = a6(0x2001, 0xdb8, 0x78, 0, 2), dst = a6(0x2001, 0xdb8, 0x78, 0, 1);
  const struct {
    const char *what;
    struct net_device *bound;
    bool taken;
  } rows[] = {{"slave", r.slave, true}, {"master", r.master, true}, {"other device", r.plain, false}};
  u16 ident = 0x7100;
  for (const auto &row : rows) {
    ident++;
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 58, &sock), 0);
    KT_EXPECT_EQ(t, ping_get_port(sock->sk, ident), 0);
    sock->sk->common.bound_ifindex = row.bound->ifindex;
    struct skbuff *skb = ip6_dev_fixture::ipv6_frame(r.master, src, dst, 58, 8);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *cb = (struct ipv6_skb_cb *)skb->control_block;
    memset(cb, 0, sizeof(*cb));
    cb->flags = IP6SKB_L3SLAVE;  // as the master's receive hand-over leaves it
    cb->iif = r.slave->ifindex;
    skb->iif = r.master->ifindex;
    u8 *icmp = skb->data + 40;
    icmp[0] = 129;  // echo reply
    icmp[4] = (u8)(ident >> 8);
    icmp[5] = (u8)ident;
    skb_pull(skb, 48);  // as ICMPv6 receive hands it over: past the header
    local_bh_disable();
    rcu_read_lock();
    bool taken = ping_rcv_v6(skb);
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
    if (taken != row.taken) KT_FAIL(t, "bound to the %s: taken %d", row.what, taken);
    KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->receive_queue), row.taken ? 1u : 0u);
    sock_release(sock);
  }
  d->ping_group_range[0] = saved[0];
  d->ping_group_range[1] = saved[1];
  rig_free(&r);
}

// With an l3mdev rule, a flow leaving the slave is looked up in the
// master's table, where the slave's prefix route is.  (This leaves the
// namespace with custom rules: it runs last.)
void t_lookup_through_rule(struct ktest *t) {
  rig r = {};
  if (!rig_make(t, &r, &table_ops)) return rig_free(&r);
  KT_ASSERT_EQ(t, add_addr(r.slave, a6(0x2001, 0xdb8, 0x75, 0, 1)), 0);
  struct flowi6 fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x75, 0, 9);
  fl6.oif = r.slave->ifindex;
  struct route_dst *dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  KT_EXPECT_NE(t, dst->error, 0);  // no rule leads to the master's table yet
  dst_release(dst);

  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET6;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(skb, FRA_PRIORITY, 1000);
  nla_put_u8(skb, FRA_L3MDEV, 1);
  KT_ASSERT_EQ(t, rule_request_send(RTM_NEWRULE, skb, nlh, nullptr), 0);

  fl6 = {};
  fl6.daddr = a6(0x2001, 0xdb8, 0x75, 0, 9);
  fl6.oif = r.slave->ifindex;
  dst = ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
  KT_EXPECT_EQ(t, dst->error, 0);
  KT_EXPECT_TRUE(t, dst->dev == r.slave);
  KT_EXPECT_EQ(t, fl6.oif, r.master->ifindex);  // the flow was redirected to the master
  dst_release(dst);
  rig_free(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_raw_through_master), KTEST_CASE(t_ping_through_master),
    KTEST_CASE(t_routes_in_master_table), KTEST_CASE(t_address_domain), KTEST_CASE(t_neighbour_discovery),
    KTEST_CASE(t_socket_options),         KTEST_CASE(t_receive_hand_over),      KTEST_CASE(t_lookup_through_rule),
    KTEST_CASE(t_tcp_connect_scope),
};

} // namespace

KTEST_SUITE(ip6_l3mdev, cases);
