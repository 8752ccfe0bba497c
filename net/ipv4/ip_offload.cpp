// The IPv4 packet offload (ethertype 0x0800): segmentation of a large
// packet through its transport's callback with the IPv4 header rewritten
// on every segment, and receive coalescing that matches held packets by
// addresses, protocol and header fields before the transport merges.
#include "net/gro.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/udp.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"

namespace {

// Three callbacks, registered for ethertype 0x0800 at init, wrap the transport offloads found in
// inet_offloads by protocol number. On send, the header is stepped over, the transport cuts the
// packet, and each resulting segment gets its own length, id or fragment offset, and checksum. On
// receive, held packets are compared with the new one and the verdicts are left in their control
// blocks before the transport decides on merging. Once merging ends, the completion callback
// writes the final length and checksum, then calls the transport's.
constexpr unsigned int IPV4_HLEN = 20;
constexpr u32 GSO_FIXEDID = 0x8;

u16 be16(__be16 v) { return __builtin_bswap16(v); }
__be16 to_be16(u16 v) { return __builtin_bswap16(v); }

} // namespace

struct skbuff *inet_gso_segment(struct skbuff *skb, u64 features) {
  struct skbuff *segs = (struct skbuff *)ERR_PTR(-EINVAL);
  if (!pskb_may_pull(skb, IPV4_HLEN)) return segs;
  const struct ipv4_header *iph = (const struct ipv4_header *)skb->data;
  unsigned int ihl = ip_ihl(iph) * 4;
  if (ihl < IPV4_HLEN || !pskb_may_pull(skb, ihl)) return segs;
  // Pulling the options in may move the packet data, so the pointer is taken again before any
  // field is read.
  iph = (const struct ipv4_header *)skb->data;
  u16 id = be16(iph->id);
  u8 proto = iph->protocol;
  bool df = (iph->frag_off & to_be16(IP_DF)) != 0;
  skb_reset_network_header(skb);
  // Distance from link header to this header, 14 for plain Ethernet; it locates the same header in
  // every segment later.
  int nhoff = (int)(skb->network_off - skb->mac_off);
  __skb_pull(skb, ihl);
  skb_reset_transport_header(skb);

  segs = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
  bool encap = skb->encapsulated;  // the outer header of a tunnel packet
  bool udpfrag = false, fixedid = false;
  u32 gso_type = skb_shinfo(skb)->gso_type;
  if (!encap) {
    udpfrag = (gso_type & 0x10000) != 0;
    fixedid = (gso_type & GSO_FIXEDID) != 0;
    if (fixedid && !df) return segs;
  }
  const struct net_offload *ops = READ_ONCE(inet_offloads[proto]);
  if (ops && ops->gso_segment) segs = ops->gso_segment(skb, features);
  if (IS_ERR_OR_NULL(segs)) return segs;

  unsigned int offset = 0;
  for (struct skbuff *seg = segs; seg; seg = seg->next) {
    struct ipv4_header *h = (struct ipv4_header *)(skb_mac_header(seg) + nhoff);
    unsigned int tot_len = seg->len - (unsigned int)nhoff;
    if (udpfrag) {
      // Fragment offsets count 8-byte units: with 1480 payload bytes per fragment, the second gets
      // 1480 >> 3 = 185. The id is not touched here, since fragments of one datagram must share
      // it.
      u16 fo = (u16)(offset >> 3);
      if (seg->next) fo |= IP_MF;
      h->frag_off = to_be16(fo);
      offset += seg->len - (unsigned int)nhoff - ihl;
    } else if (skb_shinfo(seg)->gso_size) {
      if (!fixedid) {
        h->id = to_be16(id);
        // A segment that is itself still to be split reserves one id per final packet: with id 100
        // and gso_segs 4, the next segment starts at 104.
        id = (u16)(id + skb_shinfo(seg)->gso_segs);
      }
    } else if (!fixedid) {
      h->id = to_be16(id++);
    }
    h->tot_len = to_be16((u16)tot_len);
    ip_send_check(h);
    // The inner offsets must be saved first, because the assignments below repoint the segment at
    // this outer header.
    if (encap) {
      seg->inner_mac_off = seg->mac_off;
      seg->inner_network_off = seg->network_off;
      seg->inner_transport_off = seg->transport_off;
    }
    seg->network_off = (u16)((u8 *)h - seg->head);
    seg->mac_off = (u16)(seg->network_off - nhoff);
  }
  return segs;
}

