// The flow offload cache: per input port, the known unicast flows (by
// destination, source and VLAN) whose later frames are sent straight to
// the output port, past the hook points, VLAN processing and database
// lookups. A flow is recorded when a frame forwarded as known unicast
// leaves a port; it ends when either of its forwarding-database entries
// changes, when its port's cache is disabled, or when the clean-up makes
// room in a full table (oldest first).
//
// The table belongs to the port for the port's whole life; enabling and
// disabling only switch it on and empty it, which may happen in atomic
// context (port state changes run under the bridge lock).
#include "br_private.h"
#include "net/skb_vlan.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct kmem_cache *flow_cache;

// Guards every table insertion and removal, the ports' flow lists and
// counts and the entries' flow lists; always taken with bottom halves off.
DEFINE_SPINLOCK(flow_lock);

constexpr unsigned long USED_REFRESH = 100;  // ticks

const struct rhashtable_config flow_table_config = {
    .key_length = sizeof(struct br_flow_key),
    .key_pos = __builtin_offsetof(br_flow, key),
    .link_pos = __builtin_offsetof(br_flow, hash_node),
    .auto_shrink = true,
};

bool cache_wanted(const struct br_port *p) {
  return p->state == BR_STATE_FORWARDING && (READ_ONCE(p->flags) & BR_PORT_OFFLOAD);
}

u16 port_pvid(const struct br_port *p) {
  if (!(p->br->options & BROPT_VLAN_ENABLED)) return 0;
  struct vlan_member_set *vg = rcu_dereference(p->vlan_group);
  return vg ? READ_ONCE(vg->pvid) : 0;
}

void flow_key_of(const struct br_port *p, const struct skbuff *skb, struct br_flow_key *key) {
  memset(key, 0, sizeof(*key));
  const struct ethhdr *eth = br_eth_hdr(skb);
  memcpy(key->dest, eth->h_dest, ETH_ALEN);
  memcpy(key->src, eth->h_source, ETH_ALEN);
  if ((p->br->options & BROPT_VLAN_ENABLED) && skb->vlan_tag_present && skb->vlan_tpid == p->br->vlan_proto) {
    key->vlan_present = 1;
    key->vlan_id = (u16)(skb->vlan_tag & VLAN_VID_MASK);
  }
}

void flow_free_rcu(struct rcu_entry *head) { kmem_cache_free(flow_cache, container_of(head, struct br_flow, rcu)); }

// With the flow lock held.
void flow_free(struct br_flow *flow) {
  if (flow->dead) return;
  flow->dead = true;
  struct br_port *p = flow->port;
  rhashtable_remove_fast(&p->flow_table, &flow->hash_node);
  hlist_del_init(&flow->port_link);
  p->flow_count--;
  hlist_del_init(&flow->src_link);
  hlist_del_init(&flow->dst_link);
  call_rcu(&flow->rcu, flow_free_rcu);
}

bool over_limit(const struct br_port *p) {
  const struct br_bridge *br = p->br;
  return (u64)p->flow_count + br->offload_cache_reserved >= br->offload_cache_size;
}

// One run frees the least recently used flow while the table is within
// its head room of the limit, and runs again while that still holds.
void flow_gc(struct work_item *work) {
  struct br_port *p = container_of(work, struct br_port, flow_gc_work);
  spin_lock_bh(&flow_lock);
  if (!over_limit(p)) {
    spin_unlock_bh(&flow_lock);
    return;
  }
  struct br_flow *oldest = nullptr, *flow;
  hlist_for_each_entry(flow, &p->flow_list, port_link) {
    unsigned long used = READ_ONCE(flow->used);
    if (!used) continue;
    if (!oldest || time_before(used, oldest->used)) oldest = flow;
  }
  if (oldest) flow_free(oldest);
  bool again = p->flow_cache_enabled && over_limit(p) && p->flow_count;
  spin_unlock_bh(&flow_lock);
  if (again) queue_work(system_long_wq, &p->flow_gc_work);
}

// With the flow lock held.
void flush_port(struct br_port *p) {
  while (p->flow_list.first) flow_free(hlist_entry(p->flow_list.first, struct br_flow, port_link));
}

