// TCP replies that no full socket carries (the reset for a segment without a
// connection, the ACKs of TIME-WAIT and request sockets), sent as bare
// headers through the namespace's control socket, and TCP's handler of
// ICMP errors with the path-MTU reduction and the RTO revert.
#include "net/tcp_recovery.h"
#include "af_inet_internal.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/netdevice.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/math64.h"
#include "nolvo/timekeeping.h"
#include "tcp_input_internal.h"

namespace {

// The bare reply header, with room for the timestamp option.
struct tcp_reply {
  struct tcp_header th;
  __be32 opt[3];
};
static_assert(sizeof(struct tcp_reply) == 32, "wire format");
constexpr __be32 TS_OPTION_PREFIX = 0x0A080101;  // NOP, NOP, kind 8, length 10 in network order

inline u32 tcp_ms_clock() { return (u32)div_u64((u64)ktime_get(), 1000000); }

// Who the reply is sent for: its mark, priority and transmit delay.
struct reply_owner {
  u32 mark;
  u32 priority;
  u32 tx_delay_us;
};

// Sends one reply for the received segment through net's control socket.
void send_reply(struct net_namespace *net, struct skbuff *skb, struct tcp_reply *rep, unsigned int len,
                struct ip_reply_arg *arg, const struct reply_owner &owner) {
  const struct ipv4_header *iph = ip_hdr(skb);
  arg->data = rep;
  arg->len = len;
  arg->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, len, IPPROTO_TCP_NUM, 0);
  arg->csumoffset = (int)(__builtin_offsetof(struct tcp_header, check) / 2);
  struct sock *ctl = tcp_net(net)->ctl_sk;
  if (!ctl) return;
  local_bh_disable();
  ctl->mark = owner.mark;
  ctl->priority = owner.priority;
  u64 transmit_time = 0;
  if (tcp_tx_delay_enabled && owner.tx_delay_us)
    transmit_time = (u64)ktime_get() + (u64)owner.tx_delay_us * 1000;
  ip_send_reply_segment(ctl, skb, &TCP_SKB_CB(skb)->header.h4.options, iph->saddr, iph->daddr, arg, len,
                        transmit_time);
  ctl->mark = 0;
  inet_net_defaults(net)->mib.tcp[TCP_MIB_OUTSEGS]++;
  local_bh_enable();
}

// The owner uid of a reply: the full socket's, else 0 of the namespace's user namespace.
u32 reply_uid(struct sock *sk, struct net_namespace *net) {
  if (sk && sk_fullsock(sk)) return sock_i_uid(sk);
  return make_kuid(net->user_ns, 0);
}

void put_timestamp(struct tcp_reply *rep, u32 tsval, u32 tsecr) {
  rep->opt[0] = TS_OPTION_PREFIX;
  rep->opt[1] = tcp_swab32(tsval);
  rep->opt[2] = tcp_swab32(tsecr);
  rep->th.doff_res = (u8)(8 << 4);
}

} // namespace

bool tcp_tx_delay_enabled;

