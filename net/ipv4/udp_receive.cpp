// Receiving UDP and UDP-Lite datagrams: length and checksum checks, the
// unicast socket or every matching one for broadcast and multicast,
// charging each datagram to the sock's receive memory (given back in
// batches), the reader's two queues, recvmsg, poll and ioctl, ICMP errors
// about sent datagrams, and the early demultiplexing of IPv4 input.
#include "nolvo/bpf_cgroup.h"
#include "net/igmp.h"
#include "net/udp.h"
#include "net/checksum.h"
#include "net/datagram.h"
#include "net/dst.h"
#include "net/icmp.h"
#include "net/ipv6.h"
#include "net/ip_tunnels.h"
#include "net/netdevice.h"
#include "net/nf_conntrack.h"
#include "net/sock.h"
#include "net/scm.h"
#include "net/skb_ext.h"
#include "net/sock_cmsg.h"
#include "net/xfrm.h"
#include "nolvo/errno.h"
#include "nolvo/poll.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/uio.h"
#include "af_inet_internal.h"
#include "route_internal.h"

int sk_filter_trim_cap(struct sock *sk, struct skbuff *skb, unsigned int cap);

namespace {

constexpr unsigned int MSG_PEEK_FLAG = 0x2, MSG_TRUNC_FLAG = 0x20, MSG_DONTWAIT_FLAG = 0x40,
                       MSG_ERRQUEUE_FLAG = 0x2000;
constexpr u32 SCRATCH_STATELESS = 0x80000000u;
constexpr size_t DROPCOUNT_OFFSET = 44;
constexpr unsigned int SIOCOUTQ_CMD = 0x5411, SIOCINQ_CMD = 0x541b;
constexpr int SCAN_SLOTS_LIMIT = 10;

int encap_users;

inline u16 ntoh16(__be16 v) { return (u16)__builtin_bswap16(v); }

unsigned long *udp_counters(struct net_namespace *net, bool lite, bool v6) {
  if (v6) return udp6_mib(net, lite);
  struct inet_net_defaults *d = inet_net_defaults(net);
  return lite ? d->mib.udplite : d->mib.udp;
}

void drop_conntrack(struct skbuff *skb) {
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
}

// A packet whose sum still has to be checked.
bool csum_unverified(const struct skbuff *skb) {
  return skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL && !skb->csum_verified;
}


struct sock *sk_of_addr_node(struct hlist_node *n) {
  return &container_of(n, struct udp_sock, addr_chain_node)->inet.sk;
}
struct sock *sk_of_port_node(struct hlist_node *n) { return container_of(n, struct sock, common.hash_link); }

u32 skb_scratch_size(const struct skbuff *skb) { return (u32)skb->dev_scratch & ~SCRATCH_STATELESS; }

// The generic checksum set-up of a received datagram (UDP allows a zero field).
int udp_csum_init(struct skbuff *skb, const struct udp_header *uh, int proto) {
  UDP_SKB_CB(skb)->partial_coverage = 0;
  UDP_SKB_CB(skb)->csum_coverage = (u16)skb->len;
  const struct ipv4_header *iph = ip_hdr(skb);
  if (proto == IPPROTO_UDPLITE_NUM) {
    if (!uh->check) return 1;
    u16 cscov = ntoh16(uh->len);
    if (cscov == 0) {
      cscov = (u16)skb->len;
    } else if (cscov < 8 || cscov > skb->len) {
      return -1;
    } else if (cscov < skb->len) {
      UDP_SKB_CB(skb)->partial_coverage = 1;
      UDP_SKB_CB(skb)->csum_coverage = cscov;
      if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
      skb->csum_verified = 0;
      skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, (u8)proto, 0);
      return 0;
    }
  }
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL) return 0;
  if (proto == IPPROTO_UDP_NUM && !uh->check) {
    skb->csum_verified = 1;
    return 0;
  }
  __wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, (u8)proto, 0);
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    if (!csum_fold(csum_add(skb->csum, pseudo))) {
      skb->csum_verified = 1;
      return 0;
    }
    if (skb->csum_complete_sw) return 1;
    // The device's sum was wrong: check again in software later.
    skb->ip_summed = CHECKSUM_NONE;
  }
  skb->csum_verified = 0;
  skb->csum = pseudo;
  if (skb->len <= 76) return __skb_checksum_complete(skb) ? 1 : 0;
  return 0;
}

void udp_queue_count_error(struct sock *sk, struct net_namespace *net, bool lite, bool v6, bool csum) {
  if (csum) udp_mib_inc(net, lite, v6, UDP_MIB_CSUMERRORS);
  udp_mib_inc(net, lite, v6, UDP_MIB_INERRORS);
  atomic_inc(&sk->drops);
}

} // namespace

// Completes the deferred check: 0 good, non-zero bad.
// A UDP-Lite datagram's sum covers only its coverage.
__sum16 udp_checksum_complete(struct skbuff *skb) {
  if (!csum_unverified(skb)) return 0;
  if (UDP_SKB_CB(skb)->partial_coverage) return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->csum_coverage);
  return __skb_checksum_complete(skb);
}

bool udp_skb_is_v6(const struct skbuff *skb) { return (skb_network_header(skb)[0] >> 4) == 6; }

