// The AF_INET6 socket layer: the socket-type lists through which
// socket(10, type, protocol) finds its transport, the creation of the IPv6
// sock (which can carry IPv4 through mapped addresses), bind, names,
// release, ioctl dispatch and message passing, the two operation tables,
// and the IPv6 operation tables published at the end of start-up.
#include "net/exthdrs.h"
#include "nolvo/bpf_cgroup.h"
#include "net/anycast6.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "ip6_flowlabel.h"
#include "net/addrconf.h"
#include "net/datagram.h"
#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ip6_dst.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6.h"
#include "net/ndisc.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/sock_cmsg.h"
#include "net/xfrm.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/uaccess.h"
#include "../ipv4/af_inet_internal.h"
#include "../core/sock_neighbours.h"
#include "af_inet6_internal.h"
#include "net/ip6_fragment.h"
#include "net/route6_exception.h"
#include "udp6_internal.h"

namespace {

constexpr int IPPROTO_RAW_NUM = 255, IPPROTO_MAX_NUM = 263;
constexpr int MSG_DONTWAIT_FLAG = 0x40;
constexpr u8 TCP_CLOSE_STATE = 7, TCP_SYN_SENT_STATE = 2;

struct list_head inetsw6[SOCK_MAX];
spinlock_t inetsw6_lock;

inline __be16 to_be16(u16 v) { return (__be16)((v >> 8) | (v << 8)); }

} // namespace

void inet6_socket_types_init(void) {
  for (auto &l : inetsw6) INIT_LIST_HEAD(&l);
  spin_lock_init(&inetsw6_lock);
}

// ---- the socket-type lists -------------------------------------------------------------------------

int inet6_register_protosw(struct inet_socket_type_entry *p) {
  if (p->type >= SOCK_MAX) {
    pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
    return -EINVAL;
  }
  spin_lock_bh(&inetsw6_lock);
  struct list_head *last_perm = &inetsw6[p->type];
  struct inet_socket_type_entry *answer;
  list_for_each_entry(answer, &inetsw6[p->type], link) {
    if (!(answer->flags & INET_PROTOSW_PERMANENT)) break;
    if (answer->protocol == p->protocol) {
      spin_unlock_bh(&inetsw6_lock);
      pr_err("IPv6: Attempt to override permanent protocol %d\n", p->protocol);
      return -EPERM;
    }
    last_perm = &answer->link;
  }
  list_add(&p->link, last_perm);
  spin_unlock_bh(&inetsw6_lock);
  return 0;
}

void inet6_unregister_protosw(struct inet_socket_type_entry *p) {
  if (p->flags & INET_PROTOSW_PERMANENT) {
    pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
    return;
  }
  spin_lock_bh(&inetsw6_lock);
  list_del(&p->link);
  spin_unlock_bh(&inetsw6_lock);
  synchronize_net();
}

// ---- creation --------------------------------------------------------------------------------------

