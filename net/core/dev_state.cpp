// Administrative changes of a registered device: open and close, the flags
// and the promiscuous and all-multicast counters, MTU and queue length, the
// hardware address, the name and alias, carrier and protocol-down control,
// presence and the port identity queries.
#include "dev_internal.h"
#include "net/devlink.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {
DEFINE_MUTEX(ifalias_mutex);
}

// ---- open and close --------------------------------------------------------------------------------------

int device_open_core(struct net_device *dev, struct netlink_extended_ack *extack) {
  DEV_ASSERT_RTNL();
  if (!netif_device_present(dev)) return -ENODEV;
  int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
  if (ret) return ret;
  set_bit(LINK_RUNNING, &dev->link_state_bits);
  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (ops && ops->ndo_validate_addr) ret = ops->ndo_validate_addr(dev);
  if (!ret && ops && ops->ndo_open) ret = ops->ndo_open(dev);
  if (ret) {
    clear_bit(LINK_RUNNING, &dev->link_state_bits);
    return ret;
  }
  dev->flags |= IFF_UP;
  rx_mode_update(dev);
  dev_activate(dev);
  add_device_randomness(dev->address, dev->addr_len);
  return 0;
}

int dev_open(struct net_device *dev, struct netlink_extended_ack *extack) {
  if (dev->flags & IFF_UP) return 0;
  int ret = device_open_core(dev, extack);
  if (ret < 0) return ret;
  rtnl_link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return ret;
}

void device_close_many_core(struct list_head *head) {
  DEV_ASSERT_RTNL();
  struct net_device *dev;
  list_for_each_entry(dev, head, close_link) {
    call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
    clear_bit(LINK_RUNNING, &dev->link_state_bits);
  }
  dev_deactivate_list(head);
  list_for_each_entry(dev, head, close_link) {
    if (dev->driver_ops && dev->driver_ops->ndo_stop) dev->driver_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
  }
}

namespace {
void device_close_core(struct net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->close_link, &single);
  device_close_many_core(&single);
  list_del_init(&dev->close_link);
}
} // namespace

void dev_close_many(struct list_head *head, bool unlink) {
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, close_link) {
    if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_link);
  }
  device_close_many_core(head);
  list_for_each_entry_safe(dev, tmp, head, close_link) {
    rtnl_link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_DOWN, dev);
    if (unlink) list_del_init(&dev->close_link);
  }
}

void dev_close(struct net_device *dev) {
  if (!(dev->flags & IFF_UP)) return;
  LIST_HEAD(single);
  list_add(&dev->close_link, &single);
  dev_close_many(&single, true);
  list_del(&single);
}

// ---- flags -------------------------------------------------------------------------------------------------

unsigned int dev_get_flags(const struct net_device *dev) {
  unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                       (dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI));
  if (netif_running(dev)) {
    if (netif_oper_up(dev)) flags |= IFF_RUNNING;
    if (netif_carrier_ok(dev)) flags |= IFF_LOWER_UP;
    if (netif_dormant(dev)) flags |= IFF_DORMANT;
  }
  return flags;
}

void rx_mode_update_locked(struct net_device *dev) {
  if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
  if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
    if (netdev_uc_count(dev) && !dev->unicast_promisc) {
      promiscuity_adjust(dev, 1, false);
      dev->unicast_promisc = true;
    } else if (!netdev_uc_count(dev) && dev->unicast_promisc) {
      promiscuity_adjust(dev, -1, false);
      dev->unicast_promisc = false;
    }
  }
  if (dev->driver_ops && dev->driver_ops->ndo_set_rx_mode) dev->driver_ops->ndo_set_rx_mode(dev);
}

void rx_mode_update(struct net_device *dev) {
  spin_lock_bh(&dev->addr_list_lock);
  rx_mode_update_locked(dev);
  spin_unlock_bh(&dev->addr_list_lock);
}

