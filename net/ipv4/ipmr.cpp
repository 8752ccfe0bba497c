// IPv4 multicast forwarding: per namespace one or more tables of up to 32
// virtual interfaces (vifs) and a cache of (source, group) entries that
// name the vif a flow must arrive on and the vifs, above which TTL, it is
// copied to.  Packets of flows without an entry wait on an unresolved queue
// while the routing daemon is asked; packets on the wrong vif cause assert
// upcalls; the "pimreg" device hands what it transmits whole to the daemon.
// The table each packet uses is chosen by the multicast policy rules.
#include "net/mroute.h"
#include "route_internal.h"
#include "devinet_internal.h"
#include "net/fib_rules.h"
#include "net/fib_notifier.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "net/netdevice.h"
#include "net/netfilter.h"
#include "net/netlink.h"
#include "net/raw.h"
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
#include "nolvo/user_namespace.h"

void notify_netconf(struct net_namespace *net, int event, int type, int ifindex,
                    const struct ipv4_device_settings *devconf);

spinlock_t ipmr_unres_lock;

namespace {

constexpr int RTM_NEWROUTE_MSG = 24, RTM_DELROUTE_MSG = 25, RTM_NEWNETCONF_MSG = 80;
constexpr int NETCONFA_MC_FORWARDING_ATTR = 4;
constexpr unsigned long UNRES_LIFETIME = 10 * HZ;
constexpr unsigned long ASSERT_INTERVAL = 3 * HZ;
constexpr unsigned int UNRES_QUEUE_MAX = 4;
constexpr u16 ARPHRD_PIMREG_TYPE = 779;
constexpr u8 IPPROTO_IGMP_NUM = 2, IPPROTO_IPIP_NUM = 4, IPPROTO_PIM_NUM = 103;

unsigned int ipmr_net_id;
struct mr_net *ipmr_of(struct net_namespace *net) { return (struct mr_net *)net_generic(net, ipmr_net_id); }

struct kmem_cache *mrt_cachep;

struct mfc_key {
  __be32 group, origin;
};
const struct mfc_key any_key = {0, 0};

int mfc_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const auto *c = (const struct mfc_entry *)obj;
  const auto *k = (const struct mfc_key *)arg->key;
  return c->group != k->group || c->origin != k->origin;
}

const struct rhashtable_config ipmr_hash_params = {
    3, 8, __builtin_offsetof(struct mfc_entry, group), __builtin_offsetof(struct mfc_entry, common.hash_link),
    0, 0, true, nullptr, nullptr, mfc_compare};

const struct mr_table_ops ipmr_table_ops = {&ipmr_hash_params, &any_key};

struct mfc_entry *mfc_of(struct mr_mfc *c) { return container_of(c, struct mfc_entry, common); }

void mfc_free_rcu(struct rcu_entry *head) {
  struct mr_mfc *c = container_of(head, struct mr_mfc, rcu);
  kmem_cache_free(mrt_cachep, mfc_of(c));
}

struct mfc_entry *cache_alloc(gfp_t gfp) {
  auto *c = (struct mfc_entry *)kmem_cache_alloc(mrt_cachep, gfp | __GFP_ZERO);
  if (!c) return nullptr;
  c->common.free = mfc_free_rcu;
  return c;
}

// ---- policy rules ----------------------------------------------------------------------------------------

struct ipmr_rule {
  struct fib_rule common;
};

int ipmr_rule_action(struct fib_rule *rule, const struct fib_rule_flow *, int, struct fib_lookup_arg *arg) {
  switch (rule->action) {
  case FR_ACT_TO_TBL: break;
  case FR_ACT_UNREACHABLE: return -ENETUNREACH;
  case FR_ACT_PROHIBIT: return -EACCES;
  default: return -EINVAL;
  }
  u32 id = rule->l3mdev ? arg->table : rule->table;
  struct mr_table *mrt = ipmr_get_table(rule->fr_net, id);
  if (!mrt) return -EAGAIN;
  *(struct mr_table **)arg->result = mrt;
  return 0;
}

const struct fib_rules_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .rule_size = sizeof(struct ipmr_rule),
    .addr_size = 4,
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = ipmr_rule_action,
    .suppress = nullptr,
    .match = mr_rule_match,
    .configure = mr_rule_configure,
    .delete_rule = nullptr,
    .compare = mr_rule_compare,
    .fill = mr_rule_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int ipmr_fib_lookup(struct net_namespace *net, const struct ipmr_rule_flow *fl, struct mr_table **mrt) {
  struct fib_lookup_arg arg = {};
  arg.result = mrt;
  arg.flags = FIB_LOOKUP_NOREF_RULE;
  return fib_rules_lookup(ipmr_of(net)->rules_ops, &fl->common, 0, &arg);
}

// The table of a packet: by the flow of ipmr_rule_flow_of.
struct mr_table *ipmr_table_for_packet(struct net_namespace *net, struct skbuff *skb) {
  struct ipmr_rule_flow fl;
  ipmr_rule_flow_of(net, skb, &fl);
  struct mr_table *mrt = nullptr;
  int err = ipmr_fib_lookup(net, &fl, &mrt);
  return err ? (struct mr_table *)ERR_PTR(err) : mrt;
}

