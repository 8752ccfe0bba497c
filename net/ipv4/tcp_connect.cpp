// The active open over IPv4: routing the connection, choosing its source
// address, port, initial sequence number and timestamp offset, then the
// SYN with the connection's first windows, MSS and retransmit timer.  Also
// the TIME-WAIT take-over rule of connect and the SYN-ACK of a
// simultaneous open.
#include "net/tcp_recovery.h"
#include "net/dst.h"
#include "net/ipv6.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/secure_seq.h"
#include "net/zerocopy.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "tcp_input_internal.h"

namespace {

constexpr u16 TCP_IPV4_MSS_CLAMP = 536;
constexpr int RTAX_WINDOW = 3, RTAX_ADVMSS = 8, RTAX_INITRWND = 14;

u8 connect_tos(struct sock *sk) {
  return (u8)((inet_sk(sk)->tos & 0x1e) | (sock_flag(sk, sk_flag::local_route) ? RTO_ONLINK : 0));
}

// The connection's flow: its bound device, TOS, protocol, addresses and ports.
void connect_flow(struct sock *sk, struct ipv4_flow_key *fl, __be32 daddr, __be32 saddr, __be16 sport,
                  __be16 dport) {
  *fl = {};
  fl->out_ifindex = sk->common.bound_ifindex;
  fl->mark = sk->mark;
  fl->tos = connect_tos(sk);
  fl->scope = RT_SCOPE_UNIVERSE;
  fl->protocol = IPPROTO_TCP_NUM;
  fl->flow_flags = (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl->uid = sk->uid;
  fl->destination = daddr;
  fl->source = saddr;
  fl->source_port = sport;
  fl->dest_port = dport;
}

// Routes the connection; an unknown destination or source is learnt first
// with a lookup without the ports.
struct ipv4_route *route_connect(struct sock *sk, struct ipv4_flow_key *fl) {
  struct net_namespace *net = sock_net(sk);
  if (!fl->destination || !fl->source) {
    struct ipv4_route *probe = ip_route_output_key_hash(net, fl, nullptr);
    if (IS_ERR(probe)) return probe;
    ip_rt_put(probe);
    fl->out_ifindex = sk->common.bound_ifindex;
    fl->tos = connect_tos(sk);
  }
  return ip_route_output_flow(net, fl, sk);
}

// The IPv4-mapped form of an address, in the socket's IPv6 address fields.
void set_mapped(u8 *field, __be32 v4) {
  struct in6_addr a;
  ipv6_addr_set_v4mapped(v4, &a);
  __builtin_memcpy(field, &a, sizeof(a));
}

u32 route_metric(const struct route_dst *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }

u32 route_advmss(const struct route_dst *dst) {
  u32 advmss = route_metric(dst, RTAX_ADVMSS);
  if (!advmss && dst->ops && dst->ops->default_advmss) advmss = dst->ops->default_advmss(dst);
  return advmss;
}

// The connection's send and receive state before its SYN.
void tcp_connect_init(struct sock *sk) {
  struct route_dst *dst = __sk_dst_get(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  // The SYN offers timestamps when they are on, so the header is sized for them.
  tp->hdr_len = (u16)(sizeof(struct tcp_header) + (tn->tcp_timestamps ? 12 : 0));
  if (tp->rx_opt.user_mss) tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
  tp->max_snd_wnd = 0;
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, dst->ops->mtu(dst));
  tcp_ca_dst_init(sk, dst);
  if (!tp->rcv_wnd_clamp) tp->rcv_wnd_clamp = route_metric(dst, RTAX_WINDOW);
  tp->adv_mss = (u16)route_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->adv_mss) tp->adv_mss = tp->rx_opt.user_mss;
  tcp_initialize_rcv_mss(sk);
  const int full_space = tcp_win_from_space(sk, sk->recv_buf);
  if ((sk->user_locks & SOCK_RCVBUF_LOCK) && (!tp->rcv_wnd_clamp || tp->rcv_wnd_clamp > (u32)full_space))
    tp->rcv_wnd_clamp = (u32)full_space;
  u32 init_rcv_wnd = tcp_rwnd_init_bpf(sk);
  if (!init_rcv_wnd) init_rcv_wnd = route_metric(dst, RTAX_INITRWND);
  u8 rcv_wscale = 0;
  u32 mss = tp->adv_mss - (tp->rx_opt.ts_recent_stamp ? tp->hdr_len - sizeof(struct tcp_header) : 0);
  tcp_select_initial_window(sk, full_space, mss, &tp->rcv_wnd, &tp->rcv_wnd_clamp, tn->tcp_window_scaling,
                            &rcv_wscale, init_rcv_wnd);
  tp->rx_opt.rcv_wscale = rcv_wscale;
  tp->rcv_ssthresh = tp->rcv_wnd;
  WRITE_ONCE(sk->pending_error, 0);
  sock_reset_flag(sk, sk_flag::done);
  tp->snd_wnd = 0;
  tp->snd_wl1 = 0;
  tcp_write_queue_purge(sk);
  tp->snd_una = tp->last_small_seq = tp->snd_up = tp->snd_nxt = tp->write_seq;
  if (likely(!tp->repair))
    tp->rcv_nxt = 0;
  else
    tp->last_ack_rcvd_time = tcp_now();
  tp->rcv_wup = tp->rcv_nxt;
  WRITE_ONCE(tp->read_seq, tp->rcv_nxt);
  icsk->rto = tcp_timeout_init(sk);
  icsk->retransmits = 0;
  tcp_clear_loss_counters(sk);
}

// ECN is asked for on the SYN by the setting, the algorithm, the socket-operations programs or the route.
void tcp_ecn_send_syn(struct sock *sk, struct skbuff *skb) {
  struct tcp_sock *tp = tcp_sk(sk);
  const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
  bool ca_needs = (ca && (ca->flags & TCP_CONG_NEEDS_ECN)) || tcp_bpf_ca_needs_ecn(sk);
  const struct route_dst *dst = __sk_dst_get(sk);
  bool route_ecn = dst && (route_metric(dst, RTAX_FEATURES) & 1);
  tp->ecn_flags = 0;
  if (tcp_net(sock_net(sk))->tcp_ecn == 1 || ca_needs || route_ecn) {
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
    tp->ecn_flags = ECN_OK;
    // ECT(0) on the IPv4 TOS and, for an IPv6 socket, its traffic class.
    if (ca_needs) tcp_set_ect(sk, true);
  }
}

// The SYN of a Fast Open connect: with as much of the first write as fits
// when a cookie (or cookie-less permission) is there, else a plain SYN
// asking for a cookie.
int tcp_send_syn_data(struct sock *sk, struct skbuff *syn) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct tcp_fastopen_request *fo = (struct tcp_fastopen_request *)tp->fastopen_req;
  int err;
  tp->rx_opt.mss_clamp = tp->adv_mss;
  if (tcp_fastopen_client_cookie_check(sk, &tp->rx_opt.mss_clamp, &fo->cookie)) {
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp) tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    int space = tcp_mtu_to_mss_base(sk, (int)inet_csk(sk)->pmtu_cookie) - (int)MAX_TCP_OPTION_SPACE;
    // The largest linear buffer that stays within one page.
    constexpr int max_linear = 3520;
    space = min(space, (int)min(fo->size, (size_t)max_linear));
    if (space < 0) space = 0;
    struct skbuff *syn_data = alloc_skb_fclone(MAX_TCP_HEADER + (unsigned int)space, sk->allocation);
    if (syn_data) {
      skb_reserve(syn_data, MAX_TCP_HEADER);
      *TCP_SKB_CB(syn_data) = *TCP_SKB_CB(syn);
      syn_data->ip_summed = CHECKSUM_PARTIAL;
      int copied = 0;
      if (space) {
        copied = (int)_copy_from_iter(skb_put(syn_data, (unsigned int)space), (size_t)space, &fo->data->iter);
        if (!copied) {
          kfree_skb(syn_data);
          syn_data = nullptr;
        } else if (copied != space) {
          skb_trim(syn_data, (unsigned int)copied);
          space = copied;
        }
      }
      if (syn_data) {
        // A zero-copy send's record completes once this copy is released.
        skb_zc_attach(syn_data, fo->uarg);
        if ((size_t)space == fo->size) fo->data = nullptr;
        fo->copied = space;
        tcp_forced_mem_charge(sk, (int)syn_data->true_size);
        TCP_SKB_CB(syn_data)->end_seq = TCP_SKB_CB(syn_data)->seq + 1 + (u32)space;
        sk->queued_send += (int)syn_data->true_size;
        sk_mem_charge(sk, (int)syn_data->true_size);
        WRITE_ONCE(tp->write_seq, TCP_SKB_CB(syn_data)->end_seq);
        tp->packets_out += (u32)tcp_skb_pcount(syn_data);
        if (syn_data->len) tcp_chrono_start(sk, TCP_CHRONO_BUSY);
        err = tcp_transmit_segment(sk, syn_data, true, sk->allocation, tp->rcv_nxt);
        syn->timestamp = syn_data->timestamp;
        // The queued copy is the data alone: the SYN has its own buffer.
        TCP_SKB_CB(syn_data)->seq++;
        TCP_SKB_CB(syn_data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err) {
          tp->syn_data = fo->copied > 0;
          tcp_seq_tree_insert(&sk->rtx_queue, syn_data);
          tcp_count_ext(sk, TCPEXT_TCPORIGDATASENT);
          fo->cookie.len = -1;
          return 0;
        }
        __skb_queue_tail(&sk->write_queue, syn_data);
        tp->packets_out -= (u32)tcp_skb_pcount(syn_data);
      }
    }
  }
  // A plain SYN that asks for a cookie.
  if (fo->cookie.len > 0) fo->cookie.len = 0;
  err = tcp_transmit_segment(sk, syn, true, sk->allocation, tp->rcv_nxt);
  if (err) tp->syn_fastopen = 0;
  fo->cookie.len = -1;
  return err;
}

} // namespace

