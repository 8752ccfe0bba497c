// A connection's timers: the retransmit timer with its one pending event
// (retransmission timeout, zero-window probe, loss probe, reordering
// timeout), the keepalive timer that also ends an orphan's FIN-WAIT-2, and
// when retransmitting has gone on long enough: the time a number of
// exponentially backed-off timeouts takes, the write timeout, the orphan
// retry limit and the clamps a user timeout (TCP_USER_TIMEOUT) puts on the
// retransmit and zero-window probe timers.
#include "net/net_ratelimit.h"
#include "net/tcp_recovery.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "tcp_input_internal.h"

// The time `boundary` retransmissions take when each timeout doubles from
// `rto_base` up to the cap, in ticks: 15 retries from 20 ticks make 92460
// ticks, about 924.6 s.
unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base) {
  unsigned int thresh = 0;
  while (rto_base && ((u64)rto_base << (thresh + 1)) <= TCP_RTO_MAX) thresh++;
  if (boundary <= thresh) return ((2u << boundary) - 1) * rto_base;
  return ((2u << thresh) - 1) * rto_base + (boundary - thresh) * TCP_RTO_MAX;
}

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout_ms) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  if (!icsk->retransmits) return false;
  if (!timeout_ms) {
    const int state = sk->common.state;
    const unsigned int rto_base =
        (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE) ? tcp_timeout_init(sk) : TCP_RTO_MIN;
    timeout_ms = jiffies_to_msecs(tcp_model_timeout(boundary, rto_base));
  }
  return (s32)(tcp_ts_clock(tp) - tp->retrans_stamp - timeout_ms) >= 0;
}

int tcp_orphan_retries(struct sock *sk, bool alive) {
  int retries = READ_ONCE(tcp_net(sock_net(sk))->tcp_orphan_retries);
  // A soft error with an unresponsive peer: give up at once.
  if (sk->soft_error && !alive) retries = 0;
  // Zero means "the default", which is 8 while the peer still answers.
  if (!retries && alive) retries = 8;
  return retries;
}

u32 tcp_clamp_rto_to_user_timeout(const struct sock *sk) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  if (!icsk->user_timeout) return icsk->rto;
  s32 remaining = (s32)(icsk->user_timeout - (tcp_ts_clock(tp) - tp->retrans_stamp));
  if (remaining <= 0) return 1;
  return min(icsk->rto, (u32)__msecs_to_jiffies((unsigned int)remaining));
}

unsigned long tcp_clamp_probe0_to_user_timeout(const struct sock *sk, unsigned long when) {
  const struct connection_sock *icsk = inet_csk(sk);
  if (!icsk->user_timeout || !icsk->probes_tstamp) return when;
  s32 elapsed = (s32)((u32)jiffies - icsk->probes_tstamp);
  if (elapsed < 0) elapsed = 0;
  s32 remaining = (s32)__msecs_to_jiffies(icsk->user_timeout) - elapsed;
  if (remaining < (s32)TCP_TIMEOUT_MIN) remaining = TCP_TIMEOUT_MIN;
  return min(when, (unsigned long)remaining);
}

// ---- giving up -----------------------------------------------------------------------------------------------

void tcp_write_err(struct sock *sk) {
  WRITE_ONCE(sk->pending_error, READ_ONCE(sk->soft_error) ? READ_ONCE(sk->soft_error) : ETIMEDOUT);
  sk->error_report(sk);
  tcp_write_queue_purge(sk);
  tcp_done(sk);
  tcp_count_ext(sk, TCPEXT_TCPABORTONTIMEOUT);
}

