// The kernel routes of addresses, the route messages, and the nexthop
// state changes on device events that the kernel routes ask for.
#pragma once

#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netlink.h"

inline constexpr u32 IFA_F_NOPREFIXROUTE = 0x200;

void fib_kernel_route(int event, u8 type, __be32 dst, int dst_len, struct in_address *prim, u32 rt_priority);
void fib_prefix_route_set_metric(struct in_address *ifa, u32 new_metric);

// What one route message is built from.
struct fib_route_fill_info {
  struct fib_info *info;
  u32 tb_id;
  __be32 dst;
  u8 dst_len, tos, type;
  u8 offload : 1, trap : 1;
};
int fib_route_fill(struct skbuff *skb, u32 portid, u32 seq, int event, const struct fib_route_fill_info *ri,
                   unsigned int nlflags);
int fib_nexthop_info(struct skbuff *skb, const struct fib_nh_common *nhc, u8 rt_family, u8 *flags, bool skip_oif);
int fib_add_nexthop(struct skbuff *skb, const struct fib_nh_common *nhc, int weight, u8 rt_family, u32 classid);
// Announces again (as replaced) every route whose information is marked
// nexthop_updated, with the sequence number of the request that changed its
// object (nlh may be null).
void fib_tables_notify_updated(struct net_namespace *net, const struct nlmsg_header *nlh, u32 portid);
void fib_route_notify(int event, __be32 key, const struct fib_alias *fa, int dst_len, u32 tb_id,
                      const struct nlmsg_header *req, u32 portid, unsigned int nlm_flags);
// Adds or removes a route and tells the IPv4 route group: 0 or an error.
int fib_route_add_and_notify(struct fib_table *tb, const struct fib_route_request *req,
                             const struct nlmsg_header *nlh, u32 portid, const char **msg = nullptr);
int fib_route_remove_and_notify(struct fib_table *tb, const struct fib_route_config *cfg,
                                const struct nlmsg_header *nlh, u32 portid, const char **msg = nullptr);

// The ARP entry of an address on a device is no longer valid.
void arp_invalidate(struct net_device *dev, __be32 addr);

// The attribute policy of IPv4 route requests (attributes 1 to FIB_ROUTE_ATTR_MAX), strict dumps included.
inline constexpr int FIB_ROUTE_ATTR_MAX = 30;
const struct nla_policy *fib_route_policy(void);
// The route add, delete and dump requests of routing netlink (messages 24, 25 and 26, family 2).
int fib_route_add_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int fib_route_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int fib_route_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb);
// The route list of the first leaf whose key (host order) is at least key, with that key; null past the last.
struct hlist_head *fib_table_leaf_from(struct fib_table *tb, u32 key, u32 *leaf_key);
// Copies the offload and trap bits of ri into the route it names (table,
// destination, prefix length, TOS, route information and type); nothing
// when no table or route matches.  Called by drivers under RCU.
void fib_alias_hw_flags_set(struct net_namespace *net, const struct fib_route_fill_info *ri);
// The local table with a trie of its own: the table itself when it has one,
// else a new table holding copies of its routes; null when memory runs out.
struct fib_table *fib_table_split_local(struct fib_table *local);
// Drops from the table's trie, silently, the routes of other tables.
void fib_table_purge_foreign(struct fib_table *tb);
