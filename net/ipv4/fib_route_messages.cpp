// IPv4 route messages: the message a route becomes in dumps, notifications
// and replies, the encoding of its nexthops, the notifications of added and
// removed routes to the IPv4 route group, and the route dump.
#include "af_inet_internal.h"
#include "net/addrconf.h"
#include "fib_kernel_routes.h"
#include "route_internal.h"
#include "net/lwtunnel.h"
#include "net/nexthop.h"
#include "net/fib_notifier.h"
#include "nolvo/socket.h"
#include "net/net_namespace.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"

namespace {

enum : int {
  RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_PREFSRC = 7, RTA_MULTIPATH = 9, RTA_FLOW = 11,
  RTA_TABLE = 15, RTA_VIA = 18, RTA_ENCAP_TYPE = 21, RTA_ENCAP = 22, RTA_NH_ID = 30, RTA_MAX_KNOWN = 30,
};
constexpr unsigned int RTNLGRP_IPV4_ROUTE = 7;
constexpr u32 RTM_F_CLONED = 0x200, RTM_F_PREFIX = 0x800, RTM_F_OFFLOAD = 0x4000, RTM_F_TRAP = 0x8000;

struct route_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(route_header) == 12, "wire format");

} // namespace

namespace {

// Whether the nexthop's device ignores routes with link down, by the
// settings of the nexthop's family: IPv4 (the device's or all devices'), or
// the device's IPv6 settings, as IPv6 route messages read them.
bool nexthop_ignores_linkdown(const struct fib_nh_common *nhc) {
  if (nhc->family != 10) return fib_nh_ignores_linkdown(nhc);
  const struct inet6_device *idev = nhc->dev ? __in6_dev_get(nhc->dev) : nullptr;
  return idev && idev->cnf.ignore_routes_with_linkdown;
}

} // namespace

