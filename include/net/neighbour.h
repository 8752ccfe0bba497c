// Neighbour entries and tables: the binding of a next-hop network address
// on a device to its link-layer address, its state machine, timer and
// resolution queue; the per-family tables with hashing, garbage
// collection, tunables and proxy entries.
#pragma once

#include "net/netdevice.h"
#include "net/skbuff.h"
#include "nolvo/atomic.h"
#include "nolvo/jiffies.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/seqcount.h"
#include "nolvo/spinlock.h"
#include "nolvo/sysctl.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"

struct neigh_table;
struct neighbour;
struct seq_file;
struct net_namespace;

// States: one bit each.
inline constexpr u8 NUD_NONE = 0x00, NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04,
                    NUD_DELAY = 0x08, NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40,
                    NUD_PERMANENT = 0x80;
inline constexpr u8 NUD_IN_TIMER = 0x1b, NUD_VALID = 0xde, NUD_CONNECTED = 0xc2;

inline constexpr u8 NTF_USE = 0x01, NTF_PROXY = 0x08, NTF_EXTERNAL = 0x10, NTF_ROUTER = 0x80;

inline constexpr u32 NEIGH_UPD_OVERRIDE = 0x1, NEIGH_UPD_WEAK_OVERRIDE = 0x2, NEIGH_UPD_OVERRIDE_ROUTER = 0x4,
                     NEIGH_UPD_USE = 0x10000000, NEIGH_UPD_EXTERNAL = 0x20000000,
                     NEIGH_UPD_IS_ROUTER = 0x40000000, NEIGH_UPD_ADMIN = 0x80000000;

// The values of a tunables set, by index.
enum neigh_var : int {
  NEIGH_VAR_MCAST_PROBES,
  NEIGH_VAR_UCAST_PROBES,
  NEIGH_VAR_APP_PROBES,
  NEIGH_VAR_MCAST_REPROBES,
  NEIGH_VAR_RETRANS_TIME,
  NEIGH_VAR_BASE_REACHABLE_TIME,
  NEIGH_VAR_DELAY_PROBE_TIME,
  NEIGH_VAR_GC_STALETIME,
  NEIGH_VAR_QUEUE_LEN_BYTES,
  NEIGH_VAR_PROXY_QLEN,
  NEIGH_VAR_ANYCAST_DELAY,
  NEIGH_VAR_PROXY_DELAY,
  NEIGH_VAR_LOCKTIME,
  NEIGH_VAR_DATA_MAX,
};

struct neigh_tunables {
  struct net_namespace *net;
  struct net_device *dev;         // null for the table default
  struct list_head list;
  int (*entry_setup)(struct neighbour *n);
  struct neigh_table *table;
  void *sysctl_table;
  bool dead;
  refcount_t refcnt;
  struct rcu_entry rcu;
  int reachable_time;
  int data[NEIGH_VAR_DATA_MAX];
  u32 data_state;                 // bit i: value i was set explicitly
};
static inline int neigh_var(const struct neigh_tunables *p, neigh_var i) { return p->data[i]; }

struct neigh_entry_ops {
  int family;
  void (*solicit)(struct neighbour *n, struct skbuff *skb);
  void (*error_report)(struct neighbour *n, struct skbuff *skb);
  int (*output)(struct neighbour *n, struct skbuff *skb);
  int (*connected_output)(struct neighbour *n, struct skbuff *skb);
};

struct neighbour {
  struct neighbour *next_in_bucket;
  struct neigh_table *table;
  struct neigh_tunables *tunables;
  unsigned long confirmed_at;
  unsigned long updated_at;
  spinlock_t lock;
  refcount_t refcount;
  unsigned int pending_bytes;
  struct skb_queue pending_queue;
  struct wheel_timer timer;
  unsigned long used_at;
  atomic_t probes;
  u8 flags;
  u8 state;
  u8 addr_type;
  u8 dead;
  u8 protocol;
  u32 addr_seq;
  u8 link_addr[32];
  struct hh_cache header_cache;
  int (*output)(struct neighbour *n, struct skbuff *skb);
  const struct neigh_entry_ops *ops;
  struct list_head gc_link;
  struct rcu_entry rcu_head;
  struct net_device *dev;
  u8 key[];
};

struct neigh_counters {
  unsigned long allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
      periodic_gc_runs, forced_gc_runs, unresolved_discards, table_fulls;
};

struct neigh_bucket_array {
  struct neighbour **buckets;
  unsigned int shift;
  u32 seeds[4];
  struct rcu_entry rcu;
};

struct proxy_neigh_entry {
  struct proxy_neigh_entry *next;
  struct net_namespace *net;
  struct net_device *dev;
  u8 flags;
  u8 protocol;
  u8 key[];
};

inline constexpr unsigned int PNEIGH_HASHMASK = 0xf;

struct neigh_table {
  int family;
  unsigned int entry_size;
  unsigned int key_len;
  __be16 protocol;
  u32 (*hash)(const void *key, const struct net_device *dev, const u32 *seeds);
  bool (*key_equal)(const struct neighbour *n, const void *key);
  int (*constructor)(struct neighbour *n);
  int (*proxy_constructor)(struct proxy_neigh_entry *p);
  void (*proxy_destructor)(struct proxy_neigh_entry *p);
  void (*proxy_handle)(struct skbuff *skb);
  int (*key_is_multicast)(const void *key);
  bool (*may_add)(const struct net_device *dev, struct netlink_extended_ack *extack);
  const char *id;
  struct neigh_tunables default_tunables;
  struct list_head tunables_list;
  int gc_interval;
  int gc_thresh1;
  int gc_thresh2;
  int gc_thresh3;
  unsigned long last_flush;
  struct delayed_work_item gc_work;
  struct wheel_timer proxy_timer;
  struct skb_queue proxy_queue;
  atomic_t entries;
  atomic_t gc_entries;
  struct list_head gc_list;
  spinlock_t lock;
  unsigned long last_rand;
  struct neigh_counters stats;     // one processor
  struct neigh_bucket_array *buckets;
  struct proxy_neigh_entry **proxy_buckets;
};

