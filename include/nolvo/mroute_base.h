// The multicast routing table layout and the operations the address
// families share: a table of 32 virtual interfaces (vifs) and a forwarding
// cache of (group, source) entries, looked up by key and by incoming vif,
// with the netlink encoding of one entry, the route dumps and the /proc
// iterators over vifs and entries.  The family supplies the hash parameters,
// the (*,*) key, the unresolved-entry timer and the lock of unresolved
// entries.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/rhashtable.h"
#include "nolvo/spinlock.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"
#include "nolvo/proc_fs.h"
#include "net/skbuff.h"
#include "net/fib_notifier.h"

struct net_namespace;
struct net_device;
struct sock;
struct skbuff;
struct seq_file;
struct netlink_dump_cb;
struct nlmsg_header;
struct notifier_block;
struct netlink_extended_ack;
struct fib_rules_ops;
struct fib_rule;
struct fib_rule_flow;
struct fib_rule_hdr;
struct nlattr;

inline constexpr int MAXVIFS = 32;
inline constexpr u8 MR_TTL_NONE = 255;  // threshold of a vif the entry does not forward to
inline constexpr int MFC_STATIC = 0x1, MFC_OFFLOAD = 0x2;
inline constexpr u32 RTM_F_MR_OFFLOAD = 0x8, RTM_F_MR_UNRESOLVED = 0x20;

struct vif_device {
  struct net_device *device;  // none: the slot is free (a reference is held)
  unsigned long in_bytes, out_bytes, in_pkts, out_pkts;
  unsigned long rate_cap;
  u8 ttl_threshold;
  u16 vif_flags;
  int out_link;
  u8 switch_id[32];
  u8 switch_id_len;
  __be32 local_addr, remote_addr;
};

struct mr_table_ops {
  const struct rhashtable_config *hash_params;
  const void *any_key;  // the (*,*) key: all-zero group and source
};

// The family-neutral head of a cache entry; the family's key follows it.
struct mr_mfc {
  struct rhlist_head hash_link;
  u16 in_vif;
  int entry_flags;
  union {
    struct {
      unsigned long expiry;
      struct skb_queue pending;
    } unres;
    struct {
      unsigned long assert_time;
      int first_vif, end_vif;
      unsigned long fwd_bytes, fwd_pkts, wrong_vif_count, last_used;
      u8 thresholds[MAXVIFS];
      atomic_t refcount;
    } res;
  } mfc_un;
  struct list_head list;
  struct rcu_entry rcu;
  void (*free)(struct rcu_entry *head);
};

struct mr_table {
  struct list_head list;
  struct net_namespace *net;
  struct mr_table_ops family_ops;
  u32 table_id;
  struct sock *daemon_sk;  // published for lock-free readers
  struct wheel_timer unresolved_timer;
  struct list_head unresolved_queue;
  struct vif_device vifs[MAXVIFS];
  struct rhltable cache_hash;
  struct list_head cache_list;
  int vif_limit;
  atomic_t unresolved_count;
  bool assert_on, pim_on, whole_wrong_vif_on;
  int register_vif;
};

static inline bool vif_in_use(const struct mr_table *mrt, int v) { return mrt->vifs[v].device != nullptr; }

static inline void mr_cache_hold(struct mr_mfc *c) { atomic_inc(&c->mfc_un.res.refcount); }
static inline void mr_cache_put(struct mr_mfc *c) {
  if (atomic_dec_and_test(&c->mfc_un.res.refcount)) call_rcu(&c->rcu, c->free);
}

// A zeroed table, or an error pointer: its hash is set up from ops, its
// unresolved timer runs expire, and link puts it on the family's list.
struct mr_table *mr_table_alloc(struct net_namespace *net, u32 id, const struct mr_table_ops *ops,
                                void (*expire)(struct wheel_timer *t),
                                void (*link)(struct mr_table *mrt, struct net_namespace *net));
