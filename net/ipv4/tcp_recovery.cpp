// The sender's congestion-avoidance state machine: which segments are
// lost, when fast recovery starts and ends, how far proportional rate
// reduction lets the window shrink meanwhile, the Loss state after a
// retransmission timeout with F-RTO, and the undo of reductions that
// D-SACKs, timestamps or F-RTO prove needless.
#include "net/tcp_recovery.h"
#include "nolvo/bug.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "tcp_input_internal.h"

namespace {

bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok; }

bool rack_enabled(const struct sock *sk) { return tcp_net(sock_net(sk))->tcp_recovery & 1; }

// tcp_current_ssthresh and tcp_enter_recovery_state rely on this test: in both states snd_ssthresh
// has already been lowered for the current episode, so no second reduction may be derived from it.
bool in_cwnd_reduction(const struct sock *sk) {
  const u8 s = inet_csk(sk)->ca_state;
  return s == TCP_CA_CWR || s == TCP_CA_RECOVERY;
}

// retrans_out falls when tcp_mark_segment_lost clears SEG_RETRANS, so callers test
// SEG_EVER_RETRANS on the head as well before they forget retrans_stamp. An empty queue gives
// false.
bool head_ever_retransmitted(const struct sock *sk) {
  const struct skbuff *head = tcp_rtx_queue_head(sk);
  return head && (TCP_SKB_CB(head)->sacked & SEG_EVER_RETRANS);
}

// The timestamp echo predates the first retransmission: the original got through.
bool packet_delayed(const struct tcp_sock *tp) {
  // A zero in either value means there is nothing to compare. An echo equal to the stamp fails
  // too, since it may answer the retransmission itself: with a stamp of 5000, an echo of 4999
  // passes and 5000 does not.
  return tp->retrans_stamp && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
         before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp);
}

bool may_undo(const struct tcp_sock *tp) { return tp->undo_marker && (!tp->undo_retrans || packet_delayed(tp)); }

// Measures how far SACKs reach beyond snd_una in units of the reordering tolerance. With snd_una
// 10000, reordering 3 and mss_cur 1000, the highest SACK must lie beyond 13000; exactly 13000 is
// not enough.
bool force_fast_retransmit(const struct tcp_sock *tp) {
  return after(tcp_highest_sack_seq(tp), tp->snd_una + tp->reordering * tp->mss_cur);
}

// When RACK marks losses, lost_out is the sole trigger. Otherwise the duplicate count also
// decides: with reordering 3, sacked_out 2 gives 3 > 3 and waits, while 3 gives 4 > 3 and starts
// recovery.
bool time_to_recover(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  if (tp->lost_out) return true;
  return !rack_enabled(sk) && tp->sacked_out + 1 > tp->reordering;
}

// Retransmissions already in flight belong to the new episode. With none, the count starts at -1
// instead of 0, because may_undo and try_undo_dsack read zero as proof that every retransmission
// was needless.
void init_undo(struct tcp_sock *tp) {
  tp->undo_marker = tp->snd_una;
  tp->undo_retrans = tp->retrans_out ? (s32)tp->retrans_out : -1;
}

// Opens one reduction episode, which ends once snd_una reaches high_seq. prior_cwnd becomes the
// divisor in tcp_prr_cwnd_update, so it must be taken before the window shrinks. A caller that
// wants the reduction to be undoable has to save prior_ssthresh first, since snd_ssthresh is
// overwritten here.
void init_cwnd_reduction(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  tp->high_seq = tp->snd_nxt;
  tp->tlp_high_seq = 0;
  tp->snd_cwnd_cnt = 0;
  tp->prior_cwnd = tp->snd_cwnd;
  tp->prr_delivered = 0;
  tp->prr_out = 0;
  if (ca && ca->ssthresh) tp->snd_ssthresh = ca->ssthresh(sk);
  if (tp->ecn_flags & ECN_OK) tp->ecn_flags |= ECN_QUEUE_CWR;
}

