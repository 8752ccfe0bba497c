// TCP receive processing, driven by segment scripts from the peer's side
// against an established socket whose replies are captured: out-of-order
// queueing with its SACK and D-SACK blocks, the zero window, RST and SYN
// checks, PAWS, header prediction, FIN and urgent data; and the option
// parser, the ACK acceptance rules, the RTT estimator and the window clamp.
#include "ipv4_fixture.h"
#include "../af_inet_internal.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net/tcp_recovery.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/timer.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/err.h"
#include "nolvo/memcontrol.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uio.h"

namespace {

unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }
unsigned long mib(unsigned int field) { return inet_net_defaults(&init_net)->mib.tcp[field]; }

// What the socket sent: the last few headers.
struct reply {
  u32 seq, ack;
  u8 flags;
  u16 window;
  u8 opts[40];
  unsigned int opt_len;
};
struct {
  reply r[8];
  int n;
} sent;

// When set, what a socket sends is delivered to this one instead.
struct sock *forward_to;

void deliver(struct sock *to, struct skbuff *skb) {
  const auto *th = (const struct tcp_header *)skb->data;
  skb_reset_transport_header(skb);
  skb_orphan(skb);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = tcp_swab32(th->seq);
  cb->end_seq = cb->seq + skb->len - tcp_doff(th) * 4 + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN);
  cb->ack_seq = tcp_swab32(th->ack_seq);
  cb->tcp_flags = th->flags;
  tcp_v4_do_rcv(to, skb);
}

int capture_xmit(struct sock *sk, struct skbuff *skb, void *fl) {
  // A connection an earlier case closed sends its FIN again on its own timer, at a moment a busy
  // host's clock chooses: not the case's connection, nor its segment.
  if (sock_flag(sk, sk_flag::dead)) {
    kfree_skb(skb);
    return 0;
  }
  const auto *th = (const struct tcp_header *)skb->data;
  if (sent.n < 8) {
    reply &r = sent.r[sent.n];
    r.seq = tcp_swab32(th->seq);
    r.ack = tcp_swab32(th->ack_seq);
    r.flags = th->flags;
    r.window = tcp_swab16(th->window);
    r.opt_len = tcp_doff(th) * 4 - 20;
    memcpy(r.opts, th + 1, r.opt_len);
  }
  sent.n++;
  if (forward_to && forward_to != sk)
    deliver(forward_to, skb);
  else
    kfree_skb(skb);
  return 0;
}
struct conn_af_ops capture_ops;

// The SACK blocks of a reply's options, in order; returns their number.
int reply_sacks(const reply &r, u32 (*blocks)[2]) {
  for (unsigned int i = 0; i + 1 < r.opt_len;) {
    u8 kind = r.opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    u8 len = r.opts[i + 1];
    if (kind == 5) {
      int n = (len - 2) / 8;
      for (int b = 0; b < n; b++) {
        const u8 *p = r.opts + i + 2 + 8 * b;
        blocks[b][0] = (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
        blocks[b][1] = (u32)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
      }
      return n;
    }
    i += len ? len : 1;
  }
  return 0;
}

// An established connection: we have received up to `rcv_nxt` and sent up to 1000.
struct conn {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;

  bool open(u32 rcv_nxt = 1, u8 state = TCP_ESTABLISHED) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    capture_ops = ipv4_specific;
    capture_ops.queue_xmit = capture_xmit;
    inet_csk(sk)->af_ops = &capture_ops;
    // A port of its own, as a connection holds one (TIME-WAIT keeps it).
    if (inet_csk_get_port(sk, 0)) return false;
    inet_sk(sk)->sport = tcp_swab16(inet_num(sk));
    inet_dport(sk) = tcp_swab16(5000);
    tcp_set_state(sk, state);
    tp->rcv_nxt = tp->rcv_wup = tp->read_seq = rcv_nxt;
    tp->rcv_wnd = 65535;
    tp->rcv_wnd_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = 1000;
    tp->snd_wnd = tp->max_snd_wnd = 65535;
    tp->snd_wl1 = rcv_nxt;
    tp->rx_opt.sack_ok = 1;
    tp->rx_opt.tstamp_ok = 0;
    tp->hdr_len = 20;
    tp->mss_cur = tp->adv_mss = 1460;
    inet_csk(sk)->ack_state.rcv_mss = 536;
    WRITE_ONCE(sk->recv_buf, 1 << 20);
    tcp_fast_path_on(tp);
    sent.n = 0;
    return true;
  }
  void close() {
    if (sock) sock_release(sock);
    sock = nullptr;
  }
};

struct seg {
  u32 seq;
  unsigned int len = 0;
  u8 flags = TCPHDR_ACK;
  u32 ack = 1000;
  u16 window = 65535;
  u16 urg_ptr = 0;
  const u8 *opts = nullptr;
  unsigned int opt_len = 0;
};

// The byte the peer sends at sequence number `seq`: no short period, so
// misplaced data shows.
u8 pattern(u32 seq) { return (u8)(seq * 7 + (seq >> 8) + (seq >> 16)); }

struct skbuff *build(const seg &s) {
  unsigned int hlen = 20 + s.opt_len;
  struct skbuff *skb = alloc_skb(128 + hlen + s.len, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 128);
  auto *th = (struct tcp_header *)skb_put(skb, hlen);
  memset(th, 0, 20);
  th->source = tcp_swab16(5000);
  th->dest = tcp_swab16(4000);
  th->seq = tcp_swab32(s.seq);
  th->ack_seq = tcp_swab32(s.ack);
  th->doff_res = (u8)((hlen / 4) << 4);
  th->flags = s.flags;
  th->window = tcp_swab16(s.window);
  th->urg_ptr = tcp_swab16(s.urg_ptr);
  if (s.opt_len) memcpy(th + 1, s.opts, s.opt_len);
  u8 *data = (u8 *)skb_put(skb, s.len);
  for (unsigned int i = 0; i < s.len; i++) data[i] = pattern(s.seq + i);
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->seq = s.seq;
  cb->end_seq = s.seq + s.len + !!(s.flags & TCPHDR_SYN) + !!(s.flags & TCPHDR_FIN);
  cb->ack_seq = s.ack;
  cb->tcp_flags = s.flags;
  return skb;
}

void feed(conn &c, const seg &s) {
  struct skbuff *skb = build(s);
  if (!skb) return;
  local_bh_disable();
  tcp_v4_do_rcv(c.sk, skb);
  local_bh_enable();
}

// The receive queue holds exactly the peer's bytes from read_seq on, `len` of them.
bool stream_intact(const conn &c, u32 len) {
  u32 at = c.tp->read_seq;
  for (struct skbuff *skb = c.sk->receive_queue.next; skb != (struct skbuff *)&c.sk->receive_queue;
       skb = skb->next) {
    const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (after(cb->seq, at)) return false;  // a hole
    for (u32 off = at - cb->seq; off < skb->len; off++, at++) {
      u8 b;
      if (skb_copy_bits(skb, (int)off, &b, 1) || b != pattern(at)) return false;
    }
  }
  return at == c.tp->read_seq + len && at == c.tp->rcv_nxt;
}

unsigned int ooo_buffers(const struct tcp_sock *tp) {
  unsigned int n = 0;
  for (struct rb_tree_node *p = rb_first(&tp->ooo_queue); p; p = rb_next(p)) n++;
  return n;
}

// [3,5) and [5,7) merge into one buffer and one block; [1,3) then fills the
// hole, empties the tree and the blocks, and is acknowledged at once.
void t_ooo_merge_and_fill(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  feed(c, {.seq = 3, .len = 2});
  feed(c, {.seq = 5, .len = 2});
  KT_EXPECT_EQ(t, ooo_buffers(c.tp), 1u);
  KT_EXPECT_EQ(t, c.tp->rx_opt.num_sacks, 1);
  KT_EXPECT_EQ(t, c.tp->sack_blocks[0].start_seq, 3u);
  KT_EXPECT_EQ(t, c.tp->sack_blocks[0].end_seq, 7u);
  KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1u);
  KT_EXPECT_EQ(t, c.tp->pred_word, 0u);  // out-of-order data stops header prediction
  // The second duplicate ACK carries the merged block.
  KT_ASSERT_EQ(t, sent.n, 2);
  u32 blocks[4][2];
  KT_ASSERT_EQ(t, reply_sacks(sent.r[1], blocks), 1);
  KT_EXPECT_EQ(t, blocks[0][0], 3u);
  KT_EXPECT_EQ(t, blocks[0][1], 7u);
  KT_EXPECT_EQ(t, sent.r[1].ack, 1u);
  sent.n = 0;
  feed(c, {.seq = 1, .len = 2});
  KT_EXPECT_EQ(t, c.tp->rcv_nxt, 7u);
  KT_EXPECT_EQ(t, ooo_buffers(c.tp), 0u);
  KT_EXPECT_EQ(t, c.tp->rx_opt.num_sacks, 0);
  KT_EXPECT_EQ(t, c.sk->receive_queue.qlen > 0, true);
  KT_ASSERT_EQ(t, sent.n, 1);
  KT_EXPECT_EQ(t, sent.r[0].ack, 7u);
  KT_EXPECT_EQ(t, reply_sacks(sent.r[0], blocks), 0);
  KT_EXPECT_TRUE(t, stream_intact(c, 6));
  c.close();
}

