// How long a connection retransmits before it gives up: the modelled time
// of backed-off timeouts, the write-timeout test against the millisecond
// clock, the orphan retry limit and the user timeout's clamps.  Then the
// timers themselves over a wire that loses every segment: the RTO and its
// back-off, giving up, cutting and collapsing on retransmission, the loss
// probe, zero-window and keepalive probes, FIN-WAIT-2's end and the work
// deferred while the user owns the socket.  Expiries are run by the test
// the way the timer softirq runs them.
#include "../tcp_input_internal.h"
#include "ipv4_fixture.h"
#include "tcp_peer_fixture.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "net/ipv6_sock.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"

namespace {

struct conn {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;
  struct connection_sock *icsk = nullptr;
  bool open(u8 state = TCP_ESTABLISHED) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    tcp_set_state(sk, state);
    return true;
  }
  void close() {
    if (!sock) return;
    tcp_set_state(sk, TCP_CLOSE);
    sock_release(sock);
    sock = nullptr;
  }
};

void t_model_timeout(struct ktest *t) {
  const struct {
    unsigned int boundary, rto_base, want;
  } rows[] = {
      {0, 20, 20},    {3, 20, 300},     {9, 20, 20460},   {10, 20, 32460},
      {15, 20, 92460},  // the default "tcp_retries2": 924.6 s
      {6, 100, 12700}, {7, 100, 24700},  // the default "tcp_syn_retries" from the initial timeout
  };
  for (const auto &r : rows) KT_EXPECT_EQ(t, tcp_model_timeout(r.boundary, r.rto_base), r.want);
}

void t_retransmits_timed_out(struct ktest *t) {
  const struct {
    u8 state, retransmits;
    unsigned int boundary, user_ms;
    u32 elapsed_ms;
    bool want;
  } rows[] = {
      {TCP_ESTABLISHED, 0, 15, 0, 2000000, false},  // nothing retransmitted yet
      {TCP_ESTABLISHED, 5, 15, 0, 924599, false},
      {TCP_ESTABLISHED, 5, 15, 0, 924600, true},
      {TCP_ESTABLISHED, 1, 3, 0, 2999, false},
      {TCP_ESTABLISHED, 1, 3, 0, 3000, true},
      {TCP_SYN_SENT_STATE, 2, 6, 0, 126999, false},  // from the initial 1 s timeout
      {TCP_SYN_SENT_STATE, 2, 6, 0, 127000, true},
      {TCP_ESTABLISHED, 2, 15, 5000, 4999, false},  // a user timeout replaces the model
      {TCP_ESTABLISHED, 2, 15, 5000, 5000, true},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(r.state));
    c.icsk->retransmits = r.retransmits;
    c.tp->mstamp_us = 7000000000ull;  // 7,000,000 ms: the stamp below wraps nowhere
    c.tp->retrans_stamp = 7000000u - r.elapsed_ms;
    KT_EXPECT_EQ(t, retransmits_timed_out(c.sk, r.boundary, r.user_ms), r.want);
    c.close();
  }
}

void t_orphan_retries(struct ktest *t) {
  const struct {
    int setting, soft_error;
    bool alive;
    int want;
  } rows[] = {
      {0, 0, true, 8}, {0, 0, false, 0}, {3, 0, true, 3}, {3, 0, false, 3}, {3, 113, false, 0}, {3, 113, true, 3},
  };
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved = tn->tcp_orphan_retries;
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    tn->tcp_orphan_retries = r.setting;
    c.sk->soft_error = r.soft_error;
    KT_EXPECT_EQ(t, tcp_orphan_retries(c.sk, r.alive), r.want);
    c.sk->soft_error = 0;
    c.close();
  }
  tn->tcp_orphan_retries = saved;
}

// TCP_USER_TIMEOUT shortens the next retransmit and probe intervals so the
// connection fails on time.
void t_user_timeout_clamps(struct ktest *t) {
  const struct {
    u32 user_ms, elapsed_ms, want;
  } rto_rows[] = {{0, 9000, 300}, {10000, 5000, 300}, {10000, 9000, 100}, {10000, 10000, 1}, {10000, 12000, 1}};
  for (const auto &r : rto_rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.icsk->rto = 300;
    c.icsk->user_timeout = r.user_ms;
    c.tp->mstamp_us = 7000000000ull;
    c.tp->retrans_stamp = 7000000u - r.elapsed_ms;
    KT_EXPECT_EQ(t, tcp_clamp_rto_to_user_timeout(c.sk), r.want);
    c.close();
  }
  const struct {
    u32 user_ms;
    bool probing;
    u32 elapsed;  // ticks since the first probe
    unsigned long when, want;
  } probe_rows[] = {
      {0, true, 50, 200, 200}, {1000, false, 50, 200, 200}, {1000, true, 50, 200, 50},
      {1000, true, 10, 40, 40}, {1000, true, 99, 200, 2},   {1000, true, 500, 200, 2},
  };
  for (const auto &r : probe_rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.icsk->user_timeout = r.user_ms;
    unsigned long got;
    for (;;) {
      unsigned long now = jiffies;
      c.icsk->probes_tstamp = r.probing ? (u32)(now - r.elapsed) : 0;
      got = tcp_clamp_probe0_to_user_timeout(c.sk, r.when);
      if (jiffies == now) break;
    }
    KT_EXPECT_EQ(t, got, r.want);
    c.close();
  }
}

// ---- the timers over a wire that loses everything ----

using ipv4_test::ip;
using tcp_peer::find_tw;
const __be32 LO = ip(127, 0, 0, 1);
constexpr u16 PEER_PORT = 5000;
constexpr u32 ISS = 1000;  // our first unacknowledged byte

unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }
unsigned long mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }

struct wire_seg {
  u32 seq, len;
  u8 flags;
};
struct {
  wire_seg log[64];
  unsigned int n;
  bool hold;  // keep what was sent below TCP: it is still in the host
  struct skbuff *held[8];
  unsigned int nheld;
} wire;

int lossy_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  const auto *th = (const struct tcp_header *)skb->data;
  if (wire.n < 64) wire.log[wire.n++] = {tcp_swab32(th->seq), skb->len - tcp_doff(th) * 4, th->flags};
  if (wire.hold && wire.nheld < 8) {
    wire.held[wire.nheld++] = skb;
    return 0;
  }
  kfree_skb(skb);
  return 0;
}
int lossy_rebuild(struct sock *sk) { return 0; }
struct conn_af_ops lossy_ops;

