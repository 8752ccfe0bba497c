// IPv6 address records: creation and deletion of the addresses of a device,
// the namespace-wide address hash and the device's scope-ordered list, the
// host (local) route and the prefix route that follow each address, and the
// exact address lookups over the hash.
#include "net/l3mdev.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Keeps each IPv6 address in two places: this hash table, shared by the namespaces and written
// under addrconf_hash_lock, and its device's list, written under the device record's lock. Lookups
// walk the hash under RCU alone. Creation allocates the host route and publishes the record; the
// route enters the tree later, as a rule through inet6_address_notify. Deletion marks the record
// dead, unhashes and unlinks it, then notifies, which takes the route out. References decide when
// the record goes, and its memory waits for a grace period. A device going down deletes its
// addresses or strips them for a later restore.
struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];

namespace {

// Address message types, also the events of the address notification.
constexpr int RTM_NEWADDR = 20, RTM_DELADDR = 21;

// Serialises writers of the hash; readers rely on RCU and on the order of stores in the helpers
// below. The duplicate check and the insertion in inet6_address_create share one hold of it, so
// two racing creations of one address cannot both succeed.
DEFINE_SPINLOCK(addrconf_hash_lock);

// List changes that readers under RCU may walk across: a removed entry
// keeps its forward link, an added one is complete before it is linked.
void rcu_list_del(struct list_head *e) {
  // A reader standing on this entry still follows next into the rest of the list, so the memory
  // must outlive a grace period.
  __list_del_entry(e);
  e->prev = LIST_POISON2;
}
void rcu_list_add_before(struct list_head *e, struct list_head *pos) {
  e->next = pos;
  e->prev = pos->prev;
  // The entry's own links must be visible before its predecessor points at it; otherwise a reader
  // on another processor could follow an unset next.
  __sync_synchronize();
  pos->prev->next = e;
  pos->prev = e;
}
void rcu_hlist_del(struct hlist_node *n) {
  __hlist_del(n);
  // A null pprev marks the entry as unhashed: hash_remove tests it to make a second removal
  // harmless, and inet6_address_free warns if it is still set.
  n->pprev = nullptr;
}
void rcu_hlist_add_head(struct hlist_node *n, struct hlist_head *h) {
  n->next = h->first;
  n->pprev = &h->first;
  __sync_synchronize();
  if (h->first) h->first->pprev = &n->next;
  // This store publishes the entry, so it comes after the barrier. Readers follow first and next;
  // pprev serves the writers.
  h->first = n;
}

// The classification's scope number; the unspecified address counts as -1.
int scope_number(const struct in6_addr *a) {
  if (ipv6_addr_any(a)) return -1;
  return (int)ipv6_addr_scope(a);
}


} // namespace

unsigned int inet6_addr_hash(const struct net_namespace *net, const struct in6_addr *addr) {
  u32 v = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3] ^ net->hash_mix;
  // The shift keeps the top 8 bits of the product, giving a bucket from 0 to 255. The xor ignores
  // the order of the four words, so addresses with swapped words share a bucket, and lookups must
  // compare the whole address and the namespace.
  return (v * 0x61C88647u) >> 24;
}

// ---- lookups ---------------------------------------------------------------------------------------------

