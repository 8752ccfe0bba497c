// The file and ioctl side of device addresses: the per-device settings
// directories "net/ipv4/conf/<device>", "all" and "default" with their 32
// entries and "ip_forward", the built-in values of the namespace blocks and
// how "default" passes its values on, the interface ioctls that read and set
// an address, mask, broadcast or destination (with alias labels), and the
// records of the interface-list request.
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "route_internal.h"
#include "net/dev_ioctl.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/sched.h"
#include "nolvo/sched/restart.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"

void notify_netconf(struct net_namespace *net, int event, int type, int ifindex,
                    const struct ipv4_device_settings *devconf);

namespace {

constexpr int RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81;
constexpr int NETCONFA_ALL = -1, NETCONFA_FORWARDING = 2, NETCONFA_RP_FILTER = 3, NETCONFA_PROXY_NEIGH = 5,
              NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6;
constexpr int NETCONFA_IFINDEX_ALL = -1, NETCONFA_IFINDEX_DEFAULT = -2;

enum class handler_kind : u8 { generic, flush, forwarding };
struct setting_entry {
  const char *name;
  unsigned int index;
  handler_kind kind;
  unsigned short mode;
  int all, dflt;
};

// In the order the directories list them.
constexpr setting_entry settings[IPV4_DEVCONF_MAX] = {
    {"forwarding", 1, handler_kind::forwarding, 0644, 0, 0},
    {"mc_forwarding", 2, handler_kind::generic, 0444, 0, 0},
    {"bc_forwarding", 32, handler_kind::generic, 0644, 0, 0},
    {"accept_redirects", 4, handler_kind::generic, 0644, 1, 1},
    {"secure_redirects", 5, handler_kind::generic, 0644, 1, 1},
    {"shared_media", 7, handler_kind::generic, 0644, 1, 1},
    {"rp_filter", 8, handler_kind::generic, 0644, 0, 0},
    {"send_redirects", 6, handler_kind::generic, 0644, 1, 1},
    {"accept_source_route", 9, handler_kind::generic, 0644, 0, 1},
    {"accept_local", 23, handler_kind::generic, 0644, 0, 0},
    {"src_valid_mark", 24, handler_kind::generic, 0644, 0, 0},
    {"proxy_arp", 3, handler_kind::generic, 0644, 0, 0},
    {"medium_id", 14, handler_kind::generic, 0644, 0, 0},
    {"bootp_relay", 10, handler_kind::generic, 0644, 0, 0},
    {"log_martians", 11, handler_kind::generic, 0644, 0, 0},
    {"tag", 12, handler_kind::generic, 0644, 0, 0},
    {"arp_filter", 13, handler_kind::generic, 0644, 0, 0},
    {"arp_announce", 18, handler_kind::generic, 0644, 0, 0},
    {"arp_ignore", 19, handler_kind::generic, 0644, 0, 0},
    {"arp_accept", 21, handler_kind::generic, 0644, 0, 0},
    {"arp_notify", 22, handler_kind::generic, 0644, 0, 0},
    {"proxy_arp_pvlan", 25, handler_kind::generic, 0644, 0, 0},
    {"force_igmp_version", 17, handler_kind::generic, 0644, 0, 0},
    {"igmpv2_unsolicited_report_interval", 27, handler_kind::generic, 0644, 10000, 10000},
    {"igmpv3_unsolicited_report_interval", 28, handler_kind::generic, 0644, 1000, 1000},
    {"ignore_routes_with_linkdown", 29, handler_kind::generic, 0644, 0, 0},
    {"drop_gratuitous_arp", 31, handler_kind::generic, 0644, 0, 0},
    {"disable_xfrm", 15, handler_kind::flush, 0644, 0, 0},
    {"disable_policy", 16, handler_kind::flush, 0644, 0, 0},
    {"promote_secondaries", 20, handler_kind::flush, 0644, 0, 0},
    {"route_localnet", 26, handler_kind::flush, 0644, 0, 0},
    {"drop_unicast_in_l2_multicast", 30, handler_kind::flush, 0644, 0, 0},
};

// A directory: its registration handle, then the entries and their terminator.
struct device_settings_directory {
  struct sysctl_table_header *header;
  struct sysctl_table table[IPV4_DEVCONF_MAX + 1];
};

struct ipv4_settings_net {
  struct sysctl_table_header *forward_header;
  struct sysctl_table *forward_table;
};
unsigned int settings_net_id;

struct ipv4_device_settings *block_of(const struct sysctl_table *entry) {
  return (struct ipv4_device_settings *)entry->extra1;
}
struct net_namespace *net_of(const struct sysctl_table *entry) { return (struct net_namespace *)entry->extra2; }
unsigned int index_of(const struct sysctl_table *entry) {
  return (unsigned int)((int *)entry->data - block_of(entry)->data) + 1;
}

// The index a block reports in netconf messages.
int block_ifindex(struct net_namespace *net, const struct ipv4_device_settings *cnf) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  if (cnf == &d->devconf_dflt) return NETCONFA_IFINDEX_DEFAULT;
  if (cnf == &d->devconf_all) return NETCONFA_IFINDEX_ALL;
  const struct in_device *in_dev = container_of(cnf, struct in_device, cnf);
  return in_dev->dev->ifindex;
}

