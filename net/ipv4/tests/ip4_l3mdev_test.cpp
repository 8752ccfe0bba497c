// IPv4 with an L3 master: socket options taking a slave of the bound
// master, the domain's routes in the master's table (a joining device loses
// its main-table routes), packets received on a slave delivered through the
// master to UDP, raw and TCP sockets (with the namespace's accept settings
// and the answers to unclaimed packets leaving by the slave), sends of
// sockets bound to the slave or the master routed through the master's
// table and offered to the master's output, connect-time ports taken under
// the master, and the bound interface of accepted children (through the
// request queue or a syncookie).  The domain's lookups go through an l3mdev rule the first case
// adds (the namespace keeps custom rules from then on).
#include "ipv4_fixture.h"
#include "../../core/tests/rule_request.h"
#include "net/checksum.h"
#include "net/fib_rules.h"
#include "net/bpf_net.h"
#include "net/inetdevice.h"
#include "net/l3mdev.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/bottom_half.h"
#include "nolvo/fcntl.h"
#include "nolvo/ktest.h"
#include "nolvo/uio.h"
#include "../af_inet_internal.h"

namespace {

using ipv4_test::ip;

constexpr u32 MASTER_TABLE = 1002;
constexpr __be32 ON_SLAVE = ip(10, 77, 1, 1), PEER = ip(10, 77, 1, 9), ON_PLAIN = ip(10, 78, 1, 1),
                 NOWHERE = ip(10, 99, 0, 1);

__be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

// The master's driver as it behaves: a packet from a slave carries the
// master from then on and remembers the slave; output is counted and passed on.
int offered_out;
u32 master_table(const struct net_device *) { return MASTER_TABLE; }
struct skbuff *master_rcv(struct net_device *master, struct skbuff *skb, u16 proto) {
  if (proto != ETH_P_IP) return skb;
  if (netif_is_l3_slave(skb->dev)) IPCB(skb)->cb_flags |= IPCB_L3_SLAVE;
  skb->dev = master;
  skb->iif = master->ifindex;
  return skb;
}
struct skbuff *master_out(struct net_device *, struct sock *, struct skbuff *skb, u16 proto) {
  if (proto == ETH_P_IP) offered_out++;
  return skb;
}
const struct l3mdev_master_ops master_ops = {master_table, master_rcv, master_out, nullptr};

// A master, a slave linked under it with ON_SLAVE/24, and a plain device
// with ON_PLAIN/24 outside the domain; all up.
struct rig {
  struct net_device *master, *slave, *plain;
};

bool l3mdev_rule_added(struct ktest *t) {
  static bool added;
  if (added) return true;
  struct skbuff *skb = alloc_skb(512, GFP_KERNEL);
  if (!KT_EXPECT_TRUE(t, skb != nullptr)) return false;
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 1, RTM_NEWRULE, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
  auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
  memset(frh, 0, sizeof(*frh));
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  nla_put_u32(skb, FRA_PRIORITY, 1000);
  nla_put_u8(skb, FRA_L3MDEV, 1);
  added = KT_EXPECT_EQ(t, rule_request_send(RTM_NEWRULE, skb, nlh, nullptr), 0);
  return added;
}

bool rig_make(struct ktest *t, rig *r) {
  *r = {};
  if (!l3mdev_rule_added(t)) return false;
  r->master = dev_test::tst_create();
  r->slave = dev_test::tst_create();
  r->plain = dev_test::tst_create();
  if (!KT_EXPECT_TRUE(t, r->master && r->slave && r->plain)) return false;
  r->master->priv_flags |= IFF_L3MDEV_MASTER;
  r->master->l3mdev_ops = &master_ops;
  r->slave->priv_flags |= IFF_L3MDEV_SLAVE;
  rtnl_lock();
  int err = netdev_master_upper_dev_link(r->slave, r->master, nullptr, nullptr, nullptr);
  rtnl_unlock();
  if (!KT_EXPECT_EQ(t, err, 0)) return false;
  struct net_device *all[3] = {r->master, r->slave, r->plain};
  for (struct net_device *d : all)
    if (!KT_EXPECT_EQ(t, dev_test::tst_open(d), 0)) return false;
  return KT_EXPECT_EQ(t, ipv4_test::add_address(r->slave, ON_SLAVE, 24), 0) &&
         KT_EXPECT_EQ(t, ipv4_test::add_address(r->plain, ON_PLAIN, 24), 0);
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

// What post-routing saw: each IPv4 packet's protocol, first transport bytes
// and the device it left on.
struct sent_log {
  struct {
    int ifindex;
    u8 protocol;
    __be32 daddr;
    u8 l4[16];
  } p[8];
  int count;
} sent;

unsigned int record_sent(void *, struct skbuff *skb, const struct nf_hook_state *state) {
  if (sent.count >= 8) return NF_ACCEPT;
  auto &s = sent.p[sent.count++];
  s = {};
  s.ifindex = state->out ? state->out->ifindex : 0;
  u8 h[36] = {};
  int off = skb_network_offset(skb);
  unsigned int n = skb->len - (unsigned int)off < sizeof(h) ? skb->len - (unsigned int)off : sizeof(h);
  skb_copy_bits(skb, off, h, (int)n);
  s.protocol = h[9];
  memcpy(&s.daddr, h + 16, 4);
  memcpy(s.l4, h + 20, 16);
  return NF_ACCEPT;
}

struct nf_hook_ops recorder() {
  struct nf_hook_ops ops = {};
  ops.hook = record_sent;
  ops.pf = NFPROTO_IPV4;
  ops.hooknum = NF_INET_POST_ROUTING;
  return ops;
}

// The first recorded packet of a protocol, or -1.
int sent_of(u8 protocol) {
  for (int i = 0; i < sent.count; i++)
    if (sent.p[i].protocol == protocol) return i;
  return -1;
}

void receive(struct net_device *dev, struct skbuff *skb) {
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
  dev_test::tst_drain();
}

// A UDP datagram PEER:5000 -> ON_SLAVE:dport with 8 payload bytes, as the slave hands it up.
struct skbuff *udp_datagram(struct net_device *dev, u16 dport) {
  ipv4_test::packet_shape p = {PEER, ON_SLAVE};
  p.protocol = IPPROTO_UDP_NUM;
  p.payload = 16;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *uh = (struct udp_header *)(skb->data + 20);
  uh->source = be16(5000);
  uh->dest = be16(dport);
  uh->len = be16(16);
  uh->check = 0;
  return skb;
}

// A TCP segment from:sport -> to:dport without options.
struct skbuff *tcp_segment(struct net_device *dev, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags,
                           __be32 from = PEER, __be32 to = ON_SLAVE) {
  ipv4_test::packet_shape p = {from, to};
  p.protocol = IPPROTO_TCP_NUM;
  p.payload = 20;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *th = (struct tcp_header *)(skb->data + 20);
  memset(th, 0, 20);
  th->source = tcp_swab16(sport);
  th->dest = tcp_swab16(dport);
  th->seq = tcp_swab32(seq);
  th->ack_seq = tcp_swab32(ack);
  th->doff_res = 5 << 4;
  th->flags = flags;
  th->window = tcp_swab16(65535);
  th->check = csum_tcpudp_magic(from, to, 20, IPPROTO_TCP_NUM, csum_partial(th, 20, 0));
  return skb;
}

int recv_nowait(struct socket *sock) {
  u8 buf[128];
  struct sock_msg msg = {};
  struct kvec vec = {buf, sizeof(buf)};
  return kernel_recvmsg(sock, &msg, &vec, 1, sizeof(buf), 0x40);
}

int bind_port(struct socket *sock, u16 port) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = be16(port);
  return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

int set_ip_opt(struct socket *sock, int name, void *val, unsigned int len) {
  struct sockopt_value v = {};
  v.kernel = val;
  v.is_kernel = true;
  return sock->ops->setsockopt(sock, 0, name, v, len);  // level IP
}

// A socket bound to the master takes the master's slave (or the master) as
// multicast and unicast interface, but not a device outside the domain; an
// unbound one takes any.
void t_socket_options(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &sock), 0);
  const struct {
    int bound;
    struct net_device *dev;
    int err;
  } rows[] = {
      {r.master->ifindex, r.slave, 0}, {r.master->ifindex, r.master, 0}, {r.master->ifindex, r.plain, -EINVAL},
      {r.slave->ifindex, r.plain, -EINVAL}, {0, r.plain, 0},
  };
  for (auto &row : rows) {
    int failures = t->failures;
    sock->sk->common.bound_ifindex = row.bound;
    struct {
      __be32 group, addr;
      int ifindex;
    } mreqn = {ip(239, 1, 1, 1), 0, row.dev->ifindex};
    KT_EXPECT_EQ(t, set_ip_opt(sock, IP_MULTICAST_IF, &mreqn, sizeof(mreqn)), row.err);
    int uc = (int)__builtin_bswap32((u32)row.dev->ifindex);
    KT_EXPECT_EQ(t, set_ip_opt(sock, IP_UNICAST_IF, &uc, sizeof(uc)), row.err);
    if (t->failures != failures) ktest_note("bound %d, device %d", row.bound, row.dev->ifindex);
  }
  sock->sk->common.bound_ifindex = 0;
  sock_release(sock);
  rig_free(&r);
}

