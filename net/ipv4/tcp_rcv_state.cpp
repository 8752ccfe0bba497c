// The receive state machine: the header-predicted fast path of an
// established connection, segment validation (sequence acceptability,
// PAWS, RST and SYN checks against blind attacks), the per-state
// processing with the active open, and the set-up shared by every
// connection that becomes established.
#include "net/tcp_recovery.h"
#include "net/dst.h"
#include "net/socket.h"
#include "nolvo/fcntl.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "tcp_input_internal.h"

namespace {

void wake_async(const struct sock *sk, int how, int band) {
  if (sock_flag(sk, sk_flag::fasync)) sock_wake_async(sk->wait_record, how, band);
}

// The masked header word the prediction compares: data offset, flags
// without PSH and the reserved bits, and the window.
u32 predicted_word(const struct tcp_header *th) {
  // The four bytes stay in network order and the mask is swapped instead. Since the window is part
  // of the word, a segment that changes the window fails the prediction and takes the slow path.
  const u8 *p = (const u8 *)th + 12;
  u32 w;
  __builtin_memcpy(&w, p, 4);
  return w & tcp_swab32(0xF0F7FFFFu);
}

// A pure ACK that came out of order but repeats what we have (RFC 7323 5.3).
bool tcp_disordered_ack(const struct sock *sk, const struct skbuff *skb) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_header *th = tcp_hdr(skb);
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  u32 seq = cb->seq, ack = cb->ack_seq;
  u32 nwin = (u32)tcp_swab16(th->window) << tp->rx_opt.snd_wscale;
  // Every condition must hold for the old timestamp to be forgiven: no data, nothing newly
  // acknowledged, no window update, and a lag within one RTO. An RTO of 20 ticks allows 20 * 1024
  // / 100 = 204 timestamp units.
  return (th->flags & TCPHDR_ACK) && seq == cb->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
         !(after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd)) &&
         (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)(inet_csk(sk)->rto * 1024 / 100);
}

bool tcp_paws_discard(const struct sock *sk, const struct skbuff *skb) {
  const struct tcp_sock *tp = tcp_sk(sk);
  return !tcp_paws_ok(&tp->rx_opt, TCP_PAWS_WINDOW) && !tcp_disordered_ack(sk, skb);
}

bool tcp_sequence_ok(const struct tcp_sock *tp, u32 seq, u32 end_seq) {
  // The lower bound is the last acknowledged point, not rcv_nxt, so old duplicates just below
  // rcv_nxt still pass. With rcv_wup 1000 and a right edge of 5500, a segment ending at 1000 or
  // starting at 5500 is accepted, and one starting at 5501 is not.
  return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// The peer's RST after our FIN consumed a sequence number.
bool tcp_reset_after_fin(const struct sock *sk, u32 seq) {
  u8 state = sk->common.state;
  return seq == tcp_sk(sk)->rcv_nxt - 1 &&
         (state == TCP_CLOSE_WAIT_STATE || state == TCP_LAST_ACK || state == TCP_CLOSING);
}

void tcp_clear_negotiated_options(struct tcp_sock *tp) {
  tp->rx_opt.tstamp_ok = 0;
  tp->rx_opt.wscale_ok = 0;
  tp->rx_opt.sack_ok = 0;
  tp->rx_opt.snd_wscale = 0;
}

void tcp_ecn_rcv_synack(struct tcp_sock *tp, const struct tcp_header *th) {
  // A SYN-ACK agrees to ECN with ECE alone; ECE together with CWR may just be our own SYN flags
  // reflected. A SYN, below, needs both flags.
  if ((tp->ecn_flags & ECN_OK) && (!(th->flags & TCPHDR_ECE) || (th->flags & TCPHDR_CWR)))
    tp->ecn_flags &= (u8)~ECN_OK;
}

void tcp_ecn_rcv_syn(struct tcp_sock *tp, const struct tcp_header *th) {
  if ((tp->ecn_flags & ECN_OK) && (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR)))
    tp->ecn_flags &= (u8)~ECN_OK;
}

