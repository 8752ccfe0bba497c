// Metadata routes: allocation with their options, their operations, and
// freeing with the tunnel metadata's route cache.
#include "net/dst_metadata.h"
#include "nolvo/percpu.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

void md_update_pmtu(struct route_dst *, struct sock *, struct skbuff *, u32, bool) {}
void md_redirect(struct route_dst *, struct sock *, struct skbuff *) {}

// There is no kmem_cachep here: the DST_METADATA flag set at init makes dst_destroy free these
// entries through metadata_dst_free.
struct route_dst_ops md_dst_ops = {
    .family = 0,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = nullptr,
    .destroy = nullptr,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = md_update_pmtu,
    .redirect = md_redirect,
    .local_out = nullptr,
    .neigh_lookup = nullptr,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

} // namespace

namespace {

void metadata_dst_init(struct metadata_dst *md, u8 optslen, enum metadata_type type) {
  // The entry starts with one reference for the caller, no device, and outside the entry count.
  dst_init(&md->dst, &md_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
  // Clears what follows the embedded dst, including the optslen option bytes behind the structure.
  // The dst part was just filled and must survive, and type can only be written afterwards.
  memset((u8 *)md + sizeof(md->dst), 0, sizeof(struct metadata_dst) - sizeof(md->dst) + optslen);
  md->type = type;
}

// What a metadata entry holds besides its memory: a tunnel's route cache.
void metadata_dst_release_parts(struct metadata_dst *md) {
  // A cache that was not set up is still null from the clearing at init, and dst_cache_destroy
  // returns early on that.
  if (md->type == METADATA_IP_TUNNEL) dst_cache_destroy(&md->u.tun_info.dst_cache);
}

} // namespace

struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags) {
  auto *md = (struct metadata_dst *)kmalloc(sizeof(struct metadata_dst) + optslen, flags);
  if (!md) return nullptr;
  metadata_dst_init(md, optslen, type);
  return md;
}

// Frees without looking at the reference count; dst_destroy comes here once the last reference is
// gone.
void metadata_dst_free(struct metadata_dst *md) {
  metadata_dst_release_parts(md);
  kfree(md);
}

struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags) {
  auto *md = (struct metadata_dst *)__alloc_percpu_gfp(sizeof(struct metadata_dst) + optslen,
                                                       alignof(struct metadata_dst), flags);
  if (!md) return nullptr;
  int cpu;
  for_each_possible_cpu(cpu) metadata_dst_init(per_cpu_ptr(md, cpu), optslen, type);
  return md;
}

// The entries of all processors share one allocation, so none may be freed alone: users must not
// drop the initial reference of an entry, as that would send it to kfree.
void metadata_dst_free_percpu(struct metadata_dst *md) {
  if (!md) return;
  int cpu;
  for_each_possible_cpu(cpu) metadata_dst_release_parts(per_cpu_ptr(md, cpu));
  free_percpu(md);
}

// Turns the metadata of a received packet into transmit metadata for an answer, with the sender's
// address as destination. Null, other metadata types and entries already meant for transmit give
// null. The caller owns the result.
struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags) {
  if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX)) return nullptr;
  const struct tunnel_metadata *src = &md->u.tun_info;
  struct metadata_dst *res = metadata_dst_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
  if (!res) return nullptr;
  struct tunnel_metadata *dst = &res->u.tun_info;
  // Fields not copied from here on, such as the reply's own source address, stay zero from the
  // allocation.
  dst->key.tun_id = src->key.tun_id;
  if (src->mode & IP_TUNNEL_INFO_IPV6)
    dst->key.u.ipv6.dst = src->key.u.ipv6.src;
  else
    dst->key.u.ipv4.dst = src->key.u.ipv4.src;
  dst->key.tun_flags = src->key.tun_flags;
  dst->mode = src->mode | IP_TUNNEL_INFO_TX;
  dst->options_len = src->options_len;
  // The allocation reserved options_len bytes for this, so the copy fits.
  memcpy(ip_tunnel_info_opts(dst), ip_tunnel_info_opts(src), src->options_len);
  return res;
}