// A module with cong_control manages the window itself, so nothing is done for it, not even the
// event. Elsewhere the window lands on snd_ssthresh, unless that still holds the "no threshold"
// value or, outside CWR, undo_marker is zero because the reduction was already taken back.
void end_cwnd_reduction(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->cong_control) return;
  if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
      (inet_csk(sk)->ca_state == TCP_CA_CWR || tp->undo_marker)) {
    tp->snd_cwnd = tp->snd_ssthresh;
    tp->snd_cwnd_stamp = tcp_now();
  }
  if (ca && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_COMPLETE_CWR);
}

// Held until something above high_seq is acknowledged (no SACK: RFC 6582).
bool hold_reno_state(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Without SACK, duplicate ACKs at exactly high_seq may stem from retransmissions of the old
  // window. Leaving the state now could let them start a false fast retransmit.
  if (tcp_is_sack(tp) || tp->snd_una != tp->high_seq) return false;
  if (!tp->retrans_out && !head_ever_retransmitted(sk)) tp->retrans_stamp = 0;
  return true;
}

void try_to_open(struct sock *sk, int flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->retrans_out && !head_ever_retransmitted(sk)) tp->retrans_stamp = 0;
  if (flag & ACKF_ECE) tcp_enter_cwr(sk);
  // The state is read again because tcp_enter_cwr may just have changed it; tcp_keep_open_state
  // would replace CWR with Open or Disorder.
  if (inet_csk(sk)->ca_state != TCP_CA_CWR) tcp_keep_open_state(sk);
}

// Every retransmission of the episode was reported duplicate by D-SACKs.
bool try_undo_dsack(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->undo_marker || tp->undo_retrans) return false;
  // The count saturates at 16, which fits the five-bit mask: 15 becomes 16 and 16 stays 16.
  // tcp_undo_after_recovery takes one off each time it finds nothing to undo.
  tp->rack_reo_wnd_persist = min(16u, (u32)tp->rack_reo_wnd_persist + 1) & 31;
  tcp_revert_cwnd_reduction(sk, false);
  tcp_count_ext(sk, TCPEXT_TCPDSACKUNDO);
  return true;
}

// A partial ACK whose timestamp shows the original arrived.
bool try_undo_partial(struct sock *sk, u32 prior_snd_una, bool *do_lost) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->undo_marker && packet_delayed(tp)) {
    tcp_sack_reordering_update(sk, prior_snd_una, true);
    // With retransmissions still in flight the undo is put off. Returning true ends the work on
    // this ACK, so no further segment is marked lost in the meantime.
    if (tp->retrans_out) return true;
    if (!head_ever_retransmitted(sk)) tp->retrans_stamp = 0;
    tcp_revert_cwnd_reduction(sk, true);
    tcp_count_ext(sk, TCPEXT_TCPPARTIALUNDO);
    tcp_keep_open_state(sk);
    return false;
  }
  *do_lost = force_fast_retransmit(tp);
  return false;
}

// If the first unacknowledged segment is the MTU probe, its size is the likely cause and not
// congestion. The true result makes the state machine skip tcp_enter_recovery_state.
bool mtu_probe_failed(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  if (icsk->ca_state > TCP_CA_DISORDER || !icsk->mtu_probe.probe_size) return false;
  if (tp->snd_una != tp->mtu_probe_seq.start) return false;
  // Must be computed before probe_size is cleared: a failed probe of 1400 lowers the search
  // ceiling to 1399.
  icsk->mtu_probe.search_high = icsk->mtu_probe.probe_size - 1;
  icsk->mtu_probe.probe_size = 0;
  tcp_count_ext(sk, TCPEXT_TCPMTUPFAIL);
  tp->snd_cwnd++;
  tcp_simple_retransmit(sk);
  return true;
}

