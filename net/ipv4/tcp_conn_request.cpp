// A SYN reaching a listener: the request socket made from it (its options,
// addresses, initial sequence and window), queued in the listener's SYN
// table and answered with a SYN-ACK; a full SYN queue drops the SYN.
#include "net/dst.h"
#include "net/l3mdev.h"
#include "net/rtnetlink.h"
#include "net/net_ratelimit.h"
#include "net/secure_seq.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "route_internal.h"
#include "tcp_input_internal.h"

// Turns a SYN into a request socket and answers it. tcp_conn_request does the common work and
// reaches the address family's part through a table of hooks; it fills the request step by step,
// since the route lookup, the window choice and the SYN-ACK read what was set before them. An
// ordinary request is hashed to wait for the handshake's end, a Fast Open child goes to the accept
// queue at once, and a cookie request is freed after its answer. A request's count starts at zero,
// so failures before publication go through reqsk_free_unpublished. tcp_make_synack consumes the
// route reference even when it fails.
void tcp_v4_req_set_addrs(struct request_sock *req, const struct ipv4_header *iph) {
  req->common.bound_addr = iph->daddr;
  req->common.dest_addr = iph->saddr;
  // The IPv6 forms are the mapped addresses, so that a request made by an
  // IPv6 listener for an IPv4 SYN, and its child, are hashed and found as
  // IPv4 ones.
  auto set_v4_mapped = [](u8 *a6, __be32 a4) {
    memset(a6, 0, 10);
    a6[10] = a6[11] = 0xff;
    memcpy(a6 + 12, &a4, 4);
  };
  set_v4_mapped(req->common.v6_bound_addr, iph->daddr);
  set_v4_mapped(req->common.v6_dest_addr, iph->saddr);
}

