// Timer queues on a cached red-black tree.
#include "nolvo/kernel.h"
#include "nolvo/timerqueue.h"

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node) {
  WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));
  struct rb_tree_node **link = &head->rb_root.root.node, *parent = nullptr;
  bool earliest = true;
  while (*link) {
    parent = *link;
    struct timerqueue_node *ptr = rb_entry(parent, struct timerqueue_node, node);
    // Equal times go right, behind those already queued.
    if (node->expiry < ptr->expiry) {
      link = &parent->left;
    } else {
      link = &parent->right;
      earliest = false;
    }
  }
  rb_link_node(&node->node, parent, link);
  if (earliest) head->rb_root.leftmost = &node->node;
  rb_insert_color(&node->node, &head->rb_root.root);
  return earliest;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node) {
  // A node in the cleared state is in no tree: erasing it would corrupt the queue.
  if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) return !RB_EMPTY_ROOT(&head->rb_root.root);
  if (head->rb_root.leftmost == &node->node) head->rb_root.leftmost = rb_next(&node->node);
  rb_erase(&node->node, &head->rb_root.root);
  RB_CLEAR_NODE(&node->node);
  return !RB_EMPTY_ROOT(&head->rb_root.root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node) {
  if (!node) return nullptr;
  struct rb_tree_node *next = rb_next(&node->node);
  return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}
