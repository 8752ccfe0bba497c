// ICMP for IPv4: received messages dispatched by a per-type table (echo and
// timestamp requests answered, errors handed to raw sockets and to the
// protocol they quote), and the sending of errors for the rest of the
// stack, with the rule of never answering an error with an error, the
// choice of the source address and two rate limits (a global bucket and one
// per destination). Replies and errors leave through a per-namespace raw
// control socket.
#include "net/icmp.h"
#include "net/l3mdev.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/net_ratelimit.h"
#include "net/nf_conntrack.h"
#include "net/ping.h"
#include "net/raw.h"
#include "net/skb_ext.h"
#include "net/sock.h"
#include "net/xfrm.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "inetpeer.h"
#include "route_internal.h"

const struct icmp_err_entry icmp_err_convert[16] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0},   {EOPNOTSUPP, 0},
    {ENETUNREACH, 1},  {EHOSTDOWN, 1},    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};
static_assert(ENETUNREACH == 101 && EHOSTUNREACH == 113 && ENOPROTOOPT == 92 && ECONNREFUSED == 111 &&
              EMSGSIZE == 90 && EOPNOTSUPP == 95 && EHOSTDOWN == 112 && ENONET == 64);

int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;
struct icmp_bucket icmp_global_bucket;

namespace {

constexpr __be32 ICMP_DUMMY_SOURCE = ipv4_addr(192, 0, 0, 8);
constexpr unsigned int ICMP_MIB_TIMEEXCDS = 4;

struct icmp_net {
  struct icmp_net_settings s;
  struct sock *ctl;
};
unsigned int icmp_net_id;

inline struct icmp_net *icmp_net_of(struct net_namespace *net) {
  return (struct icmp_net *)net_generic(net, icmp_net_id);
}
inline void icmp_inc(struct net_namespace *net, unsigned int field) { inet_net_defaults(net)->mib.icmp[field]++; }
inline void icmpmsg_inc(struct net_namespace *net, unsigned int slot) {
  inet_net_defaults(net)->mib.icmpmsg[slot]++;
}

// What a reply or an error sends: its header, where the quoted bytes start
// in the packet, how many follow, and the reply options.
struct icmp_message {
  struct skbuff *skb;
  int offset;
  int data_len;
  int head_len;
  union {
    struct icmp_header icmph;
    u8 bytes[20];  // a timestamp reply's header with its three stamps
  } data;
  u8 replyopts[sizeof(struct ip_option_info) + 40];
  struct ip_option_info *opts() { return (struct ip_option_info *)replyopts; }
};

// The bytes of the packet at p..p+len inside its linear head.
bool in_head(const struct skbuff *skb, const void *p, unsigned int len) {
  const u8 *b = (const u8 *)p;
  return b >= skb->head && b + len <= skb->tail;
}

int icmp_copy_bits(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *m = (struct icmp_message *)from;
  __wsum csum = skb_copy_and_csum_bits(m->skb, m->offset + offset, (u8 *)to, len);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

// Appends the message on the control socket, sums the header with the
// queued data and pushes the packet out.
void icmp_send_reply_packet(struct sock *sk, struct icmp_message *m, struct ipv4_flow_key *fl,
                            struct ip_send_cookie *ipc, struct ipv4_route **rt) {
  if (ip_append_to_socket(sk, fl, icmp_copy_bits, m, m->data_len + m->head_len, m->head_len, ipc, rt,
                          MSG_DONTWAIT) < 0) {
    icmp_inc(sock_net(sk), ICMP_MIB_OUTERRORS);
    ip_flush_pending(sk);
    return;
  }
  struct skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb) return;
  __wsum csum = 0;
  for (struct skbuff *it = skb; it != (struct skbuff *)&sk->write_queue; it = it->next) csum = csum_add(csum, it->csum);
  struct icmp_header *icmph = icmp_hdr(skb);
  memcpy(icmph, &m->data, (size_t)m->head_len);
  icmph->checksum = 0;
  csum = csum_add(csum, csum_partial(icmph, m->head_len, 0));
  icmph->checksum = csum_fold(csum);
  skb->ip_summed = CHECKSUM_NONE;
  ip_push_pending(sk, fl);
}

// The per-destination limit: exempt types and loopback output pass; others
// take a token from the destination's peer.
bool icmp_destination_allow(struct net_namespace *net, struct ipv4_route *rt, const struct ipv4_flow_key *fl,
                            int type, int code) {
  if (icmp_type_exempt(net, type, code)) return true;
  if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK)) return true;
  struct inet_peer_base *base = inet_peer_base_of(net);
  if (!base) return true;
  struct inet_peer_key key = {{fl->destination, (u32)l3mdev_master_ifindex_rcu(rt->dst.dev), 0, 0}, 2};
  struct inet_peer *peer = inet_getpeer(base, &key, 1);
  if (!peer) return true;
  bool ok = inet_peer_xrlim_allow(peer, icmp_settings(net)->ratelimit);
  inet_putpeer(peer);
  return ok;
}

