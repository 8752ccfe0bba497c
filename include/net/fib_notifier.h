// The FIB notifier chain: components that mirror the routing state subscribe
// per namespace to route, nexthop and rule events.  A new subscriber is first
// replayed every family's current state; a sum of the families' change
// sequences taken around the replay tells whether it saw a stable state.
#pragma once

#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

struct net_namespace;
struct netlink_extended_ack;
struct module;

// What every event carries; event records extend it.
struct fib_notifier_info {
  int family;
  struct netlink_extended_ack *extack;  // may be null
};

// Entry, rule and nexthop events (multicast-interface events are numbered by their senders).
inline constexpr unsigned long FIB_EVENT_ENTRY_REPLACE = 0, FIB_EVENT_ENTRY_ADD = 2, FIB_EVENT_ENTRY_DEL = 3,
                               FIB_EVENT_RULE_ADD = 4, FIB_EVENT_RULE_DEL = 5, FIB_EVENT_NH_ADD = 6,
                               FIB_EVENT_NH_DEL = 7;

// One family's provider of replay and change sequence in one namespace.
struct fib_notifier_ops {
  int family;
  struct list_head list;
  unsigned int (*fib_seq_read)(struct net_namespace *net);
  int (*fib_dump)(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack);
  struct module *owner;
  struct rcu_entry rcu;
};

// A copy of the template on the namespace's list, or an error pointer (-ENOMEM, -EEXIST for a second
// provider of the family).
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl, struct net_namespace *net);
void fib_notifier_ops_unregister(struct fib_notifier_ops *ops);

// Runs the namespace's chain: 0 or the error a callback gave.
int call_fib_notifiers(struct net_namespace *net, unsigned long event, struct fib_notifier_info *info);
// Calls one subscriber (used during a replay): 0 or its error.
int call_fib_notifier(struct notifier_block *nb, unsigned long event, struct fib_notifier_info *info);

// Replays the state to nb and subscribes it: 0, the replay's error, or -EBUSY when the state kept
// changing during five replays (cb is called after every unstable one).  Not with the rtnetlink lock held.
int register_fib_notifier(struct net_namespace *net, struct notifier_block *nb,
                          void (*cb)(struct notifier_block *nb), struct netlink_extended_ack *extack);
int unregister_fib_notifier(struct net_namespace *net, struct notifier_block *nb);
