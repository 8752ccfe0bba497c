// Lock-free singly linked lists.
#include "nolvo/llist.h"

// Pushes, pops and reverses chains of nodes, changing a shared head by compare-and-exchange; a
// failed exchange reloads the expected value for the next try.
bool llist_add_batch(struct llist_node *first, struct llist_node *last, struct llist_head *head) {
  struct llist_node *old = READ_ONCE(head->first);
  do {
    last->next = old;
  } while (!try_cmpxchg(&head->first, &old, first));
  return old == nullptr;
}

// Concurrent callers must exclude each other: a node popped and pushed back between reading next
// and the exchange would match with a stale next.
struct llist_node *llist_del_first(struct llist_head *head) {
  struct llist_node *entry = READ_ONCE(head->first);
  do {
    if (!entry) return nullptr;
  } while (!try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)));
  return entry;
}

struct llist_node *llist_reverse_order(struct llist_node *first) {
  struct llist_node *reversed = nullptr;
  while (first) {
    struct llist_node *node = first;
    first = node->next;
    node->next = reversed;
    reversed = node;
  }
  return reversed;
}
