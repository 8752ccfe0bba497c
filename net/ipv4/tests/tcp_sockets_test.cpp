// TCP sockets before the handshake: a fresh socket's record, the counters
// of state changes, local ports for bind (parity passes, half ranges,
// reserved ports, reuse rules), the connect-time port search, the keyed
// hashes, the receive entry's counters and drops, the table sizes, and the
// socket options that reach TCP's sequence numbers and the cached route.
#include "ipv4_fixture.h"
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "../../core/net_ns_internal.h"
#include "net/checksum.h"
#include "net/nf_conntrack.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/fs.h"
#include "nolvo/ktest.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/timer.h"

namespace {

using ipv4_test::ip;

using tcp_test::tcp_socket;

unsigned long tcp_stat(unsigned int f) { return snmp_fold_field(inet_net_defaults(&init_net)->mib.tcp, f); }
unsigned long ext_stat(unsigned int f) { return snmp_fold_field(inet_net_defaults(&init_net)->mib.ext, f); }

void set_range(int low, int high) {
  inet_net_defaults(&init_net)->ip_local_port_range[0] = low;
  inet_net_defaults(&init_net)->ip_local_port_range[1] = high;
}

void t_fresh_socket(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  KT_EXPECT_EQ(t, sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
  KT_EXPECT_EQ(t, tp->snd_ssthresh, 0x7FFFFFFFu);
  KT_EXPECT_EQ(t, tp->mss_cur, 536u);
  KT_EXPECT_EQ(t, tp->mdev_us, 1000000u);
  KT_EXPECT_EQ(t, tp->app_limited, 0xFFFFFFFFu);
  KT_EXPECT_EQ(t, tp->reordering, 3u);
  KT_EXPECT_EQ(t, tp->rack_reo_wnd_steps, 1);
  KT_EXPECT_EQ(t, inet_csk(sk)->rto, 100u);
  KT_EXPECT_EQ(t, inet_csk(sk)->rto_min, 20u);
  KT_EXPECT_TRUE(t, inet_csk(sk)->af_ops == &ipv4_specific);
  KT_EXPECT_EQ(t, sk->send_buf, 16384);
  KT_EXPECT_EQ(t, sk->recv_buf, 131072);
  // Not-sent bytes against the low-water mark: wake 1 needs twice the room.
  tp->notsent_lowat = 100;
  tp->snd_nxt = 1000;
  tp->write_seq = 1060;
  KT_EXPECT_TRUE(t, tcp_stream_write_space_ok(sk, 0));
  KT_EXPECT_FALSE(t, tcp_stream_write_space_ok(sk, 1));
  tp->write_seq = tp->snd_nxt;
  sock_release(sock);
}

void t_state_counters(struct ktest *t) {
  const struct {
    u8 from;
    long resets, curr;  // changes of EstabResets and CurrEstab over from -> CLOSED
  } cases[] = {
      {TCP_ESTABLISHED, 1, -1},
      {TCP_CLOSE_WAIT_STATE, 1, 0},
      {TCP_SYN_SENT_STATE, 0, 0},
      {TCP_FIN_WAIT1, 0, 0},
  };
  for (const auto &c : cases) {
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    unsigned long curr0 = tcp_stat(TCP_MIB_CURRESTAB);
    tcp_set_state(sk, c.from);
    KT_EXPECT_EQ(t, (long)(tcp_stat(TCP_MIB_CURRESTAB) - curr0), c.from == TCP_ESTABLISHED ? 1l : 0l);
    unsigned long r0 = tcp_stat(TCP_MIB_ESTABRESETS), e0 = tcp_stat(TCP_MIB_CURRESTAB);
    tcp_set_state(sk, TCP_CLOSE);
    KT_EXPECT_EQ(t, (long)(tcp_stat(TCP_MIB_ESTABRESETS) - r0), c.resets);
    KT_EXPECT_EQ(t, (long)(tcp_stat(TCP_MIB_CURRESTAB) - e0), c.curr);
    sock_release(sock);
  }
  // Closing releases a port chosen automatically and keeps one bound by the user.
  for (int ub = 0; ub < 2; ub++) {
    bool user_bound = ub == 1;
    struct socket *sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    KT_ASSERT_EQ(t, inet_csk_get_port(sk, user_bound ? 45000 : 0), 0);
    if (user_bound) sk->user_locks |= SOCK_BINDPORT_LOCK;
    u16 port = inet_num(sk);
    tcp_set_state(sk, TCP_SYN_SENT_STATE);
    tcp_set_state(sk, TCP_CLOSE);
    KT_EXPECT_EQ(t, inet_num(sk), user_bound ? port : (u16)0);
    KT_EXPECT_EQ(t, inet_csk(sk)->bind_bucket_link != nullptr, user_bound);
    sock_release(sock);
  }
}

// bind(0): which ports the search may give, over many draws.
void t_ephemeral_ports(struct ktest *t) {
  const struct {
    int low, high;
    u8 reuse;
    int min, max;   // every port given lies in [min, max)
    int parity;     // (port - low) & 1 of the first pass
  } cases[] = {
      {32768, 60999, 0, 32768, 61000, 1},
      {32768, 60999, 1, 32768, 46884, 1},  // SO_REUSEADDR: the lower half first
      {40000, 40000, 0, 40000, 40001, 0},  // one port: tried in each parity pass
      {40000, 40002, 1, 40000, 40003, 1},  // under 4 ports: no half split
  };
  for (const auto &c : cases) {
    set_range(c.low, c.high);
    for (int i = 0; i < 8; i++) {
      struct socket *sock = tcp_socket();
      KT_ASSERT_TRUE(t, sock != nullptr);
      sock->sk->common.reuse = c.reuse;
      KT_EXPECT_EQ(t, inet_csk_get_port(sock->sk, 0), 0);
      int port = inet_num(sock->sk);
      KT_EXPECT_TRUE(t, port >= c.min && port < c.max);
      if (c.high - c.low > 1) KT_EXPECT_EQ(t, (port - c.low) & 1, c.parity);
      sock_release(sock);
    }
  }
  // A one-port range that is taken fails; with "ip_autobind_reuse" two SO_REUSEADDR sockets share it.
  set_range(40000, 40000);
  for (int autobind = 0; autobind < 2; autobind++) {
    tcp_net(&init_net)->ip_autobind_reuse = autobind;
    struct socket *a = tcp_socket(), *b = tcp_socket();
    KT_ASSERT_TRUE(t, a && b);
    a->sk->common.reuse = b->sk->common.reuse = 1;
    KT_EXPECT_EQ(t, inet_csk_get_port(a->sk, 0), 0);
    KT_EXPECT_EQ(t, inet_csk_get_port(b->sk, 0), autobind ? 0 : 1);
    sock_release(b);
    sock_release(a);
  }
  tcp_net(&init_net)->ip_autobind_reuse = 0;
  // A reserved port is never picked, yet can be bound by number.
  auto *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
  KT_ASSERT_TRUE(t, map != nullptr);
  map[50001 / (8 * sizeof(long))] |= 1ul << (50001 % (8 * sizeof(long)));
  unsigned long *own = tcp_net(&init_net)->ip_local_reserved_ports;
  tcp_net(&init_net)->ip_local_reserved_ports = map;
  set_range(50000, 50001);
  struct socket *a = tcp_socket(), *b = tcp_socket(), *c = tcp_socket();
  KT_ASSERT_TRUE(t, a && b && c);
  KT_EXPECT_EQ(t, inet_csk_get_port(a->sk, 0), 0);
  KT_EXPECT_EQ(t, inet_num(a->sk), 50000);
  KT_EXPECT_EQ(t, inet_csk_get_port(b->sk, 0), 1);
  KT_EXPECT_EQ(t, inet_csk_get_port(c->sk, 50001), 0);
  sock_release(c);
  sock_release(b);
  sock_release(a);
  tcp_net(&init_net)->ip_local_reserved_ports = own;
  kfree(map);
  set_range(32768, 60999);
}

struct bind_side {
  u8 reuse, reuseport;
  u32 uid;
  __be32 addr;
  int ifindex;
};

void t_bind_conflicts(struct ktest *t) {
  const __be32 any = 0, lo1 = ip(127, 0, 0, 1), lo2 = ip(127, 0, 0, 2);
  const struct {
    bind_side first;
    bool first_listens;
    bind_side second;
    bool second_ok;
  } cases[] = {
      {{1, 0, 0, lo1, 0}, false, {1, 0, 0, lo1, 0}, true},   // both SO_REUSEADDR, none listens
      {{1, 0, 0, lo1, 0}, true, {1, 0, 0, lo1, 0}, false},   // once one listens
      {{1, 0, 0, any, 0}, true, {1, 0, 0, lo1, 0}, false},   // the wildcard clashes with an address
      {{1, 0, 0, lo1, 0}, true, {1, 0, 0, lo2, 0}, true},    // distinct addresses never clash
      {{0, 0, 0, lo1, 0}, false, {1, 0, 0, lo1, 0}, false},  // the first did not allow reuse
      {{0, 0, 0, any, 0}, false, {0, 0, 0, lo2, 0}, false},
      {{0, 1, 1000, lo1, 0}, true, {0, 1, 1000, lo1, 0}, true},   // SO_REUSEPORT, one user
      {{0, 1, 1000, lo1, 0}, false, {0, 1, 1001, lo1, 0}, false}, // another user
      {{0, 1, 1000, lo1, 0}, false, {0, 0, 1000, lo1, 0}, false}, // the second did not ask
      {{0, 0, 0, lo1, 2}, false, {0, 0, 0, lo1, 3}, true},   // other interfaces never conflict
      {{0, 0, 0, lo1, 2}, false, {0, 0, 0, lo1, 0}, false},
  };
  for (const auto &c : cases) {
    struct socket *s[2] = {tcp_socket(), tcp_socket()};
    KT_ASSERT_TRUE(t, s[0] && s[1]);
    const bind_side *side[2] = {&c.first, &c.second};
    for (int i = 0; i < 2; i++) {
      struct sock *sk = s[i]->sk;
      sk->common.reuse = side[i]->reuse;
      sk->common.reuseport = side[i]->reuseport;
      SOCK_INODE(s[i])->i_uid = side[i]->uid;
      inet_rcv_saddr(sk) = side[i]->addr;
      sk->common.bound_ifindex = side[i]->ifindex;
    }
    KT_EXPECT_EQ(t, inet_csk_get_port(s[0]->sk, 47000), 0);
    if (c.first_listens) KT_EXPECT_EQ(t, inet_csk_listen_start(s[0]->sk, 16), 0);
    KT_EXPECT_EQ(t, inet_csk_get_port(s[1]->sk, 47000), c.second_ok ? 0 : 1);
    if (!c.second_ok) KT_EXPECT_EQ(t, inet_num(s[1]->sk), 0);
    sock_release(s[1]);
    sock_release(s[0]);
  }
  // A bucket lives while it has owners: the port is free again afterwards.
  struct socket *last = tcp_socket();
  KT_ASSERT_TRUE(t, last != nullptr);
  KT_EXPECT_EQ(t, inet_csk_get_port(last->sk, 47000), 0);
  KT_EXPECT_TRUE(t, hlist_unhashed(&last->sk->common.bind_link) == false);
  sock_release(last);
}

// Two connects to one peer draw different ports on even offsets; the
// perturbation moves the next search on.
void t_connect_ports(struct ktest *t) {
  set_range(32768, 60999);
  struct socket *s[3];
  for (auto &sock : s) {
    sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    inet_rcv_saddr(sock->sk) = ip(127, 0, 0, 1);
    inet_daddr(sock->sk) = ip(127, 0, 0, 1);
    inet_dport(sock->sk) = tcp_swab16(5000);
    KT_EXPECT_EQ(t, inet_hash_connect(&tcp_net(&init_net)->tw_death_row, sock->sk), 0);
    KT_EXPECT_EQ(t, (inet_num(sock->sk) - 32768) & 1, 0);
    KT_EXPECT_TRUE(t, inet_csk(sock->sk)->bind_bucket_link->fastreuse == -1);
  }
  KT_EXPECT_NE(t, inet_num(s[0]->sk), inet_num(s[1]->sk));
  KT_EXPECT_NE(t, inet_num(s[1]->sk), inet_num(s[2]->sk));
  // The established table finds each by its 4-tuple.
  struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, ip(127, 0, 0, 1), tcp_swab16(5000),
                                                 ip(127, 0, 0, 1), inet_num(s[1]->sk), 0, 0);
  KT_EXPECT_TRUE(t, found == s[1]->sk);
  if (found) sock_put(found);
  // A port bound by bind is never handed to connect.
  struct socket *bound = tcp_socket();
  KT_ASSERT_TRUE(t, bound != nullptr);
  set_range(41000, 41001);
  KT_EXPECT_EQ(t, inet_csk_get_port(bound->sk, 41000), 0);
  struct socket *conn = tcp_socket();
  KT_ASSERT_TRUE(t, conn != nullptr);
  inet_daddr(conn->sk) = ip(127, 0, 0, 1);
  inet_dport(conn->sk) = tcp_swab16(5000);
  KT_EXPECT_EQ(t, inet_hash_connect(&tcp_net(&init_net)->tw_death_row, conn->sk), 0);
  KT_EXPECT_EQ(t, inet_num(conn->sk), 41001);
  set_range(32768, 60999);
  struct socket *all[] = {s[0], s[1], s[2], conn};
  for (auto *sock : all) tcp_set_state(sock->sk, TCP_CLOSE);
  for (auto *sock : all) sock_release(sock);
  sock_release(bound);
}

void t_keyed_hashes(struct ktest *t) {
  const __be32 a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
  KT_EXPECT_EQ(t, secure_ipv4_port_ephemeral(a, b, 80), secure_ipv4_port_ephemeral(a, b, 80));
  KT_EXPECT_NE(t, secure_ipv4_port_ephemeral(a, b, 80), secure_ipv4_port_ephemeral(a, b, 81));
  // Sequence numbers of one tuple differ by the clock term only (under a second here: < 2^24 steps).
  u32 s1 = secure_tcp_seq(a, b, 1, 2), s2 = secure_tcp_seq(a, b, 1, 2);
  KT_EXPECT_TRUE(t, s2 - s1 < (1u << 24));
  KT_EXPECT_TRUE(t, secure_tcp_seq(a, b, 1, 3) - s1 >= (1u << 24) || secure_tcp_seq(a, b, 1, 3) != s2);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  int saved = tn->tcp_timestamps;
  for (int v = 0; v <= 2; v += 2) {
    tn->tcp_timestamps = v;
    KT_EXPECT_EQ(t, secure_tcp_timestamp_offset(&init_net, a, b), 0u);
  }
  KT_EXPECT_FALSE(t, secure_timestamp_key_filled());
  tn->tcp_timestamps = 1;
  u32 off = secure_tcp_timestamp_offset(&init_net, a, b);
  KT_EXPECT_TRUE(t, secure_timestamp_key_filled());
  KT_EXPECT_EQ(t, secure_tcp_timestamp_offset(&init_net, a, b), off);
  // One key serves both families: the first IPv6 offset leaves the IPv4 ones as they were.
  u8 a6[16] = {0xfd, 1}, b6[16] = {0xfd, 2};
  u32 off6 = secure_tcpv6_ts_off(&init_net, a6, b6);
  KT_EXPECT_EQ(t, secure_tcp_timestamp_offset(&init_net, a, b), off);
  KT_EXPECT_EQ(t, secure_tcpv6_ts_off(&init_net, a6, b6), off6);
  tn->tcp_timestamps = saved;
}

// A TIME-WAIT socket takes over a connection's place: found by its tuple,
// holding the port against bind, gone when descheduled or expired.
void t_time_wait(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  struct inet_timewait_death_row full = {};
  full.max_tw_buckets = 0;
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  KT_EXPECT_TRUE(t, inet_twsk_alloc(sock->sk, &full, TCP_TIME_WAIT) == nullptr);  // the table is full
  sock_release(sock);
  const __be32 a = ip(127, 0, 0, 1);
  for (int expire = 0; expire < 2; expire++) {
    sock = tcp_socket();
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    inet_rcv_saddr(sk) = a;
    inet_daddr(sk) = a;
    inet_dport(sk) = tcp_swab16(5000);
    KT_ASSERT_EQ(t, inet_csk_get_port(sk, 46000), 0);
    KT_ASSERT_TRUE(t, inet_ehash_nolisten(sk, nullptr, nullptr));
    struct socket *other = tcp_socket();
    KT_ASSERT_TRUE(t, other != nullptr);
    inet_rcv_saddr(other->sk) = a;
    int count0 = atomic_read(&tn->tw_death_row.tw_count);
    unsigned long killed0 = ext_stat(TCPEXT_TWKILLED);
    struct tcp_timewait_sock *tw = inet_twsk_alloc(sk, &tn->tw_death_row, TCP_TIME_WAIT);
    KT_ASSERT_TRUE(t, tw != nullptr);
    // Bottom halves stay off, as in tcp_time_wait, until the socket has been
    // looked at: the one-tick timer cannot run (and free it) before, however
    // many ticks pass meanwhile.
    local_bh_disable();
    __inet_twsk_schedule(tw, expire ? 1 : 6000, false);
    inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    KT_EXPECT_EQ(t, refcount_read(&tw->common.refcnt), 3u);
    KT_EXPECT_EQ(t, atomic_read(&tn->tw_death_row.tw_count), count0 + 1);
    KT_EXPECT_EQ(t, (int)tw->tw_kill, expire);
    struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, a, tcp_swab16(5000), a, 46000, 0, 0);
    KT_EXPECT_TRUE(t, found == (struct sock *)tw);
    if (found) sock_gen_put(found);
    // The connection itself is gone from the chain; its port is held by both.
    KT_EXPECT_TRUE(t, hlist_unhashed(&sk->common.hash_link));
    tcp_set_state(sk, TCP_CLOSE);
    KT_EXPECT_EQ(t, inet_csk_get_port(other->sk, 46000), 1);
    local_bh_enable();
    if (expire) {
      for (int i = 0; i < 100 && atomic_read(&tn->tw_death_row.tw_count) != count0; i++) msleep(10);
      KT_EXPECT_EQ(t, ext_stat(TCPEXT_TWKILLED) - killed0, 1ul);
    } else {
      refcount_inc(&tw->common.refcnt);  // the caller's reference, as a lookup gives
      inet_twsk_deschedule_put(tw);
    }
    KT_EXPECT_EQ(t, atomic_read(&tn->tw_death_row.tw_count), count0);
    KT_EXPECT_TRUE(t, __inet_lookup_established(&init_net, &tcp_hashinfo, a, tcp_swab16(5000), a, 46000, 0, 0) ==
                          nullptr);
    // The port is free once the TIME-WAIT socket has gone.
    KT_EXPECT_EQ(t, inet_csk_get_port(other->sk, 46000), 0);
    sock_release(other);
    sock_release(sock);
  }
}

