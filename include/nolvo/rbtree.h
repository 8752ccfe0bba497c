// Red-black trees: intrusive ordered sets.  The user embeds an rb_tree_node,
// does the ordered descent itself, links the new node at the leaf position
// it found (rb_link_node) and asks for rebalancing (rb_insert_color).  The
// tree code never compares keys.  Users serialise writers; only
// rb_replace_node_rcu may run while lock-free readers walk the tree.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/rcupdate.h"

struct rb_tree_node {
  unsigned long parent_colour;  // parent address | colour (bit 0: 1 black, 0 red)
  struct rb_tree_node *right;
  struct rb_tree_node *left;
} __aligned(sizeof(long));
static_assert(sizeof(struct rb_tree_node) == 12);

struct rb_tree_root {
  struct rb_tree_node *node;
};

// A root that also keeps the leftmost node, for users that need the minimum.
struct rb_tree_root_cached {
  struct rb_tree_root root;
  struct rb_tree_node *leftmost;
};

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

#define RB_RED 0ul
#define RB_BLACK 1ul

static inline struct rb_tree_node *rb_parent(const struct rb_tree_node *node) {
  return (struct rb_tree_node *)(node->parent_colour & ~3ul);
}
static inline bool rb_is_black(const struct rb_tree_node *node) { return node->parent_colour & 1; }
static inline bool rb_is_red(const struct rb_tree_node *node) { return !rb_is_black(node); }

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                       \
  ({                                                           \
    __typeof__(ptr) ____ptr = (ptr);                           \
    ____ptr ? rb_entry(____ptr, type, member) : nullptr;       \
  })

static inline bool RB_EMPTY_ROOT(const struct rb_tree_root *root) { return READ_ONCE(root->node) == nullptr; }
// The cleared state: a node whose parent word is its own address is in no tree.
static inline bool RB_EMPTY_NODE(const struct rb_tree_node *node) {
  return node->parent_colour == (unsigned long)node;
}
static inline void RB_CLEAR_NODE(struct rb_tree_node *node) { node->parent_colour = (unsigned long)node; }

// Links `node` red below `parent` at `*link` (the child pointer the descent found).
static inline void rb_link_node(struct rb_tree_node *node, struct rb_tree_node *parent,
                                struct rb_tree_node **link) {
  node->parent_colour = (unsigned long)parent;
  node->left = node->right = nullptr;
  *link = node;
}
void rb_insert_color(struct rb_tree_node *node, struct rb_tree_root *root);
void rb_erase(struct rb_tree_node *node, struct rb_tree_root *root);
void rb_replace_node(struct rb_tree_node *victim, struct rb_tree_node *newnode,
                     struct rb_tree_root *root);
void rb_replace_node_rcu(struct rb_tree_node *victim, struct rb_tree_node *newnode,
                         struct rb_tree_root *root);

struct rb_tree_node *rb_first(const struct rb_tree_root *root);
struct rb_tree_node *rb_last(const struct rb_tree_root *root);
struct rb_tree_node *rb_next(const struct rb_tree_node *node);
struct rb_tree_node *rb_prev(const struct rb_tree_node *node);
struct rb_tree_node *rb_first_postorder(const struct rb_tree_root *root);
struct rb_tree_node *rb_next_postorder(const struct rb_tree_node *node);

