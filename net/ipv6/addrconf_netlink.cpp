// IPv6 address requests over routing netlink and the address ioctls: add,
// modify, delete, get and dump addresses, the address message and its
// notifications to the IPv6 address group.
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/mcast6.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/netdev_addr_dump.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

enum : int {
  // Attribute numbers are part of the message format. IFA_MAX is also the index of
  // IFA_TARGET_NETNSID, which address_dump_request relies on.
  IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_ANYCAST = 5, IFA_CACHEINFO = 6, IFA_MULTICAST = 7, IFA_FLAGS = 8,
  IFA_RT_PRIORITY = 9, IFA_TARGET_NETNSID = 10, IFA_MAX = 10,
};
constexpr unsigned int RTNLGRP_IPV6_IFADDR = 9;
constexpr int RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETMULTICAST = 58, RTM_GETANYCAST = 62;

struct address_header {
  // The flags field has 8 bits, so higher address flags travel in the 32-bit IFA_FLAGS attribute.
  u8 family, prefixlen, flags, scope;
  u32 index;
};
static_assert(sizeof(address_header) == 8, "wire format");

struct address_cacheinfo {
  // The lifetimes are in seconds, while the two stamps are in hundredths of a second as
  // addrconf_report_time makes them.
  u32 preferred, valid, cstamp, tstamp;
};
static_assert(sizeof(address_cacheinfo) == 16, "wire format");

struct address_ioctl_request {
  // The layout is copied straight from user memory, so the order and size of the fields are fixed:
  // 16 + 4 + 4 bytes.
  struct in6_addr addr;
  u32 prefixlen;
  int ifindex;
};
static_assert(sizeof(address_ioctl_request) == 24, "user ABI");

struct address_policy_table {
  struct nla_policy p[IFA_MAX + 1];
  constexpr address_policy_table() : p{} {
    // The handlers read 16 bytes behind a pointer into the message, so a shorter address attribute
    // must not reach them.
    p[IFA_ADDRESS].len = 16;
    p[IFA_LOCAL].len = 16;
    p[IFA_CACHEINFO].len = sizeof(address_cacheinfo);
    p[IFA_FLAGS].type = NLA_U32;
    p[IFA_RT_PRIORITY].type = NLA_U32;
    p[IFA_TARGET_NETNSID].type = NLA_S32;
  }
};
constexpr address_policy_table address_policy;

// Lifetimes are counted at most this many seconds.
constexpr u32 LIFETIME_CAP = 21474836;


// Turns the scope bits of an address type into the routing scope numbers of the message: 254 host,
// 253 link, 200 site, 0 universe. The bits are tested in turn and the first match decides.
u8 reported_scope(u16 scope) {
  if (scope & 0x10) return 254;
  if (scope & 0x20) return 253;
  if (scope & 0x40) return 200;
  return 0;
}

struct net_namespace *request_net(const struct skbuff *skb) { return sock_net(skb->sk); }

} // namespace

// The tick count starts 300 s before zero, and the product wraps at 32 bits
// before the 300 s come back.
static_assert(HZ == 100, "a tick is a hundredth of a second");
// Gives hundredths of a second since boot. At boot t is -30000 ticks, the product is -3000000 and
// the sum 0; five seconds later t is -29500 and the result is 500.
u32 addrconf_report_time(unsigned long t) { return ((u32)t * 100u + 3000000u) / 100u; }

// Shared by notifications, single replies and dumps. A negative netnsid leaves out the namespace
// attribute. On failure the started message is cancelled, so a dump buffer keeps just its complete
// entries.
int inet6_address_fill(struct skbuff *skb, struct inet6_address *ifa, u32 portid, u32 seq, int event,
                       unsigned int flags, int netnsid) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(address_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (address_header *)nlmsg_data(nlh);
  h->family = 10;
  h->prefixlen = (u8)ifa->prefix_len;
  // Cut to the low 8 bits; the full value follows in IFA_FLAGS.
  h->flags = (u8)ifa->flags;
  h->scope = reported_scope(ifa->scope);
  h->index = (u32)ifa->idev->dev->ifindex;
  if (netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) goto fail;
  {
    u32 preferred = IN6_INFINITY_LIFE_TIME, valid = IN6_INFINITY_LIFE_TIME;
    // The lifetimes and tstamp change together in inet6_address_modify, so they are read under the
    // address lock to get a matching set.
    spin_lock_bh(&ifa->lock);
    if (!((ifa->flags & IFA6_F_PERMANENT) && ifa->prefered_lft == IN6_INFINITY_LIFE_TIME)) {
      preferred = ifa->prefered_lft;
      valid = ifa->valid_lft;
      if (preferred != IN6_INFINITY_LIFE_TIME) {
        // Lifetimes count from tstamp, so the time passed is taken off, stopping at zero. With 100
        // preferred and 200 valid, 130 seconds later the message says 0 and 70. Infinite values
        // are not reduced.
        u32 tval = (u32)((jiffies - ifa->tstamp) / HZ);
        preferred = preferred > tval ? preferred - tval : 0;
        if (valid != IN6_INFINITY_LIFE_TIME) valid = valid > tval ? valid - tval : 0;
      }
    }
    spin_unlock_bh(&ifa->lock);
    if (!ipv6_addr_any(&ifa->peer_addr)) {
      // With a peer, IFA_LOCAL is the own address and IFA_ADDRESS the peer. Without one the own
      // address goes into IFA_ADDRESS alone. extract_address reads the pair by the same rule.
      if (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr)) goto fail;
    } else if (nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) {
      goto fail;
    }
    if (ifa->rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->rt_priority)) goto fail;
    struct address_cacheinfo ci = {preferred, valid, addrconf_report_time(ifa->cstamp),
                                   addrconf_report_time(ifa->tstamp)};
    if (nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) goto fail;
    if (nla_put_u32(skb, IFA_FLAGS, ifa->flags)) goto fail;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void inet6_address_message_notify(int event, struct inet6_address *ifa) {
  struct net_namespace *net = dev_net(ifa->idev->dev);
  // Headers 24, two addresses 40, cache info 20, priority 8 and flags 8 make 100 bytes. The
  // namespace attribute is not sent here, as netnsid is -1.
  struct skbuff *skb = nlmsg_new(100, GFP_ATOMIC);
  if (!skb) {
    // Listeners cannot be sent the change, so an error is set on the group's sockets to let them
    // know that they missed one.
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, -ENOBUFS);
    return;
  }
  int err = inet6_address_fill(skb, ifa, 0, 0, event, 0, -1);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
    return;
  }
  rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
}

