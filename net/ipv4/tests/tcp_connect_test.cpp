// The active open over loopback: refused addresses, the SYN as a raw
// socket sees it (with and without timestamps), the stream connect's
// results, the port search over a narrowed range with reserved ports, the
// TIME-WAIT take-over rule and the SYN-ACK of a simultaneous open.
#include "tcp_peer_fixture.h"
#include "../af_inet_internal.h"
#include "net/ipv6_sock.h"
#include "net/secure_seq.h"
#include "net/tcp_cong.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"

namespace {

using tcp_peer::LO;
using ipv4_test::ip;

unsigned long mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }

struct socket *stream_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  return sock;
}

int connect_to(struct socket *sock, __be32 addr, u16 port, int flags = O_NONBLOCK) {
  struct sockaddr_in to = {AF_INET, tcp_swab16(port), {addr}, {}};
  return kernel_connect(sock, (struct sockaddr *)&to, sizeof(to), flags);
}

struct socket *listener(u16 port) {
  struct socket *sock = stream_socket();
  if (!sock) return nullptr;
  struct sockaddr_in at = {AF_INET, tcp_swab16(port), {LO}, {}};
  if (kernel_bind(sock, (struct sockaddr *)&at, sizeof(at)) || kernel_listen(sock, 8)) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// The first SYN without ACK the raw socket saw: its header length and source port.
bool seen_syn(struct socket *raw, unsigned int *hdr_len, u16 *sport) {
  static u8 buf[2048];
  for (;;) {
    struct sock_msg msg = {};
    struct kvec v = {buf, sizeof(buf)};
    int n = kernel_recvmsg(raw, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
    if (n < 40) return false;
    const auto *th = (const struct tcp_header *)(buf + (buf[0] & 15) * 4);
    if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK)) != TCPHDR_SYN) continue;
    *hdr_len = tcp_doff(th) * 4;
    *sport = tcp_swab16(th->source);
    return true;
  }
}

struct lo_up {
  bool was_up = false, ok = false;
  lo_up() { ok = ipv4_test::loopback_up(&was_up) == 0; }
  ~lo_up() {
    dev_test::tst_drain();
    ipv4_test::loopback_restore(was_up);
  }
};

// Addresses that never make a connection leave the socket as it was.
void t_refused_addresses(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  const struct {
    const char *name;
    sa_family_t family;
    int len;
    __be32 addr;
    int err;
  } cases[] = {
      {"short address", AF_INET, 8, LO, -EINVAL},
      {"other family", AF_INET + 1, 16, LO, -EAFNOSUPPORT},
      {"limited broadcast", AF_INET, 16, ip(255, 255, 255, 255), -ENETUNREACH},
      {"multicast", AF_INET, 16, ip(224, 0, 0, 1), -ENETUNREACH},
  };
  for (const auto &c : cases) {
    struct socket *sock = stream_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sockaddr_in to = {c.family, tcp_swab16(80), {c.addr}, {}};
    int r = kernel_connect(sock, (struct sockaddr *)&to, c.len, O_NONBLOCK);
    if (r != c.err) KT_FAIL(t, "%s: %d, expected %d", c.name, r, c.err);
    KT_EXPECT_EQ(t, sock->sk->common.state, (u8)TCP_CLOSE);
    KT_EXPECT_EQ(t, inet_num(sock->sk), (u16)0);
    KT_EXPECT_TRUE(t, sock->sk->dst_cache == nullptr);
    sock_release(sock);
  }
}

