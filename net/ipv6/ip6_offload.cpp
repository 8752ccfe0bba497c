// IPv6's segmentation and receive-coalescing callbacks (the packet offload
// of ethertype 0x86DD): the IPv6 header and the extension headers marked
// as steppable are passed over to the transport's offload, every segment
// gets its own Payload Length back, and held packets are matched by
// addresses, label, next header, hop limit and extension headers.
#include "ip6_offload.h"
#include "net/gro.h"
#include "net/gso.h"
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

// Cuts large IPv6 packets into segments on the way out and merges received ones into held packets
// on the way in. Both directions find the next handler in `ipv6_offload_table`, and tunnel records
// lead from there into the IPv6 or IPv4 callbacks again for the carried header. State crosses
// these nested calls in the skb's control block: `encap_level` for segmentation, `encap_seen`,
// `gro_depth` and `parse_off` for receive. Completion runs after receive has merged packets and
// walks the same headers from the outside in, rewriting lengths.
constexpr unsigned int IPV6_HLEN = 40;
constexpr u8 IPPROTO_IPIP_NUM = 4;  // IPv4 inside IPv6
constexpr u16 IP6_MF = 1;           // more fragments, in a fragment header's offset field

u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
void put_be16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}

// The acquire load makes a record's fields visible along with its pointer. The index is one byte,
// so callers cast the protocol to u8.
const struct net_offload *offload_of(u8 proto) { return __atomic_load_n(&ipv6_offload_table[proto], __ATOMIC_ACQUIRE); }

// Steps over hop-by-hop and the headers whose records are marked steppable;
// returns the next header reached (the data then starts at it).
int ipv6_offload_pull_exthdrs(struct skbuff *skb, int proto) {
  for (;;) {
    if (proto != NEXTHDR_HOP) {
      const struct net_offload *ops = offload_of((u8)proto);
      if (!ops || !(ops->flags & INET6_OFFLOAD_EXTHDR)) break;
    }
    if (!pskb_may_pull(skb, 8)) break;
    // The length byte counts 8-byte units beyond the first: 0 gives 8 bytes, 2 gives 24.
    unsigned int len = ((unsigned int)skb->data[1] + 1) * 8;
    if (!pskb_may_pull(skb, len)) break;
    // Read after the second pull check, which may reallocate the head, and before the data pointer
    // moves past this header.
    proto = skb->data[0];
    __skb_pull(skb, len);
  }
  return proto;
}

} // namespace

