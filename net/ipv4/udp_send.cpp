// Sending UDP and UDP-Lite datagrams over IPv4: the destination from the
// call or the connected peer, the route (the connected one reused while
// valid), the datagram built at once or appended to a corked one, the
// header and its checksum, and the UDP socket options.
#include "nolvo/bpf_cgroup.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ipv6.h"
#include "net/l3mdev.h"
#include "net/scm.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "af_inet_internal.h"

namespace {

constexpr unsigned int MSG_OOB_FLAG = 0x1, MSG_DONTROUTE_FLAG = 0x4, MSG_PROBE_FLAG = 0x10,
                       MSG_CONFIRM_FLAG = 0x800, MSG_MORE_FLAG = 0x8000, MSG_SENDPAGE_NOTLAST_FLAG = 0x20000;
constexpr unsigned int UDP_MAX_SEGMENTS = 64;
constexpr int UDP_CORK = 1, UDP_ENCAP = 100, UDP_NO_CHECK6_TX = 101, UDP_NO_CHECK6_RX = 102, UDP_SEGMENT = 103,
              UDP_GRO = 104, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
constexpr size_t OPTIONS_BUF = sizeof(struct ip_option_info) + 40;

inline bool ipv4_is_multicast(__be32 a) { return (__builtin_bswap32(a) & 0xf0000000u) == 0xe0000000u; }
inline bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }
inline __be16 hton16(u16 v) { return (__be16)__builtin_bswap16(v); }

// UDP-Lite copies without summing: the whole packet is summed at the end.
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *msg = (struct sock_msg *)from;
  return _copy_from_iter_full(to, (size_t)len, &msg->iter) ? 0 : -EFAULT;
}

// The sum of the whole datagram (header included) from the transport header, over the chain too.
__wsum udp_software_sum(struct skbuff *skb, int len) {
  int off = skb_transport_offset(skb);
  return skb_checksum(skb, off, len, 0);
}

// The UDP-Lite coverage of a datagram of len bytes, written into the header.
int udplite_coverage(struct sock *sk, struct udp_header *uh, int len) {
  struct udp_sock *up = udp_sk(sk);
  int cscov = len;
  if ((up->coverage_flags & UDPLITE_SEND_CC) && up->send_coverage < len) {
    if (up->send_coverage) cscov = up->send_coverage;
    uh->len = hton16(up->send_coverage);
  }
  return cscov;
}

int udp_finish_and_send(struct skbuff *skb, struct ipv4_flow_key *fl, struct inet_cork_state *cork) {
  struct sock *sk = skb->sk;
  struct inet_sock *inet = inet_sk(sk);
  bool lite = udp_sk_is_lite(sk);
  struct net_namespace *net = sock_net(sk);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  struct udp_header *uh = udp_hdr(skb);
  uh->source = inet->sport;
  uh->dest = fl->dest_port;
  uh->len = hton16((u16)len);
  uh->check = 0;
  __wsum csum = 0;

  if (cork->gso_size) {
    int hlen = (int)(skb->transport_off - skb->network_off);
    int datalen = len - (int)sizeof(struct udp_header);
    if (hlen + (int)sizeof(struct udp_header) + (int)cork->gso_size > (int)cork->fragsize ||
        datalen > (int)(cork->gso_size * UDP_MAX_SEGMENTS) || sk->no_check_tx) {
      kfree_skb(skb);
      return -EINVAL;
    }
    if (skb->ip_summed != CHECKSUM_PARTIAL || lite || skb_dst(skb)->xfrm) {
      kfree_skb(skb);
      return -EIO;
    }
    if (datalen > (int)cork->gso_size) {
      skb_shinfo(skb)->gso_size = (u16)cork->gso_size;
      skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
      skb_shinfo(skb)->gso_segs = (u16)((datalen + cork->gso_size - 1) / cork->gso_size);
    }
    udp4_hwcsum(skb, fl->source, fl->destination);
    goto send;
  }
  if (lite) {
    int cscov = udplite_coverage(sk, uh, len);
    skb->ip_summed = CHECKSUM_NONE;
    csum = skb_checksum(skb, offset, cscov, 0);
  } else if (sk->no_check_tx) {
    skb->ip_summed = CHECKSUM_NONE;
    goto send;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    udp4_hwcsum(skb, fl->source, fl->destination);
    goto send;
  } else {
    csum = udp_software_sum(skb, len);
  }
  uh->check = csum_tcpudp_magic(fl->source, fl->destination, (u32)len, (u8)sk->protocol, csum);
  if (!uh->check) uh->check = (__sum16)0xffff;

send: {
  int err = ip_send_packet(net, skb);
  if (err) {
    if (err == -ENOBUFS && !inet->recverr) {
      udp_stats_inc(net, lite, UDP_MIB_SNDBUFERRORS);
      err = 0;
    }
  } else {
    udp_stats_inc(net, lite, UDP_MIB_OUTDATAGRAMS);
  }
  return err;
}
}

