// A device's IPv4 record and its addresses: the ordered address list with
// primary and secondary addresses and the promotion of a secondary when
// its primary goes, address lifetimes and the worker that expires them,
// the global address hash, the two address notifier chains, source
// address choice and confirmation, and the reactions to device events.
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

namespace {

// Keeps each device's IPv4 addresses in an ordered list and in a global hash, and tells others
// when they change. Device events create and destroy the per-device record, while insert_address
// and delete_address maintain list and hash together, then send the netlink message and call the
// notifier chain. Changes run under RTNL and source choice can walk the lists under RCU, so
// removed addresses and records are freed after a grace period. The lifetime worker scans the
// hash, deletes expired addresses, marks others deprecated and queues itself for the next
// deadline.
constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;
constexpr int RTM_NEWADDR = 20, RTM_DELADDR = 21;
constexpr unsigned long NETDEV_UP_EVENT = 1, NETDEV_DOWN_EVENT = 2;
// A device with a smaller MTU carries no IPv4: the event handler removes its record, or does not
// bring it up.
constexpr unsigned int IPV4_MIN_MTU = 68;
// The longest the worker sleeps when no address has an earlier deadline, before rounding.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

struct hlist_head ipv4_address_hash[IN4_ADDR_HSIZE];
struct blocking_notifier_head ipv4_address_chain;
struct blocking_notifier_head ipv4_address_validator_chain;
struct delayed_work_item address_lifetime_work;

u32 inet_addr_hash(const struct net_namespace *net, __be32 addr) {
  u32 val = (u32)addr ^ net->hash_mix;
  // The top 8 bits of the 32-bit product remain, an index from 0 to 255 that fits the table. The
  // namespace's mix spreads equal addresses of different namespaces over the buckets.
  return (val * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net_namespace *net, struct in_address *ifa) {
  hlist_add_head(&ifa->hash, &ipv4_address_hash[inet_addr_hash(net, ifa->ifa_local)]);
}
void inet_hash_remove(struct in_address *ifa) { hlist_del_init(&ifa->hash); }

void free_address_rcu(struct rcu_entry *head) {
  struct in_address *ifa = container_of(head, struct in_address, rcu);
  // The address has held its record since inet_alloc_address. Letting go after the grace period
  // means a reader still looking at the address can follow ifa_dev.
  if (ifa->ifa_dev) in_dev_put(ifa->ifa_dev);
  kfree(ifa);
}
void free_address_after_grace(struct in_address *ifa) { call_rcu(&ifa->rcu, free_address_rcu); }

void in_device_put_rcu(struct rcu_entry *head) { in_dev_put(container_of(head, struct in_device, rcu)); }
void in_device_put_after_grace(struct in_device *in_dev) { call_rcu(&in_dev->rcu, in_device_put_rcu); }

bool promotion_on(struct in_device *in_dev) {
  struct inet_net_defaults *d = inet_net_defaults(dev_net(in_dev->dev));
  return ipv4_setting(&d->devconf_all, IPV4_DEVCONF_PROMOTE_SECONDARIES) ||
         ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES);
}

bool route_localnet(const struct in_device *in_dev) {
  struct inet_net_defaults *d = inet_net_defaults(dev_net(in_dev->dev));
  return ipv4_setting(&d->devconf_all, IPV4_DEVCONF_ROUTE_LOCALNET) ||
         ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_ROUTE_LOCALNET);
}

void announce(int event, struct in_address *ifa, struct nlmsghdr *nlh, u32 portid) {
  notify_address(event == NETDEV_UP_EVENT ? RTM_NEWADDR : RTM_DELADDR, ifa, nlh, portid);
  blocking_notifier_call_chain(&ipv4_address_chain, event, ifa);
}

} // namespace

// ---- the device record -------------------------------------------------------------------------------------

void in_dev_finish_destroy(struct in_device *idev) {
  WARN_ON(idev->ifa_list);
  WARN_ON(idev->mc_groups);
  kfree(idev->mc_group_hash);
  dev_put(idev->dev);
  // A record not marked dead is reported and left allocated, so dead has to be set before the last
  // reference goes.
  if (!idev->dead)
    pr_err("Freeing alive in_device %p\n", idev);
  else
    kfree(idev);
}

