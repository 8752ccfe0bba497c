// The IPv6 part of link messages: the nested IPv6 information of a device
// (interface flags, times, every setting, statistics, token and address
// generation mode), the link dump and link notifications of family 10, and
// the token and address-generation mode set through link requests.
#include "net/addrconf.h"
#include "net/ipv6_netns.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

enum : int {
  // These numbers go over the wire and must not move. IFLA_INET6_MAX sizes the parse tables and
  // the policy below.
  IFLA_INET6_FLAGS = 1, IFLA_INET6_CONF = 2, IFLA_INET6_STATS = 3, IFLA_INET6_CACHEINFO = 5,
  IFLA_INET6_ICMP6STATS = 6, IFLA_INET6_TOKEN = 7, IFLA_INET6_ADDR_GEN_MODE = 8, IFLA_INET6_MAX = 8,
};
enum : int { IFLA_ADDRESS = 1, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5, IFLA_PROTINFO = 12,
             IFLA_OPERSTATE = 16 };
constexpr u32 RTEXT_FILTER_SKIP_STATS = 8;
constexpr unsigned int RTNLGRP_IPV6_IFINFO = 12;
// One more than the highest index conf_array writes, 51. A setting with a higher index needs a
// larger count here, or it would be written past the caller's array.
constexpr unsigned int CONF_SLOTS = 52;

struct link_header {
  u8 family, pad;
  u16 type;
  int index;
  u32 flags, change;
};
static_assert(sizeof(link_header) == 16, "wire format");

struct link_cacheinfo {
  u32 max_reasm_len, tstamp, reachable_time, retrans_time;
};
static_assert(sizeof(link_cacheinfo) == 16, "wire format");


// The index of a setting is its place in the message, so readers depend on it. Slots 19, 20, 21,
// 23, 34, 36, 45 and 49 have no source here and stay zero from the memset.
void conf_array(const struct ipv6_device_config *c, s32 *a) {
  memset(a, 0, CONF_SLOTS * sizeof(s32));
  // Ticks to milliseconds: 400 ticks at 100 per second give 4000. The product is taken in 64 bits,
  // since 1000 times a large tick count would overflow an int.
  auto ms = [](int ticks) { return (s32)((s64)ticks * 1000 / HZ); };
  a[0] = c->forwarding;
  a[1] = c->hop_limit;
  a[2] = c->mtu;
  a[3] = c->accept_ra;
  a[4] = c->accept_redirects;
  a[5] = c->autoconf;
  a[6] = c->dad_transmits;
  a[7] = c->router_solicitations;
  a[8] = ms(c->router_solicitation_interval);
  a[9] = ms(c->router_solicitation_delay);
  a[10] = c->use_tempaddr;
  a[11] = c->temp_valid_lft;
  a[12] = c->temp_prefered_lft;
  a[13] = c->regen_max_retry;
  a[14] = c->max_desync_factor;
  a[15] = c->max_addresses;
  a[16] = c->force_mld_version;
  a[17] = c->accept_ra_defrtr;
  a[18] = c->accept_ra_pinfo;
  a[22] = c->proxy_ndp;
  a[24] = c->accept_source_route;
  a[25] = c->mc_forwarding;
  a[26] = c->disable_ipv6;
  a[27] = c->accept_dad;
  a[28] = c->force_tllao;
  a[29] = c->ndisc_notify;
  a[30] = ms(c->mldv1_unsolicited_report_interval);
  a[31] = ms(c->mldv2_unsolicited_report_interval);
  a[32] = c->suppress_frag_ndisc;
  a[33] = c->accept_ra_from_local;
  a[35] = c->accept_ra_mtu;
  a[37] = c->use_oif_addrs_only;
  a[38] = c->accept_ra_min_hop_limit;
  a[39] = c->ignore_routes_with_linkdown;
  a[40] = c->drop_unicast_in_l2_multicast;
  a[41] = c->drop_unsolicited_na;
  a[42] = c->keep_addr_on_down;
  a[43] = ms(c->router_solicitation_max_interval);
  a[44] = c->seg6_enabled;
  a[46] = c->enhanced_dad;
  a[47] = c->addr_gen_mode;
  a[48] = c->disable_policy;
  a[50] = c->ndisc_tclass;
  a[51] = c->rpl_seg_enabled;
}

