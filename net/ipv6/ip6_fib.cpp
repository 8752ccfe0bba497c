// The IPv6 forwarding tree: the per-namespace table hash, the tree nodes,
// the route records as the tree sees them, the longest-match descent with
// backtracking through source subtrees, the exact prefix search, and the
// insertion and removal of routes with their metric-ordered node lists,
// multipath sibling rings, placeholders, serials and notifications.
//
// Writers run with bottom halves off (the table lock of this uniprocessor
// build); lookups run under RCU, so every link into the tree is a
// publishing store and removed nodes and routes are freed after a grace
// period.
#include "net/lwtunnel.h"
#include "net/ip6_fib.h"
#include "net/nexthop.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../ipv4/inetpeer.h"
#include "ip6_fib_internal.h"

namespace {

// One slab cache serves the nodes of all namespaces. Table roots do not come from it: each is
// embedded in its fib6_table, so a root must never reach node_free.
struct kmem_cache *fib6_node_cache;
// The largest positive int, so that serials stay above zero when they wrap.
constexpr int FIB6_MAX_SERIAL = 0x7fffffff;

// The node comes back zeroed: no key route, no links, length 0. Callers fill it in before linking
// it, and get null on failure with the counter untouched. The allocation must not sleep because
// writers run with bottom halves off.
struct fib6_node *node_alloc(struct net_namespace *net) {
  auto *fn = (struct fib6_node *)kmem_cache_zalloc(fib6_node_cache, GFP_ATOMIC);
  if (fn) ipv6_net(net)->rt6_stats->nodes++;
  return fn;
}
// Only for a node that was never linked into the tree. One that a lookup may have reached has to
// go through node_free.
void node_free_now(struct net_namespace *net, struct fib6_node *fn) {
  kmem_cache_free(fib6_node_cache, fn);
  ipv6_net(net)->rt6_stats->nodes--;
}
void node_free_rcu(struct rcu_entry *head) {
  kmem_cache_free(fib6_node_cache, container_of(head, struct fib6_node, rcu));
}
void node_free(struct net_namespace *net, struct fib6_node *fn) {
  // Lookups may still stand on the node and climb through its up link, so the memory waits for a
  // grace period. The counter drops at once, which spares the callback from needing the namespace.
  call_rcu(&fn->rcu, node_free_rcu);
  ipv6_net(net)->rt6_stats->nodes--;
}

// The destination tree and the source trees share one node type and one set of algorithms; this
// selector decides which prefix of a route is the key at the current level.
const struct rt6key *route_key(const struct fib6_info *rt, bool src) { return src ? &rt->src : &rt->dst; }

// Returns the link itself, not its value, so writers can publish through it.
struct fib6_node *&child_link(struct fib6_node *fn, int bit) { return bit ? fn->child1 : fn->child0; }

// The namespace's null route must exist before this runs, since its pointer is copied into the
// root. A top root counts as having routes even when it holds just the null route; that flag ends
// the upward loop in fib6_mend_tree.
void table_init(struct net_namespace *net, struct fib6_table *t, u32 id) {
  t->id = id;
  t->root.routes = ipv6_net(net)->fib6_null_entry;  // no reference on the null route
  t->root.flags = NODE_TOP_ROOT | NODE_ROOT | NODE_HAS_ROUTES;
  if (t->peers) inet_peer_base_init(t->peers);
}

// Gives back either a complete table or null with nothing left allocated. The table is not yet in
// the hash; table_link does that.
struct fib6_table *table_alloc(struct net_namespace *net, u32 id, gfp_t gfp) {
  auto *t = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), gfp);
  if (!t) return nullptr;
  t->peers = (struct inet_peer_base *)kzalloc(sizeof(struct inet_peer_base), gfp);
  if (!t->peers) {
    kfree(t);
    return nullptr;
  }
  table_init(net, t, id);
  return t;
}

void table_link(struct net_namespace *net, struct fib6_table *t) {
  // Masking picks a bucket evenly only while FIB6_TABLE_HASHSZ is a power of two.
  struct hlist_head *h = &ipv6_net(net)->fib_table_hash[t->id & (FIB6_TABLE_HASHSZ - 1)];
  t->hash_link.next = h->first;
  t->hash_link.pprev = &h->first;
  if (h->first) h->first->pprev = &t->hash_link.next;
  // The new entry's own links are set before this store, so a reader that finds the table can go
  // on to the rest of the chain.
  rcu_assign_pointer(h->first, &t->hash_link);
}

} // namespace

// ---- tables ------------------------------------------------------------------------------------

struct fib6_table *fib6_get_table(struct net_namespace *net, u32 id) {
  // Id 0 means the main table. fib6_new_table maps it the same way, so a table with id 0 is never
  // created there.
  if (id == 0) id = RT6_TABLE_MAIN;
  struct hlist_head *head = &ipv6_net(net)->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)];
  rcu_read_lock();
  for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
    struct fib6_table *t = hlist_entry(n, struct fib6_table, hash_link);
    if (t->id == id) {
      // The pointer outlives the read section without a reference, because the code here unlinks
      // and frees tables only when the namespace is torn down.
      rcu_read_unlock();
      return t;
    }
  }
  rcu_read_unlock();
  return nullptr;
}

struct fib6_table *fib6_new_table(struct net_namespace *net, u32 id) {
  if (id == 0) id = RT6_TABLE_MAIN;
  struct fib6_table *t = fib6_get_table(net, id);
  if (t) return t;
  t = table_alloc(net, id, GFP_ATOMIC);
  if (t) table_link(net, t);
  return t;
}

u32 fib6_tables_change_seq(struct net_namespace *net) {
  // The sum is unsigned and may wrap, so it has no meaning as a total; it serves for comparing two
  // readings.
  u32 sum = 0;
  struct ipv6_netns_state *s = ipv6_net(net);
  rcu_read_lock();
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++)
    for (struct hlist_node *n = rcu_dereference(s->fib_table_hash[h].first); n; n = rcu_dereference(n->next))
      sum += hlist_entry(n, struct fib6_table, hash_link)->change_seq;
  rcu_read_unlock();
  return sum;
}

