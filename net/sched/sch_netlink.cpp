// Traffic-control routing-netlink requests for qdiscs and classes: create,
// change, replace, graft and delete qdiscs, read and list them and their
// classes, and the notifications to the traffic-control group.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/gen_stats.h"
#include "net/pkt_cls.h"
#include "net/pkt_sched.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "sch_internal.h"

namespace {

// The GET types share the handlers of NEW and DEL below but skip their CAP_NET_ADMIN test, and
// replies and dumps carry the NEW types. So a listener sees RTM_NEWQDISC both for a created qdisc
// and for one that was only read.
inline constexpr int RTM_NEWQDISC = 36, RTM_DELQDISC = 37, RTM_GETQDISC = 38;
inline constexpr int RTM_NEWTCLASS = 40, RTM_DELTCLASS = 41, RTM_GETTCLASS = 42;
inline constexpr unsigned int RTNLGRP_TC = 4;
inline constexpr int TCA_KIND = 1, TCA_OPTIONS = 2, TCA_STATS = 3, TCA_XSTATS = 4, TCA_RATE = 5, TCA_STATS2 = 7, TCA_STAB = 8, TCA_PAD = 9,
                     TCA_DUMP_INVISIBLE = 10, TCA_HW_OFFLOAD = 12, TCA_INGRESS_BLOCK = 13, TCA_EGRESS_BLOCK = 14;
inline constexpr int TCA_MAX = 15;
// Bits of the netlink header's flags word. They are tested separately and combined: a request with
// 0x500 has F_CREATE and F_REPLACE set but not F_EXCL. F_MULTI goes on each message of a dump, and
// F_ECHO is read from the request to decide whether the sender gets a copy of the notice.
inline constexpr u16 F_MULTI = 0x2, F_ECHO = 0x8, F_REPLACE = 0x100, F_EXCL = 0x200, F_CREATE = 0x400;
// A parent id, not a handle. Its major is ffff:, the major a created ingress qdisc gets as its
// handle, so major(0xFFFFFFF1) gives 0xFFFF0000 and leads to the same qdisc.
inline constexpr u32 TC_H_INGRESS = 0xFFFFFFF1u;
// Room for one notification buffer. A replacement puts the message for the old qdisc and the one
// for the new in the same buffer, so both must fit together; when they don't, the fill fails and
// nothing is sent.
inline constexpr size_t NOTIFY_SIZE = 3840;

// A 32-bit handle is major:minor, 16 bits each, and the major stays in the upper half instead of
// being shifted down. For 0x00010010, major gives 0x00010000 and minor gives 0x10, so the two can
// be joined again with a plain OR.
u32 major(u32 h) { return h & 0xFFFF0000u; }
u32 minor(u32 h) { return h & 0xFFFFu; }

// Attribute checks shared by all requests here that parse attributes. Types left zero, TCA_OPTIONS
// among them, get no type of their own: the options go unparsed to the kind's init or change,
// which has to check them itself.
struct tca_policy_table {
  struct nla_policy p[TCA_MAX + 1];
  constexpr tca_policy_table() : p{} {
    p[TCA_KIND].type = NLA_STRING;
    p[TCA_RATE].type = NLA_BINARY;
    // For a binary attribute the length is an upper bound, so a rate attribute longer than 2 bytes
    // is refused while parsing.
    p[TCA_RATE].len = 2;
    p[TCA_STAB].type = NLA_NESTED;
    p[TCA_DUMP_INVISIBLE].type = NLA_FLAG;
    p[11].type = NLA_U32;
    p[TCA_INGRESS_BLOCK].type = NLA_U32;
    p[TCA_EGRESS_BLOCK].type = NLA_U32;
  }
};
constexpr tca_policy_table tca_policy;

}  // namespace

namespace {

// The statistics of a qdisc: the nested attribute 7 with the kind's record,
// the basic counters, the rate estimate and the queue counters; the legacy
// record in attribute 3 and the kind's record again in attribute 4.
int put_stats(struct skbuff *skb, struct Qdisc *q) {
  // With per-CPU counters the copies below read cpu_bstats and cpu_qstats; without them null is
  // passed and the counters inside the qdisc are used.
  bool percpu = q->flags & TCQ_F_CPUSTATS;
  struct gnet_dump d;
  if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0) return -1;
  if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0) return -1;
  // The counters change inside runs of the queue's configured root.
  const struct Qdisc *root = q->dev_queue ? q->dev_queue->sleeping_qdisc : nullptr;
  if (gnet_stats_copy_basic(root ? &root->running : nullptr, &d, percpu ? q->cpu_bstats : nullptr, &q->bstats) < 0 ||
      gnet_stats_copy_rate_est(&d, (struct net_rate_estimator **)&q->rate_est) < 0 ||
      gnet_stats_copy_queue(&d, percpu ? q->cpu_qstats : nullptr, &q->qstats, qdisc_qlen_sum(q)) < 0)
    return -1;
  return gnet_stats_finish_copy(&d);
}

}  // namespace

// Appends one complete qdisc message to skb, or leaves skb as it was. Returns the total length of
// skb, which is above zero, or -1 when something did not fit or the kind's dump failed. The parent
// is passed in rather than read from q: dumps give q->parent, while notifications give the class
// id of the request.
int qdisc_fill_message(struct skbuff *skb, struct Qdisc *q, u32 parent, u32 port, u32 seq, u16 flags, int type) {
  u8 *mark = skb->tail;
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct tcmsg), flags);
  if (!nlh) return -1;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
  memset(tcm, 0, sizeof(*tcm));
  tcm->tcm_ifindex = qdisc_dev(q) ? qdisc_dev(q)->ifindex : 0;
  tcm->tcm_parent = parent;
  tcm->tcm_handle = q->handle;
  // The reference count is shown to user space as it stands now, so a qdisc serving several queues
  // reports more than one.
  tcm->tcm_info = refcount_read(&q->refcnt);
  if (nla_put_string(skb, TCA_KIND, q->ops->id)) goto fail;
  if (q->ops->ingress_block_get) {
    // An index of 0 means there is no block to report, and the attribute is left out. This matches
    // creation, which refuses 0 as an index.
    u32 idx = q->ops->ingress_block_get(q);
    if (idx && nla_put_u32(skb, TCA_INGRESS_BLOCK, idx)) goto fail;
  }
  if (q->ops->egress_block_get) {
    u32 idx = q->ops->egress_block_get(q);
    if (idx && nla_put_u32(skb, TCA_EGRESS_BLOCK, idx)) goto fail;
  }
  if (q->ops->dump && q->ops->dump(q, skb) < 0) goto fail;
  if (nla_put_u8(skb, TCA_HW_OFFLOAD, !!(q->flags & TCQ_F_OFFLOADED))) goto fail;
  if (q->stab && qdisc_dump_stab(skb, (struct qdisc_size_table *)q->stab) < 0) goto fail;
  if (put_stats(skb, q)) goto fail;
  nlmsg_end(skb, nlh);
  return (int)skb->len;
