// The services IPv6 datagram sockets share: connect and the cached route,
// the control messages of sends and receives, the error queue with its
// extended error records, path-MTU notices, and the /proc line.
#include "ip6_flowlabel.h"
#include "net/exthdrs.h"
#include "net/addrconf.h"
#include "net/l3mdev.h"
#include "net/anycast6.h"
#include "net/datagram.h"
#include "net/icmp.h"
#include "net/packet_type.h"
#include "net/inet_sock.h"
#include "net/ipv6_netns.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/sock_cmsg.h"
#include "net/socket.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/fs.h"
#include "nolvo/user_namespace.h"
#include "nolvo/seq_file.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/sock_reuseport.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "net/ipv6_sock.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/gfp.h"
#include "nolvo/in6.h"
#include "nolvo/string.h"

namespace {

// The notice kept with a path-MTU report: the destination and the MTU.
struct ip6_mtu_notice {
  struct sockaddr_in6 addr;
  u32 mtu;
};
static_assert(sizeof(struct ip6_mtu_notice) == 32, "user ABI record (level 41, type 61)");

// A 40-byte packet holding an IPv6 header with only its version and destination set.
struct skbuff *header_packet(const struct in6_addr *daddr) {
  struct skbuff *skb = alloc_skb(40, GFP_ATOMIC);
  if (!skb) return nullptr;
  u8 *h = skb_put(skb, 40);
  skb_reset_network_header(skb);
  memset(h, 0, 40);
  h[0] = 0x60;
  memcpy(h + 24, daddr, 16);
  return skb;
}

} // namespace

void dgram_queue_local_error(struct sock *sk, int err, const struct flowi6 *fl6, u32 info) {
  if (!inet6_sk(sk)->report_errors) return;
  struct skbuff *skb = header_packet(&fl6->daddr);
  if (!skb) return;
  struct skb_err_cb *serr = skb_err(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_info = info;
  serr->addr_offset = 24;
  memcpy(&serr->port, &fl6->ports, 2);  // the destination port leads the ports word
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

void dgram_note_path_mtu(struct sock *sk, const struct flowi6 *fl6, u32 mtu) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (!(np->rx_opts_wanted & rx_path_mtu)) return;
  struct skbuff *skb = header_packet(&fl6->daddr);
  if (!skb) return;
  struct ip6_mtu_notice notice = {};
  notice.addr.sin6_family = AF_INET6;
  notice.addr.sin6_addr = fl6->daddr;
  notice.addr.sin6_scope_id = (u32)fl6->oif;
  notice.mtu = mtu;
  memcpy(skb->control_block, &notice, sizeof(notice));
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  struct skbuff *old = __atomic_exchange_n(&np->pending_rxpmtu, skb, __ATOMIC_ACQ_REL);
  kfree_skb(old);
}

// ---- connect --------------------------------------------------------------------------------------

namespace {

constexpr u8 STATE_ESTABLISHED = 1;

void set_v4mapped(struct in6_addr *a, __be32 v4) {
  a->s6_addr32[0] = a->s6_addr32[1] = 0;
  a->s6_addr32[2] = __builtin_bswap32(0x0000ffff);
  a->s6_addr32[3] = v4;
}

} // namespace

int dgram_route_refresh(struct sock *sk, bool fix_source) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  // A label the socket sends must be leased while exclusive labels are in use.
  struct flow_label_entry *flowlabel = nullptr;
  if (np->flowinfo_from_user && (np->tx_flowlabel & __builtin_bswap32(0x000FFFFF)) && flow_label_exclusive_in_use(net)) {
    flowlabel = __fl6_sock_lookup(sk, np->tx_flowlabel);
    if (!flowlabel) return -EINVAL;
  }
  struct flowi6 fl6 = {};
  fl6.proto = (u8)sk->protocol;
  fl6.daddr = *sk_v6_daddr(sk);
  fl6.saddr = np->tx_saddr;
  fl6.mark = sk->mark;
  fl6.uid = sk->uid;
  fl6.flowlabel = np->tx_flowlabel;
  fl6.ports = (u32)inet_dport(sk) | (u32)inet_sk(sk)->sport << 16;
  fl6.oif = sk->common.bound_ifindex;
  if (!fl6.oif) fl6.oif = np->pinned_pktinfo.ipi6_ifindex;
  if (!fl6.oif && ipv6_addr_is_multicast(&fl6.daddr)) fl6.oif = np->mc_out_ifindex;
  // The first hop of the label's routing header, else of the socket's.
  struct in6_addr final;
  struct in6_addr *final_p;
  if (flowlabel) {
    struct ipv6_tx_options space = {};
    final_p = fl6_update_dst(&fl6, fl6_merge_options(&space, flowlabel, nullptr), &final);
  } else {
    // Also run from packet receive: the block is only read, under RCU.
    rcu_read_lock();
    final_p = fl6_update_dst(&fl6, (const struct ipv6_tx_options *)__atomic_load_n(&np->tx_opts, __ATOMIC_ACQUIRE),
                             &final);
    rcu_read_unlock();
  }
  struct route_dst *dst = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
  if (flowlabel) flow_label_release(flowlabel);
  if (IS_ERR(dst)) return (int)PTR_ERR(dst);
  if (fix_source) {
    if (ipv6_addr_any(&np->tx_saddr)) np->tx_saddr = fl6.saddr;
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
      *sk_v6_rcv_saddr(sk) = fl6.saddr;
      inet_rcv_saddr(sk) = __builtin_bswap32(0x7f000006);
      if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
    }
  }
  ip6_sk_store_route(sk, dst, &fl6);
  return 0;
}

