// Neighbour discovery, receiving side: the checks every message passes
// (hop limit 255, code 0), option parsing, and the processing of
// solicitations, advertisements, router solicitations, router
// advertisements (default router, hop limit, timers, prefixes, MTU, user
// options) and redirects.
#include "net/ndisc.h"
#include "net/route6_exception.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_sock.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/string.h"

namespace {

constexpr int RTAX_MTU_METRIC = 2, RTAX_HOPLIMIT_METRIC = 10;
constexpr int RTM_NEWNDUSEROPT = 68;
constexpr u32 RTNLGRP_ND_USEROPT = 20;
constexpr int NDUSEROPT_SRCADDR = 1;
// Packet kinds of the node type field.
constexpr u8 ND_NODE_HOST = 1, ND_NODE_NODEFAULT = 2;
// The longest timers an advertisement may set: one minute between
// solicitations (RFC 7048's MAX_RETRANS_TIMER) and an hour of reachability
// (RFC 4861's MAX_REACHABLE_TIME).  A larger value, a router's mistake or a
// stranger's, is not taken: with it an unanswered solicitation would leave
// its entry INCOMPLETE (and new addresses tentative) for weeks.
constexpr u32 ND_MAX_RETRANS_TIMER_MS = 60000, ND_MAX_REACHABLE_TIME_MS = 3600000;

const struct in6_addr all_nodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// The head of a relayed user option.
struct nd_useropt_msg {
  u8 family;
  u8 pad1;
  u16 opts_len;
  s32 ifindex;
  u8 icmp_type;
  u8 icmp_code;
  u16 pad2;
  u32 pad3;
};
static_assert(sizeof(struct nd_useropt_msg) == 16, "netlink payload");

bool is_user_option(const struct net_device *dev, u8 type) {
  if (type == 25 || type == 31 || type == 37 || type == 38) return true;
  const struct nd_device_hooks *h = dev ? dev->nd_hooks : nullptr;
  return h && h->is_useropt && h->is_useropt(dev, type);
}

bool is_solicited_node(const struct in6_addr *a) {
  static const u8 head[12] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  return !memcmp(a->s6_addr, head, 12) && a->s6_addr[12] == 0xff;
}

struct in6_addr saddr_of(const struct skbuff *skb) {
  struct in6_addr a;
  memcpy(&a, skb_network_header(skb) + 8, 16);
  return a;
}
struct in6_addr daddr_of(const struct skbuff *skb) {
  struct in6_addr a;
  memcpy(&a, skb_network_header(skb) + 24, 16);
  return a;
}

// The neighbour entry of addr on dev, made when missing.
struct neighbour *neigh_get_or_create(const struct in6_addr *addr, struct net_device *dev) {
  struct neighbour *n = neigh_lookup(&nd_tbl, addr, dev);
  if (n) return n;
  n = __neigh_create(&nd_tbl, addr, dev, true);
  return IS_ERR(n) ? nullptr : n;
}

// Whether the proxy queue handed this packet back (its control block says so).
bool proxy_replayed(const struct skbuff *skb) { return ((const struct skb_proxy_cb *)skb->control_block)->local; }

void nd_handle_solicitation(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  if (skb->len < sizeof(struct nd_msg)) return;
  const auto *msg = (const struct nd_msg *)skb->data;
  const struct in6_addr target = msg->target;
  const struct in6_addr saddr = saddr_of(skb), daddr = daddr_of(skb);
  if (ipv6_addr_is_multicast(&target)) return;
  bool dad = ipv6_addr_any(&saddr);
  if (dad && !is_solicited_node(&daddr)) return;
  struct nd_option_set opts;
  if (!nd_parse_options(dev, skb->data + sizeof(struct nd_msg), (int)(skb->len - sizeof(struct nd_msg)), &opts))
    return;
  const u8 *lladdr = nullptr;
  if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
    lladdr = nd_opt_addr_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev, NDISC_NEIGHBOUR_SOLICITATION);
    if (!lladdr || dad) return;
  }
  u64 nonce = 0;
  if (opts.opt[ND_OPT_NONCE] && opts.opt[ND_OPT_NONCE][1] == 1)
    for (int i = 0; i < 6; i++) nonce |= (u64)opts.opt[ND_OPT_NONCE][2 + i] << (8 * i);
  bool multicast = ipv6_addr_is_multicast(&daddr);

  struct inet6_address *ifp = ipv6_address_get(net, &target, dev, 1);
  if (!ifp && netif_is_l3_slave(dev)) {
    // An L3 slave answers for its master's addresses too.
    struct net_device *master = l3mdev_master_dev_rcu(dev);
    if (master) ifp = ipv6_address_get(net, &target, master, 1);
  }
  struct inet6_device *idev;
  int is_router = -1;
  if (ifp) {
    if (ifp->flags & (IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC)) {
      if (dad) {
        if (nonce && nonce == ifp->dad_nonce) {
          inet6_address_put(ifp);  // our own probe, looped back
          return;
        }
        addrconf_dad_conflict(skb, ifp);
        return;
      }
      if (!(ifp->flags & IFA6_F_OPTIMISTIC)) {
        inet6_address_put(ifp);
        return;
      }
    }
    idev = ifp->idev;
  } else {
    idev = in6_dev_get(dev);
    if (!idev) return;
    struct ipv6_device_config *all = ipv6_net(net)->devconf_all;
    bool handled = ipv6_anycast_lookup(net, dev, &target);
    if (!handled && idev->cnf.forwarding && (all->proxy_ndp || idev->cnf.proxy_ndp)) {
      local_bh_disable();
      struct proxy_neigh_entry *pn = __pneigh_lookup(&nd_tbl, net, &target, dev);
      if (pn) {
        handled = true;
        is_router = (pn->flags & NTF_ROUTER) ? 1 : 0;
      }
      local_bh_enable();
    }
    if (!handled) goto out;
    if (!proxy_replayed(skb) && skb->pkttype != PACKET_HOST && multicast && idev->nd_parms &&
        neigh_var(idev->nd_parms, NEIGH_VAR_PROXY_DELAY)) {
      struct skbuff *n = skb_clone(skb, GFP_ATOMIC);
      if (n) pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
      goto out;
    }
  }
  if (is_router < 0) is_router = idev->cnf.forwarding ? 1 : 0;
  if (dad) {
    nd_send_advertisement(dev, &all_nodes, &target, is_router, false, ifp != nullptr, true);
    goto out;
  }
  if (multicast)
    nd_tbl.stats.rcv_probes_mcast++;
  else
    nd_tbl.stats.rcv_probes_ucast++;
  {
    struct neighbour *neigh = (!multicast || lladdr || !dev->addr_len) ? neigh_get_or_create(&saddr, dev)
                                                                       : neigh_lookup(&nd_tbl, &saddr, dev);
    if (neigh)
      nd_neigh_update(dev, neigh, lladdr, NUD_STALE, NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE,
                      NDISC_NEIGHBOUR_SOLICITATION, &opts);
    if (neigh || !dev->header_ops)
      nd_send_advertisement(dev, &saddr, &target, is_router, true, ifp && multicast, multicast);
    if (neigh) neigh_release(neigh);
  }
