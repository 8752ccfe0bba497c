// Ending loopback connections: what a close, shutdown, disconnect or abort
// sends (seen by a raw socket on lo), the states both ends reach, the
// counters, FIN-WAIT-2 orphans handed to TIME-WAIT, the orphan limit and
// the sequence space after a disconnect.
#include "tcp_peer_fixture.h"
#include "../af_inet_internal.h"
#include "net/ipv6.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"

namespace {

using tcp_peer::LO;

unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }

struct socket *stream_socket() {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return nullptr;
  return sock;
}

int bind_to(struct socket *sock, u16 port) {
  struct sockaddr_in at = {AF_INET, tcp_swab16(port), {LO}, {}};
  return kernel_bind(sock, (struct sockaddr *)&at, sizeof(at));
}

int connect_to(struct socket *sock, u16 port) {
  struct sockaddr_in to = {AF_INET, tcp_swab16(port), {LO}, {}};
  return kernel_connect(sock, (struct sockaddr *)&to, sizeof(to), O_NONBLOCK);
}

// Lets any delayed ACK go now, so the peer hears of what was received.
void ack_now(struct socket *sock) {
  struct sock *sk = sock->sk;
  lock_sock(sk);
  if (inet_csk(sk)->ack_state.ack_pending & ACK_PENDING_SCHED) tcp_send_ack(sk);
  release_sock(sk);
  dev_test::tst_drain();
}

// A listener on `port`, the connecting socket `c` and the accepted one `a`,
// with a raw socket watching lo.
struct conn {
  struct socket *raw = nullptr, *l = nullptr, *c = nullptr, *a = nullptr;
  bool ok = false, was_up = false;
  explicit conn(u16 port, u16 client_port = 0) {
    if (ipv4_test::loopback_up(&was_up)) return;
    raw = tcp_peer::open_peer();
    l = stream_socket();
    c = stream_socket();
    if (!raw || !l || !c || bind_to(l, port) || kernel_listen(l, 4)) return;
    if (client_port && bind_to(c, client_port)) return;
    int r = connect_to(c, port);
    dev_test::tst_drain();
    if (r && r != -EINPROGRESS) return;
    ok = kernel_accept(l, &a, O_NONBLOCK) == 0 && c->sk->common.state == TCP_ESTABLISHED;
    tcp_peer::drain(raw);
    flags_from(0);
  }
  // The flags of every segment lo carried from `port` since the last call, in order, packed one per byte.
  u32 flags_from(u16 port) {
    static u8 buf[2048];
    u32 seen = 0;
    for (;;) {
      struct sock_msg msg = {};
      struct kvec v = {buf, sizeof(buf)};
      int n = kernel_recvmsg(raw, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
      if (n < 40) return seen;
      const auto *th = (const struct tcp_header *)(buf + (buf[0] & 15) * 4);
      if (tcp_swab16(th->source) == port && seen < (1u << 24)) seen = seen << 8 | th->flags;
    }
  }
  u16 cport() const { return inet_num(c->sk); }
  u16 aport() const { return inet_num(a->sk); }
  ~conn() {
    dev_test::tst_drain();
    struct socket *socks[] = {a, c, l};
    for (auto *s : socks)
      if (s) sock_release(s);
    dev_test::tst_drain();
    if (raw) sock_release(raw);
    ipv4_test::loopback_restore(was_up);
  }
  void release_c() {
    sock_release(c);
    c = nullptr;
    dev_test::tst_drain();
  }
};

int send_bytes(struct socket *sock, unsigned int n) {
  static char data[64];
  struct sock_msg msg = {};
  msg.flags = MSG_DONTWAIT;
  struct kvec v = {data, n};
  int r = kernel_sendmsg(sock, &msg, &v, 1, n);
  dev_test::tst_drain();
  return r;
}

// A shutdown, and what it sent delivered: lo's receive softirq may have
// been left to the softirq thread (a tick passed in it on a loaded host).
int shutdown_now(struct socket *sock, int how) {
  int r = kernel_sock_shutdown(sock, how);
  dev_test::tst_drain();
  return r;
}

constexpr u8 FIN_ACK = TCPHDR_FIN | TCPHDR_ACK, RST_ACK = TCPHDR_RST | TCPHDR_ACK;

// Whether the last or the one-before-last of the packed segment flags is `f`: a
// reset may be followed by a bare one answering a late segment of the peer's.
bool ends_with(u32 seen, u8 f) { return (seen & 0xff) == f || (seen >> 8 & 0xff) == f; }

// The closing end's first segment by what the user left behind, and where
// the other end is afterwards.
void t_close_segment(struct ktest *t) {
  const struct {
    const char *name;
    unsigned int unread;  // bytes sent to the closing end and never read
    bool linger_zero;
    u8 sent;              // the closing end's segment
    u8 peer_state;
    int peer_error;
    unsigned int counter;
  } cases[] = {
      {"nothing unread: FIN", 0, false, FIN_ACK, TCP_CLOSE_WAIT_STATE, 0, 0},
      {"one byte unread: RST", 1, false, RST_ACK, TCP_CLOSE, ECONNRESET, TCPEXT_TCPABORTONCLOSE},
      {"linger {1, 0}: RST", 0, true, RST_ACK, TCP_CLOSE, ECONNRESET, TCPEXT_TCPABORTONDATA},
  };
  u16 port = 4300;
  for (const auto &c : cases) {
    conn k(++port);
    KT_ASSERT_TRUE(t, k.ok);
    if (c.unread) KT_EXPECT_EQ(t, send_bytes(k.a, c.unread), (int)c.unread);
    k.flags_from(0);
    if (c.linger_zero) {
      sock_set_flag(k.c->sk, sk_flag::linger);
      k.c->sk->linger_time = 0;
    }
    unsigned long before = c.counter ? ext(c.counter) : 0;
    u16 cport = k.cport();
    k.release_c();
    u32 seen = k.flags_from(cport);
    if (!ends_with(seen, c.sent)) KT_FAIL(t, "%s: sent %x", c.name, seen);
    if (k.a->sk->common.state != c.peer_state || k.a->sk->pending_error != c.peer_error)
      KT_FAIL(t, "%s: peer state %u error %d", c.name, k.a->sk->common.state, k.a->sk->pending_error);
    if (c.counter) KT_EXPECT_EQ(t, ext(c.counter) - before, 1ul);
  }
}

struct tcp_timewait_sock *find_tw(u16 lport, u16 rport) {
  struct sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, LO, tcp_swab16(rport), LO, lport,
                                              init_net.loopback_dev->ifindex, 0);
  if (!sk) return nullptr;
  if (sk->common.state == TCP_TIME_WAIT) return (struct tcp_timewait_sock *)sk;
  sock_gen_put(sk);
  return nullptr;
}