struct in_device *in_dev_get(const struct net_device *dev) {
  rcu_read_lock();
  struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
  // The reference is taken inside the read section, while the record cannot be freed yet.
  if (in_dev) in_dev_hold(in_dev);
  rcu_read_unlock();
  return in_dev;
}

struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex) {
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  // No reference is taken, so the result holds just as long as the caller's own RCU section or
  // RTNL; in_dev_get is the counted way.
  return dev ? (struct in_device *)dev->ip_ptr : nullptr;
}

struct in_device *in_device_create(struct net_device *dev) {
  ASSERT_RTNL();
  struct in_device *in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
  if (!in_dev) return (struct in_device *)ERR_PTR(-ENOMEM);
  struct inet_net_defaults *d = inet_net_defaults(dev_net(dev));
  in_dev->cnf = d->devconf_dflt;
  in_dev->cnf.sysctl = nullptr;
  in_dev->dev = dev;
  in_dev->arp_parms = arp_parms_alloc(dev);
  if (!in_dev->arp_parms) {
    // Neither the device reference nor the count exists yet, so a plain kfree is enough. Later
    // failures have to go through in_dev_put.
    kfree(in_dev);
    return (struct in_device *)ERR_PTR(-ENOMEM);
  }
  if (ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)) dev_disable_lro(dev);
  dev_hold(dev);
  refcount_set(&in_dev->refcnt, 1);
  int err = register_in_device_sysctl(in_dev);
  if (err) {
    // Dropping the sole reference ends in in_dev_finish_destroy, which frees the record if dead is
    // set and also gives back the device.
    in_dev->dead = 1;
    arp_parms_release(in_dev->arp_parms);
    in_dev_put(in_dev);
    return (struct in_device *)ERR_PTR(err);
  }
  igmp_dev_init(in_dev);
  if (dev->flags & IFF_UP) igmp_dev_up(in_dev);
  // Published last, so a reader that finds the record finds it set up.
  rcu_assign_pointer(dev->ip_ptr, in_dev);
  return in_dev;
}

namespace {

void inetdev_destroy(struct in_device *in_dev) {
  ASSERT_RTNL();
  struct net_device *dev = in_dev->dev;
  // Set first: delete_address then skips promotion, so each pass of the loop below takes off
  // exactly the head entry.
  in_dev->dead = 1;
  igmp_dev_destroy(in_dev);
  while (struct in_address *ifa = in_dev->ifa_list) {
    // destroy is 0 because the loop frees ifa itself, once the delete has announced it.
    delete_address(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
    free_address_after_grace(ifa);
  }
  rcu_assign_pointer(dev->ip_ptr, nullptr);
  unregister_in_device_sysctl(in_dev);
  arp_parms_release(in_dev->arp_parms);
  in_dev->arp_parms = nullptr;
  arp_ifdown(dev);
  // Readers may have taken ip_ptr without a reference, so the last put waits for them. Addresses
  // not yet freed hold references of their own and can keep the record longer.
  in_device_put_after_grace(in_dev);
}

} // namespace

// ---- addresses ---------------------------------------------------------------------------------------------

struct in_address *inet_alloc_address(struct in_device *in_dev) {
  struct in_address *ifa = (struct in_address *)kzalloc(sizeof(*ifa), GFP_KERNEL);
  if (!ifa) return nullptr;
  INIT_HLIST_NODE(&ifa->hash);
  if (in_dev) {
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
  }
  return ifa;
}

// Lifetimes are seconds counted from ifa_tstamp, which is set to now, so a second call restarts
// both; ifa_cstamp keeps the time of the first. With valid 3600 and preferred 0 the address is
// deprecated at once but stays for an hour.
void set_address_lifetime(struct in_address *ifa, u32 valid_lft, u32 prefered_lft) {
  ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
  if (valid_lft == INFINITY_LIFE_TIME)
    ifa->ifa_flags |= IFA_F_PERMANENT;
  else
    ifa->ifa_valid_lft = valid_lft < ADDRCONF_TIMEOUT_MAX ? valid_lft : ADDRCONF_TIMEOUT_MAX;
  if (prefered_lft != INFINITY_LIFE_TIME) {
    if (prefered_lft == 0) ifa->ifa_flags |= IFA_F_DEPRECATED;
    ifa->ifa_preferred_lft = prefered_lft < ADDRCONF_TIMEOUT_MAX ? prefered_lft : ADDRCONF_TIMEOUT_MAX;
  }
  ifa->ifa_tstamp = jiffies;
  if (!ifa->ifa_cstamp) ifa->ifa_cstamp = ifa->ifa_tstamp;
}

// Takes ownership of ifa: it is either listed or freed here, so callers must not touch it after an
// error. A zero local address is dropped yet returns 0, so 0 alone does not prove that the address
// was listed.
int insert_address(struct in_address *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_extended_ack *extack) {
  ASSERT_RTNL();
  struct in_device *in_dev = ifa->ifa_dev;
  if (!ifa->ifa_local) {
    free_address_after_grace(ifa);
    return 0;
  }
  ifa->ifa_flags &= ~(IFA_F_SECONDARY | IFA_F_IPV6_ONLY);
  struct in_address **last_primary = &in_dev->ifa_list, **ifap = &in_dev->ifa_list;
  for (struct in_address *ifa1; (ifa1 = *ifap); ifap = &ifa1->ifa_next) {
    // Primaries are kept in falling order of scope value. A link-scope one (253) goes behind those
    // of host scope (254) and ahead of those of universe scope (0); among equals the newest comes
    // last.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope) last_primary = &ifa1->ifa_next;
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
      if (ifa1->ifa_local == ifa->ifa_local) {
        free_address_after_grace(ifa);
        return -EEXIST;
      }
      if (ifa1->ifa_scope != ifa->ifa_scope) {
        free_address_after_grace(ifa);
        return -EINVAL;
      }
      // The subnet already has an address with this mask. Host .6 joining .5 in one /24 becomes
      // secondary; with a /25 mask it would be a primary of its own, because the masks must be
      // equal.
      ifa->ifa_flags |= IFA_F_SECONDARY;
    }
  }

