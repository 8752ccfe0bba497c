// When to acknowledge received data: at once (quick ACKs, a full window's
// worth, an explicit request), after the adaptive delayed-ACK timeout, or,
// with out-of-order data on a SACK connection, as one compressed ACK for a
// burst.  Also the receiver's MSS and RTT estimates, the ECN codepoint of
// received data, pure ACKs, the delayed-ACK schedule and the expiry of the
// delayed-ACK and compressed-ACK timers.
#include "net/dst.h"
#include "net/netdevice.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "tcp_input_internal.h"

namespace {

constexpr u32 TCP_MIN_RCVMSS = 88;        // smallest receiver MSS estimate
constexpr u32 TCP_MSS_DEFAULT = 536;      // largest receiver MSS estimate at start
constexpr u32 TCP_MAX_OPTION_SPACE = 40;
constexpr u32 TCP_ATO_MAX_NONINTERACTIVE = 50;  // ticks: HZ / 2
constexpr unsigned int TCP_DUP_ACKS_UNCOMPRESSED = 3;

constexpr int RTAX_QUICKACK = 15;  // the route's "quickack" metric

// A route that asks for quick ACKs acknowledges every segment at once.
inline bool tcp_in_quickack_mode(const struct sock *sk) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct route_dst *dst = READ_ONCE(sk->dst_cache);
  if (dst && dst_metrics_ptr(dst)[RTAX_QUICKACK - 1]) return true;
  return icsk->ack_state.ack_quick && !icsk->ack_state.pingpong;
}

void tcp_rcv_rtt_start(struct tcp_sock *tp) {
  tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
  tp->rcv_rtt_est.time = tp->mstamp_us;
}

// The receiver's MSS guess from one data segment.  PUSHED marks a short
// segment the peer probably pushed; a second such segment marks PUSHED2.
void tcp_measure_rcv_mss(struct sock *sk, const struct skbuff *skb) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  unsigned int lss = icsk->ack_state.last_seg_size;
  icsk->ack_state.last_seg_size = 0;
  unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
  if (len >= icsk->ack_state.rcv_mss) {
    icsk->ack_state.rcv_mss = (u16)min(len, (unsigned int)tp->adv_mss);
    if (unlikely(len > icsk->ack_state.rcv_mss + TCP_MAX_OPTION_SPACE)) {
      // Only the first oversized segment after boot is looked at.
      static bool checked;
      if (!checked) {
        checked = true;
        rcu_read_lock();
        struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), skb->iif);
        if (!dev || len >= dev->mtu)
          pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
                  dev ? dev->name : "Unknown driver");
        rcu_read_unlock();
      }
    }
    return;
  }
  const u8 flags = TCP_SKB_CB(skb)->tcp_flags;
  len += tcp_doff(tcp_hdr(skb)) * 4;
  if (len >= TCP_MSS_DEFAULT + sizeof(struct tcp_header) ||
      (len >= TCP_MIN_RCVMSS + sizeof(struct tcp_header) &&
       !(flags & (TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH)))) {
    // The peer sends full segments: two of one size fix the estimate.
    len -= tp->hdr_len;
    icsk->ack_state.last_seg_size = (u16)len;
    if (len == lss) {
      icsk->ack_state.rcv_mss = (u16)len;
      return;
    }
  }
  if (icsk->ack_state.ack_pending & ACK_PENDING_PUSHED) icsk->ack_state.ack_pending |= ACK_PENDING_PUSHED2;
  icsk->ack_state.ack_pending |= ACK_PENDING_PUSHED;
}

// The window-based receiver RTT: the time a window's worth of data takes.
void tcp_rcv_rtt_measure(struct tcp_sock *tp) {
  if (!tp->rcv_rtt_est.time) {
    tcp_rcv_rtt_start(tp);
    return;
  }
  if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq)) return;
  s64 delta = (s64)(tp->mstamp_us - tp->rcv_rtt_est.time);
  if (delta < 0) delta = 0;
  if (delta == 0) delta = 1;
  u32 sample = (u32)(delta * 8);
  if (!tp->rcv_rtt_est.rtt_us || tp->rcv_rtt_est.rtt_us > sample) tp->rcv_rtt_est.rtt_us = sample;
  tcp_rcv_rtt_start(tp);
}

}  // namespace

enum hrtimer_restart tcp_compressed_ack_fired(struct hrtimer *timer) {
  struct tcp_sock *tp = container_of(timer, struct tcp_sock, compressed_ack_timer);
  struct sock *sk = (struct sock *)tp;
  spin_lock(&sk->owner_lock.slock);
  if (sock_owned_by_user(sk)) {
    if (!(__atomic_fetch_or(&tp->tsq_flags, DELACK_TIMER_DEFERRED, __ATOMIC_SEQ_CST) & DELACK_TIMER_DEFERRED))
      sock_hold(sk);
  } else if (tp->compressed_ack_cnt) {
    // The ACK sent now is not a compressed one.
    tp->compressed_ack_cnt--;
    tcp_send_ack(sk);
  }
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
  return HRT_NORESTART;
}

