// Routing netlink, unit 0: the lock that serialises all network
// configuration, the per-family tables of message handlers with the
// dispatcher and its permission rules, the dump of all families, the
// registries of link kinds and per-family link extensions, the
// per-namespace kernel socket, and the small send operations the
// configuration subsystems use.
#include "net/rtnetlink.h"
#include "net/neighbour.h"
#include "net/rtnl_bridge.h"
#include "netlink_internal.h"
#include "sock_neighbours.h"
#include "dev_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/dst.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/printk.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/wait.h"

// ---- the lock -----------------------------------------------------------------------------------------------

namespace {

// Guards the handler tables, the two registration lists and the deferred buffer list below.
// rtnl_net_init also passes it to netlink as the dump callback mutex, so dump handlers run under
// it as well.
DEFINE_MUTEX(rtnl_mutex);
// Buffers handed over for freeing once the lock is released.
struct skbuff *defer_kfree_skb_list;

} // namespace

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }
// Nonzero means the lock was taken. This is the reverse of rtnl_lock_killable, where zero means
// success and an error leaves the lock untaken.
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
// True when some task holds the lock, which need not be the caller.
bool rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

// Splices a chain already linked from head to tail onto the front of the list in constant time:
// adding A-B to a list holding X gives A, B, X. The list has no lock of its own, so the caller
// must hold rtnl_mutex. A null head or tail adds nothing.
void rtnl_kfree_skbs(struct skbuff *head, struct skbuff *tail) {
  if (head && tail) {
    tail->next = defer_kfree_skb_list;
    defer_kfree_skb_list = head;
  }
}

// The list is detached while the lock is still held, which makes the chain private to this caller;
// the next holder starts with an empty list and the freeing delays nobody waiting for the lock.
void rtnl_unlock_and_free_deferred(void) {
  struct skbuff *head = defer_kfree_skb_list;
  defer_kfree_skb_list = nullptr;
  mutex_unlock(&rtnl_mutex);
  while (head) {
    // The link has to be read before the buffer is freed. The loop offers to reschedule because
    // the chain may be long.
    struct skbuff *next = head->next;
    kfree_skb(head);
    _cond_resched();
    head = next;
  }
}

// The release itself happens inside device_todo_run. Code that must drop the lock without that
// work calls rtnl_unlock_and_free_deferred, as rtnl_lock_when_no_unregistering does.
void rtnl_unlock(void) { device_todo_run(); }

// Drops a reference and takes the lock just for what may be the last one: a count of 3 becomes 2
// and returns false without locking. At 1 the lock is taken first and the count dropped again,
// since another task may have raised it meanwhile. On true the count is zero and the caller holds
// the lock and must release it.
bool refcount_dec_and_rtnl_lock(refcount_t *r) {
  if (refcount_dec_not_one(r)) return false;
  rtnl_lock();
  if (!refcount_dec_and_test(r)) {
    rtnl_unlock();
    return false;
  }
  return true;
}

void rtnl_assert_failed(const char *file, int line) { WARN(1, "RTNL: assertion failed at %s (%d)\n", file, line); }

// ---- the handler registry ------------------------------------------------------------------------------------