struct skbuff *inet_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  struct skbuff *pp = nullptr;
  u16 flush = 1;
  const struct ipv4_header *iph = (const struct ipv4_header *)gro_header(skb, IPV4_HLEN);
  const struct net_offload *ops;
  int off;
  if (!iph) goto out;
  ops = READ_ONCE(inet_offloads[iph->protocol]);
  if (!ops || !ops->gro_receive) goto out;
  // Only a 20-byte header without options goes on, which is why the fixed IPV4_HLEN suffices here
  // and in the completion callback.
  if (iph->ver_ihl != 0x45 || ip_is_fragment(iph) || ip_header_sum(iph, 5)) goto out;
  {
    u16 gro_len = (u16)(skb->len - (u32)cb->parse_off);
    u16 id = be16(iph->id);
    // Nonzero when the total length differs from the bytes present, as with link padding, or when
    // any fragment bit other than DF is set.
    flush = (u16)((be16(iph->tot_len) ^ gro_len) | (be16(iph->frag_off) & ~IP_DF));
    off = cb->parse_off;
    struct skbuff *p;
    list_for_each_entry(p, head, list_link) {
      struct gro_cb *pcb = gro_cb_of(p);
      if (!pcb->maybe_same_flow) continue;
      const struct ipv4_header *iph2 = (const struct ipv4_header *)(p->data + off);
      if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
        pcb->maybe_same_flow = 0;
        continue;
      }
      // Such differences bar merging but leave maybe_same_flow set, as the addresses and protocol
      // still match.
      pcb->no_merge |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                             ((iph->frag_off ^ iph2->frag_off) & to_be16(IP_DF)));
      pcb->no_merge |= flush;
      u16 flush_id = (u16)(id - be16(iph2->id));
      // A fixed id is accepted while the flow stays atomic; else ids must count up by the merged segments.
      if (!(pcb->ip_id_atomic && (iph->frag_off & to_be16(IP_DF))))
        flush_id = (flush_id ^ pcb->seg_count) ? 0xffff : 0;
      // This still describes a header parsed earlier, if any, as the flag is set for the current
      // one only after the loop.
      if (cb->ip_id_atomic)
        pcb->ip_id_delta = flush_id;
      else
        pcb->ip_id_delta |= flush_id;
    }
  }
  cb->ip_id_atomic = (iph->frag_off & to_be16(IP_DF)) ? 1 : 0;
  cb->no_merge |= flush;
  skb_set_network_header(skb, cb->parse_off);
  gro_pull(skb, iph, IPV4_HLEN);
  skb_set_transport_header(skb, cb->parse_off);
  if (cb->gro_depth >= GRO_DEPTH_LIMIT) {
    flush = 1;
    goto out;
  }
  cb->gro_depth++;
  return ops->gro_receive(head, skb);
out:
  cb->no_merge |= flush;
  return pp;
}

int inet_gro_complete(struct skbuff *skb, int nhoff) {
  struct ipv4_header *iph = (struct ipv4_header *)(skb->data + nhoff);
  if (skb->encapsulated) {
    skb->inner_proto = eth_proto(ETH_P_IP);
    skb->inner_network_off = (u16)((u8 *)iph - skb->head);
  }
  // The header still carries the length of a single received packet, so it is recomputed over the
  // merged one before summing.
  iph->tot_len = to_be16((u16)(skb->len - (u32)nhoff));
  ip_send_check(iph);
  const struct net_offload *ops = READ_ONCE(inet_offloads[iph->protocol]);
  if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
  return ops->gro_complete(skb, nhoff + (int)IPV4_HLEN);
}

namespace {

struct packet_offload ip_packet_offload = {
    eth_proto(ETH_P_IP), 0, inet_gso_segment, inet_gro_receive, inet_gro_complete, {nullptr, nullptr},
};

int __init ipv4_offload_init(void) {
  // A failed UDP registration is only logged; the IPv4 offload is still added.
  if (udpv4_offload_init() < 0) pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
  dev_add_offload(&ip_packet_offload);
  return 0;
}

} // namespace

fs_initcall(ipv4_offload_init);