namespace {

constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 50;  // ticks: 500 ms
constexpr u32 TCP_THIN_LINEAR_RETRIES = 6;
constexpr u32 TCP_TIMEWAIT_TICKS = 6000;

// An orphan the host can no longer afford: reset (when the peer may still
// care) and close it.  True when the socket is gone.
bool tcp_out_of_resources(struct sock *sk, bool do_reset) {
  struct tcp_sock *tp = tcp_sk(sk);
  const s32 since_data = (s32)(tcp_now() - tp->last_data_sent_time);
  int shift = 0;
  if (since_data > 2 * (s32)TCP_RTO_MAX || !do_reset) shift++;
  if (sk->soft_error) shift++;
  if (tcp_check_oom(sk, shift)) {
    // Recent data or a closed window: the peer is worth telling.
    if (since_data <= (s32)TCP_TIMEWAIT_TICKS || (!tp->snd_wnd && !tp->packets_out)) do_reset = true;
    if (do_reset) tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
    tcp_count_ext(sk, TCPEXT_TCPABORTONMEMORY);
    return true;
  }
  // The namespace is going away: nothing will ever read this connection.
  if (!refcount_read(&sock_net(sk)->count)) {
    tcp_done(sk);
    return true;
  }
  return false;
}

// The route failed us: let it drop itself from the socket's cache.
void tcp_route_negative_advice(struct sock *sk) {
  struct route_dst *dst = __sk_dst_get(sk);
  if (!dst || !dst->ops->negative_advice) return;
  struct route_dst *ndst = dst->ops->negative_advice(dst);
  if (ndst == dst) return;
  __atomic_store_n(&sk->dst_cache, ndst, __ATOMIC_RELEASE);
  sk->common.tx_queue = 0xffff;
  WRITE_ONCE(sk->dst_pending_confirm, 0u);
}

// Retransmissions that keep failing may be a path that drops large
// packets silently: probe with smaller segments.
void tcp_mtu_probing(struct connection_sock *icsk, struct sock *sk) {
  const struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (!READ_ONCE(tn->tcp_mtu_probing)) return;
  if (!icsk->mtu_probe.enabled) {
    icsk->mtu_probe.enabled = 1;
    icsk->mtu_probe.probe_timestamp = tcp_now();
  } else {
    int mss = tcp_mtu_to_mss(sk, icsk->mtu_probe.search_low) >> 1;
    mss = min(READ_ONCE(tn->tcp_base_mss), mss);
    mss = max(mss, READ_ONCE(tn->tcp_mtu_probe_floor));
    mss = max(mss, READ_ONCE(tn->tcp_min_snd_mss));
    icsk->mtu_probe.search_low = tcp_mss_to_mtu(sk, mss);
  }
  tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// True when the connection has been given up (it is closed now).
bool tcp_write_timeout(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  const int state = sk->common.state;
  bool expired = false;
  int retry_until;
  if (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE) {
    if (icsk->retransmits) tcp_route_negative_advice(sk);
    retry_until = icsk->syn_retries ? icsk->syn_retries : READ_ONCE(tn->tcp_syn_retries);
    expired = icsk->retransmits >= retry_until;
  } else {
    if (retransmits_timed_out(sk, (unsigned int)READ_ONCE(tn->tcp_retries1), 0)) {
      tcp_mtu_probing(icsk, sk);
      tcp_route_negative_advice(sk);
    }
    retry_until = READ_ONCE(tn->tcp_retries2);
    if (sock_flag(sk, sk_flag::dead)) {
      const bool alive = icsk->rto < TCP_RTO_MAX;
      retry_until = tcp_orphan_retries(sk, alive);
      const bool do_reset = alive || !retransmits_timed_out(sk, (unsigned int)retry_until, 0);
      if (tcp_out_of_resources(sk, do_reset)) return true;
    }
  }
  if (!expired) expired = retransmits_timed_out(sk, (unsigned int)retry_until, icsk->user_timeout);
  tcp_fastopen_timeout_blackhole_check(sk, expired);
  if (tcp_bpf_cb_enabled(sk, TCP_CB_RTO)) {
    const u32 args[3] = {icsk->retransmits, icsk->rto, (u32)expired};
    tcp_call_bpf(sk, TCP_EV_RTO, 3, args);
  }
  if (expired) {
    tcp_write_err(sk);
    return true;
  }
  // Try another path: a new flow hash may pick a different route or queue.
  if (sk->tx_hash) {
    u32 hash = get_random_u32();
    sk->tx_hash = hash ? hash : 1;
    tcp_sk(sk)->timeout_rehash++;
    tcp_count_ext(sk, TCPEXT_TCPTIMEOUTREHASH);
  }
  return false;
}

// A passive Fast Open child: only its SYN-ACK is resent before the handshake ends.
void tcp_fastopen_synack_timer(struct sock *sk, struct request_sock *req) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  int max_retries = icsk->syn_retries ? icsk->syn_retries : tcp_net(sock_net(sk))->tcp_synack_retries + 1;
  if (req->req_ops && req->req_ops->syn_ack_timeout) req->req_ops->syn_ack_timeout(req);
  if (req->num_timeout >= max_retries) {
    tcp_write_err(sk);
    return;
  }
  if (icsk->retransmits == 1) tcp_enter_loss_state(sk);
  inet_rtx_syn_ack(sk, req);
  req->num_timeout++;
  icsk->retransmits++;
  if (!tp->retrans_stamp) tp->retrans_stamp = tcp_ts_clock(tp);
  tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, tcp_request_timeout(req->num_timeout));
}