// Packets on the slave reach sockets bound to the master or the slave; an
// unbound socket only with the namespace's accept setting on; a socket on
// another device never (one packet at a time or in a list).  What nobody
// takes is answered by the slave.
void t_receive_through_master(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct nf_hook_ops ops = recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  int *udp_accept = &init_net.ipv4.sysctl_udp_l3mdev_accept;
  int *raw_accept = &inet_net_defaults(&init_net)->raw_l3mdev_accept;
  const int udp_was = *udp_accept, raw_was = *raw_accept;
  enum kind { udp, raw };
  const struct {
    kind k;
    struct net_device *bound;
    int accept;
    bool received;
  } rows[] = {
      {udp, r.master, 0, true}, {udp, r.slave, 0, true}, {udp, nullptr, 0, false}, {udp, nullptr, 1, true},
      {udp, r.plain, 1, false}, {raw, r.master, 0, true}, {raw, r.slave, 0, true}, {raw, nullptr, 1, true},
      {raw, nullptr, 0, false}, {raw, r.plain, 1, false},
  };
  u16 port = 7100;
  for (auto &row : rows) {
    int failures = t->failures;
    struct socket *sock = nullptr;
    int type = row.k == udp ? SOCK_DGRAM : SOCK_RAW, proto = row.k == udp ? IPPROTO_UDP_NUM : 253;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, type, proto, &sock), 0);
    sock->sk->common.bound_ifindex = row.bound ? row.bound->ifindex : 0;
    port++;
    if (row.k == udp) KT_EXPECT_EQ(t, bind_port(sock, port), 0);
    *udp_accept = *raw_accept = row.accept;
    struct skbuff *skb;
    if (row.k == udp) {
      skb = udp_datagram(r.slave, port);
    } else {
      ipv4_test::packet_shape p = {PEER, ON_SLAVE};
      skb = ipv4_test::ipv4_packet(r.slave, p);
    }
    KT_ASSERT_TRUE(t, skb != nullptr);
    sent = {};
    receive(r.slave, skb);
    KT_EXPECT_EQ(t, recv_nowait(sock) > 0, row.received);
    // A datagram nobody took is answered with port (or protocol) unreachable, by the slave.
    int i = sent_of(1);
    KT_EXPECT_EQ(t, i >= 0, !row.received);
    if (i >= 0) {
      KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
      KT_EXPECT_EQ(t, sent.p[i].daddr, PEER);
      KT_EXPECT_EQ(t, sent.p[i].l4[0], 3);
    }
    sock_release(sock);
    if (t->failures != failures) ktest_note("row for port %u", port);
  }
  *udp_accept = udp_was;
  *raw_accept = raw_was;

  // The list receive offers each packet to the master the same way.
  struct socket *lsock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &lsock), 0);
  lsock->sk->common.bound_ifindex = r.master->ifindex;
  KT_EXPECT_EQ(t, bind_port(lsock, 7200), 0);
  struct list_head head;
  INIT_LIST_HEAD(&head);
  for (int n = 0; n < 2; n++) {
    struct skbuff *one = udp_datagram(r.slave, 7200);
    KT_ASSERT_TRUE(t, one != nullptr);
    list_add_tail(&one->list_link, &head);
  }
  local_bh_disable();
  ip_receive_list(&head, nullptr, r.slave);
  local_bh_enable();
  dev_test::tst_drain();
  KT_EXPECT_GT(t, recv_nowait(lsock), 0);
  KT_EXPECT_GT(t, recv_nowait(lsock), 0);
  sock_release(lsock);

  // A TCP segment for no socket is reset through the master's domain.
  sent = {};
  struct skbuff *skb = tcp_segment(r.slave, 40000, 4399, 1, 1, TCPHDR_ACK);
  KT_ASSERT_TRUE(t, skb != nullptr);
  receive(r.slave, skb);
  int i = sent_of(IPPROTO_TCP_NUM);
  KT_EXPECT_TRUE(t, i >= 0);
  if (i >= 0) {
    KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
    KT_EXPECT_EQ(t, sent.p[i].l4[13] & TCPHDR_RST, TCPHDR_RST);
  }
  // A listener bound to the master answers a SYN that came in on the slave.
  struct socket *listener = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &listener), 0);
  listener->sk->common.bound_ifindex = r.master->ifindex;
  KT_EXPECT_EQ(t, bind_port(listener, 4401), 0);
  KT_EXPECT_EQ(t, kernel_listen(listener, 4), 0);
  sent = {};
  skb = tcp_segment(r.slave, 40001, 4401, 500, 0, TCPHDR_SYN);
  KT_ASSERT_TRUE(t, skb != nullptr);
  receive(r.slave, skb);
  i = sent_of(IPPROTO_TCP_NUM);
  KT_EXPECT_TRUE(t, i >= 0);
  if (i >= 0) {
    KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
    KT_EXPECT_EQ(t, sent.p[i].l4[13], TCPHDR_SYN | TCPHDR_ACK);
  }
  sock_release(listener);
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_free(&r);
}

