// Raw IPv6 sockets: the "RAWv6" protocol record and its socket-type entry,
// the socket set-up, and the table of raw IPv6 sockets by protocol number
// (shared hashing with raw IPv4 sockets).  The kernel's own control
// sockets (ICMPv6, neighbour discovery, MLD) are raw IPv6 sockets.
#include "ip6_flowlabel.h"
#include "af_inet6_internal.h"
#include "../ipv4/af_inet_internal.h"
#include "net/l3mdev.h"
#include "net/exthdrs.h"
#include "net/route6_exception.h"
#include "net/datagram.h"
#include "net/ip6_dst.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/checksum.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/raw.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/sock_cmsg.h"
#include "net/udp.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "net/mroute6.h"

// Gives user space and the kernel's control sockets raw access to IPv6: packet copies in, packets
// out, ICMPv6 errors, bind, options and a proc listing. Incoming packets enter at raw6_deliver,
// which walks one hash chain through __raw_v6_lookup and passes clones to raw6_rcv_one, where they
// are checked and queued for raw6_receive_message. Sends enter at raw6_send_message, which either
// takes a complete packet from the user or appends to the socket's corked queue and pushes it once
// no more data is announced. The checksum switch and offset in raw6_sock steer both directions,
// and this table's chains are shared by delivery, error reports and the proc file.
struct raw_hashinfo raw_v6_hashinfo;

namespace {

// A raw IPv6 socket: the checksum it computes on send and verifies on
// receive (at an offset into the transport data), the ICMPv6 types it does
// not want, and its IPv6 state at the end of the object.
struct raw6_sock {
  // Must stay the first member: raw6_sk turns a plain sock pointer into a raw6_sock by a cast
  // alone.
  struct inet_sock inet;
  // Set by raw6_sock_setup or the checksum option. While it is 0, received copies are marked as
  // needing no check and sent data goes out without a checksum being filled in.
  int checksum_on;
  // Byte offset from the start of the transport data, after any extension headers. It has a
  // meaning only while checksum_on is set, and the option accepts only even values for it.
  int checksum_offset;
  u32 icmp_filter[8];  // word n bit b: ICMPv6 type 32 * n + b is blocked
  struct mr6_sock_state mr;  // multicast routing: the chosen table, daemon or not
  struct ipv6_sock_info ipv6;
};
// New fields have to go before ipv6; one added after it breaks the build here.
static_assert(__builtin_offsetof(struct raw6_sock, ipv6) + sizeof(struct ipv6_sock_info) == sizeof(struct raw6_sock),
              "the IPv6 state ends the object");

struct raw6_sock *raw6_sk(struct sock *sk) { return (struct raw6_sock *)sk; }

// Runs as the protocol's init hook, when the protocol number is already in inet_num. The default
// branch writes nothing, so for other protocols checksumming starts off only because the new
// object is zeroed.
int raw6_sock_setup(struct sock *sk) {
  struct raw6_sock *rp = raw6_sk(sk);
  switch (inet_num(sk)) {
  case 58:  // ICMPv6 always carries its checksum at offset 2
    rp->checksum_on = 1;
    rp->checksum_offset = 2;
    break;
  case 135:  // the mobility header carries it at offset 4
    rp->checksum_on = 1;
    rp->checksum_offset = 4;
    break;
  default:
    break;
  }
  return 0;
}

// The router alert registration and the multicast routing role are given up first, while the
// socket is still whole, because sk_common_release may drop the last reference to it. Protocol 255
// is the one whose sockets can hold a router alert registration here.
void raw6_close(struct sock *sk, long) {
  if (inet_num(sk) == 255) ip6_router_alert_control(sk, -1);
  if (inet_num(sk) == NEXTHDR_ICMP && raw6_sk(sk)->mr.daemon) mr6_daemon_detach(sk);
  sk_common_release(sk);
}

// A datagram still corked is dropped with the socket, and so is a kept notice.
void raw6_sock_teardown(struct sock *sk) {
  // The corked queue is changed only under the socket lock, as in the send path. The lock is
  // released before the IPv6 state is destroyed.
  lock_sock(sk);
  ip6_flush_pending_frames(sk);
  release_sock(sk);
  inet6_destroy_sock(sk);
}

constexpr u8 STATE_ESTABLISHED = 1, STATE_CLOSE = 7;
constexpr unsigned int MSG_OOB_FLAG = 0x1, MSG_TRUNC_FLAG = 0x20, MSG_DONTWAIT_F = 0x40, MSG_PROBE_F = 0x10,
                       MSG_CONFIRM_F = 0x800, MSG_MORE_F = 0x8000, MSG_ERRQUEUE_F = 0x2000;
constexpr int SOL_IPV6_LEVEL = 41, SOL_ICMPV6_LEVEL = 58;
constexpr int OPT_CHECKSUM = 7, OPT_HDRINCL = 36, OPT_ICMP6_FILTER = 1;
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;

// The checksum of a received copy, when the socket wants it checked: the
// running sum starts from the pseudo-header so a full verification covers it.
void prime_checksum(struct sock *sk, struct skbuff *skb) {
  struct raw6_sock *rp = raw6_sk(sk);
  // Marking the copy as needing no check lets checksum_bad pass it at once and lets the reader use
  // the plain copy.
  if (!rp->checksum_on) {
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return;
  }
  const u8 *nh = skb_network_header(skb);
  // The device's sum starts at the network header, but skb->len and the pseudo-header cover only
  // the transport data, so the bytes between the two headers are subtracted first. A result of
  // zero proves the packet good. Anything else falls through and is summed again in software
  // rather than being dropped on the device's word.
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->csum = csum_sub(skb->csum, csum_partial(nh, (int)(skb_transport_header(skb) - nh), 0));
    if (!csum_ipv6_magic(nh + 8, nh + 24, skb->len, (u8)inet_num(sk), skb->csum)) {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      return;
    }
  }
  if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
    // Seeds the sum with the pseudo-header, so summing the data later gives the final verdict.
    // csum_ipv6_magic returns the complement, which is undone here: if the pseudo-header folds to
    // 0x1234, it returns 0xedcb, the inversion gives 0xffff1234, and that folds back to 0x1234.
    skb->csum = ~csum_unfold(csum_ipv6_magic(nh + 8, nh + 24, skb->len, (u8)inet_num(sk), 0));
    skb->ip_summed = CHECKSUM_NONE;
  }
}

