// When a TCP receiver acknowledges: the quick-ACK count, the receiver's MSS
// guess, the adaptive delayed-ACK timeout, the decision between an ACK now,
// a delayed one and a compressed one, the delayed-ACK schedule and timer,
// the ECN codepoint of received data and the receiver RTT from timestamps;
// and the other control segments: the FIN, the active reset and the window
// probe.
// The socket is held by the test throughout, so no timer sends behind its
// back; what the socket sends is captured.
#include "ipv4_fixture.h"
#include "../af_inet_internal.h"
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/hrtimer.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }

struct {
  u32 ack[64];
  u8 last[20];  // the last segment's header
  unsigned int last_len;
  int n;
} sent;

int capture_xmit(struct sock *, struct skbuff *skb, void *) {
  const auto *th = (const struct tcp_header *)skb->data;
  if (sent.n < 64) sent.ack[sent.n] = tcp_swab32(th->ack_seq);
  memcpy(sent.last, th, 20);
  sent.last_len = skb->len;
  sent.n++;
  kfree_skb(skb);
  return 0;
}
struct conn_af_ops capture_ops;

// An established connection that has received up to `rcv_nxt`, held by the test.
struct conn {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;
  struct connection_sock *icsk = nullptr;

  bool open(u32 rcv_nxt = 1) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    capture_ops = ipv4_specific;
    capture_ops.queue_xmit = capture_xmit;
    icsk->af_ops = &capture_ops;
    inet_sk(sk)->sport = tcp_swab16(4100);
    inet_dport(sk) = tcp_swab16(5100);
    tcp_set_state(sk, TCP_ESTABLISHED);
    tp->rcv_nxt = tp->rcv_wup = tp->read_seq = rcv_nxt;
    tp->rcv_wnd = tp->rcv_wnd_clamp = tp->rcv_ssthresh = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = 1000;
    tp->snd_wnd = tp->max_snd_wnd = 65535;
    tp->snd_wl1 = rcv_nxt;
    tp->rx_opt.sack_ok = 1;
    tp->hdr_len = 20;
    tp->mss_cur = tp->adv_mss = 1460;
    icsk->ack_state.rcv_mss = 536;
    WRITE_ONCE(sk->recv_buf, 1 << 20);
    tcp_fast_path_on(tp);
    sent.n = 0;
    lock_sock(sk);
    return true;
  }
  void close() {
    if (!sock) return;
    release_sock(sk);
    sock_release(sock);
    sock = nullptr;
  }
};

