// Per-device IPv6 state: the `inet6_device` of each device with its copy of
// the namespace's "default" configuration, the namespace's "all" and
// "default" copies, and the device events that create the record, follow
// the link (ready, down, MTU, rename) and take it away again.
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "af_inet6_internal.h"

// Creates, configures and tears down the IPv6 record of each network device, driven by device
// notifier events. A new record starts as a copy of its namespace's default configuration, which
// addrconf_net_init prepares, and is published in dev->ip6_ptr. device_up marks the link ready and
// adds addresses and routes by device type; addrconf_device_down undoes this, keeping the record
// when the device merely goes down and releasing it on unregistration. Creation and teardown
// require the RTNL lock, while in6_dev_get reads the pointer under RCU. addrconf_module_init sets
// up the namespaces, the workqueue and the loopback record before it registers the notifier.
void ipv6_device_config_defaults(struct ipv6_device_config *c, bool is_default) {
  *c = {};
  c->forwarding = 0;
  c->hop_limit = 64;
  c->mtu = (int)IPV6_MIN_MTU;
  c->accept_ra = 1;
  c->accept_redirects = 1;
  // The boot parameters shape only the "default" copy, from which device records are made; the
  // "all" copy gets fixed values here and for disable_ipv6.
  c->autoconf = is_default ? ipv6_param_autoconf() : 1;
  c->dad_transmits = 1;
  c->router_solicitations = -1;
  c->router_solicitation_interval = 400;
  c->router_solicitation_max_interval = 360000;
  c->router_solicitation_delay = 100;
  c->mldv1_unsolicited_report_interval = 1000;
  c->mldv2_unsolicited_report_interval = 100;
  c->use_tempaddr = 0;
  c->temp_valid_lft = 604800;
  c->temp_prefered_lft = 86400;
  c->regen_max_retry = 3;
  c->max_desync_factor = 600;
  c->max_addresses = 16;
  c->accept_ra_defrtr = 1;
  c->accept_ra_min_hop_limit = 1;
  c->accept_ra_pinfo = 1;
  c->disable_ipv6 = is_default ? ipv6_param_disable_ipv6() : 0;
  c->accept_dad = is_default ? 1 : 0;
  c->suppress_frag_ndisc = 1;
  c->accept_ra_mtu = 1;
  c->enhanced_dad = 1;
}

// The count is raised inside the RCU section, so the record cannot be freed between reading the
// pointer and taking the reference. Returns null if the device has no record; otherwise the caller
// must drop the reference.
struct inet6_device *in6_dev_get(const struct net_device *dev) {
  rcu_read_lock();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) refcount_inc(&idev->refcnt);
  rcu_read_unlock();
  return idev;
}

struct inet6_device *inet6_device_hold_get(const struct net_device *dev) { return in6_dev_get(dev); }

// An acceptable operating state is not enough: at least one transmit queue must have a real
// queueing discipline, because noop_qdisc drops whatever it is given. A device without transmit
// queues is therefore not ready.
bool addrconf_link_ready(const struct net_device *dev) {
  if (dev->operstate != 6 && dev->operstate != 0) return false;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    const struct Qdisc *q = rcu_dereference(dev->tx_queue_array[i].active_qdisc);
    if (q && q != &noop_qdisc) return true;
  }
  return false;
}

struct workqueue *addrconf_wq;

namespace {

bool is_tunnel_kind(u16 type) { return type == 768 || type == 769 || type == 776 || type == 0xfffe; }

} // namespace

// ---- the record -------------------------------------------------------------------------------------

