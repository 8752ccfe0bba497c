// Per-processor tunnel route caches.
#include "net/dst_cache.h"
#include "net/dst.h"
#include "net/ip6_dst.h"
#include "net/route.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/percpu.h"
#include "nolvo/string.h"

namespace {

// The slot takes its own reference on the new route, so the caller keeps the one it has. A null
// dst just empties the slot.
void set_entry(struct dst_cache_pcpu *c, struct route_dst *dst, u32 cookie) {
  dst_release(c->dst);
  if (dst) dst_hold(dst);
  c->dst = dst;
  c->cookie = cookie;
}

struct route_dst *get_entry(const struct dst_cache *dst_cache, struct dst_cache_pcpu *c) {
  struct route_dst *dst = c->dst;
  if (!dst) goto fail;
  // A cached route holds a reference, so its count cannot be 0 here (dst_hold warns if it is).
  dst_hold(dst);
  // The slot's last miss must be strictly later than the last reset, so a route looked up before a
  // reset but stored after it is refused. An obsolete route stays usable only if its family's
  // check accepts the stored cookie.
  if (!time_after(c->refresh_ts, dst_cache->reset_ts) ||
      (dst->obsolete && !dst->ops->check(dst, c->cookie))) {
    set_entry(c, nullptr, 0);
    // set_entry dropped the slot's reference; this one was taken above.
    dst_release(dst);
    goto fail;
  }
  return dst;
fail:
  // A miss stamps the slot for the route stored next. After a reset at tick 100, a miss at 100
  // leaves that route refused, while a miss at 101 makes it usable.
  c->refresh_ts = jiffies;
  return nullptr;
}

} // namespace

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp) {
  dst_cache->cache = (struct dst_cache_pcpu *)__alloc_percpu_gfp(sizeof(struct dst_cache_pcpu),
                                                                 alignof(struct dst_cache_pcpu), gfp | __GFP_ZERO);
  if (!dst_cache->cache) return -ENOMEM;
  // Sets reset_ts; the slots are still zeroed, so nothing is released.
  dst_cache_reset_now(dst_cache);
  return 0;
}

void dst_cache_destroy(struct dst_cache *dst_cache) {
  if (!dst_cache->cache) return;
  int cpu;
  for_each_possible_cpu(cpu) dst_release(per_cpu_ptr(dst_cache->cache, cpu)->dst);
  free_percpu(dst_cache->cache);
  dst_cache->cache = nullptr;
}

// Empties the slots of all processors without a lock, so the caller must keep other users of the
// cache away meanwhile.
void dst_cache_reset_now(struct dst_cache *dst_cache) {
  if (!dst_cache->cache) return;
  dst_cache->reset_ts = jiffies;
  int cpu;
  for_each_possible_cpu(cpu) {
    struct dst_cache_pcpu *c = per_cpu_ptr(dst_cache->cache, cpu);
    struct route_dst *dst = c->dst;
    c->cookie = 0;
    c->dst = nullptr;
    dst_release(dst);
  }
}

struct route_dst *dst_cache_get(struct dst_cache *dst_cache) {
  if (!dst_cache->cache) return nullptr;
  // The caller must not move to another processor while the slot is in use.
  return get_entry(dst_cache, this_cpu_ptr(dst_cache->cache));
}

struct ipv4_route *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr) {
  if (!dst_cache->cache) return nullptr;
  struct dst_cache_pcpu *c = this_cpu_ptr(dst_cache->cache);
  struct route_dst *dst = get_entry(dst_cache, c);
  if (!dst) return nullptr;
  *saddr = c->in_saddr;
  return (struct ipv4_route *)dst;
}

struct route_dst *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr) {
  if (!dst_cache->cache) return nullptr;
  struct dst_cache_pcpu *c = this_cpu_ptr(dst_cache->cache);
  struct route_dst *dst = get_entry(dst_cache, c);
  if (!dst) return nullptr;
  *saddr = c->in6_saddr;
  return dst;
}

void dst_cache_set_ip4(struct dst_cache *dst_cache, struct route_dst *dst, __be32 saddr) {
  if (!dst_cache->cache) return;
  struct dst_cache_pcpu *c = this_cpu_ptr(dst_cache->cache);
  set_entry(c, dst, 0);
  c->in_saddr = saddr;
}

void dst_cache_set_ip6(struct dst_cache *dst_cache, struct route_dst *dst, const struct in6_addr *saddr) {
  if (!dst_cache->cache) return;
  struct dst_cache_pcpu *c = this_cpu_ptr(dst_cache->cache);
  // The cookie is handed back to the family's check when the route turns obsolete; the IPv4 setter
  // stores 0.
  set_entry(c, dst, dst ? ipv6_route_cookie(rt6_of(dst)) : 0);
  // The address is read even when dst is null, so saddr must be valid.
  c->in6_saddr = *saddr;
}