// ESP in UDP on an IPv6 socket: its IPv4 (mapped) datagrams go to the IPv4
// decapsulation, its IPv6 ones to the IPv6 layer's (plain UDP until IPv6
// has started).
int udp6_esp_encap_receive(struct sock *sk, struct skbuff *skb) {
  if (!udp_skb_is_v6(skb)) return xfrm_ipv4_udp_encap_receive(sk, skb);
  int (*v6)(struct sock *, struct skbuff *) = ipv6_stub->xfrm6_udp_encap_rcv;
  return v6 ? v6(sk, skb) : 1;
}

// The socket's corked flow as the output layer's key.
void cork_flow_key(struct sock *sk, struct ipv4_flow_key *fl) {
  const struct inet_flow_key &c = inet_sk(sk)->cork.fl;
  *fl = {};
  fl->out_ifindex = c.oif;
  fl->mark = c.mark;
  fl->tos = c.tos;
  fl->scope = c.scope;
  fl->protocol = c.proto;
  fl->flow_flags = c.flags;
  fl->destination = c.daddr;
  fl->source = c.saddr;
  fl->dest_port = c.dport;
  fl->source_port = c.sport;
  fl->uid = c.uid;
}

} // namespace

void udp_hwcsum_pseudo(struct skbuff *skb, __wsum pseudo) {
  struct udp_header *uh = udp_hdr(skb);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  if (!skb_has_chain(skb)) {
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 6;
    skb->ip_summed = CHECKSUM_PARTIAL;
    uh->check = (__sum16)~csum_fold(pseudo);
    return;
  }
  // The chained buffers carry their own sums; the head is summed here.
  __wsum csum = 0;
  int hlen = len;
  struct skbuff *frags;
  skb_walk_chain(skb, frags) {
    csum = csum_add(csum, frags->csum);
    hlen -= (int)frags->len;
  }
  csum = skb_checksum(skb, offset, hlen, csum);
  skb->ip_summed = CHECKSUM_NONE;
  uh->check = csum_fold(csum_add(csum, pseudo));
  if (!uh->check) uh->check = (__sum16)0xffff;
}

void udp4_hwcsum(struct skbuff *skb, __be32 src, __be32 dst) {
  u32 len = skb->len - (u32)skb_transport_offset(skb);
  udp_hwcsum_pseudo(skb, csum_tcpudp_nofold(src, dst, len, IPPROTO_UDP_NUM, 0));
}

void udp_set_csum(bool nocheck, struct skbuff *skb, __be32 saddr, __be32 daddr, int len) {
  struct udp_header *uh = udp_hdr(skb);
  if (nocheck) {
    uh->check = 0;
  } else if (skb_shinfo(skb)->gso_size) {
    uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP_NUM, 0);
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The inner sum the device fills in makes everything from its start
    // add up to the complement of the pseudo-header sum in its field, so
    // the outer sum needs only the bytes before that start.
    uh->check = 0;
    u8 *start = skb->head + skb->csum_begin_off;
    __sum16 inner;
    memcpy(&inner, start + skb->csum_field_off, sizeof(inner));
    __wsum csum = csum_partial(uh, (int)(start - (u8 *)uh), (__wsum)(u16)~inner);
    uh->check = csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP_NUM, csum);
    if (!uh->check) uh->check = (__sum16)0xffff;
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = 6;
    uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP_NUM, 0);
  }
}

