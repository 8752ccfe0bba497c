// The sender's view of losses, on a connection whose retransmit queue the
// test fills by hand: SACK blocks tagging the queue (order, limits,
// splits, the cache), D-SACKs, the emulated SACK of duplicate ACKs, the
// recovery state machine with RACK and without, proportional rate
// reduction, the undo of needless reductions, RACK's reordering window and
// delivery-rate samples, and CUBIC's arithmetic.
#include "../tcp_input_internal.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/tcp_cong.h"
#include "net/tcp_cubic.h"
#include "net/tcp_recovery.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

constexpr u32 ISS = 1000000;
constexpr u32 MSS = 1000;
constexpr u64 NOW_US = 50000000;   // the test's microsecond clock

unsigned long ext(unsigned int field) { return inet_net_defaults(&init_net)->mib.ext[field]; }

struct skbuff *paged_buffer(u32 len) {
  int err = 0;
  struct skbuff *skb = alloc_skb_with_frags(MAX_TCP_HEADER, len, 0, &err, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, MAX_TCP_HEADER);
  skb->len = skb->paged_len = len;
  return skb;
}

struct conn {
  struct socket *sock = nullptr;
  struct sock *sk = nullptr;
  struct tcp_sock *tp = nullptr;
  struct connection_sock *icsk = nullptr;
  bool open(bool sack = true) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return false;
    sk = sock->sk;
    tp = tcp_sk(sk);
    icsk = inet_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    tp->mss_cur = MSS;
    tp->rx_opt.sack_ok = sack ? 1 : 0;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->high_seq = ISS;
    tp->max_snd_wnd = tp->snd_wnd = 1 << 20;
    tp->snd_cwnd = 20;
    tp->mstamp_us = NOW_US;
    tp->rtt_min[0].v = 20000;
    tp->srtt_us = 100000 << 3;
    icsk->rto = 100;
    // Reno's arithmetic is the easiest to follow in the expectations.
    return tcp_set_congestion_control(sk, "reno", false, true) == 0;
  }
  // A sent buffer of `segs` segments of MSS bytes, sent `age_us` ago.
  // `paged`: its data in page fragments, as the send path leaves it.
  struct skbuff *sent(u32 segs, u64 age_us, bool paged = false) {
    const u32 len = segs * MSS;
    struct skbuff *skb = paged ? paged_buffer(len) : alloc_skb(len + MAX_TCP_HEADER, GFP_KERNEL);
    if (!skb) return nullptr;
    if (!paged) {
      skb_reserve(skb, MAX_TCP_HEADER);
      memset(skb_put(skb, len), 'x', len);
    }
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seq = tp->snd_nxt;
    cb->end_seq = tp->snd_nxt + len;
    cb->tcp_gso_segs = (u16)segs;
    cb->tcp_gso_size = segs > 1 ? (u16)MSS : 0;
    cb->tcp_flags = TCPHDR_ACK;
    skb->timestamp = (s64)((NOW_US - age_us) * 1000);
    sk->queued_send += (int)skb->true_size;
    sk_mem_charge(sk, (int)skb->true_size);
    tcp_rate_stamp_sent(sk, skb);
    tcp_seq_tree_insert(&sk->rtx_queue, skb);
    list_add_tail(&skb->tcp_anchor, &tp->sent_time_list);
    tp->snd_nxt = tp->write_seq = cb->end_seq;
    tp->packets_out += segs;
    return skb;
  }
  bool fill(unsigned int n, u64 first_age_us = 1000) {
    for (unsigned int i = 0; i < n; i++)
      if (!sent(1, first_age_us - i)) return false;
    return true;
  }
  struct skbuff *nth(unsigned int i) {
    struct skbuff *skb = tcp_rtx_queue_head(sk);
    while (skb && i--) skb = tcp_skb_tree_next(skb);
    return skb;
  }
  // The SACKed buffers as a bit set, buffer 0 in bit 0.
  u32 sacked_map() {
    u32 map = 0, i = 0;
    for (struct skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_tree_next(skb), i++)
      if (TCP_SKB_CB(skb)->sacked & SEG_SACKED) map |= 1u << i;
    return map;
  }
  void close() {
    if (!sock) return;
    inet_csk_clear_xmit_timers(sk);
    tcp_write_queue_purge(sk);
    tcp_clear_loss_counters(sk);
    tcp_set_ca_state(sk, TCP_CA_OPEN);
    tcp_set_state(sk, TCP_CLOSE);
    sock_release(sock);
    sock = nullptr;
  }
};

struct block {
  u32 start, end;  // relative to ISS
};

