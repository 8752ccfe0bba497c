// Per-device statistics over routing netlink: type 94 gets one device's or
// dumps every device's counters, answered with type 92 messages whose
// attributes the request's filter mask selects.  A device whose message
// does not fit in a dump buffer goes on in the next one from the attribute
// that did not fit.
#include "net/rtnl_bridge.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/rcupdate.h"

namespace {

// Answers requests for interface counters, either for one device or as a walk over the namespace's
// whole index hash. rtnl_stats_init registers both entry points; each one validates the header
// with rtnl_stats_check and builds messages with rtnl_stats_fill. The single reply is allocated at
// the size stats_msg_size computes, so that function and the filler must agree on what each mask
// bit adds. A dump instead fills whatever buffer it is handed and carries its position between
// calls in cb->args: hash bucket, place in the bucket, attribute, and an index private to that
// attribute.
constexpr int RTM_NEWSTATS = 92, RTM_GETSTATS = 94;
constexpr unsigned int COUNTERS_SIZE = sizeof(struct rtnl_link_stats64);

constexpr unsigned int align4(unsigned int n) { return (n + 3) & ~3u; }

// With idxattr 0 the mask alone decides. A nonzero idxattr names the attribute to resume at and
// holds back the others. Once that attribute is done the filler resets idxattr to 0, so the
// attributes after it are selected by the mask again while the earlier ones have already been
// passed.
bool attr_wanted(u32 filter_mask, int attr, int idxattr) {
  return (filter_mask & ifla_stats_filter_bit(attr)) && (!idxattr || idxattr == attr);
}

bool has_cpu_hit_stats(const struct net_device *dev) {
  const struct netdev_driver_ops *ops = dev->driver_ops;
  return ops->ndo_has_offload_stats && ops->ndo_get_offload_stats &&
         ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT);
}

// Upper bound for a single-device reply. Any attribute added to rtnl_stats_fill needs its share
// here too, or the reply runs out of room and rtnl_stats_get_one warns.
size_t stats_msg_size(struct net_device *dev, u32 filter_mask) {
  size_t size = sizeof(struct stats_msg);
  // The 4 is the netlink attribute header in front of the counters.
  if (filter_mask & ifla_stats_filter_bit(IFLA_STATS_LINK_64)) size += 4 + COUNTERS_SIZE;
  if (filter_mask & ifla_stats_filter_bit(IFLA_STATS_LINK_XSTATS)) {
    const struct rtnl_link_kind *ops = dev->link_kind;
    if (ops && ops->get_linkxstats_size)
      size += 8 + align4((unsigned int)ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS));
  }
  if (filter_mask & ifla_stats_filter_bit(IFLA_STATS_LINK_XSTATS_SLAVE)) {
    // Slave statistics come from the link kind of the master, but the callback is still given the
    // slave device itself. Without a master nothing is added.
    struct net_device *master = netdev_master_upper_dev_get(dev);
    const struct rtnl_link_kind *ops = master ? master->link_kind : nullptr;
    if (ops && ops->get_linkxstats_size)
      size += 8 + align4((unsigned int)ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS_SLAVE));
  }
  // 8 bytes cover two attribute headers: the nest and the counters inside it.
  if ((filter_mask & ifla_stats_filter_bit(IFLA_STATS_LINK_OFFLOAD_XSTATS)) && has_cpu_hit_stats(dev))
    size += 8 + COUNTERS_SIZE;
  if (filter_mask & ifla_stats_filter_bit(IFLA_STATS_AF_SPEC)) {
    size += 4;
    // The address family list is walked under RCU, so its entries stay valid for the length of the
    // loop.
    rcu_read_lock();
    for (const struct rtnl_af_kind *af = rtnl_af_next(nullptr); af; af = rtnl_af_next(af)) {
      if (af->get_stats_af_size) size += 8 + align4((unsigned int)af->get_stats_af_size(dev));
    }
    rcu_read_unlock();
  }
  return size;
}

// The offload counters: 0, -ENODATA when the driver has none, or an error
// with *prividx at the counters that did not fit.
int fill_offload_stats(struct skbuff *skb, struct net_device *dev, int *prividx) {
  bool have_data = false;
  // A *prividx beyond this attribute means it was already sent, so a resumed fill skips it.
  if (*prividx <= IFLA_OFFLOAD_XSTATS_CPU_HIT && has_cpu_hit_stats(dev)) {
    struct nlattr *attr = nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_CPU_HIT, COUNTERS_SIZE, 0);
    if (!attr) {
      *prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
      return -EMSGSIZE;
    }
    // The driver writes straight into the space reserved in the message, so the reservation has to
    // come first and be COUNTERS_SIZE long.
    int err = dev->driver_ops->ndo_get_offload_stats(IFLA_OFFLOAD_XSTATS_CPU_HIT, dev, nla_data(attr));
    if (err) {
      *prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
      return err;
    }
    have_data = true;
  }
  if (!have_data) return -ENODATA;
  *prividx = 0;
  return 0;
}

