// IPv6 route configuration: a route request (`ip6_route_config`) becomes a
// forwarding entry with a checked next hop and goes into, or comes out of,
// the forwarding tree.  Routes through the loopback device become reject
// routes; a gateway must be reachable without another gateway.
#include "net/l3mdev.h"
#include "net/nexthop.h"
#include "net/lwtunnel.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ndisc.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "ip6_fib_internal.h"
#include "net/ip_fib.h"
#include "net/route6_exception.h"
#include "net/skbuff.h"

int ip6_gateway_lookup_table(struct net_namespace *net, const struct ip6_route_config *cfg, const struct in6_addr *gw,
                             u32 tbid, int flags, struct fib6_lookup_result *res) {
  struct fib6_table *t = fib6_get_table(net, tbid);
  if (!t) return -EINVAL;
  struct flowi6 fl = {};
  fl.oif = cfg->ifindex;
  fl.daddr = *gw;
  fl.saddr = cfg->prefsrc;
  flags |= RT6_LOOKUP_F_IGNORE_LINKSTATE;
  if (!ipv6_addr_any(&cfg->prefsrc)) flags |= RT6_LOOKUP_F_HAS_SADDR;
  *res = {};
  fib6_table_select(net, t, cfg->ifindex, &fl, res, flags);
  if (res->f6i && res->f6i != ipv6_net(net)->fib6_null_entry)
    fib6_choose_path(net, res, &fl, cfg->ifindex, cfg->ifindex != 0, nullptr, flags);
  return 0;
}

namespace {

bool dev_is_loopback(const struct net_device *dev) { return dev && (dev->flags & IFF_LOOPBACK); }

// Whether a route through this device must become a reject route.
bool becomes_reject(const struct ip6_route_config *cfg, const struct net_device *dev) {
  if (cfg->flags & RTF6_REJECT) return true;
  return dev_is_loopback(dev) && !(ipv6_addr_type(&cfg->dst) & IPV6_ADDR_LOOPBACK) &&
         !(cfg->flags & (RTF6_LOCAL | RTF6_ANYCAST));
}

// The entry ip6_gateway_lookup_table found, or null for none (the null entry).
struct fib6_info *table_gateway(struct net_namespace *net, struct ip6_route_config *cfg, u32 id, int flags,
                                struct fib6_lookup_result *res) {
  if (ip6_gateway_lookup_table(net, cfg, &cfg->gateway, id, flags, res)) return nullptr;
  if (!res->f6i || res->f6i == ipv6_net(net)->fib6_null_entry) return nullptr;
  return res->f6i;
}

// Checks the gateway of cfg; may resolve the device (*devp, *idevp, counted).
int gateway_check(struct net_namespace *net, struct ip6_route_config *cfg, struct net_device **devp,
                  struct inet6_device **idevp, struct netlink_extended_ack *extack) {
  const struct in6_addr *gw = &cfg->gateway;
  bool skip_dev = !(ipv6_addr_type(gw) & IPV6_ADDR_LINKLOCAL);
  struct net_device *given = *devp;
  if (given && ipv6_chk_addr_and_flags(net, gw, given, skip_dev, 0, 0)) {
    nl_set_err_msg(extack, "Gateway can not be a local address");
    return -EINVAL;
  }
  u32 gwa_type = ipv6_addr_type(gw);
  if (gwa_type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
    if (!(gwa_type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
      nl_set_err_msg(extack, "Invalid gateway address");
      return -EINVAL;
    }
    struct fib6_lookup_result res;
    rcu_read_lock();
    if (cfg->flags & RTNH6_F_ONLINK) {
      u32 l3_table = l3mdev_fib_table_rcu(given);
      int err = ip6_gateway_lookup_table(net, cfg, gw, l3_table ? l3_table : RT6_TABLE_MAIN, 0, &res);
      struct fib6_info *f = err || res.f6i == ipv6_net(net)->fib6_null_entry ? nullptr : res.f6i;
      bool bad = f && !(f->flags & RTF6_REJECT) && f->dst.plen != 0 &&
                 !(f->type == RTN6_UNICAST && res.nh && res.nh->dev == given);
      rcu_read_unlock();
      if (err) return err;
      if (bad) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway or device mismatch");
        return -EINVAL;
      }
    } else {
      struct fib6_info *f = nullptr;
      if (cfg->table) {
        f = table_gateway(net, cfg, cfg->table, RT6_LOOKUP_F_IFACE, &res);
        if (f && ((f->flags & RTF6_REJECT) || res.nh->gw_family || (given && given != res.nh->dev))) f = nullptr;
      }
      if (!f) {
        // The policy rules choose the table the gateway is looked up in.
        struct flowi6 fl = {};
        fl.oif = cfg->ifindex;
        fl.daddr = *gw;
        res = {};
        int err = fib6_lookup_result(net, cfg->ifindex, &fl, &res, RT6_LOOKUP_F_IFACE);
        f = err || !res.f6i || res.f6i == ipv6_net(net)->fib6_null_entry ? nullptr : res.f6i;
        if (!f || (f->flags & RTF6_REJECT) || res.nh->gw_family) {
          rcu_read_unlock();
          return -EHOSTUNREACH;
        }
        fib6_choose_path(net, &res, &fl, cfg->ifindex, cfg->ifindex != 0, nullptr, RT6_LOOKUP_F_IFACE);
      }
      struct net_device *rdev = res.nh ? res.nh->dev : nullptr;
      if (given && given != rdev) {
        rcu_read_unlock();
        return -EHOSTUNREACH;
      }
      if (!given && rdev) {
        dev_hold(rdev);
        *devp = rdev;
        *idevp = in6_dev_get(rdev);
      }
      rcu_read_unlock();
    }
  }
  struct net_device *dev = *devp;
  if (!dev) {
    nl_set_err_msg(extack, "Egress device not specified");
    return -EINVAL;
  }
  if (dev->flags & IFF_LOOPBACK) {
    nl_set_err_msg(extack, "Egress device can not be loopback device for this route");
    return -EINVAL;
  }
  if (!given && ipv6_chk_addr_and_flags(net, gw, dev, skip_dev, 0, 0)) {
    nl_set_err_msg(extack, "Gateway can not be a local address");
    return -EINVAL;
  }
  return 0;
}

} // namespace

