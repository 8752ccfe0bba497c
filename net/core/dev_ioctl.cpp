// The classic interface requests on a socket: which commands exist, the
// privilege each needs, which run under the routing-netlink lock, what each
// reads or changes, and the module request for a device not yet there.
#include "net/dev_ioctl.h"
#include "net/ethtool.h"
#include "dev_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

int get_int(const struct ifreq_record *ifr) {
  int v;
  memcpy(&v, ifr->data, sizeof(v));
  return v;
}
void put_int(struct ifreq_record *ifr, int v) { memcpy(ifr->data, &v, sizeof(v)); }
u16 get_u16(const struct ifreq_record *ifr) {
  u16 v;
  memcpy(&v, ifr->data, sizeof(v));
  return v;
}

bool net_admin(struct net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

// The commands answered from the device under the read side, without the lock.
int ifreq_read(struct net_namespace *net, struct ifreq_record *ifr, unsigned int cmd) {
  rcu_read_lock();
  struct net_device *dev = dev_get_by_name_rcu(net, ifr->name);
  int err = 0;
  if (!dev) {
    rcu_read_unlock();
    return -ENODEV;
  }
  switch (cmd) {
  case 0x8913: {
    u16 flags = (u16)dev_get_flags(dev);
    memcpy(ifr->data, &flags, sizeof(flags));
    break;
  }
  case 0x891d: put_int(ifr, 0); break;
  case 0x8921: put_int(ifr, (int)dev->mtu); break;
  case 0x8929: err = -EINVAL; break;
  case 0x8933: put_int(ifr, dev->ifindex); break;
  case 0x8942: put_int(ifr, (int)dev->tx_queue_len); break;
  case 0x8970: {
    struct ifmap_record map = {};
    map.mem_start = (u32)dev->io_mem_start;
    map.mem_end = (u32)dev->io_mem_end;
    map.base_addr = (u16)dev->io_base;
    map.irq = (u8)dev->irq_line;
    map.dma = dev->dma_channel;
    map.port = dev->if_port;
    memcpy(ifr->data, &map, sizeof(map));
    break;
  }
  default:
    WARN_ON(1);
    err = -ENOTTY;
  }
  rcu_read_unlock();
  return err;
}

bool driver_request(unsigned int cmd) {
  return (cmd >= 0x8947 && cmd <= 0x894a) || (cmd >= 0x8990 && cmd <= 0x8995) || cmd == 0x89a2 || cmd == 0x89a3 ||
         cmd == 0x89b0 || cmd == 0x89b1 || (cmd >= 0x89f0 && cmd <= 0x89ff);
}

// The per-device part of the commands run under the lock.
int ifreq_locked(struct net_namespace *net, struct ifreq_record *ifr, unsigned int cmd) {
  struct net_device *dev = __dev_get_by_name(net, ifr->name);
  if (!dev) return -ENODEV;
  // A device may come without a driver table (as registration allows).
  static const struct netdev_driver_ops no_ops = {};
  const struct netdev_driver_ops *ops = dev->driver_ops ? dev->driver_ops : &no_ops;
  switch (cmd) {
  case 0x8914: return dev_change_flags(dev, get_u16(ifr), nullptr);
  case 0x891e: return -EOPNOTSUPP;
  case 0x8922: return dev_set_mtu(dev, get_int(ifr));
  case 0x8924: {
    if (dev->addr_len > sizeof(struct sockaddr_hw)) return -EINVAL;
    struct sockaddr_hw sa;
    memcpy(&sa, ifr->data, sizeof(sa));
    return dev_set_mac_address_user(dev, &sa, nullptr);
  }
  case 0x8937: {
    u16 family = get_u16(ifr);
    if (family != dev->type) return -EINVAL;
    unsigned int n = dev->addr_len < 14 ? dev->addr_len : 14;
    memcpy(dev->broadcast, ifr->data + 2, n);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return 0;
  }
  case 0x8971: {
    if (!ops->ndo_set_config) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    struct ifmap_record map;
    memcpy(&map, ifr->data, sizeof(map));
    return ops->ndo_set_config(dev, &map);
  }
  case 0x8931:
  case 0x8932: {
    if (!ops->ndo_set_rx_mode || get_u16(ifr) != 0) return -EINVAL;
    if (!netif_device_present(dev)) return -ENODEV;
    const unsigned char *addr = ifr->data + 2;
    return cmd == 0x8931 ? dev_mc_add_global(dev, addr) : dev_mc_del_global(dev, addr);
  }
  case 0x8943: {
    int len = get_int(ifr);
    if (len < 0) return -EINVAL;
    return device_change_tx_queue_len(dev, (unsigned long)len);
  }
  case 0x8923: {
    char newname[IFNAMSIZ];
    memcpy(newname, ifr->data, IFNAMSIZ);
    newname[IFNAMSIZ - 1] = 0;
    return device_change_name(dev, newname);
  }
  default:
    if (!driver_request(cmd)) return -EINVAL;
    if (cmd == 0x89b0) {
      // The time-stamping record is checked before the driver sees it.
      u32 uptr;
      memcpy(&uptr, ifr->data, sizeof(uptr));
      int cfg[3];
      if (_copy_from_user(cfg, (const void __user *)(unsigned long)uptr, sizeof(cfg))) return -EFAULT;
      if (cfg[0]) return -EINVAL;
      if ((unsigned int)cfg[1] > 3 || (unsigned int)cfg[2] > 15) return -ERANGE;
    }
    if (!ops->ndo_do_ioctl) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
  }
}

} // namespace

