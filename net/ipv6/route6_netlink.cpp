// IPv6 routes over routing netlink and ioctl: route requests (new, delete,
// multipath), the message a forwarding entry becomes in notifications,
// dumps and get replies, the resumable route dump, the route ioctls, and
// the two route files of /proc/net ("ipv6_route" and "rt6_stats").
#include "net/l3mdev.h"
#include "net/mroute6.h"
#include "net/route6_exception.h"
#include "net/lwtunnel.h"
#include "net/addrconf.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ip_fib.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/nexthop.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "ip6_fib_internal.h"
#include "../ipv4/af_inet_internal.h"

namespace {

// Translates between user space's view of IPv6 routes and the forwarding tree. Requests are parsed
// into an ip6_route_config and then added or deleted, one entry per next hop for a multipath
// request; rt6_fill_message builds the answers for notifications, get and dump alike. Dumps,
// listener replay and the proc listing walk the tree with a fib6_tree_cursor, which stays linked
// while a walk is suspended and must be unlinked before its memory goes. A root serial that
// changed meanwhile makes a suspended walk start over and pass over what it had counted. Tree
// access runs with bottom halves off.
enum : int {
  RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_PREFSRC = 7,
  RTA_METRICS = 8, RTA_MULTIPATH = 9, RTA_CACHEINFO = 12, RTA_TABLE = 15, RTA_MARK = 16, RTA_VIA = 18, RTA_PREF = 20,
  RTA_ENCAP_TYPE = 21, RTA_ENCAP = 22, RTA_EXPIRES = 23, RTA_UID = 25, RTA_IP_PROTO = 27, RTA_SPORT = 28,
  RTA_DPORT = 29, RTA_NH_ID = 30, RTA_MAX_KNOWN = 30,
};
constexpr unsigned int RTNLGRP_IPV6_ROUTE = 11;
constexpr u32 RTM_F_CLONED = 0x200, RTM_F_FIB_MATCH = 0x2000, RTM_F_PREFIX = 0x800;
constexpr u16 NLM_F_APPEND_REQ = 0x800;

// The fixed part after the netlink header: eight single bytes and a 32-bit word, 12 bytes without
// padding. User space shares this layout, so fields cannot be moved or widened.
struct route_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(route_header) == 12, "wire format");

// A next-hop record inside a multipath attribute.
struct route_nexthop {
  // Covers this header and the attributes behind it, but not the padding up to the next record;
  // hops holds the weight minus one.
  u16 len;
  u8 flags, hops;
  int ifindex;
};
static_assert(sizeof(route_nexthop) == 8, "wire format");

// The route ioctl request.
struct route_ioctl_request {
  struct in6_addr dst, src, gateway;
  u32 type;
  u16 dst_len, src_len;
  u32 metric;
  u32 info;  // lifetime in ticks
  u32 flags;
  int ifindex;
};
// Three addresses take 48 bytes and the remaining fields 24, with no padding between them.
static_assert(sizeof(route_ioctl_request) == 72, "user ABI");

// Built at compile time. RTA_DST and RTA_SRC get no length here, which is why each parser below
// checks those two lengths itself.
struct route_policy_table {
  struct nla_policy p[RTA_MAX_KNOWN + 1];
  constexpr route_policy_table() : p{} {
    // Entry 0 belongs to no attribute and carries this setting: attributes numbered from RTA_NH_ID
    // up are checked strictly, older ones leniently.
    p[0].strict_start_type = RTA_NH_ID;
    constexpr int u32s[] = {RTA_IIF, RTA_OIF, RTA_PRIORITY, RTA_TABLE, RTA_MARK, RTA_EXPIRES, RTA_UID, RTA_NH_ID};
    for (int i : u32s) p[i].type = NLA_U32;
    constexpr int u16s[] = {RTA_ENCAP_TYPE, RTA_SPORT, RTA_DPORT};
    for (int i : u16s) p[i].type = NLA_U16;
    p[RTA_PREF].type = NLA_U8;
    p[RTA_IP_PROTO].type = NLA_U8;
    // ip6_route_config_from_msg copies 16 bytes from both address attributes without a check of
    // its own and relies on this minimum.
    p[RTA_GATEWAY].len = 16;
    p[RTA_PREFSRC].len = 16;
    // At least one whole next-hop record.
    p[RTA_MULTIPATH].len = 8;
    p[RTA_METRICS].type = NLA_NESTED;
    p[RTA_ENCAP].type = NLA_NESTED;
  }
};
constexpr route_policy_table route_policy_tbl;
const struct nla_policy *const route_policy = route_policy_tbl.p;

struct net_namespace *request_net(const struct skbuff *skb) { return sock_net(skb->sk); }

// Fills cfg from a new or delete request. The metrics, multipath and encapsulation pointers lead
// into the message itself, so cfg must not be used after the message is gone.
int ip6_route_config_from_msg(struct skbuff *skb, struct nlmsg_header *nlh, struct ip6_route_config *cfg,
                              struct netlink_extended_ack *extack) {
  // The netlink header takes 16 bytes and the route header 12, so 28 is the shortest length that
  // may be read.
  if (nlh->len <= 27) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  int err = nlmsg_parse_deprecated(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_policy, extack);
  if (err < 0) return err;
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  *cfg = {};
  // Eight bits wide in the header; RTA_TABLE, when present, replaces it further down and can name
  // larger tables.
  cfg->table = rtm->table;
  cfg->dst_len = rtm->dst_len;
  cfg->src_len = rtm->src_len;
  cfg->flags = RTF6_UP;
  cfg->protocol = rtm->protocol;
  cfg->type = rtm->type;
  cfg->nlinfo.nlh = nlh;
  cfg->nlinfo.portid = netlink_cb_of(skb)->port;
  cfg->nlinfo.net = request_net(skb);
  // These types refuse traffic instead of forwarding it, which the rest of the routing code
  // recognises by the reject flag.
  switch (rtm->type) {
  case RTN6_BLACKHOLE: case RTN6_UNREACHABLE: case RTN6_PROHIBIT: case RTN6_THROW: case RTN6_POLICY_FAILED:
    cfg->flags |= RTF6_REJECT;
    break;
  case RTN6_LOCAL:
    cfg->flags |= RTF6_LOCAL;
    break;
  default:
    break;
  }
  if (rtm->flags & RTM_F_CLONED) cfg->flags |= RTF6_CACHE;
  // The on-link bit has the same value in the header's flags and in the configuration, so it is
  // copied as it is.
  cfg->flags |= rtm->flags & RTNH6_F_ONLINK;
  // A nexthop object brings its own gateway, device and encapsulation, so naming any of them next
  // to its id would be contradictory.
  if (tb[RTA_NH_ID]) {
    if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
      nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
      return -EINVAL;
    }
    cfg->nh_id = nla_get_u32(tb[RTA_NH_ID]);
  } else if (tb[RTA_GATEWAY]) {
    memcpy(&cfg->gateway, nla_data(tb[RTA_GATEWAY]), 16);
    cfg->flags |= RTF6_GATEWAY;
  }
  if (tb[RTA_VIA]) {
    nl_set_err_msg(extack, "IPv6 does not support RTA_VIA attribute");
    return -EINVAL;
  }
  if (tb[RTA_DST]) {
    // Whole bytes needed for the prefix: /48 needs 6 and /49 needs 7. A sender may leave out the
    // rest of the address, which stays zero from the clearing above.
    int plen = (rtm->dst_len + 7) >> 3;
    if (nla_len(tb[RTA_DST]) < plen) return -EINVAL;
    // The copy is capped at 16 because the length byte can claim up to 255 bits, which would be 32
    // bytes.
    memcpy(&cfg->dst, nla_data(tb[RTA_DST]), (size_t)plen > 16 ? 16 : (size_t)plen);
  }
  if (tb[RTA_SRC]) {
    int plen = (rtm->src_len + 7) >> 3;
    if (nla_len(tb[RTA_SRC]) < plen) return -EINVAL;
    memcpy(&cfg->src, nla_data(tb[RTA_SRC]), (size_t)plen > 16 ? 16 : (size_t)plen);
  }
  if (tb[RTA_PREFSRC]) memcpy(&cfg->prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
  if (tb[RTA_OIF]) cfg->ifindex = (int)nla_get_u32(tb[RTA_OIF]);
  if (tb[RTA_PRIORITY]) cfg->metric = nla_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_METRICS]) {
    cfg->metrics = nla_data(tb[RTA_METRICS]);
    cfg->metrics_len = nla_len(tb[RTA_METRICS]);
  }
  if (tb[RTA_TABLE]) cfg->table = nla_get_u32(tb[RTA_TABLE]);
  if (tb[RTA_MULTIPATH]) {
    cfg->multipath = nla_data(tb[RTA_MULTIPATH]);
    cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
    // The encapsulation types inside the records are checked before the route is built, so a bad
    // one fails the request with nothing created.
    err = lwtunnel_valid_encap_type_attr(cfg->multipath, cfg->multipath_len, extack);
    if (err < 0) return err;
  }
  if (tb[RTA_PREF]) {
    u8 pref = nla_get_u8(tb[RTA_PREF]);
    // Other values leave the preference bits clear instead of failing the request.
    if (pref == 1 || pref == 3) cfg->flags |= rtf6_pref(pref);
  }
  if (tb[RTA_ENCAP]) cfg->encap = tb[RTA_ENCAP];
  if (tb[RTA_ENCAP_TYPE]) {
    cfg->encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
    err = lwtunnel_valid_encap_type(cfg->encap_type, extack);
    if (err < 0) return err;
  }
  if (tb[RTA_EXPIRES]) {
    u32 secs = nla_get_u32(tb[RTA_EXPIRES]);
    // All ones means no expiry, so the flag stays clear and entry_expired-style checks do not
    // apply.
    if (secs != 0xffffffffu) {
      // The cap keeps the product with HZ in range: at 100 ticks a second it gives 2147483600,
      // just below 2^31.
      if (secs > 21474836u) secs = 21474836u;
      cfg->expires = (unsigned long)secs * HZ;
      cfg->flags |= RTF6_EXPIRES;
    }
  }
  return 0;
}

