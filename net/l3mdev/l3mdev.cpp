// L3 master devices: which master a device or index belongs to, the
// master's forwarding table, flow redirection to the master, the fib-rule
// match of L3-master rules, the packet-path hand-over to a master's driver
// and the one table-id lookup a master driver may register.
#include "net/l3mdev.h"

#include "net/fib_rules.h"
#include "net/ip6_route.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"

namespace {

int (*table_lookup_fn)(struct net_namespace *net, u32 table_id);

struct net_device *master_of(const struct net_device *dev) {
  if (!dev) return nullptr;
  if (netif_is_l3_master(dev)) return (struct net_device *)dev;
  if (netif_is_l3_slave(dev)) return netdev_master_upper_dev_get_rcu((struct net_device *)dev);
  return nullptr;
}

} // namespace

bool netif_is_l3_master(const struct net_device *dev) { return dev->priv_flags & IFF_L3MDEV_MASTER; }
bool netif_is_l3_slave(const struct net_device *dev) { return dev->priv_flags & IFF_L3MDEV_SLAVE; }

bool netif_index_is_l3_master(struct net_namespace *net, int ifindex) {
  if (!ifindex) return false;
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  bool master = dev && netif_is_l3_master(dev);
  rcu_read_unlock();
  return master;
}
EXPORT_SYMBOL(netif_index_is_l3_master);

struct net_device *l3mdev_master_dev_rcu(const struct net_device *dev) { return master_of(dev); }

int l3mdev_master_ifindex_rcu(const struct net_device *dev) {
  struct net_device *m = master_of(dev);
  return m ? m->ifindex : 0;
}
EXPORT_SYMBOL(l3mdev_master_ifindex_rcu);

int l3mdev_master_ifindex_by_index(struct net_namespace *net, int ifindex) {
  if (!ifindex) return 0;
  return l3mdev_master_ifindex_rcu(dev_get_by_index_rcu(net, ifindex));
}
EXPORT_SYMBOL(l3mdev_master_ifindex_by_index);

int l3mdev_master_upper_ifindex_by_index_rcu(struct net_namespace *net, int ifindex) {
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  while (dev && !netif_is_l3_master(dev)) dev = netdev_master_upper_dev_get_rcu(dev);
  return dev ? dev->ifindex : 0;
}
EXPORT_SYMBOL(l3mdev_master_upper_ifindex_by_index_rcu);

u32 l3mdev_fib_table_rcu(const struct net_device *dev) {
  struct net_device *m = master_of(dev);
  if (!m || !m->l3mdev_ops || !m->l3mdev_ops->fib_table_id) return 0;
  return m->l3mdev_ops->fib_table_id(m);
}
EXPORT_SYMBOL(l3mdev_fib_table_rcu);

u32 l3mdev_fib_table(const struct net_device *dev) {
  rcu_read_lock();
  u32 tb = l3mdev_fib_table_rcu(dev);
  rcu_read_unlock();
  return tb;
}
EXPORT_SYMBOL(l3mdev_fib_table);

u32 l3mdev_fib_table_by_index(struct net_namespace *net, int ifindex) {
  if (!ifindex) return 0;
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  return dev ? l3mdev_fib_table_rcu(dev) : 0;
}
EXPORT_SYMBOL(l3mdev_fib_table_by_index);

struct route_dst *l3mdev_link_scope_lookup(struct net_namespace *net, struct flowi6 *fl6) {
  if (!fl6->oif) return nullptr;
  struct net_device *dev = dev_get_by_index_rcu(net, fl6->oif);
  if (dev && netif_is_l3_slave(dev)) dev = netdev_master_upper_dev_get_rcu(dev);
  if (dev && netif_is_l3_master(dev) && dev->l3mdev_ops && dev->l3mdev_ops->link_scope_route)
    return dev->l3mdev_ops->link_scope_route(dev, fl6);
  return nullptr;
}
EXPORT_SYMBOL(l3mdev_link_scope_lookup);

void l3mdev_update_flow(struct net_namespace *net, struct ipv4_flow_key *fl) {
  int *indices[2] = {&fl->out_ifindex, &fl->in_ifindex};
  for (int *idx : indices) {
    if (!*idx) continue;
    int master = l3mdev_master_ifindex_rcu(dev_get_by_index_rcu(net, *idx));
    if (master) {
      *idx = master;
      fl->flow_flags |= FLOWI_FLAG_L3MDEV_SRC;
      return;
    }
  }
}
EXPORT_SYMBOL(l3mdev_update_flow);

