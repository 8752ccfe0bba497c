// Send scheduling: which queued buffers leave now and how large each
// transmission is (congestion-window quota, the peer's window, Nagle's
// rule, deferral of offload bursts, the small-queue limit and internal
// pacing), the congestion-window check after sending, and the receive
// window each segment advertises.
#include "net/tcp.h"
#include "af_inet_internal.h"
#include "net/socket.h"
#include "net/tcp_cong.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"

int tcp_fragment_paged(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp);

namespace {

bool urgent_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

// The last small segment sent is still unacknowledged.
bool minshall_check(const struct tcp_sock *tp) {
  return after(tp->last_small_seq, tp->snd_una) && !after(tp->last_small_seq, tp->snd_nxt);
}

// The core of Nagle's rule: a partial segment waits.
bool nagle_holds(bool partial, const struct tcp_sock *tp, int nonagle) {
  return partial && ((nonagle & NAGLE_CORK) || (!nonagle && tp->packets_out && minshall_check(tp)));
}

bool nagle_test(const struct tcp_sock *tp, const struct skbuff *skb, unsigned int cur_mss, int nonagle) {
  if (nonagle & NAGLE_PUSH) return true;
  if (urgent_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) return true;
  return !nagle_holds(skb->len < cur_mss, tp, nonagle);
}

u32 cwnd_quota(const struct tcp_sock *tp, const struct skbuff *skb) {
  if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1) return 1;
  u32 in_flight = tcp_packets_in_flight(tp), cwnd = tp->snd_cwnd;
  if (in_flight >= cwnd) return 0;
  return min(max(cwnd >> 1, 1u), cwnd - in_flight);
}

bool snd_wnd_test(const struct tcp_sock *tp, const struct skbuff *skb, unsigned int cur_mss) {
  u32 end_seq = TCP_SKB_CB(skb)->end_seq;
  if (skb->len > cur_mss) end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
  return !after(end_seq, tcp_wnd_end(tp));
}

u32 split_point(const struct sock *sk, const struct skbuff *skb, unsigned int mss_now, u32 max_segs, int nonagle) {
  const struct tcp_sock *tp = tcp_sk(sk);
  u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
  u32 max_len = mss_now * max_segs;
  if (max_len <= window && skb != tcp_write_queue_tail(sk)) return max_len;
  u32 needed = min(skb->len, window);
  if (max_len <= needed) return max_len;
  u32 partial = needed % mss_now;
  if (partial && nagle_holds(true, tp, nonagle)) return needed - partial;
  return needed;
}

// May a multi-segment buffer wait for more data or more window?
bool tso_should_defer(struct sock *sk, struct skbuff *skb, bool *is_cwnd_limited, bool *is_rwnd_limited,
                      u32 max_segs) {
  const struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (icsk->ca_state >= TCP_CA_RECOVERY) return false;
  // The last transmission is more than 1 ms old.
  if ((s64)(tp->clock_cache_ns - tp->next_departure_ns - 1000000) > 0) return false;
  u32 in_flight = tcp_packets_in_flight(tp);
  BUG_ON(tcp_skb_pcount(skb) <= 1 || tp->snd_cwnd <= in_flight);
  u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
  u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cur;
  u32 limit = min(send_win, cong_win);
  if (limit >= max_segs * tp->mss_cur) return false;
  if (!tcp_skb_is_last(sk, skb) && limit >= skb->len) return false;
  int divisor = tcp_net(sock_net(sk))->tcp_tso_win_divisor;
  if (divisor) {
    u32 chunk = min(tp->snd_wnd, tp->snd_cwnd * tp->mss_cur) / (u32)divisor;
    if (limit >= chunk) return false;
  } else if (limit > 3 * tp->mss_cur) {
    return false;
  }
  // The next ACK would come later than half an RTT from now.
  struct skbuff *head = tcp_rtx_queue_head(sk);
  if (!head) return false;
  if ((s64)(tp->clock_cache_ns - head->timestamp - (u64)(tp->srtt_us >> 4) * 1000) < 0) return false;
  if (cong_win < send_win) {
    if (cong_win <= skb->len) {
      *is_cwnd_limited = true;
      return true;
    }
  } else if (send_win <= skb->len) {
    *is_rwnd_limited = true;
    return true;
  }
  if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->eor) return false;
  return true;
}