int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *usin = (const struct sockaddr_in6 *)uaddr;
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct sockaddr_in sin = {};
  if (usin->sin6_family == AF_INET) {
    if (sk->common.ipv6_only) return -EAFNOSUPPORT;
    int err = __ip4_datagram_connect(sk, uaddr, addr_len);
    if (err) return err;
    goto mapped;
  }
  if (addr_len < 24) return -EINVAL;
  if (usin->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  {
    __be32 label = np->flowinfo_from_user ? (usin->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF)) : 0;
    struct in6_addr daddr = usin->sin6_addr;
    if (ipv6_addr_any(&daddr)) {
      if (ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk)))
        set_v4mapped(&daddr, __builtin_bswap32(0x7f000001));
      else
        daddr = in6addr_loopback;
    }
    if (ipv6_addr_v4mapped(&daddr)) {
      if (sk->common.ipv6_only) return -ENETUNREACH;
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = daddr.s6_addr32[3];
      sin.sin_port = usin->sin6_port;
      int err = __ip4_datagram_connect(sk, (struct sockaddr *)&sin, (int)sizeof(sin));
      if (err) return err;
      goto mapped;
    }
    if (ipv6_addr_needs_scope(&daddr)) {
      if (addr_len >= 28 && usin->sin6_scope_id) {
        // The scope must be the bound interface or a slave of the bound L3 master.
        int scope = (int)usin->sin6_scope_id;
        if (sk->common.bound_ifindex && sk->common.bound_ifindex != scope) {
          rcu_read_lock();
          bool same = l3mdev_master_ifindex_by_index(sock_net(sk), scope) == sk->common.bound_ifindex;
          rcu_read_unlock();
          if (!same) return -EINVAL;
        }
        sk->common.bound_ifindex = (int)usin->sin6_scope_id;
      }
      if (!sk->common.bound_ifindex && ipv6_addr_is_multicast(&daddr)) sk->common.bound_ifindex = np->mc_out_ifindex;
      if (!sk->common.bound_ifindex) return -EINVAL;
    }
    struct in6_addr old_daddr = *sk_v6_daddr(sk);
    __be32 old_label = np->tx_flowlabel;
    __be16 old_port = inet_dport(sk);
    *sk_v6_daddr(sk) = daddr;
    np->tx_flowlabel = label;
    inet_dport(sk) = usin->sin6_port;
    int err = dgram_route_refresh(sk, true);
    if (err) {
      *sk_v6_daddr(sk) = old_daddr;
      np->tx_flowlabel = old_label;
      inet_dport(sk) = old_port;
      return err;
    }
    reuseport_has_conns_set(sk);
    sk->common.state = STATE_ESTABLISHED;
    u32 h = get_random_u32();
    sk->tx_hash = h ? h : 1;
    return 0;
  }