namespace {

int udp_queue_datagram(struct sock *sk, struct skbuff *skb) {
  struct udp_sock *up = udp_sk(sk);
  struct net_namespace *net = sock_net(sk);
  bool lite = udp_sk_is_lite(sk);
  bool v6 = udp_skb_is_v6(skb);
  bool allowed = v6 ? xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)
                    : xfrm4_policy_check(sk, XFRM_POLICY_IN, skb);
  if (!allowed) {
    udp_queue_count_error(sk, net, lite, v6, false);
    kfree_skb(skb);
    return -1;
  }
  drop_conntrack(skb);
  // Each family's datagrams consult the hooks only while its own switch is up.
  bool encap_on = v6 ? udpv6_encap_needed() : udp_encap_needed();
  if (encap_on && up->encapsulation_type && up->encap_receive_hook) {
    if (udp_checksum_complete(skb)) {
      udp_queue_count_error(sk, net, lite, v6, true);
      kfree_skb(skb);
      return -1;
    }
    int ret = up->encap_receive_hook(sk, skb);
    if (ret <= 0) {
      udp_mib_inc(net, lite, v6, UDP_MIB_INDATAGRAMS);
      return -ret;
    }
  }
  if ((up->coverage_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_coverage) {
    if (up->recv_coverage == 0 || UDP_SKB_CB(skb)->csum_coverage < up->recv_coverage) {
      udp_queue_count_error(sk, net, lite, v6, false);
      kfree_skb(skb);
      return -1;
    }
  }
  // A filter reads the payload: its sum is checked first.  The filter run
  // itself is made for every datagram, since it also refuses packets from
  // the emergency reserves and runs the control-group ingress programs.
  if (READ_ONCE(sk->filter) && udp_checksum_complete(skb)) {
    udp_queue_count_error(sk, net, lite, v6, true);
    kfree_skb(skb);
    return -1;
  }
  if (sk_filter_trim_cap(sk, skb, sizeof(struct udp_header))) {
    udp_queue_count_error(sk, net, lite, v6, false);
    kfree_skb(skb);
    return -1;
  }
  // The header leaves the data; a deferred sum keeps covering it.
  if (csum_unverified(skb) && skb->ip_summed == CHECKSUM_NONE)
    skb->csum = csum_partial(skb->data, sizeof(struct udp_header), skb->csum);
  __skb_pull(skb, sizeof(struct udp_header));
  UDP_SKB_CB(skb)->csum_coverage = (u16)(UDP_SKB_CB(skb)->csum_coverage - sizeof(struct udp_header));
  // An IPv6 datagram keeps its receive state in the control block for the reader.
  if (!v6) ipv4_pktinfo_stash(sk, skb);
  skb_dst_drop(skb);
  // The NAPI id serves busy polling and SO_INCOMING_NAPI_ID; an IPv6
  // socket keeps the datagram's flow hash too, on the same terms.
  if (sk->common.state == TCP_ESTABLISHED) {
    if (v6) sk->rx_hash = skb->hash;
    sk->napi_id = skb->rx_napi_id;
    WRITE_ONCE(sk->common.incoming_cpu, 0);
  } else {
    if (v6 && !sk->rx_hash) sk->rx_hash = skb->hash;
    if (!sk->napi_id) sk->napi_id = skb->rx_napi_id;
  }
  int rc = __udp_enqueue_schedule_skb(sk, skb);
  if (rc < 0) {
    if (rc == -ENOMEM) udp_mib_inc(net, lite, v6, UDP_MIB_RCVBUFERRORS);
    udp_mib_inc(net, lite, v6, UDP_MIB_INERRORS);
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

// A coalesced packet the socket cannot take as it is, split back into its datagrams.
bool udp_needs_segmenting(const struct sock *sk, const struct skbuff *skb) {
  const struct shinfo *sh = skb_shinfo(skb);
  if (!sh->gso_size) return false;
  if ((sh->gso_type & SKB_GSO_UDP_L4) && !udp_sk(sk)->accept_l4_gso) return true;
  // No operation sets a socket's fragment-list accept bit.
  return (sh->gso_type & SKB_GSO_FRAGLIST) != 0;
}

} // namespace

int udp_queue_one(struct sock *sk, struct skbuff *skb) {
  if (!udp_needs_segmenting(sk, skb)) return udp_queue_datagram(sk, skb);
  bool v6 = udp_skb_is_v6(skb);
  int nsegs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  if (skb->pkttype == PACKET_LOOPBACK) {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_begin_off = skb->transport_off;
    skb->csum_field_off = 6;
  }
  netdev_features_t features = NETIF_F_SG;
  if (!inet_sk(sk)->convert_csum) features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  // Segmentation starts at the network header and repeats it on every
  // datagram; an IPv6 packet's link header goes back on first, when it has one.
  u16 start = skb->network_off;
  if (v6 && skb_mac_header_was_set(skb) && skb->mac_off < skb->network_off) start = skb->mac_off;
  __skb_push(skb, (unsigned int)(skb->transport_off - start));
  struct skbuff *segs = __skb_gso_segment(skb, features, false);
  if (IS_ERR_OR_NULL(segs)) {
    atomic_add(nsegs, &sk->drops);
    for (int i = 0; i < nsegs; i++) udp_mib_inc(sock_net(sk), udp_sk_is_lite(sk), v6, UDP_MIB_INERRORS);
    kfree_skb(skb);
    return -1;
  }
  kfree_skb(skb);
  while (segs) {
    struct skbuff *seg = segs;
    segs = seg->next;
    seg->next = nullptr;
    __skb_pull(seg, (unsigned int)(seg->transport_off - skb_headroom(seg)));
    int ret = udp_queue_datagram(sk, seg);
    // A segment an encapsulation hands back goes to its family's handler of that next header.
    if (ret > 0) {
      if (v6)
        ip6_deliver_upper(dev_net(seg->dev), seg, ret, true);
      else
        ip_protocol_deliver(dev_net(seg->dev), seg, ret);
    }
  }
  return 0;
}

int udp_deliver_unicast(struct sock *sk, struct skbuff *skb) {
  struct inet_sock *inet = inet_sk(sk);
  if (inet->convert_csum && udp_hdr(skb)->check && !udp_sk_is_lite(sk) && skb->ip_summed == CHECKSUM_NONE &&
      skb->csum_verified) {
    if (udp_skb_is_v6(skb)) {
      // IPv6 keeps the full sum: the data's, the complement of the pseudo-header's.
      const u8 *nh = skb_network_header(skb);
      skb->csum = csum_unfold(csum_ipv6_magic(nh + 8, nh + 24, skb->len, IPPROTO_UDP_NUM, 0));
      skb->ip_summed = CHECKSUM_COMPLETE;
    } else {
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_begin_off = (u16)(skb_transport_header(skb) - skb->head);
      skb->csum_field_off = 6;
    }
  }
  int ret = udp_queue_one(sk, skb);
  return ret > 0 ? -ret : 0;
}

int udp_mcast_fanout(struct net_namespace *net, struct skbuff *skb, struct udp_table *table, unsigned short hnum,
                     unsigned int hash2, unsigned int hash2_any, const struct udp_mcast_key *key, bool lite) {
  bool v6 = udp_skb_is_v6(skb);
  struct udp_hash_slot *slot = &table->port_slots[(hnum + net->hash_mix) & table->slot_mask];
  bool use_addr = slot->sock_count > SCAN_SLOTS_LIMIT;
  hash2 &= table->slot_mask;
  hash2_any &= table->slot_mask;
  struct sock *first = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    struct hlist_node *n;
    if (use_addr) {
      unsigned int h = pass == 0 ? hash2 : hash2_any;
      if (pass == 1 && h == hash2) break;
      n = table->addr_slots[h].head.first;
    } else {
      if (pass == 1) break;
      n = slot->head.first;
    }
    for (; n; n = n->next) {
      struct sock *sk = use_addr ? sk_of_addr_node(n) : sk_of_port_node(n);
      if (udp_sk(sk)->bound_port != hnum || !key->match(sk, key)) continue;
      if (!first) {
        first = sk;
        continue;
      }
      struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
      if (!nskb) {
        atomic_inc(&sk->drops);
        udp_mib_inc(net, udp_sk_is_lite(sk), v6, UDP_MIB_RCVBUFERRORS);
        udp_mib_inc(net, udp_sk_is_lite(sk), v6, UDP_MIB_INERRORS);
        continue;
      }
      // A copy an encapsulation hook hands back for resubmission is not resubmitted: it goes.
      if (udp_queue_one(sk, nskb) > 0) kfree_skb(nskb);
    }
  }
  if (first) {
    if (udp_queue_one(first, skb) > 0) kfree_skb(skb);
  } else {
    kfree_skb(skb);
    udp_mib_inc(net, lite, v6, UDP_MIB_IGNOREDMULTI);
  }
  return 0;
}

namespace {

// The IPv4 form of a broadcast or multicast datagram's receivers.
struct udp4_mcast_key {
  struct udp_mcast_key ops;
  struct net_namespace *net;
  __be16 loc_port, rmt_port;
  __be32 loc_addr, rmt_addr;
  int dif, sdif;
};

bool mcast_match(struct sock *sk, const struct udp_mcast_key *k) {
  auto *key = (const struct udp4_mcast_key *)k;
  struct net_namespace *net = key->net;
  if (sock_net(sk) != net) return false;
  if (inet_daddr(sk) && inet_daddr(sk) != key->rmt_addr) return false;
  if (inet_dport(sk) && inet_dport(sk) != key->rmt_port) return false;
  if (inet_rcv_saddr(sk) && inet_rcv_saddr(sk) != key->loc_addr) return false;
  if (sk->common.ipv6_only) return false;
  int bound = sk->common.bound_ifindex;
  if (bound && bound != key->dif && bound != key->sdif) return false;
  if (!bound && key->sdif && !net->ipv4.sysctl_udp_l3mdev_accept) return false;
  return ip_mc_source_allowed(sk, key->loc_addr, key->rmt_addr, key->dif, key->sdif);
}

int udp_mcast_deliver(struct net_namespace *net, struct skbuff *skb, const struct udp_header *uh, __be32 saddr,
                      __be32 daddr, struct udp_table *table, int proto) {
  unsigned short hnum = ntoh16(uh->dest);
  int sdif = ip_l3_slave_index(skb);
  struct udp4_mcast_key key = {{mcast_match}, net, uh->dest, uh->source, daddr, saddr, skb->dev->ifindex, sdif};
  return udp_mcast_fanout(net, skb, table, hnum, udp_address_hash(net, daddr) ^ hnum, udp_address_hash(net, 0) ^ hnum,
                          &key.ops, proto == IPPROTO_UDPLITE_NUM);
}

// Gives consumed bytes back, in batches of a quarter of the buffer while
// readers still have datagrams; the forward allocation changes under the
// receive queue's lock, and what the softirq side queued moves over.
void udp_release_receive_memory(struct sock *sk, int size, bool partial) {
  struct udp_sock *up = udp_sk(sk);
  if (partial) {
    up->release_backlog += size;
    if (up->release_backlog < (sk->recv_buf >> 2) && !skb_queue_empty(&up->reading_queue)) return;
    size = up->release_backlog;
  } else {
    size += up->release_backlog;
  }
  up->release_backlog = 0;
  struct skb_queue *rq = &sk->receive_queue, *rd = &up->reading_queue;
  spin_lock(&rq->lock);
  sk->prepaid_mem += size;
  int amount = (sk->prepaid_mem - (partial ? 1 : 0)) & ~(SK_MEM_QUANTUM - 1);
  sk->prepaid_mem -= amount;
  if (amount) __sk_mem_reduce_allocated(sk, amount >> SK_MEM_QUANTUM_SHIFT);
  atomic_sub(size, &sk->backlog.recv_mem);
  while (struct skbuff *skb = __skb_dequeue(rq)) __skb_queue_tail(rd, skb);
  spin_unlock(&rq->lock);
}

void splice_receive_queue(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  struct skb_queue *rq = &sk->receive_queue, *rd = &up->reading_queue;
  spin_lock(&rq->lock);
  while (struct skbuff *skb = __skb_dequeue(rq)) __skb_queue_tail(rd, skb);
  spin_unlock(&rq->lock);
}

// Under the reading queue's lock: the next datagram, unlinked (memory released) or, peeking, referenced.
struct skbuff *try_take(struct sock *sk, unsigned int flags, int *off) {
  struct udp_sock *up = udp_sk(sk);
  struct skb_queue *q = &up->reading_queue;
  int remaining = ((flags & MSG_PEEK_FLAG) && *off >= 0) ? *off : 0;
  for (struct skbuff *skb = q->next; skb != skb_queue_ring(q); skb = skb->next) {
    if (flags & MSG_PEEK_FLAG) {
      if (remaining >= (int)skb->len && remaining) {
        remaining -= (int)skb->len;
        continue;
      }
      refcount_inc(&skb->refs);
      *off = remaining;
      return skb;
    }
    __skb_unlink(skb, q);
    udp_skb_destructor(sk, skb);
    *off = 0;
    return skb;
  }
  return nullptr;
}

void skb_free_udp(struct skbuff *skb) {
  if (((u32)skb->dev_scratch & SCRATCH_STATELESS) && !skb->destructor && !skb->dst_ref && !skb->conntrack)
    skb_free_stateless(skb);
  else
    __kfree_skb(skb);
}

} // namespace

// ---- counters and the encapsulation switch ---------------------------------------------------------------

void udp_stats_inc(struct net_namespace *net, bool lite, unsigned int field) {
  udp_counters(net, lite, false)[field]++;
}
unsigned long udp_stats_read(struct net_namespace *net, bool lite, unsigned int field) {
  return udp_counters(net, lite, false)[field];
}
void udp_mib_inc(struct net_namespace *net, bool lite, bool v6, unsigned int field) {
  udp_counters(net, lite, v6)[field]++;
}
void udp_encap_enable(void) { __atomic_fetch_add(&encap_users, 1, __ATOMIC_RELAXED); }
void udp_encap_disable(void) { __atomic_fetch_sub(&encap_users, 1, __ATOMIC_RELAXED); }
bool udp_encap_needed(void) { return __atomic_load_n(&encap_users, __ATOMIC_RELAXED) > 0; }

// ---- charging and queueing ---------------------------------------------------------------------------------

int __udp_enqueue_schedule_skb(struct sock *sk, struct skbuff *skb) {
  int rmem = atomic_read(&sk->backlog.recv_mem);
  if (rmem > sk->recv_buf) {
    atomic_inc(&sk->drops);
    return -ENOMEM;
  }
  // Past half the buffer the packet is made linear where that saves memory.
  if (rmem > (sk->recv_buf >> 1)) skb_shrink_to_linear(skb);
  int size = (int)skb->true_size;
  // A packet with a security path keeps it (for the reader's control
  // messages and for the states it holds): it is not stateless.
  u32 scratch = (u32)size;
  if (!skb_ext_find(skb, SKB_EXT_SEC_PATH)) scratch |= SCRATCH_STATELESS;
  skb->dev_scratch = (unsigned long)scratch;
  rmem = atomic_add_return(size, &sk->backlog.recv_mem);
  if ((unsigned int)rmem > (unsigned int)(sk->recv_buf + size)) {
    atomic_sub(size, &sk->backlog.recv_mem);
    atomic_inc(&sk->drops);
    return -ENOMEM;
  }
  struct skb_queue *list = &sk->receive_queue;
  spin_lock(&list->lock);
  if (size >= sk->prepaid_mem) {
    int pages = sk_mem_pages(size);
    if (!__sk_mem_raise_allocated(sk, pages << SK_MEM_QUANTUM_SHIFT, pages, SK_MEM_RECV)) {
      spin_unlock(&list->lock);
      atomic_sub(size, &sk->backlog.recv_mem);
      atomic_inc(&sk->drops);
      return -ENOBUFS;
    }
    sk->prepaid_mem += pages << SK_MEM_QUANTUM_SHIFT;
  }
  sk->prepaid_mem -= size;
  if (sock_flag(sk, sk_flag::rxq_ovfl))
    *(u32 *)(skb->control_block + DROPCOUNT_OFFSET) = (u32)atomic_read(&sk->drops);
  else
    *(u32 *)(skb->control_block + DROPCOUNT_OFFSET) = 0;
  // The scratch word shares the device pointer's place: the device is not referred to again.
  __skb_queue_tail(list, skb);
  spin_unlock(&list->lock);
  if (!sock_flag(sk, sk_flag::dead)) sk->data_ready(sk);
  return 0;
}

void udp_skb_destructor(struct sock *sk, struct skbuff *skb) {
  udp_release_receive_memory(sk, (int)skb_scratch_size(skb), true);
}

void udp_destruct_sock(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  int total = 0;
  local_bh_disable();
  splice_receive_queue(sk);
  while (struct skbuff *skb = __skb_dequeue(&up->reading_queue)) {
    total += (int)skb_scratch_size(skb);
    skb_free_udp(skb);
  }
  udp_release_receive_memory(sk, total, false);
  local_bh_enable();
  inet_sock_destruct(sk);
}

int udp_init_sock(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  // Not on any chain yet (the object's chain links are not cleared by allocation).
  sk->common.hash_link.pprev = nullptr;
  up->addr_chain_node.pprev = nullptr;
  skb_queue_head_init(&up->reading_queue);
  up->release_backlog = 0;
  sk->destruct = udp_destruct_sock;
  return 0;
}

void udp_destroy(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  bool slow = lock_sock_fast(sk);
  sock_set_flag(sk, sk_flag::dead);
  udp_flush_pending_frames(sk);
  unlock_sock_fast(sk, slow);
  if (udp_encap_needed()) {
    if (up->encapsulation_type && up->encap_destroy_hook) up->encap_destroy_hook(sk);
    if (up->encap_switch_raised) {
      up->encap_switch_raised = 0;
      udp_encap_disable();
    }
  }
}

bool udp_sk_rx_dst_set(struct sock *sk, struct route_dst *dst) {
  if (!dst_hold_safe(dst)) return false;
  struct route_dst *old = __atomic_exchange_n(&sk->rx_dst, dst, __ATOMIC_ACQ_REL);
  if (old == dst) {
    dst_release(dst);
    return false;
  }
  dst_release(old);
  return true;
}

// ---- the receive handlers ------------------------------------------------------------------------------------

int udp4_common_receive(struct skbuff *skb, struct udp_table *table, int proto) {
  struct net_namespace *net = dev_net(skb->dev);
  bool lite = proto == IPPROTO_UDPLITE_NUM;
  bool csum_error = false;
  if (!pskb_may_pull(skb, sizeof(struct udp_header))) goto drop;
  {
    struct udp_header *uh = udp_hdr(skb);
    unsigned int ulen = ntoh16(uh->len);
    const struct ipv4_header *iph = ip_hdr(skb);
    __be32 saddr = iph->saddr, daddr = iph->daddr;
    if (ulen > skb->len) goto drop;
    if (proto == IPPROTO_UDP_NUM) {
      if (ulen < sizeof(struct udp_header)) goto drop;
      if (ulen < skb->len) {
        if (pskb_trim_rcsum_slow(skb, ulen)) goto drop;
        uh = udp_hdr(skb);
      }
    }
    int c = udp_csum_init(skb, uh, proto);
    if (c) {
      csum_error = c > 0;
      goto drop;
    }
    if (skb->sk) {
      // Early demultiplexing or a classifier program already found the
      // socket.  The packet holds a reference to it, except when a program
      // lent a full socket that is freed only after a grace period.
      struct sock *sk = skb->sk;
      bool refcounted = !(skb->destructor == sock_pfree && sk_fullsock(sk) && sock_flag(sk, sk_flag::rcu_free));
      skb->sk = nullptr;
      skb->destructor = nullptr;
      struct route_dst *dst = skb_dst(skb);
      if (dst && READ_ONCE(sk->rx_dst) != dst) udp_sk_rx_dst_set(sk, dst);
      int ret = udp_deliver_unicast(sk, skb);
      if (refcounted) sock_put(sk);
      return ret;
    }
    struct ipv4_route *rt = skb_rtable(skb);
    if (rt && (rt->route_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
      return udp_mcast_deliver(net, skb, uh, saddr, daddr, table, proto);
    // A looped-back packet's output route names the interface its sender asked for.
    int dif = (rt && rt->route_ifindex) ? rt->route_ifindex : skb->iif;
    int sdif = ip_l3_slave_index(skb);
    struct sock *sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, dif, sdif, table, skb);
    if (sk) return udp_deliver_unicast(sk, skb);
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop;
    drop_conntrack(skb);
    if (udp_checksum_complete(skb)) {
      csum_error = true;
      goto drop;
    }
    udp_stats_inc(net, lite, UDP_MIB_NOPORTS);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
  }
drop:
  if (csum_error) udp_stats_inc(net, lite, UDP_MIB_CSUMERRORS);
  udp_stats_inc(net, lite, UDP_MIB_INERRORS);
  kfree_skb(skb);
  return 0;
}

int udp4_receive(struct skbuff *skb) { return udp4_common_receive(skb, &udp_table, IPPROTO_UDP_NUM); }
int udp4_error(struct skbuff *skb, u32 info) { return udp4_common_error(skb, info, &udp_table); }
int udplite4_receive(struct skbuff *skb) { return udp4_common_receive(skb, &udplite_table, IPPROTO_UDPLITE_NUM); }
int udplite4_error(struct skbuff *skb, u32 info) { return udp4_common_error(skb, info, &udplite_table); }

namespace {

// An ICMP error about a datagram no socket of ours sent: the UDP tunnel
// socket bound to its destination port may claim it (its error lookup hook
// answers 0; *sk is then that socket), else each registered IP tunnel
// encapsulation's handler may take it (*sk stays null).  0 when claimed,
// -ENOENT when nobody did.  The hooks see the quoted IPv4 header as the
// network header and the quoted UDP header as the transport header.
int udp4_tunnel_error_claim(struct net_namespace *net, struct skbuff *skb, const struct ipv4_header *iph,
                            const struct udp_header *uh, struct udp_table *table, u32 info, struct sock **sk) {
  int network_off = skb_network_offset(skb), transport_off = skb_transport_offset(skb);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, (int)(ip_ihl(iph) * 4));
  int claimed = -ENOENT;
  struct sock *tsk =
      __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest, skb->dev->ifindex, 0, table, nullptr);
  if (tsk && udp_tunnel_claims_error(tsk, skb)) {
    *sk = tsk;
    claimed = 0;
  }
  for (int i = 0; claimed && i < MAX_IPTUN_ENCAP_OPS; i++) {
    const struct ip_tunnel_encap_ops *encap = __atomic_load_n(&iptun_encaps[i], __ATOMIC_ACQUIRE);
    if (encap && encap->err_handler && !encap->err_handler(skb, info)) claimed = 0;
  }
  skb_set_transport_header(skb, transport_off);
  skb_set_network_header(skb, network_off);
  return claimed;
}

} // namespace