void tcp_keepalive_arm(struct sock *sk, u32 when) { inet_csk_reset_keepalive_timer(sk, when); }

// SYN-SENT: what answers our SYN.  Returns -1 to go on with the urgent
// check and the data send check, 0 when consumed, 1 for a reset.
int tcp_rcv_synsent_state_process(struct sock *sk, struct skbuff *skb, const struct tcp_header *th) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct fastopen_cookie foc = {};
  foc.len = -1;
  // Option parsing can overwrite the clamp, so the old value is kept and both undo exits put it
  // back when the segment is rejected.
  u16 saved_clamp = tp->rx_opt.mss_clamp;
  tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, &foc);
  // Timestamps we send carry a per-connection offset, which must come off the echo before it is
  // compared with our clock. A zero echo means none and stays zero.
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr) tp->rx_opt.rcv_tsecr -= tp->ts_offset;

  if (th->flags & TCPHDR_ACK) {
    if (!after(cb->ack_seq, tp->snd_una) || after(cb->ack_seq, tp->snd_nxt)) {
      // Our SYN goes out again soon unless it was retransmitted already.
      if (!icsk->retransmits) tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, TCP_TIMEOUT_MIN);
      goto reset_and_undo;
    }
    // One unsigned comparison tests both bounds of the echo. With the SYN stamped 1000 and the
    // clock at 1300, an echo of 900 wraps to a huge difference, greater than 300, and is refused.
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
        tp->rx_opt.rcv_tsecr - tp->retrans_stamp > tcp_ts_clock(tp) - tp->retrans_stamp) {
      tcp_count_ext(sk, TCPEXT_PAWSACTIVE);
      goto reset_and_undo;
    }
    if (th->flags & TCPHDR_RST) {
      tcp_reset_received(sk);
      tcp_drop_segment(sk, skb);
      return 0;
    }
    if (!(th->flags & TCPHDR_SYN)) goto discard_and_undo;

    tcp_ecn_rcv_synack(tp, th);
    tp->snd_wl1 = cb->seq;
    tcp_try_undo_spurious_syn(sk);
    tcp_process_ack(sk, skb, ACKF_SLOWPATH);
    // The SYN takes one sequence number, so the first data byte is at seq + 1. The window in a SYN
    // segment is never scaled and is taken as it stands, whatever scale was negotiated.
    WRITE_ONCE(tp->rcv_nxt, cb->seq + 1);
    tp->rcv_wup = cb->seq + 1;
    tp->snd_wnd = tcp_swab16(th->window);
    if (!tp->rx_opt.wscale_ok) {
      tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
      tp->rcv_wnd_clamp = min(tp->rcv_wnd_clamp, 65535u);
    }
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      // The header grows from 20 to 32 bytes with the padded timestamp option, and the advertised
      // MSS gives up the same 12 bytes. The fast path later uses hdr_len to find where the data
      // starts.
      tp->hdr_len = 32;
      tp->adv_mss = (u16)(tp->adv_mss - 12);
      tcp_store_ts_recent(tp);
    } else {
      tp->hdr_len = 20;
    }
    tcp_sync_mss(sk, icsk->pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
    tcp_active_open_done(sk, skb);
    // SYN data the peer did not take is sent again at once; the connection is up either way.
    bool fastopen_fail = (tp->syn_fastopen || tp->syn_data) && !tcp_fastopen_synack_check(sk, skb, &foc);
    if (!sock_flag(sk, sk_flag::dead)) {
      sk->state_change(sk);
      wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    }
    if (fastopen_fail) return -1;
    // When data is likely to follow soon, the final ACK of the handshake is held back to travel
    // with it. The delayed-ACK timer bounds the wait, and the buffer is consumed here, hence 0
    // rather than -1.
    if (sk->write_pending || icsk->accept_queue.defer_accept || icsk->ack_state.pingpong) {
      icsk->ack_state.ack_pending |= ACK_PENDING_SCHED;
      tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
      icsk->ack_state.ack_pending = ACK_PENDING_SCHED | ACK_PENDING_TIMER;
      icsk->ack_state.ack_timeout = jiffies + TCP_DELACK_MAX;
      sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
      tcp_drop_segment(sk, skb);
      return 0;
    }
    tcp_send_ack(sk);
    return -1;
  }

  if (th->flags & TCPHDR_RST) goto discard_and_undo;
  if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && !tcp_paws_ok(&tp->rx_opt, 0)) goto discard_and_undo;
  if (th->flags & TCPHDR_SYN) {
    // Both ends sent a SYN: simultaneous open.
    tcp_set_state(sk, TCP_SYN_RECV_STATE);
    // No 12 bytes are taken from the advertised MSS here, unlike in the branch above: the move
    // from SYN-RECV to established does that, and doing it twice would shrink the MSS by 24.
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      tcp_store_ts_recent(tp);
      tp->hdr_len = 32;
    } else {
      tp->hdr_len = 20;
    }
    WRITE_ONCE(tp->rcv_nxt, cb->seq + 1);
    WRITE_ONCE(tp->read_seq, cb->seq + 1);
    tp->rcv_wup = cb->seq + 1;
    tp->snd_wnd = tp->max_snd_wnd = tcp_swab16(th->window);
    tp->snd_wl1 = cb->seq;
    tcp_ecn_rcv_syn(tp, th);
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->pmtu_cookie);
    tcp_initialize_rcv_mss(sk);
    tcp_send_synack(sk);
    goto discard;
  }