void tcp_delack_timer(struct wheel_timer *timer) {
  struct connection_sock *icsk = container_of(timer, struct connection_sock, delack_timer);
  struct sock *sk = (struct sock *)icsk;
  spin_lock(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) {
    tcp_delack_timer_handler(sk);
  } else {
    tcp_count_ext(sk, TCPEXT_DELAYEDACKLOCKED);
    if (!(__atomic_fetch_or(&tcp_sk(sk)->tsq_flags, DELACK_TIMER_DEFERRED, __ATOMIC_SEQ_CST) &
          DELACK_TIMER_DEFERRED))
      sock_hold(sk);
  }
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
}

void tcp_cancel_compressed_ack_timer(struct sock *sk) {
  if (hrtimer_try_to_cancel(&tcp_sk(sk)->compressed_ack_timer) == 1) __sock_put(sk);
}

namespace {

// Half the window in receiver MSS, at most `max_quickacks`; the count never drops.
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  unsigned int mss2 = 2u * icsk->ack_state.rcv_mss;
  unsigned int quickacks = mss2 && tp->rcv_wnd >= mss2 ? tp->rcv_wnd / mss2 : 2;
  if (quickacks > max_quickacks) quickacks = max_quickacks;
  if (quickacks > icsk->ack_state.ack_quick) icsk->ack_state.ack_quick = (u8)quickacks;
}

}  // namespace

void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks) {
  struct connection_sock *icsk = inet_csk(sk);
  tcp_incr_quickack(sk, max_quickacks);
  icsk->ack_state.pingpong = 0;
  icsk->ack_state.ato = TCP_DELACK_MIN;
}

void tcp_ecn_check_ce_mark(struct sock *sk, const struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  const bool needs_ecn = ca && (ca->flags & TCP_CONG_NEEDS_ECN);
  switch (TCP_SKB_CB(skb)->ip_dsfield & 3) {
    case 0:
      // The peer used ECT before: a segment without it is a retransmission.
      if (tp->ecn_flags & ECN_SEEN) tcp_enter_quickack_mode(sk, 2);
      break;
    case 3:
      if (needs_ecn && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_ECN_IS_CE);
      if (!(tp->ecn_flags & ECN_DEMAND_CWR)) {
        // Echo ECE from now until the peer's CWR; ACK the mark promptly.
        tcp_enter_quickack_mode(sk, 2);
        tp->ecn_flags |= ECN_DEMAND_CWR;
      }
      tp->ecn_flags |= ECN_SEEN;
      break;
    default:
      if (needs_ecn && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_ECN_NO_CE);
      tp->ecn_flags |= ECN_SEEN;
      break;
  }
}

void tcp_data_recv_event(struct sock *sk, struct skbuff *skb) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  icsk->ack_state.ack_pending |= ACK_PENDING_SCHED;
  tcp_measure_rcv_mss(sk, skb);
  tcp_rcv_rtt_measure(tp);
  u32 now = tcp_now();
  if (!icsk->ack_state.ato) {
    // The first data: start with quick ACKs and the shortest timeout.
    tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
    icsk->ack_state.ato = TCP_DELACK_MIN;
  } else {
    u32 m = now - icsk->ack_state.lrcvtime;
    if (m <= TCP_DELACK_MIN / 2) {
      icsk->ack_state.ato = icsk->ack_state.ato / 2 + TCP_DELACK_MIN / 2;
    } else if (m < icsk->ack_state.ato) {
      icsk->ack_state.ato = min(icsk->ack_state.ato / 2 + m, icsk->rto);
    } else if (m > icsk->rto) {
      // The sender restarted after idling: ACK it quickly again (an
      // interactive connection stays interactive, its timeout as it was).
      tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
      sk_mem_reclaim(sk);
    }
  }
  icsk->ack_state.lrcvtime = now;
  if (tp->ecn_flags & ECN_OK) tcp_ecn_check_ce_mark(sk, skb);
  if (skb->len >= 128) tcp_grow_rcv_ssthresh(sk, skb, true);
}