  // Validators run before list and hash are touched, so a refusal has nothing to undo but the
  // allocation.
  struct address_validator_info ivi = {ifa->ifa_address, in_dev, extack};
  int ret = notifier_to_errno(blocking_notifier_call_chain(&ipv4_address_validator_chain, NETDEV_UP_EVENT, &ivi));
  if (ret) {
    free_address_after_grace(ifa);
    return ret;
  }

  // A secondary stays with ifap, which the loop left at the tail; a primary goes into the slot
  // chosen by scope.
  if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    prandom_seed((u32)ifa->ifa_local);
    ifap = last_primary;
  }
  ifa->ifa_next = *ifap;
  // ifa_next is set before the address becomes reachable, so a reader can walk on from it at once.
  rcu_assign_pointer(*ifap, ifa);
  inet_hash_insert(dev_net(in_dev->dev), ifa);

  // The worker may be asleep until a later deadline than the new address has, so it is run now.
  // The cancel must not wait: the worker takes RTNL, which is held here.
  cancel_delayed_work(&address_lifetime_work);
  queue_delayed_work(system_power_efficient_wq, &address_lifetime_work, 0);

  // The message first: listeners learn of the address before the routes added for it.
  announce(NETDEV_UP_EVENT, ifa, nlh, portid);
  return 0;
}

// Unlinks the address in the slot ifap and, with destroy set, frees it. Take primary .5 with
// secondaries .6 and .7 in one subnet: with promotion on, .6 becomes primary and .7 gets its
// routes again; with it off, all three go.
void delete_address(struct in_device *in_dev, struct in_address **ifap, int destroy, struct nlmsghdr *nlh,
                    u32 portid) {
  ASSERT_RTNL();
  struct in_address *promote = nullptr, *ifa1 = *ifap, *last_prim = in_dev->ifa_list, *prev_prom = nullptr;
  bool do_promote = promotion_on(in_dev);

  if (in_dev->dead) goto no_promotions;

  // A primary goes: its secondaries go with it or one of them takes its place.
  if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
    // The leaving address cannot be the anchor for the promoted one. Null stands for the head of
    // the list.
    if (last_prim == ifa1) last_prim = nullptr;
    struct in_address **ifap1 = &ifa1->ifa_next;
    for (struct in_address *ifa; (ifa = *ifap1);) {
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope) last_prim = ifa;
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
          !inet_ifa_match(ifa1->ifa_address, ifa)) {
        ifap1 = &ifa->ifa_next;
        // Holds the entry just ahead of the promoted address. If it stays null, the promoted one
        // directly follows the leaving primary and is in place once that is unlinked.
        prev_prom = ifa;
        continue;
      }
      if (!do_promote) {
        inet_hash_remove(ifa);
        *ifap1 = ifa->ifa_next;
        announce(NETDEV_DOWN_EVENT, ifa, nlh, portid);
        free_address_after_grace(ifa);
      } else {
        promote = ifa;
        break;
      }
    }
  }

  // The routes the secondaries hold with the leaving primary as source go
  // while all of them are still listed.
  for (struct in_address *ifa = promote; ifa; ifa = ifa->ifa_next) {
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) fib_del_ifaddr(ifa, ifa1);
  }