struct inet6_device *inet6_device_create(struct net_device *dev) {
  ASSERT_RTNL();
  if (dev->mtu < IPV6_MIN_MTU) return (struct inet6_device *)ERR_PTR(-EINVAL);
  auto *idev = (struct inet6_device *)kzalloc(sizeof(struct inet6_device), GFP_KERNEL);
  if (!idev) return (struct inet6_device *)ERR_PTR(-ENOMEM);
  struct ipv6_netns_state *s = ipv6_net(dev_net(dev));
  spin_lock_init(&idev->lock);
  spin_lock_init(&idev->mc.lock);
  idev->dev = dev;
  INIT_LIST_HEAD(&idev->addr_list);
  addrconf_rs_timer_init(idev);
  idev->cnf = *s->devconf_dflt;
  // The copied header pointer belongs to the namespace's "default" settings; this record gets its
  // own registration further down.
  idev->cnf.sysctl_header = nullptr;
  if (idev->cnf.stable_secret.initialized) idev->cnf.addr_gen_mode = 2;
  idev->cnf.mtu = (int)dev->mtu;
  idev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
  if (!idev->nd_parms) {
    // A plain kfree is enough here, because the device is not yet held. After dev_hold, failures
    // release the neighbour parameters, mark the record dead and go through
    // in6_dev_finish_destroy.
    kfree(idev);
    return (struct inet6_device *)ERR_PTR(-ENOMEM);
  }
  // A router passes frames on as they came: no merged receives.
  if (idev->cnf.forwarding) dev_disable_lro(dev);
  dev_hold(dev);
  idev->stats.ipv6 = (u64 *)kzalloc(IPV6_STATS_MAX * sizeof(u64), GFP_KERNEL);
  idev->stats.icmpv6 = (unsigned long *)kzalloc(ICMP6_STATS_MAX * sizeof(unsigned long), GFP_KERNEL);
  idev->stats.icmpv6msg = (unsigned long *)kzalloc(ICMP6MSG_STATS_MAX * sizeof(unsigned long), GFP_KERNEL);
  refcount_set(&idev->refcnt, 1);
  if (!idev->stats.ipv6 || !idev->stats.icmpv6 || !idev->stats.icmpv6msg) {
    neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->dead = 1;
    in6_dev_finish_destroy(idev);
    return (struct inet6_device *)ERR_PTR(-ENOMEM);
  }
  // The counter file; a namespace without its "dev_snmp6" directory has none to make.
  if (snmp6_dev_file_add(idev) == -ENOMEM) {
    neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->dead = 1;
    in6_dev_finish_destroy(idev);
    return (struct inet6_device *)ERR_PTR(-ENOMEM);
  }
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) idev->cnf.accept_dad = -1;
  if (dev->type == 776 && (dev->priv_flags & IFF_ISATAP)) {
    pr_info("IPv6: %s: Disabled Multicast RS\n", dev->name);
    idev->cnf.router_solicitations = 0;
  }
  INIT_LIST_HEAD(&idev->tempaddr_list);
  idev->desync_factor = 0xffffffffu;
  if ((dev->flags & IFF_LOOPBACK) || is_tunnel_kind(dev->type)) idev->cnf.use_tempaddr = -1;
  // A device that is already running when its record is made is marked ready at once. The
  // NETDEV_CHANGEMTU case reads this flag to decide whether to configure the device straight away.
  if (netif_running(dev) && addrconf_link_ready(dev)) idev->if_flags |= IF6_READY;
  ipv6_mc_device_init(idev);
  idev->tstamp = jiffies;
  // The settings directory is named after the device: "all" and "default"
  // are the namespace's own, so such a device cannot have one (-EINVAL).
  int err = addrconf_sysctl_device_register(idev);
  if (err) {
    if (idev->stats_file) snmp6_dev_file_remove(idev);
    neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->dead = 1;
    in6_dev_finish_destroy(idev);
    return (struct inet6_device *)ERR_PTR(err);
  }
  // Published only when the record is filled in, so an RCU reader that sees the pointer also sees
  // initialised contents.
  rcu_assign_pointer(dev->ip6_ptr, (void *)idev);
  ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
  ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
  if (idev->cnf.forwarding && (dev->flags & IFF_MULTICAST)) ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
  return idev;
}

// Like inet6_device_create, returns an error pointer on failure and never null. Multicast is
// brought up for a device that is up even when the record already existed.
struct inet6_device *inet6_device_find_or_create(struct net_device *dev) {
  ASSERT_RTNL();
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) {
    idev = inet6_device_create(dev);
    if (IS_ERR(idev)) return idev;
  }
  if (dev->flags & IFF_UP) ipv6_mc_device_up(idev);
  return idev;
}

struct inet6_device *inet6_device_prepare(struct net_device *dev) {
  struct inet6_device *idev = inet6_device_find_or_create(dev);
  if (IS_ERR(idev)) return idev;
  // The record exists and stays in place; the error only tells the caller not to configure
  // addresses on it.
  if (idev->cnf.disable_ipv6) return (struct inet6_device *)ERR_PTR(-EACCES);
  if (!(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev)) addrconf_multicast_route_add(dev);
  return idev;
}

