// IPv6 anycast addresses: per device a list of records with their users
// and local forwarding entries, all of them in one hash (shared by the
// namespaces) for lookups without a device; per socket the memberships it
// asked for; and the "anycast6" file listing every record of a namespace.
#include "net/anycast6.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

namespace {

struct hlist_head anycast_hash[IN6_ADDR_HSIZE];
spinlock_t anycast_hash_lock;

struct ipv6_anycast_entry *&list_of(struct inet6_device *idev) {
  return *(struct ipv6_anycast_entry **)&idev->anycast_list;
}

void entry_free_rcu(struct rcu_entry *head) {
  struct ipv6_anycast_entry *ac = container_of(head, struct ipv6_anycast_entry, rcu);
  fib6_info_release(ac->f6i);
  kfree(ac);
}

void entry_put(struct ipv6_anycast_entry *ac) {
  if (refcount_dec_and_test(&ac->refcnt)) call_rcu(&ac->rcu, entry_free_rcu);
}

void hash_add(struct net_namespace *net, struct ipv6_anycast_entry *ac) {
  unsigned int b = inet6_addr_hash(net, &ac->addr);
  spin_lock_bh(&anycast_hash_lock);
  hlist_add_head(&ac->hash_link, &anycast_hash[b]);  // the bucket head is written last
  spin_unlock_bh(&anycast_hash_lock);
}

void hash_del(struct ipv6_anycast_entry *ac) {
  spin_lock_bh(&anycast_hash_lock);
  // The node keeps its next link for readers still on it; it is freed after a grace period.
  __hlist_del(&ac->hash_link);
  ac->hash_link.pprev = nullptr;
  spin_unlock_bh(&anycast_hash_lock);
}

// The steps after a record left its device's list: hash, group, forwarding entry, list reference.
void entry_unlink(struct inet6_device *idev, struct ipv6_anycast_entry *ac) {
  hash_del(ac);
  addrconf_solicited_leave(idev, &ac->addr);
  // The removal drops the reference it is given: the record keeps its own, for lookups still on
  // it, until it is freed.
  fib6_info_hold(ac->f6i);
  ip6_route_remove_entry(dev_net(idev->dev), ac->f6i, false);
  entry_put(ac);
}

const struct net_device *entry_device(const struct ipv6_anycast_entry *ac) {
  return ac->f6i ? ac->f6i->nh[0].dev : nullptr;
}

} // namespace

// ---- device records -------------------------------------------------------------------------------

int ipv6_dev_anycast_add(struct inet6_device *idev, const struct in6_addr *addr) {
  ASSERT_RTNL();
  struct net_namespace *net = dev_net(idev->dev);
  spin_lock_bh(&idev->lock);
  if (idev->dead) {
    spin_unlock_bh(&idev->lock);
    return -ENODEV;
  }
  for (struct ipv6_anycast_entry *ac = list_of(idev); ac; ac = ac->next)
    if (ipv6_addr_equal(&ac->addr, addr)) {
      ac->users++;
      spin_unlock_bh(&idev->lock);
      return 0;
    }
  struct fib6_info *f6i = addrconf_local_entry_alloc(net, idev, addr, true, GFP_ATOMIC, nullptr);
  if (IS_ERR(f6i)) {
    spin_unlock_bh(&idev->lock);
    return (int)PTR_ERR(f6i);
  }
  auto *ac = (struct ipv6_anycast_entry *)kzalloc(sizeof(struct ipv6_anycast_entry), GFP_ATOMIC);
  if (!ac) {
    spin_unlock_bh(&idev->lock);
    fib6_info_release(f6i);
    return -ENOMEM;
  }
  ac->addr = *addr;
  ac->f6i = f6i;
  ac->users = 1;
  ac->cstamp = ac->tstamp = jiffies;
  refcount_set(&ac->refcnt, 2);
  INIT_HLIST_NODE(&ac->hash_link);
  ac->next = list_of(idev);
  list_of(idev) = ac;
  spin_unlock_bh(&idev->lock);
  hash_add(net, ac);
  ip6_route_insert_entry(net, f6i);
  addrconf_solicited_join(idev->dev, addr);
  entry_put(ac);
  return 0;
}

