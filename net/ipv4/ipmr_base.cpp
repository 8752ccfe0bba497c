// The multicast routing operations the families share: table allocation,
// vif initialisation, cache lookups by key and by incoming vif, the route
// attributes of one entry, the route dumps, and the /proc iterators.
#include "nolvo/mroute_base.h"
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "net/rtnetlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/notifier.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"

namespace {

enum : int { RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_MULTIPATH = 9, RTA_TABLE = 15, RTA_MFC_STATS = 17,
             RTA_EXPIRES = 23, RTA_PAD = 24 };
constexpr u8 RTN_MULTICAST_TYPE = 5, RTPROT_STATIC_NUM = 4, RTPROT_MROUTED_NUM = 17;
constexpr u16 NLM_F_MULTI_FLAG = 0x2, NLM_F_DUMP_FILTERED_FLAG = 0x20;
constexpr int RTM_NEWROUTE_MSG = 24;

struct next_hop_record {
  u16 len;
  u8 flags;
  u8 hops;
  int ifindex;
};
static_assert(sizeof(next_hop_record) == 8, "wire format");

struct mfc_stats_attr {
  u64 packets, bytes, wrong_if;
};
static_assert(sizeof(mfc_stats_attr) == 24, "wire format");

struct mr_mfc *first_of(struct rhlist_head *l) { return l ? container_of(l, struct mr_mfc, hash_link) : nullptr; }

// Whether the entry forwards to the device on one of its vifs.
bool forwards_to(struct mr_table *mrt, struct mr_mfc *c, const struct net_device *dev) {
  if (c->in_vif >= MAXVIFS) return false;
  for (int v = c->mfc_un.res.first_vif; v < c->mfc_un.res.end_vif; v++)
    if (vif_in_use(mrt, v) && c->mfc_un.res.thresholds[v] < MR_TTL_NONE && mrt->vifs[v].device == dev) return true;
  return false;
}

} // namespace

struct mr_table *mr_table_alloc(struct net_namespace *net, u32 id, const struct mr_table_ops *ops,
                                void (*expire)(struct wheel_timer *t),
                                void (*link)(struct mr_table *mrt, struct net_namespace *net)) {
  auto *mrt = (struct mr_table *)kzalloc(sizeof(struct mr_table), GFP_KERNEL);
  if (!mrt) return (struct mr_table *)ERR_PTR(-ENOMEM);
  mrt->table_id = id;
  mrt->net = net;
  mrt->family_ops = *ops;
  int err = rhltable_init(&mrt->cache_hash, ops->hash_params);
  if (err) {
    kfree(mrt);
    return (struct mr_table *)ERR_PTR(err);
  }
  INIT_LIST_HEAD(&mrt->cache_list);
  INIT_LIST_HEAD(&mrt->unresolved_queue);
  init_timer_key(&mrt->unresolved_timer, expire, 0, "mr_table", nullptr);
  mrt->register_vif = -1;
  link(mrt, net);
  return mrt;
}

void vif_device_init(struct vif_device *v, struct net_device *dev, unsigned long rate, u8 threshold, u16 flags,
                     u16 link_mask) {
  v->device = nullptr;
  v->in_bytes = v->out_bytes = v->in_pkts = v->out_pkts = 0;
  v->rate_cap = rate;
  v->vif_flags = flags;
  v->ttl_threshold = threshold;
  v->out_link = (flags & link_mask) ? dev_get_iflink(dev) : dev->ifindex;
}

struct mr_mfc *mr_mfc_find_parent(struct mr_table *mrt, const void *key, int parent) {
  for (struct rhlist_head *l = rhltable_lookup(&mrt->cache_hash, key); l; l = l->next) {
    struct mr_mfc *c = first_of(l);
    if (parent == -1 || parent == c->in_vif) return c;
  }
  return nullptr;
}

struct mr_mfc *mr_mfc_find_any_parent(struct mr_table *mrt, int vif) {
  for (struct rhlist_head *l = rhltable_lookup(&mrt->cache_hash, mrt->family_ops.any_key); l; l = l->next) {
    struct mr_mfc *c = first_of(l);
    if (c->mfc_un.res.thresholds[vif] < MR_TTL_NONE) return c;
  }
  return nullptr;
}