// A data segment from the peer: `len` bytes at `seq` with TCP header `hlen`.
struct skbuff *segment(u32 seq, unsigned int len, u8 flags = TCPHDR_ACK, unsigned int hlen = 20) {
  struct skbuff *skb = alloc_skb(128 + hlen + len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  auto *th = (struct tcp_header *)skb_put(skb, hlen);
  memset(th, 0, hlen);
  th->source = tcp_swab16(5100);
  th->dest = tcp_swab16(4100);
  th->seq = tcp_swab32(seq);
  th->ack_seq = tcp_swab32(1000);
  th->doff_res = (u8)((hlen / 4) << 4);
  th->flags = flags;
  th->window = tcp_swab16(65535);
  memset(skb_put(skb, len), 0x5a, len);
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = seq;
  cb->end_seq = seq + len;
  cb->ack_seq = 1000;
  cb->tcp_flags = flags;
  return skb;
}

// The segment as the receive entry would hand it on, consumed.
void feed(conn &c, u32 seq, unsigned int len) {
  struct skbuff *skb = segment(seq, len);
  if (!skb) return;
  skb_pull(skb, 20);
  skb_push(skb, 20);
  local_bh_disable();
  tcp_v4_do_rcv(c.sk, skb);
  local_bh_enable();
}

// A check inside a table row names the row when it fails.
#define ROW_EQ(a, b)                                          \
  do {                                                        \
    if (!KT_EXPECT_EQ(t, a, b)) KT_FAIL(t, "row: %s", r.name); \
  } while (0)
#define ROW_TRUE(c)                                          \
  do {                                                       \
    if (!KT_EXPECT_TRUE(t, c)) KT_FAIL(t, "row: %s", r.name); \
  } while (0)

// Runs `step` with the tick counter steady, so a row's times are exact.
template <typename F>
unsigned long at_steady_tick(F step) {
  for (;;) {
    unsigned long now = jiffies;
    step(now);
    if (jiffies == now) return now;
  }
}

// The quick-ACK count: half the window in receiver MSS, capped by the limit,
// never lowered.
void t_quickack_count(struct ktest *t) {
  const struct {
    u32 rcv_wnd;
    u16 rcv_mss;
    unsigned int max;
    u8 before, want;
  } rows[] = {
      {64000, 1000, 16, 0, 16}, {1500, 1000, 16, 0, 2}, {8000, 1000, 16, 0, 4},
      {64000, 1000, 2, 5, 5},   {0, 536, 16, 0, 2},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.tp->rcv_wnd = r.rcv_wnd;
    c.icsk->ack_state.rcv_mss = r.rcv_mss;
    c.icsk->ack_state.ack_quick = r.before;
    c.icsk->ack_state.pingpong = 1;
    c.icsk->ack_state.ato = 20;
    tcp_enter_quickack_mode(c.sk, r.max);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_quick, r.want);
    KT_EXPECT_EQ(t, c.icsk->ack_state.pingpong, 0);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ato, TCP_DELACK_MIN);
    c.close();
  }
}

// The receiver's MSS guess and the pushed marks from a pair of segments.
void t_rcv_mss(struct ktest *t) {
  const struct {
    unsigned int len1, len2;
    u8 flags;
    unsigned int hlen;
    u16 rcv_mss, last_seg;
    u8 pushed;
  } rows[] = {
      {536, 536, TCPHDR_ACK, 20, 536, 0, 0},                      // at the estimate: taken, up to adv_mss
      {1600, 1600, TCPHDR_ACK, 20, 1460, 0, 0},                   // capped by what we advertised
      {300, 300, TCPHDR_ACK, 20, 300, 300, ACK_PENDING_PUSHED},   // two full-looking segments of one size
      {300, 310, TCPHDR_ACK, 20, 536, 310, ACK_PENDING_PUSHED | ACK_PENDING_PUSHED2},
      {100, 100, TCPHDR_ACK | TCPHDR_PSH, 20, 536, 0, ACK_PENDING_PUSHED | ACK_PENDING_PUSHED2},
      {80, 0, TCPHDR_ACK, 20, 536, 0, ACK_PENDING_PUSHED},        // too short to be a full segment
      {524, 524, TCPHDR_ACK | TCPHDR_PSH, 32, 524, 524, ACK_PENDING_PUSHED},  // 556 with options: full despite PSH
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.tp->hdr_len = (u16)r.hlen;
    c.icsk->ack_state.ato = TCP_DELACK_MIN;
    c.icsk->ack_state.lrcvtime = (u32)jiffies;
    c.icsk->ack_state.pingpong = 1;  // keep quick ACKs out of the way
    const unsigned int lens[2] = {r.len1, r.len2};
    for (unsigned int len : lens) {
      if (!len) continue;
      struct skbuff *skb = segment(1, len, r.flags, r.hlen);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb_pull(skb, r.hlen);
      tcp_data_recv_event(c.sk, skb);
      kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, c.icsk->ack_state.rcv_mss, r.rcv_mss);
    KT_EXPECT_EQ(t, c.icsk->ack_state.last_seg_size, r.last_seg);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_pending & (ACK_PENDING_PUSHED | ACK_PENDING_PUSHED2), r.pushed);
    KT_EXPECT_TRUE(t, c.icsk->ack_state.ack_pending & ACK_PENDING_SCHED);
    c.close();
  }
}

