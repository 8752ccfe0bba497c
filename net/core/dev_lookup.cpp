// Device lookup, alternative names and the netdevice notifier chain with
// its replay of existing devices to new listeners.
#include "dev_internal.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Walks back from pos (exclusive) to the head.
#define list_for_each_entry_continue_reverse(pos, head, member) \
  for (pos = list_prev_entry(pos, member); &pos->member != (head); pos = list_prev_entry(pos, member))

// ---- lookup --------------------------------------------------------------------------------------------

struct name_node *netdev_name_node_lookup(struct net_namespace *net, const char *name) {
  if (!net->name_hash) return nullptr;
  struct name_node *nn;
  // The bucket comes from the first 16 bytes; the whole name must match
  // (alternative names are longer, and may share those 16 bytes).
  hlist_for_each_entry(nn, &net->name_hash[dev_name_bucket(net, name)], hlist) {
    if (!strcmp(nn->name, name)) return nn;
  }
  return nullptr;
}

struct net_device *__dev_get_by_name(struct net_namespace *net, const char *name) {
  struct name_node *nn = netdev_name_node_lookup(net, name);
  return nn ? nn->dev : nullptr;
}
struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name) {
  return __dev_get_by_name(net, name);
}
struct net_device *dev_get_by_name(struct net_namespace *net, const char *name) {
  rcu_read_lock();
  struct net_device *dev = dev_get_by_name_rcu(net, name);
  dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

struct net_device *__dev_get_by_index(struct net_namespace *net, int ifindex) {
  if (!net->index_hash) return nullptr;
  struct net_device *dev;
  hlist_for_each_entry(dev, dev_index_bucket(net, ifindex), index_link) {
    if (dev->ifindex == ifindex) return dev;
  }
  return nullptr;
}
struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex) {
  return __dev_get_by_index(net, ifindex);
}
struct net_device *dev_get_by_index(struct net_namespace *net, int ifindex) {
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

struct net_device *__dev_getfirstbyhwtype(struct net_namespace *net, u16 type) {
  DEV_ASSERT_RTNL();
  struct net_device *dev;
  for_each_netdev(net, dev) {
    if (dev->type == type) return dev;
  }
  return nullptr;
}
struct net_device *dev_getfirstbyhwtype(struct net_namespace *net, u16 type) {
  rcu_read_lock();
  struct net_device *dev, *found = nullptr;
  for_each_netdev_rcu(net, dev) {
    if (dev->type == type) {
      found = dev;
      dev_hold(found);
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

struct net_device *dev_getbyhwaddr_rcu(struct net_namespace *net, u16 type, const u8 *addr) {
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    if (dev->type == type && dev->address && !memcmp(dev->address, addr, dev->addr_len)) return dev;
  }
  return nullptr;
}

struct net_device *__dev_get_by_flags(struct net_namespace *net, u16 flags, u16 mask) {
  DEV_ASSERT_RTNL();
  struct net_device *dev;
  for_each_netdev(net, dev) {
    if (((dev->flags ^ flags) & mask) == 0) return dev;
  }
  return nullptr;
}

int device_name_by_index(struct net_namespace *net, char *name, int ifindex) {
  down_read(&devnet_rename_sem);
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  int ret = -ENODEV;
  if (dev) {
    strscpy(name, dev->name, NETDEV_NAME_SIZE);
    ret = 0;
  }
  rcu_read_unlock();
  up_read(&devnet_rename_sem);
  return ret;
}

// ---- alternative names ----------------------------------------------------------------------------------

int netdev_name_node_alt_create(struct net_device *dev, const char *name) {
  struct net_namespace *net = dev_net(dev);
  if (netdev_name_in_use(net, name)) return -EEXIST;
  struct name_node *nn = netdev_name_node_alloc(dev, name);
  if (!nn) return -ENOMEM;
  netdev_name_node_add(net, nn);
  list_add_tail(&nn->list, &dev->primary_name_node->list);
  return 0;
}

namespace {
void alt_node_free(struct name_node *nn) {
  list_del(&nn->list);
  netdev_name_node_del(nn);
  kfree(nn->name);
  netdev_name_node_free(nn);
}
} // namespace

int netdev_name_node_alt_destroy(struct net_device *dev, const char *name) {
  struct name_node *nn = netdev_name_node_lookup(dev_net(dev), name);
  if (!nn) return -ENOENT;
  if (nn == dev->primary_name_node || nn->dev != dev) return -EINVAL;
  alt_node_free(nn);
  return 0;
}

void netdev_name_node_alt_flush(struct net_device *dev) {
  if (!dev->primary_name_node) return;
  struct name_node *nn, *tmp;
  list_for_each_entry_safe(nn, tmp, &dev->primary_name_node->list, list) alt_node_free(nn);
}

// ---- event names ---------------------------------------------------------------------------------------------

const char *netdev_cmd_to_name(unsigned long cmd) {
  static const char *const names[] = {
      nullptr,
      "NETDEV_UP",
      "NETDEV_DOWN",
      "NETDEV_REBOOT",
      "NETDEV_CHANGE",
      "NETDEV_REGISTER",
      "NETDEV_UNREGISTER",
      "NETDEV_CHANGEMTU",
      "NETDEV_CHANGEADDR",
      "NETDEV_PRE_CHANGEADDR",
      "NETDEV_GOING_DOWN",
      "NETDEV_CHANGENAME",
      "NETDEV_FEAT_CHANGE",
      "NETDEV_BONDING_FAILOVER",
      "NETDEV_PRE_UP",
      "NETDEV_PRE_TYPE_CHANGE",
      "NETDEV_POST_TYPE_CHANGE",
      "NETDEV_POST_INIT",
      "NETDEV_RELEASE",
      "NETDEV_NOTIFY_PEERS",
      "NETDEV_JOIN",
      "NETDEV_CHANGEUPPER",
      "NETDEV_RESEND_IGMP",
      "NETDEV_PRECHANGEMTU",
      "NETDEV_CHANGEINFODATA",
      "NETDEV_BONDING_INFO",
      "NETDEV_PRECHANGEUPPER",
      "NETDEV_CHANGELOWERSTATE",
      "NETDEV_UDP_TUNNEL_PUSH_INFO",
      "NETDEV_UDP_TUNNEL_DROP_INFO",
      "NETDEV_CHANGE_TX_QUEUE_LEN",
      "NETDEV_CVLAN_FILTER_PUSH_INFO",
      "NETDEV_CVLAN_FILTER_DROP_INFO",
      "NETDEV_SVLAN_FILTER_PUSH_INFO",
      "NETDEV_SVLAN_FILTER_DROP_INFO",
  };
  static_assert(sizeof(names) / sizeof(names[0]) == NETDEV_SVLAN_FILTER_DROP_INFO + 1);
  if (cmd == 0 || cmd > NETDEV_SVLAN_FILTER_DROP_INFO) return "UNKNOWN_NETDEV_EVENT";
  return names[cmd];
}

// ---- the chains ------------------------------------------------------------------------------------------------

namespace {

struct notifier_block *netdev_chain;

// Priority order, highest first; an entry already there is refused.
int chain_register(struct notifier_block **head, struct notifier_block *nb) {
  struct notifier_block **pos = head;
  while (*pos) {
    if (*pos == nb) return -EEXIST;
    if (nb->priority > (*pos)->priority) break;
    pos = &(*pos)->next;
  }
  nb->next = *pos;
  *pos = nb;
  return 0;
}

int chain_unregister(struct notifier_block **head, struct notifier_block *nb) {
  for (struct notifier_block **pos = head; *pos; pos = &(*pos)->next) {
    if (*pos == nb) {
      *pos = nb->next;
      return 0;
    }
  }
  return -ENOENT;
}

int chain_call(struct notifier_block *head, unsigned long val, void *info) {
  int ret = NOTIFY_DONE;
  for (struct notifier_block *nb = head; nb;) {
    struct notifier_block *next = nb->next;
    ret = nb->notifier_call(nb, val, info);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}

int call_one(struct notifier_block *nb, unsigned long val, struct net_device *dev) {
  struct netdev_notifier_info info = {dev, nullptr};
  return nb->notifier_call(nb, val, &info);
}

int replay_register_one(struct notifier_block *nb, struct net_device *dev) {
  int err = notifier_to_errno(call_one(nb, NETDEV_REGISTER, dev));
  if (err) return err;
  if (dev->flags & IFF_UP) call_one(nb, NETDEV_UP, dev);
  return 0;
}

void replay_unregister_one(struct notifier_block *nb, struct net_device *dev) {
  if (dev->flags & IFF_UP) {
    call_one(nb, NETDEV_GOING_DOWN, dev);
    call_one(nb, NETDEV_DOWN, dev);
  }
  call_one(nb, NETDEV_UNREGISTER, dev);
}

// Replays a namespace's devices; on a refusal the devices before the
// refusing one are unregistered again, newest first.
int replay_register_net(struct net_namespace *net, struct notifier_block *nb) {
  struct net_device *dev;
  for_each_netdev(net, dev) {
    int err = replay_register_one(nb, dev);
    if (err) {
      list_for_each_entry_continue_reverse(dev, &net->device_list, namespace_link) replay_unregister_one(nb, dev);
      return err;
    }
  }
  return 0;
}

void replay_unregister_net(struct net_namespace *net, struct notifier_block *nb) {
  struct net_device *dev;
  for_each_netdev(net, dev) replay_unregister_one(nb, dev);
}

} // namespace

int register_netdevice_notifier(struct notifier_block *nb) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int err = chain_register(&netdev_chain, nb);
  if (!err && !dev_boot_phase) {
    struct net_namespace *net;
    for_each_net(net) {
      err = replay_register_net(net, nb);
      if (err) {
        list_for_each_entry_continue_reverse(net, &net_namespace_list, list) replay_unregister_net(net, nb);
        chain_unregister(&netdev_chain, nb);
        break;
      }
    }
  }
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb) {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int err = chain_unregister(&netdev_chain, nb);
  if (!err) {
    struct net_namespace *net;
    for_each_net(net) replay_unregister_net(net, nb);
  }
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return err;
}

namespace {

int __register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb, bool ignore_call_fail) {
  int err = chain_register(&net->device_notifier_chain, nb);
  if (err) return err;
  if (dev_boot_phase) return 0;
  err = replay_register_net(net, nb);
  if (err && !ignore_call_fail) {
    chain_unregister(&net->device_notifier_chain, nb);
    return err;
  }
  return 0;
}

int __unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb) {
  int err = chain_unregister(&net->device_notifier_chain, nb);
  if (err) return err;
  replay_unregister_net(net, nb);
  return 0;
}

} // namespace

int register_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb) {
  rtnl_lock();
  int err = __register_netdevice_notifier_net(net, nb, false);
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier_net(struct net_namespace *net, struct notifier_block *nb) {
  rtnl_lock();
  int err = __unregister_netdevice_notifier_net(net, nb);
  rtnl_unlock();
  return err;
}

int register_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                        struct netdev_net_notifier *nn) {
  rtnl_lock();
  int err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
  if (!err) {
    nn->nb = nb;
    list_add(&nn->list, &dev->notifier_followers);
  }
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier_dev_net(struct net_device *dev, struct notifier_block *nb,
                                          struct netdev_net_notifier *nn) {
  rtnl_lock();
  list_del(&nn->list);
  int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
  rtnl_unlock();
  return err;
}

void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net_namespace *net) {
  struct netdev_net_notifier *nn;
  list_for_each_entry(nn, &dev->notifier_followers, list) {
    __unregister_netdevice_notifier_net(dev_net(dev), nn->nb);
    __register_netdevice_notifier_net(net, nn->nb, true);
  }
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info) {
  DEV_ASSERT_RTNL();
  struct net_namespace *net = dev_net(info->dev);
  int ret = chain_call(net->device_notifier_chain, val, info);
  if (ret & NOTIFY_STOP_MASK) return ret;
  return chain_call(netdev_chain, val, info);
}

