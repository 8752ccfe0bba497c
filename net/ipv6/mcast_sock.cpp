// The multicast memberships of IPv6 sockets: one record per group and
// interface with a filter mode and an optional source list (single-source
// changes and whole filters), each change passed on to the device group as
// user and source counts; the per-packet check of the receive paths; and
// the release of every membership when the socket closes.
#include "mcast_internal.h"
#include "net/addrconf.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr u32 SOURCE_LIST_STEP = 10;
constexpr unsigned int SOCKADDR_SLOT = 128;  // a socket-address slot of the user records

// A list is charged to the socket's option memory as the record the options read: its capacity
// and count words, then the addresses. The grace-period link that frees it rides beyond, uncharged.
constexpr int LIST_HEAD_CHARGE = 8;
static_assert(__builtin_offsetof(struct ipv6_sock_source_list, addrs) == LIST_HEAD_CHARGE + sizeof(struct rcu_entry),
              "the charged words, then the link, then the addresses");
int list_charge(u32 capacity) { return (int)(LIST_HEAD_CHARGE + 16 * capacity); }

// Memory that the receive path may still read: uncharged now, freed after a grace period.
void uncharge_list(struct sock *sk, struct ipv6_sock_source_list *psl) {
  atomic_sub(list_charge(psl->capacity), &sk->option_mem);
  kfree_rcu(psl, rcu);
}

void free_unused_list(struct sock *sk, struct ipv6_sock_source_list *psl) {
  atomic_sub(list_charge(psl->capacity), &sk->option_mem);
  kfree(psl);
}

void uncharge_membership(struct sock *sk, struct ipv6_sock_membership *m) {
  atomic_sub((int)sizeof(*m), &sk->option_mem);
  kfree_rcu(m, rcu);
}

// A list for capacity sources, charged as sock_kmalloc charges (null over the option memory limit).
// Callers hold the device lock: the allocation does not sleep.
struct ipv6_sock_source_list *alloc_list(struct sock *sk, u32 capacity) {
  if (capacity > 0x1FFFFFF) return nullptr;
  int charge = list_charge(capacity), optmem_max = READ_ONCE(sysctl_optmem_max);
  if ((unsigned int)charge > (unsigned int)optmem_max || atomic_read(&sk->option_mem) + charge >= optmem_max)
    return nullptr;
  atomic_add(charge, &sk->option_mem);
  auto *psl = (struct ipv6_sock_source_list *)kmalloc(sizeof(struct ipv6_sock_source_list) + 16 * capacity,
                                                      GFP_ATOMIC);
  if (!psl) {
    atomic_sub(charge, &sk->option_mem);
    return nullptr;
  }
  psl->capacity = capacity;
  psl->count = 0;
  return psl;
}

// The membership of group; ifindex 0 matches any interface.
struct ipv6_sock_membership *find_membership(struct ipv6_sock_info *np, const struct in6_addr *group,
                                             int ifindex) {
  for (struct ipv6_sock_membership *m = np->mc_groups; m; m = m->next)
    if (ipv6_addr_equal(&m->addr, group) && (!ifindex || m->ifindex == ifindex)) return m;
  return nullptr;
}

struct ipv6_sock_membership *find_exact(struct ipv6_sock_info *np, const struct in6_addr *group, int ifindex) {
  for (struct ipv6_sock_membership *m = np->mc_groups; m; m = m->next)
    if (ipv6_addr_equal(&m->addr, group) && m->ifindex == ifindex) return m;
  return nullptr;
}

struct net_device *route_device(struct net_namespace *net, const struct in6_addr *group) {
  struct rt6_entry *rt = rt6_lookup(net, group, nullptr, 0, nullptr, 0);
  if (!rt) return nullptr;
  struct net_device *dev = rt->dst.dev;
  dst_release(&rt->dst);
  return dev;
}

