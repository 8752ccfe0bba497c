// TCP replies without a full socket and TCP's ICMP errors, against a raw
// socket peer on lo.
#include "tcp_peer_fixture.h"
#include "../af_inet_internal.h"
#include "net/icmp.h"
#include "nolvo/ktest.h"

namespace {

using ipv4_test::ip;
using namespace tcp_peer;

unsigned long mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }
unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }
unsigned long icmp_mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.icmp[field]; }

// Segments to a port nobody listens on and what answers them.
void t_reset_rules(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *peer = open_peer();
  KT_ASSERT_TRUE(t, peer != nullptr);
  const struct {
    const char *name;
    u8 flags;
    u32 seq, ack;
    unsigned int len;
    bool answered;
    u8 rflags;
    u32 rseq, rack;
  } cases[] = {
      {"SYN", TCPHDR_SYN, 1000, 0, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001},
      {"ACK", TCPHDR_ACK, 1000, 5000, 0, true, TCPHDR_RST, 5000, 0},
      {"ACK with data", TCPHDR_ACK | TCPHDR_PSH, 1000, 77, 10, true, TCPHDR_RST, 77, 0},
      {"RST", TCPHDR_RST, 1000, 0, 0, false, 0, 0, 0},
      {"RST+ACK", TCPHDR_RST | TCPHDR_ACK, 1000, 9, 0, false, 0, 0, 0},
      {"SYN+FIN with data", TCPHDR_SYN | TCPHDR_FIN, 7, 0, 10, true, TCPHDR_RST | TCPHDR_ACK, 0, 19},
      {"data alone", TCPHDR_PSH, 0xfffffffe, 0, 5, true, TCPHDR_RST | TCPHDR_ACK, 0, 3},
      {"FIN alone", TCPHDR_FIN, 100, 0, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 101},
  };
  unsigned long rsts = mib(TCP_MIB_OUTRSTS), outsegs = mib(TCP_MIB_OUTSEGS);
  unsigned int expected = 0;
  for (const auto &c : cases) {
    drain(peer);
    segment s;
    s.dport = 4999;
    s.seq = c.seq;
    s.ack = c.ack;
    s.flags = c.flags;
    s.len = c.len;
    KT_EXPECT_GT(t, send(peer, s), 0);
    segment r;
    bool got = next_reply(peer, &r);
    if (got != c.answered) KT_FAIL(t, "%s: answered %d", c.name, got);
    if (!got || !c.answered) continue;
    expected++;
    if (r.flags != c.rflags || r.seq != c.rseq || r.ack != c.rack || r.sport != 4999 || r.window || r.len ||
        r.opt_len)
      KT_FAIL(t, "%s: flags %x seq %u ack %u from %u", c.name, r.flags, r.seq, r.ack, r.sport);
  }
  KT_EXPECT_EQ(t, mib(TCP_MIB_OUTRSTS) - rsts, (unsigned long)expected);
  KT_EXPECT_EQ(t, mib(TCP_MIB_OUTSEGS) - outsegs, (unsigned long)expected);
  sock_release(peer);
  ipv4_test::loopback_restore(was_up);
}

// A connection 127.0.0.1:4000 <-> 127.0.0.1:5000 in the established table;
// we sent [1000, 3000) of which the peer acknowledged up to 2000.
struct socket *hashed_connection(u8 state) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = inet_sk(sk)->saddr = ip(127, 0, 0, 1);
  inet_daddr(sk) = ip(127, 0, 0, 1);
  inet_dport(sk) = tcp_swab16(PEER_PORT);
  if (inet_csk_get_port(sk, 4000)) {
    sock_release(sock);
    return nullptr;
  }
  inet_sk(sk)->sport = tcp_swab16(4000);
  tcp_set_state(sk, state);
  struct tcp_sock *tp = tcp_sk(sk);
  tp->snd_una = 2000;
  tp->snd_nxt = 3000;
  inet_ehash_nolisten(sk, nullptr, nullptr);
  return sock;
}