out:
  if (ifp)
    inet6_address_put(ifp);
  else
    in6_dev_put(idev);
}

void nd_handle_advertisement(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  if (skb->len < sizeof(struct nd_msg)) return;
  const auto *msg = (const struct nd_msg *)skb->data;
  const struct in6_addr target = msg->target;
  const struct in6_addr saddr = saddr_of(skb), daddr = daddr_of(skb);
  bool solicited = msg->flags & ND_NA_SOLICITED, override = msg->flags & ND_NA_OVERRIDE,
       router = msg->flags & ND_NA_ROUTER;
  if (ipv6_addr_is_multicast(&target)) return;
  if (ipv6_addr_is_multicast(&daddr) && solicited) return;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!solicited && idev && idev->cnf.drop_unsolicited_na) return;
  struct nd_option_set opts;
  if (!nd_parse_options(dev, skb->data + sizeof(struct nd_msg), (int)(skb->len - sizeof(struct nd_msg)), &opts))
    return;
  const u8 *lladdr = nullptr;
  if (opts.opt[ND_OPT_TARGET_LL_ADDR]) {
    lladdr = nd_opt_addr_data(opts.opt[ND_OPT_TARGET_LL_ADDR], dev, NDISC_NEIGHBOUR_ADVERTISEMENT);
    if (!lladdr) return;
  }
  struct inet6_address *ifp = ipv6_address_get(net, &target, dev, 1);
  if (ifp) {
    if (skb->pkttype == PACKET_LOOPBACK) {
      inet6_address_put(ifp);
      return;
    }
    if (ifp->flags & IFA6_F_TENTATIVE) {
      addrconf_dad_conflict(skb, ifp);
      return;
    }
    if (net_ratelimit()) {
      const u8 *mac = skb_mac_header_was_set(skb) ? skb_mac_header(skb) + 6 : nullptr;
      static const u8 none[6] = {};
      pr_warn("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n", mac ? mac : none, &ifp->addr, dev->name);
    }
    inet6_address_put(ifp);
    return;
  }
  struct neighbour *neigh = neigh_lookup(&nd_tbl, &target, dev);
  if (!neigh) return;
  u8 old_flags = neigh->flags;
  if (neigh->state & NUD_FAILED) goto out;
  {
    // Our own proxy answer heard back.
    struct ipv6_device_config *all = ipv6_net(net)->devconf_all;
    if (lladdr && !memcmp(lladdr, dev->address, dev->addr_len) && all->forwarding && all->proxy_ndp &&
        pneigh_lookup(&nd_tbl, net, &target, dev, false))
      goto out;
  }
  nd_neigh_update(dev, neigh, lladdr, solicited ? NUD_REACHABLE : NUD_STALE,
                  NEIGH_UPD_WEAK_OVERRIDE | (override ? NEIGH_UPD_OVERRIDE : 0) | NEIGH_UPD_OVERRIDE_ROUTER |
                      (router ? NEIGH_UPD_IS_ROUTER : 0),
                  NDISC_NEIGHBOUR_ADVERTISEMENT, &opts);
  // A router that stopped being one takes its routes along.
  if ((old_flags & ~neigh->flags) & NTF_ROUTER) rt6_clean_gateway_routes(net, &saddr);