// Lowers a congestion window that the application has not been using.
void cwnd_application_limited(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_state == TCP_CA_OPEN && sk->socket && !test_bit(SOCK_NOSPACE, &sk->socket->flags)) {
    u32 win_used = max(tp->snd_cwnd_used, tcp_initial_cwnd(tp, ((const struct sock *)tp)->dst_cache));
    if (win_used < tp->snd_cwnd) {
      tp->snd_ssthresh = max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
      tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
    }
    tp->snd_cwnd_used = 0;
  }
  tp->snd_cwnd_stamp = (u32)jiffies;
}

void cwnd_validate(struct sock *sk, bool is_cwnd_limited) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (!before(tp->snd_una, tp->max_packets_seq) || is_cwnd_limited ||
      (!tp->cwnd_limited && tp->packets_out > tp->max_packets_out)) {
    tp->cwnd_limited = is_cwnd_limited;
    tp->max_packets_out = tp->packets_out;
    tp->max_packets_seq = tp->snd_nxt;
  }
  if (tcp_is_cwnd_limited(sk)) {
    tp->snd_cwnd_used = 0;
    tp->snd_cwnd_stamp = (u32)jiffies;
    return;
  }
  tp->snd_cwnd_used = max(tp->snd_cwnd_used, tp->packets_out);
  if (tcp_net(sock_net(sk))->tcp_slow_start_after_idle && (u32)jiffies - tp->snd_cwnd_stamp >= inet_csk(sk)->rto &&
      !(ca && ca->cong_control))
    cwnd_application_limited(sk);
  u8 state = sk->common.state;
  if (!tcp_send_head(sk) && sk->socket && test_bit(SOCK_NOSPACE, &sk->socket->flags) &&
      (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT_STATE))
    tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

} // namespace

u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now) {
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  u32 cap = sk->gso_max_size > 1 + MAX_TCP_HEADER ? sk->gso_max_size - 1 - MAX_TCP_HEADER : 0;
  u32 bytes = min(READ_ONCE(sk->pacing_rate) >> sk->pacing_shift, cap);
  u32 min_segs = ca && ca->min_tso_segs ? ca->min_tso_segs(const_cast<struct sock *>(sk))
                                        : (u32)tcp_net(sock_net(sk))->tcp_min_tso_segs;
  u32 segs = max(bytes / mss_now, min_segs);
  return min(segs, (u32)sk->gso_max_segs);
}

