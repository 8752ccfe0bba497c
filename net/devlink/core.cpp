// devlink instances and ports: allocation, registration, the registry,
// port attributes and type binding, the instance and port messages, and the
// port-name and switch-identity answers for the network core.
#include "devl_internal.h"
#include "nolvo/export.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// Keeps registered devlink instances on devlink_list under devlink_mutex, and the ports of an
// instance on its port_list under devlink->lock. An instance is allocated, registered,
// unregistered and then freed; a port gets its attributes before registration and its type
// afterwards. Changes are announced with the same fill functions that answer the get and dump
// commands. Locks nest as devlink_mutex, devlink->lock, then rtnl, which the port message takes
// itself, so devlink_port_notify must be called without rtnl. The network core's questions reach a
// port through the driver's ndo_get_devlink_port.
LIST_HEAD(devlink_list);
DEFINE_MUTEX(devlink_mutex);

namespace {

// One hour in ticks: a port whose driver never sets a type is reported.
constexpr unsigned long DEVLINK_PORT_TYPE_WARN_TIMEOUT = 360000;

// Ports of these three flavours are not expected to get a type. Schedule and cancel both ask this
// question, so the flavour must not change while the work is pending; the attribute setters ensure
// that by refusing registered ports.
bool devlink_port_type_should_warn(const struct devlink_port *port) {
  u16 f = port->attrs.flavour;
  return f != DEVLINK_PORT_FLAVOUR_CPU && f != DEVLINK_PORT_FLAVOUR_DSA && f != DEVLINK_PORT_FLAVOUR_UNUSED;
}

void devlink_port_type_warn(struct work_item *work) {
  (void)work;
  WARN(true, "Type was not set for devlink port.");
}

void devlink_port_type_warn_schedule(struct devlink_port *port) {
  if (!devlink_port_type_should_warn(port)) return;
  schedule_delayed_work(&port->type_warn_dw, DEVLINK_PORT_TYPE_WARN_TIMEOUT);
}

// Waits for a running handler to finish, so callers must be able to sleep. Once it returns, the
// work no longer touches the port.
void devlink_port_type_warn_cancel(struct devlink_port *port) {
  if (!devlink_port_type_should_warn(port)) return;
  cancel_delayed_work_sync(&port->type_warn_dw);
}

const char *devlink_bus_name(const struct devlink *devlink) {
  return devlink->dev && devlink->dev->bus ? devlink->dev->bus->name : "";
}

// Adds nothing for a port whose attributes were never set. Returns -EMSGSIZE when the message is
// full, and the caller then cancels the whole message.
int devlink_nl_port_attrs_put(struct skbuff *msg, struct devlink_port *port) {
  const struct devlink_port_attrs *attrs = &port->attrs;
  if (!port->attrs_set) return 0;
  // Zero lanes means the count is not known, so the attribute is left out.
  if (attrs->lanes && nla_put_u32(msg, DEVLINK_ATTR_PORT_LANES, attrs->lanes)) return -EMSGSIZE;
  if (nla_put_u8(msg, DEVLINK_ATTR_PORT_SPLITTABLE, attrs->splittable)) return -EMSGSIZE;
  if (nla_put_u16(msg, DEVLINK_ATTR_PORT_FLAVOUR, attrs->flavour)) return -EMSGSIZE;
  switch (attrs->flavour) {
  case DEVLINK_PORT_FLAVOUR_PCI_PF:
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, attrs->pci_pf.controller) ||
        nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF_NUMBER, attrs->pci_pf.pf) ||
        nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, attrs->pci_pf.external))
      return -EMSGSIZE;
    break;
  case DEVLINK_PORT_FLAVOUR_PCI_VF:
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, attrs->pci_vf.controller) ||
        nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF_NUMBER, attrs->pci_vf.pf) ||
        nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_VF_NUMBER, attrs->pci_vf.vf) ||
        nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, attrs->pci_vf.external))
      return -EMSGSIZE;
    break;
  case DEVLINK_PORT_FLAVOUR_PHYSICAL:
  case DEVLINK_PORT_FLAVOUR_CPU:
  case DEVLINK_PORT_FLAVOUR_DSA:
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_NUMBER, attrs->phys.port_number)) return -EMSGSIZE;
    // The split attributes exist only for a port that came out of a split. Its group is the number
    // of the physical port it was cut from, so all parts of one port report the same group.
    if (!attrs->split) return 0;
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_GROUP, attrs->phys.port_number) ||
        nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_SUBPORT_NUMBER, attrs->phys.split_subport_number))
      return -EMSGSIZE;
    break;
  default: break;
  }
  return 0;
}

