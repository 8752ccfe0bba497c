// The sender's SACK scoreboard: the blocks of an incoming SACK option
// (D-SACK first) tag the buffers of the retransmit queue, SACKed data is
// shifted onto the previous SACKed buffer to keep the queue short, and the
// reordering metric follows what arrived out of order.  Connections
// without SACK count duplicate ACKs as SACKed segments instead.
#include "net/tcp_recovery.h"
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "tcp_input_internal.h"

namespace {

constexpr unsigned int SACK_MAX_BLOCKS = 4;
constexpr u8 SEG_TAGBITS = SEG_SACKED | SEG_RETRANS | SEG_LOST;
constexpr u8 SEG_ANY_RETRANS = SEG_RETRANS | SEG_EVER_RETRANS | SEG_REPAIRED;

u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The length of one segment of a buffer.
u32 seg_len(const struct skbuff *skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb); }

u32 dsack_segments(const struct tcp_sock *tp, u32 start, u32 end) {
  const u32 len = end - start;
  if (!tp->mss_cur || len <= tp->mss_cur) return 1;
  return (len + tp->mss_cur - 1) / tp->mss_cur;
}

// The D-SACK test of the first block; true when it is accepted.
bool sack_check_dsack(struct sock *sk, const struct tcp_sack_block *blk, unsigned int n, u32 ack_seq,
                      u32 prior_snd_una, struct sack_tag_state *state) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 start0 = blk[0].start_seq, end0 = blk[0].end_seq;
  if (before(start0, ack_seq)) {
    tcp_count_ext(sk, TCPEXT_TCPDSACKRECV);
  } else if (n > 1 && !after(end0, blk[1].end_seq) && !before(start0, blk[1].start_seq)) {
    tcp_count_ext(sk, TCPEXT_TCPDSACKOFORECV);
  } else {
    return false;
  }
  bool ok = before(start0, end0) && end0 - start0 <= tp->max_snd_wnd;
  u32 dup = 0;
  if (ok) {
    dup = dsack_segments(tp, start0, end0);
    tp->dsack_count += dup;
    ok = tp->dsack_count <= tp->total_retrans;
  }
  if (!ok) {
    tcp_count_ext(sk, TCPEXT_TCPDSACKIGNOREDDUBIOUS);
    return false;
  }
  tp->rx_opt.sack_ok |= 4;
  tp->rack_dsack_seen = 1;
  state->flag |= ACKF_DSACKING;
  state->sack_delivered += dup;
  inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPDSACKRECVSEGS] += dup;
  if (tp->undo_marker && tp->undo_retrans > 0 && !after(end0, prior_snd_una) && after(end0, tp->undo_marker))
    tp->undo_retrans = max(0, tp->undo_retrans - (s32)dup);
  return true;
}

bool sack_block_valid(const struct tcp_sock *tp, bool is_dsack, u32 start, u32 end) {
  if (after(end, tp->snd_nxt) || !before(start, end) || !before(start, tp->snd_nxt)) return false;
  if (after(start, tp->snd_una)) return true;
  if (!is_dsack || !tp->undo_marker) return false;
  if (after(end, tp->snd_una)) return false;
  if (!before(start, tp->undo_marker)) return true;
  if (!after(end, tp->undo_marker)) return false;
  return !before(start, end - tp->max_snd_wnd);
}

// The buffer of the retransmit queue that holds `seq`, or none (a block
// starting below the queue walks nothing).
struct skbuff *rtx_find(struct sock *sk, u32 seq) {
  struct rb_tree_node *n = sk->rtx_queue.node;
  while (n) {
    struct skbuff *skb = rb_entry(n, struct skbuff, tree_node);
    if (before(seq, TCP_SKB_CB(skb)->seq))
      n = n->left;
    else if (!before(seq, TCP_SKB_CB(skb)->end_seq))
      n = n->right;
    else
      return skb;
  }
  return nullptr;
}

