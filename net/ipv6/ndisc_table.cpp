// The IPv6 instance of the neighbour table ("ndisc_cache"): key hashing and
// comparison, entry set-up by device kind, probing by unicast, user-space or
// solicited-node solicitations, failure reports, proxy entries (which join
// the proxied address's solicited-node group), the group link-layer mapping,
// the reaction to device events and the table's start-up.
#include "net/ndisc.h"
#include "net/addrconf.h"
#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ipv6.h"
#include "net/inet_sock.h"
#include "net/ipv6_netns.h"
#include "net/ipv6_sock.h"
#include "net/mcast6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/net_ratelimit.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/printk.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/sched.h"

namespace {

constexpr int AF_INET6_FAMILY = 10;
// Route kinds an entry reports as its type.
constexpr u8 RTN_UNICAST_KIND = 1, RTN_LOCAL_KIND = 2, RTN_MULTICAST_KIND = 5;
constexpr u16 ARPHRD_IEEE802 = 6, ARPHRD_ARCNET = 7, ARPHRD_INFINIBAND = 32,
              ARPHRD_FDDI = 774, ARPHRD_IPGRE = 778;

void nd_error_report(struct neighbour *n, struct skbuff *skb);

const struct neigh_entry_ops nd_ops_direct = {AF_INET6_FAMILY, nullptr, nullptr, neigh_direct_output,
                                              neigh_direct_output};
const struct neigh_entry_ops nd_ops_header_cache = {AF_INET6_FAMILY, nd_solicit, nd_error_report,
                                                    neigh_resolve_output, neigh_resolve_output};
const struct neigh_entry_ops nd_ops_generic = {AF_INET6_FAMILY, nd_solicit, nd_error_report, neigh_resolve_output,
                                               neigh_connected_output};

void nd_error_report(struct neighbour *, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
  kfree_skb(skb);
}

} // namespace

struct neigh_table nd_tbl = {
    .family = AF_INET6_FAMILY,
    .entry_size = 0,
    .key_len = 16,
    .protocol = __builtin_bswap16(0x86dd),
    .hash = nd_key_hash,
    .key_equal = nd_key_equal,
    .constructor = nd_neigh_construct,
    .proxy_constructor = nd_proxy_construct,
    .proxy_destructor = nd_proxy_destruct,
    .proxy_handle = nd_proxy_redo,
    .key_is_multicast = nd_key_is_multicast,
    .may_add = nd_allow_add,
    .id = "ndisc_cache",
    .default_tunables = {
        .net = nullptr, .dev = nullptr, .list = {}, .entry_setup = nullptr, .table = &nd_tbl,
        .sysctl_table = nullptr, .dead = false, .refcnt = {}, .rcu = {}, .reachable_time = 3000,
        .data = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 0}, .data_state = 0,
    },
    .tunables_list = {},
    .gc_interval = 3000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

// ---- the table's hooks ----------------------------------------------------------------------------

u32 nd_key_hash(const void *key, const struct net_device *dev, const u32 *seeds) {
  u32 k[4];
  memcpy(k, key, 16);
  u32 d = (u32)(unsigned long)dev;
  return (k[0] ^ d) * seeds[0] + k[1] * seeds[1] + k[2] * seeds[2] + k[3] * seeds[3];
}

bool nd_key_equal(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 16); }

int nd_key_is_multicast(const void *key) { return ((const u8 *)key)[0] == 0xff; }

bool nd_allow_add(const struct net_device *dev, struct netlink_extended_ack *extack) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (idev && !idev->cnf.disable_ipv6) return true;
  if (extack) extack->msg = "IPv6 is disabled on this device";
  return false;
}

