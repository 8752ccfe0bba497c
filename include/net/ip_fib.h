// The IPv4 forwarding tables: the level-compressed trie of prefixes, its
// per-prefix route lists and the lookup every routing decision makes.
#pragma once

#include "net/fib_notifier.h"
#include "nolvo/in6.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct net_device;
struct net_namespace;
struct ipv4_route;
struct fib_alias;
struct skbuff;
struct dst_metrics;

inline constexpr u32 RT_TABLE_DEFAULT = 253;
inline constexpr u32 RT_TABLE_MAIN = 254;
inline constexpr u32 RT_TABLE_LOCAL = 255;

// Route types.
enum : u8 {
  RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST, RTN_BLACKHOLE,
  RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW, RTN_NAT, RTN_XRESOLVE, RTN_POLICY_FAILED, RTN_MAX_TYPE = RTN_POLICY_FAILED
};

inline constexpr unsigned int RTNH_F_DEAD = 0x1;
inline constexpr unsigned int RTNH_F_LINKDOWN = 0x10;

struct fib_info;
struct nexthop_object;

// One way out of a route.
struct route_exception;
struct fib_nh_common {
  struct net_device *dev;
  int oif;
  unsigned int flags;
  u8 scope;
  u8 family;                    // 10 for the IPv4 view of an IPv6 nexthop object; IPv4 otherwise
  u8 gw_family;
  __be32 gw4;
  struct in6_addr gw6;          // the gateway of family 10
  struct ipv4_route *rt_input;  // the route stored for received packets
  struct ipv4_route *rt_output; // the route stored for sent packets
  int weight;                  // 1-256: its share of a multipath route's flows
  int upper_bound;             // the highest flow hash it takes in a multipath route; -1: skipped
  u32 class_id;                // routing realm (0: none)
  struct hlist_node dev_link;  // in the nexthops-by-device hash while bound to a device
  struct fib_info *owner;
  __be32 cached_source;        // source address chosen for it, valid while
  int cached_source_gen;       // the namespace's address generation still equals this (IPv4 only)
  struct route_exception **exceptions;  // what was learned about single destinations, or null
  struct tunnel_state *lwtstate;        // its encapsulation (a reference is held), or null
};

// What routes with the same attributes share.
struct fib_info {
  struct hlist_node hash_link;  // in the sharing hash, when built by fib_info_build
  struct hlist_node prefsrc_link;  // in the preferred-source hash when prefsrc is set
  struct net_namespace *net;
  u8 linked;                    // 1 while in the hashes
  u8 type;
  u32 table_id;
  refcount_t treeref;
  refcount_t clntref;
  unsigned int flags;
  u8 dead;
  u8 scope;
  u8 protocol;
  u32 priority;
  __be32 prefsrc;
  const struct dst_metrics *metrics;  // slot i holds metric i+1; the shared default when none is given
  struct rcu_entry rcu;         // freed after a grace period: lookups may still read it
  struct nexthop_object *nexthop_obj;   // the nexthop object it points at (a reference), or null
  struct list_head nexthop_object_link; // in the object's list of route infos
  bool nexthop_updated;                 // its object changed: to be announced again
  bool has_v6_gateway;                  // a nexthop of its own has a gateway of family 10
  int nhs;                              // 1 with an object (nh[0] then unused)
  struct fib_nh_common nh[1];  // really nhs of them
};

// The trie's key vector: a leaf (bits 0) or an inner node's index field.
struct fib_key_vector {
  u32 key;
  u8 pos;
  u8 bits;
  u8 slen;
  union {
    struct hlist_head leaf;
    struct fib_key_vector *child[1];  // really 1 << bits
  };
};

// An inner node or leaf: the header, then the key vector.
struct fib_trie_node {
  struct rcu_entry rcu;
  u32 empty_slots;
  u32 full_slots;
  struct fib_key_vector *parent;
  struct fib_key_vector kv;
};
static_assert(__builtin_offsetof(struct fib_trie_node, kv.leaf) == 28, "inner node header");
static_assert(sizeof(struct fib_trie_node) == 32, "a leaf");

