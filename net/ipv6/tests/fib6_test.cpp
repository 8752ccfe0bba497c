// The IPv6 forwarding tree: 10^4 random destination and source prefixes
// added and removed in random order against a plain list (longest match by
// scanning, source subtrees included), with the tree's shape, placeholders
// and counters checked as it grows and shrinks; then tables of edge cases
// of the tables, lookups, insertion flags, multipath rings, removal repair,
// cursors, sweeps, serials and garbage collection; route dumps.
#include "../../core/tests/dev_fixture.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"

namespace {

struct in6_addr a6(u16 g0, u16 g1 = 0, u16 g2 = 0, u16 g3 = 0, u16 g4 = 0, u16 g5 = 0, u16 g6 = 0, u16 g7 = 0) {
  struct in6_addr a;
  u16 g[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  for (int i = 0; i < 8; i++) a.s6_addr16[i] = __builtin_bswap16(g[i]);
  return a;
}

struct net_namespace *net() { return &init_net; }

// A private table, so the namespace's own routes never meet the test's.
struct fib6_table *test_table(u32 id) { return fib6_new_table(net(), id); }

struct fib6_info *route(struct fib6_table *t, const struct in6_addr &dst, int dl, const struct in6_addr &src, int sl,
                        u32 metric = 1024, u16 gw = 0) {
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  ipv6_addr_prefix(&rt->dst.addr, &dst, dl);
  rt->dst.plen = dl;
  ipv6_addr_prefix(&rt->src.addr, &src, sl);
  rt->src.plen = sl;
  rt->metric = metric;
  rt->table = t;
  rt->type = RTN6_UNICAST;
  if (gw) {
    rt->nh[0].gw_family = 10;
    rt->nh[0].gw = a6(0xfe80, 0, 0, 0, 0, 0, 0, gw);
    rt->nh[0].weight = 1;
  }
  return rt;
}

int insert(struct fib6_table *t, struct fib6_info *rt, int nlflags = -1) {
  struct nlmsg_header h = {16, 24, (u16)(nlflags < 0 ? 0 : nlflags), 0, 0};
  struct nl_info info = {nlflags < 0 ? nullptr : &h, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_insert_route(&t->root, rt, &info, nullptr);
  local_bh_enable();
  return err;
}

int remove(struct fib6_info *rt) {
  struct nl_info info = {nullptr, net(), 0, false, false};
  local_bh_disable();
  int err = fib6_remove_route(rt, &info);
  local_bh_enable();
  return err;
}

struct fib6_node *best(struct fib6_table *t, const struct in6_addr &d, const struct in6_addr *s) {
  rcu_read_lock();
  struct fib6_node *fn = fib6_best_node(&t->root, &d, s);
  rcu_read_unlock();
  return fn;
}

// A few routes to step through.
struct route_list {
  struct fib6_info *r[6];
  int n;
  struct fib6_info **begin() { return r; }
  struct fib6_info **end() { return r + n; }
};
template <typename... T> route_list routes_of(T *...rs) { return route_list{{rs...}, (int)sizeof...(rs)}; }

// ---- the shape checker -------------------------------------------------------------------------

struct shape {
  int nodes, with_routes, routes;
};

// One node's own checks: its key, its route list, its links to its children.
bool check_node(struct ktest *t, struct fib6_node *fn, bool src, int parent_len, shape *sh) {
  sh->nodes++;
  if (!(fn->flags & NODE_ROOT) && fn->prefix_len <= parent_len) {
    KT_FAIL(t, "prefix length %d below parent %d", fn->prefix_len, parent_len);
    return false;
  }
  struct fib6_info *leaf = fn->routes;
  if (!leaf) {
    KT_FAIL(t, "node without a key");
    return false;
  }
  const struct rt6key *k = src ? &leaf->src : &leaf->dst;
  struct in6_addr mine;
  ipv6_addr_prefix(&mine, &k->addr, fn->prefix_len);
  if (!(fn->flags & NODE_ROOT) && !ipv6_prefix_equal(&mine, &k->addr, fn->prefix_len)) return false;
  if (fn->flags & NODE_HAS_ROUTES) {
    if (!(fn->flags & NODE_TOP_ROOT) || leaf != ipv6_net(net())->fib6_null_entry) sh->with_routes++;
    u32 last = 0;
    for (struct fib6_info *r = leaf; r && r != ipv6_net(net())->fib6_null_entry; r = r->next) {
      sh->routes++;
      if (r->node != fn || r->metric < last || (int)(src ? r->src.plen : r->dst.plen) != fn->prefix_len) {
        KT_FAIL(t, "route list out of order or misplaced at /%d", fn->prefix_len);
        return false;
      }
      last = r->metric;
    }
  } else if (!(fn->flags & NODE_ROOT) && !(fn->child0 && fn->child1) && !fn->src_tree) {
    KT_FAIL(t, "useless inner node /%d", fn->prefix_len);
    return false;
  }
  struct fib6_node *kids[2] = {fn->child0, fn->child1};
  for (struct fib6_node *c : kids) {
    if (!c) continue;
    if (c->up != fn) {
      KT_FAIL(t, "broken parent link");
      return false;
    }
    // The child's key agrees with this node's prefix.
    const struct rt6key *ck = src ? &c->routes->src : &c->routes->dst;
    if (!ipv6_prefix_equal(&ck->addr, &k->addr, fn->prefix_len) ||
        ipv6_addr_bit(&ck->addr, fn->prefix_len) != (c == fn->child1)) {
      KT_FAIL(t, "child on the wrong side of /%d", fn->prefix_len);
      return false;
    }
  }
  if (fn->src_tree && (src || fn->src_tree->up != fn || !(fn->src_tree->flags & NODE_ROOT))) {
    KT_FAIL(t, "misplaced source tree at /%d", fn->prefix_len);
    return false;
  }
  return true;
}

// The next node after fn in the order child0, child1, source tree, found by
// the parent links alone.  The walk keeps no stack of its own: a tree of
// 10^4 prefixes with source subtrees is a few hundred levels deep at worst,
// more than a recursion fits in a kernel stack.
struct fib6_node *next_node(struct fib6_node *top, struct fib6_node *fn, bool *src) {
  if (fn->child0) return fn->child0;
  if (fn->child1) return fn->child1;
  if (fn->src_tree) {
    *src = true;
    return fn->src_tree;
  }
  while (fn != top) {
    struct fib6_node *pn = fn->up;
    if (pn->src_tree == fn) {
      *src = false;  // back in the destination tree; nothing follows a source tree
    } else if (pn->child0 == fn && pn->child1) {
      return pn->child1;
    } else if (pn->src_tree) {
      *src = true;
      return pn->src_tree;
    }
    fn = pn;
  }
  return nullptr;
}

bool check_level(struct ktest *t, struct fib6_node *top, shape *sh) {
  bool src = false;
  for (struct fib6_node *fn = top; fn; fn = next_node(top, fn, &src)) {
    int parent_len = fn == top || (fn->flags & NODE_ROOT) ? -1 : fn->up->prefix_len;
    if (!check_node(t, fn, src, parent_len, sh)) return false;
  }
  return true;
}

bool check_tree(struct ktest *t, struct fib6_table *tb, int routes_expected) {
  shape sh = {0, 0, 0};
  if (!check_level(t, &tb->root, &sh)) return false;
  return KT_EXPECT_EQ(t, sh.routes, routes_expected);
}

// ---- the model -----------------------------------------------------------------------------------

constexpr int N = 10000;
struct prefix {
  struct in6_addr d, s;
  u8 dl, sl;
  bool in;
  struct fib6_info *rt;
};
prefix *model;
struct ktest_rng rng = {0x2545f491u};
u32 rnd() { return ktest_rng_next(&rng); }

struct in6_addr random_addr() {
  // Clustered: a few top prefixes, so that subtrees overlap.
  static const u16 tops[4] = {0x2001, 0x2002, 0xfd00, 0x0000};
  return a6(tops[rnd() % 4], (u16)(rnd() % 4), (u16)rnd(), (u16)rnd(), (u16)rnd(), (u16)rnd(), (u16)rnd(),
            (u16)rnd());
}

// The model's answer: the destination prefix (and source prefix) whose
// node the tree must end on, -1 for the table root.
int model_best(const struct in6_addr &d, const struct in6_addr &s, int *src_len) {
  *src_len = 0;
  // Destination lengths from the longest down.
  for (int dl = 128; dl > 0; dl--) {
    bool any = false, has_src = false;
    int best_sl = -1, best_i = -1;
    for (int i = 0; i < N; i++) {
      const prefix &p = model[i];
      if (!p.in || p.dl != dl || !ipv6_prefix_equal(&p.d, &d, dl)) continue;
      any = true;
      if (p.sl) {
        has_src = true;
        if (ipv6_prefix_equal(&p.s, &s, p.sl) && p.sl > best_sl) {
          best_sl = p.sl;
          best_i = i;
        }
      }
    }
    if (!any) continue;
    // A node with a source tree answers only through it.
    if (has_src) {
      if (best_i < 0) continue;
      *src_len = best_sl;
      return dl;
    }
    return dl;
  }
  // ::/0 routes with sources live in the root's subtree.
  int best_sl = -1;
  for (int i = 0; i < N; i++) {
    const prefix &p = model[i];
    if (p.in && p.dl == 0 && p.sl && ipv6_prefix_equal(&p.s, &s, p.sl) && p.sl > best_sl) best_sl = p.sl;
  }
  if (best_sl > 0) {
    *src_len = best_sl;
    return 0;
  }
  return -1;
}

bool agree(struct ktest *t, struct fib6_table *tb, int probes) {
  for (int i = 0; i < probes; i++) {
    struct in6_addr d = random_addr(), s = random_addr();
    if (i & 1) {
      // Inside a prefix of the model.
      const prefix &p = model[rnd() % N];
      struct in6_addr head;
      ipv6_addr_prefix(&head, &p.d, p.dl);
      for (int b = p.dl; b < 128; b++)
        if (!ipv6_addr_bit(&d, b)) head.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
        else head.s6_addr[b / 8] |= (u8)(0x80 >> (b % 8));
      d = head;
      if (p.sl && (i & 2)) s = p.s;
    }
    int want_sl, want = model_best(d, s, &want_sl);
    struct fib6_node *fn = best(tb, d, &s);
    int got = -1, got_sl = 0;
    if (fn != &tb->root) {
      got = fn->routes->dst.plen;
      got_sl = fn->routes->src.plen;
    }
    if (got != want || got_sl != want_sl) {
      KT_EXPECT_EQ(t, got, want);
      KT_EXPECT_EQ(t, got_sl, want_sl);
      return false;
    }
  }
  return true;
}

void shuffle(int *order) {
  for (int i = 0; i < N; i++) order[i] = i;
  for (int i = N - 1; i > 0; i--) {
    int j = (int)(rnd() % (u32)(i + 1)), x = order[i];
    order[i] = order[j];
    order[j] = x;
  }
}

void t_against_model(struct ktest *t) {
  model = (prefix *)vzalloc(sizeof(prefix) * N);
  int *order = (int *)vzalloc(sizeof(int) * N);
  KT_ASSERT_TRUE(t, model && order);
  struct fib6_table *tb = test_table(1000);
  KT_ASSERT_TRUE(t, tb != nullptr);
  struct route6_counters before = *ipv6_net(net())->rt6_stats;
  for (int i = 0; i < N; i++) {
    prefix &p = model[i];
    p.d = random_addr();
    p.dl = (u8)(i % 9 == 0 ? rnd() % 129 : 16 + rnd() % 49);
    ipv6_addr_prefix(&p.d, &p.d, p.dl);
    if (rnd() % 3 == 0) {
      p.s = random_addr();
      p.sl = (u8)(1 + rnd() % 128);
      ipv6_addr_prefix(&p.s, &p.s, p.sl);
    }
  }
  shuffle(order);
  int inside = 0;
  for (int i = 0; i < N; i++) {
    prefix &p = model[order[i]];
    p.rt = route(tb, p.d, p.dl, p.s, p.sl, rnd() % 2 ? 1024 : 100);
    int err = insert(tb, p.rt);
    if (err == -EEXIST) {  // the same prefix pair drawn twice
      fib6_info_release(p.rt);
      p.rt = nullptr;
      continue;
    }
    KT_ASSERT_EQ(t, err, 0);
    p.in = true;
    inside++;
    if (i % 1000 == 999) {
      if (!check_tree(t, tb, inside) || !agree(t, tb, 64)) return;
    }
  }
  shuffle(order);
  for (int i = 0; i < N; i++) {
    prefix &p = model[order[i]];
    if (!p.in) continue;
    KT_ASSERT_EQ(t, remove(p.rt), 0);
    fib6_info_release(p.rt);
    p.in = false;
    inside--;
    if (i % 1000 == 999) {
      if (!check_tree(t, tb, inside) || !agree(t, tb, 64)) return;
    }
  }
  // Everything went: only the table root is left, and the counters are back.
  KT_EXPECT_TRUE(t, !tb->root.child0 && !tb->root.child1 && !tb->root.src_tree);
  KT_EXPECT_TRUE(t, tb->root.routes == ipv6_net(net())->fib6_null_entry);
  struct route6_counters *now = ipv6_net(net())->rt6_stats;
  KT_EXPECT_EQ(t, now->nodes, before.nodes);
  KT_EXPECT_EQ(t, now->nodes_with_routes, before.nodes_with_routes);
  KT_EXPECT_EQ(t, now->route_entries, before.route_entries);
  vfree(order);
  vfree(model);
}

// ---- edge cases ------------------------------------------------------------------------------------

// The deepest tree there is: ::/1 .. ::/128 nested, and under ::/128 a source
// tree of ::/1 .. ::/128, 256 levels below the table root.  Every length is
// found, the checker walks it all, and it empties again.
void t_deepest_tree(struct ktest *t) {
  struct fib6_table *tb = test_table(1005);
  const struct in6_addr any = {};
  auto **rts = (struct fib6_info **)vzalloc(sizeof(struct fib6_info *) * 256);
  KT_ASSERT_TRUE(t, rts != nullptr);
  for (int i = 0; i < 256; i++) {
    rts[i] = i < 128 ? route(tb, any, i + 1, any, 0) : route(tb, any, 128, any, i - 127);
    KT_ASSERT_EQ(t, insert(tb, rts[i]), 0);
  }
  if (check_tree(t, tb, 256)) {
    struct fib6_node *fn = best(tb, any, &any);
    KT_EXPECT_TRUE(t, fn == rts[255]->node);
    int depth = 0;
    for (; fn && fn != &tb->root; fn = fn->up) depth++;
    KT_EXPECT_EQ(t, depth, 257);  // 128 destination nodes, the source root and 128 below it
  }
  for (int i = 0; i < 256; i++) {
    KT_EXPECT_EQ(t, remove(rts[i]), 0);
    fib6_info_release(rts[i]);
  }
  KT_EXPECT_TRUE(t, !tb->root.child0 && !tb->root.child1 && !tb->root.src_tree);
  vfree(rts);
}

void t_tables(struct ktest *t) {
  struct ipv6_netns_state *s = ipv6_net(net());
  KT_EXPECT_TRUE(t, fib6_get_table(net(), 0) == s->fib6_main_tbl);
  KT_EXPECT_TRUE(t, fib6_get_table(net(), 255) == s->fib6_local_tbl);
  KT_EXPECT_EQ(t, s->fib6_main_tbl->root.flags, 7);
  // 254 and 510 share a bucket; each is found by its own id.
  struct fib6_table *t510 = fib6_new_table(net(), 510);
  KT_ASSERT_TRUE(t, t510 != nullptr);
  KT_EXPECT_TRUE(t, fib6_get_table(net(), 510) == t510);
  KT_EXPECT_TRUE(t, fib6_get_table(net(), 254) == s->fib6_main_tbl);
  KT_EXPECT_TRUE(t, fib6_new_table(net(), 510) == t510);
  KT_EXPECT_TRUE(t, fib6_get_table(net(), 766) == nullptr);
  // The serial after the largest is 1.
  int saved = s->fib6_sernum;
  s->fib6_sernum = 0x7fffffff;
  KT_EXPECT_EQ(t, fib6_next_serial(net()), 1);
  s->fib6_sernum = saved;
  // A private metrics copy; the shared default is never written.
  struct fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
  fib6_info_set_metric(rt, 2, 1400);
  KT_EXPECT_TRUE(t, rt->metrics != &dst_default_metrics);
  KT_EXPECT_EQ(t, rt->metrics->metrics[1], 1400u);
  KT_EXPECT_EQ(t, dst_default_metrics.metrics[1], 0u);
  fib6_info_set_metric(nullptr, 2, 1);
  fib6_info_release(rt);
}

void t_lookups(struct ktest *t) {
  struct fib6_table *tb = test_table(1001);
  const struct in6_addr any = {};
  struct fib6_info *def = route(tb, any, 0, any, 0), *r32 = route(tb, a6(0x2001, 0xdb8), 32, any, 0);
  KT_ASSERT_EQ(t, insert(tb, def), 0);
  KT_EXPECT_TRUE(t, tb->root.routes == def);  // on the root
  KT_ASSERT_EQ(t, insert(tb, r32), 0);
  KT_EXPECT_TRUE(t, best(tb, a6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), nullptr) == r32->node);
  KT_EXPECT_TRUE(t, best(tb, a6(0x2001, 0xdb9, 0, 0, 0, 0, 0, 1), nullptr) == &tb->root);
  // A /48 whose only route needs a source: a packet from elsewhere falls back to the /32.
  struct fib6_info *r48s = route(tb, a6(0x2001, 0xdb8, 1), 48, a6(0xfd00, 1), 32);
  KT_ASSERT_EQ(t, insert(tb, r48s), 0);
  struct in6_addr from_in = a6(0xfd00, 1, 0, 0, 0, 0, 0, 5), from_out = a6(0xfd00, 2);
  KT_EXPECT_TRUE(t, best(tb, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), &from_in) == r48s->node);
  KT_EXPECT_TRUE(t, best(tb, a6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9), &from_out) == r32->node);
  // Exact search for a length between two nodes.
  struct fib6_info *r64 = route(tb, a6(0x2001, 0xdb8, 0, 1), 64, any, 0);
  KT_ASSERT_EQ(t, insert(tb, r64), 0);
  struct in6_addr mid = a6(0x2001, 0xdb8);
  rcu_read_lock();
  KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &mid, 40, nullptr, 0, true) == nullptr);
  KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &mid, 40, nullptr, 0, false) == r32->node);
  KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &mid, 32, nullptr, 0, true) == r32->node);
  struct in6_addr elsewhere = a6(0x3000);
  KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &elsewhere, 20, nullptr, 0, false) == &tb->root);
  struct in6_addr src_net = a6(0xfd00, 1), s48 = a6(0x2001, 0xdb8, 1);
  KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &s48, 48, &src_net, 32, true) == r48s->node);
  rcu_read_unlock();
  // A length past 128 (a delete request's) ends below a /128 node, never reading past the address.
  struct in6_addr host = a6(0x2001, 0xdb8, 0, 1, 0, 0, 0, 7);
  struct fib6_info *r128 = route(tb, host, 128, any, 0);
  KT_ASSERT_EQ(t, insert(tb, r128), 0);
  rcu_read_lock();
  const int past[] = {129, 200, 255};
  for (int len : past) {
    KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &host, len, nullptr, 0, true) == nullptr);
    KT_EXPECT_TRUE(t, fib6_find_exact(&tb->root, &host, len, nullptr, 0, false) == r128->node);
  }
  rcu_read_unlock();
  KT_EXPECT_EQ(t, remove(r128), 0);
  fib6_info_release(r128);
  for (auto *r : routes_of(r64, r48s, r32, def)) {
    KT_EXPECT_EQ(t, remove(r), 0);
    fib6_info_release(r);
  }
  KT_EXPECT_TRUE(t, tb->root.routes == ipv6_net(net())->fib6_null_entry);
  KT_EXPECT_EQ(t, remove(def), -ENOENT);
  KT_EXPECT_EQ(t, remove(ipv6_net(net())->fib6_null_entry), -ENOENT);
}