int fib_nexthop_info(struct skbuff *skb, const struct fib_nh_common *nhc, u8 rt_family, u8 *flags, bool skip_oif) {
  if (nhc->flags & RTNH_F_DEAD) *flags |= RTNH_F_DEAD;
  if (nhc->flags & RTNH_F_LINKDOWN) {
    *flags |= RTNH_F_LINKDOWN;
    // Dead as well where the device ignores routes with link down.
    if (nexthop_ignores_linkdown(nhc)) *flags |= RTNH_F_DEAD;
  }
  if (nhc->gw_family == 2 && nla_put(skb, RTA_GATEWAY, 4, &nhc->gw4)) return -EMSGSIZE;
  if (nhc->gw_family == 10) {
    // An IPv6 gateway: RTA_GATEWAY in an IPv6 route's message, RTA_VIA with its family in an IPv4 one's.
    if (rt_family == 10) {
      if (nla_put(skb, RTA_GATEWAY, 16, &nhc->gw6)) return -EMSGSIZE;
    } else {
      struct {
        u16 family;
        u8 addr[16];
      } __attribute__((packed)) via = {10, {}};
      static_assert(sizeof(via) == 18, "wire format");
      __builtin_memcpy(via.addr, &nhc->gw6, 16);
      if (nla_put(skb, RTA_VIA, sizeof(via), &via)) return -EMSGSIZE;
    }
  }
  *flags |= (u8)(nhc->flags & (RTNH_F_ONLINK | 0x8));
  if (!skip_oif && nhc->dev && nla_put_u32(skb, RTA_OIF, (u32)nhc->dev->ifindex)) return -EMSGSIZE;
  if (nhc->lwtstate && lwtunnel_fill_encap(skb, nhc->lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0) return -EMSGSIZE;
  return 0;
}

int fib_add_nexthop(struct skbuff *skb, const struct fib_nh_common *nhc, int weight, u8 rt_family, u32 classid) {
  struct rtnexthop {
    u16 len;
    u8 flags, hops;
    int ifindex;
  };
  auto *rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
  if (!rtnh) return -EMSGSIZE;
  rtnh->hops = (u8)(weight - 1);
  rtnh->ifindex = nhc->dev ? nhc->dev->ifindex : 0;
  u8 flags = 0;
  if (fib_nexthop_info(skb, nhc, rt_family, &flags, true)) return -EMSGSIZE;
  rtnh->flags = flags;
  if (classid && nla_put_u32(skb, RTA_FLOW, classid)) return -EMSGSIZE;
  rtnh->len = (u16)(skb->tail - (u8 *)rtnh);
  return 0;
}

int fib_route_fill(struct skbuff *skb, u32 portid, u32 seq, int event, const struct fib_route_fill_info *ri,
                   unsigned int nlflags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(route_header), (int)nlflags);
  if (!nlh) return -EMSGSIZE;
  const struct fib_info *fi = ri->info;
  auto *rtm = (route_header *)nlmsg_data(nlh);
  rtm->family = 2;
  rtm->dst_len = ri->dst_len;
  rtm->src_len = 0;
  rtm->tos = ri->tos;
  rtm->table = ri->tb_id < 256 ? (u8)ri->tb_id : 252;
  rtm->type = ri->type;
  rtm->flags = fi->flags;
  rtm->scope = fi->scope;
  rtm->protocol = fi->protocol;
  if (nla_put_u32(skb, RTA_TABLE, ri->tb_id)) goto nla_put_failure;
  if (rtm->dst_len && nla_put(skb, RTA_DST, 4, &ri->dst)) goto nla_put_failure;
  if (fi->priority && nla_put_u32(skb, RTA_PRIORITY, fi->priority)) goto nla_put_failure;
  {
    static_assert(RTAX_MAX == RTAX_METRICS, "a record's metrics block holds every metric");
    if (rtnetlink_put_metrics(skb, fi->metrics->metrics) < 0) goto nla_put_failure;
  }
  if (fi->prefsrc && nla_put(skb, RTA_PREFSRC, 4, &fi->prefsrc)) goto nla_put_failure;
  if (fi->nexthop_obj) {
    if (nla_put_u32(skb, RTA_NH_ID, fi->nexthop_obj->id)) goto nla_put_failure;
    if (nexthop_is_blackhole(fi->nexthop_obj)) rtm->type = RTN_BLACKHOLE;
    // Listeners that predate nexthop objects also get the paths spelled out
    // (a blackhole's: the loopback device it is bound to).
    if (inet_net_defaults(fi->net)->nexthop_compat_mode) {
      int n = fib_info_num_path(fi);
      if (n == 1) {
        u8 flags = 0;
        if (fib_nexthop_info(skb, fib_info_nhc(fi, 0), 2, &flags, false)) goto nla_put_failure;
        rtm->flags = flags;
      } else {
        struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
        if (!mp) goto nla_put_failure;
        for (int i = 0; i < n; i++)
          if (fib_add_nexthop(skb, fib_info_nhc(fi, i), nexthop_path_weight(fi->nexthop_obj, i), 2, 0))
            goto nla_put_failure;
        nla_nest_end(skb, mp);
      }
    }
  } else if (fi->nhs == 1) {
    u8 flags = 0;
    if (fib_nexthop_info(skb, &fi->nh[0], 2, &flags, false)) goto nla_put_failure;
    if (fi->nh[0].class_id && nla_put_u32(skb, RTA_FLOW, fi->nh[0].class_id)) goto nla_put_failure;
    rtm->flags = flags;
  } else {
    struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp) goto nla_put_failure;
    for (int i = 0; i < fi->nhs; i++)
      if (fib_add_nexthop(skb, &fi->nh[i], fi->nh[i].weight, 2, fi->nh[i].class_id)) goto nla_put_failure;
    nla_nest_end(skb, mp);
  }
  if (ri->offload) rtm->flags |= RTM_F_OFFLOAD;
  if (ri->trap) rtm->flags |= RTM_F_TRAP;
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void fib_route_notify(int event, __be32 key, const struct fib_alias *fa, int dst_len, u32 tb_id,
                      const struct nlmsg_header *req, u32 portid, unsigned int nlm_flags) {
  struct net_namespace *net = fa->info->net;
  u32 seq = req ? req->seq : 0;
  int paths = fib_info_num_path(fa->info);
  size_t size = 212 + (size_t)nla_total_size(paths * 28);
  for (int i = 0; i < paths; i++) {
    // Room for each nexthop's encapsulation and its kind.
    const struct fib_nh_common *nhc = fib_info_nhc(fa->info, i);
    int encap = lwtunnel_get_encap_size(nhc->lwtstate);
    if (encap) size += (size_t)(encap + nla_total_size(2));
    if (nhc->gw_family == 10) size += 16;  // RTA_VIA is longer than an IPv4 RTA_GATEWAY

  }
  struct skbuff *skb = nlmsg_new(size, GFP_KERNEL);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, -ENOBUFS);
    return;
  }
  struct fib_route_fill_info ri = {fa->info, tb_id, key, (u8)dst_len, fa->tos, fa->type, fa->offloaded, fa->trapped};
  int err = fib_route_fill(skb, portid, seq, event, &ri, nlm_flags);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
    return;
  }
  rtnl_notify(skb, net, portid, RTNLGRP_IPV4_ROUTE, req, GFP_KERNEL);
}