int ipv6_dev_anycast_remove(struct inet6_device *idev, const struct in6_addr *addr) {
  ASSERT_RTNL();
  spin_lock_bh(&idev->lock);
  struct ipv6_anycast_entry **link = &list_of(idev);
  while (*link && !ipv6_addr_equal(&(*link)->addr, addr)) link = &(*link)->next;
  struct ipv6_anycast_entry *ac = *link;
  if (!ac) {
    spin_unlock_bh(&idev->lock);
    return -ENOENT;
  }
  if (--ac->users > 0) {
    spin_unlock_bh(&idev->lock);
    return 0;
  }
  *link = ac->next;
  spin_unlock_bh(&idev->lock);
  entry_unlink(idev, ac);
  return 0;
}

void ipv6_dev_anycast_destroy(struct inet6_device *idev) {
  for (;;) {
    spin_lock_bh(&idev->lock);
    struct ipv6_anycast_entry *ac = list_of(idev);
    if (ac) list_of(idev) = ac->next;
    spin_unlock_bh(&idev->lock);
    if (!ac) return;
    entry_unlink(idev, ac);
  }
}

bool ipv6_anycast_lookup(struct net_namespace *net, const struct net_device *dev, const struct in6_addr *addr) {
  bool found = false;
  rcu_read_lock();
  if (dev) {
    struct inet6_device *idev = __in6_dev_get(dev);
    if (idev) {
      spin_lock_bh(&idev->lock);
      for (struct ipv6_anycast_entry *ac = list_of(idev); ac && !found; ac = ac->next)
        found = ipv6_addr_equal(&ac->addr, addr);
      spin_unlock_bh(&idev->lock);
    }
  } else {
    unsigned int b = inet6_addr_hash(net, addr);
    struct ipv6_anycast_entry *ac;
    hlist_for_each_entry(ac, &anycast_hash[b], hash_link) {
      const struct net_device *d = entry_device(ac);
      if (ipv6_addr_equal(&ac->addr, addr) && d && dev_net(d) == net) {
        found = true;
        break;
      }
    }
  }
  rcu_read_unlock();
  return found;
}

bool ipv6_anycast_lookup_for_source(struct net_namespace *net, const struct net_device *dev,
                                    const struct in6_addr *addr) {
  return ipv6_anycast_lookup(net, (ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, addr);
}

// ---- socket memberships ---------------------------------------------------------------------------

int ipv6_socket_anycast_join(struct sock *sk, int ifindex, const struct in6_addr *addr) {
  ASSERT_RTNL();
  struct net_namespace *net = sock_net(sk);
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  if (ipv6_addr_is_multicast(addr)) return -EINVAL;
  if (ipv6_chk_addr_and_flags(net, addr, nullptr, true, 0, IFA6_F_TENTATIVE)) return -EINVAL;
  auto *pac = (struct ipv6_socket_anycast_entry *)sock_kmalloc(sk, sizeof(struct ipv6_socket_anycast_entry),
                                                               GFP_KERNEL);
  if (!pac) return -ENOMEM;
  pac->next = nullptr;
  pac->addr = *addr;
  struct net_device *dev = nullptr;
  struct inet6_device *idev;
  int err;
  if (ifindex == 0) {
    struct rt6_entry *rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
    if (rt) {
      dev = rt->dst.dev;
      dst_release(&rt->dst);
    } else if (!ipv6_net(net)->devconf_all->forwarding) {
      err = -EADDRNOTAVAIL;
      goto fail;
    } else {
      struct net_device *d;
      for_each_netdev(net, d) {
        if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
          dev = d;
          break;
        }
      }
    }
  } else {
    dev = __dev_get_by_index(net, ifindex);
  }
  if (!dev) {
    err = -ENODEV;
    goto fail;
  }
  idev = __in6_dev_get(dev);
  if (!idev) {
    err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
    goto fail;
  }
  // A host may only join an address of one of the device's own prefixes.
  if (!idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev)) {
    err = -EADDRNOTAVAIL;
    goto fail;
  }
  pac->ifindex = dev->ifindex;
  err = ipv6_dev_anycast_add(idev, addr);
  if (err) goto fail;
  pac->next = (struct ipv6_socket_anycast_entry *)inet6_sk(sk)->ac_groups;
  inet6_sk(sk)->ac_groups = pac;
  return 0;