// The delayed-ACK timeout follows the gaps between data segments; arming
// quick ACKs here leaves interactive mode and the timeout alone.
void t_ato(struct ktest *t) {
  const struct {
    u32 ato, gap, rto;
    u32 want_ato;
    u8 want_quick;
    u8 pingpong;  // before and after
  } rows[] = {
      {0, 0, 100, TCP_DELACK_MIN, 16, 0},  // first data: shortest timeout, quick ACKs armed
      {0, 0, 100, TCP_DELACK_MIN, 16, 1},
      {20, 1, 100, 12, 0, 0},              // back-to-back: halve towards the minimum
      {6, 2, 100, 5, 0, 0},
      {20, 5, 100, 15, 0, 0},              // a gap below ato: ato / 2 + gap
      {40, 30, 25, 25, 0, 0},              // ... never above rto
      {20, 50, 100, 20, 0, 0},             // between ato and rto: unchanged
      {20, 150, 100, 20, 16, 0},           // longer than rto: the sender restarted, quick ACKs again
      {20, 150, 100, 20, 16, 1},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.icsk->rto = r.rto;
    struct skbuff *skb = segment(1, 1000);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb_pull(skb, 20);
    unsigned long now = at_steady_tick([&](unsigned long j) {
      c.icsk->ack_state.ato = r.ato;
      c.icsk->ack_state.ack_quick = 0;
      c.icsk->ack_state.pingpong = r.pingpong;
      c.icsk->ack_state.lrcvtime = (u32)(j - r.gap);
      tcp_data_recv_event(c.sk, skb);
    });
    kfree_skb(skb);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ato, r.want_ato);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_quick, r.want_quick);
    KT_EXPECT_EQ(t, c.icsk->ack_state.pingpong, r.pingpong);
    KT_EXPECT_EQ(t, c.icsk->ack_state.lrcvtime, (u32)now);
    c.close();
  }
}

// The decision: an ACK now, or the delayed-ACK timer.
void t_decide_ack(struct ktest *t) {
  const struct {
    const char *name;
    u8 quick, pingpong, pending;
    u32 unacked;  // rcv_nxt - rcv_wup
    int rcvlowat;
    bool route_quickack;  // the route's "quickack" metric is set
    bool now;
  } rows[] = {
      {"quick ACKs left", 3, 0, 0, 0, 1, false, true},
      {"quick ACKs but interactive", 3, 1, 0, 0, 1, false, false},
      {"asked for at once", 0, 0, ACK_PENDING_NOW, 0, 1, false, true},
      {"two segments unacked, reader waits", 0, 0, 0, 1200, 4000, false, true},
      {"one segment unacked", 0, 0, 0, 500, 4000, false, false},
      {"nothing special", 0, 0, 0, 0, 1, false, false},
      {"route asks for quick ACKs", 0, 1, 0, 0, 1, true, true},
  };
  static u32 metrics[RTAX_MAX];
  static struct route_dst dst;
  dst.metrics = (unsigned long)metrics;
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    metrics[15 - 1] = r.route_quickack ? 1 : 0;  // quickack
    c.sk->dst_cache = &dst;
    c.icsk->ack_state.ack_quick = r.quick;
    c.icsk->ack_state.pingpong = r.pingpong;
    c.icsk->ack_state.ato = 8;
    c.icsk->ack_state.ack_pending = ACK_PENDING_SCHED | r.pending;
    c.tp->rcv_nxt = 1 + r.unacked;
    c.tp->read_seq = c.tp->rcv_nxt;  // everything received was read...
    c.tp->rcv_wnd = 0xFFFFFFu;       // ...but the window does not grow
    c.sk->rcvlowat = r.rcvlowat;
    tcp_decide_ack(c.sk, 1);
    if (r.now) {
      ROW_EQ(sent.n, 1);
      ROW_EQ(c.icsk->ack_state.ack_pending, 0);
    } else {
      ROW_EQ(sent.n, 0);
      ROW_TRUE(c.icsk->ack_state.ack_pending & ACK_PENDING_TIMER);
      ROW_TRUE(timer_pending(&c.icsk->delack_timer));
    }
    c.sk->dst_cache = nullptr;
    c.close();
  }
}

