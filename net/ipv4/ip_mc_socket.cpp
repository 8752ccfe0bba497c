// The multicast memberships of IPv4 sockets: one record per group and
// interface with an optional source list (delta-based and full-state
// filters), each change passed on as requester counts to the device groups,
// the per-datagram acceptance test, and the release of all memberships when
// the socket closes.
#include "igmp_internal.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/atomic.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

constexpr int SOURCE_LIST_STEP = 10;

int list_bytes(u32 capacity) { return (int)(sizeof(struct ip_mc_source_list) + 4 * capacity); }

// Memory that lock-free readers may still see: uncharged now, freed after a grace period.
void uncharge_list(struct sock *sk, struct ip_mc_source_list *psl) {
  atomic_sub(list_bytes(psl->capacity), &sk->option_mem);
  kfree_rcu(psl, rcu);
}

void uncharge_membership(struct sock *sk, struct ip_mc_membership *m) {
  atomic_sub((int)sizeof(*m), &sk->option_mem);
  kfree_rcu(m, rcu);
}

struct ip_mc_source_list *alloc_list(struct sock *sk, u32 capacity) {
  auto *psl = (struct ip_mc_source_list *)sock_kmalloc(sk, list_bytes(capacity), GFP_KERNEL);
  if (psl) {
    psl->capacity = capacity;
    psl->count = 0;
  }
  return psl;
}

struct ip_mc_membership *find_membership(struct inet_sock *inet, __be32 group, int ifindex) {
  for (struct ip_mc_membership *m = inet->mc_list; m; m = m->next)
    if (m->request.group == group && m->request.ifindex == ifindex) return m;
  return nullptr;
}

void ip_mc_socket_release_sources(struct sock *sk, struct ip_mc_membership *m, struct in_device *in_dev) {
  struct ip_mc_source_list *psl = m->src_filter;
  if (!psl) {
    ip_mc_group_remove_sources(in_dev, m->request.group, m->filter_mode, 0, nullptr, 0);
    return;
  }
  ip_mc_group_remove_sources(in_dev, m->request.group, m->filter_mode, (int)psl->count, psl->addrs, 0);
  rcu_assign_pointer(m->src_filter, nullptr);
  uncharge_list(sk, psl);
}

} // namespace

struct in_device *ip_mc_lookup_device(struct net_namespace *net, struct mc_join_request *req) {
  if (req->ifindex) return inetdev_by_index(net, req->ifindex);
  struct net_device *dev = nullptr;
  if (req->address) {
    dev = __ip_dev_find(net, req->address, false);
  } else {
    struct ipv4_flow_key fl = {};
    fl.destination = req->group;
    struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
    if (!IS_ERR(rt)) {
      dev = rt->dst.dev;
      ip_rt_put(rt);
    }
  }
  if (!dev) return nullptr;
  req->ifindex = dev->ifindex;
  return __in_dev_get_rtnl(dev);
}

namespace {

int ip_mc_join_group_mode(struct sock *sk, struct mc_join_request *req, int mode) {
  ASSERT_RTNL();
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  if (!ipv4_is_multicast(req->group)) return -EINVAL;
  struct in_device *in_dev = ip_mc_lookup_device(net, req);
  if (!in_dev) return -ENODEV;
  int count = 0;
  for (struct ip_mc_membership *m = inet->mc_list; m; m = m->next) {
    if (m->request.group == req->group && m->request.ifindex == req->ifindex) return -EADDRINUSE;
    count++;
  }
  if (count >= inet_net_defaults(net)->igmp_max_memberships) return -ENOBUFS;
  auto *m = (struct ip_mc_membership *)sock_kmalloc(sk, sizeof(struct ip_mc_membership), GFP_KERNEL);
  if (!m) return -ENOBUFS;
  memset(m, 0, sizeof(*m));
  m->request = *req;
  m->filter_mode = mode;
  m->next = inet->mc_list;
  rcu_assign_pointer(inet->mc_list, m);
  ip_mc_group_join_mode(in_dev, req->group, mode, GFP_KERNEL);
  return 0;
}

} // namespace

int ip_mc_join_group(struct sock *sk, struct mc_join_request *req) {
  return ip_mc_join_group_mode(sk, req, IGMP_MODE_EXCLUDE);
}

int ip_mc_join_source_group(struct sock *sk, struct mc_join_request *req, int mode) {
  return ip_mc_join_group_mode(sk, req, mode);
}