// Verifies the sum once: a copy that checks is marked so that a read copies it plainly.
bool checksum_bad(struct skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) return false;
  if (__skb_checksum_complete(skb)) return true;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  return false;
}

// A socket that checks sums, or filters what it takes, sees only copies whose sum holds.
int raw6_queue_rcv(struct sock *sk, struct skbuff *skb) {
  // The sum is verified here only when something depends on it before the read. For a socket
  // without a checksum, prime_checksum has already marked the copy, so the test costs nothing. The
  // filter pointer is read once because it can be changed while packets arrive.
  if ((raw6_sk(sk)->checksum_on || READ_ONCE(sk->filter)) && checksum_bad(skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return 1;
  }
  // The route is of no use to a reader, and a packet waiting in the queue would otherwise hold its
  // reference for as long as the reader takes.
  skb_dst_drop(skb);
  // The buffer belongs to this function on every path: it is either queued or freed, so a caller
  // must not touch it after the call, whatever is returned.
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return 1;
  }
  return 0;
}

} // namespace

// One socket's copy: the checksum state set up, then queued.
void raw6_rcv_one(struct sock *sk, struct skbuff *skb) {
  // Takes over the clone: each exit either frees it or passes it to raw6_queue_rcv, which does the
  // same. The policy check comes first, so a packet that IPsec policy refuses costs no checksum
  // work.
  if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return;
  }
  prime_checksum(sk, skb);
  if (inet_sk(sk)->hdrincl && checksum_bad(skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return;
  }
  raw6_queue_rcv(sk, skb);
}

namespace {

// An ICMPv6 message whose header cannot be read, or whose type the socket blocks, is not copied.
bool raw6_filter_check(struct sock *sk, const struct skbuff *skb) {
  u8 hdr[4];
  // The type is the first byte of the message. Type 135 is looked up in word 135 >> 5 = 4 at bit
  // 135 & 31 = 7, and a set bit means blocked.
  if (skb_copy_bits(skb, 0, hdr, 4)) return true;
  return (raw6_sk(sk)->icmp_filter[hdr[0] >> 5] >> (hdr[0] & 31)) & 1;
}

struct sock *next_in_chain(struct sock *sk) {
  return hlist_entry_safe(sk->common.hash_link.next, struct sock, common.hash_link);
}

} // namespace

// Returns the first match at or after sk, with sk itself included, so a caller that continues a
// walk must pass next_in_chain of the last match or it would find the same socket for ever. A
// chain mixes namespaces and protocol numbers that hash alike, which is why both are compared
// again here. The chain has to stay stable during the walk; the callers here hold the RCU read
// lock.
struct sock *__raw_v6_lookup(struct net_namespace *net, struct sock *sk, unsigned short num,
                             const struct in6_addr *loc_addr, const struct in6_addr *rmt_addr, int dif, int sdif) {
  for (; sk; sk = next_in_chain(sk)) {
    if (!net_eq(sock_net(sk), net) || inet_num(sk) != num) continue;
    // A connected socket hears only its peer; an unspecified peer address accepts everyone.
    if (!ipv6_addr_any(sk_v6_daddr(sk)) && !ipv6_addr_equal(sk_v6_daddr(sk), rmt_addr)) continue;
    // A bound socket matches on either index, so binding to the L3 master or to its slave both
    // work.
    int bound = sk->common.bound_ifindex;
    if (bound && bound != dif && bound != sdif) continue;
    // An unbound socket takes packets that came through an L3 master only when the namespace allows it.
    if (!bound && sdif && !inet_net_defaults(net)->raw_l3mdev_accept) continue;
    const struct in6_addr *bound_addr = sk_v6_rcv_saddr(sk);
    // A socket bound to another address still takes the packets of a group it joined (only groups:
    // a unicast destination never passes the membership check).
    if (!ipv6_addr_any(bound_addr) && !ipv6_addr_equal(bound_addr, loc_addr) &&
        !(ipv6_addr_is_multicast(loc_addr) && ipv6_sock_mc_accepts(sk, loc_addr, rmt_addr)))
      continue;
    return sk;
  }
  return nullptr;
}

