// VLAN filtering of the bridge: the VLAN groups of the bridge and of its
// ports, ingress admission, the egress check and tagging, the learning
// decision, and adding and removing VLANs with the local forwarding entries
// that go with them.
//
// The VLAN id travels in the frame's out-of-band tag between ingress and
// egress; a frame is marked VLAN-filtered in its control block only while
// filtering is on, so egress and learning pass everything otherwise.
#include "nolvo/percpu.h"
#include "br_netlink.h"
#include "nolvo/if_vlan.h"
#include "net/rtnetlink.h"
#include "net/skb_vlan.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// The management operations name this file in their lock assertions.
#define BR_VLAN_ASSERT_RTNL() ASSERT_RTNL_AT("net/bridge/br_vlan", __LINE__)

namespace {

constexpr __be16 PROTO_8021Q = eth_proto(ETH_P_8021Q);
constexpr __be16 PROTO_8021AD = eth_proto(ETH_P_8021AD);

const struct rhashtable_config vlan_table_config = {
    .key_length = sizeof(u16),
    .key_pos = __builtin_offsetof(vlan_entry, vid),
    .link_pos = __builtin_offsetof(vlan_entry, table_link),
    .auto_shrink = true,
};

bool admits_learning(u8 state) { return state == BR_STATE_LEARNING || state == BR_STATE_FORWARDING; }

struct vlan_member_set *group_of(const struct vlan_entry *v) {
  return br_vlan_is_master(v) ? v->br->vlan_group : v->port->vlan_group;
}
struct br_bridge *bridge_of(const struct vlan_entry *v) { return br_vlan_is_master(v) ? v->br : v->port->br; }
struct net_device *owner_dev(const struct vlan_entry *v) { return br_vlan_is_master(v) ? v->br->dev : v->port->dev; }
struct br_port *owner_port(const struct vlan_entry *v) { return br_vlan_is_master(v) ? nullptr : v->port; }

void entry_free_rcu(struct rcu_entry *head) {
  struct vlan_entry *v = container_of(head, struct vlan_entry, rcu);
  if (br_vlan_is_master(v) || (v->priv_flags & BR_VLFLAG_PER_PORT_STATS)) free_percpu(v->counters);
  kfree(v);
}

bool flags_apply(struct vlan_entry *v, u16 flags) {
  struct vlan_member_set *vg = group_of(v);
  u16 old_flags = v->flags;
  bool pvid_changed = false;
  if (flags & VLAN_INFO_PVID) {
    if (vg->pvid != v->vid) {
      WRITE_ONCE(vg->pvid_state, v->state);
      WRITE_ONCE(vg->pvid, v->vid);
      pvid_changed = true;
    }
  } else if (vg->pvid == v->vid) {
    WRITE_ONCE(vg->pvid, 0);
    pvid_changed = true;
  }
  u16 nf = (flags & VLAN_INFO_UNTAGGED) ? (u16)(v->flags | VLAN_INFO_UNTAGGED) : (u16)(v->flags & ~VLAN_INFO_UNTAGGED);
  WRITE_ONCE(v->flags, nf);
  return pvid_changed || old_flags != v->flags;
}

void list_insert_sorted(struct vlan_member_set *vg, struct vlan_entry *v) {
  struct list_head *pos = &vg->entries;
  struct vlan_entry *e;
  list_for_each_entry(e, &vg->entries, list) {
    if (e->vid > v->vid) break;
    pos = &e->list;
  }
  list_add(&v->list, pos);
}

void master_put(struct vlan_entry *m) {
  if (--m->refcount) return;
  struct vlan_member_set *vg = m->br->vlan_group;
  rhashtable_remove_fast(&vg->table, &m->table_link);
  list_del(&m->list);
  call_rcu(&m->rcu, entry_free_rcu);
}

int entry_install(struct vlan_entry *v, u16 flags) {
  struct br_bridge *br = bridge_of(v);
  struct br_port *p = owner_port(v);
  struct vlan_member_set *vg = group_of(v);
  int err;
  if (p) {
    err = vlan_vid_add(p->dev, br->vlan_proto, v->vid);
    if (err) return err;
    if (flags & VLAN_INFO_MASTER) {
      bool changed = false;
      err = vlan_bridge_add(br, v->vid, (u16)(flags | VLAN_INFO_BRENTRY), &changed);
      if (err) {
        vlan_vid_del(p->dev, br->vlan_proto, v->vid);
        return err;
      }
      // The port request made (or changed) the bridge's own entry.
      if (changed) vlan_notify(br, nullptr, v->vid, v->vid, RTM_NEWVLAN);
    }
    struct vlan_entry *m = vlan_find(br->vlan_group, v->vid);
    if (!m) {
      bool changed = false;
      if (vlan_bridge_add(br, v->vid, 0, &changed) || !(m = vlan_find(br->vlan_group, v->vid))) {
        vlan_vid_del(p->dev, br->vlan_proto, v->vid);
        return -ENOMEM;
      }
      m->refcount = 1;
    } else {
      m->refcount++;
    }
    v->master = m;
    if (br->options & BROPT_VLAN_STATS_PER_PORT) {
      v->counters = (struct vlan_counters *)__alloc_percpu_gfp(sizeof(struct vlan_counters), 4, GFP_KERNEL);
      if (!v->counters) {
        master_put(m);
        vlan_vid_del(p->dev, br->vlan_proto, v->vid);
        return -ENOMEM;
      }
      v->priv_flags |= BR_VLFLAG_PER_PORT_STATS;
    } else {
      v->counters = m->counters;
    }
  }
  bool usable = br_vlan_usable(v);
  if (usable) {
    err = br_fdb_add_local(br, p, owner_dev(v)->address, v->vid);
    if (err) {
      pr_err("%s: failed insert local address into bridge forwarding table\n", br->dev->name);
      goto undo_port;
    }
    vg->usable_count++;
  }
  v->state = BR_STATE_FORWARDING;
  err = rhashtable_lookup_insert_fast(&vg->table, &v->table_link);
  if (err) {
    if (usable) {
      br_fdb_remove_local_of(br, p, owner_dev(v)->address, v->vid);
      vg->usable_count--;
    }
    goto undo_port;
  }
  list_insert_sorted(vg, v);
  flags_apply(v, flags);
  if (p) vlan_bound_dev_update(p, v->vid);
  return 0;

undo_port:
  if (p) {
    if (v->priv_flags & BR_VLFLAG_PER_PORT_STATS) {
      free_percpu(v->counters);
      v->counters = nullptr;
      v->priv_flags &= (u16)~BR_VLFLAG_PER_PORT_STATS;
    }
    master_put(v->master);
    vlan_vid_del(p->dev, br->vlan_proto, v->vid);
  }
  return err;
}

void entry_remove(struct vlan_entry *v) {
  struct vlan_member_set *vg = group_of(v);
  struct br_bridge *br = bridge_of(v);
  if (vg->pvid == v->vid) WRITE_ONCE(vg->pvid, 0);
  struct br_port *p = owner_port(v);
  if (p) vlan_tunnel_unmap(vg, v);
  if (p) vlan_vid_del(p->dev, br->vlan_proto, v->vid);
  if (br_vlan_usable(v)) {
    WRITE_ONCE(v->flags, (u16)(v->flags & ~VLAN_INFO_BRENTRY));
    vg->usable_count--;
  }
  if (p) {
    struct vlan_entry *m = v->master;
    rhashtable_remove_fast(&vg->table, &v->table_link);
    list_del(&v->list);
    vlan_bound_dev_update(p, v->vid);
    call_rcu(&v->rcu, entry_free_rcu);
    master_put(m);
  } else {
    master_put(v);
  }
}

// An empty group, or the error of its allocation or of a table's set-up.
int group_create(struct vlan_member_set **out) {
  struct vlan_member_set *vg = (struct vlan_member_set *)kzalloc(sizeof(*vg), GFP_KERNEL);
  if (!vg) return -ENOMEM;
  int err = rhashtable_init(&vg->table, &vlan_table_config);
  if (err) {
    kfree(vg);
    return err;
  }
  err = vlan_tunnel_table_init(vg);
  if (err) {
    rhashtable_destroy(&vg->table);
    kfree(vg);
    return err;
  }
  INIT_LIST_HEAD(&vg->entries);
  *out = vg;
  return 0;
}

// Removes every entry of the group of br (p null) or of port p, one
// removal notice per run of consecutive ids, and frees the group.
void group_flush(struct br_bridge *br, struct br_port *p, struct vlan_member_set *vg,
                 struct vlan_member_set **owner) {
  BR_VLAN_ASSERT_RTNL();
  WRITE_ONCE(vg->pvid, 0);
  struct vlan_entry *v, *n;
  u16 first = 0, last = 0;
  list_for_each_entry_safe(v, n, &vg->entries, list) {
    u16 vid = v->vid;
    entry_remove(v);
    if (first && vid == last + 1) {
      last = vid;
      continue;
    }
    if (first) vlan_notify(br, p, first, last, RTM_DELVLAN);
    first = last = vid;
  }
  if (first) vlan_notify(br, p, first, last, RTM_DELVLAN);
  WRITE_ONCE(*owner, nullptr);
  synchronize_rcu();
  WARN_ON(!list_empty(&vg->entries));
  vlan_tunnel_table_fini(vg);
  rhashtable_destroy(&vg->table);
  kfree(vg);
}

// The provider bridge group address and the forward mask that go with the
// filtering switch and the protocol.
void group_addr_update(struct br_bridge *br) {
  bool provider = (br->options & BROPT_VLAN_ENABLED) && br->vlan_proto != PROTO_8021Q;
  if (!(br->options & BROPT_GROUP_ADDR_SET)) {
    spin_lock_bh(&br->lock);
    br->group_addr[5] = provider ? 0x08 : 0x00;
    spin_unlock_bh(&br->lock);
  }
  br->group_fwd_mask_required = provider ? (u16)(0xB801 & ~(1u << br->group_addr[5])) : 0;
}

} // namespace

