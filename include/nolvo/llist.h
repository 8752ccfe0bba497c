// Lock-free singly linked lists: any context (an NMI included) pushes with
// a compare-and-exchange on the head; one consumer takes everything at
// once, or the first node.  A taken chain is newest first.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/compiler.h"

struct llist_node {
  struct llist_node *next;
};

struct llist_head {
  struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}

static inline void init_llist_head(struct llist_head *head) { head->first = nullptr; }
static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }

// Links the chain first..last in front of the list; true when the list was empty.
bool llist_add_batch(struct llist_node *first, struct llist_node *last, struct llist_head *head);
static inline bool llist_add(struct llist_node *node, struct llist_head *head) {
  return llist_add_batch(node, node, head);
}
// Takes the whole list (newest first), leaving it empty.
static inline struct llist_node *llist_del_all(struct llist_head *head) {
  struct llist_node *first = READ_ONCE(head->first);
  while (first && !try_cmpxchg(&head->first, &first, (struct llist_node *)nullptr)) {
  }
  return first;
}
// Takes the first node, or null; one consumer at a time.
struct llist_node *llist_del_first(struct llist_head *head);
// Reverses a detached chain; returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *first);
