// Metadata routes: destination entries that carry data for the next
// layer instead of a route, such as the tunnel metadata a flow-based tunnel
// receives with a packet or builds its outer header from.
#pragma once

#include "net/dst.h"
#include "net/ip_tunnels.h"
#include "net/lwtunnel.h"
#include "net/route.h"

enum metadata_type : u32 { METADATA_IP_TUNNEL = 0 };

struct metadata_dst {
  struct route_dst dst;
  u32 type;
  union {
    struct tunnel_metadata tun_info;  // its options follow
  } u;
};

// A zeroed entry of the kind with optslen option bytes, holding one
// reference, or null.
struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free(struct metadata_dst *md);
// One such entry per processor (the address names this processor's copy),
// each initialised as above, or null; freed with the per-processor form.
struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(struct metadata_dst *md);

static inline struct metadata_dst *skb_metadata_dst(const struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  return dst && (dst->flags & DST_METADATA) ? (struct metadata_dst *)dst : nullptr;
}

// The tunnel metadata a packet's route carries: a metadata route's, or an
// IP or IPv6 encapsulation's; else null.
static inline struct tunnel_metadata *skb_tunnel_info(const struct skbuff *skb) {
  struct metadata_dst *md = skb_metadata_dst(skb);
  if (md) return md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
  struct route_dst *dst = skb_dst(skb);
  return dst ? lwt_tun_info(dst->lwtstate) : nullptr;
}

// A copy of the tunnel metadata in the reply direction (source and
// destination exchanged, marked for transmit), or null.
struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags);
