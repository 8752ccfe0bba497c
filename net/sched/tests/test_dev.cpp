// The queueing tests' Ethernet device.
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/string.h"
#include "test_dev.h"

namespace {

int dummy_xmit(struct skbuff *skb, struct net_device *dev) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const struct netdev_driver_ops dummy_ops = {.ndo_start_xmit = dummy_xmit};

} // namespace

struct net_device *sched_test_dev(const struct sched_test_dev_spec &spec) {
  struct net_device *dev = alloc_etherdev_mqs(0, spec.queues, 1);
  if (!dev) return nullptr;
  dev->driver_ops = &dummy_ops;
  if (spec.tx_queue_len) dev->tx_queue_len = spec.tx_queue_len;
  dev->free_on_unregister = true;
  const u8 mac[6] = {0x02, 0, 0, 0, 0, spec.mac_last};
  memcpy(dev->address, mac, 6);
  if (spec.queues > 1) dev->real_tx_queue_count = spec.real_queues ? spec.real_queues : spec.queues;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (spec.open) {
    rtnl_lock();
    // Without IPv6 the device sends nothing of its own: its address checks,
    // solicitations and listener reports, some ticks after it comes up (in
    // the middle of a case on a loaded host), would run its queues and take
    // out packets a case queued itself.
    if (struct inet6_device *idev = __in6_dev_get(dev)) idev->cnf.disable_ipv6 = 1;
    dev_open(dev, nullptr);
    rtnl_unlock();
  }
  return dev;
}