fail:
  sock_kfree_s(sk, pac, sizeof(struct ipv6_socket_anycast_entry));
  return err;
}

namespace {

void membership_drop(const struct ipv6_socket_anycast_entry *pac, struct net_device *dev) {
  if (!dev) return;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev) ipv6_dev_anycast_remove(idev, &pac->addr);
}

} // namespace

int ipv6_socket_anycast_leave(struct sock *sk, int ifindex, const struct in6_addr *addr) {
  ASSERT_RTNL();
  struct net_namespace *net = sock_net(sk);
  auto **link = (struct ipv6_socket_anycast_entry **)&inet6_sk(sk)->ac_groups;
  while (*link && !(ipv6_addr_equal(&(*link)->addr, addr) && (!ifindex || (*link)->ifindex == ifindex)))
    link = &(*link)->next;
  struct ipv6_socket_anycast_entry *pac = *link;
  if (!pac) return -ENOENT;
  *link = pac->next;
  membership_drop(pac, __dev_get_by_index(net, pac->ifindex));
  sock_kfree_s(sk, pac, sizeof(struct ipv6_socket_anycast_entry));
  return 0;
}

void ipv6_socket_anycast_close(struct sock *sk) {
  if (!inet6_sk(sk)->ac_groups) return;
  rtnl_lock();
  __ipv6_socket_anycast_close(sk);
  rtnl_unlock();
}

void __ipv6_socket_anycast_close(struct sock *sk) {
  ASSERT_RTNL();
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (!np->ac_groups) return;
  struct net_namespace *net = sock_net(sk);
  auto *pac = (struct ipv6_socket_anycast_entry *)np->ac_groups;
  np->ac_groups = nullptr;
  int prev_index = 0;
  struct net_device *dev = nullptr;
  while (pac) {
    struct ipv6_socket_anycast_entry *next = pac->next;
    if (pac->ifindex != prev_index) {
      dev = __dev_get_by_index(net, pac->ifindex);
      prev_index = pac->ifindex;
    }
    membership_drop(pac, dev);
    sock_kfree_s(sk, pac, sizeof(struct ipv6_socket_anycast_entry));
    pac = next;
  }
}

// ---- /proc/net/anycast6 ---------------------------------------------------------------------------

namespace {

int anycast6_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  struct net_device *dev;
  rcu_read_lock();
  for_each_netdev_rcu(net, dev) {
    struct inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    spin_lock_bh(&idev->lock);
    for (struct ipv6_anycast_entry *ac = list_of(idev); ac; ac = ac->next)
      seq_printf(seq, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &ac->addr, ac->users);
    spin_unlock_bh(&idev->lock);
  }
  rcu_read_unlock();
  return 0;
}

} // namespace

int ipv6_anycast_proc_add(struct net_namespace *net) {
  return proc_create_net_single("anycast6", 0444, net->proc_net, anycast6_show, nullptr) ? 0 : -ENOMEM;
}

void ipv6_anycast_proc_remove(struct net_namespace *net) { remove_proc_entry("anycast6", net->proc_net); }

void ipv6_anycast_init(void) {
  spin_lock_init(&anycast_hash_lock);
  for (auto &b : anycast_hash) INIT_HLIST_HEAD(&b);
}

void ipv6_anycast_cleanup(void) {
  for (auto &b : anycast_hash) WARN_ON(!hlist_empty(&b));
}