void dev_load(struct net_namespace *net, const char *name) {
  rcu_read_lock();
  bool found = dev_get_by_name_rcu(net, name) != nullptr;
  rcu_read_unlock();
  if (found) return;
  int no_module = 1;
  if (capable(CAP_NET_ADMIN)) no_module = request_module("netdev-%s", name);
  if (no_module && capable(CAP_SYS_MODULE)) request_module("%s", name);
}

int device_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq_record *ifr, bool *need_copyout) {
  *need_copyout = true;
  ifr->name[IFNAMSIZ - 1] = 0;
  if (cmd == 0x8910) {
    int ifindex = get_int(ifr);
    return device_name_by_index(net, ifr->name, ifindex);
  }
  // An alias label (eth0:1) addresses its base device.
  char *colon = strchr(ifr->name, ':');
  if (colon) *colon = 0;
  int ret;
  switch (cmd) {
  case 0x8913:
  case 0x891d:
  case 0x8921:
  case 0x8929:
  case 0x8933:
  case 0x8942:
  case 0x8970:
    dev_load(net, ifr->name);
    ret = ifreq_read(net, ifr, cmd);
    if (colon) *colon = ':';
    return ret;
  case 0x8927: {
    dev_load(net, ifr->name);
    struct sockaddr_hw sa;
    ret = dev_get_mac_address(&sa, net, ifr->name);
    if (colon) *colon = ':';
    if (!ret) memcpy(ifr->data, &sa, sizeof(sa));
    return ret;
  }
  case 0x8946:
    dev_load(net, ifr->name);
    rtnl_lock();
    ret = ethtool_ioctl_dispatch(net, ifr);
    rtnl_unlock();
    if (colon) *colon = ':';
    return ret;
  case 0x8923:
  case 0x8947:
  case 0x8948:
    if (!net_admin(net)) return -EPERM;
    dev_load(net, ifr->name);
    rtnl_lock();
    ret = ifreq_locked(net, ifr, cmd);
    rtnl_unlock();
    if (colon) *colon = ':';
    return ret;
  case 0x8943:
  case 0x8971:
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    [[fallthrough]];
  case 0x8914:
  case 0x891e:
  case 0x8922:
  case 0x8924:
  case 0x8930:
  case 0x8931:
  case 0x8932:
  case 0x8937:
  case 0x8949:
  case 0x8990:
  case 0x8991:
  case 0x8992:
  case 0x8995:
  case 0x89a2:
  case 0x89a3:
  case 0x89b0:
    if (!net_admin(net)) return -EPERM;
    [[fallthrough]];
  case 0x8993:
  case 0x8994:
    *need_copyout = false;
    [[fallthrough]];
  case 0x894a:
  case 0x89b1:
    dev_load(net, ifr->name);
    rtnl_lock();
    ret = ifreq_locked(net, ifr, cmd);
    rtnl_unlock();
    return ret;
  default:
    if (cmd >= 0x89f0 && cmd <= 0x89ff) {
      dev_load(net, ifr->name);
      rtnl_lock();
      ret = ifreq_locked(net, ifr, cmd);
      rtnl_unlock();
      return ret;
    }
    return -ENOTTY;
  }
}

int device_list_addresses(struct net_namespace *net, struct ifconf_record *ifc, int size) {
  char __user *pos = (char __user *)(unsigned long)ifc->buf;
  int len = ifc->len, total = 0;
  struct net_device *dev;
  rtnl_lock();
  for_each_netdev(net, dev) {
    int done = ipv4_interface_list(dev, pos ? pos + total : nullptr, len - total, size);
    if (done < 0) {
      rtnl_unlock();
      return -EFAULT;
    }
    total += done;
  }
  rtnl_unlock();
  ifc->len = total;
  return 0;
}