void release_held() {
  for (unsigned int i = 0; i < wire.nheld; i++) kfree_skb(wire.held[i]);
  wire.nheld = 0;
  wire.hold = false;
}

// An established connection 127.0.0.1:port <-> 127.0.0.1:5000 whose
// segments the wire logs and loses.
struct link {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;
  struct connection_sock *icsk = nullptr;
  bool open(u16 port = 0) {
    release_held();
    wire = {};
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    lossy_ops = ipv4_specific;
    lossy_ops.queue_xmit = lossy_xmit;
    lossy_ops.rebuild_header = lossy_rebuild;
    icsk->af_ops = &lossy_ops;
    inet_rcv_saddr(sk) = inet_sk(sk)->saddr = LO;
    inet_daddr(sk) = LO;
    inet_dport(sk) = tcp_swab16(PEER_PORT);
    if (inet_csk_get_port(sk, port)) return false;
    inet_sk(sk)->sport = tcp_swab16(inet_num(sk));
    tcp_set_state(sk, TCP_ESTABLISHED);
    inet_ehash_nolisten(sk, nullptr, nullptr);
    tp->rcv_nxt = tp->rcv_wup = tp->read_seq = 1;
    tp->rcv_wnd = tp->rcv_wnd_clamp = tp->rcv_ssthresh = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = tp->pushed_seq = tp->last_small_seq = ISS;
    tp->snd_wnd = tp->max_snd_wnd = 65535;
    tp->snd_wl1 = 1;
    tp->rx_opt.sack_ok = 0;
    tp->rx_opt.tstamp_ok = 0;
    tp->rx_opt.mss_clamp = 1000;
    tp->hdr_len = 20;
    tp->mss_cur = tp->adv_mss = 1000;
    tp->snd_cwnd = 10;
    tp->nonagle = NAGLE_OFF;
    icsk->ack_state.rcv_mss = 536;
    WRITE_ONCE(sk->send_buf, 1 << 20);
    WRITE_ONCE(sk->recv_buf, 1 << 20);
    tcp_fast_path_on(tp);
    tcp_mstamp_refresh(tp);
    tp->last_ack_rcvd_time = icsk->ack_state.lrcvtime = tcp_now_ticks();
    return true;
  }
  // Ticks until the retransmit timer's event.
  long rtx_left() const { return (long)(icsk->timeout - jiffies); }
  long keepalive_left() const { return (long)(sk->timer.expires - jiffies); }
  void close() {
    release_held();
    if (!sock) return;
    if (sk->common.state != TCP_CLOSE) tcp_set_state(sk, TCP_CLOSE);
    inet_csk_clear_xmit_timers(sk);
    sock_release(sock);
    sock = nullptr;
  }
  static u32 tcp_now_ticks() { return (u32)jiffies; }
};

int send_bytes(link &l, unsigned int len) {
  static u8 data[4000];
  struct sock_msg msg = {};
  msg.flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  struct kvec vec = {data, len};
  return kernel_sendmsg(l.sock, &msg, &vec, 1, len);
}

// A segment from the peer: an ACK of `ack` offering `window`.
void peer_ack(link &l, u32 ack, u16 window) {
  struct skbuff *skb = alloc_skb(128 + 20, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 128);
  auto *th = (struct tcp_header *)skb_put(skb, 20);
  memset(th, 0, 20);
  th->source = tcp_swab16(PEER_PORT);
  th->dest = inet_sk(l.sk)->sport;
  th->seq = tcp_swab32(l.tp->rcv_nxt);
  th->ack_seq = tcp_swab32(ack);
  th->doff_res = 5 << 4;
  th->flags = TCPHDR_ACK;
  th->window = tcp_swab16(window);
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = cb->end_seq = l.tp->rcv_nxt;
  cb->ack_seq = ack;
  cb->tcp_flags = TCPHDR_ACK;
  local_bh_disable();
  tcp_v4_do_rcv(l.sk, skb);
  local_bh_enable();
}

// Runs a pending timer's expiry now, as the timer softirq would; the run
// drops the reference the pending timer held.  False when none was pending.
bool fire(struct sock *sk, struct wheel_timer *timer) {
  local_bh_disable();
  bool armed = del_timer(timer);
  if (armed) {
    if (timer == &inet_csk(sk)->retransmit_timer) inet_csk(sk)->timeout = jiffies;
    timer->callback(timer);
  }
  local_bh_enable();
  return armed;
}
bool fire_rtx(link &l) { return fire(l.sk, &l.icsk->retransmit_timer); }
bool fire_keepalive(link &l) { return fire(l.sk, &l.sk->timer); }

bool near(long got, long want) { return got <= want && got + 3 >= want; }

// A lost segment goes again at each RTO, the timeout doubling up to 120 s;
// the ACK that finally comes ends the loss state.
void t_rto_backoff(struct ktest *t) {
  link l;
  KT_ASSERT_TRUE(t, l.open());
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_RETRANS);
  KT_EXPECT_TRUE(t, near(l.rtx_left(), TCP_TIMEOUT_INIT));
  const unsigned long timeouts = ext(TCPEXT_TCPTIMEOUTS), retrans = mib(TCP_MIB_RETRANSSEGS);
  const u32 rtos[] = {200, 400, 800, 1600, 3200, 6400, 12000, 12000};
  for (unsigned int i = 0; i < sizeof(rtos) / sizeof(rtos[0]); i++) {
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    if (wire.n != 1 || wire.log[0].seq != ISS || wire.log[0].len != 1000)
      KT_FAIL(t, "timeout %u: %u segments, seq %u", i + 1, wire.n, wire.log[0].seq);
    KT_EXPECT_EQ(t, l.icsk->rto, rtos[i]);
    KT_EXPECT_EQ(t, l.icsk->backoff, i + 1);
    KT_EXPECT_EQ(t, l.icsk->retransmits, i + 1);
    KT_EXPECT_TRUE(t, near(l.rtx_left(), rtos[i]));
  }
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPTIMEOUTS) - timeouts, 8ul);
  KT_EXPECT_EQ(t, mib(TCP_MIB_RETRANSSEGS) - retrans, 8ul);
  KT_EXPECT_EQ(t, l.icsk->ca_state, TCP_CA_LOSS);
  KT_EXPECT_EQ(t, l.tp->snd_cwnd, 1u);
  KT_EXPECT_TRUE(t, l.tp->retrans_stamp != 0);
  peer_ack(l, ISS + 1000, 65535);
  KT_EXPECT_EQ(t, l.tp->packets_out, 0u);
  KT_EXPECT_EQ(t, l.tp->lost_out + l.tp->retrans_out, 0u);
  KT_EXPECT_EQ(t, l.icsk->retransmits, 0);
  KT_EXPECT_EQ(t, l.icsk->pending_event, 0);
  // Without SACK the loss state holds until data beyond it is acknowledged.
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_RETRANS);
  peer_ack(l, ISS + 2000, 65535);
  KT_EXPECT_EQ(t, l.icsk->ca_state, TCP_CA_OPEN);
  l.close();
}

