// SYN cookies for IPv4: a listener whose SYN queue is full answers SYNs
// without keeping a request; the SYN-ACK's sequence number encodes a keyed
// hash of the connection, a minute counter and the MSS class, and its
// timestamp the peer's options.  A final ACK with a valid cookie rebuilds
// the request and makes the connection.
#include "net/tcp.h"
#include "tcp_input_internal.h"
#include "net/dst.h"
#include "net/l3mdev.h"
#include "af_inet_internal.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/math64.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/siphash.h"
#include "nolvo/timekeeping.h"
#include "net/sock_reuseport.h"

namespace {

siphash_key_t syncookie_secret[2];

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u32 TS_OPT_WSCALE_MASK = 0xf, TS_OPT_SACK = 1u << 4, TS_OPT_ECN = 1u << 5, TSBITS = 6;
constexpr u16 msstab[] = {536, 1300, 1440, 1460};
constexpr u32 RTAX_FEATURE_ECN = 0x1;

void fill_secret(void *p, size_t n) { get_random_bytes(p, n); }

const siphash_key_t *cookie_key(int c) {
  DO_ONCE(fill_secret, syncookie_secret, sizeof(syncookie_secret));
  return &syncookie_secret[c];
}

u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c) {
  u32 words[4] = {saddr, daddr, (u32)sport << 16 | dport, count};
  return (u32)__siphash_unaligned(words, sizeof(words), cookie_key(c));
}

u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 data) {
  u32 count = tcp_cookie_time();
  return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
         ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

// The data encoded in a cookie, or ~0 when it is too old.
u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq) {
  u32 count = tcp_cookie_time();
  cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
  u32 diff = (count - (cookie >> COOKIEBITS)) & (0xFFFFFFFFu >> COOKIEBITS);
  if (diff >= MAX_SYNCOOKIE_AGE) return ~0u;
  return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

} // namespace

// Whether a SYN-queue overflow was recorded in the last two minutes.
bool tcp_synq_recent_overflow(const struct sock *sk) {
  u32 last;
  if (struct sock_reuseport_group *g = READ_ONCE(sk->reuseport_group))
    last = READ_ONCE(g->synq_overflow_ts);
  else
    last = (u32)READ_ONCE(tcp_sk(sk)->rx_opt.ts_recent_stamp);
  u32 now = (u32)jiffies;
  return (s32)(now - (last - 100)) >= 0 && (s32)(now - (last + 12000)) <= 0;
}

struct sock *tcp_get_cookie_sock(struct sock *sk, struct skbuff *skb, struct request_sock *req,
                                 struct route_dst *dst, u32 tsoff) {
  bool own_req;
  struct sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, dst, nullptr, &own_req);
  if (child) {
    refcount_set(&req->common.refcnt, 1);
    tcp_sk(child)->ts_offset = tsoff;
    if (inet_csk_reqsk_queue_add(sk, req, child)) return child;
    // The listener closed meanwhile: the child went with it, and so does the request.
    spin_unlock(&child->owner_lock.slock);
    sock_put(child);
  } else {
    refcount_set(&req->common.refcnt, 1);
  }
  reqsk_put(req);
  return nullptr;
}

u32 tcp_cookie_time(void) { return (u32)div_u64(get_jiffies_64(), 6000); }

void tcp_synq_overflow(const struct sock *sk) {
  u32 now = (u32)jiffies;
  if (struct sock_reuseport_group *g = READ_ONCE(sk->reuseport_group)) {
    u32 last = READ_ONCE(g->synq_overflow_ts);
    if (now - last > 100) WRITE_ONCE(g->synq_overflow_ts, now);
    return;
  }
  s32 *stamp = &tcp_sk(sk)->rx_opt.ts_recent_stamp;
  u32 last = (u32)READ_ONCE(*stamp);
  if (now - last > 100) WRITE_ONCE(*stamp, (s32)now);
}

u32 __cookie_v4_init_sequence(const struct ipv4_header *iph, const struct tcp_header *th, u16 *mssp) {
  int mssind;
  const u16 mss = *mssp;
  for (mssind = (int)(sizeof(msstab) / sizeof(msstab[0])) - 1; mssind; mssind--)
    if (mss >= msstab[mssind]) break;
  *mssp = msstab[mssind];
  return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, tcp_swab32(th->seq), (u32)mssind);
}

