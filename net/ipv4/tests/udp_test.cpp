// UDP in the kernel: received datagrams checked by length and checksum
// (with their counters), bad sums skipped by readers and by the queue
// ioctl, broadcasts fanned out, ICMP errors reaching the sending socket
// or claimed by a tunnel, datagrams with a socket assigned before IP,
// lookup scores, an exhausted ephemeral range, port-reuse groups growing
// and selecting, the start-up memory limits, and the socket-filter run's
// ingress checks on a socket without a filter.
#include "ipv4_fixture.h"
#include "net/icmp.h"
#include "net/ipv6_sock.h"
#include "net/skb_ext.h"
#include "net/ip_tunnels.h"
#include "net/sock_reuseport.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cgroup.h"
#include "nolvo/filter.h"
#include "nolvo/jhash.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "../af_inet_internal.h"

namespace {

using ipv4_test::ip;

constexpr __be32 LOCAL = ip(10, 1, 1, 1), PEER = ip(10, 1, 1, 2), BCAST = ip(10, 1, 1, 255);

__be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

unsigned long udp_stat(bool lite, unsigned int field) { return udp_stats_read(&init_net, lite, field); }

struct socket *udp_socket(int protocol = IPPROTO_UDP_NUM, bool reuse = false) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, protocol, &sock)) return nullptr;
  if (reuse) sock->sk->common.reuse = 1;
  return sock;
}

int bind_sock(struct socket *sock, __be32 addr, u16 port) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = be16(port);
  return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

int connect_sock(struct socket *sock, __be32 addr, u16 port) {
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  sin.sin_port = be16(port);
  return kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), 0);
}

int recv_nowait(struct socket *sock, void *buf, size_t len) {
  struct sock_msg msg = {};
  struct kvec vec = {buf, len};
  return kernel_recvmsg(sock, &msg, &vec, 1, len, 0x40);
}

enum class sum { right, zero, wrong };

struct datagram_shape {
  u8 protocol = IPPROTO_UDP_NUM;
  u16 dport;
  unsigned int payload = 20;
  int len_field = -1;        // -1: header + payload
  sum check = sum::right;
  __be32 daddr = LOCAL;
};

// A datagram from PEER:5000 as the device hands it up.
struct skbuff *datagram(struct net_device *dev, const datagram_shape &d) {
  ipv4_test::packet_shape p = {PEER, d.daddr};
  p.protocol = d.protocol;
  p.payload = 8 + d.payload;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *uh = (struct udp_header *)(skb->data + 20);
  uh->source = be16(5000);
  uh->dest = be16(d.dport);
  unsigned int ulen = d.len_field >= 0 ? (unsigned int)d.len_field : 8 + d.payload;
  uh->len = be16((u16)ulen);
  uh->check = 0;
  unsigned int covered = d.protocol == IPPROTO_UDP_NUM ? 8 + d.payload : (ulen ? ulen : 8 + d.payload);
  if (covered > 8 + d.payload) covered = 8 + d.payload;
  __wsum csum = csum_partial(uh, (int)covered, 0);
  __sum16 s = csum_tcpudp_magic(PEER, d.daddr, 8 + d.payload, d.protocol, csum);
  if (!s) s = (__sum16)0xffff;
  if (d.check == sum::right) uh->check = s;
  if (d.check == sum::wrong) uh->check = (__sum16)(s ^ 0x0101);
  return skb;
}

void receive(struct net_device *dev, struct skbuff *skb) {
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
}

void t_length_and_checksum(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket(), *l = udp_socket(IPPROTO_UDPLITE_NUM);
  KT_ASSERT_TRUE(t, u && l);
  KT_ASSERT_EQ(t, bind_sock(u, 0, 7001), 0);
  KT_ASSERT_EQ(t, bind_sock(l, 0, 7002), 0);
  const struct {
    datagram_shape d;
    int read;          // bytes a reader gets, -11: nothing queued
    unsigned int in_errors, csum_errors, no_ports;
  } cases[] = {
      {{IPPROTO_UDP_NUM, 7001}, 20, 0, 0, 0},
      {{IPPROTO_UDP_NUM, 7001, 20, 7}, -11, 1, 0, 0},              // shorter than a header
      {{IPPROTO_UDP_NUM, 7001, 20, 29}, -11, 1, 0, 0},             // longer than the packet
      {{IPPROTO_UDP_NUM, 7001, 20, 18, sum::zero}, 10, 0, 0, 0},   // shorter: trimmed
      {{IPPROTO_UDP_NUM, 7001, 20, -1, sum::zero}, 20, 0, 0, 0},   // no sum computed
      {{IPPROTO_UDP_NUM, 7001, 20, -1, sum::wrong}, -11, 1, 1, 0}, // short: checked at once
      {{IPPROTO_UDP_NUM, 7009}, -11, 0, 0, 1},                     // nobody listens
      {{IPPROTO_UDPLITE_NUM, 7002, 20, 0}, 20, 0, 0, 0},           // coverage 0: all
      {{IPPROTO_UDPLITE_NUM, 7002, 20, 0, sum::zero}, -11, 1, 1, 0},
      {{IPPROTO_UDPLITE_NUM, 7002, 20, 4}, -11, 1, 0, 0},          // coverage below a header
      {{IPPROTO_UDPLITE_NUM, 7002, 100, 20}, 100, 0, 0, 0},        // partial coverage
  };
  int i = 0;
  for (auto &c : cases) {
    int failures = t->failures;
    bool lite = c.d.protocol == IPPROTO_UDPLITE_NUM;
    unsigned long e0 = udp_stat(lite, UDP_MIB_INERRORS), s0 = udp_stat(lite, UDP_MIB_CSUMERRORS),
                  n0 = udp_stat(lite, UDP_MIB_NOPORTS);
    struct skbuff *skb = datagram(dev, c.d);
    KT_ASSERT_TRUE(t, skb != nullptr);
    receive(dev, skb);
    char buf[128];
    KT_EXPECT_EQ(t, recv_nowait(lite ? l : u, buf, sizeof(buf)), c.read);
    KT_EXPECT_EQ(t, udp_stat(lite, UDP_MIB_INERRORS) - e0, c.in_errors);
    KT_EXPECT_EQ(t, udp_stat(lite, UDP_MIB_CSUMERRORS) - s0, c.csum_errors);
    KT_EXPECT_EQ(t, udp_stat(lite, UDP_MIB_NOPORTS) - n0, c.no_ports);
    if (t->failures != failures) ktest_note("the case above: table row %d", i);
    i++;
  }
  // A receiver that asked for coverage 0 (full) drops the partly covered datagram.
  int zero = 0;
  struct sockopt_value v = {};
  v.kernel = &zero;
  v.is_kernel = true;
  KT_EXPECT_EQ(t, udp_lib_setsockopt(l->sk, SOL_UDPLITE_LEVEL, 11, v, sizeof(zero), udp_push_pending_frames), 0);
  datagram_shape partial = {IPPROTO_UDPLITE_NUM, 7002, 100, 20};
  receive(dev, datagram(dev, partial));
  char buf[128];
  KT_EXPECT_EQ(t, recv_nowait(l, buf, sizeof(buf)), -11);
  sock_release(u);
  sock_release(l);
  dev_test::tst_destroy(dev);
}

