// ICMPv6 errors sent by device drivers about packets they were handed.
// A packet whose source was translated by connection tracking carries the
// translated address; the error must quote the address its sender used, so
// the source is put back for the time of the send.
#include "net/ipv6.h"
#include "net/nf_conntrack.h"
#include "net/skbuff.h"
#include "nolvo/printk.h"

void icmpv6_ndo_send(struct skbuff *skb_in, u8 type, u8 code, u32 info) {
  struct ipv6_skb_cb parm = {};
  const struct nf_conntrack *ct = skb_nfct(skb_in);
  if (!ct || !(ct->status & IPS_SRC_NAT)) {
    icmp6_send(skb_in, type, code, info, nullptr, &parm);
    return;
  }
  struct skbuff *cloned = nullptr;
  if (skb_shared(skb_in)) {
    skb_in = cloned = skb_clone(skb_in, GFP_ATOMIC);
    if (!cloned) return;
  }
  u8 *iph = skb_network_header(skb_in);
  if (iph < skb_in->head || iph + 40 > skb_in->tail ||
      skb_ensure_writable(skb_in, skb_network_offset(skb_in) + 40)) {
    if (cloned) kfree_skb(cloned);
    return;
  }
  iph = skb_network_header(skb_in);  // making it writable may have moved the head
  struct in6_addr translated;
  __builtin_memcpy(&translated, iph + 8, sizeof(translated));
  __builtin_memcpy(iph + 8, &ct->orig_src, sizeof(ct->orig_src));
  icmp6_send(skb_in, type, code, info, nullptr, &parm);
  __builtin_memcpy(skb_network_header(skb_in) + 8, &translated, sizeof(translated));
  if (cloned) kfree_skb(cloned);
}