void tcp_v4_send_reset(const struct sock *csk, struct skbuff *skb) {
  auto *sk = (struct sock *)csk;
  const struct tcp_header *th = tcp_hdr(skb);
  // A reset is never answered.
  if (th->flags & TCPHDR_RST) return;
  // Without a socket only segments for a local address are answered (no broadcasts).
  if (!sk && (!skb_rtable(skb) || skb_rtable(skb)->route_type != RTN_LOCAL_TYPE)) return;
  struct tcp_reply rep = {};
  rep.th.dest = th->source;
  rep.th.source = th->dest;
  rep.th.doff_res = (u8)(5 << 4);
  if (th->flags & TCPHDR_ACK) {
    rep.th.flags = TCPHDR_RST;
    rep.th.seq = th->ack_seq;
  } else {
    rep.th.flags = TCPHDR_RST | TCPHDR_ACK;
    u32 payload = skb->len - tcp_doff(th) * 4;
    u32 ack = tcp_swab32(th->seq) + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + payload;
    rep.th.ack_seq = tcp_swab32(ack);
  }
  struct net_namespace *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
  struct ip_reply_arg arg = {};
  struct reply_owner owner = {};
  if (sk) {
    arg.bound_dev_if = sk->common.bound_ifindex;
    if (sk->common.state == TCP_TIME_WAIT) {
      auto *tw = (const struct tcp_timewait_sock *)sk;
      if (tw->tw_transparent) arg.flags |= FLOWI_ANY_SOURCE;
      owner = {tw->tw_mark, tw->tw_priority, tw->tw_tx_delay};
    } else if (sk->common.state == TCP_NEW_SYN_RECV) {
      auto *req = (const struct request_sock *)sk;
      if (req->req_no_srccheck) arg.flags |= FLOWI_ANY_SOURCE;
      owner = {req->req_mark, 0, 0};
    } else {
      if (inet_sk(sk)->transparent) arg.flags |= FLOWI_ANY_SOURCE;
      owner = {sk->mark, sk->priority, tcp_sk(sk)->tx_delay_us};
    }
  }
  arg.tos = ip_hdr(skb)->tos;
  arg.uid = reply_uid(sk, net);
  send_reply(net, skb, &rep, sizeof(struct tcp_header), &arg, owner);
  inet_net_defaults(net)->mib.tcp[TCP_MIB_OUTRSTS]++;
}

void tcp_v4_send_ack(const struct sock *csk, struct skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                     int oif, u8 reply_flags, u8 tos) {
  auto *sk = (struct sock *)csk;
  const struct tcp_header *th = tcp_hdr(skb);
  struct tcp_reply rep = {};
  unsigned int len = sizeof(struct tcp_header);
  rep.th.dest = th->source;
  rep.th.source = th->dest;
  rep.th.doff_res = (u8)(5 << 4);
  rep.th.seq = tcp_swab32(seq);
  rep.th.ack_seq = tcp_swab32(ack);
  rep.th.flags = TCPHDR_ACK;
  rep.th.window = tcp_swab16((u16)win);
  if (tsecr) {
    put_timestamp(&rep, tsval, tsecr);
    len = sizeof(rep);
  }
  struct net_namespace *net = sock_net(sk);
  struct ip_reply_arg arg = {};
  arg.flags = reply_flags;
  if (oif) arg.bound_dev_if = oif;
  arg.tos = tos;
  arg.uid = reply_uid(sk, net);
  struct reply_owner owner = {};
  if (sk->common.state == TCP_TIME_WAIT) {
    auto *tw = (const struct tcp_timewait_sock *)sk;
    owner = {tw->tw_mark, tw->tw_priority, tw->tw_tx_delay};
  } else if (sk->common.state == TCP_NEW_SYN_RECV) {
    owner = {((const struct request_sock *)sk)->req_mark, 0, 0};
  } else {
    owner = {sk->mark, sk->priority, tcp_sk(sk)->tx_delay_us};
  }
  send_reply(net, skb, &rep, len, &arg, owner);
}

void tcp_v4_timewait_ack(struct sock *sk, struct skbuff *skb) {
  auto *tw = (struct tcp_timewait_sock *)sk;
  tcp_v4_send_ack(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                  tcp_ms_clock() + tw->tw_ts_offset, tw->tw_ts_recent, sk->common.bound_ifindex,
                  tw->tw_transparent ? FLOWI_ANY_SOURCE : 0, tw->tw_tos);
  inet_twsk_put(tw);
}

void tcp_v4_reqsk_send_ack(const struct sock *sk, struct skbuff *skb, struct request_sock *req) {
  // A listener answers with its ISS + 1; a Fast Open child in SYN-RECEIVED with its snd_nxt.
  u32 seq = sk->common.state == TCP_LISTEN ? req->iss + 1 : tcp_sk(sk)->snd_nxt;
  tcp_v4_send_ack(sk, skb, seq, req->req_rcv_nxt, req->req_rcv_wnd >> req->req_rcv_wscale,
                  tcp_ms_clock() + req->req_ts_offset, req->req_ts_recent, 0,
                  req->req_no_srccheck ? FLOWI_ANY_SOURCE : 0, ip_hdr(skb)->tos);
}