out:
  neigh_release(neigh);
}

void nd_handle_router_solicitation(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  if (skb->len < 8) return;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) {
    if (net_ratelimit()) pr_err("ICMPv6: RS: can't find in6 device\n");
    return;
  }
  if (!idev->cnf.forwarding) return;
  const struct in6_addr saddr = saddr_of(skb);
  if (ipv6_addr_any(&saddr)) return;
  struct nd_option_set opts;
  if (!nd_parse_options(dev, skb->data + 8, (int)skb->len - 8, &opts)) return;
  const u8 *lladdr = nullptr;
  if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
    lladdr = nd_opt_addr_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev, NDISC_ROUTER_SOLICITATION);
    if (!lladdr) return;
  }
  struct neighbour *neigh = neigh_get_or_create(&saddr, dev);
  if (!neigh) return;
  nd_neigh_update(dev, neigh, lladdr, NUD_STALE,
                  NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER,
                  NDISC_ROUTER_SOLICITATION, &opts);
  neigh_release(neigh);
}

// Relays one user option of a router advertisement to the listeners of its netlink group.
void relay_user_option(struct skbuff *ra, const u8 *opt) {
  struct net_namespace *net = dev_net(ra->dev);
  int opt_len = opt[1] * 8;
  size_t payload = sizeof(struct nd_useropt_msg) + (size_t)((opt_len + 3) & ~3);
  struct skbuff *skb = nlmsg_new(payload + 4 + 16, GFP_ATOMIC);
  if (!skb) {
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -ENOBUFS);
    return;
  }
  struct nlmsg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, (int)payload, 0);
  if (!nlh) {
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
    return;
  }
  auto *m = (struct nd_useropt_msg *)nlmsg_data(nlh);
  memset(m, 0, payload);
  m->family = 10;
  m->opts_len = (u16)opt_len;
  m->ifindex = ra->dev->ifindex;
  m->icmp_type = NDISC_ROUTER_ADVERTISEMENT;
  m->icmp_code = 0;
  memcpy(m + 1, opt, (size_t)opt_len);
  const struct in6_addr src = saddr_of(ra);
  if (nla_put(skb, NDUSEROPT_SRCADDR, 16, &src)) {
    nlmsg_cancel(skb, nlh);
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, -EMSGSIZE);
    return;
  }
  nlmsg_end(skb, nlh);
  rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
}