void vlan_group_addr_update(struct br_bridge *br) { group_addr_update(br); }

namespace {

void count(struct vlan_entry *v, const struct skbuff *skb, bool rx) {
  if (!v->counters) return;
  if (rx) {
    this_cpu_ptr(v->counters)->rx_bytes += skb->len;
    this_cpu_ptr(v->counters)->rx_packets++;
  } else {
    this_cpu_ptr(v->counters)->tx_bytes += skb->len;
    this_cpu_ptr(v->counters)->tx_packets++;
  }
}

} // namespace

// ---- queries ----------------------------------------------------------------------------------------------

bool br_vlan_enabled(const struct net_device *dev) { return br_of(dev)->options & BROPT_VLAN_ENABLED; }

int br_vlan_get_proto(const struct net_device *dev, u16 *proto) {
  *proto = eth_proto_host(br_of(dev)->vlan_proto);
  return 0;
}

namespace {
struct vlan_member_set *group_of_dev(const struct net_device *dev) {
  if (dev->priv_flags & IFF_EBRIDGE) return br_of(dev)->vlan_group;
  struct br_port *p = br_port_of(dev);
  return p ? p->vlan_group : nullptr;
}
bool is_bridge_or_port(const struct net_device *dev) { return (dev->priv_flags & IFF_EBRIDGE) || br_port_of(dev); }
} // namespace