u32 root_uid_of(struct net_namespace *net) { return make_kuid(net->user_ns, 0); }

// The flow of a decoded IPsec flow, as route lookups take it.
void ipv4_flow_of(const struct xfrm_flow *xf, struct ipv4_flow_key *fl) {
  *fl = {};
  fl->destination = xf->daddr.a4;
  fl->source = xf->saddr.a4;
  fl->protocol = xf->proto;
  fl->tos = xf->tos;
  fl->out_ifindex = xf->oif;
  fl->mark = xf->mark;
  fl->uid = xf->uid;
  fl->dest_port = xf->dport;
  fl->source_port = xf->sport;
  if (xf->proto == 1) {
    fl->source_port = __builtin_bswap16(xf->icmp_type);
    fl->dest_port = __builtin_bswap16(xf->icmp_code);
  }
}

// The route of an error: the plain route unless IPsec sends the error on a
// bundle, either the one of the error's own flow or, failing that, the one
// the offending packet's flow takes back to its sender.  -EPERM when a
// policy forbids the error.
struct ipv4_route *icmp_route_reply(struct net_namespace *net, struct ipv4_flow_key *fl, struct skbuff *skb_in,
                                    u8 tos) {
  struct ipv4_route *rt = ip_route_output_key_hash(net, fl, skb_in);
  if (IS_ERR(rt)) return rt;
  struct ipv4_route *first = rt;
  struct xfrm_flow xf;
  xfrm_flow_from_ipv4(fl, &xf);
  struct route_dst *dst = xfrm_lookup(net, &rt->dst, &xf, nullptr, 0);
  if (!IS_ERR(dst)) {
    if (dst != &first->dst) return (struct ipv4_route *)dst;
  } else if (PTR_ERR(dst) == -EPERM) {
    rt = nullptr;  // the lookup released it
  } else {
    return (struct ipv4_route *)dst;
  }
  int err;
  struct xfrm_flow rev;
  struct ipv4_flow_key fl_dec;
  struct ipv4_route *rt2 = nullptr;
  err = __xfrm_decode_session(skb_in, &rev, XFRM_AF_INET, true);
  if (err) goto relookup_failed;
  ipv4_flow_of(&rev, &fl_dec);
  if (inet_addr_type_dev_table(net, skb_in->dev ? skb_in->dev : first->dst.dev, fl_dec.source) == RTN_LOCAL_TYPE) {
    rt2 = ip_route_output_key_hash(net, &fl_dec, nullptr);
    if (IS_ERR(rt2)) {
      err = (int)PTR_ERR(rt2);
      goto relookup_failed;
    }
  } else {
    // Routed back as if it came in again from the offending packet's
    // destination, through the device that reaches that address.
    struct ipv4_flow_key fl2 = {};
    fl2.destination = fl_dec.source;
    struct ipv4_route *via = ip_route_output_key_hash(net, &fl2, nullptr);
    if (IS_ERR(via)) {
      err = (int)PTR_ERR(via);
      goto relookup_failed;
    }
    unsigned long orefdst = skb_in->dst_ref;
    skb_in->dst_ref = 0;
    err = ip_route_input_noref(skb_in, fl_dec.destination, fl_dec.source, (u8)(tos & 0x1e), via->dst.dev);
    ip_rt_put(via);
    if (!err) {
      struct route_dst *in = skb_dst(skb_in);
      if ((skb_in->dst_ref & SKB_DST_NOREF) && !dst_hold_safe(in)) err = -EINVAL;
      else rt2 = (struct ipv4_route *)in;
    }
    skb_in->dst_ref = orefdst;
    if (err) goto relookup_failed;
  }
  xfrm_flow_from_ipv4(&fl_dec, &rev);
  dst = xfrm_lookup(net, &rt2->dst, &rev, nullptr, XFRM_LOOKUP_ICMP);
  if (!IS_ERR(dst)) {
    if (rt) ip_rt_put(rt);
    *fl = fl_dec;
    return (struct ipv4_route *)dst;
  }
  if (PTR_ERR(dst) == -EPERM) {
    if (rt) ip_rt_put(rt);
    return (struct ipv4_route *)dst;
  }
  err = (int)PTR_ERR(dst);
relookup_failed:
  if (rt) return rt;
  return (struct ipv4_route *)ERR_PTR(err);
}

