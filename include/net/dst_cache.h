// Per-processor route caches for tunnels: the last route (and the source
// chosen with it) a tunnel used, so it need not look the route up for every
// packet; valid until reset or until the route's own check fails.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

struct route_dst;
struct ipv4_route;

struct dst_cache_pcpu {
  unsigned long refresh_ts;
  struct route_dst *dst;  // a reference is held
  u32 cookie;
  union {
    __be32 in_saddr;
    struct in6_addr in6_saddr;
  };
};

struct dst_cache {
  struct dst_cache_pcpu *cache;  // per processor; null: disabled
  unsigned long reset_ts;
};

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp);
void dst_cache_destroy(struct dst_cache *dst_cache);
void dst_cache_reset_now(struct dst_cache *dst_cache);
// Referenced routes, or null when the cache holds none that is still valid.
struct route_dst *dst_cache_get(struct dst_cache *dst_cache);
struct ipv4_route *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr);
struct route_dst *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr);
void dst_cache_set_ip4(struct dst_cache *dst_cache, struct route_dst *dst, __be32 saddr);
void dst_cache_set_ip6(struct dst_cache *dst_cache, struct route_dst *dst, const struct in6_addr *saddr);