int fib6_nh_setup(struct net_namespace *net, struct fib6_nh *nh, struct ip6_route_config *cfg, gfp_t gfp,
                  struct netlink_extended_ack *extack) {
  nh->family = 10;
  if (cfg->is_fdb) {
    nh->gw = cfg->gateway;
    nh->gw_family = 10;
    return 0;
  }
  struct net_device *dev = nullptr;
  struct inet6_device *idev = nullptr;
  int err = -ENODEV;
  if (cfg->ifindex) {
    dev = dev_get_by_index(net, cfg->ifindex);
    if (!dev) goto out;
    idev = in6_dev_get(dev);
    if (!idev) goto out;
  }
  if (cfg->flags & RTNH6_F_ONLINK) {
    if (!dev) {
      nl_set_err_msg(extack, "Nexthop device required for onlink");
      goto out;
    }
    if (!(dev->flags & IFF_UP)) {
      nl_set_err_msg(extack, "Nexthop device is not up");
      err = -ENETDOWN;
      goto out;
    }
    nh->flags |= RTNH6_F_ONLINK;
  }
  nh->weight = 1;
  if (becomes_reject(cfg, dev)) {
    // Reject routes (and routes through lo) leave through the namespace's loopback device.
    if (dev) {
      dev_put(dev);
      in6_dev_put(idev);
    }
    dev = net->loopback_dev;
    dev_hold(dev);
    idev = in6_dev_get(dev);
    if (!idev) goto out;
    goto set_dev;
  }
  if (cfg->flags & RTF6_GATEWAY) {
    err = gateway_check(net, cfg, &dev, &idev, extack);
    if (err) goto out;
    nh->gw = cfg->gateway;
    nh->gw_family = 10;
  }
  err = -ENODEV;
  if (!dev || !idev) goto out;
  if (idev->cnf.disable_ipv6) {
    nl_set_err_msg(extack, "IPv6 is disabled on nexthop device");
    err = -EACCES;
    goto out;
  }
  if (!(dev->flags & IFF_UP) && !cfg->ignore_dev_down) {
    nl_set_err_msg(extack, "Nexthop device is not up");
    err = -ENETDOWN;
    goto out;
  }
  if (!(cfg->flags & (RTF6_LOCAL | RTF6_ANYCAST)) && !netif_carrier_ok(dev)) nh->flags |= RTNH6_F_LINKDOWN;
  if (cfg->encap) {
    if (!cfg->encap_type) {
      nl_set_err_msg(extack, "LWT encap type not specified");
      err = -EINVAL;
      goto out;
    }
    err = lwtunnel_build_state(net, cfg->encap_type, (struct nlattr *)const_cast<void *>(cfg->encap), AF_INET6, cfg,
                               &nh->lwtstate, extack);
    if (err) goto out;
  }
set_dev:
  nh->pcpu_route = nullptr;
  nh->dev = dev;
  nh->oif = dev->ifindex;
  in6_dev_put(idev);
  return 0;
out:
  if (idev) in6_dev_put(idev);
  if (dev) dev_put(dev);
  return err;
}