no_promotions:
  *ifap = ifa1->ifa_next;
  inet_hash_remove(ifa1);
  announce(NETDEV_DOWN_EVENT, ifa1, nlh, portid);

  if (promote) {
    // Read before the move, which rewrites promote->ifa_next; the remaining secondaries lie behind
    // the old position.
    struct in_address *next_sec = promote->ifa_next;
    if (prev_prom) {
      // Move it up behind the last primary of its scope or higher.
      prev_prom->ifa_next = promote->ifa_next;
      struct in_address **slot = last_prim ? &last_prim->ifa_next : &in_dev->ifa_list;
      promote->ifa_next = *slot;
      rcu_assign_pointer(*slot, promote);
    }
    // The flag goes before the announcement, so listeners see a primary. The other secondaries get
    // their routes back after that.
    promote->ifa_flags &= ~IFA_F_SECONDARY;
    announce(NETDEV_UP_EVENT, promote, nlh, portid);
    for (struct in_address *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
      if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa)) continue;
      fib_add_ifaddr(ifa);
    }
  }
  if (destroy) free_address_after_grace(ifa1);
}

// Both addresses must fall into the subnet of one and the same entry; two that match different
// entries do not count. A zero b is not compared.
int address_on_link(struct in_device *in_dev, __be32 a, __be32 b) {
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) return 1;
  }
  return 0;
}

struct in_address *address_by_prefix(struct in_device *in_dev, __be32 prefix, __be32 mask) {
  ASSERT_RTNL();
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
  }
  return nullptr;
}

struct in_address *address_hash_lookup(struct net_namespace *net, __be32 local) {
  struct in_address *ifa;
  hlist_for_each_entry(ifa, &ipv4_address_hash[inet_addr_hash(net, local)], hash) {
    // Namespaces share the buckets, so a matching address may belong to another one.
    if (ifa->ifa_local == local && dev_net(ifa->ifa_dev->dev) == net) return ifa;
  }
  return nullptr;
}

struct net_device *__ip_dev_find(struct net_namespace *net, __be32 addr, bool devref) {
  struct net_device *result = nullptr;
  rcu_read_lock();
  struct in_address *ifa = address_hash_lookup(net, addr);
  // An address that is not in the hash can still be local through the local routing table. Without
  // devref the device is returned uncounted, and the caller must keep it alive by its own lock.
  if (ifa)
    result = ifa->ifa_dev->dev;
  else
    result = local_table_owner(net, addr);
  if (result && devref) dev_hold(result);
  rcu_read_unlock();
  return result;
}

// ---- the notifier chains -----------------------------------------------------------------------------------------

int register_inetaddr_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&ipv4_address_chain, nb);
}
int unregister_inetaddr_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&ipv4_address_chain, nb);
}
int register_inetaddr_validator_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&ipv4_address_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&ipv4_address_validator_chain, nb);
}

// ---- source choice and confirmation --------------------------------------------------------------------------------

namespace {

__be32 first_primary_within(struct in_device *in_dev, int scope) {
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_flags & IFA_F_SECONDARY) continue;
    // Link-scope addresses are left out, as the caller may use the result for a device other than
    // the one that owns it.
    if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) return ifa->ifa_local;
  }
  return 0;
}

} // namespace

