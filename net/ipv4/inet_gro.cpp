// IPv4's receive coalescing (the packet offload of ethertype 0x0800): held
// packets are matched by addresses and protocol, header differences and
// the IP id sequence mark them to be finished, and the transport merges;
// completion fixes the length and checksum of the merged header.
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

constexpr unsigned int IPV4_HLEN = 20;

u16 be16(__be16 v) { return __builtin_bswap16(v); }
__be16 to_be16(u16 v) { return __builtin_bswap16(v); }

} // namespace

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
  if (iph->ver_ihl != 0x45 || ip_is_fragment(iph) || ip_header_sum(iph, 5)) goto out;
  {
    u16 gro_len = (u16)(skb->len - (u32)cb->parse_off);
    u16 id = be16(iph->id);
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
      pcb->no_merge |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                             ((iph->frag_off ^ iph2->frag_off) & to_be16(IP_DF)));
      pcb->no_merge |= flush;
      u16 flush_id = (u16)(id - be16(iph2->id));
      // A fixed id is accepted while the flow stays atomic; else ids must count up by the merged segments.
      if (!(pcb->ip_id_atomic && (iph->frag_off & to_be16(IP_DF))))
        flush_id = (flush_id ^ pcb->seg_count) ? 0xffff : 0;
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
  // The level this receive adds is counted first: the one reaching the limit is flushed.
  if (cb->gro_depth + 1u >= GRO_DEPTH_LIMIT) {
    cb->gro_depth = GRO_DEPTH_LIMIT;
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
  iph->tot_len = to_be16((u16)(skb->len - (u32)nhoff));
  ip_send_check(iph);
  const struct net_offload *ops = READ_ONCE(inet_offloads[iph->protocol]);
  if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
  return ops->gro_complete(skb, nhoff + (int)IPV4_HLEN);
}
