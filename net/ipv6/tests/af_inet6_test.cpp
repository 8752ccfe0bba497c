// The AF_INET6 socket layer with a datagram transport of the test's own in
// the socket-type lists: registration order and refusals, the IPv6 sock a
// created socket gets, the bind table (wildcard, mapped, other addresses,
// scopes, ports in use) with the IPv4 address each bind leaves, and names.
#include "net/addrconf.h"
#include "net/ipv6_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/socket.h"
#include "net/ip6_route.h"
#include "net/udp.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "in6_addr_fixture.h"
#include "../ip6_flowlabel.h"
#include "nolvo/proc_fs.h"

namespace {

// inet must stay first: t_created_and_bound casts a struct sock pointer to this type and checks
// that inet6_sk finds v6 at the end.
struct test6_sock {
  struct inet_sock inet;
  struct ipv6_sock_info v6;  // last, as every IPv6 transport keeps it
};

// Makes test_get_port refuse. The bind loop sets it for one call and clears it straight after, so
// it cannot reach the next row.
int port_busy;
void test_close(struct sock *sk, long) { sk_common_release(sk); }
// This transport keeps no lookup table, so unhash and hash have nothing to do and hash reports
// success.
void test_unhash(struct sock *) {}
int test_hash(struct sock *) { return 0; }
// A nonzero return means the port is taken, which bind must turn into -EADDRINUSE. Otherwise the
// number is stored in host order: 5000 stays 5000, and 0 picks 40000.
int test_get_port(struct sock *sk, unsigned short snum) {
  if (port_busy) return 1;
  inet_num(sk) = snum ? snum : 40000;
  return 0;
}
// Filled in by t_created_and_bound before it is registered. t_registration only lists entries that
// point to it and creates no socket.
struct proto test_udp6;

// Returned by value, but registering links the caller's own copy into the list. That copy must
// stay in place until it is unlinked, so each test removes its entries before it returns.
struct inet_socket_type_entry entry(u16 type, u16 protocol, u8 flags) {
  struct inet_socket_type_entry e = {};
  e.type = type;
  e.protocol = protocol;
  e.flags = flags;
  e.prot = &test_udp6;
  e.ops = &inet6_dgram_ops;
  return e;
}

using in6_addr_fixture::a6;

// SOCK_RDM (4): a type no IPv6 transport uses.
constexpr u16 TEST_TYPE = 4;

// Permanent entries stay in front; among the others the newest comes first. Registering perm,
// older, newer must therefore give perm, newer, older.
void t_registration(struct ktest *t) {
  ktest_capture_buffer<1024> cap;
  auto perm = entry(TEST_TYPE, 7, INET_PROTOSW_PERMANENT), older = entry(TEST_TYPE, 0, 0),
       newer = entry(TEST_TYPE, 0, 0), clash = entry(TEST_TYPE, 7, 0), bad = entry(11, 7, 0);
  KT_EXPECT_EQ(t, inet6_register_protosw(&perm), 0);
  KT_EXPECT_EQ(t, inet6_register_protosw(&older), 0);
  KT_EXPECT_EQ(t, inet6_register_protosw(&newer), 0);
  KT_EXPECT_TRUE(t, perm.link.next == &newer.link && newer.link.next == &older.link);
  // Capture covers just the three refused calls, so each message can be counted exactly once.
  cap.start();
  // clash has the same protocol, 7, as the permanent entry and is not permanent itself, so it is
  // refused and needs no removal later.
  KT_EXPECT_EQ(t, inet6_register_protosw(&clash), -EPERM);
  KT_EXPECT_EQ(t, inet6_register_protosw(&bad), -EINVAL);
  // This is expected to be refused with a message, which leaves perm in the list.
  inet6_unregister_protosw(&perm);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("IPv6: Attempt to override permanent protocol 7"), 1u);
  KT_EXPECT_EQ(t, cap.count("IPv6: Ignoring attempt to register invalid socket type 11"), 1u);
  KT_EXPECT_EQ(t, cap.count("IPv6: Attempt to unregister permanent protocol 7"), 1u);
  inet6_unregister_protosw(&newer);
  inet6_unregister_protosw(&older);
  // Unregistering does not remove a permanent entry, so it is unlinked by hand. perm lives on this
  // stack frame, and the list would otherwise keep a pointer to it after the return.
  list_del(&perm.link);
}

// Records a failed creation and returns null, so callers must test the result. On success the
// caller owns the socket and releases it.
struct socket *make(struct ktest *t, int protocol = 0) {
  struct socket *sock = nullptr;
  int err = sock_create_kern(&init_net, AF_INET6, TEST_TYPE, protocol, &sock);
  KT_EXPECT_EQ(t, err, 0);
  return err ? nullptr : sock;
}