// Sends of sockets bound to the slave or the master are routed through the
// master's table, leave by the slave and are offered to the master first;
// a destination without a route there is unreachable (no on-link guess on
// a master).  Group and limited-broadcast sends of a socket bound to the
// master leave by its multicast or unicast interface, the slave.
void t_send_through_master_table(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct nf_hook_ops ops = recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  constexpr __be32 GROUP = ip(239, 1, 1, 1), ALL = ip(255, 255, 255, 255);
  const struct {
    struct net_device *bound;
    bool connected;
    __be32 to;
    int err;  // of connect, or of the send
    struct net_device *via;  // the multicast and unicast interface
  } rows[] = {
      {r.slave, false, PEER, 0, nullptr},
      {r.master, false, PEER, 0, nullptr},
      {r.master, true, PEER, 0, nullptr},
      {r.slave, true, PEER, 0, nullptr},
      {r.master, false, NOWHERE, -ENETUNREACH, nullptr},
      {r.master, true, NOWHERE, -ENETUNREACH, nullptr},
      {r.master, false, GROUP, 0, r.slave},
      {r.master, true, GROUP, 0, r.slave},
      {r.master, false, ALL, 0, r.slave},
  };
  for (auto &row : rows) {
    int failures = t->failures;
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP_NUM, &sock), 0);
    sock->sk->common.bound_ifindex = row.bound->ifindex;
    sock_set_flag(sock->sk, sk_flag::broadcast);
    if (row.via) {
      struct {
        __be32 group, addr;
        int ifindex;
      } mreqn = {GROUP, 0, row.via->ifindex};
      KT_EXPECT_EQ(t, set_ip_opt(sock, IP_MULTICAST_IF, &mreqn, sizeof(mreqn)), 0);
      int uc = (int)__builtin_bswap32((u32)row.via->ifindex);
      KT_EXPECT_EQ(t, set_ip_opt(sock, IP_UNICAST_IF, &uc, sizeof(uc)), 0);
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = row.to;
    to.sin_port = be16(9);
    int err = 0;
    if (row.connected) err = kernel_connect(sock, (struct sockaddr *)&to, sizeof(to), 0);
    sent = {};
    offered_out = 0;
    if (!err) {
      u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      struct kvec vec = {payload, sizeof(payload)};
      struct sock_msg msg = {};
      if (!row.connected) {
        msg.name = &to;
        msg.namelen = sizeof(to);
      }
      err = kernel_sendmsg(sock, &msg, &vec, 1, sizeof(payload));
      if (err > 0) err = 0;
    }
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, err, row.err);
    int i = sent_of(IPPROTO_UDP_NUM);
    KT_EXPECT_EQ(t, i >= 0, row.err == 0);
    KT_EXPECT_EQ(t, offered_out, row.err == 0 ? 1 : 0);
    if (i >= 0) {
      KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
      KT_EXPECT_EQ(t, sent.p[i].daddr, row.to);
    }
    sock_release(sock);
    if (t->failures != failures)
      ktest_note("bound %d, connected %d, to %pI4", row.bound->ifindex, (int)row.connected, &row.to);
  }
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_free(&r);
}