int udp4_common_error(struct skbuff *skb, u32 info, struct udp_table *table) {
  // The data starts at the quoted IP header; the ICMP header is before it.
  if (!pskb_may_pull(skb, sizeof(struct ipv4_header))) return -EINVAL;
  unsigned int ihl = ip_ihl((const struct ipv4_header *)skb->data) * 4;
  if (ihl < sizeof(struct ipv4_header) || !pskb_may_pull(skb, ihl + sizeof(struct udp_header))) return -EINVAL;
  const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
  const struct udp_header *uh = (const struct udp_header *)(skb->data + ihl);
  const u8 *icmph = skb_transport_header(skb);
  int type = icmph[0], code = icmph[1];
  struct net_namespace *net = dev_net(skb->dev);
  int sdif = ip_l3_slave_index(skb);
  struct sock *sk =
      __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, sdif, table, nullptr);
  bool tunnel = false;
  if (!sk) {
    // No socket sent it: a tunnel may have.
    int claimed = udp_encap_needed() ? udp4_tunnel_error_claim(net, skb, iph, uh, table, info, &sk) : -ENOENT;
    if (claimed < 0) {
      inet_net_defaults(net)->mib.icmp[ICMP_MIB_INERRORS]++;
      return claimed;
    }
    if (!sk) return 0;  // an encapsulation's own handler took it
    tunnel = true;
  }
  struct inet_sock *inet = inet_sk(sk);
  int err;
  bool harderr = false;
  switch (type) {
  case ICMP_SOURCE_QUENCH: return 0;
  case ICMP_REDIRECT:
    ipv4_sk_redirect(skb, sk);
    return 0;
  case ICMP_PARAMETERPROB:
    err = EPROTO;
    harderr = true;
    break;
  case ICMP_DEST_UNREACH:
    if (code == ICMP_FRAG_NEEDED) {
      ipv4_sk_update_pmtu(skb, sk, info);
      if (inet->pmtu_mode == 0) return 0;
      err = EMSGSIZE;
      harderr = true;
      break;
    }
    if (code <= NR_ICMP_UNREACH) {
      err = icmp_err_convert[code].errno_value;
      harderr = icmp_err_convert[code].fatal != 0;
    } else {
      err = EHOSTUNREACH;
    }
    break;
  default:
    err = EHOSTUNREACH;
    break;
  }
  // No user sent the tunnel's packet: nobody is told.
  if (tunnel) return 0;
  if (inet->recverr) {
    ip_icmp_error_queue(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
  } else if (!harderr || sk->common.state != TCP_ESTABLISHED) {
    return 0;
  }
  WRITE_ONCE(sk->pending_error, err);
  sk->error_report(sk);
  return 0;
}