bool tcp_small_queue_check(struct sock *sk, const struct skbuff *skb, unsigned int factor) {
  struct tcp_sock *tp = tcp_sk(sk);
  unsigned long limit = max(2ul * skb->true_size, (unsigned long)(READ_ONCE(sk->pacing_rate) >> sk->pacing_shift));
  if (sk->pacing_status == 0) limit = min(limit, (unsigned long)tcp_net(sock_net(sk))->tcp_limit_output_bytes);
  limit <<= factor;
  // Data held back by a transmit delay still counts below TCP: the limit grows by what that delay holds.
  if (tcp_tx_delay_enabled && tp->tx_delay_us)
    limit += (unsigned long)(((u64)READ_ONCE(sk->pacing_rate) * tp->tx_delay_us) >> 19);
  if ((unsigned long)sk_wmem_alloc_get(sk) > limit) {
    if (tcp_rtx_queue_empty(sk)) return false;
    __atomic_fetch_or(&tp->tsq_flags, TSQ_THROTTLED, __ATOMIC_SEQ_CST);
    // Completions may have come in meanwhile.
    if ((unsigned long)sk_wmem_alloc_get(sk) > limit) return true;
  }
  return false;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp) {
  struct tcp_sock *tp = tcp_sk(sk);
  unsigned int sent_pkts = 0;
  bool is_cwnd_limited = false, is_rwnd_limited = false;
  tcp_mstamp_refresh(tp);
  u32 max_segs = tcp_tso_autosize(sk, mss_now);
  if (!push_one) {
    int result = tcp_mtu_probe(sk);
    if (!result) return false;
    if (result > 0) sent_pkts = 1;
  }
  struct skbuff *skb;
  while ((skb = tcp_send_head(sk))) {
    if (tp->repair && tp->repair_queue == 2) {
      // Repair mode: the buffer is taken as sent without leaving.
      skb->timestamp = tp->clock_cache_ns;
      tp->next_departure_ns = tp->clock_cache_ns;
      if (skb->tcp_anchor.next) list_del(&skb->tcp_anchor);
      list_add_tail(&skb->tcp_anchor, &tp->sent_time_list);
      tcp_init_segment_count(skb, mss_now);
    } else {
      if (sk->pacing_status == 1 && tp->next_departure_ns > tp->clock_cache_ns) {
        if (!hrtimer_is_queued(&tp->pacing_timer)) {
          hrtimer_start(&tp->pacing_timer, (s64)tp->next_departure_ns, HRT_ABS | HRT_PINNED | HRT_SOFT);
          sock_hold(sk);
        }
        break;
      }
      int segs = tcp_init_segment_count(skb, mss_now);
      BUG_ON(!segs);
      u32 quota = cwnd_quota(tp, skb);
      if (!quota) {
        if (push_one == 2) {
          quota = 1;
        } else {
          break;
        }
      }
      if (!snd_wnd_test(tp, skb, mss_now)) {
        is_rwnd_limited = true;
        break;
      }
      if (segs == 1) {
        if (!nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : NAGLE_PUSH)) break;
      } else if (!push_one && tso_should_defer(sk, skb, &is_cwnd_limited, &is_rwnd_limited, max_segs)) {
        break;
      }
      u32 limit = mss_now;
      if (segs > 1 && !urgent_mode(tp)) limit = split_point(sk, skb, mss_now, min(quota, max_segs), nonagle);
      if (skb->len > limit && tcp_fragment_paged(sk, skb, limit, mss_now, gfp)) break;
      if (tcp_small_queue_check(sk, skb, 0)) break;
      if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) break;
      if (tcp_transmit_segment(sk, skb, true, gfp, tp->rcv_nxt)) break;
    }
    tcp_advance_send_head(sk, skb);
    if (skb->len < (u32)tcp_skb_pcount(skb) * mss_now) tp->last_small_seq = TCP_SKB_CB(skb)->end_seq;
    sent_pkts += (unsigned int)tcp_skb_pcount(skb);
    if (push_one) break;
  }
  if (is_rwnd_limited)
    tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
  else
    tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);
  is_cwnd_limited |= tcp_packets_in_flight(tp) >= tp->snd_cwnd;
  if (sent_pkts || is_cwnd_limited) cwnd_validate(sk, is_cwnd_limited);
  if (sent_pkts) {
    u8 state = inet_csk(sk)->ca_state;
    if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) tp->prr_out += sent_pkts;
    // One loss probe per tail-loss episode: a probe's own send arms none.
    if (push_one != 2) tcp_schedule_loss_probe(sk, false);
    return false;
  }
  // Data waits that nothing carries: the zero-window probe takes over.
  return !tp->packets_out && tp->write_seq != tp->snd_nxt;
}

void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle) {
  if (sk->common.state == TCP_CLOSE) return;
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  // A socket that may use the emergency reserves keeps that right here.
  gfp_t gfp = GFP_ATOMIC | (sk->allocation & __GFP_MEMALLOC);
  if (tcp_write_xmit(sk, cur_mss, nonagle, 0, gfp) && !tp->packets_out && !icsk->pending_event) {
    // The zero-window probe (event 3), after max(rto, 200 ms) and the pacing delay, at most 120 s.
    unsigned long when = max(icsk->rto, 20u);
    if (tp->next_departure_ns > tp->clock_cache_ns)
      when += (unsigned long)((tp->next_departure_ns - tp->clock_cache_ns) / (1000000000ull / HZ));
    when = min(when, 12000ul);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when, TCP_RTO_MAX);
  }
}

void tcp_push_one(struct sock *sk, unsigned int mss_now) {
  struct skbuff *skb = tcp_send_head(sk);
  BUG_ON(!skb || skb->len < mss_now);
  tcp_write_xmit(sk, mss_now, NAGLE_PUSH, 1, sk->allocation);
}

// ---- internal pacing ----