void addrconf_device_configure(struct net_device *dev) {
  switch (dev->type) {
  case 1: case 774: case 7: case 32: case 24: case 769: case 825: case 823: case 778: case 768: case 0xfffe: case 519:
    break;
  default:
    // Device types outside the list get no generated link-local address. If they are up and
    // support multicast, an existing record still has its multicast side brought up.
    if ((dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST)) {
      struct inet6_device *other = __in6_dev_get(dev);
      if (other) ipv6_mc_device_up(other);
    }
    return;
  }
  struct inet6_device *idev = inet6_device_prepare(dev);
  if (IS_ERR(idev)) return;
  if (dev->type == 0xfffe && idev->cnf.addr_gen_mode == 0) idev->cnf.addr_gen_mode = 3;
  addrconf_link_local_generate(idev, false);
}

// With unregister false, the record survives with its link state cleared, ready for the next
// device_up. With unregister true, it is detached and the device's reference to it dropped. A
// device without a record gets -ENODEV, but its routes have been disabled by then.
int addrconf_device_down(struct net_device *dev, bool unregister) {
  ASSERT_RTNL();
  rt6_device_disable(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODEV;
  bool keep = false;
  if (unregister) {
    idev->dead = 1;
    // The pointer is cleared before the teardown below, so new lookups no longer find the record.
    // Holders of a reference from in6_dev_get can still use the memory until they drop it.
    rcu_assign_pointer(dev->ip6_ptr, (void *)nullptr);
    snmp6_dev_file_remove(idev);
  } else if (!idev->cnf.disable_ipv6) {
    int k = ipv6_net(dev_net(dev))->devconf_all->keep_addr_on_down;
    // A nonzero "all" value overrides the device's own, and only a positive result keeps
    // addresses. With "all" 0 and the device 1 they stay; with "all" -1 and the device 1 they go.
    keep = (k ? k : idev->cnf.keep_addr_on_down) > 0;
  }
  // Read before the flags are cleared below, because a device that merely goes down has its
  // multicast side stopped only if it had been ready.
  bool was_ready = idev->if_flags & IF6_READY;
  addrconf_rs_timer_stop(idev);
  addrconf_addresses_down(idev, unregister, keep);
  if (unregister) ipv6_dev_anycast_destroy(idev);
  if (!unregister) idev->if_flags &= ~(IF6_RS_SENT | IF6_RA_RCVD | IF6_READY);
  if (unregister) ipv6_mc_device_destroy(idev);
  else if (was_ready) ipv6_mc_device_down(idev);
  idev->tstamp = jiffies;
  if (unregister) {
    addrconf_sysctl_device_unregister(idev);
    neigh_parms_release(&nd_tbl, idev->nd_parms);
    idev->nd_parms = nullptr;
    neigh_ifdown(&nd_tbl, dev);
    // Drops the reference taken at creation, so idev must not be used after this.
    inet6_device_put(idev);
  }
  return 0;
}

// ---- device events -----------------------------------------------------------------------------------

namespace {

// An IPv6-in-IPv4 tunnel's address: the prefix with an IPv4 address as its
// last 32 bits, a host address with its prefix route.
void sit_address_add(struct inet6_device *idev, struct in6_addr addr, __be32 v4, int plen, int scope) {
  memcpy(addr.s6_addr + 12, &v4, 4);
  addrconf_host_address_add(idev, &addr, plen, scope);
  addrconf_prefix_route_add(&addr, plen, 0, idev->dev, 0, plen == 96 ? RTF6_NONEXTHOP : 0, GFP_KERNEL);
}

void sit_configure(struct net_device *dev) {
  struct inet6_device *idev = inet6_device_find_or_create(dev);
  if (IS_ERR(idev)) return;
  if (dev->priv_flags & IFF_ISATAP) {
    addrconf_link_local_generate(idev, false);
    return;
  }
  // A point-to-point tunnel gets link-local addresses with a 64-bit prefix; otherwise the prefix
  // stays all zero and 96 bits long, with the IPv4 address filling the remaining 32 bits.
  bool p2p = dev->flags & IFF_POINTOPOINT;
  struct in6_addr addr = {};
  int plen = 96, scope = IPV6_ADDR_COMPATV4;
  if (p2p) {
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    plen = 64;
    scope = IPV6_ADDR_LINKLOCAL;
  }
  // Point-to-point with no link-local address wanted: none of the tunnel's own.
  if (!p2p || idev->cnf.addr_gen_mode != 1) {
    __be32 tunnel = 0;
    // Hardware addresses shorter than four bytes are not read. Such a tunnel counts as having no
    // address of its own and takes the branch that borrows from other devices.
    if (dev->address && dev->addr_len >= 4) memcpy(&tunnel, dev->address, 4);
    if (tunnel) {
      sit_address_add(idev, addr, tunnel, plen, scope);
    } else {
      // No tunnel address: one for each IPv4 address of the other devices up.
      struct net_device *other;
      for_each_netdev(dev_net(dev), other) {
        struct in_device *in_dev = __in_dev_get_rtnl(other);
        if (other == dev || !(other->flags & IFF_UP) || !in_dev) continue;
        for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
          if (ifa->ifa_scope == RT_SCOPE_LINK) continue;
          // A fresh copy for each address, so the loopback scope given to a host-scope address
          // does not carry over to the next one. Point-to-point tunnels skip host-scope addresses
          // altogether.
          int s = scope;
          if (ifa->ifa_scope >= RT_SCOPE_HOST) {
            if (p2p) continue;
            s = IPV6_ADDR_LOOPBACK;
          }
          sit_address_add(idev, addr, ifa->ifa_local, plen, s);
        }
      }
    }
  }
  if (p2p) addrconf_multicast_route_add(dev);
}

void gre_configure(struct net_device *dev) {
  struct inet6_device *idev = inet6_device_find_or_create(dev);
  if (IS_ERR(idev)) return;
  addrconf_link_local_generate(idev, true);
  if (dev->flags & IFF_POINTOPOINT) addrconf_multicast_route_add(dev);
}

// flags_changed: the device flags a link change altered (0 for "up").
void device_up(struct net_device *dev, unsigned long event, unsigned int flags_changed) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if ((dev->flags & IFF_SLAVE) || (idev && idev->cnf.disable_ipv6)) return;
  // Detection left waiting for the link goes on as soon as the link is ready
  // (addresses the configuration below adds start their own).
  if (event == NETDEV_UP) {
    addrconf_permanent_addresses_restore(dev_net(dev), dev);
    if (!addrconf_link_ready(dev)) return;
    if (!idev && dev->mtu >= IPV6_MIN_MTU) idev = inet6_device_create(dev);
    // idev may be null here if the MTU is too small, or an error pointer if creation failed. The
    // configuration functions below look the record up again for themselves.
    if (!IS_ERR_OR_NULL(idev)) {
      idev->if_flags |= IF6_READY;
      addrconf_dad_restart_all(idev, false);
    }
  } else {
    if (!addrconf_link_ready(dev)) {
      rt6_device_down(dev, NETDEV_CHANGE);
      return;
    }
    if (idev && (idev->if_flags & IF6_READY)) {
      ipv6_mc_device_up(idev);
      // Detection starts over when the device begins or stops resolving neighbours.
      if (flags_changed & IFF_NOARP) addrconf_dad_restart_all(idev, true);
      rt6_device_up(dev, RTNH6_F_LINKDOWN);
      return;
    }
    if (idev) {
      idev->if_flags |= IF6_READY;
      pr_info("IPv6: ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
      addrconf_dad_restart_all(idev, false);
    }
  }
  if (dev->type == 776) {
    sit_configure(dev);
  } else if (dev->type == 778) {
    gre_configure(dev);
  } else if (dev->flags & IFF_LOOPBACK) {
    idev = inet6_device_find_or_create(dev);
    if (!IS_ERR(idev)) addrconf_host_address_add(idev, &in6addr_loopback, 128, IPV6_ADDR_LOOPBACK);
  } else {
    addrconf_device_configure(dev);
  }
  // Read again because the configuration above may have created the record, and because idev may
  // hold an error pointer from a failed creation.
  idev = __in6_dev_get(dev);
  if (idev) {
    rt6_device_up(dev, RTNH6_F_DEAD);
    // The routes are told only when the MTU differs from the recorded one, for example after it
    // was changed while no ready link was present.
    if (dev->mtu >= IPV6_MIN_MTU && (unsigned int)idev->cnf.mtu != dev->mtu) {
      rt6_device_mtu_change(dev, dev->mtu);
      idev->cnf.mtu = (int)dev->mtu;
    }
    idev->tstamp = jiffies;
    inet6_link_notify(idev);
  }
  // A device whose MTU is below the IPv6 minimum loses its record entirely, except the namespace's
  // loopback device, which is only taken down and keeps it.
  if (dev->mtu < IPV6_MIN_MTU) addrconf_device_down(dev, dev != dev_net(dev)->loopback_dev);
}

int addrconf_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct inet6_device *idev = __in6_dev_get(dev);
  switch (event) {
  case NETDEV_REGISTER:
    // A device with too small an MTU registers without a record and can get one later, when its
    // MTU is raised. If creation fails, the error goes back to the notifier chain.
    if (!idev && dev->mtu >= IPV6_MIN_MTU) {
      idev = inet6_device_create(dev);
      if (IS_ERR(idev)) return notifier_from_errno((int)PTR_ERR(idev));
    }
    break;
  case NETDEV_CHANGEMTU:
    if (dev->mtu < IPV6_MIN_MTU) {
      addrconf_device_down(dev, dev != dev_net(dev)->loopback_dev);
      break;
    }
    if (idev) {
      rt6_device_mtu_change(dev, dev->mtu);
      idev->cnf.mtu = (int)dev->mtu;
      break;
    }
    // Reached when the MTU is large enough but there is no record, as after an earlier drop below
    // the minimum. Unless the new record is already marked ready, configuration is left to a later
    // event.
    idev = inet6_device_create(dev);
    if (IS_ERR(idev)) break;
    if (!(idev->if_flags & IF6_READY)) break;
    device_up(dev, NETDEV_UP, 0);
    break;
  case NETDEV_UP:
    device_up(dev, event, 0);
    break;
  case NETDEV_CHANGE:
    device_up(dev, event, ((struct netdev_notifier_change_info *)ptr)->flags_changed);
    break;
  case NETDEV_DOWN:
    addrconf_device_down(dev, false);
    break;
  case NETDEV_UNREGISTER:
    addrconf_device_down(dev, true);
    break;
  case NETDEV_CHANGEUPPER: {
    // Joining or leaving an L3 master's domain: the addresses and their routes start over.
    auto *info = (struct netdev_notifier_changeupper_info *)ptr;
    if (info->upper_dev && netif_is_l3_master(info->upper_dev)) addrconf_device_down(dev, false);
    break;
  }
  case NETDEV_PRE_TYPE_CHANGE:
    if (idev) ipv6_mc_device_unmap(idev);
    break;
  case NETDEV_POST_TYPE_CHANGE:
    if (idev) ipv6_mc_device_remap(idev);
    break;
  case NETDEV_CHANGENAME:
    // The settings directory and the counter file follow the new name; a
    // name that cannot carry them ("all", "default") refuses the rename.
    if (idev) {
      if (idev->stats_file) snmp6_dev_file_remove(idev);
      addrconf_sysctl_device_unregister(idev);
      int err = snmp6_dev_file_add(idev) == -ENOMEM ? -ENOMEM : 0;
      if (!err) err = addrconf_sysctl_device_register(idev);
      if (err) return notifier_from_errno(err);
    }
    break;
  default:
    break;
  }
  return NOTIFY_OK;
}

