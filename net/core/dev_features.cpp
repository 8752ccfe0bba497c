// Device offload features and queue counts: the recomputation of the
// active feature set from what the driver can change and what the user
// wants, its fix-up rules, the driver call, what stacked devices pass on to
// each other and the events it sends; the number of queues in use, the
// traffic classes of the transmit queues, subordinate channels and the
// ingress queue made on demand.
#include "dev_internal.h"
#include "net/qdisc.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

netdev_features_t fix_features(struct net_device *dev, netdev_features_t features) {
  if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
    netdev_warn(dev, "mixed HW and IP checksum settings.\n");
    features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  }
  if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG)) {
    features &= ~NETIF_F_ALL_TSO;
  } else {
    if ((features & NETIF_F_TSO) && !(features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)))
      features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    if ((features & NETIF_F_TSO6) && !(features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM))) features &= ~NETIF_F_TSO6;
    if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO)) features &= ~NETIF_F_TSO_MANGLEID;
  }
  // The ECN bit alone segments nothing.
  if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN) features &= ~NETIF_F_TSO_ECN;
  if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG)) features &= ~NETIF_F_GSO;
  if ((features & dev->gso_partial_mask) && !(features & NETIF_F_GSO_PARTIAL)) features &= ~dev->gso_partial_mask;
  if (!(features & NETIF_F_RXCSUM)) features &= ~NETIF_F_GRO_HW;
  if (features & NETIF_F_RXFCS) features &= ~(NETIF_F_GRO_HW | NETIF_F_LRO);
  if ((features & NETIF_F_HW_TLS_RX) && !(features & NETIF_F_RXCSUM)) features &= ~NETIF_F_HW_TLS_RX;
  return features;
}

// A lower device keeps no bit its upper device turns off.
void sync_lower_features(struct net_device *upper, struct net_device *lower, netdev_features_t features) {
  netdev_features_t feature = NETIF_F_UPPER_DISABLES;
  if ((features & feature) || !(lower->features & feature)) return;
  lower->requested_features &= ~feature;
  netdev_recompute_features(lower);
  if (lower->features & feature)
    printk(KERN_WARNING "netdevice: %s%s: failed to disable %pNF on %s!\n", netdev_name(upper),
           netdev_reg_state(upper), &feature, lower->name);
  else
    netdev_features_change(lower);
}

// A push of filter information a listener refused, as an error.
int push_info(struct net_device *dev, unsigned long event) {
  return notifier_to_errno(call_netdevice_notifiers(event, dev));
}

// Traffic classes checked against a new number of queues in use.
void setup_tc(struct net_device *dev, unsigned int txq) {
  const struct netdev_tc_txq *tc = &dev->tc_queue_map[0];
  if ((unsigned int)tc->offset + tc->count > txq) {
    netdev_warn(dev, "Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                     "classification disabled!\n");
    dev->tc_count = 0;
    return;
  }
  for (int i = 1; i < 16; i++) {
    int q = dev->priority_tc_map[i] & 15;
    tc = &dev->tc_queue_map[q];
    if ((unsigned int)tc->offset + tc->count > txq) {
      netdev_warn(dev, "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. "
                       "Setting map to 0\n", i, q);
      if (dev->tc_count > 0) dev->priority_tc_map[i] = 0;
    }
  }
}

void unbind_all_sb_channels(struct net_device *dev) {
  for (unsigned int i = dev->tx_queue_count; i-- > 0;) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    if (txq->subordinate_device) netdev_unbind_sb_channel(dev, txq->subordinate_device);
  }
}

} // namespace

// ---- features ---------------------------------------------------------------------------------------------------