void fib6_nh_drop_routes(struct fib6_nh *nh) {
  struct rt6_entry *rt = __atomic_exchange_n(&nh->pcpu_route, nullptr, __ATOMIC_SEQ_CST);
  if (rt) dst_release(&rt->dst);
}

void fib6_nh_teardown(struct fib6_nh *nh) { route6_nexthop_put(nh); }

struct fib6_info *ip6_route_entry_create(struct ip6_route_config *cfg, gfp_t gfp,
                                         struct netlink_extended_ack *extack) {
  struct net_namespace *net = cfg->nlinfo.net;
  if (cfg->flags & RTF6_PCPU) {
    nl_set_err_msg(extack, "Userspace can not set RTF_PCPU");
    return (struct fib6_info *)ERR_PTR(-EINVAL);
  }
  if (cfg->flags & RTF6_CACHE) {
    nl_set_err_msg(extack, "Userspace can not set RTF_CACHE");
    return (struct fib6_info *)ERR_PTR(-EINVAL);
  }
  if (cfg->type > RTN6_POLICY_FAILED) {
    nl_set_err_msg(extack, "Invalid route type");
    return (struct fib6_info *)ERR_PTR(-EINVAL);
  }
  if (cfg->dst_len > 128) {
    nl_set_err_msg(extack, "Invalid prefix length");
    return (struct fib6_info *)ERR_PTR(-EINVAL);
  }
  if (cfg->src_len > 128) {
    nl_set_err_msg(extack, "Invalid source address length");
    return (struct fib6_info *)ERR_PTR(-EINVAL);
  }
  struct nexthop_object *obj = nullptr;
  if (cfg->nh_id) {
    obj = nexthop_find_by_id(net, cfg->nh_id);
    if (!obj) {
      nl_set_err_msg(extack, "Nexthop id does not exist");
      return (struct fib6_info *)ERR_PTR(-EINVAL);
    }
    int err = fib6_check_nexthop(obj, cfg, extack);
    if (err) return (struct fib6_info *)ERR_PTR(err);
  }
  struct fib6_table *table = nullptr;
  if (cfg->nlinfo.nlh && !(cfg->nlinfo.nlh->flags & NLM_F_CREATE)) {
    table = fib6_get_table(net, cfg->table);
    if (!table) {
      pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
      table = fib6_new_table(net, cfg->table);
    }
  } else {
    table = fib6_new_table(net, cfg->table);
  }
  if (!table) return (struct fib6_info *)ERR_PTR(-ENOBUFS);
  // A route through an object keeps its own next hop too, zeroed and unused.
  struct fib6_info *rt = fib6_info_new(gfp, true);
  if (!rt) return (struct fib6_info *)ERR_PTR(-ENOMEM);
  if (obj) rt->bits &= (u8)~FIB6_HAS_NH;
  if (cfg->metrics) {
    const char *msg = nullptr;
    const struct dst_metrics *m = ip_fib_metrics_init(net, cfg->metrics, cfg->metrics_len, &msg);
    if (IS_ERR(m)) {
      if (msg) nl_set_err_msg(extack, msg);
      fib6_info_release(rt);
      return (struct fib6_info *)m;
    }
    rt->metrics = const_cast<struct dst_metrics *>(m);
  }
  if (cfg->flags & RTF6_ADDRCONF) rt->bits |= FIB6_DST_NOCOUNT;
  if (cfg->flags & RTF6_EXPIRES) {
    rt->expiry = jiffies + cfg->expires;
  } else {
    cfg->flags &= ~RTF6_EXPIRES;
    rt->expiry = 0;
  }
  if (cfg->protocol == 0) cfg->protocol = 3;
  rt->protocol = (u8)cfg->protocol;
  rt->table = table;
  rt->metric = cfg->metric;
  rt->type = cfg->type ? (u8)cfg->type : RTN6_UNICAST;
  rt->flags = cfg->flags & ~(RTF6_GATEWAY | RTNH6_F_ONLINK);
  ipv6_addr_prefix(&rt->dst.addr, &cfg->dst, cfg->dst_len);
  rt->dst.plen = cfg->dst_len;
  ipv6_addr_prefix(&rt->src.addr, &cfg->src, cfg->src_len);
  rt->src.plen = cfg->src_len;
  struct fib6_nh *first_nh;
  if (obj) {
    if (cfg->src_len) {
      nl_set_err_msg(extack, "Nexthops can not be used with source routing");
      fib6_info_release(rt);
      return (struct fib6_info *)ERR_PTR(-EINVAL);
    }
    if (!nexthop_get(obj)) {
      nl_set_err_msg(extack, "Nexthop has been deleted");
      fib6_info_release(rt);
      return (struct fib6_info *)ERR_PTR(-EINVAL);
    }
    rt->nexthop_obj = obj;
    first_nh = nexthop_fib6_nh(obj);
  } else {
    int err = fib6_nh_setup(net, &rt->nh[0], cfg, gfp, extack);
    if (err) {
      fib6_info_release(rt);
      return (struct fib6_info *)ERR_PTR(err);
    }
    if (becomes_reject(cfg, rt->nh[0].dev)) rt->flags = RTF6_REJECT | RTF6_NONEXTHOP;
    first_nh = &rt->nh[0];
  }
  if (!ipv6_addr_any(&cfg->prefsrc)) {
    if (!ipv6_chk_addr(net, &cfg->prefsrc, first_nh ? first_nh->dev : nullptr, 0)) {
      nl_set_err_msg(extack, "Invalid source address");
      fib6_info_release(rt);
      return (struct fib6_info *)ERR_PTR(-EINVAL);
    }
    rt->prefsrc.addr = cfg->prefsrc;
    rt->prefsrc.plen = 128;
  } else {
    rt->prefsrc.plen = 0;
  }
  return rt;
}