struct skbuff *sack_position(struct sock *sk, struct skbuff *skb, u32 seq) {
  if (skb && after(TCP_SKB_CB(skb)->seq, seq)) return skb;
  return rtx_find(sk, seq);
}

// A buffer newly tagged: rate accounting, and it leaves the sent-time list when SACKed.
void sack_after_tag(struct sock *sk, struct skbuff *skb, struct sack_tag_state *state) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_rate_segment_delivered(sk, skb, state->rate);
  if ((TCP_SKB_CB(skb)->sacked & SEG_SACKED) && skb->tcp_anchor.next) {
    list_del(&skb->tcp_anchor);
    skb->tcp_anchor = {nullptr, nullptr};
  }
  if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp))) tp->highest_sack = tcp_skb_tree_next(skb);
}

} // namespace

u32 tcp_highest_sack_seq(const struct tcp_sock *tp) {
  if (!tp->sacked_out) return tp->snd_una;
  if (!tp->highest_sack) return tp->snd_nxt;
  return TCP_SKB_CB(tp->highest_sack)->seq;
}

int tcp_sack_shift_fits(struct skbuff *to, struct skbuff *from, int pcount, int bytes) {
  if (to->len + (u32)bytes >= 65535u * 8) return 0;
  if (tcp_skb_pcount(to) + pcount > 65535) return 0;
  if (skb_headlen(from)) return 0;
  return skb_shift_frags_to(to, from, bytes);
}

// ---- tagging one buffer ----

int tcp_sack_block_match_segment(struct sock *sk, struct skbuff *skb, u32 start_seq, u32 end_seq) {
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  int in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
  if (tcp_skb_pcount(skb) > 1 && !in_sack && after(cb->end_seq, start_seq)) {
    const u32 mss = tcp_skb_mss(skb);
    u32 pkt_len;
    in_sack = !after(start_seq, cb->seq);
    if (!in_sack) {
      pkt_len = max(start_seq - cb->seq, mss);
    } else {
      pkt_len = end_seq - cb->seq;
      if (pkt_len < mss) return -EINVAL;
    }
    if (pkt_len > mss) {
      if (in_sack)
        pkt_len = pkt_len / mss * mss;
      else
        pkt_len = (pkt_len + mss - 1) / mss * mss;
    }
    if (!in_sack && pkt_len >= skb->len) return 0;
    const int err = tcp_fragment(sk, 1, skb, pkt_len, mss, GFP_ATOMIC);
    if (err < 0) return err;
  }
  return in_sack;
}

u8 tcp_sack_tag_segment(struct sock *sk, struct sack_tag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
                        bool dup_sack, int pcount, u64 xmit_time) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (dup_sack && (sacked & SEG_ANY_RETRANS)) {
    if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
      tp->undo_retrans = max(0, tp->undo_retrans - pcount);
    if ((sacked & SEG_SACKED) && before(start_seq, state->reord)) state->reord = start_seq;
  }
  if (!after(end_seq, tp->snd_una)) return sacked;
  if (!(sacked & SEG_SACKED)) {
    tcp_rack_note_delivery(tp, sacked, end_seq, xmit_time);
    if (sacked & SEG_RETRANS) {
      if (sacked & SEG_LOST) {
        sacked &= (u8)~(SEG_LOST | SEG_RETRANS);
        tp->lost_out -= (u32)pcount;
        tp->retrans_out -= (u32)pcount;
      }
    } else {
      if (!(sacked & SEG_ANY_RETRANS)) {
        if (before(start_seq, tcp_highest_sack_seq(tp)) && before(start_seq, state->reord))
          state->reord = start_seq;
        if (!after(end_seq, tp->high_seq)) state->flag |= ACKF_ORIG_SACK_ACKED;
        if (!state->first_sackt) state->first_sackt = xmit_time;
        state->last_sackt = xmit_time;
      }
      if (sacked & SEG_LOST) {
        sacked &= (u8)~SEG_LOST;
        tp->lost_out -= (u32)pcount;
      }
    }
    sacked |= SEG_SACKED;
    state->flag |= ACKF_DATA_SACKED;
    tp->sacked_out += (u32)pcount;
    state->sack_delivered += (u32)pcount;
    if (tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq)) tp->lost_cnt_hint += pcount;
  }
  if (dup_sack && (sacked & SEG_RETRANS)) {
    sacked &= (u8)~SEG_RETRANS;
    tp->retrans_out -= (u32)pcount;
  }
  return sacked;
}

