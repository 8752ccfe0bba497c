// Route information: building a route's shared record from a configuration,
// checking and binding its nexthop, sharing equal records, and the route ioctl
// that turns an 84-byte route entry into a configuration.
#include "net/ip_fib.h"
#include "af_inet_internal.h"
#include "devinet_internal.h"
#include "fib_kernel_routes.h"
#include "net/inetdevice.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "nolvo/slab.h"
#include "nolvo/uaccess.h"

namespace {

// The sharing hash of built records; changed only with the routing-netlink mutex held.
constexpr unsigned int FIB_INFO_HASHSZ = 256;
struct hlist_head fib_info_by_key[FIB_INFO_HASHSZ];

constexpr u32 hash8(u32 v) { return (v * 0x61C88647u) >> 24; }

unsigned int info_bucket(const struct fib_info *fi) {
  u32 v = (u32)fi->nhs ^ (((u32)fi->protocol << 8) | fi->scope) ^ fi->prefsrc ^ fi->priority;
  for (int i = 0; i < fi->nhs; i++) v ^= hash8((u32)fi->nh[i].oif);
  return (v ^ (v >> 7) ^ (v >> 12)) & (FIB_INFO_HASHSZ - 1);
}

// The narrowest scope each route type may have (a larger number is narrower).
constexpr u8 type_min_scope[RTN_MAX_TYPE + 1] = {
    RT_SCOPE_NOWHERE, RT_SCOPE_UNIVERSE, RT_SCOPE_HOST, RT_SCOPE_LINK,    RT_SCOPE_LINK,
    RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE, RT_SCOPE_UNIVERSE,
    RT_SCOPE_NOWHERE, RT_SCOPE_NOWHERE, RT_SCOPE_UNIVERSE};

constexpr unsigned int DEAD_LINKDOWN = RTNH_F_DEAD | RTNH_F_LINKDOWN;
constexpr unsigned int FLAGS_IGNORED = 0x19;  // dead, link-down and offload do not tell records apart

void free_unlinked(struct fib_info *fi) {
  if (fi->nh[0].dev) dev_put(fi->nh[0].dev);
  kfree(fi);
}

int fail(const char **msg, const char *text, int err) {
  if (msg) *msg = text;
  return err;
}

// The gateway's route in the table, else main then default.
int gateway_lookup(struct net_namespace *net, u32 table, const struct fib_flow_key *fl,
                   struct fib_lookup_result *res) {
  if (table && table != RT_TABLE_MAIN) {
    struct fib_table *tb = fib_get_table(net, table);
    if (tb && !fib_table_lookup(tb, fl, res, FIB_LOOKUP_IGNORE_LINKSTATE | FIB_LOOKUP_NOREF)) return 0;
  }
  int err = -ENETUNREACH;
  constexpr u32 order[] = {RT_TABLE_MAIN, RT_TABLE_DEFAULT};
  for (u32 id : order) {
    struct fib_table *tb = fib_get_table(net, id);
    if (!tb) continue;
    err = fib_table_lookup(tb, fl, res, FIB_LOOKUP_NOREF);
    if (!err) return 0;
  }
  return err == -EAGAIN ? -ENETUNREACH : err;
}

// Checks one nexthop and binds it to its device (a reference is held on success).
int fib_nexthop_check(struct net_namespace *net, struct fib_nh_common *nh, u32 table, u8 scope,
                      const char **msg) {
  struct net_device *dev;
  if (nh->gw_family == 2 && (nh->flags & RTNH_F_ONLINK)) {
    if (scope >= RT_SCOPE_LINK) return fail(msg, "Nexthop has invalid scope", -EINVAL);
    dev = __dev_get_by_index(net, nh->oif);
    if (!dev) return fail(msg, "Nexthop device required for onlink", -ENODEV);
    if (!(dev->flags & IFF_UP)) return fail(msg, "Nexthop device is not up", -ENETDOWN);
    if (inet_addr_type_dev_table(net, dev, nh->gw4) != RTN_UNICAST)
      return fail(msg, "Nexthop has invalid gateway", -EINVAL);
    if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
    dev_hold(dev);
    nh->dev = dev;
    nh->scope = RT_SCOPE_LINK;
    return 0;
  }
  if (nh->gw_family == 2) {
    struct fib_flow_key fl = {nh->gw4, 0, (u8)(scope + 1 > RT_SCOPE_LINK ? scope + 1 : RT_SCOPE_LINK), nh->oif, 0};
    struct fib_lookup_result res;
    int err = gateway_lookup(net, table, &fl, &res);
    if (err) return fail(msg, "Nexthop has invalid gateway", err);
    if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) return fail(msg, "Nexthop has invalid gateway", -EINVAL);
    nh->scope = res.scope;
    nh->oif = res.nhc->oif;
    dev = res.nhc->dev;
    if (!dev) return fail(msg, "No egress device for nexthop gateway", -EINVAL);
    if (!(dev->flags & IFF_UP)) return -ENETDOWN;
    dev_hold(dev);
    nh->dev = dev;
    if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
    return 0;
  }
  if (nh->flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
    return fail(msg, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set", -EINVAL);
  dev = __dev_get_by_index(net, nh->oif);
  if (!dev || !__in_dev_get_rtnl(dev)) return -ENODEV;
  if (!(dev->flags & IFF_UP)) return fail(msg, "Device for nexthop is not up", -ENETDOWN);
  dev_hold(dev);
  nh->dev = dev;
  nh->scope = RT_SCOPE_LINK;
  if (!netif_carrier_ok(dev)) nh->flags |= RTNH_F_LINKDOWN;
  return 0;
}

bool prefsrc_valid(const struct fib_route_config *cfg) {
  if (cfg->type == RTN_LOCAL && cfg->dst && cfg->dst == cfg->prefsrc) return true;
  u32 table = cfg->table ? cfg->table : RT_TABLE_MAIN;
  if (table != RT_TABLE_MAIN && inet_addr_type_table(cfg->net, cfg->prefsrc, table) == RTN_LOCAL) return true;
  return table != RT_TABLE_LOCAL && inet_addr_type_table(cfg->net, cfg->prefsrc, RT_TABLE_LOCAL) == RTN_LOCAL;
}

bool same_info(const struct fib_info *a, const struct fib_info *b) {
  if (a->net != b->net || a->nhs != b->nhs || a->protocol != b->protocol || a->scope != b->scope ||
      a->type != b->type || a->prefsrc != b->prefsrc || a->priority != b->priority ||
      a->metrics_advmss != b->metrics_advmss || a->metrics_window != b->metrics_window ||
      a->metrics_rtt != b->metrics_rtt || ((a->flags ^ b->flags) & ~FLAGS_IGNORED))
    return false;
  for (int i = 0; i < a->nhs; i++) {
    const struct fib_nh_common &x = a->nh[i], &y = b->nh[i];
    if (x.oif != y.oif || x.gw_family != y.gw_family || x.scope != y.scope || ((x.flags ^ y.flags) & ~FLAGS_IGNORED) ||
        (x.gw_family == 2 && x.gw4 != y.gw4))
      return false;
  }
  return true;
}

} // namespace

struct fib_info *fib_info_build(const struct fib_route_config *cfg, const char **msg) {
  if (cfg->type > RTN_MAX_TYPE) return (struct fib_info *)ERR_PTR(fail(msg, "Invalid route type", -EINVAL));
  if (cfg->scope < type_min_scope[cfg->type]) return (struct fib_info *)ERR_PTR(fail(msg, "Invalid scope", -EINVAL));
  if (cfg->flags & DEAD_LINKDOWN)
    return (struct fib_info *)ERR_PTR(fail(msg, "Invalid rtm_flags - can not contain DEAD or LINKDOWN", -EINVAL));
  auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info), GFP_KERNEL);
  if (!fi) return (struct fib_info *)ERR_PTR(-ENOBUFS);
  fi->net = cfg->net;
  fi->protocol = cfg->protocol;
  fi->scope = cfg->scope;
  fi->flags = cfg->flags;
  fi->priority = cfg->priority;
  fi->prefsrc = cfg->prefsrc;
  fi->type = cfg->type;
  fi->table_id = cfg->table;
  fi->metrics_advmss = cfg->advmss > 65495 ? 65495 : cfg->advmss;
  fi->metrics_window = cfg->window;
  fi->metrics_rtt = cfg->rtt;
  fi->nhs = 1;
  struct fib_nh_common *nh = &fi->nh[0];
  nh->oif = cfg->oif;
  nh->gw_family = cfg->gw_family;
  nh->gw4 = cfg->gw_family == 2 ? cfg->gw4 : 0;
  nh->flags = cfg->flags;
  int err = 0;
  if (fib_type_error(cfg->type)) {
    if (cfg->gw_family || cfg->oif) {
      err = fail(msg, "Gateway, device and multipath can not be specified for this route type", -EINVAL);
      goto failure;
    }
    goto link;
  }
  if (cfg->type < RTN_UNICAST || cfg->type > RTN_MULTICAST) {
    err = fail(msg, "Invalid route type", -EINVAL);
    goto failure;
  }
  if (cfg->scope == RT_SCOPE_NOWHERE) {
    err = fail(msg, "Invalid scope", -EINVAL);
    goto failure;
  }
  if (cfg->scope == RT_SCOPE_HOST) {
    if (cfg->gw_family) {
      err = fail(msg, "Route with host scope can not have a gateway", -EINVAL);
      goto failure;
    }
    nh->scope = RT_SCOPE_NOWHERE;
    nh->dev = __dev_get_by_index(cfg->net, nh->oif);
    if (!nh->dev) {
      err = -ENODEV;
      goto failure;
    }
    dev_hold(nh->dev);
  } else {
    err = fib_nexthop_check(cfg->net, nh, cfg->table, cfg->scope, msg);
    if (err) goto failure;
    if (nh->flags & RTNH_F_LINKDOWN) fi->flags |= RTNH_F_LINKDOWN;
  }
  if (cfg->prefsrc && !prefsrc_valid(cfg)) {
    err = fail(msg, "Invalid prefsrc address", -EINVAL);
    goto failure;
  }