// ---- the receive entry ----

struct segment_shape {
  u8 doff = 5;
  u16 dport = 4000;
  u8 flags = TCPHDR_SYN;
  bool bad_checksum = false;
};

struct skbuff *tcp_segment(struct net_device *dev, const segment_shape &s) {
  ipv4_test::packet_shape p;
  p.saddr = ip(10, 1, 1, 2);
  p.daddr = ip(10, 1, 1, 1);
  p.protocol = IPPROTO_TCP_NUM;
  p.payload = 20;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *th = (struct tcp_header *)((u8 *)skb->data + 20);
  memset(th, 0, 20);
  th->source = tcp_swab16(1234);
  th->dest = tcp_swab16(s.dport);
  th->seq = tcp_swab32(1000);
  th->doff_res = (u8)(s.doff << 4);
  th->flags = s.flags;
  th->window = tcp_swab16(1024);
  th->check = csum_tcpudp_magic(p.saddr, p.daddr, 20, IPPROTO_TCP_NUM, csum_partial(th, 20, 0));
  if (s.bad_checksum) th->check ^= 1;
  return skb;
}

void t_receive_entry(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *lsock = tcp_socket();
  KT_ASSERT_TRUE(t, lsock != nullptr);
  struct sock *lsk = lsock->sk;
  // The listener's SYN queue holds nothing: without cookies its SYNs are dropped.
  int syncookies = tcp_net(&init_net)->tcp_syncookies;
  tcp_net(&init_net)->tcp_syncookies = 0;
  inet_rcv_saddr(lsk) = ip(10, 1, 1, 1);
  KT_ASSERT_EQ(t, inet_csk_get_port(lsk, 4000), 0);
  KT_ASSERT_EQ(t, inet_csk_listen_start(lsk, 16), 0);
  // The listener is found by its address, and by the wildcard bucket for no other.
  KT_EXPECT_TRUE(t, __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 20, ip(10, 1, 1, 2), 1,
                                           ip(10, 1, 1, 1), 4000, dev->ifindex, 0) == lsk);
  KT_EXPECT_TRUE(t, __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 20, ip(10, 1, 1, 2), 1,
                                           ip(10, 1, 1, 9), 4000, dev->ifindex, 0) == nullptr);
  const struct {
    segment_shape seg;
    u8 min_ttl;
    unsigned long insegs, inerrs, csum, minttl;
    int drops;  // charged to the listener
  } cases[] = {
      {{4, 4000}, 0, 1, 1, 0, 0, 0},                       // data offset 4: an input error, no socket
      {{5, 4001}, 0, 1, 0, 0, 0, 0},                       // closed port, good checksum
      {{5, 4001, TCPHDR_SYN, true}, 0, 1, 1, 1, 0, 0},     // closed port, bad checksum
      {{5, 4000}, 0, 1, 0, 0, 0, 1},                       // the listener takes it (and drops it for now)
      {{5, 4000}, 255, 1, 0, 0, 1, 1},                     // under the minimum TTL
      {{5, 4000, TCPHDR_SYN, true}, 0, 1, 1, 1, 0, 0},     // bad checksum caught before the socket
  };
  for (const auto &c : cases) {
    inet_sk(lsk)->min_ttl = c.min_ttl;
    struct skbuff *skb = tcp_segment(dev, c.seg);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long s0 = tcp_stat(TCP_MIB_INSEGS), e0 = tcp_stat(TCP_MIB_INERRS), c0 = tcp_stat(TCP_MIB_CSUMERRORS),
                  m0 = ext_stat(TCPEXT_TCPMINTTLDROP);
    int d0 = atomic_read(&lsk->drops);
    local_bh_disable();
    ipv4_receive_entry(skb, dev, nullptr, dev);
    local_bh_enable();
    KT_EXPECT_EQ(t, tcp_stat(TCP_MIB_INSEGS) - s0, c.insegs);
    KT_EXPECT_EQ(t, tcp_stat(TCP_MIB_INERRS) - e0, c.inerrs);
    KT_EXPECT_EQ(t, tcp_stat(TCP_MIB_CSUMERRORS) - c0, c.csum);
    KT_EXPECT_EQ(t, ext_stat(TCPEXT_TCPMINTTLDROP) - m0, c.minttl);
    KT_EXPECT_EQ(t, atomic_read(&lsk->drops) - d0, c.drops);
  }
  tcp_net(&init_net)->tcp_syncookies = syncookies;
  sock_release(lsock);
  dev_test::tst_destroy(dev);
}

