// The "net" device class: every registered network device is a node
// /sys/class/net/NAME with its attribute files, a "statistics" directory
// and a "queues" set holding one directory per transmit queue (and per
// receive queue when the driver asks).  Nodes are tagged with the device's
// network namespace (the "network" namespace type), so a sysfs mount shows
// the devices of the mounting task's namespace.
#include "dev_internal.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/iw_handler.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/sched/restart.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

struct net_device *to_net_dev(struct device *d) { return container_of(d, struct net_device, dev_node); }

// A device is alive for its files until its unregistration started.
bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// ---- the namespace type --------------------------------------------------------------------------

bool net_current_may_mount(void) { return ns_capable(current_net()->user_ns, CAP_SYS_ADMIN); }

void *net_grab_current_ns(void) {
  struct net_namespace *net = current_net();
  net_passive_get(net);
  return net;
}

const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }
const void *net_initial_ns(void) { return &init_net; }
void net_drop_ns(void *ns) {
  if (ns) net_passive_put((struct net_namespace *)ns);
}

const struct kobject_ns_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .may_mount = net_current_may_mount,
    .grab_current = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial = net_initial_ns,
    .drop = net_drop_ns,
};

// ---- reading and writing device attributes -------------------------------------------------------

// Formats one field when the device is alive.
#define NETDEV_SHOW(field, fmt)                                                                      \
  ssize_t field##_show(struct device *d, struct device_attribute_file *, char *buf) {               \
    struct net_device *dev = to_net_dev(d);                                                         \
    return dev_isalive(dev) ? sysfs_emit(buf, fmt, dev->field) : -EINVAL;                            \
  }

// The writers only try the routing-netlink lock: unregistration holds it while
// it waits for the files to be released, so a writer restarts its call.
// The write protocol shared by the read-write attributes.
ssize_t netdev_store(struct device *d, const char *buf, size_t len, bool global_cap,
                     int (*set)(struct net_device *dev, unsigned long value)) {
  struct net_device *dev = to_net_dev(d);
  if (global_cap && !capable(CAP_NET_ADMIN)) return -EPERM;
  if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  unsigned long value;
  int ret = kstrtoul(buf, 0, &value);
  if (ret) return ret;
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t result = 0;
  if (dev_isalive(dev)) {
    ret = set(dev, value);
    result = ret ? ret : (ssize_t)len;
  }
  rtnl_unlock();
  return result;
}

NETDEV_SHOW(device_group, "%d\n")
NETDEV_SHOW(type, "%d\n")
NETDEV_SHOW(dev_id, "%#x\n")
NETDEV_SHOW(dev_port, "%d\n")
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_SHOW(addr_assign_type, "%d\n")
NETDEV_SHOW(addr_len, "%d\n")
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_SHOW(mtu, "%d\n")
NETDEV_SHOW(flags, "%#x\n")
NETDEV_SHOW(tx_queue_len, "%d\n")
NETDEV_SHOW(gro_flush_timeout, "%u\n")
NETDEV_SHOW(napi_defer_hard_irqs, "%d\n")
NETDEV_SHOW(proto_down, "%d\n")

ssize_t netdev_group_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, false, [](struct net_device *dev, unsigned long v) {
    dev_set_group(dev, (int)v);
    return 0;
  });
}

ssize_t iflink_show(struct device *d, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}

ssize_t name_assign_type_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev) || dev->name_assign_type == NET_NAME_UNKNOWN) return -EINVAL;
  return sysfs_emit(buf, "%d\n", dev->name_assign_type);
}

ssize_t address_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  return sysfs_format_mac(buf, dev->address, dev->addr_len);
}

ssize_t broadcast_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}