// Out-of-order data on a SACK connection: three duplicate ACKs at once,
// then ACKs are held; the limit of held ACKs sends the next one.
void t_compressed_acks(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  c.tp->srtt_us = 8 * 100000;  // 100 ms: held ACKs wait 1 ms
  // One growing SACK block, so no new block flushes a held ACK.
  for (int i = 0; i < 4; i++) feed(c, 1000 + 5 * (u32)i, 5);
  KT_EXPECT_EQ(t, sent.n, 3);
  for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, sent.ack[i], 1u);
  KT_EXPECT_EQ(t, c.tp->compressed_ack_cnt, 1);
  KT_EXPECT_EQ(t, c.tp->dup_ack_counter, 3);
  // The held ACKs reach the limit: the next ACK goes out and counts them.
  c.tp->compressed_ack_cnt = (u8)tcp_net(&init_net)->tcp_comp_sack_nr;
  unsigned long comp0 = ext(TCPEXT_TCPACKCOMPRESSED);
  feed(c, 1020, 5);
  KT_EXPECT_EQ(t, sent.n, 4);
  KT_EXPECT_EQ(t, c.tp->compressed_ack_cnt, 0);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPACKCOMPRESSED) - comp0, (unsigned long)tcp_net(&init_net)->tcp_comp_sack_nr);
  // A flush sends the held ACK; only the others count as compressed.
  feed(c, 1025, 5);
  KT_EXPECT_EQ(t, c.tp->compressed_ack_cnt, 1);
  c.tp->compressed_ack_cnt = 3;
  comp0 = ext(TCPEXT_TCPACKCOMPRESSED);
  tcp_flush_compressed_ack(c.sk);
  KT_EXPECT_EQ(t, sent.n, 5);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPACKCOMPRESSED) - comp0, 2ul);
  KT_EXPECT_FALSE(t, hrtimer_is_queued(&c.tp->compressed_ack_timer));
  // Without SACK every ACK for out-of-order data leaves at once.
  c.tp->rx_opt.sack_ok = 0;
  feed(c, 1030, 5);
  KT_EXPECT_EQ(t, sent.n, 6);
  c.close();
}

// The delayed-ACK schedule: bounds on the timeout and a pending timer.
void t_delayed_ack_schedule(struct ktest *t) {
  const struct {
    const char *name;
    u32 ato, delack_max;
    u8 pingpong, pushed;
    u32 srtt_us;
    long pending_in;  // a timer already due in this many ticks, or -1
    long want;        // the timer's delay, or -1: the ACK is sent at once
  } rows[] = {
      {"the minimum", 4, 20, 0, 0, 0, -1, 4},
      {"capped by delack_max", 40, 20, 0, 0, 0, -1, 20},
      {"non-interactive bound", 80, 100, 0, 0, 0, -1, 50},
      {"interactive bound", 40, 100, 1, 0, 0, -1, 20},
      {"pushed bound", 40, 100, 0, ACK_PENDING_PUSHED, 0, -1, 20},
      {"one RTT at most", 40, 100, 0, 0, 8 * 100000, -1, 10},
      {"RTT floor", 40, 100, 0, 0, 8 * 1000, -1, 4},
      {"earlier pending timer kept", 16, 100, 0, 0, 0, 10, 10},
      {"later pending timer moved", 8, 100, 0, 0, 0, 30, 8},
      {"pending timer nearly due", 16, 100, 0, 0, 0, 3, -1},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.icsk->delack_max = r.delack_max;
    c.tp->srtt_us = r.srtt_us;
    unsigned long now = at_steady_tick([&](unsigned long j) {
      sent.n = 0;
      c.icsk->ack_state.ato = r.ato;
      c.icsk->ack_state.pingpong = r.pingpong;
      c.icsk->ack_state.ack_pending = ACK_PENDING_SCHED | r.pushed;
      if (r.pending_in >= 0) {
        c.icsk->ack_state.ack_pending |= ACK_PENDING_TIMER;
        c.icsk->ack_state.ack_timeout = j + (unsigned long)r.pending_in;
      }
      tcp_send_delayed_ack(c.sk);
    });
    if (r.want < 0) {
      ROW_EQ(sent.n, 1);
    } else {
      ROW_EQ(sent.n, 0);
      ROW_EQ((long)(c.icsk->ack_state.ack_timeout - now), r.want);
      ROW_TRUE(timer_pending(&c.icsk->delack_timer));
      ROW_EQ(c.icsk->delack_timer.expires, c.icsk->ack_state.ack_timeout);
    }
    c.close();
  }
}