bool icmp_allowed_by_bucket(const struct skbuff *skb, struct net_namespace *net, int type, int code) {
  if (skb->dev && (skb->dev->flags & IFF_LOOPBACK)) return true;
  if (icmp_type_exempt(net, type, code)) return true;
  return icmp_global_allow();
}

u32 packet_mark(struct net_namespace *net, const struct skbuff *skb) {
  return icmp_settings(net)->fwmark_reflect ? skb->mark : 0;
}

} // namespace

struct icmp_net_settings *icmp_settings(struct net_namespace *net) { return &icmp_net_of(net)->s; }
struct sock *icmp_control_sock(struct net_namespace *net) { return icmp_net_of(net)->ctl; }
unsigned long icmp_type_count(struct net_namespace *net, unsigned int slot) {
  return inet_net_defaults(net)->mib.icmpmsg[slot];
}

bool icmp_global_allow(void) {
  u32 now = (u32)jiffies;
  u32 credit = READ_ONCE(icmp_global_bucket.credit);
  // An empty bucket refilled less than 1/50 s ago refuses without a write.
  if (!credit && now - icmp_global_bucket.stamp < 2) return false;
  u32 delta = now - icmp_global_bucket.stamp;
  if (delta > 100) delta = 100;
  u32 incr = 0;
  if (delta >= 2) {
    incr = (u32)sysctl_icmp_msgs_per_sec * delta / 100;
    if (incr) icmp_global_bucket.stamp = now;
  }
  credit += incr;
  if (credit > (u32)sysctl_icmp_msgs_burst) credit = (u32)sysctl_icmp_msgs_burst;
  bool rc = false;
  if (credit) {
    u32 r = (u32)(((u64)prandom_u32() * 3) >> 32);
    credit = credit > r ? credit - r : 0;
    rc = true;
  }
  WRITE_ONCE(icmp_global_bucket.credit, credit);
  return rc;
}

bool icmp_type_exempt(struct net_namespace *net, int type, int code) {
  if (type > NR_ICMP_TYPES) return true;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return true;
  return !((icmp_settings(net)->ratemask >> type) & 1);
}

void icmp_count_sent(struct net_namespace *net, int type) {
  icmpmsg_inc(net, 256 + (unsigned int)(type & 0xff));
  icmp_inc(net, ICMP_MIB_OUTMSGS);
}