// ---- add, modify, delete ------------------------------------------------------------------------------

namespace {

// Lifetimes and the flags and prefix-route expiry that follow from them.
int apply_lifetimes(struct inet6_address_config *cfg, unsigned long *expires, u32 *rt_flags) {
  *expires = 0;
  *rt_flags = 0;
  // An infinite valid lifetime makes the address permanent and its prefix route unexpiring.
  // Otherwise the route gets the same lifetime, in ticks from now.
  if (cfg->valid_lft == IN6_INFINITY_LIFE_TIME) {
    cfg->ifa_flags |= IFA6_F_PERMANENT;
  } else {
    // At 100 ticks a second the cap gives 2147483600 ticks, which still fits a signed 32-bit
    // number; one second more would not.
    if (cfg->valid_lft > LIFETIME_CAP) cfg->valid_lft = LIFETIME_CAP;
    *expires = (unsigned long)cfg->valid_lft * HZ;
    *rt_flags = RTF6_EXPIRES;
  }
  // A preferred lifetime of zero means deprecated from the start. Finite values get the same cap
  // as valid_lft, so preferred stays at or below valid.
  if (cfg->preferred_lft == 0) cfg->ifa_flags |= IFA6_F_DEPRECATED;
  else if (cfg->preferred_lft != IN6_INFINITY_LIFE_TIME && cfg->preferred_lft > LIFETIME_CAP)
    cfg->preferred_lft = LIFETIME_CAP;
  return 0;
}

// Joins or leaves the group of an auto-join address on the namespace's auto-join socket.
int ipv6_multicast_autojoin(struct net_namespace *net, bool join, const struct in6_addr *addr, int ifindex) {
  // RTNL is taken before the socket lock, and code that needs both has to keep this order.
  ASSERT_RTNL();
  struct sock *sk = ipv6_net(net)->mld_autojoin_sk;
  if (!sk) return -ENODEV;
  lock_sock(sk);
  int err = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
  release_sock(sk);
  return err;
}

} // namespace