struct skbuff *ipv6_offload_segment(struct skbuff *skb, u64 features) {
  struct skbuff *segs = (struct skbuff *)ERR_PTR(-EINVAL);
  skb_reset_network_header(skb);
  // Kept as an offset from the link header because each segment has its own head; the loop below
  // finds the IPv6 header in a segment with it.
  int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
  if (unlikely(!pskb_may_pull(skb, IPV6_HLEN))) return segs;
  bool encap = skb_gso_cb_of(skb)->encap_level > 0;
  if (encap && skb->dev) features &= skb->dev->encap_features;
  // Tells a nested call that it handles an inner header: the outermost IPv6 header sees 0 and
  // leaves 40, so a carried IPv6 header sees a positive level and takes the `encap` paths.
  skb_gso_cb_of(skb)->encap_level += (int)IPV6_HLEN;
  u8 nexthdr = skb_network_header(skb)[6];
  __skb_pull(skb, IPV6_HLEN);
  int proto = ipv6_offload_pull_exthdrs(skb, nexthdr);
  skb_reset_transport_header(skb);
  u32 gso_type = skb_shinfo(skb)->gso_type;
  // True when UDP is to be cut into IP fragments rather than datagrams. In an encapsulated packet
  // only the inner header of an IP-in-IP tunnel qualifies, so the outer header does not write
  // fragment fields too.
  bool udpfrag = proto == NEXTHDR_UDP && (gso_type & SKB_GSO_UDP) &&
                 (skb->encapsulated ? (gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)) && encap : true);
  segs = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
  rcu_read_lock();
  const struct net_offload *ops = offload_of((u8)proto);
  if (likely(ops && ops->gso_segment)) {
    skb_reset_transport_header(skb);
    segs = ops->gso_segment(skb, features);
    // No list and no error means the packet stays whole. A nested call may have moved the network
    // offset to an inner header, so it is put back to this one.
    if (!segs) skb->network_off = (u16)(skb_mac_header(skb) + nhoff - skb->head);
  }
  rcu_read_unlock();
  if (IS_ERR_OR_NULL(segs)) return segs;
  bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
  unsigned int frag_offset = 0;
  for (skb = segs; skb; skb = skb->next) {
    u8 *ip6h = skb_mac_header(skb) + nhoff;
    unsigned int payload;
    // With partial offload a segment that still has a gso_size stands for several wire packets, so
    // its length field describes one of them: gso_size 1440 with 60 bytes from the IPv6 header to
    // the data gives 1440 + 60 - 40 = 1460.
    if (gso_partial && skb_shinfo(skb)->gso_size)
      payload = skb_shinfo(skb)->gso_size + (unsigned int)(skb->head + skb_gso_cb_of(skb)->data_offset - ip6h) -
                IPV6_HLEN;
    else
      payload = skb->len - (unsigned int)nhoff - IPV6_HLEN;
    put_be16(ip6h + 4, (u16)payload);
    if (udpfrag) {
      // Each fragment's offset, the more-fragments bit on all but the last.
      skb->network_off = (u16)(ip6h - skb->head);
      u8 *prevhdr;
      int fragoff = ip6_find_1stfragopt(skb, &prevhdr);
      if (fragoff < 0) {
        kfree_skb_list(segs);
        return (struct skbuff *)ERR_PTR(fragoff);
      }
      // The byte offset shares its field with the flag because its low three bits are clear at
      // multiples of 8. With a payload of 1456, 8 bytes are the fragment header, so the fields run
      // 0|1, then 1448|1, and the last has no flag.
      put_be16(ip6h + fragoff + 2, (u16)(frag_offset | (skb->next ? IP6_MF : 0)));
      frag_offset += payload - 8;
    }
    if (encap) {
      skb->inner_mac_off = skb->mac_off;
      skb->inner_network_off = skb->network_off;
      skb->inner_transport_off = skb->transport_off;
    }
    skb->network_off = (u16)(ip6h - skb->head);
    skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
  }
  return segs;
}