int br_vlan_get_pvid_rcu(const struct net_device *dev, u16 *pvid) {
  if (!is_bridge_or_port(dev)) return -EINVAL;
  struct vlan_member_set *vg = group_of_dev(dev);
  *pvid = vg ? READ_ONCE(vg->pvid) : 0;
  return 0;
}

int br_vlan_get_pvid(const struct net_device *dev, u16 *pvid) {
  BR_VLAN_ASSERT_RTNL();
  return br_vlan_get_pvid_rcu(dev, pvid);
}

int br_vlan_get_info(const struct net_device *dev, u16 vid, struct bridge_vlan_info *info) {
  BR_VLAN_ASSERT_RTNL();
  if (!is_bridge_or_port(dev)) return -EINVAL;
  struct vlan_member_set *vg = group_of_dev(dev);
  struct vlan_entry *v = vlan_find(vg, vid);
  if (!v) return -ENOENT;
  info->flags = v->flags;
  if (vg->pvid == vid) info->flags |= VLAN_INFO_PVID;
  info->vid = v->vid;
  return 0;
}

struct vlan_entry *vlan_find(struct vlan_member_set *vg, u16 vid) {
  if (!vg) return nullptr;
  return rhashtable_lookup_fast<struct vlan_entry>(&vg->table, &vid);
}