// The registry: 0 ARP, 1 IPv6 neighbour discovery, 2 a third family.
inline constexpr int NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES = 3,
                     NEIGH_LINK_TABLE = 3;

// ---- entries ------------------------------------------------------------------------------------

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *key, struct net_device *dev, bool want_ref);
struct neighbour *neigh_create_full(struct neigh_table *tbl, const void *key, struct net_device *dev, u8 flags,
                                    bool exempt_from_gc, bool want_ref);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *key, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net_namespace *net, const void *key);
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 state, u32 flags, u32 nlmsg_pid);
int neigh_update_core(struct neighbour *n, const u8 *lladdr, u8 state, u32 flags, u32 nlmsg_pid,
                      struct netlink_extended_ack *extack);
int __neigh_event_send(struct neighbour *n, struct skbuff *skb);
static inline int neigh_event_send(struct neighbour *n, struct skbuff *skb) {
  unsigned long now = jiffies;
  if (READ_ONCE(n->used_at) != now) WRITE_ONCE(n->used_at, now);
  if (!(READ_ONCE(n->state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) return __neigh_event_send(n, skb);
  return 0;
}
int neigh_resolve_output(struct neighbour *n, struct skbuff *skb);
int neigh_connected_output(struct neighbour *n, struct skbuff *skb);
int neigh_direct_output(struct neighbour *n, struct skbuff *skb);
// The cached-header transmit of a connected entry.
int neigh_hh_output(const struct hh_cache *hh, struct skbuff *skb);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct skbuff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr, struct net_device *dev);
void __neigh_set_probe_once(struct neighbour *n);
void neigh_app_ns(struct neighbour *n);
void neigh_destroy(struct neighbour *n);
int neigh_rand_reach_time(int base);

// The device's private area of an entry: the device's `neigh_private_len`
// bytes after the table's entry size, zeroed at creation.
static inline void *neigh_private(const struct neighbour *n) { return (u8 *)n + n->table->entry_size; }

static inline void neigh_hold(struct neighbour *n) { refcount_inc(&n->refcount); }
static inline void neigh_release(struct neighbour *n) {
  if (refcount_dec_and_test(&n->refcount)) neigh_destroy(n);
}

// ---- tables -------------------------------------------------------------------------------------

void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neigh_table *neigh_table_get(int index);
struct neigh_tunables *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_tunables *parms);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
int neigh_carrier_down(struct neigh_table *tbl, struct net_device *dev);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
bool neigh_remove_if_unused(struct neigh_table *tbl, struct neighbour *n);
struct proxy_neigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
                                        struct net_device *dev, bool create);
struct proxy_neigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
                                          struct net_device *dev);
int proxy_neigh_delete(struct neigh_table *tbl, struct net_namespace *net, const void *key, struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_tunables *p, struct skbuff *skb);
// The control block of a packet on the proxy queue: when it is due, and
// that the queue itself handed it back (local).
struct skb_proxy_cb {
  unsigned long sched;
  u8 local;
};
static_assert(sizeof(struct skb_proxy_cb) <= 48);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
// The listing of a table for the families' /proc files: the reader's
// namespace's entries bucket by bucket, then (unless NEIGH_SEQ_NEIGH_ONLY)
// the proxy entries; position 0 is the header token.
inline constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 0x1, NEIGH_SEQ_IS_PNEIGH = 0x2, NEIGH_SEQ_SKIP_NOARP = 0x4;
struct neigh_seq_state {
  struct net_namespace *net;     // first, as every per-namespace file's state
  struct neigh_table *tbl;
  struct neigh_bucket_array *nht;
  unsigned int bucket;
  unsigned int flags;
};
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);

// Runs the periodic collection now (the work item's body).
void neigh_table_gc_run(struct neigh_table *tbl);

// Announces a changed entry (the netevent, and RTM_NEWNEIGH to the
// neighbour group with the requester's port) or a removed one (RTM_DELNEIGH).
void neigh_announce_change(struct neighbour *n, u32 nlmsg_pid);
void neigh_announce_removal(struct neighbour *n);
// The "net/%s/neigh/%s" settings of a device's set (dev) or a table's
// default set (null): 0 or -ENOBUFS.  A family's handler, when given,
// serves "retrans_time", "base_reachable_time" and their "_ms" forms.
int neigh_sysctl_register(struct net_device *dev, struct neigh_tunables *p, sysctl_handler_fn *handler);
// The integer, seconds and milliseconds handlers of a set's settings: the
// conversion, then the bookkeeping of every write (the value marked as set
// explicitly, a "default" value passed on to the device sets that never
// had it set), for the families' own handlers.
int neigh_proc_dointvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int neigh_proc_dointvec_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int neigh_proc_dointvec_ms_jiffies(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp,
                                   s64 *ppos);
// The core's own handling of a setting of a set (by its name), for the
// families' handlers to build on.
int neigh_proc_default(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
void neigh_sysctl_unregister(struct neigh_tunables *p);
// Registers the neighbour and table message handlers.
// The attribute policy of neighbour messages (types 28-30), attributes 0..14.
const struct nla_policy *neigh_attr_policy(void);
void neigh_netlink_init(void);