// Fewer than four segments in flight after slow start.
bool tcp_stream_is_thin(const struct tcp_sock *tp) {
  return tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH;
}

void tcp_count_timeout_failure(struct sock *sk) {
  const struct tcp_sock *tp = tcp_sk(sk);
  const bool sack = tp->rx_opt.sack_ok;
  const u8 state = inet_csk(sk)->ca_state;
  if (state == TCP_CA_RECOVERY)
    tcp_count_ext(sk, sack ? TCPEXT_TCPSACKRECOVERYFAIL : TCPEXT_TCPRENORECOVERYFAIL);
  else if (state == TCP_CA_LOSS)
    tcp_count_ext(sk, TCPEXT_TCPLOSSFAILURES);
  else if (state == TCP_CA_DISORDER || tp->sacked_out)
    tcp_count_ext(sk, sack ? TCPEXT_TCPSACKFAILURES : TCPEXT_TCPRENOFAILURES);
}

// The zero-window probe timer (event 3).
void tcp_probe_timer(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  if (tp->packets_out || !tcp_send_head(sk)) {
    icsk->probes_out = 0;
    icsk->probes_tstamp = 0;
    return;
  }
  if (!icsk->probes_tstamp) {
    icsk->probes_tstamp = tcp_now();
  } else if (icsk->user_timeout &&
             (s32)(tcp_now() - icsk->probes_tstamp) >= (s32)__msecs_to_jiffies(icsk->user_timeout)) {
    tcp_write_err(sk);
    return;
  }
  int max_probes = READ_ONCE(tcp_net(sock_net(sk))->tcp_retries2);
  if (sock_flag(sk, sk_flag::dead)) {
    const u64 backed_off = icsk->backoff >= 32 ? (u64)TCP_RTO_MAX : (u64)icsk->rto << icsk->backoff;
    const bool alive = min(backed_off, (u64)TCP_RTO_MAX) < TCP_RTO_MAX;
    max_probes = tcp_orphan_retries(sk, alive);
    if (!alive && icsk->backoff >= max_probes) {
      tcp_write_err(sk);
      return;
    }
    if (tcp_out_of_resources(sk, true)) return;
  }
  if (icsk->probes_out >= max_probes)
    tcp_write_err(sk);
  else
    tcp_send_probe0(sk);
}

}  // namespace