// Half-closes: SHUT_RD sends nothing; SHUT_WR in ESTABLISHED sends a FIN
// and moves to FIN-WAIT-1; in CLOSE-WAIT it sends a FIN and moves to LAST-ACK.
void t_shutdown(struct ktest *t) {
  conn k(4310);
  KT_ASSERT_TRUE(t, k.ok);
  const u16 aport = k.aport(), cport = k.cport();
  KT_EXPECT_EQ(t, shutdown_now(k.c, SHUT_RD), 0);
  KT_EXPECT_EQ(t, k.flags_from(cport), 0u);
  KT_EXPECT_EQ(t, k.c->sk->common.state, (u8)TCP_ESTABLISHED);
  KT_EXPECT_EQ(t, shutdown_now(k.a, SHUT_WR), 0);
  KT_EXPECT_EQ(t, k.flags_from(aport) & 0xff, (u32)FIN_ACK);
  KT_EXPECT_EQ(t, k.c->sk->common.state, (u8)TCP_CLOSE_WAIT_STATE);
  ack_now(k.c);
  KT_EXPECT_EQ(t, k.a->sk->common.state, (u8)TCP_FIN_WAIT2);
  KT_EXPECT_EQ(t, shutdown_now(k.c, SHUT_WR), 0);
  KT_EXPECT_EQ(t, k.flags_from(cport) & 0xff, (u32)FIN_ACK);
  // The peer's ACK of that FIN finished the connection; the peer waits as a mini socket.
  KT_EXPECT_EQ(t, k.c->sk->common.state, (u8)TCP_CLOSE);
  KT_EXPECT_EQ(t, k.a->sk->common.state, (u8)TCP_CLOSE);
  struct tcp_timewait_sock *tw = find_tw(aport, cport);
  KT_EXPECT_TRUE(t, tw != nullptr);
  if (tw) inet_twsk_put(tw);
}

