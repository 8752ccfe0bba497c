// TCP data transfer over the loopback device: two sockets on 127.0.0.1,
// hashed as established with crossed sequence numbers (one side wraps),
// send through ip_queue_xmit and receive through the IPv4 receive entry.
// Every ACK, window update and byte goes the real way: the checksum is
// left for completion below TCP and accepted on input, the receiver's
// window advances as data is read, and congestion control grows cwnd.
#include "ipv4_fixture.h"
#include "tcp_socket_fixture.h"
#include "../af_inet_internal.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/uio.h"

namespace {

constexpr u16 PORT_A = 40001, PORT_B = 40002;
constexpr u32 ISN_A = 0x10000000u, ISN_B = 0xfffff000u;

using tcp_test::tcp_socket;

// What a completed handshake leaves behind, set by hand: addresses, route,
// MSS, the windows each side offered and the sequence numbers, then the
// connection is hashed where the receive entry looks it up (its port bound).
bool establish(struct sock *sk, u16 lport, u16 rport, u32 isn, u32 peer_isn, bool gso) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct inet_sock *inet = inet_sk(sk);
  const __be32 lo = ipv4_test::ip(127, 0, 0, 1);
  inet->saddr = inet_rcv_saddr(sk) = inet_daddr(sk) = lo;
  inet->sport = tcp_swab16(lport);
  if (inet_csk_get_port(sk, lport)) return false;
  inet_dport(sk) = tcp_swab16(rport);
  sk->gso_type = gso ? 1 : 0;  // TCP over IPv4
  struct ipv4_flow_key fl = {};
  fl.destination = lo;
  fl.source = lo;
  fl.protocol = IPPROTO_TCP_NUM;
  fl.source_port = inet->sport;
  fl.dest_port = inet_dport(sk);
  struct ipv4_route *rt = ip_route_output_flow(&init_net, &fl, sk);
  if (IS_ERR(rt)) return false;
  inet_cork_flow_save(sk, &fl);
  sk_setup_caps(sk, &rt->dst);
  tp->hdr_len = 20;
  tp->rx_opt.mss_clamp = 1460;
  tp->rx_opt.wscale_ok = 1;
  tp->rx_opt.sack_ok = 1;
  tp->rx_opt.tstamp_ok = 0;
  tp->max_snd_wnd = 65535u << 7;
  tcp_sync_mss(sk, rt->dst.ops->mtu(&rt->dst));
  tp->adv_mss = tp->mss_cur;
  inet_csk(sk)->ack_state.rcv_mss = tp->mss_cur;
  u8 wscale = 0;
  tcp_select_initial_window(sk, sk->recv_buf, tp->adv_mss, &tp->rcv_wnd, &tp->rcv_wnd_clamp, 1, &wscale, 0);
  tp->rx_opt.rcv_wscale = wscale;
  tp->rcv_ssthresh = tp->rcv_wnd;
  tp->snd_una = tp->snd_nxt = tp->write_seq = tp->pushed_seq = tp->snd_up = tp->last_small_seq = isn;
  tp->rcv_nxt = tp->read_seq = tp->rcv_wup = peer_isn;
  tp->snd_wl1 = peer_isn;
  tcp_set_state(sk, TCP_ESTABLISHED);
  tcp_start_transfer(sk, 0, nullptr);
  tcp_fast_path_on(tp);
  return inet_ehash_nolisten(sk, nullptr, nullptr);
}

// Each side's send window is what the other offered, in its scale.
void exchange_windows(struct sock *a, struct sock *b) {
  struct tcp_sock *ta = tcp_sk(a), *tb = tcp_sk(b);
  ta->rx_opt.snd_wscale = tb->rx_opt.rcv_wscale;
  tb->rx_opt.snd_wscale = ta->rx_opt.rcv_wscale;
  ta->snd_wnd = tb->rcv_wnd;
  tb->snd_wnd = ta->rcv_wnd;
  tcp_fast_path_on(ta);
  tcp_fast_path_on(tb);
}

struct lo_pair {
  struct socket *sa = nullptr, *sb = nullptr;
  bool ok = false, was_up = false;
  explicit lo_pair(bool gso) {
    if (ipv4_test::loopback_up(&was_up)) return;
    sa = tcp_socket();
    sb = tcp_socket();
    if (!sa || !sb) return;
    ok = establish(sa->sk, PORT_A, PORT_B, ISN_A, ISN_B, gso) && establish(sb->sk, PORT_B, PORT_A, ISN_B, ISN_A, gso);
    if (ok) exchange_windows(sa->sk, sb->sk);
  }
  ~lo_pair() {
    dev_test::tst_drain();
    // The connections end here without a word: a close would leave TIME-WAIT on the ports the next case takes.
    struct socket *socks[] = {sa, sb};
    for (struct socket *s : socks)
      if (s) {
        tcp_set_state(s->sk, TCP_CLOSE);
        sock_release(s);
      }
    ipv4_test::loopback_restore(was_up);
  }
};