void tcp_retransmit_timer(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  const int state = sk->common.state;
  if (struct request_sock *req = tp->fastopen_rsk) {
    WARN_ON_ONCE(state != TCP_SYN_RECV_STATE && state != TCP_FIN_WAIT1);
    tcp_fastopen_synack_timer(sk, req);
    return;
  }
  if (!tp->packets_out) return;
  struct skbuff *head = tcp_rtx_queue_head(sk);
  if (WARN_ON_ONCE(!head)) return;
  tp->tlp_high_seq = 0;
  if (!tp->snd_wnd && !sock_flag(sk, sk_flag::dead) && state != TCP_SYN_SENT_STATE && state != TCP_SYN_RECV_STATE) {
    // The peer shrank its window to nothing over data already sent: keep
    // the head going, but a peer silent for two minutes is gone.
    if ((s32)(tcp_now() - tp->last_ack_rcvd_time) > (s32)TCP_RTO_MAX) {
      tcp_write_err(sk);
      return;
    }
    tcp_enter_loss_state(sk);
    tcp_retransmit_segment(sk, head, 1);
    __sk_dst_reset(sk);
  } else {
    tcp_count_ext(sk, TCPEXT_TCPTIMEOUTS);
    if (tcp_write_timeout(sk)) return;
    if (!icsk->retransmits) tcp_count_timeout_failure(sk);
    tcp_enter_loss_state(sk);
    icsk->retransmits++;
    if (tcp_retransmit_segment(sk, tcp_rtx_queue_head(sk), 1) > 0) {
      // Held back here (memory, queues below): try again soon, without backing off.
      tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, TCP_RESOURCE_PROBE_INTERVAL);
      return;
    }
    icsk->backoff++;
  }
  if (state == TCP_ESTABLISHED && (tp->thin_linear_timeouts || READ_ONCE(tn->tcp_thin_linear_timeouts)) &&
      tcp_stream_is_thin(tp) && icsk->retransmits <= TCP_THIN_LINEAR_RETRIES) {
    // A thin stream cannot trigger fast retransmit: keep its timeout short.
    icsk->backoff = 0;
    icsk->rto = min((u32)__usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us), TCP_RTO_MAX);
  } else {
    icsk->rto = min(icsk->rto << 1, TCP_RTO_MAX);
  }
  tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, tcp_clamp_rto_to_user_timeout(sk));
  if (retransmits_timed_out(sk, (unsigned int)READ_ONCE(tn->tcp_retries1) + 1, 0)) __sk_dst_reset(sk);
}

void tcp_write_timer_handler(struct sock *sk) {
  struct connection_sock *icsk = inet_csk(sk);
  const int state = sk->common.state;
  if (state != TCP_CLOSE && state != TCP_LISTEN && icsk->pending_event) {
    if (time_after(icsk->timeout, jiffies)) {
      // Pushed out since it was armed: wait for the new time.
      sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
    } else {
      tcp_mstamp_refresh(tcp_sk(sk));
      switch (icsk->pending_event) {
        case TIMER_EVENT_REO_TIMEOUT:
          tcp_rack_reorder_timeout(sk);
          break;
        case TIMER_EVENT_LOSS_PROBE:
          tcp_send_loss_probe(sk);
          break;
        case TIMER_EVENT_RETRANS:
          icsk->pending_event = 0;
          tcp_retransmit_timer(sk);
          break;
        case TIMER_EVENT_PROBE0:
          icsk->pending_event = 0;
          tcp_probe_timer(sk);
          break;
      }
    }
  }
  sk_mem_reclaim(sk);
}

