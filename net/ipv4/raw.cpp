// Raw IPv4 sockets: whole IP payloads of any protocol (or whole packets
// with the header included) sent and received by programs. Sockets sit in
// a table of 256 chains by protocol number; received packets and ICMP
// errors are copied to every matching socket before the transport sees
// them. Also the ICMP type filter, the socket options and ioctls, and
// /proc/net/raw.
#include "net/igmp.h"
#include "net/raw.h"
#include "net/mroute.h"
#include "net/datagram.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/packet_type.h"
#include "net/sock_cmsg.h"
#include "net/nf_conntrack.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/bottom_half.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/user_namespace.h"
#include "route_internal.h"

// Sockets are linked into this table by protocol number, and both received packets and ICMP errors
// walk one chain of it, with __raw_v4_lookup finding one match after another. A received packet is
// cloned for a matching socket and queued by raw_receive_skb, and raw4_recvmsg later copies it
// out. raw_sendmsg settles addresses, options and route, then splits: a socket with hdrincl set
// goes through raw4_send_with_header, while others append data through raw_getfrag and push it
// under the socket lock. raw4_prot ties these functions to the socket layer, and the seq_file
// functions list the same chains.
struct raw_hashinfo raw_v4_hashinfo;


namespace {

// The state of an unconnected socket, the only one in which raw4_bind accepts an address.
constexpr u8 TCP_CLOSE_STATE = 7;
constexpr unsigned int MSG_PROBE_FLAG = 0x10, MSG_CONFIRM_FLAG = 0x800;
// Stands as the flow's protocol when the program supplies the IP header, since the real number is
// then inside data not yet read.
constexpr int IPPROTO_RAW_NUM = 255;

inline __be16 to_be16(u16 v) { return (__be16)((v >> 8) | (v << 8)); }

// Returns true when the socket must not get the packet. skb->data has to stand at the ICMP header,
// because the copy starts at offset 0.
bool icmp_filtered(struct sock *sk, struct skbuff *skb) {
  // The ICMP header (copied when not linear); an unreadable one is not delivered.
  u8 hdr[8];
  if (skb_copy_bits(skb, 0, hdr, 8)) return true;
  u8 type = hdr[0];
  // A set bit blocks its type: a filter of 0x100 has bit 8 set, so type 8 is dropped and type 0
  // passes. The mask has 32 bits, so higher types cannot be filtered and are delivered.
  if (type < 32) return (raw_sk(sk)->icmp_type_filter >> type) & 1;
  return false;
}

} // namespace