void __icmp_send(struct skbuff *skb_in, int type, int code, __be32 info, const struct ip_option_info *opt) {
  struct ipv4_route *rt = skb_rtable(skb_in);
  if (!rt) return;
  struct net_device *dev = rt->dst.dev ? rt->dst.dev : skb_in->dev;
  if (!dev) return;
  struct net_namespace *net = dev_net(dev);
  struct ipv4_header *iph = ip_hdr(skb_in);
  if (!in_head(skb_in, iph, sizeof(*iph))) return;
  if (skb_in->pkttype != PACKET_HOST) return;
  if (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
  if (iph->frag_off & __builtin_bswap16(IP_OFFSET)) return;
  if (icmp_is_err(type) && iph->protocol == 1) {
    // No error about an error, nor about a message of unknown type.
    u8 inner;
    if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + ip_ihl(iph) * 4, &inner, 1)) return;
    if (inner > NR_ICMP_TYPES || icmp_is_err(inner)) return;
  }

  local_bh_disable();
  struct icmp_message *m = nullptr;
  struct sock *sk;
  if (!icmp_allowed_by_bucket(skb_in, net, type, code)) goto out;
  sk = icmp_control_sock(net);
  if (!sk) goto out;
  m = (struct icmp_message *)kzalloc(sizeof(*m), GFP_ATOMIC);
  if (!m) goto out;
  {
    __be32 saddr = iph->daddr;
    if (!(rt->route_flags & RTCF_LOCAL)) {
      struct net_device *in = skb_in->dev;
      if (rt->is_input && icmp_settings(net)->errors_use_inbound_ifaddr && in)
        saddr = inet_select_addr(in, iph->saddr, RT_SCOPE_LINK);
      else
        saddr = 0;
    }
    u8 tos = icmp_is_err(type) ? (u8)((iph->tos & 0x1e) | 0xc0) : iph->tos;
    u32 mark = packet_mark(net, skb_in);
    static const struct ip_option_info no_options = {};
    if (ip_options_reply(net, m->opts(), skb_in, opt ? opt : &no_options)) goto out;
    m->data.icmph.type = (u8)type;
    m->data.icmph.code = (u8)code;
    m->data.icmph.un.gateway = info;
    m->data.icmph.checksum = 0;
    m->skb = skb_in;
    m->offset = skb_network_offset(skb_in);
    inet_sk(sk)->tos = tos;
    sk->mark = mark;
    struct ip_send_cookie ipc = {};
    ipc.tos = tos;
    ipc.mark = mark;
    ipc.addr = iph->saddr;
    if (m->opts()->opt_len) ipc.opt = m->opts();

    struct ipv4_flow_key fl = {};
    fl.destination = m->opts()->opt_len && m->opts()->srr_at ? m->opts()->first_hop : iph->saddr;
    fl.source = saddr;
    fl.mark = mark;
    fl.uid = root_uid_of(net);
    fl.tos = tos & 0x1e;
    fl.protocol = 1;
    fl.source_port = __builtin_bswap16((u16)type);
    fl.dest_port = __builtin_bswap16((u16)code);
    // Within the L3 domain of the packet's device (or its route's).
    fl.out_ifindex = l3mdev_master_ifindex_rcu(skb_in->dev ? skb_in->dev : rt->dst.dev);
    struct ipv4_route *rrt = icmp_route_reply(net, &fl, skb_in, tos);
    if (IS_ERR(rrt)) goto out;
    if (!icmp_destination_allow(net, rrt, &fl, type, code)) {
      ip_rt_put(rrt);
      goto out;
    }
    // The error fits in 576 bytes.
    unsigned int mtu = ipv4_route_mtu(&rrt->dst);
    if (mtu > 576) mtu = 576;
    int room = (int)mtu - 20 - m->opts()->opt_len - 8;
    int avail = (int)(skb_in->tail - skb_network_header(skb_in)) + (int)skb_in->paged_len;
    int quoted = (int)skb_in->len - m->offset;
    if (quoted > avail) quoted = avail;
    m->data_len = quoted < room ? quoted : room;
    if (m->data_len < 0) m->data_len = 0;
    m->head_len = 8;
    if (!fl.source) fl.source = ICMP_DUMMY_SOURCE;
    icmp_send_reply_packet(sk, m, &fl, &ipc, &rrt);
    ip_rt_put(rrt);
  }