// ---- messages ------------------------------------------------------------------------------------------

int put_nexthop_info(struct skbuff *skb, const struct fib6_nh *nh, u8 *flags, bool skip_oif) {
  // Adds to *flags and does not clear it, so the caller starts it at zero. Any failure means the
  // message has no room left.
  if (nh->flags & RTNH6_F_DEAD) *flags |= RTNH6_F_DEAD;
  if (nh->flags & RTNH6_F_LINKDOWN) {
    *flags |= RTNH6_F_LINKDOWN;
    const struct inet6_device *idev = nh->dev ? __in6_dev_get(nh->dev) : nullptr;
    // Lookups pass over a link-down next hop on such a device, so user space is told it is dead as
    // well.
    if (idev && idev->cnf.ignore_routes_with_linkdown) *flags |= RTNH6_F_DEAD;
  }
  *flags |= nh->flags & RTNH6_F_ONLINK;
  if (nh->gw_family == 10 && nla_put(skb, RTA_GATEWAY, 16, &nh->gw)) return -EMSGSIZE;
  // Multipath records carry the interface in their header, so their caller asks for the attribute
  // to be left out.
  if (!skip_oif && nh->dev && nla_put_u32(skb, RTA_OIF, (u32)nh->dev->ifindex)) return -EMSGSIZE;
  if (nh->lwtstate && lwtunnel_fill_encap(skb, nh->lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0) return -EMSGSIZE;
  return 0;
}

// The record's header is reserved first and its length filled in last, once the attributes behind
// it are written.
int put_nexthop_record(struct skbuff *skb, const struct fib6_nh *nh, u32 weight) {
  auto *rtnh = (route_nexthop *)nla_reserve_nohdr(skb, sizeof(route_nexthop));
  if (!rtnh) return -EMSGSIZE;
  // The inverse of what multipath_add reads: weight 1 travels as 0, weight 256 as 255.
  rtnh->hops = (u8)(weight - 1);
  rtnh->ifindex = nh->dev ? nh->dev->ifindex : 0;
  u8 flags = 0;
  if (put_nexthop_info(skb, nh, &flags, true)) return -EMSGSIZE;
  rtnh->flags = flags;
  // The distance from the record's start to the end of the data, so it includes the attributes
  // just written.
  rtnh->len = (u16)(skb->tail - (u8 *)rtnh);
  return 0;
}

// An object's next hops as compatibility mode describes them: a multipath
// group's members as multipath records, else the first member's next hop.
int put_object_nexthops(struct skbuff *skb, struct nexthop_object *obj, u8 *flags) {
  if (nexthop_is_multipath(obj)) {
    struct nexthop_group *g = rcu_dereference_raw(obj->group);
    struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp) return -EMSGSIZE;
    for (u16 i = 0; i < g->count; i++) {
      // The weight comes from the group's entry and not from the next hop, which several groups
      // may share. Members of another family are left out.
      struct nexthop_info *nhi = rcu_dereference_raw(g->entries[i].member->info);
      // The nest is left open on failure; the caller cancels the whole message, which removes it
      // too.
      if (nhi->family == 10 && put_nexthop_record(skb, &nhi->nh6, g->entries[i].weight)) return -EMSGSIZE;
    }
    nla_nest_end(skb, mp);
    return 0;
  }
  const struct fib6_nh *nh = nexthop_fib6_nh(obj);
  // An object without an IPv6 next hop adds nothing and is not an error.
  return nh ? put_nexthop_info(skb, nh, flags, false) : 0;
}

} // namespace

// An upper bound for the notification buffer, to be raised whenever rt6_fill_message learns a new
// attribute. An entry with two siblings and no encapsulation gets 324 + 64 = 388 bytes.
unsigned int rt6_message_size(const struct fib6_info *f6i) {
  unsigned int size = 324 + 32 * f6i->sibling_count;
  // Room for the encapsulation of each next hop, with its kind.
  auto encap = [](const struct fib6_nh *nh) -> unsigned int {
    // Zero means no encapsulation; otherwise the 16-bit type attribute adds its own padded size.
    int n = lwtunnel_get_encap_size(nh->lwtstate);
    return n ? (unsigned int)(n + nla_total_size(2)) : 0;
  };
  if (struct nexthop_object *obj = f6i->nexthop_obj) {
    // The object's id, and its members as compatibility mode describes them.
    size += 8;
    int n = nexthop_num_path(obj);
    for (int i = 0; i < n; i++) {
      // A single object counts as its own one member, so groups and single objects go through the
      // same loop.
      struct nexthop_info *nhi = rcu_dereference_raw(obj->is_group ? rcu_dereference_raw(obj->group)->entries[i].member
                                                                    : obj)->info;
      size += 32 + (nhi->family == 10 ? encap(&nhi->nh6) : 0);
    }
    return size;
  }
  // Entries without a next hop of their own end here, before nh[0] is touched.
  if (!(f6i->bits & FIB6_HAS_NH)) return size;
  size += encap(&f6i->nh[0]);
  const struct fib6_info *sib;
  list_for_each_entry(sib, &f6i->siblings, siblings) size += encap(&sib->nh[0]);
  return size;
}