// The VLAN a forward path enters the bridge with: the last one the path
// pushed when it is of the bridge's protocol, else the bridge's PVID, to be
// tagged. Without filtering the path keeps whatever it carries.
void vlan_path_pvid(const struct br_bridge *br, const struct net_device_path_ctx *ctx,
                    struct net_device_path *path) {
  path->data[0] = BR_PATH_VLAN_KEEP;
  if (!(br->options & BROPT_VLAN_ENABLED)) return;
  unsigned long n = ctx->vlan[0];
  unsigned long last = n >= 1 && n <= 2 ? ctx->vlan[n] : 0;
  if (n >= 1 && n <= 2 && (__be16)(last >> 16) == br->vlan_proto) {
    path->data[1] = last & 0xffff;
  } else {
    path->data[0] = BR_PATH_VLAN_TAG;
    struct vlan_member_set *vg = rcu_dereference(br->vlan_group);
    path->data[1] = vg ? READ_ONCE(vg->pvid) : 0;
  }
  path->data[2] = br->vlan_proto;
}

// How the path leaves through the port: -EINVAL when the port is no member
// of its VLAN; an untagged member removes the tag (or does not add it).
int vlan_path_mode(const struct br_port *p, struct net_device_path *path) {
  if (!(p->br->options & BROPT_VLAN_ENABLED)) return 0;
  struct vlan_entry *v = vlan_find(rcu_dereference(p->vlan_group), (u16)path->data[1]);
  if (!v || !br_vlan_usable(v)) return -EINVAL;
  if (v->flags & VLAN_INFO_UNTAGGED)
    path->data[0] = path->data[0] == BR_PATH_VLAN_TAG ? BR_PATH_VLAN_KEEP : BR_PATH_VLAN_UNTAG;
  return 0;
}

void vlan_counters_read(const struct vlan_entry *v, struct vlan_counters *out) {
  memset(out, 0, sizeof(*out));
  if (!v->counters) return;
  unsigned long irq;
  local_irq_save(irq);
  *out = *v->counters;
  local_irq_restore(irq);
}

// ---- data path ----------------------------------------------------------------------------------------