// A value of "default" reaches every device that never had that setting written.
void copy_default_to_devices(struct net_namespace *net, unsigned int i, int value) {
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
    if (in_dev && !(in_dev->cnf.state & (1u << (i - 1)))) in_dev->cnf.data[i - 1] = value;
  }
  rcu_read_unlock();
}

int settings_write_generic(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int old = *(int *)entry->data;
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (!write || ret) return ret;
  struct ipv4_device_settings *cnf = block_of(entry);
  struct net_namespace *net = net_of(entry);
  unsigned int i = index_of(entry);
  int v = *(int *)entry->data;
  cnf->state |= 1u << (i - 1);
  if (cnf == &inet_net_defaults(net)->devconf_dflt) copy_default_to_devices(net, i, v);
  if (i == DEVCONF_ACCEPT_LOCAL && old && !v) ip_route_cache_flush(net);
  if (i == DEVCONF_BC_FORWARDING && old != v) ip_route_cache_flush(net);
  if (old != v) {
    int type = i == DEVCONF_RP_FILTER ? NETCONFA_RP_FILTER
               : i == DEVCONF_PROXY_ARP ? NETCONFA_PROXY_NEIGH
               : i == DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN ? NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
                                                          : 0;
    if (type) notify_netconf(net, RTM_NEWNETCONF, type, block_ifindex(net, cnf), cnf);
  }
  return 0;
}

int settings_write_flush(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int old = *(int *)entry->data;
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (write && !ret && *(int *)entry->data != old) ip_route_cache_flush(net_of(entry));
  return ret;
}

int settings_write_forwarding(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int *valp = (int *)entry->data;
  int old = *valp;
  s64 pos = *ppos;
  int ret = proc_dointvec(entry, write, buffer, lenp, ppos);
  if (!write || ret || *valp == old) return ret;
  struct net_namespace *net = net_of(entry);
  struct ipv4_device_settings *cnf = block_of(entry);
  struct inet_net_defaults *d = inet_net_defaults(net);
  int v = *valp;
  if (cnf == &d->devconf_dflt) {
    notify_netconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
    return 0;
  }
  if (!rtnl_trylock()) {
    // The lock is held: put the value back and let the system call run again.
    *valp = old;
    *ppos = pos;
    return syscall_restart_mark();
  }
  if (cnf == &d->devconf_all) {
    d->devconf_all.data[DEVCONF_ACCEPT_REDIRECTS - 1] = !v;
    d->devconf_dflt.data[DEVCONF_FORWARDING - 1] = v;
    notify_netconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, &d->devconf_all);
    notify_netconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, &d->devconf_dflt);
    struct net_device *dev;
    for_each_netdev(net, dev) {
      if (v) dev_disable_lro(dev);
      struct in_device *in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev) continue;
      ipv4_setting_set(&in_dev->cnf, DEVCONF_FORWARDING, v);
      notify_netconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
    }
  } else {
    struct in_device *in_dev = container_of(cnf, struct in_device, cnf);
    if (v) dev_disable_lro(in_dev->dev);
    notify_netconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, in_dev->dev->ifindex, cnf);
  }
  rtnl_unlock();
  ip_route_cache_flush(net);
  return 0;
}