// A connect from a socket bound to the slave takes its port under the
// master, or under no domain with "tcp_l3mdev_accept" on; the SYN leaves
// by the slave.
void t_connect_port_domain(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct nf_hook_ops ops = recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int accept_was = tn->tcp_l3mdev_accept;
  const struct {
    int accept;
    int bucket_l3mdev;
  } rows[] = {{0, r.master->ifindex}, {1, 0}};
  for (auto &row : rows) {
    tn->tcp_l3mdev_accept = row.accept;
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &sock), 0);
    sock->sk->common.bound_ifindex = r.slave->ifindex;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = PEER;
    to.sin_port = be16(80);
    sent = {};
    KT_EXPECT_EQ(t, kernel_connect(sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK), -EINPROGRESS);
    struct bind_bucket *tb = inet_csk(sock->sk)->bind_bucket_link;
    KT_EXPECT_TRUE(t, tb != nullptr);
    if (tb) KT_EXPECT_EQ(t, tb->bb_l3mdev, row.bucket_l3mdev);
    int i = sent_of(IPPROTO_TCP_NUM);
    KT_EXPECT_TRUE(t, i >= 0);
    if (i >= 0) KT_EXPECT_EQ(t, sent.p[i].ifindex, r.slave->ifindex);
    sock_release(sock);
  }
  tn->tcp_l3mdev_accept = accept_was;
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_free(&r);
}