// The Loss state's ACK; false when recovery work is done for this ACK.
void process_loss(struct sock *sk, int flag, int num_dupack, int *rexmit) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Taken before the F-RTO branch can move high_seq, so the tests below judge the ACK against the
  // original end of the loss episode.
  const bool done_with_loss = !before(tp->snd_una, tp->high_seq);
  if (((flag & ACKF_SND_UNA_ADVANCED) || tp->fastopen_rsk) && tcp_undo_after_loss(sk, false)) return;
  if (tp->frto) {
    if ((flag & ACKF_ORIG_SACK_ACKED) && tcp_undo_after_loss(sk, true)) return;
    // Second step of F-RTO: new data has gone out past high_seq. SACKed data or duplicate ACKs now
    // mean the loss was real, and ordinary retransmission resumes.
    if (after(tp->snd_nxt, tp->high_seq)) {
      if ((flag & ACKF_DATA_SACKED) || num_dupack) tp->frto = 0;
    } else if ((flag & ACKF_SND_UNA_ADVANCED) && !done_with_loss) {
      // First step of F-RTO: new data is sent instead of retransmissions. With high_seq at
      // snd_nxt, a later snd_nxt beyond it shows that something new went out, which both the
      // branch above and tcp_recovery_transmit test.
      tp->high_seq = tp->snd_nxt;
      // The test needs unsent data and room in the peer's window. Lacking either, F-RTO is dropped
      // and the lost segments are resent.
      if (tp->write_seq != tp->snd_nxt && after(tcp_wnd_end(tp), tp->snd_nxt)) {
        *rexmit = RETX_NEW;
        return;
      }
      tp->frto = 0;
    }
  }
  if (done_with_loss) {
    tcp_undo_after_recovery(sk);
    return;
  }
  if (!tcp_is_sack(tp)) {
    if (after(tp->snd_nxt, tp->high_seq) && num_dupack)
      tcp_reno_dupack_add(sk, num_dupack, flag & ACKF_ECE);
    else if (flag & ACKF_SND_UNA_ADVANCED)
      tcp_reset_reno_sack(tp);
  }
  *rexmit = RETX_LOST;
}

// Without SACK the head is the one segment known to be a hole. Before Recovery it takes sacked_out
// reaching reordering to mark it; within Recovery, an ACK that advances snd_una exposes the next
// hole at once.
void tcp_reno_mark_head_lost(struct sock *sk, bool snd_una_advanced) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u8 state = inet_csk(sk)->ca_state;
  if (!((state < TCP_CA_RECOVERY && tp->sacked_out >= tp->reordering) ||
        (state == TCP_CA_RECOVERY && snd_una_advanced)))
    return;
  struct skbuff *skb = tcp_rtx_queue_head(sk);
  if (!skb || (TCP_SKB_CB(skb)->sacked & SEG_LOST)) return;
  // A buffer can hold several segments, and the evidence covers just the first. For a buffer of
  // four, one segment is cut off and marked and the other three stay in flight.
  const u32 mss = tcp_skb_mss(skb);
  // A failed cut leaves the head whole; it is marked lost as a whole.
  if (tcp_skb_pcount(skb) > 1 && skb->len > mss) tcp_fragment(sk, 1, skb, mss, mss, GFP_ATOMIC);
  tcp_mark_segment_lost(sk, skb);
}

} // namespace

u32 tcp_current_ssthresh(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  if (in_cwnd_reduction(sk)) return tp->snd_ssthresh;
  // Three quarters of the window, computed by shifts that round down: a window of 10 gives 5 + 2 =
  // 7, which wins over a threshold of 6 but not over 8.
  return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
}

// Resets the counters alone. The SEG_ flags on queued segments stay as they are, so counters and
// queue agree only if the caller also clears those flags or empties the queue.
void tcp_clear_loss_counters(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  tp->retrans_out = 0;
  tp->lost_out = 0;
  tp->sacked_out = 0;
  tp->undo_marker = 0;
  tp->undo_retrans = -1;
}

