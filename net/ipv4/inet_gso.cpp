// IPv4's segmentation callback: the IPv4 header is passed to the
// transport's segmenter, and every segment gets its own header back
// (length, id or fragment offset, checksum).
#include "af_inet_internal.h"
#include "net/gso.h"
#include "net/tcp.h"
#include "net/gro.h"
#include "net/inet_sock.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/udp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"

// Segmentation has two passes: the transport found in inet_offloads turns the buffer into a list,
// then a loop rewrites the IPv4 header of each list entry in place. A nested IPv4 header enters
// the same function through the IP in IP callbacks, and encap_level in the buffer's control block
// tells the levels apart. The inner call finishes its whole list before the outer loop runs over
// it. On receive, encap_seen limits the same nesting to one level.
struct skbuff *inet_gso_segment(struct skbuff *skb, netdev_features_t features) {
  struct skbuff *segs = (struct skbuff *)ERR_PTR(-EINVAL);
  bool udpfrag = false, fixedid = false;
  unsigned int offset = 0;

  skb_reset_network_header(skb);
  int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
  if (unlikely(!pskb_may_pull(skb, sizeof(struct ipv4_header)))) return segs;
  struct ipv4_header *iph = ip_hdr(skb);
  unsigned int ihl = ip_ihl(iph) * 4;
  if (ihl < sizeof(struct ipv4_header)) return segs;
  // Copied out now because the next pskb_may_pull may move the header data and leave iph stale;
  // the DF test below fetches ip_hdr again for that reason.
  u16 id = __builtin_bswap16(iph->id);
  u8 proto = iph->protocol;
  if (unlikely(!pskb_may_pull(skb, ihl))) return segs;
  __skb_pull(skb, ihl);

  // An inner header: the device's encapsulation features apply.
  bool encap = skb_gso_cb_of(skb)->encap_level > 0;
  if (encap && skb->dev) features &= skb->dev->encap_features;
  // Raised only after encap was read, so an outermost header sees 0 and one nested in a 20-byte
  // header sees 20.
  skb_gso_cb_of(skb)->encap_level += (int)ihl;
  skb_reset_transport_header(skb);

  segs = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
  u32 gso_type = skb_shinfo(skb)->gso_type;
  // On the outer header of a tunnel both flags stay false, since gso_type then describes the inner
  // packet.
  if (!skb->encapsulated || encap) {
    udpfrag = (gso_type & SKB_GSO_UDP) != 0;
    fixedid = (gso_type & SKB_GSO_TCP_FIXEDID) != 0;
    if (fixedid && !(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_DF))) return segs;
  }

  rcu_read_lock();
  const struct net_offload *ops = __atomic_load_n(&inet_offloads[proto], __ATOMIC_ACQUIRE);
  if (likely(ops && ops->gso_segment)) segs = ops->gso_segment(skb, features);
  rcu_read_unlock();
  if (IS_ERR_OR_NULL(segs)) return segs;

  bool gso_partial = (skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL) != 0;
  for (skb = segs; skb; skb = skb->next) {
    iph = (struct ipv4_header *)(skb_mac_header(skb) + nhoff);
    unsigned int tot_len;
    if (udpfrag) {
      // The field counts 8-byte units: with 1480 payload bytes per fragment it runs 0, 185, 370.
      // The id is left alone, as fragments of one datagram must share it.
      u16 frag = (u16)(offset >> 3);
      if (skb->next) frag |= IP_MF;
      iph->frag_off = __builtin_bswap16(frag);
      offset += skb->len - (unsigned int)nhoff - ihl;
      tot_len = skb->len - (unsigned int)nhoff;
    } else if (skb_shinfo(skb)->gso_size) {
      if (!fixedid) {
        iph->id = __builtin_bswap16(id);
        // An entry may still stand for several packets: id 100 with gso_segs 3 makes the next
        // entry start at 103.
        id = (u16)(id + skb_shinfo(skb)->gso_segs);
      }
      // A partial entry holds several gso_size pieces, so its length field covers one piece plus
      // headers: 1448 + 52 gives 1500.
      if (gso_partial)
        tot_len = skb_shinfo(skb)->gso_size + (unsigned int)(skb->head + skb_gso_cb_of(skb)->data_offset - (u8 *)iph);
      else
        tot_len = skb->len - (unsigned int)nhoff;
    } else {
      if (!fixedid) iph->id = __builtin_bswap16(id++);
      tot_len = skb->len - (unsigned int)nhoff;
    }
    iph->tot_len = __builtin_bswap16((u16)tot_len);
    ip_send_check(iph);
    // Saved here because the outer level's loop later points network_off at its own header.
    if (encap) {
      skb->inner_mac_off = skb->mac_off;
      skb->inner_network_off = skb->network_off;
      skb->inner_transport_off = skb->transport_off;
    }
    skb->network_off = (u16)((u8 *)iph - skb->head);
    skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
  }
  return segs;
}

namespace {

// IPv4 in IPv4 (protocol 4): the inner header is segmented and aggregated
// as the outer one, one level of it.
struct skbuff *ipip_offload_segment(struct skbuff *skb, netdev_features_t features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4)) return (struct skbuff *)ERR_PTR(-EINVAL);
  return inet_gso_segment(skb, features);
}

struct skbuff *ipip_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  struct gro_cb *cb = gro_cb_of(skb);
  if (cb->encap_seen) {
    cb->no_merge |= 1;
    return nullptr;
  }
  cb->encap_seen = 1;
  return inet_gro_receive(head, skb);
}

int ipip_offload_gro_complete(struct skbuff *skb, int nhoff) {
  // Must precede inet_gro_complete, which records the inner offsets only when this is set.
  skb->encapsulated = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
  return inet_gro_complete(skb, nhoff);
}

const struct net_offload ipip_offload = {ipip_offload_segment, ipip_offload_gro_receive, ipip_offload_gro_complete, 0};

struct packet_offload ip_packet_offload = {
    eth_proto(ETH_P_IP), 0, inet_gso_segment, inet_gro_receive, inet_gro_complete, {}};

} // namespace

// The transport offloads, UDP, TCP and IP in IP, then the IPv4 packet offload (the init call runs just before
// the family's start-up).
int __init ipv4_offload_init(void) {
  // A failed registration is only logged; segmenting that protocol then gives -EPROTONOSUPPORT.
  if (udpv4_offload_init() < 0) pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
  if (inet_add_offload(&tcpv4_offload, IPPROTO_TCP_NUM) < 0)
    pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
  if (inet_add_offload(&ipip_offload, 4) < 0) pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
  dev_add_offload(&ip_packet_offload);
  return 0;
}