int tcp_connect(struct sock *sk) {
  struct tcp_sock *tp = tcp_sk(sk);
  struct connection_sock *icsk = inet_csk(sk);
  tcp_call_bpf(sk, TCP_EV_CONNECT, 0, nullptr);
  if (icsk->af_ops->rebuild_header(sk)) return -EHOSTUNREACH;
  tcp_connect_init(sk);
  if (unlikely(tp->repair)) {
    tcp_active_open_done(sk, nullptr);
    return 0;
  }
  struct skbuff *buff = alloc_skb_fclone(MAX_TCP_HEADER, sk->allocation);
  if (unlikely(!buff)) return -ENOBUFS;
  skb_reserve(buff, MAX_TCP_HEADER);
  tcp_forced_mem_charge(sk, (int)buff->true_size);
  struct tcp_segment_cb *cb = TCP_SKB_CB(buff);
  __builtin_memset(cb, 0, sizeof(*cb));
  buff->ip_summed = CHECKSUM_PARTIAL;
  cb->tcp_flags = TCPHDR_SYN;
  cb->tcp_gso_segs = 1;
  cb->seq = tp->write_seq++;
  cb->end_seq = tp->write_seq;
  tcp_mstamp_refresh(tp);
  tp->retrans_stamp = tcp_ts_clock(tp);
  // Queued as sent: charged to the socket and counted out.
  sk->queued_send += (int)buff->true_size;
  sk_mem_charge(sk, (int)buff->true_size);
  WRITE_ONCE(tp->write_seq, cb->end_seq);
  tp->packets_out += (u32)tcp_skb_pcount(buff);
  tcp_ecn_send_syn(sk, buff);
  tcp_seq_tree_insert(&sk->rtx_queue, buff);
  int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff)
                             : tcp_transmit_segment(sk, buff, true, sk->allocation, tp->rcv_nxt);
  if (err == -ECONNREFUSED) return err;
  // Any other failure is left to the retransmit timer.
  tp->snd_nxt = tp->write_seq;
  tp->pushed_seq = tp->write_seq;
  if (struct skbuff *head = tcp_send_head(sk)) {
    tp->snd_nxt = TCP_SKB_CB(head)->seq;
    tp->pushed_seq = TCP_SKB_CB(head)->seq;
  }
  tcp_count_mib(sk, TCP_MIB_ACTIVEOPENS);
  tcp_reset_xmit_timer(sk, TIMER_EVENT_RETRANS, icsk->rto);
  return 0;
}

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *usin = (const struct sockaddr_in *)uaddr;
  struct inet_sock *inet = inet_sk(sk);
  struct tcp_sock *tp = tcp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (addr_len < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  __be32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
  const auto *opt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
  const bool source_routed = opt && opt->srr_at;
  if (source_routed) {
    if (!daddr) return -EINVAL;
    nexthop = opt->first_hop;
  }
  struct ipv4_flow_key fl;
  connect_flow(sk, &fl, nexthop, inet->saddr, inet->sport, usin->sin_port);
  struct ipv4_route *rt = route_connect(sk, &fl);
  if (IS_ERR(rt)) {
    int err = (int)PTR_ERR(rt);
    if (err == -ENETUNREACH) ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
    return err;
  }
  if (rt->route_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
    ip_rt_put(rt);
    return -ENETUNREACH;
  }
  if (!source_routed) daddr = fl.destination;
  if (!inet->saddr) inet->saddr = fl.source;
  inet_rcv_saddr(sk) = inet->saddr;
  set_mapped(sk->common.v6_bound_addr, inet->saddr);
  if (tp->rx_opt.ts_recent_stamp && inet_daddr(sk) != daddr) {
    // Timestamps seen from another host say nothing about this one.
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    if (likely(!tp->repair)) WRITE_ONCE(tp->write_seq, 0);
  }
  inet_dport(sk) = usin->sin_port;
  inet_daddr(sk) = daddr;
  set_mapped(sk->common.v6_dest_addr, daddr);
  inet_csk(sk)->ext_hdr_len = opt ? opt->opt_len : 0;
  tp->rx_opt.mss_clamp = TCP_IPV4_MSS_CLAMP;

  // From here on the socket is hashed; a failure unhashes it again.
  tcp_set_state(sk, TCP_SYN_SENT_STATE);
  int err = inet_hash_connect(&tcp_net(net)->tw_death_row, sk);
  if (err) goto failure;
  {
    u32 h = get_random_u32();
    sk->tx_hash = h ? h : 1;
  }
  if (fl.source_port != inet->sport) {
    // The port was chosen just now: the route is taken again for the full flow.
    ip_rt_put(rt);
    fl.source_port = inet->sport;
    rt = ip_route_output_flow(net, &fl, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      rt = nullptr;
      goto failure;
    }
  }
  sk->gso_type = 1;  // TCP over IPv4
  inet_cork_flow_save(sk, &fl);
  sk_setup_caps(sk, &rt->dst);
  rt = nullptr;  // the socket holds it now
  if (likely(!tp->repair)) {
    if (!tp->write_seq) WRITE_ONCE(tp->write_seq, secure_tcp_seq(inet->saddr, inet_daddr(sk), inet->sport, usin->sin_port));
    tp->ts_offset = secure_tcp_timestamp_offset(net, inet->saddr, inet_daddr(sk));
  }
  inet->ip_id = (u16)get_random_u32();
  if (tcp_fastopen_defer_connect(sk, &err)) return err;
  if (err) goto failure;
  err = tcp_connect(sk);
  if (err) goto failure;
  return 0;

failure:
  // Unhashed, and an automatically chosen port released, by the move to CLOSED.
  tcp_set_state(sk, TCP_CLOSE);
  if (rt) ip_rt_put(rt);
  sk_dst_reset(sk);
  sk->route_caps = 0;
  inet_dport(sk) = 0;
  return err;
}

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp) {
  auto *tw = (struct tcp_timewait_sock *)sktw;
  struct tcp_sock *tp = tcp_sk(sk);
  int reuse = READ_ONCE(tcp_net(sock_net(sk))->tcp_tw_reuse);
  if (reuse == 2) {
    // Loopback only: bound to the loopback device or between loopback addresses
    // (127/8, or ::1 for an IPv6 peer that is not IPv4-mapped).
    auto loopback = [](__be32 a) { return (tcp_swab32(a) >> 24) == 127; };
    auto loopback6 = [](const u8 *a) {
      for (int i = 0; i < 15; i++)
        if (a[i]) return false;
      return a[15] == 1;
    };
    auto mapped6 = [](const u8 *a) {
      for (int i = 0; i < 10; i++)
        if (a[i]) return false;
      return a[10] == 0xff && a[11] == 0xff;
    };
    bool lo;
    if (tw->common.family == AF_INET6 && !mapped6(tw->common.v6_dest_addr))
      lo = tw->common.bound_ifindex == 1 || loopback6(tw->common.v6_dest_addr) ||
           loopback6(tw->common.v6_bound_addr);
    else
      lo = tw->common.bound_ifindex == 1 || loopback(tw->common.dest_addr) || loopback(tw->common.bound_addr);
    if (!lo) reuse = 0;
  }
  // With no take-over pointer the port was bound by the user, who asked for this tuple.
  if (tw->tw_ts_recent_stamp && (!twp || (reuse && (s32)(tcp_seconds() - (u32)tw->tw_ts_recent_stamp) > 0))) {
    if (likely(!tp->repair)) {
      u32 seq = tw->tw_snd_nxt + 65535 + 2;
      WRITE_ONCE(tp->write_seq, seq ? seq : 1);
      tp->rx_opt.ts_recent = tw->tw_ts_recent;
      tp->rx_opt.ts_recent_stamp = tw->tw_ts_recent_stamp;
    }
    sock_hold(sktw);
    return 1;
  }
  return 0;
}

