// The socket-call side of UDP and UDP-Lite over IPv6: reading a datagram
// with its 28-byte sender address (IPv4 datagrams as mapped addresses),
// sending one at once or corked (IPv4-mapped destinations through the IPv4
// UDP code) with its UDP or UDP-Lite checksum, or as datagrams of the
// socket's segment size cut on the way out, the option and pre-connect
// hooks, and a socket's teardown.
#include "nolvo/bpf_cgroup.h"
#include "ip6_flowlabel.h"
#include "af_inet6_internal.h"
#include "net/exthdrs.h"
#include "net/ip6_dst.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_dst.h"
#include "net/ipv6.h"
#include "net/sock.h"
#include "net/sock_cmsg.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/uio.h"
#include "udp6_internal.h"
#include "../ipv4/af_inet_internal.h"

namespace {

constexpr unsigned int MSG_PROBE_FLAG = 0x10, MSG_ERRQUEUE_FLAG = 0x2000,
                       MSG_CONFIRM_FLAG = 0x800, MSG_MORE_FLAG = 0x8000;
constexpr u8 STATE_ESTABLISHED = 1;

// The swap is unconditional, so the result is network order on a little-endian machine: 53
// (0x0035) becomes 0x3500.
inline __be16 hton16(u16 v) { return (__be16)__builtin_bswap16(v); }

// ---- receiving --------------------------------------------------------------------------------------

void udp6_recv_fill(struct sock *sk, struct sock_msg *msg, struct skbuff *skb, int *addr_len, int off) {
  // The socket can receive both families, so the family is taken from the buffer, not from the
  // socket. It decides how the header at nh is read and which control messages follow.
  bool v6 = udp_skb_is_v6(skb);
  const u8 *nh = skb_network_header(skb);
  if (msg->name) {
    auto *sin6 = (struct sockaddr_in6 *)msg->name;
    // Clearing the whole address first leaves flow information and scope at zero unless set below,
    // so no stale bytes reach the reader.
    memset(sin6, 0, sizeof(*sin6));
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = udp_hdr(skb)->source;
    if (v6) {
      // The source address sits 8 bytes into the IPv6 header and is 16 bytes long.
      memcpy(&sin6->sin6_addr, nh + 8, 16);
      // A scoped address such as a link-local one is ambiguous without its interface, so the
      // arrival interface goes with it. Other addresses keep scope 0.
      if (ipv6_addr_needs_scope(&sin6->sin6_addr))
        sin6->sin6_scope_id = (u32)((struct ipv6_skb_cb *)skb->control_block)->iif;
    } else {
      ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
    }
    *addr_len = (int)sizeof(*sin6);
    // Runs after the address is complete, because the group's programs are handed this very
    // buffer.
    cgroup_bpf_sock_addr_locked(sk, (struct sockaddr *)sin6, CG_UDP6_RECVMSG, nullptr);
  }
  // A coalesced datagram tells a reader that asked for coalescing its segment size.
  if (udp_sk(sk)->coalescing_enabled && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && skb_shinfo(skb)->gso_size) {
    int gso_size = skb_shinfo(skb)->gso_size;
    put_cmsg(msg, SOL_UDP_LEVEL, UDP_GRO_CMSG, sizeof(gso_size), &gso_size);
  }
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (np->rx_opts_wanted) dgram_recv_ctl_common(sk, msg, skb);
  if (!v6) {
    if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(struct udp_header), off);
  } else if (np->rx_opts_wanted) {
    dgram_recv_ctl_ipv6(sk, msg, skb);
  }
}

// ---- sending ----------------------------------------------------------------------------------------

// UDP-Lite copies without summing: the covered part is summed at the end.
int udplite6_copy_data(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  // Each call takes the next len bytes from the message's iterator, so offset is not needed. The
  // buffer's running sum is left alone, which is why udp6_send_one sums UDP-Lite data itself. A
  // short copy fails with -EFAULT.
  auto *msg = (struct sock_msg *)from;
  return _copy_from_iter_full(to, (size_t)len, &msg->iter) ? 0 : -EFAULT;
}

