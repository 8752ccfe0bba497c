// Stacked devices: the upper and lower adjacency records kept on both
// devices of a relation, with their "upper_%s", "lower_%s" and "master"
// sysfs links, linking and unlinking with their checks and events, the
// nesting depths, the two-step change of upper device, the walks over the
// device graph and the forward-path query of flow offload.
#include "dev_internal.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

enum class adj_dir { upper, lower };

struct list_head *adj_list(struct net_device *dev, adj_dir dir) {
  return dir == adj_dir::upper ? &dev->upper_adjacency : &dev->lower_adjacency;
}

struct adjacency_record *record_of(struct list_head *pos) { return container_of(pos, struct adjacency_record, list); }

struct adjacency_record *find_record(struct net_device *neighbour, struct list_head *list) {
  struct adjacency_record *adj;
  list_for_each_entry(adj, list, list) {
    if (adj->neighbour_dev == neighbour) return adj;
  }
  return nullptr;
}

// The next record of the list after *iter, optionally past ignored ones.
struct adjacency_record *next_record(struct list_head *head, struct list_head **iter, bool skip_ignored) {
  for (struct list_head *pos = (*iter)->next; pos != head; pos = pos->next) {
    *iter = pos;
    struct adjacency_record *adj = record_of(pos);
    if (!skip_ignored || !adj->ignore) return adj;
  }
  *iter = head;
  return nullptr;
}

// The depth-first walk: the callback runs on every arrival at a device
// (descending or coming back), never on the start device.
int walk(struct net_device *dev, adj_dir dir, bool skip_ignored, netdev_walk_fn fn, void *priv) {
  struct net_device *dev_stack[MAX_NEST_DEV + 1];
  struct list_head *iter_stack[MAX_NEST_DEV + 1];
  int cur = 0;
  struct net_device *now = dev;
  struct list_head *iter = adj_list(dev, dir);
  for (;;) {
    if (now != dev) {
      int ret = fn(now, priv);
      if (ret) return ret;
    }
    struct net_device *next = nullptr;
    struct list_head *niter = nullptr;
    struct adjacency_record *adj = next_record(adj_list(now, dir), &iter, skip_ignored);
    if (adj && cur < (int)MAX_NEST_DEV + 1) {
      next = adj->neighbour_dev;
      niter = adj_list(next, dir);
      dev_stack[cur] = now;
      iter_stack[cur++] = iter;
    } else {
      if (!cur) return 0;
      cur--;
      next = dev_stack[cur];
      niter = iter_stack[cur];
    }
    now = next;
    iter = niter;
  }
}

int is_device(struct net_device *dev, void *target) { return dev == target; }

// Reachable at any depth in that direction, ignored records left out.
bool reachable(struct net_device *from, struct net_device *to, adj_dir dir) {
  return walk(from, dir, true, is_device, to) != 0;
}

u8 depth_over(struct net_device *dev, adj_dir dir) {
  u8 max = 0;
  struct list_head *head = adj_list(dev, dir), *iter = head;
  while (struct adjacency_record *adj = next_record(head, &iter, true)) {
    u8 d = dir == adj_dir::upper ? adj->neighbour_dev->upper_depth : adj->neighbour_dev->lower_depth;
    if (d > max) max = d;
  }
  return (u8)(max + 1);
}

int update_upper_depth(struct net_device *dev, void *) {
  dev->upper_depth = depth_over(dev, adj_dir::upper);
  return 0;
}

int update_lower_depth(struct net_device *dev, void *) {
  dev->lower_depth = depth_over(dev, adj_dir::lower);
  return 0;
}

// The depths after the relation lower-upper changed: upper depths of the
// lower device and everything below it, lower depths of the upper device
// and everything above it.
void update_depths(struct net_device *lower, struct net_device *upper) {
  update_upper_depth(lower, nullptr);
  walk(lower, adj_dir::lower, true, update_upper_depth, nullptr);
  update_lower_depth(upper, nullptr);
  walk(upper, adj_dir::upper, true, update_lower_depth, nullptr);
}

int add_addr_difference(struct net_device *upper, void *priv) {
  struct net_device *dev = (struct net_device *)priv;
  if (!upper->address) return 0;
  for (unsigned int i = 0; i < dev->addr_len && i < MAX_ADDR_LEN; i++)
    dev->upper_addr_mask[i] |= dev->address[i] ^ upper->address[i];
  return 0;
}

int update_addr_mask(struct net_device *dev, void *) {
  memset(dev->upper_addr_mask, 0, sizeof(dev->upper_addr_mask));
  if (dev->address) walk(dev, adj_dir::upper, false, add_addr_difference, dev);
  return 0;
}