void vif_device_init(struct vif_device *v, struct net_device *dev, unsigned long rate, u8 threshold, u16 flags,
                     u16 link_mask);

// Lookups, under RCU or the routing-netlink lock.
struct mr_mfc *mr_mfc_find_parent(struct mr_table *mrt, const void *key, int parent);
struct mr_mfc *mr_mfc_find_any_parent(struct mr_table *mrt, int vif);
struct mr_mfc *mr_mfc_find_any(struct mr_table *mrt, int vif, const void *key);
static inline struct mr_mfc *mr_mfc_find(struct mr_table *mrt, const void *key) {
  return mr_mfc_find_parent(mrt, key, -1);
}

// The route attributes of one entry: 1, -ENOENT for an unresolved entry, -EMSGSIZE when full.
struct route_msg_header {
  u8 family, dst_len, src_len, tos, table, protocol, scope, type;
  u32 flags;
};
static_assert(sizeof(struct route_msg_header) == 12, "wire format");
int mr_fill_mroute(struct mr_table *mrt, struct skbuff *skb, struct mr_mfc *c, struct route_msg_header *rtm);

typedef int (*mr_fill_fn)(struct mr_table *mrt, struct skbuff *skb, u32 portid, u32 seq, struct mr_mfc *c,
                          int cmd, int flags);
typedef struct mr_table *(*mr_iter_fn)(struct net_namespace *net, struct mr_table *mrt);

// What a route dump is narrowed to.
struct mr_dump_filter {
  bool set;  // the request carried a filter
  u32 table_id;
  u8 protocol;
  u8 rt_type;
  u32 flags;
  struct net_device *dev;
};

int mr_table_dump(struct mr_table *mrt, struct skbuff *skb, struct netlink_dump_cb *cb, mr_fill_fn fill,
                  spinlock_t *lock, const struct mr_dump_filter *filter);
int mr_rtm_dumproute(struct skbuff *skb, struct netlink_dump_cb *cb, mr_iter_fn iter, mr_fill_fn fill,
                     spinlock_t *lock, const struct mr_dump_filter *filter);

// The netlink notifier assertion of the families: the routing-netlink lock
// is expected; without it a warning is printed once per place.
void mr_assert_rtnl(bool *warned, int line);

// Forwarding-notifier events of vifs (cache entries use the entry events).
inline constexpr unsigned long FIB_EVENT_VIF_ADD = 8, FIB_EVENT_VIF_DEL = 9;
struct vif_entry_notifier_info {
  struct fib_notifier_info info;
  struct net_device *dev;
  unsigned short vif_index;
  unsigned short vif_flags;
  u32 tb_id;
};
struct mfc_entry_notifier_info {
  struct fib_notifier_info info;
  struct mr_mfc *mfc;
  u32 tb_id;
};
// Tell the namespace's forwarding notifiers (the routing-netlink lock held),
// counting the change in *seq.
int mr_call_vif_notifiers(struct net_namespace *net, int family, unsigned long event, struct vif_device *vif,
                          struct net_device *dev, unsigned short vif_index, u32 tb_id, unsigned int *seq);
int mr_call_mfc_notifiers(struct net_namespace *net, int family, unsigned long event, struct mr_mfc *mfc, u32 tb_id,
                          unsigned int *seq);
// Replays the rules, vifs and entries of every table to one notifier: 0 or the first error.
int mr_dump(struct net_namespace *net, struct notifier_block *nb, int family,
            int (*rules_dump)(struct net_namespace *net, struct notifier_block *nb,
                              struct netlink_extended_ack *extack),
            mr_iter_fn iter, struct netlink_extended_ack *extack);

// The multicast routing state of one namespace, the same for each family.
struct mr_net {
  struct list_head tables;
  struct fib_rules_ops *rules_ops;
  struct fib_notifier_ops *notifier_ops;
  unsigned int change_seq;
};