// ---- shifting SACKed data onto the previous buffer ----

bool tcp_sack_shifted_merge(struct sock *sk, struct skbuff *prev, struct skbuff *skb, struct sack_tag_state *state,
                            int pcount, int shifted, u32 mss, bool dup_sack) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *pcb = TCP_SKB_CB(prev);
  const u32 start_seq = cb->seq, end_seq = start_seq + (u32)shifted;
  tcp_sack_tag_segment(sk, state, cb->sacked, start_seq, end_seq, dup_sack, pcount, tcp_skb_sent_us(skb));
  tcp_rate_segment_delivered(sk, skb, state->rate);
  if (skb == tp->lost_skb_hint) tp->lost_cnt_hint += pcount;
  pcb->end_seq += (u32)shifted;
  cb->seq += (u32)shifted;
  pcb->tcp_gso_segs = (u16)(pcb->tcp_gso_segs + pcount);
  WARN_ON_ONCE(tcp_skb_pcount(skb) < pcount);
  cb->tcp_gso_segs = (u16)(cb->tcp_gso_segs - pcount);
  if (!pcb->tcp_gso_size) pcb->tcp_gso_size = (u16)mss;
  if (tcp_skb_pcount(skb) <= 1) cb->tcp_gso_size = 0;
  pcb->sacked |= cb->sacked & SEG_EVER_RETRANS;
  if (skb->len > 0) {
    tcp_count_ext(sk, TCPEXT_TCPSACKSHIFTED);
    return false;
  }
  if (skb == tp->retransmit_skb_hint) tp->retransmit_skb_hint = prev;
  if (skb == tp->lost_skb_hint) {
    tp->lost_skb_hint = prev;
    tp->lost_cnt_hint -= tcp_skb_pcount(prev);
  }
  pcb->tcp_flags |= cb->tcp_flags;
  pcb->eor = cb->eor;
  if (cb->tcp_flags & TCPHDR_FIN) pcb->end_seq++;
  if (skb == tp->highest_sack) tp->highest_sack = tcp_skb_tree_next(skb);
  tcp_merge_tx_tstamp(prev, skb);
  pcb->header.tx.delivered_mstamp = 0;
  struct skbuff *highest = tp->highest_sack;
  tcp_rtx_queue_unlink_and_free(skb, sk);
  // The unlink forgets a highest_sack that pointed here; it was moved on above.
  if (highest != skb) tp->highest_sack = highest;
  tcp_count_ext(sk, TCPEXT_TCPSACKMERGED);
  return true;
}

