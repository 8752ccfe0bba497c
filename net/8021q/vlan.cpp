// VLAN devices made, removed and kept in step with their real devices:
// registration into the real device's table, the device-event handler,
// the VLAN socket ioctl and start-up.
#include "nolvo/if_vlan.h"
#include "net/etherdevice.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// Creates and removes VLAN devices and passes changes of a real device on to the VLANs above it.
// The ioctl path checks a request with vlan_check_real_device and finishes it in
// vlan_register_device, which takes a reference on the id, registers the device, links it to the
// real one and fills its table slot. vlan_unregister_device clears the slot first and gives the id
// back last. The notifier walks that same table. Registration, removal and the ioctl commands run
// under the RTNL lock.
unsigned int vlan_net_id;

// Every VLAN device of a real device's table.
template <typename F> void vlan_group_for_each_dev(struct vlan_group *grp, F &&f) {
  for (unsigned int p = 0; p < VLAN_PROTO_NUM; p++)
    for (unsigned int part = 0; part < VLAN_GROUP_ARRAY_SPLIT_PARTS; part++) {
      struct net_device **slots = grp->parts[p][part];
      if (!slots) continue;
      for (unsigned int i = 0; i < VLAN_GROUP_ARRAY_PART_LEN; i++) {
        if (slots[i] && !f(slots[i])) return;
      }
    }
}

void vlan_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev,
                                     const struct vlan_dev_state *vlan) {
  if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING)) netif_stacked_transfer_operstate(rootdev, dev);
}

// Keeps the rule that the real device's unicast list holds the VLAN's address while the two
// addresses differ. real_dev_addr is the real device's address as this VLAN last saw it, which
// gives the old value to compare after the device has changed.
void vlan_sync_address(struct net_device *dev, struct net_device *vlandev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(vlandev);
  if (!memcmp(vlan->real_dev_addr, dev->address, ETH_ALEN)) return;
  if (vlan_take_real_address(vlandev, dev)) {
    memcpy(vlan->real_dev_addr, dev->address, ETH_ALEN);
    return;
  }
  // Take a VLAN with address B. A real device going from A to B makes was_other true and is_other
  // false, so the entry for B is removed; going from B to A adds it. From A to C both are true and
  // the entry stays.
  bool was_other = memcmp(vlandev->address, vlan->real_dev_addr, ETH_ALEN) != 0;
  bool is_other = memcmp(vlandev->address, dev->address, ETH_ALEN) != 0;
  if (was_other && !is_other) dev_uc_del(dev, vlandev->address);
  if (!was_other && is_other) dev_uc_add(dev, vlandev->address);
  memcpy(vlan->real_dev_addr, dev->address, ETH_ALEN);
}

void vlan_transfer_features(struct net_device *dev, struct net_device *vlandev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(vlandev);
  vlandev->gso_size_limit = dev->gso_size_limit;
  vlandev->gso_segment_limit = dev->gso_segment_limit;
  bool hw = vlan->vlan_proto == eth_proto(ETH_P_8021AD) ? (dev->features & NETIF_F_HW_VLAN_STAG_TX)
                                                         : (dev->features & NETIF_F_HW_VLAN_CTAG_TX);
  vlandev->hard_header_len = (u16)(dev->hard_header_len + (hw ? 0 : VLAN_HLEN));
  vlandev->priv_flags = (vlandev->priv_flags & ~IFF_XMIT_DST_RELEASE) | (dev->priv_flags & IFF_XMIT_DST_RELEASE);
  vlandev->encap_features = vlan_tnl_features(dev);
  netdev_update_features(vlandev);
}

// The events of a VLAN device itself: its /proc file.
int vlan_own_event(struct net_device *dev, unsigned long event) {
  switch (event) {
  case NETDEV_CHANGENAME:
    vlan_proc_rem_dev(dev);
    return vlan_proc_add_dev(dev);
  case NETDEV_REGISTER:
    return vlan_proc_add_dev(dev);
  case NETDEV_UNREGISTER:
    vlan_proc_rem_dev(dev);
    break;
  }
  return 0;
}