// Long datagrams have their sums checked by the reader: a bad one is skipped.
void t_bad_sums_skipped(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_ASSERT_EQ(t, bind_sock(u, LOCAL, 7010), 0);
  datagram_shape bad = {IPPROTO_UDP_NUM, 7010, 100, -1, sum::wrong}, good = {IPPROTO_UDP_NUM, 7010, 90};
  unsigned long s0 = udp_stat(false, UDP_MIB_CSUMERRORS);
  receive(dev, datagram(dev, bad));
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_CSUMERRORS), s0);  // queued, not yet checked
  // Only bad datagrams queued: the length ioctl reads 0.
  KT_EXPECT_EQ(t, udp_first_packet_length(u->sk), -1);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_CSUMERRORS) - s0, 1ul);
  receive(dev, datagram(dev, bad));
  receive(dev, datagram(dev, good));
  char buf[128];
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), 90);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_CSUMERRORS) - s0, 2ul);
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), -11);
  // Everything read: nothing stays charged beyond the batched remainder.
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(u->sk) - udp_sk(u->sk)->release_backlog, 0);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

void t_broadcast_fan_out(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *s[3];
  for (auto &sock : s) {
    sock = udp_socket(IPPROTO_UDP_NUM, true);
    KT_ASSERT_TRUE(t, sock != nullptr);
    KT_ASSERT_EQ(t, bind_sock(sock, 0, 7020), 0);
  }
  datagram_shape b = {IPPROTO_UDP_NUM, 7020, 20, -1, sum::right, BCAST};
  struct skbuff *skb = datagram(dev, b);
  skb->pkttype = PACKET_BROADCAST;
  receive(dev, skb);
  char buf[64];
  for (auto sock : s) KT_EXPECT_EQ(t, recv_nowait(sock, buf, sizeof(buf)), 20);
  unsigned long ignored = udp_stat(false, UDP_MIB_IGNOREDMULTI);
  b.dport = 7021;
  skb = datagram(dev, b);
  skb->pkttype = PACKET_BROADCAST;
  receive(dev, skb);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_IGNOREDMULTI) - ignored, 1ul);
  for (auto sock : s) sock_release(sock);
  dev_test::tst_destroy(dev);
}

// An ICMP message quoting a datagram sent from LOCAL:lport to PEER:7777.
struct skbuff *icmp_about(struct net_device *dev, u16 lport, u8 type, u8 code) {
  ipv4_test::packet_shape p = {PEER, LOCAL};
  p.protocol = 1;
  p.payload = 8 + 20 + 8;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  skb->dev = dev;
  skb_pull(skb, 20);
  skb_reset_transport_header(skb);
  u8 *icmp = skb->data;
  memset(icmp, 0, 8);
  icmp[0] = type;
  icmp[1] = code;
  auto *q = (struct ipv4_header *)(icmp + 8);
  memset(q, 0, 20);
  q->ver_ihl = 0x45;
  q->protocol = IPPROTO_UDP_NUM;
  q->saddr = LOCAL;
  q->daddr = PEER;
  auto *uh = (struct udp_header *)(q + 1);
  uh->source = be16(lport);
  uh->dest = be16(7777);
  skb_pull(skb, 8);  // the error handler sees the quoted header
  return skb;
}

void t_icmp_errors(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  const struct {
    bool connected;
    u8 type, code;
    int error;
  } cases[] = {
      {true, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED},
      {false, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0},  // only the error queue would take it
      {true, ICMP_DEST_UNREACH, 1, 0},                   // host unreachable is soft
      {true, ICMP_PARAMETERPROB, 0, EPROTO},
      {true, ICMP_TIME_EXCEEDED, 0, 0},
      {true, ICMP_SOURCE_QUENCH, 0, 0},
  };
  u16 port = 7030;
  for (auto &c : cases) {
    struct socket *u = udp_socket();
    KT_ASSERT_TRUE(t, u != nullptr);
    KT_ASSERT_EQ(t, bind_sock(u, LOCAL, port), 0);
    if (c.connected) KT_ASSERT_EQ(t, connect_sock(u, PEER, 7777), 0);
    struct skbuff *skb = icmp_about(dev, port, c.type, c.code);
    KT_EXPECT_EQ(t, udp4_error(skb, 0), 0);
    KT_EXPECT_EQ(t, u->sk->pending_error, c.error);
    kfree_skb(skb);
    sock_release(u);
    port++;
  }
  // An error about a port nobody holds counts an ICMP input error.
  unsigned long before = inet_net_defaults(&init_net)->mib.icmp[ICMP_MIB_INERRORS];
  struct skbuff *skb = icmp_about(dev, 7099, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
  KT_EXPECT_EQ(t, udp4_error(skb, 0), -ENOENT);
  KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.icmp[ICMP_MIB_INERRORS] - before, 1ul);
  kfree_skb(skb);
  dev_test::tst_destroy(dev);
}