// The made-up connection goes without a word to its peer: a real close
// would send a FIN and leave an orphan holding the port.
void drop_connection(struct socket *sock) {
  tcp_set_state(sock->sk, TCP_CLOSE);
  sock_release(sock);
}

// An ICMP error quoting our segment with sequence seq, as the ICMP layer
// hands it on: data at the quoted IP header, the ICMP header before it.
struct skbuff *icmp_error(u8 type, u8 code, u32 seq, u8 ttl = 64) {
  struct skbuff *skb = alloc_skb(128 + 8 + 20 + 8, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  u8 *p = (u8 *)skb_put(skb, 8 + 20 + 8);
  memset(p, 0, 36);
  p[0] = type;
  p[1] = code;
  auto *iph = (struct ipv4_header *)(p + 8);
  iph->ver_ihl = 0x45;
  iph->ttl = ttl;
  iph->protocol = IPPROTO_TCP_NUM;
  iph->saddr = iph->daddr = ip(127, 0, 0, 1);
  auto *th = (struct tcp_header *)(p + 28);
  th->source = tcp_swab16(4000);
  th->dest = tcp_swab16(PEER_PORT);
  th->seq = tcp_swab32(seq);
  skb_reset_transport_header(skb);
  __skb_pull(skb, 8);
  skb->dev = init_net.loopback_dev;
  skb->iif = skb->dev->ifindex;
  return skb;
}

int deliver_error(u8 type, u8 code, u32 seq, u32 info = 0) {
  struct skbuff *skb = icmp_error(type, code, seq);
  if (!skb) return -ENOMEM;
  local_bh_disable();
  int r = tcp_v4_err(skb, info);
  local_bh_enable();
  kfree_skb(skb);
  return r;
}

// What an ICMP error does to a connection, by state and error.
void t_icmp_errors(struct ktest *t) {
  const struct {
    const char *name;
    u8 state, type, code;
    u32 seq;
    bool recverr;
    int pending, soft;    // the socket's error and soft error afterwards
    u8 state_after;
    unsigned int ooo;     // OutOfWindowIcmps counted
  } cases[] = {
      {"host unreachable, established", TCP_ESTABLISHED, 3, 1, 2000, false, 0, EHOSTUNREACH, TCP_ESTABLISHED, 0},
      {"with IP_RECVERR", TCP_ESTABLISHED, 3, 1, 2500, true, EHOSTUNREACH, 0, TCP_ESTABLISHED, 0},
      {"host unreachable, SYN-SENT", TCP_SYN_SENT_STATE, 3, 1, 2000, false, EHOSTUNREACH, 0, TCP_CLOSE, 0},
      {"port unreachable, SYN-SENT", TCP_SYN_SENT_STATE, 3, 3, 2000, false, ECONNREFUSED, 0, TCP_CLOSE, 0},
      {"SYN-SENT with IP_RECVERR", TCP_SYN_SENT_STATE, 3, 1, 2000, true, EHOSTUNREACH, 0, TCP_CLOSE, 0},
      {"time exceeded", TCP_ESTABLISHED, 11, 0, 3000, false, 0, EHOSTUNREACH, TCP_ESTABLISHED, 0},
      {"parameter problem", TCP_ESTABLISHED, 12, 0, 2000, false, 0, EPROTO, TCP_ESTABLISHED, 0},
      {"source quench", TCP_ESTABLISHED, 4, 0, 2000, false, 0, 0, TCP_ESTABLISHED, 0},
      {"redirect: the route learns it, the socket keeps no error", TCP_ESTABLISHED, 5, 1, 2000, false, 0, 0, TCP_ESTABLISHED, 0},
      {"code 16", TCP_ESTABLISHED, 3, 16, 2000, false, 0, 0, TCP_ESTABLISHED, 0},
      {"below snd_una", TCP_ESTABLISHED, 3, 1, 1999, false, 0, 0, TCP_ESTABLISHED, 1},
      {"past snd_nxt", TCP_SYN_SENT_STATE, 3, 1, 3001, false, 0, 0, TCP_SYN_SENT_STATE, 1},
  };
  for (const auto &c : cases) {
    struct socket *sock = hashed_connection(c.state);
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    if (c.recverr) ip_sock_set_recverr(sk);
    unsigned long ooo = ext(TCPEXT_OUTOFWINDOWICMPS);
    KT_EXPECT_EQ(t, deliver_error(c.type, c.code, c.seq), 0);
    if (sk->pending_error != c.pending || sk->soft_error != c.soft || sk->common.state != c.state_after)
      KT_FAIL(t, "%s: error %d soft %d state %u", c.name, sk->pending_error, sk->soft_error, sk->common.state);
    KT_EXPECT_EQ(t, ext(TCPEXT_OUTOFWINDOWICMPS) - ooo, (unsigned long)c.ooo);
    // Queued for IP_RECVERR users while the handshake runs.
    KT_EXPECT_EQ(t, skb_peek(&sk->error_queue) != nullptr, c.recverr && c.state == TCP_SYN_SENT_STATE);
    drop_connection(sock);
  }
  // No connection: counted as an ICMP input error.
  unsigned long inerr = icmp_mib(ICMP_MIB_INERRORS);
  KT_EXPECT_EQ(t, deliver_error(3, 1, 2000), -ENOENT);
  KT_EXPECT_EQ(t, icmp_mib(ICMP_MIB_INERRORS) - inerr, 1ul);
}

// An error while the user owns the socket: a fragmentation-needed error
// waits for the release, other errors only leave a soft error and count.
void t_icmp_owned(struct ktest *t) {
  bool was_up;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct socket *sock = hashed_connection(TCP_ESTABLISHED);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  inet_sk(sk)->pmtu_mode = 2;
  // The connection was sized for a larger path than lo's.
  inet_csk(sk)->pmtu_cookie = 70000;
  unsigned long locked = ext(TCPEXT_LOCKDROPPEDICMPS);
  int refs = refcount_read(&sk->common.refcnt);
  lock_sock(sk);
  KT_EXPECT_EQ(t, deliver_error(3, 4, 2000, 1200), 0);
  KT_EXPECT_EQ(t, tp->mtu_info, 1200u);
  KT_EXPECT_EQ(t, inet_csk(sk)->pmtu_cookie, 70000u);
  KT_EXPECT_TRUE(t, tp->tsq_flags & MTU_REDUCED_DEFERRED);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 1);
  // A second one while still owned takes no second reference.
  KT_EXPECT_EQ(t, deliver_error(3, 4, 2000, 1100), 0);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 1);
  KT_EXPECT_EQ(t, ext(TCPEXT_LOCKDROPPEDICMPS), locked);
  KT_EXPECT_EQ(t, sk->soft_error, 0);
  // Other errors are counted as dropped for the lock and kept soft.
  KT_EXPECT_EQ(t, deliver_error(3, 1, 2000), 0);
  KT_EXPECT_EQ(t, ext(TCPEXT_LOCKDROPPEDICMPS) - locked, 1ul);
  KT_EXPECT_EQ(t, sk->soft_error, EHOSTUNREACH);
  KT_EXPECT_EQ(t, sk->pending_error, 0);
  release_sock(sk);
  // The release ran the reduction: the route learned the smaller size and
  // the MSS follows it; as the route now fits the segments, the sender is
  // not told with a size error.
  KT_EXPECT_FALSE(t, tp->tsq_flags & MTU_REDUCED_DEFERRED);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
  KT_EXPECT_TRUE(t, inet_csk(sk)->pmtu_cookie < 70000u);
  KT_EXPECT_EQ(t, sk->soft_error, EHOSTUNREACH);
  drop_connection(sock);
  ipv4_test::loopback_restore(was_up);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_reset_rules),
    KTEST_CASE(t_icmp_errors),
    KTEST_CASE(t_icmp_owned),
};

} // namespace

KTEST_SUITE(tcp_replies, cases);