namespace {

bool skb_can_shift(const struct skbuff *skb) { return !skb_headlen(skb) && skb->len; }

// Null: fall back to tagging; `skb`: nothing to do; else the buffer the data went to.
struct skbuff *sack_shift(struct sock *sk, struct skbuff *skb, struct sack_tag_state *state, u32 start_seq,
                          u32 end_seq, bool dup_sack) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct rb_tree_node *pn = rb_prev(&skb->tree_node);
  struct skbuff *prev = pn ? rb_entry(pn, struct skbuff, tree_node) : nullptr;
  u32 mss;
  int len, pcount;
  if (!dup_sack && (cb->sacked & (SEG_LOST | SEG_RETRANS)) == SEG_RETRANS) goto fallback;
  if (!skb_can_shift(skb)) goto fallback;
  if (!after(cb->end_seq, tp->snd_una)) goto fallback;
  if (!prev) goto fallback;
  if ((TCP_SKB_CB(prev)->sacked & SEG_TAGBITS) != SEG_SACKED) goto fallback;
  if (!tcp_skb_can_collapse_to(prev)) goto fallback;
  if (!after(start_seq, cb->seq) && !before(end_seq, cb->end_seq)) {
    len = (int)skb->len;
    pcount = tcp_skb_pcount(skb);
    mss = seg_len(skb);
    if (mss != seg_len(prev)) goto fallback;
  } else {
    if (!after(cb->end_seq, start_seq)) return skb;
    if (tcp_skb_pcount(skb) <= 1) return skb;
    if (after(start_seq, cb->seq)) goto fallback;
    len = (int)(end_seq - cb->seq);
    mss = tcp_skb_mss(skb);
    if (mss != seg_len(prev)) goto fallback;
    if ((u32)len == mss) {
      pcount = 1;
    } else if ((u32)len < mss) {
      return skb;
    } else {
      pcount = len / (int)mss;
      len = pcount * (int)mss;
    }
  }
  if (!after(cb->seq + (u32)len, tp->snd_una)) goto fallback;
  if (!tcp_sack_shift_fits(prev, skb, pcount, len)) goto fallback;
  if (!tcp_sack_shifted_merge(sk, prev, skb, state, pcount, len, mss, dup_sack)) return prev;
  // The buffer went away: the one after it may follow whole.
  skb = tcp_skb_tree_next(prev);
  if (!skb || !skb_can_shift(skb) || (TCP_SKB_CB(skb)->sacked & SEG_TAGBITS) != SEG_SACKED ||
      seg_len(skb) != mss || !tcp_skb_can_collapse_to(prev))
    return prev;
  len = (int)skb->len;
  pcount = tcp_skb_pcount(skb);
  if (tcp_sack_shift_fits(prev, skb, pcount, len))
    tcp_sack_shifted_merge(sk, prev, skb, state, pcount, len, mss, false);
  return prev;
fallback:
  tcp_count_ext(sk, TCPEXT_TCPSACKSHIFTFALLBACK);
  return nullptr;
}

} // namespace

struct skbuff *tcp_sack_walk(struct skbuff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                             struct sack_tag_state *state, u32 start_seq, u32 end_seq, bool dup_sack) {
  struct skbuff *next;
  for (; skb; skb = next) {
    if (!before(TCP_SKB_CB(skb)->seq, end_seq)) break;
    int in_sack = 0;
    bool dup = dup_sack;
    if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
      in_sack = tcp_sack_block_match_segment(sk, skb, next_dup->start_seq, next_dup->end_seq);
      if (in_sack > 0) dup = true;
    }
    if (in_sack <= 0) {
      struct skbuff *moved = sack_shift(sk, skb, state, start_seq, end_seq, dup);
      if (moved && moved != skb) {
        next = tcp_skb_tree_next(moved);
        continue;
      }
      in_sack = moved ? 0 : tcp_sack_block_match_segment(sk, skb, start_seq, end_seq);
    }
    if (in_sack < 0) break;
    if (in_sack) {
      struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
      cb->sacked = tcp_sack_tag_segment(sk, state, cb->sacked, cb->seq, cb->end_seq, dup, tcp_skb_pcount(skb),
                                        tcp_skb_sent_us(skb));
      sack_after_tag(sk, skb, state);
    }
    // Read only now: a split puts the rest of the buffer after it.
    next = tcp_skb_tree_next(skb);
  }
  return skb;
}

// ---- the SACK option of one ACK ----