link : {
  unsigned int b = info_bucket(fi);
  struct fib_info *old;
  hlist_for_each_entry(old, &fib_info_by_key[b], hash_link) {
    if (same_info(old, fi)) {
      free_unlinked(fi);
      refcount_inc(&old->treeref);
      return old;
    }
  }
  refcount_set(&fi->treeref, 1);
  refcount_set(&fi->clntref, 1);
  fi->linked = 1;
  hlist_add_head(&fi->hash_link, &fib_info_by_key[b]);
  return fi;
}
failure:
  free_unlinked(fi);
  return (struct fib_info *)ERR_PTR(err);
}

void fib_info_unlink(struct fib_info *fi) {
  hlist_del(&fi->hash_link);
  fi->linked = 0;
  fi->dead = 1;
  for (int i = 0; i < fi->nhs; i++) {
    if (fi->nh[i].dev) dev_put(fi->nh[i].dev);
    fi->nh[i].dev = nullptr;
  }
}

int fib_info_nexthops_match(const struct fib_route_config *cfg, const struct fib_info *fi) {
  if (cfg->priority && cfg->priority != fi->priority) return 1;
  if (!cfg->oif && !cfg->gw_family) return 0;
  if (!fi->nhs) return 1;
  const struct fib_nh_common &nh = fi->nh[0];
  if (cfg->oif && cfg->oif != nh.oif) return 1;
  if (cfg->gw_family && (cfg->gw_family != nh.gw_family || cfg->gw4 != nh.gw4)) return 1;
  return 0;
}

