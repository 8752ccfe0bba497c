// Proxy ARP and neighbour suppression: the bridge answers ARP requests and
// IPv6 neighbour solicitations from the host's neighbour tables instead of
// flooding them, for ports that ask for it.
#include "br_private.h"

// The bridge option follows whether any port suppresses neighbour messages.
void br_neigh_suppress_update(struct br_bridge *br) {
  bool any = false;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (READ_ONCE(p->flags) & BR_NEIGH_SUPPRESS) {
      any = true;
      break;
    }
  }
  if (any)
    br->options |= BROPT_NEIGH_SUPPRESS;
  else
    br->options &= ~BROPT_NEIGH_SUPPRESS;
}
