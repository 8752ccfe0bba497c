// Policy descriptions in error messages: what an acknowledgement reserves
// for, and writes about, the policy entry of a rejected attribute.
#include "net/netlink.h"

// Smallest form: no policy entry is described before attribute policy dumps exist, so nothing is reserved; attribute policy dumps bring it.
int policy_dump_size_estimate(const struct nla_policy *pt) { return 0; }

// Smallest form: no policy entry is described before attribute policy dumps exist; attribute policy dumps bring it.
int policy_dump_write_attr(struct skbuff *skb, const struct nla_policy *pt, int nestattr) { return 0; }