u32 cookie_v4_init_sequence(const struct skbuff *skb, u16 *mssp) {
  return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct ipv4_header *iph, const struct tcp_header *th, u32 cookie) {
  u32 seq = tcp_swab32(th->seq) - 1;
  u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);
  return mssind < sizeof(msstab) / sizeof(msstab[0]) ? msstab[mssind] : 0;
}

u64 cookie_init_timestamp(const struct request_sock *req, u64 now_ns) {
  u32 ts_now = (u32)div_u64(now_ns, 1000000);
  u32 options = req->req_wscale_ok ? req->req_snd_wscale : TS_OPT_WSCALE_MASK;
  if (req->req_sack_ok) options |= TS_OPT_SACK;
  if (req->req_ecn_ok) options |= TS_OPT_ECN;
  u32 ts = (ts_now & ~((1u << TSBITS) - 1)) | options;
  // Our timestamp never runs ahead of the clock.
  if (ts > ts_now) ts = (((ts >> TSBITS) - 1) << TSBITS) | options;
  return (u64)ts * 1000000;
}

bool cookie_timestamp_decode(const struct net_namespace *net, struct tcp_options_received *opt) {
  u32 options = opt->rcv_tsecr;
  struct tcp_net_settings *tn = tcp_net((struct net_namespace *)net);
  if (!opt->saw_tstamp) {
    opt->tstamp_ok = opt->sack_ok = opt->wscale_ok = 0;
    opt->snd_wscale = 0;
    return true;
  }
  if (!READ_ONCE(tn->tcp_timestamps)) return false;
  opt->sack_ok = (options & TS_OPT_SACK) ? 1 : 0;
  if (opt->sack_ok && !READ_ONCE(tn->tcp_sack)) return false;
  if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_WSCALE_MASK) return true;  // no window scaling
  opt->wscale_ok = 1;
  opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
  return READ_ONCE(tn->tcp_window_scaling) != 0;
}

bool cookie_ecn_ok(const struct tcp_options_received *opt, const struct net_namespace *net,
                   const struct route_dst *dst) {
  if (!(opt->rcv_tsecr & TS_OPT_ECN)) return false;
  if (READ_ONCE(tcp_net((struct net_namespace *)net)->tcp_ecn)) return true;
  return dst && (dst_metrics_ptr(dst)[RTAX_FEATURES - 1] & RTAX_FEATURE_ECN);
}

struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_kind *ops, struct sock *sk,
                                            struct skbuff *skb) {
  struct request_sock *req = inet_reqsk_alloc(ops, sk, true);
  if (!req) return nullptr;
  req->req_syn_tos = TCP_SKB_CB(skb)->ip_dsfield;
  req->syncookie = 1;
  return req;
}

void cookie_req_fill(struct request_sock *req, const struct sock *sk, const struct skbuff *skb,
                     const struct tcp_header *th, const struct tcp_options_received *opt, u32 cookie, int mss) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  req->irs = tcp_swab32(th->seq) - 1;
  req->iss = cookie;
  req->req_ts_offset = 0;
  req->req_txhash = get_random_u32() | 1;
  req->req_mss = (u16)mss;
  req->req_rcv_nxt = req->irs + 1;
  req->common.local_port = tcp_swab16(th->dest);
  req->common.dest_port = th->source;
  req->req_mark = sk->mark ? sk->mark : (tn->tcp_fwmark_accept ? skb->mark : 0);
  req->req_snd_wscale = opt->snd_wscale;
  req->req_sack_ok = opt->sack_ok ? 1 : 0;
  req->req_wscale_ok = opt->wscale_ok;
  req->req_tstamp_ok = opt->saw_tstamp;
  req->req_ts_recent = opt->saw_tstamp ? opt->rcv_tsval : 0;
  req->synack_sent_time = 0;
  req->fastopen_listener = 0;
  req->num_retrans = 0;
}

struct sock *cookie_v4_check(struct sock *sk, struct skbuff *skb) {
  struct net_namespace *net = sock_net(sk);
  struct tcp_net_settings *tn = tcp_net(net);
  const struct ipv4_header *iph = ip_hdr(skb);
  const struct tcp_header *th = tcp_hdr(skb);
  const u8 flags = th->flags;
  if (!READ_ONCE(tn->tcp_syncookies) || !(flags & TCPHDR_ACK) || (flags & TCPHDR_RST)) return sk;
  if (!tcp_synq_recent_overflow(sk)) return sk;
  u32 cookie = tcp_swab32(th->ack_seq) - 1;
  int mss = __cookie_v4_check(iph, th, cookie);
  if (mss == 0) {
    tcp_count_ext(sk, TCPEXT_SYNCOOKIESFAILED);
    return sk;
  }
  tcp_count_ext(sk, TCPEXT_SYNCOOKIESRECV);

