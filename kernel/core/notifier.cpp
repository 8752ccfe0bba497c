// Notifier chains: the die chain, and blocking chains whose listeners may sleep.
#include "nolvo/errno.h"
#include "nolvo/notifier.h"

// Smallest form: nobody registers on the die chain yet, so every call answers "done".
int die_notifier_call_chain(unsigned long event, const char *message, struct saved_regs *regs,
                            long error_code, int trapnr, int signo) {
  return NOTIFY_DONE;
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