// What the tunnel hooks were asked and answer.
struct tunnel_probe {
  int lookup_result, encap_result;
  int lookups, encaps;
  bool positioned;  // the lookup hook saw the quoted headers as network and transport header
} probe;

int probe_err_lookup(struct sock *, struct skbuff *skb) {
  probe.lookups++;
  const auto *uh = (const struct udp_header *)skb_transport_header(skb);
  probe.positioned = ip_hdr(skb)->daddr == PEER && uh->dest == be16(7777);
  return probe.lookup_result;
}
int probe_encap_err(struct skbuff *, u32) {
  probe.encaps++;
  return probe.encap_result;
}
const struct ip_tunnel_encap_ops probe_encap = {probe_encap_err};

// The MTU an output route to PEER has now.
unsigned int peer_route_mtu() {
  struct ipv4_flow_key fl = {};
  fl.destination = PEER;
  struct ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return 0;
  unsigned int mtu = ipv4_route_mtu(&rt->dst);
  ip_rt_put(rt);
  return mtu;
}

// An ICMP error about a datagram no socket sent: the UDP tunnel socket on
// its destination port may claim it through its lookup hook, else an IP
// tunnel encapsulation's handler; a claimed error acts on the tunnel's
// route (a learned MTU) but is reported to nobody; an unclaimed one counts
// an ICMP input error.
void t_tunnel_errors(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *tun = udp_socket();
  KT_ASSERT_TRUE(t, tun != nullptr);
  KT_ASSERT_EQ(t, bind_sock(tun, 0, 7777), 0);
  udp_sk(tun->sk)->encap_err_lookup_hook = probe_err_lookup;
  udp_encap_enable();
  iptun_encaps[0] = &probe_encap;
  const struct {
    int lookup_result, encap_result;
    u8 code;
    u32 info;
    int ret, encaps;
    unsigned long in_errors;
    unsigned int mtu;
  } cases[] = {
      {0, -ENOENT, ICMP_PORT_UNREACH, 0, 0, 0, 0, 1500},            // the tunnel socket claims it
      {-ENOENT, 0, ICMP_PORT_UNREACH, 0, 0, 1, 0, 1500},            // an encapsulation does
      {-ENOENT, -ENOENT, ICMP_PORT_UNREACH, 0, -ENOENT, 1, 1, 1500}, // nobody does
      {0, -ENOENT, ICMP_FRAG_NEEDED, 1300, 0, 0, 0, 1300},          // the tunnel's route learns
  };
  for (auto &c : cases) {
    probe = {};
    probe.lookup_result = c.lookup_result;
    probe.encap_result = c.encap_result;
    unsigned long before = inet_net_defaults(&init_net)->mib.icmp[ICMP_MIB_INERRORS];
    struct skbuff *skb = icmp_about(dev, 7050, ICMP_DEST_UNREACH, c.code);
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, udp4_error(skb, c.info), c.ret);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, probe.lookups, 1);
    KT_EXPECT_TRUE(t, probe.positioned);
    KT_EXPECT_EQ(t, probe.encaps, c.encaps);
    KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.icmp[ICMP_MIB_INERRORS] - before, c.in_errors);
    KT_EXPECT_EQ(t, tun->sk->pending_error, 0);
    KT_EXPECT_EQ(t, peer_route_mtu(), c.mtu);
  }
  iptun_encaps[0] = nullptr;
  udp_encap_disable();
  sock_release(tun);
  dev_test::tst_destroy(dev);
}

// Datagrams a classifier program assigned to a socket are delivered to it
// and leave its reference count as it was: the program lent the socket
// without a reference (UDP sockets are freed after a grace period).
void t_assigned_socket(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_ASSERT_EQ(t, bind_sock(u, 0, 7040), 0);
  struct sock *sk = u->sk;
  // Spare references keep the socket alive should a put go wrong.
  for (int i = 0; i < 3; i++) sock_hold(sk);
  unsigned int refs = refcount_read(&sk->common.refcnt);
  for (int i = 0; i < 3; i++) {
    struct skbuff *skb = datagram(dev, {IPPROTO_UDP_NUM, 7040});
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->sk = sk;
    skb->destructor = sock_pfree;
    receive(dev, skb);
    char buf[64];
    KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), 20);
  }
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
  for (int i = 0; i < 3; i++) sock_put(sk);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

struct sock *lookup_from_peer(__be32 daddr, u16 dport) {
  return __udp4_lib_lookup(&init_net, PEER, be16(53), daddr, be16(dport), 0, 0, &udp_table, nullptr);
}