// Disjoint ranges: the newest block goes first and a fifth forgets the oldest;
// a range inside a queued one is dropped with a D-SACK; one that bridges two
// blocks merges them.
void t_sack_blocks(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  // Every ACK leaves at once: none is held back by ACK compression.
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int comp0 = tn->tcp_comp_sack_nr;
  tn->tcp_comp_sack_nr = 0;
  for (u32 s = 10; s <= 50; s += 10) feed(c, {.seq = s, .len = 2});
  KT_EXPECT_EQ(t, c.tp->rx_opt.num_sacks, 4);
  const u32 want[4] = {50, 40, 30, 20};
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, c.tp->sack_blocks[i].start_seq, want[i]);
  KT_EXPECT_EQ(t, ooo_buffers(c.tp), 5u);  // the data itself is kept
  unsigned long merge0 = ext(TCPEXT_TCPOFOMERGE);
  sent.n = 0;
  feed(c, {.seq = 40, .len = 1});
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPOFOMERGE) - merge0, 1ul);
  KT_ASSERT_EQ(t, sent.n, 1);
  u32 blocks[4][2];
  int n = reply_sacks(sent.r[0], blocks);
  KT_ASSERT_GE(t, n, 2);
  KT_EXPECT_EQ(t, blocks[0][0], 40u);  // the D-SACK comes first
  KT_EXPECT_EQ(t, blocks[0][1], 41u);
  KT_EXPECT_EQ(t, blocks[1][0], 40u);  // then the block it repeats, now the newest
  // [22,30) joins [20,22) and [30,32) into one block at the front.
  feed(c, {.seq = 22, .len = 8});
  KT_EXPECT_EQ(t, c.tp->sack_blocks[0].start_seq, 20u);
  KT_EXPECT_EQ(t, c.tp->sack_blocks[0].end_seq, 32u);
  KT_EXPECT_EQ(t, c.tp->rx_opt.num_sacks, 3);
  tn->tcp_comp_sack_nr = comp0;
  c.close();
}

// Old and partly old data: counted, D-SACKed and answered at once; the new
// part of a straddling segment is kept.
void t_old_data(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(10));
  unsigned long lost0 = ext(TCPEXT_DELAYEDACKLOST);
  feed(c, {.seq = 5, .len = 3});
  KT_EXPECT_EQ(t, ext(TCPEXT_DELAYEDACKLOST) - lost0, 1ul);
  KT_ASSERT_EQ(t, sent.n, 1);
  u32 blocks[4][2];
  KT_ASSERT_EQ(t, reply_sacks(sent.r[0], blocks), 1);
  KT_EXPECT_EQ(t, blocks[0][0], 5u);
  KT_EXPECT_EQ(t, blocks[0][1], 8u);
  KT_EXPECT_EQ(t, c.tp->rx_opt.dsack, 0);  // sent once
  sent.n = 0;
  feed(c, {.seq = 9, .len = 4});
  KT_EXPECT_EQ(t, c.tp->rcv_nxt, 13u);
  KT_ASSERT_EQ(t, sent.n, 1);
  KT_ASSERT_EQ(t, reply_sacks(sent.r[0], blocks), 1);
  KT_EXPECT_EQ(t, blocks[0][0], 9u);  // one byte was a duplicate
  KT_EXPECT_EQ(t, blocks[0][1], 10u);
  c.close();
}

// A zero window at rcv_nxt drops data and a lone FIN alike, with a quick ACK.
void t_zero_window(struct ktest *t) {
  const struct {
    unsigned int len;
    u8 flags;
  } cases[] = {{100, TCPHDR_ACK}, {0, TCPHDR_ACK | TCPHDR_FIN}};
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.tp->rcv_wnd = 0;
    c.tp->pred_word = 0;
    unsigned long drop0 = ext(TCPEXT_TCPZEROWINDOWDROP);
    feed(c, {.seq = 1, .len = cs.len, .flags = cs.flags});
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPZEROWINDOWDROP) - drop0, 1ul);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1u);
    KT_EXPECT_EQ(t, c.sk->common.state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, c.sk->receive_queue.qlen, 0u);
    KT_EXPECT_EQ(t, sent.n, 1);
    KT_EXPECT_EQ(t, inet_csk(c.sk)->ack_state.ack_quick, 1);  // a closed window allows two quick ACKs, one is used
    c.close();
  }
}

// RST and SYN against blind attacks: only an exact RST resets; one in the
// window draws a challenge ACK; one just below is ignored except after our FIN.
void t_rst_and_syn(struct ktest *t) {
  const struct {
    u8 state;
    u32 seq;
    u8 flags;
    bool reset;
    int challenges;
    unsigned long syn_challenges, inerrs;
  } cases[] = {
      {TCP_ESTABLISHED, 100, TCPHDR_RST, true, 0, 0, 0},
      {TCP_ESTABLISHED, 101, TCPHDR_RST, false, 1, 0, 0},
      {TCP_ESTABLISHED, 99, TCPHDR_RST, false, 0, 0, 0},
      {TCP_CLOSING, 99, TCPHDR_RST, true, 0, 0, 0},
      {TCP_ESTABLISHED, 100, TCPHDR_SYN, false, 1, 1, 1},
      {TCP_ESTABLISHED, 100, TCPHDR_SYN | TCPHDR_ACK, false, 1, 1, 1},
      {TCP_CLOSE_WAIT_STATE, 150, TCPHDR_SYN, false, 1, 1, 0},
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(100, cs.state));
    unsigned long ch0 = ext(TCPEXT_TCPCHALLENGEACK), syn0 = ext(TCPEXT_TCPSYNCHALLENGE),
                  err0 = mib(TCP_MIB_INERRS);
    feed(c, {.seq = cs.seq, .flags = cs.flags});
    KT_EXPECT_EQ(t, c.sk->common.state == TCP_CLOSE, cs.reset);
    if (cs.reset) KT_EXPECT_EQ(t, c.sk->pending_error, ECONNRESET);
    KT_EXPECT_EQ(t, (int)(ext(TCPEXT_TCPCHALLENGEACK) - ch0), cs.challenges);
    KT_EXPECT_EQ(t, sent.n, cs.challenges);
    if (sent.n) KT_EXPECT_EQ(t, sent.r[0].ack, 100u);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPSYNCHALLENGE) - syn0, cs.syn_challenges);
    KT_EXPECT_EQ(t, mib(TCP_MIB_INERRS) - err0, cs.inerrs);
    c.close();
  }
  // A second challenge within the per-socket limit is skipped.
  conn c;
  KT_ASSERT_TRUE(t, c.open(100));
  unsigned long skip0 = ext(TCPEXT_TCPACKSKIPPEDCHALLENGE);
  feed(c, {.seq = 101, .flags = TCPHDR_RST});
  feed(c, {.seq = 102, .flags = TCPHDR_RST});
  KT_EXPECT_EQ(t, sent.n, 1);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPACKSKIPPEDCHALLENGE) - skip0, 1ul);
  c.close();
}

const u8 *ts_option(u8 *buf, u32 tsval, u32 tsecr) {
  const u8 b[12] = {1, 1, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
                    (u8)(tsecr >> 24), (u8)(tsecr >> 16), (u8)(tsecr >> 8), (u8)tsecr};
  memcpy(buf, b, 12);
  return buf;
}

// PAWS: data with an older TSval is refused with a duplicate ACK; a pure
// duplicate ACK that merely came late passes; a newer TSval is accepted and
// becomes TS.Recent.
void t_paws(struct ktest *t) {
  const struct {
    u32 tsval;
    unsigned int len;
    bool refused;
    u32 ts_recent_after;
  } cases[] = {
      {998, 10, true, 1000},
      {998, 0, false, 1000},   // disordered duplicate ACK
      {999, 10, false, 1000},  // within the PAWS window of 1, but never replaces a newer TS.Recent
      {1001, 10, false, 1001},
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.tp->rx_opt.tstamp_ok = 1;
    c.tp->hdr_len = 32;
    c.tp->rx_opt.ts_recent = 1000;
    c.tp->rx_opt.ts_recent_stamp = (s32)(get_jiffies_64() / 100);
    tcp_fast_path_on(c.tp);
    u8 opt[12];
    unsigned long paws0 = ext(TCPEXT_PAWSESTAB);
    feed(c, {.seq = 1, .len = cs.len, .opts = ts_option(opt, cs.tsval, 0), .opt_len = 12});
    KT_EXPECT_EQ(t, ext(TCPEXT_PAWSESTAB) - paws0, cs.refused ? 1ul : 0ul);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, cs.refused ? 1u : 1 + cs.len);
    KT_EXPECT_EQ(t, c.tp->rx_opt.ts_recent, cs.ts_recent_after);
    if (cs.refused) {
      KT_EXPECT_EQ(t, sent.n, 1);
      KT_EXPECT_EQ(t, sent.r[0].ack, 1u);
    }
    c.close();
  }
}