// An entry of the key that forwards to the vif; else one whose incoming vif
// is in the (*,*) tree that the vif belongs to (the entry itself, not the
// (*,*) entry, forwards the packet); else the (*,*) entry of the vif.
struct mr_mfc *mr_mfc_find_any(struct mr_table *mrt, int vif, const void *key) {
  struct rhlist_head *list = rhltable_lookup(&mrt->cache_hash, key);
  for (struct rhlist_head *l = list; l; l = l->next) {
    struct mr_mfc *c = first_of(l);
    if (c->mfc_un.res.thresholds[vif] < MR_TTL_NONE) return c;
  }
  for (struct rhlist_head *l = list; l; l = l->next) {
    struct mr_mfc *c = first_of(l);
    struct mr_mfc *proxy = c->in_vif < MAXVIFS ? mr_mfc_find_any_parent(mrt, c->in_vif) : nullptr;
    if (proxy && proxy->mfc_un.res.thresholds[vif] < MR_TTL_NONE) return c;
  }
  return mr_mfc_find_any_parent(mrt, vif);
}

int mr_fill_mroute(struct mr_table *mrt, struct skbuff *skb, struct mr_mfc *c, struct route_msg_header *rtm) {
  if (c->in_vif >= MAXVIFS) {
    rtm->flags |= RTM_F_MR_UNRESOLVED;
    return -ENOENT;
  }
  if (vif_in_use(mrt, c->in_vif) && nla_put_u32(skb, RTA_IIF, (u32)mrt->vifs[c->in_vif].device->ifindex) < 0)
    return -EMSGSIZE;
  if (c->entry_flags & MFC_OFFLOAD) rtm->flags |= RTM_F_MR_OFFLOAD;
  struct nlattr *mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
  if (!mp) return -EMSGSIZE;
  for (int v = c->mfc_un.res.first_vif; v < c->mfc_un.res.end_vif; v++) {
    if (!vif_in_use(mrt, v) || c->mfc_un.res.thresholds[v] >= MR_TTL_NONE) continue;
    if (skb_tailroom(skb) < (int)sizeof(next_hop_record)) {
      nla_nest_cancel(skb, mp);
      return -EMSGSIZE;
    }
    auto *nh = (struct next_hop_record *)skb_put(skb, sizeof(next_hop_record));
    nh->len = sizeof(next_hop_record);
    nh->flags = 0;
    nh->hops = c->mfc_un.res.thresholds[v];
    nh->ifindex = mrt->vifs[v].device->ifindex;
  }
  nla_nest_end(skb, mp);
  unsigned long last = c->mfc_un.res.last_used;
  unsigned long since = time_after(jiffies, last) ? jiffies - last : 0;
  struct mfc_stats_attr st = {c->mfc_un.res.fwd_pkts, c->mfc_un.res.fwd_bytes, c->mfc_un.res.wrong_vif_count};
  if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(st), &st, RTA_PAD) ||
      nla_put_u64_64bit(skb, RTA_EXPIRES, (u64)since, RTA_PAD))
    return -EMSGSIZE;
  rtm->type = RTN_MULTICAST_TYPE;
  return 1;
}

int mr_table_dump(struct mr_table *mrt, struct skbuff *skb, struct netlink_dump_cb *cb, mr_fill_fn fill,
                  spinlock_t *lock, const struct mr_dump_filter *filter) {
  long s_e = cb->args[1];
  long e = 0;
  int flags = NLM_F_MULTI_FLAG | (filter && filter->set ? NLM_F_DUMP_FILTERED_FLAG : 0);
  u32 port = netlink_cb_of(cb->skb)->port;
  int err = 0;
  struct mr_mfc *c;
  list_for_each_entry(c, &mrt->cache_list, list) {
    if (e < s_e) goto next_entry;
    if (filter && filter->dev && !forwards_to(mrt, c, filter->dev)) goto next_entry;
    err = fill(mrt, skb, port, cb->nlh->seq, c, RTM_NEWROUTE_MSG, flags);
    if (err < 0) goto out;
  next_entry:
    e++;
  }
  spin_lock_bh(lock);
  list_for_each_entry(c, &mrt->unresolved_queue, list) {
    if (e < s_e) goto next_unres;
    if (filter && filter->dev && !forwards_to(mrt, c, filter->dev)) goto next_unres;
    err = fill(mrt, skb, port, cb->nlh->seq, c, RTM_NEWROUTE_MSG, flags);
    if (err < 0) {
      spin_unlock_bh(lock);
      goto out;
    }
  next_unres:
    e++;
  }
  spin_unlock_bh(lock);
  err = 0;
out:
  cb->args[1] = e;
  return err;
}