// A closed FIN-WAIT-2 end: a mini socket waits "tcp_fin_timeout" (at least
// 3.5 RTOs) for the peer's FIN, or a negative linger time resets at once.
void t_fin_wait2_orphan(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved = tn->tcp_fin_timeout;
  const struct {
    const char *name;
    int fin_timeout, linger2;
    u32 rto;
    unsigned long lifetime;  // of the mini socket; 0: reset, none made
  } cases[] = {
      {"fin_timeout 60 s", 6000, 0, 100, 6000},
      {"fin_timeout below 3.5 RTO", 100, 0, 100, 350},
      {"socket's own limit", 6000, 1000, 100, 1000},
      {"negative linger: RST", 6000, -1, 100, 0},
  };
  u16 port = 4320;
  for (const auto &c : cases) {
    tn->tcp_fin_timeout = c.fin_timeout;
    conn k(++port);
    KT_ASSERT_TRUE(t, k.ok);
    tcp_sk(k.c->sk)->fin_wait2_timeout = c.linger2;
    KT_EXPECT_EQ(t, shutdown_now(k.c, SHUT_WR), 0);
    ack_now(k.a);
    KT_ASSERT_EQ(t, k.c->sk->common.state, (u8)TCP_FIN_WAIT2);
    inet_csk(k.c->sk)->rto = c.rto;  // after the ACK's RTT sample
    unsigned long linger = ext(TCPEXT_TCPABORTONLINGER);
    u16 cport = k.cport();
    k.flags_from(0);
    // The timer is armed between these two readings of the clock: a loaded
    // host can let ticks pass between the close and the look-up.
    const unsigned long j0 = jiffies;
    k.release_c();
    struct tcp_timewait_sock *tw = find_tw(cport, port);
    const unsigned long j1 = jiffies;
    if (!c.lifetime) {
      KT_EXPECT_TRUE(t, tw == nullptr);
      KT_EXPECT_TRUE(t, ends_with(k.flags_from(cport), RST_ACK));
      KT_EXPECT_EQ(t, ext(TCPEXT_TCPABORTONLINGER) - linger, 1ul);
      continue;
    }
    if (!tw) {
      KT_FAIL(t, "%s: no mini socket", c.name);
      continue;
    }
    KT_EXPECT_EQ(t, tw->tw_substate, (u8)TCP_FIN_WAIT2);
    const long after_close = (long)(tw->tw_timer.expires - j0), after_lookup = (long)(tw->tw_timer.expires - j1);
    if (after_lookup > (long)c.lifetime || after_close + 5 < (long)c.lifetime)
      KT_FAIL(t, "%s: %ld ticks after the close, %ld after the look-up", c.name, after_close, after_lookup);
    inet_twsk_put(tw);
  }
  tn->tcp_fin_timeout = saved;
}

// Over the orphan limit a closing connection is reset instead of finished.
void t_orphan_limit(struct ktest *t) {
  const int saved = sysctl_tcp_max_orphans;
  conn k(4330);
  KT_ASSERT_TRUE(t, k.ok);
  int orphans = tcp_orphan_count_sum();
  sysctl_tcp_max_orphans = -1;
  unsigned long memory = ext(TCPEXT_TCPABORTONMEMORY);
  u16 cport = k.cport();
  k.release_c();
  sysctl_tcp_max_orphans = saved;
  KT_EXPECT_TRUE(t, ends_with(k.flags_from(cport), RST_ACK));
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPABORTONMEMORY) - memory, 1ul);
  KT_EXPECT_EQ(t, k.a->sk->common.state, (u8)TCP_CLOSE);
  KT_EXPECT_EQ(t, tcp_orphan_count_sum(), orphans);
}

// Connect to AF_UNSPEC resets the connection and leaves a reusable CLOSED
// socket: a bound port stays, a chosen one goes, and the next connection's
// sequence space starts past the old window.
void t_disconnect(struct ktest *t) {
  const struct {
    const char *name;
    u16 bound;  // the client's own port, 0: chosen
  } cases[] = {{"bound port", 4349}, {"chosen port", 0}};
  u16 port = 4340;
  for (const auto &c : cases) {
    conn k(++port, c.bound);
    KT_ASSERT_TRUE(t, k.ok);
    struct sock *sk = k.c->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    u32 next = tp->write_seq + tp->max_snd_wnd + 2;
    u16 cport = k.cport();
    struct sockaddr unspec = {};
    KT_EXPECT_EQ(t, kernel_connect(k.c, &unspec, sizeof(unspec), 0), 0);
    dev_test::tst_drain();
    KT_EXPECT_TRUE(t, ends_with(k.flags_from(cport), RST_ACK));
    KT_EXPECT_EQ(t, sk->common.state, (u8)TCP_CLOSE);
    KT_EXPECT_EQ(t, sk->pending_error, ECONNRESET);
    KT_EXPECT_EQ(t, k.a->sk->common.state, (u8)TCP_CLOSE);
    KT_EXPECT_EQ(t, inet_num(sk), c.bound);
    KT_EXPECT_EQ(t, tp->write_seq, next);
    // Connected again, to the same listener, from the old sequence space's end.
    KT_EXPECT_TRUE(t, connect_to(k.c, port) == -EINPROGRESS || sk->common.state == TCP_ESTABLISHED);
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, sk->common.state, (u8)TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, tp->snd_una, next + 1);
  }
}

