// Priority-sorted lists: nodes in ascending priority (equal priorities in
// insertion order), with a second list threading the first node of each
// distinct priority, so that an insertion walks priorities, not nodes.
#pragma once

#include "nolvo/list.h"

struct prio_list_head {
  struct list_head node_list;  // every node, ascending priority
};

struct prio_list_node {
  int prio;                    // lower sorts first
  struct list_head prio_link;  // the first node of its priority: linked with the other firsts; else empty
  struct list_head node_link;  // in the head's node_list
};

#define PRIO_LIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}

static inline void prio_list_head_init(struct prio_list_head *head) { INIT_LIST_HEAD(&head->node_list); }
static inline void prio_list_node_init(struct prio_list_node *node, int prio) {
  node->prio = prio;
  INIT_LIST_HEAD(&node->prio_link);
  INIT_LIST_HEAD(&node->node_link);
}
static inline bool prio_list_empty(const struct prio_list_head *head) { return list_empty(&head->node_list); }
static inline bool prio_list_node_unlinked(const struct prio_list_node *node) { return list_empty(&node->node_link); }
// The first and last node of a list that is not empty.
static inline struct prio_list_node *prio_list_first(const struct prio_list_head *head) {
  return list_entry(head->node_list.next, struct prio_list_node, node_link);
}
static inline struct prio_list_node *prio_list_last(const struct prio_list_head *head) {
  return list_entry(head->node_list.prev, struct prio_list_node, node_link);
}

// Links an unlinked node behind every node of its priority (a warning for
// each link that is not empty).
void prio_list_insert(struct prio_list_node *node, struct prio_list_head *head);
// Unlinks a node; the next node of the same priority takes its place
// among the firsts.  Both links are left empty.
void prio_list_remove(struct prio_list_node *node, struct prio_list_head *head);
// Moves a linked node behind the other nodes of its priority (equal
// priorities take turns); nothing when no node of its priority follows it.
void prio_list_requeue(struct prio_list_node *node, struct prio_list_head *head);
