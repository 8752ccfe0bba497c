// Ending connections: the user's close (a socket may live on as an orphan
// until the protocol finishes it), the half-close of the sending side, the
// disconnect back to a reusable CLOSED socket, the abort asked from
// outside, the final move to CLOSED, the orphan and memory limits and
// TCP's memory-pressure state.
#include "net/tcp_recovery.h"
#include "net/dst.h"
#include "net/ipv6_sock.h"
#include "net/net_ratelimit.h"
#include "net/stream.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "tcp_input_internal.h"

namespace {

constexpr int TCP_TIMEWAIT_LEN = 6000;  // ticks: 60 s
constexpr u8 TCP_ACTION_FIN = 0x80, TCP_STATE_MASK = 0x0f;

// The state a user close or shutdown moves to, and whether a FIN goes with it.
constexpr u8 new_state[16] = {
    /* (0)           */ TCP_CLOSE,
    /* ESTABLISHED   */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* SYN_SENT      */ TCP_CLOSE,
    /* SYN_RECV      */ TCP_FIN_WAIT1 | TCP_ACTION_FIN,
    /* FIN_WAIT1     */ TCP_FIN_WAIT1,
    /* FIN_WAIT2     */ TCP_FIN_WAIT2,
    /* TIME_WAIT     */ TCP_CLOSE,
    /* CLOSE         */ TCP_CLOSE,
    /* CLOSE_WAIT    */ TCP_LAST_ACK | TCP_ACTION_FIN,
    /* LAST_ACK      */ TCP_LAST_ACK,
    /* LISTEN        */ TCP_CLOSE,
    /* CLOSING       */ TCP_CLOSING,
    /* NEW_SYN_RECV  */ TCP_CLOSE,
};
static_assert(TCP_ESTABLISHED == 1 && TCP_CLOSE == 7 && TCP_CLOSE_WAIT_STATE == 8);

// An int copy of the orphan count, refreshed every 10 ticks, for the checks
// that run on every orphan.
int orphan_cache;
struct wheel_timer orphan_cache_timer;

void tcp_orphan_cache_update(struct wheel_timer *) {
  WRITE_ONCE(orphan_cache, tcp_orphan_count_sum());
  mod_timer(&orphan_cache_timer, jiffies + 10);
}

bool tcp_close_state(struct sock *sk) {
  u8 next = new_state[sk->common.state & TCP_STATE_MASK];
  tcp_set_state(sk, next & TCP_STATE_MASK);
  return next & TCP_ACTION_FIN;
}

// A reset is owed to the peer only in the synchronised states.
bool tcp_need_reset(int state) {
  return (1u << state) & ((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT_STATE) | (1u << TCP_FIN_WAIT1) |
                          (1u << TCP_FIN_WAIT2) | (1u << TCP_SYN_RECV_STATE));
}

// How long a FIN-WAIT-2 orphan waits for the peer's FIN: the socket's own
// limit or the setting, never below 3.5 retransmission timeouts.
int tcp_fin_time(const struct sock *sk) {
  int tmo = tcp_sk(sk)->fin_wait2_timeout ? tcp_sk(sk)->fin_wait2_timeout
                                           : READ_ONCE(tcp_net(sock_net(sk))->tcp_fin_timeout);
  const int rto = (int)inet_csk(sk)->rto;
  if (tmo < (rto << 2) - (rto >> 1)) tmo = (rto << 2) - (rto >> 1);
  return tmo;
}

void tcp_orphan(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  sock_set_flag(sk, sk_flag::dead);
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  spin_unlock_bh(&sk->callback_lock);
}

// The pacing and compressed-ACK timers each hold a reference while queued.
void tcp_stop_hrtimers(struct sock *sk) {
  if (hrtimer_try_to_cancel(&tcp_sk(sk)->pacing_timer) == 1) __sock_put(sk);
  tcp_cancel_compressed_ack_timer(sk);
}

void tcp_close_locked(struct sock *sk, long timeout) {
  WRITE_ONCE(sk->shutdown, SHUTDOWN_MASK);
  int state;
  if (sk->common.state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
    goto adjudge_to_death;
  }
  {
    // Data the user never read is lost: the peer must hear of it.
    u32 unread = 0;
    while (struct skbuff *skb = __skb_dequeue(&sk->receive_queue)) {
      u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) len--;
      unread += len;
      __kfree_skb(skb);
    }
    sk_mem_reclaim(sk);
    if (sk->common.state == TCP_CLOSE) goto adjudge_to_death;
    if (unlikely(tcp_sk(sk)->repair)) {
      sk->common.proto->disconnect(sk, 0);
    } else if (unread) {
      tcp_count_ext(sk, TCPEXT_TCPABORTONCLOSE);
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, sk->allocation);
    } else if (sock_flag(sk, sk_flag::linger) && !sk->linger_time) {
      // Lingering for no time at all aborts the connection.
      sk->common.proto->disconnect(sk, 0);
      tcp_count_ext(sk, TCPEXT_TCPABORTONDATA);
    } else if (tcp_close_state(sk)) {
      tcp_send_fin(sk);
    }
    sk_stream_wait_close(sk, timeout);
  }

