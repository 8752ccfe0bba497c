// TCP over IPv6, the receive side: the handler of next header 6 and its
// early demultiplexer, the per-socket processing, a listener's SYN and the
// child of a finished handshake, SYN-ACKs, the bare resets and ACKs of the
// control socket, and ICMPv6 errors about our segments.
#include "tcp_ipv6_internal.h"
#include "../ipv4/af_inet_internal.h"
#include "net/exthdrs.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/tcp_cong.h"
#include "net/tcp_recovery.h"
#include "net/ip6_dst.h"
#include "net/ip6_fib.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/secure_seq.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/math64.h"
#include "nolvo/random.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

// Carries an IPv6 TCP segment from the network layer to its socket and answers segments that have
// none. tcp_ipv6_receive checks the packet and passes it to tcp_v6_rcv_segment, which finds the
// socket and deals with TIME-WAIT, pending request and ordinary sockets; the last reach
// tcp6_sock_receive directly or through the backlog. These steps share the packet's control block,
// which has the IPv6 layout until tcp6_skb_cb_fill turns it into TCP's and tcp6_skb_cb_restore
// turns it back. Bare ACKs and resets are built in tcp6_ctl_reply, and tcp6_icmp_error applies
// reported errors to the sending socket.
constexpr unsigned int ICMP6_IN_ERRORS = 2;
constexpr int METRIC_ADVMSS = 8;

void count_tcp(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.tcp[field]++; }
void count_ext(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.ext[field]++; }

void tcp_csum_error(struct net_namespace *net) {
  count_tcp(net, TCP_MIB_CSUMERRORS);
  count_tcp(net, TCP_MIB_INERRS);
}

void listen_drop(const struct sock *sk) {
  atomic_add(1, &((struct sock *)sk)->drops);
  count_ext(sock_net(sk), TCPEXT_LISTENDROPS);
}

// Right only while the control block has the IPv6 layout, that is before tcp6_skb_cb_fill or after
// tcp6_skb_cb_restore. In between, tcp_v6_iif finds the same record inside TCP's block.
struct ipv6_skb_cb *ip6_cb(const struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

const struct in6_addr *ip6_saddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 8);
}
const struct in6_addr *ip6_daddr(const struct skbuff *skb) {
  return (const struct in6_addr *)(skb_network_header(skb) + 24);
}
u8 ip6_hoplimit(const struct skbuff *skb) { return skb_network_header(skb)[7]; }
// Traffic class: bits 4-11 of the first 16 bits.
u8 ip6_tclass(const struct skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  // The class straddles two bytes: 0x6b 0x80 gives (0xb << 4) | 0x8, which is 0xb8.
  return (u8)(((nh[0] & 0x0f) << 4) | (nh[1] >> 4));
}
__be32 ip6_flowlabel(const struct skbuff *skb) {
  __be32 w;
  memcpy(&w, skb_network_header(skb), 4);
  return w & tcp_swab32(0x000FFFFF);
}

