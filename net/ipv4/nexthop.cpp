// Nexthop objects: each namespace keeps them in a tree by id and, for the
// single ones bound to a device, in a hash by interface index.  Requests over
// routing netlink add, replace, delete, get and dump them; routes hold
// references on them; a device that goes away takes its objects with it.
#include "net/nexthop.h"
#include "af_inet_internal.h"
#include "fib_kernel_routes.h"
#include "route_internal.h"
#include "net/arp.h"
#include "net/dst.h"
#include "net/inetdevice.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/l3mdev.h"
#include "net/lwtunnel.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/string.h"

namespace {

// Keeps next hops as shared, reference-counted objects that routes name by id. A request is
// checked into a nh_config, built into an object by create_single or create_group, and then linked
// into the tree or swapped into the object that already has the id. Lookups follow nh->info or
// nh->group under RCU, so a definition is replaced by publishing another record and freeing the
// old one after a grace period. An object lists its routes, and a single one also the group
// entries that name it. Removal follows these lists: routes go, groups shrink, and a group about
// to lose its last member is removed too.
constexpr unsigned int DEV_HASH_SIZE = 256;
constexpr u8 NH_FAMILY_INET = 2, NH_FAMILY_INET6 = 10;
constexpr u16 NH_GROUP_TYPE_MPATH = 0;

// tree holds an object from insert() until nexthop_remove(). devhash chains nexthop_info records
// rather than objects, so a replace can move a record to another object without relinking it.
// last_id is where the search for a free id resumes.
struct nexthop_net {
  struct rb_tree_root tree;
  struct hlist_head *devhash;
  u32 last_id;
  u32 seq;
  struct blocking_notifier_head chain;
};

unsigned int nexthop_net_id;

struct nexthop_net *nh_net(struct net_namespace *net) {
  return (struct nexthop_net *)net_generic(net, nexthop_net_id);
}

// Called after a change to the set of objects; a dump copies the count into cb->seq, which lets
// netlink notice a change between two parts of one dump. The count steps over 0 when it wraps:
// 0xFFFFFFFF is followed by 1.
void seq_bump(struct nexthop_net *nn) {
  if (!++nn->seq) nn->seq = 1;
}

// Folds the higher bytes into the low one. Index 258 (0x102) gives 0x102 ^ 0x1 = 0x103, masked to
// bucket 3. The mask works only while DEV_HASH_SIZE is a power of two. Different devices can share
// a bucket, so a walk must still compare the device.
unsigned int dev_bucket(int ifindex) {
  u32 i = (u32)ifindex;
  return (i ^ (i >> 8) ^ (i >> 16)) & (DEV_HASH_SIZE - 1);
}

// What a request names, once parsed.
struct nh_config {
  // 0 when the request names no id; nexthop_new_request then allocates one, or refuses if the
  // request is a replace.
  u32 id;
  u8 family;
  u8 protocol;
  u32 flags;
  int oif;
  bool blackhole;
  bool fdb;
  u8 gw_family;
  __be32 gw4;
  struct in6_addr gw6;
  // Points into the request message, as encap and nlh do. Nothing is copied, so the config must
  // not outlive the handling of that request.
  const struct nlattr *group;
  u16 group_type;
  struct nlattr *encap;  // the encapsulation and its kind, validated
  u16 encap_type;
  u16 nlflags;
  u32 port;
  const struct nlmsg_header *nlh;
  struct net_namespace *net;
};

// Who asked for a change, for notifications.
struct nh_req_info {
  u32 port;
  const struct nlmsg_header *nlh;
};

// Leaves msg for the requester and hands err back, so a check can refuse in one return statement.
int fail(struct netlink_extended_ack *extack, const char *msg, int err = -EINVAL) {
  nl_set_err_msg(extack, msg);
  return err;
}

// ---- the tree ---------------------------------------------------------------------------------------------

struct nexthop_object *tree_find(struct nexthop_net *nn, u32 id) {
  struct rb_tree_node *n = nn->tree.node;
  while (n) {
    struct nexthop_object *nh = rb_entry(n, struct nexthop_object, tree_node);
    if (id < nh->id) n = n->left;
    else if (id > nh->id) n = n->right;
    else return nh;
  }
  return nullptr;
}

// The object with the smallest id at least `from`, or null.
struct rb_tree_node *tree_first_from(struct nexthop_net *nn, u32 from) {
  struct rb_tree_node *n = nn->tree.node, *found = nullptr;
  while (n) {
    // A match is remembered and the search goes on to the left for a smaller one. With ids 3, 5
    // and 9, 5 at the root and from = 6, 5 is too small, 9 is recorded, and its empty left side
    // ends the walk with 9.
    if (rb_entry(n, struct nexthop_object, tree_node)->id >= from) {
      found = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return found;
}

// Links nh by its id: -EEXIST when the id is taken (*existing then names it).
int tree_insert(struct nexthop_net *nn, struct nexthop_object *nh, struct nexthop_object **existing) {
  // link is the address of the child pointer that was followed, so when the loop ends it is the
  // empty slot where the node belongs and parent is the node above it. On a duplicate nothing has
  // been linked and the tree is unchanged.
  struct rb_tree_node **link = &nn->tree.node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct nexthop_object *cur = rb_entry(parent, struct nexthop_object, tree_node);
    if (nh->id < cur->id) link = &parent->left;
    else if (nh->id > cur->id) link = &parent->right;
    else {
      *existing = cur;
      return -EEXIST;
    }
  }
  rb_link_node(&nh->tree_node, parent, link);
  rb_insert_color(&nh->tree_node, &nn->tree);
  return 0;
}

// The next free id after the last one handed out, or 0 after a full cycle.
u32 allocate_id(struct nexthop_net *nn) {
  u32 start = nn->last_id;
  do {
    // Id 0 is skipped on wrap, since it means "no id" in a request and "none free" as this
    // function's result. After 0xFFFFFFFF the next candidate is 1. last_id moves on even past ids
    // that are in use, so a freed id is not handed out again until the search comes round.
    if (!++nn->last_id) nn->last_id = 1;
    if (!tree_find(nn, nn->last_id)) return nn->last_id;
  } while (nn->last_id != start);
  return 0;
}

// ---- records and their release ---------------------------------------------------------------------------------

struct nexthop_group *group_alloc(u16 count) {
  // Zeroed, so unused entries have null members and count starts at 0. The caller sets count once
  // the entries are filled.
  return (struct nexthop_group *)kzalloc(sizeof(struct nexthop_group) + count * sizeof(struct nexthop_group_entry),
                                        GFP_KERNEL);
}

// Frees the record and its spare, which point at each other; only one step is followed. The
// members' references are not dropped here: the caller must have put them.
void group_free(struct nexthop_group *g) {
  if (!g) return;
  kfree(g->spare);
  kfree(g);
}

void release_single(struct nexthop_info *nhi) {
  if (!nhi) return;
  // Tears down the IPv6 part only when family still says IPv6. init_ipv6 sets family to 0 after a
  // failed setup, which keeps this from running a second time on the same nexthop.
  if (nhi->family == NH_FAMILY_INET6 && ipv6_stub->fib6_nh_teardown) ipv6_stub->fib6_nh_teardown(&nhi->nh6);
  // Routes built through the nexthop hold their own references on its
  // encapsulation.  An object's nexthop has no class id: the namespace is
  // not touched.
  fib_nexthop_release(nhi->owner->net, &nhi->nh);
  kfree(nhi);
}

// Runs as the RCU callback of the last nexthop_put. A group holds one reference on each member and
// drops it here, which can in turn queue a member for its own callback. The entries must already
// be off the members' lists, which nexthop_detach sees to.
void free_object(struct nexthop_object *nh) {
  if (nh->is_group) {
    struct nexthop_group *g = nh->group;
    if (g) {
      for (u16 i = 0; i < g->count; i++) nexthop_put(g->entries[i].member);
      group_free(g);
    }
  } else {
    release_single(nh->info);
  }
  kfree(nh);
}

// ---- group weights and path choice --------------------------------------------------------------------------

void nexthop_group_rebalance(struct nexthop_group *g) {
  // Splits the hash range 0 to 2^31 - 1 among the members by weight. Each upper_bound is the last
  // hash value of that member's share, so the bounds rise along the array and the final one is
  // 2147483647.
  u32 total = 0;
  for (u16 i = 0; i < g->count; i++) total += g->entries[i].weight;
  u32 w = 0;
  for (u16 i = 0; i < g->count; i++) {
    w += g->entries[i].weight;
    // The shift is done in 64 bits because w << 31 overflows 32 bits, and adding total / 2 rounds
    // to nearest. For weights 1 and 3 the bounds become 536870911 and 2147483647. total cannot be
    // 0 here, since a stored weight is at least 1.
    u64 bound = (((u64)w << 31) + total / 2) / total;
    atomic_set(&g->entries[i].upper_bound, (int)(bound - 1));
  }
}

// Recomputed when a group loses a member or a member's definition is replaced; create_group
// collects the same answer while it fills the entries.
bool group_has_v4(const struct nexthop_group *g) {
  for (u16 i = 0; i < g->count; i++) {
    const struct nexthop_object *m = g->entries[i].member;
    if (!m->is_group && m->info->family == NH_FAMILY_INET) return true;
  }
  return false;
}

// A member is a good choice unless its gateway's neighbour (ARP or neighbour
// discovery by its family) is known to fail.
bool member_good(struct nexthop_object *m) {
  const struct nexthop_info *nhi = rcu_dereference_raw(m->info);
  if (nhi->fdb) return true;
  struct neighbour *n;
  if (nhi->family == NH_FAMILY_INET6) {
    const struct fib6_nh *nh6 = &nhi->nh6;
    if (!nh6->dev || !ipv6_stub->nd_tbl) return true;
    n = neigh_lookup(ipv6_stub->nd_tbl, &nh6->gw, nh6->dev);
  } else {
    const struct fib_nh_common *nh = &nhi->nh;
    if (!nh->dev) return true;
    // On loopback and point-to-point devices the IPv4 neighbour is looked up under address 0
    // instead of the gateway.
    __be32 key = (nh->dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0 : nh->gw4;
    n = neigh_lookup(&arp_tbl, &key, nh->dev);
  }
  // No neighbour entry means nothing is known against the gateway, so the member stays eligible.
  // Otherwise traffic that has yet to create the entry would avoid this path.
  if (!n) return true;
  bool good = (READ_ONCE(n->state) & NUD_VALID) != 0;
  // The lookup returned a reference, so the state is read before it is given back.
  neigh_release(n);
  return good;
}

// ---- users' checks --------------------------------------------------------------------------------------------

int check_ipv4_scope(struct nexthop_object *nh, u8 scope, const char **msg) {
  auto refuse = [&](const char *text) {
    *msg = text;
    return -EINVAL;
  };
  if (nh->is_group) {
    struct nexthop_group *g = rcu_dereference_raw(nh->group);
    if (g->fdb) return refuse("Route cannot point to a fdb nexthop");
    if (scope == RT_SCOPE_HOST) return refuse("Route with host scope can not have multiple nexthops");
    // Only the first member's flags are tested for a group. entries[0] exists because check_group
    // refuses an empty list and a group losing its last member is removed rather than emptied.
    const struct nexthop_info *first = g->entries[0].member->info;
    if ((first->nh.flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) return refuse("Scope mismatch with nexthop");
    return 0;
  }
  const struct nexthop_info *nhi = nh->info;
  if (nhi->fdb) return refuse("Route cannot point to a fdb nexthop");
  // Host scope is for destinations on this machine, which a gateway contradicts. A single nexthop
  // without a gateway passes, while a group is refused at host scope whatever its members are.
  if (scope == RT_SCOPE_HOST && nhi->nh.gw_family) return refuse("Route with host scope can not have a gateway");
  if ((nhi->nh.flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) return refuse("Scope mismatch with nexthop");
  return 0;
}

} // namespace

// Takes no reference. The caller must keep the object from going away while using it, or take its
// own with nexthop_get as create_group does.
struct nexthop_object *nexthop_find_by_id(struct net_namespace *net, u32 id) {
  return tree_find(nh_net(net), id);
}

void nexthop_free_rcu(struct rcu_entry *head) { free_object(container_of(head, struct nexthop_object, rcu)); }

// The last put only queues the free, so a reader inside an RCU read section can go on using the
// object until it leaves the section.
void nexthop_put(struct nexthop_object *nh) {
  if (refcount_dec_and_test(&nh->refcnt)) call_rcu(&nh->rcu, nexthop_free_rcu);
}

// Chooses the member whose share contains hash, preferring one whose neighbour is good. No
// reference is taken on the result, so the caller must stay in the RCU section or take one itself.
struct nexthop_object *nexthop_select_path(struct nexthop_object *nh, int hash) {
  if (!nh->is_group) return nh;
  struct nexthop_group *g = rcu_dereference_raw(nh->group);
  struct nexthop_object *first = nullptr;
  for (u16 i = 0; i < g->count; i++) {
    struct nexthop_group_entry *e = &g->entries[i];
    // Bounds are inclusive and rising. With bounds 536870911 and 2147483647, hash 600000000 skips
    // the first member and takes the second. Once one member matches, the later ones match too and
    // serve as fallbacks when it is not good; earlier members are not tried.
    if (hash > atomic_read(&e->upper_bound)) continue;
    if (!first) first = e->member;
    if (member_good(e->member)) return e->member;
  }
  // With no good candidate the hash's own member is used, so a flow keeps its path even if every
  // neighbour looks bad. entries[0] covers a hash above all bounds.
  return first ? first : g->entries[0].member;
}

int nexthop_check_ipv4_scope(struct nexthop_object *nh, u8 scope, const char **msg) {
  return check_ipv4_scope(nh, scope, msg);
}

int nexthop_check_for_ipv4_route(struct nexthop_object *nh, u8 scope, struct netlink_extended_ack *extack) {
  const char *msg = nullptr;
  int err = check_ipv4_scope(nh, scope, &msg);
  if (err) nl_set_err_msg(extack, msg);
  return err;
}

// cfg is null when a replace rechecks existing routes; nexthop_check_ipv6_users has then tested
// their source prefixes itself. One IPv4 member is enough to refuse a whole group.
int fib6_check_nexthop(struct nexthop_object *nh, const struct ip6_route_config *cfg,
                       struct netlink_extended_ack *extack) {
  if (cfg && cfg->src_len) return fail(extack, "IPv6 routes using source address can not use nexthop objects");
  bool v4 = nh->is_group ? rcu_dereference_raw(nh->group)->has_v4 : rcu_dereference_raw(nh->info)->family == NH_FAMILY_INET;
  if (v4) return fail(extack, "IPv6 routes can not use an IPv4 nexthop");
  bool fdb = nh->is_group ? rcu_dereference_raw(nh->group)->fdb : rcu_dereference_raw(nh->info)->fdb;
  if (fdb) return fail(extack, "Route cannot point to a fdb nexthop");
  return 0;
}

// Calls fn on the IPv6 nexthop of a single object or of each IPv6 member, skipping IPv4 ones. The
// first nonzero result ends the walk and is returned, so 0 means fn accepted all of them or there
// were none.
int nexthop_for_each_fib6_nh(struct nexthop_object *nh, int (*fn)(struct fib6_nh *nh, void *arg), void *arg) {
  if (!nh->is_group) {
    struct nexthop_info *nhi = rcu_dereference_raw(nh->info);
    return nhi->family == NH_FAMILY_INET6 ? fn(&nhi->nh6, arg) : 0;
  }
  struct nexthop_group *g = rcu_dereference_raw(nh->group);
  for (u16 i = 0; i < g->count; i++) {
    struct nexthop_info *nhi = rcu_dereference_raw(g->entries[i].member->info);
    if (nhi->family != NH_FAMILY_INET6) continue;
    int err = fn(&nhi->nh6, arg);
    if (err) return err;
  }
  return 0;
}

int register_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb) {
  return blocking_notifier_chain_register(&nh_net(net)->chain, nb);
}

int unregister_nexthop_notifier(struct net_namespace *net, struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&nh_net(net)->chain, nb);
}

// Values 6 and 17 pass for either family, 1 only for IPv4 and 58 only for IPv6. *ip_proto is
// written before the check, so it holds the rejected value when -EOPNOTSUPP is returned.
int rtm_getroute_parse_ip_proto(const struct nlattr *attr, u8 *ip_proto, u8 family,
                                struct netlink_extended_ack *extack) {
  *ip_proto = nla_get_u8(attr);
  switch (*ip_proto) {
  case 6:
  case 17:
    return 0;
  case 1:
    if (family == NH_FAMILY_INET) return 0;
    break;
  case 58:
    if (family == NH_FAMILY_INET6) return 0;
    break;
  default:
    break;
  }
  nl_set_err_msg(extack, "Unsupported ip proto");
  return -EOPNOTSUPP;
}

// ---- messages ---------------------------------------------------------------------------------------------------

int nexthop_fill_message(struct skbuff *skb, struct nexthop_object *nh, int event, u32 port, u32 seq, unsigned int flags) {
  // The attributes written from here on must stay in step with message_size, which sizes the
  // buffer for notifications.
  struct nlmsg_header *nlh = nlmsg_put(skb, port, seq, event, sizeof(nexthop_message_header), (int)flags);
  if (!nlh) return -EMSGSIZE;
  auto *h = (nexthop_message_header *)nlmsg_data(nlh);
  h->family = 0;
  h->scope = 0;
  h->protocol = nh->protocol;
  h->resvd = 0;
  h->flags = nh->flags;
  if (nla_put_u32(skb, NHA_ID, nh->id)) goto full;
  if (nh->is_group) {
    struct nexthop_group *g = nh->group;
    if (g->fdb && nla_put_flag(skb, NHA_FDB)) goto full;
    if (nla_put_u16(skb, NHA_GROUP_TYPE, NH_GROUP_TYPE_MPATH)) goto full;
    struct nlattr *a = nla_reserve(skb, NHA_GROUP, (int)(g->count * sizeof(nexthop_grp)));
    if (!a) goto full;
    auto *p = (nexthop_grp *)nla_data(a);
    // The wire carries weight less one: a stored 4 goes out as 3. create_group adds the one back,
    // so what is dumped can be sent in again unchanged.
    for (u16 i = 0; i < g->count; i++) p[i] = {g->entries[i].member->id, (u8)(g->entries[i].weight - 1), 0, 0};
  } else {
    struct nexthop_info *nhi = nh->info;
    h->family = nhi->family;
    // A blackhole is reported by its flag alone. It is bound to the loopback device internally,
    // and leaving here keeps that interface out of the message.
    if (nhi->reject) {
      if (nla_put_flag(skb, NHA_BLACKHOLE)) goto full;
      goto done;
    }
    h->scope = nhi->nh.scope;
    if (nhi->fdb) {
      if (nla_put_flag(skb, NHA_FDB)) goto full;
    } else if (nhi->nh.dev && nla_put_u32(skb, NHA_OIF, (u32)nhi->nh.dev->ifindex)) {
      goto full;
    }
    if (nhi->nh.gw_family == NH_FAMILY_INET && nla_put(skb, NHA_GATEWAY, 4, &nhi->nh.gw4)) goto full;
    if (nhi->nh.gw_family == NH_FAMILY_INET6 && nla_put(skb, NHA_GATEWAY, 16, &nhi->nh.gw6)) goto full;
    // The encapsulation of an IPv6 object lives in nh6; init_ipv6 does not copy it into the IPv4
    // view, so the family decides where to look.
    struct tunnel_state *lws = nhi->family == NH_FAMILY_INET6 ? nhi->nh6.lwtstate : nhi->nh.lwtstate;
    if (lws && lwtunnel_fill_encap(skb, lws, NHA_ENCAP, NHA_ENCAP_TYPE) < 0) goto full;
  }
done:
  nlmsg_end(skb, nlh);
  return 0;
full:
  // Cuts the half-written message off again, so a dump can still send the complete messages
  // already in the buffer.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

namespace {

// An upper estimate of what nexthop_fill_message writes. A group counts the fdb flag even if
// unset, and a single object counts four bytes for an interface that may turn out to be an empty
// flag.
size_t message_size(const struct nexthop_object *nh) {
  size_t sz = nlmsg_align(sizeof(nexthop_message_header)) + nla_total_size(4);
  if (nh->is_group) return sz + nla_total_size(nh->group->count * sizeof(nexthop_grp)) + nla_total_size(2) +
                           nla_total_size(0);
  sz += nla_total_size(4);  // output interface or a flag
  const struct nexthop_info *nhi = nh->info;
  const struct fib_nh_common *fnh = &nhi->nh;
  if (fnh->gw_family == NH_FAMILY_INET) sz += nla_total_size(4);
  if (fnh->gw_family == NH_FAMILY_INET6) sz += nla_total_size(16);
  struct tunnel_state *lws = nhi->family == NH_FAMILY_INET6 ? nhi->nh6.lwtstate : fnh->lwtstate;
  if (lws) sz += (size_t)lwtunnel_get_encap_size(lws) + nla_total_size(2);
  return sz;
}

// Tells the RTNLGRP_NEXTHOP listeners of a change. Without info the message has port and sequence
// 0. A failure reaches the listeners as a socket error, so they can tell that they missed
// something.
void nexthop_notify_change(int event, struct nexthop_object *nh, const struct nh_req_info *info) {
  struct net_namespace *net = nh->net;
  const struct nlmsg_header *req = info ? info->nlh : nullptr;
  u32 port = info ? info->port : 0;
  struct skbuff *skb = nlmsg_new(message_size(nh), in_serving_softirq() ? GFP_ATOMIC : GFP_KERNEL);
  int err = -ENOBUFS;
  if (!skb) goto errout;
  err = nexthop_fill_message(skb, nh, event, port, req ? req->seq : 0, req ? req->flags : 0);
  if (err < 0) {
    // The buffer was sized by message_size, so running out of room means that the two functions
    // disagree.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, net, port, RTNLGRP_NEXTHOP, req, GFP_KERNEL);
  return;
errout:
  rtnl_set_sk_err(net, RTNLGRP_NEXTHOP, err);
}

// ---- removal ---------------------------------------------------------------------------------------------------

void nexthop_remove(struct nexthop_object *nh, const struct nh_req_info *info);

// The routes using nh go: route infos are marked dead and purged.
void detach_routes(struct nexthop_object *nh) {
  bool any = false;
  struct fib_info *fi;
  list_for_each_entry(fi, &nh->fi_list, nexthop_object_link) {
    // All route infos are marked first and purged in one pass afterwards, so the tables are walked
    // once however many routes use nh, and fi_list is not changed during this walk.
    fi->flags |= RTNH_F_DEAD;
    any = true;
  }
  if (any) fib_tables_purge_dead(nh->net);
  // The IPv6 routes go through the IPv6 stub, announced only in compatibility mode.
  bool quiet = !inet_net_defaults(nh->net)->nexthop_compat_mode;
  struct fib6_info *f6i, *next;
  list_for_each_entry_safe(f6i, next, &nh->f6i_list, nh_list) {
    fib6_info_hold(f6i);
    ipv6_stub->ip6_route_remove_entry(nh->net, f6i, quiet);
  }
}

// Takes nh out of the group that entry e belongs to.
void leave_group(struct nexthop_group_entry *e, const struct nh_req_info *info) {
  struct nexthop_object *owner = e->owner;
  struct nexthop_group *g = owner->group;
  // The last member is leaving, so the group goes instead of becoming empty. The removal detaches
  // the group's entries, which takes e off its member's list as well.
  if (g->count == 1) {
    nexthop_remove(owner, info);
    return;
  }
  // The smaller group is built in the spare record while readers still use the current one. It has
  // enough room because both records were allocated for the original count and a group only
  // shrinks. No allocation is needed, so removing a member cannot fail for lack of memory.
  struct nexthop_group *next = g->spare;
  u16 j = 0;
  for (u16 i = 0; i < g->count; i++) {
    struct nexthop_group_entry *cur = &g->entries[i];
    if (cur == e) continue;
    struct nexthop_group_entry *n = &next->entries[j++];
    n->member = cur->member;
    n->weight = cur->weight;
    n->owner = owner;
    // The member's list now links the entry of the record that will be published.
    list_replace(&cur->member_link, &n->member_link);
    INIT_LIST_HEAD(&cur->member_link);
  }
  // Takes e off the leaving member's grp_list. The loop in nexthop_detach relies on this to come
  // to an end.
  list_del_init(&e->member_link);
  next->count = j;
  next->multipath = g->multipath;
  next->fdb = g->fdb;
  next->has_v4 = group_has_v4(next);
  // The shares must be computed before the record is published. Removing the member of weight 1
  // from weights 1, 1 and 2 leaves total 3, and the bounds are set anew to cover the whole hash
  // range.
  nexthop_group_rebalance(next);
  next->spare = g;
  rcu_assign_pointer(owner->group, next);
  // Readers may still be walking the old record. It can be cleared for reuse as the spare only
  // after they have finished.
  synchronize_net();
  // The old record is the spare now: clear its members.
  struct nexthop_object *gone = e->member;
  memset(g->entries, 0, g->count * sizeof(struct nexthop_group_entry));
  g->count = 0;
  // Drops the reference the group held. e lay inside the cleared record, which is why its member
  // was saved before the memset.
  nexthop_put(gone);
  if (info) nexthop_notify_change(RTM_NEWNEXTHOP, owner, info);
}

// Cuts nh loose from its routes, its device and its groups without dropping a reference. It also
// serves objects that never stayed in the tree: a failed insertion, and the old definition after a
// replace.
void nexthop_detach(struct nexthop_object *nh, const struct nh_req_info *info) {
  detach_routes(nh);
  if (nh->is_group) {
    struct nexthop_group *g = nh->group;
    // A group's entries leave their members' lists here, but the references on the members stay
    // until free_object.
    for (u16 i = 0; i < g->count; i++) list_del_init(&g->entries[i].member_link);
  } else {
    struct nexthop_info *nhi = nh->info;
    // Fdb nexthops and those whose creation found no device were never hashed.
    if (!nhi->fdb && !hlist_unhashed(&nhi->dev_link)) hlist_del_init(&nhi->dev_link);
    // The head is taken afresh each round because leave_group moves list links to other records
    // and may remove a whole group.
    while (!list_empty(&nh->grp_list)) {
      struct nexthop_group_entry *e = list_first_entry(&nh->grp_list, struct nexthop_group_entry, member_link);
      leave_group(e, info);
    }
  }
  synchronize_net();
}

// The order matters: the notifier chain runs while the object is still complete, and the delete
// message is built before detaching. Leaving the tree early means no lookup by id can find the
// object during the rest. The final put drops the reference set at creation. A null info removes
// without netlink messages.
void nexthop_remove(struct nexthop_object *nh, const struct nh_req_info *info) {
  struct nexthop_net *nn = nh_net(nh->net);
  blocking_notifier_call_chain(&nn->chain, NEXTHOP_EVENT_DEL, nh);
  rb_erase(&nh->tree_node, &nn->tree);
  nh->removed = true;
  if (info) nexthop_notify_change(RTM_DELNEXTHOP, nh, info);
  nexthop_detach(nh, info);
  seq_bump(nn);
  nexthop_put(nh);
}

// ---- request parsing -----------------------------------------------------------------------------------------------

struct nh_policy_table {
  struct nla_policy p[NHA_MAX + 1];
  // p starts zeroed, so an attribute without an entry below has policy type 0.
  constexpr nh_policy_table() : p{} {
    p[NHA_ID].type = NLA_U32;
    p[NHA_GROUP].type = NLA_BINARY;
    p[NHA_GROUP_TYPE].type = NLA_U16;
    p[NHA_BLACKHOLE].type = NLA_FLAG;
    p[NHA_OIF].type = NLA_U32;
    p[NHA_GATEWAY].type = NLA_BINARY;
    p[NHA_ENCAP_TYPE].type = NLA_U16;
    p[NHA_ENCAP].type = NLA_NESTED;
    p[NHA_GROUPS].type = NLA_FLAG;
    p[NHA_MASTER].type = NLA_U32;
    p[NHA_FDB].type = NLA_FLAG;
  }
};
constexpr nh_policy_table nh_policy;

int check_group(struct net_namespace *net, struct nlattr **tb, struct netlink_extended_ack *extack) {
  const struct nlattr *a = tb[NHA_GROUP];
  int len = nla_len(a);
  // An empty list is refused as well as a ragged one, so a group starts with at least one member.
  if (!len || len % (int)sizeof(nexthop_grp)) return fail(extack, "Invalid length for nexthop group attribute");
  int n = len / (int)sizeof(nexthop_grp);
  const auto *grp = (const nexthop_grp *)nla_data(a);
  for (int i = 0; i < n; i++) {
    if (grp[i].resvd1 || grp[i].resvd2) return fail(extack, "Reserved fields in nexthop_grp must be 0");
    // The stored weight is this value plus one in a u8, so 255 would wrap to 0 and give the member
    // no share. 254 becomes 255, the largest weight.
    if (grp[i].weight == 255) return fail(extack, "Invalid value for weight");
    for (int j = i + 1; j < n; j++)
      if (grp[i].id == grp[j].id) return fail(extack, "Nexthop id can not be used twice in a group");
  }
  bool want_fdb = tb[NHA_FDB] != nullptr;
  u8 family = 0;
  for (int i = 0; i < n; i++) {
    struct nexthop_object *m = nexthop_find_by_id(net, grp[i].id);
    if (!m) return fail(extack, "Invalid nexthop id");
    // Groups do not nest. Code that follows entries[i].member->info depends on this.
    if (m->is_group) return fail(extack, "Multipath group can not be a nexthop within a group");
    const struct nexthop_info *nhi = m->info;
    if (nhi->reject && n > 1) return fail(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
    // An fdb group must consist of fdb nexthops of one family, and an ordinary group may contain
    // none. family is taken from the first member and compared from the second on.
    if (want_fdb) {
      if (!nhi->fdb) return fail(extack, "FDB nexthop group can only have fdb nexthops");
      if (i && nhi->family != family) return fail(extack, "FDB nexthop group cannot have mixed family nexthops");
      family = nhi->family;
    } else if (nhi->fdb) {
      return fail(extack, "Non FDB nexthop group cannot have fdb nexthops");
    }
  }
  // The range covers the attributes describing a single nexthop. NHA_FDB lies outside it and is
  // allowed, as the checks above use it.
  for (int t = NHA_BLACKHOLE; t <= NHA_MASTER; t++)
    if (tb[t]) return fail(extack, "No other attributes can be set in nexthop groups");
  return 0;
}

int request_to_config(struct net_namespace *net, struct skbuff *skb, struct nlmsg_header *nlh, struct nh_config *cfg,
                      struct netlink_extended_ack *extack) {
  *cfg = {};
  struct nlattr *tb[NHA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(nexthop_message_header), tb, NHA_MAX, nh_policy.p, extack);
  if (err < 0) return err;
  const auto *h = (const nexthop_message_header *)nlmsg_data(nlh);
  if (h->scope || h->resvd) return fail(extack, "Invalid values in ancillary header");
  if (h->flags & ~RTNH_F_ONLINK) return fail(extack, "Invalid nexthop flags in ancillary header");
  switch (h->family) {
  case NH_FAMILY_INET:
  case NH_FAMILY_INET6:
    break;
  case 0:
    // Only a group may leave the family out, since its members bring their own. Any other request
    // with family 0 falls through to the refusal.
    if (tb[NHA_GROUP]) break;
    [[fallthrough]];
  default:
    return fail(extack, "Invalid address family");
  }
  // These two attributes are filters for dumps and mean nothing when an object is created.
  if (tb[NHA_GROUPS] || tb[NHA_MASTER]) return fail(extack, "Invalid attributes in request");
  cfg->nlflags = nlh->flags;
  cfg->port = netlink_cb_of(skb)->port;
  cfg->nlh = nlh;
  cfg->net = net;
  cfg->family = h->family;
  cfg->protocol = h->protocol;
  cfg->flags = h->flags;
  if (tb[NHA_ID]) cfg->id = nla_get_u32(tb[NHA_ID]);
  if (tb[NHA_FDB]) {
    if (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE])
      return fail(extack, "Fdb attribute can not be used with encap, oif or blackhole");
    if (h->flags) return fail(extack, "Unsupported nexthop flags in ancillary header");
    cfg->fdb = true;
  }
  if (tb[NHA_GROUP]) {
    if (h->family) return fail(extack, "Invalid family for group");
    cfg->group = tb[NHA_GROUP];
    if (tb[NHA_GROUP_TYPE]) cfg->group_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
    if (cfg->group_type != NH_GROUP_TYPE_MPATH) return fail(extack, "Invalid group type");
    // A group is finished here: its attributes are checked together by check_group, and none of
    // the device or gateway rules below apply.
    return check_group(net, tb, extack);
  }
  if (tb[NHA_BLACKHOLE]) {
    if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE] || tb[NHA_FDB])
      return fail(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
    cfg->blackhole = true;
    return 0;
  }
  if (!cfg->fdb && !tb[NHA_OIF])
    return fail(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
  if (!cfg->fdb) {
    cfg->oif = (int)nla_get_u32(tb[NHA_OIF]);
    // Index 0 names no device and is refused like an unknown one. The device must also be up with
    // carrier, because a later loss of either removes its nexthops.
    struct net_device *dev = cfg->oif ? __dev_get_by_index(net, cfg->oif) : nullptr;
    if (!dev) return fail(extack, "Invalid device index");
    if (!(dev->flags & IFF_UP)) return fail(extack, "Nexthop device is not up", -ENETDOWN);
    if (!netif_carrier_ok(dev)) return fail(extack, "Carrier for nexthop device is down", -ENETDOWN);
  }
  if (tb[NHA_GATEWAY]) {
    const struct nlattr *gw = tb[NHA_GATEWAY];
    switch (h->family) {
    case NH_FAMILY_INET:
      if (nla_len(gw) != 4) return fail(extack, "Invalid gateway");
      memcpy(&cfg->gw4, nla_data(gw), 4);
      cfg->gw_family = NH_FAMILY_INET;
      break;
    case NH_FAMILY_INET6:
      if (nla_len(gw) != 16) return fail(extack, "Invalid gateway");
      memcpy(&cfg->gw6, nla_data(gw), 16);
      cfg->gw_family = NH_FAMILY_INET6;
      break;
    default:
      return fail(extack, "Unknown address family for gateway");
    }
  } else if (h->flags & RTNH_F_ONLINK) {
    return fail(extack, "ONLINK flag can not be set for nexthop without a gateway");
  }
  if (tb[NHA_ENCAP]) {
    // The encapsulation and its type are accepted only as a pair; either one alone is an error.
    if (!tb[NHA_ENCAP_TYPE]) return fail(extack, "LWT encapsulation type is missing");
    cfg->encap_type = nla_get_u16(tb[NHA_ENCAP_TYPE]);
    err = lwtunnel_valid_encap_type(cfg->encap_type, extack);
    if (err < 0) return err;
    cfg->encap = tb[NHA_ENCAP];
  } else if (tb[NHA_ENCAP_TYPE]) {
    return fail(extack, "LWT encapsulation attribute is missing");
  }
  return 0;
}

// ---- creation ---------------------------------------------------------------------------------------------------

struct nexthop_object *object_alloc(void) {
  auto *nh = (struct nexthop_object *)kzalloc(sizeof(struct nexthop_object), GFP_KERNEL);
  if (!nh) return nullptr;
  // The list heads must be valid even if creation fails later, because the undo path walks them
  // through nexthop_detach.
  INIT_LIST_HEAD(&nh->fi_list);
  INIT_LIST_HEAD(&nh->f6i_list);
  INIT_LIST_HEAD(&nh->fdb_list);
  INIT_LIST_HEAD(&nh->grp_list);
  return nh;
}

struct nexthop_object *create_group(struct nh_config *cfg) {
  int n = nla_len(cfg->group) / (int)sizeof(nexthop_grp);
  const auto *grp = (const nexthop_grp *)nla_data(cfg->group);
  struct nexthop_object *nh = object_alloc();
  // Both records are allocated up front so that a later removal of a member needs no memory.
  struct nexthop_group *g = group_alloc((u16)n), *spare = group_alloc((u16)n);
  if (!nh || !g || !spare) {
    kfree(nh);
    kfree(g);
    kfree(spare);
    return (struct nexthop_object *)ERR_PTR(-ENOMEM);
  }
  nh->is_group = true;
  g->spare = spare;
  spare->spare = g;
  for (int i = 0; i < n; i++) {
    struct nexthop_object *m = nexthop_find_by_id(cfg->net, grp[i].id);
    // A reference is taken on each member for as long as it is in the group. If one cannot be had,
    // entries 0 to i - 1 are unlinked and put by hand, since count is still 0 and group_free does
    // not touch members.
    if (!m || !nexthop_get(m)) {
      for (int j = 0; j < i; j++) {
        list_del(&g->entries[j].member_link);
        nexthop_put(g->entries[j].member);
      }
      group_free(g);
      kfree(nh);
      return (struct nexthop_object *)ERR_PTR(-ENOENT);
    }
    struct nexthop_group_entry *e = &g->entries[i];
    if (m->info->family == NH_FAMILY_INET) g->has_v4 = true;
    e->member = m;
    // Wire weight 0 becomes 1, so each member gets a share of the hash range.
    e->weight = (u8)(grp[i].weight + 1);
    e->owner = nh;
    list_add_tail(&e->member_link, &m->grp_list);
  }
  // Set before the rebalance, which loops up to count and would otherwise do nothing.
  g->count = (u16)n;
  g->multipath = cfg->group_type == NH_GROUP_TYPE_MPATH;
  if (g->multipath) nexthop_group_rebalance(g);
  g->fdb = cfg->fdb;
  nh->group = g;
  return nh;
}

// The IPv4 nexthop of a single object: checked in the device's table and bound to it.
int init_ipv4(struct nh_config *cfg, struct nexthop_object *nh, struct nexthop_info *nhi,
              struct netlink_extended_ack *extack) {
  struct fib_nh_common *fnh = &nhi->nh;
  // The route configuration of the nexthop: a blackhole's interface is the
  // loopback device, checked like any device nexthop; a gateway of 0.0.0.0
  // is no gateway.
  struct fib_route_config rc = {};
  rc.net = cfg->net;
  rc.oif = cfg->oif;
  rc.gw_family = cfg->gw_family == NH_FAMILY_INET && cfg->gw4 ? NH_FAMILY_INET : 0;
  rc.gw4 = rc.gw_family ? cfg->gw4 : 0;
  rc.flags = cfg->flags;
  rc.nlflags = cfg->nlflags;
  rc.encap = cfg->encap;
  rc.encap_type = cfg->encap_type;
  const char *msg = nullptr;
  int err = fib_nexthop_init(cfg->net, fnh, &rc, 1, &msg);
  if (err) {
    if (msg) nl_set_err_msg(extack, msg);
    return err;
  }
  // An fdb nexthop has no device, so the check against a routing table and the source address
  // choice are left out.
  if (cfg->fdb) return 0;
  u32 table = l3mdev_fib_table_by_index(cfg->net, cfg->oif);
  err = fib_nexthop_check(cfg->net, fnh, table ? table : RT_TABLE_MAIN, RT_SCOPE_UNIVERSE, &msg);
  if (err) {
    if (msg) nl_set_err_msg(extack, msg);
    return err;
  }
  nh->flags = (u8)fnh->flags;
  // The source is chosen for a scope one below the nexthop's own: 253 gives 252. A scope of 0
  // stays 0 instead of wrapping to 255.
  fib_nexthop_update_source(fnh, fnh->scope ? (u8)(fnh->scope - 1) : 0);
  return 0;
}

// The IPv6 nexthop of a single object, set up by the IPv6 stub, and its IPv4 view.
int init_ipv6(struct nh_config *cfg, struct nexthop_object *nh, struct nexthop_info *nhi,
              struct netlink_extended_ack *extack) {
  struct ip6_route_config c = {};
  u32 table = l3mdev_fib_table_by_index(cfg->net, cfg->oif);
  c.table = table ? table : RT6_TABLE_MAIN;
  c.ifindex = cfg->oif;
  c.gateway = cfg->gw6;
  c.flags = cfg->flags;
  // An all-zero gateway address means there is none, whether the attribute was missing or held
  // zeros.
  if (!ipv6_addr_any(&cfg->gw6)) c.flags |= RTF6_GATEWAY;
  c.nlinfo.nlh = cfg->nlh;
  c.nlinfo.net = cfg->net;
  c.nlinfo.portid = cfg->port;
  c.encap = cfg->encap;
  c.encap_type = cfg->encap_type;
  c.is_fdb = cfg->fdb;
  struct fib6_nh *nh6 = &nhi->nh6;
  int err = ipv6_stub->fib6_nh_setup(cfg->net, nh6, &c, GFP_KERNEL, extack);
  if (err) {
    // A failed setup can leave parts behind, which are torn down at once. -EAFNOSUPPORT is the
    // exception: IPv6 is not available and there is nothing to undo.
    if (err != -EAFNOSUPPORT && ipv6_stub->fib6_nh_teardown) ipv6_stub->fib6_nh_teardown(nh6);
    // What the IPv4 view would release was never taken.
    nhi->family = 0;
    return err;
  }
  nh6->scope = RT_SCOPE_LINK;
  nh->flags = nh6->flags;
  // The IPv4 view: routes of family 2 through this object reach the IPv6 gateway.
  struct fib_nh_common *fnh = &nhi->nh;
  fnh->family = 10;
  fnh->dev = nh6->dev;
  // The IPv4 view takes its own device reference in addition to whatever nh6 holds, because
  // release_single releases the two parts separately.
  if (fnh->dev) dev_hold(fnh->dev);
  fnh->oif = nh6->oif;
  fnh->flags = nh6->flags;
  fnh->gw_family = nh6->gw_family;
  fnh->gw6 = nh6->gw;
  return 0;
}

struct nexthop_object *create_single(struct nh_config *cfg, struct netlink_extended_ack *extack) {
  struct nexthop_object *nh = object_alloc();
  auto *nhi = (struct nexthop_info *)kzalloc(sizeof(struct nexthop_info), GFP_KERNEL);
  if (!nh || !nhi) {
    kfree(nh);
    kfree(nhi);
    return (struct nexthop_object *)ERR_PTR(-ENOMEM);
  }
  nh->flags = (u8)cfg->flags;
  nh->info = nhi;
  // Must be set before init_ipv4 or init_ipv6 runs: release_single goes through nhi->owner if they
  // fail.
  nhi->owner = nh;
  nhi->family = cfg->family;
  nhi->fdb = cfg->fdb;
  INIT_HLIST_NODE(&nhi->dev_link);
  struct fib_nh_common *fnh = &nhi->nh;
  fnh->scope = RT_SCOPE_LINK;
  fnh->weight = 1;
  if (cfg->blackhole) {
    // A blackhole is bound to the namespace's loopback device.
    nhi->reject = true;
    // The interface is filled in here because a blackhole request may not name one; the family's
    // setup then treats it like any device nexthop.
    cfg->oif = cfg->net->loopback_dev->ifindex;
  }
  int err = cfg->family == NH_FAMILY_INET6 ? init_ipv6(cfg, nh, nhi, extack) : init_ipv4(cfg, nh, nhi, extack);
  if (err) {
    // Nothing else has seen the object yet, so it is freed directly, without a grace period.
    release_single(nhi);
    kfree(nh);
    return (struct nexthop_object *)ERR_PTR(err);
  }
  struct net_device *dev = nhi->family == NH_FAMILY_INET6 ? nhi->nh6.dev : fnh->dev;
  // Hashing is left to the very end, so device events cannot find a nexthop that failed to set up.
  // An fdb nexthop stays out of the hash and is not removed by device events.
  if (!nhi->fdb && dev) hlist_add_head(&nhi->dev_link, &nh_net(cfg->net)->devhash[dev_bucket(dev->ifindex)]);
  return nh;
}

// ---- replacement ----------------------------------------------------------------------------------------------------

int check_ipv4_users(struct nexthop_object *old, struct nexthop_object *nh, struct netlink_extended_ack *extack) {
  struct fib_info *fi;
  list_for_each_entry(fi, &old->fi_list, nexthop_object_link) {
    int err = nexthop_check_for_ipv4_route(nh, fi->scope, extack);
    if (err) return err;
  }
  return 0;
}

// The IPv6 routes through old must be able to take nh.
int nexthop_check_ipv6_users(struct nexthop_object *old, struct nexthop_object *nh, struct netlink_extended_ack *extack) {
  if (list_empty(&old->f6i_list)) return 0;
  struct fib6_info *f6i;
  list_for_each_entry(f6i, &old->f6i_list, nh_list) {
    if (f6i->src.plen) return fail(extack, "IPv6 routes using source address can not use nexthop objects");
  }
  return fib6_check_nexthop(nh, nullptr, extack);
}

// The routes of both families must be able to use nh in place of old. Nothing is changed, so a
// refusal leaves old as it was.
int check_users(struct nexthop_object *old, struct nexthop_object *nh, struct netlink_extended_ack *extack) {
  int err = check_ipv4_users(old, nh, extack);
  return err ? err : nexthop_check_ipv6_users(old, nh, extack);
}

int drop_routes_of(struct fib6_nh *nh6, void *) {
  ipv6_stub->fib6_nh_drop_routes(nh6);
  return 0;
}

// Gives old the definition of nh while old keeps its id, its routes and its groups, so no route
// has to be touched to follow the change. All checks come before the swap; after it nothing can
// fail. nh ends up with the former definition and is released here, so the caller must not use it
// after success.
int replace(struct nexthop_object *old, struct nexthop_object *nh, struct netlink_extended_ack *extack) {
  int err = check_users(old, nh, extack);
  if (err) return err;
  // The groups containing old (only a single object is a member) must take nh too.
  bool blackhole = nexthop_is_blackhole(nh);
  struct nexthop_group_entry *e;
  list_for_each_entry(e, &old->grp_list, member_link) {
    struct nexthop_group *g = e->owner->group;
    if (blackhole && g->multipath && g->count > 1)
      return fail(extack, "Blackhole nexthop can not be a member of a group with more than one path");
    // Routes do not point at old alone: those through a group reach it as a member and must accept
    // the new definition too.
    err = check_users(e->owner, nh, extack);
    if (err) return err;
  }
  if (old->is_group != nh->is_group)
    return fail(extack, old->is_group ? "Can not replace a nexthop group with a nexthop."
                                      : "Can not replace a nexthop with a nexthop group.");
  if (old->is_group) {
    struct nexthop_group *og = old->group, *ng = nh->group;
    // The entries must name the object that holds their record, since leave_group finds the group
    // through e->owner. The spare records need no such change: owner is written when they are
    // filled.
    for (u16 i = 0; i < og->count; i++) og->entries[i].owner = nh;
    for (u16 i = 0; i < ng->count; i++) ng->entries[i].owner = old;
    rcu_assign_pointer(old->group, ng);
    rcu_assign_pointer(nh->group, og);
  } else {
    struct nexthop_info *oi = old->info, *ni = nh->info;
    // The device hash links stay with their records.
    oi->owner = nh;
    ni->owner = old;
    rcu_assign_pointer(old->info, ni);
    rcu_assign_pointer(nh->info, oi);
    old->protocol = nh->protocol;
    old->flags = nh->flags;
    // A member's family may have changed with its definition, so the IPv4 mark of each group
    // containing it is worked out again.
    list_for_each_entry(e, &old->grp_list, member_link) {
      struct nexthop_group *g = e->owner->group;
      g->has_v4 = group_has_v4(g);
    }
  }
  if (!list_empty(&old->fi_list)) ip_route_cache_flush(old->net);
  struct fib6_info *f6i;
  // The stamps go up every route's tree path and so run under the table
  // lock, which is bottom halves off.
  local_bh_disable();
  list_for_each_entry(f6i, &old->f6i_list, nh_list) ipv6_stub->fib6_update_sernum(old->net, f6i);
  local_bh_enable();
  if (old->is_group) {
    synchronize_net();
    // The routes cached on the members of the definition replaced go.
    if (ipv6_stub->fib6_nh_drop_routes) nexthop_for_each_fib6_nh(nh, drop_routes_of, nullptr);
  }
  // nh now holds the old definition and goes.
  nexthop_detach(nh, nullptr);
  nexthop_put(nh);
  return 0;
}

// Announces the routes through nh again after its definition changed.
void nexthop_routes_reannounce(struct nexthop_object *nh, const struct nh_req_info *req) {
  if (!list_empty(&nh->fi_list)) {
    struct fib_info *fi;
    // The mark picks out the infos that fib_tables_notify_updated should announce. It is cleared
    // straight after, so a later announcement does not repeat them.
    list_for_each_entry(fi, &nh->fi_list, nexthop_object_link) fi->nexthop_updated = true;
    fib_tables_notify_updated(nh->net, req->nlh, req->port);
    list_for_each_entry(fi, &nh->fi_list, nexthop_object_link) fi->nexthop_updated = false;
  }
  struct nl_info info = {req->nlh, nh->net, req->port, false, false};
  struct fib6_info *f6i;
  list_for_each_entry(f6i, &nh->f6i_list, nh_list) ipv6_stub->fib6_entry_replace_notify(nh->net, f6i, &info);
}

// On a plain insertion *target is nh. On a replace it is the existing object, and nh has already
// been released, so the caller must go on with *target.
int insert(struct nexthop_net *nn, struct nexthop_object *nh, struct nh_config *cfg, bool *replaced,
           struct nexthop_object **target, struct netlink_extended_ack *extack) {
  struct nexthop_object *existing = nullptr;
  int err = tree_insert(nn, nh, &existing);
  *replaced = false;
  *target = nh;
  if (err == -EEXIST) {
    if (!(cfg->nlflags & NLM_F_REPLACE_FLAG)) return -EEXIST;
    err = replace(existing, nh, extack);
    if (!err) {
      *replaced = true;
      *target = existing;
    }
    return err;
  }
  // A replace without create needs an existing object. The probe has just linked nh, so it is
  // unlinked again before refusing; the caller's undo path does not touch the tree.
  if ((cfg->nlflags & NLM_F_REPLACE_FLAG) && !(cfg->nlflags & NLM_F_CREATE_FLAG)) {
    rb_erase(&nh->tree_node, &nn->tree);
    return fail(extack, "Replace specified without create and no entry exists", -ENOENT);
  }
  return 0;
}

} // namespace

// ---- request handlers --------------------------------------------------------------------------------------------------

int nexthop_new_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nexthop_net *nn = nh_net(net);
  struct nh_config cfg;
  int err = request_to_config(net, skb, nlh, &cfg, extack);
  if (err) return err;
  if (!cfg.id) {
    if (cfg.nlflags & NLM_F_REPLACE_FLAG) return fail(extack, "Replace requires nexthop id");
    cfg.id = allocate_id(nn);
    if (!cfg.id) return fail(extack, "No unused id");
  }
  struct nexthop_object *nh = cfg.group ? create_group(&cfg) : create_single(&cfg, extack);
  if (IS_ERR(nh)) return (int)PTR_ERR(nh);
  refcount_set(&nh->refcnt, 1);
  nh->id = cfg.id;
  nh->protocol = cfg.protocol;
  // id must be set before insert, which sorts by it, and net before any undo, because
  // nexthop_detach reads the namespace's settings.
  nh->net = net;
  bool replaced;
  struct nexthop_object *target;
  err = insert(nn, nh, &cfg, &replaced, &target, extack);
  if (err) {
    // insert has left nh out of the tree, so only its lists, its hash link and its single
    // reference remain to be undone.
    nh->removed = true;
    nexthop_detach(nh, nullptr);
    nexthop_put(nh);
    return err;
  }
  seq_bump(nn);
  struct nh_req_info info = {cfg.port, nlh};
  nexthop_notify_change(RTM_NEWNEXTHOP, target, &info);
  // In compatibility mode, listeners that know only routes must hear of the change too: first the
  // routes using the object directly, then those of each group containing it.
  if (replaced && inet_net_defaults(net)->nexthop_compat_mode) {
    nexthop_routes_reannounce(target, &info);
    struct nexthop_group_entry *e;
    list_for_each_entry(e, &target->grp_list, member_link) nexthop_routes_reannounce(e->owner, &info);
  }
  return 0;
}

namespace {

// Finds the first attribute present other than keep, so that the error can point at it.
struct nlattr *bad_attribute(struct nlattr **tb, int keep) {
  for (int t = 1; t <= NHA_MAX; t++)
    if (t != keep && tb[t]) return tb[t];
  return nullptr;
}

// Shared by delete and get, which accept an id and nothing else. Id 0 is refused because no object
// has it.
int nexthop_parse_id_request(struct nlmsg_header *nlh, u32 *id, struct netlink_extended_ack *extack) {
  struct nlattr *tb[NHA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(nexthop_message_header), tb, NHA_MAX, nh_policy.p, extack);
  if (err < 0) return err;
  if (struct nlattr *bad = bad_attribute(tb, NHA_ID)) {
    nl_set_bad_attr(extack, bad);
    return fail(extack, "Unexpected attribute in request");
  }
  const auto *h = (const nexthop_message_header *)nlmsg_data(nlh);
  if (h->protocol || h->resvd || h->scope || h->flags) return fail(extack, "Invalid values in header");
  if (!tb[NHA_ID]) return fail(extack, "Nexthop id is missing");
  *id = nla_get_u32(tb[NHA_ID]);
  if (!*id) return fail(extack, "Invalid nexthop id");
  return 0;
}

} // namespace

int nexthop_delete_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 id;
  int err = nexthop_parse_id_request(nlh, &id, extack);
  if (err) return err;
  struct nexthop_object *nh = nexthop_find_by_id(net, id);
  if (!nh) return -ENOENT;
  struct nh_req_info info = {netlink_cb_of(skb)->port, nlh};
  nexthop_remove(nh, &info);
  return 0;
}

int nexthop_get_request(struct skbuff *skb, struct nlmsg_header *nlh, struct netlink_extended_ack *extack) {
  struct net_namespace *net = sock_net(skb->sk);
  u32 id;
  int err = nexthop_parse_id_request(nlh, &id, extack);
  if (err) return err;
  struct skbuff *reply = alloc_skb(3840, GFP_KERNEL);
  if (!reply) return -ENOBUFS;
  struct nexthop_object *nh = nexthop_find_by_id(net, id);
  err = -ENOENT;
  // The answer carries the sequence number of the request, which is how the requester matches the
  // two.
  if (nh) err = nexthop_fill_message(reply, nh, RTM_NEWNEXTHOP, netlink_cb_of(skb)->port, nlh->seq, 0);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(reply);
    return err;
  }
  return rtnl_unicast(reply, net, netlink_cb_of(skb)->port);
}

namespace {

struct dump_filter {
  // An index of 0 means no filter on that field, as does a family of 0.
  int dev_idx;
  int master_idx;
  bool groups_only;
  u8 family;
};

int parse_dump_request(const struct nlmsg_header *nlh, struct dump_filter *f, struct netlink_extended_ack *extack) {
  *f = {};
  struct nlattr *tb[NHA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(nexthop_message_header), tb, NHA_MAX, nh_policy.p, extack);
  if (err < 0) return err;
  for (int t = 1; t <= NHA_MAX; t++) {
    if (!tb[t]) continue;
    switch (t) {
    case NHA_OIF:
      // Interface indexes are signed, so a value above 0x7FFFFFFF would turn negative and is
      // refused.
      if ((int)nla_get_u32(tb[t]) < 0) return fail(extack, "Invalid device index");
      f->dev_idx = (int)nla_get_u32(tb[t]);
      break;
    case NHA_MASTER:
      if ((int)nla_get_u32(tb[t]) < 0) return fail(extack, "Invalid master device index");
      f->master_idx = (int)nla_get_u32(tb[t]);
      break;
    case NHA_GROUPS:
      f->groups_only = true;
      break;
    case NHA_FDB:
      break;
    default:
      return fail(extack, "Unsupported attribute in dump request");
    }
  }
  const auto *h = (const nexthop_message_header *)nlmsg_data(nlh);
  if (h->protocol || h->resvd || h->scope || h->flags)
    return fail(extack, "Invalid values in header for nexthop dump request");
  f->family = h->family;
  return 0;
}

bool dump_skips(const struct nexthop_object *nh, const struct dump_filter *f) {
  if (f->groups_only && !nh->is_group) return true;
  if (!f->dev_idx && !f->master_idx && !f->family) return false;
  // Groups have no device or family of their own, so any such filter leaves them out, even
  // together with groups_only.
  if (nh->is_group) return true;
  const struct nexthop_info *nhi = nh->info;
  if (f->family && nhi->family != f->family) return true;
  struct net_device *dev = nhi->nh.dev;
  if (f->dev_idx && (!dev || dev->ifindex != f->dev_idx)) return true;
  if (f->master_idx) {
    struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    if (!master || master->ifindex != f->master_idx) return true;
  }
  return false;
}

} // namespace

int nexthop_dump_request(struct skbuff *skb, struct netlink_dump_cb *cb) {
  struct net_namespace *net = sock_net(skb->sk);
  struct nexthop_net *nn = nh_net(net);
  struct dump_filter f;
  int err = parse_dump_request(cb->nlh, &f, cb->extack);
  if (err) return err;
  // The walk resumes after the last id sent (cb->args[0] the next id);
  // cb->args[1] marks a walk that sent the largest id, after which no id
  // is left: the next one would wrap to 0 and start the walk again.
  if (cb->args[1]) return 0;
  u32 from = (u32)cb->args[0];
  int sent = 0;
  err = 0;
  for (struct rb_tree_node *n = tree_first_from(nn, from); n; n = rb_next(n)) {
    struct nexthop_object *nh = rb_entry(n, struct nexthop_object, tree_node);
    if (dump_skips(nh, &f)) continue;
    err = nexthop_fill_message(skb, nh, RTM_NEWNEXTHOP, netlink_cb_of(cb->skb)->port, cb->nlh->seq, NLM_F_MULTI);
    if (err < 0) break;
    sent++;
    // The position moves only after a message went in whole. With ids 5 and 9, if 9 no longer
    // fits, 6 is saved and the next call begins at 9 again.
    from = nh->id + 1;
    if (!from) {
      cb->args[1] = 1;
      break;
    }
  }
  cb->args[0] = (long)from;
  cb->seq = nn->seq;
  // An error is returned only when nothing at all was written. Otherwise the length goes back and
  // the rest follows in the next call; a call that finds no more objects returns 0, which ends the
  // dump.
  if (err < 0 && !sent && !skb->len) return err;
  return (int)skb->len;
}

namespace {

// ---- device events ---------------------------------------------------------------------------------------------------

void flush_device(struct net_device *dev, unsigned long event) {
  struct nexthop_net *nn = nh_net(dev_net(dev));
  struct hlist_head *head = &nn->devhash[dev_bucket(dev->ifindex)];
  struct hlist_node *p = head->first;
  while (p) {
    struct nexthop_info *nhi = hlist_entry(p, struct nexthop_info, dev_link);
    p = p->next;
    // The bucket is shared by devices whose indexes hash alike, so those of other devices are
    // passed over.
    if (nhi->nh.dev != dev) continue;
    // Blackholes do not need the loopback device to be up and survive its going down; only its
    // unregistration removes them.
    if (nhi->reject && (event == NETDEV_DOWN || event == NETDEV_CHANGE)) continue;
    nexthop_remove(nhi->owner, nullptr);
    // Removal may have taken further objects of the bucket: start over.
    p = head->first;
  }
}

// Adjusts the MTU exceptions learned on the device's IPv4 nexthops from the old value to the new,
// then flushes cached routes, which may still carry the old MTU.
void device_mtu_change(struct net_device *dev, u32 old_mtu) {
  struct nexthop_net *nn = nh_net(dev_net(dev));
  struct nexthop_info *nhi;
  hlist_for_each_entry(nhi, &nn->devhash[dev_bucket(dev->ifindex)], dev_link) {
    if (nhi->nh.dev == dev && nhi->family == NH_FAMILY_INET) fib_nexthop_update_exception_mtu(&nhi->nh, old_mtu, dev->mtu);
  }
  ip_route_cache_flush(dev_net(dev));
}

int nexthop_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  switch (event) {
  case NETDEV_DOWN:
  case NETDEV_UNREGISTER:
    flush_device(dev, event);
    break;
  case NETDEV_CHANGE:
    // A change event flushes only when the device is neither running nor has its lower layer up;
    // other changes leave its nexthops alone.
    if (!(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP))) flush_device(dev, event);
    break;
  case NETDEV_CHANGEMTU:
    device_mtu_change(dev, ((struct netdev_notifier_info_ext *)ptr)->ext.mtu);
    break;
  default:
    break;
  }
  return NOTIFY_DONE;
}

