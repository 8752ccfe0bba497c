// ICMP echo sockets ("PING", datagram sockets of protocol 1): programs in
// the namespace's "ping_group_range" send echo requests and read the
// replies without raw-socket rights.  The echo identifier is the socket's
// local port: sockets sit on 64 chains by identifier, outgoing requests
// carry it, and echo replies and the errors quoting a request find their
// socket by it.  Also /proc/net/icmp.
#include "net/ping.h"
#include "net/checksum.h"
#include "net/datagram.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock_cmsg.h"
#include "net/udp.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "nolvo/rcupdate.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "nolvo/user_namespace.h"
#include "af_inet_internal.h"
#include "route_internal.h"

namespace {

constexpr unsigned int MSG_PROBE_FLAG = 0x10, MSG_CONFIRM_FLAG = 0x800;
constexpr u8 ICMP_ECHO_REQUEST = 8, ICMPV6_ECHO_REQUEST = 128;
constexpr u8 TOS_BITS = 0x1e;  // the type-of-service bits that steer the route

inline __be16 to_be16(u16 v) { return (__be16)((v >> 8) | (v << 8)); }

// The table: one processor, so bottom halves off stand for its lock (the
// receive path reads it from the softirq).
struct ping_table {
  struct hlist_head chains[PING_HTABLE_SIZE];
  u16 last_ident;  // the rover of automatic identifiers
} ping_table;

struct hlist_head *ping_chain(struct net_namespace *net, unsigned int ident) {
  return &ping_table.chains[(ident + net->hash_mix) % PING_HTABLE_SIZE];
}

struct sock *chain_sock(struct hlist_node *n) {
  return n ? container_of(n, struct sock, common.hash_link) : nullptr;
}

int ping6_recv_error_inert(struct sock *, struct sock_msg *, int, int *) { return -EAFNOSUPPORT; }
void ping6_recv_ctl_inert(struct sock *, struct sock_msg *, struct skbuff *) {}
int ping6_err_convert_inert(u8, u8, int *err) {
  *err = EAFNOSUPPORT;
  return 0;
}
void ping6_queue_error_inert(struct sock *, struct skbuff *, int, __be16, u32, u8 *) {}
bool ping6_chk_addr_inert(struct net_namespace *, const struct in6_addr *, const struct net_device *, int) {
  return false;
}

} // namespace

struct pingv6_ops_table pingv6_ops = {ping6_recv_error_inert, ping6_recv_ctl_inert,    ping6_recv_ctl_inert,
                                      ping6_err_convert_inert, ping6_queue_error_inert, ping6_chk_addr_inert};

void pingv6_ops_set_inert(void) {
  pingv6_ops = {ping6_recv_error_inert, ping6_recv_ctl_inert,    ping6_recv_ctl_inert,
                ping6_err_convert_inert, ping6_queue_error_inert, ping6_chk_addr_inert};
}

// ---- permission, identifiers and the table ----------------------------------------------------------------

int ping_init_sock(struct sock *sk) {
  struct inet_net_defaults *d = inet_net_defaults(sock_net(sk));
  if (sk->common.family == AF_INET6) sk->common.ipv6_only = 1;
  u32 low, high;
  inet_ping_group_range(d, &low, &high);
  const struct cred *cred = current_cred();
  if (cred->egid >= low && cred->egid <= high) return 0;
  const struct group_list *groups = cred->groups;
  for (int i = 0; groups && i < groups->count; i++)
    if (groups->gid[i] >= low && groups->gid[i] <= high) return 0;
  return -EACCES;
}

int ping_get_port(struct sock *sk, unsigned short ident) {
  struct net_namespace *net = sock_net(sk);
  int ret = 1;
  local_bh_disable();
  if (ident == 0) {
    // The next identifier after the rover that no socket on its chain holds.
    u32 candidate = ping_table.last_ident + 1u;
    for (u32 tries = 0; tries < 65536; tries++, candidate++) {
      u16 id = (u16)candidate;
      if (!id) continue;
      bool used = false;
      for (struct hlist_node *n = ping_chain(net, id)->first; n; n = n->next) {
        if (inet_num(chain_sock(n)) == id) {
          used = true;
          break;
        }
      }
      if (!used) {
        ping_table.last_ident = id;
        ident = id;
        break;
      }
    }
    if (ident == 0) goto out;
  } else {
    for (struct hlist_node *n = ping_chain(net, ident)->first; n; n = n->next) {
      struct sock *other = chain_sock(n);
      if (other != sk && inet_num(other) == ident && (!other->common.reuse || !sk->common.reuse)) goto out;
    }
  }
  inet_num(sk) = ident;
  if (hlist_unhashed(&sk->common.hash_link)) {
    sock_hold(sk);
    hlist_add_head(&sk->common.hash_link, ping_chain(net, ident));
    sock_prot_inuse_add(net, sk->common.proto, 1);
  }
  ret = 0;
out:
  local_bh_enable();
  return ret;
}