int vlan_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  // A VLAN device can be the real device of a further VLAN, so after its own event it is also
  // handled as a real device below.
  if (is_vlan_dev(dev)) {
    int err = vlan_own_event(dev, event);
    if (err) return notifier_from_errno(err);
  }
  // Id 0 belongs to frames that carry a priority but no VLAN, and a filtering device has to accept
  // them while it is up. A failed add is ignored; NETDEV_DOWN gives the reference back.
  if (event == NETDEV_UP && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) {
    pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
    vlan_vid_add(dev, eth_proto(ETH_P_8021Q), 0);
  }
  if (event == NETDEV_DOWN && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
    vlan_vid_del(dev, eth_proto(ETH_P_8021Q), 0);

  // This lookup has to follow the VLAN 0 steps, since adding id 0 may create the state and
  // deleting it may release it when no other id is left.
  struct vlan_real_state *vi = vlan_info_of(dev);
  if (!vi) return NOTIFY_DONE;
  struct vlan_group *grp = &vi->grp;

  switch (event) {
  case NETDEV_CHANGE:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      vlan_stacked_transfer_operstate(dev, vd, vlan_dev_priv(vd));
      return true;
    });
    break;
  case NETDEV_CHANGEADDR:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      if (vd->flags & IFF_UP) vlan_sync_address(dev, vd);
      return true;
    });
    break;
  case NETDEV_CHANGEMTU:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      // MTUs are lowered to fit and not raised again. With VLANs at 1500 and 1400, a real MTU of
      // 1450 changes the first to 1450; a later 9000 changes neither.
      if (vd->mtu > dev->mtu) dev_set_mtu(vd, (int)dev->mtu);
      return true;
    });
    break;
  case NETDEV_FEAT_CHANGE:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      vlan_transfer_features(dev, vd);
      return true;
    });
    break;
  case NETDEV_DOWN: {
    LIST_HEAD(close_list);
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      if ((vd->flags & IFF_UP) && !(vlan_dev_priv(vd)->flags & VLAN_FLAG_LOOSE_BINDING))
        list_add(&vd->close_link, &close_list);
      return true;
    });
    // The false argument keeps the devices on the list after closing, so the loop below can still
    // pass on the state and unhook them.
    dev_close_many(&close_list, false);
    struct net_device *vd, *n;
    list_for_each_entry_safe(vd, n, &close_list, close_link) {
      vlan_stacked_transfer_operstate(dev, vd, vlan_dev_priv(vd));
      list_del_init(&vd->close_link);
    }
    break;
  }
  case NETDEV_UP:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      struct vlan_dev_state *vlan = vlan_dev_priv(vd);
      if (vd->flags & IFF_UP) return true;
      if (!(vlan->flags & VLAN_FLAG_LOOSE_BINDING)) dev_change_flags(vd, vd->flags | IFF_UP, nullptr);
      vlan_stacked_transfer_operstate(dev, vd, vlan);
      return true;
    });
    break;
  case NETDEV_UNREGISTER: {
    // The VLANs are removed just when the real device is truly going away, not for this event in
    // another registration state.
    if (dev->reg_state != NETREG_UNREGISTERING) break;
    LIST_HEAD(batch);
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      // Read before the call, because removing the last id queues vi and the table being walked
      // for freeing. With ids 10 and 20 left, the first call sees 2 and goes on, the second sees 1
      // and ends the walk.
      bool last = vi->nr_vids == 1;
      vlan_unregister_device(vd, &batch);
      return !last;
    });
    unregister_netdevice_many(&batch);
    break;
  }
  case NETDEV_PRE_TYPE_CHANGE:
    if (grp->nr_vlan_devs) return NOTIFY_BAD;
    break;
  case NETDEV_NOTIFY_PEERS:
  case NETDEV_BONDING_FAILOVER:
  case NETDEV_RESEND_IGMP:
    vlan_group_for_each_dev(grp, [&](struct net_device *vd) {
      // Sent again with the VLAN as its subject, the event comes back through this handler and so
      // reaches VLANs stacked on top.
      call_netdevice_notifiers(event, vd);
      return true;
    });
    break;
  case NETDEV_CVLAN_FILTER_PUSH_INFO:
    if (int err = vlan_filter_push_vids(vi, eth_proto(ETH_P_8021Q))) return notifier_from_errno(err);
    break;
  case NETDEV_CVLAN_FILTER_DROP_INFO:
    vlan_filter_drop_vids(vi, eth_proto(ETH_P_8021Q));
    break;
  case NETDEV_SVLAN_FILTER_PUSH_INFO:
    if (int err = vlan_filter_push_vids(vi, eth_proto(ETH_P_8021AD))) return notifier_from_errno(err);
    break;
  case NETDEV_SVLAN_FILTER_DROP_INFO:
    vlan_filter_drop_vids(vi, eth_proto(ETH_P_8021AD));
    break;
  }
  return NOTIFY_DONE;
}

struct notifier_block vlan_notifier_block = {.notifier_call = vlan_device_event};