namespace {
void change_rx_flags(struct net_device *dev, int flags) {
  if (dev->driver_ops && dev->driver_ops->ndo_change_rx_flags) dev->driver_ops->ndo_change_rx_flags(dev, flags);
}
} // namespace

void device_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges) {
  unsigned int changes = dev->flags ^ old_flags;
  if (gchanges) rtnl_link_notify(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
  if (changes & IFF_UP) call_netdevice_notifiers((dev->flags & IFF_UP) ? NETDEV_UP : NETDEV_DOWN, dev);
  if ((dev->flags & IFF_UP) && (changes & ~IFF_DEVICE_KEPT)) {
    struct netdev_notifier_change_info change_info = {{dev, nullptr}, changes};
    call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
  }
}

int promiscuity_adjust(struct net_device *dev, int inc, bool notify) {
  DEV_ASSERT_RTNL();
  unsigned int old_flags = dev->flags;
  dev->flags |= IFF_PROMISC;
  dev->promiscuity += (unsigned int)inc;
  if (dev->promiscuity == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_PROMISC;
    } else {
      dev->promiscuity -= (unsigned int)inc;
      pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be "
              "broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    pr_info("device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
    change_rx_flags(dev, IFF_PROMISC);
  }
  if (notify) device_notify_flags(dev, old_flags, IFF_PROMISC);
  return 0;
}

int dev_set_promiscuity(struct net_device *dev, int inc) {
  unsigned int old_flags = dev->flags;
  int err = promiscuity_adjust(dev, inc, true);
  if (err < 0) return err;
  if (dev->flags != old_flags) rx_mode_update(dev);
  return err;
}

namespace {
int allmulti_adjust(struct net_device *dev, int inc, bool notify) {
  DEV_ASSERT_RTNL();
  unsigned int old_flags = dev->flags, old_gflags = dev->user_flags;
  dev->flags |= IFF_ALLMULTI;
  dev->allmulti += (unsigned int)inc;
  if (dev->allmulti == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_ALLMULTI;
    } else {
      dev->allmulti -= (unsigned int)inc;
      pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags ^ old_flags) {
    change_rx_flags(dev, IFF_ALLMULTI);
    rx_mode_update(dev);
    if (notify) device_notify_flags(dev, old_flags, dev->user_flags ^ old_gflags);
  }
  return 0;
}
} // namespace

int dev_set_allmulti(struct net_device *dev, int inc) { return allmulti_adjust(dev, inc, true); }

int device_change_flags_core(struct net_device *dev, unsigned int flags, struct netlink_extended_ack *extack) {
  DEV_ASSERT_RTNL();
  unsigned int old_flags = dev->flags;
  dev->flags = (flags & IFF_USER_SETTABLE) | (dev->flags & IFF_DEVICE_KEPT);
  if ((old_flags ^ flags) & IFF_MULTICAST) change_rx_flags(dev, IFF_MULTICAST);
  rx_mode_update(dev);

  int ret = 0;
  if ((old_flags ^ flags) & IFF_UP) {
    if (old_flags & IFF_UP)
      device_close_core(dev);
    else
      ret = device_open_core(dev, extack);
  }
  if ((flags ^ dev->user_flags) & IFF_PROMISC) {
    int inc = (flags & IFF_PROMISC) ? 1 : -1;
    unsigned int before = dev->flags;
    dev->user_flags ^= IFF_PROMISC;
    if (!promiscuity_adjust(dev, inc, false) && dev->flags != before) rx_mode_update(dev);
  }
  if ((flags ^ dev->user_flags) & IFF_ALLMULTI) {
    int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
    dev->user_flags ^= IFF_ALLMULTI;
    allmulti_adjust(dev, inc, false);
  }
  return ret;
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_extended_ack *extack) {
  unsigned int old_flags = dev->flags, old_gflags = dev->user_flags;
  int ret = device_change_flags_core(dev, flags, extack);
  if (ret < 0) return ret;
  unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->user_flags);
  device_notify_flags(dev, old_flags, changes);
  return ret;
}