// The receive interface the IPv6 input recorded, wherever the control block now is.
int tcp_v6_iif(const struct skbuff *skb) {
  return ((const struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6)->iif;
}

// Needed before a packet goes back to code that expects the IPv6 layout, such as a new lookup. The
// two places overlap, hence memmove. TCP's fields may be overwritten, so tcp6_skb_cb_fill must run
// again afterwards.
void tcp6_skb_cb_restore(struct skbuff *skb) {
  memmove(skb->control_block, TCP_SKB_CB(skb)->header.h6, sizeof(struct ipv6_skb_cb));
}

inline u32 tcp_ms_clock() { return (u32)div_u64((u64)ktime_get(), 1000000); }

u32 route_advmss(const struct route_dst *dst) {
  // Metrics are numbered from 1 and stored from 0, so number 8 is at index 7. Zero means unset and
  // falls back to the route operations' default, if there is one.
  u32 advmss = dst_metrics_ptr(dst)[METRIC_ADVMSS - 1];
  if (!advmss && dst->ops && dst->ops->default_advmss) advmss = dst->ops->default_advmss(dst);
  return advmss;
}

bool is_ipv4_packet(const struct skbuff *skb) { return skb->protocol == tcp_swab16(ETH_P_IP); }

// ---- replies from the control socket ------------------------------------------------------------

struct tcp6_reply {
  struct tcp_header th;
  __be32 opt[3];
};
static_assert(sizeof(struct tcp6_reply) == 32, "wire format");

// Builds one segment without data, with the ports and addresses of skb swapped. csk may be null, a
// TIME-WAIT or request socket, or a full one; skb must be in TCP layout, as tcp_v6_iif reads it. A
// missing control socket, buffer or route ends the attempt silently. skb remains the caller's.
void tcp6_ctl_reply(const struct sock *csk, struct skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                    int oif, bool rst, u8 tclass, __be32 label, u32 priority) {
  auto *sk = (struct sock *)csk;
  const struct tcp_header *th = tcp_hdr(skb);
  struct net_namespace *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
  struct sock *ctl = ipv6_net(net)->tcp_ctl_sock;
  if (!ctl) return;
  // A tsecr of zero means no timestamp option. With the option the header is 32 bytes and doff_res
  // becomes (32 / 4) << 4, or 0x80; without it 20 bytes and 0x50.
  unsigned int tot_len = tsecr ? 32 : 20;
  struct skbuff *buff = alloc_skb(176 + 40 + tot_len, GFP_ATOMIC);
  if (!buff) return;
  skb_reserve(buff, 176 + 40 + tot_len);
  auto *t1 = (struct tcp_header *)skb_push(buff, tot_len);
  skb_reset_transport_header(buff);
  memset(t1, 0, tot_len);
  t1->dest = th->source;
  t1->source = th->dest;
  t1->doff_res = (u8)((tot_len / 4) << 4);
  t1->seq = tcp_swab32(seq);
  t1->ack_seq = tcp_swab32(ack);
  // A plain reply carries ACK. A reset carries it just when the segment it answers had none, since
  // the peer then has no sequence of its own asking to match against and judges the reset by its
  // ack.
  t1->flags = (u8)((rst ? TCPHDR_RST : 0) | ((!rst || !(th->flags & TCPHDR_ACK)) ? TCPHDR_ACK : 0));
  t1->window = tcp_swab16((u16)win);
  if (tsecr) {
    auto *opt = (__be32 *)(t1 + 1);
    opt[0] = tcp_swab32(0x0101080A);
    opt[1] = tcp_swab32(tsval);
    opt[2] = tcp_swab32(tsecr);
  }
  struct flowi6 fl6 = {};
  fl6.daddr = *ip6_saddr(skb);
  fl6.saddr = *ip6_daddr(skb);
  fl6.flowlabel = label;
  fl6.proto = IPPROTO_TCP_NUM;
  buff->ip_summed = CHECKSUM_PARTIAL;
  tcp6_checksum_set(buff, &fl6.saddr, &fl6.daddr);
  u32 type = ipv6_addr_type(&fl6.daddr);
  // A link-scoped peer, and a reply from a link-local address (the one the
  // segment was sent to), stay on the link the segment came in on, wherever
  // the route to the peer leads.
  if (!oif && ((type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) ||
               (ipv6_addr_type(&fl6.saddr) & IPV6_ADDR_LINKLOCAL))) {
    oif = tcp_v6_iif(skb);
  } else if (!oif && skb->iif) {
    // A segment that came through an L3 master is answered through it.
    rcu_read_lock();
    struct net_device *in = dev_get_by_index_rcu(net, skb->iif);
    if (in && netif_is_l3_master(in)) oif = skb->iif;
    rcu_read_unlock();
  }
  fl6.oif = oif;
  u32 mark = 0;
  if (sk) {
    u32 delay_us = 0;
    // The three kinds of socket share just their common part, so each mark is read from the struct
    // that fits the state. Reading the full socket's fields from a TIME-WAIT or request socket
    // would run outside that object's own layout.
    if (sk->common.state == TCP_TIME_WAIT) {
      auto *tw = (const struct tcp_timewait_sock *)sk;
      mark = tw->tw_mark;
      buff->hash = tw->tw_txhash;
      buff->hash_is_l4 = 1;
      delay_us = tw->tw_tx_delay;
    } else if (sk_fullsock(sk)) {
      mark = sk->mark;
      delay_us = tcp_sk(sk)->tx_delay_us;
    } else {
      mark = ((const struct request_sock *)sk)->req_mark;
    }
    // With transmit delays in use the reply leaves when the socket's would.
    if (READ_ONCE(tcp_tx_delay_enabled)) buff->timestamp = (s64)((u64)ktime_get() + (u64)delay_us * 1000);
  }
  if (ipv6_net(net)->fwmark_reflect && skb->mark) mark = skb->mark;
  fl6.mark = mark;
  fl6.ports = (__be32)t1->dest | ((__be32)t1->source << 16);
  fl6.uid = sk && sk_fullsock(sk) ? sock_i_uid(sk) : make_kuid(net->user_ns, 0);
  struct route_dst *dst = ip6_dst_lookup_flow(net, ctl, &fl6, nullptr);
  if (IS_ERR(dst)) {
    kfree_skb(buff);
    return;
  }
  skb_dst_set(buff, dst);
  ip6_xmit(ctl, buff, &fl6, fl6.mark, nullptr, tclass & ~3, priority);
  count_tcp(net, TCP_MIB_OUTSEGS);
  if (rst) count_tcp(net, TCP_MIB_OUTRSTS);
}

// The TIME-WAIT reference that the caller holds is dropped here, so callers must not put it again.
// A tw_ts_recent of zero leaves the timestamp option out.
void tcp6_timewait_ack(struct sock *sk, struct skbuff *skb) {
  auto *tw = (struct tcp_timewait_sock *)sk;
  tcp6_ctl_reply(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                 tcp_ms_clock() + tw->tw_ts_offset, tw->tw_ts_recent, tw->common.bound_ifindex, false, tw->tw_tos,
                 tcp_swab32(tw->tw_flowlabel), tw->tw_priority);
  inet_twsk_put(tw);
}

} // namespace

void tcp6_reset_reply(const struct sock *csk, struct skbuff *skb) {
  auto *sk = (struct sock *)csk;
  const struct tcp_header *th = tcp_hdr(skb);
  // A reset is never answered.
  if (th->flags & TCPHDR_RST) return;
  // Without a socket only segments for a local address are answered.
  if (!sk && (!skb_dst(skb) || !(rt6_of(skb_dst(skb))->route_flags & RTF6_LOCAL))) return;
  // A segment with ACK is reset at the sequence it acknowledges. Otherwise the reset acknowledges
  // all that the segment occupies: a SYN with seq 1000, a 24-byte header and no data has len 24,
  // so ack is 1000 + 1 + 24 - 24 = 1001.
  u32 seq = 0, ack = 0;
  if (th->flags & TCPHDR_ACK) {
    seq = tcp_swab32(th->ack_seq);
  } else {
    ack = tcp_swab32(th->seq) + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + skb->len -
          tcp_doff(th) * 4;
  }
  int oif = 0;
  u32 priority = 0;
  __be32 label = 0;
  struct net_namespace *net = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
  if (sk) {
    oif = sk->common.bound_ifindex;
    if (sk->common.state == TCP_TIME_WAIT) {
      auto *tw = (const struct tcp_timewait_sock *)sk;
      label = tcp_swab32(tw->tw_flowlabel);
      priority = tw->tw_priority;
    } else if (sk_fullsock(sk)) {
      priority = sk->priority;
      if (inet6_sk(sk)->echo_flowlabel) label = ip6_flowlabel(skb);
    }
  } else if (ipv6_net(net)->flowlabel_reflect & 2) {
    label = ip6_flowlabel(skb);
  }
  tcp6_ctl_reply(sk, skb, seq, ack, 0, 0, 0, oif, true, ip6_tclass(skb), label, priority);
}