int inet6_socket_create(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  if (protocol < 0 || protocol >= IPPROTO_MAX_NUM) return -EINVAL;
  if (sock->type < 0 || sock->type >= SOCK_MAX) return -ESOCKTNOSUPPORT;
  struct inet_socket_type_entry *answer = nullptr;
  int err = inet_socket_type_find(net, &inetsw6[sock->type], AF_INET6, sock->type, &protocol, kern, &answer);
  if (err) return err;

  sock->ops = answer->ops;
  struct proto *answer_prot = answer->prot;
  u8 answer_flags = answer->flags;
  WARN_ON(!answer_prot->slab);
  struct sock *sk = sk_alloc(net, AF_INET6, GFP_KERNEL, answer_prot, kern);
  if (!sk) return -ENOBUFS;
  sock_init_data(sock, sk);
  struct inet_sock *inet = inet_sk(sk);
  if (answer_flags & INET_PROTOSW_REUSE) sk->common.reuse = 1;
  inet->is_conn_sock = (answer_flags & INET_PROTOSW_ICSK) != 0;
  if (sock->type == SOCK_RAW) {
    inet_num(sk) = (u16)protocol;
    if (protocol == IPPROTO_RAW_NUM) inet->hdrincl = 1;
  }
  sk->protocol = (u16)protocol;
  sk->backlog_rcv = answer_prot->backlog_rcv;
  sk->common.family = AF_INET6;
  sk->destruct = inet_sock_destruct;

  // The IPv6 state sits at the end of the transport's object.
  auto *np = (struct ipv6_sock_info *)((u8 *)sk + answer_prot->obj_size - sizeof(struct ipv6_sock_info));
  inet->pinet6 = np;
  np->uc_hops = -1;
  np->mc_hops = 1;
  np->mc_loop = 1;
  np->mc_all = 1;
  np->pmtu_mode = 1;
  np->echo_flowlabel = ipv6_net(net)->flowlabel_reflect & 1;
  sk->common.ipv6_only = ipv6_net(net)->bindv6only != 0;

  inet->ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;
  inet->pmtu_mode = inet_net_defaults(net)->ip_no_pmtu_disc ? 0 : 1;

  err = 0;
  if (inet_num(sk)) {
    inet->sport = to_be16(inet_num(sk));
    if (answer_prot->hash) err = answer_prot->hash(sk);
  }
  if (!err && answer_prot->init) err = answer_prot->init(sk);
  if (!err && !kern) err = BPF_CGROUP_RUN_SK(sk, CG_INET_SOCK_CREATE);
  if (err) {
    sk_common_release(sk);
    return err;
  }
  return 0;
}

// ---- bind ------------------------------------------------------------------------------------------

