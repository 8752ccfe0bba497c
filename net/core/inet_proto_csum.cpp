// Incremental transport checksum updates (see include/net/inet_proto_csum.h).
#include "net/inet_proto_csum.h"

// A packet whose sum the device completes ("partial") holds the folded,
// not inverted, pseudo-header sum in its field: only pseudo-header values
// change it.  Otherwise the field is updated, and a full receive sum
// ("complete") follows a pseudo-header change too.
void inet_proto_csum_replace_by_diff(__sum16 *sum, struct skbuff *skb, __wsum diff, bool pseudohdr) {
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    *sum = csum_fold(csum_add(diff, ~csum_unfold(*sum)));
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr) skb->csum = ~csum_add(diff, ~skb->csum);
  } else if (pseudohdr) {
    *sum = (__sum16)~csum_fold(csum_add(csum_unfold(*sum), diff));
  }
}

void inet_proto_csum_replace4(__sum16 *sum, struct skbuff *skb, __be32 from, __be32 to, bool pseudohdr) {
  inet_proto_csum_replace_by_diff(sum, skb, csum_add(~(__wsum)from, (__wsum)to), pseudohdr);
}

void inet_proto_csum_replace16(__sum16 *sum, struct skbuff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr) {
  __wsum diff = 0;
  for (int i = 0; i < 4; i++) diff = csum_add(csum_add(diff, ~(__wsum)from[i]), (__wsum)to[i]);
  inet_proto_csum_replace_by_diff(sum, skb, diff, pseudohdr);
}