discard_and_undo:
  tcp_clear_negotiated_options(tp);
  tp->rx_opt.mss_clamp = saved_clamp;
discard:
  tcp_drop_segment(sk, skb);
  return 0;
reset_and_undo:
  tcp_clear_negotiated_options(tp);
  tp->rx_opt.mss_clamp = saved_clamp;
  return 1;
}

bool tcp_data_beyond(const struct tcp_sock *tp, const struct tcp_segment_cb *cb) {
  // A FIN takes a sequence number but carries no data, so it is left out. A bare FIN at 100 ends
  // at 101; less one that is 100, which is not beyond an rcv_nxt of 100.
  return cb->end_seq != cb->seq && after(cb->end_seq - !!(cb->tcp_flags & TCPHDR_FIN), tp->rcv_nxt);
}

} // namespace

// ---- shared checks ----

void tcp_data_snd_check(struct sock *sk) {
  if (!skb_queue_empty(&sk->write_queue)) tcp_push_pending(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
  tcp_check_write_space(sk);
}

void tcp_ack_snd_check(struct sock *sk) {
  if (inet_csk(sk)->ack_state.ack_pending & ACK_PENDING_SCHED) tcp_decide_ack(sk, 1);
}

void tcp_initialize_rcv_mss(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  // This is only a starting guess at the peer's segment size, taken as the smallest of several
  // bounds so as not to overshoot, and never below 88.
  u32 hint = min((u32)tp->adv_mss, tp->mss_cur);
  hint = min(hint, tp->rcv_wnd / 2);
  hint = min(hint, TCP_MSS_DEFAULT);
  hint = max(hint, 88u);
  inet_csk(sk)->ack_state.rcv_mss = (u16)hint;
}

bool tcp_validate_segment(struct sock *sk, struct skbuff *skb, const struct tcp_header *th, int syn_inerr) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  // The timestamp check comes before the sequence check, since an old duplicate can land inside
  // the window once sequence numbers wrap. A reset is exempt and goes on to be judged by its
  // sequence number alone.
  if (tcp_fast_parse_options(sock_net(sk), skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
    if (!(th->flags & TCPHDR_RST)) {
      tcp_count_ext(sk, TCPEXT_PAWSESTAB);
      // Replies to unacceptable segments are rate limited; two ends that each find the other's ACK
      // unacceptable could otherwise answer one another without end.
      if (!tcp_oow_ack_limited(sock_net(sk), skb, TCPEXT_TCPACKSKIPPEDPAWS, &tp->last_oow_ack_time))
        tcp_send_dup_ack(sk, skb);
      goto discard;
    }
  }
  if (!tcp_sequence_ok(tp, cb->seq, cb->end_seq)) {
    if (th->flags & TCPHDR_RST) {
      if (tcp_reset_after_fin(sk, cb->seq)) tcp_reset_received(sk);
      goto discard;
    }
    if (th->flags & TCPHDR_SYN) goto syn_challenge;
    if (!tcp_oow_ack_limited(sock_net(sk), skb, TCPEXT_TCPACKSKIPPEDSEQ, &tp->last_oow_ack_time))
      tcp_send_dup_ack(sk, skb);
    goto discard;
  }
  if (th->flags & TCPHDR_RST) {
    bool exact = cb->seq == tp->rcv_nxt || tcp_reset_after_fin(sk, cb->seq);
    // A peer whose data arrived with holes may reset from the highest byte it sent. With rcv_nxt
    // 1000 and SACK blocks ending at 2500 and 3500, a reset at 3500 counts as exact as well.
    if (!exact && tp->rx_opt.sack_ok && tp->rx_opt.num_sacks) {
      u32 max_sack = tp->sack_blocks[0].end_seq;
      for (int i = 1; i < tp->rx_opt.num_sacks; i++)
        if (after(tp->sack_blocks[i].end_seq, max_sack)) max_sack = tp->sack_blocks[i].end_seq;
      exact = cb->seq == max_sack;
    }
    if (exact) {
      tcp_reset_received(sk);
    } else {
      // A reset of a Fast Open connection that never got data hints at a middlebox dropping it.
      if (tp->syn_fastopen && !tp->data_segs_in && sk->common.state == TCP_ESTABLISHED)
        tcp_fastopen_blackhole_note(sk);
      // An inexact reset only draws a challenge ACK. A peer that has really lost the connection
      // answers that with a reset at the exact sequence number, which then succeeds.
      tcp_challenge_ack(sk);
    }
    goto discard;
  }
  if (th->flags & TCPHDR_SYN) {
  syn_challenge:
    if (syn_inerr) tcp_count_mib(sk, TCP_MIB_INERRS);
    tcp_count_ext(sk, TCPEXT_TCPSYNCHALLENGE);
    tcp_challenge_ack(sk);
    goto discard;
  }
  tcp_bpf_parse_hdr_opt(sk, skb);
  return true;
discard:
  tcp_drop_segment(sk, skb);
  return false;
}

void tcp_reset_received(struct sock *sk) {
  int err;
  switch (sk->common.state) {
  case TCP_SYN_SENT_STATE:
    err = ECONNREFUSED;
    break;
  case TCP_CLOSE_WAIT_STATE:
    err = EPIPE;
    break;
  case TCP_CLOSE:
    return;
  default:
    err = ECONNRESET;
  }
  // The error is stored before the teardown so that whoever is woken by it finds the reason. A
  // socket already closed returned above, so it is neither torn down nor reported twice.
  WRITE_ONCE(sk->pending_error, err);
  tcp_write_queue_purge(sk);
  tcp_done(sk);
  if (!sock_flag(sk, sk_flag::dead)) sk->error_report(sk);
}

// ---- established ----

void tcp_rcv_established(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  unsigned int len = skb->len;
  tcp_mstamp_refresh(tp);
  if (!sk->rx_dst && inet_csk(sk)->af_ops->sk_rx_dst_set) inet_csk(sk)->af_ops->sk_rx_dst_set(sk, skb);
  tp->rx_opt.saw_tstamp = 0;

  // The header word alone is not enough: the segment must also start exactly at rcv_nxt and must
  // not acknowledge anything unsent. Anything else gets the full checks of the slow path.
  if (predicted_word(th) == tp->pred_word && cb->seq == tp->rcv_nxt && !after(cb->ack_seq, tp->snd_nxt)) {
    unsigned int hdr = tp->hdr_len;
    if (hdr == 32) {
      const u8 *p = (const u8 *)(th + 1);
      // Only the usual layout is read directly: two NOPs, then kind 8 with length 10. Any other
      // order of options is left to the general parser.
      if (!(p[0] == 1 && p[1] == 1 && p[2] == 8 && p[3] == 10)) goto slow_path;
      tp->rx_opt.saw_tstamp = 1;
      tp->rx_opt.rcv_tsval = (u32)p[4] << 24 | (u32)p[5] << 16 | (u32)p[6] << 8 | p[7];
      u32 ecr = (u32)p[8] << 24 | (u32)p[9] << 16 | (u32)p[10] << 8 | p[11];
      tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->ts_offset : 0;
      if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0) goto slow_path;
    }
    if (len <= hdr) {
      if (len == hdr) {
        // The timestamp is stored only when all received data has been acknowledged. While an ACK
        // is pending, the echo stays that of the earliest unacknowledged segment, so the peer's
        // RTT includes the ACK delay.
        if (hdr == 32 && tp->rcv_nxt == tp->rcv_wup) tcp_store_ts_recent(tp);
        tcp_process_ack(sk, skb, 0);
        kfree_skb(skb);
        tcp_data_snd_check(sk);
        tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
        return;
      }
      tcp_count_mib(sk, TCP_MIB_INERRS);
      tcp_drop_segment(sk, skb);
      return;
    }
    if (tcp_checksum_bad(skb)) goto csum_error;
    // A buffer larger than the memory already reserved takes the general data path. It enters
    // after validation, because the prediction and the checksum test have already covered that.
    if ((int)skb->true_size > sk->prepaid_mem) goto step5;
    if (hdr == 32 && tp->rcv_nxt == tp->rcv_wup) tcp_store_ts_recent(tp);
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_count_ext(sk, TCPEXT_TCPHPHITS);
    __skb_pull(skb, hdr);
    bool fragstolen = false;
    int eaten = tcp_queue_in_order(sk, skb, &fragstolen);
    tcp_data_recv_event(sk, skb);
    // The ACK field is handled after the data is queued, so data sent by the check below can
    // already acknowledge it. If that leaves no ACK scheduled, the decision on a separate ACK is
    // skipped.
    if (cb->ack_seq != tp->snd_una) {
      tcp_process_ack(sk, skb, ACKF_DATA);
      tcp_data_snd_check(sk);
      if (!(inet_csk(sk)->ack_state.ack_pending & ACK_PENDING_SCHED)) goto no_ack;
    } else {
      tp->snd_wl1 = cb->seq;
    }
    tcp_decide_ack(sk, 0);
  no_ack:
    // Eaten means the payload was merged into an earlier buffer and this one is left over.
    // Otherwise the receive queue owns it and it must not be freed here.
    if (eaten) kfree_skb_partial(skb, fragstolen);
    tcp_wake_reader(sk);
    return;
  }
slow_path:
  if (len < tcp_doff(th) * 4 || tcp_checksum_bad(skb)) goto csum_error;
  if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
    tcp_drop_segment(sk, skb);
    return;
  }
  if (!tcp_validate_segment(sk, skb, th, 1)) return;