// ---- the route ioctl --------------------------------------------------------------------------------------------

namespace {

// Byte offsets of the 32-bit route entry.
enum : unsigned int {
  RTE_DST = 4, RTE_GATEWAY = 20, RTE_MASK = 36, RTE_FLAGS = 52, RTE_METRIC = 64, RTE_DEV = 68, RTE_MTU = 72,
  RTE_WINDOW = 76, RTE_IRTT = 80
};
static_assert(RTE_IRTT + 4 == INET_RTENTRY_SIZE, "route entry layout");
constexpr u16 RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040, RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100,
              RTF_REJECT = 0x0200;

template <typename T> T field(const u8 *rt, unsigned int off) {
  T v;
  __builtin_memcpy(&v, rt + off, sizeof(v));
  return v;
}

int route_entry_to_config(struct net_namespace *net, unsigned int cmd, const u8 *rt, struct fib_route_config *cfg) {
  __builtin_memset(cfg, 0, sizeof(*cfg));
  cfg->net = net;
  if (field<u16>(rt, RTE_DST) != 2) return -EAFNOSUPPORT;
  __be32 dst = field<__be32>(rt, RTE_DST + 4);
  u16 flags = field<u16>(rt, RTE_FLAGS);
  if (flags & RTF_HOST) {
    cfg->dst_len = 32;
  } else {
    u16 mfam = field<u16>(rt, RTE_MASK);
    __be32 mask = field<__be32>(rt, RTE_MASK + 4);
    if (mfam != 2 && (mfam != 0 || mask != 0)) return -EAFNOSUPPORT;
    u32 m = __builtin_bswap32(mask);
    u32 inv = ~m;
    if (inv & (inv + 1)) return -EINVAL;  // not contiguous
    if (dst & ~mask) return -EINVAL;
    cfg->dst_len = (u8)__builtin_popcount(m);
  }
  cfg->dst = dst;
  if (cmd == 0x890b) {
    cfg->nlflags = NLM_F_CREATE_FLAG;
    cfg->protocol = 3;  // boot
  }
  s16 metric = field<s16>(rt, RTE_METRIC);
  if (metric > 0) cfg->priority = (u32)(metric - 1);
  if (flags & RTF_REJECT) {
    cfg->scope = RT_SCOPE_HOST;
    cfg->type = RTN_UNREACHABLE;
    return 0;
  }
  cfg->scope = RT_SCOPE_NOWHERE;
  cfg->type = RTN_UNICAST;
  u32 devp = field<u32>(rt, RTE_DEV);
  if (devp) {
    char name[16];
    long n = strncpy_from_user(name, (const char __user *)(unsigned long)devp, 15);
    if (n < 0) return -EFAULT;
    name[n < 15 ? n : 15] = 0;
    char full[16];
    __builtin_memcpy(full, name, sizeof(full));
    char *colon = __builtin_strchr(name, ':');
    if (colon) *colon = 0;
    struct net_device *dev = __dev_get_by_name(net, name);
    if (!dev) return -ENODEV;
    cfg->oif = dev->ifindex;
    int master = l3mdev_master_ifindex_rcu(dev);
    cfg->table = master ? l3mdev_table_of(net, master) : 0;
    if (colon) {
      struct in_device *in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev) return -ENODEV;
      struct in_address *ifa = in_dev->ifa_list;
      while (ifa && __builtin_strcmp(ifa->ifa_label, full)) ifa = ifa->ifa_next;
      if (!ifa) return -ENODEV;
      cfg->prefsrc = ifa->ifa_local;
    }
  }
  if (field<u16>(rt, RTE_GATEWAY) == 2) {
    __be32 gw = field<__be32>(rt, RTE_GATEWAY + 4);
    if (gw) {
      cfg->gw_family = 2;
      cfg->gw4 = gw;
      if ((flags & RTF_GATEWAY) &&
          inet_addr_type_table(net, gw, cfg->table ? cfg->table : RT_TABLE_MAIN) == RTN_UNICAST)
        cfg->scope = RT_SCOPE_UNIVERSE;
    }
  }
  if (cmd == 0x890c) return 0;
  if ((flags & RTF_GATEWAY) && !cfg->gw_family) return -EINVAL;
  if (cfg->scope == RT_SCOPE_NOWHERE) cfg->scope = RT_SCOPE_LINK;
  if (flags & RTF_MTU) {
    u32 mtu = field<u32>(rt, RTE_MTU);
    cfg->advmss = mtu > 40 ? mtu - 40 : 0;
  }
  if (flags & RTF_WINDOW) cfg->window = field<u32>(rt, RTE_WINDOW);
  if (flags & RTF_IRTT) cfg->rtt = (u32)field<u16>(rt, RTE_IRTT) << 3;
  return 0;
}

} // namespace