namespace {

// Metric numbers count from 1, so each is used with minus one as an index.
constexpr int METRIC_ADVMSS = 8, METRIC_WINDOW = 3, METRIC_INITRWND = 14;
constexpr u16 TCP_IPV4_MSS_CLAMP = 536;

// The IPv4 part of a request: addresses, and the interface chosen from the
// SYN as the request's bound one.
void tcp_v4_init_req(struct request_sock *req, const struct sock *sk, struct skbuff *skb) {
  tcp_v4_req_set_addrs(req, ip_hdr(skb));
  // Relies on ir_iif, which tcp_conn_request sets before it calls this hook.
  req->common.bound_ifindex = req->ir_iif;
  req->req_opt = tcp_v4_save_syn_options(sock_net(sk), skb);
}

struct route_dst *tcp_v4_route_req(const struct sock *sk, struct request_sock *req) {
  struct ipv4_flow_key fl;
  return inet_csk_route_req(sk, &fl, req);
}

u32 tcp_v4_init_seq(const struct skbuff *skb) {
  const struct ipv4_header *iph = ip_hdr(skb);
  const struct tcp_header *th = tcp_hdr(skb);
  // The sequence number is for our side of the connection, so the SYN's destination comes first as
  // the local end.
  return secure_tcp_seq(iph->daddr, iph->saddr, th->dest, th->source);
}

u32 tcp_v4_init_ts_off(const struct net_namespace *net, const struct skbuff *skb) {
  const struct ipv4_header *iph = ip_hdr(skb);
  return secure_tcp_timestamp_offset((struct net_namespace *)net, iph->daddr, iph->saddr);
}

int tcp_v4_synack_hook(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                       struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  return tcp_v4_send_synack(sk, dst, req, foc, synack_type, syn_skb);
}

void count_ext(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.ext[field]++; }

void listen_drop(struct sock *sk) {
  atomic_add(1, &sk->drops);
  count_ext(sock_net(sk), TCPEXT_LISTENDROPS);
}

u32 route_advmss(const struct route_dst *dst) {
  // Zero means the route sets no value; its operations then supply a default, and the result stays
  // 0 when they have no such hook.
  u32 advmss = dst_metrics_ptr(dst)[METRIC_ADVMSS - 1];
  if (!advmss && dst->ops && dst->ops->default_advmss) advmss = dst->ops->default_advmss(dst);
  return advmss;
}

inline u32 tcp_ms_clock() { return (u32)div_u64((u64)ktime_get(), 1000000); }

// Frees a request that was never published: its destructor, listener and saved SYN.
void reqsk_free_unpublished(struct request_sock *req) {
  // inet_reqsk_alloc leaves the count at zero. Raising it to 1 lets reqsk_put bring it back to
  // zero and take the normal freeing path.
  refcount_set(&req->common.refcnt, 1);
  reqsk_put(req);
}

// The options of a SYN-ACK: those the SYN offered and we allow, in the 40 bytes.
unsigned int tcp_synack_option_set(struct request_sock *req, unsigned int mss, struct tcp_option_set *opts,
                               struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  // For example, window scaling, timestamps and SACK leave 40 - 4 - 4 - 12 = 20 bytes. A plain
  // 8-byte cookie needs 2 + 8 = 10, rounded up to 12, which leaves 8; with nothing reserved by the
  // programs the result is 32.
  unsigned int remaining = MAX_TCP_OPTION_SPACE;
  *opts = {};
  opts->mss = (u16)mss;
  remaining -= 4;
  if (req->req_wscale_ok) {
    opts->ws = req->req_rcv_wscale;
    opts->options |= OPT_WSCALE;
    remaining -= 4;
  }
  if (req->req_tstamp_ok) {
    opts->options |= OPT_TIMESTAMP;
    // A cookie SYN-ACK's timestamp carries the SYN's options.
    u32 ts = synack_type == TCP_SYNACK_COOKIE ? (u32)div_u64(cookie_init_timestamp(req, (u64)ktime_get()), 1000000)
                                              : tcp_ms_clock();
    // The offset is chosen per request, so the peer sees a shifted clock and not the raw one.
    opts->tsval = ts + req->req_ts_offset;
    opts->tsecr = req->req_ts_recent;
    remaining -= 12;
  }
  if (req->req_sack_ok) {
    opts->options |= OPT_SACK_PERM;
    // SACK-permitted takes 2 bytes, which fit in the padding that brings the 10-byte timestamp
    // option to 12; only without timestamps does it cost a word of its own.
    if (!req->req_tstamp_ok) remaining -= 4;
  }
  // A negative length means there is no cookie to send. The experimental form has 2 more header
  // bytes, and a cookie that doesn't fit is left out without failing the SYN-ACK.
  if (foc && foc->len >= 0) {
    unsigned int need = foc->exp ? 4 + (unsigned int)foc->len : 2 + (unsigned int)foc->len;
    need = (need + 3) & ~3u;
    if (remaining >= need) {
      opts->options |= OPT_FASTOPEN;
      opts->fastopen_cookie = foc;
      remaining -= need;
    }
  }
  // Comes last, so the programs are offered only the space TCP's own options leave.
  opts->bpf_opt_len = (u8)tcp_bpf_hdr_opt_reserve((struct sock *)req, nullptr, syn_skb, remaining);
  remaining -= opts->bpf_opt_len;
  return MAX_TCP_OPTION_SPACE - remaining;
}

// Keeps the SYN's headers on the request when the listener asked for them (TCP_SAVE_SYN).
void tcp_reqsk_record_syn(const struct sock *sk, struct request_sock *req, const struct skbuff *skb) {
  u8 mode = tcp_sk(sk)->save_syn;
  if (!mode) return;
  u32 mac_len = 0;
  const u8 *base = skb_network_header(skb);
  u32 net_len = (u32)((const u8 *)tcp_hdr(skb) - skb_network_header(skb));
  u32 len = net_len + tcp_doff(tcp_hdr(skb)) * 4;
  // Mode 2 also keeps the link-layer header, if the buffer has one; the copy then starts there
  // instead of at the network header.
  if (mode == 2 && skb_mac_header_was_set(skb)) {
    mac_len = (u32)(skb_network_header(skb) - skb_mac_header(skb));
    base = skb_mac_header(skb);
  }
  auto *saved = (struct saved_syn_record *)kmalloc(sizeof(struct saved_syn_record) + mac_len + len, GFP_ATOMIC);
  // Without memory the connection goes on and only the saved copy is missing.
  if (!saved) return;
  saved->mac_hdrlen = mac_len;
  saved->network_hdrlen = net_len;
  saved->tcp_hdrlen = tcp_doff(tcp_hdr(skb)) * 4;
  memcpy(saved->data, base, mac_len + len);
  req->req_saved_syn = saved;
}

} // namespace