void t_connect_disconnect(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // An explicit port on the wildcard: connect takes the route's source, disconnect goes back.
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_ASSERT_EQ(t, bind_sock(u, 0, 7040), 0);
  struct sock *sk = u->sk;
  KT_ASSERT_EQ(t, connect_sock(u, PEER, 53), 0);
  KT_EXPECT_EQ(t, sk->common.state, TCP_ESTABLISHED);
  KT_EXPECT_EQ(t, inet_rcv_saddr(sk), LOCAL);
  KT_EXPECT_EQ(t, udp_sk(sk)->port_addr_hash, (u16)(udp_address_hash(&init_net, LOCAL) ^ 7040));
  KT_EXPECT_TRUE(t, lookup_from_peer(LOCAL, 7040) == sk);
  KT_EXPECT_TRUE(t, sk->dst_cache != nullptr);
  struct sockaddr_in none = {};
  KT_EXPECT_EQ(t, kernel_connect(u, (struct sockaddr *)&none, sizeof(none), 0), 0);
  KT_EXPECT_EQ(t, sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, inet_rcv_saddr(sk), 0u);
  KT_EXPECT_EQ(t, inet_num(sk), 7040);
  KT_EXPECT_TRUE(t, sk->dst_cache == nullptr);
  KT_EXPECT_EQ(t, udp_sk(sk)->port_addr_hash, (u16)(udp_address_hash(&init_net, 0) ^ 7040));
  KT_EXPECT_TRUE(t, lookup_from_peer(LOCAL, 7040) == sk);  // found through the wildcard chain
  sock_release(u);
  // An unbound socket gets an ephemeral port and loses it on disconnect.
  u = udp_socket();
  KT_ASSERT_EQ(t, connect_sock(u, PEER, 53), 0);
  u16 port = inet_num(u->sk);
  KT_EXPECT_GE(t, port, 32768);
  KT_EXPECT_TRUE(t, lookup_from_peer(LOCAL, port) == u->sk);
  KT_EXPECT_EQ(t, udp_disconnect(u->sk, 0), 0);
  KT_EXPECT_EQ(t, inet_num(u->sk), 0);
  KT_EXPECT_TRUE(t, lookup_from_peer(LOCAL, port) == nullptr);
  // Broadcast needs the permission; short and foreign addresses are refused.
  KT_EXPECT_EQ(t, connect_sock(u, BCAST, 53), -EACCES);
  KT_EXPECT_EQ(t, u->sk->common.state, TCP_CLOSE);
  struct sockaddr_in sin = {};
  sin.sin_family = 10;
  KT_EXPECT_EQ(t, ip4_datagram_connect(u->sk, (struct sockaddr *)&sin, sizeof(sin)), -EAFNOSUPPORT);
  KT_EXPECT_EQ(t, ip4_datagram_connect(u->sk, (struct sockaddr *)&sin, 8), -EINVAL);
  sock_set_flag(u->sk, sk_flag::broadcast);
  KT_EXPECT_EQ(t, connect_sock(u, BCAST, 53), 0);
  // Aborting reports the error and disconnects; a dying socket is left alone.
  KT_EXPECT_EQ(t, udp_abort(u->sk, ECONNABORTED), 0);
  KT_EXPECT_EQ(t, u->sk->pending_error, ECONNABORTED);
  KT_EXPECT_EQ(t, u->sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, connect_sock(u, PEER, 53), 0);
  sock_set_flag(u->sk, sk_flag::dead);
  u->sk->pending_error = 0;
  KT_EXPECT_EQ(t, udp_abort(u->sk, ECONNABORTED), 0);
  KT_EXPECT_EQ(t, u->sk->pending_error, 0);
  KT_EXPECT_EQ(t, u->sk->common.state, TCP_ESTABLISHED);
  sock_reset_flag(u->sk, sk_flag::dead);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

// A UDP-Lite datagram whose sum comes out as 0 leaves with 0xffff (0 would mean "no sum").
void t_zero_sum_sent_as_ffff(struct ktest *t) {
  constexpr __be32 LO = ip(127, 0, 0, 1);
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  int up = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, up, 0);
  struct socket *r = udp_socket(IPPROTO_UDPLITE_NUM), *s = udp_socket(IPPROTO_UDPLITE_NUM);
  KT_ASSERT_TRUE(t, r && s);
  KT_ASSERT_EQ(t, bind_sock(r, LO, 7050), 0);
  KT_ASSERT_EQ(t, bind_sock(s, LO, 7051), 0);
  // The last payload word makes the ones'-complement sum of everything 0xffff.
  u8 payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0};
  struct udp_header h = {be16(7051), be16(7050), be16(8 + sizeof(payload)), 0};
  __wsum partial = csum_partial(payload, sizeof(payload), csum_partial(&h, sizeof(h), 0));
  u16 folded = (u16)~csum_fold(csum_tcpudp_nofold(LO, LO, 8 + sizeof(payload), IPPROTO_UDPLITE_NUM, partial));
  u16 fix = (u16)~folded;
  memcpy(payload + 14, &fix, 2);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LO;
  to.sin_port = be16(7050);
  struct sock_msg msg = {};
  msg.name = &to;
  msg.namelen = sizeof(to);
  struct kvec vec = {payload, sizeof(payload)};
  KT_EXPECT_EQ(t, kernel_sendmsg(s, &msg, &vec, 1, sizeof(payload)), (int)sizeof(payload));
  dev_test::tst_drain();
  int off = 0, err = 0;
  struct skbuff *skb = __skb_recv_udp(r->sk, 0x2, 1, &off, &err);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, udp_hdr(skb)->check, (__sum16)0xffff);
  skb_consume_udp(r->sk, skb, 0);
  char buf[32];
  KT_EXPECT_EQ(t, recv_nowait(r, buf, sizeof(buf)), (int)sizeof(payload));
  sock_release(r);
  sock_release(s);
}

// Binds without the address checks of the bind call: the table alone.
int table_bind(struct socket *sock, __be32 addr, u16 port) {
  inet_rcv_saddr(sock->sk) = inet_sk(sock->sk)->saddr = addr;
  return udp4_get_port(sock->sk, port);
}