// "upper_NAME" or "lower_NAME".
void link_name(char *buf, size_t size, adj_dir dir, const char *name) {
  snprintf(buf, size, dir == adj_dir::upper ? "upper_%s" : "lower_%s", name);
}

int sysfs_add_adjacency_link(struct net_device *dev, struct net_device *neighbour, adj_dir dir) {
  char name[8 + NETDEV_NAME_SIZE];
  link_name(name, sizeof(name), dir, neighbour->name);
  return sysfs_create_link(&dev->dev_node.kobj, &neighbour->dev_node.kobj, name);
}

void sysfs_del_adjacency_link(struct net_device *dev, const char *neighbour_name, adj_dir dir) {
  char name[8 + NETDEV_NAME_SIZE];
  link_name(name, sizeof(name), dir, neighbour_name);
  sysfs_remove_link(&dev->dev_node.kobj, name);
}

int adjacency_insert(struct net_device *dev, struct net_device *neighbour, adj_dir dir, void *private_data,
                     bool master) {
  struct list_head *list = adj_list(dev, dir);
  struct adjacency_record *adj = find_record(neighbour, list);
  if (adj) {
    adj->ref_count++;
    return 0;
  }
  adj = (struct adjacency_record *)kmalloc(sizeof(*adj), GFP_KERNEL);
  if (!adj) return -ENOMEM;
  adj->neighbour_dev = neighbour;
  adj->master = master;
  adj->ignore = false;
  adj->ref_count = 1;
  adj->private_data = private_data;
  dev_hold(neighbour);

  bool same_net = net_eq(dev_net(dev), dev_net(neighbour));
  int err = 0;
  if (same_net) err = sysfs_add_adjacency_link(dev, neighbour, dir);
  if (!err && master) {
    err = sysfs_create_link(&dev->dev_node.kobj, &neighbour->dev_node.kobj, "master");
    if (err && same_net) sysfs_del_adjacency_link(dev, neighbour->name, dir);
  }
  if (err) {
    dev_put(neighbour);
    kfree(adj);
    return err;
  }
  if (master)
    list_add(&adj->list, list);
  else
    list_add_tail(&adj->list, list);
  return 0;
}

void adjacency_remove(struct net_device *dev, struct net_device *neighbour, u16 count, adj_dir dir) {
  struct adjacency_record *adj = find_record(neighbour, adj_list(dev, dir));
  if (!adj) {
    pr_err("Adjacency does not exist for device %s from %s\n", dev->name, neighbour->name);
    WARN_ON(1);
    return;
  }
  if (adj->ref_count > count) {
    adj->ref_count = (u16)(adj->ref_count - count);
    return;
  }
  if (adj->master) sysfs_remove_link(&dev->dev_node.kobj, "master");
  if (net_eq(dev_net(dev), dev_net(neighbour))) sysfs_del_adjacency_link(dev, neighbour->name, dir);
  list_del(&adj->list);
  dev_put(neighbour);
  kfree_rcu(adj, rcu);
}

// Both records of the relation: the upper record on the lower device and
// the lower record on the upper device.
int link_records(struct net_device *dev, struct net_device *upper_dev, bool master, void *private_data) {
  int err = adjacency_insert(dev, upper_dev, adj_dir::upper, private_data, master);
  if (err) return err;
  err = adjacency_insert(upper_dev, dev, adj_dir::lower, private_data, false);
  if (err) {
    adjacency_remove(dev, upper_dev, 1, adj_dir::upper);
    return err;
  }
  return 0;
}

void unlink_records(struct net_device *dev, struct net_device *upper_dev) {
  adjacency_remove(dev, upper_dev, 1, adj_dir::upper);
  adjacency_remove(upper_dev, dev, 1, adj_dir::lower);
}

int upper_dev_link_core(struct net_device *dev, struct net_device *upper_dev, bool master, void *upper_priv,
                        void *upper_info, struct netlink_extended_ack *extack) {
  DEV_ASSERT_RTNL();
  if (dev == upper_dev) return -EBUSY;
  // A loop: the lower device sits above the upper one already.
  if (reachable(upper_dev, dev, adj_dir::upper)) return -EBUSY;
  if ((unsigned int)dev->lower_depth + upper_dev->upper_depth > MAX_NEST_DEV) return -EMLINK;
  if (!master) {
    if (reachable(dev, upper_dev, adj_dir::upper)) return -EEXIST;
  } else {
    if (!list_empty(&dev->upper_adjacency)) {
      struct adjacency_record *first = record_of(dev->upper_adjacency.next);
      if (first->master && !first->ignore) return first->neighbour_dev == upper_dev ? -EEXIST : -EBUSY;
    }
  }

  struct netdev_notifier_changeupper_info info = {};
  info.info.dev = dev;
  info.info.extack = extack;
  info.upper_dev = upper_dev;
  info.master = master;
  info.linking = true;
  info.upper_info = upper_info;
  int ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info));
  if (ret) return ret;

  ret = link_records(dev, upper_dev, master, upper_priv);
  if (ret) return ret;
  netdev_upper_addr_mask_update(dev);

  ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info));
  if (ret) {
    unlink_records(dev, upper_dev);
    netdev_upper_addr_mask_update(dev);
    return ret;
  }
  update_depths(dev, upper_dev);
  return 0;
}

