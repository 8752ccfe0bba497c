// Sending data again: one buffer of the retransmit queue (cut to the
// current MSS and the peer's window, its acknowledged head trimmed, small
// followers merged into it), the walk over what is marked lost, and the
// tail-loss probe that makes a silent tail answer before the RTO.
#include "net/tcp_recovery.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "tcp_input_internal.h"

namespace {

// The copy sent last time has not left the host yet: sending another
// would only queue a duplicate behind it.
bool tcp_still_in_host_queue(const struct sock *sk, const struct skbuff *skb) {
  if (skb->fclone_state != SKB_FCLONE_ORIG) return false;
  const struct fclone_pair *pair = container_of(skb, struct fclone_pair, first);
  if (refcount_read(&pair->fclone_refs) <= 1 || READ_ONCE(pair->second.sk) != sk) return false;
  tcp_count_ext(sk, TCPEXT_TCPSPURIOUSRTXHOSTQUEUES);
  return true;
}

// Merges the buffer after `skb` into it.  False when its bytes fit neither
// the tailroom nor a page shift.
bool tcp_collapse_next(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *next = tcp_skb_tree_next(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next);
  if (WARN_ON_ONCE(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next) != 1)) return false;
  const u32 size = next->len;
  if (size) {
    if (!skb_is_nonlinear(skb) && (int)size <= skb_tailroom(skb)) {
      skb_copy_bits(next, 0, skb_put(skb, size), (int)size);
    } else if (!tcp_sack_shift_fits(skb, next, 1, (int)size)) {
      return false;
    }
  }
  if (tp->highest_sack == next) tp->highest_sack = skb;
  cb->end_seq = ncb->end_seq;
  cb->tcp_flags |= ncb->tcp_flags;
  cb->sacked |= ncb->sacked & SEG_EVER_RETRANS;
  cb->eor = ncb->eor;
  tp->lost_skb_hint = nullptr;
  if (tp->retransmit_skb_hint == next) tp->retransmit_skb_hint = skb;
  tcp_adjust_packet_count(sk, next, tcp_skb_pcount(next));
  tcp_merge_tx_tstamp(skb, next);
  tcp_rtx_queue_unlink_and_free(next, sk);
  return true;
}

// Small buffers behind `to` are merged into it while `space` (at most one
// MSS of window) lasts: one full segment leaves instead of several tiny ones.
void tcp_retrans_try_collapse(struct sock *sk, struct skbuff *to, int space) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (!READ_ONCE(tcp_net(sock_net(sk))->tcp_retrans_collapse)) return;
  if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN) return;
  bool first = true;
  for (struct skbuff *skb = to, *next; skb; skb = next) {
    next = tcp_skb_tree_next(skb);
    if (tcp_skb_pcount(skb) > 1 || skb_cloned(skb) || (TCP_SKB_CB(skb)->sacked & SEG_SACKED)) break;
    if (!tcp_skb_can_collapse_to(to)) break;
    space -= (int)skb->len;
    if (first) {
      first = false;
      continue;
    }
    if (space < 0) break;
    if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp))) break;
    if (!tcp_collapse_next(sk, to)) break;
  }
}

// Internal pacing holds the next departure: the pacing timer sends on.
bool tcp_pacing_gate(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (sk->pacing_status != 1 || tp->next_departure_ns <= tp->clock_cache_ns) return false;
  if (!hrtimer_is_queued(&tp->pacing_timer)) {
    hrtimer_start(&tp->pacing_timer, (s64)tp->next_departure_ns, HRT_ABS | HRT_PINNED | HRT_SOFT);
    sock_hold(sk);
  }
  return true;
}

// The peer's window has room for the first MSS of the buffer.
bool tcp_fits_window(const struct tcp_sock *tp, const struct skbuff *skb, unsigned int mss) {
  u32 end_seq = TCP_SKB_CB(skb)->end_seq;
  if (skb->len > mss) end_seq = TCP_SKB_CB(skb)->seq + mss;
  return !after(end_seq, tcp_wnd_end(tp));
}

}  // namespace

