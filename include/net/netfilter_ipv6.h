// IPv6 routing services for netfilter hooks and bridge filtering, and the
// operations table through which the netfilter core reaches IPv6.
#pragma once

#include "nolvo/types.h"

struct net_namespace;
struct sock;
struct skbuff;
struct route_dst;
struct flowi6;
struct nf_queue_entry;
struct nf_bridge_frag_data;

// What the netfilter core calls of IPv6 without depending on it; published in
// `nf_ipv6_ops` (netfilter.h) once IPv6 has started.
struct nf_ipv6_ops {
  void (*route_input)(struct skbuff *skb);
  int (*fragment)(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                  int (*output)(struct net_namespace *, struct sock *, struct skbuff *));
  int (*reroute)(struct skbuff *skb, const struct nf_queue_entry *entry);
};

// Looks up an output route for fl (only through fl->oif when strict): 0 with
// the route and its reference in *dst, or the route's negative error.
int __nf_ip6_route(struct net_namespace *net, struct route_dst **dst, struct flowi6 *fl, bool strict);
// Routes a locally generated packet again after a hook changed its addresses
// or mark: 0, the route's error, or -ENOMEM when the head cannot grow.
int ip6_route_me_harder(struct net_namespace *net, struct sock *sk, struct skbuff *skb);
// Routes a packet queued at local output again when user space changed its
// destination, source or mark: 0 or ip6_route_me_harder's result.
int nf6_queue_reroute(struct skbuff *skb, const struct nf_queue_entry *entry);

typedef int (*br_ip6_output_fn)(struct net_namespace *net, struct sock *sk, const struct nf_bridge_frag_data *data,
                                struct skbuff *skb);
// Cuts a bridged IPv6 packet into fragments of the largest size recorded when
// it was reassembled and hands each to output with data.  Always consumes the
// packet; a packet that cannot be cut is dropped and 0 returned, otherwise 0 or
// the first error output returned on the in-place path.
int br_ip6_fragment(struct net_namespace *net, struct sock *sk, struct skbuff *skb,
                    const struct nf_bridge_frag_data *data, br_ip6_output_fn output);

int ipv6_netfilter_setup(void);
void ipv6_netfilter_teardown(void);