// Gives each matching socket its own clone and leaves the original skb to the caller. The result
// says whether a raw socket matched, not whether one got the data: a blocked ICMPv6 type or a
// failed clone still counts as delivered.
bool raw6_deliver(struct skbuff *skb, u8 nexthdr) {
  struct hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
  struct sock *sk = hlist_entry_safe(READ_ONCE(head->first), struct sock, common.hash_link);
  if (!sk) return false;
  const u8 *nh = skb_network_header(skb);
  const auto *saddr = (const struct in6_addr *)(nh + 8), *daddr = (const struct in6_addr *)(nh + 24);
  struct ipv6_skb_cb *cb = (struct ipv6_skb_cb *)skb->control_block;
  // Through an L3 master: the master's index, with the slave's as the secondary one.
  bool l3_slave = cb->flags & IP6SKB_L3SLAVE;
  // For a packet that came in on slave 3 of master 7, dif becomes 7 and sdif 3. Without a master,
  // dif is the index recorded by the IPv6 layer, or the buffer's own when that is 0, and sdif is
  // 0.
  int dif = l3_slave ? skb->iif : (cb->iif ? cb->iif : skb->iif);
  int sdif = l3_slave ? cb->iif : 0;
  struct net_namespace *net = dev_net(skb->dev);
  bool delivered = false;
  rcu_read_lock();
  for (sk = __raw_v6_lookup(net, sk, nexthdr, daddr, saddr, dif, sdif); sk;
       sk = __raw_v6_lookup(net, next_in_chain(sk), nexthdr, daddr, saddr, dif, sdif)) {
    delivered = true;
    if (nexthdr == NEXTHDR_ICMP && raw6_filter_check(sk, skb)) continue;
    // Each socket needs a buffer of its own, because prime_checksum rewrites the checksum state
    // and the queue links the buffer itself. When memory is short this socket misses the packet
    // and the walk goes on to the next.
    struct skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) continue;
    // The clone may sit in a receive queue for long, so it gives up its connection tracking
    // reference now. The field is cleared as well, or freeing the clone would drop the reference a
    // second time.
    nf_conntrack_put(skb_nfct(clone));
    clone->conntrack = 0;
    raw6_rcv_one(sk, clone);
  }
  rcu_read_unlock();
  return delivered;
}

namespace {

// One socket's report of an ICMPv6 error about a packet it sent.
void raw6_report_error(struct sock *sk, struct skbuff *skb, u8 type, u8 code, int offset, __be32 info) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  // An unconnected socket may have sent to many peers, so it hears of errors only if it asked for
  // them.
  if (!np->report_errors && sk->common.state != STATE_ESTABLISHED) return;
  int err;
  bool harderr = icmpv6_err_convert(type, code, &err);
  u32 host_info = __builtin_bswap32(info);
  // Packet too big: the new path MTU is recorded whatever the socket's settings, but it counts as
  // a hard error only when the socket insists on path MTU discovery, since otherwise later packets
  // can simply be fragmented.
  if (type == 2) {
    ip6_sk_update_pmtu(skb, sk, info);
    harderr = np->pmtu_mode == PMTU6_DO;
  } else if (type == 137) {
    ip6_sk_redirect(skb, sk);
    return;
  }
  if (np->report_errors) {
    // A socket that writes its own IPv6 header gets the quoted packet back from that header on.
    // Others get it from the transport data, the part they supplied.
    u8 *payload = inet_sk(sk)->hdrincl ? skb->data : skb->data + offset;
    dgram_queue_icmp_error(sk, skb, err, 0, host_info, payload);
  }
  // Soft errors reach only sockets that asked for reports. A connected socket that did not ask is
  // woken for hard errors alone.
  if (np->report_errors || harderr) {
    sk->pending_error = err;
    sk->error_report(sk);
  }
}

} // namespace

void raw6_deliver_icmp_error(struct skbuff *skb, u8 nexthdr, u8 type, u8 code, int inner_offset, __be32 info) {
  struct hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
  struct sock *sk = hlist_entry_safe(READ_ONCE(head->first), struct sock, common.hash_link);
  if (!sk) return;
  // The quoted header: its source is ours, its destination the peer.
  const auto *saddr = (const struct in6_addr *)(skb->data + 8), *daddr = (const struct in6_addr *)(skb->data + 24);
  struct net_namespace *net = dev_net(skb->dev);
  int dif = skb->dev->ifindex;
  rcu_read_lock();
  // The quoted packet is one this host sent, so its source is passed as the local address and its
  // destination as the remote one, the reverse of raw6_deliver. Each socket that could have sent
  // it is told, since the quote does not say which one did.
  for (sk = __raw_v6_lookup(net, sk, nexthdr, saddr, daddr, dif, dif); sk;
       sk = __raw_v6_lookup(net, next_in_chain(sk), nexthdr, saddr, daddr, dif, dif))
    raw6_report_error(sk, skb, type, code, inner_offset, info);
  rcu_read_unlock();
}

namespace {

// ---- sending --------------------------------------------------------------------------------------

// The probed header bytes (ICMPv6 type and code, or the first 4 bytes of a
// mobility header) go out first from this copy, then the rest of the message.
struct raw6_frag_source {
  struct sock_msg *msg;
  u8 hdr[4];
  int hlen;
};

// Fills one piece of the datagram for ip6_append_data and adds its sum to the buffer. Offsets
// below hlen come from the saved header bytes, because the iterator has already moved past them.
// With hlen 2, a call for offset 0 and 100 bytes takes 2 bytes from hdr and 98 from the iterator.
// The odd argument matters because a byte's weight in a 16-bit sum depends on whether its position
// is even or odd.
int raw6_copy_data(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) {
  auto *src = (struct raw6_frag_source *)from;
  if (offset < src->hlen) {
    int copy = src->hlen - offset;
    if (copy > len) copy = len;
    memcpy(to, src->hdr + offset, (size_t)copy);
    skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), odd);
    odd = 0;
    to += copy;
    len -= copy;
    if (!len) return 0;
  }
  u32 csum = 0;
  if (!csum_and_copy_from_iter_full(to, (size_t)len, &csum, &src->msg->iter)) return -EFAULT;
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