// What a family hands the shared namespace set-up and teardown.
struct mr_family {
  const struct fib_notifier_ops *notifier_ops_template;
  const struct fib_rules_ops *rules_ops_template;
  u32 default_table;  // the table of the default rule
  int flush_all;      // the flush selection that empties a table
  struct mr_table *(*table_create)(struct net_namespace *net, u32 id);
  void (*flush)(struct mr_table *mrt, int flags);
  int (*proc_setup)(struct net_namespace *net);
};
// A device event for the family's namespace state: an unregistering device
// leaves every vif it holds, in every table.  NOTIFY_DONE.
int mr_device_event(unsigned long event, void *ptr, struct mr_net *(*state_of)(struct net_namespace *net),
                    int (*vif_delete)(struct mr_table *mrt, int vifi, bool notify, struct list_head *head));
// The rule callbacks of both families: every rule matches, carries no
// attributes of its own and compares equal; its header has no lengths or tos.
int mr_rule_match(struct fib_rule *rule, const struct fib_rule_flow *fl, int flags);
int mr_rule_configure(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh, struct nlattr **tb,
                      struct netlink_extended_ack *extack);
int mr_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
int mr_rule_fill(struct fib_rule *rule, struct skbuff *skb, struct fib_rule_hdr *frh);
// Takes a table off its list, stops its timer, empties and frees it.
void mr_table_free(const struct mr_family *fam, struct mr_table *mrt);
// Registers the notifier and rule kinds, makes the default table and its rule
// and the /proc files: 0, or the error with everything undone.
int mr_net_setup(struct net_namespace *net, struct mr_net *mn, const struct mr_family *fam);
// Frees every table and unregisters the rule kind.
void mr_net_free_tables(struct mr_net *mn, const struct mr_family *fam);

// How a family writes the route message of one cache entry.
struct mr_route_family {
  u8 rtm_family;
  u8 addr_len;              // bytes of the source and group attributes
  unsigned int origin_off;  // where the source and the group sit in the family's entry
  unsigned int group_off;
  size_t unresolved_size;  // the room of a notification for an unresolved entry
  size_t resolved_size;    // and for a resolved one, before 8 bytes per vif
  unsigned int rtnl_group;
  // The route dump: the table by id and the next table, the message filler,
  // the lock of unresolved entries, and the refusal of an unknown table.
  struct mr_table *(*get_table)(struct net_namespace *net, u32 id);
  mr_iter_fn iter;
  mr_fill_fn fill;
  spinlock_t *unres_lock;
  const char *no_table_msg;
};
// The route message of an entry: 0, or -EMSGSIZE with nothing left behind.
int mr_fill_route_msg(const struct mr_route_family *fam, struct mr_table *mrt, struct skbuff *skb, u32 portid,
                      u32 seq, struct mr_mfc *c, int cmd, int flags);
// Tells the family's route group about a change of an entry.
void mr_route_notify(const struct mr_route_family *fam, struct mr_table *mrt, struct mr_mfc *c, int cmd);
// A route dump request of the family, narrowed by a strict request's filter.
int mr_route_dump(const struct mr_route_family *fam, struct skbuff *skb, struct netlink_dump_cb *cb);

// /proc iteration over a table's vifs and entries.
struct mr_vif_iter {
  struct seq_net_private p;
  struct mr_table *mrt;
  int ct;
};
struct mr_mfc_iter {
  struct seq_net_private p;
  struct mr_table *mrt;
  struct list_head *cache;  // cache_list, unresolved_queue or none
  spinlock_t *lock;         // held while cache is unresolved_queue
};
void *mr_vif_seq_idx(struct net_namespace *net, struct mr_vif_iter *iter, loff_t pos);
void *mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void *mr_mfc_seq_idx(struct net_namespace *net, struct mr_mfc_iter *it, loff_t pos);
void *mr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void mr_mfc_seq_stop(struct seq_file *seq, void *v);