bool ipv6_chk_addr_and_flags(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
                             bool skip_dev_check, int strict, u32 banned_flags) {
  // The scan goes on after a mismatch, because the same address may exist on several devices with
  // different flags.
  unsigned int h = inet6_addr_hash(net, addr);
  bool found = false;
  rcu_read_lock();
  for (struct hlist_node *n = rcu_dereference(inet6_addr_lst[h].first); n; n = rcu_dereference(n->next)) {
    struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
    struct net_device *ndev = ifp->idev->dev;
    if (dev_net(ndev) != net) continue;
    // Only addresses in the given device's L3 domain (no master: devices without one).
    if (l3mdev_master_dev_rcu(ndev) != (dev ? l3mdev_master_dev_rcu(dev) : nullptr)) continue;
    if (!ipv6_addr_equal(&ifp->addr, addr)) continue;
    u32 flags = ifp->flags;
    // An optimistic address may be used before detection ends, so its tentative bit is dropped
    // from the local copy; the record keeps it. With IFA6_F_TENTATIVE banned, a plain tentative
    // address fails and an optimistic one passes.
    if (flags & IFA6_F_OPTIMISTIC) flags &= ~IFA6_F_TENTATIVE;
    if (flags & banned_flags) continue;
    // An address on a device other than dev counts with skip_dev_check, or when strict is 0 and it
    // is neither link-local nor loopback, since those two have a meaning only on their own device.
    if (!dev || skip_dev_check || ndev == dev ||
        (!(ifp->scope & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) && !strict)) {
      found = true;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

bool ipv6_chk_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict) {
  return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA6_F_TENTATIVE);
}

struct net_device *ipv6_dev_find(struct net_namespace *net, const struct in6_addr *addr, struct net_device *dev) {
  // No reference is taken on the returned device. Once the RCU section here ends, the caller needs
  // its own protection for the pointer.
  unsigned int h = inet6_addr_hash(net, addr);
  struct net_device *res = nullptr;
  rcu_read_lock();
  for (struct hlist_node *n = rcu_dereference(inet6_addr_lst[h].first); n; n = rcu_dereference(n->next)) {
    struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
    struct net_device *ndev = ifp->idev->dev;
    if (dev_net(ndev) != net || !ipv6_addr_equal(&ifp->addr, addr)) continue;
    // As for the address checks: only the given device's L3 domain.
    if (l3mdev_master_dev_rcu(ndev) != (dev ? l3mdev_master_dev_rcu(dev) : nullptr)) continue;
    u32 flags = ifp->flags;
    if (flags & IFA6_F_OPTIMISTIC) flags &= ~IFA6_F_TENTATIVE;
    if (flags & IFA6_F_TENTATIVE) continue;
    // A given device must match exactly, whatever the scope; there is no fallback to a global
    // address on another device.
    if (!dev || ndev == dev) {
      res = ndev;
      break;
    }
  }
  rcu_read_unlock();
  return res;
}

struct inet6_address *ipv6_address_get(struct net_namespace *net, const struct in6_addr *addr,
                                       struct net_device *dev, int strict) {
  // Flags are not looked at, so tentative and deprecated addresses are found too.
  // addrconf_prefix_rcv_add_addr relies on that to recognise an address still under detection. The
  // caller owns the returned reference and ends it with inet6_address_put.
  unsigned int h = inet6_addr_hash(net, addr);
  struct inet6_address *res = nullptr;
  rcu_read_lock();
  for (struct hlist_node *n = rcu_dereference(inet6_addr_lst[h].first); n; n = rcu_dereference(n->next)) {
    struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
    if (dev_net(ifp->idev->dev) != net || !ipv6_addr_equal(&ifp->addr, addr)) continue;
    if (!dev || ifp->idev->dev == dev ||
        (!(ifp->scope & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)) && !strict)) {
      // A count of zero means the record is already on its way out and RCU alone keeps its memory,
      // so it must not be revived. The search then ends with null.
      if (refcount_inc_not_zero(&ifp->refcnt)) res = ifp;
      break;
    }
  }
  rcu_read_unlock();
  return res;
}

// ---- create ----------------------------------------------------------------------------------------------

namespace {

bool same_address_on(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev,
                     unsigned int h) {
  // Runs under addrconf_hash_lock, so plain loads suffice. The device is part of the comparison:
  // one address may exist on two devices, but not twice on one.
  for (struct hlist_node *n = inet6_addr_lst[h].first; n; n = n->next) {
    struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
    if (ifp->idev->dev == dev && dev_net(dev) == net && ipv6_addr_equal(&ifp->addr, addr)) return true;
  }
  return false;
}

void hash_remove(struct inet6_address *ifp) {
  spin_lock_bh(&addrconf_hash_lock);
  if (ifp->addr_lst.pprev) rcu_hlist_del(&ifp->addr_lst);
  spin_unlock_bh(&addrconf_hash_lock);
}

} // namespace