int tcp_sack_tag_queue(struct sock *sk, const struct skbuff *ack_skb, u32 prior_snd_una, struct sack_tag_state *state) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u8 *opt = (const u8 *)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
  const u32 ack_seq = TCP_SKB_CB(ack_skb)->ack_seq;
  unsigned int n = min((unsigned int)(opt[1] - 2) / 8, SACK_MAX_BLOCKS);
  struct tcp_sack_block wire[SACK_MAX_BLOCKS], used[SACK_MAX_BLOCKS];
  for (unsigned int i = 0; i < n; i++) {
    wire[i].start_seq = get_be32(opt + 2 + 8 * i);
    wire[i].end_seq = get_be32(opt + 6 + 8 * i);
  }
  state->flag = 0;
  state->reord = tp->snd_nxt;
  if (!tp->sacked_out) tp->highest_sack = tcp_rtx_queue_head(sk);
  const bool found_dup = n && sack_check_dsack(sk, wire, n, ack_seq, prior_snd_una, state);
  if (before(ack_seq, prior_snd_una - tp->max_snd_wnd)) return 0;
  if (!tp->packets_out) return state->flag;

  unsigned int used_n = 0;
  int first_sack_index = 0;
  for (unsigned int i = 0; i < n; i++) {
    const bool dup_sack = found_dup && i == 0;
    const u32 start = wire[i].start_seq, end = wire[i].end_seq;
    if (!sack_block_valid(tp, dup_sack, start, end)) {
      if (dup_sack) {
        tcp_count_ext(sk, tp->undo_marker ? TCPEXT_TCPDSACKIGNOREDOLD : TCPEXT_TCPDSACKIGNOREDNOUNDO);
      } else if (!(ack_seq != tp->snd_una && !after(end, tp->snd_una))) {
        tcp_count_ext(sk, TCPEXT_TCPSACKDISCARD);
      }
      if (i == 0) first_sack_index = -1;
      continue;
    }
    if (!after(end, prior_snd_una)) {
      if (i == 0) first_sack_index = -1;
      continue;
    }
    used[used_n++] = wire[i];
  }
  // Ascending order; the D-SACK block is followed through the swaps.
  for (int i = (int)used_n - 1; i > 0; i--) {
    for (int j = 0; j < i; j++) {
      if (after(used[j].start_seq, used[j + 1].start_seq)) {
        struct tcp_sack_block tmp = used[j];
        used[j] = used[j + 1];
        used[j + 1] = tmp;
        if (j == first_sack_index) first_sack_index = j + 1;
        else if (j + 1 == first_sack_index) first_sack_index = j;
      }
    }
  }

  struct tcp_sack_block *cache = tp->rcvd_sack_cache;
  const unsigned int cache_n = SACK_MAX_BLOCKS;
  unsigned int ci = cache_n;
  if (tp->sacked_out) {
    for (ci = 0; ci < cache_n; ci++)
      if (cache[ci].start_seq || cache[ci].end_seq) break;
  }
  struct skbuff *skb = nullptr;
  for (unsigned int i = 0; i < used_n; i++) {
    const u32 start = used[i].start_seq;
    const u32 end = used[i].end_seq;
    const bool dup_sack = found_dup && (int)i == first_sack_index;
    const struct tcp_sack_block *next_dup =
        found_dup && (int)i + 1 == first_sack_index ? &used[i + 1] : nullptr;
    while (ci < cache_n && !after(cache[ci].end_seq, start)) ci++;
    if (ci < cache_n && !dup_sack && after(end, cache[ci].start_seq)) {
      for (;;) {
        if (before(start, cache[ci].start_seq)) {
          skb = sack_position(sk, skb, start);
          skb = tcp_sack_walk(skb, sk, next_dup, state, start, cache[ci].start_seq, dup_sack);
        }
        if (!after(end, cache[ci].end_seq)) break;
        if (next_dup && before(next_dup->start_seq, cache[ci].end_seq)) {
          skb = sack_position(sk, skb, next_dup->start_seq);
          skb = tcp_sack_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
        }
        if (tcp_highest_sack_seq(tp) == cache[ci].end_seq) {
          skb = tp->highest_sack;
          if (!skb) goto done;
          ci++;
          skb = tcp_sack_walk(skb, sk, nullptr, state, start, end, dup_sack);
          break;
        }
        // On past the cached part; the block keeps its own start, so a buffer
        // the cached edge cut through is matched against the whole block.
        skb = sack_position(sk, skb, cache[ci].end_seq);
        ci++;
        while (ci < cache_n && !after(cache[ci].end_seq, start)) ci++;
        if (ci >= cache_n || !after(end, cache[ci].start_seq)) {
          skb = tcp_sack_walk(skb, sk, next_dup, state, start, end, dup_sack);
          break;
        }
      }
      continue;
    }
    if (!before(start, tcp_highest_sack_seq(tp))) {
      skb = tp->highest_sack;
      if (!skb) goto done;
    }
    skb = sack_position(sk, skb, start);
    skb = tcp_sack_walk(skb, sk, next_dup, state, start, end, dup_sack);
  }