void tcp_decide_ack(struct sock *sk, int ofo_possible) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if ((tp->rcv_nxt - tp->rcv_wup > icsk->ack_state.rcv_mss &&
       ((u32)(tp->rcv_nxt - tp->read_seq) < (u32)sk->rcvlowat || tcp_choose_window(sk) >= tp->rcv_wnd)) ||
      tcp_in_quickack_mode(sk) || (icsk->ack_state.ack_pending & ACK_PENDING_NOW)) {
    tcp_send_ack(sk);
    return;
  }
  if (!ofo_possible || RB_EMPTY_ROOT(&tp->ooo_queue)) {
    tcp_send_delayed_ack(sk);
    return;
  }
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (!tp->rx_opt.sack_ok || tp->compressed_ack_cnt >= tn->tcp_comp_sack_nr) {
    tcp_send_ack(sk);
    return;
  }
  if (tp->compressed_ack_rcv_nxt != tp->rcv_nxt) {
    tp->compressed_ack_rcv_nxt = tp->rcv_nxt;
    tp->dup_ack_counter = 0;
  }
  if (tp->dup_ack_counter < TCP_DUP_ACKS_UNCOMPRESSED) {
    // The sender needs its three duplicate ACKs promptly.
    tp->dup_ack_counter++;
    tcp_send_ack(sk);
    return;
  }
  tp->compressed_ack_cnt++;
  if (hrtimer_is_queued(&tp->compressed_ack_timer)) return;
  // Hold the ACK for 5 % of the RTT, at most the configured delay.
  u32 rtt = tp->rcv_rtt_est.rtt_us;
  if (tp->srtt_us && tp->srtt_us < rtt) rtt = tp->srtt_us;
  u64 delay = (u64)rtt * 125 / 20;
  if (delay > tn->tcp_comp_sack_delay_ns) delay = tn->tcp_comp_sack_delay_ns;
  sock_hold(sk);
  hrtimer_start_range_ns(&tp->compressed_ack_timer, (s64)delay, tn->tcp_comp_sack_slack_ns,
                         HRT_REL | HRT_PINNED | HRT_SOFT);
}

void tcp_flush_compressed_ack(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  tcp_cancel_compressed_ack_timer(sk);
  // The ACK sent now is not a compressed one.
  inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPACKCOMPRESSED] += tp->compressed_ack_cnt - 1u;
  tp->compressed_ack_cnt = 0;
  tcp_send_ack(sk);
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.rcv_tsecr == tp->rcv_rtt_last_tsecr) return;
  tp->rcv_rtt_last_tsecr = tp->rx_opt.rcv_tsecr;
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->end_seq - cb->seq < inet_csk(sk)->ack_state.rcv_mss) return;
  // The echo is in our own clock: the parser took the offset off already.
  u32 delta = tcp_ts_clock(tp) - tp->rx_opt.rcv_tsecr;
  if (delta >= 2147483u) return;  // an echo from the future or far past
  u32 delta_us = (delta ? delta : 1) * 1000u;
  u32 &rtt = tp->rcv_rtt_est.rtt_us;
  rtt = rtt ? rtt + delta_us - rtt / 8 : 8 * delta_us;
}

void tcp_send_dup_ack(struct sock *sk, const struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
    tcp_count_ext(sk, TCPEXT_DELAYEDACKLOST);
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    if (tp->rx_opt.sack_ok && tcp_net(sock_net(sk))->tcp_dsack) {
      tcp_rcv_spurious_retrans(sk, skb);
      tcp_count_ext(sk, TCPEXT_TCPDSACKOLDSENT);
      tp->rx_opt.dsack = 1;
      tp->dsack_block = {cb->seq, before(cb->end_seq, tp->rcv_nxt) ? cb->end_seq : tp->rcv_nxt};
    }
  }
  tcp_send_ack(sk);
}

// ---- pure ACKs and their schedule ----

// The sequence number of an ACK, RST or probe: snd_nxt unless that lies past
// the window the peer offered (beyond what its scaling could round away).
u32 tcp_acceptable_seq(const struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const u32 end = tcp_wnd_end(tp);
  if (!before(end, tp->snd_nxt) ||
      (tp->rx_opt.wscale_ok && (tp->snd_nxt - end) < (1u << tp->rx_opt.rcv_wscale)))
    return tp->snd_nxt;
  return end;
}

void __tcp_send_ack(struct sock *sk, u32 ack_seq) {
  if (sk->common.state == TCP_CLOSE) return;
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN | (sk->allocation & __GFP_MEMALLOC));
  if (!skb) {
    // Try again later, backing off, with a short timeout once it works.
    unsigned long delay = (unsigned long)TCP_DELACK_MAX << icsk->ack_state.ack_retry;
    if (delay < TCP_RTO_MAX)
      icsk->ack_state.ack_retry++;
    else
      delay = TCP_RTO_MAX;
    icsk->ack_state.ack_pending |= ACK_PENDING_SCHED | ACK_PENDING_TIMER;
    icsk->ack_state.ato = TCP_DELACK_MIN;
    icsk->ack_state.ack_timeout = jiffies + delay;
    sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
    return;
  }
  skb_reserve(skb, MAX_TCP_HEADER);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  __builtin_memset(cb, 0, sizeof(*cb));
  cb->seq = cb->end_seq = tcp_acceptable_seq(sk);
  cb->tcp_flags = TCPHDR_ACK;
  cb->tcp_gso_segs = 1;
  skb->ip_summed = CHECKSUM_PARTIAL;  // completed below TCP, as every segment TCP builds
  // The pure-ACK marker: the plain socket release, outside the small-queue limit.
  skb->true_size = 2;
  tcp_mstamp_refresh(tp);
  tcp_transmit_segment(sk, skb, false, GFP_ATOMIC, ack_seq);
}