// Describes the entry itself when dst is null, else a concrete route made from it, with that
// route's keys, flags, metrics and gateway. Returns 0 with a finished message, -EMSGSIZE when it
// did not fit, or 1 when multicast routing will answer later. Every failure after the header
// cancels the message, so the buffer never holds half of one.
int rt6_fill_message(struct net_namespace *net, struct skbuff *skb, struct fib6_info *rt, struct rt6_entry *dst,
                     const struct in6_addr *daddr, const struct in6_addr *saddr, int iif, int type, u32 portid,
                     u32 seq, unsigned int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(route_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  const struct rt6key *dk = dst ? &dst->dst_key : &rt->dst;
  const struct rt6key *sk = dst ? &dst->src_key : &rt->src;
  u32 rt_flags = dst ? dst->route_flags : rt->flags;
  u32 table = rt->table ? rt->table->id : 0;
  auto *rtm = (route_header *)nlmsg_data(nlh);
  rtm->family = 10;
  // With an address given the message is about that one host, hence 128 in place of the prefix
  // length.
  rtm->dst_len = (u8)(daddr ? 128 : dk->plen);
  rtm->src_len = (u8)(saddr ? 128 : sk->plen);
  rtm->tos = 0;
  // Ids from 256 up do not fit the byte, which then reads 252; the full id, say 1000, is in
  // RTA_TABLE.
  rtm->table = table < 256 ? (u8)table : 252;
  rtm->protocol = rt->protocol;
  rtm->scope = 0;
  // The entry's own type does not reflect that its object is a blackhole.
  rtm->type = rt->nexthop_obj && nexthop_is_blackhole(rt->nexthop_obj) ? RTN6_BLACKHOLE : rt->type;
  rtm->flags = (rt_flags & RTF6_CACHE) ? RTM_F_CLONED : 0;
  if (nla_put_u32(skb, RTA_TABLE, table)) goto fail;
  if (daddr) {
    if (nla_put(skb, RTA_DST, 16, daddr)) goto fail;
  } else if (rtm->dst_len && nla_put(skb, RTA_DST, 16, &dk->addr)) {
    goto fail;
  }
  if (saddr) {
    if (nla_put(skb, RTA_SRC, 16, saddr)) goto fail;
  } else if (rtm->src_len && nla_put(skb, RTA_SRC, 16, &sk->addr)) {
    goto fail;
  }
  if (iif && dst && daddr && ipv6_addr_is_multicast(daddr)) {
    // Multicast routing answers for a group arriving on an interface (the
    // answer may wait for the daemon); one it has no slot for is -ENODEV.
    // A fill for the entry alone has no route to ask about.
    skb->dev = dev_get_by_index_rcu(net, iif);
    int err = mr6_route_query(net, skb, saddr ? saddr : &in6addr_any, daddr, (struct route_msg_header *)rtm, portid);
    // Positive means the query filled the message in and the rest follows; zero means the answer
    // is deferred, which becomes 1 because 0 stands for success here.
    if (err <= 0) {
      nlmsg_cancel(skb, nlh);
      return err < 0 ? err : 1;
    }
  } else if (iif) {
    if (nla_put_u32(skb, RTA_IIF, (u32)iif)) goto fail;
  } else if (daddr) {
    struct in6_addr pref;
    // Without a configured preferred source, the address that source selection would pick for this
    // destination on the first next hop's device is reported; if there is none, the attribute is
    // left out.
    if (rt->prefsrc.plen) {
      if (nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr)) goto fail;
    } else if (const struct fib6_nh *first = fib6_info_nh(rt);
               first && first->dev && !ipv6_dev_get_saddr(net, first->dev, daddr, 0, &pref)) {
      if (nla_put(skb, RTA_PREFSRC, 16, &pref)) goto fail;
    }
  }
  if (rt->prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->prefsrc.addr)) goto fail;
  {
    // A concrete route reports its own metrics (a learned path MTU among them).
    const u32 *m = dst ? dst_metrics_ptr(&dst->dst) : rt->metrics->metrics;
    if (rtnetlink_put_metrics(skb, m) < 0) goto fail;
  }
  if (nla_put_u32(skb, RTA_PRIORITY, rt->metric)) goto fail;
  if (dst) {
    if ((rt_flags & RTF6_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &dst->gateway)) goto fail;
    if (dst->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)dst->dst.dev->ifindex)) goto fail;
  } else if (rt->sibling_count) {
    struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp) goto fail;
    // The entry's own next hop comes first, since the sibling list does not include the entry it
    // starts from.
    if (put_nexthop_record(skb, &rt->nh[0], rt->nh[0].weight)) goto fail;
    struct fib6_info *sib;
    list_for_each_entry(sib, &rt->siblings, siblings) {
      if (put_nexthop_record(skb, &sib->nh[0], sib->nh[0].weight)) goto fail;
    }
    nla_nest_end(skb, mp);
  } else if (struct nexthop_object *obj = rt->nexthop_obj) {
    // The id alone is enough for readers that know objects; the members are spelled out as well
    // when compatibility mode is on.
    if (nla_put_u32(skb, RTA_NH_ID, obj->id)) goto fail;
    u8 nhflags = 0;
    if (inet_net_defaults(net)->nexthop_compat_mode && put_object_nexthops(skb, obj, &nhflags)) goto fail;
    rtm->flags |= nhflags;
  } else {
    u8 nhflags = 0;
    if (put_nexthop_info(skb, &rt->nh[0], &nhflags, false)) goto fail;
    rtm->flags |= nhflags;
  }
  {
    // A concrete route reports its references, use count and idle time too.
    unsigned long exp = dst && dst->dst.expires ? dst->dst.expires : rt->expiry;
    // Ticks left, negative once the time has passed; 0 stands for no expiry.
    long expires = (rt_flags & RTF6_EXPIRES) && exp ? (long)(exp - jiffies) : 0;
    if (rtnl_put_cacheinfo(skb, dst ? &dst->dst : nullptr, 0, expires, dst ? (u32)(s32)dst->dst.error : 0)) goto fail;
  }
  if (nla_put_u8(skb, RTA_PREF, (u8)((rt_flags & RTF6_PREF_MASK) >> 27))) goto fail;
  nlmsg_end(skb, nlh);
  return 0;
fail:
  // Cuts the buffer back to where this message began, leaving earlier messages of a dump intact.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// There is no result to return, so a failure is set as an error on the group's sockets, telling
// listeners that they missed a change.
void inet6_route_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags) {
  struct net_namespace *net = info->net;
  // Repeating the request's sequence number lets the requester match the notification to what it
  // sent.
  u32 seq = info->nlh ? info->nlh->seq : 0;
  struct skbuff *skb = nlmsg_new(rt6_message_size(rt), in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, -ENOBUFS);
    return;
  }
  int err = rt6_fill_message(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
  if (err < 0) {
    // Running out of room here means rt6_message_size promised less than the message needed.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
    return;
  }
  // The buffer belongs to rtnl_notify from here on. The request header goes along so that an echo
  // can be honoured.
  rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
}

// The tree announces each route it adds or removes here.
void route6_netlink_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags) {
  inet6_route_notify(event, rt, info, nlm_flags);
}

