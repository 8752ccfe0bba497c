// Read-copy-update for one processor without preemption: callbacks wait on
// one list until a grace period is known to have passed.
#include "nolvo/kernel.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "../../startup/boot_services.h"

extern "C" {
int rcu_read_nesting;
}

namespace {
DEFINE_SPINLOCK(rcu_cb_lock);
struct rcu_entry *cb_head;
struct rcu_entry **cb_tail = &cb_head;

// Takes the whole list of waiting callbacks (interrupts may add more).
struct rcu_entry *take_callbacks() {
  unsigned long flags;
  spin_lock_irqsave(&rcu_cb_lock, flags);
  struct rcu_entry *list = cb_head;
  cb_head = nullptr;
  cb_tail = &cb_head;
  spin_unlock_irqrestore(&rcu_cb_lock, flags);
  return list;
}

void run_callbacks(struct rcu_entry *list) {
  while (list) {
    struct rcu_entry *next = list->next;
    unsigned long word = (unsigned long)list->func;
    if (word < RCU_KFREE_OFFSET_LIMIT)
      kfree((char *)list - word);
    else
      list->func(list);
    list = next;
  }
}

// A grace period can end only in task context outside every read section.
bool grace_period_possible() {
  if (WARN_ON_ONCE(rcu_read_nesting > 0)) return false;
  if (WARN_ON_ONCE(in_interrupt())) return false;
  return true;
}
} // namespace

void call_rcu(struct rcu_entry *head, rcu_callback_t func) {
  unsigned long flags;
  head->func = func;
  head->next = nullptr;
  spin_lock_irqsave(&rcu_cb_lock, flags);
  *cb_tail = head;
  cb_tail = &head->next;
  spin_unlock_irqrestore(&rcu_cb_lock, flags);
}

void __kfree_rcu(struct rcu_entry *head, unsigned long offset) {
  call_rcu(head, (rcu_callback_t)offset);
}

void synchronize_rcu(void) {
  if (!grace_period_possible()) return;
  run_callbacks(take_callbacks());
}

void rcu_barrier(void) {
  if (!grace_period_possible()) return;
  // Callbacks may queue further callbacks; those wait for this barrier too.
  while (struct rcu_entry *list = take_callbacks()) run_callbacks(list);
}

void wakeme_after_rcu(struct rcu_entry *head) { complete(&container_of(head, struct rcu_wait_record, head)->completion); }