int mr_rtm_dumproute(struct skbuff *skb, struct netlink_dump_cb *cb, mr_iter_fn iter, mr_fill_fn fill,
                     spinlock_t *lock, const struct mr_dump_filter *filter) {
  if (filter && filter->set && (filter->protocol || filter->flags || (filter->rt_type && filter->rt_type != 5)))
    return (int)skb->len;
  long s_t = cb->args[0];
  long t = 0;
  struct net_namespace *net = sock_net(skb->sk);
  rcu_read_lock();
  for (struct mr_table *mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
    if (t < s_t) goto next_table;
    if (mr_table_dump(mrt, skb, cb, fill, lock, filter) < 0) break;
    cb->args[1] = 0;
  next_table:
    t++;
  }
  rcu_read_unlock();
  cb->args[0] = t;
  return (int)skb->len;
}

void mr_assert_rtnl(bool *warned, int line) {
  if (rtnl_is_locked() || *warned) return;
  *warned = true;
  rtnl_assert_failed("include/nolvo/mroute_base", line);
}

// ---- forwarding notifiers ------------------------------------------------------------------------------------

int mr_call_vif_notifiers(struct net_namespace *net, int family, unsigned long event, struct vif_device *vif,
                          struct net_device *dev, unsigned short vif_index, u32 tb_id, unsigned int *seq) {
  static bool warned;
  mr_assert_rtnl(&warned, __LINE__);
  (*seq)++;
  struct vif_entry_notifier_info info = {{family, nullptr}, dev, vif_index, vif->vif_flags, tb_id};
  return call_fib_notifiers(net, event, &info.info);
}

int mr_call_mfc_notifiers(struct net_namespace *net, int family, unsigned long event, struct mr_mfc *mfc, u32 tb_id,
                          unsigned int *seq) {
  static bool warned;
  mr_assert_rtnl(&warned, __LINE__);
  (*seq)++;
  struct mfc_entry_notifier_info info = {{family, nullptr}, mfc, tb_id};
  return call_fib_notifiers(net, event, &info.info);
}

int mr_dump(struct net_namespace *net, struct notifier_block *nb, int family,
            int (*rules_dump)(struct net_namespace *net, struct notifier_block *nb,
                              struct netlink_extended_ack *extack),
            mr_iter_fn iter, struct netlink_extended_ack *extack) {
  int err = rules_dump(net, nb, extack);
  if (err) return err;
  for (struct mr_table *mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
    for (int v = 0; v < mrt->vif_limit; v++) {
      struct net_device *dev = READ_ONCE(mrt->vifs[v].device);
      if (!dev) continue;
      struct vif_entry_notifier_info info = {{family, extack}, dev, (unsigned short)v, mrt->vifs[v].vif_flags,
                                             mrt->table_id};
      err = call_fib_notifier(nb, FIB_EVENT_VIF_ADD, &info.info);
      if (err) return err;
    }
    struct mr_mfc *c;
    list_for_each_entry(c, &mrt->cache_list, list) {
      struct mfc_entry_notifier_info info = {{family, extack}, c, mrt->table_id};
      err = call_fib_notifier(nb, FIB_EVENT_ENTRY_ADD, &info.info);
      if (err) return err;
    }
  }
  return 0;
}

// ---- /proc iteration ------------------------------------------------------------------------------------------

void *mr_vif_seq_idx(struct net_namespace *, struct mr_vif_iter *iter, loff_t pos) {
  struct mr_table *mrt = iter->mrt;
  for (iter->ct = 0; iter->ct < mrt->vif_limit; iter->ct++) {
    if (!vif_in_use(mrt, iter->ct)) continue;
    if (pos-- == 0) return &mrt->vifs[iter->ct];
  }
  return nullptr;
}

