// Red-black tree rebalancing, erasure, replacement and iteration.
//
// Colours live in bit 0 of each node's parent word (1 black).  Child links
// are written with single stores so that a lock-free reader walking the
// tree during a change sees some valid node at each step, though it may
// miss nodes; only rb_replace_node_rcu is safe for readers that must see
// every node.
#include "nolvo/export.h"
#include "nolvo/rbtree_augmented.h"

namespace {

inline struct rb_tree_node *red_parent(const struct rb_tree_node *red) {
  return (struct rb_tree_node *)red->parent_colour;  // a red node's colour bit is 0
}

inline void set_black(struct rb_tree_node *node) { node->parent_colour |= RB_BLACK; }

// `newnode` takes `old`'s place and parent word; `old` goes below it with
// `colour`.
inline void rotate_set_parents(struct rb_tree_node *old, struct rb_tree_node *newnode,
                               struct rb_tree_root *root, unsigned long colour) {
  struct rb_tree_node *parent = rb_parent(old);
  newnode->parent_colour = old->parent_colour;
  rb_set_parent_colour(old, newnode, colour);
  __rb_change_child(old, newnode, parent, root);
}

void rotate_none(struct rb_tree_node *, struct rb_tree_node *) {}

template <typename Rotate>
__always_inline void insert_rebalance(struct rb_tree_node *node, struct rb_tree_root *root,
                                      Rotate rotate) {
  struct rb_tree_node *parent = red_parent(node), *gparent, *tmp;
  for (;;) {
    if (!parent) {
      // The root is black.
      rb_set_parent_colour(node, nullptr, RB_BLACK);
      return;
    }
    if (rb_is_black(parent)) return;

    gparent = red_parent(parent);
    tmp = gparent->right;
    if (parent != tmp) {  // parent is a left child
      if (tmp && rb_is_red(tmp)) {
        // Red uncle: push the grandparent's blackness down and go up.
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
        rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->right;
      if (node == tmp) {
        // Inner child: rotate left at the parent so the node takes its place.
        tmp = node->left;
        WRITE_ONCE(parent->right, tmp);
        WRITE_ONCE(node->left, parent);
        if (tmp) rb_set_parent_colour(tmp, parent, RB_BLACK);
        rb_set_parent_colour(parent, node, RB_RED);
        rotate(parent, node);
        parent = node;
        tmp = node->right;
      }
      // Rotate right at the grandparent.
      WRITE_ONCE(gparent->left, tmp);
      WRITE_ONCE(parent->right, gparent);
      if (tmp) rb_set_parent_colour(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      rotate(gparent, parent);
      return;
    } else {  // parent is a right child: the mirror image
      tmp = gparent->left;
      if (tmp && rb_is_red(tmp)) {
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
        rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->left;
      if (node == tmp) {
        tmp = node->right;
        WRITE_ONCE(parent->left, tmp);
        WRITE_ONCE(node->right, parent);
        if (tmp) rb_set_parent_colour(tmp, parent, RB_BLACK);
        rb_set_parent_colour(parent, node, RB_RED);
        rotate(parent, node);
        parent = node;
        tmp = node->left;
      }
      WRITE_ONCE(gparent->right, tmp);
      WRITE_ONCE(parent->left, gparent);
      if (tmp) rb_set_parent_colour(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      rotate(gparent, parent);
      return;
    }
  }
}

// Restores the black height after an erase left a black short position
// below `parent` (null `node` at first).
template <typename Rotate>
__always_inline void erase_rebalance(struct rb_tree_node *parent, struct rb_tree_root *root,
                                     Rotate rotate) {
  struct rb_tree_node *node = nullptr, *sibling, *tmp1, *tmp2;
  for (;;) {
    sibling = parent->right;
    if (node != sibling) {  // the short position is the left child
      if (rb_is_red(sibling)) {
        // Red sibling: rotate left at the parent; the new sibling is black.
        tmp1 = sibling->left;
        WRITE_ONCE(parent->right, tmp1);
        WRITE_ONCE(sibling->left, parent);
        rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->right;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->left;
        if (!tmp2 || rb_is_black(tmp2)) {
          // Both nephews black: the sibling turns red and the shortage moves up.
          rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          return;
        }
        // Only the inner nephew red: rotate right at the sibling.
        tmp1 = tmp2->right;
        WRITE_ONCE(sibling->left, tmp1);
        WRITE_ONCE(tmp2->right, sibling);
        WRITE_ONCE(parent->right, tmp2);
        if (tmp1) rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      // Outer nephew red: rotate left at the parent, recolour, done.
      tmp2 = sibling->left;
      WRITE_ONCE(parent->right, tmp2);
      WRITE_ONCE(sibling->left, parent);
      rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      rotate(parent, sibling);
      return;
    } else {  // the mirror image
      sibling = parent->left;
      if (rb_is_red(sibling)) {
        tmp1 = sibling->right;
        WRITE_ONCE(parent->left, tmp1);
        WRITE_ONCE(sibling->right, parent);
        rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->left;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->right;
        if (!tmp2 || rb_is_black(tmp2)) {
          rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          return;
        }
        tmp1 = tmp2->left;
        WRITE_ONCE(sibling->right, tmp1);
        WRITE_ONCE(tmp2->left, sibling);
        WRITE_ONCE(parent->left, tmp2);
        if (tmp1) rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      tmp2 = sibling->right;
      WRITE_ONCE(parent->left, tmp2);
      WRITE_ONCE(sibling->right, parent);
      rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      rotate(parent, sibling);
      return;
    }
  }
}

void propagate_none(struct rb_tree_node *, struct rb_tree_node *) {}
void copy_none(struct rb_tree_node *, struct rb_tree_node *) {}
constexpr struct rb_augment_callbacks no_augment = {propagate_none, copy_none, rotate_none};

struct rb_tree_node *leftmost(struct rb_tree_node *node) {
  while (node->left) node = node->left;
  return node;
}

// The first node of a subtree in post-order: always left if possible, else right.
struct rb_tree_node *left_deepest(const struct rb_tree_node *node) {
  for (;;) {
    if (node->left)
      node = node->left;
    else if (node->right)
      node = node->right;
    else
      return (struct rb_tree_node *)node;
  }
}

} // namespace

void rb_insert_color(struct rb_tree_node *node, struct rb_tree_root *root) {
  insert_rebalance(node, root, rotate_none);
}

void __rb_insert_augmented(struct rb_tree_node *node, struct rb_tree_root *root,
                           rb_rotate_fn rotate) {
  insert_rebalance(node, root, rotate);
}

void __rb_erase_color(struct rb_tree_node *parent, struct rb_tree_root *root,
                      rb_rotate_fn rotate) {
  erase_rebalance(parent, root, rotate);
}
// For users that unlink augmented nodes themselves, modules among them.
EXPORT_SYMBOL(__rb_erase_color);

void rb_erase(struct rb_tree_node *node, struct rb_tree_root *root) {
  struct rb_tree_node *rebalance = __rb_erase_augmented(node, root, &no_augment);
  if (rebalance) erase_rebalance(rebalance, root, rotate_none);
}

void rb_replace_node(struct rb_tree_node *victim, struct rb_tree_node *newnode,
                     struct rb_tree_root *root) {
  struct rb_tree_node *parent = rb_parent(victim);
  *newnode = *victim;
  if (victim->left) rb_set_parent(victim->left, newnode);
  if (victim->right) rb_set_parent(victim->right, newnode);
  __rb_change_child(victim, newnode, parent, root);
}

void rb_replace_node_rcu(struct rb_tree_node *victim, struct rb_tree_node *newnode,
                         struct rb_tree_root *root) {
  struct rb_tree_node *parent = rb_parent(victim);
  *newnode = *victim;
  if (victim->left) rb_set_parent(victim->left, newnode);
  if (victim->right) rb_set_parent(victim->right, newnode);
  // Publish only the fully filled node.
  if (parent) {
    if (parent->left == victim)
      rcu_assign_pointer(parent->left, newnode);
    else
      rcu_assign_pointer(parent->right, newnode);
  } else {
    rcu_assign_pointer(root->node, newnode);
  }
}

struct rb_tree_node *rb_first(const struct rb_tree_root *root) {
  struct rb_tree_node *node = root->node;
  return node ? leftmost(node) : nullptr;
}

struct rb_tree_node *rb_last(const struct rb_tree_root *root) {
  struct rb_tree_node *node = root->node;
  if (!node) return nullptr;
  while (node->right) node = node->right;
  return node;
}

struct rb_tree_node *rb_next(const struct rb_tree_node *node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->right) return leftmost(node->right);
  struct rb_tree_node *parent;
  while ((parent = rb_parent(node)) && node == parent->right) node = parent;
  return parent;
}

struct rb_tree_node *rb_prev(const struct rb_tree_node *node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->left) {
    node = node->left;
    while (node->right) node = node->right;
    return (struct rb_tree_node *)node;
  }
  struct rb_tree_node *parent;
  while ((parent = rb_parent(node)) && node == parent->left) node = parent;
  return parent;
}

struct rb_tree_node *rb_first_postorder(const struct rb_tree_root *root) {
  return root->node ? left_deepest(root->node) : nullptr;
}

struct rb_tree_node *rb_next_postorder(const struct rb_tree_node *node) {
  if (!node) return nullptr;
  struct rb_tree_node *parent = rb_parent(node);
  // From a left child with a right sibling, that sibling's subtree comes next.
  if (parent && node == parent->left && parent->right) return left_deepest(parent->right);
  return parent;
}