// ---- the receive entry for a connection ----

struct conn_af_ops quiet_ops;
int quiet_xmit(struct sock *, struct skbuff *skb, void *) {
  kfree_skb(skb);
  return 0;
}

// A data segment from 10.1.1.2:1234 to 10.1.1.1:4010 standing for `segs`
// coalesced segments, with flow hash `hash`.
struct skbuff *data_segment(struct net_device *dev, u32 seq, unsigned int len, u16 segs, u32 hash) {
  ipv4_test::packet_shape p;
  p.saddr = ip(10, 1, 1, 2);
  p.daddr = ip(10, 1, 1, 1);
  p.protocol = IPPROTO_TCP_NUM;
  p.payload = 20 + len;
  struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
  if (!skb) return nullptr;
  auto *th = (struct tcp_header *)((u8 *)skb->data + 20);
  memset(th, 0, 20 + len);
  th->source = tcp_swab16(1234);
  th->dest = tcp_swab16(4010);
  th->seq = tcp_swab32(seq);
  th->ack_seq = tcp_swab32(5000);
  th->doff_res = (u8)(5 << 4);
  th->flags = TCPHDR_ACK;
  th->window = tcp_swab16(1024);
  th->check = csum_tcpudp_magic(p.saddr, p.daddr, 20 + len, IPPROTO_TCP_NUM, csum_partial(th, (int)(20 + len), 0));
  skb_shinfo(skb)->gso_segs = segs;
  skb->hash = hash;
  return skb;
}