// Our SYN, sent and queued for retransmission as an active open leaves it.
bool send_syn(link &l, u8 flags) {
  struct skbuff *syn = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
  if (!syn) return false;
  skb_reserve(syn, MAX_TCP_HEADER);
  memset(syn->control_block, 0, sizeof(syn->control_block));
  TCP_SKB_CB(syn)->seq = l.tp->write_seq;
  TCP_SKB_CB(syn)->end_seq = ++l.tp->write_seq;
  TCP_SKB_CB(syn)->tcp_flags = flags;
  syn->ip_summed = CHECKSUM_PARTIAL;
  l.sk->queued_send += (int)syn->true_size;
  sk_mem_charge(l.sk, (int)syn->true_size);
  __skb_queue_tail(&l.sk->write_queue, syn);
  tcp_mstamp_refresh(l.tp);
  l.tp->retrans_stamp = tcp_ts_clock(l.tp);
  tcp_push_pending(l.sk, 1000, NAGLE_OFF);
  return l.tp->packets_out == 1;
}

// Data out when the peer shrank its window to nothing: each RTO resends
// the head without counting a back-off step or a timeout, until the peer
// has been silent for 120 s.
void t_rto_closed_window(struct ktest *t) {
  link l;
  KT_ASSERT_TRUE(t, l.open());
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  l.tp->snd_wnd = 0;
  const unsigned long timeouts = ext(TCPEXT_TCPTIMEOUTS);
  const u32 rtos[] = {200, 400, 800};
  for (u32 rto : rtos) {
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    KT_EXPECT_EQ(t, wire.n, 1u);
    KT_EXPECT_EQ(t, wire.log[0].len, 1000u);
    KT_EXPECT_EQ(t, l.icsk->rto, rto);
    KT_EXPECT_EQ(t, l.icsk->backoff, 0);
  }
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPTIMEOUTS), timeouts);
  KT_EXPECT_EQ(t, l.icsk->ca_state, TCP_CA_LOSS);
  l.tp->last_ack_rcvd_time = (u32)jiffies - TCP_RTO_MAX - 1;
  wire.n = 0;
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_EQ(t, l.sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, l.sk->pending_error, ETIMEDOUT);
  l.close();
}

// The write timeout: the modelled time of "tcp_retries2" back-offs, a user
// timeout in its place, and the SYN retries; giving up closes with 110.
void t_giving_up(struct ktest *t) {
  const struct {
    const char *name;
    u32 user_ms, elapsed_ms;
    bool dies;
    long left;  // the next timeout when it lives
  } rows[] = {
      {"short of 924.6 s", 0, 924400, false, 400},
      {"924.6 s of retransmitting", 0, 924600, true, 0},
      {"a user timeout clamps the next timeout", 5000, 4000, false, 100},
      {"the user timeout reached", 5000, 5000, true, 0},
  };
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    l.icsk->user_timeout = r.user_ms;
    KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
    KT_ASSERT_TRUE(t, fire_rtx(l));  // the first retransmission starts the clock
    tcp_mstamp_refresh(l.tp);
    l.tp->retrans_stamp = tcp_ts_clock(l.tp) - r.elapsed_ms;
    const unsigned long aborts = ext(TCPEXT_TCPABORTONTIMEOUT);
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    const bool dead = l.sk->common.state == TCP_CLOSE;
    if (dead != r.dies) KT_FAIL(t, "%s: state %u", r.name, l.sk->common.state);
    if (r.dies) {
      KT_EXPECT_EQ(t, l.sk->pending_error, ETIMEDOUT);
      KT_EXPECT_EQ(t, ext(TCPEXT_TCPABORTONTIMEOUT) - aborts, 1ul);
      KT_EXPECT_EQ(t, wire.n, 0u);
      KT_EXPECT_TRUE(t, tcp_rtx_and_write_queues_empty(l.sk));
      KT_EXPECT_FALSE(t, timer_pending(&l.icsk->retransmit_timer));
    } else {
      KT_EXPECT_EQ(t, wire.n, 1u);
      if (!near(l.rtx_left(), r.left)) KT_FAIL(t, "%s: next timeout in %ld", r.name, l.rtx_left());
    }
    l.close();
  }
  // TCP_SYNCNT 2: the connect fails when the third SYN times out.
  link l;
  KT_ASSERT_TRUE(t, l.open());
  tcp_set_state(l.sk, TCP_SYN_SENT_STATE);
  l.icsk->syn_retries = 2;
  KT_ASSERT_TRUE(t, send_syn(l, TCPHDR_SYN));
  const unsigned long syn_retrans = ext(TCPEXT_TCPSYNRETRANS);
  unsigned int fired = 0;
  while (l.sk->common.state != TCP_CLOSE && fired < 10 && fire_rtx(l)) fired++;
  KT_EXPECT_EQ(t, fired, 3u);
  KT_EXPECT_EQ(t, wire.n, 3u);  // the SYN and two retransmissions
  for (unsigned int i = 0; i < wire.n; i++) KT_EXPECT_EQ(t, wire.log[i].flags & TCPHDR_SYN, TCPHDR_SYN);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPSYNRETRANS) - syn_retrans, 2ul);
  KT_EXPECT_EQ(t, l.sk->pending_error, ETIMEDOUT);
  l.close();
}

