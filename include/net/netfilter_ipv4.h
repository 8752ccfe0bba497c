// IPv4 routing services for netfilter hooks.
#pragma once

#include "net/route.h"

struct net_namespace;
struct sock;
struct skbuff;
struct route_dst;

// Routes a locally generated packet again after a hook changed it; an
// address type of 0 classifies the source first.  0 or a negative error.
int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct skbuff *skb, unsigned int addr_type);
// The plain IPv4 route lookup of netfilter: 0 with the route, or the lookup's error.
int nf_ip_route(struct net_namespace *net, struct route_dst **dst, struct ipv4_flow_key *fl, bool strict);