// The driver's link settings, read while the device runs: the speed, or
// the duplex as a word.
ssize_t link_settings_show(struct device *d, char *buf, bool duplex) {
  struct net_device *dev = to_net_dev(d);
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t ret = -EINVAL;
  struct link_settings_record k;
  if (netif_running(dev) && netif_device_present(dev) && !__ethtool_get_link_ksettings(dev, &k)) {
    if (!duplex)
      ret = sysfs_emit(buf, "%d\n", (int)k.base.speed);
    else
      ret = sysfs_emit(buf, "%s\n", k.base.duplex == DUPLEX_HALF ? "half"
                                     : k.base.duplex == DUPLEX_FULL ? "full"
                                                                    : "unknown");
  }
  rtnl_unlock();
  return ret;
}
ssize_t speed_show(struct device *d, struct device_attribute_file *, char *buf) {
  return link_settings_show(d, buf, false);
}
ssize_t duplex_show(struct device *d, struct device_attribute_file *, char *buf) {
  return link_settings_show(d, buf, true);
}

ssize_t dormant_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  return netif_running(dev) ? sysfs_emit(buf, "%d\n", !!netif_dormant(dev)) : -EINVAL;
}

ssize_t testing_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  return netif_running(dev) ? sysfs_emit(buf, "%d\n", !!netif_testing(dev)) : -EINVAL;
}

const char *const operstate_names[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                       "testing", "dormant",    "up"};

ssize_t operstate_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  unsigned int state = READ_ONCE(dev->operstate);
  if (!netif_running(dev)) state = IF_OPER_DOWN;
  if (state >= ARRAY_SIZE(operstate_names)) return -EINVAL;
  return sysfs_emit(buf, "%s\n", operstate_names[state]);
}

ssize_t carrier_changes_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  return sysfs_emit(buf, "%d\n", (int)(dev->carrier_up_count + dev->carrier_down_count));
}
ssize_t carrier_up_count_show(struct device *d, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)to_net_dev(d)->carrier_up_count);
}
ssize_t carrier_down_count_show(struct device *d, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%d\n", (int)to_net_dev(d)->carrier_down_count);
}

ssize_t ifalias_show(struct device *d, struct device_attribute_file *, char *buf) {
  char alias[256];
  int len = device_alias_get(to_net_dev(d), alias, sizeof(alias));
  return len > 0 ? sysfs_emit(buf, "%s\n", alias) : 0;
}

ssize_t ifalias_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  struct net_device *dev = to_net_dev(d);
  if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  size_t count = len;
  if (count > 0 && buf[count - 1] == '\n') count--;
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t ret = 0;
  if (dev_isalive(dev)) {
    int err = dev_set_alias(dev, buf, count);
    ret = err < 0 ? err : (ssize_t)len;
    if (err >= 0) netdev_state_change(dev);
  }
  rtnl_unlock();
  return ret;
}

ssize_t carrier_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  return netif_running(dev) ? sysfs_emit(buf, "%d\n", !!netif_carrier_ok(dev)) : -EINVAL;
}

ssize_t carrier_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  struct net_device *dev = to_net_dev(d);
  if (!dev->driver_ops || !dev->driver_ops->ndo_change_carrier) return -EOPNOTSUPP;
  return netdev_store(d, buf, len, false, [](struct net_device *ndev, unsigned long v) {
    return netif_running(ndev) ? dev_change_carrier(ndev, v != 0) : -EINVAL;
  });
}

ssize_t mtu_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, false, [](struct net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); });
}

ssize_t flags_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, false,
                      [](struct net_device *dev, unsigned long v) { return dev_change_flags(dev, (unsigned int)v, nullptr); });
}

ssize_t tx_queue_len_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, true, device_change_tx_queue_len);
}

ssize_t gro_flush_timeout_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, true, [](struct net_device *dev, unsigned long v) {
    WRITE_ONCE(dev->gro_flush_timeout, (u32)v);
    return 0;
  });
}

ssize_t napi_defer_hard_irqs_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, true, [](struct net_device *dev, unsigned long v) {
    WRITE_ONCE(dev->napi_defer_hard_irqs, (int)v);
    return 0;
  });
}

ssize_t proto_down_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  struct net_device *dev = to_net_dev(d);
  if (!dev->driver_ops || !dev->driver_ops->ndo_change_proto_down) return -EOPNOTSUPP;
  return netdev_store(d, buf, len, false,
                      [](struct net_device *ndev, unsigned long v) { return dev_change_proto_down(ndev, v != 0); });
}