// Takes over the skb: it ends up queued (0) or freed (1), so the caller must not touch it again.
// On entry skb->data is past the IP header; with a 20-byte header the push moves it back by 20.
int raw_receive_skb(struct sock *sk, struct skbuff *skb) {
  if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return 1;
  }
  // The packet may wait in the queue for long, so its conntrack reference is given up now. The
  // field is cleared so that freeing the skb does not drop the reference again.
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  // Raw sockets receive the whole IP packet.
  skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
  ipv4_pktinfo_stash(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

namespace {

// Queues without the policy check or the header push of raw_receive_skb, so skb->data must already
// be where the reader expects the packet to start. Like there, a packet that cannot be queued is
// freed here.
int raw_backlog_receive(struct sock *sk, struct skbuff *skb) {
  ipv4_pktinfo_stash(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

// Expects the transport header at the ICMP header and skb->data at the quoted IP header of the
// packet that was sent. info is passed on as the new MTU for a fragmentation-needed error.
void raw_error_one(struct sock *sk, struct skbuff *skb, u32 info) {
  struct inet_sock *inet = inet_sk(sk);
  auto *icmph = (const struct icmp_header *)skb_transport_header(skb);
  int type = icmph->type, code = icmph->code;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
    ipv4_sk_update_pmtu(skb, sk, info);
  } else if (type == ICMP_REDIRECT) {
    ipv4_sk_redirect(skb, sk);
    return;
  }
  // Path MTU news has been applied by now even if nothing is reported. An unconnected socket hears
  // of errors only if it asked through recverr.
  if (!inet->recverr && sk->common.state != TCP_ESTABLISHED) return;
  int err;
  bool harderr = false;
  switch (type) {
  case ICMP_SOURCE_QUENCH: return;
  case ICMP_PARAMETERPROB:
    err = EPROTO;
    harderr = true;
    break;
  case ICMP_DEST_UNREACH:
    err = EHOSTUNREACH;
    // This test also keeps code within icmp_err_convert; a larger code stays a soft EHOSTUNREACH.
    if (code > NR_ICMP_UNREACH) break;
    if (code == ICMP_FRAG_NEEDED) {
      // With pmtu_mode 0 a too-big report is soft, so without recverr the program sees no error,
      // only the updated path MTU.
      harderr = inet->pmtu_mode != 0;
      err = EMSGSIZE;
    } else {
      err = icmp_err_convert[code].errno_value;
      harderr = icmp_err_convert[code].fatal != 0;
    }
    break;
  default: err = EHOSTUNREACH; break;
  }
  if (inet->recverr) {
    const auto *iph = (const struct ipv4_header *)skb->data;
    // With hdrincl the program wrote the IP header itself, so the quoted data starts at that
    // header; otherwise it starts after it, options included.
    u8 *payload = inet->hdrincl ? skb->data : skb->data + ip_ihl(iph) * 4;
    ip_icmp_error_queue(sk, skb, err, 0, info, payload);
  }
  // A soft error reaches the program only with recverr; a hard one also reaches a connected socket
  // without it.
  if (inet->recverr || harderr) {
    sk->pending_error = err;
    sk->error_report(sk);
  }
}

// The packet-info and other control messages a socket asked for.
inline void raw_cmsgs(struct sock_msg *msg, struct sock *sk, struct skbuff *skb) {
  if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
}

} // namespace

// ---- the table ------------------------------------------------------------------------------------------------

// The queue-length requests both raw families answer: bytes waiting to be sent (0x5411) and the
// length of the first queued packet (0x541B).
int raw4_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  int amount;
  switch (cmd) {
  case 0x5411: amount = sk_wmem_alloc_get(sk); break;
  case 0x541b: {
    // Queued packets include their IP header, so the length does too. An empty queue gives 0.
    local_bh_disable();
    struct skbuff *skb = skb_peek(&sk->receive_queue);
    amount = skb ? (int)skb->len : 0;
    local_bh_enable();
    break;
  }
  default:
    // The multicast routing counters.
    if (sk->common.proto == &raw4_prot) return ipmr_daemon_ioctl(sk, (unsigned long)cmd, arg);
    return -ENOIOCTLCMD;
  }
  return _copy_to_user((void __user *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

// The chain index is the protocol number masked to the table size, so an ICMP socket (1) goes to
// chain 1. The table holds its own reference on the socket, which raw_unhash_sk gives back.
int raw_hash_sk(struct sock *sk) {
  // Each family's raw protocol record names its own table.
  auto *table = (struct raw_hashinfo *)sk->common.proto->h;
  if (!table) table = &raw_v4_hashinfo;
  struct hlist_head *head = &table->ht[inet_num(sk) & (RAW_HTABLE_SIZE - 1)];
  local_bh_disable();
  sock_hold(sk);
  hlist_add_head(&sk->common.hash_link, head);
  sock_prot_inuse_add(sock_net(sk), sk->common.proto, 1);
  local_bh_enable();
  return 0;
}

void raw_unhash_sk(struct sock *sk) {
  local_bh_disable();
  // A second call finds the socket unlinked and does nothing, so the reference and the in-use
  // count drop just once. __sock_put never frees, so the caller must hold a reference of its own.
  if (!hlist_unhashed(&sk->common.hash_link)) {
    hlist_del_init(&sk->common.hash_link);
    sock_prot_inuse_add(sock_net(sk), sk->common.proto, -1);
    __sock_put(sk);
  }
  local_bh_enable();
}

// Tests sk itself first, then the rest of its chain. To go on after a match, the caller must pass
// the socket following it, or the same one comes back forever. A zero peer or local address in the
// socket matches any address.
struct sock *__raw_v4_lookup(struct net_namespace *net, struct sock *sk, unsigned short num, __be32 raddr,
                             __be32 laddr, int dif, int sdif) {
  for (; sk; sk = hlist_entry_safe(sk->common.hash_link.next, struct sock, common.hash_link)) {
    if (!net_eq(sock_net(sk), net) || inet_num(sk) != num) continue;
    if (inet_daddr(sk) && inet_daddr(sk) != raddr) continue;
    if (inet_rcv_saddr(sk) && inet_rcv_saddr(sk) != laddr) continue;
    int bound = sk->common.bound_ifindex;
    // A bound socket matches the main or the secondary index: with dif 7 (the master) and sdif 3
    // (the slave), sockets bound to 7 or 3 both match.
    if (bound) {
      if (bound != dif && bound != sdif) continue;
    } else if (sdif && !inet_net_defaults(net)->raw_l3mdev_accept) {
      // An unbound socket takes packets that came through an L3 master only when allowed.
      continue;
    }
    return sk;
  }
  return nullptr;
}

// Returns whether any socket matched, not whether one got the packet. The caller's skb is only
// cloned, so it stays usable for the transport.
bool raw4_local_deliver(struct skbuff *skb, int protocol) {
  struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
  struct sock *sk = hlist_entry_safe(READ_ONCE(head->first), struct sock, common.hash_link);
  if (!sk) return false;
  struct ipv4_route *rt = skb_rtable(skb);
  // The interface the route names (a looped-back packet's output route: the
  // one its sender asked for), else the one it came in on; through an L3
  // master, the master's index with the slave's as the secondary one.
  int sdif = ip_l3_slave_index(skb);
  int dif = rt && rt->route_ifindex ? rt->route_ifindex : skb->iif;
  const struct ipv4_header *iph = ip_hdr(skb);
  struct net_namespace *net = dev_net(skb->dev);
  bool delivered = false;
  rcu_read_lock();
  for (sk = __raw_v4_lookup(net, sk, (u16)protocol, iph->saddr, iph->daddr, dif, sdif); sk;
       sk = __raw_v4_lookup(net, hlist_entry_safe(sk->common.hash_link.next, struct sock, common.hash_link),
                            (u16)protocol, iph->saddr, iph->daddr, dif, sdif)) {
    // Set before the filters below, so a packet that a matching socket filters out still counts as
    // delivered.
    delivered = true;
    if (protocol == 1 && icmp_filtered(sk, skb)) continue;
    if (!ip_mc_source_allowed(sk, iph->daddr, iph->saddr, dif, sdif)) continue;
    // raw_receive_skb consumes what it is given and moves its data pointer, so each socket needs
    // its own clone. If cloning fails, only this socket misses the packet.
    struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) raw_receive_skb(sk, clone);
  }
  rcu_read_unlock();
  return delivered;
}

void raw4_icmp_error(struct skbuff *skb, int protocol, u32 info) {
  struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
  struct sock *sk = hlist_entry_safe(READ_ONCE(head->first), struct sock, common.hash_link);
  if (!sk) return;
  const auto *iph = (const struct ipv4_header *)skb->data;
  struct net_namespace *net = dev_net(skb->dev);
  int dif = skb->dev->ifindex, sdif = ip_l3_slave_index(skb);
  rcu_read_lock();
  // The quoted packet is one this host sent, so its destination is the socket's peer and its
  // source the local address: the reverse of the order in raw4_local_deliver.
  for (sk = __raw_v4_lookup(net, sk, (u16)protocol, iph->daddr, iph->saddr, dif, sdif); sk;
       sk = __raw_v4_lookup(net, hlist_entry_safe(sk->common.hash_link.next, struct sock, common.hash_link),
                            (u16)protocol, iph->daddr, iph->saddr, dif, sdif)) {
    raw_error_one(sk, skb, info);
    // Read again so that the next lookup does not rely on a pointer taken before raw_error_one
    // worked on the skb.
    iph = (const struct ipv4_header *)skb->data;
  }
  rcu_read_unlock();
}

// Serves as diag_destroy. The error is stored before error_report so that a woken program finds
// it, and the socket lock covers both that and the disconnect.
int raw_abort(struct sock *sk, int err) {
  lock_sock(sk);
  sk->pending_error = err;
  sk->error_report(sk);
  __udp_disconnect(sk, 0);
  release_sock(sk);
  return 0;
}

// ---- sending ----------------------------------------------------------------------------------------------------

namespace {

// Sends one packet whose IP header comes from the program. Once the skb has taken over the route,
// *rtp is null; on the earlier returns the caller still owns it.
int raw4_send_with_header(struct sock *sk, struct ipv4_flow_key *fl, struct sock_msg *msg, size_t length,
                          struct ipv4_route **rtp, unsigned int flags, const struct ip_send_cookie *ipc) {
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  struct ipv4_route *rt = *rtp;
  struct net_device *dev = rt->dst.dev;
  // Such packets are not fragmented here: at an MTU of 1500, 1500 bytes pass, while 1501 fail with
  // -EMSGSIZE and leave the MTU on the error queue.
  if (length > dev->mtu) {
    ip_local_error_queue(sk, EMSGSIZE, fl->destination, inet_dport(sk), dev->mtu);
    return -EMSGSIZE;
  }
  if (length < sizeof(struct ipv4_header)) return -EINVAL;
  // A probe stops after the length checks, with nothing allocated or sent.
  if (flags & MSG_PROBE_FLAG) return 0;
  unsigned int hlen = ip_link_reserve(dev), tlen = dev->needed_tailroom;
  int err = 0;
  struct skbuff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, (flags & MSG_DONTWAIT) != 0, &err);
  if (!skb) return err;
  skb_reserve(skb, (int)hlen);
  skb->protocol = eth_proto(ETH_P_IP);
  skb->priority = ipc->priority ? ipc->priority : sk->priority;
  skb->mark = ipc->mark;
  skb->timestamp = ipc->transmit_time;
  // The route reference moves to the skb. Clearing the caller's pointer keeps raw_sendmsg from
  // releasing it a second time.
  skb_dst_set(skb, &rt->dst);
  *rtp = nullptr;
  skb_reset_network_header(skb);
  auto *iph = (struct ipv4_header *)skb_put(skb, (unsigned int)length);
  skb->ip_summed = CHECKSUM_NONE;
  skb_shinfo(skb)->txflags = 0;
  __sock_tx_timestamp(ipc->tsflags, &skb_shinfo(skb)->txflags);
  if (flags & MSG_CONFIRM_FLAG) skb->neigh_confirm_pending = 1;
  skb->transport_off = skb->network_off;
  if (!copy_from_iter_full(iph, length, &msg->iter)) {
    kfree_skb(skb);
    return -EFAULT;
  }
  // The header length is the program's claim, read only after the copy. An ihl of 15 means 60
  // bytes, so a 40-byte message is refused before anything past its end is used.
  unsigned int iphlen = ip_ihl(iph) * 4;
  if (iphlen > length) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (iphlen >= sizeof(*iph)) {
    // A source address or id of zero is filled in, while other values are kept. Total length and
    // checksum are overwritten whatever the program wrote, the checksum last because it covers the
    // other fields.
    if (!iph->saddr) iph->saddr = fl->source;
    iph->tot_len = __builtin_bswap16((u16)length);
    if (!iph->id) __ip_select_ident(net, iph, 1);
    ip_send_check(iph);
    skb->transport_off = (u16)(skb->network_off + iphlen);
    if (iph->protocol == 1 && length >= iphlen + 8) icmp_count_sent(net, ((const u8 *)iph)[iphlen]);
  }
  err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, ip_route_output_step);
  // Positive results are queueing codes, not errno values: 2 (congestion) counts as sent, any
  // other becomes -ENOBUFS.
  if (err > 0) err = err == 2 ? 0 : -ENOBUFS;
  if (err) {
    ip_stats_inc(net, IPSTATS_MIB_OUTDISCARDS);
    // A local queue drop is hidden from the program unless it set recverr, but it has already been
    // counted as a discard.
    if (err == -ENOBUFS && !inet->recverr) err = 0;
  }
  return err;
}

// The first two bytes of an ICMP payload (type and code) come from the
// flow; the rest from the message.
struct raw_frag_vec {
  struct sock_msg *msg;
  u8 hdr[2];
  // Zero unless the socket sends ICMP without its own IP header; raw_getfrag then takes every byte
  // from the message.
  int hlen;
};

// Fills len bytes of the packet from payload position offset, adding them to skb->csum unless the
// checksum is left to be done later. With hlen 2, a call for offset 0 and len 10 takes 2 bytes
// from hdr and 8 from the message.
int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *rfv = (struct raw_frag_vec *)from;
  if (offset < rfv->hlen) {
    int copy = rfv->hlen - offset;
    if (copy > len) copy = len;
    memcpy(to, rfv->hdr + offset, (size_t)copy);
    if (skb->ip_summed != CHECKSUM_PARTIAL)
      skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), odd);
    // The header copy is 2 bytes long, so what follows it starts at an even position and its sum
    // needs no byte swap.
    odd = 0;
    offset += copy;
    to += copy;
    len -= copy;
    if (!len) return 0;
  }
  offset -= rfv->hlen;
  (void)offset;
  // The iterator keeps its own position, so offset is not needed here; the pieces must be
  // requested in payload order.
  if (skb->ip_summed == CHECKSUM_PARTIAL) return copy_from_iter_full(to, (size_t)len, &rfv->msg->iter) ? 0 : -EFAULT;
  u32 csum = 0;
  if (!csum_and_copy_from_iter_full(to, (size_t)len, &csum, &rfv->msg->iter)) return -EFAULT;
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