// Sends the corked datagram, first writing the checksum at the socket's offset when it computes one.
// The pseudo-header is the cork's flow: where the datagram goes, whatever a later append's call named.
int raw6_push_corked(struct sock *sk, unsigned int total_len) {
  struct raw6_sock *rp = raw6_sk(sk);
  const struct flowi6 *fl6 = &inet6_sk(sk)->cork.fl;
  if (!rp->checksum_on) return ip6_push_pending_frames(sk);
  struct skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb) return 0;
  int offset = rp->checksum_offset;
  // The field is two bytes wide, so the last usable offset is total_len - 2. With 8 bytes of data,
  // offset 6 fits and 7 is refused. The refusal drops the whole corked datagram.
  if (offset < 0 || (unsigned int)offset >= total_len - 1) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  __wsum sum = 0;
  struct skbuff *each, *holder = nullptr;
  int at = offset;
  // Adds up the sums of all fragments and, on the way, finds the one that holds the field. With
  // fragments of 1000 and 500 transport bytes and offset 1200, the first leaves at = 200, and the
  // second is the holder, at position 200 of its data. The loop does not stop at the holder
  // because later fragments still belong in the sum.
  skb_queue_walk(&sk->write_queue, each) {
    sum = csum_add(sum, each->csum);
    if (holder) continue;
    int here = (int)(each->len - skb_transport_offset(each));
    if (at < here) {
      holder = each;
    } else {
      at -= here;
    }
  }
  if (!holder) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  int pos = skb_transport_offset(holder) + at;
  __sum16 old;
  if (skb_copy_bits(holder, pos, &old, 2)) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  // Whatever the user left in the field was summed along with the data, so it is taken out again
  // before the final value is computed.
  if (old) sum = csum_sub(sum, csum_unfold(old));
  __sum16 csum = csum_ipv6_magic(fl6->saddr.s6_addr, fl6->daddr.s6_addr, total_len, fl6->proto, sum);
  // In UDP a checksum of zero means that none was computed, so a result of zero is sent as its
  // equal in one's complement, 0xffff.
  if (!csum && fl6->proto == 17) csum = (__sum16)0xffff;
  if (skb_store_bits(holder, pos, &csum, 2)) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  return ip6_push_pending_frames(sk);
}

// Reads the route from the packet when the output hooks have let it through, so a route replaced
// in a hook is the one used.
int raw6_route_output(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  return skb_dst(skb)->output(net, sk, skb);
}

// A whole IPv6 packet from the user, header included.
int raw6_send_whole_packet(struct sock *sk, struct sock_msg *msg, size_t length, struct flowi6 *fl6,
                           struct route_dst **dstp, unsigned int flags, const struct ipv6_cmsg_cookie *ipc6) {
  struct route_dst *dst = *dstp;
  struct net_device *dev = dst->dev;
  struct net_namespace *net = sock_net(sk);
  // A packet with the user's own header is not fragmented here, so one larger than the device MTU
  // is refused, and the limit is also queued as a local error.
  if (length > dev->mtu) {
    dgram_queue_local_error(sk, EMSGSIZE, fl6, dev->mtu);
    return -EMSGSIZE;
  }
  // The fixed IPv6 header alone takes 40 bytes.
  if (length < 40) return -EINVAL;
  if (flags & MSG_PROBE_F) return 0;
  // Rounds down to 16 and adds 16, so the headroom exceeds the device's need by 1 to 16 bytes: 14
  // gives 16, and 16 gives 32.
  unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned int tlen = dev->needed_tailroom;
  int err = 0;
  struct skbuff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, (flags & MSG_DONTWAIT_F) != 0, &err);
  if (!skb) return err;
  skb_reserve(skb, (int)hlen);
  skb->protocol = eth_proto(0x86DD);
  skb->priority = sk->priority;
  skb->mark = ipc6->mark;
  skb->timestamp = ipc6->transmit_time;
  skb_reset_network_header(skb);
  u8 *data = skb_put(skb, (unsigned int)length);
  skb->ip_summed = CHECKSUM_NONE;
  // The send time stamps the send asked for (numbered when the socket wants them identified).
  __sock_tx_timestamp(ipc6->tsflags, &skb_shinfo(skb)->txflags);
  if ((skb_shinfo(skb)->txflags & SKBTX_ANY_TSTAMP) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
    skb_shinfo(skb)->tx_ts_key = sk->tskey++;
  if (flags & MSG_CONFIRM_F) skb->neigh_confirm_pending = 1;
  skb->transport_off = skb->network_off;
  if (!copy_from_iter_full(data, length, &msg->iter)) {
    kfree_skb(skb);
    return -EFAULT;
  }
  // From here the packet owns the route reference. Clearing the caller's pointer keeps it from
  // releasing the route again; on the earlier returns the pointer is still set and the caller
  // releases it.
  skb_dst_set(skb, dst);
  *dstp = nullptr;
  // Through an L3 slave, its master may take the packet.
  skb = l3mdev_ip6_out(sk, skb);
  // No packet back means the master has dealt with it, which counts as a successful send.
  if (!skb) return 0;
  struct inet6_device *idev = rt6_of(skb_dst(skb))->idev;
  ip6_stats_inc(net, idev, IP6_MIB_OUTPKTS);
  ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, skb->len);
  err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, raw6_route_output);
  // Positive results are queueing verdicts, not error codes. Value 2 signals congestion while the
  // packet itself was taken, so it counts as sent; the others become ENOBUFS.
  if (err > 0) err = err == 2 ? 0 : -ENOBUFS;
  if (err) {
    ip6_stats_inc(net, idev, IP6_MIB_OUTDISCARDS);
    // A full queue is reported only to sockets that asked for error reports; others see the send
    // succeed, as with loss further along the path.
    if (err == -ENOBUFS && !inet6_sk(sk)->report_errors) err = 0;
  }
  return err;
}