int send_bytes(struct socket *sock, const void *buf, size_t len) {
  struct sock_msg msg = {};
  msg.flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  struct kvec vec = {(void *)buf, len};
  return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

int recv_bytes(struct socket *sock, void *buf, size_t len) {
  struct sock_msg msg = {};
  struct kvec vec = {buf, len};
  return kernel_recvmsg(sock, &msg, &vec, 1, len, MSG_DONTWAIT);
}

u8 pattern(u32 i, u8 dir) { return (u8)(i * 13 + (i >> 9) + dir * 101); }

unsigned long tcp_mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }

// 1 MiB each way at once, with Nagle, no delay, cork and offload in their
// combinations; every byte is checked where it arrives.
void t_megabyte_each_way(struct ktest *t) {
  constexpr u32 TOTAL = 1u << 20;
  static u8 out[65536], in[65536];
  // Only writes larger than the window in flight make the sender
  // congestion-window limited, and only then does cwnd grow.
  const struct {
    u8 nonagle;
    bool gso;
    u32 chunk;
    bool cwnd_grows;
    bool sack = true;
  } cases[] = {
      {0, false, 7000, false},      {NAGLE_OFF, false, 1000, false}, {NAGLE_CORK, true, 65536, true},
      {NAGLE_CORK, false, 333, false}, {0, true, 3333, false},        {NAGLE_OFF, true, 65536, true},
      {NAGLE_OFF, true, 65536, true, false},  // without SACK, acknowledged packets still count as delivered
  };
  for (const auto &c : cases) {
    lo_pair p(c.gso);
    KT_ASSERT_TRUE(t, p.ok);
    tcp_sk(p.sa->sk)->rx_opt.sack_ok = tcp_sk(p.sb->sk)->rx_opt.sack_ok = c.sack;
    struct socket *socks[2] = {p.sa, p.sb};
    struct sock *a = p.sa->sk, *b = p.sb->sk;
    struct sock *both[2] = {a, b};
    const u32 rcv_wup0[2] = {tcp_sk(b)->rcv_wup, tcp_sk(a)->rcv_wup};
    const u32 cwnd0 = tcp_sk(a)->snd_cwnd;
    unsigned long csum0 = tcp_mib(TCP_MIB_CSUMERRORS), in0 = tcp_mib(TCP_MIB_INSEGS);
    u32 sent[2] = {0, 0}, got[2] = {0, 0};
    bool bad = false, uncorked = false;
    tcp_sk(a)->nonagle = tcp_sk(b)->nonagle = c.nonagle;
    for (int round = 0; round < 40000 && !bad && (got[0] < TOTAL || got[1] < TOTAL); round++) {
      bool progress = false;
      for (int d = 0; d < 2; d++) {
        if (sent[d] < TOTAL) {
          u32 n = min(c.chunk, TOTAL - sent[d]);
          for (u32 i = 0; i < n; i++) out[i] = pattern(sent[d] + i, (u8)d);
          int r = send_bytes(socks[d], out, n);
          if (r > 0) {
            sent[d] += (u32)r;
            progress = true;
          } else if (r != -EAGAIN) {
            KT_FAIL(t, "send: %d", r);
            bad = true;
          }
        }
        dev_test::tst_drain();
        int r = recv_bytes(socks[1 - d], in, sizeof(in));
        if (r > 0) {
          for (int i = 0; i < r && !bad; i++)
            if (in[i] != pattern(got[d] + (u32)i, (u8)d)) {
              KT_FAIL(t, "byte %u of direction %d differs", got[d] + (u32)i, d);
              bad = true;
            }
          got[d] += (u32)r;
          progress = true;
        } else if (r != -EAGAIN) {
          KT_FAIL(t, "recv: %d", r);
          bad = true;
        }
      }
      // With everything written, corked tails are let go as clearing the
      // cork option does.
      if (!progress && sent[0] == TOTAL && sent[1] == TOTAL && !uncorked) {
        for (struct sock *sk : both) {
          lock_sock(sk);
          tcp_sk(sk)->nonagle = 0;
          tcp_push_pending(sk, tcp_current_mss(sk), NAGLE_PUSH);
          release_sock(sk);
        }
        uncorked = true;
      }
    }
    dev_test::tst_drain();
    // The last ACKs may wait for the delayed-ACK timer: let them fall due.
    for (struct sock *sk : both) {
      lock_sock(sk);
      if (inet_csk(sk)->ack_state.ack_pending & ACK_PENDING_TIMER) {
        inet_csk(sk)->ack_state.ack_timeout = jiffies;
        tcp_delack_timer_handler(sk);
      }
      release_sock(sk);
    }
    dev_test::tst_drain();
    KT_EXPECT_EQ(t, got[0], TOTAL);
    KT_EXPECT_EQ(t, got[1], TOTAL);
    KT_EXPECT_EQ(t, tcp_mib(TCP_MIB_CSUMERRORS) - csum0, 0ul);
    KT_EXPECT_GE(t, tcp_mib(TCP_MIB_INSEGS) - in0, 2ul * TOTAL / 65536);
    for (struct sock *sk : both) {
      const struct tcp_sock *tp = tcp_sk(sk);
      u32 isn = sk == a ? ISN_A : ISN_B, peer_isn = sk == a ? ISN_B : ISN_A;
      KT_EXPECT_EQ(t, tp->snd_una, isn + TOTAL);
      KT_EXPECT_EQ(t, tp->snd_nxt, isn + TOTAL);
      KT_EXPECT_EQ(t, tp->read_seq, peer_isn + TOTAL);  // b's numbers wrap on the way
      KT_EXPECT_EQ(t, tp->packets_out, 0u);
      // Out of urgent mode after a plain transfer: the urgent pointer came
      // along with snd_una, though most ACKs left data in flight.
      KT_EXPECT_EQ(t, tp->snd_up, tp->snd_una);
      KT_EXPECT_TRUE(t, tcp_rtx_and_write_queues_empty(sk));
      KT_EXPECT_EQ(t, sk->queued_send, 0);
      KT_EXPECT_EQ(t, (int)skb_queue_len(&sk->receive_queue), 0);
    }
    // The receivers advertised new windows as they read.
    KT_EXPECT_NE(t, tcp_sk(b)->rcv_wup, rcv_wup0[0]);
    KT_EXPECT_NE(t, tcp_sk(a)->rcv_wup, rcv_wup0[1]);
    KT_EXPECT_EQ(t, tcp_sk(a)->snd_cwnd > cwnd0, c.cwnd_grows);
    KT_EXPECT_EQ(t, tcp_sk(a)->mss_cur, 1460u);
  }
}