adjudge_to_death:
  state = sk->common.state;
  sock_hold(sk);
  tcp_orphan(sk);
  // From here softirq input waits until the checks are done; segments that
  // came in while the user held the socket are handled first.
  local_bh_disable();
  spin_lock(&sk->owner_lock.slock);
  sock_backlog_drain(sk);
  tcp_orphan_count++;
  // A segment just handled may have finished and destroyed the connection.
  if (state != TCP_CLOSE && sk->common.state == TCP_CLOSE) goto out;
  if (sk->common.state == TCP_FIN_WAIT2) {
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->fin_wait2_timeout < 0) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_ATOMIC);
      tcp_count_ext(sk, TCPEXT_TCPABORTONLINGER);
    } else {
      const int tmo = tcp_fin_time(sk);
      // A wait longer than TIME-WAIT's is spent first on the socket itself, on its keepalive timer.
      if (tmo > TCP_TIMEWAIT_LEN) {
        inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
      } else {
        tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
        goto out;
      }
    }
  }
  if (sk->common.state != TCP_CLOSE) {
    sk_mem_reclaim(sk);
    if (tcp_check_oom(sk, 0)) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_ATOMIC);
      tcp_count_ext(sk, TCPEXT_TCPABORTONMEMORY);
    } else if (!refcount_read(&sock_net(sk)->count)) {
      // The namespace is going: nothing will finish this orphan.
      tcp_set_state(sk, TCP_CLOSE);
    }
  }
  if (sk->common.state == TCP_CLOSE) {
    // A Fast Open child that never finished its handshake gives its request back.
    if (struct request_sock *req = tcp_sk(sk)->fastopen_rsk) reqsk_fastopen_detach(sk, req, false);
    inet_csk_destroy_sock(sk);
  }
out:
  spin_unlock(&sk->owner_lock.slock);
  local_bh_enable();
}

} // namespace

int tcp_orphan_count_sum(void) {
  int n = (int)READ_ONCE(tcp_orphan_count);
  return n < 0 ? 0 : n;
}

void tcp_orphan_cache_init(void) {
  orphan_cache = tcp_orphan_count_sum();
  init_timer_key(&orphan_cache_timer, tcp_orphan_cache_update, WT_DEFERRABLE, "tcp_orphan_cache", nullptr);
  mod_timer(&orphan_cache_timer, jiffies + 10);
}

bool tcp_check_oom(struct sock *sk, int shift) {
  bool too_many = (READ_ONCE(orphan_cache) << shift) > READ_ONCE(sysctl_tcp_max_orphans);
  bool out_of_memory = sk->queued_send > 4480 && atomic_long_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
  if (too_many && net_ratelimit()) pr_info("TCP: too many orphaned sockets\n");
  if (out_of_memory && net_ratelimit()) pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
  return too_many || out_of_memory;
}

void tcp_close(struct sock *sk, long timeout) {
  lock_sock(sk);
  tcp_close_locked(sk, timeout);
  release_sock(sk);
  sock_put(sk);
}