void tcp6_req_send_ack(const struct sock *sk, struct skbuff *skb, void *reqp) {
  auto *req = (struct request_sock *)reqp;
  // Under a listener just the SYN-ACK has been sent, which used sequence iss, so the next is iss +
  // 1. Otherwise sk is a full socket that may have sent data, and its snd_nxt is the right number.
  u32 seq = sk->common.state == TCP_LISTEN ? req->iss + 1 : tcp_sk(sk)->snd_nxt;
  tcp6_ctl_reply(sk, skb, seq, req->req_rcv_nxt, req->req_rcv_wnd >> req->req_rcv_wscale,
                 tcp_ms_clock() + req->req_ts_offset, req->req_ts_recent, sk->common.bound_ifindex, false,
                 req->req_syn_tos, 0, sk->priority);
}

void tcp6_req_destroy(void *reqp) {
  auto *req = (struct request_sock *)reqp;
  kfree(req->req_ipv6_opt);
  req->req_ipv6_opt = nullptr;
  kfree_skb(req->req_pktopts);
  req->req_pktopts = nullptr;
}

// Keeps a reference to the SYN, not a copy, when the listener wants something that is read from
// its headers later. The packet stays in TCP layout, so tcp6_create_child restores the control
// block of the clone it gives to the child.
void tcp6_req_keep_syn(struct request_sock *req, const struct sock *sk, struct skbuff *skb) {
  const struct ipv6_sock_info *np = inet6_sk(sk);
  const auto *opt = (const struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6;
  if (ipv6_opt_accepted(sk, skb, opt) ||
      (np->rx_opts_wanted & (rx_pktinfo | rx_pktinfo_old | rx_hoplimit | rx_hoplimit_old)) || np->echo_flowlabel)
    req->req_pktopts = skb_get(skb);
}

// ---- SYN-ACKs ------------------------------------------------------------------------------------------

namespace {

int tcp6_synack_xmit(const struct sock *lsk, struct route_dst *dst, struct request_sock *req,
                     struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  auto *sk = (struct sock *)lsk;
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct flowi6 fl6 = {};
  // A request without a route gets one here, with fl6 as the work area. The addresses, protocol
  // and label are then set for either case, so a route passed in works with the zeroed fl6.
  if (!dst && !(dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP_NUM))) return -ENOMEM;
  struct skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type, syn_skb);
  if (!skb) return -ENOMEM;
  memcpy(&fl6.daddr, req->common.v6_dest_addr, 16);
  memcpy(&fl6.saddr, req->common.v6_bound_addr, 16);
  fl6.proto = IPPROTO_TCP_NUM;
  // A reflecting listener answers with the label the SYN came with.
  if (np->echo_flowlabel && req->req_pktopts) fl6.flowlabel = ip6_flowlabel(req->req_pktopts);
  tcp6_checksum_set(skb, &fl6.saddr, &fl6.daddr);
  // When reflecting, the DSCP bits come from the SYN and the two ECN bits from the socket: 0xb9
  // with a class of 0x02 gives 0xb8 | 0x02, or 0xba.
  u8 tclass = tcp_net(sock_net(sk))->tcp_reflect_tos ? (u8)((req->req_syn_tos & ~3) | (np->tx_tclass & 3))
                                                     : np->tx_tclass;
  if (!(tclass & 2) && tcp_bpf_ca_needs_ecn((struct sock *)sk)) tclass |= 2;  // ECT(0)
  // The request's own option headers, else the listener's.
  struct ipv6_tx_options *opt = req->req_ipv6_opt ? req->req_ipv6_opt : (struct ipv6_tx_options *)np->tx_opts;
  int err = ip6_xmit(sk, skb, &fl6, skb->mark ? skb->mark : sk->mark, opt, tclass, sk->priority);
  // Congestion notified is no failure.
  return err == 2 ? 0 : err;
}

} // namespace

int tcp6_synack_hook(const struct sock *sk, struct route_dst *dst, struct request_sock *req,
                     struct fastopen_cookie *foc, int synack_type, struct skbuff *syn_skb) {
  return tcp6_synack_xmit(sk, dst, req, foc, synack_type, syn_skb);
}


// ---- a listener's SYN and the child ------------------------------------------------------------------

int tcp6_accept_syn(struct sock *sk, struct skbuff *skb) {
  if (is_ipv4_packet(skb)) return tcp_v4_conn_request(sk, skb);
  struct route_dst *dst = skb_dst(skb);
  if (!dst || !(rt6_of(dst)->route_flags & RTF6_LOCAL)) {
    listen_drop(sk);
    return 0;
  }
  if (ipv6_addr_v4mapped(ip6_saddr(skb))) {
    ip6_stats_inc(sock_net(sk), nullptr, IP6_MIB_INHDRERRORS);
    return 0;
  }
  tcp_conn_request(&tcp6_request_kind_ops, &tcp6_req_family_ops, sk, skb);
  return 0;
}