// ---- route records -----------------------------------------------------------------------------

struct fib6_info *fib6_info_new(gfp_t gfp, bool with_next_hop) {
  // A record without its own next hop is allocated short, with no room for nh[0]. FIB6_HAS_NH
  // records which form it is, and nh[0] must not be touched in the short form.
  size_t size = sizeof(struct fib6_info) - (with_next_hop ? 0 : sizeof(struct fib6_nh));
  auto *f6i = (struct fib6_info *)kzalloc(size, gfp);
  if (!f6i) return nullptr;
  if (with_next_hop) f6i->bits |= FIB6_HAS_NH;
  INIT_LIST_HEAD(&f6i->siblings);
  INIT_LIST_HEAD(&f6i->nh_list);
  refcount_set(&f6i->refcount, 1);
  // All new routes share the constant default metrics. That block is not reference counted, so
  // both the destructor and fib6_info_set_metric compare against its address first.
  f6i->metrics = (struct dst_metrics *)&dst_default_metrics;
  return f6i;
}

void fib6_info_destroy_rcu(struct rcu_entry *head) {
  struct fib6_info *f6i = container_of(head, struct fib6_info, rcu);
  // A route must have left its node before the last reference goes; the removal paths clear this
  // field when they unlink it.
  WARN_ON(f6i->node);
  // A route uses either a shared next hop object or its own embedded next hop, and only the one in
  // use is released.
  if (f6i->nexthop_obj) nexthop_put(f6i->nexthop_obj);
  else if (f6i->bits & FIB6_HAS_NH) route6_nexthop_put(&f6i->nh[0]);
  struct dst_metrics *m = f6i->metrics;
  if (m && m != &dst_default_metrics && refcount_dec_and_test(&m->refcnt)) kfree(m);
  kfree(f6i);
}

void fib6_info_release(struct fib6_info *f6i) {
  // Lookups can hold a route under RCU without a reference, so even the last release defers the
  // destruction by a grace period. Null is accepted.
  if (f6i && refcount_dec_and_test(&f6i->refcount)) call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}

void fib6_info_set_metric(struct fib6_info *f6i, int metric, u32 val) {
  if (!f6i || metric < 1 || metric > RTAX_METRICS) return;
  // The shared defaults are never written: the first change gives the route a private, zeroed
  // block. If that allocation fails the route silently keeps the defaults.
  if (f6i->metrics == &dst_default_metrics) {
    auto *p = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_ATOMIC);
    if (!p) return;
    refcount_set(&p->refcnt, 1);
    f6i->metrics = p;
  }
  // Metrics are numbered from 1 and stored from 0, so metric 2 sits in slot 1, the slot
  // place_route reads directly.
  f6i->metrics->metrics[metric - 1] = val;
}

bool fib6_qualifies_for_multipath(const struct fib6_info *f6i) {
  // The object test comes before the nh[0] test because a route using a next hop object may have
  // no nh[0]. Only gateway routes with their own next hop that do not come from address
  // configuration can be siblings.
  return !(f6i->flags & RTF6_ADDRCONF) && !f6i->nexthop_obj && f6i->nh[0].gw_family;
}

// ---- route events ------------------------------------------------------------------------------

// Every event sent for a route counts in its table's change sequence.
int fib6_notify_multipath_route(struct net_namespace *net, unsigned long event, struct fib6_info *rt,
                                unsigned int nsiblings, struct netlink_extended_ack *extack) {
  struct fib6_notifier_info info = {{AF_INET6, extack}, rt, nsiblings};
  // Counted before the listeners run, so an event they refuse still moves the sequence.
  if (rt->table) rt->table->change_seq++;
  return fib6_notify_all(net, event, &info);
}

int fib6_notify_route(struct net_namespace *net, unsigned long event, struct fib6_info *rt,
                      struct netlink_extended_ack *extack) {
  return fib6_notify_multipath_route(net, event, rt, 0, extack);
}

int fib6_notify_route_replace(struct net_namespace *net, struct fib6_info *rt) {
  return fib6_notify_multipath_route(net, FIB6_EVENT_REPLACE, rt, rt->sibling_count, nullptr);
}

// ---- serials -----------------------------------------------------------------------------------

int fib6_next_serial(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  int old = s->fib6_sernum;
  // Counts 5 to 6 and so on; 0x7fffffff, and any value not above zero, leads to 1. Zero is
  // therefore never handed out as a serial.
  int next = old < FIB6_MAX_SERIAL && old > 0 ? old + 1 : 1;
  s->fib6_sernum = next;
  return next;
}

// Marks just the route's own node. A serial remembered from before the change no longer equals the
// node's. A route outside the tree still uses up a serial but marks nothing.
void fib6_stamp_node_serial(struct net_namespace *net, struct fib6_info *f6i) {
  int serial = fib6_next_serial(net);
  struct fib6_node *fn = rcu_dereference(f6i->node);
  if (fn) WRITE_ONCE(fn->serial, serial);
}

void fib6_stamp_path_serial_locked(struct net_namespace *net, struct fib6_info *f6i) {
  int serial = fib6_next_serial(net);
  // The climb runs to the table root. For a route in a source tree it passes from the source root
  // through its up link into the destination node and on, so both levels are marked.
  for (struct fib6_node *fn = f6i->node; fn; fn = fn->up) WRITE_ONCE(fn->serial, serial);
}

// For callers that do not already have bottom halves off; insertion does and calls the locked
// form.
void fib6_stamp_path_serial(struct net_namespace *net, struct fib6_info *f6i) {
  local_bh_disable();
  fib6_stamp_path_serial_locked(net, f6i);
  local_bh_enable();
}

// ---- lookups -----------------------------------------------------------------------------------