struct skbuff *ipv6_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  u16 flush = 1;
  const u8 *iph = (const u8 *)gro_header(skb, IPV6_HLEN);
  if (!iph) {
    cb->no_merge |= flush;
    return nullptr;
  }
  int off = cb->parse_off;
  skb_set_network_header(skb, off);
  gro_pull(skb, iph, IPV6_HLEN);
  skb_set_transport_header(skb, cb->parse_off);
  // Payload Length must equal what follows the fixed header: 1500 bytes with parse_off at 40 must
  // say 1460. A mismatch, such as link padding, forbids merging.
  flush = (u16)(be16(iph + 4) != (u16)(skb->len - (u32)cb->parse_off));
  int proto = iph[6];
  const struct net_offload *ops = offload_of((u8)proto);
  while ((!ops || !ops->gro_receive) && proto != NEXTHDR_NONE) {
    // Step over hop-by-hop and the steppable extension headers.
    if (proto != NEXTHDR_HOP && (!ops || !(ops->flags & INET6_OFFLOAD_EXTHDR))) break;
    const u8 *h = (const u8 *)gro_header(skb, 8);
    if (!h) break;
    // The first 8 bytes are fetched only to learn the length; the whole header is then fetched
    // before it is stepped over.
    unsigned int len = ((unsigned int)h[1] + 1) * 8;
    h = (const u8 *)gro_header(skb, len);
    if (!h) break;
    proto = h[0];
    gro_pull(skb, h, len);
    skb_set_transport_header(skb, cb->parse_off);
    ops = offload_of((u8)proto);
  }
  if (!ops || !ops->gro_receive) {
    cb->no_merge |= 1;
    return nullptr;
  }
  iph = skb_network_header(skb);
  // 40 plus the extension headers stepped over: one 8-byte hop-by-hop header makes 48, and the
  // last 8 bytes are then compared too.
  unsigned int nlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
  struct skbuff *p;
  list_for_each_entry(p, head, list_link) {
    struct gro_cb *pcb = gro_cb_of(p);
    // An outer layer has already ruled this packet out, so its bytes at the same offset need not
    // be an IPv6 header.
    if (!pcb->maybe_same_flow) continue;
    const u8 *iph2 = p->data + off;
    u32 first, first2;
    // Payload Length, bytes 4 and 5, is left out of the comparison since it may differ within a
    // flow. The 34 bytes from offset 6 are next header, hop limit and two 16-byte addresses.
    memcpy(&first, iph, 4);
    memcpy(&first2, iph2, 4);
    // Version and label must agree (the traffic class may differ), as must
    // the addresses, next header, hop limit and any extension headers.
    if (((first ^ first2) & __builtin_bswap32(0xF00FFFFF)) || memcmp(iph + 6, iph2 + 6, 34) ||
        (nlen > IPV6_HLEN && memcmp(iph + IPV6_HLEN, iph2 + IPV6_HLEN, nlen - IPV6_HLEN))) {
      pcb->maybe_same_flow = 0;
      continue;
    }
    // A changed traffic class keeps the flow match but bars merging.
    pcb->no_merge |= (u16)(((first ^ first2) & __builtin_bswap32(0x0FF00000)) != 0);
    pcb->no_merge |= flush;
    if (cb->ip_id_atomic) pcb->ip_id_delta = 0;
  }
  // Set only after the loop, which must see the value an outer header left.
  cb->ip_id_atomic = 1;
  cb->no_merge |= flush;
  // The level this receive adds is counted first: the one reaching the limit is flushed.
  if (cb->gro_depth + 1u >= GRO_DEPTH_LIMIT) {
    cb->gro_depth = GRO_DEPTH_LIMIT;
    cb->no_merge |= 1;
    return nullptr;
  }
  cb->gro_depth++;
  // TCP and UDP are called directly, the others through their record.
  if (ops->gro_receive == tcp6_offload_gro_receive) return tcp6_offload_gro_receive(head, skb);
  if (ops->gro_receive == udp6_offload_gro_receive) return udp6_offload_gro_receive(head, skb);
  return ops->gro_receive(head, skb);
}

// `nhoff` counts from skb->data. The tunnel callbacks set `encapsulated` before calling here,
// which is what gets the inner offset recorded.
int ipv6_offload_gro_complete(struct skbuff *skb, int nhoff) {
  u8 *iph = skb->data + nhoff;
  if (skb->encapsulated) {
    skb->inner_proto = eth_proto(ETH_P_IPV6);
    skb->inner_network_off = (u16)(iph - skb->head);
  }
  // Covers the merged data: length 2974 with the header at 14 gives 2920.
  put_be16(iph + 4, (u16)(skb->len - (u32)nhoff - IPV6_HLEN));
  int off = nhoff + (int)IPV6_HLEN;
  int proto = iph[6];
  // Step over the headers coalescing stepped over.
  for (;;) {
    if (proto != NEXTHDR_HOP) {
      const struct net_offload *ops = offload_of((u8)proto);
      if (!ops || !(ops->flags & INET6_OFFLOAD_EXTHDR)) break;
    }
    const u8 *h = skb->data + off;
    proto = h[0];
    off += ((int)h[1] + 1) * 8;
  }
  const struct net_offload *ops = offload_of((u8)proto);
  if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
  if (ops->gro_complete == tcp6_offload_gro_complete) return tcp6_offload_gro_complete(skb, off);
  if (ops->gro_complete == udp6_offload_gro_complete) return udp6_offload_gro_complete(skb, off);
  return ops->gro_complete(skb, off);
}