// One buffer resent: cut to the MSS and the segment count asked, its
// acknowledged head trimmed, nothing beyond a shrunk window but the head,
// nothing while the last copy is still in the host.
void t_retransmit_cuts(struct ktest *t) {
  const struct {
    int segs;
    u32 len;
    unsigned int buffers;
  } cuts[] = {{1, 400, 2}, {2, 800, 2}, {3, 1000, 1}};
  for (const auto &c : cuts) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
    l.tp->mss_cur = 400;
    l.tp->rx_opt.mss_clamp = 400;
    wire.n = 0;
    KT_EXPECT_EQ(t, tcp_retransmit_segment(l.sk, tcp_rtx_queue_head(l.sk), c.segs), 0);
    KT_EXPECT_EQ(t, wire.n, 1u);
    KT_EXPECT_EQ(t, wire.log[0].len, c.len);
    unsigned int buffers = 0;
    for (struct skbuff *skb = tcp_rtx_queue_head(l.sk); skb; skb = tcp_skb_tree_next(skb)) buffers++;
    KT_EXPECT_EQ(t, buffers, c.buffers);
    KT_EXPECT_EQ(t, l.tp->packets_out, 3u);  // 1000 bytes are three 400-byte segments now
    KT_EXPECT_EQ(t, l.tp->retrans_out, (u32)tcp_skb_pcount(tcp_rtx_queue_head(l.sk)));
    KT_EXPECT_TRUE(t, TCP_SKB_CB(tcp_rtx_queue_head(l.sk))->sacked & SEG_RETRANS);
    l.close();
  }
  link l;
  KT_ASSERT_TRUE(t, l.open());
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  struct skbuff *head = tcp_rtx_queue_head(l.sk), *second = tcp_skb_tree_next(head);
  KT_ASSERT_TRUE(t, second != nullptr);
  // The peer shrank its window to nothing.
  l.tp->snd_wnd = 0;
  wire.n = 0;
  KT_EXPECT_EQ(t, tcp_retransmit_segment_now(l.sk, second, 1), -EAGAIN);
  KT_EXPECT_EQ(t, tcp_retransmit_segment_now(l.sk, head, 1), 0);
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, wire.log[0].len, 1000u);
  l.tp->snd_wnd = 65535;
  // Half of the head acknowledged meanwhile: only the rest goes.
  l.tp->snd_una = ISS + 500;
  wire.n = 0;
  KT_EXPECT_EQ(t, tcp_retransmit_segment_now(l.sk, head, 1), 0);
  KT_EXPECT_EQ(t, wire.log[0].seq, ISS + 500);
  KT_EXPECT_EQ(t, wire.log[0].len, 500u);
  l.tp->snd_una = ISS;
  l.close();
  // The last copy is still below TCP: not sent again, not a failure.
  KT_ASSERT_TRUE(t, l.open());
  wire.hold = true;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  const unsigned long busy = ext(TCPEXT_TCPSPURIOUSRTXHOSTQUEUES), fails = ext(TCPEXT_TCPRETRANSFAIL);
  wire.n = 0;
  KT_EXPECT_EQ(t, tcp_retransmit_segment(l.sk, tcp_rtx_queue_head(l.sk), 1), -EBUSY);
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPSPURIOUSRTXHOSTQUEUES) - busy, 1ul);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPRETRANSFAIL), fails);
  release_held();
  KT_EXPECT_EQ(t, tcp_retransmit_segment(l.sk, tcp_rtx_queue_head(l.sk), 1), 0);
  KT_EXPECT_EQ(t, wire.n, 1u);
  l.close();
}

// Three small lost segments go again as one, as far as one MSS of window
// reaches, never across a SACKed buffer, and not when the setting is off.
void t_collapse(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const struct {
    const char *name;
    int collapse;
    bool sacked_middle;
    u32 window;
    u32 len;
    unsigned int buffers;
  } rows[] = {
      {"merged into one segment", 1, false, 65535, 300, 1},
      {"setting off", 0, false, 65535, 100, 3},
      {"a SACKed buffer stops the merge", 1, true, 65535, 100, 3},
      {"as far as the window reaches", 1, false, 250, 200, 2},
  };
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, send_bytes(l, 100), 100);
    KT_EXPECT_EQ(t, wire.n, 3u);
    struct skbuff *middle = tcp_skb_tree_next(tcp_rtx_queue_head(l.sk));
    if (r.sacked_middle) {
      TCP_SKB_CB(middle)->sacked |= SEG_SACKED;
      l.tp->rx_opt.sack_ok = 1;
      l.tp->sacked_out = 1;
    }
    l.tp->snd_wnd = r.window;
    tn->tcp_retrans_collapse = r.collapse;
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    tn->tcp_retrans_collapse = 1;
    unsigned int buffers = 0;
    for (struct skbuff *skb = tcp_rtx_queue_head(l.sk); skb; skb = tcp_skb_tree_next(skb)) buffers++;
    if (wire.n != 1 || wire.log[0].len != r.len || buffers != r.buffers)
      KT_FAIL(t, "%s: %u segments, %u bytes, %u buffers", r.name, wire.n, wire.log[0].len, buffers);
    KT_EXPECT_EQ(t, TCP_SKB_CB(tcp_rtx_queue_head(l.sk))->end_seq, ISS + r.len);
    KT_EXPECT_EQ(t, l.tp->packets_out, buffers);
    l.close();
  }
}