constexpr unsigned int UDP_MAX_SEGMENTS = 64;

// The device completes the sum from the IPv6 pseudo-header's.
void udp6_hwcsum(struct skbuff *skb, const struct flowi6 *fl6, int len) {
  // csum_ipv6_magic returns the complemented sum. Inverting it gives back the plain pseudo-header
  // sum, the form a partial checksum starts from.
  __sum16 pseudo = (__sum16)~csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, IPPROTO_UDP_NUM, 0);
  udp_hwcsum_pseudo(skb, csum_unfold(pseudo));
}

// The UDP header and checksum of a finished datagram, then out it goes.
int udp6_send_one(struct skbuff *skb, const struct flowi6 *fl6, struct inet_cork_state *cork) {
  // The callers do not touch the buffer after this call, so each early refusal below has to free
  // it before returning.
  struct sock *sk = skb->sk;
  struct udp_sock *up = udp_sk(sk);
  bool lite = udp_sk_is_lite(sk);
  struct net_namespace *net = sock_net(sk);
  int offset = skb_transport_offset(skb);
  int len = (int)skb->len - offset;
  struct udp_header *uh = udp_hdr(skb);
  // fl6->ports holds the source port in the high half and the destination in the low half. Both
  // are already in network order, so neither is swapped here.
  uh->source = (__be16)(fl6->ports >> 16);
  uh->dest = (__be16)(fl6->ports & 0xffff);
  uh->len = hton16((u16)len);
  uh->check = 0;
  if (cork->gso_size) {
    // One send of many datagrams of the segment size, cut by the device or on the way out.
    int hlen = (int)(skb->transport_off - skb->network_off) + (int)sizeof(struct udp_header);
    int datalen = len - (int)sizeof(struct udp_header);
    // One segment with its headers must fit the path: with a 40-byte IPv6 header, hlen is 48, so a
    // fragsize of 1500 allows segments up to 1452. The data may fill at most 64 segments, so a
    // segment size of 100 allows 6400 bytes. Sending without a checksum is refused together with
    // segmentation.
    if (hlen + (int)cork->gso_size > (int)cork->fragsize || datalen > (int)(cork->gso_size * UDP_MAX_SEGMENTS) ||
        up->no_checksum6_tx) {
      kfree_skb(skb);
      return -EINVAL;
    }
    // Cutting relies on the checksum being completed later for each segment, so a buffer already
    // summed in software, a UDP-Lite socket or a route with a transform is refused.
    if (skb->ip_summed != CHECKSUM_PARTIAL || lite || skb_dst(skb)->xfrm) {
      kfree_skb(skb);
      return -EIO;
    }
    // Data that fits one segment goes out as an ordinary datagram. Otherwise the segment count
    // rounds up: 3000 bytes at 1200 give (3000 + 1199) / 1200 = 3.
    if (datalen > (int)cork->gso_size) {
      skb_shinfo(skb)->gso_size = (u16)cork->gso_size;
      skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
      skb_shinfo(skb)->gso_segs = (u16)((datalen + cork->gso_size - 1) / cork->gso_size);
    }
    udp6_hwcsum(skb, fl6, len);
  } else if (lite) {
    int cscov = len;
    // UDP-Lite carries the coverage in the length field. With len 108 and coverage 20, the field
    // says 20 and only the first 20 bytes are summed, while the pseudo-header below still uses
    // 108. Coverage 0 writes 0 in the field but leaves cscov at the full 108, as zero stands for
    // the whole datagram. A coverage of len or more changes nothing.
    if ((up->coverage_flags & UDPLITE_SEND_CC) && up->send_coverage < len) {
      if (up->send_coverage) cscov = up->send_coverage;
      uh->len = hton16(up->send_coverage);
    }
    skb->ip_summed = CHECKSUM_NONE;
    __wsum csum = skb_checksum(skb, offset, cscov, 0);
    uh->check = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, IPPROTO_UDPLITE_NUM, csum);
    // A zero checksum field means "no checksum", so a computed zero is sent as 0xffff, its equal
    // in one's-complement arithmetic.
    if (!uh->check) uh->check = (__sum16)0xffff;
  } else if (up->no_checksum6_tx) {
    // The check field stays at the zero written above.
    skb->ip_summed = CHECKSUM_NONE;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    udp6_hwcsum(skb, fl6, len);
  } else {
    // The sum over the header and data, the chained buffers included.
    skb->ip_summed = CHECKSUM_NONE;
    __wsum csum = skb_checksum(skb, offset, len, 0);
    uh->check = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, (u32)len, IPPROTO_UDP_NUM, csum);
    if (!uh->check) uh->check = (__sum16)0xffff;
  }
  int err = ip6_send_packet(skb);
  if (err) {
    // Without error reporting on the socket, a full queue looks like success to the caller, so the
    // drop is counted here. When -ENOBUFS is passed on instead, the end of udp6_send_message
    // counts it.
    if (err == -ENOBUFS && !inet6_sk(sk)->report_errors) {
      udp_mib_inc(net, lite, true, UDP_MIB_SNDBUFERRORS);
      err = 0;
    }
  } else {
    udp_mib_inc(net, lite, true, UDP_MIB_OUTDATAGRAMS);
  }
  return err;
}