struct notifier_block nexthop_device_notifier = {nexthop_device_event, nullptr, 0};

// ---- namespaces -------------------------------------------------------------------------------------------------------

int nexthop_namespace_init(struct net_namespace *net) {
  struct nexthop_net *nn = nh_net(net);
  nn->tree = RB_ROOT;
  // Zeroed memory is enough, because an empty hlist head is a null pointer.
  nn->devhash = (struct hlist_head *)kzalloc(DEV_HASH_SIZE * sizeof(struct hlist_head), GFP_KERNEL);
  if (!nn->devhash) return -ENOMEM;
  blocking_notifier_head_init(&nn->chain);
  return 0;
}

void nexthop_namespace_exit(struct net_namespace *net) {
  struct nexthop_net *nn = nh_net(net);
  rtnl_lock();
  // The first node is fetched anew each time, since removing a member can remove its groups as
  // well and a saved next node could be gone.
  while (struct rb_tree_node *n = rb_first(&nn->tree)) {
    nexthop_remove(rb_entry(n, struct nexthop_object, tree_node), nullptr);
    _cond_resched();
  }
  rtnl_unlock();
  // Each removal unlinks its record from the hash, so the array can be freed only after the tree
  // is empty.
  kfree(nn->devhash);
  nn->devhash = nullptr;
}

