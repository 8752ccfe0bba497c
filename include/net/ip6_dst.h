// Routes for IPv6 senders: the lookups sockets, ICMPv6 and tunnels make
// before they build a packet (source selection, the socket's cached route,
// a per-tunnel route cache), and the first hop a routing header sets.
#pragma once

#include "net/ip6_route.h"
#include "net/ip_tunnels.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

struct net_namespace;
struct net_device;
struct sock;
struct skbuff;
struct route_dst;
struct ipv6_tx_options;

int ip6_dst_lookup_finish(struct net_namespace *net, const struct sock *sk, struct route_dst **dst,
                          struct flowi6 *fl6);
int ip6_dst_lookup(struct net_namespace *net, struct sock *sk, struct route_dst **dst, struct flowi6 *fl6);
struct route_dst *ip6_dst_lookup_flow(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
                                      const struct in6_addr *final_dst);
struct route_dst *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst,
                                         bool connected);
struct route_dst *ip6_dst_lookup_tunnel(struct skbuff *skb, struct net_device *dev, struct net_namespace *net,
                                        struct socket *sock, struct in6_addr *saddr,
                                        const struct tunnel_metadata *info, u8 protocol, bool use_cache);
// Makes dst (its reference passes to the socket) the socket's cached route.
void ip6_sk_store_route(struct sock *sk, struct route_dst *dst, const struct flowi6 *fl6);
// The validity cookie of a route: its own serial number, else its tree node's.
u32 ipv6_route_cookie(const struct rt6_entry *rt);


// A routing header (types 0, 1, 2, 4) in opt sends the flow to its first
// hop: the old destination goes to *orig and orig is returned; else null.
struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_tx_options *opt, struct in6_addr *orig);