fail:
  // Cuts the buffer back to where this message began. Messages already in skb stay intact, which a
  // dump relies on: it sends what fitted and starts the next buffer with the qdisc that failed
  // here.
  nlmsg_trim(skb, mark);
  return -1;
}

// The class counterpart of qdisc_fill_message, with the same result and the same rollback. The
// caller must pass a q whose kind has class_ops and a cl that is still valid, since both are used
// without a test.
int class_fill_message(struct skbuff *skb, struct Qdisc *q, unsigned long cl, u32 port, u32 seq, u16 flags, int type) {
  u8 *mark = skb->tail;
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct tcmsg), flags);
  if (!nlh) return -1;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
  memset(tcm, 0, sizeof(*tcm));
  tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
  // Defaults for kinds that have no dump. The kind's dump gets tcm as well and can put the class's
  // own parent and handle there.
  tcm->tcm_parent = q->handle;
  tcm->tcm_handle = q->handle;
  if (nla_put_string(skb, TCA_KIND, q->ops->id)) goto fail;
  if (cops->dump && cops->dump(q, cl, skb, tcm) < 0) goto fail;
  {
    struct gnet_dump d;
    if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0) goto fail;
    if (cops->dump_stats && cops->dump_stats(q, cl, &d) < 0) goto fail;
    if (gnet_stats_finish_copy(&d) < 0) goto fail;
  }
  nlmsg_end(skb, nlh);
  return (int)skb->len;
fail:
  nlmsg_trim(skb, mark);
  return -1;
}

namespace {

// Left out of notifications, and of dumps unless they ask for invisible ones.
bool ignored(const struct Qdisc *q, bool invisible_too = false) {
  return !q || (q->flags & TCQ_F_BUILTIN) || (!invisible_too && (q->flags & TCQ_F_INVISIBLE));
}

}  // namespace

// Builds up to two messages in one buffer: a delete for old, then a new for q, marked F_REPLACE
// when there was an old one. Either may be null or ignored. If both are left out the buffer is
// empty, nothing is sent and -EINVAL comes back; the callers in this file don't use the result.
// Allocation with GFP_KERNEL may sleep, so this must run in process context.
int qdisc_send_notification(struct net_namespace *net, struct skbuff *req, struct nlmsg_header *n, u32 parent,
                 struct Qdisc *old, struct Qdisc *q) {
  u32 port = req ? netlink_cb_of(req)->port : 0;
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  u32 seq = n ? n->seq : 0;
  if (!ignored(old) && qdisc_fill_message(skb, old, parent, port, seq, 0, RTM_DELQDISC) < 0) goto fail;
  if (!ignored(q) && qdisc_fill_message(skb, q, parent, port, seq, old ? F_REPLACE : 0, RTM_NEWQDISC) < 0) goto fail;
  if (skb->len) return rtnl_notify_and_echo(skb, net, port, RTNLGRP_TC, n && (n->flags & F_ECHO));
fail:
  kfree_skb(skb);
  return -EINVAL;
}

// Unlike the qdisc version this needs a request header, because n is read for its sequence number
// and flags. A positive result of the send is turned into 0, so callers only see zero or a
// negative error.
int class_send_notification(struct net_namespace *net, struct skbuff *req, struct nlmsg_header *n, struct Qdisc *q,
                 unsigned long cl, int type) {
  u32 port = req ? netlink_cb_of(req)->port : 0;
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (class_fill_message(skb, q, cl, port, n->seq, 0, type) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int err = rtnl_notify_and_echo(skb, net, port, RTNLGRP_TC, n->flags & F_ECHO);
  return err < 0 ? err : 0;
}

// Null can mean three things here: the kind has no classes, the class id is unknown, or the class
// has no leaf. qdisc_request_modify treats them alike, as an empty place; the difference shows up
// later, when qdisc_graft_child looks the class up again and fails with -ENOENT.
struct Qdisc *qdisc_class_leaf(struct Qdisc *p, u32 classid) {
  const struct qdisc_class_ops *cops = p->ops->class_ops;
  if (!cops) return nullptr;
  unsigned long cl = cops->find(p, classid);
  return cl ? cops->leaf(p, cl) : nullptr;
}

namespace {

// Multiplicative hash whose top 4 bits give a bucket from 0 to 15. Handles usually differ only in
// the upper half, so their low bits would be useless as an index. For 1: the product is 0x86470000
// and the bucket 8; for 2: it is 0x0C8E0000 and the bucket 0. Adding and looking up must both use
// this function.
unsigned int qdisc_hash_bucket(u32 handle) { return (handle * 0x61C88647u) >> 28; }

}  // namespace

// Roots and ingress qdiscs stay out of the hash because find_in_tree reaches them through the
// device and its ingress queue. The test depends on q->parent, the ingress flag and q->handle, so
// all three must be set before the call. A qdisc already in the hash is left alone, and its
// invisible flag is then not changed either.
void qdisc_hash_add(struct Qdisc *q, bool invisible) {
  if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS)) return;
  struct net_device *dev = qdisc_dev(q);
  if (!dev || !hlist_unhashed(&q->hash)) return;
  ASSERT_RTNL();
  hlist_add_head(&q->hash, &dev->qdisc_hash[qdisc_hash_bucket(q->handle)]);
  if (invisible) q->flags |= TCQ_F_INVISIBLE;
}

// Repeats the tests of qdisc_hash_add, so it can be called for a qdisc that was never hashed, or
// twice for the same one, without effect.
void qdisc_hash_del(struct Qdisc *q) {
  if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS) || hlist_unhashed(&q->hash)) return;
  ASSERT_RTNL();
  // Readers under RCU may stand on the entry: its next link stays.
  hlist_del_init_rcu(&q->hash);
}

namespace {

// A qdisc of the tree below root with that handle: the root itself, else
// the first entry of the device's hash bucket with it.  A root without a
// device only matches itself.
struct Qdisc *find_in_tree(struct Qdisc *root, u32 handle) {
  if (!root) return nullptr;
  // Built-in qdiscs can't be found by handle. A built-in root still leads to its device, so the
  // hash is searched all the same.
  if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle) return root;
  struct net_device *dev = qdisc_dev(root);
  if (!dev) return nullptr;
  for (struct hlist_node *n = rcu_dereference(dev->qdisc_hash[qdisc_hash_bucket(handle)].first); n;
       n = rcu_dereference(n->next)) {
    struct Qdisc *q = hlist_entry(n, struct Qdisc, hash);
    if (q->handle == handle) return q;
  }
  return nullptr;
}

}  // namespace