void t_insert_shapes(struct ktest *t) {
  struct fib6_table *tb = test_table(1002);
  const struct in6_addr any = {};
  struct route6_counters *c = ipv6_net(net())->rt6_stats;
  u32 nodes0 = c->nodes;
  struct fib6_info *a = route(tb, a6(0x2001, 0xdb8, 1), 48, any, 0), *b = route(tb, a6(0x2001, 0xdb8, 2), 48, any, 0);
  KT_ASSERT_EQ(t, insert(tb, a), 0);
  KT_ASSERT_EQ(t, insert(tb, b), 0);
  // An inner /46 keeps the first route as its key.
  struct fib6_node *inner = a->node->up;
  KT_EXPECT_EQ(t, inner->prefix_len, 46);
  KT_EXPECT_TRUE(t, inner->routes == a && !(inner->flags & NODE_HAS_ROUTES));
  KT_EXPECT_TRUE(t, b->node->up == inner);
  KT_EXPECT_EQ(t, c->nodes, nodes0 + 3);
  // A /32 goes above the inner node, without another inner node.
  struct fib6_info *p32 = route(tb, a6(0x2001, 0xdb8), 32, any, 0);
  KT_ASSERT_EQ(t, insert(tb, p32), 0);
  KT_EXPECT_TRUE(t, inner->up == p32->node);
  KT_EXPECT_EQ(t, c->nodes, nodes0 + 4);
  // Removing one /48 frees it and the inner node with one child left.
  KT_EXPECT_EQ(t, remove(b), 0);
  KT_EXPECT_TRUE(t, a->node->up == p32->node);
  KT_EXPECT_EQ(t, c->nodes, nodes0 + 2);
  KT_EXPECT_TRUE(t, check_tree(t, tb, 2));
  for (auto *r : routes_of(a, p32)) KT_EXPECT_EQ(t, remove(r), 0);
  KT_EXPECT_EQ(t, c->nodes, nodes0);
  for (auto *r : routes_of(a, b, p32)) fib6_info_release(r);
}