struct pernet_ops_record nexthop_net_ops = {
    .init = nexthop_namespace_init,
    .exit = nexthop_namespace_exit,
    .id = &nexthop_net_id,
    .size = sizeof(struct nexthop_net),
};

int __init nexthop_init(void) {
  // Must come first: the device notifier and the request handlers use the per-namespace state that
  // this sets up.
  int err = register_pernet_subsys(&nexthop_net_ops);
  if (err) return err;
  register_netdevice_notifier(&nexthop_device_notifier);
  // Group requests carry family 0 and so arrive through this registration. The ones per family
  // below cover creation and dumps only; delete and single get are registered under family 0
  // alone.
  rtnl_register_handler(0, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
  rtnl_register_handler(0, RTM_DELNEXTHOP, nexthop_delete_request, nullptr, 0);
  rtnl_register_handler(0, RTM_GETNEXTHOP, nexthop_get_request, nexthop_dump_request, 0);
  rtnl_register_handler(NH_FAMILY_INET, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
  rtnl_register_handler(NH_FAMILY_INET, RTM_GETNEXTHOP, nullptr, nexthop_dump_request, 0);
  rtnl_register_handler(NH_FAMILY_INET6, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, 0);
  rtnl_register_handler(NH_FAMILY_INET6, RTM_GETNEXTHOP, nullptr, nexthop_dump_request, 0);
  return 0;
}

} // namespace

subsys_initcall(nexthop_init);