void queue_gc_if_full(struct br_bridge *br) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->flow_gc_ready && over_limit(p)) queue_work(system_long_wq, &p->flow_gc_work);
  }
}

} // namespace

int br_flow_cache_init(void) {
  flow_cache = kmem_cache_create("bridge_offload_cache", sizeof(struct br_flow), 0, SLAB_HWCACHE_ALIGN, nullptr);
  return flow_cache ? 0 : -ENOMEM;
}

void br_flow_cache_fini(void) {
  rcu_barrier();
  kmem_cache_destroy(flow_cache);
}

int br_flow_cache_port_init(struct br_port *p) {
  INIT_WORK(&p->flow_gc_work, flow_gc);
  int err = rhashtable_init(&p->flow_table, &flow_table_config);
  if (err) return err;
  p->flow_gc_ready = true;
  return 0;
}

void br_flow_cache_port_fini(struct br_port *p) {
  if (!p->flow_gc_ready) return;
  spin_lock_bh(&flow_lock);
  p->flow_cache_enabled = false;
  flush_port(p);
  spin_unlock_bh(&flow_lock);
  cancel_work_sync(&p->flow_gc_work);
  synchronize_rcu();
  rhashtable_destroy(&p->flow_table);
  p->flow_gc_ready = false;
}

void br_flow_cache_port_update(struct br_port *p) {
  if (!p->flow_gc_ready) return;
  bool want = cache_wanted(p);
  if (want == p->flow_cache_enabled) return;
  spin_lock_bh(&flow_lock);
  WRITE_ONCE(p->flow_cache_enabled, want);
  if (!want) flush_port(p);
  spin_unlock_bh(&flow_lock);
}

void br_flow_cache_entry_gone(struct br_fdb_entry *f) {
  if (!READ_ONCE(f->src_flows.first) && !READ_ONCE(f->dst_flows.first)) return;
  spin_lock_bh(&flow_lock);
  while (f->src_flows.first) flow_free(hlist_entry(f->src_flows.first, struct br_flow, src_link));
  while (f->dst_flows.first) flow_free(hlist_entry(f->dst_flows.first, struct br_flow, dst_link));
  spin_unlock_bh(&flow_lock);
}

int br_flow_cache_set_size(struct br_bridge *br, unsigned long value) {
  br->offload_cache_size = (u32)value;
  queue_gc_if_full(br);
  return 0;
}

int br_flow_cache_set_reserved(struct br_bridge *br, unsigned long value) {
  br->offload_cache_reserved = (u32)value;
  queue_gc_if_full(br);
  return 0;
}

// Receive side, data after the link header, under RCU.
bool br_flow_cache_input(struct br_port *p, struct skbuff *skb) {
  if (skb->len + ETH_HLEN < 16 || !READ_ONCE(p->flow_cache_enabled)) return false;
  struct br_bridge *br = p->br;
  if (is_multicast_ether_addr(br_eth_hdr(skb)->h_dest)) return false;
  struct br_flow_key key;
  flow_key_of(p, skb, &key);
  struct br_flow *flow = rhashtable_lookup<struct br_flow>(&p->flow_table, &key);
  if (!flow) {
    struct br_input_cb *cb = br_cb(skb);
    cb->flags |= BR_CB_OFFLOAD_CANDIDATE;
    if (key.vlan_present) cb->flags |= BR_CB_OFFLOAD_VLAN;
    cb->offload_vlan = key.vlan_id;
    cb->offload_ifindex = (u32)p->dev->ifindex;
    return false;
  }
  struct br_port *out = READ_ONCE(flow->dst_entry->dst);
  // The output port must still take offloaded frames: it forwards and
  // keeps its offload flag.
  if (READ_ONCE(flow->src_entry->dst) != p || !out || !READ_ONCE(out->flow_cache_enabled)) return false;

  skb_push(skb, ETH_HLEN);
  if (flow->out_tagged) {
    if (skb->vlan_tag_present && skb->vlan_tpid != br->vlan_proto) {
      if (skb_vlan_push(skb, br->vlan_proto, flow->out_tag)) {
        kfree_skb(skb);
        return true;
      }
    } else {
      __vlan_hwaccel_put_tag(skb, br->vlan_proto, flow->out_tag);
    }
  } else if (flow->key.vlan_present) {
    skb->vlan_tag_present = 0;
  }
  skb->dev = out->dev;
  if ((skb->paged_len && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) ||
      !is_skb_forwardable(out->dev, skb)) {
    kfree_skb(skb);
    return true;
  }
  unsigned long now = jiffies;
  if (time_after_eq(now, READ_ONCE(flow->used) + USED_REFRESH)) {
    WRITE_ONCE(flow->used, now);
    WRITE_ONCE(flow->src_entry->updated, now);
    WRITE_ONCE(flow->dst_entry->updated, now);
  }
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  dev_queue_xmit(skb);
  return true;
}