void t_lookup_scores(struct ktest *t) {
  struct socket *exact = udp_socket(IPPROTO_UDP_NUM, true), *wild = udp_socket(IPPROTO_UDP_NUM, true);
  KT_ASSERT_TRUE(t, exact && wild);
  KT_ASSERT_EQ(t, table_bind(exact, ip(10, 0, 0, 1), 53), 0);
  KT_ASSERT_EQ(t, table_bind(wild, 0, 53), 0);
  struct net_namespace *net = &init_net;
  KT_EXPECT_TRUE(t, __udp4_lib_lookup(net, PEER, be16(5000), ip(10, 0, 0, 1), be16(53), 0, 0, &udp_table, nullptr) ==
                        exact->sk);
  KT_EXPECT_TRUE(t, __udp4_lib_lookup(net, PEER, be16(5000), ip(10, 0, 0, 2), be16(53), 0, 0, &udp_table, nullptr) ==
                        wild->sk);
  KT_EXPECT_TRUE(t, __udp4_lib_lookup(net, PEER, be16(5000), ip(10, 0, 0, 2), be16(54), 0, 0, &udp_table, nullptr) ==
                        nullptr);
  // The counted lookup takes a reference, and finds nothing in a socket whose count reached 0.
  struct sock *found = udp4_lib_lookup(net, PEER, be16(5000), ip(10, 0, 0, 1), be16(53), 0);
  KT_EXPECT_TRUE(t, found == exact->sk);
  if (found) sock_put(found);
  unsigned int refs = refcount_read(&exact->sk->common.refcnt);
  refcount_set(&exact->sk->common.refcnt, 0);
  KT_EXPECT_TRUE(t, udp4_lib_lookup(net, PEER, be16(5000), ip(10, 0, 0, 1), be16(53), 0) == nullptr);
  refcount_set(&exact->sk->common.refcnt, refs);
  // Scores: connected on both ends beats the plain exact socket; a mismatched peer is no candidate.
  struct sock *sk = wild->sk;
  int plain = udp_socket_score(sk, net, PEER, be16(5000), 0, 53, 0, 0);
  inet_daddr(sk) = PEER;
  inet_dport(sk) = be16(5000);
  KT_EXPECT_GE(t, udp_socket_score(sk, net, PEER, be16(5000), 0, 53, 0, 0), 10);
  KT_EXPECT_EQ(t, udp_socket_score(sk, net, ip(10, 1, 1, 3), be16(5000), 0, 53, 0, 0), -1);
  KT_EXPECT_EQ(t, udp_socket_score(sk, net, PEER, be16(5001), 0, 53, 0, 0), -1);
  KT_EXPECT_LE(t, plain, 3);
  sk->common.bound_ifindex = 5;
  KT_EXPECT_EQ(t, udp_socket_score(sk, net, PEER, be16(5000), 0, 53, 4, 0), -1);
  KT_EXPECT_GE(t, udp_socket_score(sk, net, PEER, be16(5000), 0, 53, 5, 0), 14);
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->common.bound_ifindex = 0;
  sock_release(exact);
  sock_release(wild);
}

void t_ephemeral_exhaustion(struct ktest *t) {
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  int low = d->ip_local_port_range[0], high = d->ip_local_port_range[1];
  d->ip_local_port_range[0] = d->ip_local_port_range[1] = 45000;
  struct socket *a = udp_socket(), *b = udp_socket();
  KT_ASSERT_TRUE(t, a && b);
  KT_EXPECT_EQ(t, table_bind(a, 0, 0), 0);
  KT_EXPECT_EQ(t, inet_num(a->sk), 45000);
  KT_EXPECT_EQ(t, table_bind(b, 0, 0), 1);
  KT_EXPECT_EQ(t, inet_num(b->sk), 0);
  // Four ports: four sockets take all of them, each once; a fifth finds none.
  d->ip_local_port_range[0] = 45001;
  d->ip_local_port_range[1] = 45004;
  struct socket *four[5];
  unsigned int seen = 0;
  for (int i = 0; i < 5; i++) {
    four[i] = udp_socket();
    KT_ASSERT_TRUE(t, four[i] != nullptr);
    int rc = table_bind(four[i], 0, 0);
    KT_EXPECT_EQ(t, rc, i < 4 ? 0 : 1);
    if (!rc) {
      u16 p = inet_num(four[i]->sk);
      KT_EXPECT_TRUE(t, p >= 45001 && p <= 45004);
      KT_EXPECT_EQ(t, seen & (1u << (p - 45001)), 0u);
      seen |= 1u << (p - 45001);
    }
  }
  KT_EXPECT_EQ(t, seen, 0xfu);
  for (auto s : four) sock_release(s);
  // A reserved port is never chosen: of 45001-45002 with 45001 reserved, one bind gets 45002, the next none.
  unsigned long *reserved = tcp_net(&init_net)->ip_local_reserved_ports;
  KT_ASSERT_TRUE(t, reserved != nullptr);
  struct socket *r1 = udp_socket(), *r2 = udp_socket();
  KT_ASSERT_TRUE(t, r1 && r2);
  d->ip_local_port_range[1] = 45002;
  __set_bit(45001, reserved);
  KT_EXPECT_EQ(t, table_bind(r1, 0, 0), 0);
  KT_EXPECT_EQ(t, inet_num(r1->sk), 45002);
  KT_EXPECT_EQ(t, table_bind(r2, 0, 0), 1);
  __clear_bit(45001, reserved);
  sock_release(r1);
  sock_release(r2);
  d->ip_local_port_range[0] = low;
  d->ip_local_port_range[1] = high;
  KT_EXPECT_EQ(t, table_bind(b, 0, 0), 0);
  sock_release(a);
  sock_release(b);
}