// Adds the hardware address of the function behind the port. A driver without the callback, or one
// that answers -EOPNOTSUPP for this port, just leaves the nest out; any other error fails the
// whole port message.
int devlink_nl_port_function_attrs_put(struct skbuff *msg, struct devlink_port *port,
                                       struct netlink_extended_ack *extack) {
  const struct devlink_ops *ops = port->devlink->ops;
  if (!ops->port_function_hw_addr_get) return 0;
  u8 hw_addr[MAX_PHYS_ITEM_ID_LEN];
  int hw_addr_len = 0;
  int err = ops->port_function_hw_addr_get(port->devlink, port, hw_addr, &hw_addr_len, extack);
  if (err == -EOPNOTSUPP) return 0;
  if (err) return err;
  // The length comes from the driver and decides how many bytes are copied out of hw_addr, so it
  // is checked against the size of that array first.
  if (hw_addr_len < 0 || hw_addr_len > MAX_PHYS_ITEM_ID_LEN) return -EINVAL;
  struct nlattr *nest = nla_nest_start_noflag(msg, DEVLINK_ATTR_PORT_FUNCTION);
  if (!nest) return -EMSGSIZE;
  if (nla_put(msg, DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, hw_addr_len, hw_addr)) {
    nla_nest_cancel(msg, nest);
    return -EMSGSIZE;
  }
  nla_nest_end(msg, nest);
  return 0;
}

}  // namespace

// ---- the instance message -------------------------------------------------------------------------------------------

int devlink_nl_put_handle(struct skbuff *msg, struct devlink *devlink) {
  if (nla_put_string(msg, DEVLINK_ATTR_BUS_NAME, devlink_bus_name(devlink))) return -EMSGSIZE;
  if (nla_put_string(msg, DEVLINK_ATTR_DEV_NAME, devlink->dev ? dev_name(devlink->dev) : "")) return -EMSGSIZE;
  return 0;
}

// Builds one complete instance message or leaves none: on failure genlmsg_cancel trims msg back to
// where the header began. Dumps depend on this, because the messages already in the same buffer
// must stay intact.
int devlink_nl_fill(struct skbuff *msg, struct devlink *devlink, u8 cmd, u32 port, u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, port, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u8(msg, DEVLINK_ATTR_RELOAD_FAILED, devlink->reload_failed))
    goto nla_put_failure;
  {
    struct nlattr *dev_stats = nla_nest_start(msg, DEVLINK_ATTR_DEV_STATS);
    if (!dev_stats) goto nla_put_failure;
    if (devlink_reload_stats_put(msg, devlink)) goto nla_put_failure;
    nla_nest_end(msg, dev_stats);
  }
  genlmsg_end(msg, hdr);
  return 0;
nla_put_failure:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

// Notifications answer no request, so the port id and sequence number are 0.
void devlink_notify(struct devlink *devlink, u8 cmd) {
  WARN_ON(cmd != DEVLINK_CMD_NEW && cmd != DEVLINK_CMD_DEL);
  devlink_notify_fill(devlink, [&](struct skbuff *m) { return devlink_nl_fill(m, devlink, cmd, 0, 0, 0); });
}

// ---- the port message -----------------------------------------------------------------------------------------------

namespace {

// Takes rtnl itself, so no caller may hold it. On failure the partial message is removed and the
// error returned; this is -EMSGSIZE unless the function attributes failed with an error of their
// own.
int devlink_nl_port_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_port *port, u8 cmd, u32 portid,
                         u32 seq, int flags, struct netlink_extended_ack *extack) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  int err = -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index))
    goto failure;
  // The type and its device change together; rtnl keeps the device alive.
  rtnl_lock();
  // devlink_port_type_set writes type and type_dev inside a section of the same kind.
  local_bh_disable();
  if (nla_put_u16(msg, DEVLINK_ATTR_PORT_TYPE, port->type)) goto failure_unlock;
  // The desired type is reported only after a user has asked for one through
  // devlink_port_type_set_cmd.
  if (port->desired_type != DEVLINK_PORT_TYPE_NOTSET &&
      nla_put_u16(msg, DEVLINK_ATTR_PORT_DESIRED_TYPE, port->desired_type))
    goto failure_unlock;
  if (port->type == DEVLINK_PORT_TYPE_ETH && port->type_dev) {
    auto *netdev = (struct net_device *)port->type_dev;
    // The interface may live in another network namespace than the instance. Its index and name
    // would mean nothing to this listener, so they are left out.
    if (net_eq(dev_net(netdev), devlink_net(devlink)) &&
        (nla_put_u32(msg, DEVLINK_ATTR_PORT_NETDEV_IFINDEX, (u32)netdev->ifindex) ||
         nla_put_string(msg, DEVLINK_ATTR_PORT_NETDEV_NAME, netdev->name)))
      goto failure_unlock;
  }
  if (port->type == DEVLINK_PORT_TYPE_IB && port->type_dev &&
      nla_put_string(msg, DEVLINK_ATTR_PORT_IBDEV_NAME, ((struct ib_device_name *)port->type_dev)->name))
    goto failure_unlock;
  local_bh_enable();
  rtnl_unlock();
  // Runs after rtnl is released, so the driver's address callback is called without that lock.
  if (devlink_nl_port_attrs_put(msg, port)) goto failure;
  err = devlink_nl_port_function_attrs_put(msg, port, extack);
  if (err) goto failure;
  genlmsg_end(msg, hdr);
  return 0;
// Reached only from the locked part, where err is still -EMSGSIZE. It falls through to the common
// cancel.
failure_unlock:
  local_bh_enable();
  rtnl_unlock();
failure:
  genlmsg_cancel(msg, hdr);
  return err;
}

}  // namespace