// The tail-loss probe fires after two round trips (plus a delayed ACK's
// time for a single segment) and resends the last segment, or sends new
// data when there is some.
void t_loss_probe(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const struct {
    const char *name;
    int sack, early_retrans;
    u32 srtt_ms;
    int segments;
    u8 event;
    long left;
  } rows[] = {
      {"one segment: 2 srtt + 200 ms", 1, 3, 100, 1, TIMER_EVENT_LOSS_PROBE, 40},
      {"two segments: 2 srtt + 20 ms", 1, 3, 100, 2, TIMER_EVENT_LOSS_PROBE, 22},
      {"no RTT sample yet: 1 s", 1, 3, 0, 1, TIMER_EVENT_LOSS_PROBE, 100},
      {"never later than the RTO", 1, 3, 800, 1, TIMER_EVENT_LOSS_PROBE, 100},
      {"no SACK: the RTO", 0, 3, 100, 1, TIMER_EVENT_RETRANS, 100},
      {"\"tcp_early_retrans\" 2: the RTO", 1, 2, 100, 1, TIMER_EVENT_RETRANS, 100},
  };
  const int saved = tn->tcp_early_retrans;
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    l.tp->rx_opt.sack_ok = (u16)r.sack;
    l.tp->srtt_us = r.srtt_ms * 1000 << 3;
    tn->tcp_early_retrans = r.early_retrans;
    for (int i = 0; i < r.segments; i++) KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
    tn->tcp_early_retrans = saved;
    if (l.icsk->pending_event != r.event || !near(l.rtx_left(), r.left))
      KT_FAIL(t, "%s: event %u in %ld", r.name, l.icsk->pending_event, l.rtx_left());
    l.close();
  }
  // The probe: the last segment again, then the RTO counts from it.
  link l;
  KT_ASSERT_TRUE(t, l.open());
  l.tp->rx_opt.sack_ok = 1;
  l.tp->srtt_us = 100000 << 3;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  const unsigned long probes = ext(TCPEXT_TCPLOSSPROBES);
  wire.n = 0;
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, wire.log[0].seq, ISS + 1000);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPLOSSPROBES) - probes, 1ul);
  KT_EXPECT_EQ(t, l.tp->tlp_high_seq, ISS + 2000);
  KT_EXPECT_EQ(t, l.tp->tlp_retrans, 1);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_RETRANS);
  KT_EXPECT_TRUE(t, near(l.rtx_left(), (long)l.icsk->rto));
  // One probe per episode: the RTO that follows is a plain one.
  wire.n = 0;
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.log[0].seq, ISS);
  KT_EXPECT_EQ(t, l.tp->tlp_high_seq, 0u);
  l.close();
  // New data waiting behind a full window is the probe.
  KT_ASSERT_TRUE(t, l.open());
  l.tp->rx_opt.sack_ok = 1;
  l.tp->snd_cwnd = 1;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, send_bytes(l, 500), 500);
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.n, 2u);
  KT_EXPECT_EQ(t, wire.log[1].seq, ISS + 1000);
  KT_EXPECT_EQ(t, wire.log[1].len, 500u);
  KT_EXPECT_EQ(t, l.tp->tlp_retrans, 0);
  l.close();
}

// Zero-window probes back off 20, 40, 80 ... ticks up to 120 s; a peer
// that answers keeps the connection, one that stops answering loses it
// after "tcp_retries2" probes; a window that opens sends the data.
void t_zero_window_probes(struct ktest *t) {
  link l;
  KT_ASSERT_TRUE(t, l.open());
  l.icsk->rto = TCP_RTO_MIN;
  l.tp->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(l, 500), 500);
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_PROBE0);
  KT_EXPECT_TRUE(t, near(l.rtx_left(), TCP_RTO_MIN));
  const unsigned long winprobes = ext(TCPEXT_TCPWINPROBE);
  for (unsigned int i = 1; i <= 20; i++) {
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    KT_EXPECT_EQ(t, wire.n, 1u);
    KT_EXPECT_EQ(t, wire.log[0].seq, ISS - 1);
    KT_EXPECT_EQ(t, wire.log[0].len, 0u);
    const unsigned int backoff = i < 15 ? i : 15;
    KT_EXPECT_EQ(t, l.icsk->backoff, backoff);
    const long want = backoff >= 10 ? (long)TCP_RTO_MAX : (long)min(TCP_RTO_MIN << backoff, TCP_RTO_MAX);
    if (!near(l.rtx_left(), want)) KT_FAIL(t, "probe %u: next in %ld, wanted %ld", i, l.rtx_left(), want);
    peer_ack(l, ISS, 0);
    KT_EXPECT_EQ(t, l.icsk->probes_out, 0);
  }
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPWINPROBE) - winprobes, 20ul);
  KT_EXPECT_EQ(t, l.sk->common.state, TCP_ESTABLISHED);
  // No answer any more.
  wire.n = 0;
  unsigned int fired = 0;
  while (l.sk->common.state == TCP_ESTABLISHED && fired < 40 && fire_rtx(l)) fired++;
  KT_EXPECT_EQ(t, wire.n, 15u);
  KT_EXPECT_EQ(t, fired, 16u);
  KT_EXPECT_EQ(t, l.sk->pending_error, ETIMEDOUT);
  l.close();
  // A window too small for the waiting buffer: the probe is what fits.
  KT_ASSERT_TRUE(t, l.open());
  l.tp->snd_wnd = 300;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, wire.log[0].len, 300u);
  KT_EXPECT_TRUE(t, wire.log[0].flags & TCPHDR_PSH);
  KT_EXPECT_EQ(t, l.tp->snd_nxt, ISS + 300);
  KT_EXPECT_EQ(t, l.icsk->probes_out, 0);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_RETRANS);
  l.close();
  // The window opens: the data leaves and probing ends.
  KT_ASSERT_TRUE(t, l.open());
  l.tp->snd_wnd = 0;
  KT_EXPECT_EQ(t, send_bytes(l, 500), 500);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  wire.n = 0;
  peer_ack(l, ISS, 65535);
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, wire.log[0].len, 500u);
  KT_EXPECT_EQ(t, l.icsk->backoff, 0);
  KT_EXPECT_EQ(t, l.icsk->pending_event, TIMER_EVENT_RETRANS);
  l.close();
}

int set_keepalive(link &l, int on) {
  struct sockopt_value v;
  v.kernel = &on;
  v.is_kernel = true;
  constexpr int SO_KEEPALIVE_OPT = 9;
  return sock_setsockopt(l.sock, SOL_SOCKET, SO_KEEPALIVE_OPT, v, sizeof(on));
}

