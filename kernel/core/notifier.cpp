// Notifier chains: the list walk shared by every kind, the atomic, blocking,
// raw and SRCU chains, and the die chain.
#include "nolvo/notifier.h"

#include "nolvo/bug.h"
#include "nolvo/compiler.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/rcupdate.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"

// ---- the list -------------------------------------------------------------------------------------

// Inserts before the first entry of lower priority (after every entry of
// equal priority), publishing the link last so that a walker sees either
// list.  An entry already on the list warns and stays where it is.
static int notifier_chain_register(struct notifier_block **list, struct notifier_block *nb) {
  for (struct notifier_block *p = *list; p; p = p->next) {
    if (p == nb) {
      WARN(1, "double register detected");
      return 0;
    }
  }
  struct notifier_block **link = list;
  while (*link && (*link)->priority >= nb->priority) link = &(*link)->next;
  nb->next = *link;
  WRITE_ONCE(*link, nb);
  return 0;
}

static int notifier_chain_unregister(struct notifier_block **list, struct notifier_block *nb) {
  for (struct notifier_block **link = list; *link; link = &(*link)->next) {
    if (*link == nb) {
      WRITE_ONCE(*link, nb->next);
      return 0;
    }
  }
  return -ENOENT;
}

// Calls at most `limit` callbacks (-1: all) in order until one sets bit 15;
// *called (when given) counts the callbacks called.  The next link is read
// before each call, so that a callback may unregister itself.
static int notifier_call_chain(struct notifier_block **list, unsigned long val, void *v, int limit, int *called) {
  int ret = NOTIFY_DONE;
  for (struct notifier_block *nb = READ_ONCE(*list); nb && limit; limit--) {
    struct notifier_block *next = READ_ONCE(nb->next);
    ret = nb->notifier_call(nb, val, v);
    if (called) (*called)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  return ret;
}

// The event with `val_up`; when a callback stops it, the callbacks told
// before it hear `val_down`.
static int notifier_call_chain_robust(struct notifier_block **list, unsigned long val_up, unsigned long val_down,
                                      void *v) {
  int called = 0;
  int ret = notifier_call_chain(list, val_up, v, -1, &called);
  if ((ret & NOTIFY_STOP_MASK) && called > 1) notifier_call_chain(list, val_down, v, called - 1, nullptr);
  return ret;
}

// ---- atomic chains --------------------------------------------------------------------------------

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = notifier_chain_register(&nh->head, nb);
  local_irq_restore(flags);
  return ret;
}
EXPORT_SYMBOL(atomic_notifier_chain_register);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb) {
  unsigned long flags;
  local_irq_save(flags);
  int ret = notifier_chain_unregister(&nh->head, nb);
  local_irq_restore(flags);
  // No walker may still stand on the entry when the caller gets it back.
  synchronize_rcu();
  return ret;
}
EXPORT_SYMBOL(atomic_notifier_chain_unregister);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
  rcu_read_unlock();
  return ret;
}
EXPORT_SYMBOL(atomic_notifier_call_chain);

// ---- the die chain --------------------------------------------------------------------------------

static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&die_chain, nb); }
EXPORT_SYMBOL(register_die_notifier);

int unregister_die_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&die_chain, nb);
}
EXPORT_SYMBOL(unregister_die_notifier);

int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo) {
  struct die_args args = {regs, message, error_code, trapnr, signo};
  return atomic_notifier_call_chain(&die_chain, event, &args);
}
EXPORT_SYMBOL(die_notifier_call_chain);

// ---- blocking chains ------------------------------------------------------------------------------

void blocking_notifier_head_init(struct blocking_notifier_head *nh) {
  init_rwsem(&nh->rwsem);
  nh->head = nullptr;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) {
  // While booting nothing else runs to race with.
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_register(&nh->head, nb);
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, nb);
  up_write(&nh->rwsem);
  return ret;
}
EXPORT_SYMBOL(blocking_notifier_chain_register);

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) {
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_unregister(&nh->head, nb);
  down_write(&nh->rwsem);
  int ret = notifier_chain_unregister(&nh->head, nb);
  up_write(&nh->rwsem);
  return ret;
}
EXPORT_SYMBOL(blocking_notifier_chain_unregister);

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long action, void *data) {
  // Nobody listens on most chains: no need to take the semaphore.
  if (!READ_ONCE(nh->head)) return NOTIFY_DONE;
  down_read(&nh->rwsem);
  int ret = notifier_call_chain(&nh->head, action, data, -1, nullptr);
  up_read(&nh->rwsem);
  return ret;
}
EXPORT_SYMBOL(blocking_notifier_call_chain);

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v) {
  if (!READ_ONCE(nh->head)) return NOTIFY_DONE;
  down_read(&nh->rwsem);
  int ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
  up_read(&nh->rwsem);
  return ret;
}
EXPORT_SYMBOL(blocking_notifier_call_chain_robust);

// ---- raw chains -----------------------------------------------------------------------------------

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb) {
  return notifier_chain_register(&nh->head, nb);
}
EXPORT_SYMBOL(raw_notifier_chain_register);

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb) {
  return notifier_chain_unregister(&nh->head, nb);
}
EXPORT_SYMBOL(raw_notifier_chain_unregister);

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v) {
  return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}
EXPORT_SYMBOL(raw_notifier_call_chain);

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
                                   void *v) {
  return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}
EXPORT_SYMBOL(raw_notifier_call_chain_robust);

// ---- SRCU chains ----------------------------------------------------------------------------------

void srcu_init_notifier_head(struct srcu_notifier_head *nh) {
  mutex_init(&nh->mutex);
  if (init_srcu_struct(&nh->srcu) < 0) BUG();
  nh->head = nullptr;
}
EXPORT_SYMBOL(srcu_init_notifier_head);

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb) {
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_register(&nh->head, nb);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_register(&nh->head, nb);
  mutex_unlock(&nh->mutex);
  return ret;
}
EXPORT_SYMBOL(srcu_notifier_chain_register);

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb) {
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_unregister(&nh->head, nb);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_unregister(&nh->head, nb);
  mutex_unlock(&nh->mutex);
  synchronize_srcu(&nh->srcu);
  return ret;
}
EXPORT_SYMBOL(srcu_notifier_chain_unregister);

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}
EXPORT_SYMBOL(srcu_notifier_call_chain);