// One flag for all sockets, so the message is logged once and not for each faulty program.
bool wrong_family_logged;

// Returns the full len on success, even for ICMP, where two bytes have left the iterator early.
int raw_sendmsg(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  // An IPv4 total length has 16 bits, so 65536 bytes can never fit.
  if (len > 0xffff) return -EMSGSIZE;
  if (msg->flags & MSG_OOB) return -EOPNOTSUPP;
  __be32 daddr;
  if (msg->name) {
    auto *usin = (const struct sockaddr_in *)msg->name;
    if (msg->namelen < (int)sizeof(*usin)) return -EINVAL;
    if (usin->sin_family != AF_INET) {
      if (!wrong_family_logged) {
        wrong_family_logged = true;
        pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current_task->comm);
      }
      // A family of zero is tolerated and treated as AF_INET after the log line; any other wrong
      // family is refused.
      if (usin->sin_family) return -EAFNOSUPPORT;
    }
    daddr = usin->sin_addr.s_addr;
  } else {
    if (sk->common.state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
  }

  struct ip_send_cookie ipc = {};
  // -1 means that no control message gave a TOS, so zero can still be chosen explicitly.
  ipc.tos = -1;
  ipc.mark = sk->mark;
  ipc.tsflags = sk->tsflags;
  ipc.oif = sk->common.bound_ifindex;
  ipc.addr = inet->saddr;
  u8 optbuf[sizeof(struct ip_option_info) + 40];
  bool free_opt = false;
  if (msg->controllen) {
    int err = ip_cmsg_parse_send(sk, msg, &ipc, false);
    if (err) {
      // Parsing can fail after it has allocated options, so they are freed here; the exit at done
      // would not do it, as free_opt is still false.
      if (ipc.opt) kfree(ipc.opt);
      return err;
    }
    if (ipc.opt) free_opt = true;
  }
  // ipc.addr changes its meaning here: it was the source address, which parsing may have replaced,
  // and from now on it is the final destination.
  __be32 saddr = ipc.addr;
  ipc.addr = daddr;
  if (!ipc.opt && inet->ip_options) {
    auto *sopt = (const struct ip_option_info *)inet->ip_options;
    if (sopt->opt_len) {
      // The socket's options are used only when the message brought none. They go into the stack
      // buffer, so free_opt stays false and done does not kfree them.
      memcpy(optbuf, sopt, sizeof(*sopt) + sopt->opt_len);
      ipc.opt = (struct ip_option_info *)optbuf;
    }
  }
  int err = 0;
  if (ipc.opt) {
    if (inet->hdrincl) {
      err = -EINVAL;
      goto done;
    }
    if (ipc.opt->srr_at) {
      if (!daddr) {
        err = -EINVAL;
        goto done;
      }
      // With source routing the route is looked up towards the first hop, while ipc.addr keeps the
      // final destination.
      daddr = ipc.opt->first_hop;
    }
  }
  {
    u8 tos = ipc.tos >= 0 ? (u8)ipc.tos : inet->tos;
    u8 rt_tos = tos & IPTOS_RT_MASK;
    if (sock_flag(sk, sk_flag::local_route) || (msg->flags & MSG_DONTROUTE)) rt_tos |= RTO_ONLINK;
    if (ipv4_is_multicast(daddr)) {
      // An interface that is only an L3 master gives way to the socket's multicast interface, as a
      // missing one does.
      if (!ipc.oif || netif_index_is_l3_master(net, ipc.oif)) ipc.oif = inet->mc_index;
      if (!saddr) saddr = inet->mc_addr;
    } else if (!ipc.oif) {
      ipc.oif = inet->uc_index;
    } else if (daddr == 0xffffffffu && inet->uc_index) {
      // A given interface that is the unicast one's L3 master gives way to it.
      rcu_read_lock();
      bool under = l3mdev_master_ifindex_by_index(net, inet->uc_index) == ipc.oif;
      rcu_read_unlock();
      if (under) ipc.oif = inet->uc_index;
    }
    struct ipv4_flow_key fl = {};
    fl.out_ifindex = ipc.oif;
    fl.mark = ipc.mark;
    fl.tos = rt_tos;
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.protocol = inet->hdrincl ? IPPROTO_RAW_NUM : (u8)sk->protocol;
    fl.flow_flags = inet->hdrincl ? FLOWI_KNOWN_NEXT_HOP : 0;
    fl.destination = daddr;
    fl.source = saddr;
    fl.uid = sk->uid;
    struct raw_frag_vec rfv = {msg, {0, 0}, 0};
    if (!inet->hdrincl && sk->protocol == 1) {
      // Type and code steer the flow; they are sent first from this copy.
      if (!copy_from_iter_full(rfv.hdr, 2, &msg->iter)) {
        err = -EFAULT;
        goto done;
      }
      rfv.hlen = 2;
      // ICMP has no ports, so type and code fill the port fields in network order: type 8 becomes
      // 0x0800, which is bytes 00 08 in memory.
      fl.source_port = __builtin_bswap16(rfv.hdr[0]);
      fl.dest_port = __builtin_bswap16(rfv.hdr[1]);
    }
    // From here each exit must release rt, unless raw4_send_with_header has handed it to the skb.
    struct ipv4_route *rt = ip_route_output_flow(net, &fl, sk);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      goto done;
    }
    // Broadcasting must be enabled on the socket first. Only the route lookup tells whether the
    // address is a broadcast one.
    if ((rt->route_flags & RTCF_BROADCAST) && !sock_flag(sk, sk_flag::broadcast)) {
      ip_rt_put(rt);
      err = -EACCES;
      goto done;
    }
    if ((msg->flags & MSG_CONFIRM_FLAG) && (msg->flags & MSG_PROBE_FLAG)) {
      // The program vouches for the next hop.
      if (rt->dst.ops && rt->dst.ops->confirm_neigh) rt->dst.ops->confirm_neigh(&rt->dst, &fl.destination);
      // An empty probe has done its work with the confirmation, so nothing is sent.
      if (!len) {
        ip_rt_put(rt);
        err = 0;
        goto done;
      }
    }
    if (inet->hdrincl) {
      err = raw4_send_with_header(sk, &fl, msg, len, &rt, msg->flags, &ipc);
    } else {
      // Without a given destination, the one the route lookup left in the flow is used.
      if (!ipc.addr) ipc.addr = fl.destination;
      lock_sock(sk);
      // Data gathers on the socket's pending queue, hence the lock. A failed append discards all
      // that is pending, including data from earlier MSG_MORE calls; with MSG_MORE set, a good
      // append waits for a later call.
      err = ip_append_to_socket(sk, &fl, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt, msg->flags);
      if (err)
        ip_flush_pending(sk);
      else if (!(msg->flags & MSG_MORE)) {
        err = ip_push_pending(sk, &fl);
        if (err == -ENOBUFS && !inet->recverr) err = 0;
      }
      release_sock(sk);
    }
    ip_rt_put(rt);
  }