// The forwarding-notifier provider: the change sequence and the replay.
unsigned int ipmr_notifier_seq(struct net_namespace *net) {
  static bool warned;
  if (!rtnl_is_locked() && !warned) {
    warned = true;
    rtnl_assert_failed("net/ipv4/ipmr", __LINE__);
  }
  return ipmr_of(net)->change_seq + fib_rules_seq_read(net, RTNL_FAMILY_IPMR);
}
int ipmr_rules_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  return fib_rules_dump(net, nb, RTNL_FAMILY_IPMR, extack);
}
int ipmr_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  return mr_dump(net, nb, RTNL_FAMILY_IPMR, ipmr_rules_dump, ipmr_table_next, extack);
}
const struct fib_notifier_ops ipmr_notifier_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .list = {},
    .fib_seq_read = ipmr_notifier_seq,
    .fib_dump = ipmr_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

void table_link(struct mr_table *mrt, struct net_namespace *net) {
  list_add_tail(&mrt->list, &ipmr_of(net)->tables);
}

void ipmr_unresolved_expire(struct wheel_timer *t);

// ---- notifier accounting ---------------------------------------------------------------------------------

void vif_event(struct mr_table *mrt, unsigned long event, int vifi) {
  struct vif_device *v = &mrt->vifs[vifi];
  mr_call_vif_notifiers(mrt->net, RTNL_FAMILY_IPMR, event, v, v->device, (unsigned short)vifi, mrt->table_id,
                        &ipmr_of(mrt->net)->change_seq);
}
void mfc_event(struct mr_table *mrt, unsigned long event, struct mr_mfc *c) {
  mr_call_mfc_notifiers(mrt->net, RTNL_FAMILY_IPMR, event, c, mrt->table_id, &ipmr_of(mrt->net)->change_seq);
}

// ---- vifs ----------------------------------------------------------------------------------------------------

void mc_forwarding_change(struct net_device *dev, int delta) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return;
  int v = ipv4_setting(&in_dev->cnf, DEVCONF_MC_FORWARDING) + delta;
  in_dev->cnf.data[DEVCONF_MC_FORWARDING - 1] = v;
  notify_netconf(dev_net(dev), RTM_NEWNETCONF_MSG, NETCONFA_MC_FORWARDING_ATTR, dev->ifindex, &in_dev->cnf);
  ip_route_cache_flush(dev_net(dev));
}

// The device's IPv4 settings and neighbour parameters stay as they are
// when the namespace defaults change later, and reverse-path filtering is
// off on it.
bool ipmr_prepare_vif_device(struct net_device *dev) {
  struct in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return false;
  in_dev->cnf.state = ~0u;
  arp_parms_mark_all_set(in_dev->arp_parms);
  in_dev->cnf.data[DEVCONF_RP_FILTER - 1] = 0;
  return true;
}

// ---- the register device -------------------------------------------------------------------------------------