void t_reuse_groups(struct ktest *t) {
  constexpr int N = 130;
  auto **socks = (struct socket **)kcalloc(N, sizeof(struct socket *), GFP_KERNEL);
  KT_ASSERT_TRUE(t, socks != nullptr);
  for (int i = 0; i < N; i++) {
    socks[i] = udp_socket();
    KT_ASSERT_TRUE(t, socks[i] != nullptr);
    socks[i]->sk->common.reuseport = 1;
  }
  KT_ASSERT_EQ(t, reuseport_alloc(socks[0]->sk, true), 0);
  u32 id = socks[0]->sk->reuseport_group->id;
  for (int i = 1; i < 129; i++) KT_ASSERT_EQ(t, reuseport_add_sock(socks[i]->sk, socks[0]->sk, true), 0);
  struct sock_reuseport_group *g = socks[0]->sk->reuseport_group;
  KT_EXPECT_EQ(t, g->max_socks, 256);
  KT_EXPECT_EQ(t, g->num_socks, 129);
  KT_EXPECT_EQ(t, g->id, id);
  KT_EXPECT_TRUE(t, socks[128]->sk->reuseport_group == g && socks[1]->sk->reuseport_group == g);
  // A sock leading a two-member group of its own cannot join another.
  struct socket *x = udp_socket(), *y = udp_socket();
  KT_ASSERT_EQ(t, reuseport_add_sock(y->sk, x->sk, false), 0);
  KT_EXPECT_EQ(t, reuseport_add_sock(x->sk, socks[0]->sk, false), -EBUSY);
  // Selection by hash, skipping connected members; all connected: none.
  KT_EXPECT_TRUE(t, reuseport_select_sock(x->sk, 0, nullptr, 8) == x->sk);
  KT_EXPECT_TRUE(t, reuseport_select_sock(x->sk, 0xffffffffu, nullptr, 8) == y->sk);
  x->sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_TRUE(t, reuseport_select_sock(x->sk, 0, nullptr, 8) == y->sk);
  y->sk->common.state = TCP_ESTABLISHED;
  KT_EXPECT_TRUE(t, reuseport_select_sock(x->sk, 0, nullptr, 8) == nullptr);
  x->sk->common.state = y->sk->common.state = TCP_CLOSE;
  // No program: detaching one says so.
  KT_EXPECT_EQ(t, reuseport_detach_prog(x->sk), -ENOENT);
  reuseport_detach_sock(x->sk);
  KT_EXPECT_TRUE(t, x->sk->reuseport_group == nullptr);
  KT_EXPECT_EQ(t, y->sk->reuseport_group->num_socks, 1);
  sock_release(x);
  sock_release(y);
  for (int i = 0; i < N; i++) sock_release(socks[i]);
  kfree(socks);
}

// Options at levels 17 and 136: limits, clamping, and the coverage options
// that belong to UDP-Lite sockets at either level.
void t_options(struct ktest *t) {
  const struct {
    bool lite;
    int level, option, value, result;
    int coverage;  // -1: not read
  } cases[] = {
      {false, SOL_UDP_LEVEL, 103, 70000, -EINVAL, -1},
      {false, SOL_UDP_LEVEL, 103, 1400, 0, -1},
      {false, SOL_UDP_LEVEL, 10, 20, -ENOPROTOOPT, -1},
      {false, SOL_UDP_LEVEL, 7, 1, -ENOPROTOOPT, -1},
      {false, SOL_UDP_LEVEL, 100, -1, -ENOPROTOOPT, -1},
      {true, SOL_UDP_LEVEL, 10, 4, 0, 8},
      {true, SOL_UDPLITE_LEVEL, 10, -5, 0, 8},
      {true, SOL_UDPLITE_LEVEL, 10, 70000, 0, 65535},
      {true, SOL_UDPLITE_LEVEL, 11, 0, 0, 0},
  };
  int i = 0;
  for (auto &c : cases) {
    int failures = t->failures;
    struct socket *sock = udp_socket(c.lite ? IPPROTO_UDPLITE_NUM : IPPROTO_UDP_NUM);
    KT_ASSERT_TRUE(t, sock != nullptr);
    int value = c.value;
    struct sockopt_value v = {};
    v.kernel = &value;
    v.is_kernel = true;
    KT_EXPECT_EQ(t, udp_setsockopt(sock->sk, c.level, c.option, v, sizeof(value)), c.result);
    struct udp_sock *up = udp_sk(sock->sk);
    if (c.coverage >= 0) KT_EXPECT_EQ(t, c.option == 10 ? up->send_coverage : up->recv_coverage, c.coverage);
    if (t->failures != failures) ktest_note("the case above: table row %d", i);
    i++;
    sock_release(sock);
  }
}

// The outer sum of a tunnel packet whose inner sum the device still fills
// in is right once the device has filled it.
void t_tunnel_outer_sum(struct ktest *t) {
  constexpr __be32 OSRC = ip(192, 0, 2, 1), ODST = ip(192, 0, 2, 2), ISRC = ip(10, 9, 9, 1), IDST = ip(10, 9, 9, 2);
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 64);
  u8 *outer = skb_put(skb, 8 + 8 + 21);
  skb_reset_transport_header(skb);
  u8 *inner = outer + 8;
  for (int k = 0; k < 21; k++) inner[8 + k] = (u8)(0x30 + 7 * k);
  auto *ouh = (struct udp_header *)outer, *iuh = (struct udp_header *)inner;
  *ouh = {be16(4789), be16(4790), be16(37), 0};
  *iuh = {be16(1000), be16(2000), be16(29), 0};
  // The inner datagram as a sender leaves it for the device: its pseudo-header sum in the field.
  iuh->check = (__sum16)~csum_tcpudp_magic(ISRC, IDST, 29, IPPROTO_UDP_NUM, 0);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_begin_off = (u16)(inner - skb->head);
  skb->csum_field_off = 6;
  udp_set_csum(false, skb, OSRC, ODST, 37);
  KT_EXPECT_TRUE(t, ouh->check != 0);
  // The device fills the inner sum; then both datagrams check.
  iuh->check = csum_fold(csum_partial(inner, 29, 0));
  KT_EXPECT_EQ(t, csum_tcpudp_magic(ISRC, IDST, 29, IPPROTO_UDP_NUM, csum_partial(inner, 29, 0)), (__sum16)0);
  KT_EXPECT_EQ(t, csum_tcpudp_magic(OSRC, ODST, 37, IPPROTO_UDP_NUM, csum_partial(outer, 37, 0)), (__sum16)0);
  kfree_skb(skb);
}