int fib_route_add_and_notify(struct fib_table *tb, const struct fib_route_request *req,
                             const struct nlmsg_header *nlh, u32 portid, const char **msg) {
  struct fib_info *fi = req->info;
  struct net_namespace *net = fi->net;
  u16 reply_flags = 0;
  int err = fib_table_add_route(tb, req, msg, &reply_flags);
  // A replacement by the very route that is there changes nothing: no notice.
  if (err || !reply_flags) return err;
  // The message is made from the request's values: the route it added carries them.
  struct fib_alias fa = {};
  fa.info = fi;
  fa.tos = req->tos;
  fa.type = req->type;
  fib_route_notify(24, req->dst, &fa, req->dst_len, tb->id, nlh, portid, reply_flags);
  ip_route_cache_flush(net);
  return 0;
}

namespace {

struct removal_report {
  const struct fib_route_config *cfg;
  const struct nlmsg_header *nlh;
  u32 portid;
};

void report_removed(struct fib_table *tb, const struct fib_alias *fa, void *ctx) {
  auto *r = (struct removal_report *)ctx;
  fib_route_notify(25, r->cfg->dst, fa, r->cfg->dst_len, tb->id, r->nlh, r->portid, 0);
}

} // namespace

int fib_route_remove_and_notify(struct fib_table *tb, const struct fib_route_config *cfg,
                                const struct nlmsg_header *nlh, u32 portid, const char **msg) {
  struct removal_report r = {cfg, nlh, portid};
  int err = fib_table_remove_config_report(tb, cfg, msg, report_removed, &r);
  if (!err) ip_route_cache_flush(cfg->net);
  return err;
}

// ---- the route dump --------------------------------------------------------------------------------------------

int ip_valid_fib_dump_req(struct net_namespace *net, const struct nlmsg_header *nlh, struct route_dump_filter *f,
                          struct netlink_dump_cb *cb) {
  struct netlink_extended_ack *extack = cb->extack;
  ASSERT_RTNL_AT("net/ipv4/fib_frontend", 902);
  if (nlh->len < nlmsg_msg_size(sizeof(route_header))) {
    nl_set_err_msg(extack, "Invalid header for FIB dump request");
    return -EINVAL;
  }
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  if (rtm->dst_len || rtm->src_len || rtm->tos || rtm->scope) {
    nl_set_err_msg(extack, "Invalid values in header for FIB dump request");
    return -EINVAL;
  }
  if (rtm->flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
    nl_set_err_msg(extack, "Invalid flags for FIB dump request");
    return -EINVAL;
  }
  if (rtm->flags & RTM_F_CLONED) f->dump_routes = false;
  else f->dump_exceptions = false;
  f->flags = rtm->flags;
  f->protocol = rtm->protocol;
  f->type = rtm->type;
  f->table = rtm->table;
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  static_assert(RTA_MAX_KNOWN == FIB_ROUTE_ATTR_MAX, "the route requests' policy");
  int err = nlmsg_parse_deprecated_strict(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, fib_route_policy(), extack);
  if (err < 0) return err;
  for (int i = 0; i <= RTA_MAX_KNOWN; i++) {
    if (!tb[i]) continue;
    if (i == RTA_TABLE) {
      f->table = nla_get_u32(tb[i]);
    } else if (i == RTA_OIF) {
      f->dev = __dev_get_by_index(net, (int)nla_get_u32(tb[i]));
      if (!f->dev) return -ENODEV;
    } else {
      nl_set_err_msg(extack, "Unsupported attribute in dump request");
      return -EINVAL;
    }
  }
  if (f->flags || f->protocol || f->type || f->table || f->dev) {
    f->filter_set = true;
    cb->answer_flags = NLM_F_DUMP_FILTERED;
  }
  return 0;
}
EXPORT_SYMBOL(ip_valid_fib_dump_req);