// The qdisc of the device with that handle: in the root's tree, then in the
// ingress queue's.
struct Qdisc *qdisc_find_by_handle(struct net_device *dev, u32 handle) {
  if (!handle) return nullptr;
  struct Qdisc *q = find_in_tree(dev->qdisc, handle);
  // Searched second, and the ingress root leads to the same device hash. What this adds over the
  // first search is the ingress qdisc itself, or the hash when the device has no root to start
  // from.
  if (!q && dev->ingress_queue) q = find_in_tree(dev->ingress_queue->sleeping_qdisc, handle);
  return q;
}

// The same for readers under RCU, without the routing-netlink lock.
struct Qdisc *qdisc_find_by_handle_rcu(struct net_device *dev, u32 handle) {
  if (!handle) return nullptr;
  struct Qdisc *q = find_in_tree(rcu_dereference(dev->qdisc), handle);
  struct tx_queue *iq = rcu_dereference(dev->ingress_queue);
  if (!q && iq) q = find_in_tree(rcu_dereference(iq->sleeping_qdisc), handle);
  return q;
}

namespace {

// The root-graft notice of drivers that offload traffic control.
inline constexpr int TC_SETUP_ROOT_QDISC = 11;
struct root_graft_offload {
  u32 command;  // 0: graft
  u32 handle;   // of the new root, 0 for none
  bool ingress;
};

// Takes over the caller's reference on old. The notice has to come first, because its delete
// message is read out of old, which may be gone after the put.
void notify_and_destroy(struct net_namespace *net, struct skbuff *skb, struct nlmsg_header *n, u32 classid,
                        struct Qdisc *old, struct Qdisc *newq) {
  if (newq || old) qdisc_send_notification(net, skb, n, classid, old, newq);
  qdisc_put(old);
}

}  // namespace

// Puts newq in place of whatever sits at the root, at the ingress queue (both with p null) or at
// class classid of p; a null newq removes it. On success the caller's reference on newq belongs to
// the tree and the displaced qdisc has been announced and dropped. On an error the caller still
// owns newq and must put it. Runs under the routing-netlink lock.
int qdisc_graft_child(struct net_device *dev, struct Qdisc *p, struct skbuff *skb, struct nlmsg_header *n,
                      u32 classid, struct Qdisc *newq, struct Qdisc *old, struct netlink_extended_ack *extack) {
  struct net_namespace *net = dev_net(dev);
  if (!p) {
    // With p null nothing else tells ingress from root. On a delete newq is null, so the flag of
    // old decides; on a create old is null and newq decides.
    bool ingress = (newq && (newq->flags & TCQ_F_INGRESS)) || (old && (old->flags & TCQ_F_INGRESS));
    unsigned int queues = dev->tx_queue_count;
    if (ingress) {
      if (!dev->ingress_queue) {
        nl_set_err_msg(extack, "Device does not have an ingress queue");
        return -ENOENT;
      }
      queues = 1;
    }
    bool up = dev->flags & IFF_UP;
    // The device is stopped around the swap so that no queue runs the old qdisc while it is
    // replaced. It is started again only if it was up before.
    if (up) dev_deactivate(dev);
    struct root_graft_offload notice = {0, newq ? newq->handle : 0, ingress};
    qdisc_offload_graft_helper(dev, nullptr, newq, old, TC_SETUP_ROOT_QDISC, &notice, extack);
    // A kind with attach fills the queues itself further down, so the loop is left out for it.
    // Other kinds are shared by all transmit queues, and ingress has just the one queue.
    if (!newq || !newq->ops->attach || ingress) {
      for (unsigned int i = 0; i < queues; i++) {
        struct tx_queue *txq = ingress ? dev->ingress_queue : netdev_get_tx_queue(dev, i);
        struct Qdisc *prev = dev_graft_qdisc(txq, newq);
        // The caller's reference covers queue 0, and each further queue takes its own. With 4
        // queues that is 3 more here, and the device's root pointer adds one below: 5 in all, one
        // for each pointer to the qdisc.
        if (newq && i > 0) refcount_inc(&newq->refcnt);
        if (!ingress)
          qdisc_put(prev);
        else
          old = prev;
      }
    }
    if (!ingress) {
      // The old root is announced and dropped before the device's
      // reference is taken on the new one and its children are attached;
      // the root pointer leaves the old one first.
      old = dev->qdisc;
      // The root pointer is never left null here: without a new root it points to the built-in
      // noop_qdisc, which notifications and dumps skip.
      dev->qdisc = newq ? newq : &noop_qdisc;
      notify_and_destroy(net, skb, n, classid, old, newq);
      if (newq && !newq->ops->attach) refcount_inc(&newq->refcnt);
      // A kind with attach gets no extra reference above, because the loop did not use up the
      // caller's one; that reference now stands for the root pointer.
      if (newq && newq->ops->attach) newq->ops->attach(newq);
    } else {
      notify_and_destroy(net, skb, n, classid, old, newq);
    }
    if (up) dev_activate(dev);
    return 0;
  }
  // A lockless child below a locked parent runs under the parent's lock
  // and keeps its counters in the qdisc itself.
  if (newq && (newq->flags & TCQ_F_NOLOCK) && !(p->flags & TCQ_F_NOLOCK)) {
    newq->flags &= ~TCQ_F_NOLOCK;
    if (newq->flags & TCQ_F_CPUSTATS) {
      newq->flags &= ~TCQ_F_CPUSTATS;
      // The per-CPU values are copied before their memory is freed, so counts gathered so far,
      // such as those made during init, are not lost. The flag and the pointers must change
      // together, since other code picks the counters by the flag.
      newq->bstats = *newq->cpu_bstats;
      newq->qstats = *newq->cpu_qstats;
      newq->q.qlen = newq->cpu_qstats->qlen;
      kfree(newq->cpu_bstats);
      kfree(newq->cpu_qstats);
      newq->cpu_bstats = nullptr;
      newq->cpu_qstats = nullptr;
    }
  }
  const struct qdisc_class_ops *cops = p->ops->class_ops;
  if (!cops || !cops->graft) return -EOPNOTSUPP;
  unsigned long cl = cops->find(p, classid);
  if (!cl) {
    nl_set_err_msg(extack, "Specified class not found");
    return -ENOENT;
  }
  // The kind writes the child it displaced into old, replacing what the caller passed. That child
  // is then announced and its reference dropped.
  int err = cops->graft(p, cl, newq, &old, extack);
  if (err) return err;
  notify_and_destroy(net, skb, n, classid, old, newq);
  return 0;
}