// A connection to a listener on 127.0.0.1: the SYN's header follows
// "tcp_timestamps", the stream connect reports in progress, then connected,
// then already connected; both ends count their open.
void t_loopback_open(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved_ts = tn->tcp_timestamps;
  const struct {
    int timestamps;
    unsigned int syn_hdr;  // MSS, SACK permitted, window scale, and timestamps when on
    u16 hdr_len;
  } cases[] = {{1, 40, 32}, {0, 32, 20}};
  u16 port = 4201;  // each round's connection leaves a TIME-WAIT socket on its listener's port
  for (const auto &c : cases) {
    tn->tcp_timestamps = c.timestamps;
    struct socket *raw = tcp_peer::open_peer();
    struct socket *lsock = listener(++port);
    struct socket *csock = stream_socket();
    KT_ASSERT_TRUE(t, raw && lsock && csock);
    unsigned long active = mib(TCP_MIB_ACTIVEOPENS), passive = mib(TCP_MIB_PASSIVEOPENS),
                  estab = mib(TCP_MIB_CURRESTAB);
    struct sock *sk = csock->sk;
    int r = connect_to(csock, LO, port);
    KT_EXPECT_TRUE(t, r == -EINPROGRESS || r == 0);
    KT_EXPECT_EQ(t, tcp_sk(sk)->hdr_len, c.hdr_len);
    dev_test::tst_drain();
    unsigned int syn_hdr = 0;
    u16 sport = 0;
    KT_EXPECT_TRUE(t, seen_syn(raw, &syn_hdr, &sport));
    KT_EXPECT_EQ(t, syn_hdr, c.syn_hdr);
    KT_EXPECT_EQ(t, sport, inet_num(sk));
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    KT_EXPECT_TRUE(t, sport >= low && sport <= high);
    KT_EXPECT_EQ(t, tcp_sk(sk)->ts_offset, secure_tcp_timestamp_offset(&init_net, LO, LO));
    // The IPv6 views of both addresses (what socket programs read) are ::ffff:127.0.0.1.
    static const u8 mapped_lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    KT_EXPECT_MEMEQ(t, sk->common.v6_dest_addr, mapped_lo, 16);
    KT_EXPECT_MEMEQ(t, sk->common.v6_bound_addr, mapped_lo, 16);
    KT_EXPECT_EQ(t, sk->common.state, (u8)TCP_ESTABLISHED);
    if (r == -EINPROGRESS) KT_EXPECT_EQ(t, connect_to(csock, LO, port), 0);
    KT_EXPECT_EQ(t, connect_to(csock, LO, port), -EISCONN);
    struct socket *asock = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(lsock, &asock, O_NONBLOCK), 0);
    KT_EXPECT_EQ(t, mib(TCP_MIB_ACTIVEOPENS) - active, 1ul);
    KT_EXPECT_EQ(t, mib(TCP_MIB_PASSIVEOPENS) - passive, 1ul);
    KT_EXPECT_EQ(t, mib(TCP_MIB_CURRESTAB) - estab, 2ul);
    if (asock) {
      KT_EXPECT_EQ(t, inet_dport(asock->sk), tcp_swab16(sport));
      KT_EXPECT_EQ(t, tcp_sk(asock->sk)->rx_opt.tstamp_ok, (u16)c.timestamps);
      sock_release(asock);
    }
    sock_release(csock);
    sock_release(lsock);
    dev_test::tst_drain();
    sock_release(raw);
  }
  tn->tcp_timestamps = saved_ts;
}

// A closed port answers the SYN with a reset: the connect fails with
// ECONNREFUSED, the socket is CLOSED and its chosen port is free again.
void t_closed_port(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  struct socket *sock = stream_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  unsigned long fails = mib(TCP_MIB_ATTEMPTFAILS);
  int r = connect_to(sock, LO, 4209);
  dev_test::tst_drain();
  if (r == -EINPROGRESS) r = connect_to(sock, LO, 4209);
  KT_EXPECT_EQ(t, r, -ECONNREFUSED);
  KT_EXPECT_EQ(t, sock->sk->common.state, (u8)TCP_CLOSE);
  KT_EXPECT_EQ(t, inet_num(sock->sk), (u16)0);
  KT_EXPECT_EQ(t, mib(TCP_MIB_ATTEMPTFAILS) - fails, 1ul);
  sock_release(sock);
}

