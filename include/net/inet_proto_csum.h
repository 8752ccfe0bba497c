// Incremental updates of a transport checksum field when a value it covers
// changes (RFC 1624), for packets in every checksum state.
#pragma once

#include "net/checksum.h"
#include "net/skbuff.h"

// `pseudohdr`: the value is part of the pseudo header.  Old and new values
// of 4 bytes, of 16 bytes, or their precomputed difference sum.
void inet_proto_csum_replace4(__sum16 *sum, struct skbuff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct skbuff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr);
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct skbuff *skb, __wsum diff, bool pseudohdr);
