// Netlink taps: monitoring devices (link type 824) that get a copy of the
// netlink messages queued to user sockets and of the unicasts to a kernel
// socket that a user socket sent.  Each namespace keeps its own list.
#include "netlink_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/packet_type.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

struct netlink_tap_net {
  struct list_head taps;
};

DEFINE_SPINLOCK(netlink_tap_lock);
unsigned int netlink_tap_net_id;
bool netlink_tap_ready;

struct netlink_tap_net *tap_net(const struct net_namespace *net) {
  return (struct netlink_tap_net *)net_generic(net, netlink_tap_net_id);
}

int tap_net_init(struct net_namespace *net) {
  INIT_LIST_HEAD(&tap_net(net)->taps);
  return 0;
}

struct pernet_ops_record tap_net_ops = {
    .list = {}, .init = tap_net_init, .exit_early = nullptr, .exit = nullptr, .exit_many = nullptr,
    .id = &netlink_tap_net_id, .size = sizeof(struct netlink_tap_net)};

// The units whose messages taps see.
bool unit_tapped(int unit) {
  switch (unit) {
  case NETLINK_ROUTE: case 2: case 4: case 5: case 6: case 10: case 12: case NETLINK_GENERIC: return true;
  default: return false;
  }
}

// A copy of the buffer for the tap: a clone, or a whole linear copy when
// its data lives in the virtually contiguous area.
struct skbuff *tap_copy(struct skbuff *skb) {
  if (!is_vmalloc_addr(skb->head)) return skb_clone(skb, GFP_ATOMIC);
  struct skbuff *n = alloc_skb(skb->len, GFP_ATOMIC);
  if (n) skb_put_data(n, skb->data, skb->len);
  return n;
}

int tap_one(struct skbuff *skb, struct net_device *dev) {
  struct sock *sk = skb->sk;
  dev_hold(dev);
  struct skbuff *n = tap_copy(skb);
  int ret = -ENOMEM;
  if (n) {
    n->dev = dev;
    n->protocol = eth_proto((u16)sk->protocol);
    n->pkttype = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
    skb_reset_network_header(n);
    ret = dev_queue_xmit(n);
    if (ret > 0) ret = ret == NET_XMIT_CN ? 0 : -ENOBUFS;
  }
  dev_put(dev);
  return ret;
}

} // namespace

void netlink_tap_init(void) {
  if (!register_pernet_subsys(&tap_net_ops)) netlink_tap_ready = true;
}

int netlink_add_tap(struct netlink_tap_entry *nt) {
  if (nt->dev->type != ARPHRD_NETLINK) return -EINVAL;
  if (!netlink_tap_ready) return -ENOMEM;
  __module_get(nt->module);
  spin_lock_bh(&netlink_tap_lock);
  list_add_tail(&nt->list, &tap_net(dev_net(nt->dev))->taps);
  spin_unlock_bh(&netlink_tap_lock);
  return 0;
}

int netlink_remove_tap(struct netlink_tap_entry *nt) {
  bool found = false;
  spin_lock_bh(&netlink_tap_lock);
  if (netlink_tap_ready) {
    struct netlink_tap_entry *t;
    list_for_each_entry(t, &tap_net(dev_net(nt->dev))->taps, list) {
      if (t == nt) {
        list_del(&nt->list);
        found = true;
        break;
      }
    }
  }
  spin_unlock_bh(&netlink_tap_lock);
  if (!found) {
    pr_warn("__netlink_remove_tap: %p not found\n", nt);
    return -ENODEV;
  }
  module_put(nt->module);
  // Readers copying to it are done after this.
  synchronize_net();
  return 0;
}

void netlink_deliver_taps(struct skbuff *skb) {
  struct sock *sk = skb->sk;
  if (!netlink_tap_ready || !sk) return;
  struct net_namespace *net = sock_net(sk);
  rcu_read_lock();
  struct netlink_tap_net *tn = tap_net(net);
  if (!list_empty(&tn->taps) && unit_tapped(sk->protocol)) {
    struct netlink_tap_entry *t;
    list_for_each_entry(t, &tn->taps, list) {
      if (dev_net(t->dev) != net) continue;
      if (tap_one(skb, t->dev)) break;
    }
  }
  rcu_read_unlock();
}