// One route of a prefix.
struct fib_alias {
  struct hlist_node link;
  struct fib_info *info;
  u8 tos;
  u8 type;
  u8 state;
  u8 slen;
  u32 tb_id;
  s16 default_index;
  u8 offloaded : 1, trapped : 1;
  struct rcu_entry rcu;
};
static_assert(sizeof(struct fib_alias) == 32, "route record");

struct fib_table {
  struct hlist_node hash_link;
  u32 id;
  int default_route_count;
  struct rcu_entry rcu;
  struct fib_key_vector *trie;  // its own root holder below, or the shared one
  struct fib_trie_node root;    // the root holder when the table owns its trie
};

struct fib_flow_key {
  __be32 daddr;
  u8 tos;
  u8 scope;
  int oif;
  unsigned int flags;  // 4: any output interface will do
  // What policy rules select on besides the destination.
  __be32 saddr;
  int iif;
  u32 mark;
  u32 uid;
  u8 proto;
  __be16 sport, dport;
  u64 tun_id;
};
inline constexpr unsigned int FLOWI_FLAG_SKIP_NH_OIF = 4;

struct fib_lookup_result {
  __be32 prefix;
  u8 prefix_len;
  u8 path_index;
  u8 type;
  u8 scope;
  struct fib_nh_common *nhc;
  struct fib_info *info;
  struct fib_table *table;
  struct hlist_head *alias_list;
  u32 class_id;  // the class id of the policy rule that chose the table
};

inline constexpr int FIB_LOOKUP_NOREF = 1;
inline constexpr int FIB_LOOKUP_IGNORE_LINKSTATE = 2;

// Netlink flags the add operation follows.
inline constexpr u16 NLM_F_REPLACE_FLAG = 0x100, NLM_F_EXCL_FLAG = 0x200, NLM_F_CREATE_FLAG = 0x400,
                     NLM_F_APPEND_FLAG = 0x800;

// What one route to add or remove names.
struct fib_route_request {
  __be32 dst;
  u8 dst_len;
  u8 tos;
  u8 type;
  u16 nlflags;
  struct fib_info *info;  // add: the route's (a tree reference is handed over)
};

// A route as a request or the route ioctl describes it.
struct fib_route_config {
  u8 dst_len, tos, protocol, scope, type, gw_family;
  u32 table;
  __be32 dst, gw4;
  struct in6_addr gw6;      // the gateway of family 10
  int oif;
  u32 flags, priority;
  __be32 prefsrc;
  u16 nlflags;
  const void *mx;           // metrics: a list of attributes (type = metric number)
  int mx_len;
  struct net_namespace *net;
  u32 flow;                 // class id of the single path
  const void *mp;           // multipath list: entries of an 8-byte header and attributes
  int mp_len;
  u32 nh_id;                // the nexthop object named, or 0
  struct nlattr *encap;     // the single path's encapsulation and its kind
  u16 encap_type;
};

inline constexpr unsigned int RTNH_F_PERVASIVE = 0x2;
inline constexpr unsigned int RTNH_F_ONLINK = 0x4;

// Checks one nexthop in the table's view and binds it to its device (a
// reference is held on success): 0 or an error with its message.
int fib_nexthop_check(struct net_namespace *net, struct fib_nh_common *nh, u32 table, u8 scope, const char **msg);
// A nexthop's common part made ready: its encapsulation (of the kind
// given) built when there is one: 0, or the error with its message.
int fib_nh_common_init(struct net_namespace *net, struct fib_nh_common *nhc, const struct nlattr *encap,
                       u16 encap_type, const struct fib_route_config *cfg, const char **msg);
// Drops what a nexthop's common part holds: device, encapsulation, stored
// routes and learned exceptions.
void fib_nh_common_release(struct fib_nh_common *nhc);
// An IPv4 nexthop from a configuration's single path with its weight: 0 or
// the error with its message.  A class id counts as one of the namespace's.
int fib_nexthop_init(struct net_namespace *net, struct fib_nh_common *nh, const struct fib_route_config *cfg,
                     int weight, const char **msg);