namespace {

// The walker must stay the first member: the callback gets a pointer to w and casts it back to the
// whole struct. The other walker structs in this file depend on the same layout.
struct loop_walker {
  struct qdisc_walker w;
  struct Qdisc *p;
  int depth;
};

int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w) {
  struct loop_walker *arg = (struct loop_walker *)w;
  struct Qdisc *leaf = q->ops->class_ops->leaf(q, cl);
  if (!leaf) return 0;
  // Besides a real loop this limits the depth. The first call has depth 0, so a chain may reach 8
  // levels below the starting qdisc; a leaf found under the qdisc at depth 8 gives -ELOOP even if
  // p is nowhere in the chain.
  if (leaf == arg->p || arg->depth > 7) return -ELOOP;
  return qdisc_check_loop(leaf, arg->p, arg->depth + 1);
}

}  // namespace

// Walks down from q and returns -ELOOP when p is found below it, which would close a circle if q
// were then hung under p. q itself is not compared with p, so the caller tests q == p first. An
// error from a deeper level makes the callback fail, which stops the walk and travels up through
// w.stop.
int qdisc_check_loop(struct Qdisc *q, struct Qdisc *p, int depth) {
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops) return 0;
  struct loop_walker arg = {};
  arg.w.fn = check_loop_fn;
  arg.p = p;
  arg.depth = depth;
  cops->walk(q, &arg.w);
  return arg.w.stop ? -ELOOP : 0;
}

// The last handle given out, shared by all devices and changed under the routing-netlink lock. The
// count goes on from here instead of starting over, so a handle just freed is not reused at once.
u32 qdisc_last_auto_handle = 0x80000000u;

namespace {

// Majors 8001 to fffe in turn; ffff: belongs to the ingress qdisc, so the
// count goes from there back to 8000:.
u32 auto_handle(struct net_device *dev) {
  // From the initial value the first handle tried is 8001:. After fffe: the next step gives ffff:,
  // which is turned into 8000: and tried too. The 32768 steps cover the 32767 majors from 8000 to
  // fffe, so a result of 0 means that all of them are taken on this device.
  for (int i = 0; i < 0x8000; i++) {
    qdisc_last_auto_handle += 0x10000;
    if (qdisc_last_auto_handle == 0xFFFF0000u) qdisc_last_auto_handle = 0x80000000u;
    if (!qdisc_find_by_handle(dev, qdisc_last_auto_handle)) return qdisc_last_auto_handle;
    _cond_resched();
  }
  return 0;
}

}  // namespace

// Builds a qdisc but does not graft it: the caller gets one reference and hands it to
// qdisc_graft_child. Null means failure with the reason in *errp. The value -EAGAIN after a module
// load means that the lock was dropped in between, so each pointer the caller looked up before,
// dev and p included, may be stale.
struct Qdisc *qdisc_create_from_request(struct net_device *dev, struct tx_queue *txq, struct Qdisc *p, u32 parent,
                                        u32 handle, struct nlattr **tca, int *errp,
                                        struct netlink_extended_ack *extack) {
  struct nlattr *kind = tca[TCA_KIND];
  const struct qdisc_kind_ops *ops = qdisc_kind_find(kind);
  if (!ops && kind) {
    // Only a name that fits a kind's 15 characters is loaded.
    char name[16];
    int len = nla_len(kind);
    const char *s = (const char *)nla_data(kind);
    // The name may come with or without its closing zero, so one is taken off before the length
    // test. "fq" sent as 3 bytes becomes length 2 and asks for sch_fq. Names that are empty, have
    // a zero inside or contain a slash never reach the module loader.
    if (len > 0 && !s[len - 1]) len--;
    if (len > 0 && len < 16 && !memchr(s, 0, len) && !memchr(s, '/', len)) {
      memcpy(name, s, len);
      name[len] = 0;
      {
        // Loading a module can take long and may itself need this lock, so it must not be held
        // here. If the kind is still unknown afterwards, the function goes on to -ENOENT and there
        // is no replay.
        rtnl_unlock_plain();
        request_module("sch_%s", name);
        rtnl_lock();
        ops = qdisc_kind_find(kind);
        if (ops) {
          // The request is checked again from the start under the lock.
          module_put(ops->owner);
          *errp = -EAGAIN;
          return nullptr;
        }
      }
    }
  }
  if (!ops) {
    nl_set_err_msg(extack, "Specified qdisc kind is unknown");
    *errp = -ENOENT;
    return nullptr;
  }
  struct Qdisc *q = qdisc_alloc(txq, ops, extack);
  if (IS_ERR(q)) {
    // qdisc_alloc failed, so no qdisc holds the module reference that came with the lookup, and it
    // is dropped by hand. Later failures go through qdisc_put instead.
    module_put(ops->owner);
    *errp = (int)PTR_ERR(q);
    return nullptr;
  }
  q->parent = parent;
  // For ingress the handle argument is only a marker: the qdisc always gets ffff:, whatever handle
  // the request named.
  if (handle == TC_H_INGRESS) {
    q->flags |= TCQ_F_INGRESS;
    handle = 0xFFFF0000u;
  } else {
    if (!handle) {
      handle = auto_handle(dev);
      if (!handle) {
        nl_set_err_msg(extack, "Maximum number of qdisc handles was exceeded");
        *errp = -ENOSPC;
        goto fail;
      }
    }
    if (dev->tx_queue_count <= 1) q->flags |= TCQ_F_ONETXQUEUE;
  }
  q->handle = handle;
  // A device without a queue may have a length of 0, and a kind that takes its limit from the
  // device would then hold no packets. The length is set before init runs, so that init already
  // sees 1000.
  if ((dev->priv_flags & IFF_NO_QUEUE) && !dev->tx_queue_len) {
    dev->tx_queue_len = 1000;
    netdev_info(dev, "Caught tx_queue_len zero misconfig\n");
  }
  if (tca[TCA_INGRESS_BLOCK]) {
    u32 idx = nla_get_u32(tca[TCA_INGRESS_BLOCK]);
    if (!idx) {
      nl_set_err_msg(extack, "Ingress block index cannot be 0");
      *errp = -EINVAL;
      goto fail;
    }
    if (!ops->ingress_block_set) {
      nl_set_err_msg(extack, "Ingress block sharing is not supported");
      *errp = -EOPNOTSUPP;
      goto fail;
    }
    ops->ingress_block_set(q, idx);
  }
  if (tca[TCA_EGRESS_BLOCK]) {
    u32 idx = nla_get_u32(tca[TCA_EGRESS_BLOCK]);
    if (!idx) {
      nl_set_err_msg(extack, "Egress block index cannot be 0");
      *errp = -EINVAL;
      goto fail;
    }
    if (!ops->egress_block_set) {
      nl_set_err_msg(extack, "Egress block sharing is not supported");
      *errp = -EOPNOTSUPP;
      goto fail;
    }
    ops->egress_block_set(q, idx);
  }
  // Runs after the handle, flags and block indexes are set, so the kind can rely on them. The size
  // table and the estimator come after it, and a failure there drops a qdisc that is already
  // initialised.
  if (ops->init) {
    int err = ops->init(q, tca[TCA_OPTIONS], extack);
    if (err) {
      *errp = err;
      goto fail;
    }
  }
  if (tca[TCA_STAB]) {
    struct qdisc_size_table *stab = qdisc_size_table_get(tca[TCA_STAB], extack);
    if (IS_ERR(stab)) {
      *errp = (int)PTR_ERR(stab);
      goto fail;
    }
    q->stab = stab;
  }
  if (tca[TCA_RATE]) {
    if (q->flags & TCQ_F_MQROOT) {
      nl_set_err_msg(extack, "Cannot attach rate estimator to a multi-queue root qdisc");
      *errp = -EOPNOTSUPP;
      goto fail;
    }
    // A root, an ingress qdisc or a child of a multi-queue root runs on
    // its own; any other runs inside the run of its queue's configured
    // qdisc, whose counter then guards the counters.
    const unsigned int *running = &q->running;
    if (parent != TC_H_ROOT && parent != TC_H_INGRESS && !(p && (p->flags & TCQ_F_MQROOT)) && txq->sleeping_qdisc)
      running = &txq->sleeping_qdisc->running;
    int err = gen_new_estimator(&q->bstats, (q->flags & TCQ_F_CPUSTATS) ? q->cpu_bstats : nullptr,
                                (struct net_rate_estimator **)&q->rate_est, nullptr, running, tca[TCA_RATE]);
    if (err) {
      nl_set_err_msg(extack, "Failed to generate new estimator");
      *errp = err;
      goto fail;
    }
  }
  // Comes last, so that a lookup by handle can't return a qdisc that is half built, and the
  // failure path has no hash entry to remove.
  qdisc_hash_add(q, false);
  return q;
fail:
  qdisc_put(q);
  return nullptr;
}