// The device group loses this membership's sources and mode count; the source list goes.
void release_sources(struct sock *sk, struct ipv6_sock_membership *m, struct inet6_device *idev) {
  struct ipv6_sock_source_list *psl = m->sflist;
  if (!psl) {
    mld_group_sources_remove(idev, &m->addr, m->sfmode, 0, nullptr, false);
    return;
  }
  mld_group_sources_remove(idev, &m->addr, m->sfmode, (int)psl->count, psl->addrs, false);
  spin_lock_bh(&m->sflock);
  m->sflist = nullptr;
  spin_unlock_bh(&m->sflock);
  uncharge_list(sk, psl);
}

// The steps after a membership left the socket's list.
void membership_release(struct sock *sk, struct ipv6_sock_membership *m) {
  struct net_device *dev = __dev_get_by_index(sock_net(sk), m->ifindex);
  struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  release_sources(sk, m, idev);
  if (idev) ipv6_dev_group_release(idev, &m->addr);
  uncharge_membership(sk, m);
}

} // namespace

int ipv6_sock_mc_join_with_mode(struct sock *sk, int ifindex, const struct in6_addr *group, unsigned int mode) {
  ASSERT_RTNL();
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  struct ipv6_sock_info *np = inet6_sk(sk);
  if (find_membership(np, group, ifindex)) return -EADDRINUSE;
  auto *m = (struct ipv6_sock_membership *)sock_kmalloc(sk, sizeof(struct ipv6_sock_membership), GFP_KERNEL);
  if (!m) return -ENOMEM;
  memset(m, 0, sizeof(*m));
  m->addr = *group;
  spin_lock_init(&m->sflock);
  struct net_namespace *net = sock_net(sk);
  struct net_device *dev = ifindex ? __dev_get_by_index(net, ifindex) : route_device(net, group);
  if (!dev) {
    sock_kfree_s(sk, m, sizeof(*m));
    return -ENODEV;
  }
  m->ifindex = dev->ifindex;
  m->sfmode = mode;
  int err = ipv6_dev_group_add(dev, group, mode);
  if (err) {
    sock_kfree_s(sk, m, sizeof(*m));
    return err;
  }
  m->next = np->mc_groups;
  rcu_assign_pointer(np->mc_groups, m);
  return 0;
}

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *group) {
  return ipv6_sock_mc_join_with_mode(sk, ifindex, group, MCAST_EXCLUDE);
}

