// Timer queues: nodes ordered by a signed 64-bit expiry time in a
// red-black tree that caches the earliest node.  Equal expiry times keep
// the order in which they were added.
#pragma once

#include "nolvo/rbtree.h"

struct timerqueue_node {
  struct rb_tree_node node;
  s64 expiry;
};

struct timerqueue_head {
  struct rb_tree_root_cached rb_root;
};

#define TIMERQUEUE_HEAD_INIT {RB_ROOT_CACHED}

// True when the node became the earliest.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
// True while the queue is still not empty.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head) {
  struct rb_tree_node *leftmost = head->rb_root.leftmost;
  return leftmost ? rb_entry(leftmost, struct timerqueue_node, node) : nullptr;
}
static inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline bool timerqueue_node_queued(const struct timerqueue_node *node) {
  return !RB_EMPTY_NODE(&node->node);
}
static inline void timerqueue_init_head(struct timerqueue_head *head) {
  head->rb_root.root.node = nullptr;
  head->rb_root.leftmost = nullptr;
}