// Route events seen; a refusal makes the insertion fail.
int events[4], refuse;
int count_event(struct notifier_block *, unsigned long ev, void *) {
  if (ev < 4) events[ev]++;
  return refuse ? notifier_from_errno(refuse) : NOTIFY_DONE;
}
struct notifier_block fib6_listener = {count_event, nullptr, 0};

void t_flags_and_order(struct ktest *t) {
  struct fib6_table *tb = test_table(1003);
  const struct in6_addr any = {}, d = a6(0x2001, 0xdb8, 7);
  KT_ASSERT_EQ(t, register_fib_notifier(net(), &fib6_listener, nullptr, nullptr), 0);
  struct fib6_info *m1024 = route(tb, d, 48, any, 0, 1024, 1), *m100 = route(tb, d, 48, any, 0, 100, 2),
                   *second = route(tb, d, 48, any, 0, 1024, 3);
  KT_ASSERT_EQ(t, insert(tb, m1024), 0);
  KT_ASSERT_EQ(t, insert(tb, m100), 0);
  KT_ASSERT_EQ(t, insert(tb, second), 0);
  struct fib6_node *fn = m1024->node;
  KT_EXPECT_TRUE(t, fn->routes == m100 && m100->next == m1024 && m1024->next == second);
  // Equal metric, different gateways: one ring, each with one sibling.
  KT_EXPECT_EQ(t, m1024->sibling_count, 1u);
  KT_EXPECT_EQ(t, second->sibling_count, 1u);
  KT_EXPECT_EQ(t, m1024->nh[0].upper_bound, 1073741823);
  KT_EXPECT_EQ(t, second->nh[0].upper_bound, 2147483647);
  struct fib6_info *same_gw = route(tb, d, 48, any, 0, 1024, 1);
  KT_EXPECT_EQ(t, insert(tb, same_gw), -EEXIST);
  fib6_info_release(same_gw);
  // The request flags.
  struct fib6_info *excl = route(tb, d, 48, any, 0, 1024, 9);
  KT_EXPECT_EQ(t, insert(tb, excl, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
  fib6_info_release(excl);
  struct fib6_info *norep = route(tb, a6(0x2001, 0xdb8, 8), 48, any, 0);
  KT_EXPECT_EQ(t, insert(tb, norep, NLM_F_REPLACE), -ENOENT);  // no node to replace
  KT_EXPECT_TRUE(t, check_tree(t, tb, 3));
  KT_EXPECT_EQ(t, insert(tb, norep, 0), 0);  // neither flag: created with a warning
  // A listener's refusal stops an insertion before it is linked.
  struct fib6_info *refused = route(tb, a6(0x2001, 0xdb8, 9), 48, any, 0);
  refuse = -EBUSY;
  KT_EXPECT_EQ(t, insert(tb, refused), -EBUSY);
  refuse = 0;
  KT_EXPECT_TRUE(t, refused->node == nullptr);
  KT_EXPECT_TRUE(t, check_tree(t, tb, 4));
  fib6_info_release(refused);
  // Replacing the multipath group takes every qualifying sibling with it.
  struct fib6_info *rep = route(tb, d, 48, any, 0, 1024, 5);
  int replaced0 = events[FIB6_EVENT_REPLACE];
  KT_ASSERT_EQ(t, insert(tb, rep, NLM_F_REPLACE), 0);
  KT_EXPECT_TRUE(t, fn->routes == m100 && m100->next == rep && rep->next == nullptr);
  KT_EXPECT_TRUE(t, m1024->node == nullptr && second->node == nullptr);
  KT_EXPECT_EQ(t, events[FIB6_EVENT_REPLACE], replaced0);  // not the node's first route
  KT_EXPECT_TRUE(t, check_tree(t, tb, 3));
  // Removing the first route announces the next as its replacement.
  KT_EXPECT_EQ(t, remove(m100), 0);
  KT_EXPECT_EQ(t, events[FIB6_EVENT_REPLACE], replaced0 + 1);
  int del0 = events[FIB6_EVENT_DEL];
  KT_EXPECT_EQ(t, remove(rep), 0);
  KT_EXPECT_EQ(t, events[FIB6_EVENT_DEL], del0 + 1);
  KT_EXPECT_EQ(t, remove(norep), 0);
  // The head of a ring leaving its node is a delete event, also with a route
  // of its metric (no gateway) listed after it, before the other member.
  const struct in6_addr h = a6(0x2001, 0xdb8, 0x11);
  struct fib6_info *ha = route(tb, h, 48, any, 0, 1024, 1), *hx = route(tb, h, 48, any, 0, 1024),
                   *hb = route(tb, h, 48, any, 0, 1024, 2);
  for (auto *r : routes_of(ha, hx, hb)) KT_ASSERT_EQ(t, insert(tb, r), 0);
  KT_EXPECT_TRUE(t, ha->next == hx && hb->sibling_count == 1);
  del0 = events[FIB6_EVENT_DEL];
  KT_EXPECT_EQ(t, remove(ha), 0);
  KT_EXPECT_EQ(t, events[FIB6_EVENT_DEL], del0 + 1);
  for (auto *r : routes_of(hx, hb)) KT_EXPECT_EQ(t, remove(r), 0);
  for (auto *r : routes_of(ha, hx, hb)) fib6_info_release(r);
  unregister_fib_notifier(net(), &fib6_listener);
  for (auto *r : routes_of(m1024, m100, second, norep, rep)) fib6_info_release(r);
}

// A callback that suspends at every node, recording the routes it saw.
struct fib6_info *seen[8];
int nseen;
int suspend_each(struct fib6_tree_cursor *c) {
  if (nseen < 8) seen[nseen++] = c->leaf;
  c->leaf = c->leaf->next;
  return c->leaf ? 1 : 0;
}

int delete_marked(struct fib6_info *rt, void *arg) { return rt->metric == 7 ? -1 : 0; }
// Records the routes of 2001:5::/32 it is offered; a ring is passed over at its first member.
int pass_rings(struct fib6_info *rt, void *) {
  if (rt->dst.plen != 32 || rt->dst.addr.s6_addr16[1] != __builtin_bswap16(5)) return 0;
  if (nseen < 8) seen[nseen++] = rt;
  return rt->sibling_count ? -2 : 0;
}

void t_cursors_and_sweeps(struct ktest *t) {
  struct fib6_table *tb = test_table(1004);
  const struct in6_addr any = {};
  struct fib6_info *r1 = route(tb, a6(0x2001, 1), 32, any, 0, 1), *r2 = route(tb, a6(0x2001, 1), 32, any, 0, 2),
                   *r3 = route(tb, a6(0x2001, 1), 32, any, 0, 3), *other = route(tb, a6(0x2002), 16, any, 0, 7);
  for (auto *r : routes_of(r1, r2, r3, other)) KT_ASSERT_EQ(t, insert(tb, r), 0);
  // Suspended on r2; r2 is removed; the walk goes on with r3.
  struct fib6_tree_cursor c = {};
  c.root = &tb->root;
  c.func = suspend_each;
  nseen = 0;
  local_bh_disable();
  int res = fib6_cursor_walk(net(), &c);
  local_bh_enable();
  KT_EXPECT_EQ(t, res, 1);
  KT_EXPECT_TRUE(t, c.leaf == r2);
  c.skip_in_node = 2;  // as a dump that wrote two entries of r2
  KT_EXPECT_EQ(t, remove(r2), 0);
  KT_EXPECT_TRUE(t, c.leaf == r3);
  KT_EXPECT_EQ(t, c.skip_in_node, 0);
  local_bh_disable();
  while ((res = fib6_cursor_resume(&c)) > 0) {}
  fib6_cursor_unlink(net(), &c);
  local_bh_enable();
  // The table root offers the null route last.
  KT_EXPECT_EQ(t, nseen, 4);
  KT_EXPECT_TRUE(t, seen[0] == r1 && seen[1] == r3 && seen[2] == other);
  KT_EXPECT_TRUE(t, seen[3] == ipv6_net(net())->fib6_null_entry);
  // Invalidation stamps nodes with routes; the inner root keeps its serial.
  tb->root.serial = 5;
  fib6_invalidate_all(net());
  int serial = ipv6_net(net())->fib6_sernum;
  KT_EXPECT_EQ(t, r1->node->serial, serial);
  KT_EXPECT_EQ(t, other->node->serial, serial);
  // A sweep that deletes the last route of a node takes the node away.
  fib6_sweep(net(), delete_marked, nullptr);
  KT_EXPECT_TRUE(t, other->node == nullptr);
  KT_EXPECT_TRUE(t, r1->node != nullptr && r3->node != nullptr);
  KT_EXPECT_TRUE(t, check_tree(t, tb, 2));
  // A function passing over a sibling ring still gets the route of its metric listed between members.
  struct fib6_info *ring_a = route(tb, a6(0x2001, 5), 32, any, 0, 1024, 1),
                   *plain = route(tb, a6(0x2001, 5), 32, any, 0, 1024),
                   *ring_b = route(tb, a6(0x2001, 5), 32, any, 0, 1024, 2);
  for (auto *r : routes_of(ring_a, plain, ring_b)) KT_ASSERT_EQ(t, insert(tb, r), 0);
  KT_EXPECT_TRUE(t, ring_a->next == plain && plain->next == ring_b && ring_b->sibling_count == 1);
  nseen = 0;
  fib6_sweep(net(), pass_rings, nullptr);
  KT_EXPECT_EQ(t, nseen, 2);  // ring_a, then plain; ring_b passed over with its ring
  KT_EXPECT_TRUE(t, seen[0] == ring_a && seen[1] == plain);
  for (auto *r : routes_of(ring_a, plain, ring_b)) {
    KT_EXPECT_EQ(t, remove(r), 0);
    fib6_info_release(r);
  }
  // Garbage collection: an expired route goes, a pass with nothing left to age stops the timer.
  struct ipv6_netns_state *s = ipv6_net(net());
  struct fib6_info *exp = route(tb, a6(0x2003), 16, any, 0);
  exp->flags |= RTF6_EXPIRES;
  exp->expiry = jiffies + 100000;
  KT_ASSERT_EQ(t, insert(tb, exp), 0);
  KT_EXPECT_TRUE(t, timer_pending(&s->fib6_gc_timer));
  fib6_gc_pass(0, net(), true);
  KT_EXPECT_TRUE(t, exp->node != nullptr && timer_pending(&s->fib6_gc_timer));
  exp->expiry = jiffies - 1;
  fib6_gc_pass(0, net(), true);
  KT_EXPECT_TRUE(t, exp->node == nullptr);
  KT_EXPECT_FALSE(t, timer_pending(&s->fib6_gc_timer));
  for (auto *r : routes_of(r1, r3)) KT_EXPECT_EQ(t, remove(r), 0);
  for (auto *r : routes_of(r1, r2, r3, other, exp)) fib6_info_release(r);
}

// A listener registered late: every destination's first route once, a
// multipath route with its member count, and a refusal ends the replay.
struct fib6_table *replay_table;
struct fib6_info *replayed[8];
unsigned int replayed_siblings[8], replayed_n, replay_calls;
int replay_refuse;
int record_replay(struct notifier_block *, unsigned long ev, void *p) {
  auto *info = (struct fib6_notifier_info *)p;
  replay_calls++;
  if (replay_refuse) return notifier_from_errno(replay_refuse);
  if (ev == FIB6_EVENT_REPLACE && info->rt->table == replay_table && replayed_n < 8) {
    replayed_siblings[replayed_n] = info->nsiblings;
    replayed[replayed_n++] = info->rt;
  }
  return NOTIFY_DONE;
}
struct notifier_block replay_listener = {record_replay, nullptr, 0};

bool bump_once;
unsigned int restarts;
int chain_event(struct notifier_block *nb, unsigned long ev, void *p) {
  auto *info = (struct fib_notifier_info *)p;
  if (info->family != AF_INET6) return NOTIFY_DONE;
  if (bump_once) {
    bump_once = false;
    replay_table->change_seq++;  // as if a route changed under the replay
  }
  return record_replay(nb, ev, p);
}
struct notifier_block chain_listener = {chain_event, nullptr, 0};
void restart(struct notifier_block *) { restarts++; }

void t_notifier_replay(struct ktest *t) {
  struct fib6_table *tb = replay_table = test_table(1005);
  const struct in6_addr any = {};
  struct fib6_info *best = route(tb, a6(0x2001, 0xdb8, 0xa), 48, any, 0, 100),
                   *worse = route(tb, a6(0x2001, 0xdb8, 0xa), 48, any, 0, 1024),
                   *mp1 = route(tb, a6(0x2001, 0xdb8, 0xb), 48, any, 0, 1024, 1),
                   *mp2 = route(tb, a6(0x2001, 0xdb8, 0xb), 48, any, 0, 1024, 2),
                   *from = route(tb, a6(0x2001, 0xdb8, 0xc), 64, a6(0x2001, 0xdb8, 0xd), 64);
  for (auto *r : routes_of(best, worse, mp1, mp2, from)) KT_ASSERT_EQ(t, insert(tb, r), 0);
  replayed_n = replay_calls = 0;
  KT_EXPECT_EQ(t, fib6_notifier_replay(net(), &replay_listener, nullptr), 0);
  KT_ASSERT_EQ(t, replayed_n, 3u);
  struct fib6_info *const want[] = {best, mp1, from};
  const unsigned int want_siblings[] = {0, 1, 0};
  for (unsigned int i = 0; i < 3; i++) {
    unsigned int hits = 0;
    for (unsigned int j = 0; j < replayed_n; j++)
      if (replayed[j] == want[i]) {
        hits++;
        KT_EXPECT_EQ(t, replayed_siblings[j], want_siblings[i]);
      }
    KT_EXPECT_EQ(t, hits, 1u);
  }
  replay_calls = 0;
  replay_refuse = -EBUSY;
  KT_EXPECT_EQ(t, fib6_notifier_replay(net(), &replay_listener, nullptr), -EBUSY);
  replay_refuse = 0;
  KT_EXPECT_EQ(t, replay_calls, 1u);
  // The refused walk was unlinked: no cursor is left on the namespace.
  KT_EXPECT_TRUE(t, list_empty(&ipv6_net(net())->fib6_walkers));
  // Through the shared chain: a subscriber whose first replay saw a table
  // change gets the replay again; family 10 is named on every event.
  replayed_n = replay_calls = 0;
  bump_once = true;
  restarts = 0;
  KT_EXPECT_EQ(t, register_fib_notifier(net(), &chain_listener, restart, nullptr), 0);
  KT_EXPECT_EQ(t, restarts, 1u);
  KT_EXPECT_EQ(t, replayed_n, 6u);  // this table's three first routes, twice
  unregister_fib_notifier(net(), &chain_listener);
  for (auto *r : routes_of(best, worse, mp1, mp2, from)) KT_EXPECT_EQ(t, remove(r), 0);
  for (auto *r : routes_of(best, worse, mp1, mp2, from)) fib6_info_release(r);
}

// ---- route dumps --------------------------------------------------------------------------------------

// A dump request of table id (strict, family given), and the callback state a dump runs on.
struct dump_rig {
  struct socket *nl;
  struct skbuff *req;
  struct nlmsg_header *nlh;
  struct netlink_dump_cb cb;
};

int finished_before;  // calls of the completion callback the dump found
int earlier_done(struct netlink_dump_cb *) {
  finished_before++;
  return 0;
}

bool dump_rig_open(dump_rig *r, u8 family, u32 table) {
  *r = {};
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &r->nl)) return false;
  r->req = alloc_skb(128, GFP_KERNEL);
  if (!r->req) return false;
  r->req->sk = r->nl->sk;
  r->nlh = nlmsg_put(r->req, 0, 9, 26, 12, NLM_F_REQUEST | NLM_F_DUMP);
  u8 *rtm = (u8 *)nlmsg_data(r->nlh);
  memset(rtm, 0, 12);
  rtm[0] = family;
  nla_put_u32(r->req, 15, table);
  r->nlh->len = (u32)(r->req->tail - (u8 *)r->nlh);
  r->cb.skb = r->req;
  r->cb.nlh = r->nlh;
  r->cb.strict_check = true;
  r->cb.done = earlier_done;
  return true;
}