namespace {

struct descend_pair {
  bool src;                    // key selector: source prefixes
  const struct in6_addr *addr; // null: end marker
};

// Goes down by address bits alone, comparing no prefix, then climbs and checks each candidate.
// With nodes 2001:db8::/32 and 2001:db8:1::/48, looking for 2001:db8:2::1 lands on the /48,
// because bit 32 is 0 in both. The 48-bit comparison fails there, the climb reaches the /32, and
// that one matches.
struct fib6_node *descend_match(struct fib6_node *root, const descend_pair *args) {
  if (!args->addr) return nullptr;
  struct fib6_node *fn = root;
  for (;;) {
    struct fib6_node *next = rcu_dereference(child_link(fn, ipv6_addr_bit(args->addr, fn->prefix_len)));
    if (!next) break;
    fn = next;
  }
  while (fn) {
    struct fib6_node *sub = rcu_dereference(fn->src_tree);
    if (sub || (fn->flags & NODE_HAS_ROUTES)) {
      struct fib6_info *leaf = rcu_dereference(fn->routes);
      if (leaf) {
        // The node's own length: a node that only carries a source tree
        // may keep a longer route of its subtree as its key.
        const struct rt6key *key = route_key(leaf, args->src);
        if (ipv6_prefix_equal(&key->addr, args->addr, fn->prefix_len)) {
          struct fib6_node *hit = fn;
          // A node with a source tree counts as a hit only if the source matches inside that tree;
          // otherwise the climb goes on to shorter destinations. The next args entry supplies the
          // source, and the null end marker stops the recursion.
          if (sub) hit = descend_match(sub, args + 1);
          if (hit && (hit->flags & NODE_HAS_ROUTES)) return hit;
        }
      }
    }
    // A source root's up link leads into the destination tree, where the keys are of the other
    // kind. Stopping here leaves that part of the climb to the calling level.
    if (fn->flags & NODE_ROOT) break;
    fn = rcu_dereference(fn->up);
  }
  return nullptr;
}

// Unlike descend_match, this compares the prefix at each step down and stops at the first
// mismatch. With exact false it falls back to the longest covering node with routes: given
// 2001:db8::/32 and 2001:db8:1::/48, a request for 2001:db8::/40 meets the /48, which is too long,
// and returns the /32. With exact true the same request returns null.
struct fib6_node *find_exact_1(struct fib6_node *root, const struct in6_addr *addr, int plen, bool src, bool exact) {
  struct fib6_node *prev = nullptr;
  for (struct fib6_node *fn = root; fn;) {
    struct fib6_info *leaf = rcu_dereference(fn->routes);
    if (!leaf) {
      // The node is on its way out: only its children still count.
      if (plen <= fn->prefix_len || fn->prefix_len >= 128) break;
      fn = rcu_dereference(child_link(fn, ipv6_addr_bit(addr, fn->prefix_len)));
      continue;
    }
    const struct rt6key *key = route_key(leaf, src);
    if (plen < fn->prefix_len || !ipv6_prefix_equal(&key->addr, addr, fn->prefix_len)) break;
    if (plen == fn->prefix_len) return fn;
    if (fn->flags & NODE_HAS_ROUTES) prev = fn;
    // A length past 128 (a request's, unchecked on delete) has no bit to
    // choose a child by below a full-length node.
    if (fn->prefix_len >= 128) break;
    fn = rcu_dereference(child_link(fn, ipv6_addr_bit(addr, fn->prefix_len)));
  }
  return exact ? nullptr : prev;
}

} // namespace

struct fib6_node *fib6_best_node(struct fib6_node *root, const struct in6_addr *daddr,
                                 const struct in6_addr *saddr) {
  // With no destination the search starts at the second entry, so root must then be a source tree
  // and saddr is the first key.
  descend_pair args[3] = {{false, daddr}, {true, saddr}, {false, nullptr}};
  struct fib6_node *fn = descend_match(root, daddr ? args : args + 1);
  // A miss and a hit on the table root come out the same: the caller gets root, whose list then
  // holds the default routes or the null route.
  if (!fn || (fn->flags & NODE_TOP_ROOT)) fn = root;
  return fn;
}

struct fib6_node *fib6_find_exact(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                                  const struct in6_addr *saddr, int src_len, bool exact) {
  struct fib6_node *fn = find_exact_1(root, daddr, dst_len, false, exact);
  if (src_len && saddr && fn) {
    struct fib6_node *sub = rcu_dereference(fn->src_tree);
    if (sub) fn = find_exact_1(sub, saddr, src_len, true, exact);
  }
  // A node that merely joins branches, or carries a source tree, has a borrowed key and no routes
  // of its own, so it is not a result.
  if (fn && (fn->flags & NODE_HAS_ROUTES)) return fn;
  return nullptr;
}

// ---- insertion -----------------------------------------------------------------------------------

namespace {

// The route a node without routes keeps as its key: the first route found
// below it (left child, right child, then its source tree), the null route
// for a level root.
struct fib6_info *placeholder_for(struct net_namespace *net, struct fib6_node *fn) {
  // The result carries no new reference: callers take one before storing it. A route below the
  // node shares the node's first prefix_len bits, which is all that comparisons at this node look
  // at.
  struct fib6_info *null_entry = ipv6_net(net)->fib6_null_entry;
  if (fn->flags & NODE_ROOT) return null_entry;
  while (fn) {
    struct fib6_node *c0 = fn->child0, *c1 = fn->child1;
    if (c0) return c0->routes ? c0->routes : null_entry;
    if (c1) return c1->routes ? c1->routes : null_entry;
    fn = fn->src_tree;
  }
  // Only an inconsistent tree gets here; the null route keeps the node comparable.
  return null_entry;
}

// Only a replace request without the create flag is turned away. Any other request lacking it is
// warned about and still goes ahead.
bool creation_refused(bool allow_create, bool replace_required, struct netlink_extended_ack *extack) {
  if (allow_create) return false;
  if (replace_required) {
    nl_set_err_msg(extack, "Can not replace route - no match found");
    pr_warn("IPv6: Can't replace route, no match found\n");
    return true;
  }
  pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
  return false;
}

} // namespace