// Changes q in place; its handle, parent and references stay the same. Without TCA_OPTIONS the
// kind is not called at all, and only the size table and the estimator are handled, so even a kind
// without change accepts such a request.
int qdisc_change_from_request(struct Qdisc *q, struct nlattr **tca, struct netlink_extended_ack *extack) {
  if (tca[TCA_OPTIONS]) {
    if (!q->ops->change) {
      nl_set_err_msg(extack, "Change operation not supported by specified qdisc");
      return -EINVAL;
    }
    if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
      nl_set_err_msg(extack, "Change of blocks is not supported");
      return -EOPNOTSUPP;
    }
    int err = q->ops->change(q, tca[TCA_OPTIONS], extack);
    if (err) return err;
  }
  // The new size table, or none without the attribute, replaces the old.
  struct qdisc_size_table *stab = nullptr;
  if (tca[TCA_STAB]) {
    stab = qdisc_size_table_get(tca[TCA_STAB], extack);
    if (IS_ERR(stab)) return (int)PTR_ERR(stab);
  }
  struct qdisc_size_table *old = (struct qdisc_size_table *)q->stab;
  // The new table is published before the old one is given up, so a reader that loads the pointer
  // gets one or the other, never a table already released.
  rcu_assign_pointer(q->stab, stab);
  qdisc_put_stab(old);
  // A failed replacement keeps the estimator there was.
  if (tca[TCA_RATE] && !(q->flags & TCQ_F_MQROOT)) {
    struct Qdisc *root = q->dev_queue && q->dev_queue->sleeping_qdisc ? q->dev_queue->sleeping_qdisc : q;
    gen_replace_estimator(&q->bstats, (q->flags & TCQ_F_CPUSTATS) ? q->cpu_bstats : nullptr,
                          (struct net_rate_estimator **)&q->rate_est, nullptr, &root->running, tca[TCA_RATE]);
  }
  return 0;
}