namespace {

// ---- requests ------------------------------------------------------------------------------------------

// The records of a multipath attribute, one call per record.
template <typename Fn> void for_each_nexthop_record(const struct ip6_route_config *cfg, Fn fn) {
  const u8 *p = (const u8 *)cfg->multipath;
  int rem = cfg->multipath_len;
  // The comparison is signed on purpose: the last record may lack its padding. A final record of
  // 21 bytes advances by 24 and leaves -3, which ends the loop.
  while (rem >= (int)sizeof(route_nexthop)) {
    const auto *nh = (const route_nexthop *)p;
    // A length below the header's own size would stall the walk, and one beyond the remainder
    // would read past the attribute.
    if (nh->len < sizeof(route_nexthop) || nh->len > rem) break;
    if (!fn(nh, (const struct nlattr *)(nh + 1), nh->len - (int)sizeof(*nh))) break;
    int step = (int)((nh->len + 3u) & ~3u);
    p += step;
    rem -= step;
  }
}

// One member of a multipath request: its entry (the creation reference,
// until inserted) and its own configuration.
struct rt6_multipath_item {
  struct fib6_info *rt;
  struct ip6_route_config cfg;
  struct list_head link;
};

// Whether an earlier member already names this next hop.
bool multipath_duplicate(struct list_head *items, const struct fib6_info *rt) {
  // Two next hops are the same when they share an object, or when device, gateway and
  // encapsulation all agree; a different weight does not make them distinct.
  struct rt6_multipath_item *it;
  list_for_each_entry(it, items, link) {
    const struct fib6_nh *a = &it->rt->nh[0], *b = &rt->nh[0];
    if (it->rt->nexthop_obj && it->rt->nexthop_obj == rt->nexthop_obj) return true;
    if (a->dev == b->dev && ipv6_addr_equal(&a->gw, &b->gw) && !lwtunnel_cmp_encap(a->lwtstate, b->lwtstate))
      return true;
  }
  return false;
}

// Works in two phases: entries for all records are created first, so a bad record fails the
// request before the tree is touched; then they are inserted one by one. Failures in the second
// phase are undone by deleting what went in.
int multipath_add(struct ip6_route_config *cfg, struct netlink_extended_ack *extack) {
  LIST_HEAD(items);
  unsigned int n = 0;
  int err = 0;
  bool replace = cfg->nlinfo.nlh && (cfg->nlinfo.nlh->flags & NLM_F_REPLACE);
  // These flags go into the notification, not into the insertion, which reads the copied header
  // below.
  unsigned int nlflags = replace ? NLM_F_REPLACE : NLM_F_CREATE;
  if (cfg->nlinfo.nlh && (cfg->nlinfo.nlh->flags & NLM_F_APPEND_REQ)) nlflags |= NLM_F_APPEND_REQ;
  for_each_nexthop_record(cfg, [&](const route_nexthop *rec, const struct nlattr *attrs, int len) {
    struct ip6_route_config c = *cfg;
    // A record that names no interface keeps the one from the request, as a record without a
    // gateway keeps the request's gateway.
    if (rec->ifindex) c.ifindex = rec->ifindex;
    const struct nlattr *gw = nla_find(attrs, len, RTA_GATEWAY);
    if (gw) {
      // Attributes inside a record do not pass through the policy table, so the length must be
      // checked here before 16 bytes are copied.
      if (nla_len(gw) < 16) {
        nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
        err = -EINVAL;
        return false;
      }
      memcpy(&c.gateway, nla_data(gw), 16);
      c.flags |= RTF6_GATEWAY;
    }
    // Each record names its own encapsulation, or none.
    c.encap = nla_find(attrs, len, RTA_ENCAP);
    if (c.encap) {
      const struct nlattr *et = nla_find(attrs, len, RTA_ENCAP_TYPE);
      if (et) c.encap_type = nla_get_u16(et);
    }
    c.flags |= rec->flags & RTNH6_F_ONLINK;
    struct fib6_info *rt = ip6_route_entry_create(&c, GFP_KERNEL, extack);
    if (IS_ERR(rt)) {
      err = (int)PTR_ERR(rt);
      return false;
    }
    // An entry that cannot join a sibling ring would end up as a separate route, not as a member
    // of this one.
    if (!fib6_qualifies_for_multipath(rt)) {
      fib6_info_release(rt);
      nl_set_err_msg(extack, "Device only routes can not be added for IPv6 using the multipath API.");
      err = -EINVAL;
      return false;
    }
    // Zero on the wire is weight 1, so the weight is never zero.
    rt->nh[0].weight = (u32)rec->hops + 1;
    if (multipath_duplicate(&items, rt)) {
      fib6_info_release(rt);
      err = -EEXIST;
      return false;
    }
    auto *it = (struct rt6_multipath_item *)kzalloc(sizeof(struct rt6_multipath_item), GFP_KERNEL);
    if (!it) {
      fib6_info_release(rt);
      err = -ENOMEM;
      return false;
    }
    it->rt = rt;
    // The member's own configuration is kept for deleting exactly this next hop if a later
    // insertion fails.
    it->cfg = c;
    list_add_tail(&it->link, &items);
    n++;
    return true;
  });
  // Covers an empty attribute as well as one whose first record is malformed, where the record
  // walk stops without setting an error.
  if (!err && !n) {
    nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
    err = -EINVAL;
  }
  struct rt6_multipath_item *it, *next;
  struct rt6_multipath_item *failed = nullptr;  // the member whose insertion failed
  struct fib6_info *first = nullptr, *last = nullptr;
  unsigned int inserted = 0;
  if (!err) {
    struct nl_info info = cfg->nlinfo;
    // Listeners should see one route with all its members, so each single insertion stays silent
    // and the events are sent by hand afterwards.
    info.skip_notify = true;
    info.skip_notify_kernel = true;
    // Later members join the first: the request's flags become "create".
    struct nlmsg_header hdr = {};
    if (cfg->nlinfo.nlh) {
      // A copy, because the flags change between insertions while the original header is still
      // needed for the notifications.
      hdr = *cfg->nlinfo.nlh;
      info.nlh = &hdr;
    }
    list_for_each_entry(it, &items, link) {
      local_bh_disable();
      err = fib6_insert_route(&it->rt->table->root, it->rt, &info, extack);
      local_bh_enable();
      if (err) {
        if (replace && inserted)
          nl_set_err_msg(extack, "ipv6: multipath route replace failed (check consistency of installed routes)");
        failed = it;
        break;
      }
      if (!first) first = it->rt;
      last = it->rt;
      // With replace still set, the second member would replace the first, and with exclusive set
      // it would fail on it. Both are cleared once the first member is in.
      if (info.nlh) hdr.flags = (u16)((hdr.flags & ~(NLM_F_EXCL | NLM_F_REPLACE)) | NLM_F_CREATE);
      inserted++;
    }
  }
  if (!err && first) {
    // The chain hears of the route once, as a whole, when it leads its node
    // or joins the multipath route that does.
    struct fib6_node *fn = first->node;
    struct fib6_info *lead = fn ? fn->routes : nullptr;
    // The second half of the test covers members that joined an existing ring whose first route
    // leads the node.
    if (lead == first || (lead && fib6_qualifies_for_multipath(first) && first->metric == lead->metric &&
                          fib6_qualifies_for_multipath(lead))) {
      struct fib6_notifier_info ni = {{AF_INET6, extack}, first, n - 1};
      // The insertions were told not to notify, so the table's change count is advanced here
      // together with the event.
      first->table->change_seq++;
      // If the ring holds just this request's members, each has n - 1 siblings and the event is a
      // replacement. Three records joining a ring of two give 4 siblings against 2, so the event
      // is an append.
      err = fib6_notify_all(cfg->nlinfo.net, first->sibling_count == n - 1 ? FIB6_EVENT_REPLACE : FIB6_EVENT_APPEND,
                            &ni);
    }
  }
  if (first) {
    // Sent before any clean-up, so that the delete messages that follow match.
    struct fib6_info *shown = first;
    // After an append the message starts from the first sibling of the last inserted member, so
    // the ring is described from its older part.
    if ((nlflags & NLM_F_APPEND_REQ) && last && last->sibling_count)
      shown = list_first_entry(&last->siblings, struct fib6_info, siblings);
    inet6_route_notify(24, shown, &cfg->nlinfo, nlflags);
  }
  if (err && first) {
    list_for_each_entry(it, &items, link) {
      // Entries from the failed one on were not inserted. When it was the event chain that
      // refused, failed is null and all members are removed.
      if (it == failed) break;
      ip6_route_config_del(&it->cfg, extack);
    }
  }
  list_for_each_entry_safe(it, next, &items, link) {
    // The creation reference is dropped for inserted and uninserted members alike; for the latter
    // this frees the entry.
    fib6_info_release(it->rt);
    kfree(it);
  }
  return err;
}

// Unlike adding, this carries on after an error, so one missing next hop does not keep the others
// installed. The last error seen is returned.
int multipath_del(struct ip6_route_config *cfg, struct netlink_extended_ack *extack) {
  int last_err = 0;
  for_each_nexthop_record(cfg, [&](const route_nexthop *rec, const struct nlattr *attrs, int len) {
    struct ip6_route_config c = *cfg;
    if (rec->ifindex) c.ifindex = rec->ifindex;
    const struct nlattr *gw = nla_find(attrs, len, RTA_GATEWAY);
    if (gw) {
      if (nla_len(gw) < 16) {
        nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
        last_err = -EINVAL;
        // A malformed gateway skips this record alone; returning false would end the walk.
        return true;
      }
      memcpy(&c.gateway, nla_data(gw), 16);
      c.flags |= RTF6_GATEWAY;
    }
    int err = ip6_route_config_del(&c, extack);
    if (err) last_err = err;
    return true;
  });
  return last_err;
}

int inet6_route_request_new(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct ip6_route_config cfg;
  int err = ip6_route_config_from_msg(skb, nlh, &cfg, extack);
  if (err < 0) return err;
  // Set before a multipath request is split up, so all its members share one metric and can form a
  // ring.
  if (cfg.metric == 0) cfg.metric = 1024;
  if (cfg.multipath) return multipath_add(&cfg, extack);
  return ip6_route_config_add(&cfg, GFP_KERNEL, extack);
}

int inet6_route_request_del(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct ip6_route_config cfg;
  int err = ip6_route_config_from_msg(skb, nlh, &cfg, extack);
  if (err < 0) return err;
  // Checked up front so that a wrong id gets its own message and not a plain failure to find the
  // route.
  if (cfg.nh_id && !nexthop_find_by_id(cfg.nlinfo.net, cfg.nh_id)) {
    nl_set_err_msg(extack, "Nexthop id does not exist");
    return -EINVAL;
  }
  if (cfg.multipath) return multipath_del(&cfg, extack);
  // Set just for requests without a multipath attribute; a multipath delete names its next hops
  // one at a time.
  cfg.delete_all_nh = 1;
  return ip6_route_config_del(&cfg, extack);
}

// ---- get -----------------------------------------------------------------------------------------------

int inet6_route_request_get(struct skbuff *in_skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = request_net(in_skb);
  // The header fields are read before the attributes are parsed, so the length must be known to
  // cover them.
  if (nlh->len < nlmsg_msg_size(sizeof(route_header))) {
    nl_set_err_msg(extack, "ipv6: Invalid header for get route request");
    return -EINVAL;
  }
  const auto *rtm = (const route_header *)nlmsg_data(nlh);
  struct nlattr *tb[RTA_MAX_KNOWN + 1];
  int err;
  bool strict = in_skb->sk && netlink_strict_get_check(in_skb);
  if (strict) {
    // A strict request asks about single addresses: lengths may be 0 or 128, and fields that a
    // lookup would ignore have to be zero.
    if ((rtm->src_len && rtm->src_len != 128) || (rtm->dst_len && rtm->dst_len != 128) || rtm->table ||
        rtm->protocol || rtm->scope || rtm->type) {
      nl_set_err_msg(extack, "ipv6: Invalid values in header for get route request");
      return -EINVAL;
    }
    if (rtm->flags & ~RTM_F_FIB_MATCH) {
      nl_set_err_msg(extack, "ipv6: Invalid flags for get route request");
      return -EINVAL;
    }
    err = nlmsg_parse_deprecated_strict(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_policy, extack);
    if (err) return err;
    // An address whose length field is zero would be contradictory, so it is refused and not
    // silently used.
    if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
      nl_set_err_msg(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
      return -EINVAL;
    }
    // Known attributes that a lookup cannot honour are refused in strict mode; in the lenient
    // branch they are simply not looked at.
    for (int i = 0; i <= RTA_MAX_KNOWN; i++) {
      if (!tb[i]) continue;
      switch (i) {
      case RTA_SRC: case RTA_DST: case RTA_IIF: case RTA_OIF: case RTA_MARK: case RTA_UID: case RTA_IP_PROTO:
      case RTA_SPORT: case RTA_DPORT:
        break;
      default:
        nl_set_err_msg(extack, "ipv6: Unsupported attribute in get route request");
        return -EINVAL;
      }
    }
  } else {
    err = nlmsg_parse_deprecated(nlh, sizeof(route_header), tb, RTA_MAX_KNOWN, route_policy, extack);
    if (err < 0) return err;
  }
  bool fibmatch = rtm->flags & RTM_F_FIB_MATCH;
  struct flowi6 fl6 = {};
  // The traffic class sits above the 20-bit flow label: 0xb8 becomes 0x0b800000 before the swap to
  // network order.
  fl6.flowlabel = __builtin_bswap32((u32)rtm->tos << 20);
  if (tb[RTA_SRC]) {
    // The policy table sets no minimum for this attribute, hence the check before copying 16
    // bytes.
    if (nla_len(tb[RTA_SRC]) < 16) return -EINVAL;
    memcpy(&fl6.saddr, nla_data(tb[RTA_SRC]), 16);
  }
  if (tb[RTA_DST]) {
    if (nla_len(tb[RTA_DST]) < 16) return -EINVAL;
    memcpy(&fl6.daddr, nla_data(tb[RTA_DST]), 16);
  }
  int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
  int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
  if (tb[RTA_MARK]) fl6.mark = nla_get_u32(tb[RTA_MARK]);
  // The ports word: the destination port first, then the source port (both network order).
  if (tb[RTA_DPORT]) fl6.ports = (fl6.ports & 0xffff0000u) | nla_get_u16(tb[RTA_DPORT]);
  if (tb[RTA_SPORT]) fl6.ports = (fl6.ports & 0x0000ffffu) | ((u32)nla_get_u16(tb[RTA_SPORT]) << 16);
  // The uid policy rules match: the one asked for, none for a packet that arrived, else the requester's.
  if (tb[RTA_UID]) fl6.uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
  else fl6.uid = iif ? INVALID_UID : current_cred()->uid;
  if (tb[RTA_IP_PROTO]) {
    err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.proto, 10, extack);
    if (err) return err;
  }
  struct route_dst *dst;
  // An input interface asks how a packet arriving there would be routed; otherwise the question is
  // about a packet sent from this host.
  if (iif) {
    // The device reference is needed because this handler is registered to run without the routing
    // netlink lock.
    struct net_device *dev = dev_get_by_index(net, iif);
    if (!dev) return -ENODEV;
    fl6.iif = iif;
    int flags = 0;
    if (!ipv6_addr_any(&fl6.saddr)) flags |= RT6_LOOKUP_F_HAS_SADDR;
    // No flag asks for a borrowed route here, so both branches end with a reference that each exit
    // below has to release.
    dst = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
    dev_put(dev);
  } else {
    fl6.oif = oif;
    dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  }
  struct rt6_entry *rt = rt6_of(dst);
  // An error route is the answer itself: its code goes back to the requester as the request's
  // result.
  if (dst->error) {
    err = dst->error;
    dst_release(dst);
    return err;
  }
  struct skbuff *skb = alloc_skb(3840, GFP_KERNEL);
  if (!skb) {
    dst_release(dst);
    return -ENOBUFS;
  }
  rcu_read_lock();
  // The link to the entry can be cleared at any time by a removal, so it is read once under RCU
  // and may be null.
  struct fib6_info *from = rcu_dereference(rt->from);
  if (!from) {
    err = -ENETUNREACH;
  } else if (fibmatch) {
    err = rt6_fill_message(net, skb, from, nullptr, nullptr, nullptr, iif, 24, netlink_cb_of(in_skb)->port,
                           nlh->seq, 0);
  } else {
    err = rt6_fill_message(net, skb, from, rt, &fl6.daddr, &fl6.saddr, iif, 24, netlink_cb_of(in_skb)->port,
                           nlh->seq, 0);
  }
  rcu_read_unlock();
  dst_release(dst);
  if (err != 0) {
    // 1: a copy of the answer waits on the multicast routing cache and is sent from there.
    kfree_skb(skb);
    return err < 0 ? err : 0;
  }
  return rtnl_unicast(skb, net, netlink_cb_of(in_skb)->port);
}