step5:
  if (tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) < 0) {
    tcp_drop_segment(sk, skb);
    return;
  }
  // The order matters: the ACK can open room to send, the data can make an ACK due, and the send
  // check comes before the ACK check so that outgoing data may carry it.
  tcp_rcv_rtt_measure_ts(sk, skb);
  tcp_urgent_input(sk, skb, th);
  tcp_data_input(sk, skb);
  tcp_data_snd_check(sk);
  tcp_ack_snd_check(sk);
  return;
csum_error:
  tcp_count_mib(sk, TCP_MIB_CSUMERRORS);
  tcp_count_mib(sk, TCP_MIB_INERRS);
  tcp_drop_segment(sk, skb);
}

// ---- becoming established ----

u32 tcp_initial_cwnd(const struct tcp_sock *tp, const struct route_dst *dst) {
  constexpr int METRIC_INITCWND = 11;
  // Metric numbers start at one and the array at zero, hence the subtraction. A zero metric means
  // the route sets none, and the default applies.
  u32 cwnd = dst ? dst_metrics_ptr(dst)[METRIC_INITCWND - 1] : 0;
  if (!cwnd) cwnd = TCP_INIT_CWND;
  return min(cwnd, tp->snd_cwnd_clamp);
}

void tcp_start_transfer(struct sock *sk, int bpf_op, struct skbuff *skb) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  tcp_mtup_init(sk);
  if (icsk->af_ops->rebuild_header) icsk->af_ops->rebuild_header(sk);
  tcp_init_metrics(sk);
  // Several handshake retransmissions that were not undone as spurious suggest a congested path,
  // so sending starts with a single segment.
  if (tp->total_retrans > 1 && tp->undo_marker)
    tp->snd_cwnd = 1;
  else
    tp->snd_cwnd = tcp_initial_cwnd(tp, sk->dst_cache);
  tp->snd_cwnd_stamp = tcp_now();
  tcp_call_bpf_skb(sk, bpf_op, skb);
  if (!icsk->ca_initialized) tcp_init_congestion_control(sk);
  if (!(sk->user_locks & SOCK_SNDBUF_LOCK)) tcp_grow_sndbuf(sk);
  tcp_mstamp_refresh(tp);
  tp->rcvq_space.time = tp->mstamp_us;
  tp->rcvq_space.seq = tp->read_seq;
  int maxwin = tcp_win_from_space(sk, sk->recv_buf);
  int app_win = tn->tcp_app_win;
  u32 adv = tp->adv_mss;
  if (tp->rcv_wnd_clamp >= (u32)maxwin) {
    tp->rcv_wnd_clamp = (u32)maxwin;
    if (app_win && maxwin > 4 * (int)adv) {
      // With maxwin 65536, an application share of 5 and an MSS of 1460, the reserve is 2048 and
      // the clamp 63488. A share of 31 or more reserves nothing at this step, which also keeps the
      // shift count in range.
      int reserve = app_win >= 31 ? 0 : maxwin >> app_win;
      tp->rcv_wnd_clamp = (u32)max(maxwin - reserve, 4 * (int)adv);
    }
  }
  // At least one segment of space stays outside the clamp. In the case of no reserve, 65536
  // becomes 65536 - 1460 = 64076, but the clamp never falls below two segments.
  if (app_win && tp->rcv_wnd_clamp > 2 * adv && tp->rcv_wnd_clamp + adv > (u32)maxwin)
    tp->rcv_wnd_clamp = max(2 * adv, (u32)maxwin - adv);
  tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->rcv_wnd_clamp);
  tp->snd_cwnd_stamp = tcp_now();
  tp->rcvq_space.space = min(min(tp->rcv_ssthresh, tp->rcv_wnd), 10 * adv);
}

