// Stable bottom-up merge sort for circular doubly linked lists.
//
// While sorting, the list is a null-terminated chain through the next links.
// Sorted sublists waiting to be merged ("pending") form a stack linked
// through the prev link of each sublist's first element, newest on top.
// Every pending sublist has a power-of-two length and there are at most two
// of each length; a pair is merged as soon as as many elements follow it as
// it holds, which keeps every merge at worst 2:1.

#include "nolvo/sort.h"

#include "nolvo/list.h"

namespace {

// Merges two null-terminated sorted chains; `a` holds the earlier elements,
// so ties take from it.  Only next links are set.
struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
                        struct list_head *b) {
  struct list_head *head = nullptr, **tail = &head;
  for (;;) {
    if (cmp(priv, a, b) <= 0) {
      *tail = a;
      tail = &a->next;
      a = a->next;
      if (!a) {
        *tail = b;
        break;
      }
    } else {
      *tail = b;
      tail = &b->next;
      b = b->next;
      if (!b) {
        *tail = a;
        break;
      }
    }
  }
  return head;
}

// The last merge: rebuilds the prev links and closes the circle at `head`.
void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head, struct list_head *a,
                 struct list_head *b) {
  struct list_head *tail = head;
  for (;;) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      tail = a;
      a = a->next;
      if (!a) break;
    } else {
      tail->next = b;
      b->prev = tail;
      tail = b;
      b = b->next;
      if (!b) {
        b = a;
        break;
      }
    }
  }

  // Link on the rest of the other input.  On a long already ordered list this
  // run can be most of the list; the comparison is called on every 256th
  // element so that it can give the scheduler a chance to run.
  tail->next = b;
  u8 count = 0;
  do {
    if (unlikely(!++count)) cmp(priv, b, b);
    b->prev = tail;
    tail = b;
    b = b->next;
  } while (b);

  tail->next = head;
  head->prev = tail;
}

} // namespace

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp) {
  struct list_head *list = head->next, *pending = nullptr;
  size_t count = 0;  // elements moved to pending so far

  if (list == head->prev) return;  // zero or one element

  head->prev->next = nullptr;

  do {
    size_t bits;
    struct list_head **tail = &pending;

    // k = trailing one-bits of count: walk k sublists down the stack.
    for (bits = count; bits & 1; bits >>= 1) tail = &(*tail)->prev;
    // Unless count + 1 is a power of two, merge that sublist with the older
    // one below it (the older one first) and put the result in their place.
    if (bits) {
      struct list_head *newer = *tail, *older = newer->prev;
      struct list_head *merged = merge(priv, cmp, older, newer);
      merged->prev = older->prev;
      *tail = merged;
    }

    // Push the next element as a sublist of length 1.
    list->prev = pending;
    pending = list;
    list = list->next;
    pending->next = nullptr;
    count++;
  } while (list);

  // Merge everything pending from the top down, the older sublist first.
  list = pending;
  pending = pending->prev;
  for (;;) {
    struct list_head *next = pending->prev;
    if (!next) break;
    list = merge(priv, cmp, pending, list);
    pending = next;
  }
  merge_final(priv, cmp, head, pending, list);
}
