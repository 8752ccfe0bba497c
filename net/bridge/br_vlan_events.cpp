// The bridge's default port VLAN and the VLAN side of device events: the
// change of the default with its rollback, the bridge's own default entry
// across registration, and the carrier of VLAN devices bound to the
// bridge's port memberships.
#include "br_private.h"
#include "nolvo/bitmap.h"
#include "nolvo/errno.h"
#include "nolvo/if_vlan.h"
#include "net/rtnetlink.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"

namespace {

// The group still has the default d: its PVID, usable and untagged.
bool still_has_default(struct vlan_member_set *vg, u16 d) {
  // A group whose PVID was moved, or whose default entry was made tagged, fails this test, so
  // changing or disabling the default leaves that group alone. A null group fails as well.
  if (!vg || vg->pvid != d) return false;
  struct vlan_entry *v = vlan_find(vg, d);
  return v && br_vlan_usable(v) && (v->flags & VLAN_INFO_UNTAGGED);
}

bool is_bound_vlan_dev(const struct net_device *dev) {
  return is_vlan_dev(dev) && (vlan_dev_priv(dev)->flags & VLAN_FLAG_BRIDGE_BINDING);
}

struct bound_search {
  u16 vid;
  struct net_device *found;
};

// Returning 1 ends the upper-device walk at the first match. A walk without a match leaves `found`
// null.
int match_bound(struct net_device *dev, void *priv) {
  struct bound_search *s = (struct bound_search *)priv;
  if (is_bound_vlan_dev(dev) && vlan_dev_vlan_id(dev) == s->vid) {
    s->found = dev;
    return 1;
  }
  return 0;
}

// The caller holds the RCU read lock for the walk and for as long as it uses the returned device.
struct net_device *bound_dev_of(struct br_bridge *br, u16 vid) {
  struct bound_search s = {vid, nullptr};
  netdev_walk_all_upper_dev_rcu(br->dev, match_bound, &s);
  return s.found;
}

// Shared by two walk callbacks: carrier_each needs only the bridge, find_other_bound needs only
// `except` and reports through `any`.
struct bound_walk {
  struct br_bridge *br;
  struct net_device *except;
  bool any;
};

int carrier_each(struct net_device *dev, void *priv) {
  struct bound_walk *w = (struct bound_walk *)priv;
  if (is_bound_vlan_dev(dev)) vlan_bound_dev_carrier(w->br, dev);
  return 0;
}

int find_other_bound(struct net_device *dev, void *priv) {
  struct bound_walk *w = (struct bound_walk *)priv;
  if (dev != w->except && is_bound_vlan_dev(dev)) {
    w->any = true;
    return 1;
  }
  return 0;
}

bool port_dev_usable(const struct net_device *dev) { return netif_running(dev) && netif_oper_up(dev); }

void delete_default_from_port(struct br_port *p, u16 vid) {
  // Zero means the entry was deleted, so listeners hear of a deletion only when one took place.
  if (!vlan_port_delete(p, vid)) vlan_notify(p->br, p, vid, vid, RTM_DELVLAN);
}

void delete_default_from_bridge(struct br_bridge *br, u16 vid) {
  if (!vlan_bridge_delete(br, vid)) vlan_notify(br, nullptr, vid, vid, RTM_DELVLAN);
}

int disable_default(struct br_bridge *br) {
  u16 d = br->default_pvid;
  if (still_has_default(br->vlan_group, d)) delete_default_from_bridge(br, d);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (still_has_default(p->vlan_group, d)) delete_default_from_port(p, d);
  }
  br->default_pvid = 0;
  return 0;
}