namespace {

// The one socket of a small port chain that takes a multicast datagram;
// none when two do.
struct sock *udp4_mcast_demux_lookup(struct net_namespace *net, const struct ipv4_header *iph,
                                     const struct udp_header *uh, int dif, int sdif) {
  unsigned short hnum = ntoh16(uh->dest);
  struct udp_hash_slot *slot = &udp_table.port_slots[(hnum + net->hash_mix) & udp_table.slot_mask];
  if (slot->sock_count > SCAN_SLOTS_LIMIT) return nullptr;
  struct udp4_mcast_key key = {{mcast_match}, net, uh->dest, uh->source, iph->daddr, iph->saddr, dif, sdif};
  struct sock *result = nullptr;
  for (struct hlist_node *n = __atomic_load_n(&slot->head.first, __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
    struct sock *sk = sk_of_port_node(n);
    if (udp_sk(sk)->bound_port != hnum || !mcast_match(sk, &key.ops)) continue;
    if (result) return nullptr;
    result = sk;
  }
  return result;
}

// The first socket of the address chain when it matches the datagram exactly.
struct sock *udp4_demux_lookup(struct net_namespace *net, const struct ipv4_header *iph, const struct udp_header *uh,
                               int dif) {
  unsigned short hnum = ntoh16(uh->dest);
  struct udp_hash_slot *s2 =
      &udp_table.addr_slots[(udp_address_hash(net, iph->daddr) ^ hnum) & udp_table.slot_mask];
  struct hlist_node *n = __atomic_load_n(&s2->head.first, __ATOMIC_ACQUIRE);
  if (!n) return nullptr;
  struct sock *sk = sk_of_addr_node(n);
  if (sock_net(sk) != net || inet_daddr(sk) != iph->saddr || inet_rcv_saddr(sk) != iph->daddr ||
      inet_dport(sk) != uh->source || udp_sk(sk)->bound_port != hnum ||
      (sk->common.bound_ifindex && sk->common.bound_ifindex != dif))
    return nullptr;
  return sk;
}

} // namespace

int udp4_early_demux(struct skbuff *skb) {
  if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udp_header))) return 0;
  struct net_namespace *net = dev_net(skb->dev);
  const struct ipv4_header *iph = ip_hdr(skb);
  const struct udp_header *uh = udp_hdr(skb);
  int dif = skb->dev->ifindex, sdif = ip_l3_slave_index(skb);
  struct in_device *in_dev = nullptr;
  struct sock *sk;
  if (skb->pkttype == PACKET_MULTICAST) {
    // A group the device joined for this source: the single listener, if one.
    in_dev = __in_dev_get_rtnl(skb->dev);
    if (!in_dev || !ip_mc_device_accepts(in_dev, iph->daddr, iph->saddr, iph->protocol)) return 0;
    sk = udp4_mcast_demux_lookup(net, iph, uh, dif, sdif);
  } else if (skb->pkttype == PACKET_HOST) {
    sk = udp4_demux_lookup(net, iph, uh, dif);
  } else {
    return 0;
  }
  if (!sk || !refcount_inc_not_zero(&sk->common.refcnt)) return 0;
  skb->sk = sk;
  skb->destructor = sock_efree;
  struct route_dst *dst = READ_ONCE(sk->rx_dst);
  if (dst && (!dst->obsolete || (dst->ops->check && dst->ops->check(dst, 0)))) {
    skb_dst_set_noref(skb, dst);
    // An unconnected listener's cached route says nothing of this sender: check it.
    if (!inet_daddr(sk) && in_dev) {
      u32 itag = 0;
      return ip_multicast_validate_source(skb, iph->daddr, iph->saddr, (u8)(iph->tos & IPTOS_RT_MASK), skb->dev, in_dev,
                                       &itag);
    }
  }
  return 0;
}