// Keepalive with 10 s idle, 5 s interval and 3 probes on an idle,
// unanswered connection: probes at 10, 15 and 20 s and a reset at 25 s.
void t_keepalive(struct ktest *t) {
  link l;
  KT_ASSERT_TRUE(t, l.open());
  l.tp->keepalive_time = 1000;
  l.tp->keepalive_intvl = 500;
  l.tp->keepalive_probes = 3;
  KT_EXPECT_EQ(t, set_keepalive(l, 1), 0);
  KT_EXPECT_TRUE(t, timer_pending(&l.sk->timer));
  KT_EXPECT_TRUE(t, near(l.keepalive_left(), 1000));
  // Heard from 4 s ago: wait the other 6 s.
  l.icsk->ack_state.lrcvtime = l.tp->last_ack_rcvd_time = (u32)jiffies - 400;
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_TRUE(t, near(l.keepalive_left(), 600));
  // Idle for 10 s.
  l.icsk->ack_state.lrcvtime = l.tp->last_ack_rcvd_time = (u32)jiffies - 1000;
  const unsigned long kprobes = ext(TCPEXT_TCPKEEPALIVE), aborts = ext(TCPEXT_TCPABORTONTIMEOUT);
  for (unsigned int i = 1; i <= 3; i++) {
    KT_ASSERT_TRUE(t, fire_keepalive(l));
    KT_EXPECT_EQ(t, wire.n, i);
    KT_EXPECT_EQ(t, wire.log[i - 1].seq, ISS - 1);
    KT_EXPECT_EQ(t, wire.log[i - 1].flags, TCPHDR_ACK);
    KT_EXPECT_EQ(t, l.icsk->probes_out, i);
    KT_EXPECT_TRUE(t, near(l.keepalive_left(), 500));
  }
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPKEEPALIVE) - kprobes, 3ul);
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  KT_EXPECT_EQ(t, wire.n, 4u);
  KT_EXPECT_TRUE(t, wire.log[3].flags & TCPHDR_RST);
  KT_EXPECT_EQ(t, l.sk->common.state, TCP_CLOSE);
  KT_EXPECT_EQ(t, l.sk->pending_error, ETIMEDOUT);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPABORTONTIMEOUT) - aborts, 1ul);
  l.close();
  // An answered probe starts the idle time again; data in flight needs no
  // probe; an owned socket is looked at again soon; off stops the timer.
  KT_ASSERT_TRUE(t, l.open());
  l.tp->keepalive_time = 1000;
  KT_EXPECT_EQ(t, set_keepalive(l, 1), 0);
  l.icsk->ack_state.lrcvtime = l.tp->last_ack_rcvd_time = (u32)jiffies - 1000;
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  KT_EXPECT_EQ(t, l.icsk->probes_out, 1);
  peer_ack(l, ISS, 65535);
  KT_EXPECT_EQ(t, l.icsk->probes_out, 0);
  wire.n = 0;
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_TRUE(t, near(l.keepalive_left(), 1000));
  KT_EXPECT_EQ(t, send_bytes(l, 100), 100);
  l.icsk->ack_state.lrcvtime = l.tp->last_ack_rcvd_time = (u32)jiffies - 5000;
  wire.n = 0;
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_TRUE(t, near(l.keepalive_left(), 1000));
  lock_sock(l.sk);
  KT_ASSERT_TRUE(t, fire_keepalive(l));
  release_sock(l.sk);
  KT_EXPECT_TRUE(t, near(l.keepalive_left(), 5));
  KT_EXPECT_EQ(t, set_keepalive(l, 0), 0);
  KT_EXPECT_FALSE(t, timer_pending(&l.sk->timer));
  l.close();
}

// The socket loses its user: its own reference is the connection's now.
struct sock *orphan(link &l) {
  struct sock *sk = l.sk;
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  sock_set_flag(sk, sk_flag::dead);
  tcp_orphan_count++;
  l.sock->sk = nullptr;
  sock_release(l.sock);
  l.sock = nullptr;
  return sk;
}

// An orphan in FIN-WAIT-2 on the keepalive timer: what is left of its
// deadline beyond 60 s is spent as a TIME-WAIT socket; none left, or no
// FIN-WAIT-2 wanted at all (TCP_LINGER2 < 0): a reset ends it.
void t_fin_wait2_timeout(struct ktest *t) {
  const struct {
    const char *name;
    s32 linger2;
    u32 rto;
    long tw_left;  // 0: reset
  } rows[] = {
      {"the default 60 s: nothing left", 0, 100, 0},
      {"120 s: 60 s as TIME-WAIT", 12000, 100, 6000},
      {"3.5 RTOs beyond 60 s: TIME-WAIT lasts 3.5 RTOs", 0, 3000, 10500},
      {"no FIN-WAIT-2 wanted", -1, 100, 0},
  };
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open(4110));
    tcp_set_state(l.sk, TCP_FIN_WAIT2);
    l.tp->fin_wait2_timeout = r.linger2;
    l.icsk->rto = r.rto;
    inet_csk_reset_keepalive_timer(l.sk, 100);
    struct sock *sk = orphan(l);
    const unsigned int orphans = tcp_orphan_count;
    KT_ASSERT_TRUE(t, fire(sk, &sk->timer));
    // sk is gone now.
    struct tcp_timewait_sock *tw = find_tw(4110);
    const bool reset = wire.n == 1 && (wire.log[0].flags & TCPHDR_RST);
    if (reset != !r.tw_left || !!tw != !!r.tw_left) KT_FAIL(t, "%s: reset %d, TIME-WAIT %d", r.name, reset, !!tw);
    KT_EXPECT_EQ(t, tcp_orphan_count, orphans - 1);
    if (tw) {
      KT_EXPECT_EQ(t, tw->tw_substate, TCP_FIN_WAIT2);
      if (!near((long)(tw->tw_timer.expires - jiffies), r.tw_left)) KT_FAIL(t, "%s: TIME-WAIT for %ld", r.name, (long)(tw->tw_timer.expires - jiffies));
      inet_twsk_deschedule_put(tw);
    }
  }
}