int tcp_retransmit_segment_now(struct sock *sk, struct skbuff *skb, int segs) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // An MTU probe in flight tells nothing once its data goes again.
  if (icsk->mtu_probe.probe_size) icsk->mtu_probe.probe_size = 0;
  // More in flight than was queued (a quarter kept for copies): wait.
  if ((int)refcount_read(&sk->send_mem) > min(sk->queued_send + (sk->queued_send >> 2), sk->send_buf)) return -EAGAIN;
  if (tcp_still_in_host_queue(sk, skb)) return -EBUSY;
  if (before(cb->seq, tp->snd_una)) {
    if (WARN_ON_ONCE(before(cb->end_seq, tp->snd_una))) return -EINVAL;
    if (tcp_trim_segment_head(sk, skb, tp->snd_una - cb->seq)) return -ENOMEM;
  }
  if (icsk->af_ops->rebuild_header && icsk->af_ops->rebuild_header(sk)) return -EHOSTUNREACH;
  const unsigned int cur_mss = tcp_current_mss(sk);
  int avail = (int)(tcp_wnd_end(tp) - cb->seq);
  if (avail <= 0) {
    // Beyond a window the peer shrank: only the first unacknowledged
    // segment goes, as a probe of one segment.
    if (cb->seq != tp->snd_una) return -EAGAIN;
    avail = (int)cur_mss;
  }
  int len = (int)cur_mss * segs;
  if (len > avail) {
    len = avail - avail % (int)cur_mss;
    if (!len) len = avail;
  }
  if (skb->len > (u32)len) {
    if (tcp_fragment(sk, 1, skb, (u32)len, cur_mss, GFP_ATOMIC)) return -ENOMEM;
  } else {
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
    int diff = tcp_skb_pcount(skb);
    tcp_set_segment_count(skb, cur_mss);
    diff -= tcp_skb_pcount(skb);
    if (diff) tcp_adjust_packet_count(sk, skb, diff);
    avail = min(avail, (int)cur_mss);
    if ((int)skb->len < avail) tcp_retrans_try_collapse(sk, skb, avail);
  }
  // A SYN that asked for ECN asks no more when sent again.
  constexpr u8 SYN_ECN = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
  if ((cb->tcp_flags & SYN_ECN) == SYN_ECN && READ_ONCE(tcp_net(sock_net(sk))->tcp_ecn_fallback))
    cb->tcp_flags &= (u8)~(TCPHDR_ECE | TCPHDR_CWR);
  const unsigned int pcount = (unsigned int)tcp_skb_pcount(skb);
  inet_net_defaults(sock_net(sk))->mib.tcp[TCP_MIB_RETRANSSEGS] += pcount;
  if (cb->tcp_flags & TCPHDR_SYN) inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPSYNRETRANS] += pcount;
  tp->total_retrans += pcount;
  tp->bytes_retrans += skb->len;
  int err;
  if (skb_headroom(skb) >= 0xFFFF) {
    // Trimmed so far that the checksum start no longer fits its field:
    // a copy with ordinary headroom goes instead.  The sent-time link
    // shares its room with the route and destructor fields: not copied.
    struct list_head anchor = skb->tcp_anchor;
    skb->tcp_anchor = {nullptr, nullptr};
    struct skbuff *copy = __pskb_copy_fclone(skb, (int)MAX_TCP_HEADER, GFP_ATOMIC, false);
    skb->tcp_anchor = anchor;
    if (copy) {
      copy->tcp_anchor = {nullptr, nullptr};
      copy->dev = nullptr;
      const u64 departure = max(tp->next_departure_ns, tp->clock_cache_ns);
      err = tcp_transmit_segment(sk, copy, false, GFP_ATOMIC, tp->rcv_nxt);
      if (!err) {
        skb->timestamp = (s64)departure;
        tcp_update_after_send(sk, skb, departure);
        tcp_rate_stamp_sent(sk, skb);
      }
    } else {
      err = -ENOBUFS;
    }
  } else {
    err = tcp_transmit_segment(sk, skb, true, GFP_ATOMIC, tp->rcv_nxt);
  }
  // No RTT sample from a transmission that may not have happened.
  cb->sacked |= SEG_EVER_RETRANS;
  if (tcp_bpf_cb_enabled(sk, TCP_CB_RETRANS)) {
    const u32 args[3] = {cb->seq, (u32)pcount, (u32)err};
    tcp_call_bpf(sk, TCP_EV_RETRANS, 3, args);
  }
  if (err && err != -EBUSY) inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPRETRANSFAIL] += pcount;
  return err;
}

int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb, int segs) {
  struct tcp_sock *tp = tcp_sk(sk);
  int err = tcp_retransmit_segment_now(sk, skb, segs);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (!err) {
    cb->sacked |= SEG_RETRANS | SEG_EVER_RETRANS | SEG_REPAIRED;
    tp->retrans_out += (u32)tcp_skb_pcount(skb);
  }
  // The first retransmission's time starts the give-up clock.
  if (!tp->retrans_stamp) tp->retrans_stamp = (u32)div_u64((u64)skb->timestamp, 1000000);
  if (tp->undo_retrans < 0) tp->undo_retrans = 0;
  tp->undo_retrans += tcp_skb_pcount(skb);
  return err;
}

