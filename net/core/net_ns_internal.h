// What the namespace files of the network core share.
#pragma once

#include "net/net_namespace.h"

// Removes every id the namespaces up to `last` gave the dying net (each
// announced as deleted by its holder), then net's own table.
void netns_ids_unhash(struct net_namespace *net, struct net_namespace *last);
// Under net's id lock: the id net gives peer, or -1; a new id for peer,
// reqid itself (-ENOSPC when taken) or, for reqid < 0, the lowest free one.
int netns_id_of_locked(const struct net_namespace *net, struct net_namespace *peer);
int netns_id_alloc_locked(struct net_namespace *net, struct net_namespace *peer, int reqid);
// Registers the namespace-id messages.
void netns_ids_setup(void);
// Announces an id of net: RTM_NEWNSID or RTM_DELNSID to its group, to port
// and the request nlh (null for the kernel's own changes).
struct nlmsg_header;
void rtnl_net_notifyid(struct net_namespace *net, int cmd, int id, u32 portid, const struct nlmsg_header *nlh,
                       gfp_t gfp);

// For the registry's checks: whether a comes before b in the registration
// order, and whether ops is the first device record.
bool pernet_ops_before(const struct pernet_ops_record *a, const struct pernet_ops_record *b);
bool pernet_ops_is_first_device(const struct pernet_ops_record *ops);
// Waits until the queued clean-ups have run.
void net_cleanup_flush(void);
