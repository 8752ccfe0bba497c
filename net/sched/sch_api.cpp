// The list of qdisc kinds: registration, lookup by name (loading "sch_NAME"
// on demand), the default kind, and /proc/net/psched.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/qdisc.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "sch_internal.h"

namespace {

// Kinds in registration order, linked through `next`; changed only while
// registering, read under the lock.
struct qdisc_kind_ops *kind_list;
DEFINE_SPINLOCK(kind_lock);

int noop_enqueue_slot(struct skbuff *skb, struct Qdisc *q, struct skbuff **to_free) {
  return noop_qdisc_ops.enqueue(skb, q, to_free);
}

struct qdisc_kind_ops *lookup_locked(const char *name) {
  for (struct qdisc_kind_ops *k = kind_list; k; k = k->next)
    if (!strcmp(k->id, name)) return k;
  return nullptr;
}

// The kind of that name with a module reference taken, or null.
const struct qdisc_kind_ops *kind_get(const char *name) {
  const struct qdisc_kind_ops *found = nullptr;
  spin_lock(&kind_lock);
  struct qdisc_kind_ops *k = lookup_locked(name);
  if (k && try_module_get(k->owner)) found = k;
  spin_unlock(&kind_lock);
  return found;
}

}  // namespace

namespace {

// 0, or -EINVAL for a kind whose slots do not fit together; missing queue
// operations become the no-op ones.
int kind_complete(struct qdisc_kind_ops *ops) {
  if (!ops->enqueue) ops->enqueue = noop_enqueue_slot;
  if (!ops->peek && !ops->dequeue) ops->peek = noop_qdisc_ops.peek;
  if (ops->dequeue && !ops->peek) return -EINVAL;
  // A kind that only peeks never hands a packet on.
  if (!ops->dequeue) ops->dequeue = noop_qdisc_ops.dequeue;
  if (const struct qdisc_class_ops *c = ops->class_ops) {
    if (!c->find || !c->walk || !c->leaf) return -EINVAL;
    if (c->tcf_block && (!c->bind_tcf || !c->unbind_tcf)) return -EINVAL;
  }
  return 0;
}

}  // namespace

int register_qdisc(struct qdisc_kind_ops *ops) {
  spin_lock(&kind_lock);
  // A taken name is refused before the kind's table is looked at.
  int err = lookup_locked(ops->id) ? -EEXIST : kind_complete(ops);
  if (err) {
    spin_unlock(&kind_lock);
    return err;
  }
  struct qdisc_kind_ops **tail = &kind_list;
  while (*tail) tail = &(*tail)->next;
  ops->next = nullptr;
  *tail = ops;
  spin_unlock(&kind_lock);
  return 0;
}

int unregister_qdisc(struct qdisc_kind_ops *ops) {
  int err = -ENOENT;
  spin_lock(&kind_lock);
  for (struct qdisc_kind_ops **p = &kind_list; *p; p = &(*p)->next) {
    if (*p == ops) {
      *p = ops->next;
      ops->next = nullptr;
      err = 0;
      break;
    }
  }
  spin_unlock(&kind_lock);
  return err;
}

const struct qdisc_kind_ops *qdisc_kind_find(const struct nlattr *kind) {
  if (!kind) return nullptr;
  char name[16];
  int len = nla_len(kind);
  if (len <= 0) return nullptr;
  // A name attribute may carry its terminating zero or not.
  const char *s = (const char *)nla_data(kind);
  if (s[len - 1] == 0) len--;
  if (len >= (int)sizeof(name) || memchr(s, 0, len)) return nullptr;
  memcpy(name, s, len);
  name[len] = 0;
  return kind_get(name);
}

const struct qdisc_kind_ops *qdisc_kind_find_name(const char *name) {
  return kind_get(name);
}

void qdisc_default_name_get(char *buf, size_t len) {
  if (!len) return;
  spin_lock(&kind_lock);
  strscpy(buf, default_qdisc_ops->id, len);
  spin_unlock(&kind_lock);
}

