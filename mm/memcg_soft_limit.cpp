// The first hierarchy's soft limit: groups above their soft limit sit in a
// tree ordered by how far above they are, and the node reclaim thread
// reclaims from the furthest one first.
#include "nolvo/kernel.h"
#include "nolvo/memcontrol.h"
#include "nolvo/rbtree.h"
#include "nolvo/spinlock.h"
#include "nolvo/vmscan.h"

namespace {

// The node's tree of groups above their soft limit, keyed by the excess,
// with the largest cached.
struct soft_limit_tree {
  struct rb_tree_root root;
  struct rb_tree_node *rightmost;
  spinlock_t lock;
};

struct soft_limit_tree tree = {RB_ROOT, nullptr, __SPIN_LOCK_UNLOCKED(tree.lock)};

// A walk that found nothing more than this many times gives up.
constexpr int kMaxWalks = 100;
constexpr int kMaxPasses = 2;

unsigned long excess_of(struct mem_cgroup *memcg) {
  unsigned long usage = charge_counter_read(&memcg->memory), limit = READ_ONCE(memcg->soft_limit);
  return usage > limit ? usage - limit : 0;
}

void tree_insert(struct memcg_node_info *pn, unsigned long excess) {
  if (pn->on_tree) return;
  pn->usage_in_excess = excess;
  if (!excess) return;
  struct rb_tree_node **link = &tree.root.node, *parent = nullptr;
  bool rightmost = true;
  while (*link) {
    parent = *link;
    auto *entry = rb_entry(parent, struct memcg_node_info, soft_limit_node);
    if (excess < entry->usage_in_excess) {
      link = &parent->left;
      rightmost = false;
    } else {
      // Equal keys go to the right.
      link = &parent->right;
    }
  }
  if (rightmost) tree.rightmost = &pn->soft_limit_node;
  rb_link_node(&pn->soft_limit_node, parent, link);
  rb_insert_color(&pn->soft_limit_node, &tree.root);
  pn->on_tree = true;
}

void tree_remove(struct memcg_node_info *pn) {
  if (!pn->on_tree) return;
  if (&pn->soft_limit_node == tree.rightmost) tree.rightmost = rb_prev(&pn->soft_limit_node);
  rb_erase(&pn->soft_limit_node, &tree.root);
  pn->on_tree = false;
}

// Takes the largest still above its limit off the tree, with a group reference.
struct memcg_node_info *take_largest() {
  for (;;) {
    if (!tree.rightmost) return nullptr;
    auto *pn = rb_entry(tree.rightmost, struct memcg_node_info, soft_limit_node);
    tree_remove(pn);
    if (excess_of(pn->memcg) && css_tryget(&pn->memcg->css)) return pn;
  }
}

// Reclaims from a group's subtree on the node until its excess is gone or
// the walks stop paying.
unsigned long reclaim_group(struct mem_cgroup *root, struct pglist_data *pgdat, gfp_t gfp, unsigned long *scanned) {
  unsigned long excess = excess_of(root), total = 0;
  struct memcg_reclaim_cookie cookie = {pgdat, 0};
  struct mem_cgroup *victim = nullptr;
  int walks = 0;
  for (;;) {
    victim = memcg_iter(root, victim, &cookie);
    if (!victim) {
      walks++;
      if (walks >= 2 && (!total || total >= excess / 4 || walks > kMaxWalks)) break;
      continue;
    }
    unsigned long nr_scanned = 0;
    total += cgroup_soft_limit_shrink_node(victim, gfp, false, pgdat, &nr_scanned);
    *scanned += nr_scanned;
    if (!excess_of(root)) break;
  }
  memcg_iter_break(root, victim);
  return total;
}

}  // namespace

void memcg_soft_limit_update(struct mem_cgroup *memcg) {
  for (; memcg; memcg = parent_mem_cgroup(memcg)) {
    struct memcg_node_info *pn = memcg_node(memcg, 0);
    unsigned long excess = excess_of(memcg);
    if (!excess && !pn->on_tree) continue;
    unsigned long flags;
    spin_lock_irqsave(&tree.lock, flags);
    tree_remove(pn);
    tree_insert(pn, excess);
    spin_unlock_irqrestore(&tree.lock, flags);
  }
}

void memcg_soft_limit_remove(struct mem_cgroup *memcg) {
  unsigned long flags;
  spin_lock_irqsave(&tree.lock, flags);
  tree_remove(memcg_node(memcg, 0));
  spin_unlock_irqrestore(&tree.lock, flags);
}

struct mem_cgroup *memcg_soft_limit_top(void) {
  unsigned long flags;
  spin_lock_irqsave(&tree.lock, flags);
  struct mem_cgroup *top =
      tree.rightmost ? rb_entry(tree.rightmost, struct memcg_node_info, soft_limit_node)->memcg : nullptr;
  spin_unlock_irqrestore(&tree.lock, flags);
  return top;
}

unsigned long memcg_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t alloc_flags,
                                       unsigned long *scanned) {
  *scanned = 0;
  if (order > 0 || !READ_ONCE(tree.rightmost)) return 0;
  unsigned long total = 0;
  struct memcg_node_info *next = nullptr;
  int passes = 0;
  do {
    struct memcg_node_info *pn = next;
    if (!pn) {
      spin_lock_irq(&tree.lock);
      pn = take_largest();
      spin_unlock_irq(&tree.lock);
    }
    if (!pn) break;
    unsigned long nr_scanned = 0;
    unsigned long reclaimed = reclaim_group(pn->memcg, pgdat, alloc_flags, &nr_scanned);
    total += reclaimed;
    *scanned += nr_scanned;
    spin_lock_irq(&tree.lock);
    tree_remove(pn);
    next = nullptr;
    // Nothing came back from the largest: the next one gets a turn.
    if (!reclaimed) next = take_largest();
    tree_insert(pn, excess_of(pn->memcg));
    spin_unlock_irq(&tree.lock);
    css_put(&pn->memcg->css);
    passes++;
    if (!reclaimed && (!next || passes > kMaxPasses)) break;
  } while (!total);
  if (next) css_put(&next->memcg->css);
  return total;
}