// ---- readers ---------------------------------------------------------------------------------------------------

int udp_first_packet_length(struct sock *sk) {
  struct udp_sock *up = udp_sk(sk);
  struct skb_queue *q = &up->reading_queue;
  struct net_namespace *net = sock_net(sk);
  bool lite = udp_sk_is_lite(sk);
  int total = 0, res = -1;
  spin_lock_bh(&q->lock);
  for (int round = 0; round < 2; round++) {
    struct skbuff *skb;
    while ((skb = skb_peek(q)) && udp_checksum_complete(skb)) {
      udp_queue_count_error(sk, net, lite, udp_skb_is_v6(skb), true);
      total += (int)skb_scratch_size(skb);
      __skb_unlink(skb, q);
      skb_free_udp(skb);
    }
    if (skb) {
      res = (int)skb->len;
      break;
    }
    if (skb_queue_empty(&sk->receive_queue)) break;
    splice_receive_queue(sk);
  }
  if (total) udp_release_receive_memory(sk, total, true);
  spin_unlock_bh(&q->lock);
  return res;
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  int amount;
  if ((unsigned int)cmd == SIOCOUTQ_CMD) {
    amount = sk_wmem_alloc_get(sk);
  } else if ((unsigned int)cmd == SIOCINQ_CMD) {
    amount = udp_first_packet_length(sk);
    if (amount < 0) amount = 0;
  } else {
    return -ENOIOCTLCMD;
  }
  return _copy_to_user((void __user *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
}

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table *wait) {
  unsigned int mask = datagram_poll(file, sock, wait);
  struct sock *sk = sock->sk;
  if (!skb_queue_empty(&udp_sk(sk)->reading_queue)) mask |= POLLIN | POLLRDNORM;
  if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->shutdown & RCV_SHUTDOWN) &&
      udp_first_packet_length(sk) == -1)
    mask &= ~(POLLIN | POLLRDNORM);
  return mask;
}