int fib_route_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt) {
  if (cmd != 0x890b && cmd != 0x890c) return -EINVAL;
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct fib_route_config cfg;
  rtnl_lock();
  int err = route_entry_to_config(net, cmd, rt, &cfg);
  if (!err) {
    struct fib_table *tb =
        cmd == 0x890c ? fib_get_table(net, cfg.table ? cfg.table : RT_TABLE_MAIN) : fib_new_table(net, cfg.table);
    if (cmd == 0x890c) {
      err = tb ? fib_route_remove_and_notify(tb, &cfg, nullptr, 0) : -ESRCH;
    } else if (!tb) {
      err = -ENOBUFS;
    } else {
      struct fib_info *fi = fib_info_build(&cfg, nullptr);
      if (IS_ERR(fi)) {
        err = (int)PTR_ERR(fi);
      } else {
        struct fib_route_request req = {cfg.dst, cfg.dst_len, cfg.tos, cfg.type, cfg.nlflags, fi};
        err = fib_route_add_and_notify(tb, &req, nullptr, 0);
      }
    }
  }
  rtnl_unlock();
  return err;
}

int ip_rt_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt) { return fib_route_ioctl(net, cmd, rt); }

// ---- route requests over routing netlink --------------------------------------------------------------------

namespace {

struct route_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(route_header) == 12, "wire format");