// Drops the corked datagram unsent, using the IPv4 code if IPv4 corked it. Both callers hold the
// socket lock, which guards the cork fields and the write queue. Without a cork it does nothing.
void udp6_flush_corked(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  if (up->cork_pending == AF_INET) {
    udp_flush_pending_frames(sk);
  } else if (up->cork_pending) {
    up->cork_pending = 0;
    up->pending_length = 0;
    ip6_flush_pending_frames(sk);
  }
}

// An IPv4-mapped destination goes out as IPv4; the message's address is restored after.
int send_mapped(struct sock *sk, struct sock_msg *msg, size_t len, const struct in6_addr *daddr, __be16 port) {
  if (sk->common.ipv6_only) return -ENETUNREACH;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = port;
  sin.sin_addr.s_addr = daddr->s6_addr32[3];
  void *name = msg->name;
  int namelen = msg->namelen;
  msg->name = &sin;
  msg->namelen = (int)sizeof(sin);
  // The message points at sin only during this call. sin lives in this stack frame, so the old
  // name must be back before returning, whatever the result.
  int err = udp_sendmsg(sk, msg, len);
  msg->name = name;
  msg->namelen = namelen;
  return err;
}

} // namespace

int udp6_push_corked(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  if (up->cork_pending == AF_INET) return udp_push_pending_frames(sk);
  int err = 0;
  if (up->cork_pending) {
    struct inet_sock *inet = inet_sk(sk);
    // The flow and cork are copied before the build, which is handed the live cork. udp6_send_one
    // then works from the copies.
    struct flowi6 fl6 = inet6_sk(sk)->cork.fl;
    struct inet_cork_state cork = inet->cork;
    struct skbuff *skb = ip6_build_corked_packet(sk, &sk->write_queue, &inet->cork, &inet6_sk(sk)->cork);
    if (skb) err = udp6_send_one(skb, &fl6, &cork);
  }
  // The cork ends even when the build or the send failed, so the next send starts a new datagram.
  up->cork_pending = 0;
  up->pending_length = 0;
  return err;
}

