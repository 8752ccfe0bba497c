// Sleepable RCU for one processor: readers count on one of two counters,
// grace periods flip the counter new readers use and wait for the old one
// to drain, in the domain's work item.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/completion.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"
#include "nolvo/srcu.h"

namespace {
// Domains that asked for a grace period before start-up allowed work.
LIST_HEAD(srcu_early_list);
bool srcu_ready;

// Index comparisons are modulo 2^16.
inline bool idx_reached(u16 idx, u16 target) { return (s16)(idx - target) >= 0; }

// The end of the next full grace period.
inline u16 srcu_cookie(const struct srcu_struct *ssp) { return (u16)((READ_ONCE(ssp->gp_index) + 3) & 0xfffe); }

// Interrupts off.
void srcu_gp_request(struct srcu_struct *ssp) {
  u16 cookie = srcu_cookie(ssp);
  if (idx_reached(ssp->gp_index_wanted, cookie)) return;
  ssp->gp_index_wanted = cookie;
  if (ssp->gp_running) return;  // the running grace period queues the next one
  if (srcu_ready)
    schedule_work(&ssp->gp_work);
  else if (list_empty(&ssp->gp_work.link))
    list_add_tail(&ssp->gp_work.link, &srcu_early_list);
}
} // namespace

int init_srcu_struct(struct srcu_struct *ssp) {
  ssp->reader_counts[0] = ssp->reader_counts[1] = 0;
  ssp->gp_index = ssp->gp_index_wanted = 0;
  ssp->gp_running = ssp->gp_waiting = 0;
  __init_swait_queue_head(&ssp->gp_wait, "&ssp->srcu_wq", nullptr);
  ssp->cb_head = nullptr;
  ssp->cb_tail = &ssp->cb_head;
  INIT_WORK(&ssp->gp_work, srcu_drive_gp);
  return 0;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx) {
  s16 left = (s16)(READ_ONCE(ssp->reader_counts[idx]) - 1);
  WRITE_ONCE(ssp->reader_counts[idx], left);
  if (!left && READ_ONCE(ssp->gp_waiting)) swake_up_one(&ssp->gp_wait);
}

void call_srcu(struct srcu_struct *ssp, struct rcu_entry *head, rcu_callback_t func) {
  head->func = func;
  head->next = nullptr;
  unsigned long flags;
  local_irq_save(flags);
  *ssp->cb_tail = head;
  ssp->cb_tail = &head->next;
  srcu_gp_request(ssp);
  local_irq_restore(flags);
}

void synchronize_srcu(struct srcu_struct *ssp) {
  struct rcu_wait_record rec;
  init_completion(&rec.completion);
  call_srcu(ssp, &rec.head, wakeme_after_rcu);
  wait_for_completion(&rec.completion);
}

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp) { return srcu_cookie(ssp); }

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp) {
  unsigned long flags;
  local_irq_save(flags);
  u16 cookie = srcu_cookie(ssp);
  srcu_gp_request(ssp);
  local_irq_restore(flags);
  return cookie;
}

bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie) {
  return idx_reached(READ_ONCE(ssp->gp_index), (u16)cookie);
}

void srcu_drive_gp(struct work_item *work) {
  struct srcu_struct *ssp = container_of(work, struct srcu_struct, gp_work);
  if (ssp->gp_running || idx_reached(ssp->gp_index, ssp->gp_index_wanted)) return;
  WRITE_ONCE(ssp->gp_running, 1);
  local_irq_disable();
  struct rcu_entry *list = ssp->cb_head;
  ssp->cb_head = nullptr;
  ssp->cb_tail = &ssp->cb_head;
  local_irq_enable();

  // New readers count on the other counter; wait for the current ones.
  int idx = (ssp->gp_index & 2) / 2;
  WRITE_ONCE(ssp->gp_index, (u16)(ssp->gp_index + 1));
  WRITE_ONCE(ssp->gp_waiting, 1);
  struct simple_wait_entry me;
  INIT_LIST_HEAD(&me.link);
  for (;;) {
    prepare_to_swait_exclusive(&ssp->gp_wait, &me, TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(ssp->reader_counts[idx])) break;
    schedule();
  }
  finish_swait(&ssp->gp_wait, &me);
  WRITE_ONCE(ssp->gp_waiting, 0);
  WRITE_ONCE(ssp->gp_index, (u16)(ssp->gp_index + 1));

  while (list) {
    struct rcu_entry *next = list->next;
    local_bh_disable();
    list->func(list);
    local_bh_enable();
    list = next;
  }
  WRITE_ONCE(ssp->gp_running, 0);
  unsigned long flags;
  local_irq_save(flags);
  if (!idx_reached(ssp->gp_index, ssp->gp_index_wanted)) schedule_work(&ssp->gp_work);
  local_irq_restore(flags);
}

void cleanup_srcu_struct(struct srcu_struct *ssp) {
  if (WARN_ON(ssp->reader_counts[0] || ssp->reader_counts[1])) return;  // a reader is inside: keep everything
  flush_work(&ssp->gp_work);
  WARN_ON(ssp->gp_running || ssp->gp_waiting);
  WARN_ON(ssp->cb_head);
  WARN_ON(ssp->gp_index != ssp->gp_index_wanted);
  WARN_ON(ssp->gp_index & 1);
}

void srcu_init(void) {
  unsigned long flags;
  local_irq_save(flags);
  srcu_ready = true;
  while (!list_empty(&srcu_early_list)) {
    struct work_item *work = list_first_entry(&srcu_early_list, struct work_item, link);
    list_del_init(&work->link);
    schedule_work(work);
  }
  local_irq_restore(flags);
}