// TS.Recent ages in seconds of the whole tick count: taken 10 s before the
// counter's low word wraps, it is 20 s old 20 s later and 24 days old 24
// days later, when PAWS lets the peer's older timestamps through again.
void t_paws_age_across_wrap(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  const struct {
    u64 later;
    bool passes;
  } cases[] = {
      {20 * HZ, false},
      {(u64)TCP_PAWS_24DAYS * HZ - HZ, false},
      {(u64)TCP_PAWS_24DAYS * HZ + HZ, true},
  };
  for (const auto &cs : cases) {
    // Interrupts off: the tick cannot move the faked counter meanwhile.
    unsigned long flags;
    local_irq_save(flags);
    const u64 saved = jiffies_64;
    jiffies_64 = (saved | 0xffffffffull) + 1 - 10 * HZ;
    c.tp->rx_opt.rcv_tsval = 1000;
    tcp_store_ts_recent(c.tp);
    jiffies_64 += cs.later;
    c.tp->rx_opt.rcv_tsval = 900;
    const bool passes = tcp_paws_ok(&c.tp->rx_opt, 0);
    jiffies_64 = saved;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, passes, cs.passes);
  }
  c.close();
}

// Header prediction: PSH does not leave the fast path; another window does.
void t_header_prediction(struct ktest *t) {
  const struct {
    u8 flags;
    u16 window;
    unsigned long hits;
  } cases[] = {
      {TCPHDR_ACK, 30000, 1},
      {TCPHDR_ACK | TCPHDR_PSH, 30000, 1},
      {TCPHDR_ACK, 40000, 0},
      {TCPHDR_ACK | TCPHDR_URG, 30000, 0},
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    c.tp->snd_wnd = 30000;
    tcp_fast_path_on(c.tp);
    // Charge some memory ahead so the fast path may queue without accounting.
    sk_rmem_schedule(c.sk, nullptr, 8192);
    unsigned long hits0 = ext(TCPEXT_TCPHPHITS);
    feed(c, {.seq = 1, .len = 100, .flags = cs.flags, .window = cs.window});
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPHPHITS) - hits0, cs.hits);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 101u);
    KT_EXPECT_EQ(t, c.tp->snd_wnd, (u32)cs.window);
    c.close();
  }
}

// FIN by state: ESTABLISHED half-closes to CLOSE-WAIT; FIN-WAIT-2 answers and
// leaves; a FIN in LISTEN is impossible and logged.
void t_fin(struct ktest *t) {
  const struct {
    u8 state, after;
    bool delayed;  // in CLOSE-WAIT our own FIN may soon carry the ACK
  } cases[] = {
      {TCP_ESTABLISHED, TCP_CLOSE_WAIT_STATE, true},
      {TCP_FIN_WAIT1, TCP_CLOSING, false},
      {TCP_FIN_WAIT2, TCP_CLOSE, false},
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1, cs.state));
    // In FIN-WAIT-1 our FIN is still unacknowledged.
    if (cs.state == TCP_FIN_WAIT1) c.tp->snd_nxt = c.tp->write_seq = 1001;
    // Owned, the delayed-ACK timer cannot send behind the test's back.
    lock_sock(c.sk);
    feed(c, {.seq = 1, .len = 5, .flags = TCPHDR_ACK | TCPHDR_FIN});
    KT_EXPECT_EQ(t, c.sk->common.state, cs.after);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 7u);
    KT_EXPECT_TRUE(t, c.sk->shutdown & RCV_SHUTDOWN);
    KT_EXPECT_TRUE(t, sock_flag(c.sk, sk_flag::done));
    if (cs.delayed) {
      KT_EXPECT_EQ(t, sent.n, 0);
      KT_EXPECT_TRUE(t, inet_csk(c.sk)->ack_state.ack_pending & ACK_PENDING_TIMER);
      inet_csk(c.sk)->ack_state.ack_timeout = jiffies;
      tcp_delack_timer_handler(c.sk);
    }
    release_sock(c.sk);
    KT_EXPECT_GE(t, sent.n, 1);
    KT_EXPECT_EQ(t, sent.r[sent.n - 1].ack, 7u);
    c.close();
  }
  // A FIN that arrives out of order waits in the tree and ends the stream once the hole fills.
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  feed(c, {.seq = 5, .len = 2, .flags = TCPHDR_ACK | TCPHDR_FIN});
  KT_EXPECT_EQ(t, c.sk->common.state, TCP_ESTABLISHED);
  feed(c, {.seq = 1, .len = 4});
  KT_EXPECT_EQ(t, c.sk->common.state, TCP_CLOSE_WAIT_STATE);
  KT_EXPECT_EQ(t, c.tp->rcv_nxt, 8u);
  c.close();
  KT_ASSERT_TRUE(t, c.open(1, TCP_LISTEN));
  ktest_capture_buffer<512> log;
  log.start();
  tcp_fin_received(c.sk);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("TCP: tcp_fin: Impossible, sk->sk_state=10"));
  tcp_set_state(c.sk, TCP_CLOSE);
  c.close();
}

// Urgent data: the pointer names the byte after the urgent one unless the
// standard reading is asked for.
void t_urgent(struct ktest *t) {
  const struct {
    int stdurg;
    u32 urg_seq;
  } cases[] = {{0, 1004}, {1, 1005}};
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1000));
    tcp_net(&init_net)->tcp_stdurg = cs.stdurg;
    feed(c, {.seq = 1000, .len = 8, .flags = TCPHDR_ACK | TCPHDR_URG, .urg_ptr = 5});
    tcp_net(&init_net)->tcp_stdurg = 0;
    KT_EXPECT_EQ(t, c.tp->urg_seq, cs.urg_seq);
    KT_EXPECT_EQ(t, c.tp->urg_data, (u16)(0x100 | pattern(cs.urg_seq)));
    KT_EXPECT_EQ(t, c.tp->pred_word, 0u);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1008u);
    c.close();
  }
  // A pointer into data already received is not replayed.
  conn c;
  KT_ASSERT_TRUE(t, c.open(1000));
  feed(c, {.seq = 1000, .len = 8});
  feed(c, {.seq = 1000, .len = 0, .flags = TCPHDR_ACK | TCPHDR_URG, .urg_ptr = 2});
  KT_EXPECT_EQ(t, c.tp->urg_data, 0);
  c.close();
}

struct opt_case {
  u8 bytes[16];
  unsigned int len;
  u8 flags;
  int established;
  u16 mss_clamp;
  int wscale_ok, snd_wscale, saw_tstamp;
  s8 cookie_len;
};

// The option parser: accepted kinds and lengths, malformed ones ignored, the
// window scale clamped with a message, Fast Open cookies.
void t_parse_options(struct ktest *t) {
  const opt_case cases[] = {
      {{2, 4, 0x05, 0xb4}, 4, TCPHDR_SYN, 0, 1460, 0, 0, 0, -1},
      {{2, 4, 0, 0}, 4, TCPHDR_SYN, 0, 536, 0, 0, 0, -1},                // MSS 0 leaves the clamp
      {{2, 4, 0x05, 0xb4}, 4, TCPHDR_ACK, 1, 536, 0, 0, 0, -1},          // only on SYNs
      {{1, 3, 3, 15}, 4, TCPHDR_SYN, 0, 536, 1, 14, 0, -1},              // above 14 taken as 14
      {{1, 3, 3, 7}, 4, TCPHDR_SYN, 0, 536, 1, 7, 0, -1},
      {{8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 10, TCPHDR_SYN, 0, 536, 0, 0, 1, -1},
      {{8, 9, 0, 0, 0, 1, 0, 0, 0, 0}, 10, TCPHDR_SYN, 0, 536, 0, 0, 0, -1},  // length 9
      {{8, 12, 0, 0, 0, 1, 0, 0, 0, 2}, 10, TCPHDR_SYN, 0, 536, 0, 0, 0, -1}, // longer than the area
      {{34, 2}, 4, TCPHDR_SYN, 0, 536, 0, 0, 0, 0},                         // a cookie request
      {{34, 4, 1, 2}, 4, TCPHDR_SYN, 0, 536, 0, 0, 0, -1},                  // 2-byte cookie
      {{34, 5, 1, 2, 3}, 8, TCPHDR_SYN, 0, 536, 0, 0, 0, -2},               // odd: untouched
      {{34, 6, 1, 2, 3, 4}, 8, TCPHDR_ACK, 1, 536, 0, 0, 0, -2},            // no SYN: untouched
      {{254, 8, 0xf9, 0x89, 1, 2, 3, 4}, 8, TCPHDR_SYN, 0, 536, 0, 0, 0, 4},
  };
  struct tcp_net_settings *tn = tcp_net(&init_net);
  for (const auto &cs : cases) {
    struct skbuff *skb = build({.seq = 1, .flags = cs.flags, .opts = cs.bytes, .opt_len = (cs.len + 3) & ~3u});
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct tcp_options_received opt = {};
    opt.mss_clamp = 536;
    opt.tstamp_ok = 0;
    struct fastopen_cookie foc = {};
    foc.len = -2;  // marks "untouched"
    ktest_capture_buffer<512> log;
    log.start();
    tcp_parse_options(&init_net, skb, &opt, cs.established, &foc);
    log.stop();
    KT_EXPECT_EQ(t, opt.mss_clamp, cs.mss_clamp);
    KT_EXPECT_EQ(t, opt.wscale_ok, cs.wscale_ok);
    KT_EXPECT_EQ(t, opt.snd_wscale, cs.snd_wscale);
    KT_EXPECT_EQ(t, opt.saw_tstamp, cs.saw_tstamp);
    KT_EXPECT_EQ(t, cs.cookie_len == -1 && foc.len == -2 ? -1 : foc.len, cs.cookie_len);
    if (cs.snd_wscale == 14)
      KT_EXPECT_TRUE(t, log.has("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received"));
    kfree_skb(skb);
  }
  (void)tn;
  // A SACK option counts only on a SACK connection and with a whole number of blocks.
  const struct {
    u8 len;
    int sack_ok;
    u8 offset;
  } sacks[] = {{10, 1, 22}, {11, 1, 0}, {10, 0, 0}};
  for (const auto &s : sacks) {
    u8 bytes[16] = {1, 1, 5, s.len};
    struct skbuff *skb = build({.seq = 1, .opts = bytes, .opt_len = 16});
    KT_ASSERT_TRUE(t, skb != nullptr);
    struct tcp_options_received opt = {};
    opt.sack_ok = (u16)s.sack_ok;
    tcp_parse_options(&init_net, skb, &opt, 1, nullptr);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->sacked, s.offset);
    kfree_skb(skb);
  }
}