// Transmit side on a port, for frames the receive side marked.
void br_flow_cache_record(struct skbuff *skb) {
  struct br_input_cb *cb = br_cb(skb);
  if (!(cb->flags & BR_CB_OFFLOAD_CANDIDATE)) return;
  bool in_vlan = cb->flags & BR_CB_OFFLOAD_VLAN;
  rcu_read_lock();
  struct br_port *out = br_port_of(skb->dev);
  if (!out || !READ_ONCE(out->flow_cache_enabled)) goto done;
  {
    struct br_bridge *br = out->br;
    struct net_device *indev = dev_get_by_index_rcu(dev_net(skb->dev), (int)cb->offload_ifindex);
    struct br_port *in = indev ? br_port_of(indev) : nullptr;
    // The flow goes into the input port's table, so that table's fill is
    // what the limit bounds.
    if (!in || in->br != br || !READ_ONCE(in->flow_cache_enabled) ||
        READ_ONCE(in->flow_count) >= br->offload_cache_size)
      goto done;
    const struct ethhdr *eth = br_eth_hdr(skb);
    struct br_fdb_entry *src = br_fdb_lookup(br, eth->h_source, in_vlan ? cb->offload_vlan : port_pvid(in));
    if (!src || !READ_ONCE(src->dst)) goto done;
    u16 out_vid = skb->vlan_tag_present ? (u16)(skb->vlan_tag & VLAN_VID_MASK) : port_pvid(out);
    struct br_fdb_entry *dst = br_fdb_lookup(br, eth->h_dest, out_vid);
    if (!dst || !READ_ONCE(dst->dst)) goto done;

    struct br_flow *flow = (struct br_flow *)kmem_cache_zalloc(flow_cache, GFP_ATOMIC);
    if (!flow) goto done;
    flow_key_of(out, skb, &flow->key);
    flow->key.vlan_present = in_vlan ? 1 : 0;
    flow->key.vlan_id = in_vlan ? cb->offload_vlan : 0;
    flow->port = in;
    flow->out_tagged = skb->vlan_tag_present;
    flow->out_tag = skb->vlan_tag_present ? skb->vlan_tag : 0;
    flow->src_entry = src;
    flow->dst_entry = dst;
    flow->used = jiffies;

    bool queue_gc = false;
    spin_lock_bh(&flow_lock);
    // An entry still found in the database has not ended its flows yet (it
    // leaves the table before it does), so it cannot miss this one.
    bool entries_live = br_fdb_lookup(br, eth->h_source, src->key.vlan_id) == src &&
                        br_fdb_lookup(br, eth->h_dest, out_vid) == dst;
    if (entries_live && in->flow_cache_enabled && out->flow_cache_enabled &&
        in->flow_count < br->offload_cache_size &&
        rhashtable_lookup_insert_fast(&in->flow_table, &flow->hash_node) == 0) {
      hlist_add_head(&flow->port_link, &in->flow_list);
      in->flow_count++;
      hlist_add_head(&flow->src_link, &src->src_flows);
      hlist_add_head(&flow->dst_link, &dst->dst_flows);
      queue_gc = over_limit(in);
      flow = nullptr;
    }
    spin_unlock_bh(&flow_lock);
    if (flow) kmem_cache_free(flow_cache, flow);
    if (queue_gc) queue_work(system_long_wq, &in->flow_gc_work);
  }
done:
  rcu_read_unlock();
}