void l3mdev_update_flow6(struct net_namespace *net, struct flowi6 *fl6) {
  static_assert(FLOWI6_FLAG_SKIP_NH_OIF == FLOWI_FLAG_L3MDEV_SRC, "one mark for both families");
  int *indices[2] = {&fl6->oif, &fl6->iif};
  for (int *idx : indices) {
    if (!*idx) continue;
    int master = l3mdev_master_ifindex_rcu(dev_get_by_index_rcu(net, *idx));
    if (master) {
      *idx = master;
      fl6->flags |= FLOWI6_FLAG_SKIP_NH_OIF;
      return;
    }
  }
}
EXPORT_SYMBOL(l3mdev_update_flow6);

int l3mdev_rule_table_match(struct net_namespace *net, const struct fib_rule_flow *fl, struct fib_lookup_arg *arg) {
  const int indices[2] = {fl->oif, fl->iif};
  for (int idx : indices) {
    if (!idx) continue;
    struct net_device *dev = dev_get_by_index_rcu(net, idx);
    if (dev && netif_is_l3_master(dev) && dev->l3mdev_ops && dev->l3mdev_ops->fib_table_id) {
      arg->table = dev->l3mdev_ops->fib_table_id(dev);
      return 1;
    }
  }
  return 0;
}
EXPORT_SYMBOL(l3mdev_rule_table_match);

int l3mdev_table_lookup_register(int type, int (*fn)(struct net_namespace *net, u32 table_id)) {
  if (type != L3MDEV_TYPE_VRF) return -EINVAL;
  if (table_lookup_fn) return -EBUSY;
  WRITE_ONCE(table_lookup_fn, fn);
  return 0;
}
EXPORT_SYMBOL(l3mdev_table_lookup_register);

void l3mdev_table_lookup_unregister(int type, int (*fn)(struct net_namespace *net, u32 table_id)) {
  if (type == L3MDEV_TYPE_VRF && table_lookup_fn == fn) WRITE_ONCE(table_lookup_fn, nullptr);
}
EXPORT_SYMBOL(l3mdev_table_lookup_unregister);

int l3mdev_ifindex_lookup_by_table_id(int type, struct net_namespace *net, u32 table_id) {
  if (type != L3MDEV_TYPE_VRF) return -EINVAL;
  int (*fn)(struct net_namespace *, u32) = READ_ONCE(table_lookup_fn);
  return fn ? fn(net, table_id) : -EINVAL;
}
EXPORT_SYMBOL(l3mdev_ifindex_lookup_by_table_id);

namespace {

// A received packet is offered to the master of a slave, or to the device
// itself when it is a master or has an L3 receive handler.
struct skbuff *master_rcv(struct skbuff *skb, u16 proto, unsigned int own_flags) {
  struct net_device *dev = skb->dev, *master = nullptr;
  if (netif_is_l3_slave(dev))
    master = netdev_master_upper_dev_get_rcu(dev);
  else if (dev->priv_flags & own_flags)
    master = dev;
  if (master && master->l3mdev_ops && master->l3mdev_ops->l3_rcv)
    return master->l3mdev_ops->l3_rcv(master, skb, proto);
  return skb;
}

// Only a route through a slave: what the master sends on itself is not handed to it again.
struct skbuff *master_out(struct sock *sk, struct skbuff *skb, u16 proto) {
  struct net_device *dev = skb_dst(skb)->dev;
  if (!netif_is_l3_slave(dev)) return skb;
  rcu_read_lock();
  struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
  if (master && master->l3mdev_ops && master->l3mdev_ops->l3_out)
    skb = master->l3mdev_ops->l3_out(master, sk, skb, proto);
  rcu_read_unlock();
  return skb;
}

} // namespace

struct skbuff *l3mdev_ip6_rcv(struct skbuff *skb) {
  return master_rcv(skb, ETH_P_IPV6, IFF_L3MDEV_MASTER | IFF_L3MDEV_RX_HANDLER);
}

struct skbuff *l3mdev_ip6_out(struct sock *sk, struct skbuff *skb) { return master_out(sk, skb, ETH_P_IPV6); }

struct skbuff *l3mdev_ip_rcv(struct skbuff *skb) {
  return master_rcv(skb, ETH_P_IP, IFF_L3MDEV_MASTER | IFF_L3MDEV_RX_HANDLER);
}

struct skbuff *l3mdev_ip_out(struct sock *sk, struct skbuff *skb) { return master_out(sk, skb, ETH_P_IP); }
