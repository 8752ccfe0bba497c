// The loopback device "lo", one in every namespace: whatever is sent on it
// is received again on it, without queue, copy or hardware; and
// "blackhole_dev", never registered, up and running, dropping everything.
#include "net/dst.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"

namespace {

inline constexpr u16 ARPHRD_LOOPBACK = 772;
inline constexpr unsigned int IFF_LIVE_ADDR_CHANGE = 0x8000;

constexpr netdev_features_t LOOPBACK_GSO = netif_f(16) | netif_f(18) | netif_f(19) | netif_f(20) | netif_f(30);
constexpr netdev_features_t LOOPBACK_FEATURES = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                                netif_f(10) | NETIF_F_LLTX | netif_f(13) | LOOPBACK_GSO |
                                                NETIF_F_SCTP_CRC | netif_f(40) | netif_f(42);

// One processor: the per-processor counters are one pair.
struct loopback_counters *counters_of(struct net_device *dev) {
  return *(struct loopback_counters **)netdev_priv(dev);
}

int loopback_xmit(struct skbuff *skb, struct net_device *dev) {
  u8 tx = skb_shinfo(skb)->txflags;
  if ((tx & SKBTX_SW_TSTAMP) && !(tx & SKBTX_IN_PROGRESS)) skb_tstamp_tx(skb, nullptr);
  skb->timestamp = 0;
  skb_orphan(skb);
  // The buffer keeps its route entry across the hand-over.
  if (skb->dst_ref & SKB_DST_NOREF) {
    struct route_dst *dst = skb_dst(skb);
    skb->dst_ref = dst && dst_hold_safe(dst) ? (unsigned long)dst : 0;
  }
  skb->protocol = eth_type_trans(skb, dev);
  unsigned int len = skb->len;
  if (netif_rx(skb) == NET_RX_SUCCESS) {
    unsigned long flags;
    local_irq_save(flags);
    struct loopback_counters *c = counters_of(dev);
    c->packets++;
    c->bytes += len;
    local_irq_restore(flags);
  }
  return NETDEV_TX_OK;
}

void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
  u64 packets, bytes;
  dev_lstats_read(dev, &packets, &bytes);
  stats->rx_packets = stats->tx_packets = packets;
  stats->rx_bytes = stats->tx_bytes = bytes;
}

int loopback_dev_init(struct net_device *dev) {
  struct loopback_counters *c = (struct loopback_counters *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return -ENOMEM;
  *(struct loopback_counters **)netdev_priv(dev) = c;
  return 0;
}

void loopback_dev_free(struct net_device *dev) {
  dev_net(dev)->loopback_dev = nullptr;
  kfree(counters_of(dev));
  *(struct loopback_counters **)netdev_priv(dev) = nullptr;
}

// A loopback link is always there.
u32 always_on(struct net_device *) { return 1; }

const struct ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
    .get_ts_info = ethtool_op_get_ts_info,
};

const struct netdev_driver_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

void gen_lo_setup(struct net_device *dev, unsigned int mtu, const struct netdev_driver_ops *ops,
                  const struct header_ops *hdr_ops, const struct ethtool_ops *eth_ops,
                  void (*destructor)(struct net_device *)) {
  dev->mtu = mtu;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->addr_len = ETH_ALEN;
  dev->type = ARPHRD_LOOPBACK;
  dev->flags = IFF_LOOPBACK;
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  dev->hw_feature_mask = LOOPBACK_GSO;
  dev->features = LOOPBACK_FEATURES;
  dev->header_ops = hdr_ops;
  dev->ethtool_ops = eth_ops;
  dev->driver_ops = ops;
  dev->free_on_unregister = true;
  dev->private_destructor = destructor;
}

void loopback_setup(struct net_device *dev) {
  gen_lo_setup(dev, 65536, &loopback_ops, &eth_header_ops, &loopback_ethtool_ops, loopback_dev_free);
}

int loopback_net_init(struct net_namespace *net) {
  int err = -ENOMEM;
  struct net_device *dev = alloc_netdev(sizeof(void *), "lo", NET_NAME_UNKNOWN, loopback_setup);
  if (dev) {
    dev_net_set(dev, net);
    err = register_netdev(dev);
    if (!err) {
      BUG_ON(dev->ifindex != 1);
      net->loopback_dev = dev;
      return 0;
    }
    free_netdev(dev);
  }
  if (net == &init_net) panic("loopback: Failed to register netdevice: %d\n", err);
  return err;
}

int blackhole_netdev_xmit(struct skbuff *skb, struct net_device *dev) {
  kfree_skb(skb);
  if (net_ratelimit()) pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
  return NETDEV_TX_OK;
}

const struct netdev_driver_ops blackhole_netdev_ops = {.ndo_start_xmit = blackhole_netdev_xmit};

void blackhole_netdev_setup(struct net_device *dev) {
  gen_lo_setup(dev, 68, &blackhole_netdev_ops, nullptr, nullptr, nullptr);
}

int __init blackhole_netdev_init(void) {
  blackhole_netdev = alloc_netdev(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_netdev_setup);
  if (!blackhole_netdev) return -ENOMEM;
  rtnl_lock();
  dev_qdisc_init(blackhole_netdev);
  dev_activate(blackhole_netdev);
  rtnl_unlock();
  blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
  dev_net_set(blackhole_netdev, &init_net);
  return 0;
}

} // namespace

struct net_device *blackhole_netdev;

void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes) {
  *packets = *bytes = 0;
  unsigned long flags;
  local_irq_save(flags);
  const struct loopback_counters *c = counters_of(dev);
  if (c) {
    *packets += c->packets;
    *bytes += c->bytes;
  }
  local_irq_restore(flags);
}

// Registered by the device core as its first per-namespace device step.
struct pernet_ops_record loopback_pernet_ops = {.list = {}, .init = loopback_net_init};

device_initcall(blackhole_netdev_init);