void tcp_active_open_done(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  tcp_set_state(sk, TCP_ESTABLISHED);
  icsk->ack_state.lrcvtime = tcp_now();
  if (skb) {
    if (icsk->af_ops->sk_rx_dst_set) icsk->af_ops->sk_rx_dst_set(sk, skb);
  }
  tcp_start_transfer(sk, 4, skb);
  tp->last_data_sent_time = tcp_now();
  if (sock_flag(sk, sk_flag::keepalive)) {
    u32 t = tp->keepalive_time ? tp->keepalive_time : (u32)tcp_net(sock_net(sk))->tcp_keepalive_time;
    tcp_keepalive_arm(sk, t);
  }
  // The prediction word is set up at once only for an unscaled window. Zero cannot match a valid
  // header, whose data offset is at least 5, so segments take the slow path until the word is set.
  if (!tp->rx_opt.snd_wscale)
    tcp_fast_path_on_window(tp, tp->snd_wnd);
  else
    tp->pred_word = 0;
}

void tcp_fastopen_synrecv_done(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_state == TCP_CA_LOSS) tcp_undo_after_loss(sk, false);
  tp->retrans_stamp = 0;
  inet_csk(sk)->retransmits = 0;
  struct request_sock *req = tp->fastopen_rsk;
  if (req) reqsk_fastopen_detach(sk, req, false);
  tcp_rto_rearm(sk);
}