// The order matters: the protocol is filled in and registered, then its entry is listed, and only
// then are sockets made. The teardown at the end runs the other way round.
void t_created_and_bound(struct ktest *t) {
  test_udp6 = {};
  test_udp6.close = test_close;
  test_udp6.unhash = test_unhash;
  test_udp6.hash = test_hash;
  test_udp6.get_port = test_get_port;
  // The size must cover the whole test6_sock, since the IPv6 part sits behind the inet part in the
  // same object.
  test_udp6.obj_size = sizeof(struct test6_sock);
  __builtin_strcpy(test_udp6.name, "TESTUDP6");
  KT_ASSERT_EQ(t, proto_register(&test_udp6, 1), 0);
  auto e = entry(TEST_TYPE, 17, 0);
  KT_ASSERT_EQ(t, inet6_register_protosw(&e), 0);

  // A protocol beyond 262 is refused before any lookup.
  struct socket *sock = nullptr;
  KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET6, TEST_TYPE, 263, &sock), -EINVAL);

  sock = make(t);
  if (sock) {
    struct sock *sk = sock->sk;
    KT_EXPECT_EQ(t, sk->protocol, 17);  // protocol 0 takes the entry's
    KT_EXPECT_EQ(t, sk->common.family, AF_INET6);
    KT_EXPECT_TRUE(t, sock->ops == &inet6_dgram_ops);
    KT_EXPECT_TRUE(t, inet6_sk(sk) == &((struct test6_sock *)sk)->v6);
    struct ipv6_sock_info *np = inet6_sk(sk);
    // -1 means that the socket has set no hop limit of its own; multicast starts with 1.
    KT_EXPECT_EQ(t, np->uc_hops, -1);
    KT_EXPECT_EQ(t, np->mc_hops, 1);
    // Two flags checked in one go: the sum is 2 when both are on.
    KT_EXPECT_EQ(t, np->mc_loop + np->mc_all, 2);
    KT_EXPECT_EQ(t, np->pmtu_mode, 1);
    KT_EXPECT_EQ(t, sk->common.ipv6_only, 0);
    KT_EXPECT_TRUE(t, sk->destruct == inet_sock_destruct);
    struct sockaddr_in6 name;
    // The last argument 1 asks for the peer, which an unconnected socket does not have. The bind
    // loop passes 0 for the local name.
    KT_EXPECT_EQ(t, inet6_getname(sock, (struct sockaddr *)&name, 1), -ENOTCONN);
    sock_release(sock);
  }

  // lo up: 127.0.0.1 is then a local IPv4 address.
  rtnl_lock();
  // Opening a device needs the rtnl lock. lo is not taken down again here, and later tests look up
  // and bind ::1.
  dev_open(init_net.loopback_dev, nullptr);
  rtnl_unlock();
  const __be32 lo4 = __builtin_bswap32(0x7f000001), six = __builtin_bswap32(0x7f000006);
  struct {
    const char *what;
    struct in6_addr addr;
    // 28 is a full sockaddr_in6. 24 ends just before the scope id, so the scope of 1 in that row
    // is not read and the link-local bind fails; 20 cuts into the address itself.
    int len;
    u16 family;
    u32 scope;
    // freebind lets an address be bound that no device has. The link-local rows set it so that
    // their result depends on the scope and not on whether the address is configured.
    bool v6only, freebind, busy;
    int want;
    __be32 v4;       // the sock's IPv4 address afterwards
    // A successful bind to a native address turns IPv6-only on; the wildcard and mapped addresses
    // leave it off. After a failure the value from before the bind must be back.
    u8 v6only_after;
  } binds[] = {
      {"wildcard", {}, 28, AF_INET6, 0, false, false, false, 0, 0, 0},
      {"mapped loopback", a6(0, 0, 0xffff, 0x7f00, 1), 28, AF_INET6, 0, false, false, false, 0, lo4, 0},
      {"mapped, not local", a6(0, 0, 0xffff, 0xc000, 0x0201), 28, AF_INET6, 0, false, false, false, -EADDRNOTAVAIL, 0, 0},
      {"mapped on an IPv6-only sock", a6(0, 0, 0xffff, 0x7f00, 1), 28, AF_INET6, 0, true, false, false, -EINVAL, 0, 1},
      {"not configured", a6(0x2001, 0xdb8, 0, 0, 1), 28, AF_INET6, 0, false, false, false, -EADDRNOTAVAIL, 0, 0},
      {"free bind", a6(0x2001, 0xdb8, 0, 0, 1), 28, AF_INET6, 0, false, true, false, 0, six, 1},
      {"link-local without scope", a6(0xfe80, 0, 0, 0, 1), 28, AF_INET6, 0, false, true, false, -EINVAL, 0, 0},
      {"link-local, no such device", a6(0xfe80, 0, 0, 0, 1), 28, AF_INET6, 4711, false, true, false, -ENODEV, 0, 0},
      {"link-local on lo", a6(0xfe80, 0, 0, 0, 1), 28, AF_INET6, 1, false, true, false, 0, six, 1},
      {"scope ignored in a short address", a6(0xfe80, 0, 0, 0, 1), 24, AF_INET6, 1, false, true, false, -EINVAL, 0, 0},
      {"multicast, link scope", a6(0xff02, 0, 0, 0, 1), 28, AF_INET6, 1, false, false, false, 0, six, 1},
      {"IPv4 family", {}, 28, AF_INET, 0, false, false, false, -EAFNOSUPPORT, 0, 0},
      {"too short", {}, 20, AF_INET6, 0, false, false, false, -EINVAL, 0, 0},
      {"port in use", a6(0, 0, 0xffff, 0x7f00, 1), 28, AF_INET6, 0, false, false, true, -EADDRINUSE, 0, 0},
  };
  // Each row gets a new socket, as a bound one cannot be bound again and flags from one row would
  // affect the next.
  for (auto &b : binds) {
    sock = make(t);
    if (!sock) continue;
    struct sock *sk = sock->sk;
    sk->common.ipv6_only = b.v6only;
    inet_sk(sk)->freebind = b.freebind;
    port_busy = b.busy;
    struct sockaddr_in6 sin = {};
    sin.sin6_family = b.family;
    sin.sin6_port = __builtin_bswap16(5000);
    sin.sin6_addr = b.addr;
    sin.sin6_scope_id = b.scope;
    int err = inet6_bind(sock, (struct sockaddr *)&sin, b.len);
    port_busy = 0;
    if (err != b.want) KT_FAIL(t, "%s: %d, want %d", b.what, err, b.want);
    if (inet_rcv_saddr(sk) != b.v4) KT_FAIL(t, "%s: IPv4 address %08x", b.what, __builtin_bswap32(inet_rcv_saddr(sk)));
    if (sk->common.ipv6_only != b.v6only_after) KT_FAIL(t, "%s: IPv6-only %d", b.what, sk->common.ipv6_only);
    if (!err) {
      // The sock keeps the port in host order, while the name returned below carries it in network
      // order.
      KT_EXPECT_EQ(t, inet_num(sk), 5000);
      struct sockaddr_in6 name;
      KT_EXPECT_EQ(t, inet6_getname(sock, (struct sockaddr *)&name, 0), 28);
      KT_EXPECT_EQ(t, name.sin6_port, sin.sin6_port);
      // A second bind of a bound sock is refused.
      KT_EXPECT_EQ(t, inet6_bind(sock, (struct sockaddr *)&sin, 28), -EINVAL);
    } else {
      // A refused bind must leave no IPv6 receive address behind either.
      KT_EXPECT_TRUE(t, ipv6_addr_any(sk_v6_rcv_saddr(sk)));
    }
    sock_release(sock);
  }
  // By now each socket has been released, so the entry and then the protocol can go. e is on this
  // stack and must leave the list before the return.
  inet6_unregister_protosw(&e);
  proto_unregister(&test_udp6);
}

