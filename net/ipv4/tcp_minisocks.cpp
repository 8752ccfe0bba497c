// TCP's small sockets: segments tested against a request until the final ACK
// makes the full child, and a closed connection held as a TIME-WAIT socket
// that answers late segments, with the child's creation and start.
#include "nolvo/bottom_half.h"
#include "nolvo/kernel.h"
#include "nolvo/math64.h"
#include "nolvo/timer.h"
#include "tcp_input_internal.h"

namespace {

constexpr int TCP_TIMEWAIT_LEN = 6000;  // ticks: 60 s
constexpr u32 TCP_PAWS_MSL = 60;        // seconds after which an old RST is believed

// The window test of both mini sockets: [seq, end_seq] against [s_win, e_win].
bool in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win) {
  if (seq == s_win) return true;
  if (after(end_seq, s_win) && before(seq, e_win)) return true;
  return seq == e_win && seq == end_seq;
}

// PAWS of the mini sockets: an older TSval within 24 days of TS.Recent is
// refused, except a RST once TS.Recent is a minute old.
bool mini_paws_reject(const struct tcp_options_received *opt, bool rst) {
  if (tcp_paws_ok(opt, 0)) return false;
  if (rst && (s32)(tcp_seconds() - (u32)opt->ts_recent_stamp) >= (s32)TCP_PAWS_MSL) return false;
  return true;
}

void count_ext(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.ext[field]++; }

void twsk_reschedule(struct tcp_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }

// An out-of-window segment earns the TIME-WAIT ACK unless such replies are rate-limited.
tcp_tw_status tw_oow_reply(struct tcp_timewait_sock *tw, const struct skbuff *skb, unsigned int mib) {
  if (!tcp_oow_ack_limited(tw->common.net, skb, mib, &tw->tw_last_oow_ack_time)) return TCP_TW_ACK;
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
}

} // namespace

tcp_tw_status tcp_timewait_state_process(struct tcp_timewait_sock *tw, struct skbuff *skb,
                                         const struct tcp_header *th) {
  struct net_namespace *net = tw->common.net;
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  struct tcp_options_received opt = {};
  bool paws_reject = false;
  bool rst = th->flags & TCPHDR_RST, syn = th->flags & TCPHDR_SYN, ack = th->flags & TCPHDR_ACK;
  if (tcp_doff(th) > 5 && tw->tw_ts_recent_stamp) {
    tcp_parse_options(net, skb, &opt, 0, nullptr);
    if (opt.saw_tstamp) {
      if (opt.rcv_tsecr) opt.rcv_tsecr -= tw->tw_ts_offset;
      opt.ts_recent = tw->tw_ts_recent;
      opt.ts_recent_stamp = tw->tw_ts_recent_stamp;
      paws_reject = mini_paws_reject(&opt, rst);
    }
  }
  if (tw->tw_substate == TCP_FIN_WAIT2) {
    // Our FIN was acknowledged; the peer may still send and must end with its FIN.
    if (paws_reject || !in_window(cb->seq, cb->end_seq, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tw->tw_rcv_wnd))
      return tw_oow_reply(tw, skb, TCPEXT_TCPACKSKIPPEDFINWAIT2);
    if (rst) goto kill;
    if (syn && !before(cb->seq, tw->tw_rcv_nxt)) return TCP_TW_RST;
    if (!ack || !after(cb->end_seq, tw->tw_rcv_nxt) || cb->end_seq == cb->seq) {
      inet_twsk_put(tw);
      return TCP_TW_SUCCESS;
    }
    // Data after our FIN has nowhere to go.
    if (!(th->flags & TCPHDR_FIN) || cb->end_seq != tw->tw_rcv_nxt + 1) return TCP_TW_RST;
    tw->tw_substate = TCP_TIME_WAIT;
    tw->tw_rcv_nxt = cb->end_seq;
    if (opt.saw_tstamp) {
      tw->tw_ts_recent_stamp = (s32)tcp_seconds();
      tw->tw_ts_recent = opt.rcv_tsval;
    }
    twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
    return TCP_TW_ACK;
  }
  // TIME-WAIT proper: an in-order segment without data, or a RST.
  if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->end_seq || rst)) {
    if (rst) {
      // Killing TIME-WAIT by a RST is refused when "tcp_rfc1337" asks.
      if (!tcp_net(net)->tcp_rfc1337) goto kill;
    } else {
      twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
    }
    if (opt.saw_tstamp) {
      tw->tw_ts_recent = opt.rcv_tsval;
      tw->tw_ts_recent_stamp = (s32)tcp_seconds();
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }
  // A new SYN beyond the old connection may open a new one, starting well past its sequence space.
  if (syn && !rst && !ack && !paws_reject &&
      (after(cb->seq, tw->tw_rcv_nxt) || (opt.saw_tstamp && (s32)(tw->tw_ts_recent - opt.rcv_tsval) < 0))) {
    u32 isn = tw->tw_snd_nxt + 65535 + 2;
    cb->tcp_tw_isn = isn ? isn : 1;
    return TCP_TW_SYN;
  }
  if (paws_reject) count_ext(net, TCPEXT_PAWSESTAB);
  if (!rst) {
    if (paws_reject || ack) twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
    return tw_oow_reply(tw, skb, TCPEXT_TCPACKSKIPPEDTIMEWAIT);
  }
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
kill:
  inet_twsk_deschedule_put(tw);
  return TCP_TW_SUCCESS;
}