struct skbuff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *off, int *err) {
  struct udp_sock *up = udp_sk(sk);
  struct skb_queue *q = &up->reading_queue;
  if (noblock) flags |= MSG_DONTWAIT_FLAG;
  long timeo = sock_rcvtimeo(sk, (flags & MSG_DONTWAIT_FLAG) != 0);
  for (;;) {
    int error = sock_error(sk);
    if (error) {
      *err = error;
      return nullptr;
    }
    struct skbuff *last;
    do {
      spin_lock_bh(&q->lock);
      struct skbuff *skb = try_take(sk, flags, off);
      if (!skb && !skb_queue_empty(&sk->receive_queue)) {
        splice_receive_queue(sk);
        skb = try_take(sk, flags, off);
      }
      spin_unlock_bh(&q->lock);
      if (skb) return skb;
      last = (struct skbuff *)READ_ONCE(sk->receive_queue.prev);
      // No device queue is busy-polled here; the loop still re-checks the queue.
    } while (!skb_queue_empty(&sk->receive_queue));
    if (!timeo) {
      *err = -EAGAIN;
      return nullptr;
    }
    int rc = __skb_wait_for_more_packets(sk, &sk->receive_queue, err, &timeo, last);
    if (rc < 0) return nullptr;
    if (rc > 0) {
      *err = 0;
      return nullptr;
    }
  }
}