namespace {

int tree_insert(struct fib6_info *rt, struct nl_info *info, struct netlink_extended_ack *extack) {
  local_bh_disable();
  int err = fib6_insert_route(&rt->table->root, rt, info, extack);
  local_bh_enable();
  return err;
}

} // namespace

int ip6_route_config_add(struct ip6_route_config *cfg, gfp_t gfp, struct netlink_extended_ack *extack) {
  struct fib6_info *rt = ip6_route_entry_create(cfg, gfp, extack);
  if (IS_ERR(rt)) return (int)PTR_ERR(rt);
  int err = tree_insert(rt, &cfg->nlinfo, extack);
  fib6_info_release(rt);
  return err;
}

int ip6_route_insert_entry(struct net_namespace *net, struct fib6_info *rt) {
  struct nl_info info = {nullptr, net, 0, false, false};
  return tree_insert(rt, &info, nullptr);
}

int ip6_route_remove_entry_info(struct fib6_info *rt, struct nl_info *info) {
  struct net_namespace *net = info->net;
  int err = -ENOENT;
  if (rt != ipv6_net(net)->fib6_null_entry && rt->node) {
    local_bh_disable();
    err = fib6_remove_route(rt, info);
    local_bh_enable();
  }
  fib6_info_release(rt);
  return err;
}

int ip6_route_remove_entry(struct net_namespace *net, struct fib6_info *rt, bool skip_notify) {
  struct nl_info info = {nullptr, net, 0, skip_notify, false};
  return ip6_route_remove_entry_info(rt, &info);
}

namespace {

// Removes rt and, when the request asks for every member, its siblings.
int remove_with_siblings(struct fib6_info *rt, struct ip6_route_config *cfg) {
  struct nl_info *info = &cfg->nlinfo;
  struct net_namespace *net = info->net;
  if (rt == ipv6_net(net)->fib6_null_entry) {
    fib6_info_release(rt);
    return -ENOENT;
  }
  int err = 0;
  struct nl_info group_info = *info;
  struct skbuff *msg = nullptr;
  local_bh_disable();
  if (rt->sibling_count && cfg->delete_all_nh) {
    // One message describes the whole multipath route; the members go quietly.
    msg = nlmsg_new(rt6_message_size(rt), GFP_ATOMIC);
    if (msg && rt6_fill_message(net, msg, rt, nullptr, nullptr, nullptr, 0, 25, info->portid,
                                info->nlh ? info->nlh->seq : 0, 0)) {
      kfree_skb(msg);
      msg = nullptr;
    }
    if (msg) group_info.skip_notify = true;
    group_info.skip_notify_kernel = true;
    // The chain hears of the route as a whole, and only when it led its node:
    // the entry after the last member takes its place, or the route is gone.
    if (rt->node && rt->node->routes == rt) {
      struct fib6_info *last = list_last_entry(&rt->siblings, struct fib6_info, siblings);
      struct fib6_info *replace_rt = last->next;
      struct fib6_notifier_info ni = {{AF_INET6, nullptr}, replace_rt ? replace_rt : rt,
                                      replace_rt ? replace_rt->sibling_count : rt->sibling_count};
      rt->table->change_seq++;
      fib6_notify_all(net, replace_rt ? FIB6_EVENT_REPLACE : FIB6_EVENT_DEL, &ni);
    }
    struct fib6_info *sib, *next;
    list_for_each_entry_safe(sib, next, &rt->siblings, siblings) {
      err = fib6_remove_route(sib, &group_info);
      if (err) break;
    }
  }
  if (!err) err = fib6_remove_route(rt, &group_info);
  local_bh_enable();
  fib6_info_release(rt);
  if (msg) rtnl_notify(msg, net, info->portid, 11, info->nlh, GFP_KERNEL);
  return err;
}

} // namespace

