// IPv6 multicast forwarding: per namespace one or more tables of up to 32
// virtual interfaces (mifs) and a cache of (source, group) entries naming
// the mif a flow must arrive on and the mifs, above which hop limit, it is
// copied to.  Packets of flows without an entry wait on an unresolved queue
// while the daemon is asked; packets on the wrong mif cause reports; the
// "pim6reg" device hands what it transmits whole to the daemon and PIM
// register messages come back in through it.  The table each packet uses is
// chosen by the multicast policy rules (family 129).
#include "net/mroute6.h"
#include "net/addrconf.h"
#include "net/checksum.h"
#include "net/fib_rules.h"
#include "net/fib_notifier.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/l3mdev.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

// One lock guards the unresolved queues of all tables in all namespaces, along with the packets
// pending on their entries. It is held while a flow is queued, expired, flushed or taken over by a
// new entry. The timer takes it in bottom-half context, so other paths use the _bh forms. Resolved
// entries do not depend on it: packet paths look them up and read the mif slots without a lock,
// which is why slots are written with WRITE_ONCE and entries are freed through RCU.
spinlock_t mr6_unres_lock;

namespace {

constexpr int RTM_NEWROUTE_MSG = 24, RTM_DELROUTE_MSG = 25, RTM_NEWNETCONF_MSG = 80;
constexpr int NETCONFA_MC_FORWARDING_ATTR = 4;
constexpr unsigned long UNRES_LIFETIME = 10 * HZ;
constexpr unsigned long ASSERT_INTERVAL = 3 * HZ;
constexpr unsigned int UNRES_QUEUE_MAX = 4;
constexpr u16 ARPHRD_PIMREG_TYPE = 779;
constexpr unsigned int IPV6_HDR = 40, PIM_HDR = 8;

unsigned int mr6_net_id;
struct mr_net *mr6_of(struct net_namespace *net) { return (struct mr_net *)net_generic(net, mr6_net_id); }

struct kmem_cache *mrt6_cachep;

// The hash runs over 32 raw bytes starting at "group" in an entry, so this key must keep the same
// order, group first and then origin, without padding. Swapping the two members would still
// compile and pass the size check, but lookups would miss.
struct mfc6_key {
  struct in6_addr group, origin;
};
static_assert(sizeof(struct mfc6_key) == 32, "hash key");
const struct mfc6_key any_key = {};

// Follows the rhashtable convention: zero means equal, non-zero means the entry does not match.
int mfc6_key_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const auto *c = (const struct mfc6_entry *)obj;
  const auto *k = (const struct mfc6_key *)arg->key;
  return !ipv6_addr_equal(&c->group, &k->group) || !ipv6_addr_equal(&c->origin, &k->origin);
}

const struct rhashtable_config mr6_hash_params = {
    3, 32, __builtin_offsetof(struct mfc6_entry, group), __builtin_offsetof(struct mfc6_entry, common.hash_link),
    0, 0, true, nullptr, nullptr, mfc6_key_compare};

const struct mr_table_ops mr6_table_ops = {&mr6_hash_params, &any_key};

struct mfc6_entry *mfc_of(struct mr_mfc *c) { return container_of(c, struct mfc6_entry, common); }

// Runs after an RCU grace period, so a packet path that found the entry just before it was
// unlinked can finish with it. Entries that have been visible to others must go through call_rcu
// with this function and not straight back to the cache.
void mfc6_free_deferred(struct rcu_entry *head) {
  struct mr_mfc *c = container_of(head, struct mr_mfc, rcu);
  kmem_cache_free(mrt6_cachep, mfc_of(c));
}

// The memory is zeroed because callers fill in only part of it: counters and flags are expected to
// start at 0. Callers holding a spinlock must pass GFP_ATOMIC.
struct mfc6_entry *entry_alloc(gfp_t gfp) {
  auto *c = (struct mfc6_entry *)kmem_cache_alloc(mrt6_cachep, gfp | __GFP_ZERO);
  if (!c) return nullptr;
  c->common.free = mfc6_free_deferred;
  return c;
}

const u8 *nh_of(const struct skbuff *skb) { return skb_network_header(skb); }
// These helpers read at fixed offsets of the IPv6 header (hop limit at 7, source at 8, destination
// at 24) and check no length, so the header must already be in linear data. The placeholder header
// of a route request puts its addresses at the same offsets, which lets the queue code treat it
// like a packet.
const struct in6_addr *pkt_saddr(const struct skbuff *skb) { return (const struct in6_addr *)(nh_of(skb) + 8); }
const struct in6_addr *pkt_daddr(const struct skbuff *skb) { return (const struct in6_addr *)(nh_of(skb) + 24); }
u8 pkt_hop_limit(const struct skbuff *skb) { return nh_of(skb)[7]; }
struct ipv6_skb_cb *cb6(struct skbuff *skb) { return (struct ipv6_skb_cb *)skb->control_block; }

// ---- policy rules ----------------------------------------------------------------------------------------

struct mr6_rule {
  struct fib_rule common;
};

// Turns a matched rule into a table pointer, stored through arg->result only on success. The
// refusing actions become distinct errors that end up with the callers of mr6_table_for_flow.
int mr6_rule_apply(struct fib_rule *rule, const struct fib_rule_flow *, int, struct fib_lookup_arg *arg) {
  switch (rule->action) {
  case FR_ACT_TO_TBL: break;
  case FR_ACT_UNREACHABLE: return -ENETUNREACH;
  case FR_ACT_PROHIBIT:
  case 12:  // a reserved action value, refused as a prohibit is
    return -EACCES;
  default: return -EINVAL;
  }
  // A rule bound to an L3 master device names no table itself; the id then comes from the lookup
  // argument.
  u32 id = rule->l3mdev ? arg->table : rule->table;
  struct mr_table *mrt = mr6_get_table(rule->fr_net, id);
  // -EAGAIN tells the rule walk to go on with the next rule, so a rule naming a table that does
  // not exist is passed over and does not end the lookup.
  if (!mrt) return -EAGAIN;
  *(struct mr_table **)arg->result = mrt;
  return 0;
}