mapped:
  set_v4mapped(sk_v6_daddr(sk), inet_daddr(sk));
  if (ipv6_addr_any(&np->tx_saddr) || ipv6_addr_v4mapped(&np->tx_saddr)) set_v4mapped(&np->tx_saddr, inet_sk(sk)->saddr);
  if (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk))) {
    set_v4mapped(sk_v6_rcv_saddr(sk), inet_rcv_saddr(sk));
    if (sk->common.proto->rehash) sk->common.proto->rehash(sk);
  }
  return 0;
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  lock_sock(sk);
  int err = __ip6_datagram_connect(sk, uaddr, addr_len);
  release_sock(sk);
  return err;
}

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  if (addr_len < 2 || ((const struct sockaddr_in6 *)uaddr)->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  return ip6_datagram_connect(sk, uaddr, addr_len);
}

bool ipv6_addr_needs_scope(const struct in6_addr *a) {
  u32 type = ipv6_addr_type(a);
  if (type & IPV6_ADDR_LINKLOCAL) return true;
  if (!(type & IPV6_ADDR_MULTICAST)) return false;
  u32 scope = ipv6_addr_scope(a);
  return scope == IPV6_ADDR_SCOPE_LINKLOCAL || scope == IPV6_ADDR_SCOPE_NODELOCAL;
}

void ip6_datagram_release_cb(struct sock *sk) {
  if (ipv6_addr_v4mapped(sk_v6_daddr(sk))) return;
  rcu_read_lock();
  struct route_dst *dst = __sk_dst_get(sk);
  bool fresh = !dst || !dst->obsolete || dst->ops->check(dst, inet6_sk(sk)->route_cookie);
  rcu_read_unlock();
  if (!fresh) dgram_route_refresh(sk, false);
}

// ---- control messages of a send -------------------------------------------------------------------

void ipv6_cmsg_cookie_init(const struct sock *sk, struct ipv6_cmsg_cookie *ipc6) {
  *ipc6 = {};
  ipc6->mark = sk->mark;
  ipc6->tsflags = sk->tsflags;
  ipc6->hop_limit = -1;
  ipc6->tclass = -1;
  ipc6->dontfrag = -1;
}

namespace {

// A packet-information message: the output interface and source of this send.
int apply_pktinfo(struct net_namespace *net, struct sock *sk, const struct in6_pktinfo &info, struct flowi6 *fl6) {
  if (info.ipi6_ifindex) {
    // Another interface only when the flow's is the bound L3 master and the given one its slave.
    if (fl6->oif && info.ipi6_ifindex != fl6->oif) {
      if (fl6->oif != sk->common.bound_ifindex) return -EINVAL;
      rcu_read_lock();
      bool slave = l3mdev_master_ifindex_by_index(net, info.ipi6_ifindex) == fl6->oif;
      rcu_read_unlock();
      if (!slave) return -EINVAL;
    }
    fl6->oif = info.ipi6_ifindex;
  }
  bool link_local = ipv6_addr_type(&info.ipi6_addr) & IPV6_ADDR_LINKLOCAL;
  rcu_read_lock();
  struct net_device *dev = nullptr;
  if (fl6->oif) {
    dev = dev_get_by_index_rcu(net, fl6->oif);
    if (!dev) {
      rcu_read_unlock();
      return -ENODEV;
    }
  } else if (link_local) {
    rcu_read_unlock();
    return -EINVAL;
  }
  if (!ipv6_addr_any(&info.ipi6_addr)) {
    struct inet_sock *inet = inet_sk(sk);
    // Addresses of link scope and narrower (::1 too) must be the device's own.
    bool local_scope = ipv6_addr_scope(&info.ipi6_addr) <= IPV6_ADDR_SCOPE_LINKLOCAL;
    bool ok = ipv6_net(net)->ip_nonlocal_bind || inet->freebind || inet->transparent ||
              ipv6_chk_addr_and_flags(net, &info.ipi6_addr, dev, !local_scope, 0, IFA6_F_TENTATIVE) ||
              ipv6_anycast_lookup_for_source(net, dev, &info.ipi6_addr);
    if (!ok) {
      rcu_read_unlock();
      return -EINVAL;
    }
    fl6->saddr = info.ipi6_addr;
  }
  rcu_read_unlock();
  return 0;
}

int read_cmsg_int(const struct cmsg_header *cm, const u8 *data, int *out) {
  if (cm->len != sizeof(*cm) + 4) return -EINVAL;
  memcpy(out, data, 4);
  return 0;
}

} // namespace

