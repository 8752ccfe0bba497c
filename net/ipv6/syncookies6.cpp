// IPv6 SYN cookies: the initial sequence of a SYN-ACK sent without keeping
// state encodes a keyed hash of the connection's addresses and ports, a
// minute counter and an MSS class; the final ACK is checked against it and
// the connection built as if its request had been queued.
#include "tcp_ipv6_internal.h"
#include "../ipv4/af_inet_internal.h"
#include "net/l3mdev.h"
#include "net/dst.h"
#include "net/ip6_dst.h"
#include "net/secure_seq.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/siphash.h"
#include "nolvo/string.h"

namespace {

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u16 msstab6[] = {1220, 1420, 1440, 8940};
constexpr int METRIC_WINDOW = 3, METRIC_INITRWND = 14;  // route metric numbers

// Two SipHash keys, filled once on first use; kept only in memory.
siphash_key_t syncookie6_secret[2];

void fill_secret(void *p, size_t n) { get_random_bytes(p, n); }

u32 cookie6_hash(const u8 *saddr, const u8 *daddr, __be16 sport, __be16 dport, u32 count, int c) {
  DO_ONCE(fill_secret, syncookie6_secret, sizeof(syncookie6_secret));
  struct {
    u8 saddr[16];
    u8 daddr[16];
    u32 count;
    __be16 sport;
    __be16 dport;
  } __attribute__((packed)) block;
  static_assert(sizeof(block) == 40, "the hash input block");
  memcpy(block.saddr, saddr, 16);
  memcpy(block.daddr, daddr, 16);
  block.count = count;
  block.sport = sport;
  block.dport = dport;
  return (u32)__siphash_unaligned(&block, sizeof(block), &syncookie6_secret[c]);
}

u32 secure_tcp6_syn_cookie(const u8 *saddr, const u8 *daddr, __be16 sport, __be16 dport, u32 sseq, u32 data) {
  u32 count = tcp_cookie_time();
  return cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
         ((cookie6_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The data a cookie carries, or ~0 when it is too old.
u32 check_tcp6_syn_cookie(u32 cookie, const u8 *saddr, const u8 *daddr, __be16 sport, __be16 dport, u32 sseq) {
  u32 count = tcp_cookie_time();
  cookie -= cookie6_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
  u32 diff = (count - (cookie >> COOKIEBITS)) & (0xFFFFFFFFu >> COOKIEBITS);
  if (diff >= MAX_SYNCOOKIE_AGE) return ~0u;
  return (cookie - cookie6_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

// The receive window, its clamp and scale of a connection made from a
// cookie, chosen for the MSS the cookie carried.
void cookie6_init_rwin(struct request_sock *req, const struct sock *sk, const struct route_dst *dst) {
  const struct tcp_sock *tp = tcp_sk(sk);
  int s = tcp_net(sock_net((struct sock *)sk))->tcp_adv_win_scale;
  int buf = READ_ONCE(sk->recv_buf);
  int full_space = s > 0 ? buf - (buf >> s) : buf >> -s;
  const u32 *metrics = dst_metrics_ptr(dst);
  u32 clamp = tp->rcv_wnd_clamp ? tp->rcv_wnd_clamp : metrics[METRIC_WINDOW - 1];
  if ((sk->user_locks & SOCK_RCVBUF_LOCK) && (!clamp || clamp > (u32)full_space)) clamp = (u32)full_space;
  u32 rcv_wnd = 0;
  u8 wscale = 0;
  tcp_select_initial_window(sk, full_space, req->req_mss, &rcv_wnd, &clamp, req->req_wscale_ok, &wscale,
                            metrics[METRIC_INITRWND - 1]);
  req->req_rcv_wnd = rcv_wnd;
  req->req_window_clamp = clamp;
  req->req_rcv_wscale = wscale;
}

void count_ext(const struct sock *sk, unsigned int field) {
  inet_net_defaults(sock_net((struct sock *)sk))->mib.ext[field]++;
}

} // namespace

// nh: the IPv6 header (source at 8, destination at 24).
u32 __cookie_v6_init_sequence(const u8 *nh, const struct tcp_header *th, u16 *mssp) {
  u32 idx = 0;
  for (u32 i = 3; i > 0; i--) {
    if (*mssp >= msstab6[i]) {
      idx = i;
      break;
    }
  }
  *mssp = msstab6[idx];
  return secure_tcp6_syn_cookie(nh + 8, nh + 24, th->source, th->dest, tcp_swab32(th->seq), idx);
}

int __cookie_v6_check(const u8 *nh, const struct tcp_header *th, u32 cookie) {
  u32 seq = tcp_swab32(th->seq) - 1;
  u32 idx = check_tcp6_syn_cookie(cookie, nh + 8, nh + 24, th->source, th->dest, seq);
  return idx < 4 ? msstab6[idx] : 0;
}

u16 tcp6_bpf_syncookie(struct sock *sk, const u8 *nh, const struct tcp_header *th, u32 *cookie) {
  u16 mss = tcp_get_syncookie_mss(&tcp6_request_kind_ops, &tcp6_req_family_ops, sk, th);
  if (mss) {
    *cookie = __cookie_v6_init_sequence(nh, th, &mss);
    tcp_synq_overflow(sk);
  }
  return mss;
}

u32 syncookie6_packet_isn(const struct skbuff *skb, u16 *mssp) {
  return __cookie_v6_init_sequence(skb_network_header(skb), tcp_hdr(skb), mssp);
}

struct sock *syncookie6_complete(struct sock *sk, struct skbuff *skb) {
  struct net_namespace *net = sock_net(sk);
  struct tcp_net_settings *tn = tcp_net(net);
  const struct tcp_header *th = tcp_hdr(skb);
  const u8 *nh = skb_network_header(skb);
  if (!READ_ONCE(tn->tcp_syncookies) || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST)) return sk;
  if (!tcp_synq_recent_overflow(sk)) return sk;
  u32 cookie = tcp_swab32(th->ack_seq) - 1;
  int mss = __cookie_v6_check(nh, th, cookie);
  if (!mss) {
    count_ext(sk, TCPEXT_SYNCOOKIESFAILED);
    return sk;
  }
  count_ext(sk, TCPEXT_SYNCOOKIESRECV);
  struct tcp_options_received opt = {};
  tcp_parse_options(net, skb, &opt, 0, nullptr);
  u32 tsoff = 0;
  if (opt.saw_tstamp && opt.rcv_tsecr) {
    tsoff = secure_tcpv6_ts_off(net, nh + 24, nh + 8);
    opt.rcv_tsecr -= tsoff;
  }
  if (!cookie_timestamp_decode(net, &opt)) return sk;

  // From here a failure drops the segment.
  struct request_sock *req = cookie_tcp_reqsk_alloc(&tcp6_request_kind_ops, sk, skb);
  if (!req) return nullptr;
  req->req_af_ops = &tcp6_req_family_ops;
  cookie_req_fill(req, sk, skb, th, &opt, cookie, mss);
  memcpy(req->common.v6_dest_addr, nh + 8, 16);
  memcpy(req->common.v6_bound_addr, nh + 24, 16);
  req->ir_iif = sk->common.bound_ifindex;
  if (!req->ir_iif && tcp_net(sock_net(sk))->tcp_l3mdev_accept) {
    // An unbound listener that accepts L3 masters' packets: the master of the input interface.
    rcu_read_lock();
    req->ir_iif = l3mdev_master_ifindex_by_index(sock_net(sk), skb->iif);
    rcu_read_unlock();
  }
  if (!sk->common.bound_ifindex && (ipv6_addr_type((const struct in6_addr *)(nh + 8)) & IPV6_ADDR_LINKLOCAL))
    req->ir_iif = skb->iif;
  // A connection to our link-local address stays on that address's link.
  else if (!sk->common.bound_ifindex && (ipv6_addr_type((const struct in6_addr *)(nh + 24)) & IPV6_ADDR_LINKLOCAL))
    req->ir_iif = ((const struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6)->iif;
  req->common.bound_ifindex = req->ir_iif;
  // The packet is kept for the child when the listener wants its IPv6
  // options or asked for packet-information or hop-limit data.
  const struct ipv6_sock_info *np = inet6_sk(sk);
  if (ipv6_opt_accepted(sk, skb, (const struct ipv6_skb_cb *)TCP_SKB_CB(skb)->header.h6) ||
      (np->rx_opts_wanted & (rx_pktinfo | rx_pktinfo_old | rx_hoplimit | rx_hoplimit_old)))
    req->req_pktopts = skb_get(skb);

  struct flowi6 fl6;
  struct route_dst *dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP_NUM);
  if (!dst) {
    refcount_set(&req->common.refcnt, 1);
    reqsk_put(req);
    return nullptr;
  }
  cookie6_init_rwin(req, sk, dst);
  req->req_ecn_ok = cookie_ecn_ok(&opt, net, dst);
  return tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
}