// Port identities are read under the lock, with the restart rule.
ssize_t show_port_id(struct device *d, char *buf, bool parent) {
  struct net_device *dev = to_net_dev(d);
  const struct netdev_driver_ops *ops = dev->driver_ops;
  bool supported = parent ? ops && (ops->ndo_get_port_parent_id || ops->ndo_get_devlink_port)
                          : ops && ops->ndo_get_phys_port_id;
  if (!supported) return -EOPNOTSUPP;
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t ret = -EINVAL;
  if (dev_isalive(dev)) {
    struct netdev_phys_item_id ppid = {};
    int err = parent ? dev_get_port_parent_id(dev, &ppid, false) : dev_get_phys_port_id(dev, &ppid);
    ret = err ? err : sysfs_emit(buf, "%*phN\n", ppid.id_len, ppid.id);
  }
  rtnl_unlock();
  return ret;
}
ssize_t phys_port_id_show(struct device *d, struct device_attribute_file *, char *buf) { return show_port_id(d, buf, false); }
ssize_t phys_switch_id_show(struct device *d, struct device_attribute_file *, char *buf) { return show_port_id(d, buf, true); }

ssize_t phys_port_name_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (!ops || (!ops->ndo_get_phys_port_name && !ops->ndo_get_devlink_port)) return -EOPNOTSUPP;
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t ret = -EINVAL;
  if (dev_isalive(dev)) {
    char name[16];
    int err = dev_get_phys_port_name(dev, name, sizeof(name));
    ret = err ? err : sysfs_emit(buf, "%s\n", name);
  }
  rtnl_unlock();
  return ret;
}

ssize_t threaded_show(struct device *d, struct device_attribute_file *, char *buf) {
  struct net_device *dev = to_net_dev(d);
  if (!rtnl_trylock()) return syscall_restart_mark();
  ssize_t ret = dev_isalive(dev) ? sysfs_emit(buf, "%d\n", dev->threaded_napi) : -EINVAL;
  rtnl_unlock();
  return ret;
}

ssize_t threaded_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, false, [](struct net_device *dev, unsigned long v) {
    if (list_empty(&dev->napi_instances) || v > 1) return -EOPNOTSUPP;
    return netdev_set_threaded(dev, v == 1);
  });
}

#define NET_ATTR(name, mode, show, store) \
  struct device_attribute_file dev_attr_##name = {{#name, mode}, show, store}
NET_ATTR(netdev_group, 0644, device_group_show, netdev_group_store);
NET_ATTR(type, 0444, type_show, nullptr);
NET_ATTR(dev_id, 0444, dev_id_show, nullptr);
NET_ATTR(dev_port, 0444, dev_port_show, nullptr);
NET_ATTR(iflink, 0444, iflink_show, nullptr);
NET_ATTR(ifindex, 0444, ifindex_show, nullptr);
NET_ATTR(name_assign_type, 0444, name_assign_type_show, nullptr);
NET_ATTR(addr_assign_type, 0444, addr_assign_type_show, nullptr);
NET_ATTR(addr_len, 0444, addr_len_show, nullptr);
NET_ATTR(link_mode, 0444, link_mode_show, nullptr);
NET_ATTR(address, 0444, address_show, nullptr);
NET_ATTR(broadcast, 0444, broadcast_show, nullptr);
NET_ATTR(speed, 0444, speed_show, nullptr);
NET_ATTR(duplex, 0444, duplex_show, nullptr);
NET_ATTR(dormant, 0444, dormant_show, nullptr);
NET_ATTR(testing, 0444, testing_show, nullptr);
NET_ATTR(operstate, 0444, operstate_show, nullptr);
NET_ATTR(carrier_changes, 0444, carrier_changes_show, nullptr);
NET_ATTR(ifalias, 0644, ifalias_show, ifalias_store);
NET_ATTR(carrier, 0644, carrier_show, carrier_store);
NET_ATTR(mtu, 0644, mtu_show, mtu_store);
NET_ATTR(flags, 0644, flags_show, flags_store);
NET_ATTR(tx_queue_len, 0644, tx_queue_len_show, tx_queue_len_store);
NET_ATTR(gro_flush_timeout, 0644, gro_flush_timeout_show, gro_flush_timeout_store);
NET_ATTR(napi_defer_hard_irqs, 0644, napi_defer_hard_irqs_show, napi_defer_hard_irqs_store);
NET_ATTR(phys_port_id, 0444, phys_port_id_show, nullptr);
NET_ATTR(phys_port_name, 0444, phys_port_name_show, nullptr);
NET_ATTR(phys_switch_id, 0444, phys_switch_id_show, nullptr);
NET_ATTR(proto_down, 0644, proto_down_show, proto_down_store);
NET_ATTR(carrier_up_count, 0444, carrier_up_count_show, nullptr);
NET_ATTR(carrier_down_count, 0444, carrier_down_count_show, nullptr);
NET_ATTR(threaded, 0644, threaded_show, threaded_store);