struct inet6_address *inet6_address_create(struct inet6_device *idev, struct inet6_address_config *cfg,
                                           bool can_block, struct netlink_extended_ack *extack) {
  struct net_device *dev = idev->dev;
  struct net_namespace *net = dev_net(dev);
  // can_block also decides whether the validator chain runs. Callers that must not sleep pass
  // false and get atomic allocations and no validation.
  gfp_t gfp = can_block ? GFP_KERNEL : GFP_ATOMIC;
  u32 addr_type = ipv6_addr_type(cfg->pfx);
  if (addr_type == IPV6_ADDR_ANY || ((addr_type & IPV6_ADDR_MULTICAST) && !(cfg->ifa_flags & IFA6_F_MCAUTOJOIN)) ||
      (!(dev->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev) && (addr_type & IPV6_ADDR_LOOPBACK)))
    return (struct inet6_address *)ERR_PTR(-EADDRNOTAVAIL);
  if (idev->dead) return (struct inet6_address *)ERR_PTR(-ENODEV);
  if (idev->cnf.disable_ipv6) return (struct inet6_address *)ERR_PTR(-EACCES);
  if (can_block) {
    struct in6_validator_info {
      struct in6_addr addr;
      struct inet6_device *idev;
      struct netlink_extended_ack *extack;
    } i6vi = {*cfg->pfx, idev, extack};
    // A validator can veto the address here, before anything is allocated, so a refusal needs no
    // unwinding.
    int err = notifier_to_errno(inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi));
    if (err) return (struct inet6_address *)ERR_PTR(err);
  }
  auto *ifa = (struct inet6_address *)kzalloc(sizeof(struct inet6_address), gfp);
  if (!ifa) return (struct inet6_address *)ERR_PTR(-ENOBUFS);
  // The host route is allocated but not inserted. That happens in inet6_address_notify, or in
  // dad_begin for an optimistic address; a null node tells that it is still outside the tree.
  struct fib6_info *f6i = addrconf_local_entry_alloc(net, idev, cfg->pfx, false, gfp, extack);
  if (IS_ERR(f6i)) {
    kfree(ifa);
    return (struct inet6_address *)f6i;
  }
  // An address makes every neighbour setting of the device count as set.
  if (idev->nd_parms) idev->nd_parms->data_state = (1u << NEIGH_VAR_DATA_MAX) - 1;
  ifa->addr = *cfg->pfx;
  // Without a peer the field stays zero from kzalloc, which inet6_address_notify reads as no peer
  // route.
  if (cfg->peer_pfx) ifa->peer_addr = *cfg->peer_pfx;
  spin_lock_init(&ifa->lock);
  INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
  INIT_HLIST_NODE(&ifa->addr_lst);
  INIT_LIST_HEAD(&ifa->if_list);
  INIT_LIST_HEAD(&ifa->if_list_aux);
  INIT_LIST_HEAD(&ifa->tmp_list);
  ifa->scope = cfg->scope;
  ifa->prefix_len = cfg->plen;
  ifa->rt_priority = cfg->rt_priority;
  ifa->flags = cfg->ifa_flags;
  // Unless the caller opts out with IFA6_F_NODAD, the address starts tentative, and ipv6_chk_addr
  // ignores it until detection clears the bit or if it is not optimistic.
  if (!(cfg->ifa_flags & IFA6_F_NODAD)) ifa->flags |= IFA6_F_TENTATIVE;
  ifa->valid_lft = cfg->valid_lft;
  ifa->prefered_lft = cfg->preferred_lft;
  ifa->cstamp = ifa->tstamp = jiffies;
  ifa->tokenized = false;
  ifa->rt = f6i;
  ifa->idev = idev;
  in6_dev_hold(idev);
  // This first reference belongs to the caller. The device list adds one and the temporary list
  // another, so the references taken here add up to 2, or 3 for a temporary address.
  refcount_set(&ifa->refcnt, 1);

  unsigned int h = inet6_addr_hash(net, cfg->pfx);
  spin_lock_bh(&addrconf_hash_lock);
  // The record was never visible to readers, so it can be freed at once, without a grace period,
  // after its route and device references are returned.
  if (same_address_on(net, cfg->pfx, dev, h)) {
    spin_unlock_bh(&addrconf_hash_lock);
    fib6_info_release(f6i);
    in6_dev_put(idev);
    kfree(ifa);
    return (struct inet6_address *)ERR_PTR(-EEXIST);
  }
  // From here lookups can find the address, shortly before it is on the device's list.
  rcu_hlist_add_head(&ifa->addr_lst, &inet6_addr_lst[h]);
  spin_unlock_bh(&addrconf_hash_lock);

  spin_lock_bh(&idev->lock);
  // Before the first entry whose scope number is not larger: widest scope
  // first, newest first within one scope.
  int sn = scope_number(&ifa->addr);
  // If the list is empty or each entry has a larger scope number, pos stays at the head, and
  // inserting before the head appends at the tail. With scope numbers 14, 5, 5, 2 a new 5 goes
  // before the first 5.
  struct list_head *pos = &idev->addr_list;
  struct inet6_address *cur;
  list_for_each_entry(cur, &idev->addr_list, if_list) {
    if (scope_number(&cur->addr) <= sn) {
      pos = &cur->if_list;
      break;
    }
  }
  rcu_list_add_before(&ifa->if_list, pos);
  if (ifa->flags & IFA6_F_TEMPORARY) {
    list_add(&ifa->tmp_list, &idev->tempaddr_list);
    // The temporary list's own reference, dropped in inet6_address_delete or
    // addrconf_addresses_down.
    inet6_address_hold(ifa);
  }
  inet6_address_hold(ifa);
  spin_unlock_bh(&idev->lock);
  // Both locks are dropped by now, so members of the chain may look the address up or take
  // idev->lock.
  inet6addr_notifier_call_chain(NETDEV_UP, ifa);
  return ifa;
}

// ---- free and notify ---------------------------------------------------------------------------------

namespace {

void address_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct inet6_address, rcu)); }

} // namespace