// Reads the live values of init_net, so it expects the defaults and fails if something has changed
// a setting before it runs.
void t_namespace_values(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(&init_net);
  struct {
    const char *name;
    int got, want;
  } values[] = {
      {"bindv6only", s->bindv6only, 0},          {"icmp ratelimit", s->icmpv6_time, 100},
      {"flowlabel_consistency", s->flowlabel_consistency, 1}, {"auto_flowlabels", s->auto_flowlabels, 1},
      {"idgen_retries", s->idgen_retries, 3},     {"idgen_delay", s->idgen_delay, 100},
      {"max_dst_opts_number", s->max_dst_opts_cnt, 8}, {"max_hbh_length", s->max_hbh_opts_len, 0x7fffffff},
      {"gc_thresh", (int)s->ip6_dst_ops.gc_thresh, 1024}, {"max_size", s->ip6_rt_max_size, 4096},
      {"min_adv_mss", s->ip6_rt_min_advmss, 1220}, {"gc_interval", s->ip6_rt_gc_interval, 3000},
  };
  for (auto &v : values)
    if (v.got != v.want) KT_FAIL(t, "%s: %d, want %d", v.name, v.got, v.want);
  // Every ICMPv6 type 0..127 but Packet Too Big is rate limited.
  KT_EXPECT_EQ(t, (unsigned)((s->icmpv6_ratemask[0] >> 2) & 1), 0u);
  KT_EXPECT_EQ(t, (unsigned)((s->icmpv6_ratemask[0] >> 1) & 1), 1u);
  // The mask is made of 64-bit words, so type 127 is bit 63 of word 1 (64 + 63), the last of the
  // error types.
  KT_EXPECT_EQ(t, (unsigned)(s->icmpv6_ratemask[1] >> 63), 1u);
  // Type 128, echo request, is bit 0 of word 2 (2 * 64) and is not limited.
  KT_EXPECT_EQ(t, (unsigned)(s->icmpv6_ratemask[2] & 1), 0u);
  // The published operations are the live ones.
  KT_EXPECT_TRUE(t, ipv6_stub != &ipv6_hooks_unavailable);
  // Table id 0 must lead to the main table.
  KT_EXPECT_TRUE(t, ipv6_stub->fib6_get_table(&init_net, 0) == s->fib6_main_tbl);
  KT_EXPECT_TRUE(t, ipv6_bpf_stub && ipv6_bpf_stub->inet6_bind == inet6_bind_address);
}