// An ACK of `ack` (relative) with SACK blocks; `room` blocks in the option's length.
struct skbuff *sack_ack(u32 ack, const block *blocks, unsigned int n, unsigned int room = 0) {
  if (!room) room = n;
  struct skbuff *skb = alloc_skb(256, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_transport_header(skb);
  const unsigned int optlen = 4 + 8 * room;
  u8 *p = skb_put(skb, 20 + optlen);
  memset(p, 0, 20 + optlen);
  auto *th = (struct tcp_header *)p;
  th->doff_res = (u8)(((20 + optlen) / 4) << 4);
  th->flags = TCPHDR_ACK;
  u8 *o = p + 20;
  o[0] = o[1] = 1;
  o[2] = 5;
  o[3] = (u8)(2 + 8 * room);
  for (unsigned int i = 0; i < n; i++) {
    const u32 s = ISS + blocks[i].start, e = ISS + blocks[i].end;
    u8 *b = o + 4 + 8 * i;
    b[0] = (u8)(s >> 24), b[1] = (u8)(s >> 16), b[2] = (u8)(s >> 8), b[3] = (u8)s;
    b[4] = (u8)(e >> 24), b[5] = (u8)(e >> 16), b[6] = (u8)(e >> 8), b[7] = (u8)e;
  }
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  cb->sacked = 22;
  cb->ack_seq = ISS + ack;
  return skb;
}

// Runs one ACK's SACK option through the scoreboard; the flags.
int tag(conn &c, u32 ack, const block *blocks, unsigned int n, unsigned int room = 0,
        struct sack_tag_state *out = nullptr) {
  struct rate_sample rs = {};
  struct sack_tag_state st = {};
  st.rate = &rs;
  struct skbuff *skb = sack_ack(ack, blocks, n, room);
  if (!skb) return -1;
  const int flag = tcp_sack_tag_queue(c.sk, skb, c.tp->snd_una, &st);
  kfree_skb(skb);
  if (out) *out = st;
  return flag;
}

// Ten one-segment buffers; blocks tag exactly what they cover, in any
// order, at most four of them, never at or below snd_una.
void t_sack_tagging(struct ktest *t) {
  const struct {
    const char *name;
    block blocks[5];
    unsigned int n, room;
    u32 want_map, want_sacked;
    bool want_discard;
  } rows[] = {
      {"one block", {{2000, 4000}}, 1, 0, 0x00c, 2, false},
      {"reverse order", {{6000, 7000}, {2000, 3000}}, 2, 0, 0x044, 2, false},
      {"room for five uses four",
       {{1000, 2000}, {3000, 4000}, {5000, 6000}, {7000, 8000}, {9000, 10000}}, 5, 5, 0x0aa, 4, false},
      {"start at snd_una", {{0, 2000}}, 1, 0, 0, 0, true},
      {"beyond snd_nxt", {{9000, 11000}}, 1, 0, 0, 0, true},
      {"partial cover", {{2500, 4000}}, 1, 0, 0x008, 1, false},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    KT_ASSERT_TRUE(t, c.fill(10));
    const unsigned long discard = ext(TCPEXT_TCPSACKDISCARD);
    const int flag = tag(c, 0, r.blocks, r.n, r.room);
    if (c.sacked_map() != r.want_map) KT_FAIL(t, "%s: map %x", r.name, c.sacked_map());
    KT_EXPECT_EQ(t, c.tp->sacked_out, r.want_sacked);
    KT_EXPECT_EQ(t, (flag & ACKF_DATA_SACKED) != 0, r.want_sacked != 0);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPSACKDISCARD) - discard, r.want_discard ? 1ul : 0ul);
    c.close();
  }
}

// The same SACK again touches nothing; data SACKed below the highest SACK
// raises the reordering metric.
void t_sack_cache_and_reordering(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  KT_ASSERT_TRUE(t, c.fill(10));
  const block first[] = {{5000, 6000}};
  KT_EXPECT_TRUE(t, tag(c, 0, first, 1) & ACKF_DATA_SACKED);
  KT_EXPECT_EQ(t, tag(c, 0, first, 1), 0);
  KT_EXPECT_EQ(t, c.tp->sacked_out, 1u);
  KT_EXPECT_EQ(t, c.tp->rcvd_sack_cache[3].start_seq, ISS + 5000);
  const unsigned long reorder = ext(TCPEXT_TCPSACKREORDER);
  const block later[] = {{5000, 6000}, {1000, 2000}};
  KT_EXPECT_TRUE(t, tag(c, 0, later, 2) & ACKF_DATA_SACKED);
  KT_EXPECT_EQ(t, c.sacked_map(), 0x22u);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPSACKREORDER) - reorder, 1ul);
  KT_EXPECT_EQ(t, c.tp->reord_seen, 1u);
  KT_EXPECT_EQ(t, c.tp->reordering, 5u);  // 5000 bytes below the highest SACK
  c.close();
  // A block that grows past the cached one tags the buffer the cached edge
  // cut through: the block covers it whole.
  conn d;
  KT_ASSERT_TRUE(t, d.open());
  KT_ASSERT_TRUE(t, d.fill(10));
  const block part[] = {{2000, 3500}};
  tag(d, 0, part, 1);
  KT_EXPECT_EQ(t, d.sacked_map(), 0x04u);
  const block grown[] = {{2000, 4000}};
  KT_EXPECT_TRUE(t, tag(d, 0, grown, 1) & ACKF_DATA_SACKED);
  KT_EXPECT_EQ(t, d.sacked_map(), 0x0cu);
  KT_EXPECT_EQ(t, d.tp->sacked_out, 2u);
  d.close();
}