int inet6_address_add(struct net_namespace *net, int ifindex, struct inet6_address_config *cfg,
                      struct netlink_extended_ack *extack) {
  ASSERT_RTNL();
  // The infinite lifetime is the largest u32, so one comparison also refuses an infinite preferred
  // lifetime with a finite valid one.
  if (cfg->plen > 128 || cfg->valid_lft == 0 || cfg->preferred_lft > cfg->valid_lft) return -EINVAL;
  // Temporary addresses fill the last 64 bits themselves, so the address they come from needs a
  // /64 prefix.
  if ((cfg->ifa_flags & IFA6_F_MANAGETEMPADDR) && cfg->plen != 64) return -EINVAL;
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -ENODEV;
  struct inet6_device *idev = inet6_device_prepare(dev);
  if (IS_ERR(idev)) return (int)PTR_ERR(idev);
  // The group is joined before the address exists, so a failed join leaves nothing to undo. If the
  // address cannot be created afterwards, the join is taken back below.
  if (cfg->ifa_flags & IFA6_F_MCAUTOJOIN) {
    int err = ipv6_multicast_autojoin(net, true, cfg->pfx, ifindex);
    if (err) return err;
  }
  // Keeps just the scope bits of the address type and replaces whatever scope the caller set.
  cfg->scope = (u16)(ipv6_addr_type(cfg->pfx) & 0x00f0);
  unsigned long expires;
  u32 rt_flags;
  // Has to come before the address is created, since it adds the permanent and deprecated flags to
  // cfg and caps the lifetimes stored from it.
  apply_lifetimes(cfg, &expires, &rt_flags);
  struct inet6_address *ifp = inet6_address_create(idev, cfg, true, extack);
  if (IS_ERR(ifp)) {
    if (cfg->ifa_flags & IFA6_F_MCAUTOJOIN) ipv6_multicast_autojoin(net, false, cfg->pfx, ifindex);
    return (int)PTR_ERR(ifp);
  }
  if (!(cfg->ifa_flags & IFA6_F_NOPREFIXROUTE))
    addrconf_prefix_route_add(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, dev, expires, rt_flags,
                              GFP_KERNEL);
  if (!(ifp->flags & (IFA6_F_OPTIMISTIC | IFA6_F_NODAD))) inet6_address_notify(0, ifp);
  addrconf_dad_start(ifp);
  if (cfg->ifa_flags & IFA6_F_MANAGETEMPADDR)
    ipv6_temp_addresses_update(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
  // Drops the reference that came with the new address, so ifp is not used after this.
  inet6_address_put(ifp);
  // The next check comes when this address's lifetimes run out, not later.
  addrconf_lifetime_check();
  return 0;
}

// Works on an existing address: the old state is read, flags and lifetimes are replaced under the
// address lock, then routes and temporary addresses are brought in line. The caller holds RTNL and
// a reference to ifp.
int inet6_address_modify(struct inet6_address *ifp, struct inet6_address_config *cfg) {
  ASSERT_RTNL();
  if (cfg->valid_lft == 0 || cfg->preferred_lft > cfg->valid_lft) return -EINVAL;
  if ((cfg->ifa_flags & IFA6_F_MANAGETEMPADDR) && ((ifp->flags & IFA6_F_TEMPORARY) || ifp->prefix_len != 64))
    return -EINVAL;
  // The optimistic flag has a meaning just while duplicate detection is still running, so it is
  // dropped for an address that has finished or failed it.
  if (!(ifp->flags & IFA6_F_TENTATIVE) || (ifp->flags & IFA6_F_DADFAILED)) cfg->ifa_flags &= ~IFA6_F_OPTIMISTIC;
  unsigned long expires;
  u32 rt_flags;
  apply_lifetimes(cfg, &expires, &rt_flags);
  struct net_device *dev = ifp->idev->dev;
  bool new_peer = false;
  if (cfg->peer_pfx && !ipv6_addr_equal(&ifp->peer_addr, cfg->peer_pfx)) {
    // The cleanup gets the old peer through ifp, so it has to run before peer_addr is overwritten
    // below.
    if (!ipv6_addr_any(&ifp->peer_addr)) addrconf_prefix_route_cleanup(ifp, 0, true, true);
    new_peer = true;
  }
  spin_lock_bh(&ifp->lock);
  // Both old states are taken before the flags change, because the later steps depend on the
  // difference between old and new.
  bool was_managing = ifp->flags & IFA6_F_MANAGETEMPADDR;
  bool had_prefix_route = (ifp->flags & IFA6_F_PERMANENT) && !(ifp->flags & IFA6_F_NOPREFIXROUTE);
  // Clears the flags that a request decides, then sets the ones in cfg. Others, such as tentative
  // and temporary, survive. Permanent and deprecated come back through apply_lifetimes when they
  // still hold.
  ifp->flags &= ~(IFA6_F_DEPRECATED | IFA6_F_PERMANENT | IFA6_F_NODAD | IFA6_F_HOMEADDRESS | IFA6_F_MANAGETEMPADDR |
                  IFA6_F_NOPREFIXROUTE);
  ifp->flags |= cfg->ifa_flags;
  ifp->tstamp = jiffies;
  ifp->valid_lft = cfg->valid_lft;
  ifp->prefered_lft = cfg->preferred_lft;
  // Zero means that the request gave no priority, so the old one stays.
  if (cfg->rt_priority) ifp->rt_priority = cfg->rt_priority;
  if (new_peer) ifp->peer_addr = *cfg->peer_pfx;
  // Copied while the lock is held, so the steps after the unlock do not read flags that may be
  // changing.
  bool tentative = ifp->flags & IFA6_F_TENTATIVE;
  bool managing = ifp->flags & IFA6_F_MANAGETEMPADDR;
  spin_unlock_bh(&ifp->lock);
  if (!tentative) inet6_address_notify(0, ifp);
  if (!(cfg->ifa_flags & IFA6_F_NOPREFIXROUTE)) {
    // An existing route is updated in place. A new one is added when there was none to keep or the
    // update returns non-zero.
    if (!had_prefix_route || addrconf_prefix_route_update(ifp, expires, rt_flags, false))
      addrconf_prefix_route_add(&ifp->addr, (int)ifp->prefix_len, ifp->rt_priority, dev, expires, rt_flags,
                                GFP_KERNEL);
    // The peer's prefix has a route of its own and gets the same treatment; the last argument of
    // the update selects it.
    if (!ipv6_addr_any(&ifp->peer_addr) &&
        (!had_prefix_route || addrconf_prefix_route_update(ifp, expires, rt_flags, true)))
      addrconf_prefix_route_add(&ifp->peer_addr, (int)ifp->prefix_len, ifp->rt_priority, dev, expires, rt_flags,
                                GFP_KERNEL);
  } else if (had_prefix_route) {
    // The route stays for another permanent address of the prefix, expires with
    // the last of its other addresses, or goes.
    unsigned long expires_at = 0;
    spin_lock_bh(&ifp->idev->lock);
    // The fate depends on the device's other addresses, so the decision is made under the device's
    // lock. The routes are changed after the unlock.
    addrconf_prefix_fate fate = addrconf_prefix_route_fate(ifp, &expires_at);
    spin_unlock_bh(&ifp->idev->lock);
    if (fate != addrconf_prefix_fate::keep)
      addrconf_prefix_route_cleanup(ifp, expires_at, fate == addrconf_prefix_fate::remove, false);
  }
  // The temporary addresses follow the new lifetimes, and expire when no longer managed.
  if (was_managing || managing) {
    u32 valid = managing ? cfg->valid_lft : 0, preferred = managing ? cfg->preferred_lft : 0;
    // When management is switched off both lifetimes are passed as 0. Creating a temporary address
    // is asked for just when management was off before, so repeated changes do not pile up new
    // ones.
    ipv6_temp_addresses_update(ifp->idev, ifp, valid, preferred, !was_managing, jiffies);
  }
  addrconf_lifetime_check();
  return 0;
}

int inet6_address_del(struct net_namespace *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx,
                      unsigned int plen) {
  ASSERT_RTNL();
  if (plen > 128) return -EINVAL;
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -ENODEV;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENXIO;
  struct inet6_address *ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) {
    // The prefix length has to match as well: an address held with length 64 is not found by a
    // request that says 128, which ends in -EADDRNOTAVAIL.
    if (ifp->prefix_len != plen || !ipv6_addr_equal(pfx, &ifp->addr)) continue;
    inet6_address_hold(ifp);
    // Its temporary addresses expire with it.
    if (!(ifp->flags & IFA6_F_TEMPORARY) && (ifa_flags & IFA6_F_MANAGETEMPADDR))
      ipv6_temp_addresses_update(idev, ifp, 0, 0, false, jiffies);
    // The function returns from inside the loop, since a deleted entry can no longer lead to the
    // next one.
    inet6_address_delete(ifp);
    addrconf_lifetime_check();
    // The result of leaving the group is not passed on, because the address itself is gone by
    // then.
    if (ipv6_addr_is_multicast(pfx)) ipv6_multicast_autojoin(net, false, pfx, ifindex);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

// ---- requests --------------------------------------------------------------------------------------------

namespace {

// The address of a request and its peer (when both attributes differ).
const struct in6_addr *extract_address(struct nlattr *addr, struct nlattr *local, const struct in6_addr **peer) {
  const struct in6_addr *pfx = nullptr;
  *peer = nullptr;
  // The result and *peer point into the request message, so they last no longer than it does.
  if (addr) pfx = (const struct in6_addr *)nla_data(addr);
  if (local) {
    // With A in IFA_LOCAL and B in IFA_ADDRESS the address is A and the peer B. If both hold A
    // there is no peer, and a request with just one attribute uses that one.
    if (pfx && memcmp(nla_data(local), pfx, 16)) *peer = pfx;
    pfx = (const struct in6_addr *)nla_data(local);
  }
  return pfx;
}

int inet6_address_request_new(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = request_net(skb);
  struct nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
  if (err < 0) return err;
  const auto *h = (const address_header *)nlmsg_data(nlh);
  struct inet6_address_config cfg = {};
  cfg.pfx = extract_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &cfg.peer_pfx);
  if (!cfg.pfx) return -EINVAL;
  // Without cache info the address lives forever; with it both values are replaced.
  cfg.valid_lft = cfg.preferred_lft = IN6_INFINITY_LIFE_TIME;
  if (tb[IFA_CACHEINFO]) {
    const auto *ci = (const address_cacheinfo *)nla_data(tb[IFA_CACHEINFO]);
    cfg.preferred_lft = ci->preferred;
    cfg.valid_lft = ci->valid;
  }
  if (tb[IFA_RT_PRIORITY]) cfg.rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
  cfg.plen = h->prefixlen;
  struct net_device *dev = __dev_get_by_index(net, (int)h->index);
  if (!dev) return -ENODEV;
  // IFA_FLAGS is preferred because the header field has room for the low 8 bits alone.
  u32 flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : h->flags;
  // Optimistic detection is not used here, so the flag never survives.
  cfg.ifa_flags = flags & (IFA6_F_NODAD | IFA6_F_HOMEADDRESS | IFA6_F_MANAGETEMPADDR | IFA6_F_NOPREFIXROUTE |
                           IFA6_F_MCAUTOJOIN);
  struct inet6_device *idev = inet6_device_find_or_create(dev);
  if (IS_ERR(idev)) return (int)PTR_ERR(idev);
  struct inet6_address *ifa = ipv6_address_get(net, cfg.pfx, dev, 1);
  // An address that is not there yet is added whichever creation flags the request carries.
  if (!ifa) return inet6_address_add(net, (int)h->index, &cfg, extack);
  // Changing an existing address takes the replace flag without the exclusive flag. Any other
  // combination gets -EEXIST and leaves the address alone.
  if ((nlh->flags & NLM_F_EXCL) || !(nlh->flags & NLM_F_REPLACE)) err = -EEXIST;
  else err = inet6_address_modify(ifa, &cfg);
  inet6_address_put(ifa);
  return err;
}

int inet6_address_request_del(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = request_net(skb);
  struct nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
  if (err < 0) return err;
  const auto *h = (const address_header *)nlmsg_data(nlh);
  const struct in6_addr *peer;
  const struct in6_addr *pfx = extract_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
  if (!pfx) return -EINVAL;
  u32 flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : h->flags;
  // Of the request's flags just the managing one matters: it says whether the temporary addresses
  // are to expire too.
  return inet6_address_del(net, (int)h->index, flags & IFA6_F_MANAGETEMPADDR, pfx, h->prefixlen);
}

int inet6_address_request_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = request_net(in_skb), *tgt = net;
  struct nlattr *tb[IFA_MAX + 1];
  int err;
  int netnsid = -1;
  // A strict socket gets an error for header fields and attributes that would have no effect;
  // other sockets have them ignored.
  if (netlink_strict_get_check(in_skb)) {
    if (nlh->len < nlmsg_msg_size(sizeof(address_header))) {
      nl_set_err_msg(extack, "ipv6: Invalid header for get address request");
      return -EINVAL;
    }
    const auto *h = (const address_header *)nlmsg_data(nlh);
    if (h->prefixlen || h->flags || h->scope) {
      nl_set_err_msg(extack, "ipv6: Invalid values in header for get address request");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
    if (err) return err;
    for (int i = 0; i <= IFA_MAX; i++) {
      if (!tb[i] || i == IFA_ADDRESS || i == IFA_LOCAL || i == IFA_TARGET_NETNSID) continue;
      nl_set_err_msg(extack, "ipv6: Unsupported attribute in get address request");
      return -EINVAL;
    }
  } else {
    err = nlmsg_parse_deprecated(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
    if (err < 0) return err;
  }
  if (tb[IFA_TARGET_NETNSID]) {
    netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
    // The namespace comes with a reference, given back by put_net at the end. From here on the
    // function must not return early.
    tgt = rtnl_get_net_ns_capable(netlink_cb_of(in_skb)->sk, netnsid);
    if (IS_ERR(tgt)) return (int)PTR_ERR(tgt);
  }
  const struct in6_addr *peer;
  const struct in6_addr *addr = extract_address(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
  const auto *h = (const address_header *)nlmsg_data(nlh);
  // Stays the result when the request names no address.
  err = -EINVAL;
  if (addr) {
    // This handler is registered to run without RTNL, so the device is held by a reference until
    // dev_put below.
    struct net_device *dev = h->index ? dev_get_by_index(tgt, (int)h->index) : nullptr;
    // An index names the one device looked at: a missing one has no address.
    struct inet6_address *ifa = h->index && !dev ? nullptr : ipv6_address_get(tgt, addr, dev, 1);
    err = -EADDRNOTAVAIL;
    if (ifa) {
      struct skbuff *skb = nlmsg_new(100, GFP_KERNEL);
      err = -ENOBUFS;
      if (skb) {
        // Answers in the asker's terms: its port, its sequence number and the namespace id it
        // used.
        err = inet6_address_fill(skb, ifa, netlink_cb_of(in_skb)->port, nlh->seq, RTM_NEWADDR, 0, netnsid);
        if (err < 0) {
          WARN_ON(err == -EMSGSIZE);
          kfree_skb(skb);
        } else {
          err = rtnl_unicast(skb, tgt, netlink_cb_of(in_skb)->port);
        }
      }
      inet6_address_put(ifa);
    }
    if (dev) dev_put(dev);
  }
  if (netnsid >= 0) put_net(tgt);
  return err;
}

// The addresses of one device from position start on; *pos is where it stopped.
int dump_device(struct skbuff *skb, struct netlink_dump_cb *cb, struct inet6_device *idev, long start, long *pos,
                unsigned int flags, int netnsid) {
  long i = 0;
  int err = 0;
  // inet6_address_fill takes the address lock inside this one, so no code may take the two in the
  // opposite order.
  spin_lock_bh(&idev->lock);
  struct inet6_address *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (i >= start) {
      // The new message starts at the present end of the buffer, which is how its header is found
      // again after the fill.
      unsigned int at = skb->len;
      err = inet6_address_fill(skb, ifa, netlink_cb_of(cb->skb)->port, cb->nlh->seq, RTM_NEWADDR, flags, netnsid);
      // Leaves before i is counted up, so *pos names the entry that did not fit. If entries 2 and
      // 3 fit and 4 does not, the next call starts at 4.
      if (err < 0) break;
      nl_dump_check_consistent(cb, (struct nlmsg_header *)(skb->data + at));
    }
    i++;
  }
  spin_unlock_bh(&idev->lock);
  *pos = i;
  return err;
}

// The checks of a dump request of any kind: 0, or a negative error with its
// text. *tgt the namespace dumped (a reference taken when *netnsid >= 0),
// *ifindex the one device asked for (0: all), *flags the entries' flags.
int address_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_namespace **tgt, int *netnsid,
                         int *ifindex, unsigned int *flags) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct netlink_extended_ack *extack = cb->extack;
  *tgt = request_net(skb);
  *netnsid = -1;
  *ifindex = 0;
  *flags = NLM_F_MULTI;
  // Without strict checking the header is not looked at, so the dump covers the devices of the
  // socket's own namespace.
  if (!cb->strict_check) return 0;
  if (nlh->len < nlmsg_msg_size(sizeof(address_header))) {
    nl_set_err_msg(extack, "ipv6: Invalid header for address dump request");
    return -EINVAL;
  }
  const auto *h = (const address_header *)nlmsg_data(nlh);
  if (h->prefixlen || h->flags || h->scope) {
    nl_set_err_msg(extack, "ipv6: Invalid values in header for address dump request");
    return -EINVAL;
  }
  struct nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(address_header), tb, IFA_MAX, address_policy.p, extack);
  if (err < 0) return err;
  // IFA_TARGET_NETNSID is the highest index, so an unsupported attribute is refused before a
  // namespace reference is taken. A new attribute above it would need that reference dropped on
  // its error path.
  for (int i = 0; i <= IFA_MAX; i++) {
    if (!tb[i]) continue;
    if (i != IFA_TARGET_NETNSID) {
      nl_set_err_msg(extack, "ipv6: Unsupported attribute in dump request");
      return -EINVAL;
    }
    struct net_namespace *net = rtnl_get_net_ns_capable(netlink_cb_of(cb->skb)->sk, nla_get_s32(tb[i]));
    if (IS_ERR(net)) {
      nl_set_err_msg(extack, "ipv6: Invalid target network namespace id");
      return (int)PTR_ERR(net);
    }
    *netnsid = nla_get_s32(tb[i]);
    *tgt = net;
  }
  *ifindex = (int)h->index;
  if (*ifindex) {
    *flags |= NLM_F_DUMP_FILTERED;
    // Tells the asker that the answer covers one device and not the whole namespace.
    cb->answer_flags = NLM_F_DUMP_FILTERED;
  }
  return 0;
}

