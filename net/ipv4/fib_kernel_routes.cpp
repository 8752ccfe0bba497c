// The routes nobody configures by hand: for every local address a host
// route in the local table, its broadcast routes and the prefix route of
// its subnet, added and removed as addresses come and go and as devices
// go up and down.
#include "fib_kernel_routes.h"
#include "devinet_internal.h"
#include "route_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"

namespace {

// The rtnetlink numbers of RTM_NEWROUTE and RTM_DELROUTE. fib_kernel_route compares with the first
// alone, so whatever else it is given removes the route.
constexpr int RTM_NEWROUTE_EVENT = 24, RTM_DELROUTE_EVENT = 25;
constexpr u8 RTPROT_KERNEL = 2;

bool on_loopback(const struct in_address *ifa) { return ifa->ifa_dev->dev->flags & IFF_LOOPBACK; }

} // namespace

// Adds or removes one route. Both directions fill the same config, so a removal describes the
// route just as its addition did. The preferred source is the local address of prim, which for a
// secondary is its primary's. Failures are silent, as nothing is returned.
void fib_kernel_route(int event, u8 type, __be32 dst, int dst_len, struct in_address *prim, u32 rt_priority) {
  struct net_device *dev = prim->ifa_dev->dev;
  struct net_namespace *net = dev_net(dev);
  int master = l3mdev_master_ifindex_rcu(dev);
  // A device in an L3 domain keeps all its kernel routes in the domain's table; otherwise unicast
  // prefixes go to main, local and broadcast routes to the local table.
  u32 tb_id = master ? l3mdev_table_of(net, master) : (type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL);
  struct fib_table *tb = fib_new_table(net, tb_id);
  if (!tb) return;
  struct fib_route_config cfg = {};
  cfg.net = net;
  cfg.table = tb_id;
  cfg.protocol = RTPROT_KERNEL;
  cfg.type = type;
  cfg.dst = dst;
  cfg.dst_len = (u8)dst_len;
  cfg.priority = rt_priority;
  cfg.prefsrc = prim->ifa_local;
  cfg.oif = dev->ifindex;
  cfg.nlflags = NLM_F_CREATE_FLAG | NLM_F_APPEND_FLAG;
  cfg.scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
  const char *msg = nullptr;
  if (event == RTM_NEWROUTE_EVENT) {
    struct fib_info *fi = fib_info_build(&cfg, &msg);
    if (IS_ERR(fi)) return;
    struct fib_route_request req = {dst, (u8)dst_len, 0, type, cfg.nlflags, fi};
    fib_route_add_and_notify(tb, &req, nullptr, 0);
  } else {
    fib_route_remove_and_notify(tb, &cfg, nullptr, 0);
  }
}