namespace {

bool filtered_out(const struct route_dump_filter *f, const struct fib_alias *fa) {
  if (!f->filter_set) return false;
  if (f->type && fa->type != f->type) return true;
  if (f->protocol && fa->info->protocol != f->protocol) return true;
  if (f->dev && !fib_info_nh_uses_dev(fa->info, f->dev)) return true;
  return false;
}

// The routes of one leaf from alias cb->args[4], entry cb->args[5] on: the
// route message is entry 0 of its alias, its learned exceptions the entries
// after it.  A full skb stops with both indexes saved.
int dump_leaf(struct fib_table *tb, __be32 dst, struct hlist_head *leaf, struct skbuff *skb,
              struct netlink_dump_cb *cb, const struct route_dump_filter *f) {
  unsigned int flags = NLM_F_MULTI;
  if (f->filter_set || !f->dump_routes || !f->dump_exceptions) flags |= NLM_F_DUMP_FILTERED;
  int s_i = (int)cb->args[4], s_fa = (int)cb->args[5], i = 0;
  struct fib_alias *fa;
  hlist_for_each_entry(fa, leaf, link) {
    if (i < s_i || fa->tb_id != tb->id || filtered_out(f, fa)) {
      i++;
      continue;
    }
    int i_fa = 0, err = 0;
    if (f->dump_routes) {
      if (!s_fa) {
        struct fib_route_fill_info ri = {fa->info, tb->id, dst, (u8)(32 - fa->slen), fa->tos, fa->type,
                                         fa->offloaded, fa->trapped};
        err = fib_route_fill(skb, netlink_cb_of(cb->skb)->port, cb->nlh->seq, 24, &ri, flags);
      }
      if (!err) i_fa++;
    }
    if (!err && f->dump_exceptions) err = route_exception_dump(skb, cb, tb->id, fa->info, &i_fa, s_fa, flags);
    if (err) {
      cb->args[4] = i;
      cb->args[5] = i_fa;
      return err;
    }
    s_fa = 0;  // only the alias the dump stopped in resumes inside
    i++;
  }
  cb->args[4] = i;
  return 0;
}

// A table's routes in key order.  cb->args[2] counts the leaves done,
// cb->args[3] holds the next key, cb->args[4] and [5] the place in its leaf.
int fib_table_dump_routes(struct fib_table *tb, struct skbuff *skb, struct netlink_dump_cb *cb,
                          const struct route_dump_filter *f) {
  // Done leaves with next key 0: the walk wrapped past the last address.
  if (cb->args[2] && !cb->args[3]) return 0;
  u32 key = (u32)cb->args[3], leaf_key;
  struct hlist_head *leaf;
  while ((leaf = fib_table_leaf_from(tb, key, &leaf_key))) {
    int err = dump_leaf(tb, __builtin_bswap32(leaf_key), leaf, skb, cb, f);
    if (err) {
      cb->args[3] = (long)leaf_key;
      return err;
    }
    cb->args[2]++;
    cb->args[4] = cb->args[5] = 0;
    key = leaf_key + 1;
    cb->args[3] = (long)key;
    if (!key) break;
  }
  return 0;
}

} // namespace

