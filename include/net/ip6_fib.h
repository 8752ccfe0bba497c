// The IPv6 forwarding tree: numbered tables per namespace, each a radix
// tree of destination prefixes whose nodes may carry a second tree of
// source prefixes; the route record (`fib6_info`) with its next hop; the
// longest-match and exact lookups, insertion and removal, and the resumable
// cursor that sweeps, garbage collection and dumps walk the tree with.
#pragma once

#include "net/fib_notifier.h"
#include "net/ipv6.h"
#include "net/dst.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct nlmsg_header;
struct netlink_extended_ack;
struct rt6_entry;
struct inet6_device;
struct inet_peer_base;
struct nexthop_object;

inline constexpr u32 RT6_TABLE_MAIN = 254;
inline constexpr u32 RT6_TABLE_LOCAL = 255;
inline constexpr unsigned int FIB6_TABLE_HASHSZ = 256;

// Route flags (`fib6_info::flags`, `rt6_entry::route_flags`).
inline constexpr u32 RTF6_GATEWAY = 0x2;
inline constexpr u32 RTF6_REJECT = 0x200;
inline constexpr u32 RTF6_DEFAULT = 0x10000;
inline constexpr u32 RTF6_ADDRCONF = 0x40000;
inline constexpr u32 RTF6_ANYCAST = 0x100000;
inline constexpr u32 RTF6_NONEXTHOP = 0x200000;
inline constexpr u32 RTF6_EXPIRES = 0x400000;
inline constexpr u32 RTF6_CACHE = 0x1000000;
inline constexpr u32 RTF6_PCPU = 0x40000000;
inline constexpr u32 RTF6_LOCAL = 0x80000000;

// Route types.
inline constexpr u8 RTN6_UNICAST = 1, RTN6_LOCAL = 2, RTN6_ANYCAST = 4, RTN6_MULTICAST = 5, RTN6_BLACKHOLE = 6,
                    RTN6_UNREACHABLE = 7, RTN6_PROHIBIT = 8, RTN6_THROW = 9, RTN6_NAT = 10, RTN6_XRESOLVE = 11,
                    RTN6_POLICY_FAILED = 12;

// Next-hop flags.
inline constexpr u8 RTNH6_F_DEAD = 0x01, RTNH6_F_LINKDOWN = 0x10;

struct rt6key {
  struct in6_addr addr;
  int plen;
};

// One next hop of a route.
struct fib6_nh {
  struct net_device *dev;
  int oif;
  u8 scope;
  u8 family;
  u8 gw_family;  // 0: no gateway
  u8 flags;      // RTNH6_F_*
  struct tunnel_state *lwtstate;  // its encapsulation (a reference is held), or null
  struct in6_addr gw;
  u32 weight;
  int upper_bound;  // -1: unusable
  // The per-processor route made from this next hop (one processor).
  struct rt6_entry *pcpu_route;
  // The cached routes (exceptions) hanging from this next hop.
  void *exception_bucket;
};

// Bits of `fib6_info::bits`.
inline constexpr u8 FIB6_SHOULD_FLUSH = 0x1, FIB6_DST_NOCOUNT = 0x2, FIB6_DST_NOPOLICY = 0x4,
                    FIB6_DESTROYING = 0x8, FIB6_HAS_NH = 0x10;

struct fib6_table;
struct fib6_node;

struct fib6_info {
  struct fib6_table *table;
  struct fib6_info *next;
  struct fib6_node *node;
  struct list_head siblings;
  u32 sibling_count;
  refcount_t refcount;
  unsigned long expiry;
  struct dst_metrics *metrics;
  struct rt6key dst;
  u32 flags;
  struct rt6key src;
  struct rt6key prefsrc;
  u32 metric;
  u8 protocol;
  u8 type;
  u8 bits;
  struct rcu_entry rcu;
  // The nexthop object the route takes (a reference), or null; such a route
  // is threaded on the object's list of IPv6 routes while it is in the tree
  // and keeps its embedded next hop zeroed and unused.
  struct nexthop_object *nexthop_obj;
  struct list_head nh_list;
  struct fib6_nh nh[1];  // present only when allocated with a next hop
};

// Node flags.
inline constexpr u16 NODE_TOP_ROOT = 1, NODE_ROOT = 2, NODE_HAS_ROUTES = 4;

struct fib6_node {
  struct fib6_node *up;
  struct fib6_node *child0, *child1;
  struct fib6_node *src_tree;
  struct fib6_info *routes;
  u16 prefix_len;
  u16 flags;
  int serial;
  struct fib6_info *rr_next;
  struct rcu_entry rcu;
};

struct fib6_table {
  struct hlist_node hash_link;
  u32 id;
  struct fib6_node root;
  struct inet_peer_base *peers;  // the per-table store of remote-peer records
  u32 change_seq;
  u32 flags;  // 0x1: has a default router
};
inline constexpr u32 RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

// The per-namespace route counters ("rt6_stats").
struct route6_counters {
  u32 nodes;
  u32 nodes_with_routes;
  u32 route_entries;
  u32 cached_routes;
  u32 discarded_routes;
  u32 allocated_routes;
  u32 uncached_routes;
};

// The request context of an insertion or removal.
struct nl_info {
  const struct nlmsg_header *nlh;
  struct net_namespace *net;
  u32 portid;
  bool skip_notify;
  bool skip_notify_kernel;
};

// FIB notifier events.
inline constexpr unsigned long FIB6_EVENT_REPLACE = 0, FIB6_EVENT_APPEND = 1, FIB6_EVENT_DEL = 3;