void devlink_port_notify(struct devlink_port *port, u8 cmd) {
  WARN_ON(cmd != DEVLINK_CMD_PORT_NEW && cmd != DEVLINK_CMD_PORT_DEL);
  devlink_notify_fill(port->devlink, [&](struct skbuff *m) {
    return devlink_nl_port_fill(m, port->devlink, port, cmd, 0, 0, 0, nullptr);
  });
}

// ---- lookup ---------------------------------------------------------------------------------------------------------

struct devlink *devlink_get_from_attrs(struct net_namespace *net, struct nlattr **attrs) {
  if (!attrs[DEVLINK_ATTR_BUS_NAME] || !attrs[DEVLINK_ATTR_DEV_NAME]) return (struct devlink *)ERR_PTR(-EINVAL);
  struct nlattr *bus = attrs[DEVLINK_ATTR_BUS_NAME], *dev = attrs[DEVLINK_ATTR_DEV_NAME];
  struct devlink *devlink;
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!nla_strcmp(bus, devlink_bus_name(devlink)) && !nla_strcmp(dev, dev_name(devlink->dev)) &&
        net_eq(devlink_net(devlink), net))
      return devlink;
  }
  return (struct devlink *)ERR_PTR(-ENODEV);
}

// Returns null when no port has the index. The list must not change during the walk, so hold
// devlink->lock as devlink_port_register does.
struct devlink_port *devlink_port_get_by_index(struct devlink *devlink, u32 index) {
  struct devlink_port *port;
  list_for_each_entry(port, &devlink->port_list, list) {
    if (port->index == index) return port;
  }
  return nullptr;
}

// Unlike devlink_port_get_by_index this reports failure as an ERR_PTR, which tells a missing index
// attribute (-EINVAL) from an unknown port (-ENODEV).
struct devlink_port *devlink_port_get_from_attrs(struct devlink *devlink, struct nlattr **attrs) {
  if (!attrs[DEVLINK_ATTR_PORT_INDEX]) return (struct devlink_port *)ERR_PTR(-EINVAL);
  struct devlink_port *port = devlink_port_get_by_index(devlink, nla_get_u32(attrs[DEVLINK_ATTR_PORT_INDEX]));
  return port ? port : (struct devlink_port *)ERR_PTR(-ENODEV);
}

// Reload needs both halves; a driver with only one of the callbacks counts as not supporting it.
bool devlink_reload_supported(const struct devlink_ops *ops) { return ops->reload_down && ops->reload_up; }

// ---- instances ------------------------------------------------------------------------------------------------------

namespace {

// Checks the driver's bit masks, where bit n stands for action or limit n. Without reload
// callbacks the action mask must be empty. With them, at least one action is needed, the UNSPEC
// bit must be clear and no bit above the MAX value may be set. An empty limit mask is accepted.
bool devlink_reload_actions_valid(const struct devlink_ops *ops) {
  const struct devlink_reload_combination {
    u8 action, limit;
  } invalid = {DEVLINK_RELOAD_ACTION_DRIVER_REINIT, DEVLINK_RELOAD_LIMIT_NO_RESET};
  if (!devlink_reload_supported(ops)) {
    if (WARN_ON(ops->reload_actions)) return false;
    return true;
  }
  if (WARN_ON(!ops->reload_actions || ops->reload_actions & (1ul << DEVLINK_RELOAD_ACTION_UNSPEC) ||
              ops->reload_actions >= (1ul << (DEVLINK_RELOAD_ACTION_MAX + 1))))
    return false;
  if (WARN_ON(ops->reload_limits & (1ul << DEVLINK_RELOAD_LIMIT_UNSPEC) ||
              ops->reload_limits >= (1ul << (DEVLINK_RELOAD_LIMIT_MAX + 1))))
    return false;
  // Only the one action with only the one limit that may not go together.
  if (ops->reload_actions == (1ul << invalid.action) && ops->reload_limits == (1ul << invalid.limit)) return false;
  return true;
}

}  // namespace

// Returns null for missing ops, an invalid reload description or lack of memory. The driver's
// private area follows the struct in the same zeroed allocation, so devlink_free releases both
// with one kfree and the driver must not use its area after that.
struct devlink *devlink_alloc(const struct devlink_ops *ops, size_t priv_size) {
  if (WARN_ON(!ops)) return nullptr;
  if (!devlink_reload_actions_valid(ops)) return nullptr;
  auto *devlink = (struct devlink *)kzalloc(sizeof(struct devlink) + priv_size, GFP_KERNEL);
  if (!devlink) return nullptr;
  devlink->ops = ops;
  INIT_LIST_HEAD(&devlink->list);
  INIT_LIST_HEAD(&devlink->port_list);
  INIT_LIST_HEAD(&devlink->sb_list);
  INIT_LIST_HEAD(&devlink->dpipe_table_list);
  INIT_LIST_HEAD(&devlink->resource_list);
  INIT_LIST_HEAD(&devlink->param_list);
  INIT_LIST_HEAD(&devlink->region_list);
  INIT_LIST_HEAD(&devlink->reporter_list);
  INIT_LIST_HEAD(&devlink->trap_list);
  INIT_LIST_HEAD(&devlink->trap_group_list);
  INIT_LIST_HEAD(&devlink->trap_policer_list);
  // The ALLOC flag lets the xarray hand out free snapshot ids itself.
  xa_init_flags(&devlink->snapshot_ids, XA_FLAGS_ALLOC);
  __mutex_init(&devlink->lock, "&devlink->lock", nullptr);
  __mutex_init(&devlink->reporters_lock, "&devlink->reporters_lock", nullptr);
  // The instance starts in the initial namespace; devlink_net_set can move it until it is
  // registered.
  devlink->net = &init_net;
  return devlink;
}
EXPORT_SYMBOL(devlink_alloc);