out:
  kfree(m);
  local_bh_enable();
}

void icmp_send(struct skbuff *skb, int type, int code, __be32 info) {
  __icmp_send(skb, type, code, info, &IPCB(skb)->options);
}

// A packet whose source connection tracking translated is quoted with the
// address its sender used, put back for the time of the send.
void icmp_ndo_send(struct skbuff *skb_in, int type, int code, __be32 info) {
  struct ip_option_info opts = {};
  const struct nf_conntrack *ct = skb_nfct(skb_in);
  if (!ct || !(ct->status & IPS_SRC_NAT)) {
    __icmp_send(skb_in, type, code, info, &opts);
    return;
  }
  struct skbuff *cloned = nullptr;
  if (skb_shared(skb_in)) {
    skb_in = cloned = skb_clone(skb_in, GFP_ATOMIC);
    if (!cloned) return;
  }
  u8 *iph = skb_network_header(skb_in);
  if (iph < skb_in->head || iph + sizeof(struct ipv4_header) > skb_in->tail ||
      skb_ensure_writable(skb_in, skb_network_offset(skb_in) + (int)sizeof(struct ipv4_header))) {
    if (cloned) kfree_skb(cloned);
    return;
  }
  __be32 translated = ip_hdr(skb_in)->saddr;
  memcpy(&ip_hdr(skb_in)->saddr, &ct->orig_src, sizeof(__be32));
  __icmp_send(skb_in, type, code, info, &opts);
  ip_hdr(skb_in)->saddr = translated;
  if (cloned) kfree_skb(cloned);
}

namespace {

// A reply to a request: options echoed, sent to the packet's source from
// the address it was sent to.
void icmp_answer(struct icmp_message *m, struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_namespace *net = dev_net(rt->dst.dev);
  if (ip_options_reply(net, m->opts(), skb, &IPCB(skb)->options)) return;
  local_bh_disable();
  struct sock *sk = nullptr;
  // Replies take from the global bucket whatever device the request came in on.
  if (!icmp_type_exempt(net, m->data.icmph.type, m->data.icmph.code) && !icmp_global_allow()) goto out;
  sk = icmp_control_sock(net);
  if (!sk) goto out;
  {
    struct ipv4_header *iph = ip_hdr(skb);
    u32 mark = packet_mark(net, skb);
    inet_sk(sk)->tos = iph->tos;
    sk->mark = mark;
    struct ip_send_cookie ipc = {};
    ipc.tos = -1;
    ipc.mark = mark;
    __be32 daddr = iph->saddr;
    ipc.addr = daddr;
    if (m->opts()->opt_len) {
      ipc.opt = m->opts();
      if (m->opts()->srr_at) daddr = m->opts()->first_hop;
    }
    struct ipv4_flow_key fl = {};
    fl.destination = daddr;
    fl.source = fib_specific_destination(skb);  // the address the request was sent to
    fl.mark = mark;
    fl.tos = iph->tos & 0x1e;
    fl.protocol = 1;
    fl.uid = root_uid_of(net);
    fl.source_port = __builtin_bswap16(m->data.icmph.type);
    fl.dest_port = __builtin_bswap16(m->data.icmph.code);
    fl.out_ifindex = l3mdev_master_ifindex_rcu(skb->dev);  // within the request's L3 domain
    struct ipv4_route *rrt = ip_route_output_key_hash(net, &fl, skb);
    if (IS_ERR(rrt)) goto out;
    {
      // IPsec may send the reply on a bundle, as it sends the request's flow.
      fl.out_ifindex = rrt->dst.dev->ifindex;
      struct xfrm_flow xf;
      xfrm_flow_from_ipv4(&fl, &xf);
      struct route_dst *dst = xfrm_lookup_route(net, &rrt->dst, &xf, nullptr, 0);
      if (IS_ERR(dst)) goto out;
      rrt = (struct ipv4_route *)dst;
    }
    if (icmp_destination_allow(net, rrt, &fl, m->data.icmph.type, m->data.icmph.code))
      icmp_send_reply_packet(sk, m, &fl, &ipc, &rrt);
    ip_rt_put(rrt);
  }
out:
  local_bh_enable();
}

bool icmp_discard(struct skbuff *skb) { return true; }

bool icmp_handle_echo(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb_dst(skb)->dev);
  if (icmp_settings(net)->echo_ignore_all) return true;
  auto *m = (struct icmp_message *)kzalloc(sizeof(struct icmp_message), GFP_ATOMIC);
  if (!m) return true;
  m->data.icmph = *icmp_hdr(skb);
  m->data.icmph.type = ICMP_ECHOREPLY;
  m->skb = skb;
  m->offset = 0;
  m->data_len = (int)skb->len;
  m->head_len = 8;
  icmp_answer(m, skb);
  kfree(m);
  return true;
}