done:
  // Only options allocated by the control message parser are freed; ipc.opt may instead point at
  // optbuf on the stack.
  if (free_opt) kfree(ipc.opt);
  return err < 0 ? err : (int)len;
}

int raw4_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE) return ip_error_queue_receive(sk, msg, (int)len, addr_len);
  int err = 0;
  struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  // For a 100-byte packet and a 60-byte buffer, 60 bytes are copied and MSG_TRUNC is set in
  // msg->flags. The call returns 60, or 100 if the caller passed MSG_TRUNC. The rest of the packet
  // is lost.
  if (len < copied) {
    msg->flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  if (!err) {
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->name) {
      auto *sin = (struct sockaddr_in *)msg->name;
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
      sin->sin_port = 0;
      memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
      *addr_len = (int)sizeof(*sin);
    }
    raw_cmsgs(msg, sk, skb);
    if (flags & MSG_TRUNC) copied = skb->len;
  }
  skb_free_datagram(sk, skb);
  return err ? err : (int)copied;
}

// Only an unconnected socket can be bound. The address must be zero or of local, multicast or
// broadcast type.
int raw4_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  struct inet_sock *inet = inet_sk(sk);
  auto *addr = (struct sockaddr_in *)uaddr;
  lock_sock(sk);
  int ret = -EINVAL;
  if (sk->common.state == TCP_CLOSE_STATE && addr_len >= (int)sizeof(struct sockaddr_in)) {
    unsigned int type = inet_bind_address_type(sock_net(sk), sk->common.bound_ifindex, addr->sin_addr.s_addr);
    ret = -EADDRNOTAVAIL;
    if (!addr->sin_addr.s_addr || type == RTN_LOCAL_TYPE || type == RTN_MULTICAST_TYPE ||
        type == RTN_BROADCAST_TYPE) {
      inet_rcv_saddr(sk) = inet->saddr = addr->sin_addr.s_addr;
      // A group or broadcast address selects what is received but cannot be a packet's source, so
      // saddr is zeroed and the source is chosen on sending.
      if (type == RTN_MULTICAST_TYPE || type == RTN_BROADCAST_TYPE) inet->saddr = 0;
      // The cached route may have been picked for the old source address, so it is dropped.
      dst_release(sk->dst_cache);
      sk->dst_cache = nullptr;
      ret = 0;
    }
  }
  release_sock(sk);
  return ret;
}