// ACK acceptance: too old draws a challenge unless told not to, beyond
// snd_nxt is refused without changes, a new ACK advances and frees.
void t_ack_acceptance(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  c.tp->snd_una = 100000;
  c.tp->snd_nxt = c.tp->write_seq = 100000;
  c.tp->max_snd_wnd = 65535;
  const struct {
    u32 ack;
    int flag;
    int result;
    int replies;
  } cases[] = {
      {100000 - 65535 - 1, 0, -1, 1},
      {100000 - 65535 - 1, ACKF_NO_CHALLENGE, -1, 0},
      {100000 - 65535, ACKF_SLOWPATH, 0, 0},  // old but within a window: SACK information only
      {100001, ACKF_SLOWPATH, -1, 0},
      {100000, ACKF_SLOWPATH, 1, 0},
  };
  for (const auto &cs : cases) {
    c.tp->last_oow_ack_time = 0;
    c.tp->snd_wl1 = 0;
    sent.n = 0;
    struct skbuff *skb = build({.seq = 1, .ack = cs.ack, .window = 1000});
    KT_ASSERT_TRUE(t, skb != nullptr);
    KT_EXPECT_EQ(t, tcp_process_ack(c.sk, skb, cs.flag), cs.result);
    KT_EXPECT_EQ(t, sent.n, cs.replies);
    KT_EXPECT_EQ(t, c.tp->snd_una, 100000u);
    KT_EXPECT_EQ(t, c.tp->snd_wnd, cs.result == 1 ? 1000u : 65535u);
    kfree_skb(skb);
  }
  c.close();
}

// A sent buffer acknowledged 100 ms after it left: freed, counted, timed.
void t_ack_cleans_queue(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  struct tcp_sock *tp = c.tp;
  struct skbuff *skb = alloc_skb(1000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_put(skb, 1000);
  memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_segment_cb));
  TCP_SKB_CB(skb)->seq = 1000;
  TCP_SKB_CB(skb)->end_seq = 2000;
  TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
  TCP_SKB_CB(skb)->tcp_gso_segs = 1;
  skb->tcp_anchor = {};
  skb->timestamp = (u64)ktime_get() - 100000000ull;
  // The sender asked for a report when its last byte is acknowledged.
  TCP_SKB_CB(skb)->txstamp_ack = 1;
  skb_shinfo(skb)->tx_ts_key = 1999;
  c.sk->tsflags = 0x800;  // stamps only, no data
  tcp_seq_tree_insert(&c.sk->rtx_queue, skb);
  // Charged as the send side charges a queued buffer.
  KT_ASSERT_TRUE(t, sk_wmem_schedule(c.sk, (int)skb->true_size));
  sk_mem_charge(c.sk, (int)skb->true_size);
  c.sk->queued_send += (int)skb->true_size;
  tp->packets_out = 1;
  tp->snd_nxt = tp->write_seq = 2000;
  unsigned long hp0 = ext(TCPEXT_TCPHPACKS);
  feed(c, {.seq = 1, .ack = 2000});
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPHPACKS) - hp0, 1ul);  // a predicted pure ACK
  KT_EXPECT_EQ(t, tp->snd_una, 2000u);
  KT_EXPECT_EQ(t, tp->packets_out, 0u);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&c.sk->rtx_queue));
  KT_EXPECT_EQ(t, c.sk->queued_send, 0);
  KT_EXPECT_EQ(t, (unsigned long)tp->bytes_acked, 1000ul);
  KT_EXPECT_GE(t, tp->srtt_us, 800000u);
  KT_EXPECT_LT(t, tp->srtt_us, 800000u + 8 * 50000u);
  KT_EXPECT_EQ(t, inet_csk(c.sk)->pending_event, 0);  // nothing left in flight
  struct skbuff *report = sock_dequeue_err_skb(c.sk);
  KT_ASSERT_TRUE(t, report != nullptr);
  KT_EXPECT_EQ(t, skb_err(report)->ee.ee_info, 2u);  // acknowledged
  kfree_skb(report);
  c.close();
}

// The ACK of a path-MTU probe: the search moves up, cwnd is rescaled to the
// new MTU (19 x 1040 / 1540 = 12) and ssthresh restarts from its current
// value (three quarters of 12), the one before (of 19) kept for undo.
void t_mtu_probe_acked(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  struct tcp_sock *tp = c.tp;
  struct connection_sock *icsk = inet_csk(c.sk);
  struct skbuff *skb = alloc_skb(1500, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_put(skb, 1500);
  memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_segment_cb));
  TCP_SKB_CB(skb)->seq = 1000;
  TCP_SKB_CB(skb)->end_seq = 2500;
  TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
  TCP_SKB_CB(skb)->tcp_gso_segs = 1;
  skb->tcp_anchor = {};
  skb->timestamp = (u64)ktime_get();
  tcp_seq_tree_insert(&c.sk->rtx_queue, skb);
  KT_ASSERT_TRUE(t, sk_wmem_schedule(c.sk, (int)skb->true_size));
  sk_mem_charge(c.sk, (int)skb->true_size);
  c.sk->queued_send += (int)skb->true_size;
  tp->packets_out = 1;
  tp->snd_nxt = tp->write_seq = 2500;
  tp->mss_cur = 1000;
  tp->snd_cwnd = 19;
  tp->snd_ssthresh = 5;  // below three quarters of cwnd, as after a loss
  icsk->mtu_probe.enabled = 1;
  icsk->mtu_probe.search_low = 1040;
  icsk->mtu_probe.search_high = 2040;
  icsk->mtu_probe.probe_size = 1540;
  tp->mtu_probe_seq.start = 1000;
  tp->mtu_probe_seq.end = 2500;
  feed(c, {.seq = 1, .ack = 2500});
  KT_EXPECT_EQ(t, tp->snd_una, 2500u);
  KT_EXPECT_EQ(t, icsk->mtu_probe.search_low, 1540);
  KT_EXPECT_EQ(t, icsk->mtu_probe.probe_size, 0);
  KT_EXPECT_EQ(t, tp->prior_ssthresh, 13u);
  KT_EXPECT_EQ(t, tp->snd_ssthresh, 9u);
  c.close();
}

// Duplicate ACKs count each, also when one buffer stands for several (the
// owner's backlog merged them behind the ACK that moved snd_una, or the
// receive offload did): on a connection without SACK the third one starts
// fast retransmit of the segment after the acknowledged one.
void t_backlog_dupacks(struct ktest *t) {
  for (int pass = 0; pass < 2; pass++) {
    const bool owned = pass == 0;
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    struct tcp_sock *tp = c.tp;
    tp->rx_opt.sack_ok = 0;
    // Six segments of 1000 bytes in flight from 1000.
    for (u32 seq = 1000; seq < 7000; seq += 1000) {
      // Room for the headers of a retransmission.
      struct skbuff *skb = alloc_skb(MAX_TCP_HEADER + 1000, GFP_KERNEL);
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb_reserve(skb, MAX_TCP_HEADER);
      skb_put(skb, 1000);
      memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_segment_cb));
      TCP_SKB_CB(skb)->seq = seq;
      TCP_SKB_CB(skb)->end_seq = seq + 1000;
      TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
      TCP_SKB_CB(skb)->tcp_gso_segs = 1;
      skb->tcp_anchor = {};
      skb->timestamp = (u64)ktime_get();
      tcp_seq_tree_insert(&c.sk->rtx_queue, skb);
      KT_ASSERT_TRUE(t, sk_wmem_schedule(c.sk, (int)skb->true_size));
      sk_mem_charge(c.sk, (int)skb->true_size);
      c.sk->queued_send += (int)skb->true_size;
    }
    tp->packets_out = 6;
    tp->snd_nxt = tp->write_seq = 7000;
    tp->snd_cwnd = 10;
    const unsigned long reno0 = ext(TCPEXT_TCPRENORECOVERY);
    if (owned) {
      // The ACK of the first segment, then three duplicates, all while the user holds the socket.
      lock_sock(c.sk);
      for (int i = 0; i < 4; i++) {
        struct skbuff *skb = build({.seq = 1, .ack = 2000});
        if (!skb) continue;
        local_bh_disable();
        spin_lock(&c.sk->owner_lock.slock);
        if (tcp_add_backlog(c.sk, skb)) kfree_skb(skb);
        spin_unlock(&c.sk->owner_lock.slock);
        local_bh_enable();
      }
      sent.n = 0;
      release_sock(c.sk);
    } else {
      // The ACK of the first segment, then one offload packet of three duplicates.
      feed(c, {.seq = 1, .ack = 2000});
      KT_EXPECT_EQ(t, ext(TCPEXT_TCPRENORECOVERY) - reno0, 0ul);
      struct skbuff *skb = build({.seq = 1, .ack = 2000});
      KT_ASSERT_TRUE(t, skb != nullptr);
      skb_shinfo(skb)->gso_segs = 3;
      sent.n = 0;
      local_bh_disable();
      tcp_v4_do_rcv(c.sk, skb);
      local_bh_enable();
    }
    bool ok = KT_EXPECT_EQ(t, tp->snd_una, 2000u);
    ok &= KT_EXPECT_EQ(t, ext(TCPEXT_TCPRENORECOVERY) - reno0, 1ul);
    ok &= KT_EXPECT_GE(t, sent.n, 1);
    if (sent.n) ok &= KT_EXPECT_EQ(t, sent.r[0].seq, 2000u);
    if (!ok) ktest_note("%s", owned ? "merged in the backlog" : "one offload packet");
    c.close();
  }
}