struct sysfs_attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,     &dev_attr_type.attr,
    &dev_attr_dev_id.attr,           &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr,           &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,         &dev_attr_link_mode.attr,
    &dev_attr_address.attr,          &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,            &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,          &dev_attr_testing.attr,
    &dev_attr_operstate.attr,        &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr,          &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,              &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,     &dev_attr_gro_flush_timeout.attr,
    &dev_attr_napi_defer_hard_irqs.attr, &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr,   &dev_attr_phys_switch_id.attr,
    &dev_attr_proto_down.attr,       &dev_attr_carrier_up_count.attr,
    &dev_attr_carrier_down_count.attr, &dev_attr_threaded.attr,
    nullptr,
};
const struct sysfs_attribute_group net_class_group = {.name = nullptr, .attrs = net_class_attrs};
const struct sysfs_attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// ---- statistics ----------------------------------------------------------------------------------

// A counter file: the attribute and the counter's place in the record.
struct stat_attribute {
  struct device_attribute_file file;
  size_t offset;
};

ssize_t stat_show(struct device *d, struct device_attribute_file *attr, char *buf) {
  struct net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  size_t offset = container_of(attr, struct stat_attribute, file)->offset;
  struct rtnl_link_stats64 stats;
  dev_get_stats(dev, &stats);
  return sysfs_emit(buf, "%llu\n", (unsigned long long)*(const u64 *)((const char *)&stats + offset));
}

#define STAT_ATTR(field) \
  struct stat_attribute stat_##field = {{{#field, 0444}, stat_show, nullptr}, offsetof(struct rtnl_link_stats64, field)}
STAT_ATTR(rx_packets);
STAT_ATTR(tx_packets);
STAT_ATTR(rx_bytes);
STAT_ATTR(tx_bytes);
STAT_ATTR(rx_errors);
STAT_ATTR(tx_errors);
STAT_ATTR(rx_dropped);
STAT_ATTR(tx_dropped);
STAT_ATTR(multicast);
STAT_ATTR(collisions);
STAT_ATTR(rx_length_errors);
STAT_ATTR(rx_over_errors);
STAT_ATTR(rx_crc_errors);
STAT_ATTR(rx_frame_errors);
STAT_ATTR(rx_fifo_errors);
STAT_ATTR(rx_missed_errors);
STAT_ATTR(tx_aborted_errors);
STAT_ATTR(tx_carrier_errors);
STAT_ATTR(tx_fifo_errors);
STAT_ATTR(tx_heartbeat_errors);
STAT_ATTR(tx_window_errors);
STAT_ATTR(rx_compressed);
STAT_ATTR(tx_compressed);
STAT_ATTR(rx_nohandler);