// args: 0 hash bucket, 1 device position, 2 address position.
int inet6_address_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *tgt;
  int netnsid, ifindex;
  unsigned int flags;
  int err = address_dump_request(skb, cb, &tgt, &netnsid, &ifindex, &flags);
  // No namespace reference is held on this path, so there is none to give back.
  if (err) return err;
  if (ifindex) {
    struct net_device *dev = __dev_get_by_index(tgt, ifindex);
    struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (!dev) {
      err = -ENODEV;
    } else if (!cb->args[0] && idev) {
      long pos;
      err = dump_device(skb, cb, idev, cb->args[2], &pos, flags, netnsid);
      cb->args[2] = pos;
      if (!err) cb->args[0] = 1;
      // A full buffer is not a failure: what fits is sent and the next call goes on from args[2].
      // The error gets through just when not even one entry fitted.
      err = skb->len ? (int)skb->len : err;
    }
  } else {
    // The first function gives a number that changes with the address generation or the device
    // list, from which a reader can be told that a dump was disturbed. The second dumps one device
    // and skips those without IPv6.
    err = netdev_addr_dump_walk(
        skb, cb, tgt, [&] { return (u32)atomic_read(&ipv6_net(tgt)->dev_addr_genid) ^ tgt->dev_base_seq; },
        [&](struct net_device *dev, long skip, long *pos) {
          struct inet6_device *idev = __in6_dev_get(dev);
          return idev ? dump_device(skb, cb, idev, skip, pos, flags, netnsid) : 0;
        });
  }
  // The request is checked anew on each call of the dump, so a reference is taken and dropped each
  // time.
  if (netnsid >= 0) put_net(tgt);
  return err;
}

