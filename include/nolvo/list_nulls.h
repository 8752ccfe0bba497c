// Hash chains that end in a marker instead of null: the marker is the
// chain's own number shifted left by one with bit 0 set (number × 2 + 1),
// so a reader walking without the chain's lock who reaches another chain's
// marker knows that the entry it stood on moved there, and starts again.
//
// The links are ordinary hlist nodes; only the end of a chain differs.
// Unlinking keeps the node's forward link, so a reader standing on it
// walks on to some chain's end.  Objects on such chains are freed only
// into caches whose memory stays of the same type until readers are done.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"

static inline struct hlist_node *hlist_nulls_marker(unsigned long value) {
  return (struct hlist_node *)((value << 1) | 1UL);
}
// True for an end marker; a null link (a node just reset) is no marker.
static inline bool hlist_is_a_nulls(const struct hlist_node *p) { return ((unsigned long)p & 1UL) != 0; }
static inline unsigned long hlist_nulls_value(const struct hlist_node *p) { return (unsigned long)p >> 1; }

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_head *h, unsigned long value) {
  h->first = hlist_nulls_marker(value);
}
static inline bool hlist_nulls_empty(const struct hlist_head *h) { return hlist_is_a_nulls(READ_ONCE(h->first)); }

static inline void hlist_nulls_add_head_rcu(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  rcu_assign_pointer(h->first, n);
  if (!hlist_is_a_nulls(first)) first->pprev = &n->next;
}

// Unlinks n when it is linked; its forward link stays for readers on it.
static inline void hlist_nulls_del_init_rcu(struct hlist_node *n) {
  if (hlist_unhashed(n)) return;
  struct hlist_node *next = n->next, **pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (!hlist_is_a_nulls(next)) next->pprev = pprev;
  n->pprev = nullptr;
}

// Walks a chain up to its end marker (or a null link, which only a node
// reset under the walker can show); pos is the node, the end is left in it.
#define hlist_nulls_for_each(pos, head) \
  for (pos = rcu_dereference((head)->first); pos && !hlist_is_a_nulls(pos); pos = rcu_dereference(pos->next))