struct sysfs_attribute *netstat_attrs[] = {
    &stat_rx_packets.file.attr,        &stat_tx_packets.file.attr,        &stat_rx_bytes.file.attr,
    &stat_tx_bytes.file.attr,          &stat_rx_errors.file.attr,         &stat_tx_errors.file.attr,
    &stat_rx_dropped.file.attr,        &stat_tx_dropped.file.attr,        &stat_multicast.file.attr,
    &stat_collisions.file.attr,        &stat_rx_length_errors.file.attr,  &stat_rx_over_errors.file.attr,
    &stat_rx_crc_errors.file.attr,     &stat_rx_frame_errors.file.attr,   &stat_rx_fifo_errors.file.attr,
    &stat_rx_missed_errors.file.attr,  &stat_tx_aborted_errors.file.attr, &stat_tx_carrier_errors.file.attr,
    &stat_tx_fifo_errors.file.attr,    &stat_tx_heartbeat_errors.file.attr, &stat_tx_window_errors.file.attr,
    &stat_rx_compressed.file.attr,     &stat_tx_compressed.file.attr,     &stat_rx_nohandler.file.attr,
    nullptr,
};
const struct sysfs_attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

// ---- queue directories ---------------------------------------------------------------------------

const void *queue_namespace(struct net_device *dev) {
  struct device *d = &dev->dev_node;
  return d->class_ && d->class_->ns_type && d->class_->namespace_of ? d->class_->namespace_of(d) : nullptr;
}

void queue_ownership(struct net_device *dev, u32 *uid, u32 *gid) { net_ns_get_ownership(dev_net(dev), uid, gid); }

struct rx_queue *to_rx_queue(struct kobject *kobj) { return container_of(kobj, struct rx_queue, kobj); }
struct tx_queue *to_tx_queue(struct kobject *kobj) { return container_of(kobj, struct tx_queue, kobj); }

ssize_t rx_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct rx_queue_attribute *a = container_of(attr, struct rx_queue_attribute, attr);
  return a->show ? a->show(to_rx_queue(kobj), buf) : -EIO;
}
ssize_t rx_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t len) {
  struct rx_queue_attribute *a = container_of(attr, struct rx_queue_attribute, attr);
  return a->store ? a->store(to_rx_queue(kobj), buf, len) : -EIO;
}
const struct sysfs_ops rx_queue_sysfs_ops = {.show = rx_attr_show, .store = rx_attr_store};

ssize_t tx_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct tx_queue_attribute *a = container_of(attr, struct tx_queue_attribute, attr);
  return a->show ? a->show(to_tx_queue(kobj), buf) : -EIO;
}
ssize_t tx_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t len) {
  struct tx_queue_attribute *a = container_of(attr, struct tx_queue_attribute, attr);
  return a->store ? a->store(to_tx_queue(kobj), buf, len) : -EIO;
}
const struct sysfs_ops tx_queue_sysfs_ops = {.show = tx_attr_show, .store = tx_attr_store};

// Releasing a directory clears its record and drops its device reference.
void rx_queue_release(struct kobject *kobj) {
  struct rx_queue *queue = to_rx_queue(kobj);
  struct net_device *dev = queue->dev;
  memset(&queue->kobj, 0, sizeof(queue->kobj));
  dev_put(dev);
}
void tx_queue_release(struct kobject *kobj) {
  struct tx_queue *queue = to_tx_queue(kobj);
  struct net_device *dev = queue->dev;
  memset(&queue->kobj, 0, sizeof(queue->kobj));
  dev_put(dev);
}

const struct kobject_kind rx_queue_kind = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .namespace_of = [](struct kobject *kobj) { return queue_namespace(to_rx_queue(kobj)->dev); },
    .get_ownership = [](struct kobject *kobj, u32 *uid, u32 *gid) { queue_ownership(to_rx_queue(kobj)->dev, uid, gid); },
};

unsigned int tx_queue_index(struct tx_queue *queue) {
  return (unsigned int)(queue - queue->dev->tx_queue_array);
}

ssize_t tx_timeout_show(struct tx_queue *queue, char *buf) {
  unsigned long flags;
  local_irq_save(flags);
  unsigned long count = queue->trans_timeout;
  local_irq_restore(flags);
  return sysfs_emit(buf, "%lu\n", count);
}