// A child's IPv6 part: its own, a copy of the listener's without the
// listener's lists, packets and options.
static struct ipv6_sock_info *child_ipv6_part(const struct sock *sk, struct sock *newsk) {
  struct ipv6_sock_info *newnp = &((struct tcp6_sock *)newsk)->inet6;
  inet_sk(newsk)->pinet6 = newnp;
  *newnp = *inet6_sk(sk);
  // The struct copy brought along pointers that the listener still owns. Left in place, both
  // sockets would use and free the same options, packets and lists.
  newnp->tx_opts = nullptr;
  newnp->pending_rxpmtu = nullptr;
  newnp->cork = {};
  newnp->route_daddr_ref = newnp->route_saddr_ref = nullptr;
  newnp->flowlabel_leases = nullptr;
  newnp->ac_groups = nullptr;
  newnp->mc_groups = nullptr;
  newnp->saved_rx_pkt = nullptr;
  newnp->rx_flowinfo_seen = 0;
  return newnp;
}

// Turns a completed request into a full socket, returned locked, or null on failure. own_req tells
// the caller whether this call won the hash insertion. req_unhash is the request the child
// replaces in the table, or null.
struct sock *tcp6_create_child(const struct sock *sk, struct skbuff *skb, struct request_sock *req, void *dstp,
                               struct request_sock *req_unhash, bool *own_req) {
  auto *dst = (struct route_dst *)dstp;
  struct net_namespace *net = sock_net(sk);
  if (is_ipv4_packet(skb)) {
    struct sock *newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
    if (!newsk) return nullptr;
    struct ipv6_sock_info *newnp = child_ipv6_part(sk, newsk);
    ipv6_addr_set_v4mapped(inet_sk(newsk)->saddr, &newnp->tx_saddr);
    inet_csk(newsk)->af_ops = &tcp6_mapped_family_ops;
    newsk->backlog_rcv = tcp_v4_do_rcv;
    // The IPv4 receive interface: the input route's, else the packet's.
    newnp->mc_out_ifindex = skb_rtable(skb) && skb_rtable(skb)->route_ifindex ? skb_rtable(skb)->route_ifindex : skb->iif;
    newnp->mc_hops = ip_hdr(skb)->ttl;
    if (newnp->echo_flowlabel) newnp->tx_flowlabel = 0;
    tcp_sync_mss(newsk, inet_csk(newsk)->pmtu_cookie);
    return newsk;
  }
  if (READ_ONCE(sk->ack_backlog) > READ_ONCE(sk->max_ack_backlog)) {
    count_ext(net, TCPEXT_LISTENOVERFLOWS);
    dst_release(dst);
    listen_drop(sk);
    return nullptr;
  }
  if (!dst) {
    struct flowi6 fl6;
    dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP_NUM);
    if (!dst) {
      listen_drop(sk);
      return nullptr;
    }
  }
  struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
  if (!newsk) {
    dst_release(dst);
    listen_drop(sk);
    return nullptr;
  }
  struct tcp_sock *newtp = tcp_sk(newsk);
  struct inet_sock *newinet = inet_sk(newsk);
  newsk->gso_type = SKB_GSO_TCPV6;
  struct ipv6_sock_info *newnp = child_ipv6_part(sk, newsk);
  memcpy(newsk->common.v6_dest_addr, req->common.v6_dest_addr, 16);
  memcpy(newsk->common.v6_bound_addr, req->common.v6_bound_addr, 16);
  memcpy(&newnp->tx_saddr, req->common.v6_bound_addr, 16);
  newsk->common.bound_ifindex = req->ir_iif;
  tcp6_store_route(newsk, dst);
  tcp6_rx_route_remember(newsk, skb);
  newinet->ip_options = nullptr;
  newinet->mc_list = nullptr;
  newnp->mc_out_ifindex = tcp_v6_iif(skb);
  newnp->mc_hops = ip6_hoplimit(skb);
  if (newnp->echo_flowlabel) newnp->tx_flowlabel = ip6_flowlabel(skb);
  {
    __be32 w;
    memcpy(&w, skb_network_header(skb), 4);
    newnp->rx_flowinfo_seen = w & tcp_swab32(0x0FFFFFFF);
  }
  // The SYN's class, not that of the segment completing the handshake.
  if (tcp_net(net)->tcp_reflect_tos) newnp->tx_tclass = (u8)(req->req_syn_tos & ~3);
  inet_csk(newsk)->ext_hdr_len = 0;
  // The request's own headers, else the listener's sticky ones, copied for the
  // child and charged to it (the listener's block is freed only after
  // read-side sections like this one).
  rcu_read_lock();
  const auto *lopt = (const struct ipv6_tx_options *)req->req_ipv6_opt;
  if (!lopt) lopt = (const struct ipv6_tx_options *)__atomic_load_n(&inet6_sk(sk)->tx_opts, __ATOMIC_ACQUIRE);
  if (lopt) newnp->tx_opts = ipv6_dup_options(newsk, lopt);
  rcu_read_unlock();
  if (const auto *nopt = (const struct ipv6_tx_options *)newnp->tx_opts)
    inet_csk(newsk)->ext_hdr_len = (u16)(nopt->opt_flen + nopt->opt_nflen);
  tcp_ca_openreq_child(newsk, dst);
  tcp_sync_mss(newsk, dst->ops->mtu(dst));
  newtp->adv_mss = (u16)route_advmss(dst);
  // The user's MSS can only lower the advertised one: a route value of 1440 with user_mss 1000
  // gives 1000, and user_mss 0 leaves 1440.
  if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->adv_mss)
    newtp->adv_mss = tcp_sk(sk)->rx_opt.user_mss;
  tcp_initialize_rcv_mss(newsk);
  // The IPv4 addresses say: an IPv6 connection.
  inet_daddr(newsk) = inet_rcv_saddr(newsk) = newinet->saddr = __builtin_bswap32(0x7f000006);
  if (__inet_inherit_port(sk, newsk) < 0) {
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    listen_drop(sk);
    return nullptr;
  }
  bool found_dup = false;
  *own_req = inet_ehash_nolisten(newsk, (struct sock *)req_unhash, req_unhash ? nullptr : &found_dup);
  // The child is now the hashed owner of the connection and takes the saved SYN and the kept
  // packet. Both fields are nulled in the request so that nothing has two owners. The clone gets
  // the IPv6 layout back, as the SYN was kept in TCP's.
  if (*own_req) {
    newtp->saved_syn = req->req_saved_syn;
    req->req_saved_syn = nullptr;
    // The kept SYN's options become the child's first saved options.
    if (struct skbuff *syn = req->req_pktopts) {
      req->req_pktopts = nullptr;
      struct skbuff *clone = skb_clone(syn, GFP_ATOMIC);
      kfree_skb(syn);
      if (clone) {
        tcp6_skb_cb_restore(clone);
        skb_set_owner_r(clone, newsk);
        newnp->saved_rx_pkt = clone;
      }
    }
  } else if (!req_unhash && found_dup) {
    // A socket for the same addresses and ports is already hashed, so this one is unlocked and
    // dropped. In the remaining case without own_req the child is still returned, and the caller
    // has to look at the flag.
    spin_unlock(&newsk->owner_lock.slock);
    sock_put(newsk);
    return nullptr;
  }
  return newsk;
}