// Builds the options for our replies from those of the SYN. Null means there were none, the reply
// came out empty, or building it failed. The caller owns the buffer; on a request,
// tcp_v4_reqsk_destructor frees it.
struct ip_option_info *tcp_v4_save_syn_options(struct net_namespace *net, struct skbuff *skb) {
  const struct ip_option_info *sopt = &TCP_SKB_CB(skb)->header.h4.options;
  if (!sopt->opt_len) return nullptr;
  // 40 bytes is the most an IPv4 header can carry in options.
  auto *dopt = (struct ip_option_info *)kmalloc(sizeof(struct ip_option_info) + 40, GFP_ATOMIC);
  if (!dopt) return nullptr;
  if (ip_options_reply(net, dopt, skb, sopt) || !dopt->opt_len) {
    kfree(dopt);
    return nullptr;
  }
  return dopt;
}

// Returns true when the SYN should be answered with a cookie and false when it should be dropped.
// Every call is counted, whether or not it logs.
bool tcp_syn_flood_warn(const struct sock *sk, const char *proto) {
  struct request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  const bool want_cookie = READ_ONCE(tcp_net(sock_net(sk))->tcp_syncookies) != 0;
  count_ext(sock_net(sk), want_cookie ? TCPEXT_TCPREQQFULLDOCOOKIES : TCPEXT_TCPREQQFULLDROP);
  // The exchange lets one caller through while the flag stays set, so a flood doesn't fill the
  // log.
  if (!__atomic_exchange_n(&queue->synflood_warned, 1u, __ATOMIC_SEQ_CST) &&
      tcp_net(sock_net(sk))->tcp_syncookies != 2 && net_ratelimit())
    pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
            (int)inet_num((struct sock *)sk), want_cookie ? "Sending cookies" : "Dropping request");
  return want_cookie;
}

// With attach the request takes a reference on its listener; without it req_listener stays null,
// as cookie requests need. Returns null on lack of memory or a dying listener.
struct request_sock *inet_reqsk_alloc(const struct request_sock_kind *ops, struct sock *sk, bool attach) {
  auto *req = (struct request_sock *)kmem_cache_zalloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);
  if (!req) return nullptr;
  if (attach) {
    // A count already at zero means the listener is being freed and can't be revived. The request
    // owns nothing yet, so it goes straight back to its slab.
    if (!refcount_inc_not_zero(&sk->common.refcnt)) {
      kmem_cache_free(ops->slab, req);
      return nullptr;
    }
    req->req_listener = sk;
  }
  req->req_ops = ops;
  req->common.proto = sk->common.proto;
  req->common.net = sock_net(sk);
  req->common.family = sk->common.family;
  req->common.state = TCP_NEW_SYN_RECV;
  INIT_HLIST_NODE(&req->common.hash_link);
  // Zero marks the request as not yet published.
  refcount_set(&req->common.refcnt, 0);
  return req;
}

// Needs the request's timestamp and window-scale flags already set. The window and scale stored
// here are what tcp_make_synack puts in the SYN-ACK.
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk, const struct route_dst *dst) {
  const struct tcp_sock *tp = tcp_sk(sk);
  int s = tcp_net(sock_net(sk))->tcp_adv_win_scale;
  int buf = READ_ONCE(sk->recv_buf);
  // Part of the buffer is set aside for overhead: with 131072 bytes, a scale of 2 leaves 131072 -
  // 32768 = 98304, and a scale of -2 leaves 32768.
  int full_space = s > 0 ? buf - (buf >> s) : buf >> -s;
  u32 mss = route_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss) mss = tp->rx_opt.user_mss;
  u32 clamp = tp->rcv_wnd_clamp ? tp->rcv_wnd_clamp : dst_metrics_ptr(dst)[METRIC_WINDOW - 1];
  // When the user fixed the receive buffer, the window may not be allowed to grow past what that
  // buffer holds.
  if ((sk->user_locks & SOCK_RCVBUF_LOCK) && (!clamp || clamp > (u32)full_space)) clamp = (u32)full_space;
  u32 init_wnd = tcp_rwnd_init_bpf((struct sock *)sk);
  // The programs answer in segments: 20 of them at an MSS of 1460 raise a smaller space to 29200
  // bytes. Without an answer the route's metric is used.
  if (init_wnd && (u32)full_space < init_wnd * mss) full_space = (int)(init_wnd * mss);
  else if (!init_wnd) init_wnd = dst_metrics_ptr(dst)[METRIC_INITRWND - 1];
  u32 rcv_wnd = 0;
  u8 wscale = 0;
  // Timestamps take 12 bytes of every segment, so the window is chosen for the payload that
  // remains.
  tcp_select_initial_window(sk, full_space, mss - (req->req_tstamp_ok ? 12 : 0), &rcv_wnd, &clamp,
                            req->req_wscale_ok, &wscale, init_wnd);
  req->req_rcv_wnd = rcv_wnd;
  req->req_window_clamp = clamp;
  req->req_rcv_wscale = wscale;
}