// A connect whose algorithm needs ECN asks for it on the SYN and makes its
// packets ECN-capable: in the TOS and, with IPv6 state, the traffic class.
void t_syn_ecn(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  struct socket *sock = stream_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  static struct tcp_congestion_ops ecn_ca;
  static struct ipv6_sock_info np;
  ecn_ca = tcp_reno;
  ecn_ca.flags = TCP_CONG_NEEDS_ECN;
  np = {};
  const void *saved_ca = inet_csk(sk)->ca_ops;
  inet_csk(sk)->ca_ops = &ecn_ca;
  inet_sk(sk)->pinet6 = &np;
  KT_EXPECT_EQ(t, connect_to(sock, LO, 4210), -EINPROGRESS);
  KT_EXPECT_EQ(t, tcp_sk(sk)->ecn_flags & ECN_OK, ECN_OK);
  KT_EXPECT_EQ(t, inet_sk(sk)->tos & 3, 2);
  KT_EXPECT_EQ(t, np.tx_tclass & 3, 2);
  inet_sk(sk)->pinet6 = nullptr;
  inet_csk(sk)->ca_ops = saved_ca;
  sock_release(sock);
  dev_test::tst_drain();
}

// Over a four-port range with two ports reserved only the other two are
// chosen; a third connection finds none (EADDRNOTAVAIL) and stays CLOSED.
void t_port_range(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved[2] = {d->ip_local_port_range[0], d->ip_local_port_range[1]};
  d->ip_local_port_range[0] = 42100;
  d->ip_local_port_range[1] = 42103;
  unsigned long *map = tn->ip_local_reserved_ports;
  KT_ASSERT_TRUE(t, map != nullptr);
  constexpr unsigned int BITS = 8 * sizeof(long);
  const u16 reserved[] = {42100, 42102};
  for (u16 p : reserved) map[p / BITS] |= 1ul << (p % BITS);
  struct socket *lsock = listener(4210);
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct socket *c[3] = {};
  u16 ports[2] = {};
  for (int i = 0; i < 3; i++) {
    c[i] = stream_socket();
    KT_ASSERT_TRUE(t, c[i] != nullptr);
    int r = connect_to(c[i], LO, 4210);
    dev_test::tst_drain();
    if (i < 2) {
      KT_EXPECT_TRUE(t, r == 0 || r == -EINPROGRESS);
      ports[i] = inet_num(c[i]->sk);
    } else {
      KT_EXPECT_EQ(t, r, -EADDRNOTAVAIL);
      KT_EXPECT_EQ(t, c[i]->sk->common.state, (u8)TCP_CLOSE);
    }
  }
  KT_EXPECT_TRUE(t, (ports[0] == 42101 && ports[1] == 42103) || (ports[0] == 42103 && ports[1] == 42101));
  for (auto *s : c)
    if (s) sock_release(s);
  sock_release(lsock);
  for (u16 p : reserved) map[p / BITS] &= ~(1ul << (p % BITS));
  d->ip_local_port_range[0] = saved[0];
  d->ip_local_port_range[1] = saved[1];
}