// Adds the attributes in a fixed order and stops at the first that does not fit. What was added
// before stays in the buffer, so the caller has to cancel the enclosing message or nest.
int fill_info(struct skbuff *skb, struct inet6_device *idev, u32 filter) {
  if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags)) return -EMSGSIZE;
  struct neigh_tunables *nd = idev->nd_parms;
  // A device without neighbour parameters reports zero for both times.
  struct link_cacheinfo ci = {0xffff, addrconf_report_time(idev->tstamp),
                              nd ? jiffies_to_msecs((unsigned long)nd->reachable_time) : 0,
                              nd ? jiffies_to_msecs((unsigned long)neigh_var(nd, NEIGH_VAR_RETRANS_TIME)) : 0};
  if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci)) return -EMSGSIZE;
  s32 conf[CONF_SLOTS];
  conf_array(&idev->cnf, conf);
  if (nla_put(skb, IFLA_INET6_CONF, sizeof(conf), conf)) return -EMSGSIZE;
  // The token and the generation mode come after this return, so a request that skips the
  // statistics does not get them either.
  if (filter & RTEXT_FILTER_SKIP_STATS) return 0;
  u64 stats[IPV6_STATS_MAX];
  // Slot 0 carries the number of slots, itself included, so a reader can tell how many counters
  // follow; that is why the copy starts at 1.
  stats[0] = IPV6_STATS_MAX;
  for (unsigned int i = 1; i < IPV6_STATS_MAX; i++) stats[i] = idev->stats.ipv6[i];
  if (nla_put(skb, IFLA_INET6_STATS, sizeof(stats), stats)) return -EMSGSIZE;
  u64 icmp[ICMP6_STATS_MAX];
  icmp[0] = ICMP6_STATS_MAX;
  for (unsigned int i = 1; i < ICMP6_STATS_MAX; i++) icmp[i] = idev->stats.icmpv6[i];
  if (nla_put(skb, IFLA_INET6_ICMP6STATS, sizeof(icmp), icmp)) return -EMSGSIZE;
  u8 token[16];
  // token_set writes the token under the same lock, so the message cannot carry half of an old and
  // half of a new one.
  spin_lock_bh(&idev->lock);
  memcpy(token, idev->token, 16);
  spin_unlock_bh(&idev->lock);
  if (nla_put(skb, IFLA_INET6_TOKEN, 16, token)) return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, (u8)idev->cnf.addr_gen_mode)) return -EMSGSIZE;
  return 0;
}

int af_fill(struct skbuff *skb, const struct net_device *dev, u32 filter) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENODATA;
  return fill_info(skb, idev, filter) ? -EMSGSIZE : 0;
}

// Has to cover what fill_info adds without a filter. Flags 8, cache info 20, settings 212, token
// 20 and mode 8 make 268 bytes, which leaves 352 for the two statistics attributes.
size_t af_size(const struct net_device *dev, u32) { return __in6_dev_get(dev) ? 620 : 0; }

struct link_policy_table {
  struct nla_policy p[IFLA_INET6_MAX + 1];
  constexpr link_policy_table() : p{} {
    // token_set reads up to byte 15 of the payload, so the token needs its full 16 bytes.
    p[IFLA_INET6_TOKEN].len = 16;
    p[IFLA_INET6_ADDR_GEN_MODE].type = NLA_U8;
  }
};
constexpr link_policy_table link_policy;

int af_validate(const struct net_device *dev, const struct nlattr *attr) {
  // A null dev is accepted and skips the checks that need a device. For a real one this test also
  // makes the idev lookup further down non-null.
  if (dev && !__in6_dev_get(dev)) return -EAFNOSUPPORT;
  struct nlattr *tb[IFLA_INET6_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, IFLA_INET6_MAX, attr, link_policy.p, nullptr);
  if (err < 0) return err;
  if (!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE]) return -EINVAL;
  if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
    u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
    if (mode > 3) return -EINVAL;
    // Mode 2 hashes a secret, so one must exist on the device or as the namespace default. Mode 3
    // needs none, as addrconf_link_local_generate draws its own.
    if (dev && mode == 2) {
      const struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev->cnf.stable_secret.initialized && !ipv6_net(dev_net(dev))->devconf_dflt->stable_secret.initialized)
        return -EINVAL;
    }
  }
  return 0;
}

int token_set(struct inet6_device *idev, const u8 *token) {
  ASSERT_RTNL();
  struct net_device *dev = idev->dev;
  // Router advertisements are taken: accept_ra set, and 2 on a forwarding device.
  bool accepts_ra = idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
  // The token takes effect through prefixes that routers advertise, so it is refused on a device
  // that takes no advertisements or sends no solicitations.
  if ((dev->flags & (IFF_LOOPBACK | IFF_NOARP)) || !accepts_ra || !idev->cnf.router_solicitations) return -EINVAL;
  spin_lock_bh(&idev->lock);
  // The token is an interface identifier: the first 8 bytes of the attribute are ignored.
  memcpy(idev->token + 8, token + 8, 8);
  spin_unlock_bh(&idev->lock);
  // A ready device asks the routers again, so that their prefixes take the new token.
  static const u8 no_token[8] = {};
  if (memcmp(token + 8, no_token, 8)) addrconf_rs_restart(idev, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC);
  struct inet6_address *ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) {
    if (!ifp->tokenized) continue;
    spin_lock_bh(&ifp->lock);
    // Addresses built from the old token get zero lifetimes; addrconf_lifetime_check below then
    // has to run after this loop to act on them.
    ifp->valid_lft = ifp->prefered_lft = 0;
    spin_unlock_bh(&ifp->lock);
  }
  inet6_link_notify(idev);
  addrconf_lifetime_check();
  return 0;
}