struct skbuff *tcp_make_synack(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                               struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  struct skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
  if (!skb) {
    // The caller has handed over its route reference, so it is dropped here as well when no buffer
    // can be had.
    dst_release(dst);
    return nullptr;
  }
  // All the room becomes headroom, because the headers are pushed on from the back to the front.
  skb_reserve(skb, MAX_TCP_HEADER);
  switch (synack_type) {
  case TCP_SYNACK_NORMAL:
    // The buffer holds a reference on its request.
    skb_set_owner_w(skb, (struct sock *)req);
    break;
  case TCP_SYNACK_COOKIE:
    // Under a SYN flood nothing is kept and the listener is not written.
    break;
  case TCP_SYNACK_FASTOPEN:
    // The child's transmit memory counts it.
    skb_set_owner_w(skb, (struct sock *)sk);
    break;
  }
  skb_dst_set(skb, dst);
  u32 mss = route_advmss(dst);
  const struct tcp_sock *tp = tcp_sk(sk);
  // A user_mss of zero means not set; otherwise it can only lower the route's value.
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss) mss = tp->rx_opt.user_mss;
  u64 now_us = div_u64((u64)ktime_get(), 1000);
  // The handshake's RTT counts from the first SYN-ACK; a cookie's request is gone at once.
  if (synack_type != TCP_SYNACK_COOKIE && !req->synack_sent_time) req->synack_sent_time = now_us;
  // The request's flow hash, new on every retransmission.
  skb->hash = req->req_txhash;
  skb->hash_is_l4 = 1;
  skb->hash_is_sw = 0;
  struct tcp_option_set opts;
  unsigned int opt_size = tcp_synack_option_set(req, mss, &opts, foc, synack_type, syn_skb);
  unsigned int hlen = 20 + opt_size;
  auto *th = (struct tcp_header *)skb_push(skb, hlen);
  skb_reset_transport_header(skb);
  memset(th, 0, 20);
  th->flags = TCPHDR_SYN | TCPHDR_ACK | (req->req_ecn_ok ? TCPHDR_ECE : 0);
  // local_port is kept in host order and needs swapping, while dest_port was stored as it came in
  // the SYN.
  th->source = tcp_swab16(req->common.local_port);
  th->dest = req->common.dest_port;
  skb->mark = req->req_mark;
  th->seq = tcp_swab32(req->iss);
  th->ack_seq = tcp_swab32(req->req_rcv_nxt);
  // A SYN-ACK's window is never scaled.
  th->window = tcp_swab16((u16)min(req->req_rcv_wnd, 65535u));
  tcp_write_options((u8 *)(th + 1), nullptr, &opts);
  // The header length goes in the upper four bits, counted in words: 20 bytes of options make 40
  // in all, so 10 words and the value 0xa0.
  th->doff_res = (u8)((hlen / 4) << 4);
  // The programs' space was reserved last, so it is the tail of the header, after the options just
  // written.
  if (opts.bpf_opt_len)
    tcp_bpf_hdr_opt_write((struct sock *)req, skb, syn_skb, (u8 *)th + hlen - opts.bpf_opt_len, opts.bpf_opt_len);
  inet_net_defaults(sock_net(sk))->mib.tcp[TCP_MIB_OUTSEGS]++;
  // It leaves now, later by the listener's transmit delay.
  skb->timestamp = (s64)(now_us * 1000);
  // The delay is in microseconds and the timestamp in nanoseconds.
  if (tcp_tx_delay_enabled && tp->tx_delay_us) skb->timestamp += (s64)tp->tx_delay_us * 1000;
  return skb;
}

