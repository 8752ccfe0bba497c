// Notifier chains: the die chain, and blocking chains whose listeners may sleep.
#include "nolvo/errno.h"
#include "nolvo/notifier.h"
#include "nolvo/bug.h"
#include "nolvo/compiler.h"
#include "nolvo/spinlock.h"

// ---- the die chain --------------------------------------------------------------------------------
// Changed with interrupts off (one processor), read from trap context.

static struct notifier_block *die_chain;

int register_die_notifier(struct notifier_block *nb) {
  unsigned long flags;
  local_irq_save(flags);
  struct notifier_block **p = &die_chain;
  while (*p && (*p)->priority >= nb->priority) {
    if (*p == nb) {
      local_irq_restore(flags);
      WARN(1, "double register detected");
      return -EEXIST;
    }
    p = &(*p)->next;
  }
  nb->next = *p;
  WRITE_ONCE(*p, nb);
  local_irq_restore(flags);
  return 0;
}

int unregister_die_notifier(struct notifier_block *nb) {
  unsigned long flags;
  local_irq_save(flags);
  for (struct notifier_block **p = &die_chain; *p; p = &(*p)->next) {
    if (*p == nb) {
      WRITE_ONCE(*p, nb->next);
      local_irq_restore(flags);
      return 0;
    }
  }
  local_irq_restore(flags);
  return -ENOENT;
}

int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo) {
  struct die_args args = {regs, message, error_code, trapnr, signo};
  int ret = NOTIFY_DONE;
  for (struct notifier_block *nb = READ_ONCE(die_chain); nb; nb = READ_ONCE(nb->next)) {
    ret = nb->notifier_call(nb, event, &args);
    if (ret & NOTIFY_STOP_MASK) break;
  }
  return ret;
}

// ---- blocking chains -------------------------------------------------------------------------------

void blocking_notifier_head_init(struct blocking_notifier_head *nh) {
  init_rwsem(&nh->rwsem);
  nh->head = nullptr;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) {
  down_write(&nh->rwsem);
  struct notifier_block **p = &nh->head;
  while (*p && (*p)->priority >= nb->priority) {
    if (*p == nb) {
      up_write(&nh->rwsem);
      return -EEXIST;
    }
    p = &(*p)->next;
  }
  nb->next = *p;
  *p = nb;
  up_write(&nh->rwsem);
  return 0;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) {
  down_write(&nh->rwsem);
  for (struct notifier_block **p = &nh->head; *p; p = &(*p)->next) {
    if (*p == nb) {
      *p = nb->next;
      up_write(&nh->rwsem);
      return 0;
    }
  }
  up_write(&nh->rwsem);
  return -ENOENT;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long action, void *data) {
  int ret = NOTIFY_DONE;
  // Nobody listens on most chains: no need to take the semaphore.
  if (!__atomic_load_n(&nh->head, __ATOMIC_RELAXED)) return ret;
  down_read(&nh->rwsem);
  for (struct notifier_block *nb = nh->head; nb;) {
    struct notifier_block *next = nb->next;
    ret = nb->notifier_call(nb, action, data);
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
  }
  up_read(&nh->rwsem);
  return ret;
}
