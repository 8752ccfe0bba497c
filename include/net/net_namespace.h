// Network namespaces: independent copies of the network stack.  The record
// with its two reference counts and deferred clean-up, the registry through
// which every network component attaches per-namespace state (set-up and
// tear-down, private data under a generic id), the lookups by process, by
// namespace file and by namespace id, the namespace ids peers are known by,
// the cookie, and the per-namespace sysctl tables.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/idr.h"
#include "nolvo/list.h"
#include "nolvo/llist.h"
#include "nolvo/mutex.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"
#include "net/netns_bpf.h"

struct proc_dir_entry;
struct sock;
struct uevent_sock;
struct key_domain_tag;
struct user_ns_counts;
struct sysctl_table_header;
struct task_struct;
struct hlist_head;
struct notifier_block;

// Highest number of registered protocols with an in-use counter.
inline constexpr unsigned int PROTO_INUSE_NR = 64;

// The socket counts of one namespace: one counter per protocol index and
// the total of the sockets that hold a namespace reference.
struct sock_inuse_counters {
  int *per_proto;  // PROTO_INUSE_NR counters
  int *total;
};

// The private data of the registered components, by generic id.  The count
// and the RCU head take the first three slots, so ids start at 3.
inline constexpr unsigned int NET_GENERIC_FIRST_ID = 3;
struct net_generic_head {
  unsigned int len;  // slots, the first three included
  struct rcu_entry rcu;
};
static_assert(sizeof(struct net_generic_head) == NET_GENERIC_FIRST_ID * sizeof(void *));
struct net_generic {
  union {
    struct net_generic_head s;
    void *ptr[1];  // really len slots
  };
};

struct ip_ra_entry;
struct net_namespace {
  refcount_t passive;  // keeps the memory; starts at 1
  refcount_t count;    // keeps it alive; 0 while it is being destroyed
  unsigned int dev_base_seq;
  struct list_head list;             // in net_namespace_list
  struct list_head exit_list;        // on a clean-up's exit list
  struct llist_node cleanup_list;    // on the clean-up queue
  struct key_domain_tag *key_domain;
  struct user_namespace *user_ns;    // owner, a reference is held
  struct user_ns_counts *ucounts;    // the namespace-count charge
  struct idr netns_ids;              // namespace ids -> peer namespaces
  spinlock_t nsid_lock;              // over netns_ids, taken with bottom halves off
  struct namespace_header ns;        // its namespace file
  u32 hash_mix;                      // random, drawn at set-up

  // Its network devices: in registration order, by name and by index.
  struct list_head device_list;
  struct hlist_head *name_hash;      // 256 buckets
  struct hlist_head *index_hash;     // 256 buckets
  int last_ifindex;
  struct net_device *loopback_dev;   // "lo", index 1
  unsigned int unregistering_count;
  struct notifier_block *device_notifier_chain;

  // Components' state.
  struct proc_dir_entry *proc_net;       // "net", reached through /proc/<pid>/net
  struct proc_dir_entry *proc_net_stat;  // "net/stat"
  struct sysctl_table_set sysctls;       // its /proc/sys/net
  struct sock *rtnl;                     // the routing-netlink kernel socket
  struct sock *genl_sock;                // the generic-netlink kernel socket
  struct sock *diag_nlsk;                // the socket-diagnostics kernel socket
  struct uevent_sock *uevent_sock;       // the uevent kernel socket record
  int sysctl_somaxconn;                  // "somaxconn": the longest listen backlog
  struct sock_inuse_counters inuse;
  struct {
    struct mutex ra_mutex;  // the router-alert sockets
    struct ip_ra_entry *ra_chain;  // their chain, changed under ra_mutex, read under RCU
    int sysctl_udp_rmem_min;      // "udp_rmem_min": the smallest receive charge of a UDP sock
    int sysctl_udp_wmem_min;      // "udp_wmem_min"
    int sysctl_udp_l3mdev_accept; // "udp_l3mdev_accept"
    int sysctl_tcp_wmem[3];       // "tcp_wmem": a TCP socket's send buffer minimum, default, maximum
    int sysctl_tcp_rmem[3];       // "tcp_rmem": the same of its receive buffer
  } ipv4;

  struct netns_bpf bpf;     // its flow-dissector and socket-lookup programs
  u64 cookie;               // 0 until assigned
  struct net_generic *gen;  // replaced under RCU when it grows
};

extern struct net_namespace init_net;
extern const struct ns_kind_ops netns_kind_ops;

// Every live namespace, read under RCU, changed under net_rwsem.
extern struct list_head net_namespace_list;
extern struct rwsem net_rwsem;
// Registrations (writers) against namespace set-up and clean-up (readers).
extern struct rwsem pernet_ops_rwsem;
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

// The calling task's namespace.
struct net_namespace *current_net(void);

