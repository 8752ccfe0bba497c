// The IPv6 offloads: the packet offload's callbacks and TCP over IPv6's record.
#pragma once

#include "nolvo/types.h"

// Declares matching callback sets for IPv6, TCP and UDP: segment cuts a large packet, gro_receive
// compares a new one with those held, and gro_complete repairs the headers after merging.
struct skbuff;
struct list_head;

struct skbuff *ipv6_offload_segment(struct skbuff *skb, u64 features);
struct skbuff *ipv6_offload_gro_receive(struct list_head *head, struct skbuff *skb);
int ipv6_offload_gro_complete(struct skbuff *skb, int nhoff);

struct skbuff *tcp6_offload_segment(struct skbuff *skb, u64 features);
struct skbuff *tcp6_offload_gro_receive(struct list_head *head, struct skbuff *skb);
int tcp6_offload_gro_complete(struct skbuff *skb, int thoff);
int tcpv6_offload_init(void);

struct skbuff *udp6_offload_segment(struct skbuff *skb, u64 features);
struct skbuff *udp6_offload_gro_receive(struct list_head *head, struct skbuff *skb);
// `nhoff` is where the UDP header starts, past IPv6 and its extension headers.
int udp6_offload_gro_complete(struct skbuff *skb, int nhoff);
int udp6_offload_register(void);
void udp6_offload_unregister(void);
