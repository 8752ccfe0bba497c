// Keyed hashes of a connection's addresses and ports for the identifiers an
// attacker must not predict: initial sequence numbers, timestamp offsets and
// the start of the connect-time port search.  Inputs are in network order.
#pragma once

#include "nolvo/types.h"

struct net_namespace;

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_seq(const u8 *saddr, const u8 *daddr, __be16 sport, __be16 dport);
// 0 unless the namespace's "tcp_timestamps" is exactly 1.
u32 secure_tcp_timestamp_offset(struct net_namespace *net, __be32 saddr, __be32 daddr);
u32 secure_tcpv6_ts_off(struct net_namespace *net, const u8 *saddr, const u8 *daddr);
u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u64 secure_ipv6_port_ephemeral(const u8 *saddr, const u8 *daddr, __be16 dport);
// Whether the timestamp key has been filled (it is only on first use).
bool secure_timestamp_key_filled(void);