// ---- dumps ---------------------------------------------------------------------------------------------


struct dump_state {
  // Embedded so that dump_node_cb can get from the cursor it is handed back to this state. The
  // cursor lives across calls, while skb, cb and filter are set anew on each one.
  struct fib6_tree_cursor c;
  struct skbuff *skb;
  struct netlink_dump_cb *cb;
  struct net_namespace *net;
  // What the dump asks for: filled by IPv4's strict request check, or from
  // the prefix-routes flag of a request that is not checked strictly.
  struct route_dump_filter filter;
};

// Nonzero stops the walk over an object's next hops, so one match is enough.
int nh_on_device(struct fib6_nh *nh, void *dev) { return nh->dev == dev; }

bool entry_uses(const struct fib6_info *rt, const struct net_device *dev) {
  if (rt->nexthop_obj)
    return nexthop_for_each_fib6_nh(rt->nexthop_obj, nh_on_device, const_cast<struct net_device *>(dev));
  // Tested after the object case, since an entry with an object has its next hops there and not in
  // nh[0].
  if (rt->nh[0].dev == dev) return true;
  const struct fib6_info *sib;
  list_for_each_entry(sib, &rt->siblings, siblings) if (sib->nh[0].dev == dev) return true;
  return false;
}

// skip counts down the records an earlier call already sent; written counts what this call got
// through, and full tells a finished list from a filled reply.
struct exception_dump {
  struct dump_state *d;
  struct fib6_info *rt;
  unsigned int flags;
  unsigned int skip;
  int written;
  bool full;
};

// The exceptions of one next hop of x->rt: 1 once the reply is full.
int dump_nh_exceptions(struct fib6_nh *nh, void *arg) {
  auto *x = (struct exception_dump *)arg;
  struct dump_state *d = x->d;
  struct rt6_entry *list[RT6_EXCEPTION_DUMP_BATCH];
  unsigned int start = 0;
  for (;;) {
    // Collected in batches into a small array, with a reference on each route and null in place of
    // an expired one, so that an array of fixed size serves a list of any length.
    int n = rt6_exceptions_collect(nh, start, list, RT6_EXCEPTION_DUMP_BATCH);
    for (int i = 0; i < n; i++) {
      if (x->skip) {
        x->skip--;
        // A skipped route was collected with a reference all the same.
        if (list[i]) dst_release(&list[i]->dst);
        continue;
      }
      // An expired exception is passed over but counted, so that a resumed
      // dump skips the same records this one passed.
      if (!list[i]) {
        x->written++;
        continue;
      }
      if (rt6_fill_message(d->net, d->skb, x->rt, list[i], nullptr, nullptr, 0, 24, netlink_cb_of(d->cb->skb)->port,
                           d->cb->nlh->seq, x->flags)) {
        // Starts at i, because the route that did not fit still holds its reference too.
        for (int j = i; j < n; j++)
          if (list[j]) dst_release(&list[j]->dst);
        x->full = true;
        return 1;
      }
      dst_release(&list[i]->dst);
      x->written++;
    }
    // A batch that is not full was the last one. A list that fills its last batch exactly costs
    // one more round, which collects nothing.
    if (n < (int)RT6_EXCEPTION_DUMP_BATCH) return 0;
    start += (unsigned int)n;
  }
}