void skb_consume_udp(struct sock *sk, struct skbuff *skb, int len) {
  if (READ_ONCE(sk->peek_offset) >= 0) {
    bool slow = lock_sock_fast(sk);
    int off = sk->peek_offset - len;
    WRITE_ONCE(sk->peek_offset, off > 0 ? off : 0);
    unlock_sock_fast(sk, slow);
  }
  if (refcount_read(&skb->refs) != 1 && !refcount_dec_and_test(&skb->refs)) return;
  skb_free_udp(skb);
}

int udp_recvmsg_common(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len,
                       udp_recv_fill_fn fill) {
  struct net_namespace *net = sock_net(sk);
  bool lite = udp_sk_is_lite(sk);
  bool peeking = flags & MSG_PEEK_FLAG;

  for (;;) {
    int off = READ_ONCE(sk->peek_offset);
    int err = 0;
    struct skbuff *skb = __skb_recv_udp(sk, (unsigned int)flags, noblock, &off, &err);
    if (!skb) return err;
    bool v6 = udp_skb_is_v6(skb);
    int ulen = (int)skb->len;
    int copied = (int)len;
    if (copied > ulen - off)
      copied = ulen - off;
    else if (copied < ulen)
      msg->flags |= MSG_TRUNC_FLAG;

    bool checksum_valid = !csum_unverified(skb);
    bool bad = false;
    if (copied < ulen || peeking || (lite && UDP_SKB_CB(skb)->partial_coverage)) {
      checksum_valid = checksum_valid || !udp_checksum_complete(skb);
      bad = !checksum_valid;
    }
    if (!bad) {
      if (checksum_valid) {
        err = skb_copy_datagram_msg(skb, off, msg, copied);
      } else {
        err = skb_copy_and_csum_datagram_msg(skb, off, msg);
        if (err == -EINVAL) bad = true;
      }
    }
    if (bad) {
      // A bad sum: a peeked datagram still first is dropped from the queue; read the next one.
      bool counted = true;
      if (peeking) {
        struct skb_queue *q = &udp_sk(sk)->reading_queue;
        spin_lock_bh(&q->lock);
        if (skb_peek(q) == skb) {
          __skb_unlink(skb, q);
          udp_release_receive_memory(sk, (int)skb_scratch_size(skb), true);
          refcount_dec(&skb->refs);
        } else {
          counted = false;
        }
        spin_unlock_bh(&q->lock);
      }
      if (counted) udp_queue_count_error(sk, net, lite, v6, true);
      kfree_skb(skb);
      _cond_resched();
      msg->flags &= ~MSG_TRUNC_FLAG;
      continue;
    }
    if (err) {
      if (!peeking) {
        atomic_inc(&sk->drops);
        udp_mib_inc(net, lite, v6, UDP_MIB_INERRORS);
      }
      kfree_skb(skb);
      return err;
    }
    if (!peeking) udp_mib_inc(net, lite, v6, UDP_MIB_INDATAGRAMS);
    __sock_recv_ts_and_drops(msg, sk, skb);
    fill(sk, msg, skb, addr_len, off);
    int result = (flags & MSG_TRUNC_FLAG) ? ulen : copied;
    skb_consume_udp(sk, skb, peeking ? -result : result);
    return result;
  }
}

