// Nexthop objects: nexthops (and groups of them) that user space defines
// once under a numeric id and that any number of routes point at.
#pragma once

#include "net/ip6_fib.h"
#include "net/ip_fib.h"
#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/notifier.h"
#include "nolvo/rbtree.h"
#include "nolvo/rcupdate.h"
#include "nolvo/refcount.h"
#include "nolvo/types.h"

struct net_namespace;
struct netlink_extended_ack;
struct nlattr;
struct nexthop_object;

// Message types (routing netlink) and the notification group.
inline constexpr int RTM_NEWNEXTHOP = 104, RTM_DELNEXTHOP = 105, RTM_GETNEXTHOP = 106;
inline constexpr u32 RTNLGRP_NEXTHOP = 32;

// The message header (wire format).
struct nexthop_message_header {
  u8 family;
  u8 scope;
  u8 protocol;
  u8 resvd;
  u32 flags;
};
static_assert(sizeof(nexthop_message_header) == 8, "wire format");

// One member of a group attribute (wire format): weight is the stored weight - 1.
struct nexthop_grp {
  u32 id;
  u8 weight;
  u8 resvd1;
  u16 resvd2;
};
static_assert(sizeof(nexthop_grp) == 8, "wire format");

enum : int {
  NHA_ID = 1,
  NHA_GROUP = 2,
  NHA_GROUP_TYPE = 3,
  NHA_BLACKHOLE = 4,
  NHA_OIF = 5,
  NHA_GATEWAY = 6,
  NHA_ENCAP_TYPE = 7,
  NHA_ENCAP = 8,
  NHA_GROUPS = 9,
  NHA_MASTER = 10,
  NHA_FDB = 11,
  NHA_MAX = 11,
};

// A single nexthop.  `nh` is the path IPv4 routes take: the nexthop itself
// for family 2; for family 10 its IPv4 view (device, interface, scope, flags
// and the IPv6 gateway; the device reference is the IPv6 nexthop's), beside
// the IPv6 nexthop `nh6` that IPv6 routes take.
struct nexthop_info {
  struct hlist_node dev_link;  // in the namespace's device hash
  struct nexthop_object *owner;
  u8 family;
  bool reject;  // blackhole
  bool fdb;
  struct fib_nh_common nh;
  struct fib6_nh nh6;  // family 10 only
};

struct nexthop_group_entry {
  struct nexthop_object *member;
  u8 weight;  // 1-255
  atomic_t upper_bound;
  struct list_head member_link;  // in the member's grp_list
  struct nexthop_object *owner;
};

struct nexthop_group {
  struct nexthop_group *spare;  // same capacity; its spare points back
  u16 count;
  bool multipath;
  bool fdb;
  bool has_v4;
  struct nexthop_group_entry entries[];
};

struct nexthop_object {
  struct rb_tree_node tree_node;  // in the namespace's tree, by id
  struct list_head fi_list;       // IPv4 route infos using it
  struct list_head f6i_list;      // IPv6 routes using it (`fib6_info::nh_list`)
  struct list_head fdb_list;      // bridge forwarding entries using it
  struct list_head grp_list;      // group entries that contain it
  struct net_namespace *net;
  u32 id;
  u8 protocol;
  u8 flags;
  bool is_group;
  bool removed;  // erased from the tree; no new user may take it
  refcount_t refcnt;
  struct rcu_entry rcu;
  union {
    struct nexthop_info *info;
    struct nexthop_group *group;
  };
};

// Notifier events.
inline constexpr unsigned long NEXTHOP_EVENT_DEL = 0;

struct skbuff;
struct nlmsg_header;
struct netlink_dump_cb;
// The routing-netlink requests (the routing-netlink lock held).
int nexthop_new_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int nexthop_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int nexthop_get_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack);
int nexthop_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb);
// One message about the object: 0 or -EMSGSIZE (nothing added).
int nexthop_fill_message(struct skbuff *skb, struct nexthop_object *nh, int event, u32 port, u32 seq,
                         unsigned int flags);