// A block that covers part of a multi-segment buffer cuts it on an MSS edge.
void t_sack_splits(struct ktest *t) {
  const struct {
    block blk;
    u32 want_first_end, want_map;
  } rows[] = {
      {{1500, 4000}, 2000, 0x2},      // from the middle: the cut moves up to 2 MSS
      {{2000, 4000}, 2000, 0x2},
      {{1000, 4000}, 1000, 0x2},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.tp->snd_una = ISS - 1000;       // the block may start at the buffer's first byte
    KT_ASSERT_TRUE(t, c.sent(4, 1000) != nullptr);
    tag(c, 0, &r.blk, 1);
    KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(0))->end_seq, ISS + r.want_first_end);
    KT_EXPECT_EQ(t, c.sacked_map(), r.want_map);
    KT_EXPECT_EQ(t, c.tp->packets_out, 4u);
    c.close();
  }
  // A buffer RACK found lost has left the sent-time list: a SACK that cuts
  // it leaves the tail off the list too.
  {
    conn d;
    KT_ASSERT_TRUE(t, d.open());
    d.tp->snd_una = ISS - 1000;
    struct skbuff *lost = d.sent(4, 1000);
    KT_ASSERT_TRUE(t, lost != nullptr);
    tcp_mark_segment_lost(d.sk, lost);
    list_del(&lost->tcp_anchor);
    lost->tcp_anchor = {nullptr, nullptr};
    const block tail = {2000, 4000};
    tag(d, 0, &tail, 1);
    KT_EXPECT_EQ(t, d.sacked_map(), 0x2u);
    KT_EXPECT_EQ(t, d.tp->lost_out, 2u);
    KT_EXPECT_TRUE(t, d.nth(1)->tcp_anchor.next == nullptr);
    KT_EXPECT_TRUE(t, list_empty(&d.tp->sent_time_list));
    d.close();
  }
  // 2.5 MSS from the start of a 4-MSS buffer: the first two segments are SACKed.
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  c.tp->snd_una = ISS - 1000;
  KT_ASSERT_TRUE(t, c.sent(4, 1000) != nullptr);
  const block b = {0, 2500};
  tag(c, 0, &b, 1);
  KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(0))->end_seq, ISS + 2000);
  KT_EXPECT_EQ(t, c.sacked_map(), 0x1u);
  KT_EXPECT_EQ(t, c.tp->sacked_out, 2u);
  c.close();
}

// SACKed data in pages moves onto the SACKed buffer before it, which
// swallows the emptied buffer; the page shift keeps a buffer under 524280
// bytes and 65535 segments.
void t_sack_shift(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  for (int i = 0; i < 4; i++) KT_ASSERT_TRUE(t, c.sent(1, 1000 - i, true) != nullptr);
  // An ACK timestamp asked for alone on the buffer merged away stays asked for.
  TCP_SKB_CB(c.nth(2))->txstamp_ack = 1;
  skb_shinfo(c.nth(2))->tx_ts_key = ISS + 2999;
  const unsigned long merged = ext(TCPEXT_TCPSACKMERGED);
  const block b = {1000, 3000};
  KT_EXPECT_TRUE(t, tag(c, 0, &b, 1) & ACKF_DATA_SACKED);
  KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(1))->txstamp_ack, 1);
  KT_EXPECT_EQ(t, skb_shinfo(c.nth(1))->tx_ts_key, ISS + 2999);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPSACKMERGED) - merged, 1ul);
  KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(1))->seq, ISS + 1000);
  KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(1))->end_seq, ISS + 3000);
  KT_EXPECT_EQ(t, tcp_skb_pcount(c.nth(1)), 2);
  KT_EXPECT_EQ(t, c.nth(1)->len, 2000u);
  KT_EXPECT_EQ(t, TCP_SKB_CB(c.nth(2))->seq, ISS + 3000);
  KT_EXPECT_TRUE(t, c.nth(3) == nullptr);
  KT_EXPECT_EQ(t, c.tp->sacked_out, 2u);
  KT_EXPECT_EQ(t, c.tp->packets_out, 4u);
  KT_EXPECT_TRUE(t, c.tp->highest_sack == c.nth(2));
  // The next block: the last buffer joins them too.
  const block all[] = {{1000, 4000}};
  tag(c, 0, all, 1);
  KT_EXPECT_EQ(t, tcp_skb_pcount(c.nth(1)), 3);
  KT_EXPECT_TRUE(t, c.nth(2) == nullptr);
  KT_EXPECT_EQ(t, c.tp->sacked_out, 3u);
  c.close();

  const struct {
    u32 to_len;
    int to_pcount, pcount, bytes, want;
  } fits[] = {
      {1000, 1, 1, 1000, 1000},
      {524280 - 1100, 1, 1, 1000, 1000},
      {524280 - 1000, 1, 1, 1000, 0},   // would reach 65535 * 8 bytes
      {1000, 65534, 1, 1000, 1000},
      {1000, 65535, 1, 1000, 0},        // would pass 65535 segments
  };
  for (const auto &f : fits) {
    struct skbuff *to = paged_buffer(1000), *from = paged_buffer(1000);
    KT_ASSERT_TRUE(t, to && from);
    const u32 real = to->len;
    to->len = f.to_len;
    TCP_SKB_CB(to)->tcp_gso_segs = (u16)f.to_pcount;
    KT_EXPECT_EQ(t, tcp_sack_shift_fits(to, from, f.pcount, f.bytes), f.want);
    to->len = to->len - f.to_len + real;
    kfree_skb(to);
    kfree_skb(from);
  }
}

