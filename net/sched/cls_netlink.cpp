// Filters and chains over routing netlink: new, delete and get filter
// (44-46, with the filter dump) and new, delete and get chain (100-102, with
// the chain dump), and the filter and chain messages they send.
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/pkt_cls.h"
#include "net/qdisc.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "sch_internal.h"

namespace {

// The type numbers are part of the netlink interface with user space. Answers and dumps reuse the
// "new" types, so a get request for a filter is answered with RTM_NEWTFILTER.
inline constexpr int RTM_NEWTFILTER = 44, RTM_DELTFILTER = 45, RTM_GETTFILTER = 46;
inline constexpr int RTM_NEWCHAIN = 100, RTM_DELCHAIN = 101, RTM_GETCHAIN = 102;
inline constexpr unsigned int RTNLGRP_TC = 4;
inline constexpr int TCA_KIND = 1, TCA_OPTIONS = 2, TCA_RATE = 5, TCA_STAB = 8, TCA_DUMP_INVISIBLE = 10,
                     TCA_CHAIN = 11, TCA_INGRESS_BLOCK = 13, TCA_EGRESS_BLOCK = 14, TCA_DUMP_FLAGS = 15;
// Attribute arrays are indexed by attribute type, so each is declared with TCA_MAX + 1 slots.
inline constexpr int TCA_MAX = 15;
inline constexpr u32 TCA_DUMP_FLAGS_TERSE = 1;
inline constexpr u16 F_MULTI = 0x2, F_ECHO = 0x8, F_EXCL = 0x200, F_CREATE = 0x400;
// With this value in tcm_ifindex, tcm_parent holds a block index instead of a qdisc or class
// handle.
inline constexpr s32 TCM_IFINDEX_MAGIC_BLOCK = -1;
// Fixed buffer size for a single message; a filter whose dump does not fit makes the fill function
// fail.
inline constexpr size_t NOTIFY_SIZE = 3840;
// Largest chain index a request may name, 28 bits wide.
inline constexpr u32 TC_ACT_EXT_VAL_MAX = 0x0FFFFFFFu;

// The upper half stays in place and is not shifted down: for 0x00010003 major gives 0x00010000, a
// full qdisc handle, and minor gives 3, the class part.
u32 major(u32 h) { return h & 0xFFFF0000u; }
u32 minor(u32 h) { return h & 0xFFFFu; }

// The table is filled by a constexpr constructor so that entries can be set by attribute number.
// Slots not named here, TCA_OPTIONS among them, keep a zero type. The NLA_U32 entries are what
// lets later code read four bytes with nla_get_u32.
struct filter_policy_table {
  struct nla_policy p[TCA_MAX + 1];
  constexpr filter_policy_table() : p{} {
    p[TCA_KIND].type = NLA_STRING;
    p[TCA_RATE].type = NLA_BINARY;
    p[TCA_RATE].len = 2;
    p[TCA_STAB].type = NLA_NESTED;
    p[TCA_DUMP_INVISIBLE].type = NLA_FLAG;
    p[TCA_CHAIN].type = NLA_U32;
    p[TCA_INGRESS_BLOCK].type = NLA_U32;
    p[TCA_EGRESS_BLOCK].type = NLA_U32;
  }
};
constexpr filter_policy_table filter_policy;

// Used by the filter dump only. The valid mask limits the flags to the terse bit, so a request
// that sets another bit is refused by the parser.
struct dump_policy_table {
  struct nla_policy p[TCA_MAX + 1];
  constexpr dump_policy_table() : p{} {
    p[TCA_DUMP_FLAGS].type = NLA_BITFIELD32;
    p[TCA_DUMP_FLAGS].bitfield32_valid = TCA_DUMP_FLAGS_TERSE;
  }
};
constexpr dump_policy_table dump_policy;

int parse(const struct nlmsg_header *n, struct nlattr **tca, struct netlink_extended_ack *extack) {
  // The length is checked first because the callers cast the payload to struct tcmsg as soon as
  // this function returns success.
  if (n->len < nlmsg_msg_size(sizeof(struct tcmsg))) {
    nl_set_err_msg(extack, "Invalid header length");
    return -EINVAL;
  }
  return nlmsg_parse_deprecated(n, sizeof(struct tcmsg), tca, TCA_MAX, filter_policy.p, extack);
}

// What the common lookup steps found; `release` drops it all.
struct target {
  // Null when the request names a block by its index.
  struct Qdisc *q = nullptr;
  // True only when find_qdisc took a reference; builtin qdiscs are used without one.
  bool q_ref = false;
  // Class found by the qdisc, or 0 when the filters hang on the qdisc itself.
  unsigned long cl = 0;
  // Once set, it carries a hold that release drops.
  struct tcf_block *block = nullptr;
  // Starts as tcm_parent. If that is zero, find_qdisc replaces it with the handle of the device's
  // root qdisc.
  u32 parent = 0;