// -1: the entry is done; else the items written before the reply filled.
int rt6_dump_entry(struct fib6_info *rt, struct dump_state *d, unsigned int skip) {
  const struct route_dump_filter *f = &d->filter;
  if (rt == ipv6_net(d->net)->fib6_null_entry) return -1;
  if ((f->flags & RTM_F_PREFIX) && !(rt->flags & RTF6_PREFIX_RT)) return -1;
  // A zero or null filter field matches everything; the device test looks at every next hop of the
  // route, not just the first.
  if (f->filter_set && ((f->type && f->type != rt->type) || (f->dev && !entry_uses(rt, f->dev)) ||
                        (f->protocol && f->protocol != rt->protocol)))
    return -1;
  unsigned int flags = NLM_F_MULTI;
  // Tells the requester that the answer is not the complete table.
  if (f->filter_set || !f->dump_routes || !f->dump_exceptions) flags |= NLM_F_DUMP_FILTERED;
  int written = 0;
  if (f->dump_routes) {
    // The route counts as the first item and its exceptions follow: a skip of 3 passes over the
    // route and its first two exceptions. The order must stay the same between calls, or items
    // would be lost or repeated.
    if (skip) {
      skip--;
    } else {
      if (rt6_fill_message(d->net, d->skb, rt, nullptr, nullptr, nullptr, 0, 24, netlink_cb_of(d->cb->skb)->port,
                           d->cb->nlh->seq, flags))
        return 0;
      written++;
    }
  }
  if (f->dump_exceptions) {
    struct exception_dump x = {d, rt, flags, skip, written, false};
    if (rt->nexthop_obj) nexthop_for_each_fib6_nh(rt->nexthop_obj, dump_nh_exceptions, &x);
    else if (rt->bits & FIB6_HAS_NH) dump_nh_exceptions(&rt->nh[0], &x);
    // Just the items written now; dump_node_cb adds them to its running total.
    if (x.full) return x.written;
  }
  return -1;
}

// A multipath route is written once, for its first member, with every
// member's next hop.  The qualifying routes of one metric in a node make one
// sibling ring, so the later routes of that metric with siblings are passed
// over; a route of the metric outside the ring (one without a gateway,
// listed between members) is written on its own.
int dump_node_cb(struct fib6_tree_cursor *c) {
  auto *d = container_of(c, struct dump_state, c);
  // A resumed walk: the ring written before its current route, if any.
  const struct fib6_info *written = nullptr;
  {
    // A resumed walk has lost its local variables, so the ring already written is found again from
    // the routes before the resume point.
    const struct fib6_info *r = c->node->routes;
    for (; r && r != c->leaf; r = r->next)
      if (r->sibling_count) written = r;
    if (!r) written = nullptr;  // the current route left the node: nothing is known
  }
  for (struct fib6_info *rt = c->leaf; rt; rt = rt->next) {
    // Its next hops are part of the message written for the first member.
    if (written && rt->sibling_count && rt->metric == written->metric) continue;
    int res = rt6_dump_entry(rt, d, (unsigned int)c->skip_in_node);
    if (res >= 0) {
      // Remembers the route and how far into it the dump got. After a route and four exceptions
      // the total is 5, and the next call starts with the fifth exception.
      c->leaf = rt;
      c->skip_in_node += res;
      return 1;
    }
    // The skip applies to the route the dump resumed at; the ones after it are written from their
    // beginning.
    c->skip_in_node = 0;
    if (rt->sibling_count) written = rt;
  }
  // Tells the walk that this node is finished, so it moves on and does not call back for it again.
  c->leaf = nullptr;
  return 0;
}

// Dumps one table with the cursor of d, resuming it when it is linked.
int dump_table(struct fib6_table *t, struct dump_state *d) {
  struct netlink_dump_cb *cb = d->cb;
  struct fib6_tree_cursor *c = &d->c;
  c->root = &t->root;
  int res;
  local_bh_disable();
  // No cursor is linked yet, so the walk starts at the root with all its counters cleared.
  if (!cb->args[4]) {
    c->count = c->skip = c->skip_in_node = 0;
    res = fib6_cursor_walk(d->net, c);
    if (res > 0) {
      cb->args[4] = 1;
      // The serial is remembered so that the next call can tell whether the tree changed in
      // between.
      cb->args[5] = t->root.serial;
    }
  } else {
    // The tree changed since the last call, so the old position may be wrong: the walk begins at
    // the root again and passes over as much as it had counted.
    if (cb->args[5] != t->root.serial) {
      cb->args[5] = t->root.serial;
      c->state = visit_subtree;
      c->node = c->root;
      c->skip = c->count;
      c->skip_in_node = 0;
    } else {
      // The tree is unchanged; the cursor still stands where it stopped and nothing has to be
      // passed over.
      c->skip = 0;
    }
    res = fib6_cursor_resume(c);
    // Finished or failed: unlinked here, and args[4] is cleared so that the next table starts a
    // fresh walk.
    if (res <= 0) {
      fib6_cursor_unlink(d->net, c);
      cb->args[4] = 0;
    }
  }
  local_bh_enable();
  return res;
}

// Ends a dump: the cursor is unlinked when linked and freed, and the
// completion callback the dump found is put back.
void dump_end(struct netlink_dump_cb *cb) {
  auto *d = (struct dump_state *)cb->args[2];
  if (d) {
    // Unlinking comes before the free, as the tree keeps a list of linked cursors that would
    // otherwise point at freed memory.
    if (cb->args[4]) fib6_cursor_unlink(d->net, &d->c);
    kfree(d);
  }
  cb->args[2] = 0;
  cb->args[4] = 0;
  // Also needed when the state could not be allocated, because the callback is replaced before the
  // allocation.
  cb->done = (int (*)(struct netlink_dump_cb *))cb->args[3];
  cb->args[1] = 3;
}

} // namespace

// The completion callback a dump installs: it ends the dump, then runs the
// callback it replaced.
int fib6_netlink_dump_finish(struct netlink_dump_cb *cb) {
  // dump_end puts the earlier callback back into cb->done, so the next line calls that one and not
  // this function again.
  dump_end(cb);
  return cb->done ? cb->done(cb) : 0;
}

// cb->args: 0 table done (with a table filter) or hash bucket, 1 position in
// the bucket, 2 the dump state, 3 the completion callback the dump replaced,
// 4 cursor linked, 5 root serial.  A result of 0 or below ends the dump.
int fib6_netlink_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = request_net(skb);
  const struct nlmsg_header *nlh = cb->nlh;
  struct route_dump_filter filter = {};
  filter.dump_routes = filter.dump_exceptions = true;
  if (cb->strict_check) {
    int err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
    if (err < 0) return err;
  } else if (nlmsg_len(nlh) >= (int)sizeof(route_header)) {
    const auto *rtm = (const route_header *)nlmsg_data(nlh);
    filter.flags = rtm->flags & RTM_F_PREFIX;
  }
  auto *d = (struct dump_state *)cb->args[2];
  int res = 0;
  // Done on the first call alone; later calls find the state in args[2], with its cursor where the
  // last reply ended.
  if (!d) {
    cb->args[3] = (long)cb->done;
    cb->done = fib6_netlink_dump_finish;
    d = (struct dump_state *)kzalloc(sizeof(*d), GFP_ATOMIC);
    if (!d) {
      res = -ENOMEM;
      goto out;
    }
    d->c.func = dump_node_cb;
    d->net = net;
    cb->args[2] = (long)d;
  }
  // Set on every call, since each one writes into a new buffer and the filter was parsed afresh
  // above.
  d->filter = filter;
  d->skb = skb;
  d->cb = cb;
  rcu_read_lock();
  if (d->filter.table) {
    struct fib6_table *t = fib6_get_table(net, d->filter.table);
    if (!t) {
      rcu_read_unlock();
      // A dump of all families passes over a table IPv6 does not have.
      if (((const route_header *)nlmsg_data(nlh))->family == 10) {
        nl_set_err_msg(cb->extack, "ipv6: FIB table does not exist");
        res = -ENOENT;
      }
      goto out;
    }
    // Marks the single table as done. Without it the call after the last full reply would start
    // the table over and the dump would not end.
    if (!cb->args[0]) {
      res = dump_table(t, d);
      if (!res) cb->args[0] = 1;
    }
  } else {
    struct hlist_head *hash = ipv6_net(net)->fib_table_hash;
    unsigned int h = (unsigned int)cb->args[0];
    for (; h < FIB6_TABLE_HASHSZ && !res; h++) {
      long pos = 0;
      for (struct hlist_node *n = hash[h].first; n; n = n->next, pos++) {
        // Passes over the tables of this bucket that earlier calls finished. args[1] applies to
        // the first bucket visited and is cleared after it.
        if (pos < cb->args[1]) continue;
        res = dump_table(hlist_entry(n, struct fib6_table, hash_link), d);
        if (res) break;
      }
      // Leaving by break skips the increment of h, so the same bucket and position are taken up
      // again next time.
      if (res) {
        cb->args[1] = pos;
        break;
      }
      cb->args[1] = 0;
    }
    cb->args[0] = h;
  }
  rcu_read_unlock();