void fib_add_ifaddr(struct in_address *ifa) {
  struct in_device *in_dev = ifa->ifa_dev;
  struct net_device *dev = in_dev->dev;
  struct in_address *prim = ifa;
  __be32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
  // A secondary lies in its primary's subnet and adds no prefix route; its own routes carry the
  // primary's address as source, so the primary must be listed already.
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = address_by_prefix(in_dev, prefix, mask);
    if (!prim) {
      pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
      return;
    }
  }
  fib_kernel_route(RTM_NEWROUTE_EVENT, RTN_LOCAL, addr, 32, prim, 0);
  // The host route exists even while the device is down. The other routes wait for NETDEV_UP,
  // which calls this again.
  if (!(dev->flags & IFF_UP)) return;
  if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu) {
    fib_kernel_route(RTM_NEWROUTE_EVENT, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    arp_invalidate(dev, ifa->ifa_broadcast);
  }
  if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
      (prefix != addr || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_kernel_route(RTM_NEWROUTE_EVENT, on_loopback(ifa) ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                       prim, ifa->ifa_rt_priority);
    if (ifa->ifa_prefixlen < 31) {
      fib_kernel_route(RTM_NEWROUTE_EVENT, RTN_BROADCAST, prefix, 32, prim, 0);
      fib_kernel_route(RTM_NEWROUTE_EVENT, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
      arp_invalidate(dev, prefix | ~mask);
    }
  }
}

// The new route goes in before the old one leaves, so the subnet stays routed throughout.
// ifa_rt_priority must still hold the old metric here, as it selects the route to remove.
void fib_prefix_route_set_metric(struct in_address *ifa, u32 new_metric) {
  __be32 prefix = ifa->ifa_address & ifa->ifa_mask;
  struct net_device *dev = ifa->ifa_dev->dev;
  // Mirrors the conditions under which fib_add_ifaddr creates a prefix route; without one there is
  // no metric to change.
  if (!(dev->flags & IFF_UP) || (ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) ||
      ipv4_is_zeronet(prefix) || (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
    return;
  u8 type = on_loopback(ifa) ? RTN_LOCAL : RTN_UNICAST;
  fib_kernel_route(RTM_NEWROUTE_EVENT, type, prefix, ifa->ifa_prefixlen, ifa, new_metric);
  fib_kernel_route(RTM_DELROUTE_EVENT, type, prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Works in two steps: a scan of the remaining addresses sets a bit in ok for each route still
// needed, then the routes without a bit are removed. With iprim given, addresses in its subnet do
// not count as keepers.
void fib_del_ifaddr(struct in_address *ifa, struct in_address *iprim) {
  struct in_device *in_dev = ifa->ifa_dev;
  struct net_device *dev = in_dev->dev;
  struct in_address *prim = ifa, *prim1 = nullptr;
  __be32 brd = ifa->ifa_address | ~ifa->ifa_mask, any = ifa->ifa_address & ifa->ifa_mask;
  constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
  unsigned int ok = 0;
  int subnet = 0, gone = 1, same_prefsrc = 0;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = address_by_prefix(in_dev, any, ifa->ifa_mask);
    if (!prim) {
      if (!in_dev->dead) pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
      return;
    }
    if (iprim && iprim != prim) {
      pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
      return;
    }
  } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_kernel_route(RTM_DELROUTE_EVENT, on_loopback(ifa) ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
                       prim, 0);
    subnet = 1;
  }
  // On a dying device no address keeps a route: ok stays 0 and gone stays 1, so everything below
  // is removed.
  if (in_dev->dead) goto no_promotions;

  // Which of the routes are still needed by the addresses that stay.
  for (struct in_address *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
    if (ifa1 == ifa) {
      gone = 0;  // promoted: it stays listed
      continue;
    }
    if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim)) continue;
    // A survivor counts only if its routes use the same preferred source as prim. For a secondary
    // of another subnet that is its primary's address, looked up only once same_prefsrc is set, so
    // this relies on primaries being listed before secondaries.
    if (ifa1->ifa_flags & IFA_F_SECONDARY) {
      if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
        prim1 = prim;
      } else {
        if (!same_prefsrc) continue;
        if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
          prim1 = address_by_prefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
        if (!prim1) continue;
        if (prim1->ifa_local != prim->ifa_local) continue;
      }
    } else {
      if (prim->ifa_local != ifa1->ifa_local) continue;
      prim1 = ifa1;
      if (prim != prim1) same_prefsrc = 1;
    }
    if (ifa->ifa_local == ifa1->ifa_local) ok |= LOCAL_OK;
    if (ifa->ifa_broadcast == ifa1->ifa_broadcast) ok |= BRD_OK;
    if (brd == ifa1->ifa_broadcast) ok |= BRD1_OK;
    if (any == ifa1->ifa_broadcast) ok |= BRD0_OK;
    if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
      __be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask, any1 = ifa1->ifa_address & ifa1->ifa_mask;
      if (!ipv4_is_zeronet(any1)) {
        if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1) ok |= BRD_OK;
        if (brd == brd1 || brd == any1) ok |= BRD1_OK;
        if (any == brd1 || any == any1) ok |= BRD0_OK;
      }
    }
  }