// Makes the instance visible to lookups and dumps, so the driver must have finished setting it up.
// The announcement is sent under devlink_mutex, which keeps it in order with the one from
// devlink_unregister.
int devlink_register(struct devlink *devlink, struct device *dev) {
  mutex_lock(&devlink_mutex);
  devlink->dev = dev;
  devlink->registered = true;
  list_add_tail(&devlink->list, &devlink_list);
  devlink_notify(devlink, DEVLINK_CMD_NEW);
  mutex_unlock(&devlink_mutex);
  return 0;
}
EXPORT_SYMBOL(devlink_register);

void devlink_unregister(struct devlink *devlink) {
  mutex_lock(&devlink_mutex);
  // A driver that supports reload must disable it before this call, or a reload could still be
  // started on an instance that is going away.
  WARN_ON(devlink_reload_supported(devlink->ops) && devlink->reload_enabled);
  // Sent while the instance is still listed and its names are still valid.
  devlink_notify(devlink, DEVLINK_CMD_DEL);
  list_del(&devlink->list);
  devlink->registered = false;
  mutex_unlock(&devlink_mutex);
}
EXPORT_SYMBOL(devlink_unregister);

// Last step of the life cycle, after devlink_unregister. Whatever was added to the instance must
// have been removed before: a list that is not empty only causes a warning, and the memory is
// freed all the same, leaving the remaining members linked to freed list heads.
void devlink_free(struct devlink *devlink) {
  WARN_ON(!list_empty(&devlink->trap_policer_list));
  WARN_ON(!list_empty(&devlink->trap_group_list));
  WARN_ON(!list_empty(&devlink->trap_list));
  WARN_ON(!list_empty(&devlink->reporter_list));
  WARN_ON(!list_empty(&devlink->region_list));
  WARN_ON(!list_empty(&devlink->param_list));
  WARN_ON(!list_empty(&devlink->resource_list));
  WARN_ON(!list_empty(&devlink->dpipe_table_list));
  WARN_ON(!list_empty(&devlink->sb_list));
  WARN_ON(!list_empty(&devlink->port_list));
  xa_destroy(&devlink->snapshot_ids);
  kfree(devlink);
}
EXPORT_SYMBOL(devlink_free);

struct net_namespace *devlink_net(const struct devlink *devlink) { return devlink->net; }
EXPORT_SYMBOL(devlink_net);

void devlink_net_set(struct devlink *devlink, struct net_namespace *net) {
  // Lookups and dumps filter by namespace, so it stays fixed while the instance is registered.
  if (WARN_ON(devlink->registered)) return;
  devlink->net = net;
}
EXPORT_SYMBOL(devlink_net_set);

// ---- ports ----------------------------------------------------------------------------------------------------------

int devlink_port_register(struct devlink *devlink, struct devlink_port *port, u32 index) {
  mutex_lock(&devlink->lock);
  if (devlink_port_get_by_index(devlink, index)) {
    mutex_unlock(&devlink->lock);
    return -EEXIST;
  }
  port->devlink = devlink;
  port->index = index;
  // From here on the attribute setters refuse the port, while devlink_port_type_set starts to
  // accept it.
  port->registered = true;
  INIT_LIST_HEAD(&port->reporter_list);
  __mutex_init(&port->reporters_lock, "&devlink_port->reporters_lock", nullptr);
  list_add_tail(&port->list, &devlink->port_list);
  INIT_LIST_HEAD(&port->param_list);
  INIT_LIST_HEAD(&port->region_list);
  mutex_unlock(&devlink->lock);
  // The work must be initialised before it is scheduled, and also before any type change, which
  // cancels it.
  INIT_DELAYED_WORK(&port->type_warn_dw, devlink_port_type_warn);
  devlink_port_type_warn_schedule(port);
  // Sent after devlink->lock is released, as building the message takes rtnl.
  devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
  return 0;
}
EXPORT_SYMBOL(devlink_port_register);

void devlink_port_unregister(struct devlink_port *port) {
  struct devlink *devlink = port->devlink;
  // The work item is embedded in the port, so it has to be stopped before the driver can free the
  // port.
  devlink_port_type_warn_cancel(port);
  devlink_port_notify(port, DEVLINK_CMD_PORT_DEL);
  mutex_lock(&devlink->lock);
  list_del(&port->list);
  mutex_unlock(&devlink->lock);
  // Reporters and regions of the port must be gone by now; leftovers are only warned about.
  WARN_ON(!list_empty(&port->reporter_list));
  WARN_ON(!list_empty(&port->region_list));
  port->registered = false;
}
EXPORT_SYMBOL(devlink_port_unregister);