namespace {

// Tunnel offloads: the outer header has been passed over, the data starts
// at the carried IPv6 (41) or IPv4 (4) header. One encapsulation level is
// coalesced; a packet already inside one is flushed.
struct skbuff *tunnel_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->encap_seen) {
    cb->no_merge |= 1;
    return nullptr;
  }
  // Set before parsing goes on, so a further tunnel header found inside is refused.
  cb->encap_seen = 1;
  return ipv6_offload_gro_receive(head, skb);
}

struct skbuff *ip4ip6_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->encap_seen) {
    cb->no_merge |= 1;
    return nullptr;
  }
  cb->encap_seen = 1;
  return inet_gro_receive(head, skb);
}

// The gso_type bit names the outer header, IPXIP6 for IPv6 and IPXIP4 for IPv4. A packet lacking
// it was not prepared for this tunnel and gets -EINVAL.
struct skbuff *ip6ip6_offload_segment(struct skbuff *skb, u64 features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6)) return (struct skbuff *)ERR_PTR(-EINVAL);
  return ipv6_offload_segment(skb, features);
}

struct skbuff *ip4ip6_offload_segment(struct skbuff *skb, u64 features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6)) return (struct skbuff *)ERR_PTR(-EINVAL);
  return inet_gso_segment(skb, features);
}

struct skbuff *sit_offload_segment(struct skbuff *skb, u64 features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4)) return (struct skbuff *)ERR_PTR(-EINVAL);
  return ipv6_offload_segment(skb, features);
}

int ip6ip6_offload_gro_complete(struct skbuff *skb, int nhoff) {
  skb->encapsulated = 1;
  // Lets the merged packet pass the check in `ip6ip6_offload_segment` if it is segmented again.
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
  return ipv6_offload_gro_complete(skb, nhoff);
}

int ip4ip6_offload_gro_complete(struct skbuff *skb, int nhoff) {
  skb->encapsulated = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
  return inet_gro_complete(skb, nhoff);
}

int sit_offload_gro_complete(struct skbuff *skb, int nhoff) {
  skb->encapsulated = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
  return ipv6_offload_gro_complete(skb, nhoff);
}

// Flag-only records: without callbacks, the walks step over these headers instead of stopping at
// them.
const struct net_offload rthdr_offload = {nullptr, nullptr, nullptr, INET6_OFFLOAD_EXTHDR};
const struct net_offload dstopt_offload = {nullptr, nullptr, nullptr, INET6_OFFLOAD_EXTHDR};

const struct net_offload ip6ip6_offload = {ip6ip6_offload_segment, tunnel_offload_gro_receive,
                                           ip6ip6_offload_gro_complete, 0};
const struct net_offload ip4ip6_offload = {ip4ip6_offload_segment, ip4ip6_offload_gro_receive,
                                           ip4ip6_offload_gro_complete, 0};
const struct net_offload sit_offload = {sit_offload_segment, tunnel_offload_gro_receive, sit_offload_gro_complete, 0};

struct packet_offload ipv6_packet_offload = {
    eth_proto(ETH_P_IPV6), 0, ipv6_offload_segment, ipv6_offload_gro_receive, ipv6_offload_gro_complete, {}};

// A failed TCP or extension-header registration is logged and the remaining offloads are still
// added.
int __init ipv6_offload_init(void) {
  if (tcpv6_offload_init() < 0) pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
  if (inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING) < 0) {
    pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
  } else if (inet6_add_offload(&dstopt_offload, NEXTHDR_DEST) < 0) {
    pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
    // Withdrawn so that routing and destination options are steppable together or not at all.
    inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
  }
  dev_add_offload(&ipv6_packet_offload);
  // Goes into the IPv4 table, as the outer header here is IPv4; the next two are for an IPv6 outer
  // header.
  inet_add_offload(&sit_offload, NEXTHDR_IPV6);
  inet6_add_offload(&ip6ip6_offload, NEXTHDR_IPV6);
  inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP_NUM);
  udp6_offload_register();
  return 0;
}

} // namespace

fs_initcall(ipv6_offload_init);