// An abort from outside resets a connection and reports the error, and
// the memory its unsent data held goes back to the pool; a TIME-WAIT socket
// cannot be aborted.
void t_abort(struct ktest *t) {
  conn k(4350);
  KT_ASSERT_TRUE(t, k.ok);
  struct sock *sk = k.c->sk;
  u16 cport = k.cport();
  // Corked, a short write stays queued.
  tcp_sock_set_cork(sk, true);
  KT_EXPECT_EQ(t, send_bytes(k.c, 64), 64);
  KT_EXPECT_TRUE(t, tcp_send_head(sk) != nullptr);
  KT_EXPECT_EQ(t, tcp_abort(sk, ECONNABORTED), 0);
  KT_EXPECT_TRUE(t, sk->prepaid_mem < SK_MEM_QUANTUM);
  dev_test::tst_drain();
  KT_EXPECT_TRUE(t, ends_with(k.flags_from(cport), RST_ACK));
  KT_EXPECT_EQ(t, sk->common.state, (u8)TCP_CLOSE);
  KT_EXPECT_EQ(t, sk->pending_error, ECONNABORTED);
  KT_EXPECT_EQ(t, k.a->sk->common.state, (u8)TCP_CLOSE);
  // A clean close of another connection leaves a TIME-WAIT socket behind.
  conn w(4351);
  KT_ASSERT_TRUE(t, w.ok);
  u16 wport = w.cport();
  KT_EXPECT_EQ(t, shutdown_now(w.c, SHUT_WR), 0);
  ack_now(w.a);
  KT_EXPECT_EQ(t, shutdown_now(w.a, SHUT_WR), 0);
  struct tcp_timewait_sock *tw = find_tw(wport, 4351);
  KT_ASSERT_TRUE(t, tw != nullptr);
  KT_EXPECT_EQ(t, tcp_abort((struct sock *)tw, ECONNABORTED), -EOPNOTSUPP);
  inet_twsk_put(tw);
}

// A loopback end of either family for the TIME-WAIT take-over.
struct lo_end {
  int family;
  struct socket *open() const {
    struct socket *sock = nullptr;
    if (sock_create_kern(&init_net, family, SOCK_STREAM, 0, &sock)) return nullptr;
    sock->sk->common.reuse = 1;
    return sock;
  }
  int call(struct socket *sock, u16 port, bool bind) const {
    struct sockaddr_in6 to6 = {};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = tcp_swab16(port);
    to6.sin6_addr = in6addr_loopback;
    struct sockaddr_in to = {AF_INET, tcp_swab16(port), {LO}, {}};
    auto *at = family == AF_INET6 ? (struct sockaddr *)&to6 : (struct sockaddr *)&to;
    int len = family == AF_INET6 ? (int)sizeof(to6) : (int)sizeof(to);
    return bind ? kernel_bind(sock, at, len) : kernel_connect(sock, at, len, O_NONBLOCK);
  }
  // The established-table entry of (loopback lport, loopback rport), referenced.
  struct sock *lookup(u16 lport, u16 rport) const {
    int lo = init_net.loopback_dev->ifindex;
    if (family == AF_INET6)
      return __inet6_lookup_established(&init_net, &tcp_hashinfo, &in6addr_loopback, tcp_swab16(rport),
                                        &in6addr_loopback, lport, lo, 0);
    return __inet_lookup_established(&init_net, &tcp_hashinfo, LO, tcp_swab16(rport), LO, lport, lo, 0);
  }
};