int inet6_bind_address(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags) {
  auto *addr = (struct sockaddr_in6 *)uaddr;
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (addr->sin6_family != AF_INET6) return -EAFNOSUPPORT;
  u32 addr_type = ipv6_addr_type(&addr->sin6_addr);
  if ((addr_type & IPV6_ADDR_MULTICAST) && sk->type == SOCK_STREAM) return -EINVAL;
  u16 snum = (u16)((addr->sin6_port >> 8) | (addr->sin6_port << 8));
  const struct inet_net_defaults *d4 = inet_net_defaults(net);
  if (snum && snum < (u16)d4->ip_unprivileged_port_start && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
    return -EACCES;
  if (flags & BIND_TAKE_SOCK_LOCK) lock_sock(sk);
  int err = -EINVAL;
  bool saved_ipv6only = sk->common.ipv6_only;
  __be32 v4addr = 0;
  if (sk->common.state != TCP_CLOSE_STATE || inet_num(sk)) goto out;

  if (addr_type == IPV6_ADDR_MAPPED) {
    if (sk->common.ipv6_only) goto out;
    v4addr = addr->sin6_addr.s6_addr32[3];
    struct net_device *dev = nullptr;
    rcu_read_lock();
    if (sk->common.bound_ifindex) {
      dev = dev_get_by_index_rcu(net, sk->common.bound_ifindex);
      if (!dev) {
        rcu_read_unlock();
        err = -ENODEV;
        goto out;
      }
    }
    unsigned int chk = inet_addr_type_dev_table(net, dev, v4addr);
    rcu_read_unlock();
    bool nonlocal = d4->ip_nonlocal_bind || inet->freebind || inet->transparent;
    if (!nonlocal && v4addr != 0 && chk != RTN_LOCAL_TYPE && chk != RTN_MULTICAST_TYPE && chk != RTN_BROADCAST_TYPE) {
      err = -EADDRNOTAVAIL;
      goto out;
    }
  } else if (addr_type != IPV6_ADDR_ANY) {
    rcu_read_lock();
    bool scoped = (addr_type & IPV6_ADDR_LINKLOCAL) ||
                  ((addr_type & IPV6_ADDR_MULTICAST) && (addr_type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)));
    if (scoped) {
      if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
        sk->common.bound_ifindex = (int)addr->sin6_scope_id;
      if (!sk->common.bound_ifindex) {
        rcu_read_unlock();
        err = -EINVAL;
        goto out;
      }
    }
    struct net_device *dev = nullptr;
    if (sk->common.bound_ifindex) {
      dev = dev_get_by_index_rcu(net, sk->common.bound_ifindex);
      if (!dev) {
        rcu_read_unlock();
        err = -ENODEV;
        goto out;
      }
    }
    if (!(addr_type & IPV6_ADDR_MULTICAST)) {
      bool nonlocal = ipv6_net(net)->ip_nonlocal_bind || inet->freebind || inet->transparent;
      if (!nonlocal && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
        rcu_read_unlock();
        err = -EADDRNOTAVAIL;
        goto out;
      }
    }
    rcu_read_unlock();
    // No IPv4 packet can match 127.0.0.6.
    v4addr = __builtin_bswap32(0x7f000006);
  }

  inet_rcv_saddr(sk) = v4addr;
  inet->saddr = v4addr;
  *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
  if (!(addr_type & IPV6_ADDR_MULTICAST)) np->tx_saddr = addr->sin6_addr;
  if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED) sk->common.ipv6_only = 1;

  if (snum || !(inet->bind_no_port || (flags & BIND_NO_PORT_PICK))) {
    if (sk->common.proto->get_port(sk, snum)) {
      sk->common.ipv6_only = saved_ipv6only;
      inet_rcv_saddr(sk) = inet->saddr = 0;
      *sk_v6_rcv_saddr(sk) = in6addr_any;
      np->tx_saddr = in6addr_any;
      err = -EADDRINUSE;
      goto out;
    }
    if (!(flags & BIND_BPF_CALLER)) {
      err = BPF_CGROUP_RUN_SK(sk, CG_INET6_POST_BIND);
      if (err) {
        sk->common.ipv6_only = saved_ipv6only;
        inet_rcv_saddr(sk) = inet->saddr = 0;
        *sk_v6_rcv_saddr(sk) = in6addr_any;
        np->tx_saddr = in6addr_any;
        goto out;
      }
    }
  }
  if (addr_type != IPV6_ADDR_ANY) sk->user_locks |= SOCK_BINDADDR_LOCK;
  if (snum) sk->user_locks |= SOCK_BINDPORT_LOCK;
  inet->sport = to_be16(inet_num(sk));
  inet_dport(sk) = 0;
  inet_daddr(sk) = 0;
  err = 0;
out:
  if (flags & BIND_TAKE_SOCK_LOCK) release_sock(sk);
  return err;
}

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  if (sk->common.proto->bind) return sk->common.proto->bind(sk, uaddr, addr_len);
  if (addr_len < 24) return -EINVAL;
  int err = BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, CG_INET6_BIND, nullptr);
  if (err) return err;
  return inet6_bind_address(sk, uaddr, addr_len, BIND_TAKE_SOCK_LOCK);
}

// Whether the sock's own multicast sends loop back.
bool inet6_sk_mc_loop(const struct sock *sk) { return inet6_sk(sk)->mc_loop; }
// The bytes the socket's sticky extension headers add to each packet.
u32 ipv6_sock_txoptions_len(const struct sock *sk) {
  rcu_read_lock();
  const auto *opt = (const struct ipv6_tx_options *)__atomic_load_n(&inet6_sk(sk)->tx_opts, __ATOMIC_ACQUIRE);
  u32 len = opt ? (u32)opt->opt_flen + opt->opt_nflen : 0;
  rcu_read_unlock();
  return len;
}

// ---- names, release, ioctls, messages ----------------------------------------------------------------