ssize_t traffic_class_show(struct tx_queue *queue, char *buf) {
  struct net_device *dev = queue->dev;
  if (dev->real_tx_queue_count < 2) return -ENOENT;
  if (!rtnl_trylock()) return syscall_restart_mark();
  unsigned int index = tx_queue_index(queue);
  // A queue of a subordinate device maps through that device's classes.
  struct net_device *map = queue->subordinate_device ? queue->subordinate_device : dev;
  int tc = netdev_txq_to_tc(map, index);
  int subordinate_tc = queue->subordinate_device ? queue->subordinate_device->tc_count : 0;
  rtnl_unlock();
  if (tc < 0) return -EINVAL;
  return subordinate_tc ? sysfs_emit(buf, "%d%d\n", tc, subordinate_tc) : sysfs_emit(buf, "%d\n", tc);
}

struct tx_queue_attribute queue_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
struct tx_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};
struct sysfs_attribute *tx_queue_attrs[] = {&queue_tx_timeout.attr, &queue_traffic_class.attr, nullptr};
const struct sysfs_attribute_group tx_queue_group = {.name = nullptr, .attrs = tx_queue_attrs};
const struct sysfs_attribute_group *tx_queue_groups[] = {&tx_queue_group, nullptr};

const struct kobject_kind tx_queue_kind = {
    .release = tx_queue_release,
    .sysfs_ops = &tx_queue_sysfs_ops,
    .default_groups = tx_queue_groups,
    .namespace_of = [](struct kobject *kobj) { return queue_namespace(to_tx_queue(kobj)->dev); },
    .get_ownership = [](struct kobject *kobj, u32 *uid, u32 *gid) { queue_ownership(to_tx_queue(kobj)->dev, uid, gid); },
};

// The byte-queue limits of a transmit queue.
ssize_t bql_show_hold_time(struct tx_queue *queue, char *buf) {
  return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue->dql.hold_time));
}
ssize_t bql_set_hold_time(struct tx_queue *queue, const char *buf, size_t len) {
  unsigned int value;
  int err = kstrtouint(buf, 10, &value);
  if (err < 0) return err;
  queue->dql.hold_time = __msecs_to_jiffies(value);
  return (ssize_t)len;
}
ssize_t bql_show_inflight(struct tx_queue *queue, char *buf) {
  return sysfs_emit(buf, "%u\n", queue->dql.queued - queue->dql.completed);
}

// "max" stands for the largest limit; larger numbers are refused.
int bql_parse(const char *buf, unsigned int *value) {
  if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
    *value = DQL_MAX_LIMIT;
    return 0;
  }
  int err = kstrtouint(buf, 10, value);
  if (err < 0) return err;
  return *value > DQL_MAX_LIMIT ? -EINVAL : 0;
}

#define BQL_ATTR(field)                                                                      \
  ssize_t bql_show_##field(struct tx_queue *queue, char *buf) {                              \
    return sysfs_emit(buf, "%u\n", queue->dql.field);                                        \
  }                                                                                          \
  ssize_t bql_set_##field(struct tx_queue *queue, const char *buf, size_t len) {             \
    unsigned int value;                                                                      \
    int err = bql_parse(buf, &value);                                                        \
    if (err < 0) return err;                                                                 \
    queue->dql.field = value;                                                                \
    return (ssize_t)len;                                                                     \
  }                                                                                          \
  struct tx_queue_attribute bql_##field##_attribute = {{#field, 0644}, bql_show_##field, bql_set_##field}
BQL_ATTR(limit);
BQL_ATTR(limit_max);
BQL_ATTR(limit_min);
struct tx_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
struct tx_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

struct sysfs_attribute *dql_attrs[] = {&bql_limit_attribute.attr, &bql_limit_max_attribute.attr,
                                       &bql_limit_min_attribute.attr, &bql_hold_time_attribute.attr,
                                       &bql_inflight_attribute.attr, nullptr};
const struct sysfs_attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

// Whether the namespace of the device is being destroyed.
bool net_dying(struct net_device *dev) { return refcount_read(&dev_net(dev)->count) == 0; }