// Settles on Disorder while anything is SACKed, lost or retransmitted, otherwise on Open. high_seq
// moves only on a real change of state, so repeated calls within Disorder keep the old mark.
void tcp_keep_open_state(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  u8 target = TCP_CA_OPEN;
  if (tp->sacked_out + tp->lost_out > 0 || tp->retrans_out > 0 || head_ever_retransmitted(sk))
    target = TCP_CA_DISORDER;
  if (inet_csk(sk)->ca_state != target) {
    tcp_set_ca_state(sk, target);
    tp->high_seq = tp->snd_nxt;
  }
}

// ---- marking losses ----

void tcp_mark_segment_lost(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // A SACKed segment is already counted in sacked_out; adding it to lost_out would take it out of
  // flight twice.
  if (cb->sacked & SEG_SACKED) return;
  const u32 pcount = (u32)tcp_skb_pcount(skb);
  // The hint must not lie past a segment that needs resending, so an earlier loss pulls it back.
  // With no hint, it is set here only if retrans_out has caught up with lost_out; otherwise
  // earlier losses may still be waiting and would be skipped. The test needs the counters as they
  // were before the changes below.
  if ((!tp->retransmit_skb_hint && tp->retrans_out >= tp->lost_out) ||
      (tp->retransmit_skb_hint && before(cb->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq)))
    tp->retransmit_skb_hint = skb;
  if (cb->sacked & SEG_LOST) {
    // The retransmission was lost in turn. lost_out already covers the segment, so just
    // retrans_out falls, while tp->lost counts every loss: a two-segment buffer lost twice leaves
    // lost_out at 2 and adds 4 to lost.
    if (cb->sacked & SEG_RETRANS) {
      cb->sacked &= (u8)~SEG_RETRANS;
      tp->retrans_out -= pcount;
      inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPLOSTRETRANSMIT] += pcount;
      tp->lost += pcount;
    }
  } else {
    tp->lost_out += pcount;
    cb->sacked |= SEG_LOST;
    tp->lost += pcount;
  }
}

// Marks unSACKed segments from the front until more than packets SACKed ones have been passed.
// With sacked_out 5 and reordering 3 the state machine passes 2, so the walk stops at the third
// SACKed segment, and whatever it marked has at least three SACKed segments above it.
void tcp_mark_head_lost(struct sock *sk, int packets, bool mark_head) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 loss_high = tp->snd_nxt;
  WARN_ON_ONCE(packets > (int)tp->packets_out);
  struct skbuff *skb = tp->lost_skb_hint;
  int cnt;
  if (skb) {
    if (mark_head && after(TCP_SKB_CB(skb)->seq, tp->snd_una)) return;
    cnt = tp->lost_cnt_hint;
  } else {
    skb = tcp_rtx_queue_head(sk);
    cnt = 0;
  }
  for (; skb; skb = tcp_skb_tree_next(skb)) {
    // Position and count are saved before this segment is counted, so the next call can resume
    // here without counting it twice.
    tp->lost_skb_hint = skb;
    tp->lost_cnt_hint = cnt;
    if (after(TCP_SKB_CB(skb)->end_seq, loss_high)) break;
    if (TCP_SKB_CB(skb)->sacked & SEG_SACKED) cnt += tcp_skb_pcount(skb);
    if (cnt > packets) break;
    if (!(TCP_SKB_CB(skb)->sacked & SEG_LOST)) tcp_mark_segment_lost(sk, skb);
    if (mark_head) break;
  }
}

void tcp_detect_losses(struct sock *sk, int *flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (tcp_rtx_queue_empty(sk)) return;
  if (!tcp_is_sack(tp)) {
    tcp_reno_mark_head_lost(sk, *flag & ACKF_SND_UNA_ADVANCED);
  } else if (rack_enabled(sk)) {
    const u32 prior_retrans = tp->retrans_out;
    if (tcp_rack_mark_losses(sk)) *flag &= ~ACKF_SET_XMIT_TIMER;
    // A drop in retrans_out means RACK found a retransmission lost. The flag lets the Loss state
    // go on to Recovery and keeps tcp_prr_cwnd_update from growing the window on this ACK.
    if (prior_retrans > tp->retrans_out) *flag |= ACKF_LOST_RETRANS;
  }
}