// Sets *idxattr before anything can fail and clears it only on success, so after an error it still
// names this attribute for the next buffer. The callback moves *prividx along as it adds entries.
// The nest is closed even on error, which keeps the entries that did fit well formed.
int fill_link_xstats(struct skbuff *skb, struct net_device *dev, const struct rtnl_link_kind *ops, int attr_type,
                     int *idxattr, int *prividx) {
  *idxattr = attr_type;
  struct nlattr *attr = nla_nest_start_noflag(skb, attr_type);
  if (!attr) return -EMSGSIZE;
  int err = ops->fill_linkxstats(skb, dev, prividx, attr_type);
  nla_nest_end(skb, attr);
  if (err) return err;
  *idxattr = 0;
  return 0;
}

int rtnl_stats_fill(struct skbuff *skb, struct net_device *dev, int type, u32 pid, u32 seq, int flags,
                    u32 filter_mask, int *idxattr, int *prividx) {
  // The master lookup and the device's link kind are read without further locking, so the caller
  // must hold the RTNL.
  ASSERT_RTNL();
  // Kept to detect progress at the fail label. If a callback moves *prividx from 0 to 3 before the
  // buffer is full, the values differ and a dump closes the partial message instead of cancelling
  // it.
  int s_prividx = *prividx;
  struct nlmsg_header *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct stats_msg), flags);
  if (!nlh) return -EMSGSIZE;
  struct stats_msg *ifsm = (struct stats_msg *)nlmsg_data(nlh);
  ifsm->family = PF_UNSPEC;
  ifsm->pad1 = 0;
  ifsm->pad2 = 0;
  ifsm->ifindex = (u32)dev->ifindex;
  ifsm->filter_mask = filter_mask;
  int err = -EMSGSIZE;
  // These counters are one fixed block and do not touch *idxattr, so a resume never starts here.
  if (attr_wanted(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
    struct nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, COUNTERS_SIZE, 0);
    if (!attr) goto fail;
    dev_get_stats(dev, (struct rtnl_link_stats64 *)nla_data(attr));
  }
  if (attr_wanted(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr)) {
    const struct rtnl_link_kind *ops = dev->link_kind;
    if (ops && ops->fill_linkxstats) {
      err = fill_link_xstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS, idxattr, prividx);
      if (err) goto fail;
    }
  }
  if (attr_wanted(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
    struct net_device *master = netdev_master_upper_dev_get(dev);
    const struct rtnl_link_kind *ops = master ? master->link_kind : nullptr;
    if (ops && ops->fill_linkxstats) {
      err = fill_link_xstats(skb, dev, ops, IFLA_STATS_LINK_XSTATS_SLAVE, idxattr, prividx);
      if (err) goto fail;
    }
  }
  if (attr_wanted(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
    *idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
    struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
    err = -EMSGSIZE;
    if (!attr) goto fail;
    // -ENODATA is not a failure: the empty nest is cancelled, so the reader sees no attribute at
    // all, and the fill carries on. Other errors close the nest and leave *idxattr set.
    err = fill_offload_stats(skb, dev, prividx);
    if (err == -ENODATA)
      nla_nest_cancel(skb, attr);
    else
      nla_nest_end(skb, attr);
    if (err && err != -ENODATA) goto fail;
    *idxattr = 0;
  }
  if (attr_wanted(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
    *idxattr = IFLA_STATS_AF_SPEC;
    err = -EMSGSIZE;
    struct nlattr *attr = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
    if (!attr) goto fail;
    rcu_read_lock();
    // This section does not touch *prividx, so a fill resumed at it walks the families from the
    // first one again.
    for (const struct rtnl_af_kind *af = rtnl_af_next(nullptr); af; af = rtnl_af_next(af)) {
      if (!af->fill_stats_af) continue;
      struct nlattr *af_nest = nla_nest_start_noflag(skb, af->family);
      if (!af_nest) {
        // Both error exits inside the loop must drop the RCU read lock themselves, because the
        // jump to fail passes over the unlock below.
        rcu_read_unlock();
        err = -EMSGSIZE;
        goto fail;
      }
      err = af->fill_stats_af(skb, dev);
      // A family without data for this device loses its own nest only; the outer nest and the
      // other families stay.
      if (err == -ENODATA) {
        nla_nest_cancel(skb, af_nest);
      } else if (err < 0) {
        rcu_read_unlock();
        goto fail;
      } else {
        nla_nest_end(skb, af_nest);
      }
    }
    rcu_read_unlock();
    nla_nest_end(skb, attr);
    *idxattr = 0;
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  // A dump keeps what a device's attribute managed to add and goes on from there.
  if (!(flags & NLM_F_MULTI) || s_prividx == *prividx)
    nlmsg_cancel(skb, nlh);
  else
    nlmsg_end(skb, nlh);
  // Callers get -EMSGSIZE for every failure, also when a driver or link kind returned some other
  // error.
  return -EMSGSIZE;
}

int rtnl_stats_check(const struct nlmsg_header *nlh, bool strict, bool is_dump, struct netlink_extended_ack *extack) {
  // The length is checked first because the fields read below, and by both callers, lie inside
  // this header.
  if (nlh->len < nlmsg_msg_size(sizeof(struct stats_msg))) {
    nl_set_err_msg(extack, "Invalid header for stats dump");
    return -EINVAL;
  }
  // Without strict checking unknown mask bits are let through; they select nothing, since the
  // filler tests only the bits it knows.
  if (!strict) return 0;
  const struct stats_msg *ifsm = (const struct stats_msg *)nlmsg_data(nlh);
  // A dump covers all devices, so naming one in the header is refused.
  if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
    nl_set_err_msg(extack, "Invalid values in header for stats dump request");
    return -EINVAL;
  }
  if (nlmsg_attrlen(nlh, sizeof(struct stats_msg))) {
    nl_set_err_msg(extack, "Invalid attributes after stats header");
    return -EINVAL;
  }
  // Each attribute has one bit, in ascending order, so a mask with any bit above the last known
  // attribute is at least as large as the bit of the next one.
  if (ifsm->filter_mask >= ifla_stats_filter_bit(IFLA_STATS_MAX + 1)) {
    nl_set_err_msg(extack, "Invalid stats requested through filter mask");
    return -EINVAL;
  }
  return 0;
}

int rtnl_stats_get_one(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  int err = rtnl_stats_check(nlh, netlink_strict_get_check(skb), false, extack);
  if (err) return err;
  const struct stats_msg *ifsm = (const struct stats_msg *)nlmsg_data(nlh);
  if (!ifsm->ifindex) return -EINVAL;
  // Indexes are positive ints: anything larger names no device.
  struct net_device *dev = ifsm->ifindex > 0x7fffffffu ? nullptr : __dev_get_by_index(net, (int)ifsm->ifindex);
  if (!dev) return -ENODEV;
  u32 filter_mask = ifsm->filter_mask;
  if (!filter_mask) return -EINVAL;
  struct skbuff *nskb = nlmsg_new(stats_msg_size(dev, filter_mask), GFP_KERNEL);
  if (!nskb) return -ENOBUFS;
  int idxattr = 0, prividx = 0;
  // Flags of 0 mean no NLM_F_MULTI, so a fill that fails is always cancelled whole and never kept
  // in part.
  err = rtnl_stats_fill(nskb, dev, RTM_NEWSTATS, netlink_cb_of(skb)->port, nlh->seq, 0, filter_mask, &idxattr,
                        &prividx);
  if (err < 0) {
    // Running out of room here means stats_msg_size counted less than the filler wrote.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(nskb);
    return err;
  }
  return rtnl_unicast(nskb, net, netlink_cb_of(skb)->port);
}

int rtnl_stats_dump_all(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct nlmsg_header *nlh = cb->nlh;
  long s_h = cb->args[0], s_idx = cb->args[1], h, idx = 0;
  int s_idxattr = (int)cb->args[2], s_prividx = (int)cb->args[3];
  // Recorded on each call, before any device is visited, for the consistency check made after each
  // message.
  cb->seq = net->dev_base_seq;
  int err = rtnl_stats_check(nlh, cb->strict_check, true, cb->extack);
  if (err) return err;
  u32 filter_mask = ((const struct stats_msg *)nlmsg_data(nlh))->filter_mask;
  if (!filter_mask) {
    nl_set_err_msg(cb->extack, "Filter mask must be set for stats dump");
    return -EINVAL;
  }
  // s_idx applies only to the bucket where the last buffer stopped; the loop step clears it so
  // later buckets start at their first device.
  for (h = s_h; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    idx = 0;
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      if (idx >= s_idx) {
        err = rtnl_stats_fill(skb, dev, RTM_NEWSTATS, netlink_cb_of(cb->skb)->port, nlh->seq, NLM_F_MULTI,
                              filter_mask, &s_idxattr, &s_prividx);
        // A message that does not fit in an empty buffer never will.
        WARN_ON(err == -EMSGSIZE && skb->len == 0);
        if (err) goto out;
        s_prividx = 0;
        s_idxattr = 0;
        // A device list changed between buffers marks the dump interrupted.
        nl_dump_check_consistent(cb, (struct nlmsg_header *)skb->data);
      }
      // Skipped devices are counted as well, so idx is the position in the bucket. Leaving through
      // out before this step saves the position of the device that failed, which is then tried
      // again.
      idx++;
    }
  }
out:
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = s_idxattr;
  cb->args[3] = s_prividx;
  // After the last bucket h equals NETDEV_HASH_ENTRIES, so the next call adds nothing and returns
  // 0, which ends the dump. A full buffer also returns its length, not the error.
  return (int)skb->len;
}

} // namespace

void rtnl_stats_init(void) { rtnl_register_handler(PF_UNSPEC, RTM_GETSTATS, rtnl_stats_get_one, rtnl_stats_dump_all, 0); }