// D-SACKs: below the ACK or inside the next block; segments counted by
// MSS; more duplicates than retransmissions is dubious.
void t_dsack(struct ktest *t) {
  const struct {
    const char *name;
    block blocks[2];
    unsigned int n;
    u32 total_retrans;
    unsigned int want_mib;
    u32 want_dup;
    bool accepted;
  } rows[] = {
      {"below the ACK", {{(u32)-4000, (u32)-999}}, 1, 10, TCPEXT_TCPDSACKRECV, 4, true},
      {"inside the next block", {{3000, 4000}, {2000, 5000}}, 2, 10, TCPEXT_TCPDSACKOFORECV, 1, true},
      {"more than retransmitted", {{(u32)-4000, (u32)-999}}, 1, 2, TCPEXT_TCPDSACKRECV, 4, false},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    KT_ASSERT_TRUE(t, c.fill(10));
    c.tp->total_retrans = r.total_retrans;
    c.tp->undo_marker = ISS - 5000;
    c.tp->undo_retrans = 5;
    const unsigned long seen = ext(r.want_mib), segs = ext(TCPEXT_TCPDSACKRECVSEGS),
                        dubious = ext(TCPEXT_TCPDSACKIGNOREDDUBIOUS);
    struct sack_tag_state st;
    const int flag = tag(c, 0, r.blocks, r.n, 0, &st);
    KT_EXPECT_EQ(t, ext(r.want_mib) - seen, 1ul);
    KT_EXPECT_EQ(t, c.tp->dsack_count, r.want_dup);
    if (r.accepted) {
      KT_EXPECT_TRUE(t, flag & ACKF_DSACKING);
      KT_EXPECT_EQ(t, ext(TCPEXT_TCPDSACKRECVSEGS) - segs, (unsigned long)r.want_dup);
      KT_EXPECT_TRUE(t, c.tp->rx_opt.sack_ok & 4);
      KT_EXPECT_TRUE(t, st.sack_delivered >= r.want_dup);
    } else {
      KT_EXPECT_FALSE(t, flag & ACKF_DSACKING);
      KT_EXPECT_EQ(t, ext(TCPEXT_TCPDSACKIGNOREDDUBIOUS) - dubious, 1ul);
    }
    if (r.accepted && r.n == 1) KT_EXPECT_EQ(t, c.tp->undo_retrans, 1);  // 5 - 4 duplicates below the ACK
    c.close();
  }
}

// An ACK of 1000 that carries a D-SACK, in recovery after the head buffer
// was retransmitted; the queue still starts at the prior snd_una.  A block
// is walked from the buffer that holds its start: one starting below the
// queue walks nothing, even where it reaches into the queue, so it splits
// nothing and counts no duplicate for undo; one starting at the head does.
void t_dsack_below_queue(struct ktest *t) {
  const struct {
    const char *name;
    u32 head_segs;
    block dsack;
    s32 want_undo_retrans;
    unsigned long want_fallback;
    unsigned int want_buffers;
  } rows[] = {
      {"from the head", 1, {0, 1000}, 0, 1, 10},
      {"from below the head into it", 1, {(u32)-500, 1000}, 1, 0, 10},
      {"from the head, part of its buffer", 2, {0, 1000}, 1, 1, 11},
      {"from below the head into part of its buffer", 2, {(u32)-500, 1000}, 2, 0, 10},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    KT_ASSERT_TRUE(t, c.sent(r.head_segs, 2000));
    KT_ASSERT_TRUE(t, c.fill(9));
    TCP_SKB_CB(c.nth(0))->sacked = SEG_RETRANS | SEG_EVER_RETRANS;
    c.tp->retrans_out = r.head_segs;
    c.tp->total_retrans = 4;
    c.tp->snd_ssthresh = 10;
    tcp_enter_recovery_state(c.sk, false);
    KT_EXPECT_EQ(t, c.tp->undo_retrans, (s32)r.head_segs);
    // The ACK has moved snd_una; the buffers it covers are freed after tagging.
    c.tp->snd_una = ISS + 1000;
    const unsigned long fallback = ext(TCPEXT_TCPSACKSHIFTFALLBACK), recv = ext(TCPEXT_TCPDSACKRECV),
                        old = ext(TCPEXT_TCPDSACKIGNOREDOLD);
    struct rate_sample rs = {};
    struct sack_tag_state st = {};
    st.rate = &rs;
    struct skbuff *ack = sack_ack(1000, &r.dsack, 1);
    KT_ASSERT_TRUE(t, ack != nullptr);
    const int flag = tcp_sack_tag_queue(c.sk, ack, ISS, &st);
    kfree_skb(ack);
    KT_EXPECT_TRUE(t, flag & ACKF_DSACKING);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPDSACKRECV) - recv, 1ul);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPDSACKIGNOREDOLD) - old, 0ul);
    if (c.tp->undo_retrans != r.want_undo_retrans) KT_FAIL(t, "%s: undo_retrans %d", r.name, c.tp->undo_retrans);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPSACKSHIFTFALLBACK) - fallback, r.want_fallback);
    unsigned int buffers = 0;
    for (struct skbuff *skb = tcp_rtx_queue_head(c.sk); skb; skb = tcp_skb_tree_next(skb)) buffers++;
    if (buffers != r.want_buffers) KT_FAIL(t, "%s: %u buffers", r.name, buffers);
    KT_EXPECT_EQ(t, c.sacked_map(), 0u);
    KT_EXPECT_EQ(t, c.tp->sacked_out, 0u);
    KT_EXPECT_EQ(t, c.tp->retrans_out, r.head_segs);
    c.tp->snd_una = ISS;
    c.close();
  }
}