// ---- entering the reduced states ----

void tcp_enter_recovery_state(struct sock *sk, bool ece) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_count_ext(sk, tcp_is_sack(tp) ? TCPEXT_TCPSACKRECOVERY : TCPEXT_TCPRENORECOVERY);
  tp->prior_ssthresh = 0;
  init_undo(tp);
  if (!in_cwnd_reduction(sk)) {
    // Saved before init_cwnd_reduction lowers the threshold. After an ECE it stays zero, so a
    // later undo restores neither window nor threshold.
    if (!ece) tp->prior_ssthresh = tcp_current_ssthresh(sk);
    init_cwnd_reduction(sk);
  }
  tcp_set_ca_state(sk, TCP_CA_RECOVERY);
}

// Congestion reported by the network is not undone, hence the cleared prior_ssthresh and
// undo_marker. Calls made while already in CWR, Recovery or Loss do not reduce the window again.
void tcp_enter_cwr(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  tp->prior_ssthresh = 0;
  if (inet_csk(sk)->ca_state < TCP_CA_CWR) {
    tp->undo_marker = 0;
    init_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_CWR);
  }
}

void tcp_enter_loss_state(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  const u8 state = icsk->ca_state;
  const bool new_recovery = state < TCP_CA_RECOVERY;
  struct skbuff *head = tcp_rtx_queue_head(sk);
  // A receiver that still held the head would have acknowledged it cumulatively, so a SACKed head
  // means it dropped SACKed data. No SACK mark can then be relied on, and the loop below clears
  // each one and marks the segment lost.
  const bool reneged = head && (TCP_SKB_CB(head)->sacked & SEG_SACKED);
  if (reneged) {
    tcp_count_ext(sk, TCPEXT_TCPSACKRENEGING);
    tp->sacked_out = 0;
    tp->sack_reneg = 1;
  } else if (!tcp_is_sack(tp)) {
    tcp_reset_reno_sack(tp);
  }
  const u32 reo_wnd = 0;
  for (struct skbuff *skb = head; skb; skb = tcp_skb_tree_next(skb)) {
    struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (reneged) {
      cb->sacked &= (u8)~SEG_SACKED;
    } else if (cb->sacked & SEG_SACKED) {
      continue;
    } else if (skb != head && rack_enabled(sk) && tcp_rack_time_left(tp, skb, reo_wnd) > 0) {
      continue;  // sent too recently to count as lost yet
    }
    tcp_mark_segment_lost(sk, skb);
  }
  tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
  // Reduces once per window of data. A further timeout while high_seq is unacknowledged, with
  // retransmits already counted, must neither cut the threshold again nor overwrite the values an
  // undo would restore.
  if (state <= TCP_CA_DISORDER || !after(tp->high_seq, tp->snd_una) ||
      (state == TCP_CA_LOSS && !icsk->retransmits)) {
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_cwnd = tp->snd_cwnd;
    if (ca && ca->ssthresh) tp->snd_ssthresh = ca->ssthresh(sk);
    if (ca && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_LOSS);
    init_undo(tp);
  }
  // Depends on the marking above: with 10 segments out, 2 SACKed and 8 lost, nothing is in flight
  // and the window becomes 1.
  tp->snd_cwnd = tcp_packets_in_flight(tp) + 1;
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = tcp_now();
  if (state <= TCP_CA_DISORDER && tp->sacked_out >= (u32)tn->tcp_reordering)
    tp->reordering = min(tp->reordering, (u32)tn->tcp_reordering);
  tcp_set_ca_state(sk, TCP_CA_LOSS);
  tp->high_seq = tp->snd_nxt;
  if (tp->ecn_flags & ECN_OK) tp->ecn_flags |= ECN_QUEUE_CWR;
  tp->frto = tn->tcp_frto && (new_recovery || icsk->retransmits) && !icsk->mtu_probe.probe_size;
}

// ---- proportional rate reduction ----