bool accepts_ra(const struct inet6_device *idev) {
  return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

void ndisc_router_discovery(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  const struct in6_addr saddr = saddr_of(skb);
  if (!(ipv6_addr_type(&saddr) & IPV6_ADDR_LINKLOCAL)) return;
  if (skb->len < sizeof(struct ra_msg)) return;
  if (skb->nd_node_kind == ND_NODE_HOST) return;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) {
    if (net_ratelimit()) pr_err("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
    return;
  }
  struct nd_option_set opts;
  if (!nd_parse_options(dev, skb->data + sizeof(struct ra_msg), (int)(skb->len - sizeof(struct ra_msg)), &opts))
    return;
  struct ra_msg ra;
  memcpy(&ra, skb->data, sizeof(ra));
  struct fib6_info *rt = nullptr;
  struct neighbour *neigh = nullptr;
  bool notify = false;

  if (accepts_ra(idev) && skb->nd_node_kind != ND_NODE_NODEFAULT) {
    u32 old_flags = idev->if_flags;
    if (idev->if_flags & IF6_RS_SENT) idev->if_flags |= IF6_RA_RCVD;
    idev->if_flags = (idev->if_flags & ~(IF6_RA_MANAGED | IF6_RA_OTHERCONF)) |
                     ((ra.flags & ND_RA_MANAGED) ? IF6_RA_MANAGED : 0) |
                     ((ra.flags & ND_RA_OTHER) ? IF6_RA_OTHERCONF : 0);
    notify = idev->if_flags != old_flags;

    bool defrtr = idev->cnf.accept_ra_defrtr &&
                  (idev->cnf.accept_ra_from_local || !ipv6_chk_addr(net, &saddr, dev, 0));
    if (defrtr) {
      unsigned int lifetime = __builtin_bswap16(ra.router_lifetime);
      rt = rt6_default_router_get(net, &saddr, dev);
      if (rt) {
        neigh = neigh_get_or_create(&saddr, dev);
        if (!neigh) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          fib6_info_release(rt);
          return;
        }
      }
      if (rt && !lifetime) {
        ip6_route_remove_entry(net, rt, false);  // takes our reference
        rt = nullptr;
      }
      if (!rt && lifetime) {
        rt = rt6_default_router_add(net, &saddr, dev, 0);
        if (!rt) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
          if (neigh) neigh_release(neigh);
          return;
        }
        // The route is added with no lifetime of its own: it takes the
        // advertised one now, also when the router's entry cannot be had
        // below, so that it never stays behind as expired on arrival.
        rt->expiry = jiffies + (unsigned long)lifetime * HZ;
        if (!neigh) neigh = neigh_get_or_create(&saddr, dev);
        if (!neigh) {
          if (net_ratelimit()) pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          fib6_info_release(rt);
          return;
        }
        neigh->flags |= NTF_ROUTER;
      } else if (rt) {
        rt->flags &= ~RTF6_PREF_MASK;  // medium
      }
      if (rt) {
        rt->expiry = jiffies + (unsigned long)lifetime * HZ;
        rt->flags |= RTF6_EXPIRES;
        fib6_gc_arm(net);
      }
      if (idev->cnf.accept_ra_min_hop_limit < 256 && ra.hop_limit &&
          ra.hop_limit >= idev->cnf.accept_ra_min_hop_limit) {
        idev->cnf.hop_limit = ra.hop_limit;
        if (rt) fib6_info_set_metric(rt, RTAX_HOPLIMIT_METRIC, ra.hop_limit);
      }
    }

    struct neigh_tunables *p = idev->nd_parms;
    if (p) {
      // Within the bounds the 32-bit products of the conversion to ticks
      // cannot wrap.
      u32 t = __builtin_bswap32(ra.retrans_timer);
      if (t && t <= ND_MAX_RETRANS_TIMER_MS) {
        u32 j = t * HZ / 1000;
        if (j < 1) j = 1;
        p->data[NEIGH_VAR_RETRANS_TIME] = (int)j;
        p->data_state |= 1u << NEIGH_VAR_RETRANS_TIME;
        idev->tstamp = jiffies;
        notify = true;
      }
      u32 r = __builtin_bswap32(ra.reachable_time);
      if (r && r <= ND_MAX_REACHABLE_TIME_MS) {
        u32 b = r * HZ / 1000;
        if (b < (u32)(HZ / 10)) b = HZ / 10;
        if ((int)b != neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)) {
          p->data[NEIGH_VAR_BASE_REACHABLE_TIME] = (int)b;
          p->data[NEIGH_VAR_GC_STALETIME] = (int)(3 * b);
          p->data_state |= (1u << NEIGH_VAR_BASE_REACHABLE_TIME) | (1u << NEIGH_VAR_GC_STALETIME);
          p->reachable_time = neigh_rand_reach_time((int)b);
          idev->tstamp = jiffies;
          notify = true;
        }
      }
    }
    if (notify) inet6_link_notify(idev);
  }

  if (!neigh) neigh = neigh_get_or_create(&saddr, dev);
  if (neigh) {
    const u8 *lladdr = nullptr;
    if (opts.opt[ND_OPT_SOURCE_LL_ADDR]) {
      lladdr = nd_opt_addr_data(opts.opt[ND_OPT_SOURCE_LL_ADDR], dev, NDISC_ROUTER_ADVERTISEMENT);
      if (!lladdr) goto out;
    }
    nd_neigh_update(dev, neigh, lladdr, NUD_STALE,
                    NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE | NEIGH_UPD_OVERRIDE_ROUTER | NEIGH_UPD_IS_ROUTER,
                    NDISC_ROUTER_ADVERTISEMENT, &opts);
  }
  if (!accepts_ra(idev) || skb->nd_node_kind == ND_NODE_NODEFAULT) goto out;

  if (idev->cnf.accept_ra_pinfo && opts.opt[ND_OPT_PREFIX_INFO]) {
    const u8 *end = opts.prefix_last + opts.prefix_last[1] * 8;
    for (const u8 *o = opts.opt[ND_OPT_PREFIX_INFO]; o < end; o += o[1] * 8)
      if (o[0] == ND_OPT_PREFIX_INFO)
        addrconf_prefix_option_receive(dev, o, o[1] * 8, opts.opt[ND_OPT_SOURCE_LL_ADDR] != nullptr);
  }
  if (opts.opt[ND_OPT_MTU] && idev->cnf.accept_ra_mtu) {
    u32 mtu;
    memcpy(&mtu, opts.opt[ND_OPT_MTU] + 4, 4);
    mtu = __builtin_bswap32(mtu);
    if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && mtu != (u32)idev->cnf.mtu) {
      if (rt) fib6_info_set_metric(rt, RTAX_MTU_METRIC, mtu);
      rt6_device_mtu_change(dev, mtu);
      idev->cnf.mtu = (int)mtu;
    }
  }
  if (opts.user_first) {
    const u8 *end = opts.user_last + opts.user_last[1] * 8;
    for (const u8 *o = opts.user_first; o < end; o += o[1] * 8)
      if (is_user_option(dev, o[0])) relay_user_option(skb, o);
  }