// ---- every other state ----

int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_header *th = tcp_hdr(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct request_sock *req;
  int queued = 0;
  int acceptable;
  switch (sk->common.state) {
  case TCP_CLOSE:
    goto discard;
  case TCP_LISTEN:
    // An ACK cannot belong to a listener, so 1 is returned to have the caller answer with a reset.
    if (th->flags & TCPHDR_ACK) return 1;
    if (th->flags & TCPHDR_RST) goto discard;
    if (th->flags & TCPHDR_SYN) {
      if (th->flags & TCPHDR_FIN) goto discard;
      // A family without passive opens drops SYNs.
      if (!icsk->af_ops->conn_request) goto discard;
      local_bh_disable();
      int ret = icsk->af_ops->conn_request(sk, skb);
      local_bh_enable();
      if (ret < 0) return 1;
      kfree_skb(skb);
      return 0;
    }
    goto discard;
  case TCP_SYN_SENT_STATE: {
    tp->rx_opt.saw_tstamp = 0;
    tcp_mstamp_refresh(tp);
    int r = tcp_rcv_synsent_state_process(sk, skb, th);
    // Zero and one go straight back to the caller. On -1 the buffer is still ours: its urgent data
    // is looked at, it is freed, and then pending data may go out.
    if (r >= 0) return r;
    tcp_urgent_input(sk, skb, th);
    kfree_skb(skb);
    tcp_data_snd_check(sk);
    return 0;
  }
  }
  tcp_mstamp_refresh(tp);
  tp->rx_opt.saw_tstamp = 0;
  req = tp->fastopen_rsk;
  if (req) {
    WARN_ON_ONCE(sk->common.state != TCP_SYN_RECV_STATE && sk->common.state != TCP_FIN_WAIT1);
    bool req_stolen = false;
    if (!tcp_check_req(sk, skb, req, true, &req_stolen)) goto discard;
  }
  if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) goto discard;
  if (!tcp_validate_segment(sk, skb, th, 0)) return 0;

  acceptable = tcp_process_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT | ACKF_NO_CHALLENGE) > 0;
  if (!acceptable) {
    // During the handshake a bad ACK makes the caller send a reset. In later states it only draws
    // a challenge ACK, so a forged segment cannot end the connection.
    if (sk->common.state == TCP_SYN_RECV_STATE) return 1;
    tcp_challenge_ack(sk);
    goto discard;
  }
  switch (sk->common.state) {
  case TCP_SYN_RECV_STATE:
    tp->delivered++;
    if (!tp->srtt_us) tcp_synack_rtt_sample(sk, req);
    // A Fast Open child already runs as a connection while in SYN-RECV, so only its handshake
    // leftovers are cleared. An ordinary one gets its buffers, metrics and congestion control
    // here.
    if (req) {
      tcp_fastopen_synrecv_done(sk);
    } else {
      tcp_try_undo_spurious_syn(sk);
      tp->retrans_stamp = 0;
      tcp_start_transfer(sk, 5, skb);
      WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
    }
    tcp_set_state(sk, TCP_ESTABLISHED);
    sk->state_change(sk);
    if (sk->socket) wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    // The send window comes from the ACK that completes the handshake. Unlike the window of a SYN
    // it is scaled: a raw 512 with a shift of 7 means 65536 bytes.
    tp->snd_una = cb->ack_seq;
    tp->snd_wnd = (u32)tcp_swab16(th->window) << tp->rx_opt.snd_wscale;
    tp->snd_wl1 = cb->seq;
    if (tp->rx_opt.tstamp_ok) tp->adv_mss = (u16)(tp->adv_mss - 12);
    if (!(tcp_ca_ops(sk) && tcp_ca_ops(sk)->cong_control)) tcp_refresh_pacing_rate(sk);
    tp->last_data_sent_time = tcp_now();
    tcp_initialize_rcv_mss(sk);
    tcp_fast_path_on(tp);
    break;
  case TCP_FIN_WAIT1: {
    if (req) tcp_fastopen_synrecv_done(sk);
    // Our FIN takes the last sequence number written, so it has been acknowledged only once
    // snd_una reaches write_seq.
    if (tp->snd_una != tp->write_seq) break;
    tcp_set_state(sk, TCP_FIN_WAIT2);
    WRITE_ONCE(sk->shutdown, (u8)(sk->shutdown | SEND_SHUTDOWN));
    WRITE_ONCE(sk->dst_pending_confirm, 1u);
    if (!sock_flag(sk, sk_flag::dead)) {
      sk->state_change(sk);
      break;
    }
    // No process is left to read from an orphaned socket, so new data from the peer cannot be
    // delivered, and the connection is aborted instead of waiting for the FIN.
    if (tp->fin_wait2_timeout < 0 || tcp_data_beyond(tp, cb)) {
      if (tp->syn_fastopen && (th->flags & TCPHDR_FIN)) tcp_fastopen_blackhole_note(sk);
      tcp_done(sk);
      tcp_count_ext(sk, TCPEXT_TCPABORTONDATA);
      return 1;
    }
    int fin_tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : tcp_net(sock_net(sk))->tcp_fin_timeout;
    // This is three and a half RTOs: 200 ticks give 800 - 100 = 700. The wait is never shorter,
    // even if a smaller timeout was configured.
    int rto35 = (int)((icsk->rto << 2) - (icsk->rto >> 1));
    int tmo = max(fin_tmo, rto35);
    // The full socket stays only for the part of the wait above 6000 ticks, so a wait of 9000 arms
    // the timer for 3000. Shorter waits move to the time-wait form at once, unless a FIN came
    // along or a user holds the socket.
    if (tmo > 6000) {
      tcp_keepalive_arm(sk, (u32)(tmo - 6000));
    } else if ((th->flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
      tcp_keepalive_arm(sk, (u32)tmo);
    } else {
      tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
      goto discard;
    }
    break;
  }
  case TCP_CLOSING:
    if (tp->snd_una == tp->write_seq) {
      tcp_time_wait(sk, TCP_TIME_WAIT, 0);
      goto discard;
    }
    break;
  case TCP_LAST_ACK:
    if (tp->snd_una == tp->write_seq) {
      tcp_update_metrics(sk);
      tcp_done(sk);
      goto discard;
    }
    break;
  }
  tcp_urgent_input(sk, skb, th);
  switch (sk->common.state) {
  case TCP_CLOSE_WAIT_STATE:
  case TCP_CLOSING:
  case TCP_LAST_ACK:
    // The peer's FIN has already arrived in these states, so nothing new can follow it. Only a
    // segment that starts before rcv_nxt, a repeat, goes on to the data path.
    if (!before(cb->seq, tp->rcv_nxt)) break;
    [[fallthrough]];
  case TCP_FIN_WAIT1:
  case TCP_FIN_WAIT2:
    if ((sk->shutdown & RCV_SHUTDOWN) && tcp_data_beyond(tp, cb)) {
      tcp_count_ext(sk, TCPEXT_TCPABORTONDATA);
      tcp_reset_received(sk);
      return 1;
    }
    [[fallthrough]];
  case TCP_ESTABLISHED:
    tcp_data_input(sk, skb);
    queued = 1;
    break;
  }
  // The state is read again because handling the data may have closed the socket, and then nothing
  // more may be sent.
  if (sk->common.state != TCP_CLOSE) {
    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
  }
  // A queued buffer belongs to the data path and is left alone. The label lies inside this block
  // so that earlier jumps drop the buffer whatever the flag says.
  if (!queued) {
  discard:
    tcp_drop_segment(sk, skb);
  }
  return 0;
}
