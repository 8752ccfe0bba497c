// Lists whose nodes are counted, so that a walk can go on past nodes that
// are removed under it: an iterator holds a reference on the node it stands
// on, a deleted node is only marked dead and stays linked until its last
// reference goes.  Every list operation runs with interrupts disabled; the
// list's get and put callbacks run with them enabled.
#pragma once

#include "nolvo/list.h"
#include "nolvo/refcount.h"

struct klist_node;

struct klist {
  struct list_head k_list;
  void (*get)(struct klist_node *node);  // when a node joins (may be null)
  void (*put)(struct klist_node *node);  // when a node's last reference goes (may be null)
};

#define KLIST_INIT(name, get_fn, put_fn) {LIST_HEAD_INIT((name).k_list), (get_fn), (put_fn)}

struct klist_node {
  unsigned long n_klist;  // the owner list; bit 0 marks the node dead
  struct list_head n_node;
  refcount_t n_ref;
};

struct klist_iter {
  struct klist *i_klist;
  struct klist_node *i_cur;
};

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
// n joins the list of `pos`, right after / before it.
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
// Marks the node dead and drops the list's reference.
void klist_del(struct klist_node *n);
// klist_del, then sleeps until the node has left the list.
void klist_remove(struct klist_node *n);
bool klist_node_attached(const struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
// Starts at n when its count can still be raised from a non-zero value.
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
// The next / previous live node, held by the iterator; null at the end.
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
