// The dormant switch of a device's link state, which the device core and
// drivers set and clear.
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