void tcp_v4_reqsk_send_reset(const struct sock *sk, struct skbuff *skb) { tcp_v4_send_reset(sk, skb); }

// ---- ICMP errors ----------------------------------------------------------------------------------------

void tcp_req_err(struct sock *sk, u32 seq, bool abort) {
  auto *req = (struct request_sock *)sk;
  struct net_namespace *net = sock_net(sk);
  if (seq != req->iss) {
    inet_net_defaults(net)->mib.ext[TCPEXT_OUTOFWINDOWICMPS]++;
  } else if (abort) {
    struct sock *lsk = req->req_listener;
    inet_csk_reqsk_queue_drop(lsk, req);
    inet_net_defaults(net)->mib.ext[TCPEXT_LISTENDROPS]++;
    atomic_add(1, &lsk->drops);
  }
  reqsk_put(req);
}

void tcp_v4_mtu_reduced(struct sock *sk) {
  if ((1u << sk->common.state) & ((1u << TCP_LISTEN) | (1u << TCP_CLOSE))) return;
  struct inet_sock *inet = inet_sk(sk);
  u32 mtu = READ_ONCE(tcp_sk(sk)->mtu_info);
  struct route_dst *dst = inet_csk_update_pmtu(sk, mtu);
  if (!dst) return;
  u32 route_mtu = dst->ops->mtu(dst);
  bool locked = ((struct ipv4_route *)dst)->mtu_locked;
  // The socket does not fragment on this route: the sender must learn the size.
  if (mtu < route_mtu && (inet->pmtu_mode == 2 || (inet->pmtu_mode == 1 && !locked))) sk->soft_error = EMSGSIZE;
  if (inet->pmtu_mode != 0 && inet->pmtu_mode != 4 && inet->pmtu_mode != 5 &&
      inet_csk(sk)->pmtu_cookie > route_mtu) {
    tcp_sync_mss(sk, route_mtu);
    tcp_simple_retransmit(sk);
  }
}

void tcp_ld_RTO_revert(struct sock *sk, u32 seq) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  if (sock_owned_by_user(sk)) return;
  if (seq != tp->snd_una || !icsk->retransmits || !icsk->backoff) return;
  struct skbuff *skb = tcp_rtx_queue_head(sk);
  if (!skb) {
    WARN_ON_ONCE(1);
    return;
  }
  icsk->backoff--;
  u32 rto = tp->srtt_us ? usecs_to_ticks((u64)(tp->srtt_us >> 3) + tp->rttvar_us) : TCP_TIMEOUT_INIT;
  u64 shifted = (u64)rto << icsk->backoff;
  icsk->rto = (u32)min(shifted, (u64)TCP_RTO_MAX);
  tcp_mstamp_refresh(tp);
  s64 elapsed_us = (s64)tp->mstamp_us - (s64)div_u64((u64)skb->timestamp, 1000);
  s64 remaining = (s64)icsk->rto - (s64)usecs_to_ticks((u64)max(elapsed_us, (s64)0));
  if (remaining > 0)
    tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, (unsigned long)min((u64)remaining, (u64)TCP_RTO_MAX));
  else
    tcp_retransmit_timer(sk);
}