// The delayed-ACK timer's expiry.
void t_delack_expiry(struct ktest *t) {
  const struct {
    const char *name;
    u8 pending, pingpong;
    long due_in;
    bool sends;
    u32 want_ato;
    u8 want_pingpong;
  } rows[] = {
      {"too slow for the sender", ACK_PENDING_SCHED | ACK_PENDING_TIMER, 0, 0, true, 16, 0},
      {"interactive mode ends", ACK_PENDING_SCHED | ACK_PENDING_TIMER, 1, 0, true, TCP_DELACK_MIN, 0},
      {"not yet due: re-armed", ACK_PENDING_SCHED | ACK_PENDING_TIMER, 0, 50, false, 8, 0},
      {"nothing owed", ACK_PENDING_TIMER, 0, 0, false, 8, 0},
      {"timer cancelled", ACK_PENDING_SCHED, 0, 0, false, 8, 0},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.icsk->rto = 100;
    c.icsk->ack_state.ato = 8;
    c.icsk->ack_state.pingpong = r.pingpong;
    c.icsk->ack_state.ack_pending = r.pending;
    c.icsk->ack_state.ack_timeout = jiffies + (unsigned long)r.due_in;
    unsigned long d0 = ext(TCPEXT_DELAYEDACKS);
    tcp_delack_timer_handler(c.sk);
    ROW_EQ(sent.n, r.sends ? 1 : 0);
    ROW_EQ(ext(TCPEXT_DELAYEDACKS) - d0, r.sends ? 1ul : 0ul);
    ROW_EQ(c.icsk->ack_state.ato, r.want_ato);
    ROW_EQ(c.icsk->ack_state.pingpong, r.want_pingpong);
    if (r.due_in > 0) ROW_TRUE(timer_pending(&c.icsk->delack_timer));
    c.close();
  }
}

// Sending an ACK uses up quick ACKs and pays the owed one.
void t_ack_sent(struct ktest *t) {
  const struct {
    u8 quick;
    unsigned int segs;
    bool current;  // the ACK covers rcv_nxt
    u8 want_quick;
    u32 want_ato;
    u8 want_pending;
  } rows[] = {
      {3, 1, true, 2, 20, 0},
      {3, 5, true, 0, TCP_DELACK_MIN, 0},
      {3, 1, false, 3, 20, ACK_PENDING_SCHED},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(50));
    c.icsk->ack_state.ack_quick = r.quick;
    c.icsk->ack_state.ato = 20;
    c.icsk->ack_state.ack_pending = ACK_PENDING_SCHED;
    tcp_event_ack_sent(c.sk, r.segs, r.current ? 50 : 40);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_quick, r.want_quick);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ato, r.want_ato);
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_pending, r.want_pending);
    c.close();
  }
}