// Finds or creates the node for addr/plen. An existing node with routes comes back with its list
// intact; otherwise routes is null, and the caller must fill it or repair the tree with
// fib6_mend_tree. Errors come as ERR_PTR: -ENOENT if creation is refused, -ENOMEM if a node cannot
// be allocated.
struct fib6_node *fib6_insert_prefix_node(struct net_namespace *net, struct fib6_node *root,
                                          const struct in6_addr *addr, int plen, bool src, bool allow_create,
                                          bool replace_required, struct netlink_extended_ack *extack) {
  struct fib6_node *fn = root, *pn = nullptr;
  int dir = 0;
  while (fn) {
    struct fib6_info *leaf = fn->routes;
    const struct rt6key *key = leaf ? route_key(leaf, src) : nullptr;
    // A level root has length 0 and matches everything, so this jump is never taken at a root.
    // Below insert_above, fn therefore has a parent, and dir still names the side it hangs on.
    if (plen < fn->prefix_len || (key && !ipv6_prefix_equal(&key->addr, addr, fn->prefix_len)))
      goto insert_above;
    if (plen == fn->prefix_len) {
      // The node was a fork until now. Its borrowed key must go, with the reference it held, or
      // place_route would take it for the head of the list.
      if (!(fn->flags & NODE_HAS_ROUTES)) {
        rcu_assign_pointer(fn->routes, (struct fib6_info *)nullptr);
        fib6_info_release(leaf);
      } else if ((fn->flags & NODE_TOP_ROOT) && leaf == ipv6_net(net)->fib6_null_entry) {
        // The top root holds the null route without a reference, so here the pointer is cleared
        // and nothing is released.
        rcu_assign_pointer(fn->routes, (struct fib6_info *)nullptr);
      }
      return fn;
    }
    pn = fn;
    dir = ipv6_addr_bit(addr, fn->prefix_len);
    fn = child_link(fn, dir);
  }
  // A new leaf below pn.
  if (creation_refused(allow_create, replace_required, extack)) return (struct fib6_node *)ERR_PTR(-ENOENT);
  {
    struct fib6_node *ln = node_alloc(net);
    if (!ln) return (struct fib6_node *)ERR_PTR(-ENOMEM);
    ln->prefix_len = (u16)plen;
    ln->up = pn;
    rcu_assign_pointer(child_link(pn, dir), ln);
    return ln;
  }

insert_above:
  if (creation_refused(allow_create, replace_required, extack)) return (struct fib6_node *)ERR_PTR(-ENOENT);
  {
    pn = fn->up;
    const struct rt6key *key = route_key(fn->routes, src);
    // For an existing 2001:db8:1::/48 and a new 2001:db8:2::/48 the first differing bit is 46. As
    // 48 is above 46, a /46 node is put in; the new address has bit 46 set and becomes child1, the
    // old node child0. For a new 2001:db8::/32 the difference is at bit 47, so the new node goes
    // directly above the old one.
    int bit = ipv6_addr_diff(addr, &key->addr);
    if (plen > bit) {
      // The prefixes part before the new one ends: an inner node at the
      // parting bit holds both.
      struct fib6_node *in = node_alloc(net), *ln = node_alloc(net);
      // Both nodes are obtained before any link changes, so a failure leaves the tree as it was.
      if (!in || !ln) {
        if (in) node_free_now(net, in);
        if (ln) node_free_now(net, ln);
        return (struct fib6_node *)ERR_PTR(-ENOMEM);
      }
      in->prefix_len = (u16)bit;
      in->up = pn;
      in->routes = fn->routes;
      // Every node other than a top root owns a reference on its borrowed key.
      fib6_info_hold(in->routes);
      ln->prefix_len = (u16)plen;
      ln->up = in;
      fn->up = in;
      if (ipv6_addr_bit(addr, (unsigned int)bit)) {
        in->child1 = ln;
        in->child0 = fn;
      } else {
        in->child0 = ln;
        in->child1 = fn;
      }
      // The parent's link is switched last, once the inner node has its length, key, parent and
      // both children; until then descents take the old path.
      rcu_assign_pointer(child_link(pn, dir), in);
      return ln;
    }
    // The new prefix covers fn.
    struct fib6_node *ln = node_alloc(net);
    if (!ln) return (struct fib6_node *)ERR_PTR(-ENOMEM);
    ln->prefix_len = (u16)plen;
    ln->up = pn;
    // The old node hangs on the side given by the first bit after the new prefix, taken from its
    // own key.
    if (ipv6_addr_bit(&key->addr, (unsigned int)plen))
      ln->child1 = fn;
    else
      ln->child0 = fn;
    fn->up = ln;
    rcu_assign_pointer(child_link(pn, dir), ln);
    return ln;
  }
}