void tcp_shutdown(struct sock *sk, int how) {
  if (!(how & SEND_SHUTDOWN)) return;
  // Only states that have not sent their FIN yet send one now.
  if ((1u << sk->common.state) & ((1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT_STATE) |
                                  (1u << TCP_SYN_RECV_STATE) | (1u << TCP_CLOSE_WAIT_STATE))) {
    if (tcp_close_state(sk)) tcp_send_fin(sk);
  }
}

int tcp_disconnect(struct sock *sk, int flags) {
  struct inet_sock *inet = inet_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  const int old_state = sk->common.state;
  if (old_state != TCP_CLOSE) tcp_set_state(sk, TCP_CLOSE);
  if (old_state == TCP_LISTEN) {
    inet_csk_listen_stop(sk);
  } else if (unlikely(tp->repair)) {
    WRITE_ONCE(sk->pending_error, ECONNABORTED);
  } else if (tcp_need_reset(old_state) ||
             (tp->snd_nxt != tp->write_seq && (old_state == TCP_CLOSING || old_state == TCP_LAST_ACK))) {
    // The peer still believes in the connection: tell it.
    tcp_send_active_reset(sk, (flags & O_NONBLOCK) ? GFP_ATOMIC : sk->allocation);
    WRITE_ONCE(sk->pending_error, ECONNRESET);
  } else if (old_state == TCP_SYN_SENT_STATE) {
    WRITE_ONCE(sk->pending_error, ECONNRESET);
  }
  tcp_stop_hrtimers(sk);
  inet_csk_clear_xmit_timers(sk);
  skb_queue_purge(&sk->receive_queue);
  kfree_skb(sk->rx_skb_cache);
  sk->rx_skb_cache = nullptr;
  WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
  tp->urg_data = 0;
  tcp_write_queue_purge(sk);
  tcp_fastopen_ooo_fin_check(sk);
  tcp_ooo_queue_purge(sk);
  inet_dport(sk) = 0;
  if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
    inet->saddr = inet_rcv_saddr(sk) = 0;
    // An IPv6 socket's chosen source goes too: the next connect picks its own.
    if (sk->common.family == AF_INET6) {
      memset(sk_v6_rcv_saddr(sk), 0, sizeof(struct in6_addr));
      memset(&inet6_sk(sk)->tx_saddr, 0, sizeof(struct in6_addr));
    }
  }
  WRITE_ONCE(sk->shutdown, 0);
  sock_reset_flag(sk, sk_flag::done);
  tp->srtt_us = 0;
  tp->mdev_us = TCP_TIMEOUT_INIT * 10000;
  tp->rcv_rtt_last_tsecr = 0;
  // A new connection's sequence space starts clear of the old one's.
  u32 seq = tp->write_seq + tp->max_snd_wnd + 2;
  WRITE_ONCE(tp->write_seq, seq ? seq : 1);
  icsk->backoff = 0;
  icsk->probes_out = 0;
  icsk->probes_tstamp = 0;
  icsk->rto = TCP_TIMEOUT_INIT;
  icsk->rto_min = TCP_RTO_MIN;
  icsk->delack_max = TCP_DELACK_MAX;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd = TCP_INIT_CWND;
  tp->snd_cwnd_cnt = 0;
  tp->cwnd_limited = 0;
  tp->max_packets_out = 0;
  tp->rcv_wnd_clamp = 0;
  tp->delivered = 0;
  tp->delivered_ce = 0;
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  if (ca && ca->release) ca->release(sk);
  __builtin_memset(icsk->ca_private, 0, sizeof(icsk->ca_private));
  icsk->ca_initialized = 0;
  if (ca && ca->set_state) ca->set_state(sk, TCP_CA_OPEN);
  icsk->ca_state = TCP_CA_OPEN;
  tp->sack_reneg = 0;
  tcp_clear_loss_counters(sk);
  tp->total_retrans = 0;
  icsk->ack_state = {};
  icsk->ack_state.rcv_mss = 88;  // the smallest MSS
  tp->rx_opt = {};
  sk_dst_reset(sk);
  if (struct route_dst *rx = sk->rx_dst) {
    sk->rx_dst = nullptr;
    dst_release(rx);
  }
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;
  tp->compressed_ack_cnt = 0;
  tp->segs_in = tp->segs_out = 0;
  tp->data_segs_in = tp->data_segs_out = 0;
  tp->bytes_sent = tp->bytes_acked = tp->bytes_received = tp->bytes_retrans = 0;
  tp->dsack_block = {};
  tp->dsack_count = 0;
  tp->reord_seen = 0;
  tp->tlp_high_seq = 0;
  tp->last_oow_ack_time = 0;
  tp->rcv_ooo_packets = 0;
  tp->rack_xmit_time = 0;
  tp->rack_advanced = 0;
  tp->rack_last_delivered = 0;
  tp->rack_reo_wnd_persist = 0;
  tp->rack_dsack_seen = 0;
  tp->rack_reo_wnd_steps = 1;
  tp->syn_data_acked = 0;
  tp->app_limited = ~0u;
  kfree(tp->fastopen_req);
  tp->fastopen_req = nullptr;
  inet->defer_connect = 0;
  tp->fastopen_client_fail = 0;
  WARN_ON(inet_num(sk) && !icsk->bind_bucket_link);
  if (sk->frag.page) {
    put_page(sk->frag.page);
    sk->frag.page = nullptr;
    sk->frag.offset = 0;
  }
  sk->error_report(sk);
  return 0;
}

