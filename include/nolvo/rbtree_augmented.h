// Augmented red-black trees: every node keeps a value computed from its
// subtree, kept right through rotations and erasure by three callbacks.
#pragma once

#include "nolvo/rbtree.h"

struct rb_augment_callbacks {
  // Recomputes the value from `node` upward, stopping at `stop` or where a
  // value does not change.
  void (*propagate)(struct rb_tree_node *node, struct rb_tree_node *stop);
  // Gives `newnode` the value of `old` (a successor taking an erased node's place).
  void (*copy)(struct rb_tree_node *old, struct rb_tree_node *newnode);
  // After `newnode` took `old`'s place in a rotation.
  void (*rotate)(struct rb_tree_node *old, struct rb_tree_node *newnode);
};

typedef void (*rb_rotate_fn)(struct rb_tree_node *old, struct rb_tree_node *newnode);

void __rb_insert_augmented(struct rb_tree_node *node, struct rb_tree_root *root,
                           rb_rotate_fn rotate);
void __rb_erase_color(struct rb_tree_node *parent, struct rb_tree_root *root,
                      rb_rotate_fn rotate);

static inline void rb_set_parent(struct rb_tree_node *node, struct rb_tree_node *parent) {
  node->parent_colour = (node->parent_colour & 1) | (unsigned long)parent;
}
static inline void rb_set_parent_colour(struct rb_tree_node *node, struct rb_tree_node *parent,
                                        unsigned long colour) {
  node->parent_colour = (unsigned long)parent | colour;
}

// Points the link that held `old` (in `parent`, or the root) at `newnode`.
static inline void __rb_change_child(struct rb_tree_node *old, struct rb_tree_node *newnode,
                                     struct rb_tree_node *parent, struct rb_tree_root *root) {
  if (parent) {
    if (parent->left == old)
      WRITE_ONCE(parent->left, newnode);
    else
      WRITE_ONCE(parent->right, newnode);
  } else {
    WRITE_ONCE(root->node, newnode);
  }
}

// Unlinks `node`; returns the node where rebalancing must start (the
// parent of a black short position) or null when none is needed.  The
// caller then runs __rb_erase_color with its rotate callback.
static __always_inline struct rb_tree_node *
__rb_erase_augmented(struct rb_tree_node *node, struct rb_tree_root *root,
                     const struct rb_augment_callbacks *augment) {
  struct rb_tree_node *child = node->right;
  struct rb_tree_node *tmp = node->left;
  struct rb_tree_node *parent, *rebalance;
  unsigned long pc;

  if (!tmp) {
    // No left child: the right child (possibly null) takes the node's place.
    pc = node->parent_colour;
    parent = (struct rb_tree_node *)(pc & ~3ul);
    __rb_change_child(node, child, parent, root);
    if (child) {
      child->parent_colour = pc;
      rebalance = nullptr;
    } else {
      rebalance = (pc & 1) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child, which must be red: it takes the place and colour.
    tmp->parent_colour = pc = node->parent_colour;
    parent = (struct rb_tree_node *)(pc & ~3ul);
    __rb_change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    // Two children: the successor (leftmost of the right subtree) takes over.
    struct rb_tree_node *successor = child, *child2;
    tmp = child->left;
    if (!tmp) {
      parent = successor;
      child2 = successor->right;
      augment->copy(node, successor);
    } else {
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->left;
      } while (tmp);
      child2 = successor->right;
      WRITE_ONCE(parent->left, child2);
      WRITE_ONCE(successor->right, child);
      rb_set_parent(child, successor);
      augment->copy(node, successor);
      augment->propagate(parent, successor);
    }
    tmp = node->left;
    WRITE_ONCE(successor->left, tmp);
    rb_set_parent(tmp, successor);
    pc = node->parent_colour;
    tmp = (struct rb_tree_node *)(pc & ~3ul);
    __rb_change_child(node, successor, tmp, root);
    if (child2) {
      rb_set_parent_colour(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      rebalance = rb_is_black(successor) ? parent : nullptr;
    }
    successor->parent_colour = pc;
    tmp = successor;
  }
  augment->propagate(tmp, nullptr);
  return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_tree_node *node, struct rb_tree_root *root,
                                               const struct rb_augment_callbacks *augment) {
  struct rb_tree_node *rebalance = __rb_erase_augmented(node, root, augment);
  if (rebalance) __rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_insert_augmented(struct rb_tree_node *node, struct rb_tree_root *root,
                                                const struct rb_augment_callbacks *augment) {
  __rb_insert_augmented(node, root, augment->rotate);
}

// Callbacks for a subtree maximum.  The traits type names the record
// (`record`), the value type (`value`), and gives a record's tree node
// (`node`), the record of a node (`entry`), the record's own value (`own`)
// and the member that keeps the largest own value of its subtree (`aug`,
// a reference).
template <typename Tr> struct rb_augment_max {
  using T = typename Tr::record;
  using V = typename Tr::value;

  static V compute(T *n) {
    V max = Tr::own(n);
    const struct rb_tree_node *rb = Tr::node(n);
    if (rb->left && Tr::aug(Tr::entry(rb->left)) > max) max = Tr::aug(Tr::entry(rb->left));
    if (rb->right && Tr::aug(Tr::entry(rb->right)) > max) max = Tr::aug(Tr::entry(rb->right));
    return max;
  }
  // Recomputes from `rb` upward, stopping at `stop` or at the first node
  // whose value does not change.
  static void propagate(struct rb_tree_node *rb, struct rb_tree_node *stop) {
    while (rb != stop) {
      T *n = Tr::entry(rb);
      V max = compute(n);
      if (Tr::aug(n) == max) break;
      Tr::aug(n) = max;
      rb = rb_parent(rb);
    }
  }
  static void copy(struct rb_tree_node *old, struct rb_tree_node *newnode) {
    Tr::aug(Tr::entry(newnode)) = Tr::aug(Tr::entry(old));
  }
  static void rotate(struct rb_tree_node *old, struct rb_tree_node *newnode) {
    copy(old, newnode);
    Tr::aug(Tr::entry(old)) = compute(Tr::entry(old));
  }
  static constexpr struct rb_augment_callbacks callbacks = {propagate, copy, rotate};
};