int netdev_recompute_features(struct net_device *dev) {
  DEV_ASSERT_RTNL();
  const struct netdev_driver_ops *ops = dev->driver_ops;
  // Toggleable bits come from the wish, the others stay as they are.
  netdev_features_t features = (dev->features & ~dev->hw_feature_mask) | dev->requested_features;
  if (ops && ops->ndo_fix_features) features = ops->ndo_fix_features(dev, features);
  features = fix_features(dev, features);

  struct list_head *iter;
  struct net_device *upper, *lower;
  netdev_for_each_upper_dev_rcu(dev, upper, iter) {
    if (!(upper->requested_features & NETIF_F_UPPER_DISABLES)) features &= ~NETIF_F_UPPER_DISABLES;
  }

  bool changed = features != dev->features;
  int err = 0;
  if (changed && ops && ops->ndo_set_features) {
    err = ops->ndo_set_features(dev, features);
    if (err < 0) {
      netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
      // Listeners are told: the driver may have applied part of it.
      return -1;
    }
    err = 0;
  }

  netdev_for_each_lower_dev(dev, lower, iter) sync_lower_features(dev, lower, features);
  if (!changed) return 0;

  netdev_features_t diff = features ^ dev->features;
  if (diff & NETIF_F_RX_UDP_TUNNEL_PORT) {
    if (features & NETIF_F_RX_UDP_TUNNEL_PORT) {
      dev->features = features;
      call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
    } else {
      call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
    }
  }
  if (diff & NETIF_F_HW_VLAN_CTAG_FILTER) {
    if (features & NETIF_F_HW_VLAN_CTAG_FILTER) {
      dev->features = features;
      err |= push_info(dev, NETDEV_CVLAN_FILTER_PUSH_INFO);
    } else {
      call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
    }
  }
  if (diff & NETIF_F_HW_VLAN_STAG_FILTER) {
    if (features & NETIF_F_HW_VLAN_STAG_FILTER) {
      dev->features = features;
      err |= push_info(dev, NETDEV_SVLAN_FILTER_PUSH_INFO);
    } else {
      call_netdevice_notifiers(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
    }
  }
  dev->features = features;
  return err ? 0 : 1;
}

void netdev_update_features(struct net_device *dev) {
  if (netdev_recompute_features(dev)) netdev_features_change(dev);
}

void netdev_change_features(struct net_device *dev) {
  netdev_recompute_features(dev);
  netdev_features_change(dev);
}

void dev_disable_lro(struct net_device *dev) {
  dev->requested_features &= ~NETIF_F_LRO;
  netdev_update_features(dev);
  if (dev->features & NETIF_F_LRO)
    printk(KERN_WARNING "netdevice: %s%s: failed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
  struct list_head *iter;
  struct net_device *lower;
  netdev_for_each_lower_dev(dev, lower, iter) dev_disable_lro(lower);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask) {
  // What one lower device can give to all of them, and what all must share.
  constexpr netdev_features_t one_for_all = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM |
                                            NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
                                            NETIF_F_ALL_TSO | NETIF_F_GSO_ROBUST | NETIF_F_GSO_SCTP;
  constexpr netdev_features_t all_for_all = NETIF_F_FSO | NETIF_F_NOCACHE_COPY;
  if (mask & NETIF_F_HW_CSUM) mask |= NETIF_F_CSUM_MASK;
  mask |= NETIF_F_VLAN_CHALLENGED;
  all |= one & mask & one_for_all;
  all &= one | ~all_for_all;
  if (all & NETIF_F_HW_CSUM) all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  return all;
}

// ---- queues in use ----------------------------------------------------------------------------------------------

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq) {
  if (txq < 1 || txq > dev->tx_queue_count) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
    DEV_ASSERT_RTNL();
    int rc = tx_queue_sysfs_update(dev, dev->real_tx_queue_count, txq);
    if (rc) return rc;
    if (dev->tc_count) setup_tc(dev, txq);
    qdisc_tell_tx_queue_count(dev, txq);
    bool shrinking = txq < dev->real_tx_queue_count;
    dev->real_tx_queue_count = txq;
    if (shrinking) {
      synchronize_net();
      // Packets left in the queues no longer used go.
      for (unsigned int i = txq; i < dev->tx_queue_count; i++) {
        struct Qdisc *q = netdev_get_tx_queue(dev, i)->sleeping_qdisc;
        if (!q) continue;
        local_bh_disable();
        qdisc_reset(q);
        local_bh_enable();
      }
    }
  } else {
    dev->real_tx_queue_count = txq;
  }
  return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq) {
  if (rxq < 1 || rxq > dev->rx_queue_count) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED) {
    DEV_ASSERT_RTNL();
    int rc = rx_queue_sysfs_update(dev, dev->real_rx_queue_count, rxq);
    if (rc) return rc;
  }
  dev->real_rx_queue_count = rxq;
  return 0;
}

// ---- traffic classes and subordinate channels ---------------------------------------------------------------------

int netdev_set_num_tc(struct net_device *dev, u8 num_tc) {
  if (num_tc > 16) return -EINVAL;
  unbind_all_sb_channels(dev);
  dev->tc_count = num_tc;
  return 0;
}

int netdev_reset_tc(struct net_device *dev) {
  unbind_all_sb_channels(dev);
  dev->tc_count = 0;
  memset(dev->tc_queue_map, 0, sizeof(dev->tc_queue_map));
  memset(dev->priority_tc_map, 0, sizeof(dev->priority_tc_map));
  return 0;
}

int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset) {
  if (tc >= dev->tc_count) return -EINVAL;
  dev->tc_queue_map[tc].count = count;
  dev->tc_queue_map[tc].offset = offset;
  return 0;
}

int netdev_set_sb_channel(struct net_device *dev, u16 channel) {
  if (dev->tx_queue_count > 1) return -ENODEV;
  if (channel > 32767) return -EINVAL;
  dev->tc_count = (s16)-channel;
  return 0;
}

int netdev_bind_sb_channel_queue(struct net_device *dev, struct net_device *sb_dev, u8 tc, u16 count, u16 offset) {
  if (sb_dev->tc_count >= 0 || tc >= dev->tc_count) return -EINVAL;
  if ((unsigned int)offset + count > dev->real_tx_queue_count) return -EINVAL;
  sb_dev->tc_queue_map[tc].count = count;
  sb_dev->tc_queue_map[tc].offset = offset;
  for (unsigned int i = offset; i < (unsigned int)offset + count; i++)
    netdev_get_tx_queue(dev, i)->subordinate_device = sb_dev;
  return 0;
}

void netdev_unbind_sb_channel(struct net_device *dev, struct net_device *sb_dev) {
  memset(sb_dev->tc_queue_map, 0, sizeof(sb_dev->tc_queue_map));
  memset(sb_dev->priority_tc_map, 0, sizeof(sb_dev->priority_tc_map));
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    if (txq->subordinate_device == sb_dev) txq->subordinate_device = nullptr;
  }
}

struct tx_queue *ingress_queue_create(struct net_device *dev) {
  if (dev->ingress_queue) return dev->ingress_queue;
  auto *queue = (struct tx_queue *)kzalloc(sizeof(struct tx_queue), GFP_KERNEL);
  if (!queue) return nullptr;
  queue->dev = dev;
  queue->lock_owner_cpu = -1;
  dql_init(&queue->dql, HZ);
  queue->active_qdisc = &noop_qdisc;
  queue->sleeping_qdisc = &noop_qdisc;
  __atomic_store_n(&dev->ingress_queue, queue, __ATOMIC_RELEASE);
  return queue;
}