// ---- per-socket processing --------------------------------------------------------------------------

namespace {

// After an in-order segment: what the socket keeps of it for the packet
// information and old packet-options reads. Consumes the clone.
void tcp6_keep_options(struct sock *sk, struct skbuff *clone) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  const struct tcp_sock *tp = tcp_sk(sk);
  u8 state = sk->common.state;
  // rcv_nxt equals end_seq when the segment was taken in order and is the newest. Anything else
  // would replace the reader's options with stale ones.
  if (TCP_SKB_CB(clone)->end_seq != tp->rcv_nxt || state == TCP_CLOSE || state == TCP_LISTEN) {
    kfree_skb(clone);
    return;
  }
  u32 want = np->rx_opts_wanted;
  if (want & (rx_pktinfo | rx_pktinfo_old)) np->mc_out_ifindex = tcp_v6_iif(clone);
  if (want & (rx_hoplimit | rx_hoplimit_old)) np->mc_hops = ip6_hoplimit(clone);
  if (want & (rx_flowinfo | rx_tclass)) {
    __be32 w;
    memcpy(&w, skb_network_header(clone), 4);
    np->rx_flowinfo_seen = w & tcp_swab32(0x0FFFFFFF);
  }
  if (np->echo_flowlabel) np->tx_flowlabel = ip6_flowlabel(clone);
  struct skbuff *old;
  if (ipv6_opt_accepted(sk, clone, (const struct ipv6_skb_cb *)TCP_SKB_CB(clone)->header.h6)) {
    skb_set_owner_r(clone, sk);
    tcp6_skb_cb_restore(clone);
    // The atomic exchange gives a saved packet one owner: code that swaps it out at the same time
    // and this function cannot both free it. A segment without wanted options clears the slot.
    old = __atomic_exchange_n(&np->saved_rx_pkt, clone, __ATOMIC_ACQ_REL);
  } else {
    kfree_skb(clone);
    old = __atomic_exchange_n(&np->saved_rx_pkt, nullptr, __ATOMIC_ACQ_REL);
  }
  kfree_skb(old);
}

} // namespace

// Processes one segment and consumes it. tcp_v6_rcv_segment calls this with the socket's lock
// held, except for a listener. IPv6 segments return 0 in every case, as a needed reset is sent
// from here.
int tcp6_sock_receive(struct sock *sk, struct skbuff *skb) {
  if (is_ipv4_packet(skb)) return tcp_v4_do_rcv(sk, skb);
  // A copy for the options the socket asked to read back.
  struct skbuff *opt_skb = nullptr;
  // Cloned before processing, because after that skb may be freed or queued.
  if (inet6_sk(sk)->rx_opts_wanted) opt_skb = skb_clone(skb, GFP_ATOMIC | (sk->allocation & __GFP_MEMALLOC));
  if (sk->common.state == TCP_ESTABLISHED) {
    // The cached input route is dropped when the segment came in by another interface or the route
    // no longer checks against its cookie. This happens before TCP processes the segment, so a
    // fitting route can be cached.
    struct route_dst *dst = sk->rx_dst;
    if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->iif || !dst->ops || !dst->ops->check ||
                !dst->ops->check(dst, inet6_sk(sk)->rx_route_cookie))) {
      sk->rx_dst = nullptr;
      dst_release(dst);
    }
    tcp_rcv_established(sk, skb);
    if (opt_skb) tcp6_keep_options(sk, opt_skb);
    return 0;
  }
  if (tcp_v6_checksum_bad(skb)) {
    tcp_csum_error(sock_net(sk));
    goto discard;
  }
  // A segment without SYN reaches a listener when a handshake answered by a cookie completes. Null
  // discards the segment, sk itself means going on as usual, and another socket is the new child,
  // which takes the segment over.
  if (sk->common.state == TCP_LISTEN && !(tcp_hdr(skb)->flags & TCPHDR_SYN)) {
    struct sock *nsk = syncookie6_complete(sk, skb);
    if (!nsk) goto discard;
    if (nsk != sk) {
      if (tcp_child_process(sk, nsk, skb)) goto reset;
      kfree_skb(opt_skb);
      return 0;
    }
  }
  if (tcp_rcv_state_process(sk, skb)) goto reset;
  if (opt_skb) tcp6_keep_options(sk, opt_skb);
  return 0;
reset:
  tcp6_reset_reply(sk, skb);
discard:
  kfree_skb(opt_skb);
  kfree_skb(skb);
  return 0;
}

// ---- receive ------------------------------------------------------------------------------------------