bool vlan_ingress_allowed(const struct br_bridge *br, struct vlan_member_set *vg, struct skbuff **pskb, u16 *vid,
                          u8 *state) {
  struct skbuff *skb = *pskb;
  *vid = 0;
  if (!(br->options & BROPT_VLAN_ENABLED)) {
    br_cb(skb)->flags &= (u8)~BR_CB_VLAN_FILTERED;
    return true;
  }
  br_cb(skb)->flags |= BR_CB_VLAN_FILTERED;
  if (!skb->vlan_tag_present && skb->protocol == br->vlan_proto) {
    skb = skb_vlan_untag(skb);
    *pskb = skb;
    if (!skb) return false;
  }
  if (skb->vlan_tag_present) {
    *vid = skb->vlan_tag & VLAN_VID_MASK;
    if (skb->vlan_tpid != br->vlan_proto) {
      // A tag of the other protocol stays in the frame as an inner tag.
      skb_push(skb, ETH_HLEN);
      int err = skb_vlan_push(skb, br->vlan_proto, 0);
      if (err) {
        kfree_skb(skb);
        *pskb = nullptr;
        return false;
      }
      skb_pull(skb, ETH_HLEN);
      skb_reset_network_header(skb);
      skb->link_hdr_len = (u16)(skb->network_off - skb->mac_off);
      skb->vlan_tag_present = 0;
      *vid = 0;
    }
  }
  if (!*vid) {
    u16 pvid = vg ? READ_ONCE(vg->pvid) : 0;
    if (!pvid) goto drop;
    *vid = pvid;
    if (!skb->vlan_tag_present)
      __vlan_hwaccel_put_tag(skb, br->vlan_proto, pvid);
    else
      skb->vlan_tag |= pvid;
    // Without counters the PVID needs no lookup.
    if (!(br->options & BROPT_VLAN_STATS_ENABLED)) {
      if (*state != BR_STATE_FORWARDING) return true;
      *state = READ_ONCE(vg->pvid_state);
      if (!admits_learning(*state)) goto drop;
      return true;
    }
  }
  {
    struct vlan_entry *v = vlan_find(vg, *vid);
    if (!v || !br_vlan_usable(v)) goto drop;
    if (*state == BR_STATE_FORWARDING) {
      *state = READ_ONCE(v->state);
      if (!admits_learning(*state)) goto drop;
    }
    if (br->options & BROPT_VLAN_STATS_ENABLED) count(v, skb, true);
    return true;
  }
drop:
  kfree_skb(skb);
  *pskb = nullptr;
  return false;
}

bool vlan_egress_allowed(struct vlan_member_set *vg, const struct skbuff *skb) {
  if (!(br_cb((struct skbuff *)skb)->flags & BR_CB_VLAN_FILTERED)) return true;
  u16 vid = skb->vlan_tag_present ? (u16)(skb->vlan_tag & VLAN_VID_MASK) : 0;
  struct vlan_entry *v = vlan_find(vg, vid);
  return v && br_vlan_usable(v) && READ_ONCE(v->state) == BR_STATE_FORWARDING;
}

struct skbuff *vlan_egress_tagging(const struct br_bridge *br, const struct br_port *p, struct vlan_member_set *vg,
                                   struct skbuff *skb) {
  if (!(br_cb(skb)->flags & BR_CB_VLAN_FILTERED)) return skb;
  u16 vid = skb->vlan_tag_present ? (u16)(skb->vlan_tag & VLAN_VID_MASK) : 0;
  struct vlan_entry *v = vlan_find(vg, vid);
  if (!v || !br_vlan_usable(v)) {
    if ((br->dev->flags & IFF_PROMISC) && skb->dev == br->dev) return skb;
    kfree_skb(skb);
    return nullptr;
  }
  if (br->options & BROPT_VLAN_STATS_ENABLED) count(v, skb, false);
  if (READ_ONCE(v->flags) & VLAN_INFO_UNTAGGED) skb->vlan_tag_present = 0;
  if (p && (p->flags & BR_VLAN_TUNNEL) && vlan_tunnel_egress(skb, v)) {
    kfree_skb(skb);
    return nullptr;
  }
  return skb;
}

bool vlan_learn_allowed(const struct br_port *p, const struct skbuff *skb, u16 *vid) {
  const struct br_bridge *br = p->br;
  *vid = 0;
  if (!(br->options & BROPT_VLAN_ENABLED)) return true;
  struct vlan_member_set *vg = p->vlan_group;
  if (!vg || !vg->usable_count) return false;
  if (skb->vlan_tag_present && skb->vlan_tpid == br->vlan_proto) *vid = skb->vlan_tag & VLAN_VID_MASK;
  if (!*vid) {
    *vid = READ_ONCE(vg->pvid);
    return *vid && admits_learning(READ_ONCE(vg->pvid_state));
  }
  struct vlan_entry *v = vlan_find(vg, *vid);
  return v && admits_learning(READ_ONCE(v->state));
}