// What code outside IPv6 reaches through the published tables answers as
// IPv6 itself does: the MTU of a lookup result (BPF route lookups), and a
// bound UDP socket found by a BPF socket lookup.
void t_published_operations(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  KT_ASSERT_TRUE(t, lo != nullptr);
  struct flowi6 fl = {};
  fl.daddr = in6addr_loopback;
  fl.oif = lo->ifindex;
  struct fib6_lookup_result res = {};
  // Held from the lookup to the MTU read, because res points to a route entry that is used without
  // a reference of its own.
  rcu_read_lock();
  int err = ipv6_stub->fib6_lookup(&init_net, lo->ifindex, &fl, &res, 0);
  // Stays 0 if the lookup finds nothing, so the MTU check below fails as well.
  u32 mtu = 0;
  if (!err && res.f6i) {
    // The path is selected before the MTU is asked for, as both calls work on the same lookup
    // result.
    ipv6_stub->fib6_select_path(&init_net, &res, &fl, lo->ifindex, true, nullptr, 0);
    mtu = ipv6_stub->ip6_mtu_from_fib6(&res, &fl.daddr, &fl.saddr);
  }
  rcu_read_unlock();
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, mtu, (u32)__in6_dev_get(lo)->cnf.mtu);
  KT_EXPECT_TRUE(t, ipv6_stub->ndisc_send_na != nullptr);

  struct socket *sock = nullptr;
  // Unlike the sockets above, this is a real UDP socket (protocol 17), so binding it enters it in
  // udp_table, where the lookup searches.
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &sock), 0);
  struct sockaddr_in6 sin = {};
  sin.sin6_family = AF_INET6;
  sin.sin6_port = __builtin_bswap16(40417);
  sin.sin6_addr = in6addr_loopback;
  KT_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
  KT_ASSERT_TRUE(t, ipv6_bpf_stub->udp6_lib_lookup != nullptr);
  rcu_read_lock();
  // The arguments name the sender first, ::1 port 5000, then the bound address and port, with both
  // ports in network order. The socket is not connected, so any sender port matches.
  struct sock *found = ipv6_bpf_stub->udp6_lib_lookup(&init_net, &in6addr_loopback, __builtin_bswap16(5000),
                                                      &in6addr_loopback, sin.sin6_port, lo->ifindex, 0, &udp_table,
                                                      nullptr);
  rcu_read_unlock();
  // Only the pointers are compared; sock still holds the sock until the release below.
  KT_EXPECT_TRUE(t, found == sock->sk);
  sock_release(sock);
}

