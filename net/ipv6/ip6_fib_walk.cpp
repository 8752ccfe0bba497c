// Walking IPv6 trees: the resumable post-order cursor (source tree, left,
// right, node), sweeps over every table that age, delete or re-stamp
// routes, the invalidation of all cached routes, and the garbage
// collection of expiring routes with its per-namespace timer.
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "nolvo/bottom_half.h"
#include "nolvo/bug.h"
#include "nolvo/jiffies.h"
#include "nolvo/timer.h"
#include "ip6_fib_internal.h"

// Continues from wherever c->state and c->node stand. A result of 0 means the tree is finished; a
// nonzero result from c->func stops with the state still visit_node, so the next call offers the
// same node again. For a node N with source tree S and children L and R, the order is S, L, R, N.
int fib6_cursor_resume(struct fib6_tree_cursor *c) {
  WARN_ON_ONCE(!(c->root->flags & NODE_TOP_ROOT));
  for (;;) {
    struct fib6_node *fn = c->node;
    if (!fn) return 0;
    switch (c->state) {
    case visit_subtree:
      if (fn->src_tree) {
        c->node = fn->src_tree;
        continue;
      }
      c->state = visit_left;
      [[fallthrough]];
    case visit_left:
      if (fn->child0) {
        c->node = fn->child0;
        c->state = visit_subtree;
        continue;
      }
      c->state = visit_right;
      [[fallthrough]];
    case visit_right:
      if (fn->child1) {
        c->node = fn->child1;
        c->state = visit_subtree;
        continue;
      }
      c->state = visit_node;
      // Loaded on arrival only; from here the callback moves the leaf, so a repeated call can
      // carry on in the middle of the route list.
      c->leaf = fn->routes;
      [[fallthrough]];
    case visit_node:
      if (c->leaf && (fn->flags & NODE_HAS_ROUTES)) {
        // With skip at 2, the first two nodes that have routes are passed over, neither offered
        // nor counted.
        if (c->skip) {
          c->skip--;
          c->state = visit_parent;
          goto parent;
        }
        int res = c->func(c);
        if (res) return res;
        c->count++;
        // The state stays visit_node, so the callback runs on this node again until c->leaf is
        // null. One that returns 0 without moving the leaf would loop here forever.
        continue;
      }
      c->state = visit_parent;
      [[fallthrough]];
    case visit_parent:
    parent:
      // Tested before fn->up is used, so the walk does not climb past its root.
      if (fn == c->root) return 0;
      {
        struct fib6_node *pn = fn->up;
        c->node = pn;
        if (pn->src_tree == fn) {
          WARN_ON(!(fn->flags & NODE_ROOT));
          c->state = visit_left;
          continue;
        }
        if (pn->child0 == fn) {
          c->state = visit_right;
          continue;
        }
        if (pn->child1 == fn) {
          c->state = visit_node;
          c->leaf = pn->routes;
          continue;
        }
      }
      return 0;  // not reachable in a consistent tree
    default:
      return 0;
    }
  }
}

void fib6_cursor_link(struct net_namespace *net, struct fib6_tree_cursor *c) {
  local_bh_disable();
  list_add(&c->link, &ipv6_net(net)->fib6_walkers);
  local_bh_enable();
}

void fib6_cursor_unlink(struct net_namespace *net, struct fib6_tree_cursor *c) {
  local_bh_disable();
  list_del(&c->link);
  local_bh_enable();
}

int fib6_cursor_walk(struct net_namespace *net, struct fib6_tree_cursor *c) {
  c->state = visit_subtree;
  c->node = c->root;
  fib6_cursor_link(net, c);
  int res = fib6_cursor_resume(c);
  // A positive result means suspended: the cursor stays linked, and the caller must resume it and
  // unlink it in the end. After 0 or a negative result it is already off the list.
  if (res <= 0) fib6_cursor_unlink(net, c);
  return res;
}

// ---- sweeps ------------------------------------------------------------------------------------

