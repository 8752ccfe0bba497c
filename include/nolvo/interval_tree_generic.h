// Interval trees over any record: closed intervals [start, last] kept in an
// augmented red-black tree with a cached leftmost node, ordered by start
// (equal starts go right), each node keeping the largest `last` of its
// subtree.  The traits type is that of rb_augment_max, whose `own` is the
// record's `last`, plus `start`.
#pragma once

#include "nolvo/rbtree_augmented.h"

template <typename Tr> struct interval_tree_of {
  using T = typename Tr::record;
  using V = typename Tr::value;
  using augment = rb_augment_max<Tr>;

  static void insert(T *n, struct rb_tree_root_cached *root) {
    struct rb_tree_node **link = &root->root.node, *parent = nullptr;
    V start = Tr::start(n), last = Tr::own(n);
    bool leftmost = true;
    while (*link) {
      parent = *link;
      T *p = Tr::entry(parent);
      if (Tr::aug(p) < last) Tr::aug(p) = last;
      if (start < Tr::start(p)) {
        link = &parent->left;
      } else {
        link = &parent->right;
        leftmost = false;
      }
    }
    Tr::aug(n) = last;
    rb_link_node(Tr::node(n), parent, link);
    if (leftmost) root->leftmost = Tr::node(n);
    rb_insert_augmented(Tr::node(n), &root->root, &augment::callbacks);
  }

  // Inserts `n` as the in-order successor of `prev`, which is in the tree.
  static void insert_after(T *n, T *prev, struct rb_tree_root_cached *root) {
    struct rb_tree_node *parent = Tr::node(prev), **link = &parent->right;
    while (*link) {
      parent = *link;
      link = &parent->left;
    }
    Tr::aug(n) = Tr::own(n);
    rb_link_node(Tr::node(n), parent, link);
    augment::propagate(parent, nullptr);
    rb_insert_augmented(Tr::node(n), &root->root, &augment::callbacks);
  }

  static void remove(T *n, struct rb_tree_root_cached *root) {
    if (root->leftmost == Tr::node(n)) root->leftmost = rb_next(Tr::node(n));
    rb_erase_augmented(Tr::node(n), &root->root, &augment::callbacks);
  }

  // The leftmost record of the subtree at `n` overlapping [a, b], or null.
  static T *subtree_search(T *n, V a, V b) {
    for (;;) {
      struct rb_tree_node *rb = Tr::node(n);
      if (rb->left && Tr::aug(Tr::entry(rb->left)) >= a) {
        n = Tr::entry(rb->left);
        continue;
      }
      if (Tr::start(n) > b) return nullptr;
      if (Tr::own(n) >= a) return n;
      if (!rb->right) return nullptr;
      n = Tr::entry(rb->right);
      if (Tr::aug(n) < a) return nullptr;
    }
  }

  static T *iter_first(struct rb_tree_root_cached *root, V a, V b) {
    if (!root->root.node) return nullptr;
    T *top = Tr::entry(root->root.node);
    if (Tr::aug(top) < a) return nullptr;
    if (Tr::start(Tr::entry(root->leftmost)) > b) return nullptr;
    return subtree_search(top, a, b);
  }

  static T *iter_next(T *n, V a, V b) {
    struct rb_tree_node *rb = Tr::node(n)->right, *prev;
    for (;;) {
      if (rb && Tr::aug(Tr::entry(rb)) >= a) return subtree_search(Tr::entry(rb), a, b);
      // Climb to the first ancestor reached from its left child.
      do {
        rb = rb_parent(Tr::node(n));
        if (!rb) return nullptr;
        prev = Tr::node(n);
        n = Tr::entry(rb);
        rb = Tr::node(n)->right;
      } while (prev == rb);
      if (Tr::start(n) > b) return nullptr;
      if (Tr::own(n) >= a) return n;
    }
  }
};