void receive_entry(struct skbuff *skb, struct net_device *dev) {
  local_bh_disable();
  ipv4_receive_entry(skb, dev, nullptr, dev);
  local_bh_enable();
}

// Segments for a connection: every coalesced segment counts in segs_in and
// data_segs_in, the socket keeps the segment's hash and drops its
// connection-tracking reference, and the buffer a reader left in the
// receive cache is freed once the segment is processed; while the user owns
// the socket the segments wait on the backlog, counted, and the cache stays.
void t_receive_established(struct ktest *t) {
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct tcp_sock *tp = tcp_sk(sk);
  quiet_ops = ipv4_specific;
  quiet_ops.queue_xmit = quiet_xmit;
  inet_csk(sk)->af_ops = &quiet_ops;
  inet_rcv_saddr(sk) = inet_sk(sk)->saddr = ip(10, 1, 1, 1);
  KT_ASSERT_EQ(t, inet_csk_get_port(sk, 4010), 0);
  inet_sk(sk)->sport = tcp_swab16(4010);
  inet_daddr(sk) = ip(10, 1, 1, 2);
  inet_dport(sk) = tcp_swab16(1234);
  tcp_set_state(sk, TCP_ESTABLISHED);
  tp->rcv_nxt = tp->rcv_wup = tp->read_seq = 1000;
  tp->rcv_wnd = tp->rcv_wnd_clamp = tp->rcv_ssthresh = 65535;
  tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = 5000;
  tp->snd_wnd = tp->max_snd_wnd = 65535;
  tp->snd_wl1 = 1000;
  tp->rx_opt.tstamp_ok = 0;
  tp->hdr_len = 20;
  tp->mss_cur = tp->adv_mss = 1460;
  inet_csk(sk)->ack_state.rcv_mss = 536;
  WRITE_ONCE(sk->recv_buf, 1 << 20);
  tcp_fast_path_on(tp);
  KT_ASSERT_TRUE(t, inet_ehash_nolisten(sk, nullptr, nullptr));
  u32 segs0 = tp->segs_in, data0 = tp->data_segs_in;
  sk->rx_skb_cache = alloc_skb(64, GFP_KERNEL);
  struct skbuff *skb = data_segment(dev, 1000, 300, 3, 0x4a5b6c7d);
  KT_ASSERT_TRUE(t, skb != nullptr);
  // A tracked segment: the socket takes it without its connection-tracking entry.
  alignas(8) struct nf_conntrack ct = {};
  atomic_set(&ct.use, 2);
  skb->conntrack = (unsigned long)&ct;
  receive_entry(skb, dev);
  KT_EXPECT_EQ(t, atomic_read(&ct.use), 1);
  KT_EXPECT_EQ(t, tp->rcv_nxt, 1300u);
  KT_EXPECT_EQ(t, tp->segs_in - segs0, 3u);
  KT_EXPECT_EQ(t, tp->data_segs_in - data0, 3u);
  KT_EXPECT_EQ(t, sk->rx_hash, 0x4a5b6c7du);
  KT_EXPECT_TRUE(t, sk->rx_skb_cache == nullptr);
  // Owned by the user: queued, merged, counted; the cache waits for the owner.
  lock_sock(sk);
  struct skbuff *kept = alloc_skb(64, GFP_KERNEL);
  sk->rx_skb_cache = kept;
  receive_entry(data_segment(dev, 1300, 100, 2, 1), dev);
  receive_entry(data_segment(dev, 1400, 100, 2, 1), dev);
  KT_EXPECT_TRUE(t, sk->backlog.head != nullptr);
  KT_EXPECT_TRUE(t, sk->rx_skb_cache == kept);
  release_sock(sk);
  KT_EXPECT_EQ(t, tp->rcv_nxt, 1500u);
  KT_EXPECT_EQ(t, tp->segs_in - segs0, 7u);
  // The unread data makes the close a reset, at once.
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// The duplicate check of an established insertion is the lookup's
// interface rule with the new socket's interface: an unbound entry holds
// the tuple for every socket, an entry bound to an interface only for a
// socket bound to the same one.
void t_insert_duplicate(struct ktest *t) {
  const struct {
    int entry_if, new_if;
    bool dup;
  } cases[] = {{0, 0, true}, {0, 2, true}, {2, 2, true}, {2, 0, false}, {2, 3, false}};
  for (const auto &c : cases) {
    struct socket *a = tcp_socket(), *b = tcp_socket();
    KT_ASSERT_TRUE(t, a && b);
    struct sock *both[] = {a->sk, b->sk};
    for (struct sock *sk : both) {
      inet_rcv_saddr(sk) = inet_sk(sk)->saddr = ip(10, 1, 1, 1);
      inet_num(sk) = 4020;
      inet_daddr(sk) = ip(10, 1, 1, 2);
      inet_dport(sk) = tcp_swab16(1234);
    }
    a->sk->common.bound_ifindex = c.entry_if;
    b->sk->common.bound_ifindex = c.new_if;
    KT_ASSERT_TRUE(t, inet_ehash_insert(a->sk, nullptr, nullptr));
    bool dup = false;
    bool in = inet_ehash_insert(b->sk, nullptr, &dup);
    if (in == c.dup || dup != c.dup)
      KT_FAIL(t, "entry on %d, new on %d: inserted %d duplicate %d", c.entry_if, c.new_if, in, dup);
    for (struct sock *sk : both) {
      hlist_nulls_del_init_rcu(&sk->common.hash_link);
      inet_num(sk) = 0;
      sk->common.bound_ifindex = 0;
    }
    sock_release(a);
    sock_release(b);
  }
}

// A segment as the backlog takes it: data at a 32-byte TCP header with the
// timestamp option, its control block filled, its checksum checked.
struct skbuff *backlog_segment(u32 seq, u8 flags, u32 tsval, unsigned int payload) {
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER + 2048, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, MAX_TCP_HEADER);
  auto *th = (struct tcp_header *)skb_put(skb, 32 + payload);
  memset(th, 0, 32 + payload);
  th->source = tcp_swab16(1234);
  th->dest = tcp_swab16(4000);
  th->seq = tcp_swab32(seq);
  th->ack_seq = tcp_swab32(5000);
  th->doff_res = (u8)(8 << 4);
  th->flags = flags;
  th->window = tcp_swab16(1000);
  u8 *o = (u8 *)(th + 1);
  o[0] = o[1] = 1;
  o[2] = 8;
  o[3] = 10;
  __be32 ts = tcp_swab32(tsval);
  memcpy(o + 4, &ts, 4);
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = seq;
  cb->end_seq = seq + payload;
  cb->ack_seq = 5000;
  cb->tcp_flags = flags;
  return skb;
}