void inet6_address_free(struct inet6_address *ifp) {
  // An address freed while still hashed would be found by lookups after its memory is gone.
  WARN_ON(ifp->addr_lst.pprev != nullptr);
  if (ifp->rt) {
    // A host route never inserted (or already out of the tree) goes with its address.
    fib6_info_release(ifp->rt);
    ifp->rt = nullptr;
  }
  in6_dev_put(ifp->idev);
  // Pending work owns a reference, so finding some here means that the counting went wrong.
  if (cancel_delayed_work(&ifp->dad_work)) pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
  // The route and device references are already returned at this point. A record that was not
  // marked dead is reported and its memory stays allocated.
  if (ifp->state != INET6_IFADDR_STATE_DEAD) {
    pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
    return;
  }
  call_rcu(&ifp->rcu, address_free_rcu);
}

void inet6_address_notify(int event, struct inet6_address *ifp) {
  struct inet6_device *idev = ifp->idev;
  if (idev->dead) return;
  struct net_device *dev = idev->dev;
  struct net_namespace *net = dev_net(dev);
  // Any event but RTM_DELADDR is sent as RTM_NEWADDR. The 0 that callers pass after a flag or
  // lifetime change then skips both branches below and just bumps dev_addr_genid.
  inet6_address_message_notify(event == RTM_DELADDR ? RTM_DELADDR : RTM_NEWADDR, ifp);
  if (event == RTM_NEWADDR) {
    // An optimistic address had its route inserted before detection; the test on node keeps it
    // from being inserted twice.
    if (ifp->rt && !ifp->rt->node) ip6_route_insert_entry(net, ifp->rt);
    else if (!ifp->rt && (dev->flags & IFF_UP))
      pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr, dev->name);
    if (idev->cnf.forwarding) addrconf_anycast_prefix_join(ifp);
    if (!ipv6_addr_any(&ifp->peer_addr)) addrconf_prefix_route_add(&ifp->peer_addr, 128, 0, dev, 0, 0, GFP_ATOMIC);
  } else if (event == RTM_DELADDR) {
    if (idev->cnf.forwarding) addrconf_anycast_prefix_leave(ifp);
    addrconf_solicited_leave(idev, &ifp->addr);
    if (!ipv6_addr_any(&ifp->peer_addr)) {
      struct fib6_info *rt = addrconf_prefix_route_find(&ifp->peer_addr, 128, dev, 0, 0, false);
      if (rt) ip6_route_remove_entry(net, rt, false);
    }
    struct fib6_info *rt = ifp->rt;
    // The field is cleared because the removal takes over the reference; inet6_address_free would
    // release it a second time.
    ifp->rt = nullptr;
    if (rt) ip6_route_remove_entry(net, rt, false);
    atomic_inc(&ipv6_net(net)->rt_genid);
  }
  atomic_inc(&ipv6_net(net)->dev_addr_genid);
}

// ---- delete ----------------------------------------------------------------------------------------------

namespace {

// Valid lifetimes are counted at most this many seconds.
constexpr u32 LIFETIME_CAP = 21474836;

} // namespace

// Decides what becomes of the prefix route when ifp goes, from the other addresses with the same
// prefix and length. None left means remove; one that is permanent or has IFA6_F_NOPREFIXROUTE
// means keep, with *expires untouched; otherwise the route expires with the last of them. The walk
// needs idev->lock.
addrconf_prefix_fate addrconf_prefix_route_fate(struct inet6_address *ifp, unsigned long *expires) {
  struct inet6_device *idev = ifp->idev;
  addrconf_prefix_fate fate = addrconf_prefix_fate::remove;
  unsigned long latest = jiffies;
  struct inet6_address *other;
  list_for_each_entry(other, &idev->addr_list, if_list) {
    if (other == ifp || other->prefix_len != ifp->prefix_len ||
        !ipv6_prefix_equal(&other->addr, &ifp->addr, ifp->prefix_len))
      continue;
    if (other->flags & (IFA6_F_PERMANENT | IFA6_F_NOPREFIXROUTE)) return addrconf_prefix_fate::keep;
    fate = addrconf_prefix_fate::expire;
    u32 lft = other->valid_lft > LIFETIME_CAP ? LIFETIME_CAP : other->valid_lft;
    unsigned long end = other->tstamp + (unsigned long)lft * HZ;
    // With two others stamped now and valid for 100 and 300 seconds, latest ends up 300 * HZ ticks
    // ahead. It started at jiffies, so lifetimes that already ran out cannot pull it into the
    // past.
    if (time_before(latest, end)) latest = end;
  }
  *expires = latest;
  return fate;
}