// Whether table id has a route toward dst through dev.
bool routed_by(u32 id, __be32 dst, const struct net_device *dev) {
  struct fib_table *tb = fib_table_find(&init_net, id);
  if (!tb) return false;
  struct fib_flow_key fl = {dst, 0, RT_SCOPE_UNIVERSE, 0, 0};
  struct fib_lookup_result res = {};
  rcu_read_lock();
  bool found = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) == 0 && res.nhc && res.nhc->dev == dev;
  rcu_read_unlock();
  return found;
}

// A slave's address routes live in the master's table; a device that joins
// the master loses the routes it had in the main table.
void t_routes_of_the_domain(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  const __be32 toward_slave = ip(10, 77, 1, 20), toward_plain = ip(10, 78, 1, 20);
  KT_EXPECT_TRUE(t, routed_by(MASTER_TABLE, toward_slave, r.slave));
  KT_EXPECT_FALSE(t, routed_by(RT_TABLE_MAIN, toward_slave, r.slave));
  KT_EXPECT_TRUE(t, routed_by(RT_TABLE_MAIN, toward_plain, r.plain));
  r.plain->priv_flags |= IFF_L3MDEV_SLAVE;
  rtnl_lock();
  KT_EXPECT_EQ(t, netdev_master_upper_dev_link(r.plain, r.master, nullptr, nullptr, nullptr), 0);
  rtnl_unlock();
  KT_EXPECT_FALSE(t, routed_by(RT_TABLE_MAIN, toward_plain, r.plain));
  rtnl_lock();
  netdev_upper_dev_unlink(r.plain, r.master);
  rtnl_unlock();
  rig_free(&r);
}

// bpf_fib_lookup with the direct-table flag takes the table of the input
// device's master: the domain's connected route answers "no neighbour"
// through the slave, where the main table has no route at all.
void t_fib_lookup_direct_table(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct in_device *in_dev = __in_dev_get_rtnl(r.slave);
  KT_ASSERT_TRUE(t, in_dev != nullptr);
  const int fwd_was = ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_FORWARDING);
  ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, 1);
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->dev = r.slave;
  alignas(8) u8 q[64] = {};
  q[0] = 2;  // IPv4
  const u32 in = (u32)r.slave->ifindex;
  memcpy(q + 8, &in, 4);
  const __be32 to = ip(10, 77, 1, 20);
  memcpy(q + 32, &to, 4);
  auto lookup = [&](u64 size, u64 flags) {
    rcu_read_lock();
    s64 res = (s64)skb_fib_lookup_proto.func((u64)(unsigned long)skb, (u64)(unsigned long)q, size, flags, 0);
    rcu_read_unlock();
    return res;
  };
  // A short query and unknown flags are refused before anything is looked up.
  KT_EXPECT_EQ(t, lookup(63, 1), -EINVAL);
  KT_EXPECT_EQ(t, lookup(64, 4), -EINVAL);
  s64 res = lookup(64, 1);
  KT_EXPECT_EQ(t, res, 7);
  u32 out = 0;
  memcpy(&out, q + 8, 4);
  KT_EXPECT_EQ(t, out, in);
  kfree_skb(skb);
  ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, fwd_was);
  rig_free(&r);
}