// One multicast (type 58) or anycast (type 62) entry of a device.
int group_fill(struct skbuff *skb, struct netlink_dump_cb *cb, int ifindex, const struct in6_addr *a,
               unsigned long cstamp, unsigned long tstamp, bool anycast, unsigned int flags, int netnsid) {
  // The entries carry the type of the request that dumps them.
  int type = anycast ? RTM_GETANYCAST : RTM_GETMULTICAST;
  struct nlmsg_header *nlh =
      nlmsg_put(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, type, sizeof(address_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (address_header *)nlmsg_data(nlh);
  h->family = 10;
  h->prefixlen = 128;
  h->flags = (u8)IFA6_F_PERMANENT;
  h->scope = (ipv6_addr_type(a) & 0x40) ? 200 : 0;  // site scope, else universe
  h->index = (u32)ifindex;
  // Groups and anycast entries do not age, so both lifetimes are infinite and just the stamps
  // vary.
  struct address_cacheinfo ci = {IN6_INFINITY_LIFE_TIME, IN6_INFINITY_LIFE_TIME, addrconf_report_time(cstamp),
                                 addrconf_report_time(tstamp)};
  // The three attributes fit together or the message is cancelled, so the buffer never ends in
  // half an entry.
  if ((netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, netnsid)) ||
      nla_put(skb, anycast ? IFA_ANYCAST : IFA_MULTICAST, 16, a) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  nl_dump_check_consistent(cb, nlh);
  return 0;
}

// The groups (request 58) or anycast addresses (request 62) of one device from position start on.
int group_dump_device(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_device *dev, long start, long *pos,
                      unsigned int flags, int netnsid) {
  struct inet6_device *idev = __in6_dev_get(dev);
  *pos = 0;
  if (!idev) return 0;
  // One function serves both requests, and the request's type picks the list.
  bool anycast = cb->nlh->type == RTM_GETANYCAST;
  long i = 0;
  int err = 0;
  spin_lock_bh(&idev->lock);
  if (anycast) {
    // The step expression also runs after a failed entry, so i is one too far when the loop ends
    // on an error. If entry 4 fails, i is 5 and the position saved below is 4.
    for (auto *ac = (struct ipv6_anycast_entry *)idev->anycast_list; ac && !err; ac = ac->next, i++)
      if (i >= start) {
        // The device of its forwarding entry; 1 for a record that has none.
        int ifindex = ac->f6i && ac->f6i->nh[0].dev ? ac->f6i->nh[0].dev->ifindex : 1;
        err = group_fill(skb, cb, ifindex, &ac->addr, ac->cstamp, ac->tstamp, true, flags, netnsid);
      }
  } else {
    for (struct mld_group *mc = idev->mc.list; mc && !err; mc = mc->next, i++)
      if (i >= start) err = group_fill(skb, cb, dev->ifindex, &mc->addr, mc->cstamp, mc->tstamp, false, flags, netnsid);
  }
  spin_unlock_bh(&idev->lock);
  *pos = err ? i - 1 : i;
  return err;
}

// args as for the address dump.
int inet6_group_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *tgt;
  int netnsid, ifindex;
  unsigned int flags;
  int err = address_dump_request(skb, cb, &tgt, &netnsid, &ifindex, &flags);
  if (err) return err;
  // Works like the one-device branch of inet6_address_dump: args[0] marks the end and args[2]
  // holds the position. A device without IPv6 counts as finished at once.
  if (ifindex) {
    struct net_device *dev = __dev_get_by_index(tgt, ifindex);
    if (!dev) {
      err = -ENODEV;
    } else if (!cb->args[0]) {
      long pos;
      err = group_dump_device(skb, cb, dev, cb->args[2], &pos, flags, netnsid);
      cb->args[2] = pos;
      if (!err) cb->args[0] = 1;
      err = skb->len ? (int)skb->len : err;
    }
  } else {
    err = netdev_addr_dump_walk(
        skb, cb, tgt, [&] { return (u32)atomic_read(&ipv6_net(tgt)->dev_addr_genid) ^ tgt->dev_base_seq; },
        [&](struct net_device *dev, long skip, long *pos) {
          return group_dump_device(skb, cb, dev, skip, pos, flags, netnsid);
        });
  }
  if (netnsid >= 0) put_net(tgt);
  return err;
}

} // namespace