sysctl_handler_fn *handler_for(handler_kind k) {
  switch (k) {
  case handler_kind::forwarding: return settings_write_forwarding;
  case handler_kind::flush: return settings_write_flush;
  default: return settings_write_generic;
  }
}

} // namespace

// Fills a namespace's "all" and "default" blocks with the built-in values.
void devconf_builtin_blocks(struct ipv4_device_settings *all, struct ipv4_device_settings *dflt) {
  *all = {};
  *dflt = {};
  for (const auto &s : settings) {
    all->data[s.index - 1] = s.all;
    dflt->data[s.index - 1] = s.dflt;
  }
}

int register_device_settings_sysctl(struct net_namespace *net, const char *name, int ifindex,
                                    struct ipv4_device_settings *cnf) {
  auto *dir = (struct device_settings_directory *)kzalloc(sizeof(struct device_settings_directory), GFP_KERNEL);
  if (!dir) return -ENOMEM;
  for (unsigned int k = 0; k < IPV4_DEVCONF_MAX; k++) {
    const setting_entry &s = settings[k];
    dir->table[k] = {s.name, &cnf->data[s.index - 1], 4, s.mode, nullptr, handler_for(s.kind), nullptr, cnf, net};
  }
  char path[48];
  snprintf(path, sizeof(path), "net/ipv4/conf/%s", name);
  dir->header = register_net_sysctl(net, path, dir->table);
  if (!dir->header) {
    kfree(dir);
    return -ENOMEM;
  }
  cnf->sysctl = dir;
  notify_netconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, cnf);
  return 0;
}

void unregister_device_settings_sysctl(struct net_namespace *net, struct ipv4_device_settings *cnf, int ifindex) {
  auto *dir = (struct device_settings_directory *)cnf->sysctl;
  if (dir) {
    cnf->sysctl = nullptr;
    unregister_net_sysctl_table(dir->header);
    kfree(dir);
  }
  notify_netconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

int register_in_device_sysctl(struct in_device *in_dev) {
  const char *name = in_dev->dev->name;
  if (!strcmp(name, "default") || !strcmp(name, "all")) return -EINVAL;
  // The device's ARP settings first, then its IPv4 ones.
  auto *arp_set = (struct neigh_tunables *)in_dev->arp_parms;
  if (arp_set) {
    int err = neigh_sysctl_register(in_dev->dev, arp_set, nullptr);
    if (err) return err;
  }
  int err = register_device_settings_sysctl(dev_net(in_dev->dev), name, in_dev->dev->ifindex, &in_dev->cnf);
  if (err && arp_set) neigh_sysctl_unregister(arp_set);
  return err;
}

void unregister_in_device_sysctl(struct in_device *in_dev) {
  unregister_device_settings_sysctl(dev_net(in_dev->dev), &in_dev->cnf, in_dev->dev->ifindex);
  if (in_dev->arp_parms) neigh_sysctl_unregister((struct neigh_tunables *)in_dev->arp_parms);
}

namespace {

int devinet_namespace_init(struct net_namespace *net) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  struct ipv4_settings_net *sn = (struct ipv4_settings_net *)net_generic(net, settings_net_id);
  int err = register_device_settings_sysctl(net, "all", NETCONFA_IFINDEX_ALL, &d->devconf_all);
  if (err) return err;
  err = register_device_settings_sysctl(net, "default", NETCONFA_IFINDEX_DEFAULT, &d->devconf_dflt);
  if (err) goto err_all;
  sn->forward_table = (struct sysctl_table *)kzalloc(2 * sizeof(struct sysctl_table), GFP_KERNEL);
  if (!sn->forward_table) goto err_dflt;
  sn->forward_table[0] = {"ip_forward", &d->devconf_all.data[DEVCONF_FORWARDING - 1], 4, 0644, nullptr,
                          settings_write_forwarding, nullptr, &d->devconf_all, net};
  sn->forward_header = register_net_sysctl(net, "net/ipv4", sn->forward_table);
  if (!sn->forward_header) {
    kfree(sn->forward_table);
    goto err_dflt;
  }
  return 0;
err_dflt:
  unregister_device_settings_sysctl(net, &d->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
err_all:
  unregister_device_settings_sysctl(net, &d->devconf_all, NETCONFA_IFINDEX_ALL);
  return -ENOMEM;
}

void devinet_namespace_exit(struct net_namespace *net) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  struct ipv4_settings_net *sn = (struct ipv4_settings_net *)net_generic(net, settings_net_id);
  unregister_net_sysctl_table(sn->forward_header);
  kfree(sn->forward_table);
  unregister_device_settings_sysctl(net, &d->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
  unregister_device_settings_sysctl(net, &d->devconf_all, NETCONFA_IFINDEX_ALL);
}

struct pernet_ops_record devinet_net_ops = {
    .list = {}, .init = devinet_namespace_init, .exit_early = nullptr, .exit = devinet_namespace_exit,
    .exit_many = nullptr, .id = &settings_net_id, .size = sizeof(struct ipv4_settings_net),
};

int __init devinet_settings_init(void) { return register_pernet_subsys(&devinet_net_ops); }

} // namespace

rootfs_initcall(devinet_settings_init);

// ---- interface ioctls ------------------------------------------------------------------------------------------

namespace {

struct sockaddr_in_record {
  u16 family;
  __be16 port;
  __be32 addr;
  u8 zero[8];
};
static_assert(sizeof(sockaddr_in_record) == 16, "user ABI record");

int class_prefix_length(__be32 addr) {
  u32 a = host_of(addr);
  if (a == 0 || a == 0xffffffffu) return 0;
  u32 top = a >> 24;
  if (top < 128) return 8;
  if (top < 192) return 16;
  if (top < 224) return 24;
  return 32;
}

void set_default_broadcast(struct in_address *ifa, const struct net_device *dev) {
  if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31) ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
}

int attach_address(struct in_device *in_dev, struct in_address *ifa) {
  in_dev->cnf.state = 0xffffffffu;
  arp_parms_mark_all_set(in_dev->arp_parms);
  if (ifa->ifa_dev != in_dev) {
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
  }
  if (ipv4_is_loopback(ifa->ifa_local)) ifa->ifa_scope = RT_SCOPE_HOST;
  return insert_address(ifa, nullptr, 0, nullptr);
}

// A contiguous mask: its inverse, in host order, is 2^k - 1.
bool mask_is_contiguous(__be32 mask) {
  u32 inv = ~host_of(mask);
  return (inv & (inv + 1)) == 0;
}

int mask_prefix_length(__be32 mask) { return __builtin_popcount(host_of(mask)); }

} // namespace