bool icmp_handle_timestamp(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb_dst(skb)->dev);
  if (skb->len < 4) {
    icmp_inc(net, ICMP_MIB_INERRORS);
    return false;
  }
  auto *m = (struct icmp_message *)kzalloc(sizeof(struct icmp_message), GFP_ATOMIC);
  if (!m) return true;
  m->data.icmph = *icmp_hdr(skb);
  m->data.icmph.type = ICMP_TIMESTAMPREPLY;
  m->data.icmph.code = 0;
  __be32 now = inet_current_timestamp();
  u8 originate[4] = {};
  skb_copy_bits(skb, 0, originate, 4);
  memcpy(m->data.bytes + 8, originate, 4);
  memcpy(m->data.bytes + 12, &now, 4);
  memcpy(m->data.bytes + 16, &now, 4);
  m->skb = skb;
  m->offset = 0;
  m->data_len = 0;
  m->head_len = 20;
  icmp_answer(m, skb);
  kfree(m);
  return true;
}

// Hands an error to the raw sockets of the quoted protocol and to that protocol.
bool icmp_deliver_error(struct skbuff *skb, u32 info) {
  struct net_namespace *net = dev_net(skb->dev);
  if (!pskb_may_pull(skb, sizeof(struct ipv4_header) + 8)) {
    icmp_inc(net, ICMP_MIB_INERRORS);
    return false;
  }
  const auto *iph = (const struct ipv4_header *)skb->data;
  if (!pskb_may_pull(skb, ip_ihl(iph) * 4 + 8)) {
    icmp_inc(net, ICMP_MIB_INERRORS);
    return false;
  }
  iph = (const struct ipv4_header *)skb->data;
  int protocol = iph->protocol;
  raw4_icmp_error(skb, protocol, info);
  const struct inet_protocol_handler *ipprot = __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
  if (ipprot && ipprot->error_handler) ipprot->error_handler(skb, info);
  return true;
}

bool icmp_handle_error(struct skbuff *skb) {
  struct net_namespace *net = dev_net(skb->dev);
  if (!pskb_may_pull(skb, sizeof(struct ipv4_header))) {
    icmp_inc(net, ICMP_MIB_INERRORS);
    return false;
  }
  const auto *iph = (const struct ipv4_header *)skb->data;
  if (ip_ihl(iph) < 5) {
    icmp_inc(net, ICMP_MIB_INERRORS);
    return false;
  }
  struct icmp_header *icmph = icmp_hdr(skb);
  u32 info = 0;
  if (icmph->type == ICMP_DEST_UNREACH) {
    unsigned int code = icmph->code & 15;
    if (code == ICMP_FRAG_NEEDED) {
      switch (inet_net_defaults(net)->ip_no_pmtu_disc) {
      case 0: info = __builtin_bswap16(icmph->un.frag.mtu); break;
      case 2: return true;
      case 3: {
        const struct inet_protocol_handler *p = __atomic_load_n(&inet_protos[iph->protocol], __ATOMIC_ACQUIRE);
        if (!p || !(p->flags & INET_PROTO_ICMP_STRICT)) return true;
        info = __builtin_bswap16(icmph->un.frag.mtu);
        break;
      }
      default: break;
      }
    }
    if (icmph->code > NR_ICMP_UNREACH) return true;
  } else if (icmph->type == ICMP_PARAMETERPROB) {
    info = icmph->un.reserved[0];  // the pointer
  } else if (icmph->type == ICMP_TIME_EXCEEDED) {
    icmp_inc(net, ICMP_MIB_TIMEEXCDS);
    if (icmph->code == ICMP_EXC_FRAGTIME) return true;
  }
  if (!icmp_settings(net)->ignore_bogus_error_responses) {
    // A broadcast address of the receiving device, as its local routes say.
    if (inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST_TYPE) {
      if (net_ratelimit())
        pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
      return true;
    }
  }
  icmp_deliver_error(skb, info);
  return true;
}