// Segments for an owned socket: in-order ones with equal options merge into
// the tail (its flags, segment size and count updated), others queue on
// their own, and over the limit only a merge still goes in.
void t_backlog_merge(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  unsigned long co0 = ext_stat(TCPEXT_TCPBACKLOGCOALESCE), dr0 = ext_stat(TCPEXT_TCPBACKLOGDROP);
  struct skbuff *a = backlog_segment(1000, TCPHDR_ACK, 7, 100);
  struct skbuff *b = backlog_segment(1100, TCPHDR_ACK | TCPHDR_PSH, 7, 100);
  struct skbuff *c = backlog_segment(1200, TCPHDR_ACK, 8, 100);   // other options
  struct skbuff *d = backlog_segment(1300, TCPHDR_ACK, 8, 100);   // merges into c
  struct skbuff *e = backlog_segment(9000, TCPHDR_ACK, 8, 100);   // not in order
  KT_ASSERT_TRUE(t, a && b && c && d && e);
  skb_shinfo(c)->gso_segs = 3;
  skb_shinfo(d)->gso_segs = 4;
  KT_EXPECT_FALSE(t, tcp_add_backlog(sk, a));
  KT_EXPECT_FALSE(t, tcp_add_backlog(sk, b));
  KT_EXPECT_TRUE(t, sk->backlog.head == a && sk->backlog.tail == a);
  KT_EXPECT_EQ(t, TCP_SKB_CB(a)->end_seq, 1200u);
  KT_EXPECT_EQ(t, a->len, 32u + 200u);
  KT_EXPECT_TRUE(t, TCP_SKB_CB(a)->tcp_flags & TCPHDR_PSH);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(a)->gso_size, 100u);
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(a)->gso_segs, 2u);
  KT_EXPECT_FALSE(t, tcp_add_backlog(sk, c));
  KT_EXPECT_TRUE(t, sk->backlog.head == a && a->next == c && sk->backlog.tail == c);
  KT_EXPECT_EQ(t, ext_stat(TCPEXT_TCPBACKLOGCOALESCE) - co0, 1ul);
  // Past receive buffer + half the send buffer + 64 KiB.
  sk->backlog.len += sk->recv_buf + sk->send_buf / 2 + 65536;
  KT_EXPECT_FALSE(t, tcp_add_backlog(sk, d));
  KT_EXPECT_TRUE(t, sk->backlog.tail == c && c->next == nullptr);
  KT_EXPECT_EQ(t, ext_stat(TCPEXT_TCPBACKLOGCOALESCE) - co0, 2ul);
  // c stood for 3 coalesced segments, d for 4.
  KT_EXPECT_EQ(t, (unsigned int)skb_shinfo(c)->gso_segs, 7u);
  KT_EXPECT_TRUE(t, tcp_add_backlog(sk, e));
  KT_EXPECT_EQ(t, ext_stat(TCPEXT_TCPBACKLOGDROP) - dr0, 1ul);
  kfree_skb(e);
  sk->backlog.head = sk->backlog.tail = nullptr;
  sk->backlog.len = 0;
  kfree_skb(a);
  kfree_skb(c);
  sock_release(sock);
}