enum hrtimer_restart tcp_pacing_timer_fired(struct hrtimer *timer) {
  struct tcp_sock *tp = container_of(timer, struct tcp_sock, pacing_timer);
  struct sock *sk = (struct sock *)tp;
  tcp_tsq_handler(sk);
  sock_put(sk);
  return HRT_NORESTART;
}

// ---- receive windows ----

u32 tcp_choose_window(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  int mss = icsk->ack_state.rcv_mss;
  int free_space = tcp_win_from_space(sk, sk->recv_buf - (sk_rmem_alloc_get(sk) + sk->backlog.len));
  int allowed = tcp_win_from_space(sk, sk->recv_buf);
  int full = min((int)tp->rcv_wnd_clamp, allowed);
  if (mss > full) {
    mss = full;
    if (mss <= 0) return 0;
  }
  if (free_space < full / 2) {
    icsk->ack_state.ack_quick = 0;
    if (sk_under_memory_pressure(sk)) tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4u * tp->adv_mss);
    free_space = (int)((u32)free_space & ~((1u << tp->rx_opt.rcv_wscale) - 1));
    if (free_space < allowed / 16 || free_space < mss) return 0;
  }
  free_space = min(free_space, (int)tp->rcv_ssthresh);
  int window;
  if (tp->rx_opt.rcv_wscale) {
    u32 unit = 1u << tp->rx_opt.rcv_wscale;
    window = (int)(((u32)free_space + unit - 1) & ~(unit - 1));
  } else {
    window = (int)tp->rcv_wnd;
    // A connection that has not seen a segment yet has no receive MSS to round by.
    if (mss <= 0)
      window = free_space;
    else if (window <= free_space - mss || window > free_space)
      window = (free_space / mss) * mss;
    else if (mss == full && free_space > window + (full >> 1))
      window = free_space;
  }
  return (u32)window;
}

u16 tcp_select_window(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  u32 old_win = tp->rcv_wnd;
  s32 cur = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
  u32 cur_win = cur > 0 ? (u32)cur : 0;
  u32 new_win = tcp_choose_window(sk);
  if (new_win < cur_win) {
    // The offered right edge never moves back.
    if (new_win == 0) inet_net_defaults(net)->mib.ext[TCPEXT_TCPWANTZEROWINDOWADV]++;
    u32 unit = 1u << tp->rx_opt.rcv_wscale;
    new_win = (cur_win + unit - 1) & ~(unit - 1);
  }
  tp->rcv_wnd = new_win;
  tp->rcv_wup = tp->rcv_nxt;
  if (!tp->rx_opt.rcv_wscale && tcp_net(net)->tcp_workaround_signed_windows)
    new_win = min(new_win, 32767u);
  else
    new_win = min(new_win, 65535u << tp->rx_opt.rcv_wscale);
  new_win >>= tp->rx_opt.rcv_wscale;
  if (new_win == 0) {
    tp->pred_word = 0;
    if (old_win) inet_net_defaults(net)->mib.ext[TCPEXT_TCPTOZEROWINDOWADV]++;
  } else if (old_win == 0) {
    inet_net_defaults(net)->mib.ext[TCPEXT_TCPFROMZEROWINDOWADV]++;
  }
  return (u16)new_win;
}

void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                               int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (space < 0) space = 0;
  if (*window_clamp == 0) *window_clamp = 65535u << 14;
  space = (int)min((u32)space, *window_clamp);
  if (space > (int)mss) space = (int)(((u32)space / mss) * mss);
  *rcv_wnd = tn->tcp_workaround_signed_windows ? min((u32)space, 32767u) : min((u32)space, 65535u);
  if (init_rcv_wnd) *rcv_wnd = min(*rcv_wnd, init_rcv_wnd * mss);
  *rcv_wscale = 0;
  if (wscale_ok) {
    u32 s = (u32)max(max(space, sock_net(sk)->ipv4.sysctl_tcp_rmem[2]), sysctl_rmem_max);
    s = min(s, *window_clamp);
    int shift = s ? 31 - __builtin_clz(s) - 15 : 0;
    *rcv_wscale = (u8)clamp(shift, 0, 14);
  }
  *window_clamp = min(65535u << *rcv_wscale, *window_clamp);
}