int ipv4_device_ioctl(struct net_namespace *net, unsigned int cmd, struct ifreq_record *ifr) {
  auto *sin = (struct sockaddr_in_record *)ifr->data;
  struct sockaddr_in_record sin_orig;
  ifr->name[IFNAMSIZ - 1] = 0;
  memcpy(&sin_orig, sin, sizeof(sin_orig));
  char *colon = strchr(ifr->name, ':');
  if (colon) *colon = 0;
  dev_load(net, ifr->name);
  bool tryaddrmatch = false;
  switch (cmd) {
  case 0x8915: case 0x8917: case 0x8919: case 0x891b:
    tryaddrmatch = sin_orig.family == 2;
    memset(sin, 0, sizeof(*sin));
    sin->family = 2;
    break;
  case 0x8914:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    break;
  case 0x8916: case 0x8918: case 0x891a: case 0x891c:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    if (sin->family != 2) return -EINVAL;
    break;
  default:
    return -EINVAL;
  }
  rtnl_lock();
  int ret = 0;
  struct net_device *dev = __dev_get_by_name(net, ifr->name);
  struct in_device *in_dev;
  struct in_address *ifa = nullptr, **ifap = nullptr;
  if (!dev) {
    ret = -ENODEV;
    goto done;
  }
  if (colon) *colon = ':';
  in_dev = __in_dev_get_rtnl(dev);
  if (in_dev) {
    if (tryaddrmatch) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
        if (!strcmp(ifr->name, ifa->ifa_label) && sin_orig.addr == ifa->ifa_local) break;
    }
    if (!ifa) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
        if (!strcmp(ifr->name, ifa->ifa_label)) break;
    }
  }
  if (!ifa && cmd != 0x8914 && cmd != 0x8916) {
    ret = -EADDRNOTAVAIL;
    goto done;
  }
  switch (cmd) {
  case 0x8915: sin->addr = ifa->ifa_local; break;
  case 0x8917: sin->addr = ifa->ifa_address; break;
  case 0x8919: sin->addr = ifa->ifa_broadcast; break;
  case 0x891b: sin->addr = ifa->ifa_mask; break;
  case 0x8914: {
    u16 flags;
    memcpy(&flags, ifr->data, 2);
    if (colon) {
      if (!ifa) {
        ret = -EADDRNOTAVAIL;
        break;
      }
      if (!(flags & IFF_UP)) delete_address(in_dev, ifap, 1, nullptr, 0);
      break;
    }
    ret = dev_change_flags(dev, flags, nullptr);
    break;
  }
  case 0x8916:
    if (ipv4_is_multicast(sin->addr)) {
      ret = -EINVAL;
      break;
    }
    if (!in_dev) {
      ret = -ENOBUFS;
      break;
    }
    if (ifa) {
      if (ifa->ifa_local == sin->addr) break;
      delete_address(in_dev, ifap, 0, nullptr, 0);
      ifa->ifa_broadcast = 0;
      ifa->ifa_scope = 0;
    } else {
      ifa = inet_alloc_address(in_dev);
      if (!ifa) {
        ret = -ENOBUFS;
        break;
      }
      memcpy(ifa->ifa_label, colon ? ifr->name : dev->name, IFNAMSIZ);
      ifa->ifa_label[IFNAMSIZ - 1] = 0;
    }
    ifa->ifa_address = ifa->ifa_local = sin->addr;
    if (dev->flags & IFF_POINTOPOINT) {
      ifa->ifa_prefixlen = 32;
      ifa->ifa_mask = inet_make_mask(32);
    } else {
      ifa->ifa_prefixlen = (u8)class_prefix_length(sin->addr);
      ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
      set_default_broadcast(ifa, dev);
    }
    set_address_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ret = attach_address(in_dev, ifa);
    break;
  case 0x891a:
    if (ifa->ifa_broadcast != sin->addr) {
      delete_address(in_dev, ifap, 0, nullptr, 0);
      ifa->ifa_broadcast = sin->addr;
      ret = insert_address(ifa, nullptr, 0, nullptr);
    }
    break;
  case 0x8918:
    if (ifa->ifa_address == sin->addr) break;
    if (ipv4_is_multicast(sin->addr)) {
      ret = -EINVAL;
      break;
    }
    delete_address(in_dev, ifap, 0, nullptr, 0);
    ifa->ifa_address = sin->addr;
    ret = insert_address(ifa, nullptr, 0, nullptr);
    break;
  case 0x891c: {
    __be32 mask = sin->addr;
    if (!mask_is_contiguous(mask)) {
      ret = -EINVAL;
      break;
    }
    if (ifa->ifa_mask == mask) break;
    __be32 old_mask = ifa->ifa_mask;
    delete_address(in_dev, ifap, 0, nullptr, 0);
    ifa->ifa_mask = mask;
    ifa->ifa_prefixlen = (u8)mask_prefix_length(mask);
    if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
        ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
      ifa->ifa_broadcast = ifa->ifa_local | ~mask;
    ret = insert_address(ifa, nullptr, 0, nullptr);
    break;
  }
  }
done:
  rtnl_unlock();
  return ret;
}

int ipv4_interface_list(struct net_device *dev, char __user *buf, int len, int size) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (WARN_ON(size > (int)sizeof(struct ifreq_record))) return 0;
  if (!in_dev) return 0;
  int done = 0;
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (!buf) {
      done += size;
      continue;
    }
    if (len < size) break;
    struct ifreq_record ifr = {};
    memcpy(ifr.name, ifa->ifa_label, IFNAMSIZ);
    auto *sin = (struct sockaddr_in_record *)ifr.data;
    sin->family = 2;
    sin->addr = ifa->ifa_local;
    if (_copy_to_user(buf, &ifr, (unsigned long)size)) return -EFAULT;
    buf += size;
    done += size;
    len -= size;
  }
  return done;
}

// The entry of a block's directory by name, or null.
const struct sysctl_table *ipv4_settings_entry(const struct ipv4_device_settings *cnf, const char *name) {
  auto *dir = (const struct device_settings_directory *)cnf->sysctl;
  if (!dir) return nullptr;
  for (const struct sysctl_table *e = dir->table; e->name; e++)
    if (!strcmp(e->name, name)) return e;
  return nullptr;
}