// Under memory pressure (past "tcp_mem"'s pressure limit, not past its hard
// one) a socket still gets a charge while what it holds is below the
// minimum of "tcp_rmem" or "tcp_wmem": its own namespace's, over IPv4 and
// IPv6 alike.
void t_memory_minimum(struct ktest *t) {
  struct net_namespace *other = net_namespace_copy(CLONE_NEW_NET_NS, &init_user_ns, &init_net);
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  other->ipv4.sysctl_tcp_wmem[0] = 7000;
  other->ipv4.sysctl_tcp_rmem[0] = 9000;
  const struct {
    struct net_namespace *net;
    int family;
  } socks[] = {{&init_net, AF_INET}, {&init_net, 10}, {other, AF_INET}, {other, 10}};
  long saved[3] = {sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2]};
  for (const auto &c : socks) {
    struct socket *sock = nullptr;
    KT_ASSERT_EQ(t, sock_create_kern(c.net, c.family, SOCK_STREAM, 0, &sock), 0);
    struct sock *sk = sock->sk;
    bool ok = KT_EXPECT_EQ(t, sk_get_wmem0(sk, sk->common.proto), c.net->ipv4.sysctl_tcp_wmem[0]);
    ok &= KT_EXPECT_EQ(t, sk_get_rmem0(sk, sk->common.proto), c.net->ipv4.sysctl_tcp_rmem[0]);
    const int kinds[] = {SK_MEM_RECV, SK_MEM_SEND};
    for (int kind : kinds) {
      sysctl_tcp_mem[0] = sysctl_tcp_mem[1] = 0;
      sysctl_tcp_mem[2] = atomic_long_read(&tcp_memory_allocated) + 1;
      ok &= KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 1000, kind), 1);
      ok &= KT_EXPECT_TRUE(t, tcp_memory_pressure != 0);
      sysctl_tcp_mem[0] = saved[0];
      sysctl_tcp_mem[1] = saved[1];
      sysctl_tcp_mem[2] = saved[2];
      if (sk->prepaid_mem) __sk_mem_reclaim(sk, sk->prepaid_mem);
      if (tcp_memory_pressure) tcp_leave_memory_pressure(sk);
    }
    if (!ok) ktest_note("family %d, %s namespace", c.family, c.net == &init_net ? "initial" : "another");
    sock_release(sock);
  }
  put_net(other);
  net_cleanup_flush();
}

