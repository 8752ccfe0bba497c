// Device and address events on the forwarding tables: nexthops die as their
// device goes down or loses its carrier and come back as it returns; the
// kernel routes of addresses follow the addresses, and the last address of
// a device going takes every route through it along.
#include "net/ip_fib.h"
#include "devinet_internal.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/init.h"

namespace {

// Routes through a device that goes down die (and are purged); its nexthops of
// multipath routes are marked and come back when it is up again.
void fib_device_disable(struct net_device *dev, unsigned long event, bool force) {
  if (fib_sync_device_down(dev, event, force)) fib_tables_purge_dead(dev_net(dev));
  else ip_route_cache_flush(dev_net(dev));
  arp_ifdown(dev);
}

int fib_device_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct net_namespace *net = dev_net(dev);
  // A device that goes away is the forwarding tables' own notifier's.
  if (event == NETDEV_UNREGISTER) return NOTIFY_DONE;
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return NOTIFY_DONE;
  switch (event) {
  case NETDEV_UP:
    for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) fib_add_ifaddr(ifa);
    fib_sync_device_up(dev, RTNH_F_DEAD);
    fib_address_generation_bump(net);
    ip_route_cache_flush(net);
    break;
  case NETDEV_DOWN: fib_device_disable(dev, event, false); break;
  case NETDEV_CHANGE:
    if (dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP)) fib_sync_device_up(dev, RTNH_F_LINKDOWN);
    else fib_sync_device_down(dev, event, false);
    ip_route_cache_flush(net);
    break;
  default: break;
  }
  return NOTIFY_DONE;
}
struct notifier_block fib_netdev_notifier = {fib_device_event, nullptr, 0};

constexpr unsigned long ADDRESS_UP = 1, ADDRESS_DOWN = 2;

// Addresses coming and going: their kernel routes, and nexthops that revive or die with them.
int fib_address_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  auto *ifa = (struct in_address *)ptr;
  struct net_device *dev = ifa->ifa_dev->dev;
  struct net_namespace *net = dev_net(dev);
  switch (event) {
  case ADDRESS_UP:
    fib_add_ifaddr(ifa);
    fib_sync_device_up(dev, RTNH_F_DEAD);
    fib_address_generation_bump(net);
    ip_route_cache_flush(net);
    break;
  case ADDRESS_DOWN:
    fib_del_ifaddr(ifa, nullptr);
    fib_address_generation_bump(net);
    // The last address gone: nothing through the device can have a source any more.
    if (!ifa->ifa_dev->ifa_list) fib_device_disable(dev, NETDEV_DOWN, true);
    else ip_route_cache_flush(net);
    break;
  default: break;
  }
  return NOTIFY_DONE;
}
struct notifier_block fib_address_notifier = {fib_address_event, nullptr, 0};

int __init fib_device_events_init(void) {
  register_netdevice_notifier(&fib_netdev_notifier);
  register_inetaddr_notifier(&fib_address_notifier);
  return 0;
}

} // namespace

fs_initcall(fib_device_events_init);