namespace {

struct exception_delete {
  const struct ip6_route_config *cfg;
  struct fib6_info *rt;
};

// Removes the exception for the request's destination held on one member
// next hop: 0 (also when there is none), or the removal's error; an
// exception through another device or gateway counts as none here.
int delete_member_exception(struct fib6_nh *nh, void *arg) {
  auto *d = (struct exception_delete *)arg;
  const struct ip6_route_config *cfg = d->cfg;
  struct fib6_lookup_result res = {nh, d->rt, d->rt->flags, d->rt->type};
  struct rt6_entry *exc = rt6_exception_lookup(&res, &cfg->dst, cfg->src_len ? &cfg->src : nullptr);
  if (!exc) return 0;
  if (cfg->ifindex && (!exc->dst.dev || exc->dst.dev->ifindex != cfg->ifindex)) return 0;
  if ((cfg->flags & RTF6_GATEWAY) && !ipv6_addr_equal(&cfg->gateway, &exc->gateway)) return 0;
  if (!dst_hold_safe(&exc->dst)) return 0;
  int err = rt6_exception_remove_route(exc);
  dst_release(&exc->dst);
  return err == -ESRCH ? 0 : err;
}

} // namespace

void fib6_entry_replace_notify(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info) {
  // Counted in the table's change sequence like every route event.
  fib6_notify_route_replace(net, rt);
  inet6_route_notify(24, rt, info, NLM_F_REPLACE);
}

int ip6_route_config_del(struct ip6_route_config *cfg, struct netlink_extended_ack *extack) {
  struct net_namespace *net = cfg->nlinfo.net;
  struct fib6_table *table = fib6_get_table(net, cfg->table);
  if (!table) {
    nl_set_err_msg(extack, "FIB table does not exist");
    return -ESRCH;
  }
  rcu_read_lock();
  struct fib6_node *fn = fib6_find_exact(&table->root, &cfg->dst, cfg->dst_len, &cfg->src, cfg->src_len,
                                         !(cfg->flags & RTF6_CACHE));
  if (!fn) {
    rcu_read_unlock();
    return -ESRCH;
  }
  for (struct fib6_info *rt = rcu_dereference(fn->routes); rt; rt = rcu_dereference(rt->next)) {
    if (rt == ipv6_net(net)->fib6_null_entry) continue;
    if (struct nexthop_object *obj = rt->nexthop_obj) {
      if (cfg->nh_id && obj->id != cfg->nh_id) continue;
      if (cfg->flags & RTF6_CACHE) {
        // The exception goes from whichever member next hop holds it.
        struct exception_delete d = {cfg, rt};
        int err = nexthop_for_each_fib6_nh(obj, delete_member_exception, &d);
        rcu_read_unlock();
        return err;
      }
      if (cfg->metric && cfg->metric != rt->metric) continue;
      if (cfg->protocol && cfg->protocol != rt->protocol) continue;
      if (!fib6_info_hold_safe(rt)) continue;
      rcu_read_unlock();
      return ip6_route_remove_entry_info(rt, &cfg->nlinfo);
    }
    struct fib6_nh *nh = &rt->nh[0];
    if (cfg->flags & RTF6_CACHE) {
      if (cfg->nh_id) continue;
      struct fib6_lookup_result res = {nh, rt, rt->flags, rt->type};
      // No exception (or one already going): the request succeeds without a
      // change.  One through another device or gateway is no match: next entry.
      struct rt6_entry *exc = rt6_exception_lookup(&res, &cfg->dst, cfg->src_len ? &cfg->src : nullptr);
      if (!exc || !dst_hold_safe(&exc->dst)) {
        rcu_read_unlock();
        return 0;
      }
      if ((cfg->ifindex && (!exc->dst.dev || exc->dst.dev->ifindex != cfg->ifindex)) ||
          ((cfg->flags & RTF6_GATEWAY) && !ipv6_addr_equal(&cfg->gateway, &exc->gateway))) {
        dst_release(&exc->dst);
        continue;
      }
      int err = rt6_exception_remove_route(exc);
      dst_release(&exc->dst);
      if (err == -ESRCH) continue;
      rcu_read_unlock();
      return err;
    }
    if (cfg->metric && cfg->metric != rt->metric) continue;
    if (cfg->protocol && cfg->protocol != rt->protocol) continue;
    if (cfg->nh_id) continue;
    if (cfg->ifindex && (!nh->dev || nh->dev->ifindex != cfg->ifindex)) continue;
    if ((cfg->flags & RTF6_GATEWAY) && !ipv6_addr_equal(&cfg->gateway, &nh->gw)) continue;
    if (!fib6_info_hold_safe(rt)) continue;
    rcu_read_unlock();
    if (cfg->flags & RTF6_GATEWAY) return ip6_route_remove_entry_info(rt, &cfg->nlinfo);
    return remove_with_siblings(rt, cfg);
  }
  rcu_read_unlock();
  return -ESRCH;
}