// Consumes one reference of the caller, also when the address was dead already.
void inet6_address_delete(struct inet6_address *ifp) {
  ASSERT_RTNL();
  int old_state;
  spin_lock_bh(&ifp->lock);
  old_state = ifp->state;
  // Swapping the state under the lock picks one winner. A second deletion sees DEAD, gives back
  // its reference and leaves the lists and their counts alone.
  ifp->state = INET6_IFADDR_STATE_DEAD;
  spin_unlock_bh(&ifp->lock);
  if (old_state == INET6_IFADDR_STATE_DEAD) {
    inet6_address_put(ifp);
    return;
  }
  hash_remove(ifp);
  struct inet6_device *idev = ifp->idev;
  addrconf_prefix_fate fate = addrconf_prefix_fate::keep;
  unsigned long expires = 0;
  spin_lock_bh(&idev->lock);
  if (ifp->flags & IFA6_F_TEMPORARY) {
    list_del_init(&ifp->tmp_list);
    if (ifp->ifpub) {
      inet6_address_put(ifp->ifpub);
      ifp->ifpub = nullptr;
    }
    // A plain decrement is enough here and for the device list below: the caller's reference keeps
    // the count above zero.
    refcount_dec(&ifp->refcnt);  // the temporary list's
  }
  // Other addresses leave fate at keep, and their prefix route is not touched. The decision is
  // made under the lock that guards the list; the route change waits until it is dropped.
  if ((ifp->flags & IFA6_F_PERMANENT) && !(ifp->flags & IFA6_F_NOPREFIXROUTE)) fate = addrconf_prefix_route_fate(ifp, &expires);
  rcu_list_del(&ifp->if_list);
  refcount_dec(&ifp->refcnt);  // the list's; the caller still holds one
  spin_unlock_bh(&idev->lock);
  // True means the queued step will not run, so its reference is returned here. A step already
  // running returns its own in addrconf_dad_work.
  if (cancel_delayed_work(&ifp->dad_work)) refcount_dec(&ifp->refcnt);
  inet6_address_notify(RTM_DELADDR, ifp);
  inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
  if (fate != addrconf_prefix_fate::keep)
    addrconf_prefix_route_cleanup(ifp, expires, fate == addrconf_prefix_fate::remove, false);
  rt6_prefsrc_remove_address(ifp);
  inet6_address_put(ifp);
}

// ---- host addresses and prefix routes ----------------------------------------------------------------

void addrconf_host_address_add(struct inet6_device *idev, const struct in6_addr *addr, int plen, int scope) {
  struct inet6_address_config cfg = {};
  cfg.pfx = addr;
  cfg.plen = (u32)plen;
  cfg.ifa_flags = IFA6_F_PERMANENT;
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  cfg.scope = (u16)scope;
  // An address that is already present makes this fail with -EEXIST, and the function returns
  // without a change or a message.
  struct inet6_address *ifp = inet6_address_create(idev, &cfg, true, nullptr);
  if (IS_ERR(ifp)) return;
  spin_lock_bh(&ifp->lock);
  // Creation marked it tentative because IFA6_F_NODAD is not set. No detection is run for these
  // addresses, so the bit is cleared by hand and the notification inserts the host route right
  // away.
  ifp->flags &= ~IFA6_F_TENTATIVE;
  spin_unlock_bh(&ifp->lock);
  atomic_inc(&ipv6_net(dev_net(idev->dev))->rt_genid);
  inet6_address_notify(RTM_NEWADDR, ifp);
  inet6_address_put(ifp);
}

void addrconf_prefix_route_add(const struct in6_addr *pfx, int plen, u32 metric, struct net_device *dev,
                               unsigned long expires, u32 flags, gfp_t gfp) {
  struct ip6_route_config cfg = {};
  // A device under an L3 master uses the master's table; 0 means it has none, and the main table
  // serves.
  u32 l3_table = l3mdev_fib_table(dev);
  cfg.table = l3_table ? l3_table : RT6_TABLE_MAIN;
  cfg.metric = metric ? metric : 256;
  cfg.ifindex = dev->ifindex;
  // The value is a span in ticks, with 0 for none. RTF6_EXPIRES is not derived from it but comes
  // in through flags.
  cfg.expires = expires;
  cfg.dst_len = plen;
  cfg.flags = RTF6_UP | flags;
  cfg.protocol = 2;
  cfg.type = RTN6_UNICAST;
  cfg.nlinfo.net = dev_net(dev);
  cfg.dst = *pfx;
  if (dev->type == 776 && (dev->flags & IFF_POINTOPOINT)) cfg.flags |= RTF6_NONEXTHOP;
  ip6_route_config_add(&cfg, gfp, nullptr);
}