namespace {

void udp4_recv_fill(struct sock *sk, struct sock_msg *msg, struct skbuff *skb, int *addr_len, int off) {
  if (msg->name) {
    auto *sin = (struct sockaddr_in *)msg->name;
    sin->sin_family = AF_INET;
    sin->sin_port = udp_hdr(skb)->source;
    sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
    for (auto &b : sin->sin_zero) b = 0;
    *addr_len = (int)sizeof(*sin);
    cgroup_bpf_sock_addr_locked(sk, (struct sockaddr *)sin, CG_UDP4_RECVMSG, nullptr);
  }
  if (udp_sk(sk)->coalescing_enabled && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && skb_shinfo(skb)->gso_size) {
    int gso_size = skb_shinfo(skb)->gso_size;
    put_cmsg(msg, SOL_UDP_LEVEL, UDP_GRO_CMSG, sizeof(gso_size), &gso_size);
  }
  if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(msg, sk, skb, (int)sizeof(struct udp_header), off);
}

} // namespace

int udp4_recvmsg(struct sock *sk, struct sock_msg *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_ERRQUEUE_FLAG) return ip_error_queue_receive(sk, msg, (int)len, addr_len);
  return udp_recvmsg_common(sk, msg, len, noblock, flags, addr_len, udp4_recv_fill);
}