// ---- tables and lookups ----------------------------------------------------------------------------

struct fib6_table *fib6_get_table(struct net_namespace *net, u32 id);
struct fib6_table *fib6_new_table(struct net_namespace *net, u32 id);
struct fib6_node *fib6_best_node(struct fib6_node *root, const struct in6_addr *daddr,
                                 const struct in6_addr *saddr);
struct fib6_node *fib6_find_exact(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                                  const struct in6_addr *saddr, int src_len, bool exact);
u32 fib6_tables_change_seq(struct net_namespace *net);

// ---- route records ---------------------------------------------------------------------------------

struct fib6_info *fib6_info_new(gfp_t gfp, bool with_next_hop);
void fib6_info_destroy_rcu(struct rcu_entry *head);
void fib6_info_set_metric(struct fib6_info *f6i, int metric, u32 val);
static inline void fib6_info_hold(struct fib6_info *f6i) { refcount_inc(&f6i->refcount); }
static inline bool fib6_info_hold_safe(struct fib6_info *f6i) { return refcount_inc_not_zero(&f6i->refcount); }
void fib6_info_release(struct fib6_info *f6i);
// A route takes part in multipath when it came not from autoconfiguration,
// uses no nexthop object and has a gateway.
bool fib6_qualifies_for_multipath(const struct fib6_info *f6i);

// ---- serials ---------------------------------------------------------------------------------------

int fib6_next_serial(struct net_namespace *net);
void fib6_stamp_node_serial(struct net_namespace *net, struct fib6_info *f6i);
void fib6_stamp_path_serial(struct net_namespace *net, struct fib6_info *f6i);
void fib6_stamp_path_serial_locked(struct net_namespace *net, struct fib6_info *f6i);

// ---- insertion and removal -------------------------------------------------------------------------

int fib6_insert_route(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info,
                      struct netlink_extended_ack *extack);
int fib6_remove_route(struct fib6_info *rt, struct nl_info *info);

// ---- notifications ----------------------------------------------------------------------------------

// What a route-event listener of the FIB notifier chain is given for family 10.
struct fib6_notifier_info {
  struct fib_notifier_info info;  // family 10
  struct fib6_info *rt;
  unsigned int nsiblings;
};
// Family 10's sends on the FIB notifier chain: to one listener (a replay) or to the namespace's.
int fib6_notify_one(struct notifier_block *nb, unsigned long event, struct fib6_notifier_info *info);
int fib6_notify_all(struct net_namespace *net, unsigned long event, struct fib6_notifier_info *info);
// The tree's route events, each counted in the route's table: one without a
// sibling count, one with the given count, and a replacement with the
// route's own count.  A listener's refusal is returned.
int fib6_notify_route(struct net_namespace *net, unsigned long event, struct fib6_info *rt,
                      struct netlink_extended_ack *extack);
int fib6_notify_multipath_route(struct net_namespace *net, unsigned long event, struct fib6_info *rt,
                                unsigned int nsiblings, struct netlink_extended_ack *extack);
int fib6_notify_route_replace(struct net_namespace *net, struct fib6_info *rt);
// Sends every table's routes, one replacement event per destination, to one
// listener (bucket order): 0, -ENOMEM, or the first refusal.
int fib6_notifier_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack);
int fib6_notifier_ops_init(struct net_namespace *net);
void fib6_notifier_ops_exit(struct net_namespace *net);

// ---- cursors, sweeps, garbage collection -----------------------------------------------------------

enum fib6_walk_state : int { visit_subtree = 0, visit_left = 1, visit_right = 2, visit_node = 3, visit_parent = 4 };

struct fib6_tree_cursor {
  struct list_head link;
  struct fib6_node *root;
  struct fib6_node *node;
  struct fib6_info *leaf;
  int state;
  int skip;
  int count;
  int skip_in_node;
  int (*func)(struct fib6_tree_cursor *c);
  void *args;
};

struct fib6_sweep_ctx {
  struct fib6_tree_cursor w;
  struct net_namespace *net;
  int (*func)(struct fib6_info *rt, void *arg);
  int serial;
  void *arg;
  bool skip_notify;
};

struct fib6_expiry_args {
  int timeout;
  int more;
};

int fib6_cursor_resume(struct fib6_tree_cursor *c);
// Starts a walk from its root: the walk's result; a suspended cursor stays linked.
int fib6_cursor_walk(struct net_namespace *net, struct fib6_tree_cursor *c);
void fib6_cursor_link(struct net_namespace *net, struct fib6_tree_cursor *c);
void fib6_cursor_unlink(struct net_namespace *net, struct fib6_tree_cursor *c);
void fib6_sweep(struct net_namespace *net, int (*func)(struct fib6_info *, void *), void *arg);
void fib6_sweep_quiet(struct net_namespace *net, int (*func)(struct fib6_info *, void *), void *arg);
void fib6_sweep_all_tables(struct net_namespace *net, int (*func)(struct fib6_info *, void *), int serial, void *arg,
                           bool quiet);
void fib6_invalidate_all(struct net_namespace *net);
void fib6_gc_pass(unsigned long expires, struct net_namespace *net, bool force);
void fib6_gc_arm(struct net_namespace *net);
// The garbage-collection timer: a pass with the namespace's interval.
void fib6_gc_tick(struct wheel_timer *t);

// Set once the tree has started: asks IPv6 to invalidate every cached route.
extern void (*__fib6_flush_trees)(struct net_namespace *net);

// Start-up of the tree (after the route entries of the namespaces exist).
int fib6_subsys_init(void);
void fib6_subsys_teardown(void);