void tcp6_skb_cb_fill(struct skbuff *skb) {
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  // The IPv6 control block moves whole into the TCP one's header area (they overlap).
  memmove(TCP_SKB_CB(skb)->header.h6, skb->control_block, sizeof(struct ipv6_skb_cb));
  struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
  cb->seq = tcp_swab32(th->seq);
  // SYN and FIN each use one sequence number: seq 1000, a FIN, a 20-byte header and 100 data bytes
  // make len 120 and end_seq 1000 + 1 + 120 - 20 = 1101. skb->len must count from the TCP header
  // on.
  cb->end_seq = cb->seq + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + skb->len - tcp_doff(th) * 4;
  cb->ack_seq = tcp_swab32(th->ack_seq);
  cb->tcp_flags = th->flags;
  cb->ip_dsfield = ip6_tclass(skb);
  cb->tcp_tw_isn = 0;
  cb->sacked = 0;
  cb->has_rx_tstamp = skb->timestamp != 0;
}

namespace {

// Finds the owner of the segment and consumes skb. Three values steer the way: refcounted says
// whether the socket must be put at the end, cb_filled which layout the control block has, and
// tw_isn outlives a refill of that block. Each jump back to lookup is made in the IPv6 layout.
int tcp_v6_rcv_segment(struct net_namespace *net, struct skbuff *skb) {
  const struct tcp_header *th = (const struct tcp_header *)skb->data;
  // Through an L3 master: the lookups use the master's index, the slave's is the secondary one.
  bool l3_slave = ip6_cb(skb)->flags & IP6SKB_L3SLAVE;
  // A segment received by slave 3 of master 10 gives dif 10 and sdif 3. Without a master dif is
  // the interface itself and sdif is 0.
  int dif = l3_slave ? skb->iif : ip6_cb(skb)->iif;
  int sdif = l3_slave ? ip6_cb(skb)->iif : 0;
  struct sock *sk;
  bool refcounted;
  bool cb_filled = false;
  // The initial sequence a TIME-WAIT socket chose for a new SYN, kept for the listener.
  u32 tw_isn = 0;
  if (skb->sk) {
    sk = skb->sk;
    // The socket was attached earlier, for example by tcp_ipv6_rx_socket_hint, and clearing the
    // two fields takes it over from the packet. sock_pfree on an RCU-freed socket marks one
    // attached without a reference, which must not be put.
    refcounted = !(skb->destructor == sock_pfree && sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free));
    skb->sk = nullptr;
    skb->destructor = nullptr;
    goto found;
  }
lookup:
  th = (const struct tcp_header *)skb->data;
  // An established lookup comes back with a reference, a listener without one, since RCU protects
  // it.
  sk = __inet6_lookup_established(net, &tcp_hashinfo, ip6_saddr(skb), th->source, ip6_daddr(skb),
                                  tcp_swab16(th->dest), dif, sdif);
  refcounted = sk != nullptr;
  if (!sk)
    sk = inet6_lookup_listener(net, &tcp_hashinfo, skb, tcp_doff(th) * 4, ip6_saddr(skb), th->source,
                               ip6_daddr(skb), tcp_swab16(th->dest), dif, sdif);
found:
  if (sk && sk->common.state == TCP_TIME_WAIT) {
    auto *tw = (struct tcp_timewait_sock *)sk;
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      inet_twsk_put(tw);
      kfree_skb(skb);
      return 0;
    }
    if (!cb_filled) tcp6_skb_cb_fill(skb);
    cb_filled = true;
    if (tcp_v6_checksum_bad(skb)) {
      inet_twsk_put(tw);
      tcp_csum_error(net);
      kfree_skb(skb);
      return 0;
    }
    // A SYN that may reuse the pair goes to a listener, if there is one, after the TIME-WAIT
    // socket is retired. tcp6_timewait_ack drops the reference itself; for a reset the drop comes
    // after the reply, which still reads the socket.
    switch (tcp_timewait_state_process(tw, skb, th)) {
    case TCP_TW_SYN: {
      struct sock *lsk = inet6_lookup_listener(net, &tcp_hashinfo, skb, tcp_doff(th) * 4, ip6_saddr(skb),
                                               th->source, ip6_daddr(skb), tcp_swab16(th->dest), dif, sdif);
      if (lsk) {
        inet_twsk_deschedule_put(tw);
        // Saved because the control block is refilled at process, which zeroes tcp_tw_isn; the
        // value is written back after that.
        tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
        sk = lsk;
        refcounted = false;
        goto process;
      }
      tcp6_timewait_ack(sk, skb);
      break;
    }
    case TCP_TW_ACK: tcp6_timewait_ack(sk, skb); break;
    case TCP_TW_RST:
      tcp6_reset_reply(sk, skb);
      inet_twsk_deschedule_put(tw);
      break;
    case TCP_TW_SUCCESS: break;
    }
    kfree_skb(skb);
    return 0;
  }
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) {
    auto *req = (struct request_sock *)sk;
    struct sock *lsk = req->req_listener;
    if (tcp_v6_checksum_bad(skb)) {
      reqsk_put(req);
      tcp_csum_error(net);
      kfree_skb(skb);
      return 0;
    }
    // The listener stopped listening while the handshake was pending. The request is dropped and
    // the lookup repeated, which may find another listener or none.
    if (lsk->common.state != TCP_LISTEN) {
      inet_csk_reqsk_queue_drop_and_put(lsk, req);
      if (cb_filled) tcp6_skb_cb_restore(skb);
      cb_filled = false;
      goto lookup;
    }
    sock_hold(lsk);
    refcounted = true;
    struct sock *nsk = nullptr;
    bool req_stolen = false;
    if (!tcp_filter(lsk, skb)) {
      th = (const struct tcp_header *)skb->data;
      if (!cb_filled) tcp6_skb_cb_fill(skb);
      cb_filled = true;
      nsk = tcp_check_req(lsk, skb, req, false, &req_stolen);
    }
    if (!nsk) {
      reqsk_put(req);
      // The request was taken over by another CPU in the meantime, so the lookup is repeated to
      // find the socket that resulted. A null result without this flag means that the segment is
      // dropped.
      if (req_stolen) {
        if (cb_filled) tcp6_skb_cb_restore(skb);
        cb_filled = false;
        sock_put(lsk);
        goto lookup;
      }
      tcp_drop_segment(lsk, skb);
      sock_put(lsk);
      return 0;
    }
    if (nsk == lsk) {
      reqsk_put(req);
      if (cb_filled) tcp6_skb_cb_restore(skb);
      cb_filled = false;
      sk = lsk;
      goto process;
    }
    if (tcp_child_process(lsk, nsk, skb)) {
      tcp6_reset_reply(nsk, skb);
      tcp_drop_segment(lsk, skb);
    }
    sock_put(lsk);
    return 0;
  }
  if (!sk) {
    // The policy check is made on the IPv6 layout and the reply on TCP's, hence the restore and
    // fill around it. A corrupt segment is counted but not answered, since its ports and numbers
    // may be wrong.
    if (cb_filled) tcp6_skb_cb_restore(skb);
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      kfree_skb(skb);
      return 0;
    }
    tcp6_skb_cb_fill(skb);
    if (tcp_v6_checksum_bad(skb))
      tcp_csum_error(net);
    else
      tcp6_reset_reply(nullptr, skb);
    kfree_skb(skb);
    return 0;
  }
