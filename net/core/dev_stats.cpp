// Device statistics in one 64-bit record, the device log helpers, and
// device-managed allocation and registration.
#include "dev_internal.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats) {
  const unsigned long *src = (const unsigned long *)netdev_stats;
  u64 *dst = (u64 *)stats64;
  constexpr unsigned int n = sizeof(*netdev_stats) / sizeof(unsigned long);
  static_assert(n == 23);
  for (unsigned int i = 0; i < n; i++) dst[i] = src[i];
  stats64->rx_nohandler = 0;
}

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage) {
  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (ops && ops->ndo_get_stats64) {
    memset(storage, 0, sizeof(*storage));
    ops->ndo_get_stats64(dev, storage);
  } else if (ops && ops->ndo_get_stats) {
    netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
  } else {
    netdev_stats_to_stats64(storage, &dev->legacy_stats);
  }
  storage->rx_dropped += READ_ONCE(dev->core_rx_dropped);
  storage->tx_dropped += READ_ONCE(dev->core_tx_dropped);
  storage->rx_nohandler += READ_ONCE(dev->core_rx_nohandler);
  return storage;
}

void dev_fetch_sw_netstats(struct rtnl_link_stats64 *s, const struct pcpu_sw_netstats *netstats) {
  unsigned long flags;
  local_irq_save(flags);
  s->rx_packets += netstats->rx_packets;
  s->rx_bytes += netstats->rx_bytes;
  s->tx_packets += netstats->tx_packets;
  s->tx_bytes += netstats->tx_bytes;
  local_irq_restore(flags);
}

// ---- messages --------------------------------------------------------------------------------------------

namespace {

void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf) {
  if (!dev) {
    printk("%s(NULL net_device): %pV", level, vaf);
    return;
  }
  const char *suffix = netdev_reg_state(dev);
  const struct device *parent = dev->dev_node.parent;
  if (parent) {
    dev_printk_emit(level[1] - '0', parent, "%s %s %s%s: %pV", dev_driver_string(parent), dev_name(parent),
                    netdev_name(dev), suffix, vaf);
  } else {
    printk("%s%s%s: %pV", level, netdev_name(dev), suffix, vaf);
  }
}

} // namespace

void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...) {
  va_list args;
  va_start(args, format);
  struct va_format vaf = {format, &args};
  __netdev_printk(level, dev, &vaf);
  va_end(args);
}

#define DEFINE_NETDEV_LEVEL(func, level)                                     \
  void func(const struct net_device *dev, const char *fmt, ...) {           \
    va_list args;                                                           \
    va_start(args, fmt);                                                    \
    struct va_format vaf = {fmt, &args};                                    \
    __netdev_printk(level, dev, &vaf);                                      \
    va_end(args);                                                           \
  }
DEFINE_NETDEV_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_LEVEL(netdev_info, KERN_INFO)

// ---- managed devices ---------------------------------------------------------------------------------------

namespace {

struct net_device_devres {
  struct net_device *ndev;
};

void devm_free_netdev(struct device *dev, void *res) { free_netdev(((struct net_device_devres *)res)->ndev); }
void devm_unregister_netdev(struct device *dev, void *res) {
  unregister_netdev(((struct net_device_devres *)res)->ndev);
}
int netdev_devres_match(struct device *dev, void *res, void *data) {
  return ((struct net_device_devres *)res)->ndev == data;
}

} // namespace

struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
  struct net_device_devres *dr =
      (struct net_device_devres *)devres_alloc(devm_free_netdev, sizeof(*dr), GFP_KERNEL);
  if (!dr) return nullptr;
  dr->ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
  if (!dr->ndev) {
    devres_free(dr);
    return nullptr;
  }
  devres_add(dev, dr);
  return dr->ndev;
}

int devm_register_netdev(struct device *dev, struct net_device *ndev) {
  if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev))) return -EINVAL;
  struct net_device_devres *dr =
      (struct net_device_devres *)devres_alloc(devm_unregister_netdev, sizeof(*dr), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int ret = register_netdev(ndev);
  if (ret) {
    devres_free(dr);
    return ret;
  }
  dr->ndev = ndev;
  devres_add(ndev->dev_node.parent, dr);
  return 0;
}