// Prefers a primary in the subnet of dst, then the first primary whose scope fits, then one from
// the L3 master, then one from a device under the same master. With host .1 in subnets A and B, in
// that order, a dst in B gets B's address and a dst in neither gets A's. 0 means nothing fitted.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope) {
  __be32 addr = 0;
  rcu_read_lock();
  struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
  if (in_dev) {
    int localnet_scope = route_localnet(in_dev) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
      if (ifa->ifa_flags & IFA_F_SECONDARY) continue;
      // With route_localnet on, host scope counts as link scope: min(254, 253) = 253 passes a
      // limit of 253, so loopback addresses become eligible.
      int m = ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope;
      if (m > scope) continue;
      if (!dst || inet_ifa_match(dst, ifa)) {
        addr = ifa->ifa_local;
        break;
      }
      if (!addr) addr = ifa->ifa_local;
    }
  }
  if (!addr) {
    struct net_namespace *net = dev_net(dev);
    int master_idx = l3mdev_master_ifindex_rcu(dev);
    if (master_idx) {
      struct net_device *master = dev_get_by_index_rcu(net, master_idx);
      if (master && master->ip_ptr) addr = first_primary_within((struct in_device *)master->ip_ptr, scope);
    }
    struct net_device *d;
    if (!addr) {
      for_each_netdev_rcu(net, d) {
        // Without a master the index is 0, which keeps the search to devices that have no master
        // either.
        if (l3mdev_master_ifindex_rcu(d) != master_idx || !d->ip_ptr) continue;
        addr = first_primary_within((struct in_device *)d->ip_ptr, scope);
        if (addr) break;
      }
    }
  }
  rcu_read_unlock();
  return addr;
}

namespace {

// Looks for two things that may come from different entries: an address of fitting scope (addr)
// and a subnet holding both local and dst (same). Unless both turn up the result is 0. A zero
// local or dst matches anything.
__be32 confirm_address_on_device(struct in_device *in_dev, __be32 dst, __be32 local, int scope) {
  int localnet_scope = route_localnet(in_dev) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
  bool same = false;
  __be32 addr = 0;
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    int m = ifa->ifa_scope < localnet_scope ? ifa->ifa_scope : localnet_scope;
    if (!addr && (local == ifa->ifa_local || !local) && m <= scope) {
      addr = ifa->ifa_local;
      if (same) break;
    }
    if (!same) {
      same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
      if (same && addr) {
        if (local || !dst) break;
        // addr may come from an earlier entry than the subnet that matched dst. It stays if it
        // lies in this subnet, gives way to this entry's address if the scope allows, and
        // otherwise the search goes on for another subnet.
        if (inet_ifa_match(addr, ifa)) break;
        if (m <= scope) {
          addr = ifa->ifa_local;
          break;
        }
        same = false;
      }
    }
  }
  return same ? addr : 0;
}

} // namespace

__be32 inet_confirm_addr(struct net_namespace *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope) {
  // No lock is taken on this path, so the caller must already hold RCU or RTNL.
  if (in_dev) return confirm_address_on_device(in_dev, dst, local, scope);
  __be32 addr = 0;
  rcu_read_lock();
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    in_dev = (struct in_device *)dev->ip_ptr;
    if (in_dev && (addr = confirm_address_on_device(in_dev, dst, local, scope))) break;
  }
  rcu_read_unlock();
  return addr;
}

// ---- the lifetime worker --------------------------------------------------------------------------------------------

namespace {

enum class age_action { none, expire, deprecate };

// What an address's age asks for; `next` learns when to look again.
age_action age_check(const struct in_address *ifa, unsigned long now, unsigned long *next) {
  // The small addend lets a timer that fires slightly early still count. With HZ at 100 it is 2
  // ticks: a 10 second lifetime stamped at tick 1000 is over at tick 1998, as (998 + 2) / 100 =
  // 10.
  unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
  if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) return age_action::expire;
  if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) return age_action::none;
  if (age >= ifa->ifa_preferred_lft) {
    if (next && ifa->ifa_valid_lft != INFINITY_LIFE_TIME) {
      unsigned long t = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
      if (time_before(t, *next)) *next = t;
    }
    return (ifa->ifa_flags & IFA_F_DEPRECATED) ? age_action::none : age_action::deprecate;
  }
  if (next) {
    unsigned long t = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
    if (time_before(t, *next)) *next = t;
  }
  return age_action::none;
}

