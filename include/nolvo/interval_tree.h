// Interval trees: closed 32-bit intervals [low, high] in an augmented
// red-black tree ordered by `low`, finding every interval that overlaps a
// query range in order of `low`.
#pragma once

#include "nolvo/rbtree.h"

struct interval_tree_node {
  struct rb_tree_node rb;
  u32 low;
  u32 high;          // inclusive
  u32 subtree_high;  // the largest `high` in this node's subtree
};

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_root_cached *root);
struct interval_tree_node *interval_tree_iter_first(struct rb_tree_root_cached *root, u32 low,
                                                    u32 high);
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, u32 low,
                                                   u32 high);
