// Shared inside IPv6: the tree's inner steps and the route services the
// tree calls back into.
#pragma once

#include "net/ip6_fib.h"

struct fib6_expiry_args;

inline constexpr u16 NLM_F_APPEND6 = 0x800;

struct fib6_node *fib6_insert_prefix_node(struct net_namespace *net, struct fib6_node *root,
                                          const struct in6_addr *addr, int plen, bool src, bool allow_create,
                                          bool replace_required, struct netlink_extended_ack *extack);
struct fib6_node *fib6_mend_tree(struct net_namespace *net, struct fib6_table *table, struct fib6_node *fn);
void fib6_release_route_refs(struct fib6_info *rt, struct fib6_node *fn, struct net_namespace *net);

// Route messages 24 (new) and 25 (deleted) to the IPv6 route group.
void route6_netlink_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags);
// Releases what an embedded next hop holds.
void route6_nexthop_put(struct fib6_nh *nh);
// Removes / ages the cached routes (exceptions) hanging from a route.
void route6_flush_cached(struct fib6_info *rt);
void route6_age_cached(struct fib6_info *rt, struct fib6_expiry_args *args, unsigned long now);