namespace {

bool same_next_hop(const struct fib6_info *a, const struct fib6_info *b) {
  // Objects are compared by identity, and a route with one never equals a route without. The
  // embedded next hops are read only when neither route has an object.
  if (a->nexthop_obj || b->nexthop_obj) return a->nexthop_obj == b->nexthop_obj;
  const struct fib6_nh *x = &a->nh[0], *y = &b->nh[0];
  // Without lightweight tunnels both encapsulations are none, hence equal.
  return x->dev == y->dev && ipv6_addr_equal(&x->gw, &y->gw) && !lwtunnel_cmp_encap(x->lwtstate, y->lwtstate);
}

void copy_expiry(struct fib6_info *to, const struct fib6_info *from) {
  if (from->flags & RTF6_EXPIRES) {
    to->expiry = from->expiry;
    to->flags |= RTF6_EXPIRES;
  } else {
    to->expiry = 0;
    to->flags &= ~RTF6_EXPIRES;
  }
}


// Takes rt off its sibling ring, giving the rest their counts back.
void leave_ring(struct fib6_info *rt) {
  struct fib6_info *sib, *tmp;
  // The walk uses rt's own link as the list head, so it reaches everyone but rt. In a ring of
  // three each counts two others; after this the remaining two count one.
  list_for_each_entry_safe(sib, tmp, &rt->siblings, siblings) sib->sibling_count--;
  rt->sibling_count = 0;
  // A neighbour is remembered first, because list_del_init makes rt point to itself. If rt was
  // alone there is no ring left whose bounds need refreshing.
  struct list_head *first = rt->siblings.next;
  list_del_init(&rt->siblings);
  if (first != &rt->siblings) rt6_multipath_refresh_bounds(list_entry(first, struct fib6_info, siblings));
}

// The caller must already have unlinked rt from the node's list; the release at the end gives up
// the reference that list held. rr_next carries no reference, so it must not keep pointing at rt.
void detach_and_drop(struct net_namespace *net, struct fib6_node *fn, struct fib6_info *rt) {
  rt->node = nullptr;
  fib6_release_route_refs(rt, fn, net);
  if (fn->rr_next == rt) fn->rr_next = nullptr;
  fib6_info_release(rt);
}

// Puts rt into the node's list, sorted by rising metric, or swaps it for an existing route. On
// success the list holds its own reference on rt; on error rt is in neither the list nor a ring.
// Without a netlink header the request counts as a plain add.
int place_route(struct fib6_node *fn, struct fib6_info *rt, struct nl_info *info,
                struct netlink_extended_ack *extack) {
  struct net_namespace *net = info->net;
  u16 req_flags = info->nlh ? info->nlh->flags : 0;
  bool replace = info->nlh && (req_flags & NLM_F_REPLACE);
  bool add = !info->nlh || (req_flags & NLM_F_CREATE);
  bool found = false;
  bool rt_can_ecmp = fib6_qualifies_for_multipath(rt);
  // Starts as exclusive and loses the flag once a route of equal metric is seen, so the
  // notification tells whether rt is the first of its metric.
  u16 nlflags = NLM_F_EXCL;
  if (info->nlh && (req_flags & NLM_F_APPEND6)) nlflags |= NLM_F_APPEND6;
  struct fib6_info **ins = &fn->routes, **fallback_ins = nullptr;
  struct fib6_info *iter = nullptr;

  // ins trails iter as the link to rewrite. Into metrics 256, 1024, 1024 a new 512 goes after the
  // 256, while a new 1024 passes both equals and goes to the end.
  for (iter = fn->routes; iter; iter = iter->next) {
    if (iter->metric == rt->metric) {
      if (info->nlh && (req_flags & NLM_F_EXCL)) return -EEXIST;
      nlflags &= ~NLM_F_EXCL;
      if (replace) {
        // A replace prefers a route of the same kind, multipath or not. The first equal-metric
        // route of the other kind is remembered and used only if no better match turns up.
        if (rt_can_ecmp == fib6_qualifies_for_multipath(iter)) {
          found = true;
          break;
        }
        if (!fallback_ins) fallback_ins = ins;
        ins = &iter->next;
        continue;
      }
      // A duplicate is never added, but it can refresh the existing route. If that one has a
      // lifetime it takes over rt's, becoming permanent when rt has none. A route that is already
      // permanent is left alone.
      if (same_next_hop(iter, rt)) {
        rt->sibling_count = 0;
        if (iter->flags & RTF6_EXPIRES) {
          copy_expiry(iter, rt);
          u32 mtu = rt->metrics->metrics[1];
          if (mtu) fib6_info_set_metric(iter, 2, mtu);
        }
        return -EEXIST;
      }
      // Counts the future siblings during the walk: with two already present rt ends at 2, and the
      // ring loop below raises each of theirs from 1 to 2.
      if (rt_can_ecmp && fib6_qualifies_for_multipath(iter)) rt->sibling_count++;
    }
    if (iter->metric > rt->metric) break;
    ins = &iter->next;
  }
  if (replace && !found && fallback_ins) {
    ins = fallback_ins;
    iter = *ins;
    found = true;
  }
  if (ins == &fn->routes) fn->rr_next = nullptr;

  bool append_event = false;
  if (rt->sibling_count) {
    struct fib6_info *first = fn->routes;
    while (first && !(first->metric == rt->metric && fib6_qualifies_for_multipath(first))) first = first->next;
    if (first) {
      // True when the group rt joins heads the node. Kernel listeners then hear of an append;
      // otherwise they hear of rt only if it becomes the head itself.
      append_event = first == fn->routes;
      list_add_tail(&rt->siblings, &first->siblings);
      unsigned int n = 0;
      struct fib6_info *sib;
      list_for_each_entry(sib, &rt->siblings, siblings) {
        sib->sibling_count++;
        n++;
      }
      WARN_ON(n != rt->sibling_count);
      rt6_multipath_refresh_bounds(first);
    } else {
      rt->sibling_count = 0;
    }
  }

  if (!replace || !found) {
    if (replace && !add) {
      pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
      return -ENOENT;
    }
    if (!replace && !add) pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    nlflags |= NLM_F_CREATE;
    if (!info->skip_notify_kernel && (append_event || ins == &fn->routes)) {
      // Listeners are asked before rt is visible in the list, so a refusal needs only the ring
      // undone here and the node repaired by fib6_insert_route.
      int err = append_event ? fib6_notify_multipath_route(net, FIB6_EVENT_APPEND, rt, rt->sibling_count, extack)
                             : fib6_notify_route(net, FIB6_EVENT_REPLACE, rt, extack);
      if (err) {
        if (rt->sibling_count) leave_ring(rt);
        return err;
      }
    }
    rt->next = iter;
    fib6_info_hold(rt);
    rt->node = fn;
    // rt's next link is set before this store, so a lookup arriving at rt can continue through the
    // rest of the list.
    rcu_assign_pointer(*ins, rt);
    if (!info->skip_notify) route6_netlink_notify(24, rt, info, nlflags);
    ipv6_net(net)->rt6_stats->route_entries++;
    if (!(fn->flags & NODE_HAS_ROUTES)) {
      ipv6_net(net)->rt6_stats->nodes_with_routes++;
      fn->flags |= NODE_HAS_ROUTES;
    }
    return 0;
  }