void dump_rig_close(dump_rig *r) {
  if (r->req) {
    r->req->sk = nullptr;
    kfree_skb(r->req);
  }
  if (r->nl) sock_release(r->nl);
}

// One call of the dump into room bytes: its result; *msgs counts its
// messages, *multipath those with a multipath attribute.
int dump_call(dump_rig *r, unsigned int room, int *msgs, int *multipath) {
  struct skbuff *skb = alloc_skb(room + 256, GFP_ATOMIC);
  if (!skb) return -ENOMEM;
  skb->sk = r->nl->sk;
  skb_reserve(skb, skb_tailroom(skb) - (int)room);  // an empty reply with room bytes, as the dump gets it
  unsigned int start = skb->len;
  struct netlink_extended_ack ack = {};
  r->cb.extack = &ack;
  rtnl_lock();  // as the dump runs under the routing-netlink lock
  int res = fib6_netlink_dump(skb, &r->cb);
  rtnl_unlock();
  r->cb.extack = nullptr;
  *msgs = *multipath = 0;
  for (unsigned int off = start; off + sizeof(struct nlmsg_header) <= skb->len;) {
    auto *h = (struct nlmsg_header *)(skb->data + off);
    (*msgs)++;
    if (nla_find(nlmsg_attrdata(h, 12), nlmsg_attrlen(h, 12), 9)) (*multipath)++;
    off += nlmsg_align(h->len);
  }
  skb->sk = nullptr;
  kfree_skb(skb);
  return res;
}