int ip6_datagram_send_ctl(struct net_namespace *net, struct sock *sk, struct sock_msg *msg, struct flowi6 *fl6,
                          struct ipv6_cmsg_cookie *ipc6) {
  const u8 *p = (const u8 *)msg->control;
  size_t left = msg->controllen;
  while (left >= sizeof(struct cmsg_header)) {
    const auto *cm = (const struct cmsg_header *)p;
    if (cm->len < sizeof(*cm) || cm->len > left) return -EINVAL;
    const u8 *data = p + sizeof(*cm);
    size_t dlen = cm->len - sizeof(*cm);
    if (cm->level == SOL_SOCKET) {
      struct sock_send_params params = {ipc6->transmit_time, ipc6->mark, ipc6->tsflags};
      int err = __sock_cmsg_send(sk, msg, cm, &params);
      if (err) return err;
      ipc6->transmit_time = params.transmit_time;
      ipc6->mark = params.mark;
      ipc6->tsflags = params.tsflags;
    } else if (cm->level == SOL_IPV6) {
      int val, err;
      switch (cm->type) {
      case IPV6_PKTINFO:
      case IPV6_2292PKTINFO:
      {
        if (dlen < sizeof(struct in6_pktinfo)) return -EINVAL;
        struct in6_pktinfo info;
        memcpy(&info, data, sizeof(info));
        err = apply_pktinfo(net, sk, info, fl6);
        if (err) return err;
        break;
      }
      case IPV6_FLOWINFO_CMSG: {
        if (dlen < 4) return -EINVAL;
        __be32 info;
        memcpy(&info, data, 4);
        const __be32 top = __builtin_bswap32(0xF0000000u);
        if ((fl6->flowlabel & ~top) && ((fl6->flowlabel ^ info) & top)) return -EINVAL;
        fl6->flowlabel = info & ~top;
        break;
      }
      case IPV6_HOPOPTS: case IPV6_2292HOPOPTS: case IPV6_RTHDRDSTOPTS: case IPV6_DSTOPTS: case IPV6_2292DSTOPTS: {
        // The header stays in the message's control data for the send.
        struct ipv6_tx_options *opt = ipc6->opt;
        if (!opt || cm->len < sizeof(*cm) + 2 || cm->len < sizeof(*cm) + ((size_t)data[1] + 1) * 8) return -EINVAL;
        if (!ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
        u16 hlen = (u16)(((unsigned int)data[1] + 1) * 8);
        // A later message of a type already given replaces its header: the
        // lengths count the headers the slots hold.
        auto held = [](const u8 *h) { return (u16)(h ? ((unsigned int)h[1] + 1) * 8 : 0); };
        if (cm->type == IPV6_HOPOPTS || cm->type == IPV6_2292HOPOPTS) {
          if (opt->hopopt) return -EINVAL;
          opt->opt_nflen = (u16)(opt->opt_nflen + hlen);
          opt->hopopt = (u8 *)data;
        } else if (cm->type == IPV6_RTHDRDSTOPTS) {
          opt->opt_nflen = (u16)(opt->opt_nflen - held(opt->dst0opt) + hlen);
          opt->dst0opt = (u8 *)data;
        } else {
          // The old-numbered form may come once only.
          if (cm->type == IPV6_2292DSTOPTS && opt->dst1opt) return -EINVAL;
          opt->opt_flen = (u16)(opt->opt_flen - held(opt->dst1opt) + hlen);
          opt->dst1opt = (u8 *)data;
        }
        break;
      }
      case IPV6_RTHDR:
      case IPV6_2292RTHDR:
        return -EINVAL;  // no routing type is accepted from a send
      case IPV6_HOPLIMIT:
      case IPV6_2292HOPLIMIT:
        if (read_cmsg_int(cm, data, &val) || val < -1 || val > 255) return -EINVAL;
        ipc6->hop_limit = (s16)val;
        break;
      case IPV6_TCLASS:
        if (read_cmsg_int(cm, data, &val) || val < -1 || val > 255) return -EINVAL;
        ipc6->tclass = (s16)val;
        break;
      case IPV6_DONTFRAG:
        if (read_cmsg_int(cm, data, &val) || val < 0 || val > 1) return -EINVAL;
        ipc6->dontfrag = (s8)val;
        break;
      default:
        return -EINVAL;
      }
    }
    size_t step = cmsg_align(cm->len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

void ip6_datagram_sticky_pktinfo(struct net_namespace *net, struct sock *sk, struct flowi6 *fl6) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct in6_pktinfo info = {};
  if (!fl6->oif) info.ipi6_ifindex = np->pinned_pktinfo.ipi6_ifindex;
  if (ipv6_addr_any(&fl6->saddr)) info.ipi6_addr = np->pinned_pktinfo.ipi6_addr;
  if (!info.ipi6_ifindex && ipv6_addr_any(&info.ipi6_addr)) return;
  // The option stored the source unchecked: it passes the checks of a
  // packet-information message, or the send keeps its own choice.
  struct flowi6 trial = *fl6;
  if (!apply_pktinfo(net, sk, info, &trial)) {
    fl6->oif = trial.oif;
    fl6->saddr = trial.saddr;
  }
}

// ---- control messages of a receive ----------------------------------------------------------------

namespace {

bool is_ipv4_packet(const struct skbuff *skb) { return skb->protocol == eth_proto(ETH_P_IP); }

void put_int(struct sock_msg *msg, int type, int v) { put_cmsg(msg, SOL_IPV6, type, 4, &v); }

void put_pktinfo(struct sock_msg *msg, int type, const struct skbuff *skb) {
  struct in6_pktinfo info = {};
  const u8 *nh = skb_network_header(skb);
  if (is_ipv4_packet(skb)) {
    __be32 v4;
    memcpy(&v4, nh + 16, 4);
    set_v4mapped(&info.ipi6_addr, v4);
    info.ipi6_ifindex = ((const struct in_pktinfo *)skb->control_block)->ipi_ifindex;
  } else {
    memcpy(&info.ipi6_addr, nh + 24, 16);
    info.ipi6_ifindex = ((const struct ipv6_skb_cb *)skb->control_block)->iif;
  }
  if (info.ipi6_ifindex >= 0) put_cmsg(msg, SOL_IPV6, type, sizeof(info), &info);
}

void put_header(struct sock_msg *msg, int type, const u8 *h) { put_cmsg(msg, SOL_IPV6, type, (h[1] + 1) * 8, h); }

} // namespace

void dgram_recv_ctl_common(struct sock *sk, struct sock_msg *msg, struct skbuff *skb) {
  if (inet6_sk(sk)->rx_opts_wanted & rx_pktinfo) put_pktinfo(msg, IPV6_PKTINFO, skb);
}

void dgram_recv_ctl_ipv6(struct sock *sk, struct sock_msg *msg, struct skbuff *skb) {
  u32 want = inet6_sk(sk)->rx_opts_wanted;
  const auto *opt = (const struct ipv6_skb_cb *)skb->control_block;
  const u8 *nh = skb_network_header(skb);
  u32 word = (u32)nh[0] << 24 | (u32)nh[1] << 16 | (u32)nh[2] << 8 | nh[3];
  if (want & rx_hoplimit) put_int(msg, IPV6_HOPLIMIT, nh[7]);
  if (want & rx_tclass) put_int(msg, IPV6_TCLASS, (int)((word >> 20) & 0xff));
  if ((want & rx_flowinfo) && (word & 0x0fffffff)) {
    __be32 info = __builtin_bswap32(word & 0x0fffffff);
    put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO_CMSG, 4, &info);
  }
  bool hbh = (opt->flags & IP6SKB_HOPBYHOP) != 0;
  if ((want & rx_hopopts) && hbh) put_header(msg, IPV6_HOPOPTS, nh + 40);
  if (opt->lastopt >= 40 && (want & (rx_dstopts | rx_rthdr))) {
    // The headers in packet order, up to the last one recorded; each lies
    // inside the packet's linear part, where input parsed it.
    u8 nexthdr = nh[6];
    unsigned int off = 40;
    while (off <= opt->lastopt) {
      const u8 *h = nh + off;
      unsigned int len;
      switch (nexthdr) {
      case NEXTHDR_DEST:
        if (want & rx_dstopts) put_header(msg, IPV6_DSTOPTS, h);
        len = (h[1] + 1u) * 8;
        break;
      case NEXTHDR_ROUTING:
        if (want & rx_rthdr) put_header(msg, IPV6_RTHDR, h);
        len = (h[1] + 1u) * 8;
        break;
      case NEXTHDR_AUTH:
        len = (h[1] + 2u) * 4;
        break;
      default:
        len = (h[1] + 1u) * 8;
        break;
      }
      nexthdr = h[0];
      off += len;
    }
  }
  if (want & rx_pktinfo_old) put_pktinfo(msg, IPV6_2292PKTINFO, skb);
  if (want & rx_hoplimit_old) put_int(msg, IPV6_2292HOPLIMIT, nh[7]);
  if ((want & rx_hopopts_old) && hbh) put_header(msg, IPV6_2292HOPOPTS, nh + 40);
  if ((want & rx_dstopts_old) && opt->dst0) put_header(msg, IPV6_2292DSTOPTS, nh + opt->dst0);
  if ((want & rx_rthdr_old) && opt->srcrt) put_header(msg, IPV6_2292RTHDR, nh + opt->srcrt);
  if ((want & rx_dstopts_old) && opt->dst1) put_header(msg, IPV6_2292DSTOPTS, nh + opt->dst1);
  if (want & rx_orig_dst) {
    __be16 ports[2];
    if (!skb_copy_bits(skb, skb_transport_offset(skb), ports, 4)) {
      struct sockaddr_in6 sin6 = {};
      sin6.sin6_family = AF_INET6;
      memcpy(&sin6.sin6_addr, nh + 24, 16);
      sin6.sin6_port = ports[1];
      if (ipv6_addr_needs_scope(&sin6.sin6_addr)) sin6.sin6_scope_id = (u32)opt->iif;
      put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR_CMSG, sizeof(sin6), &sin6);
    }
  }
  if ((want & rx_frag_size) && opt->frag_max_size) put_int(msg, IPV6_RECVFRAGSIZE_CMSG, opt->frag_max_size);
}

void ip6_datagram_recv_ctl(struct sock *sk, struct sock_msg *msg, struct skbuff *skb) {
  dgram_recv_ctl_common(sk, msg, skb);
  dgram_recv_ctl_ipv6(sk, msg, skb);
}

// ---- the error queue ------------------------------------------------------------------------------

void dgram_queue_icmp_error(struct sock *sk, struct skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (!np->report_errors) return;
  const u8 *icmph = skb_transport_header(skb);
  struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone) return;
  clone->protocol = eth_proto(ETH_P_IPV6);
  struct skb_err_cb *serr = skb_err(clone);
  serr->ee.ee_errno = (u32)err;
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
  serr->ee.ee_type = icmph[0];
  serr->ee.ee_code = icmph[1];
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  serr->addr_offset = (u16)(skb->data + 24 - skb_network_header(skb));
  serr->port = port;
  if (skb_pull(clone, (unsigned int)(payload - skb->data))) {
    if (np->errors_ext && (icmph[0] == 1 || icmph[0] == 3)) {
      struct sock_ee_data_rfc4884 rfc = {0, 0};
      ip_icmp_error_rfc4884(clone, &rfc, 8, icmph[4] * 8);
      memcpy(&serr->ee.ee_data, &rfc, sizeof(rfc));
    }
    skb_reset_transport_header(clone);
    if (sock_queue_err_skb(sk, clone) == 0) return;
  }
  kfree_skb(clone);
}

