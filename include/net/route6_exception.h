// IPv6 route exceptions: cached routes for single destinations (a learned
// path MTU, a redirect to a better first hop) hung in a hash table off the
// next hop of the forwarding entry that covers them, and the two producers
// of such routes, path-MTU updates and received redirects.
#pragma once

#include "net/ip6_route.h"
#include "nolvo/types.h"

struct net_namespace;
struct sock;
struct skbuff;
struct fib6_expiry_args;

inline constexpr unsigned int RT6_EXCEPTION_BUCKET_SHIFT = 10;
inline constexpr unsigned int RT6_EXCEPTION_BUCKETS = 1u << RT6_EXCEPTION_BUCKET_SHIFT;
// A bucket keeps at most this many plus a random 0..4 exceptions.
inline constexpr int RT6_EXCEPTION_DEPTH_BASE = 5;

struct rt6_exception_bucket {
  struct hlist_head chain;
  int depth;
};

struct rt6_exception_record {
  struct hlist_node hlist;
  struct rt6_entry *rt6i;  // the cached route (a reference is held)
  unsigned long stamp;     // creation or last path-MTU update, in ticks
  struct rcu_entry rcu;
};

// The table keeps the route's reference on success (0); -ENOMEM or -EINVAL.
int rt6_exception_insert(struct rt6_entry *nrt, const struct fib6_lookup_result *res);
// An unexpired exception for (daddr, saddr) of the result's next hop, without a reference; under RCU.
struct rt6_entry *rt6_exception_lookup(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                                       const struct in6_addr *saddr);
int rt6_exception_remove_route(struct rt6_entry *rt);
// Removes the exceptions made from f6i, or (f6i null) all of them and marks the table flushed.
void fib6_nh_exceptions_flush(struct fib6_nh *nh, struct fib6_info *f6i);
void rt6_exceptions_flush(struct fib6_info *f6i);
void fib6_nh_exceptions_age(struct fib6_nh *nh, struct fib6_expiry_args *args, unsigned long now);
void rt6_exceptions_age(struct fib6_info *f6i, struct fib6_expiry_args *args, unsigned long now);
// Frees a flushed, empty table when its next hop goes away.
void fib6_nh_exceptions_free(struct fib6_nh *nh);
// Device MTU change: exceptions at or above the new MTU, or at the old device MTU, take the new one.
void rt6_exceptions_set_mtu(struct fib6_nh *nh, struct net_device *dev, u32 mtu, u32 old_dev_mtu);
// Drops the exceptions of f6i's next hop that go through gw (both CACHE and GATEWAY).
void rt6_exceptions_clean_gateway(struct fib6_info *f6i, const struct in6_addr *gw);
// How many exceptions one bucket of a next hop holds (for tests and statistics).
int rt6_exception_bucket_depth(const struct fib6_nh *nh, const struct in6_addr *daddr, const struct in6_addr *saddr);
unsigned int rt6_exception_bucket_index(const struct in6_addr *daddr, const struct in6_addr *saddr);

// The MTU a lookup result gives.
u32 ip6_mtu_of_result(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
                      const struct in6_addr *saddr);

// Path MTU: mtu in network order for the exported forms, host order for the core.
void ip6_update_pmtu(struct skbuff *skb, struct net_namespace *net, __be32 mtu, int oif, u32 mark, u32 uid);
void ip6_sk_update_pmtu(struct skbuff *skb, struct sock *sk, __be32 mtu);
void ip6_route_update_pmtu_core(struct route_dst *dst, const struct sock *sk, const u8 *iph, u32 mtu,
                                bool confirm_neigh);

// Redirects: the packet's data is at the redirected packet's IPv6 header,
// its transport header at the ICMPv6 redirect.
void ip6_redirect(struct skbuff *skb, struct net_namespace *net, int oif, u32 mark, u32 uid);
void ip6_sk_redirect(struct skbuff *skb, struct sock *sk);
// A redirect without a quoted packet (transport header and data at the redirect message).
void ip6_redirect_headerless(struct skbuff *skb, struct net_namespace *net, int oif);
void ip6_route_redirect_apply(struct route_dst *dst, struct sock *sk, struct skbuff *skb);

// Drops an entry's preferred source (its prefix length to 0) under the exception lock.
void rt6_prefsrc_clear(struct fib6_info *rt);

// Up to max exceptions of nh, from the start-th on: each unexpired one with a
// reference, each expired one as null; how many slots were filled.
inline constexpr unsigned int RT6_EXCEPTION_DUMP_BATCH = 16;
int rt6_exceptions_collect(struct fib6_nh *nh, unsigned int start, struct rt6_entry **out, int max);