namespace {

// A request without a kind matches any qdisc. This lets a change or delete name only the place or
// the handle.
bool kind_differs(struct nlattr *kind, const struct Qdisc *q) { return kind && nla_strcmp(kind, q->ops->id); }

// The fixed header must be there in full before a caller reads tcm. After success each entry of
// tca is either null or points into the request, so it is valid only as long as the request is.
int parse(struct nlmsg_header *n, struct nlattr **tca, struct netlink_extended_ack *extack) {
  if (n->len < nlmsg_msg_size(sizeof(struct tcmsg))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  return nlmsg_parse_deprecated(n, sizeof(struct tcmsg), tca, TCA_MAX, tca_policy.p, extack);
}

// Settles one request as one of three actions: change the qdisc in place, graft an existing one
// found by its handle, or create a new one and graft it. With a parent, the place named there and
// the flags decide; without one, the handle must name an existing qdisc and only a change is
// possible.
int qdisc_request_modify(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
// Everything is looked up again from here, because the lock was released during the module load
// and the device, the parent or the qdisc may have changed. The kind is normally found the second
// time.
replay:
  struct nlattr *tca[TCA_MAX + 1];
  int err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
  u32 clid = tcm->tcm_parent;
  struct Qdisc *q = nullptr, *p = nullptr;
  struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;
  if (clid) {
    if (clid == TC_H_ROOT) {
      q = dev->qdisc;
    } else if (clid == TC_H_INGRESS) {
      // The ingress queue is made on demand here, so that the creation below finds it in
      // dev->ingress_queue; if that failed, the request ends there with -ENOENT.
      if (struct tx_queue *iq = ingress_queue_create(dev)) q = iq->sleeping_qdisc;
    } else {
      p = qdisc_find_by_handle(dev, major(clid));
      if (!p) {
        nl_set_err_msg(extack, "Failed to find specified qdisc");
        return -ENOENT;
      }
      q = qdisc_class_leaf(p, clid);
    }
    // A built-in qdisc or one with handle 0 is a placeholder. Treating it as absent lets a request
    // fill the place without F_REPLACE.
    if (q && (!q->handle || (q->flags & TCQ_F_BUILTIN))) q = nullptr;
    // Entered when the place is empty, no handle is given, or the handle is not that of the
    // current qdisc. A request naming exactly the current handle skips all this and becomes a
    // change.
    if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
      if (tcm->tcm_handle) {
        if (q && !(n->flags & F_REPLACE)) {
          nl_set_err_msg(extack, "NLM_F_REPLACE needed to override");
          return -EEXIST;
        }
        if (minor(tcm->tcm_handle)) {
          nl_set_err_msg(extack, "Invalid minor handle");
          return -EINVAL;
        }
        // The handle belongs to something other than the qdisc in this place. If it exists
        // elsewhere on the device it is shared by grafting it here too; otherwise a new qdisc is
        // created with that handle.
        q = qdisc_find_by_handle(dev, tcm->tcm_handle);
        if (!q) goto create_new;
        if (n->flags & F_EXCL) {
          nl_set_err_msg(extack, "Exclusivity flag on, cannot override");
          return -EEXIST;
        }
        if (kind_differs(tca[TCA_KIND], q)) {
          nl_set_err_msg(extack, "Invalid qdisc name");
          return -EINVAL;
        }
        // q is about to hang below p, so p must not be reachable from q. With no p the target is a
        // root or ingress place, which has no parent to loop back to.
        if (q == p || (p && qdisc_check_loop(q, p, 0))) {
          nl_set_err_msg(extack, "Qdisc parent/child loop detected");
          return -ELOOP;
        }
        // The new place needs its own reference. It corresponds to the one a created qdisc comes
        // with, so the failure path after graft_it can put q in both cases.
        if (!(q->flags & TCQ_F_BUILTIN)) refcount_inc(&q->refcnt);
        goto graft_it;
      }
      if (!q) goto create_new;
      // No handle was given and the place is taken. Replacing it with a new qdisc needs create and
      // replace together, plus either F_EXCL or another kind. With flags 0x500 and the same kind
      // the request falls through and changes the existing qdisc, which keeps its handle and its
      // queue.
      if ((n->flags & F_CREATE) && (n->flags & F_REPLACE) &&
          ((n->flags & F_EXCL) || kind_differs(tca[TCA_KIND], q)))
        goto create_new;
    }
  } else {
    if (!tcm->tcm_handle) {
      nl_set_err_msg(extack, "Handle cannot be zero");
      return -EINVAL;
    }
    q = qdisc_find_by_handle(dev, tcm->tcm_handle);
  }
  // Change an existing qdisc.
  if (!q) {
    nl_set_err_msg(extack, "Specified qdisc not found");
    return -ENOENT;
  }
  if (n->flags & F_EXCL) {
    nl_set_err_msg(extack, "Exclusivity flag on, cannot modify");
    return -EEXIST;
  }
  if (kind_differs(tca[TCA_KIND], q)) {
    nl_set_err_msg(extack, "Invalid qdisc name");
    return -EINVAL;
  }
  err = qdisc_change_from_request(q, tca, extack);
  if (!err) qdisc_send_notification(net, skb, n, clid, nullptr, q);
  return err;

create_new:
  if (!(n->flags & F_CREATE)) {
    nl_set_err_msg(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
    return -ENOENT;
  }
  if (clid == TC_H_INGRESS) {
    if (!dev->ingress_queue) {
      nl_set_err_msg(extack, "Cannot find ingress queue for specified device");
      return -ENOENT;
    }
    q = qdisc_create_from_request(dev, dev->ingress_queue, nullptr, clid, TC_H_INGRESS, tca, &err, extack);
  } else {
    struct tx_queue *txq;
    // A classful parent may choose the queue that the class stands for; otherwise the child uses
    // its parent's queue. A root starts from queue 0, and grafting then spreads it over the
    // others.
    if (p && p->ops->class_ops && p->ops->class_ops->select_queue)
      txq = p->ops->class_ops->select_queue(p, tcm);
    else if (p)
      txq = p->dev_queue;
    else
      txq = netdev_get_tx_queue(dev, 0);
    q = qdisc_create_from_request(dev, txq, p, clid, tcm->tcm_handle, tca, &err, extack);
  }
  if (!q) {
    if (err == -EAGAIN) goto replay;
    return err;
  }
graft_it:
  err = qdisc_graft_child(dev, p, skb, n, clid, q, nullptr, extack);
  if (err) {
    // The graft did not take the reference, so it is dropped here: a new qdisc goes away, a shared
    // one keeps its other references.
    qdisc_put(q);
    return err;
  }
  return 0;
}

// Finds the qdisc by parent, or by handle when no parent is given, then checks handle and kind
// against the request. A read answers with a notification and ends there; a delete needs the
// parent, because it empties a place rather than destroying a handle.
int qdisc_request_get_delete(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (n->type != RTM_GETQDISC && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct nlattr *tca[TCA_MAX + 1];
  int err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
  struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;
  u32 clid = tcm->tcm_parent;
  struct Qdisc *q = nullptr, *p = nullptr;
  if (clid) {
    // Must be tested before the ingress case: TC_H_ROOT is 0xFFFFFFFF, so its major is 0xFFFF0000
    // as well.
    if (clid == TC_H_ROOT) {
      q = dev->qdisc;
    } else if (major(clid) == 0xFFFF0000u) {
      if (dev->ingress_queue) q = dev->ingress_queue->sleeping_qdisc;
    } else {
      p = qdisc_find_by_handle(dev, major(clid));
      if (!p) {
        nl_set_err_msg(extack, "Failed to find qdisc with specified classid");
        return -ENOENT;
      }
      q = qdisc_class_leaf(p, clid);
    }
    if (!q) {
      nl_set_err_msg(extack, "Cannot find specified qdisc on specified device");
      return -ENOENT;
    }
    if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
      nl_set_err_msg(extack, "Invalid handle");
      return -EINVAL;
    }
  } else {
    q = qdisc_find_by_handle(dev, tcm->tcm_handle);
    if (!q) {
      nl_set_err_msg(extack, "Failed to find qdisc with specified handle");
      return -ENOENT;
    }
  }
  if (kind_differs(tca[TCA_KIND], q)) {
    nl_set_err_msg(extack, "Invalid qdisc name");
    return -EINVAL;
  }
  if (n->type == RTM_DELQDISC) {
    if (!clid) {
      nl_set_err_msg(extack, "Classid cannot be zero");
      return -EINVAL;
    }
    if (!q->handle) {
      nl_set_err_msg(extack, "Cannot delete qdisc with handle of zero");
      return -ENOENT;
    }
    // Deleting is a graft of nothing. Passing q as old matters for ingress, where its flag is what
    // selects the ingress queue.
    return qdisc_graft_child(dev, p, skb, n, clid, nullptr, q, extack);
  }
  qdisc_send_notification(net, skb, n, clid, nullptr, q);
  return 0;
}

// One qdisc of a dump at position *q_idx: false when the message is full.
bool dump_one_qdisc(struct skbuff *skb, struct netlink_dump_cb *cb, struct Qdisc *q, long *q_idx, long from,
                    bool invisible) {
  bool ok = true;
  // Ignored qdiscs and those before the start still advance the position. The position therefore
  // counts places, not messages, and stays in step with the walk when the dump resumes.
  if (*q_idx >= from && !ignored(q, invisible))
    ok = qdisc_fill_message(skb, q, q->parent, netlink_cb_of(cb->skb)->port, cb->nlh->seq, F_MULTI, RTM_NEWQDISC) > 0;
  if (ok) (*q_idx)++;
  return ok;
}

// A root and, when asked, the qdiscs of its device's hash, bucket by bucket.
bool dump_qdisc_tree(struct skbuff *skb, struct netlink_dump_cb *cb, struct Qdisc *root, long *q_idx, long from,
                     bool invisible, bool hashed) {
  if (!root) return true;
  if (!dump_one_qdisc(skb, cb, root, q_idx, from, invisible)) return false;
  struct net_device *dev = qdisc_dev(root);
  // The hash belongs to the device, not to the root. The ingress call passes hashed as false,
  // otherwise the children would be listed a second time.
  if (!dev || !hashed) return true;
  for (unsigned int b = 0; b < ARRAY_SIZE(dev->qdisc_hash); b++) {
    struct Qdisc *q;
    hlist_for_each_entry(q, &dev->qdisc_hash[b], hash) {
      if (!dump_one_qdisc(skb, cb, q, q_idx, from, invisible)) return false;
    }
  }
  return true;
}

// Dump positions: args[0] the device, args[1] the qdisc within it.
int qdisc_request_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  ASSERT_RTNL();
  struct nlattr *tca[TCA_MAX + 1];
  int err = nlmsg_parse_deprecated(cb->nlh, sizeof(struct tcmsg), tca, TCA_MAX, tca_policy.p, nullptr);
  if (err < 0) return err;
  bool invisible = tca[TCA_DUMP_INVISIBLE];
  long s_idx = cb->args[0], s_q_idx = cb->args[1];
  long idx = 0;
  struct net_device *dev;
  for_each_netdev(net, dev) {
    if (idx < s_idx) {
      idx++;
      continue;
    }
    // The saved qdisc position applies only to the device where the last message stopped. If it
    // stopped at device 2, qdisc 3, the next call passes over devices 0 and 1 and qdiscs 0 to 2 of
    // device 2, then begins device 3 from 0.
    long q_idx = 0, from = idx > s_idx ? 0 : s_q_idx;
    if (!dump_qdisc_tree(skb, cb, dev->qdisc, &q_idx, from, invisible, true) ||
        (dev->ingress_queue &&
         !dump_qdisc_tree(skb, cb, dev->ingress_queue->sleeping_qdisc, &q_idx, from, invisible, false))) {
      cb->args[0] = idx;
      cb->args[1] = q_idx;
      return (int)skb->len;
    }
    idx++;
  }
  // The position is now past the last device, so the next call adds nothing and its length of 0
  // ends the dump.
  cb->args[0] = idx;
  cb->args[1] = 0;
  return (int)skb->len;
}

// Filters of q's blocks that point at class id clid are bound to class cl
// (0: none).
struct rebind_walker {
  struct tcf_walker w;
  u32 classid;
  unsigned long cl;
  struct Qdisc *q;
  unsigned long base;
};

int rebind_one(struct tcf_proto *tp, void *element, struct tcf_walker *w) {
  struct rebind_walker *a = (struct rebind_walker *)w;
  tp->ops->bind_class(element, a->classid, a->cl, a->q, a->base);
  return 0;
}

struct class_rebind_walker {
  struct qdisc_walker w;
  u32 classid;
  unsigned long cl;
};

// Called for each class of q and goes through the filters attached to it, since a filter that
// points at the class may sit in another class's block. Filter kinds without bind_class or walk
// are passed over.
int class_rebind_one(struct Qdisc *q, unsigned long base, struct qdisc_walker *w) {
  struct class_rebind_walker *a = (struct class_rebind_walker *)w;
  struct tcf_block *block = (struct tcf_block *)q->ops->class_ops->tcf_block(q, base, nullptr);
  if (!block) return 0;
  for (struct tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
    for (struct tcf_proto *tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp)) {
      if (!tp->ops->bind_class || !tp->ops->walk) continue;
      struct rebind_walker rw = {};
      rw.w.fn = rebind_one;
      rw.classid = a->classid;
      rw.cl = a->cl;
      rw.q = q;
      rw.base = base;
      // The tree lock: bottom halves off.
      local_bh_disable();
      tp->ops->walk(tp, &rw.w, true);
      local_bh_enable();
    }
  }
  return 0;
}