int tcp_abort(struct sock *sk, int err) {
  const int state = sk->common.state;
  if (state == TCP_NEW_SYN_RECV) {
    auto *req = (struct request_sock *)sk;
    local_bh_disable();
    inet_csk_reqsk_queue_drop(req->req_listener, req);
    local_bh_enable();
    return 0;
  }
  if (state == TCP_TIME_WAIT) return -EOPNOTSUPP;
  lock_sock(sk);
  if (sk->common.state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
  }
  local_bh_disable();
  spin_lock(&sk->owner_lock.slock);
  if (!sock_flag(sk, sk_flag::dead)) {
    WRITE_ONCE(sk->pending_error, err);
    sk->error_report(sk);
    if (tcp_need_reset(sk->common.state)) tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
  }
  spin_unlock(&sk->owner_lock.slock);
  local_bh_enable();
  tcp_write_queue_purge(sk);
  release_sock(sk);
  return 0;
}

void tcp_done(struct sock *sk) {
  const int state = sk->common.state;
  if (state == TCP_SYN_SENT_STATE || state == TCP_SYN_RECV_STATE) tcp_count_mib(sk, TCP_MIB_ATTEMPTFAILS);
  tcp_set_state(sk, TCP_CLOSE);
  tcp_stop_hrtimers(sk);
  inet_csk_clear_xmit_timers(sk);
  if (struct request_sock *req = tcp_sk(sk)->fastopen_rsk) reqsk_fastopen_detach(sk, req, false);
  WRITE_ONCE(sk->shutdown, SHUTDOWN_MASK);
  // An orphan has nobody left to tell: it goes now.
  if (!sock_flag(sk, sk_flag::dead))
    sk->state_change(sk);
  else
    inet_csk_destroy_sock(sk);
}

void tcp_enter_memory_pressure(struct sock *sk) {
  if (READ_ONCE(tcp_memory_pressure)) return;
  unsigned long val = jiffies;
  if (!val) val--;
  unsigned long expected = 0;
  if (__atomic_compare_exchange_n(&tcp_memory_pressure, &expected, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    tcp_count_ext(sk, TCPEXT_TCPMEMORYPRESSURES);
}

void tcp_leave_memory_pressure(struct sock *sk) {
  if (!READ_ONCE(tcp_memory_pressure)) return;
  unsigned long since = __atomic_exchange_n(&tcp_memory_pressure, 0ul, __ATOMIC_SEQ_CST);
  if (since)
    inet_net_defaults(sock_net(sk))->mib.ext[TCPEXT_TCPMEMORYPRESSURESCHRONO] += jiffies_to_msecs(jiffies - since);
}