int ping_hash(struct sock *sk) {
  // Sockets are hashed when they take an identifier, never here.
  BUG();
  return 0;
}

void ping_unhash(struct sock *sk) {
  local_bh_disable();
  if (!hlist_unhashed(&sk->common.hash_link)) {
    hlist_del_init(&sk->common.hash_link);
    inet_num(sk) = 0;
    inet_sk(sk)->sport = 0;
    sock_prot_inuse_add(sock_net(sk), sk->common.proto, -1);
    __sock_put(sk);
  }
  local_bh_enable();
}

namespace {

// The first socket of the family on the identifier's chain that takes a
// packet to `local` (IPv4) or `local6` (IPv6) received on `ifindex` (or,
// through a layer-3 master, its slave `sdif`), with a reference, or null.
struct sock *ping_lookup(struct net_namespace *net, u16 ident, __be32 local, int ifindex,
                         const struct in6_addr *local6 = nullptr, int sdif = 0) {
  struct sock *found = nullptr;
  int family = local6 ? AF_INET6 : AF_INET;
  local_bh_disable();
  for (struct hlist_node *n = ping_chain(net, ident)->first; n; n = n->next) {
    struct sock *sk = chain_sock(n);
    if (inet_num(sk) != ident || !net_eq(sock_net(sk), net)) continue;
    if (sk->common.family != family) continue;
    if (local6) {
      const struct in6_addr *bound = sk_v6_rcv_saddr(sk);
      if (!ipv6_addr_any(bound) && !ipv6_addr_equal(bound, local6)) continue;
    } else if (inet_rcv_saddr(sk) && inet_rcv_saddr(sk) != local) {
      continue;
    }
    int bound = sk->common.bound_ifindex;
    if (bound && bound != ifindex && bound != sdif) continue;
    sock_hold(sk);
    found = sk;
    break;
  }
  local_bh_enable();
  return found;
}

} // namespace

// ---- bind and close ---------------------------------------------------------------------------------------------

