// VLAN tunnel mapping: on a port attached to a metadata tunnel device,
// each VLAN may be mapped to a tunnel id.  Untagged frames arriving with
// tunnel metadata take the VLAN of their tunnel id; tagged frames leaving
// lose the tag and carry a metadata route with the id instead.
#include "br_private.h"

#include "net/dst.h"
#include "net/dst_metadata.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/skb_vlan.h"

// The mapping changes name this file in their lock assertions.
#define BR_VLAN_TUNNEL_ASSERT_RTNL() ASSERT_RTNL_AT("net/bridge/br_vlan_tunnel", __LINE__)

namespace {

const struct rhashtable_config tunnel_table_config = {
    .key_length = sizeof(__be64),
    .key_pos = __builtin_offsetof(vlan_entry, tunnel_id),
    .link_pos = __builtin_offsetof(vlan_entry, tunnel_link),
    .auto_shrink = true,
};

__be64 tunnel_id_be(u32 id) { return __builtin_bswap64((u64)id); }

// The transmit metadata of a mapped VLAN: an IPv4 key with nothing but
// the tunnel id set, for the tunnel device to encapsulate with.
struct metadata_dst *tunnel_dst_make(__be64 id) {
  struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
  if (!md) return nullptr;
  struct tunnel_metadata *info = &md->u.tun_info;
  info->key.tun_id = id;
  info->key.tun_flags = tunnel_flag(TUNNEL_KEY);
  info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE;
  return md;
}

bool frame_tagged(const struct skbuff *skb) { return skb->vlan_tag_present || eth_type_vlan(skb->protocol); }

} // namespace

int vlan_tunnel_table_init(struct vlan_member_set *vg) {
  return rhashtable_init(&vg->tunnel_table, &tunnel_table_config);
}

void vlan_tunnel_table_fini(struct vlan_member_set *vg) { rhashtable_destroy(&vg->tunnel_table); }

void vlan_tunnel_unmap(struct vlan_member_set *vg, struct vlan_entry *v) {
  if (!v->tunnel_id) return;
  rhashtable_remove_fast(&vg->tunnel_table, &v->tunnel_link);
  WRITE_ONCE(v->tunnel_id, (__be64)0);
  struct metadata_dst *md = v->tunnel_dst;
  WRITE_ONCE(v->tunnel_dst, nullptr);
  // Frames already holding the route keep their own references.
  if (md) dst_release(&md->dst);
}

int vlan_tunnel_add(struct br_port *p, u16 vid, u32 tunnel_id) {
  BR_VLAN_TUNNEL_ASSERT_RTNL();
  struct vlan_member_set *vg = p->vlan_group;
  struct vlan_entry *v = vg ? vlan_find(vg, vid) : nullptr;
  if (!v) return -EINVAL;
  if (v->tunnel_id) return -EEXIST;
  // Tunnel id 0 marks an unmapped entry: a mapping to it could never be
  // taken out of the tunnel table again.
  if (!tunnel_id) return -EINVAL;
  __be64 id = tunnel_id_be(tunnel_id);
  struct metadata_dst *md = tunnel_dst_make(id);
  if (!md) return -EINVAL;
  v->tunnel_dst = md;
  v->tunnel_id = id;
  int err = rhashtable_lookup_insert_fast(&vg->tunnel_table, &v->tunnel_link);
  if (err) {
    v->tunnel_id = 0;
    v->tunnel_dst = nullptr;
    dst_release(&md->dst);
    return err == -EEXIST ? -EEXIST : -E2BIG;
  }
  return 0;
}

int vlan_tunnel_delete(struct br_port *p, u16 vid) {
  BR_VLAN_TUNNEL_ASSERT_RTNL();
  struct vlan_member_set *vg = p->vlan_group;
  struct vlan_entry *v = vg ? vlan_find(vg, vid) : nullptr;
  if (!v) return -ENOENT;
  vlan_tunnel_unmap(vg, v);
  return 0;
}

void vlan_tunnel_flush(struct br_port *p) {
  BR_VLAN_TUNNEL_ASSERT_RTNL();
  struct vlan_member_set *vg = p->vlan_group;
  if (!vg) return;
  struct vlan_entry *v;
  list_for_each_entry(v, &vg->entries, list) vlan_tunnel_unmap(vg, v);
}

int vlan_tunnel_ingress(struct skbuff *skb, struct br_port *p, struct vlan_member_set *vg) {
  if (!vg) return 0;
  struct tunnel_metadata *info = skb_tunnel_info(skb);
  if (!info || frame_tagged(skb)) return 0;
  __be64 id = info->key.tun_id;
  struct vlan_entry *v = rhashtable_lookup_fast<struct vlan_entry>(&vg->tunnel_table, &id);
  if (!v) return 0;
  skb_dst_drop(skb);
  br_cb(skb)->flags &= (u8)~BR_CB_OFFLOAD_CANDIDATE;
  __vlan_hwaccel_put_tag(skb, p->br->vlan_proto, v->vid);
  return 0;
}

int vlan_tunnel_egress(struct skbuff *skb, struct vlan_entry *v) {
  if (!v || !READ_ONCE(v->tunnel_id) || !skb->vlan_tag_present) return 0;
  skb_dst_drop(skb);
  int err = skb_vlan_pop(skb);
  if (err) return err;
  br_cb(skb)->flags &= (u8)~BR_CB_OFFLOAD_CANDIDATE;
  struct metadata_dst *md = READ_ONCE(v->tunnel_dst);
  if (md && dst_hold_safe(&md->dst)) skb_dst_set(skb, &md->dst);
  return 0;
}