void tcp_prr_cwnd_update(struct sock *sk, u32 newly_acked_sacked, int flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!newly_acked_sacked || (s32)newly_acked_sacked < 0) return;
  if (WARN_ON_ONCE(!tp->prior_cwnd)) return;
  tp->prr_delivered += newly_acked_sacked;
  const s32 delta = (s32)(tp->snd_ssthresh - tcp_packets_in_flight(tp));
  s32 sndcnt;
  // Still above the threshold: sending follows delivery in the ratio snd_ssthresh to prior_cwnd,
  // rounded up. With 7, 10 and prr_delivered 4, (28 + 9) / 10 gives 3, and a prr_out of 2 leaves 1
  // to send. The product is formed in 64 bits so that it can't overflow.
  if (delta < 0) {
    const u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + tp->prior_cwnd - 1;
    sndcnt = (s32)(u32)div_u64(dividend, tp->prior_cwnd) - (s32)tp->prr_out;
  } else if ((flag & ACKF_RETRANS_DATA_ACKED) && !(flag & ACKF_LOST_RETRANS)) {
    // At or below the threshold, with a retransmission delivered and none newly lost: the window
    // may grow by one more than was delivered, but not past the threshold.
    sndcnt = min(delta, max((s32)(tp->prr_delivered - tp->prr_out), (s32)newly_acked_sacked) + 1);
  } else {
    sndcnt = min(delta, (s32)newly_acked_sacked);
  }
  // Until something has been sent in this episode at least one segment is allowed, so the fast
  // retransmit can leave. Later the floor is zero, which also catches a negative result above.
  sndcnt = max(sndcnt, tp->prr_out ? 0 : 1);
  tp->snd_cwnd = tcp_packets_in_flight(tp) + (u32)sndcnt;
}

// ---- undo ----

void tcp_revert_cwnd_reduction(struct sock *sk, bool unmark_loss) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (unmark_loss) {
    for (struct skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_tree_next(skb))
      TCP_SKB_CB(skb)->sacked &= (u8)~SEG_LOST;
    tp->lost_out = 0;
    tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
  }
  // Zero means the reduction must stand. The episode is still closed below, because undo_marker is
  // cleared either way.
  if (tp->prior_ssthresh) {
    if (ca && ca->undo_cwnd) tp->snd_cwnd = ca->undo_cwnd(sk);
    if (tp->prior_ssthresh > tp->snd_ssthresh) {
      tp->snd_ssthresh = tp->prior_ssthresh;
      // The queued CWR signal would announce a reduction that no longer exists.
      tp->ecn_flags &= (u8)~ECN_QUEUE_CWR;
    }
  }
  tp->snd_cwnd_stamp = tcp_now();
  tp->undo_marker = 0;
  tp->rack_advanced = 1;
}

bool tcp_undo_after_recovery(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (may_undo(tp)) {
    const bool loss = inet_csk(sk)->ca_state == TCP_CA_LOSS;
    tcp_revert_cwnd_reduction(sk, false);
    tcp_count_ext(sk, loss ? TCPEXT_TCPLOSSUNDO : TCPEXT_TCPFULLUNDO);
  } else if (tp->rack_reo_wnd_persist) {
    tp->rack_reo_wnd_persist = (tp->rack_reo_wnd_persist - 1) & 31;
  }
  // True tells the state machine to stop with this ACK and remain in its state; false means the
  // state is now Open.
  if (hold_reno_state(sk)) return true;
  tcp_set_ca_state(sk, TCP_CA_OPEN);
  tp->sack_reneg = 0;
  return false;
}

bool tcp_undo_after_loss(struct sock *sk, bool frto_undo) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!frto_undo && !may_undo(tp)) return false;
  tcp_revert_cwnd_reduction(sk, true);
  tcp_count_ext(sk, TCPEXT_TCPLOSSUNDO);
  if (frto_undo) tcp_count_ext(sk, TCPEXT_TCPSPURIOUSRTOS);
  inet_csk(sk)->retransmits = 0;
  if (hold_reno_state(sk)) return true;
  // A connection without SACK that is undone on timestamps or D-SACKs alone regains its window but
  // stays in Loss. The result is true all the same, since the undo took place.
  if (frto_undo || tcp_is_sack(tp)) {
    tcp_set_ca_state(sk, TCP_CA_OPEN);
    tp->sack_reneg = 0;
  }
  return true;
}