  // Replace iter.
  if (!info->skip_notify_kernel && ins == &fn->routes) {
    int err = fib6_notify_route(net, FIB6_EVENT_REPLACE, rt, extack);
    if (err) {
      if (rt->sibling_count) leave_ring(rt);
      return err;
    }
  }
  struct fib6_info *old = iter;
  fib6_info_hold(rt);
  rt->node = fn;
  // The old route keeps its own next link, so a lookup standing on it still reaches the routes
  // behind it.
  rt->next = old->next;
  rcu_assign_pointer(*ins, rt);
  if (!info->skip_notify) route6_netlink_notify(24, rt, info, NLM_F_REPLACE);
  if (!(fn->flags & NODE_HAS_ROUTES)) {
    ipv6_net(net)->rt6_stats->nodes_with_routes++;
    fn->flags |= NODE_HAS_ROUTES;
  }
  u32 old_siblings = old->sibling_count;
  // Must follow the swap: forks that borrowed the old route as their key pick a new one now, and
  // should find rt in the node.
  detach_and_drop(net, fn, old);
  if (old_siblings) {
    // The replaced route's siblings go with it.
    u32 removed = 0;
    struct fib6_info **link = &rt->next;
    for (struct fib6_info *r = *link; r && r->metric <= rt->metric; r = *link) {
      if (fib6_qualifies_for_multipath(r)) {
        *link = r->next;
        removed++;
        ipv6_net(net)->rt6_stats->route_entries--;
        detach_and_drop(net, fn, r);
      } else {
        link = &r->next;
      }
    }
    WARN_ON(removed != old_siblings);
  }
  return 0;
}

} // namespace

// Finds or makes the destination node, then for a route with a source prefix a node in that
// destination's source tree, and hands it to place_route. The caller keeps its own reference on
// rt. On failure, nodes created on the way are removed again or given a valid key.
int fib6_insert_route(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info,
                      struct netlink_extended_ack *extack) {
  struct net_namespace *net = info->net;
  struct ipv6_netns_state *s = ipv6_net(net);
  bool allow_create = true, replace_required = false;
  if (info->nlh) {
    u16 f = info->nlh->flags;
    if (f & NLM_F_REPLACE) {
      replace_required = true;
      allow_create = (f & NLM_F_CREATE) != 0;
    } else if (!(f & NLM_F_CREATE)) {
      pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
      allow_create = false;
    }
  }
  struct fib6_node *fn = fib6_insert_prefix_node(net, root, &rt->dst.addr, rt->dst.plen, false, allow_create,
                                                 replace_required, extack);
  if (IS_ERR(fn)) return (int)PTR_ERR(fn);
  struct fib6_node *pn = fn;
  int err;
  if (rt->src.plen) {
    if (!fn->src_tree) {
      struct fib6_node *sfn = node_alloc(net);
      if (!sfn) {
        err = -ENOMEM;
        goto failure;
      }
      // A new source tree is built aside: root first, then the node for the source prefix. It is
      // attached to the destination node only once both exist.
      sfn->flags = NODE_ROOT;
      sfn->routes = s->fib6_null_entry;
      fib6_info_hold(sfn->routes);
      struct fib6_node *sn = fib6_insert_prefix_node(net, sfn, &rt->src.addr, rt->src.plen, true, allow_create,
                                                     replace_required, extack);
      if (IS_ERR(sn)) {
        // sfn is still unpublished: free it at once.
        fib6_info_release(sfn->routes);
        node_free_now(net, sfn);
        err = (int)PTR_ERR(sn);
        goto failure;
      }
      // The up link joins the two levels; serial stamping and repair climb through it.
      sfn->up = fn;
      rcu_assign_pointer(fn->src_tree, sfn);
      fn = sn;
    } else {
      struct fib6_node *sn = fib6_insert_prefix_node(net, fn->src_tree, &rt->src.addr, rt->src.plen, true,
                                                     allow_create, replace_required, extack);
      if (IS_ERR(sn)) {
        err = (int)PTR_ERR(sn);
        goto failure;
      }
      fn = sn;
    }
    // A destination node used only for its source tree still needs a key, as lookups skip nodes
    // whose routes is null. It borrows rt with a reference of its own, whereas the top root goes
    // back to the uncounted null route.
    if (!pn->routes) {
      if (pn->flags & NODE_TOP_ROOT) {
        rcu_assign_pointer(pn->routes, s->fib6_null_entry);
      } else {
        fib6_info_hold(rt);
        rcu_assign_pointer(pn->routes, rt);
      }
    }
  }

  err = place_route(fn, rt, info, extack);
  if (!err) {
    // Joined only after placement succeeded, so the failure path has no object list to undo.
    if (rt->nexthop_obj) list_add(&rt->nh_list, &rt->nexthop_obj->f6i_list);
    fib6_stamp_path_serial_locked(net, rt);
    if ((rt->flags & RTF6_EXPIRES) && !timer_pending(&s->fib6_gc_timer)) fib6_gc_arm(net);
    if (rt->src.plen) s->fib6_routes_require_src++;
    return 0;
  }

failure:
  // pn and fn differ only once the source level was reached. If pn borrowed rt as its key, that
  // reference is taken back before another key is chosen.
  if (pn != fn && pn->routes == rt) {
    rcu_assign_pointer(pn->routes, (struct fib6_info *)nullptr);
    fib6_info_release(rt);
  }
  if (pn != fn && !pn->routes && !(pn->flags & NODE_HAS_ROUTES)) {
    struct fib6_info *p = placeholder_for(net, pn);
    fib6_info_hold(p);
    rcu_assign_pointer(pn->routes, p);
  }
  // Two cases need repair: an ordinary node left without routes, new or formerly a fork, and a top
  // root whose null route was cleared for an insertion that then failed.
  if (fn && ((!(fn->flags & (NODE_HAS_ROUTES | NODE_ROOT))) || ((fn->flags & NODE_TOP_ROOT) && !fn->routes)))
    fib6_mend_tree(net, rt->table, fn);
  return err;
}