int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer) {
  struct sock *sk = sock->sk;
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  auto *sin = (struct sockaddr_in6 *)uaddr;
  *sin = {};
  sin->sin6_family = AF_INET6;
  if (peer) {
    if (!inet_dport(sk)) return -ENOTCONN;
    if ((sk->common.state == TCP_CLOSE_STATE || sk->common.state == TCP_SYN_SENT_STATE) && peer == 1)
      return -ENOTCONN;
    sin->sin6_port = inet_dport(sk);
    sin->sin6_addr = *sk_v6_daddr(sk);
    if (np->flowinfo_from_user) sin->sin6_flowinfo = np->tx_flowlabel;
  } else {
    sin->sin6_addr = ipv6_addr_any(sk_v6_rcv_saddr(sk)) ? np->tx_saddr : *sk_v6_rcv_saddr(sk);
    sin->sin6_port = inet->sport;
  }
  u32 type = ipv6_addr_type(&sin->sin6_addr);
  if ((type & IPV6_ADDR_LINKLOCAL) || ((type & IPV6_ADDR_MULTICAST) && (type & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK))))
    sin->sin6_scope_id = (u32)sk->common.bound_ifindex;
  // The program sees the name under the socket lock; what it returns changes nothing.
  if (cgroup_bpf_enabled()) {
    lock_sock(sk);
    BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, peer ? CG_INET6_GETPEERNAME : CG_INET6_GETSOCKNAME, nullptr);
    release_sock(sk);
  }
  return (int)sizeof(struct sockaddr_in6);
}

int inet6_release(struct socket *sock) {
  if (!sock->sk) return -EINVAL;
  ipv6_sock_mc_leave_all(sock->sk);
  ipv6_socket_anycast_close(sock->sk);
  return inet_release(sock);
}

void inet6_destroy_sock(struct sock *sk) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (np) kfree_skb(__atomic_exchange_n(&np->pending_rxpmtu, nullptr, __ATOMIC_ACQ_REL));
  if (np) flow_label_socket_release_all(sk);
  if (np) kfree_skb(__atomic_exchange_n(&np->saved_rx_pkt, nullptr, __ATOMIC_ACQ_REL));
  if (np) ipv6_tx_options_release(sk, ipv6_tx_options_swap(sk, nullptr));
}

int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  switch (cmd) {
  case 0x890B:
  case 0x890C: {
    u8 rtmsg[72];
    if (_copy_from_user(rtmsg, (const void __user *)arg, sizeof(rtmsg))) return -EFAULT;
    return ipv6_route_ioctl_request(sock_net(sk), cmd, rtmsg);
  }
  case 0x8916:
    return addrconf_ioctl_add(sock_net(sk), (const void __user *)arg);
  case 0x8936:
    return addrconf_ioctl_del(sock_net(sk), (const void __user *)arg);
  case 0x8918:
    return addrconf_ioctl_set_tunnel_destination(sock_net(sk), (const void __user *)arg);
  default:
    if (!sk->common.proto->ioctl) return -ENOIOCTLCMD;
    return sk->common.proto->ioctl(sk, (int)cmd, arg);
  }
}

int inet6_send_message(struct socket *sock, struct sock_msg *msg, size_t size) {
  struct sock *sk = sock->sk;
  if (inet_send_prepare(sk)) return -EAGAIN;
  return sk->common.proto->sendmsg(sk, msg, size);
}

int inet6_receive_message(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  int err = sk->common.proto->recvmsg(sk, msg, size, flags & MSG_DONTWAIT_FLAG, flags & ~MSG_DONTWAIT_FLAG, &addr_len);
  if (err >= 0) msg->namelen = addr_len;
  return err;
}