// ---- the routing side of addresses and devices ---------------------------------------------------------

struct fib6_info *addrconf_local_entry_alloc(struct net_namespace *net, struct inet6_device *idev,
                                             const struct in6_addr *addr, bool anycast, gfp_t gfp,
                                             struct netlink_extended_ack *extack) {
  struct ip6_route_config cfg = {};
  u32 l3_table = l3mdev_fib_table(idev->dev);
  cfg.table = l3_table ? l3_table : RT6_TABLE_LOCAL;
  cfg.ifindex = idev->dev->ifindex;
  cfg.dst = *addr;
  cfg.dst_len = 128;
  cfg.protocol = 2;
  cfg.ignore_dev_down = true;
  cfg.nlinfo.net = net;
  if (anycast) {
    cfg.type = RTN6_ANYCAST;
    cfg.flags = RTF6_UP | RTF6_NONEXTHOP | RTF6_ANYCAST;
  } else {
    cfg.type = RTN6_LOCAL;
    cfg.flags = RTF6_UP | RTF6_NONEXTHOP | RTF6_LOCAL;
  }
  struct fib6_info *f6i = ip6_route_entry_create(&cfg, gfp, extack);
  if (IS_ERR(f6i)) return f6i;
  f6i->bits |= FIB6_DST_NOCOUNT;
  if (!anycast && (ipv6_net(net)->devconf_all->disable_policy || idev->cnf.disable_policy))
    f6i->bits |= FIB6_DST_NOPOLICY;
  return f6i;
}

namespace {

struct dev_event_arg {
  struct net_device *dev;
  unsigned long event;
  u8 nh_flags;
  const struct in6_addr *addr;
};

constexpr int SWEEP_KEEP = 0, SWEEP_REMOVE = -1, SWEEP_SKIP_SIBLINGS = -2;

bool nh_on(const struct fib6_info *rt, const struct net_device *dev) { return rt->nh[0].dev == dev; }

int device_down_cb(struct fib6_info *rt, void *p) {
  auto *a = (struct dev_event_arg *)p;
  struct net_namespace *net = dev_net(a->dev);
  if (rt == ipv6_net(net)->fib6_null_entry || rt->nexthop_obj) return SWEEP_KEEP;
  switch (a->event) {
  case NETDEV_UNREGISTER:
    return nh_on(rt, a->dev) ? SWEEP_REMOVE : SWEEP_KEEP;
  case NETDEV_DOWN: {
    if (rt->bits & FIB6_SHOULD_FLUSH) return SWEEP_REMOVE;
    if (!rt->sibling_count) return nh_on(rt, a->dev) ? SWEEP_REMOVE : SWEEP_KEEP;
    unsigned int on_dev = nh_on(rt, a->dev), dead = 0;
    struct fib6_info *sib;
    auto dead_or_on = [&](const struct fib6_info *r) {
      return nh_on(r, a->dev) || (r->nh[0].flags & RTNH6_F_DEAD);
    };
    list_for_each_entry(sib, &rt->siblings, siblings) on_dev += nh_on(sib, a->dev);
    if (!on_dev) return SWEEP_SKIP_SIBLINGS;
    dead = dead_or_on(rt);
    list_for_each_entry(sib, &rt->siblings, siblings) dead += dead_or_on(sib);
    if (dead == rt->sibling_count + 1) {
      rt->bits |= FIB6_SHOULD_FLUSH;
      list_for_each_entry(sib, &rt->siblings, siblings) sib->bits |= FIB6_SHOULD_FLUSH;
      return SWEEP_REMOVE;
    }
    if (nh_on(rt, a->dev)) rt->nh[0].flags |= RTNH6_F_DEAD | RTNH6_F_LINKDOWN;
    list_for_each_entry(sib, &rt->siblings, siblings) if (nh_on(sib, a->dev)) sib->nh[0].flags |=
        RTNH6_F_DEAD | RTNH6_F_LINKDOWN;
    fib6_stamp_node_serial(net, rt);
    rt6_multipath_set_bounds(rt);
    return SWEEP_SKIP_SIBLINGS;
  }
  case NETDEV_CHANGE:
    if (nh_on(rt, a->dev) && !(rt->flags & (RTF6_LOCAL | RTF6_ANYCAST))) {
      rt->nh[0].flags |= RTNH6_F_LINKDOWN;
      if (!(rt->bits & FIB6_SHOULD_FLUSH) && rt->sibling_count) rt6_multipath_set_bounds(rt);
    }
    return SWEEP_KEEP;
  default:
    return SWEEP_KEEP;
  }
}

int device_up_cb(struct fib6_info *rt, void *p) {
  auto *a = (struct dev_event_arg *)p;
  struct net_namespace *net = dev_net(a->dev);
  if (rt == ipv6_net(net)->fib6_null_entry || rt->nexthop_obj || !nh_on(rt, a->dev)) return SWEEP_KEEP;
  rt->nh[0].flags &= (u8)~a->nh_flags;
  fib6_stamp_path_serial_locked(net, rt);
  if (rt->sibling_count && !(rt->bits & FIB6_SHOULD_FLUSH)) rt6_multipath_set_bounds(rt);
  return SWEEP_KEEP;
}

int prefsrc_cb(struct fib6_info *rt, void *p) {
  auto *a = (struct dev_event_arg *)p;
  struct net_namespace *net = dev_net(a->dev);
  if (rt == ipv6_net(net)->fib6_null_entry || rt->nexthop_obj) return SWEEP_KEEP;
  if (nh_on(rt, a->dev) && rt->prefsrc.plen && ipv6_addr_equal(&rt->prefsrc.addr, a->addr)) rt6_prefsrc_clear(rt);
  return SWEEP_KEEP;
}

} // namespace