struct notifier_block addrconf_dev_notifier = {addrconf_device_event, nullptr, 0};

// The namespace's "all" and "default" configurations.
int addrconf_net_init(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  s->devconf_all = (struct ipv6_device_config *)kzalloc(sizeof(struct ipv6_device_config), GFP_KERNEL);
  s->devconf_dflt = (struct ipv6_device_config *)kzalloc(sizeof(struct ipv6_device_config), GFP_KERNEL);
  // One cleanup serves all cases, since kfree accepts null for the copy that could not be
  // allocated.
  if (!s->devconf_all || !s->devconf_dflt) {
    kfree(s->devconf_dflt);
    kfree(s->devconf_all);
    return -ENOMEM;
  }
  ipv6_device_config_defaults(s->devconf_all, false);
  ipv6_device_config_defaults(s->devconf_dflt, true);
  // A new namespace starts as "devconf_inherit_init_net" says.
  struct net_namespace *from = net == &init_net ? nullptr : devconf_inherit_source(false);
  if (from && from != net && ipv6_net(from)->devconf_all) {
    *s->devconf_all = *ipv6_net(from)->devconf_all;
    *s->devconf_dflt = *ipv6_net(from)->devconf_dflt;
    // The copied headers belong to the source namespace's registrations and must not be taken for
    // this one's. Stable secrets are likewise reset below instead of being inherited.
    s->devconf_all->sysctl_header = s->devconf_dflt->sysctl_header = nullptr;
  }
  s->devconf_all->stable_secret.initialized = 0;
  s->devconf_dflt->stable_secret.initialized = 0;
  // What new devices start with comes from the boot parameters, inherited or not.
  s->devconf_dflt->autoconf = ipv6_param_autoconf();
  s->devconf_dflt->disable_ipv6 = ipv6_param_disable_ipv6();
  int err = addrconf_sysctl_net_register(net);
  if (!err) {
    // If this second step fails, the settings registered just before are withdrawn, so the
    // configurations are not freed while still registered.
    err = if_inet6_net_setup(net);
    if (err) addrconf_sysctl_net_unregister(net);
  }
  if (err) {
    kfree(s->devconf_dflt);
    kfree(s->devconf_all);
  }
  return err;
}