int netdevice_notify_info(unsigned long val, struct netdev_notifier_info *info) {
  return call_netdevice_notifiers_info(val, info);
}

int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev, struct netlink_extended_ack *extack) {
  struct netdev_notifier_info info = {dev, extack};
  return call_netdevice_notifiers_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev) {
  return call_netdevice_notifiers_extack(val, dev, nullptr);
}

int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg) {
  struct netdev_notifier_info_ext info = {{dev, nullptr}, {arg}};
  return call_netdevice_notifiers_info(val, &info.info);
}

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_state_change(struct net_device *dev) {
  if (!(dev->flags & IFF_UP)) return;
  struct netdev_notifier_change_info change_info = {{dev, nullptr}, 0};
  call_netdevice_notifiers_info(NETDEV_CHANGE, &change_info.info);
  rtnl_link_notify(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_extended_ack *extack) {
  struct netdev_notifier_pre_changeaddr_info info = {{dev, extack}, (const unsigned char *)addr};
  return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info) {
  DEV_ASSERT_RTNL();
  struct netdev_notifier_changelowerstate_info info = {{lower_dev, nullptr}, lower_state_info};
  call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &info.info);
}

void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info) {
  struct netdev_notifier_bonding_info info = {{dev, nullptr}, *bonding_info};
  call_netdevice_notifiers_info(NETDEV_BONDING_INFO, &info.info);
}

void netdev_notify_peers(struct net_device *dev) {
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
  call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
  rtnl_unlock();
}
