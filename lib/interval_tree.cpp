// Interval trees: the augmented tree keeps each node's subtree_high (the
// largest `high` below it), which lets an overlap search skip subtrees that
// end before the query starts.
#include "nolvo/interval_tree.h"
#include "nolvo/interval_tree_generic.h"

namespace {

struct interval_traits {
  using record = struct interval_tree_node;
  using value = u32;
  static struct rb_tree_node *node(record *n) { return &n->rb; }
  static const struct rb_tree_node *node(const record *n) { return &n->rb; }
  static record *entry(const struct rb_tree_node *rb) {
    return rb_entry((struct rb_tree_node *)rb, struct interval_tree_node, rb);
  }
  static u32 start(const record *n) { return n->low; }
  static u32 own(const record *n) { return n->high; }
  static u32 &aug(record *n) { return n->subtree_high; }
};
using tree = interval_tree_of<interval_traits>;

} // namespace

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_root_cached *root) {
  tree::insert(node, root);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_root_cached *root) {
  tree::remove(node, root);
}

struct interval_tree_node *interval_tree_iter_first(struct rb_tree_root_cached *root, u32 low,
                                                    u32 high) {
  return tree::iter_first(root, low, high);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, u32 low,
                                                   u32 high) {
  return tree::iter_next(node, low, high);
}