// The ECN codepoint of received data.
void t_ecn_marks(struct ktest *t) {
  const struct {
    u8 dsfield, before, after;
    u8 quick;
  } rows[] = {
      {3, 0, ECN_DEMAND_CWR | ECN_SEEN, 2},              // CE: echo it, ACK quickly
      {3, ECN_DEMAND_CWR | ECN_SEEN, ECN_DEMAND_CWR | ECN_SEEN, 0},  // a later CE re-arms nothing
      {2, 0, ECN_SEEN, 0},                               // ECT(0)
      {1, 0, ECN_SEEN, 0},                               // ECT(1)
      {0, ECN_SEEN, ECN_SEEN, 2},                        // not-ECT after ECT: a retransmission
      {0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.tp->ecn_flags = (u8)(ECN_OK | r.before);
    c.icsk->ack_state.rcv_mss = 1000;
    c.tp->rcv_wnd = 64000;
    struct skbuff *skb = segment(1, 10);
    KT_ASSERT_TRUE(t, skb != nullptr);
    TCP_SKB_CB(skb)->ip_dsfield = r.dsfield;
    tcp_ecn_check_ce_mark(c.sk, skb);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, c.tp->ecn_flags, (u8)(ECN_OK | r.after));
    KT_EXPECT_EQ(t, c.icsk->ack_state.ack_quick, r.quick);
    c.close();
  }
}

// The receiver RTT from echoed timestamps: a smoothed average.
void t_rcv_rtt_timestamps(struct ktest *t) {
  const struct {
    u32 delta_ms, len, rtt_before;
    bool same_echo;
    u32 want;
    u32 ts_offset = 0;  // the echo as the parser leaves it: offset already removed
  } rows[] = {
      {50, 1000, 0, false, 400000},       // first sample: 8 x 50 ms
      {100, 1000, 400000, false, 450000},  // rtt + sample - rtt / 8
      {0, 1000, 0, false, 8000},          // at least 1 ms
      {50, 100, 1234, false, 1234},        // too short a segment
      {50, 1000, 1234, true, 1234},        // the echo was used already
      {50, 1000, 0, false, 400000, 0x12345678},  // a connection with a timestamp offset
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.icsk->ack_state.rcv_mss = 536;
    c.tp->mstamp_us = 5000000ull * 1000;  // 5,000,000 ms
    c.tp->rcv_rtt_est.rtt_us = r.rtt_before;
    c.tp->ts_offset = r.ts_offset;
    c.tp->rx_opt.rcv_tsecr = 5000000u - r.delta_ms;
    c.tp->rcv_rtt_last_tsecr = r.same_echo ? c.tp->rx_opt.rcv_tsecr : 0;
    struct skbuff *skb = segment(1, r.len);
    KT_ASSERT_TRUE(t, skb != nullptr);
    tcp_rcv_rtt_measure_ts(c.sk, skb);
    kfree_skb(skb);
    KT_EXPECT_EQ(t, c.tp->rcv_rtt_est.rtt_us, r.want);
    KT_EXPECT_EQ(t, c.tp->rcv_rtt_last_tsecr, c.tp->rx_opt.rcv_tsecr);
    c.close();
  }
}