int raw4_init(struct sock *sk) {
  if (inet_num(sk) == 1) raw_sk(sk)->icmp_type_filter = 0;
  return 0;
}

void raw4_destroy(struct sock *sk) {
  lock_sock(sk);
  // Data held back by MSG_MORE and never pushed would otherwise be left behind.
  ip_flush_pending(sk);
  release_sock(sk);
}

void raw4_close(struct sock *sk, long timeout) {
  // Router alert registration is undone before the socket is released, so that no entry for it
  // remains.
  ip_router_alert_control(sk, false, nullptr);
  sk_common_release(sk);
}

int raw4_setsockopt(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  if (level != SOL_RAW) return ip_setsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  // For raw sockets inet_num holds the protocol number, and the filter exists only for ICMP.
  if (inet_num(sk) != 1) return -EOPNOTSUPP;
  // A shorter value changes only the low bytes of the filter.
  if (optlen > 4) optlen = 4;
  if (optval.is_kernel) {
    memcpy(&raw_sk(sk)->icmp_type_filter, optval.kernel, optlen);
  } else if (_copy_from_user(&raw_sk(sk)->icmp_type_filter, optval.user, optlen)) {
    return -EFAULT;
  }
  return 0;
}

int raw4_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_RAW) return ip_getsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  if (inet_num(sk) != 1) return -EOPNOTSUPP;
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  // The length is cut to the filter's 4 bytes and written back, so the program learns how much it
  // got: asking for 16 returns 4.
  if (len > 4) len = 4;
  if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &raw_sk(sk)->icmp_type_filter, (size_t)len))
    return -EFAULT;
  return 0;
}