// The table sizes: "thash_entries=" sets the established table, the bind table follows it.
void t_table_sizes(struct ktest *t) {
  unsigned int ebuckets = tcp_hashinfo.ehash_mask + 1;
  if (tcp_thash_entries) KT_EXPECT_EQ(t, ebuckets, (unsigned int)tcp_thash_entries);
  KT_EXPECT_EQ(t, tcp_hashinfo.bhash_size, ebuckets);
  struct tcp_net_settings *tn = tcp_net(&init_net);
  KT_EXPECT_EQ(t, tn->tcp_max_syn_backlog, (int)(ebuckets > 16384 ? ebuckets / 128 : 128));
  KT_EXPECT_EQ(t, tn->tcp_max_tw_buckets, (int)(ebuckets / 2));
  KT_EXPECT_TRUE(t, tn->ctl_sk != nullptr && tn->ctl_sk->protocol == IPPROTO_TCP_NUM);
  KT_EXPECT_EQ(t, tn->ctl_sk->type, SOCK_RAW);
  // A protocol loaded later gets 32 empty second-level listen buckets.
  struct inet_hashinfo later = {};
  KT_ASSERT_EQ(t, inet_hashinfo2_init_mod(&later), 0);
  KT_EXPECT_EQ(t, later.lhash2_mask, 31u);
  for (u32 i = 0; i <= later.lhash2_mask; i++)
    KT_EXPECT_TRUE(t, later.lhash2[i].count == 0 && hlist_empty(&later.lhash2[i].head));
  kfree(later.lhash2);
}