// The common part released, and its class id no longer counted.
void fib_nexthop_release(struct net_namespace *net, struct fib_nh_common *nh);
// The new or shared route information of a configuration (one more tree reference), or an error pointer.
// A refused metric attribute is named in *bad when given.
struct fib_info *fib_info_build(const struct fib_route_config *cfg, const char **msg,
                                const struct nlattr **bad = nullptr);
// Takes a built record out of the hashes and marks it dead; its nexthops keep what they hold.
void fib_info_unlink(struct fib_info *fi);
// Frees a dead record no reader can reach: its nexthops' devices, tunnel
// states and stored routes (or its object), its metrics and itself.
void fib_info_destroy(struct fib_info *fi);
// 0 when the record's nexthop is the one the configuration names, else 1.
int fib_info_nexthops_match(const struct fib_route_config *cfg, const struct fib_info *fi);
// Removes the route a configuration names: 0 or a negative error.
int fib_table_remove_config(struct fib_table *tb, const struct fib_route_config *cfg, const char **msg);
// The same, telling `removed` which route went (before its information is released).
int fib_table_remove_config_report(struct fib_table *tb, const struct fib_route_config *cfg, const char **msg,
                                   void (*removed)(struct fib_table *tb, const struct fib_alias *fa, void *ctx),
                                   void *ctx);
// Visits every route of a table in key order (the table's own, not a shared one's):
// fn returns non-zero to stop, and that value is returned.
int fib_table_walk(struct fib_table *tb, int (*fn)(struct fib_table *tb, __be32 dst, const struct fib_alias *fa,
                                                   void *ctx), void *ctx);
// The route ioctl (0x890B add, 0x890C delete) on an 84-byte record already copied in.
int fib_route_ioctl(struct net_namespace *net, unsigned int cmd, const u8 *rt);

struct fib_table *fib_table_alloc(u32 id, struct fib_table *alias);
void fib_table_release(struct fib_table *tb);
int fib_table_lookup(struct fib_table *tb, const struct fib_flow_key *flp, struct fib_lookup_result *res, int flags);
// Adds a route: 0 or a negative error.  *reply_flags (when given) gets the
// flags its route notice carries: NLM_F_EXCL | NLM_F_CREATE for a new key,
// NLM_F_CREATE (| NLM_F_APPEND) beside routes of equal key, NLM_F_REPLACE
// for a replacement, or 0 when the request changed nothing.
int fib_table_add_route(struct fib_table *tb, const struct fib_route_request *req, const char **msg,
                        u16 *reply_flags = nullptr);
int fib_table_remove_route(struct fib_table *tb, const struct fib_route_request *req, const char **msg);
// Counts of the trie's shape for tests and the statistics file.
struct fib_trie_stats {
  unsigned int leaves, total_depth, max_depth, prefixes, tnodes, nullpointers;
  unsigned int nodesizes[32];
};
void fib_trie_collect_stats(struct fib_table *tb, struct fib_trie_stats *s);
// Checks every structural invariant of the trie: 0, or the number of faults.
int fib_trie_check(struct fib_table *tb);
// Route type error numbers and default scopes.
int fib_type_error(u8 type);
// Drops a tree reference (none for null); the last one unlinks the record and drops the tables' client reference.
void fib_info_release(struct fib_info *fi);
// Drops a client reference (taken by a lookup without FIB_LOOKUP_NOREF); the last frees the record.
void fib_info_client_put(struct fib_info *fi);
// Frees a dead record after a grace period; an alive one is only warned about.
void free_fib_info(struct fib_info *fi);