int pimreg_xmit(struct skbuff *skb, struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  struct ipmr_rule_flow fl = {};
  fl.common.oif = dev->ifindex;
  fl.common.iif = skb->iif ? skb->iif : 1;
  fl.common.mark = skb->mark;
  struct mr_table *mrt = nullptr;
  int err = ipmr_fib_lookup(net, &fl, &mrt);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  dev->legacy_stats.tx_bytes += skb->len;
  dev->legacy_stats.tx_packets++;
  rcu_read_lock();
  ipmr_upcall(mrt, skb, READ_ONCE(mrt->register_vif), IGMPMSG_WHOLEPKT);
  rcu_read_unlock();
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

// The register device stands on no other device: its link index is 0.
int pimreg_get_iflink(const struct net_device *) { return 0; }

const struct netdev_driver_ops pimreg_ops = {.ndo_start_xmit = pimreg_xmit, .ndo_get_iflink = pimreg_get_iflink};

void pimreg_setup(struct net_device *dev) {
  dev->type = ARPHRD_PIMREG_TYPE;
  dev->mtu = 1500 - sizeof(struct ipv4_header) - 8;
  dev->flags = IFF_NOARP;
  dev->driver_ops = &pimreg_ops;
  dev->free_on_unregister = true;
  dev->features |= NETIF_F_NETNS_LOCAL;
}

struct net_device *pimreg_create(struct net_namespace *net, struct mr_table *mrt) {
  char name[16];
  if (mrt->table_id == RT_TABLE_MR_DEFAULT) strscpy(name, "pimreg", sizeof(name));
  else snprintf(name, sizeof(name), "pimreg%u", mrt->table_id);
  struct net_device *dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, pimreg_setup);
  if (!dev) return nullptr;
  dev_net_set(dev, net);
  if (register_netdevice(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  if (!ipmr_prepare_vif_device(dev) || dev_open(dev, nullptr)) {
    unregister_netdevice(dev);
    return nullptr;
  }
  dev_hold(dev);
  return dev;
}

// ---- unresolved entries --------------------------------------------------------------------------------------

// A route get request waits on an unresolved entry as its reply message
// behind a 20-byte header of version 0 carrying the source and group.
bool is_route_request(const struct skbuff *skb) { return (ip_hdr(skb)->ver_ihl >> 4) == 0; }

// Turns a waiting route request into an error message and sends it to its requester.
void route_request_fail(struct net_namespace *net, struct skbuff *skb, int err) {
  auto *nlh = (struct nlmsg_header *)skb_pull(skb, sizeof(struct ipv4_header));
  nlh->type = NLMSG_ERROR;
  nlh->len = nlmsg_msg_size(sizeof(struct nlmsg_error_record));
  if (skb->len < nlh->len) skb_put_zero(skb, nlh->len - skb->len);
  else skb_trim(skb, nlh->len);
  auto *e = (struct nlmsg_error_record *)nlmsg_data(nlh);
  e->error = err;
  memset(&e->msg, 0, sizeof(e->msg));
  rtnl_unicast(skb, net, netlink_cb_of(skb)->port);
}

// Answers a waiting route request with the attributes of the entry that resolved its flow.
void route_request_answer(struct mr_table *mrt, struct skbuff *skb, struct mr_mfc *c) {
  auto *nlh = (struct nlmsg_header *)skb_pull(skb, sizeof(struct ipv4_header));
  if (mr_fill_mroute(mrt, skb, c, (struct route_msg_header *)nlmsg_data(nlh)) > 0) {
    nlh->len = skb->len;
    rtnl_unicast(skb, mrt->net, netlink_cb_of(skb)->port);
    return;
  }
  skb_push(skb, sizeof(struct ipv4_header));
  route_request_fail(mrt->net, skb, -EMSGSIZE);
}

// Frees an unresolved entry with what it holds; waiting route requests time out.
void ipmr_unresolved_destroy(struct mr_table *mrt, struct mfc_entry *c) {
  atomic_dec(&mrt->unresolved_count);
  struct skbuff *skb;
  while ((skb = __skb_dequeue(&c->common.mfc_un.unres.pending))) {
    if (is_route_request(skb)) route_request_fail(mrt->net, skb, -ETIMEDOUT);
    else kfree_skb(skb);
  }
  call_rcu(&c->common.rcu, c->common.free);
}

void ipmr_unresolved_expire(struct wheel_timer *t) {
  struct mr_table *mrt = container_of(t, struct mr_table, unresolved_timer);
  if (!spin_trylock(&ipmr_unres_lock)) {
    mod_timer(&mrt->unresolved_timer, jiffies + HZ / 10);
    return;
  }
  unsigned long now = jiffies, expires = UNRES_LIFETIME;
  struct mr_mfc *c, *next;
  list_for_each_entry_safe(c, next, &mrt->unresolved_queue, list) {
    if (time_after(c->mfc_un.unres.expiry, now)) {
      unsigned long left = c->mfc_un.unres.expiry - now;
      if (left < expires) expires = left;
      continue;
    }
    list_del(&c->list);
    ipmr_route_notify(mrt, c, RTM_DELROUTE_MSG);
    ipmr_unresolved_destroy(mrt, mfc_of(c));
  }
  if (!list_empty(&mrt->unresolved_queue)) mod_timer(&mrt->unresolved_timer, jiffies + expires);
  spin_unlock(&ipmr_unres_lock);
}

// The thresholds of an entry from the request: only vifs in use with a TTL of 1-254 forward.
void ipmr_set_thresholds(struct mr_table *mrt, struct mr_mfc *c, const u8 *ttls) {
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

void decrease_ttl(struct ipv4_header *iph) {
  u32 check = __builtin_bswap16(iph->check);
  check += 0x0100;
  iph->check = __builtin_bswap16((u16)(check + (check >= 0xffff)));
  iph->ttl--;
}

void ipmr_transmit_on_vif(struct net_namespace *net, struct mr_table *mrt, struct skbuff *skb, int vifi) {
  struct vif_device *vif = &mrt->vifs[vifi];
  struct net_device *vdev = READ_ONCE(vif->device);
  if (!vdev) goto drop;
  if (vif->vif_flags & VIFF_REGISTER) {
    vif->out_pkts++;
    vif->out_bytes += skb->len;
    vdev->legacy_stats.tx_bytes += skb->len;
    vdev->legacy_stats.tx_packets++;
    ipmr_upcall(mrt, skb, mrt->register_vif, IGMPMSG_WHOLEPKT);
    goto drop;
  }
  {
    const struct ipv4_header *iph = ip_hdr(skb);
    struct ipv4_flow_key fl = {};
    fl.out_ifindex = vif->out_link;
    fl.destination = (vif->vif_flags & VIFF_TUNNEL) ? vif->remote_addr : iph->daddr;
    fl.source = (vif->vif_flags & VIFF_TUNNEL) ? vif->local_addr : 0;
    fl.protocol = IPPROTO_IPIP_NUM;
    fl.tos = iph->tos & 0x1e;
    fl.uid = make_kuid(net->user_ns, 0);  // forwarded traffic belongs to the namespace's root user
    struct ipv4_route *rt = ip_route_output_key_hash(net, &fl, nullptr);
    if (IS_ERR(rt)) goto drop;
    struct net_device *odev = rt->dst.dev;
    unsigned int encap = (vif->vif_flags & VIFF_TUNNEL) ? sizeof(struct ipv4_header) : 0;
    if (skb->len + encap > ipv4_route_mtu(&rt->dst) && (iph->frag_off & __builtin_bswap16(IP_DF))) {
      // Multicast is never fragmented here and no ICMP error is sent.
      ip_stats_inc(net, IPSTATS_MIB_FRAGFAILS);
      dst_release(&rt->dst);
      goto drop;
    }
    encap += ip_link_reserve(odev) + rt->dst.header_len;
    if (skb_cow(skb, encap)) {
      dst_release(&rt->dst);
      goto drop;
    }
    vif->out_pkts++;
    vif->out_bytes += skb->len;
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    decrease_ttl(ip_hdr(skb));
    IPCB(skb)->cb_flags |= IPCB_FORWARDED;
    NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, odev, ipv4_forward_finish);
    return;
  }
drop:
  kfree_skb(skb);
}

// Forwards one packet by a resolved entry; the packet is consumed unless local is set.
void ipmr_forward(struct net_namespace *net, struct mr_table *mrt, struct net_device *dev, struct skbuff *skb,
                  struct mfc_entry *c, bool local) {
  int true_vif = ipmr_find_vif(mrt, dev);
  int parent = c->common.in_vif;
  int psend = -1;
  c->common.mfc_un.res.fwd_pkts++;
  c->common.mfc_un.res.fwd_bytes += skb->len;
  c->common.mfc_un.res.last_used = jiffies;
  if (c->origin == 0 && true_vif >= 0) {
    struct mr_mfc *proxy = mr_mfc_find_any_parent(mrt, parent);
    if (proxy && proxy->mfc_un.res.thresholds[true_vif] < MR_TTL_NONE) goto forward;
  }
  if (parent >= MAXVIFS || READ_ONCE(mrt->vifs[parent].device) != dev) {
    struct ipv4_route *rt = skb_rtable(skb);
    if (rt && !rt->is_input) goto dont_forward;  // our own packet looped back
    c->common.mfc_un.res.wrong_vif_count++;
    if (true_vif >= 0 && mrt->assert_on &&
        (mrt->pim_on || c->common.mfc_un.res.thresholds[true_vif] < MR_TTL_NONE) &&
        time_after(jiffies, c->common.mfc_un.res.assert_time + ASSERT_INTERVAL)) {
      c->common.mfc_un.res.assert_time = jiffies;
      ipmr_upcall(mrt, skb, true_vif, IGMPMSG_WRONGVIF);
      if (mrt->whole_wrong_vif_on) ipmr_upcall(mrt, skb, true_vif, IGMPMSG_WRVIFWHOLE);
    }
    goto dont_forward;
  }
forward:
  if (parent < MAXVIFS) {
    mrt->vifs[parent].in_pkts++;
    mrt->vifs[parent].in_bytes += skb->len;
  }
  if (c->origin == 0 && c->group == 0) {
    // The (*,*) entry sends only to its parent, and only packets from elsewhere.
    if (true_vif >= 0 && true_vif != parent && parent < MAXVIFS &&
        ip_hdr(skb)->ttl > c->common.mfc_un.res.thresholds[parent]) {
      psend = parent;
      goto last_forward;
    }
    goto dont_forward;
  }
  for (int ct = c->common.mfc_un.res.end_vif - 1; ct >= c->common.mfc_un.res.first_vif; ct--) {
    if ((c->origin != 0 || ct != true_vif) && ip_hdr(skb)->ttl > c->common.mfc_un.res.thresholds[ct]) {
      if (psend != -1) {
        struct skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
        if (skb2) ipmr_transmit_on_vif(net, mrt, skb2, psend);
      }
      psend = ct;
    }
  }
last_forward:
  if (psend != -1) {
    if (local) {
      struct skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
      if (skb2) ipmr_transmit_on_vif(net, mrt, skb2, psend);
    } else {
      ipmr_transmit_on_vif(net, mrt, skb, psend);
    }
    return;
  }
dont_forward:
  if (!local) kfree_skb(skb);
}

// Replays what waited on an unresolved entry through the new entry.
void unresolved_resolve(struct net_namespace *net, struct mr_table *mrt, struct mfc_entry *uc,
                        struct mfc_entry *c) {
  struct skbuff *skb;
  while ((skb = __skb_dequeue(&uc->common.mfc_un.unres.pending))) {
    if (is_route_request(skb)) {
      route_request_answer(mrt, skb, &c->common);
      continue;
    }
    struct net_device *dev = skb->dev;
    rcu_read_lock();
    local_bh_disable();
    if (dev) ipmr_forward(net, mrt, dev, skb, c, false);
    else kfree_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
  }
}

int vif_delete_locked(struct mr_table *mrt, int vifi, bool notify, struct list_head *head) {
  if (vifi < 0 || vifi >= mrt->vif_limit) return -EADDRNOTAVAIL;
  struct vif_device *v = &mrt->vifs[vifi];
  if (v->device) vif_event(mrt, FIB_EVENT_VIF_DEL, vifi);
  local_bh_disable();
  struct net_device *dev = v->device;
  v->device = nullptr;
  if (!dev) {
    local_bh_enable();
    return -EADDRNOTAVAIL;
  }
  if (vifi == mrt->register_vif) mrt->register_vif = -1;
  if (vifi + 1 == mrt->vif_limit) {
    int tmp;
    for (tmp = vifi - 1; tmp >= 0; tmp--)
      if (vif_in_use(mrt, tmp)) break;
    mrt->vif_limit = tmp + 1;
  }
  local_bh_enable();
  dev_set_allmulti(dev, -1);
  if (__in_dev_get_rtnl(dev)) mc_forwarding_change(dev, -1);
  if ((v->vif_flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify) unregister_netdevice_queue(dev, head);
  dev_put(dev);
  return 0;
}

} // namespace

// ---- policy rules ----------------------------------------------------------------------------------------

// The flow of a packet: by its output device on an output route (coming
// from the loopback device), else by its input device, with its mark, type
// of service and addresses; a device enslaved to a layer-3 master is looked
// up as its master.
void ipmr_rule_flow_of(struct net_namespace *net, struct skbuff *skb, struct ipmr_rule_flow *fl) {
  struct ipv4_route *rt = skb_rtable(skb);
  const struct ipv4_header *iph = ip_hdr(skb);
  struct ipv4_flow_key key = {};
  if (rt && !rt->is_input) {
    key.out_ifindex = skb->dev->ifindex;
    key.in_ifindex = 1;
  } else {
    key.in_ifindex = skb->dev->ifindex;
  }
  key.mark = skb->mark;
  key.tos = iph->tos & 0x1e;
  key.destination = iph->daddr;
  key.source = iph->saddr;
  l3mdev_update_flow(net, &key);
  *fl = {};
  fl->common.iif = key.in_ifindex;
  fl->common.oif = key.out_ifindex;
  fl->common.mark = key.mark;
  fl->tos = key.tos;
  fl->daddr = key.destination;
  fl->saddr = key.source;
}

bool ipmr_rule_default(const struct fib_rule *rule) {
  return fib_rule_matchall(rule) && rule->action == FR_ACT_TO_TBL && rule->table == RT_TABLE_MR_DEFAULT &&
         !rule->l3mdev;
}

// ---- tables ------------------------------------------------------------------------------------------------

struct mr_table *ipmr_get_table(struct net_namespace *net, u32 id) {
  struct mr_table *mrt;
  list_for_each_entry(mrt, &ipmr_of(net)->tables, list) if (mrt->table_id == id) return mrt;
  return nullptr;
}

struct mr_table *ipmr_table_next(struct net_namespace *net, struct mr_table *mrt) {
  struct list_head *head = &ipmr_of(net)->tables;
  struct list_head *n = mrt ? mrt->list.next : head->next;
  return n == head ? nullptr : list_entry(n, struct mr_table, list);
}

struct mr_table *ipmr_table_create(struct net_namespace *net, u32 id) {
  if (id > MR_TABLE_ID_MAX) return (struct mr_table *)ERR_PTR(-EINVAL);
  struct mr_table *mrt = ipmr_get_table(net, id);
  if (mrt) return mrt;
  return mr_table_alloc(net, id, &ipmr_table_ops, ipmr_unresolved_expire, table_link);
}

struct mfc_entry *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 group) {
  struct mfc_key key = {group, origin};
  struct mr_mfc *c = mr_mfc_find(mrt, &key);
  return c ? mfc_of(c) : nullptr;
}

int ipmr_find_vif(struct mr_table *mrt, const struct net_device *dev) {
  for (int ct = mrt->vif_limit - 1; ct >= 0; ct--)
    if (READ_ONCE(mrt->vifs[ct].device) == dev) return ct;
  return -1;
}

// ---- vif requests ---------------------------------------------------------------------------------------

int ipmr_vif_add(struct net_namespace *net, struct mr_table *mrt, const struct vifctl *vifc, bool by_daemon) {
  int vifi = vifc->vifc_vifi;
  if (vifi >= MAXVIFS) return -ENFILE;
  struct vif_device *v = &mrt->vifs[vifi];
  if (vif_in_use(mrt, vifi)) return -EADDRINUSE;
  struct net_device *dev;
  int err;
  switch (vifc->vifc_flags) {
  case VIFF_REGISTER:
    if (mrt->register_vif >= 0) return -EADDRINUSE;
    dev = pimreg_create(net, mrt);
    if (!dev) return -ENOBUFS;
    err = dev_set_allmulti(dev, 1);
    if (err) {
      unregister_netdevice(dev);
      dev_put(dev);
      return err;
    }
    break;
  case VIFF_TUNNEL:
    // Tunnel vifs are made through the "tunl0" device's tunnel control; no such device exists here.
    return -ENOBUFS;
  case VIFF_USE_IFINDEX:
  case 0:
    if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
      dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
      if (dev && !__in_dev_get_rtnl(dev)) {
        dev_put(dev);
        return -EADDRNOTAVAIL;
      }
    } else {
      dev = __ip_dev_find(net, vifc->vifc_lcl_addr, true);
    }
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
  if (!__in_dev_get_rtnl(dev)) {
    dev_put(dev);
    return -EADDRNOTAVAIL;
  }
  mc_forwarding_change(dev, 1);
  vif_device_init(v, dev, vifc->vifc_rate_limit, vifc->vifc_threshold,
                  (u16)(vifc->vifc_flags | (!by_daemon ? VIFF_STATIC : 0)), VIFF_TUNNEL | VIFF_REGISTER);
  struct netdev_phys_item_id ppid = {};
  if (!dev_get_port_parent_id(dev, &ppid, true) && ppid.id_len <= sizeof(v->switch_id)) {
    memcpy(v->switch_id, ppid.id, ppid.id_len);
    v->switch_id_len = ppid.id_len;
  } else {
    v->switch_id_len = 0;
  }
  v->local_addr = vifc->vifc_lcl_addr;
  v->remote_addr = vifc->vifc_rmt_addr;
  local_bh_disable();
  WRITE_ONCE(v->device, dev);
  if (v->vif_flags & VIFF_REGISTER) WRITE_ONCE(mrt->register_vif, vifi);
  if (vifi + 1 > mrt->vif_limit) WRITE_ONCE(mrt->vif_limit, vifi + 1);
  local_bh_enable();
  vif_event(mrt, FIB_EVENT_VIF_ADD, vifi);
  return 0;
}

int ipmr_vif_delete(struct mr_table *mrt, int vifi, bool notify, struct list_head *head) {
  return vif_delete_locked(mrt, vifi, notify, head);
}

// ---- cache requests -------------------------------------------------------------------------------------

int ipmr_cache_add(struct net_namespace *net, struct mr_table *mrt, const struct mfcctl *mfc, bool by_daemon,
                   int parent) {
  if (mfc->mfcc_parent >= MAXVIFS) return -ENFILE;
  struct mfc_key key = {mfc->mfcc_mcastgrp, mfc->mfcc_origin};
  struct mr_mfc *found = mr_mfc_find_parent(mrt, &key, parent);
  if (found) {
    local_bh_disable();
    found->in_vif = mfc->mfcc_parent;
    ipmr_set_thresholds(mrt, found, mfc->mfcc_ttls);
    if (!by_daemon) found->entry_flags |= MFC_STATIC;
    local_bh_enable();
    mfc_event(mrt, FIB_EVENT_ENTRY_REPLACE, found);
    ipmr_route_notify(mrt, found, RTM_NEWROUTE_MSG);
    return 0;
  }
  if (mfc->mfcc_mcastgrp != 0 && !ipv4_is_multicast(mfc->mfcc_mcastgrp)) return -EINVAL;
  struct mfc_entry *c = cache_alloc(GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->origin = mfc->mfcc_origin;
  c->group = mfc->mfcc_mcastgrp;
  c->common.in_vif = mfc->mfcc_parent;
  c->common.mfc_un.res.assert_time = jiffies - ASSERT_INTERVAL - 1;
  atomic_set(&c->common.mfc_un.res.refcount, 1);
  ipmr_set_thresholds(mrt, &c->common, mfc->mfcc_ttls);
  if (!by_daemon) c->common.entry_flags |= MFC_STATIC;
  local_bh_disable();
  int err = rhltable_insert(&mrt->cache_hash, &c->common.hash_link);
  if (err) {
    local_bh_enable();
    printk("\0013ipmr: rhtable insert error %d\n", err);
    kmem_cache_free(mrt_cachep, c);
    return err;
  }
  list_add_tail(&c->common.list, &mrt->cache_list);
  local_bh_enable();
  // A flow that waited is resolved now.
  struct mfc_entry *uc = nullptr;
  spin_lock_bh(&ipmr_unres_lock);
  struct mr_mfc *u;
  list_for_each_entry(u, &mrt->unresolved_queue, list) {
    struct mfc_entry *ue = mfc_of(u);
    if (ue->origin == c->origin && ue->group == c->group) {
      list_del(&u->list);
      atomic_dec(&mrt->unresolved_count);
      uc = ue;
      break;
    }
  }
  if (list_empty(&mrt->unresolved_queue)) del_timer(&mrt->unresolved_timer);
  spin_unlock_bh(&ipmr_unres_lock);
  if (uc) {
    unresolved_resolve(net, mrt, uc, c);
    call_rcu(&uc->common.rcu, uc->common.free);
  }
  mfc_event(mrt, FIB_EVENT_ENTRY_ADD, &c->common);
  ipmr_route_notify(mrt, &c->common, RTM_NEWROUTE_MSG);
  return 0;
}

int ipmr_cache_delete(struct mr_table *mrt, const struct mfcctl *mfc, int parent) {
  struct mfc_key key = {mfc->mfcc_mcastgrp, mfc->mfcc_origin};
  struct mr_mfc *c = mr_mfc_find_parent(mrt, &key, parent);
  if (!c) return -ENOENT;
  local_bh_disable();
  rhltable_remove(&mrt->cache_hash, &c->hash_link);
  list_del(&c->list);
  local_bh_enable();
  mfc_event(mrt, FIB_EVENT_ENTRY_DEL, c);
  ipmr_route_notify(mrt, c, RTM_DELROUTE_MSG);
  mr_cache_put(c);
  return 0;
}

void ipmr_flush(struct mr_table *mrt, int flags) {
  if (flags & (MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC)) {
    struct list_head list;
    INIT_LIST_HEAD(&list);
    for (int i = 0; i < mrt->vif_limit; i++) {
      if (!vif_in_use(mrt, i)) continue;
      bool is_static = mrt->vifs[i].vif_flags & VIFF_STATIC;
      if ((is_static && !(flags & MRT_FLUSH_VIFS_STATIC)) || (!is_static && !(flags & MRT_FLUSH_VIFS))) continue;
      vif_delete_locked(mrt, i, false, &list);
    }
    unregister_netdevice_many(&list);
  }
  if (flags & (MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC)) {
    struct mr_mfc *c, *next;
    list_for_each_entry_safe(c, next, &mrt->cache_list, list) {
      bool is_static = c->entry_flags & MFC_STATIC;
      if ((is_static && !(flags & MRT_FLUSH_MFC_STATIC)) || (!is_static && !(flags & MRT_FLUSH_MFC))) continue;
      local_bh_disable();
      rhltable_remove(&mrt->cache_hash, &c->hash_link);
      list_del(&c->list);
      local_bh_enable();
      mfc_event(mrt, FIB_EVENT_ENTRY_DEL, c);
      ipmr_route_notify(mrt, c, RTM_DELROUTE_MSG);
      mr_cache_put(c);
    }
  }
  if ((flags & MRT_FLUSH_MFC) && atomic_read(&mrt->unresolved_count)) {
    spin_lock_bh(&ipmr_unres_lock);
    struct mr_mfc *c, *next;
    list_for_each_entry_safe(c, next, &mrt->unresolved_queue, list) {
      list_del(&c->list);
      ipmr_route_notify(mrt, c, RTM_DELROUTE_MSG);
      ipmr_unresolved_destroy(mrt, mfc_of(c));
    }
    spin_unlock_bh(&ipmr_unres_lock);
  }
}

// ---- the unresolved queue -------------------------------------------------------------------------------

int ipmr_unresolved_queue_packet(struct mr_table *mrt, int vifi, struct skbuff *skb, struct net_device *dev) {
  const struct ipv4_header *iph = ip_hdr(skb);
  spin_lock_bh(&ipmr_unres_lock);
  struct mfc_entry *c = nullptr;
  struct mr_mfc *u;
  list_for_each_entry(u, &mrt->unresolved_queue, list) {
    struct mfc_entry *ue = mfc_of(u);
    if (ue->group == iph->daddr && ue->origin == iph->saddr) {
      c = ue;
      break;
    }
  }
  if (!c) {
    c = cache_alloc(GFP_ATOMIC);
    if (!c) {
      spin_unlock_bh(&ipmr_unres_lock);
      kfree_skb(skb);
      return -ENOBUFS;
    }
    c->common.in_vif = (u16)-1;
    c->common.mfc_un.unres.expiry = jiffies + UNRES_LIFETIME;
    skb_queue_head_init(&c->common.mfc_un.unres.pending);
    c->origin = iph->saddr;
    c->group = iph->daddr;
    int err = ipmr_upcall(mrt, skb, vifi, IGMPMSG_NOCACHE);
    if (err < 0) {
      spin_unlock_bh(&ipmr_unres_lock);
      kmem_cache_free(mrt_cachep, c);
      kfree_skb(skb);
      return err;
    }
    atomic_inc(&mrt->unresolved_count);
    list_add(&c->common.list, &mrt->unresolved_queue);
    ipmr_route_notify(mrt, &c->common, RTM_NEWROUTE_MSG);
    if (atomic_read(&mrt->unresolved_count) == 1) mod_timer(&mrt->unresolved_timer, c->common.mfc_un.unres.expiry);
  }
  if (skb_queue_len(&c->common.mfc_un.unres.pending) >= UNRES_QUEUE_MAX) {
    spin_unlock_bh(&ipmr_unres_lock);
    kfree_skb(skb);
    return -ENOBUFS;
  }
  if (dev) {
    skb->dev = dev;
    skb->iif = dev->ifindex;
  }
  __skb_queue_tail(&c->common.mfc_un.unres.pending, skb);
  spin_unlock_bh(&ipmr_unres_lock);
  return 0;
}

// A route get for a multicast destination: the attributes of the flow's
// entry go into the reply (1).  A flow without one that arrives on a vif
// makes a copy of the reply wait on the unresolved queue (0): it is sent
// when the daemon resolves the flow, or as an error when the entry expires.
int ipmr_fill_route_for_get(struct net_namespace *net, struct skbuff *skb, __be32 saddr, __be32 daddr,
                            struct route_msg_header *rtm, u32 portid) {
  struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  rcu_read_lock();
  struct net_device *dev = skb->dev;
  struct mfc_entry *cache = ipmr_cache_find(mrt, saddr, daddr);
  int vif = dev ? ipmr_find_vif(mrt, dev) : -1;
  if (!cache && vif >= 0) {
    struct mr_mfc *c;
    if (daddr) {
      struct mfc_key key = {daddr, 0};
      c = mr_mfc_find_any(mrt, vif, &key);
    } else {
      c = mr_mfc_find_any_parent(mrt, vif);
    }
    if (c) cache = mfc_of(c);
  }
  int err;
  if (cache) {
    err = mr_fill_mroute(mrt, skb, &cache->common, rtm);
  } else if (vif < 0) {
    err = -ENODEV;
  } else {
    struct skbuff *held = skb_realloc_headroom(skb, sizeof(struct ipv4_header));
    if (!held) {
      err = -ENOMEM;
    } else {
      netlink_cb_of(held)->port = portid;
      skb_push(held, sizeof(struct ipv4_header));
      skb_reset_network_header(held);
      auto *iph = (struct ipv4_header *)held->data;
      memset(iph, 0, sizeof(*iph));
      iph->ver_ihl = 5;  // version 0: a route request, not a packet
      iph->saddr = saddr;
      iph->daddr = daddr;
      err = ipmr_unresolved_queue_packet(mrt, vif, held, dev);
    }
  }
  rcu_read_unlock();
  return err;
}

// ---- input ---------------------------------------------------------------------------------------------------

int ipmr_input(struct skbuff *skb) {
  struct net_device *dev = skb->dev;
  struct net_namespace *net = dev_net(dev);
  bool local = skb_rtable(skb)->route_flags & RTCF_LOCAL;
  if (netif_is_l3_master(dev)) {
    // The packet counts as arriving on the enslaved device it came in through.
    dev = dev_get_by_index_rcu(net, IPCB(skb)->input_ifindex);
    if (!dev) {
      kfree_skb(skb);
      return -ENODEV;
    }
  }
  if (IPCB(skb)->cb_flags & IPCB_FORWARDED) {
    if (local) return ipv4_local_deliver(skb);
    kfree_skb(skb);
    return 0;
  }
  struct mr_table *mrt = ipmr_table_for_packet(net, skb);
  if (IS_ERR(mrt)) {
    kfree_skb(skb);
    return (int)PTR_ERR(mrt);
  }
  if (!local) {
    if (IPCB(skb)->options.ra_at) {
      if (ip_router_alert_deliver(skb)) return 0;
    } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP_NUM) {
      struct sock *daemon = READ_ONCE(mrt->daemon_sk);
      if (daemon) {
        raw_receive_skb(daemon, skb);  // which drops the packet's connection tracking
        return 0;
      }
    }
  }
  const struct ipv4_header *iph = ip_hdr(skb);
  struct mfc_entry *cache = ipmr_cache_find(mrt, iph->saddr, iph->daddr);
  int vif = -1;
  if (!cache) {
    vif = ipmr_find_vif(mrt, dev);
    if (vif >= 0) {
      struct mr_mfc *c;
      if (iph->daddr) {
        struct mfc_key key = {iph->daddr, 0};
        c = mr_mfc_find_any(mrt, vif, &key);
      } else {
        c = mr_mfc_find_any_parent(mrt, vif);
      }
      if (c) cache = mfc_of(c);
    }
  }
  if (!cache) {
    if (local) {
      struct skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
      ipv4_local_deliver(skb);
      if (!skb2) return -ENOBUFS;
      skb = skb2;
    }
    if (vif >= 0) return ipmr_unresolved_queue_packet(mrt, vif, skb, dev);
    kfree_skb(skb);
    return -ENODEV;
  }
  ipmr_forward(net, mrt, dev, skb, cache, local);
  if (local) return ipv4_local_deliver(skb);
  return 0;
}

// ---- namespaces and start-up ---------------------------------------------------------------------------------

namespace {

const struct mr_family ipmr_family = {
    .notifier_ops_template = &ipmr_notifier_ops_template,
    .rules_ops_template = &ipmr_rules_ops_template,
    .default_table = RT_TABLE_MR_DEFAULT,
    .flush_all = MRT_FLUSH_VIFS | MRT_FLUSH_VIFS_STATIC | MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC,
    .table_create = ipmr_table_create,
    .flush = ipmr_flush,
    .proc_setup = ipmr_proc_setup,
};

int ipmr_namespace_setup(struct net_namespace *net) { return mr_net_setup(net, ipmr_of(net), &ipmr_family); }

void ipmr_namespace_teardown(struct net_namespace *net) {
  struct mr_net *in = ipmr_of(net);
  ipmr_proc_teardown(net);
  fib_notifier_ops_unregister(in->notifier_ops);
  mr_net_free_tables(in, &ipmr_family);
}

struct pernet_ops_record ipmr_net_ops = {
    .list = {},
    .init = ipmr_namespace_setup,
    .exit_early = nullptr,
    .exit = ipmr_namespace_teardown,
    .exit_many = nullptr,
    .id = &ipmr_net_id,
    .size = sizeof(struct mr_net),
};

// A device going away leaves every vif it holds.
int ipmr_device_notify(struct notifier_block *, unsigned long event, void *ptr) {
  return mr_device_event(event, ptr, ipmr_of, vif_delete_locked);
}

struct notifier_block ipmr_notifier = {ipmr_device_notify, nullptr, 0};

// A PIM register: the inner packet (hlen bytes after the transport header)
// goes onto the register device's receive queue.  1 when refused.
int pim_register_decap(struct mr_table *mrt, struct skbuff *skb, unsigned int hlen) {
  auto *inner = (const struct ipv4_header *)(skb_transport_header(skb) + hlen);
  unsigned int inner_len = __builtin_bswap16(inner->tot_len);
  if (!ipv4_is_multicast(inner->daddr) || !inner_len || inner_len + hlen > skb->len) return 1;
  int reg = READ_ONCE(mrt->register_vif);
  struct net_device *reg_dev = reg >= 0 ? READ_ONCE(mrt->vifs[reg].device) : nullptr;
  if (!reg_dev) return 1;
  skb->mac_off = skb->network_off;
  skb_pull(skb, (unsigned int)((const u8 *)inner - skb->data));
  skb_reset_network_header(skb);
  skb->protocol = __builtin_bswap16(0x0800);
  skb->ip_summed = CHECKSUM_NONE;
  skb_scrub_packet(skb, !net_eq(mrt->net, dev_net(reg_dev)));
  skb->dev = reg_dev;
  reg_dev->legacy_stats.rx_bytes += skb->len;
  reg_dev->legacy_stats.rx_packets++;
  netif_rx(skb);
  return 0;
}

// PIM version 2 registers (IPv4 protocol 103).
int pim_v2_receive(struct skbuff *skb) {
  constexpr unsigned int PIM_HDR = 8;
  if (!pskb_may_pull(skb, PIM_HDR + sizeof(struct ipv4_header))) goto drop;
  {
    const u8 *pim = skb_transport_header(skb);
    if (pim[0] != 0x21 || (pim[4] & 0x40)) goto drop;
    if (csum_fold(skb_checksum(skb, 0, PIM_HDR, 0)) && csum_fold(skb_checksum(skb, 0, skb->len, 0))) goto drop;
    struct mr_table *mrt = ipmr_table_for_packet(dev_net(skb->dev), skb);
    if (IS_ERR(mrt) || pim_register_decap(mrt, skb, PIM_HDR)) goto drop;
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

const struct inet_protocol_handler pim_protocol = {pim_v2_receive, nullptr, INET_PROTO_NETNS_OK};

} // namespace

int __init ip_mr_init(void) {
  spin_lock_init(&ipmr_unres_lock);
  mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!mrt_cachep) return -ENOMEM;
  int err = register_pernet_subsys(&ipmr_net_ops);
  if (err) return err;
  err = register_netdevice_notifier(&ipmr_notifier);
  if (err) {
    unregister_pernet_subsys(&ipmr_net_ops);
    return err;
  }
  if (inet_add_protocol(&pim_protocol, IPPROTO_PIM_NUM) < 0) {
    printk("\0013%s: can't add PIM protocol\n", "ip_mr_init");
    unregister_netdevice_notifier(&ipmr_notifier);
    unregister_pernet_subsys(&ipmr_net_ops);
    return -EAGAIN;
  }
  ipmr_netlink_setup();
  return 0;
}

// PIM version 1 registers, which arrive as IGMP messages of type 0x14.
int pim_v1_receive(struct skbuff *skb) {
  constexpr unsigned int PIM_HDR = 8;
  if (!pskb_may_pull(skb, PIM_HDR + sizeof(struct ipv4_header))) goto drop;
  {
    struct mr_table *mrt = ipmr_table_for_packet(dev_net(skb->dev), skb);
    if (IS_ERR(mrt) || !mrt->pim_on) goto drop;
    const u8 *pim = skb_transport_header(skb);
    __be32 group;
    memcpy(&group, pim + 4, 4);
    if (group != __builtin_bswap32(0x10000000u) || pim[1] != 1) goto drop;
    if (pim_register_decap(mrt, skb, PIM_HDR)) goto drop;
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