const struct fib_rules_ops mr6_rules_kind = {
    .family = RTNL_FAMILY_IP6MR,
    .list = {},
    .rule_size = sizeof(struct mr6_rule),
    .addr_size = 16,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = mr6_rule_apply,
    .suppress = nullptr,
    .match = mr_rule_match,
    .configure = mr_rule_configure,
    .delete_rule = nullptr,
    .compare = mr_rule_compare,
    .fill = mr_rule_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// The forwarding-notifier provider: the change sequence and the replay.
unsigned int mr6_change_seq(struct net_namespace *net) {
  // Both counters summed below are meant to be read under RTNL. A caller without it gets one
  // warning for the lifetime of the system, and the sum is still returned.
  static bool warned;
  if (!rtnl_is_locked() && !warned) {
    warned = true;
    rtnl_assert_failed("net/ipv6/ip6mr", __LINE__);
  }
  // The sum covers mifs and entries as well as rules, so a change to any of them during a replay
  // shows up as a different value.
  return mr6_of(net)->change_seq + fib_rules_seq_read(net, RTNL_FAMILY_IP6MR);
}
int mr6_rules_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  return fib_rules_dump(net, nb, RTNL_FAMILY_IP6MR, extack);
}
int mr6_notifier_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  return mr_dump(net, nb, RTNL_FAMILY_IP6MR, mr6_rules_dump, mr6_table_next, extack);
}
const struct fib_notifier_ops mr6_notifier_ops_template = {
    .family = RTNL_FAMILY_IP6MR,
    .list = {},
    .fib_seq_read = mr6_change_seq,
    .fib_dump = mr6_notifier_replay,
    .owner = nullptr,
    .rcu = {},
};

void table_link(struct mr_table *mrt, struct net_namespace *net) { list_add_tail(&mrt->list, &mr6_of(net)->tables); }

void mfc6_unres_timer(struct wheel_timer *t);

void mif_event(struct mr_table *mrt, unsigned long event, int mifi) {
  struct vif_device *v = &mrt->vifs[mifi];
  mr_call_vif_notifiers(mrt->net, RTNL_FAMILY_IP6MR, event, v, v->device, (unsigned short)mifi, mrt->table_id,
                        &mr6_of(mrt->net)->change_seq);
}
void mfc_event(struct mr_table *mrt, unsigned long event, struct mr_mfc *c) {
  mr_call_mfc_notifiers(mrt->net, RTNL_FAMILY_IP6MR, event, c, mrt->table_id, &mr6_of(mrt->net)->change_seq);
}

// A device's "mc_forwarding" count moves with the mifs on it.
void mc_forwarding_change(struct net_device *dev, int delta) {
  struct inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return;
  idev->cnf.mc_forwarding += delta;
  inet6_netconf_notify(dev_net(dev), RTM_NEWNETCONF_MSG, NETCONFA_MC_FORWARDING_ATTR, dev->ifindex, &idev->cnf);
}

// ---- the register device -------------------------------------------------------------------------------------