// ---- MTU and queue length -------------------------------------------------------------------------------------

int __dev_set_mtu(struct net_device *dev, int new_mtu) {
  if (dev->driver_ops && dev->driver_ops->ndo_change_mtu) return dev->driver_ops->ndo_change_mtu(dev, new_mtu);
  WRITE_ONCE(dev->mtu, (unsigned int)new_mtu);
  return 0;
}

namespace {
int mtu_validate(const struct net_device *dev, int new_mtu, struct netlink_extended_ack *extack) {
  if (new_mtu < 0 || (unsigned int)new_mtu < dev->mtu_min) {
    if (extack) nl_set_err_msg(extack, "mtu less than device minimum");
    return -EINVAL;
  }
  if (dev->mtu_max > 0 && (unsigned int)new_mtu > dev->mtu_max) {
    if (extack) nl_set_err_msg(extack, "mtu greater than device maximum");
    return -EINVAL;
  }
  return 0;
}
} // namespace

int dev_validate_mtu(const struct net_device *dev, int new_mtu, struct netlink_extended_ack *extack) {
  return mtu_validate(dev, new_mtu, extack);
}

int device_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_extended_ack *extack) {
  if ((unsigned int)new_mtu == dev->mtu) return 0;
  int err = mtu_validate(dev, new_mtu, extack);
  if (err) return err;
  if (!netif_device_present(dev)) return -ENODEV;
  err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
  if (err) return err;
  unsigned int orig_mtu = dev->mtu;
  err = __dev_set_mtu(dev, new_mtu);
  if (err) return err;
  err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
  if (err) {
    // Listeners that took the new MTU hear of the way back.
    __dev_set_mtu(dev, (int)orig_mtu);
    call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, (u32)new_mtu);
  }
  return err;
}

int dev_set_mtu(struct net_device *dev, int new_mtu) {
  struct netlink_extended_ack extack = {};
  int err = device_set_mtu_ext(dev, new_mtu, &extack);
  if (err && extack.msg && net_ratelimit()) pr_err("%s: %s\n", dev->name, extack.msg);
  return err;
}

int device_change_tx_queue_len(struct net_device *dev, unsigned long new_len) {
  unsigned int orig_len = dev->tx_queue_len;
  if (new_len == orig_len) return 0;
  dev->tx_queue_len = (unsigned int)new_len;
  int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
  if (!err) err = dev_qdisc_apply_tx_queue_length(dev);
  if (err) {
    netdev_err(dev, "refused to change device tx_queue_len\n");
    dev->tx_queue_len = orig_len;
  }
  return err;
}

// ---- hardware address ------------------------------------------------------------------------------------------

int dev_set_mac_address(struct net_device *dev, struct sockaddr_hw *sa, struct netlink_extended_ack *extack) {
  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (!ops || !ops->ndo_set_mac_address) return -EOPNOTSUPP;
  if (sa->sa_family != dev->type) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  int err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
  if (err) return err;
  err = ops->ndo_set_mac_address(dev, sa);
  if (err) return err;
  dev->addr_assign_type = NET_ADDR_SET;
  netdev_upper_addr_mask_update(dev);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  add_device_randomness(dev->address, dev->addr_len);
  return 0;
}

int dev_set_mac_address_user(struct net_device *dev, struct sockaddr_hw *sa, struct netlink_extended_ack *extack) {
  down_write(&dev_addr_sem);
  int ret = dev_set_mac_address(dev, sa, extack);
  up_write(&dev_addr_sem);
  return ret;
}