out:
  // A full reply and a finished walk both return the bytes written. After the last data the next
  // call finds every bucket done, writes nothing, returns 0 and so ends the dump.
  res = res < 0 ? res : (int)skb->len;
  if (res <= 0) dump_end(cb);
  return res;
}

namespace {

// ---- replay to one route-event listener ---------------------------------------------------------------

struct replay_state {
  struct fib6_tree_cursor c;
  struct net_namespace *net;
  struct notifier_block *nb;
  struct netlink_extended_ack *extack;
};

// One event per node: its first route, sent as a replacement (a multipath
// route with its member count), so the listener ends up with what lookups use.
int replay_node_cb(struct fib6_tree_cursor *c) {
  auto *r = container_of(c, struct replay_state, c);
  // Taking the leaf and clearing it makes the walk leave the node after this one event.
  struct fib6_info *rt = c->leaf;
  c->leaf = nullptr;
  // The null entry stands for the absence of a route and is of no use to a listener.
  if (rt == ipv6_net(r->net)->fib6_null_entry) return 0;
  struct fib6_notifier_info info = {{AF_INET6, r->extack}, rt, rt->sibling_count};
  return fib6_notify_one(r->nb, FIB6_EVENT_REPLACE, &info);
}

// ---- /proc/net -------------------------------------------------------------------------------------------

// An open "ipv6_route": the walk over one table at a time, the routes still
// to pass over when the listing was started at a file position, and the
// root serial the walk was set up at (a change restarts the table).
struct route6_seq_cursor {
  struct seq_net_private p;
  struct fib6_tree_cursor w;
  u64 skip;
  struct fib6_table *table;
  int serial;
};

void show_route(struct seq_file *m, const struct fib6_info *rt) {
  seq_printf(m, "%pi6 %02x ", &rt->dst.addr, rt->dst.plen);
  seq_printf(m, "%pi6 %02x ", &rt->src.addr, rt->src.plen);
  u32 flags = rt->flags;
  // The first IPv6 next hop of the route's object stands for it.
  static const struct fib6_nh no_nh = {};
  const struct fib6_nh *nh = fib6_info_nh(const_cast<struct fib6_info *>(rt));
  if (!nh) nh = &no_nh;
  // The gateway flag is derived from the next hop, because the entry's own flags need not carry it
  // when the next hop comes from an object.
  if (nh->gw_family) {
    flags |= RTF6_GATEWAY;
    seq_printf(m, "%pi6", &nh->gw);
  } else {
    // 32 zeros, the width of a printed address, so the columns stay in place for readers that
    // split by position.
    seq_puts(m, "00000000000000000000000000000000");
  }
  // The zero fills the use-count column, which has no value for an entry. Siblings get lines of
  // their own, so one next hop per line is enough.
  seq_printf(m, " %08x %08x %08x %08x %8s\n", rt->metric, (u32)refcount_read(&rt->refcount), 0u, flags,
             nh->dev ? nh->dev->name : "");
}

// Stops the walk on the next line to print, passing over the routes the
// file position says were read already; 0 once this node's routes ran out.
int route6_seq_yield_cb(struct fib6_tree_cursor *c) {
  auto *it = (struct route6_seq_cursor *)c->args;
  if (!it->skip) return 1;
  // With a skip of 2 and routes A, B, C the walk stops at C. With a skip of 3 the node runs out
  // just as the count reaches zero, and the walk stops at the next node's first route.
  while (c->leaf) {
    c->leaf = c->leaf->next;
    it->skip--;
    if (!it->skip && c->leaf) return 1;
  }
  return 0;
}

void route6_seq_setup_walk(struct net_namespace *net, struct route6_seq_cursor *it) {
  struct fib6_tree_cursor *c = &it->w;
  *c = {};
  c->func = route6_seq_yield_cb;
  c->root = &it->table->root;
  c->state = visit_subtree;
  c->node = c->root;
  c->args = it;
  // Noted before the walk moves, so that a later change shows as a difference.
  it->serial = c->root->serial;
  // Linking makes the cursor known to the tree, so that a removal can move it off a route that
  // goes away.
  fib6_cursor_link(net, c);
}

struct fib6_table *route6_seq_next_table(struct net_namespace *net, struct fib6_table *t) {
  struct hlist_node *n;
  unsigned int h;
  if (t) {
    // The next table in the same bucket comes first; a null t starts with bucket 0.
    if ((n = rcu_dereference(t->hash_link.next))) return hlist_entry(n, struct fib6_table, hash_link);
    // The bucket is worked out again from the id, so this mask has to agree with how tables are
    // put into the hash. Id 254 in 256 buckets goes on at bucket 255.
    h = (t->id & (FIB6_TABLE_HASHSZ - 1)) + 1;
  } else {
    h = 0;
  }
  for (; h < FIB6_TABLE_HASHSZ; h++)
    if ((n = rcu_dereference(ipv6_net(net)->fib_table_hash[h].first))) return hlist_entry(n, struct fib6_table, hash_link);
  return nullptr;
}

void *route6_seq_next_entry(struct net_namespace *net, struct route6_seq_cursor *it) {
  struct fib6_tree_cursor *c = &it->w;
  // The tree changed between two lines: the walk restarts at the root and passes over what it had
  // counted.
  if (c->root->serial != it->serial) {
    it->serial = c->root->serial;
    c->state = visit_subtree;
    c->node = c->root;
    WARN_ON_ONCE(c->skip);  // a restart's skip is always used up before the walk yields
    c->skip = c->count;
  }
  for (;;) {
    // Positive leaves the cursor linked at the route to show. Otherwise this table's walk is over,
    // and it is unlinked before the same cursor is set up for the next table.
    int res = fib6_cursor_resume(c);
    if (res > 0) return c->leaf;
    fib6_cursor_unlink(net, c);
    if (res < 0) return nullptr;
    it->table = route6_seq_next_table(net, it->table);
    if (!it->table) return nullptr;
    route6_seq_setup_walk(net, it);
  }
}

void *route6_seq_start(struct seq_file *m, loff_t *pos) {
  struct net_namespace *net = seq_file_net(m);
  auto *it = (struct route6_seq_cursor *)m->private_data;
  // Both are taken before anything can fail, because route6_seq_stop releases them even after a
  // start that returned null.
  rcu_read_lock();
  local_bh_disable();
  // Clears a node left from an earlier read; route6_seq_stop takes a null node to mean that no
  // walk was set up.
  it->w = {};
  it->table = route6_seq_next_table(net, nullptr);
  it->skip = (u64)*pos;
  if (!it->table) return nullptr;
  route6_seq_setup_walk(net, it);
  return route6_seq_next_entry(net, it);
}

void *route6_seq_next(struct seq_file *m, void *v, loff_t *pos) {
  auto *it = (struct route6_seq_cursor *)m->private_data;
  auto *rt = (struct fib6_info *)v;
  ++*pos;
  // Further routes of the node are reached through the list without moving the cursor; it is
  // resumed once the node has run out.
  if (rt->next) return rt->next;
  return route6_seq_next_entry(seq_file_net(m), it);
}

// Runs the BPF iterator program of m, when m is such a file, on a route
// (null for the final call); 0 when there is none.
int route6_seq_run_prog(struct seq_file *m, struct fib6_info *rt, bool in_stop) {
  // The metadata slot is left zero here, while the route goes into the second slot as in
  // route6_seq_show.
  u64 ctx[2] = {0, bpf_iter_slot(rt)};
  return bpf_iter_seq_run(m, ctx, in_stop);
}

void route6_seq_stop(struct seq_file *m, void *v) {
  auto *it = (struct route6_seq_cursor *)m->private_data;
  struct fib6_tree_cursor *c = &it->w;
  // A null v means that the listing reached its end, not that the buffer filled up, so the final
  // call happens there.
  if (!v) (void)route6_seq_run_prog(m, nullptr, true);
  // A walk is linked until it ends at its root or was never set up.
  if (c->node && !(c->state == visit_parent && c->node == c->root)) fib6_cursor_unlink(seq_file_net(m), c);
  local_bh_enable();
  rcu_read_unlock();
}

int route6_seq_show(struct seq_file *m, void *v) {
  auto *it = (struct route6_seq_cursor *)m->private_data;
  auto *rt = (struct fib6_info *)v;
  struct bpf_iter_meta meta = {};
  meta.seq = m;
  int ret = 0;
  // A file of a BPF iterator link hands the route to its program instead.
  if (struct bpf_prog *prog = bpf_iter_prog_for_seq(&meta, false)) {
    // The order of the two slots must match the argument offsets declared in route6_iter_target.
    u64 ctx[2] = {bpf_iter_slot(&meta), bpf_iter_slot(rt)};
    ret = bpf_iter_prog_run(prog, ctx);
  } else {
    show_route(m, rt);
  }
  // The walk no longer stands on this route: a deletion need not move it.
  it->w.leaf = nullptr;
  return ret;
}

const struct seq_ops ipv6_route_seq_ops = {
    .start = route6_seq_start,
    .stop = route6_seq_stop,
    .next = route6_seq_next,
    .show = route6_seq_show,
};

// The BPF iterator target "ipv6_route": the same walk over every table of
// the opener's namespace; the context is the metadata and the route (null
// for the final call).
int route6_iter_seq_init(void *priv, struct bpf_iter_aux_info *) {
  // Prepares just the namespace part; the walk itself is set up by each start.
  return seq_net_private_init(&((struct route6_seq_cursor *)priv)->p);
}

void route6_iter_seq_fini(void *priv) { seq_net_private_fini(&((struct route6_seq_cursor *)priv)->p); }

// The size covers the whole cursor, since the iterator shares the proc file's operations and these
// use every field of it.
const struct bpf_iter_seq_info route6_iter_seq_info = {&ipv6_route_seq_ops, route6_iter_seq_init,
                                                       route6_iter_seq_fini, sizeof(struct route6_seq_cursor)};

// Offset 8 is the second context slot, the route. It is declared as possibly null, so a program
// has to test it before use.
const struct bpf_iter_target_info route6_iter_target = {
    .target = "ipv6_route",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &route6_iter_seq_info,
};

int rt6_stats_show(struct seq_file *m, void *) {
  struct net_namespace *net = seq_file_single_net(m);
  struct ipv6_netns_state *s = ipv6_net(net);
  const struct route6_counters *st = s->rt6_stats;
  // Seven hexadecimal columns in a fixed order that readers split by position. The sixth comes
  // from the route operations' entry counter, not from the statistics block.
  seq_printf(m, "%04x %04x %04x %04x %04x %04x %04x\n", st->nodes, st->nodes_with_routes, st->allocated_routes,
             st->route_entries, st->cached_routes, (u32)atomic64_read(&s->ip6_dst_ops.pcpuc_entries),
             st->discarded_routes);
  return 0;
}

} // namespace