// A simultaneous open answers with our own SYN turned SYN-ACK: CWR goes,
// ECE stays only when ECN was agreed; a SYN's data shared with a copy still
// in the host is changed in a private copy.  A SYN sent again drops its
// ECN request when "tcp_ecn_fallback" is on.
void t_syn_segments(struct ktest *t) {
  const u8 SYN_ECN = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
  const struct {
    const char *name;
    u8 syn_flags;
    bool ecn_ok, in_host;
    u8 want;
  } rows[] = {
      {"plain", TCPHDR_SYN, false, false, TCPHDR_SYN | TCPHDR_ACK},
      {"ECN asked, not agreed", SYN_ECN, false, false, TCPHDR_SYN | TCPHDR_ACK},
      {"ECN agreed", SYN_ECN, true, false, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE},
      {"the SYN still in the host", TCPHDR_SYN, false, true, TCPHDR_SYN | TCPHDR_ACK},
  };
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    tcp_set_state(l.sk, TCP_SYN_RECV_STATE);
    wire.hold = r.in_host;
    KT_ASSERT_TRUE(t, send_syn(l, r.syn_flags));
    wire.hold = false;
    l.tp->ecn_flags = r.ecn_ok ? ECN_OK : 0;
    struct skbuff *syn = tcp_rtx_queue_head(l.sk);
    wire.n = 0;
    KT_EXPECT_EQ(t, tcp_send_synack(l.sk), 0);
    if (wire.n != 1 || wire.log[0].flags != r.want) KT_FAIL(t, "%s: flags %#x", r.name, wire.log[0].flags);
    KT_EXPECT_EQ(t, tcp_rtx_queue_head(l.sk) != syn, r.in_host);
    KT_EXPECT_TRUE(t, tcp_skb_tree_next(tcp_rtx_queue_head(l.sk)) == nullptr);
    KT_EXPECT_EQ(t, l.tp->packets_out, 1u);
    l.close();
  }
  // Nothing but data at the head: the queue is not what a SYN-ACK needs.
  link l;
  KT_ASSERT_TRUE(t, l.open());
  KT_EXPECT_EQ(t, tcp_send_synack(l.sk), -EFAULT);
  KT_EXPECT_EQ(t, send_bytes(l, 100), 100);
  KT_EXPECT_EQ(t, tcp_send_synack(l.sk), -EFAULT);
  l.close();
  const struct {
    int fallback;
    u8 want;
  } resent[] = {{1, TCPHDR_SYN}, {0, SYN_ECN}};
  struct tcp_net_settings *tn = tcp_net(&init_net);
  for (const auto &r : resent) {
    KT_ASSERT_TRUE(t, l.open());
    tcp_set_state(l.sk, TCP_SYN_SENT_STATE);
    KT_ASSERT_TRUE(t, send_syn(l, SYN_ECN));
    KT_EXPECT_EQ(t, wire.log[0].flags, SYN_ECN);
    tn->tcp_ecn_fallback = r.fallback;
    KT_ASSERT_TRUE(t, fire_rtx(l));
    tn->tcp_ecn_fallback = 1;
    KT_EXPECT_EQ(t, wire.n, 2u);
    KT_EXPECT_EQ(t, wire.log[1].flags, r.want);
    l.close();
  }
  // ECN agreed and an algorithm that needs it: the data is ECN-capable,
  // in the IPv4 TOS and, on a socket with IPv6 state, its traffic class.
  static struct tcp_congestion_ops ecn_ca;
  static struct ipv6_sock_info np;
  ecn_ca = tcp_reno;
  ecn_ca.flags = TCP_CONG_NEEDS_ECN;
  np = {};
  KT_ASSERT_TRUE(t, l.open());
  tcp_set_state(l.sk, TCP_SYN_RECV_STATE);
  KT_ASSERT_TRUE(t, send_syn(l, SYN_ECN));
  l.tp->ecn_flags = ECN_OK;
  const void *saved_ca = l.icsk->ca_ops;
  l.icsk->ca_ops = &ecn_ca;
  inet_sk(l.sk)->pinet6 = &np;
  inet_sk(l.sk)->tos = 0;
  KT_EXPECT_EQ(t, tcp_send_synack(l.sk), 0);
  KT_EXPECT_EQ(t, inet_sk(l.sk)->tos & 3, 2);
  KT_EXPECT_EQ(t, np.tx_tclass & 3, 2);
  inet_sk(l.sk)->pinet6 = nullptr;
  l.icsk->ca_ops = saved_ca;
  l.close();
}

// Orphans give up sooner (8 retries while the peer lives) and at once,
// with a reset, when orphans or TCP memory are over their limits.
void t_orphans(struct ktest *t) {
  const struct {
    const char *name;
    bool too_many;
    u32 elapsed_ms;  // since the first retransmission
    bool dies, reset;
    unsigned int counter;
  } rows[] = {
      {"alive, short of 8 retries", false, 102000, false, false, 0},
      {"8 retries: 102.2 s", false, 102200, true, false, TCPEXT_TCPABORTONTIMEOUT},
      {"too many orphans", true, 0, true, true, TCPEXT_TCPABORTONMEMORY},
  };
  const int saved = sysctl_tcp_max_orphans;
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
    KT_ASSERT_TRUE(t, fire_rtx(l));
    struct sock *sk = orphan(l);
    tcp_mstamp_refresh(l.tp);
    l.tp->retrans_stamp = tcp_ts_clock(l.tp) - r.elapsed_ms;
    if (r.too_many) {
      sysctl_tcp_max_orphans = 0;
      // The orphan check reads a count refreshed every 10 ticks: let it see this orphan.
      msleep(250);
    }
    const unsigned long before = r.counter ? ext(r.counter) : 0;
    const unsigned int orphans = tcp_orphan_count;
    wire.n = 0;
    KT_ASSERT_TRUE(t, fire(sk, &inet_csk(sk)->retransmit_timer));
    sysctl_tcp_max_orphans = saved;
    const bool reset = wire.n == 1 && (wire.log[0].flags & TCPHDR_RST);
    const bool dead = tcp_orphan_count == orphans - 1;
    if (dead != r.dies || reset != r.reset) KT_FAIL(t, "%s: dead %d reset %d, %u sent", r.name, dead, reset, wire.n);
    if (r.counter) KT_EXPECT_EQ(t, ext(r.counter) - before, 1ul);
    if (!dead) {
      KT_EXPECT_EQ(t, wire.n, 1u);
      local_bh_disable();
      tcp_done(sk);
      local_bh_enable();
    }
  }
}