const struct proto_ops inet6_stream_ops = {
    .family = AF_INET6,
    .flags = PROTO_CMSG_DATA_ONLY,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_send_message,
    .recvmsg = inet6_receive_message,
    .mmap = tcp_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

const struct proto_ops inet6_dgram_ops = {
    .family = AF_INET6,
    .flags = 0,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet6_send_message,
    .recvmsg = inet6_receive_message,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

// ---- the family and the published tables -------------------------------------------------------------

namespace {

const struct socket_family inet6_family = {AF_INET6, inet6_socket_create, nullptr};

int route_input_status(struct skbuff *skb) {
  ip6_route_receive(skb);
  return skb_dst(skb)->error;
}

int table_lookup(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
                 struct fib6_lookup_result *res, int flags) {
  return fib6_table_select(net, table, oif, fl6, res, flags);
}

// The UDP socket lookup of BPF programs, on the table they name.
struct sock *bpf_udp6_lookup(struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif, int sdif, void *tbl,
                             struct skbuff *skb) {
  return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, sdif, (struct udp_table *)tbl, skb);
}

struct ipv6_core_hooks ipv6_hooks_live;
const struct ipv6_bpf_hooks ipv6_bpf_hooks_live = {inet6_bind_address, bpf_udp6_lookup};

} // namespace

int inet6_register_families(void) {
  // The transports (TCP, UDP, raw and ping) register their socket types themselves.
  return sock_register(&inet6_family);
}

void inet6_unregister_families(void) { sock_unregister(AF_INET6); }

void ipv6_publish_hooks(void) {
  ipv6_hooks_live = ipv6_hooks_unavailable;
  ipv6_hooks_live.ipv6_sock_mc_join = ipv6_sock_mc_join;
  ipv6_hooks_live.ipv6_sock_mc_drop = ipv6_sock_mc_drop;
  ipv6_hooks_live.ipv6_route_input = route_input_status;
  ipv6_hooks_live.xfrm6_local_rxpmtu = xfrm_ipv6_local_rxpmtu;
  ipv6_hooks_live.xfrm6_udp_encap_rcv = xfrm_ipv6_udp_encap_receive;
  ipv6_hooks_live.xfrm6_rcv_encap = xfrm6_rcv_encap;
  ipv6_hooks_live.ipv6_dst_lookup_flow = ip6_dst_lookup_flow;
  ipv6_hooks_live.fib6_get_table = fib6_get_table;
  ipv6_hooks_live.fib6_table_lookup = table_lookup;
  ipv6_hooks_live.fib6_lookup = fib6_lookup_result;
  ipv6_hooks_live.fib6_select_path = fib6_choose_path;
  ipv6_hooks_live.ip6_mtu_from_fib6 = ip6_mtu_of_result;
  ipv6_hooks_live.fib6_update_sernum = fib6_stamp_path_serial_locked;
  ipv6_hooks_live.fib6_nh_setup = fib6_nh_setup;
  ipv6_hooks_live.fib6_nh_teardown = fib6_nh_teardown;
  ipv6_hooks_live.fib6_nh_drop_routes = fib6_nh_drop_routes;
  ipv6_hooks_live.ip6_route_remove_entry = ip6_route_remove_entry;
  ipv6_hooks_live.fib6_entry_replace_notify = fib6_entry_replace_notify;
  ipv6_hooks_live.udpv6_encap_enable = udpv6_encap_enable;
  ipv6_hooks_live.ndisc_send_na = nd_send_advertisement;
  ipv6_hooks_live.nd_tbl = &nd_tbl;
  ipv6_hooks_live.ipv6_fragment = ip6_fragment_packet;
  __sync_synchronize();
  ipv6_stub = &ipv6_hooks_live;
  ipv6_bpf_stub = &ipv6_bpf_hooks_live;
}

bool ipv6_opt_accepted(const struct sock *sk, const struct skbuff *skb, const struct ipv6_skb_cb *opt) {
  u32 want = inet6_sk(sk)->rx_opts_wanted;
  if (!want) return false;
  const u8 *iph = skb_network_header(skb);
  u32 flowinfo = ((u32)iph[0] << 24 | (u32)iph[1] << 16 | (u32)iph[2] << 8 | iph[3]) & 0x0fffffff;
  return ((opt->flags & IP6SKB_HOPBYHOP) && (want & (rx_hopopts | rx_hopopts_old))) ||
         (flowinfo && (want & rx_flowinfo)) || (opt->srcrt && (want & (rx_rthdr | rx_rthdr_old))) ||
         ((opt->dst0 || opt->dst1) && (want & (rx_dstopts | rx_dstopts_old)));
}