void adjacency_set_ignore(struct net_device *upper, struct net_device *lower, bool value) {
  if (struct adjacency_record *adj = find_record(lower, &upper->lower_adjacency)) adj->ignore = value;
  if (struct adjacency_record *adj = find_record(upper, &lower->upper_adjacency)) adj->ignore = value;
}

struct net_device *next_neighbour(struct net_device *dev, struct list_head **iter, adj_dir dir) {
  struct adjacency_record *adj = next_record(adj_list(dev, dir), iter, false);
  return adj ? adj->neighbour_dev : nullptr;
}

void *next_private(struct net_device *dev, struct list_head **iter) {
  struct adjacency_record *adj = next_record(&dev->lower_adjacency, iter, false);
  return adj ? adj->private_data : nullptr;
}

} // namespace

// ---- linking ---------------------------------------------------------------------------------------------------

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_extended_ack *extack) {
  return upper_dev_link_core(dev, upper_dev, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
                                 void *upper_info, struct netlink_extended_ack *extack) {
  return upper_dev_link_core(dev, upper_dev, true, upper_priv, upper_info, extack);
}

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev) {
  DEV_ASSERT_RTNL();
  struct netdev_notifier_changeupper_info info = {};
  info.info.dev = dev;
  info.upper_dev = upper_dev;
  info.master = netdev_master_upper_dev_get(dev) == upper_dev;
  info.linking = false;
  call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info);
  unlink_records(dev, upper_dev);
  netdev_upper_addr_mask_update(dev);
  call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info);
  update_depths(dev, upper_dev);
}

int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
                                   struct netlink_extended_ack *extack) {
  if (!new_dev) return 0;
  bool distinct_old = old_dev && old_dev != new_dev;
  if (distinct_old) adjacency_set_ignore(old_dev, dev, true);
  int err = netdev_upper_dev_link(dev, new_dev, extack);
  if (err) {
    if (distinct_old) adjacency_set_ignore(old_dev, dev, false);
    return err;
  }
  return 0;
}

void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev) {
  if (!new_dev || !old_dev || old_dev == new_dev) return;
  adjacency_set_ignore(old_dev, dev, false);
  netdev_upper_dev_unlink(dev, old_dev);
}

void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev) {
  if (!new_dev) return;
  if (old_dev && old_dev != new_dev) adjacency_set_ignore(old_dev, dev, false);
  netdev_upper_dev_unlink(dev, new_dev);
}

// ---- queries ---------------------------------------------------------------------------------------------------

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev) {
  DEV_ASSERT_RTNL();
  return walk(dev, adj_dir::upper, false, is_device, upper_dev) != 0;
}

bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev) {
  return walk(dev, adj_dir::upper, false, is_device, upper_dev) != 0;
}

bool netdev_has_any_upper_dev(struct net_device *dev) {
  DEV_ASSERT_RTNL();
  return !list_empty(&dev->upper_adjacency);
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev) {
  if (list_empty(&dev->upper_adjacency)) return nullptr;
  struct adjacency_record *adj = record_of(dev->upper_adjacency.next);
  return adj->master ? adj->neighbour_dev : nullptr;
}

struct net_device *netdev_master_upper_dev_get(struct net_device *dev) {
  DEV_ASSERT_RTNL();
  return netdev_master_upper_dev_get_rcu(dev);
}

struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter) {
  return next_neighbour(dev, iter, adj_dir::upper);
}

struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter) {
  return next_neighbour(dev, iter, adj_dir::lower);
}

struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter) {
  return next_neighbour(dev, iter, adj_dir::lower);
}

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter) {
  return next_private(dev, iter);
}

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter) {
  return next_private(dev, iter);
}

void *netdev_lower_get_first_private_rcu(struct net_device *dev) {
  if (list_empty(&dev->lower_adjacency)) return nullptr;
  return record_of(dev->lower_adjacency.next)->private_data;
}