// ---- ioctls ----------------------------------------------------------------------------------------------

int addrconf_ioctl_add(struct net_namespace *net, const void __user *arg) {
  // The right is asked for in the user namespace that owns the network namespace, so an
  // administrator of a container can manage its own addresses.
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct address_ioctl_request req;
  if (_copy_from_user(&req, arg, sizeof(req))) return -EFAULT;
  struct inet6_address_config cfg = {};
  // cfg points at the copy on this stack, which lasts until inet6_address_add has returned.
  cfg.pfx = &req.addr;
  cfg.plen = req.prefixlen;
  // The request has no lifetimes, so the address is permanent.
  cfg.ifa_flags = IFA6_F_PERMANENT;
  cfg.preferred_lft = cfg.valid_lft = IN6_INFINITY_LIFE_TIME;
  rtnl_lock();
  int err = inet6_address_add(net, req.ifindex, &cfg, nullptr);
  rtnl_unlock();
  return err;
}

int addrconf_ioctl_del(struct net_namespace *net, const void __user *arg) {
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct address_ioctl_request req;
  if (_copy_from_user(&req, arg, sizeof(req))) return -EFAULT;
  rtnl_lock();
  // Passing no flags means that temporary addresses made from this one are not expired along with
  // it.
  int err = inet6_address_del(net, req.ifindex, 0, &req.addr, req.prefixlen);
  rtnl_unlock();
  return err;
}