void tcp_try_undo_spurious_syn(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // Unlike packet_delayed, which wants an echo older than the stamp, this wants an exact match.
  // Dropping the marker is the whole effect; window and state stay as they are.
  if (tp->undo_marker && tp->retrans_stamp && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr == tp->retrans_stamp)
    tp->undo_marker = 0;
}

// ---- the state machine ----

void tcp_loss_state_machine(struct sock *sk, u32 prior_snd_una, int num_dupack, int *flag, int *rexmit) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  const bool ece = *flag & ACKF_ECE;
  bool do_lost = num_dupack > 0 || ((*flag & ACKF_DATA_SACKED) && force_fast_retransmit(tp));
  bool fast_rexmit = false;
  if (!tp->packets_out && tp->sacked_out) tp->sacked_out = 0;
  if (ece) tp->prior_ssthresh = 0;
  // The receiver may still acknowledge the data it seems to have dropped, so nothing is marked
  // yet. The timer is set to a sixteenth of srtt_us, at least one tick; on a timeout,
  // tcp_enter_loss_state looks at the head again.
  if ((*flag & ACKF_SACK_RENEGING) && (*flag & ACKF_SND_UNA_ADVANCED)) {
    u32 delay = max(usecs_to_ticks(tp->srtt_us >> 4), 1u);
    tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, min(delay, TCP_RTO_MAX));
    return;
  }
  if (icsk->ca_state == TCP_CA_OPEN) {
    WARN_ON_ONCE(tp->retrans_out != 0);
    tp->retrans_stamp = 0;
  } else if (!before(tp->snd_una, tp->high_seq)) {
    switch (icsk->ca_state) {
    case TCP_CA_CWR:
      // An ACK at exactly high_seq keeps CWR; data sent after the reduction began must be
      // acknowledged first.
      if (tp->snd_una != tp->high_seq) {
        end_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_OPEN);
      }
      break;
    case TCP_CA_RECOVERY:
      if (!tcp_is_sack(tp)) tcp_reset_reno_sack(tp);
      if (tcp_undo_after_recovery(sk)) return;
      // The state is Open by now, so undo_marker decides in here: still set, the window drops to
      // the threshold; cleared by an undo, the restored window stays.
      end_cwnd_reduction(sk);
      break;
    }
  }
  // Read afresh, since the block above may have moved CWR or Recovery to Open, which then takes
  // the default branch.
  switch (icsk->ca_state) {
  case TCP_CA_RECOVERY:
    if (!(*flag & ACKF_SND_UNA_ADVANCED)) {
      if (!tcp_is_sack(tp) && num_dupack > 0) tcp_reno_dupack_add(sk, num_dupack, ece);
    } else if (try_undo_partial(sk, prior_snd_una, &do_lost)) {
      return;
    }
    if (try_undo_dsack(sk)) tcp_keep_open_state(sk);
    tcp_detect_losses(sk, flag);
    // One of the undos above has ended Recovery, so entering it again takes fresh evidence of
    // loss.
    if (icsk->ca_state != TCP_CA_RECOVERY) {
      if (!time_to_recover(sk)) return;
      tcp_enter_recovery_state(sk, ece);
    }
    break;
  case TCP_CA_LOSS:
    process_loss(sk, *flag, num_dupack, rexmit);
    tcp_detect_losses(sk, flag);
    // Stay in Loss unless an undo opened the state or a retransmission was itself lost; in the
    // latter case the default branch may enter Recovery.
    if (!(icsk->ca_state == TCP_CA_OPEN || (*flag & ACKF_LOST_RETRANS))) return;
    [[fallthrough]];
  default:
    if (!tcp_is_sack(tp)) {
      if (*flag & ACKF_SND_UNA_ADVANCED) tcp_reset_reno_sack(tp);
      if (num_dupack > 0) tcp_reno_dupack_add(sk, num_dupack, ece);
    }
    if (icsk->ca_state <= TCP_CA_DISORDER) try_undo_dsack(sk);
    tcp_detect_losses(sk, flag);
    if (!time_to_recover(sk)) {
      try_to_open(sk, *flag);
      return;
    }
    if (mtu_probe_failed(sk)) return;
    tcp_enter_recovery_state(sk, ece);
    fast_rexmit = true;
  }
  if (!rack_enabled(sk) && do_lost && tcp_is_sack(tp)) {
    // Negative means too few SACKs to judge by count; then just the head is marked, and only when
    // this ACK started recovery.
    const int n = (int)tp->sacked_out - (int)tp->reordering;
    if (n >= 0)
      tcp_mark_head_lost(sk, n, false);
    else if (fast_rexmit)
      tcp_mark_head_lost(sk, 1, true);
  }
  *rexmit = RETX_LOST;
}