int fib6_notifier_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  auto *r = (struct replay_state *)kzalloc(sizeof(struct replay_state), GFP_ATOMIC);
  if (!r) return -ENOMEM;
  r->c.func = replay_node_cb;
  r->net = net;
  r->nb = nb;
  r->extack = extack;
  struct hlist_head *hash = ipv6_net(net)->fib_table_hash;
  int err = 0;
  rcu_read_lock();
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ && err >= 0; h++)
    for (struct hlist_node *n = rcu_dereference(hash[h].first); n && err >= 0; n = rcu_dereference(n->next)) {
      r->c.root = &hlist_entry(n, struct fib6_table, hash_link)->root;
      // One cursor serves all tables in turn, so the counters of the previous table are cleared
      // first.
      r->c.count = r->c.skip = r->c.skip_in_node = 0;
      local_bh_disable();
      err = fib6_cursor_walk(net, &r->c);
      // A listener asking to stop (a positive answer) leaves the walk linked.
      if (err > 0) {
        fib6_cursor_unlink(net, &r->c);
        // A positive answer ends this table's walk and the loop goes on with the next table; a
        // negative one ends the whole replay and is returned.
        err = 0;
      }
      local_bh_enable();
    }
  rcu_read_unlock();
  kfree(r);
  return err < 0 ? err : 0;
}

int ip6_route_proc_init(struct net_namespace *net) {
  if (!proc_create_net("ipv6_route", 0444, net->proc_net, &ipv6_route_seq_ops, sizeof(struct route6_seq_cursor)))
    return -ENOMEM;
  if (!proc_create_net_single("rt6_stats", 0444, net->proc_net, rt6_stats_show, nullptr)) {
    // Takes the first file away again, so a failure leaves nothing registered for this namespace.
    remove_proc_entry("ipv6_route", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void ip6_route_proc_exit(struct net_namespace *net) {
  remove_proc_entry("ipv6_route", net->proc_net);
  remove_proc_entry("rt6_stats", net->proc_net);
}

// ---- ioctl -----------------------------------------------------------------------------------------------

int ipv6_route_ioctl_request(struct net_namespace *net, unsigned int cmd, const void *req_in) {
  // The two commands are add (0x890B) and delete (0x890C); anything else is refused before the
  // permission check.
  if (cmd != 0x890B && cmd != 0x890C) return -EINVAL;
  // The capability is checked against the user namespace that owns this network namespace, so an
  // administrator of a container can change its own routes.
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  const auto *req = (const route_ioctl_request *)req_in;
  struct ip6_route_config cfg = {};
  rcu_read_lock();
  // An interface enslaved to an L3 master uses that master's table; 0 means that there is none,
  // and the main table is taken.
  u32 l3_table = l3mdev_fib_table_by_index(net, req->ifindex);
  rcu_read_unlock();
  cfg.table = l3_table ? l3_table : RT6_TABLE_MAIN;
  cfg.ifindex = req->ifindex;
  // The same default as for netlink requests, so a route added one way can be deleted the other
  // way.
  cfg.metric = req->metric ? req->metric : 1024;
  cfg.expires = req->info;
  cfg.dst_len = req->dst_len;
  cfg.src_len = req->src_len;
  cfg.flags = req->flags;
  cfg.type = (u16)req->type;
  cfg.nlinfo.net = net;
  cfg.dst = req->dst;
  cfg.src = req->src;
  cfg.gateway = req->gateway;
  // Taken here because the ioctl path arrives without it, whereas the netlink new and delete
  // handlers are registered without the unlocked flag.
  rtnl_lock();
  int err = cmd == 0x890C ? ip6_route_config_del(&cfg, nullptr) : ip6_route_config_add(&cfg, GFP_KERNEL, nullptr);
  rtnl_unlock();
  return err;
}

void ip6_route_netlink_register(void) {
  rtnl_register_handler(10, 24, inet6_route_request_new, nullptr, 0);
  rtnl_register_handler(10, 25, inet6_route_request_del, nullptr, 0);
  // Get runs without the routing netlink lock and therefore relies on RCU and references for the
  // device, the route and its entry. The dump is attached to the same message type.
  rtnl_register_handler(10, 26, inet6_route_request_get, fib6_netlink_dump, RTNL_FLAG_DOIT_UNLOCKED);
}

int ip6_route_iter_register(void) { return bpf_iter_register_target(&route6_iter_target); }
void ip6_route_iter_unregister(void) { bpf_iter_unregister_target(&route6_iter_target); }

void ip6_route_netlink_unregister(void) {
  rtnl_unregister(10, 26);
  rtnl_unregister(10, 25);
  rtnl_unregister(10, 24);
}
