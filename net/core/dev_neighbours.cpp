// Services of other parts of the network core that the device core calls,
// in their smallest forms (each says what it stands for).
#include "dev_internal.h"
#include "net/dst.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/qdisc.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/string.h"

// ---- carrier and the link watch --------------------------------------------------------------------------------

void netif_dormant_on(struct net_device *dev) {
  if (!test_and_set_bit(LINK_DORMANT, &dev->link_state_bits)) linkwatch_fire_event(dev);
}

void netif_dormant_off(struct net_device *dev) {
  if (test_and_clear_bit(LINK_DORMANT, &dev->link_state_bits)) linkwatch_fire_event(dev);
}

// ---- the other checks and nodes of registration --------------------------------------------------------------

// Smallest form: every table passes; the ethtool layer brings the check of its operations.
int ethtool_check_ops(const struct ethtool_ops *ops) { return 0; }



// ---- VLAN --------------------------------------------------------------------------------------------------------

// Smallest form: no VLAN device exists to take a tagged frame; the VLAN layer brings them.
bool vlan_tag_receive(struct skbuff **skbp) { return false; }

// Smallest form: tagged frames stay as they came; the VLAN helpers bring untagging.
struct skbuff *skb_vlan_untag(struct skbuff *skb) { return skb; }

// ---- buffers moving between devices -------------------------------------------------------------------------------

// Smallest form: the scrub alone of the VLAN and extension helpers; those helpers bring the rest.
void skb_scrub_packet(struct skbuff *skb, bool xnet) {
  skb->pkttype = PACKET_HOST;
  skb->local_frag_ok = 0;
  skb->iif = 0;
  if (!(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
  if (skb->ext_active) __skb_ext_put(skb->ext);
  skb->ext_active = 0;
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  skb->trace_flag = 0;
  if (!xnet) return;
  skb->ipvs_owned = 0;
  skb->mark = 0;
  skb->timestamp = 0;
}