void rt6_device_up(struct net_device *dev, u8 nh_flags) {
  if ((nh_flags & RTNH6_F_DEAD) && netif_carrier_ok(dev)) nh_flags |= RTNH6_F_LINKDOWN;
  struct dev_event_arg a = {dev, 0, nh_flags, nullptr};
  fib6_sweep(dev_net(dev), device_up_cb, &a);
}

void rt6_device_down(struct net_device *dev, unsigned long event) {
  struct net_namespace *net = dev_net(dev);
  struct dev_event_arg a = {dev, event, 0, nullptr};
  if (ipv6_net(net)->skip_notify_on_dev_down) fib6_sweep_quiet(net, device_down_cb, &a);
  else fib6_sweep(net, device_down_cb, &a);
}

void rt6_device_disable(struct net_device *dev, unsigned long event) {
  rt6_device_down(dev, event);
  if (dev != dev_net(dev)->loopback_dev) rt6_uncached_list_flush_dev(dev);
  neigh_ifdown(&nd_tbl, dev);
}

namespace {

// Metric numbers: the lock bits and the path MTU.
constexpr int RTAX_LOCK = 1, RTAX_MTU = 2;

struct mtu_arg {
  struct net_device *dev;
  u32 mtu;
  u32 old_mtu;
};

struct mtu_nh_arg {
  struct fib6_info *rt;
  const struct mtu_arg *a;
};

// One next hop of the route on the device: the route's MTU metric and the next hop's exceptions follow.
int mtu_change_nh(struct fib6_nh *nh, void *p) {
  auto *m = (struct mtu_nh_arg *)p;
  const struct mtu_arg *a = m->a;
  if (nh->dev != a->dev) return 0;
  u32 cur = m->rt->metrics->metrics[RTAX_MTU - 1];
  if (cur && (cur >= a->mtu || cur == a->old_mtu)) fib6_info_set_metric(m->rt, RTAX_MTU, a->mtu);
  rt6_exceptions_set_mtu(nh, a->dev, a->mtu, a->old_mtu);
  return 0;
}

int mtu_change_cb(struct fib6_info *rt, void *p) {
  auto *a = (struct mtu_arg *)p;
  if (rt->metrics->metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU)) return SWEEP_KEEP;
  struct mtu_nh_arg m = {rt, a};
  if (rt->nexthop_obj) nexthop_for_each_fib6_nh(rt->nexthop_obj, mtu_change_nh, &m);
  else mtu_change_nh(&rt->nh[0], &m);
  return SWEEP_KEEP;
}

} // namespace

void rt6_device_mtu_change(struct net_device *dev, unsigned int mtu) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return;
  struct mtu_arg a = {dev, mtu, (u32)idev->cnf.mtu};
  fib6_sweep(dev_net(dev), mtu_change_cb, &a);
}