// The estimator's first sample and one later one.
void t_rtt_estimator(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  struct rate_sample rs = {};
  KT_EXPECT_TRUE(t, tcp_rtt_update_from_ack(c.sk, ACKF_DATA_ACKED, 100000, -1, 100000, &rs));
  KT_EXPECT_EQ(t, c.tp->srtt_us, 800000u);
  KT_EXPECT_EQ(t, c.tp->mdev_us, 200000u);
  KT_EXPECT_EQ(t, c.tp->rttvar_us, 200000u);
  KT_EXPECT_EQ(t, inet_csk(c.sk)->rto, 30u);
  KT_EXPECT_EQ(t, rs.rtt_us, 100000l);
  // 200 ms next: srtt grows by an eighth of the error, mdev by a quarter.
  KT_EXPECT_TRUE(t, tcp_rtt_update_from_ack(c.sk, ACKF_DATA_ACKED, 200000, -1, 200000, &rs));
  KT_EXPECT_EQ(t, c.tp->srtt_us, 900000u);
  KT_EXPECT_EQ(t, c.tp->mdev_us, 250000u);
  KT_EXPECT_EQ(t, c.tp->rttvar_us, 250000u);
  KT_EXPECT_EQ(t, inet_csk(c.sk)->rto, 37u);  // 112500 + 250000 µs, rounded up to ticks
  // Timestamp echoes of 0, or 2147483 ms or more in the past, give no sample.
  c.tp->rx_opt.saw_tstamp = 1;
  tcp_mstamp_refresh(c.tp);
  u32 now_ms = (u32)(c.tp->mstamp_us / 1000);
  const struct {
    u32 tsecr;
    bool sample;
  } echoes[] = {{0, false}, {now_ms - 2147483u, false}, {now_ms - 50, true}};
  for (const auto &e : echoes) {
    c.tp->rx_opt.rcv_tsecr = e.tsecr;
    KT_EXPECT_EQ(t, tcp_rtt_update_from_ack(c.sk, ACKF_DATA_ACKED, -1, -1, -1, &rs), e.sample);
  }
  c.close();
  // A route that locks its minimum RTO (50 ms) sets the floor of rttvar instead
  // of the socket's 200 ms; an unlocked one does not.
  static u32 metrics[RTAX_MAX];
  static struct route_dst dst;
  dst.metrics = (unsigned long)metrics;
  const struct {
    bool locked;
    u32 rttvar, rto;
  } routes[] = {{true, 50000, 6}, {false, 200000, 21}};
  for (const auto &r : routes) {
    conn d;
    KT_ASSERT_TRUE(t, d.open(1));
    metrics[13 - 1] = 50;  // rto_min, ms
    metrics[RTAX_LOCK - 1] = r.locked ? 1u << 13 : 0;
    d.sk->dst_cache = &dst;
    KT_EXPECT_TRUE(t, tcp_rtt_update_from_ack(d.sk, ACKF_DATA_ACKED, 10000, -1, 10000, &rs));
    d.sk->dst_cache = nullptr;
    KT_EXPECT_EQ(t, d.tp->rttvar_us, r.rttvar);
    KT_EXPECT_EQ(t, inet_csk(d.sk)->rto, r.rto);
    d.close();
  }
}

// The receive-window clamp at the start of a transfer, and the autotuned buffer.
void t_window_clamp_and_autotune(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  WRITE_ONCE(c.sk->recv_buf, 87380);
  c.tp->rcv_wnd_clamp = 65535;
  c.tp->rcv_wnd = 65535;
  c.tp->adv_mss = 1460;
  tcp_start_transfer(c.sk, 4, nullptr);
  KT_EXPECT_EQ(t, c.tp->rcv_wnd_clamp, 42230u);
  KT_EXPECT_EQ(t, c.tp->rcv_ssthresh, 42230u);
  KT_EXPECT_EQ(t, c.tp->rcvq_space.space, 14600u);
  // 29200 bytes read in one receive RTT against 14600 expected: a full
  // segment costs 2996 bytes of buffer.
  int saved = init_net.ipv4.sysctl_tcp_rmem[2];
  init_net.ipv4.sysctl_tcp_rmem[2] = 6 << 20;
  c.tp->rcv_rtt_est.rtt_us = 1;
  c.tp->rcvq_space.time = 0;
  c.tp->rcvq_space.seq = c.tp->read_seq;
  c.tp->read_seq += 29200;
  tcp_rcv_buf_autotune(c.sk);
  init_net.ipv4.sysctl_tcp_rmem[2] = saved;
  KT_EXPECT_EQ(t, c.sk->recv_buf, 168 * 2996);
  KT_EXPECT_EQ(t, c.tp->rcvq_space.space, 29200u);
  KT_EXPECT_EQ(t, c.tp->rcv_wnd_clamp, (u32)(168 * 2996 / 2));
  c.close();
}

// A window update that admits the head of the write queue ends zero-window probing.
void t_zero_window_probe_answered(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  // 100 unsent bytes, queued and charged as the send path queues them.
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER + 100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_reserve(skb, MAX_TCP_HEADER);
  memset(skb_put(skb, 100), 'z', 100);
  memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_segment_cb));
  TCP_SKB_CB(skb)->seq = 1000;
  TCP_SKB_CB(skb)->end_seq = 1100;
  TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
  skb->tcp_anchor = {};
  KT_ASSERT_TRUE(t, sk_wmem_schedule(c.sk, (int)skb->true_size));
  sk_mem_charge(c.sk, (int)skb->true_size);
  c.sk->queued_send += (int)skb->true_size;
  __skb_queue_tail(&c.sk->write_queue, skb);
  c.tp->write_seq = 1100;
  c.tp->snd_wnd = 0;
  c.tp->pred_word = 0;
  // A window too small for the head keeps probing; one that fits ends the
  // probing, and the head leaves at once, arming the loss probe (SACK is on).
  // With a user timeout of 10 s of which 5 s went by probing, the probe
  // timer is due when the timeout runs out, not after the backed-off RTO.
  const struct {
    u16 window;
    u8 backoff, event;
    u32 snd_nxt;
    u32 user_timeout_ms;
  } cases[] = {{50, 3, TIMER_EVENT_PROBE0, 1000, 10000},
               {50, 3, TIMER_EVENT_PROBE0, 1000, 0},
               {200, 0, TIMER_EVENT_LOSS_PROBE, 1100, 0}};
  for (const auto &cs : cases) {
    struct connection_sock *icsk = inet_csk(c.sk);
    icsk->backoff = 3;
    icsk->rto = 200;
    icsk->pending_event = TIMER_EVENT_PROBE0;
    icsk->user_timeout = cs.user_timeout_ms;
    const u32 probing_since = (u32)jiffies - 500;
    icsk->probes_tstamp = probing_since;
    c.tp->snd_wl1 = 0;
    const unsigned long before = jiffies;
    feed(c, {.seq = 1, .window = cs.window});
    const unsigned long after = jiffies;
    KT_EXPECT_EQ(t, c.tp->snd_wnd, (u32)cs.window);
    KT_EXPECT_EQ(t, icsk->backoff, cs.backoff);
    KT_EXPECT_EQ(t, icsk->pending_event, cs.event);
    KT_EXPECT_EQ(t, c.tp->snd_nxt, cs.snd_nxt);
    if (cs.event != TIMER_EVENT_PROBE0) continue;
    if (cs.user_timeout_ms) {
      // What is left of the user time-out is taken at one tick and the
      // timer armed from the next reading, so a tick between the two (a
      // busy host) moves the deadline on by the ticks that passed.
      KT_EXPECT_GE(t, icsk->timeout, (unsigned long)probing_since + 1000);
      KT_EXPECT_LE(t, icsk->timeout, (unsigned long)probing_since + 1000 + (after - before));
    } else
      KT_EXPECT_GE(t, icsk->timeout, before + (200u << 3));  // the backed-off RTO
  }
  inet_csk(c.sk)->user_timeout = 0;
  c.close();
}