namespace {

// Copies up to len bytes of a kept packet: the count copied, or a negative error.
int copy_kept(struct skbuff *skb, struct sock_msg *msg, int len) {
  int copied = (int)skb->len;
  if (copied > len) {
    msg->flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_msg(skb, 0, msg, copied);
  return err ? err : copied;
}

} // namespace

int ipv6_recv_error(struct sock *sk, struct sock_msg *msg, int len, int *addr_len) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb) return -EAGAIN;
  int copied = copy_kept(skb, msg, len);
  if (copied < 0) {
    kfree_skb(skb);
    return copied;
  }
  sock_recv_stamps(msg, sk, skb);
  struct skb_err_cb *serr = skb_err(skb);
  u8 origin = serr->ee.ee_origin;
  bool ipv4 = is_ipv4_packet(skb);
  const u8 *nh = skb_network_header(skb);
  if (msg->name && (origin == SO_EE_ORIGIN_LOCAL || origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 ||
                    serr->port)) {
    auto *sin = (struct sockaddr_in6 *)msg->name;
    memset(sin, 0, sizeof(*sin));
    sin->sin6_family = AF_INET6;
    sin->sin6_port = serr->port;
    const u8 *a = nh + serr->addr_offset;
    if (!ipv4) {
      memcpy(&sin->sin6_addr, a, 16);
      if (np->flowinfo_from_user) {
        // The quoted header's first word, 24 bytes before its destination.
        __be32 word;
        memcpy(&word, a - 24, 4);
        sin->sin6_flowinfo = word & __builtin_bswap32(0x0FFFFFFF);
      }
      if (ipv6_addr_needs_scope(&sin->sin6_addr)) sin->sin6_scope_id = (u32)serr->iif;
    } else {
      __be32 v4;
      memcpy(&v4, a, 4);
      set_v4mapped(&sin->sin6_addr, v4);
    }
    *addr_len = (int)sizeof(*sin);
  }
  struct {
    struct sock_ee_record ee;
    struct sockaddr_in6 offender;
  } errhdr;
  static_assert(sizeof(errhdr) == 44, "user ABI record (level 41, type 25)");
  memset(&errhdr, 0, sizeof(errhdr));
  errhdr.ee = serr->ee;
  if (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 || (origin != SO_EE_ORIGIN_LOCAL && serr->iif)) {
    errhdr.offender.sin6_family = AF_INET6;
    if (!ipv4) {
      memcpy(&errhdr.offender.sin6_addr, nh + 8, 16);
      if (ipv6_addr_needs_scope(&errhdr.offender.sin6_addr)) errhdr.offender.sin6_scope_id = (u32)serr->iif;
      if (np->rx_opts_wanted) ip6_datagram_recv_ctl(sk, msg, skb);
    } else {
      __be32 v4;
      memcpy(&v4, nh + 12, 4);
      set_v4mapped(&errhdr.offender.sin6_addr, v4);
      if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
  }
  put_cmsg(msg, SOL_IPV6, IPV6_RECVERR_CMSG, sizeof(errhdr), &errhdr);
  msg->flags |= MSG_ERRQUEUE;
  kfree_skb(skb);
  return copied;
}

