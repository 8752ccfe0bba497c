// Bridge ports: attaching and detaching devices, the promiscuity rule, MTU,
// segmentation limits and head room, the bridge address derived from the
// ports, path costs, and the reactions to the ports' device events.
#include "nolvo/percpu.h"
#include "br_private.h"
#include "net/ethtool.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/rculist.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// A device counts as a port only when the flag is set and the bridge's own receive handler is
// installed, because rx_handler_data belongs to whichever handler registered it. br_port_attach
// registers the handler before it sets the flag, and on removal the flag goes first, so this
// lookup fails in the moments between. The caller needs the RCU read lock or the routing-netlink
// lock for as long as it uses the result.
struct br_port *br_port_of(const struct net_device *dev) {
  if (!(dev->priv_flags & IFF_BRIDGE_PORT) || READ_ONCE(dev->rx_handler) != br_rx_handler_of()) return nullptr;
  return (struct br_port *)rcu_dereference(dev->rx_handler_data);
}

bool br_port_flag_is_set(const struct net_device *dev, unsigned long flag) {
  struct br_port *p = br_port_of(dev);
  return p && (p->flags & flag);
}
EXPORT_SYMBOL(br_port_flag_is_set);

namespace {

// A port's cost from its name, for speeds without a cost of their own.
u32 cost_from_name(const struct net_device *dev) {
  // Only the prefix is compared, so a device named "lec0" costs 7 and "plip1" costs 2500. Names
  // that match neither prefix cost 100.
  if (!strncmp(dev->name, "lec", 3)) return 7;
  if (!strncmp(dev->name, "plip", 4)) return 2500;
  return 100;
}

// BR_PROMISC records that the bridge holds one promiscuity count on the device. The early return
// keeps repeated calls from taking a second count that nothing would give back.
void port_promisc_set(struct br_port *p) {
  if (p->flags & BR_PROMISC) return;
  // Promiscuity comes before the address removal: if the device refuses it, the flag stays clear
  // and the addresses already in its unicast filter keep working.
  if (dev_set_promiscuity(p->dev, 1)) return;
  br_fdb_unsync_uc(p->br, p);
  p->flags |= BR_PROMISC;
}

// The reverse order of port_promisc_set. The static addresses must be in the device's unicast
// filter before promiscuity ends, or frames for them would be lost. A device without such a
// filter, or one where the sync fails, therefore stays promiscuous.
void port_promisc_clear(struct br_port *p) {
  if (!(p->flags & BR_PROMISC) || !(p->dev->priv_flags & IFF_UNICAST_FLT)) return;
  if (br_fdb_sync_uc(p->br, p)) return;
  dev_set_promiscuity(p->dev, -1);
  p->flags &= ~BR_PROMISC;
}

// Counts the ports that have at least one BR_AUTO_MASK bit and returns true only if the total
// moved, which tells callers to run br_promisc_apply again. The port list and the flags must be up
// to date before the call.
bool auto_port_recount(struct br_bridge *br) {
  u32 count = 0;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->flags & BR_AUTO_MASK) count++;
  if (count == br->auto_port_count) return false;
  br->auto_port_count = count;
  return true;
}

// Builds a bitmap of the numbers in use and returns the lowest clear bit, so numbers of removed
// ports are given out again. With ports 1, 2 and 4 the first word is binary 10111, its lowest
// clear bit is 3, and the new port becomes 3.
int lowest_free_port_no(struct br_bridge *br) {
  // The division must leave no remainder: otherwise the array would have no word for the highest
  // port numbers.
  static_assert(BR_MAX_PORTS % 32 == 0);
  u32 used[BR_MAX_PORTS / 32] = {};
  used[0] = 1;  // 0 is never a port number
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) used[p->port_no / 32] |= 1u << (p->port_no % 32);
  for (unsigned int w = 0; w < BR_MAX_PORTS / 32; w++)
    if (used[w] != ~0u) return (int)(w * 32 + (unsigned int)__builtin_ctz(~used[w]));
  return -54 /* no port number left */;
}

// A port's own need of head room; a placeholder value set from outside is no need.
unsigned int port_headroom(const struct net_device *dev) { return netdev_get_fwd_headroom(dev); }

// The bridge device and every port get the head room `room`.
void headroom_set(struct br_bridge *br, unsigned int room) {
  struct br_port *p;
  // netdev_set_rx_headroom passes the value on to the port's driver, so that received buffers have
  // room for the headers another port may need to add on forwarding.
  list_for_each_entry(p, &br->ports, list) netdev_set_rx_headroom(p->dev, (int)room);
  br->dev->needed_headroom = (u16)room;
}

// A new port that needs more raises the bridge and every port; any other
// is given the bridge's value.
void headroom_on_join(struct br_bridge *br, struct br_port *joining) {
  unsigned int room = port_headroom(joining->dev);
  if (room > br->dev->needed_headroom)
    headroom_set(br, room);
  else
    netdev_set_rx_headroom(joining->dev, br->dev->needed_headroom);
}

// Called with the port already off `ports`.
void headroom_on_leave(struct br_bridge *br, struct br_port *leaving) {
  // Only a port whose need equals the bridge's value can have been the one that set it, so any
  // other departure skips the walk. If ports needing 16, 32 and 64 are joined and the last leaves,
  // the value falls to 32. With no port left it falls to 0.
  if (port_headroom(leaving->dev) == br->dev->needed_headroom) {
    unsigned int room = 0;
    struct br_port *p;
    list_for_each_entry(p, &br->ports, list) if (port_headroom(p->dev) > room) room = port_headroom(p->dev);
    headroom_set(br, room);
  }
  netdev_reset_rx_headroom(leaving->dev);
}

// Runs after the grace period started by br_port_remove. The device reference taken at attach is
// dropped only here, because an RCU reader that still holds the port may also follow p->dev.
void port_free_rcu(struct rcu_entry *head) {
  struct br_port *p = container_of(head, struct br_port, rcu);
  dev_put(p->dev);
  kfree(p);
}

// Callers drop br->lock first, since notifier callbacks may sleep.
void bridge_addr_changed(struct br_bridge *br) { call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev); }

} // namespace

// Chooses promiscuity for each port from auto_port_count, which must be current. The port helpers
// do nothing when a port is already in the wanted mode, so this can be repeated freely.
void br_promisc_apply(struct br_bridge *br) {
  // A bridge that is itself promiscuous, or that does not filter VLANs, needs all its ports
  // promiscuous whatever the count.
  bool all = (br->dev->flags & IFF_PROMISC) || !(br->options & BROPT_VLAN_ENABLED);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (all) {
      // With no auto port, all ports can rely on their address filters. With exactly one, that
      // port can too, because what lies behind the others is known from static entries, while the
      // others must accept frames for unknown addresses behind it. If only A of A, B and C is an
      // auto port, A is cleared and B and C are set. From two auto ports on, all are set.
      port_promisc_set(p);
    } else if (br->auto_port_count == 0 || (br->auto_port_count == 1 && (p->flags & BR_AUTO_MASK))) {
      port_promisc_clear(p);
    } else {
      port_promisc_set(p);
    }
  }
}

// Call this after p->flags holds the new value: the recount reads the flags themselves, and
// `changed` only selects which reactions run.
void br_port_flags_changed(struct br_port *p, u32 changed) {
  if ((changed & BR_AUTO_MASK) && auto_port_recount(p->br)) br_promisc_apply(p->br);
  if (changed & BR_PORT_OFFLOAD) br_flow_cache_port_update(p);
  if (changed & BR_NEIGH_SUPPRESS) br_neigh_suppress_update(p->br);
}

// The default path cost: from the port's link speed, else from its name.
// The caller holds the routing-netlink lock.
u32 br_port_cost(struct br_port *p) {
  struct link_settings_record ls;
  if (!__ethtool_get_link_ksettings(p->dev, &ls)) {
    // The speed is in Mb/s. A speed not listed, such as 2500, leaves the switch and is costed by
    // name, as is a device that reports no link settings.
    switch (ls.base.speed) {
    case 10: return 100;
    case 100: return 19;
    case 1000: return 4;
    case 10000: return 2;
    default: break;
    }
  }
  return cost_from_name(p->dev);
}

// Gives the bridge the smallest MTU among its ports, so a frame that fits the bridge fits each of
// them: ports of 1500 and 9000 give 1500. A bridge without ports gets 1500. An MTU chosen by the
// user is left alone.
void br_mtu_auto(struct br_bridge *br) {
  BR_ASSERT_RTNL();
  if (br->options & BROPT_MTU_SET_BY_USER) return;
  unsigned int mtu = 1500;
  if (!list_empty(&br->ports)) {
    mtu = ~0u;
    struct br_port *p;
    list_for_each_entry(p, &br->ports, list) if (p->dev->mtu < mtu) mtu = p->dev->mtu;
  }
  if (mtu != br->dev->mtu) dev_set_mtu(br->dev, (int)mtu);
  // The bit was clear on entry, so this undoes only a set made while dev_set_mtu ran. Otherwise an
  // automatic change could pass for a user's choice and stop later adjustments.
  br->options &= ~BROPT_MTU_SET_BY_USER;
}

// Starts from the largest values and lowers them to the smallest limit of the ports, so the bridge
// does not build a segment batch that one of them could not take. Without ports the starting
// values stand.
void br_gso_limits(struct br_bridge *br) {
  unsigned int size = 65536;
  u16 segs = 65535;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->dev->gso_size_limit < size) size = p->dev->gso_size_limit;
    if (p->dev->gso_segment_limit < segs) segs = p->dev->gso_segment_limit;
  }
  br->dev->gso_size_limit = size;
  br->dev->gso_segment_limit = segs;
}

// Picks the numerically lowest port address, compared from the first byte, and returns true if the
// bridge's identifier had to change. The callers in this file hold br->lock, and on true they call
// bridge_addr_changed once the lock is released. An address set explicitly is never replaced.
bool br_bridge_id_update(struct br_bridge *br) {
  if (br->dev->addr_assign_type == NET_ADDR_SET) return false;
  // Stays all zero when the bridge has no ports, so removing the last port resets an automatic
  // address to zero.
  u8 lowest[ETH_ALEN] = {};
  bool any = false;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (!any || memcmp(p->dev->address, lowest, ETH_ALEN) < 0) memcpy(lowest, p->dev->address, ETH_ALEN);
    any = true;
  }
  if (!memcmp(br->bridge_id.addr, lowest, ETH_ALEN)) return false;
  br_stp_new_bridge_address(br, lowest);
  return true;
}

// Checks the device, builds the port, hooks it into the device and then makes it visible on the
// port list. Each failure undoes the steps done so far in roughly reverse order through the labels
// at the end. Returns 0 or a negative error. The caller holds the routing-netlink lock throughout.
int br_port_attach(struct br_bridge *br, struct net_device *dev, struct netlink_extended_ack *extack) {
  BR_ASSERT_RTNL();
  if ((dev->flags & IFF_LOOPBACK) || dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN ||
      !is_valid_ether_addr(dev->address))
    return -EINVAL;
  if (dev->driver_ops == &br_device_ops) {
    nl_set_err_msg(extack, "Can not enslave a bridge to a bridge");
    return -ELOOP;
  }
  // A device can have only one master, so a port of this or another bridge, or a member of some
  // other master device, is refused here.
  if (netdev_master_upper_dev_get(dev)) return -EBUSY;
  if (dev->priv_flags & BR_PRIV_DONT_BRIDGE) {
    nl_set_err_msg(extack, "Device does not allow enslaving to a bridge");
    return -EOPNOTSUPP;
  }
  int port_no = lowest_free_port_no(br);
  if (port_no < 0) return port_no;
  struct br_port *p = (struct br_port *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->br = br;
  // This reference lasts as long as the port. The error paths drop it directly; after a successful
  // attach port_free_rcu does.
  dev_hold(dev);
  p->dev = dev;
  p->port_no = (u16)port_no;
  // Half of the 16-bit range, scaled down to the bits that remain above the port number in a port
  // identifier.
  p->priority = 0x8000 >> BR_PORT_BITS;
  p->path_cost = br_port_cost(p);
  p->flags = BR_DEFAULT_FLAGS;
  br_stp_port_timer_init(p);
  br_stp_init_port(p);
  {
    int fc_err = br_flow_cache_port_init(p);
    if (fc_err) {
      dev_put(dev);
      kfree(p);
      return fc_err;
    }
  }
  br_port_state_set(p, BR_STATE_DISABLED);
  {
    int mc_err = mcast_port_init(p);
    if (mc_err) {
      br_flow_cache_port_fini(p);
      free_percpu(p->mcast.stats);
      dev_put(dev);
      kfree(p);
      return mc_err;
    }
  }

  call_netdevice_notifiers(NETDEV_JOIN, dev);
  // Group frames must reach the bridge even if the host has not joined the group, since members
  // may sit behind other ports.
  int err = dev_set_allmulti(dev, 1);
  if (err) goto put_port;
  err = br_sysfs_add_port(p);
  if (err) goto no_sysfs;
  // From here frames can enter br_frame_handle with this port, although IFF_BRIDGE_PORT is not yet
  // set and the port is not yet on the list. The port's state, timers and multicast data must be
  // ready by now.
  err = netdev_rx_handler_register(dev, br_rx_handler_of(), p);
  if (err) goto no_handler;
  dev->priv_flags |= IFF_BRIDGE_PORT;
  err = netdev_master_upper_dev_link(dev, br->dev, nullptr, nullptr, extack);
  if (err) goto no_master;

  {
    // Large receive offload merges frames in a way that cannot be undone on forwarding, so it must
    // be off on a port.
    dev_disable_lro(dev);
    list_add_rcu(&p->list, &br->ports);
    if (auto_port_recount(br)) br_promisc_apply(br);
    bool uc_synced = false;
    // port_promisc_clear returns early for a port that was never promiscuous, so the static
    // addresses of a new port that uses its filter are loaded here. uc_synced remembers success
    // for the unwinding below.
    if (!(p->flags & BR_PROMISC) && (dev->priv_flags & IFF_UNICAST_FLT)) {
      if (br_fdb_sync_uc(br, p))
        netdev_err(dev, "failed to sync bridge static fdb addresses to this port\n");
      else
        uc_synced = true;
    }
    netdev_update_features(br->dev);
    headroom_on_join(br, p);

    // Makes frames for the port's own address count as local to the host. A failure is logged and
    // the attach goes on.
    if (br_fdb_add_local(br, p, dev->address, 0)) netdev_err(dev, "failed insert local address bridge forwarding table\n");

    // The new port may have the lowest address and so change an automatic bridge address.
    // Listeners on the bridge device get the chance to refuse it before anything changes.
    if (br->dev->addr_assign_type != NET_ADDR_SET)
      err = dev_pre_changeaddr_notify(br->dev, (const char *)dev->address, extack);
    if (!err) {
      err = vlan_port_init(p);
      if (err) netdev_err(dev, "failed to initialize vlan filtering on this port\n");
    }
    // These steps are undone here because the labels below know nothing of the port list, head
    // room or forwarding entries. The port leaves the list first, so the head room and auto-port
    // calculations that follow no longer see it.
    if (err) {
      if (uc_synced) br_fdb_unsync_uc(br, p);
      list_del_rcu(&p->list);
      headroom_on_leave(br, p);
      br_fdb_remove_by_port(br, p, 0, true);
      // The rule may have made the refused device promiscuous, and the
      // other ports with it.
      if (p->flags & BR_PROMISC) {
        dev_set_promiscuity(dev, -1);
        p->flags &= ~BR_PROMISC;
      }
      if (auto_port_recount(br)) br_promisc_apply(br);
      netdev_upper_dev_unlink(dev, br->dev);
      goto no_master;
    }

    // Choosing the bridge identifier and starting the port's spanning-tree state must happen under
    // one hold of the lock. The notices wait until it is released.
    spin_lock_bh(&br->lock);
    bool changed_addr = br_bridge_id_update(br);
    if (netif_running(br->dev) && br_link_up(dev)) br_stp_enable_port(p);
    spin_unlock_bh(&br->lock);

    br_ifinfo_notify(RTM_NEWLINK, p);
    if (changed_addr) bridge_addr_changed(br);
    br_mtu_auto(br);
    br_gso_limits(br);
    kobject_uevent(&p->kobj, KOBJ_ADD);
    return 0;
  }

no_master:
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
no_handler:
  br_sysfs_del_brif_link(p);
  mcast_port_fini(p);
  br_sysfs_del_port(p);
  dev_set_allmulti(dev, -1);
  // Skips put_port, because mcast_port_fini has already run on this path.
  goto free_port;
no_sysfs:
  dev_set_allmulti(dev, -1);
put_port:
  mcast_port_fini(p);
free_port:
  br_flow_cache_port_fini(p);
  dev_put(dev);
  kfree(p);
  return err;
}

// Takes the port out of service and leaves the memory to RCU. The bridge's own MTU, segmentation
// limits and address are not recomputed here; br_port_detach does that afterwards. The caller
// holds the routing-netlink lock.
void br_port_remove(struct br_port *p) {
  struct br_bridge *br = p->br;
  struct net_device *dev = p->dev;
  br_sysfs_del_brif_link(p);
  dev_set_allmulti(dev, -1);
  // A promiscuous port has no static addresses loaded, since port_promisc_set removed them, so
  // exactly one of the two needs undoing.
  if (p->flags & BR_PROMISC)
    dev_set_promiscuity(dev, -1);
  else
    br_fdb_unsync_uc(br, p);

  spin_lock_bh(&br->lock);
  br_stp_disable_port(p);
  spin_unlock_bh(&br->lock);
  br_ifinfo_notify(RTM_DELLINK, p);

  // Readers already walking the list may still see the port until the grace period ends. The list
  // no longer offers it to the head room and auto-port calculations below.
  list_del_rcu(&p->list);
  headroom_on_leave(br, p);
  vlan_port_flush(p);
  br_fdb_remove_by_port(br, p, 0, true);
  struct br_port *q;
  // Ports that name this one as backup must let go before it is freed. br_port_set_backup accepts
  // only ports of the same bridge, so this list covers them all and backup_users should end at 0.
  list_for_each_entry(q, &br->ports, list) {
    if (q->backup_port == p) {
      q->backup_port = nullptr;
      p->backup_users--;
    }
  }
  WARN_ON(p->backup_users);
  if (p->backup_port) p->backup_port->backup_users--;
  p->backup_port = nullptr;

  if (auto_port_recount(br)) br_promisc_apply(br);
  netdev_upper_dev_unlink(dev, br->dev);
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
  mcast_port_fini(p);
  kobject_uevent(&p->kobj, KOBJ_REMOVE);
  br_sysfs_del_port(p);
  del_timer(&p->forward_delay_timer);
  del_timer(&p->hold_timer);
  del_timer(&p->message_age_timer);
  br_flow_cache_port_fini(p);
  // The port is already off the list when the bridge-wide suppression state is brought up to date.
  if (p->flags & BR_NEIGH_SUPPRESS) br_neigh_suppress_update(br);
  call_rcu(&p->rcu, port_free_rcu);
}

// Removes the port, then recomputes what the bridge derives from its ports. The order matters: the
// departed port must be off the list, or its MTU, limits and address would still count. A device
// that is not a port of this bridge gives -EINVAL.
int br_port_detach(struct br_bridge *br, struct net_device *dev) {
  struct br_port *p = br_port_of(dev);
  if (!p || p->br != br) return -EINVAL;
  br_port_remove(p);
  br_mtu_auto(br);
  br_gso_limits(br);
  spin_lock_bh(&br->lock);
  bool changed_addr = br_bridge_id_update(br);
  spin_unlock_bh(&br->lock);
  if (changed_addr) bridge_addr_changed(br);
  netdev_update_features(br->dev);
  return 0;
}

// Replaces the backup port, or clears it when `backup` is null, and moves one backup_users count
// from the old port to the new one. A port cannot back up itself or a port of another bridge.
// Naming the current backup again changes nothing, so it is not counted twice.
int br_port_set_backup(struct br_port *p, struct net_device *backup) {
  BR_ASSERT_RTNL();
  struct br_port *b = nullptr;
  if (backup) {
    b = br_port_of(backup);
    if (!b) return -ENOENT;
    if (b->br != p->br || b == p) return -EINVAL;
  }
  if (p->backup_port == b) return 0;
  if (p->backup_port) p->backup_port->backup_users--;
  if (b) b->backup_users++;
  WRITE_ONCE(p->backup_port, b);
  return 0;
}

// Brings the port's spanning-tree state in line with its link. *notified becomes true if the state
// was switched, and br_device_event then leaves out its own link notice.
void br_port_carrier_check(struct br_port *p, bool *notified) {
  struct br_bridge *br = p->br;
  // The link speed may have changed with the carrier, so the cost is refreshed unless an
  // administrator fixed it. This is done before the spinlock is taken because querying the driver
  // may sleep.
  if (!(p->flags & BR_ADMIN_COST) && br_link_up(p->dev)) p->path_cost = br_port_cost(p);
  *notified = false;
  if (!netif_running(br->dev)) return;
  spin_lock_bh(&br->lock);
  if (br_link_up(p->dev)) {
    if (p->state == BR_STATE_DISABLED) {
      br_stp_enable_port(p);
      *notified = true;
    }
  } else if (p->state != BR_STATE_DISABLED) {
    br_stp_disable_port(p);
    *notified = true;
  }
  spin_unlock_bh(&br->lock);
}

namespace {

// The bridge device's own events go to the VLAN layer first, whose error
// stops them; the bridge's sysfs files come with its registration.
int bridge_event(struct net_device *dev, unsigned long event, void *ptr) {
  int err = vlan_bridge_event(dev, event, ptr);
  if (err) return err;
  if (event == NETDEV_REGISTER) return br_sysfs_addbr(dev);
  // A bridge whose registration is rolled back goes without br_bridge_delete.
  if (event == NETDEV_UNREGISTER) br_sysfs_del_bridge(dev);
  return 0;
}

// Handles events of bridge devices and of ports; other devices are ignored. Cases that end in
// break go on to the VLAN layer and perhaps a link notice, while those that return skip both.
int br_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct netlink_extended_ack *extack = ((struct netdev_notifier_info *)ptr)->extack;
  if (dev->priv_flags & IFF_EBRIDGE) return notifier_from_errno(bridge_event(dev, event, ptr));
  struct br_port *p = br_port_of(dev);
  if (!p) return NOTIFY_DONE;
  struct br_bridge *br = p->br;
  bool notified = false, changed_addr;
  int err;
  switch (event) {
  case NETDEV_CHANGEMTU:
    br_mtu_auto(br);
    break;
  // Sent before a port's address changes. With an automatic bridge address the bridge may follow,
  // so its listeners are asked too, and their refusal blocks the port's change.
  case NETDEV_PRE_CHANGEADDR: {
    if (br->dev->addr_assign_type == NET_ADDR_SET) break;
    const struct netdev_notifier_pre_changeaddr_info *info = (const struct netdev_notifier_pre_changeaddr_info *)ptr;
    err = dev_pre_changeaddr_notify(br->dev, (const char *)info->dev_addr, extack);
    if (err) return notifier_from_errno(err);
    break;
  }
  case NETDEV_CHANGEADDR:
    spin_lock_bh(&br->lock);
    // dev->address already holds the new value. The forwarding entry and the bridge identifier are
    // updated under one hold of the lock.
    br_fdb_port_addr_change(p, dev->address);
    changed_addr = br_bridge_id_update(br);
    spin_unlock_bh(&br->lock);
    if (changed_addr) bridge_addr_changed(br);
    break;
  case NETDEV_CHANGE:
    br_port_carrier_check(p, &notified);
    break;
  case NETDEV_CHANGENAME:
    err = br_sysfs_rename_port(p);
    if (err) return notifier_from_errno(err);
    break;
  case NETDEV_FEAT_CHANGE:
    netdev_update_features(br->dev);
    break;
  case NETDEV_DOWN:
    spin_lock_bh(&br->lock);
    if (br->dev->flags & IFF_UP) {
      br_stp_disable_port(p);
      notified = true;
    }
    spin_unlock_bh(&br->lock);
    break;
  case NETDEV_UP:
    if (netif_running(br->dev) && netif_oper_up(dev)) {
      spin_lock_bh(&br->lock);
      br_stp_enable_port(p);
      notified = true;
      spin_unlock_bh(&br->lock);
    }
    break;
  case NETDEV_UNREGISTER:
    // The port is gone after this call, so the function must return without passing p to the VLAN
    // step or the link notice.
    br_port_detach(br, dev);
    return NOTIFY_DONE;
  case NETDEV_PRE_TYPE_CHANGE:
    // br_port_attach accepts only Ethernet devices and checks this once, so a port must not change
    // its type while attached.
    return NOTIFY_BAD;
  case NETDEV_RESEND_IGMP:
    call_netdevice_notifiers(event, br->dev);
    break;
  }
  vlan_port_event(p, event);
  if (!notified && (event == NETDEV_UP || event == NETDEV_DOWN || event == NETDEV_CHANGE || event == NETDEV_CHANGEADDR))
    br_ifinfo_notify(RTM_NEWLINK, p);
  return NOTIFY_DONE;
}

} // namespace

// Device notifiers run with the routing-netlink lock held, which br_mtu_auto asserts and the list
// walks here depend on.
struct notifier_block br_device_notifier = {.notifier_call = br_device_event};