int ndisc_mc_map(const struct in6_addr *addr, u8 *buf, const struct net_device *dev, int dir) {
  switch (dev->type) {
  case ARPHRD_ETHER:
  case ARPHRD_IEEE802:
  case ARPHRD_FDDI:
    buf[0] = 0x33;
    buf[1] = 0x33;
    memcpy(buf + 2, &addr->s6_addr[12], 4);
    return 0;
  case ARPHRD_ARCNET:
    buf[0] = 0;
    return 0;
  case ARPHRD_INFINIBAND: {
    const u8 *b = dev->broadcast;
    const u8 head[10] = {0x00, 0xff, 0xff, 0xff, 0xff, (u8)(0x10 | (b[5] & 0x0f)), 0x60, 0x1b, b[8], b[9]};
    memcpy(buf, head, 10);
    memcpy(buf + 10, &addr->s6_addr[6], 10);
    return 0;
  }
  case ARPHRD_IPGRE: {
    static const u8 zero[4] = {};
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(dev->broadcast, zero, 4)) {
      memcpy(buf, dev->broadcast, 4);
      return 0;
    }
    if (!memcmp(addr->s6_addr, mapped, 12)) {
      memcpy(buf, &addr->s6_addr[12], 4);
      return 0;
    }
    return -EINVAL;
  }
  default:
    if (dir) {
      memcpy(buf, dev->broadcast, dev->addr_len);
      return 0;
    }
  }
  return -EINVAL;
}

int nd_neigh_construct(struct neighbour *n) {
  struct net_device *dev = n->dev;
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -EINVAL;
  if (idev->nd_parms) {
    refcount_dec(&n->tunables->refcnt);  // the table default's, never the last
    refcount_inc(&idev->nd_parms->refcnt);
    n->tunables = idev->nd_parms;
  }
  bool multicast = nd_key_is_multicast(n->key);
  n->addr_type = multicast ? RTN_MULTICAST_KIND : RTN_UNICAST_KIND;
  if (!dev->header_ops) {
    n->state = NUD_NOARP;
    n->ops = &nd_ops_direct;
    n->output = neigh_direct_output;
    return 0;
  }
  if (multicast) {
    n->state = NUD_NOARP;
    ndisc_mc_map((const struct in6_addr *)n->key, n->link_addr, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    n->state = NUD_NOARP;
    memcpy(n->link_addr, dev->address, dev->addr_len);
    if (dev->flags & IFF_LOOPBACK) n->addr_type = RTN_LOCAL_KIND;
  } else if (dev->flags & IFF_POINTOPOINT) {
    n->state = NUD_NOARP;
    memcpy(n->link_addr, dev->broadcast, dev->addr_len);
  }
  n->ops = dev->header_ops->cache ? &nd_ops_header_cache : &nd_ops_generic;
  n->output = (n->state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
  return 0;
}

void nd_solicit(struct neighbour *n, struct skbuff *skb) {
  struct net_device *dev = n->dev;
  const auto *target = (const struct in6_addr *)n->key;
  struct in6_addr saddr_buf;
  const struct in6_addr *saddr = nullptr;
  // The queued packet's source, when it is one of this host's usable addresses on the device.
  if (skb && skb->network_off) {
    memcpy(&saddr_buf, skb_network_header(skb) + 8, 16);
    if (ipv6_chk_addr_and_flags(dev_net(dev), &saddr_buf, dev, false, 1, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC))
      saddr = &saddr_buf;
  }
  int probes = atomic_read(&n->probes) - neigh_var(n->tunables, NEIGH_VAR_UCAST_PROBES);
  if (probes < 0) {
    nd_send_solicitation(dev, target, target, saddr, 0);
  } else if ((probes -= neigh_var(n->tunables, NEIGH_VAR_APP_PROBES)) < 0) {
    neigh_app_ns(n);
  } else {
    struct in6_addr mcaddr;
    addrconf_solicited_node(target, &mcaddr);
    nd_send_solicitation(dev, target, &mcaddr, saddr, 0);
  }
}

int nd_proxy_construct(struct proxy_neigh_entry *p) {
  struct net_device *dev = p->dev;
  if (!dev || !__in6_dev_get(dev)) return -EINVAL;
  struct in6_addr group;
  addrconf_solicited_node((const struct in6_addr *)p->key, &group);
  ipv6_dev_mc_inc(dev, &group);
  return 0;
}

void nd_proxy_destruct(struct proxy_neigh_entry *p) {
  struct net_device *dev = p->dev;
  if (!dev || !__in6_dev_get(dev)) return;
  struct in6_addr group;
  addrconf_solicited_node((const struct in6_addr *)p->key, &group);
  ipv6_dev_mc_dec(dev, &group);
}

// ---- settings ----------------------------------------------------------------------------------------

int nd_neigh_sysctl_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  auto *dev = (struct net_device *)entry->extra1;
  const char *name = entry->name;
  bool old_unit = !strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time");
  if (!old_unit && strcmp(name, "retrans_time_ms") && strcmp(name, "base_reachable_time_ms")) return -1;
  if (old_unit) {
    // At most five warnings, none twice in a row for one program.
    static int warned;
    static char last_comm[sizeof(current_task->comm)];
    if (warned < 5 && strcmp(last_comm, current_task->comm)) {
      strscpy(last_comm, current_task->comm, sizeof(last_comm));
      warned++;
      const char *dev_name = dev ? dev->name : "default";
      pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use net.ipv6.neigh.%s.%s_ms instead\n",
              current_task->comm, "syscall", dev_name, name, dev_name, name);
    }
  }
  int ret = neigh_proc_default(entry, write, buffer, lenp, ppos);
  if (write && !ret && dev) {
    struct inet6_device *idev = in6_dev_get(dev);
    if (idev) {
      struct neigh_tunables *p = idev->nd_parms;
      if (p && entry->data == &p->data[NEIGH_VAR_BASE_REACHABLE_TIME])
        p->reachable_time = neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME));
      idev->tstamp = jiffies;
      inet6_link_notify(idev);
      in6_dev_put(idev);
    }
  }
  return ret;
}