// A connect whose 4-tuple a TIME-WAIT socket holds takes it over when TCP
// lets it (loopback, a timestamp a second old), in either family: from a
// port the user bound again, or from the one the port search lands on.
// The new connection comes up, "TWRecycled" counts it and the TIME-WAIT
// socket is gone.
void t_timewait_take_over(struct ktest *t) {
  bool was_up = false;
  KT_ASSERT_EQ(t, ipv4_test::loopback_up(&was_up), 0);
  struct inet_net_defaults *d = inet_net_defaults(&init_net);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int range[2] = {d->ip_local_port_range[0], d->ip_local_port_range[1]};
  const int reuse = tn->tcp_tw_reuse;
  tn->tcp_tw_reuse = 2;
  const struct {
    const char *name;
    int family;
    u16 bound;  // the client's own port, 0: chosen
  } cases[] = {{"IPv4, bound port", AF_INET, 4369},
               {"IPv4, chosen port", AF_INET, 0},
               {"IPv6, bound port", AF_INET6, 4379},
               {"IPv6, chosen port", AF_INET6, 0}};
  u16 port = 4360;
  for (const auto &c : cases) {
    const lo_end e{c.family};
    ++port;
    struct socket *l = e.open(), *cl = e.open(), *a = nullptr;
    KT_ASSERT_TRUE(t, l && cl);
    KT_EXPECT_EQ(t, e.call(l, port, true), 0);
    KT_EXPECT_EQ(t, kernel_listen(l, 4), 0);
    if (c.bound) KT_EXPECT_EQ(t, e.call(cl, c.bound, true), 0);
    int r = e.call(cl, port, false);
    dev_test::tst_drain();
    if (r && r != -EINPROGRESS) KT_FAIL(t, "%s: first connect %d", c.name, r);
    KT_ASSERT_EQ(t, kernel_accept(l, &a, O_NONBLOCK), 0);
    const u16 cport = inet_num(cl->sk);
    // The client closes first and waits in TIME-WAIT.
    KT_EXPECT_EQ(t, shutdown_now(cl, SHUT_WR), 0);
    ack_now(a);
    KT_EXPECT_EQ(t, shutdown_now(a, SHUT_WR), 0);
    struct sock *tw = e.lookup(cport, port);
    KT_ASSERT_TRUE(t, tw != nullptr);
    if (tw->common.state != TCP_TIME_WAIT) KT_FAIL(t, "%s: state %u", c.name, tw->common.state);
    auto *tws = (struct tcp_timewait_sock *)tw;
    KT_EXPECT_NE(t, tws->tw_ts_recent_stamp, 0);
    tws->tw_ts_recent_stamp -= 5;
    sock_gen_put(tw);
    sock_release(cl);
    dev_test::tst_drain();
    const int tw_count = atomic_read(&tn->tw_death_row.tw_count);
    const unsigned long recycled = ext(TCPEXT_TWRECYCLED);
    struct socket *n = e.open();
    KT_ASSERT_TRUE(t, n != nullptr);
    if (c.bound) {
      KT_EXPECT_EQ(t, e.call(n, cport, true), 0);
    } else {
      d->ip_local_port_range[0] = cport;
      d->ip_local_port_range[1] = cport;
    }
    r = e.call(n, port, false);
    d->ip_local_port_range[0] = range[0];
    d->ip_local_port_range[1] = range[1];
    dev_test::tst_drain();
    if (r && r != -EINPROGRESS) KT_FAIL(t, "%s: connect %d", c.name, r);
    KT_EXPECT_EQ(t, inet_num(n->sk), cport);
    KT_EXPECT_EQ(t, n->sk->common.state, (u8)TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, ext(TCPEXT_TWRECYCLED) - recycled, 1ul);
    KT_EXPECT_EQ(t, atomic_read(&tn->tw_death_row.tw_count), tw_count - 1);
    // The established table finds the new connection under the tuple, and no TIME-WAIT socket.
    struct sock *sk = e.lookup(cport, port);
    if (sk != n->sk) KT_FAIL(t, "%s: the tuple finds %p, not the new socket", c.name, sk);
    if (sk) sock_gen_put(sk);
    struct socket *socks[] = {n, a, l};
    for (auto *sock : socks) sock_release(sock);
    dev_test::tst_drain();
  }
  tn->tcp_tw_reuse = reuse;
  ipv4_test::loopback_restore(was_up);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_close_segment), KTEST_CASE(t_shutdown), KTEST_CASE(t_fin_wait2_orphan),
    KTEST_CASE(t_orphan_limit),  KTEST_CASE(t_disconnect), KTEST_CASE(t_abort),
    KTEST_CASE(t_timewait_take_over),
};

} // namespace

KTEST_SUITE(tcp_close, cases);
