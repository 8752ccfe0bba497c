// The kernel's doubly linked circular list: a head node and element nodes
// embedded in their records, each with next and previous links.
#pragma once

#include "nolvo/compiler.h"

// Circular lists here represent emptiness as a head linked to itself, so insertion and removal
// patch two neighbours without testing for null or for the ends. Records embed the node, and the
// entry macros step back from node to record with container_of. The hash-bucket lists further down
// end in null instead and keep a single pointer per head. Nothing in these helpers takes a lock,
// so callers must serialize changes to a list.
struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

// Poisoned links of a deleted node: dereferencing them faults.
#define LIST_POISON1 ((struct list_head *)0x100)
// Differs from the first poison value, so a faulting address shows whether the forward or the
// backward link of a deleted node was followed.
#define LIST_POISON2 ((struct list_head *)0x122)

// WRITE_ONCE pairs with the READ_ONCE in list_empty, so a check running concurrently sees a whole
// pointer.
static inline void INIT_LIST_HEAD(struct list_head *list) {
  WRITE_ONCE(list->next, list);
  list->prev = list;
}

// prev and next must be adjacent. The old links of n are overwritten unread, so adding a node that
// is still listed corrupts its former list. WRITE_ONCE is no memory barrier and does not order the
// earlier stores for lockless walkers.
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  WRITE_ONCE(prev->next, n);
}

// Insert after head (stack order).
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
// Insert before head (queue order).
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

// Closes the gap between two nodes; the removed node's own links still point into the list. When
// the only element goes, both arguments are the head, which ends up linked to itself, hence empty.
static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry) { __list_del(entry->prev, entry->next); }

static inline void list_del(struct list_head *entry) {
  __list_del_entry(entry);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

// Leaves the entry linked to itself, so list_empty(entry) tells that it is unlisted and a repeated
// call does no harm, unlike after list_del.
static inline void list_del_init(struct list_head *entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

// The links of old stay stale. The statement order also covers an empty head: n->next becomes old,
// old->prev becomes n, so n->prev reads back n and the last store links n to itself, leaving n a
// valid empty head.
static inline void list_replace(struct list_head *old, struct list_head *n) {
  n->next = old->next;
  n->next->prev = n;
  n->prev = old->prev;
  n->prev->next = n;
}

// Here `list` is one element, not a head; `head` may belong to a different list.
static inline void list_move(struct list_head *list, struct list_head *head) {
  __list_del_entry(list);
  list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head) {
  __list_del_entry(list);
  list_add_tail(list, head);
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head) {
  return list->prev == head;
}
static inline bool list_is_last(const struct list_head *list, const struct list_head *head) {
  return list->next == head;
}
static inline bool list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }
// next == prev holds for an empty head too, hence the emptiness test first.
static inline bool list_is_singular(const struct list_head *head) {
  return !list_empty(head) && head->next == head->prev;
}

// Needs a non-empty list, otherwise the head itself would be linked in as an element. With A, B
// spliced between H and X, the result is H, A, B, X.
static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next) {
  struct list_head *first = list->next, *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Join `list` in front of head's first element; `list` is left stale.
static inline void list_splice(const struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) __list_splice(list, head, head->next);
}
static inline void list_splice_tail(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}
// The source head is reset and can be used again; an empty one is already linked to itself and
// needs no reset.
static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// On an empty list this yields a pointer computed from the head, not a record and not null.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
  (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full walk pos is computed from the head itself, so it must not be used as a record.
#define list_for_each_entry(pos, head, member)                                   \
  for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                          \
  for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_prev_entry(pos, member))
// n is fetched before the body runs, so the body may remove or free pos, but must not remove n.
#define list_for_each_entry_safe(pos, n, head, member)                           \
  for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                  \
  for (pos = list_last_entry(head, __typeof__(*pos), member), n = list_prev_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_prev_entry(n, member))

// Singly linked hash-bucket lists.
struct hlist_node {
  // pprev holds the address of whichever pointer leads here, the bucket's first or the previous
  // node's next, so unlinking needs neither the bucket nor a special case for the first node.
  struct hlist_node *next, **pprev;
};
struct hlist_head {
  struct hlist_node *first;
};

#define HLIST_HEAD_INIT {nullptr}
static inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(struct hlist_node *h) {
  h->next = nullptr;
  h->pprev = nullptr;
}
static inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(struct hlist_node *n) {
  struct hlist_node *next = n->next, **pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (next) next->pprev = pprev;
}
// The poisoned pprev is not null, so hlist_unhashed reports false afterwards.
static inline void hlist_del(struct hlist_node *n) {
  __hlist_del(n);
  n->next = (struct hlist_node *)LIST_POISON1;
  n->pprev = (struct hlist_node **)LIST_POISON2;
}
// Unlinks a node that readers may be walking: its next pointer stays
// valid until their grace period ends.
static inline void hlist_del_rcu(struct hlist_node *n) {
  __hlist_del(n);
  n->pprev = (struct hlist_node **)LIST_POISON2;
}
// The same, leaving the node unhashed so that it can be added again.
static inline void hlist_del_init_rcu(struct hlist_node *n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    // next is kept for readers still on the node, where hlist_del_init clears both links.
    n->pprev = nullptr;
  }
}
static inline void hlist_del_init(struct hlist_node *n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    INIT_HLIST_NODE(n);
  }
}
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
  n->pprev = &h->first;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// Null must stay null to end a walk, since container_of would turn it into a non-null address
// whenever the member has a nonzero offset.
#define hlist_entry_safe(ptr, type, member) \
  ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : nullptr; })
#define hlist_for_each_entry(pos, head, member)                                        \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;          \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