out:
  if (rt) fib6_info_release(rt);
  if (neigh) neigh_release(neigh);
}

void nd_handle_redirect(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  if (skb->nd_node_kind == ND_NODE_HOST || skb->nd_node_kind == ND_NODE_NODEFAULT) return;
  const struct in6_addr saddr = saddr_of(skb);
  if (!(ipv6_addr_type(&saddr) & IPV6_ADDR_LINKLOCAL)) return;
  if (skb->len < sizeof(struct rd_msg)) return;
  struct nd_option_set opts;
  if (!nd_parse_options(dev, skb->data + sizeof(struct rd_msg), (int)(skb->len - sizeof(struct rd_msg)), &opts))
    return;
  const u8 *rh = opts.opt[ND_OPT_REDIRECT_HDR];
  if (!rh) {
    skb_reset_transport_header(skb);
    ip6_redirect_headerless(skb, dev_net(dev), dev->ifindex);
    return;
  }
  // The quoted packet starts 8 bytes into the option.
  unsigned int off = (unsigned int)(rh + 8 - skb->data);
  if (off > skb->len) return;
  skb_reset_transport_header(skb);
  __skb_pull(skb, off);
  icmpv6_deliver_error(skb, NDISC_REDIRECT, 0, 0);
}

} // namespace