namespace {

// The IPv6 form of bind's address check: a unicast address (or ::), a
// scoped one with its scope id, an existing device, the address configured
// on it unless non-local binding is allowed.  The check comes before the
// socket lock and its bound test, as for IPv4; the scope id becomes the
// bound device only once the bind goes ahead.
int ping_check_bind_v6(struct sock *sk, const struct sockaddr_in6 *addr, int addr_len) {
  if (addr_len < (int)sizeof(struct sockaddr_in6)) return -EINVAL;
  if (addr->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  u32 type = ipv6_addr_type(&addr->sin6_addr);
  bool scoped = ipv6_addr_needs_scope(&addr->sin6_addr);
  if ((type != IPV6_ADDR_ANY && !(type & IPV6_ADDR_UNICAST)) || (scoped && !addr->sin6_scope_id)) return -EINVAL;
  struct net_namespace *net = sock_net(sk);
  int ifindex = addr->sin6_scope_id ? (int)addr->sin6_scope_id : sk->common.bound_ifindex;
  rcu_read_lock();
  struct net_device *dev = ifindex ? dev_get_by_index_rcu(net, ifindex) : nullptr;
  if (ifindex && !dev) {
    rcu_read_unlock();
    return -ENODEV;
  }
  bool has_addr = pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped);
  rcu_read_unlock();
  struct inet_sock *inet = inet_sk(sk);
  bool nonlocal = ipv6_net(net)->ip_nonlocal_bind || inet->freebind || inet->transparent;
  if (!nonlocal && !has_addr && type != IPV6_ADDR_ANY) return -EADDRNOTAVAIL;
  return 0;
}

int ping_bind_v6(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  auto *addr = (const struct sockaddr_in6 *)uaddr;
  int err = ping_check_bind_v6(sk, addr, addr_len);
  if (err) return err;
  lock_sock(sk);
  int bound = sk->common.bound_ifindex;
  err = -EINVAL;
  if (inet_num(sk)) goto out;
  if (addr->sin6_scope_id) sk->common.bound_ifindex = (int)addr->sin6_scope_id;
  err = -EADDRINUSE;
  if (ping_get_port(sk, __builtin_bswap16(addr->sin6_port))) {
    sk->common.bound_ifindex = bound;
    goto out;
  }
  *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
  inet6_sk(sk)->tx_saddr = addr->sin6_addr;
  if (!ipv6_addr_any(&addr->sin6_addr)) sk->user_locks |= SOCK_BINDADDR_LOCK;
  if (addr->sin6_port) sk->user_locks |= SOCK_BINDPORT_LOCK;
  inet_sk(sk)->sport = to_be16(inet_num(sk));
  *sk_v6_daddr(sk) = in6addr_any;
  inet_dport(sk) = 0;
  sk_dst_reset(sk);
  err = 0;
out:
  release_sock(sk);
  return err;
}

} // namespace

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  struct inet_sock *inet = inet_sk(sk);
  auto *addr = (const struct sockaddr_in *)uaddr;
  struct net_namespace *net = sock_net(sk);
  if (sk->common.family == AF_INET6) return ping_bind_v6(sk, uaddr, addr_len);
  if (addr_len < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && !addr->sin_addr.s_addr))
    return -EAFNOSUPPORT;
  if (addr->sin_addr.s_addr) {
    unsigned int type = inet_bind_address_type(net, sk->common.bound_ifindex, addr->sin_addr.s_addr);
    bool nonlocal = inet_net_defaults(net)->ip_nonlocal_bind || inet->freebind || inet->transparent;
    if (nonlocal ? (type == RTN_MULTICAST_TYPE || type == RTN_BROADCAST_TYPE) : type != RTN_LOCAL_TYPE)
      return -EADDRNOTAVAIL;
  }
  u16 ident = __builtin_bswap16(addr->sin_port);
  lock_sock(sk);
  int err = -EINVAL;
  if (inet_num(sk)) goto out;
  {
    int bound = sk->common.bound_ifindex;
    err = -EADDRINUSE;
    if (ping_get_port(sk, ident)) {
      sk->common.bound_ifindex = bound;
      goto out;
    }
  }
  inet_rcv_saddr(sk) = inet->saddr = addr->sin_addr.s_addr;
  if (addr->sin_addr.s_addr) sk->user_locks |= SOCK_BINDADDR_LOCK;
  if (ident) sk->user_locks |= SOCK_BINDPORT_LOCK;
  inet->sport = to_be16(inet_num(sk));
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk_dst_reset(sk);
  err = 0;
out:
  release_sock(sk);
  return err;
}

void ping_close(struct sock *sk, long timeout) { sk_common_release(sk); }

// ---- sending ----------------------------------------------------------------------------------------------------

namespace {

} // namespace

int ping_common_sendmsg(int family, struct sock_msg *msg, size_t len, void *user_icmph, size_t icmph_len) {
  if (len > 0xffff) return -EMSGSIZE;
  if (len < icmph_len) return -EINVAL;
  if (msg->flags & MSG_OOB) return -EOPNOTSUPP;
  if (!copy_from_iter_full(user_icmph, icmph_len, &msg->iter)) return -EFAULT;
  auto *h = (const u8 *)user_icmph;
  u8 echo = family == AF_INET ? ICMP_ECHO_REQUEST : ICMPV6_ECHO_REQUEST;
  if (h[0] != echo || h[1] != 0) return -EINVAL;
  return 0;
}

// Copies the data after the ICMP header while summing it for the header's
// checksum.  IPv4 appends leave the header's room in the first buffer
// themselves; IPv6 appends count the header in the datagram, so the first
// piece (offset 0) skips its 8 bytes here and the header is written later.
int ping_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *pfh = (struct ping_fake_header *)from;
  if (pfh->family == AF_INET6) {
    constexpr int hlen = (int)sizeof(pfh->icmph);
    if (offset == 0) {
      if (len < hlen) return -EINVAL;
      to += hlen;
      len -= hlen;
      odd += hlen;
    } else if (offset < hlen) {
      return -EINVAL;  // a piece never starts inside the header
    }
  }
  u32 sum = 0;
  if (!csum_and_copy_from_iter_full(to, (size_t)len, &sum, &pfh->msg->iter)) return -EFAULT;
  pfh->wcheck = csum_block_add(pfh->wcheck, sum, offset);
  if (skb->ip_summed != CHECKSUM_PARTIAL) skb->csum = csum_block_add(skb->csum, sum, odd);
  return 0;
}