int rx_queue_add_kobject(struct net_device *dev, unsigned int index) {
  struct rx_queue *queue = &dev->rx_queue_array[index];
  struct kobject *kobj = &queue->kobj;
  kobj->kset = (struct kset *)dev->queues_set;
  kobject_init(kobj, &rx_queue_kind);
  dev_hold(queue->dev);
  int error = kobject_add(kobj, nullptr, "rx-%u", index);
  if (!error && dev->rx_queue_group) error = sysfs_create_group(kobj, dev->rx_queue_group);
  if (error) {
    kobject_put(kobj);
    return error;
  }
  kobject_uevent(kobj, KOBJ_ADD);
  return 0;
}

int tx_queue_add_kobject(struct net_device *dev, unsigned int index) {
  struct tx_queue *queue = &dev->tx_queue_array[index];
  struct kobject *kobj = &queue->kobj;
  kobj->kset = (struct kset *)dev->queues_set;
  kobject_init(kobj, &tx_queue_kind);
  dev_hold(queue->dev);
  // The directory's own files come with its kind's group.
  int error = kobject_add(kobj, nullptr, "tx-%u", index);
  if (!error) error = sysfs_create_group(kobj, &dql_group);
  if (error) {
    kobject_put(kobj);
    return error;
  }
  kobject_uevent(kobj, KOBJ_ADD);
  return 0;
}

void rx_queue_remove_kobject(struct net_device *dev, unsigned int index) {
  struct kobject *kobj = &dev->rx_queue_array[index].kobj;
  if (net_dying(dev)) kobj->uevent_suppress = true;
  if (dev->rx_queue_group) sysfs_remove_group(kobj, dev->rx_queue_group);
  kobject_put(kobj);
}

void tx_queue_remove_kobject(struct net_device *dev, unsigned int index) {
  struct kobject *kobj = &dev->tx_queue_array[index].kobj;
  if (net_dying(dev)) kobj->uevent_suppress = true;
  sysfs_remove_group(kobj, &dql_group);
  kobject_put(kobj);
}

int register_queue_kobjects(struct net_device *dev) {
  struct kset *set = kset_create_and_add("queues", nullptr, &dev->dev_node.kobj);
  if (!set) return -ENOMEM;
  dev->queues_set = set;
  unsigned int rxq = 0, txq = 0;
  int error = 0;
  if (dev->rx_queue_group) {
    error = rx_queue_sysfs_update(dev, 0, dev->real_rx_queue_count);
    if (error) goto fail;
    rxq = dev->real_rx_queue_count;
  }
  error = tx_queue_sysfs_update(dev, 0, dev->real_tx_queue_count);
  if (error) goto fail;
  txq = dev->real_tx_queue_count;
  return 0;
fail:
  tx_queue_sysfs_update(dev, txq, 0);
  rx_queue_sysfs_update(dev, rxq, 0);
  kset_unregister(set);
  dev->queues_set = nullptr;
  return error;
}

void remove_queue_kobjects(struct net_device *dev) {
  if (dev->rx_queue_group) rx_queue_sysfs_update(dev, dev->real_rx_queue_count, 0);
  tx_queue_sysfs_update(dev, dev->real_tx_queue_count, 0);
  dev->real_rx_queue_count = 0;
  dev->real_tx_queue_count = 0;
  kset_unregister((struct kset *)dev->queues_set);
  dev->queues_set = nullptr;
}

// ---- the class -----------------------------------------------------------------------------------

int netdev_uevent(struct device *d, struct uevent_env *env) {
  struct net_device *dev = to_net_dev(d);
  int err = add_uevent_var(env, "INTERFACE=%s", dev->name);
  if (err) return err;
  return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The last reference of a device's node frees the device.
void netdev_release(struct device *d) {
  struct net_device *dev = to_net_dev(d);
  BUG_ON(dev->reg_state != NETREG_RELEASED);
  kfree(dev->ifalias);
  dev->ifalias = nullptr;
  netdev_freemem(dev);
}

const void *net_namespace_of(struct device *d) { return dev_net(to_net_dev(d)); }

void net_get_ownership(struct device *d, u32 *uid, u32 *gid) { net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid); }

struct device_class net_class = {
    .name = "net",
    .device_groups = net_class_groups,
    .device_uevent = netdev_uevent,
    .device_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_of = net_namespace_of,
    .file_owner = net_get_ownership,
};

} // namespace