void *netdev_adjacent_get_private(struct list_head *adj_list) { return record_of(adj_list)->private_data; }

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev) {
  if (!lower_dev) return nullptr;
  struct adjacency_record *adj = find_record(lower_dev, &dev->lower_adjacency);
  return adj ? adj->private_data : nullptr;
}

int netdev_walk_all_upper_dev_rcu(struct net_device *dev, netdev_walk_fn fn, void *priv) {
  return walk(dev, adj_dir::upper, false, fn, priv);
}

int netdev_walk_all_lower_dev(struct net_device *dev, netdev_walk_fn fn, void *priv) {
  return walk(dev, adj_dir::lower, false, fn, priv);
}

int netdev_walk_all_lower_dev_rcu(struct net_device *dev, netdev_walk_fn fn, void *priv) {
  return walk(dev, adj_dir::lower, false, fn, priv);
}

struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct skbuff *skb, bool all_slaves) {
  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (!ops || !ops->ndo_get_xmit_slave) return nullptr;
  return ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

int dev_fill_forward_path(const struct net_device *dev, const u8 *daddr, struct net_device_path_stack *stack) {
  stack->num_paths = 0;
  if (!dev) return 0;
  struct net_device_path_ctx ctx = {};
  ctx.dev = dev;
  memcpy(ctx.daddr, daddr, sizeof(ctx.daddr));
  int ret = 0;
  while (ctx.dev && ctx.dev->driver_ops && ctx.dev->driver_ops->ndo_fill_forward_path) {
    if (WARN_ON_ONCE(stack->num_paths >= (int)NET_DEVICE_PATH_STACK_MAX)) return -1;
    struct net_device_path *path = &stack->path[stack->num_paths++];
    memset(path, 0, sizeof(*path));
    const struct net_device *before = ctx.dev;
    ret = ctx.dev->driver_ops->ndo_fill_forward_path(&ctx, path);
    if (ret < 0) return -1;
    if (WARN_ON_ONCE(ctx.dev == before)) return -1;
  }
  if (!ctx.dev) return ret;
  if (WARN_ON_ONCE(stack->num_paths >= (int)NET_DEVICE_PATH_STACK_MAX)) return -1;
  struct net_device_path *path = &stack->path[stack->num_paths++];
  memset(path, 0, sizeof(*path));
  path->type = DEV_PATH_ETHERNET;
  path->dev = ctx.dev;
  return ret;
}

// ---- address masks and links -------------------------------------------------------------------------------------

void netdev_upper_addr_mask_update(struct net_device *dev) {
  update_addr_mask(dev, nullptr);
  walk(dev, adj_dir::lower, false, update_addr_mask, nullptr);
}

void adjacency_rename_links(struct net_device *dev, const char *oldname) {
  struct adjacency_record *adj;
  list_for_each_entry(adj, &dev->upper_adjacency, list) {
    struct net_device *upper = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(upper))) continue;
    sysfs_del_adjacency_link(upper, oldname, adj_dir::lower);
    sysfs_add_adjacency_link(upper, dev, adj_dir::lower);
  }
  list_for_each_entry(adj, &dev->lower_adjacency, list) {
    struct net_device *lower = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(lower))) continue;
    sysfs_del_adjacency_link(lower, oldname, adj_dir::upper);
    sysfs_add_adjacency_link(lower, dev, adj_dir::upper);
  }
}

void adjacency_remove_links(struct net_device *dev) {
  struct adjacency_record *adj;
  list_for_each_entry(adj, &dev->upper_adjacency, list) {
    struct net_device *upper = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(upper))) continue;
    sysfs_del_adjacency_link(dev, upper->name, adj_dir::upper);
    sysfs_del_adjacency_link(upper, dev->name, adj_dir::lower);
  }
  list_for_each_entry(adj, &dev->lower_adjacency, list) {
    struct net_device *lower = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(lower))) continue;
    sysfs_del_adjacency_link(dev, lower->name, adj_dir::lower);
    sysfs_del_adjacency_link(lower, dev->name, adj_dir::upper);
  }
}

void adjacency_add_links(struct net_device *dev) {
  struct adjacency_record *adj;
  list_for_each_entry(adj, &dev->upper_adjacency, list) {
    struct net_device *upper = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(upper))) continue;
    sysfs_add_adjacency_link(dev, upper, adj_dir::upper);
    sysfs_add_adjacency_link(upper, dev, adj_dir::lower);
  }
  list_for_each_entry(adj, &dev->lower_adjacency, list) {
    struct net_device *lower = adj->neighbour_dev;
    if (!net_eq(dev_net(dev), dev_net(lower))) continue;
    sysfs_add_adjacency_link(dev, lower, adj_dir::lower);
    sysfs_add_adjacency_link(lower, dev, adj_dir::upper);
  }
}