int tcp_v4_send_synack(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                       struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  struct ipv4_flow_key fl;
  // Callers without a route, such as a retransmission, pass null and get one looked up here.
  if (!dst && !(dst = inet_csk_route_req(sk, &fl, req))) return -1;
  struct skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
  if (!skb) return -1;
  struct tcp_header *th = tcp_hdr(skb);
  // The sum covers the checksum field itself, which must be zero while it is computed.
  th->check = 0;
  th->check = csum_tcpudp_magic(req->common.bound_addr, req->common.dest_addr, skb->len, IPPROTO_TCP_NUM,
                                csum_partial(th, (int)skb->len, 0));
  // The checksum is already complete, so nothing is left for the device to fill in.
  skb->ip_summed = CHECKSUM_NONE;
  // Reflection takes the upper six bits from the SYN and the two ECN bits from the listener: a SYN
  // with 0xb9 and a listener with 0 give 0xb8.
  u8 tos = tcp_net(sock_net(sk))->tcp_reflect_tos
               ? (u8)((req->req_syn_tos & ~3) | (inet_sk(sk)->tos & 3))
               : inet_sk(sk)->tos;
  if (!(tos & 2) && tcp_bpf_ca_needs_ecn((struct sock *)sk)) tos |= 2;  // ECT(0)
  int err = ip_build_and_send_pkt(skb, (struct sock *)sk, req->common.bound_addr, req->common.dest_addr,
                                  req->req_opt, tos);
  // Congestion notified is no failure.
  return err == 2 ? 0 : err;
}

int tcp_rtx_synack(const struct sock *sk, void *reqp) {
  auto *req = (struct request_sock *)reqp;
  if (!req->req_af_ops || !req->req_af_ops->send_synack) return -EOPNOTSUPP;
  const u32 hash = get_random_u32();
  // Zero is replaced by 1, so the request has a nonzero flow hash, as tcp_conn_request also
  // ensures.
  req->req_txhash = hash ? hash : 1;
  // No route, cookie or SYN is passed: the route is looked up again, and a Fast Open cookie is not
  // repeated.
  int err = req->req_af_ops->send_synack(sk, nullptr, req, nullptr, TCP_SYNACK_NORMAL, nullptr);
  if (!err) {
    struct net_namespace *net = sock_net(sk);
    inet_net_defaults(net)->mib.tcp[TCP_MIB_RETRANSSEGS]++;
    count_ext(net, TCPEXT_TCPSYNRETRANS);
    // A passive Fast Open child resending its own SYN-ACK counts it as its retransmission.
    if (sk->common.state == TCP_SYN_RECV_STATE && tcp_sk(sk)->fastopen_rsk) tcp_sk(sk)->total_retrans++;
  }
  return err;
}

// Frees what tcp_v4_save_syn_options allocated and clears the pointer so that it can't be freed
// again through this request.
void tcp_v4_reqsk_destructor(void *reqp) {
  auto *req = (struct request_sock *)reqp;
  kfree(req->req_opt);
  req->req_opt = nullptr;
}