int dgram_read_path_mtu(struct sock *sk, struct sock_msg *msg, int len, int *addr_len) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct skbuff *skb = __atomic_exchange_n(&np->pending_rxpmtu, nullptr, __ATOMIC_ACQ_REL);
  if (!skb) return -EAGAIN;
  int copied = copy_kept(skb, msg, len);
  if (copied >= 0) {
    __sock_recv_ts_and_drops(msg, sk, skb);
    struct ip6_mtuinfo notice;
    memcpy(&notice, skb->control_block, sizeof(notice));
    if (msg->name) {
      auto *sin = (struct sockaddr_in6 *)msg->name;
      *sin = {};
      sin->sin6_family = AF_INET6;
      sin->sin6_addr = notice.ip6m_addr.sin6_addr;
      sin->sin6_scope_id = notice.ip6m_addr.sin6_scope_id;
      *addr_len = (int)sizeof(*sin);
    }
    put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(notice), &notice);
  }
  kfree_skb(skb);
  return copied;
}

// ---- /proc lines ----------------------------------------------------------------------------------

void dgram_proc_line(struct seq_file *seq, struct sock *sk, u16 srcp, u16 destp, int rqueue, int bucket) {
  const u32 *src = sk_v6_rcv_saddr(sk)->s6_addr32, *dst = sk_v6_daddr(sk)->s6_addr32;
  seq_printf(seq,
             "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
             bucket, src[0], src[1], src[2], src[3], srcp, dst[0], dst[1], dst[2], dst[3], destp, sk->common.state,
             sk_wmem_alloc_get(sk), rqueue, 0, 0UL, 0, from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(sk)), 0,
             sock_i_ino(sk), (int)refcount_read(&sk->common.refcnt), sk, (unsigned int)atomic_read(&sk->drops));
}