int addrconf_ioctl_set_tunnel_destination(struct net_namespace *net, const void __user *arg) {
  struct address_ioctl_request req;
  if (_copy_from_user(&req, arg, sizeof(req))) return -EFAULT;
  rtnl_lock();
  // The lookup takes no reference, so dev may be used just until rtnl_unlock.
  struct net_device *dev = __dev_get_by_index(net, req.ifindex);
  int err = -ENODEV;
  // A missing device and one of another type both leave err at -ENODEV.
  if (dev && dev->type == 776) {
    // No device kind built here has a tunnel-control operation to take the
    // destination's ipv4_tunnel_params with SIOCADDTUNNEL (this system
    // builds no IPv6-in-IPv4 tunnel), so an IPv4-compatible address gets
    // -EOPNOTSUPP and any other -EADDRNOTAVAIL.
    err = (ipv6_addr_type(&req.addr) & IPV6_ADDR_COMPATV4) ? -EOPNOTSUPP : -EADDRNOTAVAIL;
  }
  rtnl_unlock();
  return err;
}

// ---- netconf -----------------------------------------------------------------------------------------

namespace {

// NETCONFA_MAX has to stay the highest number, as it sizes the policy and the attribute tables.
constexpr int NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_MC_FORWARDING = 4, NETCONFA_PROXY_NEIGH = 5,
              NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_MAX = 6;
constexpr unsigned int RTNLGRP_IPV6_NETCONF = 25;

struct netconf_header {
  u8 family;
  u8 pad[3];
};
static_assert(sizeof(netconf_header) == 4, "wire format");

// With type -1 the message carries the four settings, otherwise just the one that type names. The
// interface index is always put first.
int netconf_fill(struct skbuff *skb, int ifindex, const struct ipv6_device_config *cnf, u32 portid, u32 seq,
                 int event, unsigned int flags, int type) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconf_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (netconf_header *)nlmsg_data(nlh);
  *h = {};
  h->family = 10;
  bool all = type == -1;
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex)) goto fail;
  // Without settings the message is complete with the index alone, and that counts as success.
  if (!cnf) goto out;
  if ((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, cnf->forwarding)) goto fail;
  if ((all || type == NETCONFA_MC_FORWARDING) && nla_put_s32(skb, NETCONFA_MC_FORWARDING, cnf->mc_forwarding))
    goto fail;
  if ((all || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, cnf->proxy_ndp)) goto fail;
  if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
      nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, cnf->ignore_routes_with_linkdown))
    goto fail;
out:
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Index -1 stands for the "all" settings and -2 for the defaults. The pointer leads into live
// state, so the caller holds the RCU read lock while using it, and null means no such device or no
// IPv6 on it.
const struct ipv6_device_config *netconf_of(struct net_namespace *net, int ifindex) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (ifindex == -1) return s->devconf_all;
  if (ifindex == -2) return s->devconf_dflt;
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
  return idev ? &idev->cnf : nullptr;
}

int inet6_netconf_request_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = request_net(in_skb);
  // The header is the family byte; attributes start after its padding.
  if (nlh->len < nlmsg_msg_size(1)) {
    nl_set_err_msg(extack, "ipv6: Invalid header for netconf get request");
    return -EINVAL;
  }
  static const struct nla_policy policy[NETCONFA_MAX + 1] = {{}, {NLA_S32, 0, 0, {}}, {}, {}, {}, {}, {}};
  struct nlattr *tb[NETCONFA_MAX + 1];
  int err;
  if (netlink_strict_get_check(in_skb)) {
    err = nlmsg_parse_deprecated_strict(nlh, 1, tb, NETCONFA_MAX, policy, extack);
    if (err) return err;
    for (int i = 0; i <= NETCONFA_MAX; i++)
      if (tb[i] && i != NETCONFA_IFINDEX) {
        nl_set_err_msg(extack, "ipv6: Unsupported attribute in netconf get request");
        return -EINVAL;
      }
  } else {
    err = nlmsg_parse_deprecated(nlh, 1, tb, NETCONFA_MAX, policy, extack);
    if (err < 0) return err;
  }
  if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  rcu_read_lock();
  const struct ipv6_device_config *cnf = netconf_of(net, ifindex);
  // The settings are copied inside the RCU section because the GFP_KERNEL allocation below may
  // sleep, which is not allowed there. Afterwards cnf is compared with null but no longer
  // followed.
  struct ipv6_device_config copy = {};
  if (cnf) copy = *cnf;
  rcu_read_unlock();
  if (!cnf) return -EINVAL;
  // Message header 16, family header 4 and five attributes of 8 bytes make 60, so 64 is enough.
  struct skbuff *skb = nlmsg_new(64, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  err = netconf_fill(skb, ifindex, &copy, netlink_cb_of(in_skb)->port, nlh->seq, 80, 0, -1);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, net, netlink_cb_of(in_skb)->port);
}

// args: 0 hash bucket, 1 position (devices, then "all" and "default" after the last bucket).
int inet6_netconf_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = request_net(skb);
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(1)) {
      nl_set_err_msg(cb->extack, "ipv6: Invalid header for netconf dump request");
      return -EINVAL;
    }
    // The first check needs just the family byte; this one refuses anything beyond the padded
    // 4-byte header, as the dump takes no filter.
    if (nlmsg_attrlen(nlh, sizeof(netconf_header))) {
      nl_set_err_msg(cb->extack, "ipv6: Invalid data after header in netconf dump request");
      return -EINVAL;
    }
  }
  u32 port = netlink_cb_of(cb->skb)->port;
  long h = cb->args[0], s_idx = cb->args[1];
  for (; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    long idx = 0;
    // The number is refreshed for each bucket, so a change between two calls or buckets shows up
    // in the entries marked below.
    cb->seq = (u32)atomic_read(&ipv6_net(net)->dev_addr_genid) ^ net->dev_base_seq;
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      if (idx++ < s_idx) continue;
      struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      unsigned int at = skb->len;
      if (netconf_fill(skb, dev->ifindex, &idev->cnf, port, nlh->seq, 80, NLM_F_MULTI, -1) < 0) {
        cb->args[0] = h;
        // Saves the place of the device that did not fit, since idx has already been counted past
        // it.
        cb->args[1] = idx - 1;
        return (int)skb->len;
      }
      nl_dump_check_consistent(cb, (struct nlmsg_header *)(skb->data + at));
    }
  }
  struct ipv6_netns_state *s = ipv6_net(net);
  // "all" and "default" are marked like the devices when the lists changed since the dump began.
  cb->seq = (u32)atomic_read(&s->dev_addr_genid) ^ net->dev_base_seq;
  // Two steps follow the real buckets. With 256 buckets, h is 256 for "all", 257 for the defaults
  // and 258 when finished, so a later call enters neither loop and returns an empty buffer.
  for (; h <= (long)NETDEV_HASH_ENTRIES + 1; h++) {
    bool all = h == (long)NETDEV_HASH_ENTRIES;
    unsigned int at = skb->len;
    if (netconf_fill(skb, all ? -1 : -2, all ? s->devconf_all : s->devconf_dflt, port, nlh->seq, 80, NLM_F_MULTI,
                     -1) < 0)
      goto out;
    nl_dump_check_consistent(cb, (struct nlmsg_header *)(skb->data + at));
  }