int pim6reg_xmit(struct skbuff *skb, struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  // The whole network header must be there: 20 bytes for IPv4, 40 for IPv6.
  unsigned int need = 0;
  if (skb->protocol == __builtin_bswap16(0x0800)) need = 20;
  else if (skb->protocol == __builtin_bswap16(0x86DD)) need = IPV6_HDR;
  struct mr_table *mrt = nullptr;
  // For other protocols "need" stays 0 and the length check is skipped. A locally generated packet
  // has no input interface, so index 1, the loopback device, stands in for it in the rule lookup.
  if ((need && !pskb_may_pull(skb, (unsigned int)skb_network_offset(skb) + need)) ||
      mr6_table_for_flow(net, skb->iif ? skb->iif : 1, dev->ifindex, skb->mark, &mrt) < 0) {
    dev->legacy_stats.tx_errors++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  dev->legacy_stats.tx_bytes += skb->len;
  dev->legacy_stats.tx_packets++;
  rcu_read_lock();
  // The report does not take over the packet, hence the kfree_skb that follows. The register mif
  // can change at any time, so it is read once and handed on as a value.
  mr6_daemon_report(mrt, skb, READ_ONCE(mrt->register_vif), MRT6MSG_WHOLEPKT);
  rcu_read_unlock();
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

int pim6reg_iflink(const struct net_device *) { return 0; }

const struct netdev_driver_ops pim6reg_ops = {.ndo_start_xmit = pim6reg_xmit, .ndo_get_iflink = pim6reg_iflink};

void pim6reg_setup(struct net_device *dev) {
  dev->type = ARPHRD_PIMREG_TYPE;
  // Room is left for the outer IPv6 and PIM headers the daemon puts in front: 1500 - 40 - 8 = 1452
  // bytes.
  dev->mtu = 1500 - IPV6_HDR - PIM_HDR;
  dev->flags = IFF_NOARP;
  dev->driver_ops = &pim6reg_ops;
  // Unregistering also frees the device. From a successful register_netdevice on, error paths must
  // therefore unregister and not call free_netdev.
  dev->free_on_unregister = true;
  dev->features |= NETIF_F_NETNS_LOCAL;
}

// Returns the device registered, opened and with one extra reference, which mr6_vif_remove or the
// error path of mr6_vif_add drops. Null stands for any failure, with nothing left behind.
struct net_device *pim6reg_create(struct net_namespace *net, struct mr_table *mrt) {
  char name[16];
  if (mrt->table_id == RT6_TABLE_MR_DEFAULT) strscpy(name, "pim6reg", sizeof(name));
  else snprintf(name, sizeof(name), "pim6reg%u", mrt->table_id);
  struct net_device *dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, pim6reg_setup);
  if (!dev) return nullptr;
  dev_net_set(dev, net);
  if (register_netdevice(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (dev_open(dev, nullptr)) {
    unregister_netdevice(dev);
    return nullptr;
  }
  dev_hold(dev);
  return dev;
}

// ---- unresolved entries --------------------------------------------------------------------------------------

// A route request waits on an unresolved entry as its reply message behind
// a 40-byte placeholder header of version 0 carrying the source and group.
bool is_route_request(const struct skbuff *skb) { return (nh_of(skb)[0] >> 4) == 0; }

// Turns the waiting reply into a netlink error in place. Pulling the 40-byte placeholder exposes
// the netlink header; the buffer is then padded or trimmed to exactly one error record, so that no
// half-built route attributes reach the requester. The buffer is handed to rtnl_unicast and must
// not be touched afterwards.
void route_request_fail(struct net_namespace *net, struct skbuff *skb, int err) {
  auto *nlh = (struct nlmsg_header *)skb_pull(skb, IPV6_HDR);
  nlh->type = NLMSG_ERROR;
  nlh->len = nlmsg_msg_size(sizeof(struct nlmsg_error_record));
  if (skb->len < nlh->len) skb_put_zero(skb, nlh->len - skb->len);
  else skb_trim(skb, nlh->len);
  auto *e = (struct nlmsg_error_record *)nlmsg_data(nlh);
  e->error = err;
  memset(&e->msg, 0, sizeof(e->msg));
  rtnl_unicast(skb, net, netlink_cb_of(skb)->port);
}

void route_request_answer(struct mr_table *mrt, struct skbuff *skb, struct mr_mfc *c) {
  auto *nlh = (struct nlmsg_header *)skb_pull(skb, IPV6_HDR);
  if (mr_fill_mroute(mrt, skb, c, (struct route_msg_header *)nlmsg_data(nlh)) > 0) {
    nlh->len = skb->len;
    rtnl_unicast(skb, mrt->net, netlink_cb_of(skb)->port);
    return;
  }
  // The failure path pulls the placeholder itself, so it has to be put back first; without this,
  // 40 bytes of the netlink message would be skipped.
  skb_push(skb, IPV6_HDR);
  route_request_fail(mrt->net, skb, -EMSGSIZE);
}

// The caller must hold the queue lock and have unlinked the entry already. Packets are dropped,
// while route requests are answered with -ETIMEDOUT so that the requester is not left waiting. The
// entry itself is freed after a grace period.
void mfc6_unres_destroy(struct mr_table *mrt, struct mfc6_entry *c) {
  atomic_dec(&mrt->unresolved_count);
  struct skbuff *skb;
  while ((skb = __skb_dequeue(&c->common.mfc_un.unres.pending))) {
    if (is_route_request(skb)) route_request_fail(mrt->net, skb, -ETIMEDOUT);
    else kfree_skb(skb);
  }
  call_rcu(&c->common.rcu, c->common.free);
}

// Drops the unresolved entries whose time is up and re-arms the timer for the next; the queue lock is held.
void mfc6_unres_expire_scan(struct mr_table *mrt) {
  unsigned long now = jiffies, interval = UNRES_LIFETIME;
  struct mr_mfc *c, *next;
  list_for_each_entry_safe(c, next, &mrt->unresolved_queue, list) {
    if (time_after(c->mfc_un.unres.expiry, now)) {
      unsigned long left = c->mfc_un.unres.expiry - now;
      // The interval shrinks to the shortest remaining time. With entries that have 7 and 3
      // seconds left it goes from 10 to 7 to 3, and the timer fires when the second one is due.
      if (left < interval) interval = left;
      continue;
    }
    list_del(&c->list);
    mfc6_netlink_event(mrt, c, RTM_DELROUTE_MSG);
    mfc6_unres_destroy(mrt, mfc_of(c));
  }
  // With an empty queue the timer stays off; mfc6_queue_unresolved starts it again by calling this
  // scan after it adds an entry.
  if (!list_empty(&mrt->unresolved_queue)) mod_timer(&mrt->unresolved_timer, jiffies + interval);
}

void mfc6_unres_timer(struct wheel_timer *t) {
  struct mr_table *mrt = container_of(t, struct mr_table, unresolved_timer);
  // If the lock is busy the timer does not spin in bottom-half context but tries again one tick
  // later.
  if (!spin_trylock(&mr6_unres_lock)) {
    mod_timer(&mrt->unresolved_timer, jiffies + 1);
    return;
  }
  if (!list_empty(&mrt->unresolved_queue)) mfc6_unres_expire_scan(mrt);
  spin_unlock(&mr6_unres_lock);
}

// The thresholds of an entry: only mifs in use with a threshold of 1-254 forward.
void mfc6_set_thresholds(struct mr_table *mrt, struct mr_mfc *c, const u8 *ttls) {
  c->mfc_un.res.first_vif = MAXVIFS;
  c->mfc_un.res.end_vif = 0;
  memset(c->mfc_un.res.thresholds, MR_TTL_NONE, MAXVIFS);
  for (int v = 0; v < mrt->vif_limit; v++) {
    if (vif_in_use(mrt, v) && ttls[v] && ttls[v] < MR_TTL_NONE) {
      c->mfc_un.res.thresholds[v] = ttls[v];
      if (c->mfc_un.res.first_vif > v) c->mfc_un.res.first_vif = v;
      if (c->mfc_un.res.end_vif <= v) c->mfc_un.res.end_vif = v + 1;
    }
  }
  c->mfc_un.res.last_used = jiffies;
}

// ---- sending ---------------------------------------------------------------------------------------------

int mr6_forward_finish(struct net_namespace *net, struct sock *sk, struct skbuff *skb) {
  struct route_dst *dst = skb_dst(skb);
  // The route's own IPv6 device counts it; a route without one leaves only the namespace's counters.
  struct inet6_device *idev = rt6_of(dst)->idev;
  ip6_stats_inc(net, idev, IP6_MIB_OUTFORWDATAGRAMS);
  ip6_stats_add(net, idev, IP6_MIB_OUTOCTETS, skb->len);
  return dst->output(net, sk, skb);
}

// Consumes the packet on every path. On a register mif nothing is transmitted: the daemon gets a
// report with the packet, and the packet itself is then dropped. On other mifs it is routed out of
// the mif's link to its own group address.
void mr6_forward_one(struct net_namespace *net, struct mr_table *mrt, struct skbuff *skb, int mifi) {
  struct vif_device *vif = &mrt->vifs[mifi];
  struct net_device *vdev = READ_ONCE(vif->device);
  if (!vdev) goto drop;
  if (vif->vif_flags & MIFF_REGISTER) {
    vif->out_pkts++;
    vif->out_bytes += skb->len;
    vdev->legacy_stats.tx_bytes += skb->len;
    vdev->legacy_stats.tx_packets++;
    mr6_daemon_report(mrt, skb, mifi, MRT6MSG_WHOLEPKT);
    goto drop;
  }
  {
    struct flowi6 fl = {};
    fl.oif = vif->out_link;
    fl.daddr = *pkt_daddr(skb);
    struct route_dst *dst = ip6_route_output_flags(net, nullptr, &fl, 0);
    // The route lookup reports failure inside the returned route, not as null, so the reference
    // has to be released even then.
    if (dst->error) {
      dst_release(dst);
      goto drop;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);
    skb->dev = vdev;
    vif->out_pkts++;
    vif->out_bytes += skb->len;
    // Room for the link-layer header in front of the IPv6 header.
    if (skb_cow(skb, ip6_link_reserve(vdev) + IPV6_HDR)) goto drop;
    skb_network_header(skb)[7]--;
    cb6(skb)->flags |= IP6SKB_FORWARDED;
    NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, vdev, mr6_forward_finish);
    return;
  }
drop:
  kfree_skb(skb);
}

// Forwards one packet by a resolved entry; consumes it.
void mr6_forward(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev, struct skbuff *skb,
                 struct mfc6_entry *c) {
  int true_mif = mr6_find_mif(mrt, dev);
  int parent = c->common.in_vif;
  int psend = -1;
  // The counters and the time of last use move before the arrival check, so packets on the wrong
  // mif count here too.
  c->common.mfc_un.res.fwd_pkts++;
  c->common.mfc_un.res.fwd_bytes += skb->len;
  c->common.mfc_un.res.last_used = jiffies;
  if (ipv6_addr_any(&c->origin) && true_mif >= 0) {
    // A (*, G) entry: the shared tree of the (*, *) entry of its parent includes the arrival mif.
    struct mr_mfc *proxy = parent < MAXVIFS ? mr_mfc_find_any_parent(mrt, parent) : nullptr;
    // Members of the shared tree may send from any of its mifs, so a packet arriving on one of
    // them skips the parent check below.
    if (proxy && proxy->mfc_un.res.thresholds[true_mif] < MR_TTL_NONE) goto forward;
  }
  if (parent >= MAXVIFS || READ_ONCE(mrt->vifs[parent].device) != dev) {
    c->common.mfc_un.res.wrong_vif_count++;
    // A report needs a known arrival mif and assert_on. Without PIM the mif must also be one the
    // entry forwards to. The time check limits reports to one per entry in 3 seconds, so a steady
    // stream on the wrong mif does not flood the daemon.
    if (true_mif >= 0 && mrt->assert_on &&
        (mrt->pim_on || c->common.mfc_un.res.thresholds[true_mif] < MR_TTL_NONE) &&
        time_after(jiffies, c->common.mfc_un.res.assert_time + ASSERT_INTERVAL)) {
      c->common.mfc_un.res.assert_time = jiffies;
      mr6_daemon_report(mrt, skb, true_mif, MRT6MSG_WRONGMIF);
    }
    goto dont_forward;
  }
forward:
  mrt->vifs[parent].in_pkts++;
  mrt->vifs[parent].in_bytes += skb->len;
  if (ipv6_addr_any(&c->origin) && ipv6_addr_any(&c->group)) {
    // The (*, *) entry sends only upstream, and only packets from elsewhere.
    if (true_mif >= 0 && true_mif != parent && pkt_hop_limit(skb) > c->common.mfc_un.res.thresholds[parent]) {
      psend = parent;
      goto last_forward;
    }
    goto dont_forward;
  }
  // Sending lags one step behind the search, so the last mif gets the original and n mifs cost n -
  // 1 clones. With mifs 1, 3 and 4 at threshold 1 and hop limit 64: 4 is remembered, at 3 a clone
  // goes to 4, at 1 a clone goes to 3, and the original leaves on 1. Mif 2 holds MR_TTL_NONE,
  // which no hop limit exceeds. A failed clone costs only that one mif its copy.
  for (int ct = c->common.mfc_un.res.end_vif - 1; ct >= c->common.mfc_un.res.first_vif; ct--) {
    if (ipv6_addr_any(&c->origin) && ct == true_mif) continue;  // never back out of the arrival mif
    if (pkt_hop_limit(skb) > c->common.mfc_un.res.thresholds[ct]) {
      if (psend != -1) {
        struct skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
        if (skb2) mr6_forward_one(net, mrt, skb2, psend);
      }
      psend = ct;
    }
  }
last_forward:
  if (psend != -1) {
    mr6_forward_one(net, mrt, skb, psend);
    return;
  }
dont_forward:
  kfree_skb(skb);
}

// Replays what waited on an unresolved entry through the new entry.
void unresolved_resolve(struct net_namespace *net, struct mr_table *mrt, struct mfc6_entry *uc,
                        struct mfc6_entry *c) {
  struct skbuff *skb;
  while ((skb = __skb_dequeue(&uc->common.mfc_un.unres.pending))) {
    if (is_route_request(skb)) {
      route_request_answer(mrt, skb, &c->common);
      continue;
    }
    struct net_device *dev = skb->dev;
    rcu_read_lock();
    // mr6_forward normally runs for received packets in bottom-half context. This replay starts
    // from mfc6_add, which may sleep, so the same conditions are set up by hand around each
    // packet.
    local_bh_disable();
    if (dev) mr6_forward(net, mrt, dev, skb, c);
    else kfree_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
  }
}

} // namespace

// ---- tables ------------------------------------------------------------------------------------------------

struct mr_table *mr6_get_table(struct net_namespace *net, u32 id) {
  struct mr_net *mn = mr6_of(net);
  // The list head is still zero before the namespace's setup has run; a lookup that early finds no
  // table and does not follow a null pointer.
  if (!mn->tables.next) return nullptr;
  struct mr_table *mrt;
  list_for_each_entry(mrt, &mn->tables, list) if (mrt->table_id == id) return mrt;
  return nullptr;
}

// Iterator over the tables: null starts at the first one, and null comes back after the last.
struct mr_table *mr6_table_next(struct net_namespace *net, struct mr_table *mrt) {
  struct list_head *head = &mr6_of(net)->tables;
  struct list_head *n = mrt ? mrt->list.next : head->next;
  return n == head ? nullptr : list_entry(n, struct mr_table, list);
}

// An existing table with this id is returned as it is, so callers can ask repeatedly. Failures
// come back as an ERR_PTR, at least for an id that is too large, so a null test alone is not
// enough.
struct mr_table *mr6_table_create(struct net_namespace *net, u32 id) {
  if (id > MR6_TABLE_ID_MAX) return (struct mr_table *)ERR_PTR(-EINVAL);
  struct mr_table *mrt = mr6_get_table(net, id);
  if (mrt) return mrt;
  return mr_table_alloc(net, id, &mr6_table_ops, mfc6_unres_timer, table_link);
}

// The result is written by mr6_rule_apply and is meaningful only when the return value is not
// negative. The lookup takes no reference on the matching rule, so there is none to drop
// afterwards.
int mr6_table_for_flow(struct net_namespace *net, int iif, int oif, u32 mark, struct mr_table **mrt) {
  struct mr_net *mn = mr6_of(net);
  if (!mn->rules_ops) return -ENOENT;
  struct fib_rule_flow fl = {};
  fl.iif = iif;
  fl.oif = oif;
  fl.mark = mark;
  struct fib_lookup_arg arg = {};
  arg.result = mrt;
  arg.flags = FIB_LOOKUP_NOREF_RULE;
  return fib_rules_lookup(mn->rules_ops, &fl, 0, &arg);
}

bool ip6mr_rule_default(const struct fib_rule *rule) {
  return fib_rule_matchall(rule) && rule->action == FR_ACT_TO_TBL && rule->table == RT6_TABLE_MR_DEFAULT &&
         !rule->l3mdev;
}

// Must not be called with a null device: a free slot holds null as well and would match. Returns
// -1 if the device carries no mif in this table.
int mr6_find_mif(struct mr_table *mrt, const struct net_device *dev) {
  for (int ct = READ_ONCE(mrt->vif_limit) - 1; ct >= 0; ct--)
    if (READ_ONCE(mrt->vifs[ct].device) == dev) return ct;
  return -1;
}

struct sock *mroute6_is_socket(struct net_namespace *net, struct skbuff *skb) {
  struct mr_table *mrt = nullptr;
  if (mr6_table_for_flow(net, skb->iif ? skb->iif : 1, skb->dev ? skb->dev->ifindex : 0, skb->mark, &mrt) < 0)
    return nullptr;
  return READ_ONCE(mrt->daemon_sk);
}

bool mr6_forwarding_on(struct net_namespace *net) {
  const struct ipv6_device_config *all = ipv6_net(net)->devconf_all;
  return all && all->mc_forwarding > 0;
}

// ---- mifs ----------------------------------------------------------------------------------------------------

int mr6_vif_add(struct net_namespace *net, struct mr_table *mrt, const struct mif6ctl *mifc, bool by_daemon) {
  int mifi = mifc->mif6c_mifi;
  if (mifi >= MAXVIFS) return -ENFILE;
  struct vif_device *v = &mrt->vifs[mifi];
  if (vif_in_use(mrt, mifi)) return -EADDRINUSE;
  struct net_device *dev;
  int err;
  switch (mifc->mif6c_flags) {
  case MIFF_REGISTER:
    if (mrt->register_vif >= 0) return -EADDRINUSE;
    dev = pim6reg_create(net, mrt);
    if (!dev) return -ENOBUFS;
    err = dev_set_allmulti(dev, 1);
    if (err) {
      unregister_netdevice(dev);
      dev_put(dev);
      return err;
    }
    break;
  case 0:
    dev = dev_get_by_index(net, mifc->mif6c_pifi);
    if (!dev) return -EADDRNOTAVAIL;
    err = dev_set_allmulti(dev, 1);
    if (err) {
      dev_put(dev);
      return err;
    }
    break;
  default:
    return -EINVAL;
  }
  mc_forwarding_change(dev, 1);
  // The slot is filled completely before its device pointer is set, because lockless readers take
  // a non-null device as the sign that the slot is in use. The limit is raised last, which brings
  // a new highest slot into their scans.
  vif_device_init(v, dev, mifc->vifc_rate_limit, mifc->vifc_threshold,
                  (u16)(mifc->mif6c_flags | (!by_daemon ? MIFF_STATIC : 0)), MIFF_REGISTER);
  local_bh_disable();
  WRITE_ONCE(v->device, dev);
  if (v->vif_flags & MIFF_REGISTER) WRITE_ONCE(mrt->register_vif, mifi);
  if (mifi + 1 > mrt->vif_limit) WRITE_ONCE(mrt->vif_limit, mifi + 1);
  local_bh_enable();
  mif_event(mrt, FIB_EVENT_VIF_ADD, mifi);
  return 0;
}

int mr6_vif_remove(struct mr_table *mrt, int mifi, bool from_device_event, struct list_head *head) {
  if (mifi < 0 || mifi >= mrt->vif_limit) return -EADDRNOTAVAIL;
  struct vif_device *v = &mrt->vifs[mifi];
  // The event carries the device, so it has to go out before the slot is cleared.
  if (v->device) mif_event(mrt, FIB_EVENT_VIF_DEL, mifi);
  local_bh_disable();
  struct net_device *dev = v->device;
  WRITE_ONCE(v->device, nullptr);
  if (!dev) {
    local_bh_enable();
    return -EADDRNOTAVAIL;
  }
  if (mifi == mrt->register_vif) WRITE_ONCE(mrt->register_vif, -1);
  // Removing the highest mif lowers the limit to just above the next one in use. With mifs 0, 2
  // and 5 the limit is 6; removing 5 makes it 3, while removing 0 leaves it alone. When no mif
  // remains, tmp ends at -1 and the limit becomes 0.
  if (mifi + 1 == mrt->vif_limit) {
    int tmp;
    for (tmp = mifi - 1; tmp >= 0; tmp--)
      if (vif_in_use(mrt, tmp)) break;
    WRITE_ONCE(mrt->vif_limit, tmp + 1);
  }
  local_bh_enable();
  dev_set_allmulti(dev, -1);
  mc_forwarding_change(dev, -1);
  // The register device exists only for its mif and goes with it, unless the removal was caused by
  // that device's own event, when it is being unregistered already. With a list the caller
  // finishes the unregistering for the whole batch.
  if ((v->vif_flags & MIFF_REGISTER) && !from_device_event) {
    if (head) unregister_netdevice_queue(dev, head);
    else unregister_netdevice(dev);
  }
  dev_put(dev);
  return 0;
}

// ---- entries -------------------------------------------------------------------------------------------------

struct mfc6_entry *mfc6_find(struct mr_table *mrt, const struct in6_addr *origin, const struct in6_addr *group) {
  struct mfc6_key key = {*group, *origin};
  struct mr_mfc *c = mr_mfc_find(mrt, &key);
  return c ? mfc_of(c) : nullptr;
}

// Fallback for flows without an exact entry. A real group looks for a (*, G) entry usable from
// this mif; the unspecified address as group looks directly for the (*, *) entry whose parent is
// the mif.
struct mfc6_entry *mfc6_find_wildcard(struct mr_table *mrt, const struct in6_addr *group, int mifi) {
  struct mr_mfc *c;
  if (ipv6_addr_any(group)) {
    c = mr_mfc_find_any_parent(mrt, mifi);
  } else {
    struct mfc6_key key = {*group, {}};
    c = mr_mfc_find_any(mrt, mifi, &key);
  }
  return c ? mfc_of(c) : nullptr;
}

namespace {
void thresholds_from_set(const struct mf6cctl *mfc, u8 *ttls) {
  // The bit set knows only on and off, so a set bit becomes threshold 1 and a clear one
  // MR_TTL_NONE. Mif 5, for example, is bit 5 of word 0. Since forwarding requires a hop limit
  // above the threshold, packets with hop limit 1 stay here.
  for (int i = 0; i < MAXVIFS; i++) ttls[i] = (mfc->mf6cc_ifset[i / 32] >> (i % 32)) & 1 ? 1 : MR_TTL_NONE;
}
} // namespace

// Adds an entry or updates the one already there. The "parent" argument only narrows the search
// for an existing entry; the arrival mif that gets stored is mf6cc_parent. An update keeps
// counters and list position, and can add the static flag but does not clear it.
int mfc6_add(struct net_namespace *net, struct mr_table *mrt, const struct mf6cctl *mfc, bool by_daemon, int parent) {
  if (mfc->mf6cc_parent >= MAXVIFS) return -ENFILE;
  u8 ttls[MAXVIFS];
  thresholds_from_set(mfc, ttls);
  struct mfc6_key key = {mfc->mf6cc_mcastgrp.addr, mfc->mf6cc_origin.addr};
  struct mr_mfc *found = mr_mfc_find_parent(mrt, &key, parent);
  if (found) {
    local_bh_disable();
    found->in_vif = mfc->mf6cc_parent;
    mfc6_set_thresholds(mrt, found, ttls);
    if (!by_daemon) found->entry_flags |= MFC_STATIC;
    local_bh_enable();
    mfc_event(mrt, FIB_EVENT_ENTRY_REPLACE, found);
    mfc6_netlink_event(mrt, found, RTM_NEWROUTE_MSG);
    return 0;
  }
  // An unspecified group is let through because it denotes the (*, *) entry; any other group must
  // be a multicast address.
  if (!ipv6_addr_any(&key.group) && !ipv6_addr_is_multicast(&key.group)) return -EINVAL;
  struct mfc6_entry *c = entry_alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->origin = key.origin;
  c->group = key.group;
  c->common.in_vif = mfc->mf6cc_parent;
  // Backdated so that the first packet on a wrong mif is reported at once: the check adds the
  // interval back and compares the present with a moment one tick in the past.
  c->common.mfc_un.res.assert_time = jiffies - ASSERT_INTERVAL - 1;
  atomic_set(&c->common.mfc_un.res.refcount, 1);
  mfc6_set_thresholds(mrt, &c->common, ttls);
  if (!by_daemon) c->common.entry_flags |= MFC_STATIC;
  local_bh_disable();
  int err = rhltable_insert(&mrt->cache_hash, &c->common.hash_link);
  if (err) {
    local_bh_enable();
    printk("\0013ip6mr: rhtable insert error %d\n", err);
    call_rcu(&c->common.rcu, c->common.free);
    return err;
  }
  list_add_tail(&c->common.list, &mrt->cache_list);
  local_bh_enable();
  // A flow that waited is resolved now.
  struct mfc6_entry *uc = nullptr;
  // This comes after the insertion, so lookups already find the new entry while the old one is
  // taken off the queue. The replay itself waits until the lock is released, since it sends
  // packets and netlink replies.
  spin_lock_bh(&mr6_unres_lock);
  struct mr_mfc *u;
  list_for_each_entry(u, &mrt->unresolved_queue, list) {
    struct mfc6_entry *ue = mfc_of(u);
    if (ipv6_addr_equal(&ue->origin, &c->origin) && ipv6_addr_equal(&ue->group, &c->group)) {
      list_del(&u->list);
      atomic_dec(&mrt->unresolved_count);
      uc = ue;
      break;
    }
  }
  if (list_empty(&mrt->unresolved_queue)) del_timer(&mrt->unresolved_timer);
  spin_unlock_bh(&mr6_unres_lock);
  if (uc) {
    unresolved_resolve(net, mrt, uc, c);
    // mfc6_unres_destroy would be wrong here: the count has been lowered above, and the waiting
    // packets and requests have been served, not timed out.
    call_rcu(&uc->common.rcu, uc->common.free);
  }
  mfc_event(mrt, FIB_EVENT_ENTRY_ADD, &c->common);
  mfc6_netlink_event(mrt, &c->common, RTM_NEWROUTE_MSG);
  return 0;
}

namespace {
// The entry is out of the hash and list before listeners hear of it, and the reference set in
// mfc6_add is dropped last because both events still read the entry.
void entry_unlink(struct mr_table *mrt, struct mr_mfc *c) {
  local_bh_disable();
  rhltable_remove(&mrt->cache_hash, &c->hash_link);
  list_del(&c->list);
  local_bh_enable();
  mfc_event(mrt, FIB_EVENT_ENTRY_DEL, c);
  mfc6_netlink_event(mrt, c, RTM_DELROUTE_MSG);
  mr_cache_put(c);
}
} // namespace

int mfc6_remove(struct mr_table *mrt, const struct mf6cctl *mfc, int parent) {
  struct mfc6_key key = {mfc->mf6cc_mcastgrp.addr, mfc->mf6cc_origin.addr};
  struct mr_mfc *c = mr_mfc_find_parent(mrt, &key, parent);
  if (!c) return -ENOENT;
  entry_unlink(mrt, c);
  return 0;
}

// Static and daemon-owned mifs and entries have separate flags, so the daemon's own state can be
// cleared while static configuration stays. A daemon mif with only the STATIC flag given is
// skipped, and the other way round.
void mr6_flush_tables(struct mr_table *mrt, int flags) {
  if (flags & (MRT6_FLUSH_MIFS | MRT6_FLUSH_MIFS_STATIC)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    for (int i = 0; i < mrt->vif_limit; i++) {
      if (!vif_in_use(mrt, i)) continue;
      bool is_static = mrt->vifs[i].vif_flags & MIFF_STATIC;
      if ((is_static && !(flags & MRT6_FLUSH_MIFS_STATIC)) || (!is_static && !(flags & MRT6_FLUSH_MIFS))) continue;
      mr6_vif_remove(mrt, i, false, &list);
    }
    // Register devices collected by the loop are unregistered together in one batch, which is
    // cheaper than one at a time. The list may be empty.
    unregister_netdevice_many(&list);
  }
  if (flags & (MRT6_FLUSH_MFC | MRT6_FLUSH_MFC_STATIC)) {
    struct mr_mfc *c, *next;
    list_for_each_entry_safe(c, next, &mrt->cache_list, list) {
      bool is_static = c->entry_flags & MFC_STATIC;
      if ((is_static && !(flags & MRT6_FLUSH_MFC_STATIC)) || (!is_static && !(flags & MRT6_FLUSH_MFC))) continue;
      entry_unlink(mrt, c);
    }
  }
  // Unresolved entries go with the daemon's entries, as nothing else marks them static. Their
  // route requests are answered with an error by mfc6_unres_destroy.
  if ((flags & MRT6_FLUSH_MFC) && atomic_read(&mrt->unresolved_count)) {
    spin_lock_bh(&mr6_unres_lock);
    struct mr_mfc *c, *next;
    list_for_each_entry_safe(c, next, &mrt->unresolved_queue, list) {
      list_del(&c->list);
      mfc6_netlink_event(mrt, c, RTM_DELROUTE_MSG);
      mfc6_unres_destroy(mrt, mfc_of(c));
    }
    spin_unlock_bh(&mr6_unres_lock);
  }
}

// ---- the unresolved queue -------------------------------------------------------------------------------

int mfc6_queue_unresolved(struct mr_table *mrt, int mifi, struct skbuff *skb, struct net_device *dev) {
  spin_lock_bh(&mr6_unres_lock);
  struct mfc6_entry *c = nullptr;
  struct mr_mfc *u;
  list_for_each_entry(u, &mrt->unresolved_queue, list) {
    struct mfc6_entry *ue = mfc_of(u);
    if (ipv6_addr_equal(&ue->group, pkt_daddr(skb)) && ipv6_addr_equal(&ue->origin, pkt_saddr(skb))) {
      c = ue;
      break;
    }
  }
  if (!c) {
    c = entry_alloc(GFP_ATOMIC);
    if (!c) {
      spin_unlock_bh(&mr6_unres_lock);
      kfree_skb(skb);
      return -ENOBUFS;
    }
    // The arrival mif is not known until the daemon answers, so the field holds 65535, which is no
    // valid mif.
    c->common.in_vif = (u16)-1;
    c->common.mfc_un.unres.expiry = jiffies + UNRES_LIFETIME;
    skb_queue_head_init(&c->common.mfc_un.unres.pending);
    c->origin = *pkt_saddr(skb);
    c->group = *pkt_daddr(skb);
    // The daemon is asked before the entry is linked or counted. If the report fails there is
    // nothing to undo, and as nobody else has seen the entry it can be freed without a grace
    // period.
    int err = mr6_daemon_report(mrt, skb, mifi, MRT6MSG_NOCACHE);
    if (err < 0) {
      spin_unlock_bh(&mr6_unres_lock);
      kmem_cache_free(mrt6_cachep, c);
      kfree_skb(skb);
      return err;
    }
    atomic_inc(&mrt->unresolved_count);
    list_add(&c->common.list, &mrt->unresolved_queue);
    mfc6_netlink_event(mrt, &c->common, RTM_NEWROUTE_MSG);
    // Called mainly to arm the timer. The new entry cannot be dropped by it, since its time lies a
    // full lifetime ahead, so "c" stays valid.
    mfc6_unres_expire_scan(mrt);
  }
  // Four packets may wait per flow; the fifth is dropped with -ENOBUFS, while the entry and the
  // first four remain.
  if (skb_queue_len(&c->common.mfc_un.unres.pending) >= UNRES_QUEUE_MAX) {
    spin_unlock_bh(&mr6_unres_lock);
    kfree_skb(skb);
    return -ENOBUFS;
  }
  // The replay hands skb->dev to mr6_forward as the arrival device. It must be the device that
  // carries the mif, which differs from the packet's current one when that is an L3 master.
  if (dev) {
    skb->dev = dev;
    skb->iif = dev->ifindex;
  }
  __skb_queue_tail(&c->common.mfc_un.unres.pending, skb);
  spin_unlock_bh(&mr6_unres_lock);
  return 0;
}

// A route request for a multicast destination: the attributes of the flow's
// entry go into the reply (1).  A flow without one that arrives on a mif
// makes a copy of the reply wait on the unresolved queue (0): it is sent
// when the daemon resolves the flow, or as an error when the entry expires.
int mr6_route_query(struct net_namespace *net, struct skbuff *skb, const struct in6_addr *src,
                    const struct in6_addr *dst, struct route_msg_header *rtm, u32 portid) {
  struct mr_table *mrt = mr6_get_table(net, RT6_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  rcu_read_lock();
  struct net_device *dev = skb->dev;
  struct mfc6_entry *cache = mfc6_find(mrt, src, dst);
  int mif = dev ? mr6_find_mif(mrt, dev) : -1;
  // Without an arrival mif there is no wildcard search, so only an exact entry can answer such a
  // request.
  if (!cache && mif >= 0) cache = mfc6_find_wildcard(mrt, dst, mif);
  int err;
  if (cache) {
    err = mr_fill_mroute(mrt, skb, &cache->common, rtm);
  } else if (mif < 0) {
    err = -ENODEV;
  } else {
    // The caller keeps its own buffer, and the copy gets 40 bytes of headroom for the placeholder.
    // The requester's port is stored in the copy because the answer may be sent long after this
    // call has returned.
    struct skbuff *held = skb_realloc_headroom(skb, IPV6_HDR);
    if (!held) {
      err = -ENOMEM;
    } else {
      netlink_cb_of(held)->port = portid;
      skb_push(held, IPV6_HDR);
      skb_reset_network_header(held);
      u8 *h = held->data;
      memset(h, 0, IPV6_HDR);
      h[6] = 59;  // version 0: a route request, not a packet; no next header
      memcpy(h + 8, src, 16);
      memcpy(h + 24, dst, 16);
      err = mfc6_queue_unresolved(mrt, mif, held, dev);
    }
  }
  rcu_read_unlock();
  return err;
}

// ---- input ---------------------------------------------------------------------------------------------------

int mr6_input(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  // The packet's device may be the L3 master, while mifs sit on the interfaces below it. The real
  // arrival interface is fetched from the control block for the mif lookups, but the rule lookup
  // further down still uses the master's index.
  if (netif_is_l3_master(dev)) {
    dev = dev_get_by_index_rcu(net, cb6(skb)->iif);
    if (!dev) {
      kfree_skb(skb);
      return -ENODEV;
    }
  }
  struct mr_table *mrt = nullptr;
  int err = mr6_table_for_flow(net, skb->dev->ifindex, 0, skb->mark, &mrt);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  struct mfc6_entry *cache = mfc6_find(mrt, pkt_saddr(skb), pkt_daddr(skb));
  int mif = -1;
  // The exact (source, group) entry wins; wildcards are tried only after it misses. "mif" is
  // therefore looked up only in that case.
  if (!cache) {
    mif = mr6_find_mif(mrt, dev);
    if (mif >= 0) cache = mfc6_find_wildcard(mrt, pkt_daddr(skb), mif);
  }
  if (cache) {
    mr6_forward(net, mrt, dev, skb, cache);
    return 0;
  }
  // Only flows arriving on a mif are worth asking the daemon about; packets from other interfaces
  // are dropped.
  if (mif >= 0) return mfc6_queue_unresolved(mrt, mif, skb, dev);
  kfree_skb(skb);
  return -ENODEV;
}

// ---- namespaces and start-up ---------------------------------------------------------------------------------

namespace {

const struct mr_family mr6_family = {
    .notifier_ops_template = &mr6_notifier_ops_template,
    .rules_ops_template = &mr6_rules_kind,
    .default_table = RT6_TABLE_MR_DEFAULT,
    .flush_all = MRT6_FLUSH_MIFS | MRT6_FLUSH_MIFS_STATIC | MRT6_FLUSH_MFC | MRT6_FLUSH_MFC_STATIC,
    .table_create = mr6_table_create,
    .flush = mr6_flush_tables,
    .proc_setup = mr6_proc_setup,
};

int mr6_netns_setup(struct net_namespace *net) { return mr_net_setup(net, mr6_of(net), &mr6_family); }

void mr6_netns_teardown(struct net_namespace *net) {
  struct mr_net *mn = mr6_of(net);
  mr6_proc_teardown(net);
  mr_net_free_tables(mn, &mr6_family);
  fib_notifier_ops_unregister(mn->notifier_ops);
}

struct pernet_ops_record mr6_net_ops = {
    .list = {},
    .init = mr6_netns_setup,
    .exit_early = nullptr,
    .exit = mr6_netns_teardown,
    .exit_many = nullptr,
    .id = &mr6_net_id,
    .size = sizeof(struct mr_net),
};

// A device going away leaves every mif it holds, in every table.
int mr6_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  return mr_device_event(event, ptr, mr6_of, mr6_vif_remove);
}

struct notifier_block mr6_notifier = {mr6_netdev_event, nullptr, 0};

// A PIM register message (next header 103): the inner multicast packet comes in again through "pim6reg".
int pim6_register_receive(struct skbuff *skb) {
  if (skb_transport_header(skb) < skb->data ||
      !pskb_may_pull(skb, (unsigned int)(skb_transport_header(skb) - skb->data) + PIM_HDR + IPV6_HDR))
    goto drop;
  {
    // Header pointers are taken only after pskb_may_pull, which can move the packet data.
    const u8 *pim = skb_transport_header(skb);
    // The first byte must be 0x21, PIM version 2 with type 1, a register. Null registers, marked
    // by the 0x40 bit, carry no packet to deliver and are dropped.
    if (pim[0] != 0x21 || (pim[4] & 0x40)) goto drop;
    const u8 *outer = skb_network_header(skb);
    // A register's checksum normally covers just the 8-byte PIM header plus the pseudo header. If
    // that does not match, a sum over the entire message is accepted as well.
    bool header_ok = csum_ipv6_magic(outer + 8, outer + 24, PIM_HDR, IPPROTO_PIM6,
                                     csum_partial(pim, PIM_HDR, 0)) == 0;
    if (!header_ok && csum_fold(skb_checksum(skb, (int)(pim - skb->data), (int)(skb->len - (pim - skb->data)), 0)))
      goto drop;
    const u8 *inner = pim + PIM_HDR;
    unsigned int inner_payload = (unsigned int)inner[4] << 8 | inner[5];
    unsigned int pim_len = skb->len - (unsigned int)(pim - skb->data);
    // The inner destination must be multicast (first byte 0xff) and its payload length neither
    // zero nor larger than what follows the PIM header.
    if (inner[24] != 0xff || !inner_payload || inner_payload + PIM_HDR > pim_len) goto drop;
    struct mr_table *mrt = nullptr;
    if (mr6_table_for_flow(dev_net(skb->dev), skb->dev->ifindex, 0, skb->mark, &mrt) < 0) goto drop;
    int reg = READ_ONCE(mrt->register_vif);
    struct net_device *reg_dev = reg >= 0 ? READ_ONCE(mrt->vifs[reg].device) : nullptr;
    if (!reg_dev) goto drop;
    dev_hold(reg_dev);
    skb->mac_off = skb->network_off;
    // From here the inner header is the start of the packet. The old checksum state described the
    // outer packet and is cleared so that it is not applied to the inner one.
    skb_pull(skb, (unsigned int)(inner - skb->data));
    skb_reset_network_header(skb);
    skb->protocol = __builtin_bswap16(0x86DD);
    skb->ip_summed = CHECKSUM_NONE;
    reg_dev->legacy_stats.rx_bytes += skb->len;
    reg_dev->legacy_stats.rx_packets++;
    // Must come before skb->dev is changed, because the comparison needs the namespace the packet
    // arrived in.
    skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(reg_dev)));
    skb->dev = reg_dev;
    netif_rx(skb);
    dev_put(reg_dev);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

const struct inet6_protocol_entry pim6_protocol = {pim6_register_receive, nullptr, 0};

} // namespace

// Order matters: the lock and the entry cache must be ready before namespaces are set up, and
// receiving PIM messages comes after both. On failure the labels undo the completed steps in
// reverse, and mr6_subsys_teardown follows the same reverse order.
int ip6_mr_init(void) {
  spin_lock_init(&mr6_unres_lock);
  mrt6_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(struct mfc6_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!mrt6_cachep) return -ENOMEM;
  int err = register_pernet_subsys(&mr6_net_ops);
  if (err) goto out_cache;
  err = register_netdevice_notifier(&mr6_notifier);
  if (err) goto out_pernet;
  if (inet6_add_protocol(&pim6_protocol, IPPROTO_PIM6) < 0) {
    printk("\0013%s: can't add PIM protocol\n", "ip6_mr_init");
    err = -EAGAIN;
    goto out_notifier;
  }
  rtnl_register_handler(RTNL_FAMILY_IP6MR, 26, nullptr, mr6_netlink_dump, 0);
  return 0;
out_notifier:
  unregister_netdevice_notifier(&mr6_notifier);
out_pernet:
  unregister_pernet_subsys(&mr6_net_ops);
out_cache:
  kmem_cache_destroy(mrt6_cachep);
  return err;
}

void mr6_subsys_teardown(void) {
  rtnl_unregister(RTNL_FAMILY_IP6MR, 26);
  inet6_del_protocol(&pim6_protocol, IPPROTO_PIM6);
  unregister_netdevice_notifier(&mr6_notifier);
  unregister_pernet_subsys(&mr6_net_ops);
  kmem_cache_destroy(mrt6_cachep);
}