namespace {

void tcp_write_timer(struct wheel_timer *timer) {
  struct connection_sock *icsk = container_of(timer, struct connection_sock, retransmit_timer);
  struct sock *sk = (struct sock *)icsk;
  spin_lock(&sk->owner_lock.slock);
  if (!sock_owned_by_user(sk)) {
    tcp_write_timer_handler(sk);
  } else if (!(__atomic_fetch_or(&tcp_sk(sk)->tsq_flags, WRITE_TIMER_DEFERRED, __ATOMIC_SEQ_CST) &
               WRITE_TIMER_DEFERRED)) {
    // The owner's release runs it; the bit holds a reference till then.
    sock_hold(sk);
  }
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
}

u32 keepalive_intvl_when(const struct tcp_sock *tp, const struct tcp_net_settings *tn) {
  return tp->keepalive_intvl ? tp->keepalive_intvl : (u32)READ_ONCE(tn->tcp_keepalive_intvl);
}

u32 keepalive_probes(const struct tcp_sock *tp, const struct tcp_net_settings *tn) {
  return tp->keepalive_probes ? tp->keepalive_probes : (u32)READ_ONCE(tn->tcp_keepalive_probes);
}

void tcp_keepalive_timer(struct wheel_timer *timer) {
  struct sock *sk = container_of(timer, struct sock, timer);
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  spin_lock(&sk->owner_lock.slock);
  const int state = sk->common.state;
  u32 when;
  if (sock_owned_by_user(sk)) {
    // The owner is busy with it: look again in 50 ms.
    inet_csk_reset_keepalive_timer(sk, HZ / 20);
    goto out;
  }
  if (state == TCP_LISTEN) {
    pr_err("Hmm... keepalive on a LISTEN ???\n");
    goto out;
  }
  tcp_mstamp_refresh(tp);
  if (state == TCP_FIN_WAIT2 && sock_flag(sk, sk_flag::dead)) {
    // An orphan's FIN-WAIT-2 deadline: what is left of it beyond the
    // TIME-WAIT length is spent as a mini socket.
    if (tp->fin_wait2_timeout >= 0) {
      int fin = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : READ_ONCE(tn->tcp_fin_timeout);
      int rto35 = (int)((icsk->rto << 2) - (icsk->rto >> 1));
      int tmo = max(fin, rto35) - (int)TCP_TIMEWAIT_TICKS;
      if (tmo > 0) {
        tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
        goto out;
      }
    }
    tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
    goto out;
  }
  if (!sock_flag(sk, sk_flag::keepalive) || state == TCP_CLOSE || state == TCP_SYN_SENT_STATE) goto out;
  when = tcp_keepalive_time_when(tp);
  if (tp->packets_out || tp->write_seq != tp->snd_nxt) {
    // Data in flight or waiting: the retransmit and probe timers watch the peer.
    inet_csk_reset_keepalive_timer(sk, when);
    goto out;
  }
  {
    const u32 now = tcp_now();
    const u32 idle = min(now - icsk->ack_state.lrcvtime, now - tp->last_ack_rcvd_time);
    if (idle >= when) {
      const bool give_up = icsk->user_timeout
                               ? idle >= (u32)__msecs_to_jiffies(icsk->user_timeout) && icsk->probes_out > 0
                               : icsk->probes_out >= keepalive_probes(tp, tn);
      if (give_up) {
        tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_write_err(sk);
        goto out;
      }
      if (tcp_write_wakeup(sk, TCPEXT_TCPKEEPALIVE) <= 0) {
        icsk->probes_out++;
        when = keepalive_intvl_when(tp, tn);
      } else {
        // Held back locally: not the peer's fault, try again soon.
        when = TCP_RESOURCE_PROBE_INTERVAL;
      }
    } else {
      when -= idle;
    }
  }
  sk_mem_reclaim(sk);
  inet_csk_reset_keepalive_timer(sk, when);
out:
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
}

}  // namespace

u32 tcp_keepalive_time_when(const struct tcp_sock *tp) {
  return tp->keepalive_time ? tp->keepalive_time
                            : (u32)READ_ONCE(tcp_net(sock_net((const struct sock *)tp))->tcp_keepalive_time);
}

void tcp_set_keepalive(struct sock *sk, int val) {
  const int state = sk->common.state;
  if (state == TCP_CLOSE || state == TCP_LISTEN) return;
  if (val && !sock_flag(sk, sk_flag::keepalive))
    inet_csk_reset_keepalive_timer(sk, tcp_keepalive_time_when(tcp_sk(sk)));
  else if (!val)
    inet_csk_delete_keepalive_timer(sk);
}

void tcp_syn_ack_timeout(const void *reqp) {
  const auto *req = (const struct request_sock *)reqp;
  tcp_count_ext(req->req_listener, TCPEXT_TCPTIMEOUTS);
}

void tcp_init_xmit_timers(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
  hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, HRT_ABS | HRT_PINNED | HRT_SOFT);
  tp->pacing_timer.callback = tcp_pacing_timer_fired;
  hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC, HRT_REL | HRT_PINNED | HRT_SOFT);
  tp->compressed_ack_timer.callback = tcp_compressed_ack_fired;
}