void address_lifetime_worker(struct work_item *work) {
  unsigned long now = jiffies;
  unsigned long next = __round_jiffies_up(now + ADDR_CHECK_FREQUENCY, 0);
  for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
    bool change_needed = false;
    struct in_address *ifa;
    // The first pass just reads. RTNL may sleep and cannot be taken inside the read section, so it
    // is taken afterwards, and for buckets with something due.
    rcu_read_lock();
    hlist_for_each_entry(ifa, &ipv4_address_hash[i], hash) {
      if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
      if (age_check(ifa, now, &next) != age_action::none) change_needed = true;
    }
    rcu_read_unlock();
    if (!change_needed) continue;
    rtnl_lock();
    for (struct hlist_node *n = ipv4_address_hash[i].first, *tmp; n; n = tmp) {
      tmp = n->next;
      ifa = container_of(n, struct in_address, hash);
      if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
      // Checked again, since the address may have been renewed before RTNL was obtained. The
      // deadlines were gathered in the first pass, hence the null.
      age_action act = age_check(ifa, now, nullptr);
      if (act == age_action::expire) {
        struct in_address **ifap = &ifa->ifa_dev->ifa_list;
        while (*ifap && *ifap != ifa) ifap = &(*ifap)->ifa_next;
        if (*ifap) delete_address(ifa->ifa_dev, ifap, 1, nullptr, 0);
      } else if (act == age_action::deprecate) {
        ifa->ifa_flags |= IFA_F_DEPRECATED;
        notify_address(RTM_NEWADDR, ifa, nullptr, 0);
      }
    }
    rtnl_unlock();
  }
  unsigned long next_sec = __round_jiffies_up(next, 0);
  unsigned long next_sched = next;
  // A whole second is preferred if it costs less than a quarter second. With HZ at 100, 12380
  // moves to 12400, while 12345 stays, since 12400 is not before 12370.
  if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ)) next_sched = next_sec;
  now = jiffies;
  // Leaves at least a second between runs, also when the deadline has passed during the scan.
  if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX)) next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
  queue_delayed_work(system_power_efficient_wq, &address_lifetime_work, next_sched - now);
}

} // namespace

void address_lifetime_run(void) {
  // Waits for a run in progress, so two never overlap here. The caller must not hold RTNL: the
  // worker takes it, and waiting would deadlock.
  cancel_delayed_work_sync(&address_lifetime_work);
  address_lifetime_worker(&address_lifetime_work.work);
}

// ---- device events ---------------------------------------------------------------------------------------------------

namespace {

void relabel_addresses(struct net_device *dev, struct in_device *in_dev) {
  int named = 0;
  for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    char old[16];
    memcpy(old, ifa->ifa_label, sizeof(old));
    memcpy(ifa->ifa_label, dev->name, 16);
    ifa->ifa_label[15] = 0;
    // The first address gets the bare device name. Later ones keep their old suffix, or get their
    // position: renaming to lan0 turns "eth0:web" into "lan0:web", and a second label without a
    // colon into "lan0:2".
    if (named++ == 0) goto skip;
    {
      const char *dot = strchr(old, ':');
      char suffix[16];
      if (!dot) {
        snprintf(suffix, sizeof(suffix), ":%d", named);
        dot = suffix;
      }
      size_t dl = strlen(dev->name), sl = strlen(dot);
      // The name is cut rather than the suffix: 15 characters plus ":2" become 13 plus 2, which
      // fits the 16 bytes with the final zero.
      if (dl + sl > 15) dl = 15 - sl;
      memcpy(ifa->ifa_label + dl, dot, sl + 1);
    }
  skip:
    notify_address(RTM_NEWADDR, ifa, nullptr, 0);
  }
}

void add_loopback_address(struct in_device *in_dev, struct net_device *dev) {
  struct in_address *ifa = inet_alloc_address(in_dev);
  if (!ifa) return;
  ifa->ifa_local = ifa->ifa_address = __builtin_bswap32(0x7f000001u);
  ifa->ifa_prefixlen = 8;
  ifa->ifa_mask = inet_make_mask(8);
  ifa->ifa_scope = RT_SCOPE_HOST;
  memcpy(ifa->ifa_label, dev->name, 16);
  ifa->ifa_label[15] = 0;
  set_address_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  // Every setting counts as chosen, so the "default" block no longer changes it.
  in_dev->cnf.state = 0xffffffffu;
  arp_parms_mark_all_set(in_dev->arp_parms);
  // On a later up event the address is normally still listed; the insert then frees this copy and
  // returns -EEXIST, which is of no interest here.
  insert_address(ifa, nullptr, 0, nullptr);
}

