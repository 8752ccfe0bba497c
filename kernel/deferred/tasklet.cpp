// Tasklets: small deferred functions on two FIFO lists, run by softirqs 0
// ("HI") and 6 ("TASKLET"); the start-up step of the softirqs.
#include "nolvo/kernel.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "../../startup/boot_services.h"

namespace {

// A singly linked FIFO: the tail points at the last `next` link, or at the
// head when the list is empty.
struct tasklet_list_head {
  struct tasklet *head;
  struct tasklet **tail;
};

constinit struct tasklet_list_head tasklet_list = {nullptr, &tasklet_list.head};
constinit struct tasklet_list_head tasklet_hi_list = {nullptr, &tasklet_hi_list.head};

void list_reset(struct tasklet_list_head *list) {
  list->head = nullptr;
  list->tail = &list->head;
}

// Interrupts off.
void list_append(struct tasklet_list_head *list, struct tasklet *t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

void tasklet_queue(struct tasklet_list_head *list, unsigned int nr, struct tasklet *t) {
  unsigned long flags;
  local_irq_save(flags);
  list_append(list, t);
  softirq_raise_irqs_off(nr);
  local_irq_restore(flags);
}

void tasklet_run_list(struct tasklet_list_head *list, unsigned int nr) {
  local_irq_disable();
  struct tasklet *t = list->head;
  list_reset(list);
  local_irq_enable();
  while (t) {
    struct tasklet *next = t->next;
    if (!READ_ONCE(t->disable_count)) {
      // A tasklet on a list is always marked queued.
      BUG_ON(!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state));
      if (t->pass_self)
        t->callback(t);
      else
        t->func(t->data);
    } else {
      // Disabled: it stays queued and is retried at the softirq's next run.
      local_irq_disable();
      list_append(list, t);
      softirq_mark_pending(nr);
      local_irq_enable();
    }
    t = next;
  }
}

void tasklet_softirq_action(struct softirq_action *) { tasklet_run_list(&tasklet_list, TASKLET_SOFTIRQ); }
void tasklet_hi_softirq_action(struct softirq_action *) { tasklet_run_list(&tasklet_hi_list, HI_SOFTIRQ); }

} // namespace

void tasklet_setup(struct tasklet *t, void (*callback)(struct tasklet *)) {
  t->next = nullptr;
  t->state = 0;
  t->disable_count = 0;
  t->callback = callback;
  t->pass_self = true;
  t->data = 0;
}

void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  t->disable_count = 0;
  t->func = func;
  t->data = data;
  t->pass_self = false;
}

void __tasklet_schedule(struct tasklet *t) { tasklet_queue(&tasklet_list, TASKLET_SOFTIRQ, t); }
void __tasklet_hi_schedule(struct tasklet *t) { tasklet_queue(&tasklet_hi_list, HI_SOFTIRQ, t); }

void tasklet_kill(struct tasklet *t) {
  if (in_interrupt()) pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do {
      yield();
    } while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void __init softirq_setup(void) {
  list_reset(&tasklet_list);
  list_reset(&tasklet_hi_list);
  softirq_register_action(TASKLET_SOFTIRQ, tasklet_softirq_action);
  softirq_register_action(HI_SOFTIRQ, tasklet_hi_softirq_action);
}