// Gives back O and takes N away on the bridge (bit 0) and the ports before
// `failed` whose bits are set, the ports in reverse list order.
void roll_back(struct br_bridge *br, struct br_port *failed, const unsigned long *changed, u16 o, u16 n) {
  bool dummy;
  // Starts one port before the failed one, whose own add did not succeed and left nothing to undo,
  // and stops when it is back at the list head.
  for (struct br_port *p = list_prev_entry(failed, list); &p->list != &br->ports; p = list_prev_entry(p, list)) {
    if (!test_bit(p->port_no, changed)) continue;
    if (o) {
      vlan_port_add(p, o, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, &dummy);
      vlan_notify(br, p, o, o, RTM_NEWVLAN);
    }
    vlan_port_delete(p, n);
    vlan_notify(br, p, n, n, RTM_DELVLAN);
  }
  if (test_bit(0, changed)) {
    if (o) {
      vlan_bridge_add(br, o, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED | VLAN_INFO_BRENTRY, &dummy);
      vlan_notify(br, nullptr, o, o, RTM_NEWVLAN);
    }
    vlan_bridge_delete(br, n);
    vlan_notify(br, nullptr, n, n, RTM_DELVLAN);
  }
}

// Example with old default 1 and new default 10: a port that still has 1 as untagged PVID and has
// no VLAN 10 gains 10 and loses 1, while a port whose PVID was moved to 20 is skipped. `changed`
// records who was switched, bit 0 for the bridge and bit port_no for a port, so that a failure
// undoes exactly those.
int change_default(struct br_bridge *br, u16 n) {
  u16 o = br->default_pvid;
  unsigned long *changed = bitmap_zalloc(BR_MAX_PORTS, GFP_KERNEL);
  if (!changed) return -ENOMEM;
  bool dummy;
  int err = 0;
  struct vlan_entry *v = vlan_find(br->vlan_group, n);
  if ((!o || still_has_default(br->vlan_group, o)) && !(v && br_vlan_usable(v))) {
    // The new VLAN is added before the old one is deleted, so an error here leaves the bridge as
    // it was and needs no rollback.
    err = vlan_bridge_add(br, n, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED | VLAN_INFO_BRENTRY, &dummy);
    if (err) goto out;
    if (o) delete_default_from_bridge(br, o);
    vlan_notify(br, nullptr, n, n, RTM_NEWVLAN);
    __set_bit(0, changed);
  }
  {
    struct br_port *p;
    list_for_each_entry(p, &br->ports, list) {
      // With no old default (o is 0) the first test does not apply, and each port that lacks the
      // new VLAN receives it. A port that already has the VLAN keeps its own flags for it.
      if ((o && !still_has_default(p->vlan_group, o)) || vlan_find(p->vlan_group, n)) continue;
      err = vlan_port_add(p, n, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, &dummy);
      if (err) {
        roll_back(br, p, changed, o, n);
        goto out;
      }
      if (o) delete_default_from_port(p, o);
      vlan_notify(br, p, n, n, RTM_NEWVLAN);
      __set_bit(p->port_no, changed);
    }
  }
  // Reached only after the bridge and the ports are done. On the error paths the stored default
  // stays at the old value, which matches the state roll_back restores.
  br->default_pvid = n;
out:
  bitmap_free(changed);
  return err;
}

} // namespace

// Runs under RTNL. Zero turns the default off, 1 to 4094 select a VLAN, and larger values are
// refused before the cast to u16 could truncate them.
int vlan_set_default_pvid(struct br_bridge *br, unsigned long value) {
  ASSERT_RTNL();
  if (value >= 4095) return -EINVAL;
  // Tested before the filtering check, so writing the current value succeeds even while filtering
  // is enabled.
  if (value == br->default_pvid) return 0;
  if (br->options & BROPT_VLAN_ENABLED) {
    static bool told;
    if (!told) {
      told = true;
      printk(KERN_INFO "Please disable vlan filtering to change default_pvid\n");
    }
    return -EPERM;
  }
  if (!value) return disable_default(br);
  return change_default(br, (u16)value);
}

