// Interval trees: the augmented tree keeps each node's subtree_high (the
// largest `high` below it), which lets an overlap search skip subtrees that
// end before the query starts.
#include "nolvo/interval_tree.h"
#include "nolvo/rbtree_augmented.h"

namespace {

inline struct interval_tree_node *itn(struct rb_tree_node *rb) {
  return rb_entry(rb, struct interval_tree_node, rb);
}

u32 compute_subtree_high(const struct interval_tree_node *node) {
  u32 max = node->high;
  if (node->rb.left && itn(node->rb.left)->subtree_high > max) max = itn(node->rb.left)->subtree_high;
  if (node->rb.right && itn(node->rb.right)->subtree_high > max) max = itn(node->rb.right)->subtree_high;
  return max;
}

void augment_propagate(struct rb_tree_node *rb, struct rb_tree_node *stop) {
  while (rb != stop) {
    struct interval_tree_node *node = itn(rb);
    u32 high = compute_subtree_high(node);
    if (node->subtree_high == high) break;
    node->subtree_high = high;
    rb = rb_parent(&node->rb);
  }
}

void augment_copy(struct rb_tree_node *old, struct rb_tree_node *newnode) {
  itn(newnode)->subtree_high = itn(old)->subtree_high;
}

void augment_rotate(struct rb_tree_node *old, struct rb_tree_node *newnode) {
  itn(newnode)->subtree_high = itn(old)->subtree_high;
  itn(old)->subtree_high = compute_subtree_high(itn(old));
}

constexpr struct rb_augment_callbacks interval_augment = {augment_propagate, augment_copy,
                                                          augment_rotate};

// Leftmost node of the subtree at `node` overlapping [low, high], or null.
struct interval_tree_node *subtree_search(struct interval_tree_node *node, u32 low, u32 high) {
  for (;;) {
    if (node->rb.left) {
      struct interval_tree_node *left = itn(node->rb.left);
      if (left->subtree_high >= low) {
        // Some interval on the left ends late enough; the leftmost match is there or here.
        node = left;
        continue;
      }
    }
    if (node->low > high) return nullptr;  // this and everything right start too late
    if (node->high >= low) return node;
    if (!node->rb.right) return nullptr;
    node = itn(node->rb.right);
    if (node->subtree_high < low) return nullptr;
  }
}

} // namespace

void interval_tree_insert(struct interval_tree_node *node, struct rb_tree_root_cached *root) {
  struct rb_tree_node **link = &root->root.node, *parent = nullptr;
  bool is_leftmost = true;
  while (*link) {
    parent = *link;
    struct interval_tree_node *p = itn(parent);
    if (p->subtree_high < node->high) p->subtree_high = node->high;
    if (node->low < p->low) {
      link = &parent->left;
    } else {
      link = &parent->right;
      is_leftmost = false;
    }
  }
  node->subtree_high = node->high;
  rb_link_node(&node->rb, parent, link);
  if (is_leftmost) root->leftmost = &node->rb;
  __rb_insert_augmented(&node->rb, &root->root, augment_rotate);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_tree_root_cached *root) {
  if (root->leftmost == &node->rb) root->leftmost = rb_next(&node->rb);
  rb_erase_augmented(&node->rb, &root->root, &interval_augment);
}

struct interval_tree_node *interval_tree_iter_first(struct rb_tree_root_cached *root, u32 low,
                                                    u32 high) {
  if (!root->root.node) return nullptr;
  struct interval_tree_node *node = itn(root->root.node);
  if (node->subtree_high < low) return nullptr;
  if (itn(root->leftmost)->low > high) return nullptr;
  return subtree_search(node, low, high);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, u32 low,
                                                   u32 high) {
  struct rb_tree_node *rb = node->rb.right, *prev;
  for (;;) {
    if (rb) {
      struct interval_tree_node *right = itn(rb);
      if (right->subtree_high >= low) return subtree_search(right, low, high);
    }
    // Climb until arriving from a left child.
    do {
      rb = rb_parent(&node->rb);
      if (!rb) return nullptr;
      prev = &node->rb;
      node = itn(rb);
      rb = node->rb.right;
    } while (prev == rb);
    if (node->low > high) return nullptr;
    if (node->high >= low) return node;
  }
}