// Repair-mode data goes straight onto the receive queue: whole pages beyond
// the head, at most 17 of them.
void t_repair_queue(struct ktest *t) {
  static u8 data[21 * 4096];
  for (unsigned int i = 0; i < sizeof(data); i++) data[i] = (u8)i;
  const struct {
    size_t size, queued;
  } cases[] = {{0, 0}, {100, 100}, {5000, 5000}, {17 * 4096 + 50, 17 * 4096 + 50}, {20 * 4096 + 7, 17 * 4096 + 7}};
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    struct kvec kv = {data, cs.size};
    struct sock_msg msg = {};
    iov_iter_kvec(&msg.iter, WRITE, &kv, 1, cs.size);
    KT_EXPECT_EQ(t, tcp_repair_queue_rcv(c.sk, &msg, cs.size), (int)cs.queued);
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1 + (u32)cs.queued);
    if (cs.queued) {
      struct skbuff *skb = skb_peek_tail(&c.sk->receive_queue);
      KT_ASSERT_TRUE(t, skb != nullptr);
      KT_EXPECT_EQ(t, skb->len, (u32)cs.queued);
      u8 last = 0;
      KT_EXPECT_EQ(t, skb_copy_bits(skb, (int)cs.queued - 1, &last, 1), 0);
      KT_EXPECT_EQ(t, last, (u8)(cs.queued - 1));
      KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->ack_seq, c.tp->snd_una - 1);
    }
    c.close();
  }
}

// Out-of-order data beyond the receive buffer: overlapping runs are
// collapsed into compact buffers, disjoint ones pruned from the highest
// sequence down with the SACK state forgotten; the bytes kept stay right.
void t_prune(struct ktest *t) {
  const struct {
    u32 step, second;  // segments of 100 bytes every `step`; `second`: an overlapping one that far on
    bool collapsed, pruned;
  } cases[] = {{200, 0, false, true}, {300, 50, true, true}};
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1));
    WRITE_ONCE(c.sk->recv_buf, 16384);
    c.sk->user_locks |= SOCK_RCVBUF_LOCK;
    unsigned long pruned0 = ext(TCPEXT_OFOPRUNED), called0 = ext(TCPEXT_PRUNECALLED),
                  collapsed0 = ext(TCPEXT_TCPRCVCOLLAPSED);
    constexpr u32 END = 1001 + 40 * 300;
    for (u32 s = 1001; s + 200 < END && s < 1001 + 40 * cs.step; s += cs.step) {
      feed(c, {.seq = s, .len = 100});
      if (cs.second) feed(c, {.seq = s + cs.second, .len = 100});
    }
    KT_EXPECT_GT(t, ext(TCPEXT_PRUNECALLED) - called0, 0ul);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPRCVCOLLAPSED) - collapsed0 > 0, cs.collapsed);
    KT_EXPECT_EQ(t, ext(TCPEXT_OFOPRUNED) - pruned0 > 0, cs.pruned);
    KT_EXPECT_LE(t, sk_rmem_alloc_get(c.sk), c.sk->recv_buf + 1024);
    if (cs.pruned) KT_EXPECT_LT(t, ooo_buffers(c.tp), 40u);
    KT_EXPECT_TRUE(t, c.tp->ooo_last_skb == nullptr ||
                          &c.tp->ooo_last_skb->tree_node == rb_last(&c.tp->ooo_queue));
    // With room again, the stream fills in and reads back intact.
    c.sk->user_locks &= (u8)~SOCK_RCVBUF_LOCK;
    WRITE_ONCE(c.sk->recv_buf, 1 << 20);
    // The first hole first: what the tree kept (collapsed or not) moves over as it is.
    feed(c, {.seq = 1, .len = 1000});
    KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1101u + cs.second);
    KT_EXPECT_TRUE(t, stream_intact(c, c.tp->rcv_nxt - 1));
    for (u32 s = 1001; s < END; s += 1000) feed(c, {.seq = s, .len = min(1000u, END - s)});
    KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&c.tp->ooo_queue));
    KT_EXPECT_TRUE(t, stream_intact(c, END - 1));
    c.close();
  }
}

// In-order data into an empty receive queue is charged whatever the budget
// says, and the socket's memory group pays for it like for any charge: what
// the close gives back leaves the group at zero.
void t_forced_charge_memcg(struct ktest *t) {
  bool saved_on = memory_cgrp_subsys_enabled_key, saved_dfl = memory_cgrp_subsys_on_dfl_key;
  memory_cgrp_subsys_enabled_key = memory_cgrp_subsys_on_dfl_key = true;
  struct cgroup_css *css = memory_cgrp_subsys.css_alloc(&memcg_root.css);
  KT_ASSERT_TRUE(t, !IS_ERR(css));
  css_init(css, &memcg_root.css);
  KT_ASSERT_EQ(t, memory_cgrp_subsys.state_online(css), 0);
  struct mem_cgroup *g = mem_cgroup_from_css(css);
  auto sock_pages = [g] { return g->stats_local.stat[MEMCG_SOCK] + g->stats_percpu.stat[MEMCG_SOCK]; };
  conn c;
  KT_ASSERT_TRUE(t, c.open(1));
  static struct cgroup_state_set in_group;
  struct cgroup_state_set *own = current_task->cgroup_states;
  in_group = *own;
  in_group.states[memory_cgrp_id] = &g->css;
  WRITE_ONCE(current_task->cgroup_states, &in_group);
  memcg_socket_assign(c.sk);
  WRITE_ONCE(current_task->cgroup_states, own);
  KT_EXPECT_TRUE(t, c.sk->memcg == g);
  feed(c, {.seq = 1, .len = 100});
  KT_EXPECT_EQ(t, c.tp->rcv_nxt, 101u);
  KT_EXPECT_EQ(t, sock_pages(), (long)(c.sk->prepaid_mem + sk_rmem_alloc_get(c.sk)) / (long)SK_MEM_QUANTUM);
  KT_EXPECT_GT(t, sock_pages(), 0l);
  c.close();
  memcg_stock_drain_local();
  KT_EXPECT_EQ(t, sock_pages(), 0l);
  KT_EXPECT_EQ(t, charge_counter_read(&g->memory), 0ul);
  memory_cgrp_subsys.state_offline(css);
  css_unlink(css);
  memory_cgrp_subsys.css_free(css);
  memory_cgrp_subsys_enabled_key = saved_on;
  memory_cgrp_subsys_on_dfl_key = saved_dfl;
}

// Overlapping, duplicated and reordered pieces of a 20000-byte stream, in a
// fixed pseudo-random order: whatever the tree merges, replaces or drops,
// the reader gets each byte once and in place, and the blocks to send stay
// within their rules.
void t_scrambled_stream(struct ktest *t) {
  constexpr u32 BASE = 5000, LEN = 20000;
  conn c;
  KT_ASSERT_TRUE(t, c.open(BASE));
  u32 rng = 12345;
  auto next = [&rng]() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
  };
  for (int i = 0; i < 400; i++) {
    u32 start = next() % LEN, len = 1 + next() % 1400;
    if (start + len > LEN) len = LEN - start;
    feed(c, {.seq = BASE + start, .len = len});
    KT_ASSERT_TRUE(t, c.tp->rx_opt.num_sacks <= 4);
    for (int b = 0; b < c.tp->rx_opt.num_sacks; b++) {
      const struct tcp_sack_block &blk = c.tp->sack_blocks[b];
      KT_ASSERT_TRUE(t, after(blk.start_seq, c.tp->rcv_nxt) && before(blk.start_seq, blk.end_seq));
    }
    // Ordered, each buffer reaching further than the one before (none is
    // covered by another; a left neighbour may still overlap its start), all
    // of them beyond rcv_nxt.
    u32 prev_seq = c.tp->rcv_nxt, prev_end = c.tp->rcv_nxt;
    for (struct rb_tree_node *p = rb_first(&c.tp->ooo_queue); p; p = rb_next(p)) {
      const struct tcp_segment_cb *cb = TCP_SKB_CB(rb_entry(p, struct skbuff, tree_node));
      KT_ASSERT_TRUE(t, after(cb->seq, prev_seq) && after(cb->end_seq, prev_end));
      prev_seq = cb->seq;
      prev_end = cb->end_seq;
    }
  }
  // Then the whole stream in order closes every hole.
  for (u32 s = 0; s < LEN; s += 1000) feed(c, {.seq = BASE + s, .len = 1000});
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&c.tp->ooo_queue));
  KT_EXPECT_EQ(t, c.tp->rx_opt.num_sacks, 0);
  KT_EXPECT_TRUE(t, stream_intact(c, LEN));
  KT_EXPECT_EQ(t, (unsigned long)c.tp->bytes_received, (unsigned long)LEN);
  c.close();
}