// Settles the destination first, handing IPv4 work to udp_sendmsg, then either appends to an open
// cork or builds flow, options and route for a new datagram. An uncorked send is built and sent
// without the socket lock; corked pieces gather in the write queue under it. Once a label lease,
// option reference or route may be held, errors leave through out, which releases them.
int udp6_send_message(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct udp_sock *up = udp_sk(sk);
  struct inet_sock *inet = inet_sk(sk);
  struct ipv6_sock_info *np = inet6_sk(sk);
  struct net_namespace *net = sock_net(sk);
  bool lite = udp_sk_is_lite(sk);
  bool corkreq = READ_ONCE(up->cork_requested) || (msg->flags & MSG_MORE_FLAG);
  auto *sin6 = (struct sockaddr_in6 *)msg->name;
  struct in6_addr mapped_loopback;
  const struct in6_addr *daddr = nullptr;
  struct ipv6_send_params params = {};
  struct ipv6_tx_options opt_space = {};
  struct ipv6_tx_options *sticky = nullptr;
  // The message's headers; the send's options may point into it until the datagram is built.
  struct ipv6_tx_options msg_opt = {};
  struct ipv6_tx_options merge_space = {};
  struct flow_label_entry *flowlabel = nullptr;  // the lease the send's label is held by
  // -1 marks a value as not given, so that 0 stays a valid request. The control messages may fill
  // these in; what is still negative later falls back to the socket's setting.
  params.hop_limit = -1;
  params.tclass = -1;
  params.dontfrag = -1;
  params.gso_size = READ_ONCE(up->segment_size);
  struct flowi6 fl6 = {};
  struct route_dst *dst = nullptr;
  ip_getfrag_fn getfrag = lite ? udplite6_copy_data : ip_generic_getfrag;
  bool connected = false;
  int ulen = (int)len;
  int err;

  if (sin6) {
    if (msg->namelen < 2) return -EINVAL;
    switch (sin6->sin6_family) {
    case AF_INET6:
      // 28 - 4 = 24 bytes are enough: an address without the trailing scope field is accepted, and
      // the scope is then not read.
      if (msg->namelen < (int)sizeof(struct sockaddr_in6) - 4) return -EINVAL;
      daddr = &sin6->sin6_addr;
      if (ipv6_addr_any(daddr) && ipv6_addr_v4mapped(&np->tx_saddr)) {
        ipv6_addr_set_v4mapped(__builtin_bswap32(0x7f000001), &mapped_loopback);
        daddr = &mapped_loopback;
      }
      break;
    case AF_INET:
      if (sk->common.ipv6_only) return -ENETUNREACH;
      return udp_sendmsg(sk, msg, len);
    case AF_UNSPEC:
      sin6 = nullptr;  // as if no address were given
      break;
    default: return -EINVAL;
    }
  }
  // With a cork open no address is needed, since the first piece fixed the destination; daddr then
  // stays null.
  if (!sin6 && !up->cork_pending) {
    if (sk->common.state != STATE_ESTABLISHED) return -EDESTADDRREQ;
    daddr = sk_v6_daddr(sk);
  }
  if (daddr && ipv6_addr_v4mapped(daddr))
    return send_mapped(sk, msg, len, daddr, sin6 ? sin6->sin6_port : inet_dport(sk));
  if (up->cork_pending == AF_INET) return udp_sendmsg(sk, msg, len);

  // Keeps len plus the 8-byte UDP header within an int: the largest length accepted, 0x7FFFFFF7,
  // gives exactly 0x7FFFFFFF.
  if (len >= 0x7FFFFFF8) return -EMSGSIZE;

  // The first test is made without the lock to keep the common uncorked send cheap. It is repeated
  // under the lock because another thread may have pushed or flushed the cork in between; in that
  // case this send starts a new datagram.
  if (up->cork_pending) {
    lock_sock(sk);
    if (up->cork_pending) {
      if (up->cork_pending != AF_INET6) {
        release_sock(sk);
        return -EAFNOSUPPORT;
      }
      // Jumps with the lock held, past the header length, flow and route set-up, so dst is null
      // and fl6 empty here. udp6_push_corked later takes the flow from the socket's cork.
      goto do_append_data;
    }
    release_sock(sk);
  }
  // Only the first piece counts the 8 header bytes; an appended piece has jumped past this line.
  ulen += (int)sizeof(struct udp_header);

  {
    __be16 dport;
    if (sin6) {
      if (!sin6->sin6_port) return -EINVAL;
      dport = sin6->sin6_port;
      if (np->flowinfo_from_user) {
        // Keeps the low 28 bits: the traffic class (8) and the flow label (20). The label alone,
        // mask 0x000FFFFF, decides whether a lease is needed.
        fl6.flowlabel = sin6->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF);
        if ((fl6.flowlabel & __builtin_bswap32(0x000FFFFF)) && flow_label_exclusive_in_use(sock_net(sk))) {
          flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
          if (!flowlabel) return -EINVAL;
        }
      }
      if (sk->common.state == STATE_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_daddr(sk))) daddr = sk_v6_daddr(sk);
      // The scope is read only if the caller passed the full 28 bytes, and used only for addresses
      // that need one.
      if (msg->namelen >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id && ipv6_addr_needs_scope(daddr))
        fl6.oif = (int)sin6->sin6_scope_id;
    } else {
      if (sk->common.state != STATE_ESTABLISHED) {
        err = -EDESTADDRREQ;
        goto out;
      }
      dport = inet_dport(sk);
      daddr = sk_v6_daddr(sk);
      fl6.flowlabel = np->tx_flowlabel;
      // True only while the send follows the socket's own connection. Control messages, a routing
      // header or the multicast default device clear it, and the route lookup is told the result.
      connected = true;
    }
    // The bound device, else the pinned one: a packet-information message then checks against it.
    if (!fl6.oif) fl6.oif = sk->common.bound_ifindex;
    if (!fl6.oif) fl6.oif = np->pinned_pktinfo.ipi6_ifindex;
    fl6.uid = sk->uid;
    struct ipv6_cmsg_cookie ipc6;
    ipv6_cmsg_cookie_init(sk, &ipc6);
    ipc6.opt = &msg_opt;
    if (msg->controllen) {
      __be32 asked = fl6.flowlabel & __builtin_bswap32(0x000FFFFF);
      // A positive result means there are messages other than UDP's own, which the IPv6 parser
      // then reads. Zero skips it, and a negative result ends the send.
      err = udp_cmsg_send(sk, msg, &params.gso_size);
      if (err > 0) err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &ipc6);
      if (err < 0) goto out;
      err = 0;
      // A label the messages set is held by a lease too (also one that replaced the address's).
      __be32 label = fl6.flowlabel & __builtin_bswap32(0x000FFFFF);
      // A new lease is taken if none is held or the messages changed the label. The old one is
      // released first, so at most one is held and out has one to release.
      if (label && (!flowlabel || label != asked) && flow_label_exclusive_in_use(net)) {
        if (flowlabel) flow_label_release(flowlabel);
        flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
        if (!flowlabel) {
          err = -EINVAL;
          goto out;
        }
      }
      connected = false;
    }
    ip6_datagram_sticky_pktinfo(net, sk, &fl6);
    params.hop_limit = ipc6.hop_limit;
    params.tclass = ipc6.tclass;
    params.dontfrag = ipc6.dontfrag;
    params.tsflags = ipc6.tsflags;
    params.transmit_time = ipc6.transmit_time;
    // The message's headers, else the socket's sticky ones (held for this send).
    // A leased label brings its own headers.
    {
      struct ipv6_tx_options *opt = &msg_opt;
      // Any header in the message replaces the sticky options as a whole; the two sets are not
      // mixed. sticky remembers the reference so that out can drop it.
      if (!msg_opt.hopopt && !msg_opt.dst0opt && !msg_opt.dst1opt) opt = sticky = ipv6_tx_options_get(sk);
      if (flowlabel) opt = fl6_merge_options(&merge_space, flowlabel, opt);
      params.opt = ipv6_fixup_options(&opt_space, opt);
    }
    fl6.proto = (u8)sk->protocol;
    fl6.mark = ipc6.mark;
    fl6.daddr = *daddr;
    // A source chosen through the control messages wins over the socket's own.
    if (ipv6_addr_any(&fl6.saddr)) fl6.saddr = np->tx_saddr;
    fl6.ports = (u32)dport | (u32)inet->sport << 16;
    // The group's send programs may change the destination and the source.
    if (cgroup_bpf_enabled() && !connected) {
      err = cgroup_bpf_sock_addr_locked(sk, (struct sockaddr *)sin6, CG_UDP6_SENDMSG, &fl6.saddr);
      if (err) goto out;
      // The destination is read again because a program may have rewritten it. A mapped address is
      // refused, as the turn to the IPv4 path is already behind, and port 0 is as invalid here as
      // from the caller.
      if (sin6) {
        err = ipv6_addr_v4mapped(&sin6->sin6_addr) ? -ENOTSUPP : !sin6->sin6_port ? -EINVAL : 0;
        if (err) goto out;
        dport = sin6->sin6_port;
        fl6.daddr = sin6->sin6_addr;
        fl6.ports = (u32)dport | (u32)inet->sport << 16;
      }
    }
    // An unspecified destination means this host, so it becomes ::1.
    if (ipv6_addr_any(&fl6.daddr)) fl6.daddr = in6addr_loopback;
    struct in6_addr final;
    // With a routing header, fl6 now aims at the first segment and final keeps the real
    // destination for the lookup. Without one, final_p is null.
    struct in6_addr *final_p = fl6_update_dst(&fl6, params.opt, &final);
    if (final_p) connected = false;
    // The first hop decides: a routing header's first segment, else the destination.
    bool mcast = ipv6_addr_is_multicast(&fl6.daddr);
    if (!fl6.oif) {
      if (mcast) {
        fl6.oif = np->mc_out_ifindex;
        connected = false;
      } else {
        fl6.oif = np->uc_out_ifindex;
      }
    }
    int tclass = params.tclass >= 0 ? params.tclass : np->tx_tclass;
    params.tclass = (s16)tclass;
    // The class goes above the 20 label bits: 0x2e becomes 0x02e00000 before the swap to network
    // order.
    fl6.flowlabel |= __builtin_bswap32((u32)tclass << 20);
    dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p, connected);
    if (IS_ERR(dst)) {
      err = (int)PTR_ERR(dst);
      // Cleared so that out does not try to release an error pointer.
      dst = nullptr;
      goto out;
    }
    // The order is the message's value, then the socket's multicast or unicast setting, then the
    // route's.
    if (params.hop_limit < 0) {
      params.hop_limit = mcast ? np->mc_hops : np->uc_hops;
      if (params.hop_limit < 0) params.hop_limit = (s16)ip6_dst_hoplimit(dst);
    }
    if (msg->flags & MSG_CONFIRM_FLAG) {
      if ((msg->flags & MSG_PROBE_FLAG) && dst->ops->confirm_neigh) dst->ops->confirm_neigh(dst, &fl6.daddr);
      // An empty probe only confirms the neighbour: nothing is sent and the call returns 0.
      if ((msg->flags & MSG_PROBE_FLAG) && !len) {
        err = 0;
        goto out;
      }
    }
  }

  if (!corkreq) {
    // The cork state is local, so concurrent uncorked sends share neither it nor the socket's
    // write queue.
    struct inet_cork_state cork = {};
    struct skbuff *skb = ip6_make_packet(sk, getfrag, msg, ulen, (int)sizeof(struct udp_header), &params, &fl6, dst,
                                         msg->flags, &cork);
    // Three outcomes: null means nothing to send and counts as success, an error pointer gives its
    // code, and for a real buffer this value is overwritten by the result of the send.
    err = skb ? (int)PTR_ERR(skb) : 0;
    if (!IS_ERR_OR_NULL(skb)) err = udp6_send_one(skb, &fl6, &cork);
    goto out;
  }

  lock_sock(sk);
  // The cork was tested without the lock earlier, and this call's route and flow do not belong to
  // a datagram someone else has opened since, so it fails instead of joining it.
  if (up->cork_pending) {
    // Another call corked a datagram meanwhile.
    release_sock(sk);
    err = -EINVAL;
    goto out;
  }
  // Set before the append, so that a failure is flushed as an IPv6 cork.
  up->cork_pending = AF_INET6;