int rx_queue_sysfs_update(struct net_device *dev, unsigned int old_num, unsigned int new_num) {
  if (!dev->rx_queue_group) return 0;
  int error = 0;
  unsigned int i;
  for (i = old_num; i < new_num; i++) {
    error = rx_queue_add_kobject(dev, i);
    if (error) {
      new_num = old_num;
      break;
    }
  }
  while (--i >= new_num && i != ~0u) rx_queue_remove_kobject(dev, i);
  return error;
}

int tx_queue_sysfs_update(struct net_device *dev, unsigned int old_num, unsigned int new_num) {
  int error = 0;
  unsigned int i;
  for (i = old_num; i < new_num; i++) {
    error = tx_queue_add_kobject(dev, i);
    if (error) {
      new_num = old_num;
      break;
    }
  }
  while (--i >= new_num && i != ~0u) tx_queue_remove_kobject(dev, i);
  return error;
}

int netdev_sysfs_register(struct net_device *ndev) {
  struct device *dev = &ndev->dev_node;
  device_initialize(dev);
  dev->class_ = &net_class;
  dev_set_drvdata(dev, ndev);
  dev->groups = ndev->sysfs_groups;
  // A driver's own group stays first; the statistics follow it, then the
  // wireless directory of a device with wireless handlers.
  const struct sysfs_attribute_group **groups = ndev->sysfs_groups;
  if (*groups) groups++;
  *groups = &netstat_group;
  if (ndev->wireless_handlers || ndev->wireless_data) *++groups = &wireless_attr_group;
  int error = dev_set_name(dev, "%s", ndev->name);
  if (error) return error;
  error = device_add(dev);
  if (error) return error;
  error = register_queue_kobjects(ndev);
  if (error) {
    device_del(dev);
    return error;
  }
  return 0;
}

void netdev_sysfs_unregister(struct net_device *ndev) {
  struct device *dev = &ndev->dev_node;
  if (net_dying(ndev)) dev->kobj.uevent_suppress = true;
  kobject_get(&dev->kobj);
  remove_queue_kobjects(ndev);
  device_del(dev);
}

int netdev_sysfs_change_owner(struct net_device *ndev, struct net_namespace *net_old, struct net_namespace *net_new) {
  u32 old_uid, old_gid, new_uid, new_gid;
  net_ns_get_ownership(net_old, &old_uid, &old_gid);
  net_ns_get_ownership(net_new, &new_uid, &new_gid);
  if (old_uid == new_uid && old_gid == new_gid) return 0;
  int error = device_change_owner(&ndev->dev_node, new_uid, new_gid);
  if (error) return error;
  struct kset *set = (struct kset *)ndev->queues_set;
  if (!set) return 0;
  error = sysfs_change_owner(&set->kobj, new_uid, new_gid);
  if (error) return error;
  for (unsigned int i = 0; i < ndev->real_rx_queue_count && ndev->rx_queue_group; i++) {
    struct kobject *kobj = &ndev->rx_queue_array[i].kobj;
    error = sysfs_change_owner(kobj, new_uid, new_gid);
    if (!error) error = sysfs_group_change_owner(kobj, ndev->rx_queue_group, new_uid, new_gid);
    if (error) return error;
  }
  for (unsigned int i = 0; i < ndev->real_tx_queue_count; i++) {
    struct kobject *kobj = &ndev->tx_queue_array[i].kobj;
    error = sysfs_change_owner(kobj, new_uid, new_gid);
    if (!error) error = sysfs_group_change_owner(kobj, &dql_group, new_uid, new_gid);
    if (error) return error;
  }
  return 0;
}

int netdev_class_create_file_ns(const struct class_attribute_file *attr, const void *ns) {
  return class_create_file_ns(&net_class, attr, ns);
}

void netdev_class_remove_file_ns(const struct class_attribute_file *attr, const void *ns) {
  class_remove_file_ns(&net_class, attr, ns);
}

int netdev_kobject_init(void) {
  int error = kobj_ns_type_register(&net_ns_type_operations);
  if (error) return error;
  return class_register(&net_class);
}
