// Two uses of the send time every transmitted buffer carries: the
// delivery-rate sample of each ACK (segments delivered over the longer of
// the send and ACK phases, marked when the application limited it), and
// RACK, which declares a segment lost once one sent sufficiently later has
// been delivered, with a reordering window that D-SACKs widen.
#include "net/tcp_recovery.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/win_minmax.h"
#include "tcp_input_internal.h"

namespace {

// (t1, seq1) was sent after (t2, seq2).
bool sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2) { return t1 > t2 || (t1 == t2 && after(seq1, seq2)); }

// Slot 0 of the windowed filter holds the best value, here the smallest RTT of the window.
u32 min_rtt_us(const struct tcp_sock *tp) { return tp->rtt_min[0].v; }

constexpr u32 TRUE_SIZE_ONE_BYTE = 449;

} // namespace

// ---- delivery-rate sampling ----

void tcp_rate_stamp_sent(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  // With nothing in flight a new sampling phase starts at this send. Otherwise a pause of two
  // seconds would count as part of the next interval and the rate would come out far too low.
  if (!tp->packets_out) {
    const u64 t = tcp_skb_sent_us(skb);
    tp->first_tx_mstamp = t;
    tp->delivered_mstamp = t;
  }
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // The buffer carries the counters as they stood when it left, and its ACK subtracts them: 100
  // delivered at the send and 130 at the ACK make a sample of 30. This has to follow the idle
  // restart above.
  cb->header.tx.first_tx_mstamp = tp->first_tx_mstamp;
  cb->header.tx.delivered_mstamp = tp->delivered_mstamp;
  cb->header.tx.delivered = tp->delivered;
  cb->header.tx.is_app_limited = tp->app_limited ? 1 : 0;
  cb->header.tx.in_flight = (cb->end_seq - tp->snd_una) & 0x3FFFFFFF;
}

void tcp_rate_segment_delivered(struct sock *sk, struct skbuff *skb, struct rate_sample *rs) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // A zero stamp marks a buffer already counted when it was SACKed; the last line of this function
  // clears it so that the later cumulative ACK does not sample it again.
  if (!cb->header.tx.delivered_mstamp) return;
  const u64 t = tcp_skb_sent_us(skb);
  // One ACK can deliver many buffers, and the sample is taken from the one sent last, with end_seq
  // breaking ties. Its send time then becomes the start of the send phase for buffers transmitted
  // from now on.
  if (!rs->prior_delivered || sent_after(t, tp->first_tx_mstamp, cb->end_seq, rs->last_end_seq)) {
    rs->prior_delivered = cb->header.tx.delivered;
    rs->prior_mstamp = cb->header.tx.delivered_mstamp;
    rs->is_app_limited = cb->header.tx.is_app_limited;
    rs->is_retrans = cb->sacked & (SEG_RETRANS | SEG_EVER_RETRANS | SEG_REPAIRED);
    rs->last_end_seq = cb->end_seq;
    tp->first_tx_mstamp = t;
    const s64 snd = (s64)(t - cb->header.tx.first_tx_mstamp);
    rs->interval_us = snd > 0 ? (long)snd : 0;
  }
  if (cb->sacked & SEG_SACKED) cb->header.tx.delivered_mstamp = 0;
}

void tcp_rate_sample_build(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs) {
  struct tcp_sock *tp = tcp_sk(sk);
  // The mark is a delivered count, not a flag: with a mark of 50, limiting ends once 51 segments
  // are delivered.
  if (tp->app_limited && after(tp->delivered, tp->app_limited)) tp->app_limited = 0;
  if (delivered) tp->delivered_mstamp = tp->mstamp_us;
  rs->acked_sacked = delivered;
  rs->losses = (int)lost;
  if (!rs->prior_mstamp || is_sack_reneg) {
    rs->delivered = -1;
    rs->interval_us = -1;
    return;
  }
  rs->delivered = (s32)(tp->delivered - rs->prior_delivered);
  const long snd = rs->interval_us;
  const s64 ack_phase = (s64)(tp->mstamp_us - rs->prior_mstamp);
  const long ack = ack_phase > 0 ? (long)ack_phase : 0;
  // Taking the longer phase keeps bunched ACKs from inflating the rate: 30 segments sent over
  // 10000 us but acknowledged within 2000 us are rated over 10000 us.
  rs->interval_us = max(snd, ack);
  rs->snd_interval_us = (u32)snd;
  rs->rcv_interval_us = (u32)ack;
  if (rs->interval_us < (long)min_rtt_us(tp)) {
    rs->interval_us = -1;
    return;
  }
  // The two rates are compared by cross-multiplying in 64 bits, without a division. A limited
  // sample of 20 in 10000 us replaces 30 in 20000 us, since 400000 >= 300000; a limited sample
  // that is slower is ignored, while an unlimited one is stored regardless.
  if (!rs->is_app_limited ||
      (u64)(u32)rs->delivered * tp->rate_interval_us >= (u64)tp->rate_delivered * (u32)rs->interval_us) {
    tp->rate_delivered = (u32)rs->delivered;
    tp->rate_interval_us = (u32)rs->interval_us;
    tp->rate_app_limited = rs->is_app_limited;
  }
}

void tcp_rate_check_app_limited(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->write_seq - tp->snd_nxt < tp->mss_cur && sk_wmem_alloc_get(sk) < (int)TRUE_SIZE_ONE_BYTE &&
      tcp_packets_in_flight(tp) < tp->snd_cwnd && tp->lost_out <= tp->retrans_out) {
    const u32 v = tp->delivered + tcp_packets_in_flight(tp);
    // Zero means not limited, so a sum of zero is stored as 1.
    tp->app_limited = v ? v : 1;
  }
}