// Device events on nexthops: the number of route records that went down or came back.
int fib_sync_device_down(struct net_device *dev, unsigned long event, bool force);
int fib_sync_device_up(struct net_device *dev, unsigned int nh_flags);
// A device's MTU changed from old_mtu: its nexthops' learned path MTUs follow.
void fib_sync_device_mtu(struct net_device *dev, u32 old_mtu);
// Marks dead every record of the device's table that prefers this source: how many.
int fib_info_kill_by_source(struct net_device *dev, __be32 addr);
// Recomputes the multipath upper bounds from the usable nexthops' weights.
void fib_info_rebalance(struct fib_info *fi);
// 0 when a live nexthop on the device uses this gateway, else -1.
int fib_check_default_gateway(__be32 gw, const struct net_device *dev);
// Chooses and caches a nexthop's source address for the route's scope.
__be32 fib_nexthop_update_source(struct fib_nh_common *nh, u8 scope);
// True when a nexthop of the route leaves through the device.
bool fib_info_nh_uses_dev(const struct fib_info *fi, const struct net_device *dev);
// Removes dead routes (and, with purge_all, error-type ones): the count removed.
int fib_table_purge(struct fib_table *tb, bool purge_all);
// Purges the dead routes of every table of the namespace.
void fib_tables_purge_dead(struct net_namespace *net);
// The metrics of an attribute list (the shared default without one), or an error pointer with its message.
const struct dst_metrics *ip_fib_metrics_init(struct net_namespace *net, const void *mx, int len, const char **msg,
                                              const struct nlattr **bad = nullptr);
// Drops a reference on counted metrics (the shared default is never freed).
void ip_fib_metrics_put(const struct dst_metrics *m);
// True when every metric the configuration names equals the record's.
bool fib_info_metrics_match(const struct fib_route_config *cfg, const struct fib_info *fi);
// True when the nexthop's device asks lookups to skip link-down nexthops.
bool fib_nh_ignores_linkdown(const struct fib_nh_common *nh);
// Decodes an RTA_VIA attribute into a gateway: 0 or -22 (with its message).
struct nlattr;
// An RTA_VIA attribute: its family and the gateway of that family (*gw for
// family 2, *gw6 for family 10): 0, or -EINVAL with the reason.
int fib_parse_via(const struct nlattr *via, u8 *family, __be32 *gw, struct in6_addr *gw6, const char **msg);
// Counts nexthops with a class id in the namespace (the source check's fast path needs none).
void fib_class_id_users_add(struct net_namespace *net, int delta);
int fib_class_id_users(struct net_namespace *net);
// Marks the namespace as having LOCAL routes added by requests (the source check then looks them up).
void fib_note_custom_local_route(struct net_namespace *net);
// The namespace's address generation: cached sources older than it are stale.
int fib_address_generation(struct net_namespace *net);
void fib_address_generation_bump(struct net_namespace *net);
// The source address of a lookup result: the route's preferred one, else its nexthop's.
__be32 fib_lookup_result_source(struct net_namespace *net, struct fib_lookup_result *res);
// The source address a reply to a received packet leaves with.
__be32 fib_packet_reply_source(struct skbuff *skb);

struct seq_file;
struct net_namespace;
// The /proc/net views: "fib_triestat" of one table, and the iterators of
// "fib_trie" (every table's nodes) and "route" (the main table's leaves)
// with the sizes of their states.
void fib_triestat_show_table(struct seq_file *seq, struct fib_table *tb);
struct seq_ops;
extern const struct seq_ops fib_trie_seq_ops, fib_route_seq_ops;
extern const unsigned int fib_trie_seq_state_size, fib_route_seq_state_size;
// A namespace's table by id, or null.
struct fib_table *fib_table_find(struct net_namespace *net, u32 id);
// The table of an id (0: main), created when missing; NULL when it cannot be.
struct fib_table *fib_new_table(struct net_namespace *net, u32 id);
// The namespace's table hash: bucket b (id AND 255) of FIB_TABLE_BUCKETS.
inline constexpr unsigned int FIB_TABLE_BUCKETS = 256;
struct hlist_head *fib_table_bucket(struct net_namespace *net, unsigned int b);
// Calls fn for every table in bucket order until it returns non-zero: that value, or 0.
int fib_tables_walk(struct net_namespace *net, int (*fn)(struct fib_table *tb, void *ctx), void *ctx);
// The namespace's FIB sequence number, which every event on the chain advances.
unsigned int *fib_seq_of(struct net_namespace *net);