// Gathers the destination, flow label, options and route, then sends either one whole packet or
// corked data. Up to three things are held on the way: the flow label lease, the sticky options
// and the route. Each return after one is taken must release it.
int raw6_send_message(struct sock *sk, struct sock_msg *msg, size_t len) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (len > 0x7fffffff) return -EMSGSIZE;
  if (msg->flags & MSG_OOB_FLAG) return -EOPNOTSUPP;
  bool hdrincl = inet_sk(sk)->hdrincl;
  struct flowi6 fl6 = {};
  fl6.mark = sk->mark;
  fl6.uid = sk->uid;
  struct flow_label_entry *flowlabel = nullptr;  // the lease the send's label is held by
  int proto;
  const struct in6_addr *daddr;
  // 24 bytes is the address structure without its trailing scope field, which is read only when
  // the caller passed 28 or more. The port field carries a protocol number: 0 stands for the
  // socket's own, and any other value must equal it.
  if (msg->name) {
    auto *sin6 = (const struct sockaddr_in6 *)msg->name;
    if (msg->namelen < 24) return -EINVAL;
    if (sin6->sin6_family && sin6->sin6_family != AF_INET6) return -EAFNOSUPPORT;
    proto = __builtin_bswap16(sin6->sin6_port);
    if (!proto) {
      proto = inet_num(sk);
    } else if (proto != inet_num(sk)) {
      return -EINVAL;
    }
    if (proto > 255) return -EINVAL;
    daddr = &sin6->sin6_addr;
    if (np->flowinfo_from_user) {
      // Keeps the traffic class and the 20-bit label and masks off the top four bits, where the
      // IPv6 version sits.
      fl6.flowlabel = sin6->sin6_flowinfo & __builtin_bswap32(0x0FFFFFFF);
      if ((fl6.flowlabel & __builtin_bswap32(0x000FFFFF)) && flow_label_exclusive_in_use(sock_net(sk))) {
        flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
        if (!flowlabel) return -EINVAL;
      }
    }
    if (sk->common.state == STATE_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_daddr(sk))) daddr = sk_v6_daddr(sk);
    if (msg->namelen >= 28 && sin6->sin6_scope_id && ipv6_addr_needs_scope(daddr)) fl6.oif = (int)sin6->sin6_scope_id;
  } else {
    if (sk->common.state != STATE_ESTABLISHED) return -EDESTADDRREQ;
    proto = inet_num(sk);
    daddr = sk_v6_daddr(sk);
    fl6.flowlabel = np->tx_flowlabel;
  }
  // The output interface is settled in order of preference: a scope in the address, the bound
  // device, the control messages and sticky packet info, and last the multicast or unicast
  // default. The later steps that test for 0 must stay after the stronger sources.
  if (!fl6.oif) fl6.oif = sk->common.bound_ifindex;
  struct ipv6_cmsg_cookie ipc6;
  ipv6_cmsg_cookie_init(sk, &ipc6);
  struct ipv6_tx_options msg_opt = {}, opt_space = {}, merge_space = {};
  ipc6.opt = &msg_opt;
  if (msg->controllen) {
    __be32 asked = fl6.flowlabel & __builtin_bswap32(0x000FFFFF);
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &ipc6);
    // A label the messages set is held by a lease too.
    __be32 label = fl6.flowlabel & __builtin_bswap32(0x000FFFFF);
    if (!err && label && (!flowlabel || label != asked) && flow_label_exclusive_in_use(sock_net(sk))) {
      if (flowlabel) flow_label_release(flowlabel);
      flowlabel = __fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel) err = -EINVAL;
    }
    if (err < 0) {
      if (flowlabel) flow_label_release(flowlabel);
      return err;
    }
  }
  // The message's headers, else the socket's sticky ones (held for this
  // send); a leased label brings its own.
  struct ipv6_tx_options *sticky = nullptr;
  const struct ipv6_tx_options *txopt;
  {
    struct ipv6_tx_options *opt = &msg_opt;
    // A single header given with the message is enough to leave out the sticky set for this send;
    // the two are not mixed.
    if (!msg_opt.hopopt && !msg_opt.dst0opt && !msg_opt.dst1opt) opt = sticky = ipv6_tx_options_get(sk);
    if (flowlabel) opt = fl6_merge_options(&merge_space, flowlabel, opt);
    txopt = ipv6_fixup_options(&opt_space, opt);
  }
  ip6_datagram_sticky_pktinfo(sock_net(sk), sk, &fl6);
  fl6.mark = ipc6.mark;
  fl6.proto = (u8)proto;
  struct raw6_frag_source src = {msg, {0, 0, 0, 0}, 0};
  if (!hdrincl && (proto == NEXTHDR_ICMP || proto == 135)) {
    // A message too short for them has nothing to read them from.
    int want = proto == NEXTHDR_ICMP ? 2 : 4;
    // These bytes are needed before the route lookup, as policy can select on the message type.
    // Reading them moves the iterator on, so they are kept in src for raw6_copy_data to place at
    // the front. A packet with the user's own header skips this, since its data starts with that
    // header.
    if (len < (size_t)want || !copy_from_iter_full(src.hdr, (size_t)want, &msg->iter)) {
      ipv6_tx_options_release(sk, sticky);
      if (flowlabel) flow_label_release(flowlabel);
      return -EFAULT;
    }
    src.hlen = want;
    if (proto == NEXTHDR_ICMP)
      fl6.ports = (u32)src.hdr[0] | (u32)src.hdr[1] << 8;
    else
      fl6.ports = src.hdr[2];
  }
  // The unspecified address as a destination means this host.
  fl6.daddr = ipv6_addr_any(daddr) ? in6addr_loopback : *daddr;
  if (ipv6_addr_any(&fl6.saddr)) fl6.saddr = np->tx_saddr;
  struct in6_addr final;
  struct in6_addr *final_p = fl6_update_dst(&fl6, txopt, &final);
  if (!fl6.oif) fl6.oif = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_out_ifindex : np->uc_out_ifindex;
  if (hdrincl) fl6.flags |= FLOWI_KNOWN_NEXT_HOP;
  int tclass = ipc6.tclass >= 0 ? ipc6.tclass : np->tx_tclass;
  // The traffic class sits just above the 20-bit label: class 0x2e becomes 0x02e00000 before the
  // byte swap.
  fl6.flowlabel |= (__be32)__builtin_bswap32((u32)tclass << 20);
  struct route_dst *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    ipv6_tx_options_release(sk, sticky);
    if (flowlabel) flow_label_release(flowlabel);
    return (int)PTR_ERR(dst);
  }
  // A negative value means not set: the message's control data wins, then the socket's multicast
  // or unicast setting, then the route's own limit.
  int hlimit = ipc6.hop_limit;
  if (hlimit < 0) hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_hops : np->uc_hops;
  if (hlimit < 0) hlimit = ip6_dst_hoplimit(dst);
  int err;
  // A probe that confirms the route's neighbour confirms it here; without data it ends here.
  if ((msg->flags & MSG_CONFIRM_F) && (msg->flags & MSG_PROBE_F) && dst->ops->confirm_neigh)
    dst->ops->confirm_neigh(dst, &fl6.daddr);
  if ((msg->flags & MSG_CONFIRM_F) && (msg->flags & MSG_PROBE_F) && !len) {
    err = 0;
  } else if (hdrincl) {
    err = raw6_send_whole_packet(sk, msg, len, &fl6, &dst, msg->flags, &ipc6);
  } else {
    struct ipv6_send_params params = {};
    params.hop_limit = (s16)hlimit;
    params.tclass = (s16)tclass;
    params.dontfrag = ipc6.dontfrag;
    params.tsflags = ipc6.tsflags;
    params.transmit_time = ipc6.transmit_time;
    params.opt = (struct ipv6_tx_options *)txopt;
    // The corked queue is shared by every sender on this socket, so appending, measuring and
    // pushing happen under one hold of the lock.
    lock_sock(sk);
    err = ip6_append_data(sk, raw6_copy_data, &src, (int)len, 0, &params, &fl6, dst, msg->flags);
    if (err) {
      // A failed append drops everything corked so far, including data from earlier sends that had
      // succeeded.
      ip6_flush_pending_frames(sk);
    } else if (!(msg->flags & MSG_MORE_F)) {
      unsigned int total = 0;
      struct skbuff *each;
      // Only transport bytes count, because the headers in front of them are not part of the
      // checksum or its length. The whole queue is measured, so data from earlier corked sends is
      // included.
      skb_queue_walk(&sk->write_queue, each) total += each->len - (unsigned int)skb_transport_offset(each);
      err = raw6_push_corked(sk, total);
      if (err == -ENOBUFS && !np->report_errors) err = 0;
    }
    release_sock(sk);
  }
  // The pointer is null when raw6_send_whole_packet handed the route to its packet.
  if (dst) dst_release(dst);
  ipv6_tx_options_release(sk, sticky);
  if (flowlabel) flow_label_release(flowlabel);
  return err < 0 ? err : (int)len;
}