// ---- entries from outside ACK processing ----

void tcp_simple_retransmit(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  const u32 mss = tcp_current_mss(sk);
  for (struct skbuff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_tree_next(skb)) {
    // A merged buffer is judged by its segment size, not its total length: three segments of 1400
    // need no resending at an MSS of 1400, although the buffer holds 4200 bytes.
    const u32 len = tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb);
    if (len > mss) tcp_mark_segment_lost(sk, skb);
  }
  tp->lost_skb_hint = nullptr;
  if (!tp->lost_out) return;
  // Without SACK, sacked_out is a mere count of duplicate ACKs, and together with lost_out it must
  // not exceed packets_out: with 10 out and 4 lost, 8 is cut to 6.
  if (!tcp_is_sack(tp)) tp->sacked_out = min(tp->sacked_out, tp->packets_out - min(tp->lost_out, tp->packets_out));
  // The segments were too big, which says nothing about congestion. Loss is entered to get them
  // resent, snd_cwnd is left alone, and undo is disabled because there is no reduction to take
  // back.
  if (inet_csk(sk)->ca_state != TCP_CA_LOSS) {
    tp->high_seq = tp->snd_nxt;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_ssthresh = 0;
    tp->undo_marker = 0;
    tcp_set_ca_state(sk, TCP_CA_LOSS);
  }
  tcp_retransmit_lost(sk);
}

void tcp_tlp_ack_process(struct sock *sk, u32 ack, int flag) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->tlp_high_seq || before(ack, tp->tlp_high_seq)) return;
  if (!tp->tlp_retrans) {
    tp->tlp_high_seq = 0;
  } else if (flag & ACKF_DSACKING) {
    tp->tlp_high_seq = 0;
  } else if (after(ack, tp->tlp_high_seq)) {
    // The probe itself repaired a loss that would otherwise go unnoticed. One full reduction is
    // opened and closed on the spot, and init_cwnd_reduction also clears tlp_high_seq.
    init_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_CWR);
    end_cwnd_reduction(sk);
    tcp_keep_open_state(sk);
    tcp_count_ext(sk, TCPEXT_TCPLOSSPROBERECOVERY);
  } else if (!(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
    tp->tlp_high_seq = 0;
  }
}

void tcp_recovery_transmit(struct sock *sk, int rexmit) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (rexmit == RETX_NONE || sk->common.state == TCP_SYN_SENT_STATE) return;
  if (rexmit == RETX_NEW) {
    tcp_push_pending(sk, tcp_current_mss(sk), NAGLE_OFF);
    // process_loss set high_seq to snd_nxt, so a larger snd_nxt proves new data left. If none did,
    // F-RTO is given up and lost segments are resent in this same call.
    if (after(tp->snd_nxt, tp->high_seq)) return;
    tp->frto = 0;
  }
  tcp_retransmit_lost(sk);
}