struct inet_socket_type_entry raw_type_entry = {
    {}, SOCK_RAW, 0, &raw4_prot, &inet_sockraw_ops, INET_PROTOSW_REUSE,
};

// ---- /proc/net/raw ------------------------------------------------------------------------------------------


// The table a file lists: its entry's data (raw_v4_hashinfo or raw_v6_hashinfo).
struct raw_hashinfo *raw_seq_table(struct seq_file *seq) {
  return (struct raw_hashinfo *)PDE_DATA(file_inode(seq->file));
}

// Leaves st->bucket at the chain of the socket it returns; raw_next continues from there and
// raw_seq_show prints it.
struct sock *raw_first(struct seq_file *seq) {
  auto *st = (struct raw_iter_state *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  struct raw_hashinfo *h = raw_seq_table(seq);
  for (st->bucket = 0; st->bucket < (int)RAW_HTABLE_SIZE; st->bucket++) {
    struct sock *sk;
    hlist_for_each_entry(sk, &h->ht[st->bucket], common.hash_link) {
      if (net_eq(sock_net(sk), net)) return sk;
    }
  }
  return nullptr;
}

struct sock *raw_next(struct seq_file *seq, struct sock *sk) {
  auto *st = (struct raw_iter_state *)seq->private_data;
  struct net_namespace *net = seq_file_net(seq);
  // Goes on to later chains when one ends and skips sockets of other namespaces. At the end sk is
  // null and the bucket equals the table size.
  do {
    sk = hlist_entry_safe(sk->common.hash_link.next, struct sock, common.hash_link);
    while (!sk && ++st->bucket < (int)RAW_HTABLE_SIZE)
      sk = hlist_entry_safe(raw_seq_table(seq)->ht[st->bucket].first, struct sock, common.hash_link);
  } while (sk && !net_eq(sock_net(sk), net));
  return sk;
}

int raw_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq,
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
               "pointer drops\n");
    return 0;
  }
  auto *sk = (struct sock *)v;
  auto *st = (struct raw_iter_state *)seq->private_data;
  // The line has the layout used for sockets with ports: the protocol number stands in the local
  // port column, and the remote port, timer, retransmit and timeout columns are fixed zeros.
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n", st->bucket,
             inet_rcv_saddr(sk), inet_num(sk), inet_daddr(sk), 0, sk->common.state, sk_wmem_alloc_get(sk),
             sk_rmem_alloc_get(sk), 0, 0UL, 0, from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(sk)), 0,
             sock_i_ino(sk),
             (int)refcount_read(&sk->common.refcnt), sk, (unsigned int)atomic_read(&sk->drops));
  return 0;
}