int dev_get_mac_address(struct sockaddr_hw *sa, struct net_namespace *net, char *dev_name) {
  down_read(&dev_addr_sem);
  rcu_read_lock();
  int ret = 0;
  struct net_device *dev = dev_get_by_name_rcu(net, dev_name);
  if (!dev) {
    ret = -ENODEV;
  } else {
    if (!dev->addr_len)
      memset(sa->sa_data, 0, sizeof(sa->sa_data));
    else
      memcpy(sa->sa_data, dev->address, dev->addr_len < sizeof(sa->sa_data) ? dev->addr_len : sizeof(sa->sa_data));
    sa->sa_family = dev->type;
  }
  rcu_read_unlock();
  up_read(&dev_addr_sem);
  return ret;
}

// ---- name and alias --------------------------------------------------------------------------------------------

int device_change_name(struct net_device *dev, const char *newname) {
  DEV_ASSERT_RTNL();
  struct net_namespace *net = dev_net(dev);
  if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_RENAME_OK)) return -EBUSY;

  down_write(&devnet_rename_sem);
  if (!strncmp(newname, dev->name, NETDEV_NAME_SIZE)) {
    up_write(&devnet_rename_sem);
    return 0;
  }
  char oldname[NETDEV_NAME_SIZE];
  memcpy(oldname, dev->name, NETDEV_NAME_SIZE);
  int err = device_name_validate_and_set(net, dev, newname);
  if (err < 0) {
    up_write(&devnet_rename_sem);
    return err;
  }
  if (oldname[0] && !strchr(oldname, '%')) netdev_info(dev, "renamed from %s\n", oldname);

  u8 old_assign_type = dev->name_assign_type;
  dev->name_assign_type = NET_NAME_RENAMED;
  int ret = 0;
  bool rolled_back = false;
  for (;;) {
    // The sysfs node follows the name; if it cannot, the old name comes back.
    int moved = dev->dev_node.kobj.in_sysfs ? device_rename(&dev->dev_node, dev->name) : 0;
    if (moved) {
      memcpy(dev->name, oldname, NETDEV_NAME_SIZE);
      dev->name_assign_type = old_assign_type;
      up_write(&devnet_rename_sem);
      return moved;
    }
    up_write(&devnet_rename_sem);
    adjacency_rename_links(dev, oldname);
    spin_lock_bh(&dev_base_lock);
    netdev_name_node_del(dev->primary_name_node);
    spin_unlock_bh(&dev_base_lock);
    synchronize_rcu();
    spin_lock_bh(&dev_base_lock);
    netdev_name_node_add(net, dev->primary_name_node);
    spin_unlock_bh(&dev_base_lock);

    int refused = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (!refused) break;
    if (rolled_back) {
      pr_err("%s: name change rollback failed: %d\n", dev->name, refused);
      break;
    }
    rolled_back = true;
    ret = refused;
    down_write(&devnet_rename_sem);
    char tried[NETDEV_NAME_SIZE];
    memcpy(tried, dev->name, NETDEV_NAME_SIZE);
    memcpy(dev->name, oldname, NETDEV_NAME_SIZE);
    memcpy(oldname, tried, NETDEV_NAME_SIZE);
    u8 t = dev->name_assign_type;
    dev->name_assign_type = old_assign_type;
    old_assign_type = t;
  }
  return rolled_back ? ret : err;
}

int dev_set_alias(struct net_device *dev, const char *alias, size_t len) {
  if (len >= 256) return -EINVAL;
  struct dev_ifalias *new_alias = nullptr;
  if (len) {
    new_alias = (struct dev_ifalias *)kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL);
    if (!new_alias) return -ENOMEM;
    memcpy(new_alias->text, alias, len);
    new_alias->text[len] = 0;
  }
  mutex_lock(&ifalias_mutex);
  struct dev_ifalias *old = dev->ifalias;
  rcu_assign_pointer(dev->ifalias, new_alias);
  mutex_unlock(&ifalias_mutex);
  if (old) kfree_rcu(old, rcu);
  return (int)len;
}

int device_alias_get(const struct net_device *dev, char *name, size_t len) {
  int ret = 0;
  rcu_read_lock();
  struct dev_ifalias *alias = rcu_dereference(dev->ifalias);
  if (alias) ret = snprintf(name, len, "%s", alias->text);
  rcu_read_unlock();
  return ret;
}

// ---- carrier, protocol-down, presence and identity -------------------------------------------------------------

int dev_change_carrier(struct net_device *dev, bool new_carrier) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_change_carrier) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return dev->driver_ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(struct net_device *dev, bool proto_down) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_change_proto_down) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return dev->driver_ops->ndo_change_proto_down(dev, proto_down);
}

int dev_change_proto_down_generic(struct net_device *dev, bool proto_down) {
  if (proto_down)
    netif_carrier_off(dev);
  else
    netif_carrier_on(dev);
  dev->proto_down = proto_down;
  return 0;
}

void dev_change_proto_down_reason(struct net_device *dev, unsigned long mask, u32 value) {
  if (!mask) {
    dev->proto_down_reason = value;
    return;
  }
  for (unsigned int b = 0; b < 32; b++) {
    if (!(mask & (1ul << b))) continue;
    if (value & (1u << b))
      dev->proto_down_reason |= 1u << b;
    else
      dev->proto_down_reason &= ~(1u << b);
  }
}

void netif_device_detach(struct net_device *dev) {
  if (test_and_clear_bit(LINK_PRESENT, &dev->link_state_bits) && netif_running(dev)) netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev) {
  if (!test_and_set_bit(LINK_PRESENT, &dev->link_state_bits) && netif_running(dev)) {
    for (unsigned int i = 0; i < dev->tx_queue_count; i++) netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
    // The watchdog stopped while the device was away.
    __netdev_watchdog_up(dev);
  }
}

void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev) {
  bool dormant = rootdev->operstate == IF_OPER_DORMANT;
  if (dormant != netif_dormant(dev)) {
    if (dormant)
      set_bit(LINK_DORMANT, &dev->link_state_bits);
    else
      clear_bit(LINK_DORMANT, &dev->link_state_bits);
    linkwatch_fire_event(dev);
  }
  bool testing = rootdev->operstate == IF_OPER_TESTING;
  if (testing != netif_testing(dev)) {
    if (testing)
      set_bit(LINK_TESTING, &dev->link_state_bits);
    else
      clear_bit(LINK_TESTING, &dev->link_state_bits);
    linkwatch_fire_event(dev);
  }
  if (netif_carrier_ok(rootdev))
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
}

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_get_phys_port_id) return -EOPNOTSUPP;
  return dev->driver_ops->ndo_get_phys_port_id(dev, ppid);
}

// A device with a devlink port leaves the answer to devlink.
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len) {
  if (dev->driver_ops && dev->driver_ops->ndo_get_phys_port_name) {
    int err = dev->driver_ops->ndo_get_phys_port_name(dev, name, len);
    if (err != -EOPNOTSUPP) return err;
  }
  return devlink_compat_port_name_get(dev, name, len);
}

int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse) {
  if (dev->driver_ops && dev->driver_ops->ndo_get_port_parent_id) {
    int err = dev->driver_ops->ndo_get_port_parent_id(dev, ppid);
    if (err != -EOPNOTSUPP) return err;
  }
  int err = devlink_compat_switch_id_get(dev, ppid);
  if (err != -EOPNOTSUPP || !recurse) return err;
  // A stacked device answers for its lowers when they all agree.
  struct netdev_phys_item_id first = {};
  struct list_head *iter;
  struct net_device *lower;
  netdev_for_each_lower_dev(dev, lower, iter) {
    err = dev_get_port_parent_id(lower, ppid, true);
    if (err) break;
    if (!first.id_len)
      first = *ppid;
    else if (first.id_len != ppid->id_len || memcmp(first.id, ppid->id, first.id_len))
      return -EOPNOTSUPP;
  }
  return err;
}

bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b) {
  struct netdev_phys_item_id a_id = {}, b_id = {};
  if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true)) return false;
  return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}