  // The block goes first, while the qdisc reference is still in place. The argument must tell
  // whether the mutex is held at this moment, so callers release before they unlock. Fields are
  // cleared, so a target that was filled only partly, or already released, is accepted.
  void release(bool rtnl_held) {
    if (block) tcf_block_release(block);
    block = nullptr;
    if (q_ref) {
      if (rtnl_held) qdisc_put(q);
      else qdisc_put_unlocked(q);
    }
    q = nullptr;
    q_ref = false;
  }
};

// Filter requests run without the routing-netlink mutex only where both the
// qdisc's class table (when there is a qdisc) and the kind allow it.
bool filter_needs_mutex(const struct target &tg, const char *kind) {
  // Reading class_ops needs no null check here, because callers come only after find_qdisc has
  // succeeded, and that refuses a qdisc without class operations.
  if (tg.q && !(tg.q->ops->class_ops->flags & QDISC_CLASS_OPS_DOIT_UNLOCKED)) return true;
  return !tcf_kind_is_unlocked(kind);
}

int find_qdisc(struct net_namespace *net, s32 ifindex, struct target *t, struct netlink_extended_ack *extack) {
  // A block index involves no device, so q stays null and the later steps take the block path.
  if (ifindex == TCM_IFINDEX_MAGIC_BLOCK) return 0;
  // Filter requests may come here without the routing-netlink mutex.
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
  if (!dev) {
    rcu_read_unlock();
    return -ENODEV;
  }
  struct Qdisc *q;
  // Without a parent the request means the device's root qdisc; otherwise the major part alone
  // selects the qdisc, so a class handle such as 0x00010003 finds qdisc 0x00010000.
  if (!t->parent) {
    q = rcu_dereference(dev->qdisc);
    if (q) t->parent = q->handle;
  } else {
    q = qdisc_find_by_handle_rcu(dev, major(t->parent));
  }
  if (!q) {
    rcu_read_unlock();
    nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
    return -EINVAL;
  }
  if (!(q->flags & TCQ_F_BUILTIN)) {
    // A qdisc found under RCU may already have lost its last reference. Taking one only if the
    // count is not zero treats such a qdisc as missing instead of reviving it.
    if (!refcount_inc_not_zero(&q->refcnt)) {
      rcu_read_unlock();
      nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
      return -EINVAL;
    }
    t->q_ref = true;
  }
  rcu_read_unlock();
  // Stored before the checks below, so that when they fail the caller's release still finds the
  // qdisc and drops the reference.
  t->q = q;
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops) {
    nl_set_err_msg(extack, "Qdisc not classful");
    return -EINVAL;
  }
  if (!cops->tcf_block) {
    nl_set_err_msg(extack, "Class doesn't support blocks");
    return -EOPNOTSUPP;
  }
  return 0;
}

// Runs after find_qdisc has filled t->q, and ends with a held block in t->block. On failure no
// hold has been taken.
int find_class_and_block(struct net_namespace *net, s32 ifindex, struct target *t,
                         struct netlink_extended_ack *extack) {
  if (ifindex == TCM_IFINDEX_MAGIC_BLOCK) {
    struct tcf_block *block = tcf_block_lookup(net, t->parent);
    if (!block) {
      nl_set_err_msg(extack, "Block of given index was not found");
      return -EINVAL;
    }
    tcf_block_hold(block);
    t->block = block;
    return 0;
  }
  const struct qdisc_class_ops *cops = t->q->ops->class_ops;
  // A zero minor part means the qdisc itself: 0x00010000 leaves cl at 0, while 0x00010003 must
  // resolve to an existing class.
  if (minor(t->parent)) {
    t->cl = cops->find(t->q, t->parent);
    if (!t->cl) {
      nl_set_err_msg(extack, "Specified class doesn't exist");
      return -ENOENT;
    }
  }
  struct tcf_block *block = (struct tcf_block *)cops->tcf_block(t->q, t->cl, extack);
  if (!block) return -EINVAL;
  // A nonzero index marks a shared block. Changing it through one qdisc would also change the
  // filters of the others that share it, so such requests must use the block index.
  if (block->index) {
    nl_set_err_msg(extack, "This filter block is shared. Please use the block index to manipulate the filters");
    return -EOPNOTSUPP;
  }
  tcf_block_hold(block);
  t->block = block;
  return 0;
}

int chain_index_of(struct nlattr **tca, u32 *index, struct netlink_extended_ack *extack) {
  *index = tca[TCA_CHAIN] ? nla_get_u32(tca[TCA_CHAIN]) : 0;
  // 0x0FFFFFFF is still accepted and 0x10000000 is refused. Without the attribute the index is 0,
  // the default chain.
  if (*index > TC_ACT_EXT_VAL_MAX) {
    nl_set_err_msg(extack, "Specified chain index exceeds upper limit");
    return -EINVAL;
  }
  return 0;
}

// The buffer must have 16 bytes. A kind of 15 characters fits with its terminator; one of 16 is
// refused rather than cut short. Without a kind the name is empty, which filter_new tests before
// it creates an instance.
int kind_name_check(struct nlattr **tca, char *name, struct netlink_extended_ack *extack) {
  name[0] = 0;
  if (tca[TCA_KIND] && nla_strlcpy(name, tca[TCA_KIND], 16) >= 16) {
    nl_set_err_msg(extack, "Specified TC filter name too long");
    return -EINVAL;
  }
  return 0;
}

// ---- messages -------------------------------------------------------------------------------------

int fill_filter(struct net_namespace *net, struct skbuff *skb, struct tcf_proto *tp, struct tcf_block *block,
                struct Qdisc *q, u32 parent, void *fh, u32 portid, u32 seq, u16 flags, int event, bool terse,
                bool rtnl_held) {
  // Start of this message. During a dump the buffer may already hold earlier messages, and a
  // failure must cut back to here and no further.
  u8 *mark = skb->tail;
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
  if (!nlh) return -1;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
  memset(tcm, 0, sizeof(*tcm));
  // Without a qdisc the message names the block by index, in the same form in which a request
  // would address it.
  if (q) {
    tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
    tcm->tcm_parent = parent;
  } else {
    tcm->tcm_ifindex = TCM_IFINDEX_MAGIC_BLOCK;
    tcm->tcm_parent = block->index;
  }
  // The two halves do not overlap: priority 0x00010000 with protocol 0x0008 gives 0x00010008,
  // which is how requests are taken apart too.
  tcm->tcm_info = tp->prio | tp->protocol;
  if (nla_put_string(skb, TCA_KIND, tp->ops->kind) || nla_put_u32(skb, TCA_CHAIN, tp->chain->index)) goto fail;
  // A null element gives an instance-level message that ends after kind and chain.
  if (fh) {
    if (terse) {
      // A terse request fails if the kind has no terse dump, whereas a kind without a full dump
      // just adds no element data.
      if (!tp->ops->terse_dump || tp->ops->terse_dump(net, tp, fh, skb, tcm, rtnl_held) < 0) goto fail;
    } else if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm, rtnl_held) < 0) {
      goto fail;
    }
  }
  // The length can be set only now, when all attributes have been added.
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  // This is the length of the whole buffer, earlier messages included. It is positive on success,
  // so callers treat zero or less as failure.
  return (int)skb->len;