bool icmp_handle_redirect(struct skbuff *skb) {
  if (skb->len < sizeof(struct ipv4_header)) {
    icmp_inc(dev_net(skb->dev), ICMP_MIB_INERRORS);
    return false;
  }
  if (!pskb_may_pull(skb, sizeof(struct ipv4_header))) return false;
  icmp_deliver_error(skb, __builtin_bswap32(icmp_hdr(skb)->un.gateway));
  return true;
}

struct icmp_control {
  bool (*handler)(struct skbuff *skb);
  bool error;
};

const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {ping_rcv, false},             // 0 echo reply: for the ping socket of its identifier
    {icmp_discard, true},          {icmp_discard, true},
    {icmp_handle_error, true},     // 3
    {icmp_handle_error, true},     // 4
    {icmp_handle_redirect, true},  // 5
    {icmp_discard, true},          {icmp_discard, true},
    {icmp_handle_echo, false},     // 8
    {icmp_discard, true},          {icmp_discard, true},
    {icmp_handle_error, true},     // 11
    {icmp_handle_error, true},     // 12
    {icmp_handle_timestamp, false},  // 13
    {icmp_discard, false},         {icmp_discard, false}, {icmp_discard, false},
    {icmp_discard, false},         {icmp_discard, false},
};

namespace {

constexpr u8 XFRM_STATE_ICMP = 0x10;

// A message its input policy refuses may still be an error that came in
// through a state accepting ICMP: it passes when the packet it quotes would,
// seen from the other side.
bool icmp_error_policy_ok(struct skbuff *skb) {
  const auto *sp = (const struct secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) return false;
  if (!pskb_may_pull(skb, sizeof(struct icmp_header) + sizeof(struct ipv4_header))) return false;
  int nh = skb_network_offset(skb);
  skb_set_network_header(skb, sizeof(struct icmp_header));
  bool ok = xfrm4_policy_check(nullptr, XFRM_POLICY_IN | 4, skb);
  skb_set_network_header(skb, nh);
  return ok;
}

} // namespace

int icmp_receive(struct skbuff *skb) {
  struct ipv4_route *rt = skb_rtable(skb);
  struct net_namespace *net = dev_net(rt->dst.dev);
  if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb) && !icmp_error_policy_ok(skb)) {
    kfree_skb(skb);
    return 1;
  }
  icmp_inc(net, ICMP_MIB_INMSGS);
  bool ok = false;
  if (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) {
    icmp_inc(net, ICMP_MIB_CSUMERRORS);
    goto error;
  }
  if (!pskb_may_pull(skb, sizeof(struct icmp_header))) goto error;
  {
    struct icmp_header *icmph = icmp_hdr(skb);
    icmpmsg_inc(net, icmph->type);
    if (icmph->type > NR_ICMP_TYPES) goto error;
    if (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
      if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) && icmp_settings(net)->echo_ignore_broadcasts)
        goto error;
      if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
          icmph->type != ICMP_ADDRESSREPLY)
        goto error;
    }
    __skb_pull(skb, sizeof(struct icmp_header));
    ok = icmp_pointers[icmph->type].handler(skb);
  }
  if (ok) {
    kfree_skb(skb);  // consumed: the handlers copy what they keep
    return 0;
  }
  kfree_skb(skb);
  return 1;