void tcp_retransmit_lost(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (!tp->packets_out) return;
  struct skbuff *rtx_head = tcp_rtx_queue_head(sk);
  struct skbuff *skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : rtx_head;
  // A socket whose offload limits are not set yet still sends whole
  // segments: a quota of none would cut buffers into empty pieces.
  const u32 max_segs = max(tcp_tso_autosize(sk, tcp_current_mss(sk)), 1u);
  struct skbuff *hole = nullptr;
  bool rearm = false;
  for (; skb; skb = tcp_skb_tree_next(skb)) {
    if (tcp_pacing_gate(sk)) break;
    if (!hole) tp->retransmit_skb_hint = skb;
    s32 quota = (s32)(tp->snd_cwnd - tcp_packets_in_flight(tp));
    if (quota <= 0) break;
    quota = min(quota, (s32)max_segs);
    const u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (tp->retrans_out >= tp->lost_out) break;
    if (!(sacked & SEG_LOST)) {
      if (!hole && !(sacked & (SEG_RETRANS | SEG_SACKED))) hole = skb;
      continue;
    }
    if (sacked & (SEG_SACKED | SEG_RETRANS)) continue;
    if (tcp_small_queue_check(sk, skb, 1)) break;
    if (tcp_retransmit_segment(sk, skb, quota)) break;
    const unsigned int pcount = (unsigned int)tcp_skb_pcount(skb);
    const u8 state = icsk->ca_state;
    inet_net_defaults(sock_net(sk))->mib.ext[state == TCP_CA_LOSS ? TCPEXT_TCPSLOWSTARTRETRANS
                                                                  : TCPEXT_TCPFASTRETRANS] += pcount;
    if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) tp->prr_out += pcount;
    if (skb == rtx_head && icsk->pending_event != TIMER_EVENT_REO_TIMEOUT) rearm = true;
  }
  if (rearm) tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, min(icsk->rto + tcp_pacing_delay(sk), (unsigned long)TCP_RTO_MAX));
}

bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->fastopen_rsk) return false;
  const int early = READ_ONCE(tcp_net(sock_net(sk))->tcp_early_retrans);
  if ((early != 3 && early != 4) || !tp->packets_out || !tp->rx_opt.sack_ok ||
      (icsk->ca_state != TCP_CA_OPEN && icsk->ca_state != TCP_CA_CWR))
    return false;
  // Two round trips, with room for a delayed ACK when one segment is out.
  unsigned long timeout = TCP_TIMEOUT_INIT;
  if (tp->srtt_us) {
    timeout = __usecs_to_jiffies(tp->srtt_us >> 2);
    timeout += tp->packets_out == 1 ? TCP_RTO_MIN : TCP_TIMEOUT_MIN;
  }
  // Never later than the RTO would fire.
  u32 delta_us;
  if (advancing_rto) {
    delta_us = jiffies_to_usecs(icsk->rto);
  } else {
    const struct skbuff *head = tcp_rtx_queue_head(sk);
    const u64 sent_us = head ? div_u64((u64)head->timestamp, 1000) : tp->mstamp_us;
    delta_us = (u32)(sent_us + jiffies_to_usecs(icsk->rto) - tp->mstamp_us);
  }
  if (delta_us) timeout = min(timeout, __usecs_to_jiffies(delta_us));
  tcp_reset_xmit_timer(sk, TIMER_EVENT_LOSS_PROBE, min(timeout + tcp_pacing_delay(sk), (unsigned long)TCP_RTO_MAX));
  return true;
}

void tcp_send_loss_probe(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  const unsigned int mss = tcp_current_mss(sk);
  if (!tp->tlp_high_seq) {
    tp->tlp_retrans = 0;
    struct skbuff *skb = tcp_send_head(sk);
    if (skb && tcp_fits_window(tp, skb, mss)) {
      // New data is the best probe: it also moves the connection on.
      const u32 before_out = tp->packets_out;
      tcp_write_xmit(sk, mss, NAGLE_OFF, 2, GFP_ATOMIC);
      if (tp->packets_out > before_out) goto probe_sent;
      goto rearm;
    }
    skb = tcp_rtx_queue_tail(sk);
    if (!skb) {
      WARN_ONCE(tp->packets_out, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->packets_out,
                sk->common.state, tp->snd_cwnd, (int)mss);
      icsk->pending_event = 0;
      return;
    }
    if (tcp_still_in_host_queue(sk, skb)) goto rearm;
    {
      // The last segment of the tail goes again.
      const int pcount = tcp_skb_pcount(skb);
      if (WARN_ON(!pcount)) goto rearm;
      if (pcount > 1 && skb->len > (u32)(pcount - 1) * mss) {
        if (tcp_fragment(sk, 1, skb, (u32)(pcount - 1) * mss, mss, GFP_ATOMIC)) goto rearm;
        skb = tcp_skb_tree_next(skb);
      }
      if (WARN_ON(!skb || !tcp_skb_pcount(skb))) goto rearm;
      if (tcp_retransmit_segment_now(sk, skb, 1)) goto rearm;
      tp->tlp_retrans = 1;
    }
  probe_sent:
    tp->tlp_high_seq = tp->snd_nxt;
    tcp_count_ext(sk, TCPEXT_TCPLOSSPROBES);
    // The RTO counts from now.
    icsk->pending_event = 0;
  }
rearm:
  tcp_rto_rearm(sk);
}