// The active reset and the window probe, byte for byte: the reset's
// sequence number is the acceptable one, the probe's an old one.
void t_reset_and_probe(struct ktest *t) {
  const struct {
    u32 snd_nxt, snd_wnd;
    u8 wscale_ok, rcv_wscale;
    u32 want_seq;
  } rows[] = {
      {1000, 65535, 0, 0, 1000},  // inside the window
      {2000, 500, 0, 0, 1500},    // past the window: its right edge
      {2000, 500, 1, 10, 2000},   // past it by less than the scaling can hide
      {4000, 500, 1, 10, 1500},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(0x01020304));
    c.tp->snd_nxt = c.tp->write_seq = r.snd_nxt;
    c.tp->snd_wnd = r.snd_wnd;
    c.tp->rx_opt.wscale_ok = r.wscale_ok;
    c.tp->rx_opt.rcv_wscale = r.rcv_wscale;
    unsigned long rst0 = inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTRSTS];
    tcp_send_active_reset(c.sk, GFP_KERNEL);
    KT_ASSERT_EQ(t, sent.n, 1);
    KT_EXPECT_EQ(t, inet_net_defaults(&init_net)->mib.tcp[TCP_MIB_OUTRSTS] - rst0, 1ul);
    const u8 want[14] = {0x10, 0x04, 0x13, 0xEC, (u8)(r.want_seq >> 24), (u8)(r.want_seq >> 16),
                         (u8)(r.want_seq >> 8), (u8)r.want_seq, 0x01, 0x02, 0x03, 0x04, 0x50, 0x14};
    KT_EXPECT_MEMEQ(t, sent.last, want, sizeof(want));  // ports, seq, ack, 20-byte header, ACK|RST
    KT_EXPECT_EQ(t, sent.last[18] | sent.last[19], 0);    // no urgent pointer
    KT_EXPECT_EQ(t, sent.last_len, 20u);
    c.close();
  }
  conn c;
  KT_ASSERT_TRUE(t, c.open(77));
  unsigned long probe0 = ext(TCPEXT_TCPWINPROBE);
  tcp_send_window_probe(c.sk);
  KT_ASSERT_EQ(t, sent.n, 1);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPWINPROBE) - probe0, 1ul);
  const u8 want[14] = {0x10, 0x04, 0x13, 0xEC, 0, 0, 0x03, 0xE7, 0, 0, 0, 77, 0x50, 0x10};  // seq snd_una - 1
  KT_EXPECT_MEMEQ(t, sent.last, want, sizeof(want));
  KT_EXPECT_EQ(t, c.tp->snd_wl1, 76u);
  tcp_set_state(c.sk, TCP_CLOSE_WAIT_STATE);
  tcp_send_window_probe(c.sk);  // only an established connection probes
  KT_EXPECT_EQ(t, sent.n, 1);
  c.close();
}

// A FIN with nothing queued gets a buffer of its own and leaves at once,
// even with a congestion window used up (the final FIN is never held back).
void t_fin_segment(struct ktest *t) {
  const u32 cwnds[] = {10, 0};
  for (u32 cwnd : cwnds) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(0x0a0b0c0d));
    c.tp->snd_cwnd = cwnd;
    tcp_send_fin(c.sk);
    KT_EXPECT_EQ(t, c.tp->write_seq, 1001u);
    KT_ASSERT_EQ(t, sent.n, 1);
    const u8 want[14] = {0x10, 0x04, 0x13, 0xEC, 0, 0, 0x03, 0xE8, 0x0a, 0x0b, 0x0c, 0x0d, 0x50, 0x11};
    KT_EXPECT_MEMEQ(t, sent.last, want, sizeof(want));  // seq 1000, ACK|FIN, no options
    KT_EXPECT_EQ(t, sent.last_len, 20u);
    KT_EXPECT_EQ(t, c.tp->snd_nxt, 1001u);
    KT_EXPECT_EQ(t, c.tp->packets_out, 1u);
    KT_EXPECT_TRUE(t, tcp_send_head(c.sk) == nullptr);
    c.close();
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_quickack_count),   KTEST_CASE(t_rcv_mss),      KTEST_CASE(t_ato),
    KTEST_CASE(t_decide_ack),       KTEST_CASE(t_compressed_acks), KTEST_CASE(t_delayed_ack_schedule),
    KTEST_CASE(t_delack_expiry),    KTEST_CASE(t_ack_sent),     KTEST_CASE(t_ecn_marks),
    KTEST_CASE(t_rcv_rtt_timestamps), KTEST_CASE(t_reset_and_probe),
    KTEST_CASE(t_fin_segment),
};

}  // namespace

KTEST_SUITE(tcp_acks, cases);
KTEST_TIMING(tcp_acks);