// ---- membership ---------------------------------------------------------------------------------------

int vlan_port_add(struct br_port *p, u16 vid, u16 flags, bool *changed) {
  BR_VLAN_ASSERT_RTNL();
  *changed = false;
  if (!vid || vid >= BR_VLAN_N_VID - 1) return -EINVAL;
  struct vlan_entry *v = vlan_find(p->vlan_group, vid);
  if (v) {
    *changed = flags_apply(v, flags);
    return 0;
  }
  v = (struct vlan_entry *)kzalloc(sizeof(*v), GFP_KERNEL);
  if (!v) return -ENOMEM;
  v->vid = vid;
  v->port = p;
  int err = entry_install(v, flags);
  if (err) {
    kfree(v);
    return err;
  }
  *changed = true;
  return 0;
}

int vlan_bridge_add(struct br_bridge *br, u16 vid, u16 flags, bool *changed) {
  BR_VLAN_ASSERT_RTNL();
  *changed = false;
  if (!vid || vid >= BR_VLAN_N_VID - 1) return -EINVAL;
  struct vlan_member_set *vg = br->vlan_group;
  struct vlan_entry *v = vlan_find(vg, vid);
  if (v) {
    if (!br_vlan_is_brentry(v)) {
      if (!(flags & VLAN_INFO_BRENTRY)) return -EINVAL;
      int err = br_fdb_add_local(br, nullptr, br->dev->address, vid);
      if (err) {
        pr_err("%s: failed to insert local address into bridge forwarding table\n", br->dev->name);
        return err;
      }
      v->refcount++;
      WRITE_ONCE(v->flags, (u16)(v->flags | VLAN_INFO_BRENTRY));
      vg->usable_count++;
      *changed = true;
    }
    if (flags_apply(v, flags)) *changed = true;
    return 0;
  }
  v = (struct vlan_entry *)kzalloc(sizeof(*v), GFP_KERNEL);
  if (!v) return -ENOMEM;
  v->counters = (struct vlan_counters *)__alloc_percpu_gfp(sizeof(struct vlan_counters), 4, GFP_KERNEL);
  if (!v->counters) {
    kfree(v);
    return -ENOMEM;
  }
  v->vid = vid;
  v->flags = (u16)((flags | VLAN_INFO_MASTER) & ~VLAN_INFO_PVID);
  v->br = br;
  v->refcount = (flags & VLAN_INFO_BRENTRY) ? 1 : 0;
  int err = entry_install(v, flags);
  if (err) {
    free_percpu(v->counters);
    kfree(v);
    return err;
  }
  *changed = true;
  return 0;
}

int vlan_port_delete(struct br_port *p, u16 vid) {
  BR_VLAN_ASSERT_RTNL();
  struct vlan_entry *v = vlan_find(p->vlan_group, vid);
  if (!v) return -ENOENT;
  br_fdb_remove_local_of(p->br, p, p->dev->address, vid);
  br_fdb_remove_by_port(p->br, p, vid, false);
  entry_remove(v);
  return 0;
}

int vlan_bridge_delete(struct br_bridge *br, u16 vid) {
  BR_VLAN_ASSERT_RTNL();
  struct vlan_entry *v = vlan_find(br->vlan_group, vid);
  if (!v || !br_vlan_is_brentry(v)) return -ENOENT;
  br_fdb_remove_local_of(br, nullptr, br->dev->address, vid);
  br_fdb_remove_by_port(br, nullptr, vid, false);
  vlan_tunnel_unmap(br->vlan_group, v);
  entry_remove(v);
  return 0;
}

void vlan_port_flush(struct br_port *p) {
  if (p->vlan_group) group_flush(p->br, p, p->vlan_group, &p->vlan_group);
}

void vlan_bridge_flush(struct br_bridge *br) {
  if (br->vlan_group) group_flush(br, nullptr, br->vlan_group, &br->vlan_group);
}