process:
  {
    if (cb_filled) tcp6_skb_cb_restore(skb);
    bool drop = false;
    // A minimum of 0 lets everything pass. With 255, a segment that crossed a router arrives with
    // at most 254 and is dropped.
    if (ip6_hoplimit(skb) < inet6_sk(sk)->min_rx_hops) {
      count_ext(net, TCPEXT_TCPMINTTLDROP);
      drop = true;
    } else if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb) || tcp_filter(sk, skb)) {
      drop = true;
    }
    if (drop) {
      tcp_drop_segment(sk, skb);
      if (refcounted) sock_put(sk);
      return 0;
    }
    th = (const struct tcp_header *)skb->data;
    tcp6_skb_cb_fill(skb);
    if (tw_isn) TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
    skb->dev = nullptr;
    // A listening socket is processed without its lock, so that several SYNs can be handled in
    // parallel.
    if (sk->common.state == TCP_LISTEN) {
      int ret = tcp6_sock_receive(sk, skb);
      if (refcounted) sock_put(sk);
      return ret;
    }
    sk->common.incoming_cpu = 0;
    tcp_segs_in(tcp_sk(sk), skb);
    int ret = 0;
    struct skbuff *to_free = nullptr;
    spin_lock(&sk->owner_lock.slock);
    // While a process owns the socket the segment waits in the backlog until the owner lets go. A
    // refused segment sets drop, which is acted on after the lock is released.
    if (!sock_owned_by_user(sk)) {
      // The buffer the reader left in the cache is freed here, after the segment.
      to_free = sk->rx_skb_cache;
      sk->rx_skb_cache = nullptr;
      ret = tcp6_sock_receive(sk, skb);
    } else {
      drop = tcp_add_backlog(sk, skb);
    }
    spin_unlock(&sk->owner_lock.slock);
    kfree_skb(to_free);
    if (drop) tcp_drop_segment(sk, skb);
    if (refcounted) sock_put(sk);
    return ret ? -1 : 0;
  }
}

} // namespace

// Looks up the socket early, so that its cached route can save a route lookup. Each return is 0:
// without a match no socket is attached, and tcp_v6_rcv_segment makes its own search.
int tcp_ipv6_rx_socket_hint(struct skbuff *skb) {
  if (skb->pkttype != PACKET_HOST) return 0;
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcp_header))) return 0;
  const auto *th = (const struct tcp_header *)skb_transport_header(skb);
  if (tcp_doff(th) < 5) return 0;
  // The interfaces as the receive path takes them.
  bool l3_slave = ip6_cb(skb)->flags & IP6SKB_L3SLAVE;
  int dif = l3_slave ? skb->iif : ip6_cb(skb)->iif;
  int sdif = l3_slave ? ip6_cb(skb)->iif : 0;
  struct sock *sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, ip6_saddr(skb), th->source,
                                               ip6_daddr(skb), tcp_swab16(th->dest), dif, sdif);
  if (!sk) return 0;
  // The reference from the lookup travels with the packet; sock_edemux releases it if the packet
  // is freed before tcp_v6_rcv_segment takes the socket.
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (sk_fullsock(sk)) {
    // The route is lent to the packet without a reference. It must still check against its cookie
    // if marked obsolete, and belong to the interface the packet came in on.
    struct route_dst *dst = READ_ONCE(sk->rx_dst);
    if (dst && dst->obsolete)
      dst = dst->ops && dst->ops->check ? dst->ops->check(dst, inet6_sk(sk)->rx_route_cookie) : nullptr;
    if (dst && inet_sk(sk)->rx_dst_ifindex == skb->iif) skb_dst_set_noref(skb, dst);
  }
  return 0;
}

int tcp_ipv6_receive(struct skbuff *skb) {
  struct net_namespace *net = tcp_receive_checks(skb, tcp_v6_checksum_bad);
  if (!net) return 0;
  // TCP has used one of the checksums the device verified: one fewer is left for what follows.
  if (skb->ip_summed == CHECKSUM_UNNECESSARY && skb->csum_level) skb->csum_level--;
  // A segment from the unspecified address has no sender to answer, and an
  // IPv4-mapped source is no IPv6 peer: neither gets a reset or a SYN-ACK.
  const struct in6_addr *saddr = ip6_saddr(skb);
  if (ipv6_addr_any(saddr) || ipv6_addr_v4mapped(saddr)) {
    ip6_stats_inc(net, nullptr, IP6_MIB_INHDRERRORS);
    kfree_skb(skb);
    return 0;
  }
  return tcp_v6_rcv_segment(net, skb);
}