namespace {

int ping_push_pending(struct sock *sk, struct ping_fake_header *pfh, struct ipv4_flow_key *fl) {
  struct skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb) return 0;
  auto *icmph = (struct icmp_header *)pfh->icmph;
  pfh->wcheck = csum_partial(icmph, sizeof(*icmph), pfh->wcheck);
  icmph->checksum = csum_fold(pfh->wcheck);
  memcpy(icmp_hdr(skb), icmph, sizeof(*icmph));
  skb->ip_summed = CHECKSUM_NONE;
  return ip_push_pending(sk, fl);
}

int ping_v4_sendmsg(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  struct icmp_header user_icmph;
  int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
  if (err) return err;

  __be32 daddr;
  if (msg->name) {
    auto *usin = (const struct sockaddr_in *)msg->name;
    if (msg->namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    daddr = usin->sin_addr.s_addr;
  } else {
    if (sk->common.state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
  }

  struct ip_send_cookie ipc = {};
  ipc.tos = -1;
  ipc.mark = sk->mark;
  ipc.tsflags = sk->tsflags;
  ipc.oif = sk->common.bound_ifindex;
  ipc.addr = inet->saddr;
  u8 optbuf[sizeof(struct ip_option_info) + 40];
  bool free_opt = false;
  if (msg->controllen) {
    err = ip_cmsg_parse_send(sk, msg, &ipc, false);
    if (err) {
      if (ipc.opt) kfree(ipc.opt);
      return err;
    }
    if (ipc.opt) free_opt = true;
  }
  if (!ipc.opt) {
    // The socket's own options are replaced under RCU: copy them inside a read-side section.
    rcu_read_lock();
    auto *sopt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
    if (sopt && sopt->opt_len) {
      memcpy(optbuf, sopt, sizeof(*sopt) + sopt->opt_len);
      ipc.opt = (struct ip_option_info *)optbuf;
    }
    rcu_read_unlock();
  }
  __be32 saddr = ipc.addr;
  __be32 faddr = daddr;
  ipc.addr = daddr;
  if (ipc.opt && ipc.opt->srr_at) {
    if (!daddr) {
      err = -EINVAL;
      goto done;
    }
    faddr = ipc.opt->first_hop;
  }
  {
    u8 tos = (ipc.tos >= 0 ? (u8)ipc.tos : inet->tos) & TOS_BITS;
    if (sock_flag(sk, sk_flag::local_route) || (msg->flags & MSG_DONTROUTE) ||
        (ipc.opt && (ipc.opt->flags & IPOPT_STRICT_ROUTE)))
      tos |= RTO_ONLINK;
    if (ipv4_is_multicast(daddr)) {
      if (!ipc.oif || netif_index_is_l3_master(net, ipc.oif)) ipc.oif = inet->mc_index;
      if (!saddr) saddr = inet->mc_addr;
    } else if (!ipc.oif) {
      ipc.oif = inet->uc_index;
    }
    struct ipv4_flow_key fl = {};
    fl.out_ifindex = ipc.oif;
    fl.mark = ipc.mark;
    fl.tos = tos;
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.protocol = (u8)sk->protocol;
    fl.flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
    fl.destination = faddr;
    fl.source = saddr;
    // The ICMP type and code stand in the port fields, as policy rules and IPsec selectors read them.
    fl.source_port = __builtin_bswap16(user_icmph.type);
    fl.dest_port = __builtin_bswap16(user_icmph.code);
    fl.uid = sk->uid;
    struct ipv4_route *rt = ip_route_output_flow(net, &fl, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      if (err == -ENETUNREACH) ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
      goto done;
    }
    if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, sk_flag::broadcast)) {
      ip_rt_put(rt);
      err = -EACCES;
      goto done;
    }
    if ((msg->flags & MSG_CONFIRM_FLAG) && (msg->flags & MSG_PROBE_FLAG)) {
      if (rt->dst.ops && rt->dst.ops->confirm_neigh) rt->dst.ops->confirm_neigh(&rt->dst, &fl.destination);
      if (!len) {
        ip_rt_put(rt);
        goto done;
      }
    }
    if (!ipc.addr) ipc.addr = fl.destination;
    struct ping_fake_header pfh = {};
    auto *icmph = (struct icmp_header *)pfh.icmph;
    icmph->type = user_icmph.type;
    icmph->code = user_icmph.code;
    icmph->checksum = 0;
    icmph->un.echo.id = inet->sport;
    icmph->un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET;
    lock_sock(sk);
    err = ip_append_to_socket(sk, &fl, ping_getfrag, &pfh, (int)len, (int)sizeof(struct icmp_header), &ipc, &rt,
                              msg->flags);
    if (err)
      ip_flush_pending(sk);
    else
      err = ping_push_pending(sk, &pfh, &fl);
    release_sock(sk);
    ip_rt_put(rt);
  }
done:
  if (free_opt) kfree(ipc.opt);
  // The sent request was counted as it left the IP layer, once.
  return err ? err : (int)len;
}

} // namespace