void tcp_time_wait(struct sock *sk, int state, int timeo) {
  const struct connection_sock *icsk = inet_csk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  struct tcp_timewait_sock *tw = inet_twsk_alloc(sk, &tn->tw_death_row, state);
  if (tw) {
    tw->tw_transparent = inet_sk(sk)->transparent;
    tw->tw_mark = sk->mark;
    tw->tw_priority = sk->priority;
    tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
    tw->tw_rcv_nxt = tp->rcv_nxt;
    tw->tw_snd_nxt = tp->snd_nxt;
    s32 wnd = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    tw->tw_rcv_wnd = wnd > 0 ? (u32)wnd : 0;
    tw->tw_ts_recent = tp->rx_opt.ts_recent;
    tw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
    tw->tw_ts_offset = tp->ts_offset;
    tw->tw_last_oow_ack_time = 0;
    tw->tw_tx_delay = tp->tx_delay_us;
    // At least 3.5 RTOs; TIME-WAIT itself always lasts 60 s.
    int rto3_5 = (int)((icsk->rto << 2) - (icsk->rto >> 1));
    if (timeo < rto3_5) timeo = rto3_5;
    if (state == TCP_TIME_WAIT) timeo = TCP_TIMEWAIT_LEN;
    local_bh_disable();
    __inet_twsk_schedule(tw, timeo, false);
    inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    local_bh_enable();
  } else {
    count_ext(sock_net(sk), TCPEXT_TCPTIMEWAITOVERFLOW);
  }
  tcp_update_metrics(sk);
  tcp_done(sk);
}

void tcp_twsk_destructor(struct sock *sk) { (void)sk; }

// ---- requests and their children ----------------------------------------------------------------------------

struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct skbuff *skb) {
  struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
  if (!newsk) return nullptr;
  struct tcp_sock *newtp = tcp_sk(newsk);
  struct connection_sock *newicsk = inet_csk(newsk);
  // What the clone copied from the listener that must be the child's own.
  newtp->ooo_queue = RB_ROOT;
  newsk->rtx_queue = RB_ROOT;
  newtp->ooo_last_skb = nullptr;
  inet_daddr(newsk) = req->common.dest_addr;
  inet_rcv_saddr(newsk) = inet_sk(newsk)->saddr = req->common.bound_addr;
  newtp->pred_word = 0;
  newtp->rcv_nxt = newtp->read_seq = newtp->rcv_wup = req->irs + 1;
  newtp->segs_in = 1;
  u32 seq = req->iss + 1;
  newtp->snd_una = newtp->last_small_seq = newtp->snd_nxt = newtp->snd_up = seq;
  newtp->write_seq = newtp->pushed_seq = seq;
  INIT_LIST_HEAD(&newtp->deferred_tx_link);
  INIT_LIST_HEAD(&newtp->sent_time_list);
  newtp->snd_wl1 = req->irs;
  for (auto &s : newtp->rtt_min) s = {(u32)jiffies, 0xFFFFFFFFu};
  newicsk->ack_state = {};
  newicsk->ack_state.lrcvtime = tcp_now();
  newtp->last_data_sent_time = tcp_now();
  // The child's segments keep the hash the SYN-ACK went out with.
  newsk->tx_hash = req->req_txhash;
  newtp->total_retrans = req->num_retrans;
  // The timers copied from the listener are the listener's: the child gets its own.
  tcp_init_xmit_timers(newsk);
  if (sock_flag(newsk, sk_flag::keepalive)) inet_csk_reset_keepalive_timer(newsk, tcp_keepalive_time_when(newtp));
  newtp->rx_opt.tstamp_ok = req->req_tstamp_ok;
  newtp->rx_opt.sack_ok = req->req_sack_ok;
  newtp->rx_opt.wscale_ok = req->req_wscale_ok;
  newtp->rcv_wnd_clamp = req->req_window_clamp;
  newtp->rcv_ssthresh = newtp->rcv_wnd = req->req_rcv_wnd;
  if (newtp->rx_opt.wscale_ok) {
    newtp->rx_opt.snd_wscale = req->req_snd_wscale;
    newtp->rx_opt.rcv_wscale = req->req_rcv_wscale;
  } else {
    newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
    newtp->rcv_wnd_clamp = min(newtp->rcv_wnd_clamp, 65535u);
  }
  newtp->snd_wnd = newtp->max_snd_wnd = (u32)tcp_swab16(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
  if (newtp->rx_opt.tstamp_ok) {
    newtp->rx_opt.ts_recent = req->req_ts_recent;
    newtp->rx_opt.ts_recent_stamp = (s32)tcp_seconds();
    newtp->hdr_len = 32;
  } else {
    newtp->rx_opt.ts_recent_stamp = 0;
    newtp->hdr_len = 20;
  }
  if (req->num_timeout) {
    newtp->undo_marker = req->iss;
    newtp->retrans_stamp = (u32)div_u64(req->synack_sent_time, 1000);
  }
  newtp->ts_offset = req->req_ts_offset;
  if (skb->len >= 536u + newtp->hdr_len) newicsk->ack_state.last_seg_size = (u16)(skb->len - newtp->hdr_len);
  newtp->rx_opt.mss_clamp = req->req_mss;
  newtp->ecn_flags = req->req_ecn_ok ? 1 : 0;
  newtp->fastopen_req = nullptr;
  newtp->fastopen_rsk = nullptr;
  inet_net_defaults(sock_net(sk))->mib.tcp[TCP_MIB_PASSIVEOPENS]++;
  return newsk;
}

int tcp_child_process(struct sock *parent, struct sock *child, struct skbuff *skb) {
  int ret = 0;
  u8 state = child->common.state;
  child->rx_hash = skb->hash;
  tcp_segs_in(tcp_sk(child), skb);
  if (!sock_owned_by_user(child)) {
    ret = tcp_rcv_state_process(child, skb);
    // The handshake is done: wake accept().
    if (state == TCP_SYN_RECV_STATE && child->common.state != state) parent->data_ready(parent);
  } else {
    // Owned by the user already: queued without a limit, with its route.
    skb_dst_force(skb);
    if (!child->backlog.tail)
      child->backlog.head = skb;
    else
      child->backlog.tail->next = skb;
    child->backlog.tail = skb;
    skb->next = nullptr;
    child->backlog.len += (int)skb->true_size;
  }
  spin_unlock(&child->owner_lock.slock);
  sock_put(child);
  return ret;
}

struct sock *tcp_check_req(struct sock *sk, struct skbuff *skb, struct request_sock *req, bool fastopen,
                           bool *req_stolen) {
  struct net_namespace *net = sock_net(sk);
  const struct tcp_header *th = tcp_hdr(skb);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  const u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
  struct tcp_options_received opt = {};
  bool paws_reject = false;
  bool own_req = false;
  struct sock *child;
  if (tcp_doff(th) > 5) {
    tcp_parse_options(net, skb, &opt, 0, nullptr);
    if (opt.saw_tstamp) {
      opt.ts_recent = req->req_ts_recent;
      if (opt.rcv_tsecr) opt.rcv_tsecr -= req->req_ts_offset;
      // The SYN's stamp is not kept: estimate it from the timer's expiries
      // (2^n seconds; from 24 days on the stamp is stale whatever its age).
      opt.ts_recent_stamp = (s32)(tcp_seconds() - tcp_doubled_capped(1, req->num_timeout, TCP_PAWS_24DAYS));
      paws_reject = mini_paws_reject(&opt, th->flags & TCPHDR_RST);
    }
  }
  // A retransmitted SYN: answer it again and push the request timer out.
  if (cb->seq == req->irs && flg == TCPHDR_SYN && !paws_reject) {
    if (!tcp_oow_ack_limited(net, skb, TCPEXT_TCPACKSKIPPEDSYNRECV, &req->req_last_oow_ack_time) &&
        !inet_rtx_syn_ack(sk, req)) {
      unsigned long expires = jiffies + tcp_request_timeout(req->num_timeout);
      if (!fastopen)
        mod_timer_pending(&req->req_timer, expires);
      else
        req->req_timer.expires = expires;
    }
    return nullptr;
  }
  // An ACK of something we never sent: the listener answers it with a reset.
  if ((flg & TCPHDR_ACK) && !fastopen && cb->ack_seq != req->iss + 1) return sk;
  if (paws_reject || !in_window(cb->seq, cb->end_seq, req->req_rcv_nxt, req->req_rcv_nxt + req->req_rcv_wnd)) {
    if (!(flg & TCPHDR_RST) &&
        !tcp_oow_ack_limited(net, skb, TCPEXT_TCPACKSKIPPEDSYNRECV, &req->req_last_oow_ack_time))
      req->req_ops->send_ack(sk, skb, req);
    if (paws_reject) count_ext(net, TCPEXT_PAWSESTAB);
    return nullptr;
  }
  if (opt.saw_tstamp && !after(cb->seq, req->req_rcv_nxt)) req->req_ts_recent = opt.rcv_tsval;
  u8 flags = flg;
  // The SYN lies before the window.
  if (cb->seq == req->irs) flags &= (u8)~TCPHDR_SYN;
  if (flags & (TCPHDR_RST | TCPHDR_SYN)) {
    inet_net_defaults(net)->mib.tcp[TCP_MIB_ATTEMPTFAILS]++;
    goto embryonic_reset;
  }
  if (!(flags & TCPHDR_ACK)) return nullptr;
  if (fastopen) return sk;
  // Deferred accept: a bare final ACK is dropped until data comes.
  if (req->num_timeout < inet_csk(sk)->accept_queue.defer_accept && cb->end_seq == req->irs + 1) {
    req->req_acked = 1;
    count_ext(net, TCPEXT_TCPDEFERACCEPTDROP);
    return nullptr;
  }
  child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
  if (!child) {
    if (!tcp_net(net)->tcp_abort_on_overflow) {
      // Forget the final ACK: the client will send it again.
      req->req_acked = 1;
      return nullptr;
    }
    goto embryonic_reset;
  }
  tcp_synack_rtt_sample(child, req);
  *req_stolen = !own_req;
  return inet_csk_complete_hashdance(sk, child, req, own_req);

embryonic_reset:
  if (!(flg & TCPHDR_RST)) {
    req->req_ops->send_reset(sk, skb);
  } else if (fastopen) {
    // A valid reset ends the Fast Open child (sk) and keeps its request counted for a while.
    reqsk_fastopen_detach(sk, req, true);
    tcp_reset_received(sk);
  }
  if (!fastopen) {
    bool unlinked = inet_csk_reqsk_queue_drop(sk, req);
    if (unlinked) count_ext(net, TCPEXT_EMBRYONICRSTS);
    *req_stolen = !unlinked;
  }
  return nullptr;
}