// Without SACK: three packets out, none lost; the third duplicate ACK is
// more than can be beyond one hole.
void t_reno_dupacks(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open(false));
  KT_ASSERT_TRUE(t, c.fill(3));
  const unsigned long reorder = ext(TCPEXT_TCPRENOREORDER);
  for (int i = 0; i < 3; i++) tcp_reno_dupack_add(c.sk, 1, false);
  KT_EXPECT_EQ(t, c.tp->sacked_out, 2u);
  KT_EXPECT_EQ(t, c.tp->reordering, 3u);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPRENOREORDER) - reorder, 1ul);
  KT_EXPECT_EQ(t, c.tp->delivered, 2u);
  c.close();
}

// One ACK's run: SACK tagging, then the state machine for a dubious ACK.
void dubious_ack(conn &c, const block *blocks, unsigned int n, int *rexmit) {
  int flag = tag(c, 0, blocks, n);
  *rexmit = RETX_NONE;
  tcp_loss_state_machine(c.sk, c.tp->snd_una, 0, &flag, rexmit);
}

// A hole at the head with segments SACKed after it: RACK waits while the
// hole may be reordered, until three SACKed segments make its window 0;
// without RACK the duplicate-ACK threshold decides.
void t_recovery_start(struct ktest *t) {
  struct tcp_net_settings *tn = tcp_net(&init_net);
  const int saved = tn->tcp_recovery;
  for (int rack = 1; rack >= 0; rack--) {
    tn->tcp_recovery = rack;
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    KT_ASSERT_TRUE(t, c.fill(10));
    const unsigned long recoveries = ext(TCPEXT_TCPSACKRECOVERY);
    int rexmit;
    // The ACKs come in with bottom halves off, as from the receive path: the
    // reordering timer the first ones arm (a few ticks) cannot mark the hole
    // lost in between, however many ticks pass meanwhile.
    local_bh_disable();
    for (u32 i = 1; i <= 2; i++) {
      const block b = {i * MSS, (i + 1) * MSS};
      dubious_ack(c, &b, 1, &rexmit);
      KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_DISORDER);
      KT_EXPECT_EQ(t, c.tp->lost_out, 0u);
    }
    if (rack) KT_EXPECT_EQ(t, c.icsk->pending_event, TIMER_EVENT_REO_TIMEOUT);
    const block b = {3 * MSS, 4 * MSS};
    dubious_ack(c, &b, 1, &rexmit);
    KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT_TRUE(t, TCP_SKB_CB(c.nth(0))->sacked & SEG_LOST);
    KT_EXPECT_EQ(t, c.tp->lost_out, 1u);
    KT_EXPECT_EQ(t, rexmit, RETX_LOST);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPSACKRECOVERY) - recoveries, 1ul);
    KT_EXPECT_EQ(t, c.tp->high_seq, c.tp->snd_nxt);
    inet_csk_clear_xmit_timers(c.sk);
    local_bh_enable();
    c.close();
  }
  tn->tcp_recovery = saved;
}

// Proportional rate reduction.
void t_prr(struct ktest *t) {
  const struct {
    u32 prior_cwnd, ssthresh, in_flight, prr_delivered, prr_out, delivered;
    int flag;
    u32 want_cwnd;
  } rows[] = {
      {20, 10, 15, 0, 0, 2, 0, 16},                        // above ssthresh: ceil(10 * 2 / 20) - 0 = 1
      {20, 10, 15, 4, 2, 2, 0, 16},                        // ceil(10 * 6 / 20) - 2 = 1
      {20, 10, 5, 0, 1, 3, 0, 8},                          // below: min(5, 3)
      {20, 10, 5, 6, 1, 1, ACKF_RETRANS_DATA_ACKED, 10},   // slow-start bound: min(5, max(6, 1) + 1)
      {20, 10, 15, 0, 3, 1, 0, 15},                        // nothing more to send yet
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.tp->packets_out = r.in_flight;
    c.tp->prior_cwnd = r.prior_cwnd;
    c.tp->snd_ssthresh = r.ssthresh;
    c.tp->prr_delivered = r.prr_delivered;
    c.tp->prr_out = r.prr_out;
    tcp_prr_cwnd_update(c.sk, r.delivered, r.flag);
    KT_EXPECT_EQ(t, c.tp->snd_cwnd, r.want_cwnd);
    c.tp->packets_out = 0;
    c.close();
  }
}

// ECE in Open enters CWR once; CWR holds until snd_una passes high_seq.
void t_cwr(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  KT_ASSERT_TRUE(t, c.fill(10));
  int rexmit = RETX_NONE, flag = ACKF_ECE;
  tcp_loss_state_machine(c.sk, c.tp->snd_una, 0, &flag, &rexmit);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_CWR);
  const u32 ssthresh = c.tp->snd_ssthresh;
  KT_EXPECT_EQ(t, ssthresh, 10u);
  flag = ACKF_ECE;
  tcp_loss_state_machine(c.sk, c.tp->snd_una, 0, &flag, &rexmit);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_CWR);
  KT_EXPECT_EQ(t, c.tp->snd_ssthresh, ssthresh);
  // Exactly high_seq is not enough; beyond it CWR ends.
  c.tp->snd_una = c.tp->high_seq;
  flag = ACKF_SND_UNA_ADVANCED;
  tcp_loss_state_machine(c.sk, ISS, 0, &flag, &rexmit);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_CWR);
  c.tp->high_seq -= 1;
  flag = ACKF_SND_UNA_ADVANCED;
  tcp_loss_state_machine(c.sk, ISS, 0, &flag, &rexmit);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_OPEN);
  KT_EXPECT_EQ(t, c.tp->snd_cwnd, ssthresh);
  c.tp->snd_una = ISS;
  c.close();
}