do_append_data:
  if (params.dontfrag < 0) params.dontfrag = (s8)np->no_frag;
  up->pending_length = (u16)(up->pending_length + ulen);
  err = ip6_append_data(sk, getfrag, msg, ulen, (int)sizeof(struct udp_header), &params, &fl6, dst,
                        corkreq ? msg->flags | MSG_MORE_FLAG : msg->flags);
  // A failed append drops the whole corked datagram, earlier pieces included. Otherwise a send
  // without the cork request is the last piece and pushes everything out, and a corked send that
  // queued nothing closes the cork again.
  if (err)
    udp6_flush_corked(sk);
  else if (!corkreq)
    err = udp6_push_corked(sk);
  else if (skb_queue_empty(&sk->write_queue))
    up->cork_pending = 0;
  release_sock(sk);
  // Positive codes come from the queueing layer. Code 2 signals congestion with the packet
  // accepted, so it is success; other codes become -ENOBUFS, and only if the socket reports
  // errors.
  if (err > 0) err = np->report_errors ? (err == 2 ? 0 : -ENOBUFS) : 0;

out:
  if (dst) dst_release(dst);
  if (flowlabel) flow_label_release(flowlabel);
  ipv6_tx_options_release(sk, sticky);
  // Success returns the caller's byte count, without the UDP header.
  if (!err) return (int)len;
  if (err == -ENOBUFS || (sk->socket && test_bit(SOCK_NOSPACE, &sk->socket->flags))) udp_mib_inc(net, lite, true, UDP_MIB_SNDBUFERRORS);
  return err;
}