fail:
  nlmsg_trim(skb, mark);
  return -1;
}

// Builds one filter message and either sends it to the requester alone or announces it to the
// RTNLGRP_TC group. The buffer is freed here only when filling fails; otherwise it is handed to
// the send call. Without a request buffer the port is 0.
int filter_notify(struct net_namespace *net, struct skbuff *oskb, const struct nlmsg_header *n, struct tcf_proto *tp,
                  struct tcf_block *block, struct Qdisc *q, u32 parent, void *fh, int event, bool unicast,
                  bool rtnl_held) {
  u32 portid = oskb ? netlink_cb_of(oskb)->port : 0;
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (fill_filter(net, skb, tp, block, q, parent, fh, portid, n->seq, n->flags, event, false, rtnl_held) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (unicast) return rtnl_unicast(skb, net, portid);
  return rtnl_notify_and_echo(skb, net, portid, RTNLGRP_TC, n->flags & F_ECHO);
}

// An instance-level delete message for every instance of the chain.
void notify_chain_instances(struct net_namespace *net, struct skbuff *oskb, const struct nlmsg_header *n,
                            struct tcf_chain *chain, struct Qdisc *q, u32 parent) {
  // Each step passes the previous instance back to the iterator, which holds a reference to the
  // current one. This loop runs to its end, so no extra put is needed. The fixed last argument
  // means the mutex must be held.
  for (struct tcf_proto *tp = tcf_get_next_proto(chain, nullptr); tp; tp = tcf_get_next_proto(chain, tp))
    filter_notify(net, oskb, n, tp, chain->block, q, parent, nullptr, RTM_DELTFILTER, false, true);
}

// Describes one chain, plus its template if it has one. It returns the buffer length, or -EMSGSIZE
// after removing the partial message, so a dump can stop and try the same chain again in the next
// buffer.
int fill_chain(struct skbuff *skb, struct tcf_chain *chain, u32 portid, u32 seq, u16 flags, int event) {
  struct tcf_block *block = chain->block;
  u8 *mark = skb->tail;
  struct nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
  if (!nlh) return -EMSGSIZE;
  struct tcmsg *tcm = (struct tcmsg *)nlmsg_data(nlh);
  memset(tcm, 0, sizeof(*tcm));
  // The address comes from the block itself and not from the request: a block with a qdisc reports
  // device and handle, another one its index.
  if (block->q) {
    tcm->tcm_ifindex = qdisc_dev(block->q)->ifindex;
    tcm->tcm_parent = block->q->handle;
  } else {
    tcm->tcm_ifindex = TCM_IFINDEX_MAGIC_BLOCK;
    tcm->tcm_parent = block->index;
  }
  if (nla_put_u32(skb, TCA_CHAIN, chain->index)) goto fail;
  // The template attributes appear only if the chain was created with a kind. The callback needs
  // no null check, since chain_tmplt_add refuses kinds without it.
  if (chain->tmplt_ops) {
    if (nla_put_string(skb, TCA_KIND, chain->tmplt_ops->kind)) goto fail;
    if (chain->tmplt_ops->tmplt_dump(skb, block->net, chain->tmplt_priv) < 0) goto fail;
  }
  nlh->len = (u32)(skb->tail - (u8 *)nlh);
  return (int)skb->len;
fail:
  nlmsg_trim(skb, mark);
  return -EMSGSIZE;
}

// ---- new, delete and get filter -------------------------------------------------------------------

int filter_new(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  // Creates or changes one filter in this order: qdisc, class and block, chain, protocol instance,
  // element. Missing chains and instances are made on the way, and the exit path drops whatever
  // references were gathered.
  struct net_namespace *net = sock_net(skb->sk);
  if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  int err;
  // Declared before the label so that it survives a replay. The variables below the label are set
  // up again on each pass.
  bool replayed = false;
replay:
  struct nlattr *tca[TCA_MAX + 1];
  err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *t = (struct tcmsg *)nlmsg_data(n);
  // The low half is the protocol and the high half the priority, which stays unshifted: 0x00010008
  // gives protocol 0x0008 and priority 0x00010000.
  u16 protocol = (u16)(t->tcm_info & 0xFFFF);
  u32 prio = t->tcm_info & 0xFFFF0000u;
  bool prio_allocate = false;
  if (!prio) {
    if (!(n->flags & F_CREATE)) {
      nl_set_err_msg(extack, "Invalid filter command with priority of zero");
      return -ENOENT;
    }
    prio_allocate = true;
    // A nonzero placeholder for the lookup. Before an instance is created, tcf_auto_prio replaces
    // it with a real priority.
    prio = 0x80000000u;
  }
  struct target tg;
  tg.parent = t->tcm_parent;
  char name[16];
  struct tcf_chain *chain = nullptr;
  struct tcf_proto *tp = nullptr;
  // Set only if this request inserted the instance, so that a failure never removes one that
  // others put there.
  bool tp_created = false;
  void *fh = nullptr;
  u32 chain_index;
  bool rtnl_held = false;
  err = find_qdisc(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = kind_name_check(tca, name, extack);
  if (err) goto out;
  // The decision needs the qdisc and the kind name, so the mutex is taken only after both are
  // known.
  if (replayed || filter_needs_mutex(tg, name)) {
    rtnl_lock();
    rtnl_held = true;
  }
  err = find_class_and_block(net, t->tcm_ifindex, &tg, extack);
  if (err) goto out;
  // Remembered in the block because filter_dump later reports it as the parent of the filters.
  tg.block->classid = tg.parent;
  err = chain_index_of(tca, &chain_index, extack);
  if (err) goto out;
  // Unlike delete and get, this request asks for the chain to be created if it is missing.
  chain = tcf_chain_get(tg.block, chain_index, true, false);
  if (!chain) {
    nl_set_err_msg(extack, "Cannot create specified filter chain");
    err = -ENOMEM;
    goto out;
  }
  tp = tcf_chain_find_proto(chain, protocol, prio, prio_allocate);
  if (IS_ERR(tp)) {
    nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
    err = (int)PTR_ERR(tp);
    tp = nullptr;
    goto out;
  }
  if (!tp) {
    // No instance may be added while the chain is being flushed; -EAGAIN drops everything and
    // starts over.
    if (chain->flushing) {
      err = -EAGAIN;
      goto out;
    }
    // An existing instance supplies both values, so they are required only when a new one has to
    // be made.
    if (!name[0] || !protocol) {
      nl_set_err_msg(extack, "Filter kind and protocol must be specified");
      err = -EINVAL;
      goto out;
    }
    if (!(n->flags & F_CREATE)) {
      nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
      err = -ENOENT;
      goto out;
    }
    if (prio_allocate) {
      err = tcf_auto_prio(chain, &prio);
      if (err) goto out;
    }
    tp = tcf_proto_create(name, protocol, prio, chain, rtnl_held, extack);
    if (IS_ERR(tp)) {
      err = (int)PTR_ERR(tp);
      tp = nullptr;
      goto out;
    }
    err = tcf_chain_insert_proto(chain, tp);
    if (err == -EEXIST) {
      // Another request put an instance at this priority meanwhile: the
      // new one goes and this request works on that one.
      tcf_proto_discard(tp, rtnl_held);
      tp = tcf_chain_find_proto(chain, protocol, prio, false);
      // The competing instance may have vanished again before this lookup. A null result becomes
      // -EAGAIN, so the request is replayed.
      if (IS_ERR_OR_NULL(tp)) {
        err = tp ? (int)PTR_ERR(tp) : -EAGAIN;
        tp = nullptr;
        goto out;
      }
      err = 0;
    } else if (err) {
      tcf_proto_discard(tp, rtnl_held);
      tp = nullptr;
      goto out;
    } else {
      tp_created = true;
    }
  }
  // One priority holds one kind, so a request naming another kind must not reach this instance's
  // change callback.
  if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
    nl_set_err_msg(extack, "Specified filter kind does not match existing one");
    err = -EINVAL;
    goto out;
  }
  // A null element means that the handle is not in use yet, and change is then asked to create it.
  fh = tp->ops->get ? tp->ops->get(tp, t->tcm_handle) : nullptr;
  if (!fh) {
    if (!(n->flags & F_CREATE)) {
      nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
      err = -ENOENT;
      goto out;
    }
  } else if (n->flags & F_EXCL) {
    // The element found by get is handed back here, because the exit path puts only the instance
    // and the chain.
    if (tp->ops->put) tp->ops->put(tp, fh);
    nl_set_err_msg(extack, "Filter already exists");
    err = -EEXIST;
    goto out;
  }
  // A chain with a template accepts filters of the template's kind only.
  if (chain->tmplt_ops && chain->tmplt_ops != tp->ops) {
    nl_set_err_msg(extack, "Chain template is set to a different filter kind");
    err = -EINVAL;
    goto out;
  }
  // The callback may replace fh with the element it created, and the notification below uses that
  // value. The flag argument is 0 when F_CREATE is set and 1 otherwise.
  err = tp->ops->change(net, skb, tp, tg.cl, t->tcm_handle, tca, &fh, (n->flags & F_CREATE) ? 0 : 1, rtnl_held,
                        extack);
  if (!err) {
    // The result is ignored on purpose: the filter is already in place, and a failed announcement
    // does not undo it.
    filter_notify(net, skb, n, tp, tg.block, tg.q, tg.parent, fh, RTM_NEWTFILTER, false, rtnl_held);
    if (tp->ops->put) tp->ops->put(tp, fh);
    // With a filter attached, packets must go through the qdisc to be classified, so the shortcut
    // around an empty queue is switched off.
    if (tg.q) tg.q->flags &= ~TCQ_F_CAN_BYPASS;
  }
out:
  // Removes the instance that this request inserted if the change then failed. It needs the chain
  // and instance references, so it comes before the puts.
  if (err && tp_created) tcf_chain_delete_empty(chain, tp, rtnl_held, nullptr);
  if (tp) tcf_proto_put(tp, rtnl_held, nullptr);
  if (chain) tcf_chain_put(chain, false, false);
  // The block and qdisc are released after the chain and instance that live in them, and the mutex
  // is dropped last because the puts were told whether it is held.
  tg.release(rtnl_held);
  if (rtnl_held) rtnl_unlock();
  if (err == -EAGAIN) {
    // The replay runs under the mutex.
    replayed = true;
    goto replay;
  }
  return err;
}

// Looks up the existing filter protocol at (protocol, prio) in a chain for a
// delete or get request, and checks that a kind given with the request names
// it. On success *tpp holds a reference the caller puts; on failure it is null.
int find_filter_proto(struct tcf_chain *chain, u16 protocol, u32 prio, struct nlattr **tca, struct tcf_proto **tpp,
                      struct netlink_extended_ack *extack) {
  // The final false keeps the lookup from choosing a priority; only an exact match will do for
  // delete and get.
  struct tcf_proto *tp = tcf_chain_find_proto(chain, protocol, prio, false);
  *tpp = nullptr;
  // Null means that nothing is there and becomes -ENOENT; an error pointer keeps its own code.
  if (IS_ERR_OR_NULL(tp)) {
    nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
    return tp ? (int)PTR_ERR(tp) : -ENOENT;
  }
  *tpp = tp;
  // *tpp is already set here, so after a mismatch the callers put the instance on their common
  // exit path.
  if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
    nl_set_err_msg(extack, "Specified filter kind does not match existing one");
    return -EINVAL;
  }
  return 0;
}