struct nexthop_object *nexthop_find_by_id(struct net_namespace *net, u32 id);
// The object itself, or the group member a flow of this hash takes.
struct nexthop_object *nexthop_select_path(struct nexthop_object *nh, int hash);
int nexthop_check_for_ipv4_route(struct nexthop_object *nh, u8 scope, struct netlink_extended_ack *extack);
// The same with the reason in *msg.
int nexthop_check_ipv4_scope(struct nexthop_object *nh, u8 scope, const char **msg);
struct ip6_route_config;
// Whether an IPv6 route (cfg may be null) can use the object: 0 or -EINVAL.
int fib6_check_nexthop(struct nexthop_object *nh, const struct ip6_route_config *cfg,
                       struct netlink_extended_ack *extack);
// Calls fn on the IPv6 nexthop of the object, or of each group member in
// order: the first non-zero result, or 0.  A member of another family ends
// the walk with 0 (IPv6 routes never take such groups).
int nexthop_for_each_fib6_nh(struct nexthop_object *nh, int (*fn)(struct fib6_nh *nh, void *arg), void *arg);
int register_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb);
int unregister_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb);
void nexthop_free_rcu(struct rcu_entry *head);
// A route query's IP protocol: 0, or -EOPNOTSUPP "Unsupported ip proto".
int rtm_getroute_parse_ip_proto(const struct nlattr *attr, u8 *ip_proto, u8 family,
                                struct netlink_extended_ack *extack);

// References held by routes and group entries.
static inline bool nexthop_get(struct nexthop_object *nh) {
  return !nh->removed && refcount_inc_not_zero(&nh->refcnt);
}
void nexthop_put(struct nexthop_object *nh);

static inline bool nexthop_is_multipath(const struct nexthop_object *nh) {
  if (!nh->is_group) return false;
  const struct nexthop_group *g = rcu_dereference_raw(nh->group);
  return g->multipath;
}
static inline bool nexthop_is_blackhole(const struct nexthop_object *nh) {
  if (nh->is_group) {
    const struct nexthop_group *g = rcu_dereference_raw(nh->group);
    if (g->count > 1) return false;
    nh = g->entries[0].member;
  }
  return rcu_dereference_raw(nh->info)->reject;
}
// The number of paths a route through the object has.
static inline int nexthop_num_path(const struct nexthop_object *nh) {
  if (!nh->is_group) return 1;
  const struct nexthop_group *g = rcu_dereference_raw(nh->group);
  return g->multipath ? g->count : 1;
}
// Path i of the object (a group member's nexthop for groups).
static inline struct fib_nh_common *nexthop_fib_nhc(struct nexthop_object *nh, int i) {
  if (nh->is_group) {
    struct nexthop_group *g = rcu_dereference_raw(nh->group);
    nh = g->entries[i].member;
  }
  return &rcu_dereference_raw(nh->info)->nh;
}

// The weight of path i.
static inline int nexthop_path_weight(struct nexthop_object *nh, int i) {
  if (!nh->is_group) return 1;
  return rcu_dereference_raw(nh->group)->entries[i].weight;
}

// The IPv6 nexthop of a single IPv6 object, or of a group's first member
// (null when that member is not IPv6).
static inline struct fib6_nh *nexthop_fib6_nh(struct nexthop_object *nh) {
  if (nh->is_group) {
    struct nexthop_group *g = rcu_dereference_raw(nh->group);
    if (!g->count) return nullptr;
    nh = g->entries[0].member;
  }
  struct nexthop_info *nhi = rcu_dereference_raw(nh->info);
  return nhi->family == 10 ? &nhi->nh6 : nullptr;
}

// The next hop an IPv6 route stands for: its own, or its object's first
// IPv6 one (null when the object has none).
static inline struct fib6_nh *fib6_info_nh(struct fib6_info *f6i) {
  return f6i->nexthop_obj ? nexthop_fib6_nh(f6i->nexthop_obj) : &f6i->nh[0];
}

// The paths of a route information, whether its own or an object's.
static inline int fib_info_num_path(const struct fib_info *fi) {
  return fi->nexthop_obj ? nexthop_num_path(fi->nexthop_obj) : fi->nhs;
}
static inline struct fib_nh_common *fib_info_nhc(struct fib_info *fi, int i) {
  return fi->nexthop_obj ? nexthop_fib_nhc(fi->nexthop_obj, i) : &fi->nh[i];
}
static inline const struct fib_nh_common *fib_info_nhc(const struct fib_info *fi, int i) {
  return fi->nexthop_obj ? nexthop_fib_nhc(fi->nexthop_obj, i) : &fi->nh[i];
}