// The ACK one socket writes is the ACK the other predicts: with timestamps
// on both, the receiver's reply takes the sender's fast path, frees the
// acknowledged buffer and hands over its TSval as TS.Recent.
void t_acks_between_sockets(struct ktest *t) {
  conn rx, tx;
  KT_ASSERT_TRUE(t, rx.open(1000));
  KT_ASSERT_TRUE(t, tx.open(7000));
  // rx's own sending stands at 7000, where tx expects it.
  rx.tp->snd_una = rx.tp->snd_nxt = rx.tp->write_seq = 7000;
  conn *both[] = {&rx, &tx};
  for (conn *c : both) {
    c->tp->rx_opt.tstamp_ok = 1;
    c->tp->hdr_len = 32;
    tcp_fast_path_on(c->tp);
  }
  // tx has sent [1000,2000) and waits for its acknowledgment.
  struct skbuff *skb = alloc_skb(1000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb_put(skb, 1000);
  memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_segment_cb));
  TCP_SKB_CB(skb)->seq = 1000;
  TCP_SKB_CB(skb)->end_seq = 2000;
  TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
  TCP_SKB_CB(skb)->tcp_gso_segs = 1;
  skb->tcp_anchor = {};
  skb->timestamp = (u64)ktime_get();
  KT_ASSERT_TRUE(t, sk_wmem_schedule(tx.sk, (int)skb->true_size));
  sk_mem_charge(tx.sk, (int)skb->true_size);
  tx.sk->queued_send += (int)skb->true_size;
  tcp_seq_tree_insert(&tx.sk->rtx_queue, skb);
  tx.tp->packets_out = 1;
  tx.tp->snd_una = 1000;
  tx.tp->snd_nxt = tx.tp->write_seq = 2000;
  // The data reaches rx (as tx would have sent it); rx's ACK goes to tx.
  u8 opt[12];
  forward_to = tx.sk;
  unsigned long hpacks0 = ext(TCPEXT_TCPHPACKS), hits0 = ext(TCPEXT_TCPHPHITS);
  sk_rmem_schedule(rx.sk, nullptr, 8192);
  feed(rx, {.seq = 1000, .len = 1000, .ack = 7000, .opts = ts_option(opt, 500, 0), .opt_len = 12});
  forward_to = nullptr;
  KT_EXPECT_EQ(t, rx.tp->rcv_nxt, 2000u);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPHPHITS) - hits0, 1ul);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPHPACKS) - hpacks0, 1ul);
  KT_EXPECT_EQ(t, tx.tp->snd_una, 2000u);
  KT_EXPECT_EQ(t, tx.tp->packets_out, 0u);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&tx.sk->rtx_queue));
  KT_EXPECT_NE(t, tx.tp->srtt_us, 0u);
  KT_EXPECT_NE(t, tx.tp->rx_opt.ts_recent, 0u);
  KT_EXPECT_EQ(t, rx.tp->rx_opt.ts_recent, 500u);
  rx.close();
  tx.close();
}

// SYN-SENT: what answers our SYN (sent at ISN 1000, so snd_nxt is 1001).
void t_syn_sent(struct ktest *t) {
  const struct {
    u8 flags;
    u32 ack;
    unsigned int len;
    int ts;        // 0 none, 1 an echo inside the SYN's lifetime, 2 one before it
    int result;
    u8 state;
    u32 rcv_nxt;
    int replies;
    unsigned long paws_active;
    int error;
    u8 event;
  } cases[] = {
      {TCPHDR_SYN | TCPHDR_ACK, 1001, 0, 0, 0, TCP_ESTABLISHED, 5001, 1, 0, 0, 0},
      {TCPHDR_SYN | TCPHDR_ACK, 1001, 0, 1, 0, TCP_ESTABLISHED, 5001, 1, 0, 0, 0},
      {TCPHDR_SYN | TCPHDR_ACK, 1000, 0, 0, 1, TCP_SYN_SENT_STATE, 0, 0, 0, 0, TIMER_EVENT_RETRANS},
      {TCPHDR_SYN | TCPHDR_ACK, 1002, 0, 0, 1, TCP_SYN_SENT_STATE, 0, 0, 0, 0, TIMER_EVENT_RETRANS},
      {TCPHDR_SYN | TCPHDR_ACK, 1001, 0, 2, 1, TCP_SYN_SENT_STATE, 0, 0, 1, 0, 0},
      {TCPHDR_RST | TCPHDR_ACK, 1001, 0, 0, 0, TCP_CLOSE, 0, 0, 0, ECONNREFUSED, 0},
      {TCPHDR_ACK, 1001, 0, 0, 0, TCP_SYN_SENT_STATE, 0, 0, 0, 0, 0},
      {TCPHDR_RST, 0, 0, 0, 0, TCP_SYN_SENT_STATE, 0, 0, 0, 0, 0},
      {TCPHDR_SYN, 0, 10, 0, 0, TCP_SYN_RECV_STATE, 5001, 0, 0, 0, 0},  // crossed SYNs; its data is not taken
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(0, TCP_SYN_SENT_STATE));
    struct tcp_sock *tp = c.tp;
    tp->snd_una = 1000;
    tp->snd_nxt = tp->write_seq = 1001;
    tp->rcv_nxt = tp->rcv_wup = tp->read_seq = 0;
    tp->rx_opt.sack_ok = 0;
    tp->pred_word = 0;
    tcp_mstamp_refresh(tp);
    u32 now_ms = (u32)(tp->mstamp_us / 1000);
    tp->retrans_stamp = now_ms - 10;
    u8 opt[12];
    seg sg = {.seq = 5000, .len = cs.len, .flags = cs.flags, .ack = cs.ack, .window = 3000};
    if (cs.ts) {
      sg.opts = ts_option(opt, 777, cs.ts == 1 ? now_ms - 5 : now_ms - 100);
      sg.opt_len = 12;
    }
    struct skbuff *skb = build(sg);
    KT_ASSERT_TRUE(t, skb != nullptr);
    unsigned long paws0 = ext(TCPEXT_PAWSACTIVE);
    // A refused ACK re-arms the retransmission timer a couple of ticks
    // ahead: the checks run with softirqs still off, so a slow host's
    // ticks cannot fire it (and retransmit) before they look.
    local_bh_disable();
    int r = tcp_rcv_state_process(c.sk, skb);
    if (r) kfree_skb(skb);
    KT_EXPECT_EQ(t, r, cs.result);
    KT_EXPECT_EQ(t, c.sk->common.state, cs.state);
    if (cs.rcv_nxt) KT_EXPECT_EQ(t, tp->rcv_nxt, cs.rcv_nxt);
    KT_EXPECT_EQ(t, sent.n, cs.replies);
    if (cs.replies) KT_EXPECT_EQ(t, sent.r[0].ack, 5001u);
    KT_EXPECT_EQ(t, ext(TCPEXT_PAWSACTIVE) - paws0, cs.paws_active);
    KT_EXPECT_EQ(t, c.sk->pending_error, cs.error);
    if (cs.event) KT_EXPECT_EQ(t, inet_csk(c.sk)->pending_event, cs.event);
    if (cs.state == TCP_ESTABLISHED) {
      KT_EXPECT_EQ(t, tp->snd_una, 1001u);
      KT_EXPECT_EQ(t, tp->snd_wnd, 3000u);
      KT_EXPECT_EQ(t, tp->hdr_len, cs.ts ? 32 : 20);
      KT_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, cs.ts ? 1 : 0);
      KT_EXPECT_EQ(t, tp->read_seq, 5001u);
    }
    if (cs.state == TCP_SYN_RECV_STATE) KT_EXPECT_EQ(t, c.sk->receive_queue.qlen, 0u);
    if (c.sk->common.state == TCP_SYN_SENT_STATE || c.sk->common.state == TCP_SYN_RECV_STATE)
      tcp_set_state(c.sk, TCP_CLOSE);
    local_bh_enable();
    c.close();
  }
}