// ---- receiving --------------------------------------------------------------------------------------------------

int ping_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  bool v6 = sk->common.family == AF_INET6;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE) {
    // IPv6's reader through its hooks: the inert ones refuse while IPv6 is not set up.
    if (v6) return pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len);
    return ip_error_queue_receive(sk, msg, (int)len, addr_len);
  }
  int err = 0;
  struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  if (copied > len) {
    msg->flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  if (!err) {
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (v6) {
      if (msg->name) {
        auto *sin6 = (struct sockaddr_in6 *)msg->name;
        memset(sin6, 0, sizeof(*sin6));
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, skb_network_header(skb) + 8, 16);
        // The flow information (traffic class and label of the header's first word) when the socket asked for it.
        if (inet6_sk(sk)->flowinfo_from_user) {
          __be32 word;
          memcpy(&word, skb_network_header(skb), 4);
          sin6->sin6_flowinfo = word & __builtin_bswap32(0x0FFFFFFF);
        }
        if (ipv6_addr_needs_scope(&sin6->sin6_addr))
          sin6->sin6_scope_id = (u32)((struct ipv6_skb_cb *)skb->control_block)->iif;
        *addr_len = (int)sizeof(*sin6);
      }
      if (inet6_sk(sk)->rx_opts_wanted) pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
      if (inet6_sk(sk)->rx_opts_wanted) pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
    } else if (msg->name) {
      auto *sin = (struct sockaddr_in *)msg->name;
      sin->sin_family = AF_INET;
      sin->sin_port = 0;
      sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
      memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
      *addr_len = (int)sizeof(*sin);
    }
    if (!v6 && inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(struct icmp_header), 0);
  }
  skb_free_datagram(sk, skb);
  return err ? err : (int)copied;
}

int ping_queue_rcv_skb(struct sock *sk, struct skbuff *skb) {
  // An IPv6 reply keeps its receive state in the control block for the reader.
  if (sk->common.family == AF_INET) ipv4_pktinfo_stash(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

bool ping_rcv(struct skbuff *skb) {
  // The ICMP handlers see the data after the header; the socket reads the whole message.
  skb_push(skb, sizeof(struct icmp_header));
  const struct icmp_header *icmph = icmp_hdr(skb);
  struct sock *sk = ping_lookup(dev_net(skb->dev), __builtin_bswap16(icmph->un.echo.id), ip_hdr(skb)->daddr,
                                skb->dev->ifindex, nullptr, ip_l3_slave_index(skb));
  bool queued = false;
  if (sk) {
    struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) queued = ping_queue_rcv_skb(sk, clone) == 0;
    sock_put(sk);
  }
  skb_pull(skb, sizeof(struct icmp_header));
  return queued;
}

namespace {

// The slave an IPv6 packet came in on when an L3 master took it, else 0.
int ping6_slave_index(const struct skbuff *skb) {
  const auto *cb = (const struct ipv6_skb_cb *)skb->control_block;
  return (cb->flags & IP6SKB_L3SLAVE) ? cb->iif : 0;
}

} // namespace

bool ping_rcv_v6(struct skbuff *skb) {
  skb_push(skb, sizeof(struct icmp_header));
  const auto *icmph = (const struct icmp_header *)skb->data;
  const auto *local = (const struct in6_addr *)(skb_network_header(skb) + 24);
  struct sock *sk = ping_lookup(dev_net(skb->dev), __builtin_bswap16(icmph->un.echo.id), 0, skb->dev->ifindex, local,
                                ping6_slave_index(skb));
  bool queued = false;
  if (sk) {
    struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) queued = ping_queue_rcv_skb(sk, clone) == 0;
    sock_put(sk);
  }
  skb_pull(skb, sizeof(struct icmp_header));
  return queued;
}

