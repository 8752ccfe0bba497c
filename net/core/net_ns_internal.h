// What the namespace files of the network core share.
#pragma once

#include "net/net_namespace.h"

// Removes every id the namespaces up to `last` gave the dying net (each
// announced as deleted by its holder), then net's own table.
void netns_ids_unhash(struct net_namespace *net, struct net_namespace *last);
// Registers the namespace-id messages.
void netns_ids_setup(void);
// Announces an id of net: RTM_NEWNSID or RTM_DELNSID to its group, to port
// and the request nlh (null for the kernel's own changes).
struct nlmsghdr;
void rtnl_net_notifyid(struct net_namespace *net, int cmd, int id, u32 portid, const struct nlmsghdr *nlh, gfp_t gfp);

// For the registry's checks: whether a comes before b in the registration
// order, and whether ops is the first device record.
bool pernet_ops_before(const struct pernet_ops_record *a, const struct pernet_ops_record *b);
bool pernet_ops_is_first_device(const struct pernet_ops_record *ops);