namespace {

// Common end of the three type setters. It stops the missing-type warning, stores the type with
// its device and announces the change. It may sleep in the cancel and takes rtnl in the
// notification. An unregistered port is refused, as its work item may not be initialised yet.
void devlink_port_type_set(struct devlink_port *port, u16 type, void *type_dev) {
  if (WARN_ON(!port->registered)) return;
  devlink_port_type_warn_cancel(port);
  local_bh_disable();
  port->type = type;
  port->type_dev = type_dev;
  local_bh_enable();
  devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
}

// A clamped copy of the switch identity decides whether the port is a switch port.
void devlink_port_switch_id_check(struct devlink_port *port) {
  struct devlink_port_attrs *attrs = &port->attrs;
  if (WARN_ON(attrs->switch_id_len > MAX_PHYS_ITEM_ID_LEN)) attrs->switch_id_len = MAX_PHYS_ITEM_ID_LEN;
  port->switch_port = attrs->switch_id_len != 0;
}

}  // namespace

void devlink_port_type_eth_set(struct devlink_port *port, struct net_device *netdev) {
  if (netdev) {
    const struct netdev_driver_ops *ops = netdev->driver_ops;
    // A driver with a devlink port leaves these questions to devlink.
    if (ops && ops->ndo_get_phys_port_name) {
      char name[16];
      int err = ops->ndo_get_phys_port_name(netdev, name, sizeof(name));
      WARN_ON(err != -EOPNOTSUPP);
    }
    if (ops && ops->ndo_get_port_parent_id) {
      struct netdev_phys_item_id ppid = {};
      int err = ops->ndo_get_port_parent_id(netdev, &ppid);
      WARN_ON(err != -EOPNOTSUPP);
    }
  } else {
    // A missing interface is only reported; the port still becomes an Ethernet port, and its
    // messages then carry no interface index or name.
    dev_printk(KERN_WARNING, port->devlink->dev,
               "devlink port type for port %d set to Ethernet without a software interface reference, device "
               "type not supported by the kernel?\n",
               port->index);
  }
  devlink_port_type_set(port, DEVLINK_PORT_TYPE_ETH, netdev);
}
EXPORT_SYMBOL(devlink_port_type_eth_set);

void devlink_port_type_ib_set(struct devlink_port *port, struct ib_device_name *ibdev) {
  devlink_port_type_set(port, DEVLINK_PORT_TYPE_IB, ibdev);
}
EXPORT_SYMBOL(devlink_port_type_ib_set);