int udp6_receive_message(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_ERRQUEUE_FLAG) return ipv6_recv_error(sk, msg, (int)len, addr_len);
  struct ipv6_sock_info *np = inet6_sk(sk);
  // A waiting path MTU report is delivered before data, but only to a reader that asked for it.
  // The acquire load makes the report's contents visible once its pointer is seen.
  if ((np->rx_opts_wanted & rx_path_mtu) && __atomic_load_n(&np->pending_rxpmtu, __ATOMIC_ACQUIRE))
    return dgram_read_path_mtu(sk, msg, (int)len, addr_len);
  // The shared receive code calls udp6_recv_fill for the parts that depend on the address family.
  return udp_recvmsg_common(sk, msg, len, noblock, flags, addr_len, udp6_recv_fill);
}

// ---- options, pre-connect and teardown --------------------------------------------------------------

int udp6_sockopt_set(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  // udp6_push_corked is passed along so that turning the cork option off can send what is waiting,
  // in either family.
  if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp6_push_corked);
  return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udp6_sockopt_get(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL) return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

int udp6_connect_precheck(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  // The family field takes two bytes, so this length is checked before it is read. The IPv6
  // minimum of 24 is checked only once the family is known not to be IPv4.
  if (addr_len < 2) return -EINVAL;
  if (uaddr->sa_family == AF_INET) {
    if (sk->common.ipv6_only) return -EAFNOSUPPORT;
    return udp_pre_connect(sk, uaddr, addr_len);
  }
  if (addr_len < (int)sizeof(struct sockaddr_in6) - 4) return -EINVAL;
  return cgroup_bpf_sock_addr_locked(sk, uaddr, CG_INET6_CONNECT, nullptr);
}

void udp6_sock_teardown(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  lock_sock(sk);
  // Marking the socket dead and dropping the cork happen under one hold of the lock, so no sender
  // can add a piece between the two.
  sock_set_flag(sk, sk_flag::dead);
  udp6_flush_corked(sk);
  release_sock(sk);
  if (udp_encap_needed()) {
    // The hook runs while the IPv6 state still exists; inet6_destroy_sock comes last.
    if (up->encapsulation_type && up->encap_destroy_hook) up->encap_destroy_hook(sk);
    if (up->encap_switch_raised) {
      // The flag is cleared as the switches are lowered, so this socket lowers each of them once,
      // the IPv6 one and the UDP one.
      up->encap_switch_raised = 0;
      udpv6_encap_disable();
      udp_encap_disable();
    }
  }
  inet6_destroy_sock(sk);
}