// ---- ICMPv6 errors ----------------------------------------------------------------------------------

int tcp6_icmp_error(struct skbuff *skb, void *, u8 type, u8 code, int offset, __be32 info) {
  const auto *hdr = (const u8 *)skb->data;
  // skb->data starts at the quoted IPv6 header and offset leads to the quoted TCP header. The
  // fields read here, ports and sequence number, lie in its first eight bytes, so a short
  // quotation is enough for them.
  const auto *th = (const struct tcp_header *)(skb->data + offset);
  struct net_namespace *net = dev_net(skb->dev);
  const auto *qsrc = (const struct in6_addr *)(hdr + 8), *qdst = (const struct in6_addr *)(hdr + 24);
  // The quoted segment was ours: its destination is the peer.
  // The error's own device; through an L3 master the slave is the secondary interface.
  int sdif = (ip6_cb(skb)->flags & IP6SKB_L3SLAVE) ? ip6_cb(skb)->iif : 0;
  struct sock *sk = __inet6_lookup_established(net, &tcp_hashinfo, qdst, th->dest, qsrc, tcp_swab16(th->source),
                                               skb->dev->ifindex, sdif);
  if (!sk) {
    struct inet6_device *idev = __in6_dev_get(skb->dev);
    if (idev && idev->stats.icmpv6) idev->stats.icmpv6[ICMP6_IN_ERRORS]++;
    if (ipv6_net(net)->mib.icmpv6) ipv6_net(net)->mib.icmpv6[ICMP6_IN_ERRORS]++;
    return -ENOENT;
  }
  if (sk->common.state == TCP_TIME_WAIT) {
    inet_twsk_put((struct tcp_timewait_sock *)sk);
    return 0;
  }
  u32 seq = tcp_swab32(th->seq);
  int err = 0;
  bool fatal = icmpv6_err_convert(type, code, &err) != 0;
  if (sk->common.state == TCP_NEW_SYN_RECV) {
    tcp_req_err(sk, seq, fatal);
    return 0;
  }
  struct tcp_sock *tp = tcp_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct inet_net_defaults *d = inet_net_defaults(net);
  spin_lock(&sk->owner_lock.slock);
  bool owned = sock_owned_by_user(sk);
  if (owned && type != 2) d->mib.ext[TCPEXT_LOCKDROPPEDICMPS]++;
  if (sk->common.state == TCP_CLOSE) goto out;
  if (skb_network_header(skb)[7] < np->min_rx_hops) {
    d->mib.ext[TCPEXT_TCPMINTTLDROP]++;
    goto out;
  }
  {
    struct request_sock *fastopen = tp->fastopen_rsk;
    u32 base = fastopen ? fastopen->iss : tp->snd_una;
    // The quoted sequence must lie from snd_una to snd_nxt: with 5000 and 8000, 6000 is accepted
    // while 4999 and 8001 are refused. This keeps stale errors off the connection. With a Fast
    // Open request the range begins at its iss.
    if (sk->common.state != TCP_LISTEN && !(!before(seq, base) && !after(seq, tp->snd_nxt))) {
      d->mib.ext[TCPEXT_OUTOFWINDOWICMPS]++;
      goto out;
    }
    if (type == 137) {
      if (!owned) {
        struct route_dst *dst = __sk_dst_check(sk, np->route_cookie);
        if (dst && dst->ops->redirect) dst->ops->redirect(dst, sk, skb);
      }
      goto out;
    }
    if (type == 2) {
      u32 mtu = tcp_swab32(info);
      // Values under 1280, the least MTU an IPv6 link may have, are ignored, as are reports to a
      // listener or to a socket in one of the two modes named here.
      if (sk->common.state == TCP_LISTEN || np->pmtu_mode == PMTU6_INTERFACE || np->pmtu_mode == PMTU6_OMIT ||
          mtu < 1280)
        goto out;
      // Written before either branch, since the deferred handler reads it later. On an owned
      // socket the reference is taken just when the flag was not yet set, so repeated reports do
      // not pile up references.
      WRITE_ONCE(tp->mtu_info, mtu);
      if (!owned)
        tcp6_apply_reduced_mtu(sk);
      else if (!(__atomic_fetch_or(&tp->tsq_flags, MTU_REDUCED_DEFERRED, __ATOMIC_ACQ_REL) & MTU_REDUCED_DEFERRED))
        sock_hold(sk);
      goto out;
    }
    // An error during the handshake ends the attempt: it is reported and the socket closed. If a
    // process owns the socket, the error is noted in soft_error instead and the state is left
    // alone.
    if (sk->common.state == TCP_SYN_SENT_STATE || sk->common.state == TCP_SYN_RECV_STATE) {
      if (fastopen && !fastopen->req_child) goto out;
      if (np->report_errors) dgram_queue_icmp_error(sk, skb, err, th->dest, tcp_swab32(info), (u8 *)th);
      if (!owned) {
        WRITE_ONCE(sk->pending_error, err);
        sk->error_report(sk);
        tcp_done(sk);
      } else {
        WRITE_ONCE(sk->soft_error, err);
      }
      goto out;
    }
    // A lost route makes the back-off step back (RFC 6069).
    if (type == 1 && code == 0 && !fastopen && sk->common.state != TCP_LISTEN) tcp_ld_RTO_revert(sk, seq);
    // Past the handshake the connection survives the error. It is reported at once to an unowned
    // socket that asked for reports, and otherwise kept in soft_error.
    if (!owned && np->report_errors) {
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
