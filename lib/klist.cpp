// Counted lists: nodes are marked dead on removal and unlinked with their
// last reference, so iterators parked on them walk on correctly.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/klist.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"

#define KNODE_DEAD 1UL

static struct klist *knode_klist(const struct klist_node *n) { return (struct klist *)(n->n_klist & ~KNODE_DEAD); }
static bool knode_dead(const struct klist_node *n) { return n->n_klist & KNODE_DEAD; }
static void knode_set_klist(struct klist_node *n, struct klist *k) { n->n_klist = (unsigned long)k; }
static void knode_kill(struct klist_node *n) { n->n_klist |= KNODE_DEAD; }
static struct klist_node *to_klist_node(struct list_head *l) { return container_of(l, struct klist_node, n_node); }

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *)) {
  INIT_LIST_HEAD(&k->k_list);
  k->get = get;
  k->put = put;
}

static void klist_node_join(struct klist *k, struct klist_node *n) {
  INIT_LIST_HEAD(&n->n_node);
  refcount_set(&n->n_ref, 1);
  knode_set_klist(n, k);
  if (k->get) k->get(n);
}

// Joins k and links n after `pos` (a node's link or the head), or before it.
static void klist_insert(struct klist_node *n, struct klist *k, struct list_head *pos, bool before) {
  klist_node_join(k, n);
  unsigned long flags = arch_local_irq_save();
  if (before)
    list_add_tail(&n->n_node, pos);
  else
    list_add(&n->n_node, pos);
  arch_local_irq_restore(flags);
}

void klist_add_head(struct klist_node *n, struct klist *k) { klist_insert(n, k, &k->k_list, false); }
void klist_add_tail(struct klist_node *n, struct klist *k) { klist_insert(n, k, &k->k_list, true); }
void klist_add_behind(struct klist_node *n, struct klist_node *pos) {
  klist_insert(n, knode_klist(pos), &pos->n_node, false);
}
void klist_add_before(struct klist_node *n, struct klist_node *pos) {
  klist_insert(n, knode_klist(pos), &pos->n_node, true);
}

// Who waits in klist_remove for which node.
struct klist_waiter {
  struct list_head list;
  struct klist_node *node;
  struct task_struct *process;
  bool woken;
};
static LIST_HEAD(klist_remove_waiters);

// The last reference went (interrupts off): unlink and wake the removers.
static void klist_release(struct klist_node *n) {
  WARN_ON(!knode_dead(n));
  list_del(&n->n_node);
  struct klist_waiter *w, *tmp;
  list_for_each_entry_safe(w, tmp, &klist_remove_waiters, list) {
    if (w->node != n) continue;
    list_del(&w->list);
    w->woken = true;
    wake_up_process(w->process);
  }
  knode_set_klist(n, nullptr);
}

// Drops a reference (interrupts off): true when it was the last one.
static bool klist_dec_and_del(struct klist_node *n) {
  if (!refcount_dec_and_test(&n->n_ref)) return false;
  klist_release(n);
  return true;
}

static void klist_put(struct klist_node *n, bool kill) {
  struct klist *k = knode_klist(n);
  void (*put)(struct klist_node *) = k->put;
  unsigned long flags = arch_local_irq_save();
  if (kill) {
    WARN_ON(knode_dead(n));
    knode_kill(n);
  }
  if (!klist_dec_and_del(n)) put = nullptr;
  arch_local_irq_restore(flags);
  if (put) put(n);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n) {
  struct klist_waiter waiter;
  waiter.node = n;
  waiter.process = current_task;
  waiter.woken = false;
  unsigned long flags = arch_local_irq_save();
  list_add(&waiter.list, &klist_remove_waiters);
  arch_local_irq_restore(flags);

  klist_del(n);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(waiter.woken)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

bool klist_node_attached(const struct klist_node *n) { return knode_klist(n) != nullptr; }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n) {
  i->i_klist = k;
  i->i_cur = nullptr;
  if (n && refcount_inc_not_zero(&n->n_ref)) i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i) {
  if (i->i_cur) {
    klist_put(i->i_cur, false);
    i->i_cur = nullptr;
  }
}

// One step in either direction, skipping dead nodes; the iterator's
// reference moves from the old node to the new one.
template <bool Forward> static struct klist_node *klist_step(struct klist_iter *i) {
  void (*put)(struct klist_node *) = i->i_klist->put;
  struct klist_node *last = i->i_cur;
  struct list_head *head = &i->i_klist->k_list;
  unsigned long flags = arch_local_irq_save();
  struct list_head *pos;
  if (last) {
    pos = Forward ? last->n_node.next : last->n_node.prev;
    if (!klist_dec_and_del(last)) put = nullptr;
  } else {
    pos = Forward ? head->next : head->prev;
  }
  i->i_cur = nullptr;
  while (pos != head) {
    struct klist_node *next = to_klist_node(pos);
    if (likely(!knode_dead(next))) {
      refcount_inc(&next->n_ref);
      i->i_cur = next;
      break;
    }
    pos = Forward ? pos->next : pos->prev;
  }
  arch_local_irq_restore(flags);
  if (put && last) put(last);
  return i->i_cur;
}

struct klist_node *klist_next(struct klist_iter *i) { return klist_step<true>(i); }
struct klist_node *klist_prev(struct klist_iter *i) { return klist_step<false>(i); }