// The VLAN device gets carrier only if the bridge has carrier and at least one port is both a
// member of the VLAN and usable. The first such port settles it.
void vlan_bound_dev_carrier(struct br_bridge *br, struct net_device *vdev) {
  if (!netif_carrier_ok(br->dev)) {
    netif_carrier_off(vdev);
    return;
  }
  u16 vid = vlan_dev_vlan_id(vdev);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->vlan_group && vlan_find(p->vlan_group, vid) && port_dev_usable(p->dev)) {
      netif_carrier_on(vdev);
      return;
    }
  }
  netif_carrier_off(vdev);
}

void vlan_bound_dev_update(struct br_port *p, u16 vid) {
  struct br_bridge *br = p->br;
  if (!(br->options & BROPT_VLAN_BRIDGE_BINDING)) return;
  // The lock spans both the lookup and the carrier update, because the device found is used after
  // the walk ends.
  rcu_read_lock();
  struct net_device *vdev = bound_dev_of(br, vid);
  if (vdev) vlan_bound_dev_carrier(br, vdev);
  rcu_read_unlock();
}

int vlan_bridge_event(struct net_device *dev, unsigned long event, void *ptr) {
  struct br_bridge *br = br_of(dev);
  bool changed = false;
  int err;
  switch (event) {
  case NETDEV_REGISTER:
    if (!br->default_pvid) return 0;
    err = vlan_bridge_add(br, br->default_pvid, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED | VLAN_INFO_BRENTRY, &changed);
    // `changed` stays false if the add altered nothing, and then no notice goes out. An add error
    // is returned to the notifier's caller.
    if (!err && changed) vlan_notify(br, nullptr, br->default_pvid, br->default_pvid, RTM_NEWVLAN);
    return err;
  case NETDEV_UNREGISTER:
    if (br->default_pvid) delete_default_from_bridge(br, br->default_pvid);
    return 0;
  case NETDEV_CHANGEUPPER: {
    const struct netdev_notifier_changeupper_info *info = (const struct netdev_notifier_changeupper_info *)ptr;
    if (!info || !is_bound_vlan_dev(info->upper_dev)) return 0;
    if (info->linking) {
      vlan_bound_dev_carrier(br, info->upper_dev);
      br->options |= BROPT_VLAN_BRIDGE_BINDING;
      return 0;
    }
    // One bound device leaving does not clear the option if another remains. The leaving device is
    // excluded in case the walk still reaches it.
    struct bound_walk w = {br, info->upper_dev, false};
    rcu_read_lock();
    netdev_walk_all_upper_dev_rcu(dev, find_other_bound, &w);
    rcu_read_unlock();
    if (w.any) br->options |= BROPT_VLAN_BRIDGE_BINDING;
    else br->options &= ~BROPT_VLAN_BRIDGE_BINDING;
    return 0;
  }
  case NETDEV_UP:
  case NETDEV_CHANGE: {
    if (!(br->options & BROPT_VLAN_BRIDGE_BINDING)) return 0;
    struct bound_walk w = {br, nullptr, false};
    rcu_read_lock();
    netdev_walk_all_upper_dev_rcu(dev, carrier_each, &w);
    rcu_read_unlock();
    return 0;
  }
  default:
    return 0;
  }
}

void vlan_port_event(struct br_port *p, unsigned long event) {
  struct br_bridge *br = p->br;
  if (!(br->options & BROPT_VLAN_BRIDGE_BINDING)) return;
  if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_CHANGE) return;
  if (!p->vlan_group) return;
  rcu_read_lock();
  struct vlan_entry *v;
  list_for_each_entry(v, &p->vlan_group->entries, list) {
    struct net_device *vdev = bound_dev_of(br, v->vid);
    if (!vdev) continue;
    // This port is a member of the VLAN, so if it is usable only the bridge's carrier is left to
    // check. If it is not, another member may still hold the carrier up: with VLAN 10 on two ports
    // and one going down, the full check finds the other and keeps carrier on.
    if (port_dev_usable(p->dev)) {
      if (netif_carrier_ok(br->dev)) netif_carrier_on(vdev);
    } else {
      vlan_bound_dev_carrier(br, vdev);
    }
  }
  rcu_read_unlock();
}