done:
  for (unsigned int i = 0; i < cache_n - used_n; i++) cache[i] = {0, 0};
  for (unsigned int j = 0; j < used_n; j++) cache[cache_n - used_n + j] = used[j];
  if (inet_csk(sk)->ca_state != TCP_CA_LOSS || tp->undo_marker) tcp_sack_reordering_update(sk, state->reord, false);
  if ((s32)tp->sacked_out < 0 || (s32)tp->lost_out < 0 || (s32)tp->retrans_out < 0 ||
      tp->sacked_out + tp->lost_out > tp->packets_out)
    WARN_ON_ONCE(1);
  return state->flag;
}

// ---- the reordering metric ----

void tcp_sack_reordering_update(struct sock *sk, u32 low_seq, bool from_timestamp) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 fack = tcp_highest_sack_seq(tp);
  if (!before(low_seq, fack)) return;
  const u32 metric = fack - low_seq;
  if (tp->mss_cur && metric > tp->reordering * tp->mss_cur) {
    const u32 limit = (u32)tcp_net(sock_net(sk))->tcp_max_reordering;
    tp->reordering = min((metric + tp->mss_cur - 1) / tp->mss_cur, limit);
  }
  tp->reord_seen++;
  tcp_count_ext(sk, from_timestamp ? TCPEXT_TCPTSREORDER : TCPEXT_TCPSACKREORDER);
}

// ---- emulated SACK ----

namespace {

// Duplicate ACKs cannot outnumber the segments beyond the holes: when they
// do, the network reordered and the metric grows to cover it.
void reno_limit_check(struct sock *sk, u32 extra) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 holes = min(max(tp->lost_out, 1u), tp->packets_out);
  if (tp->sacked_out + holes <= tp->packets_out) return;
  tp->sacked_out = tp->packets_out - holes;
  tp->reordering = min(tp->packets_out + extra, (u32)tcp_net(sock_net(sk))->tcp_max_reordering);
  tp->reord_seen++;
  tcp_count_ext(sk, TCPEXT_TCPRENOREORDER);
}

} // namespace

void tcp_reno_dupack_add(struct sock *sk, int count, bool ece) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (count <= 0) return;
  const u32 prior = tp->sacked_out;
  tp->sacked_out += (u32)count;
  reno_limit_check(sk, 0);
  const s32 delta = (s32)(tp->sacked_out - prior);
  if (delta > 0) {
    tp->delivered += (u32)delta;
    if (ece) tp->delivered_ce += (u32)delta;
  }
}

void tcp_remove_reno_sacks(struct sock *sk, int acked, bool ece) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (acked <= 0) return;
  const u32 n = (u32)acked;
  const u32 newly = n > tp->sacked_out + 1 ? n - tp->sacked_out : 1;
  tp->delivered += newly;
  if (ece) tp->delivered_ce += newly;
  tp->sacked_out = n - 1 >= tp->sacked_out ? 0 : tp->sacked_out - (n - 1);
  reno_limit_check(sk, n);
}