int int_option(struct socket *sock, int optname, int value) {
  struct sockopt_value v = {};
  v.kernel = &value;
  v.is_kernel = true;
  return sock_setsockopt(sock, 1, optname, v, sizeof(value));
}

// Time-stamp ids of a connection count from its first unacknowledged byte;
// a closed or listening socket refuses them.
void t_timestamp_key(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  KT_EXPECT_EQ(t, int_option(sock, 37, 0x80), -EINVAL);  // closed
  sk->common.state = TCP_SYN_SENT_STATE;
  tcp_sk(sk)->snd_una = 0x89abcdefu;
  KT_EXPECT_EQ(t, int_option(sock, 37, 0x80), 0);
  KT_EXPECT_EQ(t, sk->tskey, 0x89abcdefu);
  sk->common.state = TCP_CLOSE;
  sock_release(sock);
}

// Connection advice: a new transmit hash, and a cached route that gives
// itself up is dropped from the socket; one that stays is kept.
struct route_dst *advice_drop(struct route_dst *) { return nullptr; }
struct route_dst *advice_keep(struct route_dst *dst) { return dst; }

void t_connection_advice(struct ktest *t) {
  struct socket *sock = tcp_socket();
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  static struct route_dst_ops ops;
  static struct route_dst dst;
  memset(&dst, 0, sizeof(dst));
  ops = {};
  dst.ops = &ops;
  sk->dst_cache = &dst;
  sk->common.tx_queue = 3;
  sk->tx_hash = 1;
  ops.negative_advice = advice_keep;
  KT_EXPECT_EQ(t, int_option(sock, 53, 1), 0);
  KT_EXPECT_TRUE(t, sk->dst_cache == &dst);
  KT_EXPECT_EQ(t, sk->common.tx_queue, 3);
  ops.negative_advice = advice_drop;
  KT_EXPECT_EQ(t, int_option(sock, 53, 2), 0);  // other values do nothing
  KT_EXPECT_TRUE(t, sk->dst_cache == &dst);
  KT_EXPECT_EQ(t, int_option(sock, 53, 1), 0);
  KT_EXPECT_TRUE(t, sk->dst_cache == nullptr);
  KT_EXPECT_EQ(t, sk->common.tx_queue, 0xffff);
  KT_EXPECT_NE(t, sk->tx_hash, 0u);
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_fresh_socket),  KTEST_CASE(t_state_counters), KTEST_CASE(t_ephemeral_ports),
    KTEST_CASE(t_bind_conflicts), KTEST_CASE(t_connect_ports), KTEST_CASE(t_keyed_hashes),
    KTEST_CASE(t_time_wait),     KTEST_CASE(t_receive_entry),  KTEST_CASE(t_receive_established),
    KTEST_CASE(t_insert_duplicate),
    KTEST_CASE(t_table_sizes),
    KTEST_CASE(t_timestamp_key), KTEST_CASE(t_connection_advice), KTEST_CASE(t_backlog_merge),
    KTEST_CASE(t_memory_minimum),
};

} // namespace

KTEST_SUITE(tcp_sockets, cases);
KTEST_CONFIG(tcp_sockets, "thash16k", "", "thash_entries=16384");
