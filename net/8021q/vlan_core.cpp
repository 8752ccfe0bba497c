// The VLAN core: per real device the reference-counted VLAN ids (kept in
// the hardware filter when the device has one) and the table of VLAN
// devices by protocol and id; the receive step for tagged buffers; the
// lookups other layers use; receive coalescing of frames that keep their tag.
#include "nolvo/percpu.h"
#include "nolvo/if_vlan.h"
#include "net/etherdevice.h"
#include "net/gro.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// The lock checks here name the VLAN core as its warnings expect.
#define VLAN_ASSERT_RTNL() ASSERT_RTNL_AT("net/8021q/vlan_core", __LINE__)

// Keeps the set of VLAN ids held on a real device and steers tagged buffers to the VLAN device for
// their id. vlan_vid_add creates the VLAN info with the first id and vlan_vid_del releases it with
// the last; both run under the RTNL lock, while the receive path and __vlan_find_dev_deep_rcu read
// the info under RCU, so it is freed after a grace period. An id can be held without a VLAN
// device, which is why the id list and the device table are separate. The offload handlers at the
// end do not use this state.
int vlan_proto_idx(__be16 proto) {
  if (proto == eth_proto(ETH_P_8021Q)) return VLAN_PROTO_8021Q;
  if (proto == eth_proto(ETH_P_8021AD)) return VLAN_PROTO_8021AD;
  WARN(1, "invalid VLAN protocol: 0x%04x\n", eth_proto_host(proto));
  return -1;
}

// Null means an unknown protocol, an id of VLAN_N_VID or more, or a part not yet allocated; a slot
// that exists may still hold null. If parts have 512 entries, id 1000 lies in part 1 at index 488.
struct net_device **vlan_group_slot(struct vlan_group *grp, __be16 proto, u16 vid) {
  int pidx = vlan_proto_idx(proto);
  if (pidx < 0 || vid >= VLAN_N_VID) return nullptr;
  struct net_device **part = grp->parts[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
  return part ? &part[vid % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

struct net_device *vlan_group_get_device(struct vlan_group *grp, __be16 proto, u16 vid) {
  struct net_device **slot = vlan_group_slot(grp, proto, vid);
  return slot ? *slot : nullptr;
}

namespace {

bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto) {
  if (proto == eth_proto(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) return true;
  if (proto == eth_proto(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER)) return true;
  return false;
}

// A device without the filter for this protocol, or without the operation, counts as success,
// since it has nothing to program. A filtering device that is not present gives -ENODEV.
int vlan_filter_op(struct net_device *dev, __be16 proto, u16 vid, bool add) {
  if (!vlan_hw_filter_capable(dev, proto)) return 0;
  if (!netif_device_present(dev)) return -ENODEV;
  const struct netdev_driver_ops *ops = dev->driver_ops;
  auto op = add ? ops->ndo_vlan_rx_add_vid : ops->ndo_vlan_rx_kill_vid;
  return op ? op(dev, proto, vid) : 0;
}

void vlan_kill_rx_filter(struct net_device *dev, __be16 proto, u16 vid) {
  int err = vlan_filter_op(dev, proto, vid, false);
  if (err && dev->reg_state != NETREG_UNREGISTERING)
    netdev_warn(dev, "failed to kill vid %04x/%d\n", proto, vid);
}

struct vlan_vid_entry *vlan_vid_find(struct vlan_real_state *vi, __be16 proto, u16 vid) {
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) {
    if (e->proto == proto && e->vid == vid) return e;
  }
  return nullptr;
}

// The table owns its parts, so they are freed here; the VLAN devices they pointed to are not.
void vlan_info_free_rcu(struct rcu_entry *rcu) {
  struct vlan_real_state *vi = container_of(rcu, struct vlan_real_state, rcu);
  for (auto &row : vi->grp.parts)
    for (auto *part : row) kfree(part);
  kfree(vi);
}

} // namespace

// The first reference on an id programs the hardware filter; later ones just raise the count.
// After two adds of id 10, the first vlan_vid_del leaves the filter alone and the second removes
// it. On failure, neither the entry nor VLAN info made by this call is kept.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(dev);
  bool made = false;
  if (!vi) {
    vi = (struct vlan_real_state *)kzalloc(sizeof(*vi), GFP_KERNEL);
    if (!vi) return -ENOMEM;
    vi->real_dev = dev;
    INIT_LIST_HEAD(&vi->vid_list);
    INIT_LIST_HEAD(&vi->grp.list);
    made = true;
  }
  if (struct vlan_vid_entry *e = vlan_vid_find(vi, proto, vid)) {
    e->refcount++;
    return 0;
  }
  auto *e = (struct vlan_vid_entry *)kzalloc(sizeof(struct vlan_vid_entry), GFP_KERNEL);
  if (!e) {
    if (made) kfree(vi);
    return -ENOMEM;
  }
  e->proto = proto;
  e->vid = vid;
  int err = vlan_filter_op(dev, proto, vid, true);
  if (err) {
    kfree(e);
    if (made) kfree(vi);
    return err;
  }
  list_add(&e->list, &vi->vid_list);
  vi->nr_vids++;
  e->refcount = 1;
  // Published last, when the info already holds its first entry, so an RCU reader does not see it
  // half built.
  if (made) rcu_assign_pointer(dev->vlan_info, vi);
  return 0;
}

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(dev);
  if (!vi) return;
  struct vlan_vid_entry *e = vlan_vid_find(vi, proto, vid);
  if (!e) return;
  if (--e->refcount > 0) return;
  vlan_kill_rx_filter(dev, proto, vid);
  list_del(&e->list);
  kfree(e);
  if (--vi->nr_vids == 0) {
    // The pointer is cleared before call_rcu so that new readers miss the info, while those
    // already using it finish before vlan_info_free_rcu runs.
    RCU_INIT_POINTER(dev->vlan_info, nullptr);
    call_rcu(&vi->rcu, vlan_info_free_rcu);
  }
}