namespace {

// Per family: null, or RTM_NR_MSGTYPES handler pointers by type - 16.
struct rtnl_msg_handler **rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Used when handlers are registered and removed, where a bad type is a programming error. Type 30,
// for example, gives index 14.
int rtm_msgindex(int msgtype) {
  int msgindex = msgtype - RTM_BASE;
  // Handlers for types beyond the table are a bug of their owner.
  BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
  return msgindex;
}

// Under RCU or the lock.
struct rtnl_msg_handler *rtnl_get_handler(int family, int msgindex) {
  // The family can come straight from a byte of a request, so a value beyond the table yields null
  // instead of stopping the kernel. The message index is not checked here and must already be in
  // range.
  if (family < 0 || family > RTNL_FAMILY_MAX) return nullptr;
  struct rtnl_msg_handler **tab = rcu_dereference(rtnl_msg_handlers[family]);
  return tab ? rcu_dereference(tab[msgindex]) : nullptr;
}

// Merges the given functions into a copy of the current record and publishes the copy, so one call
// may supply doit and a later one dumpit for the same type. A null function leaves the existing
// one, and flags accumulate: a flag once set stays until the record is unregistered. Returns
// -ENOBUFS when memory runs out.
int rtnl_handler_install(struct module *owner, int family, int msgtype, rtnl_doit_func doit,
                         rtnl_dumpit_func dumpit, unsigned int flags) {
  BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
  int msgindex = rtm_msgindex(msgtype);
  int ret = -ENOBUFS;
  rtnl_lock();
  struct rtnl_msg_handler **tab = rtnl_msg_handlers[family];
  if (!tab) {
    tab = (struct rtnl_msg_handler **)kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL);
    if (!tab) goto unlock;
    // The new table is zeroed, so readers can see it at once and find no handlers. It stays in
    // place even if the record allocation below fails.
    rcu_assign_pointer(rtnl_msg_handlers[family], tab);
  }
  {
    struct rtnl_msg_handler *old = tab[msgindex];
    // Published records are never changed: a new one replaces the old.
    auto *link = (struct rtnl_msg_handler *)(old ? kmemdup(old, sizeof(*old), GFP_KERNEL)
                                                 : kzalloc(sizeof(struct rtnl_msg_handler), GFP_KERNEL));
    if (!link) goto unlock;
    // These checks warn about a conflicting owner or function but do not refuse it; the new value
    // still wins.
    WARN_ON(link->owner && link->owner != owner);
    link->owner = owner;
    WARN_ON(doit && link->doit && link->doit != doit);
    if (doit) link->doit = doit;
    WARN_ON(dumpit && link->dumpit && link->dumpit != dumpit);
    if (dumpit) link->dumpit = dumpit;
    link->flags |= flags;
    // Publishing comes after all fields are set, so a reader sees either the whole old record or
    // the whole new one. The old record is freed after a grace period, as readers may still be
    // using it.
    rcu_assign_pointer(tab[msgindex], link);
    ret = 0;
    if (old) kfree_rcu(old, rcu);
  }
unlock:
  rtnl_unlock();
  return ret;
}

} // namespace

int rtnl_register_module(struct module *owner, int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags) {
  return rtnl_handler_install(owner, family, msgtype, doit, dumpit, flags);
}

void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags) {
  if (rtnl_handler_install(nullptr, family, msgtype, doit, dumpit, flags))
    pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", family, msgtype);
}

// Returns -ENOENT when the family has no table at all; an empty slot in an existing table counts
// as success. The table itself stays allocated.
int rtnl_unregister(int family, int msgtype) {
  BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
  int msgindex = rtm_msgindex(msgtype);
  rtnl_lock();
  struct rtnl_msg_handler **tab = rtnl_msg_handlers[family];
  if (!tab) {
    rtnl_unlock();
    return -ENOENT;
  }
  struct rtnl_msg_handler *link = tab[msgindex];
  rcu_assign_pointer(tab[msgindex], nullptr);
  rtnl_unlock();
  if (link) kfree_rcu(link, rcu);
  return 0;
}

// The table is unhooked first so that new lookups miss it, then its records are released. Readers
// that fetched the table earlier may still be walking it, so the function waits for them before
// freeing it, which means it can sleep.
void rtnl_unregister_all(int family) {
  BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
  rtnl_lock();
  struct rtnl_msg_handler **tab = rtnl_msg_handlers[family];
  if (!tab) {
    rtnl_unlock();
    return;
  }
  RCU_INIT_POINTER(rtnl_msg_handlers[family], nullptr);
  for (int i = 0; i < RTM_NR_MSGTYPES; i++) {
    struct rtnl_msg_handler *link = tab[i];
    if (!link) continue;
    rcu_assign_pointer(tab[i], nullptr);
    kfree_rcu(link, rcu);
  }
  rtnl_unlock();
  synchronize_rcu();
  kfree(tab);
}

// ---- dispatch ----------------------------------------------------------------------------------------------