// Called with the new class after a creation and with 0 after a delete, when filters must stop
// pointing at a class that no longer exists. The caller makes sure that q has class_ops.
void class_rebind_filters(struct Qdisc *q, u32 clid, unsigned long cl) {
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops->tcf_block) return;
  struct class_rebind_walker a = {};
  a.w.fn = class_rebind_one;
  a.classid = clid;
  a.cl = cl;
  cops->walk(q, &a.w);
}

// The class leaves: its delete notice goes out once the kind removed it.
int class_delete_notify(struct net_namespace *net, struct skbuff *req, struct nlmsg_header *n, struct Qdisc *q,
                        unsigned long cl, struct netlink_extended_ack *extack) {
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops->remove) return -EOPNOTSUPP;
  u32 port = req ? netlink_cb_of(req)->port : 0;
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  // The message has to be built while the class still exists, because it is filled from the class.
  // It is sent only after remove succeeded; a refused removal frees it, and listeners hear
  // nothing.
  if (class_fill_message(skb, q, cl, port, n->seq, 0, RTM_DELTCLASS) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  int err = cops->remove(q, cl, extack);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  err = rtnl_notify_and_echo(skb, net, port, RTNLGRP_TC, n->flags & F_ECHO);
  return err < 0 ? err : 0;
}