// Which received options a socket takes: each kind of header against the
// receive options that ask for it, in both forms, and nothing asked.
void t_options_accepted(struct ktest *t) {
  // A bare sock on the stack is enough here: the check reads the receive options through pinet6,
  // so only that link has to be set up.
  struct inet_sock isk = {};
  struct ipv6_sock_info np = {};
  isk.pinet6 = &np;
  struct {
    u32 rx_opts_wanted;
    bool hop, flow;
    // Header offsets, where 0 means that the header is absent. A destination options header can be
    // at dst0 or dst1, and the rows with 40/0 and 0/48 show that either one is enough.
    u16 srcrt, dst0, dst1;
    bool want;
  } cases[] = {
      {0, true, true, 48, 56, 64, false},                      // nothing asked
      {rx_hopopts, true, false, 0, 0, 0, true},
      {rx_hopopts_old, true, false, 0, 0, 0, true},
      {rx_hopopts, false, true, 48, 56, 64, false},          // everything but what was asked
      {rx_flowinfo, false, true, 0, 0, 0, true},
      {rx_flowinfo, false, false, 0, 0, 0, false},
      {rx_rthdr, false, false, 48, 0, 0, true},
      {rx_rthdr_old, false, false, 48, 0, 0, true},
      {rx_dstopts, false, false, 0, 40, 0, true},
      {rx_dstopts_old, false, false, 0, 0, 48, true},
      {rx_pktinfo | rx_hoplimit, true, true, 48, 56, 64, false},  // no option header is asked for
  };
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  // Set while the buffer is still empty, so the 40 bytes added next, the size of an IPv6 header,
  // begin at the network header.
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40);
  for (auto &c : cases) {
    np.rx_opts_wanted = c.rx_opts_wanted;
    // Version 6 in the upper four bits. The flow row then depends on the next byte, whose low half
    // is the top of the 20-bit flow label.
    h[0] = 0x60;
    h[1] = c.flow ? 0x01 : 0;  // traffic class 0, flow label 0x10000 or 0
    struct ipv6_skb_cb opt = {};
    opt.flags = c.hop ? IP6SKB_HOPBYHOP : 0;
    opt.srcrt = c.srcrt;
    opt.dst0 = c.dst0;
    opt.dst1 = c.dst1;
    bool got = ipv6_opt_accepted((struct sock *)&isk, skb, &opt);
    if (got != c.want) KT_FAIL(t, "rx_opts_wanted %#x hop %d flow %d rt %u dst %u/%u: %d", c.rx_opts_wanted, c.hop, c.flow, c.srcrt,
                               c.dst0, c.dst1, got);
  }
  kfree_skb(skb);
}

// The flow-label manager's per-namespace operations: unregistering
// removes /proc/net/ip6_flowlabel and frees the unused leases; registering
// again brings the file back in every namespace.
void t_flow_label_registration(struct ktest *t) {
  // 13 is the length of the name, which is passed without counting its end.
  auto listed = [] { return proc_entry_find_child(init_net.proc_net, "ip6_flowlabel", 13) != nullptr; };
  struct socket *a = nullptr, *b = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &a), 0);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 17, &b), 0);
  // Action 0 gets a label and 1 puts it back. Flag 1 allows creating it and 2 asks for it
  // exclusively, so 1 | 2 fails while a lease for the label exists.
  auto manage = [](struct socket *sock, u8 action, u16 flags) {
    struct flow_label_request req = {};
    req.dst = in6addr_loopback;
    req.label = __builtin_bswap32(0xABCDE);
    req.action = action;
    req.share = 255;
    req.flags = flags;
    req.expires = req.linger = 60;
    struct sockopt_value v = {};
    // The value points to req on this stack frame, which is enough because the request is handled
    // before the lambda returns.
    v.kernel = &req;
    v.is_kernel = true;
    return flow_label_request_handle(sock->sk, v, sizeof(req));
  };
  KT_EXPECT_TRUE(t, listed());
  // Released, the lease lingers: an exclusive get of its label is refused.
  KT_EXPECT_EQ(t, manage(a, 0, 1), 0);
  KT_EXPECT_EQ(t, manage(a, 1, 0), 0);
  KT_EXPECT_EQ(t, manage(b, 0, 1 | 2), -EEXIST);
  // Frees the lease that a released and that was still lingering for up to 60 seconds. That is why
  // the exclusive get by b, refused above, succeeds after registering again.
  flow_label_unregister();
  KT_EXPECT_TRUE(t, !listed());
  // Asserted, since the requests below and later users of flow labels need the manager back.
  KT_ASSERT_EQ(t, flow_label_register(), 0);
  KT_EXPECT_TRUE(t, listed());
  KT_EXPECT_EQ(t, manage(b, 0, 1 | 2), 0);
  KT_EXPECT_EQ(t, manage(b, 1, 0), 0);
  sock_release(a);
  sock_release(b);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_registration),
    KTEST_CASE(t_created_and_bound),
    KTEST_CASE(t_namespace_values),
    KTEST_CASE(t_published_operations),
    KTEST_CASE(t_options_accepted),
    KTEST_CASE(t_flow_label_registration),
};

} // namespace

KTEST_SUITE(inet6_family, cases);