int tcp_v4_err(struct skbuff *skb, u32 info) {
  const auto *iph = (const struct ipv4_header *)skb->data;
  const auto *th = (const struct tcp_header *)(skb->data + ip_ihl(iph) * 4);
  const struct icmp_header *icmph = icmp_hdr(skb);
  int type = icmph->type, code = icmph->code;
  struct net_namespace *net = dev_net(skb->dev);
  struct inet_net_defaults *d = inet_net_defaults(net);
  // The quoted segment was sent by us: its source is our local side.
  struct sock *sk = __inet_lookup_established(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr,
                                              tcp_swab16(th->source), skb->iif, 0);
  if (!sk) {
    d->mib.icmp[ICMP_MIB_INERRORS]++;
    return -ENOENT;
  }
  u32 seq = tcp_swab32(th->seq);
  if (sk->common.state == TCP_TIME_WAIT) {
    inet_twsk_put((struct tcp_timewait_sock *)sk);
    return 0;
  }
  if (sk->common.state == TCP_NEW_SYN_RECV) {
    bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
                 (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
    tcp_req_err(sk, seq, abort);
    return 0;
  }
  struct tcp_sock *tp = tcp_sk(sk);
  bool fragneeded = type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED;
  int err = 0;
  spin_lock(&sk->owner_lock.slock);
  bool owned = sock_owned_by_user(sk);
  if (owned && !fragneeded) d->mib.ext[TCPEXT_LOCKDROPPEDICMPS]++;
  if (sk->common.state == TCP_CLOSE) goto out;
  if (iph->ttl < inet_sk(sk)->min_ttl) {
    d->mib.ext[TCPEXT_TCPMINTTLDROP]++;
    goto out;
  }
  {
    struct request_sock *fastopen = tp->fastopen_rsk;
    u32 base = fastopen ? fastopen->iss : tp->snd_una;
    if (sk->common.state != TCP_LISTEN && !(!before(seq, base) && !after(seq, tp->snd_nxt))) {
      d->mib.ext[TCPEXT_OUTOFWINDOWICMPS]++;
      goto out;
    }
    switch (type) {
    case ICMP_REDIRECT:
      // The cached route, while still valid, learns the new gateway.
      if (!sock_owned_by_user(sk)) {
        struct route_dst *dst = __sk_dst_check(sk, 0);
        if (dst && dst->ops->redirect) dst->ops->redirect(dst, sk, skb);
      }
      goto out;
    case ICMP_SOURCE_QUENCH: goto out;
    case ICMP_PARAMETERPROB: err = EPROTO; break;
    case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
    case ICMP_DEST_UNREACH:
      if (code > NR_ICMP_UNREACH) goto out;
      if (code == ICMP_FRAG_NEEDED) {
        if (sk->common.state == TCP_LISTEN) goto out;
        WRITE_ONCE(tp->mtu_info, info);
        if (!owned) {
          tcp_v4_mtu_reduced(sk);
        } else if (!(__atomic_fetch_or(&tp->tsq_flags, MTU_REDUCED_DEFERRED, __ATOMIC_ACQ_REL) &
                     MTU_REDUCED_DEFERRED)) {
          // Held until the owner's release runs the reduction.
          sock_hold(sk);
        }
        goto out;
      }
      err = icmp_err_convert[code].errno_value;
      if (!fastopen && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH)) tcp_ld_RTO_revert(sk, seq);
      break;
    default: goto out;
    }
    switch (sk->common.state) {
    case TCP_SYN_SENT_STATE:
    case TCP_SYN_RECV_STATE:
      // A Fast Open child whose request has no socket yet keeps trying.
      if (fastopen && !fastopen->req_child) break;
      if (inet_sk(sk)->recverr) ip_icmp_error_queue(sk, skb, err, th->dest, info, (u8 *)th);
      if (!owned) {
        WRITE_ONCE(sk->pending_error, err);
        sk->error_report(sk);
        tcp_done(sk);
      } else {
        WRITE_ONCE(sk->soft_error, err);
      }
      goto out;
    default: break;
    }
    if (!owned && inet_sk(sk)->recverr) {
      WRITE_ONCE(sk->pending_error, err);
      sk->error_report(sk);
    } else {
      WRITE_ONCE(sk->soft_error, err);
    }
  }
out:
  spin_unlock(&sk->owner_lock.slock);
  sock_put(sk);
  return 0;
}