void devlink_port_type_clear(struct devlink_port *port) {
  devlink_port_type_set(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
  // devlink_port_type_set has just cancelled the work, so this starts a new full waiting period
  // for the driver to set another type.
  devlink_port_type_warn_schedule(port);
}
EXPORT_SYMBOL(devlink_port_type_clear);

// Copies the whole structure, so the caller may drop its own afterwards. Call it before
// devlink_port_register; a registered port is left as it was.
void devlink_port_attrs_set(struct devlink_port *port, const struct devlink_port_attrs *attrs) {
  if (WARN_ON(port->registered)) return;
  port->attrs = *attrs;
  port->attrs_set = true;
  devlink_port_switch_id_check(port);
  // A port that is already the result of a split should not claim that it can be split again. This
  // only warns, and the attributes stay stored.
  WARN_ON(attrs->splittable && attrs->split);
}
EXPORT_SYMBOL(devlink_port_attrs_set);

// Fills in only the flavour and the PCI function fields; other attributes, such as lanes, keep
// their earlier values. Like devlink_port_attrs_set, it works only before registration.
void devlink_port_attrs_pci_pf_set(struct devlink_port *port, u32 controller, u16 pf, bool external) {
  if (WARN_ON(port->registered)) return;
  port->attrs_set = true;
  port->attrs.flavour = DEVLINK_PORT_FLAVOUR_PCI_PF;
  devlink_port_switch_id_check(port);
  port->attrs.pci_pf.controller = controller;
  port->attrs.pci_pf.pf = pf;
  port->attrs.pci_pf.external = external;
}
EXPORT_SYMBOL(devlink_port_attrs_pci_pf_set);

void devlink_port_attrs_pci_vf_set(struct devlink_port *port, u32 controller, u16 pf, u16 vf, bool external) {
  if (WARN_ON(port->registered)) return;
  port->attrs_set = true;
  port->attrs.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
  devlink_port_switch_id_check(port);
  port->attrs.pci_vf.controller = controller;
  port->attrs.pci_vf.pf = pf;
  port->attrs.pci_vf.vf = vf;
  port->attrs.pci_vf.external = external;
}
EXPORT_SYMBOL(devlink_port_attrs_pci_vf_set);

// ---- the network core's questions -----------------------------------------------------------------------------------

namespace {

// Null means that the driver has no devlink port for this interface; both questions below then
// answer -EOPNOTSUPP.
struct devlink_port *netdev_to_devlink_port(struct net_device *dev) {
  if (!dev->driver_ops || !dev->driver_ops->ndo_get_devlink_port) return nullptr;
  return (struct devlink_port *)dev->driver_ops->ndo_get_devlink_port(dev);
}

// Appends one formatted piece: false when it does not fit.
bool name_append(char *name, size_t len, size_t *used, int n) {
  // snprintf returns the length it wanted to write, without the terminating zero. With 4 bytes
  // left, "p12" gives n = 3 and fits, while "p123" gives n = 4 and was cut short. A negative n is
  // a formatting error.
  if (n < 0 || (size_t)n >= len - *used) return false;
  *used += (size_t)n;
  return true;
}

}  // namespace

// Builds the port name from the attributes, for example "p3" for physical port 3, "p3s1" for its
// split part 1, or "c1pf0vf2" for VF 2 of PF 0 on external controller 1. Returns -EINVAL when the
// name does not fit; the buffer may then hold a truncated piece. The caller is expected to hold
// rtnl, and the first call without it is reported.
int devlink_compat_port_name_get(struct net_device *dev, char *name, size_t len) {
  static bool rtnl_warned;
  if (!rtnl_is_locked() && !rtnl_warned) {
    rtnl_warned = true;
    rtnl_assert_failed("net/core/devlink", 10280);
  }
  struct devlink_port *port = netdev_to_devlink_port(dev);
  if (!port || !port->attrs_set) return -EOPNOTSUPP;
  if (!len) return -EINVAL;
  const struct devlink_port_attrs *attrs = &port->attrs;
  size_t used = 0;
  // A flavour the switch does not know returns 0 with this empty name.
  name[0] = 0;
  bool ok = true;
  switch (attrs->flavour) {
  case DEVLINK_PORT_FLAVOUR_PHYSICAL:
    if (!attrs->split)
      ok = name_append(name, len, &used, snprintf(name, len, "p%u", attrs->phys.port_number));
    else
      ok = name_append(name, len, &used,
                       snprintf(name, len, "p%us%u", attrs->phys.port_number, attrs->phys.split_subport_number));
    break;
  case DEVLINK_PORT_FLAVOUR_CPU:
  case DEVLINK_PORT_FLAVOUR_DSA:
  case DEVLINK_PORT_FLAVOUR_UNUSED:
    // These flavours have no network interface of their own.
    WARN_ON(1);
    return -EINVAL;
  case DEVLINK_PORT_FLAVOUR_PCI_PF:
    if (attrs->pci_pf.external)
      ok = name_append(name, len, &used, snprintf(name, len, "c%u", attrs->pci_pf.controller));
    // Goes on after the controller prefix: after "c1", used is 2, so the text starts at name + 2
    // with len - 2 bytes left. Without the prefix used is 0 and the name starts here.
    if (ok) ok = name_append(name, len, &used, snprintf(name + used, len - used, "pf%u", attrs->pci_pf.pf));
    break;
  case DEVLINK_PORT_FLAVOUR_PCI_VF:
    if (attrs->pci_vf.external)
      ok = name_append(name, len, &used, snprintf(name, len, "c%u", attrs->pci_vf.controller));
    if (ok)
      ok = name_append(name, len, &used,
                       snprintf(name + used, len - used, "pf%uvf%u", attrs->pci_vf.pf, attrs->pci_vf.vf));
    break;
  case DEVLINK_PORT_FLAVOUR_VIRTUAL: return -EOPNOTSUPP;
  default: break;
  }
  return ok ? 0 : -EINVAL;
}

// Ports with the same identity belong to the same switch. The whole array is copied, but only the
// first id_len bytes count; devlink_port_switch_id_check has already limited that length to the
// array size.
int devlink_compat_switch_id_get(struct net_device *dev, struct netdev_phys_item_id *ppid) {
  struct devlink_port *port = netdev_to_devlink_port(dev);
  if (!port || !port->switch_port) return -EOPNOTSUPP;
  memcpy(ppid->id, port->attrs.switch_id, MAX_PHYS_ITEM_ID_LEN);
  ppid->id_len = port->attrs.switch_id_len;
  return 0;
}

// ---- the instance and port commands ---------------------------------------------------------------------------------

DEVLINK_DOIT(devlink_nl_cmd_get_doit) {
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return devlink_nl_fill(m, info_devlink(info), DEVLINK_CMD_NEW, info->port, info->seq, 0);
  });
}

// Sends as many instances as fit and stores in args[0] where to resume. If instances 0 and 1 fit
// and 2 does not, args[0] becomes 2 and the next call skips two. Only instances in the requester's
// namespace are counted, so the count must stay behind the namespace test. An empty message
// returns length 0, which ends the dump.
DEVLINK_DUMPIT(devlink_nl_cmd_get_dumpit) {
  int start = (int)cb->args[0], idx = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    if (idx < start) {
      idx++;
      continue;
    }
    if (devlink_nl_fill(msg, devlink, DEVLINK_CMD_NEW, devlink_dump_port(cb), devlink_dump_seq(cb), NLM_F_MULTI))
      break;
    idx++;
  }
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  return (int)msg->len;
}