int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(by_dev);
  if (!vi) return 0;
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) {
    int err = vlan_vid_add(dev, e->proto, e->vid);
    if (err) {
      // Walking back from the failed entry undoes just the adds that succeeded. If the list reads
      // 30, 20, 10 and 10 fails, then 20 and 30 are given back.
      for (struct list_head *p = e->list.prev; p != &vi->vid_list; p = p->prev) {
        struct vlan_vid_entry *done = container_of(p, struct vlan_vid_entry, list);
        vlan_vid_del(dev, done->proto, done->vid);
      }
      return err;
    }
  }
  return 0;
}

void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(by_dev);
  if (!vi) return;
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) vlan_vid_del(dev, e->proto, e->vid);
}

// The reference counts stay as they are, since the ids are held already and just the hardware has
// to learn them.
int vlan_filter_push_vids(struct vlan_real_state *vi, __be16 proto) {
  VLAN_ASSERT_RTNL();
  struct net_device *dev = vi->real_dev;
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) {
    if (e->proto != proto) continue;
    int err = vlan_filter_op(dev, proto, e->vid, true);
    if (err) {
      for (struct list_head *p = e->list.prev; p != &vi->vid_list; p = p->prev) {
        struct vlan_vid_entry *done = container_of(p, struct vlan_vid_entry, list);
        if (done->proto == proto) vlan_kill_rx_filter(dev, proto, done->vid);
      }
      return err;
    }
  }
  return 0;
}

void vlan_filter_drop_vids(struct vlan_real_state *vi, __be16 proto) {
  VLAN_ASSERT_RTNL();
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) {
    if (e->proto == proto) vlan_kill_rx_filter(vi->real_dev, proto, e->vid);
  }
}

bool vlan_uses_dev(const struct net_device *dev) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(dev);
  return vi && vi->grp.nr_vlan_devs;
}

// The device handed to action is null for an id held without a VLAN device. A nonzero result stops
// the walk and is returned. action must not remove ids, as the loop steps on from the current
// entry.
int vlan_for_each(struct net_device *dev, int (*action)(struct net_device *dev, int vid, void *arg), void *arg) {
  VLAN_ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(dev);
  if (!vi) return 0;
  struct vlan_vid_entry *e;
  list_for_each_entry(e, &vi->vid_list, list) {
    struct net_device *vdev = vlan_group_get_device(&vi->grp, e->proto, e->vid);
    if (int err = action(vdev, e->vid, arg)) return err;
  }
  return 0;
}

// A device without VLAN info hands the search to its master, so a port finds the VLANs set up on
// the device above it. Once a device has VLAN info the search ends there, even if the id is not
// found.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 proto, u16 vid) {
  for (unsigned int depth = 0; dev && depth <= MAX_NEST_DEV; depth++) {
    struct vlan_real_state *vi = (struct vlan_real_state *)rcu_dereference(dev->vlan_info);
    if (vi) return vlan_group_get_device(&vi->grp, proto, vid);
    dev = netdev_master_upper_dev_get_rcu(dev);
  }
  return nullptr;
}

struct net_device *vlan_dev_real_dev(const struct net_device *dev) {
  VLAN_ASSERT_RTNL();
  struct net_device *ret = vlan_dev_priv(dev)->real_dev;
  while (is_vlan_dev(ret)) ret = vlan_dev_priv(ret)->real_dev;
  return ret;
}
u16 vlan_dev_vlan_id(const struct net_device *dev) {
  VLAN_ASSERT_RTNL();
  return vlan_dev_priv(dev)->vlan_id;
}
__be16 vlan_dev_vlan_proto(const struct net_device *dev) {
  VLAN_ASSERT_RTNL();
  return vlan_dev_priv(dev)->vlan_proto;
}

