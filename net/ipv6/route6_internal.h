// Shared inside IPv6 routing: the route operation tables, the uncached
// routes and the senders of ICMPv6 errors routes call.
#pragma once

#include "net/dst.h"
#include "net/ip6_route.h"

inline constexpr unsigned short DST_NOPOLICY6 = 0x0004;

extern const struct route_dst_ops ip6_dst_ops_template;
extern struct route_dst_ops ip6_blackhole_dst_ops;

// Destination unreachable with the code, about the packet.
void icmpv6_send_unreachable(struct skbuff *skb, u8 code);
// A host route for neighbour discovery and MLD packets leaving dev.
struct route_dst *icmp6_host_route_alloc(struct net_device *dev, const struct flowi6 *fl6);
// After a miss at fn: the next node that holds routes towards the table's
// root (through a parent's source subtree, by saddr), or null at the root.
struct fib6_node *fib6_backtrack_node(struct fib6_node *fn, const struct in6_addr *saddr);
