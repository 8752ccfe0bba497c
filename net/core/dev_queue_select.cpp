// The transmit queue of an outgoing buffer on a multi-queue device: the
// driver's choice, else the queue the socket remembers, the receive queue
// a forwarded buffer came in on, or the flow hash spread over the queues of
// the buffer's traffic class; and the class a queue belongs to.
#include "net/flow_dissector.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/printk.h"

namespace {

int sk_tx_queue_get(const struct sock *sk) { return sk->common.tx_queue == 0xffff ? -1 : sk->common.tx_queue; }

void sk_tx_queue_set(struct sock *sk, int queue) {
  if (WARN_ON_ONCE((u16)queue == 0xffff)) return;
  sk->common.tx_queue = (u16)queue;
}

// The hash choice within the buffer's class (all queues without classes).
u16 skb_tx_hash(const struct net_device *dev, const struct net_device *sb_dev, struct skbuff *skb) {
  u16 qoffset = 0;
  u16 qcount = (u16)dev->real_tx_queue_count;
  if (dev->tc_count) {
    u8 tc = dev->priority_tc_map[skb->priority & 15];
    qoffset = sb_dev->tc_queue_map[tc & 15].offset;
    qcount = sb_dev->tc_queue_map[tc & 15].count;
    if (unlikely(!qcount)) {
      if (net_ratelimit())
        printk(KERN_WARNING "%s: invalid qcount, qoffset %u for tc %u\n", sb_dev->name, qoffset, tc);
      qoffset = 0;
      qcount = (u16)dev->real_tx_queue_count;
    }
  }
  // A device being dismantled has no queues in use left.
  if (!qcount) return 0;
  if (skb->queue_index) {
    // Forwarded: the receive queue it came in on, folded into the range.
    u32 h = skb->queue_index - 1u;
    if (h >= qoffset) h -= qoffset;
    h %= qcount;
    return (u16)(h + qoffset);
  }
  if (!skb->hash_is_l4 && !skb->hash_is_sw) __skb_get_hash(skb);
  return (u16)((((u64)skb->hash * qcount) >> 32) + qoffset);
}

} // namespace

u16 netdev_pick_tx(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev) {
  struct sock *sk = skb->sk;
  int queue_index = sk ? sk_tx_queue_get(sk) : -1;
  if (!sb_dev) sb_dev = dev;
  if (queue_index >= 0 && queue_index < (int)dev->real_tx_queue_count && !skb->queue_change_ok) return (u16)queue_index;
  int new_index = skb_tx_hash(dev, sb_dev, skb);
  if (queue_index != new_index && sk && sk_fullsock(sk) && sk->dst_cache) sk_tx_queue_set(sk, new_index);
  return (u16)new_index;
}

struct tx_queue *netdev_choose_tx_queue(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev) {
  unsigned int queue_index = 0;
  // One queue in use, or none left on a device going away: queue 0.
  if (dev->real_tx_queue_count > 1) {
    const struct netdev_driver_ops *ops = dev->driver_ops;
    if (ops && ops->ndo_select_queue)
      queue_index = ops->ndo_select_queue(dev, skb, sb_dev);
    else
      queue_index = netdev_pick_tx(dev, skb, sb_dev);
    if (unlikely(queue_index >= dev->real_tx_queue_count)) {
      if (net_ratelimit())
        printk(KERN_WARNING "%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
               (int)queue_index, (int)dev->real_tx_queue_count);
      queue_index = 0;
    }
  }
  skb->queue_index = (u16)queue_index;
  return netdev_get_tx_queue(dev, queue_index);
}

int netdev_txq_to_tc(struct net_device *dev, unsigned int txq) {
  if (!dev->tc_count) return 0;
  for (int i = 0; i < 16; i++) {
    const struct netdev_tc_txq *tc = &dev->tc_queue_map[i];
    if (txq - tc->offset < tc->count) return i;
  }
  return -1;
}

u16 dev_pick_tx_zero(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev) { return 0; }

u16 dev_pick_tx_cpu_id(struct net_device *dev, struct skbuff *skb, struct net_device *sb_dev) { return 0; }