// A child's bound interface: the listener's, or for an unbound listener
// with "tcp_l3mdev_accept" on the master the handshake came through (by
// the request queue or a syncookie); a child of an unbound listener outside
// any domain is bound to nothing.
void t_child_interface(struct ktest *t) {
  rig r;
  if (!rig_make(t, &r)) return rig_free(&r);
  struct nf_hook_ops ops = recorder();
  KT_ASSERT_EQ(t, nf_register_net_hooks(&init_net, &ops, 1), 0);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int cookies_was = tn->tcp_syncookies, accept_was = tn->tcp_l3mdev_accept;
  tn->tcp_syncookies = 1;
  constexpr __be32 PEER_PLAIN = ip(10, 78, 1, 9);
  const struct {
    bool cookie;
    struct net_device *in, *listener_bound;
    int accept;
    struct net_device *child_bound;
  } rows[] = {
      {true, r.slave, nullptr, 1, r.master},
      {false, r.slave, nullptr, 1, r.master},
      {false, r.slave, r.master, 0, r.master},
      {false, r.plain, nullptr, 0, nullptr},
  };
  u16 port = 4410;
  for (auto &row : rows) {
    int failures = t->failures;
    port++;
    tn->tcp_l3mdev_accept = row.accept;
    const __be32 from = row.in == r.plain ? PEER_PLAIN : PEER, to = row.in == r.plain ? ON_PLAIN : ON_SLAVE;
    struct socket *lsock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP_NUM, &lsock), 0);
    lsock->sk->common.bound_ifindex = row.listener_bound ? row.listener_bound->ifindex : 0;
    KT_ASSERT_EQ(t, bind_port(lsock, port), 0);
    KT_ASSERT_EQ(t, kernel_listen(lsock, 4), 0);
    struct sock *lsk = lsock->sk;
    u32 iss;
    if (row.cookie) {
      // The cookie the SYN-ACK of the SYN (sequence 1000) carried.
      tcp_synq_overflow(lsk);
      struct {
        struct ipv4_header iph;
        struct tcp_header th;
      } syn = {};
      syn.iph.saddr = from;
      syn.iph.daddr = to;
      syn.th.source = tcp_swab16(40000);
      syn.th.dest = tcp_swab16(port);
      syn.th.seq = tcp_swab32(1000);
      u16 mss = 1460;
      iss = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
    } else {
      sent = {};
      struct skbuff *syn = tcp_segment(row.in, 40000, port, 1000, 0, TCPHDR_SYN, from, to);
      KT_ASSERT_TRUE(t, syn != nullptr);
      receive(row.in, syn);
      int i = sent_of(IPPROTO_TCP_NUM);
      if (!KT_EXPECT_TRUE(t, i >= 0 && sent.p[i].l4[13] == (TCPHDR_SYN | TCPHDR_ACK))) i = -1;
      iss = 0;
      if (i >= 0) {
        KT_EXPECT_EQ(t, sent.p[i].ifindex, row.in->ifindex);
        memcpy(&iss, sent.p[i].l4 + 4, 4);
        iss = tcp_swab32(iss);
      }
    }
    struct skbuff *ack = tcp_segment(row.in, 40000, port, 1001, iss + 1, TCPHDR_ACK, from, to);
    KT_ASSERT_TRUE(t, ack != nullptr);
    receive(row.in, ack);
    struct request_sock *head = inet_csk(lsk)->accept_queue.accept_head;
    KT_EXPECT_TRUE(t, head && head->req_child);
    if (head && head->req_child)
      KT_EXPECT_EQ(t, head->req_child->common.bound_ifindex, row.child_bound ? row.child_bound->ifindex : 0);
    struct socket *accepted = nullptr;
    if (head) KT_EXPECT_EQ(t, kernel_accept(lsock, &accepted, O_NONBLOCK), 0);
    if (accepted) sock_release(accepted);
    sock_release(lsock);
    if (t->failures != failures) ktest_note("row for port %u", port);
  }
  tn->tcp_syncookies = cookies_was;
  tn->tcp_l3mdev_accept = accept_was;
  nf_unregister_net_hooks(&init_net, &ops, 1);
  rig_free(&r);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_socket_options),
    KTEST_CASE(t_routes_of_the_domain),
    KTEST_CASE(t_receive_through_master),
    KTEST_CASE(t_send_through_master_table),
    KTEST_CASE(t_connect_port_domain),
    KTEST_CASE(t_child_interface),
    KTEST_CASE(t_fib_lookup_direct_table),
};

} // namespace

KTEST_SUITE(ip4_l3mdev, cases);