void *mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *iter = (struct mr_vif_iter *)seq->private_data;
  struct mr_table *mrt = iter->mrt;
  ++*pos;
  if (v == SEQ_START_TOKEN) return mr_vif_seq_idx(seq_file_net(seq), iter, 0);
  while (++iter->ct < mrt->vif_limit) {
    if (!vif_in_use(mrt, iter->ct)) continue;
    return &mrt->vifs[iter->ct];
  }
  return nullptr;
}

void *mr_mfc_seq_idx(struct net_namespace *, struct mr_mfc_iter *it, loff_t pos) {
  struct mr_table *mrt = it->mrt;
  struct mr_mfc *c;
  it->cache = &mrt->cache_list;
  list_for_each_entry(c, &mrt->cache_list, list) if (pos-- == 0) return c;
  spin_lock_bh(it->lock);
  it->cache = &mrt->unresolved_queue;
  list_for_each_entry(c, it->cache, list) if (pos-- == 0) return c;
  spin_unlock_bh(it->lock);
  it->cache = nullptr;
  return nullptr;
}

void *mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  struct mr_table *mrt = it->mrt;
  ++*pos;
  if (v == SEQ_START_TOKEN) return mr_mfc_seq_idx(seq_file_net(seq), it, 0);
  auto *c = (struct mr_mfc *)v;
  if (c->list.next != it->cache) return list_entry(c->list.next, struct mr_mfc, list);
  if (it->cache == &mrt->unresolved_queue) goto end_of_list;
  // The resolved list ends: the unresolved queue follows, under its lock.
  spin_lock_bh(it->lock);
  it->cache = &mrt->unresolved_queue;
  if (!list_empty(it->cache)) return list_first_entry(it->cache, struct mr_mfc, list);
end_of_list:
  spin_unlock_bh(it->lock);
  it->cache = nullptr;
  return nullptr;
}

void mr_mfc_seq_stop(struct seq_file *seq, void *) {
  auto *it = (struct mr_mfc_iter *)seq->private_data;
  if (it->mrt && it->cache == &it->mrt->unresolved_queue) spin_unlock_bh(it->lock);
  it->cache = nullptr;
  rcu_read_unlock();
}

int mr_device_event(unsigned long event, void *ptr, struct mr_net *(*state_of)(struct net_namespace *net),
                    int (*vif_delete)(struct mr_table *mrt, int vifi, bool notify, struct list_head *head)) {
  if (event != NETDEV_UNREGISTER) return NOTIFY_DONE;
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  struct net_namespace *net = dev_net(dev);
  if (!state_of(net)->tables.next) return NOTIFY_DONE;
  struct mr_table *mrt;
  list_for_each_entry(mrt, &state_of(net)->tables, list) {
    for (int ct = 0; ct < mrt->vif_limit; ct++)
      if (mrt->vifs[ct].device == dev) vif_delete(mrt, ct, true, nullptr);
  }
  return NOTIFY_DONE;
}

int mr_rule_match(struct fib_rule *, const struct fib_rule_flow *, int) { return 1; }
int mr_rule_configure(struct fib_rule *, struct skbuff *, struct fib_rule_hdr *, struct nlattr **,
                      struct netlink_extended_ack *) {
  return 0;
}
int mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }
int mr_rule_fill(struct fib_rule *, struct skbuff *, struct fib_rule_hdr *frh) {
  frh->dst_len = 0;
  frh->src_len = 0;
  frh->tos = 0;
  return 0;
}

void mr_table_free(const struct mr_family *fam, struct mr_table *mrt) {
  list_del(&mrt->list);
  del_timer(&mrt->unresolved_timer);
  fam->flush(mrt, fam->flush_all);
  rhltable_destroy(&mrt->cache_hash);
  kfree(mrt);
}