// A send that finds the send buffer full counts SndbufErrors.
void t_send_buffer_full(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  struct sock *sk = u->sk;
  unsigned int held = refcount_read(&sk->send_mem);
  refcount_add(sk->send_buf, &sk->send_mem);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = PEER;
  to.sin_port = be16(7080);
  struct sock_msg msg = {};
  msg.name = &to;
  msg.namelen = sizeof(to);
  msg.flags = MSG_DONTWAIT;
  char payload[32] = {};
  struct kvec vec = {payload, sizeof(payload)};
  unsigned long e0 = udp_stat(false, UDP_MIB_SNDBUFERRORS);
  KT_EXPECT_EQ(t, kernel_sendmsg(u, &msg, &vec, 1, sizeof(payload)), -EAGAIN);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_SNDBUFERRORS) - e0, 1ul);
  refcount_set(&sk->send_mem, held);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

// A datagram received through IPsec keeps its security path until read;
// reading it gives the path back.
void t_security_path_released(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_ASSERT_EQ(t, bind_sock(u, 0, 7060), 0);
  struct skbuff *skb = datagram(dev, {IPPROTO_UDP_NUM, 7060});
  KT_ASSERT_TRUE(t, skb != nullptr);
  auto *sp = (struct secpath *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
  KT_ASSERT_TRUE(t, sp != nullptr);
  sp->len = 0;
  struct skb_ext_block *ext = skb->ext;
  skb_ext_get_ref(ext);
  receive(dev, skb);
  char buf[64];
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), 20);
  KT_EXPECT_EQ(t, refcount_read(&ext->refs), 1u);
  __skb_ext_put(ext);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

// Disconnecting an IPv6 socket connected to a mapped address clears its
// IPv6 addresses too: it is back on the unspecified address.
void t_disconnect_v6_addresses(struct ktest *t) {
  struct net_device *lo = init_net.loopback_dev;
  rtnl_lock();
  int up = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, up, 0);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP_NUM, &sock), 0);
  struct sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_port = be16(7090);
  to.sin6_addr.s6_addr[10] = to.sin6_addr.s6_addr[11] = 0xff;
  to.sin6_addr.s6_addr[12] = 127;
  to.sin6_addr.s6_addr[15] = 1;
  KT_ASSERT_EQ(t, kernel_connect(sock, (struct sockaddr *)&to, sizeof(to), 0), 0);
  KT_EXPECT_EQ(t, sk_v6_rcv_saddr(sock->sk)->s6_addr[15], 1);
  struct sockaddr_in6 none = {};
  KT_EXPECT_EQ(t, kernel_connect(sock, (struct sockaddr *)&none, sizeof(none), 0), 0);
  const struct in6_addr any = {};
  KT_EXPECT_EQ(t, memcmp(sk_v6_rcv_saddr(sock->sk), &any, sizeof(any)), 0);
  KT_EXPECT_EQ(t, memcmp(&inet6_sk(sock->sk)->tx_saddr, &any, sizeof(any)), 0);
  sock_release(sock);
}

unsigned int BPF_RUN_CC refuse_all(const void *, const struct bpf_insn *) { return 0; }

// A port-reuse program that refuses a datagram leaves it to nobody: the
// port counts as closed (NoPorts), no member of the group takes it.
void t_reuse_program_refuses(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *a = udp_socket(), *b = udp_socket();
  KT_ASSERT_TRUE(t, a && b);
  a->sk->common.reuseport = b->sk->common.reuseport = 1;
  KT_ASSERT_EQ(t, bind_sock(a, 0, 7040), 0);
  KT_ASSERT_EQ(t, bind_sock(b, 0, 7040), 0);
  struct sock_reuseport_group *g = a->sk->reuseport_group;
  KT_ASSERT_TRUE(t, g != nullptr && b->sk->reuseport_group == g);
  auto *prog = (struct bpf_prog *)kzalloc(sizeof(struct bpf_prog), GFP_KERNEL);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = BPF_PROG_TYPE_SK_REUSEPORT;
  prog->bpf_func = refuse_all;
  g->prog = prog;
  unsigned long n0 = udp_stat(false, UDP_MIB_NOPORTS);
  receive(dev, datagram(dev, {IPPROTO_UDP_NUM, 7040}));
  g->prog = nullptr;
  kfree(prog);
  char buf[64];
  KT_EXPECT_EQ(t, recv_nowait(a, buf, sizeof(buf)), -11);
  KT_EXPECT_EQ(t, recv_nowait(b, buf, sizeof(buf)), -11);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_NOPORTS) - n0, 1ul);
  // Without the program one member takes the next one.
  receive(dev, datagram(dev, {IPPROTO_UDP_NUM, 7040}));
  KT_EXPECT_EQ(t, recv_nowait(a, buf, sizeof(buf)) + recv_nowait(b, buf, sizeof(buf)), 20 - 11);
  sock_release(a);
  sock_release(b);
  dev_test::tst_destroy(dev);
}

// Reuse-group members are picked by a hash of the ports as the header
// carries them: the remote port in network order.
void t_flow_hash(struct ktest *t) {
  const struct { u16 lport, rport; } cases[] = {{53, 0x1234}, {7040, 5000}, {1, 0xff00}};
  for (const auto &c : cases) {
    u32 h = udp_flow_hash(&init_net, LOCAL, c.lport, PEER, be16(c.rport));
    u32 words[3] = {(u32)LOCAL, (u32)PEER, ((u32)c.lport << 16) | (u32)be16(c.rport)};
    KT_EXPECT_EQ(t, h, jhash2(words, 3, udp_flow_secret + init_net.hash_mix));
  }
}

