// Priority-sorted lists.
#include "nolvo/prio_list.h"
#include "nolvo/bug.h"

// Keeps nodes sorted by ascending prio, equals in order of insertion. node_list holds every node,
// while prio_link rings together the first node of each priority, so insertion skips whole groups.
// Removal and requeueing keep that ring intact; no lock is taken here.
void prio_list_insert(struct prio_list_node *node, struct prio_list_head *head) {
  WARN_ON(!list_empty(&node->node_link));
  WARN_ON(!list_empty(&node->prio_link));
  struct list_head *before = &head->node_list;
  if (!prio_list_empty(head)) {
    struct prio_list_node *first = prio_list_first(head), *iter = first, *prev = nullptr;
    do {
      if (node->prio < iter->prio) {
        before = &iter->node_link;
        break;
      }
      prev = iter;
      iter = list_entry(iter->prio_link.next, struct prio_list_node, prio_link);
    } while (iter != first);
    // A new priority joins the firsts in front of the first greater one
    // (at the end when none is greater: iter is back at the first).
    if (!prev || prev->prio != node->prio) list_add_tail(&node->prio_link, &iter->prio_link);
  }
  // Inserting 1 into 1, 1, 3 stops at 3 and lands behind both equals, off the ring.
  list_add_tail(&node->node_link, before);
}

void prio_list_remove(struct prio_list_node *node, struct prio_list_head *head) {
  // Also empty when only one priority is listed; the successor is then already a ring of one.
  if (!list_empty(&node->prio_link)) {
    if (node->node_link.next != &head->node_list) {
      struct prio_list_node *next = list_entry(node->node_link.next, struct prio_list_node, node_link);
      // The successor must join the ring before the node leaves it, or its group would be skipped.
      if (next->prio == node->prio && list_empty(&next->prio_link)) list_add(&next->prio_link, &node->prio_link);
    }
    list_del_init(&node->prio_link);
  }
  list_del_init(&node->node_link);
}

void prio_list_requeue(struct prio_list_node *node, struct prio_list_head *head) {
  BUG_ON(prio_list_empty(head));
  BUG_ON(prio_list_node_unlinked(node));
  if (node == prio_list_last(head)) return;
  struct prio_list_node *iter = list_entry(node->node_link.next, struct prio_list_node, node_link);
  if (node->prio != iter->prio) return;
  // Removal leaves iter heading the group if node did, so only node_link is put back.
  prio_list_remove(node, head);
  struct list_head *before = &head->node_list;
  for (struct list_head *l = iter->node_link.next; l != &head->node_list; l = l->next) {
    if (list_entry(l, struct prio_list_node, node_link)->prio != node->prio) {
      before = l;
      break;
    }
  }
  list_add_tail(&node->node_link, before);
}