int mr_net_setup(struct net_namespace *net, struct mr_net *mn, const struct mr_family *fam) {
  INIT_LIST_HEAD(&mn->tables);
  mn->change_seq = 0;
  struct fib_notifier_ops *nops = fib_notifier_ops_register(fam->notifier_ops_template, net);
  if (IS_ERR(nops)) return (int)PTR_ERR(nops);
  mn->notifier_ops = nops;
  struct fib_rules_ops *ops = fib_rules_register(fam->rules_ops_template, net);
  if (IS_ERR(ops)) {
    fib_notifier_ops_unregister(nops);
    return (int)PTR_ERR(ops);
  }
  mn->rules_ops = ops;
  struct mr_table *mrt = fam->table_create(net, fam->default_table);
  int err = IS_ERR(mrt) ? (int)PTR_ERR(mrt) : fib_default_rule_add(ops, 0x7fff, fam->default_table, 0);
  if (!err) err = fam->proc_setup(net);
  if (err) {
    rtnl_lock();
    if (!IS_ERR(mrt)) mr_table_free(fam, mrt);
    rtnl_unlock();
    fib_rules_unregister(ops);
    fib_notifier_ops_unregister(nops);
    mn->rules_ops = nullptr;
  }
  return err;
}

void mr_net_free_tables(struct mr_net *mn, const struct mr_family *fam) {
  rtnl_lock();
  while (!list_empty(&mn->tables)) mr_table_free(fam, list_first_entry(&mn->tables, struct mr_table, list));
  rtnl_unlock();
  if (mn->rules_ops) fib_rules_unregister(mn->rules_ops);
  mn->rules_ops = nullptr;
}

int mr_fill_route_msg(const struct mr_route_family *fam, struct mr_table *mrt, struct skbuff *skb, u32 portid,
                      u32 seq, struct mr_mfc *c, int cmd, int flags) {
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct route_msg_header), flags);
  if (!nlh) return -EMSGSIZE;
  auto *rtm = (struct route_msg_header *)nlmsg_data(nlh);
  rtm->family = fam->rtm_family;
  rtm->dst_len = (u8)(fam->addr_len * 8);
  rtm->src_len = (u8)(fam->addr_len * 8);
  rtm->tos = 0;
  rtm->table = (u8)(mrt->table_id & 0xff);
  rtm->protocol = (c->entry_flags & MFC_STATIC) ? RTPROT_STATIC_NUM : RTPROT_MROUTED_NUM;
  rtm->scope = 0;
  rtm->type = RTN_MULTICAST_TYPE;
  rtm->flags = 0;
  const u8 *e = (const u8 *)c;
  if (nla_put_u32(skb, RTA_TABLE, mrt->table_id) || nla_put(skb, RTA_SRC, fam->addr_len, e + fam->origin_off) ||
      nla_put(skb, RTA_DST, fam->addr_len, e + fam->group_off))
    goto fail;
  {
    int err = mr_fill_mroute(mrt, skb, c, rtm);
    if (err < 0 && err != -ENOENT) goto fail;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void mr_route_notify(const struct mr_route_family *fam, struct mr_table *mrt, struct mr_mfc *c, int cmd) {
  struct net_namespace *net = mrt->net;
  size_t size = c->in_vif >= MAXVIFS ? fam->unresolved_size : fam->resolved_size + 8 * (size_t)mrt->vif_limit;
  struct skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = mr_fill_route_msg(fam, mrt, skb, 0, 0, c, cmd, 0);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, fam->rtnl_group, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, fam->rtnl_group, err);
}

int mr_route_dump(const struct mr_route_family *fam, struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct mr_dump_filter filter = {};
  const struct nlmsg_header *nlh = cb->nlh;
  if (cb->strict_check) {
    struct route_dump_filter req = {};
    int err = ip_valid_fib_dump_req(sock_net(skb->sk), nlh, &req, cb);
    if (err < 0) return err;
    filter.set = req.filter_set;
    filter.table_id = req.table;
    filter.protocol = req.protocol;
    filter.rt_type = req.type;
    filter.flags = req.flags;
    filter.dev = req.dev;
  }
  if (filter.table_id) {
    struct mr_table *mrt = fam->get_table(sock_net(skb->sk), filter.table_id);
    if (!mrt) {
      if (((const struct route_msg_header *)nlmsg_data(nlh))->family != fam->rtm_family) return (int)skb->len;
      nl_set_err_msg(cb->extack, fam->no_table_msg);
      return -ENOENT;
    }
    rcu_read_lock();
    int err = mr_table_dump(mrt, skb, cb, fam->fill, fam->unres_lock, &filter);
    rcu_read_unlock();
    return skb->len ? (int)skb->len : err;
  }
  return mr_rtm_dumproute(skb, cb, fam->iter, fam->fill, fam->unres_lock, &filter);
}