// Deletes at one of three levels: priority zero flushes the whole chain, a priority without a
// handle removes one instance, and a priority with a handle removes a single element.
int filter_del(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct nlattr *tca[TCA_MAX + 1];
  int err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *t = (struct tcmsg *)nlmsg_data(n);
  u16 protocol = (u16)(t->tcm_info & 0xFFFF);
  u32 prio = t->tcm_info & 0xFFFF0000u;
  // A flush takes everything in the chain, so a request that also narrows the selection is refused
  // rather than ignoring the narrower fields.
  if (!prio && (protocol || t->tcm_handle || tca[TCA_KIND])) {
    nl_set_err_msg(extack, "Cannot flush filters with protocol, handle or kind set");
    return -ENOENT;
  }
  struct target tg;
  tg.parent = t->tcm_parent;
  char name[16];
  struct tcf_chain *chain = nullptr;
  struct tcf_proto *tp = nullptr;
  u32 chain_index;
  bool rtnl_held = false;
  err = find_qdisc(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = kind_name_check(tca, name, extack);
  if (err) goto out;
  // A flush always runs under the mutex.
  if (!prio || filter_needs_mutex(tg, name)) {
    rtnl_lock();
    rtnl_held = true;
  }
  err = find_class_and_block(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = chain_index_of(tca, &chain_index, extack);
  if (err) goto out;
  chain = tcf_chain_get(tg.block, chain_index, false, false);
  if (!chain) {
    // Flushing a chain that does not exist succeeds, since nothing is left to remove; deleting a
    // particular filter from it is an error.
    if (prio) {
      nl_set_err_msg(extack, "Cannot find specified filter chain");
      err = -ENOENT;
    }
    goto out;
  }
  if (!prio) {
    // The messages are sent first, because after the flush there are no instances left to
    // describe.
    notify_chain_instances(net, skb, n, chain, tg.q, tg.parent);
    tcf_chain_flush_filters(chain);
    goto out;
  }
  err = find_filter_proto(chain, protocol, prio, tca, &tp, extack);
  if (err) goto out;
  if (!t->tcm_handle) {
    // The instance leaves the chain before it is announced. The reference held in tp keeps it
    // readable for the message.
    tcf_chain_tp_delete(chain, tp, rtnl_held, extack);
    filter_notify(net, skb, n, tp, tg.block, tg.q, tg.parent, nullptr, RTM_DELTFILTER, false, rtnl_held);
    goto out;
  }
  {
    void *fh = tp->ops->get ? tp->ops->get(tp, t->tcm_handle) : nullptr;
    if (!fh) {
      nl_set_err_msg(extack, "Specified filter handle not found");
      err = -ENOENT;
      goto out;
    }
    u32 portid = netlink_cb_of(skb)->port;
    struct skbuff *msg = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
    if (!msg) {
      err = -ENOBUFS;
      goto out;
    }
    // The message is built while the element still exists, and sent only if the deletion succeeds.
    // If it cannot be built, nothing is deleted.
    if (fill_filter(net, msg, tp, tg.block, tg.q, tg.parent, fh, portid, n->seq, n->flags, RTM_DELTFILTER, false,
                    rtnl_held) <= 0) {
      nl_set_err_msg(extack, "Failed to build del event notification");
      kfree_skb(msg);
      err = -EINVAL;
      goto out;
    }
    // The kind sets this when the deleted element was the instance's last one; the empty instance
    // is then removed from the chain below.
    bool last = false;
    err = tp->ops->delete_element ? tp->ops->delete_element(tp, fh, &last, rtnl_held, extack) : -EOPNOTSUPP;
    if (err) {
      kfree_skb(msg);
      goto out;
    }
    // A send failure is returned to the caller, but the filter is already gone by then.
    err = rtnl_notify_and_echo(msg, net, portid, RTNLGRP_TC, n->flags & F_ECHO);
    if (err < 0) nl_set_err_msg(extack, "Failed to send filter delete notification");
    else err = 0;
    if (last) tcf_chain_delete_empty(chain, tp, rtnl_held, extack);
  }
out:
  if (tp) tcf_proto_put(tp, rtnl_held, nullptr);
  if (chain) tcf_chain_put(chain, false, false);
  tg.release(rtnl_held);
  if (rtnl_held) rtnl_unlock();
  return err;
}

// Looks up one element and sends it to the requester only. The chain is not created when missing,
// so a get leaves the configuration as it was.
int filter_get(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nlattr *tca[TCA_MAX + 1];
  int err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *t = (struct tcmsg *)nlmsg_data(n);
  u16 protocol = (u16)(t->tcm_info & 0xFFFF);
  u32 prio = t->tcm_info & 0xFFFF0000u;
  // Instances are found by protocol and priority, so there is nothing to look up without a
  // priority.
  if (!prio) {
    nl_set_err_msg(extack, "Invalid filter command with priority of zero");
    return -ENOENT;
  }
  struct target tg;
  tg.parent = t->tcm_parent;
  char name[16];
  struct tcf_chain *chain = nullptr;
  struct tcf_proto *tp = nullptr;
  void *fh = nullptr;
  u32 chain_index;
  bool rtnl_held = false;
  err = find_qdisc(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = kind_name_check(tca, name, extack);
  if (err) goto out;
  if (filter_needs_mutex(tg, name)) {
    rtnl_lock();
    rtnl_held = true;
  }
  err = find_class_and_block(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = chain_index_of(tca, &chain_index, extack);
  if (err) goto out;
  chain = tcf_chain_get(tg.block, chain_index, false, false);
  if (!chain) {
    nl_set_err_msg(extack, "Cannot find specified filter chain");
    err = -EINVAL;
    goto out;
  }
  err = find_filter_proto(chain, protocol, prio, tca, &tp, extack);
  if (err) goto out;
  fh = tp->ops->get ? tp->ops->get(tp, t->tcm_handle) : nullptr;
  if (!fh) {
    nl_set_err_msg(extack, "Specified filter handle not found");
    err = -ENOENT;
    goto out;
  }
  err = filter_notify(net, skb, n, tp, tg.block, tg.q, tg.parent, fh, RTM_NEWTFILTER, true, rtnl_held);
  if (err < 0) nl_set_err_msg(extack, "Failed to send filter notify message");
  else err = 0;
  // The element is put only after the message has been built from it.
  if (tp->ops->put) tp->ops->put(tp, fh);
out:
  if (tp) tcf_proto_put(tp, rtnl_held, nullptr);
  if (chain) tcf_chain_put(chain, false, false);
  tg.release(rtnl_held);
  if (rtnl_held) rtnl_unlock();
  return err;
}

// ---- filter dump ----------------------------------------------------------------------------------

struct dump_walker {
  // Must stay the first member: the walk passes a pointer to it, and dump_one casts that back to
  // the whole structure.
  struct tcf_walker w;
  struct net_namespace *net;
  struct skbuff *skb;
  struct netlink_dump_cb *cb;
  struct tcf_block *block;
  // Null for a shared block, which makes each message carry the block index instead of a device.
  struct Qdisc *q;
  u32 parent;
  bool terse;
};

// Called by the kind's walk for each element. The -1 of a full buffer is returned to the walk as
// the callback's result.
int dump_one(struct tcf_proto *tp, void *fh, struct tcf_walker *w) {
  struct dump_walker *d = (struct dump_walker *)w;
  return fill_filter(d->net, d->skb, tp, d->block, d->q, d->parent, fh, netlink_cb_of(d->cb->skb)->port,
                     d->cb->nlh->seq, F_MULTI, RTM_NEWTFILTER, d->terse, true);
}

// False when the message filled up.
bool dump_chain(struct net_namespace *net, struct tcf_chain *chain, struct Qdisc *q, u32 parent, struct skbuff *skb,
                struct netlink_dump_cb *cb, long index_start, long *p_index, bool terse) {
  // Three cb->args slots carry the position between calls: args[0] the instance index, args[1]
  // zero until the instance-level message is out and then one more than the elements counted, and
  // args[2] the kind's own cookie.
  const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(cb->nlh);
  u32 prio = tcm->tcm_info & 0xFFFF0000u;
  u16 protocol = (u16)(tcm->tcm_info & 0xFFFF);
  for (struct tcf_proto *tp = tcf_get_next_proto(chain, nullptr); tp;
       tp = tcf_get_next_proto(chain, tp), (*p_index)++) {
    // Instances skipped here or by the filters below still advance the index in the loop header,
    // so a position means the same instance on the next call as long as the list is unchanged.
    if (*p_index < index_start) continue;
    if (prio && tp->prio != prio) continue;
    if (protocol && tp->protocol != protocol) continue;
    // The saved element position belongs to the resumed instance alone. When resuming at index 2,
    // instance 2 continues where it stopped and instance 3 starts from zero.
    if (*p_index > index_start) {
      cb->args[1] = 0;
      cb->args[2] = 0;
    }
    if (!cb->args[1]) {
      if (fill_filter(net, skb, tp, chain->block, q, parent, nullptr, netlink_cb_of(cb->skb)->port, cb->nlh->seq,
                      F_MULTI, RTM_NEWTFILTER, false, true) <= 0) {
        // Leaving the loop early means the iterator will not drop its reference to the current
        // instance, so it is dropped here.
        tcf_proto_put(tp, true, nullptr);
        return false;
      }
      cb->args[1] = 1;
    }
    if (!tp->ops->walk) continue;
    struct dump_walker d = {};
    d.w.fn = dump_one;
    // Undoes the offset of one: if the last walk ended with a count of 5, args[1] is 6 and this
    // walk skips 5 elements.
    d.w.skip = (int)cb->args[1] - 1;
    d.w.cookie = (unsigned long)cb->args[2];
    d.net = net;
    d.skb = skb;
    d.cb = cb;
    d.block = chain->block;
    d.q = q;
    d.parent = parent;
    d.terse = terse;
    tp->ops->walk(tp, &d.w, true);
    // The position is saved before the stop test, because a stopped walk is the one that will be
    // resumed.
    cb->args[2] = (long)d.w.cookie;
    cb->args[1] = d.w.count + 1;
    if (d.w.stop) {
      tcf_proto_put(tp, true, nullptr);
      return false;
    }
  }
  return true;
}

// The block a dump request names: a shared block by its index, or the block
// of a device's qdisc or class (*qp then the qdisc). Null when there is none;
// the caller takes its own hold.
struct tcf_block *dump_block_of(struct net_namespace *net, const struct tcmsg *tcm, struct Qdisc **qp) {
  *qp = nullptr;
  // For a shared block the parent field is its index, and *qp stays null.
  if (tcm->tcm_ifindex == TCM_IFINDEX_MAGIC_BLOCK) return tcf_block_lookup(net, tcm->tcm_parent);
  struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
  if (!dev) return nullptr;
  struct Qdisc *q = tcm->tcm_parent ? qdisc_find_by_handle(dev, major(tcm->tcm_parent)) : dev->qdisc;
  if (!q) return nullptr;
  const struct qdisc_class_ops *cops = q->ops->class_ops;
  if (!cops || !cops->tcf_block) return nullptr;
  unsigned long cl = 0;
  // As in find_class_and_block, a zero minor part selects the qdisc's own block, and an unknown
  // class gives no block at all.
  if (minor(tcm->tcm_parent)) {
    cl = cops->find(q, tcm->tcm_parent);
    if (!cl) return nullptr;
  }
  struct tcf_block *block = (struct tcf_block *)cops->tcf_block(q, cl, nullptr);
  if (block) *qp = q;
  return block;
}

// Netlink calls this repeatedly with a new buffer until it returns 0. Each call starts at the
// first chain again and skips forward to the saved instance index, which runs across all chains of
// the block.
int filter_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct nlmsg_header *req = cb->nlh;
  if (req->len < nlmsg_msg_size(sizeof(struct tcmsg))) return (int)skb->len;
  struct nlattr *tca[TCA_MAX + 1];
  int err = nlmsg_parse_deprecated(req, sizeof(struct tcmsg), tca, TCA_MAX, dump_policy.p, cb->extack);
  if (err) return err;
  // The dump rules check only the flags; a chain index shorter than its
  // 32 bits is refused rather than read past.
  if (tca[TCA_CHAIN] && nla_len(tca[TCA_CHAIN]) < (int)sizeof(u32)) return -EINVAL;
  // The first 32 bits of the bitfield attribute are its value, which is the word tested here.
  bool terse = tca[TCA_DUMP_FLAGS] && (*(const u32 *)nla_data(tca[TCA_DUMP_FLAGS]) & TCA_DUMP_FLAGS_TERSE);
  const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(req);
  struct Qdisc *q = nullptr;
  u32 parent = 0;
  struct tcf_block *block = dump_block_of(net, tcm, &q);
  // A target without a block gives an empty dump and not an error.
  if (!block) return (int)skb->len;
  if (q) {
    parent = block->classid;
    // A shared block may belong to several qdiscs, so its filters are reported by block index.
    if (block->index) q = nullptr;
  }
  tcf_block_hold(block);
  // After a complete pass over three instances args[0] is 3. The next call then skips all of them,
  // writes nothing and returns 0, which ends the dump.
  long index_start = cb->args[0];
  long index = 0;
  u32 want_chain = tca[TCA_CHAIN] ? nla_get_u32(tca[TCA_CHAIN]) : 0;
  for (struct tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain;
       chain = tcf_get_next_chain(block, chain)) {
    if (tca[TCA_CHAIN] && chain->index != want_chain) continue;
    if (!dump_chain(net, chain, q, parent, skb, cb, index_start, &index, terse)) {
      // The loop is left early, so the iterator's reference to this chain must be dropped here.
      tcf_chain_put(chain, false, false);
      err = -EMSGSIZE;
      break;
    }
  }
  tcf_block_release(block);
  cb->args[0] = index;
  // An error is reported only when not even one message fitted. Otherwise the partial buffer is
  // delivered and the next call continues.
  if (skb->len == 0 && err) return err;
  return (int)skb->len;
}

// ---- chains ---------------------------------------------------------------------------------------

int chain_tmplt_add(struct tcf_chain *chain, struct net_namespace *net, struct nlattr **tca,
                    struct netlink_extended_ack *extack) {
  // A chain without a kind is valid and accepts filters of any kind.
  if (!tca[TCA_KIND]) return 0;
  char name[16];
  if (nla_strlcpy(name, tca[TCA_KIND], sizeof(name)) >= sizeof(name)) {
    nl_set_err_msg(extack, "Specified TC chain template name too long");
    return -EINVAL;
  }
  const struct tcf_proto_ops *ops = tcf_kind_find(name, true, extack);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  // All three callbacks are demanded together, since a template that could be created but not
  // dumped or destroyed would fail later.
  if (!ops->tmplt_create || !ops->tmplt_destroy || !ops->tmplt_dump) {
    nl_set_err_msg(extack, "Chain templates are not supported with specified classifier");
    module_put(ops->owner);
    return -EOPNOTSUPP;
  }
  void *priv = ops->tmplt_create(net, chain, tca, extack);
  if (IS_ERR(priv)) {
    module_put(ops->owner);
    return (int)PTR_ERR(priv);
  }
  // The chain is touched only after everything has succeeded. The module reference from
  // tcf_kind_find is kept, because the chain goes on using ops.
  chain->tmplt_ops = ops;
  chain->tmplt_priv = priv;
  return 0;
}

// Serves all three chain requests. The handlers are registered without the unlocked flag, so the
// routing-netlink mutex is held throughout, which is why release gets true.
int chain_request(struct skbuff *skb, struct nlmsg_header *n, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  if (n->type != RTM_GETCHAIN && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  int err;
replay:
  struct nlattr *tca[TCA_MAX + 1];
  err = parse(n, tca, extack);
  if (err < 0) return err;
  struct tcmsg *t = (struct tcmsg *)nlmsg_data(n);
  struct target tg;
  tg.parent = t->tcm_parent;
  struct tcf_chain *chain = nullptr;
  u32 chain_index;
  err = find_qdisc(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = find_class_and_block(net, t->tcm_ifindex, &tg, extack);
  if (!err) err = chain_index_of(tca, &chain_index, extack);
  if (err) goto out;
  {
    struct tcf_block *block = tg.block;
    // Lookup, creation and reference counting happen under one lock, so the chain cannot disappear
    // or be created twice in between.
    mutex_lock(&block->lock);
    chain = tcf_chain_lookup_locked(block, chain_index);
    if (n->type == RTM_NEWCHAIN) {
      if (chain) {
        // A chain that only actions refer to was not made by a request, so it counts as absent:
        // new may claim it, while delete and get do not find it.
        if (!tcf_chain_held_by_acts_only(chain)) {
          mutex_unlock(&block->lock);
          // No reference was taken yet, so the pointer is cleared to keep the exit path from
          // putting one.
          chain = nullptr;
          nl_set_err_msg(extack, "Filter chain already exists");
          err = -EEXIST;
          goto out;
        }
        // Stands in for the reference a newly created chain starts with, so both branches continue
        // with the same count.
        chain->refcnt++;
      } else {
        if (!(n->flags & F_CREATE)) {
          mutex_unlock(&block->lock);
          nl_set_err_msg(extack, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
          err = -ENOENT;
          goto out;
        }
        chain = tcf_chain_create_locked(block, chain_index);
        if (!chain) {
          mutex_unlock(&block->lock);
          nl_set_err_msg(extack, "Failed to create filter chain");
          err = -ENOMEM;
          goto out;
        }
      }
      // This second reference belongs to the request and is dropped at out; the other one remains
      // for as long as the chain exists explicitly.
      chain->refcnt++;
      chain->explicitly_created = true;
    } else {
      if (!chain || tcf_chain_held_by_acts_only(chain)) {
        mutex_unlock(&block->lock);
        chain = nullptr;
        nl_set_err_msg(extack, "Cannot find specified filter chain");
        err = -EINVAL;
        goto out;
      }
      chain->refcnt++;
    }
    mutex_unlock(&block->lock);
  }
  switch (n->type) {
  case RTM_NEWCHAIN:
    err = chain_tmplt_add(chain, net, tca, extack);
    if (err) {
      // A failed template undoes the creation by dropping the explicit reference; the request's
      // own follows at out.
      tcf_chain_put(chain, false, true);
      break;
    }
    // No requester is passed, so the message is announced with port 0 and sequence 0.
    tcf_chain_notify(chain, nullptr, 0, F_CREATE | F_EXCL, RTM_NEWCHAIN, false);
    break;
  case RTM_DELCHAIN:
    // Filters are announced, then flushed, and only then is the explicit reference given up. The
    // request's own reference keeps the chain valid through all three steps.
    notify_chain_instances(net, skb, n, chain, tg.q, tg.parent);
    tcf_chain_flush_filters(chain);
    tcf_chain_put(chain, false, true);
    break;
  case RTM_GETCHAIN:
    err = tcf_chain_notify(chain, skb, n->seq, n->flags, n->type, true);
    if (err < 0) nl_set_err_msg(extack, "Failed to send chain notify message");
    else err = 0;
    break;
  default:
    nl_set_err_msg(extack, "Unsupported message type");
    err = -EOPNOTSUPP;
    break;
  }
out:
  if (chain) tcf_chain_put(chain, false, false);
  tg.release(true);
  if (err == -EAGAIN) goto replay;
  return err;
}

// Works like filter_dump, but args[0] counts chains, and only those that match the requested
// index.
int chain_dump(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  const struct nlmsg_header *req = cb->nlh;
  if (req->len < nlmsg_msg_size(sizeof(struct tcmsg))) return (int)skb->len;
  struct nlattr *tca[TCA_MAX + 1];
  int err = nlmsg_parse_deprecated(req, sizeof(struct tcmsg), tca, TCA_MAX, filter_policy.p, cb->extack);
  if (err) return err;
  const struct tcmsg *tcm = (const struct tcmsg *)nlmsg_data(req);
  struct Qdisc *q = nullptr;
  struct tcf_block *block = dump_block_of(net, tcm, &q);
  if (!block) return (int)skb->len;
  tcf_block_hold(block);
  long index_start = cb->args[0], index = 0;
  u32 want = tca[TCA_CHAIN] ? nla_get_u32(tca[TCA_CHAIN]) : 0;
  err = 0;
  for (struct tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain;
       chain = tcf_get_next_chain(block, chain)) {
    if (tca[TCA_CHAIN] && chain->index != want) continue;
    if (index < index_start) {
      index++;
      continue;
    }
    // On failure the index is not advanced, so the next call begins with the chain that did not
    // fit.
    err = fill_chain(skb, chain, netlink_cb_of(cb->skb)->port, req->seq, F_MULTI, RTM_NEWCHAIN);
    if (err <= 0) {
      tcf_chain_put(chain, false, false);
      break;
    }
    // Success returned a positive length, which must not be left in err for the test at the end.
    err = 0;
    index++;
  }
  tcf_block_release(block);
  cb->args[0] = index;
  if (skb->len == 0 && err < 0) return err;
  return (int)skb->len;
}

int cls_netlink_init() {
  // The filter requests take the mutex themselves where they need it.
  rtnl_register_handler(0, RTM_NEWTFILTER, filter_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register_handler(0, RTM_DELTFILTER, filter_del, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  rtnl_register_handler(0, RTM_GETTFILTER, filter_get, filter_dump, RTNL_FLAG_DOIT_UNLOCKED);
  // Flag 0 leaves the locking to the dispatcher, and chain_request relies on that.
  rtnl_register_handler(0, RTM_NEWCHAIN, chain_request, nullptr, 0);
  rtnl_register_handler(0, RTM_DELCHAIN, chain_request, nullptr, 0);
  rtnl_register_handler(0, RTM_GETCHAIN, chain_request, chain_dump, 0);
  return 0;
}
subsys_initcall(cls_netlink_init);

}  // namespace

// Outside the unnamed namespace, so other parts of the net code can announce chain changes as
// well. A null request buffer means port 0. The message buffer is freed here only if fill_chain
// fails; otherwise the send call takes it.
int tcf_chain_notify(struct tcf_chain *chain, struct skbuff *oskb, u32 seq, u16 flags, int event, bool unicast) {
  struct net_namespace *net = chain->block->net;
  u32 portid = oskb ? netlink_cb_of(oskb)->port : 0;
  struct skbuff *skb = nlmsg_new(NOTIFY_SIZE, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (fill_chain(skb, chain, portid, seq, flags, event) <= 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (unicast) return rtnl_unicast(skb, net, portid);
  return rtnl_notify_and_echo(skb, net, portid, RTNLGRP_TC, flags & F_ECHO);
}