// Every retransmission reported duplicate: the reduction is undone.
void t_dsack_undo(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  KT_ASSERT_TRUE(t, c.fill(10));
  struct skbuff *rtx = c.nth(1);
  TCP_SKB_CB(rtx)->sacked = SEG_LOST | SEG_RETRANS | SEG_EVER_RETRANS;
  c.tp->lost_out = c.tp->retrans_out = 1;
  c.tp->total_retrans = 1;
  c.tp->snd_ssthresh = 10;
  tcp_enter_recovery_state(c.sk, false);
  KT_EXPECT_EQ(t, c.tp->undo_retrans, 1);
  KT_EXPECT_EQ(t, c.tp->prior_ssthresh, 15u);   // cwnd/2 + cwnd/4 of 20
  c.tp->snd_cwnd = 9;
  const unsigned long undos = ext(TCPEXT_TCPDSACKUNDO);
  const block blocks[] = {{1000, 2000}, {1000, 3000}};
  int rexmit;
  dubious_ack(c, blocks, 2, &rexmit);
  KT_EXPECT_EQ(t, c.tp->undo_retrans, 0);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPDSACKUNDO) - undos, 1ul);
  KT_EXPECT_EQ(t, c.tp->snd_cwnd, 20u);          // the congestion control's undo: the window before
  KT_EXPECT_EQ(t, c.tp->snd_ssthresh, 15u);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_DISORDER);
  KT_EXPECT_EQ(t, c.tp->undo_marker, 0u);
  KT_EXPECT_EQ(t, c.tp->retrans_out, 0u);
  c.close();
}

// Timeouts: every segment is lost; a second timeout in the same episode
// does not lower ssthresh again; F-RTO finds a spurious one.
void t_rto_and_frto(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  KT_ASSERT_TRUE(t, c.fill(10));
  c.tp->snd_ssthresh = 10;
  tcp_enter_loss_state(c.sk);
  KT_EXPECT_EQ(t, c.icsk->ca_state, TCP_CA_LOSS);
  KT_EXPECT_EQ(t, c.tp->lost_out, 10u);
  KT_EXPECT_EQ(t, c.tp->snd_cwnd, 1u);
  KT_EXPECT_EQ(t, c.tp->snd_ssthresh, 10u);
  KT_EXPECT_TRUE(t, c.tp->frto);
  const unsigned long undos = ext(TCPEXT_TCPLOSSUNDO), spurious = ext(TCPEXT_TCPSPURIOUSRTOS);
  const block b = {5000, 6000};
  int rexmit;
  dubious_ack(c, &b, 1, &rexmit);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPLOSSUNDO) - undos, 1ul);
  KT_EXPECT_EQ(t, ext(TCPEXT_TCPSPURIOUSRTOS) - spurious, 1ul);
  KT_EXPECT_TRUE(t, c.icsk->ca_state <= TCP_CA_DISORDER);
  KT_EXPECT_EQ(t, c.tp->lost_out, 0u);
  KT_EXPECT_EQ(t, c.tp->snd_ssthresh, 15u);
  c.close();

  conn d;
  KT_ASSERT_TRUE(t, d.open());
  KT_ASSERT_TRUE(t, d.fill(10));
  tcp_enter_recovery_state(d.sk, false);
  const u32 ssthresh = d.tp->snd_ssthresh;
  d.tp->snd_cwnd = 4;
  d.icsk->retransmits = 1;
  tcp_enter_loss_state(d.sk);
  KT_EXPECT_EQ(t, d.tp->snd_ssthresh, ssthresh);
  d.close();
}

// RACK's reordering window, its adaptation and what advances it.
void t_rack(struct ktest *t) {
  const struct {
    u32 reord_seen;
    u8 state, steps;
    u32 sacked_out, want;
  } rows[] = {
      {1, TCP_CA_OPEN, 1, 0, 10000},     // min RTT 40 ms / 4, below srtt / 8
      {1, TCP_CA_OPEN, 2, 0, 20000},
      {1, TCP_CA_OPEN, 255, 0, 100000},  // capped at srtt / 8
      {0, TCP_CA_RECOVERY, 1, 0, 0},
      {0, TCP_CA_OPEN, 1, 3, 0},         // three SACKed: be aggressive
      {0, TCP_CA_OPEN, 1, 2, 10000},
  };
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    c.tp->rtt_min[0].v = 40000;
    c.tp->reord_seen = r.reord_seen;
    c.icsk->ca_state = r.state;
    c.tp->rack_reo_wnd_steps = r.steps;
    c.tp->sacked_out = r.sacked_out;
    KT_EXPECT_EQ(t, tcp_rack_reo_wnd(c.sk), r.want);
    c.tp->sacked_out = 0;
    c.icsk->ca_state = TCP_CA_OPEN;
    c.close();
  }
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  // A D-SACK widens the window for sixteen recoveries.
  struct rate_sample rs = {};
  rs.prior_delivered = 5;
  c.tp->delivered = 7;
  c.tp->rack_dsack_seen = 1;
  tcp_rack_adapt_window(c.sk, &rs);
  KT_EXPECT_EQ(t, c.tp->rack_reo_wnd_steps, 2);
  KT_EXPECT_EQ(t, c.tp->rack_reo_wnd_persist, 16);
  KT_EXPECT_EQ(t, c.tp->rack_last_delivered, 7u);
  for (int i = 0; i < 16; i++) {
    tcp_set_ca_state(c.sk, TCP_CA_RECOVERY);
    c.tp->undo_marker = 0;
    tcp_undo_after_recovery(c.sk);
    tcp_rack_adapt_window(c.sk, &rs);
  }
  KT_EXPECT_EQ(t, c.tp->rack_reo_wnd_steps, 1);
  // A retransmission SACKed sooner than the minimum RTT may be the original's delivery.
  c.tp->rtt_min[0].v = 20000;
  c.tp->rack_advanced = 0;
  tcp_rack_note_delivery(c.tp, SEG_RETRANS | SEG_EVER_RETRANS, ISS + 1000, NOW_US - 10);
  KT_EXPECT_EQ(t, c.tp->rack_advanced, 0);
  // The same microsecond: the higher end counts as sent later.
  tcp_rack_note_delivery(c.tp, 0, ISS + 2000, NOW_US - 30000);
  tcp_rack_note_delivery(c.tp, 0, ISS + 1000, NOW_US - 30000);
  KT_EXPECT_EQ(t, c.tp->rack_end_seq, ISS + 2000);
  KT_EXPECT_EQ(t, c.tp->rack_advanced, 1);
  c.close();
}