// ---- receiving ------------------------------------------------------------------------------------

int raw6_receive_message(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_OOB_FLAG) return -EOPNOTSUPP;
  struct ipv6_sock_info *np = inet6_sk(sk);
  // Queued errors and a pending path MTU notice are answered first and return without taking a
  // datagram from the receive queue.
  if (flags & MSG_ERRQUEUE_F) return ipv6_recv_error(sk, msg, (int)len, addr_len);
  if ((np->rx_opts_wanted & rx_path_mtu) && __atomic_load_n(&np->pending_rxpmtu, __ATOMIC_ACQUIRE))
    return dgram_read_path_mtu(sk, msg, (int)len, addr_len);
  int err = 0;
  struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
  if (!skb) return err;
  size_t copied = skb->len;
  if (len < copied) {
    msg->flags |= MSG_TRUNC_FLAG;
    copied = len;
  }
  // Three ways to copy. A copy already known good is copied plainly. A truncated read must verify
  // the whole packet first, since the part copied cannot prove the sum. A full read sums while it
  // copies, so the data is passed over once.
  if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  } else if (msg->flags & MSG_TRUNC_FLAG) {
    err = __skb_checksum_complete(skb) ? -EINVAL : skb_copy_datagram_msg(skb, 0, msg, (int)copied);
  } else {
    err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
  }
  // A bad checksum shows up as EINVAL and the datagram is removed, even when the caller was only
  // peeking, or the next read would meet it again. The caller sees EAGAIN or EHOSTUNREACH instead
  // of EINVAL.
  if (err == -EINVAL) {
    skb_kill_datagram(sk, skb, (unsigned int)flags);
    return (flags & MSG_DONTWAIT_F) || noblock ? -EAGAIN : -EHOSTUNREACH;
  }
  if (!err) {
    if (msg->name) {
      auto *sin6 = (struct sockaddr_in6 *)msg->name;
      const u8 *nh = skb_network_header(skb);
      memset(sin6, 0, sizeof(*sin6));
      sin6->sin6_family = AF_INET6;
      memcpy(&sin6->sin6_addr, nh + 8, 16);
      // A link-local address means nothing without its interface, so the receiving one is reported
      // as the scope.
      if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = (u32)((struct ipv6_skb_cb *)skb->control_block)->iif;
      *addr_len = (int)sizeof(*sin6);
    }
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (np->rx_opts_wanted) ip6_datagram_recv_ctl(sk, msg, skb);
    // With this flag the caller gets the datagram's full length even when less was copied: a
    // 1500-byte datagram read into 100 bytes returns 1500.
    if (flags & MSG_TRUNC_FLAG) copied = skb->len;
  }
  skb_free_datagram(sk, skb);
  return err ? err : (int)copied;
}