namespace {


// Finds the handler for one request, falling back to the PF_UNSPEC table when the family has none
// of the needed sort, and runs it as a dump, without the lock, or under the lock. The owner module
// is pinned before the RCU section ends, because its code could otherwise be unloaded before the
// call.
int rtnl_dispatch(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  int type = nlh->type;
  if (type > RTM_MAX) return -EOPNOTSUPP;
  int msgindex = type - RTM_BASE;
  // Every message carries at least its family byte.
  if (nlmsg_len(nlh) < (int)sizeof(struct rtnl_family_header)) return 0;
  int family = ((struct rtnl_family_header *)nlmsg_data(nlh))->family;
  // Types come in groups of four per object, so the low two bits give the operation: types 28, 29
  // and 30 give 0, 1 and 2 for new, delete and get. Everything but a get needs CAP_NET_ADMIN.
  int kind = msgindex & 3;
  if (kind != RTM_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;

  rcu_read_lock();
  if (kind == RTM_KIND_GET && (nlh->flags & NLM_F_DUMP)) {
    struct rtnl_msg_handler *link = rtnl_get_handler(family, msgindex);
    if (!link || !link->dumpit) {
      family = PF_UNSPEC;
      link = rtnl_get_handler(PF_UNSPEC, msgindex);
      if (!link || !link->dumpit) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
      }
    }
    // The record may be freed once the RCU section ends, so whatever is needed later is copied out
    // here.
    struct module *owner = link->owner;
    rtnl_dumpit_func dumpit = link->dumpit;
    u32 min_dump_alloc = type == RTM_GETLINK ? rtnl_link_dump_min_size(skb, nlh) : 0;
    int err = try_module_get(owner) ? 0 : -EPROTONOSUPPORT;
    rcu_read_unlock();
    if (err) return err;
    struct netlink_dump_request control = {};
    control.dump = dumpit;
    control.min_dump_alloc = min_dump_alloc;
    control.module = owner;
    err = netlink_dump_start(net->rtnl, skb, nlh, &control);
    // A dump still running keeps a reference of its own.
    module_put(owner);
    return err;
  }

  struct rtnl_msg_handler *link = rtnl_get_handler(family, msgindex);
  if (!link || !link->doit) {
    family = PF_UNSPEC;
    link = rtnl_get_handler(PF_UNSPEC, msgindex);
    if (!link || !link->doit) {
      rcu_read_unlock();
      return -EOPNOTSUPP;
    }
  }
  struct module *owner = link->owner;
  if (!try_module_get(owner)) {
    rcu_read_unlock();
    return -EPROTONOSUPPORT;
  }
  int err = -EOPNOTSUPP;
  if (link->flags & RTNL_FLAG_DOIT_UNLOCKED) {
    rtnl_doit_func doit = link->doit;
    rcu_read_unlock();
    err = doit(skb, nlh, extack);
    module_put(owner);
    return err;
  }
  rcu_read_unlock();
  // Taking the mutex can sleep, so the RCU section has to end first. The record seen earlier may
  // be gone by now, hence the second lookup, which uses the family already settled on, possibly
  // PF_UNSPEC. If the handler has vanished, err is still -EOPNOTSUPP.
  rtnl_lock();
  // The handler may have changed meanwhile.
  link = rtnl_get_handler(family, msgindex);
  if (link && link->doit) err = link->doit(skb, nlh, extack);
  rtnl_unlock();
  module_put(owner);
  return err;
}

void rtnl_input(struct skbuff *skb) { netlink_rcv_skb(skb, rtnl_dispatch); }

// The family-0 dump of types 22, 26 and 82: every family's dump in turn,
// resuming at the family reached.
int rtnl_dump_all_families(struct skbuff *skb, struct netlink_dump_cb *cb) {
  // Zero means a first call, and since family 0 is this very dump, the walk starts at 1.
  int s_idx = cb->family ? cb->family : 1;
  int msgindex = cb->nlh->type - RTM_BASE;
  int ret = 0;
  int idx;
  for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
    if (idx < s_idx || idx == AF_PACKET) continue;
    if (msgindex < 0 || msgindex >= RTM_NR_MSGTYPES) continue;
    struct rtnl_msg_handler **tab = rcu_dereference(rtnl_msg_handlers[idx]);
    if (!tab) continue;
    struct rtnl_msg_handler *link = tab[msgindex];
    if (!link || !link->dumpit) continue;
    // The saved cursor belongs to the family where the last message stopped. If that was family 2,
    // it resumes with its cursor intact, and each later family starts from a cleared one.
    if (idx > s_idx) {
      memset(cb->args, 0, sizeof(cb->args));
      cb->prev_seq = 0;
      cb->seq = 0;
    }
    ret = link->dumpit(skb, cb);
    if (ret) break;
  }
  // After the last family idx is RTNL_FAMILY_MAX + 1, so the next call finds nothing to visit and
  // returns 0, which ends the dump. A nonempty buffer returns its length, even after an error, so
  // that it is delivered first.
  cb->family = (u16)idx;
  return skb->len ? (int)skb->len : ret;
}