int ipv4_device_event(struct notifier_block *nb, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct in_device *in_dev = (struct in_device *)dev->ip_ptr;
  ASSERT_RTNL();
  if (!in_dev) {
    if (event == NETDEV_REGISTER) {
      in_dev = in_device_create(dev);
      // The error is handed back through the notifier result, so the registration learns of it.
      if (IS_ERR(in_dev)) return notifier_from_errno((int)PTR_ERR(in_dev));
      if (dev->flags & IFF_LOOPBACK) {
        ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_DISABLE_XFRM, 1);
        ipv4_setting_set(&in_dev->cnf, IPV4_DEVCONF_DISABLE_POLICY, 1);
      }
    } else if (event == NETDEV_CHANGEMTU && dev->mtu >= IPV4_MIN_MTU) {
      in_dev = in_device_create(dev);
    }
    return NOTIFY_DONE;
  }
  switch (event) {
  case NETDEV_REGISTER:
    rcu_assign_pointer(dev->ip_ptr, nullptr);  // stale
    break;
  case NETDEV_UP:
    if (dev->mtu < IPV4_MIN_MTU) break;
    if (dev->flags & IFF_LOOPBACK) add_loopback_address(in_dev, dev);
    igmp_dev_up(in_dev);
    [[fallthrough]];
  case NETDEV_CHANGEADDR: {
    struct inet_net_defaults *d = inet_net_defaults(dev_net(dev));
    int a = ipv4_setting(&d->devconf_all, IPV4_DEVCONF_ARP_NOTIFY), b = ipv4_setting(&in_dev->cnf, IPV4_DEVCONF_ARP_NOTIFY);
    // The larger of the namespace-wide and the device's value decides, so either one turns the
    // announcements on. NETDEV_NOTIFY_PEERS enters below this test and sends them regardless.
    if ((a > b ? a : b) == 0) break;
  }
    [[fallthrough]];
  case NETDEV_NOTIFY_PEERS:
    for (struct in_address *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) arp_send_gratuitous(dev, ifa->ifa_local);
    break;
  case NETDEV_DOWN: igmp_dev_down(in_dev); break;
  case NETDEV_PRE_TYPE_CHANGE: igmp_dev_unmap(in_dev); break;
  case NETDEV_POST_TYPE_CHANGE: igmp_dev_remap(in_dev); break;
  case NETDEV_CHANGEMTU:
    // Too small an MTU ends IPv4 on the device just as unregistering does. Raising it again
    // creates a fresh record above, without the former addresses.
    if (dev->mtu >= IPV4_MIN_MTU) break;
    [[fallthrough]];
  case NETDEV_UNREGISTER:
    inetdev_destroy(in_dev);
    break;
  case NETDEV_CHANGENAME:
    relabel_addresses(dev, in_dev);
    // The settings were registered under the old name, so they are taken down and registered
    // again.
    unregister_in_device_sysctl(in_dev);
    register_in_device_sysctl(in_dev);
    break;
  default: break;
  }
  return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {ipv4_device_event, nullptr, 0};

} // namespace

void __init devinet_init(void) {
  for (auto &h : ipv4_address_hash) INIT_HLIST_HEAD(&h);
  blocking_notifier_head_init(&ipv4_address_chain);
  blocking_notifier_head_init(&ipv4_address_validator_chain);
  INIT_DELAYED_WORK(&address_lifetime_work, address_lifetime_worker);
  // Registering replays events for devices that already exist, which can insert addresses; chains,
  // hash and work item must be ready by then.
  register_netdevice_notifier(&ip_netdev_notifier);
  queue_delayed_work(system_power_efficient_wq, &address_lifetime_work, 0);
}

// Runs the lifetime worker again at once (an address's lifetimes changed).
void address_lifetime_requeue(void) {
  cancel_delayed_work(&address_lifetime_work);
  queue_delayed_work(system_power_efficient_wq, &address_lifetime_work, 0);
}