// The other states: what an acceptable ACK does to each, the listener's
// answers, and data after the receive side was shut.
void t_state_table(struct ktest *t) {
  const struct {
    u8 state;
    u8 flags;
    u32 ack;        // ours: snd_una 1000, snd_nxt 1001 (a SYN or FIN outstanding)
    unsigned int len;
    u8 shutdown;
    int result;
    u8 after;
    unsigned long abort_on_data;
    int drops;      // a pure ACK that reaches the data path is freed, not dropped
  } cases[] = {
      {TCP_SYN_RECV_STATE, TCPHDR_ACK, 1001, 0, 0, 0, TCP_ESTABLISHED, 0, 0},
      {TCP_SYN_RECV_STATE, TCPHDR_ACK, 1005, 0, 0, 1, TCP_SYN_RECV_STATE, 0, 0},   // beyond snd_nxt
      {TCP_FIN_WAIT1, TCPHDR_ACK, 1001, 0, 0, 0, TCP_FIN_WAIT2, 0, 0},
      {TCP_FIN_WAIT1, TCPHDR_ACK, 1000, 0, 0, 0, TCP_FIN_WAIT1, 0, 0},
      {TCP_CLOSING, TCPHDR_ACK, 1001, 0, 0, 0, TCP_CLOSE, 0, 1},
      {TCP_LAST_ACK, TCPHDR_ACK, 1001, 0, 0, 0, TCP_CLOSE, 0, 1},
      {TCP_LAST_ACK, TCPHDR_ACK, 1000, 0, 0, 0, TCP_LAST_ACK, 0, 1},
      {TCP_FIN_WAIT2, TCPHDR_ACK, 1000, 10, RCV_SHUTDOWN, 1, TCP_CLOSE, 1, 0},
      {TCP_FIN_WAIT2, TCPHDR_ACK, 1000, 10, 0, 0, TCP_FIN_WAIT2, 0, 0},
      {TCP_CLOSE_WAIT_STATE, TCPHDR_ACK, 1000, 10, 0, 0, TCP_CLOSE_WAIT_STATE, 0, 1},  // after the peer's FIN
      {TCP_LISTEN, TCPHDR_ACK, 1000, 0, 0, 1, TCP_LISTEN, 0, 0},
      {TCP_LISTEN, TCPHDR_SYN | TCPHDR_FIN, 0, 0, 0, 0, TCP_LISTEN, 0, 1},
      {TCP_CLOSE, TCPHDR_ACK, 1000, 0, 0, 0, TCP_CLOSE, 0, 1},
  };
  for (const auto &cs : cases) {
    conn c;
    KT_ASSERT_TRUE(t, c.open(1, cs.state));
    c.tp->snd_una = 1000;
    c.tp->snd_nxt = c.tp->write_seq = 1001;
    c.sk->shutdown = cs.shutdown;
    unsigned long abort0 = ext(TCPEXT_TCPABORTONDATA);
    int drops0 = atomic_read(&c.sk->drops);
    struct skbuff *skb = build({.seq = 1, .len = cs.len, .flags = cs.flags, .ack = cs.ack, .window = 3000});
    KT_ASSERT_TRUE(t, skb != nullptr);
    local_bh_disable();
    int r = tcp_rcv_state_process(c.sk, skb);
    local_bh_enable();
    if (r) kfree_skb(skb);
    KT_EXPECT_EQ(t, r, cs.result);
    KT_EXPECT_EQ(t, c.sk->common.state, cs.after);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPABORTONDATA) - abort0, cs.abort_on_data);
    KT_EXPECT_EQ(t, atomic_read(&c.sk->drops) - drops0, cs.drops);
    if (cs.after == TCP_ESTABLISHED) {
      KT_EXPECT_EQ(t, c.tp->snd_una, 1001u);
      KT_EXPECT_EQ(t, c.tp->snd_wnd, 3000u);
      KT_EXPECT_NE(t, c.tp->pred_word, 0u);
    }
    if (cs.after == TCP_FIN_WAIT2 && cs.ack == 1001) KT_EXPECT_TRUE(t, c.sk->shutdown & SEND_SHUTDOWN);
    if (cs.after == TCP_FIN_WAIT2 && cs.len) KT_EXPECT_EQ(t, c.tp->rcv_nxt, 11u);
    if (cs.state == TCP_CLOSE_WAIT_STATE) KT_EXPECT_EQ(t, c.tp->rcv_nxt, 1u);
    if (c.sk->common.state == TCP_LISTEN || c.sk->common.state == TCP_SYN_RECV_STATE)
      tcp_set_state(c.sk, TCP_CLOSE);
    c.close();
  }
}

// A segment for a connection in TIME-WAIT reaches the entry: the record is
// a TIME-WAIT one, not a connection, and stands through every segment.
void t_time_wait_segment(struct ktest *t) {
  using ipv4_test::ip;
  struct net_device *dev = ipv4_test::device_with_address();
  KT_ASSERT_TRUE(t, dev != nullptr);
  struct socket *sock = nullptr;
  KT_ASSERT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock), 0);
  struct sock *sk = sock->sk;
  inet_rcv_saddr(sk) = ip(10, 1, 1, 1);
  inet_daddr(sk) = ip(10, 1, 1, 2);
  inet_dport(sk) = tcp_swab16(1234);
  KT_ASSERT_EQ(t, inet_csk_get_port(sk, 4007), 0);
  KT_ASSERT_TRUE(t, inet_ehash_nolisten(sk, nullptr, nullptr));
  struct tcp_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_net(&init_net)->tw_death_row, TCP_TIME_WAIT);
  KT_ASSERT_TRUE(t, tw != nullptr);
  __inet_twsk_schedule(tw, 6000, false);
  inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
  tcp_set_state(sk, TCP_CLOSE);
  unsigned int refs = refcount_read(&tw->common.refcnt);
  u32 rcv_nxt = tw->tw_rcv_nxt, snd_nxt = tw->tw_snd_nxt;
  // Kept through a RST too.
  tcp_net(&init_net)->tcp_rfc1337 = 1;
  const u8 flag_sets[] = {TCPHDR_ACK, TCPHDR_SYN, TCPHDR_RST, TCPHDR_ACK | TCPHDR_FIN};
  for (u8 flags : flag_sets) {
    ipv4_test::packet_shape p;
    p.saddr = ip(10, 1, 1, 2);
    p.daddr = ip(10, 1, 1, 1);
    p.protocol = IPPROTO_TCP_NUM;
    p.payload = 30;
    struct skbuff *skb = ipv4_test::ipv4_packet(dev, p);
    KT_ASSERT_TRUE(t, skb != nullptr);
    auto *th = (struct tcp_header *)((u8 *)skb->data + 20);
    memset(th, 0, 30);
    th->source = tcp_swab16(1234);
    th->dest = tcp_swab16(4007);
    th->seq = tcp_swab32(tw->tw_rcv_nxt);
    th->doff_res = 5 << 4;
    th->flags = flags;
    th->window = tcp_swab16(1024);
    th->check = csum_tcpudp_magic(p.saddr, p.daddr, 30, IPPROTO_TCP_NUM, csum_partial(th, 30, 0));
    local_bh_disable();
    ipv4_receive_entry(skb, dev, nullptr, dev);
    local_bh_enable();
  }
  tcp_net(&init_net)->tcp_rfc1337 = 0;
  KT_EXPECT_EQ(t, refcount_read(&tw->common.refcnt), refs);
  KT_EXPECT_EQ(t, tw->common.state, TCP_TIME_WAIT);
  KT_EXPECT_EQ(t, tw->tw_rcv_nxt, rcv_nxt);
  KT_EXPECT_EQ(t, tw->tw_snd_nxt, snd_nxt);
  refcount_inc(&tw->common.refcnt);
  inet_twsk_deschedule_put(tw);
  sock_release(sock);
  dev_test::tst_destroy(dev);
}

// The host-wide budget: with a limit of 1, one challenge ACK per second
// leaves, whichever sockets ask.
void t_challenge_budget(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  int saved = tn->tcp_challenge_ack_limit;
  tn->tcp_challenge_ack_limit = 1;
  conn c[3];
  for (auto &x : c) KT_ASSERT_TRUE(t, x.open(100));
  bool measured = false;
  for (int attempt = 0; attempt < 3 && !measured; attempt++) {
    // Start right after a second begins, so all three fall into one second.
    unsigned long second = jiffies / 100;
    while (jiffies / 100 == second) msleep(1);
    second = jiffies / 100;
    int sent_before = sent.n;
    unsigned long ch0 = ext(TCPEXT_TCPCHALLENGEACK);
    for (auto &x : c) {
      x.tp->last_oow_ack_time = 0;
      feed(x, {.seq = 101, .flags = TCPHDR_RST});
    }
    if (jiffies / 100 != second) continue;
    measured = true;
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPCHALLENGEACK) - ch0, 1ul);
    KT_EXPECT_EQ(t, sent.n - sent_before, 1);
  }
  KT_EXPECT_TRUE(t, measured);
  tn->tcp_challenge_ack_limit = saved;
  for (auto &x : c) x.close();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_ooo_merge_and_fill),
    KTEST_CASE(t_sack_blocks),
    KTEST_CASE(t_old_data),
    KTEST_CASE(t_zero_window),
    KTEST_CASE(t_rst_and_syn),
    KTEST_CASE(t_paws),
    KTEST_CASE(t_paws_age_across_wrap),
    KTEST_CASE(t_backlog_dupacks),
    KTEST_CASE(t_header_prediction),
    KTEST_CASE(t_fin),
    KTEST_CASE(t_urgent),
    KTEST_CASE(t_parse_options),
    KTEST_CASE(t_ack_acceptance),
    KTEST_CASE(t_ack_cleans_queue),
    KTEST_CASE(t_mtu_probe_acked), KTEST_CASE(t_rtt_estimator),
    KTEST_CASE(t_window_clamp_and_autotune),
    KTEST_CASE(t_zero_window_probe_answered),
    KTEST_CASE(t_repair_queue),
    KTEST_CASE(t_prune),
    KTEST_CASE(t_forced_charge_memcg),
    KTEST_CASE(t_scrambled_stream),
    KTEST_CASE(t_acks_between_sockets),
    KTEST_CASE(t_syn_sent),
    KTEST_CASE(t_state_table),
    KTEST_CASE(t_time_wait_segment),
    KTEST_CASE(t_challenge_budget),
};

} // namespace

KTEST_SUITE(tcp_receive, cases);
