// The doubly linked list's forms for lists that readers walk under
// rcu_read_lock() while a writer, holding the list's own lock, changes it:
// a new node is linked only once its links are set, and a removed node
// keeps its forward link, so that a reader standing on it walks on, until
// a grace period has passed.
#pragma once

#include "nolvo/list.h"
#include "nolvo/rcupdate.h"

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next) {
  n->next = next;
  n->prev = prev;
  rcu_assign_pointer(prev->next, n);
  next->prev = n;
}

// Insert after head.
static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }
// Insert before head (queue order).
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head) {
  __list_add_rcu(n, head->prev, head);
}

// Unlinks entry; its next link stays for the readers still on it.
static inline void list_del_rcu(struct list_head *entry) {
  __list_del_entry(entry);
  entry->prev = LIST_POISON2;
}

#define list_for_each_entry_rcu(pos, head, member)                                             \
  for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(rcu_dereference(pos->member.next), __typeof__(*pos), member))