// A first send that has to route keeps the socket's cork intact and leaves
// from the flow's source; its checksum, left for completion, is accepted
// on input.  Partial checksums starting after the TCP header are refused.
void t_checksum_partial(struct ktest *t) {
  lo_pair p(false);
  KT_ASSERT_TRUE(t, p.ok);
  struct inet_sock *inet = inet_sk(p.sa->sk);
  sk_dst_reset(p.sa->sk);
  inet->cork.gso_size = 0x5a5a;
  static const char msg[] = "looped back";
  unsigned long csum0 = tcp_mib(TCP_MIB_CSUMERRORS);
  KT_ASSERT_EQ(t, send_bytes(p.sa, msg, sizeof(msg)), (int)sizeof(msg));
  dev_test::tst_drain();
  char buf[32] = {};
  KT_EXPECT_EQ(t, recv_bytes(p.sb, buf, sizeof(buf)), (int)sizeof(msg));
  KT_EXPECT_EQ(t, memcmp(buf, msg, sizeof(msg)), 0);
  KT_EXPECT_EQ(t, tcp_mib(TCP_MIB_CSUMERRORS) - csum0, 0ul);
  KT_EXPECT_EQ(t, inet->cork.gso_size, 0x5a5au);
  KT_EXPECT_TRUE(t, inet->cork.dst == nullptr && inet->cork.opt == nullptr);
  KT_EXPECT_EQ(t, inet->cork.fl.saddr, ipv4_test::ip(127, 0, 0, 1));
  KT_EXPECT_TRUE(t, p.sa->sk->dst_cache != nullptr);
  // The checksum to complete must start at the TCP header or before it.
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 64);
  skb_put(skb, 20);
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_PARTIAL;
  const struct {
    int start;  // relative to the TCP header
    bool bad;
  } cases[] = {{0, false}, {-20, false}, {4, true}};
  for (const auto &c : cases) {
    skb->csum_begin_off = (u16)(skb->transport_off + c.start);
    KT_EXPECT_EQ(t, tcp_v4_checksum_bad(skb), c.bad);
  }
  kfree_skb(skb);
}