namespace {

// Puts the out-of-band tag back after the two addresses; `data` stays at
// the network header.  False when there was no room (the buffer freed).
bool vlan_reinsert_tag(struct skbuff *skb) {
  unsigned int mac_len = skb->link_hdr_len;
  // The room is counted from the data start: the tag goes in front of the link-layer header.
  unsigned int before_data = (unsigned int)(skb->data - skb_mac_header(skb));
  if (mac_len < ETH_HLEN || skb_cow_head(skb, VLAN_HLEN + before_data) < 0) {
    kfree_skb(skb);
    return false;
  }
  // Read again after skb_cow_head, which may have moved the buffer.
  u8 *mac = skb_mac_header(skb);
  // Just the 12 address bytes move, 4 bytes towards the front. The tag then fills bytes 12 to 15
  // and the old type lies at 16, so a 14-byte header becomes 18.
  memmove(mac - VLAN_HLEN, mac, 2 * ETH_ALEN);
  mac -= VLAN_HLEN;
  __be16 tpid = skb->vlan_tpid;
  __be16 tci = eth_proto(skb->vlan_tag);
  memcpy(mac + 2 * ETH_ALEN, &tpid, 2);
  memcpy(mac + 2 * ETH_ALEN + 2, &tci, 2);
  skb->mac_off = (u16)(skb->mac_off - VLAN_HLEN);
  skb->link_hdr_len = (u16)(mac_len + VLAN_HLEN);
  return true;
}

} // namespace

// False with *skbp still set means that no VLAN device was found and the caller keeps the frame,
// tag included. False with *skbp null means that the buffer is gone. True means that it now
// belongs to the VLAN device.
bool vlan_receive_tagged(struct skbuff **skbp) {
  struct skbuff *skb = *skbp;
  u16 vlan_tci = skb->vlan_tag;
  u16 vid = vlan_tci & VLAN_VID_MASK;
  struct vlan_real_state *vi = (struct vlan_real_state *)rcu_dereference(skb->dev->vlan_info);
  if (!vi) return false;
  struct net_device *vlan_dev = vlan_group_get_device(&vi->grp, skb->vlan_tpid, vid);
  if (!vlan_dev) return false;

  // The buffer is changed below, so a shared one is cloned first. If that fails, *skbp becomes
  // null and the frame is lost.
  if (skb_shared(skb)) {
    struct skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    *skbp = skb = nskb;
    if (!skb) return false;
  }
  if (!(vlan_dev->flags & IFF_UP)) {
    kfree_skb(skb);
    *skbp = nullptr;
    return false;
  }
  skb->dev = vlan_dev;
  // The real device judged the frame by its own address. A VLAN with a different address has to
  // claim its frames here, or they would still count as another host's.
  if (skb->pkttype == PACKET_OTHERHOST && skb_mac_header_was_set(skb) &&
      !memcmp(skb_mac_header(skb), vlan_dev->address, ETH_ALEN))
    skb->pkttype = PACKET_HOST;

  struct vlan_dev_state *vlan = vlan_dev_priv(vlan_dev);
  if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) && !(vlan_dev->priv_flags & (IFF_MACVLAN_PORT | IFF_BRIDGE_PORT))) {
    if (!vlan_reinsert_tag(skb)) {
      *skbp = nullptr;
      return false;
    }
  }
  // The top 3 bits of the tag pick the entry: tag 0x600a has priority 3 and id 10.
  skb->priority = vlan->ingress_priority_map[(vlan_tci >> VLAN_PRIO_SHIFT) & 7];
  skb->vlan_tag_present = 0;
  skb->vlan_tag = 0;
  skb->vlan_tpid = 0;

  struct vlan_pcpu_counters *st = this_cpu_ptr(vlan->vlan_pcpu_stats);
  st->rx_packets++;
  st->rx_bytes += skb->len;
  if (skb->pkttype == PACKET_MULTICAST) st->rx_multicast++;
  return true;
}

// ---- receive offload -------------------------------------------------------------------------------------

namespace {

// A packet whose 4-byte VLAN header is still in the data: packets of
// another tag or inner type are another flow, and the inner protocol's
// handler goes on past the header.
struct skbuff *vlan_offload_gro_receive(struct list_head *head, struct skbuff *skb) {
  return gro_receive_link_header(head, skb, VLAN_HLEN, 2);
}

// Bytes 0 and 1 at nhoff are the tag and bytes 2 and 3 the inner type. The inner handler gets
// nhoff moved on by 4.
int vlan_offload_gro_complete(struct skbuff *skb, int nhoff) {
  __be16 type;
  memcpy(&type, skb->data + nhoff + 2, 2);
  return gro_complete_by_type(type, skb, nhoff + (int)VLAN_HLEN, -ENOENT);
}

struct packet_offload vlan_packet_offloads[] = {
    {eth_proto(ETH_P_8021Q), 10, nullptr, vlan_offload_gro_receive, vlan_offload_gro_complete, {}},
    {eth_proto(ETH_P_8021AD), 10, nullptr, vlan_offload_gro_receive, vlan_offload_gro_complete, {}},
};

int __init vlan_offload_init(void) {
  for (struct packet_offload &po : vlan_packet_offloads) dev_add_offload(&po);
  return 0;
}

} // namespace

fs_initcall(vlan_offload_init);