// ---- the FIB notifier chain of family 2 -------------------------------------------------------------------------

struct notifier_block;
struct netlink_extended_ack;
// A route event: the first route of a (prefix, table) group replaced or deleted.
struct fib_entry_notice {
  struct fib_notifier_info info;  // family 2
  u32 dst;                        // host order
  int dst_len;
  struct fib_info *fi;
  u8 tos;
  u8 type;
  u32 tb_id;
};
// A nexthop event: a nexthop of a route went down or came back.
struct fib_nh_notifier_info {
  struct fib_notifier_info info;  // family 2
  struct fib_nh_common *fib_nh;
};
// Sends to the namespace's chain (routing-netlink lock held; advances the
// sequence number) or to one listener (a replay): 0 or the refusal.
int fib4_notify_all(struct net_namespace *net, unsigned long event, struct fib_notifier_info *info);
int fib4_notify_one(struct notifier_block *nb, unsigned long event, struct fib_notifier_info *info);
// The replay providers: the sequence number plus the rules' change count,
// and the rules followed by every route.
unsigned int fib4_notifier_sequence(struct net_namespace *net);
int fib4_notifier_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack);
// Replays every table's routes to one listener: an entry-replace event per
// prefix group in key order; 0 or the first refusal.
int fib_tables_notify_all(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack);
// Removes every route of the table (the namespace is going away): the count removed.
int fib_table_flush_all(struct fib_table *tb);
// The route type of an address: in the local table, a given table, or the
// table of a device (the last answering UNICAST for another device's route).
struct skbuff;
struct in_device;
// The reverse-path check of a received packet's source: 1 accepted and directly
// connected, 0 accepted, -22 or -18 refused.
int fib_source_check(struct skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
                     struct in_device *in_dev, u32 *itag);
unsigned int inet_addr_type(struct net_namespace *net, __be32 addr);
unsigned int inet_addr_type_table(struct net_namespace *net, __be32 addr, u32 tb_id);
unsigned int inet_dev_addr_type(struct net_namespace *net, const struct net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(struct net_namespace *net, const struct net_device *dev, __be32 addr);

// ---- policy rules ------------------------------------------------------------------------------------------

struct fib_rule;
// The lookup through the namespace's IPv4 rules: 0 or a negative error (-ENETUNREACH when no rule decided).
int __fib_lookup(struct net_namespace *net, const struct fib_flow_key *fl, struct fib_lookup_result *res,
                 int flags);
// True once a rule request changed the namespace's IPv4 rules: lookups then walk them.
bool fib4_has_custom_rules(struct net_namespace *net);
// True while some rule selects by protocol or port: input routing then reads them from the packet.
bool fib4_rules_need_dissection(struct net_namespace *net);
// True when the rule is one of the three a namespace starts with, or as general.
bool fib4_rule_default(const struct fib_rule *rule);
// The IPv4 rules replayed to one listener of the FIB notifier chain (0 or
// the refusal), and their change count.
int ipv4_rules_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_extended_ack *extack);
unsigned int ipv4_rules_sequence(struct net_namespace *net);
// Gives the local table a trie of its own, moving its routes out of the main one: 0 or -ENOMEM.
int fib_tables_split(struct net_namespace *net);

// What a strictly checked route dump request asks for: a table, route
// protocol, type, flags or output device, and whether routes or cached
// exceptions are wanted.
struct netlink_dump_cb;
struct nlmsg_header;
struct route_dump_filter {
  u32 table;
  bool filter_set, dump_routes, dump_exceptions;
  u8 protocol, type;
  u32 flags;
  struct net_device *dev;
};
// Checks a strict route dump request and fills the filter from it: 0 or a negative error (reported in the extack).
// The multicast routing dump reads its requests through it too.
int ip_valid_fib_dump_req(struct net_namespace *net, const struct nlmsg_header *nlh, struct route_dump_filter *filter,
                          struct netlink_dump_cb *cb);