void ping_err(struct skbuff *skb, int offset, u32 info) {
  const auto *iph = (const struct ipv4_header *)skb->data;
  const auto *quoted = (const struct icmp_header *)(skb->data + offset);
  if (quoted->type != ICMP_ECHO_REQUEST || quoted->code != 0) return;
  int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
  struct sock *sk = ping_lookup(dev_net(skb->dev), __builtin_bswap16(quoted->un.echo.id), iph->saddr,
                                skb->dev->ifindex, nullptr, ip_l3_slave_index(skb));
  if (!sk) return;
  struct inet_sock *inet = inet_sk(sk);
  int err = 0;
  bool harderr = false;
  switch (type) {
  default:
  case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
  case ICMP_SOURCE_QUENCH: err = EREMOTEIO; break;
  case ICMP_PARAMETERPROB:
    err = EPROTO;
    harderr = true;
    break;
  case ICMP_DEST_UNREACH:
    if (code == ICMP_FRAG_NEEDED) {
      ipv4_sk_update_pmtu(skb, sk, info);
      // A socket that never sets don't-fragment learns nothing from it.
      if (inet->pmtu_mode == 0) goto out;
      err = EMSGSIZE;
      harderr = true;
    } else {
      err = EHOSTUNREACH;
      if (code <= NR_ICMP_UNREACH) {
        harderr = icmp_err_convert[code].fatal != 0;
        err = icmp_err_convert[code].errno_value;
      }
    }
    break;
  case ICMP_REDIRECT:
    ipv4_sk_redirect(skb, sk);
    err = EREMOTEIO;
    break;
  }
  if (inet->recverr) {
    ip_icmp_error_queue(sk, skb, err, 0, info, (u8 *)quoted);
  } else if (!harderr || sk->common.state != TCP_ESTABLISHED) {
    goto out;
  }
  sk->pending_error = err;
  sk->error_report(sk);
out:
  sock_put(sk);
}

void ping_err_v6(struct skbuff *skb, int offset, u8 type, u8 code, __be32 info) {
  const u8 *quoted = skb->data + offset;
  if (quoted[1] != 0) return;
  const auto *local = (const struct in6_addr *)(skb->data + 8);
  u16 ident = (u16)(quoted[4] << 8 | quoted[5]);
  struct sock *sk = ping_lookup(dev_net(skb->dev), ident, 0, skb->dev->ifindex, local, ping6_slave_index(skb));
  if (!sk) return;
  int err;
  int harderr = pingv6_ops.icmpv6_err_convert(type, code, &err);
  if (inet6_sk(sk)->report_errors) {
    pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, __builtin_bswap32(info), (u8 *)quoted);
  } else if (!harderr || sk->common.state != TCP_ESTABLISHED) {
    sock_put(sk);
    return;
  }
  sk->pending_error = err;
  sk->error_report(sk);
  sock_put(sk);
}

// ---- /proc/net/icmp ---------------------------------------------------------------------------------------------

namespace {

struct ping_iter_state {
  struct seq_net_private p;
  int bucket;
  int family;
};

bool listed(struct seq_file *seq, struct sock *sk) {
  return net_eq(sock_net(sk), seq_file_net(seq)) &&
         sk->common.family == ((struct ping_iter_state *)seq->private_data)->family;
}

struct sock *ping_first(struct seq_file *seq) {
  auto *st = (struct ping_iter_state *)seq->private_data;
  for (st->bucket = 0; st->bucket < (int)PING_HTABLE_SIZE; st->bucket++) {
    for (struct hlist_node *n = ping_table.chains[st->bucket].first; n; n = n->next) {
      if (listed(seq, chain_sock(n))) return chain_sock(n);
    }
  }
  return nullptr;
}

struct sock *ping_next(struct seq_file *seq, struct sock *sk) {
  auto *st = (struct ping_iter_state *)seq->private_data;
  do {
    sk = chain_sock(sk->common.hash_link.next);
    while (!sk && ++st->bucket < (int)PING_HTABLE_SIZE) sk = chain_sock(ping_table.chains[st->bucket].first);
  } while (sk && !listed(seq, sk));
  return sk;
}

int ping_seq_show(struct seq_file *seq, void *v) {
  seq_setwidth(seq, 127);
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq,
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
             "pointer drops");
  } else {
    auto *sk = (struct sock *)v;
    auto *st = (struct ping_iter_state *)seq->private_data;
    u32 uid = from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(sk));
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", st->bucket,
               (u32)inet_rcv_saddr(sk), (unsigned int)inet_num(sk), (u32)inet_daddr(sk),
               (unsigned int)__builtin_bswap16(inet_dport(sk)), (unsigned int)sk->common.state,
               (u32)sk_wmem_alloc_get(sk), (u32)sk_rmem_alloc_get(sk), 0u, 0ul, 0u, uid, 0, sock_i_ino(sk),
               (int)refcount_read(&sk->common.refcnt), sk, (u32)atomic_read(&sk->drops));
  }
  seq_pad(seq, '\n');
  return 0;
}