struct fib6_info *dev_route(struct fib6_table *t, const struct in6_addr &dst, int dl, struct net_device *dev, u16 gw) {
  struct fib6_info *rt = route(t, dst, dl, {}, 0, 1024, gw);
  rt->nh[0].dev = dev;
  dev_hold(dev);
  rt->nh[0].weight = 1;
  return rt;
}

// The netlink route dump: a multipath route is one message, and a route of
// its metric listed between its members one more; a dump that ends puts the
// completion callback it found back, and one ended by that callback (the
// socket closing mid-dump) unlinks its cursor and runs the callback it
// replaced; a missing table is an error only for an IPv6 dump.  Then a
// route event from outside the tree counts in the table's change sequence.
void t_route_dumps(struct ktest *t) {
  struct fib6_table *tb = test_table(1006);
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, tb && dev);
  const struct in6_addr d = a6(0x2001, 0xdb8, 0xd), e = a6(0x2001, 0xdb8, 0xe);
  struct fib6_info *a = dev_route(tb, d, 48, dev, 1), *x = dev_route(tb, d, 48, dev, 0), *b = dev_route(tb, d, 48, dev, 2),
                   *other = dev_route(tb, e, 48, dev, 0);
  for (auto *r : routes_of(a, x, b, other)) KT_ASSERT_EQ(t, insert(tb, r), 0);
  KT_EXPECT_TRUE(t, a->next == x && x->next == b && b->sibling_count == 1);
  struct list_head *walkers = &ipv6_net(net())->fib6_walkers;
  dump_rig r;
  KT_ASSERT_TRUE(t, dump_rig_open(&r, 10, 1006));
  finished_before = 0;
  int msgs, mp;
  int res = dump_call(&r, 4000, &msgs, &mp);
  KT_EXPECT_TRUE(t, res > 0);
  KT_EXPECT_EQ(t, msgs, 3);  // a with b, x, other
  KT_EXPECT_EQ(t, mp, 1);
  KT_EXPECT_TRUE(t, r.cb.done != earlier_done);  // the dump's own, with the earlier one kept
  KT_EXPECT_TRUE(t, r.cb.args[3] == (long)earlier_done);
  res = dump_call(&r, 4000, &msgs, &mp);
  KT_EXPECT_EQ(t, res, 0);
  KT_EXPECT_EQ(t, msgs, 0);
  // Ended by the dump itself: the earlier callback is back for the caller to run.
  KT_EXPECT_TRUE(t, r.cb.done == earlier_done);
  KT_EXPECT_TRUE(t, r.cb.args[2] == 0 && r.cb.args[1] == 3);
  KT_EXPECT_EQ(t, finished_before, 0);
  dump_rig_close(&r);

  // Cut after the first message: the cursor stays linked until the completion callback runs.
  KT_ASSERT_TRUE(t, dump_rig_open(&r, 10, 1006));
  res = dump_call(&r, 300, &msgs, &mp);
  KT_EXPECT_TRUE(t, res > 0 && msgs >= 1 && msgs < 3);
  KT_EXPECT_FALSE(t, list_empty(walkers));
  KT_ASSERT_TRUE(t, r.cb.done != nullptr && r.cb.done != earlier_done);
  r.cb.done(&r.cb);
  KT_EXPECT_TRUE(t, list_empty(walkers));
  KT_EXPECT_EQ(t, finished_before, 1);
  KT_EXPECT_TRUE(t, r.cb.done == earlier_done && r.cb.args[2] == 0);
  dump_rig_close(&r);

  // A table that does not exist: -2 with its text for family 10, a quiet end for all families.
  const struct {
    u8 family;
    int res;
  } missing[] = {{10, -ENOENT}, {0, 0}};
  for (const auto &m : missing) {
    KT_ASSERT_TRUE(t, dump_rig_open(&r, m.family, 1999));
    struct netlink_extended_ack ack = {};
    struct skbuff *skb = alloc_skb(1000, GFP_KERNEL);
    KT_ASSERT_TRUE(t, skb != nullptr);
    skb->sk = r.nl->sk;
    r.cb.extack = &ack;
    rtnl_lock();
    KT_EXPECT_EQ(t, fib6_netlink_dump(skb, &r.cb), m.res);
    rtnl_unlock();
    if (m.res) KT_EXPECT_TRUE(t, ack.msg && !strcmp(ack.msg, "ipv6: FIB table does not exist"));
    KT_EXPECT_TRUE(t, r.cb.done == earlier_done && r.cb.args[2] == 0);
    skb->sk = nullptr;
    kfree_skb(skb);
    dump_rig_close(&r);
  }
  // A route whose next hop changed under it is announced as a replacement,
  // counted in its table's change sequence (which a listener's replay checks).
  u32 seq = tb->change_seq;
  struct nl_info info = {nullptr, net(), 0, false, false};
  rtnl_lock();
  fib6_entry_replace_notify(net(), x, &info);
  rtnl_unlock();
  KT_EXPECT_EQ(t, tb->change_seq, seq + 1);
  for (auto *rt : routes_of(a, x, b, other)) {
    KT_EXPECT_EQ(t, remove(rt), 0);
    fib6_info_release(rt);
  }
  rcu_barrier();
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_against_model), KTEST_CASE(t_deepest_tree),     KTEST_CASE(t_tables),           KTEST_CASE(t_lookups),
    KTEST_CASE(t_insert_shapes), KTEST_CASE(t_flags_and_order), KTEST_CASE(t_cursors_and_sweeps),
    KTEST_CASE(t_notifier_replay), KTEST_CASE(t_route_dumps),
};

} // namespace

KTEST_SUITE(fib6_tree, cases);