no_promotions:
  if (!(ok & BRD_OK)) fib_kernel_route(RTM_DELROUTE_EVENT, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
  if (subnet && ifa->ifa_prefixlen < 31) {
    if (!(ok & BRD1_OK)) fib_kernel_route(RTM_DELROUTE_EVENT, RTN_BROADCAST, brd, 32, prim, 0);
    if (!(ok & BRD0_OK)) fib_kernel_route(RTM_DELROUTE_EVENT, RTN_BROADCAST, any, 32, prim, 0);
  }
  if (!(ok & LOCAL_OK)) {
    fib_kernel_route(RTM_DELROUTE_EVENT, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
    // The address may still be local through another device, and then routes that prefer it as
    // source remain valid. Only when it is local nowhere in this table are those routes killed and
    // purged.
    if (gone && inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local) != RTN_LOCAL) {
      if (fib_info_kill_by_source(dev, ifa->ifa_local)) fib_tables_purge_dead(dev_net(dev));
    }
  }
}

namespace {

// The purge flushes the route cache itself when it removes something; if no route died, the flush
// is done here. ARP entries of the device go in either case.
void fib_device_disable(struct net_device *dev, unsigned long event, bool force) {
  if (fib_sync_device_down(dev, event, force)) fib_tables_purge_dead(dev_net(dev));
  else ip_route_cache_flush(dev_net(dev));
  arp_ifdown(dev);
}

int fib_address_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  auto *ifa = (struct in_address *)ptr;
  struct net_device *dev = ifa->ifa_dev->dev;
  struct net_namespace *net = dev_net(dev);
  if (event == NETDEV_UP) {
    fib_add_ifaddr(ifa);
    fib_sync_device_up(dev, RTNH_F_DEAD);
    fib_address_generation_bump(net);
    ip_route_cache_flush(net);
  } else if (event == NETDEV_DOWN) {
    fib_del_ifaddr(ifa, nullptr);
    fib_address_generation_bump(net);
    // With no address left on the device, force takes its routes down although the device itself
    // may still be up.
    if (!ifa->ifa_dev->ifa_list) fib_device_disable(dev, NETDEV_DOWN, true);
    else ip_route_cache_flush(net);
  }
  return NOTIFY_DONE;
}
struct notifier_block fib_address_notifier = {fib_address_event, nullptr, 0};

int fib_device_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct net_namespace *net = dev_net(dev);
  // The routes through a device that goes away are removed by the table code's own notifier.
  if (event == NETDEV_UNREGISTER) {
    ip_route_cache_flush(net);
    return NOTIFY_DONE;
  }
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return NOTIFY_DONE;
  switch (event) {
  // Adds the broadcast and prefix routes that fib_add_ifaddr left out while IFF_UP was clear.
  case NETDEV_UP:
    for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) fib_add_ifaddr(ifa);
    fib_sync_device_up(dev, RTNH_F_DEAD);
    fib_address_generation_bump(net);
    ip_route_cache_flush(net);
    break;
  case NETDEV_DOWN:
    fib_device_disable(dev, NETDEV_DOWN, false);
    break;
  case NETDEV_CHANGE:
    // Carrier loss only marks nexthops: the result is ignored and nothing is purged, so the routes
    // stay and RTNH_F_LINKDOWN is cleared when the carrier returns.
    if (dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)) fib_sync_device_up(dev, RTNH_F_LINKDOWN);
    else fib_sync_device_down(dev, event, false);
    ip_route_cache_flush(net);
    break;
  case NETDEV_CHANGEMTU:
    fib_sync_device_mtu(dev, ((const struct netdev_notifier_info_ext *)ptr)->ext.mtu);
    ip_route_cache_flush(net);
    break;
  case NETDEV_CHANGEUPPER: {
    // A device that joins or leaves an L3 domain loses its routes: they
    // belong to the table it had before.
    const auto *info = (const struct netdev_notifier_changeupper_info *)ptr;
    // Passed on as NETDEV_DOWN, so the table code treats the change of domain like the device
    // going down.
    if (info->upper_dev && netif_is_l3_master(info->upper_dev)) fib_device_disable(dev, NETDEV_DOWN, true);
    break;
  }
  default: break;
  }
  return NOTIFY_DONE;
}
struct notifier_block fib_device_notifier = {fib_device_event, nullptr, 0};

int __init fib_kernel_routes_init(void) {
  register_inetaddr_notifier(&fib_address_notifier);
  register_netdevice_notifier(&fib_device_notifier);
  return 0;
}

} // namespace

// Runs after the fs_initcall level, where fib_frontend_init sets up the per-namespace table hash
// that these handlers use.
rootfs_initcall(fib_kernel_routes_init);