// Returns 0 for a dropped SYN as well; drops show only in the counters. The caller keeps ownership
// of skb, which is not freed here.
int tcp_conn_request(struct request_sock_kind *ops, const struct tcp_req_family_ops *af_ops, struct sock *sk,
                     struct skbuff *skb) {
  struct net_namespace *net = sock_net(sk);
  struct tcp_net_settings *tn = tcp_net(net);
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  const struct tcp_header *th = tcp_hdr(skb);
  struct connection_sock *icsk = inet_csk(sk);
  u32 isn = cb->tcp_tw_isn;
  struct route_dst *dst;
  struct fastopen_cookie foc = {};
  // Marks that no cookie has been seen, since a length of 0 would count as one to send.
  foc.len = -1;
  bool want_cookie = false;
  // A nonzero sequence number already in the control block skips this check and the backlog
  // reserve below, and is used as it is.
  if ((tn->tcp_syncookies == 2 || icsk->accept_queue.qlen >= (int)READ_ONCE(sk->max_ack_backlog)) && !isn) {
    want_cookie = tcp_syn_flood_warn(sk, ops->slab_name ? ops->slab_name : "request_sock_TCP");
    if (!want_cookie) goto drop;
  }
  // The test is strict, so a limit of 128 admits a 129th connection, and a limit of 0 still admits
  // one.
  if (READ_ONCE(sk->ack_backlog) > READ_ONCE(sk->max_ack_backlog)) {
    count_ext(net, TCPEXT_LISTENOVERFLOWS);
    goto drop;
  }
  {
    // A cookie answer keeps no state: its request holds no listener reference and is freed at once.
    struct request_sock *req = inet_reqsk_alloc(ops, sk, !want_cookie);
    if (!req) goto drop;
    req->syncookie = want_cookie;
    req->req_af_ops = af_ops;
    struct tcp_options_received opt = {};
    opt.mss_clamp = af_ops->mss_clamp;
    opt.user_mss = tcp_sk(sk)->rx_opt.user_mss;
    // A cookie answer can't be combined with Fast Open, so the parser then gets nowhere to store
    // that option.
    tcp_parse_options(net, skb, &opt, 0, want_cookie ? nullptr : &foc);
    if (want_cookie && !opt.saw_tstamp) {
      // Without a timestamp a cookie cannot carry the other options.
      opt.tstamp_ok = opt.sack_ok = opt.wscale_ok = 0;
      opt.snd_wscale = 0;
    }
    opt.tstamp_ok = opt.saw_tstamp;
    req->req_rcv_wnd = 0;
    req->irs = cb->seq;
    // The SYN itself takes one sequence number: after 1000 the next byte expected is 1001.
    req->req_rcv_nxt = cb->seq + 1;
    req->req_mss = opt.mss_clamp;
    req->req_ts_recent = opt.saw_tstamp ? opt.rcv_tsval : 0;
    req->req_tstamp_ok = opt.tstamp_ok;
    req->req_sack_ok = opt.sack_ok ? 1 : 0;
    req->req_snd_wscale = opt.snd_wscale;
    req->req_wscale_ok = opt.wscale_ok;
    req->common.dest_port = th->source;
    req->common.local_port = tcp_swab16(th->dest);
    // The listener's own mark wins; the SYN's is taken only if the namespace allows it.
    req->req_mark = sk->mark ? sk->mark : (tn->tcp_fwmark_accept ? skb->mark : 0);
    req->req_no_srccheck = inet_sk(sk)->transparent;
    // The listener's device; an unbound listener that accepts L3 masters'
    // segments takes the master of the SYN's input interface.
    req->ir_iif = sk->common.bound_ifindex;
    if (!req->ir_iif && tn->tcp_l3mdev_accept) {
      rcu_read_lock();
      req->ir_iif = l3mdev_master_ifindex_by_index(net, skb->iif);
      rcu_read_unlock();
    }
    af_ops->init_req(req, sk, skb);
    if (req->req_tstamp_ok) req->req_ts_offset = af_ops->init_ts_off(net, skb);
    dst = af_ops->route_req(sk, req);
    if (!dst) {
      reqsk_free_unpublished(req);
      goto drop;
    }
    if (!want_cookie && !isn) {
      // The last quarter of the SYN backlog is kept for peers known to answer.
      int backlog = tn->tcp_max_syn_backlog;
      // With a backlog of 128 the reserve is 32, so from the 97th queued request on only proven
      // peers get in. With cookies enabled the reserve isn't needed.
      if (!tn->tcp_syncookies && backlog - icsk->accept_queue.qlen < (backlog >> 2) &&
          !tcp_peer_is_proven(req, dst)) {
        dst_release(dst);
        reqsk_free_unpublished(req);
        goto drop;
      }
      isn = af_ops->init_seq(skb);
    }
    // A SYN asks for ECN by setting both flags; either one alone is no request.
    if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR)) {
      // Route features: bit 0 ECN, bit 31 ECN for the route's congestion control.
      constexpr u32 DST_FEATURE_ECN = 1u, DST_FEATURE_ECN_CA = 1u << 31;
      const bool ect = (cb->ip_dsfield & 3) != 0;
      const u32 dst_ecn = dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & (DST_FEATURE_ECN | DST_FEATURE_ECN_CA);
      const bool reserved = th->doff_res & 0x0f;
      const struct tcp_congestion_ops *ca = tcp_ca_ops(sk);
      // The settings normally grant ECN only if the SYN's IP header carries no ECN mark, or if
      // reserved TCP bits are set. An algorithm that needs ECN, on the listener, the route or by a
      // program's answer, grants it regardless.
      if (((!ect || reserved) && (tn->tcp_ecn || dst_ecn)) || (ca && (ca->flags & TCP_CONG_NEEDS_ECN)) ||
          (dst_ecn & DST_FEATURE_ECN_CA) || tcp_bpf_ca_needs_ecn((struct sock *)req))
        req->req_ecn_ok = 1;
    }
    if (want_cookie) {
      tcp_synq_overflow(sk);
      count_ext(net, TCPEXT_SYNCOOKIESSENT);
      // The hook also gets the request's MSS by pointer, so it may adjust the value to one the
      // cookie can express.
      isn = af_ops->cookie_init_seq(skb, &req->req_mss);
      // Nothing is stored for a cookie, and without timestamps there is no place to carry the ECN
      // choice.
      if (!req->req_tstamp_ok) req->req_ecn_ok = 0;
    }
    req->iss = isn;
    req->req_txhash = get_random_u32() | 1;
    req->req_syn_tos = cb->ip_dsfield;
    // Must come before any SYN-ACK is built, as that reads the window and scale chosen here.
    tcp_openreq_init_rwin(req, sk, dst);
    struct sock *fastopen_sk = nullptr;
    if (!want_cookie) {
      tcp_reqsk_record_syn(sk, req, skb);
      // A child comes back locked and referenced, so each path below unlocks it and drops that
      // reference.
      fastopen_sk = tcp_fastopen_try_accept(sk, skb, req, &foc, dst);
    }
    if (fastopen_sk) {
      af_ops->send_synack(fastopen_sk, dst, req, &foc, TCP_SYNACK_FASTOPEN, skb);
      // If the accept queue refuses the child, its link to the request is undone before the
      // request is freed, or the child would keep a stale pointer.
      if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
        reqsk_fastopen_detach(fastopen_sk, req, false);
        spin_unlock(&fastopen_sk->owner_lock.slock);
        sock_put(fastopen_sk);
        reqsk_free_unpublished(req);
        goto drop;
      }
      // The connection can be accepted before the handshake ends, so the listener is woken now.
      sk->data_ready(sk);
      spin_unlock(&fastopen_sk->owner_lock.slock);
      sock_put(fastopen_sk);
      // The accept queue and the child share the other reference.
      reqsk_put(req);
      return 0;
    }
    req->fastopen_listener = 0;
    // Hashed before the SYN-ACK leaves, so that the peer's answer finds the request. A cookie
    // request never enters the table.
    if (!want_cookie) inet_csk_reqsk_queue_hash_add(sk, req, tcp_timeout_init((struct sock *)req));
    af_ops->send_synack(sk, dst, req, &foc, want_cookie ? TCP_SYNACK_COOKIE : TCP_SYNACK_NORMAL, skb);
    if (want_cookie) {
      reqsk_free_unpublished(req);
      return 0;
    }
    // Drops this function's own reference; the request lives on through those of the table and its
    // timer.
    reqsk_put(req);
    return 0;
  }
drop:
  listen_drop(sk);
  return 0;
}

int tcp_v4_conn_request(struct sock *sk, struct skbuff *skb) {
  // SYNs to broadcast or multicast addresses open nothing.
  struct ipv4_route *rt = skb_rtable(skb);
  // Checked here because the common code knows nothing of IPv4 routes.
  if (rt && (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
    listen_drop(sk);
    return 0;
  }
  // The IPv4 request kind, also for an IPv6 listener taking an IPv4 SYN.
  return tcp_conn_request(tcp_prot.rsk_prot, &tcp_request_ipv4_ops, sk, skb);
}

// Each request keeps a pointer to its table, so a retransmitted SYN-ACK uses the same family's
// hook as the first one, even under an IPv6 listener.
const struct tcp_req_family_ops tcp_request_ipv4_ops = {
    .mss_clamp = TCP_IPV4_MSS_CLAMP,
    .init_req = tcp_v4_init_req,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_seq,
    .init_ts_off = tcp_v4_init_ts_off,
    .send_synack = tcp_v4_synack_hook,
};