out:
  // If "all" or the defaults did not fit, h still names that step and the next call repeats it.
  cb->args[0] = h;
  cb->args[1] = 0;
  return (int)skb->len;
}

} // namespace

// A null cnf is allowed and sends just the index. The allocation may sleep, so this must not be
// called under a spinlock.
void inet6_netconf_notify(struct net_namespace *net, int event, int type, int ifindex,
                          const struct ipv6_device_config *cnf) {
  struct skbuff *skb = nlmsg_new(64, GFP_KERNEL);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, -ENOBUFS);
    return;
  }
  int err = netconf_fill(skb, ifindex, cnf, 0, 0, event, 0, type);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
    return;
  }
  rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
}

namespace {

constexpr unsigned int RTNLGRP_IPV6_PREFIX = 18;
constexpr int PREFIX_ADDRESS = 1, PREFIX_CACHEINFO = 2;
constexpr u8 PREFIX_F_ONLINK = 0x01, PREFIX_F_AUTOCONF = 0x02;

struct prefix_header {
  // The pad fields keep ifindex on a 4-byte boundary and the total at 12 bytes.
  u8 family, pad1;
  u16 pad2;
  s32 ifindex;
  u8 type, prefix_len, flags, pad3;
};
static_assert(sizeof(prefix_header) == 12, "wire format");

struct prefix_cacheinfo {
  u32 preferred, valid;
};
static_assert(sizeof(prefix_cacheinfo) == 8, "wire format");

// 12 for the header, 20 for the prefix and 12 for the two lifetimes: 44 bytes. An attribute added
// to inet6_prefix_fill has to be added here as well.
constexpr int prefix_message_size() {
  return (int)nlmsg_align(sizeof(struct prefix_header)) + nla_total_size(16) +
         nla_total_size(sizeof(struct prefix_cacheinfo));
}

} // namespace

int inet6_prefix_fill(struct skbuff *skb, struct inet6_device *idev, const struct prefix_info *pinfo, u32 port,
                      u32 seq, int event, unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, event, sizeof(struct prefix_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *pmsg = (struct prefix_header *)nlmsg_data(nlh);
  *pmsg = {};
  pmsg->family = 10;
  pmsg->ifindex = idev->dev->ifindex;
  pmsg->prefix_len = pinfo->prefix_len;
  pmsg->type = pinfo->type;
  // The flag bits are translated one by one, and others in the option are not passed on.
  if (pinfo->flags & PREFIX_INFO_ONLINK) pmsg->flags |= PREFIX_F_ONLINK;
  if (pinfo->flags & PREFIX_INFO_AUTOCONF) pmsg->flags |= PREFIX_F_AUTOCONF;
  // The option holds its lifetimes in network byte order while the message uses the host's:
  // 0x100e0000 as loaded becomes 0x00000e10, which is 3600 seconds.
  struct prefix_cacheinfo ci = {__builtin_bswap32(pinfo->preferred), __builtin_bswap32(pinfo->valid)};
  if (nla_put(skb, PREFIX_ADDRESS, 16, &pinfo->prefix) || nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Allocates with GFP_ATOMIC, so it can be called where sleeping is not allowed.
void inet6_prefix_notify(int event, struct inet6_device *idev, const struct prefix_info *pinfo) {
  struct net_namespace *net = dev_net(idev->dev);
  struct skbuff *skb = nlmsg_new(prefix_message_size(), GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -ENOBUFS);
    return;
  }
  int err = inet6_prefix_fill(skb, idev, pinfo, 0, 0, event, 0);
  if (err < 0) {
    // A message that does not fit means that prefix_message_size and inet6_prefix_fill disagree.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
    return;
  }
  rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
}

void addrconf_netlink_register(void) {
  rtnl_register_handler(10, RTM_NEWADDR, inet6_address_request_new, nullptr, 0);
  rtnl_register_handler(10, RTM_DELADDR, inet6_address_request_del, nullptr, 0);
  // The unlocked flag means that RTNL is not held for the single request. The address handler
  // therefore takes references and the netconf handler reads under RCU.
  rtnl_register_handler(10, 22, inet6_address_request_get, inet6_address_dump, RTNL_FLAG_DOIT_UNLOCKED);
  // Types 58 and 62 share one dump function, which tells them apart by the request's type.
  rtnl_register_handler(10, 58, nullptr, inet6_group_dump, 0);
  rtnl_register_handler(10, 62, nullptr, inet6_group_dump, 0);
  rtnl_register_handler(10, 82, inet6_netconf_request_get, inet6_netconf_dump, RTNL_FLAG_DOIT_UNLOCKED);
}

void addrconf_netlink_unregister(void) {
  // The reverse of the order of registration. A type registered above has to be listed here too,
  // or its handler would stay behind.
  const int types[] = {82, 62, 58, 22, RTM_DELADDR, RTM_NEWADDR};
  for (int type : types) rtnl_unregister(10, type);
}