void rt6_prefsrc_remove_address(struct inet6_address *ifp) {
  struct net_device *dev = ifp->idev->dev;
  struct dev_event_arg a = {dev, 0, 0, &ifp->addr};
  fib6_sweep(dev_net(dev), prefsrc_cb, &a);
}

// ---- default routers ------------------------------------------------------------------------------------

struct fib6_info *rt6_default_router_get(struct net_namespace *net, const struct in6_addr *gw,
                                         struct net_device *dev) {
  u32 l3_table = l3mdev_fib_table(dev);
  struct fib6_table *table = fib6_get_table(net, l3_table ? l3_table : RT6_TABLE_MAIN);
  if (!table) return nullptr;
  struct fib6_info *found = nullptr;
  rcu_read_lock();
  for (struct fib6_info *rt = rcu_dereference(table->root.routes); rt; rt = rcu_dereference(rt->next)) {
    if (rt->nexthop_obj || rt->nh[0].dev != dev) continue;
    if ((rt->flags & (RTF6_ADDRCONF | RTF6_DEFAULT)) != (RTF6_ADDRCONF | RTF6_DEFAULT)) continue;
    if (!ipv6_addr_equal(&rt->nh[0].gw, gw)) continue;
    if (!fib6_info_hold_safe(rt)) continue;
    found = rt;
    break;
  }
  rcu_read_unlock();
  return found;
}

struct fib6_info *rt6_default_router_add(struct net_namespace *net, const struct in6_addr *gw,
                                         struct net_device *dev, unsigned int pref) {
  struct ip6_route_config cfg = {};
  u32 l3_table = l3mdev_fib_table(dev);
  cfg.table = l3_table ? l3_table : RT6_TABLE_MAIN;
  cfg.metric = 1024;
  cfg.ifindex = dev->ifindex;
  cfg.flags = RTF6_GATEWAY | RTF6_ADDRCONF | RTF6_DEFAULT | RTF6_UP | RTF6_EXPIRES | rtf6_pref(pref);
  cfg.protocol = 9;
  cfg.type = RTN6_UNICAST;
  cfg.nlinfo.net = net;
  cfg.gateway = *gw;
  if (!ip6_route_config_add(&cfg, GFP_ATOMIC, nullptr)) {
    struct fib6_table *table = fib6_get_table(net, cfg.table);
    if (table) table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
  }
  return rt6_default_router_get(net, gw, dev);
}

namespace {

// A router that stopped being one takes its learned default routes along.
int clean_gateway_cb(struct fib6_info *rt, void *arg) {
  const auto *gw = (const struct in6_addr *)arg;
  if (rt->nexthop_obj) return SWEEP_KEEP;
  if ((rt->flags & (RTF6_ADDRCONF | RTF6_DEFAULT)) == (RTF6_ADDRCONF | RTF6_DEFAULT) && rt->nh[0].gw_family &&
      ipv6_addr_equal(&rt->nh[0].gw, gw))
    return SWEEP_REMOVE;
  rt6_exceptions_clean_gateway(rt, gw);
  return SWEEP_KEEP;
}

} // namespace

void rt6_clean_gateway_routes(struct net_namespace *net, const struct in6_addr *gateway) {
  fib6_sweep(net, clean_gateway_cb, (void *)gateway);
}

void rt6_default_routers_purge(struct net_namespace *net) {
  struct hlist_head *hash = ipv6_net(net)->fib_table_hash;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++)
    for (struct hlist_node *n = hash[h].first; n; n = n->next) {
      struct fib6_table *table = hlist_entry(n, struct fib6_table, hash_link);
      if (!(table->flags & RT6_TABLE_HAS_DFLT_ROUTER)) continue;
    restart:
      rcu_read_lock();
      for (struct fib6_info *rt = rcu_dereference(table->root.routes); rt; rt = rcu_dereference(rt->next)) {
        if (!(rt->flags & (RTF6_DEFAULT | RTF6_ADDRCONF)) || rt == ipv6_net(net)->fib6_null_entry) continue;
        struct fib6_nh *nh = fib6_info_nh(rt);
        struct net_device *dev = nh ? nh->dev : nullptr;
        struct inet6_device *idev = dev ? __in6_dev_get(dev) : nullptr;
        if ((idev && idev->cnf.accept_ra == 2) || !fib6_info_hold_safe(rt)) continue;
        rcu_read_unlock();
        ip6_route_remove_entry(net, rt, false);
        goto restart;
      }
      rcu_read_unlock();
      table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
    }
}