error:
  icmp_inc(net, ICMP_MIB_INERRORS);
  kfree_skb(skb);
  return 1;
}

// Errors about ICMP messages this host sent: those quoting a ping socket's
// request go to it; those about the echo replies the kernel sent update the
// route of the reply's flow.
int icmp_error_handler(struct skbuff *skb, u32 info) {
  const auto *iph = (const struct ipv4_header *)skb->data;
  int offset = ip_ihl(iph) * 4;
  const auto *quoted = (const struct icmp_header *)(skb->data + offset);
  if (quoted->type != ICMP_ECHOREPLY) {
    ping_err(skb, offset, info);
    return 0;
  }
  const struct icmp_header *icmph = icmp_hdr(skb);
  if (icmph->type == ICMP_DEST_UNREACH && icmph->code == ICMP_FRAG_NEEDED)
    ipv4_update_pmtu(skb, dev_net(skb->dev), info, 0, 1);
  else if (icmph->type == ICMP_REDIRECT)
    ipv4_redirect(skb, dev_net(skb->dev), 0, 1);
  return 0;
}

const struct inet_protocol_handler icmp_protocol = {icmp_receive, icmp_error_handler,
                                                    INET_PROTO_NO_POLICY | INET_PROTO_NETNS_OK};

int icmp_net_init(struct net_namespace *net) {
  struct icmp_net *in = icmp_net_of(net);
  in->s = {0, 1, 1, 100, 0x1818, 0, 0};
  struct sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, 1, net);
  if (err < 0) return err;
  // Room for two 64 KiB packets with their overhead.
  sk->send_buf = 131968;
  sock_set_flag(sk, sk_flag::use_write_queue);
  inet_sk(sk)->pmtu_mode = 0;  // never sets don't-fragment
  in->ctl = sk;
  return 0;
}

void icmp_net_exit(struct net_namespace *net) {
  struct icmp_net *in = icmp_net_of(net);
  if (in->ctl) {
    struct sock *sk = in->ctl;
    in->ctl = nullptr;
    sock_release(sk->socket);
  }
}

struct pernet_ops_record icmp_net_ops = {
    .list = {},
    .init = icmp_net_init,
    .exit_early = nullptr,
    .exit = icmp_net_exit,
    .exit_many = nullptr,
    .id = &icmp_net_id,
    .size = sizeof(struct icmp_net),
};

} // namespace

// Whether a type is an error as the receive table marks it.
bool icmp_is_err(int type) { return type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

int icmp_add_protocol(void) { return inet_add_protocol(&icmp_protocol, 1); }

int icmp_init(void) {
  int err = register_pernet_subsys(&icmp_net_ops);
  return err;
}

void ip_icmp_error_rfc4884(const struct skbuff *skb, struct sock_ee_data_rfc4884 *out, int thlen, int off) {
  // The headers already stripped before the quoted data.
  int hlen = (int)(skb->data - skb_transport_header(skb)) - thlen;
  if (off < 128 || off < hlen) return;
  off -= hlen;
  if (off + 4 > (int)skb->len) return;
  out->len = (u16)off;
  u8 ext[4];
  if (skb_copy_bits(skb, off, ext, 4) || (ext[0] >> 4) != 2) {
    out->flags |= SO_EE_RFC4884_FLAG_INVALID;
    return;
  }
  u16 sum = (u16)(ext[2] << 8 | ext[3]);
  if (sum && csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0))) {
    out->flags |= SO_EE_RFC4884_FLAG_INVALID;
    return;
  }
  int pos = off + 4;
  while (pos < (int)skb->len) {
    u8 obj[4];
    if (skb_copy_bits(skb, pos, obj, 4)) {
      out->flags |= SO_EE_RFC4884_FLAG_INVALID;
      return;
    }
    int olen = obj[0] << 8 | obj[1];
    if (olen < 4) {
      out->flags |= SO_EE_RFC4884_FLAG_INVALID;
      return;
    }
    pos += olen;
  }
}