namespace {

constexpr int SWEEP_DELETE = -1, SWEEP_SKIP_SIBLINGS = -2;

// Returns 0 on each path, so a sweep is never suspended and fib6_cursor_walk unlinks the cursor
// itself. A null leaf is what lets the cursor leave the node.
int sweep_node_cb(struct fib6_tree_cursor *w) {
  auto *ctx = container_of(w, struct fib6_sweep_ctx, w);
  struct fib6_node *fn = w->node;
  if (ctx->serial && ctx->serial != fn->serial) fn->serial = ctx->serial;
  if (!ctx->func) {
    WARN_ON_ONCE(ctx->serial == 0);
    w->leaf = nullptr;
    return 0;
  }
  // The route whose sibling ring the function asked to pass over.  The
  // qualifying routes of one metric in a node make one ring, so its members
  // are the later routes of its metric that have siblings; a route of that
  // metric outside the ring (one without a gateway, listed between members)
  // is still offered.
  const struct fib6_info *passed = nullptr;
  for (struct fib6_info *rt = w->leaf; rt; rt = rt->next) {
    if (passed && rt->sibling_count && rt->metric == passed->metric) continue;
    int res = ctx->func(rt, ctx->arg);
    if (res == SWEEP_DELETE) {
      w->leaf = rt;
      struct nl_info info = {nullptr, ctx->net, 0, ctx->skip_notify, false};
      // After a successful removal rt must not be touched: the cursor takes over and calls back
      // with whatever w->leaf then holds, which is why the leaf is set first. If the removal
      // fails, the loop moves on to the next route.
      if (!fib6_remove_route(rt, &info)) return 0;
      continue;
    }
    if (res == SWEEP_SKIP_SIBLINGS) {
      if (WARN_ON(!rt->sibling_count)) continue;
      passed = rt;
      continue;
    }
    WARN_ON(res != 0);
  }
  w->leaf = nullptr;
  return 0;
}

void sweep_table(struct net_namespace *net, struct fib6_table *t, struct fib6_sweep_ctx *ctx) {
  // One context serves the tables in turn, so these fields start afresh here; fib6_cursor_walk
  // sets the state and the node.
  ctx->w.root = &t->root;
  ctx->w.func = sweep_node_cb;
  ctx->w.count = 0;
  ctx->w.skip = 0;
  ctx->w.skip_in_node = 0;
  local_bh_disable();
  fib6_cursor_walk(net, &ctx->w);
  local_bh_enable();
}

} // namespace

// A null func only stamps the nodes and then needs a nonzero serial; a serial of 0 leaves the
// stamps alone.
void fib6_sweep_all_tables(struct net_namespace *net, int (*func)(struct fib6_info *, void *), int serial, void *arg,
                           bool quiet) {
  struct fib6_sweep_ctx ctx = {};
  ctx.net = net;
  ctx.func = func;
  ctx.serial = serial;
  ctx.arg = arg;
  ctx.skip_notify = quiet;
  struct hlist_head *hash = ipv6_net(net)->fib_table_hash;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++)
    for (struct hlist_node *n = hash[h].first; n; n = n->next)
      sweep_table(net, hlist_entry(n, struct fib6_table, hash_link), &ctx);
}

void fib6_sweep(struct net_namespace *net, int (*func)(struct fib6_info *, void *), void *arg) {
  fib6_sweep_all_tables(net, func, 0, arg, false);
}

void fib6_sweep_quiet(struct net_namespace *net, int (*func)(struct fib6_info *, void *), void *arg) {
  fib6_sweep_all_tables(net, func, 0, arg, true);
}

void fib6_invalidate_all(struct net_namespace *net) {
  fib6_sweep_all_tables(net, nullptr, fib6_next_serial(net), nullptr, false);
}

// ---- garbage collection ------------------------------------------------------------------------

namespace {

// A route with the flag but an expiry of 0 is not deleted. The test is strict: with an expiry of
// 1000 the route stays at jiffies 1000 and goes at 1001.
int expiry_check(struct fib6_info *rt, void *arg) {
  auto *args = (struct fib6_expiry_args *)arg;
  unsigned long now = jiffies;
  if ((rt->flags & RTF6_EXPIRES) && rt->expiry) {
    if (time_after(now, rt->expiry)) return SWEEP_DELETE;
    // Tells fib6_gc_pass that another pass is needed; with a count of 0 it stops the timer.
    args->more++;
  }
  route6_age_cached(rt, args, now);
  return 0;
}

} // namespace

// An expires of 0 puts the namespace's collection interval into the sweep's arguments. The next
// timer run uses that interval in either case.
void fib6_gc_pass(unsigned long expires, struct net_namespace *net, bool force) {
  struct ipv6_netns_state *s = ipv6_net(net);
  local_bh_disable();
  struct fib6_expiry_args args = {expires ? (int)expires : s->ip6_rt_gc_interval, 0};
  fib6_sweep(net, expiry_check, &args);
  s->ip6_rt_last_gc = jiffies;
  if (args.more > 0)
    mod_timer(&s->fib6_gc_timer, round_jiffies(jiffies + (unsigned long)s->ip6_rt_gc_interval));
  else
    del_timer(&s->fib6_gc_timer);
  local_bh_enable();
}

void fib6_gc_tick(struct wheel_timer *t) {
  struct ipv6_netns_state *s = container_of(t, struct ipv6_netns_state, fib6_gc_timer);
  fib6_gc_pass(0, s->net, true);
}

void fib6_gc_arm(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  // A pending timer is left alone, so repeated calls cannot keep pushing the collection back.
  if (!timer_pending(&s->fib6_gc_timer)) mod_timer(&s->fib6_gc_timer, jiffies + (unsigned long)s->ip6_rt_gc_interval);
}