static inline bool net_eq(const struct net_namespace *a, const struct net_namespace *b) { return a == b; }

static inline struct net_namespace *get_net(struct net_namespace *net) {
  refcount_inc(&net->count);
  return net;
}
// A reference unless the namespace is already dying: the namespace or null.
static inline struct net_namespace *maybe_get_net(struct net_namespace *net) {
  return refcount_inc_not_zero(&net->count) ? net : nullptr;
}
// Queues the clean-up of a namespace whose active count reached 0.
void __put_net(struct net_namespace *net);
static inline void put_net(struct net_namespace *net) {
  if (refcount_dec_and_test(&net->count)) __put_net(net);
}
// The passive reference: keeps the record, not the namespace.
static inline void net_passive_get(struct net_namespace *net) { refcount_inc(&net->passive); }
void net_passive_put(struct net_namespace *net);

// ---- the per-namespace registry --------------------------------------------------------------------

// A component's per-namespace operations.  With id and size, each namespace
// gets size zeroed bytes, found with net_generic(net, *id).
struct pernet_ops_record {
  struct list_head list;
  int (*init)(struct net_namespace *net);
  void (*exit_early)(struct net_namespace *net);
  void (*exit)(struct net_namespace *net);
  void (*exit_many)(struct list_head *net_exit_list);  // namespaces linked by exit_list
  unsigned int *id;
  size_t size;
};
// 0, or the first set-up error (the namespaces already set up are undone).
// Subsystems run before every device record, each kind in registration order.
int register_pernet_subsys(struct pernet_ops_record *ops);
void unregister_pernet_subsys(struct pernet_ops_record *ops);
int register_pernet_device(struct pernet_ops_record *ops);
void unregister_pernet_device(struct pernet_ops_record *ops);

static inline void *net_generic(const struct net_namespace *net, unsigned int id) {
  struct net_generic *ng = rcu_dereference(net->gen);
  return ng->ptr[id];
}

// Waits until no registration, set-up or clean-up is running.
void net_ns_barrier(void);

// ---- creation and lookup ---------------------------------------------------------------------------

// A new namespace owned by user_ns with CLONE_NEW_NET_NS, else old with a
// reference: the namespace or an error pointer.
struct net_namespace *net_namespace_copy(u64 flags, struct user_namespace *user_ns, struct net_namespace *old);
// With a reference: the namespace of a process (or -ESRCH), of a namespace
// file (the file error, or -EINVAL for another kind of file).
struct net_namespace *get_net_ns_by_pid(int pid);
struct net_namespace *get_net_ns_by_fd(int fd);
// The owner's user and group ids that map to 0, where valid; 0 for null.
void net_ns_get_ownership(const struct net_namespace *net, u32 *uid, u32 *gid);
u64 net_cookie_get_or_assign(struct net_namespace *net);

// ---- namespace ids ---------------------------------------------------------------------------------

// The peer known by id in net, with a reference; null for unknown, negative
// or dying ones.
struct net_namespace *net_ns_lookup_by_id(struct net_namespace *net, int id);
// The id net gives peer, or -1.
int peernet2id(struct net_namespace *net, struct net_namespace *peer);
bool peernet_has_id(struct net_namespace *net, struct net_namespace *peer);
// The id, allocated (and announced) if peer had none; -1 on failure.
int peernet2id_alloc(struct net_namespace *net, struct net_namespace *peer, gfp_t gfp);

// The messages and attributes of namespace ids.
inline constexpr unsigned short RTM_NEWNSID = 88, RTM_DELNSID = 89, RTM_GETNSID = 90;
inline constexpr unsigned int RTNLGRP_NSID = 28;
enum nsid_attr : unsigned short {
  NETNSA_NONE = 0,
  NETNSA_NSID = 1,
  NETNSA_PID = 2,
  NETNSA_FD = 3,
  NETNSA_TARGET_NSID = 4,
  NETNSA_CURRENT_NSID = 5,
};
inline constexpr unsigned short NETNSA_MAX = 5;

// ---- per-namespace sysctls -------------------------------------------------------------------------

// Registers table at path ("net/core", ...) in net's own set: the header or null.
struct sysctl_table_header *register_net_sysctl(struct net_namespace *net, const char *path,
                                                struct sysctl_table *table);
void unregister_net_sysctl_table(struct sysctl_table_header *header);
// Start-up: the empty "net" directory and every namespace's set: 0 or an error.
int net_sysctl_start(void);

// "devconf_inherit_init_net": where a new namespace's device settings start:
// 0 or 1 the initial namespace's (IPv6: 1 only), 2 the built-in values, 3
// the creating task's namespace's.
extern int sysctl_devconf_inherit_init_net;
// The namespace whose device settings a new namespace copies, or null for
// the built-in values; `zero_copies` tells whether 0 means the initial one.
struct net_namespace *devconf_inherit_source(bool zero_copies);