int ip_mc_leave_group(struct sock *sk, struct mc_join_request *req) {
  ASSERT_RTNL();
  struct inet_sock *inet = inet_sk(sk);
  struct in_device *in_dev = ip_mc_lookup_device(sock_net(sk), req);
  if (!req->ifindex && !req->address && !in_dev) return -ENODEV;
  for (struct ip_mc_membership **pp = &inet->mc_list, *m; (m = *pp); pp = &m->next) {
    if (m->request.group != req->group) continue;
    if (req->ifindex) {
      if (m->request.ifindex != req->ifindex) continue;
    } else if (req->address && req->address != m->request.address) {
      continue;
    }
    ip_mc_socket_release_sources(sk, m, in_dev);
    rcu_assign_pointer(*pp, m->next);
    if (in_dev) __ip_mc_dec_group(in_dev, req->group, GFP_KERNEL);
    uncharge_membership(sk, m);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

int ip_mc_change_source(int add, int mode, struct sock *sk, const struct mc_source_request *sreq, int ifindex) {
  ASSERT_RTNL();
  struct inet_sock *inet = inet_sk(sk);
  struct net_namespace *net = sock_net(sk);
  __be32 group = sreq->group, source = sreq->source;
  if (!ipv4_is_multicast(group)) return -EINVAL;
  struct mc_join_request req = {group, sreq->interface, ifindex};
  struct in_device *in_dev = ip_mc_lookup_device(net, &req);
  if (!in_dev) return -ENODEV;
  struct ip_mc_membership *m = find_membership(inet, group, req.ifindex);
  if (!m) return -EINVAL;  // a join comes first
  struct ip_mc_source_list *psl = m->src_filter;
  if (m->filter_mode != mode) {
    if (psl) return -EINVAL;
    ip_mc_group_add_sources(in_dev, group, mode, 0, nullptr, 0);
    ip_mc_group_remove_sources(in_dev, group, m->filter_mode, 0, nullptr, 0);
    m->filter_mode = mode;
  }
  if (!add) {
    if (!psl) return -EADDRNOTAVAIL;
    u32 i = 0;
    while (i < psl->count && psl->addrs[i] != source) i++;
    if (i == psl->count) return -EADDRNOTAVAIL;
    // The last source of an INCLUDE membership leaves the group.
    if (psl->count == 1 && mode == IGMP_MODE_INCLUDE) return ip_mc_leave_group(sk, &req);
    ip_mc_group_remove_sources(in_dev, group, mode, 1, &source, 1);
    memmove(&psl->addrs[i], &psl->addrs[i + 1], 4 * (psl->count - i - 1));
    psl->count--;
    return 0;
  }
  if (psl && psl->count >= (u32)inet_net_defaults(net)->igmp_max_msf) return -ENOBUFS;
  if (!psl || psl->count == psl->capacity) {
    struct ip_mc_source_list *grown = alloc_list(sk, (psl ? psl->capacity : 0) + SOURCE_LIST_STEP);
    if (!grown) return -ENOBUFS;
    if (psl) {
      memcpy(grown->addrs, psl->addrs, 4 * psl->count);
      grown->count = psl->count;
      uncharge_list(sk, psl);
    }
    rcu_assign_pointer(m->src_filter, grown);
    psl = grown;
  }
  for (u32 i = 0; i < psl->count; i++)
    if (psl->addrs[i] == source) return -EADDRNOTAVAIL;
  psl->addrs[psl->count] = source;
  __atomic_store_n(&psl->count, psl->count + 1, __ATOMIC_RELEASE);
  ip_mc_group_add_sources(in_dev, group, mode, 1, &source, 1);
  return 0;
}

int ip_mc_set_full_filter(struct sock *sk, const struct ip_msfilter_head *filter, const __be32 *sources,
                          int ifindex) {
  ASSERT_RTNL();
  struct inet_sock *inet = inet_sk(sk);
  __be32 group = filter->group;
  int fmode = (int)filter->fmode;
  if (!ipv4_is_multicast(group) || (filter->fmode != 0 && filter->fmode != 1)) return -EINVAL;
  struct mc_join_request req = {group, filter->interface, ifindex};
  struct in_device *in_dev = ip_mc_lookup_device(sock_net(sk), &req);
  if (!in_dev) return -ENODEV;
  if (fmode == IGMP_MODE_INCLUDE && filter->numsrc == 0) return ip_mc_leave_group(sk, &req);
  struct ip_mc_membership *m = find_membership(inet, group, req.ifindex);
  if (!m) return -EINVAL;
  struct ip_mc_source_list *fresh = nullptr;
  if (filter->numsrc) {
    fresh = alloc_list(sk, filter->numsrc);
    if (!fresh) return -ENOBUFS;
    memcpy(fresh->addrs, sources, 4 * filter->numsrc);
    fresh->count = filter->numsrc;
    int err = ip_mc_group_add_sources(in_dev, group, fmode, (int)fresh->count, fresh->addrs, 0);
    if (err) {
      sock_kfree_s(sk, fresh, list_bytes(fresh->capacity));
      return err;
    }
  } else {
    ip_mc_group_add_sources(in_dev, group, fmode, 0, nullptr, 0);
  }
  struct ip_mc_source_list *old = m->src_filter;
  if (old) {
    ip_mc_group_remove_sources(in_dev, group, m->filter_mode, (int)old->count, old->addrs, 0);
    uncharge_list(sk, old);
  } else {
    ip_mc_group_remove_sources(in_dev, group, m->filter_mode, 0, nullptr, 0);
  }
  rcu_assign_pointer(m->src_filter, fresh);
  m->filter_mode = fmode;
  return 0;
}

int ip_mc_get_full_filter(struct sock *sk, const struct ip_msfilter_head *filter, void __user *ufilter,
                          int __user *ulen) {
  ASSERT_RTNL();
  if (!ipv4_is_multicast(filter->group)) return -EINVAL;
  struct mc_join_request req = {filter->group, filter->interface, 0};
  struct in_device *in_dev = ip_mc_lookup_device(sock_net(sk), &req);
  if (!in_dev) return -ENODEV;
  struct ip_mc_membership *m = find_membership(inet_sk(sk), filter->group, req.ifindex);
  if (!m) return -EADDRNOTAVAIL;
  struct ip_mc_source_list *psl = m->src_filter;
  u32 count = psl ? psl->count : 0;
  u32 copied = count < filter->numsrc ? count : filter->numsrc;
  struct ip_msfilter_head head = *filter;
  head.fmode = (u32)m->filter_mode;
  head.numsrc = count;
  int len = (int)(sizeof(head) + 4 * copied);
  if (_copy_to_user(ulen, &len, sizeof(len)) || _copy_to_user(ufilter, &head, sizeof(head)) ||
      (copied && _copy_to_user((u8 __user *)ufilter + sizeof(head), psl->addrs, 4 * copied)))
    return -EFAULT;
  return 0;
}

int ip_mc_get_group_filter(struct sock *sk, int ifindex, const u8 *gsr_group, u32 *fmode, u32 *numsrc,
                           void __user *usources) {
  ASSERT_RTNL();
  u16 family;
  __be32 group;
  memcpy(&family, gsr_group, 2);
  memcpy(&group, gsr_group + 4, 4);
  if (family != 2 || !ipv4_is_multicast(group)) return -EINVAL;
  struct ip_mc_membership *m = find_membership(inet_sk(sk), group, ifindex);
  if (!m) return -EADDRNOTAVAIL;
  struct ip_mc_source_list *psl = m->src_filter;
  u32 count = psl ? psl->count : 0;
  u32 copied = count < *numsrc ? count : *numsrc;
  *fmode = (u32)m->filter_mode;
  *numsrc = count;
  for (u32 i = 0; i < copied; i++) {
    u8 rec[128] = {};
    rec[0] = 2;  // family, little-endian u16
    memcpy(rec + 4, &psl->addrs[i], 4);
    if (_copy_to_user((u8 __user *)usources + 128 * i, rec, sizeof(rec))) return -EFAULT;
  }
  return 0;
}

int ip_mc_source_allowed(const struct sock *sk, __be32 group, __be32 source, int ifindex, int sdif) {
  if (!ipv4_is_multicast(group)) return 1;
  const struct inet_sock *inet = inet_sk(sk);
  int ret;
  rcu_read_lock();
  struct ip_mc_membership *m = rcu_dereference(inet->mc_list);
  for (; m; m = rcu_dereference(m->next))
    if (m->request.group == group && (m->request.ifindex == ifindex || (sdif && m->request.ifindex == sdif))) break;
  if (!m) {
    ret = inet->mc_all;
  } else {
    struct ip_mc_source_list *psl = rcu_dereference(m->src_filter);
    if (!psl) {
      ret = m->filter_mode == IGMP_MODE_EXCLUDE;
    } else {
      u32 n = __atomic_load_n(&psl->count, __ATOMIC_ACQUIRE);
      bool found = false;
      for (u32 i = 0; i < n && !found; i++) found = psl->addrs[i] == source;
      ret = m->filter_mode == IGMP_MODE_INCLUDE ? found : !found;
    }
  }
  rcu_read_unlock();
  return ret;
}

void ip_mc_socket_drop_all(struct sock *sk) {
  struct inet_sock *inet = inet_sk(sk);
  if (!inet->mc_list) return;
  struct net_namespace *net = sock_net(sk);
  rtnl_lock();
  while (struct ip_mc_membership *m = inet->mc_list) {
    rcu_assign_pointer(inet->mc_list, m->next);
    struct in_device *in_dev = inetdev_by_index(net, m->request.ifindex);
    ip_mc_socket_release_sources(sk, m, in_dev);
    if (in_dev) __ip_mc_dec_group(in_dev, m->request.group, GFP_KERNEL);
    uncharge_membership(sk, m);
  }
  rtnl_unlock();
}