enum : int {
  RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_PREFSRC = 7, RTA_METRICS = 8, RTA_MULTIPATH = 9,
  RTA_FLOW = 11, RTA_TABLE = 15, RTA_VIA = 18, RTA_ENCAP_TYPE = 21, RTA_ENCAP = 22, RTA_NH_ID = 30, RTA_MAX_KNOWN = 30
};

struct route_policy_table {
  struct nla_policy p[RTA_MAX_KNOWN + 1];
  constexpr route_policy_table() : p{} {
    constexpr int words[] = {1, 2, 3, 4, 5, 6, 7, 11, 15, 16, 25, 30};
    for (int i : words) p[i].type = NLA_U32;
    p[RTA_METRICS].type = NLA_NESTED;
    p[RTA_MULTIPATH].len = 8;
    p[RTA_ENCAP_TYPE].type = NLA_U16;
    p[RTA_ENCAP].type = NLA_NESTED;
    p[27].type = NLA_U8;
    p[28].type = NLA_U16;
    p[29].type = NLA_U16;
  }
};
constexpr route_policy_table route_policy;

u32 attr_u32(const struct nlattr *a) {
  u32 v;
  __builtin_memcpy(&v, nla_data(a), 4);
  return v;
}

// The metrics the route records keep: window, RTT and advertised MSS.
int metrics_to_config(const struct nlattr *list, struct fib_route_config *cfg, struct netlink_extended_ack *extack) {
  const u8 *p = (const u8 *)nla_data(list);
  int rem = nla_len(list);
  while (rem >= NLA_HDRLEN) {
    const auto *a = (const struct nlattr *)p;
    if (a->len < NLA_HDRLEN || a->len > rem) break;
    int type = nla_type(a);
    if (type > 17) {
      nl_set_err_msg(extack, "Invalid metric type");
      return -EINVAL;
    }
    if (type == 16) {
      // Smallest form: no congestion-control algorithm is known until the TCP congestion control brings them.
      nl_set_err_msg(extack, "Unknown tcp congestion algorithm");
      return -EINVAL;
    }
    if (type) {
      if (nla_len(a) != 4) {
        nl_set_err_msg(extack, "Invalid attribute in metrics");
        return -EINVAL;
      }
      u32 v = attr_u32(a);
      if (type == 3) cfg->window = v;
      if (type == 4) cfg->rtt = v;
      if (type == 8) cfg->advmss = v;
    }
    int step = (int)((a->len + 3u) & ~3u);
    p += step;
    rem -= step;
  }
  return 0;
}