// When a TIME-WAIT socket's tuple may be taken by a new connection, and
// the sequence the new one starts from.
void t_timewait_reuse(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved = tn->tcp_tw_reuse;
  const struct {
    const char *name;
    int reuse;
    __be32 addr;
    s32 stamp;       // seconds before now; -1: none recorded
    bool bound;      // the user bound the port
    u32 snd_nxt;
    int result;
    u32 write_seq;
  } cases[] = {
      {"loopback only, other hosts", 2, ip(10, 0, 0, 2), 5, false, 1000, 0, 0},
      {"loopback only, 127/8", 2, ip(127, 0, 0, 1), 5, false, 1000, 1, 1000 + 65537},
      {"same second", 2, ip(127, 0, 0, 1), 0, false, 1000, 0, 0},
      {"no timestamp", 1, ip(10, 0, 0, 2), -1, false, 1000, 0, 0},
      {"reuse on", 1, ip(10, 0, 0, 2), 5, false, 1000, 1, 1000 + 65537},
      {"reuse off", 0, ip(127, 0, 0, 1), 5, false, 1000, 0, 0},
      {"bound port", 0, ip(10, 0, 0, 2), 0, true, 1000, 1, 1000 + 65537},
      {"sequence wraps to 0", 1, ip(10, 0, 0, 2), 5, false, 0xFFFEFFFFu, 1, 1},
  };
  struct socket *sock = stream_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  for (const auto &c : cases) {
    tn->tcp_tw_reuse = c.reuse;
    struct tcp_timewait_sock tw = {};
    tw.common.net = &init_net;
    tw.common.dest_addr = c.addr;
    tw.common.bound_addr = c.addr == LO ? LO : ip(10, 0, 0, 1);
    refcount_set(&tw.common.refcnt, 1);
    tw.tw_ts_recent = 777;
    tw.tw_snd_nxt = c.snd_nxt;
    tcp_sk(sock->sk)->write_seq = 0;
    struct tcp_timewait_sock *taken = nullptr;
    // The clock ticks by interrupt: with them off the second read here is
    // the one the check reads, however slow the host.
    unsigned long flags;
    local_irq_save(flags);
    const s32 now = (s32)(get_jiffies_64() / 100);
    tw.tw_ts_recent_stamp = c.stamp < 0 ? 0 : now - c.stamp;
    int r = tcp_twsk_unique(sock->sk, (struct sock *)&tw, c.bound ? nullptr : &taken);
    local_irq_restore(flags);
    if (r != c.result) KT_FAIL(t, "%s: %d", c.name, r);
    KT_EXPECT_EQ(t, refcount_read(&tw.common.refcnt), (unsigned int)(1 + r));
    KT_EXPECT_EQ(t, tcp_sk(sock->sk)->write_seq, c.write_seq);
    if (r) KT_EXPECT_EQ(t, tcp_sk(sock->sk)->rx_opt.ts_recent, 777u);
  }
  sock_release(sock);
  tn->tcp_tw_reuse = saved;
}

// Both ends sent a SYN: the one that was connecting answers the peer's SYN
// with its own SYN, now acknowledging, and waits in SYN-RECEIVED.
void t_simultaneous_open(struct ktest *t) {
  lo_up lo;
  KT_ASSERT_TRUE(t, lo.ok);
  constexpr u16 PORT = 4221;
  struct socket *raw = tcp_peer::open_peer();
  struct socket *sink = tcp_peer::open_sink(PORT);
  struct socket *sock = stream_socket();
  KT_ASSERT_TRUE(t, raw && sink && sock);
  struct sockaddr_in at = {AF_INET, tcp_swab16(PORT), {LO}, {}};
  KT_ASSERT_EQ(t, kernel_bind(sock, (struct sockaddr *)&at, sizeof(at)), 0);
  KT_EXPECT_EQ(t, connect_to(sock, LO, tcp_peer::PEER_PORT), -EINPROGRESS);
  struct sock *sk = sock->sk;
  const u32 iss = tcp_sk(sk)->snd_una;
  tcp_peer::drain(raw);
  tcp_peer::segment syn;
  syn.dport = PORT;
  syn.seq = 777;
  syn.flags = TCPHDR_SYN;
  syn.window = 8192;
  KT_EXPECT_GT(t, tcp_peer::send(raw, syn), 0);
  KT_EXPECT_EQ(t, sk->common.state, TCP_SYN_RECV_STATE);
  tcp_peer::segment reply;
  bool found = false;
  while (!found && tcp_peer::next_reply(raw, &reply))
    found = reply.sport == PORT && reply.flags == (TCPHDR_SYN | TCPHDR_ACK);
  KT_EXPECT_TRUE(t, found);
  KT_EXPECT_EQ(t, reply.seq, iss);
  KT_EXPECT_EQ(t, reply.ack, 778u);
  // Gone with a reset, leaving no orphan behind.
  sock_set_flag(sk, sk_flag::linger);
  sk->linger_time = 0;
  sock_release(sock);
  tcp_peer::close_sink(sink);
  dev_test::tst_drain();
  sock_release(raw);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_refused_addresses), KTEST_CASE(t_loopback_open), KTEST_CASE(t_closed_port), KTEST_CASE(t_syn_ecn),
    KTEST_CASE(t_port_range),        KTEST_CASE(t_timewait_reuse), KTEST_CASE(t_simultaneous_open),
};

} // namespace

KTEST_SUITE(tcp_connect, cases);