// Undoes addrconf_net_init in reverse order, withdrawing the settings before freeing the
// configurations behind them.
void addrconf_net_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if_inet6_net_teardown(net);
  addrconf_sysctl_net_unregister(net);
  kfree(s->devconf_dflt);
  kfree(s->devconf_all);
}

struct pernet_ops_record addrconf_net_ops = {
    .list = {},
    .init = addrconf_net_init,
    .exit_early = nullptr,
    .exit = addrconf_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

// ---- start-up --------------------------------------------------------------------------------------

int addrconf_module_init(void) {
  // The label table comes first: source selection reads it from the first address on.
  int err = ipv6_label_init();
  if (err) {
    pr_err("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
    return err;
  }
  err = register_pernet_subsys(&addrconf_net_ops);
  if (err) {
    ipv6_label_cleanup();
    return err;
  }
  addrconf_wq = alloc_workqueue("%s", WQ_UNBOUND_POOLS | WQ_MEM_RECLAIM, 1, "ipv6_addrconf");
  if (!addrconf_wq) {
    unregister_pernet_subsys(&addrconf_net_ops);
    ipv6_label_cleanup();
    return -ENOMEM;
  }
  rtnl_lock();
  struct net_device *lo = init_net.loopback_dev;
  // Without a loopback device idev is null, which is neither ready nor an error, so start-up goes
  // on. Only a failed creation aborts it.
  struct inet6_device *idev = lo ? inet6_device_find_or_create(lo) : nullptr;
  if (!IS_ERR_OR_NULL(idev)) ip6_route_loopback_ready(lo);
  rtnl_unlock();
  if (IS_ERR(idev)) {
    destroy_workqueue(addrconf_wq);
    unregister_pernet_subsys(&addrconf_net_ops);
    ipv6_label_cleanup();
    return (int)PTR_ERR(idev);
  }
  addrconf_autoconf_init();
  // Devices registered from now on (and those already there) get their records.
  err = register_netdevice_notifier(&addrconf_dev_notifier);
  if (!err) {
    addrconf_netlink_register();
    addrconf_link_register();
  }
  if (err) {
    destroy_workqueue(addrconf_wq);
    unregister_pernet_subsys(&addrconf_net_ops);
    ipv6_label_cleanup();
  }
  return err;
}

void addrconf_module_exit(void) {
  // Goes first, so that device events no longer reach addrconf_device_event and create new records
  // while the existing ones are taken down.
  unregister_netdevice_notifier(&addrconf_dev_notifier);
  rtnl_lock();
  // Every device of the first namespace that has a record goes away, the loopback device last.
  struct net_device *lo = init_net.loopback_dev;
  struct net_device *dev;
  for_each_netdev(&init_net, dev) {
    if (dev == lo || !__in6_dev_get(dev)) continue;
    addrconf_device_down(dev, true);
  }
  if (lo) addrconf_device_down(lo, true);
  // With the devices gone no address should be left, so a warning here points to an address that
  // teardown did not remove.
  for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
  rtnl_unlock();
  // The namespace settings go after the devices, whose settings directories lie under them.
  unregister_pernet_subsys(&addrconf_net_ops);
  ipv6_label_cleanup();
  addrconf_netlink_unregister();
  addrconf_link_unregister();
  addrconf_autoconf_exit();
  // Destroyed last, after the devices, netlink handlers and autoconfiguration have been shut down.
  destroy_workqueue(addrconf_wq);
}

// Runs the "up" path without a notifier event. The caller must hold the RTNL lock, since a missing
// record may be created on the way.
void addrconf_device_event_up(struct net_device *dev) { device_up(dev, NETDEV_UP, 0); }