int vlan_bridge_init(struct br_bridge *br) {
  BR_VLAN_ASSERT_RTNL();
  struct vlan_member_set *vg = nullptr;
  int err = group_create(&vg);
  if (err) return err;
  br->vlan_proto = PROTO_8021Q;
  br->default_pvid = 1;
  rcu_assign_pointer(br->vlan_group, vg);
  return 0;
}

int vlan_port_init(struct br_port *p) {
  BR_VLAN_ASSERT_RTNL();
  struct vlan_member_set *vg = nullptr;
  int err = group_create(&vg);
  if (err) return err;
  rcu_assign_pointer(p->vlan_group, vg);
  if (p->br->default_pvid) {
    bool changed;
    err = vlan_port_add(p, p->br->default_pvid, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, &changed);
    if (err) {
      WRITE_ONCE(p->vlan_group, nullptr);
      synchronize_rcu();
      vlan_tunnel_table_fini(vg);
      rhashtable_destroy(&vg->table);
      kfree(vg);
      return err;
    }
    vlan_notify(p->br, p, p->br->default_pvid, p->br->default_pvid, RTM_NEWVLAN);
  }
  return 0;
}

// ---- switches -----------------------------------------------------------------------------------------

int vlan_set_filtering(struct br_bridge *br, unsigned long value) {
  BR_VLAN_ASSERT_RTNL();
  bool on = value != 0;
  if (on == !!(br->options & BROPT_VLAN_ENABLED)) return 0;
  if (on)
    br->options |= BROPT_VLAN_ENABLED;
  else
    br->options &= ~BROPT_VLAN_ENABLED;
  br_promisc_apply(br);
  group_addr_update(br);
  return 0;
}

int vlan_set_protocol(struct br_bridge *br, unsigned long value) {
  BR_VLAN_ASSERT_RTNL();
  if (value != ETH_P_8021Q && value != ETH_P_8021AD) return -EPROTONOSUPPORT;
  __be16 proto = eth_proto((u16)value), old = br->vlan_proto;
  if (proto == old) return 0;
  struct br_port *p;
  struct vlan_entry *v;
  list_for_each_entry(p, &br->ports, list) {
    list_for_each_entry(v, &p->vlan_group->entries, list) {
      int err = vlan_vid_add(p->dev, proto, v->vid);
      if (!err) continue;
      // Undo the new protocol's registrations, newest first.
      for (;;) {
        while (v->list.prev != &p->vlan_group->entries) {
          v = list_prev_entry(v, list);
          vlan_vid_del(p->dev, proto, v->vid);
        }
        if (p->list.prev == &br->ports) break;
        p = list_prev_entry(p, list);
        v = list_entry(&p->vlan_group->entries, struct vlan_entry, list);
      }
      return err;
    }
  }
  br->vlan_proto = proto;
  group_addr_update(br);
  list_for_each_entry(p, &br->ports, list) {
    list_for_each_entry(v, &p->vlan_group->entries, list) vlan_vid_del(p->dev, old, v->vid);
  }
  return 0;
}

int vlan_set_stats(struct br_bridge *br, unsigned long value) {
  BR_VLAN_ASSERT_RTNL();
  if (value > 1) return -EINVAL;
  if (value)
    br->options |= BROPT_VLAN_STATS_ENABLED;
  else
    br->options &= ~BROPT_VLAN_STATS_ENABLED;
  return 0;
}

int vlan_set_stats_per_port(struct br_bridge *br, unsigned long value) {
  BR_VLAN_ASSERT_RTNL();
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->vlan_group && p->vlan_group->usable_count) return -EBUSY;
  }
  if (value > 1) return -EINVAL;
  if (value)
    br->options |= BROPT_VLAN_STATS_PER_PORT;
  else
    br->options &= ~BROPT_VLAN_STATS_PER_PORT;
  return 0;
}

void br_recalculate_fwd_mask(struct br_bridge *br) { group_addr_update(br); }