const struct seq_ops raw_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw_seq_show};

int raw_net_init(struct net_namespace *net) {
  if (!proc_create_net_data("raw", 0444, net->proc_net, &raw_seq_ops, sizeof(struct raw_iter_state),
                            &raw_v4_hashinfo))
    return -ENOMEM;
  return 0;
}
void raw_net_exit(struct net_namespace *net) { remove_proc_entry("raw", net->proc_net); }
struct pernet_ops_record raw_net_ops = {{}, raw_net_init, nullptr, raw_net_exit, nullptr, nullptr, 0};

// Each namespace's raw settings: unbound sockets take packets that came through an L3 master.
int raw_settings_init_net(struct net_namespace *net) {
  inet_net_defaults(net)->raw_l3mdev_accept = 1;
  return 0;
}
struct pernet_ops_record raw_settings_ops = {{}, raw_settings_init_net, nullptr, nullptr, nullptr, nullptr, 0};

} // namespace

// Position 0 is the heading and position n the nth socket of this namespace. For 3, raw_first
// gives the first socket and two raw_next steps reach the third; if too few remain, null ends the
// listing.
void *raw_seq_start(struct seq_file *seq, loff_t *pos) {
  if (!*pos) return SEQ_START_TOKEN;
  struct sock *sk = raw_first(seq);
  for (loff_t n = *pos - 1; sk && n; n--) sk = raw_next(seq, sk);
  return sk;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  if (v == SEQ_START_TOKEN) return raw_first(seq);
  return raw_next(seq, (struct sock *)v);
}