// ---- RACK ----

u32 tcp_rack_reo_wnd(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const u8 state = inet_csk(sk)->ca_state;
  if (!tp->reord_seen) {
    if (state == TCP_CA_RECOVERY || state == TCP_CA_LOSS) return 0;
    if (tp->sacked_out >= tp->reordering && !(tcp_net(sock_net(sk))->tcp_recovery & 4)) return 0;
  }
  // A quarter of the minimum RTT per step, capped at the smoothed RTT, which is stored times
  // eight. With a minimum of 40000 us and a smoothed 50000 us, one step gives 10000 us, and six
  // steps are cut from 60000 to 50000.
  return min((min_rtt_us(tp) >> 2) * tp->rack_reo_wnd_steps, tp->srtt_us >> 3);
}

s32 tcp_rack_time_left(const struct tcp_sock *tp, const struct skbuff *skb, u32 reo_wnd_us) {
  const s64 age = (s64)(tp->mstamp_us - tcp_skb_sent_us(skb));
  return (s32)((s64)tp->rack_rtt_us + reo_wnd_us - (age > 0 ? age : 0));
}

void tcp_rack_scan_losses(struct sock *sk, u32 *wait_us) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 reo_wnd = tcp_rack_reo_wnd(sk);
  *wait_us = 0;
  struct list_head *pos, *n;
  for (pos = tp->sent_time_list.next, n = pos->next; pos != &tp->sent_time_list; pos = n, n = pos->next) {
    struct skbuff *skb = container_of(pos, struct skbuff, tcp_anchor);
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if ((cb->sacked & (SEG_LOST | SEG_RETRANS)) == SEG_LOST) continue;
    // Stopping here relies on the list being in send order: nothing after this buffer can have
    // been sent before the latest delivered one.
    if (!sent_after(tp->rack_xmit_time, tcp_skb_sent_us(skb), tp->rack_end_seq, cb->end_seq)) break;
    const s32 left = tcp_rack_time_left(tp, skb, reo_wnd);
    if (left <= 0) {
      tcp_mark_segment_lost(sk, skb);
      list_del(&skb->tcp_anchor);
      skb->tcp_anchor = {nullptr, nullptr};
    } else if ((u32)left > *wait_us) {
      *wait_us = (u32)left;
    }
  }
}

bool tcp_rack_mark_losses(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->rack_advanced) return false;
  tp->rack_advanced = 0;
  u32 wait;
  tcp_rack_scan_losses(sk, &wait);
  if (!wait) return false;
  const u32 when = min(usecs_to_ticks(wait) + TCP_TIMEOUT_MIN, inet_csk(sk)->rto);
  tcp_reset_xmit_timer(sk, TIMER_EVENT_REO_TIMEOUT, when);
  return true;
}

void tcp_rack_note_delivery(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time_us) {
  const s64 d = (s64)(tp->mstamp_us - xmit_time_us);
  const u32 rtt = d > 0 ? (u32)d : 0;
  // An RTT below the minimum on a retransmitted segment suggests that the ACK answers an earlier
  // copy, so it must not move the RACK state.
  if (rtt < min_rtt_us(tp) && (sacked & (SEG_RETRANS | SEG_EVER_RETRANS | SEG_REPAIRED))) return;
  tp->rack_advanced = 1;
  tp->rack_rtt_us = rtt;
  if (sent_after(xmit_time_us, tp->rack_xmit_time, end_seq, tp->rack_end_seq)) {
    tp->rack_xmit_time = xmit_time_us;
    tp->rack_end_seq = end_seq;
  }
}

void tcp_rack_reorder_timeout(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 prior_inflight = tcp_packets_in_flight(tp);
  u32 wait;
  tcp_rack_scan_losses(sk, &wait);
  if (prior_inflight != tcp_packets_in_flight(tp)) {
    if (inet_csk(sk)->ca_state != TCP_CA_RECOVERY) {
      tcp_enter_recovery_state(sk, false);
      const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
      if (!(ca && ca->cong_control)) tcp_prr_cwnd_update(sk, 1, 0);
    }
    tcp_retransmit_lost(sk);
  }
  // Both timeouts share one pending event, so unless the resend armed the retransmission timer it
  // is armed again here.
  if (inet_csk(sk)->pending_event != TIMER_EVENT_RETRANS) tcp_rto_rearm(sk);
}

void tcp_rack_adapt_window(struct sock *sk, const struct rate_sample *rs) {
  struct tcp_sock *tp = tcp_sk(sk);
  if ((tcp_net(sock_net(sk))->tcp_recovery & 2) || !rs->prior_delivered) return;
  // A D-SACK counts only if the sampled segment left after the last widening; an older one says
  // nothing about the wider window.
  if (before(rs->prior_delivered, tp->rack_last_delivered)) tp->rack_dsack_seen = 0;
  if (tp->rack_dsack_seen) {
    tp->rack_reo_wnd_steps = (u8)min(255u, (u32)tp->rack_reo_wnd_steps + 1);
    tp->rack_dsack_seen = 0;
    tp->rack_last_delivered = tp->delivered;
    tp->rack_reo_wnd_persist = 16;
  } else if (!tp->rack_reo_wnd_persist) {
    tp->rack_reo_wnd_steps = 1;
  }
}