int af_set(struct net_device *dev, const struct nlattr *attr) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EAFNOSUPPORT;
  struct nlattr *tb[IFLA_INET6_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, IFLA_INET6_MAX, attr, link_policy.p, nullptr);
  if (err < 0) return err;
  // The token goes first, and its failure returns before the mode is touched. A request with both
  // sends two notifications.
  if (tb[IFLA_INET6_TOKEN]) {
    err = token_set(idev, (const u8 *)nla_data(tb[IFLA_INET6_TOKEN]));
    if (err) return err;
  }
  if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
    // Stored without a range check; af_validate holds the limits and has to run before this.
    idev->cnf.addr_gen_mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
    inet6_link_notify(idev);
  }
  return 0;
}

struct rtnl_af_kind inet6_af_ops = {
    .list = {},
    .family = 10,
    .fill_link_af = af_fill,
    .get_link_af_size = af_size,
    .validate_link_af = af_validate,
    .set_link_af = af_set,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

int link_fill(struct skbuff *skb, struct inet6_device *idev, u32 portid, u32 seq, int event, unsigned int flags) {
  struct net_device *dev = idev->dev;
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(link_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  // Zeroing also covers pad and change, which are not set below and would otherwise carry old
  // buffer bytes to the reader.
  auto *h = (link_header *)nlmsg_data(nlh);
  *h = {};
  h->family = 10;
  h->type = dev->type;
  h->index = dev->ifindex;
  h->flags = dev_get_flags(dev);
  if (nla_put_string(skb, IFLA_IFNAME, dev->name)) goto fail;
  if (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address)) goto fail;
  if (nla_put_u32(skb, IFLA_MTU, dev->mtu)) goto fail;
  if (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))) goto fail;
  // A device that is not running is reported with state 2, whatever operstate holds.
  if (nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : 2)) goto fail;
  {
    // The inner block ends the scope of nest before the fail label, as C++ forbids a goto past an
    // initialized variable still in scope.
    struct nlattr *nest = nla_nest_start_noflag(skb, IFLA_PROTINFO);
    if (!nest || fill_info(skb, idev, 0)) goto fail;
    nla_nest_end(skb, nest);
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// args: 0 hash bucket, 1 position.
int inet6_link_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct nlmsg_header *nlh = cb->nlh;
  if (cb->strict_check) {
    if (nlh->len < nlmsg_msg_size(sizeof(link_header))) {
      nl_set_err_msg(cb->extack, "ipv6: Invalid header for link dump request");
      return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(link_header))) {
      nl_set_err_msg(cb->extack, "ipv6: Invalid data after header");
      return -EINVAL;
    }
    const auto *h = (const link_header *)nlmsg_data(nlh);
    if (h->pad || h->type || h->index || h->flags || h->change) {
      nl_set_err_msg(cb->extack, "ipv6: Invalid values in header for dump request");
      return -EINVAL;
    }
  }
  // Resumes where the last buffer was full. s_idx applies to the first bucket visited and is reset
  // for the next.
  long h = cb->args[0], s_idx = cb->args[1];
  for (; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    long idx = 0;
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      // Devices without IPv6 are counted too, so a position means the same on the next call.
      if (idx++ < s_idx) continue;
      struct inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      if (link_fill(skb, idev, netlink_cb_of(cb->skb)->port, nlh->seq, RTM_NEWLINK, NLM_F_MULTI) < 0) {
        cb->args[0] = h;
        // idx has already moved on: if the third device of a bucket does not fit, idx is 3 and
        // position 2 is saved, so that device is tried again.
        cb->args[1] = idx - 1;
        return (int)skb->len;
      }
    }
  }
  cb->args[0] = h;
  cb->args[1] = 0;
  return (int)skb->len;
}

} // namespace

void inet6_link_notify(struct inet6_device *idev) {
  struct net_namespace *net = dev_net(idev->dev);
  // Headers 32, name 20, hardware address up to 36, MTU, link and state 8 each, the nest header 4
  // and 620 from af_size add up to 736.
  struct skbuff *skb = nlmsg_new(736, GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, -ENOBUFS);
    return;
  }
  int err = link_fill(skb, idev, 0, 0, RTM_NEWLINK, 0);
  if (err < 0) {
    // Running out of room means the size above no longer matches link_fill, so it is worth a
    // warning.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, err);
    return;
  }
  rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
}

void addrconf_link_register(void) {
  rtnl_af_register(&inet6_af_ops);
  rtnl_register_handler(10, RTM_GETLINK, nullptr, inet6_link_dump, 0);
}

// Takes the two registrations back in reverse order.
void addrconf_link_unregister(void) {
  rtnl_unregister(10, RTM_GETLINK);
  rtnl_af_unregister(&inet6_af_ops);
}