// ---- removal ---------------------------------------------------------------------------------------

namespace {

// The per-processor copy in nh's slot gives up its link to rt when it was made from rt.
int release_copy_of(struct fib6_nh *nh, void *arg) {
  auto *rt = (struct fib6_info *)arg;
  struct rt6_entry *pcpu = nh->pcpu_route;
  if (pcpu && pcpu->from == rt) {
    // The exchange empties the link and yields the old value in one step, so the reference is
    // released just once.
    struct fib6_info *from = __atomic_exchange_n(&pcpu->from, (struct fib6_info *)nullptr, __ATOMIC_SEQ_CST);
    fib6_info_release(from);
  }
  return 0;
}

} // namespace

// Strips rt of what still refers to it after it has left its node: cached entries, the
// per-processor copy, the next hop object's list and borrowed keys. fn is where the climb for
// borrowed keys starts.
void fib6_release_route_refs(struct fib6_info *rt, struct fib6_node *fn, struct net_namespace *net) {
  route6_flush_cached(rt);
  rt->bits |= FIB6_DESTROYING;
  // Makes the flag visible before the per-processor slots are read below.
  __sync_synchronize();
  if (rt->nexthop_obj) {
    // The object's copies made from rt give rt up; rt leaves the object's list.
    nexthop_for_each_fib6_nh(rt->nexthop_obj, release_copy_of, rt);
    list_del_init(&rt->nh_list);
  } else if (rt->bits & FIB6_HAS_NH) {
    release_copy_of(&rt->nh[0], rt);
  }
  // A count of one is the reference the caller is about to drop, so no fork can be using rt as its
  // key and the climb is skipped.
  if (refcount_read(&rt->refcount) > 1) {
    // The climb goes from the bottom up because a fork takes its new key from a child; the child
    // on this path has already been given a live route.
    for (; fn; fn = fn->up) {
      if (!(fn->flags & NODE_HAS_ROUTES) && fn->routes == rt) {
        struct fib6_info *p = placeholder_for(net, fn);
        fib6_info_hold(p);
        rcu_assign_pointer(fn->routes, p);
        fib6_info_release(rt);
      }
    }
  }
}

// Expects a node with no routes, its routes pointer null and its flag cleared. Returns the node
// from which fib6_release_route_refs should go on climbing. A top root only gets the null route
// back.
struct fib6_node *fib6_mend_tree(struct net_namespace *net, struct fib6_table *table, struct fib6_node *fn) {
  struct ipv6_netns_state *s = ipv6_net(net);
  if (fn->flags & NODE_TOP_ROOT) {
    rcu_assign_pointer(fn->routes, s->fib6_null_entry);
    return fn;
  }
  for (;;) {
    struct fib6_node *c0 = fn->child0, *c1 = fn->child1;
    WARN_ON(fn->flags & (NODE_HAS_ROUTES | NODE_TOP_ROOT));
    WARN_ON(fn->routes);
    int children = (c0 ? 1 : 0) + (c1 ? 1 : 0);
    struct fib6_node *child = c0 ? c0 : c1;
    int dir = c0 ? 0 : 1;
    // A node with two children, a source tree, or the role of source root with a child is still
    // needed for the structure. It stays and borrows a key.
    if (children == 2 || fn->src_tree || ((fn->flags & NODE_ROOT) && children == 1)) {
      struct fib6_info *p = placeholder_for(net, fn);
      fib6_info_hold(p);
      rcu_assign_pointer(fn->routes, p);
      return fn->up;
    }
    struct fib6_node *pn = fn->up;
    int resume;
    if (pn->src_tree == fn) {
      // An empty source root goes away with its whole tree, and the destination node above it is
      // looked at next.
      WARN_ON(!(fn->flags & NODE_ROOT));
      rcu_assign_pointer(pn->src_tree, (struct fib6_node *)nullptr);
      resume = visit_left;
    } else {
      WARN_ON(fn->flags & NODE_ROOT);
      if (pn->child1 == fn)
        rcu_assign_pointer(pn->child1, child);
      else
        rcu_assign_pointer(pn->child0, child);
      if (child) child->up = pn;
      resume = visit_right;
    }
    // Suspended walks must not be left on a node about to be freed. With no child they move to the
    // parent, at the step after the branch that vanished.
    struct fib6_tree_cursor *c;
    list_for_each_entry(c, &s->fib6_walkers, link) {
      if (c->node != fn) continue;
      if (!child) {
        c->node = pn;
        c->state = resume;
      } else if (dir == 0) {
        c->node = child;
        // The child takes fn's place. If the walk had already finished that branch it continues
        // upwards, otherwise it starts the child from the beginning; a left child is finished one
        // step earlier than a right one, hence the two limits.
        c->state = c->state >= visit_right ? visit_parent : visit_subtree;
      } else {
        c->node = child;
        c->state = c->state >= visit_node ? visit_parent : visit_subtree;
      }
    }
    node_free(net, fn);
    // A parent without routes or source tree was just a fork and may now be superfluous. After
    // removing 2001:db8:2::/48 from under a /46 fork, the next round splices the fork out and
    // hangs 2001:db8:1::/48 on the fork's parent.
    if ((pn->flags & NODE_HAS_ROUTES) || pn->src_tree) return pn;
    struct fib6_info *old = pn->routes;
    rcu_assign_pointer(pn->routes, (struct fib6_info *)nullptr);
    fib6_info_release(old);
    fn = pn;
  }
}