// Delivery-rate samples.
void t_rate_samples(struct ktest *t) {
  conn c;
  KT_ASSERT_TRUE(t, c.open());
  c.tp->app_limited = 0;
  // The first send after idle starts the interval.
  struct skbuff *skb = c.sent(1, 30000);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_EQ(t, c.tp->first_tx_mstamp, NOW_US - 30000);
  KT_EXPECT_EQ(t, c.tp->delivered_mstamp, NOW_US - 30000);
  const struct {
    u64 prior_mstamp_age;
    u32 delivered;
    bool app_limited;
    u32 kept_delivered, kept_interval;
    long want_interval;
    u32 want_kept_delivered;
  } rows[] = {
      {10000, 1, false, 0, 0, -1, 0},            // shorter than the minimum RTT
      {40000, 4, false, 100, 1000, 40000, 4},    // not limited: always kept
      {40000, 4, true, 100, 1000, 40000, 100},   // limited and slower: not kept
      {40000, 4, true, 1, 100000, 40000, 4},     // limited but faster: kept
  };
  for (const auto &r : rows) {
    struct rate_sample rs = {};
    rs.prior_mstamp = NOW_US - r.prior_mstamp_age;
    rs.prior_delivered = 1;
    rs.interval_us = 5000;
    rs.is_app_limited = r.app_limited;
    c.tp->delivered = 1 + r.delivered;
    c.tp->rate_delivered = r.kept_delivered;
    c.tp->rate_interval_us = r.kept_interval;
    tcp_rate_sample_build(c.sk, r.delivered, 0, false, &rs);
    KT_EXPECT_EQ(t, rs.interval_us, r.want_interval);
    KT_EXPECT_EQ(t, c.tp->rate_delivered, r.want_kept_delivered);
  }
  struct rate_sample rs = {};
  tcp_rate_sample_build(c.sk, 1, 0, false, &rs);
  KT_EXPECT_EQ(t, rs.delivered, -1);  // no timing information
  // Application-limited: nothing left to send and below TCP no more than a
  // 0-byte buffer's true size (448 bytes, a pure ACK in the queue).
  KT_ASSERT_EQ(t, sk_wmem_alloc_get(c.sk), 0);
  const struct {
    int below;
    bool limited;
  } below_rows[] = {{0, true}, {448, true}, {449, false}};
  for (const auto &b : below_rows) {
    c.tp->app_limited = 0;
    c.tp->write_seq = c.tp->snd_nxt;
    refcount_set(&c.sk->send_mem, 1 + b.below);
    tcp_rate_check_app_limited(c.sk);
    refcount_set(&c.sk->send_mem, 1);
    if ((c.tp->app_limited != 0) != b.limited) KT_FAIL(t, "%d bytes below TCP: app_limited %u", b.below, c.tp->app_limited);
  }
  c.close();
}

// CUBIC's integer arithmetic.
void t_cubic(struct ktest *t) {
  const struct {
    u64 a;
    u32 root;
  } roots[] = {{0, 0}, {27, 3}, {1000, 10}, {1ull << 30, 1024}, {64, 4}};
  for (const auto &r : roots) KT_EXPECT_EQ(t, cubic_root(r.a), r.root);

  conn c;
  KT_ASSERT_TRUE(t, c.open());
  KT_ASSERT_EQ(t, tcp_set_congestion_control(c.sk, "cubic", false, true), 0);
  auto *ca = (struct cubic_state_record *)inet_csk_ca(c.sk);
  const struct {
    u32 last_max, want_ssthresh, want_last_max;
  } cuts[] = {{200, 70, 85}, {50, 70, 100}, {0, 70, 100}};
  for (const auto &r : cuts) {
    c.tp->snd_cwnd = 100;
    ca->last_max_cwnd = r.last_max;
    KT_EXPECT_EQ(t, cubic_recalc_ssthresh(c.sk), r.want_ssthresh);
    KT_EXPECT_EQ(t, ca->last_max_cwnd, r.want_last_max);
  }
  // beta changed at run time changes the reduction.
  const int saved_beta = cubic_beta;
  cubic_beta = 512;
  c.tp->snd_cwnd = 100;
  KT_EXPECT_EQ(t, cubic_recalc_ssthresh(c.sk), 50u);
  cubic_beta = saved_beta;
  // Congestion avoidance: the first epoch grows at most one per 20 ACKs,
  // and no epoch faster than one per two.
  const struct {
    u32 last_max, epoch_age, acks, most;
  } growth[] = {{0, 0, 400, 20}, {101, 10000, 400, 200}};  // the second far up the curve
  for (const auto &g : growth) {
    memset(ca, 0, sizeof(*ca));
    ca->last_max_cwnd = g.last_max;
    if (g.epoch_age) ca->epoch_start = tcp_now() - g.epoch_age;
    c.tp->snd_cwnd = 100;
    c.tp->snd_ssthresh = 50;
    c.tp->snd_cwnd_cnt = 0;
    c.tp->cwnd_limited = 1;
    for (u32 i = 0; i < g.acks; i++) cubic_cong_avoid(c.sk, 0, 1);
    const u32 grown = c.tp->snd_cwnd - 100;
    if (grown > g.most) KT_FAIL(t, "last_max %u: grew %u over %u ACKs", g.last_max, grown, g.acks);
    KT_EXPECT_TRUE(t, ca->cnt >= 2);
  }
  c.close();
}