int fib_route_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct route_dump_filter f = {};
  f.dump_routes = f.dump_exceptions = true;
  const struct nlmsg_header *nlh = cb->nlh;
  struct net_namespace *net = sock_net(skb->sk);
  if (cb->strict_check) {
    int err = ip_valid_fib_dump_req(net, nlh, &f, cb);
    if (err < 0) return err;
  } else if (nlmsg_len(nlh) >= (int)sizeof(route_header)) {
    f.flags = ((const route_header *)nlmsg_data(nlh))->flags & (RTM_F_CLONED | RTM_F_PREFIX);
  }
  if (f.flags & RTM_F_PREFIX) return (int)skb->len;
  if (f.table) {
    struct fib_table *tb = fib_table_find(net, f.table);
    if (!tb) {
      if (((const route_header *)nlmsg_data(nlh))->family == 2) {
        nl_set_err_msg(cb->extack, "ipv4: FIB table does not exist");
        return -ENOENT;
      }
      return (int)skb->len;
    }
    int err = fib_table_dump_routes(tb, skb, cb, &f);
    return skb->len ? (int)skb->len : err;
  }
  // Every table: the bucket (cb->args[0]) and the place in it (cb->args[1]) resume the walk.
  unsigned int h = (unsigned int)cb->args[0], s_e = (unsigned int)cb->args[1], e = 0;
  bool dumped = false;
  for (; h < FIB_TABLE_BUCKETS; h++, s_e = 0) {
    e = 0;
    struct fib_table *tb;
    hlist_for_each_entry(tb, fib_table_bucket(net, h), hash_link) {
      if (e < s_e) {
        e++;
        continue;
      }
      // A table after the first of this part starts at its beginning.
      if (dumped) cb->args[2] = cb->args[3] = cb->args[4] = cb->args[5] = 0;
      int err = fib_table_dump_routes(tb, skb, cb, &f);
      if (err) {
        cb->args[0] = h;
        cb->args[1] = e;
        return skb->len ? (int)skb->len : err;
      }
      dumped = true;
      e++;
    }
  }
  cb->args[0] = h;
  cb->args[1] = e;
  return (int)skb->len;
}

// Route get shares type 26 with the dump: the request handler is the route query's.
int inet_route_get_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);

namespace {

int __init fib_route_messages_init(void) {
  rtnl_register_handler(2, 26, inet_route_get_request, fib_route_dump_request, RTNL_FLAG_DOIT_UNLOCKED);
  return 0;
}

} // namespace

rootfs_initcall(fib_route_messages_init);

namespace {

// Who changed the object: the notices carry the request's sequence number.
struct updated_request {
  const struct nlmsg_header *nlh;
  u32 portid;
};

// A route whose nexthop object changed is told anew to user space and to the FIB notifier chain.
int notify_if_updated(struct fib_table *, __be32 dst, const struct fib_alias *fa, void *ctx) {
  if (!fa->info->nexthop_updated) return 0;
  const auto *req = (const struct updated_request *)ctx;
  fib_route_notify(24, dst, fa, 32 - fa->slen, fa->tb_id, req->nlh, req->portid, NLM_F_REPLACE);
  struct fib_entry_notice info = {
      {AF_INET, nullptr}, __builtin_bswap32(dst), (int)(32 - fa->slen), fa->info, fa->tos, fa->type, fa->tb_id};
  fib4_notify_all(fa->info->net, FIB_EVENT_ENTRY_REPLACE, &info.info);
  return 0;
}

int notify_table_updated(struct fib_table *tb, void *ctx) {
  fib_table_walk(tb, notify_if_updated, ctx);
  return 0;
}

} // namespace

void fib_tables_notify_updated(struct net_namespace *net, const struct nlmsg_header *nlh, u32 portid) {
  struct updated_request req = {nlh, portid};
  fib_tables_walk(net, notify_table_updated, &req);
}