void tcp_send_ack(struct sock *sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt); }

void tcp_send_delayed_ack(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  u32 ato = icsk->ack_state.ato;
  if (ato > TCP_DELACK_MIN) {
    u32 max_ato = TCP_ATO_MAX_NONINTERACTIVE;
    if (icsk->ack_state.pingpong || (icsk->ack_state.ack_pending & ACK_PENDING_PUSHED)) max_ato = TCP_DELACK_MAX;
    if (tp->srtt_us) {
      // An ACK is never held longer than one round trip.
      u32 rtt = max((u32)__usecs_to_jiffies(tp->srtt_us >> 3), TCP_DELACK_MIN);
      if (rtt < max_ato) max_ato = rtt;
    }
    if (ato > max_ato) ato = max_ato;
  }
  if (ato > icsk->delack_max) ato = icsk->delack_max;
  unsigned long timeout = jiffies + ato;
  if (icsk->ack_state.ack_pending & ACK_PENDING_TIMER) {
    // A timer due within a quarter of the timeout: send now instead.
    if (!time_after(icsk->ack_state.ack_timeout, jiffies + (ato >> 2))) {
      tcp_send_ack(sk);
      return;
    }
    if (!time_before(timeout, icsk->ack_state.ack_timeout)) timeout = icsk->ack_state.ack_timeout;
  }
  icsk->ack_state.ack_pending |= ACK_PENDING_SCHED | ACK_PENDING_TIMER;
  icsk->ack_state.ack_timeout = timeout;
  sk_reset_timer(sk, &icsk->delack_timer, timeout);
}

void tcp_delack_timer_handler(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  // Give whole quanta back, keeping a byte so the next charge is cheap.
  if (sk_has_account(sk) && sk->prepaid_mem > SK_MEM_QUANTUM) __sk_mem_reclaim(sk, sk->prepaid_mem - 1);
  const int state = sk->common.state;
  if (state == TCP_CLOSE || state == TCP_LISTEN) return;
  // A compressed ACK whose timer fired while the user held the socket
  // comes here: it is sent now rather than left to the next segment.
  if (tcp_sk(sk)->compressed_ack_cnt) {
    tcp_mstamp_refresh(tcp_sk(sk));
    tcp_flush_compressed_ack(sk);
    return;
  }
  if (!(icsk->ack_state.ack_pending & ACK_PENDING_TIMER)) return;
  if (time_after(icsk->ack_state.ack_timeout, jiffies)) {
    sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
    return;
  }
  icsk->ack_state.ack_pending &= (u8)~ACK_PENDING_TIMER;
  if (icsk->ack_state.ack_pending & ACK_PENDING_SCHED) {
    if (!icsk->ack_state.pingpong) {
      // Delayed ACKs were too slow for the sender: lengthen the timeout.
      icsk->ack_state.ato = min(icsk->ack_state.ato << 1, icsk->rto);
    } else {
      // The peer stopped answering at once: leave interactive mode.
      icsk->ack_state.pingpong = 0;
      icsk->ack_state.ato = TCP_DELACK_MIN;
    }
    tcp_mstamp_refresh(tcp_sk(sk));
    tcp_send_ack(sk);
    tcp_count_ext(sk, TCPEXT_DELAYEDACKS);
  }
  if (tcp_memory_pressure || sk_under_memory_pressure(sk)) sk_mem_reclaim(sk);
}

// The transmit's bookkeeping for a segment carrying an ACK: held
// compressed ACKs are counted, quick ACKs used up and the owed ACK paid.
void tcp_event_ack_sent(struct sock *sk, unsigned int segs, u32 rcv_nxt) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (unlikely(tp->compressed_ack_cnt)) {
    inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPACKCOMPRESSED] += tp->compressed_ack_cnt;
    tp->compressed_ack_cnt = 0;
    tcp_cancel_compressed_ack_timer(sk);
  }
  if (rcv_nxt != tp->rcv_nxt) return;
  if (icsk->ack_state.ack_quick) {
    if (segs >= icsk->ack_state.ack_quick) {
      icsk->ack_state.ack_quick = 0;
      icsk->ack_state.ato = TCP_DELACK_MIN;
    } else {
      icsk->ack_state.ack_quick = (u8)(icsk->ack_state.ack_quick - segs);
    }
  }
  icsk->ack_state.ack_pending = 0;
  icsk->ack_state.ack_retry = 0;
}