const struct seq_ops ping_v4_seq_ops = {ping_seq_start, ping_seq_stop, ping_seq_next, ping_seq_show};

int ping_net_init(struct net_namespace *net) {
  if (!proc_create_net("icmp", 0444, net->proc_net, &ping_v4_seq_ops, sizeof(struct ping_iter_state))) return -ENOMEM;
  return 0;
}
void ping_net_exit(struct net_namespace *net) { remove_proc_entry("icmp", net->proc_net); }
struct pernet_ops_record ping_net_ops = {{}, ping_net_init, nullptr, ping_net_exit, nullptr, nullptr, 0};

} // namespace

const unsigned int ping_seq_private_size = sizeof(struct ping_iter_state);
int ping_seq_bucket(struct seq_file *seq) { return ((struct ping_iter_state *)seq->private_data)->bucket; }

void *ping_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start_family(seq, pos, AF_INET); }

void *ping_seq_start_family(struct seq_file *seq, loff_t *pos, int family) {
  ((struct ping_iter_state *)seq->private_data)->family = family;
  local_bh_disable();
  if (!*pos) return SEQ_START_TOKEN;
  struct sock *sk = ping_first(seq);
  for (loff_t n = *pos - 1; sk && n; n--) sk = ping_next(seq, sk);
  return sk;
}

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  if (v == SEQ_START_TOKEN) return ping_first(seq);
  return ping_next(seq, (struct sock *)v);
}

void ping_seq_stop(struct seq_file *seq, void *v) { local_bh_enable(); }

// ---- the proto record and start-up -----------------------------------------------------------------------------

struct proto ping_prot = {
    .close = ping_close,
    .pre_connect = nullptr,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = ping_init_sock,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .keepalive = nullptr,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .sendpage = nullptr,
    .bind = ping_bind,
    .bind_add = nullptr,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .rehash = nullptr,
    .get_port = ping_get_port,
    .inuse_idx = 0,
    .stream_memory_free = nullptr,
    .stream_memory_read = nullptr,
    .enter_memory_pressure = nullptr,
    .leave_memory_pressure = nullptr,
    .memory_allocated = nullptr,
    .sockets_allocated = nullptr,
    .memory_pressure = nullptr,
    .sysctl_mem = nullptr,
    .sysctl_wmem = nullptr,
    .sysctl_rmem = nullptr,
    .sysctl_wmem_offset = 0,
    .sysctl_rmem_offset = 0,
    .max_header = 0,
    .no_autobind = false,
    .slab = nullptr,
    .obj_size = sizeof(struct inet_sock),
    .slab_flags = 0,
    .useroffset = 0,
    .usersize = 0,
    .orphan_count = nullptr,
    .rsk_prot = nullptr,
    .twsk_prot = nullptr,
    .h = nullptr,
    .owner = nullptr,
    .name = "PING",
    .node = {},
    .diag_destroy = nullptr,
};

namespace {

struct inet_socket_type_entry ping_type_entry = {
    {}, SOCK_DGRAM, 1, &ping_prot, &inet_sockraw_ops, INET_PROTOSW_REUSE,
};

} // namespace

int ping_proto_init(void) { return proto_register(&ping_prot, 1); }

void ping_register_type(void) { inet_register_protosw(&ping_type_entry); }

int ping_proc_init(void) { return register_pernet_subsys(&ping_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_net_ops); }