// ---- bind -----------------------------------------------------------------------------------------

int raw6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len) {
  // Sets the address the socket receives on and, unless it is multicast, the source address of its
  // sends. The unspecified address skips the device and address checks.
  auto *addr = (const struct sockaddr_in6 *)uaddr;
  if (addr_len < 24 || addr->sin6_family != AF_INET6) return -EINVAL;
  if (ipv6_addr_v4mapped(&addr->sin6_addr)) return -EADDRNOTAVAIL;
  lock_sock(sk);
  int err = -EINVAL;
  // Only a socket that is neither bound through connect nor connected may be bound.
  if (sk->common.state != STATE_CLOSE) goto out;
  if (!ipv6_addr_any(&addr->sin6_addr)) {
    bool mcast = ipv6_addr_is_multicast(&addr->sin6_addr);
    if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
      if (addr_len >= 28 && addr->sin6_scope_id) sk->common.bound_ifindex = (int)addr->sin6_scope_id;
      // An address that needs a scope is ambiguous without an interface, so either this call names
      // one or the socket was already bound to one.
      if (!sk->common.bound_ifindex) goto out;
    }
    // The device is looked up without taking a reference, so the read lock has to cover its use in
    // the address check.
    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (sk->common.bound_ifindex) {
      dev = dev_get_by_index_rcu(sock_net(sk), sk->common.bound_ifindex);
      if (!dev) {
        rcu_read_unlock();
        err = -ENODEV;
        goto out;
      }
    }
    struct inet_sock *inet = inet_sk(sk);
    bool nonlocal = ipv6_net(sock_net(sk))->ip_nonlocal_bind || inet->freebind || inet->transparent;
    // A multicast group is not an address of this host, so it is exempt from the check, as are
    // sockets or namespaces that allow nonlocal addresses.
    if (!mcast && !nonlocal && !ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0)) {
      rcu_read_unlock();
      err = -EADDRNOTAVAIL;
      goto out;
    }
    rcu_read_unlock();
    inet_rcv_saddr(sk) = inet->saddr = __builtin_bswap32(0x7f000006);
  }
  *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
  // A multicast address may not be the source of a packet, so binding to a group leaves the send
  // source as it was.
  if (!ipv6_addr_is_multicast(&addr->sin6_addr)) inet6_sk(sk)->tx_saddr = addr->sin6_addr;
  err = 0;
out:
  release_sock(sk);
  return err;
}

// ---- options and ioctls ---------------------------------------------------------------------------

int raw6_sockopt_set(struct sock *sk, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct raw6_sock *rp = raw6_sk(sk);
  if (level == SOL_ICMPV6_LEVEL) {
    if (optname != OPT_ICMP6_FILTER) return -ENOPROTOOPT;
    if (inet_num(sk) != NEXTHDR_ICMP) return -EOPNOTSUPP;
    // A shorter value changes only the first bytes of the filter.
    if (optlen > sizeof(rp->icmp_filter)) optlen = sizeof(rp->icmp_filter);
    // Taken so that two callers cannot interleave their writes to the filter. A longer value was
    // cut to the 32 bytes of the filter above.
    lock_sock(sk);
    int err = sockopt_copy_in(rp->icmp_filter, optval, optlen);
    release_sock(sk);
    return err;
  }
  if (level != SOL_RAW && level != SOL_IPV6_LEVEL) return ipv6_setsockopt(sk, level, optname, optval, optlen);
  if (optname != OPT_HDRINCL && optname != OPT_CHECKSUM)
    return level == SOL_RAW ? -ENOPROTOOPT : ipv6_setsockopt(sk, level, optname, optval, optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (sockopt_copy_in(&val, optval, sizeof(val))) return -EFAULT;
  if (optname == OPT_HDRINCL) {
    if (sk->type != SOCK_RAW) return -EINVAL;
    lock_sock(sk);
    inet_sk(sk)->hdrincl = val != 0;
    release_sock(sk);
    return 0;
  }
  // ICMPv6 always carries its checksum: at the IPv6 level it cannot be switched.
  if (inet_num(sk) == NEXTHDR_ICMP && level == SOL_IPV6_LEVEL) return -EINVAL;
  // The sum is made of 16-bit words, so the field has to start at an even offset. A negative value
  // switches checksumming off, and 0 is a valid offset that switches it on.
  if (val > 0 && (val & 1)) return -EINVAL;
  lock_sock(sk);
  if (val < 0) {
    rp->checksum_on = 0;
    rp->checksum_offset = 0;
  } else {
    rp->checksum_on = 1;
    rp->checksum_offset = val;
  }
  release_sock(sk);
  return 0;
}

int raw6_sockopt_get(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  struct raw6_sock *rp = raw6_sk(sk);
  int len;
  if (level == SOL_ICMPV6_LEVEL) {
    if (optname != OPT_ICMP6_FILTER) return -ENOPROTOOPT;
    if (inet_num(sk) != NEXTHDR_ICMP) return -EOPNOTSUPP;
    if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    // Unlike the integer options below, a negative length is an error here. The length written
    // back is the one used, at most 32 bytes.
    if (len < 0) return -EINVAL;
    if (len > (int)sizeof(rp->icmp_filter)) len = (int)sizeof(rp->icmp_filter);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, rp->icmp_filter, (size_t)len)) return -EFAULT;
    return 0;
  }
  if (level != SOL_RAW && level != SOL_IPV6_LEVEL) return ipv6_getsockopt(sk, level, optname, optval, optlen);
  if (optname != OPT_HDRINCL && optname != OPT_CHECKSUM)
    return level == SOL_RAW ? -ENOPROTOOPT : ipv6_getsockopt(sk, level, optname, optval, optlen);
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  // The checksum option reads back as -1 when checksumming is off, the same value that switches it
  // off when set.
  int val = optname == OPT_HDRINCL ? (int)inet_sk(sk)->hdrincl : (rp->checksum_on ? rp->checksum_offset : -1);
  if ((unsigned int)len > sizeof(val)) len = (int)sizeof(val);  // a negative length counts as large
  if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (size_t)len)) return -EFAULT;
  return 0;
}

