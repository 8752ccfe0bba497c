// IPv6 extension headers on receive: the option walk of the hop-by-hop and
// destination options headers with its handler tables, and the receive
// handlers of the hop-by-hop, destination options, routing and
// no-next-header headers.
#pragma once

#include "nolvo/types.h"

struct skbuff;
struct net_namespace;

// One known option: its type (-1 ends a table) and its check, which returns
// false when it has dropped or answered the packet.
struct exthdr_option_handler {
  int type;
  bool (*check)(struct skbuff *skb, int optoff);
};

// Walks the options of the header at the packet's transport position: true
// to go on; false when the packet was dropped or answered. A negative
// max_count also forbids unknown options.
bool exthdr_parse_option_tlvs(const struct exthdr_option_handler *table, struct skbuff *skb, int max_count);
bool skb_transport_offset_in_linear(const struct skbuff *skb, int len);

// Each takes the packet with the header to parse at its transport position:
// 1 to go on with the next header (transport position past this one), -1
// when the packet was dropped, answered, forwarded or queued again.
int hbh_header_receive(struct skbuff *skb);
int dstopt_header_receive(struct skbuff *skb);
int rthdr_header_receive(struct skbuff *skb);
// Frees the packet: 0.
int nodata_header_receive(struct skbuff *skb);
// Whether any of the count addresses (16 bytes each, one after the other)
// is one of this host's.
bool ipv6_segments_include_local(struct net_namespace *net, const u8 *addrs, unsigned int count);

// Registers the routing, destination options and no-next-header handlers: 0 or -ENOBUFS.
int ipv6_exthdrs_init(void);
void exthdr_protocols_remove(void);

// ---- transmit option blocks ------------------------------------------------------------------------

struct sock;
struct ipv6_tx_options;
// A copy in sk's option memory with reference count 1, or null.
struct ipv6_tx_options *ipv6_dup_options(struct sock *sk, const struct ipv6_tx_options *opt);
// opt with the header of option newtype (54, 55, 57, 59) replaced by newopt (null removes it): the new
// block, null when no header is left, or ERR_PTR(-ENOBUFS).
struct ipv6_tx_options *txoptions_rebuild(struct sock *sk, const struct ipv6_tx_options *opt, int newtype,
                                          const u8 *newopt);
// opt, or a copy of its record in space without destination options that no routing header follows.
struct ipv6_tx_options *ipv6_fixup_options(struct ipv6_tx_options *space, struct ipv6_tx_options *opt);
// Installs opt as sk's sticky options: the old block, still referenced.
struct ipv6_tx_options *ipv6_tx_options_swap(struct sock *sk, struct ipv6_tx_options *opt);
// Drops a reference on a block of sk's; the last one frees it after readers are done.
void ipv6_tx_options_release(struct sock *sk, struct ipv6_tx_options *opt);
// sk's sticky options with a reference, or null.
struct ipv6_tx_options *ipv6_tx_options_get(struct sock *sk);