DEVLINK_DOIT(devlink_nl_cmd_port_get_doit) {
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return devlink_nl_port_fill(m, info_devlink(info), info_port(info), DEVLINK_CMD_PORT_NEW, info->port, info->seq, 0,
                                info->extack);
  });
}

// Resumes like the instance dump, but idx runs on across instances: with 4 ports on each of two
// instances, idx 5 is the second port of the second one.
DEVLINK_DUMPIT(devlink_nl_cmd_port_get_dumpit) {
  int start = (int)cb->args[0], idx = 0;
  struct devlink *devlink;
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    struct devlink_port *port;
    list_for_each_entry(port, &devlink->port_list, list) {
      if (idx < start) {
        idx++;
        continue;
      }
      // Dump messages are labelled with the instance command.
      if (devlink_nl_port_fill(msg, devlink, port, DEVLINK_CMD_NEW, devlink_dump_port(cb), devlink_dump_seq(cb),
                               NLM_F_MULTI, cb->extack)) {
        // The inner lock has to be released before leaving both loops. idx was not advanced, so
        // this port is the first one tried in the next call.
        mutex_unlock(&devlink->lock);
        goto out;
      }
      idx++;
    }
    mutex_unlock(&devlink->lock);
  }
out:
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  return (int)msg->len;
}

namespace {

// Asks the driver to change the type. Asking for the current type succeeds without calling the
// driver or sending a notification. port->type is not written here; it changes when
// devlink_port_type_set is called.
int devlink_port_type_set_cmd(struct devlink_port *port, u16 type) {
  const struct devlink_ops *ops = port->devlink->ops;
  if (!ops->port_type_set) return -EOPNOTSUPP;
  if (type == port->type) return 0;
  int err = ops->port_type_set(port, type);
  if (err) return err;
  // Recorded only after the driver has accepted, so a refused request does not show up as the
  // desired type.
  port->desired_type = type;
  devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
  return 0;
}

const struct nla_policy devlink_function_nl_policy[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR + 1] = {
    {.type = NLA_UNSPEC}, {.type = NLA_BINARY}};

int devlink_port_function_set(struct devlink_port *port, const struct nlattr *attr,
                              struct netlink_extended_ack *extack) {
  // Indexed by attribute type, so it needs one slot more than the highest type, just like the
  // policy table.
  struct nlattr *tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR + 1];
  // The sender has to mark the attribute as nested; one without the flag is refused before any
  // parsing.
  if (!(attr->type & NLA_F_NESTED)) {
    nl_set_err_msg_attr(extack, attr, "devlink: Fail to parse port function attributes");
    return -EINVAL;
  }
  int err = nla_parse_nested(tb, DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, attr, devlink_function_nl_policy, extack);
  if (err < 0) {
    nl_set_err_msg(extack, "devlink: Fail to parse port function attributes");
    return err;
  }
  struct nlattr *a = tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR];
  // An empty nest is a request to change nothing, and succeeds.
  if (!a) return 0;
  int len = nla_len(a);
  const u8 *hw_addr = (const u8 *)nla_data(a);
  if (len > MAX_PHYS_ITEM_ID_LEN) {
    nl_set_err_msg(extack, "devlink: Port function hardware address too long");
    return -EINVAL;
  }
  if (port->type == DEVLINK_PORT_TYPE_ETH) {
    if (len != 6) {
      nl_set_err_msg(extack, "devlink: Address must be 6 bytes for Ethernet device");
      return -EINVAL;
    }
    // The lowest bit of the first byte marks a group address: 01 is refused, 02 passes.
    if (hw_addr[0] & 1) {
      nl_set_err_msg(extack, "devlink: Non-unicast hardware address unsupported");
      return -EINVAL;
    }
  }
  const struct devlink_ops *ops = port->devlink->ops;
  if (!ops->port_function_hw_addr_set) {
    nl_set_err_msg(extack, "devlink: Port doesn't support function attributes");
    return -EOPNOTSUPP;
  }
  err = ops->port_function_hw_addr_set(port->devlink, port, hw_addr, len, extack);
  if (err) return err;
  devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
  return 0;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
// Zero would pass that test, so it is excluded first.
bool is_power_of_2_u32(u32 n) { return n && !(n & (n - 1)); }

}  // namespace

// Applies the type first and the function attributes second. When the second step fails, a type
// change that the driver accepted stays in effect. A request with neither attribute succeeds and
// does nothing.
DEVLINK_DOIT(devlink_nl_cmd_port_set_doit) {
  struct devlink_port *port = info_port(info);
  if (info->attrs[DEVLINK_ATTR_PORT_TYPE]) {
    int err = devlink_port_type_set_cmd(port, nla_get_u16(info->attrs[DEVLINK_ATTR_PORT_TYPE]));
    if (err) return err;
  }
  if (info->attrs[DEVLINK_ATTR_PORT_FUNCTION])
    return devlink_port_function_set(port, info->attrs[DEVLINK_ATTR_PORT_FUNCTION], info->extack);
  return 0;
}