// ---- device events and start-up --------------------------------------------------------------------

namespace {

int nd_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct net_namespace *net = dev_net(dev);
  struct inet6_device *idev;
  switch (event) {
  case NETDEV_CHANGEADDR:
    neigh_changeaddr(&nd_tbl, dev);
    fib6_gc_pass(0, net, false);
    [[fallthrough]];
  case NETDEV_UP:
    idev = __in6_dev_get(dev);
    if (idev && (idev->cnf.ndisc_notify || ipv6_net(net)->devconf_all->ndisc_notify)) nd_announce_addresses(dev);
    break;
  case NETDEV_CHANGE: {
    auto *info = (const struct netdev_notifier_change_info *)ptr;
    if (info->flags_changed & IFF_NOARP) neigh_changeaddr(&nd_tbl, dev);
    if (!netif_carrier_ok(dev)) neigh_carrier_down(&nd_tbl, dev);
    break;
  }
  case NETDEV_DOWN:
    neigh_ifdown(&nd_tbl, dev);
    fib6_gc_pass(0, net, false);
    break;
  case NETDEV_NOTIFY_PEERS:
    nd_announce_addresses(dev);
    break;
  default:
    break;
  }
  return NOTIFY_DONE;
}

struct notifier_block nd_netdev_notifier = {nd_netdev_event, nullptr, 0};

// The namespace's control socket: a raw ICMPv6 socket sending with hop limit 255 and no multicast loop-back.
int nd_netns_init(struct net_namespace *net) {
  struct sock *sk;
  int err = inet_ctl_sock_create(&sk, AF_INET6_FAMILY, 3, 58, net);
  if (err < 0) {
    if (net_ratelimit()) pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
    return err;
  }
  struct ipv6_sock_info *np = inet6_sk(sk);
  np->uc_hops = 255;
  np->mc_loop = 0;
  ipv6_net(net)->nd_sk = sk;
  return 0;
}

void nd_netns_exit(struct net_namespace *net) {
  struct sock *sk = ipv6_net(net)->nd_sk;
  ipv6_net(net)->nd_sk = nullptr;
  if (sk && sk->socket) sock_release(sk->socket);
}

struct pernet_ops_record nd_net_ops = {{}, nd_netns_init, nullptr, nd_netns_exit, nullptr, nullptr, 0};

} // namespace

int nd_register(void) {
  int err = register_pernet_subsys(&nd_net_ops);
  if (err) return err;
  neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
  err = neigh_sysctl_register(nullptr, &nd_tbl.default_tunables, nd_neigh_sysctl_handler);
  if (err) {
    neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
    unregister_pernet_subsys(&nd_net_ops);
    return err;
  }
  return 0;
}

int nd_register_late(void) { return register_netdevice_notifier(&nd_netdev_notifier); }

void nd_unregister(void) {
  neigh_sysctl_unregister(&nd_tbl.default_tunables);
  neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
  unregister_pernet_subsys(&nd_net_ops);
}

void nd_unregister_late(void) { unregister_netdevice_notifier(&nd_netdev_notifier); }
