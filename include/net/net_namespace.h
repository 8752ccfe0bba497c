// Network namespaces as the socket layer sees them: the namespace a socket
// lives in, its owner, its per-namespace settings and counters, and the
// per-namespace set-up records.
#pragma once

#include "nolvo/list.h"
#include "nolvo/refcount.h"
#include "nolvo/user_namespace.h"

// Highest number of registered protocols with an in-use counter.
inline constexpr unsigned int PROTO_INUSE_NR = 64;

// The socket counts of one namespace: one counter per protocol index and
// the total of the sockets that hold a namespace reference.
struct sock_inuse_counters {
  int *per_proto;  // PROTO_INUSE_NR counters
  int *total;
};

struct net_namespace {
  refcount_t count;
  struct namespace_header ns;      // its namespace file
  struct user_namespace *user_ns;  // owner
  int sysctl_somaxconn;            // "somaxconn": the longest listen backlog
  struct sock_inuse_counters inuse;
};

extern struct net_namespace init_net;
extern const struct ns_kind_ops netns_kind_ops;

// The calling task's namespace.
struct net_namespace *current_net(void);

static inline struct net_namespace *get_net(struct net_namespace *net) {
  refcount_inc(&net->count);
  return net;
}
void put_net(struct net_namespace *net);

// Set-up and tear-down run for every namespace (and at registration for
// those that exist).
struct pernet_ops_record {
  struct list_head list;
  int (*init)(struct net_namespace *net);
  void (*exit)(struct net_namespace *net);
};
// 0, or the first set-up error (the ones that succeeded are undone).
int register_pernet_subsys(struct pernet_ops_record *ops);
void unregister_pernet_subsys(struct pernet_ops_record *ops);
