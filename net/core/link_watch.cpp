// The link watch: carrier, dormancy and testing reports from drivers are
// collected on one list and handled later under the routing-netlink lock
// (operational state, queue activation, NETDEV_CHANGE), one batch per
// second at most except for urgent events.
#include "dev_internal.h"
#include "net/qdisc.h"
#include "nolvo/bitops.h"
#include "nolvo/jiffies.h"
#include "nolvo/spinlock.h"
#include "nolvo/workqueue.h"

namespace {

LIST_HEAD(link_watch_list);
DEFINE_SPINLOCK(link_watch_lock);
unsigned long link_watch_next_event;
unsigned long link_watch_urgent;  // bit 0: an urgent run is scheduled
void link_watch_work_fn(struct work_item *work);
struct delayed_work_item link_watch_work = {
    .work = {},
    .timer = {},
    .wq = nullptr,
    .cpu = 0,
};

u8 raw_operstate(const struct net_device *dev) {
  if (netif_testing(dev)) return IF_OPER_TESTING;
  if (!netif_carrier_ok(dev)) return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
  if (netif_dormant(dev)) return IF_OPER_DORMANT;
  return IF_OPER_UP;
}

void operstate_update(struct net_device *dev) {
  u8 state = raw_operstate(dev);
  if (state == dev->operstate) return;
  spin_lock_bh(&dev_base_lock);
  if (state == IF_OPER_UP && dev->link_mode == 1) state = IF_OPER_DORMANT;
  if (state == IF_OPER_UP && dev->link_mode == 2) state = IF_OPER_TESTING;
  dev->operstate = state;
  spin_unlock_bh(&dev_base_lock);
}

bool link_watch_is_urgent(const struct net_device *dev) {
  if (!netif_running(dev)) return false;
  if (dev->ifindex != dev_get_iflink(dev)) return true;
  if ((dev->flags & (IFF_MASTER | IFF_SLAVE)) && (dev->priv_flags & 0x4)) return true;
  if (dev->priv_flags & (0x2000 | 0x400000)) return true;
  if (!netif_carrier_ok(dev)) return false;
  for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
    const struct tx_queue *txq = netdev_get_tx_queue(dev, i);
    if (txq->active_qdisc != txq->sleeping_qdisc) return true;
  }
  return false;
}

void link_watch_schedule(bool urgent) {
  if (test_bit(0, &link_watch_urgent)) return;
  long delay = (long)(link_watch_next_event - jiffies);
  if (urgent) {
    if (test_and_set_bit(0, &link_watch_urgent)) return;
    delay = 0;
  }
  if (delay > HZ || delay < 0) delay = 0;
  if (test_bit(0, &link_watch_urgent))
    mod_delayed_work(system_wq, &link_watch_work, 0);
  else
    queue_delayed_work(system_wq, &link_watch_work, (unsigned long)delay);
}

void link_watch_handle(struct net_device *dev) {
  clear_bit(LINK_WATCH_PENDING, &dev->link_state_bits);
  operstate_update(dev);
  if (dev->flags & IFF_UP) {
    if (netif_carrier_ok(dev))
      dev_activate(dev);
    else
      dev_deactivate(dev);
    netdev_state_change(dev);
  }
  dev_put(dev);
}

void link_watch_run_batch(bool urgent_only) {
  int budget = urgent_only ? 200 : 100;
  if (!urgent_only)
    link_watch_next_event = jiffies + HZ;
  else if (time_after(link_watch_next_event, jiffies + HZ))
    link_watch_next_event = jiffies;
  clear_bit(0, &link_watch_urgent);
  LIST_HEAD(wrk);
  unsigned long flags;
  spin_lock_irqsave(&link_watch_lock, flags);
  list_splice_init(&link_watch_list, &wrk);
  while (!list_empty(&wrk) && budget > 0) {
    struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_link);
    list_del_init(&dev->link_watch_link);
    if (!netif_device_present(dev) || (urgent_only && !link_watch_is_urgent(dev))) {
      list_add_tail(&dev->link_watch_link, &link_watch_list);
      continue;
    }
    spin_unlock_irqrestore(&link_watch_lock, flags);
    link_watch_handle(dev);
    budget--;
    spin_lock_irqsave(&link_watch_lock, flags);
  }
  list_splice_tail_init(&wrk, &link_watch_list);
  bool more = !list_empty(&link_watch_list);
  spin_unlock_irqrestore(&link_watch_lock, flags);
  if (more) link_watch_schedule(false);
}

void link_watch_work_fn(struct work_item *work) {
  rtnl_lock();
  link_watch_run_batch(time_after(link_watch_next_event, jiffies));
  rtnl_unlock();
}

} // namespace

void link_watch_init_device(struct net_device *dev) {
  if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev)) operstate_update(dev);
}

void linkwatch_fire_event(struct net_device *dev) {
  bool urgent = link_watch_is_urgent(dev);
  if (!test_and_set_bit(LINK_WATCH_PENDING, &dev->link_state_bits)) {
    unsigned long flags;
    spin_lock_irqsave(&link_watch_lock, flags);
    if (list_empty(&dev->link_watch_link)) {
      list_add_tail(&dev->link_watch_link, &link_watch_list);
      dev_hold(dev);
    }
    spin_unlock_irqrestore(&link_watch_lock, flags);
  } else if (!urgent) {
    return;
  }
  link_watch_schedule(urgent);
}

void link_watch_forget_device(struct net_device *dev) {
  unsigned long flags;
  bool clean = false;
  spin_lock_irqsave(&link_watch_lock, flags);
  if (!list_empty(&dev->link_watch_link)) {
    list_del_init(&dev->link_watch_link);
    clean = true;
  }
  spin_unlock_irqrestore(&link_watch_lock, flags);
  if (clean) link_watch_handle(dev);
}

void link_watch_run_queue(void) { link_watch_run_batch(false); }

void link_watch_setup(void) { INIT_DELAYED_WORK(&link_watch_work, link_watch_work_fn); }
