// The per-namespace FIB notifier chain and its providers, with the replay a
// new subscriber gets and the sequence sum that validates it.
#include "net/fib_notifier.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/slab.h"

namespace {

// The state of one namespace: the list holds one provider per family, and the chain holds the
// subscribers those providers report to.
struct fib_notifier_net {
  struct list_head fib_notifier_ops;
  struct atomic_notifier_head fib_chain;
};
// Filled in by register_pernet_subsys through the .id field, so fn_net works only after that.
unsigned int fib_notifier_net_id;

struct fib_notifier_net *fn_net(struct net_namespace *net) {
  return (struct fib_notifier_net *)net_generic(net, fib_notifier_net_id);
}

constexpr int FIB_DUMP_MAX_RETRIES = 5;

// Takes the RTNL itself, so the caller must not hold it. Providers at 7 and 3 give 10, and one
// change in either gives 11.
unsigned int fib_seq_sum(struct net_namespace *net) {
  unsigned int sum = 0;
  rtnl_lock();
  struct fib_notifier_ops *ops;
  list_for_each_entry(ops, &fn_net(net)->fib_notifier_ops, list) {
    // A provider whose module is being unloaded is skipped; otherwise the module stays pinned
    // during the call.
    if (!try_module_get(ops->owner)) continue;
    sum += ops->fib_seq_read(net);
    module_put(ops->owner);
  }
  rtnl_unlock();
  return sum;
}

// Replays the state of each provider to nb alone, not through the chain. The first error ends the
// replay.
int fib_net_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack) {
  struct fib_notifier_ops *ops;
  list_for_each_entry(ops, &fn_net(net)->fib_notifier_ops, list) {
    if (!try_module_get(ops->owner)) continue;
    int err = ops->fib_dump(net, nb, extack);
    module_put(ops->owner);
    if (err) return err;
  }
  return 0;
}

int fib_notifier_net_init(struct net_namespace *net) {
  INIT_LIST_HEAD(&fn_net(net)->fib_notifier_ops);
  atomic_notifier_head_init(&fn_net(net)->fib_chain);
  return 0;
}

// Providers must have unregistered before their namespace goes away.
void fib_notifier_net_exit(struct net_namespace *net) { WARN_ON_ONCE(!list_empty(&fn_net(net)->fib_notifier_ops)); }

struct pernet_ops_record fib_notifier_net_ops = {
    .list = {},
    .init = fib_notifier_net_init,
    .exit_early = nullptr,
    .exit = fib_notifier_net_exit,
    .exit_many = nullptr,
    .id = &fib_notifier_net_id,
    .size = sizeof(struct fib_notifier_net),
};

void fib_notifier_ops_free_rcu(struct rcu_entry *head) { kfree(container_of(head, struct fib_notifier_ops, rcu)); }

int __init fib_notifier_init(void) { return register_pernet_subsys(&fib_notifier_net_ops); }

} // namespace

// Keeps a copy, so the template may be temporary and unregistering needs the returned pointer. A
// second provider for a family is refused. Failures are error pointers, not null.
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net_namespace *net) {
  struct list_head *head = &fn_net(net)->fib_notifier_ops;
  struct fib_notifier_ops *o;
  list_for_each_entry(o, head, list) {
    if (o->family == tmpl->family) return (struct fib_notifier_ops *)ERR_PTR(-EEXIST);
  }
  auto *ops = (struct fib_notifier_ops *)kmalloc(sizeof(struct fib_notifier_ops), GFP_KERNEL);
  if (!ops) return (struct fib_notifier_ops *)ERR_PTR(-ENOMEM);
  *ops = *tmpl;
  smp_wmb();  // the copy is complete before readers can find it
  list_add_tail(&ops->list, head);
  return ops;
}

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops) {
  list_del(&ops->list);
  call_rcu(&ops->rcu, fib_notifier_ops_free_rcu);
}

int call_fib_notifier(struct notifier_block *nb, unsigned long event, struct fib_notifier_info *info) {
  return notifier_to_errno(nb->notifier_call(nb, event, info));
}

int call_fib_notifiers(struct net_namespace *net, unsigned long event, struct fib_notifier_info *info) {
  return notifier_to_errno(atomic_notifier_call_chain(&fn_net(net)->fib_chain, event, info));
}

// Must be called without the RTNL, which fib_seq_sum takes. An error from the replay is returned
// at once, without calling cb and with nb not subscribed.
int register_fib_notifier(struct net_namespace *net, struct notifier_block *nb,
                          void (*cb)(struct notifier_block *nb), struct netlink_extended_ack *extack) {
  for (int tries = 0; tries < FIB_DUMP_MAX_RETRIES; tries++) {
    unsigned int seq = fib_seq_sum(net);
    int err = fib_net_dump(net, nb, extack);
    if (err) return err;
    // Subscribing comes before the second sum: a change after the replay then either reaches nb
    // through the chain or shows up in the sum. With 10 before and 11 now, the attempt is undone
    // and repeated.
    atomic_notifier_chain_register(&fn_net(net)->fib_chain, nb);
    if (seq == fib_seq_sum(net)) return 0;
    // The state changed under the replay: the subscriber drops what it got and the replay starts over.
    atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
    if (cb) cb(nb);
  }
  // Five replays in a row were overtaken by changes; nb is not on the chain.
  return -EBUSY;
}

int unregister_fib_notifier(struct net_namespace *net, struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
}

subsys_initcall(fib_notifier_init);