// Hybrid slow start: an ACK train longer than the threshold ends slow
// start, unless ACK-train detection is off or cwnd is below the low window;
// so does an RTT grown past the delay threshold once a round has its
// samples.  Both detections on one ACK are both counted.
void t_hystart(struct ktest *t) {
  const struct {
    int detect;
    u32 cwnd;
    s32 rtt_us;
    u8 samples;
    bool want_found;
    unsigned long train, delay;  // detections counted
    u32 pacing_rate, round_us;   // the round's age at this ACK
  } rows[] = {
      {3, 20, 1000, 0, true, 1, 0, 0, 100000}, {2, 20, 1000, 0, false, 0, 0, 0, 100000},
      {1, 20, 1000, 0, true, 1, 0, 0, 100000}, {3, 10, 1000, 0, false, 0, 0, 0, 100000},
      {2, 20, 6000, 8, true, 0, 1, 0, 100000},   // 6000 > 1000 + 4000
      {2, 20, 5000, 8, false, 0, 0, 0, 100000},  // not beyond the threshold
      {2, 20, 6000, 7, false, 0, 0, 0, 100000},  // the round's samples not all taken yet
      {3, 20, 6000, 8, true, 1, 1, 0, 100000},
      // Unpaced, the train threshold is half of the minimum RTT and the
      // cushion: none without a rate, 61 us at an unlimited one, at most 1 ms.
      {1, 20, 1000, 0, true, 1, 0, 0, 520},     // 520 > 500
      {1, 20, 1000, 0, false, 0, 0, ~0u, 520},  // 520 <= (1000 + 61) / 2
      {1, 20, 1000, 0, false, 0, 0, 1000, 900}, // 900 <= (1000 + 1000) / 2
      {1, 20, 1000, 0, true, 1, 0, 1000, 1001},
  };
  const int saved = cubic_hystart_detect;
  for (const auto &r : rows) {
    conn c;
    KT_ASSERT_TRUE(t, c.open());
    KT_ASSERT_EQ(t, tcp_set_congestion_control(c.sk, "cubic", false, true), 0);
    auto *ca = (struct cubic_state_record *)inet_csk_ca(c.sk);
    cubic_hystart_detect = r.detect;
    c.tp->snd_cwnd = r.cwnd;
    c.tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    c.sk->pacing_rate = r.pacing_rate;
    ca->epoch_start = 0;
    ca->found = 0;
    ca->delay_min = 1000;
    ca->end_seq = c.tp->snd_una;
    ca->round_start = (u32)NOW_US - r.round_us;
    ca->last_ack = (u32)NOW_US - 100;
    ca->sample_cnt = r.samples;
    ca->curr_rtt = ~0u;
    const unsigned long train0 = ext(TCPEXT_TCPHYSTARTTRAINDETECT), delay0 = ext(TCPEXT_TCPHYSTARTDELAYDETECT);
    const struct ack_sample sample = {1, r.rtt_us, 0};
    cubictcp.pkts_acked(c.sk, &sample);
    KT_EXPECT_EQ(t, ca->found != 0, r.want_found);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPHYSTARTTRAINDETECT) - train0, r.train);
    KT_EXPECT_EQ(t, ext(TCPEXT_TCPHYSTARTDELAYDETECT) - delay0, r.delay);
    KT_EXPECT_EQ(t, c.tp->snd_ssthresh, r.want_found ? r.cwnd : TCP_INFINITE_SSTHRESH);
    c.close();
  }
  cubic_hystart_detect = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_sack_tagging),
    KTEST_CASE(t_sack_cache_and_reordering),
    KTEST_CASE(t_sack_splits),
    KTEST_CASE(t_sack_shift),
    KTEST_CASE(t_dsack),
    KTEST_CASE(t_dsack_below_queue),
    KTEST_CASE(t_reno_dupacks),
    KTEST_CASE(t_recovery_start),
    KTEST_CASE(t_prr),
    KTEST_CASE(t_cwr),
    KTEST_CASE(t_dsack_undo),
    KTEST_CASE(t_rto_and_frto),
    KTEST_CASE(t_rack),
    KTEST_CASE(t_rate_samples),
    KTEST_CASE(t_cubic),
    KTEST_CASE(t_hystart),
};

} // namespace

KTEST_SUITE(tcp_loss, cases);