// What each RTO changes besides the timeout: a thin stream with linear
// timeouts keeps its base RTO six times; a flow hash is chosen anew;
// "tcp_mtu_probing" starts black-hole probing, then halves the search floor.
void t_timeout_side_effects(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  link l;
  KT_ASSERT_TRUE(t, l.open());
  l.tp->thin_linear_timeouts = 1;
  l.tp->snd_ssthresh = 10;
  l.tp->srtt_us = 50000 << 3;
  l.tp->rttvar_us = 50000;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  const u32 rtos[] = {10, 10, 10, 10, 10, 10, 20, 40};
  for (unsigned int i = 0; i < sizeof(rtos) / sizeof(rtos[0]); i++) {
    KT_ASSERT_TRUE(t, fire_rtx(l));
    KT_EXPECT_EQ(t, l.icsk->rto, rtos[i]);
    KT_EXPECT_EQ(t, l.icsk->backoff, i < 6 ? 0 : i - 5);
  }
  l.close();
  KT_ASSERT_TRUE(t, l.open());
  l.sk->tx_hash = 1234;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  const unsigned long rehash = ext(TCPEXT_TCPTIMEOUTREHASH);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_TRUE(t, l.sk->tx_hash != 1234 && l.sk->tx_hash != 0);
  KT_EXPECT_EQ(t, l.tp->timeout_rehash, 1);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPTIMEOUTREHASH) - rehash, 1ul);
  l.close();
  KT_ASSERT_TRUE(t, l.open());
  tn->tcp_mtu_probing = 1;
  l.icsk->pmtu_cookie = 1500;
  l.icsk->mtu_probe.enabled = 0;
  l.icsk->mtu_probe.search_low = 1064;
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, l.icsk->mtu_probe.enabled, 0);  // short of "tcp_retries1"'s 3 s
  tcp_mstamp_refresh(l.tp);
  l.tp->retrans_stamp = tcp_ts_clock(l.tp) - 3000;
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, l.icsk->mtu_probe.enabled, 1);
  KT_EXPECT_EQ(t, l.icsk->mtu_probe.search_low, 1064);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, l.icsk->mtu_probe.search_low, 540);  // a 1000-byte MSS halved, as an MTU
  tn->tcp_mtu_probing = 0;
  l.close();
}

// The walk over lost segments: only those marked lost, whole, within cwnd,
// counted by the state; resending the head re-arms the RTO.  The socket's
// offload limits are still unset (no route yet).
void t_retransmit_lost(struct ktest *t) {
  const struct {
    const char *name;
    u8 lost;  // bit i: the i-th of four buffers
    u32 cwnd;
    u8 state;
    unsigned int sent;
    u32 first_seq;
    unsigned int counter;
  } rows[] = {
      {"two lost, room for both", 0xa, 10, TCP_CA_LOSS, 2, ISS + 1000, TCPEXT_TCPSLOWSTARTRETRANS},
      {"room for one", 0xa, 3, TCP_CA_LOSS, 1, ISS + 1000, TCPEXT_TCPSLOWSTARTRETRANS},
      {"outside Loss: fast retransmits", 0x2, 10, TCP_CA_DISORDER, 1, ISS + 1000, TCPEXT_TCPFASTRETRANS},
      {"the head: the RTO starts again", 0x1, 10, TCP_CA_LOSS, 1, ISS, TCPEXT_TCPSLOWSTARTRETRANS},
  };
  for (const auto &r : rows) {
    link l;
    KT_ASSERT_TRUE(t, l.open());
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
    int i = 0;
    for (struct skbuff *skb = tcp_rtx_queue_head(l.sk); skb; skb = tcp_skb_tree_next(skb), i++) {
      if (!(r.lost & (1 << i))) continue;
      TCP_SKB_CB(skb)->sacked |= SEG_LOST;
      l.tp->lost_out++;
    }
    l.icsk->ca_state = r.state;
    l.tp->snd_cwnd = r.cwnd;
    // The RTO was armed a while ago.
    inet_csk_reset_xmit_timer(l.sk, ICSK_TIME_RETRANS, 30, TCP_RTO_MAX);
    const unsigned long before = ext(r.counter);
    wire.n = 0;
    tcp_retransmit_lost(l.sk);
    if (wire.n != r.sent || wire.log[0].seq != r.first_seq)
      KT_FAIL(t, "%s: %u sent, first %u", r.name, wire.n, wire.log[0].seq);
    for (unsigned int k = 0; k < wire.n; k++) KT_EXPECT_EQ(t, wire.log[k].len, 1000u);
    KT_EXPECT_EQ(t, l.tp->packets_out, 4u);
    KT_EXPECT_EQ(t, ext(r.counter) - before, (unsigned long)r.sent);
    KT_EXPECT_EQ(t, l.tp->retrans_out, r.sent);
    KT_EXPECT_TRUE(t, near(l.rtx_left(), r.first_seq == ISS ? (long)l.icsk->rto : 30));
    l.icsk->ca_state = TCP_CA_OPEN;
    l.close();
  }
}

// Expiries that find the socket owned leave their work to its release.
void t_deferred_while_owned(struct ktest *t) {
  link l;
  KT_ASSERT_TRUE(t, l.open());
  KT_EXPECT_EQ(t, send_bytes(l, 1000), 1000);
  wire.n = 0;
  const unsigned int refs = refcount_read(&l.sk->common.refcnt);
  lock_sock(l.sk);
  KT_ASSERT_TRUE(t, fire_rtx(l));
  KT_EXPECT_EQ(t, wire.n, 0u);
  KT_EXPECT_TRUE(t, l.tp->tsq_flags & WRITE_TIMER_DEFERRED);
  KT_EXPECT_EQ(t, refcount_read(&l.sk->common.refcnt), refs);  // the bit holds the timer's reference
  release_sock(l.sk);
  KT_EXPECT_EQ(t, wire.n, 1u);
  KT_EXPECT_EQ(t, wire.log[0].seq, ISS);
  KT_EXPECT_FALSE(t, l.tp->tsq_flags & WRITE_TIMER_DEFERRED);
  KT_EXPECT_EQ(t, l.icsk->retransmits, 1);
  KT_EXPECT_EQ(t, refcount_read(&l.sk->common.refcnt), refs);  // the re-armed timer's
  l.close();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_model_timeout),
    KTEST_CASE(t_retransmits_timed_out),
    KTEST_CASE(t_orphan_retries),
    KTEST_CASE(t_user_timeout_clamps),
    KTEST_CASE(t_rto_backoff),
    KTEST_CASE(t_rto_closed_window),
    KTEST_CASE(t_giving_up),
    KTEST_CASE(t_retransmit_cuts),
    KTEST_CASE(t_collapse),
    KTEST_CASE(t_loss_probe),
    KTEST_CASE(t_zero_window_probes),
    KTEST_CASE(t_keepalive),
    KTEST_CASE(t_fin_wait2_timeout),
    KTEST_CASE(t_deferred_while_owned),
    KTEST_CASE(t_syn_segments),
    KTEST_CASE(t_orphans),
    KTEST_CASE(t_timeout_side_effects),
    KTEST_CASE(t_retransmit_lost),
};

}  // namespace

KTEST_SUITE(tcp_timers, cases);
// The cases fire the timers themselves and wait a quarter second for the
// orphan count: on the counted clock a starved guest's clock cannot jump
// past a retransmission timer meanwhile and fire it first.
KTEST_TIMING(tcp_timers);