int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *group) {
  ASSERT_RTNL();
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  struct ipv6_sock_membership **pp = &inet6_sk(sk)->mc_groups;
  for (; *pp; pp = &(*pp)->next) {
    struct ipv6_sock_membership *m = *pp;
    if (!ipv6_addr_equal(&m->addr, group) || (ifindex && m->ifindex != ifindex)) continue;
    rcu_assign_pointer(*pp, m->next);
    membership_release(sk, m);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

void ipv6_sock_mc_leave_all_locked(struct sock *sk) {
  ASSERT_RTNL();
  struct ipv6_sock_info *np = inet6_sk(sk);
  while (struct ipv6_sock_membership *m = np->mc_groups) {
    rcu_assign_pointer(np->mc_groups, m->next);
    membership_release(sk, m);
  }
}

void ipv6_sock_mc_leave_all(struct sock *sk) {
  if (!inet6_sk(sk)->mc_groups) return;
  rtnl_lock();
  ipv6_sock_mc_leave_all_locked(sk);
  rtnl_unlock();
}

struct inet6_device *ipv6_mc_device_for_group(struct net_namespace *net, const struct in6_addr *group,
                                              int ifindex) {
  struct net_device *dev = ifindex ? __dev_get_by_index(net, ifindex) : route_device(net, group);
  struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  if (!idev) return nullptr;
  spin_lock_bh(&idev->lock);
  if (idev->dead) {
    spin_unlock_bh(&idev->lock);
    return nullptr;
  }
  return idev;
}

int ipv6_sock_source_change(bool add, unsigned int mode, struct sock *sk, const struct ipv6_group_source_req *req) {
  ASSERT_RTNL();
  const struct in6_addr *group = &req->group, *source = &req->source;
  if (!ipv6_addr_is_multicast(group)) return -EINVAL;
  struct inet6_device *idev = ipv6_mc_device_for_group(sock_net(sk), group, req->ifindex);
  if (!idev) return -ENODEV;
  int err = 0;
  bool leave = false;
  struct ipv6_sock_membership *m = find_membership(inet6_sk(sk), group, req->ifindex);
  struct ipv6_sock_source_list *psl = m ? m->sflist : nullptr;
  u32 i = 0;
  if (!m) {
    err = -EINVAL;
    goto done;
  }
  if (m->sflist) {
    if (m->sfmode != mode) {
      err = -EINVAL;
      goto done;
    }
  } else if (m->sfmode != mode) {
    // Without sources the membership may change its mode: one user of the new mode, one fewer of the old.
    mld_group_sources_add(idev, group, mode, 0, nullptr, false);
    mld_group_sources_remove(idev, group, m->sfmode, 0, nullptr, false);
    m->sfmode = mode;
  }
  while (psl && i < psl->count && !ipv6_addr_equal(&psl->addrs[i], source)) i++;
  if (!add) {
    if (!psl || i == psl->count) {
      err = -EADDRNOTAVAIL;
      goto done;
    }
    if (psl->count == 1 && mode == MCAST_INCLUDE) {
      leave = true;
      goto done;
    }
    mld_group_sources_remove(idev, group, mode, 1, source, true);
    spin_lock_bh(&m->sflock);
    memmove(&psl->addrs[i], &psl->addrs[i + 1], (psl->count - i - 1) * sizeof(struct in6_addr));
    psl->count--;
    spin_unlock_bh(&m->sflock);
    goto done;
  }
  if (psl && psl->count >= (u32)sysctl_mld_max_msf) {
    err = -ENOBUFS;
    goto done;
  }
  // The list grows before a source already listed is refused.
  if (!psl || psl->count == psl->capacity) {
    struct ipv6_sock_source_list *grown = alloc_list(sk, (psl ? psl->capacity : 0) + SOURCE_LIST_STEP);
    if (!grown) {
      err = -ENOBUFS;
      goto done;
    }
    if (psl) {
      memcpy(grown->addrs, psl->addrs, psl->count * sizeof(struct in6_addr));
      grown->count = psl->count;
    }
    spin_lock_bh(&m->sflock);
    m->sflist = grown;
    spin_unlock_bh(&m->sflock);
    if (psl) uncharge_list(sk, psl);
    psl = grown;
  }
  if (i < psl->count) {
    err = -EADDRNOTAVAIL;
    goto done;
  }
  err = mld_group_sources_add(idev, group, mode, 1, source, true);
  if (!err) {
    spin_lock_bh(&m->sflock);
    psl->addrs[psl->count++] = *source;
    spin_unlock_bh(&m->sflock);
  }
done:
  spin_unlock_bh(&idev->lock);
  // The last source of an include filter went: the membership goes, outside the device lock.
  if (leave) return ipv6_sock_mc_drop(sk, req->ifindex, group);
  return err;
}

int ipv6_sock_filter_set(struct sock *sk, const struct ipv6_group_filter *gf, const struct in6_addr *srcs) {
  ASSERT_RTNL();
  const struct in6_addr *group = &gf->group;
  if (!ipv6_addr_is_multicast(group) || gf->fmode > MCAST_INCLUDE) return -EINVAL;
  struct inet6_device *idev = ipv6_mc_device_for_group(sock_net(sk), group, gf->ifindex);
  if (!idev) return -ENODEV;
  if (gf->fmode == MCAST_INCLUDE && gf->numsrc == 0) {
    spin_unlock_bh(&idev->lock);
    return ipv6_sock_mc_drop(sk, gf->ifindex, group);
  }
  int err = 0;
  struct ipv6_sock_source_list *fresh = nullptr, *old;
  struct ipv6_sock_membership *m = find_exact(inet6_sk(sk), group, gf->ifindex);
  if (!m) {
    err = -EINVAL;
    goto done;
  }
  if (gf->numsrc) {
    fresh = alloc_list(sk, gf->numsrc);
    if (!fresh) {
      err = -ENOBUFS;
      goto done;
    }
    memcpy(fresh->addrs, srcs, gf->numsrc * sizeof(struct in6_addr));
    fresh->count = gf->numsrc;
    err = mld_group_sources_add(idev, group, gf->fmode, (int)fresh->count, fresh->addrs, false);
    if (err) {
      free_unused_list(sk, fresh);
      goto done;
    }
  } else {
    mld_group_sources_add(idev, group, gf->fmode, 0, nullptr, false);
  }
  old = m->sflist;
  mld_group_sources_remove(idev, group, m->sfmode, old ? (int)old->count : 0, old ? old->addrs : nullptr, false);
  spin_lock_bh(&m->sflock);
  m->sflist = fresh;
  m->sfmode = gf->fmode;
  spin_unlock_bh(&m->sflock);
  if (old) uncharge_list(sk, old);
done:
  spin_unlock_bh(&idev->lock);
  return err;
}

int ipv6_sock_filter_get(struct sock *sk, struct ipv6_group_filter *gf, void __user *usrcs) {
  ASSERT_RTNL();
  if (!ipv6_addr_is_multicast(&gf->group)) return -EINVAL;
  struct inet6_device *idev = ipv6_mc_device_for_group(sock_net(sk), &gf->group, gf->ifindex);
  if (!idev) return -ENODEV;
  struct ipv6_sock_membership *m = find_exact(inet6_sk(sk), &gf->group, gf->ifindex);
  // The copies below may fault: the device lock goes first. The list changes only under the routing
  // lock, which the caller holds, so it is read without a copy.
  spin_unlock_bh(&idev->lock);
  if (!m) return -EADDRNOTAVAIL;
  const struct ipv6_sock_source_list *psl = m->sflist;
  u32 count = psl ? psl->count : 0;
  u32 n = count < gf->numsrc ? count : gf->numsrc;
  gf->fmode = m->sfmode;
  gf->numsrc = count;
  for (u32 i = 0; i < n; i++) {
    u8 slot[SOCKADDR_SLOT] = {};
    u16 family = AF_INET6;
    memcpy(slot, &family, 2);
    memcpy(slot + 8, &psl->addrs[i], 16);
    if (_copy_to_user((u8 __user *)usrcs + i * SOCKADDR_SLOT, slot, sizeof(slot))) return -EFAULT;
  }
  return 0;
}

bool ipv6_sock_mc_accepts(const struct sock *sk, const struct in6_addr *group, const struct in6_addr *src) {
  struct ipv6_sock_info *np = inet6_sk(sk);
  bool ok;
  rcu_read_lock();
  struct ipv6_sock_membership *m = rcu_dereference(np->mc_groups);
  while (m && !ipv6_addr_equal(&m->addr, group)) m = rcu_dereference(m->next);
  if (!m) {
    ok = np->mc_all;
  } else {
    spin_lock_bh(&m->sflock);
    const struct ipv6_sock_source_list *psl = m->sflist;
    if (!psl) {
      ok = m->sfmode == MCAST_EXCLUDE;
    } else {
      bool listed = false;
      for (u32 i = 0; i < psl->count && !listed; i++) listed = ipv6_addr_equal(&psl->addrs[i], src);
      ok = m->sfmode == MCAST_INCLUDE ? listed : !listed;
    }
    spin_unlock_bh(&m->sflock);
  }
  rcu_read_unlock();
  return ok;
}