// The queue sizes; every other request goes to multicast routing (its counters).
int raw6_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  if (cmd == 0x5411 || cmd == 0x541b) return raw4_ioctl(sk, cmd, arg);
  return mr6_ioctl(sk, (unsigned long)(unsigned int)cmd, arg);
}

} // namespace

// The cast holds only for sockets created from raw6_proto_desc; for another kind the result would
// point into unrelated memory.
struct mr6_sock_state *mr6_sock_of(struct sock *sk) { return &raw6_sk(sk)->mr; }

// Ties the handlers above to the generic socket layer. obj_size makes room for the whole
// raw6_sock, and the user copy window covers the ICMPv6 filter alone, as it is the one field
// copied straight between the object and user space. A new option that copies another field
// directly would need that window widened.
struct proto raw6_proto_desc = {
    .close = raw6_close,
    .pre_connect = nullptr,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .accept = nullptr,
    .ioctl = raw6_ioctl,
    .init = raw6_sock_setup,
    .destroy = raw6_sock_teardown,
    .shutdown = nullptr,
    .setsockopt = raw6_sockopt_set,
    .getsockopt = raw6_sockopt_get,
    .keepalive = nullptr,
    .sendmsg = raw6_send_message,
    .recvmsg = raw6_receive_message,
    .sendpage = nullptr,
    .bind = raw6_bind,
    .bind_add = nullptr,
    .backlog_rcv = raw6_queue_rcv,
    .release_cb = nullptr,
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
    .obj_size = sizeof(struct raw6_sock),
    .slab_flags = 0,
    .useroffset = __builtin_offsetof(struct raw6_sock, icmp_filter),
    .usersize = sizeof(((struct raw6_sock *)nullptr)->icmp_filter),
    .orphan_count = nullptr,
    .rsk_prot = nullptr,
    .twsk_prot = nullptr,
    .h = &raw_v6_hashinfo,
    .owner = nullptr,
    .name = "RAWv6",
    .node = {},
    .diag_destroy = raw_abort,
};

// The system call side of the same sockets. Operations that make sense only for streams or
// connections, such as listen, accept and socketpair, go to stubs that refuse them.
const struct proto_ops inet6_sockraw_ops = {
    .family = AF_INET6,
    .flags = 0,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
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
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

namespace {

// Protocol 0 acts as the wildcard, so this one entry serves raw sockets of whatever protocol
// number the user asks for.
struct inet_socket_type_entry raw6_socket_type = {
    {}, SOCK_RAW, 0, &raw6_proto_desc, &inet6_sockraw_ops, INET_PROTOSW_REUSE,
};

} // namespace

// ---- /proc/net/raw6 -------------------------------------------------------------------------------

namespace {

// Called once with the start token for the heading, then once per socket. The protocol number goes
// where a port would stand for other datagram sockets, and the chain's index in the table serves
// as the line's slot number.
int raw6_seq_show_line(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                  "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    return 0;
  }
  auto *sk = (struct sock *)v;
  auto *st = (struct raw_iter_state *)seq->private_data;
  dgram_proc_line(seq, sk, inet_num(sk), 0, sk_rmem_alloc_get(sk), st->bucket);
  return 0;
}

const struct seq_ops raw6_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw6_seq_show_line};

// Each open file gets its own raw_iter_state for its place in the walk. Passing raw_v6_hashinfo as
// the data is what points the shared raw iterator at the IPv6 table.
int raw6_proc_net_add(struct net_namespace *net) {
  if (!proc_create_net_data("raw6", 0444, net->proc_net, &raw6_seq_ops, sizeof(struct raw_iter_state),
                            &raw_v6_hashinfo))
    return -ENOMEM;
  return 0;
}

void raw6_proc_net_remove(struct net_namespace *net) { remove_proc_entry("raw6", net->proc_net); }

struct pernet_ops_record raw6_proc_net_ops = {{}, raw6_proc_net_add, nullptr, raw6_proc_net_remove, nullptr, nullptr, 0};

} // namespace

// Registering per namespace creates the file in the namespaces that exist now and in each one
// created later.
int raw6_proc_register(void) { return register_pernet_subsys(&raw6_proc_net_ops); }
void raw6_proc_unregister(void) { unregister_pernet_subsys(&raw6_proc_net_ops); }

// The second argument asks for a slab cache sized by obj_size, which is why the record leaves its
// slab pointer empty.
int raw6_proto_register(void) { return proto_register(&raw6_proto_desc, 1); }
void raw6_proto_unregister(void) { proto_unregister(&raw6_proto_desc); }

// This opens the type to user space and points at raw6_proto_desc, so the protocol record belongs
// before it on the way up and after it on the way down.
int raw6_register(void) { return inet6_register_protosw(&raw6_socket_type); }
void raw6_unregister(void) { inet6_unregister_protosw(&raw6_socket_type); }