// Creating through the ioctl: a device named by the namespace's name type.
int register_vlan_device(struct net_device *real_dev, u16 vlan_id) {
  // Ids up to 4094 pass; 4095 is reserved in 802.1Q.
  if (vlan_id >= VLAN_N_VID - 1) return -ERANGE;
  int err = vlan_check_real_device(real_dev, eth_proto(ETH_P_8021Q), vlan_id, nullptr);
  if (err < 0) return err;
  struct net_namespace *net = dev_net(real_dev);
  char name[NETDEV_NAME_SIZE];
  vlan_format_name(name, vlan_ns_of(net)->name_type, real_dev, vlan_id);
  struct net_device *new_dev =
      alloc_netdev(sizeof(struct vlan_dev_state), name, NET_NAME_UNKNOWN, vlan_device_setup);
  if (!new_dev) return -ENOBUFS;
  dev_net_set(new_dev, net);
  new_dev->mtu = real_dev->mtu;
  struct vlan_dev_state *vlan = vlan_dev_priv(new_dev);
  vlan->vlan_proto = eth_proto(ETH_P_8021Q);
  vlan->vlan_id = vlan_id;
  vlan->real_dev = real_dev;
  vlan->dent = nullptr;
  vlan->flags = VLAN_FLAG_REORDER_HDR;
  new_dev->link_kind = &vlan_link_kind;
  err = vlan_register_device(new_dev, nullptr);
  if (err < 0) free_netdev(new_dev);
  return err < 0 ? err : 0;
}

int vlan_ioctl_locked(struct net_namespace *net, struct vlan_ioctl_request &args, void __user *arg) {
  struct net_device *dev = nullptr;
  switch (args.cmd) {
  // Command 0 names a real device, so a device of another kind is accepted there; the others in
  // this list need a VLAN device.
  case 0: case 1: case 2: case 3: case 7: case 8: case 9:
    dev = __dev_get_by_name(net, args.device1);
    if (!dev) return -ENODEV;
    if (args.cmd != 0 && !is_vlan_dev(dev)) return -EINVAL;
    break;
  }
  bool admin = ns_capable(net->user_ns, CAP_NET_ADMIN);
  switch (args.cmd) {
  case 0:
    if (!admin) return -EPERM;
    // An id outside 16 bits becomes 0xffff, which register_vlan_device refuses with -ERANGE. A
    // plain cast would turn 65546 into the valid id 10.
    return register_vlan_device(dev, (u16)(args.u.VID < 0 || args.u.VID > 0xffff ? 0xffff : args.u.VID));
  case 1:
    if (!admin) return -EPERM;
    vlan_unregister_device(dev, nullptr);
    return 0;
  case 2:
    if (!admin) return -EPERM;
    vlan_set_ingress_map(dev, args.u.skb_priority, (u16)args.vlan_qos);
    return 0;
  case 3:
    if (!admin) return -EPERM;
    return vlan_set_egress_map(dev, args.u.skb_priority, (u16)args.vlan_qos);
  case 6:
    if (!admin) return -EPERM;
    if (args.u.name_type > VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD) return -EINVAL;
    vlan_ns_of(net)->name_type = (u16)args.u.name_type;
    return 0;
  case 7:
    if (!admin) return -EPERM;
    // The flag word is the mask, and vlan_qos picks the direction: nonzero sets the named flags,
    // zero clears them.
    return vlan_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
  case 8:
    memset(args.u.device2, 0, sizeof(args.u.device2));
    vlan_get_real_name(dev, args.u.device2, sizeof(args.u.device2));
    return _copy_to_user(arg, &args, sizeof(args)) ? -EFAULT : 0;
  case 9:
    args.u.VID = vlan_dev_vlan_id(dev);
    return _copy_to_user(arg, &args, sizeof(args)) ? -EFAULT : 0;
  default:
    return -EOPNOTSUPP;
  }
}

void vlan_net_exit(struct net_namespace *net) { vlan_proc_cleanup(net); }

int vlan_net_init(struct net_namespace *net) {
  vlan_ns_of(net)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
  return vlan_proc_init(net);
}

struct pernet_ops_record vlan_net_ops = {
    .init = vlan_net_init,
    .exit = vlan_net_exit,
    .id = &vlan_net_id,
    .size = sizeof(struct vlan_ns_state),
};

// The ioctl entry is opened last, when no later step can fail and the state it uses is ready. A
// failure undoes the finished steps in reverse order.
int vlan_proto_init(void) {
  pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
  int err = register_pernet_subsys(&vlan_net_ops);
  if (err < 0) return err;
  err = register_netdevice_notifier(&vlan_notifier_block);
  if (err < 0) goto no_notifier;
  err = rtnl_link_register(&vlan_link_kind);
  if (err < 0) goto no_link;
  vlan_ioctl_set(vlan_ioctl_handler);
  return 0;
no_link:
  unregister_netdevice_notifier(&vlan_notifier_block);
no_notifier:
  unregister_pernet_subsys(&vlan_net_ops);
  return err;
}
device_initcall(vlan_proto_init);

} // namespace