void raw_seq_stop(struct seq_file *seq, void *v) {}

// h names the table raw_hash_sk links into. useroffset and usersize mark icmp_type_filter as the
// only part of the socket object open to direct user copies, which the filter options rely on;
// moving that copy to another field needs a change here too.
struct proto raw4_prot = {
    .close = raw4_close,
    .pre_connect = nullptr,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .accept = nullptr,
    .ioctl = raw4_ioctl,
    .init = raw4_init,
    .destroy = raw4_destroy,
    .shutdown = nullptr,
    .setsockopt = raw4_setsockopt,
    .getsockopt = raw4_getsockopt,
    .keepalive = nullptr,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw4_recvmsg,
    .sendpage = nullptr,
    .bind = raw4_bind,
    .bind_add = nullptr,
    .backlog_rcv = raw_backlog_receive,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .rehash = nullptr,
    .get_port = nullptr,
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
    .no_autobind = true,
    .slab = nullptr,
    .obj_size = sizeof(struct raw_sock),
    .slab_flags = 0,
    .useroffset = __builtin_offsetof(struct raw_sock, icmp_type_filter),
    .usersize = sizeof(u32),
    .orphan_count = nullptr,
    .rsk_prot = nullptr,
    .twsk_prot = nullptr,
    .h = &raw_v4_hashinfo,
    .owner = nullptr,
    .name = "RAW",
    .node = {},
    .diag_destroy = raw_abort,
};

int raw_proto_init(void) { return proto_register(&raw4_prot, 1); }

void raw_register_type(void) { inet_register_protosw(&raw_type_entry); }

// The per-namespace settings ("raw_l3mdev_accept"); a failure stops the system.
void raw_init(void) {
  if (register_pernet_subsys(&raw_settings_ops)) panic("RAW: failed to init sysctl parameters.\n");
}

// "/proc/net/raw" of every namespace.
int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }
