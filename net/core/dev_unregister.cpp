// Unregistration in two phases and moves between namespaces.  The first
// phase runs under the routing-netlink lock for a whole batch: close,
// unlist, tear down and announce.  The second runs when the lock is
// released: it waits until nobody holds a reference to the device and
// frees it.  A namespace that dies gives its movable devices back to the
// initial namespace and unregisters the rest.
#include "dev_internal.h"
#include "net/dev_xdp.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/qdisc.h"
#include "net/skbuff.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/sched.h"
#include "nolvo/wait.h"

DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

namespace {

// Devices whose first phase is done, waiting for the second.
LIST_HEAD(net_todo_list);

} // namespace

// ---- the first phase -----------------------------------------------------------------------------------------

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head) {
  DEV_ASSERT_RTNL();
  if (head) {
    list_move_tail(&dev->unregister_link, head);
    return;
  }
  LIST_HEAD(single);
  list_add(&dev->unregister_link, &single);
  unregister_netdevice_many(&single);
}

void unregister_netdevice_many(struct list_head *head) {
  BUG_ON(dev_boot_phase);
  if (list_empty(head)) return;
  DEV_ASSERT_RTNL();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, unregister_link) {
    if (dev->reg_state == NETREG_UNINITIALIZED) {
      pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
      WARN_ON(1);
      list_del_init(&dev->unregister_link);
      continue;
    }
    dev->dismantling = true;
    BUG_ON(dev->reg_state != NETREG_REGISTERED);
  }
  if (list_empty(head)) return;

  // Close them together, then take them out of every lookup.
  LIST_HEAD(close_head);
  list_for_each_entry(dev, head, unregister_link) list_add_tail(&dev->close_link, &close_head);
  dev_close_many(&close_head, true);
  list_for_each_entry(dev, head, unregister_link) {
    unlist_netdevice(dev);
    dev->reg_state = NETREG_UNREGISTERING;
  }
  // The backlogs are flushed here rather than by a work item on the
  // high-priority workqueue: namespace clean-up runs this on the reclaim-safe
  // "netns" workqueue, and waiting there for a workqueue without
  // WQ_MEM_RECLAIM would warn on every namespace that dies with devices.
  backlog_flush_dying();
  synchronize_net();

  list_for_each_entry(dev, head, unregister_link) {
    dev_qdiscs_teardown(dev);
    device_xdp_uninstall(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    // The delete-link message describes the device while it is complete.
    struct skbuff *skb = nullptr;
    if (!dev->link_kind || dev->link_kind_state == 0) skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0u, GFP_KERNEL);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    netdev_name_node_alt_flush(dev);
    netdev_name_node_free(dev->primary_name_node);
    dev->primary_name_node = nullptr;
    if (dev->driver_ops && dev->driver_ops->ndo_uninit) dev->driver_ops->ndo_uninit(dev);
    if (skb) rtnl_link_notify_send(skb, dev, GFP_KERNEL);
    // The notifiers must have unlinked every stacked device.
    WARN_ON(!list_empty(&dev->upper_adjacency));
    WARN_ON(!list_empty(&dev->lower_adjacency));
    netdev_sysfs_unregister(dev);
  }
  synchronize_net();

  list_for_each_entry(dev, head, unregister_link) {
    dev_put(dev);
    list_add_tail(&dev->todo_link, &net_todo_list);
    dev_net(dev)->unregistering_count++;
  }
  list_for_each_entry_safe(dev, tmp, head, unregister_link) list_del_init(&dev->unregister_link);
}

void unregister_netdev(struct net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

// ---- the second phase ----------------------------------------------------------------------------------------

namespace {

inline constexpr unsigned long REBROADCAST_TICKS = 1 * HZ;
inline constexpr unsigned long WARNING_TICKS = 10 * HZ;
inline constexpr unsigned int LONGEST_SLEEP_MS = 250;

// Waits until the device's reference count is 0.  Holders are reminded
// with NETDEV_UNREGISTER every second; every 10 seconds the wait is logged.
void netdev_wait_allrefs(struct net_device *dev) {
  link_watch_forget_device(dev);
  unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
  unsigned int sleep_ms = 0;
  int refcnt = netdev_refcnt_read(dev);
  while (refcnt != 0) {
    if (time_after(jiffies, rebroadcast_time + REBROADCAST_TICKS)) {
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      rtnl_unlock_and_free_deferred();
      rcu_barrier();
      rtnl_lock();
      // No link event may stay pending for the device.
      if (test_bit(LINK_WATCH_PENDING, &dev->link_state_bits)) link_watch_run_queue();
      rtnl_unlock_and_free_deferred();
      rebroadcast_time = jiffies;
    }
    if (!sleep_ms) {
      rcu_barrier();
      sleep_ms = 1;
    } else {
      msleep(sleep_ms);
      sleep_ms = sleep_ms * 2 > LONGEST_SLEEP_MS ? LONGEST_SLEEP_MS : sleep_ms * 2;
    }
    refcnt = netdev_refcnt_read(dev);
    if (refcnt && time_after(jiffies, warning_time + WARNING_TICKS)) {
      pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
      warning_time = jiffies;
    }
  }
}

} // namespace

void device_todo_run(void) {
  LIST_HEAD(list);
  list_splice_init(&net_todo_list, &list);
  rtnl_unlock_and_free_deferred();
  if (!list_empty(&list)) rcu_barrier();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &list, todo_link) {
    list_del_init(&dev->todo_link);
    if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
      pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
      dump_stack();
      continue;
    }
    dev->reg_state = NETREG_UNREGISTERED;
    netdev_wait_allrefs(dev);
    BUG_ON(!list_empty(&dev->all_taps));
    BUG_ON(!list_empty(&dev->device_taps));
    WARN_ON(dev->ip_ptr);
    WARN_ON(dev->ip6_ptr);
    struct net_namespace *net = dev_net(dev);
    if (dev->private_destructor) dev->private_destructor(dev);
    if (dev->free_on_unregister) free_netdev(dev);
    rtnl_lock();
    net->unregistering_count--;
    rtnl_unlock_and_free_deferred();
    wake_up(&netdev_unregistering_wq);
    // The reference unregistration took on the node; the last one frees the device.
    put_device(&dev->dev_node);
  }
}

// ---- moving a device to another namespace ----------------------------------------------------------------

int dev_change_net_namespace(struct net_device *dev, struct net_namespace *net, const char *pat) {
  DEV_ASSERT_RTNL();
  if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
  if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
  struct net_namespace *net_old = dev_net(dev);
  if (net_eq(net_old, net)) return 0;

  // Alternative names go along: one taken there refuses the move, as the
  // name hash holds each name once.
  struct name_node *alt;
  list_for_each_entry(alt, &dev->primary_name_node->list, list) {
    if (netdev_name_in_use(net, alt->name)) return -EEXIST;
  }

  // The name must be free there, or a template gives one that is.
  if (netdev_name_in_use(net, dev->name)) {
    if (!pat) return -EEXIST;
    int err = device_name_validate_and_set(net, dev, pat);
    if (err < 0) return err;
  }

  if (dev->flags & IFF_UP) dev_close(dev);
  unlist_netdevice(dev);
  spin_lock_bh(&dev_base_lock);
  list_for_each_entry(alt, &dev->primary_name_node->list, list) netdev_name_node_del(alt);
  spin_unlock_bh(&dev_base_lock);
  synchronize_net();
  dev_qdiscs_teardown(dev);
  // Users of the device let go of it as if it went away.
  call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
  rcu_barrier();

  int new_nsid = peernet2id_alloc(net_old, net, GFP_KERNEL);
  int new_ifindex = __dev_get_by_index(net, dev->ifindex) ? dev_index_reserve(net, 0) : dev->ifindex;
  rtnl_link_notify_newnet(RTM_DELLINK, dev, ~0u, GFP_KERNEL, &new_nsid, new_ifindex);
  dev_uc_flush(dev);
  dev_mc_flush(dev);
  kobject_uevent(&dev->dev_node.kobj, KOBJ_REMOVE);
  adjacency_remove_links(dev);

  move_netdevice_notifiers_dev_net(dev, net);
  dev_net_set(dev, net);
  dev->ifindex = new_ifindex;

  kobject_uevent(&dev->dev_node.kobj, KOBJ_ADD);
  adjacency_add_links(dev);
  // Renaming the node to its own name moves it to the new namespace's tag.
  int err = device_rename(&dev->dev_node, dev->name);
  WARN_ON(err);
  err = netdev_sysfs_change_owner(dev, net_old, net);
  WARN_ON(err);

  spin_lock_bh(&dev_base_lock);
  list_for_each_entry(alt, &dev->primary_name_node->list, list) netdev_name_node_add(net, alt);
  spin_unlock_bh(&dev_base_lock);
  list_netdevice(dev);
  call_netdevice_notifiers(NETDEV_REGISTER, dev);
  rtnl_link_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
  synchronize_net();
  return 0;
}

// ---- namespaces that die ---------------------------------------------------------------------------------

namespace {

// Movable devices go back to the initial namespace, under their own name
// when it is free there, else as "dev" and their index, else the lowest
// free "dev%d".
void default_device_exit_net(struct net_namespace *net) {
  rtnl_lock();
  struct net_device *dev, *aux;
  list_for_each_entry_safe(dev, aux, &net->device_list, namespace_link) {
    if (dev->features & NETIF_F_NETNS_LOCAL) continue;
    if (dev->link_kind && !dev->link_kind->netns_refund) continue;
    // Alternative names taken in the initial namespace are dropped: the
    // device itself must get back.
    struct name_node *alt, *next;
    list_for_each_entry_safe(alt, next, &dev->primary_name_node->list, list) {
      if (netdev_name_in_use(&init_net, alt->name)) netdev_name_node_alt_destroy(dev, alt->name);
    }
    char fb_name[NETDEV_NAME_SIZE];
    snprintf(fb_name, NETDEV_NAME_SIZE, "dev%d", dev->ifindex);
    if (netdev_name_in_use(&init_net, fb_name)) snprintf(fb_name, NETDEV_NAME_SIZE, "dev%%d");
    int err = dev_change_net_namespace(dev, &init_net, fb_name);
    if (err) {
      pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
      BUG();
    }
  }
  rtnl_unlock();
}

bool any_unregistering(struct list_head *net_list) {
  struct net_namespace *net;
  list_for_each_entry(net, net_list, exit_list) {
    if (READ_ONCE(net->unregistering_count)) return true;
  }
  return false;
}

// Waits, with the lock taken again each time, until none of the dying
// namespaces has devices in their second phase; returns with the lock.
void rtnl_lock_unregistering(struct list_head *net_list) {
  for (;;) {
    rtnl_lock();
    if (!any_unregistering(net_list)) return;
    rtnl_unlock();
    wait_event(netdev_unregistering_wq, !any_unregistering(net_list));
  }
}

void default_device_exit_batch(struct list_head *net_list) {
  LIST_HEAD(dev_kill_list);
  rtnl_lock_unregistering(net_list);
  struct net_namespace *net;
  list_for_each_entry(net, net_list, exit_list) {
    struct net_device *dev, *aux;
    list_for_each_entry_safe_reverse(dev, aux, &net->device_list, namespace_link) {
      if (dev->link_kind && dev->link_kind->dellink)
        dev->link_kind->dellink(dev, &dev_kill_list);
      else
        unregister_netdevice_queue(dev, &dev_kill_list);
    }
  }
  unregister_netdevice_many(&dev_kill_list);
  rtnl_unlock();
}

} // namespace

struct pernet_ops_record default_device_net_ops = {
    .list = {},
    .exit = default_device_exit_net,
    .exit_many = default_device_exit_batch,
};