struct vlan_ns_state *vlan_ns_of(const struct net_namespace *net) {
  return (struct vlan_ns_state *)net_generic(net, vlan_net_id);
}

// For eth0 and id 5 the styles give eth0.0005, vlan5, eth0.5 and, by default, vlan0005. The buffer
// must hold NETDEV_NAME_SIZE bytes; a longer name is cut.
void vlan_format_name(char *name, u16 name_type, const struct net_device *real_dev, u16 vid) {
  switch (name_type) {
  case VLAN_NAME_TYPE_RAW_PLUS_VID:
    snprintf(name, NETDEV_NAME_SIZE, "%s.%.4i", real_dev->name, vid);
    break;
  case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
    snprintf(name, NETDEV_NAME_SIZE, "vlan%i", vid);
    break;
  case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
    snprintf(name, NETDEV_NAME_SIZE, "%s.%i", real_dev->name, vid);
    break;
  default:
    snprintf(name, NETDEV_NAME_SIZE, "vlan%.4i", vid);
    break;
  }
}

int vlan_check_real_device(struct net_device *real_dev, __be16 proto, u16 vid, struct netlink_extended_ack *extack) {
  if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
    pr_info("8021q: VLANs not supported on %s\n", real_dev->name);
    nl_set_err_msg(extack, "8021q: VLANs not supported on device");
    return -EOPNOTSUPP;
  }
  struct vlan_real_state *vi = vlan_info_of(real_dev);
  // The slot is tested and not the id list, because an id can be held without a device.
  if (vi && vlan_group_get_device(&vi->grp, proto, vid)) {
    nl_set_err_msg(extack, "8021q: VLAN device already exists");
    return -EEXIST;
  }
  return 0;
}

int vlan_register_device(struct net_device *dev, struct netlink_extended_ack *extack) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  struct net_device *real_dev = vlan->real_dev;
  u16 vid = vlan->vlan_id;
  __be16 proto = vlan->vlan_proto;
  ASSERT_RTNL();
  int pidx = vlan_proto_idx(proto);
  if (pidx < 0 || vid >= VLAN_N_VID) return -EINVAL;
  // This comes first since it also creates the VLAN info that the next step reads without a null
  // test.
  int err = vlan_vid_add(real_dev, proto, vid);
  if (err) return err;
  struct vlan_group *grp = &vlan_info_of(real_dev)->grp;
  struct net_device **&part = grp->parts[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
  if (!part) {
    // A part made here stays in the table even if a later step fails; vlan_info_free_rcu frees it
    // with the table.
    part = (struct net_device **)kzalloc(sizeof(struct net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL);
    if (!part) {
      vlan_vid_del(real_dev, proto, vid);
      return -ENOBUFS;
    }
  }
  err = register_netdevice(dev);
  if (err < 0) {
    vlan_vid_del(real_dev, proto, vid);
    return err;
  }
  err = netdev_upper_dev_link(real_dev, dev, extack);
  if (err) {
    unregister_netdevice(dev);
    vlan_vid_del(real_dev, proto, vid);
    return err;
  }
  vlan_stacked_transfer_operstate(real_dev, dev, vlan);
  linkwatch_fire_event(dev);
  // Filling the slot makes the device visible to the receive path, so it waits until registration
  // and linking have succeeded.
  part[vid % VLAN_GROUP_ARRAY_PART_LEN] = dev;
  grp->nr_vlan_devs++;
  return 0;
}

void vlan_unregister_device(struct net_device *dev, struct list_head *head) {
  struct vlan_dev_state *vlan = vlan_dev_priv(dev);
  struct net_device *real_dev = vlan->real_dev;
  ASSERT_RTNL();
  struct vlan_real_state *vi = vlan_info_of(real_dev);
  if (vi) {
    struct net_device **slot = vlan_group_slot(&vi->grp, vlan->vlan_proto, vlan->vlan_id);
    if (slot && *slot == dev) {
      *slot = nullptr;
      vi->grp.nr_vlan_devs--;
    }
  }
  netdev_upper_dev_unlink(real_dev, dev);
  unregister_netdevice_queue(dev, head);
  // Dropping the reference may release the VLAN info, so the slot has to be cleared before this.
  vlan_vid_del(real_dev, vlan->vlan_proto, vlan->vlan_id);
}

int vlan_ioctl_handler(struct net_namespace *net, void __user *arg) {
  struct vlan_ioctl_request args;
  if (_copy_from_user(&args, arg, sizeof(args))) return -EFAULT;
  // Names from user space may lack their ending zero, and the name lookup depends on it.
  args.device1[sizeof(args.device1) - 1] = 0;
  args.u.device2[sizeof(args.u.device2) - 1] = 0;
  rtnl_lock();
  int err = vlan_ioctl_locked(net, args, arg);
  rtnl_unlock();
  return err;
}