DEVLINK_DOIT(devlink_nl_cmd_port_split_doit) {
  struct devlink *devlink = info_devlink(info);
  if (!info->attrs[DEVLINK_ATTR_PORT_INDEX] || !info->attrs[DEVLINK_ATTR_PORT_SPLIT_COUNT]) return -EINVAL;
  u32 index = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]);
  u32 count = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_SPLIT_COUNT]);
  struct devlink_port *port = devlink_port_get_by_index(devlink, index);
  if (!port) return -EINVAL;
  if (!port->attrs.splittable) {
    nl_set_err_msg(info->extack,
                   port->attrs.split ? "devlink: Port cannot be split further" : "devlink: Port cannot be split");
    return -EINVAL;
  }
  // With 4 lanes, counts 2 and 4 are accepted; 1 is no split, 3 is no power of two and 8 exceeds
  // the lanes. A port with unknown lanes has 0 here, so every count is refused.
  if (count < 2 || !is_power_of_2_u32(count) || count > port->attrs.lanes) {
    nl_set_err_msg(info->extack, "devlink: Invalid split count");
    return -EINVAL;
  }
  if (!devlink->ops->port_split) return -EOPNOTSUPP;
  return devlink->ops->port_split(devlink, index, count, info->extack);
}

DEVLINK_DOIT(devlink_nl_cmd_port_unsplit_doit) {
  struct devlink *devlink = info_devlink(info);
  if (!info->attrs[DEVLINK_ATTR_PORT_INDEX]) return -EINVAL;
  if (!devlink->ops->port_unsplit) return -EOPNOTSUPP;
  // The index is passed on without looking the port up, so the driver has to judge whether it
  // names a split port.
  return devlink->ops->port_unsplit(devlink, nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]), info->extack);
}

// Reports those of the three settings that the driver has a getter for and leaves out the rest. An
// error from any getter drops the whole reply.
DEVLINK_DOIT(devlink_nl_cmd_eswitch_get_doit) {
  struct devlink *devlink = info_devlink(info);
  const struct devlink_ops *ops = devlink->ops;
  struct skbuff *msg = devlink_reply_new();
  if (!msg) return -ENOMEM;
  int err = -EMSGSIZE;
  void *hdr = devlink_hdr_put(msg, info->port, info->seq, 0, DEVLINK_CMD_ESWITCH_GET);
  if (!hdr || devlink_nl_put_handle(msg, devlink)) goto failure;
  if (ops->eswitch_mode_get) {
    u16 mode;
    err = ops->eswitch_mode_get(devlink, &mode);
    if (err) goto failure;
    // The getter has just set err to 0. Without this reset, a full message would jump to the
    // failure path and return success although no reply was sent. The two blocks below do the
    // same.
    err = -EMSGSIZE;
    if (nla_put_u16(msg, DEVLINK_ATTR_ESWITCH_MODE, mode)) goto failure;
  }
  if (ops->eswitch_inline_mode_get) {
    u8 mode;
    err = ops->eswitch_inline_mode_get(devlink, &mode);
    if (err) goto failure;
    err = -EMSGSIZE;
    if (nla_put_u8(msg, DEVLINK_ATTR_ESWITCH_INLINE_MODE, mode)) goto failure;
  }
  if (ops->eswitch_encap_mode_get) {
    u8 mode;
    err = ops->eswitch_encap_mode_get(devlink, &mode);
    if (err) goto failure;
    err = -EMSGSIZE;
    if (nla_put_u8(msg, DEVLINK_ATTR_ESWITCH_ENCAP_MODE, mode)) goto failure;
  }
  genlmsg_end(msg, hdr);
  return devlink_reply_send(msg, info);
failure:
  // The message holds nothing but this reply, so it is freed whole and needs no cancel.
  nlmsg_free(msg);
  return err;
}

// Applies the settings present in the request in a fixed order: mode, inline mode, encapsulation
// mode. It stops at the first error, and settings already applied are not undone, so a failed
// request may have changed part of the state.
DEVLINK_DOIT(devlink_nl_cmd_eswitch_set_doit) {
  struct devlink *devlink = info_devlink(info);
  const struct devlink_ops *ops = devlink->ops;
  int err;
  if (info->attrs[DEVLINK_ATTR_ESWITCH_MODE]) {
    if (!ops->eswitch_mode_set) return -EOPNOTSUPP;
    err = ops->eswitch_mode_set(devlink, nla_get_u16(info->attrs[DEVLINK_ATTR_ESWITCH_MODE]), info->extack);
    if (err) return err;
  }
  if (info->attrs[DEVLINK_ATTR_ESWITCH_INLINE_MODE]) {
    if (!ops->eswitch_inline_mode_set) return -EOPNOTSUPP;
    err = ops->eswitch_inline_mode_set(devlink, nla_get_u8(info->attrs[DEVLINK_ATTR_ESWITCH_INLINE_MODE]),
                                       info->extack);
    if (err) return err;
  }
  if (info->attrs[DEVLINK_ATTR_ESWITCH_ENCAP_MODE]) {
    if (!ops->eswitch_encap_mode_set) return -EOPNOTSUPP;
    err = ops->eswitch_encap_mode_set(devlink, nla_get_u8(info->attrs[DEVLINK_ATTR_ESWITCH_ENCAP_MODE]),
                                      info->extack);
    if (err) return err;
  }
  return 0;
}