  struct tcp_options_received opt = {};
  tcp_parse_options(net, skb, &opt, 0, nullptr);
  u32 tsoff = 0;
  if (opt.saw_tstamp && opt.rcv_tsecr) {
    tsoff = secure_tcp_timestamp_offset(net, iph->daddr, iph->saddr);
    opt.rcv_tsecr -= tsoff;
  }
  if (!cookie_timestamp_decode(net, &opt)) return sk;

  // From here a failure drops the segment.
  // The IPv4 request kind, also under an IPv6 listener.
  struct request_sock *req = cookie_tcp_reqsk_alloc(tcp_prot.rsk_prot, sk, skb);
  if (!req) return nullptr;
  req->req_af_ops = &tcp_request_ipv4_ops;
  cookie_req_fill(req, sk, skb, th, &opt, cookie, mss);
  tcp_v4_req_set_addrs(req, iph);
  req->req_opt = tcp_v4_save_syn_options(net, skb);
  req->ir_iif = sk->common.bound_ifindex;
  if (!req->ir_iif && tcp_net(net)->tcp_l3mdev_accept) {
    // An unbound listener that accepts L3 masters' segments: the master of the input interface.
    rcu_read_lock();
    req->ir_iif = l3mdev_master_ifindex_by_index(net, skb->iif);
    rcu_read_unlock();
  }
  req->common.bound_ifindex = req->ir_iif;

  struct ipv4_flow_key fl;
  struct route_dst *dst = inet_csk_route_req(sk, &fl, req);
  if (!dst) {
    refcount_set(&req->common.refcnt, 1);
    reqsk_put(req);
    return nullptr;
  }
  // The window the SYN-ACK offered, chosen again from the same inputs.
  tcp_openreq_init_rwin(req, sk, dst);
  req->req_ecn_ok = cookie_ecn_ok(&opt, net, dst);
  struct sock *child = tcp_get_cookie_sock(sk, skb, req, dst, tsoff);
  if (child) inet_cork_flow_save(child, &fl);
  return child;
}

u16 tcp_get_syncookie_mss(const struct request_sock_kind *ops, const struct tcp_req_family_ops *af_ops,
                          struct sock *sk, const struct tcp_header *th) {
  struct tcp_net_settings *tn = tcp_net(sock_net(sk));
  if (tn->tcp_syncookies != 2 && inet_csk(sk)->accept_queue.qlen < (int)READ_ONCE(sk->max_ack_backlog)) return 0;
  if (!tcp_syn_flood_warn(sk, ops->slab_name ? ops->slab_name : "request_sock_TCP")) return 0;
  if (READ_ONCE(sk->ack_backlog) > READ_ONCE(sk->max_ack_backlog)) {
    tcp_count_ext(sk, TCPEXT_LISTENOVERFLOWS);
    return 0;
  }
  u16 mss = 0, user_mss = tcp_sk(sk)->rx_opt.user_mss;
  const u8 *p = (const u8 *)(th + 1);
  int length = (int)tcp_doff(th) * 4 - 20;
  while (length > 0) {
    u8 kind = *p++;
    if (kind == 0) break;
    if (kind == 1) {
      length--;
      continue;
    }
    if (length < 2) break;
    u8 size = *p++;
    if (size < 2 || size > length) break;
    if (kind == 2 && size == 4) {
      u16 v = (u16)(p[0] << 8 | p[1]);
      if (v) mss = user_mss && user_mss < v ? user_mss : v;
    }
    p += size - 2;
    length -= size;
  }
  return mss ? mss : af_ops->mss_clamp;
}

u16 tcp_v4_get_syncookie(struct sock *sk, const struct ipv4_header *iph, const struct tcp_header *th, u32 *cookie) {
  u16 mss = tcp_get_syncookie_mss(tcp_prot.rsk_prot, &tcp_request_ipv4_ops, sk, th);
  if (mss) {
    *cookie = __cookie_v4_init_sequence(iph, th, &mss);
    tcp_synq_overflow(sk);
  }
  return mss;
}