// The checksum field of an outgoing segment holds the pseudo-header sum,
// so completing it over the segment gives a segment that checks.
void t_send_check(struct ktest *t) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, 64);
  u8 *p = (u8 *)skb_put(skb, 31);
  for (int i = 0; i < 31; i++) p[i] = (u8)(i * 37 + 1);
  skb_reset_transport_header(skb);
  struct tcp_header *th = tcp_hdr(skb);
  const __be32 s = ipv4_test::ip(10, 1, 2, 3), d = ipv4_test::ip(192, 168, 7, 9);
  __tcp_v4_send_check(skb, s, d);
  KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 0);
  KT_EXPECT_EQ(t, (int)skb->csum_field_off, 16);
  // What a device does with it: sum from the start, fold, store.
  th->check = csum_fold(csum_partial(p, 31, 0));
  KT_EXPECT_EQ(t, csum_tcpudp_magic(s, d, 31, IPPROTO_TCP_NUM, csum_partial(p, 31, 0)), (__sum16)0);
  kfree_skb(skb);
}

// One data segment lost on the way: the receiver queues what follows out
// of order, and the sender's own timers (loss probe, then the RTO) bring
// the missing bytes; the stream arrives whole and in order.
struct {
  int data_segments;
  int drop;  // the data segment to lose, counting from 1
} lossy;
const struct conn_af_ops *lossy_real;
struct conn_af_ops lossy_ops;

int drop_one_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  const auto *th = (const struct tcp_header *)skb->data;
  if (skb->len > tcp_doff(th) * 4 && ++lossy.data_segments == lossy.drop) {
    kfree_skb(skb);
    return 0;
  }
  return lossy_real->queue_xmit(sk, skb, fl);
}

void t_lost_segment_recovered(struct ktest *t) {
  constexpr u32 TOTAL = 20000;
  static u8 out[TOTAL], in[TOTAL];
  for (u32 i = 0; i < TOTAL; i++) out[i] = pattern(i, 0);
  const struct {
    bool sack;
    int drop;
  } cases[] = {{true, 3}, {false, 3}, {true, 1}};
  for (const auto &c : cases) {
    lo_pair p(false);
    KT_ASSERT_TRUE(t, p.ok);
    struct sock *a = p.sa->sk;
    tcp_sk(a)->rx_opt.sack_ok = tcp_sk(p.sb->sk)->rx_opt.sack_ok = c.sack;
    tcp_sk(a)->nonagle = NAGLE_OFF;
    lossy = {0, c.drop};
    lossy_real = inet_csk(a)->af_ops;
    lossy_ops = *lossy_real;
    lossy_ops.queue_xmit = drop_one_xmit;
    inet_csk(a)->af_ops = &lossy_ops;
    const unsigned long retrans0 = tcp_mib(TCP_MIB_RETRANSSEGS);
    KT_EXPECT_EQ(t, send_bytes(p.sa, out, TOTAL), (int)TOTAL);
    u32 got = 0;
    // The timers run while this waits; a bounded wait, whatever the clock.
    for (int round = 0; round < 300 && got < TOTAL; round++) {
      dev_test::tst_drain();
      int r = recv_bytes(p.sb, in + got, TOTAL - got);
      if (r > 0)
        got += (u32)r;
      else
        msleep(10);
    }
    KT_EXPECT_EQ(t, got, TOTAL);
    KT_EXPECT_EQ(t, memcmp(in, out, TOTAL), 0);
    KT_EXPECT_GE(t, tcp_mib(TCP_MIB_RETRANSSEGS) - retrans0, 1ul);
    // Everything is acknowledged in the end (the last ACK may be a delayed one).
    for (int round = 0; round < 100 && tcp_sk(a)->packets_out; round++) {
      dev_test::tst_drain();
      msleep(10);
    }
    KT_EXPECT_EQ(t, tcp_sk(a)->packets_out, 0u);
    KT_EXPECT_EQ(t, tcp_sk(a)->snd_una, ISN_A + TOTAL);
    inet_csk(a)->af_ops = lossy_real;
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_megabyte_each_way),
    KTEST_CASE(t_lost_segment_recovered),
    KTEST_CASE(t_checksum_partial),
    KTEST_CASE(t_send_check),
};

} // namespace

KTEST_SUITE(tcp_loopback, cases);