int qdisc_default_set(const char *name) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  const struct qdisc_kind_ops *ops = kind_get(name);
  if (!ops && strlen(name) < 16) {
    request_module("sch_%s", name);
    ops = kind_get(name);
  }
  if (!ops) return -ENOENT;
  spin_lock(&kind_lock);
  const struct qdisc_kind_ops *old = default_qdisc_ops;
  default_qdisc_ops = ops;
  spin_unlock(&kind_lock);
  // The default keeps the reference taken by the lookup; the old one's goes.
  if (old) module_put(old->owner);
  return 0;
}

// ---- removal from a tree ------------------------------------------------------------------------

// Walks from the qdisc up through its parents, taking the packets and bytes
// off each ancestor's queue counts and telling the ancestor's class.  The
// walk ends at a root, at the ingress point, at a qdisc made without a
// parent link, or at a parent no longer found.
void qdisc_tree_reduce_backlog(struct Qdisc *q, int n, int len) {
  if (!n && !len) return;
  struct net_device *dev = qdisc_dev(q);
  const struct Qdisc *start = q;
  u32 drops = n < 0 ? 0 : (u32)n;
  while (q->parent && dev) {
    u32 parent = q->parent;
    if ((parent & 0xFFFF0000u) == 0xFFFF0000u || (q->flags & TCQ_F_NOPARENT)) return;
    // The parent's class hears of it when this qdisc has just become empty.
    bool notify = !q->q.qlen;
    if (notify && !n && !(start->flags & TCQ_F_OFFLOADED)) {
      WARN_ON_ONCE(1);
      notify = false;
    }
    // A default root keeps handle 0; its children name it with major 0.
    struct Qdisc *p = qdisc_find_by_handle(dev, parent & 0xFFFF0000u);
    if (!p && !(parent & 0xFFFF0000u) && dev->qdisc && !(dev->qdisc->flags & TCQ_F_BUILTIN) && !dev->qdisc->handle)
      p = dev->qdisc;
    if (!p) {
      WARN_ON_ONCE(1);
      return;
    }
    const struct qdisc_class_ops *cops = p->ops->class_ops;
    if (notify && cops && cops->qlen_notify && cops->find) {
      unsigned long cl = cops->find(p, parent);
      cops->qlen_notify(p, cl);
    }
    p->q.qlen -= n;
    p->qstats.backlog -= len;
    p->qstats.drops += drops;
    q = p;
  }
}

// ---- /proc/net/psched ------------------------------------------------------------------------------

namespace {

int psched_show(struct seq_file *m, void *v) {
  seq_printf(m, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u, (u32)(1000000000 / hrtimer_resolution));
  return 0;
}

int psched_net_init(struct net_namespace *net) {
  if (!proc_create_net_single("psched", 0444, net->proc_net, psched_show, nullptr)) return -ENOMEM;
  return 0;
}

void psched_net_exit(struct net_namespace *net) { remove_proc_entry("psched", net->proc_net); }

struct pernet_ops_record psched_net_ops = {.init = psched_net_init, .exit = psched_net_exit};

int pktsched_init() {
  // Without /proc/net/psched in every namespace the qdisc layer stays
  // closed: no kind and no message type.
  if (register_pernet_subsys(&psched_net_ops)) {
    pr_err("pktsched_init: cannot initialize per netns operations\n");
    return 0;
  }
  register_qdisc(&pfifo_fast_ops);
  register_qdisc(&pfifo_qdisc_ops);
  register_qdisc(&bfifo_qdisc_ops);
  register_qdisc(&pfifo_head_drop_qdisc_ops);
  register_qdisc(&mq_qdisc_ops);
  register_qdisc(&noqueue_qdisc_ops);
  tc_netlink_register();
  return 0;
}
subsys_initcall(pktsched_init);

int device_kinds_init() {
  register_qdisc(&blackhole_qdisc_ops);
  register_qdisc(&fq_codel_qdisc_ops);
  return 0;
}
device_initcall(device_kinds_init);

// New devices get "fq_codel" once start-up is done.
int default_kind_init() {
  if (qdisc_default_set("fq_codel")) pr_err("qdisc: cannot make fq_codel the default\n");
  return 0;
}
late_initcall(default_kind_init);

}  // namespace