// Unlinks rt, repairs the tree, moves suspended walks on, tells the listeners and drops the tree's
// reference. Returns -ENOENT for the null route or one not in the tree.
int fib6_remove_route(struct fib6_info *rt, struct nl_info *info) {
  struct net_namespace *net = info->net;
  struct ipv6_netns_state *s = ipv6_net(net);
  struct fib6_node *fn = rt->node;
  if (!fn || rt == s->fib6_null_entry) return -ENOENT;
  WARN_ON(!(fn->flags & NODE_HAS_ROUTES));
  struct fib6_info **link = &fn->routes;
  while (*link && *link != rt) link = &(*link)->next;
  if (!*link) return -ENOENT;
  if (rt->src.plen) s->fib6_routes_require_src--;

  // The route heading the node before the removal: its multipath group is
  // the one listeners know the node by.
  struct fib6_info *first = fn->routes;
  struct fib6_info *replace_rt = nullptr;
  bool notify_del = false;
  // Decided while rt is still in place. If rt headed the node alone, the next route takes over and
  // is announced as its replacement; with no next route the prefix itself is gone.
  if (link == &fn->routes && !rt->sibling_count) {
    replace_rt = rt->next;
    if (!replace_rt) notify_del = true;
  }
  *link = rt->next;
  rt->node = nullptr;
  s->rt6_stats->route_entries--;
  s->rt6_stats->discarded_routes++;
  if (fn->rr_next == rt) fn->rr_next = nullptr;

  if (rt->sibling_count) {
    // For a sibling a delete event is sent only if its group heads the node, and it names rt
    // alone, not the remaining members.
    if (rt->metric == first->metric && fib6_qualifies_for_multipath(first)) notify_del = true;
    leave_ring(rt);
  }

  struct fib6_tree_cursor *c;
  list_for_each_entry(c, &s->fib6_walkers, link) {
    // rt keeps its next link after unlinking, so the cursor can still step from it. At the end of
    // the list the walk leaves the node.
    if (c->state == visit_node && c->leaf == rt) {
      // What a suspended dump wrote counted entries of rt: the next route starts afresh.
      c->leaf = rt->next;
      c->skip_in_node = 0;
      if (!c->leaf) c->state = visit_parent;
    }
  }

  struct fib6_node *from = fn;
  // An emptied node loses its flag before the repair, which requires that. A top root is never
  // removed and keeps its flag.
  if (!fn->routes) {
    if (fn->flags & NODE_TOP_ROOT) {
      rcu_assign_pointer(fn->routes, s->fib6_null_entry);
    } else {
      fn->flags &= ~NODE_HAS_ROUTES;
      s->rt6_stats->nodes_with_routes--;
      from = fib6_mend_tree(net, rt->table, fn);
    }
  }
  fib6_release_route_refs(rt, from, net);

  if (!info->skip_notify_kernel) {
    if (notify_del)
      fib6_notify_route(net, FIB6_EVENT_DEL, rt, nullptr);
    else if (replace_rt)
      fib6_notify_route_replace(net, replace_rt);
  }
  if (!info->skip_notify) route6_netlink_notify(25, rt, info, 0);
  // The list's reference is dropped last because both notifications still read rt.
  fib6_info_release(rt);
  return 0;
}

// ---- namespace set-up and start-up -------------------------------------------------------------------

namespace {

// Sets up one namespace, with labels that undo the completed steps in reverse order. The null
// route must already be in place, as each table root copies its pointer.
int fib6_netns_setup(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  int err = fib6_notifier_ops_init(net);
  if (err) return err;
  INIT_LIST_HEAD(&s->fib6_walkers);
  init_timer_key(&s->fib6_gc_timer, fib6_gc_tick, 0, "fib6_gc", nullptr);
  s->rt6_stats = (struct route6_counters *)kzalloc(sizeof(struct route6_counters), GFP_KERNEL);
  if (!s->rt6_stats) goto out_notifier;
  s->fib_table_hash = (struct hlist_head *)kzalloc(sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL);
  if (!s->fib_table_hash) goto out_stats;
  s->fib6_main_tbl = table_alloc(net, RT6_TABLE_MAIN, GFP_KERNEL);
  if (!s->fib6_main_tbl) goto out_hash;
  s->fib6_local_tbl = table_alloc(net, RT6_TABLE_LOCAL, GFP_KERNEL);
  if (!s->fib6_local_tbl) goto out_main;
  // Both tables exist before either is linked, so the error paths can free them without touching
  // the hash.
  table_link(net, s->fib6_main_tbl);
  table_link(net, s->fib6_local_tbl);
  return 0;
out_main:
  kfree(s->fib6_main_tbl->peers);
  kfree(s->fib6_main_tbl);
out_hash:
  kfree(s->fib_table_hash);
out_stats:
  kfree(s->rt6_stats);
out_notifier:
  fib6_notifier_ops_exit(net);
  return -ENOMEM;
}

void fib6_netns_teardown(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  del_timer(&s->fib6_gc_timer);
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    struct hlist_node *n;
    // The bucket head is read again on each pass because the entry just handled is unlinked and
    // freed. A table's peers are invalidated before their base is freed.
    while ((n = s->fib_table_hash[h].first)) {
      struct fib6_table *t = hlist_entry(n, struct fib6_table, hash_link);
      hlist_del(n);
      inetpeer_invalidate_tree(t->peers);
      kfree(t->peers);
      kfree(t);
    }
  }
  kfree(s->fib_table_hash);
  kfree(s->rt6_stats);
  fib6_notifier_ops_exit(net);
}

struct pernet_ops_record fib6_net_ops = {
    .list = {},
    .init = fib6_netns_setup,
    .exit_early = nullptr,
    .exit = fib6_netns_teardown,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

void (*__fib6_flush_trees)(struct net_namespace *net);

int fib6_subsys_init(void) {
  // The cache comes first because registering the namespace operations can open the way to route
  // insertions, which allocate nodes from it. If registration fails the cache is destroyed again.
  fib6_node_cache = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!fib6_node_cache) return -ENOMEM;
  int err = register_pernet_subsys(&fib6_net_ops);
  if (err) {
    kmem_cache_destroy(fib6_node_cache);
    return err;
  }
  // The route dump handler (message 26) is registered with the route requests (route6_netlink.cpp).
  __fib6_flush_trees = fib6_invalidate_all;
  return 0;
}

// Undoes start-up in reverse: the namespaces go first, then the cache their trees drew from.
void fib6_subsys_teardown(void) {
  unregister_pernet_subsys(&fib6_net_ops);
  kmem_cache_destroy(fib6_node_cache);
}