// Handles create, change, delete and read of one class. It first works out the qdisc from the
// parent, the class id or the device's root, then completes both ids with its major, and finally
// acts on whether the class exists.
int class_request_control(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (n->type != RTM_GETTCLASS && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct nlattr *tca[TCA_MAX + 1];
  int err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(n);
  struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return -ENODEV;
  u32 portid = tcm->tcm_parent, clid = tcm->tcm_handle, qid = major(clid);
  if (portid != TC_H_ROOT) {
    u32 qid1 = major(portid);
    // The majors of parent and class id must agree when both are given; one alone is enough, and
    // with neither the root qdisc is meant. Parent 0x00000001 with class id 0x00010010 gives qid
    // 0x00010000, and the parent becomes 0x00010001. A parent of 0 stays 0, so the kind can see
    // that none was given.
    if (qid && qid1) {
      if (qid != qid1) return -EINVAL;
    } else if (qid1) {
      qid = qid1;
    } else if (!qid) {
      qid = dev->qdisc->handle;
    }
    if (portid) portid = qid | minor(portid);
  } else if (!qid) {
    qid = dev->qdisc->handle;
  }
  struct Qdisc *q = qdisc_find_by_handle(dev, qid);
  if (!q) return -ENOENT;
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops) return -EINVAL;
  // With the root as parent and no class id, the qdisc's own handle is used as the class id. With
  // another parent clid stays 0: no lookup is made and the request can only create a class whose
  // id the kind chooses.
  if (!clid && portid == TC_H_ROOT) clid = qid;
  else if (clid) clid = qid | minor(clid);
  unsigned long cl = clid ? cops->find(q, clid) : 0;
  if (!cl) {
    if (n->type != RTM_NEWTCLASS || !(n->flags & F_CREATE)) return -ENOENT;
  } else {
    switch (n->type) {
      case RTM_NEWTCLASS:
        if (n->flags & F_EXCL) return -EEXIST;
        break;
      case RTM_DELTCLASS:
        err = class_delete_notify(net, skb, n, q, cl, extack);
        if (!err) class_rebind_filters(q, clid, 0);
        return err;
      case RTM_GETTCLASS:
        return class_send_notification(net, skb, n, q, cl, RTM_NEWTCLASS);
      default:
        return -EINVAL;
    }
  }
  if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
    nl_set_err_msg(extack, "Shared blocks are not supported for classes");
    return -EOPNOTSUPP;
  }
  if (!cops->change) return -EOPNOTSUPP;
  // The kind gets the existing class, or 0 to create one, and writes the resulting class back. A
  // value different from cl afterwards is how a creation is recognised below.
  unsigned long newcl = cl;
  err = cops->change(q, clid, portid, tca, &newcl, extack);
  if (!err) {
    class_send_notification(net, skb, n, q, newcl, RTM_NEWTCLASS);
    // Filters naming the new class find it now.
    if (clid && newcl != cl) class_rebind_filters(q, clid, newcl);
  }
  return err;
}

struct class_dump_walker {
  struct qdisc_walker w;
  struct skbuff *skb;
  struct netlink_dump_cb *cb;
};

int dump_one_class(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w) {
  struct class_dump_walker *d = (struct class_dump_walker *)w;
  return class_fill_message(d->skb, q, cl, netlink_cb_of(d->cb->skb)->port, d->cb->nlh->seq, F_MULTI, RTM_NEWTCLASS);
}

// The classes of one qdisc from the saved class position: false when the
// message filled up.
bool dump_classes_of(struct Qdisc *q, struct skbuff *skb, const struct tcmsg *tcm, struct netlink_dump_cb *cb,
                     long *t, long s_t) {
  // Qdiscs that are passed over still count in *t, so positions mean the same in the next call.
  if (ignored(q) || *t < s_t || !q->ops->class_ops || (tcm->tcm_parent && major(tcm->tcm_parent) != q->handle)) {
    (*t)++;
    return true;
  }
  // The saved class position belongs to qdisc s_t only; later qdiscs start with their first class.
  if (*t > s_t) cb->args[1] = 0;
  struct class_dump_walker d = {};
  d.w.skip = (int)cb->args[1];
  d.w.fn = dump_one_class;
  d.skb = skb;
  d.cb = cb;
  q->ops->class_ops->walk(q, &d.w);
  cb->args[1] = d.w.count;
  // *t is not advanced here, so the next call returns to this qdisc and skips the classes already
  // sent.
  if (d.w.stop) return false;
  (*t)++;
  return true;
}

// A root's classes and, when asked, those of the qdiscs below it (only the
// one with the header parent's major when that is set).
bool dump_class_tree(struct Qdisc *root, struct skbuff *skb, const struct tcmsg *tcm, struct netlink_dump_cb *cb,
                     long *t, long s_t, bool below) {
  if (!root) return true;
  if (!dump_classes_of(root, skb, tcm, cb, t, s_t)) return false;
  struct net_device *dev = qdisc_dev(root);
  if (!dev || !below) return true;
  if (tcm->tcm_parent) {
    struct Qdisc *q = find_in_tree(root, major(tcm->tcm_parent));
    // The root was handled above, so finding it again must not list its classes twice. An unknown
    // major is no error and the dump simply has nothing to add.
    return !q || q == root || dump_classes_of(q, skb, tcm, cb, t, s_t);
  }
  for (unsigned int b = 0; b < ARRAY_SIZE(dev->qdisc_hash); b++) {
    struct Qdisc *q;
    hlist_for_each_entry(q, &dev->qdisc_hash[b], hash) {
      if (!dump_classes_of(q, skb, tcm, cb, t, s_t)) return false;
    }
  }
  return true;
}

// Dump positions: args[0] the qdisc, args[1] the class within it.
int class_request_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  if (cb->nlh->len < nlmsg_msg_size(sizeof(struct tcmsg))) return 0;
  const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(cb->nlh);
  struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return 0;
  long t = 0, s_t = cb->args[0];
  if (dump_class_tree(dev->qdisc, skb, tcm, cb, &t, s_t, true) && dev->ingress_queue)
    dump_class_tree(dev->ingress_queue->sleeping_qdisc, skb, tcm, cb, &t, s_t, false);
  cb->args[0] = t;
  return (int)skb->len;
}

}  // namespace

// Only the two GET types have a dump handler. The others pass null there and serve single
// requests.
void tc_netlink_register(void) {
  rtnl_register_handler(0, RTM_NEWQDISC, qdisc_request_modify, nullptr, 0);
  rtnl_register_handler(0, RTM_DELQDISC, qdisc_request_get_delete, nullptr, 0);
  rtnl_register_handler(0, RTM_GETQDISC, qdisc_request_get_delete, qdisc_request_dump, 0);
  rtnl_register_handler(0, RTM_NEWTCLASS, class_request_control, nullptr, 0);
  rtnl_register_handler(0, RTM_DELTCLASS, class_request_control, nullptr, 0);
  rtnl_register_handler(0, RTM_GETTCLASS, class_request_control, class_request_dump, 0);
}