// The multicast-routing groups are for administrators.
int rtnl_bind_group(struct net_namespace *net, int group) {
  switch (group) {
  case RTNLGRP_IPV4_MROUTE_R:
  case RTNLGRP_IPV6_MROUTE_R:
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
    break;
  }
  return 0;
}

} // namespace

// ---- link kinds and extensions -------------------------------------------------------------------------

namespace {

LIST_HEAD(link_kinds);
LIST_HEAD(af_kinds);

// Deletes every device of the namespace that the kind made.
void rtnl_kill_links(struct net_namespace *net, struct rtnl_link_kind *ops) {
  LIST_HEAD(list_kill);
  struct net_device *dev, *n;
  list_for_each_entry_safe(dev, n, &net->device_list, namespace_link) {
    // Devices are gathered first and unregistered in one batch below. The safe form of the walk
    // allows dellink to unlink the current device.
    if (dev->link_kind == ops) ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
}

bool some_namespace_unregistering(void) {
  bool busy = false;
  struct net_namespace *net;
  // Keeps the namespace list steady during the walk. The answer can be out of date as soon as it
  // is returned, so callers have to test again under the lock.
  down_read(&net_rwsem);
  for_each_net(net) busy |= READ_ONCE(net->unregistering_count) != 0;
  up_read(&net_rwsem);
  return busy;
}

// Returns with the lock once no namespace has devices in their second
// unregistration phase (their link kind may be on its way out).
void rtnl_lock_when_no_unregistering(void) {
  // The test counts only when made with the lock held. If it fails, the lock is dropped before
  // sleeping, and because wait_event checks its condition without the lock, the loop tests once
  // more after retaking it.
  for (;;) {
    rtnl_lock();
    if (!some_namespace_unregistering()) return;
    rtnl_unlock_and_free_deferred();
    wait_event(netdev_unregistering_wq, !some_namespace_unregistering());
  }
}

} // namespace

const struct rtnl_link_kind *rtnl_link_kind_find(const char *kind) {
  const struct rtnl_link_kind *ops;
  list_for_each_entry(ops, &link_kinds, list) {
    if (!strcmp(ops->kind, kind)) return ops;
  }
  return nullptr;
}

// The caller holds the lock across both the duplicate check and the insertion, so two kinds cannot
// register the same name. The list links the caller's own structure, which must stay alive until
// it is unregistered.
int __rtnl_link_register(struct rtnl_link_kind *ops) {
  ASSERT_RTNL();
  if (rtnl_link_kind_find(ops->kind)) return -EEXIST;
  // Kinds whose devices the core creates can always be deleted.
  if (ops->setup && !ops->dellink) ops->dellink = unregister_netdevice_queue;
  list_add_tail(&ops->list, &link_kinds);
  return 0;
}

int rtnl_link_register(struct rtnl_link_kind *ops) {
  // __rtnl_link_register does not check these limits, so code that calls it directly must keep to
  // them.
  if (WARN_ON(ops->maxtype > RTNL_KIND_MAXTYPE || ops->port_maxtype > RTNL_KIND_PORT_MAXTYPE)) return -EINVAL;
  rtnl_lock();
  int err = __rtnl_link_register(ops);
  rtnl_unlock();
  return err;
}

// The devices go before the kind leaves the list, since deleting them calls its dellink. The
// caller needs the lock and a namespace list that does not change.
void __rtnl_link_unregister(struct rtnl_link_kind *ops) {
  ASSERT_RTNL();
  struct net_namespace *net;
  for_each_net(net) rtnl_kill_links(net, ops);
  list_del(&ops->list);
}

void rtnl_link_unregister(struct rtnl_link_kind *ops) {
  // Namespaces neither come nor go meanwhile.
  down_write(&pernet_ops_rwsem);
  // pernet_ops_rwsem is taken outside the rtnl lock, and the two are released in reverse order.
  rtnl_lock_when_no_unregistering();
  __rtnl_link_unregister(ops);
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
}

const struct rtnl_af_kind *rtnl_af_lookup(int family) {
  const struct rtnl_af_kind *ops;
  list_for_each_entry(ops, &af_kinds, list) {
    if (ops->family == family) return ops;
  }
  return nullptr;
}

// Steps through the registered extensions: null asks for the first, and null is returned after the
// last or for an empty list.
const struct rtnl_af_kind *rtnl_af_next(const struct rtnl_af_kind *prev) {
  const struct list_head *at = prev ? &prev->list : &af_kinds;
  if (at->next == &af_kinds) return nullptr;
  return list_entry(at->next, const struct rtnl_af_kind, list);
}

void rtnl_af_register(struct rtnl_af_kind *ops) {
  rtnl_lock();
  // Makes the fields of the new entry visible before the links that lead to it, for readers that
  // walk the list without the lock.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  list_add_tail(&ops->list, &af_kinds);
  rtnl_unlock();
}

void rtnl_af_unregister(struct rtnl_af_kind *ops) {
  rtnl_lock();
  list_del(&ops->list);
  rtnl_unlock();
  synchronize_rcu();
}

// ---- sending ---------------------------------------------------------------------------------------------

int rtnl_unicast(struct skbuff *skb, struct net_namespace *net, u32 port) {
  // netlink_unicast returns the byte count on success; callers here want zero or a negative error.
  int err = netlink_unicast(net->rtnl, skb, port, MSG_DONTWAIT);
  return err > 0 ? 0 : err;
}

void rtnl_notify(struct skbuff *skb, struct net_namespace *net, u32 port, u32 group, const struct nlmsg_header *nlh,
                 gfp_t flags) {
  // A requester that set NLM_F_ECHO gets its own copy of the notification. A null nlh means no
  // request caused the change, so no report is made.
  int report = nlh ? (nlh->flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(net->rtnl, skb, port, group, report, flags);
}

// Both sends consume a reference to the buffer, so an echo needs the extra one taken here. With
// echo the raw result of netlink_unicast is returned, which is positive on success, unlike in
// rtnl_unicast; without it the result is 0.
int rtnl_notify_and_echo(struct skbuff *skb, struct net_namespace *net, u32 port, unsigned int group, int echo) {
  struct sock *rtnl = net->rtnl;
  int err = 0;
  netlink_cb_of(skb)->dst_group = group;
  if (echo) skb_get(skb);
  netlink_broadcast(rtnl, skb, port, group, GFP_KERNEL);
  if (echo) err = netlink_unicast(rtnl, skb, port, MSG_DONTWAIT);
  return err;
}

void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

// Writes the nonzero metrics as one nested attribute, where metrics[i] becomes attribute i + 1. If
// none qualifies, the empty nest is removed and 0 is returned. Otherwise the result is that of
// nla_nest_end, so callers should test for a negative value and not for nonzero.
int rtnetlink_put_metrics(struct skbuff *skb, const u32 *metrics) {
  struct nlattr *mx = nla_nest_start_noflag(skb, RTA_METRICS);
  if (!mx) return -EMSGSIZE;
  int valid = 0;
  for (int i = 0; i < RTAX_MAX; i++) {
    if (!metrics[i]) continue;
    int err;
    if (i == RTAX_CC_ALGO - 1) {
      char name[TCP_CA_NAME_MAX];
      // A key with no known algorithm name is left out instead of failing the whole message.
      if (!tcp_ca_get_name_by_key(metrics[i], name)) continue;
      err = nla_put_string(skb, i + 1, name);
    } else if (i == RTAX_FEATURES - 1) {
      // Only the features user space may set.
      u32 features = metrics[i] & RTAX_FEATURE_MASK;
      if (!features) continue;
      err = nla_put_u32(skb, i + 1, features);
    } else {
      err = nla_put_u32(skb, i + 1, metrics[i]);
    }
    if (err) {
      nla_nest_cancel(skb, mx);
      return -EMSGSIZE;
    }
    valid++;
  }
  if (!valid) {
    nla_nest_cancel(skb, mx);
    return 0;
  }
  return nla_nest_end(skb, mx);
}

int rtnl_put_cacheinfo(struct skbuff *skb, const struct route_dst *dst, u32 id, long expires, u32 error) {
  struct {
    u32 clntref, lastuse;
    s32 expires;
    u32 error, used, id, ts, tsage;
  } ci = {};
  static_assert(sizeof(ci) == 32, "wire format");
  if (dst) {
    ci.clntref = (u32)atomic_read(&dst->refcnt);
    // A last use in the future counts as now.
    ci.lastuse = time_after(dst->last_used, jiffies) ? 0 : (u32)(jiffies - dst->last_used);
    ci.used = dst->use_count;
  }
  if (expires) {
    // Negating as unsigned keeps the most negative long from overflowing. An expiry of -5 gives
    // magnitude 5 and is stored as -5, while 0x100000000 is cut to 0x7fffffff so that it fits the
    // 32-bit field.
    unsigned long magnitude = expires < 0 ? 0ul - (unsigned long)expires : (unsigned long)expires;
    if (magnitude > 0x7fffffffu) magnitude = 0x7fffffffu;
    ci.expires = expires < 0 ? -(s32)magnitude : (s32)magnitude;
  }
  ci.error = error;
  ci.id = id;
  return nla_put(skb, 12, sizeof(ci), &ci);  // the cache-information attribute
}

// On success the caller owns a reference and must drop it with put_net. Failures come back as
// error pointers, not null.
struct net_namespace *rtnl_get_net_ns_capable(struct sock *sk, int netnsid) {
  struct net_namespace *net = net_ns_lookup_by_id(sock_net(sk), netnsid);
  if (!net) return (struct net_namespace *)ERR_PTR(-EINVAL);
  // The socket's opener must administer the namespace it names.
  if (!sk_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
    put_net(net);
    return (struct net_namespace *)ERR_PTR(-EACCES);
  }
  return net;
}

namespace {
// Link attributes naming a namespace.
constexpr int IFLA_NET_NS_PID = 19;
constexpr int IFLA_NET_NS_FD = 28;
constexpr int IFLA_TARGET_NETNSID = 46;
} // namespace

// A process id takes precedence over a file descriptor, and with neither the source namespace is
// used with a fresh reference. The result can be an error pointer.
struct net_namespace *rtnl_link_get_net(struct net_namespace *src_net, struct nlattr *tb[]) {
  if (tb[IFLA_NET_NS_PID]) return get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
  if (tb[IFLA_NET_NS_FD]) return get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
  return get_net(src_net);
}

// Resolves the namespace a link request aims at and checks the sender's capability there,
// including when it falls back to the source namespace. The reference is kept on success and
// dropped when the check fails.
struct net_namespace *rtnl_link_target_net(const struct skbuff *skb, struct net_namespace *src_net,
                                           struct nlattr *tb[], int cap) {
  struct net_namespace *net;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    net = rtnl_link_get_net(src_net, tb);
  } else if (tb[IFLA_TARGET_NETNSID]) {
    net = net_ns_lookup_by_id(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
    if (!net) return (struct net_namespace *)ERR_PTR(-EINVAL);
  } else {
    net = get_net(src_net);
  }
  if (IS_ERR(net)) return net;
  if (!netlink_ns_capable(skb, net->user_ns, cap)) {
    put_net(net);
    return (struct net_namespace *)ERR_PTR(-EPERM);
  }
  return net;
}

// ---- start-up ------------------------------------------------------------------------------------------------

namespace {

// Each namespace gets its own socket, while all of them share rtnl_mutex for their dumps. The
// receive flag lets unprivileged processes join groups, which leaves rtnl_bind_group to refuse the
// restricted ones.
int rtnl_net_init(struct net_namespace *net) {
  struct netlink_kernel_config cfg = {};
  cfg.groups = RTNLGRP_MAX;
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  cfg.input = rtnl_input;
  cfg.cb_mutex = &rtnl_mutex;
  cfg.bind = rtnl_bind_group;
  struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
  if (!sk) return -ENOMEM;
  net->rtnl = sk;
  return 0;
}

void rtnl_net_exit(struct net_namespace *net) {
  netlink_kernel_release(net->rtnl);
  net->rtnl = nullptr;
}

struct pernet_ops_record rtnl_net_ops = {
    .list = {},
    .init = rtnl_net_init,
    .exit_early = nullptr,
    .exit = rtnl_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

// The per-namespace sockets come first, and failing to set them up stops the boot. The three dumps
// at the end are registered for PF_UNSPEC, so they also serve as the fallback for families without
// a dump of their own.
void rtnetlink_init(void) {
  if (register_pernet_subsys(&rtnl_net_ops)) panic("rtnetlink_init: cannot initialize rtnetlink\n");
  rtnl_link_init();
  neigh_netlink_init();
  rtnl_bridge_init();
  rtnl_stats_init();
  rtnl_register_builtin(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all_families, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all_families, 0);
  rtnl_register_builtin(PF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all_families, 0);
}