void addrconf_multicast_route_add(struct net_device *dev) {
  struct ip6_route_config cfg = {};
  u32 l3_table = l3mdev_fib_table(dev);
  cfg.table = l3_table ? l3_table : RT6_TABLE_LOCAL;
  cfg.metric = 256;
  cfg.ifindex = dev->ifindex;
  cfg.dst_len = 8;
  cfg.flags = RTF6_UP;
  cfg.protocol = 2;
  cfg.type = RTN6_MULTICAST;
  cfg.nlinfo.net = dev_net(dev);
  // With dst_len 8 this covers each address whose first byte is 0xff, the whole multicast range.
  cfg.dst.s6_addr[0] = 0xff;
  ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
}

struct fib6_info *addrconf_prefix_route_find(const struct in6_addr *pfx, int plen, const struct net_device *dev,
                                             u32 flags, u32 noflags, bool no_gw) {
  u32 l3_table = l3mdev_fib_table(dev);
  struct fib6_table *table = fib6_get_table(dev_net(dev), l3_table ? l3_table : RT6_TABLE_MAIN);
  if (!table) return nullptr;
  struct fib6_info *found = nullptr;
  rcu_read_lock();
  // The match is exact in prefix and length, so a shorter covering route does not count. The
  // caller owns the reference on the result.
  struct fib6_node *fn = fib6_find_exact(&table->root, pfx, plen, nullptr, 0, true);
  if (fn) {
    for (struct fib6_info *rt = rcu_dereference(fn->routes); rt; rt = rcu_dereference(rt->next)) {
      if (rt->nexthop_obj || !(rt->bits & FIB6_HAS_NH) || rt->nh[0].dev != dev) continue;
      if (no_gw && rt->nh[0].gw_family) continue;
      // All bits of flags must be set and none of noflags. Passing 0 and RTF6_DEFAULT accepts any
      // route but a default one.
      if ((rt->flags & flags) != flags || (rt->flags & noflags)) continue;
      if (!fib6_info_hold_safe(rt)) continue;
      found = rt;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

// Here expires is a point in jiffies, as addrconf_prefix_route_fate computes it, whereas
// addrconf_prefix_route_update takes a span from now.
void addrconf_prefix_route_cleanup(struct inet6_address *ifp, unsigned long expires, bool del_rt, bool del_peer) {
  struct in6_addr prefix;
  ipv6_addr_prefix(&prefix, del_peer ? &ifp->peer_addr : &ifp->addr, (int)ifp->prefix_len);
  struct net_device *dev = ifp->idev->dev;
  struct fib6_info *rt = addrconf_prefix_route_find(&prefix, (int)ifp->prefix_len, dev, 0, RTF6_DEFAULT, true);
  if (!rt) return;
  if (del_rt) {
    // The removal consumes the reference from the lookup, hence no release on this path.
    ip6_route_remove_entry(dev_net(dev), rt, false);
    return;
  }
  // A route that already has a deadline keeps it; one without gets the end of the last remaining
  // address.
  if (!(rt->flags & RTF6_EXPIRES)) {
    rt->expiry = expires;
    rt->flags |= RTF6_EXPIRES;
    fib6_gc_arm(dev_net(dev));
  }
  fib6_info_release(rt);
}

// Returns -ENOENT when there is no such route and creates none. An expires of 0 lifts the time
// limit.
int addrconf_prefix_route_update(struct inet6_address *ifp, unsigned long expires, u32 flags, bool modify_peer) {
  struct in6_addr prefix;
  ipv6_addr_prefix(&prefix, modify_peer ? &ifp->peer_addr : &ifp->addr, (int)ifp->prefix_len);
  struct net_device *dev = ifp->idev->dev;
  struct fib6_info *rt = addrconf_prefix_route_find(&prefix, (int)ifp->prefix_len, dev, 0, RTF6_DEFAULT, true);
  if (!rt) return -ENOENT;
  u32 metric = ifp->rt_priority ? ifp->rt_priority : 256;
  // With rt_priority 0 and an existing metric of 256 nothing differs, and the deadline is edited
  // in place. With rt_priority 100 the route is removed and added anew, which also uses up the
  // lookup's reference.
  if (rt->metric != metric) {
    ip6_route_remove_entry(dev_net(dev), rt, false);
    addrconf_prefix_route_add(&prefix, (int)ifp->prefix_len, ifp->rt_priority, dev, expires, flags, GFP_KERNEL);
    return 0;
  }
  if (expires) {
    rt->expiry = jiffies + expires;
    rt->flags |= RTF6_EXPIRES;
    fib6_gc_arm(dev_net(dev));
  } else {
    rt->flags &= ~RTF6_EXPIRES;
    rt->expiry = 0;
  }
  fib6_info_release(rt);
  return 0;
}

// The counterpart of addrconf_addresses_down with keep: the kept addresses lost their host route
// there and get a new one here, then their prefix route and a fresh detection.
void addrconf_permanent_addresses_restore(struct net_namespace *net, struct net_device *dev) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return;
  struct inet6_address *ifp, *tmp;
  // Walked under the routing lock; the record lock is not held over route
  // changes, which may sleep.
  list_for_each_entry_safe(ifp, tmp, &idev->addr_list, if_list) {
    if (!(ifp->flags & IFA6_F_PERMANENT)) continue;
    if (!ifp->rt || !ifp->rt->node) {
      struct fib6_info *f6i = addrconf_local_entry_alloc(net, idev, &ifp->addr, false, GFP_ATOMIC, nullptr);
      if (IS_ERR(f6i)) {
        if (net_ratelimit())
          pr_info("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n", dev->name, &ifp->addr);
        // inet6_address_delete consumes a reference besides the list's, so one is taken for it.
        // The walk survives the unlinking because tmp was read beforehand.
        inet6_address_hold(ifp);
        inet6_address_delete(ifp);
        continue;
      }
      struct fib6_info *old = ifp->rt;
      ifp->rt = f6i;
      if (old) fib6_info_release(old);
    }
    if (!(ifp->flags & IFA6_F_NOPREFIXROUTE))
      addrconf_prefix_route_add(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, dev, 0, 0, GFP_ATOMIC);
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) addrconf_dad_start(ifp);
  }
}

// ---- groups ----------------------------------------------------------------------------------------------

void addrconf_solicited_join(struct net_device *dev, const struct in6_addr *addr) {
  // Such devices do no neighbour resolution, so nobody would ask through the group.
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
  struct in6_addr group;
  addrconf_solicited_node(addr, &group);
  ipv6_dev_mc_inc(dev, &group);
}

void addrconf_solicited_leave(struct inet6_device *idev, const struct in6_addr *addr) {
  if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
  struct in6_addr group;
  addrconf_solicited_node(addr, &group);
  ipv6_dev_group_release(idev, &group);
}

// The subnet-router anycast address of the address's prefix: the prefix with a zero interface part.
void addrconf_anycast_prefix_join(struct inet6_address *ifp) {
  // A /127 or /128 has no interface part to spare: on a /127 the zero address is one of the two
  // endpoints.
  if (ifp->prefix_len >= 127) return;
  struct in6_addr addr;
  ipv6_addr_prefix(&addr, &ifp->addr, (int)ifp->prefix_len);
  if (ipv6_addr_any(&addr)) return;
  ipv6_dev_anycast_add(ifp->idev, &addr);
}

void addrconf_anycast_prefix_leave(struct inet6_address *ifp) {
  // The same tests as in the join, so that an anycast address is not left without having been
  // joined.
  if (ifp->prefix_len >= 127) return;
  struct in6_addr addr;
  ipv6_addr_prefix(&addr, &ifp->addr, (int)ifp->prefix_len);
  if (ipv6_addr_any(&addr)) return;
  ipv6_dev_anycast_remove(ifp->idev, &addr);
}

// ---- a device's addresses going down ----------------------------------------------------------------

void addrconf_addresses_down(struct inet6_device *idev, bool unregister, bool keep) {
  ASSERT_RTNL();
  struct net_namespace *net = dev_net(idev->dev);
  auto stays = [&](const struct inet6_address *ifp) {
    // unregister overrides keep, because the device record itself is going away.
    return keep && !unregister && (ifp->flags & IFA6_F_PERMANENT) &&
           !(ipv6_addr_type(&ifp->addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
  };
  // Temporary addresses leave their list first.
  spin_lock_bh(&idev->lock);
  while (!list_empty(&idev->tempaddr_list)) {
    struct inet6_address *ifp = list_first_entry(&idev->tempaddr_list, struct inet6_address, tmp_list);
    list_del_init(&ifp->tmp_list);
    if (ifp->ifpub) {
      inet6_address_put(ifp->ifpub);
      ifp->ifpub = nullptr;
    }
    refcount_dec(&ifp->refcnt);
  }
  spin_unlock_bh(&idev->lock);
  struct inet6_address *ifp, *tmp;
  list_for_each_entry_safe(ifp, tmp, &idev->addr_list, if_list) {
    if (cancel_delayed_work(&ifp->dad_work)) refcount_dec(&ifp->refcnt);
    if (stays(ifp)) {
      spin_lock_bh(&ifp->lock);
      ifp->state = INET6_IFADDR_STATE_PREDAD;
      // The address must prove itself again when the device returns: PREDAD makes the next step
      // start detection afresh, and the tentative bit hides it from ipv6_chk_addr unless it is
      // optimistic.
      if (!(ifp->flags & IFA6_F_NODAD)) ifp->flags |= IFA6_F_TENTATIVE;
      struct fib6_info *rt = ifp->rt;
      // Detached under the lock but removed outside it, since route changes may sleep.
      ifp->rt = nullptr;
      spin_unlock_bh(&ifp->lock);
      if (rt) ip6_route_remove_entry(net, rt, false);
      // It joins both again when it comes back up.
      if (idev->cnf.forwarding) addrconf_anycast_prefix_leave(ifp);
      addrconf_solicited_leave(idev, &ifp->addr);
      continue;
    }
    hash_remove(ifp);
    spin_lock_bh(&ifp->lock);
    // The old state keeps an address that was already deleted from being announced twice.
    int old = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
    spin_unlock_bh(&ifp->lock);
    if (old != INET6_IFADDR_STATE_DEAD) {
      inet6_address_notify(RTM_DELADDR, ifp);
      inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
    }
    // A dead device record sends nothing, but the host route still goes.
    struct fib6_info *rt = ifp->rt;
    ifp->rt = nullptr;
    if (rt) ip6_route_remove_entry(net, rt, false);
    spin_lock_bh(&idev->lock);
    rcu_list_del(&ifp->if_list);
    spin_unlock_bh(&idev->lock);
    // Returns the device list's reference, on which this pass relied until now.
    inet6_address_put(ifp);
  }
}

// ---- the "if_inet6" file -----------------------------------------------------------------------------

namespace {

// An open "if_inet6": the place of the current line as a hash bucket and
// the offset among this namespace's addresses in it, so that a read resumes
// there; pos is the file position that place stands for.
struct if_inet6_cursor {
  // Must stay the first member: seq_file_net reads the private data as a seq_net_private.
  struct seq_net_private p;
  unsigned int bucket;
  unsigned int offset;
  loff_t pos;
};

// The address at the cursor's place or the first one after it.
struct inet6_address *if_inet6_at(struct net_namespace *net, struct if_inet6_cursor *it) {
  // With two matching addresses in bucket 5 and offset 2, the inner loop finds nothing and the
  // search goes on at bucket 6 with offset 0.
  for (; it->bucket < IN6_ADDR_HSIZE; it->bucket++, it->offset = 0) {
    unsigned int i = 0;
    for (struct hlist_node *n = rcu_dereference(inet6_addr_lst[it->bucket].first); n; n = rcu_dereference(n->next)) {
      struct inet6_address *ifp = hlist_entry(n, struct inet6_address, addr_lst);
      if (dev_net(ifp->idev->dev) != net) continue;
      if (i++ == it->offset) return ifp;
    }
  }
  return nullptr;
}

void *if_inet6_seq_start(struct seq_file *m, loff_t *pos) {
  struct net_namespace *net = seq_file_net(m);
  auto *it = (struct if_inet6_cursor *)m->private_data;
  // Held until if_inet6_seq_stop, which the seq_file core calls even after a start that returned
  // null.
  rcu_read_lock();
  local_bh_disable();
  if (*pos == 0 || *pos != it->pos) {
    // A fresh listing or a seek elsewhere: count from the first address.
    it->bucket = it->offset = 0;
    struct inet6_address *ifp = if_inet6_at(net, it);
    for (loff_t i = 0; ifp && i < *pos; i++) {
      it->offset++;
      ifp = if_inet6_at(net, it);
    }
    it->pos = *pos;
    return ifp;
  }
  return if_inet6_at(net, it);
}

void *if_inet6_seq_next(struct seq_file *m, void *, loff_t *pos) {
  auto *it = (struct if_inet6_cursor *)m->private_data;
  it->offset++;
  it->pos = ++*pos;
  return if_inet6_at(seq_file_net(m), it);
}

void if_inet6_seq_stop(struct seq_file *, void *) {
  local_bh_enable();
  rcu_read_unlock();
}

int if_inet6_seq_show(struct seq_file *m, void *v) {
  auto *ifp = (const struct inet6_address *)v;
  const struct net_device *dev = ifp->idev->dev;
  // The widths are minimums: an ifindex of 300 prints as 12c. The cast leaves the low 8 flag bits,
  // so higher flags do not show.
  seq_printf(m, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, dev->ifindex, ifp->prefix_len, ifp->scope,
             (u8)ifp->flags, dev->name);
  return 0;
}

const struct seq_ops if_inet6_seq_ops = {
    .start = if_inet6_seq_start,
    .stop = if_inet6_seq_stop,
    .next = if_inet6_seq_next,
    .show = if_inet6_seq_show,
};

} // namespace

int if_inet6_net_setup(struct net_namespace *net) {
  // The size makes the core allocate one cursor per open file, so concurrent readers keep separate
  // places.
  if (!proc_create_net("if_inet6", 0444, net->proc_net, &if_inet6_seq_ops, sizeof(struct if_inet6_cursor)))
    return -ENOMEM;
  return 0;
}

void if_inet6_net_teardown(struct net_namespace *net) { remove_proc_entry("if_inet6", net->proc_net); }