int route_request_to_config(struct skbuff *skb, struct nlmsg_header *nlh, struct fib_route_config *cfg,
                            bool *nh_id, struct netlink_extended_ack *extack) {
  __builtin_memset(cfg, 0, sizeof(*cfg));
  *nh_id = false;
  if (nlh->len < NLMSG_HDRLEN + sizeof(route_header)) return -EINVAL;
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_policy.p, extack);
  if (err) return err;
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  cfg->net = sock_net(skb->sk);
  cfg->dst_len = rtm->dst_len;
  cfg->tos = rtm->tos;
  cfg->table = rtm->table;
  cfg->protocol = rtm->protocol;
  cfg->scope = rtm->scope;
  cfg->type = rtm->type;
  cfg->flags = rtm->flags;
  cfg->nlflags = nlh->flags;
  if (cfg->type > RTN_MAX_TYPE) {
    nl_set_err_msg(extack, "Invalid route type");
    return -EINVAL;
  }
  if (tb[RTA_DST]) cfg->dst = attr_u32(tb[RTA_DST]);
  if (tb[RTA_OIF]) cfg->oif = (int)attr_u32(tb[RTA_OIF]);
  if (tb[RTA_GATEWAY]) {
    cfg->gw4 = attr_u32(tb[RTA_GATEWAY]);
    if (cfg->gw4) cfg->gw_family = 2;
  }
  if (tb[RTA_VIA]) {
    const struct nlattr *via = tb[RTA_VIA];
    if (nla_len(via) < 2) {
      nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
      return -EINVAL;
    }
    u16 fam;
    __builtin_memcpy(&fam, nla_data(via), 2);
    int alen = nla_len(via) - 2;
    if (fam == 2) {
      if (alen != 4) {
        nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
        return -EINVAL;
      }
      cfg->gw_family = 2;
      __builtin_memcpy(&cfg->gw4, (const u8 *)nla_data(via) + 2, 4);
    } else if (fam == 10) {
      // Smallest form: an IPv6 gateway is refused until the IPv6 nexthops bring it.
      nl_set_err_msg(extack, alen != 16 ? "Invalid IPv6 address in RTA_VIA" : "IPv6 gateways are not supported");
      return alen != 16 ? -EINVAL : -EAFNOSUPPORT;
    } else {
      nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
      return -EINVAL;
    }
  }
  if (tb[RTA_PRIORITY]) cfg->priority = attr_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_PREFSRC]) cfg->prefsrc = attr_u32(tb[RTA_PREFSRC]);
  if (tb[RTA_METRICS] && (err = metrics_to_config(tb[RTA_METRICS], cfg, extack))) return err;
  if (tb[RTA_TABLE]) cfg->table = attr_u32(tb[RTA_TABLE]);
  if (tb[RTA_NH_ID]) {
    *nh_id = true;
    if (cfg->oif || tb[RTA_GATEWAY] || tb[RTA_VIA] || tb[RTA_ENCAP] || tb[RTA_MULTIPATH]) {
      nl_set_err_msg(extack, "Nexthop attributes and nexthop id are mutually exclusive");
      return -EINVAL;
    }
  }
  if (tb[RTA_GATEWAY] && tb[RTA_VIA]) {
    nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
    return -EINVAL;
  }
  if (tb[RTA_ENCAP]) return -EOPNOTSUPP;  // no light-weight tunnels
  // Smallest form: one path per route until multipath routes are built with the path choice.
  if (tb[RTA_MULTIPATH]) return -EOPNOTSUPP;
  return 0;
}

int fib_route_add_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct fib_route_config cfg;
  bool nh_id;
  int err = route_request_to_config(skb, nlh, &cfg, &nh_id, extack);
  if (err) return err;
  if (nh_id) {
    // No nexthop objects exist, so no id names one.
    nl_set_err_msg(extack, "Nexthop id does not exist");
    return -EINVAL;
  }
  struct fib_table *tb = fib_new_table(cfg.net, cfg.table);
  if (!tb) return -ENOBUFS;
  const char *msg = nullptr;
  struct fib_info *fi = fib_info_build(&cfg, &msg);
  if (IS_ERR(fi)) {
    if (msg) nl_set_err_msg(extack, msg);
    return (int)PTR_ERR(fi);
  }
  struct fib_route_request req = {cfg.dst, cfg.dst_len, cfg.tos, cfg.type, cfg.nlflags, fi};
  err = fib_route_add_and_notify(tb, &req, nlh, netlink_cb_of(skb)->port, &msg);
  if (err && msg) nl_set_err_msg(extack, msg);
  return err;
}

int fib_route_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct fib_route_config cfg;
  bool nh_id;
  int err = route_request_to_config(skb, nlh, &cfg, &nh_id, extack);
  if (err) return err;
  if (nh_id) {
    nl_set_err_msg(extack, "Nexthop id does not exist");
    return -EINVAL;
  }
  struct fib_table *tb = fib_get_table(cfg.net, cfg.table ? cfg.table : RT_TABLE_MAIN);
  if (!tb) {
    nl_set_err_msg(extack, "FIB table does not exist");
    return -ESRCH;
  }
  const char *msg = nullptr;
  err = fib_route_remove_and_notify(tb, &cfg, nlh, netlink_cb_of(skb)->port, &msg);
  if (err && msg) nl_set_err_msg(extack, msg);
  return err;
}

int __init fib_route_requests_init(void) {
  rtnl_register(2, 24, fib_route_add_request, nullptr, 0);
  rtnl_register(2, 25, fib_route_delete_request, nullptr, 0);
  return 0;
}

} // namespace

fs_initcall(fib_route_requests_init);