// A datagram that a socket bound to a device sends to that device's own
// address comes back through lo with its output route, which names the
// device: a UDP socket and a raw socket bound to that device take it.
void t_looped_back_to_bound_device(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *r = udp_socket(), *s = udp_socket(), *raw = nullptr;
  KT_ASSERT_TRUE(t, r && s);
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_UDP_NUM, &raw), 0);
  r->sk->common.bound_ifindex = s->sk->common.bound_ifindex = raw->sk->common.bound_ifindex = dev->ifindex;
  KT_ASSERT_EQ(t, bind_sock(r, 0, 7060), 0);
  unsigned long noports = udp_stat(false, UDP_MIB_NOPORTS);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LOCAL;
  to.sin_port = be16(7060);
  struct sock_msg msg = {};
  msg.name = &to;
  msg.namelen = sizeof(to);
  char payload[4] = {'l', 'o', 'o', 'p'};
  struct kvec vec = {payload, sizeof(payload)};
  KT_EXPECT_EQ(t, kernel_sendmsg(s, &msg, &vec, 1, sizeof(payload)), 4);
  dev_test::tst_drain();
  char buf[64];
  KT_EXPECT_EQ(t, recv_nowait(r, buf, sizeof(buf)), 4);
  KT_EXPECT_EQ(t, recv_nowait(raw, buf, sizeof(buf)), 20 + 8 + 4);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_NOPORTS), noports);
  sock_release(r);
  sock_release(s);
  sock_release(raw);
  ipv4_test::loopback_restore(was_up);
  dev_test::tst_destroy(dev);
}

void t_startup_values(struct ktest *t) {
  long mem[3];
  udp_mem_limits_init(131072, mem);
  KT_EXPECT_EQ(t, mem[0], 12288);
  KT_EXPECT_EQ(t, mem[1], 16384);
  KT_EXPECT_EQ(t, mem[2], 24576);
  udp_mem_limits_init(100, mem);
  KT_EXPECT_EQ(t, mem[1], 128);
  struct udp_table *tables[] = {&udp_table, &udplite_table};
  for (struct udp_table *tb : tables) {
    KT_EXPECT_GE(t, tb->slot_mask + 1, 256u);
    KT_EXPECT_EQ(t, (tb->slot_mask + 1) & tb->slot_mask, 0u);
    KT_EXPECT_EQ(t, 1u << tb->slot_log, tb->slot_mask + 1);
    KT_EXPECT_TRUE(t, tb->addr_slots == tb->port_slots + tb->slot_mask + 1);
  }
  KT_EXPECT_EQ(t, init_net.ipv4.sysctl_udp_rmem_min, 4096);
}

// A socket without a filter still has its datagrams refused by a
// control-group ingress program and, from the emergency reserves, by the
// socket's lack of the reserves flag.
int ingress_runs;
BPF_RUN_CC unsigned int ingress_drop(const void *, const struct bpf_insn *) {
  ingress_runs++;
  return 0;
}

void t_ingress_checks_without_filter(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *u = udp_socket();
  KT_ASSERT_TRUE(t, u != nullptr);
  KT_ASSERT_EQ(t, bind_sock(u, 0, 7020), 0);
  KT_ASSERT_TRUE(t, u->sk->filter == nullptr);
  char buf[128];
  struct cgroup *root = &cgrp_dfl_root.root_group;
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->bpf_func = ingress_drop;
  int err = cgroup_bpf_attach_under_mutex(root, prog, nullptr, nullptr, CG_INET_INGRESS, CGROUP_ATTACH_MULTI);
  if (err) bpf_prog_put(prog);
  KT_ASSERT_EQ(t, err, 0);
  ingress_runs = 0;
  unsigned long e0 = udp_stat(false, UDP_MIB_INERRORS);
  receive(dev, datagram(dev, {IPPROTO_UDP_NUM, 7020}));
  cgroup_bpf_detach_under_mutex(root, prog, nullptr, CG_INET_INGRESS);
  KT_EXPECT_EQ(t, ingress_runs, 1);
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), -11);
  KT_EXPECT_EQ(t, udp_stat(false, UDP_MIB_INERRORS) - e0, 1ul);
  // Emergency memory: refused and counted as PFMemallocDrop.
  unsigned long *pfmemalloc_drops = &inet_net_defaults(&init_net)->mib.ext[TCPEXT_PFMEMALLOCDROP];
  unsigned long d0 = *pfmemalloc_drops;
  struct skbuff *skb = datagram(dev, {IPPROTO_UDP_NUM, 7020});
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->from_reserves = 1;
  receive(dev, skb);
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), -11);
  KT_EXPECT_EQ(t, *pfmemalloc_drops - d0, 1ul);
  // Neither stays: an ordinary datagram arrives.
  receive(dev, datagram(dev, {IPPROTO_UDP_NUM, 7020}));
  KT_EXPECT_EQ(t, recv_nowait(u, buf, sizeof(buf)), 20);
  sock_release(u);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_length_and_checksum), KTEST_CASE(t_bad_sums_skipped), KTEST_CASE(t_broadcast_fan_out),
    KTEST_CASE(t_icmp_errors),        KTEST_CASE(t_lookup_scores),    KTEST_CASE(t_ephemeral_exhaustion),
    KTEST_CASE(t_reuse_groups),       KTEST_CASE(t_startup_values),   KTEST_CASE(t_connect_disconnect),
    KTEST_CASE(t_zero_sum_sent_as_ffff), KTEST_CASE(t_tunnel_errors), KTEST_CASE(t_assigned_socket),
    KTEST_CASE(t_reuse_program_refuses), KTEST_CASE(t_options), KTEST_CASE(t_tunnel_outer_sum),
    KTEST_CASE(t_send_buffer_full),   KTEST_CASE(t_security_path_released), KTEST_CASE(t_disconnect_v6_addresses),
    KTEST_CASE(t_flow_hash),          KTEST_CASE(t_looped_back_to_bound_device),
    KTEST_CASE(t_ingress_checks_without_filter),
};

} // namespace

KTEST_SUITE(udp, cases);