struct nd_option_set *nd_parse_options(const struct net_device *dev, const u8 *opt, int len,
                                       struct nd_option_set *set) {
  if (!opt || !set || len < 0) return nullptr;
  memset(set, 0, sizeof(*set));
  const struct nd_device_hooks *hooks = dev ? dev->nd_hooks : nullptr;
  while (len) {
    if (len < 2) return nullptr;
    int l = opt[1] * 8;
    if (!l || l > len) return nullptr;
    u8 type = opt[0];
    if (hooks && hooks->parse_options && hooks->parse_options(dev, opt, set)) {
      opt += l;
      len -= l;
      continue;
    }
    switch (type) {
    case ND_OPT_SOURCE_LL_ADDR:
    case ND_OPT_TARGET_LL_ADDR:
    case ND_OPT_REDIRECT_HDR:
    case ND_OPT_MTU:
    case ND_OPT_NONCE:
      if (!set->opt[type]) set->opt[type] = opt;
      break;
    case ND_OPT_PREFIX_INFO:
      set->prefix_last = opt;
      if (!set->opt[type]) set->opt[type] = opt;
      break;
    default:
      if (is_user_option(dev, type)) {
        set->user_last = opt;
        if (!set->user_first) set->user_first = opt;
      }
      break;
    }
    opt += l;
    len -= l;
  }
  return set;
}

void nd_neigh_update(struct net_device *dev, struct neighbour *n, const u8 *lladdr, u8 state, u32 flags,
                     u8 icmp6_type, const struct nd_option_set *opts) {
  neigh_update(n, lladdr, state, flags, 0);
  const struct nd_device_hooks *h = dev ? dev->nd_hooks : nullptr;
  if (h && h->update) h->update(dev, n, flags, icmp6_type, opts);
}

void nd_proxy_redo(struct skbuff *skb) {
  nd_handle_solicitation(skb);
  kfree_skb(skb);
}

int nd_receive(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return 0;
  if ((((const struct ipv6_skb_cb *)skb->control_block)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
    if (net_ratelimit())
      pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
    return 0;
  }
  if (skb_linearize(skb)) return 0;
  // The data starts at the ICMPv6 header.
  if (skb->len < 4 || skb_network_header(skb)[7] != 255 || skb->data[1] != 0) return 0;
  switch (skb->data[0]) {
  case NDISC_NEIGHBOUR_SOLICITATION:
    memset(skb->control_block, 0, sizeof(struct skb_proxy_cb));
    nd_handle_solicitation(skb);
    break;
  case NDISC_NEIGHBOUR_ADVERTISEMENT:
    nd_handle_advertisement(skb);
    break;
  case NDISC_ROUTER_SOLICITATION:
    nd_handle_router_solicitation(skb);
    break;
  case NDISC_ROUTER_ADVERTISEMENT:
    ndisc_router_discovery(skb);
    break;
  case NDISC_REDIRECT:
    nd_handle_redirect(skb);
    break;
  default:
    break;
  }
  return 0;
}
