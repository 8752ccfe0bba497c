// Address autoconfiguration from neighbour discovery: what a duplicate
// found during detection does to the address, and the prefixes router
// advertisements carry.
#include "net/addrconf.h"
#include "net/skbuff.h"

// Smallest form: the address is left as it is (only the reference is dropped) until duplicate address detection brings addrconf_dad_failure.
void addrconf_duplicate_detected(struct skbuff *, struct inet6_address *ifp) { inet6_address_put(ifp); }

// Smallest form: prefix options configure nothing until prefix autoconfiguration brings addrconf_prefix_rcv.
void addrconf_prefix_option_received(struct net_device *, const u8 *, int, bool) {}