int udp_push_pending_frames(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  struct inet_sock *inet = inet_sk(sk);
  struct ipv4_flow_key fl;
  cork_flow_key(sk, &fl);
  int err = 0;
  // The cork record goes with the finished packet; keep what the header needs.
  struct inet_cork_state cork = inet->cork;
  struct skbuff *skb = ip_finish_pending(sk, &fl);
  if (skb) err = udp_finish_and_send(skb, &fl, &cork);
  up->pending_length = 0;
  up->cork_pending = 0;
  return err;
}

void udp_flush_pending_frames(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  if (up->cork_pending) {
    up->pending_length = 0;
    up->cork_pending = 0;
    ip_flush_pending(sk);
  }
}

int udp_cmsg_send(struct sock *sk, struct sock_msg *msg, u16 *gso_size) {
  if (msg->controllen < sizeof(struct cmsg_header)) return 0;
  const u8 *p = (const u8 *)msg->control;
  size_t left = msg->controllen;
  bool others = false;
  while (left >= sizeof(struct cmsg_header)) {
    struct cmsg_header h;
    memcpy(&h, p, sizeof(h));
    if (h.len < sizeof(struct cmsg_header) || h.len > left) return -EINVAL;
    if (h.level != SOL_UDP_LEVEL) {
      others = true;
    } else {
      if (h.type != UDP_SEGMENT || h.len != sizeof(struct cmsg_header) + sizeof(u16)) return -EINVAL;
      memcpy(gso_size, p + sizeof(struct cmsg_header), sizeof(u16));
    }
    size_t step = cmsg_align(h.len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return others ? 1 : 0;
}

int udp_sendmsg(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct inet_sock *inet = inet_sk(sk);
  struct udp_sock *up = udp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  bool lite = udp_sk_is_lite(sk);
  bool corkreq = READ_ONCE(up->cork_requested) || (msg->flags & MSG_MORE_FLAG);
  ip_getfrag_fn getfrag = lite ? udplite_getfrag : ip_generic_getfrag;
  int ulen = (int)len;
  int err;
  bool connected = false, free_opt = false;
  __be32 daddr, faddr, saddr;
  __be16 dport;
  u8 tos;
  struct ipv4_route *rt = nullptr;
  struct ip_send_cookie ipc = {};
  u8 opt_copy[OPTIONS_BUF];
  struct ipv4_flow_key fl = {};

  if (len > 0xffff) return -EMSGSIZE;
  if (msg->flags & MSG_OOB_FLAG) return -EOPNOTSUPP;

  if (up->cork_pending) {
    lock_sock(sk);
    if (up->cork_pending) {
      if (up->cork_pending != AF_INET) {
        release_sock(sk);
        return -EINVAL;
      }
      goto do_append_data;
    }
    release_sock(sk);
  }
  ulen += (int)sizeof(struct udp_header);

  if (msg->name) {
    auto *usin = (const struct sockaddr_in *)msg->name;
    if (msg->namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET && usin->sin_family != 0) return -EAFNOSUPPORT;
    daddr = usin->sin_addr.s_addr;
    dport = usin->sin_port;
    if (!dport) return -EINVAL;
  } else {
    if (sk->common.state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
    dport = inet_dport(sk);
    connected = true;
  }

  ipc.mark = sk->mark;
  ipc.tsflags = sk->tsflags;
  ipc.addr = inet->saddr;
  ipc.oif = sk->common.bound_ifindex;
  ipc.tos = -1;
  ipc.priority = sk->priority;
  ipc.gso_size = READ_ONCE(up->segment_size);
  if (msg->controllen) {
    err = udp_cmsg_send(sk, msg, &ipc.gso_size);
    if (err > 0) err = ip_cmsg_parse_send(sk, msg, &ipc, sk->common.family == AF_INET6);
    if (err < 0) {
      kfree(ipc.opt);
      return err;
    }
    if (ipc.opt) free_opt = true;
    connected = false;
  }
  if (!ipc.opt) {
    rcu_read_lock();
    const struct ip_option_info *sopt = (const struct ip_option_info *)rcu_dereference(inet->ip_options);
    if (sopt && sopt->opt_len) {
      memcpy(opt_copy, sopt, sizeof(struct ip_option_info) + sopt->opt_len);
      ipc.opt = (struct ip_option_info *)opt_copy;
    }
    rcu_read_unlock();
  }

  // The group's send programs may change the destination and the source.
  if (cgroup_bpf_enabled() && !connected) {
    auto *usin = (struct sockaddr_in *)msg->name;
    err = cgroup_bpf_sock_addr_locked(sk, (struct sockaddr *)usin, CG_UDP4_SENDMSG, &ipc.addr);
    if (err) goto out_free;
    if (usin) {
      if (!usin->sin_port) {
        err = -EINVAL;
        goto out_free;
      }
      daddr = usin->sin_addr.s_addr;
      dport = usin->sin_port;
    }
  }
  saddr = ipc.addr;
  ipc.addr = faddr = daddr;
  if (ipc.opt && ipc.opt->srr_at) {
    if (!daddr) {
      err = -EINVAL;
      goto out_free;
    }
    faddr = ipc.opt->first_hop;
    connected = false;
  }
  tos = ipc.tos >= 0 ? (u8)ipc.tos : inet->tos;
  tos &= IPTOS_RT_MASK;
  if (sock_flag(sk, sk_flag::local_route) || (msg->flags & MSG_DONTROUTE_FLAG) ||
      (ipc.opt && (ipc.opt->flags & IPOPT_STRICT_ROUTE))) {
    tos |= RTO_ONLINK;
    connected = false;
  }
  if (ipv4_is_multicast(daddr)) {
    if (!ipc.oif || netif_index_is_l3_master(net, ipc.oif)) ipc.oif = inet->mc_index;
    if (!saddr) saddr = inet->mc_addr;
    connected = false;
  } else if (!ipc.oif) {
    ipc.oif = inet->uc_index;
  } else if (ipv4_is_lbcast(daddr) && inet->uc_index) {
    // A given interface that is the unicast one's L3 master gives way to it.
    rcu_read_lock();
    bool under = l3mdev_master_ifindex_by_index(net, inet->uc_index) == ipc.oif;
    rcu_read_unlock();
    if (under) ipc.oif = inet->uc_index;
  }

  if (connected) rt = (struct ipv4_route *)sk_dst_check(sk, 0);
  fl.out_ifindex = ipc.oif;
  fl.mark = ipc.mark;
  fl.tos = tos;
  fl.scope = RT_SCOPE_UNIVERSE;
  fl.protocol = (u8)sk->protocol;
  fl.flow_flags = (inet->transparent || inet->hdrincl) ? FLOWI_ANY_SOURCE : 0;
  fl.destination = faddr;
  fl.source = saddr;
  fl.dest_port = dport;
  fl.source_port = inet->sport;
  fl.uid = sk->uid;
  if (!rt) {
    rt = ip_route_output_flow(net, &fl, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      rt = nullptr;
      if (err == -ENETUNREACH) ip_stats_inc(net, IPSTATS_MIB_OUTNOROUTES);
      goto out;
    }
    err = -EACCES;
    if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, sk_flag::broadcast)) goto out;
    if (connected) {
      dst_hold(&rt->dst);
      sk_dst_set(sk, &rt->dst);
    }
  } else {
    // The cached route's addresses stand for the flow's.
    if (!fl.source) fl.source = inet->saddr ? inet->saddr : inet_rcv_saddr(sk);
  }
  if (msg->flags & MSG_CONFIRM_FLAG) {
    if ((msg->flags & MSG_PROBE_FLAG) && rt->dst.ops->confirm_neigh) rt->dst.ops->confirm_neigh(&rt->dst, &fl.destination);
    if ((msg->flags & MSG_PROBE_FLAG) && !len) {
      err = 0;
      goto out;
    }
  }
  saddr = fl.source;
  if (!ipc.addr) daddr = ipc.addr = fl.destination;

  if (!corkreq) {
    struct inet_cork_state cork = {};
    struct skbuff *skb = ip_make_packet_oneshot(sk, &fl, getfrag, msg, ulen, (int)sizeof(struct udp_header), &ipc,
                                                &rt, &cork, msg->flags);
    err = (int)PTR_ERR(skb);
    if (!IS_ERR_OR_NULL(skb)) err = udp_finish_and_send(skb, &fl, &cork);
    if (!skb) err = 0;
    goto out;
  }

  lock_sock(sk);
  if (up->cork_pending) {
    // Another call corked a datagram meanwhile.
    release_sock(sk);
    err = -EINVAL;
    goto out;
  }
  inet_cork_flow_save(sk, &fl);
  up->cork_pending = AF_INET;

do_append_data: {
  up->pending_length = (u16)(up->pending_length + ulen);
  struct ipv4_flow_key cfl;
  cork_flow_key(sk, &cfl);
  err = ip_append_to_socket(sk, &cfl, getfrag, msg, ulen, (int)sizeof(struct udp_header), &ipc, &rt,
                            corkreq ? msg->flags | MSG_MORE_FLAG : msg->flags);
  if (err)
    udp_flush_pending_frames(sk);
  else if (!corkreq)
    err = udp_push_pending_frames(sk);
  else if (skb_queue_empty(&sk->write_queue))
    up->cork_pending = 0;
  release_sock(sk);
}

out:
  ip_rt_put(rt);
out_free:
  if (free_opt) kfree(ipc.opt);
  if (!err) return (int)len;
  // A sender that found no room (the no-space bit) counts as well as one short of buffers.
  if (err == -ENOBUFS || (sk->socket && test_bit(SOCK_NOSPACE, &sk->socket->flags)))
    udp_stats_inc(net, lite, UDP_MIB_SNDBUFERRORS);
  return err;
}

int udp_send_page(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  struct udp_sock *up = udp_sk(sk);
  if (flags & MSG_SENDPAGE_NOTLAST_FLAG) flags |= MSG_MORE_FLAG;
  if (!up->cork_pending) {
    struct sock_msg msg = {};
    msg.flags = (unsigned int)flags | MSG_MORE_FLAG;
    iov_iter_kvec(&msg.iter, WRITE, nullptr, 0, 0);
    int ret = udp_sendmsg(sk, &msg, 0);
    if (ret < 0) return ret;
  }
  lock_sock(sk);
  if (!up->cork_pending) {
    release_sock(sk);
    return -EINVAL;
  }
  struct ipv4_flow_key fl;
  cork_flow_key(sk, &fl);
  int ret = ip_append_page_data(sk, &fl, page, offset, size, (unsigned int)flags);
  if (ret == -EOPNOTSUPP) {
    release_sock(sk);
    return sock_no_sendpage(sk->socket, page, offset, size, flags);
  }
  if (ret < 0) {
    udp_flush_pending_frames(sk);
    goto out;
  }
  up->pending_length = (u16)(up->pending_length + size);
  if (!(READ_ONCE(up->cork_requested) || (flags & MSG_MORE_FLAG))) ret = udp_push_pending_frames(sk);
  if (!ret) ret = (int)size;
out:
  release_sock(sk);
  return ret;
}

// ---- options -----------------------------------------------------------------------------------------------

int udp_lib_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *)) {
  struct udp_sock *up = udp_sk(sk);
  int val;
  if (optlen < sizeof(int)) return -EINVAL;
  if (optval.is_kernel)
    memcpy(&val, optval.kernel, sizeof(val));
  else if (_copy_from_user(&val, optval.user, sizeof(val)))
    return -EFAULT;
  bool valbool = val != 0;

  switch (optname) {
  case UDP_CORK:
    if (val) {
      WRITE_ONCE(up->cork_requested, 1);
    } else {
      WRITE_ONCE(up->cork_requested, 0);
      lock_sock(sk);
      push_pending_frames(sk);
      release_sock(sk);
    }
    return 0;
  case UDP_ENCAP:
    switch (val) {
    case 0: case 1: case 2:
      // ESP in UDP: IPsec takes the datagrams that carry ESP (of the socket's family).
      if (sk->common.family == AF_INET6)
        up->encap_receive_hook = udp6_esp_encap_receive;
      else
        up->encap_receive_hook = xfrm_ipv4_udp_encap_receive;
      [[fallthrough]];
    case 3:
      up->encapsulation_type = (u8)val;
      lock_sock(sk);
      if (!up->encap_switch_raised) {
        up->encap_switch_raised = 1;
        udp_encap_enable();
        if (sk->common.family == AF_INET6 && ipv6_stub->udpv6_encap_enable) ipv6_stub->udpv6_encap_enable();
      }
      release_sock(sk);
      return 0;
    default: return -ENOPROTOOPT;
    }
  case UDP_NO_CHECK6_TX: up->no_checksum6_tx = valbool; return 0;
  case UDP_NO_CHECK6_RX: up->no_checksum6_rx = valbool; return 0;
  case UDP_SEGMENT:
    if (val < 0 || val > 0xffff) return -EINVAL;
    WRITE_ONCE(up->segment_size, (u16)val);
    return 0;
  case UDP_GRO:
    lock_sock(sk);
    if (valbool && !up->encap_switch_raised) {
      up->encap_switch_raised = 1;
      udp_encap_enable();
      if (sk->common.family == AF_INET6 && ipv6_stub->udpv6_encap_enable) ipv6_stub->udpv6_encap_enable();
    }
    up->coalescing_enabled = valbool;
    up->accept_l4_gso = valbool;
    release_sock(sk);
    return 0;
  case UDPLITE_SEND_CSCOV:
  case UDPLITE_RECV_CSCOV:
    if (!udp_sk_is_lite(sk)) return -ENOPROTOOPT;
    if (val != 0 && val < 8) val = 8;
    else if (val > 0xffff) val = 0xffff;
    if (optname == UDPLITE_SEND_CSCOV) {
      up->send_coverage = (u16)val;
      up->coverage_flags |= UDPLITE_SEND_CC;
    } else {
      up->recv_coverage = (u16)val;
      up->coverage_flags |= UDPLITE_RECV_CC;
    }
    return 0;
  default: return -ENOPROTOOPT;
  }
}

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  struct udp_sock *up = udp_sk(sk);
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if ((unsigned int)len > sizeof(int)) len = (int)sizeof(int);
  int val;
  switch (optname) {
  case UDP_CORK: val = READ_ONCE(up->cork_requested); break;
  case UDP_ENCAP: val = up->encapsulation_type; break;
  case UDP_NO_CHECK6_TX: val = up->no_checksum6_tx; break;
  case UDP_NO_CHECK6_RX: val = up->no_checksum6_rx; break;
  case UDP_SEGMENT: val = READ_ONCE(up->segment_size); break;
  case UDP_GRO: val = up->coalescing_enabled; break;
  case UDPLITE_SEND_CSCOV: val = up->send_coverage; break;
  case UDPLITE_RECV_CSCOV: val = up->recv_coverage; break;
  default: return -ENOPROTOOPT;
  }
  if (_copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  if (_copy_to_user(optval, &val, (size_t)len)) return -EFAULT;
  return 0;
}

int udp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
  return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL) return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ip_getsockopt(sk, level, optname, optval, optlen);
}

// The control-group connect programs, which may rewrite the address, with the socket locked.
int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  if (addr_len < (int)sizeof(struct sockaddr_in)) return -EINVAL;
  return cgroup_bpf_sock_addr_locked(sk, uaddr, CG_INET4_CONNECT, nullptr);
}
